"""Random networks and host values for differential runs of library.speedup
against its Python listing.

A case is named by a seed and an index. Its inputs are made by a random
generator seeded from that pair, so building a case twice gives two fresh,
identical sets of inputs: generators not yet consumed, host objects not shared
between the two. `run_case` builds the case once for the listing and once for
the module, calls each on its own inputs with the case's host settings in
place, and `compare` lists every way in which the two outcomes differ:

- a result must be equal value by value, with equal types throughout (nan
  equals nan, -0.0 is not 0.0), and a dictionary must come in the same
  iteration order;
- a result that is one of the arguments (or a value taken from an argument
  dictionary) must be the corresponding argument on the other side too;
- a failure must be the same exception type with the same arguments, except,
  on 2.7, for binding failures (a builtin function words them its own way)
  and the too-many unpacking message (which the module qualifies with
  "(expected 2)", as Python 3 does); the module's traceback entry must name
  the line of the listing's failing statement (the definition line for
  binding failures), and the host frames below it must be the same;
- every host object logs what is done to it into the case's trace, and the two
  traces must be equal: the same reads, calls, conversions, comparisons and
  truth tests, in the same order, and iterators consumed just as far.

On Python 3 the module is held to the listing as Python 3 reads it, and a
NaN must have the same bits on both sides (in results and in the traces),
but where two NaNs met in one of the listing's +, - and *: there the
listing, as Python 3 specialises it while it warms up, may give either
operand's NaN (see Meetings).
"""
import collections
import decimal
import fractions
import math
import operator
import os
import random
import re
import struct
import sys

import hosts

# In name order: a case's function is drawn from this sequence.
FUNCTIONS = tuple(sorted(hosts.FUNCTIONS))
PARAMETERS = hosts.PARAMETERS

PROFILES = (('clean', 4), ('mixed', 4), ('hostile', 3))

PY3 = hosts.PY3
# The host's numbers and text as each interpreter has them: on Python 3
# ints of every size are one type (the cases' "long" values are ints of the
# same sizes there), and text is str. MAXINT is 2.7's largest int.
INTEGERS, TEXT = hosts.integer_types, hosts.text_type
LONG = INTEGERS[-1]
MAXINT = sys.maxsize

# The interpreter's own messages of a failed `key, value = item`; 2.7's
# module qualifies the first as Python 3 does.
if PY3:
    TOO_MANY = 'too many values to unpack (expected 2)'
    NEED_MORE = 'not enough values to unpack (expected 2, got %d)'
else:
    TOO_MANY = 'too many values to unpack'
    NEED_MORE = 'need more than %d value%s to unpack'
TOO_MANY_MODULE = 'too many values to unpack (expected 2)'


def need_more(count):
    """The message of unpacking `count` values (0 or 1) into two."""
    if PY3:
        return NEED_MORE % count
    return NEED_MORE % (count, '' if count == 1 else 's')


# Integers whose hash is that of another, unequal integer: 2.7 hashes a
# long to the int of its digits modulo 2 ** 64 - 1, Python 3 an int to its
# value modulo 2 ** 61 - 1.
if PY3:
    COLLIDING = {-1: -2, -2: -1, 2 ** 64 - 1: 7, 1: 2 ** 61, 2 ** 64: 8,
                 2 ** 63: 2 ** 61 + 3, -MAXINT - 1: -(2 ** 61) - 3}
else:
    COLLIDING = {-1: -2, -2: -1, 2 ** 64 - 1: -1, 1: 2 ** 64, 2 ** 64: 1,
                 2 ** 63: -MAXINT - 1, -MAXINT - 1: 2 ** 63}
assert all(hash(a) == hash(b) and a != b for a, b in COLLIDING.items())

# Unequal floats and integers that convert to the same double.
NEAR = [(float(2 ** 53), 2 ** 53 + 1), (float(2 ** 63), MAXINT),
        (float(2 ** 63), 2 ** 63 + 1), (1e16, 10 ** 16 + 1),
        (-float(2 ** 53), -(2 ** 53) - 1), (float(2 ** 64), 2 ** 64 + 1)]

NAN = float('nan')
INF = float('inf')
NEG_ZERO = float('-0.0')
# A NaN of the sign bit (the one x86 makes of inf - inf): on Python 3,
# where NaNs are compared bit by bit, a special value too.
NEG_NAN = -NAN
NEG_NANS = [NEG_NAN] if PY3 else []


# ---------------------------------------------------------------------------
# Host objects. Each one logs what is done to it into its trace; the trace
# records only while a call runs.

class Trace(object):
    def __init__(self):
        self.log = []
        self.on = False

    def note(self, *entry):
        if self.on:
            self.log.append(entry)


HostError = hosts.HostError


class StopSub(StopIteration):
    """A subclass of StopIteration, which ends a loop like StopIteration."""


# The types whose repr is the same on both sides; the base types of the
# subclasses a host may give, each before its own base.
PLAIN_TYPES = INTEGERS + (float, bool, str, TEXT, complex, type(None),
                          fractions.Fraction, decimal.Decimal)
BASE_TYPES = (bool,) + INTEGERS + (float, str) + ((TEXT,) if TEXT is not str
                                                  else ())


def show(value, met=False):
    """A text for a value that is the same on both sides (no addresses). On
    Python 3 a NaN shows its bits, or nan(met) where it was made where two
    NaNs met (`met`, or as the noting listing finds it)."""
    kind = type(value)
    met = met or MEETINGS is not None and value in MEETINGS
    if kind is tuple:
        return '(%s)' % ', '.join(show(v, met) for v in value)
    if PY3 and kind in (float, complex) and value != value:
        if kind is complex:
            return 'complex(%s, %s)' % (show(value.real, met),
                                        show(value.imag, met))
        return 'nan(met)' if met else 'nan(%016x)' % float_bits(value)
    if kind in PLAIN_TYPES:
        return repr(value)
    if isinstance(value, Host):
        return repr(value)
    for base in BASE_TYPES:
        if isinstance(value, base):
            # the base type's own text: a subclass may convert differently
            return '%s(%s)' % (kind.__name__, base.__repr__(value))
    return '<%s>' % kind.__name__


class Host(object):
    """Base of the logging host objects."""


class Num(Host):
    """A host number: wraps a plain value, logs every operation. Its
    arithmetic calls the operator module's functions, which Python 3 never
    specialises: the NaN that one of them gives where two NaNs meet is the
    same on both sides of a case."""
    __slots__ = ('v', 'trace', 'fail', 'truth')

    def __init__(self, v, trace, fail=None, truth=False):
        self.v = v
        self.trace = trace
        self.fail = fail
        self.truth = truth    # comparisons answer with a Truth object

    def __repr__(self):
        return 'Num(%s)' % show(self.v, MEETINGS is not None and
                                 self in MEETINGS)

    def state(self):
        return self.v

    def _do(self, name, other, operation):
        self.trace.note('num', name, show(self), show(other))
        if self.fail == name:
            raise HostError('Num.%s' % name)
        return Num(operation(), self.trace)

    def _cmp(self, name, other, operation):
        self.trace.note('num', name, show(self), show(other))
        if self.fail == name:
            raise HostError('Num.%s' % name)
        if self.fail == 'truth':
            return Truth(self.trace, None)
        if self.truth:
            return Truth(self.trace, operation())
        return operation()

    def __add__(self, o):
        return self._do('add', o, lambda: operator.add(self.v, plain(o)))

    def __radd__(self, o):
        return self._do('radd', o, lambda: operator.add(plain(o), self.v))

    def __sub__(self, o):
        return self._do('sub', o, lambda: operator.sub(self.v, plain(o)))

    def __rsub__(self, o):
        return self._do('rsub', o, lambda: operator.sub(plain(o), self.v))

    def __mul__(self, o):
        return self._do('mul', o, lambda: operator.mul(self.v, plain(o)))

    def __rmul__(self, o):
        return self._do('rmul', o, lambda: operator.mul(plain(o), self.v))

    if not PY3:
        def __div__(self, o):
            return self._do('div', o, lambda: operator.div(self.v, plain(o)))

        def __rdiv__(self, o):
            return self._do('rdiv', o, lambda: operator.div(plain(o), self.v))

    def __truediv__(self, o):
        return self._do('truediv', o,
                        lambda: operator.truediv(float(self.v), plain(o)))

    def __rtruediv__(self, o):
        return self._do('rtruediv', o,
                        lambda: operator.truediv(plain(o), float(self.v)))

    def __abs__(self):
        return self._do('abs', None, lambda: abs(self.v))

    def __lt__(self, o):
        return self._cmp('lt', o, lambda: self.v < plain(o))

    def __gt__(self, o):
        return self._cmp('gt', o, lambda: self.v > plain(o))

    def __le__(self, o):
        return self._cmp('le', o, lambda: self.v <= plain(o))

    def __ge__(self, o):
        return self._cmp('ge', o, lambda: self.v >= plain(o))

    def __eq__(self, o):
        return self._cmp('eq', o, lambda: self.v == plain(o))

    def __ne__(self, o):
        return self._cmp('ne', o, lambda: self.v != plain(o))

    __hash__ = None

    def __float__(self):
        self.trace.note('num', 'float', show(self))
        if self.fail == 'float':
            raise HostError('Num.float')
        if self.fail == 'float-int':
            return 7
        return float(self.v)

    def __nonzero__(self):
        self.trace.note('num', 'nonzero', show(self))
        if self.fail == 'nonzero':
            raise HostError('Num.nonzero')
        return bool(self.v)

    __bool__ = __nonzero__


