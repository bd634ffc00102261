"""Shared helpers for the end-to-end tests: run the built executable as a user would."""
import os
import subprocess

EXE = os.environ.get("KORVAL_EXE", "")
# The same program built with the test keys of tests/harness/keys ("first", "second").
KEYED_EXE = os.environ.get("KORVAL_KEYED_EXE", "")


def run(args, argv0=None, env=None, cwd=None, timeout=120, exe=None):
    """Runs the executable; returns (status, stdout bytes, stderr bytes)."""
    exe = exe or EXE
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([argv0 or exe] + list(args), executable=exe, env=full_env, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr
