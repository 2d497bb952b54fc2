"""Whole runs on a real disk, as users meet Vorl: one dropped texture, and a folder of thousands
converted by `python3 -m vorl`, each paired with gzip, zstd and lz4 doing the same on the same
files in the same folder.

Usage: disk_runs.py BUILD [--folder DIR] [--files N] [--jobs J] [--turns T]
BUILD is the build folder (its Vorl, and its Python module). DIR is where the files are made
(default: a new folder in BUILD, on the disk of the checkout; not tmpfs, where a flush costs
nothing). The textures are cut from the corpus (VORL_CORPUS, or ../shared/corpus beside the
checkout; generated without it) at 4 to 64 KiB. Each turn runs every program once, in turn, on
a folder emptied of outputs and flushed first, so that a slow spell of the disk falls on all.
Prints the median milliseconds of T turns (5) and Vorl's share of each anchor's (below 1: faster),
and, where a C compiler is there, how many flushes (fsync, fdatasync, syncfs, sync) each run
asks for: Vorl's outputs are on disk when it says so, the anchors' are not.
"""
import argparse
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

options = argparse.ArgumentParser()
options.add_argument("build")
options.add_argument("--folder")
options.add_argument("--files", type=int, default=3000)
options.add_argument("--jobs", type=int, default=4)
options.add_argument("--turns", type=int, default=5)
options = options.parse_args()
build = os.path.abspath(options.build)
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.environ.get("VORL_CORPUS") or os.path.join(source, "..", "shared", "corpus")
if os.path.isdir(corpus):
    stream = b"".join(open(os.path.join(corpus, name), "rb").read()
                      for name in sorted(os.listdir(corpus)) if name.endswith(".swp"))
else:
    print("no corpus: the textures are generated")
    stream = bytes((k % 256 + (k >> 10)) & 0xFF for k in range(1 << 22))

folder = tempfile.mkdtemp(prefix="disk runs ", dir=options.folder or build)
package = os.path.join(folder, "package")
shutil.copytree(os.path.join(source, "python", "vorl"), os.path.join(package, "vorl"),
                ignore=shutil.ignore_patterns("__pycache__"))
shutil.copy(os.path.join(build, "python", "vorl", "_vorl.abi3.so"), os.path.join(package, "vorl"))
environment = dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")

