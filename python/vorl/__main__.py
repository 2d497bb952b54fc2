"""python -m vorl: converts many texture files at once, for scripts.

Each file's direction comes from its extension, in any letter case: a .swp file is packed into
a .vrl file, a .vrl file unpacked into a .swp file. The output takes the input's base name and
the new extension and goes beside the input, or into the folder given with -o. An existing
output is kept unless -f is given; no question is ever asked. Each output is written into a
temporary file beside it, put on disk and only then put in place, so that a failure or Ctrl+C
never leaves a file half written under an output name.

Exit status: 0 when every file was converted, 1 when any was kept, damaged, refused or failed,
2 for a usage error; interrupted, the process ends as interrupted.
"""
import argparse
import concurrent.futures
import errno
import os
import signal
import stat
import sys
import tempfile
import threading

import vorl

DIRECTIONS = {".swp": (vorl.pack, ".vrl"), ".vrl": (vorl.unpack, ".swp")}


class Kept(Exception):
    """The output exists and was kept."""


class Changed(Exception):
    """The input changed while it was read."""


def output_name(name, folder):
    base, extension = os.path.splitext(os.path.basename(name))
    new_extension = DIRECTIONS[extension.lower()][1]
    return os.path.join(folder if folder is not None else os.path.dirname(name),
                        base + new_extension)


