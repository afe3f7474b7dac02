"""The shortcuts library.speedup takes for objects of exact built-in types
(exact-dict look-ups with a line's hash computed once, native arithmetic on
exact floats, direct reads of plain record attributes, the direct sum of two
exact dicts of flows, the prefetching of large line tables) must be
invisible to every host.

- Hosts just past each shortcut's boundary (a dict subclass, a key element
  with a hash of its own, a float subclass, a record type changed mid-call,
  a value that changes the dict being walked, unicode keys beside str keys)
  see exactly the calls, comparisons and warnings that the listing makes,
  and the log written out in the test.
- The differential cases (tests/cases.py) run twice through the module: once
  with exact dicts, lists, floats and plain records, and once with each of
  those made a plain subclass that no shortcut accepts. The two must give
  the same results, types, dict order, exceptions, lines and host calls.
- A table larger than the prefetcher's threshold, which a host shrinks,
  grows and retypes while it is walked, gives what the listing gives; exact
  tuples and lists of lines on both sides of the threshold, ending where a
  page no access may touch begins, are walked without a read past the end.
- Near the recursion limit, and in the host code the dicts' own look-ups
  run, the shortcuts fail and recurse exactly as the generic operations do.
- A line taken straight after one whose locals held host objects sees
  what their finalizers change where the listing releases each local; a
  capacity kept as it is survives its entry's deletion; a record class
  changed, or freed and made anew, and given its old version tag is read
  as the listing reads it; where two nans meet, the one the float type's
  own operation gives comes out; float() of a rating whose __float__ gives
  a float subclass initialises and keeps that object as the listing does.

On Python 3 the module has no shortcuts and runs the generic operations
throughout: the tests of what the listing does run there too, against the
listing Python 3 reads, branching where the interpreter's own behaviour
differs (dicts keep the order of their stores and items() is a view of
one; true division; one int and one text type; float() of a subclass;
the recursion limit, which 3.12 and later count in Python frames alone;
the listing's arithmetic, specialised as it warms up). Those about 2.7's
internals that the shortcuts read (its dicts' tables and their look-up of
str keys, its type version tags) are 2.7's alone.
"""
import array
import binascii
import collections
import contextlib
import ctypes
import gc
import mmap
import os
import random
import re
import struct
import subprocess
import sys
try:
    import thread as thread_module
except ImportError:
    import _thread as thread_module
import unittest
import warnings

import cases
import hosts
from library import speedup

LISTING = hosts.load_listing()
HERE = os.path.basename(__file__).replace('.pyc', '.py')

BUILTIN = type(len)   # the module's functions; the listing's are Python
POINTER_SIZE = ctypes.sizeof(ctypes.c_void_p)

NAN = float('nan')
INF = float('inf')

# Python 3 has one type of int and one of text, and no classic division.
PY3 = hosts.PY3
range_ = hosts.range_
if PY3:
    long_, unichr_, MAXINT = int, chr, sys.maxsize
else:
    long_, unichr_, MAXINT = long, unichr, sys.maxint  # noqa: F821
DIVIDE = '__truediv__' if PY3 else '__div__'


# ---------------------------------------------------------------------------
# Running one call through the listing and the module.

class Outcome(object):
    """What one call did: its result or exception (and the listing line its
    traceback entry reports), the host log and the warnings issued."""

    def __init__(self):
        self.result = self.exception = self.line = None
        self.log = []
        self.warnings = []

    def describe(self):
        if self.exception is None:
            return 'returned %r' % (self.result,)
        return 'raised %s(%s) at %s' % (type(self.exception).__name__,
                                        self.exception, self.line)


def call(function, args, log, settings=None):
    """Calls function(*args) with data.get_settings() giving `settings`,
    recording the warnings; `log` is emptied first (building the inputs may
    have written to it)."""
    outcome = Outcome()
    in_listing = not isinstance(function, BUILTIN)
    with hosts.host_settings(hosts.settings_with() if settings is None
                             else settings):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            del log[:]
            try:
                outcome.result = function(*args)
            except Exception:
                _, outcome.exception, tb = sys.exc_info()
                outcome.line = (hosts.listing_line(tb) if in_listing
                                else hosts.module_entry(tb)[1])
                del tb
    outcome.log = list(log)
    outcome.warnings = [(w.category.__name__, str(w.message)) for w in caught]
    return outcome


def listing_and_module(name, make, settings=None):
    """Outcomes of the listing and of the module, each on fresh inputs from
    make(), which returns (arguments, log)."""
    outcomes = []
    for function in (getattr(LISTING, name), getattr(speedup, name)):
        args, log = make()
        outcomes.append(call(function, args, log, settings))
    return outcomes


_noting = []


def nan_meetings(name, make, settings=None):
    """On Python 3: the paths (as cases.same walks a result) of the values
    of the result of the listing's `name` on make()'s inputs that its +, -
    or * made where two nans met, or that were made from those, as a copy
    of the listing that notes them finds. There the listing, specialised as
    it warms up, may give the other operand's nan than the generic
    operations, the module's, give."""
    if not _noting:
        _noting.append(cases._Noting())
    meetings = cases.Meetings()
    noting = _noting[0].module(meetings)
    args, log = make()
    outcome = call(getattr(noting, name), args, log, settings)
    return cases.met_paths(outcome.result, meetings)


def nans_met(listing, module, name, make, settings=None):
    """Whether two results that differ alike in all but the bits of nans
    the listing made where two nans met (see nan_meetings)."""
    return (listing.exception is None and module.exception is None and
            cases.same(listing.result, module.result,
                       met=nan_meetings(name, make, settings)))


class ListingTestCase(unittest.TestCase):
    longMessage = True

    def assertLikeListing(self, name, make, expected_log=None, label='',
                          settings=None):
        """The module does what the listing does with make()'s inputs: an
        equal result (values, types, dict order) or the same exception,
        message and line; the same host log and the same warnings. Where
        the test writes out the log it expects, the log is that too."""
        listing, module = listing_and_module(name, make, settings)
        label = '%s %s' % (name, label)
        if listing.exception is None and module.exception is None:
            self.assertTrue(cases.same(listing.result, module.result) or (
                PY3 and nans_met(listing, module, name, make, settings)),
                            '%s: listing %s, module %s' % (
                                label, listing.describe(), module.describe()))
        else:
            self.assertEqual(
                (type(listing.exception), str(listing.exception),
                 listing.line),
                (type(module.exception), str(module.exception), module.line),
                '%s: listing %s, module %s' % (label, listing.describe(),
                                               module.describe()))
        self.assertEqual(module.log, listing.log, label)
        self.assertEqual(module.warnings, listing.warnings, label)
        if expected_log is not None:
            self.assertEqual(module.log, expected_log, label)
        return module


# ---------------------------------------------------------------------------
# Hosts on the shortcuts' boundaries.

class Node(object):
    """A node id of the host's own type, whose hashing and comparing log;
    its hash is its value's unless given."""

    def __init__(self, log, name, value, hash_value=None):
        self.log = log
        self.name = name
        self.value = value
        self.hash_value = hash(value) if hash_value is None else hash_value

    def __repr__(self):
        return self.name

    def __hash__(self):
        self.log.append(('hash', self.name))
        return self.hash_value

    def __eq__(self, other):
        self.log.append(('eq', self.name, repr(other)))
        return isinstance(other, Node) and self.value == other.value

    def __ne__(self, other):
        return not self == other


class Missing(dict):
    """A dict subclass with no methods of its own but __missing__, which
    only the subscript of a subclass consults."""

    def __init__(self, log, name, contents, answer):
        dict.__init__(self, contents)
        self.log = log
        self.name = name
        self.answer = answer

    def __missing__(self, key):
        self.log.append(('missing', self.name, key))
        return self.answer


class OwnGet(dict):
    """A dict subclass with a get of its own, which logs."""

    def __init__(self, log, name, contents, on_call=None):
        dict.__init__(self, contents)
        self.log = log
        self.name = name
        self.on_call = on_call
        self.calls = 0

    def get(self, key, default=None):
        self.log.append(('get', self.name, key))
        self.calls += 1
        if self.on_call:
            self.on_call(self.calls)
        return dict.get(self, key, default)


class OwnGetItem(dict):
    """A dict subclass with a subscript of its own, which logs."""

    def __init__(self, log, name, contents):
        dict.__init__(self, contents)
        self.log = log
        self.name = name

    def __getitem__(self, key):
        self.log.append(('getitem', self.name, key))
        return dict.__getitem__(self, key)


class OwnItems(dict):
    """A dict subclass whose items() logs and gives the items reversed."""

    def __init__(self, log, name, contents):
        dict.__init__(self, contents)
        self.log = log
        self.name = name

    def items(self):
        self.log.append(('items', self.name))
        return list(reversed(dict.items(self)))


class LoggedFloat(float):
    """A float subclass whose addition, subtraction, comparison and float
    conversion are its own, and log."""

    def __new__(cls, log, name, value):
        self = float.__new__(cls, value)
        self.log = log
        self.name = name
        return self

    def __repr__(self):
        return self.name

    def plain(self):
        return float.__float__(self)

    def __add__(self, other):
        self.log.append(('add', self.name, repr(other)))
        return self.plain() + other

    def __radd__(self, other):
        self.log.append(('radd', self.name, repr(other)))
        return other + self.plain()

    def __rsub__(self, other):
        self.log.append(('rsub', self.name, repr(other)))
        return other - self.plain()

    def __ge__(self, other):
        self.log.append(('ge', self.name, repr(other)))
        return self.plain() >= other

    def __float__(self):
        self.log.append(('float', self.name))
        return self.plain()


class Converted(float):
    """What a rating's __float__ gives: a float subclass, which float()
    returns as it is and then initialises (the type call's init step);
    its initialisation (failing when told), multiplication and freeing
    log."""

    def __new__(cls, log, name, value, fails=False):
        self = float.__new__(cls, value)
        self.log, self.name, self.fails = log, name, fails
        return self

    def __init__(self, *args):
        self.log.append(('init', self.name, repr(args)))
        if self.fails:
            raise hosts.HostError('init of %s' % self.name)

    def __repr__(self):
        return self.name

    def __mul__(self, other):
        self.log.append(('mul', self.name, repr(other)))
        return float.__mul__(self, other)

    def __rmul__(self, other):
        self.log.append(('rmul', self.name, repr(other)))
        return float.__rmul__(self, other)

    def __del__(self):
        self.log.append(('del', self.name))


class Rating(object):
    """A record's rating whose __float__ logs and gives a new Converted
    at every call (named after the rating and the call's count)."""

    def __init__(self, log, name, value, fails=False):
        self.log, self.name, self.value, self.fails = log, name, value, fails
        self.calls = 0

    def __repr__(self):
        return self.name

    def __float__(self):
        self.calls += 1
        self.log.append(('float', self.name))
        # made without the type call, whose init step would run here
        return Converted.__new__(Converted, self.log, '%s%d' % (
            self.name, self.calls), self.value, self.fails)


def logged_number_type(base):
    """A subclass of float or int whose every arithmetic, comparison and
    conversion that the calculations use is its own, and logs."""
    def method(op):
        def run(self, *args):
            self.log.append((op, self.name) + tuple(repr(a) for a in args))
            plain = base.__float__(self) if base is float else int.__int__(self)
            return getattr(plain, '__%s__' % op)(*args)
        return run
    ops = ('add radd sub rsub mul rmul truediv rtruediv abs neg '
           'eq ne lt le gt ge float').split()
    ops += ['bool'] if PY3 else ['div', 'rdiv', 'nonzero']
    namespace = dict(('__%s__' % op, method(op)) for op in ops)

    def new(cls, log, name, value):
        self = base.__new__(cls, value)
        self.log, self.name = log, name
        return self
    namespace.update(__new__=new, __repr__=lambda self: self.name,
                     __hash__=base.__hash__)
    return type('Logged' + base.__name__.capitalize(), (base,), namespace)


LoggedNumbers = (logged_number_type(float), logged_number_type(int))


# A line record with an instance dict.
Rec = hosts.Line


FIELDS = hosts.LINE_FIELDS


def fill(record, values):
    """Sets a record's fields from three values (the ratings and dupe then
    100.0, 80.0 and 1.0) or six; a value of None leaves its field unset."""
    if len(values) == 3:
        values = tuple(values) + (100.0, 80.0, 1.0)
    for name, value in zip(FIELDS, values):
        if value is not None:
            object.__setattr__(record, name, value)


class SlotRec(object):
    """A line record of slots."""
    __slots__ = FIELDS

    def __init__(self, *values):
        fill(self, values)


def record_classes():
    """Fresh record classes (a test may change them mid-call): one with an
    instance dict and one of slots, below a common base."""
    class Base(object):
        __slots__ = ()

        def __init__(self, from_node_id, to_node_id, ckt, st_rating=100.0,
                     cts_rating=80.0, dupe=1.0):
            self.from_node_id = from_node_id
            self.to_node_id = to_node_id
            self.ckt = ckt
            self.st_rating = st_rating
            self.cts_rating = cts_rating
            self.dupe = dupe

    class DictRec(Base):
        pass

    class SlotsRec(Base):
        __slots__ = FIELDS

    return Base, DictRec, SlotsRec


class ReadLogged(object):
    """A record with a __getattribute__ of its own, which logs every read."""

    def __init__(self, log, name, *values):
        object.__setattr__(self, '_log', log)
        object.__setattr__(self, '_name', name)
        for field, value in zip(FIELDS, values):
            object.__setattr__(self, field, value)

    def __getattribute__(self, attribute):
        log = object.__getattribute__(self, '_log')
        log.append(('read', object.__getattribute__(self, '_name'),
                    attribute))
        return object.__getattribute__(self, attribute)


class MissLogged(object):
    """A record with a __getattr__, consulted only for what the instance
    lacks; it logs and answers those."""

    def __init__(self, log, name, answers, *values):
        self._log = log
        self._name = name
        self._answers = answers
        for field, value in zip(FIELDS, values):
            setattr(self, field, value)

    def __getattr__(self, attribute):
        self._log.append(('miss', self._name, attribute))
        try:
            return self._answers[attribute]
        except KeyError:
            raise AttributeError(attribute)


class OldStyle:
    def __init__(self, *values):
        for field, value in zip(FIELDS, values):
            setattr(self, field, value)


def per_line(ids, value):
    return dict((i, value) for i in ids)


def ids_of(lines):
    """The line ids of those records that have all three attributes."""
    found = []
    for line in lines:
        try:
            found.append((line.from_node_id, line.to_node_id, line.ckt))
        except (AttributeError, TypeError):
            pass
    return found


# ---------------------------------------------------------------------------
# Hosts on the boundaries see the generic sequence of calls.

A = (1, 2, 'a')
B = (2, 3, 'b')
C = (3, 4, 'c')


class DictSubclassTest(ListingTestCase):

    def test_calc_xcount_subscripts_and_gets_of_subclasses(self):
        # A is unchanged, B changed; exact dicts beside subclasses in the
        # same call: only the subclasses' own methods show in the log.
        def make(kinds):
            log = []

            def mapping(name, contents):
                kind = kinds.get(name, dict)
                if kind is dict:
                    return dict(contents)
                if kind is Missing:
                    return Missing(log, name, {}, 10)
                return kind(log, name, contents)
            lines = [Rec(*A), Rec(*B)]
            args = [mapping('lumpiness', {A: 10, B: 10}),
                    mapping('security_adjust', {A: 1.0, B: 1.0}),
                    lines,
                    mapping('oldxcap', {A: 100.0, B: 100.0}),
                    mapping('xcap', {A: 100.0, B: 130.0}),
                    mapping('oldflows', {A: 5.0, B: -40.0}),
                    mapping('flows', {A: 5.0, B: 60.0})]
            return args, log
        everything = {'lumpiness': OwnGetItem, 'security_adjust': OwnGetItem,
                      'oldxcap': OwnGetItem, 'xcap': OwnGetItem,
                      'oldflows': OwnGet, 'flows': OwnGet}
        full = [('getitem', 'xcap', A), ('getitem', 'oldxcap', A),
                ('getitem', 'xcap', B), ('getitem', 'oldxcap', B),
                ('getitem', 'xcap', B), ('getitem', 'oldxcap', B),
                ('getitem', 'lumpiness', B),
                ('getitem', 'oldxcap', B), ('get', 'oldflows', B),
                ('getitem', 'security_adjust', B),
                ('get', 'flows', B), ('get', 'oldflows', B)]
        for kinds, expected in [
                (everything, full),
                ({'oldxcap': OwnGetItem, 'flows': OwnGet},
                 [e for e in full if e[1] in ('oldxcap', 'flows')]),
                ({'xcap': OwnGetItem, 'oldflows': OwnGet},
                 [e for e in full if e[1] in ('xcap', 'oldflows')]),
                # a subclass with no look-up of its own: a missing key
                # reaches __missing__, which an exact dict has no use for
                ({'lumpiness': Missing}, [('missing', 'lumpiness', B)]),
                ({'security_adjust': Missing},
                 [('missing', 'security_adjust', B)])]:
            self.assertLikeListing('calc_xcount', lambda: make(kinds),
                                   expected, sorted(kinds))

    def test_calc_xcap_gets_and_subscripts_of_subclasses(self):
        # A is covered, B is raised, C has no capacity yet
        def make(kinds):
            log = []

            def mapping(name, contents):
                kind = kinds.get(name, dict)
                if kind is dict:
                    return dict(contents)
                if kind is Missing:
                    return Missing(log, name, {}, 0.5)
                return kind(log, name, contents)
            lines = [Rec(*A), Rec(*B), Rec(*C)]
            args = [mapping('lumpiness', {A: 10, B: 10.0, C: 10}),
                    mapping('security_adjust', {A: 1.0, B: 2.0, C: 0.0}),
                    lines,
                    mapping('flows', {A: -5.0, B: 150.0, C: 99.0}),
                    mapping('oldxcap', {A: 100.0, B: 100.0})]
            return args, log
        full = [('get', 'oldxcap', A), ('getitem', 'security_adjust', A),
                ('get', 'flows', A),
                ('get', 'oldxcap', B), ('getitem', 'security_adjust', B),
                ('get', 'flows', B), ('getitem', 'lumpiness', B),
                ('get', 'oldxcap', C), ('getitem', 'security_adjust', C),
                ('get', 'flows', C)]
        everything = {'lumpiness': OwnGetItem, 'security_adjust': OwnGetItem,
                      'flows': OwnGet, 'oldxcap': OwnGet}
        for kinds, expected in [
                (everything, full),
                ({'oldxcap': OwnGet}, [e for e in full if e[1] == 'oldxcap']),
                ({'flows': OwnGet, 'lumpiness': OwnGetItem},
                 [e for e in full if e[1] in ('flows', 'lumpiness')]),
                ({'lumpiness': Missing}, [('missing', 'lumpiness', B)])]:
            self.assertLikeListing('calc_xcap', lambda: make(kinds),
                                   expected, sorted(kinds))

    def test_get_adjusted_flows_with_subclasses(self):
        def flows(log, unit_kind, base_kind):
            unit = dict((k, float(i) + 0.5) for i, k in enumerate([A, B, 7,
                                                                   'k']))
            base = {A: 10.0, 7: 20, 'k': 30.0}
            unit = unit if unit_kind is dict else unit_kind(log, 'unit', unit)
            base = base if base_kind is dict else base_kind(log, 'base', base)
            return unit, base

        def make(unit_kind, base_kind):
            log = []
            unit, base = flows(log, unit_kind, base_kind)
            return DirectSumTest.arguments(unit, base), log
        for unit_kind, base_kind in [(OwnGet, dict), (dict, OwnGet),
                                     (OwnItems, dict), (OwnItems, OwnGet)]:
            unit, base = flows([], unit_kind, base_kind)
            order = [k for k, _ in unit.items()]
            expected = [('get', 'unit', k) for k in order] if \
                unit_kind is OwnGet else []
            if unit_kind is OwnItems:
                expected.append(('items', 'unit'))
            if base_kind is OwnGet:
                expected += [('get', 'base', k) for k in order]
            module = self.assertLikeListing(
                'get_adjusted_flows', lambda: make(unit_kind, base_kind),
                expected, '%s %s' % (unit_kind.__name__, base_kind.__name__))
            total = {}
            for key in order:
                total[key] = None
            self.assertEqual(list(module.result), list(total), unit_kind)


