"""The example network plan: library.speedup at work in a multi-year plan.

Every year of the plan, demand grows at each node and generation follows it;
a DC power flow gives the year's line flows; get_adjusted_flows adds the
flows of the access request in the years it covers; calc_xcap raises each
line's capacity by whole lumps where its flow calls for it; calc_xcount
counts the augmentations against the previous year. The base year fixes the
existing network: each line at its rating (the column limit_offset names)
times dupe, raised by whole lumps where its flow plus margin is above that
already (a base-year overload, which the output names).

The plan runs twice, without the access request and with it, and the
difference is what the request costs: lines augmented, capacity added and
the weighted count of augmentations, year by year.

The request's injection must be taken back out somewhere, and its cost
depends on where: by default (plan.balance "generators", --balance) every
node takes back its share of the generation, that is the generators in
proportion to their output; "reference" takes it all out at the slack
(reference) node.

    python2.7 examples/plan.py                          # the 2000-bus case
    python2.7 examples/plan.py --case FILE --settings S # any case file
    python2.7 examples/plan.py --sample                 # the 30-node sample
    python2.7 examples/plan.py --synthetic 2000         # a generated network
    python2.7 examples/plan.py --check                  # and compare with the listing
    python2.7 examples/plan.py --requests QUEUE.csv     # a queue of requests (screening.py)

or the same under Python 3.11 to 3.13, with the module built for it
(SPEEDUP_BUILD_DIR=build/$(python3.12 tools/buildkey.py)-lib python3.12
examples/plan.py for a build made apart): every interpreter gives the same plan, figure for figure, as
its capacities and lump sizes are floats (calc_xcount of ints would floor
its counts of lumps on 2.7 only) and its networks are drawn and summed as
2.7 does it (portable.py).

Prints the two plans side by side and the lines augmented each year, and
writes every line's results, year by year, to a CSV file (examples/out/
plan.csv unless --out says otherwise), every augmentation of both plans to
plan-augmented.csv beside it and the chart of capacity added to plan.svg.
Each file is written under a temporary name and renamed when complete.
"""
from __future__ import print_function

import argparse
import errno
import gc
import itertools
import json
import math
import numbers
import operator
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# library.speedup imports the host's `data` module when it loads: this
# directory's data.py must come first, and the package from this work tree
# (or from the build that SPEEDUP_BUILD_DIR names, as the test suite's
# runner allows).
sys.path[:0] = [HERE] + [os.path.abspath(d) for d in [
    os.environ.get('SPEEDUP_BUILD_DIR')] if d] + [ROOT]

import casefile  # noqa: E402
import chart  # noqa: E402
import data  # noqa: E402
import network  # noqa: E402
import portable  # noqa: E402
import powerflow  # noqa: E402
# sums of floats added in order on every interpreter (3.12's sum() would
# differ from 2.7's in the last bits)
sum = portable.sum_in_order  # noqa: A001,E402
import library  # noqa: E402
# the module built for this interpreter (Python 3 would otherwise load a
# speedup.so built for 2.7)
if not os.path.exists(portable.module_file(library.__path__[0])):
    sys.exit('examples/plan.py: library.speedup is not built: build it '
             'first with make')
from library import speedup  # noqa: E402

# The listing --check compares with: the one this interpreter's module is
# held to (reference/speedup3.py on Python 3, with true division where 2.7
# divides two ints to the floor). The plan's capacities and lump sizes are
# floats, so that calc_xcount's divisions give the same counts on every
# interpreter, and so does the whole plan.
LISTING = portable.listing_path(ROOT)
INTEGER_TYPES = (int,) if portable.PY3 else (int, long)  # noqa: F821
NODES_FILE = os.path.join(HERE, 'nodes.csv')
LINES_FILE = os.path.join(HERE, 'network.csv')
CASE_FILE = os.path.join(HERE, 'cases', 'case_ACTIVSg2000.m')
OUT_FILE = os.path.join(HERE, 'out', 'plan.csv')
DEFAULT_GROWTH = 0.02       # a year, for a case file's demand
TOP = 3                     # lines shown a year
MADE_UP = '~'               # marks a line whose rating the plan made up
OVERLOADS_SHOWN = 10        # base-year overloads named in the report

# rating: the line's rating as the plan starts it (the column limit_offset
# names, times dupe); base_year_overload: 1 for a line whose flow plus
# margin the base year found above it
RESULT_COLUMNS = ('year', 'from_node_id', 'to_node_id', 'ckt', 'rating',
                  'flow', 'previous_capacity', 'capacity', 'capacity_added',
                  'xcount', 'rating_made_up', 'base_year_overload')
AUGMENTED_COLUMNS = ('run', 'year', 'from_node_id', 'to_node_id', 'ckt',
                     'rating', 'previous_capacity', 'capacity',
                     'capacity_added', 'xcount', 'rating_made_up',
                     'base_year_overload')

WEIGHTED_NOTE = ('weighted lumps: the augmentations counted in lumps '
                 '(capacity added over the line\'s lump size),\n'
                 '  each lump times its cost factor 1 - wacc x spare '
                 'capacity / change of flow (calc_xcount).\n'
                 'line-yrs: lines augmented in the year; over several years, '
                 'a line augmented in two of them counts twice.')

# The settings the plan reads, by section: any other key is a mistake.
SETTINGS = (
    ('global_parameters', ('limit_offset', 'wacc')),
    ('access_request', ('first_year', 'last_year', 'target_node',
                        'access_amount')),
    ('plan', ('base_year', 'end_year', 'demand_growth', 'balance',
              'unrated_rating')),
)
SECTIONS = [section for section, _ in SETTINGS]
MAX_YEARS = 100             # of a plan after its base year


def _number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _whole(value):
    return isinstance(value, INTEGER_TYPES) and not isinstance(value, bool)


def _year(value):
    return _whole(value) and 1 <= value <= 9999


