"""End-to-end tests of Vorl.exe, run under an emulator.

Most cases run with no console and standard output in a pipe, so every "\\n" the tool writes
arrives as "\\r\\n", as on Windows; "\\r" and "\\b" pass unchanged. The console cases run wine
inside a pseudo-terminal that the test owns: wine makes it the program's console, reads keys
from it and draws the console's screen into it. Each case copies Vorl.exe into a scratch
directory and runs it from there: the output lands beside the program.

Usage: cli_windows_test.py EMULATOR Vorl.exe launch.exe [LINUX_VORL] [unittest options]
"""
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import e2e  # noqa: E402
from e2e import ABC_PACKED, ABC_PLAIN, ABCDE_PACKED, bar  # noqa: E402

EMULATOR = TOOL = LAUNCHER = LINUX_TOOL = None
CORPUS = os.environ.get("VORL_CORPUS") or os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                                      "shared", "corpus")

PRESS_ANY_KEY = b"\r\nPress any key to exit.\r\n"
CLOSING = e2e.CLOSING


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_in_console(args, cwd, keys=(), interrupt_when_temp=False):
    """Runs EMULATOR ARGS in a pseudo-terminal, which wine makes the program's console.

    keys: pairs (text, key): the key is typed once the screen ends with that text.
    interrupt_when_temp: Ctrl+C is typed once the tool's temporary file exists.
    Returns (screen, status): the bytes wine drew, without its cursor hiding and showing.
    """
    def interrupt(terminal):
        time.sleep(0.1)
        terminal.type(b"\x03")

    def run():
        events = []
        if interrupt_when_temp:
            events.append((lambda screen: glob.glob(os.path.join(cwd, "vorl-*.tmp")), interrupt))
        return e2e.run_in_pty(
            EMULATOR, [EMULATOR] + list(args), cwd,
            prepare=lambda: os.environ.update(VORL_WINE_TERMINAL="1"), keys=keys, events=events,
            shown=lambda b: b.replace(b"\x1b[?25l", b"").replace(b"\x1b[?25h", b""))

    screen, status, _ = run()
    if keys and screen == b"":
        # On a loaded machine wine now and then ends a program without ever drawing its
        # console. A run that is to be given keys draws its question first, so a blank one
        # never reached the program's console and is run once more.
        screen, status, _ = run()
    return screen, status


class Scratch(unittest.TestCase):
    """A scratch directory with a copy of Vorl.exe."""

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


class WindowsTool(Scratch):
    def pack_until_the_temporary_file_exists(self, noise):
        """Starts packing 40 MB of noise (the `noise`th of a fixed series), big.swp, with no
        console, and returns the process once its temporary file exists; its standard output is
        a pipe."""
        self.write("big.swp", random.Random(noise).randbytes(40_000_000))
        run = subprocess.Popen([EMULATOR, self.path("Vorl.exe"), "big.swp"], cwd=self.dir,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while not glob.glob(self.path("vorl-*.tmp")):
            self.assertIsNone(run.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        return run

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

    def test_hard_kill_leaves_no_temporary_file(self):
        run = self.pack_until_the_temporary_file_exists(3)
        os.killpg(run.pid, signal.SIGKILL)  # nothing in the process runs any more
        run.communicate()
        deadline = time.monotonic() + 30  # the emulator's server closes what the process held
        while glob.glob(self.path("vorl-*.tmp")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(glob.glob(self.path("vorl-*.tmp")), [])
        self.assertFalse(os.path.exists(self.path("big.vrl")))

    def test_file_renamed_over_the_temporary_file_is_never_placed(self):
        # Another program in the same folder puts a file of its own under the temporary name.
        run = self.pack_until_the_temporary_file_exists(4)
        (temp,) = glob.glob(self.path("vorl-*.tmp"))
        self.write("theirs", b"another program's file")
        os.rename(self.path("theirs"), temp)
        output, _ = run.communicate(timeout=120)
        self.assertIn(b"Failed to create output file", output)
        self.assertEqual(run.returncode, 1)
        self.assertFalse(os.path.exists(self.path("big.vrl")))

    def test_existing_output_is_kept_without_a_console(self):
        self.write("wall.vrl", ABC_PACKED)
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
        self.assertEqual(self.read("wall.vrl"), ABCDE_PACKED)

    def test_name_with_a_blank_in_its_path(self):
        os.mkdir(self.path("my textures"))
        self.write("my textures/old wall.swp", b"ABCDE")
        output, status = self.run_tool("my textures\\old wall.swp")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("old wall.vrl"), ABCDE_PACKED)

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


class Names(Scratch):
    """Names outside the ANSI code page, in the input's folder and in the tool's."""

    NAMES = ["αβγ", "日本", "café noir"]

    def test_any_name_converts_both_ways(self):
        for name in self.NAMES:
            tool_dir = self.path("tools " + name)
            os.mkdir(tool_dir)
            shutil.copy(TOOL, os.path.join(tool_dir, "Vorl.exe"))
            os.mkdir(self.path("in " + name))
            self.write(f"in {name}/{name}.swp", b"ABCDE")
            output, status = self.run_tool(f"in {name}\\{name}.swp",
                                           program=os.path.join(tool_dir, "Vorl.exe"))
            packed = os.path.join(tool_dir, name + ".vrl")
            self.assertEqual(output, CLOSING + b'Wrote "%s"\r\n' % windows_path(packed).encode(),
                             name)
            self.assertEqual(status, 0, name)
            self.assertEqual(self.read(packed), ABCDE_PACKED, name)

            os.rename(packed, self.path(f"in {name}/{name}.vrl"))
            output, status = self.run_tool(f"in {name}\\{name}.vrl",
                                           program=os.path.join(tool_dir, "Vorl.exe"))
            plain = os.path.join(tool_dir, name + ".swp")
            self.assertEqual(output, b"\r\n" + CLOSING + b"\r\n" + b'Wrote "%s"\r\n'
                             % windows_path(plain).encode(), name)
            self.assertEqual(self.read(plain)[:5], b"ABCDE", name)

    def test_a_long_name_outside_ascii_is_placed_whole(self):
        # The rename by handle measures the name in bytes of UTF-16: a name of many characters
        # that each take three bytes in UTF-8 and two in UTF-16 tells the measures apart.
        name = "日本語の名前" * 12  # 72 characters
        self.write(name + ".swp", b"ABCDE")
        output, status = self.run_tool(name + ".swp")
        self.assertEqual(status, 0, output)
        self.assertIn(name + ".vrl", os.listdir(self.dir))
        self.assertEqual(self.read(name + ".vrl"), ABCDE_PACKED)
        # Replacing it, after y (the question wraps, and wine clears the rest of its line).
        self.write(name + ".vrl", b"the old output")
        screen, status = run_in_console([self.path("Vorl.exe"), name + ".swp"], self.dir,
                                        keys=[(b"overwrite?\x1b[K", b"y")])
        self.assertEqual(status, 0, screen)
        self.assertEqual(self.read(name + ".vrl"), ABCDE_PACKED)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["Vorl.exe", name + ".swp",
                                                               name + ".vrl"]))

    def test_names_read_right_in_messages_and_on_the_console(self):
        name = self.NAMES[0]
        self.write(name + ".vrl", ABC_PACKED)
        self.write(name + ".swp", b"keep me")
        question = b'Output file "%s" already exists, overwrite?' % windows_path(
            self.path(name + ".swp")).encode()
        output, status = self.run_tool(name + ".vrl")
        self.assertEqual(output, question + b"\r\nOperation cancelled.\r\n" + PRESS_ANY_KEY)
        self.assertEqual(status, 1)
        screen, status = run_in_console([self.path("Vorl.exe"), name + ".vrl"], self.dir,
                                        keys=[(b"overwrite?", b"y")])
        self.assertIn(b'Wrote "%s"\r\n' % windows_path(self.path(name + ".swp")).encode(), screen)
        self.assertEqual(status, 0)
        self.assertEqual(self.read(name + ".swp"), ABC_PLAIN)


