#!/usr/bin/env python3
"""The card verified on request (KORVAL_VERIFY=1) against sha256sum, in one invocation.

A card of 2 GiB in 500 files of 4 MiB (10 directories) that already holds every file of
the catalog, whose entries give each file's size and SHA-256: the run fetches nothing, so
its time is the verification's (reading every file from the device and hashing it) plus
the catalog and the scan. The baseline is `find CARD -type f -exec sha256sum {} +`. The
page cache is dropped before each side (`sync; echo 3 > /proc/sys/vm/drop_caches`: run
as root), so that both read the device. The catalog comes from a local nginx (HTTPS with
the test CA) through the harness's CONNECT proxy.

Each side runs RUNS times (default 3); the medians and their ratio are printed.

    python3 bench/verify_bench.py build/release/src/main/korval-updater build/release [RUNS]
"""
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402
import korval_nginx  # noqa: E402
from bench_tools import timed, write  # noqa: E402

ARCH = "verify2g"
DIRS, FILES, FILE_SIZE = 10, 500, 4 << 20
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC
GOAL = 1.1



def make_card(card, www):
    """Writes the card's files and the catalog that lists each with its size and digest."""
    rng = random.Random(2026)
    entries = []
    for i in range(FILES):
        path, name = "cores%02d" % (i % DIRS), "core%03d.rbf" % i
        data = rng.randbytes(FILE_SIZE)
        write(os.path.join(card, path, name), data)
        entries.append({"id": hashlib.md5(f"{path}/{name}".encode()).hexdigest(),
                        "path": path, "name": name, "ts": TIMESTAMP, "size": len(data),
                        "sha256": hashlib.sha256(data).hexdigest()})
    write(os.path.join(www, "api", "arch"), json.dumps([ARCH]).encode())
    write(os.path.join(www, "api", "files", "catalog", ARCH), json.dumps(entries).encode())


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")



def expect(out, text, what):
    if text not in out:
        raise RuntimeError("%s: expected %r in the output, got:\n%s" % (what, text, out[-1500:]))


def run_sides(exe, env, card, runs):
    ours, theirs = [], []
    sha256sum = ["find", card, "-type", "f", "-exec", "sha256sum", "{}", "+"]
    for r in range(runs):
        drop_caches()
        wall, out = timed([exe, "-n", "update", ARCH, card], dict(env, KORVAL_VERIFY="1"))
        expect(out, "%d files checked, %d were up to date" % (FILES, FILES), "verify")
        expect(out, "%d files verified, 0 repaired" % FILES, "verify")
        ours.append(wall)
        drop_caches()
        wall, out = timed(sha256sum, env)
        if out.count("\n") != FILES:
            raise RuntimeError("sha256sum: %d lines, expected %d" % (out.count("\n"), FILES))
        theirs.append(wall)
        print("run %d: korval-updater %.2f s, sha256sum %.2f s" % (r + 1, ours[-1], theirs[-1]),
              flush=True)
    return ours, theirs


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    exe, host = os.path.abspath(sys.argv[1]), harness.build_server_host(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 3
    # On a disk, not in memory as /tmp may be: the card is to be read from a device.
    with tempfile.TemporaryDirectory(prefix="korval-verify-bench-", dir="/var/tmp") as tmp:
        ca = harness.TestCA(os.path.join(tmp, "ca"), [host])
        nginx = korval_nginx.NginxTree(os.path.join(tmp, "nginx"), ca,
                                       os.path.join(tmp, "nginx", "www"), gzip=False)
        card = os.path.join(tmp, "card")
        start = time.perf_counter()
        make_card(card, nginx.tree)
        print("card: %d files of %d MiB made in %.1f s" % (FILES, FILE_SIZE >> 20,
                                                          time.perf_counter() - start), flush=True)
        proxy = None
        try:
            nginx.start()
            proxy = harness.ConnectProxy(nginx.port)
            env = harness.client_env(proxy.url(), ca.ca_file)
            ours, theirs = run_sides(exe, env, card, runs)
        finally:
            if proxy is not None:
                proxy.stop()
            nginx.stop()
    ours_med, theirs_med = statistics.median(ours), statistics.median(theirs)
    ratio = ours_med / theirs_med
    gib = FILES * FILE_SIZE / (1 << 30)
    print()
    print("Verification of %.0f GiB in %d files, cache dropped, median of %d:" % (gib, FILES, runs))
    print("  KORVAL_VERIFY=1 korval-updater -n update   %.2f s   %.0f MiB/s" % (
        ours_med, FILES * FILE_SIZE / ours_med / (1 << 20)))
    print("  find CARD -type f -exec sha256sum {} +     %.2f s   %.0f MiB/s" % (
        theirs_med, FILES * FILE_SIZE / theirs_med / (1 << 20)))
    print("  ratio %.2f (goal: at most %.1f)" % (ratio, GOAL))


if __name__ == "__main__":
    main()
