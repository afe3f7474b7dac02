"""get_adjusted_flows: the access window, the sums, the shapes of the items it
unpacks, the calls it makes on host objects, how it fails, and what it leaves
of its arguments and their reference counts.

Where the Python listing can say what is right it is asked too: the two must
give equal results of equal types and raise the same exceptions (the listing's
too-many unpacking message has no "(expected 2)").
"""
import collections
import copy
import ctypes
import math
import sys
import unittest

import hosts
from hosts import (AnyKey, Either, FailureCase, HostError, Nth, RaisingItems,
                   form, nan, same)
from library import speedup

LISTING = hosts.load_listing()
PY3 = hosts.PY3
# long on 2.7; on Python 3, the one int type
LONG = hosts.integer_types[-1]
MAXINT = sys.maxsize if PY3 else sys.maxint
NAN_A, NAN_B = nan(0x1234), nan(0x5678)
# what a guard past the recursion limit raises
RECURSION_ERROR = hosts.RECURSION_ERROR
BOTH = (('module', speedup.get_adjusted_flows),
        ('listing', LISTING.get_adjusted_flows))

PARAMETERS = hosts.PARAMETERS['get_adjusted_flows']

K1 = ('n1', 'n2', 1)
K2 = ('n2', 'n3', 1)
K3 = ('n3', 'n4', 2)

TOO_MANY = 'too many values to unpack (expected 2)'
if PY3:
    NEED_1 = 'not enough values to unpack (expected 2, got 1)'
    NEED_0 = 'not enough values to unpack (expected 2, got 0)'
else:
    NEED_1 = 'need more than 1 value to unpack'
    NEED_0 = 'need more than 0 values to unpack'


def listing_message(message):
    """The listing's wording of one of the module's unpacking messages (on
    Python 3, the interpreter's, which the module's are)."""
    if PY3:
        return message
    return message.replace(' (expected 2)', '')


# Every raising host object raises this very instance, so that a test can
# tell the host's exception from one made on its way through the module.
HOST_ERROR = HostError('raised by the host')
# ... and the TypeError of a host's own __iter__
HOST_TYPE_ERROR = TypeError('raised by the host')


class NoIter(object):
    """An item whose iterator cannot be had: its __iter__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


class IterNone(object):
    """An item whose __iter__ is None: iter() of it raises the
    interpreter's TypeError."""
    __iter__ = None


def flows_bf(unit_flows, calls=None):
    """A flow function that returns `unit_flows`, noting its arguments."""
    def bf(b, node, amount):
        if calls is not None:
            calls.append((b, node, amount))
        return unit_flows
    return bf


def arguments(**given):
    """The seven arguments, by position: a call inside the access window
    unless `given` says otherwise."""
    args = dict(b=None, base_flows={K1: 1}, settings=hosts.settings_with(),
                year=2022, target_node=7, access_amount=0.5,
                bf=flows_bf({K1: 2, K2: 3}))
    args.update(given)
    return [args[name] for name in PARAMETERS]


class Flows(object):
    """A host mapping of flows: items() returns `items` (or what calling it
    gives), get() answers from `values`."""

    def __init__(self, items, values=None):
        self._items = items
        self._values = {} if values is None else values

    def items(self):
        return self._items() if callable(self._items) else self._items

    def get(self, key, default):
        return self._values.get(key, default)


class Verdicts(object):
    """A year whose comparisons give the objects it was made with."""

    def __init__(self, too_early, too_late):
        self.too_early = too_early
        self.too_late = too_late

    def __lt__(self, other):
        return self.too_early

    def __gt__(self, other):
        return self.too_late


class Untestable(object):
    """A comparison result whose truth value cannot be taken."""

    def __nonzero__(self):
        raise HOST_ERROR

    __bool__ = __nonzero__


def generated(values, fetched):
    """A generator item: notes every value it hands out, and 'end' when it
    is asked for more than it has."""
    for value in values:
        fetched.append(value)
        yield value
    fetched.append('end')


def failing_after(values):
    """A generator that yields `values`, then raises HOST_ERROR."""
    for value in values:
        yield value
    raise HOST_ERROR


class EndOfFlows(StopIteration):
    pass


class QuietEnd(object):
    """An iterator that ends by raising a subclass of StopIteration."""

    def __init__(self, values):
        self.values = list(values)

    def __iter__(self):
        return self

    def next(self):
        if not self.values:
            raise EndOfFlows()
        return self.values.pop(0)

    __next__ = next


class OtherPair(tuple):
    """A tuple whose own iterator yields other values than its elements."""

    def __iter__(self):
        return iter(('a', 'b'))


class PairList(list):
    pass


class Collider(object):
    """A key whose hash is that of K1; it logs its hashing and comparisons,
    and `answer` is what its __eq__ gives (or raises)."""

    def __init__(self, log, answer):
        self.log = log
        self.answer = answer

    def __hash__(self):
        self.log.append(('hash',))
        return hash(K1)

    def __eq__(self, other):
        self.log.append(('eq', other))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def null_result_function():
    """A builtin function that returns NULL without setting an exception."""
    method = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p,
                               ctypes.c_void_p)(lambda self, args: None)

    class MethodDef(ctypes.Structure):
        _fields_ = [('ml_name', ctypes.c_char_p), ('ml_meth', ctypes.c_void_p),
                    ('ml_flags', ctypes.c_int), ('ml_doc', ctypes.c_char_p)]

    definition = MethodDef(b'null_result', ctypes.cast(method, ctypes.c_void_p),
                           1, None)  # METH_VARARGS
    new = ctypes.pythonapi.PyCFunction_NewEx
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    # no self and no module: a function of its own
    function = new(ctypes.addressof(definition), None, None)
    # The function points into both: they live as long as the process.
    null_result_function.kept = (method, definition)
    return function


NULL_RESULT = null_result_function()


