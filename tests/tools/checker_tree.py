"""A checker run on a small tree of its own, for the checkers' tests."""
import os
import subprocess
import sys
import tempfile


def run_checker(checker, files):
    """Exit code and output of `checker` on a tree of `files` (path: text)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as out:
                out.write(text)
        done = subprocess.run([sys.executable, checker, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout
