"""Host code that the garbage collector runs in the middle of a call.

Any allocation of an object the collector tracks (a tuple, a list, a dict, a
bound method), by the module or by the interpreter on its behalf, can start
a collection, and a collection runs finalizers: host code, at a moment the
host does not choose. Whatever such a finalizer does to the inputs, a call
must give a result that the listing gives when the same change happens at
some moment of its own run.

The fixture makes the collector run at almost every allocation of a tracked
object and runs a chosen change from a finalizer at the n-th collection of
the call. For every n until the call ends first, the module's outcome must be
one of the listing's, over every n of the listing.

On return, the locals are released in the order of the listing's frame (the
order of their first assignment): the finalizers of the objects they hold
run in the same order.
"""
import gc
import sys
import unittest

import hosts
from library import speedup

LISTING = hosts.load_listing()


# ---------------------------------------------------------------------------
# The fixture: a change run by a finalizer at the n-th collection.

def collectable(action):
    """A cycle that the next collection frees, running action() from the
    finalizer of an object it holds (the object is not in the cycle, so the
    collector frees it rather than keep it in gc.garbage)."""
    cycle = [hosts.Finalizer(action), None]
    cycle[1] = cycle


class AtCollection(object):
    """Runs change() from a finalizer at the n-th collection (from 0) of the
    block, with the collector running whenever a tracked object is made.
    `fired` tells whether it ran."""

    def __init__(self, n, change):
        self.remaining = n
        self.change = change
        self.fired = False

    def step(self):
        if self.change is None:
            return
        if self.remaining:
            self.remaining -= 1
            collectable(self.step)
        elif not self.fired:
            self.fired = True
            self.change()

    def __enter__(self):
        self.saved = gc.get_threshold(), gc.isenabled()
        gc.collect()
        collectable(self.step)
        gc.set_threshold(1)
        gc.enable()
        return self

    def __exit__(self, *exc_info):
        gc.disable()
        self.change = None
        gc.set_threshold(*self.saved[0])
        gc.collect()
        if self.saved[1]:
            gc.enable()


def outcome(function, args):
    """The result as values, types and dict order, or the exception."""
    try:
        return describe(function(*args))
    except Exception:
        exc = sys.exc_info()[1]
        return ('raised', type(exc).__name__, str(exc))


def describe(value):
    if isinstance(value, dict):
        # Whether the collector tracks it: on Python 3 as it tracks the
        # listing's (at some moment of the listing's own); on 2.7 it
        # depends on when it untracked the keys, which the collections here
        # make a matter of timing, and on the shortcuts' direct sums.
        tracked = gc.is_tracked(value) if hosts.PY3 else None
        return (type(value).__name__, tracked,
                tuple((describe(k), describe(v)) for k, v in value.items()))
    if isinstance(value, tuple):
        return tuple(describe(v) for v in value)
    return (type(value).__name__, repr(value))


def outcomes(function, make, limit=400):
    """The outcome of function(*args) with the change of make() run at the
    n-th collection, for every n until the call ends before it; and the
    outcome without a change."""
    found = []
    for n in range(limit):
        args, change = make()
        with AtCollection(n, change) as at:
            found.append(outcome(function, args))
        if not at.fired:
            break
    else:
        raise AssertionError('the change never failed to fire')
    return found


# ---------------------------------------------------------------------------
# Inputs of exact built-in types, which the shortcuts take, and the changes.

class Line(hosts.Line):
    """The plain line record, in a class of this module's own: the changes
    below alter the class."""


class SlotLine(object):
    """The same record in slots."""
    __slots__ = hosts.LINE_FIELDS

    def __init__(self, a, b, ckt):
        self.from_node_id, self.to_node_id, self.ckt = a, b, ckt
        self.st_rating, self.cts_rating, self.dupe = 100.0, 80.0, 1.0


class Moved(Line):
    """Line's layout, another circuit: a record whose class is changed to
    it reads differently."""
    ckt = property(lambda self: 1)


class MovedSlot(SlotLine):
    __slots__ = ()
    ckt = property(lambda self: 1)


MOVED = {Line: Moved, SlotLine: MovedSlot}


class HostFloat(float):
    """A flow that no direct sum takes."""

    def __add__(self, other):
        return float(self) + other

    __radd__ = __add__


COUNT = 4


def ids():
    return [(i, i + 1, 1) for i in range(COUNT)]


def network(line_class=Line):
    lines = [line_class(*line_id) for line_id in ids()]
    per_line = lambda f: dict((k, f(i)) for i, k in enumerate(ids()))
    return dict(
        lines=lines,
        lumpiness=per_line(lambda i: 25.0),
        security_adjust=per_line(lambda i: 5.0),
        flows=per_line(lambda i: 40.0 + 30.0 * i),
        oldflows=per_line(lambda i: 35.0 + 20.0 * i),
        oldxcap=dict((k, 100.0) for k in ids()[1:]),
    )


