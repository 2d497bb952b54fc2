"""Runs the README's Python example as written, from the top of the source tree after the first build, and checks the
packed file it writes.

Usage: readme_example.py README.md LIBVORL.so SAMPLE.swp
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

readme, library, sample = sys.argv[1:4]
with open(readme) as f:
    blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
example = next(block for block in blocks if 'CDLL("build/libvorl.so.0")' in block)

with tempfile.TemporaryDirectory() as top:  # the source tree's top, as the README assumes
    os.makedirs(os.path.join(top, "build"))
    os.makedirs(os.path.join(top, "samples"))
    os.symlink(os.path.abspath(library), os.path.join(top, "build", "libvorl.so.0"))
    shutil.copy(sample, os.path.join(top, "samples", "checker.swp"))
    subprocess.run([sys.executable, "-c", example], cwd=top, check=True)
    with open(os.path.join(top, "checker.vrl"), "rb") as f:
        packed = f.read()

vorl = ctypes.CDLL(os.path.abspath(library))
vorl.vorl_unpack.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                             ctypes.POINTER(ctypes.c_size_t)]
with open(sample, "rb") as f:
    plain = f.read()
back = ctypes.create_string_buffer(len(plain) + 24)
written = ctypes.c_size_t()
assert vorl.vorl_unpack(packed, len(packed), back, len(back), ctypes.byref(written)) == 0
assert back.raw[:len(plain)] == plain and not any(back.raw[len(plain):written.value])
print("1 passed, 0 failed")