class AccessWindowTest(unittest.TestCase):

    # (case, first_year, last_year, year, inside the window)
    WINDOW = [
        ('below first_year', 2020, 2025, 2019, False),
        ('equal to first_year', 2020, 2025, 2020, True),
        ('inside', 2020, 2025, 2022, True),
        ('equal to last_year', 2020, 2025, 2025, True),
        ('above last_year', 2020, 2025, 2026, False),
        ('float year inside', 2020, 2025, 2024.5, True),
        ('float year just below', 2020, 2025, 2019.999, False),
        ('long year, long last_year', 2020, LONG(2025), LONG(2025), True),
        ('a year beyond 64 bits', 2020, 2025, 2 ** 64, False),
        ('bounds beyond 64 bits', -2 ** 64, 2 ** 70, 2022, True),
        ('first_year > last_year, between', 2025, 2020, 2022, False),
        ('first_year > last_year, at first_year', 2025, 2020, 2025, False),
        ('first_year > last_year, at last_year', 2025, 2020, 2020, False),
    ]

    def test_window(self):
        b, amount = object(), object()
        for name, fn in BOTH:
            for case, first, last, year, inside in self.WINDOW:
                label = '%s, %s' % (name, case)
                rec = hosts.Recorder()
                base = rec.mapping('base_flows', {K1: 10, K3: 30})
                unit = rec.mapping('unit_flows', {K1: 1, K2: 2})
                settings = rec.mapping('settings', {
                    'access_request': rec.mapping('access_request', {
                        'first_year': first, 'last_year': last})})
                calls = []
                result = fn(b, base, settings, year, 7, amount,
                            flows_bf(unit, calls))
                if inside:
                    self.assertIs(type(result), dict, label)
                    self.assertEqual(result, {K1: 11, K2: 2}, label)
                    self.assertEqual(len(calls), 1, label)
                    self.assertIs(calls[0][0], b, label)
                    self.assertEqual(calls[0][1], 6, label)
                    self.assertIs(calls[0][2], amount, label)
                else:
                    # Both bounds read, whatever the first comparison said;
                    # nothing else touched; the argument itself handed back.
                    self.assertIs(result, base, label)
                    self.assertEqual(calls, [], label)
                    self.assertEqual(rec.log, [
                        ('getitem', 'settings', 'access_request'),
                        ('getitem', 'access_request', 'first_year'),
                        ('getitem', 'settings', 'access_request'),
                        ('getitem', 'access_request', 'last_year'),
                    ], label)

    def test_outside_returns_any_base_flows_untouched(self):
        for name, fn in BOTH:
            for base in (None, 'flows', [], object()):
                result = fn(*arguments(base_flows=base, year=2030, bf=None))
                self.assertIs(result, base, '%s, %r' % (name, base))

    def test_comparison_results_judged_by_truth_value(self):
        # (too_early, too_late, inside): the objects the comparisons give.
        cases = [
            (True, Untestable(), False),
            (1, Untestable(), False),
            ('early', Untestable(), False),
            ([0], Untestable(), False),
            (0, 0, True),
            (None, False, True),
            ([], 0.0, True),
            (False, 2, False),
            (LONG(0), 'late', False),
        ]
        for name, fn in BOTH:
            for too_early, too_late, inside in cases:
                label = '%s, %r or %r' % (name, too_early, too_late)
                base = {K1: 1}
                result = fn(*arguments(base_flows=base,
                                       year=Verdicts(too_early, too_late)))
                if inside:
                    self.assertEqual(result, {K1: 3, K2: 3}, label)
                else:
                    self.assertIs(result, base, label)

    def test_binds_by_keyword(self):
        args = arguments()
        expected = speedup.get_adjusted_flows(*args)
        keywords = dict(zip(PARAMETERS, args))
        keywords[u'target_node'] = keywords.pop('target_node')
        self.assertEqual(speedup.get_adjusted_flows(**keywords), expected)
        self.assertEqual(speedup.get_adjusted_flows(*args[:3], **dict(
            zip(PARAMETERS[3:], args[3:]))), expected)