# What each setting must be, its type and its range together: a test of
# the value and the words the refusal gives it in ("%(node)s": the name of
# the network's nodes, bus for a case file). NaN passes no test of a range.
RANGES = {
    ('global_parameters', 'limit_offset'): (
        lambda value: isinstance(value, bool),
        'true (each line rated by its st_rating) or false (by its '
        'cts_rating)'),
    ('global_parameters', 'wacc'): (
        lambda value: _number(value) and 0 <= value < 1,
        'a fraction from 0 to below 1 (0.07 for 7%%)'),
    ('access_request', 'first_year'): (_year, 'a year from 1 to 9999'),
    ('access_request', 'last_year'): (_year, 'a year from 1 to 9999'),
    ('access_request', 'target_node'): (_whole, 'a %(node)s number'),
    ('access_request', 'access_amount'): (
        lambda value: _number(value) and 0 < abs(value) < float('inf'),
        'a finite number of MW other than 0 (below 0 for a withdrawal)'),
    ('plan', 'base_year'): (_year, 'a year from 1 to 9999'),
    ('plan', 'end_year'): (_year, 'a year from 1 to 9999'),
    ('plan', 'demand_growth'): (
        lambda value: _number(value) and -1 < value < 1,
        'a fraction a year above -1 and below 1 (0.02 for 2%%)'),
    ('plan', 'balance'): (
        lambda value: value in network.Network.BALANCES,
        '"generators" or "reference"'),
    ('plan', 'unrated_rating'): (
        lambda value: value == casefile.UNRATED or (
            _number(value) and 0 < value < float('inf')),
        '"flow" or a finite number of MW above 0'),
}


def shown_value(value):
    """A setting's value as the settings file writes it ("300", true), the
    same on every interpreter (2.7 would show a JSON text as u'300')."""
    try:
        return json.dumps(value, sort_keys=True)
    except (TypeError, ValueError):
        return repr(value)


def setting(settings, section, key, path, default=None, node_word='node'):
    """The value of a setting, or `default` when it is not given; a
    SettingsError naming the key and its range when the value is outside
    it."""
    if key not in settings.get(section, {}):
        return default
    value = settings[section][key]
    test, what = RANGES[section, key]
    if not test(value):
        raise SettingsError('%s: %s.%s must be %s, is %s'
                            % (path, section, key,
                               what % {'node': node_word}, shown_value(value)))
    return value


class SettingsError(ValueError):
    """Settings the plan cannot run with."""


class OutputError(EnvironmentError):
    """An output file the plan cannot write."""


class Implementation(object):
    """The three functions of one implementation, timing their calls; the
    time spent in the flow function is kept apart, as it is the host's."""

    FUNCTIONS = ('calc_xcap', 'calc_xcount', 'get_adjusted_flows')

    def __init__(self, name, functions):
        self.name = name
        self.functions = functions
        self.seconds = dict.fromkeys(self.FUNCTIONS, 0.0)
        self.flow_seconds = 0.0

    def call(self, function, *args):
        start = time.time()
        try:
            return getattr(self.functions, function)(*args)
        finally:
            self.seconds[function] += time.time() - start

    def bf(self, b, node, amount):
        start = time.time()
        try:
            return powerflow.bf(b, node, amount)
        finally:
            self.flow_seconds += time.time() - start

    def timings(self):
        seconds = dict(self.seconds)
        seconds['get_adjusted_flows'] -= self.flow_seconds
        return ', '.join('%s %.1f ms' % (name, seconds[name] * 1e3)
                         for name in self.FUNCTIONS)

class Year(object):
    """One year of the plan. `xcount` is None for the base year. What the
    report reads of a year (the lines augmented, the capacity added, the
    weighted count) is worked out once."""

    def __init__(self, year, access, demand, flows, oldxcap, xcap, xcount):
        self.year = year
        self.access = access
        self.demand = demand
        self.flows = flows
        self.oldxcap = oldxcap
        self.xcap = xcap
        self.xcount = xcount
        self._augmented = None
        self._added = None

    def augmented(self):
        if self._augmented is None:
            # calc_xcap keeps the very capacity object of a line it does
            # not augment: most lines are passed over by identity, in map
            keys, caps = list(self.xcap), list(self.xcap.values())
            olds = list(map(self.oldxcap.__getitem__, keys))
            self._augmented = [
                line_id for line_id, cap, old in itertools.compress(
                    zip(keys, caps, olds), map(operator.is_not, caps, olds))
                if cap != old]
        return self._augmented

    def capacity_added(self):
        if self._added is None:
            oldxcap, xcap = self.oldxcap, self.xcap
            # fsum: the exact sum, whatever order the dict gives the lines
            # in (Python 3 keeps the order they were added in)
            self._added = math.fsum([xcap[line_id] - oldxcap[line_id]
                                     for line_id in self.augmented()])
        return self._added

    def weighted_count(self):
        return math.fsum(self.xcount.values())


class Progress(object):
    """Notes on stderr of how far a run has got, once it has taken a second.

    On a terminal they are one line, written over at every note and
    cleared at the end. Anywhere else (a log) each is a line of its own, at
    most one a second, and a run that wrote any ends them with a line of
    its own, so that the last line in the log is never a note the run went
    on past: "done" when it finished, or, when it was stopped, where it
    had got to (interrupted()). `current` is the latest note, shown or
    not."""

    def __init__(self, stream=None, clock=time.time):
        self.stream = sys.stderr if stream is None else stream
        self.clock = clock
        self.start = clock()
        self.last = None
        self.shown = False
        self.current = None
        self.tty = getattr(self.stream, 'isatty', lambda: False)()

    def note(self, text):
        self.current = text
        now = self.clock()
        if now - self.start < 1.0:
            return
        elapsed = '%s (%.0f s)' % (text, now - self.start)
        if self.tty:
            self.stream.write('\r%-70s' % elapsed)
        elif self.last is None or now - self.last >= 1.0:
            self.stream.write(elapsed + '\n')
        else:
            return
        self.stream.flush()
        self.last = now
        self.shown = True

    def done(self, finished=True):
        """The end of the notes: the run's own output follows, or, unless
        `finished`, its one line of why it stopped."""
        if self.shown:
            if self.tty:
                self.stream.write('\r%-70s\r' % '')
            elif finished:
                self.stream.write('done (%.0f s)\n'
                                  % (self.clock() - self.start))
            self.stream.flush()
        self.shown = False
        self.current = None

    def interrupted(self, prog):
        """Ends the notes of a run stopped by Ctrl-C with the line that says
        so, and where the run had got to (over the note on a terminal)."""
        text = '%s: interrupted' % prog
        if self.current is not None:
            text += ' at "%s", after %.1f s' % (self.current,
                                                self.clock() - self.start)
        self.stream.write('\r%-70s\n' % text if self.tty and self.shown
                          else text + '\n')
        self.stream.flush()
        self.shown = False
        self.current = None


