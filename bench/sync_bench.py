#!/usr/bin/env python3
"""The update run against a local nginx (HTTPS with the test CA, HTTP/2), in one invocation:

1. Sync of 2,000 files of 4 KiB (20 directories) into an empty card with
   `korval-updater -n update`, against curl fetching the same 2,000 download URLs in one
   process followed by one `sync -f` of what it wrote (the updater puts the files on the
   device before its summary), one connection each (HTTP/1.1 with "Connection: close"), through the same
   CONNECT proxy and the same trust store. nginx's access log shows how many connections
   and which protocol each side used. It runs with two trust stores: a realistic one (the
   system bundle with the test CA appended, in SSL_CERT_FILE for us and --cacert for
   curl), where parsing the store per connection would dominate, and the test CA alone.
2. No-op runs over 100,000-entry catalogs against cards that already hold every file (scan,
   plan, sizes checked), against `find CARD -type f -printf '%T@ %s %p\n'` over the same
   card, which reads the same times and sizes: one card of small files (1,000 folders of
   100), one of core files (1,000 folders of 100 cores, one release each, with "core" and
   "version" as the publisher writes them). Peak RSS of each side is reported too.

Each side runs RUNS times (default 3, fresh empty card or output directory for every sync
run); the medians and their ratios are printed, with a table at the end. With --noop-only
the sync part is left out.

    python3 bench/sync_bench.py build/release/src/main/korval-updater build/release [RUNS] [--noop-only]
"""
import hashlib
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402
import korval_nginx  # noqa: E402
from bench_tools import ms, settle, timed, timed_with_rss, write  # noqa: E402

SYNC_ARCH = "sync2k"
NOOP_ARCH = "noop100k"
CORES_ARCH = "cores100k"
SYNC_DIRS, SYNC_FILES, SYNC_SIZE = 20, 2_000, 4096
NOOP_DIRS, NOOP_FILES = 1_000, 100_000
NOOP_BYTES = b"korval"  # what each no-op card file holds: its catalog size is checked
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC

def file_id(path, name):
    return hashlib.md5(f"{path}/{name}".encode()).hexdigest()



def catalog_json(entries):
    # Written by hand: json.dumps of 100,000 dicts is slow and the text is simple.
    return ("[" + ",".join('{"id":"%s","path":"%s","name":"%s","ts":%d}' % e for e in entries)
            + "]").encode()


def noop_catalog_json(noop):
    """The catalog of a no-op card: (path, name, id, core, version) entries, each with the
    size of NOOP_BYTES, and "core"/"version" where they are not empty."""
    def entry(e):
        path, name, fid, core, version = e
        text = '{"id":"%s","path":"%s","name":"%s","ts":%d,"size":%d' % (
            fid, path, name, TIMESTAMP, len(NOOP_BYTES))
        if core:
            text += ',"core":"%s","version":"%s"' % (core, version)
        return text + "}"
    return ("[" + ",".join(entry(e) for e in noop) + "]").encode()