def grow(mapping):
    """Enough new keys to make the table grow."""
    for i in range(40):
        mapping[(100 + i, 0, 1)] = 1.0


def pop_first(mapping):
    mapping.pop(min(mapping), None)


# The changes, each by the input it changes: name -> change(inputs).
CHANGES = [
    ('popped', pop_first),
    ('grown', grow),
    ('cleared', lambda mapping: mapping.clear()),
]
LINE_CHANGES = [
    ('lines removed', lambda net: net['lines'].pop()),
    ('lines added', lambda net: net['lines'].extend(
        Line(*k) for k in ids()[:2])),
    ('record class changed', lambda net: setattr(
        net['lines'][-1], '__class__', MOVED[type(net['lines'][-1])])),
    ('line class changed', lambda net: setattr(
        type(net['lines'][0]), 'from_node_id', property(lambda self: 2))),
]


def restore_line_classes():
    for line_class in MOVED:
        if isinstance(line_class.__dict__.get('from_node_id'), property):
            delattr(line_class, 'from_node_id')
            if line_class is SlotLine:   # the slot's own descriptor
                line_class.from_node_id = SLOT_FROM_NODE_ID


SLOT_FROM_NODE_ID = SlotLine.__dict__['from_node_id']


class AtLine(object):
    """Runs change() before the n-th line (from 0) that the listing's
    function `code` runs in the block: the moments between two of its
    statements."""

    def __init__(self, n, change, code):
        self.remaining, self.change, self.code = n, change, code
        self.fired = False

    def trace(self, frame, event, arg):
        if frame.f_code is not self.code:
            return None
        if event == 'line' and not self.fired:
            if self.remaining:
                self.remaining -= 1
            else:
                self.fired = True
                self.change()
        return self.trace

    def __enter__(self):
        sys.settrace(self.trace)
        return self

    def __exit__(self, *exc_info):
        sys.settrace(None)


def listing_outcomes(name, make):
    """Every outcome of the listing with the change made at any of its
    collections or between any two of its statements."""
    function = getattr(LISTING, name)
    found = set(outcomes(function, make))
    for n in range(2000):
        args, change = make()
        with AtLine(n, change, function.__code__) as at:
            found.add(outcome(function, args))
        if not at.fired:
            return found
    raise AssertionError('the change never failed to fire')


class CollectorTest(unittest.TestCase):
    longMessage = True

    def assertPossible(self, name, make, label):
        listing = listing_outcomes(name, make)
        module = outcomes(getattr(speedup, name), make)
        for n, found in enumerate(module):
            self.assertIn(found, listing, '%s %s, at collection %d' % (
                name, label, n))

    def changes(self, mappings):
        """(label, change(net), record classes) for each change of each
        named mapping, then the changes of the lines."""
        for mapping in mappings:
            for label, change in CHANGES:
                yield ('%s %s' % (mapping, label),
                       lambda net, m=mapping, c=change: c(net[m]), [Line])
        for label, change in LINE_CHANGES:
            yield label, change, [Line, SlotLine]

    def run_table(self, name, mappings, arguments):
        for label, change, line_classes in self.changes(mappings):
            for line_class in line_classes:
                def make():
                    restore_line_classes()
                    net = network(line_class)
                    return arguments(net), lambda: change(net)
                try:
                    self.assertPossible(name, make, '%s, %s records' % (
                        label, line_class.__name__))
                finally:
                    restore_line_classes()

    def test_calc_xcap(self):
        def arguments(net):
            return (net['lumpiness'], net['security_adjust'], net['lines'],
                    net['flows'], net['oldxcap'])
        with hosts.host_settings(hosts.settings_with()):
            # a mapping of each use: subscript, get(line_id, 0), get(line_id)
            self.run_table('calc_xcap', ('security_adjust', 'flows',
                                         'oldxcap'), arguments)

    def test_calc_xcount(self):
        def arguments(net):
            oldxcap = dict((k, 100.0) for k in ids())
            xcap = dict((k, 100.0 + 25.0 * (i % 3)) for i, k in
                        enumerate(ids()))
            net['oldxcap'], net['xcap'] = oldxcap, xcap
            return (net['lumpiness'], net['security_adjust'], net['lines'],
                    oldxcap, xcap, net['oldflows'], net['flows'])
        with hosts.host_settings(hosts.settings_with()):
            # a mapping of each use: subscripts, get(line_id, 0)
            self.run_table('calc_xcount', ('xcap', 'oldflows'), arguments)

    def test_get_adjusted_flows(self):
        settings = hosts.settings_with(first_year=2020, last_year=2025)
        for host_at in (None, 0, COUNT - 1):
            for target in ('unit', 'base'):
                for label, change in CHANGES:
                    def make():
                        net = network()
                        unit = dict((k, 1.0 + i) for i, k in enumerate(ids()))
                        if host_at is not None:
                            key = ids()[host_at]
                            unit[key] = HostFloat(unit[key])
                        base = net['flows']
                        changed = unit if target == 'unit' else base
                        args = (None, base, settings, 2022, 1, 1.0,
                                lambda b, node, amount: unit)
                        return args, lambda: change(changed)
                    self.assertPossible('get_adjusted_flows', make,
                                        '%s %s, host value at %s' % (
                                            target, label, host_at))

    @hosts.about_shortcuts
    def test_items_listed_after_the_direct_sums_stopped(self):
        # The direct sums stop at the host value; a finalizer that runs
        # before the items are listed takes a key the sums had passed.
        unit = {0: 1.0, 1: 2.0, 2: HostFloat(3.0)}
        base = {0: 10.0, 1: 20.0, 2: 30.0}
        listing = outcome(LISTING.get_adjusted_flows,
                          (None, base, hosts.settings_with(), 2022, 1, 1,
                           lambda b, node, amount: dict(unit)))
        for n in range(20):
            current = dict(unit)
            with AtCollection(n, lambda: current.pop(0)) as at:
                found = outcome(speedup.get_adjusted_flows, (
                    None, base, hosts.settings_with(), 2022, 1, 1,
                    lambda b, node, amount: current))
            if at.fired:
                # (on Python 3 items() is a view of the dict, whose walk a
                # key taken in the middle of it stops, as it would the
                # listing's)
                self.assertIn(found, [
                    describe({1: 22.0, 2: 33.0}), listing] + ([
                        ('raised', 'RuntimeError',
                         'dictionary changed size during iteration')]
                        if hosts.PY3 else []), 'collection %d' % n)
            else:
                self.assertEqual(found, listing)
                break