class BaseYear(object):
    """What the plan assumed of the network as it is, and what its base year
    found. calc_xcap starts each line at its rating times dupe, the rating
    from the column that limit_offset names (`column`: st_rating when true,
    cts_rating when false); a line whose flow plus margin (its security
    adjustment) is above that in the base year it raises there at once, by
    whole lumps: an overload of the existing network, before the plan's
    first year, counted in neither plan's years nor the request's cost.
    `overloads` are those lines, each as (line, rating, flow plus margin,
    capacity), the largest raise first."""

    def __init__(self, net, settings, base):
        self.limit_offset = settings['global_parameters']['limit_offset']
        self.column = 'st_rating' if self.limit_offset else 'cts_rating'
        self.year = base.year
        self.ratings = dict(
            (line.line_id, float(getattr(line, self.column)) *
             float(line.dupe)) for line in net.lines)
        flows, xcap = base.flows, base.xcap
        overloads = []
        for n, line in enumerate(net.lines):
            line_id = line.line_id
            rating = self.ratings[line_id]
            if xcap[line_id] != rating:
                overloads.append((rating - xcap[line_id], n, line, rating,
                                  abs(flows.get(line_id, 0)) +
                                  net.security_adjust[line_id],
                                  xcap[line_id]))
        overloads.sort()
        self.overloads = [entry[2:] for entry in overloads]
        self.overloaded = set(line.line_id for line, _, _, _ in
                              self.overloads)
        self.rated = math.fsum(self.ratings.values())
        self.raised = math.fsum(capacity - rating for _, rating, _, capacity
                                in self.overloads)

    def rating_note(self):
        return ('each line\'s capacity starts at its %s (global_parameters.'
                'limit_offset %s) times dupe'
                % (self.column, 'true' if self.limit_offset else 'false'))

    def overload_note(self):
        """The overloads in a line of the summary, or None."""
        if not self.overloads:
            return None
        return ('%s overloaded in the base year %d (flow plus margin above '
                'the rating) raised %.1f MW there, before the plan\'s first '
                'year: in neither plan\'s years nor the cost of the request'
                % (_count(len(self.overloads), 'line'), self.year,
                   self.raised))


def lumps_and_margin(net):
    """How the network's lump sizes and margins (security adjustments) were
    set, in words: the network's rules, or the spread of its lines' own."""
    def spread(values):
        values = sorted(set(values))
        texts = ['%g' % value for value in values]
        if len(texts) == 1:
            return '%s MW on every line' % texts[0]
        if len(texts) <= 3:
            return '%s or %s MW, the lines\' own' % (', '.join(texts[:-1]),
                                                     texts[-1])
        return 'from %s to %s MW, the lines\' own' % (texts[0], texts[-1])
    lumps = net.lump_rule or spread(line.lumpiness for line in net.lines)
    margin = net.margin_rule or spread(line.security_adjust
                                       for line in net.lines)
    return lumps, margin


def assumed_note(net, base_year):
    lumps, margin = lumps_and_margin(net)
    return ('Assumed: %s; lump sizes %s; margin over the flow (security '
            'adjustment) %s' % (base_year.rating_note(), lumps, margin))


def headline_made_up(net):
    """The made-up ratings, for the headline when they are a tenth of the
    lines or more; else ''."""
    if not net.unrated or net.unrated * 10 < len(net.lines):
        return ''
    if net.unrated == len(net.lines):
        return '; all %d ratings made up' % net.unrated
    return '; %d of the %d ratings made up' % (
        net.unrated, len(net.lines))


class BaseFlows(object):
    """The flows of each year without the access request, worked out once
    for all the runs of the plan."""

    def __init__(self, net, factor, base_year):
        self.net = net
        self.factor = factor
        self.base_year = base_year
        self.years = {}

    def __call__(self, year):
        if year not in self.years:
            self.years[year] = self.net.base_flows(self.factor,
                                                   year - self.base_year)
        return self.years[year]


def run_plan(implementation, net, factor, settings, progress, access=True,
             base_flows_of=None):
    """Runs the plan year by year with the given implementation's functions;
    without the access request unless `access`."""
    plan = settings['plan']
    request = settings['access_request']
    base_year = plan['base_year']
    years = range(base_year, plan['end_year'] + 1)
    if base_flows_of is None:
        base_flows_of = BaseFlows(net, factor, base_year)
    # get_adjusted_flows hands the flow function the target node less one:
    # the node's position in the network, counted from 1, gives its index
    target = net.index[request['target_node']] + 1
    label = '%s, %s the request' % (implementation.name,
                                    'with' if access else 'without')
    results = []
    oldxcap = {}        # no line has a capacity before the base year
    oldflows = None
    for number, year in enumerate(years):
        progress.note('%s: year %d, %d of %d'
                      % (label, year, number + 1, len(years)))
        base_flows = base_flows_of(year)
        if access:
            flows = implementation.call(
                'get_adjusted_flows', factor, base_flows, settings, year,
                target, request['access_amount'], implementation.bf)
        else:
            flows = base_flows
        xcap = implementation.call('calc_xcap', net.lumpiness,
                                   net.security_adjust, net.lines, flows,
                                   oldxcap)
        if oldflows is None:
            xcount = None
        else:
            xcount = implementation.call('calc_xcount', net.lumpiness,
                                         net.security_adjust, net.lines,
                                         oldxcap, xcap, oldflows, flows)
        # outside the access request's years the base flows come back as
        # they are, the same object
        results.append(Year(year, flows is not base_flows,
                            net.total_demand(year - base_year), flows,
                            oldxcap, xcap, xcount))
        oldxcap, oldflows = xcap, flows
    return results


def balance_note(net, settings):
    """How the request's injection is balanced, for the output."""
    if net.balance == 'reference':
        return ('Balance: the request\'s injection is taken back out at the '
                'reference %s %s alone (balance "reference"): the cost '
                'depends on which %s that is'
                % (net.node_word, net.nodes[net.slack].number, net.node_word))
    return ('Balance: the request\'s injection is taken back out by the '
            'generators, in their shares of the generation (balance '
            '"generators"; "reference" takes it out at the reference %s %s)'
            % (net.node_word, net.nodes[net.slack].number))


