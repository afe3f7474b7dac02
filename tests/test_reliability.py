"""Reliability of library.speedup: every reference released on every path,
hosts that change what is being walked or answer oddly, and threads.

The failing calls (`failing_cases`) are the failure tables of the three
functions, each kept in its function's test module: together they reach
every failing site that a host can reach from Python. Their reference counts
are watched here; the allocation-failure tests (test_alloc_failures.py) run
them again with the interpreter's allocator failing under them.
"""
import contextlib
import gc
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import data
import hosts
import library.speedup as speedup
import test_adjusted_flows
import test_calc_xcap
import test_calc_xcount

LISTING = hosts.load_listing()
FUNCTIONS = tuple(sorted(hosts.FUNCTIONS))
TABLES = {'calc_xcap': test_calc_xcap, 'calc_xcount': test_calc_xcount,
          'get_adjusted_flows': test_adjusted_flows}

# How many times each path runs between two reference counts.
REPEATS = 40

HostError, odd = hosts.HostError, hosts.odd_number
Name, K1, K2, K3 = hosts.Name, hosts.K1, hosts.K2, hosts.K3
PARAMETERS, args_of, base_values = hosts.PARAMETERS, hosts.args_of, hosts.base_values
Returning, GivesItems, FlowsOf, Pair = (hosts.Returning, hosts.GivesItems,
                                        hosts.FlowsOf, hosts.Pair)