# ---------------------------------------------------------------------------
# The order in which the locals are released on return.

class Mortal(hosts.RecordingNumber):
    """A recording number that logs ('del', name) when it is freed; every
    operation makes a new one."""

    def _made(self, name, value):
        self._log.append(('number', name))
        return Mortal(self._log, name, value)

    def __del__(self):
        self._log.append(('del', self.name))


class MortalTruth(hosts.RecordingTruth):
    def __del__(self):
        self._log.append(('del', self.name))


class Fresh(object):
    """A mapping that makes a new mortal number for every look-up."""

    def __init__(self, log, name, values):
        self.log, self.name, self.values = log, name, values

    def __getitem__(self, key):
        return Mortal(self.log, '%s[%r]' % (self.name, key), self.values[key])

    def get(self, key, default=None):
        if key not in self.values:
            return default
        return Mortal(self.log, '%s.get(%r)' % (self.name, key),
                      self.values[key])

    def items(self):
        return [(k, Mortal(self.log, '%s item %r' % (self.name, k), v))
                for k, v in sorted(self.values.items())]


class Year(object):
    def __init__(self, log):
        self.log = log

    def __lt__(self, other):
        return MortalTruth(self.log, 'too_early', False)

    def __gt__(self, other):
        return MortalTruth(self.log, 'too_late', False)


def fresh_settings(log):
    def get_settings():
        return {'global_parameters': {
            'limit_offset': MortalTruth(log, 'use_st_rating', True),
            'wacc': Mortal(log, 'wacc', 0.07)}}
    return get_settings


def released_on_return(log):
    """The finalizers that ran after the last host operation of the call:
    those of the objects its locals held, then those of the result's."""
    last = max(i for i, entry in enumerate(log) if entry[0] != 'del')
    return log[last + 1:]


