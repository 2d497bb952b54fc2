"""Helpers shared by the end-to-end tests of the Linux tool (tests/cli) and of Vorl.exe under
wine (tests/wine): the progress bar's bytes, small packed files, and runs in a pseudo-terminal
that the test owns, so that no key wait ever depends on the terminal the tests started from.
"""
import errno
import os
import pty
import select
import signal
import termios
import time

# abcabcabc packed, and what it decodes to; ABCDE packed.
ABC_PACKED = bytes.fromhex("0D000000 F7 616263 EEF3 00000000")
ABC_PLAIN = bytes.fromhex("616263616263616263 00000000")
ABCDE_PACKED = bytes.fromhex("08000000 FF 4142434445 000000")

CLOSING = b"\b\b\b\b\b\b*] 100%"


def bar(label, stars, percent):
    return b"\r" + label + b"*" * stars + b"." * max(20 - stars, 0) + b"] %d%%" % percent


class Terminal:
    """The test's side of a run in a pseudo-terminal: the program's process and its keyboard."""

    def __init__(self, pid, master):
        self.pid = pid
        self.master = master

    def type(self, key):
        os.write(self.master, key)


def run_in_pty(program, argv, cwd, prepare=None, keys=(), events=(), shown=lambda b: b,
               timeout=60):
    """Runs PROGRAM with ARGV in a new pseudo-terminal, which passes the bytes as written (no
    newline translation) and echoes nothing.

    prepare: called in the child before the program starts. keys: pairs (text, key): the key
    is typed once what is shown ends with that text. events: pairs (condition, action):
    action(terminal) runs once, when condition(shown output) first holds. shown: what the test
    compares, from the bytes written. The run must end by itself; one that waits for a key
    nobody types fails the test.

    Returns (shown output, exit status, the terminal's mode at the end).
    """
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            mode = termios.tcgetattr(0)
            mode[1] &= ~termios.ONLCR
            mode[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, mode)
            if prepare:
                prepare()
            os.execv(program, argv)
        finally:
            os._exit(127)
    terminal = Terminal(pid, master)
    output = b""
    pending = list(keys)
    waiting = list(events)
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        if pending and shown(output).endswith(pending[0][0]):
            time.sleep(0.05)
            terminal.type(pending.pop(0)[1])
        for event in list(waiting):
            if event[0](shown(output)):
                event[1](terminal)
                waiting.remove(event)
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                chunk = b""
            output += chunk
            if chunk:
                continue
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(wait_status)
            break
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(master)
        raise AssertionError(f"the program did not end by itself; it wrote {output[-300:]!r}")
    while True:  # what is still buffered
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    try:
        terminal_mode = termios.tcgetattr(master)
    except termios.error:
        terminal_mode = None
    os.close(master)
    return shown(output), status, terminal_mode
