#!/usr/bin/env python3
"""Runs a command and fails when a process it started is still alive after it.

This process becomes a child subreaper (prctl PR_SET_CHILD_SUBREAPER), so
whatever the command starts and leaves behind, even in a session of its own,
is re-parented here rather than to init. Once the command has ended, its
descendants get GRACE seconds to end on their own; each one still alive then
is named on stderr (pid and command line) and killed, and the run fails.
Processes started before this one (the test services of scripts/test-env)
are not descendants and never count.

Usage: run_reaped.py [--grace SECONDS] [--label TEXT] COMMAND [ARG...]
Exit: the command's code (128 + the signal that ended it); 1 when it
succeeded but left processes behind; 2 when this cannot run at all.
SIGTERM, SIGHUP and SIGINT are passed on to the command.
"""
import argparse
import ctypes
import errno
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def reap_zombies():
    """Collects every child of ours that has ended (orphans re-parented here included)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def process_table():
    """pid -> (parent pid, state) of every process we can read."""
    table = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as f:
                stat = f.read().decode('utf-8', 'replace')
        except OSError:
            continue
        # The command name may hold spaces and ')': the fields follow the last ')'.
        fields = stat[stat.rfind(')') + 2:].split()
        if len(fields) >= 2:
            table[int(entry)] = (int(fields[1]), fields[0])
    return table


def live_descendants():
    """Our descendants that still run (zombies are ended), parents first."""
    table = process_table()
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, queue = [], [os.getpid()]
    while queue:
        for child in sorted(children.get(queue.pop(0), [])):
            queue.append(child)
            if table[child][1] not in ('Z', 'X'):
                found.append(child)
    return found


def command_line(pid):
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            words = [w.decode('utf-8', 'replace') for w in f.read().split(b'\0') if w]
        if words:
            return ' '.join(words)
        with open(f'/proc/{pid}/comm', 'rb') as f:
            return '[' + f.read().decode('utf-8', 'replace').strip() + ']'
    except OSError:
        return '?'


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument('--grace', type=float, default=10.0)
    parser.add_argument('--label', default='run_reaped')
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command[:1] == ['--']:
        args.command = args.command[1:]
    if not args.command:
        parser.error('commande absente')
    label = args.label

    failure = become_subreaper()
    if failure:
        print(f'{label} : impossible de recueillir les processus orphelins ({failure})', file=sys.stderr)
        return 2
    try:
        command = subprocess.Popen(args.command)
    except OSError as e:
        print(f'{label} : lancement de {args.command[0]} impossible ({e.strerror})', file=sys.stderr)
        return 2

    def pass_on(sig, _frame):
        try:
            os.kill(command.pid, sig)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, pass_on)

    # Orphans that end meanwhile are collected too, so none stays a zombie.
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            status = None
            break
        if pid == command.pid:
            break
    code = 2 if status is None else os.waitstatus_to_exitcode(status)
    if code < 0:
        code = 128 - code
    command.returncode = code

    until = time.monotonic() + args.grace
    while True:
        reap_zombies()
        left = live_descendants()
        if not left or time.monotonic() >= until:
            break
        time.sleep(0.1)
    if not left:
        return code

    for pid in left:
        print(f'{label} : processus encore en vie après la fin de la commande : {pid} {command_line(pid)}',
              file=sys.stderr)
    # Killed until none is left: one may start another meanwhile.
    for _ in range(100):
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError as e:
                if e.errno != errno.ESRCH:
                    raise
        time.sleep(0.05)
        reap_zombies()
        left = live_descendants()
        if not left:
            break
    if left:
        print(f'{label} : processus impossibles à arrêter : {" ".join(map(str, left))}', file=sys.stderr)
    print(f'{label} : échec, des processus de la commande lui ont survécu (arrêtés)', file=sys.stderr)
    return code if code != 0 else 1


if __name__ == '__main__':
    sys.exit(main())
