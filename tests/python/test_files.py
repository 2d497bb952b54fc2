"""python -m vorl and vorl.convert_file against what can go wrong around a file: inputs that are
outputs, outputs shared, modes and owners, neighbours in a shared folder, signals, changes the
times cannot see, special files, names that act on a terminal."""
import errno
import mmap
import os
import random
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

import vorl
from conftest import ABC_PACKED, ABC_PLAIN, HeldBatch, run_batch, run_batch_on_terminal

NOBODY = 65534
PLAIN = random.Random(7).randbytes(200_000)
PACKED = vorl.pack(PLAIN)


def write(path, data):
    path.write_bytes(data)
    return str(path)


def others(folder, *keep):
    """What the folder holds besides `keep`: leftovers of a conversion."""
    return sorted(set(os.listdir(folder)) - set(keep))


@pytest.mark.parametrize("order", [("a.swp", "a.vrl"), ("a.vrl", "a.swp")])
def test_an_input_that_is_another_inputs_output_is_refused(tmp_path, order):
    write(tmp_path / "a.swp", b"a newer texture")
    write(tmp_path / "a.vrl", PACKED)
    write(tmp_path / "b.swp", PLAIN)
    result = run_batch("-f", "-j", "1", *order, "b.swp", cwd=tmp_path)
    assert result.returncode == 1
    assert (tmp_path / "a.swp").read_bytes() == b"a newer texture"
    assert (tmp_path / "a.vrl").read_bytes() == PACKED
    assert (tmp_path / "b.vrl").read_bytes() == PACKED  # the rest of the batch goes on
    said = result.stderr.decode()
    assert "vorl: a.swp: its output a.vrl is the input a.vrl of this batch; skipped" in said
    assert "vorl: a.vrl: its output a.swp is the input a.swp of this batch; skipped" in said
    assert said.endswith("vorl: 1 of 3 files converted, 2 refused\n")


@pytest.mark.parametrize("force", [False, True])
def test_two_inputs_with_one_output_are_refused(tmp_path, force):
    (tmp_path / "d1").mkdir()
    (tmp_path / "d2").mkdir()
    (tmp_path / "out").mkdir()
    write(tmp_path / "d1" / "x.swp", PLAIN)
    write(tmp_path / "d2" / "x.swp", b"another texture")
    write(tmp_path / "a.swp", PLAIN)
    write(tmp_path / "a.SWP", b"another texture")
    flags = ["-f"] if force else []
    result = run_batch(*flags, "-o", "out", "d1/x.swp", "d2/x.swp", cwd=tmp_path)
    assert result.returncode == 1
    assert os.listdir(tmp_path / "out") == []
    said = result.stderr.decode()
    assert "vorl: d1/x.swp: its output out/x.vrl is also that of d2/x.swp; skipped" in said
    assert "vorl: d2/x.swp: its output out/x.vrl is also that of d1/x.swp; skipped" in said
    result = run_batch(*flags, "a.swp", "a.SWP", cwd=tmp_path)
    assert result.returncode == 1
    assert not (tmp_path / "a.vrl").exists()
    assert b"a.SWP: its output a.vrl is also that of a.swp; skipped" in result.stderr


def test_one_file_named_twice_is_converted_once(tmp_path):
    write(tmp_path / "a.swp", PLAIN)
    result = run_batch("a.swp", "./a.swp", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "a.vrl").read_bytes() == PACKED
    assert b"./a.swp: the same file as a.swp; converted once" in result.stderr


def test_a_replaced_output_passes_on_its_permission_bits_and_owner_only(tmp_path):
    source = write(tmp_path / "t.swp", PLAIN)
    output = write(tmp_path / "t.vrl", b"old")
    os.chmod(output, 0o6777)
    if os.geteuid() == 0:
        os.chown(output, NOBODY, NOBODY)
    assert run_batch("-f", source).returncode == 0
    status = os.stat(output)
    assert stat.S_IMODE(status.st_mode) == 0o777
    if os.geteuid() == 0:
        assert (status.st_uid, status.st_gid) == (NOBODY, NOBODY)
    assert (tmp_path / "t.vrl").read_bytes() == PACKED


