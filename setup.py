"""Builds library.speedup, the native per-line calculations of the model."""
import sys

if sys.version_info[:2] != (2, 7):
    sys.exit('library.speedup is a module for CPython 2.7; this is Python %s '
             '(%s): build and install it with a Python 2.7 interpreter'
             % (sys.version.split()[0], sys.executable))

import distutils.sysconfig  # noqa: E402
import os  # noqa: E402

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Python 2.7's headers use `register`, which C++17 refuses: they come in as
# system headers, so that only the module's own code is held to -Wall -Wextra.
PYTHON_INCLUDE = distutils.sysconfig.get_python_inc()

CXXFLAGS = [
    '-std=c++17', '-Wall', '-Wextra', '-fno-exceptions', '-fno-rtti',
    # float arithmetic exactly as the float type does it: no fused multiply-add
    '-ffp-contract=off',
    '-fvisibility=hidden', '-isystem', PYTHON_INCLUDE,
] + os.environ.get('SPEEDUP_CXXFLAGS', '').split()

# The Python listing goes beside the module, in a directory that no import
# can name, and the module's traceback entries give its full path: a
# traceback printer then shows the listing's own line, never a line of some
# other speedup.py the host has on its path.
LISTING = os.path.join('reference', 'speedup.py')
LISTING_DIRECTORY = 'python-listing'


class BuildExt(build_ext):
    """Drops the C-only warning flag that the interpreter's own CFLAGS carry,
    and puts the listing beside the module it builds."""

    def build_extensions(self):
        for flags in (self.compiler.compiler_so, self.compiler.compiler):
            if '-Wstrict-prototypes' in flags:
                flags.remove('-Wstrict-prototypes')
        build_ext.build_extensions(self)

    def listing_target(self):
        package = os.path.dirname(self.get_ext_fullpath('library.speedup'))
        return os.path.join(package, LISTING_DIRECTORY, 'speedup.py')

    def run(self):
        build_ext.run(self)
        target = self.listing_target()
        self.mkpath(os.path.dirname(target))
        if self.inplace:
            # In the source tree a link, so that the entries name
            # reference/speedup.py itself and never an outdated copy.
            link = os.path.relpath(os.path.join(HERE, LISTING),
                                   os.path.dirname(target))
            if os.path.islink(target) and os.readlink(target) == link:
                return
            if os.path.lexists(target):
                os.remove(target)
            os.symlink(link, target)
        else:
            self.copy_file(LISTING, target, preserve_mode=False)

    def get_outputs(self):
        return build_ext.get_outputs(self) + [self.listing_target()]


speedup = Extension(
    'library.speedup',
    sources=['library/speedup.cpp', 'library/frame.cpp', 'library/dict27.cpp',
             'library/records.cpp', 'library/prefetch.cpp'],
    depends=['library/interpreter.h', 'library/frame.h', 'library/dict27.h',
             'library/records.h', 'library/prefetch.h', 'library/numbers.h',
             'library/walk.h'],
    language='c++',
    extra_compile_args=CXXFLAGS,
    extra_link_args=os.environ.get('SPEEDUP_LDFLAGS', '').split(),
    libraries=['m', 'dl'],
)

with open(os.path.join(HERE, 'README.md')) as readme:
    LONG_DESCRIPTION = readme.read()

setup(
    # The distribution's name; the package it installs is `library`, with
    # its one module `library.speedup`.
    name='library-speedup',
    version='1.0.0',
    description='Native per-line calculations for a network planning model',
    long_description=LONG_DESCRIPTION,
    long_description_content_type='text/markdown',
    author='The library.speedup developers',
    platforms=['Linux'],
    python_requires='>=2.7, <2.8',
    classifiers=[
        'Development Status :: 5 - Production/Stable',
        'Intended Audience :: Developers',
        'Intended Audience :: Science/Research',
        'Operating System :: POSIX :: Linux',
        'Programming Language :: C++',
        'Programming Language :: Python :: 2 :: Only',
        'Programming Language :: Python :: 2.7',
        'Programming Language :: Python :: Implementation :: CPython',
        'Topic :: Scientific/Engineering',
    ],
    packages=['library'],
    ext_modules=[speedup],
    cmdclass={'build_ext': BuildExt},
    zip_safe=False,
)
