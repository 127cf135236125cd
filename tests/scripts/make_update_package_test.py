#!/usr/bin/env python3
"""scripts/make-update-package: it signs only trees the updater would install, and signs them as
the release they are."""
import base64
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-update-package")
MINISIGN = shutil.which("minisign") or "/usr/bin/minisign"


class MakeUpdatePackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="kavro-package-keys-")
        subprocess.run([MINISIGN, "-G", "-W", "-f", "-p", os.path.join(cls.keys, "k.pub"), "-s",
                        os.path.join(cls.keys, "k.key")], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kavro-package-")
        self.tree = os.path.join(self.dir, "tree")
        self.out = os.path.join(self.dir, "out")
        os.makedirs(os.path.join(self.tree, "bin"))
        os.makedirs(os.path.join(self.tree, "lib", "kavro", "sing-box"))
        with open(os.path.join(self.tree, "bin", "kavro"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(self.tree, "bin", "kavro"), 0o755)
        with open(os.path.join(self.tree, "lib", "kavro", "resource.txt"), "w") as f:
            f.write("resource\n")
        os.symlink("../resource.txt", os.path.join(self.tree, "lib", "kavro", "sing-box", "current"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_script(self):
        return subprocess.run(
            [SCRIPT, "--tree", self.tree, "--version", "1.0.7", "--key", os.path.join(self.keys, "k.key"),
             "--base-url", "https://example.test/downloads", "--out", self.out, "--minisign", MINISIGN],
            capture_output=True, text=True)

    def test_a_tree_the_updater_installs_is_packed_and_signed_as_its_release(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        package = os.path.join(self.out, "kavro-1.0.7-linux-x86_64.tar.gz")
        with tarfile.open(package) as tar:
            names = sorted(tar.getnames())
        self.assertIn(".kavro-install-tree", names)
        self.assertIn("lib/kavro/sing-box/current", names)
        with open(package + ".minisig") as f:
            self.assertEqual(f.read().splitlines()[2], "trusted comment: KAVRO 1.0.7 linux-x86_64")
        with open(os.path.join(self.out, "latest.json")) as f:
            manifest = f.read()
        self.assertIn('"version": "1.0.7"', manifest)

    def test_what_the_updater_refuses_is_refused_before_signing(self):
        def lib(tree, name):
            return os.path.join(tree, "lib", "kavro", name)

        cases = [
            ("a hard link", lambda t: os.link(os.path.join(t, "bin", "kavro"), lib(t, "twin")),
             "lib/kavro/twin: a hard link of bin/kavro"),
            ("an absolute link", lambda t: os.symlink("/etc/passwd", lib(t, "passwd")),
             "lib/kavro/passwd: a link that leads out of the tree (/etc/passwd)"),
            ("a link that climbs out", lambda t: os.symlink("../../..", lib(t, "up")),
             "lib/kavro/up: a link that leads out of the tree (../../..)"),
            ("a link that climbs after a name", lambda t: os.symlink("sing-box/../../..", lib(t, "zigzag")),
             "lib/kavro/zigzag: a link that leads out of the tree (sing-box/../../..)"),
            ("a pipe", lambda t: os.mkfifo(lib(t, "pipe")), "lib/kavro/pipe: a special file"),
            ("the updater's own marker", lambda t: open(os.path.join(t, ".kavro-update-staging"), "w").close(),
             ".kavro-update-staging: the updater writes a file of this name itself"),
        ]
        for what, make, problem in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                make(self.tree)
                done = self.run_script()
                self.assertEqual(done.returncode, 1)
                self.assertIn("the updater would refuse this tree", done.stderr)
                self.assertIn(problem, done.stderr)
                self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), "nothing was written")


if __name__ == "__main__":
    unittest.main()
