"""python -m vorl: converts many texture files at once, for scripts.

Each file's direction comes from its extension, in any letter case: a .swp file is packed into
a .vrl file, a .vrl file unpacked into a .swp file. The output takes the input's base name and
the new extension and goes beside the input, or into the folder given with -o. An existing
output is kept unless -f is given; no question is ever asked. Each file is converted by the
Vorl tool's own code (vorl.convert_file), so every output is written as the tool writes it:
whole or not at all, also when Ctrl+C ends the batch.

Before anything is written, the batch is checked as a whole: an input that is also the output
of another input, and two inputs with one output, are refused, since converting them would
overwrite one input with another.

With -c, one file is converted onto standard output instead, as gzip -c does; the name -
stands for standard input, packed unless -d is given. The inputs are never removed.

Exit status: 0 when every file was converted or kept because its output exists, 1 when any was
refused, damaged or failed, 2 for a usage error; interrupted, the process ends as interrupted.
"""
import argparse
import os
import signal
import sys
import threading

import vorl

EXIT_HELP = ("Exit status: 0 when every file was converted or kept because its output exists "
             "(without -f), 1 when any was refused, damaged or failed, 2 for a usage error.")


def output_name(name, folder):
    """The output of ``name`` beside it, or in ``folder``: the tool's own rule, or None for a
    name of neither kind."""
    return vorl._converted_name(os.path.dirname(name) if folder is None else folder, name)


def is_packed(name):
    """Whether ``name`` is that of a packed file (.vrl, in any letter case)."""
    output = vorl._converted_name("", name)
    return output is not None and output.endswith(".swp")


def textures_in(folder, packed_only):
    """The .swp and .vrl files in ``folder`` and in its folders (only the .vrl ones, if
    ``packed_only``), in the order of their names; links to folders are not followed, so that
    no folder is walked twice."""
    found = []
    for root, folders, files in os.walk(folder):
        folders.sort()
        found += [os.path.join(root, name) for name in sorted(files)
                  if is_packed(name) or (not packed_only and output_name(name, "") is not None)]
    return found


def place(name, folders):
    """Where a name lies, as the file system sees it: the identity of its folder (a link, a
    bind mount or another spelling of the folder reach the same one) and its last part in
    folded case. Two names that agree here may be one file; None when the folder is not
    there. ``folders`` keeps each folder's identity, so that it is asked for once."""
    folder, last = os.path.split(name)
    folder = folder or os.curdir
    if folder not in folders:
        try:
            status = os.stat(folder)
            folders[folder] = status.st_dev, status.st_ino
        except (OSError, ValueError):
            folders[folder] = None
    if folders[folder] is None:
        return None
    return folders[folder] + (os.fsdecode(last).casefold(),)


def identity(name, sizes=None):
    """The file a name stands for now (a link followed), or None; its size goes into
    ``sizes``, if given."""
    try:
        status = os.stat(name)
    except (OSError, ValueError):
        return None
    if sizes is not None:
        sizes[name] = status.st_size
    return status.st_dev, status.st_ino