class SumsTest(unittest.TestCase):

    def assertSameFlows(self, result, expected, label):
        """Equal keys, values and value types (floats bit for bit)."""
        self.assertIs(type(result), dict, label)
        self.assertEqual(sorted(result, key=repr), sorted(expected, key=repr),
                         label)
        for key in expected:
            self.assertTrue(same(result[key], expected[key]), '%s, %r: %s, not %s'
                            % (label, key, form(result[key]), form(expected[key])))

    def test_keys_come_from_unit_flows(self):
        unit = {K1: 1, K2: 2.5, K3: LONG(7)}
        base = {K1: 10, ('base', 'only', 1): 99}
        for name, fn in BOTH:
            result = fn(*arguments(base_flows=base, bf=flows_bf(unit)))
            # Keys only in the base flows are left out; keys only in the
            # unit flows get their flow plus the integer 0.
            self.assertSameFlows(result, {K1: 11, K2: 2.5, K3: LONG(7)}, name)
            self.assertIsNot(result, unit, name)

    def test_value_types(self):
        missing = object()
        # (unit flow, base flow or missing, sum)
        cases = [
            (3, 4, 7),
            (MAXINT, 1, MAXINT + 1),
            (-MAXINT - 1, -1, -MAXINT - 2),
            (LONG(3), 4, LONG(7)),
            (2, 0.5, 2.5),
            (0.5, LONG(2), 2.5),
            (True, True, 2),
            (True, missing, 1),
            (3, missing, 3),
            (LONG(5), missing, LONG(5)),
            (2.5, missing, 2.5),
            (1j, 1, 1 + 1j),
            (2 ** 70, 1, 2 ** 70 + 1),
            (2 ** 64, -2 ** 64, LONG(0)),
            (2 ** 64, 0.5, 1.8446744073709552e19),
            (NAN_A, missing, NAN_A),
            (NAN_A, 1.0, NAN_A),
            (2, NAN_B, NAN_B),
            (NAN_A, NAN_B, Either(NAN_A, NAN_B)),
        ]
        for unit, base, total in cases:
            found = []
            for name, fn in BOTH:
                label = '%s, %s + %s' % (name, form(unit), form(base))
                base_flows = {} if base is missing else {K1: base}
                result = fn(*arguments(base_flows=base_flows,
                                       bf=flows_bf({K1: unit})))
                if isinstance(total, Either):
                    self.assertEqual(list(result), [K1], label)
                    self.assertTrue(total.holds(result[K1]),
                                    '%s: %s' % (label, form(result[K1])))
                    found.append(result[K1])
                else:
                    self.assertSameFlows(result, {K1: total}, label)
            # Where two NaNs meet, 2.7's listing and module give the same
            # one; on Python 3 the listing's may be the other.
            if found and not PY3:
                self.assertTrue(same(*found), [form(v) for v in found])
        for name, fn in BOTH:
            # The integer 0 is added, not left out: -0.0 + 0 is 0.0.
            result = fn(*arguments(base_flows={}, bf=flows_bf({K1: -0.0})))
            self.assertEqual(math.copysign(1.0, result[K1]), 1.0, name)

    def test_host_numbers(self):
        rec = hosts.Recorder()
        unit = hosts.recording_number(rec, 'u', 2)
        base = hosts.recording_number(rec, 'v', 3)
        for name, fn in BOTH:
            # Forward addition, and the reflected one when the unit flow is
            # a plain number.
            for u, v, sum_name in ((unit, 3, '(u + 3)'), (2, base, '(2 + v)'),
                                   (unit, base, '(u + v)')):
                result = fn(*arguments(base_flows={K1: v},
                                       bf=flows_bf({K1: u})))
                self.assertEqual(list(result.keys()), [K1], name)
                self.assertEqual((result[K1].name, result[K1].value),
                                 (sum_name, 5), name)

    def test_node_argument(self):
        rec = hosts.Recorder()
        # (target_node, node passed to bf)
        cases = [(7, 6), (LONG(7), LONG(6)), (7.5, 6.5), (True, 0), (0, -1),
                 (-MAXINT - 1, -MAXINT - 2), (2 ** 64, 2 ** 64 - 1),
                 (-2 ** 70, -2 ** 70 - 1)]
        for name, fn in BOTH:
            for target, node in cases:
                calls = []
                fn(*arguments(target_node=target, bf=flows_bf({}, calls)))
                self.assertEqual(calls[0][1], node, '%s, %r' % (name, target))
                self.assertIs(type(calls[0][1]), type(node),
                              '%s, %r' % (name, target))
            calls = []
            fn(*arguments(target_node=hosts.recording_number(rec, 'node', 4),
                          bf=flows_bf({}, calls)))
            self.assertEqual(calls[0][1].name, '(node - 1)', name)

    def test_bf_a_method_of_b(self):
        # bf read off a class (an unbound method on 2.7): b is its
        # instance, of that class or of a subclass
        class Model(hosts.FlowModel):
            pass
        for b in (hosts.FlowModel({K1: 2}), Model({K1: 2, K2: 0.5})):
            for bf in (hosts.FlowModel.flows, type(b).flows):
                for name, fn in BOTH:
                    result = fn(*arguments(b=b, base_flows={K1: 1},
                                           access_amount=3, bf=bf))
                    expected = dict((k, v * 3 + (k == K1))
                                    for k, v in b.unit_flows.items())
                    self.assertSameFlows(result, expected, '%s, %s' % (
                        name, type(b).__name__))

    def test_no_items_give_a_new_empty_dict(self):
        for name, fn in BOTH:
            for items in ([], (), iter([])):
                base = {K1: 1, K2: 2}
                result = fn(*arguments(base_flows=base,
                                       bf=flows_bf(Flows(items))))
                self.assertEqual(result, {}, name)
                self.assertIs(type(result), dict, name)
                self.assertIsNot(result, base, name)

    def test_later_duplicate_key_wins(self):
        for name, fn in BOTH:
            # unit_flows.get answers 1, 2, 3 in turn: K1 gets the third.
            answers = iter([1, 2, 3])

            class Changing(Flows):
                def get(self, key, default):
                    return next(answers)

            unit = Changing([(K1, 'first'), (K2, 'other'), (K1, 'second')])
            result = fn(*arguments(base_flows={K1: 100}, bf=flows_bf(unit)))
            self.assertEqual(result, {K1: 3 + 100, K2: 2}, name)

    def test_get_decides_not_items(self):
        class HostDict(dict):
            """A dict with its own items and get: neither may be bypassed."""

            def items(self):
                return [(K1, 'ignored'), (K2, None)]

            def get(self, key, default):
                return {K1: 5, K2: 6}.get(key, default) * 10

        class BaseDict(dict):
            def get(self, key, default):
                return 1

        for name, fn in BOTH:
            unit = HostDict({K3: 1000})
            result = fn(*arguments(base_flows=BaseDict({K1: 1000}),
                                   bf=flows_bf(unit)))
            self.assertEqual(result, {K1: 51, K2: 61}, name)


    def test_dict_look_ups_run_the_keys_own_code(self):
        # A stored key that collides with the looked-up one is compared with
        # its own __eq__, whose answer decides (or whose error fails the
        # call); a host key is hashed by each get and by the store.
        for answer in (True, False, 0, [], HOST_ERROR):
            outcomes = []
            for name, fn in BOTH:
                log = []
                base = {Collider(log, answer): 5}
                del log[:]
                try:
                    result = fn(*arguments(base_flows=base,
                                           bf=flows_bf({K1: 2})))
                except HostError as exc:
                    result = exc
                outcomes.append((result, log))
            self.assertEqual(outcomes[0], outcomes[1], repr(answer))
            if PY3 and not answer:
                # the probes of a look-up that goes on past the key can
                # meet its slot again, as the hash (which Python 3 seeds
                # anew for each run) has them do: compared once or more
                self.assertEqual(set(outcomes[0][1]), set([('eq', K1)]),
                                 repr(answer))
            else:
                self.assertEqual(outcomes[0][1], [('eq', K1)], repr(answer))
        outcomes = []
        for name, fn in BOTH:
            log = []
            key = Collider(log, False)
            unit, base = {key: 1, K1: 2}, {key: 10}
            del log[:]
            result = fn(*arguments(base_flows=base, bf=flows_bf(unit)))
            outcomes.append(list(log))
            self.assertEqual(result, {key: 11, K1: 2}, name)
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[0].count(('hash',)), 3)
        # the same with the host's object the last element of a tuple key,
        # in two exact dicts of floats: the tuple's hash runs its own
        outcomes = []
        for name, fn in BOTH:
            log = []
            key = (1, 2, Collider(log, False))
            unit, base = {key: 1.0, K1: 2.0}, {key: 10.0}
            del log[:]
            result = fn(*arguments(base_flows=base, bf=flows_bf(unit)))
            outcomes.append(list(log))
            self.assertEqual(result, {key: 11.0, K1: 2.0}, name)
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[0].count(('hash',)), 3)


