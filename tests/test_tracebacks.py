"""The traceback entry of a failed call: where it sits in the traceback, what
its frame and code object hold, and the code objects the module keeps for
its failing sites.

SITES drives one failure at each of well over a hundred failing sites of the
three functions, each with host objects that fail at exactly one step.
"""
import contextlib
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import weakref

import hosts
import library.speedup as speedup
from hosts import Line, Record
from test_import import run_fresh

if hosts.PY3:
    import builtins
else:
    import __builtin__ as builtins

PARAMETERS = hosts.PARAMETERS

# The methods of the listing's division at lines 18 and 24: classic on 2.7,
# true on Python 3.
DIV, RDIV = ('truediv', 'rtruediv') if hosts.PY3 else ('div', 'rdiv')

DECORATED = re.compile(
    r'^library\.speedup\.(\w+) \(speedup\.cpp:([1-9][0-9]*)\)$')


# ---------------------------------------------------------------------------
# Host objects that fail at one step

class Boom(Exception):
    """What the failing host objects raise."""


RAISE = object()  # a result that raises Boom instead


def boom(*args):
    raise Boom()


def host_value(**methods):
    """An object whose double-underscore methods, named without their
    underscores, return the given objects (or raise Boom for RAISE); it has
    no others."""
    def returning(result):
        def method(self, *args):
            if result is RAISE:
                raise Boom()
            return result
        return method
    namespace = dict(('__%s__' % name, returning(result))
                     for name, result in methods.items())
    return type('HostValue', (object,), namespace)()


def raising():
    """A value every arithmetic, comparison and conversion of which raises."""
    return host_value(**dict.fromkeys(
        ['abs', 'add', 'radd', 'sub', 'rsub', 'mul', 'rmul', 'div', 'rdiv',
         'truediv', 'rtruediv', 'lt', 'le', 'gt', 'ge', 'eq', 'ne', 'float'],
        RAISE))


def untruthful():
    """A value whose truth test raises."""
    return host_value(nonzero=RAISE, bool=RAISE)


class Const(object):
    """A mapping that holds `value` under every key, hashable or not (RAISE:
    every subscript and get call raises)."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, key):
        return self.access()

    def get(self, key, default=None):
        return self.access()

    def access(self):
        if self.value is RAISE:
            raise Boom()
        return self.value


class Flaky(Const):
    """A Const whose access number `fails_at` (subscripts and get calls
    counted together) raises."""

    def __init__(self, value, fails_at):
        Const.__init__(self, value)
        self.accesses = 0
        self.fails_at = fails_at

    def access(self):
        self.accesses += 1
        if self.accesses == self.fails_at:
            raise Boom()
        return self.value


class SecondGetFails(Const):
    """A Const whose attribute `get` can be read once only."""

    def __init__(self, value):
        Const.__init__(self, value)
        self.reads = 0

    def __getattribute__(self, name):
        if name == 'get':
            self.reads += 1
            if self.reads == 2:
                raise Boom()
        return object.__getattribute__(self, name)


def failing_iterator():
    raise Boom()
    yield


def unit_flows(items, **attributes):
    """What bf returns: an object whose items() gives `items`."""
    return lambda b, node, amount: Record(items=lambda: items, **attributes)


def no_ckt():
    return Record(from_node_id=1, to_node_id=2)


def no_ratings():
    return Record(from_node_id=1, to_node_id=2, ckt=1)


# Arguments with which each function runs every statement but one or two:
# calc_xcount and calc_xcap reach their last store through the changed /
# raised branch, get_adjusted_flows lies inside the access window.
def base_values(name):
    if name == 'calc_xcount':
        return dict(lumpiness=Const(2), security_adjust=Const(5),
                    lines=[Line(1, 2, 1)], oldxcap=Const(100), xcap=Const(110),
                    oldflows=Const(50), flows=Const(80))
    if name == 'calc_xcap':
        return dict(lumpiness=Const(2), security_adjust=Const(5),
                    lines=[Line(1, 2, 1)], flows=Const(100),
                    oldxcap=Const(None))
    return dict(b='b', base_flows={'k': 1}, settings=hosts.settings_with(),
                year=2022, target_node=5, access_amount=7.5,
                bf=lambda b, node, amount: {'k': 10})


NOT_BOUND = object()


@contextlib.contextmanager
def data_global(value):
    """The module's global `data` bound to `value` (NOT_BOUND: deleted)."""
    saved = speedup.data
    if value is NOT_BOUND:
        del speedup.data
    else:
        speedup.data = value
    try:
        yield
    finally:
        speedup.data = saved


def settings(**entries):
    return lambda: hosts.host_settings(hosts.settings_with(**entries))


def failing_call(function, args, keywords=None):
    try:
        if keywords is None:
            function(*args)
        else:
            function(*args, **keywords)
    except Exception:
        return sys.exc_info()[1:]
    raise AssertionError('%s raised nothing' % function.__name__)


class Site(object):
    """One failing site, and how to make it fail: a wrong call (`binding`:
    positional count and keywords), or the base arguments with `overrides`
    (a function making the replaced arguments) under `context`."""

    def __init__(self, function, line, label, overrides=None, context=None,
                 binding=None):
        self.function = function
        self.line = line
        self.label = label
        self.overrides = overrides
        self.context = context
        self.binding = binding

    def __repr__(self):
        return '%s line %d: %s' % (self.function, self.line, self.label)

    def run(self):
        """(exception, traceback) of one failure at the site."""
        function = getattr(speedup, self.function)
        if self.binding:
            given, keywords = self.binding
            return failing_call(function, (None,) * given, keywords)
        values = base_values(self.function)
        if self.overrides:
            values.update(self.overrides())
        args = [values[name] for name in PARAMETERS[self.function]]
        with (self.context() if self.context else nothing()):
            return failing_call(function, args)


@contextlib.contextmanager
def nothing():
    yield


def binding_sites(function):
    """The binding failures of `function`, each at its definition line."""
    names, line = PARAMETERS[function], hosts.DEFINITION_LINE[function]
    n = len(names)
    sites = [Site(function, line, 'argument count', binding=(0, None))]
    for i in range(1, n):
        later = dict((name, None) for name in names[i + 1:])
        sites.append(Site(function, line, 'argument %d missing' % i,
                          binding=(i, later)))
    sites.append(Site(function, line, 'unexpected keyword',
                      binding=(n, {'rate': 1})))
    return sites


def xcount(line, label, overrides=None, context=None):
    return Site('calc_xcount', line, label, overrides, context)


def xcap(line, label, overrides=None, context=None):
    return Site('calc_xcap', line, label, overrides, context)


def flows(line, label, overrides=None, context=None):
    return Site('get_adjusted_flows', line, label, overrides, context)


def data_sites(site, line):
    return [
        site(line, 'data not defined', context=lambda: data_global(NOT_BOUND)),
        site(line, 'data without get_settings',
             context=lambda: data_global(Record())),
        site(line, 'get_settings raises',
             context=lambda: data_global(Record(get_settings=boom))),
    ]


def settings_sites(site, line):
    return [
        site(line, 'no global_parameters',
             context=lambda: hosts.host_settings({})),
        site(line, 'no setting in global_parameters',
             context=lambda: hosts.host_settings({'global_parameters': {}})),
    ]


def line_id_sites(site, line):
    return [
        site(line, 'no from_node_id', lambda: dict(lines=[Record()])),
        site(line, 'no to_node_id',
             lambda: dict(lines=[Record(from_node_id=1)])),
        site(line, 'no ckt', lambda: dict(lines=[no_ckt()])),
    ]


def walk_sites(site, line):
    return [
        site(line, 'lines not iterable', lambda: dict(lines=5)),
        site(line, 'lines iterator raises',
             lambda: dict(lines=failing_iterator())),
    ]


UNHASHABLE_LINE = lambda: [Line(1, 2, [])]

SITES = (
    binding_sites('calc_xcount')
    + data_sites(xcount, 9)
    + settings_sites(xcount, 10)
    + walk_sites(xcount, 12)
    + line_id_sites(xcount, 13)
    + [
        xcount(14, 'xcap subscript', lambda: dict(xcap=Const(RAISE))),
        xcount(14, 'oldxcap subscript', lambda: dict(oldxcap=Const(RAISE))),
        xcount(14, 'comparison', lambda: dict(xcap=Const(raising()))),
        xcount(14, 'truth of the comparison',
               lambda: dict(xcap=Const(host_value(eq=untruthful())))),
        xcount(15, 'store of 0', lambda: dict(lines=UNHASHABLE_LINE(),
                                              xcap=Const(100))),
        xcount(18, 'xcap subscript', lambda: dict(xcap=Flaky(110, 2))),
        xcount(18, 'oldxcap subscript', lambda: dict(oldxcap=Flaky(100, 2))),
        xcount(18, 'subtraction', lambda: dict(xcap=Const(object()))),
        xcount(18, 'lumpiness subscript', lambda: dict(lumpiness=Const(RAISE))),
        xcount(18, 'division', lambda: dict(lumpiness=Const(0))),
        xcount(19, 'oldxcap subscript', lambda: dict(oldxcap=Flaky(100, 3))),
        xcount(19, 'oldflows without get', lambda: dict(oldflows=Record())),
        xcount(19, 'oldflows.get raises', lambda: dict(oldflows=Const(RAISE))),
        xcount(19, 'absolute value', lambda: dict(oldflows=Const(object()))),
        xcount(19, 'first subtraction',
               lambda: dict(oldflows=Const(host_value(abs=object())))),
        xcount(19, 'security_adjust subscript',
               lambda: dict(security_adjust=Const(RAISE))),
        xcount(19, 'second subtraction',
               lambda: dict(security_adjust=Const(object()))),
        xcount(20, 'flows without get', lambda: dict(flows=Record())),
        xcount(20, 'flows.get raises', lambda: dict(flows=Const(RAISE))),
        xcount(20, 'oldflows without get the second time',
               lambda: dict(oldflows=SecondGetFails(50))),
        xcount(20, 'oldflows.get raises the second time',
               lambda: dict(oldflows=Flaky(50, 2))),
        xcount(20, 'subtraction', lambda: dict(flows=Const(object()))),
        xcount(20, 'absolute value',
               lambda: dict(flows=Const(host_value(sub=object())))),
        xcount(21, 'comparison', lambda: dict(
            flows=Const(host_value(sub=host_value(abs=raising()))))),
        xcount(21, 'truth of the comparison', lambda: dict(
            flows=Const(host_value(sub=host_value(abs=host_value(
                lt=untruthful())))))),
        xcount(24, 'multiplication', context=settings(wacc=object())),
        xcount(24, 'division',
               context=settings(wacc=host_value(mul=object()))),
        xcount(24, 'subtraction from 1', context=settings(
            wacc=host_value(mul=host_value(**{DIV: object()})))),
        xcount(26, 'multiplication',
               lambda: dict(lumpiness=Const(host_value(**{RDIV: object()})))),
        xcount(26, 'store', lambda: dict(lines=UNHASHABLE_LINE())),
    ]
    + binding_sites('calc_xcap')
    + data_sites(xcap, 33)
    + settings_sites(xcap, 34)
    + [
        xcap(36, 'oldxcap without get', lambda: dict(oldxcap=Record())),
        xcap(37, 'flows without get', lambda: dict(flows=Record())),
    ]
    + walk_sites(xcap, 39)
    + line_id_sites(xcap, 40)
    + [
        xcap(42, 'oldxcap.get raises', lambda: dict(oldxcap=Const(RAISE))),
        xcap(44, 'truth of the setting',
             context=settings(limit_offset=untruthful())),
        xcap(46, 'no st_rating', lambda: dict(lines=[no_ratings()])),
        xcap(46, 'st_rating no number',
             lambda: dict(lines=[Line(1, 2, 1, st_rating='abc')])),
        xcap(48, 'no cts_rating', lambda: dict(lines=[no_ratings()]),
             settings(limit_offset=False)),
        xcap(48, 'cts_rating no number',
             lambda: dict(lines=[Line(1, 2, 1, cts_rating='abc')]),
             settings(limit_offset=False)),
        xcap(49, 'no dupe', lambda: dict(lines=[Record(
            from_node_id=1, to_node_id=2, ckt=1, st_rating=100.0)])),
        xcap(49, 'dupe no number',
             lambda: dict(lines=[Line(1, 2, 1, dupe='x')])),
        xcap(51, 'security_adjust subscript',
             lambda: dict(security_adjust=Const(RAISE))),
        xcap(52, 'flows.get raises', lambda: dict(flows=Const(RAISE))),
        xcap(52, 'absolute value', lambda: dict(flows=Const(object()))),
        xcap(52, 'addition', lambda: dict(security_adjust=Const(object()))),
        xcap(53, 'comparison', lambda: dict(oldxcap=Const(raising()))),
        xcap(53, 'truth of the comparison',
             lambda: dict(oldxcap=Const(host_value(ge=untruthful())))),
        xcap(55, 'store', lambda: dict(lines=UNHASHABLE_LINE(),
                                       oldxcap=Const(1000))),
        xcap(57, 'lumpiness subscript', lambda: dict(lumpiness=Const(RAISE))),
        xcap(58, 'subtraction',
             lambda: dict(oldxcap=Const(host_value(ge=False)))),
        xcap(59, 'division', lambda: dict(lumpiness=Const(0))),
        xcap(59, 'quotient no float',
             lambda: dict(lumpiness=Const(host_value(rtruediv=object())))),
        xcap(59, 'multiplication',
             lambda: dict(lumpiness=Const(host_value(rtruediv=2.5)))),
        xcap(61, 'addition', lambda: dict(lumpiness=Const(
            host_value(rtruediv=2.5, mul=object())))),
        xcap(61, 'store', lambda: dict(lines=UNHASHABLE_LINE())),
    ]
    + binding_sites('get_adjusted_flows')
    + [
        flows(71, 'no access_request', lambda: dict(settings={})),
        flows(71, 'no first_year', lambda: dict(settings={'access_request': {}})),
        flows(71, 'comparison', lambda: dict(year=raising())),
        flows(72, 'access_request the second time', lambda: dict(
            settings=Flaky({'first_year': 2020, 'last_year': 2025}, 2))),
        flows(72, 'no last_year',
              lambda: dict(settings={'access_request': {'first_year': 2020}})),
        flows(72, 'comparison',
              lambda: dict(year=host_value(lt=False, gt=RAISE))),
        flows(73, 'truth of too_early',
              lambda: dict(year=host_value(lt=untruthful(), gt=False))),
        flows(73, 'truth of too_late',
              lambda: dict(year=host_value(lt=False, gt=untruthful()))),
        flows(78, 'subtraction', lambda: dict(target_node=object())),
        flows(78, 'bf raises', lambda: dict(bf=boom)),
        flows(81, 'no items',
              lambda: dict(bf=lambda b, node, amount: Record())),
        flows(81, 'items raises', lambda: dict(
            bf=lambda b, node, amount: Record(items=boom))),
        flows(81, 'items not iterable', lambda: dict(bf=unit_flows(5))),
        flows(81, 'items iterator raises',
              lambda: dict(bf=unit_flows(failing_iterator()))),
        flows(81, 'item of three', lambda: dict(bf=unit_flows([(1, 2, 3)]))),
        flows(82, 'unit_flows without get',
              lambda: dict(bf=unit_flows([('k', 1)]))),
        flows(82, 'unit_flows.get raises',
              lambda: dict(bf=unit_flows([('k', 1)], get=boom))),
        flows(82, 'base_flows without get',
              lambda: dict(base_flows=Record())),
        flows(82, 'base_flows.get raises',
              lambda: dict(base_flows=Const(RAISE))),
        flows(82, 'addition', lambda: dict(base_flows=Const(object()))),
        flows(82, 'store', lambda: dict(
            bf=unit_flows([([], 1)], get=lambda key, default: 1),
            base_flows=Const(1))),
    ]
)