class ReleaseOrderTest(unittest.TestCase):
    """Every object the call gets from a host is a new mortal one: the
    finalizers of the temporaries and of what the locals held run in the
    listing's order, among the host operations, and on return."""

    def released(self, name, make):
        logs = []
        for function in (getattr(LISTING, name), getattr(speedup, name)):
            log = []
            args = make(log)
            with hosts.module_global('get_settings', fresh_settings(log),
                                     hosts.data):
                result = function(*args)
            del args, result
            logs.append(log)
        listing, module = logs
        for i, (a, b) in enumerate(zip(listing, module)):
            self.assertEqual(b, a, '%s: entry %d of the log, after %r' % (
                name, i, listing[max(0, i - 3):i]))
        self.assertEqual(len(module), len(listing), name)
        return released_on_return(listing)

    def test_calc_xcap(self):
        def make(log):
            ids_ = [(1, 2, 1), (2, 3, 1)]
            values = {ids_[0]: 10.0, ids_[1]: 20.0}
            return (Fresh(log, 'lumpiness', values),
                    Fresh(log, 'security_adjust', values),
                    [Line(*k) for k in ids_],
                    Fresh(log, 'flows', {ids_[0]: 500.0, ids_[1]: 600.0}),
                    Fresh(log, 'oldxcap', values))
        self.released('calc_xcap', make)

    def test_calc_xcount(self):
        def make(log):
            ids_ = [(1, 2, 1), (2, 3, 1)]
            return (Fresh(log, 'lumpiness', dict.fromkeys(ids_, 10.0)),
                    Fresh(log, 'security_adjust', dict.fromkeys(ids_, 1.0)),
                    [Line(*k) for k in ids_],
                    Fresh(log, 'oldxcap', dict.fromkeys(ids_, 50.0)),
                    Fresh(log, 'xcap', dict.fromkeys(ids_, 70.0)),
                    Fresh(log, 'oldflows', dict.fromkeys(ids_, 20.0)),
                    Fresh(log, 'flows', dict.fromkeys(ids_, 45.0)))
        self.released('calc_xcount', make)

    def test_get_adjusted_flows(self):
        def make(log):
            ids_ = [(1, 2, 1), (2, 3, 1)]
            settings = {'access_request': {'first_year': 0, 'last_year': 9}}
            return (None, Fresh(log, 'base', dict.fromkeys(ids_, 3.0)),
                    settings, Year(log), 1, 1.0,
                    lambda b, node, amount: Fresh(log, 'unit', dict.fromkeys(
                        ids_, 0.5)))
        self.released('get_adjusted_flows', make)

    def test_exact_line_after_a_host_line(self):
        # The first line meets host numbers, the second only exact floats,
        # which the module takes straight: the second line's assignments
        # release what the first left in the locals.
        ids_ = [(1, 2, 1), (2, 3, 1)]

        def per_line(log, name, host_value, value):
            return {ids_[0]: Mortal(log, name, host_value), ids_[1]: value}

        def xcap(log):
            return (per_line(log, 'lumpiness', 10.0, 10.0),
                    per_line(log, 'security_adjust', 1.0, 1.0),
                    [Line(*k) for k in ids_],
                    per_line(log, 'flows', 500.0, 600.0),
                    per_line(log, 'oldxcap', 50.0, 50.0))

        def xcount(log):
            return (per_line(log, 'lumpiness', 10.0, 10.0),
                    per_line(log, 'security_adjust', 1.0, 1.0),
                    [Line(*k) for k in ids_],
                    per_line(log, 'oldxcap', 50.0, 50.0),
                    per_line(log, 'xcap', 70.0, 70.0),
                    per_line(log, 'oldflows', 20.0, 20.0),
                    per_line(log, 'flows', 45.0, 45.0))
        for name, make in (('calc_xcap', xcap), ('calc_xcount', xcount)):
            with hosts.host_settings(hosts.settings_with()):
                self.assertTrue(self.released(name, make), name)

    def test_data_goes_once_get_settings_is_read(self):
        # `data` is a host object of its own, which its get_settings read
        # takes out of the module's globals: the call's reference to it is
        # the last, let go of as soon as the attribute is read, before
        # get_settings is called.
        class Data(object):
            def __init__(self, log, module):
                self.log, self.module = log, module

            @property
            def get_settings(self):
                log = self.log
                log.append(('read', 'get_settings'))
                del self.module.data

                def get_settings():
                    log.append(('call', 'get_settings'))
                    return hosts.settings_with()
                return get_settings

            def __del__(self):
                self.log.append(('del', 'data'))
        for name in ('calc_xcap', 'calc_xcount'):
            for module in (LISTING, speedup):
                log = []
                # (a context manager would hold the object for its block)
                saved, module.data = module.data, Data(log, module)
                try:
                    result = getattr(module, name)(*[
                        [] if p == 'lines' else {}
                        for p in hosts.PARAMETERS[name]])
                finally:
                    module.data = saved
                self.assertEqual(result, {}, name)
                self.assertEqual(log, [
                    ('read', 'get_settings'), ('del', 'data'),
                    ('call', 'get_settings')], '%s, %s: %r' % (
                        name, module.__name__, log))

    def test_get_adjusted_flows_outside_the_years(self):
        class Early(Year):
            def __lt__(self, other):
                return MortalTruth(self.log, 'too_early', True)

        def make(log):
            settings = {'access_request': {'first_year': 0, 'last_year': 9}}
            return (None, {}, settings, Early(log), 1, 1.0, None)
        self.assertEqual(self.released('get_adjusted_flows', make),
                         [('del', 'too_early'), ('del', 'too_late')])


if __name__ == '__main__':
    unittest.main()
