#!/usr/bin/env python3
"""One 512 MiB file over HTTPS from a local nginx (HTTP/2, the test CA), in one invocation:

- `korval-updater -n update` of a catalog whose entry lists the file's "size" and
  "sha256" (the run hashes the bytes as it writes them and compares at the end);
- the same run over a catalog without them (nothing hashed);
- `curl -o F && sync -f F && sha256sum F`: the same work by the usual tools (fetch, put on
  the device, hash).

All three go through the same CONNECT proxy with the same trust store, into a fresh
folder each time, alternating; each runs RUNS times (default 3) and the medians and their
ratios are printed with the updater's peak resident memory (/usr/bin/time's %M).

    python3 bench/content_bench.py build/release/src/main/korval-updater build/release [RUNS]
"""
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402
import korval_nginx  # noqa: E402
from bench_tools import ms, settle, timed, timed_with_rss, write  # noqa: E402

SIZE = 512 << 20
LISTED, UNLISTED = "listed", "unlisted"
PATH, NAME = "cores", "big.rbf"
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC



def publish(www):
    """The two catalogs and the file (random bytes, one copy linked under both
    architectures); returns the URL path of the file and its digest."""
    fid = hashlib.md5(f"{PATH}/{NAME}".encode()).hexdigest()
    first = os.path.join(www, "api", "files", "download", LISTED, fid)
    os.makedirs(os.path.dirname(first))
    sha = hashlib.sha256()
    with open(first, "wb") as f:
        for _ in range(SIZE >> 20):
            piece = os.urandom(1 << 20)
            sha.update(piece)
            f.write(piece)
    second = os.path.join(www, "api", "files", "download", UNLISTED, fid)
    os.makedirs(os.path.dirname(second))
    os.link(first, second)
    entry = {"id": fid, "path": PATH, "name": NAME, "ts": TIMESTAMP}
    write(os.path.join(www, "api", "arch"), json.dumps([LISTED, UNLISTED]).encode())
    write(os.path.join(www, "api", "files", "catalog", LISTED),
          json.dumps([dict(entry, size=SIZE, sha256=sha.hexdigest())]).encode())
    write(os.path.join(www, "api", "files", "catalog", UNLISTED), json.dumps([entry]).encode())
    return f"/api/files/download/{LISTED}/{fid}", sha.hexdigest()



def run_ours(exe, arch, env, work, check_sha=None):
    card = os.path.join(work, "card")
    os.makedirs(card)
    settle()
    wall, out, peak = timed_with_rss([exe, "-n", "update", arch, card], env)
    if not re.search(r"Downloading %s/%s\.\.\.(.*\.\.\.)?OK\n" % (PATH, NAME), out) or \
            "1 files download" not in out:
        raise RuntimeError("%s run: unexpected output:\n%s" % (arch, out[-2000:]))
    target = os.path.join(card, PATH, NAME)
    if check_sha is not None:
        sha = hashlib.sha256()
        with open(target, "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                sha.update(piece)
        if sha.hexdigest() != check_sha:
            raise RuntimeError("%s run: the card file is not the published one" % arch)
    subprocess.run(["rm", "-rf", card], check=True)
    return wall, peak


def run_tools(url, proxy, pem, env, work, sha):
    target = os.path.join(work, "curl-out.bin")
    settle()
    fetched, _ = timed(["curl", "-q", "-s", "-x", proxy, "--cacert", pem, "-o", target, url], env)
    flushed, _ = timed(["sync", "-f", target], env)
    hashed, out = timed(["sha256sum", target], env)
    if not out.startswith(sha):
        raise RuntimeError("curl run: the file is not the published one")
    os.remove(target)
    return fetched + flushed + hashed



def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    host = harness.build_server_host(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory(prefix="korval-content-bench-") as tmp:
        ca = harness.TestCA(os.path.join(tmp, "ca"), [host])
        nginx = korval_nginx.NginxTree(os.path.join(tmp, "nginx"), ca, os.path.join(tmp, "www"),
                                       gzip=False)
        path, sha = publish(nginx.tree)
        proxy = None
        try:
            nginx.start()
            proxy = harness.ConnectProxy(nginx.port)
            env = harness.client_env(proxy.url(), ca.ca_file)
            url = "https://%s%s" % (host, path)
            listed, unlisted, tools, peaks = [], [], [], {LISTED: [], UNLISTED: []}
            for r in range(runs):
                wall, peak = run_ours(exe, LISTED, env, tmp, sha if r == 0 else None)
                listed.append(wall)
                peaks[LISTED].append(peak)
                wall, peak = run_ours(exe, UNLISTED, env, tmp)
                unlisted.append(wall)
                peaks[UNLISTED].append(peak)
                tools.append(run_tools(url, proxy.url(), ca.ca_file, env, tmp, sha))
                print("run %d: listed %s (%d KiB), unlisted %s (%d KiB), curl+sync+sha256sum %s"
                      % (r + 1, ms(listed[-1]), peaks[LISTED][-1], ms(unlisted[-1]),
                         peaks[UNLISTED][-1], ms(tools[-1])), flush=True)
        finally:
            if proxy is not None:
                proxy.stop()
            nginx.stop()
    report(listed, unlisted, tools, peaks, runs)


def report(listed, unlisted, tools, peaks, runs):
    m_listed, m_unlisted, m_tools = (statistics.median(v) for v in (listed, unlisted, tools))
    print()
    print("One file of %d MiB over HTTPS from nginx, median of %d:" % (SIZE >> 20, runs))
    print("| run | wall | peak RSS | ratio |")
    print("|---|---|---|---|")
    print("| korval-updater, size + sha256 listed | %s | %d KiB | |" % (ms(m_listed), max(peaks[LISTED])))
    print("| korval-updater, nothing listed | %s | %d KiB | listed / this: %.3f |" % (
        ms(m_unlisted), max(peaks[UNLISTED]), m_listed / m_unlisted))
    print("| curl -o F && sync -f F && sha256sum F | %s | | listed / this: %.3f |" % (
        ms(m_tools), m_listed / m_tools))


if __name__ == "__main__":
    main()
