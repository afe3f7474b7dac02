"""Host objects and helpers shared by the test modules.

Recording hosts log every operation the module performs on them into one
shared list, so that a test can compare the whole sequence of calls (their
order and their count) with the one it expects.
"""
import ast
import contextlib
import ctypes
import os
import re
import struct
import sys
import types
import unittest

import data

# The suite runs under CPython 2.7 and 3.11 to 3.13 alike. On Python 3 the
# module's shortcuts for exact built-in types are not built, and the listing
# it is held to is the one Python 3 reads (true division).
PY3 = sys.version_info[0] >= 3
if PY3:
    text_type, integer_types, range_ = str, (int,), range

    def exc_clear():
        """Python 3 clears the handled exception as its block ends."""
else:
    text_type, integer_types, range_ = unicode, (int, long), xrange  # noqa: F821
    exc_clear = sys.exc_clear

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LISTING = os.path.join(ROOT, 'reference', 'speedup3.py' if PY3 else 'speedup.py')


def _listed_functions():
    """(name, parameter names, definition line) of each function of the
    listing, in the listing's order, as its source states them."""
    with open(LISTING) as f:
        tree = ast.parse(f.read(), LISTING)
    return [(node.name, tuple(getattr(arg, 'arg', None) or arg.id for arg in node.args.args), node.lineno)
            for node in tree.body if isinstance(node, ast.FunctionDef)]


# The three functions in the listing's order, the names of their parameters
# in order, and the line of each one's `def`: the line every failure to bind
# its arguments reports. test_listing checks these lines' statements.
_LISTED = _listed_functions()
FUNCTIONS = tuple(name for name, _, _ in _LISTED)
PARAMETERS = dict((name, parameters) for name, parameters, _ in _LISTED)
DEFINITION_LINE = dict((name, line) for name, _, line in _LISTED)
# The lines of each function's body: from its `def` to the next one's.
_BODY_LINES = dict((name, range_(line + 1, end)) for (name, _, line), end in zip(
    _LISTED, [line for _, _, line in _LISTED[1:]] + [10 ** 6]))


def load_listing():
    """The Python listing of the module, under a name of its own."""
    name = 'speedup_listing'
    if name not in sys.modules:
        sys.modules[name] = load_source(name, LISTING)
    return sys.modules[name]


def load_source(name, path):
    """A new module `name` made by running the Python source file `path`,
    as each interpreter runs it (not entered in sys.modules)."""
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as f:
        code = compile(f.read(), path, 'exec')
    exec(code, module.__dict__)
    return module


# The fields of a line record that the functions read: the line id's three,
# then the ratings and the count of duplicates.
LINE_FIELDS = ('from_node_id', 'to_node_id', 'ckt', 'st_rating', 'cts_rating',
               'dupe')


class Line(object):
    """A plain line record."""

    def __init__(self, from_node_id, to_node_id, ckt, st_rating=100.0,
                 cts_rating=80.0, dupe=1.0):
        self.from_node_id = from_node_id
        self.to_node_id = to_node_id
        self.ckt = ckt
        self.st_rating = st_rating
        self.cts_rating = cts_rating
        self.dupe = dupe

    @property
    def line_id(self):
        return (self.from_node_id, self.to_node_id, self.ckt)


class Finalizer(object):
    """Runs action() when it is released: host code at a release."""
    __slots__ = ('action',)

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def settings_with(limit_offset=True, wacc=0.07, first_year=2020,
                  last_year=2025):
    return {
        'global_parameters': {'limit_offset': limit_offset, 'wacc': wacc},
        'access_request': {'first_year': first_year, 'last_year': last_year},
    }


@contextlib.contextmanager
def host_settings(settings):
    """Makes data.get_settings() return `settings` for the block."""
    saved = data.settings
    data.settings = settings
    try:
        yield settings
    finally:
        data.settings = saved


class Recorder(object):
    """The log that recording hosts write to."""

    def __init__(self):
        self.log = []

    def mapping(self, name, contents=None):
        return RecordingMapping(self.log, name, contents or {})

    def line(self, name, **attributes):
        return RecordingLine(self.log, name, attributes)


class RecordingMapping(object):
    """A mapping that logs subscripts, reads of its `get` and `items`
    attributes, and the calls of those methods."""

    def __init__(self, log, name, contents):
        self._log = log
        self._name = name
        self._contents = dict(contents)

    def __getitem__(self, key):
        self._log.append(('getitem', self._name, key))
        return self._contents[key]

    def __getattribute__(self, attribute):
        if attribute in ('get', 'items'):
            object.__getattribute__(self, '_log').append(
                ('getattr', object.__getattribute__(self, '_name'), attribute))
        return object.__getattribute__(self, attribute)

    def get(self, *args):
        self._log.append(('call', self._name + '.get') + args)
        return self._contents.get(*args)

    def items(self):
        self._log.append(('call', self._name + '.items'))
        return self._contents.items()


class RecordingLine(object):
    """A line record that logs every attribute read."""

    def __init__(self, log, name, attributes):
        object.__setattr__(self, '_log', log)
        object.__setattr__(self, '_name', name)
        object.__setattr__(self, '_attributes', dict(attributes))

    def __getattr__(self, attribute):
        self._log.append(('getattr', self._name, attribute))
        try:
            return self._attributes[attribute]
        except KeyError:
            raise AttributeError(attribute)


