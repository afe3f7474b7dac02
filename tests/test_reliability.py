"""Reliability of library.speedup: every reference released on every path,
hosts that change what is being walked or answer oddly, and threads.

The table of failing calls below (`failing_cases`) reaches every failing
site of the three functions that a host can reach from Python; the
allocation-failure tests (test_alloc_failures.py) run it again with the
interpreter's allocator failing under it.
"""
import contextlib
import gc
import re
import sys
import threading
import time
import unittest

import data
import hosts
import library.speedup as speedup

LISTING = hosts.load_listing()
FUNCTIONS = ('calc_xcap', 'calc_xcount', 'get_adjusted_flows')
PARAMETERS = {
    'calc_xcap': ('lumpiness', 'security_adjust', 'lines', 'flows', 'oldxcap'),
    'calc_xcount': ('lumpiness', 'security_adjust', 'lines', 'oldxcap', 'xcap',
                    'oldflows', 'flows'),
    'get_adjusted_flows': ('b', 'base_flows', 'settings', 'year', 'target_node',
                           'access_amount', 'bf'),
}
DEFINITION_LINE = {'calc_xcount': 5, 'calc_xcap': 29, 'get_adjusted_flows': 65}

# How many times each path runs between two reference counts.
REPEATS = 40

HostError = hosts.HostError
odd = hosts.odd_number


class Name(str):
    """A string never shared with the interpreter, so that its reference
    count shows who holds it."""


# Node ids of the tables: not small ints or plain strings, which the
# interpreter shares, so that a line id kept by mistake shows in the
# reference counts of its parts.
LID = (1001, 1002, Name('a'))


# ---------------------------------------------------------------------------
# Host objects for the tables

class Nth(object):
    """A mapping whose every nth look-up (subscript or get call) raises
    HostError; the count starts again after each failure, and at rewind(),
    so that every call of a function meets the failure at the same look-up
    (a call cut short elsewhere leaves the count in between)."""

    def __init__(self, contents, n):
        self.contents, self.n, self.seen = dict(contents), n, 0

    def rewind(self):
        self.seen = 0

    def _look(self):
        self.seen += 1
        if self.seen == self.n:
            self.seen = 0
            raise HostError('look-up %d' % self.n)

    def __getitem__(self, key):
        self._look()
        return self.contents[key]

    def get(self, *args):
        self._look()
        return self.contents.get(*args)


class NthGet(object):
    """A mapping whose `get` attribute is missing at every nth read."""

    def __init__(self, contents, n):
        self.contents, self.n, self.seen = dict(contents), n, 0

    def rewind(self):
        self.seen = 0

    @property
    def get(self):
        self.seen += 1
        if self.seen == self.n:
            self.seen = 0
            raise AttributeError('get')
        return self.contents.get


