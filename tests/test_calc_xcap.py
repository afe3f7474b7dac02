"""calc_xcap: line capacities after augmentation.

Worked cases against their values and types and against the Python listing,
the rating that the setting selects, the order and count of every host call,
every reachable failure at its source line, and reference counts.
"""
import unittest
from decimal import Decimal
from fractions import Fraction

import hosts
from hosts import (AnyKey, Either, FailureCase, HostError, Line, Raising,
                   Record, form, nan, odd_number, same)
from library import speedup

LISTING = hosts.load_listing()
PY3 = hosts.PY3
ID = (1, 2, 'a')
OTHER = (2, 3, 'b')
# long on 2.7; on Python 3, the one int type
LONG = hosts.integer_types[-1]
# what a guard past the recursion limit raises
RECURSION_ERROR = hosts.RECURSION_ERROR


def network(**given):
    """The five arguments for the line ID: capacity 20 against a flow of 30
    and an adjustment of 5, raised by lumps of 10; `given` replaces any."""
    arguments = dict(lumpiness={ID: 10}, security_adjust={ID: 5},
                     lines=[Line(*ID)], flows={ID: 30}, oldxcap={ID: 20})
    arguments.update(given)
    return hosts.args_of('calc_xcap', arguments)


def calc(arguments, limit_offset=True, function=speedup.calc_xcap):
    with hosts.host_settings(hosts.settings_with(limit_offset=limit_offset)):
        return function(*arguments)


class Same(object):
    """An expected result value that must be this very object."""

    def __init__(self, obj):
        self.obj = obj




# Runtime-made numbers, so that identity means the object the host gave.
CAP = int('1000035')
CAP_LONG = 10 ** 20 + int('1')
# Line ids beyond 64 bits.
BIG = (2 ** 64, 2, 'a')
BIGGER = (1, 2 ** 70, 2 ** 64 + 1)
# The quotient of a shortfall of 2**70 + 10 in lumps of 10: a float.
QUOTIENT_70 = (2 ** 70 + 10) / 10.0
NAN_A, NAN_B = nan(0x1234), nan(0x5678)


def ceil_sum(n):
    """A raised capacity of ints: 2.7's math.ceil gives a float, and with
    it the sum; Python 3's gives an int."""
    return n if PY3 else float(n)