class Batch:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.stopping = False
        self.done = 0
        self.bytes = 0
        self.total = 0
        self.counts = {"converted": 0, "kept": 0, "damaged": 0, "refused": 0, "failed": 0}
        self.terminal = sys.stderr.isatty()
        self.show_progress = not options.quiet and self.terminal
        self.sizes = {}  # each input's size when the batch was checked

    def shown(self, name):
        """A name for the messages: on a terminal, nothing in it may act on the terminal."""
        if self.terminal:
            return vorl._escape_for_terminal(name)
        return os.fsdecode(name)

    def say(self, text, error=True):
        """One message on standard error, with the program's prefix; -q keeps only errors."""
        if self.options.quiet and not error:
            return
        with self.lock:
            stream = sys.stderr
            if self.show_progress:
                stream.write("\r\x1b[K")
            stream.write(f"vorl: {text}\n")
            stream.flush()

    def progress(self):
        if not self.show_progress:
            return
        cells = 20 * self.done // max(self.total, 1)
        sys.stderr.write(f"\r[{'*' * cells}{'.' * (20 - cells)}] {self.done}/{self.total} files, "
                         f"{self.bytes / 1e6:.1f} MB")
        sys.stderr.flush()

    def test(self, name):
        """Unpacks one packed file and writes nothing; returns its outcome: converted (it is
        whole), damaged or failed, or None when the batch was stopped first."""
        if self.stopping:
            return None
        shown = self.shown(name)
        try:
            with open(name, "rb") as f:
                vorl.unpack(f.read())
        except vorl.DamagedError:
            self.say(f"{shown}: damaged or cut short")
            return "damaged"
        except (MemoryError, OSError) as error:
            return self.failed(shown, error, "test")
        return "converted"

    def failed(self, shown, error, doing):
        """Says why `doing` the file shown as `shown` failed with `error`, an OverflowError, a
        MemoryError or an OSError (naming the file it concerns where that is another); returns
        "failed"."""
        if isinstance(error, OverflowError):
            self.say(f"{shown}: too large to compress")
        elif isinstance(error, MemoryError):
            self.say(f"{shown}: not enough memory to {doing} it")
        else:
            about = self.shown(error.filename) if error.filename is not None else shown
            detail = f"{about}: " if about != shown else ""
            self.say(f"{shown}: {detail}{error.strerror or error}")
        return "failed"

    def converted(self, name, result):
        """Says how the conversion of one file ended, with ``result`` the output's name or the
        exception converting raised; returns its outcome: converted, kept, damaged, refused or
        failed, or None when the batch was stopped first."""
        shown = self.shown(name)
        try:
            if isinstance(result, BaseException):
                raise result
        except vorl.OutputKeptError as error:
            self.say(f"{shown}: kept {self.shown(error.filename)}, which exists (-f replaces it)",
                     error=False)
            return "kept"
        except vorl.OutputAppearedError as error:
            self.say(f"{shown}: {self.shown(error.filename)} appeared while converting; it was "
                     f"left as it was")
            return "failed"
        except vorl.DamagedError:
            self.say(f"{shown}: damaged or cut short; wrote what its tokens give to "
                     f"{self.shown(output_name(name, self.options.output))}")
            return "damaged"
        except vorl.InputChangedError:
            self.say(f"{shown}: changed while it was being read; nothing written")
            return "failed"
        except vorl.SameFileError as error:
            self.say(f"{shown}: its output {self.shown(error.filename)} is the input itself; "
                     f"skipped")
            return "refused"
        except InterruptedError:
            return None
        except (OverflowError, MemoryError, OSError) as error:
            return self.failed(shown, error, "convert")
        self.bytes += self.sizes.get(name, 0)
        return "converted"

    def finished(self, outcome):
        with self.lock:
            if outcome is not None:
                self.counts[outcome] += 1
            self.done += 1
            self.progress()

    def check(self, names):
        """The names that may be converted: each file once, and none whose output is another
        input of the batch or the output of another input too. Says why of every other. Names
        are compared where they lie (the folder's identity and the folded last part) and by
        the files they stand for, so that no spelling, link or mount makes two outputs one."""
        folders = {}
        outputs = {name: output_name(name, self.options.output) for name in names}
        places = {name: place(output, folders) for name, output in outputs.items()}
        first = {}  # an input file's identity: its first name
        inputs, unique, seen = {}, [], {}
        for name in names:
            key, output = identity(name, self.sizes), places[name]
            if key is not None and (key, output) in seen:
                self.say(f"{self.shown(name)}: the same file as {self.shown(seen[key, output])}; "
                         f"converted once", error=False)
                continue
            if key is not None:
                first.setdefault(key, name)
                seen[key, output] = name
            inputs.setdefault(place(name, folders), name)
            unique.append(name)
        sharing = {}
        for name in unique:
            sharing.setdefault(places[name], []).append(name)
        refused = set()
        for name in unique:
            output = outputs[name]
            key = identity(output)
            other = first.get(key) if key is not None else None
            if other is None and places[name] is not None:
                other = inputs.get(places[name])
            if other is not None:
                self.say(f"{self.shown(name)}: its output {self.shown(output)} is the input "
                         f"{self.shown(other)} of this batch; skipped")
                refused.add(name)
            same = sharing[places[name]] if places[name] is not None else [name]
            if len(same) > 1:
                others = ", ".join(self.shown(n) for n in same if n != name)
                self.say(f"{self.shown(name)}: its output {self.shown(output)} is also that of "
                         f"{others}; skipped")
                refused.add(name)
        self.counts["refused"] += len(refused)
        return [name for name in unique if name not in refused]


class Parser(argparse.ArgumentParser):
    """Usage errors that show the names they quote as every other message does."""

    def error(self, message):
        self.print_usage(sys.stderr)
        if sys.stderr.isatty():
            message = vorl._escape_for_terminal(message)
        self.exit(2, f"{self.prog}: error: {message}\n")


def parse(argv):
    parser = Parser(
        prog="python -m vorl",
        description="Converts Trespasser textures: .swp files are packed into .vrl files, .vrl "
                    "files unpacked into .swp files, each beside its input.",
        epilog=EXIT_HELP)
    parser.add_argument("files", nargs="+", metavar="FILE", help="a .swp or .vrl file")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace outputs that exist (otherwise they are kept)")
    parser.add_argument("-c", "--stdout", action="store_true",
                        help="write the output of the one FILE to standard output, no file "
                             "(- as FILE reads standard input and implies -c)")
    parser.add_argument("-d", "--decompress", action="store_true",
                        help="unpack: standard input (-), or only the .vrl files named")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="convert the .swp and .vrl files in the folders named, and in "
                             "their folders")
    parser.add_argument("-t", "--test", action="store_true",
                        help="test each .vrl file: unpack it, write nothing, say which are "
                             "damaged")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="convert N files at once (default: the number of processors)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="write the outputs into DIR instead of beside their inputs")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="say nothing but errors: no progress line, no summary")
    parser.add_argument("-V", "--version", action="version", version=f"vorl {vorl.__version__}")
    options = parser.parse_args(argv)
    options.stdout = options.stdout or "-" in options.files
    if options.stdout and (len(options.files) != 1 or options.recursive or options.test
                           or options.output is not None):
        parser.error("-c and - convert one FILE onto standard output, without -r, -t or -o")
    if options.jobs < 1:
        parser.error("-j needs a number of 1 or more")
    if options.output is not None and not os.path.isdir(options.output):
        parser.error(f"-o {options.output}: not a folder")
    return options