def noop_entries(name_of):
    """1,000 folders of 100 entries; `name_of(f)` gives the f-th entry's (name, core,
    version) in a folder."""
    per_dir = NOOP_FILES // NOOP_DIRS
    entries = []
    for d in range(NOOP_DIRS):
        path = "set%03d/d%03d" % (d // 100, d)
        for f in range(per_dir):
            name, core, version = name_of(f)
            entries.append((path, name, file_id(path, name), core, version))
    return entries


def publish(www):
    """Writes the server's documents and downloads under the nginx root. Returns the sync
    files as (path, name, id, bytes) and the no-op cards as {arch: entries of
    noop_entries}."""
    rng = random.Random(2026)
    write(os.path.join(www, "api", "arch"),
          ('["%s","%s","%s"]' % (SYNC_ARCH, NOOP_ARCH, CORES_ARCH)).encode())

    sync = []
    for i in range(SYNC_FILES):
        path, name = "dir%02d" % (i % SYNC_DIRS), "file%04d.bin" % i
        fid = file_id(path, name)
        data = rng.randbytes(SYNC_SIZE)
        write(os.path.join(www, "api", "files", "download", SYNC_ARCH, fid), data)
        sync.append((path, name, fid, data))
    write(os.path.join(www, "api", "files", "catalog", SYNC_ARCH),
          catalog_json([(fid, p, n, TIMESTAMP + i) for i, (p, n, fid, _) in enumerate(sync)]))

    noop = {
        NOOP_ARCH: noop_entries(lambda f: ("entry%03d.dat" % f, "", "")),
        CORES_ARCH: noop_entries(lambda f: ("Core%03d_20260101.rbf" % f, "Core%03d" % f, "20260101")),
    }
    for arch, entries in noop.items():
        write(os.path.join(www, "api", "files", "catalog", arch), noop_catalog_json(entries))
    return sync, noop


class Nginx(korval_nginx.NginxTree):
    """The harness's nginx serving `prefix`/www, uncompressed, one access-log line per
    request: connection number, protocol, status, method, URI."""

    def __init__(self, prefix, ca, extra=""):
        """`extra`: more lines for the server block."""
        super().__init__(prefix, ca, os.path.join(prefix, "www"),
                         log_format="$connection $server_protocol $status $request_method $uri",
                         gzip=False, extra=extra)
        os.makedirs(self.tree, exist_ok=True)


class AccessWindow:
    """The access log lines written between construction and `lines()`; nginx writes a
    line when a request has finished, so wait briefly for the expected number."""

    def __init__(self, nginx):
        self.nginx, self.start = nginx, len(nginx.access_lines())

    def lines(self, expected=0):
        for _ in range(100):
            lines = self.nginx.access_lines()[self.start:]
            if len(lines) >= expected:
                return lines
            time.sleep(0.05)
        return lines


def describe(lines):
    """"N requests on M connections, HTTP/2.0 x K" for a window of access log lines."""
    conns, protocols, statuses = set(), {}, {}
    for line in lines:
        conn, proto, status = line.split()[:3]
        conns.add(conn)
        protocols[proto] = protocols.get(proto, 0) + 1
        statuses[status] = statuses.get(status, 0) + 1
    return "%d requests on %d connections (%s; status %s)" % (
        len(lines), len(conns), ", ".join("%s x%d" % kv for kv in sorted(protocols.items())),
        ", ".join("%s x%d" % kv for kv in sorted(statuses.items())))







def expect(text, pattern, what):
    match = re.search(pattern, text)
    if not match:
        tail = "\n".join(text.splitlines()[-6:])
        raise RuntimeError("%s: expected /%s/ in the output, got:\n%s" % (what, pattern, tail))
    return match


def verify_tree(root, sync, file_of, what):
    """File count under `root` (less the dot-named files a run keeps, like its card lock)
    and the bytes of a few files."""
    count = sum(len([f for f in files if not f.startswith(".")]) for _, _, files in os.walk(root))
    if count != len(sync):
        raise RuntimeError("%s: %d files, expected %d" % (what, count, len(sync)))
    for i in (0, 1, len(sync) // 2, len(sync) - 1) + tuple(random.Random(count).sample(range(len(sync)), 6)):
        with open(file_of(sync[i]), "rb") as f:
            if f.read() != sync[i][3]:
                raise RuntimeError("%s: wrong contents in %s" % (what, file_of(sync[i])))


def remove_tree(root):
    subprocess.run(["rm", "-rf", root], check=True)


def make_card(card, noop):
    """Every entry's file, holding NOOP_BYTES, with the catalog's time."""
    for path, name, *_ in noop:
        d = os.path.join(card, path)
        if not os.path.isdir(d):
            os.makedirs(d)
        f = os.path.join(d, name)
        fd = os.open(f, os.O_WRONLY | os.O_CREAT, 0o644)
        os.write(fd, NOOP_BYTES)
        os.close(fd)
        os.utime(f, (TIMESTAMP, TIMESTAMP))



def main():
    noop_only = "--noop-only" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--noop-only"]
    if len(args) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(args[0])
    build_dir = args[1]
    runs = int(args[2]) if len(args) > 2 else 3
    host = harness.build_server_host(build_dir)

    with tempfile.TemporaryDirectory(prefix="korval-sync-bench-") as tmp:
        ca = harness.TestCA(os.path.join(tmp, "ca"), [host])
        nginx = Nginx(os.path.join(tmp, "nginx"), ca)
        sync, noop = publish(os.path.join(nginx.prefix, "www"))
        proxy = None
        try:
            nginx.start()
            proxy = harness.ConnectProxy(nginx.port)
            env = harness.client_env(proxy.url(), ca.ca_file)
            results = run_all(exe, host, env, proxy, ca, nginx, sync, noop, tmp, runs, noop_only)
        finally:
            if proxy is not None:
                proxy.stop()
            nginx.stop()
    report(results, runs)


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trust_stores(ca, tmp):
    """(label, key, PEM file): the system bundle plus the test CA, and the test CA alone."""
    bundle = os.path.join(tmp, "bundle-and-test-ca.pem")
    with open(bundle, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as f:
            out.write(f.read())
        with open(ca.ca_file, "rb") as f:
            out.write(b"\n" + f.read())
    return [("system bundle + test CA", "bundle", bundle), ("test CA alone", "ca", ca.ca_file)]


def run_all(exe, host, env, proxy, ca, nginx, sync, noop, tmp, runs, noop_only):
    results = {"stores": [], "noop": []}
    for label, key, pem in [] if noop_only else trust_stores(ca, tmp):
        print("trust store: %s (%s)" % (label, pem), flush=True)
        store_env = dict(env, SSL_CERT_FILE=pem)
        one = run_sync(exe, host, store_env, proxy, pem, nginx, sync, tmp, runs)
        results["stores"].append((label, one))
    for arch, label in ((NOOP_ARCH, "small files"), (CORES_ARCH, "core files")):
        results["noop"].append((label, run_noop(exe, env, arch, noop[arch], label, tmp, runs)))
    return results


def run_sync(exe, host, env, proxy, pem, nginx, sync, tmp, runs):
    base = "https://%s/api/files/download/%s/" % (host, SYNC_ARCH)
    curl_out = os.path.join(tmp, "curl-out")
    config = os.path.join(tmp, "curl.conf")
    with open(config, "w") as f:
        for path, name, fid, _ in sync:
            f.write('url = "%s%s"\noutput = "%s"\n' % (base, fid, os.path.join(curl_out, path, name)))
    # HTTP/1.1: under HTTP/2 curl drops "Connection: close" and runs every URL of the
    # list over one connection, while the updater opens one connection per file.
    curl = ["curl", "-q", "-s", "--http1.1", "--no-keepalive", "-H", "Connection: close", "--create-dirs",
            "-x", proxy.url(), "--cacert", pem, "-K", config]

    ours_sync, theirs_sync, notes = [], [], {}
    for r in range(runs):
        card = os.path.join(tmp, "card-sync")
        os.makedirs(card)
        settle()
        window = AccessWindow(nginx)
        wall, out = timed([exe, "-n", "update", SYNC_ARCH, card], env)
        expect(out, r"%d files checked, 0 were up to date" % SYNC_FILES, "sync")
        expect(out, r"%d dirs created, %d files download" % (SYNC_DIRS, SYNC_FILES), "sync")
        verify_tree(card, sync, lambda e: os.path.join(card, e[0], e[1]), "sync card")
        ours_sync.append(wall)
        notes.setdefault("ours_log", describe(window.lines(SYNC_FILES)))
        remove_tree(card)

        settle()
        window = AccessWindow(nginx)
        wall, _ = timed(curl, env, stdout=subprocess.DEVNULL)
        # The updater puts every file on the device before its summary: the baseline
        # does the same with one sync of what curl wrote.
        flush, _ = timed(["sync", "-f", curl_out], env, stdout=subprocess.DEVNULL)
        verify_tree(curl_out, sync, lambda e: os.path.join(curl_out, e[0], e[1]), "curl output")
        theirs_sync.append(wall + flush)
        notes.setdefault("curl_log", describe(window.lines(SYNC_FILES)))
        remove_tree(curl_out)
        print("sync run %d: korval-updater %s, curl %s" % (r + 1, ms(ours_sync[-1]),
                                                            ms(theirs_sync[-1])), flush=True)
    return dict(ours_sync=ours_sync, theirs_sync=theirs_sync, **notes)


def run_noop(exe, env, arch, noop, label, tmp, runs):
    card = os.path.join(tmp, "card-noop")
    start = time.perf_counter()
    make_card(card, noop)
    print("no-op card of %s: %d files in %d directories made in %.1f s" % (
        label, len(noop), NOOP_DIRS, time.perf_counter() - start), flush=True)
    find = ["find", card, "-type", "f", "-printf", "%T@ %s %p\n"]
    res = {k: [] for k in ("ours", "theirs", "completed", "ours_rss", "theirs_rss")}
    for r in range(runs):
        wall, out, rss = timed_with_rss([exe, "-n", "update", arch, card], env)
        expect(out, r"%d files checked, %d were up to date" % (NOOP_FILES, NOOP_FILES), "no-op")
        expect(out, r"0 dirs created, 0 files download", "no-op")
        if "Deleting" in out:
            raise RuntimeError("no-op: the run removed files:\n%s" % out[-2000:])
        res["completed"].append(float(expect(out, r"Completed in ([0-9.]+) seconds", "no-op").group(1)))
        res["ours"].append(wall)
        res["ours_rss"].append(rss)
        wall, _, rss = timed_with_rss(find, env, stdout=subprocess.DEVNULL)
        res["theirs"].append(wall)
        res["theirs_rss"].append(rss)
        print("no-op run %d (%s): korval-updater %s (Completed in %.2f s, %s), find %s (%s)" % (
            r + 1, label, ms(res["ours"][-1]), res["completed"][-1], mib(res["ours_rss"][-1]),
            ms(res["theirs"][-1]), mib(res["theirs_rss"][-1])), flush=True)
    remove_tree(card)
    return res


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def report(res, runs):
    rows = []
    for label, one in res["stores"]:
        ours, theirs = statistics.median(one["ours_sync"]), statistics.median(one["theirs_sync"])
        print()
        print("Trust store: %s" % label)
        print("nginx saw, first sync run:  korval-updater: %s" % one["ours_log"])
        print("                            curl:           %s" % one["curl_log"])
        print("Sync of %d files of %d bytes into an empty card, median of %d:" % (SYNC_FILES, SYNC_SIZE, runs))
        print("  korval-updater -n update   %s   %7.3f ms/file" % (ms(ours), ours * 1000 / SYNC_FILES))
        print("  curl, one connection each  %s   %7.3f ms/file" % (ms(theirs), theirs * 1000 / SYNC_FILES))
        print("  ratio (%s) %.2f" % (label, ours / theirs))
        rows.append((label, ours, theirs))
    noop_rows = []
    for label, one in res["noop"]:
        med = {k: statistics.median(v) for k, v in one.items()}
        print()
        print("No-op run over %d entries, card of %s already complete, median of %d:" % (NOOP_FILES, label, runs))
        print("  korval-updater -n update   %s   peak RSS %s   (its own figure: Completed in %.2f s)" % (
            ms(med["ours"]), mib(med["ours_rss"]), med["completed"]))
        print("  find -printf times, sizes  %s   peak RSS %s" % (ms(med["theirs"]), mib(med["theirs_rss"])))
        print("  ratio %.2f" % (med["ours"] / med["theirs"]))
        noop_rows.append((label, med))
    print()
    print("| case | korval-updater | baseline | ratio |")
    print("|---|---|---|---|")
    for label, ours, theirs in rows:
        print("| sync %d x %d B, %s (wall) | %.0f ms | %.0f ms (curl) | %.2f |" % (
            SYNC_FILES, SYNC_SIZE, label, ours * 1000, theirs * 1000, ours / theirs))
        print("| sync, %s, per file | %.3f ms | %.3f ms | |" % (label, ours * 1000 / SYNC_FILES, theirs * 1000 / SYNC_FILES))
    for label, med in noop_rows:
        print("| no-op %d entries, %s (wall) | %.0f ms | %.0f ms (find) | %.2f |" % (
            NOOP_FILES, label, med["ours"] * 1000, med["theirs"] * 1000, med["ours"] / med["theirs"]))
        print("| no-op, %s, peak RSS | %s | %s (find) | |" % (label, mib(med["ours_rss"]), mib(med["theirs_rss"])))
        print("| no-op, %s, Completed in | %.2f s | | |" % (label, med["completed"]))


if __name__ == "__main__":
    main()