class ItemShapesTest(unittest.TestCase):

    VALUES = {K1: 1, K2: 2, 'a': 3, 'b': 4}
    BASE = {K1: 10, 'a': 30}

    def run_items(self, fn, items):
        return fn(*arguments(base_flows=self.BASE,
                             bf=flows_bf(Flows(items, self.VALUES))))

    def test_shapes(self):
        # (case, items, result or (exception type, message))
        cases = [
            ('two-element lists', [[K1, 0], [K2, 0]], {K1: 11, K2: 2}),
            ('a two-character string', ['ab'], {'a': 33}),
            ('a tuple subclass, walked by its iterator',
             [OtherPair((K1, 0, 0))], {'a': 33}),
            ('a list subclass', [PairList([K2, 0])], {K2: 2}),
            ('a two-value iterator', lambda: [iter((K1, 0))], {K1: 11}),
            ('a 3-tuple', [(K1, 0, 0)], (ValueError, TOO_MANY)),
            ('a 3-list', [[K1, 0, 0]], (ValueError, TOO_MANY)),
            ('a three-character string', ['abc'], (ValueError, TOO_MANY)),
            ('a 1-tuple', [(K1,)], (ValueError, NEED_1)),
            ('a 1-list', [[K1]], (ValueError, NEED_1)),
            ('a one-character string', ['a'], (ValueError, NEED_1)),
            ('an empty tuple', [()], (ValueError, NEED_0)),
            ('an empty list', [[]], (ValueError, NEED_0)),
            ('an empty string', [''], (ValueError, NEED_0)),
            ('a short item after good ones', [(K1, 0), (K2, 0), (K1,)],
             (ValueError, NEED_1)),
            ('an iterator ending with a StopIteration subclass',
             lambda: [QuietEnd([K1])], (ValueError, NEED_1)),
        ]
        for name, fn in BOTH:
            for case, items, expected in cases:
                label = '%s, %s' % (name, case)
                if callable(items):
                    items = items()  # a fresh iterator for each call
                if isinstance(expected, dict):
                    self.assertEqual(self.run_items(fn, items), expected,
                                     label)
                    continue
                exc, tb = hosts.failure(self.run_items, fn, items)
                self.assertIs(type(exc), expected[0], label)
                if name == 'module':
                    self.assertEqual(str(exc), expected[1], label)
                    self.assertEqual(hosts.module_entry(tb)[1], 81, label)
                else:
                    self.assertEqual(str(exc), listing_message(expected[1]),
                                     label)

    def test_generator_item_is_asked_for_three_values(self):
        # (values, fetched, message or None)
        cases = [
            ((K1, 0), [K1, 0, 'end'], None),
            ((K1, 0, 'x', 'y', 'z'), [K1, 0, 'x'], TOO_MANY),
            ((K1,), [K1, 'end'], NEED_1),
            ((), ['end'], NEED_0),
        ]
        for name, fn in BOTH:
            for values, expected_fetched, message in cases:
                label = '%s, %r' % (name, values)
                fetched = []
                items = [generated(values, fetched)]
                if message is None:
                    self.assertEqual(self.run_items(fn, items), {K1: 11},
                                     label)
                else:
                    exc, tb = hosts.failure(self.run_items, fn, items)
                    self.assertIs(type(exc), ValueError, label)
                    self.assertEqual(str(exc), message if name == 'module'
                                     else listing_message(message), label)
                self.assertEqual(fetched, expected_fetched, label)

    def test_an_item_goes_once_its_iterator_is_had(self):
        # An item that is neither an exact tuple nor an exact list is let
        # go of as soon as its iterator exists, before its first value is
        # fetched, whether it then gives two values or fewer (the listing
        # lets go of it after its values: this order is the module's own).
        class Item(object):
            def __init__(self, values, fetched):
                self.values, self.fetched = values, fetched

            def __iter__(self):
                self.fetched.append('iter')
                return generated(self.values, self.fetched)

            def __del__(self):
                self.fetched.append('item gone')
        # (values, fetched, message or None)
        cases = [
            ((K1, 0), ['iter', 'item gone', K1, 0, 'end'], None),
            ((K1,), ['iter', 'item gone', K1, 'end'], NEED_1),
        ]
        for values, expected_fetched, message in cases:
            fetched = []
            items = lambda: (Item(values, fetched) for _ in range(1))
            if message is None:
                result = self.run_items(speedup.get_adjusted_flows, items)
                self.assertEqual(result, {K1: 11}, values)
            else:
                exc, tb = hosts.failure(self.run_items,
                                        speedup.get_adjusted_flows, items)
                self.assertEqual(str(exc), message, values)
                del exc, tb
            self.assertEqual(fetched, expected_fetched, values)

    def test_items_containers(self):
        growing = [(K1, 0)]
        shrinking = [(K1, 0), (K2, 0), ('a', 0)]

        class Changing(Flows):
            def get(self, key, default):
                # The list the walk is on changes under it.
                if key == K1 and len(growing) == 1:
                    growing.append(('a', 0))
                if key == K1 and len(shrinking) == 3:
                    del shrinking[1:]
                return Flows.get(self, key, default)

        cases = [
            ('a tuple', lambda: ((K1, 0), (K2, 0)), {K1: 11, K2: 2}),
            ('a generator', lambda: (p for p in [(K1, 0), ('b', 0)]),
             {K1: 11, 'b': 4}),
            ('an iterator ending with a StopIteration subclass',
             lambda: QuietEnd([(K2, 0)]), {K2: 2}),
            ('a list subclass, walked by its iterator',
             lambda: type('Odd', (list,), {
                 '__iter__': lambda self: iter([(K2, 0)])})([(K1, 0)]),
             {K2: 2}),
            ('a list growing during the walk', lambda: growing,
             {K1: 11, 'a': 33}),
            ('a list shrinking during the walk', lambda: shrinking,
             {K1: 11}),
        ]
        for name, fn in BOTH:
            for case, make, expected in cases:
                growing[:] = [(K1, 0)]
                shrinking[:] = [(K1, 0), (K2, 0), ('a', 0)]
                unit = Changing(make(), self.VALUES)
                result = fn(*arguments(base_flows=self.BASE,
                                       bf=flows_bf(unit)))
                self.assertEqual(result, expected, '%s, %s' % (name, case))


    def test_exact_dict_changed_during_the_walk(self):
        # base_flows.get changes the unit flows, an exact dict of one key,
        # as the walk over them is on (after the key's unit flow is read):
        # on 2.7 items() gave a list, which the walk goes on with; on
        # Python 3 a view of the dict, whose walk fails once the dict has
        # changed size.
        changed_size = (RuntimeError, 'dictionary changed size during '
                        'iteration')
        # (case, change, outcome on 2.7, on Python 3)
        cases = [
            ('a key added', lambda unit: unit.__setitem__(K3, 5),
             {K1: 11}, changed_size),
            ('the key removed', lambda unit: unit.pop(K1),
             {K1: 11}, changed_size),
            ('its value changed', lambda unit: unit.__setitem__(K1, 7),
             {K1: 11}, {K1: 11}),
            ('the key replaced by another', lambda unit: (
                unit.pop(K1), unit.__setitem__(K3, 5)),
             {K1: 11}, (RuntimeError, 'dictionary keys changed during '
                        'iteration')),
        ]

        class Changing(object):
            def __init__(self, unit, change):
                self.unit, self.change = unit, change

            def get(self, key, default):
                self.change(self.unit)
                return {K1: 10}.get(key, default)

        for case, change, before_3, expected in cases:
            if not PY3:
                expected = before_3
            for name, fn in BOTH:
                label = '%s, %s' % (name, case)
                unit = {K1: 1}
                a = arguments(base_flows=Changing(unit, change),
                              bf=flows_bf(unit))
                if isinstance(expected, dict):
                    self.assertEqual(fn(*a), expected, label)
                    continue
                exc, tb = hosts.failure(fn, *a)
                self.assertEqual((type(exc), str(exc)), expected, label)
                if name == 'module':
                    self.assertEqual(hosts.module_entry(tb)[1], 81, label)
                else:
                    self.assertEqual(hosts.listing_line(tb), 81, label)
                del exc, tb


