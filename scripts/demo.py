#!/usr/bin/env python3
"""Runs korval-updater against a local demo update server, as a user would see it.

Starts the test harness's HTTPS update server (with its own throw-away CA) and CONNECT
proxy on 127.0.0.1, publishes a small demo catalog, syncs a demo card folder twice
(the second run finds everything up to date) and stops every server it started.
"""
import email.utils
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import korval_harness  # noqa: E402

ARCHITECTURES = ["de10nano", "cyclone5", "max10"]
# (path, name, core, version, size in bytes)
DEMO_FILES = [
    ("", "menu.rbf", "", "", 180_000),
    ("Computer", "Amstrad_20260301.rbf", "Amstrad", "20260301", 2_400_000),
    ("Computer", "C64_20260122.rbf", "C64", "20260122", 3_100_000),
    ("Console", "Genesis_20260214.rbf", "Genesis", "20260214", 2_700_000),
    ("Arcade", "Pacman_20251130.rbf", "Pacman", "20251130", 1_500_000),
    ("Arcade/mra", "Pacman.mra", "", "", 2_000),
    ("docs", "README.txt", "", "", 1_200),
]
# An older release already on the card: the run replaces it with the newer one.
OLD_RELEASE = ("Computer", "Amstrad_20251010.rbf")
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC


def file_id(path, name):
    return hashlib.md5(f"{path}/{name}".encode()).hexdigest()


def build_routes(version, files_dir):
    rng = random.Random(7)
    catalog, routes = [], {}
    for i, (path, name, core, ver, size) in enumerate(DEMO_FILES):
        fid = file_id(path, name)
        ts = TIMESTAMP + i * 86400
        blob = os.path.join(files_dir, fid)
        with open(blob, "wb") as f:
            f.write(rng.randbytes(size))
        entry = {"id": fid, "path": path, "name": name, "ts": ts}
        if core:
            entry.update(core=core, version=ver)
        catalog.append(entry)
        routes[f"/api/files/download/{ARCHITECTURES[0]}/{fid}"] = {
            "file": blob, "ranges": True,
            "last_modified": email.utils.formatdate(ts, usegmt=True)}
    routes["/api/arch"] = {"body": json.dumps(ARCHITECTURES)}
    routes[f"/api/files/catalog/{ARCHITECTURES[0]}"] = {
        "body": json.dumps(catalog), "gzip": True}
    routes["/api/version/client"] = {"body": json.dumps({"latest": version})}
    return routes


def program_version(exe):
    out = subprocess.run([exe, "version"], capture_output=True, text=True, check=True).stdout
    title = [line for line in out.splitlines() if line.startswith("KORVAL UPDATER ")][0]
    return title.split()[2]


def main():
    exe, build_dir, card = sys.argv[1], sys.argv[2], sys.argv[3]
    host = korval_harness.build_server_host(build_dir)
    shutil.rmtree(card, ignore_errors=True)
    os.makedirs(os.path.join(card, OLD_RELEASE[0]))
    with open(os.path.join(card, *OLD_RELEASE), "wb") as f:
        f.write(b"an older release of the core")

    with tempfile.TemporaryDirectory() as work:
        ca = korval_harness.TestCA(os.path.join(work, "ca"), [host])
        files_dir = os.path.join(work, "files")
        os.makedirs(files_dir)
        routes = build_routes(program_version(exe), files_dir)
        with korval_harness.UpdateServer(ca, routes=routes) as server, \
                korval_harness.ConnectProxy(server.port) as proxy:
            env = dict(os.environ, HTTPS_PROXY=proxy.url(), SSL_CERT_FILE=ca.ca_file)
            for key in ("https_proxy", "NO_PROXY", "no_proxy"):
                env.pop(key, None)
            command = [exe, "update", ARCHITECTURES[0], card]
            print(f"$ korval-updater update {ARCHITECTURES[0]} {card}", flush=True)
            first = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
            print(f"\n$ korval-updater update {ARCHITECTURES[0]} {card}   # again", flush=True)
            second = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
    return first.returncode or second.returncode


if __name__ == "__main__":
    sys.exit(main())