class FailingIteration(object):
    """An iterable whose iterator gives `items` and then raises HostError."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return hosts.lines_then(HostError('iteration'), *self.items)


class Values(object):
    """A sequence walked through its own iterator, never by index."""

    def __init__(self, *items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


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


class RaisingItems(object):
    def items(self):
        raise HostError('items')


class Pair(object):
    """An item walked through its own iterator: its values, then `error`
    when one is given."""

    def __init__(self, values, error=None):
        self.values, self.error = values, error

    def __iter__(self):
        if self.error is None:
            return iter(self.values)
        return hosts.lines_then(self.error(), *self.values)


def raising_get_settings():
    raise HostError('get_settings')


# ---------------------------------------------------------------------------
# The failing calls

K1, K2, K3 = Name('k1'), Name('k2'), Name('k3')

def base_values(name):
    """Arguments of a call of `name` that succeeds and reads everything:
    the one line has no capacity yet and must be raised (calc_xcap), has
    changed (calc_xcount); the year lies inside the access window."""
    if name == 'calc_xcap':
        return dict(lumpiness={LID: 50.0}, security_adjust={LID: 10.0},
                    lines=[hosts.Line(*LID)], flows={LID: 150.0}, oldxcap={})
    if name == 'calc_xcount':
        return dict(lumpiness={LID: 100}, security_adjust={LID: 10},
                    lines=[hosts.Line(*LID)], oldxcap={LID: 100},
                    xcap={LID: 300}, oldflows={LID: -80}, flows={LID: 120})
    return dict(b=hosts.Record(name='network'), base_flows={K1: 1.0, K2: 2.0},
                settings=hosts.settings_with(), year=2022, target_node=3,
                access_amount=5.0, bf=Returning({K1: 5.0, K3: 7.5}))


def args_of(name, values):
    return tuple(values[p] for p in PARAMETERS[name])


def unhashable_line():
    return hosts.Line([LID[0]], LID[1], LID[2])


def binding_cases(name):
    """A wrong positional count, each parameter after the first missing from
    keywords, and an unexpected keyword."""
    values = base_values(name)
    params = PARAMETERS[name]
    line = DEFINITION_LINE[name]

    def by_keyword(keywords):
        return lambda function, args: function(**keywords)

    cases = [hosts.FailureCase('binding: count', line, TypeError, (),
                               listing=False)]
    for i in range(1, len(params)):
        keywords = dict((p, values[p]) for p in params[:i])
        cases.append(hosts.FailureCase(
            'binding: %s missing' % params[i], line, TypeError,
            tuple(keywords.values()), call=by_keyword(keywords), listing=False))
    keywords = dict(values, unknown=1)
    cases.append(hosts.FailureCase('binding: keywords', line, TypeError,
                                   tuple(keywords.values()),
                                   call=by_keyword(keywords), listing=False))
    return cases


def calc_xcap_cases():
    def case(step, line, error, settings=None, patch=None, message=None,
             **changes):
        values = base_values('calc_xcap')
        values.update(changes)
        return hosts.FailureCase(step, line, error, args_of('calc_xcap', values),
                                 settings=settings, patch=patch, message=message)

    Line, Record, settings = hosts.Line, hosts.Record, hosts.settings_with
    no_global = hosts.NO_GLOBAL
    cts = settings(limit_offset=False)
    any_key = lambda v: hosts.AnyKey(v)
    return binding_cases('calc_xcap') + [
        case('data', 33, NameError, message="name 'data' is not defined",
             patch=lambda: hosts.module_global('data', no_global, speedup, LISTING)),
        case('get_settings', 33, AttributeError,
             patch=lambda: hosts.module_global('data', Record(), speedup, LISTING)),
        case('get_settings()', 33, HostError,
             patch=lambda: hosts.module_global('get_settings', raising_get_settings, data)),
        case('global_parameters', 34, KeyError, settings={'other': 1}),
        case('limit_offset', 34, KeyError, settings={'global_parameters': {}}),
        case('oldxcap.get', 36, AttributeError, oldxcap=Record()),
        case('flows.get', 37, AttributeError, flows=Record()),
        case('iter(lines)', 39, TypeError, lines=5),
        case('next(lines)', 39, HostError, lines=FailingIteration(Line(*LID))),
        case('from_node_id', 40, AttributeError, lines=[Record(to_node_id=2, ckt='a')]),
        case('to_node_id', 40, AttributeError, lines=[Record(from_node_id=1, ckt='a')]),
        case('ckt', 40, AttributeError, lines=[Record(from_node_id=1, to_node_id=2)]),
        case('oldxcap_get()', 42, HostError, oldxcap=hosts.Raising(HostError())),
        case('oldxcap_get()', 42, TypeError, lines=[unhashable_line()]),
        case('truth of use_st_rating', 44, HostError,
             settings=settings(limit_offset=odd(nonzero=HostError()))),
        case('st_rating', 46, AttributeError,
             lines=[Record(from_node_id=1, to_node_id=2, ckt='a', dupe=1.0)]),
        case('float(st_rating)', 46, ValueError, lines=[Line(1, 2, 'a', st_rating='x')]),
        case('float(st_rating)', 46, TypeError,
             message='__float__ returned non-float (type int)',
             lines=[Line(1, 2, 'a', st_rating=odd(float=5))]),
        case('cts_rating', 48, AttributeError, settings=cts,
             lines=[Record(from_node_id=1, to_node_id=2, ckt='a', dupe=1.0)]),
        case('float(cts_rating)', 48, ValueError, settings=cts,
             lines=[Line(1, 2, 'a', cts_rating='x')]),
        case('dupe', 49, AttributeError,
             lines=[Record(from_node_id=1, to_node_id=2, ckt='a', st_rating=1.0)]),
        case('float(dupe)', 49, ValueError, lines=[Line(1, 2, 'a', dupe='x')]),
        case('security_adjust[]', 51, KeyError, security_adjust={}),
        case('flows_get()', 52, HostError, flows=hosts.Raising(HostError())),
        case('abs()', 52, TypeError, flows={LID: 'x'}),
        case('+ sec_adj', 52, TypeError, security_adjust={LID: 'x'}),
        case('>=', 53, TypeError, oldxcap={LID: 1j}),
        case('truth of >=', 53, HostError,
             oldxcap={LID: odd(ge=odd(nonzero=HostError()))}),
        case('store last_cap', 55, TypeError, lines=[unhashable_line()],
             oldxcap=any_key(1000.0), security_adjust=any_key(0), flows=any_key(0)),
        case('lumpiness[]', 57, KeyError, lumpiness={}),
        case('overflow', 58, TypeError, oldxcap={LID: odd(ge=False)}),
        case('/ lump', 59, ZeroDivisionError, lumpiness={LID: 0}),
        case('float(quotient)', 59, TypeError, lumpiness={LID: odd(rtruediv='abc')}),
        case('lump *', 59, TypeError, lumpiness={LID: odd(rtruediv=1.5)}),
        case('last_cap + increase', 61, TypeError,
             oldxcap={LID: odd(ge=False, rsub=10.0)}, lumpiness={LID: 2.0}),
        case('store the sum', 61, TypeError, lines=[unhashable_line()],
             oldxcap=any_key(100.0), security_adjust=any_key(10.0),
             flows=any_key(150.0), lumpiness=any_key(50.0)),
    ]


def calc_xcount_cases():
    def case(step, line, error, settings=None, patch=None, message=None,
             **changes):
        values = base_values('calc_xcount')
        values.update(changes)
        return hosts.FailureCase(step, line, error,
                                 args_of('calc_xcount', values),
                                 settings=settings, patch=patch, message=message)

    Line, Record, settings = hosts.Line, hosts.Record, hosts.settings_with
    no_global = hosts.NO_GLOBAL
    any_key = lambda v: hosts.AnyKey(v)
    # Values whose arithmetic fails step by step: X - O works, O - n does not.
    x, o = odd(eq=False, sub=200), odd()
    return binding_cases('calc_xcount') + [
        case('data', 9, NameError, message="name 'data' is not defined",
             patch=lambda: hosts.module_global('data', no_global, speedup, LISTING)),
        case('get_settings', 9, AttributeError,
             patch=lambda: hosts.module_global('data', Record(), speedup, LISTING)),
        case('get_settings()', 9, HostError,
             patch=lambda: hosts.module_global('get_settings', raising_get_settings, data)),
        case('global_parameters', 10, KeyError, settings={'other': 1}),
        case('wacc', 10, KeyError, settings={'global_parameters': {}}),
        case('iter(lines)', 12, TypeError, lines=5),
        case('next(lines)', 12, HostError, lines=FailingIteration(Line(*LID))),
        case('from_node_id', 13, AttributeError, lines=[Record(to_node_id=2, ckt='a')]),
        case('to_node_id', 13, AttributeError, lines=[Record(from_node_id=1, ckt='a')]),
        case('ckt', 13, AttributeError, lines=[Record(from_node_id=1, to_node_id=2)]),
        case('xcap[] (14)', 14, KeyError, xcap={}),
        case('oldxcap[] (14)', 14, KeyError, oldxcap={}),
        case('==', 14, HostError, xcap={LID: odd(eq=HostError())}),
        case('truth of ==', 14, HostError, xcap={LID: odd(eq=odd(nonzero=HostError()))}),
        case('store 0', 15, TypeError, lines=[unhashable_line()],
             xcap=any_key(1), oldxcap=any_key(1)),
        case('xcap[] (18)', 18, HostError, xcap=Nth({LID: 300}, 2)),
        case('oldxcap[] (18)', 18, HostError, oldxcap=Nth({LID: 100}, 2)),
        case('xcap - oldxcap', 18, TypeError, xcap={LID: 'a'}),
        case('lumpiness[]', 18, KeyError, lumpiness={}),
        case('/ lumpiness', 18, ZeroDivisionError, lumpiness={LID: 0}),
        case('oldxcap[] (19)', 19, HostError, oldxcap=Nth({LID: 100}, 3)),
        case('oldflows.get (19)', 19, AttributeError, oldflows=Record()),
        case('oldflows.get() (19)', 19, HostError, oldflows=hosts.Raising(HostError())),
        case('abs(oldflow)', 19, TypeError, oldflows={LID: 'x'}),
        case('oldxcap - abs', 19, TypeError, xcap={LID: x}, oldxcap={LID: o}),
        case('security_adjust[]', 19, KeyError, security_adjust={}),
        case('- security_adjust', 19, TypeError, security_adjust={LID: 'x'}),
        case('flows.get', 20, AttributeError, flows=Record()),
        case('flows.get()', 20, HostError, flows=hosts.Raising(HostError())),
        case('oldflows.get (20)', 20, AttributeError, oldflows=NthGet({LID: -80}, 2)),
        case('oldflows.get() (20)', 20, HostError, oldflows=Nth({LID: -80}, 2)),
        case('flow - oldflow', 20, TypeError, flows={LID: 'x'}),
        case('abs(flow change)', 20, TypeError, flows={LID: odd(sub=odd())}),
        case('<', 21, HostError, flows={LID: odd(sub=odd(abs=odd(lt=HostError())))}),
        case('truth of <', 21, HostError,
             flows={LID: odd(sub=odd(abs=odd(lt=odd(nonzero=HostError()))))}),
        case('wacc *', 24, TypeError, settings=settings(wacc=None)),
        case('/ flow_diff', 24, TypeError, settings=settings(wacc=odd(mul=odd()))),
        case('1 -', 24, TypeError, settings=settings(wacc=odd(mul=odd(div='x')))),
        case('num_lumps *', 26, TypeError,
             settings=settings(wacc=odd(mul=odd(div=odd(rsub=odd()))))),
        case('store the count', 26, TypeError, lines=[unhashable_line()],
             xcap=any_key(300), oldxcap=any_key(100), lumpiness=any_key(100),
             security_adjust=any_key(10), oldflows=any_key(-80),
             flows=any_key(120)),
    ]


def get_adjusted_flows_cases():
    def case(step, line, error, message=None, **changes):
        values = base_values('get_adjusted_flows')
        values.update(changes)
        return hosts.FailureCase(step, line, error,
                                 args_of('get_adjusted_flows', values),
                                 message=message)

    settings = hosts.settings_with()
    too_many = 'too many values to unpack (expected 2)'
    return binding_cases('get_adjusted_flows') + [
        case('access_request (71)', 71, KeyError, settings={'other': 1}),
        case('first_year', 71, KeyError, settings={'access_request': {}}),
        case('<', 71, TypeError, year=1j),
        case('access_request (72)', 72, HostError, settings=Nth(settings, 2)),
        case('last_year', 72, KeyError,
             settings={'access_request': {'first_year': 2020}}),
        case('>', 72, HostError, year=odd(lt=False, gt=HostError())),
        case('truth of too_early', 73, HostError,
             year=odd(lt=odd(nonzero=HostError()), gt=False)),
        case('truth of too_late', 73, HostError,
             year=odd(lt=False, gt=odd(nonzero=HostError()))),
        case('target_node - 1', 78, TypeError, target_node='x'),
        case('bf()', 78, TypeError, bf=5),
        case('bf()', 78, HostError, bf=Raises()),
        case('items', 81, AttributeError, bf=Returning(hosts.Record())),
        case('items()', 81, HostError, bf=Returning(RaisingItems())),
        case('iter(items())', 81, TypeError, bf=Returning(GivesItems(5))),
        case('next(items())', 81, HostError,
             bf=Returning(FlowsOf(FailingIteration((K1, 1.0)), {}.get))),
        case('unpack', 81, ValueError, message=too_many,
             bf=Returning(GivesItems([(K1, 1.0, 2)]))),
        case('unpack', 81, ValueError, message='need more than 1 value to unpack',
             bf=Returning(GivesItems([(K1,)]))),
        case('unpack', 81, ValueError, message='need more than 0 values to unpack',
             bf=Returning(GivesItems([[]]))),
        case('unpack', 81, TypeError, bf=Returning(GivesItems([5]))),
        case('unpack', 81, ValueError, message=too_many,
             bf=Returning(GivesItems([Pair([K1, 1.0, 2])]))),
        case('unpack', 81, HostError,
             bf=Returning(GivesItems([Pair([K1, 1.0], HostError)]))),
        case('unpack', 81, ValueError, message='need more than 1 value to unpack',
             bf=Returning(GivesItems([Pair([K1])]))),
        case('unpack', 81, HostError, bf=Returning(GivesItems([Pair([], HostError)]))),
        case('unit_flows.get', 82, AttributeError,
             bf=Returning(GivesItems([(K1, 1.0)]))),
        case('unit_flows.get()', 82, HostError,
             bf=Returning(FlowsOf([(K1, 1.0)], Raises()))),
        case('base_flows.get', 82, AttributeError, base_flows=hosts.Record()),
        case('base_flows.get()', 82, HostError, base_flows=hosts.Raising(HostError())),
        case('+', 82, TypeError, bf=Returning({K1: 'x'})),
        case('store', 82, TypeError,
             bf=Returning(FlowsOf([([1], 1.0)], hosts.AnyKey(1.0).get)),
             base_flows=hosts.AnyKey(2.0)),
    ]


def failing_cases():
    """(function name, case) for every failing site that a host can reach,
    most of them once, a few in several ways; fresh objects at every call."""
    return ([('calc_xcap', c) for c in calc_xcap_cases()] +
            [('calc_xcount', c) for c in calc_xcount_cases()] +
            [('get_adjusted_flows', c) for c in get_adjusted_flows_cases()])


# ---------------------------------------------------------------------------
# Paths that succeed

def succeeding_calls():
    """(label, function name, args, settings) of calls that succeed, on
    every kind of path: kept, raised and new capacities by both ratings,
    lines walked by index and by iterator, unchanged and changed lines,
    years outside and inside the window, items of every kind."""
    Line = hosts.Line
    ids = [(1000 + n, 2000 + n, Name('c%d' % n)) for n in range(4)]
    lines = [Line(*i, st_rating='250', dupe=2) for i in ids]
    xcap = dict(lumpiness=dict.fromkeys(ids, 40.0),
                security_adjust=dict(zip(ids, (5.0, 0, 2.5, 1))),
                flows=dict(zip(ids, (100.0, -30, 400.5, 12))),
                oldxcap={ids[0]: 500, ids[1]: 20.0, ids[3]: 0})
    xcount = dict(lumpiness=dict.fromkeys(ids, 100),
                  security_adjust=dict.fromkeys(ids, 10),
                  oldxcap=dict(zip(ids, (100, 100.0, 50, 200))),
                  xcap=dict(zip(ids, (300, 100, 250.0, 100))),
                  oldflows=dict(zip(ids, (-80, 5, 40.0, 60))),
                  flows=dict(zip(ids, (120, 5, 40.0000001, -60))))

    class Flows(dict):
        """A dict of the host's own, with a get of its own: called, never
        shortcut."""

        def get(self, *args):
            return dict.get(self, *args)

    flows = dict(b='net', base_flows={K1: 1.0, K2: 2000}, settings=hosts.settings_with(),
                 year=2022, target_node=3, access_amount=5.0,
                 bf=Returning({K1: 2.5, K3: 4000}))

    def call(label, name, values, settings=None, **changes):
        values = dict(values, **changes)
        return label, name, args_of(name, values), settings or hosts.settings_with()

    pairs = [[K1, 2.0], Pair((K3, 1000)), (K2, 3000)]
    return [
        call('st_rating', 'calc_xcap', xcap, lines=lines),
        call('cts_rating', 'calc_xcap', xcap, hosts.settings_with(limit_offset=False),
             lines=tuple(lines)),
        call('by iterator', 'calc_xcap', xcap, lines=Values(*lines),
             flows=Flows(xcap['flows']), oldxcap=Flows(xcap['oldxcap'])),
        call('no lines', 'calc_xcap', xcap, lines=[]),
        call('lists', 'calc_xcount', xcount, lines=lines),
        call('by iterator', 'calc_xcount', xcount, lines=Values(*lines),
             oldflows=Flows(xcount['oldflows']), flows=Flows(xcount['flows'])),
        call('too early', 'get_adjusted_flows', flows, year=2019),
        call('too late', 'get_adjusted_flows', flows, year=2026),
        call('inside', 'get_adjusted_flows', flows),
        call('inside, plain keys', 'get_adjusted_flows', flows,
             base_flows={'k1': 1.0, 'k2': 2.5}, bf=Returning({'k1': 0.5, 'k3': 4.0})),
        call('items of every kind', 'get_adjusted_flows', flows,
             bf=Returning(FlowsOf(pairs, {K1: 1000, K2: 2.0}.get)),
             base_flows=Flows({K1: 10000, K3: 0.5})),
    ]


# ---------------------------------------------------------------------------
# Reference counts

def held_objects(*values):
    """Every object reachable from `values` through containers, attributes
    and mapping keys, to a small depth; the interpreter's shared objects
    (small ints, strings, singletons) are left out."""
    found, seen = [], set()

    def visit(obj, depth):
        if obj is None or type(obj) in (bool, str, unicode) or isinstance(obj, type):
            return
        if type(obj) is int and -5 <= obj <= 256 or type(obj) is tuple and not obj:
            return
        if id(obj) in seen:
            return
        seen.add(id(obj))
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


def module_state():
    """What every call reaches besides its arguments."""
    return [data, data.get_settings, data.settings, speedup.calc_xcap,
            speedup.calc_xcount, speedup.get_adjusted_flows]


@contextlib.contextmanager
def nothing():
    yield


def rewind(values):
    """Starts the counts of the counting hosts among `values` again."""
    for value in values:
        if isinstance(value, (Nth, NthGet)):
            value.rewind()


def run_case(function, case):
    """One call of a failing case, as FailureCase.run makes it, keeping
    nothing of it (no traceback held in a frame of its own, which would
    make a cycle)."""
    rewind(case.args)
    with hosts.host_settings(case.settings or hosts.settings_with()):
        with (case.patch() if case.patch else nothing()):
            try:
                case.call(function, case.args)
            except Exception:
                pass
    sys.exc_clear()


class ReferenceHygiene(unittest.TestCase):
    """Every path releases what it takes: the reference counts of everything
    the test holds come back after many calls, and the collector's object
    count does not grow."""

    def assert_balanced(self, label, run, objects):
        run()
        run()
        counts = [sys.getrefcount(o) for o in objects]
        for _ in range(REPEATS):
            run()
        after = [sys.getrefcount(o) for o in objects]
        changed = [(o, c, a) for o, c, a in zip(objects, counts, after) if c != a]
        self.assertEqual(changed, [], '%s: (object, count before, after) %r'
                         % (label, changed))

    def assert_no_growth(self, label, run_all):
        run_all()
        gc.collect()
        before = len(gc.get_objects())
        for _ in range(REPEATS):
            run_all()
        gc.collect()
        after = len(gc.get_objects())
        self.assertEqual(after, before, "%s: %d objects more" % (label, after - before))

    def test_failing_sites_release_everything(self):
        for name in FUNCTIONS:
            function = getattr(speedup, name)
            cases = [c for n, c in failing_cases() if n == name]
            for case in cases:
                label = '%s %s: %s' % (name, case.step, case.line)
                objects = held_objects(case.args, case.settings) + module_state()
                self.assert_balanced(label, lambda: run_case(function, case),
                                     objects)

            def run_all():
                for case in cases:
                    run_case(function, case)
            self.assert_no_growth(name, run_all)

    def test_succeeding_paths_release_everything(self):
        calls = succeeding_calls()
        for label, name, args, settings in calls:
            function = getattr(speedup, name)
            label = '%s %s' % (name, label)

            def run(function=function, args=args, settings=settings):
                with hosts.host_settings(settings):
                    function(*args)
            self.assert_balanced(label, run,
                                 held_objects(args, settings) + module_state())

        def run_all():
            for label, name, args, settings in calls:
                with hosts.host_settings(settings):
                    getattr(speedup, name)(*args)
        self.assert_no_growth('succeeding calls', run_all)

    def test_succeeding_paths_agree_with_listing(self):
        # The paths above are worth their counts only if they are the
        # paths meant: their results are the listing's.
        for (label, name, args, settings), (_, _, largs, _) in zip(
                succeeding_calls(), succeeding_calls()):
            with hosts.host_settings(settings):
                got = getattr(speedup, name)(*args)
                want = getattr(LISTING, name)(*largs)
            self.assertEqual(got, want, '%s %s' % (name, label))
            if isinstance(want, dict):
                self.assertEqual(sorted((k, type(v)) for k, v in got.items()),
                                 sorted((k, type(v)) for k, v in want.items()),
                                 '%s %s' % (name, label))


class FailingCases(unittest.TestCase):
    """The table fails where it says, as the listing does: its counts above
    are those of the sites it names."""

    def test_cases_fail_at_their_sites(self):
        qualified = re.compile(r'^library\.speedup\.(\w+) \(speedup\.\w+:\d+\)$')
        for (name, case), (_, listed) in zip(failing_cases(), failing_cases()):
            label = '%s %s: %s' % (name, case.step, case.line)
            exc, tb = case.run(getattr(speedup, name))
            error = case.error if isinstance(case.error, type) else type(case.error)
            self.assertIs(type(exc), error, '%s: %r' % (label, exc))
            if case.message is not None:
                self.assertEqual(str(exc), case.message, label)
            _, line, decorated = hosts.module_entry(tb)
            self.assertEqual(line, case.line, label)
            match = qualified.match(decorated)
            self.assertTrue(match and match.group(1) == name, '%s: %s' % (label, decorated))
            if case.listing:
                lexc, ltb = listed.run(getattr(LISTING, name))
                self.assertIs(type(lexc), error, '%s (listing): %r' % (label, lexc))
                self.assertEqual(hosts.listing_line(ltb), case.line, label + ' (listing)')
            del exc, tb
            sys.exc_clear()


# ---------------------------------------------------------------------------
# Hostile hosts

def describe(value):
    """A value as two runs can compare it: host objects by what they stand
    for, everything else by type and value."""
    if isinstance(value, tuple):
        return tuple(describe(v) for v in value)
    if isinstance(value, dict):
        return sorted((describe(k), describe(v)) for k, v in value.items())
    if isinstance(value, (Answer, NoisyKey)):
        return (type(value).__name__, repr(value.meaning))
    return (type(value).__name__, value)


def outcome(module, name, *args):
    """('returned', the result described) or ('raised', type, message, line)
    of one call, the line being the module's entry or the listing's."""
    try:
        result = getattr(module, name)(*args)
    except Exception:
        _, exc, tb = sys.exc_info()
        if module is speedup:
            line = hosts.module_entry(tb)[1]
        else:
            line = hosts.listing_line(tb)
        return ('raised', type(exc), str(exc), line)
    return ('returned', describe(result))


class Growing(dict):
    """A mapping whose get appends a line to `lines` at each of its first
    `times` calls."""

    def __init__(self, contents, lines, times):
        dict.__init__(self, contents)
        self.lines, self.times = lines, times

    def get(self, *args):
        if self.times:
            self.times -= 1
            self.lines.append(hosts.Line(9, self.times, 'grown'))
        return dict.get(self, *args)


class Calling(dict):
    """A mapping whose get calls `action` first."""

    def __init__(self, contents, action):
        dict.__init__(self, contents)
        self.action = action

    def get(self, *args):
        self.action()
        return dict.get(self, *args)


class Defaulting(dict):
    """A dict with `value` for every key it lacks, as [] reads it (get
    still gives its default)."""

    def __init__(self, contents, value):
        dict.__init__(self, contents)
        self.value = value

    def __missing__(self, key):
        return self.value


class Answer(object):
    """A capacity whose comparisons give `meaning` (after calling `action`);
    x - it is x, it - x is 200, it + x is x."""

    def __init__(self, meaning, action=None):
        self.meaning, self.action = meaning, action

    def _compare(self, other):
        if self.action:
            self.action()
        return self.meaning

    __ge__ = __le__ = __eq__ = __ne__ = __lt__ = __gt__ = _compare
    __hash__ = object.__hash__

    def __rsub__(self, other):
        return other

    def __sub__(self, other):
        return 200

    def __add__(self, other):
        return other


class NoisyKey(object):
    """A node id with one hash for all: every look-up of a line id holding
    one compares keys, and each comparison removes an entry (not one of
    the two compared) from `victim`, the mapping being searched."""

    def __init__(self, meaning, victim):
        self.meaning, self.victim = meaning, victim

    def __hash__(self):
        return 7

    def __eq__(self, other):
        for key in list(self.victim):
            if key[0] is not self and key[0] is not other:
                del self.victim[key]
                break
        return isinstance(other, NoisyKey) and other.meaning == self.meaning

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return 'NoisyKey(%r)' % self.meaning


class FloatKind(float):
    pass


class Convertible(object):
    """A rating whose __float__ gives a float subclass."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return FloatKind(self.value)


