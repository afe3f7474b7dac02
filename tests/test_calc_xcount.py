"""calc_xcount: weighted augmentation counts for one year.

The worked example and a table of cases against their values and types and
against the Python listing, the order and count of every host call for an
unchanged and a changed line, every reachable failure at its source line,
and reference counts.
"""
import unittest

import hosts
from hosts import (AnyKey, Either, FailureCase, HostError, Line, Raising,
                   Record, form, nan, odd_number, same)
from library import speedup

LISTING = hosts.load_listing()
PY3 = hosts.PY3
ID = (1, 2, 'a')
OTHER = (2, 3, 'b')
# A line id beyond 64 bits.
BIG = (2 ** 64, 2, 'a')
NAN_A, NAN_B = nan(0x1234), nan(0x5678)
# long on 2.7; on Python 3, the one int type
LONG = hosts.integer_types[-1]
# what a guard past the recursion limit raises
RECURSION_ERROR = hosts.RECURSION_ERROR
# The division of lines 18 and 24: classic on 2.7 (two ints give the floor
# of their quotient), true on Python 3; the methods it calls.
DIV, RDIV = ('truediv', 'rtruediv') if PY3 else ('div', 'rdiv')


def network(**given):
    """The seven arguments of the worked example for the line ID: capacity
    100 raised to 300 in lumps of 100, flow -80 then 120, adjustment 10;
    `given` replaces any."""
    arguments = dict(lumpiness={ID: 100}, security_adjust={ID: 10},
                     lines=[Line(*ID)], oldxcap={ID: 100}, xcap={ID: 300},
                     oldflows={ID: -80}, flows={ID: 120})
    arguments.update(given)
    return hosts.args_of('calc_xcount', arguments)


def calc(arguments, wacc=0.07, function=speedup.calc_xcount):
    with hosts.host_settings(hosts.settings_with(wacc=wacc)):
        return function(*arguments)


def count(num_lumps, wacc, increase, flow_diff):
    """The entry worked out as the module does it (all floats here)."""
    return num_lumps * (1 - wacc * increase / flow_diff)


# A mapping that fails the call if the function reads it at all.
UNREAD = Raising(HostError('read for an unchanged line'))

