"""Signed documents: the keyed twin of the program (test keys "first" and "second" built in)
against the local server, run from a copy in a scratch folder as a user would, and the
keyless build against the same trees."""
import datetime
import json
import os
import re
import shutil
import time
import unittest

from card_server import ServerCase, content, entry, newer_build
import e2e
from test_selfupdate import ARCH_LIST, CHECK, progress
from test_verify import described

ARCH_PATH = "/api/arch"
CATALOG_PATH = "/api/files/catalog/neo"
OTHER_CATALOG_PATH = "/api/files/catalog/other"
VERSION_PATH = "/api/version/client"
DOCUMENTS = {ARCH_PATH: "architecture list", CATALOG_PATH: "catalog",
             VERSION_PATH: "version document"}
ARCH_STEP = "> Getting architecture list..."
UNKNOWN_ARCH = "Unknown architecture. Please try 'arch-list'.\n"
NO_DIGEST = "the version document's signature covers no digest of this release"
DAY = 86400


def date_text(seconds):
    return time.strftime("%Y-%m-%d", time.gmtime(seconds))


def flip_first_letter(body):
    """The document with one byte changed: its first letter in the other case."""
    at = next(i for i, c in enumerate(body) if c.isalpha())
    return body[:at] + body[at].swapcase() + body[at + 1:]


def normalised(out, card):
    return re.sub(r"Completed in \d+\.\d\d seconds", "Completed in T seconds",
                  out).replace(card, "CARD")


def card_files(card):
    """Every file under `card` with its bytes, and every folder (as None)."""
    found = {}
    for folder, dirs, files in os.walk(card):
        for name in dirs:
            found[os.path.relpath(os.path.join(folder, name), card)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.relpath(os.path.join(folder, name), card)] = f.read()
    return found


class SignedCase(ServerCase):
    """Three files published, the version document offering v0.1.8 as a copy of the
    program with its label changed; nothing signed yet."""
    FILES = [described("games", "a.rbf", b"A" * 3000), described("", "menu.rbf", b"menu"),
             described("docs", "empty.txt", b"")]
    OTHER_FILES = [described("other", "o.rbf", b"other arch")]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, out, _ = e2e.run(["version"], exe=e2e.KEYED_EXE)
        cls.identity = out.decode().split("KORVAL UPDATER v0.1.7 ")[1].split("\n")[0]
        cls.original, cls.newer, cls.newer_file = newer_build(e2e.KEYED_EXE, cls.work)

    def setUp(self):
        super().setUp()
        self.card = os.path.join(self.tmp, "card")
        os.makedirs(self.card)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "korval-updater")
        shutil.copyfile(e2e.KEYED_EXE, self.exe)
        os.chmod(self.exe, 0o755)
        self.publish(self.OTHER_FILES, arch="other")
        self.publish(self.FILES)
        self.offer("v0.1.8", {self.identity: content(self.newer)}, {"file": self.newer_file})

    def offer(self, latest, builds, download):
        document = {"latest": latest}
        if builds is not None:
            document["builds"] = builds
        self.routes[VERSION_PATH] = {"body": json.dumps(document)}
        self.routes[f"/download/bin/{self.identity}"] = download
        self.server.set_routes(self.routes)

    def sign_all(self, key="first", **validity):
        for path in (ARCH_PATH, CATALOG_PATH, OTHER_CATALOG_PATH, VERSION_PATH):
            self.sign(path, key, **validity)

    def run_keyed(self, *args):
        return self.run_exe(*args, exe=self.exe)

    def sync(self, exe=None):
        self.server.clear_requests()
        status, out, err = self.run_exe("-n", "update", self.ARCH, self.card, exe=exe or self.exe)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def document_requests(self):
        """The paths of every request but the files' downloads, in order."""
        return [r["path"] for r in self.server.requests
                if not r["path"].startswith("/api/files/download/")]

    def assert_installed(self, release):
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), release)
        self.assertEqual(os.listdir(self.bin), ["korval-updater"])

    def updating(self, label):
        return re.escape(CHECK + f"{label}...UPDATE\n> Updating myself to {self.identity}"
                         f" {label}\n") + progress(label)