class GrowsUnitFlows(object):
    """Base flows whose get adds the key 0 to the unit flows, an exact dict,
    as the walk over them is on; rewind() takes it out again."""

    def __init__(self, unit):
        self.unit = unit

    def rewind(self):
        self.unit.pop(0, None)

    def get(self, key, default):
        self.unit[0] = 0
        return default


def grown_args():
    unit = {K1: 1.0, K2: 2.0}
    return args(base_flows=GrowsUnitFlows(unit), bf=flows_bf(unit))


class HostCallsTest(unittest.TestCase):

    READS = [
        ('getitem', 'settings', 'access_request'),
        ('getitem', 'access_request', 'first_year'),
        ('number', '(year < first_year)'),
        ('getitem', 'settings', 'access_request'),
        ('getitem', 'access_request', 'last_year'),
        ('number', '(year > last_year)'),
        ('bool', '(year < first_year)'),
    ]

    def run_logged(self, fn, year, first=2020, last=2025):
        """Calls fn on recording hosts; returns the log, the result, and the
        keys in the order unit_flows.items() gives them."""
        rec = hosts.Recorder()
        b, amount = object(), object()
        settings = rec.mapping('settings', {
            'access_request': rec.mapping('access_request', {
                'first_year': hosts.recording_number(rec, 'first_year', first),
                'last_year': hosts.recording_number(rec, 'last_year', last),
            })})
        contents = {K1: hosts.recording_number(rec, 'u1', 1),
                    K2: hosts.recording_number(rec, 'u2', 2)}
        unit = rec.mapping('unit_flows', contents)
        base = rec.mapping('base_flows', {K1: 10, K3: 30})

        def bf(b_given, node, amount_given):
            self.assertIs(b_given, b)
            self.assertIs(amount_given, amount)
            rec.log.append(('call', 'bf', 'b', node.name, 'amount'))
            return unit

        year = hosts.recording_number(rec, 'year', year)
        target_node = hosts.recording_number(rec, 'target_node', 7)
        result = fn(b, base, settings, year, target_node, amount, bf)
        return rec.log, result, [k for k, _ in dict(contents).items()]

    def test_whole_log_inside(self):
        for name, fn in BOTH:
            log, result, order = self.run_logged(fn, 2022)
            expected = self.READS + [
                ('bool', '(year > last_year)'),
                ('number', '(target_node - 1)'),
                ('call', 'bf', 'b', '(target_node - 1)', 'amount'),
                ('getattr', 'unit_flows', 'items'),
                ('call', 'unit_flows.items'),
            ]
            for key in order:
                expected += [
                    ('getattr', 'unit_flows', 'get'),
                    ('call', 'unit_flows.get', key, 0),
                    ('getattr', 'base_flows', 'get'),
                    ('call', 'base_flows.get', key, 0),
                    ('number', {K1: '(u1 + 10)', K2: '(u2 + 0)'}[key]),
                ]
            self.assertEqual(log, expected, name)
            self.assertEqual(dict((k, v.name) for k, v in result.items()),
                             {K1: '(u1 + 10)', K2: '(u2 + 0)'}, name)

    def test_whole_log_outside(self):
        for name, fn in BOTH:
            log, result, _ = self.run_logged(fn, 2019)
            self.assertEqual(log, self.READS, name)
            log, result, _ = self.run_logged(fn, 2030)
            self.assertEqual(
                log, self.READS + [('bool', '(year > last_year)')], name)
            # With first_year above last_year both comparisons hold; the
            # second is not tested.
            log, result, _ = self.run_logged(fn, 2022, first=2025, last=2020)
            self.assertEqual(log, self.READS, name)


class RaisingGt(object):
    def __lt__(self, other):
        return False

    def __gt__(self, other):
        raise HOST_ERROR


def raising_bf(b, node, amount):
    return flows_for(node)


def flows_for(node):
    raise HOST_ERROR


class ItemsOnly(object):
    def items(self):
        return [(K1, 1)]


class RaisingGet(Flows):
    def get(self, key, default):
        raise HOST_ERROR


class NullGet(object):
    get = NULL_RESULT


class RaisingHash(object):
    def __hash__(self):
        raise HOST_ERROR


def args(**given):
    return tuple(arguments(**given))


def items_args(items, values=None):
    return args(bf=flows_bf(Flows(items, values)))