# The ways an item of unit_flows.items() can fail to unpack, each a failing
# site of its own.
UNPACK_SITES = [
    flows(81, 'exact tuple of three', lambda: dict(bf=unit_flows([(1, 2, 3)]))),
    flows(81, 'item not iterable', lambda: dict(bf=unit_flows([5]))),
    flows(81, 'iterator of three',
          lambda: dict(bf=unit_flows([iter([1, 2, 3])]))),
    flows(81, 'iterator of one', lambda: dict(bf=unit_flows([iter([1])]))),
]


def module_frame(tb):
    """The traceback entry the module added."""
    mine = [t for t in hosts.walk_traceback(tb)
            if hosts.is_module_entry((t.tb_frame.f_code.co_filename, None,
                                      t.tb_frame.f_code.co_name))]
    assert len(mine) == 1, [t.tb_frame.f_code.co_name
                            for t in hosts.walk_traceback(tb)]
    return mine[0]


def check_sites(sites, seed):
    """Fails every site once, in an order of its own, then again in another.
    Returns what went wrong, as text: an entry not of the site's function
    and line; two sites sharing a code object or an implementation line; a
    code object that the module did not keep once its traceback was gone;
    a repeat with a code object other than the first."""
    problems = []
    order = list(sites)
    random.Random(seed).shuffle(order)
    codes, lines = {}, {}
    for site in order:
        exc, tb = site.run()
        entry = module_frame(tb)
        code = entry.tb_frame.f_code
        match = DECORATED.match(code.co_name)
        if not match or match.group(1) != site.function or \
                entry.tb_lineno != site.line or code.co_firstlineno != site.line:
            problems.append('%r: entry %r at line %d (%r)'
                            % (site, code.co_name, entry.tb_lineno, exc))
            continue
        for other, other_code in codes.items():
            if other_code is code:
                problems.append('%r and %r share a code object' % (site, other))
        impl_line = match.group(2)
        if impl_line in lines:
            problems.append('%r and %r share implementation line %s'
                            % (site, lines[impl_line], impl_line))
        lines[impl_line] = site
        codes[site] = code
    kept = dict((site, weakref.ref(code)) for site, code in codes.items())
    del exc, tb, entry, code, codes
    random.Random(seed + 1).shuffle(order)
    for site in order:
        if site not in kept:
            continue
        first = kept[site]()
        if first is None:
            problems.append('%r: code object not kept' % site)
            continue
        exc, tb = site.run()
        if module_frame(tb).tb_frame.f_code is not first:
            problems.append('%r: a new code object on the repeat' % site)
    return problems