class Values(object):
    """A sequence walked through its own iterator, never by index."""

    def __init__(self, *items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


def failing_cases():
    """(function name, case) for every case of the three failure tables,
    each kept in its function's test module; fresh objects at every call."""
    return [(name, case) for name in FUNCTIONS
            for case in TABLES[name].failure_cases()]


def quietly(case, function):
    """One call of a failing case, keeping nothing of it. On Python 3 the
    exception is made to forget its raise: there an exception keeps its
    traceback (and the one it was raised in the handling of), and a raise
    of it again puts the new entries in front of the old ones, so that a
    host's own instance, raised at every call, would keep every call's
    frames, and what they hold, alive."""
    try:
        case.invoke(function)
    except Exception:
        hosts.release_traceback(sys.exc_info()[1])
    hosts.exc_clear()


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

def module_state():
    """What every call reaches besides its arguments."""
    return [data, data.get_settings, data.settings, speedup.calc_xcap,
            speedup.calc_xcount, speedup.get_adjusted_flows]


def collect_cycles():
    """On Python 3, the cycles that a failure leaves: an exception keeps its
    traceback there, whose frames can hold the exception (a generator that
    raised one it held, a frame that caught one)."""
    if hosts.PY3:
        gc.collect()


def settled_object_count():
    """The collector's object count once collections change it no more: a
    collection stops tracking a tuple of untracked objects only, so a tuple
    that holds such a tuple (a code object's constants) goes only at the
    next one."""
    gc.collect()
    count = len(gc.get_objects())
    for _ in range(10):
        gc.collect()
        count, last = len(gc.get_objects()), count
        if count == last:
            break
    return count


class ReferenceHygiene(unittest.TestCase):
    """Every path releases what it takes: the reference counts of everything
    the test holds come back after many calls, and the collector's object
    count does not grow."""

    def assert_balanced(self, label, run, objects):
        run()
        run()
        # what earlier garbage held goes first (a failing case of the
        # tables can hold a class of its own, a cycle that outlives it)
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        for _ in range(REPEATS):
            run()
        collect_cycles()
        after = [sys.getrefcount(o) for o in objects]
        changed = [(o, c, a) for o, c, a in zip(objects, counts, after) if c != a]
        self.assertEqual(changed, [], '%s: (object, count before, after) %r'
                         % (label, changed))

    def assert_no_growth(self, label, run_all):
        run_all()
        before = settled_object_count()
        for _ in range(REPEATS):
            run_all()
        after = settled_object_count()
        self.assertEqual(after, before, "%s: %d objects more" % (label, after - before))

    def test_failing_sites_release_everything(self):
        for name in FUNCTIONS:
            function = getattr(speedup, name)
            cases = [c for n, c in failing_cases() if n == name]
            for case in cases:
                objects = hosts.held_objects(case.args, case.settings) + module_state()
                self.assert_balanced(case.label(name),
                                     lambda: quietly(case, function), objects)

            def run_all():
                for case in cases:
                    quietly(case, function)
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
                                 hosts.held_objects(args, settings) + module_state())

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
            __bool__ = __nonzero__
        ids, lines = network()
        with hosts.host_settings(hosts.settings_with(limit_offset=Once())):
            exc, tb = hosts.failure(speedup.calc_xcap, plain(ids, 20.0),
                                    plain(ids, 1.0), lines, plain(ids, 150.0), {})
        self.assertIsInstance(exc, HostError)
        self.assertEqual(hosts.module_entry(tb)[1], 44)

    def test_exceptions_beyond_exception_pass_through(self):
        # A host that raises what no `except Exception` catches (an
        # interrupt, an exit): the module lets the very instance through,
        # with its one entry at the listing's line, and works afterwards.
        def raising(error):
            def act(*args):
                raise error
            return act

        class Untestable(object):
            def __init__(self, error):
                self.error = error

            def __nonzero__(self):
                raise self.error
            __bool__ = __nonzero__

        def xcap(error, ids, lines):
            return (plain(ids, 20.0), plain(ids, 1.0), lines,
                    Calling(plain(ids, 150.0), raising(error)), {})

        def xcap_lines(error, ids, lines):
            return (plain(ids, 20.0), plain(ids, 1.0), hosts.LinesThen(error, *lines),
                    plain(ids, 150.0), {})

        def xcount(error, ids, lines):
            return (plain(ids, 10), plain(ids, 1), lines, plain(ids, 100),
                    dict((i, Answer(False, raising(error))) for i in ids), {}, {})

        def flows(error, ids, lines):
            return ('net', {'k1': 1.0}, hosts.settings_with(), 2022, 3, 5.0,
                    raising(error))

        def truth(error, ids, lines):
            return ('net', {'k1': 1.0}, hosts.settings_with(), Answer(Untestable(error)),
                    3, 5.0, Returning({'k1': 2.0}))

        scenarios = [('flows.get', 'calc_xcap', xcap),
                     ('next(lines)', 'calc_xcap', xcap_lines),
                     ('a comparison', 'calc_xcount', xcount),
                     ('bf()', 'get_adjusted_flows', flows),
                     ('the truth of a year', 'get_adjusted_flows', truth)]
        for kind in (KeyboardInterrupt, SystemExit, GeneratorExit):
            for label, name, make in scenarios:
                label = '%s raises %s' % (label, kind.__name__)
                seen = []
                for module in (speedup, LISTING):
                    ids, lines = network(2)
                    error = kind(label)
                    try:
                        with hosts.host_settings(hosts.settings_with()):
                            getattr(module, name)(*make(error, ids, lines))
                    except BaseException:
                        _, exc, tb = sys.exc_info()
                        line = (hosts.module_entry(tb)[1] if module is speedup
                                else hosts.listing_line(tb))
                        seen.append((exc is error, line))
                        hosts.release_traceback(exc)
                        del exc, tb
                        hosts.exc_clear()
                    else:
                        seen.append('returned')
                self.assertEqual(seen[0], seen[1], label)
                self.assertEqual(seen[0][0], True, label)
        ids, lines = network(2)
        self.assertEqual(speedup.calc_xcap(plain(ids, 20.0), plain(ids, 1.0), lines,
                                           plain(ids, 150.0), {}),
                         LISTING.calc_xcap(plain(ids, 20.0), plain(ids, 1.0), lines,
                                           plain(ids, 150.0), {}))

    @unittest.skipUnless(hasattr(signal, 'setitimer'), 'no interval timer here')
    def test_interrupt_by_a_signal_in_host_code(self):
        # Ctrl-C as a signal handler raises it, in the middle of the host's
        # code: the interrupt comes through the module as through the
        # listing, at the same line.
        class Waiting(dict):
            """A mapping whose get waits until a signal interrupts it."""

            def get(self, *args):
                deadline = time.time() + 10
                while time.time() < deadline:
                    pass
                return dict.get(self, *args)

        def interrupt(number, frame):
            raise KeyboardInterrupt('timer')

        seen = []
        saved = signal.signal(signal.SIGALRM, interrupt)
        try:
            for module in (speedup, LISTING):
                ids, lines = network(2)
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                try:
                    with hosts.host_settings(hosts.settings_with()):
                        module.calc_xcap(plain(ids, 20.0), plain(ids, 1.0), lines,
                                         Waiting(plain(ids, 150.0)), {})
                except KeyboardInterrupt:
                    _, exc, tb = sys.exc_info()
                    seen.append((str(exc), hosts.module_entry(tb)[1] if module is speedup
                                 else hosts.listing_line(tb)))
                    del exc, tb
                    hosts.exc_clear()
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        finally:
            signal.signal(signal.SIGALRM, saved)
        self.assertEqual(len(seen), 2, seen)
        self.assertEqual(seen[0], seen[1])
        self.assertEqual(seen[0][0], 'timer')

    def test_nonzero_giving_a_non_integer(self):
        class Odd(object):
            def __nonzero__(self):
                return 'yes'
            __bool__ = __nonzero__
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