def balance_caption(net):
    if net.balance == 'reference':
        return 'balanced at the reference %s %s' % (
            net.node_word, net.nodes[net.slack].number)
    return 'balanced by the generators\' shares'


def unrated_note(net, rule):
    if rule == 'flow':
        how = ('rated at %.2f times their base-year flow, rounded up to '
               '10 MW' % casefile.HEADROOM)
    else:
        how = 'rated at %s MW each' % rule
    return ('%s unrated in the case (rating 0): %s (plan.unrated_rating '
            '"flow", or a number of MW); marked %s in the tables, '
            'rating_made_up 1 in the CSV files'
            % (_count(net.unrated, 'line'), how, MADE_UP))


def print_plans(without, with_request, net, settings, out, augmented=None,
                base_year=None):
    """The two plans side by side, year by year, and what the request costs:
    the plan with it less the plan without it. `augmented`, the
    augmentations of the two plans, counts those on made-up ratings;
    `base_year` (a BaseYear) says what the plan assumed and the base year's
    overloads."""
    request = settings['access_request']
    if base_year is None:
        base_year = BaseYear(net, settings, without[0])
    write = out.write
    write('Plan for %s: %d %s, %d lines, %d-%d%s\n'
          % (net.name, len(net.nodes), net.node_words, len(net.lines),
             without[0].year, without[-1].year, headline_made_up(net)))
    write(assumed_note(net, base_year) + '\n')
    for note in net.notes:
        write(note + '\n')
    write('Access request: %s MW at %s %s in %s-%s\n'
          % (request['access_amount'], net.node_word, request['target_node'],
             request['first_year'], request['last_year']))
    write(balance_note(net, settings) + '\n')
    base = without[0]
    write('Existing network (base year %d): %.1f MW of capacity at the '
          'lines\' ratings' % (base.year, base_year.rated))
    overloads = base_year.overloads
    if overloads:
        write('; %s overloaded there (flow plus margin above the rating), '
              'raised %.1f MW to %.1f MW:\n'
              % (_count(len(overloads), 'line'), base_year.raised,
                 math.fsum(base.xcap.values())))
        for line, rating, needed, capacity in overloads[:OVERLOADS_SHOWN]:
            write('  %-22s rating %.1f MW, flow plus margin %.1f MW, raised '
                  'to %.1f MW\n' % ('(%s, %s, %s)' % line.line_id +
                                    (MADE_UP if line.made_up else ''),
                                    rating, needed, capacity))
        if len(overloads) > OVERLOADS_SHOWN:
            write('  ... and %d more (base_year_overload 1 in the CSV files)'
                  '\n' % (len(overloads) - OVERLOADS_SHOWN))
    else:
        write('\n')
    write('\n')

    group = '  %-31s'
    write(('%-7s %10s' % ('', '') + ''.join(group % title for title in (
        'without the request', 'with the request', 'cost of the request')))
          .rstrip() + '\n')
    cell = '  %8s %9s %12s'
    row = '%-7s %10s' + cell * 3 + '\n'
    write(row % (('year', 'demand MW') +
                 ('line-yrs', 'MW added', 'wtd lumps') * 3))
    totals = [0, 0.0, 0.0] * 3
    for a, b in zip(without, with_request):
        if a.xcount is None:
            continue
        figures = [len(a.augmented()), a.capacity_added(), a.weighted_count(),
                   len(b.augmented()), b.capacity_added(), b.weighted_count()]
        figures += [figures[3] - figures[0], figures[4] - figures[1],
                    figures[5] - figures[2]]
        totals = [t + f for t, f in zip(totals, figures)]
        write(row % ((('%d*' if b.access else '%d') % a.year,
                      '%.1f' % a.demand) + _cells(figures)))
    write(row % (('total', '') + _cells(totals)))
    write('* the access request\'s years.\n%s\n' % WEIGHTED_NOTE)
    write('\nThe cost of the access request over %d-%d: %s line-years of '
          'augmentation, %s MW of capacity added, %s weighted lumps.\n'
          % (without[1].year, without[-1].year, _signed(totals[6], '%d'),
             _signed(totals[7], '%.1f'), _signed(totals[8], '%.3f')))
    if net.unrated and augmented is not None:
        counts = []
        for found in augmented:
            mine = [entry for entry in found if entry[1].made_up]
            counts.append((len(mine), math.fsum(entry[4] for entry in mine)))
        write('On lines with made-up ratings (%d of the %d lines): %d '
              'line-years, %.1f MW without the request; %d line-years, '
              '%.1f MW with it.\n' % ((net.unrated, len(net.lines)) +
                                      counts[0] + counts[1]))
    if base_year.overloads:
        write('Base-year overloads: %s.\n' % base_year.overload_note())
    return totals


def _cells(figures):
    cells = []
    for i, value in enumerate(figures):
        signed = i >= 6
        if i % 3 == 0:
            cells.append(_signed(value, '%d') if signed else '%d' % value)
        elif i % 3 == 1:
            cells.append(_signed(value, '%.1f') if signed else '%.1f' % value)
        else:
            cells.append(_signed(value, '%.3f') if signed else '%.3f' % value)
    return tuple(cells)


def _signed(value, form):
    text = form % value
    if text.lstrip('-').strip('0.') == '':
        return form % 0        # no "-0.0"
    return text if text.startswith('-') else '+' + text


def augmentations(results, lines):
    """(year, line, previous capacity, capacity, capacity added, count) of
    every augmentation in a plan, by year, the most capacity added first
    (then in the network's line order)."""
    order = dict(zip([line.line_id for line in lines], enumerate(lines)))
    found = []
    for year in results[1:]:
        oldxcap, xcap, xcount = year.oldxcap, year.xcap, year.xcount
        rows = []
        for line_id in year.augmented():
            n, line = order[line_id]
            before, after = oldxcap[line_id], xcap[line_id]
            rows.append((-(after - before), n, line, before, after))
        rows.sort()
        found += [(year.year, line, before, after, after - before,
                   xcount[line.line_id])
                  for _, _, line, before, after in rows]
    return found


