"""Trespasser textures in their packed form (.vrl): pack and unpack them in memory.

The packed form is the one the game reads: a 4-byte header with the decoded length, then
groups of eight tokens under a flag byte, each a literal byte or a reference that copies 3 to
18 bytes from the last 4096. Packing is greedy and exact, so the same plain bytes always give
the same packed bytes, the ones the Vorl tool writes. Unpacking gives the plain bytes back
followed by 0 to 24 zero bytes (the padding of the last group); the length of the original is
not stored, so a caller who knows it keeps that many bytes.

Every conversion releases the interpreter lock, so threads convert at the same time.
``convert_file`` converts one file into another exactly as the Vorl tool does, through the
tool's own code; for a folder of textures, ``python -m vorl FILE...`` converts many at once.
"""
import builtins
import io
import os

from . import _vorl

__all__ = ["pack", "unpack", "compress", "decompress", "open", "packed_bound", "unpacked_size",
           "convert_file", "Error", "DamagedError", "OutputKeptError", "OutputAppearedError",
           "InputChangedError", "SameFileError", "__version__"]

__version__ = _vorl.version


class Error(Exception):
    """The base of the errors this package raises for its data."""


class DamagedError(Error):
    """A packed input was damaged or cut short.

    From ``unpack``, ``partial`` holds the bytes its tokens gave, as far as they go: what the
    Vorl tool writes for such an input. From ``convert_file``, the output holds them and is in
    place; ``partial`` is None and ``filename`` names the input.
    """

    def __init__(self, message, partial):
        super().__init__(message, partial)
        self.partial = partial
        self.filename = None

    def __str__(self):
        if self.filename is not None:
            return f"{self.args[0]}: {os.fsdecode(self.filename)!r}"
        return str(self.args[0])


class OutputKeptError(Error, FileExistsError):
    """``convert_file``: an output existed and was kept, since ``replace`` was not given.
    ``filename`` names it."""


class OutputAppearedError(Error, FileExistsError):
    """``convert_file``: another file took the output's name while the conversion ran (another
    program, or another conversion into the same output that came first); it was kept, and
    nothing was written. ``filename`` names the output."""


class _AboutFile(Error):
    def __init__(self, message):
        super().__init__(message)
        self.filename = None

    def __str__(self):
        return f"{self.args[0]}: {os.fsdecode(self.filename)!r}"


class InputChangedError(_AboutFile):
    """``convert_file``: the input changed while it was read; nothing was written.
    ``filename`` names the input."""


class SameFileError(_AboutFile):
    """``convert_file``: the output is the input file itself (the same name, or another name
    for the same file); nothing was written. ``filename`` names the output."""


_vorl.set_errors(DamagedError, OutputKeptError, OutputAppearedError, InputChangedError,
                 SameFileError)


def _as_bytes(data, count=None):
    """The bytes of a C-contiguous bytes-like object (its first ``count``, if given), without a
    copy for bytes itself."""
    if type(data) is bytes:
        return data if count is None else data[:count]
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not {type(data).__name__!r}") from None
    with view:
        if not view.c_contiguous:
            raise TypeError("a C-contiguous bytes-like object is required")
        flat = view.cast("B") if view.ndim != 1 or view.format != "B" else view
        return flat.tobytes() if count is None else flat[:count].tobytes()


def pack(data):
    """Packs plain texture bytes into the packed form and returns the packed bytes.

    ``data`` is any C-contiguous bytes-like object: bytes, bytearray, a memoryview, an
    array('B'), a NumPy array. Raises OverflowError for more bytes than the format holds
    (2,147,483,623), TypeError for an object that is not bytes-like, MemoryError when memory
    runs out.
    """
    if type(data) is not bytes:
        try:
            size = memoryview(data).nbytes
        except TypeError:
            size = 0  # _as_bytes says what is wrong
        _vorl.packed_bound(size)  # refuses a size the format cannot hold before any copy
    return _vorl.pack(_as_bytes(data))


def unpack(data, size=None):
    """Unpacks packed bytes and returns the plain bytes, followed by 0 to 24 zero bytes; with
    ``size``, the plain length, those bytes alone.

    ``data`` is any C-contiguous bytes-like object. Raises DamagedError for an input that is
    damaged or cut short; its ``partial`` holds what the tokens gave. ValueError for a ``size``
    that cannot be the plain length: more bytes than the data holds, or fewer than it holds
    before its zero padding. TypeError for an object that is not bytes-like, MemoryError when
    memory runs out.
    """
    plain = _vorl.unpack(_as_bytes(data))
    return plain if size is None else _without_padding(plain, size)


def _without_padding(plain, size):
    """The first ``size`` bytes of ``plain``, where the rest can be its padding: 0 to 24 zeros."""
    padding = len(plain) - size
    if size < 0 or padding < 0 or padding > 24 or plain[size:].count(0) != padding:
        raise ValueError(f"{size} cannot be the plain length of {len(plain)} unpacked bytes")
    return plain[:size]


def compress(data):
    """The same as pack(), under the name zlib, lzma and bz2 give it."""
    return pack(data)