# (case, arguments, setting, expected {line id: value or Same(object)})
WORKED = [
    ('float shortfall: 10.0 against 15.0 in lumps of 2',
     network(oldxcap={ID: 10.0}, flows={ID: 10.0}, security_adjust={ID: 5.0},
             lumpiness={ID: 2}), True, {ID: 16.0}),
    ('integer shortfall: true division, 2.5 lumps round up to 3',
     network(oldxcap={ID: 10}, flows={ID: 10}, security_adjust={ID: 5},
             lumpiness={ID: 2}), True, {ID: ceil_sum(16)}),
    ('long shortfall',
     network(oldxcap={ID: LONG(10)}, flows={ID: LONG(10)},
             security_adjust={ID: LONG(5)}, lumpiness={ID: LONG(2)}), True,
     {ID: ceil_sum(16)}),
    ('float lump',
     network(oldxcap={ID: 10}, flows={ID: 10}, security_adjust={ID: 5},
             lumpiness={ID: 2.5}), True, {ID: 15.0}),
    ('shortfall an exact multiple of the lump',
     network(oldxcap={ID: 10.0}, flows={ID: 9.0}, security_adjust={ID: 5.0},
             lumpiness={ID: 2}), True, {ID: 14.0}),
    ('capacity equal to the need is kept: the very int',
     network(oldxcap={ID: CAP}, flows={ID: CAP - 5}), True, {ID: Same(CAP)}),
    ('negative flow counts by its magnitude: kept',
     network(oldxcap={ID: CAP}, flows={ID: 5 - CAP}), True, {ID: Same(CAP)}),
    ('negative flow counts by its magnitude: raised',
     network(oldxcap={ID: CAP - 1}, flows={ID: 5 - CAP}, lumpiness={ID: 1}),
     True, {ID: ceil_sum(CAP)}),
    ('a kept long stays the same long',
     network(oldxcap={ID: CAP_LONG}), True, {ID: Same(CAP_LONG)}),
    ('kept capacity needs no lumpiness entry',
     network(oldxcap={ID: CAP}, lumpiness={}), True, {ID: Same(CAP)}),
    ('kept capacity with a zero lump',
     network(oldxcap={ID: CAP}, lumpiness={ID: 0}), True, {ID: Same(CAP)}),
    ('line missing from flows: the flow is 0, kept',
     network(flows={}, oldxcap={ID: 5}), True, {ID: Same(5)}),
    ('line missing from flows: the flow is 0, raised',
     network(flows={}, oldxcap={ID: 4}, lumpiness={ID: 3}), True,
     {ID: ceil_sum(7)}),
    ('starting capacity from st_rating: 100 x 2',
     network(oldxcap={}, lines=[Line(1, 2, 'a', 100, 80, 2)], flows={ID: 50}),
     True, {ID: 200.0}),
    ('starting capacity from cts_rating: 80 x 2',
     network(oldxcap={}, lines=[Line(1, 2, 'a', 100, 80, 2)], flows={ID: 50}),
     False, {ID: 160.0}),
    ('starting capacity raised: 200.0 + 50 x ceil(60 / 50)',
     network(oldxcap={}, lines=[Line(1, 2, 'a', 100, 80, 2)],
             flows={ID: 250}, security_adjust={ID: 10}, lumpiness={ID: 50}),
     True, {ID: 300.0}),
    ('dupe 0: starting capacity 0.0 raised by whole lumps',
     network(oldxcap={}, lines=[Line(1, 2, 'a', dupe=0)], flows={ID: 3},
             security_adjust={ID: 0}, lumpiness={ID: 2}), True, {ID: 4.0}),
    ('ratings given as strings convert as float() does',
     network(oldxcap={}, lines=[Line(1, 2, 'a', st_rating='125', dupe=u'2')],
             flows={}, security_adjust={ID: 0}), True, {ID: 250.0}),
    ('ratings of exactly -1.0 are values, not failures',
     network(oldxcap={}, lines=[Line(1, 2, 'a', st_rating=-1.0, dupe=-1.0)],
             flows={}, security_adjust={ID: 0}), True, {ID: 1.0}),
    ('a rating of int -1 converts to -1.0 without failing',
     network(oldxcap={}, lines=[Line(1, 2, 'a', cts_rating=-1, dupe=-1)],
             flows={}, security_adjust={ID: 0}), False, {ID: 1.0}),
    ('a rating converted through __float__',
     network(oldxcap={}, lines=[Line(1, 2, 'a', st_rating=Decimal('2.5'),
                                     dupe=4)],
             flows={}, security_adjust={ID: 0}), True, {ID: 10.0}),
    # (on Python 3, math.ceil takes the Fraction's own __ceil__, an int,
    # which the lump multiplies)
    ('a quotient converted through __float__ (a Fraction lump)',
     network(lumpiness={ID: Fraction(5, 2)}), True,
     {ID: Fraction(35) if PY3 else 35.0}),
    ('a quotient of int -1 from a host lump is a value, not a failure',
     network(lumpiness={ID: odd_number(rtruediv=-1, mul=5.0)}), True,
     {ID: 25.0}),
    ('two lines: one kept, one raised',
     network(lines=[Line(*ID), Line(*OTHER)], oldxcap={ID: CAP, OTHER: 1},
             flows={ID: 0, OTHER: 30}, security_adjust={ID: 5, OTHER: 0},
             lumpiness={OTHER: 7}), True,
     {ID: Same(CAP), OTHER: ceil_sum(36)}),
    ('equal line ids: the later record is worked out and wins',
     network(lines=[Line(1, 2, 'a', st_rating=500.0),
                    Line(1, 2, 'a', st_rating=50.0)], oldxcap={}),
     True, {ID: 50.0}),
    ('no lines: an empty dict', network(lines=[]), True, {}),
    ('line ids beyond 64 bits: one raised, one kept',
     network(lines=[Line(*BIG), Line(*BIGGER)],
             lumpiness={BIG: 10}, security_adjust={BIG: 5, BIGGER: 2 ** 64},
             flows={BIG: 30, BIGGER: -1}, oldxcap={BIG: 20, BIGGER: CAP_LONG}),
     True, {BIG: ceil_sum(40), BIGGER: Same(CAP_LONG)}),
    ('a security adjustment of 2**70: a shortfall beyond 64 bits',
     network(security_adjust={ID: 2 ** 70}), True,
     {ID: 20 + 10 * int(QUOTIENT_70) if PY3 else 20 + 10 * QUOTIENT_70}),
] + ([
    # math.ceil gives an int, which the lump multiplies: the Decimal's own
    # __ceil__, a Decimal product
    ('a Decimal lump', network(lumpiness={ID: Decimal(10)}), True,
     {ID: Decimal(40)}),
] if PY3 else [
    # math.ceil gives a float: an infinity or a NaN goes on as it is (on
    # Python 3, the failures of math.ceil in the failure table)
    ('an infinite flow', network(flows={ID: float('inf')}), True,
     {ID: float('inf')}),
    ('a NaN flow keeps its bits', network(flows={ID: NAN_A}), True,
     {ID: NAN_A}),
    ('a NaN flow and a NaN adjustment: one of the two',
     network(flows={ID: NAN_A}, security_adjust={ID: NAN_B}), True,
     {ID: Either(NAN_A, NAN_B)}),
])


