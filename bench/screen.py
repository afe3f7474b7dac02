"""Times the screening of a queue of access requests (examples/screening.py)
in each of its engines, on one base.

    python bench/screen.py [--case FILE] [--requests N] [--seed S]
                           [--pool 1,2,4] [--dask 1,2,4] [--output PATH]

under CPython 2.7 or 3.11 to 3.13 (`make screen`; SPEEDUP_BUILD_DIR first on
the path when set). The base (ACTIVSg2000 and its settings by default) is
built once; a queue of N requests (200), drawn from the seed, is planned in
this process, then in a pool of each number of workers, then on a Dask
LocalCluster on the loopback of each number of workers (one thread each;
Python 3 with the distributed package, else those rows are left out and
the report says why). Each engine's rows must be the serial run's. The
table gives the wall time of each (the pool's start of its workers
included; the cluster's start apart, its handing out of the base
included), its speed-up over the serial run, and the share of the
requests' time in the module's three functions, in the flow solve and in
the rest of the plan (summed over the workers). Printed, and written to
PATH when given.
"""
from __future__ import print_function

import argparse
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, 'examples')
sys.path.insert(0, EXAMPLES)
if os.environ.get('SPEEDUP_BUILD_DIR'):
    sys.path.insert(1, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))

try:
    import screening  # noqa: E402
except ImportError as e:
    sys.exit('bench/screen.py: %s' % e)
import casefile  # noqa: E402
import data  # noqa: E402
import portable  # noqa: E402

CASE = os.path.join(EXAMPLES, 'cases', 'case_ACTIVSg2000.m')
SIZES = (50.0, 100.0, 200.0, 300.0, 500.0, 750.0, 1000.0)


def load_base(case_path):
    settings = data.load_settings(os.path.splitext(case_path)[0] + '.json')
    plan = settings['plan']
    case = casefile.read(case_path)
    net = casefile.network(case, plan.get('demand_growth', 0.02),
                           plan.get('unrated_rating', casefile.UNRATED))
    net.name = os.path.relpath(case_path, ROOT)
    net.balance = plan.get('balance', 'generators')
    return screening.build_base(net, settings)


def draw_requests(base, count, seed):
    draw = portable.Random(seed)
    net = base.net
    nodes = [node.number for node in net.nodes if node.generation < 0.5]
    requests = []
    for n in range(count):
        first = draw.randint(base.base_year + 1, base.end_year)
        last = min(base.end_year, first + draw.randint(0, 6))
        requests.append(screening.Request('r%03d' % (n + 1),
                                          draw.choice(nodes),
                                          draw.choice(SIZES), first, last))
    return requests


def run(engine, base, requests):
    results = {}

    def done(result):
        results[result.id] = result
    start = time.time()
    engine(base, requests, done)
    seconds = time.time() - start
    assert len(results) == len(requests), (len(results), len(requests))
    return seconds, results


def shares(results):
    total = sum(r.seconds for r in results.values()) or 1.0
    module = sum(r.module_seconds for r in results.values())
    flow = sum(r.flow_seconds for r in results.values())
    return module / total, flow / total, (total - module - flow) / total


def counts(text):
    return [int(part) for part in text.split(',') if part.strip()]


def main(argv):
    parser = argparse.ArgumentParser(prog='bench/screen.py',
                                     description=__doc__.split('\n')[0])
    parser.add_argument('--case', default=CASE)
    parser.add_argument('--requests', type=int, default=200)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--pool', type=counts, default=[1, 2, 4])
    parser.add_argument('--dask', type=counts, default=[1, 2, 4])
    parser.add_argument('--output')
    options = parser.parse_args(argv)

    start = time.time()
    base = load_base(options.case)
    base_seconds = time.time() - start
    requests = draw_requests(base, options.requests, options.seed)
    rows = []
    sys.stderr.write('serial\n')
    seconds, serial = run(screening.screen_serial, base, requests)
    rows.append(('serial', seconds, None) + shares(serial))
    expected = dict((key, r.row) for key, r in serial.items())

    def check(name, results):
        differ = [key for key in expected if results[key].row != expected[key]]
        if differ:
            sys.exit('bench/screen.py: %s gives other rows than the serial '
                     'run for %d requests (%s, ...)' % (name, len(differ),
                                                        differ[0]))

    for workers in options.pool:
        sys.stderr.write('pool of %d\n' % workers)
        seconds, results = run(
            lambda b, q, d: screening.screen_pool(b, q, d, workers),
            base, requests)
        check('the pool of %d' % workers, results)
        rows.append(('pool, %d worker%s' % (workers, 's' [workers == 1:]),
                     seconds, None) + shares(results))
    missing = None
    if options.dask:
        try:
            import dask
            import distributed
        except ImportError as e:
            missing = ('Dask rows left out: no distributed package for this '
                       'Python (%s)' % e)
    for workers in options.dask if missing is None else ():
        sys.stderr.write('Dask, %d workers\n' % workers)
        dask.config.set({'distributed.worker.daemon': False})
        started = time.time()
        with distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True,
                host='127.0.0.1', dashboard_address=None,
                silence_logs=50) as cluster:
            cluster_seconds = time.time() - started
            seconds, results = run(
                lambda b, q, d: screening.screen_cluster(
                    b, q, d, cluster.scheduler_address), base, requests)
        check('Dask with %d workers' % workers, results)
        rows.append(('Dask, %d worker%s' % (workers, 's' [workers == 1:]),
                     seconds, cluster_seconds) + shares(results))

    serial_seconds = rows[0][1]
    out = ['# Screening a queue of access requests', '',
           '%s %s (%s), %s, %d processors; %d requests on %s (%d lines, '
           'plan %d-%d), the base built in %.2f s.'
           % (platform.python_implementation(), platform.python_version(),
              sys.executable, platform.machine(), screening.cpu_count(),
              len(requests), base.net.name, len(base.net.lines),
              base.base_year, base.end_year, base_seconds), '',
           '| engine | wall s | speed-up | cluster start s | module | '
           'flow solve | rest |',
           '|---|---:|---:|---:|---:|---:|---:|']
    for name, seconds, cluster_seconds, module, flow, rest in rows:
        out.append('| %s | %.2f | %.2fx | %s | %.0f%% | %.0f%% | %.0f%% |' % (
            name, seconds, serial_seconds / seconds,
            '' if cluster_seconds is None else '%.2f' % cluster_seconds,
            100 * module, 100 * flow, 100 * rest))
    out.append('')
    out.append('Every engine\'s rows are the serial run\'s.')
    if missing:
        out.append(missing + '.')
    text = '\n'.join(out) + '\n'
    sys.stdout.write(text)
    if options.output:
        with open(options.output, 'w') as f:
            f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