def test_a_link_swapped_for_the_temporary_file_is_never_placed(tmp_path, shim):
    victim = write(tmp_path / "victim", b"private")
    os.chmod(victim, 0o600)
    write(tmp_path / "t.swp", PLAIN)
    for old in (None, b"the old output"):
        if old is not None:
            write(tmp_path / "t.vrl", old)
        held = HeldBatch(shim, "no-links", "-f", "t.swp", cwd=tmp_path)
        (temp,) = [name for name in os.listdir(tmp_path) if name.startswith(".vorl-")]
        os.symlink(victim, tmp_path / "link")
        os.rename(tmp_path / "link", tmp_path / temp)
        status, said = held.release()
        assert status == 1, (old, said)
        assert (tmp_path / "victim").read_bytes() == b"private"
        assert stat.S_IMODE(os.stat(victim).st_mode) == 0o600
        if old is None:
            assert not os.path.lexists(tmp_path / "t.vrl")
        else:
            assert not os.path.islink(tmp_path / "t.vrl")
            assert (tmp_path / "t.vrl").read_bytes() == old
        os.remove(tmp_path / temp)


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
@pytest.mark.parametrize("words", ["", "no-links"])
def test_a_signal_leaves_the_old_output_and_no_temporary_file(tmp_path, shim, words, number):
    write(tmp_path / "t.swp", PLAIN)
    write(tmp_path / "t.vrl", b"the old output")
    held = HeldBatch(shim, words, "-f", "t.swp", cwd=tmp_path)
    assert held.signal(number) == -number
    left = others(tmp_path, "t.swp", "t.vrl", "hold")
    if words and number == signal.SIGKILL:  # a named file, and nothing runs to remove it
        assert len(left) == 1 and left[0].startswith(".vorl-"), left
    else:
        assert left == []
    assert (tmp_path / "t.vrl").read_bytes() == b"the old output"


def test_the_output_is_on_disk_before_it_is_placed_and_one_that_appears_is_kept(tmp_path, shim):
    # Held inside the write-out of the new file: nothing stands under the output's name yet.
    # An output made meanwhile is kept, also where names are claimed by an exclusive create.
    for words in ("", "no-links"):
        write(tmp_path / "t.swp", PLAIN)
        held = HeldBatch(shim, words, "t.swp", cwd=tmp_path)
        assert not os.path.lexists(tmp_path / "t.vrl"), words
        write(tmp_path / "t.vrl", b"another program's")
        status, said = held.release()
        assert status == 1, words
        assert b"vorl: t.swp: t.vrl appeared while converting; it was left as it was" in said
        assert (tmp_path / "t.vrl").read_bytes() == b"another program's"
        assert others(tmp_path, "t.swp", "t.vrl") == [], words
        held = HeldBatch(shim, words, "-f", "t.swp", cwd=tmp_path)
        assert (tmp_path / "t.vrl").read_bytes() == b"another program's"
        assert held.release()[0] == 0
        assert (tmp_path / "t.vrl").read_bytes() == PACKED
        os.remove(tmp_path / "t.vrl")


@pytest.mark.parametrize("size, at", [(200_000, 101), (200_001, -1), (200_003, -2)],
                         ids=["a byte in the first page", "the last byte of an odd length",
                              "a byte in the last, partial word"])
def test_a_change_that_the_times_cannot_see_writes_nothing(tmp_path, shim, size, at):
    source = write(tmp_path / "t.swp", random.Random(8).randbytes(size))
    with open(source, "r+b") as f:
        mapping = mmap.mmap(f.fileno(), 0)
        mapping[at - 1 if at < 0 else at + 1] ^= 0xFF  # its page dirty before the batch reads it
        before = os.stat(source)
        held = HeldBatch(shim, "", "t.swp", cwd=tmp_path)
        mapping[at] ^= 0xFF  # in bytes the conversion has read
        after = os.stat(source)
        status, said = held.release()
        mapping.close()
    assert (after.st_size, after.st_mtime_ns, after.st_ctime_ns) == \
        (before.st_size, before.st_mtime_ns, before.st_ctime_ns)
    assert status == 1
    assert b"vorl: t.swp: changed while it was being read; nothing written" in said
    assert others(tmp_path, "t.swp") == []