def package_root():
    """The directory holding the `library` package the suite imported: the
    work tree, or the build that SPEEDUP_BUILD_DIR names."""
    import library.speedup
    return os.path.dirname(os.path.dirname(os.path.abspath(
        library.speedup.__file__)))


_listing_files = {}


def listing_file(root=None):
    """The file name of the module's traceback entries when its package is
    in `root` (by default the one the suite imported): the full path of the
    listing installed beside the module, with links resolved (in the work
    tree, library/python-listing/speedup.py links to reference/speedup.py)."""
    root = root or package_root()
    if root not in _listing_files:
        _listing_files[root] = os.path.realpath(os.path.join(
            root, 'library', 'python-listing', 'speedup.py'))
    return _listing_files[root]


# Whether the module under test has its shortcuts for exact built-in types:
# `make generic` builds it without them and says so with
# SPEEDUP_SHORTCUTS=off. The tests about the shortcuts themselves skip there
# (on every interpreter: each has shortcuts of its own).
SHORTCUTS = os.environ.get('SPEEDUP_SHORTCUTS') != 'off'


def listed_sources():
    """library/sources.txt, which setup.py builds from and the Makefile
    lints: {kind: [file, ...]} for each kind of line ("all", "2.7", "3",
    "check-3")."""
    listed = {}
    with open(os.path.join(ROOT, 'library', 'sources.txt')) as f:
        for line in f:
            words = line.split('#')[0].split()
            if words:
                listed.setdefault(words[0], []).extend(words[1:])
    return listed


def about_shortcuts(test):
    return unittest.skipUnless(
        SHORTCUTS, 'about the shortcuts, which this build leaves out')(test)


# The name of a traceback entry's code object made by the module (the
# listing's own entries bear the bare function name).
MODULE_CODE_NAME = re.compile(
    r'^.*library\.speedup.* \([\w.]+:[0-9]+\)$')


def is_module_entry(entry):
    """Whether (file name, line, function name) is an entry of the module."""
    filename, _, name = entry
    return filename == listing_file() and bool(MODULE_CODE_NAME.match(name))


def module_entry(tb):
    """(file name, line, function name) of the traceback's entry made by the
    module: the one whose code object names the listing and the module."""
    entries = [(t.tb_frame.f_code.co_filename, t.tb_lineno,
                t.tb_frame.f_code.co_name) for t in walk_traceback(tb)]
    mine = [e for e in entries if is_module_entry(e)]
    assert len(mine) == 1, entries
    return mine[0]


