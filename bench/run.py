"""Times library.speedup against its Python listing, and checks that many
calls leave the process's memory flat.

    python2.7 bench/run.py [--quick] [--sizes 1000,10000] [--repeats R]
                           [--calls C] [--output PATH]

For every network size (10^3 to 10^6 lines by default), and for a year of
the example plan on each real network in examples/cases/, and every function,
the module and the listing are timed on the same inputs, alternately, several
times; the table gives the median time per line of each, the listing's time
over the module's, and the peak memory of the process so far. The memory
check makes C calls (10^6 by default) of each function on a small network
and reports how much the resident memory grew. The Markdown tables are
printed and written to bench/results.md (--quick, a short run with fewer
sizes, repeats and calls, only prints them unless --output is given).
"""
import argparse
import gc
import imp
import multiprocessing
import os
import platform
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# bench/data.py is the host `data` module that the module and the listing
# import; the package comes from the work tree.
sys.path[:0] = [HERE, ROOT]
# SPEEDUP_BUILD_DIR times a build of the package made elsewhere, as the
# test runner does.
if os.environ.get('SPEEDUP_BUILD_DIR'):
    sys.path.insert(0, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))

import data  # noqa: E402
import networks  # noqa: E402
from library import speedup  # noqa: E402

listing = imp.load_source('speedup_listing',
                          os.path.join(ROOT, 'reference', 'speedup.py'))
assert speedup.data is data and listing.data is data, 'another data module'

FUNCTIONS = ('calc_xcap', 'calc_xcount', 'get_adjusted_flows')
RESULTS = os.path.join(HERE, 'results.md')

# Targets: listing time over module time at 10^4 and 10^6 lines, and the
# resident-memory growth over the memory check's calls.
TARGETS = {10 ** 4: 2.0, 10 ** 6: 1.2}
GROWTH_LIMIT = 1024 * 1024

timer = time.time


def sample(function, args, number):
    start = timer()
    for _ in xrange(number):
        function(*args)
    return (timer() - start) / number


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    if len(values) % 2:
        return values[middle]
    return (values[middle - 1] + values[middle]) / 2.0