def to_standard_output(options, batch):
    """-c: converts the one FILE, or standard input for -, onto standard output; returns the
    exit status."""
    name = options.files[0]
    if name == "-":
        unpacking, shown = options.decompress, "standard input"
    else:
        shown = batch.shown(name)
        if output_name(name, "") is None:
            batch.say(f"{shown}: neither .swp nor .vrl; skipped")
            return 1
        unpacking = is_packed(name)
        if options.decompress and not unpacking:
            batch.say(f"{shown}: not a packed file (-d unpacks .vrl files); skipped")
            return 1
    # As gzip keeps compressed data off a terminal: it would only garble it.
    if not unpacking and not options.force and sys.stdout.isatty():
        batch.say("packed data is not written to a terminal (-f writes it anyway)")
        return 1
    status = 0
    try:
        if name == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as f:
                data = f.read()
        if unpacking:
            try:
                result = vorl.unpack(data)
            except vorl.DamagedError as error:
                batch.say(f"{shown}: damaged or cut short; wrote what its tokens give to "
                          f"standard output")
                result, status = error.partial, 1
        else:
            result = vorl.pack(data)
        sys.stdout.buffer.write(result)
        sys.stdout.buffer.flush()
    except BrokenPipeError:  # the reader went away: as for any filter, nothing to say
        sys.stdout = None  # and nothing more to flush at exit
        return 1
    except (OverflowError, MemoryError, OSError) as error:
        batch.failed(shown, error, "convert")
        return 1
    return status


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    batch = Batch(options)
    if options.stdout:
        return to_standard_output(options, batch)
    names = []
    for name in options.files:
        if options.recursive and os.path.isdir(name):
            names += textures_in(name, options.test or options.decompress)
        elif os.path.isdir(name):
            batch.say(f"{batch.shown(name)}: a folder (-r converts what it holds); skipped")
            batch.counts["refused"] += 1
        elif output_name(name, options.output) is None:
            batch.say(f"{batch.shown(name)}: neither .swp nor .vrl; skipped")
            batch.counts["refused"] += 1
        elif options.test and not is_packed(name):
            batch.say(f"{batch.shown(name)}: not a packed file (-t tests .vrl files); skipped")
            batch.counts["refused"] += 1
        elif options.decompress and not is_packed(name):
            batch.say(f"{batch.shown(name)}: not a packed file (-d unpacks .vrl files); skipped")
            batch.counts["refused"] += 1
        else:
            names.append(name)
    total = len(names) + batch.counts["refused"]
    names = names if options.test else batch.check(names)
    batch.total = len(names)

    # Ctrl+C stops the conversions that run at their next step and starts no other; each
    # output is then whole or not there. A second one changes nothing of that.
    def interrupt(signal_number, frame):
        batch.stopping = True
        vorl._vorl.stop_conversions()

    try:
        previous = signal.signal(signal.SIGINT, interrupt)
    except ValueError:  # not the main thread: Ctrl+C is the program's own
        previous = None
    try:
        if options.test:
            import concurrent.futures  # only here: its import costs a batch's start
            with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as executor:
                futures = [executor.submit(batch.test, name) for name in names]
                for future in concurrent.futures.as_completed(futures):
                    batch.finished(future.result())
        else:
            # N conversions convert at once, on the batch's own threads; the finished ones wait
            # for the disk in groups, holding no thread, so that each flush serves many.
            folders = [options.output if options.output is not None else os.path.dirname(name)
                       for name in names]
            for index, result in vorl._convert_many(names, folders, options.force, options.jobs):
                batch.finished(batch.converted(names[index], result))
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if batch.stopping:
        if batch.show_progress:
            sys.stderr.write("\n")
        # Ends as interrupted, as the shell expects of a program that Ctrl+C stopped.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        return 130
    counts = batch.counts
    if not options.quiet:
        if batch.show_progress:
            sys.stderr.write("\n")
        done = "tested whole" if options.test else "converted"
        parts = [f"{counts['converted']} of {total} files {done}"]
        parts += [f"{counts[key]} {key}" for key in ("kept", "damaged", "refused", "failed")
                  if counts[key]]
        sys.stderr.write("vorl: " + ", ".join(parts) + "\n")
    return 1 if counts["damaged"] or counts["refused"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