class KeyElementTest(ListingTestCase):

    def test_keys_of_every_kind_whose_hash_is_computed_once(self):
        # The module computes a line id's hash itself, once, for the kinds
        # whose hashing runs no host code, and looks the id up and stores it
        # with that hash: it must be the hash the interpreter gives each
        # kind, or the look-ups miss and the results' keys cannot be found.
        modulus = (1 << 61) - 1 if MAXINT > 2 ** 32 else (1 << 31) - 1
        big = [modulus - 1, modulus, modulus + 1, -modulus, -modulus - 1,
               2 ** 64 + 5, -(2 ** 70)]
        elements = ([0, 1, -1, -2, 2 ** 30, -2 ** 30, 2 ** 31, MAXINT,
                     -MAXINT - 1, True, False, None, 0.0, -0.0, 1.5, -1.0,
                     INF, -INF, 2.0 ** 70, '', 'a', u'\xe9t\xe9',
                     unichr_(0x1f600), 'x' * 40] +
                    [long_(n) for n in big])
        for element in elements:
            if PY3 or not isinstance(element, unicode):  # noqa: F821
                ids = [(element, 2, 'a'), (1, element, 'b'),
                       (3, 4, element)]
            else:  # 2.7: unicode keys beside str ones warn; alone here
                ids = [(element, 2, u'a'), (1, element, u'b'),
                       (3, 4, element)]

            def make():
                lines = [Rec(*i) for i in ids]
                return [per_line(ids, 10.0), per_line(ids, 1.0), lines,
                        per_line(ids, 95.0), per_line(ids[:2], 100.0)], []

            def make_count():
                lines = [Rec(*i) for i in ids]
                return [per_line(ids, 10.0), per_line(ids, 1.0), lines,
                        per_line(ids, 100.0), {ids[0]: 100.0, ids[1]: 150.0,
                                               ids[2]: 130.0},
                        per_line(ids[1:], 5.0), per_line(ids, 60.0)], []

            def make_flows():
                unit = dict((i, 1.5) for i in ids)
                base = per_line(ids[1:], 2.0)
                return [None, base, hosts.settings_with(), 2022, 1, 1.0,
                        lambda b, node, amount: unit], []
            for name, maker in [('calc_xcap', make), ('calc_xcount',
                                                      make_count),
                                ('get_adjusted_flows', make_flows)]:
                module = self.assertLikeListing(name, maker,
                                                label=repr(element))
                # every key of the result found by the interpreter's hash
                for key in module.result:
                    self.assertIn(key, module.result, (name, key))

    def test_host_node_is_hashed_at_every_look_up(self):
        # The listing hashes the line id afresh for each look-up; a line id
        # with a host element must be hashed as often.
        def make():
            log = []
            n1, n2 = Node(log, 'N1', 1), Node(log, 'N2', 2)
            a, b = (n1, 2, 'a'), (n2, 3, 'b')
            lines = [Rec(*a), Rec(*b)]
            args = [{a: 10, b: 10}, {a: 1.0, b: 1.0}, lines,
                    {a: 100.0, b: 100.0}, {a: 100.0, b: 130.0},
                    {a: 5.0, b: -40.0}, {a: 5.0, b: 60.0}]
            return args, log
        # unchanged: 2 look-ups and the store; changed: 11 in all
        self.assertLikeListing('calc_xcount', make,
                               [('hash', 'N1')] * 3 + [('hash', 'N2')] * 11)

        def make_xcap():
            log = []
            n1 = Node(log, 'N1', 1)
            a = (n1, 2, 'a')
            return [{a: 2.0}, {a: 1.0}, [Rec(*a)], {a: 50.0},
                    {a: 10.0}], log
        # get, security_adjust, flows get, lumpiness, store
        self.assertLikeListing('calc_xcap', make_xcap, [('hash', 'N1')] * 5)

    def test_subclass_elements_are_hashed_by_their_own_hash(self):
        # An element of a line id or a flow key of a subclass of a type the
        # shortcuts hash themselves, with a __hash__ of its own that differs
        # from its value's: every look-up and store hashes it by that hash,
        # as the listing's do, and finds the entries stored under it.
        values = [(int, 1), (float, 1.5), (str, 'a'), (hosts.text_type, u'b')]
        if not PY3:
            values.append((long_, long_(3)))

        def own_hash_type(base):
            def __hash__(self):
                self.log.append(('hash', base.__name__))
                return base.__hash__(self) + 1
            return type('Own' + base.__name__, (base,), {'__hash__': __hash__})
        own_types = dict((base, own_hash_type(base)) for base, _ in values)

        def own_hash(base, value, log):
            element = own_types[base](value)
            element.log = log
            return element
        for base, value in values:
            def make_xcount():
                log = []
                a = (own_hash(base, value, log), 2, 'a')
                return [{a: 10.0}, {a: 1.0}, [Rec(*a)], {a: 100.0},
                        {a: 130.0}, {a: 5.0}, {a: 60.0}], log

            def make_xcap():
                log = []
                a = (1, own_hash(base, value, log), 'a')
                return [{a: 2.0}, {a: 1.0}, [Rec(*a)], {a: 50.0}, {}], log

            def make_flows():
                log = []
                k1 = own_hash(base, value, log)
                k2 = (1, 2, own_hash(base, value, log))
                unit, total = {k1: 0.5, k2: 0.25}, {k1: 1.0, k2: 2.0}
                return [None, total, hosts.settings_with(), 2022, 3, 1.0,
                        lambda b, node, amount: unit], log
            for name, make, hashes in (('calc_xcount', make_xcount, 11),
                                       ('calc_xcap', make_xcap, 4),
                                       ('get_adjusted_flows', make_flows, 6)):
                self.assertLikeListing(name, make,
                                       [('hash', base.__name__)] * hashes,
                                       label=base.__name__)

    def test_colliding_host_key_is_compared_as_the_dict_compares_it(self):
        # The stored key (N, 2, 'a') hashes like the pure key (1, 2, 'a')
        # and comes first in its probe sequence: every look-up of the pure
        # key compares N with 1 through N's own __eq__.
        def make():
            log = []
            n = Node(log, 'N', 'n', hash_value=1)
            decoy = (n, 2, 'a')

            def mapping(value):
                d = {}
                d[decoy] = -1.0   # first: the slot the pure key probes
                d[A] = value
                return d
            args = [mapping(10), mapping(1.0), [Rec(*A)], mapping(100.0),
                    mapping(130.0), mapping(-40.0), mapping(60.0)]
            return args, log
        compare = ('eq', 'N', '1')
        per_look_up = compares_per_look_up(
            lambda log: (Node(log, 'N', 'n', hash_value=1), 2, 'a'))
        # 14: 2 look-ups, 18: 3, 19: 3, 20: 2; the store into the new dict
        # meets no decoy
        self.assertLikeListing('calc_xcount', make,
                               [compare] * 10 * per_look_up)

        def make_xcap():
            log = []
            n = Node(log, 'N', 'n', hash_value=1)
            decoy = (n, 2, 'a')

            def mapping(value):
                d = {}
                d[decoy] = 0.0
                d[A] = value
                return d
            return [mapping(2.0), mapping(1.0), [Rec(*A)], mapping(50.0),
                    mapping(10.0)], log
        # oldxcap.get, security_adjust, flows.get, lumpiness
        self.assertLikeListing('calc_xcap', make_xcap,
                               [compare] * 4 * per_look_up)

        def make_flows():
            log = []
            n = Node(log, 'N', 'n', hash_value=1)
            decoy = (n, 2, 'a')
            base = {}
            base[decoy] = 1.0
            base[A] = 2.0
            return [None, base, hosts.settings_with(), 2022, 3, 1.0,
                    lambda b, node, amount: {A: 0.5, B: 0.25}], log
        self.assertLikeListing('get_adjusted_flows', make_flows,
                               [compare] * per_look_up)

    def test_colliding_key_of_another_length_is_compared(self):
        # A stored (E,) with the hash of (1, 2, 'a'): the tuple comparison
        # compares elements up to the shorter length before the lengths, so
        # E.__eq__(1) runs, as in the listing's look-up.
        def make():
            log = []
            n = Node(log, 'E', 'e', hash_value=one_tuple_element_hash(hash(A)))
            decoy = (n,)
            assert hash(decoy) == hash(A)
            d = {}
            d[decoy] = 0.0
            d[A] = 1.0
            return [{A: 1.0}, d, [Rec(*A)], {}, {A: 5.0}], log
        per_look_up = compares_per_look_up(lambda log: (Node(
            log, 'E', 'e', hash_value=one_tuple_element_hash(hash(A))),))
        self.assertLikeListing('calc_xcap', make,
                               [('eq', 'E', '1')] * per_look_up)

    def test_unicode_next_to_str_warns_as_the_listing_does(self):
        # '\xe9' and u'\xe9' hash alike but cannot be compared without a
        # UnicodeWarning; u'a' and 'a' are equal keys.
        def make(first, second, line_ckts):
            log = []
            lines = [Rec(1, 2, c) for c in line_ckts]

            def mapping(value):
                d = {}
                with warnings.catch_warnings():
                    warnings.simplefilter('ignore')
                    for ckt in (first, second):
                        d[(1, 2, ckt)] = value
                return d
            return [mapping(10), mapping(1.0), lines, mapping(0.5),
                    mapping(None)], log
        for first, second, line_ckts in [
                ('\xe9', u'\xe9', ['\xe9', u'\xe9']),
                (u'\xe9', '\xe9', ['\xe9', u'\xe9']),
                (u'\xe9', 'x', ['\xe9', u'\xe9']),
                ('a', 'b', [u'a', 'b', u'b'])]:
            module = self.assertLikeListing(
                'calc_xcap', lambda: make(first, second, line_ckts),
                label=repr((first, second, line_ckts)))
        # an equal key met again keeps the key stored first (on Python 3
        # one type of text: the keys are the same str)
        self.assertEqual(sorted(repr(k) for k in module.result),
                         ["(1, 2, 'a')", "(1, 2, 'b')"] if PY3 else
                         ["(1, 2, 'b')", "(1, 2, u'a')"])

        def make_flows(unit_keys, base_keys):
            log = []
            with warnings.catch_warnings():
                warnings.simplefilter('ignore')
                unit = dict((k, 1.0) for k in unit_keys)
                base = dict((k, 2.0) for k in base_keys)
            return [None, base, hosts.settings_with(), 2022, 3, 1.0,
                    lambda b, node, amount: unit], log
        for unit_keys, base_keys in [
                (['\xe9', u'\xe9'], ['\xe9']),
                ([u'\xe9'], ['\xe9']),
                (['\xe9'], [u'\xe9']),
                ([(1, '\xe9'), 'x'], [(1, u'\xe9')]),
                ([u'a', 'b'], ['a', u'b'])]:
            self.assertLikeListing('get_adjusted_flows',
                                   lambda: make_flows(unit_keys, base_keys),
                                   label=repr((unit_keys, base_keys)))


def compares_per_look_up(make_decoy):
    """How often a look-up of a line id equal to A compares the decoy that
    make_decoy(log) gives, in a dict of two entries: the decoy, hashed like
    A and stored first, then A. Once on 2.7; on Python 3, whose str hashes
    change from one process to the next, as often as the probe sequence of
    A's hash comes back to the decoy's slot before A's."""
    if not PY3:
        return 1
    log = []
    d = {}
    d[make_decoy(log)] = 0.0
    d[A] = 1.0
    del log[:]
    d[tuple([1, 2, 'a'])]
    return len(log)


def one_tuple_element_hash(h):
    """An element hash y with hash((e,)) == h for an e hashing to y: the
    tuple hash (0x345678 ^ y) * 1000003 + 97531, undone in C long
    arithmetic."""
    bits = 64 if MAXINT > 2 ** 32 else 32
    modulus = 2 ** bits
    if PY3:
        return _one_tuple_element_hash3(h, bits, modulus)
    inverse = pow(1000003, 2 ** (bits - 1) - 1, modulus)
    y = (((h - 97531) * inverse) % modulus) ^ 0x345678
    return y - modulus if y >= modulus // 2 else y


def _one_tuple_element_hash3(h, bits, modulus):
    """Python 3's tuple hash, undone: acc = prime 5; for the element,
    acc += y * prime 2, rotated left by 31 (13 on 32 bits), times prime 1;
    then acc += 1 ^ (prime 5 ^ 3527539)."""
    if bits == 64:
        p1, p2, p5, rotate = (11400714785074694791, 14029467366897019727,
                              2870177450012600261, 31)
    else:
        p1, p2, p5, rotate = 2654435761, 2246822519, 374761393, 13

    def inverse(p):
        return pow(p, 2 ** (bits - 1) - 1, modulus)
    acc = (h - (1 ^ (p5 ^ 3527539))) % modulus
    acc = (acc * inverse(p1)) % modulus
    acc = ((acc >> rotate) | (acc << (bits - rotate))) % modulus
    y = ((acc - p5) * inverse(p2)) % modulus
    return y - modulus if y >= modulus // 2 else y


def table_order_collision(log):
    """Two keys of one hash in an exact dict: the host key H, stored first
    and so the first the probe of the pure key K meets, and K, which comes
    first in the dict's own order (on Python 3, whose dicts keep the order
    of the stores, H comes first there too). Returns (H, K)."""
    for n in range(1, 64):
        key = (n, 2, 'a')
        host = Node(log, 'H', 'h', hash_value=hash(key))
        probe = {}
        probe[host] = 0
        probe[key] = 0
        if list(probe)[0] is (host if PY3 else key):
            return host, key
    raise AssertionError('no such pair')


class DirectSumTest(ListingTestCase):
    """get_adjusted_flows on two exact dicts sums their entries directly
    while every key and value is of an exact type; each case puts a host
    object or another type just past that boundary."""

    @staticmethod
    def arguments(unit, base):
        return [None, base, hosts.settings_with(), 2022, 3, 1.0,
                lambda b, node, amount: unit]

    def test_entries_the_direct_sum_leaves_to_the_walk(self):
        def make(unit_values, base_values):
            log = []
            unit = dict(zip(range(6), unit_values))
            base = dict(zip(range(6), base_values))
            return self.arguments(unit, base), log
        mixed = [1.0, 2, 3.5, True, -0.0, 2 ** 53 + 1]
        for unit_values, base_values in [
                (mixed, [0.5] * 6),
                ([1.0, 2.0, 2 ** 70, 4.0, 5.0, 6.0], mixed),
                ([1.0, 2.0, 3.0, 4.0, 5.0, NAN], [INF, -INF, 1e308, 1e308,
                                                  MAXINT, -MAXINT]),
                ([1.0, 2.0, None, 4.0], [1.0] * 6),
                ([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 'x', 4.0]),
                ([1.0, 10 ** 400, 3.0], [1.0] * 3),
                ([1.0, 2.0, 3.0], [1.0, 10 ** 400, 3.0]),
                ([1.0, cases.FloatSub(2.0), 3.0], [1.0] * 3),
                ([1.0, 2.0, 3.0], [1.0, cases.IntSub(2), 3.0])]:
            self.assertLikeListing('get_adjusted_flows',
                                   lambda: make(unit_values, base_values),
                                   label=repr((unit_values, base_values)))

        log = []

        def make_keys(keys):
            unit = dict((k, 1.5) for k in keys)
            base = dict((k, 2) for k in keys[::2])
            return self.arguments(unit, base), log
        for keys in [[(1, 2, 'a'), (long_(1), 2, 'b'), (1.5, None, True), 'k', 3],
                     [(1, 2, 'a'), ((1, 2), 3), 'k'],
                     [(1, 2, 'a'), u'u', 4],
                     [(1, 2, 'a'), cases.StrSub('s'), 4],
                     [(1, cases.IntSub(2), 'a'), 4, 5],
                     [NAN, (NAN, 1), -0.0, 0.5],
                     [(1, 2, 'a'), Node(log, 'N', 1), 'k',
                      (Node(log, 'M', 2),), 4]]:
            self.assertLikeListing('get_adjusted_flows',
                                   lambda: make_keys(keys), label=repr(keys))

    def test_value_whose_addition_changes_the_dicts(self):
        # The walk goes on over the items listed before it started: a key
        # deleted mid-walk gives 0 from get, a changed value is the one get
        # finds, keys added (enough to grow and reorder the table) are not
        # visited. On Python 3 items() is a view of the dict: the walk fails
        # at the next item once the dict has changed size, and goes on
        # where only values changed.
        def make(where, side, resized=True):
            log = []
            unit = dict((k, float(k) + 0.5) for k in range(6))
            base = dict((k, 10.0 * k) for k in range(6))

            class Changing(object):
                def __init__(self, value):
                    self.value = value

                def change(self, name, other):
                    log.append((name, repr(other)))
                    if resized:
                        del unit[4]
                    unit[3] = 40.0
                    base[5] = 100.0
                    for n in range(100, 120) if resized else ():
                        unit[n] = 1.0

                def __add__(self, other):
                    self.change('add', other)
                    return self.value + other

                def __radd__(self, other):
                    self.change('radd', other)
                    return other + self.value

            (unit if side == 'unit' else base)[where] = Changing(7.0)
            return self.arguments(unit, base), log
        # (resized: the host's __add__ adds a key, else it changes values)
        for resized, where, side, logged, expected in [
                (True, 2, 'unit', ('add', '20.0'),
                 {0: 0.5, 1: 11.5, 2: 27.0, 3: 70.0, 4: 40.0, 5: 105.5}),
                (True, 0, 'unit', ('add', '0.0'),
                 {0: 7.0, 1: 11.5, 2: 22.5, 3: 70.0, 4: 40.0, 5: 105.5}),
                (True, 2, 'base', ('radd', '2.5'),
                 {0: 0.5, 1: 11.5, 2: 9.5, 3: 70.0, 4: 40.0, 5: 105.5}),
                (False, 2, 'unit', ('add', '20.0'),
                 {0: 0.5, 1: 11.5, 2: 27.0, 3: 70.0, 4: 44.5, 5: 105.5}),
                (False, 0, 'unit', ('add', '0.0'),
                 {0: 7.0, 1: 11.5, 2: 22.5, 3: 70.0, 4: 44.5, 5: 105.5}),
                (False, 2, 'base', ('radd', '2.5'),
                 {0: 0.5, 1: 11.5, 2: 9.5, 3: 70.0, 4: 44.5, 5: 105.5})]:
            label = (where, side) if resized else (where, side, 'values changed')
            module = self.assertLikeListing(
                'get_adjusted_flows', lambda: make(where, side, resized),
                [logged], label=label)
            if PY3 and resized:
                self.assertEqual((type(module.exception), str(
                    module.exception), module.line), (
                        RuntimeError, 'dictionary changed size during '
                        'iteration', 81), label)
                continue
            self.assertEqual(module.result, expected, label)
            self.assertEqual(list(module.result), list(range(6)), label)

    def test_deleted_entries_are_passed_over(self):
        # Deleted keys leave entries that the dict's order and its probes
        # pass over: 1024 and 2048 share the first slot with 0 in tables of
        # up to 1024 slots, and are found past it once 0 is deleted.
        def make():
            log = []
            unit = dict((k, k + 0.5) for k in range(40))
            base = dict((k, k * 2.0) for k in range(0, 40, 3))
            for mapping in (unit, base):
                mapping[1024] = 1.0
                mapping[2048] = 2.0
            for k in range(0, 40, 2):
                del unit[k]
            for k in range(0, 40, 6):
                del base[k]
            return self.arguments(unit, base), log
        module = self.assertLikeListing('get_adjusted_flows', make)
        self.assertEqual((module.result[1024], module.result[2048]),
                         (2.0, 4.0))

    def test_direct_sum_compares_colliding_keys_as_get_does(self):
        # unit_flows.get(K, 0) compares the host key H of the same hash met
        # first on K's probe sequence: the sums straight from the entries
        # must hand over to the walk there.
        def make():
            log = []
            host, key = table_order_collision(log)
            unit = {}
            unit[host] = 1.0
            unit[key] = 2.0
            return self.arguments(unit, {key: 0.5}), log
        self.assertLikeListing('get_adjusted_flows', make)

    def test_direct_sum_warns_for_unicode_keys_as_get_does(self):
        # The same look-up, seen as a UnicodeWarning: u'\x85' and '\x85'
        # hash alike and warn when compared.
        def make():
            with warnings.catch_warnings():
                warnings.simplefilter('ignore')
                for code in range(0x80, 0x100):
                    unit = {}
                    unit[unichr_(code)] = 1.0
                    unit[chr(code)] = 2.0
                    if type(list(unit)[0]) is str:
                        break
            return self.arguments(unit, {chr(code): 3.0}), []
        self.assertLikeListing('get_adjusted_flows', make)