def walk_traceback(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def failure(function, *args, **kwargs):
    """Calls `function` and returns (exception, its traceback); fails the
    test when nothing is raised."""
    try:
        function(*args, **kwargs)
    except Exception:
        _, exc, tb = sys.exc_info()
        return exc, tb
    raise AssertionError('%s%r raised nothing' % (function.__name__, args))


# ---------------------------------------------------------------------------
# Values compared bit for bit

def nan(payload):
    """A quiet NaN of its own bits."""
    return struct.unpack('<d', struct.pack('<Q', 0x7ff8000000000000 | payload))[0]


def same(a, b):
    """Equal values of one type, floats bit for bit (a NaN is its bits)."""
    if type(a) is float and type(b) is float:
        return struct.pack('<d', a) == struct.pack('<d', b)
    return type(a) is type(b) and a == b


def form(value):
    """A value as a message shows it: a float with its bits."""
    if type(value) is float:
        return '%r (%016x)' % (value, struct.unpack('<Q', struct.pack('<d', value))[0])
    return '%r (%s)' % (value, type(value).__name__)


class Either(object):
    """An expected NaN that may be either of two: where two NaNs meet, the
    float type's operation gives one operand's, and on Python 3 the
    interpreter's own float operations (its specialised instructions) may
    give the other's."""

    def __init__(self, *values):
        self.values = values

    def holds(self, value):
        return any(same(value, v) for v in self.values)


# ---------------------------------------------------------------------------
# Recording numbers and truth values, for the order of the number operations.

import operator


class RecordingTruth(object):
    """A truth value that logs ('bool', name) whenever it is tested."""

    def __init__(self, log, name, value):
        self._log = log
        self.name = name
        self.value = bool(value)

    def __nonzero__(self):
        self._log.append(('bool', self.name))
        return self.value

    __bool__ = __nonzero__

    def __repr__(self):
        return self.name


def _operand(x):
    if isinstance(x, RecordingNumber):
        return x.name, x.value
    return repr(x), x


def _binary(text, function, reflected=False):
    def method(self, other):
        (a, x), (b, y) = _operand(self), _operand(other)
        if reflected:
            (a, x), (b, y) = (b, y), (a, x)
        return self._made(text % (a, b), function(x, y))
    return method


def _comparison(text, function):
    def method(self, other):
        (a, x), (b, y) = _operand(self), _operand(other)
        name = text % (a, b)
        self._log.append(('number', name))
        return RecordingTruth(self._log, name, function(x, y))
    return method


class RecordingNumber(object):
    """A number that logs ('number', expression) for every operation done on
    it. A result is again a recording number, named after the expression that
    made it, e.g. '(abs(flow) + sec_adj)'; a comparison gives a RecordingTruth
    of that name; float() logs 'float(name)' and gives a plain float. A
    reflected operation is named in the order Python wrote it, e.g.
    '(200.0 + increase)'; a reflected comparison by the method it called."""

    def __init__(self, log, name, value):
        self._log = log
        self.name = name
        self.value = value

    def __repr__(self):
        return self.name

    def _made(self, name, value):
        self._log.append(('number', name))
        return RecordingNumber(self._log, name, value)

    def __abs__(self):
        return self._made('abs(%s)' % self.name, abs(self.value))

    def __float__(self):
        self._log.append(('number', 'float(%s)' % self.name))
        return float(self.value)

    __add__ = _binary('(%s + %s)', operator.add)
    __radd__ = _binary('(%s + %s)', operator.add, reflected=True)
    __sub__ = _binary('(%s - %s)', operator.sub)
    __rsub__ = _binary('(%s - %s)', operator.sub, reflected=True)
    __mul__ = _binary('(%s * %s)', operator.mul)
    __rmul__ = _binary('(%s * %s)', operator.mul, reflected=True)
    if not PY3:
        __div__ = _binary('div(%s, %s)', operator.div)
        __rdiv__ = _binary('div(%s, %s)', operator.div, reflected=True)
    __truediv__ = _binary('truediv(%s, %s)', operator.truediv)
    __rtruediv__ = _binary('truediv(%s, %s)', operator.truediv, reflected=True)
    __eq__ = _comparison('(%s == %s)', operator.eq)
    __ne__ = _comparison('(%s != %s)', operator.ne)
    __lt__ = _comparison('(%s < %s)', operator.lt)
    __le__ = _comparison('(%s <= %s)', operator.le)
    __gt__ = _comparison('(%s > %s)', operator.gt)
    __ge__ = _comparison('(%s >= %s)', operator.ge)
    __hash__ = object.__hash__


def recording_number(recorder, name, value):
    return RecordingNumber(recorder.log, name, value)


def recording_truth(recorder, name, value):
    return RecordingTruth(recorder.log, name, value)


@contextlib.contextmanager
def logged_get_settings(recorder, settings):
    """Makes data.get_settings() log ('call', 'data.get_settings') and
    return `settings` for the block."""
    saved = data.get_settings

    def get_settings():
        recorder.log.append(('call', 'data.get_settings'))
        return settings

    data.get_settings = get_settings
    try:
        yield settings
    finally:
        data.get_settings = saved


_py_object_call = ctypes.pythonapi.PyObject_Call
_py_object_call.argtypes = [ctypes.py_object] * 3
_py_object_call.restype = ctypes.py_object


def call_with_own_keywords(function, args, keywords):
    """function(*args, **keywords) as a host written in C makes it, through
    PyObject_Call: the function gets the very dictionary `keywords`, which
    the host can change or drop entries of while the call runs (Python 3
    hands f(**keywords) a copy; 2.7 the dictionary itself)."""
    return _py_object_call(function, tuple(args), keywords)


_MISSING = object()
NO_GLOBAL = object()


@contextlib.contextmanager
def module_global(name, value, *modules):
    """Binds `name` to `value` in each module's dictionary for the block
    (the value NO_GLOBAL removes it) and puts the old bindings back."""
    saved = [m.__dict__.get(name, _MISSING) for m in modules]
    try:
        for m in modules:
            if value is NO_GLOBAL:
                m.__dict__.pop(name, None)
            else:
                m.__dict__[name] = value
        yield
    finally:
        for m, old in zip(modules, saved):
            if old is _MISSING:
                m.__dict__.pop(name, None)
            else:
                m.__dict__[name] = old


def listing_line(tb):
    """The line of the innermost traceback entry in the Python listing."""
    lines = [t.tb_lineno for t in walk_traceback(tb)
             if os.path.abspath(t.tb_frame.f_code.co_filename) ==
             os.path.abspath(LISTING)]
    assert lines, 'no entry of the listing in the traceback'
    return lines[-1]


_thread_state = ctypes.pythonapi.PyThreadState_Get
_thread_state.restype = ctypes.c_void_p


def _guard_depth():
    """The interpreter's own count of the levels its recursion guard has
    entered, in the caller's caller's frame. On 2.7 the field after the
    thread state's links to the next state, the interpreter and the frame;
    on Python 3 the depth that setrecursionlimit reports as it refuses a
    limit too low (3.11: frames and the calls in C between them, its own
    call of setrecursionlimit among them; 3.12 and later: Python frames,
    which the limit counts there)."""
    if not PY3:
        address = _thread_state() + 3 * ctypes.sizeof(ctypes.c_void_p)
        return ctypes.c_int.from_address(address).value - 2
    try:
        sys.setrecursionlimit(1)
    except RecursionError as exc:
        depth = int(re.search(r'recursion depth (\d+)', str(exc)).group(1))
        return depth - (3 if sys.version_info[:2] == (3, 11) else 2)
    raise AssertionError('a recursion limit of 1 was taken')


def recursion_depth():
    """The interpreter's own count of the levels its recursion guard has
    entered (frames, and on 2.7 and 3.11 the calls and comparisons in C
    between them) in the caller's frame."""
    depth = _guard_depth()
    frames, frame = 0, sys._getframe(1)
    while frame is not None:
        frames, frame = frames + 1, frame.f_back
    assert frames <= depth < sys.getrecursionlimit(), (frames, depth)
    return depth


RECURSION_ERROR = RecursionError if PY3 else RuntimeError  # noqa: F821
RECURSION_MESSAGE = 'maximum recursion depth exceeded'
# The contexts of the guards that the module's operations enter, as each
# interpreter words them: a call (call_object), a rich comparison, and a
# host function's own frame, which adds none.
GUARD_CONTEXTS = {
    'call': ' while calling a Python object',
    'comparison': ' in comparison' if PY3 else ' in cmp',
    'frame': '',
}
# On 3.11 the interpreter's guard of the call of a builtin from Python code
# fails first, before the module runs, for a call made with the recursion
# limit at the caller's own depth.
CALL_OF_BUILTIN_GUARDED = sys.version_info[:2] == (3, 11)
# From 3.12 on the limit counts the frames of Python functions alone (calls
# in C against a fixed depth of their own).
FRAMES_COUNTED_APART = sys.version_info[:2] >= (3, 12)


def limit_at_caller_case(name, args, step, line, guard, **options):
    """The failure table's row of a call of `name` made with the recursion
    limit at the caller's own depth, where the listing's frame fails as it
    starts. The module has no frame and enters no guard of its own: the
    call fails in the first guard that one of its operations enters, the
    one named by `guard` (a key of GUARD_CONTEXTS, or a pair of them, for
    2.7 and for Python 3, where comparisons count apart from the limit
    from 3.12 on), at the listing line `line` of the failure table's step
    `step` (likewise one or a pair). None where the interpreter's guard of
    the call fails first."""
    if CALL_OF_BUILTIN_GUARDED:
        return None
    pick = lambda value: value[PY3] if isinstance(value, tuple) else value
    return FailureCase(pick(step), pick(line), RECURSION_ERROR, args,
                       RECURSION_MESSAGE + GUARD_CONTEXTS[pick(guard)],
                       at_limit='frame', listing=False,
                       about='the limit at the caller', **options)

if PY3:
    # sys.setrecursionlimit refuses a limit at the depth it is called at;
    # the interpreter's own setter takes it
    _set_recursion_limit = ctypes.pythonapi.Py_SetRecursionLimit
    _set_recursion_limit.argtypes = [ctypes.c_int]
    _set_recursion_limit.restype = None
else:
    _set_recursion_limit = sys.setrecursionlimit


def call_at_recursion_limit(function, *args, **options):
    """Calls `function` with the recursion limit at the level of its own
    frame (the listing's, or the guard the module enters as it starts), so
    that the first guard its body enters fails; with `frame=False` at the
    level of the caller, so that the function's own frame fails as it
    starts. Returns what it returns, raises what it raises. The call is by position, as a host writes it:
    a call through *args would enter a guard for a Python function that a
    builtin does not enter.

    Nothing between setting the limit and putting it back calls Python code,
    and the limit is back before the exception is normalised (a `finally`
    block does not normalise it): normalising a RuntimeError at the limit
    would replace it with the interpreter's ready-made one."""
    a = args
    saved = sys.getrecursionlimit()
    try:
        _set_recursion_limit(recursion_depth() + options.get('frame', True))
        if len(a) == 5:
            return function(a[0], a[1], a[2], a[3], a[4])
        return function(a[0], a[1], a[2], a[3], a[4], a[5], a[6])
    finally:
        sys.setrecursionlimit(saved)


def _call_at(limit, function, a):
    """function(*a) by position, with the recursion limit set to `limit`
    first, in a frame of its own."""
    _set_recursion_limit(limit)
    if len(a) == 5:
        return function(a[0], a[1], a[2], a[3], a[4])
    return function(a[0], a[1], a[2], a[3], a[4], a[5], a[6])


def recursion_failures(make, args, levels=12, above=0):
    """For each recursion limit from `levels` above the caller's depth down
    to one above it (each `above` levels higher still), (the level, what a
    call of make()'s function made one frame further down gives: ('passed',
    its result) or ('failed', the line
    of the listing where it fails with the recursion error (the listing's
    innermost line there, or the line of the module's entry; None with no
    entry), the context the guard added to the message)). Nothing is
    called between the failure and putting the limit back."""
    saved = sys.getrecursionlimit()
    depth = recursion_depth()
    found = []
    for level in range_(levels, 0, -1):
        function, caught, result = make(), None, None
        try:
            try:
                result = _call_at(depth + level + above, function, args)
            except RuntimeError as exc:
                caught = [exc, exc.__traceback__ if PY3 else sys.exc_info()[2]]
        finally:
            sys.setrecursionlimit(saved)
        if caught is None:
            found.append((level, ('passed', result)))
            continue
        exc, tb = caught
        message = str(exc)
        assert type(exc) is RECURSION_ERROR and message.startswith(RECURSION_MESSAGE), exc
        entries = [(t.tb_frame.f_code.co_filename, t.tb_lineno, t.tb_frame.f_code.co_name)
                   for t in walk_traceback(tb)]
        lines = [line for (filename, line, name) in entries
                 if is_module_entry((filename, line, name)) or
                 os.path.abspath(filename) == os.path.abspath(LISTING)]
        found.append((level, ('failed', lines[-1] if lines else None,
                              message[len(RECURSION_MESSAGE):])))
        release_traceback(exc)
        del exc, tb, caught
    return found


class PlainDict(dict):
    """A dict of a subclass that changes nothing: no shortcut of the
    module's takes it, so the generic operations alone run on it."""


# The mappings of each function that it reads only through their `get`,
# a call: for an exact dict the module looks the key up directly, in the
# guard of the call, and for a dict subclass it calls the inherited get.
# (A subscript of a dict subclass is a call of its __getitem__ on 2.7,
# which enters a guard the subscript of an exact dict does not.)
GET_ONLY = {'calc_xcap': ('flows', 'oldxcap'), 'calc_xcount': ('oldflows', 'flows'),
            'get_adjusted_flows': ('base_flows',)}


def subclassed_dicts(name, args):
    """The arguments of `name` with each exact dict among those it reads
    only through `get` copied into a PlainDict."""
    return tuple(PlainDict(a) if type(a) is dict and parameter in GET_ONLY[name] else a
                 for parameter, a in zip(PARAMETERS[name], args))


def _cold_listing():
    """The listing; on 3.11 a copy of it that has never run."""
    if sys.version_info[:2] != (3, 11):
        return load_listing()
    return load_source('speedup_cold', LISTING)


def check_recursion_depths(test, name, args):
    """A call of the module's function `name` by position meets the
    recursion limit only in the guards of its operations. At each limit near
    the caller's depth: wherever the listing returns, the module returns the
    same result; wherever the module fails, the error is the interpreter's
    recursion error, with the context of one of the guards its operations
    enter, at a line of the function's body; and the same call with the
    exact dicts it calls `get` of replaced by plain subclasses of dict,
    whose look-ups no shortcut takes, meets the limit at the same limits,
    lines and guards."""
    import library.speedup as speedup
    function = getattr(speedup, name)
    with host_settings(settings_with()):
        module = recursion_failures(lambda: function, args)
        generic = recursion_failures(lambda: function, subclassed_dicts(name, args))
        # (on 3.11 a listing that has not run: warm, its specialised
        # instructions compare ints and call builtins with no guard)
        listed = recursion_failures(lambda: getattr(_cold_listing(), name), args)
    test.assertEqual(module, generic, name)
    body = _BODY_LINES[name]
    for (level, got), (_, listing) in zip(module, listed):
        label = '%s, %d levels above the caller: %r (listing %r)' % (name, level, got,
                                                                     listing)
        if listing[0] == 'passed':
            test.assertEqual(got, listing, label)
        elif got[0] == 'failed' and not (got[1] is None and CALL_OF_BUILTIN_GUARDED):
            test.assertIn(got[1], body, label)
            test.assertIn(got[2], GUARD_CONTEXTS.values(), label)
    test.assertEqual(module[0][1][0], 'passed', name)


# ---------------------------------------------------------------------------
# Host objects that misbehave on purpose, and the failure tables of the
# calculations.

import gc
import re


class HostError(Exception):
    """An error raised by host code; it must reach the caller unchanged."""


def odd_number(**methods):
    """An object with only the double-underscore methods named, each
    returning its value or raising it when it is an exception:
    odd_number(ge=False, rsub=5) has __ge__ and __rsub__ and nothing else."""
    def method(outcome):
        def answer(self, *args):
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        return answer
    # (`nonzero` names the truth test, which Python 3 calls __bool__)
    namespace = dict(('__%s__' % ('bool' if PY3 and name == 'nonzero' else name),
                      method(outcome)) for name, outcome in methods.items())
    return type('OddNumber', (object,), namespace)()


class Record(object):
    """An object with just the attributes given: a line record lacking some
    of its fields, or any other host object that needs only a few."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class AnyKey(object):
    """A mapping that gives `value` for every key, by subscript and by get,
    hashing none of them."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, key):
        return self.value

    def get(self, key, default=None):
        return self.value


class FloatGives(object):
    """A rating whose __float__ gives `result`: a host object of the test's,
    not one the interpreter shares, so that a reference to it kept or lost
    shows in its count."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


class Raising(object):
    """A mapping whose lookups raise `error`."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def get(self, *args):
        raise self.error


class RaisingItems(object):
    """Unit flows whose items() raises `error`."""

    def __init__(self, error):
        self.error = error

    def items(self):
        raise self.error


def lines_then(error, *lines):
    """An iterator over `lines` that raises `error` instead of ending."""
    for line in lines:
        yield line
    raise error


class LinesThen(object):
    """An iterator over `lines` that raises `error` instead of ending, like
    lines_then(), that rewind() starts again, so that a failing case can be
    called many times."""

    def __init__(self, error, *lines):
        # the count in a list of its own: what a call may change of its
        # arguments (argument_state) sees no change
        self.error, self.lines, self.taken = error, lines, [0]

    def rewind(self):
        self.taken[0] = 0

    def __iter__(self):
        return self

    def next(self):
        if self.taken[0] == len(self.lines):
            raise self.error
        self.taken[0] += 1
        return self.lines[self.taken[0] - 1]

    __next__ = next


class Nth(object):
    """A mapping whose every nth look-up (subscript or get call) raises
    `error` (a new HostError when none is given); the count starts again
    after each failure, and at rewind(), so that every call of a function
    meets the failure at the same look-up (a call cut short elsewhere leaves
    the count in between). The count is kept as LinesThen keeps it."""

    def __init__(self, contents, n, error=None):
        self.contents, self.n, self.error, self.seen = dict(contents), n, error, [0]

    def rewind(self):
        self.seen[0] = 0

    def _due(self):
        self.seen[0] += 1
        if self.seen[0] != self.n:
            return None
        self.seen[0] = 0
        return self.error or HostError('look-up %d' % self.n)

    def __getitem__(self, key):
        error = self._due()
        if error:
            raise error
        return self.contents[key]

    def get(self, *args):
        error = self._due()
        if error:
            raise error
        return self.contents.get(*args)


class NthGet(object):
    """A mapping whose `get` attribute cannot be read at every nth read: it
    raises `error`, or AttributeError when none is given."""

    def __init__(self, contents, n, error=None):
        self.contents, self.n, self.error, self.seen = dict(contents), n, error, [0]

    def rewind(self):
        self.seen[0] = 0

    @property
    def get(self):
        self.seen[0] += 1
        if self.seen[0] == self.n:
            self.seen[0] = 0
            raise self.error or AttributeError('get')
        return self.contents.get


class FailingIteration(object):
    """An iterable whose iterator gives `items` and then raises HostError."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return lines_then(HostError('iteration'), *self.items)


class Returning(object):
    """A flow function returning `value` whatever it is given."""

    def __init__(self, value):
        self.value = value

    def __call__(self, b, node, amount):
        return self.value


class Raises(object):
    """A callable that raises HostError."""

    def __call__(self, *args):
        raise HostError('called')


class GivesItems(object):
    """unit flows offering items(), which gives `listed`, and nothing
    else."""

    def __init__(self, listed):
        self.listed = listed

    def items(self):
        return self.listed


class FlowsOf(GivesItems):
    """unit flows whose items() and get are the host's own."""

    def __init__(self, listed, get):
        GivesItems.__init__(self, listed)
        self.get = get


class Pair(object):
    """An item walked through its own iterator: its values, then `error`
    when one is given."""

    def __init__(self, values, error=None):
        self.values, self.error = values, error

    def __iter__(self):
        if self.error is None:
            return iter(self.values)
        return lines_then(self.error(), *self.values)


def raising_get_settings():
    raise HostError('get_settings')


class SettingsClass(object):
    """A `data` that is a class: its get_settings, read off the class, is an
    unbound method on 2.7 (a plain function on Python 3), which the call
    without an instance refuses with the interpreter's TypeError."""

    def get_settings(self):
        return settings_with()


class FlowModel(object):
    """A `b` whose own method is the flow function: `FlowModel.flows`, an
    unbound method on 2.7, wants a FlowModel (or subclass) instance as its
    first argument, and the interpreter refuses anything else."""

    def __init__(self, unit_flows):
        self.unit_flows = unit_flows

    def flows(self, node, amount):
        return dict((k, v * amount) for k, v in self.unit_flows.items())


# ---------------------------------------------------------------------------
# The arguments of a call that reads everything, which the failure tables
# vary one at a time.


class Name(str):
    """A string never shared with the interpreter, so that its reference
    count shows who holds it."""


# Node ids and flow keys: not small ints or plain strings, which the
# interpreter shares, so that a line id kept by mistake shows in the
# reference counts of its parts.
LID = (1001, 1002, Name('a'))
K1, K2, K3 = Name('k1'), Name('k2'), Name('k3')


def base_values(name):
    """Arguments of a call of `name` that succeeds and reads everything:
    the one line has no capacity yet and must be raised (calc_xcap), has
    changed (calc_xcount); the year lies inside the access window."""
    if name == 'calc_xcap':
        return dict(lumpiness={LID: 50.0}, security_adjust={LID: 10.0},
                    lines=[Line(*LID)], flows={LID: 150.0}, oldxcap={})
    if name == 'calc_xcount':
        return dict(lumpiness={LID: 100}, security_adjust={LID: 10},
                    lines=[Line(*LID)], oldxcap={LID: 100},
                    xcap={LID: 300}, oldflows={LID: -80}, flows={LID: 120})
    return dict(b=Record(name='network'), base_flows={K1: 1.0, K2: 2.0},
                settings=settings_with(), year=2022, target_node=3,
                access_amount=5.0, bf=Returning({K1: 5.0, K3: 7.5}))


def args_of(name, values):
    return tuple(values[p] for p in PARAMETERS[name])


def varied(name, **changes):
    """base_values(name) with `changes`, by position."""
    values = base_values(name)
    values.update(changes)
    return args_of(name, values)


def unhashable_line():
    return Line([LID[0]], LID[1], LID[2])


def binding_cases(name):
    """A wrong positional count, each parameter after the first missing from
    keywords, and an unexpected keyword."""
    values = base_values(name)
    params = PARAMETERS[name]
    line = DEFINITION_LINE[name]

    def by_keyword(keywords):
        return lambda function, args: function(**keywords)

    cases = [FailureCase('binding: count', line, TypeError, (), listing=False,
                         about='no arguments')]
    for i in range(1, len(params)):
        keywords = dict((p, values[p]) for p in params[:i])
        cases.append(FailureCase(
            'binding: %s missing' % params[i], line, TypeError,
            tuple(keywords.values()), call=by_keyword(keywords), listing=False,
            about='keywords up to %s' % params[i - 1]))
    keywords = dict(values, unknown=1)
    cases.append(FailureCase('binding: keywords', line, TypeError,
                             tuple(keywords.values()),
                             call=by_keyword(keywords), listing=False,
                             about='an unknown keyword'))
    return cases


def missing_id_cases(line, make):
    """A record lacking each of the line id's attributes in turn, as the
    lines of make(lines=...), failing at the source line `line`."""
    present = dict(from_node_id=1, to_node_id=2, ckt='a')
    return [FailureCase(name, line, AttributeError, make(lines=[Record(**dict(
        (other, value) for other, value in present.items() if other != name))]))
        for name in ('from_node_id', 'to_node_id', 'ckt')]


# ---------------------------------------------------------------------------
# What a call may not change or keep

def argument_state(value):
    """What a call may not change of an argument: the identities of a dict's
    values, of a list's items and of their attributes, of an object's
    attributes."""
    def attributes(obj):
        return dict((k, id(v)) for k, v in getattr(obj, '__dict__', {}).items())
    if isinstance(value, dict):
        return dict((k, id(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [(id(item), attributes(item)) for item in value]
    return attributes(value)


# From 3.12 on, the interpreter's own objects (small ints, None, True,
# interned strings, the empty tuple, ...) are immortal: their reference
# count is fixed with bit 31 set (a 64-bit build sets the count's low 32
# bits), a count no mortal object reaches.
IMMORTAL_COUNTS = sys.version_info >= (3, 12)


def is_immortal(obj):
    """Whether `obj` is an immortal object, whose reference count no
    call changes."""
    return IMMORTAL_COUNTS and sys.getrefcount(obj) >= 2 ** 31


def held_objects(*values):
    """Every object reachable from `values` through containers, attributes
    and mapping keys, to a small depth: the objects whose reference counts
    a call must leave as they were. The interpreter's shared objects (small
    ints, strings, singletons, and from 3.12 every immortal object) and
    classes are left out."""
    found, seen = [], set()

    def visit(obj, depth):
        if obj is None or type(obj) in (bool, str, text_type) or isinstance(obj, type):
            return
        if type(obj) is int and -5 <= obj <= 256 or type(obj) is tuple and not obj:
            return
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if is_immortal(obj):
            return
        found.append(obj)
        if depth == 0:
            return
        children = []
        if isinstance(obj, dict):
            children = list(obj.keys()) + list(obj.values())
        elif isinstance(obj, (list, tuple)):
            children = list(obj)
        children += list(getattr(obj, '__dict__', {}).values())
        for child in children:
            visit(child, depth - 1)

    for value in values:
        visit(value, 4)
    return found


# ---------------------------------------------------------------------------
# The failure tables: one per function, in its test module, run by one
# driver here, and again by the reference-count hygiene and the
# allocation-failure runs.

class FailureCase(object):
    """One provocation of a failure: the step it fails (a failing site of
    the module: one step, one implementation line), the source line, the
    exception (a class, or the very instance the host raises) and, when the
    module writes it itself, the message. `args` are the call's arguments,
    `call(function, args)` makes the call (all by position unless given),
    `settings` is what data.get_settings() returns, `patch` a context
    manager for the call; `listing` False where the Python listing fails
    elsewhere (binding, its frame past the recursion limit), `at_limit`
    True for a call at the recursion limit, 'frame' for one whose own frame
    is past it; `about` says what the provocation is, and `inner`,
    where given, names the host functions whose traceback entries lie below
    the module's (and the listing's). A case can be called any number of
    times: the counting hosts among its arguments are rewound first."""

    def __init__(self, step, line, error, args, message=None, call=None,
                 settings=None, patch=None, listing=True, at_limit=False,
                 about=None, inner=None):
        self.step, self.line, self.error, self.args = step, line, error, args
        self.message, self.settings, self.patch = message, settings, patch
        self.call = call or _positional
        self.listing, self.at_limit = listing, at_limit
        self.about, self.inner = about, inner

    @property
    def error_type(self):
        return self.error if isinstance(self.error, type) else type(self.error)

    def label(self, name=''):
        return '%s%s%s: %s%s' % (name, name and ' ', self.step, self.line,
                                 ' (%s)' % self.about if self.about else '')

    def invoke(self, function):
        """One call of `function` as the case says; raises what it raises."""
        for value in self.args:
            if hasattr(value, 'rewind'):
                value.rewind()
        settings = settings_with() if self.settings is None else self.settings
        with host_settings(settings):
            with (self.patch() if self.patch else _no_patch()):
                if self.at_limit:
                    return call_at_recursion_limit(
                        function, *self.args, frame=self.at_limit != 'frame')
                return self.call(function, self.args)

    def run(self, function):
        """(exception, traceback) of one call; fails when none is raised."""
        return failure(self.invoke, function)

    def quietly(self, function):
        """One call, keeping nothing of it (no traceback held in a frame of
        its own, which would make a cycle)."""
        try:
            self.invoke(function)
        except Exception as exc:
            release_traceback(exc)
        exc_clear()


def release_traceback(exc):
    """Lets go of the traceback a Python 3 exception holds, and of those of
    the exceptions it was raised in the handling of: a host's instance
    raised again adds each new traceback to the one it holds, and with it
    the frames of every call it was raised in. Nothing on 2.7."""
    chain = []
    while PY3 and exc is not None and not any(e is exc for e in chain):
        chain.append(exc)
        exc = exc.__context__
    for exc in chain:
        exc.__traceback__ = exc.__context__ = exc.__cause__ = None


def _positional(function, args):
    return function(*args)


@contextlib.contextmanager
def _no_patch():
    yield


def traceback_names(tb):
    """The function names of a traceback's entries, and the position of
    the module's entry among them (None without one)."""
    names, position = [], None
    for t in walk_traceback(tb):
        code = t.tb_frame.f_code
        if is_module_entry((code.co_filename, t.tb_lineno, code.co_name)):
            position = len(names)
        names.append(code.co_name)
    return names, position


def check_failures(test, name, make_cases):
    """Runs every case of make_cases() (called anew for the module and for
    the listing, so that each side has objects of its own) against the
    module's function `name` and the listing's. For the module: the
    exception, its message where the module writes it, the source line and
    the decorated name of its one traceback entry, the entry below the
    caller's and above the host's (`inner`), the arguments unchanged and
    their reference counts as they were; one implementation line for each
    step and each its own. For the listing: the same exception type (the
    same host instance) at the same line with the same host entries below,
    and the same message and arguments where the message is not the
    module's own."""
    import library.speedup as speedup
    function, listing_function = getattr(speedup, name), getattr(load_listing(), name)
    pattern = re.compile(r'^library\.speedup\.%s \((speedup\.cpp:\d+)\)$'
                         % name)
    sites = {}
    for case, listed in zip(make_cases(), make_cases()):
        label = case.label()
        states = [argument_state(a) for a in case.args]
        objects = held_objects(case.args, case.settings)
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        exc, tb = case.run(function)
        if isinstance(case.error, BaseException):
            test.assertIs(exc, case.error, label)
        else:
            test.assertIs(type(exc), case.error, '%s: %r' % (label, exc))
        if case.message is not None:
            test.assertEqual(str(exc), case.message, label)
        _, line, decorated = module_entry(tb)
        test.assertEqual(line, case.line, '%s: %r' % (label, exc))
        match = pattern.match(decorated)
        test.assertTrue(match, '%s: %s' % (label, decorated))
        sites.setdefault(case.step, set()).add(match.group(1))
        # The caller's entries lie above the module's, the host's below.
        names, position = traceback_names(tb)
        caller = ('call_at_recursion_limit' if case.at_limit
                  else case.call.__code__.co_name)
        test.assertEqual(names[:position], ['failure', 'invoke', caller], label)
        if case.inner is not None:
            test.assertEqual(tuple(names[position + 1:]), case.inner, label)
        del tb
        test.assertEqual([argument_state(a) for a in case.args], states,
                         '%s: an argument changed' % label)
        # the listing's own message and arguments, where the module's
        # message is not its own, as text: no reference to them held
        own = None if case.message is not None else (str(exc), repr(exc.args))
        release_traceback(exc)
        del exc
        exc_clear()
        gc.collect()
        after = [sys.getrefcount(o) for o in objects]
        changed = [(o, c, a) for o, c, a in zip(objects, counts, after) if c != a]
        test.assertEqual(changed, [], '%s: (object, count before, after) %r'
                         % (label, changed))
        if case.listing:
            lexc, ltb = listed.run(listing_function)
            if isinstance(listed.error, BaseException):
                test.assertIs(lexc, listed.error, label + ' (listing)')
            else:
                test.assertIs(type(lexc), listed.error,
                              '%s (listing): %r' % (label, lexc))
            test.assertEqual(listing_line(ltb), case.line, label + ' (listing)')
            if case.inner is not None:
                lnames = [t.tb_frame.f_code.co_name for t in walk_traceback(ltb)]
                test.assertEqual(tuple(lnames[lnames.index(name) + 1:]),
                                 case.inner, label + ' (listing)')
            if own is not None:
                test.assertEqual((str(lexc), repr(lexc.args)), own,
                                 label + ' (listing)')
            release_traceback(lexc)
            del lexc, ltb
    owners = {}
    for step, lines in sorted(sites.items()):
        test.assertEqual(len(lines), 1, 'step %r reports the implementation '
                         'lines %r' % (step, sorted(lines)))
        impl = list(lines)[0]
        test.assertNotIn(impl, owners, 'steps %r and %r share the '
                         'implementation line %s' % (owners.get(impl), step, impl))
        owners[impl] = step


def check_reference_counts(test, function, settings, calls, cases,
                           objects=(), rounds=200):
    """Makes each of `calls` (functions giving the arguments of a call that
    succeeds) and each failing case `rounds` times, with data.get_settings()
    giving `settings` where a case does not say otherwise: the reference
    counts of `objects`, of everything the calls' arguments and `settings`
    hold and of everything the cases hold must come back as they were once
    each ran once (anything made once, the sites' code objects, is made)."""
    objects = [o for o in objects if not is_immortal(o)] + held_objects(*(
        [make() for make in calls] + [settings] +
        [case.args for case in cases] + [case.settings for case in cases]))

    def run():
        with host_settings(settings):
            for make in calls:
                function(*make())
            for case in cases:
                case.quietly(function)

    run()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range_(rounds):
        run()
    exc_clear()
    after = [sys.getrefcount(o) for o in objects]
    changed = [(o, c, a) for o, c, a in zip(objects, before, after) if c != a]
    test.assertEqual(changed, [], '(object, count before, after) %r' % changed)
