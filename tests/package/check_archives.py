"""Checks what the release archives hold: the Linux tree, and the Windows zip's one folder with
the player's Vorl.exe, page and README.txt (with Windows line ends) beside the developer's
library, headers and import files.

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
linux_wanted = ({"bin/Vorl", "bin/vorl", "share/man/man1/Vorl.1.gz", "share/man/man1/vorl.1.gz",
                 "share/doc/vorl/README.md",
                 "share/vorl/vorl.html",
                 "share/doc/vorl/LICENSE", f"{arch}/libvorl.a", f"{arch}/libvorl.so",
                 f"{arch}/libvorl.so.0", f"{arch}/libvorl.so.0.1", f"{arch}/pkgconfig/vorl.pc"}
                | headers | {f"{arch}/cmake/Vorl/{name}" for name in cmake_files})
# The players' files at the top, the programmers' tree in a folder of its own.
windows_wanted = ({"Vorl.exe", "vorl.html", "README.txt", "LICENSE.txt"}
                  | {f"library/{name}" for name in
                     {"README.txt", "bin/libvorl.dll", "lib/libvorl.dll.a", "lib/libvorl.a",
                      "lib/vorl.def", "lib/pkgconfig/vorl.pc"} | headers
                     | {f"lib/cmake/Vorl/{name}" for name in cmake_files}})

with tarfile.open(linux) as archive:
    names = {member.name for member in archive.getmembers() if not member.isdir()}
windows_top = windows.rsplit("/", 1)[-1].split("-win64")[0]  # Vorl-VERSION
problems = []
with zipfile.ZipFile(windows) as archive:
    zipped = {name for name in archive.namelist() if not name.endswith("/")}
    # The text files that a double click opens in Notepad, in Windows line ends.
    for text in ("README.txt", "LICENSE.txt", "library/README.txt"):
        name = f"{windows_top}/{text}"
        data = archive.read(name) if name in zipped else b""
        lines = data.split(b"\n")
        if not data or any(not line.endswith(b"\r") for line in lines[:-1]) or lines[-1]:
            problems.append(f"{text} is missing or has lines that do not end in CR LF")
if names != {f"{top}/{name}" for name in linux_wanted}:
    problems.append(f"{linux} holds {sorted(names)}")
windows_wanted = {f"{windows_top}/{name}" for name in windows_wanted}
if zipped != windows_wanted:
    problems.append(f"{windows} lacks {sorted(windows_wanted - zipped)}, "
                    f"holds besides {sorted(zipped - windows_wanted)}")
for problem in problems:
    print(problem)
print(f"{5 - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