# (case, arguments, wacc, expected {line id: value})
WORKED = [
    ('worked example: 2 lumps x (1 - 0.07 x 10 / 200)', network(), 0.07,
     {ID: 1.993}),
    ('capacities 100 and 100.0 compare equal: the int 0, nothing else read',
     network(xcap={ID: 100}, oldxcap={ID: 100.0}, lumpiness=UNREAD,
             security_adjust=UNREAD, oldflows=UNREAD, flows=UNREAD),
     0.07, {ID: 0}),
    ('ints: 150 / 100 gives 1 on 2.7 (the floor), 1.5 on Python 3; flows '
     'unchanged give the int 1 factor',
     network(xcap={ID: 250}, flows={ID: -80}), 0.07, {ID: 1.5 if PY3 else 1}),
    ('ints: -150 / 100 gives -2 on 2.7 (the floor), -1.5 on Python 3',
     network(xcap={ID: 100}, oldxcap={ID: 250}, flows={ID: -80}), 0.07,
     {ID: -1.5 if PY3 else -2}),
    ('a float divides as a float: 150.0 / 100 gives 1.5',
     network(xcap={ID: 250.0}, flows={ID: -80}), 0.07, {ID: 1.5}),
    ('flow change below 1e-06: factor the int 1',
     network(oldflows={ID: 5.0}, flows={ID: 5.0000005}), 0.07,
     {ID: 2.0 if PY3 else 2}),
    ('flow change of exactly 1e-06: the formula',
     network(oldflows={ID: 0}, flows={ID: 1e-06}), 0.07,
     {ID: count(2, 0.07, 90, 1e-06)}),
    ('flow change above 1e-06: the formula',
     network(oldflows={ID: 0}, flows={ID: 2e-06}), 0.07,
     {ID: count(2, 0.07, 90, 2e-06)}),
    ('integer flows unchanged: factor 1, an integer entry on 2.7',
     network(oldflows={ID: 120}), 0.07, {ID: 2.0 if PY3 else 2}),
    ('integer flow change of 1: the formula',
     network(oldflows={ID: 120}, flows={ID: 121}), 0.07,
     {ID: count(2, 0.07, -30, 1)}),
    ('integer wacc: 2.7 floors 10 / 3 to 3, factor -2; Python 3 divides',
     network(flows={ID: -77}), 1, {ID: count(2.0, 1, 10, 3) if PY3 else -4}),
    ('negative flows: the old one by its magnitude, the change unsigned',
     network(oldflows={ID: -50}, flows={ID: -70}), 0.07,
     {ID: count(2, 0.07, 40, 20)}),
    ('negative increase: a factor above 1',
     network(oldflows={ID: 95}, flows={ID: 105}), 0.07,
     {ID: count(2, 0.07, -5, 10)}),
    ('line missing from flows: its flow is 0',
     network(flows={}), 0.07, {ID: count(2, 0.07, 10, 80)}),
    ('line missing from oldflows: its flow is 0',
     network(oldflows={}), 0.07, {ID: count(2, 0.07, 90, 120)}),
    ('capacity decrease: a negative entry',
     network(xcap={ID: 100}, oldxcap={ID: 300}), 0.07,
     {ID: count(-2, 0.07, 210, 200)}),
    ('long capacities',
     network(xcap={ID: 10 ** 20 + 100}, oldxcap={ID: 10 ** 20}, flows={ID: -80}),
     0.07, {ID: 1.0 if PY3 else LONG(1)}),
    ('one unchanged and one changed line',
     network(lines=[Line(*OTHER), Line(*ID)], xcap={ID: 300, OTHER: 5},
             oldxcap={ID: 100, OTHER: 5}), 0.07, {ID: 1.993, OTHER: 0}),
    ('equal line ids: one entry', network(lines=[Line(*ID), Line(*ID)]),
     0.07, {ID: 1.993}),
    ('no lines: an empty dict', network(lines=[]), 0.07, {}),
    ('a line id beyond 64 bits',
     network(lines=[Line(*BIG)], lumpiness={BIG: 100}, security_adjust={BIG: 10},
             oldxcap={BIG: 100}, xcap={BIG: 300}, oldflows={BIG: -80},
             flows={BIG: 120}), 0.07, {BIG: 1.993}),
    ('a security adjustment of 2**70',
     network(security_adjust={ID: 2 ** 70}), 0.07,
     {ID: count(2, 0.07, 20 - 2 ** 70, 200)}),
    ('a NaN capacity keeps its bits', network(xcap={ID: NAN_A}), 0.07,
     {ID: NAN_A}),
    ('a NaN wacc keeps its bits', network(), NAN_B, {ID: NAN_B}),
    ('a NaN capacity and a NaN wacc: one of the two',
     network(xcap={ID: NAN_A}), NAN_B, {ID: Either(NAN_A, NAN_B)}),
]


