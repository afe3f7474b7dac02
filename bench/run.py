"""Times library.speedup against its Python listing, and checks that many
calls leave the process's memory flat.

    python bench/run.py [--quick] [--sizes 1000,10000] [--repeats R]
                        [--calls C] [--output PATH | --update]
    python bench/run.py --instructions [--sizes 10000] [--calls C]

under CPython 2.7, 3.11, 3.12 or 3.13: the module built for the interpreter
that runs it (SPEEDUP_BUILD_DIR first on the path when set) against the
listing that interpreter runs (reference/speedup.py on 2.7,
reference/speedup3.py on 3.x), on the same networks on every interpreter.
The report names the interpreter, its version and its path.

For every network size (10^3 to 10^6 lines by default), and for a year of
the example plan on each real network in examples/cases/, and every function,
the module and the listing are timed on the same inputs, alternately, several
times; the table gives the median time per line of each, the listing's time
over the module's, and the peak memory of the process so far. The memory
check makes C calls (10^6 by default) of each function on a small network
and reports how much the resident memory grew. The Markdown tables are
printed and written to bench/results.local.md, which git ignores (--update:
to bench/results.md, the committed results; --quick, a short run with fewer
sizes, repeats and calls, only prints them unless --output is given); under
Python 3.X to bench/results-py3.X.local.md (--update: results-py3.X.md).

Memory: about 2 KiB per line of the largest network, on top of some 12 MiB:
about 2 GiB for the default sizes, 250 MiB for --quick. A full run takes
two to three minutes. Progress goes to stderr at least every 10 s.

--instructions counts the instructions per line of each function, module and
listing, with valgrind's callgrind (10^4 lines, 5 calls, the garbage
collector off): figures that, unlike times, do not vary from run to run.
Each count is the difference between a run that makes the calls and one
that does not, so that building the network and importing do not count.
"""
from __future__ import print_function

import argparse
import gc
import multiprocessing
import os
import platform
import re
import resource
import signal
import subprocess
import sys
import tempfile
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
import library  # noqa: E402
import networks  # noqa: E402 (puts examples/ last on the path)
import portable  # noqa: E402

# the module built for this interpreter: Python 3 would otherwise load a
# speedup.so built for 2.7
MODULE_FILE = portable.module_file(library.__path__[0])
if not os.path.exists(MODULE_FILE):
    sys.exit('bench/run.py: library.speedup is not built (no %s): build it '
             'first with make' % os.path.relpath(MODULE_FILE))
from library import speedup  # noqa: E402

# the listing as this interpreter runs it, the module's measure here
LISTING = portable.listing_path(ROOT)
listing = sys.modules['speedup_listing'] = portable.load_source(
    'speedup_listing', LISTING)
assert speedup.data is data and listing.data is data, 'another data module'

FUNCTIONS = ('calc_xcap', 'calc_xcount', 'get_adjusted_flows')
VERSION = '%d.%d' % sys.version_info[:2]
# the results of each Python 3 apart from 2.7's
RESULTS_NAME = 'results' if VERSION == '2.7' else 'results-py' + VERSION
RESULTS = os.path.join(HERE, RESULTS_NAME + '.md')
LOCAL_RESULTS = os.path.join(HERE, RESULTS_NAME + '.local.md')
range_ = range if portable.PY3 else xrange  # noqa: F821

# The resident-memory growth over the memory check's calls under which the
# module counts as keeping nothing from call to call.
GROWTH_LIMIT = 1024 * 1024
# Peak memory: what the process needs besides the networks, and a network's
# share per line (the 10^6-line network peaks at about 2040 MiB).
BASE_MEMORY = 12 * 1048576
MEMORY_PER_LINE = 2100

timer = time.time


class Progress(object):
    """Tells on stderr what the run is doing: each step as it starts, and,
    from a timer signal, every PERIOD seconds of a long step (a call of the
    module holds the interpreter, so the signal is handled once it returns).
    The handler does nothing but write a line between the timed calls'
    bytecodes; the timings are not otherwise touched."""

    PERIOD = 5

    def __init__(self):
        self.started = timer()
        self.step = None
        self.step_started = self.written = self.started

    def __enter__(self):
        signal.signal(signal.SIGALRM, self.tick)
        signal.siginterrupt(signal.SIGALRM, False)
        signal.setitimer(signal.ITIMER_REAL, self.PERIOD, self.PERIOD)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)

    def __call__(self, step):
        self.step = step
        self.step_started = timer()
        self.write('%s' % step)

    def tick(self, signum, frame):
        # quiet when a line went out lately
        if self.step and timer() - self.written >= self.PERIOD / 2.0:
            self.write('%s: %.0f s so far' % (self.step,
                                               timer() - self.step_started))

    def write(self, text):
        self.written = timer()
        sys.stderr.write('  [%4.0f s] %s\n' % (self.written - self.started,
                                                 text))
        sys.stderr.flush()


