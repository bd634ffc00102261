"""Running programs of the Windows build under Wine, for the Windows tests.

test-windows.sh keeps one Wine server running for the whole test run; these helpers only
start programs in it. The harness's test CA is added to the Wine prefix's root store
once per run (Windows, like Wine, ignores SSL_CERT_FILE: the certificate store decides).
"""
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("KORVAL_BUILD_DIR", os.path.join(ROOT, "build", "windows"))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
EXE = os.environ.get("KORVAL_EXE", os.path.join(BUILD_DIR, "src", "main", "korval-updater.exe"))
KEYED_EXE = os.environ.get("KORVAL_KEYED_EXE",
                           os.path.join(BUILD_DIR, "src", "main", "korval-updater-keyed.exe"))


def windows_path(path):
    """The Wine name of a host path: the host's root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(program, args, env=None, timeout=120, cwd=None):
    """Runs a Windows program; returns (status, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([WINE_RUN, program] + list(args), env=full_env, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def test_ca():
    """The harness CA of the Windows tests, trusted by the Wine prefix."""
    import fcntl
    import korval_harness
    # Test programs run side by side: one of them makes the CA, the others wait for it.
    with open(os.path.join(BUILD_DIR, "test-ca.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ca = korval_harness.TestCA(os.path.join(BUILD_DIR, "test-ca"),
                                   [korval_harness.build_server_host(BUILD_DIR)])
        status, out, err = run(os.path.join(BUILD_DIR, "tests", "import_ca.exe"),
                               [windows_path(ca.ca_file)])
    if status != 0:
        raise RuntimeError("import_ca failed: %r %r" % (out, err))
    return ca