def plain(value):
    return value.v if isinstance(value, Num) else value


class FloatSub(float):
    """A float subclass: not an exact float, so it is converted by call."""


class OddFloat(float):
    """A float subclass whose own conversion to float gives another value."""

    def __float__(self):
        return float.__float__(self) + 0.5


class IntSub(int):
    pass


class StrSub(str):
    """A str subclass: float() of it still parses the text."""


class HostNode(Host):
    """A node id of the host's own type: hashing and comparing it logs."""

    def __init__(self, trace, value):
        self.trace = trace
        self.value = value

    def __repr__(self):
        return 'HostNode(%r)' % (self.value,)

    def state(self):
        return self.value

    def __hash__(self):
        self.trace.note('hash', repr(self))
        return hash(self.value)

    def __eq__(self, other):
        self.trace.note('eq', repr(self), show(other))
        return self.value == getattr(other, 'value', other)

    def __ne__(self, other):
        self.trace.note('ne', repr(self), show(other))
        return self.value != getattr(other, 'value', other)


class ChangingNode(HostNode):
    """A node id whose first hashing during a call changes a dict: adds
    keys (enough to grow its table, or a few), deletes one, or clears it."""

    def __init__(self, trace, value, change):
        HostNode.__init__(self, trace, value)
        self.change = change
        self.target = None

    def __repr__(self):
        return 'ChangingNode(%r, %s)' % (self.value, self.change)

    def __hash__(self):
        if self.trace.on and self.change and self.target is not None:
            change, self.change = self.change, None
            self.trace.note('change', change)
            target = self.target
            if change in ('add', 'grow'):
                for n in range(3 if change == 'add' else 40):
                    target[('added', n)] = 1.5
            elif change == 'delete':
                for key in list(target)[:1]:
                    del target[key]
            else:
                target.clear()
        return HostNode.__hash__(self)


class Truth(Host):
    """An object whose truth value is logged, and may fail."""

    def __init__(self, trace, value):
        self.trace = trace
        self.value = value

    def __repr__(self):
        return 'Truth(%r)' % (self.value,)

    def state(self):
        return self.value

    def __nonzero__(self):
        self.trace.note('truth', repr(self))
        if self.value is None:
            raise HostError('Truth.nonzero')
        return self.value

    __bool__ = __nonzero__


class HostMap(Host):
    """A mapping that logs subscripts, reads of `get` and `items`, and their
    calls. `fail` names one operation that raises."""

    def __init__(self, trace, name, contents, fail=None, items=None):
        self._trace = trace
        self._name = name
        self._contents = contents
        self._fail = fail
        self._items = items   # a factory for what items() returns

    def __repr__(self):
        return 'HostMap(%s)' % object.__getattribute__(self, '_name')

    def state(self):
        return list(object.__getattribute__(self, '_contents').items())

    def __getattribute__(self, attribute):
        if attribute in ('get', 'items'):
            get = object.__getattribute__
            get(self, '_trace').note('getattr', get(self, '_name'), attribute)
            if get(self, '_fail') == 'getattr-' + attribute:
                raise AttributeError(attribute)
        return object.__getattribute__(self, attribute)

    def __getitem__(self, key):
        self._trace.note('getitem', self._name, show(key))
        if self._fail == 'getitem':
            raise HostError('getitem %s' % self._name)
        return self._contents[key]

    def get(self, *args):
        self._trace.note('get', self._name, show(args))
        if self._fail == 'get':
            raise HostError('get %s' % self._name)
        return self._contents.get(*args)

    def items(self):
        self._trace.note('items', self._name)
        if self._fail == 'items':
            raise HostError('items %s' % self._name)
        if self._items is not None:
            return self._items()
        return self._contents.items()


class SubDict(dict):
    """A dict subclass: subscripts and get are the dict's own."""

    def state(self):
        return list(self.items())


class MissingDict(dict):
    """A dict subclass whose subscript of a missing key logs and answers."""

    def __init__(self, trace, contents, answer):
        dict.__init__(self, contents)
        self.trace = trace
        self.answer = answer

    def __missing__(self, key):
        self.trace.note('missing', show(key))
        if self.answer is None:
            raise HostError('missing %s' % show(key))
        return self.answer

    def state(self):
        return list(self.items())


class OverDict(dict):
    """A dict subclass with a subscript and a get of its own, which log."""

    def __init__(self, trace, name, contents):
        dict.__init__(self, contents)
        self.trace = trace
        self.name = name

    def __getitem__(self, key):
        self.trace.note('own getitem', self.name, show(key))
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        self.trace.note('own get', self.name, show(key), show(default))
        return dict.get(self, key, default)

    def state(self):
        return list(dict.items(self))


class ItemsDict(dict):
    """A dict whose items() is what the case makes it."""

    def __init__(self, trace, contents, items):
        dict.__init__(self, contents)
        self.trace = trace
        self.make_items = items

    def items(self):
        self.trace.note('items', 'ItemsDict')
        return self.make_items()

    def state(self):
        return list(dict.items(self))


class HostIter(Host):
    """An iterator over a list, logging each step, that ends by raising
    `end` (StopIteration, a subclass of it, or an error)."""

    def __init__(self, trace, name, values, end):
        self.trace = trace
        self.name = name
        self.values = list(values)
        self.end = end
        self.i = 0

    def __repr__(self):
        return 'HostIter(%s)' % self.name

    def __iter__(self):
        self.trace.note('iter', self.name)
        return self

    def next(self):
        self.trace.note('next', self.name, self.i)
        if self.i < len(self.values):
            self.i += 1
            return self.values[self.i - 1]
        raise self.end('end of %s' % self.name)

    __next__ = next


def generate(trace, name, values):
    """A generator over `values` that logs each step and its end."""
    for i, value in enumerate(values):
        trace.note('next', name, i)
        yield value
    trace.note('end', name)


class LineList(list):
    """A list subclass: walked through its iterator."""


class IterList(list):
    """A list subclass with an iterator of its own, which logs."""

    def __init__(self, trace, name, values):
        list.__init__(self, values)
        self.trace = trace
        self.name = name

    def __iter__(self):
        self.trace.note('iter', self.name)
        return generate(self.trace, self.name, list.__iter__(self))


