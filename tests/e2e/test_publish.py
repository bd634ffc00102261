"""korval-publish as its users run it, and a card synced from nginx serving its tree."""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import korval_harness
import korval_nginx

import e2e

PUBLISH = os.environ.get("KORVAL_PUBLISH_EXE", "")
TIME = 1767225600  # 2026-01-01 00:00:00 UTC


def publish(*args):
    return e2e.run(list(args), exe=PUBLISH)


def write(path, data, ts):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (ts, ts))


class PublishCommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korval-publish-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_help(self):
        for flag in ("-h", "--help"):
            status, out, err = publish(flag)
            self.assertEqual((status, err), (0, b""))
            self.assertTrue(out.startswith(b"Usage: korval-publish <arch> <dir> <tree>\n"), out)
            self.assertIn(b"korval-publish release <label> <tree> <os>/<arch>=<executable>...", out)

    def test_bad_command_lines_fail_with_a_reason(self):
        folder = os.path.join(self.tmp, "folder")
        os.makedirs(folder)
        tree = os.path.join(self.tmp, "tree")
        cases = [
            ([], "expected <arch> <dir> <tree>, got 0 argument(s)"),
            (["de10nano", folder], "expected <arch> <dir> <tree>, got 2 argument(s)"),
            (["--verbose", "de10nano", folder, tree], "unknown flag --verbose"),
            (["../x", folder, tree], 'invalid architecture "../x": use letters, digits, ".", "-" '
                                     'and "_", not starting with "."'),
            (["de10nano", os.path.join(self.tmp, "none"), tree],
             f"stat {self.tmp}/none: no such file or directory"),
            (["release", "v1", tree], "release expects <label> <tree> and at least one <os>/<arch>=<executable>"),
            (["release", "v1", tree, "linux-amd64=exe"], '"linux-amd64=exe" is not OS/ARCH=EXECUTABLE'),
        ]
        for args, reason in cases:
            status, out, err = publish(*args)
            self.assertEqual(status, 1, args)
            self.assertEqual(out, b"", args)
            self.assertEqual(err.decode(), f"korval-publish: error: {reason}\n"
                             'Run "korval-publish --help" for the usage.\n', args)
        self.assertFalse(os.path.exists(tree))

    def test_names_cards_cannot_hold(self):
        folder, tree = os.path.join(self.tmp, "folder"), os.path.join(self.tmp, "tree")
        for rel in ("Arcade: Neo/x.rbf", "Arcade: Neo/y.rbf", "games/Foo.bin", "games/foo.bin",
                    "ok.rbf"):
            write(os.path.join(folder, rel), b"x", TIME)
        # Published, with one warning line for each name.
        status, out, err = publish("de10nano", folder, tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.decode(), (
            f'korval-publish: warning: "{folder}/Arcade: Neo": FAT, exFAT and Windows refuse the '
            'characters : * ? " < > | in a name: clients cannot write it\n'
            f'korval-publish: warning: "{folder}/games/foo.bin" differs only in letter case from '
            f'"{folder}/games/Foo.bin", listed before it: a FAT, exFAT or Windows card holds one of '
            'the two, and clients sync only the first\n'))
        self.assertIn(b"5 files (5 B)", out)

        # A name no client can write: nothing is published.
        write(os.path.join(folder, "games", "a\\b.rbf"), b"x", TIME)
        shutil.rmtree(tree)
        status, out, err = publish("de10nano", folder, tree)
        self.assertEqual((status, out), (1, b""))
        self.assertTrue(err.decode().endswith(
            f'korval-publish: error: "{folder}/games/a\\\\b.rbf": a name holding "\\" cannot be '
            'published: clients take it for a directory separator\n'
            'Run "korval-publish --help" for the usage.\n'), err)
        self.assertFalse(os.path.exists(tree))

    def test_arguments_after_double_dash(self):
        folder = os.path.join(self.tmp, "-folder")
        write(os.path.join(folder, "a.txt"), b"a", TIME)
        status, out, err = publish("--", "de10nano", folder, os.path.join(self.tmp, "tree"))
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"1 files (1 B); 1 linked, 0 copied, 0 unchanged, 0 removed", out)


