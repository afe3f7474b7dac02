"""The module against its Python listing, on seeded random networks and host
values (tests/cases.py makes them and compares the outcomes), and on the
example plan's calls on the shipped real networks.

`make fuzz` runs the same comparison over many more cases.
"""
import collections
import copy
import os
import shutil
import sys
import tempfile
import unittest

import cases
import hosts

SEED = 20240601
CASES = 3000
EXAMPLES = os.path.join(hosts.ROOT, 'examples')


class DifferentialTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.results = [cases.run_case(SEED, i) for i in range(CASES)]

    @classmethod
    def tearDownClass(cls):
        # the cases' host objects and tracebacks, let go before the suite's
        # later modules run
        del cls.results

    def test_module_agrees_with_listing(self):
        disagreements = [r for r in self.results if r.differences]
        self.assertEqual(disagreements, [], '%d of %d cases disagree:\n%s' % (
            len(disagreements), CASES,
            '\n\n'.join(r.report() for r in disagreements[:3])))

    def test_cases_reach_every_outcome(self):
        # A generator that has drifted into failing early everywhere would
        # compare little: every function must return, fail in its body and
        # fail in binding, and the common failures must all occur.
        seen = collections.Counter((r.function, r.outcome)
                                   for r in self.results)
        for function in cases.FUNCTIONS:
            for outcome in ('returned', 'raised', 'binding'):
                self.assertGreater(seen[function, outcome], 0,
                                   (function, outcome, seen))
            self.assertGreater(seen[function, 'returned'],
                               seen[function, 'raised'], (function, seen))
        raised = collections.Counter(
            (type(r.listing.exception).__name__, r.listing.exception.args)
            for r in self.results if r.outcome == 'raised')
        names = set(name for name, _ in raised)
        for name in ('KeyError', 'TypeError', 'ZeroDivisionError',
                     'AttributeError', 'ValueError', 'HostError'):
            self.assertIn(name, names, raised)
        unpacking = set(args for name, args in raised if name == 'ValueError')
        for message in (cases.TOO_MANY, cases.need_more(1),
                        cases.need_more(0)):
            self.assertIn((message,), unpacking)
        windows = collections.Counter(
            r.listing.result is r.listing.built.args[1]
            for r in self.results
            if r.function == 'get_adjusted_flows' and r.outcome == 'returned'
            and len(r.listing.built.args) == 7)
        self.assertGreater(windows[True], 0, windows)
        self.assertGreater(windows[False], 0, windows)


class RealNetworkTest(unittest.TestCase):
    """The example plan's three calls on the two shipped case files, with
    line records, per-line mappings and flows as the example host makes
    them: each call of the module against the same call of the listing, on
    the same inputs, year by year (the listing's results carried on)."""

    CASES = ('case118.m', 'case_ACTIVSg2000.m')

    def test_module_agrees_with_listing_on_real_networks(self):
        from library import speedup
        listing = hosts.load_listing()
        casefile, powerflow = examples_modules('casefile', 'powerflow')
        for name in self.CASES:
            path = os.path.join(EXAMPLES, 'cases', name)
            settings, net = casefile.shipped_case(path)
            plan, request = settings['plan'], settings['access_request']
            factor = net.factor()
            target = net.index[request['target_node']] + 1
            compared = []
            oldxcap, oldflows = {}, None
            with hosts.host_settings(settings):
                for year in range(plan['base_year'], plan['end_year'] + 1):
                    base = powerflow.flows(
                        factor, net.injections(year - plan['base_year']))
                    calls = [('get_adjusted_flows', (
                        factor, base, settings, year, target,
                        request['access_amount'], powerflow.bf))]
                    flows = self.compare(speedup, listing, name, year,
                                         calls[0], compared)
                    # outside the request's years, the base flows themselves
                    self.assertEqual(flows is base, not request['first_year']
                                     <= year <= request['last_year'],
                                     (name, year))
                    xcap = self.compare(speedup, listing, name, year, (
                        'calc_xcap', (net.lumpiness, net.security_adjust,
                                      net.lines, flows, oldxcap)), compared)
                    if oldflows is not None:
                        self.compare(speedup, listing, name, year, (
                            'calc_xcount', (net.lumpiness,
                                            net.security_adjust, net.lines,
                                            oldxcap, xcap, oldflows, flows)),
                            compared)
                    oldxcap, oldflows = xcap, flows
            # every call compared, and the plan did augment: the capacities
            # grew past the base year's
            self.assertEqual(len(compared), 16 * 3 - 1, name)
            self.assertTrue(any(xcap[key] != value for key, value in
                                compared[1][2].items()), name)

    def compare(self, module, listing, name, year, call, compared):
        """The listing's result of the call, once the module's has been
        found the same: values, types and the order of the keys."""
        function, args = call
        mine = getattr(module, function)(*args)
        theirs = getattr(listing, function)(*args)
        # cases.same, made quick for exact dicts of thousands of lines
        self.assertIs(type(mine), dict, (name, year, function))
        if type(theirs) is not dict or snapshot(mine) != snapshot(theirs):
            self.fail('%s %d %s: %s' % (name, year, function,
                                        first_difference(mine, theirs)))
        self.assertEqual(mine is args[1], theirs is args[1],
                         (name, year, function))
        compared.append((function, year, theirs))
        return theirs


