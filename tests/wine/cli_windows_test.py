"""End-to-end tests of Vorl.exe, run under an emulator with no console.

Standard output is a pipe, so every "\\n" the tool writes arrives as "\\r\\n", as on Windows;
"\\r" and "\\b" pass unchanged. Each case copies Vorl.exe into a scratch directory and runs it
from there: the output lands beside the program.

Usage: cli_windows_test.py EMULATOR Vorl.exe launch.exe [LINUX_VORL] [unittest options]
"""
import glob
import random
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EMULATOR = TOOL = LAUNCHER = LINUX_TOOL = None
CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "corpus")

PRESS_ANY_KEY = b"\r\nPress any key to exit.\r\n"
CLOSING = b"\b\b\b\b\b\b*] 100%"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def bar(label, stars, percent):
    return b"\r" + label + b"*" * stars + b"." * max(20 - stars, 0) + b"] %d%%" % percent


class WindowsTool(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        shutil.copy(TOOL, self.path("Vorl.exe"))

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args, program=None):
        result = subprocess.run([EMULATOR, program or self.path("Vorl.exe")] + list(args),
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        return result.stdout, result.returncode

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_compress_and_decompress(self):
        os.mkdir(self.path("in"))
        plain = random.Random(1).randbytes(100_000)
        self.write("in/door.swp", plain)
        output, status = self.run_tool("in\\door.swp")
        packed_name = windows_path(self.path("door.vrl")).encode()
        bars = b"".join(bar(b"Compressing:   [", n // 5, n) for n in range(1, 100))
        self.assertEqual(output, bars + CLOSING + b'Wrote "%s"\r\n' % packed_name)
        self.assertEqual(status, 0)

        os.utime(self.path("door.vrl"), ns=(1_600_000_000_000_000_000, 1_500_000_000_123_456_700))
        os.rename(self.path("door.vrl"), self.path("in/door.vrl"))
        output, status = self.run_tool("in\\door.vrl")
        self.assertEqual(status, 0)
        self.assertTrue(output.startswith(b"\r\n\rUncompressing: [*..................."), output)
        self.assertTrue(output.endswith(CLOSING + b"\r\n" + b'Wrote "%s"\r\n' % windows_path(
            self.path("door.swp")).encode()), output[-100:])
        decoded = self.read("door.swp")
        self.assertEqual(decoded[:len(plain)], plain)
        self.assertFalse(any(decoded[len(plain):]))
        self.assertEqual(os.stat(self.path("door.swp")).st_mtime_ns, 1_500_000_000_123_456_700)

    def test_existing_output_is_kept_without_a_console(self):
        self.write("wall.vrl", bytes.fromhex("0D000000 F7 616263 EEF3 00000000"))
        self.write("wall.swp", b"keep me")
        output, status = self.run_tool("wall.vrl")
        question = b'Output file "%s" already exists, overwrite?' % windows_path(
            self.path("wall.swp")).encode()
        self.assertEqual(output, question + b"\r\nOperation cancelled.\r\n" + PRESS_ANY_KEY)
        self.assertEqual(status, 1)
        self.assertEqual(self.read("wall.swp"), b"keep me")

    def test_usage_and_missing_input(self):
        output, status = self.run_tool()
        self.assertTrue(output.startswith(b"Vorl v0.1 "), output)
        self.assertIn(b"\r\nUsage:\r\n", output)
        self.assertTrue(output.endswith(b"Vorl myfile.swp\r\n" + PRESS_ANY_KEY), output)
        self.assertEqual(status, 0)
        output, status = self.run_tool("nope.swp")
        self.assertEqual(output, b'Could not open input file "nope.swp"\r\n')
        self.assertEqual(status, 1)

    def test_bare_name_writes_into_the_current_directory(self):
        self.write("wall.swp", b"ABCDE")
        output, status = self.run_tool("Vorl wall.swp", program=LAUNCHER)
        self.assertEqual(output, CLOSING + b'Wrote "wall.vrl"\r\n')
        self.assertEqual(status, 0)
        self.assertEqual(self.read("wall.vrl"), bytes.fromhex("08000000 FF 4142434445 000000"))

    def test_name_with_a_blank_in_its_path(self):
        os.mkdir(self.path("my textures"))
        self.write("my textures/old wall.swp", b"ABCDE")
        output, status = self.run_tool("my textures\\old wall.swp")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("old wall.vrl"), bytes.fromhex("08000000 FF 4142434445 000000"))

    def test_packed_files_equal_the_linux_tools(self):
        files = sorted(glob.glob(os.path.join(CORPUS, "*.swp")))
        if not files or not LINUX_TOOL or not os.path.exists(LINUX_TOOL):
            self.skipTest("needs the corpus and the Linux build")
        os.mkdir(self.path("linux"))
        shutil.copy(LINUX_TOOL, self.path("linux/Vorl"))
        for source in files:
            name = os.path.basename(source)
            shutil.copy(source, self.path(name))
            _, status = self.run_tool(name)
            self.assertEqual(status, 0, name)
            linux = subprocess.run([self.path("linux/Vorl"), name], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   start_new_session=True, timeout=60)
            self.assertEqual(linux.returncode, 0, name)
            packed = name[:-4] + ".vrl"
            self.assertEqual(self.read(packed), self.read("linux/" + packed), name)
            os.remove(self.path(name))


if __name__ == "__main__":
    EMULATOR, TOOL, LAUNCHER = sys.argv[1:4]
    LINUX_TOOL = sys.argv[4] if len(sys.argv) > 4 else ""
    del sys.argv[1:5]
    unittest.main(verbosity=2)
