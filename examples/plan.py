"""The example network plan: library.speedup at work in a multi-year plan.

Every year of the plan, demand grows at each node and generation follows it;
a DC power flow gives the year's line flows; get_adjusted_flows adds the
flows of the access request in the years it covers; calc_xcap raises each
line's capacity by whole lumps where its flow calls for it; calc_xcount
counts the augmentations against the previous year. The base year fixes the
existing network: each line at its rating times dupe.

    python2.7 examples/plan.py                    # the sample network
    python2.7 examples/plan.py --synthetic 2000   # a generated one
    python2.7 examples/plan.py --check            # and compare with the listing

Prints a table by year and writes every line's results, year by year, to a
CSV file (examples/out/plan.csv unless --out says otherwise).
"""
import argparse
import csv
import imp
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# library.speedup imports the host's `data` module when it loads: this
# directory's data.py must come first, and the package from this work tree
# (or from the build that SPEEDUP_BUILD_DIR names, as the test suite's
# runner allows).
sys.path[:0] = [HERE] + [os.path.abspath(d) for d in [
    os.environ.get('SPEEDUP_BUILD_DIR')] if d] + [ROOT]

import data  # noqa: E402
import network  # noqa: E402
import powerflow  # noqa: E402
import library  # noqa: E402
if not os.path.exists(os.path.join(library.__path__[0], 'speedup.so')):
    sys.exit('examples/plan.py: library.speedup is not built: build it '
             'first with make')
from library import speedup  # noqa: E402

LISTING = os.path.join(ROOT, 'reference', 'speedup.py')
NODES_FILE = os.path.join(HERE, 'nodes.csv')
LINES_FILE = os.path.join(HERE, 'network.csv')
OUT_FILE = os.path.join(HERE, 'out', 'plan.csv')

RESULT_COLUMNS = ('year', 'from_node_id', 'to_node_id', 'ckt', 'flow',
                  'previous_capacity', 'capacity', 'capacity_added', 'xcount')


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
    """One year of the plan. `xcount` is None for the base year."""

    def __init__(self, year, access, demand, flows, oldxcap, xcap, xcount):
        self.year = year
        self.access = access
        self.demand = demand
        self.flows = flows
        self.oldxcap = oldxcap
        self.xcap = xcap
        self.xcount = xcount

    def augmented(self):
        return [line_id for line_id, cap in self.xcap.items()
                if cap != self.oldxcap[line_id]]

    def capacity_added(self):
        return sum(self.xcap[line_id] - self.oldxcap[line_id]
                   for line_id in self.xcap)


class Progress(object):
    """Notes on stderr of how far a run has got, once it has taken a second."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.start = time.time()
        self.last = None
        self.shown = False
        self.tty = getattr(stream, 'isatty', lambda: False)()

    def note(self, text):
        now = time.time()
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

    def done(self):
        if self.shown and self.tty:
            self.stream.write('\r%-70s\r' % '')
            self.stream.flush()


def run_plan(implementation, net, factor, settings, progress):
    """Runs the plan year by year with the given implementation's functions."""
    plan = settings['plan']
    request = settings['access_request']
    base_year = plan['base_year']
    years = range(base_year, plan['end_year'] + 1)
    results = []
    oldxcap = {}        # no line has a capacity before the base year
    oldflows = None
    for number, year in enumerate(years):
        progress.note('%s: year %d, %d of %d'
                      % (implementation.name, year, number + 1, len(years)))
        base_flows = powerflow.flows(factor, net.injections(year - base_year))
        flows = implementation.call(
            'get_adjusted_flows', factor, base_flows, settings, year,
            request['target_node'], request['access_amount'],
            implementation.bf)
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


def print_table(results, net, settings, out):
    request = settings['access_request']
    write = out.write
    write('Plan for %s: %d nodes, %d lines, %d-%d\n'
          % (net.name, len(net.nodes), len(net.lines), results[0].year,
             results[-1].year))
    write('Access request: %s MW at node %s in %s-%s\n'
          % (request['access_amount'], request['target_node'],
             request['first_year'], request['last_year']))
    base = results[0]
    write('Existing network (base year %d): %.1f MW of capacity\n\n'
          % (base.year, sum(base.xcap.values())))
    row = '%-6s %-7s %10s %16s %18s %15s\n'
    write(row % ('year', 'access', 'demand MW', 'lines augmented',
                 'capacity added MW', 'weighted count'))
    write(row % (base.year, 'yes' if base.access else '',
                 '%.1f' % base.demand, '-', '-', '-'))
    lines = added = count = 0
    for year in results[1:]:
        augmented = len(year.augmented())
        capacity = year.capacity_added()
        weighted = sum(year.xcount.values())
        lines += augmented
        added += capacity
        count += weighted
        write(row % (year.year, 'yes' if year.access else '',
                     '%.1f' % year.demand, augmented, '%.1f' % capacity,
                     '%.3f' % weighted))
    write(row % ('total', '', '', lines, '%.1f' % added, '%.3f' % count))