def snapshot(result):
    """All a caller can tell of a dict of line results, its keys in order and
    its values, in one string: repr tells an int from a long, a float or a
    bool, -0.0 from 0.0, and gives nan as nan, in the keys' items as in the
    values."""
    return repr(list(result.items()))


def first_difference(mine, theirs):
    if list(mine) != list(theirs):
        return 'the keys differ or come in another order'
    for key in mine:
        if not cases.same(mine[key], theirs[key]):
            return '%r: %r against %r' % (key, mine[key], theirs[key])
    return 'no difference found'


def examples_modules(*names):
    """Modules of the example host, imported into the suite: examples/ goes
    last on sys.path, so that the suite's own `data` stays the one found."""
    if EXAMPLES not in sys.path:
        sys.path.append(EXAMPLES)
    return [__import__(name) for name in names]


# Changed listings, each with a fault of the kind a native version could
# have; the comparison must tell every one of them from the listing. Each
# change keeps the statement on its line.
CHANGES = [
    ('if last_cap >= current_flows:', 'if last_cap > current_flows:'),
    ('math.ceil(operator.truediv(overflow, lump))',
     'math.floor(operator.truediv(overflow, lump)) + 1'),
    ('if last_cap is None:', 'if last_cap == None:'),
    ('if use_st_rating:', 'if use_st_rating is True:'),
    ('rating * float(line.dupe)', 'rating * float(line.dupe) + 0.0'),
    ('            xcap[line_id] = last_cap\n',
     '            xcap[line_id] = last_cap + 0\n'),
    ('        last_cap = oldxcap_get(line_id)',
     '        last_cap = oldxcap.get(line_id)'),
    ('    flows_get = flows.get\n',
     '    flows_get = flows.get if lines else 0\n'),
    ('    for line in lines:\n        line_id = (line.from_node_id, '
     'line.to_node_id, line.ckt)\n\n',
     '    for line in list(lines):\n        line_id = (line.from_node_id, '
     'line.to_node_id, line.ckt)\n\n'),
    ('num_lumps = operator.truediv(', 'num_lumps = operator.floordiv(')
    if hosts.PY3 else
    ('num_lumps = operator.div(', 'num_lumps = operator.truediv('),
    ('abs(oldflows.get(line_id, 0))', 'oldflows.get(line_id, 0)'),
    ('if flow_diff < 1e-06:', 'if flow_diff <= 1e-06:'),
    ('lump_cost = 1\n', 'lump_cost = 1.0\n'),
    ('            xcount[line_id] = 0\n',
     '            xcount[line_id] = %s\n' % ('False' if hosts.PY3 else '0L')),
    ('if xcap[line_id] == oldxcap[line_id]:',
     'if oldxcap[line_id] == xcap[line_id]:'),
    ('        line_id = (line.from_node_id, line.to_node_id, line.ckt)\n'
     '        if xcap',
     '        line_id = (lambda f, c, t: (f, t, c))(line.from_node_id, '
     'line.ckt, line.to_node_id)\n        if xcap'),
    ('if too_early or too_late:', 'if too_late or too_early:'),
    ("too_early = year < settings['access_request']['first_year']",
     "too_early = settings['access_request']['first_year'] > year"),
    ('        return base_flows', '        return dict(base_flows)'),
    ('unit_flows = bf(b, target_node - 1, access_amount)',
     'unit_flows = bf(b, target_node + -1, access_amount)'),
    ('unit_flows.get(key, 0) + base_flows.get(key, 0)',
     'value + base_flows.get(key, 0)'),
    ('for key, value in unit_flows.items():',
     'for key, value in reversed(list(unit_flows.items())):'),
]