class SignedDocumentsTest(SignedCase):
    def test_signed_documents_work_as_without_keys(self):
        keyless_card = os.path.join(self.tmp, "keyless")
        os.makedirs(keyless_card)
        self.server.clear_requests()
        status, out, _ = self.run_exe("-n", "update", self.ARCH, keyless_card)
        self.assertEqual(status, 0, out)
        keyless = normalised(out, keyless_card)
        catalog = self.routes[CATALOG_PATH]["body"]
        variants = [
            ("signed by the first key", "first", {}),
            # Rotation: a document signed by the second built-in key is as good.
            ("signed by the second key", "second", {}),
            # What is signed is the document as published, its content coding undone.
            ("sent gzip-coded", "first", {"gzip": True}),
            # Every byte counts, past where the document's reader stops.
            ("with whitespace after the catalog", "first", {"body": catalog + " " * 100000}),
        ]
        for what, key, catalog_route in variants:
            with self.subTest(what):
                shutil.rmtree(self.card)
                os.makedirs(self.card)
                self.routes[CATALOG_PATH] = dict({"body": catalog}, **catalog_route)
                self.sign_all(key)
                out = self.sync()
                self.assertEqual(normalised(out, self.card), keyless)
                self.assertEqual(card_files(self.card), card_files(keyless_card))
                self.assertEqual(self.document_requests(), [ARCH_PATH + ".sig", ARCH_PATH,
                                                            CATALOG_PATH + ".sig", CATALOG_PATH])
                self.assertEqual(len(self.downloads()), 3)
                self.assertEqual(self.run_keyed("-n", "arch-list"),
                                 (0, ARCH_STEP + "OK\n  - neo\n  - other\n", ""))

    def test_release_is_installed_once_its_signed_digest_matches(self):
        for key in ("first", "second"):
            with self.subTest(key=key):
                shutil.copyfile(e2e.KEYED_EXE, self.exe)
                self.sign_all(key)
                self.server.clear_requests()
                status, out, err = self.run_keyed("arch-list")
                self.assertEqual((status, err), (0, ""), out)
                self.assertRegex(out, "^" + self.updating("v0.1.8")
                                 + re.escape("OK\n" + ARCH_LIST) + "$")
                self.assert_installed(self.newer)
                # The new copy runs with -n: no second look at the version document.
                self.assertEqual(self.document_requests(), [
                    VERSION_PATH + ".sig", VERSION_PATH, f"/download/bin/{self.identity}",
                    ARCH_PATH + ".sig", ARCH_PATH])

    def test_an_older_release_signed_within_its_validity_is_installed(self):
        """A server may move back to an older release: a version document naming it,
        signed before the current one and still valid, is no attack to refuse."""
        older = self.original.replace(b"v0.1.7", b"v0.1.6")
        older_file = os.path.join(self.tmp, "older")
        with open(older_file, "wb") as f:
            f.write(older)
        self.offer("v0.1.6", {self.identity: content(older)}, {"file": older_file})
        now = time.time()
        self.sign_all(signed=now - 30 * DAY, expires=now + 30 * DAY)
        status, out, err = self.run_keyed("arch-list")
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, "^" + self.updating("v0.1.6") + re.escape("OK\n" + ARCH_LIST) + "$")
        self.assert_installed(older)
        _, out, _ = e2e.run(["version"], exe=self.exe)
        self.assertIn(b"KORVAL UPDATER v0.1.6 ", out)


