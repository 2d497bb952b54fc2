"""Checks the Debian packages: the files each holds, their dependencies, their maintainer
scripts, and that the shared library they carry exports the public functions of vorl.h and
codec.h and nothing else.

Usage: check_deb.py DIRECTORY   (DIRECTORY holds the four .deb files dpkg-buildpackage made)
"""
import glob
import os
import subprocess
import sys
import tempfile

directory = sys.argv[1]
arch = "/usr/lib/x86_64-linux-gnu"
docs = ("copyright", "changelog.gz")
packages = {
    "vorl": {"/usr/bin/Vorl", "/usr/bin/vorl", "/usr/share/man/man1/Vorl.1.gz",
             "/usr/share/man/man1/vorl.1.gz", "/usr/share/doc/vorl/README.md.gz",
             "/usr/share/vorl/vorl.html", "/usr/share/lintian/overrides/vorl"}
    | {f"/usr/share/doc/vorl/{name}" for name in docs},
    "libvorl0": {f"{arch}/libvorl.so.0", f"{arch}/libvorl.so.0.1",
                 "/usr/share/lintian/overrides/libvorl0"}
    | {f"/usr/share/doc/libvorl0/{name}" for name in docs},
    "libvorl-dev": {"/usr/include/vorl/codec.h", "/usr/include/vorl/vorl.h",
                    "/usr/include/vorl/vorl_export.h", f"{arch}/libvorl.a", f"{arch}/libvorl.so",
                    f"{arch}/pkgconfig/vorl.pc", f"{arch}/cmake/Vorl/VorlConfig.cmake",
                    f"{arch}/cmake/Vorl/VorlConfigVersion.cmake",
                    f"{arch}/cmake/Vorl/VorlTargets.cmake",
                    f"{arch}/cmake/Vorl/VorlTargets-release.cmake"}
    | {f"/usr/share/doc/libvorl-dev/{name}" for name in docs},
    "python3-vorl": {f"/usr/lib/python3/dist-packages/vorl/{name}" for name in (
        "__init__.py", "__main__.py", "__init__.pyi", "py.typed", "_vorl.abi3.so")}
    | {f"/usr/share/doc/python3-vorl/{name}" for name in docs},
}
depends = {"vorl": ("libc6",), "libvorl0": ("libc6", "libstdc++6"),  # the tool has its C++ runtime
           "libvorl-dev": ("libvorl0 (= ",), "python3-vorl": ("python3:any (>= 3.8", "libc6")}
# Only python3-vorl has maintainer scripts: dh_python3's, which compile its modules when it is
# installed and remove what they and Python wrote when it is removed. The library's users run
# ldconfig through dpkg's trigger.
scripts_of = {"python3-vorl": {"postinst", "prerm"}}
problems = []
checks = 0
for package, wanted in packages.items():
    found = glob.glob(os.path.join(directory, f"{package}_*.deb"))
    checks += 1
    if len(found) != 1:
        problems.append(f"{package}: {len(found)} packages in {directory}")
        continue
    listing = subprocess.run(["dpkg-deb", "-c", found[0]], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[5].lstrip(".") for line in listing.splitlines()
             if not line.split()[5].endswith("/")}
    # The modes Debian gives what it installs, whatever the builder's umask: folders 755, files
    # 644 or 755 (programs and shared libraries), owned by root.
    for line in listing.splitlines():
        mode, owner, name = line.split()[0], line.split()[1], line.split()[5]
        allowed = ("drwxr-xr-x",) if name.endswith("/") else ("-rw-r--r--", "-rwxr-xr-x",
                                                               "lrwxrwxrwx")
        if mode not in allowed or owner != "root/root":
            problems.append(f"{package}: {name} is {mode} {owner}")
    if files != wanted:
        problems.append(f"{package}: lacks {sorted(wanted - files)}, "
                        f"holds besides {sorted(files - wanted)}")
    control = subprocess.run(["dpkg-deb", "-I", found[0]], capture_output=True, text=True,
                             check=True).stdout
    for needed in depends[package]:
        if needed not in control:
            problems.append(f"{package}: does not depend on {needed}")
    members = subprocess.run(f"dpkg-deb --ctrl-tarfile '{found[0]}' | tar -t", shell=True,
                             capture_output=True, text=True, check=True).stdout.split()
    members = {os.path.basename(member) for member in members}
    scripts = members & {"preinst", "postinst", "prerm", "postrm"}
    if scripts != scripts_of.get(package, set()):
        problems.append(f"{package}: has maintainer scripts {sorted(scripts)}")
    if package == "python3-vorl":
        prerm = subprocess.run(["dpkg-deb", "-I", found[0], "prerm"], capture_output=True,
                               text=True, check=True).stdout
        if "py3clean" not in prerm:
            problems.append("python3-vorl: its prerm does not remove the compiled modules")
    if package == "libvorl0" and not {"triggers", "symbols", "shlibs"} <= members:
        problems.append("libvorl0: no ldconfig trigger, symbols or shlibs file")

with tempfile.TemporaryDirectory() as unpacked:
    runtime = glob.glob(os.path.join(directory, "libvorl0_*.deb"))[0]
    subprocess.run(["dpkg-deb", "-x", runtime, unpacked], check=True)
    library = os.path.join(unpacked, arch.lstrip("/"), "libvorl.so.0")
    symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", library], capture_output=True,
                             text=True, check=True).stdout
names = sorted(line.split(" ", 2)[2] for line in symbols.splitlines() if line.strip())
public = {"vorl_packed_bound", "vorl_unpacked_size", "vorl_unpacked_bound", "vorl_pack",
          "vorl_unpack", "vorl_status_text", "vorl_version"}
# Each C++ function by its name, and how many forms it has (the buffers' with and without a hook).
cxx = {"vorl::unpack_stream(": 1, "vorl::pack_stream(": 1, "vorl::unpack_buffer(": 2,
       "vorl::pack_buffer(": 2}
others = [n for n in names if n not in public and not n.startswith(tuple(cxx))]
checks += 1
if others or len(names) != len(public) + sum(cxx.values()):
    problems.append(f"the library exports {names}")

for problem in problems:
    print(problem)
print(f"{checks - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