class IterTuple(tuple):
    """A tuple subclass with an iterator of its own, which logs."""

    def __new__(cls, trace, values):
        self = tuple.__new__(cls, values)
        self.trace = trace
        return self

    def __iter__(self):
        self.trace.note('iter', 'IterTuple')
        return generate(self.trace, 'IterTuple', tuple.__iter__(self))


class MutRec(Host):
    """A line record that, when its ckt is read, changes the list it is in,
    the class of the records after it, or one of them: the walk must see
    the list as it is at each step, and every record as it is when read."""

    def __init__(self, trace, record, lines, change, extra):
        self.trace = trace
        self.record = record
        self.lines = lines
        self.change = change
        self.extra = extra

    def __repr__(self):
        return 'MutRec(%s)' % self.change

    def later(self):
        at = [i for i, r in enumerate(self.lines) if r is self]
        return [r for r in self.lines[at[0] + 1:] if not isinstance(r, Host)
                and type(r) is not NtRec] if at else []

    def __getattr__(self, attribute):
        if attribute == 'ckt' and self.change:
            change, self.change = self.change, None
            self.trace.note('change', change)
            later = self.later()
            if change == 'append':
                self.lines.append(self.extra)
            elif change == 'pop':
                self.lines.pop()
            elif change == 'clear':
                del self.lines[:]
            elif later and change == 'class-property':
                type(later[0]).ckt = property(lambda record: 'P')
            elif later and change == 'class-value':
                type(later[0]).dupe = '3'
                type(later[0]).ckt = 'C'
            elif later and change == 'retype':
                if isinstance(later[0], Rec):
                    later[0].__class__ = type(
                        'Retyped', (Rec,),
                        {'ckt': property(lambda record: 'R')})
            elif later and change == 'delattr':
                for record in later:
                    if hasattr(record, '__dict__') or \
                            isinstance(record, SlotRec):
                        try:
                            del record.ckt
                        except AttributeError:
                            continue
                        break
        return getattr(self.record, attribute)


class Rec(hosts.Record):
    """The plain line record (its fields set one by one, one of them maybe
    left out), under a name of its own for the traces and reports."""

    def __repr__(self):
        return 'Rec'


class SlotRec(object):
    __slots__ = hosts.LINE_FIELDS

    def __repr__(self):
        return 'SlotRec'


class OldRec:
    """An old-style class instance (on Python 3, of a class as any other)."""

    def __repr__(self):
        return 'OldRec'


NtRec = collections.namedtuple('NtRec', hosts.LINE_FIELDS)


class LoggedRec(Host):
    """A line record that logs every attribute read; `raises` names the
    attributes whose read fails with HostError."""

    def __init__(self, trace, name, attributes, raises=()):
        object.__setattr__(self, '_trace', trace)
        object.__setattr__(self, '_name', name)
        object.__setattr__(self, '_attributes', attributes)
        object.__setattr__(self, '_raises', raises)

    def __repr__(self):
        return 'LoggedRec(%s)' % self._name

    def __getattr__(self, attribute):
        self._trace.note('attr', self._name, attribute)
        if attribute in self._raises:
            raise HostError('attr %s' % attribute)
        try:
            return self._attributes[attribute]
        except KeyError:
            raise AttributeError(attribute)


class Bf(Host):
    """A callable object standing for the host's flow function."""

    def __init__(self, function):
        self.function = function

    def __repr__(self):
        return 'Bf'

    def __call__(self, *args):
        return self.function(*args)


class Opaque(Host):
    """The `b` argument: passed through untouched."""

    def __repr__(self):
        return 'Opaque'


# ---------------------------------------------------------------------------
# The generator.

def is_small_int(v):
    """Whether `v` is an int of 2.7's int range: on 2.7 an int, on Python 3
    an int of the range 2.7 has for them (and not one 2.7 makes a long)."""
    if PY3:
        return type(v) is int and -MAXINT - 1 <= v <= MAXINT
    return type(v) is int


# The case whose NaNs are kept, and those NaNs (see Builder.other_nan).
_CASE_NANS = [None]


