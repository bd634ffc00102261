"""A local update server publishing catalogs, for the end-to-end tests of the sync run and
the self-update. One CA, server and proxy per test class; routes set per test."""
import email.utils
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import korval_harness

import e2e


# Key pairs: "first" and "second" are built into the keyed twin, "other" is not.
TEST_KEYS = os.environ.get("KORVAL_TEST_KEYS", "")


def signing_key(name):
    """The private key file of the test key pair `name`."""
    return os.path.join(TEST_KEYS, name + ".pem")


def file_id(path, name):
    return hashlib.md5(f"{path}/{name}".encode()).hexdigest()


def entry(path, name, body=b"", ts=1700000000, core="", version="", fid=None):
    """One catalog file: its JSON entry and the bytes the server sends for it."""
    e = {"id": fid if fid is not None else file_id(path, name), "path": path, "name": name,
         "ts": ts}
    if core:
        e["core"] = core
        e["version"] = version
    return e, body


def marker_path(file_path):
    """The partial-file marker beside a card file."""
    directory, name = os.path.split(file_path)
    return os.path.join(directory, ".korval-partial-" + hashlib.md5(name.encode()).hexdigest())


def newer_build(exe, folder, label=b"v0.1.8"):
    """A real build of another release: `exe` with its version label changed, saved in
    `folder`. Returns the original bytes, the new bytes and the new file's path."""
    with open(exe, "rb") as f:
        original = f.read()
    newer = original.replace(b"v0.1.7", label)
    newer_file = os.path.join(folder, "newer")
    with open(newer_file, "wb") as f:
        f.write(newer)
    return original, newer, newer_file


def content(body):
    """What a catalog entry or a version document's build says a file is."""
    return {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}


class ServerCase(unittest.TestCase):
    ARCH = "neo"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="korval-e2e-")
        os.chmod(cls.work, 0o755)  # some tests run the program as an unprivileged user
        cls.ca = korval_harness.TestCA(os.path.join(cls.work, "ca"),
                                       [korval_harness.build_server_host()])
        cls.server = korval_harness.UpdateServer(cls.ca)
        cls.proxy = korval_harness.ConnectProxy(cls.server.port)
        for p in (cls.ca.dir, cls.ca.ca_file):
            os.chmod(p, os.stat(p).st_mode | stat.S_IROTH | stat.S_IXOTH)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.clear_requests()
        self.tmp = tempfile.mkdtemp(dir=self.work)
        os.chmod(self.tmp, 0o755)
        self.routes = {"/api/arch": {"body": json.dumps([self.ARCH, "other"])},
                       "/api/version/client": {"body": json.dumps({"latest": "v0.1.7"})}}
        self.server.set_routes(self.routes)

    def env(self, **extra):
        env = {"HTTPS_PROXY": self.proxy.url(), "SSL_CERT_FILE": self.ca.ca_file,
               "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
        env.update(extra)
        return env

    def publish(self, files, arch=None, download_route=None):
        """Publishes a catalog of (entry, body) pairs with one download route per file."""
        arch = arch or self.ARCH
        self.routes[f"/api/files/catalog/{arch}"] = {"body": json.dumps([e for e, _ in files])}
        for e, body in files:
            route = {"body_b64": __import__("base64").b64encode(body).decode(),
                     "last_modified": email.utils.formatdate(e["ts"], usegmt=True)}
            if download_route:
                route.update(download_route(e))
            self.routes[f"/api/files/download/{arch}/{e['id']}"] = route
        self.server.set_routes(self.routes)

    def sign(self, path, key="first", signed=None, expires=None):
        """Serves `path` + ".sig": the signature of the document served at `path`, by the
        test key `key`, made an hour ago unless `signed` says when."""
        if signed is None:
            signed = time.time() - 3600
        text = korval_harness.sign_document(path, korval_harness.route_body(self.routes[path]),
                                            signing_key(key), signed, expires)
        self.routes[path + ".sig"] = {"body": text}
        self.server.set_routes(self.routes)
        return text

    def run_exe(self, *args, **kwargs):
        kwargs.setdefault("env", self.env())
        kwargs.setdefault("cwd", self.tmp)
        status, out, err = e2e.run(list(args), **kwargs)
        return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def downloads(self):
        return [r["path"] for r in self.server.requests
                if r["path"].startswith("/api/files/download/")]

    def start(self, card, **env):
        """Starts an update of the card folder `card` in the background."""
        return subprocess.Popen([e2e.EXE, "-n", "update", self.ARCH, card],
                                env=dict(os.environ, **self.env(**env)), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_until(self, card, ready, act):
        """Runs an update, calls `act(proc)` once `ready()` holds; returns status, stdout."""
        proc = self.start(card)
        try:
            deadline = time.monotonic() + 60
            while not ready():
                self.assertLess(time.monotonic(), deadline, "the run never got there")
                time.sleep(0.05)
            act(proc)
            out, _ = proc.communicate(timeout=90)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, out.decode("utf-8", "replace")
