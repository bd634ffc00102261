#!/usr/bin/env python3
"""Big catalogs: wall time and peak memory of whole `korval-updater -n update` runs against a
local nginx (HTTPS with the test CA, HTTP/2, through the test CONNECT proxy), each beside
its baseline, in one invocation:

1. no-op 100k: a 100,000-entry catalog (about 10 MB) against a card that already holds
   every file (1,000 directories): scan, lookups and nothing to fetch. Baseline:
   `find CARD -printf '%T@ %p\\n'`, which reads the same modification times.
   Goals: at most 1.5x find's time; at most 40 MB peak.
2. catalog 1M: a 1,000,000-entry catalog (about 118 MB) whose entries are all present on
   a small card (their IDs and Paths are those of its 1,000 files; every Name differs), so
   the run fetches, decodes and looks up the whole catalog and fetches nothing. Baseline:
   Python's json.loads of the same bytes (its own time, and the interpreter's peak).
   Goals: at most 0.75x json.loads's time; at most 200 MB peak.
3. inflating: a gzip-coded catalog of about 200 kB that inflates to 200 MB of white space
   around an empty array, sent with "Content-Encoding: gzip". Baseline: Python's
   gzip.decompress followed by json.loads. Goal: at most 64 MB peak.

Each side runs RUNS times (default 3), alternating; the medians of the wall times and
the largest peak are printed, with a table at the end.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON \\
      -DKORVAL_TESTS=OFF && ninja -C build/bench korval-updater \\
      && python3 bench/big_catalog_bench.py build/bench/src/main/korval-updater build/bench [RUNS]
"""
import gzip
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_bench import Nginx, file_id, make_card, remove_tree, write, harness  # noqa: E402

TIME = "/usr/bin/time"
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC
NOOP_ARCH, NOOP_DIRS, NOOP_FILES = "noop100k", 1_000, 100_000
BIG_ARCH, BIG_ENTRIES, BIG_CARD_DIRS, BIG_CARD_FILES = "catalog1m", 1_000_000, 10, 1_000
INFLATE_ARCH, INFLATE_SPACES = "inflating", 200 * 1000 * 1000

PY_LOADS = """
import json, sys, time
data = open(sys.argv[1], 'rb').read()
start = time.perf_counter()
json.loads(data)
print(time.perf_counter() - start)
"""
PY_GUNZIP_LOADS = """
import gzip, json, sys, time
data = open(sys.argv[1], 'rb').read()
start = time.perf_counter()
json.loads(gzip.decompress(data))
print(time.perf_counter() - start)
"""


