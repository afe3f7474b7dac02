"""Networks for the benchmarks: synthetic ones made from a seed, and the
example plan's year on the real networks it ships (case_networks below).

A network of n lines joins about 0.7 n nodes, numbered like buses (integers
from 10000 up); most node pairs have one circuit, a few two or three. Ratings,
capacities, flows, lump sizes and security adjustments are floats. About 80%
of the lines have an existing capacity (the rest start from rating times
dupe), and the flows are drawn so that roughly a quarter of the lines need
augmenting. Every per-line mapping is an exact dict keyed by the line
identifier tuple.

The same seed gives the same network on 2.7 and on 3.x: the draws and the
rounding are 2.7's (examples/portable.py), so that every interpreter times
the same work.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, 'examples')
CASES = ('case118.m', 'case_ACTIVSg2000.m')
if EXAMPLES not in sys.path:
    # last, so that the benchmark's own `data` module stays the one found
    sys.path.append(EXAMPLES)

import portable  # noqa: E402

# (2.7's range would make a list of every bus number the sample draws from)
range_ = range if portable.PY3 else xrange  # noqa: F821


class Line(object):
    """A line record as a host keeps it."""

    def __init__(self, from_node_id, to_node_id, ckt, st_rating, cts_rating,
                 dupe):
        self.from_node_id = from_node_id
        self.to_node_id = to_node_id
        self.ckt = ckt
        self.st_rating = st_rating
        self.cts_rating = cts_rating
        self.dupe = dupe


RATINGS = (90.0, 120.0, 250.0, 340.0, 500.0, 750.0, 1000.0, 1500.0)
LUMPS = {90.0: 50.0, 120.0: 50.0, 250.0: 100.0, 340.0: 100.0, 500.0: 250.0,
         750.0: 250.0, 1000.0: 500.0, 1500.0: 500.0}


class Network(object):
    """The inputs of the three functions for one synthetic network."""

    def __init__(self, n, seed=1):
        self.size = n
        rng = portable.Random(seed * 7919 + n)
        round_ = portable.round_half_away
        buses = sorted(rng.sample(range_(10000, 10000 + 20 * n + 100),
                                  max(2, int(n * 0.7) + 2)))
        self.lines = []
        seen = set()
        while len(self.lines) < n:
            a, b = rng.sample(buses, 2)
            a, b = min(a, b), max(a, b)
            ckt = 1
            while (a, b, ckt) in seen:
                ckt += 1
            seen.add((a, b, ckt))
            rating = rng.choice(RATINGS)
            self.lines.append(Line(a, b, ckt, rating, round_(rating * 0.85, 1),
                                   rng.choice((1.0, 1.0, 1.0, 2.0))))
        ids = [(l.from_node_id, l.to_node_id, l.ckt) for l in self.lines]
        self.ids = ids

        self.lumpiness = {}
        self.security_adjust = {}
        self.oldxcap = {}
        self.flows = {}
        self.oldflows = {}
        for line, line_id in zip(self.lines, ids):
            self.lumpiness[line_id] = LUMPS[line.st_rating]
            self.security_adjust[line_id] = rng.choice((0.0, 5.0, 10.0, 20.0))
            capacity = line.st_rating * line.dupe
            if rng.random() < 0.8:
                capacity = round_(capacity * rng.uniform(0.9, 1.6), 2)
                self.oldxcap[line_id] = capacity
            # a quarter of the lines carry more than their capacity
            load = rng.uniform(1.0, 1.8) if rng.random() < 0.25 else \
                rng.uniform(0.05, 0.9)
            flow = capacity * load * rng.choice((1.0, -1.0))
            self.flows[line_id] = flow
            self.oldflows[line_id] = flow if rng.random() < 0.2 else \
                flow * rng.uniform(0.85, 1.05)

        # this year's capacities: the previous ones, raised where needed
        self.xcap = {}
        for line, line_id in zip(self.lines, ids):
            old = self.oldxcap.get(line_id)
            if old is None:
                old = line.st_rating * line.dupe
                self.oldxcap[line_id] = old
            need = abs(self.flows[line_id]) + self.security_adjust[line_id]
            lump = self.lumpiness[line_id]
            self.xcap[line_id] = old if old >= need else \
                old + lump * (int((need - old) / lump) + 1)
        # calc_xcap sees the previous year's capacities, 80% of them
        self.existing = dict((line_id, self.oldxcap[line_id])
                             for line_id in ids if rng.random() < 0.8)

        # an injection at one node changes the flow on every line a little
        self.base_flows = self.flows
        self.unit_flows = dict((line_id, rng.uniform(-0.4, 0.4) * 50.0)
                               for line_id in ids)
        unit_flows = self.unit_flows
        self.bf = lambda b, node, amount: unit_flows

    def arguments(self, function):
        if function == 'calc_xcap':
            return (self.lumpiness, self.security_adjust, self.lines,
                    self.flows, self.existing)
        if function == 'calc_xcount':
            return (self.lumpiness, self.security_adjust, self.lines,
                    self.oldxcap, self.xcap, self.oldflows, self.flows)
        return (None, self.base_flows, {'access_request': {
            'first_year': 2020, 'last_year': 2030}}, 2024,
            self.lines[0].from_node_id, 50.0, self.bf)


# The rows of the real networks in the benchmark's table: what its report
# says of them.
CASES_NOTE = (
    'The rows named after a case file time one year of the example plan on '
    'that shipped network (examples/cases/): line records, per-line dicts '
    'and flows as the example host makes them, the year being the access '
    'request\'s last, the capacities and flows those the listing gives the '
    'plan by then; the flow function hands back the request\'s flows, '
    'worked out once, as the synthetic rows\' does.')


class Size(int):
    """A network's count of lines that formats with the network's name, so
    that the benchmark's table names the real networks in its lines
    column."""

    def __new__(cls, lines, name):
        size = int.__new__(cls, lines)
        size.name = name
        return size

    def __format__(self, form):
        return '%s (%s)' % (format(int(self), form), self.name)


class CaseNetwork(object):
    """The inputs of the three functions in one year of the example plan on
    a case file, with the plan's own settings beside it (the case's .json):
    the plan is run with the listing from its base year to the access
    request's last year, and the arguments are those of that year's calls."""

    def __init__(self, path):
        import casefile
        import powerflow
        listing = sys.modules.get('speedup_listing') or portable.load_source(
            'speedup_listing', portable.listing_path(ROOT))
        settings, net = casefile.shipped_case(path)
        plan, request = settings['plan'], settings['access_request']
        factor = net.factor()
        target = net.index[request['target_node']] + 1
        unit_flows = powerflow.bf(factor, target - 1, request['access_amount'])
        self.bf = lambda b, node, amount: unit_flows

        self.lines = net.lines
        self.lumpiness = net.lumpiness
        self.security_adjust = net.security_adjust
        self.size = Size(len(net.lines), os.path.basename(path))
        self.name = os.path.basename(path)
        self.settings = settings
        self.target = target
        self.amount = request['access_amount']
        self.year = request['last_year']
        oldxcap, oldflows, xcap, flows = {}, None, {}, None
        for year in range(plan['base_year'], self.year + 1):
            base = powerflow.flows(factor,
                                   net.injections(year - plan['base_year']))
            oldxcap, oldflows = xcap, flows
            flows = listing.get_adjusted_flows(factor, base, settings, year,
                                               target, self.amount, self.bf)
            xcap = listing.calc_xcap(self.lumpiness, self.security_adjust,
                                     self.lines, flows, oldxcap)
        self.base_flows = base
        self.oldxcap, self.xcap = oldxcap, xcap
        self.oldflows, self.flows = oldflows, flows

    def arguments(self, function):
        if function == 'calc_xcap':
            return (self.lumpiness, self.security_adjust, self.lines,
                    self.flows, self.oldxcap)
        if function == 'calc_xcount':
            return (self.lumpiness, self.security_adjust, self.lines,
                    self.oldxcap, self.xcap, self.oldflows, self.flows)
        return (None, self.base_flows, self.settings, self.year,
                self.target, self.amount, self.bf)


def case_networks():
    """The plan's year on each shipped case file."""
    return [CaseNetwork(os.path.join(EXAMPLES, 'cases', name))
            for name in CASES]