# ---------------------------------------------------------------------------

class EntryOfAFailure(unittest.TestCase):

    def check_code(self, code, line, function):
        self.assertTrue(re.match(
            r'^library\.speedup\.%s \(speedup\.cpp:[1-9][0-9]*\)$'
            % function, code.co_name), code.co_name)
        self.assertEqual(code.co_filename, hosts.listing_file())
        self.assertEqual(code.co_firstlineno, line)
        names = ('co_argcount', 'co_nlocals', 'co_flags', 'co_consts', 'co_names',
                 'co_varnames', 'co_freevars', 'co_cellvars')
        empty = dict(co_argcount=0, co_nlocals=0, co_flags=0, co_consts=(),
                     co_names=(), co_varnames=(), co_freevars=(), co_cellvars=())
        if hosts.PY3:
            # The interpreter's own code object of no code (its code only
            # raises); every instruction at the line, none with a column,
            # so that no printer marks a part of the line.
            names += ('co_kwonlyargcount', 'co_posonlyargcount',
                      'co_exceptiontable', 'co_qualname')
            empty.update(co_kwonlyargcount=0, co_posonlyargcount=0,
                         co_exceptiontable=b'', co_qualname=code.co_name)
            lines = set(line for _, _, line in code.co_lines())
            self.assertEqual(lines, set([line]), function)
            positions = set(code.co_positions())
            self.assertEqual(positions, set([(line, line, None, None)]), function)
        else:
            names += ('co_stacksize', 'co_code', 'co_lnotab')
            empty.update(co_stacksize=0, co_code='', co_lnotab='')
        fields = dict((name, getattr(code, name)) for name in names)
        self.assertEqual(fields, empty, function)

    def check_frame(self, entry, line):
        frame = entry.tb_frame
        self.assertEqual(entry.tb_lineno, line)
        self.assertEqual(frame.f_lineno, line)
        self.assertIs(frame.f_globals, vars(speedup))
        self.assertIs(frame.f_builtins, vars(builtins))

    def test_an_interpreter_error_right_after_the_caller(self):
        # Complex numbers have no ordering: line 53 compares the capacity.
        line = Line(1, 2, 1)
        try:
            speedup.calc_xcap(Const(1), Const(1j), [line], Const(1), Const(1j))
        except TypeError:
            tb = sys.exc_info()[2]
        entries = list(hosts.walk_traceback(tb))
        self.assertEqual([t.tb_frame.f_code.co_name for t in entries][:1],
                         [sys._getframe().f_code.co_name])
        self.assertEqual(len(entries), 2)
        self.check_code(entries[1].tb_frame.f_code, 53, 'calc_xcap')
        self.check_frame(entries[1], 53)
        self.assertIsNone(entries[1].tb_next)

    def test_a_binding_failure_of_each_function(self):
        for function in hosts.FUNCTIONS:
            line = hosts.DEFINITION_LINE[function]
            exc, tb = hosts.failure(getattr(speedup, function))
            entry = module_frame(tb)
            self.check_code(entry.tb_frame.f_code, line, function)
            self.check_frame(entry, line)
            self.assertIsNone(entry.tb_next, function)