def test_an_empty_claim_is_not_left_where_the_rename_fails(tmp_path, shim):
    write(tmp_path / "t.swp", PLAIN)
    env = dict(os.environ, LD_PRELOAD=shim, VORL_SHIM="no-links no-rename")
    result = run_batch("t.swp", cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert b"vorl: t.swp: t.vrl: Input/output error" in result.stderr
    assert others(tmp_path, "t.swp") == []


def test_special_files_are_refused_at_once(tmp_path):
    os.mkfifo(tmp_path / "x.swp")
    os.symlink("/dev/zero", tmp_path / "z.swp")
    os.mkdir(tmp_path / "d.vrl")
    result = run_batch("x.swp", "z.swp", "d.vrl", cwd=tmp_path)  # a hang times out
    assert result.returncode == 1
    for name in (b"x.swp", b"z.swp"):
        assert b"vorl: %s: not a regular file" % name in result.stderr, result.stderr
    assert b"vorl: d.vrl: a folder (-r converts what it holds); skipped" in result.stderr
    assert others(tmp_path, "x.swp", "z.swp", "d.vrl") == []


def test_names_are_escaped_on_a_terminal_and_pass_to_a_pipe(tmp_path):
    name = "\x1b]0;owned\x07\x1b[2J.txt"
    status, shown = run_batch_on_terminal(name, cwd=tmp_path)
    assert status == 1
    assert b"vorl: \\x1B]0;owned\\x07\\x1B[2J.txt: neither .swp nor .vrl; skipped" in shown
    assert b"\x1b]" not in shown and b"\x1b[2J" not in shown
    result = run_batch(name, cwd=tmp_path)
    assert name.encode() + b": neither" in result.stderr


def test_a_header_of_two_gibibytes_is_damage_within_little_memory(tmp_path):
    cut = bytes.fromhex("FFFFFF7F") + ABC_PACKED[4:]  # 14 bytes that say 2^31 - 1
    program = ("import resource, vorl, sys\n"
               "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
               "try:\n    vorl.unpack(sys.stdin.buffer.read())\n"
               "except vorl.DamagedError as e:\n    sys.stdout.buffer.write(e.partial)\n")
    result = subprocess.run([sys.executable, "-c", program], input=cut, capture_output=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ABC_PLAIN
    source = write(tmp_path / "t.vrl", cut)
    result = subprocess.run(
        [sys.executable, "-m", "vorl", source], capture_output=True, timeout=60,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30)))
    assert result.returncode == 1
    assert b"damaged or cut short" in result.stderr
    assert (tmp_path / "t.swp").read_bytes() == ABC_PLAIN


def test_a_negative_header_is_damage_for_the_tool_the_module_and_the_batch(tool, tmp_path):
    packed = bytes.fromhex("FFFFFFFF 01 41")
    with pytest.raises(vorl.DamagedError):
        vorl.unpack(packed)
    source = write(tmp_path / "n.vrl", packed)
    assert run_batch(source).returncode == 1
    (tmp_path / "n.swp").unlink()
    run = subprocess.run([os.path.join(str(tmp_path), "Vorl"), source], executable=tool,
                         stdin=subprocess.DEVNULL, capture_output=True, start_new_session=True,
                         timeout=60)
    assert run.returncode == 1 and b"is damaged or cut short" in run.stdout


