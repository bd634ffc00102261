#!/usr/bin/env python3
"""A first sync over a link with a round-trip time, beside the tools users know, in one
invocation.

300 files of 4-64 KiB (random sizes and bytes from a fixed seed, in a few directories) are
published with the built `korval-publish` and served by nginx (TLS 1.3, HTTP/2, the test
CA; the same folder also as an autoindex listing under /files/). Every client reaches
nginx through one CONNECT proxy on 127.0.0.1 that delays every piece of data by half the
round-trip time in each direction (a pipeline: what is sent at t arrives at t + RTT/2,
whatever follows it) and answers a CONNECT after one round trip, as a link to a distant
server does. At each RTT (default 0, 20, 50 and 100 ms) it times:

- `korval-updater -n update` onto an empty card with KORVAL_TRANSFERS unset, =8 and =16
  (a build that does not know the variable runs each one transfer at a time: the proxy's
  count of tunnels in use at once shows what the build did),
- `korval-updater -n update` again on the first card (every file up to date),
- curl, one process per file (`--cacert` the test CA, `-x` the proxy),
- `aria2c -j 5` with an input list (`--all-proxy`, `--ca-certificate`),
- `rclone copy` from an HTTP remote on the listing (HTTPS_PROXY, `--ca-cert`; its
  defaults: 4 transfers, 8 checkers), and its second run onto the same folder.

Every output folder is compared byte for byte with the published files after each run
(the program's card lock, `.korval-lock`, aside); any difference ends the benchmark. The
program puts its files on the device before its summary: each other tool's time includes
one `sync -f` of its folder.
Printed per RTT: seconds, the program's time against each tool's (ours / theirs), the
floor of a one-connection-per-transfer client, RTT x (5 + 3 x ceil(N / k)) for k = 1, 8
and 16, and the program's round trips per file derived from its elapsed time
((elapsed / RTT - 5) / N; also net of its RTT 0 time when RTT 0 ran), beside the CONNECTs
the proxy counted. Tables in markdown at the end. aria2 and rclone are Debian packages,
installed when missing by scripts/install-deps.sh. RUNS runs per cell (default 1, the
median is shown); at the four RTTs the whole benchmark takes about 15 minutes.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON \\
      -DKORVAL_TESTS=OFF && ninja -C build/bench korval-updater korval-publish \\
      && python3 bench/latency_bench.py build/bench [--rtt 0,20,50,100] [--runs RUNS]
"""
import argparse
import asyncio
import json
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import korval_harness as harness  # noqa: E402
import korval_nginx  # noqa: E402

ARCH = "latency"
FILES, MIN_SIZE, MAX_SIZE, SEED = 300, 4 * 1024, 64 * 1024, 2026
DIRS = ("cores", "games/arcade", "games/console", "docs", "extra/roms")
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC
CARD_LOCK = ".korval-lock"
# Round trips before the first transfer (the documents) and per transfer (CONNECT, TLS 1.3
# handshake, GET) of a client with one connection per transfer.
FIXED_TRIPS, TRIPS_PER_FILE = 5, 3
LOOPBACK = "127.0.0.1"