def decompress(data, size=None):
    """The same as unpack(), under the name zlib, lzma and bz2 give it."""
    return unpack(data, size)


class _PackingFile(io.BytesIO):
    """A file that takes plain bytes and, when closed, writes them packed to its target."""

    def __init__(self, target, owned):
        super().__init__()
        self._target, self._owned = target, owned

    def close(self):
        if self.closed:
            return
        try:
            self._target.write(pack(self.getbuffer()))
        finally:
            if self._owned:
                self._target.close()
            super().close()


def open(file, mode="rb", *, size=None):
    """A packed texture as a binary file object, as gzip.open() gives one.

    ``file`` is a name (str, bytes, path-like) or a binary file object. Mode "rb" reads and
    unpacks the whole file at once and returns a seekable file of the plain bytes (the first
    ``size`` of them, if given, as unpack() takes it). Mode "wb" (or "xb") returns a file that
    takes plain bytes and, when it is closed, packs them and writes them to ``file``: a name is
    opened as builtins.open() opens it, without the safe replacement convert_file() gives.
    """
    if mode not in ("r", "rb", "w", "wb", "x", "xb"):
        raise ValueError(f"invalid mode: {mode!r} (rb, wb or xb)")
    named = isinstance(file, (str, bytes, os.PathLike))
    if mode.startswith("r"):
        if named:
            with builtins.open(file, "rb") as f:
                data = f.read()
        else:
            data = file.read()
        return io.BytesIO(unpack(data, size))
    if size is not None:
        raise ValueError("size is for reading")
    target = builtins.open(file, mode[0] + "b") if named else file
    return _PackingFile(target, named)


def packed_bound(size):
    """The largest packed size of ``size`` plain bytes, so that one buffer always suffices.

    Raises OverflowError for more bytes than the format holds, or a negative size.
    """
    if size < 0:
        raise OverflowError("a size cannot be negative")
    return _vorl.packed_bound(size)


def unpacked_size(data):
    """The number of bytes ``data`` unpacks to by its header (the plain size and 0 to 24
    zeros), or None when it has no header (fewer than 4 bytes) or a negative one.
    """
    return _vorl.unpacked_size(_as_bytes(data, 4))


def convert_file(input, output, replace=False):
    """Converts the file ``input`` into the file ``output`` exactly as the Vorl tool does.

    A ``.swp`` input is packed, a ``.vrl`` input unpacked (letter case ignored). The output is
    written into a temporary file beside it and put in place only once it is whole, on disk,
    and made from an input that did not change while it was read; an unpacked file gets the
    last-write time of its packed file, a replaced one the permission bits of what it
    replaces. An output that exists is kept unless ``replace`` is true, and then only what
    stands there now is replaced. Names are str, bytes or path-like objects.

    Returns ``output``. Everything else raises, and then the output's name holds what it held
    before (but for DamagedError, and an OSError after the output was put in place when
    writing its folder to disk failed):
      DamagedError         the input was damaged; the output holds what its tokens give;
      OutputKeptError      an output existed and ``replace`` was not given (FileExistsError);
      OutputAppearedError  something took the output's name meanwhile (FileExistsError);
      InputChangedError    the input changed while it was read;
      SameFileError        the output is the input itself;
      ValueError           the input's name ends neither in .swp nor in .vrl;
      OverflowError        a plain input larger than the format holds;
      MemoryError          memory ran out;
      OSError              the input cannot be opened or read, or is not a regular file, or
                           the output cannot be written, with errno, strerror and filename
                           set as Python's own calls set them (FileNotFoundError,
                           PermissionError, IsADirectoryError, ...).
    """
    _vorl.convert_file(os.fsencode(input), os.fsencode(output), bool(replace), False)
    return output


def _folder(folder):
    """A folder's name as the front door takes it: bytes, empty or ending in a separator."""
    folder = os.fsencode(folder)
    if folder and not folder.endswith(os.fsencode(os.sep)):
        folder += os.fsencode(os.sep)
    return folder


def _convert_many(inputs, folders, replace, at_once):
    """Converts each of ``inputs`` into the folder of the same place in ``folders`` (empty for
    the current one) under the name the tool gives its output, ``at_once`` at a time, as
    convert_file does; the conversions reach the disk together, a few flushes for many files.
    Yields (index, result) as each one ends, in no set order: the output's name as str, or
    the exception convert_file would raise (InterruptedError for one that
    _vorl.stop_conversions() stopped, or that never started)."""
    batch = _vorl.start_batch([os.fsencode(name) for name in inputs],
                              [_folder(folder) for folder in folders], bool(replace), at_once)
    while True:
        ended = _vorl.batch_ended(batch)
        if ended is None:
            return
        yield from ended


def _converted_name(folder, input):
    """The name the output of ``input`` takes in ``folder``, as str, or None for an input of
    neither kind."""
    name = _vorl.converted_name(_folder(folder), os.fsencode(input))
    return None if name is None else os.fsdecode(name)


def _escape_for_terminal(name):
    """The name as the tool shows it on a terminal: bytes that would act on it as \\xHH."""
    return _vorl.escape_for_terminal(os.fsencode(name)).decode("utf-8")
