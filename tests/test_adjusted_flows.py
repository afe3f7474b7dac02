"""get_adjusted_flows: the access window, the sums, the shapes of the items it
unpacks, the calls it makes on host objects, how it fails, and what it leaves
of its arguments and their reference counts.

Where the Python listing can say what is right it is asked too: the two must
give equal results of equal types and raise the same exceptions (the listing's
too-many unpacking message has no "(expected 2)").
"""
import copy
import ctypes
import math
import re
import sys
import unittest

import hosts
from library import speedup

LISTING = hosts.load_listing()
BOTH = (('module', speedup.get_adjusted_flows),
        ('listing', LISTING.get_adjusted_flows))

PARAMETERS = ('b', 'base_flows', 'settings', 'year', 'target_node',
              'access_amount', 'bf')

K1 = ('n1', 'n2', 1)
K2 = ('n2', 'n3', 1)
K3 = ('n3', 'n4', 2)

TOO_MANY = 'too many values to unpack (expected 2)'
NEED_1 = 'need more than 1 value to unpack'
NEED_0 = 'need more than 0 values to unpack'


def listing_message(message):
    """The listing's wording of one of the module's unpacking messages."""
    return message.replace(' (expected 2)', '')


class HostError(Exception):
    pass


# Every raising host object raises this very instance, so that a test can
# tell the host's exception from one made on its way through the module.
HOST_ERROR = HostError('raised by the host')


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


class AnyKey(object):
    """A mapping whose get gives `value` for any key, without hashing it."""

    def __init__(self, value):
        self.value = value

    def get(self, key, default):
        return self.value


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

    definition = MethodDef('null_result', ctypes.cast(method, ctypes.c_void_p),
                           1, None)  # METH_VARARGS
    new = ctypes.pythonapi.PyCFunction_NewEx
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.py_object]
    function = new(ctypes.addressof(definition), None, None)
    # The function points into both: they live as long as the process.
    null_result_function.kept = (method, definition)
    return function


NULL_RESULT = null_result_function()


def entries(tb):
    return [(t.tb_frame.f_code.co_filename, t.tb_lineno,
             t.tb_frame.f_code.co_name) for t in hosts.walk_traceback(tb)]


def names_after(tb, is_entry):
    """The function names of the entries below the one `is_entry` picks."""
    listed = entries(tb)
    positions = [i for i, e in enumerate(listed) if is_entry(e)]
    assert len(positions) == 1, listed
    return tuple(e[2] for e in listed[positions[0] + 1:])


def is_module_entry(entry):
    return hosts.is_module_entry(entry)


def is_listing_entry(entry):
    return entry[0] == hosts.LISTING and entry[2] == 'get_adjusted_flows'


DECORATED = re.compile(r'^library\.speedup\.get_adjusted_flows '
                       r'\(speedup\.\w+:([1-9][0-9]*)\)$')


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
        ('long year, long last_year', 2020, 2025L, 2025L, True),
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
            (0L, 'late', False),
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

    def test_docstring(self):
        self.assertEqual(speedup.get_adjusted_flows.__doc__,
                         LISTING.get_adjusted_flows.__doc__)


class SumsTest(unittest.TestCase):

    def assertSameFlows(self, result, expected, label):
        """Equal keys, values and value types."""
        self.assertIs(type(result), dict, label)
        self.assertEqual(result, expected, label)
        for key in expected:
            self.assertIs(type(result[key]), type(expected[key]),
                          '%s, %r' % (label, key))

    def test_keys_come_from_unit_flows(self):
        unit = {K1: 1, K2: 2.5, K3: 7L}
        base = {K1: 10, ('base', 'only', 1): 99}
        for name, fn in BOTH:
            result = fn(*arguments(base_flows=base, bf=flows_bf(unit)))
            # Keys only in the base flows are left out; keys only in the
            # unit flows get their flow plus the integer 0.
            self.assertSameFlows(result, {K1: 11, K2: 2.5, K3: 7L}, name)
            self.assertIsNot(result, unit, name)

    def test_value_types(self):
        missing = object()
        # (unit flow, base flow or missing, sum)
        cases = [
            (3, 4, 7),
            (sys.maxint, 1, sys.maxint + 1),
            (-sys.maxint - 1, -1, -sys.maxint - 2),
            (3L, 4, 7L),
            (2, 0.5, 2.5),
            (0.5, 2L, 2.5),
            (True, True, 2),
            (True, missing, 1),
            (3, missing, 3),
            (5L, missing, 5L),
            (2.5, missing, 2.5),
            (1j, 1, 1 + 1j),
        ]
        for name, fn in BOTH:
            for unit, base, total in cases:
                label = '%s, %r + %r' % (name, unit, base)
                base_flows = {} if base is missing else {K1: base}
                result = fn(*arguments(base_flows=base_flows,
                                       bf=flows_bf({K1: unit})))
                self.assertSameFlows(result, {K1: total}, label)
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
                self.assertEqual(result.keys(), [K1], name)
                self.assertEqual((result[K1].name, result[K1].value),
                                 (sum_name, 5), name)

    def test_node_argument(self):
        rec = hosts.Recorder()
        # (target_node, node passed to bf)
        cases = [(7, 6), (7L, 6L), (7.5, 6.5), (True, 0), (0, -1),
                 (-sys.maxint - 1, -sys.maxint - 2)]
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


