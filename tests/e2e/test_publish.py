"""korval-publish as its users run it, and a card synced from nginx serving its tree."""
import calendar
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import korval_harness
import korval_nginx

import e2e

PUBLISH = os.environ.get("KORVAL_PUBLISH_EXE", "")
TIME = 1767225600  # 2026-01-01 00:00:00 UTC
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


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

    def test_documents_say_what_each_file_is_as_sha256sum_does(self):
        folder, tree = os.path.join(self.tmp, "folder"), os.path.join(self.tmp, "tree")
        outside = os.path.join(self.tmp, "outside.txt")
        write(os.path.join(folder, "menu.rbf"), b"menu", TIME)
        write(os.path.join(folder, "Computer", "big.rbf"), os.urandom((3 << 20) + 5), TIME)
        write(os.path.join(folder, "docs", "empty.txt"), b"", TIME)
        write(outside, b"the target of a link, longer than the link itself", TIME)
        os.symlink(outside, os.path.join(folder, "docs", "link.txt"))

        def sha256sum(paths):
            lines = subprocess.run(["sha256sum", "--", *paths], capture_output=True, text=True,
                                   check=True).stdout.splitlines()
            return dict(reversed(line.split("  ", 1)) for line in lines)

        def published_files():
            """Each catalog entry's size and digest beside what the folder's files are."""
            with open(os.path.join(tree, "api", "files", "catalog", "de10nano")) as f:
                entries = json.load(f)
            rels = sorted(os.path.join(e["path"], e["name"]) for e in entries)
            sums = sha256sum(os.path.join(folder, rel) for rel in rels)
            want = {rel: (os.stat(os.path.join(folder, rel)).st_size,
                          sums[os.path.join(folder, rel)]) for rel in rels}
            got = {os.path.join(e["path"], e["name"]): (e["size"], e["sha256"]) for e in entries}
            for e in entries:
                self.assertIs(type(e["size"]), int, e)
            return got, want

        status, out, err = publish("de10nano", folder, tree)
        self.assertEqual((status, err), (0, b""), out)
        got, want = published_files()
        self.assertEqual(len(got), 4)
        self.assertEqual(got, want)

        # Changed (the link now leads to another file) and published again.
        write(os.path.join(folder, "menu.rbf"), b"a newer menu", TIME + 86400)
        write(os.path.join(folder, "docs", "empty.txt"), b"no longer empty", TIME + 86400)
        os.remove(os.path.join(folder, "docs", "link.txt"))
        os.symlink(os.path.join(folder, "menu.rbf"), os.path.join(folder, "docs", "link.txt"))
        status, out, err = publish("de10nano", folder, tree)
        self.assertEqual((status, err), (0, b""), out)
        got_again, want = published_files()
        self.assertEqual(got_again, want)
        self.assertEqual(got_again["Computer/big.rbf"], got["Computer/big.rbf"])
        self.assertEqual(got_again["docs/link.txt"], got_again["menu.rbf"])

        # A release: the version document gives each build's size and digest.
        exes = {"linux/amd64": os.path.join(self.tmp, "linux-exe"),
                "windows/amd64": os.path.join(self.tmp, "windows.exe")}
        write(exes["linux/amd64"], b"\x7fELF" + os.urandom(2 << 20), TIME)
        write(exes["windows/amd64"], b"MZ" + os.urandom(1000), TIME)
        status, out, err = publish("release", "v2.0.0", tree,
                                   *(f"{key}={exe}" for key, exe in exes.items()))
        self.assertEqual((status, err), (0, b""), out)
        with open(os.path.join(tree, "api", "version", "client")) as f:
            text = f.read()
        self.assertEqual(text.count("\n"), 1, text)
        sums = sha256sum(exes.values())
        self.assertEqual(json.loads(text), {
            "latest": "v2.0.0",
            "builds": {key: {"size": os.stat(exe).st_size, "sha256": sums[exe]}
                       for key, exe in exes.items()}})

    def test_arguments_after_double_dash(self):
        folder = os.path.join(self.tmp, "-folder")
        write(os.path.join(folder, "a.txt"), b"a", TIME)
        status, out, err = publish("--", "de10nano", folder, os.path.join(self.tmp, "tree"))
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"1 files (1 B); 1 linked, 0 copied, 0 unchanged, 0 removed", out)


def readme_verify_commands():
    """The README's shell lines that verify a signature file, as it shows them."""
    with open(README) as f:
        lines = f.read().splitlines()
    end = next(i for i, line in enumerate(lines) if "openssl dgst -sha256 -verify" in line)
    start = end
    while lines[start - 1].startswith("    "):
        start -= 1
    return "\n".join(line[4:] for line in lines[start:end + 1]) + "\n"


def shell(command, cwd):
    return subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, timeout=60)