class WorkedCases(unittest.TestCase):

    def test_worked_cases(self):
        for case, arguments, wacc, expected in WORKED:
            result = calc(arguments, wacc)
            listed = calc(arguments, wacc, LISTING.calc_xcount)
            self.assertIs(type(result), dict, case)
            self.assertEqual(sorted(result), sorted(expected), case)
            for line_id, value in expected.items():
                got, other = result[line_id], listed[line_id]
                if isinstance(value, Either):
                    for found in got, other:
                        self.assertTrue(value.holds(found),
                                        '%s: %s' % (case, form(found)))
                    if PY3:
                        continue  # the listing's may be the other one
                elif value != value:
                    self.assertTrue(same(got, value), '%s: %s, not %s' % (
                        case, form(got), form(value)))
                else:
                    self.assertIs(type(got), type(value), '%s: %r' % (case, got))
                    if type(value) is float:
                        self.assertAlmostEqual(got, value, 9, case)
                    else:
                        self.assertEqual(got, value, case)
                self.assertTrue(same(other, got), '%s (listing): %s, not %s'
                                % (case, form(other), form(got)))

    def test_unchanged_line_stores_the_int_0(self):
        result = calc(network(xcap={ID: 7.5}, oldxcap={ID: 7.5}))
        self.assertIs(result[ID], 0)

    def test_each_call_returns_a_new_dict(self):
        arguments = network()
        first, second = calc(arguments), calc(arguments)
        self.assertIsNot(first, second)
        self.assertEqual(sorted(first), [ID])

    def test_iterator_of_lines_is_consumed_up_to_the_failing_item(self):
        later = Line(*OTHER)
        lines = iter([Line(*ID), Line(7, 7, 'x'), later])
        exc, tb = hosts.failure(calc, network(lines=lines))
        self.assertEqual((type(exc), hosts.module_entry(tb)[1]), (KeyError, 14))
        self.assertEqual(list(lines), [later])
        lines = iter([Line(*ID), later])
        calc(network(lines=lines, xcap={ID: 1, OTHER: 1},
                     oldxcap={ID: 1, OTHER: 1}))
        self.assertEqual(list(lines), [])


U, C = (1, 2, 'u'), (1, 2, 'c')
NUM_LUMPS = DIV + '((xcap_c - old_c), lump)'
INCREASE = '((old_c - abs(oldflow)) - sec)'
FLOW_DIFF = 'abs((flow - oldflow))'
BELOW = '(%s < 1e-06)' % FLOW_DIFF
WEIGHTED = '(wacc * %s)' % INCREASE
SHARE = DIV + '(%s, %s)' % (WEIGHTED, FLOW_DIFF)
LUMP_COST = '(1 - %s)' % SHARE
COUNT = '(%s * %s)' % (NUM_LUMPS, LUMP_COST)

PREAMBLE = [
    ('call', 'data.get_settings'),
    ('getitem', 'settings', 'global_parameters'),
    ('getitem', 'global_parameters', 'wacc'),
]

EXPECTED_LOG = PREAMBLE + [
    # 13-15: the unchanged line u
    ('getattr', 'u', 'from_node_id'), ('getattr', 'u', 'to_node_id'),
    ('getattr', 'u', 'ckt'),
    ('getitem', 'xcap', U), ('getitem', 'oldxcap', U),
    ('number', '(xcap_u == old_u)'), ('bool', '(xcap_u == old_u)'),
    # 13-14: the changed line c
    ('getattr', 'c', 'from_node_id'), ('getattr', 'c', 'to_node_id'),
    ('getattr', 'c', 'ckt'),
    ('getitem', 'xcap', C), ('getitem', 'oldxcap', C),
    ('number', '(xcap_c == old_c)'), ('bool', '(xcap_c == old_c)'),
    # 18
    ('getitem', 'xcap', C), ('getitem', 'oldxcap', C),
    ('number', '(xcap_c - old_c)'),
    ('getitem', 'lumpiness', C),
    ('number', NUM_LUMPS),
    # 19
    ('getitem', 'oldxcap', C),
    ('getattr', 'oldflows', 'get'), ('call', 'oldflows.get', C, 0),
    ('number', 'abs(oldflow)'),
    ('number', '(old_c - abs(oldflow))'),
    ('getitem', 'security_adjust', C),
    ('number', INCREASE),
    # 20
    ('getattr', 'flows', 'get'), ('call', 'flows.get', C, 0),
    ('getattr', 'oldflows', 'get'), ('call', 'oldflows.get', C, 0),
    ('number', '(flow - oldflow)'),
    ('number', FLOW_DIFF),
    # 21
    ('number', BELOW), ('bool', BELOW),
    # 24
    ('number', WEIGHTED), ('number', SHARE), ('number', LUMP_COST),
    # 26
    ('number', COUNT),
]