class HostFrame(object):
    """A mapping whose get fails two Python frames down."""

    def get(self, key, default=None):
        return self.look_up(key)

    def look_up(self, key):
        raise Boom(key)


class Reentrant(object):
    """A mapping whose get calls the module again, wrongly."""

    def get(self, key, default=None):
        return speedup.calc_xcount()


class HostCode(unittest.TestCase):

    def entries(self, tb):
        return [(t.tb_frame.f_code.co_filename, t.tb_frame.f_code.co_name)
                for t in hosts.walk_traceback(tb)]

    def test_host_entries_stay_behind_the_module_entry(self):
        exc, tb = Site('calc_xcap', 42, 'host get',
                       lambda: dict(oldxcap=HostFrame())).run()
        names = [name for _, name in self.entries(tb)]
        self.assertEqual(names[0], 'failing_call')
        self.assertTrue(re.match(r'^library\.speedup\.calc_xcap ', names[1]),
                        names)
        self.assertEqual(names[2:], ['get', 'look_up'])
        self.assertEqual(module_frame(tb).tb_lineno, 42)

    def test_each_failed_call_adds_one_entry(self):
        # The inner call fails in binding, the outer one at the host's get:
        # two failed calls, two module entries, each in its place.
        exc, tb = Site('calc_xcap', 42, 'reentrant get',
                       lambda: dict(oldxcap=Reentrant())).run()
        self.assertIs(type(exc), TypeError)
        entries = [(t.tb_frame.f_code.co_name, t.tb_lineno)
                   for t in hosts.walk_traceback(tb)]
        self.assertEqual(len(entries), 4, entries)
        self.assertEqual(entries[0][0], 'failing_call')
        self.assertTrue(re.match(r'^library\.speedup\.calc_xcap ', entries[1][0]),
                        entries)
        self.assertEqual(entries[1][1], 42)
        self.assertEqual(entries[2][0], 'get')
        self.assertTrue(re.match(r'^library\.speedup\.calc_xcount ', entries[3][0]),
                        entries)
        self.assertEqual(entries[3][1], 5)


