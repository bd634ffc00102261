"""What the benchmark scripts share: files written for nginx to serve, and a tool's wall
time, output and peak memory."""
import os
import subprocess
import tempfile
import time

# nginx and the proxy (in the benchmark's process) finish closing a run's connections
# after the tool has exited: each tool starts once that is over, or the work would count
# in its time.
SETTLE_S = 2


def settle():
    time.sleep(SETTLE_S)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def timed(argv, env, stdout=subprocess.PIPE):
    """Runs argv; returns its wall time and, unless `stdout` says where else it goes, what
    it printed. The output is kept in a file, not read from a pipe: this process also
    runs the proxy, and reading a pipe as the tool prints would take the proxy's time."""
    with tempfile.TemporaryFile() as kept:
        start = time.perf_counter()
        proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                              stdout=kept if stdout == subprocess.PIPE else stdout,
                              stderr=kept)
        wall = time.perf_counter() - start
        kept.seek(0)
        out = kept.read().decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (argv[0], proc.returncode, out[-2000:]))
    return wall, out if stdout == subprocess.PIPE else ""


def timed_with_rss(argv, env, stdout=subprocess.PIPE):
    """timed(), and the peak RSS of argv in KiB, which /usr/bin/time reads from its
    rusage: a child forked from this process would count this process's own pages until
    its exec. The time's few hundred microseconds of its own go into both sides."""
    with tempfile.NamedTemporaryFile() as rss:
        wall, out = timed(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv, env, stdout)
        return wall, out, int(rss.read().decode().split()[-1])


def ms(seconds):
    return "%8.1f ms" % (seconds * 1000)