def test_convert_file_returns_only_when_written_and_raises_everything_else(tmp_path):
    source = write(tmp_path / "t.swp", PLAIN)
    output = str(tmp_path / "out.vrl")
    assert vorl.convert_file(source, output) == output
    assert (tmp_path / "out.vrl").read_bytes() == PACKED
    write(tmp_path / "out.vrl", b"old")
    with pytest.raises(vorl.OutputKeptError) as kept:
        vorl.convert_file(source, output)
    assert isinstance(kept.value, FileExistsError)
    assert (kept.value.errno, kept.value.filename) == (errno.EEXIST, output)
    assert (tmp_path / "out.vrl").read_bytes() == b"old"
    assert vorl.convert_file(source, tmp_path / "out.vrl", replace=True) == tmp_path / "out.vrl"
    assert (tmp_path / "out.vrl").read_bytes() == PACKED
    cut = write(tmp_path / "cut.vrl", ABC_PACKED[:9])
    with pytest.raises(vorl.DamagedError) as damaged:
        vorl.convert_file(cut, tmp_path / "cut.swp")
    assert damaged.value.filename == cut and damaged.value.partial is None
    with pytest.raises(vorl.DamagedError) as unpacked:
        vorl.unpack(ABC_PACKED[:9])
    assert (tmp_path / "cut.swp").read_bytes() == unpacked.value.partial  # written all the same
    with pytest.raises(ValueError):
        vorl.convert_file(write(tmp_path / "t.txt", PLAIN), output)
    for output in (tmp_path / "m.vrl", tmp_path / "out.vrl"):  # free, and taken
        with pytest.raises(FileNotFoundError) as missing:
            vorl.convert_file(tmp_path / "missing.swp", output)
        assert missing.value.filename == str(tmp_path / "missing.swp")
    (tmp_path / "d.swp").mkdir()
    with pytest.raises(IsADirectoryError, match="not a regular file") as folder:
        vorl.convert_file(tmp_path / "d.swp", tmp_path / "d.vrl")
    assert folder.value.filename == str(tmp_path / "d.swp")
    assert others(tmp_path, "t.swp", "t.txt", "out.vrl", "cut.vrl", "cut.swp", "d.swp") == []


@pytest.mark.parametrize("output", ["t.swp", "./t.swp", "hard.swp", "link.swp"])
def test_an_input_is_never_written_over_itself(tmp_path, output):
    source = write(tmp_path / "t.swp", PLAIN)
    os.link(source, tmp_path / "hard.swp")
    os.symlink("t.swp", tmp_path / "link.swp")
    # The name itself, another spelling, another link: the same file, refused before anything
    # is written. A symbolic link is the exception that is no exception: the link is replaced,
    # its target left alone.
    if output == "link.swp":
        vorl.convert_file(source, tmp_path / output, replace=True)
        assert not os.path.islink(tmp_path / "link.swp")
        assert (tmp_path / "t.swp").read_bytes() == PLAIN
        return
    with pytest.raises(vorl.SameFileError) as same:
        vorl.convert_file(source, os.path.join(str(tmp_path), output), replace=True)
    assert same.value.filename == os.path.join(str(tmp_path), output)
    assert (tmp_path / "t.swp").read_bytes() == PLAIN
    assert others(tmp_path, "t.swp", "hard.swp", "link.swp") == []


def test_a_packed_file_that_is_its_own_output_through_a_link_is_refused(tmp_path):
    # The input is a link to what would be its output: replacing that would lose the input.
    write(tmp_path / "t.vrl", PACKED)
    os.symlink("t.vrl", tmp_path / "u.vrl")
    with pytest.raises(vorl.SameFileError):
        vorl.convert_file(tmp_path / "u.vrl", tmp_path / "t.vrl", replace=True)
    assert (tmp_path / "t.vrl").read_bytes() == PACKED


def test_errors_name_the_file_they_concern(tmp_path):
    source = write(tmp_path / "t.swp", PLAIN)
    os.chmod(source, 0)
    if os.geteuid() != 0:  # root reads whatever the mode
        with pytest.raises(PermissionError) as refused:
            vorl.convert_file(source, tmp_path / "t.vrl")
        assert refused.value.filename == source
    os.chmod(source, 0o644)
    with pytest.raises(FileNotFoundError) as missing:
        vorl.convert_file(source, tmp_path / "no folder" / "t.vrl")
    assert missing.value.filename == str(tmp_path / "no folder" / "t.vrl")