# The flushes a run asks for, counted by a library preloaded into it that adds one to a file
# per call and calls on: tracing each call would slow the run and change how its flushes fall.
COUNTER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
static void count(void) {
  const char* name = getenv("DISK_RUNS_COUNT");
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  int fd = name ? real_open(name, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
  if (fd >= 0) { (void)!write(fd, "f", 1); close(fd); }
}
#define FLUSH(name) int name(int fd) { count(); \
  return ((int (*)(int))dlsym(RTLD_NEXT, #name))(fd); }
FLUSH(fsync) FLUSH(fdatasync) FLUSH(syncfs)
void sync(void) { count(); ((void (*)(void))dlsym(RTLD_NEXT, "sync"))(); }
"""
counter = None
compiler = shutil.which("cc") or shutil.which("gcc")
counting = tempfile.mkdtemp(prefix="vorl-flushes-")  # LD_PRELOAD takes no blanks
if compiler and not any(c.isspace() for c in counting):
    with open(os.path.join(counting, "counter.c"), "w") as f:
        f.write(COUNTER)
    counter = os.path.join(counting, "counter.so")
    if subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", counter,
                       os.path.join(counting, "counter.c"), "-ldl"]).returncode != 0:
        counter = None


def make(where, count, sizes):
    os.makedirs(where)
    pick = random.Random(1)
    for k in range(count):
        size = pick.choice(sizes)
        at = pick.randrange(0, max(1, len(stream) - size))
        with open(os.path.join(where, f"t{k:05d}.swp"), "wb") as f:
            f.write(stream[at:at + size])


def clean(where, kept):
    for name in os.listdir(where):
        if not name.endswith(kept) and name != "Vorl":
            os.remove(os.path.join(where, name))
    os.sync()


def timed(command, where):
    start = time.perf_counter()
    subprocess.run(command, cwd=where, env=environment, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def flushes(command, where, kept):
    if counter is None:
        return "?"
    clean(where, kept)
    log = os.path.join(folder, "flushes")
    if os.path.exists(log):
        os.remove(log)
    subprocess.run(command, cwd=where, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   env=dict(environment, LD_PRELOAD=counter, DISK_RUNS_COUNT=log), check=True)
    return os.path.getsize(log) if os.path.exists(log) else 0


def compare(label, where, kept, commands):
    """`commands`: name -> command, Vorl's first; each run on the files ending in `kept`."""
    times = {name: [] for name in commands}
    for _ in range(options.turns):
        for name, command in commands.items():
            clean(where, kept)
            times[name].append(timed(command, where))
    counted = {name: flushes(command, where, kept) for name, command in commands.items()}
    clean(where, kept)
    medians = {name: statistics.median(values) for name, values in times.items()}
    vorl = next(iter(commands))
    print(f"\n{label}")
    for name in commands:
        share = "" if name == vorl else f"  Vorl's share {medians[vorl] / medians[name]:.2f}"
        print(f"  {name:<10} {medians[name] * 1e3:9.2f} ms  flushes {counted[name]}{share}")


def each_file(program, *flags, pattern):
    return ["sh", "-c", f"ls {pattern} | xargs -P {options.jobs} -n 16 {program} {' '.join(flags)}"]


try:
    one = os.path.join(folder, "one")
    make(one, 1, [16 << 10])
    shutil.copy(os.path.join(build, "Vorl"), os.path.join(one, "Vorl"))
    compare("one 16 KiB texture, pack", one, ".swp", {
        "Vorl": ["./Vorl", "t00000.swp"],
        "gzip -6": ["gzip", "-6", "-k", "-f", "t00000.swp"],
        "zstd -3": ["zstd", "-3", "-k", "-f", "-q", "t00000.swp"],
        "lz4": ["lz4", "-k", "-f", "-q", "-m", "t00000.swp"]})
    subprocess.run(["./Vorl", "t00000.swp"], cwd=one, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    for program, flags, suffix in (("gzip", ["-6"], ".gz"), ("zstd", ["-3", "-q"], ".zst"),
                                   ("lz4", ["-q", "-m"], ".lz4")):
        subprocess.run([program, *flags, "-k", "-f", "t00000.swp"], cwd=one, check=True)
    os.remove(os.path.join(one, "t00000.swp"))
    compare("one 16 KiB texture, unpack", one, (".vrl", ".gz", ".zst", ".lz4"), {
        "Vorl": ["./Vorl", "t00000.vrl"],
        "gzip -6": ["gzip", "-d", "-k", "-f", "t00000.swp.gz"],
        "zstd -3": ["zstd", "-d", "-k", "-f", "-q", "t00000.swp.zst"],
        "lz4": ["lz4", "-d", "-k", "-f", "-q", "-m", "t00000.swp.lz4"]})

    many = os.path.join(folder, "many")
    make(many, options.files, [4 << 10, 16 << 10, 32 << 10, 64 << 10])
    names = sorted(os.listdir(many))
    batch = [sys.executable, "-m", "vorl", "-q", "-j", str(options.jobs)]
    compare(f"{options.files} textures, pack, {options.jobs} at once", many, ".swp", {
        "Vorl": batch + names,
        "gzip -6": each_file("gzip", "-6", "-k", "-f", pattern="*.swp"),
        "zstd -3": each_file("zstd", "-3", "-k", "-f", "-q", pattern="*.swp"),
        "lz4": each_file("lz4", "-k", "-f", "-q", "-m", pattern="*.swp")})
    subprocess.run(batch + names, cwd=many, env=environment, check=True)
    for program, flags in (("gzip", ["-6"]), ("zstd", ["-3", "-q"]), ("lz4", ["-q", "-m"])):
        subprocess.run(each_file(program, *flags, "-k", "-f", pattern="*.swp"), cwd=many,
                       check=True)
    for name in names:
        os.remove(os.path.join(many, name))
    packed = sorted(glob.glob(os.path.join(many, "*.vrl")))
    compare(f"{options.files} textures, unpack, {options.jobs} at once", many,
            (".vrl", ".gz", ".zst", ".lz4"), {
                "Vorl": batch + [os.path.basename(name) for name in packed],
                "gzip -6": each_file("gzip", "-d", "-k", "-f", pattern="*.gz"),
                "zstd -3": each_file("zstd", "-d", "-k", "-f", "-q", pattern="*.zst"),
                "lz4": each_file("lz4", "-d", "-k", "-f", "-q", "-m", pattern="*.lz4")})
finally:
    shutil.rmtree(folder)
    shutil.rmtree(counting)