class Builder(object):
    """Makes the inputs of one case from its own random generator."""

    def __init__(self, seed, index):
        self.rng = random.Random((seed << 32) + index)
        self.case = (seed, index)
        self.nans = 0
        self.trace = Trace()
        self.names = 0
        self.classes = {}
        self.changing = []    # the ChangingNodes made, and
        self.dicts = []       # the dicts they may change

    # -- choices --------------------------------------------------------------

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, weighted):
        total = sum(w for _, w in weighted)
        r = self.rng.random() * total
        for value, w in weighted:
            r -= w
            if r < 0:
                return value
        return weighted[-1][0]

    def other_nan(self):
        """A NaN that is no other object: a new one on 2.7, where every NaN
        hashes alike; on Python 3, where a NaN hashes by its identity, the
        one that every build of the case has at this point, so that the
        dicts of the two sides lay their keys out alike."""
        if not PY3:
            return float('nan')
        if _CASE_NANS[0] != self.case:
            _CASE_NANS[:] = [self.case]
        self.nans += 1
        if len(_CASE_NANS) <= self.nans:
            _CASE_NANS.append(float('nan'))
        return _CASE_NANS[self.nans]

    def name(self, prefix):
        self.names += 1
        return '%s%d' % (prefix, self.names)

    def bad(self, p):
        """True, with chance p, in a hostile case only."""
        return self.profile == 'hostile' and self.chance(p)

    def messy(self, p):
        """True, with chance p, in a mixed or hostile case."""
        return self.profile != 'clean' and self.chance(p)

    # -- numbers --------------------------------------------------------------

    def special(self):
        return self.rng.choice([
            0, LONG(0), 0.0, NEG_ZERO, 1e-7, 5e-7, 1e-06, 1.5e-06, 1e300,
            -1e300, 1e308, INF, -INF, NAN, -1.0, -1, MAXINT, -MAXINT - 1,
            2 ** 63, 2 ** 64 + 3, -(2 ** 63) - 1, 10 ** 30, -(10 ** 40),
            True, False, 2 ** 53 + 1, float(2 ** 53), float(2 ** 63),
            10 ** 400, -(10 ** 400)] + NEG_NANS)

    def near_pairs(self, ids):
        """For a few lines, a float and an integer that convert to the same
        double: only an exact comparison tells them apart."""
        pairs = {}
        for line_id in ids:
            if self.hashable(line_id) and self.messy(0.1):
                a, b = self.rng.choice(NEAR)
                pairs[line_id] = (a, b) if self.chance(0.5) else (b, a)
        return pairs

    def plain_number(self, scale, positive=False):
        rng = self.rng
        kind = self.pick([('int', 4), ('float', 6), ('long', 1), ('round', 2),
                          ('special', 1 if self.profile == 'clean' else 3)])
        if kind == 'int':
            v = rng.randint(-scale, scale)
        elif kind == 'float':
            v = rng.uniform(-scale, scale)
        elif kind == 'round':
            v = float(rng.randint(-scale, scale))
        elif kind == 'long':
            v = LONG(rng.randint(-scale, scale)) if self.chance(0.7) else \
                rng.randint(-2 ** 80, 2 ** 80)
        else:
            v = self.special()
        if positive and not isinstance(v, bool):
            v = abs(v)
        return v

    def number(self, scale, positive=False):
        """A number of any type the host may give, by the case's profile."""
        v = self.plain_number(scale, positive)
        if self.profile == 'clean':
            return v
        kind = self.pick([('plain', 30), ('bool', 1), ('num', 3),
                          ('fraction', 1), ('floatsub', 1), ('intsub', 1),
                          ('oddfloat', 1),
                          ('decimal', 0.3),
                          ('bad', 3 if self.profile == 'hostile' else 0)])
        if kind == 'plain':
            return v
        if kind == 'bool':
            return self.chance(0.5)
        if kind == 'num':
            fail = None
            if self.bad(0.2):
                fail = self.rng.choice(['add', 'radd', 'sub', 'rsub', 'mul',
                                        'div', 'truediv', 'abs', 'lt', 'ge',
                                        'eq', 'float', 'float-int',
                                        'nonzero', 'truth'])
            return Num(v, self.trace, fail, self.chance(0.3))
        if kind == 'fraction':
            return fractions.Fraction(self.rng.randint(-scale, scale),
                                      self.rng.randint(1, 8))
        if kind == 'floatsub':
            return FloatSub(self.rng.uniform(-scale, scale))
        if kind == 'oddfloat':
            return OddFloat(self.rng.uniform(-scale, scale))
        if kind == 'intsub':
            return IntSub(self.rng.randint(-scale, scale))
        if kind == 'decimal':
            return decimal.Decimal(self.rng.randint(-scale, scale)) / 4
        return self.rng.choice([None, 'abc', '12', [1], (), 1 + 2j, Opaque()])

    def rating(self):
        """A rating or dupe value: numbers, and numbers as strings."""
        kind = self.pick([('number', 6), ('string', 3),
                          ('bad', 1 if self.profile == 'hostile' else 0)])
        if kind == 'number':
            if self.chance(0.05):
                return self.rng.choice([NEG_ZERO, '-0.0', 0])
            return self.number(200, positive=True)
        if kind == 'string':
            text = self.rng.choice([
                '250', '2.5', ' 12.5 ', '-1', '-1.0', '1e3', '0', '-0', 'nan',
                'inf', '-inf', '1E-2', '+7', '00012', '3.'])
            return self.pick([(text, 6), (TEXT(text), 3),
                              (StrSub(text), 1)])
        return self.rng.choice([
            None, '', 'abc', '0x10', '1_0', '12abc', u'\u0661', [2], Opaque(),
            Num(3.0, self.trace, 'float'), Num(3.0, self.trace, 'float-int'),
            1 + 0j, 10 ** 400])

    # -- networks -------------------------------------------------------------

    def node(self):
        kind = self.pick([('int', 6), ('str', 3),
                          ('other', 2 if self.profile != 'clean' else 0),
                          ('collide', 2 if self.profile != 'clean' else 0),
                          ('host', 1 if self.profile != 'clean' else 0),
                          ('changing', 0.3 if self.profile != 'clean' else 0),
                          ('odd', 1 if self.profile == 'hostile' else 0)])
        rng = self.rng
        if kind == 'int':
            return rng.randint(1, 12)
        if kind == 'str':
            return 'BUS%d' % rng.randint(1, 6)
        if kind == 'other':
            return rng.choice([LONG(7), u'N3', 3.5, ('area', 2), None, 0.0,
                               NEG_ZERO, 1e20, 10 ** 20, True, IntSub(3),
                               StrSub('BUS3'), u'BUS3', self.other_nan()])
        if kind == 'collide':
            return rng.choice(sorted(COLLIDING))
        if kind == 'host':
            return HostNode(self.trace, rng.choice([1, 2, 'BUS1', -1, -2]))
        if kind == 'changing':
            node = ChangingNode(self.trace, rng.choice([1, 'BUS1', 9]),
                                rng.choice(['add', 'grow', 'delete', 'clear']))
            self.changing.append(node)
            return node
        return rng.choice([NAN, [1, 2], {}])

    def ckt(self):
        return self.rng.choice(['1', '1', '2', 1, 'A'])

    def line_ids(self, count):
        ids = []
        for _ in range(count):
            if ids and self.chance(0.15):
                earlier = self.rng.choice(ids)
                ids.append(self.equal_variant(earlier)
                           if self.messy(0.5) else earlier)
            else:
                ids.append((self.node(), self.node(), self.ckt()))
        return ids

    def equal_variant(self, line_id):
        """An equal identifier built from values of other types."""
        def vary(v):
            if not self.chance(0.5):
                return v
            kind = type(v)
            if is_small_int(v):
                others = [LONG(v), float(v), IntSub(v)]
                if v in (0, 1):
                    others.append(bool(v))
                return self.rng.choice(others)
            if kind is LONG:
                # 2.7's long (on Python 3 an int past 2.7's int range)
                others = [float(v)] if float(v) == v else []
                if -MAXINT - 1 <= v <= MAXINT:
                    others.append(int(v))
                return self.rng.choice(others) if others else v
            if kind is float and v == v:
                if v == 0:
                    return self.rng.choice([NEG_ZERO, 0.0, 0, LONG(0), False])
                if v == int(v):
                    return self.rng.choice([int(v), LONG(v)])
            if kind is bool:
                return self.rng.choice([int(v), float(v)])
            if kind is str:
                return self.rng.choice([TEXT(v), StrSub(v)])
            if kind is TEXT:
                return str(v)
            if kind is tuple:
                return tuple(vary(x) for x in v)
            return v
        return tuple(vary(v) for v in line_id)

    def decoy(self, line_id):
        """An identifier unequal to `line_id` with the same hash, or None."""
        if not any(type(v) in INTEGERS and v in COLLIDING
                   for v in line_id):
            return None
        return tuple(COLLIDING[v] if type(v) in INTEGERS and v in COLLIDING
                     else v for v in line_id)

    def line_count(self):
        return self.pick([(0, 1), (1, 3), (2, 3), (3, 3), (4, 2), (6, 2),
                          (9, 1), (16, 1)])

    def record(self, line_id):
        attributes = dict(zip(('from_node_id', 'to_node_id', 'ckt'), line_id))
        attributes['st_rating'] = self.rating()
        attributes['cts_rating'] = self.rating()
        attributes['dupe'] = self.rating() if self.chance(0.5) else \
            self.rng.choice([1, 1.0, 2, '1'])
        if self.bad(0.1):
            del attributes[self.rng.choice(list(attributes))]
        kind = self.pick([('rec', 5), ('slot', 1), ('nt', 1), ('old', 1),
                          ('logged', 1 if self.profile == 'clean' else 4)])
        if kind == 'nt' and len(attributes) == 6:
            return NtRec(**attributes)
        if kind == 'logged':
            raises = ()
            if self.bad(0.1):
                raises = (self.rng.choice(list(attributes)),)
            return LoggedRec(self.trace, self.name('line'), attributes, raises)
        record = self.record_class(kind)()
        for key, value in attributes.items():
            setattr(record, key, value)
        return record

    def record_class(self, kind):
        """The case's own record classes, which a case may change while a
        call runs."""
        if kind not in self.classes:
            if kind in ('rec', 'nt'):
                made = type('Rec', (Rec,), {})
            elif kind == 'slot':
                made = type('SlotRec', (SlotRec,), {'__slots__': ()})
            else:
                # an old-style class on 2.7, as OldRec is
                made = type(OldRec)('OldRec', (OldRec,), {})
            self.classes[kind] = made
        return self.classes[kind]

    def sequence(self, values, name):
        """`values` as the host may hand them over."""
        kind = self.pick([('list', 5), ('tuple', 2), ('listsub', 1),
                          ('generator', 2),
                          ('iterlist', 1 if self.profile != 'clean' else 0),
                          ('iter', 1 if self.profile != 'clean' else 0),
                          ('changing', 1 if self.profile != 'clean' else 0),
                          ('bad', 1 if self.profile == 'hostile' else 0)])
        if kind == 'list':
            return list(values)
        if kind == 'changing' and values:
            lines = list(values)
            i = self.rng.randrange(len(lines))
            extra = self.record(self.line_ids(1)[0])
            lines[i] = MutRec(self.trace, lines[i], lines, self.rng.choice(
                ['append', 'pop', 'clear', 'class-property', 'class-value',
                 'retype', 'delattr']), extra)
            return lines
        if kind == 'tuple':
            return tuple(values)
        if kind == 'listsub':
            return LineList(values)
        if kind == 'generator':
            return generate(self.trace, name, list(values))
        if kind == 'iterlist':
            return IterList(self.trace, name, values)
        if kind == 'iter':
            end = self.rng.choice([StopIteration, StopSub, StopSub]
                                  if not self.bad(0.5) else [HostError])
            cut = self.rng.randint(0, len(values))
            return HostIter(self.trace, name, values[:cut], end)
        return self.rng.choice([None, 5, Opaque()])

    def hashable(self, key):
        try:
            hash(key)
        except TypeError:
            return False
        return True

    def per_line(self, name, ids, value, missing=0.0, variant=0.3):
        """A mapping from line identifier to value() for each distinct
        identifier, some of them left out."""
        contents = {}
        for line_id in ids:
            if not self.hashable(line_id) or line_id in contents:
                continue
            if self.chance(missing):
                continue
            key = line_id
            if self.messy(variant):
                key = self.equal_variant(line_id)
            decoy = self.decoy(line_id) if self.messy(0.5) else None
            if decoy is not None and decoy not in contents and \
                    self.chance(0.5):
                contents[decoy] = value(decoy)
            contents[key] = value(line_id)
            if decoy is not None and decoy not in contents:
                contents[decoy] = value(decoy)
        self.dicts.append(contents)
        return self.mapping(name, contents)

    def mapping(self, name, contents):
        kind = self.pick([('dict', 8), ('subdict', 1), ('own', 1),
                          ('ordered', 1 if self.profile != 'clean' else 0),
                          ('host', 1 if self.profile == 'clean' else 3),
                          ('missing', 1 if self.profile != 'clean' else 0),
                          ('bad', 1 if self.profile == 'hostile' else 0)])
        if kind == 'dict':
            return contents
        if kind == 'subdict':
            return SubDict(contents)
        if kind == 'own':
            return OverDict(self.trace, name, contents)
        if kind == 'ordered':
            return collections.OrderedDict(sorted(contents.items(), key=show))
        if kind == 'host':
            fail = None
            if self.bad(0.3):
                fail = self.rng.choice(['getitem', 'get', 'getattr-get'])
            return HostMap(self.trace, name, contents, fail)
        if kind == 'missing':
            answer = self.number(50) if self.chance(0.7) else None
            return MissingDict(self.trace, contents, answer)
        return self.rng.choice([None, [], Opaque()])

    def truth(self):
        """A setting used only for its truth value."""
        if self.profile == 'clean':
            return self.rng.choice([True, False])
        return self.rng.choice([
            True, False, None, 0, 1, 0.0, NAN, '', 'no', [], [0], {}, LONG(2),
            Truth(self.trace, True), Truth(self.trace, False),
            Truth(self.trace, None) if self.bad(1) else True,
            Num(0, self.trace), Num(0.5, self.trace)])

    def settings_map(self, name, contents, drop=()):
        for key in drop:
            if self.bad(0.08):
                del contents[key]
        if self.messy(0.3):
            return HostMap(self.trace, name, contents)
        return contents

    # -- the three functions --------------------------------------------------

    def capacity(self, line_id):
        return self.number(300, positive=not self.messy(0.2))

    def flow(self, line_id):
        return self.number(400)

    def sec_adj(self, line_id):
        if self.chance(0.15):
            return self.rng.choice([0, 0.0])
        return self.number(30, positive=not self.messy(0.2))

    def lump(self, line_id):
        if self.chance(0.02):
            return self.rng.choice([0, 0.0, LONG(0), False, NEG_ZERO])
        if self.profile == 'clean' or self.chance(0.6):
            return self.rng.choice([1, 5, 10, 50, 100, 2.5, 0.1, 100.0,
                                    LONG(7)])
        return self.number(120, positive=True)

    def calc_xcap(self):
        ids = self.line_ids(self.line_count())
        lines = [self.record(i) for i in ids]
        missing = 0.0 if self.profile == 'clean' else 0.05

        near = self.near_pairs(ids)

        def existing(line_id):
            if line_id in near:
                return near[line_id][0]
            if self.chance(0.1):
                return None
            return self.capacity(line_id)

        def sec_adj(line_id):
            return 0 if line_id in near else self.sec_adj(line_id)

        def flow(line_id):
            return near[line_id][1] if line_id in near else \
                self.flow(line_id)

        lumpiness = self.per_line('lumpiness', ids, self.lump, missing)
        security_adjust = self.per_line('security_adjust', ids, sec_adj,
                                        missing)
        flows = self.per_line('flows', ids, flow, 0.15)
        oldxcap = self.per_line('oldxcap', ids, existing, 0.2)
        args = [lumpiness, security_adjust, self.sequence(lines, 'lines'),
                flows, oldxcap]
        gp = self.settings_map('global_parameters',
                               {'limit_offset': self.truth(), 'wacc': 0.07},
                               drop=['limit_offset'])
        settings = self.settings_map('settings', {'global_parameters': gp},
                                     drop=['global_parameters'])
        return args, settings

    def calc_xcount(self):
        ids = self.line_ids(self.line_count())
        lines = [self.record(i) for i in ids]
        missing = 0.0 if self.profile == 'clean' else 0.05
        old = {}
        near = self.near_pairs(ids)

        def oldcap(line_id):
            old[line_id] = near[line_id][0] if line_id in near else \
                self.capacity(line_id)
            return old[line_id]

        def newcap(line_id):
            if line_id in near:
                return near[line_id][1]
            was = old.get(line_id, 100)
            kind = self.pick([('same', 3), ('equal', 1), ('lumps', 4),
                              ('any', 2)])
            if kind == 'same':
                return was
            if kind == 'equal':
                if type(was) in INTEGERS and abs(was) < 2 ** 53:
                    return float(was)
                return was
            if kind == 'lumps':
                try:
                    return was + self.rng.randint(-2, 4) * \
                        self.rng.choice([1, 10, 100, 2.5])
                except Exception:
                    return was
            return self.capacity(line_id)

        oldflow = {}

        def oldflows_value(line_id):
            oldflow[line_id] = self.flow(line_id)
            return oldflow[line_id]

        def flows_value(line_id):
            was = oldflow.get(line_id, 0)
            kind = self.pick([('same', 2), ('tiny', 2), ('any', 5)])
            try:
                if kind == 'same':
                    return was
                if kind == 'tiny':
                    return was + self.rng.choice([1e-7, 5e-7, 1e-06, -1e-06,
                                                  2e-6, 0, 1])
            except Exception:
                return was
            return self.flow(line_id)

        oldxcap = self.per_line('oldxcap', ids, oldcap, missing)
        xcap = self.per_line('xcap', ids, newcap, missing)
        lumpiness = self.per_line('lumpiness', ids, self.lump, missing)
        security_adjust = self.per_line('security_adjust', ids, self.sec_adj,
                                        missing)
        oldflows = self.per_line('oldflows', ids, oldflows_value, 0.1)
        flows = self.per_line('flows', ids, flows_value, 0.1)
        args = [lumpiness, security_adjust, self.sequence(lines, 'lines'),
                oldxcap, xcap, oldflows, flows]
        wacc = 0.07
        if self.chance(0.4):
            wacc = self.rng.choice([0, 0.0, 0.1, 1, LONG(7), -0.5, 1e300, NAN])
        if self.profile != 'clean' and self.chance(0.2):
            wacc = self.number(1)
        gp = self.settings_map('global_parameters',
                               {'limit_offset': True, 'wacc': wacc},
                               drop=['wacc'])
        settings = self.settings_map('settings', {'global_parameters': gp},
                                     drop=['global_parameters'])
        return args, settings

    def year(self):
        if self.profile == 'clean' or self.chance(0.6):
            return self.rng.choice([2018, 2020, 2021, 2023, 2025, 2026,
                                    2020.0, LONG(2025), 2022.5])
        if self.chance(0.7):
            return Num(self.rng.choice([2018, 2021, 2022, 2025, 2030]),
                       self.trace, None, self.chance(0.6))
        return self.rng.choice([None, '2021', NAN, True,
                                Truth(self.trace, True)])

    def flow_key(self, keys):
        if keys and self.chance(0.15):
            return self.rng.choice(keys)
        kind = self.pick([('line', 4), ('int', 2), ('str', 1)])
        if kind == 'line':
            return (self.node(), self.node(), self.ckt())
        if kind == 'int':
            return self.rng.randint(0, 20)
        return 'k%d' % self.rng.randint(0, 9)

    def item(self, key, value):
        """One item of unit_flows.items(): a pair in any shape."""
        kind = self.pick([('tuple', 12), ('list', 2), ('listsub', 1),
                          ('itertuple', 1),
                          ('generator', 1), ('chars', 1),
                          ('bad', {'clean': 0, 'mixed': 0.2,
                                   'hostile': 6}[self.profile])])
        if kind == 'tuple':
            return (key, value)
        if kind == 'list':
            return [key, value]
        if kind == 'listsub':
            return LineList([key, value])
        if kind == 'itertuple':
            return IterTuple(self.trace, (key, value))
        if kind == 'generator':
            return generate(self.trace, self.name('pair'), [key, value])
        if kind == 'chars':
            return self.rng.choice(['ab', u'k1', 'k2'])
        shape = self.rng.choice([
            (key, value, 0), (key,), (), [], [key], [key, value, 1], 7, None,
            'abc', 'k', '', [[1], value], ([1], value), (), (key,)])
        if self.chance(0.2):
            return generate(self.trace, self.name('pair'),
                            list(shape) if isinstance(shape, tuple) else [key])
        return shape

    def get_adjusted_flows(self):
        trace = self.trace
        keys = []
        unit = {}
        for _ in range(self.line_count()):
            key = self.flow_key(keys)
            if not self.hashable(key):
                key = ('unhashable', len(keys))
            keys.append(key)
            unit[key] = self.number(50)
        base = {}
        for key in keys:
            if self.chance(0.7):
                base[key] = self.number(500)
        for _ in range(self.rng.randint(0, 3)):
            key = self.flow_key([])
            if self.hashable(key):
                base[key] = self.number(500)
        base_flows = self.mapping('base_flows', base) if \
            self.profile != 'clean' or self.chance(0.2) else base
        self.dicts += [unit, base]

        pairs = list(unit.items())
        if self.messy(0.3):
            extra = self.flow_key(keys)
            if self.hashable(extra):
                pairs.append((extra, self.number(50)))
        items = [self.item(k, v) for k, v in pairs]

        def make_items():
            kind = self.pick([('list', 6), ('tuple', 2), ('generator', 2),
                              ('listsub', 1), ('iter', 1),
                              ('bad', 1 if self.profile == 'hostile' else 0)])
            # the choice is made once, when the case is built
            if kind == 'list':
                return lambda: list(items)
            if kind == 'tuple':
                return lambda: tuple(items)
            if kind == 'generator':
                return lambda: generate(trace, 'items', items)
            if kind == 'listsub':
                return lambda: LineList(items)
            if kind == 'iter':
                end = StopSub if not self.bad(0.5) else HostError
                return lambda: HostIter(trace, 'items', items, end)
            bad = self.rng.choice([None, 5])
            return lambda: bad

        plain_items = all(type(i) is tuple and len(i) == 2 for i in items) \
            and len(pairs) == len(unit)
        kind = self.pick([('dict', 5 if plain_items else 0), ('host', 3),
                          ('itemsdict', 2)])
        if kind == 'dict':
            unit_flows = unit
        elif kind == 'host':
            fail = None
            if self.bad(0.2):
                fail = self.rng.choice(['get', 'items', 'getattr-get',
                                        'getattr-items'])
            unit_flows = HostMap(trace, 'unit_flows', unit, fail,
                                 make_items())
        else:
            unit_flows = ItemsDict(trace, unit, make_items())

        b = Opaque()
        access_amount = self.number(100)
        bf_fail = self.bad(0.1)

        def bf(given_b, node, amount):
            trace.note('bf', given_b is b, show(node), amount is access_amount)
            if bf_fail:
                raise HostError('bf')
            return unit_flows

        if self.messy(0.2):
            bf_object = Bf(bf)
        elif self.bad(0.05):
            bf_object = self.rng.choice([None, 3, unit])
        else:
            bf_object = bf

        first, last = 2020, 2025
        if self.chance(0.3):
            first, last = self.rng.choice([(2021, 2021), (2026, 2020),
                                           (2020.5, LONG(2024)), (2019, 2030)])
        if self.messy(0.1):
            first = self.rng.choice([None, '2020'])
        elif self.messy(0.3):
            first = Num(first, trace, None, self.chance(0.5))
        if self.messy(0.1):
            last = self.rng.choice([None, '2025', NAN])
        elif self.messy(0.3):
            last = Num(last, trace, None, self.chance(0.5))
        request = self.settings_map('access_request',
                                    {'first_year': first, 'last_year': last},
                                    drop=['first_year', 'last_year'])
        settings = self.settings_map('settings', {'access_request': request},
                                     drop=['access_request'])
        target = self.rng.choice([1, 5, 17, 0, 2 ** 63, LONG(3), 4.0, True])
        if self.bad(0.1):
            target = self.rng.choice([None, '3', Num(3, trace, 'sub')])
        elif self.messy(0.1):
            target = Num(4, trace)
        args = [b, base_flows, settings, self.year(), target, access_amount,
                bf_object]
        return args, hosts.settings_with()

    def binding(self, function, args):
        """The arguments as positional and keyword arguments: mostly all by
        position; now and then by keyword, or wrongly."""
        names = PARAMETERS[function]
        if not self.chance(0.06):
            return args, {}
        kind = self.rng.choice(['keywords', 'keywords', 'mixed', 'unicode',
                                'missing', 'surplus', 'unexpected', 'twice',
                                'nonstring'])
        n = self.rng.randint(0, len(names))
        kwargs = dict(zip(names[n:], args[n:]))
        positional = list(args[:n])
        if kind == 'keywords':
            positional, kwargs = [], dict(zip(names, args))
        elif kind == 'unicode':
            kwargs = dict((TEXT(k), v) for k, v in kwargs.items())
        elif kind == 'missing' and kwargs:
            del kwargs[self.rng.choice(sorted(kwargs))]
        elif kind == 'surplus':
            positional, kwargs = list(args) + [None], \
                ({} if self.chance(0.5) else {'rate': 1})
        elif kind == 'unexpected':
            kwargs['rate'] = 1
        elif kind == 'twice' and n:
            kwargs[names[0]] = args[0]
        elif kind == 'nonstring':
            kwargs[1] = 2
        return positional, kwargs

    def make(self):
        self.function = self.rng.choice(FUNCTIONS)
        self.profile = self.pick(PROFILES)
        args, settings = getattr(self, self.function)()
        for node in self.changing:
            if self.dicts:
                node.target = self.rng.choice(self.dicts)
        positional, kwargs = self.binding(self.function, args)
        return Built(self.function, self.profile, positional, kwargs, settings,
                     self.trace)