# A child, which a freed float may crash: calc_xcap over pairs of lines, the
# first of each pair through the generic body, leaving its current_flows a
# float whose freeing lets other threads run; the second of exact types,
# its capacity kept. Another thread replaces those capacities meanwhile.
# Each result value must be a live float (its references counted) that its
# entry held at some time; the listing's results show that the check holds.
REPLACED_CAPACITY_SCRIPT = r'''
import random, sys, threading, time
sys.path[:0] = [%(package)r, %(root)r, %(tests)r]
import hosts
from library import speedup
LISTING = hosts.load_listing()
SECONDS = %(seconds)r


class Letting(float):
    """A float whose freeing lets other threads run."""

    def __del__(self):
        time.sleep(0)


class Adding(float):
    """A security adjustment whose sum with a flow is a Letting."""

    def __radd__(self, other):
        return Letting(other + float(self))


generic = [(n, n + 1, 'g') for n in range(20)]
straight = [(n, n + 1, 's') for n in range(20)]
ids = [i for pair in zip(generic, straight) for i in pair]
records = [hosts.Line(*i) for i in ids]
lumpiness = dict.fromkeys(ids, 10.0)
# Two ways to let the other thread in: a Letting that the line after a
# generic one releases; and a walk over lines of exact values only, each of
# them taken straight, that lets it in between two lines.
mixed_adjust = dict((i, Adding(1.0) if i in generic else 1.0) for i in ids)
exact_adjust = dict.fromkeys(ids, 1.0)


def letting_lines():
    for record in records:
        time.sleep(0)
        yield record


WAYS = [('mixed', lambda: records, mixed_adjust),
        ('between lines', letting_lines, exact_adjust)]
flows = dict.fromkeys(ids, 50.0)
oldxcap = dict((i, float(1000 + n)) for n, i in enumerate(ids))
# the values each entry held, as ints: no float object kept alive here
held = dict((i, set([int(v)])) for i, v in oldxcap.items())
lock = threading.Lock()
stop = []


def replace():
    rng = random.Random(5)
    n = 0
    while not stop:
        n += 1
        i = rng.choice(straight)
        with lock:
            held[i].add(2000 + n)
            oldxcap[i] = float(2000 + n)


def problems(result):
    found = []
    with lock:
        for i in ids:
            v = result[i]
            if type(v) is not float or v not in held[i]:
                found.append((i, type(v).__name__, float.__repr__(v)))
                continue
            holders = ([x for x in result.values() if x is v] +
                       [x for x in oldxcap.values() if x is v])
            # this frame's v and getrefcount's argument besides
            if sys.getrefcount(v) < len(holders) + 2:
                found.append((i, 'references', sys.getrefcount(v),
                              len(holders)))
    return found


if hasattr(sys, 'setswitchinterval'):
    sys.setswitchinterval(1e-5)
else:
    sys.setcheckinterval(10)
thread = threading.Thread(target=replace)
thread.start()
try:
    for way, lines, security_adjust in WAYS:
        for side, function in (('listing', LISTING.calc_xcap),
                               ('module', speedup.calc_xcap)):
            calls, found = 0, []
            deadline = time.time() + SECONDS
            with hosts.host_settings(hosts.settings_with()):
                while time.time() < deadline and not found:
                    result = function(lumpiness, security_adjust, lines(),
                                      flows, oldxcap)
                    found = problems(result)
                    del result
                    calls += 1
            print(repr((way, side, calls, found[:3])))
            sys.stdout.flush()
finally:
    stop.append(True)
    thread.join()
'''


@contextlib.contextmanager
def switching_often():
    """The interpreter switching threads as often as it can: after every
    bytecode on 2.7, after the shortest interval on Python 3."""
    if hosts.PY3:
        saved = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
    else:
        saved = sys.getcheckinterval()
        sys.setcheckinterval(1)
    try:
        yield
    finally:
        if hosts.PY3:
            sys.setswitchinterval(saved)
        else:
            sys.setcheckinterval(saved)


class Threads(unittest.TestCase):
    """Several threads call all three functions at once on shared inputs,
    with host code that lets other threads run: every result is the
    listing's, and every thread ends. A thread that replaces the entries of
    the inputs while a call runs leaves in its result only what the entries
    held at some time."""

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

            with switching_often():
                threads = [threading.Thread(target=work, args=(n,))
                           for n in range(self.THREADS)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(30)
        self.assertFalse([t for t in threads if t.is_alive()], 'threads left running')
        self.assertEqual(problems[:3], [])
        self.assertEqual(len(done), self.THREADS)
        self.assertTrue(all(done), done)

    def test_kept_capacity_replaced_by_another_thread(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        script = REPLACED_CAPACITY_SCRIPT % {
            'package': hosts.package_root(), 'root': root,
            'tests': os.path.join(root, 'tests'), 'seconds': 0.5}
        child = subprocess.Popen([sys.executable, '-c', script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        output, errors = [text.decode('utf-8', 'replace')
                          for text in child.communicate()]
        sides = dict(((way, side), (calls, found)) for way, side, calls, found
                     in (eval(line) for line in output.splitlines()))
        self.assertEqual(len(sides), 4, 'the child ended with %d (%s) after %r'
                         % (child.returncode, errors.strip()[-300:], sides))
        for (way, side), (calls, found) in sorted(sides.items()):
            self.assertEqual(found, [], '%s, %s, call %d: (line, type or '
                             'references, ...) %r' % (way, side, calls, found))
        self.assertEqual(child.returncode, 0, errors)


if __name__ == '__main__':
    unittest.main()