class WorkedCases(unittest.TestCase):

    def test_worked_cases(self):
        for case, arguments, limit_offset, expected in WORKED:
            result = calc(arguments, limit_offset)
            listed = calc(arguments, limit_offset, LISTING.calc_xcap)
            self.assertIs(type(result), dict, case)
            self.assertEqual(sorted(result), sorted(expected), case)
            for line_id, value in expected.items():
                got, other = result[line_id], listed[line_id]
                if isinstance(value, Same):
                    self.assertIs(got, value.obj, case)
                elif isinstance(value, Either):
                    for found in got, other:
                        self.assertTrue(value.holds(found),
                                        '%s: %s' % (case, form(found)))
                    if PY3:
                        continue  # the listing's may be the other one
                else:
                    self.assertTrue(same(got, value), '%s: %s, not %s' % (
                        case, form(got), form(value)))
                self.assertTrue(same(other, got), '%s (listing): %s, not %s'
                                % (case, form(other), form(got)))

    def test_each_call_returns_a_new_dict(self):
        arguments = network()
        first, second = calc(arguments), calc(arguments)
        self.assertIsNot(first, second)
        self.assertEqual(first, {ID: 40.0})
        self.assertTrue(all(result is not a for a in arguments
                            for result in (first, second)))

    def test_setting_truth_value_selects_the_rating(self):
        for setting, rating, expected in [
                (True, 'st_rating', 200.0), (1, 'st_rating', 200.0),
                ('x', 'st_rating', 200.0), (None, 'cts_rating', 160.0),
                (False, 'cts_rating', 160.0), (0, 'cts_rating', 160.0),
                ([], 'cts_rating', 160.0)]:
            recorder = hosts.Recorder()
            line = recorder.line('l', from_node_id=1, to_node_id=2, ckt='a',
                                 st_rating=100, cts_rating=80, dupe=2)
            result = calc(({}, {ID: 0}, [line], {}, {}), setting)
            self.assertEqual(result, {ID: expected}, repr(setting))
            self.assertIs(type(result[ID]), float, repr(setting))
            self.assertEqual(recorder.log, [
                ('getattr', 'l', 'from_node_id'), ('getattr', 'l', 'to_node_id'),
                ('getattr', 'l', 'ckt'), ('getattr', 'l', rating),
                ('getattr', 'l', 'dupe')], repr(setting))

    def test_zero_capacities_are_existing_capacities(self):
        # The record has no ratings and the setting cannot be tested: only
        # a capacity of None may reach either.
        setting = odd_number(nonzero=HostError('setting tested'))
        for capacity in (0, LONG(0), 0.0, False):
            recorder = hosts.Recorder()
            line = recorder.line('l', from_node_id=1, to_node_id=2, ckt='a')
            result = calc(({}, {ID: 0}, [line], {}, {ID: capacity}), setting)
            self.assertIs(result[ID], capacity, repr(capacity))
            self.assertEqual(recorder.log, [
                ('getattr', 'l', 'from_node_id'), ('getattr', 'l', 'to_node_id'),
                ('getattr', 'l', 'ckt')], repr(capacity))

    def test_lines_walked_in_every_form(self):
        records = [Line(*ID), Line(*OTHER)]

        class Records(list):
            pass

        class Iterator(object):
            """Ends with a subclass of StopIteration, which ends quietly."""

            def __init__(self):
                self.items = list(records)

            def __iter__(self):
                return self

            def next(self):
                if not self.items:
                    raise type('Done', (StopIteration,), {})()
                return self.items.pop(0)

            __next__ = next

        base = dict(oldxcap={ID: CAP, OTHER: 1}, flows={ID: 0, OTHER: 30},
                    security_adjust={ID: 5, OTHER: 0}, lumpiness={OTHER: 7})
        for form in (list, tuple, Records, iter, lambda r: Iterator()):
            result = calc(network(lines=form(records), **base))
            self.assertEqual(result, {ID: CAP, OTHER: 36.0}, form)

    def test_iterator_of_lines_is_consumed_up_to_the_failing_item(self):
        missing = Line(7, 7, 'x')
        later = Line(*OTHER)
        lines = iter([Line(*ID), missing, later])
        exc, tb = hosts.failure(calc, network(lines=lines))
        self.assertEqual((type(exc), hosts.module_entry(tb)[1]), (KeyError, 51))
        self.assertEqual(list(lines), [later])
        lines = iter([Line(*ID), later])
        calc(network(lines=lines, security_adjust={ID: 5, OTHER: 5},
                     flows={}, oldxcap={ID: 5, OTHER: 5}))
        self.assertEqual(list(lines), [])