def needed_memory(sizes):
    return BASE_MEMORY + MEMORY_PER_LINE * max(sizes)


def available_memory():
    """MemAvailable of /proc/meminfo, in bytes, or None."""
    try:
        with open('/proc/meminfo') as f:
            for line in f:
                if line.startswith('MemAvailable:'):
                    return int(line.split()[1]) * 1024
    except (IOError, ValueError, IndexError):
        pass
    return None


def sample(function, args, number):
    start = timer()
    for _ in range_(number):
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


def time_size(n, repeats, target, progress):
    """Rows (lines, function, module s/call, listing s/call, peak) for one
    network size, or for a network of networks.case_networks()."""
    network = n if hasattr(n, 'arguments') else None
    if network is None:
        progress('%s lines: building the network' % '{:,}'.format(n))
        network = networks.Network(n)
    n = network.size
    rows = []
    for name in FUNCTIONS:
        progress('%s lines: timing %s' % ('{:,}'.format(n), name))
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


def memory_check(calls, progress):
    """Rows (function, calls, resident before, resident after)."""
    network = networks.Network(10, seed=2)
    rows = []
    for name in FUNCTIONS:
        progress('memory check: %s calls of %s' % ('{:,}'.format(calls), name))
        function = getattr(speedup, name)
        args = network.arguments(name)
        for _ in range_(min(calls, 10000)):
            function(*args)
        gc.collect()
        before = resident_memory()
        for _ in range_(calls):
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


def interpreter():
    """The interpreter that runs the module and the listing, and what each
    is, for the report."""
    return ('Interpreter: Python %s, %s; the module (%s) against the listing '
            'it runs, %s.' % (platform.python_version(), sys.executable,
                              os.path.relpath(MODULE_FILE, ROOT),
                              os.path.relpath(LISTING, ROOT)))


def build():
    """The commit the module was built from, as far as git can tell."""
    where = os.environ.get('SPEEDUP_BUILD_DIR') or ROOT
    try:
        with open(os.devnull, 'w') as null:
            head = subprocess.check_output(
                ['git', 'rev-parse', '--short', 'HEAD'], cwd=where,
                stderr=null).decode('ascii', 'replace').strip()
            changed = subprocess.check_output(
                ['git', 'status', '--porcelain', '--', 'library', 'setup.py'],
                cwd=where, stderr=null).strip()
    except (OSError, subprocess.CalledProcessError):
        return 'an unknown commit'
    return 'commit %s%s' % (head, ' with uncommitted changes' if changed
                            else '')


def mib(n):
    return '%.0f MiB' % (n / 1048576.0)


def report(rows, memory_rows, repeats, calls, quick, elapsed):
    lines = [
        '# library.speedup against its Python listing', '',
        'Machine: %s.' % machine(), interpreter(),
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
    growth = max(after - before for _, _, before, after in memory_rows)
    lines += ['', 'Resident memory grew by %s over %s calls of each function '
              '(largest growth %+.0f KiB): %s.' % (
                  'less than 1 MiB' if growth < GROWTH_LIMIT else
                  '1 MiB or more', '{:,}'.format(calls), growth / 1024.0,
                  'the module keeps nothing from one call to the next'
                  if growth < GROWTH_LIMIT else
                  'something is kept from call to call: look for a leak')]
    return '\n'.join(lines) + '\n'


# ---------------------------------------------------------------------------
# Instruction counts with callgrind

def callgrind_child(name, side, n, calls):
    """The child's work under callgrind: the network of n lines, one call of
    the function on each side (the first call of the module makes what it
    keeps), then `calls` calls on `side` with the garbage collector off."""
    network = networks.Network(n)
    args = network.arguments(name)
    functions = {'module': getattr(speedup, name),
                 'listing': getattr(listing, name)}
    for function in functions.values():
        function(*args)
    function = functions[side]
    gc.collect()
    gc.disable()
    for _ in range_(calls):
        function(*args)
    return 0


def instructions(n, calls):
    """Rows (function, listing, module) of instructions per line."""
    try:
        subprocess.check_output(['valgrind', '--version'])
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit('bench/run.py: --instructions needs valgrind '
                         '(Debian: apt-get install valgrind)')
    runs = [(name, side, count) for name in FUNCTIONS
            for side, count in (('module', 0), ('module', calls),
                                ('listing', calls))]
    where = tempfile.mkdtemp()
    children = []
    null = open(os.devnull, 'w')
    try:
        # every run in a process of its own, all at once
        for i, (name, side, count) in enumerate(runs):
            out = os.path.join(where, 'callgrind.%d' % i)
            children.append((out, subprocess.Popen(
                ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out,
                 sys.executable, os.path.abspath(__file__),
                 '--callgrind-child', name, side, str(n), str(count)],
                stdout=null, stderr=subprocess.PIPE)))
        totals = []
        for (name, side, count), (out, child) in zip(runs, children):
            _, err = child.communicate()
            if child.returncode:
                raise SystemExit('callgrind run of %s (%s, %d calls) failed:'
                                 '\n%s' % (name, side, count, err[-2000:]
                                           .decode('utf-8', 'replace')))
            with open(out) as f:
                totals.append(int(re.search(r'^totals: (\d+)', f.read(),
                                            re.M).group(1)))
    finally:
        for _, child in children:
            if child.poll() is None:
                child.kill()
        null.close()
        for entry in os.listdir(where):
            os.remove(os.path.join(where, entry))
        os.rmdir(where)
    rows = []
    for i, name in enumerate(FUNCTIONS):
        base, module_total, listing_total = totals[3 * i:3 * i + 3]
        per_line = float(calls * n)
        rows.append((name, (listing_total - base) / per_line,
                     (module_total - base) / per_line))
    return rows