def failure_cases():
    """The function's failure table: every failing site a host can reach (the
    ones that need an allocation to fail are left out), most of them in
    several ways; fresh objects at every call. Rows of arguments() come
    first, with the host functions whose entries lie below the module's,
    then failures on a later item, then rows of the suite's common arguments
    (hosts.varied)."""
    Case = FailureCase
    defined = hosts.DEFINITION_LINE['get_adjusted_flows']
    # the binding's messages, the module's own on every interpreter
    count = 'get_adjusted_flows() takes exactly 7 positional arguments (%d given)'
    # a builtin's NULL without an exception, as the module's call reports it
    # (on Python 3 the interpreter's own call, checking the builtin's result)
    null = ('<built-in function null_result> returned NULL without setting an '
            'exception' if PY3 else 'NULL result without error in PyObject_Call')
    by_keyword = lambda names: lambda f, a: f(**dict(zip(names, a[1:])))
    later = 'on the second item, the first summed'
    # rows for some interpreters only, the others' None
    where = lambda holds, case: case if holds else None
    cases = [
        hosts.limit_at_caller_case('get_adjusted_flows', args(), ('<', 'bf()'), (71, 78),
                                   ('comparison', 'frame'), inner=()),
        Case('binding: count', defined, TypeError, args(), count % 6,
             call=lambda f, a: f(*a[:6]), listing=False, inner=(),
             about='six positional arguments'),
        Case('binding: count', defined, TypeError, args(), count % 8,
             call=lambda f, a: f(*a + (None,)), listing=False, inner=(),
             about='eight positional arguments'),
        Case('binding: count', defined, TypeError, args(), count % 0,
             call=lambda f, a: f(**dict(zip(PARAMETERS[1:], a[1:]))),
             listing=False, inner=(), about='keywords, b missing'),
        Case('binding: year missing', defined, TypeError, args(), count % 3,
             call=lambda f, a: f(*a[:3], **dict(zip(PARAMETERS[4:], a[4:]))),
             listing=False, inner=(), about='keywords, year missing'),
        Case('binding: bf missing', defined, TypeError, args(), count % 6,
             call=lambda f, a: f(*a[:5], access_amount=0), listing=False,
             inner=(), about='keywords, bf missing'),
        Case('binding: keywords', defined, TypeError, args(),
             "get_adjusted_flows() got an unexpected keyword argument 'rate'",
             call=lambda f, a: f(*a, rate=1), listing=False, inner=(),
             about='an unexpected keyword'),
        Case('binding: keywords', defined, TypeError, args(),
             "get_adjusted_flows() got multiple values for keyword argument "
             "'b'", call=lambda f, a: f(*a, b=1), listing=False, inner=(),
             about='b given twice'),
        Case('access_request (71)', 71, KeyError, args(settings={}), inner=(),
             about='settings without access_request'),
        Case('first_year', 71, KeyError,
             args(settings={'access_request': {'last_year': 2025}}), inner=(),
             about='access_request without first_year'),
        Case('<', 71, TypeError, args(year=1j), inner=(),
             about='year < first_year fails'),
        Case('access_request (72)', 72, HOST_ERROR,
             args(settings=Nth(hosts.settings_with(), 2, HOST_ERROR)),
             inner=('__getitem__',), about='settings fails the second time'),
        Case('last_year', 72, KeyError,
             args(settings={'access_request': {'first_year': 2020}}, year=2019),
             inner=(), about='access_request without last_year, early year'),
        Case('>', 72, HOST_ERROR, args(year=RaisingGt()), inner=('__gt__',),
             about='year > last_year fails'),
        Case('truth of too_early', 73, HOST_ERROR,
             args(year=Verdicts(Untestable(), True)), inner=('__nonzero__',)),
        Case('truth of too_late', 73, HOST_ERROR,
             args(year=Verdicts(0, Untestable())), inner=('__nonzero__',)),
        Case('target_node - 1', 78, TypeError, args(target_node='n7', bf=None),
             inner=()),
        Case('bf()', 78, HOST_ERROR, args(bf=raising_bf),
             inner=('raising_bf', 'flows_for'), about='bf raises'),
        Case('bf()', 78, TypeError, args(bf=None), inner=(),
             about='bf cannot be called'),
        Case('bf()', 78, TypeError, args(bf=lambda b: {}), inner=(),
             about='bf takes other arguments'),
        where(not PY3, Case(
            'bf()', 78, TypeError, args(bf=hosts.FlowModel.flows), inner=(),
            about='bf an unbound method, b no instance of its class')),
        Case('bf()', 78, SystemError, args(bf=NULL_RESULT), null, inner=(),
             about='bf returns NULL without an exception'),
        Case('items', 81, AttributeError, args(bf=flows_bf(5)), inner=(),
             about='unit_flows without items'),
        Case('items()', 81, HOST_ERROR,
             args(bf=flows_bf(RaisingItems(HOST_ERROR))), inner=('items',)),
        Case('items()', 81, TypeError,
             args(bf=flows_bf(type('Plain', (), {'items': 5})())), inner=(),
             about='items cannot be called'),
        Case('items()', 81, SystemError,
             args(bf=flows_bf(type('Null', (), {'items': NULL_RESULT})())),
             null, inner=(), about='items returns NULL without an exception'),
        Case('iter(items())', 81, TypeError, items_args(5), inner=(),
             about='items gives something that cannot be iterated'),
        Case('next(items())', 81, HOST_ERROR,
             items_args(lambda: failing_after([(K1, 0)]), {K1: 1}),
             inner=('failing_after',), about='the walk over items raises'),
        # (on 2.7 items() of a dict is a list: the walk goes on)
        where(PY3, Case('next(items())', 81, RuntimeError, grown_args(),
                        inner=(), about='the unit flows grown by the walk')),
        Case('unpack: length', 81, ValueError, items_args([(K1, 0, 0)]),
             TOO_MANY, inner=(), about='an item of length 3'),
        Case('unpack: iter', 81, TypeError, items_args([5]), inner=(),
             about='an item that cannot be iterated'),
        # the item has an __iter__: its own TypeError comes through
        Case('unpack: iter', 81, HOST_TYPE_ERROR,
             items_args([NoIter(HOST_TYPE_ERROR)]), inner=('__iter__',),
             about="an item whose __iter__ raises TypeError"),
        Case('unpack: iter', 81, TypeError, items_args([IterNone()]),
             inner=(), about='an item whose __iter__ is None'),
        Case('unpack: third', 81, HOST_ERROR,
             items_args(lambda: [failing_after([K1, 0])], {K1: 1}),
             inner=('failing_after',),
             about='an item whose third fetch raises'),
        Case('unpack: short', 81, ValueError,
             items_args(lambda: [iter([K1])]), NEED_1, inner=(),
             about='an item with one value'),
        Case('unpack: short', 81, HOST_ERROR,
             items_args(lambda: [failing_after([])]), inner=('failing_after',),
             about='an item whose first fetch raises'),
        Case('unit_flows.get', 82, AttributeError,
             args(bf=flows_bf(ItemsOnly())), inner=()),
        Case('unit_flows.get()', 82, HOST_ERROR,
             args(bf=flows_bf(RaisingGet([(K1, 0)]))), inner=('get',)),
        Case('base_flows.get', 82, AttributeError, args(base_flows=5),
             inner=()),
        Case('base_flows.get()', 82, HOST_ERROR,
             args(base_flows=RaisingGet([])), inner=('get',)),
        Case('base_flows.get()', 82, SystemError, args(base_flows=NullGet()),
             null, inner=(), about='get returns NULL without an exception'),
        Case('base_flows.get()', 82, HOST_ERROR,
             # its log keeps nothing: the case is called many times
            args(base_flows={Collider(collections.deque(maxlen=0), HOST_ERROR): 5}),
            inner=('__eq__',),
             about='a colliding key of base_flows fails to compare'),
        Case('unit_flows.get()', 82, TypeError, args(bf=flows_bf(type(
            'Listed', (dict,), {'items': lambda self: [([K1], 0)]})())),
            inner=(), about='a dict key that cannot be hashed in get'),
        Case('+', 82, TypeError, args(bf=flows_bf({K1: 'flow'})), inner=(),
             about='the flows do not add'),
        # two exact dicts, whose entries the module may sum directly: the
        # failure is the walk's
        Case('+', 82, OverflowError,
             args(base_flows={K1: 10 ** 400}, bf=flows_bf({K1: 1.0})),
             inner=(), about='a long too large for a float'),
        Case('+', 82, OverflowError,
             args(base_flows={K1: 1.0, K2: 2.0},
                  bf=flows_bf({K1: 0.5, K2: 10 ** 400})),
             inner=(), about='a long too large for a float, after a sum'),
        Case('store', 82, TypeError, args(
            base_flows=AnyKey(1), bf=flows_bf(Flows([([K1], 0)], AnyKey(2)))),
            inner=(), about='the sum cannot be stored under a list'),
        Case('store', 82, HOST_ERROR, args(
            base_flows=AnyKey(1),
            bf=flows_bf(Flows([(RaisingHash(), 0)], AnyKey(2)))),
            inner=('__hash__',), about='the key raises when hashed for the store'),
        Case('+', 82, TypeError, items_args([(K1, 0), (K2, 0)],
                                            {K1: 1, K2: 'flow'}),
             inner=(), about=later),

        Case('+', 82, HOST_ERROR, items_args(
            [(K1, 0), (K2, 0)], {K1: 1, K2: hosts.odd_number(add=HOST_ERROR)}),
            inner=('answer',), about=later),
        Case('unpack: length', 81, ValueError,
             items_args([(K1, 0), (K2,)], {K1: 1}), NEED_1, inner=(),
             about=later),
        Case('unpack: length', 81, ValueError,
             items_args([(K1, 0), [K2, 0, 0]], {K1: 1}), TOO_MANY, inner=(),
             about=later + ', a list'),
        Case('unpack: length', 81, ValueError, args(
            base_flows={K1: 4.0, K2: 7},
            bf=flows_bf(Flows([(K1, 0), (K2,)], {K1: 1.5, K2: 2.25}))),
            NEED_1, inner=(), about=later + ', float flows'),
    ] + hosts.binding_cases('get_adjusted_flows') + get_adjusted_flows_cases()
    return [case for case in cases if case is not None]


