"""python -m vorl: a batch of files, kept outputs, -f, -o, damage, interruption, usage."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import vorl
from conftest import ABC_PACKED, run_batch, run_batch_on_terminal


def make_textures(folder, count, size=20_000):
    names = []
    for k in range(count):
        name = os.path.join(folder, f"tex{k:02d}.swp" if k % 2 else f"TEX{k:02d}.SWP")
        with open(name, "wb") as f:
            f.write(random.Random(k).randbytes(size // 2) + bytes(size // 2))
        names.append(name)
    return names


def read(name):
    with open(name, "rb") as f:
        return f.read()


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith(".vorl-")]


def test_a_batch_packs_beside_each_input_and_unpacks_back(tmp_path):
    names = make_textures(str(tmp_path), 50)
    result = run_batch("-j", "4", *names)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    assert result.stderr.endswith(b"50 of 50 files converted\n")
    packed = [os.path.splitext(name)[0] + ".vrl" for name in names]  # in lower case
    for name, output in zip(names, packed):
        assert read(output) == vorl.pack(read(name)), output
    for name in names:
        os.remove(name)
    result = run_batch("-q", *packed)
    assert result.returncode == 0 and result.stderr == b""
    for name, output in zip(names, packed):
        assert read(os.path.splitext(output)[0] + ".swp") == vorl.unpack(read(output))
    assert leftovers(str(tmp_path)) == []


def test_existing_outputs_are_kept_unless_forced(tmp_path):
    names = make_textures(str(tmp_path), 3)
    kept = os.path.splitext(names[1])[0] + ".vrl"
    with open(kept, "wb") as f:
        f.write(b"mine")
    result = run_batch(*names)
    assert result.returncode == 0  # kept by choice: nothing went wrong
    assert b"vorl: %s: kept %s, which exists (-f replaces it)\n" % (
        names[1].encode(), kept.encode()) in result.stderr
    assert result.stderr.endswith(b"vorl: 2 of 3 files converted, 1 kept\n")
    assert read(kept) == b"mine"
    assert run_batch("-q", *names).stderr == b""
    result = run_batch("-f", *names)
    assert result.returncode == 0
    assert read(kept) == vorl.pack(read(names[1]))


def test_outputs_go_into_a_folder_and_times_follow_the_packed_file(tmp_path):
    source = tmp_path / "wall.vrl"
    source.write_bytes(ABC_PACKED)
    os.utime(source, ns=(10**18, 1_234_567_890_123_456_789))
    (tmp_path / "out").mkdir()
    result = run_batch("-o", str(tmp_path / "out"), str(source))
    assert result.returncode == 0, result.stderr
    assert os.stat(tmp_path / "out" / "wall.swp").st_mtime_ns == 1_234_567_890_123_456_789


def test_damaged_inputs_and_other_names_are_reported(tmp_path):
    cut = tmp_path / "cut.vrl"
    cut.write_bytes(ABC_PACKED[:9])
    other = tmp_path / "notes.txt"
    other.write_bytes(b"hello")
    result = run_batch(str(cut), str(other))
    assert result.returncode == 1
    assert b"cut.vrl: damaged or cut short" in result.stderr
    assert b"notes.txt: neither .swp nor .vrl; skipped" in result.stderr
    assert read(str(tmp_path / "cut.swp")) == b"abc"
    assert not (tmp_path / "notes.vrl").exists()


def test_a_name_skipped_alone_fails_the_batch(tmp_path):
    (tmp_path / "notes.txt").write_bytes(b"hello")
    result = run_batch("-q", "notes.txt", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == b"vorl: notes.txt: neither .swp nor .vrl; skipped\n"


def test_usage(tmp_path):
    assert run_batch().returncode == 2
    for wrong in (["-j", "0"], ["-j", "x"], ["-o", str(tmp_path / "none")]):
        result = run_batch(*wrong, "a.swp")
        assert result.returncode == 2, wrong
        assert result.stderr.startswith(b"usage: python -m vorl"), wrong
    assert b"-o %s: not a folder" % str(tmp_path / "none").encode() in result.stderr
    result = run_batch("-h")
    assert result.returncode == 0 and b"python -m vorl" in result.stdout
    assert b"kept because its output exists" in result.stdout
    result = run_batch("--version")
    assert result.returncode == 0 and result.stdout == b"vorl %s\n" % vorl.__version__.encode()


@pytest.mark.parametrize("words", ["", "no-links"])
def test_interrupt_ends_the_batch_and_leaves_nothing_half_written(tmp_path, shim, words):
    # Also where the temporary files have names, which the extension's handlers remove on the
    # signals it takes: Ctrl+C stays Python's.
    names = make_textures(str(tmp_path), 40, size=3_000_000)
    env = dict(os.environ, LD_PRELOAD=shim, VORL_SHIM=words)
    batch = subprocess.Popen([sys.executable, "-m", "vorl", "-j", "2", *names],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + 60
    while not any(name.endswith(".vrl") for name in os.listdir(tmp_path)):
        assert time.monotonic() < deadline and batch.poll() is None
        time.sleep(0.01)
    batch.send_signal(signal.SIGINT)
    assert batch.wait(timeout=120) == -signal.SIGINT
    written = [name for name in os.listdir(tmp_path) if name.endswith(".vrl")]
    assert 0 < len(written) < len(names)
    for output in written:  # whole, or not there at all
        source = [name for name in names
                  if os.path.basename(os.path.splitext(name)[0]) + ".vrl" == output][0]
        assert read(str(tmp_path / output)) == vorl.pack(read(source)), output
    assert leftovers(str(tmp_path)) == []


def test_progress_line_on_a_terminal(tmp_path):
    names = make_textures(str(tmp_path), 6)
    status, shown = run_batch_on_terminal("-j", "2", *names)
    assert status == 0
    assert b"\r[********************] 6/6 files, 0.1 MB" in shown
    assert shown.endswith(b"6 of 6 files converted\r\n")


def test_folders_are_walked_with_r_and_refused_without(tmp_path):
    (tmp_path / "tex" / "sub").mkdir(parents=True)
    (tmp_path / "tex" / "sub" / "a.swp").write_bytes(b"a texture")
    (tmp_path / "tex" / "B.VRL").write_bytes(vorl.pack(b"another"))
    (tmp_path / "tex" / "notes.txt").write_bytes(b"not a texture")
    result = run_batch("tex", cwd=tmp_path)
    assert result.returncode == 1
    assert b"vorl: tex: a folder (-r converts what it holds); skipped" in result.stderr
    result = run_batch("-r", "tex", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "tex" / "sub" / "a.vrl").read_bytes() == vorl.pack(b"a texture")
    assert (tmp_path / "tex" / "B.swp").read_bytes().startswith(b"another")
    assert result.stderr.endswith(b"vorl: 2 of 2 files converted\n")


def test_t_tests_packed_files_and_writes_nothing(tmp_path):
    (tmp_path / "whole.vrl").write_bytes(vorl.pack(b"a texture" * 100))
    (tmp_path / "cut.vrl").write_bytes(vorl.pack(b"a texture" * 100)[:20])
    (tmp_path / "plain.swp").write_bytes(b"a texture")
    result = run_batch("-t", "whole.vrl", "cut.vrl", "plain.swp", cwd=tmp_path)
    assert result.returncode == 1
    said = result.stderr.decode()
    assert "vorl: cut.vrl: damaged or cut short\n" in said
    assert "vorl: plain.swp: not a packed file (-t tests .vrl files); skipped\n" in said
    assert said.endswith("vorl: 1 of 3 files tested whole, 1 damaged, 1 refused\n")
    assert sorted(os.listdir(tmp_path)) == ["cut.vrl", "plain.swp", "whole.vrl"]
    assert run_batch("-t", "whole.vrl", cwd=tmp_path).returncode == 0


def test_c_and_dash_convert_onto_standard_output_as_gzip_does(tmp_path):
    plain = b"a texture" * 300
    packed = vorl.pack(plain)
    (tmp_path / "a.swp").write_bytes(plain)
    (tmp_path / "B.VRL").write_bytes(packed)
    (tmp_path / "cut.vrl").write_bytes(packed[:30])
    cases = [  # arguments, standard input, standard output, status
        (["-c", "a.swp"], b"", packed, 0),
        (["-c", "B.VRL"], b"", vorl.unpack(packed), 0),
        (["-"], plain, packed, 0),
        (["-d", "-"], packed, vorl.unpack(packed), 0),
        (["-c", "cut.vrl"], b"", None, 1),  # what it writes: below
        (["-d", "-c", "a.swp"], b"", b"", 1),
        (["-c", "none.swp"], b"", b"", 1),
    ]
    for args, given, wanted, status in cases:
        result = subprocess.run([sys.executable, "-m", "vorl", *args], cwd=tmp_path,
                                input=given, capture_output=True, timeout=60,
                                start_new_session=True)
        assert result.returncode == status, (args, result.stderr)
        if wanted is not None:
            assert result.stdout == wanted, args
    with pytest.raises(vorl.DamagedError) as damaged:
        vorl.unpack(packed[:30])
    result = run_batch("-c", "cut.vrl", cwd=tmp_path)
    assert result.stdout == damaged.value.partial
    assert result.stderr == (b"vorl: cut.vrl: damaged or cut short; wrote what its tokens give "
                             b"to standard output\n")
    assert sorted(os.listdir(tmp_path)) == ["B.VRL", "a.swp", "cut.vrl"]  # no file written
    for wrong in (["-c", "a.swp", "B.VRL"], ["-", "a.swp"], ["-c", "-r", "a.swp"],
                  ["-c", "-t", "B.VRL"], ["-c", "-o", ".", "a.swp"], ["-k", "a.swp"]):
        assert run_batch(*wrong, cwd=tmp_path).returncode == 2, wrong


def test_packed_data_is_not_written_to_a_terminal_unless_forced(tmp_path):
    (tmp_path / "a.swp").write_bytes(b"a texture")
    said = {}
    for args, status in ((["-c", "a.swp"], 1), (["-f", "-c", "a.swp"], 0)):
        main, side = os.openpty()
        result = subprocess.run([sys.executable, "-m", "vorl", *args], cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=side, stderr=subprocess.PIPE,
                                timeout=60, start_new_session=True)
        os.close(side)
        os.close(main)
        assert result.returncode == status, args
        said[status] = result.stderr
    assert said == {1: b"vorl: packed data is not written to a terminal (-f writes it anyway)\n",
                    0: b""}


def test_d_and_t_over_folders_take_only_packed_files(tmp_path):
    (tmp_path / "tex").mkdir()
    (tmp_path / "tex" / "a.swp").write_bytes(b"a texture")
    (tmp_path / "tex" / "b.vrl").write_bytes(vorl.pack(b"another"))
    for flag in ("-d", "-t"):
        result = run_batch("-r", flag, "tex", cwd=tmp_path)
        assert result.returncode == 0, (flag, result.stderr)
        assert result.stderr.startswith(b"vorl: 1 of 1 files"), flag
    assert sorted(os.listdir(tmp_path / "tex")) == ["a.swp", "b.swp", "b.vrl"]
    result = run_batch("-d", "tex/a.swp", "tex/b.vrl", cwd=tmp_path)
    assert b"vorl: tex/a.swp: not a packed file (-d unpacks .vrl files); skipped" in result.stderr