class SignedPublishTest(unittest.TestCase):
    """korval-publish --sign, with a key made as the README says, checked with openssl."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korval-publish-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.folder, self.tree = os.path.join(self.tmp, "folder"), os.path.join(self.tmp, "tree")
        write(os.path.join(self.folder, "menu.rbf"), b"menu", TIME)
        write(os.path.join(self.folder, "Computer", "Amstrad_20260301.rbf"), os.urandom(5000), TIME)
        self.exe = os.path.join(self.tmp, "linux-exe")
        write(self.exe, b"\x7fELF" + os.urandom(1000), TIME)
        keys = os.path.join(self.tmp, "keys")
        os.makedirs(keys)
        for command in ("openssl ecparam -name prime256v1 -genkey -noout -out signing.pem",
                        "openssl ec -in signing.pem -pubout -out public.pem"):
            self.assertEqual(shell(command, keys).returncode, 0, command)
        self.key, self.public = (os.path.join(keys, name) for name in ("signing.pem", "public.pem"))

    def key_forms(self):
        """The private key as it could leak: its PEM text and lines, its DER form, the
        private number in bytes and in hexadecimal."""
        with open(self.key, "rb") as f:
            pem = f.read()
        der = subprocess.run(["openssl", "ec", "-in", self.key, "-outform", "DER"],
                             capture_output=True, check=True).stdout
        text = subprocess.run(["openssl", "ec", "-in", self.key, "-noout", "-text"],
                              capture_output=True, text=True, check=True).stdout
        number = re.search(r"priv:\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
        number = bytes.fromhex(re.sub(r"[\s:]", "", number))[-32:]
        lines = [line for line in pem.splitlines() if not line.startswith(b"-----")]
        return [pem, der, number, number.hex().encode()] + lines

    def verifies(self, document, signature):
        """Whether the README's commands verify `signature` over `document`."""
        work = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(document, os.path.join(work, "catalog"))
        shutil.copy(signature, os.path.join(work, "catalog.sig"))
        shutil.copy(self.public, os.path.join(work, "public.pem"))
        proc = shell(readme_verify_commands(), work)
        self.assertIn(proc.stdout, (b"Verified OK\n", b"Verification failure\n"), proc)
        return proc.returncode == 0 and proc.stdout == b"Verified OK\n"

    def test_every_signature_verifies_with_openssl_and_the_key_stays_out(self):
        before = int(time.time())
        runs = [publish("--sign", self.key, "--valid-days", "30", "de10nano", self.folder,
                        self.tree),
                publish(f"--sign={self.key}", "release", "v1.0.0", self.tree,
                        f"linux/amd64={self.exe}")]
        after = int(time.time())
        for status, out, err in runs:
            self.assertEqual((status, err), (0, b""), out)

        signatures = {}
        for root, _, names in os.walk(self.tree):
            for name in names:
                path = os.path.join(root, name)
                if name.endswith(".sig"):
                    signatures["/" + os.path.relpath(path[:-4], self.tree)] = path
        self.assertEqual(sorted(signatures),
                         ["/api/arch", "/api/files/catalog/de10nano", "/api/version/client"])
        for doc_path, sig in signatures.items():
            document = os.path.join(self.tree, doc_path[1:])
            self.assertTrue(self.verifies(document, sig), doc_path)
            with open(sig) as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[:2], ["korval-signature 1", f"path {doc_path}"])
            signed = calendar.timegm(time.strptime(lines[2], "signed %Y-%m-%dT%H:%M:%SZ"))
            self.assertTrue(before <= signed <= after, lines)
            if doc_path == "/api/version/client":
                self.assertRegex(lines[3], r"^ecdsa-p256-sha256 [A-Za-z0-9+/]+=*$")
            else:
                expires = calendar.timegm(time.strptime(lines[3], "expires %Y-%m-%dT%H:%M:%SZ"))
                self.assertEqual(expires - signed, 30 * 86400)
            # One byte of the document changed: the same commands refuse it.
            changed = os.path.join(self.tmp, "changed")
            with open(document, "rb") as f:
                data = bytearray(f.read())
            data[len(data) // 2] ^= 1
            with open(changed, "wb") as f:
                f.write(data)
            self.assertFalse(self.verifies(changed, sig), doc_path)

        # Nothing of the private key anywhere in the tree or in what the command printed.
        forms = self.key_forms()
        for root, _, names in os.walk(self.tree):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                for form in forms:
                    self.assertNotIn(form, data, os.path.join(root, name))
        for _, out, err in runs:
            for form in forms:
                self.assertNotIn(form, out + err)

    def test_signing_flags_and_keys_that_cannot_sign(self):
        with open(self.public, "rb") as f:
            public_text = f.read()
        cases = [
            (["--valid-days", "30"], "--valid-days needs --sign"),
            (["--sign"], "--sign expects <key.pem>"),
            (["--sign="], "--sign expects <key.pem>"),
            (["--sign", self.key, "--sign", self.key], "--sign is given twice"),
            (["--sign", self.key, "--valid-days"], "--valid-days expects <n>"),
        ] + [(["--sign", self.key, f"--valid-days={days}"],
              "--valid-days expects a whole number of days from 1 to 3650, got " + quoted)
             for days, quoted in (("0", '"0"'), ("3651", '"3651"'), ("-1", '"-1"'),
                                  ("7d", '"7d"'), (" 7", '" 7"'))]
        for flags, reason in cases:
            for words in (["de10nano", self.folder, self.tree],
                          ["release", "v1", self.tree, f"linux/amd64={self.exe}"]):
                # A flag takes the next word as its value, so flags go last here: a
                # missing value is one at the end.
                status, out, err = publish(*words, *flags)
                self.assertEqual((status, out), (1, b""), flags)
                self.assertEqual(err.decode(), f"korval-publish: error: {reason}\n"
                                 'Run "korval-publish --help" for the usage.\n', flags)
        # A key that cannot sign fails before the tree exists, and shows nothing of itself.
        for key in (self.public, os.path.join(self.tmp, "none.pem")):
            for words in (["de10nano", self.folder, self.tree],
                          ["release", "v1", self.tree, f"linux/amd64={self.exe}"]):
                status, out, err = publish("--sign", key, *words)
                self.assertEqual((status, out), (1, b""), key)
                self.assertTrue(err.startswith(b"korval-publish: error: "), err)
                for line in public_text.splitlines()[1:-1]:
                    self.assertNotIn(line, err)
                self.assertFalse(os.path.exists(self.tree))
        status, out, err = publish("--help")
        self.assertIn(b"--sign <key.pem>", out)
        self.assertIn(b"--valid-days <n>", out)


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