class Console(Scratch):
    """The question, its keys and Ctrl+C in a console."""

    def setUp(self):
        super().setUp()
        self.write("wall.vrl", ABC_PACKED)
        self.write("wall.swp", b"keep me")
        self.question = b'Output file "%s" already exists, overwrite?' % windows_path(
            self.path("wall.swp")).encode()
        self.cancelled = (self.question + b"\r\nOperation cancelled.\r\n"
                          + b"\r\nPress any key to exit.\r\n")

    def test_y_replaces_the_output(self):
        screen, status = run_in_console([self.path("Vorl.exe"), "wall.vrl"], self.dir,
                                        keys=[(self.question, b"y")])
        # The bar's backspaces move the cursor back on a line that has just begun.
        self.assertEqual(screen, self.question + b"\r\n\r\n*] 100%\r\n"
                         + b'Wrote "%s"\r\n' % windows_path(self.path("wall.swp")).encode())
        self.assertEqual(status, 0)
        self.assertEqual(self.read("wall.swp"), ABC_PLAIN)

    def test_n_and_escape_cancel_and_wait_for_a_key(self):
        for key in (b"n", b"\x1b"):
            screen, status = run_in_console([self.path("Vorl.exe"), "wall.vrl"], self.dir,
                                            keys=[(self.question, key),
                                                  (b"Press any key to exit.\r\n", b"x")])
            self.assertEqual(screen, self.cancelled, key)
            self.assertEqual(status, 1, key)
            self.assertEqual(self.read("wall.swp"), b"keep me", key)

    def test_control_characters_in_a_name_are_shown_escaped(self):
        screen, status = run_in_console([self.path("Vorl.exe"), "\x1b[2J\rforged.swp"], self.dir)
        self.assertEqual(screen, b'Could not open input file "\\x1B[2J\\x0Dforged.swp"\r\n')
        self.assertEqual(status, 1)

    def test_cursor_key_cancels_and_its_second_code_ends_the_wait(self):
        screen, status = run_in_console([self.path("Vorl.exe"), "wall.vrl"], self.dir,
                                        keys=[(self.question, b"\x1b[A")])
        self.assertEqual(screen, self.cancelled)
        self.assertEqual(status, 1)
        self.assertEqual(self.read("wall.swp"), b"keep me")

    def test_ctrl_c_while_converting_leaves_nothing_behind(self):
        self.write("big.swp", random.Random(2).randbytes(40_000_000))
        for old in (None, b"the old packed file"):
            keys = []
            if old is not None:
                self.write("big.vrl", old)
                keys = [(b"overwrite?", b"y")]
            screen, _ = run_in_console([self.path("Vorl.exe"), "big.swp"], self.dir, keys=keys,
                                       interrupt_when_temp=True)
            self.assertNotIn(b"Wrote", screen, old)
            self.assertEqual(glob.glob(self.path("vorl-*.tmp")), [], old)
            if old is None:
                self.assertFalse(os.path.exists(self.path("big.vrl")))
            else:
                self.assertEqual(self.read("big.vrl"), old)


if __name__ == "__main__":
    EMULATOR, TOOL, LAUNCHER = sys.argv[1:4]
    LINUX_TOOL = sys.argv[4] if len(sys.argv) > 4 else ""
    del sys.argv[1:5]
    unittest.main(verbosity=2)