def recorded_network(recorder):
    """Three lines seen through recording hosts: `a` has no capacity and is
    raised, `b` keeps its capacity, `c` has none and its starting capacity
    covers the need (it is missing from flows)."""
    number = lambda name, value: hosts.recording_number(recorder, name, value)
    a, b, c = (1, 2, 'a'), (2, 3, 'b'), (3, 4, 'c')
    lines = [
        recorder.line('a', from_node_id=1, to_node_id=2, ckt='a',
                      st_rating=number('st_a', 100), cts_rating=80,
                      dupe=number('dupe_a', 2)),
        recorder.line('b', from_node_id=2, to_node_id=3, ckt='b'),
        recorder.line('c', from_node_id=3, to_node_id=4, ckt='c',
                      st_rating=300.0, cts_rating=1.0, dupe=1.0),
    ]
    cap_b = number('cap_b', 500)
    arguments = (
        recorder.mapping('lumpiness', {a: number('lump_a', 50)}),
        recorder.mapping('security_adjust', {
            a: number('sec_a', 10), b: number('sec_b', 5), c: 7.0}),
        lines,
        recorder.mapping('flows', {a: number('flow_a', -250),
                                   b: number('flow_b', 30)}),
        recorder.mapping('oldxcap', {b: cap_b}),
    )
    settings = recorder.mapping('settings', {
        'global_parameters': recorder.mapping('global_parameters', {
            'limit_offset': hosts.recording_truth(recorder, 'limit_offset',
                                                  True)})})
    return arguments, settings, cap_b


PREAMBLE = [
    ('call', 'data.get_settings'),
    ('getitem', 'settings', 'global_parameters'),
    ('getitem', 'global_parameters', 'limit_offset'),
    ('getattr', 'oldxcap', 'get'),
    ('getattr', 'flows', 'get'),
]


def ids(name):
    return [('getattr', name, 'from_node_id'), ('getattr', name, 'to_node_id'),
            ('getattr', name, 'ckt')]


A, B, C = (1, 2, 'a'), (2, 3, 'b'), (3, 4, 'c')
NEED_A = '(abs(flow_a) + sec_a)'
OVERFLOW_A = '(%s - 200.0)' % NEED_A
QUOTIENT_A = 'truediv(%s, lump_a)' % OVERFLOW_A
# math.ceil of the quotient: a float on 2.7, an int on Python 3
LUMPS_A = '2' if PY3 else '2.0'
NEED_B = '(abs(flow_b) + sec_b)'
COVERS_B = '(cap_b >= %s)' % NEED_B

EXPECTED_LOG = PREAMBLE + ids('a') + [
    ('call', 'oldxcap.get', A),
    ('bool', 'limit_offset'),
    ('getattr', 'a', 'st_rating'), ('number', 'float(st_a)'),
    ('getattr', 'a', 'dupe'), ('number', 'float(dupe_a)'),
    ('getitem', 'security_adjust', A),
    ('call', 'flows.get', A, 0),
    ('number', 'abs(flow_a)'),
    ('number', NEED_A),
    # 200.0 >= need: the float declines, the need answers the reflection
    ('number', '(%s <= 200.0)' % NEED_A), ('bool', '(%s <= 200.0)' % NEED_A),
    ('getitem', 'lumpiness', A),
    ('number', OVERFLOW_A),
    ('number', QUOTIENT_A),
    ('number', 'float(%s)' % QUOTIENT_A),
    ('number', '(lump_a * %s)' % LUMPS_A),
    ('number', '(200.0 + (lump_a * %s))' % LUMPS_A),
] + ids('b') + [
    ('call', 'oldxcap.get', B),
    ('getitem', 'security_adjust', B),
    ('call', 'flows.get', B, 0),
    ('number', 'abs(flow_b)'),
    ('number', NEED_B),
    ('number', COVERS_B), ('bool', COVERS_B),
] + ids('c') + [
    ('call', 'oldxcap.get', C),
    ('bool', 'limit_offset'),
    ('getattr', 'c', 'st_rating'),
    ('getattr', 'c', 'dupe'),
    ('getitem', 'security_adjust', C),
    ('call', 'flows.get', C, 0),
]


