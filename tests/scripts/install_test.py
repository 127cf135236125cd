#!/usr/bin/env python3
"""scripts/install: it reads its options as a user expects, builds and installs into the prefix it
was given, and sets up, builds and installs nothing when its command line is wrong.

The script runs from a copy of the scripts folder whose setup and build are stubs, with cmake and
sudo stubs first on PATH; every stub writes down how it was called."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")

# Writes one JSON line per call: the stub's name, its arguments and the variables the build reads.
STUB = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["STUB_LOG"], "a") as log:
    log.write(json.dumps({"tool": os.path.basename(sys.argv[0]), "args": sys.argv[1:],
                          "build_dir": os.environ.get("KAVRO_BUILD_DIR"),
                          "development": os.environ.get("KAVRO_DEVELOPMENT_BUILD")}) + "\\n")
sys.exit(1 if os.environ.get("STUB_FAIL") == os.path.basename(sys.argv[0]) else 0)
"""


class InstallScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kavro-install-script-"))
        self.tree = os.path.join(self.dir, "tree")
        self.stubs = os.path.join(self.dir, "stubs")
        self.cwd = os.path.join(self.dir, "cwd")
        self.home = os.path.join(self.dir, "home")
        self.log = os.path.join(self.dir, "calls.jsonl")
        os.makedirs(os.path.join(self.tree, "scripts"))
        for folder in (self.stubs, self.cwd, self.home):
            os.makedirs(folder)
        shutil.copy2(os.path.join(SCRIPTS, "install"), os.path.join(self.tree, "scripts", "install"))
        for path in (os.path.join(self.tree, "scripts", "setup"), os.path.join(self.tree, "scripts", "build"),
                     os.path.join(self.stubs, "cmake"), os.path.join(self.stubs, "sudo")):
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)
        self.build = os.path.join(self.tree, "build-release")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_install(self, *args, fail=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRO_")}
        env.update(PATH=self.stubs + os.pathsep + env.get("PATH", "/usr/bin:/bin"), HOME=self.home,
                   STUB_LOG=self.log)
        if fail:
            env["STUB_FAIL"] = fail
        return subprocess.run([os.path.join(self.tree, "scripts", "install"), *args], cwd=self.cwd, env=env,
                              capture_output=True, text=True, timeout=60)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def assert_nothing_done(self, what):
        self.assertEqual(self.calls(), [], f"{what}: nothing is set up, built or installed")
        self.assertEqual(os.listdir(self.cwd), [], f"{what}: no folder is made")
        self.assertFalse(os.path.exists(self.build), f"{what}: no build folder is made")

    def test_help_prints_the_usage_and_builds_nothing(self):
        for args in (["--help"], ["-h"], ["--uninstall", "--help"]):
            with self.subTest(args=args):
                done = self.run_install(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("Usage: scripts/install"), done.stdout)
                for named in ("PREFIX", "--prefix", "--uninstall", "--help"):
                    self.assertIn(named, done.stdout)
                self.assert_nothing_done(args)

    def test_a_wrong_command_line_is_refused_by_name_before_anything_is_done(self):
        cases = [
            (["--uninstal"], "unknown option '--uninstal'"),
            (["-x"], "unknown option '-x'"),
            (["--prefix-dir", "/opt/kavro"], "unknown option '--prefix-dir'"),
            (["--help", "--bogus"], "unknown option '--bogus'"),
            (["/opt/a", "/opt/b"], "more than one prefix: '/opt/a' and '/opt/b'"),
            (["here", "--prefix", "/opt/b"], "more than one prefix: 'here' and '/opt/b'"),
            (["--prefix=/opt/a", "there"], "more than one prefix: '/opt/a' and 'there'"),
            (["--prefix"], "option '--prefix' needs a folder"),
            (["--prefix", "--uninstall"], "option '--prefix' needs a folder, not '--uninstall'"),
            ([""], "the prefix is empty"),
            (["--prefix="], "the prefix is empty"),
            (["--uninstall", "/opt/a"], "--uninstall takes no prefix"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.run_install(*args)
                self.assertNotEqual(done.returncode, 0)
                first = done.stderr.splitlines()[0]
                self.assertTrue(first.startswith(f"install: {message}"), first)
                self.assertIn("Usage: scripts/install", done.stderr)
                self.assertEqual(done.stdout, "")
                self.assert_nothing_done(args)

    def test_the_prefix_is_where_the_release_build_is_installed(self):
        cases = [
            ([], os.path.join(self.home, ".local")),
            ([os.path.join(self.dir, "opt", "kavro")], os.path.join(self.dir, "opt", "kavro")),
            (["local/kavro"], os.path.join(self.cwd, "local/kavro")),
            (["--prefix", "local/kavro"], os.path.join(self.cwd, "local/kavro")),
            ([f"--prefix={self.dir}/usr local"], f"{self.dir}/usr local"),
            (["--", "-dashed"], os.path.join(self.cwd, "-dashed")),
        ]
        for args, prefix in cases:
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.remove(self.log)
                done = self.run_install(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.calls(), [
                    {"tool": "setup", "args": ["--program-only"], "build_dir": None, "development": None},
                    {"tool": "build", "args": ["kavro", "kavro_build_resources"], "build_dir": self.build,
                     "development": "OFF"},
                    {"tool": "cmake", "args": ["--install", self.build, "--prefix", prefix], "build_dir": None,
                     "development": None},
                ])
                self.assertIn(f"install: done; start KAVRO from the desktop's menu or with {prefix}/bin/kavro",
                              done.stdout)

    def test_a_failed_step_installs_nothing(self):
        for step in ("setup", "build"):
            with self.subTest(step=step):
                if os.path.exists(self.log):
                    os.remove(self.log)
                done = self.run_install("/opt/kavro", fail=step)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn("cmake", [c["tool"] for c in self.calls()])
                self.assertNotIn("done", done.stdout)

    def test_uninstall_removes_what_the_manifest_lists(self):
        manifest = os.path.join(self.build, "install_manifest.txt")
        done = self.run_install("--uninstall")
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"install: nothing to uninstall ({manifest} does not exist)", done.stderr)
        self.assertEqual(self.calls(), [])

        os.makedirs(self.build)
        with open(manifest, "w") as f:
            f.write(os.path.join(self.dir, "opt", "bin", "kavro") + "\n")
        done = self.run_install("--uninstall")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([c["args"] for c in self.calls()],
                         [[f"-DMANIFEST={manifest}", "-P", os.path.join(self.tree, "cmake", "uninstall.cmake")]])


if __name__ == "__main__":
    unittest.main()
