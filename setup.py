"""Builds library.speedup, the native per-line calculations of the model."""
import distutils.sysconfig
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

# Python 2.7's headers use `register`, which C++17 refuses: they come in as
# system headers, so that only the module's own code is held to -Wall -Wextra.
PYTHON_INCLUDE = distutils.sysconfig.get_python_inc()

CXXFLAGS = [
    '-std=c++17', '-Wall', '-Wextra', '-fno-exceptions', '-fno-rtti',
    # float arithmetic exactly as the float type does it: no fused multiply-add
    '-ffp-contract=off',
    '-fvisibility=hidden', '-isystem', PYTHON_INCLUDE,
] + os.environ.get('SPEEDUP_CXXFLAGS', '').split()


class BuildExt(build_ext):
    """Drops the C-only warning flag that the interpreter's own CFLAGS carry."""

    def build_extensions(self):
        for flags in (self.compiler.compiler_so, self.compiler.compiler):
            if '-Wstrict-prototypes' in flags:
                flags.remove('-Wstrict-prototypes')
        build_ext.build_extensions(self)


speedup = Extension(
    'library.speedup',
    sources=['library/speedup.cpp', 'library/frame.cpp', 'library/exact.cpp'],
    depends=['library/frame.h', 'library/exact.h'],
    language='c++',
    extra_compile_args=CXXFLAGS,
    extra_link_args=os.environ.get('SPEEDUP_LDFLAGS', '').split(),
    libraries=['m'],
)

setup(
    name='library',
    version='1.0.0',
    description='Native per-line calculations for a network planning model',
    packages=['library'],
    ext_modules=[speedup],
    cmdclass={'build_ext': BuildExt},
    zip_safe=False,
)