def get_adjusted_flows_cases():
    """Rows of the suite's common arguments, which read everything."""
    def case(step, line, error, message=None, **changes):
        return FailureCase(step, line, error,
                           hosts.varied('get_adjusted_flows', **changes),
                           message=message)

    Returning, GivesItems, FlowsOf = hosts.Returning, hosts.GivesItems, hosts.FlowsOf
    Pair, odd, k1 = hosts.Pair, hosts.odd_number, hosts.K1
    return [
        case('access_request (71)', 71, KeyError, settings={'other': 1}),
        case('first_year', 71, KeyError, settings={'access_request': {}}),
        case('<', 71, TypeError, year=1j),
        case('access_request (72)', 72, HostError,
             settings=Nth(hosts.settings_with(), 2)),
        case('last_year', 72, KeyError,
             settings={'access_request': {'first_year': 2020}}),
        case('>', 72, HostError, year=odd(lt=False, gt=HostError())),
        case('truth of too_early', 73, HostError,
             year=odd(lt=odd(nonzero=HostError()), gt=False)),
        case('truth of too_late', 73, HostError,
             year=odd(lt=False, gt=odd(nonzero=HostError()))),
        case('target_node - 1', 78, TypeError, target_node='x'),
        case('bf()', 78, TypeError, bf=5),
        case('bf()', 78, HostError, bf=hosts.Raises()),
        case('items', 81, AttributeError, bf=Returning(hosts.Record())),
        case('items()', 81, HostError,
             bf=Returning(RaisingItems(HostError('items')))),
        case('iter(items())', 81, TypeError, bf=Returning(GivesItems(5))),
        case('next(items())', 81, HostError,
             bf=Returning(FlowsOf(hosts.FailingIteration((k1, 1.0)), {}.get))),
        case('unpack: length', 81, ValueError, message=TOO_MANY,
             bf=Returning(GivesItems([(k1, 1.0, 2)]))),
        case('unpack: length', 81, ValueError, message=NEED_1,
             bf=Returning(GivesItems([(k1,)]))),
        case('unpack: length', 81, ValueError, message=NEED_0,
             bf=Returning(GivesItems([[]]))),
        case('unpack: iter', 81, TypeError, bf=Returning(GivesItems([5]))),
        case('unpack: third', 81, ValueError, message=TOO_MANY,
             bf=Returning(GivesItems([Pair([k1, 1.0, 2])]))),
        case('unpack: third', 81, HostError,
             bf=Returning(GivesItems([Pair([k1, 1.0], HostError)]))),
        case('unpack: short', 81, ValueError, message=NEED_1,
             bf=Returning(GivesItems([Pair([k1])]))),
        case('unpack: short', 81, HostError,
             bf=Returning(GivesItems([Pair([], HostError)]))),
        case('unit_flows.get', 82, AttributeError,
             bf=Returning(GivesItems([(k1, 1.0)]))),
        case('unit_flows.get()', 82, HostError,
             bf=Returning(FlowsOf([(k1, 1.0)], hosts.Raises()))),
        case('base_flows.get', 82, AttributeError, base_flows=hosts.Record()),
        case('base_flows.get()', 82, HostError,
             base_flows=hosts.Raising(HostError())),
        case('+', 82, TypeError, bf=Returning({k1: 'x'})),
        case('store', 82, TypeError,
             bf=Returning(FlowsOf([([1], 1.0)], AnyKey(1.0).get)),
             base_flows=AnyKey(2.0)),
    ]


class FailuresTest(unittest.TestCase):

    def test_failure_table(self):
        hosts.check_failures(self, 'get_adjusted_flows', failure_cases)

    def test_depths_at_which_calls_meet_the_recursion_limit(self):
        with hosts.host_settings(hosts.settings_with()):
            hosts.check_recursion_depths(self, 'get_adjusted_flows', args())

    def test_recursion_guard_of_the_call_of_bf(self):
        # The subtraction lowers the recursion limit to the depth of the
        # call, after the comparisons (which have a guard of their own) and
        # just before bf is called. The limit is back before the exception
        # is caught (and normalised) one frame further out. The module has
        # no frame of its own: its call of bf enters the guard of a call
        # (where the limit counts calls in C, on 2.7 and 3.11), and a
        # Python function's own frame enters its guard. So for a Python
        # function the module meets the limit where the listing, one frame
        # deeper but calling bf with no guard of the call, does; for a type
        # (its call slot guarded in both) one level further down.
        class Node(object):
            def __init__(self, limit):
                self.limit = limit

            def __sub__(self, other):
                hosts._set_recursion_limit(self.limit)
                return 6

        def no_items(b, node, amount):
            return None

        c_calls_counted = sys.version_info[:2] in ((2, 7), (3, 11))
        # (bf, its arguments b and access_amount, the message's suffix, the
        # levels the module meets the limit below the listing)
        # (the module's own call is a level of the limit's on 3.11 alone,
        # the listing's frame on all)
        bfs = [(no_items, None, 0.5, '', int(hosts.FRAMES_COUNTED_APART))]
        if c_calls_counted:
            bfs += [(slice, None, 0.5, ' while calling a Python object', int(not PY3))]

        def failing_limit(fn, bf, b, amount, top):
            """The highest limit at which the call fails, its exception and
            traceback. The call is by position, as a host writes it (on 2.7
            a call through *args enters a guard for a Python function that
            a builtin does not enter)."""
            for limit in range(top, 0, -1):
                a = arguments(b=b, target_node=Node(limit), bf=bf,
                              access_amount=amount)
                # the limit back before the exception is matched (and
                # normalised)
                try:
                    try:
                        fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6])
                    finally:
                        sys.setrecursionlimit(saved)
                except AttributeError:
                    continue  # the call of bf passed: its result has no items
                except RuntimeError:
                    exc, tb = sys.exc_info()[1:]
                    return limit, exc, tb
            self.fail('%s: no recursion error' % bf)

        saved = sys.getrecursionlimit()
        top = hosts.recursion_depth() + 40
        for bf, b, amount, suffix, below in bfs:
            limits = {}
            for name, fn in BOTH:
                label = '%s, %s' % (name, bf.__name__)
                limit, exc, tb = failing_limit(fn, bf, b, amount, top)
                self.assertLess(limit, top, label)
                limits[name] = limit
                self.assertIs(type(exc), RECURSION_ERROR, label)
                self.assertEqual(str(exc), 'maximum recursion depth exceeded'
                                 + suffix, label)
                if name == 'module':
                    self.assertEqual(hosts.module_entry(tb)[1], 78, label)
                else:
                    self.assertEqual(hosts.listing_line(tb), 78, label)
                hosts.release_traceback(exc)
                del exc, tb
            self.assertEqual(limits['module'], limits['listing'] - below,
                             (bf.__name__, limits))


