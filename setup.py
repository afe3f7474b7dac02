"""Builds library.speedup, the native per-line calculations of the model."""
import sys

# The interpreters the module builds for: CPython 2.7, and 3.11 to 3.13
# with the GIL (a free-threaded build is refused).
SUPPORTED = ((2, 7), (3, 11), (3, 12), (3, 13))
if tuple(sys.version_info[:2]) not in SUPPORTED:
    sys.exit('library.speedup is a module for CPython 2.7 and 3.11 to 3.13; this '
             'is Python %s (%s): build and install it with one of those'
             % (sys.version.split()[0], sys.executable))

import os  # noqa: E402
import re  # noqa: E402
import sysconfig  # noqa: E402

if sysconfig.get_config_var('Py_GIL_DISABLED'):
    sys.exit('library.speedup does not build for a free-threaded interpreter '
             '(%s): build it with one that has the GIL' % sys.executable)

try:
    from setuptools import Extension, setup
    from setuptools.command.build_ext import build_ext
    SETUPTOOLS = True
except ImportError:
    # Debian's python3 with python3-dev alone has no setuptools, but the
    # distutils of its python3-distutils build the module just as well (make
    # builds with whichever there is; pip always brings setuptools). 3.11
    # warns that distutils goes in 3.12.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', DeprecationWarning)
        from distutils.core import Extension, setup
        from distutils.command.build_ext import build_ext
    SETUPTOOLS = False

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON3 = sys.version_info[0] >= 3


def read(name):
    """A file of the source tree, as text."""
    if PYTHON3:
        with open(os.path.join(HERE, name), encoding='utf-8') as source:
            return source.read()
    with open(os.path.join(HERE, name)) as source:
        return source.read()


# The version, in one place: library/__init__.py (library.__version__).
VERSION = re.search(r"^__version__ = '([^']+)'$", read('library/__init__.py'),
                    re.M).group(1)

# Python 2.7's headers use `register`, which C++17 refuses: they come in as
# system headers, so that only the module's own code is held to -Wall -Wextra.
if PYTHON3:
    PYTHON_INCLUDE = sysconfig.get_paths()['include']
else:
    import distutils.sysconfig  # noqa: E402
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
# (For Python 3 the listing as Python 3 reads it, under the same name.)
LISTING = os.path.join('reference', 'speedup3.py' if PYTHON3 else 'speedup.py')
LISTING_DIRECTORY = 'python-listing'


class BuildExt(build_ext):
    """Drops the C-only warning flag that the interpreter's own CFLAGS carry,
    and puts the listing beside the module it builds."""

    def build_extensions(self):
        for flags in (self.compiler.compiler_so, self.compiler.compiler):
            if '-Wstrict-prototypes' in flags:
                flags.remove('-Wstrict-prototypes')
        # A layout the module does not know stops the build here.
        if LAYOUT_CHECKS:
            self.compiler.compile(LAYOUT_CHECKS, output_dir=self.build_temp,
                                  extra_postargs=['-std=c11', '-isystem',
                                                  PYTHON_INCLUDE])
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


def listed_sources(*kinds):
    """The files of library/sources.txt on its lines of the given kinds."""
    sources = []
    with open(os.path.join(HERE, 'library', 'sources.txt')) as listing:
        for line in listing:
            words = line.split('#')[0].split()
            if words and words[0] in kinds:
                sources += ['library/' + name for name in words[1:]]
    return sources


# The sources this interpreter's build compiles: those of every
# interpreter, and its own shortcuts'; and the checks of the layouts those
# read, compiled as C against the interpreter's internal headers first.
MODULE_SOURCES = listed_sources('all', '3' if PYTHON3 else '2.7')
LAYOUT_CHECKS = listed_sources('check-3') if PYTHON3 else []


speedup = Extension(
    'library.speedup',
    sources=MODULE_SOURCES,
    depends=sorted('library/' + name
                   for name in os.listdir(os.path.join(HERE, 'library'))
                   if name.endswith('.h')) + ['library/sources.txt'],
    language='c++',
    extra_compile_args=CXXFLAGS,
    extra_link_args=os.environ.get('SPEEDUP_LDFLAGS', '').split(),
    libraries=['m', 'dl'],
)

# What distutils alone does not know: the metadata that pip reads.
SETUPTOOLS_ONLY = dict(
    long_description_content_type='text/markdown',
    python_requires='>=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, '
                    '!=3.5.*, !=3.6.*, !=3.7.*, !=3.8.*, !=3.9.*, !=3.10.*, <3.14',
    zip_safe=False,
) if SETUPTOOLS else {}

setup(
    # The distribution's name; the package it installs is `library`, with
    # its one module `library.speedup`.
    name='library-speedup',
    version=VERSION,
    description='Native per-line calculations for a network planning model',
    long_description=read('README.md'),
    author='The library.speedup developers',
    # The module's, and that of the network data that the source
    # distribution's examples carry (LICENSE says which file is under which).
    license='MIT; network data in examples/cases: CC BY 4.0 (case_ACTIVSg2000.m), '
            'public test data (case118.m)',
    platforms=['Linux'],
    classifiers=[
        'Development Status :: 5 - Production/Stable',
        'Intended Audience :: Developers',
        'Intended Audience :: Science/Research',
        'License :: OSI Approved :: MIT License',
        'Operating System :: POSIX :: Linux',
        'Programming Language :: C++',
        'Programming Language :: Python :: 2',
        'Programming Language :: Python :: 2.7',
        'Programming Language :: Python :: 3',
        'Programming Language :: Python :: 3.11',
        'Programming Language :: Python :: 3.12',
        'Programming Language :: Python :: 3.13',
        'Programming Language :: Python :: Implementation :: CPython',
        'Topic :: Scientific/Engineering',
    ],
    packages=['library'],
    ext_modules=[speedup],
    cmdclass={'build_ext': BuildExt},
    **SETUPTOOLS_ONLY
)