def test_a_name_that_is_only_the_extension_is_converted_by_every_way_in(tool, tmp_path):
    # ".swp" is a plain input with an empty base name for the tool, the module and the batch.
    write(tmp_path / ".swp", PLAIN)
    assert run_batch(".swp", cwd=tmp_path).returncode == 0
    assert (tmp_path / ".vrl").read_bytes() == PACKED
    os.remove(tmp_path / ".vrl")
    vorl.convert_file(tmp_path / ".swp", tmp_path / ".vrl")
    assert (tmp_path / ".vrl").read_bytes() == PACKED
    os.remove(tmp_path / ".vrl")
    run = subprocess.run([os.path.join(str(tmp_path), "Vorl"), ".swp"], executable=tool,
                         cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                         start_new_session=True, timeout=60)
    assert run.returncode == 0, run.stdout
    assert (tmp_path / ".vrl").read_bytes() == PACKED


def test_a_signal_while_names_are_exchanged_keeps_another_programs_file(tmp_path, shim):
    # Another program saves its own output after the batch looked; the exchange brings that file
    # to the temporary name, and a signal before it is put back must put it back, not remove it.
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    write(tmp_path / "in" / "t.swp", PLAIN)
    write(tmp_path / "out" / "t.vrl", b"the old output")
    held = HeldBatch(shim, "hold pause-exchange", "-f", "-o", "out", "in/t.swp", cwd=tmp_path)
    write(tmp_path / "out" / "new", b"another program's")
    os.rename(tmp_path / "out" / "new", tmp_path / "out" / "t.vrl")
    held.go_on()  # now held right after the exchange
    assert held.signal(signal.SIGTERM) == -signal.SIGTERM
    assert (tmp_path / "out" / "t.vrl").read_bytes() == b"another program's"
    assert others(tmp_path / "out", "t.vrl") == []


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_right_after_the_name_is_claimed_leaves_no_empty_claim(tmp_path, shim, number):
    write(tmp_path / "t.swp", PLAIN)
    held = HeldBatch(shim, "no-links pause-claim", "t.swp", cwd=tmp_path)
    assert (tmp_path / "t.vrl").read_bytes() == b""  # the claim, made, and not yet known
    held.process.send_signal(number)
    time.sleep(0.2)
    assert held.process.poll() is None  # the handler waits for the claim to be known
    os.remove(held.hold)
    held.process.communicate(timeout=60)
    assert held.process.returncode == -number
    # The conversion's thread goes on while the handler runs: it may have put its whole file
    # in place meanwhile. Never the empty claim, never a temporary file.
    left = others(tmp_path, "t.swp", "hold")
    assert left in ([], ["t.vrl"])
    if left:
        assert (tmp_path / "t.vrl").read_bytes() == PACKED
        os.remove(tmp_path / "t.vrl")
    # And the next batch converts it, rather than keeping an empty file.
    assert run_batch("t.swp", cwd=tmp_path).returncode == 0
    assert (tmp_path / "t.vrl").read_bytes() == PACKED


def test_a_signal_cleans_up_after_more_conversions_at_once_than_one_chunk_of_slots(tmp_path, shim):
    count = 300
    for k in range(count):
        write(tmp_path / f"t{k}.swp", PLAIN[:1000 + k])
    held = HeldBatch(shim, "no-links", "-f", *[f"t{k}.swp" for k in range(count)], cwd=tmp_path,
                     jobs=count)
    deadline = time.monotonic() + 60
    while len([n for n in os.listdir(tmp_path) if n.startswith(".vorl-")]) < count:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert held.signal(signal.SIGTERM) == -signal.SIGTERM
    assert others(tmp_path, "hold", *[f"t{k}.swp" for k in range(count)]) == []