class ArgumentsTest(unittest.TestCase):

    def test_no_argument_changed(self):
        def make():
            return dict(b=[1, [2]], base_flows={K1: 1.5, K3: [3]},
                        settings=hosts.settings_with(),
                        target_node=7, access_amount=[0.5])
        unit = {K1: 2, K2: 4.5, K3: 1}
        for name, fn in BOTH:
            for case, year, unit_flows in (
                    ('inside', 2022, unit), ('outside', 2030, unit),
                    ('failing at the add', 2022, {K1: 2, K3: 1}),
                    ('failing at the unpack',
                     2022, Flows([(K1, 0), (K2,)], unit))):
                given = make()
                before = copy.deepcopy(given)
                unit_before = copy.deepcopy(unit)
                given['bf'] = flows_bf(unit_flows)
                given['year'] = year
                try:
                    fn(*[given[p] for p in PARAMETERS])
                except (TypeError, ValueError):
                    pass
                del given['bf'], given['year']
                self.assertEqual(given, before, '%s, %s' % (name, case))
                self.assertEqual(unit, unit_before, '%s, %s' % (name, case))


class Held(object):
    """An object whose reference count the hygiene test watches."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class HeldVerdict(Held):
    def __init__(self, name, truth):
        Held.__init__(self, name)
        self.truth = truth

    def __nonzero__(self):
        if self.truth is None:
            raise HOST_ERROR
        return self.truth

    __bool__ = __nonzero__


class HeldYear(Held):
    """Comparisons give verdicts the year holds."""

    def __init__(self, name, too_early, too_late):
        Held.__init__(self, name)
        self.too_early, self.too_late = too_early, too_late

    def __lt__(self, other):
        return self.too_early

    def __gt__(self, other):
        return self.too_late


class HeldNode(Held):
    def __init__(self, name, node):
        Held.__init__(self, name)
        self.node = node

    def __sub__(self, other):
        return self.node


class HeldFlow(Held):
    """A flow whose sums are flows it holds."""

    def __init__(self, name, total):
        Held.__init__(self, name)
        self.total = total

    def __add__(self, other):
        return self.total


class ReferencesTest(unittest.TestCase):

    def test_reference_counts_unchanged(self):
        held = {}

        def hold(obj, name):
            held[name] = obj
            return obj

        b = hold(Held('b'), 'b')
        amount = hold(Held('amount'), 'amount')
        node = hold(Held('node'), 'node')
        target = hold(HeldNode('target_node', node), 'target_node')
        no, yes = hold(HeldVerdict('no', False), 'no'), hold(
            HeldVerdict('yes', True), 'yes')
        untestable = hold(HeldVerdict('untestable', None), 'untestable')
        inside = hold(HeldYear('inside', no, no), 'inside')
        early = hold(HeldYear('early', yes, untestable), 'early')
        late = hold(HeldYear('late', no, yes), 'late')
        k1, k2 = hold(('k', 1), 'k1'), hold(('k', 2), 'k2')
        sum1, sum2 = hold(Held('sum1'), 'sum1'), hold(Held('sum2'), 'sum2')
        u1, u2 = hold(HeldFlow('u1', sum1), 'u1'), hold(HeldFlow('u2', sum2),
                                                         'u2')
        v1 = hold(Held('v1'), 'v1')
        unit = hold({k1: u1, k2: u2}, 'unit')
        base = hold({k1: v1}, 'base')
        f1, f2, f3 = hold(1.5, 'f1'), hold(2.25, 'f2'), hold(4.0, 'f3')
        float_unit = hold({k1: f1, k2: f2}, 'float_unit')
        float_base = hold({k1: f3, k2: 7}, 'float_base')
        settings = hold(hosts.settings_with(), 'settings')
        access_request = hold(settings['access_request'], 'access_request')
        first, last = hold(access_request['first_year'], 'first_year'), hold(
            access_request['last_year'], 'last_year')
        bfs = {}
        for name, flows in (('unit', unit), ('float_unit', float_unit)):
            bfs[name] = hold(flows_bf(flows), 'bf ' + name)
        fn = speedup.get_adjusted_flows
        successes = [
            (b, base, settings, inside, target, amount, bfs['unit']),
            (b, base, settings, early, target, amount, bfs['unit']),
            (b, base, settings, late, target, amount, bfs['unit']),
            (b, float_base, settings, inside, target, amount,
             bfs['float_unit']),
        ]
        # The calls that succeed, and the failure table, many times over.
        hosts.check_reference_counts(
            self, fn, hosts.settings_with(),
            [lambda args=args: args for args in successes], failure_cases(),
            objects=held.values())

        # A result holds one reference, and base_flows handed back gains
        # exactly the one the caller gets.
        result = fn(*successes[0])
        self.assertEqual(sys.getrefcount(result), 2)
        self.assertEqual(result, {k1: sum1, k2: sum2})
        count = sys.getrefcount(base)
        result = fn(*successes[1])
        self.assertEqual(sys.getrefcount(base), count + 1)
        del result
        self.assertEqual(sys.getrefcount(base), count)


if __name__ == '__main__':
    unittest.main()