class FloatSubclassTest(ListingTestCase):

    def test_a_host_number_in_each_position_of_exact_lines(self):
        # lines of exact floats all through but for one float or int of a
        # subclass whose every operation logs, in one position of a mapping,
        # a record or the settings: the line calls its methods as the
        # listing's statements do, wherever it stands
        D = (4, 5, 'd')
        xcap_values = dict(
            lumpiness={A: 10.0, B: 10.0, C: 7.0, D: 10.0},
            security_adjust={A: 1.0, B: 2.0, C: 0.0, D: 1.0},
            flows={A: 5.0, B: -150.0, C: 99.0, D: 50.0},
            oldxcap={A: 100.0, B: 100.0})
        # D, rated and first, teaches the readers; A kept, B raised, C rated
        # and raised
        records = dict(st_rating=40.0, cts_rating=30.0, dupe=2.0)
        E = (5, 6, 'e')
        xcount_values = dict(
            lumpiness={A: 10.0, B: 10.0, E: 5.0},
            security_adjust={A: 1.0, B: 1.0, E: 2.0},
            oldxcap={A: 100.0, B: 100.0, E: 100.0},
            xcap={A: 130.0, B: 100.0, E: 120.0},
            oldflows={A: -40.0, E: 30.0},
            flows={A: 60.0, B: 10.0, E: 30.0})
        # A changed, B unchanged, E changed with its flow unchanged
        positions = (
            [('calc_xcap', name, key) for name in sorted(xcap_values)
             for key in sorted(xcap_values[name])] +
            [('calc_xcap', name, C) for name in sorted(records)] +
            [('calc_xcount', name, key) for name in sorted(xcount_values)
             for key in sorted(xcount_values[name])] +
            [('calc_xcount', 'wacc', None)])

        def make(function, name, key, kind):
            log = []
            values = xcap_values if function == 'calc_xcap' else xcount_values
            values = dict((n, dict(m)) for n, m in values.items())
            lines = [Rec(*D), Rec(*A), Rec(*B), Rec(*C, **records)] if (
                function == 'calc_xcap') else [Rec(*A), Rec(*B), Rec(*E)]
            number = lambda value: kind(log, name, kind.__base__(value))
            if name in values:
                values[name][key] = number(values[name][key])
            elif name in records:
                setattr(lines[3], name, number(records[name]))
            values['lines'] = lines
            wacc.log = log
            return hosts.args_of(function, values), log
        for function, name, key in positions:
            for kind in LoggedNumbers:
                wacc = kind([], 'wacc', 1)
                settings = hosts.settings_with(
                    limit_offset=name != 'cts_rating',
                    wacc=wacc if name == 'wacc' else 0.07)
                self.assertLikeListing(
                    function, lambda: make(function, name, key, kind),
                    label=(name, key, kind.__name__), settings=settings)

    def test_calc_xcap_calls_the_subclass_methods(self):
        def make():
            log = []
            lf = lambda name, value: LoggedFloat(log, name, value)
            lines = [Rec(*A), Rec(*B), Rec(*C, st_rating=lf('st', 40.0),
                                            dupe=lf('dupe', 2.0))]
            args = [{A: 10.0, B: 10, C: 7.0},
                    {A: lf('secA', 1.0), B: 2.0, C: 0.0},
                    lines,
                    {A: 5.0, B: lf('flowB', -150.0), C: 99.0},
                    {A: lf('capA', 100.0), B: lf('capB', 100.0)}]
            return args, log
        self.assertLikeListing('calc_xcap', make, [
            # A: abs(flow) + secA is 5.0 + secA, reflected
            ('radd', 'secA', '5.0'), ('ge', 'capA', '6.0'),
            # B: raised by whole lumps
            ('ge', 'capB', '152.0'), ('rsub', 'capB', '152.0'),
            ('add', 'capB', '60' if PY3 else '60.0'),   # math.ceil's type
            # C: the starting capacity from float() of both
            ('float', 'st'), ('float', 'dupe')])

    def test_calc_xcount_and_get_adjusted_flows_call_them(self):
        def make():
            log = []
            lf = lambda name, value: LoggedFloat(log, name, value)
            args = [{A: 10.0}, {A: lf('sec', 1.0)}, [Rec(*A)],
                    {A: lf('old', 100.0)}, {A: 130.0}, {A: -40.0},
                    {A: lf('flow', 60.0)}]
            return args, log
        self.assertLikeListing('calc_xcount', make, [
            ('rsub', 'old', '130.0'), ('rsub', 'sec', '60.0')])

        def make_flows():
            log = []
            lf = lambda name, value: LoggedFloat(log, name, value)
            unit = {A: 1.0, B: lf('u', 2.0), 7: 3.0}
            base = {A: lf('b', 4.0), B: 5.0}
            return DirectSumTest.arguments(unit, base), log
        expected = {A: ('radd', 'b', '1.0'), B: ('add', 'u', '5.0')}
        self.assertLikeListing('get_adjusted_flows', make_flows, [
            expected[k] for k in {A: 0, B: 0, 7: 0} if k in expected])

    def test_float_of_a_rating_giving_a_subclass(self):
        # A rating and a dupe are native doubles: what __float__ gives, an
        # instance of a float subclass, has its value read and is released
        # at once; its __init__ is not run, nor its *, and the starting
        # capacity is a new exact float of the product. (The listing's
        # float() initialises the subclass's object, and on 2.7 keeps it,
        # using its *.) Python 3 warns of the subclass, as its float() does.
        def make():
            log = []
            rating = lambda name, value: Rating(log, name, value)
            lines = [Rec(*A, st_rating=rating('stA', 40.0),
                         dupe=rating('dupeA', 2.0)),
                     Rec(*B),
                     Rec(*C, st_rating=rating('stC', 30.0), dupe=3.0)]
            args = [per_line([A, B, C], 10.0),
                    {A: 1.0, B: LoggedFloat(log, 'secB', 1.0), C: 1.0}, lines,
                    per_line([A, B, C], 5.0), {B: 100.0}]
            return args, log
        listing, module = listing_and_module('calc_xcap', make, None)
        self.assertTrue(cases.same(listing.result, module.result),
                        'listing %s, module %s' % (listing.describe(), module.describe()))
        self.assertEqual(module.log, [
            ('float', 'stA'), ('del', 'stA1'), ('float', 'dupeA'), ('del', 'dupeA1'),
            ('radd', 'secB', '5.0'),
            ('float', 'stC'), ('del', 'stC1')])
        self.assertEqual([category for category, _ in module.warnings],
                         ['DeprecationWarning'] * 3 if PY3 else [])
        self.assertIs(type(module.result[A]), float)

    def test_failing_init_of_a_converted_rating(self):
        # no initialisation of what __float__ gives: an __init__ that would
        # fail plays no part, and the call returns what it returns with a
        # plain float (the listing's float() on 2.7 fails at the line of
        # the conversion)
        def make(field):
            log = []
            values = dict(st_rating=40.0, cts_rating=30.0, dupe=2.0)
            values[field] = Rating(log, field, values[field], fails=True)
            return [{A: 10.0}, {A: 1.0}, [Rec(*A, **values)], {A: 5.0},
                    {}], log
        plain = lambda: ([{A: 10.0}, {A: 1.0}, [Rec(*A, st_rating=40.0, cts_rating=30.0,
                                                     dupe=2.0)], {A: 5.0}, {}], [])
        for field, limit_offset in [('st_rating', True), ('cts_rating', False),
                                    ('dupe', True)]:
            settings = hosts.settings_with(limit_offset=limit_offset)
            _, module = listing_and_module('calc_xcap', lambda: make(field), settings)
            _, expected = listing_and_module('calc_xcap', plain, settings)
            self.assertIsNone(module.exception, field)
            self.assertTrue(cases.same(module.result, expected.result), field)
            self.assertEqual(module.log, [('float', field), ('del', field + '1')], field)


# ---------------------------------------------------------------------------
# Type version tags: sys._clear_type_cache() restarts them, and a class
# changed since can be given its old tag again.

VALID_VERSION_TAG = 1 << 19

# Python 3 never hands a tag out again: sys._clear_type_cache() empties the
# cache, and the tags go on from where they were. There a class changed is
# read as the listing reads it, with a new tag.
TAGS_RESTART = not PY3


def _version_tag_offset():
    # tp_version_tag is the field after tp_del, 27 words past tp_flags
    words = (ctypes.c_long * 32).from_address(id(Rec))
    flags = [n for n in range(16, 32) if words[n] == Rec.__flags__]
    return (flags[0] + 27) * POINTER_SIZE


VERSION_TAG_OFFSET = _version_tag_offset()


def version_tag(address):
    """The tp_version_tag of the type at `address`."""
    return ctypes.c_uint.from_address(address + VERSION_TAG_OFFSET).value


def retag(cls, tag, attempts=5):
    """Restarts the tags and has classes made before take them, one look-up
    each, until `cls`, looked up the same way next, gets `tag` back, valid;
    whether it did."""
    for _ in range(attempts):
        pool = [type('Tagged', (object,), {}) for _ in range(tag + 50)]
        sys._clear_type_cache()
        for made in pool:
            getattr(made, '_untagged', None)
            if version_tag(id(made)) >= tag - 1:
                break
        if version_tag(id(made)) == tag - 1:
            getattr(cls, '_untagged', None)
            if version_tag(id(cls)) == tag and cls.__flags__ & VALID_VERSION_TAG:
                return True
    return False


# A child, which the module's read may crash: line 1's record, of a class
# of its own, has its ratings read; line 2, a plain record with a capacity,
# frees that class (oldxcap's own get collects it) and makes another at
# its address, of slots and properties, given the old tag; line 3 is one of
# the new class, its ratings properties.
FREED_CLASS_SCRIPT = r'''
import gc, sys
sys.path[:0] = [%(package)r, %(root)r, %(tests)r]
import test_fast_paths as t
from library import speedup

A, B, C = t.A, t.B, (3, 4, 'P')
field = lambda name: property(lambda record: record.values[name])


def first_record():
    Own = type('Own', (object,), {})
    record = Own()
    t.fill(record, A + (40.0, 80.0, 2.0))
    return record


def run(function):
    # what earlier runs left (their classes, in cycles) goes first: freed
    # with the old class, it would take the memory the new class is meant
    # to get
    gc.collect()
    state = {}

    def records():
        record = first_record()
        state['address'] = id(type(record))
        yield record
        del record
        yield t.Rec(*B)
        yield state['new']()

    def on_call(n):
        if n == 1:
            state['tag'] = t.version_tag(state['address'])
        elif n == 2:
            gc.collect()
            made = []
            for _ in range(2000):
                made.append(type('New', (object,), dict(
                    [('__slots__', ())] + [(f, field(f)) for f in t.FIELDS] +
                    [('values', dict(zip(t.FIELDS, C + (30.0, 20.0, 3.0))))])))
                if id(made[-1]) == state['address']:
                    break
            state['new'] = made[-1]
            state['moved'] = id(made[-1]) == state['address']
            state['retagged'] = t.retag(made[-1], state['tag'])
    ids = [A, B, C]
    with t.hosts.host_settings(t.hosts.settings_with()):
        try:
            result = ('returned', function(
                t.per_line(ids, 10.0), t.per_line(ids, 1.0), records(),
                t.per_line(ids, 5.0), t.OwnGet([], 'oldxcap', {B: 50.0},
                                               on_call)))
        except Exception as e:
            result = ('raised', type(e).__name__, str(e))
    return repr(result), state.get('moved'), state.get('retagged')


gc.disable()
# each side until the new class lands at the old address, which the heap
# does not always give at once
for function in (t.LISTING.calc_xcap, speedup.calc_xcap):
    for attempt in range(20):
        outcome = run(function)
        if outcome[1]:
            break
    print(repr(outcome))
    sys.stdout.flush()
'''