class ComparisonTest(unittest.TestCase):

    def test_values_compare_strictly(self):
        nan = float('nan')
        long_cases = [] if hosts.PY3 else [
            (1, cases.LONG(1), False),
            ({(1, 2, 'A'): 0}, {(cases.LONG(1), 2, 'A'): 0}, False)]
        for a, b, expected in long_cases + [
                (nan, float('nan'), True), (0.0, -0.0, False),
                (-0.0, -0.0, True), (1, 1.0, False), (1, True, False),
                ((1, nan), (1, nan), True),
                ({1: 2, 9: 3}, {1: 2, 9: 3}, True),
                # the same order on 2.7 (of the keys' hashes), another on
                # Python 3 (of their insertion)
                ({'a': 1, 'b': 2}, dict([('b', 2), ('a', 1)]),
                 not hosts.PY3),
                ({'b': 1, 'a': 2}, {'b': 1, 'a': 2.0}, False),
                # NaNs of other bits: told apart on Python 3
                (nan, -nan, not hosts.PY3),
                ({1: (2, nan)}, {1: (2, -nan)}, not hosts.PY3)]:
            self.assertEqual(cases.same(a, b), expected, (a, b))
        # where two NaNs met, only the NaNs at those paths (and within
        # them) may differ in their bits
        for a, b, met, expected in [
                (nan, -nan, [()], True),
                ({1: nan}, {1: -nan}, [(0, 1)], True),
                ({1: nan}, {1: -nan}, [(0, 0)], not hosts.PY3),
                ({1: nan, 2: nan}, {1: -nan, 2: -nan}, [(1, 1)],
                 not hosts.PY3),
                ({1: nan, 2: nan}, {1: -nan, 2: -nan}, [(0, 1), (1, 1)],
                 True),
                ({1: (2, nan)}, {1: (2, -nan)}, [(0, 1)], True),
                ({1: (2, nan)}, {1: (2, -nan)}, [(0, 1, 0)], not hosts.PY3),
                ({1: nan}, {1: 0.0}, [(0, 1)], False),
                ({1: nan}, {1: -nan, 2: nan}, [(0, 1)], False)]:
            self.assertEqual(cases.same(a, b, met=set(met)), expected,
                             (a, b, met))
        # equal dicts whose iteration order differs
        first, second = {}, {}
        for key in (8, 16, 0):
            first[key] = 1
        for key in (0, 16, 8):
            second[key] = 1
        self.assertEqual(first, second)
        if list(first.items()) != list(second.items()):
            self.assertFalse(cases.same(first, second))

    @unittest.skipUnless(hosts.PY3, 'NaNs compare bit by bit on Python 3')
    def test_nan_bits_differ_only_where_two_nans_met(self):
        # calc_xcount of one line whose increase is the NaN of the sign
        # bit its security adjustment gives: with a wacc that is a NaN
        # too, the two NaNs meet in wacc * increase, and the count may
        # carry either; with a wacc that is a number, the count carries
        # that one NaN, and must on both sides. The module's outcome is
        # given the NaN of the other sign, in its result and, through a
        # host number as the flow, in its trace, which must be told apart
        # in the second case only.
        from library import speedup
        listing = hosts.load_listing()
        nan = float('nan')
        for wacc, met in [(nan, True), (0.07, False)]:
            for host_flow in (False, True):
                def make():
                    trace = cases.Trace()
                    line = hosts.Line(1, 2, 'a')
                    lid = line.line_id
                    flow = cases.Num(50.0, trace) if host_flow else 50.0
                    args = [{lid: 1.0}, {lid: -nan}, [line], {lid: 100.0},
                            {lid: 200.0}, {lid: 0.0}, {lid: flow}]
                    settings = {'global_parameters': {'limit_offset': True,
                                                      'wacc': wacc}}
                    return cases.Built('calc_xcount', 'clean', args, {},
                                       settings, trace)
                label = (wacc, host_flow)
                for _ in range(100):
                    theirs = cases.run_side(listing.calc_xcount, make())
                mine = cases.run_side(speedup.calc_xcount, make())
                count, = mine.result.values()
                count = getattr(count, 'v', count)
                self.assertNotEqual(count, count, label)
                self.assertEqual(cases.compare(theirs, mine, noting=lambda:
                                               cases.noted_run(make())),
                                 [], label)
                other = copy.copy(mine)
                other.result = dict((key, flip(value)) for key, value in
                                    mine.result.items())
                other.log = [tuple(flip_text(field) for field in entry)
                             for entry in mine.log]
                self.assertNotEqual(other.log == mine.log, host_flow, label)
                differences = cases.compare(theirs, other, noting=lambda:
                                            cases.noted_run(make()))
                self.assertEqual([d.split(':')[0] for d in differences],
                                 [] if met else ['results differ'] +
                                 ['host operations differ'] * host_flow,
                                 label)

    def test_comparison_tells_changed_listings_apart(self):
        source = open(hosts.LISTING).read()
        folder = tempfile.mkdtemp()
        try:
            for number, (old, new) in enumerate(CHANGES):
                self.assertEqual(source.count(old), 1, old)
                changed = source.replace(old, new)
                self.assertEqual(changed.count('\n'), source.count('\n'), new)
                os.mkdir(os.path.join(folder, str(number)))
                path = os.path.join(folder, str(number), 'speedup.py')
                with open(path, 'w') as f:
                    f.write(changed)
                module = hosts.load_source('changed_listing_%d' % number,
                                           path)
                caught = any(cases.run_case(SEED, i, module, native=False)
                             .differences for i in range(2000))
                self.assertTrue(caught,
                                'not told apart: %r -> %r' % (old, new))
        finally:
            shutil.rmtree(folder)


def flip(value):
    """A number of the listing's result with its NaN's sign bit flipped."""
    if isinstance(value, cases.Num):
        return cases.Num(-value.v, value.trace)
    return -value


def flip_text(field):
    """A field of a trace entry with the sign of its NaNs flipped."""
    if not isinstance(field, str):
        return field
    return cases.NAN_TEXT.sub(lambda match: 'nan(%016x)' % (
        int(match.group(0)[4:-1], 16) ^ 1 << 63), field)


if __name__ == '__main__':
    unittest.main()
