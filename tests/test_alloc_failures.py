"""library.speedup when the interpreter runs out of memory.

Child interpreters run with build/failalloc-X.Y.so preloaded (make builds it;
see tests/failalloc.c), which fails, one at a time, the allocating calls that
the module makes itself. For every allocation of the import and of one call
of each function, on its paths that succeed and at every failing site that a
host can reach, each child checks: no crash; MemoryError (or, where only the
code-object cache's storage was refused, the call's own exception); exactly
one traceback entry, at the failing statement's source line, wherever the
entry itself could still be made and none where it could not; nothing
leaked; and the module working normally afterwards. Further children show
the code-object cache's storage rows and a version mismatch at import.

The library is built against the headers of the interpreter it is
preloaded into (`make failalloc` with that interpreter as PYTHON), named by
that interpreter's key (tools/buildkey.py): build/failalloc-py2.7-<digest>.so
and so on.

Where the interpreter's C API is inside its executable (Debian's python3),
the executable comes first in the order the dynamic linker looks symbols up
in, and the preloaded library never sees the module's calls. There the
children sweep a build of the module of its own that names the library
among its dependencies (`make test` makes it and gives it as
SPEEDUP_SWEEP_BUILD_DIR), loaded with RTLD_DEEPBIND, so that the module's
calls find the library's functions before the executable's; without that
build the tests skip, saying why.

This file is also the children's script: `test_alloc_failures.py MODE`.
"""
from __future__ import print_function

import json
import os
import re
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY3 = sys.version_info[0] >= 3
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import buildkey  # noqa: E402
del sys.path[0]
PRELOAD = os.path.join(ROOT, 'build', 'failalloc-%s.so' % buildkey.key())
# Whether the library can only reach a build linked to it (see above).
API_IN_EXECUTABLE = buildkey.api_in_executable()
SWEEP_BUILD = os.environ.get('SPEEDUP_SWEEP_BUILD_DIR')
# the listing the running interpreter holds the module to (hosts.LISTING)
LISTING_FILE = os.path.join(ROOT, 'reference', 'speedup3.py' if PY3 else 'speedup.py')

# What the allocator can refuse and who sees it: the calls that make a
# traceback entry (their failure leaves MemoryError and no entry), the
# calls for the code-object cache's storage (their failure leaves the entry
# uncached and the call's own exception), and the calls of the calculations
# and the initialisation themselves.
# On Python 3 the module makes str with the calls its other strings are made
# with too (a message of missing arguments): an entry's own are told by
# their text (refused_call), and named apart.
ENTRY_FILE_NAME = 'PyUnicode_FromString for an entry'
ENTRY_NAME = 'PyUnicode_FromFormat for an entry'
CODE_CALL = 'PyCode_NewEmpty' if PY3 else 'PyCode_New'
if PY3:
    ENTRY_CALLS = frozenset([ENTRY_FILE_NAME, ENTRY_NAME, CODE_CALL, 'PyFrame_New'])
else:
    ENTRY_CALLS = frozenset(['PyString_FromString', 'PyString_FromFormat',
                             CODE_CALL, 'PyFrame_New'])
CACHE_CALLS = frozenset(['PyMem_Malloc', 'PyMem_Realloc'])
# The module's other PyMem_Malloc: the larger table of a result dict that a
# store grows, before any traceback entry is begun (the cache's storage is
# asked for only after the entry's code object is made).
TABLE_GROWTH = 'PyMem_Malloc for a table'
# The statements at which some allocations can only fail: a new dict at a
# dict display, a store at an item assignment, a string parsed at float().
STATEMENTS = {
    'PyDict_New': re.compile(r'= \{\}'),
    'PyDict_SetItem': re.compile(r'^\s*\w+\[[^]]+\] = '),
    TABLE_GROWTH: re.compile(r'^\s*\w+\[[^]]+\] = '),
    'PyFloat_FromString': re.compile(r'\bfloat\('),
}
# On Python 3 the message of missing arguments is made with str calls:
# refused there, they fail the binding, at the function's definition.
BINDING_CALLS = frozenset(['PyUnicode_FromString', 'PyUnicode_FromFormat'] if PY3 else [])
DECORATED = re.compile(r'^(?P<name>.+) \((?P<impl>speedup\.cpp:\d+)\)$')

# The start of a call's text that the preloaded library keeps (CALL_TEXT
# there, less the terminating NUL).
CALL_TEXT = 255

# Reports are cut to this many problems.
MAX_PROBLEMS = 25


# ---------------------------------------------------------------------------
# The parent: one child per area

def package_root():
    """The directory holding the `library` package the suite imported: the
    work tree, or the build that SPEEDUP_BUILD_DIR names."""
    import library.speedup
    return os.path.dirname(os.path.dirname(os.path.abspath(library.speedup.__file__)))


def listing_file():
    """The file name of the module's traceback entries: the full path of the
    listing beside the package, links resolved (read off the package, which
    imports even where the module's import fails)."""
    if not _listing_file:
        import library
        _listing_file.append(os.path.realpath(os.path.join(
            library.__path__[0], 'python-listing', 'speedup.py')))
    return _listing_file[0]


_listing_file = []


def swept_root():
    """The directory of the package the children sweep: the one the suite
    imported, or where the library cannot be preloaded in front of the
    interpreter, the build linked to it."""
    return os.path.abspath(SWEEP_BUILD) if API_IN_EXECUTABLE else package_root()


