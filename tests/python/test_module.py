"""The module: the same bytes as the tool, every kind of buffer, each error, threads."""
import array
import concurrent.futures
import io
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import vorl
from conftest import ABC_PACKED, ABC_PLAIN, ABCDE_PACKED, tool_output


def test_worked_examples_pack_and_unpack_exactly():
    assert vorl.pack(b"abcabcabc") == ABC_PACKED
    assert vorl.pack(b"ABCDE") == ABCDE_PACKED
    assert vorl.pack(b"") == bytes(4)
    assert vorl.unpack(ABC_PACKED) == ABC_PLAIN
    assert vorl.unpacked_size(ABC_PACKED) == len(ABC_PLAIN)


def test_packs_and_unpacks_as_the_tool_does(tool, corpus, tmp_path):
    inputs = list(corpus)
    if not inputs:  # generated textures without the corpus
        for k, size in enumerate((1, 1000, 65536, 300_001)):
            name = tmp_path / f"generated{k}.swp"
            name.write_bytes(random.Random(k).randbytes(size))
            inputs.append(str(name))
    for source in inputs:
        with open(source, "rb") as f:
            plain = f.read()
        packed = vorl.pack(plain)
        assert packed == tool_output(tool, source, str(tmp_path)), source
        packed_file = tmp_path / "in.vrl"
        packed_file.write_bytes(packed)
        back = vorl.unpack(packed)
        assert back == tool_output(tool, str(packed_file), str(tmp_path)), source
        assert back[:len(plain)] == plain and not any(back[len(plain):]), source
        assert vorl.unpacked_size(packed) == len(back) <= len(plain) + 24


def test_takes_every_contiguous_buffer():
    plain = random.Random(1).randbytes(5000)
    packed = vorl.pack(plain)
    buffers = [bytearray(plain), memoryview(plain), memoryview(b"xx" + plain)[2:],
               array.array("B", plain)]
    try:
        import numpy
        buffers.append(numpy.frombuffer(plain, dtype=numpy.uint8).reshape(50, 100))
    except ImportError:
        pass
    for buffer in buffers:
        assert vorl.pack(buffer) == packed, type(buffer)
    assert vorl.unpack(bytearray(packed)) == vorl.unpack(memoryview(packed))
    assert vorl.unpacked_size(memoryview(packed)) == vorl.unpacked_size(packed)


def test_tokens_past_the_header_count_as_the_tool_counts_them():
    packed = bytearray(vorl.pack(b"abcdef" * 10))
    whole = vorl.unpack(bytes(packed))
    packed[0:4] = (5).to_bytes(4, "little")  # fewer than the tokens give
    assert vorl.unpack(packed) == whole


def test_refuses_what_is_not_a_contiguous_buffer():
    for wrong in (None, 5, "text", [1, 2, 3]):
        for function in (vorl.pack, vorl.unpack, vorl.unpacked_size):
            with pytest.raises(TypeError):
                function(wrong)
    with pytest.raises(TypeError):
        vorl.pack(memoryview(b"abcdef")[::2])  # every second byte: not contiguous


def test_damaged_input_raises_with_what_its_tokens_gave(tool, tmp_path):
    cut = ABC_PACKED[:9]  # ends after the first byte of a reference
    with pytest.raises(vorl.DamagedError) as raised:
        vorl.unpack(cut)
    assert raised.value.partial == b"abc"
    assert isinstance(raised.value, vorl.Error)
    source = tmp_path / "cut.vrl"
    source.write_bytes(cut)
    assert raised.value.partial == tool_output(tool, str(source), str(tmp_path))
    with pytest.raises(vorl.DamagedError) as raised:
        vorl.unpack(b"\x05\x00")  # no header
    assert raised.value.partial == b""
    # Across processes too: a damaged file in a process pool reaches its caller as itself.
    with pytest.raises(vorl.DamagedError) as raised:
        with concurrent.futures.ProcessPoolExecutor(1) as pool:
            pool.submit(vorl.unpack, cut).result()
    assert raised.value.partial == b"abc"
    assert str(raised.value) == "The packed data is damaged or cut short."


def test_sizes_the_format_cannot_hold():
    assert vorl.unpacked_size(b"\x05\x00") is None
    assert vorl.unpacked_size(b"\x05\x00\x00") is None
    assert vorl.unpacked_size(b"\x05\x00\x00\x00") == 5  # a header alone
    assert vorl.unpacked_size(b"\xff\xff\xff\x7f\x01") == 2**31 - 1
    assert vorl.unpacked_size(b"\xff\xff\xff\xff") is None  # negative
    assert vorl.packed_bound(1) == 14
    assert vorl.packed_bound(0) == 4
    assert vorl.packed_bound(2**31 - 25) > 2**31 - 25
    for size in (2**31 - 24, 2**33, -1):
        with pytest.raises(OverflowError):
            vorl.packed_bound(size)
    import mmap
    huge = mmap.mmap(-1, 2**31 - 24)  # one byte too many; never touched
    with pytest.raises(OverflowError):
        vorl.pack(huge)
    huge.close()


