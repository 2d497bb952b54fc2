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

Exit status: 0 when every file was converted or kept because its output exists, 1 when any was
refused, damaged or failed, 2 for a usage error; interrupted, the process ends as interrupted.
"""
import argparse
import concurrent.futures
import os
import signal
import sys
import threading

import vorl

EXTENSIONS = {".swp": ".vrl", ".vrl": ".swp"}
EXIT_HELP = ("Exit status: 0 when every file was converted or kept because its output exists "
             "(without -f), 1 when any was refused, damaged or failed, 2 for a usage error.")


def output_name(name, folder):
    base, extension = os.path.splitext(os.path.basename(name))
    return os.path.join(folder if folder is not None else os.path.dirname(name),
                        base + EXTENSIONS[extension.lower()])


def folded(name):
    """The name as a file system that ignores letter case sees it: the folder resolved, the
    last part in folded case. Two names that agree here may be one file."""
    folder, last = os.path.split(os.path.abspath(name))
    return os.path.normcase(os.path.realpath(folder)), last.casefold()


def identity(name):
    """The file a name stands for now (a link followed), or None."""
    try:
        status = os.stat(name)
    except (OSError, ValueError):
        return None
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

    def convert(self, name):
        """Converts one file; returns its outcome: converted, kept, damaged or failed."""
        if self.stopping:
            return None
        output = output_name(name, self.options.output)
        shown, shown_output = self.shown(name), self.shown(output)
        try:
            outcome = vorl.convert_file(name, output, replace=self.options.force)
        except OverflowError:
            self.say(f"{shown}: too large to compress")
            return "failed"
        except MemoryError:
            self.say(f"{shown}: not enough memory to convert it")
            return "failed"
        except OSError as error:
            self.say(f"{shown}: {error.strerror or error}")
            return "failed"
        if outcome == "written":
            try:
                size = os.stat(name).st_size
            except OSError:
                size = 0
            with self.lock:
                self.bytes += size
            return "converted"
        if outcome == "kept":
            self.say(f"{shown}: kept {shown_output}, which exists (-f replaces it)", error=False)
            return "kept"
        if outcome == "damaged":
            self.say(f"{shown}: damaged or cut short; wrote what its tokens give to {shown_output}")
            return "damaged"
        if outcome == "appeared":
            self.say(f"{shown}: {shown_output} appeared while converting; it was left as it was")
        else:
            self.say(f"{shown}: changed while it was being read; nothing written")
        return "failed"

    def finished(self, outcome):
        with self.lock:
            if outcome is not None:
                self.counts[outcome] += 1
            self.done += 1
            self.progress()

    def check(self, names):
        """The names that may be converted: each file once, and none whose output is another
        input of the batch or the output of another input too. Says why of every other."""
        outputs = {name: output_name(name, self.options.output) for name in names}
        folded_outputs = {name: folded(output) for name, output in outputs.items()}
        first = {}  # an input file's identity: its first name
        inputs, unique, seen = {}, [], {}
        for name in names:
            key, output = identity(name), folded_outputs[name]
            if key is not None and (key, output) in seen:
                self.say(f"{self.shown(name)}: the same file as {self.shown(seen[key, output])}; "
                         f"converted once", error=False)
                continue
            if key is not None:
                first.setdefault(key, name)
                seen[key, output] = name
            inputs.setdefault(folded(name), name)
            unique.append(name)
        sharing = {}
        for name in unique:
            sharing.setdefault(folded_outputs[name], []).append(name)
        refused = set()
        for name in unique:
            output = outputs[name]
            key = identity(output)
            other = first.get(key) if key is not None else None
            if other is None:
                other = inputs.get(folded_outputs[name])
            if other is not None:
                self.say(f"{self.shown(name)}: its output {self.shown(output)} is the input "
                         f"{self.shown(other)} of this batch; skipped")
                refused.add(name)
            same = sharing[folded_outputs[name]]
            if len(same) > 1:
                others = ", ".join(self.shown(n) for n in same if n != name)
                self.say(f"{self.shown(name)}: its output {self.shown(output)} is also that of "
                         f"{others}; skipped")
                refused.add(name)
        self.counts["refused"] += len(refused)
        return [name for name in unique if name not in refused]


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="python -m vorl",
        description="Converts Trespasser textures: .swp files are packed into .vrl files, .vrl "
                    "files unpacked into .swp files, each beside its input.",
        epilog=EXIT_HELP)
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
                        help="say nothing but errors: no progress line, no summary")
    parser.add_argument("-V", "--version", action="version", version=f"vorl {vorl.__version__}")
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
    for name in options.files:
        if os.path.splitext(name)[1].lower() in EXTENSIONS:
            names.append(name)
        else:
            batch.say(f"{batch.shown(name)}: neither .swp nor .vrl; skipped")
            batch.counts["refused"] += 1
    names = batch.check(names)
    batch.total = len(names)
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs)
    futures = []
    try:
        futures = [executor.submit(batch.convert, name) for name in names]
        for future in concurrent.futures.as_completed(futures):
            batch.finished(future.result())
    except KeyboardInterrupt:
        # What runs finishes whole or leaves nothing; what has not started does not start.
        batch.stopping = True
        for future in futures:
            future.cancel()
        executor.shutdown(wait=True)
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
        parts += [f"{counts[key]} {key}" for key in ("kept", "damaged", "refused", "failed")
                  if counts[key]]
        sys.stderr.write("vorl: " + ", ".join(parts) + "\n")
    return 1 if counts["damaged"] or counts["refused"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
