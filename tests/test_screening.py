"""The queue of access requests (examples/screening.py, plan.py
--requests): every engine gives the serial run's rows, on every grid and
with the settings given; a request's failure, a worker's death among them,
is that request's alone; a resumed run ends as an uninterrupted one; a
requests file that is not a queue is refused in one line.

Each run of plan.py is a fresh interpreter (the examples bring their own
`data` module), a driver that can hand the plan a flow function that kills
its worker (queue_hosts.DyingFlow). The Dask rows run on a LocalCluster on
the loopback that the tests start (tests/queue_hosts.py), with two worker
processes of one thread each; without the distributed package they skip.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

import hosts
from test_examples import (CASE118, EXAMPLES, ROOT, SVG, child_env,
                           communicate, csv_rows, drive_plans)

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = 'request,node,mw,first_year,last_year'
SETTINGS = os.path.join(EXAMPLES, 'settings.json')
CLUSTER_WORKERS = 2
CLUSTER_START = 60          # seconds the cluster may take to start


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def queue(rows):
    """A requests file's text: (id, node, mw, first, last) a row."""
    return '\n'.join([HEADER] + [','.join(str(field) for field in row)
                                 for row in rows]) + '\n'


def drive(runs, kills=None):
    """(exit status, stdout, stderr) of plan.py for each argument list, in
    one fresh interpreter; `kills` maps an amount of MW to None (the worker
    planning a request of that size dies every time) or a marker file's
    path (it dies the first time only)."""
    setup = '''
        import screening, queue_hosts
        kills = dict((float(mw), marker) for mw, marker in job['kills'])
        if kills:
            def build_base(net, settings, flow=None):
                return screening.Base(net, settings, queue_hosts.DyingFlow(kills))
            screening.build_base = build_base
    '''
    return drive_plans(runs, entry='entry', setup=setup, path=[HERE],
                       extra={'kills': sorted((kills or {}).items())})


def distributed_missing():
    """Why the Dask rows cannot run here, or None."""
    if not hosts.PY3:
        return 'Python 2.7: Dask distributed is for Python 3'
    import importlib.util
    if importlib.util.find_spec('distributed') is None:
        return ('no distributed package for %s (Debian: apt-get install '
                'python3-distributed)' % sys.executable)
    return None


class Cluster(object):
    """A Dask LocalCluster of its own process, on the loopback."""

    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, 'queue_hosts.py'), 'cluster',
             str(CLUSTER_WORKERS)], cwd=ROOT, env=child_env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [],
                                    CLUSTER_START)
        line = self.process.stdout.readline().decode('utf-8').strip() \
            if ready else ''
        if not line.startswith('tcp://127.0.0.1:'):
            self.stop()
            raise AssertionError('the cluster did not start: %r %s'
                                 % (line, self.process.stderr.read()))
        self.address = line

    def stop(self):
        try:
            self.process.stdin.close()
            for _ in range(100):
                if self.process.poll() is not None:
                    break
                select.select([], [], [], 0.1)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()


class ScreeningTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.missing = distributed_missing()
        cls.cluster = None if cls.missing else Cluster()
        if cls.missing:
            sys.stderr.write('\n  (the Dask rows skipped: %s)\n'
                             % cls.missing)

    @classmethod
    def tearDownClass(cls):
        if cls.cluster is not None:
            cls.cluster.stop()

    def setUp(self):
        self.directory = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def engines(self, serial=True):
        """(name, the arguments that choose it) of each engine that can run
        here; the Dask row a skip note when it cannot."""
        found = [('serial', ['--workers', '0'])] if serial else []
        found.append(('pool', ['--workers', '2']))
        if self.cluster is not None:
            found.append(('Dask', ['--scheduler', self.cluster.address]))
        return found

    def screen(self, grid, requests, engines, out_name, kills=None,
               settings=None, extra=()):
        """Runs the queue `requests` on `grid` (plan.py's arguments) with each
        engine: {engine: (status, stdout, stderr, the results' text)}."""
        requests_path = self.path(out_name + '-requests.csv')
        write(requests_path, queue(requests))
        runs = []
        for name, args in engines:
            out = self.path('%s-%s.csv' % (out_name, name))
            runs.append(list(grid) + (['--settings', settings] if settings
                                      else []) +
                        ['--requests', requests_path, '--out', out] +
                        list(extra) + args)
        found = {}
        for (name, _), run, (code, out, err) in zip(
                engines, runs, drive(runs, kills)):
            results = run[run.index('--out') + 1]
            text = read(results) if os.path.exists(results) else None
            found[name] = (code, out, err, text)
        return found

    def test_every_engine_gives_the_serial_rows(self):
        grids = [
            ('sample', ['--sample'], [
                ('a', 12, 80, 2022, 2030), ('b', 5, 40.5, 2026, 2031),
                ('c', 7, 120, 2030, 2035), ('d', 30, 60, 2021, 2021),
                ('e', 2, 200, 2024, 2033), ('f', 19, 15, 2035, 2035)]),
            ('case118', ['--case', CASE118], [
                ('r1', 100, 300, 2026, 2031), ('r2', 12, 150, 2022, 2035),
                ('r3', 59, 500, 2030, 2033), ('r4', 80, 50, 2021, 2025),
                ('r5', 3, 250, 2028, 2028)]),
            ('synthetic', ['--synthetic', '40', '--seed', '3',
                           '--settings', SETTINGS], [
                ('s1', 17, 90, 2023, 2029), ('s2', 40, 60, 2021, 2035),
                ('s3', 8, 150, 2030, 2031), ('s4', 25, 30, 2026, 2026)]),
        ]
        for grid, args, requests in grids:
            found = self.screen(args, requests, self.engines(), grid)
            code, out, err, serial = found['serial']
            self.assertEqual(code, 0, grid + out + err)
            rows = csv_rows(self.path(grid + '-serial.csv'))
            self.assertEqual([row['request'] for row in rows],
                             [request[0] for request in requests], grid)
            self.assertEqual(set(row['status'] for row in rows), set(['done']),
                             grid)
            # the requests cost different amounts
            self.assertGreater(len(set(row['with_weighted_lumps']
                                       for row in rows)), 1, grid)
            self.assertIn('Screened %d access requests' % len(requests), out)
            # the chart: every request in both plots, the costliest named
            svg = ElementTree.parse(self.path(grid + '-serial.svg')).getroot()
            circles = svg.findall('.//%scircle' % SVG)
            self.assertEqual(len([c for c in circles
                                  if c.get('class') == 'request']),
                             2 * len(requests), grid)
            costliest = sorted(rows, key=lambda row: (
                -float(row['cost_weighted_lumps']),
                -float(row['cost_mw_added'])))[:3]
            labels = [text.text for text in svg.findall('.//%stext' % SVG)]
            for row in costliest:
                self.assertEqual(labels.count(row['request']), 2, grid)
            for engine, (code, out, err, text) in found.items():
                case = '%s, %s' % (grid, engine)
                self.assertEqual((code, text), (0, serial), case + out + err)
                self.assertFalse(os.path.exists(
                    self.path('%s-%s.csv.part' % (grid, engine))), case)
                self.assertTrue(read(self.path('%s-%s.svg' % (grid, engine)))
                                .startswith('<?xml'), case)

    def test_settings_given_reach_every_engine(self):
        # not the examples' settings.json, which a worker would read if it
        # read any: every request's row differs with these
        with open(SETTINGS) as f:
            settings = json.load(f)
        settings['global_parameters'] = {'wacc': 0.10, 'limit_offset': False}
        other = self.path('other.json')
        write(other, json.dumps(settings))
        requests = [('a', 12, 80, 2022, 2030), ('b', 5, 140, 2026, 2031),
                    ('c', 7, 120, 2024, 2035), ('d', 2, 200, 2021, 2033)]
        given = self.screen(['--sample'], requests, self.engines(), 'given',
                            settings=other)
        self.screen(['--sample'], requests, self.engines()[:1], 'usual')
        code, out, err, serial = given['serial']
        self.assertEqual(code, 0, out + err)
        for engine, (code, out, err, text) in given.items():
            self.assertEqual((code, text), (0, serial), engine + out + err)
        rows = dict((row['request'], row)
                    for row in csv_rows(self.path('given-serial.csv')))
        for row in csv_rows(self.path('usual-serial.csv')):
            self.assertNotEqual(row['with_weighted_lumps'],
                                rows[row['request']]['with_weighted_lumps'],
                                row['request'])

    def test_a_request_fails_alone(self):
        # (id, node, mw, first, last, why it fails, or None: done)
        failures = [
            ('ok1', 12, 80, 2022, 2030, None),
            ('slack', 1, 50, 2024, 2028,
             'node 1 is the reference node, where an injection balanced at '
             'the reference changes no flow'),
            ('early', 5, 40, 2019, 2025,
             'its years 2019-2025 are outside the plan: they must lie in '
             '2021-2035, after the base year 2020'),
            ('late', 7, 40, 2030, 2036, 'its years 2030-2036 are outside'),
            ('reversed', 7, 40, 2030, 2025,
             'its first year 2030 is after its last year 2025'),
            ('ok2', 19, 15, 2035, 2035, None),
            ('killed', 5, 77.5, 2026, 2031,
             'its worker died 2 times while planning it'),
            ('died-once', 7, 66.5, 2023, 2027, None),
            ('ok3', 2, 200, 2024, 2033, None),
        ]
        requests = [failure[:5] for failure in failures]
        # the serial run plans the two that kill their worker only as a
        # reference: there they have nothing to kill
        expected = self.screen(['--sample'], requests, self.engines()[:1],
                               'expected', extra=['--balance', 'reference'])
        code, out, err, text = expected['serial']
        self.assertEqual(code, 1, out + err)
        serial = dict((row['request'], row)
                      for row in csv_rows(self.path('expected-serial.csv')))
        for engine, args in self.engines(serial=False):
            # a marker of its own: the request dies once in each engine
            marker = self.path('died-once-%s' % engine)
            code, out, err, text = self.screen(
                ['--sample'], requests, [(engine, args)], 'failing',
                kills={77.5: None, 66.5: marker},
                extra=['--balance', 'reference'])[engine]
            self.assertTrue(os.path.exists(marker), engine)
            self.assertEqual(code, 1, engine + out + err)
            rows = csv_rows(self.path('failing-%s.csv' % engine))
            self.assertEqual([row['request'] for row in rows],
                             [request[0] for request in requests], engine)
            for row, failure in zip(rows, failures):
                case = '%s, %s' % (engine, failure[0])
                why = failure[5]
                if why is None:
                    self.assertEqual(row, serial[failure[0]], case)
                    continue
                self.assertEqual(row['status'], 'failed', case)
                self.assertIn(why, row['reason'], case)
                self.assertEqual(set(value for name, value in row.items()
                                     if name.endswith(('years', 'added',
                                                       'lumps'))
                                     and not name.endswith('_year')),
                                 set(['']), case)
                if failure[0] != 'killed':
                    self.assertEqual(row, serial[failure[0]], case)
            self.assertIn('4 done, 5 failed', out, engine)
            self.assertIn('failed: request killed: its worker died', out,
                          engine)

    def test_a_row_holds_the_totals_of_its_own_plan(self):
        # the queue's row of a request against the report of plan.py
        # planning that request alone
        with open(SETTINGS) as f:
            settings = json.load(f)
        request = settings['access_request']
        requests = [('own', request['target_node'], request['access_amount'],
                     request['first_year'], request['last_year'])]
        found = self.screen(['--sample'], requests, self.engines()[:1],
                            'own')
        row = csv_rows(self.path('own-serial.csv'))[0]
        code, out, err = drive([['--sample', '--out',
                                 self.path('single.csv')]])[0]
        self.assertEqual(code, 0, out + err)
        total = [line.split()[1:] for line in out.splitlines()
                 if line.startswith('total ')][0]
        shown = []
        for run in ('without', 'with', 'cost'):
            for figure, form in (('line_years', '%d'), ('mw_added', '%.1f'),
                                 ('weighted_lumps', '%.3f')):
                text = form % float(row['%s_%s' % (run, figure)])
                if run == 'cost' and text.lstrip('-').strip('0.'):
                    text = text if text.startswith('-') else '+' + text
                shown.append(text)
        self.assertEqual(shown, total, found['serial'][1])

    def test_resume_after_the_output_was_cut(self):
        requests = [('q%d' % n, node, mw, first, last) for n, (
            node, mw, first, last) in enumerate([
                (12, 80, 2022, 2030), (5, 40, 2026, 2031), (7, 120, 2030, 2035),
                (30, 60, 2021, 2021), (2, 200, 2024, 2033), (1, 50, 2024, 2028),
                (19, 15, 2035, 2035), (9, 75, 2022, 2027)])]
        whole = self.screen(['--sample'], requests, [('whole', ['--workers',
                                                                '2'])], 'run')
        code, out, err, text = whole['whole']
        self.assertEqual(code, 0, out + err)
        lines = text.splitlines(True)
        runs, cases = [], []
        requests_path = self.path('run-requests.csv')
        for where in ('journal', 'results'):
            for kept in (0, 3, 7):
                out = self.path('cut-%s-%d.csv' % (where, kept))
                # a row done before is taken as it stands: marked, so that
                # a row planned again would show
                rows = [line.replace(',done,,', ',done,kept,')
                        for line in lines[1:kept + 1]]
                half = lines[kept + 1][:len(lines[kept + 1]) // 2]
                write(out + '.part' if where == 'journal' else out,
                      ''.join(lines[:1] + rows) + half)
                runs.append(['--sample', '--requests', requests_path, '--out',
                             out, '--workers', '2', '--resume'])
                cases.append((where, kept, out, ''.join(lines[:1] + rows +
                                                        lines[kept + 1:])))
        for (where, kept, out, expected), (code, stdout, stderr) in zip(
                cases, drive(runs)):
            case = '%s cut to %d rows and a half' % (where, kept)
            self.assertEqual(code, 0, case + stdout + stderr)
            self.assertEqual(read(out), expected, case)
            self.assertFalse(os.path.exists(out + '.part'), case)
            self.assertEqual(('(%d done before, resumed)' % kept in stdout),
                             kept > 0, case + stdout)

    def test_bad_requests_files_are_refused_in_one_line(self):
        path = self.path('requests.csv')
        out = self.path('results.csv')
        bad = [
            ('', 'empty: a requests file has the header line '
             'request,node,mw,first_year,last_year'),
            (HEADER + '\n', 'no requests, only the header line'),
            ('request,node,first_year,last_year\na,5,2026,2031\n',
             "line 1: no column 'mw'"),
            (queue([('a', 5, 40, 2026, 2031), ('b', 7, 50, 2026, 2031),
                    ('a', 9, 60, 2026, 2031)]),
             'line 4 (request a): the id appears twice (first on line 2)'),
            (queue([('a', 5, 'lots', 2026, 2031)]),
             "line 2 (request a): mw 'lots' is not a number"),
            (queue([('a', 5, 'nan', 2026, 2031)]),
             "line 2 (request a): mw 'nan' is not a number"),
            (queue([('a', 5.5, 40, 2026, 2031)]),
             "line 2 (request a): node '5.5' is not a whole number"),
            (queue([('a', 5, 40, 'soon', 2031)]),
             "line 2 (request a): first_year 'soon' is not a whole number"),
            (queue([('a', 5, 40, 2026, 2031), ('b', 99, 40, 2026, 2031)]),
             'line 3 (request b): node 99 is not in the network (nodes '
             '1..30)'),
            (HEADER + '\na,5,40,2026\n', 'line 2: 4 fields, the header has 5'),
            (HEADER + '\n,5,40,2026,2031\n', 'line 2: no request id'),
        ]
        runs = []
        for n, (text, _) in enumerate(bad):
            write(self.path('bad%d.csv' % n), text)
            runs.append(['--sample', '--requests', self.path('bad%d.csv' % n),
                         '--out', out])
        runs.append(['--sample', '--requests', path, '--out', out])
        for (text, message), (code, stdout, stderr) in zip(
                bad + [(None, 'cannot read the requests: No such file')],
                drive(runs)):
            self.assertEqual((code, stdout), (2, ''), message + stderr)
            self.assertEqual(len(stderr.splitlines()), 1, stderr)
            self.assertTrue(stderr.startswith('plan.py: '), stderr)
            self.assertIn(message, stderr)
            self.assertEqual(os.listdir(self.directory) and
                             [name for name in os.listdir(self.directory)
                              if name.startswith('results')], [], message)

    def test_arguments_that_go_with_a_queue(self):
        for args, message in [
                (['--workers', '2'], '--workers goes with --requests'),
                (['--resume'], '--resume goes with --requests'),
                (['--requests', 'q.csv', '--check'],
                 '--check plans one request: not with --requests'),
                (['--requests', 'q.csv', '--workers', '2', '--scheduler',
                  'tcp://127.0.0.1:1'], '--workers is for the pool'),
                (['--requests', 'q.csv', '--workers', '-1'],
                 'must be 0 or more, is -1')]:
            code, out, err = drive([['--sample'] + args])[0]
            self.assertEqual(code, 2, message + err)
            self.assertIn(message, err)

    def test_imports_with_nothing_run_from_the_build_on_the_path(self):
        # a worker imports the module from wherever its path says: the
        # build given first on PYTHONPATH, not the work tree's package, and
        # importing it runs nothing
        import library
        package = os.path.dirname(os.path.abspath(library.__file__))
        copy = self.path('build')
        shutil.copytree(package, os.path.join(copy, 'library'),
                        ignore=shutil.ignore_patterns('*.pyc', '__pycache__'))
        env = child_env()
        env.pop('SPEEDUP_BUILD_DIR', None)
        env['PYTHONPATH'] = os.pathsep.join([EXAMPLES, copy])
        process = subprocess.Popen(
            [sys.executable, '-c', 'import screening, sys; '
             'sys.stdout.write(screening.speedup.__file__)'],
            cwd=self.directory, env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        out, err = communicate(process)
        self.assertEqual((process.returncode, err), (0, ''))
        self.assertTrue(os.path.realpath(out).startswith(
            os.path.realpath(copy) + os.sep), out)


if __name__ == '__main__':
    unittest.main()
