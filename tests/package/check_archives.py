"""Checks what the release archives hold.

Usage: check_archives.py LINUX_TAR_GZ WINDOWS_ZIP
"""
import sys
import tarfile
import zipfile

linux, windows = sys.argv[1:3]
top = linux.rsplit("/", 1)[-1][: -len(".tar.gz")]
with tarfile.open(linux) as archive:
    names = set(archive.getnames())
wanted = {f"{top}/bin/Vorl", f"{top}/include/vorl/codec.h", f"{top}/include/vorl/vorl.h",
          f"{top}/include/vorl/vorl_export.h", f"{top}/lib/libvorl.a", f"{top}/lib/libvorl.so",
          f"{top}/lib/libvorl.so.0", f"{top}/lib/libvorl.so.0.1", f"{top}/lib/pkgconfig/vorl.pc",
          f"{top}/lib/cmake/Vorl/VorlConfig.cmake", f"{top}/share/doc/Vorl/README.md",
          f"{top}/share/doc/Vorl/LICENSE"}
missing = wanted - names
with zipfile.ZipFile(windows) as archive:
    zipped = sorted(archive.namelist())
problems = []
if missing:
    problems.append(f"{linux} lacks {sorted(missing)}")
if zipped != ["LICENSE", "README.md", "Vorl.exe"]:
    problems.append(f"{windows} holds {zipped}")
for problem in problems:
    print(problem)
print(f"{2 - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