def test_running_out_of_memory_raises_memory_error_at_every_limit():
    # The address space is stepped from just above what the interpreter holds: at each limit a
    # call either gives the right bytes or raises MemoryError, whichever allocation fails (the
    # output's, or the codec's own tables).
    script = """
import resource, sys, vorl
plain = bytes(range(256)) * 4000
packed = vorl.pack(plain)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize")) * 1024
outcomes = set()
for step in range(48):
    for convert, data in ((vorl.pack, plain), (vorl.unpack, packed)):
        resource.setrlimit(resource.RLIMIT_AS, (size + step * 65536, resource.RLIM_INFINITY))
        try:
            result = convert(data)
        except MemoryError:
            outcomes.add("MemoryError")
            continue
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        assert result == packed if convert is vorl.pack else result[:len(plain)] == plain
        outcomes.add("done")
print(" ".join(sorted(outcomes)))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "done"]


def test_conversions_release_the_interpreter_lock(tmp_path):
    # While one thread converts, the main thread runs Python code: its longest pause is the
    # interpreter's switch interval, not the conversion's length, as it would be with the lock
    # held through the call.
    plain = random.Random(2).randbytes(4_000_000)
    source = tmp_path / "t.swp"
    source.write_bytes(plain)
    groups = 1_000_000  # of eight references of 18 bytes each: 144 MB to unpack
    long_references = (groups * 144).to_bytes(4, "little") + (b"\x00" + b"\xee\xff" * 8) * groups
    calls = [(vorl.pack, (plain,)), (vorl.unpack, (long_references,)),
             (vorl.convert_file, (source, tmp_path / "t.vrl"))]
    def longest_pause_share(function, args):
        worker = threading.Thread(target=function, args=args)
        started = last = time.perf_counter()
        longest = 0.0
        worker.start()  # which may wait for the lock itself: its time counts as a pause
        while worker.is_alive():
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
        worker.join()
        return longest / (time.perf_counter() - started)

    for function, args in calls:  # the best of three: a busy machine may pause a thread once
        shares = []
        while len(shares) < 3 and min(shares, default=1) >= 1 / 3:
            shares.append(longest_pause_share(function, args))
        assert min(shares) < 1 / 3, (function.__name__, shares)


def test_names_and_documents_itself():
    assert vorl.__version__ == "0.1"
    for name in vorl.__all__:
        item = getattr(vorl, name)
        if callable(item):
            assert item.__doc__, name
    here = os.path.dirname(vorl.__file__)
    assert os.path.exists(os.path.join(here, "py.typed"))
    assert os.path.exists(os.path.join(here, "__init__.pyi"))


def test_a_known_plain_length_drops_the_padding_and_a_wrong_one_is_refused():
    for plain in (b"", b"A", bytes(4096), random.Random(5).randbytes(4096), b"ABCDE"):
        packed = vorl.compress(plain)
        assert packed == vorl.pack(plain)
        assert vorl.decompress(packed, len(plain)) == plain == vorl.unpack(packed, len(plain))
        assert vorl.decompress(packed).startswith(plain)  # and its padding, without a size
    packed = vorl.pack(b"ABCDE")  # eight bytes unpacked: ABCDE and three zeros
    for wrong in (4, 9, -1):  # drops a byte of data, asks for more than there is, no length
        with pytest.raises(ValueError):
            vorl.unpack(packed, wrong)
    assert vorl.unpack(packed, 6) == b"ABCDE\0"  # a zero of the data itself cannot be told apart


def test_open_reads_unpacked_and_writes_packed_on_close(tmp_path):
    plain = random.Random(6).randbytes(10_000)
    with vorl.open(tmp_path / "t.vrl", "wb") as f:
        f.write(plain[:4000])
        f.write(plain[4000:])
        assert not (tmp_path / "t.vrl").read_bytes()  # packed when closed, not before
    assert (tmp_path / "t.vrl").read_bytes() == vorl.pack(plain)
    with vorl.open(tmp_path / "t.vrl", size=len(plain)) as f:
        assert f.read(10) == plain[:10]
        f.seek(0)
        assert f.read() == plain
    buffer = io.BytesIO()
    with vorl.open(buffer, "wb") as f:  # a file object of the caller's, left open
        f.write(plain)
    assert not buffer.closed and buffer.getvalue() == vorl.pack(plain)
    buffer.seek(0)
    assert vorl.open(buffer).read().startswith(plain)
    with pytest.raises(FileExistsError):
        vorl.open(tmp_path / "t.vrl", "xb")
    for mode, extra in (("ab", {}), ("r+b", {}), ("wb", {"size": 3})):
        with pytest.raises(ValueError):
            vorl.open(tmp_path / "u.vrl", mode, **extra)
    with pytest.raises(vorl.DamagedError):
        vorl.open(io.BytesIO(vorl.pack(plain)[:100]))
