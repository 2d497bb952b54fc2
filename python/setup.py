"""Builds the extension from the codec's and the jobs' own sources, the ones the libraries and
the tool are built from: their lists and the version are read from the project's CMakeLists.txt,
so nothing is copied in the tree. A source distribution carries them, with the headers and the
licence, at its top, and builds a wheel on its own.

The project's folder is, in a source distribution, this folder itself; otherwise VORL_SOURCE_DIR
when this folder was copied elsewhere to build in, or the one above this one.
"""
import glob
import os
import re
import shutil

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))


def project_root():
    for root in (HERE, os.environ.get("VORL_SOURCE_DIR"), os.path.dirname(HERE)):
        if root and os.path.exists(os.path.join(root, "codec", "format.h")):
            return os.path.abspath(root)
    raise SystemExit("setup.py: the project's sources are neither above this folder nor in it "
                     "(set VORL_SOURCE_DIR)")


ROOT = project_root()
with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    cmake = f.read()
VERSION = re.search(r"project\(Vorl VERSION ([0-9.]+)", cmake).group(1)


def source_list(name):
    return re.search(r"set\(%s\s([^)]*)\)" % name, cmake).group(1).split()


SYSTEM = "WIN32" if os.name == "nt" else "POSIX"
CODEC_SOURCES = source_list("VORL_CODEC_SOURCES")
JOB_SOURCES = (source_list("VORL_JOB_SOURCES") + source_list("VORL_PLATFORM_SOURCES") +
               source_list("VORL_PLATFORM_SOURCES_" + SYSTEM))


class SourceDistribution(sdist):
    """Puts the project's files that the build reads at the distribution's top: CMakeLists.txt,
    the licence, the sources of every system and every header and part they include."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        wanted = ["CMakeLists.txt", "LICENSE"]
        for name in ("VORL_CODEC_SOURCES", "VORL_JOB_SOURCES", "VORL_PLATFORM_SOURCES",
                     "VORL_PLATFORM_SOURCES_POSIX", "VORL_PLATFORM_SOURCES_WIN32"):
            wanted += source_list(name)
        for folder in ("codec", os.path.join("codec", "forms"), "jobs", "platform", os.path.join("include", "vorl")):
            for pattern in ("*.h", "*.inc"):
                wanted += [os.path.relpath(path, ROOT)
                           for path in glob.glob(os.path.join(ROOT, folder, pattern))]
        for name in wanted:
            target = os.path.join(base_dir, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(ROOT, name), target)


class BuildWithCodec(build_ext):
    """Compiles the codec's and the jobs' sources where they are and links them into the
    extension, which exports nothing of them; writes the export header that CMake makes for the
    libraries."""

    def build_extension(self, ext):
        generated = os.path.join(self.build_temp, "generated")
        os.makedirs(os.path.join(generated, "vorl"), exist_ok=True)
        with open(os.path.join(generated, "vorl", "vorl_export.h"), "w") as f:
            f.write("#pragma once\n#define VORL_API\n")
        ext.include_dirs.append(generated)
        ext.extra_objects = self.compiler.compile(
            [os.path.join(ROOT, source) for source in CODEC_SOURCES + JOB_SOURCES],
            output_dir=os.path.join(self.build_temp, "codec"), macros=ext.define_macros,
            include_dirs=ext.include_dirs, extra_postargs=ext.extra_compile_args)
        super().build_extension(ext)


extension = Extension(
    "vorl._vorl",
    sources=[os.path.join("src", "_vorl.cpp")],
    include_dirs=[ROOT, os.path.join(ROOT, "include")],
    define_macros=[("Py_LIMITED_API", "0x03080000"), ("VORL_STATIC", None),
                   ("VORL_VERSION", f'"{VERSION}"')] +
                  ([("_CRT_SECURE_NO_WARNINGS", None), ("_WIN32_WINNT", "0x0601")]
                   if SYSTEM == "WIN32" else []),
    libraries=["shell32"] if SYSTEM == "WIN32" else [],
    extra_compile_args=["-std=c++17", "-O2", "-g0", "-fvisibility=hidden", "-Wall", "-Wextra"],
    language="c++",
    py_limited_api=True,
)

setup(
    version=VERSION,
    packages=["vorl"],
    package_data={"vorl": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithCodec, "sdist": SourceDistribution},
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
