"""Checks the Debian package: its files, its dependencies, and that the shared library exports
the public functions of vorl.h and codec.h and nothing else.

Usage: check_deb.py PACKAGE.deb LIBVORL.so
"""
import subprocess
import sys

deb, library = sys.argv[1:3]
problems = []

listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True)
files = {line.split()[5].lstrip(".") for line in listing.stdout.splitlines()}
wanted = {"/usr/bin/Vorl", "/usr/lib/libvorl.a", "/usr/lib/libvorl.so", "/usr/lib/libvorl.so.0",
          "/usr/lib/libvorl.so.0.1", "/usr/include/vorl/codec.h", "/usr/include/vorl/vorl.h",
          "/usr/include/vorl/vorl_export.h", "/usr/lib/pkgconfig/vorl.pc",
          "/usr/lib/cmake/Vorl/VorlConfig.cmake", "/usr/lib/cmake/Vorl/VorlConfigVersion.cmake",
          "/usr/lib/cmake/Vorl/VorlTargets.cmake", "/usr/share/doc/Vorl/README.md",
          "/usr/share/doc/Vorl/LICENSE"}
if wanted - files:
    problems.append(f"the package lacks {sorted(wanted - files)}")

fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True,
                        text=True, check=True).stdout
for needed in ("Package: vorl", "libc6", "libstdc++6"):
    if needed not in fields:
        problems.append(f"the package's fields lack {needed}: {fields!r}")

symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", library], capture_output=True,
                         text=True, check=True).stdout
names = sorted(line.split(" ", 2)[2] for line in symbols.splitlines() if line.strip())
public = {"vorl_packed_bound", "vorl_unpacked_size", "vorl_pack", "vorl_unpack",
          "vorl_status_text", "vorl_version"}
cxx = ("vorl::unpack_stream(", "vorl::pack_stream(", "vorl::unpack_buffer(", "vorl::pack_buffer(")
others = [n for n in names if n not in public and not n.startswith(cxx)]
if others or len(names) != len(public) + len(cxx):
    problems.append(f"the library exports {names}")

for problem in problems:
    print(problem)
print(f"{3 - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
