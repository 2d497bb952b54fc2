"""Builds the Python package's source distribution offline, and from it alone its wheel, which
it installs into a fresh virtual environment to run the package's tests there, as a Python user
would meet the package. The build runs in a copy of python/, so that the source tree gets
nothing written into it.

Usage: run_wheel_tests.py SOURCE_DIR WORK_DIR VORL [pytest options]
The interpreter that runs this script builds the wheel: Debian's python3, with its packages
python3-setuptools, python3-wheel, python3-build, python3-venv and python3-pytest.
"""
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import zipfile

source, work, tool = (os.path.abspath(path) for path in sys.argv[1:4])
wheels = os.path.join(work, "wheel")
environment = os.path.join(work, "venv")
shutil.rmtree(wheels, ignore_errors=True)
shutil.rmtree(environment, ignore_errors=True)
package = os.path.join(work, "package")
shutil.rmtree(package, ignore_errors=True)
shutil.copytree(os.path.join(source, "python"), package,
                ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "dist"))
# The source distribution is made from the copy; the wheel from the source distribution alone,
# which must hold everything it needs.
built = subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                        wheels, package], capture_output=True, text=True,
                       env=dict(os.environ, VORL_SOURCE_DIR=source))
if built.returncode != 0:
    sys.exit(built.stdout + built.stderr)
(sdist,) = glob.glob(os.path.join(wheels, "*.tar.gz"))
unpacked = os.path.join(work, "sdist")
shutil.rmtree(unpacked, ignore_errors=True)
with tarfile.open(sdist) as archive:
    archive.extractall(unpacked)
(tree,) = glob.glob(os.path.join(unpacked, "vorl-*"))
alone = {key: value for key, value in os.environ.items() if key != "VORL_SOURCE_DIR"}
built = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir",
                        wheels, tree], capture_output=True, text=True, env=alone)
if built.returncode != 0:
    sys.exit(built.stdout + built.stderr)
(wheel,) = glob.glob(os.path.join(wheels, "*.whl"))
print("built", os.path.basename(sdist), "and from it", os.path.basename(wheel))

# The README's offline install from the source distribution, run as written: its home folder
# and its sdist are this run's.
with open(os.path.join(source, "README.md")) as f:
    readme = f.read()
(steps,) = [block.split("```", 1)[0] for block in readme.split("```sh\n")[1:]
            if "~/vorl-src-env" in block.split("```", 1)[0]]
offline = os.path.join(work, "src-env")
shutil.rmtree(offline, ignore_errors=True)
for line in steps.strip().splitlines():
    words = [word.replace("~/vorl-src-env", offline).replace("build/dist/vorl-0.1.tar.gz", sdist)
             for word in shlex.split(line)]
    done = subprocess.run(words, capture_output=True, text=True, env=alone)
    if done.returncode != 0:
        sys.exit(f"the README's offline install failed at {line!r}:\n{done.stdout}{done.stderr}")
check = subprocess.run([os.path.join(offline, "bin", "python"), "-c",
                        "import vorl; assert vorl.unpack(vorl.pack(b'abc'))[:3] == b'abc'"],
                       cwd=work, capture_output=True, text=True)
if check.returncode != 0:
    sys.exit("the offline install does not import: " + check.stderr)
print("installed offline from", os.path.basename(sdist), "as the README says")
with zipfile.ZipFile(wheel) as archive:
    if not any(name.endswith(".dist-info/LICENSE") for name in archive.namelist()):
        sys.exit(f"{wheel} holds no licence")
# The system's site packages only for pytest (and NumPy, where it is): vorl comes from the wheel.
subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", environment], check=True)
python = os.path.join(environment, "bin", "python")
subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", wheel], check=True)
corpus = os.environ.get("VORL_CORPUS") or os.path.join(source, "..", "shared", "corpus")
result = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                         os.path.join(source, "tests", "python"), *sys.argv[4:]],
                        cwd=work, env=dict(os.environ, VORL_TOOL=tool, VORL_CORPUS=corpus))
sys.exit(result.returncode)