class Built(object):
    """One set of inputs of a case."""

    def __init__(self, function, profile, args, kwargs, settings, trace):
        self.function = function
        self.profile = profile
        self.args = args
        self.kwargs = kwargs
        self.settings = settings
        self.trace = trace

    def describe(self):
        lines = ['%s (%s profile), %d positional, keywords %s' % (
            self.function, self.profile, len(self.args),
            sorted(show(k) for k in self.kwargs))]
        named = list(zip(PARAMETERS[self.function], self.args)) + \
            sorted(self.kwargs.items(), key=lambda kv: show(kv[0]))
        for name, value in named:
            lines.append('  %s = %s' % (name, describe_value(value)))
        lines.append('  settings = %s' % describe_value(self.settings))
        return '\n'.join(lines)


def describe_value(value):
    if isinstance(value, HostMap):
        return '%r %s' % (value, describe_value(value.state()))
    if isinstance(value, dict):
        return '%s{%s}' % ('' if type(value) is dict else type(value).__name__,
                           ', '.join('%s: %s' % (show(k), describe_value(v))
                                     for k, v in value.items()))
    if type(value) is tuple:
        return '(%s)' % ', '.join(describe_value(v) for v in value)
    if isinstance(value, (list, tuple)) and not isinstance(value, NtRec):
        return '%s[%s]' % ('' if type(value) is list else type(value).__name__,
                           ', '.join(describe_value(v) for v in value))
    if isinstance(value, (Rec, SlotRec, OldRec, NtRec, LoggedRec)):
        fields = hosts.LINE_FIELDS
        if isinstance(value, LoggedRec):
            got = value._attributes
        else:
            got = dict((f, getattr(value, f)) for f in fields
                       if hasattr(value, f))
        return '%s(%s)' % (value.__class__.__name__, ', '.join(
            '%s=%s' % (f, show(got[f])) for f in fields if f in got))
    return show(value)