def print_augmented(with_request, without, found, net, top, csv_path, out):
    """The lines the plan with the request augments (`found`, its
    augmentations), by year: the `top` with the most capacity added, and
    what the plan without the request added on each of them that year."""
    write = out.write
    write('\nLines augmented with the request, by year (the %d with the most '
          'capacity added; all %d line-years in %s):\n'
          % (top, len(found), shown(csv_path)))
    head = '%-6s %-22s %10s %10s %10s %15s %14s\n'
    write(head % ('year', 'line (from, to, ckt)',
                  'MW before', 'MW after', 'MW added', 'weighted lumps',
                  'added without'))
    without_by_year = dict((year.year, year) for year in without)
    by_year = {}
    for entry in found:
        by_year.setdefault(entry[0], []).append(entry)
    for year in sorted(by_year):
        entries = by_year[year]
        other = without_by_year[year]
        for i, (_, line, before, after, added, count) in \
                enumerate(entries[:top]):
            line_id = line.line_id
            write(head % ('%d' % year if i == 0 else '',
                          '(%s, %s, %s)' % line_id +
                          (MADE_UP if line.made_up else ''),
                          '%.1f' % before, '%.1f' % after, '%.1f' % added,
                          '%.3f' % count,
                          '%.1f' % (other.xcap[line_id] -
                                    other.oldxcap[line_id])))
        if len(entries) > top:
            write('%-6s ... and %d more\n' % ('', len(entries) - top))
    if not found:
        write('  (none)\n')
    elif net.unrated:
        write('%s a line whose rating the plan made up (rated 0 in the '
              'case).\n' % MADE_UP)


class Report(list):
    """The report's text, kept until the files are written."""
    write = list.append


class Texts(dict):
    """Numbers as the CSV files write them, each value formatted once: the
    capacities of a line repeat from year to year, and most counts are 0."""

    def __init__(self, form):
        dict.__init__(self)
        self.form = form

    def __missing__(self, value):
        text = self[value] = self.form % value
        return text


def write_results(results, net, f, progress=None, base_year=None):
    """Every line's results, year by year, as CSV text on `f`. A year is
    written column by column (map runs each column's look-ups and
    formatting at C speed), then row by row. `base_year` (a BaseYear)
    gives the ratings and the base year's overloads."""
    if base_year is None:
        base_year = BaseYear(net, data.get_settings(), results[0])
    f.write(','.join(RESULT_COLUMNS) + '\n')
    ids = [line.line_id for line in net.lines]
    ratings, overloaded = base_year.ratings, base_year.overloaded
    prefixes = ['%s,%s,%s,%.4f,' % (line_id + (ratings[line_id],))
                for line_id in ids]
    made_up = [',%d,%d\n' % (bool(line.made_up), line.line_id in overloaded)
               for line in net.lines]
    mw, count = Texts('%.4f'), Texts('%.6f')
    for number, year in enumerate(results):
        if progress is not None:
            progress.note('writing the results: year %d, %d of %d'
                          % (year.year, number + 1, len(results)))
        head = map(('%d,' % year.year).__add__, prefixes)
        flows = map('%.4f'.__mod__, map(year.flows.__getitem__, ids))
        xcap = list(map(year.xcap.__getitem__, ids))
        if year.xcount is None:
            f.writelines(map('%s%s,,%s,,%s'.__mod__, zip(
                head, flows, map(mw.__getitem__, xcap), made_up)))
            continue
        oldxcap = list(map(year.oldxcap.__getitem__, ids))
        f.writelines(map('%s%s,%s,%s,%s,%s%s'.__mod__, zip(
            head, flows, map(mw.__getitem__, oldxcap),
            map(mw.__getitem__, xcap),
            map(mw.__getitem__, map(operator.sub, xcap, oldxcap)),
            map(count.__getitem__, map(year.xcount.__getitem__, ids)),
            made_up)))


def write_augmented(without, with_request, f, base_year):
    """The augmentations of the plans without the request and with it, as
    CSV text on `f`; `base_year` (a BaseYear) gives the ratings and the
    base year's overloads."""
    f.write(','.join(AUGMENTED_COLUMNS) + '\n')
    ratings, overloaded = base_year.ratings, base_year.overloaded
    for run, found in (('without', without), ('with', with_request)):
        f.writelines([
            '%s,%d,%s,%s,%s,%.4f,%.4f,%.4f,%.4f,%.6f,%d,%d\n' % (
                (run, year) + line.line_id + (
                    ratings[line.line_id], before, after, added, count,
                    bool(line.made_up), line.line_id in overloaded))
            for year, line, before, after, added, count in found])


def chart_text(without, with_request, net, settings, totals,
               base_year=None):
    request = settings['access_request']
    if base_year is None:
        base_year = BaseYear(net, settings, without[0])
    years = [year.year for year in without[1:]]
    lumps, margin = lumps_and_margin(net)
    last = [balance_caption(net), '%d of %d lines with made-up ratings'
            % (net.unrated, len(net.lines))]
    if base_year.overloads:
        last.append('%s overloaded in %d, raised %.1f MW there'
                    % (_count(len(base_year.overloads), 'line'),
                       base_year.year, base_year.raised))
    caption = ['%s; margin %s' % (base_year.rating_note(), margin),
               'lump sizes %s' % lumps, '; '.join(last)]
    return chart.capacity_chart(
        years, [year.capacity_added() for year in without[1:]],
        [year.capacity_added() for year in with_request[1:]],
        'Capacity added per year, %s: %s MW at %s %s%s'
        % (os.path.basename(net.name), request['access_amount'],
           net.node_word, request['target_node'], headline_made_up(net)),
        (request['first_year'], request['last_year']),
        caption=caption,
        totals=['%d-%d: without the request %.1f MW added, %.3f weighted '
                'lumps; with it %.1f MW added, %.3f weighted lumps' % (
                    years[0], years[-1], totals[1], totals[2], totals[4],
                    totals[5]),
                'cost of the request: %s MW added, %s weighted lumps, %s '
                'line-years' % (_signed(totals[7], '%.1f'),
                                _signed(totals[8], '%.3f'),
                                _signed(totals[6], '%d'))])


