"""Whole runs of the tool against gzip on the same file, in a folder on tmpfs, so that what is
compared is the work of the two programs, not the disk's.

Usage: whole_runs.py PATH/TO/Vorl [RUNS]
Packs and unpacks textures of 16 KiB and 256 KiB (cut from the corpus beside the checkout or in
VORL_CORPUS, or generated without it) with `Vorl` and with `gzip -6 -k` / `gzip -d -k`. The two
programs run in turns, so that a slow spell of the machine falls on both; each is started
with posix_spawn, so that the time of starting it from this script stays small. Prints, for
each, the median time from start to exit and the median processor time the program itself used
(user and system, from its own resource use), and Vorl's share of gzip's (below 1: Vorl is
faster). It also times `Vorl` and `gzip` asked for nothing (a missing file, `gzip -h`): what
starting a program costs here, which both pay on every run.
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

tool = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 101
corpus = os.environ.get("VORL_CORPUS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus")
stream = b"".join(open(os.path.join(corpus, name), "rb").read()
                  for name in sorted(os.listdir(corpus)) if name.endswith(".swp")
                  ) if os.path.isdir(corpus) else random.Random(1).randbytes(1 << 19)
folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
shutil.copy(tool, os.path.join(folder, "Vorl"))
gzip_path = shutil.which("gzip")
null = os.open(os.devnull, os.O_RDWR)


def run_once(command, made):
    """Seconds from start to exit, and the processor seconds the program used."""
    for name in made:
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                       (os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, null, 2)])
    _, _, usage = os.wait4(pid, 0)
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def compare(label, vorl_command, vorl_made, gzip_command, gzip_made):
    vorl, gzip = [], []
    for _ in range(runs):
        vorl.append(run_once(vorl_command, vorl_made))
        gzip.append(run_once(gzip_command, gzip_made))
    wall = [statistics.median(t[0] for t in times) for times in (vorl, gzip)]
    own = [statistics.median(t[1] for t in times) for times in (vorl, gzip)]
    print(f"{label}: Vorl {wall[0] * 1e3:.2f} ms ({own[0] * 1e3:.2f} its own), gzip "
          f"{wall[1] * 1e3:.2f} ms ({own[1] * 1e3:.2f}): {wall[0] / wall[1]:.2f} "
          f"({own[0] / own[1]:.2f})")


os.chdir(folder)
try:
    compare("nothing", ["./Vorl", "missing.swp"], [], [gzip_path, "-h"], [])
    for size in (16 << 10, 256 << 10):
        plain = f"t{size}.swp"
        with open(plain, "wb") as f:
            f.write(stream[:size])
        compare(f"{size >> 10} KiB pack", ["./Vorl", plain], [f"t{size}.vrl"],
                [gzip_path, "-6", "-k", "-f", plain], [plain + ".gz"])
        os.rename(f"t{size}.vrl", f"u{size}.vrl")
        os.rename(plain + ".gz", f"u{size}.swp.gz")
        compare(f"{size >> 10} KiB unpack", ["./Vorl", f"u{size}.vrl"], [f"u{size}.swp"],
                [gzip_path, "-d", "-k", "-f", f"u{size}.swp.gz"], [f"u{size}.swp"])
finally:
    os.chdir("/")
    shutil.rmtree(folder)