def build(seed, index):
    """Fresh inputs of case `index` of the campaign `seed`."""
    return Builder(seed, index).make()


# ---------------------------------------------------------------------------
# Running and comparing.

class Outcome(object):
    """What one side did with its inputs."""

    def __init__(self, built):
        self.built = built
        self.result = None
        self.exception = None
        self.entries = []     # traceback entries below the caller
        self.log = built.trace.log

    @property
    def kind(self):
        if self.exception is None:
            return 'returned'
        return 'raised'


def run_side(function, built):
    outcome = Outcome(built)
    trace = built.trace
    trace.log[:] = []
    with hosts.host_settings(built.settings):
        trace.on = True
        try:
            outcome.result = function(*built.args, **built.kwargs)
        except Exception:
            _, outcome.exception, tb = sys.exc_info()
            outcome.entries = [
                (os.path.basename(t.tb_frame.f_code.co_filename), t.tb_lineno,
                 t.tb_frame.f_code.co_name)
                for t in hosts.walk_traceback(tb.tb_next)]
            del tb
        finally:
            trace.on = False
    return outcome


def same(a, b, nan_bits=PY3, met=(), path=()):
    """Equal value by value with equal types; -0.0 is not 0.0, dictionaries
    compare in their iteration order. A nan equals a nan: on Python 3 one
    of the same bits (with `nan_bits`), but for the values at the `met`
    paths (see met_paths) and within them, where two NaNs met."""
    if type(a) is not type(b):
        return False
    if path in met:
        nan_bits, met = False, ()
    if isinstance(a, float):
        return same_float(a, b, nan_bits)
    if isinstance(a, complex):
        return same_float(a.real, b.real, nan_bits) and \
            same_float(a.imag, b.imag, nan_bits)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(
            same(x, y, nan_bits, met, path + (i,))
            for i, (x, y) in enumerate(zip(a, b)))
    if isinstance(a, dict):
        return same(list(dict.items(a)), list(dict.items(b)), nan_bits, met,
                    path)
    if isinstance(a, decimal.Decimal):
        return str(a) == str(b)
    if hasattr(a, 'state'):
        return same(a.state(), b.state(), nan_bits, met, path)
    if isinstance(a, (Rec, OldRec, Opaque)):
        return True
    try:
        return bool(a == b)
    except Exception:
        return False