class PublishedTreeSyncTest(unittest.TestCase):
    """A folder published into a tree, the tree served by nginx over HTTPS, a card synced
    from it by the built korval-updater through a proxy, as a real deployment runs."""

    ARCH = "de10nano"
    FILES = [  # (path, name, bytes)
        ("", "menu.rbf", b"menu" * 1000),
        ("Computer", "Amstrad_20260301.rbf", os.urandom(300_000)),
        ("Console/Sega", "Sega_MS_r2.rbf", b"sega" * 5000),
        ("docs", "read me.txt", b"plain text\n"),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korval-publish-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)  # nginx's worker reads the tree

    def test_card_gets_the_published_files_and_their_times(self):
        folder, tree, card = (os.path.join(self.tmp, d) for d in ("folder", "tree", "card"))
        for i, (path, name, data) in enumerate(self.FILES):
            write(os.path.join(folder, path, name), data, TIME + i * 86400)
        write(os.path.join(folder, ".Trashes", "x.rbf"), b"never", TIME)
        write(os.path.join(card, "Computer", "Amstrad_20251010.rbf"), b"older release", TIME)

        status, out, err = publish(self.ARCH, folder, tree)
        self.assertEqual((status, err), (0, b""), out)
        status, out, err = publish("max10", folder, tree)
        self.assertEqual((status, err), (0, b""), out)
        # The release form: this very build, under a label the program does not have, so
        # the run below replaces a copy of the program with it first.
        program = os.path.join(self.tmp, "bin", "korval-updater")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(e2e.EXE, program)
        banner = subprocess.run([program, "version"], capture_output=True, text=True).stdout
        os_name, arch = re.search(r"KORVAL UPDATER \S+ (\w+)/(\w+)", banner).groups()
        status, out, err = publish("release", "v99.0.0", tree, f"{os_name}/{arch}={e2e.EXE}")
        self.assertEqual((status, err), (0, b""), out)
        with open(os.path.join(tree, "api", "arch")) as f:
            self.assertEqual(json.load(f), [self.ARCH, "max10"])

        ca = korval_harness.TestCA(os.path.join(self.tmp, "ca"), [korval_harness.build_server_host()])
        log_format = korval_nginx.LOG_FORMAT + " $ssl_session_reused"  # "r" when resumed
        with korval_nginx.NginxTree(os.path.join(self.tmp, "nginx"), ca, tree, log_format) as nginx, \
                korval_harness.ConnectProxy(nginx.port) as proxy:
            env = {"HTTPS_PROXY": proxy.url(), "SSL_CERT_FILE": ca.ca_file,
                   "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
            status, out, err = e2e.run(["update", self.ARCH, card], env=env, exe=program)
            self.assertEqual((status, err), (0, b""), out.decode())
            lines = nginx.access_lines()
            self.assertIn(f"GET /download/bin/{os_name}/{arch} HTTP/2.0 200",
                          [line.rsplit(" ", 1)[0] for line in lines])
            self.assertIn(b"4 files checked, 0 were up to date", out)
            # Each file's connection resumes the TLS session of an earlier one, whichever
            # connection made it and however it was closed.
            files = [line for line in lines if line.startswith("GET /api/files/download/")]
            self.assertEqual([line.rsplit(" ", 1)[1] for line in files], ["r"] * 4, lines)
            for i, (path, name, data) in enumerate(self.FILES):
                on_card = os.path.join(card, path, name)
                with open(on_card, "rb") as f:
                    self.assertTrue(f.read() == data, name)
                self.assertEqual(int(os.stat(on_card).st_mtime), TIME + i * 86400, name)
            self.assertFalse(os.path.exists(os.path.join(card, "Computer", "Amstrad_20251010.rbf")))

            status, out, err = e2e.run(["-n", "update", self.ARCH, card], env=env, exe=program)
            self.assertEqual((status, err), (0, b""), out.decode())
            self.assertIn(b"4 files checked, 4 were up to date", out)


if __name__ == "__main__":
    unittest.main()