def peak_memory():
    """The process's peak resident memory so far, in bytes."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def resident_memory():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def time_size(n, repeats, target):
    """Rows (lines, function, module s/call, listing s/call, peak) for one
    network size, or for a network of networks.case_networks()."""
    network = n if hasattr(n, 'arguments') else networks.Network(n)
    n = network.size
    rows = []
    for name in FUNCTIONS:
        args = network.arguments(name)
        module_function = getattr(speedup, name)
        listing_function = getattr(listing, name)
        # one call of each first: the estimate for the number of calls per
        # sample, and a check that both give the same result
        start = timer()
        expected = listing_function(*args)
        listing_once = timer() - start
        start = timer()
        got = module_function(*args)
        module_once = timer() - start
        if got != expected:
            raise SystemExit('%s: the module and the listing disagree on the '
                             '%d-line network' % (name, n))
        del got, expected
        numbers = [max(1, int(target / max(once, 1e-7)))
                   for once in (module_once, listing_once)]
        module_times, listing_times = [], []
        gc.collect()
        gc.disable()
        try:
            for repeat in range(repeats):
                # alternate which side goes first
                order = [(module_function, numbers[0], module_times),
                         (listing_function, numbers[1], listing_times)]
                if repeat % 2:
                    order.reverse()
                for function, number, times in order:
                    times.append(sample(function, args, number))
        finally:
            gc.enable()
        rows.append((n, name, median(module_times), median(listing_times),
                     peak_memory()))
    del network
    gc.collect()
    return rows


def memory_check(calls):
    """Rows (function, calls, resident before, resident after)."""
    network = networks.Network(10, seed=2)
    rows = []
    for name in FUNCTIONS:
        function = getattr(speedup, name)
        args = network.arguments(name)
        for _ in xrange(min(calls, 10000)):
            function(*args)
        gc.collect()
        before = resident_memory()
        for _ in xrange(calls):
            function(*args)
        gc.collect()
        rows.append((name, calls, before, resident_memory()))
    return rows


def machine():
    model = 'unknown CPU'
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except IOError:
        pass
    return '%s, %d cores, %s %s, Python %s' % (
        model, multiprocessing.cpu_count(), platform.system(),
        platform.machine(), platform.python_version())


def build():
    """The commit the module was built from, as far as git can tell."""
    where = os.environ.get('SPEEDUP_BUILD_DIR') or ROOT
    try:
        head = subprocess.check_output(
            ['git', 'rev-parse', '--short', 'HEAD'], cwd=where,
            stderr=open(os.devnull, 'w')).strip()
        changed = subprocess.check_output(
            ['git', 'status', '--porcelain', '--', 'library', 'setup.py'],
            cwd=where, stderr=open(os.devnull, 'w')).strip()
    except (OSError, subprocess.CalledProcessError):
        return 'an unknown commit'
    return 'commit %s%s' % (head, ' with uncommitted changes' if changed
                            else '')


def mib(n):
    return '%.0f MiB' % (n / 1048576.0)


def report(rows, memory_rows, repeats, calls, quick, elapsed):
    lines = [
        '# library.speedup against its Python listing', '',
        'Machine: %s.' % machine(),
        'Module built from %s; run on %s%s, in %.0f s.' % (
            build(), time.strftime('%Y-%m-%d'),
            ' (quick run)' if quick else '', elapsed),
        '',
        'Median of %d repeats (at most 3 at 10^6 lines), module and listing '
        'alternating, on the same '
        'synthetic network (exact dicts keyed by line tuples, float flows and '
        'capacities, 80%% of lines with an existing capacity, a quarter '
        'needing augmentation); the garbage collector is off while timing, '
        'as timeit does. Peak memory is the process\'s so far '
        '(getrusage).' % repeats, '', networks.CASES_NOTE, '',
        '| lines | function | module ns/line | listing ns/line '
        '| listing / module | peak memory |',
        '|---:|---|---:|---:|---:|---:|']
    for n, name, module_time, listing_time, peak in rows:
        lines.append('| %s | `%s` | %.0f | %.0f | %.1fx | %s |' % (
            '{:,}'.format(n), name, module_time / n * 1e9,
            listing_time / n * 1e9, listing_time / module_time, mib(peak)))
    lines += [
        '', 'Memory: %s calls of each function on a 10-line network, resident '
        'memory (/proc/self/statm) before and after:' % '{:,}'.format(calls),
        '', '| function | calls | resident before | resident after | growth |',
        '|---|---:|---:|---:|---:|']
    for name, count, before, after in memory_rows:
        lines.append('| `%s` | %s | %.1f MiB | %.1f MiB | %+.0f KiB |' % (
            name, '{:,}'.format(count), before / 1048576.0,
            after / 1048576.0, (after - before) / 1024.0))
    lines += ['', 'Targets:']
    for n, ratio in sorted(TARGETS.items()):
        measured = [(name, listing_time / module_time)
                    for size, name, module_time, listing_time, _ in rows
                    if size == n]
        if not measured:
            lines.append('- at %s lines, each function at least %.1fx: not '
                         'measured' % ('{:,}'.format(n), ratio))
            continue
        worst = min(measured, key=lambda m: m[1])
        lines.append('- at %s lines, each function at least %.1fx the '
                     'listing: %s (lowest %.1fx, `%s`)' % (
                         '{:,}'.format(n), ratio,
                         'met' if worst[1] >= ratio else 'NOT met', worst[1],
                         worst[0]))
    growth = max(after - before for _, _, before, after in memory_rows)
    lines.append('- resident-memory growth under 1 MiB over %s calls: %s '
                 '(largest %+.0f KiB)' % ('{:,}'.format(calls),
                                          'met' if growth < GROWTH_LIMIT
                                          else 'NOT met', growth / 1024.0))
    return '\n'.join(lines) + '\n'


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--quick', action='store_true',
                        help='10^3 to 10^5 lines, 3 repeats, 10^5 calls; '
                             'prints only')
    parser.add_argument('--sizes', help='network sizes, comma-separated')
    parser.add_argument('--repeats', type=int)
    parser.add_argument('--calls', type=int,
                        help='calls of each function in the memory check')
    parser.add_argument('--output', help='where to write the tables')
    args = parser.parse_args(argv)
    if args.quick:
        sizes, repeats, calls, target = [10 ** 3, 10 ** 4, 10 ** 5], 3, \
            10 ** 5, 0.03
    else:
        sizes, repeats, calls, target = [10 ** 3, 10 ** 4, 10 ** 5,
                                         10 ** 6], 5, 10 ** 6, 0.1
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(',')]
    repeats = args.repeats or repeats
    calls = args.calls or calls
    output = args.output or (None if args.quick else RESULTS)

    started = timer()
    # the memory check first, while the process is small
    memory_rows = memory_check(calls)
    # the real networks next, small as they are, then the synthetic sizes
    case_rows = []
    for network in networks.case_networks():
        case_rows += time_size(network, repeats, target)
        sys.stderr.write('  %s done, %.0f s\n' % (network.name,
                                                   timer() - started))
    rows = []
    for n in sizes:
        # a call on 10^6 lines takes seconds: fewer repeats there
        rows += time_size(n, repeats if n < 10 ** 6 or args.repeats else
                          min(repeats, 3), target)
        sys.stderr.write('  %d lines done, %.0f s\n' % (n, timer() - started))
    rows += case_rows
    text = report(rows, memory_rows, repeats, calls, args.quick,
                  timer() - started)
    sys.stdout.write(text)
    if output:
        with open(output, 'w') as f:
            f.write(text)
        sys.stdout.write('\n(written to %s)\n' % os.path.relpath(output))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