class RecordTest(ListingTestCase):

    def test_record_type_changed_by_a_host_get(self):
        # oldxcap's own get changes a record class between two lines of that
        # class, while the readers know where its attributes are.
        def make(change, when):
            log = []
            Base, DictRec, SlotsRec = record_classes()
            kinds = [DictRec] * 3 + [SlotsRec] * 3 + [DictRec, SlotsRec]
            lines = [kind(i, i + 1, c) for kind, i, c in
                     zip(kinds, range(1, 9), 'abcdefgh')]

            def on_call(n):
                if n == when:
                    log.append(('change', change.__name__))
                    change(Base, DictRec, SlotsRec, lines)
            ids = [(i, i + 1, c) for i in range(1, 9)
                   for c in ('abcdefgh'[i - 1], 'P', 'C', 'G', 'R', u'c')]
            return [per_line(ids, 1.0), per_line(ids, 0.0), lines, {},
                    OwnGet(log, 'oldxcap', {}, on_call)], log

        def base_property(Base, DictRec, SlotsRec, lines):
            # below the slots' own descriptors: only the dict records see it
            Base.ckt = property(lambda record: 'P')

        def class_value(Base, DictRec, SlotsRec, lines):
            # replaces the slot's descriptor: the slot can no longer be read
            SlotsRec.ckt = 'C'

        def own_property(Base, DictRec, SlotsRec, lines):
            DictRec.ckt = property(lambda record: 'R')

        def new_bases(Base, DictRec, SlotsRec, lines):
            class Other(object):
                ckt = property(lambda record: 'P')
            DictRec.__bases__ = (Other, Rec)

        def own_getattribute(Base, DictRec, SlotsRec, lines):
            def read(record, name):
                if name == 'ckt':
                    return 'G'
                return object.__getattribute__(record, name)
            SlotsRec.__getattribute__ = read

        def own_getattr(Base, DictRec, SlotsRec, lines):
            # consulted only for what the record lacks: nothing changes
            DictRec.__getattr__ = lambda record, name: 'G'

        def new_class(Base, DictRec, SlotsRec, lines):
            lines[2].__class__ = type('Other', (DictRec,), {
                'ckt': property(lambda record: 'R')})

        def instance_dict(Base, DictRec, SlotsRec, lines):
            lines[2].__dict__ = {'from_node_id': 3, 'to_node_id': 4,
                                 'ckt': u'c'}

        def deleted(Base, DictRec, SlotsRec, lines):
            del lines[2].ckt

        def empty_slot(Base, DictRec, SlotsRec, lines):
            del lines[5].ckt

        def dict_taken_over(Base, DictRec, SlotsRec, lines):
            # the record's own dict made (on 3.11+ from the values its
            # class's instances keep), then changed through it
            vars(lines[2])['ckt'] = 'R'

        def attribute_added(Base, DictRec, SlotsRec, lines):
            # a name its class's instances do not share yet
            lines[2].extra = 1.0
            lines[2].ckt = 'P'

        def many_attributes(Base, DictRec, SlotsRec, lines):
            # more names than the shared keys of a class take
            for n in range(40):
                setattr(lines[2], 'a%d' % n, n)
            lines[2].ckt = 'C'

        def other_records_grow(Base, DictRec, SlotsRec, lines):
            # the class's shared keys grow through another record
            for n in range(40):
                setattr(lines[0], 'b%d' % n, n)

        # the second get is that of line 2, a dict record before another;
        # the fifth that of line 5, a slots record before another
        for change, when in [
                (base_property, 2), (base_property, 5), (class_value, 5),
                (own_property, 2), (new_bases, 2), (own_getattribute, 5),
                (own_getattr, 2), (new_class, 2), (instance_dict, 2),
                (deleted, 2), (empty_slot, 5), (dict_taken_over, 2),
                (attribute_added, 2), (many_attributes, 2),
                (other_records_grow, 2)]:
            self.assertLikeListing('calc_xcap', lambda: make(change, when),
                                   label=(change.__name__, when))

    def test_record_class_changed_and_given_its_old_tag(self):
        # oldxcap's own get changes a record class between two lines of
        # that class, restarts the tags and gives the class its old tag:
        # the readers' memory of where the attribute was no longer holds.
        def make(change, when, changed):
            log = []
            Base, DictRec, SlotsRec = record_classes()
            classes = dict(Base=Base, DictRec=DictRec, SlotsRec=SlotsRec)
            kinds = [DictRec] * 3 + [SlotsRec] * 3
            lines = [kind(i, i + 1, c) for kind, i, c in
                     zip(kinds, range(1, 7), 'abcdef')]

            def on_call(n):
                if n == when:
                    cls = classes[changed]
                    tag = version_tag(id(cls))
                    change(classes)
                    if TAGS_RESTART:
                        log.append(('retagged', retag(cls, tag)))
            ids = [(i, i + 1, c) for i in range(1, 7)
                   for c in ('abcdef'[i - 1], 'P', 'C')]
            return [per_line(ids, 1.0), per_line(ids, 0.0), lines, {},
                    OwnGet(log, 'oldxcap', {}, on_call)], log

        def own_property(classes):
            classes['DictRec'].ckt = property(lambda record: 'P')

        def base_property(classes):
            classes['Base'].ckt = property(lambda record: 'P')

        def class_value(classes):
            classes['SlotsRec'].ckt = 'C'

        def slot_property(classes):
            classes['SlotsRec'].ckt = property(lambda record: 'P')

        # the second get is that of line 2, a dict record before another;
        # the fifth that of line 5, a slots record before another
        differences = []
        for change, when, changed in [
                (own_property, 2, 'DictRec'), (base_property, 2, 'DictRec'),
                (class_value, 5, 'SlotsRec'), (slot_property, 5, 'SlotsRec')]:
            try:
                module = self.assertLikeListing(
                    'calc_xcap', lambda: make(change, when, changed),
                    label=change.__name__)
                if TAGS_RESTART:
                    self.assertIn(('retagged', True), module.log,
                                  change.__name__)
            except AssertionError as e:
                differences.append(str(e))
        self.assertEqual(differences, [], '%d of 4 changes' % len(differences))

    @hosts.about_shortcuts
    @unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                     "the sanitizer's allocator never hands a freed class's "
                     'memory out again at once')
    def test_record_class_freed_and_another_made_at_its_address(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        script = FREED_CLASS_SCRIPT % {
            'package': hosts.package_root(), 'root': root,
            'tests': os.path.join(root, 'tests')}
        # A child process a try: the heap of one may never hand the freed
        # class's memory out again.
        for attempt in range(8):
            child = subprocess.Popen([sys.executable, '-c', script],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     universal_newlines=True)
            output, errors = child.communicate()
            runs = [eval(line) for line in output.splitlines()]
            self.assertEqual(len(runs), 2, 'the child ended with %d (%s) '
                             'after %r' % (child.returncode,
                                           errors.strip()[-300:], runs))
            self.assertEqual(child.returncode, 0, errors)
            # the setting the test means, on both sides: the new class at
            # the old address, with the old tag (where tags restart; else
            # with a new one)
            if all(moved and (retagged or not TAGS_RESTART)
                   for _, moved, retagged in runs):
                break
        else:
            self.fail('no new class at the freed one\'s address: %r' % runs)
        self.assertEqual(runs[1][0], runs[0][0], 'module, listing')

    def test_reads_of_records_with_their_own_attribute_reads(self):
        def make():
            log = []
            lines = [ReadLogged(log, 'R', *A), Rec(*B),
                     MissLogged(log, 'M', {'st_rating': 30.0, 'dupe': 2.0},
                                *C)]
            ids = [A, B, C]
            return [per_line(ids, 10.0), per_line(ids, 1.0), lines,
                    per_line(ids, 0.5), {A: 100.0, B: 100.0}], log
        self.assertLikeListing('calc_xcap', make, [
            ('read', 'R', 'from_node_id'), ('read', 'R', 'to_node_id'),
            ('read', 'R', 'ckt'),
            ('miss', 'M', 'st_rating'), ('miss', 'M', 'dupe')])

    def test_instance_dict_replaced_while_an_attribute_is_read(self):
        # A key of a record's instance dict that collides with the name
        # from_node_id (a str subclass equal to it) replaces the record's
        # __dict__ as the read compares it: the read goes on in the dict it
        # was looking in, which is let go of (its witness's finalizer runs)
        # only once the read holds the value it found there (which lives
        # on in the line id); the rest is read from the new dict.
        class Witness(object):
            def __init__(self, log):
                self.log = log

            def __del__(self):
                self.log.append(('del', 'old __dict__'))

        class Node(int):
            def __del__(self):
                self.log.append(('del', 'from_node_id'))

        def make():
            log = []

            class Replacing(str):
                __hash__ = str.__hash__

                def __eq__(self, other):
                    log.append(('eq', str(other)))
                    record.__dict__ = {'from_node_id': 5, 'to_node_id': 6,
                                       'ckt': 'new'}
                    log.append(('replaced',))
                    return str.__eq__(self, other)
            record = Rec(*B)
            node = Node(A[0])
            node.log = log
            record.__dict__ = {Replacing('from_node_id'): node,
                               'to_node_id': A[1], 'ckt': A[2],
                               'witness': Witness(log)}
            lines = [Rec(*B), record, Rec(*B)]
            ids = [A, B, (1, 6, 'new')]
            return [per_line(ids, 10.0), per_line(ids, 1.0), lines,
                    per_line(ids, 0.5), per_line(ids, 100.0)], log
        self.assertLikeListing('calc_xcap', make, [
            ('eq', 'from_node_id'), ('replaced',), ('del', 'old __dict__')])

    def test_empty_slots_and_missing_attributes(self):
        def make(record, oldxcap):
            return [{A: 1.0, B: 1.0}, {A: 1.0, B: 1.0}, [Rec(*B), record],
                    {}, oldxcap], []
        without_ckt = Rec(1, 2, 'a')
        del without_ckt.ckt
        for record, oldxcap in [
                (SlotRec(1, 2, None), {}),
                (SlotRec(None, 2, 'a'), {}),
                (SlotRec(1, 2, 'a', None, 80.0, 1.0), {}),
                (SlotRec(1, 2, 'a', 100.0, 80.0, None), {}),
                (SlotRec(1, 2, 'a', None, 80.0, None), {A: 5.0}),
                (without_ckt, {}),
                # no instance dict made yet
                (object.__new__(Rec), {})]:
            self.assertLikeListing('calc_xcap', lambda: make(record, oldxcap),
                                   label=(type(record), oldxcap))

        def make_count(record):
            return [{A: 1.0}, {A: 1.0}, [record], {A: 1.0}, {A: 1.0}, {},
                    {}], []
        self.assertLikeListing('calc_xcount',
                               lambda: make_count(SlotRec(1, None, 'a')))

    def test_records_of_mixed_types_in_one_walk(self):
        # the readers learn a new type at every change of type
        Nt = collections.namedtuple('Nt', FIELDS)

        def make(foreign):
            log = []
            Base, DictRec, SlotsRec = record_classes()

            class Sub(DictRec):
                ckt = property(lambda record: 'S')

            class ClassCkt(SlotsRec):
                __slots__ = ()
                ckt = 'K'

            class Foreign(object):
                # another class's slot: the generic read refuses it
                ckt = SlotRec.__dict__['ckt']

            class TupleRec(tuple):
                # an instance dict at the end of the items, where the type
                # says so by a negative offset
                pass

            def made(cls, values, skip='ckt'):
                record = cls.__new__(cls)
                fill(record, tuple(None if f == skip else v
                                   for f, v in zip(FIELDS, values)))
                return record
            values = [(i, i + 1, c) + (90.0 + i, 80.0, 1.0)
                      for i, c in enumerate('abcdefghij', 1)]
            lines = [DictRec(*values[0]), SlotsRec(*values[1]),
                     DictRec(*values[2]), Nt(*values[3]),
                     OldStyle(*values[4]), SlotsRec(*values[5]),
                     made(Sub, values[6]), made(ClassCkt, values[7]),
                     ReadLogged(log, 'R', *values[8]), SlotsRec(*values[9]),
                     DictRec(*values[0]), SlotRec(*values[1]),
                     MissLogged(log, 'M', {}, *values[2]),
                     made(TupleRec, values[4], skip=None),
                     made(TupleRec, values[5], skip='dupe')]
            if foreign:
                lines.append(made(Foreign, values[3]))
            ids = [v[:3] for v in values] + [(7, 8, 'S'), (8, 9, 'K')]
            flows = dict((k, 50.0) for k in ids[::2])
            return [per_line(ids, 5.0), per_line(ids, 1.0), lines, flows,
                    per_line(ids, 92.0)], log

        def make_count(foreign):
            (lumpiness, security_adjust, lines, oldflows, oldxcap), log = \
                make(foreign)
            xcap = dict(oldxcap)
            for key in list(xcap)[::3]:
                xcap[key] = 120.0
            return [lumpiness, security_adjust, lines, oldxcap, xcap,
                    oldflows, per_line(ids_of(lines), 95.0)], log
        for foreign in (False, True):
            self.assertLikeListing('calc_xcap', lambda: make(foreign),
                                   label=foreign)
            self.assertLikeListing('calc_xcount', lambda: make_count(foreign),
                                   label=foreign)


# ---------------------------------------------------------------------------
# The previous line's locals, released where the listing releases each: at
# the statement that assigns the local again, between the next line's
# look-ups. A line of exact types taken after one whose locals held host
# objects must see what their finalizers changed, at the listing's moment.

class Dying(float):
    """A float subclass that logs ('del', name) when it is freed, then runs
    the action its host keeps for the name; an operation that the host's
    `made` table names a result for gives a new one of that name, any
    other the float's own result."""

    def __new__(cls, host, name, value):
        self = float.__new__(cls, value)
        self.host, self.name = host, name
        return self

    def __repr__(self):
        return self.name

    def __del__(self):
        self.host.died(self.name)


def _dying_operation(operation):
    def method(self, *other):
        result = getattr(float, operation)(self, *other)
        name = self.host.made.get((self.name, operation))
        if name is None or result is NotImplemented:
            return result
        return Dying(self.host, name, result)
    method.__name__ = operation
    return method


for _operation in ('__add__', '__radd__', '__sub__', '__rsub__', '__mul__',
                   '__rmul__', DIVIDE, '__abs__'):
    setattr(Dying, _operation, _dying_operation(_operation))


class Dyings(object):
    """The host of Dying values: the log, what their operations make, and
    the action that the freeing of each name runs (once)."""

    def __init__(self, made, actions=None):
        self.log = []
        self.made = made
        self.actions = dict(actions or {})

    def __call__(self, name, value):
        return Dying(self, name, value)

    def died(self, name):
        self.log.append(('del', name))
        action = self.actions.pop(name, None)
        if action is not None:
            self.log.append(('action', name))
            action()


def fresh(value):
    """A float object of its own, which no code object shares: freed with
    the last container that holds it."""
    return float(repr(value))


def handing_over(lines, between, before=1):
    """The lines one at a time; between() runs when the line at `before`
    is asked for, after the statements of the line before it."""
    for n, line in enumerate(lines):
        if n == before:
            between()
        yield line


# calc_xcap's locals on line A: what makes each a new Dying.
XCAP_MADE = {('sec_adj', '__radd__'): 'current_flows',
             ('current_flows', '__sub__'): 'overflow',
             ('lump', '__mul__'): 'increase'}
Z = (0, 1, 'z')


def xcap_after_dying_locals(action, b_line='kept'):
    """calc_xcap's arguments, log and inputs: line Z with no capacity
    (the readers learn where its class keeps the ratings), line A raised,
    through the generic body, with each local the last holder of a Dying
    value (the line's entries are dropped from the dicts once A is done),
    then B and C, of exact types all through. B keeps its capacity ('kept'), is
    raised ('raised') or has none ('rated'). `action` maps a local's name
    to what its freeing changes, given the inputs."""
    inputs = {}
    host = Dyings(XCAP_MADE, dict(
        (name, lambda change=change: change(inputs))
        for name, change in action.items()))
    b_cap = {'kept': 200.0, 'raised': 100.0, 'rated': None}[b_line]
    inputs.update(
        lumpiness={Z: fresh(1.0), A: host('lump', 30.0), B: fresh(50.0),
                   C: fresh(40.0)},
        security_adjust={Z: fresh(1.0), A: host('sec_adj', 5.0),
                         B: fresh(10.0), C: fresh(10.0)},
        flows={Z: fresh(1.0), A: fresh(200.0), B: fresh(150.0),
               C: fresh(95.0)},
        oldxcap={A: host('last_cap', 100.0), C: fresh(90.0)},
        records=[Rec(*Z), Rec(*A), Rec(*B, st_rating=fresh(150.0)),
                 Rec(*C)])
    if b_cap is not None:
        inputs['oldxcap'][B] = fresh(b_cap)

    def drop_line_a():
        for name in ('lumpiness', 'security_adjust', 'oldxcap'):
            del inputs[name][A]
    lines = handing_over(inputs['records'], drop_line_a, 2)
    args = [inputs['lumpiness'], inputs['security_adjust'], lines,
            inputs['flows'], inputs['oldxcap']]
    return args, host.log, inputs


# calc_xcount's locals on line A, all made by the line's operations.
XCOUNT_MADE = {('xcap', '__sub__'): 'change', ('change', DIVIDE): 'num_lumps',
               ('oldxcap', '__sub__'): 'spare', ('spare', '__sub__'): 'increase',
               ('flow', '__sub__'): 'flow_change',
               ('flow_change', '__abs__'): 'flow_diff',
               ('increase', '__rmul__'): 'weighted',
               ('weighted', DIVIDE): 'share', ('share', '__rsub__'): 'lump_cost'}


def xcount_after_dying_locals(action):
    """calc_xcount's arguments, log and inputs: line A changed, through
    the generic body, its locals the only holders of Dying values; then B
    and C, changed, of exact types all through."""
    inputs = {}
    host = Dyings(XCOUNT_MADE, dict(
        (name, lambda change=change: change(inputs))
        for name, change in action.items()))
    inputs.update(
        lumpiness={A: fresh(10.0), B: fresh(10.0), C: fresh(20.0)},
        security_adjust={A: fresh(1.0), B: fresh(2.0), C: fresh(3.0)},
        oldxcap={A: host('oldxcap', 100.0), B: fresh(100.0), C: fresh(50.0)},
        xcap={A: host('xcap', 130.0), B: fresh(150.0), C: fresh(90.0)},
        oldflows={A: fresh(-40.0), B: fresh(30.0), C: fresh(5.0)},
        flows={A: host('flow', 60.0), B: fresh(70.0), C: fresh(45.0)})
    args = [inputs['lumpiness'], inputs['security_adjust'],
            [Rec(*A), Rec(*B), Rec(*C)], inputs['oldxcap'], inputs['xcap'],
            inputs['oldflows'], inputs['flows']]
    return args, host.log, inputs


class Fresh(dict):
    """A dict subclass whose get gives a new Dying value at every call,
    named after the dict and the key, the last holder of which is the
    listing's temporary."""

    def __init__(self, host, name, contents):
        dict.__init__(self, contents)
        self.host, self.name = host, name

    def get(self, key, default=None):
        value = dict.get(self, key, default)
        return self.host('%s %r' % (self.name, float(key)), value)


class FreshItems(Fresh):
    """A Fresh whose items() walks pairs made anew: Dying keys (equal to
    the dict's, so that a repeated one is not stored) and Dying values."""

    def __init__(self, host, name, pairs):
        Fresh.__init__(self, host, name, pairs)
        self.pairs = pairs

    def items(self):
        for n, (key, value) in enumerate(self.pairs):
            yield (self.host('key %d' % n, key),
                   self.host('value %d' % n, value))


def flows_after_dying_locals(action):
    """get_adjusted_flows' arguments, log and inputs: the unit flows' items
    made anew (the key 1.0 twice), their gets' values and the base flows'
    made anew too, so that each local and temporary of the walk is the last
    holder of its Dying; freeing one runs its action."""
    inputs = {}
    host = Dyings({}, dict((name, lambda change=change: change(inputs))
                           for name, change in action.items()))
    inputs.update(
        unit=FreshItems(host, 'unit', [(1.0, 10.0), (1.0, 20.0), (2.0, 30.0),
                                       (3.0, 40.0)]),
        base=Fresh(host, 'base', {1.0: 1.0, 2.0: 2.0, 3.0: 3.0}))
    return (DirectSumTest.arguments(inputs['unit'], inputs['base']),
            host.log, inputs)


def setting(mapping, key, value):
    def change(inputs):
        inputs[mapping][key] = value
    change.__name__ = '%s[%s] = %r' % (mapping, key, value)
    return change


def deleting(mapping, key):
    def change(inputs):
        del inputs[mapping][key]
    change.__name__ = 'del %s[%s]' % (mapping, key)
    return change


def record_setting(index, attribute, value):
    def change(inputs):
        setattr(inputs['records'][index], attribute, fresh(value))
    change.__name__ = 'records[%d].%s = %r' % (index, attribute, value)
    return change


def record_retyped(index):
    def change(inputs):
        record = inputs['records'][index]
        record.__class__ = type('Rated', (Rec,), {
            'st_rating': property(lambda self: 170.0)})
    change.__name__ = 'records[%d] of a class with a st_rating property' % index
    return change


class ReleaseOrderTest(ListingTestCase):
    maxDiff = None
    """A finalizer of each local of the line before, changing an input of
    the next line (B) or of the one after (C): the next line sees the
    change only where the listing's own release comes before its read."""

    def check(self, name, make, rows):
        differences = []
        for local, variant, change in rows:
            def made():
                args, log, _ = make({local: change}, *variant)
                return args, log
            label = '%s: %s %s' % (local, change.__name__, variant)
            try:
                module = self.assertLikeListing(name, made, label=label)
                self.assertIn(('action', local), module.log, label)
            except AssertionError as e:
                differences.append(str(e))
        self.assertEqual(differences, [], '%d of %d rows' % (
            len(differences), len(rows)))

    def test_calc_xcap_locals(self):
        self.check('calc_xcap', xcap_after_dying_locals, [
            # read again at 51, 52 and 57, after 42 releases last_cap
            ('last_cap', ('kept',), setting('security_adjust', B, 60.0)),
            ('last_cap', ('kept',), setting('flows', B, 195.0)),
            ('last_cap', ('raised',), setting('lumpiness', B, 7.0)),
            # the ratings read at 46 and 49, after 42
            ('last_cap', ('rated',), record_setting(2, 'st_rating', 250.0)),
            ('last_cap', ('rated',), record_setting(2, 'dupe', 3.0)),
            ('last_cap', ('rated',), record_retyped(2)),
            ('sec_adj', ('kept',), setting('flows', B, 195.0)),
            ('sec_adj', ('raised',), setting('lumpiness', B, 7.0)),
            ('sec_adj', ('rated',), setting('flows', B, 195.0)),
            ('current_flows', ('raised',), setting('lumpiness', B, 7.0)),
            # after all of B's look-ups: C's inputs
            ('lump', ('raised',), setting('lumpiness', C, 7.0)),
            ('overflow', ('raised',), setting('security_adjust', C, 20.0)),
            ('increase', ('raised',), setting('flows', C, 150.0)),
        ])

    def test_calc_xcount_locals(self):
        self.check('calc_xcount', xcount_after_dying_locals, [
            # read again at 19 and 20, after 18 releases num_lumps
            ('num_lumps', (), setting('oldxcap', B, 90.0)),
            ('num_lumps', (), setting('security_adjust', B, 7.0)),
            ('num_lumps', (), setting('oldflows', B, -60.0)),
            ('num_lumps', (), setting('flows', B, 10.0)),
            ('num_lumps', (), setting('oldxcap', B, 150.0)),
            # read again at 20, after 19 releases increase
            ('increase', (), setting('flows', B, 10.0)),
            ('increase', (), setting('oldflows', B, 65.0)),
            # after all of B's look-ups: C's inputs
            ('flow_diff', (), setting('lumpiness', C, 7.0)),
            ('lump_cost', (), setting('xcap', C, 50.0)),
        ])

    def test_quiet_locals_of_the_line_before_a_straight_one(self):
        # A line taken straight releases what the listing's statements of
        # that line assign anew, and only that: the locals of the line
        # before that it does not assign (the raising branch's, where it
        # keeps its capacity; calc_xcount's four, where it is unchanged)
        # stay held, as the counts of the line after show.
        for name, make, variants in (
                ('calc_xcap', quiet_locals_xcap, ('kept', 'raised')),
                ('calc_xcount', quiet_locals_xcount, ('unchanged', 'changed'))):
            for variant in variants:
                self.assertLikeListing(name, lambda: make(variant),
                                       label=variant)

    def test_get_adjusted_flows_locals(self):
        self.check('get_adjusted_flows',
                   lambda action: flows_after_dying_locals(action), [
                       # the repeated key, freed at the next unpacking
                       ('key 1', (), setting('base', 3.0, 300.0)),
                       ('value 0', (), setting('base', 2.0, 200.0)),
                       ('value 1', (), setting('unit', 3.0, 400.0)),
                       # the temporaries of 82, freed by its addition
                       ('unit 1.0', (), setting('base', 2.0, 200.0)),
                       ('base 2.0', (), setting('base', 3.0, 300.0)),
                   ])


class Watching(object):
    """A line record whose from_node_id read notes the reference counts of
    `watched`, which the locals of the lines before may hold."""

    def __init__(self, log, watched, line_id):
        self.log, self.watched = log, watched
        self.node, self.to_node_id, self.ckt = line_id
        self.st_rating, self.cts_rating, self.dupe = 100.0, 80.0, 1.0

    @property
    def from_node_id(self):
        self.log.append(('counts',) + tuple(
            sys.getrefcount(o) for o in self.watched))
        return self.node


def quiet_locals_xcap(b_line):
    """calc_xcap over line A, taken statement by statement (its id holds a
    str subclass), whose capacity, security adjustment and lump size are
    floats of their own: what its locals hold releases quietly; then line
    B, all of exact floats, which keeps its capacity or raises it; then a
    record that notes their counts."""
    log = []
    a = (1, 2, hosts.Name('a'))
    watched = [fresh(100.0), fresh(30.0), fresh(20.0)]
    old_b = {'kept': 500.0, 'raised': 10.0}[b_line]
    return [{a: watched[2], B: 5.0, C: 5.0}, {a: watched[1], B: 1.0, C: 1.0},
            [Rec(*a), Rec(*B), Watching(log, watched, C)],
            {a: 150.0, B: 50.0, C: 50.0}, {a: watched[0], B: old_b}], log


def quiet_locals_xcount(b_line):
    """calc_xcount over line A, whose host numbers give as num_lumps,
    increase and flow_diff floats of their own, which release quietly;
    then line B, all of exact floats, unchanged or changed; then a record
    that notes their counts."""
    log = []
    watched = [fresh(3.0), fresh(4.0), fresh(5.0)]
    odd = hosts.odd_number
    divide = 'truediv' if PY3 else 'div'
    new_b = {'unchanged': 100.0, 'changed': 130.0}[b_line]
    return [{A: 10.0, B: 10.0}, {A: 1.0, B: 1.0},
            [Rec(*A), Rec(*B), Watching(log, watched, C)],
            {A: odd(sub=odd(sub=watched[1])), B: 100.0, C: 1.0},
            {A: odd(eq=False, sub=odd(**{divide: watched[0]})), B: new_b,
             C: 1.0}, {B: 5.0}, {A: odd(sub=odd(abs=watched[2])), B: 60.0}], log


FREED_ENTRY_SCRIPT = r'''
import struct, sys
sys.path[:0] = [%(package)r, %(root)r, %(tests)r]
import test_fast_paths as t
from library import speedup

def shown(result):
    # the type and the bits of every value: a freed float shows
    return [(k, type(v).__name__, t.float_bits(v))
            for k, v in result.items()]

for n, (local, variant, change) in enumerate(t.FREED_ENTRY_ROWS):
    for function in (t.LISTING.calc_xcap, speedup.calc_xcap):
        args, log, _ = t.xcap_after_dying_locals({local: change}, variant)
        with t.hosts.host_settings(t.hosts.settings_with()):
            result = function(*args)
        print(repr((n, shown(result), log)))
        sys.stdout.flush()
'''

# The next line's capacity covers its flow, and so is stored as it is: a
# finalizer of the line before deletes or replaces that very entry, its
# dict being the last holder of the float, after the look-up of 42.
FREED_ENTRY_ROWS = [
    ('last_cap', 'kept', deleting('oldxcap', B)),
    ('last_cap', 'kept', setting('oldxcap', B, 300.0)),
    ('sec_adj', 'kept', deleting('oldxcap', B)),
    ('sec_adj', 'kept', setting('oldxcap', B, 300.0)),
    ('current_flows', 'kept', deleting('oldxcap', B)),
]


class FreedEntryTest(unittest.TestCase):
    longMessage = True

    def test_kept_capacity_freed_by_a_finalizer_of_the_line_before(self):
        # In a child, which a freed float may crash: each row through the
        # listing, then the module, their results' types and bits alike.
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        package = hosts.package_root()
        script = FREED_ENTRY_SCRIPT % {'package': package, 'root': root,
                                       'tests': os.path.join(root, 'tests')}
        child = subprocess.Popen([sys.executable, '-c', script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 universal_newlines=True)
        output, errors = child.communicate()
        rows = [eval(line) for line in output.splitlines()]
        for n, row in enumerate(FREED_ENTRY_ROWS):
            ran = [(shown, log) for m, shown, log in rows if m == n]
            self.assertEqual(len(ran), 2, 'row %r: the child ended with %d '
                             '(%s) after %r' % (row[:2], child.returncode,
                                                errors.strip()[-300:], rows[-1:]))
            self.assertEqual(ran[1], ran[0], 'row %r %s' % (row[:2], row[2].__name__))
        self.assertEqual(child.returncode, 0, errors)


class NumberTest(ListingTestCase):
    """Values at the edges of the native arithmetic: zero divisors of
    every sign and type, nan, infinities, -0.0, ints that do not convert
    exactly to a double, longs beside floats."""

    VALUES = [NAN, INF, -INF, -0.0, 0.0, 0, long_(0), 1e-06, 5e-7, 1.5, -2.5, 3,
              True, False, 2 ** 53 + 1, float(2 ** 53), MAXINT,
              -MAXINT - 1, float(MAXINT), 2 ** 64, long_(7), 10 ** 400,
              1e308, -1e308, 0.1]

    def samples(self, count, width):
        rng = random.Random(9)
        for _ in range(count):
            yield [rng.choice(self.VALUES) for _ in range(width)]

    def test_calc_xcap_values(self):
        def make(v):
            return [{A: v[0], B: 0.0}, {A: v[1], B: -0.0}, [Rec(*A), Rec(*B)],
                    {A: v[2], B: v[4]}, {A: v[3]}], []
        for v in [[0.0, 0.0, 5.0, 1.0, 0.5], [-0.0, 0.0, 5.0, 1.0, 0.0],
                  [0, 0.5, 5.5, 1.0, 0.0], [1.0, NAN, 1.0, 1.0, 0.0],
                  [1.0, 0.0, INF, 1.0, 0.0], [2.0, 0.0, 2 ** 53 + 1,
                                              1.0, 0.0]]:
            self.assertLikeListing('calc_xcap', lambda: make(v), label=v)
        for v in self.samples(400, 5):
            self.assertLikeListing('calc_xcap', lambda: make(v), label=v)
        # a capacity equal to the flow is kept, the very object: beside a
        # nan lump, and -0.0 beside a flow of 0.0
        for v in [[2.0, 1.0, -4.0, 5.0, 0.0], [NAN, 0.0, 5.0, 5.0, 0.0],
                  [1.0, 0.0, -0.0, -0.0, 0.0], [INF, 0.0, 0.0, -0.0, 0.0]]:
            args, _ = make(v)
            for function in (LISTING.calc_xcap, speedup.calc_xcap):
                with hosts.host_settings(hosts.settings_with()):
                    self.assertIs(function(*args)[A], args[4][A], (v, function))

    def test_calc_xcount_values(self):
        def make(v):
            return [{A: v[0]}, {A: v[1]}, [Rec(*A)], {A: v[2]}, {A: v[3]},
                    {A: v[4]}, {A: v[5]}], []
        for v in [[0.0, 1.0, 1.0, 2.5, 0.0, 1.0],
                  [-0.0, 1.0, 1.0, 2.5, 0.0, 1.0],
                  [0, 1.0, 1.0, 2.5, 0.0, 1.0],
                  [long_(0), 1.0, 1, 2.5, 0.0, 1.0],
                  [1.0, 0.0, 1.0, 1.0 + 1e-06, 0.0, 1e-06],
                  # nan flows and capacities: never negligible, never equal
                  [1.0, 0.0, 1.0, 2.0, NAN, 1.0],
                  [1.0, 0.0, 1.0, 2.0, 0.0, NAN],
                  [1.0, 0.0, NAN, NAN, 0.0, 1.0],
                  [1.0, 0.0, 1.0, NAN, 0.0, 1.0]]:
            self.assertLikeListing('calc_xcount', lambda: make(v), label=v)
        for wacc in (0.07, 0, long_(7), NAN, -0.0, 2 ** 53 + 1):
            for v in self.samples(60, 6):
                self.assertLikeListing(
                    'calc_xcount', lambda: make(v), label=(wacc, v),
                    settings=hosts.settings_with(wacc=wacc))

    def test_get_adjusted_flows_values(self):
        def make(v):
            unit = {A: v[0], B: v[1], 3: v[2]}
            base = {A: v[3], 3: v[4]}
            return DirectSumTest.arguments(unit, base), []
        for v in self.samples(300, 5):
            self.assertLikeListing('get_adjusted_flows', lambda: make(v),
                                   label=v)


def from_bits(bits):
    return struct.unpack('<d', struct.pack('<Q', bits))[0]


def float_bits(value):
    return binascii.hexlify(struct.pack('<d', value)).decode('ascii')


def bitwise(outcome):
    """An outcome with every float shown by its bits: which nan came out."""
    if outcome.exception is not None:
        return (type(outcome.exception).__name__, str(outcome.exception),
                outcome.line)
    result = outcome.result
    if not isinstance(result, dict):
        return repr(result)
    return [(k, type(v).__name__, float_bits(v) if isinstance(v, float)
             else repr(v)) for k, v in dict.items(result)]


class NanTest(ListingTestCase):
    """Where two nans meet in +, -, * or /, which comes out is what the
    float type's own operations give, bit for bit (on Python 3 either where
    the listing's +, - or * meets them, see nans_met): nans of several payloads
    and both signs (abs() clears the sign) beside ordinary values, in every
    float position, through the shortcuts (exact dicts) and the generic
    body (a dict subclass among the inputs)."""
    maxDiff = None

    NANS = [from_bits(b) for b in (0x7ff8000000000001, 0xfff8000000000002,
                                   0x7ff800000000abc3, 0xfffc000000000004)]
    VALUES = NANS + [1.5, -2.0, 250.0]

    def rows(self, width, count):
        rng = random.Random(23)
        rows = [[self.NANS[(n + k) % len(self.NANS)] for k in range(width)]
                for n in range(len(self.NANS))]
        return rows + [[rng.choice(self.VALUES) for _ in range(width)]
                       for _ in range(count)]

    def check(self, name, make, width, count=150, settings=None):
        differences = []
        for row in self.rows(width, count):
            for generic in (False, True):
                listing, module = listing_and_module(
                    name, lambda: make(row, D if generic else dict),
                    settings(row) if settings else None)
                if bitwise(module) != bitwise(listing) and not (
                        PY3 and nans_met(listing, module, name, lambda: make(
                            row, D if generic else dict),
                            settings(row) if settings else None)):
                    differences.append((generic, [float_bits(v) for v in row],
                                        bitwise(listing), bitwise(module)))
        self.assertEqual(differences[:2], [], '%d of %d: (generic, row, '
                         'listing, module)' % (len(differences), 2 * (
                             len(self.NANS) + count)))

    def test_calc_xcap(self):
        # A has a capacity, B its rating times dupe; flows of both signs
        def make(v, kind):
            lines = [Rec(*A), Rec(*B, st_rating=v[1], dupe=v[2])]
            return [{A: v[5], B: v[6]}, kind({A: v[3], B: v[7]}), lines,
                    {A: v[4], B: -v[4]}, {A: v[0]}], []
        self.check('calc_xcap', make, 8)

    def test_starting_capacity_of_two_nans(self):
        # A rating and a dupe that are nans of other payloads: the starting
        # capacity is the nan that the float type's own product of the two
        # gives, rating first, on every interpreter (the two orders give
        # other bits: which one wins depends on how the float type was
        # compiled). A flow that every capacity covers has it kept as it
        # is, so that the result shows it.
        class Covered(object):
            def __radd__(self, flow):   # abs(flow) + sec_adj
                return self

            def __le__(self, capacity):   # capacity >= current_flows
                return True

        # (and a nan times a negative number, and infinity times 0: a nan
        # of one source, or of none, whose bits are the float type's too)
        for rating, dupe in [(self.NANS[0], self.NANS[1]), (self.NANS[2], self.NANS[3]),
                             (self.NANS[1], self.NANS[0]), (self.NANS[0], -1.0),
                             (-2.0, self.NANS[2]), (float('inf'), 0.0)]:
            def make():
                return [{}, {A: Covered()}, [Rec(*A, st_rating=rating, dupe=dupe)],
                        {}, {}], []
            listing, module = listing_and_module('calc_xcap', make, None)
            product = float_bits(float.__mul__(rating, dupe))
            if rating != rating and dupe != dupe:
                self.assertNotEqual(product, float_bits(float.__mul__(dupe, rating)))
            label = float_bits(rating), float_bits(dupe)
            self.assertEqual(float_bits(module.result[A]), product, label)
            # (Python 3's listing, its product specialised as it warms up,
            # may give either)
            if not PY3:
                self.assertEqual(float_bits(listing.result[A]), product, label)

    def test_calc_xcount(self):
        def make(v, kind):
            return [{A: v[0]}, {A: v[1]}, [Rec(*A)], {A: v[2]},
                    kind({A: v[3]}), {A: v[4]}, {A: v[5]}], []
        self.check('calc_xcount', make, 7,
                   settings=lambda v: hosts.settings_with(wacc=v[6]))

    def test_get_adjusted_flows(self):
        def make(v, kind):
            unit = {A: v[0], B: v[1], 3: v[2]}
            base = kind({A: v[3], 3: v[4], B: v[5]})
            return DirectSumTest.arguments(unit, base), []
        self.check('get_adjusted_flows', make, 6)


DIVISION_SCRIPT = r'''
import sys, warnings
sys.path[:0] = [%(package)r, %(root)r, %(tests)r]
import hosts
from library import speedup
LISTING = hosts.load_listing()
long_ = int if hosts.PY3 else long
A = (1, 2, 'a')
ROWS = [
    # float / float at 18 and 24
    [{A: 10.0}, {A: 1.0}, 130.0, 100.0, -40.0, 60.0],
    # float / int at 18, int / float at 24
    [{A: 10}, {A: 1}, 130.0, 100.0, -40, 60.0],
    # int / int at both
    [{A: 10}, {A: 1}, 130, 100, -40, 60],
    # long / float, float by a zero float
    [{A: 0.0}, {A: 1}, long_(130), 100, -40, 60],
]
def run(function, row, mode):
    lines = [hosts.Line(*A)]
    args = [dict(row[0]), dict(row[1]), lines, {A: row[3]}, {A: row[2]},
            {A: row[4]}, {A: row[5]}]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(mode)
        try:
            result = ('returned', function(*args))
        except Exception as e:
            result = ('raised', type(e).__name__, str(e))
    return result, [(w.category.__name__, str(w.message)) for w in caught]
out = []
for mode in ('always', 'error'):
    for row in ROWS:
        out.append((mode, run(LISTING.calc_xcount, row, mode),
                    run(speedup.calc_xcount, row, mode)))
print(repr(out))
'''


class DivisionWarningTest(unittest.TestCase):

    def test_classic_division_warns_as_the_listing_does(self):
        # Under -Qwarnall classic division of floats warns, under -Qwarn
        # that of ints; with warnings turned into errors the division fails.
        # Python 3 divides truly at those lines, which warns of nothing,
        # warnings errors or not. The child imports the package the suite
        # imported (the work tree, or the build SPEEDUP_BUILD_DIR names).
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        package = os.path.dirname(os.path.dirname(os.path.abspath(
            speedup.__file__)))
        script = DIVISION_SCRIPT % {'package': package, 'root': root,
                                    'tests': os.path.join(root, 'tests')}
        env = dict(os.environ)
        env.pop('PYTHONWARNINGS', None)
        options = ((('-Wdefault', None),) if PY3 else
                   (('-Qwarnall', 'classic float division'),
                    ('-Qwarn', 'classic int division')))
        for option, warned in options:
            output = subprocess.check_output([sys.executable, option, '-c',
                                              script], env=env,
                                             universal_newlines=True)
            rows = eval(output)
            seen = set()
            for mode, listing, module in rows:
                self.assertEqual(repr(module), repr(listing),
                                 (option, mode))
                seen.update(message for _, message in listing[1])
            if warned is None:
                self.assertEqual(seen, set(), option)
                self.assertEqual(len(rows), 8, option)
            else:
                self.assertIn(warned, seen, option)


# ---------------------------------------------------------------------------
# Recursion: the guards a look-up or a comparison would enter.

recursion_depth = hosts.recursion_depth

# Whether the recursion limit counts the calls and comparisons in C as well
# as the frames: on 3.12 and later those have a fixed limit of their own.
COUNTS_CALLS_IN_C = sys.version_info[:2] < (3, 12)

# 3.11 enters the guard for every call of a builtin, a call of the module's
# functions among them: where the guard fails, the call never reaches the
# module, as the listing's frame never starts.
CALLS_OF_BUILTINS_GUARDED = sys.version_info[:2] == (3, 11)

# 3.11's listing, specialised as it warms up, calls some builtins (a dict's
# get) without the guard that the call of them enters while it is cold: at
# the limit the module may fail where either fails.
WARMS_UP = sys.version_info[:2] == (3, 11)
WARM_UP_CALLS = 20


def listing_outcomes(run):
    """The outcomes of run(listing): on 3.11 those of a copy of the listing
    that never ran and of one that has made the same call many times; else
    the one of the listing."""
    if not WARMS_UP:
        return [run(LISTING)]
    cold, warm = [hosts.load_source('speedup_listing_' + name, hosts.LISTING)
                  for name in ('cold', 'warm')]
    outcomes = [run(cold)]
    for _ in range(WARM_UP_CALLS):
        run(warm)
    return outcomes + [run(warm)]


if PY3:
    _set_limit = ctypes.pythonapi.Py_SetRecursionLimit
    _set_limit.argtypes, _set_limit.restype = [ctypes.c_int], None

    def set_recursion_limit(limit):
        """Sets the recursion limit as 2.7's sys.setrecursionlimit does,
        below the depth already reached too (the guard entered next fails),
        which Python 3's sys.setrecursionlimit refuses."""
        _set_limit(limit)
else:
    set_recursion_limit = sys.setrecursionlimit


def module_line(tb):
    """The line of the module's traceback entry; on 3.11 None where the
    call of the module's function failed in the guard before it started
    (the caller's entry the only one)."""
    if CALLS_OF_BUILTINS_GUARDED and len(list(hosts.walk_traceback(tb))) == 1:
        return None
    return hosts.module_entry(tb)[1]


def limit_problem(function, module, listings):
    """What is wrong with the module's outcome of a call at a recursion
    limit, given the listing's (LimitLowering's or Headroom's form), or
    None. The module has no frame and no guard of its own: wherever the
    listing returns, it returns the same; wherever it fails, it fails with
    the interpreter's recursion error in the guard of one of its operations
    (a call, a comparison, or a host function's own frame), at a line of the
    function's body; on 3.11 it may fail in the interpreter's guard of the
    call of the module, with no entry of its own."""
    def failure(outcome):
        if isinstance(outcome, tuple) and outcome[:1] == ('raised',):
            return outcome[1:]
        if isinstance(outcome, tuple) and outcome[:1] == ('RuntimeError',):
            return ('RecursionError' if PY3 else 'RuntimeError',) + outcome[1:]
        return None
    failed = failure(module)
    if failed is None:
        if any(failure(listing) is None and listing != module for listing in listings):
            return 'returned %r where the listing returned %r' % (module, listings)
        return None
    kind, message, line = failed
    if kind != ('RecursionError' if PY3 else 'RuntimeError'):
        return 'raised %r' % (failed,)
    if message not in [hosts.RECURSION_MESSAGE + context
                       for context in hosts.GUARD_CONTEXTS.values()]:
        return 'failed with %r, the message of no guard the module enters' % message
    if line is None and CALLS_OF_BUILTINS_GUARDED:
        return None
    if line not in hosts._BODY_LINES[function]:
        return 'failed at line %r, outside the body' % (line,)
    return None


class LimitLowering(object):
    """Calls a function with host objects that, when they call lower(), set
    the recursion limit to the depth of the call, or `headroom` levels
    above it."""

    def __init__(self, headroom=0):
        self.depth = None
        self.headroom = headroom

    def lower(self):
        set_recursion_limit(self.depth + self.headroom)

    def call(self, function, *args):
        """The result, or (exception name, message, reported line) of the
        RuntimeError. The limit is back before the exception is normalised
        (on 2.7, at the limit the interpreter would replace it with a
        ready-made one); on Python 3, where every call of a builtin enters
        the guard too, from the level above the call's."""
        saved = sys.getrecursionlimit()
        try:
            exc, tb, result = self.attempt(function, args, saved)
        finally:
            sys.setrecursionlimit(saved)
        if exc is None:
            return result
        if isinstance(function, BUILTIN):
            line = module_line(tb)
        else:
            line = hosts.listing_line(tb)
        del tb
        return 'RuntimeError', str(exc), line

    def attempt(self, function, args, saved):
        """(the RuntimeError, its traceback, None) or (None, None, the
        result) of the call, made with nothing called once it returns."""
        self.depth = recursion_depth()
        try:
            try:
                return None, None, function(*args)
            finally:
                if not PY3:
                    sys.setrecursionlimit(saved)
        except RuntimeError as exc:
            return exc, exc.__traceback__ if PY3 else sys.exc_info()[2], None


# The headroom table: each host callback the three functions can reach, in
# each position, called with the recursion limit a few levels above the
# depth of the caller.

HEADROOMS = range(6)
LINE_IDS = [(1001, 1002, 'ck'), (2001, 2002, 'cl'), (3001, 3002, 'cm')]


class Headroom(object):
    """Calls a function with the recursion limit `headroom` levels above the
    depth of the caller: set by the first host callback (lower()), or, with
    `from_caller`, by the caller itself just before the call."""

    def __init__(self, headroom, from_caller):
        self.headroom, self.from_caller = headroom, from_caller
        self.depth = None

    def lower(self):
        if not self.from_caller:
            set_recursion_limit(self.depth + self.headroom)

    def call(self, function, args):
        """('returned', what) or ('raised', type, message, line): the line of
        the module's entry, or of the listing's innermost one (None when
        the listing has none). The call names its arguments one by one, as
        a host does: a call with *args would reach the listing through a
        guard of its own, a level deeper than the module."""
        saved = sys.getrecursionlimit()
        try:
            exc, tb, result = self.attempt(function, args, saved)
        finally:
            # (on Python 3 from the level above the call's: see LimitLowering)
            sys.setrecursionlimit(saved)
        if exc is not None:
            if isinstance(function, BUILTIN):
                line = module_line(tb)
            else:
                lines = [t.tb_lineno for t in hosts.walk_traceback(tb)
                         if t.tb_frame.f_code.co_filename ==
                         function.__code__.co_filename]
                line = lines[-1] if lines else None
            del tb
            return 'raised', type(exc).__name__, str(exc), line
        return 'returned', type(result).__name__, [
            (k, type(v).__name__, repr(v)) for k, v in dict.items(result)]

    def attempt(self, function, args, saved):
        five = len(args) == 5
        if five:
            a, b, c, d, e = args
        else:
            a, b, c, d, e, f, g = args
        self.depth = recursion_depth()
        try:
            try:
                if self.from_caller:
                    set_recursion_limit(self.depth + self.headroom)
                if five:
                    return None, None, function(a, b, c, d, e)
                return None, None, function(a, b, c, d, e, f, g)
            finally:
                if not PY3:
                    sys.setrecursionlimit(saved)
        except Exception as exc:
            return exc, exc.__traceback__ if PY3 else sys.exc_info()[2], None


class HostMapping(object):
    """A mapping of the host's own: get, __getitem__ and items are Python
    methods over a dict."""

    def __init__(self, contents):
        self.contents = contents

    def get(self, key, default=None):
        return self.contents.get(key, default)

    def __getitem__(self, key):
        return self.contents[key]

    def items(self):
        return self.contents.items()


class HostKey(object):
    """A stored key hashed like the line id it stands for, which the dict's
    own look-up compares by its __eq__: only that id has its hash."""

    def __init__(self, line_id):
        self.hash = hash(line_id)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        return True


class HostFloat(float):
    """A float whose conversion and arithmetic are Python methods."""

    def __float__(self):
        return self.real

    def __add__(self, other):
        return self.real + other

    def __sub__(self, other):
        return self.real - other


def _field(name):
    return property(lambda self: self.fields[name])


class PropertyLine(object):
    """A line record whose fields are properties."""

    def __init__(self, line_id, **ratings):
        self.fields = dict(zip(('from_node_id', 'to_node_id', 'ckt'), line_id),
                           st_rating=100.0, cts_rating=80.0, dupe=1.0)
        self.fields.update(ratings)

    from_node_id, to_node_id, ckt, st_rating, cts_rating, dupe = [
        _field(name) for name in ('from_node_id', 'to_node_id', 'ckt',
                                  'st_rating', 'cts_rating', 'dupe')]


def lowering_function(limit, value):
    """A Python function (get_settings, bf) that lowers the limit and
    answers `value`."""
    def call(*args):
        limit.lower()
        return value
    return call


class LoweringCall(object):
    """A callable instance (get_settings, bf) that lowers the limit and
    answers `value`."""

    def __init__(self, limit, value):
        self.limit, self.value = limit, value

    def __call__(self, *args):
        self.limit.lower()
        return self.value


def fresh_keys(contents):
    """The dict with keys equal to its own but made of elements of their
    own, which a look-up by the line ids compares element by element."""
    def fresh(e):
        return int(str(e)) if isinstance(e, int) else ''.join(list(e))
    return dict((tuple(fresh(e) for e in k), v) for k, v in contents.items())


def host_keys(contents):
    return dict((HostKey(k), v) for k, v in contents.items())


def host_floats(contents):
    return dict((k, HostFloat(v)) for k, v in contents.items())


def base_values(function):
    """Fresh inputs of each function: lines raised, kept, rated, changed and
    unchanged, and flows inside the years of the access request."""
    i, j, k = LINE_IDS
    if function == 'calc_xcap':
        return dict(lumpiness={i: 10.0, j: 10.0},
                    security_adjust={i: 5.0, j: 1.0},
                    lines=[Rec(*i), Rec(*j)], flows={i: 30.0, j: -50.0},
                    oldxcap={i: 20.0})
    if function == 'calc_xcount':
        return dict(lumpiness={i: 10.0, j: 10.0, k: 10.0},
                    security_adjust={i: 1.0, j: 1.0, k: 1.0},
                    lines=[Rec(*i), Rec(*j), Rec(*k)],
                    oldxcap={i: 100.0, j: 50.0, k: 10.0},
                    xcap={i: 130.0, j: 50.0, k: 20.0},
                    oldflows={i: -40.0, k: 5.0},
                    flows={i: 60.0, j: 5.0, k: 5.0})
    return dict(b=None, base_flows={i: 3.0}, settings=hosts.settings_with(),
                year=2022, target_node=3, access_amount=1.0,
                bf={i: 1.0, j: 2.0})   # what bf returns


# The parameters that are mappings read by key: the per-line values and
# the flows (the settings are read otherwise).
MAPPING_PARAMETERS = frozenset(['lumpiness', 'security_adjust', 'flows',
                                'oldxcap', 'xcap', 'oldflows', 'base_flows'])


def _mappings(function):
    return [p for p in hosts.PARAMETERS[function] if p in MAPPING_PARAMETERS]


def provocations(function):
    """(label, {input: how it is remade}) of each host callback and each
    shortcut the function can reach; 'settings' and 'bf' stand for what
    get_settings and bf return, 'get_settings' and 'bf_call' for the
    callables themselves."""
    mappings = _mappings(function)
    rows = [('exact', {}),
            ('exact, keys compared element by element',
             dict.fromkeys(mappings + ['bf'], fresh_keys)),
            ('settings with a __getitem__ of its own', {'settings': HostMapping})]
    rows += [('%s with get and __getitem__ of its own' % p, {p: HostMapping})
             for p in mappings]
    rows += [('%s with a key of its own' % p, {p: host_keys}) for p in mappings]
    if function == 'get_adjusted_flows':
        return rows + [
            ('bf gives get and items of its own', {'bf': HostMapping}),
            ('bf gives floats with __add__', {'bf': host_floats}),
            ('bf a callable instance', {'bf_call': LoweringCall}),
            ('year a float', {'year': lambda year: float(year)}),
            ('year outside the access request', {'year': lambda year: 2030}),
            ('target_node a float with __sub__', {'target_node': HostFloat}),
        ]
    rows += [
        ('lines with properties', {'lines': lambda lines: [
            PropertyLine((l.from_node_id, l.to_node_id, l.ckt)) for l in lines]}),
        ('get_settings a callable instance', {'get_settings': LoweringCall}),
    ]
    if function == 'calc_xcap':
        return rows + [
            ('lines with properties, cts rating',
             {'lines': lambda lines: [
                 PropertyLine((l.from_node_id, l.to_node_id, l.ckt))
                 for l in lines],
              'settings': lambda s: hosts.settings_with(limit_offset=False)}),
            ('ratings with __float__', {'lines': lambda lines: [
                Rec(l.from_node_id, l.to_node_id, l.ckt,
                    st_rating=HostFloat(200.0), dupe=HostFloat(0.5))
                for l in lines]}),
            ('oldxcap with floats with __add__', {'oldxcap': host_floats}),
        ]
    return rows + [('xcap with floats with __sub__', {'xcap': host_floats})]


def headroom_outcome(function, remade, limit, implementation):
    """One call of the function (the module's or the listing's) on inputs
    remade as `remade` says, at `limit`."""
    values = base_values(function)
    settings = hosts.settings_with()
    if function != 'get_adjusted_flows':
        settings = remade.get('settings', lambda s: s)(settings)
    for name, remake in remade.items():
        if name in values:
            values[name] = remake(values[name])
    if function == 'get_adjusted_flows':
        values['bf'] = remade.get('bf_call', lowering_function)(limit,
                                                                values['bf'])
    get_settings = remade.get('get_settings', lowering_function)(limit,
                                                                 settings)
    args = tuple(values[name] for name in hosts.PARAMETERS[function])
    with hosts.module_global('get_settings', get_settings, hosts.data):
        return limit.call(getattr(implementation, function), args)


class RecursionLimitTest(unittest.TestCase):
    """data.get_settings or bf lowers the recursion limit to the depth of
    the call: the next recursion guard entered fails."""

    def lowering_get_settings(self, limit):
        settings = hosts.settings_with()

        def get_settings():
            limit.lower()
            return settings
        return hosts.module_global('get_settings', get_settings, hosts.data)

    def test_numbers_meet_the_limit_where_their_generic_operations_do(self):
        # Exact floats, which the module compares, divides and converts
        # natively, against a float subclass with nothing of its own (FS),
        # which no shortcut takes: with the limit lowered to each level from
        # the depth of the call up, by the calling thread or by another one
        # (whose limit holds for every thread), the same outcome at the same
        # line. calc_xcap compares capacities (53), divides the shortfall
        # (59) and converts ratings (46, 49); calc_xcount compares (14, 21)
        # and divides (18, 24).
        def xcap(number, limit, implementation=speedup):
            n = number
            with self.lowering_get_settings(limit):
                return limit.call(
                    implementation.calc_xcap, {A: n(10.0), B: n(10.0)},
                    {A: n(1.0), B: n(5.0)},
                    [Rec(*A), Rec(*B, st_rating=n(30.0), dupe=n(1.5))],
                    {A: n(30.0), B: n(-50.0)}, {A: n(20.0)})

        def xcount(number, limit, implementation=speedup):
            n = number
            with self.lowering_get_settings(limit):
                return limit.call(
                    implementation.calc_xcount, {A: n(10.0), B: n(10.0)},
                    {A: n(1.0), B: n(1.0)}, [Rec(*A), Rec(*B)],
                    {A: n(100.0), B: n(50.0)}, {A: n(130.0), B: n(50.0)},
                    {A: n(-40.0)}, {A: n(60.0), B: n(5.0)})

        class OtherThread(LimitLowering):
            def lower(self):
                # waits, in a call entered while the limit is still the
                # caller's, for the other thread to set it
                ready = thread_module.allocate_lock()
                ready.acquire()

                def set_limit():
                    set_recursion_limit(self.depth + self.headroom)
                    ready.release()
                thread_module.start_new_thread(set_limit, ())
                ready.acquire()

        for run in (xcap, xcount):
            for lowering in (LimitLowering, OtherThread):
                outcomes = []
                for headroom in range(14):
                    exact, generic = [run(number, lowering(headroom))
                                      for number in (float, FS)]
                    self.assertEqual(exact, generic, '%s, %s, %d levels above the '
                                     'call: exact floats %r, a float subclass %r'
                                     % (run.__name__, lowering.__name__, headroom,
                                        exact, generic))
                    outcomes.append(exact)
                self.assertIsInstance(outcomes[-1], dict, run.__name__)
                if COUNTS_CALLS_IN_C:
                    self.assertEqual(outcomes[0][0], 'RuntimeError', run.__name__)

    def test_a_comparison_of_floats_right_after_a_host_s_get(self):
        # A get of the host's own lowers the limit to levels above the depth
        # of the call, right before a comparison of two floats (calc_xcap's
        # capacity against the flow at 53, calc_xcount's change of flow
        # against 1e-06 at 21), with nothing guarded in between: exact
        # floats, compared natively, meet the limit where a float subclass,
        # compared by the interpreter in its guard, does.
        class LoweringGet(object):
            # lowers the limit as its get returns, the `last`th time
            def __init__(self, limit, values, last=1):
                self.limit, self.values, self.calls = limit, values, last

            def get(self, key, default):
                value = self.values.get(key, default)
                self.calls -= 1
                if not self.calls:
                    self.limit.lower()
                return value

        def xcap(number, headroom):
            limit, n = LimitLowering(headroom), number
            return limit.call(speedup.calc_xcap, {A: n(10.0)}, {A: n(1.0)}, [Rec(*A)],
                              LoweringGet(limit, {A: n(30.0)}), {A: n(20.0)})

        def xcount(number, headroom):
            limit, n = LimitLowering(headroom), number
            return limit.call(speedup.calc_xcount, {A: n(10.0)}, {A: n(1.0)}, [Rec(*A)],
                              {A: n(100.0)}, {A: n(130.0)},
                              LoweringGet(limit, {A: n(-40.0)}, last=2), {A: n(60.0)})
        for run, line in ((xcap, 53), (xcount, 21)):
            with hosts.host_settings(hosts.settings_with()):
                outcomes = [(run(float, headroom), run(FS, headroom))
                            for headroom in range(4)]
            for headroom, (exact, generic) in enumerate(outcomes):
                self.assertEqual(exact, generic, '%s, %d above: %r, %r'
                                 % (run.__name__, headroom, exact, generic))
            if COUNTS_CALLS_IN_C:
                self.assertEqual(outcomes[0][0][2], line, outcomes)

    def test_a_conversion_by_the_float_type_at_the_limit(self):
        # A rating that only float() converts (a str subclass: no float
        # conversion of its type, no exact str) is converted by a call of
        # the float type, on 2.7 in the guard of the call: with the limit
        # lowered to the depth of the call by the truth test just before,
        # it fails there, where a float rating, read as it is, goes on.
        # Python 3's call of the type enters no guard: both go on alike.
        class Text(str):
            pass

        class Lowering(object):
            def __init__(self, limit):
                self.limit = limit

            def __bool__(self):
                self.limit.lower()
                return True
            __nonzero__ = __bool__

        def run(rating):
            limit = LimitLowering(0)
            with hosts.host_settings(hosts.settings_with(limit_offset=Lowering(limit))):
                return limit.call(speedup.calc_xcap, {A: 10.0}, {A: 1.0},
                                  [Rec(*A, st_rating=rating, dupe=1.0)], {A: 30.0}, {})
        converted, plain = run(Text('250')), run(250.0)
        self.assertFalse(isinstance(plain, tuple) and plain[-1] == 46, plain)
        if PY3:
            self.assertEqual(converted, plain)
        else:
            self.assertEqual(converted, (
                'RuntimeError', 'maximum recursion depth exceeded while calling a '
                'Python object', 46))

    def test_get_of_an_exact_dict_enters_the_guard_of_a_call(self):
        # the builtin get of an exact dict, looked up directly, still fails
        # where calling it would: as the get of a dict subclass does
        class Sub(dict):
            pass

        def run(mapping, implementation=speedup):
            limit = LimitLowering()
            with self.lowering_get_settings(limit):
                return limit.call(implementation.calc_xcap, mapping({A: 1.0}),
                                  mapping({A: 1.0}), [Rec(*A)],
                                  mapping({A: 5.0}), mapping({A: 100.0}))
        if COUNTS_CALLS_IN_C:
            # the guard of the call of get, which the limit counts there
            self.assertEqual(run(dict), (
                'RuntimeError', 'maximum recursion depth exceeded while calling '
                'a Python object', 42))
        else:
            # 3.12 and later count the calls in C apart from the frames
            self.assertEqual(run(dict), {A: 100.0})
        self.assertEqual(run(dict), run(Sub))

    def test_exact_dict_look_ups_and_float_comparisons_at_the_limit(self):
        # At the recursion limit the dict's own look-up and the rich
        # comparison fail in their guards (" in cmp"): the module must fail
        # where the listing does, not later.
        def run(function):
            limit = LimitLowering()
            with self.lowering_get_settings(limit):
                return limit.call(function, {A: 10.0}, {A: 1.0}, [Rec(*A)],
                                  {A: 100.0}, {A: 130.0}, {A: -40.0},
                                  {A: 60.0})
        self.assertIsNone(limit_problem('calc_xcount', run(speedup.calc_xcount),
                                        listing_outcomes(lambda listing: run(
                                            listing.calc_xcount))))

    def test_direct_sum_at_the_limit(self):
        # At the recursion limit the items() and get calls of the walk fail
        # in their guards: the sums straight from the entries must not
        # succeed there.
        class Sub(dict):
            pass

        def run(base_type, implementation=speedup):
            limit = LimitLowering()
            unit = {A: 1.0, B: 2.0}

            def bf(b, node, amount):
                limit.lower()
                return unit
            return limit.call(implementation.get_adjusted_flows, None,
                              base_type({A: 3.0}), hosts.settings_with(),
                              2022, 3, 1.0, bf)
        if COUNTS_CALLS_IN_C:
            # the guard of the call of items, which the limit counts there
            self.assertEqual(run(Sub), (
                'RuntimeError', 'maximum recursion depth exceeded while calling '
                'a Python object', 81))
        else:
            # 3.12 and later count the calls in C apart from the frames
            self.assertEqual(run(Sub), {A: 4.0, B: 2.0})
        self.assertEqual(run(dict), run(Sub))


    def test_each_depth_up_to_the_limit(self):
        # From some levels below the limit up to it, the exact dicts' look-ups
        # and comparisons fail exactly where those of a dict subclass, which
        # takes no shortcut, fail in their own guards: line-id elements equal
        # to the stored keys' but not the same objects, so that the dicts'
        # own look-ups compare them. The subclass is defaultdict, with no
        # default: a subscript of a subclass made in Python would call its
        # __getitem__ through a guard of its own.
        def Sub(contents):
            return collections.defaultdict(None, contents)

        def fresh_id():
            return (int('1001'), int('1002'), ''.join(['c', 'k']))

        def xcap(mapping, limit, implementation=speedup):
            with self.lowering_get_settings(limit):
                return limit.call(
                    implementation.calc_xcap, mapping({fresh_id(): 10.0}),
                    mapping({fresh_id(): 1.0}), [Rec(*fresh_id())],
                    mapping({fresh_id(): 50.0}), mapping({fresh_id(): 20.0}))

        def xcount(mapping, limit, implementation=speedup):
            with self.lowering_get_settings(limit):
                return limit.call(
                    implementation.calc_xcount, mapping({fresh_id(): 10.0}),
                    mapping({fresh_id(): 1.0}), [Rec(*fresh_id())],
                    mapping({fresh_id(): 100.0}), mapping({fresh_id(): 130.0}),
                    mapping({fresh_id(): -40.0}), mapping({fresh_id(): 60.0}))

        def flows(mapping, limit, implementation=speedup):
            unit = mapping({fresh_id(): 1.0})

            def bf(b, node, amount):
                limit.lower()
                return unit
            return limit.call(implementation.get_adjusted_flows, None,
                              mapping({fresh_id(): 3.0}),
                              hosts.settings_with(), 2022, 3, 1.0, bf)

        def colliding_stores(mapping, limit, implementation=speedup):
            # two keys of one hash that no mapping holds (the items are
            # listed, by a builtin method, from another dict): only the
            # store of the second compares keys, the first in the result's
            # table, in the guards of the comparisons of keys and elements
            unit = GivenItems([])
            unit.items = dict([(fresh_id()[:1] + (-1, 'ck'), 1.0),
                               (fresh_id()[:1] + (-2, 'ck'), 2.0)]).items

            def bf(b, node, amount):
                limit.lower()
                return unit
            return limit.call(implementation.get_adjusted_flows, None,
                              mapping({}),
                              hosts.settings_with(), 2022, 3, 1.0, bf)

        for run in (xcap, xcount, flows, colliding_stores):
            outcomes = []
            for headroom in range(16):
                exact, sub = [run(mapping, LimitLowering(headroom))
                              for mapping in (dict, Sub)]
                self.assertEqual(exact, sub, '%s, %d levels below the limit: '
                                 'exact dicts %r, defaultdicts %r'
                                 % (run.__name__, headroom, exact, sub))
                function = {'xcap': 'calc_xcap', 'xcount': 'calc_xcount'}.get(
                    run.__name__, 'get_adjusted_flows')
                listings = listing_outcomes(
                    lambda listing: run(dict, LimitLowering(headroom), listing))
                problem = limit_problem(function, exact, listings)
                self.assertIsNone(problem, '%s, %d levels below the limit: %s'
                                  % (run.__name__, headroom, problem))
                outcomes.append(exact)
            # the depths met both the failures and the results (where the
            # limit counts the calls in C)
            if COUNTS_CALLS_IN_C:
                self.assertEqual(outcomes[0][0], 'RuntimeError', run.__name__)
            self.assertIsInstance(outcomes[-1], dict, run.__name__)


    def test_host_key_comparisons_run_at_the_depth_of_the_interpreter_s(self):
        # A stored key of the host's own, hashed like the line id, is
        # compared by the dict's own look-up: its __eq__ must run at the
        # depth at which the look-up the listing names runs it, within the
        # guard of a call for a get, of none for a subscript; as on a
        # defaultdict, whose get and subscript are the dict's own, taken
        # the generic way.
        line_id = (1, 2, 'a')

        class StoredKey(object):
            # the depths below that of the call's caller
            base = 0

            def __init__(self, depths, name):
                self.depths, self.name = depths, name

            def __hash__(self):
                return hash(line_id)

            def __eq__(self, other):
                self.depths.setdefault(self.name, []).append(
                    recursion_depth() - StoredKey.base)
                return other == line_id

        def run(function, mapping, implementation=speedup, **values):
            depths = {}
            args = [values[name] if name == 'lines' else
                    mapping({StoredKey(depths, name): values[name]})
                    for name in hosts.PARAMETERS[function]]
            with hosts.host_settings(hosts.settings_with()):
                StoredKey.base = recursion_depth()
                result = getattr(implementation, function)(*args)
            return result, depths

        def sub(contents):
            return collections.defaultdict(None, contents)

        lines = [Rec(*line_id)]
        for function, values in (
                ('calc_xcap', dict(lumpiness=10.0, security_adjust=5.0,
                                   lines=lines, flows=30.0, oldxcap=20.0)),
                ('calc_xcount', dict(lumpiness=10.0, security_adjust=1.0,
                                     lines=lines, oldxcap=100.0, xcap=130.0,
                                     oldflows=-40.0, flows=60.0))):
            exact, generic = [run(function, mapping, **values)
                              for mapping in (dict, sub)]
            self.assertEqual(exact, generic, '%s: exact dicts %r, defaultdicts '
                             '%r' % (function, exact, generic))
            self.assertEqual(sorted(exact[1]), sorted(
                name for name in values if name != 'lines'), function)

        def flows(mapping, implementation=speedup):
            depths = {}
            unit = {line_id: 1.0}
            base = mapping({StoredKey(depths, 'base_flows'): 2.0})
            StoredKey.base = recursion_depth()
            result = implementation.get_adjusted_flows(
                None, base, hosts.settings_with(), 2022, 3, 1.0,
                lambda b, node, amount: unit)
            return result, depths
        self.assertEqual(flows(dict), flows(sub), 'get_adjusted_flows: %r, %r'
                         % (flows(dict), flows(sub)))
        self.assertEqual(list(flows(dict)[1]), ['base_flows'])

    def test_the_first_guards_a_call_meets(self):
        # With a Python function as get_settings (bf), the limit from the
        # caller's own depth up: where each function first meets it, in the
        # guard of which operation, whether the host function ran, and the
        # level from which it returns the listing's result.
        # (the contexts the guards add to the message)
        call, frame, comparison = [hosts.GUARD_CONTEXTS[kind]
                                   for kind in ('call', 'frame', 'comparison')]
        version = sys.version_info[:2]
        # (line, guard, whether the host function ran) for each level up
        if not PY3:
            expected = {'calc_xcap': [(33, call, 0), (33, frame, 0)],
                        'calc_xcount': [(9, call, 0), (9, frame, 0)],
                        'get_adjusted_flows': [(71, comparison, 0), (78, frame, 0)]}
        elif version == (3, 11):
            # the interpreter's call of the builtin is guarded, before it
            # starts: each guard of the module's one level further up, and
            # a dict's comparison of keys guarded within the guard of get
            expected = {'calc_xcap': [(None, call, 0), (33, frame, 0),
                                      (42, comparison, 1)],
                        'calc_xcount': [(None, call, 0), (9, frame, 0),
                                        (19, comparison, 1)],
                        'get_adjusted_flows': [(None, call, 0), (71, comparison, 0)]}
        else:
            expected = {'calc_xcap': [(33, frame, 0)], 'calc_xcount': [(9, frame, 0)],
                        'get_adjusted_flows': [(78, frame, 0)]}
        for function, failures in sorted(expected.items()):
            values = base_values(function)
            ran = [0]
            answer = values['bf'] if function == 'get_adjusted_flows' else (
                hosts.settings_with())

            def host(*args):
                # (nothing here enters a guard of its own but its frame: on
                # 3.11 a call of a builtin would)
                ran[0] += 1
                return answer
            if function == 'get_adjusted_flows':
                values['bf'] = host
            args = tuple(values[name] for name in hosts.PARAMETERS[function])
            found = []
            with hosts.module_global('get_settings', host, hosts.data):
                listing = getattr(LISTING, function)(*args)
                for level in range(len(failures) + 1):
                    ran[0] = 0
                    outcome = hosts.recursion_failures(
                        lambda: getattr(speedup, function), args, levels=1,
                        above=level)[0][1]
                    found.append(outcome[1:] + (ran[0],) if outcome[0] == 'failed'
                                 else outcome + (ran[0],))
            self.assertEqual(found, failures + [('passed', listing, 1)],
                             '%s: %r' % (function, found))

    def test_headroom_table(self):
        # Each host callback and shortcut of each function, with the limit
        # set by the first host callback (get_settings, bf) or by the
        # caller, 0 to 5 levels above the caller's depth: the module returns
        # what the listing returns wherever the listing returns, and fails
        # only in the guards of its operations (limit_problem). On 3.11 the
        # listing cold and warm.
        wrong, kinds = [], set()
        for function in ('calc_xcap', 'calc_xcount', 'get_adjusted_flows'):
            for label, remade in provocations(function):
                for from_caller in (False, True):
                    for headroom in HEADROOMS:
                        def run(implementation):
                            return headroom_outcome(
                                function, remade,
                                Headroom(headroom, from_caller), implementation)
                        module = run(speedup)
                        kinds.add(module[0])
                        problem = limit_problem(function, module,
                                                listing_outcomes(run))
                        if problem:
                            wrong.append('%s, %s, limit %d above the caller%s: %s'
                                         % (function, label, headroom, '' if from_caller
                                            else ' (set by the first callback)', problem))
        self.assertEqual(wrong, [], '\n'.join([''] + wrong))
        self.assertEqual(kinds, set(['raised', 'returned']))


# ---------------------------------------------------------------------------
# Both paths of the module over the differential cases.

class FS(float):
    """A float that no shortcut takes for an exact float."""


class D(dict):
    """A dict that no shortcut takes for an exact dict."""


class LS(list):
    pass


class TS(tuple):
    pass


# Named like their bases, so that messages naming a type read the same.
for _type, _name in ((FS, 'float'), (D, 'dict'), (LS, 'list'),
                     (TS, 'tuple')):
    _type.__name__ = _name


def _generic_read(record, name):
    return object.__getattribute__(record, name)


class Converter(object):
    """Remakes a case's inputs for one path. The fast path gets exact copies
    of its exact dicts (copied the way the generic path's are, so that both
    iterate in one order); the generic path gets a D for each exact dict, a
    FS for each exact float value, an LS or TS for the lines, and records of
    a subclass that reads its attributes through a __getattribute__ of its
    own. Objects met twice are remade once."""

    RECORD_FIELDS = ('st_rating', 'cts_rating', 'dupe')

    def __init__(self, generic):
        self.generic = generic
        self.made = {}
        self.kept = []     # the originals, so that their ids stay theirs
        self.twins = {}

    def once(self, obj, make):
        key = id(obj)
        if key not in self.made:
            self.kept.append(obj)
            self.made[key] = obj
            self.made[key] = make(obj)
        return self.made[key]

    def value(self, v):
        if self.generic and type(v) is float:
            return self.once(v, FS)
        return v

    def mapping(self, m):
        if type(m) is not dict:
            return m

        def copy(m):
            made = (D if self.generic else dict)(m)
            for key, value in dict.items(m):
                converted = self.value(value)
                if converted is not value:
                    dict.__setitem__(made, key, converted)
            return made
        return self.once(m, copy)

    def twin_class(self, cls):
        if cls not in self.twins:
            # named as the class is, module and all: messages name it so
            namespace = {'__getattribute__': _generic_read,
                         '__module__': cls.__module__}
            if PY3:
                namespace['__qualname__'] = cls.__qualname__
            if not cls.__dictoffset__:
                namespace['__slots__'] = ()
            self.twins[cls] = type(cls.__name__, (cls,), namespace)
        return self.twins[cls]

    def record(self, record):
        if isinstance(record, cases.MutRec):
            record.lines = self.made.get(id(record.lines), record.lines)
            record.record = self.record(record.record)
            record.extra = self.record(record.extra)
            return record
        if not self.generic or type(record).__getattribute__ is not \
                object.__getattribute__ or not isinstance(
                    record, (cases.Rec, cases.SlotRec)):
            return record

        def twin(record):
            made = object.__new__(self.twin_class(type(record)))
            for name in cases.SlotRec.__slots__:
                try:
                    value = object.__getattribute__(record, name)
                except AttributeError:
                    continue
                if name in self.RECORD_FIELDS:
                    value = self.value(value)
                object.__setattr__(made, name, value)
            return made
        return self.once(record, twin)

    def lines(self, lines):
        if type(lines) not in (list, tuple):
            return lines
        if type(lines) is tuple:
            return self.once(lines, lambda t: (TS if self.generic else tuple)(
                self.record(r) for r in t))

        def remake(lines):
            made = (LS if self.generic else list)(lines)
            self.made[id(lines)] = made
            made[:] = [self.record(r) for r in lines]
            return made
        return self.once(lines, remake)

    def flow_function(self, bf, trace):
        if type(bf) is dict:
            return self.mapping(bf)
        inner = bf.function if isinstance(bf, cases.Bf) else bf
        for cell in getattr(inner, '__closure__', None) or ():
            try:
                self.mapping(cell.cell_contents)
            except ValueError:
                pass
        if not callable(bf):
            return bf

        def flows(*args):
            unit_flows = bf(*args)
            on, trace.on = trace.on, False
            try:
                return self.mapping(unit_flows)
            finally:
                trace.on = on
        return flows

    def settings(self, settings):
        if not self.generic or type(settings) is not dict or \
                type(settings.get('global_parameters')) is not dict:
            return settings
        made = dict(settings)
        made['global_parameters'] = parameters = dict(
            settings['global_parameters'])
        if 'wacc' in parameters:
            parameters['wacc'] = self.value(parameters['wacc'])
        return made

    def retarget(self, objects):
        """Points the changing node ids of the case at the remade dicts."""
        changing = getattr(cases, 'ChangingNode', ())
        if not changing:
            return
        for obj in objects:
            found = [obj]
            if isinstance(obj, dict):
                found = [e for k in dict.keys(obj)
                         for e in (k if type(k) is tuple else (k,))]
            for node in found:
                if isinstance(node, changing) and node.target is not None:
                    node.target = self.made.get(id(node.target), node.target)

    def convert(self, built):
        names = cases.PARAMETERS[built.function]
        convert = dict((name, self.mapping) for name in MAPPING_PARAMETERS)
        convert['lines'] = self.lines
        convert['bf'] = lambda bf: self.flow_function(bf, built.trace)
        args = [convert.get(name, lambda a: a)(arg)
                for name, arg in zip(names, built.args)]
        args += built.args[len(names):]
        kwargs = dict((k, convert.get(k, lambda a: a)(v))
                      for k, v in built.kwargs.items())
        records = []
        for obj in list(args) + list(kwargs.values()):
            if isinstance(obj, (list, tuple)):
                for record in obj:
                    records.extend(getattr(record, f, None) for f in
                                   ('from_node_id', 'to_node_id')
                                   if not isinstance(record, cases.Host))
        self.retarget(records + [m for m in self.made.values()
                                 if isinstance(m, dict)])
        return cases.Built(built.function, built.profile, args, kwargs,
                           self.settings(built.settings), built.trace)


UNDO = {FS: float, D: dict, LS: list, TS: tuple}


def alike(a, b):
    """cases.same, with the generic path's subclasses taken for their
    bases."""
    if UNDO.get(type(b), type(b)) is not type(a):
        return False
    if type(a) is float:
        return cases.same_float(a, float.__float__(b))
    if type(a) in (tuple, list):
        return len(a) == len(b) and all(alike(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return alike(list(dict.items(a)), list(dict.items(b)))
    return cases.same(a, b)


SHOWN_FLOAT = re.compile(r'\bfloat\(([^()]*)\)')
# On Python 3 a trace shows an exact float's nan with its bits, the generic
# path's (a float subclass) by its text: both as that.
SHOWN_NAN = re.compile(r'\bnan\([0-9a-f]{16}\)')


def plain_trace(log):
    """A trace with the generic path's floats shown as plain floats."""
    def plain(entry):
        if not isinstance(entry, str):
            return entry
        entry = SHOWN_FLOAT.sub(r'\1', entry)
        return SHOWN_NAN.sub('nan', entry) if PY3 else entry
    return [tuple(plain(e) for e in entry) for entry in log]


def module_entry(outcome):
    """The module's traceback entry: file, source line and qualified name
    (the implementation line left out)."""
    return [(f, line, name.split(' (')[0])
            for f, line, name in outcome.entries[:1]]


def host_frames(outcome):
    return [e for e in outcome.entries[1:] if e[0] != HERE]


def provenance(outcome, converter):
    """Where the result and the values of a result dict come from: every
    argument, and every value of an argument dict, that is that object (the
    case may share one float among several dicts); an object remade by the
    converter is found where what it was remade into is, and that where
    it is."""
    places = collections.defaultdict(set)
    built = outcome.built
    for i, arg in enumerate(list(built.args) + [
            v for _, v in sorted(built.kwargs.items())]):
        places[id(arg)].add('argument %d' % i)
        if isinstance(arg, dict):
            for key, value in dict.items(arg):
                if type(value) not in cases.IDENTITY_FREE:
                    places[id(value)].add('argument %d [%s]' % (
                        i, cases.show(key)))
    for original, made in converter.made.items():
        if id(made) != original:
            places[original] |= places[id(made)]
            places[id(made)] = places[original]
    result = outcome.result
    found = [sorted(places.get(id(result), ()))]
    if isinstance(result, dict):
        found += [sorted(places.get(id(v), ())) for v in dict.values(result)]
    return found


def path_differences(fast, generic, converters):
    found = []
    if fast.exception is None and generic.exception is None:
        if not alike(fast.result, generic.result):
            found.append('results: fast %s, generic %s' % (
                cases.describe_value(fast.result),
                cases.describe_value(generic.result)))
        elif provenance(fast, converters[0]) != \
                provenance(generic, converters[1]):
            found.append('result objects: fast %s, generic %s' % (
                provenance(fast, converters[0]),
                provenance(generic, converters[1])))
    elif fast.exception is None or generic.exception is None:
        found.append('one raised: fast %s, generic %s' % (
            cases.describe_outcome(fast), cases.describe_outcome(generic)))
    else:
        if type(fast.exception) is not type(generic.exception) or \
                not alike(fast.exception.args, generic.exception.args):
            found.append('exceptions: fast %s, generic %s' % (
                cases.describe_outcome(fast),
                cases.describe_outcome(generic)))
        if module_entry(fast) != module_entry(generic) or \
                host_frames(fast) != host_frames(generic):
            found.append('tracebacks: fast %s, generic %s' % (
                fast.entries, generic.entries))
    if plain_trace(fast.log) != plain_trace(generic.log):
        found.append('host operations: %s' % cases.first_difference(
            plain_trace(fast.log), plain_trace(generic.log)))
    return found


class BothPathsTest(unittest.TestCase):
    """Every differential case through the module twice: as built, where
    the shortcuts apply, and remade so that none applies."""

    SEED = 20240917
    CASES = 1000

    def test_shortcuts_agree_with_the_generic_path(self):
        disagreements = []
        kinds = set()
        for index in range(self.CASES):
            runs, converters = [], []
            for generic in (False, True):
                converters.append(Converter(generic))
                built = converters[-1].convert(cases.build(self.SEED, index))
                runs.append(cases.run_side(getattr(speedup, built.function),
                                           built))
            fast, generic = runs
            found = path_differences(fast, generic, converters)
            if found:
                disagreements.append('case %d: %s\n%s' % (
                    index, cases.build(self.SEED, index).describe(),
                    '\n'.join(found)))
            kinds.add((fast.built.function, fast.kind))
            if type(fast.result) is dict and any(
                    type(a) is dict for a in fast.built.args):
                kinds.add((fast.built.function, 'exact dicts'))
        self.assertEqual(disagreements[:3], [], '%d of %d cases' % (
            len(disagreements), self.CASES))
        for function in cases.FUNCTIONS:
            for kind in ('returned', 'raised', 'exact dicts'):
                self.assertIn((function, kind), kinds)


# ---------------------------------------------------------------------------
# The result dicts' tables, slot for slot: the module stores into them with
# the keys' hashes known, and must build the very table that the
# interpreter's own stores (d[k] = v) build.

class _Entry(ctypes.Structure):
    _fields_ = [('hash', ctypes.c_ssize_t), ('key', ctypes.c_void_p),
                ('value', ctypes.c_void_p)]


class _DictObject(ctypes.Structure):
    """The interpreter's dict object (a release build's layout)."""
    _fields_ = [('refcnt', ctypes.c_ssize_t), ('type', ctypes.c_void_p),
                ('fill', ctypes.c_ssize_t), ('used', ctypes.c_ssize_t),
                ('mask', ctypes.c_ssize_t), ('table', ctypes.c_void_p),
                ('lookup', ctypes.c_void_p), ('small', _Entry * 8)]


Table = collections.namedtuple(
    'Table', 'fill used mask lookup small tracked slots')


def table_of(d):
    """The table of an exact dict as the interpreter holds it: its counts,
    its look-up function, whether it is the small table inside the dict,
    whether the collector tracks the dict, and (hash, key address, value
    address) of every slot: 0 for no key or value, the dict's dummy key for
    a deleted entry."""
    assert type(d) is dict and sys.getsizeof({}) - sys.getsizeof(()) > 200
    o = _DictObject.from_address(id(d))
    words = array.array('l', ctypes.string_at(
        o.table, (o.mask + 1) * ctypes.sizeof(_Entry)))
    slots = [tuple(words[i:i + 3]) for i in range_(0, len(words), 3)]
    return Table(o.fill, o.used, o.mask, o.lookup,
                 o.table == id(d) + _DictObject.small.offset,
                 gc.is_tracked(d), slots)


def _object_at(address):
    return ctypes.cast(address, ctypes.py_object).value


def table_by_value(d):
    """table_of(d) with each active entry's key and value given by their
    repr (which tells the exact types of the keys and numbers here apart),
    so that the tables of two dicts of equal keys and values compare."""
    t = table_of(d)
    slots = [(h, repr(_object_at(k)), repr(_object_at(v))) if v else (h, k)
             for h, k, v in t.slots]
    return t._replace(slots=slots)


def first_table_difference(a, b):
    for field in Table._fields:
        if getattr(a, field) != getattr(b, field):
            break
    else:
        return None
    if field != 'slots':
        return '%s: %r, not %r' % (field, getattr(a, field),
                                   getattr(b, field))
    for i, (x, y) in enumerate(zip(a.slots, b.slots)):
        if x != y:
            return 'slot %d: %r, not %r' % (i, x, y)


def stored_like_the_interpreter(result, stores):
    """The dict that d[k] = v builds for the (key, value) stores in their
    order, with the key objects the result holds and its final values."""
    held = dict((k, k) for k in result)
    built = {}
    for key in stores:
        built[held[key]] = result[key]
    return built


def _dummy_key():
    """The key the interpreter leaves in the slot of a deleted entry."""
    d = {0: 0}
    del d[0]
    return table_of(d).slots[0][1]


# The tables are read as a 2.7 dict lays them out. On Python 3 the tests
# of the result dicts compare the module's results with the listing's by
# value and order only.
TABLES = not PY3
DUMMY = _dummy_key() if TABLES else None


def dummy_references():
    return ctypes.c_ssize_t.from_address(DUMMY).value


class _MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        'arena', 'ordblks', 'smblks', 'hblks', 'hblkhd', 'usmblks',
        'fsmblks', 'uordblks', 'fordblks', 'keepcost')]


def allocated_bytes():
    """The bytes the C library's allocator has handed out and not had
    back (the tables of large dicts among them), or None where it cannot
    tell."""
    mallinfo = getattr(ctypes.CDLL(None), 'mallinfo2', None)
    if mallinfo is None:
        return None
    mallinfo.restype = _MallInfo
    info = mallinfo()
    return info.uordblks + info.hblkhd


# Key counts on both sides of the growth points of a table that only
# grows: it grows when two thirds full, to four times its entries (twice
# from 50,000 on), so at 6, 22, 86, 342, 1366, 5462, 21846 and 87382 keys.
GROWTH_POINTS = (6, 22, 86, 342, 1366, 5462, 21846, 87382)
SMALL_COUNTS = (0, 1, 2, 5) + tuple(
    n + d for n in GROWTH_POINTS[:5] for d in (-1, 0, 1))
LARGE_COUNTS = tuple(n + d for n in GROWTH_POINTS[5:] for d in (-1, 0, 1)) \
    + (150000,)


def colliding_ids(count, repeat_every=0):
    """`count` line ids in pairs of equal hashes (-1 and -2 hash alike),
    every `repeat_every`-th one an id given before, in a tuple of its own
    and now and then with a float or a long for an int of equal value."""
    ids = []
    for i in range_(count):
        if repeat_every and i % repeat_every == repeat_every - 1:
            again = ids[(i * 7) % len(ids)]
            if i % 4 == 1:
                again = (float(again[0]),) + again[1:]
            elif i % 4 == 3:
                again = (long_(again[0]),) + again[1:]
            ids.append(tuple(again))
            continue
        ids.append((i // 2, -1 - i % 2, 'a' if i % 3 else 'bc'))
    return ids


class GivenItems(dict):
    """A dict subclass whose items() gives the items it was made with,
    keys given again included."""

    def __init__(self, items):
        items = list(items)
        dict.__init__(self, items)
        self.given = items

    def items(self):
        return list(self.given)


# A fresh interpreter's first result has str keys only: its table keeps the
# look-up of str keys, which the next result's stores must not take for the
# general one.
FIRST_RESULT_SCRIPT = r'''
import json
import hosts
from test_fast_paths import first_table_difference, table_by_value
from library import speedup
settings = hosts.settings_with()
def total(unit):
    return speedup.get_adjusted_flows(None, {}, settings, 2021, 5, 1.0,
                                      lambda b, node, amount: unit)
total({'k': 1.0})
unit = dict.fromkeys(['a', 'b', 5, 6, 7], 1.0)
got = table_by_value(total(unit))
built = {}
for key in unit:
    built[key] = unit[key] + 0
print(json.dumps(first_table_difference(got, table_by_value(built))))
'''


class ResultTableTest(unittest.TestCase):
    longMessage = True

    def setUp(self):
        # the tables are compared as the stores left them: no collection
        # may untrack a tuple or a dict in between
        gc.disable()

    def tearDown(self):
        gc.enable()

    def assertSameTable(self, got, expected, label):
        difference = first_table_difference(got, expected)
        self.assertIsNone(difference, label)

    def check(self, label, name, args, stores):
        """The module's result has the table that d[k] = v builds for its
        stores, and the listing's result has that table too (by value)."""
        module = getattr(speedup, name)(*args)
        if not TABLES:
            listing = getattr(LISTING, name)(*args)
            self.assertTrue(cases.same(module, listing), label)
            built = stored_like_the_interpreter(module, stores)
            self.assertEqual(list(module), list(built), label)
            # the table the stores grow (a result made at its final size
            # must be that size), tracked as theirs is
            self.assertEqual(
                (sys.getsizeof(module), gc.is_tracked(module)),
                (sys.getsizeof(built), gc.is_tracked(built)), label)
            return
        # the table as the stores left it: a look-up of a key not a str
        # would switch a dict's look-up of str keys to the general one
        got, got_by_value = table_of(module), table_by_value(module)
        listing = getattr(LISTING, name)(*args)
        expected_by_value = table_by_value(listing)
        self.assertTrue(cases.same(module, listing), label)
        built = stored_like_the_interpreter(module, stores)
        self.assertSameTable(got, table_of(built), label)
        self.assertSameTable(got_by_value, expected_by_value,
                             label + ', against the listing')

    def test_direct_sums(self):
        # unit flows keyed by ints (the result stays untracked), by tuples
        # (tracked), by ints then tuples (tracked from the first tuple), by
        # str (the str-keys look-up throughout), by an int then str and a
        # str then ints (the general look-up from the first key not a str);
        # nan keys are equal only to themselves
        nan = float('nan')
        shapes = [
            ('ints', lambda i: -1 - i % 2 if i < 2 else i * 5),
            ('tuples', lambda i: (i // 2, -1 - i % 2)),
            ('strs', lambda i: 'k%d' % i),
            ('int, then strs', lambda i: 'k%d' % i if i else 0),
            ('str, then ints', lambda i: i if i else 'k'),
            ('ints, then tuples', lambda i: i if i < 3 else (i, 'a')),
            ('nans and floats', lambda i: nan if i % 5 == 0 else i + 0.5),
            # tuples that a collection has untracked: the result stays
            # untracked too
            ('untracked tuples', lambda i: (i // 2, -1 - i % 2)),
        ]
        # (tuple keys past a growth point that the sums prefetch at, with
        # the keys' elements)
        large = {'ints': LARGE_COUNTS,
                 'tuples': (GROWTH_POINTS[6] + 1, GROWTH_POINTS[7] + 1)}
        for shape, key in shapes:
            for count in SMALL_COUNTS + large.get(shape, ()):
                keys = [key(i) for i in range_(count)]
                unit_flows = dict((k, float(i)) for i, k in enumerate(keys))
                base_flows = dict((k, 0.5) for k in keys[::3])
                if shape == 'untracked tuples':
                    gc.collect(0)
                    assert not any(gc.is_tracked(k) for k in keys)
                args = (None, base_flows, hosts.settings_with(), 2021, 5,
                        1.0, lambda b, node, amount: unit_flows)
                self.check('%s, %d keys' % (shape, count),
                           'get_adjusted_flows', args, list(unit_flows))

    @unittest.skipIf(PY3, "about a 2.7 dict's own look-up of str keys")
    def test_the_first_result_of_a_process_keeps_the_look_up_of_str_keys(self):
        from test_import import run_fresh
        self.assertIsNone(run_fresh(FIRST_RESULT_SCRIPT))

    def test_walked_sums_with_repeated_keys(self):
        # items of a host's own, keys given again and equal keys of other
        # types, summed over an exact dict of base flows; or int keys given
        # again, whose last value is a host's number among floats (its sum
        # is itself): the collector tracks the result from that store on
        class Kept(float):
            def __add__(self, other):
                return self
        for count in SMALL_COUNTS + (GROWTH_POINTS[5] + 1,):
            for shape in ('ids', 'ints, the last value a host number'):
                if shape == 'ids':
                    keys = colliding_ids(count, repeat_every=4)
                    values = [float(i) for i in range_(count)]
                else:
                    keys = [i % (count * 3 // 4 or 1) for i in range_(count)]
                    values = [float(i) for i in range_(count - 1)] + [
                        Kept(count)]
                unit_flows = GivenItems(zip(keys, values))
                base_flows = dict((k, 1.5) for k in keys[::2])
                args = (None, base_flows, hosts.settings_with(), 2021, 5,
                        1.0, lambda b, node, amount: unit_flows)
                self.check('%d items, %s' % (count, shape),
                           'get_adjusted_flows', args, keys)

    def test_calculations_with_repeated_and_colliding_ids(self):
        # (every id given again at the end, exact: straight lines all
        # through, whose stores fill a smaller table than twice as many ids)
        for count in SMALL_COUNTS + LARGE_COUNTS[:3]:
            for repeat_every in (0, 3, 'all'):
                ids = colliding_ids(count, 0 if repeat_every == 'all' else
                                    repeat_every)
                if repeat_every == 'all':
                    ids += ids
                lines = [hosts.Line(*line_id) for line_id in ids]
                lumpiness = dict((k, 50.0) for k in ids)
                security_adjust = dict((k, 5.0) for k in ids)
                flows = dict((k, 40.0 * (i % 5)) for i, k in enumerate(ids))
                oldxcap = dict((k, 100.0) for k in ids)
                xcap = dict((k, 150.0 if i % 3 else 100.0)
                            for i, k in enumerate(ids))
                oldflows = dict((k, 30.0) for k in ids[::3])
                calls = [
                    ('calc_xcap', (lumpiness, security_adjust, lines, flows,
                                   dict((k, 100.0) for k in ids[::2]))),
                    ('calc_xcount', (lumpiness, security_adjust, lines,
                                     oldxcap, xcap, oldflows, flows))]
                for name, args in calls:
                    with hosts.host_settings(hosts.settings_with()):
                        self.check('%d lines, every %s-th again' % (
                            count, repeat_every), name, args, ids)

    def test_the_result_as_a_host_sees_it_fill(self):
        # Wherever a host's code runs in the middle of a call and finds the
        # result (the collector's dicts keyed by the lines' ids), its table
        # is the one the stores so far grow a dict's to, as the listing's
        # is: a host's number met after straight lines, an attribute read
        # by a property, a record the walk releases for good, a collection
        # (every tracked allocation) with the collector on from the start
        # or switched on by the settings' own read. The straight lines
        # before are stored where no host sees them.
        marker = 'seen-%d' % id(self)
        seen = []

        def look(label):
            inputs = set(map(id, looked_up))
            for o in gc.get_objects():
                if type(o) is dict and id(o) not in inputs and o and all(
                        type(k) is tuple and k[2:] == (marker,) for k in o):
                    seen.append((label, len(o), sys.getsizeof(o)))

        def grown_size(entries):
            d = {}
            for i in range_(entries):
                d[(i, i, marker)] = 0
            return sys.getsizeof(d)

        class Seeing(float):
            def __abs__(self):
                look('a host number')
                return float(self)

        class PropertyLine(hosts.Line):
            @property
            def ckt(self):
                look('a property')
                return marker

            @ckt.setter
            def ckt(self, value):
                pass

        class DyingLine(hosts.Line):
            @property
            def from_node_id(self):
                lines.remove(self)
                return 0

            @from_node_id.setter
            def from_node_id(self, value):
                pass

            def __del__(self):
                look('a record released')

        class OnAtRead(dict):
            def __getitem__(self, key):
                gc.set_threshold(1)
                gc.enable()
                return dict.__getitem__(self, key)

        def look_at_collections(count):
            # a cycle that a collection frees, and at that the next
            cycle = [hosts.Finalizer(lambda: (look('a collection'),
                                              look_at_collections(count - 1))
                                     if count else None), None]
            cycle[1] = cycle

        count = 40
        ids = [(i, i + 1, marker) for i in range_(count)]
        for label, function, special in (
                ('a host number', 'calc_xcap', 3),
                ('a host number', 'calc_xcount', 4),
                ('a property', 'calc_xcount', 3),
                ('a record released', 'calc_xcount', 0),
                ('a collection', 'calc_xcap', None),
                ('a collection, on from the settings', 'calc_xcap', None)):
            for implementation in (speedup, LISTING):
                lines = [hosts.Line(*k) for k in ids]
                flows = dict((k, 30.0) for k in ids)
                if label == 'a host number':
                    flows[ids[special]] = Seeing(30.0)
                elif label == 'a property':
                    lines[special] = PropertyLine(*ids[special])
                elif label == 'a record released':
                    lines[0] = DyingLine(*ids[0])
                per_line = dict((k, 5.0) for k in ids)
                oldxcap = dict((k, 100.0) for k in ids)
                xcap = dict((k, 100.0 if i % 2 else 125.0)
                            for i, k in enumerate(ids))
                if function == 'calc_xcap':
                    args = (per_line, per_line, lines, flows, oldxcap)
                else:
                    args = (per_line, per_line, lines, oldxcap, xcap, flows,
                            flows)
                looked_up = [per_line, flows, oldxcap, xcap]
                settings = hosts.settings_with()
                if label.startswith('a collection, on'):
                    settings = OnAtRead(settings)
                del seen[:]
                saved = gc.get_threshold()
                try:
                    with hosts.host_settings(settings):
                        if special is None:
                            # the tuples of three taken from the free list,
                            # so that a line's id is a new allocation
                            held = [(i, i, -i) for i in range_(3000)]
                            look_at_collections(count)
                        if label == 'a collection':
                            gc.set_threshold(1)
                            gc.enable()
                        result = getattr(implementation, function)(*args)
                finally:
                    gc.disable()
                    gc.set_threshold(*saved)
                    gc.collect()
                name = '%s, %s of the %s' % (label, function, 'module' if (
                    implementation is speedup) else 'listing')
                for what, entries, size in seen:
                    self.assertEqual(size, grown_size(entries), '%s: %s at %d '
                                     'entries' % (name, what, entries))
                # (from 3.12 on, a collection runs at the interpreter's own
                # checks, not in the allocation that asks for it)
                if special is not None or sys.version_info < (3, 12):
                    self.assertTrue(any(e for what, e, _ in seen), name)
                if implementation is speedup:
                    module = result
                else:
                    self.assertTrue(cases.same(module, result), name)
                    self.assertEqual(sys.getsizeof(module),
                                     sys.getsizeof(result), name)
                del result, args
                held = None

    def test_deleted_entries_and_host_stores_in_the_result(self):
        # flows' own get finds the result dict being built (through the key
        # stored first) and deletes entries from it, or stores into it
        # itself: the stores after that reuse the deleted entries' slots,
        # and a table full of them is rebuilt, as the interpreter does: a
        # large one into a larger or a smaller one, the small one inside
        # the dict in place
        def every_few(calls, result):
            if calls % 5 == 4:
                for k in list(result)[::4]:
                    del result[k]
            elif calls % 7 == 6:
                result[('host', calls)] = 1.0

        def emptied(calls, result):
            # every entry deleted at every call: from the start, and again
            # once the table has grown
            if calls < 60 or calls > 300:
                for k in list(result):
                    del result[k]
        deleted = []
        for count, change in ((10, every_few), (30, every_few),
                              (100, every_few), (400, every_few),
                              (2000, every_few), (900, emptied)):
            def make():
                ids = [(i % 61, i, 'a') for i in range_(count)]
                ids += ids[::2]
                lines = [hosts.Line(*line_id) for line_id in ids]
                stored, result = [], []  # the keys asked for; the result

                def on_get(key):
                    calls = len(stored)
                    if calls == 1:
                        result.extend(r for r in gc.get_referrers(stored[0])
                                      if type(r) is dict)
                    if calls:
                        change(calls, result[0])
                    stored.append(key)

                class Flows(dict):
                    def get(self, key, default=None):
                        on_get(key)
                        return dict.get(self, key, default)
                flows = Flows((k, 10.0) for k in ids)
                lumpiness = dict((k, 50.0) for k in ids)
                security_adjust = dict((k, 5.0) for k in ids)
                return (lumpiness, security_adjust, lines, flows, {}), result
            results, dummies = [], []
            for function in (LISTING.calc_xcap, speedup.calc_xcap):
                args, result = make()
                before = dummy_references() if TABLES else 0
                with hosts.host_settings(hosts.settings_with()):
                    results.append(function(*args))
                self.assertIs(result[0], results[-1], count)
                del args, result
                # the deleted slots taken again and dropped in the rebuilt
                # tables let go of the dummy key as the interpreter does
                if TABLES:
                    dummies.append(dummy_references() - before)
            listing, module = results
            self.assertTrue(cases.same(module, listing), count)
            if not TABLES:
                continue
            got, expected = table_by_value(module), table_by_value(listing)
            self.assertSameTable(got, expected, '%d lines' % count)
            self.assertEqual(dummies[1], dummies[0],
                             '%d lines: references to the dummy key' % count)
            deleted.append(got.fill - got.used)
        if TABLES:
            self.assertTrue(any(deleted), deleted)

    def test_growth_of_a_large_table_of_deleted_entries(self):
        # unit flows' own get deletes entries of the result when it holds
        # 45,000: the table of 2^17 slots fills up at 87,382 with fewer
        # entries in use, and grows to four times those up to 50,000 in
        # use, twice from 50,001 on (int keys, one slot each: no deleted
        # slot is taken again). Deleting 40,000 whenever it holds 45,000
        # leaves fewer than 50,000, and a smaller table; deleting 37,383
        # once, exactly 50,000 with the key that fills it, which grow to
        # 2^18 slots; 37,382 once, 50,001, whose table is rebuilt at 2^17.
        count = 87500

        def make(deleted, again):
            result = []

            class Flows(GivenItems):
                def get(self, key, default=None):
                    if key == 1:
                        result.extend(r for r in gc.get_referrers(first)
                                      if type(r) is dict)
                    elif key is not first and len(result[0]) >= 45000 and (
                            again or len(result) == 1):
                        result.append('deleted')
                        # (the ints, which come before the tuple)
                        for k in sorted(result[0], key=lambda k: (
                                type(k) is tuple, k))[:deleted]:
                            del result[0][k]
                    return dict.get(self, key, default)
            first = tuple(['first'])  # tracked, as is then the result
            unit_flows = Flows([(first, 1.0)] + [(i, 1.0) for i in
                                                 range_(1, count)])
            return (None, {}, hosts.settings_with(), 2021, 5, 1.0,
                    lambda b, node, amount: unit_flows), result
        for deleted, again, mask in ((40000, True, None),
                                     (37383, False, 2 ** 18 - 1),
                                     (37382, False, 2 ** 17 - 1)):
            label = '%d deleted%s' % (deleted, again and ' again' or '')
            results, dummies = [], []
            for function in (LISTING.get_adjusted_flows,
                             speedup.get_adjusted_flows):
                args, result = make(deleted, again)
                before = dummy_references() if TABLES else 0
                results.append(function(*args))
                self.assertIs(result[0], results[-1], label)
                del args, result
                if TABLES:
                    dummies.append(dummy_references() - before)
            listing, module = results
            self.assertTrue(cases.same(module, listing), label)
            if not TABLES:
                continue
            got, expected = table_by_value(module), table_by_value(listing)
            self.assertSameTable(got, expected, label + ': the grown table')
            if mask is None:
                self.assertLess(expected.mask, 2 ** 17 - 1, label)
            else:
                self.assertEqual(expected.mask, mask, label)
            self.assertEqual(dummies[1], dummies[0],
                             label + ': references to the dummy key')

    def test_a_replaced_value_goes_after_its_replacement_is_stored(self):
        # the sum a key given again replaces is released, and its finalizer
        # reads the result, only once the new sum is there: as d[k] = v
        def make():
            log, result = [], []

            class Sum(float):
                def __del__(self):
                    if result:
                        log.append(('finalized', float(self),
                                    float(result[0][self.key])))

            class Unit(float):
                def __add__(self, other):
                    if len(log) == 1:
                        result.extend(r for r in gc.get_referrers(keys[0])
                                      if type(r) is dict)
                    total = Sum(float(self) + other + len(log))
                    total.key = self.key
                    log.append(('add', float(total)))
                    return total
            keys = [(1, 2, 'a'), (2, 3, 'b')]
            values = [Unit(10.0 * i) for i in (1, 2)]
            for key, value in zip(keys, values):
                value.key = key
            unit_flows = GivenItems(list(zip(keys, values)) * 2)
            return (None, {}, hosts.settings_with(), 2021, 5, 1.0,
                    lambda b, node, amount: unit_flows), (log, result)
        logs = []
        for function in (LISTING.get_adjusted_flows,
                         speedup.get_adjusted_flows):
            args, (log, result) = make()
            # (no dict left over by an earlier test that holds the key: the
            # key is a constant that the test module's code shares)
            gc.collect()
            function(*args)
            logs.append(list(log))
            del result[:]
        self.assertEqual(logs[1], logs[0])
        self.assertIn(('finalized', 10.0, 12.0), logs[0])

    def test_old_tables_are_freed(self):
        # the tables a growing result leaves behind go back to the
        # allocator: the module's own stores into a result of 10^5 keys,
        # growing through every size, leave no memory behind
        keys = range(10 ** 5)
        unit_flows = dict.fromkeys(keys, 1.0)
        args = (None, dict.fromkeys(keys[::2], 2.0), hosts.settings_with(),
                2021, 5, 1.0, lambda b, node, amount: unit_flows)
        speedup.get_adjusted_flows(*args)  # the floats' storage, once
        before = allocated_bytes()
        if before is None:
            self.skipTest('the C library does not tell its allocations')
        for _ in range(3):
            speedup.get_adjusted_flows(*args)
        # 3 x 1.6 MB of old tables, were they leaked
        self.assertLess(allocated_bytes() - before, 2 ** 20)


# ---------------------------------------------------------------------------
# A table large enough for the prefetcher, changed while it is walked.

LARGE = 70000
# The number of lines from which the prefetcher reads ahead (prefetch.cpp).
PREFETCH_FROM = 6144


def exactly_sized(items):
    """A list of the items with no room to spare: reading past its end
    reads past its storage."""
    made = [None] * len(items)
    for i, item in enumerate(items):
        made[i] = item
    return made


class LargeTableTest(unittest.TestCase):

    def test_line_tables_at_the_prefetch_threshold(self):
        # exact tuples and exactly sized lists of records of both directly
        # read kinds, on both sides of the threshold; for a list, flows' own
        # get may also cut it short just ahead of the walk
        Base, DictRec, SlotsRec = record_classes()
        for count in (PREFETCH_FROM - 1, PREFETCH_FROM, PREFETCH_FROM + 1,
                      PREFETCH_FROM + 17):
            for kind, cut in (('tuple', None), ('list', None),
                              ('list', count - 3), ('list', count - 40),
                              ('list', count // 3)):
                def make():
                    ids = [(i % 307, i // 307, 'c' if i % 5 else 7)
                           for i in range_(count)]
                    records = [(DictRec if i % 3 else SlotsRec)(*line_id)
                               for i, line_id in enumerate(ids)]
                    lines = (tuple(records) if kind == 'tuple'
                             else exactly_sized(records))

                    def on_call(n):
                        if n == cut:
                            del lines[n:]
                    flows = OwnGet([], 'flows', dict(
                        (k, 30.0 * (i % 4)) for i, k in enumerate(ids)),
                        on_call)
                    every = dict((k, 40.0) for k in ids)
                    return [every, dict(every), lines, flows,
                            dict((k, 45.0) for k in ids[::2])], []
                listing, module = listing_and_module('calc_xcap', make)
                label = '%d lines in a %s, cut at %s' % (count, kind, cut)
                self.assertIsNone(module.exception, label)
                self.assertTrue(cases.same(module.result, listing.result),
                                label)
                self.assertEqual(len(module.result), cut or count, label)

    def test_large_table_changed_mid_walk(self):
        # flows' own get deletes lines ahead of the walk, makes the records
        # of one type read their ckt through a property, and appends lines;
        # the lines ahead are prefetched all the while
        def make():
            Base, DictRec, SlotsRec = record_classes()
            ids = [(i % 1009, i // 1009, '1' if i % 3 else 'A')
                   for i in range(LARGE + 5000)]
            records = [(DictRec if i % 4 == 0 else SlotsRec)(*line_id)
                       for i, line_id in enumerate(ids)]
            for record in records[::1000]:
                if type(record) is DictRec:
                    # an instance dict of more than str keys
                    record.__dict__[1] = 1
            lines, extra = records[:LARGE], records[LARGE:]
            asked = []

            def on_call(n):
                if n == 20000:
                    del lines[30000:45000]
                elif n == 25000:
                    DictRec.ckt = property(
                        lambda record: hosts.text_type(record.__dict__['ckt']))
                elif n == 40000:
                    lines.extend(extra)
            flows = OwnGet(asked, 'flows', dict(
                (line_id, float(i % 50)) for i, line_id in enumerate(ids)
                if i % 7), on_call)
            lumpiness = dict((line_id, 10.0 if i % 2 else 7)
                             for i, line_id in enumerate(ids))
            security_adjust = dict((line_id, 1.5) for line_id in ids)
            oldxcap = dict((line_id, 30.0 if i % 5 else 20)
                           for i, line_id in enumerate(ids) if i % 10)
            assert type(lines) is list and len(lines) > 2 ** 16
            return [lumpiness, security_adjust, lines, flows, oldxcap], asked
        # (the collector has nothing to find among these records, and would
        # walk them all many times while they are made)
        gc.disable()
        try:
            listing, module = listing_and_module('calc_xcap', make)
        finally:
            gc.enable()
        for outcome in (listing, module):
            if outcome.exception is not None:
                self.fail(outcome.describe())
        self.assertEqual(len(module.log), LARGE - 15000 + 5000)
        self.assertEqual(module.log, listing.log)
        # in one order, of equal values and types (no nan among them), and
        # the records read through the property gave unicode circuits
        self.assertEqual(list(module.result.items()),
                         list(listing.result.items()))
        self.assertEqual([(type(k[2]), type(v)) for k, v in
                          module.result.items()],
                         [(type(k[2]), type(v)) for k, v in
                          listing.result.items()])
        self.assertTrue(any(type(k[2]) is hosts.text_type for k in module.result))

    def test_exact_dicts_without_the_lines_keys(self):
        # the buckets the prefetcher loads hold no entry, or the deleted
        # entry of a key of the same hash: flows without any line's key at
        # 2^15 lines (where the keys' elements are loaded too), and an xcap
        # where each line's key follows a colliding key deleted since. The
        # results are those of a list subclass, walked without prefetching.
        count = 1 << 15
        gc.disable()
        try:
            ids = [(i, -1, 'c%d' % (i % 3)) for i in range_(count)]
            lines = [Rec(*line_id) for line_id in ids]
            colliding = [(i, -2, c) for i, _, c in ids]
            xcap = dict.fromkeys(colliding, 0.0)
            xcap.update(dict.fromkeys(ids, 120.0))
            for key in colliding:
                del xcap[key]
            unit, oldxcap = dict.fromkeys(ids, 1.0), dict.fromkeys(ids, 100.0)
            calls = (('calc_xcap', lambda lines: (unit, unit, lines, {},
                                                  oldxcap)),
                     ('calc_xcount', lambda lines: (unit, unit, lines, oldxcap,
                                                    xcap, {}, {})))
            with hosts.host_settings(hosts.settings_with()):
                for name, make in calls:
                    # (floats only, none of them nan: items compare)
                    function = getattr(speedup, name)
                    self.assertEqual(function(*make(lines)).items(),
                                     function(*make(LS(lines))).items(), name)
        finally:
            gc.enable()



# ---------------------------------------------------------------------------
# The prefetcher's bounds: the lines ahead of the walk, never past the end.

def prefetch_threshold():
    """The number of lines from which the prefetcher switches on, as
    prefetch.cpp says it: the one beside the module imported, where there is
    one (a build made elsewhere from other sources), else the work tree's;
    None where it cannot be read."""
    path = os.path.join(os.path.dirname(speedup.__file__), 'prefetch.cpp')
    if not os.path.exists(path):
        path = os.path.join(hosts.ROOT, 'library', 'prefetch.cpp')
    match = re.search(r'constexpr Py_ssize_t large = ([0-9<>*+ ()]+);',
                      open(path).read())
    try:
        return int(eval(match.group(1), {})) if match else None
    except SyntaxError:
        return None


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


def guarded_memory(size):
    """(address, mapping, mapping length): `size` bytes of fresh memory
    that end where a page begins which no access may touch, so that a read
    one past the end crashes, whatever the allocator would have put there."""
    page = mmap.PAGESIZE
    length = ((size + page - 1) // page + 1) * page
    base = _libc.mmap(None, length, mmap.PROT_READ | mmap.PROT_WRITE,
                      mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if base in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), 'mmap')
    if _libc.mprotect(base + length - page, page, 0):  # PROT_NONE
        raise OSError(ctypes.get_errno(), 'mprotect')
    return base + length - page - size, base, length


def _word(address):
    return ctypes.c_ssize_t.from_address(address)


@contextlib.contextmanager
def guarded_list(items):
    """An exact list of `items` with exactly as many slots, the last of them
    just before a page no access may touch. Its own slots are swapped for
    the guarded ones for the block, and back."""
    lines = list(items)
    item_field = id(lines) + 3 * POINTER_SIZE   # ob_item, then allocated
    own, allocated = _word(item_field).value, _word(item_field + POINTER_SIZE).value
    size = len(lines) * POINTER_SIZE
    address, base, length = guarded_memory(size)
    ctypes.memmove(address, own, size)
    _word(item_field).value, _word(item_field + POINTER_SIZE).value = address, len(lines)
    try:
        yield lines
    finally:
        assert len(lines) == len(items), 'the guarded list was resized'
        _word(item_field).value, _word(item_field + POINTER_SIZE).value = own, allocated
        _libc.munmap(base, length)


@contextlib.contextmanager
def guarded_tuple(items):
    """An exact tuple of `items`, made in memory whose last item ends just
    before a page no access may touch. It is not the allocator's memory: a
    reference of its own keeps it from ever being freed, it holds no
    references of its own (`items` holds them for the block) and it is
    emptied after the block."""
    items = list(items)
    gc_head = sys.getsizeof(()) - ().__sizeof__()
    header = tuple.__basicsize__
    address, _, _ = guarded_memory(gc_head + header + len(items) * POINTER_SIZE)
    # untracked by the collector (on 2.7 _PyGC_REFS_UNTRACKED, on Python 3
    # no link to the next object: the memory's own zeros), then the object
    if not PY3:
        _word(address + 2 * POINTER_SIZE).value = -2
    tuple_address = address + gc_head
    _word(tuple_address).value = 1
    _word(tuple_address + POINTER_SIZE).value = id(tuple)
    _word(tuple_address + 2 * POINTER_SIZE).value = len(items)
    for n, item in enumerate(items):
        _word(tuple_address + header + n * POINTER_SIZE).value = id(item)
    lines = ctypes.cast(tuple_address, ctypes.py_object).value
    assert type(lines) is tuple and lines == tuple(items)
    try:
        yield lines
    finally:
        _word(tuple_address + 2 * POINTER_SIZE).value = 0


@contextlib.contextmanager
def guarded_table(d):
    """The exact dict `d` with its table, for the block, in memory that ends
    where a page no access may touch begins. The dict must not change in
    the block."""
    o = _DictObject.from_address(id(d))
    size = (o.mask + 1) * ctypes.sizeof(_Entry)
    address, base, length = guarded_memory(size)
    ctypes.memmove(address, o.table, size)
    own, o.table = o.table, address
    try:
        yield d
    finally:
        assert o.table == address, 'the guarded table was replaced'
        o.table = own
        _libc.munmap(base, length)


class PrefetchBoundsTest(unittest.TestCase):
    """Exact tuples and lists of exactly as many slots as lines, whose last
    slot ends just before a page that no access may touch, on both sides of
    the size from which the prefetcher switches on: a read past the last
    line crashes the suite. The results are those of a list subclass, which
    is walked without prefetching."""

    def test_lines_ending_at_a_page_no_access_may_touch(self):
        threshold = prefetch_threshold()
        # a threshold that cannot be read: sizes from 2,000 to 70,000
        sizes = ((threshold - 1, threshold) if threshold
                 else (1999, 2000, 4096, 65536, 70000))
        circuits = ('c0', 'c1', 'c2')
        ids = [(i, i // 7, circuits[i % 3]) for i in range_(max(sizes))]
        records = [Rec(*line_id) for line_id in ids]
        # every capacity kept (calc_xcap), every line unchanged
        # (calc_xcount): the quickest walks that look every line up
        capacity, flow, one = 100.0, 50.0, 1.0
        oldxcap = dict.fromkeys(ids, capacity)
        flows = dict.fromkeys(ids, flow)
        unit = dict.fromkeys(ids, one)
        calls = (
            ('calc_xcap', lambda lines: (unit, unit, lines, flows, oldxcap),
             capacity),
            ('calc_xcount', lambda lines: (unit, unit, lines, oldxcap,
                                           oldxcap, flows, flows), 0))
        gc.disable()  # nothing to collect among the records
        try:
            with hosts.host_settings(hosts.settings_with()):
                for size in sizes:
                    for form in (guarded_tuple, guarded_list):
                        with form(records[:size]) as lines:
                            for name, make, value in calls:
                                got = getattr(speedup, name)(*make(lines))
                                self.assertEqual(
                                    (len(got), set(got.values()),
                                     ids[0] in got, ids[size - 1] in got),
                                    (size, set([value]), True, True),
                                    '%s, %d lines, %s' % (name, size,
                                                          form.__name__))
                        del lines
        finally:
            gc.enable()

    @unittest.skipIf(PY3, "about the direct reads of a 2.7 instance dict's "
                     'table, which this build leaves out')
    def test_instance_dicts_of_other_sizes_ending_at_such_a_page(self):
        # records of one class whose instance dicts differ in size: where
        # an attribute was found in the larger table, past the end of the
        # smaller one, the smaller is probed, never read there
        def small_dict(values):
            # a table of 16 slots (grown from 8 with 3 entries in use), its
            # last slot just before 'dupe''s slot in the larger table
            d = {}
            for n in range(5):
                d['junk%d' % n] = n
            for n in range(3):
                del d['junk%d' % n]
            d['junk5'] = 5
            assert table_of(d).mask == 15, table_of(d)
            for n in (3, 4, 5):
                del d['junk%d' % n]
            d.update(zip(FIELDS, values))
            assert table_of(d).mask == 15, table_of(d)
            return d
        values = [(i, i + 1, 'c') + (90.0 + i, 80.0, 1.0 + i)
                  for i in range(3)]
        lines = [Rec(*v) for v in values]
        # (the first two teach the readers where 'dupe' lies: slot 16)
        assert [k for h, k, v in table_of(lines[1].__dict__).slots].index(
            id('dupe')) == 16
        lines[2].__dict__ = small_dict(values[2])
        ids = [v[:3] for v in values]
        args = (per_line(ids, 10.0), per_line(ids, 1.0), lines,
                per_line(ids, 5.0), {})
        with hosts.host_settings(hosts.settings_with()):
            expected = LISTING.calc_xcap(*args)
            with guarded_table(lines[2].__dict__):
                got = speedup.calc_xcap(*args)
        self.assertTrue(cases.same(got, expected), (got, expected))


if __name__ == '__main__':
    unittest.main()