class HostCalls(unittest.TestCase):

    def test_order_and_count_of_host_calls(self):
        for function in (speedup.calc_xcap, LISTING.calc_xcap):
            recorder = hosts.Recorder()
            arguments, settings, cap_b = recorded_network(recorder)
            with hosts.logged_get_settings(recorder, settings):
                result = function(*arguments)
            self.assertEqual(recorder.log, EXPECTED_LOG, function)
            self.assertEqual(sorted(result), [A, B, C])
            self.assertEqual((result[A].name, result[A].value),
                             ('(200.0 + (lump_a * %s))' % LUMPS_A, 300.0))
            self.assertIs(result[B], cap_b)
            self.assertEqual((type(result[C]), result[C]), (float, 300.0))

    def test_empty_lines_still_read_settings_and_both_gets(self):
        for function in (speedup.calc_xcap, LISTING.calc_xcap):
            recorder = hosts.Recorder()
            arguments, settings, _ = recorded_network(recorder)
            arguments = arguments[:2] + ([],) + arguments[3:]
            with hosts.logged_get_settings(recorder, settings):
                self.assertEqual(function(*arguments), {})
            self.assertEqual(recorder.log, PREAMBLE, function)

    def test_record_without_ckt_fails_after_both_nodes_are_read(self):
        recorder = hosts.Recorder()
        line = recorder.line('l', from_node_id=1, to_node_id=2)
        exc, tb = hosts.failure(calc, network(lines=[line]))
        self.assertEqual((type(exc), hosts.module_entry(tb)[1]),
                         (AttributeError, 40))
        self.assertEqual(recorder.log, ids('l'))