def recorded_network(recorder):
    number = lambda name, value: hosts.recording_number(recorder, name, value)
    arguments = dict(
        lumpiness=recorder.mapping('lumpiness', {C: number('lump', 100)}),
        security_adjust=recorder.mapping('security_adjust',
                                         {C: number('sec', 10)}),
        lines=[recorder.line('u', from_node_id=1, to_node_id=2, ckt='u'),
               recorder.line('c', from_node_id=1, to_node_id=2, ckt='c')],
        oldxcap=recorder.mapping('oldxcap', {U: number('old_u', 100.0),
                                             C: number('old_c', 100)}),
        xcap=recorder.mapping('xcap', {U: number('xcap_u', 100),
                                       C: number('xcap_c', 300)}),
        oldflows=recorder.mapping('oldflows', {C: number('oldflow', -80)}),
        flows=recorder.mapping('flows', {C: number('flow', 120)}))
    settings = recorder.mapping('settings', {
        'global_parameters': recorder.mapping('global_parameters', {
            'wacc': number('wacc', 0.07)})})
    return hosts.args_of('calc_xcount', arguments), settings


class HostCalls(unittest.TestCase):

    def test_order_and_count_of_host_calls(self):
        for function in (speedup.calc_xcount, LISTING.calc_xcount):
            recorder = hosts.Recorder()
            arguments, settings = recorded_network(recorder)
            with hosts.logged_get_settings(recorder, settings):
                result = function(*arguments)
            self.assertEqual(recorder.log, EXPECTED_LOG, function)
            self.assertEqual(sorted(result), [C, U])
            self.assertIs(result[U], 0)
            self.assertEqual(result[C].name, COUNT)
            self.assertAlmostEqual(result[C].value, 1.993, 12)

    def test_empty_lines_still_read_wacc(self):
        for function in (speedup.calc_xcount, LISTING.calc_xcount):
            recorder = hosts.Recorder()
            arguments, settings = recorded_network(recorder)
            arguments = arguments[:2] + ([],) + arguments[3:]
            with hosts.logged_get_settings(recorder, settings):
                self.assertEqual(function(*arguments), {})
            self.assertEqual(recorder.log, PREAMBLE, function)