def write_file(path, write, mode='w'):
    """Writes a file by `write(f)` under a temporary name beside it, then
    renames it to `path`: an interrupted run leaves no file half written,
    and an older file of that name stands until the new one is complete."""
    directory = output_directory(path)
    try:
        handle, temporary = tempfile.mkstemp(
            prefix='.%s.' % os.path.basename(path), suffix='.part',
            dir=directory)
    except EnvironmentError as e:
        raise OutputError('cannot write %s: %s' % (shown(path),
                                                   e.strerror or e))
    try:
        with _fdopen(handle, mode) as f:
            write(f)
        os.chmod(temporary, 0o666 & ~_umask())
        os.rename(temporary, path)
    except BaseException as e:
        try:
            os.remove(temporary)
        except OSError:
            pass
        if isinstance(e, EnvironmentError) and \
                not isinstance(e, OutputError):
            raise OutputError('cannot write %s: %s' % (shown(path),
                                                       e.strerror or e))
        raise


def _fdopen(handle, mode):
    """The file object of a descriptor, for the text the plan writes (on
    Python 3 as UTF-8, whatever the locale)."""
    if portable.PY3:
        return os.fdopen(handle, mode, encoding='utf-8', newline='')
    return os.fdopen(handle, mode)


def output_directory(path):
    """The directory a file goes in, made if it is not there; an
    OutputError that says why when it cannot be."""
    directory = os.path.dirname(path) or os.curdir
    up = directory
    while up and not os.path.exists(up):
        up = os.path.dirname(up)
    if up and not os.path.isdir(up):
        raise OutputError('cannot write %s: %s is not a directory'
                          % (shown(path), shown(up)))
    try:
        if not os.path.isdir(directory):
            os.makedirs(directory)
    except EnvironmentError as e:
        raise OutputError('cannot write %s: %s' % (shown(path),
                                                   e.strerror or e))
    return directory


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def shown(path):
    """A path as the output names it: from the current directory if it is
    under it."""
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def side_path(out, suffix):
    """A file beside the results CSV: plan.csv gives plan-augmented.csv,
    plan.svg."""
    base = out[:-4] if out.lower().endswith('.csv') else out
    return base + suffix


def out_path(out):
    """The results CSV that --out names: a directory (one there, or a name
    ending in a slash) holds plan.csv."""
    if os.path.isdir(out) or out.endswith(('/', os.sep)):
        return os.path.join(out, 'plan.csv')
    return out


def differences(mine, theirs):
    """Where two runs of the plan differ: values, their types, or the order
    of the results' keys."""
    found = []
    for a, b in zip(mine, theirs):
        for name in ('flows', 'xcap', 'xcount'):
            x, y = getattr(a, name), getattr(b, name)
            if x is None or y is None:
                if x is not y:
                    found.append('%d %s: %r against %r' % (a.year, name, x, y))
                continue
            if x == y and list(x) == list(y) and \
                    list(map(type, x.values())) == list(map(type, y.values())):
                continue        # the same, as a whole
            for key in list(x) + [key for key in y if key not in x]:
                u, v = x.get(key), y.get(key)
                if u != v or type(u) is not type(v):
                    found.append('%d %s %r: %r against %r'
                                 % (a.year, name, key, u, v))
            if list(x) != list(y) and set(x) == set(y):
                found.append('%d %s: the keys come in another order'
                             % (a.year, name))
        if a.access != b.access:
            found.append('%d: base flows given back %s against %s'
                         % (a.year, not a.access, not b.access))
    return found


def check_settings(settings, net, path):
    """The settings the plan needs, checked: a SettingsError naming the
    first problem."""
    def get(section, key):
        if key not in settings.get(section, {}):
            raise SettingsError('%s: no %s.%s' % (path, section, key))
        return setting(settings, section, key, path,
                       node_word=net.node_word)

    # every setting given in its range, the optional ones too (a sample
    # network's plan reads no demand_growth, but one out of range is a
    # mistake all the same)
    for section, key in sorted(RANGES):
        setting(settings, section, key, path, node_word=net.node_word)
    base = get('plan', 'base_year')
    end = get('plan', 'end_year')
    if not base < end <= base + MAX_YEARS:
        raise SettingsError('%s: the plan must end after its base year, '
                            'within %d years of it (%d-%d)'
                            % (path, MAX_YEARS, base, end))
    first = get('access_request', 'first_year')
    last = get('access_request', 'last_year')
    if first > last:
        raise SettingsError('%s: the access request\'s first year %d is after '
                            'its last year %d' % (path, first, last))
    if not base < first <= last <= end:
        raise SettingsError(
            '%s: the access request\'s years %d-%d are outside the plan: '
            'they must lie in %d-%d, after the base year %d'
            % (path, first, last, base + 1, end, base))
    target = get('access_request', 'target_node')
    if target not in net.index:
        raise SettingsError('%s: the access request\'s %s %r is not in the '
                            'network (%s)' % (path, net.node_word, target,
                                              net.node_range()))
    if net.index[target] == net.slack and net.balance == 'reference':
        # the flow function takes an injection back out at the slack node
        raise SettingsError('%s: the access request\'s %s %r is the slack '
                            '(reference) %s, where an injection balanced at '
                            'the reference %s changes no flow'
                            % (path, net.node_word, target, net.node_word,
                               net.node_word))
    if net.balance == 'generators' and \
            net.nodes[net.index[target]].generation >= 1.0:
        raise SettingsError('%s: the access request\'s %s %r holds all the '
                            'generation, where an injection balanced by the '
                            'generators changes no flow'
                            % (path, net.node_word, target))
    get('access_request', 'access_amount')
    get('global_parameters', 'wacc')
    get('global_parameters', 'limit_offset')


def load_settings(path):
    try:
        settings = data.load_settings(path)
    except IOError as e:
        raise SettingsError('%s: cannot read the settings: %s'
                            % (path, e.strerror or e))
    except ValueError as e:
        raise SettingsError('%s: not valid JSON: %s' % (path, e))
    for section in [None] + SECTIONS:
        value = settings if section is None else settings.get(section, {})
        if not isinstance(value, dict):
            raise SettingsError('%s: %s must be an object of settings, is %s'
                                % (path, section or 'the file',
                                   shown_value(value)))
    known = dict(SETTINGS)
    for section in sorted(settings):
        if section not in known:
            raise SettingsError('%s: unknown section %r (the settings have %s)'
                                % (path, str(section), ', '.join(SECTIONS)))
        for key in sorted(settings[section]):
            if key not in known[section]:
                raise SettingsError('%s: unknown setting %s.%s (%s takes %s)'
                                    % (path, section, key, section,
                                       ', '.join(known[section])))
    return settings


