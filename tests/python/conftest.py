"""What the Python package's tests share: the tool to compare with, small packed files, and
runs of ``python -m vorl``."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

# abcabcabc packed, and what it decodes to; ABCDE packed (the tool's worked examples).
ABC_PACKED = bytes.fromhex("0D000000 F7 616263 EEF3 00000000")
ABC_PLAIN = bytes.fromhex("616263616263616263 00000000")
ABCDE_PACKED = bytes.fromhex("08000000 FF 4142434445 000000")


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("VORL_TOOL")
    if not path:
        pytest.skip("needs VORL_TOOL, the built Vorl")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def corpus():
    folder = os.environ.get("VORL_CORPUS", "")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".swp")) if os.path.isdir(
        folder) else []
    return [os.path.join(folder, name) for name in names]


def tool_output(tool, source, folder):
    """What the tool writes for `source`, run as if it lay in `folder` (its output lands
    there, and is removed once read), with no terminal."""
    subprocess.run([os.path.join(folder, "Vorl"), source], executable=tool, cwd=folder,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True,
                   timeout=120)
    base = os.path.splitext(os.path.basename(source))[0]
    extension = ".vrl" if source.lower().endswith(".swp") else ".swp"
    output = os.path.join(folder, base + extension)
    with open(output, "rb") as f:
        written = f.read()
    os.remove(output)  # so that the next run finds the name free
    return written


def run_batch(*args, cwd=None, **popen):
    """Runs python -m vorl with `args`, with no terminal; returns the completed process."""
    return subprocess.run([sys.executable, "-m", "vorl", *args], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                          start_new_session=True, **popen)


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The file system shim (tests/cli/file_system_shim.c): its path, for LD_PRELOAD, which
    splits at blanks and colons: where the checkout's path has one, a copy's path that has
    none."""
    path = os.environ.get("VORL_SHIM_LIBRARY")
    if not path:
        pytest.skip("needs VORL_SHIM_LIBRARY, the built file system shim")
    path = os.path.abspath(path)
    splits = lambda name: any(c in name for c in " \t:")
    if splits(path):
        folder = str(tmp_path_factory.mktemp("shim"))
        if splits(folder):
            folder = tempfile.mkdtemp(dir="/tmp")
        path = shutil.copy(path, os.path.join(folder, "file_system_shim.so"))
    return path


def run_batch_on_terminal(*args, cwd=None):
    """Runs python -m vorl with its standard error on a pseudo-terminal of the test's own;
    returns the exit status and everything the terminal received."""
    main, side = os.openpty()
    batch = subprocess.Popen([sys.executable, "-m", "vorl", *args], cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=side,
                             start_new_session=True)
    os.close(side)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return batch.wait(timeout=60), shown


class HeldBatch:
    """python -m vorl held by the shim once its only conversion wrote its output to disk,
    before the input is checked and the output put in place, until release()."""

    def __init__(self, shim, words, *args, cwd=None, jobs=1):
        self.hold = os.path.join(cwd or os.getcwd(), "hold")
        if "pause-" not in words:
            words += " hold"
        env = dict(os.environ, LD_PRELOAD=shim, VORL_SHIM=words, VORL_HOLD=self.hold)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vorl", "-j", str(jobs), *args], cwd=cwd, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.hold):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("the batch was never held: %r" % (self.process.communicate(),))
            time.sleep(0.01)

    def wait_for_hold(self):
        """Waits until the batch is held again, at the next place its words hold it."""
        deadline = time.monotonic() + 60
        while not os.path.exists(self.hold):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("the batch was not held again: %r"
                                     % (self.process.communicate(),))
            time.sleep(0.01)

    def go_on(self):
        """Lets the batch go on to where it is held next."""
        os.remove(self.hold)
        while os.path.exists(self.hold):
            time.sleep(0.01)
        time.sleep(0.05)  # every thread held there has seen the hold gone
        self.wait_for_hold()

    def release(self):
        """Lets the batch go on; returns its exit status and what it said."""
        os.remove(self.hold)
        _, said = self.process.communicate(timeout=120)
        return self.process.returncode, said

    def signal(self, number):
        """Sends a signal while held; returns the exit status."""
        self.process.send_signal(number)
        self.process.communicate(timeout=60)
        return self.process.returncode