class Finalized(object):
    """A flow whose release empties `lines`."""

    def __init__(self, value, lines):
        self.value, self.lines = value, lines

    def __abs__(self):
        return abs(self.value)

    def __del__(self):
        del self.lines[:]


class FreshFlows(dict):
    """A mapping whose get gives a new Finalized flow each time."""

    def __init__(self, contents, lines):
        dict.__init__(self, contents)
        self.lines = lines

    def get(self, key, default=None):
        return Finalized(dict.get(self, key, default), self.lines)


def network(count=4):
    ids = [(i, i + 1, 'c%d' % i) for i in range(count)]
    return ids, [hosts.Line(*i) for i in ids]


def plain(ids, value):
    return dict.fromkeys(ids, value)


def xcap_scenario(make, count=4):
    """A scenario of calc_xcap over `count` lines without capacities:
    make(module, ids, lines, extras) gives (lumpiness, security_adjust,
    flows, oldxcap) for the list `lines`, and may add to `extras` what
    else it saw."""
    def scenario(module):
        ids, lines = network(count)
        extras = []
        lumpiness, security_adjust, flows, oldxcap = make(module, ids, lines, extras)
        return [outcome(module, 'calc_xcap', lumpiness, security_adjust, lines,
                        flows, oldxcap), len(lines)] + extras
    return scenario