class CodeObjects(unittest.TestCase):

    def test_a_repeated_failure_shares_one_code_object(self):
        site = Site('calc_xcap', 51, 'security_adjust subscript',
                    lambda: dict(security_adjust=Const(RAISE)))
        exc, tb = site.run()
        first = module_frame(tb)
        again_exc, again_tb = site.run()
        again = module_frame(again_tb)
        self.assertIs(again.tb_frame.f_code, first.tb_frame.f_code)
        self.assertIsNot(again.tb_frame, first.tb_frame)
        code = first.tb_frame.f_code
        del exc, tb, first, again_exc, again_tb, again
        # With the tracebacks gone, the cache alone holds the code object
        # besides this test, once, and more failures there add nothing.
        self.assertEqual(sys.getrefcount(code), 3)
        for _ in hosts.range_(20):
            site.run()
        self.assertEqual(sys.getrefcount(code), 3)

    def test_distinct_sites_have_distinct_code_objects(self):
        self.assertGreater(len(SITES), 100)
        for function in PARAMETERS:
            values = base_values(function)
            getattr(speedup, function)(
                *[values[name] for name in PARAMETERS[function]])
        self.assertEqual(check_sites(SITES, seed=1), [])

    def test_from_an_empty_cache(self):
        # In a new interpreter the sites are the cache's first: the first 64
        # fill its first storage, the next ones grow it, entries going in
        # anywhere in the sorted order.
        problems = run_fresh('''
import json, test_tracebacks as t
print(json.dumps(t.check_sites(t.SITES, seed=2)))
''')
        self.assertEqual(problems, [])

    def test_each_unpack_failure_is_a_site_of_its_own(self):
        self.assertEqual(check_sites(UNPACK_SITES, seed=3), [])


# A host's script that fails at line 59 of calc_xcap twice after moving to
# the host's directory (argv[1]): caught, the traceback module prints the
# traceback to stdout; uncaught, the interpreter's own printer to stderr.
HOST_SCRIPT = """
import os, sys, traceback
import library.speedup as speedup
class Line(object):
    from_node_id, to_node_id, ckt = 1, 2, 1
def fail():
    line_id = (1, 2, 1)
    speedup.calc_xcap({line_id: 0.0}, {line_id: 0.0}, [Line()],
                      {line_id: 130.0}, {line_id: 100.0})
os.chdir(sys.argv[1])
try:
    fail()
except ZeroDivisionError:
    traceback.print_exc(file=sys.stdout)
fail()
"""

# The host's own speedup.py: a line of its own at every line number.
HOST_LISTING = ''.join('host line %d\n' % n for n in range(1, 200))