class RefusedDocumentsTest(SignedCase):
    """Each document spoilt in turn, the others signed by the first key."""

    def spoilt(self, path):
        """(what, how the document at `path` is spoilt, the refusal's text)."""
        doc = DOCUMENTS[path]
        now = time.time()
        future = now + 3 * DAY

        def unsigned():
            del self.routes[path + ".sig"]

        def served(body):
            return lambda: self.routes.update({path + ".sig": {"body": body}})

        def signed_by_other():
            self.sign(path, "other")

        def changed_after_signing():
            self.routes[path] = {"body": flip_first_letter(self.routes[path]["body"])}

        def expired():
            self.sign(path, signed=datetime.datetime(2024, 1, 1, 10, 0),
                      expires=datetime.datetime(2024, 2, 1, 10, 0))

        def signed_in_the_future():
            self.sign(path, signed=future)

        def moved_from(source):
            def move():
                self.routes[path] = self.routes[source]
                self.routes[path + ".sig"] = self.routes[source + ".sig"]
            return move

        def bad_base64():
            text = self.routes[path + ".sig"]["body"]
            self.routes[path + ".sig"] = {"body": text.replace("ecdsa-p256-sha256 ",
                                                               "ecdsa-p256-sha256 !")}

        cases = [
            ("no .sig route", unsigned, f"the server sent no signature for the {doc}"),
            ("an empty .sig", served(""), f"the server sent no signature for the {doc}"),
            ("signed by a key not built in", signed_by_other,
             f"the {doc}'s signature does not verify with this program's keys"),
            ("one byte changed after signing", changed_after_signing,
             f"the {doc}'s signature does not verify with this program's keys"),
            ("expired", expired, f"the {doc}'s signature expired on 2024-02-01"),
            ("signed three days ahead of the clock", signed_in_the_future,
             f"the {doc}'s signature was made on {date_text(future)}, later than this "
             "computer's clock"),
            ("malformed", bad_base64, re.compile(re.escape(f"the {doc}'s signature is malformed: ")
                                                 + r"[^\n]+")),
        ]
        others = {ARCH_PATH: [CATALOG_PATH], VERSION_PATH: [ARCH_PATH],
                  CATALOG_PATH: [OTHER_CATALOG_PATH, VERSION_PATH]}[path]
        for source in others:
            cases.append((f"the signed document of {source}", moved_from(source),
                          f"the {doc}'s signature is for another document, \"{source}\""))
        return cases

    def each_refusal(self, path, check):
        for what, spoil, refusal in self.spoilt(path):
            with self.subTest(what):
                self.setUp()
                self.sign_all()
                spoil()
                self.server.set_routes(self.routes)
                self.server.clear_requests()
                check(refusal)
                self.assertIn(path + ".sig", self.document_requests())

    def assertRefusal(self, text, expected_head, refusal, expected_tail):
        """`text` is the head, the refusal's text (a string or a pattern), then the tail."""
        if isinstance(refusal, str):
            refusal = re.compile(re.escape(refusal))
        self.assertRegex(text, "^" + re.escape(expected_head) + refusal.pattern
                         + re.escape(expected_tail) + "$")

    def test_version_document_refused_leaves_the_program_as_it_is(self):
        def check(refusal):
            status, out, err = self.run_keyed("arch-list")
            self.assertEqual((status, err), (0, ""), out)
            self.assertRefusal(out, CHECK + "FAIL (", refusal,
                               ")\n" + ARCH_LIST)
            self.assert_installed(self.original)
            self.assertNotIn(f"/download/bin/{self.identity}", self.document_requests())

        self.each_refusal(VERSION_PATH, check)

    def test_architecture_list_refused_is_fatal_to_arch_list_and_unknown_to_update(self):
        def check(refusal):
            status, out, err = self.run_keyed("-n", "arch-list")
            self.assertEqual((status, err), (1, ""), out)
            self.assertRefusal(out, ARCH_STEP + "\n> *** ERROR ", refusal, " ***\n")
            self.assertEqual(self.run_keyed("-n", "update", self.ARCH, self.card),
                             (1, UNKNOWN_ARCH, ""))
            self.assertEqual(os.listdir(self.card), [])
            self.assertNotIn(CATALOG_PATH, self.document_requests())

        self.each_refusal(ARCH_PATH, check)

    def test_catalog_refused_ends_the_run_with_the_card_untouched(self):
        def check(refusal):
            os.makedirs(os.path.join(self.card, "games"))
            with open(os.path.join(self.card, "games", "a.rbf"), "wb") as f:
                f.write(b"kept")
            before = card_files(self.card)
            status, out, err = self.run_keyed("-n", "update", self.ARCH, self.card)
            self.assertEqual((status, err), (1, ""), out)
            self.assertTrue(out.startswith("\n"), "the banner first")
            self.assertRefusal(out[out.index("> Getting remote catalog..."):],
                               "> Getting remote catalog...\n> *** ERROR ", refusal, " ***\n")
            self.assertEqual(card_files(self.card), before)
            self.assertEqual(self.downloads(), [])

        self.each_refusal(CATALOG_PATH, check)


