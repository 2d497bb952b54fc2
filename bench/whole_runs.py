"""Whole runs of the tool against gzip on the same file, in a folder on tmpfs, so that what is
compared is the work of the two programs, not the disk's.

Usage: whole_runs.py PATH/TO/Vorl [RUNS]
Packs and unpacks textures of 16 KiB and 256 KiB (cut from the corpus beside the checkout or in
VORL_CORPUS, or generated without it) with `Vorl` and with `gzip -6 -k` / `gzip -d -k`, one run after the other,
and prints the medians and Vorl's share of gzip's time (below 1: Vorl is faster).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

tool = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 41
corpus = os.environ.get("VORL_CORPUS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus")
stream = b"".join(open(os.path.join(corpus, name), "rb").read()
                  for name in sorted(os.listdir(corpus)) if name.endswith(".swp")
                  ) if os.path.isdir(corpus) else random.Random(1).randbytes(1 << 19)
folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
shutil.copy(tool, os.path.join(folder, "Vorl"))


def median_seconds(command, made):
    times = []
    for _ in range(runs):
        for name in made:
            if os.path.exists(name):
                os.remove(name)
        start = time.perf_counter()
        subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


try:
    for size in (16 << 10, 256 << 10):
        plain = os.path.join(folder, f"t{size}.swp")
        with open(plain, "wb") as f:
            f.write(stream[:size])
        vorl = median_seconds(["./Vorl", plain], [plain[:-4] + ".vrl"])
        gzip = median_seconds(["gzip", "-6", "-k", "-f", plain], [plain + ".gz"])
        os.rename(plain[:-4] + ".vrl", os.path.join(folder, f"u{size}.vrl"))
        os.rename(plain + ".gz", os.path.join(folder, f"u{size}.swp.gz"))
        packed = os.path.join(folder, f"u{size}.vrl")
        vorl_back = median_seconds(["./Vorl", packed], [packed[:-4] + ".swp"])
        gzip_back = median_seconds(["gzip", "-d", "-k", "-f", packed[:-4] + ".swp.gz"],
                                   [packed[:-4] + ".swp"])
        print(f"{size >> 10} KiB: pack {vorl * 1e3:.2f} ms, gzip {gzip * 1e3:.2f} ms: "
              f"{vorl / gzip:.2f}; unpack {vorl_back * 1e3:.2f} ms, gzip {gzip_back * 1e3:.2f} "
              f"ms: {vorl_back / gzip_back:.2f}")
finally:
    shutil.rmtree(folder)
