#!/usr/bin/env python3
"""Wall time and peak memory of `korval-updater -n arch-list` against curl fetching the
same document through the same proxy with the same CA, and startup (`version` against
`curl --version`), in one invocation.

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_TESTS=OFF \
      && ninja -C build/release korval-updater \
      && python3 bench/arch_list_bench.py build/release/src/main/korval-updater [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402

HOST = "update.korval.invalid"


TIME = "/usr/bin/time"


def measure(argv, env, runs):
    """Median wall seconds and the largest peak RSS (KiB) over `runs` executions. Peak RSS
    comes from /usr/bin/time when present: a child forked straight from this Python
    process would report this process's own size."""
    walls, peaks = [], []
    with tempfile.NamedTemporaryFile() as report:
        wrap = [TIME, "-f", "%M", "-o", report.name] if os.access(TIME, os.X_OK) else []
        for _ in range(runs):
            start = time.perf_counter()
            proc = subprocess.Popen(wrap + argv, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            walls.append(time.perf_counter() - start)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit("%s failed with status %d" % (argv, os.waitstatus_to_exitcode(status)))
            if wrap:
                with open(report.name) as f:
                    peaks.append(int(f.read().split()[-1]))
            else:
                peaks.append(usage.ru_maxrss)
    return statistics.median(walls), max(peaks)


def row(name, result):
    wall, peak = result
    print("%-34s median %7.2f ms   peak %7d KiB" % (name, wall * 1000, peak))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    with tempfile.TemporaryDirectory() as tmp:
        ca = harness.TestCA(tmp, [HOST])
        names = ["core%02d" % i for i in range(40)]
        body = "[" + ", ".join('"%s"' % n for n in names) + "]"
        with harness.UpdateServer(ca, routes={"/api/arch": {"body": body}}) as server, \
                harness.ConnectProxy(server.port) as proxy:
            env = dict(os.environ, HTTPS_PROXY=proxy.url(), SSL_CERT_FILE=ca.ca_file,
                       NO_PROXY="", no_proxy="", https_proxy="")
            ours = measure([exe, "-n", "arch-list"], env, runs)
            theirs = measure(["curl", "-s", "-o", "/dev/null", "--proxy", proxy.url(),
                              "--cacert", ca.ca_file, "https://%s/api/arch" % HOST], env, runs)
            start_ours = measure([exe, "version"], env, runs)
            start_theirs = measure(["curl", "--version"], env, runs)

    print("%d runs each, median wall time and largest peak RSS" % runs)
    row("korval-updater -n arch-list", ours)
    row("curl (same proxy, CA, document)", theirs)
    print("ratio: time %.2f, memory %.2f" % (ours[0] / theirs[0], ours[1] / theirs[1]))
    row("korval-updater version", start_ours)
    row("curl --version", start_theirs)
    print("ratio: time %.2f, memory %.2f" % (start_ours[0] / start_theirs[0],
                                             start_ours[1] / start_theirs[1]))


if __name__ == "__main__":
    main()