def failure_cases():
    """The function's failure table: every failing site a host can reach (the
    ones that need an allocation to fail are left out), most of them in
    several ways; fresh objects at every call. Rows of network() come first,
    then failures on the second line of two, then rows of the suite's
    common arguments (hosts.varied), which read everything."""
    error = HostError('from the host')
    bare = lambda **attributes: [Record(**attributes)]
    unhashable = [Line(1, 2, [])]
    old_flows = {ID: -80}
    no_data = lambda: hosts.module_global('data', hosts.NO_GLOBAL, speedup,
                                          LISTING)
    no_get_settings = lambda: hosts.module_global('data', Record(), speedup,
                                                  LISTING)
    raising_settings = lambda: hosts.module_global(
        'get_settings', Raising(error).get, hosts.data)
    wacc = lambda value: hosts.settings_with(wacc=value)
    flow_diff = lambda **methods: network(
        flows={ID: odd_number(sub=odd_number(abs=odd_number(**methods)))})
    # OTHER unchanged and stored, then ID changed
    second = dict(lines=[Line(*OTHER), Line(*ID)], oldxcap={ID: 100, OTHER: 300},
                  xcap={ID: 300, OTHER: 300})
    on_second = lambda **given: network(**dict(second, **given))
    later = 'on the second line, the first stored'
    # the binding's message, the module's own on every interpreter
    six = 'calc_xcount() takes exactly 7 positional arguments (6 given)'
    v = lambda **changes: hosts.varied('calc_xcount', **changes)
    odd, settings, lid = odd_number, hosts.settings_with, hosts.LID
    # Values whose arithmetic fails step by step: X - O works, O - n does not.
    x, o = odd(eq=False, sub=200), odd()
    Case = FailureCase
    defined = hosts.DEFINITION_LINE['calc_xcount']
    # rows for some interpreters only, the others' None
    where = lambda holds, case: case if holds else None
    cases = [
        hosts.limit_at_caller_case('calc_xcount', network(), 'get_settings()', 9,
                                   ('call', 'frame')),
        Case('binding: count', defined, TypeError, network(), six,
             call=lambda f, a: f(*a[:6]), listing=False),
        Case('binding: flows missing', defined, TypeError, network(),
             six, call=lambda f, a: f(*a[:5], oldflows=a[5]),
             listing=False),
        Case('binding: keywords', defined, TypeError, network(),
             "calc_xcount() got an unexpected keyword argument 'rate'",
             call=lambda f, a: f(*a, rate=1), listing=False),
        Case('data', 9, NameError, network(), "name 'data' is not defined",
             patch=no_data),
        Case('get_settings', 9, AttributeError, network(),
             patch=no_get_settings),
        Case('get_settings()', 9, error, network(), patch=raising_settings),
        Case('get_settings()', 9, TypeError, network(),
             patch=lambda: hosts.module_global('data', hosts.SettingsClass,
                                               speedup, LISTING),
             about='an unbound method, called without its instance'),
        # (from 3.12 on the module's call is no level of the limit's, and
        # the row of the limit at the caller has the frame past the limit)
        where(not hosts.FRAMES_COUNTED_APART, Case(
            'get_settings()', 9, RECURSION_ERROR, network(),
            'maximum recursion depth exceeded', at_limit=True,
            about="get_settings' frame one level past the limit")),
        Case('global_parameters', 10, TypeError, network(lines=[]),
             settings=[]),
        Case('global_parameters', 10, KeyError, network(lines=[]),
             settings={}),
        Case('wacc', 10, KeyError, network(lines=[]),
             settings={'global_parameters': {}}),
        Case('iter(lines)', 12, TypeError, network(lines=5)),
        Case('next(lines)', 12, error,
             network(lines=hosts.LinesThen(error, Line(*ID)))),
    ] + hosts.missing_id_cases(13, network) + [
        Case('xcap[] (14)', 14, KeyError, network(xcap={})),
        Case('xcap[] (14)', 14, KeyError,
             network(lines=[Line(*ID), Line(7, 7, 'x')])),
        Case('xcap[] (14)', 14, TypeError, network(lines=unhashable)),
        Case('oldxcap[] (14)', 14, KeyError, network(oldxcap={})),
        Case('==', 14, error, network(xcap={ID: odd_number(eq=error)})),
        Case('truth of ==', 14, error,
             network(xcap={ID: odd_number(eq=odd_number(nonzero=error))})),
        Case('store 0', 15, TypeError,
             network(xcap=AnyKey(1), oldxcap=AnyKey(1), lines=unhashable)),
        Case('xcap[] (18)', 18, error,
             network(xcap=hosts.Nth({ID: 300}, 2, error))),
        Case('oldxcap[] (18)', 18, error,
             network(oldxcap=hosts.Nth({ID: 100}, 2, error))),
        Case('xcap - oldxcap', 18, TypeError, network(xcap={ID: 'a'})),
        Case('lumpiness[]', 18, KeyError, network(lumpiness={})),
        Case('/ lumpiness', 18, ZeroDivisionError,
             network(lumpiness={ID: 0})),
        Case('/ lumpiness', 18, ZeroDivisionError,
             network(lumpiness={ID: 0.0})),
        Case('/ lumpiness', 18, TypeError, network(lumpiness={ID: 'x'})),
        Case('oldxcap[] (19)', 19, error,
             network(oldxcap=hosts.Nth({ID: 100}, 3, error))),
        Case('oldflows.get (19)', 19, AttributeError, network(oldflows=[])),
        Case('oldflows.get() (19)', 19, error,
             network(oldflows=Raising(error))),
        Case('abs(oldflow)', 19, TypeError, network(oldflows={ID: 'x'})),
        Case('oldxcap - abs', 19, TypeError,
             network(oldflows={ID: odd_number(abs='s')})),
        Case('security_adjust[]', 19, KeyError, network(security_adjust={})),
        Case('- security_adjust', 19, TypeError,
             network(security_adjust={ID: 'x'})),
        Case('flows.get', 20, AttributeError, network(flows=())),
        Case('flows.get()', 20, error, network(flows=Raising(error))),
        Case('oldflows.get (20)', 20, error,
             network(oldflows=hosts.NthGet(old_flows, 2, error))),
        Case('oldflows.get() (20)', 20, error,
             network(oldflows=hosts.Nth(old_flows, 2, error))),
        Case('flow - oldflow', 20, TypeError, network(flows={ID: 'x'})),
        Case('abs(flow change)', 20, TypeError,
             network(flows={ID: odd_number(sub='s')})),
        Case('<', 21, error, flow_diff(lt=error)),
        Case('truth of <', 21, error,
             flow_diff(lt=odd_number(nonzero=error))),
        Case('wacc *', 24, TypeError, network(), settings=wacc(None)),
        Case('/ flow_diff', 24, TypeError, network(),
             settings=wacc(odd_number(mul='s'))),
        Case('1 -', 24, TypeError, network(),
             settings=wacc(odd_number(mul=odd_number(**{DIV: 's'})))),
        Case('num_lumps *', 26, TypeError,
             network(lumpiness={ID: odd_number(**{RDIV: None})},
                     flows=old_flows)),
        Case('store the count', 26, TypeError,
             network(lumpiness=AnyKey(100), security_adjust=AnyKey(10),
                     lines=unhashable, oldxcap=AnyKey(100), xcap=AnyKey(300),
                     oldflows=AnyKey(-80), flows=AnyKey(120))),

        Case('ckt', 13, AttributeError, on_second(
            lines=[Line(*OTHER), Record(from_node_id=1, to_node_id=2)]),
            about=later),
        Case('/ lumpiness', 18, ZeroDivisionError,
             on_second(lumpiness={ID: 0}), about=later),
        Case('next(lines)', 12, error, on_second(
            lines=hosts.LinesThen(error, Line(*OTHER), Line(*ID))),
            about='after two lines'),
        Case('xcap - oldxcap', 18, TypeError,
             on_second(xcap={ID: 'a', OTHER: 300}), about=later),
        Case('abs(oldflow)', 19, TypeError, on_second(oldflows={ID: 'x'}),
             about=later),
        Case('security_adjust[]', 19, KeyError,
             on_second(security_adjust={}), about=later),
        Case('flows.get()', 20, error, on_second(flows=Raising(error)),
             about=later),
    ] + hosts.binding_cases('calc_xcount') + [
        Case('data', 9, NameError, v(), "name 'data' is not defined",
             patch=no_data),
        Case('get_settings', 9, AttributeError, v(), patch=no_get_settings),
        Case('get_settings()', 9, HostError, v(), patch=lambda: hosts.module_global(
            'get_settings', hosts.raising_get_settings, hosts.data)),
        Case('global_parameters', 10, KeyError, v(), settings={'other': 1}),
        Case('wacc', 10, KeyError, v(), settings={'global_parameters': {}}),
        Case('iter(lines)', 12, TypeError, v(lines=5)),
        Case('next(lines)', 12, HostError,
             v(lines=hosts.FailingIteration(Line(*lid)))),
    ] + hosts.missing_id_cases(13, v) + [
        Case('xcap[] (14)', 14, KeyError, v(xcap={})),
        Case('oldxcap[] (14)', 14, KeyError, v(oldxcap={})),
        Case('==', 14, HostError, v(xcap={lid: odd(eq=HostError())})),
        Case('truth of ==', 14, HostError,
             v(xcap={lid: odd(eq=odd(nonzero=HostError()))})),
        Case('store 0', 15, TypeError, v(lines=[hosts.unhashable_line()],
                                         xcap=AnyKey(1), oldxcap=AnyKey(1))),
        Case('xcap[] (18)', 18, HostError, v(xcap=hosts.Nth({lid: 300}, 2))),
        Case('oldxcap[] (18)', 18, HostError,
             v(oldxcap=hosts.Nth({lid: 100}, 2))),
        Case('xcap - oldxcap', 18, TypeError, v(xcap={lid: 'a'})),
        Case('lumpiness[]', 18, KeyError, v(lumpiness={})),
        Case('/ lumpiness', 18, ZeroDivisionError, v(lumpiness={lid: 0})),
        Case('oldxcap[] (19)', 19, HostError,
             v(oldxcap=hosts.Nth({lid: 100}, 3))),
        Case('oldflows.get (19)', 19, AttributeError, v(oldflows=Record())),
        Case('oldflows.get() (19)', 19, HostError,
             v(oldflows=Raising(HostError()))),
        Case('abs(oldflow)', 19, TypeError, v(oldflows={lid: 'x'})),
        Case('oldxcap - abs', 19, TypeError, v(xcap={lid: x}, oldxcap={lid: o})),
        Case('security_adjust[]', 19, KeyError, v(security_adjust={})),
        Case('- security_adjust', 19, TypeError, v(security_adjust={lid: 'x'})),
        Case('flows.get', 20, AttributeError, v(flows=Record())),
        Case('flows.get()', 20, HostError, v(flows=Raising(HostError()))),
        Case('oldflows.get (20)', 20, AttributeError,
             v(oldflows=hosts.NthGet({lid: -80}, 2))),
        Case('oldflows.get() (20)', 20, HostError,
             v(oldflows=hosts.Nth({lid: -80}, 2))),
        Case('flow - oldflow', 20, TypeError, v(flows={lid: 'x'})),
        Case('abs(flow change)', 20, TypeError, v(flows={lid: odd(sub=odd())})),
        Case('<', 21, HostError,
             v(flows={lid: odd(sub=odd(abs=odd(lt=HostError())))})),
        Case('truth of <', 21, HostError,
             v(flows={lid: odd(sub=odd(abs=odd(lt=odd(nonzero=HostError()))))})),
        Case('wacc *', 24, TypeError, v(), settings=settings(wacc=None)),
        Case('/ flow_diff', 24, TypeError, v(),
             settings=settings(wacc=odd(mul=odd()))),
        Case('1 -', 24, TypeError, v(),
             settings=settings(wacc=odd(mul=odd(**{DIV: 'x'})))),
        Case('num_lumps *', 26, TypeError, v(),
             settings=settings(wacc=odd(mul=odd(**{DIV: odd(rsub=odd())})))),
        Case('store the count', 26, TypeError, v(
            lines=[hosts.unhashable_line()], xcap=AnyKey(300),
            oldxcap=AnyKey(100), lumpiness=AnyKey(100),
            security_adjust=AnyKey(10), oldflows=AnyKey(-80),
            flows=AnyKey(120))),
    ]
    return [case for case in cases if case is not None]