def failure_cases():
    """The function's failure table: every failing site a host can reach (the
    ones that need an allocation to fail are left out), most of them in
    several ways; fresh objects at every call. Rows of network() come first,
    then failures on the second line of two, then rows of the suite's
    common arguments (hosts.varied), which read everything."""
    error = HostError('from the host')
    no_ratings = Record(from_node_id=1, to_node_id=2, ckt='a', dupe=1.0)
    bare = lambda **attributes: [Record(**attributes)]
    unhashable = [Line(1, 2, [])]
    keep = dict(oldxcap={ID: CAP}, flows={ID: 0})
    new = dict(oldxcap={})
    odd_capacity = lambda **methods: network(oldxcap={ID: odd_number(**methods)})
    anywhere = lambda capacity: network(
        lumpiness=AnyKey(1), security_adjust=AnyKey(0), lines=unhashable,
        flows=AnyKey(10), oldxcap=AnyKey(capacity))
    # ID kept and stored, then OTHER new and raised
    second = dict(lines=[Line(*ID), Line(*OTHER)], oldxcap={ID: CAP},
                  flows={ID: 0, OTHER: 300}, security_adjust={ID: 5, OTHER: 5},
                  lumpiness={OTHER: 10})
    on_second = lambda **given: network(**dict(second, **given))
    later = 'on the second line, the first stored'
    no_data = lambda: hosts.module_global('data', hosts.NO_GLOBAL, speedup,
                                          LISTING)
    data_is = lambda value: lambda: hosts.module_global(
        'data', value, speedup, LISTING)
    raising_settings = lambda: hosts.module_global(
        'get_settings', Raising(error).get, hosts.data)
    # the binding's messages, the module's own on every interpreter
    four = 'calc_xcap() takes exactly 5 positional arguments (4 given)'
    twice = "calc_xcap() got multiple values for keyword argument 'lumpiness'"

    def not_float(host, result):
        """float()'s message for a `host` whose __float__ gives a `result`."""
        if PY3:
            return '%s.__float__ returned non-float (type %s)' % (host, result)
        return '__float__ returned non-float (type %s)' % result
    v = lambda **changes: hosts.varied('calc_xcap', **changes)
    odd, cts = odd_number, hosts.settings_with(limit_offset=False)
    Case = FailureCase
    defined = hosts.DEFINITION_LINE['calc_xcap']
    # the quotient's conversion by math.ceil: to a float on 2.7, to an int
    # on Python 3
    ceil = 'math.ceil(quotient)' if PY3 else 'float(quotient)'
    # rows for some interpreters only, the others' None
    where = lambda holds, case: case if holds else None
    cases = [
        hosts.limit_at_caller_case('calc_xcap', network(), 'get_settings()', 33,
                                   ('call', 'frame')),
        Case('binding: count', defined, TypeError, network(), four,
             call=lambda f, a: f(*a[:4]), listing=False),
        Case('binding: oldxcap missing', defined, TypeError, network(),
             four, call=lambda f, a: f(*a[:3], flows=a[3]),
             listing=False),
        Case('binding: keywords', defined, TypeError, network(),
             "calc_xcap() got an unexpected keyword argument 'rate'",
             call=lambda f, a: f(*a, rate=1), listing=False),
        Case('binding: keywords', defined, TypeError, network(), twice,
             call=lambda f, a: f(*a, lumpiness=1), listing=False),
        Case('data', 33, NameError, network(), "name 'data' is not defined",
             patch=no_data),
        Case('get_settings', 33, AttributeError, network(),
             patch=data_is(Record())),
        Case('get_settings()', 33, error, network(),
             patch=raising_settings),
        Case('get_settings()', 33, TypeError, network(),
             patch=data_is(hosts.SettingsClass),
             about='an unbound method, called without its instance'),
        # (from 3.12 on the module's call is no level of the limit's, and
        # the row of the limit at the caller has the frame past the limit)
        where(not hosts.FRAMES_COUNTED_APART, Case(
            'get_settings()', 33, RECURSION_ERROR, network(),
            'maximum recursion depth exceeded', at_limit=True,
            about="get_settings' frame one level past the limit")),
        Case('global_parameters', 34, TypeError, network(lines=[]),
             settings=[]),
        Case('global_parameters', 34, KeyError, network(lines=[]),
             settings={}),
        Case('limit_offset', 34, KeyError, network(lines=[]),
             settings={'global_parameters': {}}),
        Case('oldxcap.get', 36, AttributeError, network(lines=[], oldxcap=[])),
        Case('flows.get', 37, AttributeError, network(lines=[], flows=())),
        Case('iter(lines)', 39, TypeError, network(lines=5)),
        Case('next(lines)', 39, error,
             network(lines=hosts.LinesThen(error, Line(*ID)))),
    ] + hosts.missing_id_cases(40, network) + [
        Case('oldxcap_get()', 42, error, network(oldxcap=Raising(error))),
        Case('oldxcap_get()', 42, TypeError, network(lines=unhashable)),
        Case('truth of use_st_rating', 44, error, network(**new),
             settings=hosts.settings_with(
                 limit_offset=odd_number(nonzero=error))),
        Case('st_rating', 46, AttributeError,
             network(lines=[no_ratings], **new)),
        Case('float(st_rating)', 46, ValueError,
             network(lines=[Line(1, 2, 'a', st_rating='abc')], **new)),
        Case('float(st_rating)', 46, TypeError,
             network(lines=[Line(1, 2, 'a', st_rating=object())], **new)),
        Case('float(st_rating)', 46, TypeError,
             network(lines=[Line(1, 2, 'a', st_rating=odd_number(float=1))],
                     **new), not_float('OddNumber', 'int')),
        Case('float(st_rating)', 46, error,
             network(lines=[Line(1, 2, 'a',
                                 st_rating=odd_number(float=error))], **new)),
        # __float__ giving an object of the host's own, which the failure
        # must release
        Case('float(st_rating)', 46, TypeError, network(lines=[Line(
            1, 2, 'a', st_rating=hosts.FloatGives(Record()))], **new),
            not_float('FloatGives', 'Record')),
        Case('float(cts_rating)', 48, TypeError, network(lines=[Line(
            1, 2, 'a', cts_rating=hosts.FloatGives(Record()))], **new),
            not_float('FloatGives', 'Record'), settings=cts),
        Case('float(dupe)', 49, TypeError, network(lines=[Line(
            1, 2, 'a', dupe=hosts.FloatGives(Record()))], **new),
            not_float('FloatGives', 'Record')),
        Case('cts_rating', 48, AttributeError,
             network(lines=[no_ratings], **new), settings=cts),
        Case('float(cts_rating)', 48, ValueError,
             network(lines=[Line(1, 2, 'a', cts_rating='')], **new),
             settings=cts),
        Case('dupe', 49, AttributeError,
             network(lines=bare(from_node_id=1, to_node_id=2, ckt='a',
                                st_rating=1.0), **new)),
        Case('float(dupe)', 49, ValueError,
             network(lines=[Line(1, 2, 'a', dupe='two')], **new)),
        Case('float(dupe)', 49, TypeError,
             network(lines=[Line(1, 2, 'a', dupe=odd_number(float=1))],
                     **new), not_float('OddNumber', 'int')),
        Case('security_adjust[]', 51, KeyError,
             network(security_adjust={}, **keep)),
        Case('security_adjust[]', 51, KeyError,
             network(lines=[Line(*ID), Line(7, 7, 'x')], **keep)),
        Case('flows_get()', 52, error, network(flows=Raising(error))),
        Case('abs()', 52, TypeError, network(flows={ID: 'x'})),
        Case('+ sec_adj', 52, TypeError,
             network(security_adjust={ID: 'x'})),
        Case('>=', 53, error, odd_capacity(ge=error)),
        Case('>=', 53, TypeError, network(oldxcap={ID: 1j})),
        Case('truth of >=', 53, error,
             odd_capacity(ge=odd_number(nonzero=error))),
        Case('store last_cap', 55, TypeError, anywhere(100)),
        Case('lumpiness[]', 57, KeyError, network(lumpiness={})),
        Case('lumpiness[]', 57, KeyError,
             network(lines=[Line(*OTHER), Line(*ID)], lumpiness={OTHER: 1},
                     security_adjust={ID: 5, OTHER: 0},
                     oldxcap={ID: 20, OTHER: CAP})),
        Case('overflow', 58, TypeError, odd_capacity(ge=False)),
        Case('/ lump', 59, ZeroDivisionError, network(lumpiness={ID: 0})),
        Case('/ lump', 59, ZeroDivisionError, network(lumpiness={ID: 0.0})),
        Case('/ lump', 59, error,
             network(lumpiness={ID: odd_number(rtruediv=error)})),
        # a numeric string, which float() would take: the quotient is not
        # converted as float() converts
        Case(ceil, 59, TypeError,
             network(lumpiness={ID: odd_number(rtruediv='2')})),
        # (on Python 3, math.ceil gives the Decimal's own int: a worked case)
        where(not PY3, Case('lump *', 59, TypeError,
                            network(lumpiness={ID: Decimal(10)}))),
        # Python 3's math.ceil gives an int: an infinity or a NaN has none
        # (on 2.7, worked cases)
        where(PY3, Case(ceil, 59, OverflowError,
                        network(flows={ID: float('inf')}))),
        where(PY3, Case(ceil, 59, ValueError, network(flows={ID: NAN_A}))),
        where(PY3, Case(ceil, 59, ValueError, network(
            flows={ID: NAN_A}, security_adjust={ID: NAN_B}))),
        where(PY3, Case(ceil, 59, ValueError, network(
            lines=[Line(1, 2, 'a', st_rating=NAN_A)], oldxcap={}),
            about='a NaN rating')),
        where(PY3, Case(ceil, 59, OverflowError,
                        network(lumpiness={ID: 1e-320}),
                        about='a quotient too large for a float')),
        Case('last_cap + increase', 61, TypeError,
             odd_capacity(ge=False, rsub=5)),
        Case('store the sum', 61, TypeError, anywhere(1)),

        Case('ckt', 40, AttributeError, on_second(
            lines=[Line(*ID), Record(from_node_id=2, to_node_id=3)]),
            about=later),
        Case('float(st_rating)', 46, ValueError, on_second(
            lines=[Line(*ID), Line(2, 3, 'b', st_rating='abc')]), about=later),
        Case('abs()', 52, TypeError, on_second(flows={ID: 0, OTHER: 'x'}),
             about=later),
        Case('>=', 53, TypeError, on_second(oldxcap={ID: CAP, OTHER: 1j}),
             about=later),
        Case('/ lump', 59, ZeroDivisionError, on_second(lumpiness={OTHER: 0}),
             about=later),
    ] + hosts.binding_cases('calc_xcap') + [
        Case('data', 33, NameError, v(), "name 'data' is not defined",
             patch=no_data),
        Case('get_settings', 33, AttributeError, v(), patch=data_is(Record())),
        Case('get_settings()', 33, HostError, v(), patch=lambda: hosts.module_global(
            'get_settings', hosts.raising_get_settings, hosts.data)),
        Case('global_parameters', 34, KeyError, v(), settings={'other': 1}),
        Case('limit_offset', 34, KeyError, v(),
             settings={'global_parameters': {}}),
        Case('oldxcap.get', 36, AttributeError, v(oldxcap=Record())),
        Case('flows.get', 37, AttributeError, v(flows=Record())),
        Case('iter(lines)', 39, TypeError, v(lines=5)),
        Case('next(lines)', 39, HostError,
             v(lines=hosts.FailingIteration(Line(*hosts.LID)))),
    ] + hosts.missing_id_cases(40, v) + [
        Case('oldxcap_get()', 42, HostError, v(oldxcap=Raising(HostError()))),
        Case('oldxcap_get()', 42, TypeError, v(lines=[hosts.unhashable_line()])),
        Case('truth of use_st_rating', 44, HostError, v(),
             settings=hosts.settings_with(limit_offset=odd(nonzero=HostError()))),
        Case('st_rating', 46, AttributeError, v(
            lines=bare(from_node_id=1, to_node_id=2, ckt='a', dupe=1.0))),
        Case('float(st_rating)', 46, ValueError,
             v(lines=[Line(1, 2, 'a', st_rating='x')])),
        Case('float(st_rating)', 46, TypeError,
             v(lines=[Line(1, 2, 'a', st_rating=odd(float=5))]),
             not_float('OddNumber', 'int')),
        Case('cts_rating', 48, AttributeError, v(
            lines=bare(from_node_id=1, to_node_id=2, ckt='a', dupe=1.0)),
            settings=cts),
        Case('float(cts_rating)', 48, ValueError,
             v(lines=[Line(1, 2, 'a', cts_rating='x')]), settings=cts),
        Case('dupe', 49, AttributeError, v(
            lines=bare(from_node_id=1, to_node_id=2, ckt='a', st_rating=1.0))),
        Case('float(dupe)', 49, ValueError, v(lines=[Line(1, 2, 'a', dupe='x')])),
        Case('security_adjust[]', 51, KeyError, v(security_adjust={})),
        Case('flows_get()', 52, HostError, v(flows=Raising(HostError()))),
        Case('abs()', 52, TypeError, v(flows={hosts.LID: 'x'})),
        Case('+ sec_adj', 52, TypeError, v(security_adjust={hosts.LID: 'x'})),
        Case('>=', 53, TypeError, v(oldxcap={hosts.LID: 1j})),
        Case('truth of >=', 53, HostError,
             v(oldxcap={hosts.LID: odd(ge=odd(nonzero=HostError()))})),
        Case('store last_cap', 55, TypeError, v(
            lines=[hosts.unhashable_line()], oldxcap=AnyKey(1000.0),
            security_adjust=AnyKey(0), flows=AnyKey(0))),
        Case('lumpiness[]', 57, KeyError, v(lumpiness={})),
        Case('overflow', 58, TypeError, v(oldxcap={hosts.LID: odd(ge=False)})),
        Case('/ lump', 59, ZeroDivisionError, v(lumpiness={hosts.LID: 0})),
        Case(ceil, 59, TypeError,
             v(lumpiness={hosts.LID: odd(rtruediv='abc')})),
        Case('lump *', 59, TypeError, v(lumpiness={hosts.LID: odd(rtruediv=1.5)})),
        Case('last_cap + increase', 61, TypeError,
             v(oldxcap={hosts.LID: odd(ge=False, rsub=10.0)},
               lumpiness={hosts.LID: 2.0})),
        Case('store the sum', 61, TypeError, v(
            lines=[hosts.unhashable_line()], oldxcap=AnyKey(100.0),
            security_adjust=AnyKey(10.0), flows=AnyKey(150.0),
            lumpiness=AnyKey(50.0))),
    ]
    return [case for case in cases if case is not None]


