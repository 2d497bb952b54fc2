"""Builds the Python package's wheel offline, installs it into a fresh virtual environment and
runs the package's tests there, as a Python user would meet the package.

Usage: run_wheel_tests.py SOURCE_DIR WORK_DIR VORL [pytest options]
The interpreter that runs this script builds the wheel: Debian's python3, with its packages
python3-setuptools, python3-wheel, python3-build, python3-venv and python3-pytest.
"""
import glob
import os
import shutil
import subprocess
import sys

source, work, tool = (os.path.abspath(path) for path in sys.argv[1:4])
wheels = os.path.join(work, "wheel")
environment = os.path.join(work, "venv")
shutil.rmtree(wheels, ignore_errors=True)
shutil.rmtree(environment, ignore_errors=True)
built = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir",
                        wheels, os.path.join(source, "python")], capture_output=True, text=True)
if built.returncode != 0:
    sys.exit(built.stdout + built.stderr)
(wheel,) = glob.glob(os.path.join(wheels, "*.whl"))
print("built", os.path.basename(wheel))
# The system's site packages only for pytest (and NumPy, where it is): vorl comes from the wheel.
subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", environment], check=True)
python = os.path.join(environment, "bin", "python")
subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", wheel], check=True)
corpus = os.path.join(source, "..", "shared", "corpus")
result = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                         os.path.join(source, "tests", "python"), *sys.argv[4:]],
                        cwd=work, env=dict(os.environ, VORL_TOOL=tool, VORL_CORPUS=corpus))
sys.exit(result.returncode)