class Once(object):
    """A settings mapping that answers its first subscript only."""

    def __init__(self, contents):
        self.contents = contents
        self.used = False

    def __getitem__(self, key):
        if self.used:
            raise HOST_ERROR
        self.used = True
        return self.contents[key]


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


class RaisingItems(object):
    def items(self):
        raise HOST_ERROR


class RaisingGet(Flows):
    def get(self, key, default):
        raise HOST_ERROR


class NullGet(object):
    get = NULL_RESULT


class RaisingHash(object):
    def __hash__(self):
        raise HOST_ERROR


def call_with(**given):
    return lambda fn: fn(*arguments(**given))


def call_items(items, values=None):
    return call_with(bf=flows_bf(Flows(items, values)))


# (provocation, site, a function making the call, the exception: its type,
# or the host's very instance, the module's own message or None, the source
# line, the names of the host functions whose entries lie below the module's)
FAILURES = [
    ('six positional arguments', '65 count',
     lambda fn: fn(*arguments()[:6]), TypeError,
     'get_adjusted_flows() takes exactly 7 positional arguments (6 given)',
     65, ()),
    ('eight positional arguments', '65 count',
     lambda fn: fn(*arguments() + [None]), TypeError,
     'get_adjusted_flows() takes exactly 7 positional arguments (8 given)',
     65, ()),
    ('keywords, b missing', '65 count',
     lambda fn: fn(**dict(zip(PARAMETERS[1:], arguments()[1:]))), TypeError,
     'get_adjusted_flows() takes exactly 7 positional arguments (0 given)',
     65, ()),
    ('keywords, year missing', '65 missing year',
     lambda fn: fn(*arguments()[:3], **dict(zip(PARAMETERS[4:],
                                                arguments()[4:]))), TypeError,
     'get_adjusted_flows() takes exactly 7 positional arguments (3 given)',
     65, ()),
    ('keywords, bf missing', '65 missing bf',
     lambda fn: fn(*arguments()[:5], access_amount=0), TypeError,
     'get_adjusted_flows() takes exactly 7 positional arguments (6 given)',
     65, ()),
    ('an unexpected keyword', '65 keywords',
     lambda fn: fn(*arguments(), rate=1), TypeError,
     "get_adjusted_flows() got an unexpected keyword argument 'rate'",
     65, ()),
    ('b given twice', '65 keywords',
     lambda fn: fn(*arguments(), b=1), TypeError,
     "get_adjusted_flows() got multiple values for keyword argument 'b'",
     65, ()),
    ('settings without access_request', '71 settings',
     call_with(settings={}), KeyError, None, 71, ()),
    ('access_request without first_year', '71 first_year',
     call_with(settings={'access_request': {'last_year': 2025}}), KeyError,
     None, 71, ()),
    ('year < first_year fails', '71 compare',
     call_with(year=1j), TypeError, None, 71, ()),
    ('settings fails the second time', '72 settings',
     lambda fn: fn(*arguments(settings=Once(hosts.settings_with()))),
     HOST_ERROR, None, 72,
     ('__getitem__',)),
    ('access_request without last_year, for an early year', '72 last_year',
     call_with(settings={'access_request': {'first_year': 2020}}, year=2019),
     KeyError, None, 72, ()),
    ('year > last_year fails', '72 compare',
     call_with(year=RaisingGt()), HOST_ERROR, None, 72, ('__gt__',)),
    ('truth value of too_early fails', '73 too_early',
     call_with(year=Verdicts(Untestable(), True)), HOST_ERROR, None, 73,
     ('__nonzero__',)),
    ('truth value of too_late fails', '73 too_late',
     call_with(year=Verdicts(0, Untestable())), HOST_ERROR, None, 73,
     ('__nonzero__',)),
    ('target_node - 1 fails', '78 subtract',
     call_with(target_node='n7', bf=None), TypeError, None, 78, ()),
    ('bf raises', '78 call', call_with(bf=raising_bf), HOST_ERROR, None, 78,
     ('raising_bf', 'flows_for')),
    ('bf cannot be called', '78 call', call_with(bf=None), TypeError, None,
     78, ()),
    ('bf takes other arguments', '78 call', call_with(bf=lambda b: {}),
     TypeError, None, 78, ()),
    ('bf returns NULL without an exception', '78 call',
     call_with(bf=NULL_RESULT), SystemError,
     'NULL result without error in PyObject_Call', 78, ()),
    ('unit_flows without items', '81 items attribute',
     call_with(bf=flows_bf(5)), AttributeError, None, 81, ()),
    ('items raises', '81 items call',
     call_with(bf=flows_bf(RaisingItems())), HOST_ERROR, None, 81,
     ('items',)),
    ('items cannot be called', '81 items call',
     call_with(bf=flows_bf(type('Plain', (), {'items': 5})())), TypeError,
     None, 81, ()),
    ('items returns NULL without an exception', '81 items call',
     call_with(bf=flows_bf(type('Null', (), {'items': NULL_RESULT})())),
     SystemError, 'NULL result without error in PyObject_Call', 81, ()),
    ('items gives something that cannot be iterated', '81 walk start',
     call_items(5), TypeError, None, 81, ()),
    ('the walk over items raises', '81 walk next',
     call_items(lambda: failing_after([(K1, 0)]), {K1: 1}), HOST_ERROR, None,
     81, ('failing_after',)),
    ('an item of length 3', '81 unpack length', call_items([(K1, 0, 0)]),
     ValueError, TOO_MANY, 81, ()),
    ('an item that cannot be iterated', '81 unpack iterator',
     call_items([5]), TypeError, None, 81, ()),
    ('an item whose third fetch raises', '81 unpack third',
     call_items(lambda: [failing_after([K1, 0])], {K1: 1}), HOST_ERROR, None,
     81,
     ('failing_after',)),
    ('an item with one value', '81 unpack short',
     call_items(lambda: [iter([K1])]), ValueError, NEED_1, 81, ()),
    ('an item whose first fetch raises', '81 unpack short',
     call_items(lambda: [failing_after([])]), HOST_ERROR, None, 81,
     ('failing_after',)),
    ('unit_flows without get', '82 unit get attribute',
     call_with(bf=flows_bf(ItemsOnly())), AttributeError, None, 82, ()),
    ('unit_flows.get raises', '82 unit get call',
     call_with(bf=flows_bf(RaisingGet([(K1, 0)]))), HOST_ERROR, None, 82,
     ('get',)),
    ('base_flows without get', '82 base get attribute',
     call_with(base_flows=5), AttributeError, None, 82, ()),
    ('base_flows.get raises', '82 base get call',
     call_with(base_flows=RaisingGet([])), HOST_ERROR, None, 82, ('get',)),
    ('base_flows.get returns NULL without an exception', '82 base get call',
     call_with(base_flows=NullGet()), SystemError,
     'NULL result without error in PyObject_Call', 82, ()),
    ('a colliding key of base_flows fails to compare', '82 base get call',
     call_with(base_flows={Collider([], HOST_ERROR): 5}), HOST_ERROR, None,
     82, ('__eq__',)),
    ('a dict key that cannot be hashed in get', '82 unit get call',
     call_with(bf=flows_bf(type('Listed', (dict,), {
         'items': lambda self: [([K1], 0)]})())), TypeError, None, 82, ()),
    ('the flows do not add', '82 add',
     call_with(bf=flows_bf({K1: 'flow'})), TypeError, None, 82, ()),
    ('the sum cannot be stored under a list', '82 store',
     call_with(base_flows=AnyKey(1), bf=flows_bf(Flows([([K1], 0)],
                                                       AnyKey(2)))),
     TypeError, None, 82, ()),
    ('the key raises when hashed for the store', '82 store',
     call_with(base_flows=AnyKey(1), bf=flows_bf(Flows([(RaisingHash(), 0)],
                                                       AnyKey(2)))),
     HOST_ERROR, None, 82, ('__hash__',)),
    ('a failure on the second key discards the first sum', '82 add',
     call_items([(K1, 0), (K2, 0)], {K1: 1, K2: 'flow'}), TypeError, None,
     82, ()),
]