def without_permission_overrides():
    """Drops, for the process and what it runs, the capabilities that let
    root read a file that its permissions refuse (where it may)."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP


class ListingFile(unittest.TestCase):
    """The entries name the listing installed beside the module by its full
    path, so that a traceback printer shows the listing's line, and never a
    line of a host's own speedup.py in the working directory or on the
    path. Run against an installed package with SPEEDUP_BUILD_DIR."""

    def setUp(self):
        self.host = tempfile.mkdtemp()
        with open(os.path.join(self.host, 'speedup.py'), 'w') as f:
            f.write(HOST_LISTING)

    def tearDown(self):
        shutil.rmtree(self.host)

    def run_host(self, package_root, script=HOST_SCRIPT, returncode=1):
        """(stdout, stderr) of HOST_SCRIPT importing the package from
        `package_root`, through the relative path entry '' (the script runs
        there with -c), with the host's directory next on the path; as a
        process that permissions bind even where the suite runs as root."""
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [self.host, os.path.join(hosts.ROOT, 'tests')]))
        for name in ('PYTHONSTARTUP', 'PYTHONHOME', 'PYTHONWARNINGS'):
            env.pop(name, None)
        child = subprocess.Popen(
            [sys.executable, '-c', script, self.host], cwd=package_root,
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=without_permission_overrides, universal_newlines=True)
        out, err = child.communicate()
        self.assertEqual(child.returncode, returncode, out + err)
        return out, err

    def test_the_entries_name_the_listing_beside_the_module(self):
        exc, tb = Site('calc_xcap', 59, 'division',
                       lambda: dict(lumpiness=Const(0))).run()
        filename = module_frame(tb).tb_frame.f_code.co_filename
        self.assertTrue(os.path.isabs(filename), filename)
        self.assertEqual(os.path.basename(filename), 'speedup.py')
        with open(filename) as f, open(hosts.LISTING) as listing:
            self.assertEqual(f.read(), listing.read(), filename)

    def printed(self, out, err):
        """(printer, its text, its lines from the module's one entry on) for
        the traceback module's print and the interpreter's."""
        for printer, text in (('traceback module', out), ('interpreter', err)):
            lines = text.splitlines()
            entry = [i for i, l in enumerate(lines)
                     if 'in library.speedup.calc_xcap' in l]
            self.assertEqual(len(entry), 1, '%s:\n%s' % (printer, text))
            yield printer, text, lines[entry[0]:]

    def test_a_host_speedup_py_is_never_shown(self):
        listing = hosts.listing_file()
        with open(hosts.LISTING) as f:
            line_59 = f.read().splitlines()[58].strip()
        out, err = self.run_host(hosts.package_root())
        for printer, text, lines in self.printed(out, err):
            # The entry, the listing's line, and the exception right after
            # it: on 3.11 and later no line of column markers either, as the
            # entry's code has no columns.
            self.assertEqual(
                lines[:3],
                ['  File "%s", line 59, in library.speedup.calc_xcap '
                 '(speedup.cpp:%s)' % (listing, re.search(
                     r'speedup\.cpp:(\d+)', lines[0]).group(1)),
                 '    ' + line_59,
                 'ZeroDivisionError: float division by zero'], printer)
            self.assertNotIn('host line', text, printer)

    def test_without_the_listing_no_line_is_shown(self):
        # The module's file alone in a package of its own, as a host might
        # copy it: the entries name "<speedup.py>", which no printer looks
        # up, and show no line.
        package = os.path.join(self.host, 'alone', 'library')
        os.makedirs(package)
        shutil.copy(os.path.join(hosts.ROOT, 'library', '__init__.py'),
                    package)
        shutil.copy(speedup.__file__, package)
        out, err = self.run_host(os.path.dirname(package))
        for printer, text, lines in self.printed(out, err):
            self.assertTrue(lines[0].startswith(
                '  File "<speedup.py>", line 59, '), printer)
            self.assertEqual(lines[1],
                             'ZeroDivisionError: float division by zero',
                             printer)
            self.assertNotIn('host line', text, printer)

    def test_with_a_listing_it_cannot_read_no_line_is_shown(self):
        # The package copied with its listing, which the host may not read:
        # as without it, the entries name "<speedup.py>" (a printer that
        # could not open the listing's path would look up its last name on
        # the path, and show the host's file).
        package = os.path.join(self.host, 'copied', 'library')
        os.makedirs(os.path.join(package, 'python-listing'))
        shutil.copy(os.path.join(hosts.ROOT, 'library', '__init__.py'),
                    package)
        shutil.copy(speedup.__file__, package)
        listing = os.path.join(package, 'python-listing', 'speedup.py')
        shutil.copy(hosts.LISTING, listing)
        os.chmod(listing, 0)
        try:
            self.run_host(package, 'import sys; sys.exit(open(%r) and 0)'
                          % listing, returncode=1)
        except AssertionError:
            self.skipTest('this process reads what permissions refuse')
        out, err = self.run_host(os.path.dirname(package))
        for printer, text, lines in self.printed(out, err):
            self.assertTrue(lines[0].startswith(
                '  File "<speedup.py>", line 59, '), (printer, lines[0]))
            self.assertEqual(lines[1],
                             'ZeroDivisionError: float division by zero',
                             printer)
            self.assertNotIn('host line', text, printer)


if __name__ == '__main__':
    unittest.main()