def instructions_report(rows, n, calls):
    lines = [
        '# library.speedup against its Python listing: instructions', '',
        'Machine: %s.' % machine(), interpreter(),
        'Module built from %s; run on %s.' % (build(), time.strftime(
            '%Y-%m-%d')), '',
        'Instructions per line at %s lines (valgrind --tool=callgrind), %d '
        'calls, the garbage collector off, the runs without the calls '
        'subtracted:' % ('{:,}'.format(n), calls), '',
        '| function | listing | module | listing / module |',
        '|---|---:|---:|---:|']
    for name, listing_count, module_count in rows:
        lines.append('| `%s` | %.0f | %.0f | %.1fx |' % (
            name, listing_count, module_count, listing_count / module_count))
    return '\n'.join(lines) + '\n'


def main(argv):
    parser = argparse.ArgumentParser(
        prog='bench/run.py',
        description='Times library.speedup against its Python listing, and '
        'checks that many calls leave the memory flat.',
        epilog='Memory: about 2 KiB per line of the largest network, on top '
        'of some 12 MiB: about 2 GiB for the default sizes (up to 10^6 '
        'lines), 250 MiB for --quick. A full run takes two to three '
        'minutes.')
    parser.add_argument('--quick', action='store_true',
                        help='10^3 to 10^5 lines, 3 repeats, 10^5 calls; '
                             'prints only')
    parser.add_argument('--sizes', help='network sizes, comma-separated')
    parser.add_argument('--repeats', type=int)
    parser.add_argument('--calls', type=int,
                        help='calls of each function in the memory check')
    parser.add_argument('--output', help='where to write the tables '
                        '(default: bench/%s.local.md)' % RESULTS_NAME)
    parser.add_argument('--update', action='store_true',
                        help='write the tables to bench/%s.md, the '
                        'committed results' % RESULTS_NAME)
    parser.add_argument('--instructions', action='store_true',
                        help='count instructions per line with callgrind '
                        'instead (10^4 lines, 5 calls; needs valgrind)')
    parser.add_argument('--callgrind-child', nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.callgrind_child:
        name, side, n, calls = args.callgrind_child
        return callgrind_child(name, side, int(n), int(calls))
    if args.update and args.output:
        parser.error('--update writes bench/%s.md: give it or --output'
                     % RESULTS_NAME)
    if args.instructions:
        n = int(args.sizes.split(',')[0]) if args.sizes else 10 ** 4
        calls = args.calls or 5
        sys.stderr.write('  counting instructions under callgrind: 9 runs '
                         'of about 15 s, side by side\n')
        text = instructions_report(instructions(n, calls), n, calls)
        sys.stdout.write(text)
        if args.output:
            with open(args.output, 'w') as f:
                f.write(text)
        return 0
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
    if args.update:
        output = RESULTS
    else:
        output = args.output or (None if args.quick else LOCAL_RESULTS)

    needed, available = needed_memory(sizes), available_memory()
    sys.stderr.write('  %s\n' % interpreter())
    sys.stderr.write('  up to %s lines: needs about %s of memory%s\n' % (
        '{:,}'.format(max(sizes)), mib(needed),
        '' if available is None else ' (%s available%s)' % (
            mib(available), '' if available > needed else
            ': too little, give fewer --sizes')))
    started = timer()
    with Progress() as progress:
        # the memory check first, while the process is small
        memory_rows = memory_check(calls, progress)
        # the real networks next, small as they are, then the synthetic sizes
        case_rows = []
        for network in networks.case_networks():
            case_rows += time_size(network, repeats, target, progress)
        rows = []
        for n in sizes:
            # a call on 10^6 lines takes seconds: fewer repeats there
            rows += time_size(n, repeats if n < 10 ** 6 or args.repeats else
                              min(repeats, 3), target, progress)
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