def xcount_scenario(action):
    """calc_xcount over lines whose capacities compare by calling
    action(lines) each time."""
    def scenario(module):
        ids, lines = network()
        act = action(lines)
        xcap = dict((i, Answer(False, act)) for i in ids)
        xcap[ids[0]] = Answer(True, act)
        return [outcome(module, 'calc_xcount', Defaulting({}, 10), Defaulting({}, 1),
                        lines, Defaulting(plain(ids, 100), 100),
                        Defaulting(xcap, 300), {}, {}), len(lines)]
    return scenario


def flows_scenario(unit_flows, year=2022):
    """get_adjusted_flows with bf giving unit_flows()."""
    def scenario(module):
        return [outcome(module, 'get_adjusted_flows', 'net', {'k1': 1.0},
                        hosts.settings_with(), year() if callable(year) else year,
                        3, 5.0, Returning(unit_flows()))]
    return scenario


def hostile_scenarios():
    """(label, scenario): scenario(module) makes fresh host objects, calls
    `module` (the extension or its listing) on them and returns what it
    saw; the two must see the same."""
    def grows(module, ids, lines, extras):
        return (Defaulting({}, 20.0), Defaulting({}, 1.0),
                Growing(plain(ids, 150.0), lines, 3), {})

    def clears(module, ids, lines, extras):
        return (plain(ids, 20.0), plain(ids, 1.0),
                Calling(plain(ids, 150.0), lambda: lines.__delitem__(slice(None))), {})

    def deletes(module, ids, lines, extras):
        security_adjust = plain(ids, 1.0)
        remove = lambda: security_adjust.pop(ids[2], None)
        return plain(ids, 20.0), security_adjust, Calling(plain(ids, 150.0), remove), {}

    def flips_setting(module, ids, lines, extras):
        # Read once: the lines after the change do not see it.
        def flip():
            data.settings['global_parameters']['limit_offset'] = False
        return plain(ids, 20.0), plain(ids, 1.0), Calling(plain(ids, 150.0), flip), {}

    def empties_setting(module, ids, lines, extras):
        # A list setting's truth is taken afresh at every line.
        switch = data.settings['global_parameters']['limit_offset']
        return (plain(ids, 20.0), plain(ids, 1.0),
                Calling(plain(ids, 150.0), lambda: switch and switch.pop()), {})

    def rebinds_data(module, ids, lines, extras):
        other = hosts.Record(
            get_settings=lambda: hosts.settings_with(limit_offset=False))
        return (plain(ids, 20.0), plain(ids, 1.0),
                Calling(plain(ids, 150.0), lambda: setattr(module, 'data', other)), {})

    def odd_answers(module, ids, lines, extras):
        meanings = [1, 0, '', 'x', [], [0], None, NotImplemented]
        oldxcap = dict(zip(ids, [Answer(m) for m in meanings]))
        return plain(ids, 20.0), plain(ids, 1.0), plain(ids, 150.0), oldxcap

    def compares_and_clears(module, ids, lines, extras):
        oldxcap = {ids[0]: Answer(False, lambda: lines.__delitem__(slice(1, None)))}
        return plain(ids, 20.0), plain(ids, 1.0), plain(ids, 150.0), oldxcap

    def finalizer(module, ids, lines, extras):
        return (plain(ids, 20.0), plain(ids, 1.0),
                FreshFlows(plain(ids, 150.0), lines), {})

    def float_kind(module, ids, lines, extras):
        for line in lines:
            line.st_rating, line.dupe = Convertible(120.5), Convertible(2)
        return plain(ids, 20.0), plain(ids, 1.0), plain(ids, 150.0), {}

    def deleting_keys(module, ids, lines, extras):
        security_adjust = {}
        lines[:] = [hosts.Line(NoisyKey(n, security_adjust), 0, 'c')
                    for n in range(len(lines))]
        for line in lines:
            security_adjust[line.line_id] = 1.0
        return {}, security_adjust, {}, {}

    def reenters(module, ids, lines, extras):
        def again():
            if not extras:
                extras.append(None)
                extras.append(outcome(module, 'calc_xcap', plain(ids, 20.0),
                                      plain(ids, 1.0), list(lines),
                                      plain(ids, 150.0), {}))
        return plain(ids, 20.0), plain(ids, 1.0), Calling(plain(ids, 150.0), again), {}

    def appends(lines):
        left = [2]

        def act():
            if left[0]:
                left[0] -= 1
                lines.append(hosts.Line(7, left[0], 'eq'))
        return act

    def growing_items():
        pairs = [(K1, 1.0)]

        def get(key, default):
            if len(pairs) < 4:
                pairs.append(('k%d' % (len(pairs) + 1), 2.0))
            return 3.0
        return FlowsOf(pairs, get)

    return [
        ('get grows lines', xcap_scenario(grows)),
        ('get clears lines', xcap_scenario(clears)),
        ('get deletes a later entry', xcap_scenario(deletes)),
        ('get changes the setting', xcap_scenario(flips_setting)),
        ('get empties a list setting', xcap_scenario(empties_setting)),
        ('get rebinds data', xcap_scenario(rebinds_data)),
        ('comparisons answer oddly', xcap_scenario(odd_answers, 8)),
        ('a comparison clears lines', xcap_scenario(compares_and_clears)),
        ('a released flow clears lines', xcap_scenario(finalizer)),
        ('__float__ gives a float subclass', xcap_scenario(float_kind)),
        ('key comparisons delete entries', xcap_scenario(deleting_keys)),
        ('get calls the function again', xcap_scenario(reenters)),
        ('__eq__ grows lines', xcount_scenario(appends)),
        ('__eq__ clears lines',
         xcount_scenario(lambda lines: lambda: lines.__delitem__(slice(None)))),
        ('bf gives None', flows_scenario(lambda: None)),
        ('bf gives a list', flows_scenario(lambda: [(K1, 1.0)])),
        ('bf gives items without get', flows_scenario(lambda: GivesItems([(K1, 1.0)]))),
        ('get gives None', flows_scenario(lambda: FlowsOf([(K1, 1.0)], lambda k, d: None))),
        ('get grows the items walked', flows_scenario(growing_items)),
        ('years compare as 1', flows_scenario(lambda: {'k1': 2.0}, lambda: Answer(1))),
        ('years compare as []', flows_scenario(lambda: {'k1': 2.0}, lambda: Answer([]))),
        ('years compare as None', flows_scenario(lambda: {'k1': 2.0}, lambda: Answer(None))),
    ]