def same_float(a, b, nan_bits=False):
    if a != a:
        return b != b and (not nan_bits or float_bits(a) == float_bits(b))
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def float_bits(value):
    return struct.unpack('<Q', struct.pack('<d', value))[0]


# ---------------------------------------------------------------------------
# Where two NaNs meet. The listing's +, - and * of two floats are
# specialised by Python 3 as the listing warms up, and where two NaNs meet
# the specialised operation may give one operand's NaN where the generic
# one gives the other's (x86, + and *: the first, where the generic one
# gives the second); the module's operations are the generic ones. A NaN that stems from one NaN, and every
# other value, is the same either way. A copy of the listing whose every
# +, - and * is made by a function that notes where two exact floats, both
# NaNs, meet, and whose calls note which results stem from those, tells
# which values of a result may carry either NaN: the values at those paths
# of a result may differ in their NaN's bits, and nothing else may.

class Meetings(object):
    """The values made where two NaNs met, and those made from them, by
    identity (held, so that no identity is taken again)."""

    OPERATIONS = {'Add': operator.add, 'Sub': operator.sub,
                  'Mult': operator.mul}

    def __init__(self):
        self.made = {}

    def __contains__(self, value):
        return id(value) in self.made

    def meet(self, a, b, name):
        result = self.OPERATIONS[name](a, b)
        if type(a) is float and type(b) is float and a != a and b != b or \
                a in self or b in self:
            self.made[id(result)] = result
        return result

    def call(self, function, *args):
        result = function(*args)
        if any(a in self for a in args):
            self.made[id(result)] = result
        return result


class _Noting(object):
    """Rewrites the listing's binary operations and calls into calls of
    its Meetings' meet and call (Python 3 only)."""

    def __init__(self):
        import ast

        class Transformer(ast.NodeTransformer):
            def visit_BinOp(self, node):
                self.generic_visit(node)
                name = type(node.op).__name__
                if name not in Meetings.OPERATIONS:
                    return node
                return ast.copy_location(ast.Call(
                    func=ast.Name(id='_meet', ctx=ast.Load()),
                    args=[node.left, node.right, ast.Constant(value=name)],
                    keywords=[]), node)

            def visit_Call(self, node):
                self.generic_visit(node)
                return ast.copy_location(ast.Call(
                    func=ast.Name(id='_call', ctx=ast.Load()),
                    args=[node.func] + node.args, keywords=node.keywords),
                    node)

        with open(hosts.LISTING) as f:
            tree = Transformer().visit(ast.parse(f.read(), hosts.LISTING))
        self.code = compile(ast.fix_missing_locations(tree), hosts.LISTING,
                            'exec')

    def module(self, meetings):
        import types
        module = types.ModuleType('speedup_noting_nans')
        module.__dict__.update(_meet=meetings.meet, _call=meetings.call)
        exec(self.code, module.__dict__)
        return module


_noting = []
MEETINGS = None     # while the noting listing runs: its Meetings


def nan_meetings(seed, index):
    """The outcome of case `index` of campaign `seed` in the noting copy of
    the listing, on fresh inputs, and the Meetings of that run."""
    return noted_run(build(seed, index))


def noted_run(built):
    """The outcome of the inputs `built` in the noting copy of the listing,
    and the Meetings of that run."""
    global MEETINGS
    if not _noting:
        _noting.append(_Noting())
    meetings = Meetings()
    module = _noting[0].module(meetings)
    MEETINGS = meetings
    try:
        outcome = run_side(getattr(module, built.function), built)
    finally:
        MEETINGS = None
    return outcome, meetings


def met_paths(value, meetings, path=()):
    """The paths (as same() walks a result) of the values within `value`
    made where two NaNs met or made from them."""
    if value in meetings:
        return set([path])
    found = set()
    if isinstance(value, dict):
        value = list(dict.items(value))
    elif hasattr(value, 'state') and not isinstance(value, (tuple, list)):
        value = value.state()
        if value in meetings:
            return set([path])
    if isinstance(value, (tuple, list)):
        for i, item in enumerate(value):
            found |= met_paths(item, meetings, path + (i,))
    return found


# The file name of the listing's traceback entries (the module's name the
# listing installed beside it, speedup.py, whichever interpreter's it is).
LISTING_NAME = os.path.basename(hosts.LISTING)

IDENTITY_FREE = INTEGERS + (bool, str, TEXT, type(None))