def card_files(dirs, files):
    per_dir = files // dirs
    return [("set%03d/d%03d" % (d // 100, d), "entry%03d.dat" % f)
            for d in range(dirs) for f in range(per_dir)]


def catalog_json(entries):
    # Written by hand: json.dumps of a million dicts is slow and the text is simple.
    return ("[" + ",".join(entries) + "]").encode()


def entry_json(fid, path, name, ts, core=None):
    if core is None:
        return '{"id":"%s","path":"%s","name":"%s","ts":%d}' % (fid, path, name, ts)
    return ('{"id":"%s","path":"%s","name":"%s","core":"%s","version":"%s","ts":%d}'
            % (fid, path, name, core[0], core[1], ts))


def publish(www, tmp):
    """The server's documents; returns the two cards' files and the path of each catalog."""
    write(os.path.join(www, "api", "arch"),
          ('["%s","%s","%s"]' % (NOOP_ARCH, BIG_ARCH, INFLATE_ARCH)).encode())
    catalogs = {}

    noop = card_files(NOOP_DIRS, NOOP_FILES)
    doc = catalog_json([entry_json(file_id(p, n), p, n, TIMESTAMP) for p, n in noop])
    catalogs[NOOP_ARCH] = os.path.join(www, "api", "files", "catalog", NOOP_ARCH)
    write(catalogs[NOOP_ARCH], doc)

    small = card_files(BIG_CARD_DIRS, BIG_CARD_FILES)
    ids = [file_id(p, n) for p, n in small]
    cores = ["Amstrad", "Atari800", "C64", "Genesis", "NES", "SNES", "Sega-MS", "ZX-Spectrum"]
    entries = []
    for i in range(BIG_ENTRIES):
        k = i % len(small)
        core = cores[i % len(cores)]
        if i % 3 == 0:
            entries.append(entry_json(ids[k], small[k][0], "%s_r%07d.rbf" % (core, i),
                                      TIMESTAMP + i, (core, "r%07d" % i)))
        else:
            entries.append(entry_json(ids[k], small[k][0], "file-%07d.dat" % i, TIMESTAMP + i))
    catalogs[BIG_ARCH] = os.path.join(www, "api", "files", "catalog", BIG_ARCH)
    write(catalogs[BIG_ARCH], catalog_json(entries))
    del entries

    raw = b"[" + b" " * INFLATE_SPACES + b"]"
    catalogs[INFLATE_ARCH] = os.path.join(www, "api", "files", "catalog", INFLATE_ARCH)
    write(catalogs[INFLATE_ARCH], gzip.compress(raw, 9))
    del raw
    return noop, small, catalogs


def measure(argv, env, capture=False):
    """Wall seconds, peak RSS in MB, and the standard output."""
    with tempfile.NamedTemporaryFile() as report:
        start = time.perf_counter()
        proc = subprocess.run([TIME, "-f", "%M", "-o", report.name] + argv, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError("%s exited with %d: %s%s" % (
                argv, proc.returncode, proc.stdout.decode(errors="replace")[-1500:],
                proc.stderr.decode(errors="replace")[-1500:]))
        peak_kib = int(open(report.name).read().split()[-1])
    return wall, peak_kib / 1024, proc.stdout.decode(errors="replace") if capture else ""


def expect(out, text, what):
    if text not in out:
        raise RuntimeError("%s: expected %r in the output, got:\n%s" % (
            what, text, "\n".join(out.splitlines()[-6:])))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    build_dir = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    host = harness.build_server_host(build_dir)
    if not os.access(TIME, os.X_OK):
        sys.exit("%s is needed for the peak memory figures" % TIME)

    with tempfile.TemporaryDirectory(prefix="korval-big-bench-") as tmp:
        ca = harness.TestCA(os.path.join(tmp, "ca"), [host])
        nginx = Nginx(os.path.join(tmp, "nginx"), ca, extra=(
            "    location = /api/files/catalog/%s {\n"
            "      default_type application/json;\n"
            "      add_header Content-Encoding gzip;\n"
            "    }\n" % INFLATE_ARCH))
        start = time.perf_counter()
        noop, small, catalogs = publish(os.path.join(nginx.prefix, "www"), tmp)
        noop_card, small_card = os.path.join(tmp, "card-noop"), os.path.join(tmp, "card-small")
        make_card(noop_card, [(p, n, None) for p, n in noop])
        make_card(small_card, [(p, n, None) for p, n in small])
        print("documents and cards made in %.1f s; catalogs: %s" % (
            time.perf_counter() - start,
            ", ".join("%s %.1f MB" % (a, os.path.getsize(f) / 1e6) for a, f in catalogs.items())),
            flush=True)
        proxy = None
        try:
            nginx.start()
            proxy = harness.ConnectProxy(nginx.port)
            env = harness.client_env(proxy.url(), ca.ca_file)
            results = run_all(exe, env, noop_card, small_card, catalogs, runs)
        finally:
            if proxy is not None:
                proxy.stop()
            nginx.stop()
            remove_tree(noop_card)
            remove_tree(small_card)
    report(results, runs)


def run_all(exe, env, noop_card, small_card, catalogs, runs):
    res = {k: [] for k in ("noop", "noop_mb", "find", "find_mb", "big", "big_mb", "loads",
                           "loads_mb", "inflate", "inflate_mb", "gunzip", "gunzip_mb")}
    find = ["sh", "-c", "exec find \"$0\" -printf '%T@ %p\\n' > /dev/null", noop_card]
    for r in range(runs):
        wall, mb, out = measure([exe, "-n", "update", NOOP_ARCH, noop_card], env, True)
        expect(out, "%d files checked, %d were up to date" % (NOOP_FILES, NOOP_FILES), "no-op")
        expect(out, "0 dirs created, 0 files download", "no-op")
        res["noop"].append(wall), res["noop_mb"].append(mb)
        wall, mb, _ = measure(find, env)
        res["find"].append(wall), res["find_mb"].append(mb)

        wall, mb, out = measure([exe, "-n", "update", BIG_ARCH, small_card], env, True)
        expect(out, "%d files checked, %d were up to date" % (BIG_ENTRIES, BIG_ENTRIES), "1M")
        expect(out, "0 dirs created, 0 files download", "1M")
        res["big"].append(wall), res["big_mb"].append(mb)
        _, mb, out = measure([sys.executable, "-c", PY_LOADS, catalogs[BIG_ARCH]], env, True)
        res["loads"].append(float(out.split()[-1])), res["loads_mb"].append(mb)

        wall, mb, out = measure([exe, "-n", "update", INFLATE_ARCH, small_card], env, True)
        expect(out, "0 files checked, 0 were up to date", "inflating")
        res["inflate"].append(wall), res["inflate_mb"].append(mb)
        _, mb, out = measure([sys.executable, "-c", PY_GUNZIP_LOADS, catalogs[INFLATE_ARCH]],
                             env, True)
        res["gunzip"].append(float(out.split()[-1])), res["gunzip_mb"].append(mb)
        print("run %d: no-op %.0f ms %.1f MB, find %.0f ms; 1M %.0f ms %.1f MB, json.loads "
              "%.0f ms; inflating %.0f ms %.1f MB, gunzip+loads %.0f ms" % (
                  r + 1, res["noop"][-1] * 1e3, res["noop_mb"][-1], res["find"][-1] * 1e3,
                  res["big"][-1] * 1e3, res["big_mb"][-1], res["loads"][-1] * 1e3,
                  res["inflate"][-1] * 1e3, res["inflate_mb"][-1], res["gunzip"][-1] * 1e3),
              flush=True)
    return res


def report(res, runs):
    med = {k: statistics.median(v) for k, v in res.items() if not k.endswith("_mb")}
    peak = {k: max(v) for k, v in res.items() if k.endswith("_mb")}
    rows = [
        ("no-op run, %d entries" % NOOP_FILES, "noop", "find -printf '%T@ %p\\n'", "find",
         "ratio <= 1.5, peak <= 40 MB"),
        ("whole run, %d-entry catalog" % BIG_ENTRIES, "big", "Python json.loads", "loads",
         "ratio <= 0.75, peak <= 200 MB"),
        ("whole run, inflating gzip catalog", "inflate", "Python gunzip + json.loads", "gunzip",
         "peak <= 64 MB"),
    ]
    print()
    print("Medians of %d runs (wall time), largest peak RSS:" % runs)
    print("| case | korval-updater | peak | baseline | baseline time | baseline peak | ratio | goal |")
    print("|---|---|---|---|---|---|---|---|")
    for title, ours, name, theirs, goal in rows:
        print("| %s | %.0f ms | %.1f MB | %s | %.0f ms | %.1f MB | %.2f | %s |" % (
            title, med[ours] * 1e3, peak[ours + "_mb"], name, med[theirs] * 1e3,
            peak[theirs + "_mb"], med[ours] / med[theirs], goal))


if __name__ == "__main__":
    main()