def run_child(mode, environment=None, options=()):
    env = dict(os.environ)
    env['LD_PRELOAD'] = ' '.join(p for p in (env.get('LD_PRELOAD'), PRELOAD) if p)
    # the package first: the one the suite imported (SPEEDUP_BUILD_DIR's),
    # or the build for the sweep
    env['PYTHONPATH'] = os.pathsep.join([swept_root(), ROOT, HERE])
    for name in ('PYTHONSTARTUP', 'PYTHONWARNINGS', 'FAILALLOC_VERSION',
                 'FAILALLOC_DEEPBIND'):
        env.pop(name, None)
    if API_IN_EXECUTABLE:
        env['FAILALLOC_DEEPBIND'] = '1'
    env.update(environment or {})
    child = subprocess.Popen(
        [sys.executable] + list(options) +
        [os.path.join(HERE, 'test_alloc_failures.py'), mode],
        env=env, cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [text.decode('utf-8', 'replace') for text in child.communicate()]
    if child.returncode != 0 or not out.strip():
        raise AssertionError('child %r ended with %d:\n%s%s'
                             % (mode, child.returncode, out[-3000:], err[-3000:]))
    return json.loads(out.splitlines()[-1])


def needs_preload(test):
    if not os.path.exists(PRELOAD):
        return unittest.skip('%s is not built (make failalloc builds it)' % PRELOAD)(test)
    if API_IN_EXECUTABLE and not SWEEP_BUILD:
        return unittest.skip(
            "%s has the interpreter's C API inside its executable, where a "
            "preloaded library cannot reach the module's calls, and no build "
            "of the module linked to the library is given "
            "(SPEEDUP_SWEEP_BUILD_DIR: make test makes one)" % sys.executable)(test)
    return test


@needs_preload
class AllocationFailures(unittest.TestCase):

    def check(self, report):
        self.assertEqual(report['problems'], [], '\n'.join(report['problems']))

    def test_import(self):
        import hosts
        report = run_child('import')
        self.check(report)
        # The sweep met every kind of initialisation step: the module's
        # imports (lines 1 and 3) and the three definitions.
        self.assertEqual(set(report['lines']), set([None, 1, 3]) |
                         set(hosts.DEFINITION_LINE.values()), report)
        self.check(run_child('import-on'))

    def test_calls(self):
        import hosts
        report = run_child('calls')
        self.check(report)
        # (without the shortcuts, the sites that only they reach stay
        # unreached: their straight lines and sums, their natives boxed; on
        # Python 3, whose float free list and call guards the sweep cannot
        # fail, a few others too)
        if hosts.SHORTCUTS and not hosts.PY3:
            self.assertEqual(report['uncovered'], {},
                             'failing sites no case reaches: %r' % report['uncovered'])
        for name in hosts.FUNCTIONS:
            self.assertGreater(report['sites'][name], 0, report)

    def test_steps_of_the_module_s_own_allocations(self):
        # The argument tuple of a host's get (or of bf, or a line's id)
        # refused is a step of its own: its entry is not the one of the
        # host's own failure at that statement. A number boxed by the module
        # refused fails at the line of the statement that makes it.
        report = run_child('steps')
        self.check(report)
        self.assertGreater(report['rows'], 0, report)

    def test_code_object_cache(self):
        report = run_child('cache')
        self.check(report)
        # The storage is asked for 64 entries, then 64 more.
        size = report['malloc_size']
        self.assertEqual(size % 64, 0, report)
        self.assertEqual(report['realloc_size'], 2 * size, report)


def version_cases():
    """(Py_GetVersion as the module sees it, the version the warning names,
    None for none). 2.7 compares the major version and the first digit of
    the minor; Python 3 the whole "X.Y", up to the second dot."""
    if not PY3:
        return [('2.6.9 (default, Oct 29 2013)', '2.6'), ('3.7.1', '3.7'),
                ('2.10.0', '2.1'), ('2.7.99+', None), ('2.75', None)]
    major, minor = sys.version_info[:2]
    built = '%d.%d' % (major, minor)
    return [('2.7.18 (default, Oct 29 2023)', '2.7'),
            ('%d.%d.0' % (major, minor - 1), '%d.%d' % (major, minor - 1)),
            ('%d.%d.0' % (major, minor + 1), '%d.%d' % (major, minor + 1)),
            ('%s0.1' % built, '%s0' % built),  # the running minor is longer
            ('%d.%d.2' % (major, minor // 10), '%d.%d' % (major, minor // 10)),
            ('%s.99+ (main, Oct 2 2024)' % built, None),
            ('%s (default)' % built, None), (built, None)]


@needs_preload
class VersionCheck(unittest.TestCase):
    """Py_GetVersion, as the module sees it, names another interpreter."""

    MESSAGE = ("compiletime version %d.%d of module 'library.speedup' does not "
               "match runtime version " % sys.version_info[:2]) + '%s'

    def test_mismatch_warns_and_goes_on(self):
        for version, seen in version_cases():
            report = run_child('version', {'FAILALLOC_VERSION': version})
            warned = [[u'RuntimeWarning', self.MESSAGE % seen]] if seen else []
            self.assertEqual(report['warnings'], warned, version)
            self.assertEqual(report['outcome'], 'imported', version)
            self.assertTrue(report['works'], version)

    def test_mismatch_under_error_filter_fails_import(self):
        version, seen = version_cases()[0]
        report = run_child('version', {'FAILALLOC_VERSION': version},
                           ['-W', 'error::RuntimeWarning'])
        self.assertEqual(report['outcome'],
                         ['RuntimeWarning', self.MESSAGE % seen, [], False])


# ---------------------------------------------------------------------------
# The children

class Injector(object):
    """The preloaded library's controls."""

    def __init__(self):
        import ctypes
        self.ctypes = ctypes
        lib = ctypes.PyDLL(None)
        if not hasattr(lib, 'failalloc_arm'):
            raise SystemExit('failalloc.so is not preloaded')
        built_for = ctypes.c_char_p.in_dll(lib, 'failalloc_python').value.decode()
        if built_for != '%d.%d' % sys.version_info[:2]:
            raise SystemExit('%s was built for Python %s, not %d.%d'
                             % (PRELOAD, built_for, sys.version_info[0],
                                sys.version_info[1]))
        lib.failalloc_arm.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_char_p]
        lib.failalloc_count.restype = ctypes.c_long
        lib.failalloc_failed.restype = ctypes.c_long
        lib.failalloc_call_name.restype = ctypes.c_char_p
        lib.failalloc_call_name.argtypes = [ctypes.c_long]
        lib.failalloc_call_size.restype = ctypes.c_long
        lib.failalloc_call_size.argtypes = [ctypes.c_long]
        lib.failalloc_call_text.restype = ctypes.c_char_p
        lib.failalloc_call_text.argtypes = [ctypes.c_long]
        lib.failalloc_call_failed.argtypes = [ctypes.c_long]
        lib.failalloc_track.argtypes = [ctypes.c_int]
        lib.failalloc_tracked.restype = ctypes.c_long
        lib.failalloc_tracked_address.restype = ctypes.c_size_t
        lib.failalloc_tracked_address.argtypes = [ctypes.c_long]
        lib.failalloc_tracked_others.restype = ctypes.c_long
        lib.failalloc_tracked_others.argtypes = [ctypes.c_long]
        self.lib = lib
        # whether any call of the module's was counted
        self.reached = False

    def arm(self, first=0, span=1, only=None):
        self.lib.failalloc_arm(first, span, only and only.encode('ascii'))

    def reset(self):
        self.lib.failalloc_reset()

    def failed(self):
        return self.lib.failalloc_failed()

    def calls(self):
        """(name, size, failed, text) of every call counted since the arm."""
        lib = self.lib
        count = lib.failalloc_count()
        self.reached = self.reached or count > 0
        return [(text_of(lib.failalloc_call_name(i)), lib.failalloc_call_size(i),
                 bool(lib.failalloc_call_failed(i)), text_of(lib.failalloc_call_text(i)))
                for i in range(count)]

    def track(self, on):
        self.lib.failalloc_track(1 if on else 0)

    def alive(self):
        """The objects made by the module since tracking began that something
        besides the tracker and those objects themselves still holds (the
        tracker keeps a dict alive, and with it the keys it holds)."""
        import gc
        lib, py_object = self.lib, self.ctypes.py_object
        count = lib.failalloc_tracked()
        objects = [self.ctypes.cast(lib.failalloc_tracked_address(i), py_object).value
                   for i in range(count)]
        others = [lib.failalloc_tracked_others(i) for i in range(count)]
        position = dict((id(o), i) for i, o in enumerate(objects))
        for obj in objects:
            for referent in gc.get_referents(obj):
                if id(referent) in position:
                    others[position[id(referent)]] -= 1
        # `objects` holds one more reference to each.
        return [o for o, n in zip(objects, others) if n - 1 > 0]

    def untrack(self):
        self.lib.failalloc_untrack()


def module_file():
    import library.speedup
    return library.speedup.__file__


def text_of(chars):
    """A C string as str (None for NULL)."""
    if chars is None or not PY3:
        return chars
    return chars.decode('utf-8', 'replace')


def exc_clear():
    """2.7's sys.exc_clear: Python 3 clears the handled exception as its
    block ends."""
    if not PY3:
        sys.exc_clear()


def live_exceptions():
    """On Python 3, the exception instances alive (none on 2.7): among them
    those that hosts keep, to raise at every call."""
    if not PY3:
        return []
    import gc
    return [o for o in gc.get_objects() if isinstance(o, BaseException)]


def release_call(exc, instances):
    """On Python 3, what a call left that would outlive it there, with the
    collector off: its exception `exc` (or None) and the host's `instances`
    made to forget their raise (hosts.release_traceback: a host's
    instance that the module's MemoryError replaced still holds the frames of
    its raise, and its next raise would keep them), then the cycles of the
    tracebacks collected: the youngest generation's, which holds all that
    the call made with the collector off (a full collection at each of the
    sweep's thousands of runs took a minute and a half)."""
    if PY3:
        import gc
        import hosts
        for instance in [exc] + instances:
            hosts.release_traceback(instance)
        gc.collect(0)


def module_entries(tb):
    """(line, decorated name, code object) of each of the module's entries."""
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == listing_file():
            found.append((tb.tb_lineno, code.co_name, code))
        tb = tb.tb_next
    return found


def statement_lines():
    """The lines of the listing's statements, by function."""
    import ast
    tree = ast.parse(open(LISTING_FILE).read())
    lines = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            lines[node.name] = set(n.lineno for n in ast.walk(node)
                                   if isinstance(n, ast.stmt) and n is not node)
    return lines


def implementation_sites():
    """The failing sites of the calculations, by function, as
    'speedup.cpp:line': every site the module's binary lays down in its
    section of sites (two ints a site: listing line, implementation line),
    each the function's whose lines of the listing hold it."""
    import library.speedup
    binary = os.path.splitext(library.speedup.__file__)[0] + '.so'
    functions = function_lines()
    out = os.path.join(ROOT, 'build', 'sites.bin')
    subprocess.check_call(['objcopy', '-O', 'binary',
                           '--only-section=speedup_sites', binary, out])
    data = open(out, 'rb').read()
    os.remove(out)
    sites = {}
    for i in range(0, len(data), 8):
        listing_line, impl_line = struct.unpack('=2i', data[i:i + 8])
        owner = [name for name, lines in functions.items()
                 if listing_line in lines]
        assert len(owner) == 1, (listing_line, impl_line, owner)
        sites.setdefault(owner[0], set()).add('speedup.cpp:%d' % impl_line)
    return sites


def function_lines():
    """The lines of the listing that each function spans."""
    import ast
    lines = {}
    for node in ast.parse(open(LISTING_FILE).read()).body:
        if isinstance(node, ast.FunctionDef):
            lines[node.name] = set(range(
                node.lineno, max(n.lineno for n in ast.walk(node)
                                 if hasattr(n, 'lineno')) + 1))
    return lines


class Child(object):
    """What every child shares: the injector, the problems found, figures."""

    def __init__(self):
        self.injector = Injector()
        self.problems = []
        self.figures = {}

    def problem(self, text):
        if len(self.problems) < MAX_PROBLEMS:
            self.problems.append(text)

    def report(self):
        if not self.injector.reached:
            self.problem('no call of the module reached the preloaded library '
                         '(%s, the module %s)' % (sys.executable, module_file()))
        self.figures['problems'] = self.problems
        print(json.dumps(self.figures))


def describe(value):
    """A result as two runs compare it, types and values throughout, in
    objects of its own (holding none of the result's, whose reference
    counts are watched)."""
    if isinstance(value, tuple):
        return tuple(describe(v) for v in value)
    if isinstance(value, dict):
        return sorted((describe(k), describe(v)) for k, v in value.items())
    return (type(value).__name__, repr(value))


class CallChild(Child):
    """Sweeps over the calls of the three functions."""

    def __init__(self):
        Child.__init__(self)
        import test_reliability
        self.tables = test_reliability
        self.statements = statement_lines()
        self.text = [''] + open(LISTING_FILE).read().splitlines()
        self.seen_sites = {}
        self.figures.update(runs=0, swept=0, calls_swept=0)

    def attempt(self, call, first, span, holdings):
        """Runs call() with the calls numbered first.. (span of them; -1 for
        all after) refused. Returns (outcome, entries, calls) where outcome
        is ('returned', described) or ('raised', type name); entries are
        (line, decorated name); and notes a problem for anything leaked."""
        injector = self.injector
        counts = [sys.getrefcount(o) for o in holdings]
        injector.track(True)
        injector.arm(first, span)
        entries, reachable = [], set()
        try:
            result = call()
        except Exception:
            _, exc, tb = sys.exc_info()
            found = module_entries(tb)
            outcome = ('raised', type(exc).__name__)
            raised = exc if PY3 else None
            del exc, tb
            exc_clear()
            entries = [(line, name) for line, name, code in found]
            codes = [code for line, name, code in found]
            del found
        else:
            outcome = ('returned', describe(result))
            reachable = held_ids(result)
            codes = []
            raised = None
            del result
        calls = injector.calls()
        injector.reset()
        release_call(raised, self.instances)
        del raised
        self.figures['runs'] += 1
        for code in codes:
            self.note_site(code.co_name)
        leaked = [o for o in injector.alive()
                  if id(o) not in reachable and not site_code_part(o, codes)]
        if leaked:
            self.problem('%s: left alive %r' % (self.label, leaked[:5]))
        del leaked, codes
        injector.untrack()
        injector.track(False)
        after = [sys.getrefcount(o) for o in holdings]
        changed = [(o, c, a) for o, c, a in zip(holdings, counts, after) if c != a]
        if changed:
            self.problem('%s: reference counts (object, before, after) %r'
                         % (self.label, changed[:5]))
        return outcome, entries, calls

    def note_site(self, decorated):
        match = DECORATED.match(decorated)
        if match:
            name = match.group('name').split('.')[-1]
            self.seen_sites.setdefault(name, set()).add(match.group('impl'))

    def sweep(self, label, name, call, holdings, single_line, failing=None,
              ran=None):
        """Every allocation of call(), refused one at a time and then all from
        it on. A call that succeeds is run unrefused first, and again after
        each refusal, and must give the same each time. A failing call,
        `failing` = (exception name, line), is not run first: its site is
        then not yet in the code-object cache, so that the allocations of its
        traceback entry are swept too; the sweep's last run, with nothing
        left to refuse, must fail as it says. Where `ran` gives the lines
        the listing runs for the call, every failure is at one of them."""
        self.label = label
        qualified = 'library.speedup.%s (' % name
        self.instances = live_exceptions()
        release_call(None, self.instances)
        if failing:
            baseline, base_lines = ('raised', failing[0]), [failing[1]]
        else:
            baseline, entries, calls = self.attempt(call, 0, 1, holdings)
            base_lines = [line for line, decorated in entries]
        for span in (1, -1):
            n, lines = 0, []
            while True:
                n += 1
                self.label = '%s, allocation %d%s' % (label, n, '' if span == 1 else ' on')
                outcome, entries, calls = self.attempt(call, n, span, holdings)
                refused = [refused_call(calls, i)
                           for i, c in enumerate(calls) if c[2]]
                if not refused:
                    got = (outcome, [line for line, decorated in entries])
                    if got != (baseline, base_lines):
                        self.problem('%s: %r, not %r' % (self.label, got,
                                                         (baseline, base_lines)))
                    break
                self.figures['swept'] += 1
                self.expect(name, qualified, baseline, base_lines, refused[0],
                            span, outcome, entries, lines)
                for line, decorated in entries:
                    if ran is not None and line not in ran:
                        self.problem('%s (%s refused): line %d, which the '
                                     'listing does not run here'
                                     % (self.label, refused[0], line))
                if not failing:
                    again = self.attempt(call, 0, 1, holdings)[:2]
                    if again != (baseline, []):
                        self.problem('%s: afterwards %r, not %r'
                                     % (self.label, again, baseline))
            if single_line and lines != sorted(lines):
                self.problem('%s: lines out of statement order %r' % (label, lines))

    def expect(self, name, qualified, baseline, base_lines, refused, span,
               outcome, entries, lines):
        label = '%s (%s refused)' % (self.label, refused)
        if refused in CACHE_CALLS and span == 1:
            # The entry is still added, uncached: the call fails as before.
            want = (baseline, len(base_lines))
        elif refused in ENTRY_CALLS or span != 1:
            want = (('raised', 'MemoryError'), 0)
        else:
            want = (('raised', 'MemoryError'), 1)
        if (outcome, len(entries)) != want:
            self.problem('%s: %r with entries %r, not %r'
                         % (label, outcome, entries, want))
            return
        for line, decorated in entries:
            if not decorated.startswith(qualified):
                self.problem('%s: entry %r' % (label, decorated))
            if refused in CACHE_CALLS:
                if line != base_lines[0]:
                    self.problem('%s: entry %r, not at %d' % (
                        label, (line, decorated), base_lines[0]))
                continue
            lines.append(line)
            if refused in BINDING_CALLS:
                if line != self.tables.hosts.DEFINITION_LINE[name]:
                    self.problem('%s: line %d, not the definition of %s'
                                 % (label, line, name))
            elif line not in self.statements[name]:
                self.problem('%s: line %d holds no statement of %s' % (label, line, name))
            elif refused in STATEMENTS and not STATEMENTS[refused].search(self.text[line]):
                self.problem('%s: %s refused at line %d: %s'
                             % (label, refused, line, self.text[line].strip()))

    def run(self):
        t, hosts = self.tables, self.tables.hosts
        calls = [(call, False) for call in t.succeeding_calls()] + [
            (call, True) for call in extra_calls(t)]
        for (label, name, args, settings), extra in calls:
            function = getattr(t.speedup, name)

            def call(function=function, args=args, settings=settings):
                with hosts.host_settings(settings):
                    return function(*args)
            self.figures['calls_swept'] += 1
            # the extra calls' inputs (plain ones) can be run through the
            # listing beforehand, to see which lines it runs
            ran = (listing_lines(getattr(t.LISTING, name), args, settings)
                   if extra else None)
            holdings = hosts.held_objects(args, settings) + t.module_state()
            self.sweep('%s %s' % (name, label), name, call, holdings,
                       single_line=label.startswith('one line'), ran=ran)
        for name, case in t.failing_cases():
            function = getattr(t.speedup, name)
            self.figures['calls_swept'] += 1
            holdings = hosts.held_objects(case.args, case.settings) + t.module_state()
            self.sweep(case.label(name), name,
                       lambda function=function, case=case: case.invoke(function),
                       holdings, single_line=walks_one_line(name, case),
                       failing=(case.error_type.__name__, case.line))
        sites = implementation_sites()
        self.figures['sites'] = dict((name, len(sites.get(name, ())))
                                     for name in hosts.FUNCTIONS)
        self.figures['covered'] = dict(
            (name, len(sites.get(name, set()) & self.seen_sites.get(name, set())))
            for name in hosts.FUNCTIONS)
        self.figures['uncovered'] = dict(
            (name, sorted(sites.get(name, set()) - self.seen_sites.get(name, set())))
            for name in hosts.FUNCTIONS
            if sites.get(name, set()) - self.seen_sites.get(name, set()))


def listing_lines(function, args, settings):
    """The lines of `function` (the listing's) that a call runs."""
    import hosts
    code, lines = function.__code__, set([function.__code__.co_firstlineno])

    def trace(frame, event, arg):
        if frame.f_code is code:
            lines.add(frame.f_lineno)
            return trace
    sys.settrace(trace)
    try:
        with hosts.host_settings(settings):
            function(*args)
    finally:
        sys.settrace(None)
    return lines


def walks_one_line(name, case):
    """Whether a failing case's call walks one line at the most: its failing
    lines must then rise through the sweep."""
    import hosts
    parameters = hosts.PARAMETERS[name]
    if 'lines' not in parameters or len(case.args) != len(parameters):
        return True
    lines = case.args[parameters.index('lines')]
    lines = getattr(lines, 'lines', lines)  # a LinesThen's lines
    return not isinstance(lines, (list, tuple)) or len(lines) <= 1


def refused_call(calls, i):
    """The name of counted call i, or TABLE_GROWTH for a table's storage,
    or on Python 3 ENTRY_FILE_NAME or ENTRY_NAME for an entry's strings."""
    name, text = calls[i][0], calls[i][3]
    if PY3 and name == 'PyUnicode_FromString' and text in (
            listing_file()[:CALL_TEXT], '<speedup.py>'):
        return ENTRY_FILE_NAME
    if PY3 and name == 'PyUnicode_FromFormat' and (text or '').startswith('%s (%s:%d'):
        return ENTRY_NAME
    if name == 'PyMem_Malloc' and not any(c[0] in ENTRY_CALLS for c in calls[:i]):
        return TABLE_GROWTH
    return name


def extra_calls(t):
    """Calls of one line each (their failing lines must rise), and the
    shapes whose allocations the table's calls do not all meet: a host's own
    mappings (their get is called with an argument tuple), numeric strings
    converted, unit flows and base flows of the host's own."""
    hosts = t.hosts
    Line, settings = hosts.Line, hosts.settings_with()

    class Own(dict):
        """A mapping of the host's own, whose get is its own too."""

        def get(self, *args):
            return dict.get(self, *args)

    lid = hosts.LID
    base = hosts.base_values
    # lines enough for a result table to grow, covered and raised ones,
    # unchanged and changed ones
    grown = [(3000 + n, 4000 + n, 'g') for n in range(7)]
    grown_lines = [Line(*i) for i in grown]
    calls = []
    for label, name, changes in (
            ('one line', 'calc_xcap', {}),
            ('one line, own mappings', 'calc_xcap',
             dict(flows=Own({lid: 150.0}), oldxcap=Own())),
            ('one line, kept', 'calc_xcap', dict(oldxcap={lid: 1000})),
            ('one line, converted ratings', 'calc_xcap',
             dict(lines=[Line(*lid, st_rating='100', dupe='2')])),
            ('one line', 'calc_xcount', {}),
            ('one line, own mappings', 'calc_xcount',
             dict(oldflows=Own({lid: -80}), flows=Own({lid: 120}),
                  xcap=Own({lid: 300}), oldxcap=Own({lid: 100}))),
            ('one line, unchanged', 'calc_xcount', dict(xcap={lid: 100})),
            ('one line', 'get_adjusted_flows', {}),
            ('one line, own mappings', 'get_adjusted_flows',
             dict(base_flows=Own({hosts.K1: 1.0}), bf=hosts.Returning(Own({hosts.K1: 2.0})))),
            ('one line, outside', 'get_adjusted_flows', dict(year=2019)),
            ('lines past a table growth', 'calc_xcap', dict(
                lines=grown_lines, lumpiness=dict.fromkeys(grown, 40.0),
                security_adjust=dict.fromkeys(grown, 1.0), oldxcap={},
                flows=dict((k, 500.0 * (n % 2)) for n, k in enumerate(grown)))),
            ('lines past a table growth', 'calc_xcount', dict(
                lines=grown_lines, lumpiness=dict.fromkeys(grown, 40.0),
                security_adjust=dict.fromkeys(grown, 1.0),
                oldxcap=dict.fromkeys(grown, 100.0), oldflows={},
                xcap=dict((k, 100.0 + 40 * (n % 2)) for n, k in enumerate(grown)),
                flows=dict.fromkeys(grown, 50.0))),
            ('flows past a table growth', 'get_adjusted_flows', dict(
                base_flows=dict.fromkeys(range(7), 1.0),
                bf=hosts.Returning(dict.fromkeys(range(7), 2.0))))):
        values = base(name)
        values.update(changes)
        calls.append((label, name, hosts.args_of(name, values), settings))
    # Lines of exact built-in types all through, which take the straight
    # way (all but the first, whose ratings teach the readers), enough of
    # them for the result table to grow.
    ids = [(n, n + 1, 1) for n in range(7)]
    per_line = lambda value: dict.fromkeys(ids, value)
    lines = [Line(*i) for i in ids]
    for label, name, values in (
            ('exact lines, rated and raised', 'calc_xcap', dict(
                lumpiness=per_line(50.0), security_adjust=per_line(10.0),
                lines=lines, flows=per_line(150.0), oldxcap={})),
            ('exact lines, rated and kept', 'calc_xcap', dict(
                lumpiness=per_line(50.0), security_adjust=per_line(10.0),
                lines=lines, flows=per_line(50.0), oldxcap={})),
            ('exact lines, kept', 'calc_xcap', dict(
                lumpiness=per_line(50.0), security_adjust=per_line(10.0),
                lines=lines, flows=per_line(50.0), oldxcap=per_line(100.0))),
            ('exact lines, changed', 'calc_xcount', dict(
                lumpiness=per_line(50.0), security_adjust=per_line(10.0),
                lines=lines, oldxcap=per_line(100.0), xcap=per_line(200.0),
                oldflows=per_line(-80.0), flows=per_line(120.0))),
            ('exact lines, unchanged', 'calc_xcount', dict(
                lumpiness=per_line(50.0), security_adjust=per_line(10.0),
                lines=lines, oldxcap=per_line(100.0), xcap=per_line(100.0),
                oldflows=per_line(-80.0), flows=per_line(120.0)))):
        calls.append((label, name, hosts.args_of(name, values), settings))
    return calls


def held_ids(value):
    """The ids of what a result holds: itself, and its keys and values
    down through tuples and dicts."""
    found, todo = set(), [value]
    while todo:
        obj = todo.pop()
        if id(obj) not in found:
            found.add(id(obj))
            if isinstance(obj, dict):
                todo.extend(obj.keys())
                todo.extend(obj.values())
            elif isinstance(obj, tuple):
                todo.extend(obj)
    return found


def site_code_part(obj, codes):
    """Whether `obj` is a failing site's code object, which the cache keeps
    (whether or not its entry could be made), or part of one."""
    import types
    if isinstance(obj, types.CodeType):
        return bool(DECORATED.match(obj.co_name))
    if isinstance(obj, str):
        return obj == listing_file() or bool(DECORATED.match(obj))
    return False


class ImportChild(Child):
    """Every allocation of the initialisation refused, one at a time and all
    from it on; then the module imported and working."""

    # Failing steps in the order of the initialisation: before the module
    # exists (no entry), then its objects (1), the import of data (3), the
    # three functions (5, 29, 65) and __test__ (1).
    ORDER = re.compile(r'^N*(1 )*(3 )*(5 )*(29 )*(65 )*(1 )*$')

    def __init__(self, span):
        Child.__init__(self)
        self.span = span

    def run(self):
        # A module imported once is not initialised again in that process:
        # each child sweeps one way, and its last import succeeds.
        injector = self.injector
        self.figures.update(swept=0, lines=[])
        for span in (self.span,):
            n, lines = 0, []
            while True:
                n += 1
                label = 'import, allocation %d%s' % (n, '' if span == 1 else ' on')
                injector.arm(n, span)
                try:
                    import library.speedup
                except Exception:
                    _, exc, tb = sys.exc_info()
                    entries = [(line, name) for line, name, code in module_entries(tb)]
                    outcome = type(exc).__name__
                    del exc, tb
                else:
                    outcome = None
                calls = injector.calls()
                injector.reset()
                sys.modules.pop('library.speedup', None)
                refused = [refused_call(calls, i)
                           for i, c in enumerate(calls) if c[2]]
                if not refused:
                    if outcome is not None:
                        self.problem('%s: %s' % (label, outcome))
                    break
                self.figures['swept'] += 1
                if outcome != 'MemoryError':
                    self.problem('%s (%s refused): %r' % (label, refused[0], outcome))
                    continue
                if len(entries) > 1 or (span != 1 and entries):
                    self.problem('%s (%s refused): entries %r' % (label, refused[0], entries))
                    continue
                for line, name in entries:
                    if not name.startswith('init library.speedup ('):
                        self.problem('%s: entry %r' % (label, name))
                if span == 1 and refused[0] not in ENTRY_CALLS:
                    lines.append(entries[0][0] if entries else None)
            if span == 1:
                self.figures['lines'] = sorted(set(lines), key=lambda l: (l is not None, l))
                pattern = ''.join('N' if l is None else '%d ' % l for l in lines)
                if not self.ORDER.match(pattern):
                    self.problem('import: failing lines out of order: %s' % pattern)
                self.figures['allocations'] = n - 1
        import library.speedup
        self.check_working(library.speedup)

    def check_working(self, module):
        sys.path.insert(0, HERE)
        import hosts
        listing = hosts.load_listing()
        line = hosts.Line(1, 2, 'a')
        for name, args in (
                ('calc_xcap', ({line.line_id: 50.0}, {line.line_id: 10.0}, [line],
                               {line.line_id: 150.0}, {})),
                ('calc_xcount', ({line.line_id: 100}, {line.line_id: 10}, [line],
                                 {line.line_id: 100}, {line.line_id: 300},
                                 {line.line_id: -80}, {line.line_id: 120})),
                ('get_adjusted_flows', ('net', {'k': 1.0}, hosts.settings_with(),
                                        2022, 3, 5.0, lambda b, n, a: {'k': a}))):
            got, want = getattr(module, name)(*args), getattr(listing, name)(*args)
            if describe(got) != describe(want):
                self.problem('after the import sweep %s gives %r, not %r'
                             % (name, got, want))


class HostGet(object):
    """A mapping of the host's own: its get (called with an argument tuple
    the module builds) answers from `values`, or raises HostError."""

    def __init__(self, values, raising=False):
        self.values, self.raising = values, raising

    def get(self, key, default=None):
        if self.raising:
            import hosts
            raise hosts.HostError('get')
        return self.values.get(key, default)

    def items(self):
        return list(self.values.items())


class StepChild(Child):
    """The sites of the module's own allocations at a statement, told apart
    from those of the host's failures there."""

    def run(self):
        import hosts
        self.hosts = hosts
        self.figures['rows'] = 0
        A = (1, 2, 'a')
        line = hosts.Line(*A)

        def xcap(oldxcap=None, flows=None, sec=1.0, lines=None, raising=False):
            get = lambda values: HostGet(values, raising)
            return 'calc_xcap', [{A: 10.0}, {A: sec}, lines or [line],
                                 get({A: 30.0}) if flows else {A: 30.0},
                                 get({A: 20.0}) if oldxcap else {A: 20.0}]

        def xcount(oldflows=None, flows=None, raising=False):
            get = lambda values: HostGet(values, raising)
            return 'calc_xcount', [{A: 10.0}, {A: 1.0}, [line], {A: 100.0}, {A: 130.0},
                                   get({A: -40.0}) if oldflows else {A: -40.0},
                                   get({A: 60.0}) if flows else {A: 60.0}]

        def flows(unit=None, base=None, bf=None, raising=False):
            get = lambda values: HostGet(values, raising)
            unit_flows = get({A: 1.0}) if unit else {A: 1.0}

            def flow_function(b, node, amount):
                if bf and raising:
                    raise hosts.HostError('bf')
                return unit_flows
            return 'get_adjusted_flows', [None, get({A: 3.0}) if base else {A: 3.0},
                                          hosts.settings_with(), 2022, 3, 1.0,
                                          flow_function]

        # (label, the call, the call whose host fails at that statement,
        # the line; the tuple refused is the call's first whose refusal
        # fails that line)
        tuples = [
            ('oldxcap_get(line_id)', xcap(oldxcap=True), xcap(oldxcap=True, raising=True),
             42),
            ('flows_get(line_id, 0)', xcap(flows=True), xcap(flows=True, raising=True),
             52),
            ('oldflows.get(line_id, 0)', xcount(oldflows=True),
             xcount(oldflows=True, raising=True), 19),
            ('flows.get(line_id, 0)', xcount(flows=True), xcount(flows=True, raising=True),
             20),
            ('unit_flows.get(key, 0)', flows(unit=True), flows(unit=True, raising=True),
             82),
            ('base_flows.get(key, 0)', flows(base=True), flows(base=True, raising=True),
             82),
            ('bf(...)', flows(bf=True), flows(bf=True, raising=True), 78),
        ]
        for label, call, raising, line_number in tuples:
            host_entry = self.entry(raising)
            entries = [self.entry(call, index) for index in self.indices(call, 'PyTuple_New')]
            entry = ([e for e in entries if e and e[0] == line_number] + [entries])[0]
            if entry is None or entry[0] != line_number or host_entry[0] != line_number:
                self.problem('%s: the entries %r (tuple refused) and %r (the host '
                             'failing), not at %d' % (label, entry, host_entry,
                                                      line_number))
            elif entry[1] == host_entry[1]:
                self.problem('%s: the refused tuple is reported as the host\'s '
                             'failure, %s' % (label, entry[1]))
            self.figures['rows'] += 1
        # (label, the call, the line of its last boxed float, whether only
        # the shortcuts box it: native arithmetic, straight lines)
        rated = hosts.Line(*A, st_rating=40.0, dupe=2.0)
        boxes = [
            ('calc_xcount, a count straight', xcount(), 26, True),
            ('calc_xcount, a count', xcount(flows=True), 26, True),
            ('calc_xcap, raised straight', xcap(), 61, True),
            ('calc_xcap, a starting capacity straight',
             ('calc_xcap', [{A: 10.0}, {A: 1.0}, [rated], {A: 30.0}, {}]), 49, True),
            ('calc_xcap, a starting capacity', ('calc_xcap', [
                {A: 10.0}, {A: 1.0}, [rated], HostGet({A: 30.0}), {}]), 49, False),
        ]
        for label, call, line_number, by_shortcuts in boxes:
            if by_shortcuts and not hosts.SHORTCUTS:
                continue
            indices = self.indices(call, 'PyFloat_FromDouble')
            entry = indices and self.entry(call, indices[-1])
            if not entry or entry[0] != line_number:
                self.problem('%s: its float refused fails at %r, not at line %d'
                             % (label, entry, line_number))
            self.figures['rows'] += 1

    def invoke(self, call):
        name, args = call
        import library.speedup as speedup
        with self.hosts.host_settings(self.hosts.settings_with()):
            return getattr(speedup, name)(*args)

    def entry(self, call, refused=None):
        """(line, decorated name) of the module's entry of the call's
        failure, with call number `refused` refused; None if it returns."""
        injector = self.injector
        if refused is not None:
            injector.arm(refused, 1)
        try:
            self.invoke(call)
        except Exception:
            found = module_entries(sys.exc_info()[2])
            exc_clear()
            return (found[0][0], found[0][1]) if len(found) == 1 else found
        finally:
            injector.reset()
        return None

    def indices(self, call, name):
        """The numbers of the call's allocations `name`, as arm() counts
        them."""
        injector = self.injector
        injector.arm(10 ** 9, 1)
        try:
            self.invoke(call)
        finally:
            calls = injector.calls()
            injector.reset()
        return [i + 1 for i, c in enumerate(calls) if c[0] == name]


class CacheChild(Child):
    """The code-object cache: its storage refused when first allocated and
    when grown by 64 entries after 64 sites."""

    def run(self):
        import test_reliability as t
        self.t = t
        injector = self.injector
        cases = t.failing_cases()
        # 1. The storage's first allocation refused: the entry is still
        # added, and its code object is not kept.
        first = cases[0]
        injector.arm(1, 1, 'PyMem_Malloc')
        outcome1, entries1, codes1 = self.fail(first)
        calls = injector.calls()
        injector.reset()
        self.expect('first site, storage refused', first, outcome1, entries1)
        if [c[0] for c in calls] != ['PyMem_Malloc']:
            self.problem('first site: allocator asked %r' % calls)
        outcome2, entries2, codes2, calls = self.counted(first)
        self.expect('first site again', first, outcome2, entries2)
        names = [c[0] for c in calls]
        if CODE_CALL not in names or codes2[0] is codes1[0]:
            self.problem('first site again: its code object was kept (%r)' % names)
        mallocs = [c[1] for c in calls if c[0] == 'PyMem_Malloc']
        if len(mallocs) != 1:
            self.problem('first site again: PyMem_Malloc asked %r' % mallocs)
        self.figures['malloc_size'] = mallocs[0] if mallocs else None
        kept = {}
        self.check_cached('first site, third time', first, codes2[0])
        # 2. Sites until 64 are kept: no growth yet.
        cached = [first]
        rest = iter(cases[1:])
        for case in rest:
            if len(cached) == 64:
                break
            outcome, entries, codes, calls = self.counted(case)
            names = [c[0] for c in calls]
            if 'PyMem_Realloc' in names:
                self.problem('%s: storage grown with %d sites kept' % (case[1].step, len(cached)))
            if CODE_CALL in names:
                cached.append(case)
                kept[id(case)] = codes[0]
        self.figures['sites_before_growth'] = len(cached)
        # 3. The 65th site: growth refused, then granted.
        for case in rest:
            injector.arm(1, 1, 'PyMem_Realloc')
            outcome, entries, codes = self.fail(case)
            calls = injector.calls()
            injector.reset()
            if not calls:
                continue  # a site already kept
            self.expect('65th site, growth refused', case, outcome, entries)
            if [c[0] for c in calls] != ['PyMem_Realloc']:
                self.problem('65th site: allocator asked %r' % calls)
            outcome, entries, codes, calls = self.counted(case)
            self.expect('65th site again', case, outcome, entries)
            reallocs = [c[1] for c in calls if c[0] == 'PyMem_Realloc']
            if CODE_CALL not in [c[0] for c in calls] or len(reallocs) != 1:
                self.problem('65th site again: not cached before, asked %r' % calls)
            self.figures['realloc_size'] = reallocs[0] if reallocs else None
            self.check_cached('65th site, third time', case, codes[0])
            break
        else:
            self.problem('fewer than 65 failing sites in the table')
        # 4. The sites kept before the growth are kept still.
        self.check_cached('first site after growth', first, codes2[0])
        for case in cached[1:]:
            self.check_cached('%s after growth' % case[1].step, case, kept[id(case)])

    def fail(self, case):
        """Runs a failing case: (exception type, entries, code objects)."""
        name, failure = case
        try:
            failure.invoke(getattr(self.t.speedup, name))
        except Exception:
            _, exc, tb = sys.exc_info()
            found = module_entries(tb)
            kind = type(exc)
            if PY3:
                self.t.hosts.release_traceback(exc)
            del exc, tb
            exc_clear()
            return (kind, [(l, n) for l, n, c in found], [c for l, n, c in found])
        return None, [], []

    def counted(self, case):
        self.injector.arm(0)
        outcome, entries, codes = self.fail(case)
        calls = self.injector.calls()
        self.injector.reset()
        return outcome, entries, codes, calls

    def expect(self, label, case, kind, entries):
        failure = case[1]
        want = failure.error_type
        if kind is not want or [l for l, n in entries] != [failure.line]:
            self.problem('%s (%s): %r with entries %r, not %r at %d'
                         % (label, failure.step, kind, entries, want, failure.line))

    def check_cached(self, label, case, code):
        kind, entries, codes, calls = self.counted(case)
        made = [c[0] for c in calls if c[0] == CODE_CALL or c[0] in CACHE_CALLS]
        if made or not codes or codes[0] is not code:
            self.problem('%s (%s): not served from the cache (%r)' % (label, case[1].step, made))


def version_child():
    """Imports the module with whatever warnings filter the interpreter was
    started with, recording warnings unless they are errors."""
    import warnings
    report = {'warnings': [], 'works': False}
    errors = any(action == 'error' for action, _, category, _, _ in warnings.filters
                 if category is RuntimeWarning)
    try:
        if errors:
            import library.speedup
        else:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter('always')
                import library.speedup
            report['warnings'] = [[w.category.__name__, str(w.message)] for w in caught]
    except Exception:
        _, exc, tb = sys.exc_info()
        report['outcome'] = [type(exc).__name__, str(exc),
                             [list(e[:2]) for e in module_entries(tb)],
                             'library.speedup' in sys.modules]
    else:
        report['outcome'] = 'imported'
        report['works'] = library.speedup.calc_xcap({}, {}, [], {}, {}) == {}
    print(json.dumps(report))


def child(mode):
    if os.environ.get('FAILALLOC_DEEPBIND'):
        # The module's calls look in its own dependencies, the library
        # first, before the interpreter's executable.
        sys.setdlopenflags(sys.getdlopenflags() | os.RTLD_DEEPBIND)
    if mode == 'version':
        return version_child()
    # Reference counts are compared around each call: the collector must
    # not free, in between, cycles that the test's own frames made earlier.
    import gc
    gc.disable()
    sys.path.insert(0, HERE)
    runner = {'import': lambda: ImportChild(1), 'import-on': lambda: ImportChild(-1),
              'calls': CallChild, 'cache': CacheChild, 'steps': StepChild}[mode]()
    runner.run()
    runner.report()


if __name__ == '__main__':
    child(sys.argv[1])