class HostileHosts(unittest.TestCase):
    """Hosts that change what is being walked, or answer oddly: the module
    gives what its listing gives, a result or the same exception at the
    same line, and never crashes."""

    def test_module_does_what_listing_does(self):
        for label, scenario in hostile_scenarios():
            got = self.run_scenario(speedup, scenario)
            want = self.run_scenario(LISTING, scenario)
            self.assertEqual(got, want, label)

    def run_scenario(self, module, scenario):
        settings = hosts.settings_with(limit_offset=[1, 2])
        with hosts.host_settings(settings):
            with hosts.module_global('data', data, module):
                first = scenario(module)
                # The next call sees whatever the first one left behind.
                ids, lines = network(2)
                second = outcome(module, 'calc_xcap', plain(ids, 20.0),
                                 plain(ids, 1.0), lines, plain(ids, 150.0), {})
        return first + [second]

    def test_setting_is_read_once_per_call(self):
        # The module's own check of the first two scenarios' premise: a
        # setting changed during a call does not reach that call.
        ids, lines = network()
        settings = hosts.settings_with(limit_offset=True)

        def flip():
            settings['global_parameters']['limit_offset'] = False
        with hosts.host_settings(settings):
            result = speedup.calc_xcap(plain(ids, 1000.0), plain(ids, 0), lines,
                                       Calling({}, flip), {})
        self.assertEqual(set(result.values()), set([100.0]))

    def test_keywords_removed_while_binding(self):
        # The caller's keyword dictionary is the one binding searches; a key
        # whose comparison empties it leaves the values bound so far alive,
        # and the call returns their result or fails with a TypeError.
        class Clearing(str):
            def __hash__(self):
                return str.__hash__(self)

            def __eq__(self, other):
                self.victim.clear()
                return str.__eq__(self, other)

        for name in FUNCTIONS:
            for position in range(len(PARAMETERS[name])):
                values = base_values(name)
                key = Clearing(PARAMETERS[name][position])
                keywords = dict(values)
                del keywords[str(key)]
                keywords[key] = values[str(key)]
                key.victim = keywords
                del values
                label = '%s, %s' % (name, key)
                try:
                    with hosts.host_settings(hosts.settings_with()):
                        result = getattr(speedup, name)(**keywords)
                except TypeError as exc:
                    self.assertIn(name + '()', str(exc), label)
                else:
                    self.assertIsInstance(result, dict, label)

    def test_nonzero_raising_on_a_later_line(self):
        class Once(object):
            calls = 0

            def __nonzero__(self):
                Once.calls += 1
                if Once.calls > 1:
                    raise HostError('second test')
                return True
        ids, lines = network()
        with hosts.host_settings(hosts.settings_with(limit_offset=Once())):
            exc, tb = hosts.failure(speedup.calc_xcap, plain(ids, 20.0),
                                    plain(ids, 1.0), lines, plain(ids, 150.0), {})
        self.assertIsInstance(exc, HostError)
        self.assertEqual(hosts.module_entry(tb)[1], 44)

    def test_nonzero_giving_a_non_integer(self):
        class Odd(object):
            def __nonzero__(self):
                return 'yes'
        ids, lines = network(1)
        for module in (speedup, LISTING):
            with hosts.host_settings(hosts.settings_with(limit_offset=Odd())):
                exc, tb = hosts.failure(getattr(module, 'calc_xcap'), plain(ids, 20.0),
                                        plain(ids, 1.0), lines, plain(ids, 150.0), {})
            self.assertIsInstance(exc, TypeError, module)