class Failures(unittest.TestCase):

    def test_failure_table(self):
        hosts.check_failures(self, 'calc_xcount', failure_cases)

    def test_depths_at_which_calls_meet_the_recursion_limit(self):
        with hosts.host_settings(hosts.settings_with()):
            hosts.check_recursion_depths(self, 'calc_xcount', network())


class ReferenceCounts(unittest.TestCase):

    def test_reference_counts_after_many_calls(self):
        # Paths that succeed, and the failure table, many times over.
        new_cap, old_cap, lump = int('300000'), int('100000'), int('100000')
        adjust, old_flow, flow = int('10000'), float('-80.5'), float('120.5')
        wacc = float('0.07')
        settings = hosts.settings_with(wacc=wacc)
        changed, unchanged = Line(*ID), Line(*OTHER)
        lumpiness = {ID: lump}
        security_adjust = {ID: adjust}
        lines = [unchanged, changed]
        oldxcap = {ID: old_cap, OTHER: new_cap}
        xcap = {ID: new_cap, OTHER: new_cap}
        oldflows = {ID: old_flow}
        flows = {ID: flow}
        good = (lumpiness, security_adjust, lines, oldxcap, xcap, oldflows,
                flows)
        hosts.check_reference_counts(
            self, speedup.calc_xcount, settings,
            [lambda: good, lambda: good[:2] + (iter(lines),) + good[3:]],
            failure_cases())


if __name__ == '__main__':
    unittest.main()