def test_a_forked_child_that_ends_by_a_signal_leaves_its_parents_files_alone(tmp_path, shim):
    write(tmp_path / "t.swp", PLAIN)
    program = """if True:
        import os, signal, sys, threading, time, vorl
        folder = sys.argv[1]
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(
            vorl.convert_file(os.path.join(folder, "t.swp"), os.path.join(folder, "t.vrl"))))
        worker.start()
        while not os.path.exists(os.path.join(folder, "hold")):
            time.sleep(0.01)
        child = os.fork()
        if child == 0:
            os.kill(os.getpid(), signal.SIGTERM)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status
        os.remove(os.path.join(folder, "hold"))
        worker.join()
        print(outcome)
    """
    env = dict(os.environ, LD_PRELOAD=shim, VORL_SHIM="no-links hold",
               VORL_HOLD=str(tmp_path / "hold"))
    result = subprocess.run([sys.executable, "-c", program, str(tmp_path)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "t.vrl").read_bytes() == PACKED
    assert others(tmp_path, "t.swp", "t.vrl") == []


def test_threads_and_processes_replacing_one_output_leave_nothing_and_lose_only_as_said(tmp_path):
    source = write(tmp_path / "a.swp", PLAIN[:20_000])
    packed = vorl.pack(PLAIN[:20_000])
    program = """if True:
        import os, sys, threading, vorl
        source, output, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
        errors = []
        def replace():
            for _ in range(rounds):
                try:
                    vorl.convert_file(source, output, replace=True)
                except vorl.OutputAppearedError:
                    pass  # another writer placed its file first: said, and nothing left
                except Exception as error:
                    errors.append(repr(error))
        threads = [threading.Thread(target=replace) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(errors)
        sys.exit(1 if errors else 0)
    """
    runs = [subprocess.Popen([sys.executable, "-c", program, source, str(tmp_path / "a.vrl"),
                              "60"], stdout=subprocess.PIPE, text=True) for _ in range(4)]
    for run in runs:
        said, _ = run.communicate(timeout=300)
        assert run.returncode == 0, said
    assert others(tmp_path, "a.swp", "a.vrl") == []
    assert (tmp_path / "a.vrl").read_bytes() == packed


def test_two_outputs_that_are_one_file_through_a_bind_mount_are_refused(tmp_path):
    unshare = shutil.which("unshare")
    probe = subprocess.run([unshare, "-rm", "true"], capture_output=True) if unshare else None
    if probe is None or probe.returncode != 0:
        pytest.skip("needs unshare, allowed to make a mount namespace")
    for folder in ("m1", "m2", "in1", "in2"):
        (tmp_path / folder).mkdir()
    write(tmp_path / "in1" / "a.swp", PLAIN)
    write(tmp_path / "in2" / "a.SWP", b"another texture")
    # The outputs go beside their inputs: m1/a.vrl and m2/a.vrl, one file through the mount.
    os.rename(tmp_path / "in1" / "a.swp", tmp_path / "m1" / "a.swp")
    script = ('mount --bind m1 m2 && mv in2/a.SWP m2/ && '
              f'{shlex.quote(sys.executable)} -m vorl -f -j 1 m1/a.swp m2/a.SWP')
    result = subprocess.run([unshare, "-rm", "sh", "-c", script], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 1, result.stderr
    assert b"m2/a.SWP: its output m2/a.vrl is also that of m1/a.swp; skipped" in result.stderr
    assert not (tmp_path / "m1" / "a.vrl").exists()


def test_usage_errors_show_names_escaped_on_a_terminal(tmp_path):
    for args in (["t.swp", "-\x1b]0;owned\x07\x1b[2J.swp"], ["-o", "\x1b]0;owned\x07", "t.swp"]):
        status, shown = run_batch_on_terminal(*args, cwd=tmp_path)
        assert status == 2
        assert b"\\x1B]0;owned\\x07" in shown, shown
        assert b"\x1b]" not in shown and b"\x1b[2J" not in shown


def test_ctrl_c_twice_stops_the_running_conversion_promptly_and_leaves_nothing(tmp_path):
    names = []
    for k in range(3):
        names.append(write(tmp_path / f"big{k}.swp", random.Random(k).randbytes(48_000_000)))
    batch = subprocess.Popen([sys.executable, "-m", "vorl", "-j", "1", *names], cwd=tmp_path,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    time.sleep(0.3)
    batch.send_signal(signal.SIGINT)
    time.sleep(0.5)
    if batch.poll() is None:
        batch.send_signal(signal.SIGINT)
    _, said = batch.communicate(timeout=60)
    assert batch.returncode == -signal.SIGINT, said
    assert b"Traceback" not in said
    # The conversion that ran stopped at its next step: the last input was never reached.
    assert not (tmp_path / "big2.vrl").exists()
    assert others(tmp_path, *[os.path.basename(n) for n in names], "big0.vrl", "big1.vrl") == []


def test_kill_9_after_the_exchange_leaves_the_new_output_and_the_old_under_a_hidden_name(
        tmp_path, shim):
    write(tmp_path / "t.swp", PLAIN)
    write(tmp_path / "t.vrl", b"the old output")
    held = HeldBatch(shim, "pause-exchange", "-f", "t.swp", cwd=tmp_path)
    assert held.signal(signal.SIGKILL) == -signal.SIGKILL
    assert (tmp_path / "t.vrl").read_bytes() == PACKED
    (left,) = others(tmp_path, "t.swp", "t.vrl", "hold")
    assert left.startswith(".vorl-")
    assert (tmp_path / left).read_bytes() == b"the old output"


def test_a_batch_whose_disk_cannot_be_flushed_places_nothing_and_says_so(tmp_path, shim):
    # The batch's conversions reach the disk together; when that flush fails, none of them is
    # put in place, and each says why.
    names = [write(tmp_path / f"t{k}.swp", PLAIN[:5000 + k]) for k in range(20)]
    write(tmp_path / "t0.vrl", b"the old output")
    env = dict(os.environ, LD_PRELOAD=shim, VORL_SHIM="syncfs-eio")
    result = run_batch("-f", "-j", "3", *names, cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert result.stderr.count(b": Input/output error\n") == 20, result.stderr
    assert (tmp_path / "t0.vrl").read_bytes() == b"the old output"
    assert others(tmp_path, *[os.path.basename(n) for n in names], "t0.vrl") == []


def test_a_batch_of_many_files_at_once_converts_each_as_one_alone_does(tmp_path):
    # Many conversions wait for the disk together: every output is the one a single
    # conversion makes, and nothing else is left.
    names = [write(tmp_path / f"t{k}.swp", PLAIN[k * 997:k * 997 + 3000 + k]) for k in range(150)]
    result = run_batch("-j", "2", *names, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for k, name in enumerate(names):
        assert (tmp_path / f"t{k}.vrl").read_bytes() == vorl.pack(PLAIN[k * 997:k * 997 + 3000 + k])
    assert len(others(tmp_path)) == 300


def test_a_batch_reports_an_output_only_after_its_data_and_its_name_reached_the_disk(tmp_path):
    strace = shutil.which("strace")
    if strace is None or subprocess.run([strace, "-o", os.devnull, "true"]).returncode != 0:
        pytest.skip("needs strace, allowed to trace")
    names = [write(tmp_path / f"t{k}.swp", PLAIN[:4000 + k]) for k in range(60)]
    log = str(tmp_path / "trace")
    result = subprocess.run([strace, "-f", "-o", log, "-e", "signal=none", "-e",
                             "trace=syncfs,fsync,linkat,renameat2,rename,write",
                             sys.executable, "-m", "vorl", "-j", "2", *names], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    with open(log) as trace:
        lines = [line.split(None, 1)[1] for line in trace.read().splitlines()
                 if " " in line and "resumed>" not in line]
    flushes = [k for k, line in enumerate(lines) if line.startswith("syncfs(")]
    summary = next(k for k, line in enumerate(lines) if "files converted" in line)
    for name in names:
        output = os.path.basename(name)[:-4] + ".vrl"
        placed = next(k for k, line in enumerate(lines)
                      if line.startswith(("linkat(", "rename")) and output in line)
        # A flush of the file system after the data were written and before they were placed,
        # and one after the name was made and before the batch said it was done.
        assert any(k < placed for k in flushes), (output, lines)
        assert any(placed < k < summary for k in flushes), (output, lines)
    # Shared: a flush serves many files, and the data of one group with the names of another.
    assert len(flushes) <= len(names) // 4, len(flushes)
