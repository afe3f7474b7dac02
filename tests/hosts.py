"""Host objects and helpers shared by the test modules.

Recording hosts log every operation the module performs on them into one
shared list, so that a test can compare the whole sequence of calls (their
order and their count) with the one it expects.
"""
import contextlib
import imp
import os
import re
import sys

import data

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LISTING = os.path.join(ROOT, 'reference', 'speedup.py')


def load_listing():
    """The Python listing of the module, under a name of its own."""
    name = 'speedup_listing'
    if name not in sys.modules:
        imp.load_source(name, LISTING)
    return sys.modules[name]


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


# The name of a traceback entry's code object made by the module (the
# listing's own entries bear the bare function name).
MODULE_CODE_NAME = re.compile(r'^.*library\.speedup.* \([\w.]+:[0-9]+\)$')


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


def at_recursion_limit(function, *args):
    """Calls `function` with the recursion limit at the depth of the call, so
    that the first call the function makes into Python code trips the
    interpreter's recursion guard; returns (exception, traceback).

    Nothing between setting the limit and putting it back calls Python code,
    and the limit is back before the exception is normalised (a `finally`
    block does not normalise it): normalising a RuntimeError at the limit
    would replace it with the interpreter's ready-made one."""
    depth = 0
    frame = sys._getframe()
    while frame is not None:
        depth += 1
        frame = frame.f_back
    del frame
    saved = sys.getrecursionlimit()
    try:
        try:
            sys.setrecursionlimit(depth)
            function(*args)
        finally:
            sys.setrecursionlimit(saved)
    except Exception:
        _, exc, tb = sys.exc_info()
        try:
            return exc, tb
        finally:
            # this frame would hold its own traceback: a cycle that keeps
            # the arguments alive until the collector runs
            del exc, tb
    raise AssertionError('%s%r raised nothing' % (function.__name__, args))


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
    namespace = dict(('__%s__' % name, method(outcome))
                     for name, outcome in methods.items())
    return type('OddNumber', (object,), namespace)()


class Record(object):
    """A line record with just the attributes given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class AnyKey(object):
    """A mapping that gives `value` for every key, hashing none of them."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, key):
        return self.value

    def get(self, key, default=None):
        return self.value


class Raising(object):
    """A mapping whose lookups raise `error`."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def get(self, *args):
        raise self.error


def lines_then(error, *lines):
    """An iterator over `lines` that raises `error` instead of ending."""
    for line in lines:
        yield line
    raise error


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


def tracked_objects(values):
    """The objects whose reference counts a call must leave as they were:
    the values themselves, a dict's values, a sequence's items and the
    attributes of either; small ints, strings and singletons are left out
    (the interpreter shares them)."""
    found = []

    def track(obj):
        if obj is None or isinstance(obj, (bool, str, unicode)):
            return
        if type(obj) is int and -5 <= obj <= 256 or (
                type(obj) is tuple and not len(obj)):
            return
        if not any(obj is seen for seen in found):
            found.append(obj)

    for value in values:
        track(value)
        items = list(value.values()) if isinstance(value, dict) else (
            list(value) if isinstance(value, (list, tuple)) else [])
        for item in items:
            track(item)
            for attribute in getattr(item, '__dict__', {}).values():
                track(attribute)
        for attribute in getattr(value, '__dict__', {}).values():
            track(attribute)
    return found


class FailureCase(object):
    """One provocation of a failure: the step it fails (a label; different
    steps must report different implementation lines), the source line, the
    exception (a class, or the very instance the host raises) and, when the
    module writes it itself, the message. `args` are the call's arguments,
    `call(function, args)` makes the call (all by position unless given),
    `settings` is what data.get_settings() returns, `patch` a context
    manager for the call; `listing` False where the Python listing fails
    elsewhere (binding, the recursion limit), `at_limit` True for a call at
    the recursion limit."""

    def __init__(self, step, line, error, args, message=None, call=None,
                 settings=None, patch=None, listing=True, at_limit=False):
        self.step, self.line, self.error, self.args = step, line, error, args
        self.message, self.settings, self.patch = message, settings, patch
        self.call = call or (lambda function, args: function(*args))
        self.listing, self.at_limit = listing, at_limit

    def run(self, function):
        settings = settings_with() if self.settings is None else self.settings
        with host_settings(settings):
            with (self.patch() if self.patch else _no_patch()):
                if self.at_limit:
                    return at_recursion_limit(function, *self.args)
                return failure(self.call, function, self.args)


@contextlib.contextmanager
def _no_patch():
    yield


def check_failures(test, function, listing_function, make_cases):
    """Runs every case of make_cases() (called anew for each function, so
    iterators are fresh) against the module and the listing: the exception,
    the module's message, the source line and the decorated name of the
    module's traceback entry, different implementation lines for different
    steps, the arguments unchanged and their reference counts as they were;
    the listing raising the same exception type (the same host instance) at
    the same line, with the same message where the message is not the
    module's own."""
    qualified = 'library.speedup.' + function.__name__
    pattern = re.compile(r'^%s \(speedup\.\w+:(\d+)\)$' % re.escape(qualified))
    sites = {}
    cases = make_cases()
    listing_cases = make_cases()
    for case, listed in zip(cases, listing_cases):
        label = '%s: %s' % (case.step, case.line)
        states = [argument_state(a) for a in case.args]
        objects = tracked_objects(case.args)
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        exc, tb = case.run(function)
        if isinstance(case.error, BaseException):
            test.assertIs(exc, case.error, label)
        else:
            test.assertIs(type(exc), case.error, '%s: %r' % (label, exc))
        if case.message is not None:
            test.assertEqual(str(exc), case.message, label)
        filename, line, name = module_entry(tb)
        test.assertEqual(line, case.line, '%s: %r' % (label, exc))
        match = pattern.match(name)
        test.assertTrue(match, '%s: %s' % (label, name))
        sites.setdefault(case.step, set()).add(int(match.group(1)))
        del tb
        test.assertEqual([argument_state(a) for a in case.args], states,
                         '%s: an argument changed' % label)
        message = None if case.message is not None else str(exc)
        del exc
        sys.exc_clear()
        gc.collect()
        test.assertEqual([sys.getrefcount(o) for o in objects], counts,
                         '%s: reference counts of %r' % (label, objects))
        if case.listing:
            lexc, ltb = listed.run(listing_function)
            if isinstance(listed.error, BaseException):
                test.assertIs(lexc, listed.error, label + ' (listing)')
            else:
                test.assertIs(type(lexc), listed.error,
                              '%s (listing): %r' % (label, lexc))
            test.assertEqual(listing_line(ltb), case.line, label + ' (listing)')
            if message is not None:
                test.assertEqual(str(lexc), message, label + ' (listing)')
            del lexc, ltb
    owners = {}
    for step, lines in sorted(sites.items()):
        for impl in lines:
            test.assertNotIn(impl, owners, 'steps %r and %r share the '
                             'implementation line %d' % (owners.get(impl), step, impl))
            owners[impl] = step