class FailuresTest(unittest.TestCase):

    def failures(self, fn):
        """(row, exception, traceback) for every row of the table."""
        for row in FAILURES:
            exc, tb = hosts.failure(row[2], fn)
            yield row, exc, tb

    def check(self, label, exc, expected):
        if isinstance(expected, Exception):
            self.assertIs(exc, expected, label)
        else:
            self.assertIs(type(exc), expected, label)

    def test_failures(self):
        for (case, _, _, expected, message, line, inner), exc, tb in \
                self.failures(speedup.get_adjusted_flows):
            self.check(case, exc, expected)
            if message is not None:
                self.assertEqual(str(exc), message, case)
            filename, lineno, decorated = hosts.module_entry(tb)
            self.assertEqual(lineno, line, case)
            self.assertRegexpMatches(decorated, DECORATED, case)
            # The host's own entries come below the module's, the caller's
            # above it.
            self.assertEqual(names_after(tb, is_module_entry), inner, case)
            self.assertEqual(entries(tb)[0][2], 'failure', case)

    def test_listing_agrees(self):
        module = dict((row[0], exc) for row, exc, _ in
                      self.failures(speedup.get_adjusted_flows))
        for (case, _, _, expected, message, line, inner), exc, tb in \
                self.failures(LISTING.get_adjusted_flows):
            self.check(case, exc, expected)
            if line == 65:
                continue  # the interpreter words binding errors its own way
            self.assertEqual(hosts.listing_line(tb), line, case)
            self.assertEqual(names_after(tb, is_listing_entry), inner, case)
            if message is None:
                self.assertEqual(str(exc), str(module[case]), case)
                self.assertEqual(exc.args, module[case].args, case)

    def test_each_site_has_its_own_implementation_line(self):
        # Rows of one site give one line; no two sites share a line.
        lines = {}
        for (case, site, _, _, _, _, _), exc, tb in \
                self.failures(speedup.get_adjusted_flows):
            decorated = hosts.module_entry(tb)[2]
            line = int(DECORATED.match(decorated).group(1))
            lines.setdefault(site, set()).add((line, case))
        for site, cases in sorted(lines.items()):
            self.assertEqual(len(set(l for l, _ in cases)), 1,
                             '%s: %s' % (site, sorted(cases)))
        by_line = {}
        for site, cases in lines.items():
            by_line.setdefault(list(cases)[0][0], []).append(site)
        shared = dict((l, s) for l, s in by_line.items() if len(s) > 1)
        self.assertEqual(shared, {})

    def test_recursion_guard_of_the_call_of_bf(self):
        # The subtraction lowers the recursion limit to the depth of the
        # call, after the comparisons (which have a guard of their own) and
        # just before bf is called; bf is a builtin, which enters no guard
        # itself. The limit is back before the exception is caught (and
        # normalised) one frame further out.
        class Node(object):
            def __init__(self, limit):
                self.limit = limit

            def __sub__(self, other):
                sys.setrecursionlimit(self.limit)
                return 6

        def call(fn, node):
            return fn(*arguments(target_node=node, bf=slice))

        saved = sys.getrecursionlimit()
        for name, fn in BOTH:
            for limit in range(saved, 0, -1):
                try:
                    call(fn, Node(limit))
                except AttributeError:
                    continue  # the call of slice passed: it has no items
                except RuntimeError:
                    exc, tb = sys.exc_info()[1:]
                    break
                finally:
                    sys.setrecursionlimit(saved)
            else:
                self.fail('%s: no recursion error' % name)
            self.assertTrue(str(exc).startswith(
                'maximum recursion depth exceeded'), str(exc))
            self.assertTrue(str(exc).endswith(
                ' while calling a Python object'), str(exc))
            if name == 'module':
                self.assertEqual(hosts.module_entry(tb)[1], 78)
            else:
                self.assertEqual(hosts.listing_line(tb), 78)
            del tb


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
    """A flow whose sums are flows it holds; `None` makes the sum fail."""

    def __init__(self, name, total):
        Held.__init__(self, name)
        self.total = total

    def __add__(self, other):
        if self.total is None:
            raise HOST_ERROR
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
        broken = hold(HeldYear('broken', no, untestable), 'broken')
        k1, k2 = hold(('k', 1), 'k1'), hold(('k', 2), 'k2')
        unhashable = hold([('k', 3)], 'unhashable')
        sum1, sum2 = hold(Held('sum1'), 'sum1'), hold(Held('sum2'), 'sum2')
        u1, u2 = hold(HeldFlow('u1', sum1), 'u1'), hold(HeldFlow('u2', sum2),
                                                         'u2')
        u_bad = hold(HeldFlow('u_bad', None), 'u_bad')
        v1 = hold(Held('v1'), 'v1')
        value = hold(Held('value'), 'value')
        pair1, pair2 = hold((k1, value), 'pair1'), hold((k2, value), 'pair2')
        short = hold((k2,), 'short')
        long_pair = hold([k2, value, value], 'long_pair')
        unit = hold({k1: u1, k2: u2}, 'unit')
        bad_unit = hold({k1: u1, k2: u_bad}, 'bad_unit')
        base = hold({k1: v1}, 'base')
        f1, f2, f3 = hold(1.5, 'f1'), hold(2.25, 'f2'), hold(4.0, 'f3')
        float_unit = hold({k1: f1, k2: f2}, 'float_unit')
        float_base = hold({k1: f3, k2: 7}, 'float_base')
        settings = hold(hosts.settings_with(), 'settings')
        access_request = hold(settings['access_request'], 'access_request')
        first, last = hold(access_request['first_year'], 'first_year'), hold(
            access_request['last_year'], 'last_year')
        no_last = hold({'access_request': {'first_year': first}}, 'no_last')
        short_items = hold([pair1, short], 'short_items')
        long_items = hold([pair1, long_pair], 'long_items')
        unhashable_items = hold([pair1, (unhashable, value)],
                                'unhashable_items')
        unit_short = hold(Flows(short_items, unit), 'unit_short')
        unit_long = hold(Flows(long_items, unit), 'unit_long')
        float_short = hold(Flows(short_items, float_unit), 'float_short')
        unit_walk = hold(Flows(lambda: failing_after([pair1, pair2]), unit),
                         'unit_walk')
        unit_unhashable = hold(Flows(unhashable_items, AnyKey(u1)),
                               'unit_unhashable')
        raising_get = hold(RaisingGet([]), 'raising_get')
        hold(HOST_ERROR, 'HOST_ERROR')

        bfs = {}
        for name, flows in (('unit', unit), ('bad_unit', bad_unit),
                            ('unit_short', unit_short),
                            ('unit_long', unit_long), ('unit_walk', unit_walk),
                            ('unit_unhashable', unit_unhashable),
                            ('float_unit', float_unit),
                            ('float_short', float_short)):
            bfs[name] = hold(flows_bf(flows), 'bf ' + name)
        raising = hold(raising_bf, 'raising_bf')

        fn = speedup.get_adjusted_flows
        successes = [
            (b, base, settings, inside, target, amount, bfs['unit']),
            (b, base, settings, early, target, amount, bfs['unit']),
            (b, base, settings, late, target, amount, bfs['unit']),
            (b, float_base, settings, inside, target, amount,
             bfs['float_unit']),
        ]
        failures = [
            (b, base, settings, inside, target, amount, raising),
            (b, base, settings, inside, target, amount, bfs['bad_unit']),
            (b, base, settings, inside, target, amount, bfs['unit_short']),
            (b, base, settings, inside, target, amount, bfs['unit_long']),
            (b, float_base, settings, inside, target, amount,
             bfs['float_short']),
            (b, base, settings, inside, target, amount, bfs['unit_walk']),
            (b, AnyKey(v1), settings, inside, target, amount,
             bfs['unit_unhashable']),
            (b, raising_get, settings, inside, target, amount, bfs['unit']),
            (b, base, settings, broken, target, amount, bfs['unit']),
            (b, base, no_last, early, target, amount, bfs['unit']),
            (b, base, settings, inside, target, amount),
        ]

        def run(rounds):
            for _ in xrange(rounds):
                for args in successes:
                    fn(*args)
                for args in failures:
                    try:
                        fn(*args)
                    except Exception:
                        pass
                sys.exc_clear()

        run(5)  # anything made once (code objects of the sites) is made
        before = dict((name, sys.getrefcount(obj))
                      for name, obj in held.items())
        run(200)
        after = dict((name, sys.getrefcount(obj))
                     for name, obj in held.items())
        changed = dict((name, (before[name], after[name]))
                       for name in held if before[name] != after[name])
        self.assertEqual(changed, {})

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
