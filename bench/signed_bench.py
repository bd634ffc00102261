#!/usr/bin/env python3
"""What checking signatures costs: the same no-op run over a signed tree of 100,000 small
files (1,000 folders of 100, published with `korval-publish --sign`, served by nginx over
HTTPS through the CONNECT proxy), by the program built without keys and by one built with
the signing key's public half. The card is the published folder itself, so every file is
up to date. The keyless run is the baseline: the keyed one fetches the two signatures
more and hashes the architecture list and the catalog (18 MB) as it decodes them.

Both programs run RUNS times (default 5), alternating; medians of wall time and peak RSS
and their ratios are printed.

    python3 bench/signed_bench.py KEYLESS_EXE KEYED_EXE SIGNING_KEY PUBLISH_EXE BUILD_DIR [RUNS]

For example, from the test build, whose twin has the test key "first" built in:

    python3 bench/signed_bench.py build/test/src/main/korval-updater \\
      build/test/src/main/korval-updater-keyed build/test/test-keys/first.pem \\
      build/test/src/publish/korval-publish build/test
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402
import korval_nginx  # noqa: E402
from bench_tools import ms, timed_with_rss, write  # noqa: E402

ARCH = "signed100k"
DIRS, FILES_PER_DIR = 1_000, 100
BODY = b"korval"


def make_folder(folder):
    for d in range(DIRS):
        for f in range(FILES_PER_DIR):
            write(os.path.join(folder, "dir%04d" % d, "entry%03d.dat" % f), BODY)


def run(exe, env, card):
    wall, out, rss = timed_with_rss([exe, "-n", "update", ARCH, card], env)
    total = DIRS * FILES_PER_DIR
    if not re.search(r"%d files checked, %d were up to date" % (total, total), out):
        raise RuntimeError("%s did not find every file up to date:\n%s" % (exe, out[-2000:]))
    return wall, rss


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    keyless, keyed, key, publish, build_dir = (os.path.abspath(a) for a in sys.argv[1:6])
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    host = harness.build_server_host(build_dir)
    with tempfile.TemporaryDirectory(prefix="korval-signed-bench-") as tmp:
        folder, tree = os.path.join(tmp, "folder"), os.path.join(tmp, "www")
        make_folder(folder)
        subprocess.run([publish, "--sign", key, ARCH, folder, tree], check=True,
                       stdout=subprocess.DEVNULL)
        catalog = os.path.getsize(os.path.join(tree, "api", "files", "catalog", ARCH))
        print("signed catalog of %d entries: %.1f MB" % (DIRS * FILES_PER_DIR, catalog / 1e6))
        ca = harness.TestCA(os.path.join(tmp, "ca"), [host])
        with korval_nginx.NginxTree(os.path.join(tmp, "nginx"), ca, tree, gzip=False) as nginx, \
                harness.ConnectProxy(nginx.port) as proxy:
            env = harness.client_env(proxy.url(), ca.ca_file)
            res = {"keyless": [], "keyed": []}
            for r in range(runs):
                for name, exe in (("keyless", keyless), ("keyed", keyed)):
                    res[name].append(run(exe, env, folder))
                print("run %d: keyless %s, keyed %s" % (r + 1, ms(res["keyless"][-1][0]),
                                                       ms(res["keyed"][-1][0])), flush=True)
    wall = {k: statistics.median(w for w, _ in v) for k, v in res.items()}
    rss = {k: statistics.median(m for _, m in v) for k, v in res.items()}
    print()
    print("No-op over %d entries, median of %d:" % (DIRS * FILES_PER_DIR, runs))
    for k in ("keyless", "keyed"):
        print("  %-8s %s  %8.1f MiB" % (k, ms(wall[k]), rss[k] / 1024))
    print("  keyed / keyless: %.2fx time, %.2fx peak RSS" % (wall["keyed"] / wall["keyless"],
                                                            rss["keyed"] / rss["keyless"]))


if __name__ == "__main__":
    main()
