"""The name of the builds made for the interpreter running this file.

    python tools/buildkey.py              prints the key, e.g. py3.11-5f0c1a2e
    python tools/buildkey.py --embedded   prints "yes" when the interpreter's
                                          C API is inside its own executable

Two interpreters of one version (a pyenv 3.11.7 and Debian's 3.11.2, or two
builds of one release) must never share a build of the module: the key is
the version "X.Y", which a reader can tell apart, and a digest of what makes
the interpreter itself: its executable (links resolved: python3 and
python3.11 of one installation are one interpreter), its full version
string (which carries the build's date and compiler), and its ABI (the tag
of its extension modules, the width of its str, of its pointers). The
Makefile and tools/interpreters name their build directories with it, and
the tests find the allocation-failure library made for this interpreter by
it.
"""
from __future__ import print_function

import hashlib
import os
import sys
import sysconfig


def key():
    what = [os.path.realpath(sys.executable), sys.version,
            getattr(sys, 'abiflags', ''), sysconfig.get_config_var('SOABI') or '',
            sysconfig.get_config_var('EXT_SUFFIX') or sysconfig.get_config_var('SO') or '',
            str(sys.maxunicode), str(sys.maxsize)]
    digest = hashlib.sha1('\0'.join(what).encode('utf-8')).hexdigest()[:8]
    return 'py%d.%d-%s' % (sys.version_info[0], sys.version_info[1], digest)


def api_in_executable():
    """Whether the C API functions that an extension module calls resolve
    into the interpreter's executable rather than a shared libpython
    (Debian's python3 links libpython into its executable): a library
    preloaded into the process then cannot stand in for them, since the
    executable comes first in the order the dynamic linker looks symbols
    up in."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [('dli_fname', ctypes.c_char_p), ('dli_fbase', ctypes.c_void_p),
                    ('dli_sname', ctypes.c_char_p), ('dli_saddr', ctypes.c_void_p)]

    libc = ctypes.CDLL(None)
    info = DlInfo()
    address = ctypes.cast(ctypes.pythonapi.PyDict_New, ctypes.c_void_p)
    if not libc.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return True
    name = info.dli_fname.decode('utf-8', 'replace') if sys.version_info[0] >= 3 \
        else info.dli_fname
    return 'libpython' not in os.path.basename(name)


if __name__ == '__main__':
    if sys.argv[1:] == ['--embedded']:
        print('yes' if api_in_executable() else 'no')
    elif sys.argv[1:]:
        sys.exit('usage: python tools/buildkey.py [--embedded]')
    else:
        print(key())