def origins(built):
    """Labels of the argument objects, and of the values of argument
    dictionaries, by identity (only for types whose identity means
    something)."""
    labels = {}
    keywords = [v for _, v in sorted(built.kwargs.items(), key=repr)]
    for i, arg in enumerate(list(built.args) + keywords):
        labels.setdefault(id(arg), 'argument %d' % i)
        if isinstance(arg, dict):
            for key, value in dict.items(arg):
                if type(value) not in IDENTITY_FREE:
                    labels.setdefault(id(value), 'argument %d [%s]' %
                                      (i, show(key)))
    return labels


def provenance(outcome):
    labels = origins(outcome.built)
    result = outcome.result
    found = [labels.get(id(result))]
    if type(result) is dict:
        found += [labels.get(id(v)) for v in result.values()]
    return found


def compare(listing, module, native=True, noting=None, allowed=None):
    """Every difference between the listing's outcome and the module's, as
    a list of texts; empty when they agree. With `native` false the second
    side is Python code too (a changed listing), which makes its traceback
    entries the way the listing does. `noting()` gives the outcome of the
    case in the noting listing and its Meetings, where a difference in a
    NaN's bits needs them (Python 3); `allowed`, a list, is given the
    names of the differences found to be of those NaNs."""
    differences = []
    function = listing.built.function
    noted = []

    def meetings():
        if not noted:
            noted.append(noting())
        return noted[0]

    if listing.exception is None and module.exception is None:
        agree = same(listing.result, module.result)
        if not agree and PY3 and noting is not None and same(
                listing.result, module.result, nan_bits=False):
            outcome, met = meetings()
            agree = outcome.exception is None and same(
                outcome.result, listing.result, nan_bits=False) and same(
                listing.result, module.result,
                met=met_paths(outcome.result, met))
            if agree and allowed is not None:
                allowed.append('result NaNs where two met')
        if not agree:
            differences.append('results differ:\n  listing %s\n  module  %s'
                               % (describe_value(listing.result),
                                  describe_value(module.result)))
        elif provenance(listing) != provenance(module):
            differences.append('result objects come from elsewhere: '
                               'listing %s, module %s' % (
                                   provenance(listing), provenance(module)))
    elif listing.exception is None or module.exception is None:
        differences.append('only one raised:\n  listing %s\n  module  %s' % (
            describe_outcome(listing), describe_outcome(module)))
    else:
        differences += compare_failures(function, listing, module,
                                        native)
    if listing.log != module.log:
        if PY3 and noting is not None and logs_agree(
                listing.log, module.log, meetings()[0].log):
            if allowed is not None:
                allowed.append('traced NaNs where two met')
        else:
            differences.append('host operations differ:\n%s' %
                               first_difference(listing.log, module.log))
    return differences


NAN_TEXT = re.compile(r'nan\((?:[0-9a-f]{16}|met)\)')


def logs_agree(listing, module, noted):
    """Whether two traces differ only in the bits of NaNs that the noting
    listing's trace of the case (`noted`) shows as made where two NaNs
    met."""
    if not len(listing) == len(module) == len(noted):
        return False
    for entries in zip(listing, module, noted):
        if entries[0] == entries[1]:
            continue
        if not len(entries[0]) == len(entries[1]) == len(entries[2]):
            return False
        for fields in zip(*entries):
            if fields[0] == fields[1]:
                continue
            if not all(isinstance(f, str) for f in fields):
                return False
            if not len(set(tuple(NAN_TEXT.split(f)) for f in fields)) == 1:
                return False
            for a, b, c in zip(*[NAN_TEXT.findall(f) for f in fields]):
                if a != b and c != 'nan(met)':
                    return False
    return True


def compare_failures(function, listing, module, native):
    differences = []
    le, me = listing.exception, module.exception
    if type(le) is not type(me):
        differences.append('exception types differ: listing %s, module %s' % (
            describe_outcome(listing), describe_outcome(module)))
        return differences
    in_listing = listing.entries and listing.entries[0][0] == LISTING_NAME
    # Binding failures: the module words them by its own rules on every
    # interpreter (test_binding holds it to them), the listing as the
    # interpreter binds a Python function.
    if not native:
        if not in_listing or not module.entries:
            if bool(in_listing) != bool(module.entries):
                differences.append('only one failed in binding')
            return differences
    elif not module.entries or module.entries[0][0] != 'speedup.py':
        differences.append('module made no traceback entry: %s' %
                           (module.entries,))
        return differences
    line = module.entries[0][1]
    name = module.entries[0][2].split(' (')[0]
    if native and name != 'library.speedup.' + function:
        differences.append('module entry names %r' % name)
    if not in_listing:
        # a binding failure: the listing never started its frame
        if line != hosts.DEFINITION_LINE[function]:
            differences.append('binding failure reported at line %d' % line)
        return differences
    expected_args = le.args
    if native and not PY3 and type(le) is ValueError and \
            le.args == (TOO_MANY,):
        expected_args = (TOO_MANY_MODULE,)
    if not same(expected_args, me.args):
        differences.append('exception arguments differ: listing %s, module %s'
                           % (describe_outcome(listing),
                              describe_outcome(module)))
    if line != listing.entries[0][1]:
        differences.append('failure reported at line %d, listing fails at '
                           'line %d (%s)' % (line, listing.entries[0][1],
                                             describe_outcome(listing)))
    if module.entries[1:] != listing.entries[1:]:
        differences.append('host frames differ: listing %s, module %s' % (
            listing.entries[1:], module.entries[1:]))
    return differences


def describe_outcome(outcome):
    if outcome.exception is None:
        return 'returned %s' % describe_value(outcome.result)
    line = outcome.entries[0][1] if outcome.entries else '?'
    return '%s%s at line %s' % (type(outcome.exception).__name__,
                                show(outcome.exception.args), line)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return '  at step %d: listing %r, module %r' % (i, x, y)
    longer, who = (a, 'listing') if len(a) > len(b) else (b, 'module')
    return '  after %d steps only the %s goes on: %r' % (
        min(len(a), len(b)), who, longer[min(len(a), len(b))])


class Result(object):
    """The two outcomes of one case, and their differences."""

    def __init__(self, seed, index, listing, module, native=True):
        self.seed = seed
        self.index = index
        self.listing = listing
        self.module = module
        # the differences in NaNs where two NaNs met, which are allowed
        self.allowed = []
        self.differences = compare(listing, module, native,
                                   lambda: nan_meetings(seed, index),
                                   self.allowed)

    @property
    def function(self):
        return self.listing.built.function

    @property
    def outcome(self):
        """'returned', 'raised' or 'binding' (as the listing saw it)."""
        if self.listing.exception is None:
            return 'returned'
        if not self.listing.entries:
            return 'binding'
        return 'raised'

    def report(self):
        return '\n'.join([
            'case %d of seed %d disagrees (replay: %s)' % (
                self.index, self.seed, replay_command(self.seed, self.index)),
            build(self.seed, self.index).describe(),
            '  listing: %s' % describe_outcome(self.listing),
            '  module:  %s' % describe_outcome(self.module)] +
            ['  - ' + d for d in self.differences])


def replay_command(seed, index):
    """The command that replays case `index` of campaign `seed` under the
    running interpreter, against the module the suite imports."""
    build_dir = os.environ.get('SPEEDUP_BUILD_DIR')
    return '%s%s tests/fuzz.py --seed %d --case %d' % (
        'SPEEDUP_BUILD_DIR=%s ' % build_dir if build_dir else '',
        'python2.7' if not PY3 else sys.executable, seed, index)


def run_case(seed, index, module=None, native=True):
    """Runs case `index` of campaign `seed` through the listing and the
    module (or another implementation of the three functions), each on
    fresh inputs."""
    if module is None:
        from library import speedup as module
    built = build(seed, index)
    listing_outcome = run_side(getattr(hosts.load_listing(), built.function),
                               built)
    module_outcome = run_side(getattr(module, built.function),
                              build(seed, index))
    return Result(seed, index, listing_outcome, module_outcome, native)
