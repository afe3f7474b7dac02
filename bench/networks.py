"""Synthetic networks for the benchmarks, made from a seed.

A network of n lines joins about 0.7 n nodes, numbered like buses (integers
from 10000 up); most node pairs have one circuit, a few two or three. Ratings,
capacities, flows, lump sizes and security adjustments are floats. About 80%
of the lines have an existing capacity (the rest start from rating times
dupe), and the flows are drawn so that roughly a quarter of the lines need
augmenting. Every per-line mapping is an exact dict keyed by the line
identifier tuple.
"""
import random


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
        rng = random.Random(seed * 7919 + n)
        buses = sorted(rng.sample(xrange(10000, 10000 + 20 * n + 100),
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
            self.lines.append(Line(a, b, ckt, rating, round(rating * 0.85, 1),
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
                capacity = round(capacity * rng.uniform(0.9, 1.6), 2)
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