# ---------------------------------------------------------------------------
# Threads

class Yielding(dict):
    """A mapping whose get lets other threads run first."""

    def get(self, *args):
        time.sleep(0)
        return dict.get(self, *args)


class YieldingFlows(object):
    """A flow function that lets other threads run before it answers."""

    def __init__(self, flows):
        self.flows = flows

    def __call__(self, b, node, amount):
        time.sleep(0)
        return Yielding((k, v * amount + node) for k, v in self.flows.items())


class Threads(unittest.TestCase):
    """Several threads call all three functions at once on shared inputs,
    with host code that lets other threads run: every result is the
    listing's, and every thread ends."""

    THREADS = 6
    SECONDS = 0.4

    def test_shared_inputs(self):
        ids, lines = network(12)
        xcap_args = (plain(ids, 25.0), plain(ids, 2.5), lines,
                     Yielding((i, 10.0 * n) for n, i in enumerate(ids)),
                     Yielding((i, 40.0) for i in ids[::2]))
        xcount_args = (plain(ids, 25), plain(ids, 2), lines,
                       dict((i, 100 + n) for n, i in enumerate(ids)),
                       dict((i, 150 - n) for n, i in enumerate(ids)),
                       Yielding((i, n - 5) for n, i in enumerate(ids)),
                       Yielding((i, n * 1.5) for n, i in enumerate(ids)))
        flows_args = ('net', Yielding(('k%d' % n, n) for n in range(8)),
                      hosts.settings_with(), 2022, 4, 2.5,
                      YieldingFlows(dict(('k%d' % n, 0.5 * n) for n in range(0, 12, 2))))
        calls = [('calc_xcap', xcap_args), ('calc_xcount', xcount_args),
                 ('get_adjusted_flows', flows_args)]

        settings = hosts.settings_with()

        def get_settings():
            time.sleep(0)
            return settings

        with hosts.module_global('get_settings', get_settings, data):
            expected = [getattr(LISTING, name)(*args) for name, args in calls]
            problems, done = [], []
            deadline = time.time() + self.SECONDS

            def work(offset):
                count = 0
                try:
                    while time.time() < deadline:
                        name, args = calls[(count + offset) % len(calls)]
                        result = getattr(speedup, name)(*args)
                        if result != expected[(count + offset) % len(calls)]:
                            problems.append((name, result))
                        count += 1
                except Exception as exc:
                    problems.append(repr(exc))
                done.append(count)

            saved = sys.getcheckinterval()
            sys.setcheckinterval(1)
            try:
                threads = [threading.Thread(target=work, args=(n,))
                           for n in range(self.THREADS)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(30)
            finally:
                sys.setcheckinterval(saved)
        self.assertFalse([t for t in threads if t.is_alive()], 'threads left running')
        self.assertEqual(problems[:3], [])
        self.assertEqual(len(done), self.THREADS)
        self.assertTrue(all(done), done)


if __name__ == '__main__':
    unittest.main()
