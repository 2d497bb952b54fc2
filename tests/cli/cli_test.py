"""End-to-end tests of the built Vorl executable.

Each case runs the tool in a fresh scratch directory, either inside a pseudo-terminal that the
test owns (keys are typed only once the text before their wait has arrived) or in a new session
with no terminal at all, so that no key wait can ever hang a run.

Usage: cli_test.py PATH/TO/Vorl [unittest options]
"""
import atexit
import fcntl
import itertools
import mmap
import os
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import e2e  # noqa: E402
from e2e import ABC_PACKED, ABC_PLAIN, CLOSING, bar  # noqa: E402

TOOL = None  # set from the command line

PRESS_ANY_KEY = b"\nPress any key to exit.\n"
UNSUPPORTED = b"Unsupported file type (must be .vrl or .swp).\n"
USAGE = (
    b" Utility to compress and decompress Trespasser texture files (.swp and .vrl)\n"
    b"\nUsage:\n"
    b" Drag and drop .vrl or .swp file onto program\n\n Or call from command line:\n"
    b"   eg. to uncompress myfile.vrl (creates myfile.swp):  Vorl myfile.vrl\n"
    b"   eg.   to compress myfile.swp (creates myfile.vrl):  Vorl myfile.swp\n"
)

UP_KEY = b"\x1b[A"


class Run:
    def __init__(self, output, status, terminal_mode=None):
        self.output = output
        self.status = status
        self.terminal_mode = terminal_mode


NOBODY = 65534


def prepare_child(limit_file_size=None, umask=None, as_nobody=False, close_standard=False,
                  file_size_signal=signal.SIG_IGN, shim=None, limit_memory=None):
    """shim: what the file system shim takes away (see file_system_shim.c). limit_memory: the
    address space, in bytes."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a signal that dumps core leaves no file
    if shim is not None:
        os.environ["LD_PRELOAD"] = SHIM
        os.environ["VORL_SHIM"] = shim
        # Under AddressSanitizer the shim comes before its runtime, which is as harmless here.
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if limit_memory is not None:
        resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
    if limit_file_size is not None:
        signal.signal(signal.SIGXFSZ, file_size_signal)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))
    if close_standard:  # as a launcher with no streams starts it
        for fd in (0, 1, 2):
            os.close(fd)
    if umask is not None:
        os.umask(umask)
    if as_nobody and os.geteuid() == 0:  # root would write into a read-only directory anyway
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def run_in_terminal(argv0, args, cwd, keys=(), signal_after=None, program=None, **child):
    """Runs the tool in a pseudo-terminal of its own.

    keys: pairs (text, key): the key is typed once the output ends with that text.
    signal_after: (text, signal) sent once the output ends with that text (at a key wait,
    where the tool stays). child: what prepare_child sets up in the tool's process.
    """
    events = []
    if signal_after:
        text, number = signal_after

        def send(terminal):
            time.sleep(0.2)
            os.kill(terminal.pid, number)

        events.append((lambda output: output.endswith(text), send))
    output, status, mode = e2e.run_in_pty(program or TOOL, [argv0] + list(args), cwd,
                                          prepare=lambda: prepare_child(**child), keys=keys,
                                          events=events)
    return Run(output, status, mode)


def run_without_terminal(argv0, args, cwd, program=None, timeout=60, **child):
    result = subprocess.run(
        [argv0] + list(args), executable=program or TOOL, cwd=cwd, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, timeout=timeout,
        preexec_fn=lambda: prepare_child(**child))
    return Run(result.stdout, result.returncode)


class Stalled:
    """The tool with its standard output in a pipe that the test can fill, so that the tool's
    next text blocks it exactly where the test wants it held.

    With `terminal`, the tool runs in a session whose controlling terminal is a pseudo-terminal
    of the test's own, for its keys; otherwise in a session with none. Output is read only when
    the test asks for it (wait_for), so a filled pipe stays full until resume().
    """

    def __init__(self, argv0, args, cwd, terminal=False, stalled=True, **child):
        """stalled: the pipe is full from the start, so the tool blocks at its first text."""
        self.cwd = cwd
        read_end, write_end = os.pipe()
        self.read_end = read_end
        self.write_end = write_end  # the test's own, for filling
        if stalled:
            self.stall()
        self.master = None
        slave = None
        if terminal:
            self.master, slave = os.openpty()
            mode = termios.tcgetattr(slave)
            mode[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, mode)

        def prepare():
            if slave is not None:
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            prepare_child(**child)

        self.process = subprocess.Popen(
            [argv0] + list(args), executable=TOOL, cwd=cwd,
            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=prepare)
        if slave is not None:
            os.close(slave)
        self.output = b""

    def wait_for(self, text, seconds=30):
        deadline = time.monotonic() + seconds
        while text not in self.output:
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"never wrote {text!r}; wrote {self.output[-300:]!r}")
            ready, _, _ = select.select([self.read_end], [], [], 0.1)
            if ready:
                self.output += os.read(self.read_end, 65536)

    def stall(self, room=0):
        """Fills the empty pipe so that the tool's texts block it once they pass `room` bytes
        (less than a page): a pipe takes a write that fits the free part of its last page, and
        has no other page free."""
        fcntl.fcntl(self.write_end, fcntl.F_SETPIPE_SZ, 16 * 4096)
        for _ in range(15):
            os.write(self.write_end, b"\0" * 4096)
        os.write(self.write_end, b"\0" * (4096 - room))

    def wait_for_temp_file(self, seconds=30):
        """Waits until the tool has made its temporary output (named or not): the input is
        open by then."""
        deadline = time.monotonic() + seconds
        while not holds_temp_file(self.process.pid, self.cwd):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.kill()
                raise AssertionError(f"no temporary file appeared; status {self.process.returncode}")
            time.sleep(0.01)
        time.sleep(0.05)  # and it is at its first text, or close to it

    def type(self, key):
        time.sleep(0.05)
        os.write(self.master, key)

    def signal(self, number):
        self.process.send_signal(number)

    def resume(self):
        """Drains the pipe until the tool ends, answering a last key wait on the terminal;
        returns the Run, the filler (NUL bytes, which no text of the tool holds) left out."""
        os.close(self.write_end)
        data = self.output
        answered = self.master is None
        while True:
            if not answered and data.endswith(PRESS_ANY_KEY):
                self.type(b"x")
                answered = True
            ready, _, _ = select.select([self.read_end], [], [], 30)
            if not ready:
                self.kill()
                raise AssertionError(f"the tool did not end by itself; it wrote {data[-300:]!r}")
            chunk = os.read(self.read_end, 65536)
            if not chunk:
                break
            data += chunk
        os.close(self.read_end)
        status = self.process.wait(timeout=60)
        terminal_mode = None
        if self.master is not None:
            terminal_mode = termios.tcgetattr(self.master)
            os.close(self.master)
        return Run(data.replace(b"\0", b""), status, terminal_mode)

    def kill(self):
        self.process.kill()
        self.process.wait()


def holds_temp_file(pid, directory):
    """True when process `pid` has a temporary output open in `directory`: one named
    .vorl-XXXXXX, or one without a name (which the system shows as "#inode (deleted)")."""
    directory = os.path.realpath(directory)
    try:
        descriptors = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in descriptors:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        folder, name = os.path.split(target)
        if folder == directory and name.startswith((".vorl-", "#")):
            return True
    return False


def unnamed_files_possible(directory):
    """True when the file system of `directory` makes files without a name."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except OSError:
        return False


class ScratchTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.tool_path = os.path.join(self.dir, "Vorl")  # the tool as started: output lands here

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertOnlyFiles(self, *names, msg=None):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names), msg)


class Conversions(ScratchTest):
    def test_decompress_writes_plain_bytes_with_the_packed_file_time(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        os.utime(packed, ns=(1_000_000_000_123_456_789, 1_234_567_890_987_654_321))
        run = run_in_terminal(self.tool_path, [packed], self.dir)
        out = self.path("wall.swp")
        self.assertEqual(run.output, b"\n" + CLOSING + b"\n" + b'Wrote "%s"\n' % out.encode())
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("wall.swp"), ABC_PLAIN)
        self.assertEqual(os.stat(out).st_mtime_ns, 1_234_567_890_987_654_321)
        self.assertOnlyFiles("wall.vrl", "wall.swp")

    def test_compress_draws_99_bars_then_wrote_on_the_same_line(self):
        plain = random.Random(1).randbytes(100_000)
        source = self.write("in.swp", plain)
        run = run_in_terminal(self.tool_path, [source], self.dir)
        out = self.path("in.vrl")
        bars = b"".join(bar(b"Compressing:   [", n // 5, n) for n in range(1, 100))
        self.assertEqual(run.output, bars + CLOSING + b'Wrote "%s"\n' % out.encode())
        self.assertEqual(run.status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o666 & ~current_umask())

        # And back: the plain bytes, then only zeros, as many as the header counts.
        os.remove(source)
        back = run_in_terminal(self.tool_path, [out], self.dir)
        self.assertEqual(back.status, 0)
        decoded = self.read("in.swp")
        header = int.from_bytes(self.read("in.vrl")[:4], "little")
        self.assertEqual(len(decoded), header)
        self.assertEqual(decoded[:len(plain)], plain)
        self.assertLessEqual(len(decoded) - len(plain), 24)
        self.assertFalse(any(decoded[len(plain):]))
        self.assertIn(b"\rUncompressing: [*******************.] 95%" + CLOSING + b"\n",
                      back.output)

    def test_packed_file_gets_the_time_of_its_writing(self):
        source = self.write("old.swp", b"ABCDE")
        os.utime(source, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        started = time.time_ns()
        run = run_without_terminal(self.tool_path, [source], self.dir)
        self.assertEqual(run.status, 0)
        self.assertGreaterEqual(os.stat(self.path("old.vrl")).st_mtime_ns, started - 10**9)

    def test_tool_started_by_bare_name_writes_into_the_current_directory(self):
        os.mkdir(self.path("tex"))
        self.write("tex/WALL.SWP", b"ABCDE")
        run = run_in_terminal("Vorl", ["tex/WALL.SWP"], self.dir)
        self.assertEqual(run.output, CLOSING + b'Wrote "WALL.vrl"\n')
        self.assertEqual(self.read("WALL.vrl"), bytes.fromhex("08000000 FF 4142434445 000000"))

    def test_damaged_input_is_written_and_reported(self):
        packed = self.write("cut.vrl", ABC_PACKED[:9])  # ends after a reference's first byte
        run = run_in_terminal(self.tool_path, [packed], self.dir, keys=[(PRESS_ANY_KEY, b"x")])
        out = self.path("cut.swp")
        self.assertEqual(run.output, b"\n" + CLOSING + b"\n" + b'Wrote "%s"\n' % out.encode()
                         + b'Input file "%s" is damaged or cut short.\n' % packed.encode()
                         + PRESS_ANY_KEY)
        self.assertEqual(run.status, 1)
        self.assertEqual(self.read("cut.swp"), b"abc")


class Question(ScratchTest):
    def setUp(self):
        super().setUp()
        self.packed = self.write("wall.vrl", ABC_PACKED)
        self.out = self.write("wall.swp", b"keep me")
        self.question = b'Output file "%s" already exists, overwrite?' % self.out.encode()

    def test_y_replaces_the_output(self):
        for key in (b"y", b"Y"):
            self.write("wall.swp", b"keep me")
            run = run_in_terminal(self.tool_path, [self.packed], self.dir,
                                  keys=[(self.question, key)])
            self.assertEqual(run.output, self.question + b"\n" + b"\n" + CLOSING + b"\n"
                             + b'Wrote "%s"\n' % self.out.encode())
            self.assertEqual(run.status, 0)
            self.assertEqual(self.read("wall.swp"), ABC_PLAIN)

    def test_other_keys_cancel_and_leave_the_output_alone(self):
        for key in (b"n", b"\r", b"\x03", b"\x1b"):  # Ctrl+C is a key like any other here
            run = run_in_terminal(self.tool_path, [self.packed], self.dir,
                                  keys=[(self.question, key), (PRESS_ANY_KEY, b"x")])
            self.assertEqual(run.output, self.question + b"\nOperation cancelled.\n" + PRESS_ANY_KEY,
                             key)
            self.assertEqual(run.status, 1)
            self.assertEqual(self.read("wall.swp"), b"keep me")
            self.assertTrue(run.terminal_mode[3] & termios.ICANON)
            self.assertTrue(run.terminal_mode[3] & termios.ISIG)

    def test_cursor_key_cancels_and_its_second_code_ends_the_wait(self):
        run = run_in_terminal(self.tool_path, [self.packed], self.dir,
                              keys=[(self.question, UP_KEY)])
        self.assertEqual(run.output, self.question + b"\nOperation cancelled.\n" + PRESS_ANY_KEY)
        self.assertEqual(run.status, 1)
        self.assertEqual(self.read("wall.swp"), b"keep me")

    def test_without_a_terminal_the_answer_is_no(self):
        run = run_without_terminal(self.tool_path, [self.packed], self.dir)
        self.assertEqual(run.output, self.question + b"\nOperation cancelled.\n" + PRESS_ANY_KEY)
        self.assertEqual(run.status, 1)
        self.assertEqual(self.read("wall.swp"), b"keep me")

    def test_anything_under_the_output_name_is_asked_about(self):
        os.remove(self.out)
        os.symlink("nowhere", self.out)  # a dangling link cannot be opened, but it exists
        run = run_without_terminal(self.tool_path, [self.packed], self.dir)
        self.assertTrue(run.output.startswith(self.question), run.output)
        self.assertEqual(os.readlink(self.out), "nowhere")

    def test_key_typed_before_the_question_does_not_answer_it(self):
        run = Stalled(self.tool_path, [self.packed], self.dir, terminal=True)  # held before it
        time.sleep(0.3)
        run.type(b"y")
        time.sleep(0.2)
        run.wait_for(self.question)
        run.type(b"n")
        result = run.resume()
        self.assertTrue(result.output.endswith(
            self.question + b"\nOperation cancelled.\n" + PRESS_ANY_KEY), result.output[-300:])
        self.assertEqual(result.status, 1)
        self.assertEqual(self.read("wall.swp"), b"keep me")

    def test_stop_at_the_question_gives_the_terminal_back_until_it_goes_on(self):
        for stop in (signal.SIGTSTP, signal.SIGSTOP):
            modes = {}

            def stop_and_go_on(terminal):
                time.sleep(0.1)
                os.kill(terminal.pid, stop)
                wait_until(lambda: process_state(terminal.pid) == "T")
                modes["stopped"] = termios.tcgetattr(terminal.master)[3]
                # As a shell does when its job stops: the terminal back in line mode.
                mode = termios.tcgetattr(terminal.master)
                mode[3] |= termios.ICANON | termios.ISIG
                termios.tcsetattr(terminal.master, termios.TCSANOW, mode)
                os.kill(terminal.pid, signal.SIGCONT)
                wait_until(lambda: not termios.tcgetattr(terminal.master)[3] & termios.ICANON)
                terminal.type(b"n")  # no Enter: one key answers again

            output, status, mode = e2e.run_in_pty(
                TOOL, [self.tool_path, self.packed], self.dir, keys=[(PRESS_ANY_KEY, b"x")],
                events=[(lambda shown: shown.endswith(self.question), stop_and_go_on)])
            self.assertEqual(output, self.question + b"\nOperation cancelled.\n" + PRESS_ANY_KEY,
                             stop)
            self.assertEqual(status, 1, stop)
            if stop == signal.SIGTSTP:  # a SIGSTOP cannot be caught before it stops
                self.assertTrue(modes["stopped"] & termios.ICANON)
            self.assertTrue(mode[3] & termios.ICANON, stop)
            self.assertEqual(self.read("wall.swp"), b"keep me")


class Refusals(ScratchTest):
    def test_usage_with_no_or_two_arguments_waits_for_a_key(self):
        for args in ([], ["a.swp", "b.swp"]):
            run = run_in_terminal(self.tool_path, args, self.dir, keys=[(PRESS_ANY_KEY, b" ")])
            self.assertTrue(run.output.startswith(b"Vorl v0.1 "), run.output)
            self.assertTrue(run.output.endswith(b"\n" + USAGE + PRESS_ANY_KEY), run.output)
            self.assertEqual(run.output.count(b"\n", 0, run.output.index(USAGE)), 1)
            self.assertEqual(run.status, 0)

    def test_inputs_that_cannot_be_converted_are_refused_with_their_texts(self):
        os.mkdir(self.path("in"))
        for name in ("abc", "wall.swp.bak", "in.swp"):
            self.write(name, b"data")
        os.mkfifo(self.path("p.swp"))  # no size
        os.mkfifo(self.path("q.vrl"))
        os.mkdir(self.path("d.vrl"))
        for name in ("in/mem.swp", "in/mem.vrl"):  # the tool's own memory: size 0, reads fail
            os.symlink("/proc/self/mem", self.path(name))
        in_terminal = lambda args: run_in_terminal(self.tool_path, args, self.dir,
                                                   keys=[(PRESS_ANY_KEY, b"x")])
        alone = lambda args: run_without_terminal(self.tool_path, args, self.dir)
        long_tool = "/" + "d" * 252 + "/Vorl"  # an output name of 260 bytes
        cases = [  # how the tool runs, its argument, and all it says (or how it ends)
            (in_terminal, "nope.swp", b'Could not open input file "nope.swp"\n'),  # no wait
            (in_terminal, "abc", UNSUPPORTED + PRESS_ANY_KEY),
            (in_terminal, "wall.swp.bak", UNSUPPORTED + PRESS_ANY_KEY),
            (lambda args: run_without_terminal(long_tool, args, self.dir), "in.swp",
             b'Output name for "in.swp" is too long.\n' + PRESS_ANY_KEY),
            (alone, "p.swp", b'Could not determine the size of input file "p.swp"\n' +
             PRESS_ANY_KEY),
            (alone, "q.vrl", b'Could not read input file "q.vrl"\n' + PRESS_ANY_KEY),
            (alone, "d.vrl", b'Could not read input file "d.vrl"\n' + PRESS_ANY_KEY),
            (alone, "in/mem.swp", (b'Could not read input file "in/mem.swp"\n' + PRESS_ANY_KEY,)),
            (alone, "in/mem.vrl", (b'Could not read input file "in/mem.vrl"\n' + PRESS_ANY_KEY,)),
        ]
        for run_tool, name, said in cases:
            with self.subTest(name=name):
                run = run_tool([name])
                if isinstance(said, tuple):  # the bar may come first
                    self.assertTrue(run.output.endswith(said[0]), run.output)
                else:
                    self.assertEqual(run.output, said)
                self.assertEqual(run.status, 1)
        self.assertOnlyFiles("in", "abc", "wall.swp.bak", "in.swp", "p.swp", "q.vrl", "d.vrl")

    def test_an_output_that_is_the_input_itself_is_refused_before_the_question(self):
        # The output beside the tool is another name for the input: a hard link, or the input
        # reached through a link to it. Replacing it would lose the input.
        packed = self.write("t.vrl", ABC_PACKED)
        os.link(packed, self.path("t.swp"))
        os.symlink("t.vrl", self.path("u.vrl"))
        os.link(packed, self.path("u.swp"))
        for name in ("t.vrl", "u.vrl"):
            run = run_in_terminal(self.tool_path, [self.path(name)], self.dir,
                                  keys=[(PRESS_ANY_KEY, b"x")])
            output = self.path(name[0] + ".swp").encode()
            self.assertEqual(run.output, b'Output file "%s" is the input file itself; it was '
                             b'left as it was.\n' % output + PRESS_ANY_KEY)
            self.assertEqual(run.status, 1)
        self.assertEqual(self.read("t.vrl"), ABC_PACKED)
        self.assertOnlyFiles("t.vrl", "t.swp", "u.vrl", "u.swp")

    def test_control_characters_in_names_are_escaped_on_a_terminal(self):
        # An escape sequence that retitles the window and clears the screen, a carriage return
        # before a forged message, a C1 control (CSI) and a byte that is not UTF-8.
        base = b"\x1b]0;owned\x07\x1b[2J\rWrote \"all fine\"\xc2\x9b\xff \xc3\xa9"
        escaped = (b"\\x1B]0;owned\\x07\\x1B[2J\\x0DWrote \"all fine\"\\xC2\\x9B\\xFF "
                   b"\xc3\xa9")
        missing = base + b".swp"
        run = run_in_terminal(self.tool_path, [missing], self.dir)
        self.assertEqual(run.output, b'Could not open input file "%s.swp"\n' % escaped)
        run = run_without_terminal(self.tool_path, [missing], self.dir)
        self.assertEqual(run.output, b'Could not open input file "%s"\n' % missing)  # as it is

        packed = os.path.join(os.fsencode(self.dir), base + b".vrl")
        with open(packed, "wb") as f:
            f.write(ABC_PACKED)
        run = run_in_terminal(self.tool_path, [packed], self.dir)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.output.endswith(
            b'Wrote "%s"\n' % os.path.join(os.fsencode(self.dir), escaped + b".swp")),
            run.output)
        self.assertEqual(self.read(os.fsdecode(base + b".swp")), ABC_PLAIN)

class WriteFailures(ScratchTest):
    def test_full_disk_leaves_the_existing_output_untouched(self):
        source = self.write("in.swp", random.Random(2).randbytes(100_000))
        self.write("in.vrl", b"the old packed file")
        question = b'Output file "%s" already exists, overwrite?' % self.path("in.vrl").encode()
        run = run_in_terminal(self.tool_path, [source], self.dir, limit_file_size=50_000,
                              keys=[(question, b"y"), (PRESS_ANY_KEY, b"x")])
        # The temporary file grew past the limit; the old file was never touched. The bar
        # stops where the write failed, and the reason follows on a line of its own.
        self.assertRegex(run.output, rb"\] \d%\n" + re.escape(
            b'Could not write output file "%s": File too large\n' % self.path("in.vrl").encode()
            + PRESS_ANY_KEY) + rb"$")
        self.assertNotIn(b"100%", run.output)
        self.assertEqual(run.status, 1)
        self.assertEqual(self.read("in.vrl"), b"the old packed file")
        self.assertOnlyFiles("in.swp", "in.vrl")

    def test_full_disk_while_decompressing_leaves_no_output(self):
        packed_source = self.write("big.swp", bytes(200_000))
        first = run_in_terminal(self.tool_path, [packed_source], self.dir)
        self.assertEqual(first.status, 0)
        os.remove(packed_source)
        run = run_in_terminal(self.tool_path, [self.path("big.vrl")], self.dir,
                              limit_file_size=50_000, keys=[(PRESS_ANY_KEY, b"x")])
        self.assertRegex(run.output, rb"\] \d%\n" + re.escape(
            b'Could not write output file "%s": File too large\n' % self.path("big.swp").encode()
            + PRESS_ANY_KEY) + rb"$")
        self.assertNotIn(b"100%", run.output)
        self.assertEqual(run.status, 1)
        self.assertOnlyFiles("big.vrl")

    def test_output_name_that_is_a_directory_is_not_replaced(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        os.mkdir(self.path("wall.swp"))
        question = b'Output file "%s" already exists, overwrite?' % self.path("wall.swp").encode()
        run = run_in_terminal(self.tool_path, [packed], self.dir,
                              keys=[(question, b"y"), (PRESS_ANY_KEY, b"x")])
        self.assertTrue(run.output.endswith(
            b'Could not write output file "%s": Is a directory\n' % self.path("wall.swp").encode()
            + PRESS_ANY_KEY), run.output)
        self.assertEqual(run.status, 1)
        self.assertTrue(os.path.isdir(self.path("wall.swp")))
        self.assertOnlyFiles("wall.vrl", "wall.swp")

    def test_output_link_is_replaced_and_its_target_kept(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        self.write("target", b"precious")
        os.symlink("target", self.path("wall.swp"))
        question = b'Output file "%s" already exists, overwrite?' % self.path("wall.swp").encode()
        run = run_in_terminal(self.tool_path, [packed], self.dir, keys=[(question, b"y")])
        self.assertEqual(run.status, 0)
        self.assertFalse(os.path.islink(self.path("wall.swp")))
        self.assertEqual(self.read("wall.swp"), ABC_PLAIN)
        self.assertEqual(self.read("target"), b"precious")


class Faults(ScratchTest):
    """Whatever goes wrong, the output name keeps what it held and no temporary file is left."""

    def test_read_only_output_directory(self):
        # The tool runs from a copy in the scratch directory, which any user can reach wherever
        # the build tree lives (a home directory of mode 0700, say).
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("ro"))
        tool = self.path("ro/Vorl")
        shutil.copy(TOOL, tool)
        os.chmod(tool, 0o755)
        source = self.write("in.swp", b"ABCDE")
        os.chmod(source, 0o644)
        os.chmod(self.path("ro"), 0o555)
        run = run_without_terminal(tool, [source], self.dir, as_nobody=True, program=tool)
        self.assertEqual(run.output, b'Failed to create output file "%s"\n' % self.path(
            "ro/in.vrl").encode() + PRESS_ANY_KEY)
        self.assertEqual(run.status, 1)
        self.assertEqual(os.listdir(self.path("ro")), ["Vorl"])

    def test_input_that_shrinks_or_grows_while_read_is_reported(self):
        source = self.path("moving.swp")
        changes = {
            "shrinks": lambda: os.truncate(source, 100_000),
            "grows": lambda: append(source, b"more" * 25_000),
        }
        for name, change in changes.items():
            self.write("moving.swp", random.Random(4).randbytes(3_000_000))
            held = held_conversion(self.tool_path, source, self.dir, replacing=False)
            change()
            run = held.resume()
            self.assertTrue(run.output.endswith(
                b'Input file "%s" changed while it was being read.\n' % source.encode()
                + PRESS_ANY_KEY), (name, run.output[-200:]))
            self.assertEqual(run.status, 1, name)
            self.assertOnlyFiles("moving.swp")

    def test_memory_running_out_is_reported_at_every_limit(self):
        if os.environ.get("VORL_SANITIZED"):
            self.skipTest("a sanitizer's shadow memory needs more address space than any limit")
        os.mkdir(self.path("in"))
        plain = random.Random(10).randbytes(300_000)
        self.write("in/t.swp", plain)
        run_without_terminal(self.tool_path, [self.path("in/t.swp")], self.dir)
        os.rename(self.path("t.vrl"), self.path("in/t.vrl"))
        # The least address space in which the tool starts at all (the usage text).
        step = 1 << 16
        start = step
        while run_without_terminal(self.tool_path, [], self.dir, limit_memory=start).status != 0:
            start += step
            self.assertLess(start, 1 << 30)
        for name, out in (("in/t.swp", "t.vrl"), ("in/t.vrl", "t.swp")):
            reported = 0
            limit = start
            while True:
                run = run_without_terminal(self.tool_path, [self.path(name)], self.dir,
                                           limit_memory=limit)
                if run.status == 0:
                    break
                self.assertTrue(run.output.endswith(b'Not enough memory to convert "%s".\n'
                                                    % self.path(name).encode() + PRESS_ANY_KEY),
                                (name, limit, run.output[-300:]))
                self.assertEqual(run.status, 1, (name, limit))
                self.assertOnlyFiles("in", msg=(name, limit))
                reported += 1
                limit += step
            self.assertGreater(reported, 0, name)
            os.remove(self.path(out))

    def test_input_too_large_for_the_format_is_refused_before_writing(self):
        source = self.write("huge.swp", b"")
        os.truncate(source, 2**31 - 24)  # one byte more than the format can hold; sparse
        run = run_without_terminal(self.tool_path, [source], self.dir)
        self.assertEqual(run.output, b'Input file "%s" is too large to compress.\n' % source.encode()
                         + PRESS_ANY_KEY)
        self.assertEqual(run.status, 1)
        self.assertOnlyFiles("huge.swp")

    def test_new_output_gets_the_permissions_of_the_umask(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        run = run_without_terminal(self.tool_path, [packed], self.dir, umask=0o027)
        self.assertEqual(run.status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("wall.swp")).st_mode), 0o640)


CHANGED = b'Input file "%s" changed while it was being read.\n'
APPEARED = b'Output file "%s" appeared while converting; it was left as it was.\n'


def overwrite(name, at, data):
    with open(name, "r+b") as f:
        f.seek(at)
        f.write(data)


def held_conversion(tool_path, source, cwd, replacing, **child):
    """Starts a conversion of `source` and returns it held at its first text after the input
    was opened and the temporary file made. When `replacing`, the output exists: the question
    is answered with y on a terminal, and only the line end after it passes."""
    run = Stalled(tool_path, [source], cwd, terminal=replacing, stalled=not replacing, **child)
    if replacing:
        run.wait_for(b"overwrite?")
        run.stall(room=1)
        run.type(b"y")
    run.wait_for_temp_file()
    return run


class SharedFolder(ScratchTest):
    """A plain and a packed input in src/, whose outputs land in the scratch directory."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("src"))
        self.plain = random.Random(5).randbytes(300_000)
        self.write("src/t.swp", self.plain)
        packed = run_without_terminal(self.tool_path, [self.path("src/t.swp")], self.dir)
        self.assertEqual(packed.status, 0)
        os.rename(self.path("t.vrl"), self.path("src/t.vrl"))
        self.packed = self.read("src/t.vrl")
        # Packing src/t.swp writes t.vrl; unpacking src/t.vrl writes t.swp.
        self.directions = {"pack": ("src/t.swp", "t.vrl"), "unpack": ("src/t.vrl", "t.swp")}

    def restore_inputs(self):
        self.write("src/t.swp", self.plain)
        self.write("src/t.vrl", self.packed)


class Races(SharedFolder):
    """Other programs at work on the same files while the tool converts. The tool is held at its
    first text after it opened the input (its standard output is a full pipe) while the test
    changes a file, then let go."""

    CHANGES = {
        "appended": lambda name: append(name, b"more"),
        "truncated": lambda name: os.truncate(name, 1000),
        "overwritten in place": lambda name: overwrite(name, 100, b"XXXX"),
        "touched": lambda name: os.utime(name, ns=(10**18, 10**18)),  # only its times
    }

    def test_input_that_changes_while_read_replaces_nothing(self):
        for direction, (source, out) in self.directions.items():
            for change_name, change in self.CHANGES.items():
                for old in (None, b"the old output"):
                    case = (direction, change_name, old)
                    self.restore_inputs()
                    if old is not None:
                        self.write(out, old)
                    run = held_conversion(self.tool_path, self.path(source), self.dir,
                                          replacing=old is not None)
                    change(self.path(source))
                    result = run.resume()
                    self.assertTrue(result.output.endswith(
                        CHANGED % self.path(source).encode() + PRESS_ANY_KEY),
                        (case, result.output[-300:]))
                    self.assertNotIn(b"Wrote", result.output, case)
                    self.assertEqual(result.status, 1, case)
                    if old is None:
                        self.assertOnlyFiles("src", msg=case)
                    else:
                        self.assertEqual(self.read(out), old, case)
                        self.assertOnlyFiles("src", out, msg=case)
                        os.remove(self.path(out))

    def test_name_that_comes_to_stand_for_another_file_is_a_change(self):
        # The open file is left as it was, times and all: only its name now leads elsewhere.
        source, _ = self.directions["pack"]
        run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=False)
        os.rename(self.path("src"), self.path("old src"))
        os.mkdir(self.path("src"))
        self.write("src/t.swp", self.plain)
        result = run.resume()
        self.assertTrue(result.output.endswith(CHANGED % self.path(source).encode()
                                               + PRESS_ANY_KEY), result.output[-300:])
        self.assertOnlyFiles("src", "old src")

    def test_input_replaced_by_another_file_under_its_name_is_a_change(self):
        source, _ = self.directions["pack"]
        run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=False)
        self.write("other", self.plain)
        os.rename(self.path("other"), self.path(source))  # the same bytes, another file
        result = run.resume()
        self.assertTrue(result.output.endswith(CHANGED % self.path(source).encode()
                                               + PRESS_ANY_KEY), result.output[-300:])
        self.assertOnlyFiles("src")

    def test_output_that_appears_while_converting_is_kept(self):
        for direction, (source, out) in self.directions.items():
            run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=False)
            self.write(out, b"another program's")
            result = run.resume()
            self.assertTrue(result.output.endswith(
                APPEARED % self.path(out).encode() + PRESS_ANY_KEY),
                (direction, result.output[-300:]))
            self.assertNotIn(b"Wrote", result.output, direction)
            self.assertEqual(result.status, 1, direction)
            self.assertEqual(self.read(out), b"another program's", direction)
            self.assertOnlyFiles("src", out, msg=direction)
            os.remove(self.path(out))

    def test_concurrent_runs_never_replace_each_others_output(self):
        source = self.path("src/t.swp")
        for round_number in range(10):
            runs = [subprocess.Popen([self.tool_path, source], executable=TOOL, cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True) for _ in range(4)]
            outputs = [run.communicate(timeout=60)[0] for run in runs]
            wrote = [output for output in outputs if b"Wrote" in output]
            self.assertEqual(len(wrote), 1, (round_number, outputs))
            for output in outputs:
                if b"Wrote" not in output:
                    self.assertTrue(output.endswith(b"\nOperation cancelled.\n" + PRESS_ANY_KEY)
                                    or output.endswith(APPEARED % self.path("t.vrl").encode()
                                                       + PRESS_ANY_KEY), output[-300:])
            self.assertEqual(self.read("t.vrl"), self.packed)
            self.assertOnlyFiles("src", "t.vrl")
            os.remove(self.path("t.vrl"))


class Neighbours(SharedFolder):
    """What another program, or another user of a shared folder, can do while the tool runs."""

    def need_shim(self):
        if not SHIM:
            self.skipTest("needs --shim")

    def assertConverted(self, direction, out):
        if direction == "pack":
            self.assertEqual(self.read(out), self.packed)
        else:
            self.assertEqual(self.read(out)[:len(self.plain)], self.plain)

    def test_output_put_in_place_of_the_agreed_one_is_kept(self):
        for shim in (None, "no-links"):  # by exchanging entries, and where that is not possible
            if shim:
                self.need_shim()
            for direction, (source, out) in self.directions.items():
                case = (shim, direction)
                self.write(out, b"the old output")
                run = held_conversion(self.tool_path, self.path(source), self.dir,
                                      replacing=True, shim=shim)
                self.write("other", b"another program's")
                os.rename(self.path("other"), self.path(out))
                result = run.resume()
                self.assertTrue(result.output.endswith(
                    APPEARED % self.path(out).encode() + PRESS_ANY_KEY),
                    (case, result.output[-300:]))
                self.assertEqual(result.status, 1, case)
                self.assertEqual(self.read(out), b"another program's", case)
                self.assertOnlyFiles("src", out, msg=case)
                os.remove(self.path(out))

    def test_agreed_output_that_vanished_is_not_needed(self):
        for direction, (source, out) in self.directions.items():
            self.write(out, b"the old output")
            run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=True)
            os.remove(self.path(out))
            result = run.resume()
            self.assertEqual(result.status, 0, (direction, result.output[-300:]))
            self.assertConverted(direction, out)
            os.remove(self.path(out))

    def test_file_system_without_links_rename_flags_or_modes(self):
        # As FAT and many FUSE mounts are.
        self.need_shim()
        fat = "no-links no-modes"
        for direction, (source, out) in self.directions.items():
            run = run_without_terminal(self.tool_path, [self.path(source)], self.dir,
                                       shim=fat)
            self.assertEqual(run.status, 0, (direction, run.output[-300:]))
            self.assertConverted(direction, out)
            self.assertOnlyFiles("src", out, msg=direction)

            # Replacing it, after y.
            run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=True,
                                  shim=fat)
            result = run.resume()
            self.assertEqual(result.status, 0, (direction, result.output[-300:]))
            self.assertConverted(direction, out)
            self.assertOnlyFiles("src", out, msg=direction)
            os.remove(self.path(out))

            # And an output that appears meanwhile is kept there too.
            run = held_conversion(self.tool_path, self.path(source), self.dir, replacing=False,
                                  shim=fat)
            self.write(out, b"another program's")
            result = run.resume()
            self.assertTrue(result.output.endswith(
                APPEARED % self.path(out).encode() + PRESS_ANY_KEY), result.output[-300:])
            self.assertEqual(self.read(out), b"another program's")
            self.assertOnlyFiles("src", out, msg=direction)
            os.remove(self.path(out))

    def test_link_swapped_for_the_temporary_file_changes_nothing_it_names(self):
        # Where files cannot be made without a name, the temporary file has one, and another
        # user of a shared folder may put a link to a file of theirs in its place.
        self.need_shim()
        victim = self.write("victim", b"private")
        os.chmod(victim, 0o600)
        os.utime(victim, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        before = os.stat(victim)
        for direction, (source, out) in self.directions.items():
            for old in (None, b"the old output"):
                case = (direction, old)
                if old is not None:
                    self.write(out, old)
                    os.chmod(self.path(out), 0o644)
                    if os.geteuid() == 0:
                        os.chown(self.path(out), NOBODY, NOBODY)
                run = held_conversion(self.tool_path, self.path(source), self.dir,
                                      replacing=old is not None, shim="no-links", umask=0o022)
                temp = next(name for name in os.listdir(self.dir) if name.startswith(".vorl-"))
                os.symlink(victim, self.path("link"))
                os.rename(self.path("link"), self.path(temp))
                result = run.resume()
                self.assertTrue(result.output.endswith(
                    b'Failed to create output file "%s"\n' % self.path(out).encode()
                    + PRESS_ANY_KEY), (case, result.output[-300:]))
                self.assertEqual(result.status, 1, case)
                after = os.stat(victim)
                self.assertEqual((after.st_mode, after.st_uid, after.st_gid, after.st_mtime_ns),
                                 (before.st_mode, before.st_uid, before.st_gid,
                                  before.st_mtime_ns), case)
                self.assertEqual(self.read("victim"), b"private", case)
                if old is None:
                    self.assertFalse(os.path.lexists(self.path(out)), case)
                else:
                    self.assertEqual(self.read(out), old, case)
                    os.remove(self.path(out))
                self.assertEqual(os.readlink(self.path(temp)), victim, case)  # not ours: kept
                os.remove(self.path(temp))

    def test_kill_leaves_no_temporary_file_where_files_can_be_unnamed(self):
        if not unnamed_files_possible(self.dir):
            self.skipTest("the scratch directory's file system makes only named files")
        for direction, (source, out) in self.directions.items():
            for old in (None, b"the old output"):
                case = (direction, old)
                expected = ["src"] if old is None else ["src", out]
                if old is not None:
                    self.write(out, old)
                run = held_conversion(self.tool_path, self.path(source), self.dir,
                                      replacing=old is not None)
                self.assertOnlyFiles(*expected, msg=case)  # nothing named while it converts
                run.signal(signal.SIGKILL)
                self.assertEqual(run.resume().status, -signal.SIGKILL, case)
                self.assertOnlyFiles(*expected, msg=case)
                if old is not None:
                    self.assertEqual(self.read(out), old, case)
                    os.remove(self.path(out))

    def test_temporary_file_for_an_output_named_bare_is_made_in_the_current_folder(self):
        # Started by its bare name, the tool writes into the current folder: its temporary
        # file is made there too, without a name where the file system allows it.
        for shim in (None, "no-links") if SHIM else (None,):
            run = Stalled("Vorl", [self.path("src/t.swp")], self.dir, shim=shim)
            run.wait_for_temp_file()
            named = [name for name in os.listdir(self.dir) if name.startswith(".vorl-")]
            self.assertEqual(len(named), 0 if shim is None and unnamed_files_possible(self.dir)
                             else 1, (shim, named))
            result = run.resume()
            self.assertEqual(result.status, 0, shim)
            self.assertEqual(self.read("t.vrl"), self.packed, shim)
            self.assertOnlyFiles("src", "t.vrl", msg=shim)
            os.remove(self.path("t.vrl"))

    def test_kill_leaves_one_hidden_private_file_where_files_need_names(self):
        self.need_shim()
        run = held_conversion(self.tool_path, self.path("src/t.swp"), self.dir, replacing=False,
                              shim="no-links")
        run.signal(signal.SIGKILL)
        self.assertEqual(run.resume().status, -signal.SIGKILL)
        left = [name for name in os.listdir(self.dir) if name != "src"]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^\.vorl-[A-Za-z0-9]{6}$")
        self.assertEqual(stat.S_IMODE(os.stat(self.path(left[0])).st_mode), 0o600)

    def test_change_that_the_times_cannot_see_replaces_nothing(self):
        # A page of a shared mapping that is dirty already takes more writes without moving
        # the file's times, on any file system; so does a write within one tick of a coarse
        # clock.
        for direction, (source, out) in self.directions.items():
            for old in (None, b"the old output"):
                case = (direction, old)
                self.restore_inputs()
                if old is not None:
                    self.write(out, old)
                with open(self.path(source), "r+b") as f:
                    mapping = mmap.mmap(f.fileno(), 0)
                    mapping[100] ^= 0xFF  # makes the first page dirty, before the tool starts
                    before = os.stat(self.path(source))
                    run = held_conversion(self.tool_path, self.path(source), self.dir,
                                          replacing=old is not None)
                    mapping[101] ^= 0xFF  # in bytes the tool has read
                    after = os.stat(self.path(source))
                    result = run.resume()
                    mapping.close()
                self.assertEqual((after.st_size, after.st_mtime_ns, after.st_ctime_ns),
                                 (before.st_size, before.st_mtime_ns, before.st_ctime_ns), case)
                self.assertTrue(result.output.endswith(
                    CHANGED % self.path(source).encode() + PRESS_ANY_KEY),
                    (case, result.output[-300:]))
                self.assertEqual(result.status, 1, case)
                if old is None:
                    self.assertOnlyFiles("src", msg=case)
                else:
                    self.assertEqual(self.read(out), old, case)
                    os.remove(self.path(out))

    def test_failure_to_write_the_folder_to_disk_is_reported(self):
        self.need_shim()
        for direction, (source, out) in self.directions.items():
            run = run_without_terminal(self.tool_path, [self.path(source)], self.dir,
                                       shim="directory-eio")
            # The output is in place, and says so; that it may not survive a power loss too.
            self.assertTrue(run.output.endswith(
                b'Wrote "%s", but writing its folder to disk failed: Input/output error\n'
                % self.path(out).encode() + PRESS_ANY_KEY), (direction, run.output[-300:]))
            self.assertEqual(run.status, 1, direction)
            os.remove(self.path(out))
            # A file system that cannot write a folder to disk on its own (EINVAL) has nothing
            # to fail at: the conversion is written as anywhere.
            run = run_without_terminal(self.tool_path, [self.path(source)], self.dir,
                                       shim="directory-einval")
            self.assertTrue(run.output.endswith(b'Wrote "%s"\n' % self.path(out).encode()),
                            (direction, run.output[-300:]))
            self.assertEqual(run.status, 0, direction)
            self.assertConverted(direction, out)
            os.remove(self.path(out))


class Streams(ScratchTest):
    """A process started without streams, and signals that end it."""

    def test_started_without_standard_streams(self):
        plain = random.Random(6).randbytes(5000)
        source = self.write("t.swp", plain)
        expected = run_without_terminal(self.tool_path, [source], self.dir)
        self.assertEqual(expected.status, 0)
        packed = self.read("t.vrl")
        os.remove(self.path("t.vrl"))
        run = run_without_terminal(self.tool_path, [source], self.dir, close_standard=True)
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("t.vrl"), packed)
        os.remove(source)
        run = run_without_terminal(self.tool_path, [self.path("t.vrl")], self.dir,
                                   close_standard=True)
        self.assertEqual(run.status, 0)
        self.assertEqual(self.read("t.swp")[:len(plain)], plain)
        self.assertOnlyFiles("t.swp", "t.vrl")

    FATAL = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGALRM,
             signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
             signal.SIGRTMIN]

    def test_fatal_signal_while_converting_leaves_nothing_behind(self):
        # Also where the temporary file has a name, which the signal's handler removes.
        source = self.write("t.swp", random.Random(7).randbytes(300_000))
        shims = [None] + (["no-links"] if SHIM else [])
        for sent, shim, old in itertools.product(self.FATAL, shims, (None, b"the old output")):
            with self.subTest(signal=sent, shim=shim, old=old):
                if old is not None:
                    self.write("t.vrl", old)
                run = held_conversion(self.tool_path, source, self.dir, replacing=old is not None,
                                      shim=shim)
                run.signal(sent)
                result = run.resume()
                self.assertEqual(result.status, -sent, (sent, old))
                if old is None:
                    self.assertOnlyFiles("t.swp", msg=sent)
                else:
                    self.assertEqual(self.read("t.vrl"), old, sent)
                    self.assertOnlyFiles("t.swp", "t.vrl", msg=sent)
                    os.remove(self.path("t.vrl"))

    def test_ctrl_c_typed_while_converting_leaves_nothing_behind(self):
        # The key on the tool's terminal, not a signal sent by another process (those above),
        # while the tool is held at a text in the middle of its conversion (its standard output
        # a full pipe).
        source = self.write("big.swp", random.Random(3).randbytes(3_000_000))
        for old in (None, b"the old packed file"):
            with self.subTest(old=old):
                if old is not None:
                    self.write("big.vrl", old)
                run = Stalled(self.tool_path, [source], self.dir, terminal=True,
                              stalled=old is None)
                if old is not None:
                    run.wait_for(b"overwrite?")
                    run.stall(room=1)
                    run.type(b"y")
                run.wait_for_temp_file()
                run.type(b"\x03")
                self.assertEqual(run.resume().status, -signal.SIGINT)
                if old is None:
                    self.assertOnlyFiles("big.swp")
                else:
                    self.assertEqual(self.read("big.vrl"), old)
                    self.assertOnlyFiles("big.swp", "big.vrl")

    def test_file_size_limit_ends_the_run_with_nothing_left(self):
        source = self.write("t.swp", random.Random(8).randbytes(100_000))
        run = run_without_terminal(self.tool_path, [source], self.dir, limit_file_size=50_000,
                                   file_size_signal=signal.SIG_DFL)
        self.assertEqual(run.status, -signal.SIGXFSZ)
        self.assertOnlyFiles("t.swp")

    def test_reader_that_stops_early_costs_only_the_texts(self):
        plain = random.Random(9).randbytes(100_000)
        source = self.write("t.swp", plain)
        read_end, write_end = os.pipe()
        os.close(read_end)  # as `Vorl t.swp | head -c 0` does, before the first text
        run = subprocess.run([self.tool_path, source], executable=TOOL, cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=write_end, start_new_session=True,
                             timeout=60)
        os.close(write_end)
        self.assertEqual(run.returncode, 0)
        packed = self.read("t.vrl")
        self.assertEqual(int.from_bytes(packed[:4], "little") >= len(plain), True)
        os.remove(source)
        back = run_without_terminal(self.tool_path, [self.path("t.vrl")], self.dir)
        self.assertEqual(back.status, 0)
        self.assertEqual(self.read("t.swp")[:len(plain)], plain)

    def test_fatal_signal_during_a_key_wait_restores_the_terminal(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        self.write("wall.swp", b"keep me")
        for sent in self.FATAL:
            run = run_in_terminal(self.tool_path, [packed], self.dir,
                                  signal_after=(b"overwrite?", sent))
            self.assertEqual(run.status, -sent, sent)
            self.assertTrue(run.terminal_mode[3] & termios.ICANON, sent)
            self.assertTrue(run.terminal_mode[3] & termios.ISIG, sent)
            self.assertEqual(self.read("wall.swp"), b"keep me")
            self.assertOnlyFiles("wall.vrl", "wall.swp")


class Replacing(ScratchTest):
    """What a replaced output keeps of the file it replaces."""

    def replace_after_y(self, packed):
        question = b'Output file "%s" already exists, overwrite?' % self.path("wall.swp").encode()
        run = run_in_terminal(self.tool_path, [packed], self.dir, keys=[(question, b"y")],
                              umask=0o022)
        self.assertEqual(run.status, 0, run.output)

    def test_replaced_file_keeps_its_permissions_and_owner(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        for mode in (0o600, 0o640, 0o604):
            out = self.write("wall.swp", b"private")
            os.chmod(out, mode)
            if os.geteuid() == 0:
                os.chown(out, NOBODY, NOBODY)
            self.replace_after_y(packed)
            status = os.stat(out)
            self.assertEqual(stat.S_IMODE(status.st_mode), mode)
            if os.geteuid() == 0:
                self.assertEqual((status.st_uid, status.st_gid), (NOBODY, NOBODY))
            self.assertEqual(self.read("wall.swp"), ABC_PLAIN)

    def test_hard_link_to_the_replaced_file_keeps_the_old_bytes(self):
        packed = self.write("wall.vrl", ABC_PACKED)
        self.write("wall.swp", b"old bytes")
        os.link(self.path("wall.swp"), self.path("other name"))
        self.replace_after_y(packed)
        self.assertEqual(self.read("wall.swp"), ABC_PLAIN)
        self.assertEqual(self.read("other name"), b"old bytes")

    def test_new_file_is_changed_only_through_its_descriptor_and_on_disk_before_wrote(self):
        strace = shutil.which("strace")
        if strace is None or subprocess.run([strace, "-o", os.devnull, "true"]).returncode != 0:
            self.skipTest("needs strace, allowed to trace")
        packed = self.write("wall.vrl", ABC_PACKED)
        shutil.copy(TOOL, self.tool_path)  # traced by its path, so the output lands here
        log = self.path("trace")
        result = subprocess.run(
            [strace, "-o", log, "-e", "signal=none", "-e",
             "trace=openat,rename,renameat2,link,linkat,fsync,write,chmod,fchmod,fchmodat,"
             "chown,fchown,lchown,fchownat,utimensat", self.tool_path, packed],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            start_new_session=True, timeout=60,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))  # no leak check when traced
        self.assertEqual(result.returncode, 0)
        with open(log) as trace:
            lines = trace.read().splitlines()
        # Mode and time are set on the open file, never through a name someone could swap.
        for line in lines:
            self.assertFalse(line.startswith(("chmod(", "chown(", "lchown(", "fchmodat(",
                                              "fchownat(")), line)
            if line.startswith("utimensat("):
                self.assertRegex(line, r"^utimensat\(\d+, NULL,", line)
        self.assertTrue(any(line.startswith("utimensat(") for line in lines))  # the packed time
        placed = next(k for k, line in enumerate(lines)
                      if line.startswith(("rename", "link")) and "wall.swp" in line)
        self.assertTrue(any(line.startswith("fsync(") for line in lines[:placed]))  # the data
        directory = [line.rsplit("= ", 1)[1] for line in lines
                     if line.startswith("openat") and "O_DIRECTORY" in line]
        self.assertTrue(directory, lines)
        flushed = next(k for k, line in enumerate(lines)
                       if k > placed and line.startswith("fsync(%s)" % directory[0]))
        wrote = next(k for k, line in enumerate(lines) if "Wrote" in line)
        self.assertLess(flushed, wrote)


class Limits(ScratchTest):
    """Plain inputs at the largest size the format holds, packed in full (slow: 2 GiB each)."""

    LARGEST = 2**31 - 1 - 24

    def pack_zeros(self, size):
        source = self.write("huge.swp", b"")
        os.truncate(source, size)  # sparse: all zeros
        run = run_without_terminal(self.tool_path, [source], self.dir, timeout=1200)
        self.assertEqual(run.status, 0, run.output[-300:])
        self.assertTrue(run.output.endswith(b'Wrote "%s"\n' % self.path("huge.vrl").encode()))
        os.remove(source)
        with open(self.path("huge.vrl"), "rb") as packed:
            self.assertPackedZeros(packed, size)

    def assertPackedZeros(self, packed, size):
        """Zeros pack into references of 18 bytes from the position just before, eight to a
        group, the last group padded with zero literals."""
        tokens = -(-size // 18)
        groups = -(-tokens // 8)
        decoded = tokens * 18 + (groups * 8 - tokens)
        self.assertEqual(packed.read(4), decoded.to_bytes(4, "little"))

        def group(first_token):
            body = b""
            for token in range(first_token, first_token + 8):
                source = token * 18 - 1
                window_position = (source - 18) % 4096
                body += bytes([window_position & 0xFF, (window_position >> 8) << 4 | 15])
            return b"\0" + body

        period = b"".join(group(8 * g) for g in range(256))  # positions repeat every 2048 tokens
        full = tokens // 8
        chunk = period * 64
        for start in range(0, full, 256 * 64):
            count = min(256 * 64, full - start)
            self.assertEqual(packed.read(17 * count), chunk[:17 * count], start)
        last = tokens - full * 8
        if last:
            references = group(8 * full)[1:1 + 2 * last]
            flags = (0xFF << last) & 0xFF
            self.assertEqual(packed.read(), bytes([flags]) + references + bytes(8 - last))
        self.assertEqual(packed.read(), b"")

    def test_small_sizes_of_zeros_pack_as_expected(self):
        for size in (1, 18, 144, 145, 4113, 40_000):
            self.pack_zeros(size)
            os.remove(self.path("huge.vrl"))

    def test_largest_plain_input(self):
        self.pack_zeros(self.LARGEST)

    def test_plain_input_ten_bytes_below_the_largest(self):
        self.pack_zeros(self.LARGEST - 10)


class Keys(ScratchTest):
    """What one key press reads as, on a terminal."""

    def test_codes_of_keys(self):
        if not KEY_CODES:
            self.skipTest("needs --key-codes")
        cases = [
            (b"a", [97]),
            (b"Y", [89]),
            (b"\r", [13]),           # Enter, not a line end
            (b"\x03", [3]),          # Ctrl+C is a key, not an interruption
            (b"\x1b", [27]),         # Escape alone
            (b"\x1b[A", [224, 72]),  # up
            (b"\x1b[D", [224, 75]),  # left
            (b"\x1b[3~", [224, 83]),  # delete
            (b"\x1bOP", [0, 59]),    # F1
            (b"\x1b[21~", [0, 68]),  # F10
            ("\u00e9".encode(), [0xC3, 0xA9]),  # one character, two bytes
        ]
        for typed, codes in cases:
            keys = [(b"ready\n", typed)]
            run = run_in_terminal("key_codes", [str(len(codes))], self.dir, keys=keys,
                                  program=KEY_CODES)
            self.assertEqual(run.status, 0, typed)
            self.assertEqual(run.output.split(b"\n")[1:-1], [b"%d" % c for c in codes], typed)
            self.assertTrue(run.terminal_mode[3] & termios.ICANON, typed)

    def test_no_terminal_reads_minus_one_at_once(self):
        if not KEY_CODES:
            self.skipTest("needs --key-codes")
        result = subprocess.run([KEY_CODES, "3"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                start_new_session=True, timeout=20)
        self.assertEqual(result.stdout, b"ready\n-1\n-1\n-1\n")


def process_state(pid):
    """The state letter of a process: R, S, T (stopped) and so on."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited in vain")
        time.sleep(0.01)


def append(name, data):
    with open(name, "ab") as f:
        f.write(data)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


KEY_CODES = None
SHIM = None

if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    if "--shim" in sys.argv:
        at = sys.argv.index("--shim")
        SHIM = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
        if any(c in SHIM for c in " \t:"):  # LD_PRELOAD splits there: a copy where it cannot
            shim_folder = tempfile.mkdtemp()
            atexit.register(shutil.rmtree, shim_folder, True)
            shutil.copy(SHIM, os.path.join(shim_folder, "file_system_shim.so"))
            SHIM = os.path.join(shim_folder, "file_system_shim.so")
    if "--key-codes" in sys.argv:
        at = sys.argv.index("--key-codes")
        KEY_CODES = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    unittest.main(verbosity=2)