def read_input(name):
    """The whole input, and its status when it was opened; Changed when its size, times or
    identity moved while it was read."""
    with open(name, "rb") as f:
        before = os.fstat(f.fileno())
        data = f.read()
        after = os.fstat(f.fileno())
    fields = ("st_ino", "st_dev", "st_size", "st_mtime_ns", "st_ctime_ns")
    if any(getattr(before, field) != getattr(after, field) for field in fields) or \
            len(data) != after.st_size:
        raise Changed()
    return data, before


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def flush_folder(folder):
    try:
        fd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return  # a folder that can be written but not read, or a system without such opens
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def put_in_place(temp, output, force):
    """Puts the temporary file under the output name: replacing what stands there with -f,
    otherwise only while the name is free (FileExistsError when it is not)."""
    if force:
        os.replace(temp, output)
        return
    try:
        os.link(temp, output)  # fails when the name is taken
        os.unlink(temp)
        return
    except FileExistsError:
        raise
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV,
                               errno.EMLINK, errno.ENOSYS):
            raise
    # No hard links here (FAT, many FUSE mounts): the name is claimed by an exclusive create,
    # then replaced by the new file.
    os.close(os.open(output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    os.replace(temp, output)


class Batch:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.temporary = set()  # temporary files being written, removed if interrupted
        self.stopping = False
        self.done = 0
        self.bytes = 0
        self.counts = {"converted": 0, "kept": 0, "damaged": 0, "failed": 0}
        self.total = 0
        self.show_progress = not options.quiet and sys.stderr.isatty()

    def say(self, text):
        with self.lock:
            if self.show_progress:
                sys.stderr.write("\r\x1b[K")
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def progress(self):
        if not self.show_progress:
            return
        cells = 20 * self.done // max(self.total, 1)
        sys.stderr.write(f"\r[{'*' * cells}{'.' * (20 - cells)}] {self.done}/{self.total} files, "
                         f"{self.bytes / 1e6:.1f} MB")
        sys.stderr.flush()

    def convert(self, name):
        """Converts one file; returns its outcome: converted, kept, damaged or failed."""
        if self.stopping:
            return None
        output = output_name(name, self.options.output)
        convert = DIRECTIONS[os.path.splitext(name)[1].lower()][0]
        try:
            if not self.options.force and os.path.lexists(output):
                raise Kept()
            data, status = read_input(name)
            outcome = "converted"
            try:
                result = convert(data)
            except vorl.DamagedError as error:
                result = error.partial
                outcome = "damaged"
            self.write(output, result, status if convert is vorl.unpack else None)
            with self.lock:
                self.bytes += len(data)
            if outcome == "damaged":
                self.say(f"{name}: damaged or cut short; wrote what its tokens give to {output}")
            return outcome
        except (Kept, FileExistsError):
            self.say(f"{name}: kept {output}, which exists (-f replaces it)")
            return "kept"
        except Changed:
            self.say(f"{name}: changed while it was being read; nothing written")
            return "failed"
        except OverflowError:
            self.say(f"{name}: too large to compress")
            return "failed"
        except (OSError, MemoryError, vorl.Error) as error:
            self.say(f"{name}: {getattr(error, 'strerror', None) or error}")
            return "failed"

    def write(self, output, data, times_from):
        folder = os.path.dirname(output)
        fd, temp = tempfile.mkstemp(prefix=".vorl-", dir=folder or ".")
        with self.lock:
            self.temporary.add(temp)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                mode = 0o666 & ~current_umask()
                try:
                    existing = os.lstat(output)
                    if stat.S_ISREG(existing.st_mode):
                        mode = stat.S_IMODE(existing.st_mode)
                except FileNotFoundError:
                    pass
                os.fchmod(f.fileno(), mode)
                if times_from is not None and os.utime in os.supports_fd:
                    # The packed file's last-write time; the access time stays the new file's.
                    accessed = os.fstat(f.fileno()).st_atime_ns
                    os.utime(f.fileno(), ns=(accessed, times_from.st_mtime_ns))
                os.fsync(f.fileno())
            put_in_place(temp, output, self.options.force)
            flush_folder(folder)
        finally:
            with self.lock:
                self.temporary.discard(temp)
            if os.path.lexists(temp):
                os.unlink(temp)

    def finished(self, outcome):
        with self.lock:
            if outcome is not None:
                self.counts[outcome] += 1
            self.done += 1
            self.progress()

    def remove_temporary(self):
        with self.lock:
            for temp in list(self.temporary):
                try:
                    os.unlink(temp)
                except OSError:
                    pass
            self.temporary.clear()


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="python -m vorl",
        description="Converts Trespasser textures: .swp files are packed into .vrl files, .vrl "
                    "files unpacked into .swp files, each beside its input.",
        epilog="Exit status: 0 when every file was converted, 1 when any was kept, damaged, "
               "refused or failed, 2 for a usage error.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="a .swp or .vrl file")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace outputs that exist (otherwise they are kept)")
    parser.add_argument("-k", "--keep", action="store_true",
                        help="keep the inputs (they always are; as gzip -k)")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="convert N files at once (default: the number of processors)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="write the outputs into DIR instead of beside their inputs")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress line and no summary")
    options = parser.parse_args(argv)
    if options.jobs < 1:
        parser.error("-j needs a number of 1 or more")
    if options.output is not None and not os.path.isdir(options.output):
        parser.error(f"-o {options.output}: not a folder")
    return options


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    batch = Batch(options)
    names = []
    refused = 0
    for name in options.files:
        if os.path.splitext(name)[1].lower() in DIRECTIONS:
            names.append(name)
        else:
            batch.say(f"{name}: neither .swp nor .vrl; skipped")
            refused += 1
    batch.total = len(names)
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs)
    futures = []
    try:
        futures = [executor.submit(batch.convert, name) for name in names]
        for future in concurrent.futures.as_completed(futures):
            batch.finished(future.result())
    except KeyboardInterrupt:
        batch.stopping = True
        for future in futures:
            future.cancel()
        executor.shutdown(wait=True)
        batch.remove_temporary()
        if batch.show_progress:
            sys.stderr.write("\n")
        # Ends as interrupted, as the shell expects of a program that Ctrl+C stopped.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        return 130
    executor.shutdown(wait=True)
    counts = batch.counts
    if not options.quiet:
        if batch.show_progress:
            sys.stderr.write("\n")
        parts = [f"{counts['converted']} of {len(options.files)} files converted"]
        parts += [f"{counts[key]} {key}" for key in ("kept", "damaged", "failed") if counts[key]]
        if refused:
            parts.append(f"{refused} skipped")
        sys.stderr.write(", ".join(parts) + "\n")
    return 0 if counts["converted"] == len(options.files) else 1


if __name__ == "__main__":
    sys.exit(main())