def write_results(results, net, path):
    directory = os.path.dirname(path)
    if directory and not os.path.isdir(directory):
        os.makedirs(directory)
    with open(path, 'wb') as f:
        out = csv.writer(f, lineterminator='\n')
        out.writerow(RESULT_COLUMNS)
        for year in results:
            for line in net.lines:
                line_id = line.line_id
                if year.xcount is None:
                    previous = added = xcount = ''
                else:
                    previous = repr(year.oldxcap[line_id])
                    added = repr(year.xcap[line_id] - year.oldxcap[line_id])
                    xcount = repr(year.xcount[line_id])
                out.writerow((year.year,) + line_id + (
                    repr(year.flows[line_id]), previous,
                    repr(year.xcap[line_id]), added, xcount))


def differences(mine, theirs):
    """Where two runs of the plan differ: values, or their types."""
    found = []
    for a, b in zip(mine, theirs):
        for name in ('flows', 'xcap', 'xcount'):
            x, y = getattr(a, name), getattr(b, name)
            if x is None or y is None:
                if x is not y:
                    found.append('%d %s: %r against %r' % (a.year, name, x, y))
                continue
            for key in sorted(set(x) | set(y)):
                u, v = x.get(key), y.get(key)
                if u != v or type(u) is not type(v):
                    found.append('%d %s %r: %r against %r'
                                 % (a.year, name, key, u, v))
    return found


def load_network(options):
    if options.synthetic:
        return network.synthetic(options.synthetic, options.seed)
    net = network.read(options.nodes, options.network)
    net.name = os.path.relpath(options.network)
    return net


def main(argv):
    parser = argparse.ArgumentParser(
        description='Runs the example network plan with library.speedup.')
    parser.add_argument('--synthetic', type=int, metavar='NODES',
                        help='plan a generated network of this many nodes '
                        'instead of the sample')
    parser.add_argument('--seed', type=int, default=1,
                        help='seed of the generated network (default 1)')
    parser.add_argument('--nodes', default=NODES_FILE, help='nodes CSV file')
    parser.add_argument('--network', default=LINES_FILE, help='lines CSV file')
    parser.add_argument('--settings', default=data.SETTINGS_FILE,
                        help='settings JSON file')
    parser.add_argument('--out', default=OUT_FILE,
                        help='per-line results CSV (default examples/out/plan.csv)')
    parser.add_argument('--check', action='store_true',
                        help='run the plan with the Python listing too and '
                        'compare the results')
    options = parser.parse_args(argv)

    progress = Progress()
    settings = data.load_settings(options.settings)
    progress.note('loading the network')
    net = load_network(options)
    target = settings['access_request']['target_node']
    if not 1 <= target <= len(net.nodes):
        parser.error('the access request\'s node %r is not in the network '
                     '(nodes 1..%d)' % (target, len(net.nodes)))
    progress.note('eliminating the susceptance matrix')
    factor = powerflow.Factor(len(net.nodes), net.lines)

    module = Implementation('library.speedup', speedup)
    results = run_plan(module, net, factor, settings, progress)
    if options.check:
        listing = Implementation('listing', imp.load_source('speedup_listing',
                                                            LISTING))
        expected = run_plan(listing, net, factor, settings, progress)
    progress.note('writing %s' % os.path.relpath(options.out))
    write_results(results, net, options.out)
    progress.done()

    print_table(results, net, settings, sys.stdout)
    print('\nPer-line results: %s' % os.path.relpath(options.out))
    if not options.check:
        return 0
    found = differences(results, expected)
    if found:
        print('\nThe module and the listing disagree in %d places:' % len(found))
        for line in found[:20]:
            print('  ' + line)
        return 1
    print('\nCheck: the module and the listing agree on all %d years of %d '
          'lines (flows, capacities, counts, and their types).'
          % (len(results), len(net.lines)))
    print('Time in the calls (the flow function left out):')
    for implementation in (module, listing):
        print('  %-16s %s' % (implementation.name, implementation.timings()))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