class SignedCatalogContentTest(SignedCase):
    def test_digests_unlike_the_files_fail_one_by_one(self):
        a, menu, empty = self.FILES
        wrong_a = dict(a[0], **content(b"B" * 3000))
        wrong_menu = dict(menu[0], **content(b"menu!"))
        self.publish([(wrong_a, a[1]), (wrong_menu, menu[1]), empty])
        self.sign_all()
        out = self.sync()
        self.assertIn(
            "  - Downloading games/a.rbf...FAIL (the file differs from the catalog: SHA-256 "
            f"{content(a[1])['sha256']}, expected {wrong_a['sha256']})\n"
            "  - Deleting failed donwload\n", out)
        self.assertIn(
            "  - Downloading /menu.rbf...FAIL (the file differs from the catalog: 4 bytes, "
            "expected 5 bytes)\n  - Deleting failed donwload\n", out)
        self.assertRegex(out, r"  - Downloading docs/empty\.txt\.\.\.OK\n> Completed in ")
        self.assertIn("  3 files checked, 0 were up to date\n", out)
        self.assertEqual(card_files(self.card), {"games": None, "docs": None,
                                                 os.path.join("docs", "empty.txt"): b""})

    def test_entry_without_a_digest_fails_on_its_own_line(self):
        plain = entry("docs", "plain.txt", b"no digest")
        self.publish(self.FILES + [plain])
        self.sign_all()
        out = self.sync()
        self.assertIn("  - Downloading docs/plain.txt...FAIL (the catalog's signature covers "
                      "no digest of this file)\n", out)
        self.assertNotIn("docs/plain.txt...OK", out)
        self.assertIn("  4 files checked, 0 were up to date\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.card, "docs", "plain.txt")))
        self.assertEqual(len(self.downloads()), 3, "no request for the file")


class SignedReleaseCheckTest(SignedCase):
    def test_release_runs_only_after_the_signed_digest_matched(self):
        """/bin/sh is offered as the release: its check would run the script "version",
        which leaves a witness and prints the title line."""
        witness = os.path.join(self.tmp, "witness")
        with open(os.path.join(self.tmp, "version"), "w") as f:
            f.write("touch %s\necho 'KORVAL UPDATER v0.1.8 %s'\n" % (witness, self.identity))
        with open("/bin/sh", "rb") as f:
            sent = f.read()
        cases = [
            # (what, the version document's builds member, the check line's end)
            ("the digest of what is sent", {self.identity: content(sent)}, None),
            ("the digest of other bytes", {self.identity: content(sent + b"\0")},
             "the release differs from the version document: %d bytes, expected %d bytes"
             % (len(sent), len(sent) + 1)),
            ("other builds only", {"other/arch": content(sent)}, NO_DIGEST),
            ("no builds member", None, NO_DIGEST),
        ]
        for what, builds, refusal in cases:
            with self.subTest(what):
                shutil.copyfile(e2e.KEYED_EXE, self.exe)
                if os.path.exists(witness):
                    os.remove(witness)
                self.offer("v0.1.8", builds, {"file": "/bin/sh"})
                self.sign_all()
                self.server.clear_requests()
                status, out, _ = self.run_keyed("arch-list")
                if refusal is None:
                    self.assertTrue(os.path.exists(witness), out)
                    continue
                self.assertEqual(status, 0, out)
                self.assertFalse(os.path.exists(witness), "the release ran")
                # Nothing to check it by: not even fetched.
                fetched = refusal != NO_DIGEST
                self.assertRegex(out, "^" + re.escape(
                    CHECK + f"v0.1.8...UPDATE\n> Updating myself to {self.identity} v0.1.8\n")
                    + (progress("v0.1.8") + "OK\n" if fetched else "")
                    + re.escape(f"FAIL ({refusal})\n" + ARCH_LIST) + "$")
                self.assert_installed(self.original)
                self.assertEqual(f"/download/bin/{self.identity}" in self.document_requests(),
                                 fetched)


class KeylessTest(SignedCase):
    """The keyless build asks for no signature and reads a signed tree as an unsigned one."""

    def test_signed_and_unsigned_trees_give_the_same_output(self):
        self.offer("v0.1.7", None, {"status": 500})
        trees = [("unsigned", lambda: None), ("signed", self.sign_all),
                 ("signed by a key nobody knows", lambda: self.sign_all("other"))]
        outputs = {}
        for what, sign in trees:
            with self.subTest(what):
                sign()
                shutil.rmtree(self.card)
                os.makedirs(self.card)
                self.server.clear_requests()
                arch_list = self.run_exe("arch-list")
                self.assertEqual(arch_list, (0, CHECK + "v0.1.7...OK\n" + ARCH_LIST, ""))
                self.assertEqual(self.document_requests(), [VERSION_PATH, ARCH_PATH])
                out = normalised(self.sync(exe=e2e.EXE), self.card)
                outputs.setdefault("sync", out)
                self.assertEqual(out, outputs["sync"])
                self.assertEqual(self.document_requests(), [ARCH_PATH, CATALOG_PATH])
                self.assertEqual(len(self.downloads()), 3)
                self.assertEqual(card_files(self.card)[os.path.join("games", "a.rbf")],
                                 self.FILES[0][1])


if __name__ == "__main__":
    unittest.main()