class DelayingProxy:
    """A CONNECT proxy on 127.0.0.1 tunnelling every CONNECT to 127.0.0.1:target_port.
    Each piece of data read from either side is written to the other RTT/2 after it was
    read, in order and without holding up what follows it; the "200" answer to a CONNECT
    goes out one RTT after the request came in. Counts the CONNECTs and the most tunnels
    in use at once since the last `reset()` (a tunnel is in use from its CONNECT until its
    client ends its side: what a client holds open, not what is still closing)."""

    def __init__(self, target_port):
        self.target_port, self.one_way = target_port, 0.0
        self.connects = self.live = self.most_live = 0
        # The tunnels' tasks: once a client has sent its end of stream, nothing else holds
        # a tunnel that waits for the server's.
        self._tunnels = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = self._call(asyncio.start_server(self._client, LOOPBACK, 0, backlog=256))
        self.port = self._server.sockets[0].getsockname()[1]

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result()

    def url(self):
        return "http://%s:%d" % (LOOPBACK, self.port)

    def set_rtt(self, ms):
        self.one_way = ms / 2000.0

    def reset(self):
        """Zeroes the counts once the clients of the last run have ended their tunnels (2 s
        at most)."""
        for _ in range(40):
            if self.live == 0:
                break
            time.sleep(0.05)

        async def zero():
            self.connects, self.most_live = 0, self.live
        self._call(zero())

    def counts(self):
        async def read():
            return self.connects, self.most_live
        return self._call(read())

    def stop(self):
        async def close():
            self._server.close()
            await self._server.wait_closed()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        self._call(close())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()

    async def _client(self, reader, writer):
        task = asyncio.current_task()
        self._tunnels.add(task)
        try:
            await self._tunnel(reader, writer)
        except asyncio.CancelledError:
            pass  # stopping: the tunnel's sockets are closed
        finally:
            self._tunnels.discard(task)

    async def _tunnel(self, reader, writer):
        loop = asyncio.get_running_loop()
        upstream = None
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            came = loop.time()
            if not head.startswith(b"CONNECT "):
                writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                await writer.drain()
                return
            self.connects += 1
            up_reader, upstream = await asyncio.open_connection(LOOPBACK, self.target_port)
            self.live += 1
            self.most_live = max(self.most_live, self.live)
            in_use = [True]

            def client_ended():
                if in_use[0]:
                    in_use[0] = False
                    self.live -= 1
            try:
                wait = came + 2 * self.one_way - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                await writer.drain()
                ends = (writer, upstream)
                await asyncio.gather(self._pipe(reader, upstream, ends, client_ended),
                                     self._pipe(up_reader, writer, ends))
            finally:
                client_ended()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            for w in (writer, upstream):
                if w is not None:
                    w.close()

    async def _pipe(self, src, dst, ends, src_ended=None):
        """Carries src to dst, each piece RTT/2 after it was read; an end of stream is
        carried the same way (and `src_ended` called when it is read). A failure on either
        side closes both."""
        loop = asyncio.get_running_loop()
        pieces = asyncio.Queue()

        async def carry():
            while True:
                due, data = await pieces.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if dst.can_write_eof():
                        dst.write_eof()
                    return
                dst.write(data)
                await dst.drain()

        carrier = asyncio.create_task(carry())
        try:
            while True:
                data = await src.read(65536)
                pieces.put_nowait((loop.time() + self.one_way, data))
                if not data:
                    break
            if src_ended:
                src_ended()
            await carrier
        except OSError:
            for w in ends:
                w.close()
        finally:
            carrier.cancel()


# The published files ----------------------------------------------------------------

def make_folder(folder):
    """FILES files of MIN_SIZE..MAX_SIZE random bytes spread over DIRS; returns their
    paths relative to `folder`."""
    rng = random.Random(SEED)
    names = []
    for i in range(FILES):
        rel = "%s/file%03d.bin" % (DIRS[i % len(DIRS)], i)
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(MIN_SIZE, MAX_SIZE)))
        os.utime(path, (TIMESTAMP, TIMESTAMP))
        names.append(rel)
    return names


def published_ids(tree):
    """Relative path -> identifier, from the catalog korval-publish wrote."""
    with open(os.path.join(tree, "api", "files", "catalog", ARCH), "rb") as f:
        catalog = json.load(f)
    return {(e["path"] + "/" if e["path"] else "") + e["name"]: e["id"] for e in catalog}


class Mismatch(Exception):
    pass


def check_folder(out, folder, names, what):
    """Every published file in `out` with the same bytes, and nothing else (a card's lock
    file aside)."""
    found = set()
    for root, _, files in os.walk(out):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), out).replace(os.sep, "/")
            if rel != CARD_LOCK:
                found.add(rel)
    missing, extra = sorted(set(names) - found), sorted(found - set(names))
    differ = []
    for rel in sorted(found & set(names)):
        with open(os.path.join(out, rel), "rb") as a, open(os.path.join(folder, rel), "rb") as b:
            if a.read() != b.read():
                differ.append(rel)
    if missing or extra or differ:
        raise Mismatch("%s: %d files missing (%s), %d not published (%s), %d with other bytes (%s)"
                       % (what, len(missing), ", ".join(missing[:5]), len(extra),
                          ", ".join(extra[:5]), len(differ), ", ".join(differ[:5])))


# The runs ---------------------------------------------------------------------------

def timed(argv, env, what):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    wall = time.perf_counter() - start
    out = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise Mismatch("%s exited with %d:\n%s" % (what, proc.returncode, out[-3000:]))
    return wall, out


