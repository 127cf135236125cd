#!/usr/bin/env python3
"""scripts/check-platform-words on a small tree: what it finds, and what it leaves alone."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-platform-words")

FILES = {
    "src/engine/a.cpp": (
        "// Windows in a comment, \"sing-box.exe\" too\n"
        "bool is_windows_drive_letter(char c);\n"
        "constexpr const char* kMissing = \"找不到内置 sing-box.exe 核心组件\";\n"
        "constexpr const char* kRaw = R\"(C:/Program Files/KAVRO)\";\n"
        "constexpr int kBig = 1'000; constexpr const char* kSetup = \"MSI 安装版\";\n"
        "/* a block comment about PowerShell\n   over two lines */ int x = 0;\n"
        "const char* file = \"windows-proxy-backup.json\";\n"
    ),
    "src/util/b.h": "#pragma once\ninline const char* kRandom = \"系统随机数生成失败：NTSTATUS 0x{}\";\n",
    "ui/src/pages/c.tsx": (
        "const url = 'http://example.com/a'; // Windows in a comment\n"
        "export const line = <p>Open KAVRO when you sign in to Windows.</p>;\n"
        "const names = { windows: 'Windows PC', linux: 'Linux PC' };\n"
        "const quote = /['\"]/; const hint = 'run curl.exe';\n"
        "const platform = 'windows';\n"
    ),
    "ui/src/pages/c.test.tsx": "expect(name).toBe('Windows PC');\n",
    "ui/src/subscription/testdata/links.json": "{\"source\": \"shadowsocks-windows, Windows\"}\n",
    "ui/src/i18n/locales/fr.json": "{\n  \"登录 {1} 后自动打开 KAVRO。\": \"Ouvrir KAVRO.\",\n  \"打开\": \"Ouvrir sous Windows\"\n}\n",
    "ui/src/i18n/locales/de.json": "{\n  \"打开\": \"Öffnen\"\n}\n",
}

EXPECTED = [
    "src/engine/a.cpp:3: .exe",
    "src/engine/a.cpp:4: Program Files",
    "src/engine/a.cpp:5: MSI",
    "src/util/b.h:2: NTSTATUS",
    "ui/src/i18n/locales/fr.json:3: Windows",
    "ui/src/pages/c.tsx:2: Windows",
    "ui/src/pages/c.tsx:4: .exe",
]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckPlatformWords(unittest.TestCase):
    def test_finds_each_text_that_names_windows_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in FILES.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            done = run(root)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            finds = [":".join(line.split(":")[:3]) for line in done.stdout.splitlines()[:-1]]
            self.assertEqual(sorted(finds), sorted(EXPECTED), done.stdout)

            for rel in ("src/engine/a.cpp", "src/util/b.h", "ui/src/pages/c.tsx", "ui/src/i18n/locales/fr.json"):
                os.remove(os.path.join(root, rel))
            done = run(root)
            self.assertEqual(done.returncode, 0, done.stdout)

    def test_the_source_tree_is_clean(self):
        done = run(os.path.join(os.path.dirname(SCRIPT), ".."))
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