def load_network(options, settings, settings_path):
    balance = options.balance or setting(settings, 'plan', 'balance',
                                         settings_path, 'generators')
    if options.synthetic:
        net = network.synthetic(options.synthetic, options.seed)
        net.name = 'synthetic network of %d nodes' % options.synthetic
    elif options.case:
        growth = setting(settings, 'plan', 'demand_growth', settings_path,
                         DEFAULT_GROWTH)
        rule = setting(settings, 'plan', 'unrated_rating', settings_path,
                       casefile.UNRATED)
        case = casefile.read(options.case)
        net = casefile.network(case, growth, rule)
        net.name = shown(options.case)
        generators = [g for g in case.generators if g.in_service]
        net.notes = ['Demand: %.1f MW in the base year, growing %.1f%% a year; '
                     'generation in the shares of the %d in-service '
                     'generators\' output' % (net.total_demand(0), growth * 100,
                                              len(generators))]
        shunts = [bus for bus in case.buses if bus.shunt]
        if shunts:
            net.notes.append('%s with a shunt conductance: %.1f MW of demand '
                             'at unit voltage, not growing'
                             % (_count(len(shunts), 'bus', 'buses'),
                                sum(b.shunt for b in shunts)))
        shifters = [line for line in net.lines if line.shift]
        if shifters:
            net.notes.append('%s, the shifts in the flows' % _count(
                len(shifters), 'phase-shifting transformer'))
        negative = [line for line in net.lines if line.reactance < 0]
        if negative:
            net.notes.append('%s of negative reactance (series capacitors, '
                             'transformers\' star points)'
                             % _count(len(negative), 'line'))
        if case.left_out:
            net.notes.append('%s at isolated buses left out (%s)' % (
                _count(len(case.left_out), 'in-service generator'),
                ', '.join('bus %d, line %d' % (g.bus, g.line)
                          for g in case.left_out[:3]) +
                (', ...' if len(case.left_out) > 3 else '')))
        if net.unrated:
            net.notes.append(unrated_note(net, rule))
        if case.out_of_service:
            net.notes.append('%s out of service left out'
                             % _count(case.out_of_service, 'branch',
                                      'branches'))
    else:
        net = network.read(options.nodes, options.network)
        net.name = shown(options.network)
    net.balance = balance
    return net


def _count(number, one, more=None):
    return '%d %s' % (number, one if number == 1 else more or one + 's')


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError('%r is not a whole number' % text)
    if value < 1:
        raise argparse.ArgumentTypeError('must be 1 or more, is %d' % value)
    return value


class Parser(argparse.ArgumentParser):
    """Refuses wrong arguments in one line, as the plan refuses everything
    else (--help has the usage)."""

    def error(self, message):
        self.exit(2, '%s: %s (see --help)\n' % (self.prog, message))


