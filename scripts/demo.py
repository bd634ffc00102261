#!/usr/bin/env python3
"""Runs korval-updater against a real web server serving a published tree, as a user
would see it.

    demo.py KORVAL_UPDATER KORVAL_PUBLISH BUILD_DIR OUT_DIR SIGNING_KEY

Lays out a demo folder of cores and files (OUT_DIR/demo-folder), publishes it with
korval-publish into a static tree (OUT_DIR/demo-tree) for one architecture, and the
program itself as the current release, each document signed with SIGNING_KEY (whose
public half the program was built with); nginx serves the tree over HTTPS on 127.0.0.1
with the demo's own throw-away CA. The build's server name never resolves, so the
program reaches nginx through a local CONNECT proxy (HTTPS_PROXY) and trusts the demo CA
(SSL_CERT_FILE). It syncs the card folder OUT_DIR/demo-card twice (the second run finds
everything up to date) and stops every server it started.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import korval_harness  # noqa: E402
import korval_nginx  # noqa: E402

ARCH = "de10nano"
OTHER_ARCHITECTURES = {"cyclone5": [("", "menu.rbf", 120_000)], "max10": [("", "menu.rbf", 90_000)]}
# (path, name, size in bytes)
DEMO_FILES = [
    ("", "menu.rbf", 180_000),
    ("Computer", "Amstrad_20260301.rbf", 2_400_000),
    ("Computer", "C64_20260122.rbf", 3_100_000),
    ("Console", "Genesis_20260214.rbf", 2_700_000),
    ("Arcade", "Pacman_20251130.rbf", 1_500_000),
    ("Arcade/mra", "Pacman.mra", 2_000),
    ("docs", "README.txt", 1_200),
]
# An older release already on the card: the run replaces it with the newer one.
OLD_RELEASE = ("Computer", "Amstrad_20251010.rbf")
TIMESTAMP = 1767225600  # 2026-01-01 00:00:00 UTC


def make_folder(folder, files, seed):
    rng = random.Random(seed)
    shutil.rmtree(folder, ignore_errors=True)
    for i, (path, name, size) in enumerate(files):
        target = os.path.join(folder, path, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(rng.randbytes(size))
        ts = TIMESTAMP + i * 86400
        os.utime(target, (ts, ts))


def show(command, display):
    print("$ " + " ".join(display), flush=True)
    return subprocess.run(command, stdin=subprocess.DEVNULL, check=True)


def program_identity(exe):
    out = subprocess.run([exe, "version"], capture_output=True, text=True, check=True).stdout
    title = [line for line in out.splitlines() if line.startswith("KORVAL UPDATER ")][0]
    _, _, version, identity = title.split()
    return version, identity


def main():
    # Paths relative to the working directory, as a user would type them.
    rel = os.path.relpath
    exe, publish, build_dir, out, key = (rel(a) for a in sys.argv[1:6])
    exe, publish = os.path.abspath(exe), os.path.abspath(publish)
    folder, tree, card = (os.path.join(out, d) for d in ("demo-folder", "demo-tree", "demo-card"))

    # The update server's side: a folder published into a static tree.
    make_folder(folder, DEMO_FILES, 7)
    shutil.rmtree(tree, ignore_errors=True)
    sign = ["--sign", key]
    show([publish, *sign, ARCH, folder, tree], ["korval-publish", *sign, ARCH, folder, tree])
    for i, (arch, files) in enumerate(OTHER_ARCHITECTURES.items()):
        other = os.path.join(out, "demo-folder-" + arch)
        make_folder(other, files, 8 + i)
        subprocess.run([publish, *sign, arch, other, tree], stdout=subprocess.DEVNULL, check=True)
    version, identity = program_identity(exe)
    show([publish, *sign, "release", version, tree, f"{identity}={rel(exe)}"],
         ["korval-publish", *sign, "release", version, tree, f"{identity}={rel(exe)}"])
    signatures = sorted(os.path.relpath(os.path.join(d, n), tree)
                        for d, _, names in os.walk(tree) for n in names if n.endswith(".sig"))
    print("# signed: " + ", ".join(signatures), flush=True)

    # The card's side: an older release of a core already there.
    shutil.rmtree(card, ignore_errors=True)
    os.makedirs(os.path.join(card, OLD_RELEASE[0]))
    with open(os.path.join(card, *OLD_RELEASE), "wb") as f:
        f.write(b"an older release of the core")

    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        ca = korval_harness.TestCA(os.path.join(work, "ca"), [korval_harness.build_server_host(build_dir)])
        with korval_nginx.NginxTree(os.path.join(work, "nginx"), ca, tree) as nginx, \
                korval_harness.ConnectProxy(nginx.port) as proxy:
            print(f"# nginx serves {rel(tree)} on https://127.0.0.1:{nginx.port} (HTTP/2, demo CA);"
                  f" the program reaches it as {korval_harness.build_server_url(build_dir)}", flush=True)
            env = dict(os.environ, HTTPS_PROXY=proxy.url(), SSL_CERT_FILE=ca.ca_file)
            for key in ("https_proxy", "NO_PROXY", "no_proxy"):
                env.pop(key, None)
            command = [exe, "update", ARCH, card]
            print(f"\n$ korval-updater update {ARCH} {rel(card)}", flush=True)
            first = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
            print(f"\n$ korval-updater update {ARCH} {rel(card)}   # again", flush=True)
            second = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
            requests = nginx.access_lines()
    print(f"\n# nginx answered {len(requests)} requests, for example:")
    for line in requests[:4]:
        print("#   " + line)
    return first.returncode or second.returncode


if __name__ == "__main__":
    sys.exit(main())