def expect(out, pattern, what):
    if not re.search(pattern, out):
        tail = "\n".join(out.splitlines()[-6:])
        raise Mismatch("%s: expected /%s/ in the output, got:\n%s" % (what, pattern, tail))


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def protocols(lines):
    """"TLSv1.3 HTTP/2.0 x301" for a window of access-log lines."""
    seen = {}
    for line in lines:
        key = " ".join(line.split()[1:3])
        seen[key] = seen.get(key, 0) + 1
    return ", ".join("%s x%d" % kv for kv in sorted(seen.items()))


class Bench:
    def __init__(self, args, tmp):
        build = args.build_dir
        self.exe = os.path.abspath(os.path.join(build, "src", "main", "korval-updater"))
        self.publish = os.path.abspath(os.path.join(build, "src", "publish", "korval-publish"))
        for exe in (self.exe, self.publish):
            if not os.access(exe, os.X_OK):
                sys.exit("%s is missing: build korval-updater and korval-publish first" % exe)
        self.runs, self.tmp = args.runs, tmp
        self.host = harness.build_server_host(build)
        self.ca = harness.TestCA(os.path.join(tmp, "ca"), [self.host])
        self.folder = os.path.join(tmp, "folder")
        self.names = make_folder(self.folder)
        tree = os.path.join(tmp, "tree")
        subprocess.run([self.publish, ARCH, self.folder, tree], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.ids = published_ids(tree)
        if sorted(self.ids) != sorted(self.names):
            sys.exit("korval-publish did not publish the folder's %d files" % FILES)
        self.nginx = korval_nginx.NginxTree(
            os.path.join(tmp, "nginx"), self.ca, tree,
            log_format="$connection $ssl_protocol $server_protocol $status $request_method $uri",
            listings={"/files/": self.folder})
        self.base = "https://%s" % self.host
        self.rclone_conf = os.path.join(tmp, "rclone.conf")
        open(self.rclone_conf, "w").close()
        self.aria2_list = os.path.join(tmp, "aria2.list")
        self.notes = {}

    def env(self, **extra):
        return harness.client_env(self.proxy.url(), self.ca.ca_file,
                                  RCLONE_CONFIG=self.rclone_conf, **extra)

    def url(self, rel):
        return "%s/api/files/download/%s/%s" % (self.base, ARCH, self.ids[rel])

    def run_tool(self, key, rtt, run, out, check=None, flush=True):
        """Times `run()` (which returns the tool's output), checks the output text and the
        folder `out`, and notes the proxy's counts and nginx's protocols. The program puts
        its files on the device before its summary: with `flush` the time includes one
        `sync -f` of `out` after the tool, as the same work."""
        self.proxy.reset()
        before = len(self.nginx.access_lines())
        start = time.perf_counter()
        text = run()
        if flush:
            timed(["sync", "-f", out], self.env(), "sync")
        wall = time.perf_counter() - start
        if check:
            check(text)
        check_folder(out, self.folder, self.names, "%s at RTT %d ms" % (LABELS[key], rtt))
        connects, most = self.proxy.counts()
        time.sleep(0.05)  # nginx logs a request once it has sent the answer
        lines = self.nginx.access_lines()[before:]
        self.notes.setdefault(key, {})[rtt] = (connects, most, protocols(lines), len(lines))
        return wall

    def command(self, key, argv, env=None):
        return lambda: timed(argv, env or self.env(), LABELS[key])[1]

    def program(self, key, rtt, card):
        transfers = TRANSFERS[key]
        env = self.env(**({} if transfers is None else {"KORVAL_TRANSFERS": str(transfers)}))

        def check(text):
            expect(text, r"%d files checked, 0 were up to date" % FILES, LABELS[key])
            expect(text, r"\d+ dirs created, %d files download" % FILES, LABELS[key])
        argv = [self.exe, "-n", "update", ARCH, fresh(card)]
        return self.run_tool(key, rtt, self.command(key, argv, env), card, check, flush=False)

    def program_again(self, rtt, card):
        key = "ours_again"

        def check(text):
            expect(text, r"%d files checked, %d were up to date" % (FILES, FILES), LABELS[key])
            expect(text, r"0 dirs created, 0 files download", LABELS[key])
        return self.run_tool(key, rtt, self.command(key, [self.exe, "-n", "update", ARCH, card]),
                             card, check, flush=False)

    def curl(self, rtt, out):
        fresh(out)

        def run():
            for rel in self.names:
                timed(["curl", "-q", "-sS", "--fail", "-x", self.proxy.url(), "--cacert",
                       self.ca.ca_file, "--create-dirs", "-o", os.path.join(out, rel),
                       self.url(rel)], self.env(), LABELS["curl"])
        return self.run_tool("curl", rtt, run, out)

    def aria2(self, rtt, out):
        fresh(out)
        with open(self.aria2_list, "w") as f:
            for rel in self.names:
                d, name = rel.rsplit("/", 1)
                f.write("%s\n  dir=%s\n  out=%s\n" % (self.url(rel), os.path.join(out, d), name))
        return self.run_tool("aria2", rtt, self.command("aria2", [
            "aria2c", "-q", "-j", "5", "-i", self.aria2_list, "--all-proxy", self.proxy.url(),
            "--ca-certificate", self.ca.ca_file, "--auto-file-renaming=false"]), out)

    def rclone(self, key, rtt, out):
        return self.run_tool(key, rtt, self.command(key, [
            "rclone", "copy", ":http:", out, "--http-url", self.base + "/files/",
            "--ca-cert", self.ca.ca_file]), out)

    def one_rtt(self, rtt):
        self.proxy.set_rtt(rtt)
        cards = {key: os.path.join(self.tmp, "card-" + key) for key in TRANSFERS}
        curl_out, aria2_out, rclone_out = (os.path.join(self.tmp, n) for n in
                                           ("curl-out", "aria2-out", "rclone-out"))
        cells = {}

        def add(key, wall):
            cells.setdefault(key, []).append(wall)
            print("  RTT %3d ms  %-38s %8.2f s" % (rtt, LABELS[key], wall), flush=True)

        for _ in range(self.runs):
            for key in TRANSFERS:
                add(key, self.program(key, rtt, cards[key]))
            add("ours_again", self.program_again(rtt, cards["ours"]))
            add("curl", self.curl(rtt, curl_out))
            add("aria2", self.aria2(rtt, aria2_out))
            add("rclone", self.rclone("rclone", rtt, fresh(rclone_out)))
            add("rclone_again", self.rclone("rclone_again", rtt, rclone_out))
        for path in list(cards.values()) + [curl_out, aria2_out, rclone_out]:
            shutil.rmtree(path, ignore_errors=True)
        return {k: statistics.median(v) for k, v in cells.items()}

    def run(self, rtts):
        results = {}
        self.nginx.start()
        self.proxy = DelayingProxy(self.nginx.port)
        try:
            for rtt in rtts:
                print("RTT %d ms:" % rtt, flush=True)
                results[rtt] = self.one_rtt(rtt)
        finally:
            self.proxy.stop()
            self.nginx.stop()
        return results


TRANSFERS = {"ours": None, "ours8": 8, "ours16": 16}  # KORVAL_TRANSFERS of each first sync
LABELS = {
    "ours": "korval-updater (KORVAL_TRANSFERS unset)",
    "ours8": "korval-updater, KORVAL_TRANSFERS=8",
    "ours16": "korval-updater, KORVAL_TRANSFERS=16",
    "ours_again": "korval-updater, second run",
    "curl": "curl, one process per file",
    "aria2": "aria2c -j 5",
    "rclone": "rclone copy (defaults)",
    "rclone_again": "rclone copy, second run",
}


def floor(rtt, k):
    return rtt / 1000.0 * (FIXED_TRIPS + TRIPS_PER_FILE * math.ceil(FILES / k))


def report(results, notes, runs):
    rtts = sorted(results)
    head = "| %s | " + " | ".join("RTT %d ms" % r for r in rtts) + " |"
    rule = "|---|" + "---|" * len(rtts)

    def row(label, cells):
        return "| %s | %s |" % (label, " | ".join(cells))

    print()
    print("Round trips of the program, derived from its elapsed time: (elapsed / RTT - %d) / %d"
          % (FIXED_TRIPS, FILES))
    for key in ("ours", "ours8", "ours16"):
        for rtt in rtts:
            if rtt == 0:
                continue
            wall = results[rtt][key]
            line = "  %-38s RTT %3d ms: %.2f per file" % (LABELS[key], rtt,
                                                          (wall * 1000 / rtt - FIXED_TRIPS) / FILES)
            if 0 in results:
                line += ", %.2f net of its RTT 0 time" % (
                    ((wall - results[0][key]) * 1000 / rtt - FIXED_TRIPS) / FILES)
            print(line)
    most_unset = max(notes["ours"][r][1] for r in rtts)
    for key, k in (("ours8", 8), ("ours16", 16)):
        most = max(notes[key][r][1] for r in rtts)
        if most <= most_unset:
            print("  KORVAL_TRANSFERS=%d: at most %d tunnels in use at once, as many as unset: "
                  "this build runs one transfer at a time" % (k, most))
        else:
            print("  KORVAL_TRANSFERS=%d: up to %d tunnels in use at once (unset: %d)" % (
                k, most, most_unset))
    print()
    print("What the proxy and nginx saw (CONNECTs, most tunnels in use at once; TLS and HTTP "
          "per request):")
    for key in LABELS:
        for rtt in rtts:
            connects, most, protos, count = notes[key][rtt]
            print("  %-38s RTT %3d ms: %d CONNECTs, at most %d at once; %d requests: %s" % (
                LABELS[key], rtt, connects, most, count, protos))

    print()
    print("Seconds (median of %d run%s; floor: RTT x (%d + %d x ceil(%d / k))):" % (
        runs, "" if runs == 1 else "s", FIXED_TRIPS, TRIPS_PER_FILE, FILES))
    print()
    print(head % "seconds")
    print(rule)
    for key in ("ours", "ours8", "ours16"):
        print(row(LABELS[key], ["%.2f" % results[r][key] for r in rtts]))
    for k in (1, 8, 16):
        print(row("floor, %d at once" % k, ["%.2f" % floor(r, k) for r in rtts]))
    for key in ("aria2", "rclone", "curl", "ours_again", "rclone_again"):
        print(row(LABELS[key], ["%.2f" % results[r][key] for r in rtts]))
    print()
    print(head % "ratio (ours / theirs)")
    print(rule)
    for ours in ("ours", "ours8", "ours16"):
        for theirs in ("aria2", "rclone", "curl"):
            print(row("%s / %s" % (LABELS[ours], LABELS[theirs]),
                      ["%.2f" % (results[r][ours] / results[r][theirs]) for r in rtts]))
    for ours, k in (("ours", 1), ("ours8", 8), ("ours16", 16)):
        print(row("%s / floor, %d at once" % (LABELS[ours], k),
                  ["%.2f" % (results[r][ours] / floor(r, k)) if r else "-" for r in rtts]))
    print(row("%s / %s" % (LABELS["ours_again"], LABELS["rclone_again"]),
              ["%.2f" % (results[r]["ours_again"] / results[r]["rclone_again"]) for r in rtts]))
    print()
    print(head % "program, per file")
    print(rule)
    for key in ("ours", "ours8", "ours16"):
        print(row("%s: round trips (elapsed / RTT)" % LABELS[key],
                  ["%.2f" % ((results[r][key] * 1000 / r - FIXED_TRIPS) / FILES) if r else "-"
                   for r in rtts]))
        print(row("%s: CONNECTs, most at once" % LABELS[key],
                  ["%d, %d" % notes[key][r][:2] for r in rtts]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", help="a Release build with korval-updater and korval-publish")
    parser.add_argument("--rtt", default="0,20,50,100",
                        help="round-trip times in ms, comma-separated (default 0,20,50,100)")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "1")),
                        help="runs per cell, the median shown (default 1, or $RUNS)")
    args = parser.parse_args()
    rtts = [int(r) for r in args.rtt.split(",") if r.strip()]
    if any(r < 0 for r in rtts) or args.runs < 1:
        sys.exit("round-trip times must be 0 or more and --runs at least 1")
    subprocess.run(["bash", os.path.join(HERE, "..", "scripts", "install-deps.sh"), "aria2",
                    "rclone"], check=True)

    with tempfile.TemporaryDirectory(prefix="korval-latency-bench-") as tmp:
        bench = Bench(args, tmp)
        try:
            results = bench.run(rtts)
        except Mismatch as e:
            sys.exit("FAILED: %s" % e)
    report(results, bench.notes, args.runs)


if __name__ == "__main__":
    main()