class Failures(unittest.TestCase):

    def test_failure_table(self):
        hosts.check_failures(self, 'calc_xcap', failure_cases)

    def test_depths_at_which_calls_meet_the_recursion_limit(self):
        with hosts.host_settings(hosts.settings_with()):
            hosts.check_recursion_depths(self, 'calc_xcap', network())

    def test_lumpiness_is_read_only_for_a_line_to_raise(self):
        result = calc(network(oldxcap={ID: CAP}, lumpiness=Raising(
            HostError('lumpiness read'))))
        self.assertIs(result[ID], CAP)


class ReferenceCounts(unittest.TestCase):

    def test_reference_counts_after_many_calls(self):
        # Paths that succeed, and the failure table, many times over.
        kept, flow, adjust, lump = CAP, float('12.5'), float('2.5'), int('1000')
        raised_flow = float('250.5')
        setting = [True]
        settings = hosts.settings_with(limit_offset=setting)
        first, second = Line(*ID), Line(*OTHER, st_rating=float('100.5'))
        lumpiness = {OTHER: lump}
        security_adjust = {ID: adjust, OTHER: adjust, (7, 7, 'x'): adjust}
        flows = {ID: flow, OTHER: raised_flow}
        oldxcap = {ID: kept}
        lines = [first, second]
        good = (lumpiness, security_adjust, lines, flows, oldxcap)
        hosts.check_reference_counts(
            self, speedup.calc_xcap, settings,
            [lambda: good, lambda: good[:2] + (iter(lines),) + good[3:]],
            failure_cases())


if __name__ == '__main__':
    unittest.main()
