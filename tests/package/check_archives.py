"""Checks what the release archives hold: the Linux tree, and the Windows zip with the
player's Vorl.exe beside the developer's library, headers and import files.

Usage: check_archives.py LINUX_TAR_GZ WINDOWS_ZIP
"""
import sys
import tarfile
import zipfile

linux, windows = sys.argv[1:3]
top = linux.rsplit("/", 1)[-1][: -len(".tar.gz")]
arch = "lib/x86_64-linux-gnu"
headers = {"include/vorl/codec.h", "include/vorl/vorl.h", "include/vorl/vorl_export.h"}
cmake_files = {"VorlConfig.cmake", "VorlConfigVersion.cmake", "VorlTargets.cmake",
               "VorlTargets-release.cmake"}
linux_wanted = ({"bin/Vorl", "share/man/man1/Vorl.1.gz", "share/doc/vorl/README.md",
                 "share/doc/vorl/LICENSE", f"{arch}/libvorl.a", f"{arch}/libvorl.so",
                 f"{arch}/libvorl.so.0", f"{arch}/libvorl.so.0.1", f"{arch}/pkgconfig/vorl.pc"}
                | headers | {f"{arch}/cmake/Vorl/{name}" for name in cmake_files})
windows_wanted = ({"Vorl.exe", "README.md", "LICENSE", "bin/libvorl.dll", "lib/libvorl.dll.a",
                   "lib/libvorl.a", "lib/vorl.def", "lib/pkgconfig/vorl.pc"}
                  | headers | {f"lib/cmake/Vorl/{name}" for name in cmake_files})

with tarfile.open(linux) as archive:
    names = {member.name for member in archive.getmembers() if not member.isdir()}
with zipfile.ZipFile(windows) as archive:
    zipped = {name for name in archive.namelist() if not name.endswith("/")}
problems = []
if names != {f"{top}/{name}" for name in linux_wanted}:
    problems.append(f"{linux} holds {sorted(names)}")
if zipped != windows_wanted:
    problems.append(f"{windows} lacks {sorted(windows_wanted - zipped)}, "
                    f"holds besides {sorted(zipped - windows_wanted)}")
for problem in problems:
    print(problem)
print(f"{2 - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