def run_main(argv, progress=None):
    parser = Parser(
        prog='plan.py',
        description='Runs the example network plan with library.speedup, '
        'without the access request and with it.')
    source = parser.add_mutually_exclusive_group()
    source.add_argument('--case', metavar='FILE',
                        help='plan the network of a case file (default '
                        'examples/cases/case_ACTIVSg2000.m)')
    source.add_argument('--sample', action='store_true',
                        help='plan the sample network of examples/nodes.csv '
                        'and examples/network.csv')
    source.add_argument('--synthetic', type=positive, metavar='NODES',
                        help='plan a generated network of this many nodes')
    parser.add_argument('--seed', type=int, default=1,
                        help='seed of the generated network (default 1)')
    parser.add_argument('--nodes', help='nodes CSV file of the sample '
                        '(implies --sample)')
    parser.add_argument('--network', help='lines CSV file of the sample '
                        '(implies --sample)')
    parser.add_argument('--settings', help='settings JSON file (default: for '
                        'a case file the .json beside it, which it needs '
                        'without --settings; else examples/settings.json)')
    parser.add_argument('--balance', choices=network.Network.BALANCES,
                        help='where the request\'s injection is taken back '
                        'out: by the generators in their shares (the '
                        'default), or at the reference bus (the settings\' '
                        'plan.balance unless given)')
    parser.add_argument('--out', default=OUT_FILE,
                        help='per-line results CSV, or a directory for '
                        'plan.csv (default examples/out/plan.csv); the '
                        'augmentations and the chart go beside it')
    parser.add_argument('--top', type=positive, default=TOP, metavar='N',
                        help='lines shown for each year (default %d)' % TOP)
    parser.add_argument('--check', action='store_true',
                        help='run the plan with the Python listing too and '
                        'compare the results')
    queue = parser.add_argument_group(
        'a queue of access requests',
        'each request of a CSV file (request,node,mw,first_year,last_year) '
        'planned against the same plan (examples/screening.py)')
    queue.add_argument('--requests', metavar='CSV',
                       help='screen the queue of access requests in this '
                       'file; the settings\' access_request is not used')
    queue.add_argument('--workers', type=natural, metavar='N',
                       help='worker processes (default: one a processor; '
                       '0: all in this process)')
    queue.add_argument('--scheduler', metavar='ADDRESS',
                       help='plan on the Dask distributed cluster of this '
                       'scheduler (tcp://host:8786) instead')
    queue.add_argument('--resume', action='store_true',
                       help='keep the requests the results file (or its '
                       '.part journal) has done, and plan the rest')
    options = parser.parse_args(argv)
    if options.requests is None:
        given = [name for name in ('workers', 'scheduler', 'resume')
                 if getattr(options, name) not in (None, False)]
        if given:
            parser.error('--%s goes with --requests' % given[0])
    else:
        if options.check:
            parser.error('--check plans one request: not with --requests')
        if options.scheduler and options.workers is not None:
            parser.error('--workers is for the pool: a cluster has its own')
        if options.scheduler and not portable.PY3:
            parser.error('--scheduler needs Python 3 (Dask distributed)')
    if options.nodes or options.network:
        if options.case or options.synthetic:
            parser.error('--nodes and --network go with the sample network')
        options.sample = True
    options.nodes = options.nodes or NODES_FILE
    options.network = options.network or LINES_FILE
    if not (options.sample or options.synthetic or options.case):
        options.case = CASE_FILE
    settings_path = options.settings
    if settings_path is None:
        if options.case and os.path.exists(options.case):
            settings_path = os.path.splitext(options.case)[0] + '.json'
            if not os.path.isfile(settings_path):
                parser.error(
                    '--case %s has no settings beside it (%s): give them '
                    'with --settings FILE (examples/cases/case118.json is '
                    'one to copy, with the access request\'s bus set)'
                    % (options.case, shown(settings_path)))
        else:
            # (a case file that is not there says so when it is read)
            settings_path = data.SETTINGS_FILE
    if options.requests is not None:
        return screen_queue(options, parser.prog, settings_path)
    out = out_path(options.out)

    if progress is None:
        progress = Progress()
    try:
        settings = load_settings(settings_path)
        progress.note('loading the network')
        net = load_network(options, settings, shown(settings_path))
        check_settings(settings, net, shown(settings_path))
        progress.note('eliminating the susceptance matrix')
        factor = net.factor()
        output_directory(out)
    except (SettingsError, casefile.CaseError, OutputError) as e:
        progress.done(finished=False)
        sys.stderr.write('%s: %s\n' % (parser.prog, e))
        return 2
    except ValueError as e:
        # a network the plan cannot run on: not connected, lines twice, ...
        progress.done(finished=False)
        sys.stderr.write('%s: %s\n' % (parser.prog, e))
        return 2

    base_flows = BaseFlows(net, factor, settings['plan']['base_year'])
    module = Implementation('library.speedup', speedup)
    without = run_plan(module, net, factor, settings, progress, False,
                       base_flows)
    with_request = run_plan(module, net, factor, settings, progress, True,
                            base_flows)
    if options.check:
        listing = Implementation('listing', portable.load_source(
            'speedup_listing', LISTING))
        expected = (
            run_plan(listing, net, factor, settings, progress, False,
                     base_flows),
            run_plan(listing, net, factor, settings, progress, True,
                     base_flows))
    augmented_path = side_path(out, '-augmented.csv')
    chart_path = side_path(out, '.svg')

    progress.note('the report: the augmentations')
    augmented = [augmentations(results, net.lines)
                 for results in (without, with_request)]
    progress.note('the report: the plans')
    report = Report()
    base_year = BaseYear(net, settings, without[0])
    totals = print_plans(without, with_request, net, settings, report,
                         augmented, base_year)
    print_augmented(with_request, without, augmented[1], net, options.top,
                    augmented_path, report)
    report.write('\nPer-line results (with the request): %s\nChart: %s\n'
                 % (shown(out), shown(chart_path)))
    try:
        write_file(out, lambda f: write_results(with_request, net, f,
                                                progress, base_year))
        progress.note('writing %s' % shown(augmented_path))
        write_file(augmented_path,
                   lambda f: write_augmented(augmented[0], augmented[1], f,
                                             base_year))
        progress.note('writing the chart, %s' % shown(chart_path))
        text = chart_text(without, with_request, net, settings, totals,
                          base_year)
        write_file(chart_path, lambda f: f.write(text), 'w')
    except OutputError as e:
        progress.done(finished=False)
        sys.stderr.write('%s: %s\n' % (parser.prog, e))
        return 2
    progress.done()

    sys.stdout.write(''.join(report))
    if not options.check:
        return 0
    found = differences(without, expected[0]) + \
        differences(with_request, expected[1])
    if found:
        print('\nThe module and the listing disagree in %d places:' % len(found))
        for line in found[:20]:
            print('  ' + line)
        return 1
    print('\nCheck: the module and the listing agree on all %d years of %d '
          'lines, without the request and with it (flows, capacities, '
          'counts, their types and order).' % (len(with_request),
                                                len(net.lines)))
    print('Time in the calls (the flow function left out):')
    for implementation in (module, listing):
        print('  %-16s %s' % (implementation.name, implementation.timings()))
    return 0


def screen_queue(options, prog, settings_path):
    """plan.py --requests: the queue of access requests screened against
    the plan of the network and settings given (examples/screening.py)."""
    import screening
    progress = Progress()
    try:
        settings = load_settings(settings_path)
        progress.note('loading the network')
        net = load_network(options, settings, shown(settings_path))
        screening.check_settings(settings, shown(settings_path))
        progress.note('eliminating the susceptance matrix')
        net.factor()
    except (SettingsError, casefile.CaseError, ValueError) as e:
        progress.done()
        sys.stderr.write('%s: %s\n' % (prog, e))
        return 2
    out = options.out
    if out == OUT_FILE:
        out = os.path.join(os.path.dirname(OUT_FILE), 'results.csv')
    return screening.run_queue(net, settings, options.requests, out,
                               progress, options.workers, options.scheduler,
                               options.resume, prog)


def natural(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError('%r is not a whole number' % text)
    if value < 0:
        raise argparse.ArgumentTypeError('must be 0 or more, is %d' % value)
    return value


def paused_collection(function):
    """`function`, run with the cyclic garbage collector paused. A plan
    makes hundreds of thousands of objects (the per-line dicts of every
    year and their keys) and no reference cycles: the collector's passes
    over them would take a fifth of the run and free nothing."""
    def run(*args):
        was = gc.isenabled()
        gc.disable()
        try:
            return function(*args)
        finally:
            if was:
                gc.enable()
    run.__doc__ = function.__doc__
    return run


@paused_collection
def main(argv, progress=None):
    return run_main(argv, progress)


def entry(argv):
    """main, with the ends of a run that come from outside it: Ctrl-C stops
    it with one line saying where it had got to (the files it had not
    finished are not left behind), and output into a pipe whose reader has
    gone ends it quietly."""
    progress = Progress()
    try:
        code = main(argv, progress)
        sys.stdout.flush()
        return code
    except KeyboardInterrupt:
        progress.interrupted('plan.py')
        return 130
    except IOError as e:
        if e.errno != errno.EPIPE:
            raise
        # whatever is still buffered goes nowhere, at exit too
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
        except (AttributeError, EnvironmentError, ValueError):
            pass
        return 141


if __name__ == '__main__':
    sys.exit(entry(sys.argv[1:]))
