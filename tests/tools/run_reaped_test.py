#!/usr/bin/env python3
"""The reaper that scripts/test runs its tests under: a command that leaves
nothing behind passes with its own code; one that leaves a process (in the
background, in a session of its own, or below a parent that still runs)
fails, each left process named and gone afterwards; one that ends within the
grace does not count."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REAPER = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'tools', 'run_reaped.py'))


def reaped(test, script, grace=2):
    """Exit code and stderr of the reaper around `sh -c script`, run in a temp folder, and the
    pids the script wrote there ("<name>.pid"); any of those still running is ended with the test."""
    with tempfile.TemporaryDirectory() as folder:
        # A file, not a pipe: a process left holding it never keeps the run waiting.
        with open(os.path.join(folder, 'stderr'), 'w+') as err:
            done = subprocess.run([sys.executable, REAPER, '--grace', str(grace), '--label', 'essai',
                                   'sh', '-c', script], cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, timeout=60)
            err.seek(0)
            said = err.read()
        pids = {}
        for name in os.listdir(folder):
            if name.endswith('.pid'):
                with open(os.path.join(folder, name)) as f:
                    pids[name[:-4]] = int(f.read().split()[0])
    for pid in pids.values():
        test.addCleanup(lambda p=pid: running(p) and os.kill(p, signal.SIGKILL))
    return done.returncode, said, pids


def running(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(')') + 2] not in 'ZX'


class RunReaped(unittest.TestCase):
    def test_a_command_that_leaves_nothing_keeps_its_code(self):
        for script, code in (('exit 0', 0), ('exit 5', 5), ('kill -TERM $$', 128 + 15)):
            with self.subTest(script=script):
                got, err, _ = reaped(self, script)
                self.assertEqual(got, code, err)
                self.assertEqual(err, '')

    def test_what_it_leaves_is_named_killed_and_fails_the_run(self):
        cases = {
            'in the background': ('sleep 100 & echo $! > sleep.pid', ['sleep']),
            'in a session of its own': ("setsid sh -c 'echo $$ > sleep.pid; exec sleep 100' & sleep 0.5", ['sleep']),
            'below a parent that still runs':
                ("sh -c 'echo $$ > parent.pid; sleep 100 & echo $! > sleep.pid; wait' & sleep 0.5",
                 ['parent', 'sleep']),
        }
        for name, (script, left) in cases.items():
            with self.subTest(name):
                started = time.monotonic()
                code, err, pids = reaped(self, script)
                self.assertEqual(code, 1, err)
                self.assertEqual(sorted(pids), sorted(left), err)
                for who in left:
                    self.assertIn(f'processus encore en vie après la fin de la commande : {pids[who]} ', err)
                    self.assertFalse(running(pids[who]), f'{who} ({pids[who]}) tourne encore')
                self.assertIn('sleep 100', err)
                self.assertIn('essai : échec', err)
                self.assertLess(time.monotonic() - started, 30)

    def test_a_failed_command_keeps_its_code_when_it_leaves_a_process(self):
        code, err, pids = reaped(self, 'sleep 100 & echo $! > sleep.pid; exit 4')
        self.assertEqual(code, 4, err)
        self.assertFalse(running(pids['sleep']))

    def test_a_process_that_ends_within_the_grace_does_not_count(self):
        code, err, _ = reaped(self, 'sleep 1 & exit 0', grace=20)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, '')


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
