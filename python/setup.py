"""Builds the extension from the codec's and the jobs' own sources, the ones the libraries and
the tool are built from: their lists and the version are read from the project's CMakeLists.txt,
so nothing is copied.
"""
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    cmake = f.read()
VERSION = re.search(r"project\(Vorl VERSION ([0-9.]+)", cmake).group(1)


def source_list(name):
    return re.search(r"set\(%s\s([^)]*)\)" % name, cmake).group(1).split()


SYSTEM = "WIN32" if os.name == "nt" else "POSIX"
CODEC_SOURCES = source_list("VORL_CODEC_SOURCES")
JOB_SOURCES = (source_list("VORL_JOB_SOURCES") + source_list("VORL_PLATFORM_SOURCES") +
               source_list("VORL_PLATFORM_SOURCES_" + SYSTEM))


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
    extra_compile_args=["-std=c++17", "-O2", "-g0", "-fvisibility=hidden"],
    language="c++",
    py_limited_api=True,
)

setup(
    version=VERSION,
    packages=["vorl"],
    package_data={"vorl": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithCodec},
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
