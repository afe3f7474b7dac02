"""The example host (examples/): the plan runs with the module, writes its
per-line results, and agrees with the Python listing on the same plan; and
the README's examples give what the README says.

Each plan run is a fresh interpreter, as `make demo` starts one: the
examples bring their own `data` module, which must not meet the suite's.
"""
import csv
import doctest
import json
import math
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest
from xml.etree import ElementTree

import hosts

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, 'examples')
PLAN = os.path.join(EXAMPLES, 'plan.py')
CASES = os.path.join(EXAMPLES, 'cases')
CASE118 = os.path.join(CASES, 'case118.m')
CASE2000 = os.path.join(CASES, 'case_ACTIVSg2000.m')
SVG = '{http://www.w3.org/2000/svg}'
# how a case file's lines are given their lump sizes
LUMP_RULE = '50 MW below 200 MW of capacity, 100 MW below 600 MW, 200 MW above'
# the file of the module built for this interpreter, as the scripts look
# for it
MODULE_FILE = 'speedup' + (sysconfig.get_config_var('EXT_SUFFIX') or '.so')
# a driver's own capture of plan.py's output
STRING_IO = ('from io import StringIO' if hosts.PY3 else
             'from StringIO import StringIO')


def child_env():
    """The environment of a fresh interpreter of the suite's: nothing of
    the caller's Python settings but SPEEDUP_BUILD_DIR (which plan.py
    reads to put the package built for that interpreter first)."""
    env = dict(os.environ)
    for name in ('PYTHONPATH', 'PYTHONSTARTUP', 'PYTHONHOME'):
        env.pop(name, None)
    return env


def communicate(process, text=None):
    """(stdout, stderr) of a child as text, on every interpreter."""
    out, err = process.communicate(
        None if text is None else text.encode('utf-8'))
    return out.decode('utf-8'), err.decode('utf-8')


def run(args):
    process = subprocess.Popen([sys.executable] + args, cwd=ROOT,
                               env=child_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out, err


def drive_plans(runs, entry='main', setup='', path=(), extra=None):
    """(exit status, stdout, stderr) of plan.py's `entry` for each argument
    list, all in one fresh interpreter, with examples/ and `path` first on
    its path and `setup` run first (it sees the job: `extra`'s items beside
    the runs); an exception out of the entry is a failure of its own
    (status 'raised')."""
    script = textwrap.dedent('''
        import json, sys, traceback
        %(string_io)s
        sys.argv[0] = 'plan.py'
        sys.path[:0] = %(path)r
        import plan
        job = json.load(sys.stdin)
        %(setup)s
        outcomes = []
        for args in job['runs']:
            out, err = sys.stdout, sys.stderr
            sys.stdout, sys.stderr = StringIO(), StringIO()
            try:
                try:
                    code = plan.%(entry)s(args)
                except SystemExit as e:
                    code = e.code
                except Exception:
                    code = 'raised'
                    traceback.print_exc()
                outcomes.append((code, sys.stdout.getvalue(),
                                 sys.stderr.getvalue()))
            finally:
                sys.stdout, sys.stderr = out, err
        json.dump(outcomes, sys.stdout)
    ''') % {'path': [EXAMPLES] + list(path), 'string_io': STRING_IO, 'entry': entry,
            'setup': textwrap.dedent(setup)}
    job = dict(extra or {}, runs=runs)
    process = subprocess.Popen([sys.executable, '-c', script], cwd=ROOT,
                               env=child_env(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process, json.dumps(job))
    if process.returncode:
        raise AssertionError('the driver failed: %s' % err)
    return json.loads(out)


def run_plans(runs):
    """(exit status, stdout, stderr) of plan.py's main for each argument
    list, all in one fresh interpreter."""
    return drive_plans(runs)


def plan_signed(value, form):
    """A difference as plan.py prints it: signed, 0 without a sign."""
    text = form % value
    if text.lstrip('-').strip('0.') == '':
        return form % 0
    return text if text.startswith('-') else '+' + text


def csv_rows(path):
    if hosts.PY3:
        with open(path, newline='') as f:
            return list(csv.DictReader(f))
    with open(path, 'rb') as f:
        return list(csv.DictReader(f))


def made_case(buses, gens, branches, version="'2'", name='made'):
    """The text of a small case file: `buses` (number, type, Pd, Gs),
    `gens` (bus, Pg, status, Pmax), `branches` (from, to, x, rateA, shift,
    status), the other columns as plain as the format allows."""
    out = ['function mpc = %s' % name, 'mpc.version = %s;' % version,
           'mpc.baseMVA = 100;', 'mpc.bus = [']
    out += ['\t%s\t%s\t%s\t0\t%s\t0\t1\t1\t0\t230\t1\t1.1\t0.9;' % bus
            for bus in buses]
    out += ['];', 'mpc.gen = [']
    out += ['\t%s\t%s\t0\t0\t0\t1\t100\t%s\t%s\t0;' % gen for gen in gens]
    out += ['];', 'mpc.branch = [']
    out += ['\t%s\t%s\t0\t%s\t0\t%s\t0\t0\t0\t%s\t%s\t-360\t360;' % branch
            for branch in branches]
    return '\n'.join(out + ['];', ''])


# A network with what the DC model takes beyond plain lines, for the plan
# to run on: a series capacitor (bus 7 between its two branches), a
# three-winding transformer's star point with a negative leg (bus 8, the
# tertiary bus 9), a phase shifter (2-4), a shunt conductance (bus 6), a
# line rated 0 (3-4), a branch out of service, an isolated bus (10) with an
# in-service generator, left out.
MADE_BUSES = [(1, 3, 0, 0), (2, 2, 20, 0), (3, 1, 60, 0), (4, 1, 50, 0),
              (5, 1, 70, 0), (6, 1, 40, 10), (7, 1, 0, 0), (8, 1, 0, 0),
              (9, 1, 15, 0), (10, 4, 0, 0)]
MADE_GENS = [(1, 200, 1, 400), (2, 80, 1, 200), (10, 50, 1, 60),
             (5, 30, 0, 50)]
MADE_BRANCHES = [(1, 2, 0.1, 120, 0, 1), (1, 7, 0.1, 150, 0, 1),
                 (7, 3, -0.04, 150, 0, 1), (2, 4, 0.1, 80, 4, 1),
                 (3, 4, 0.05, 0, 0, 1), (3, 5, 0.1, 90, 0, 1),
                 (4, 6, 0.1, 70, 0, 1), (5, 6, 0.1, 60, 0, 1),
                 (2, 8, 0.08, 90, 0, 1), (8, 5, -0.01, 90, 0, 1),
                 (8, 9, 0.2, 40, 0, 1), (4, 5, 0.1, 60, 0, 0)]
MADE_SETTINGS = {
    'global_parameters': {'limit_offset': True, 'wacc': 0.07},
    'access_request': {'first_year': 2026, 'last_year': 2031,
                       'target_node': 4, 'access_amount': 40.0},
    'plan': {'base_year': 2020, 'end_year': 2035, 'demand_growth': 0.03}}


def write_made_case(directory, name='made', settings=MADE_SETTINGS, **changes):
    """Writes the made case (its parts changed by `changes`) and, unless
    `settings` is None, its settings beside it; returns the case's path."""
    parts = dict(buses=MADE_BUSES, gens=MADE_GENS, branches=MADE_BRANCHES)
    parts.update(changes)
    path = os.path.join(directory, name + '.m')
    with open(path, 'w') as f:
        f.write(made_case(name=name, **parts))
    if settings is not None:
        with open(os.path.join(directory, name + '.json'), 'w') as f:
            json.dump(settings, f)
    return path


class PlanTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_plan_runs_writes_results_and_agrees_with_listing(self):
        sample_lines = len(csv_rows(os.path.join(EXAMPLES, 'network.csv')))
        made = write_made_case(self.directory)
        # the lines whose ratings the plan made up, the lines overloaded in
        # the base year (flow plus margin above the rating, which calc_xcap
        # raises there) with the MW they were raised, and the plan's total
        # row (without the request, with it, the difference: lines
        # augmented, MW added, weighted lumps), the same on every
        # interpreter; the made case's --out is its directory, where
        # plan.csv goes
        for case, args, lines, made_up, overloads, figures in (
                ('sample', ['--sample'], sample_lines, 0, {},
                 '6 400.0 5.735 7 450.0 6.666 +1 +50.0 +0.931'),
                ('synthetic', ['--synthetic', '120', '--seed', '7'], None, 0,
                 {}, '28 1700.0 27.024 28 1700.0 26.820 0 0.0 -0.203'),
                ('case118', ['--case', CASE118], 186, 186, {},
                 '107 6000.0 103.236 126 7400.0 130.425 +19 +1400.0 '
                 '+27.188'),
                ('default, the 2000-bus case', [], 3206, 0, {},
                 '49 5650.0 47.201 60 8050.0 94.447 +11 +2400.0 +47.246'),
                ('made: a series capacitor, a star point, a phase shifter',
                 ['--case', made], 11, 1,
                 {('1', '7', '1'): 50.0, ('7', '3', '1'): 50.0,
                  ('2', '8', '1'): 50.0},
                 '4 200.0 3.835 4 200.0 3.806 0 0.0 -0.029')):
            out_file = os.path.join(self.directory, case, 'plan.csv')
            out_arg = os.path.dirname(out_file) + os.sep \
                if case.startswith('made') else out_file
            code, out, err = run([PLAN, '--check', '--out', out_arg] + args)
            self.assertEqual(code, 0, '%s: %s%s' % (case, out, err))
            self.assertIn('the module and the listing agree on all 16 years',
                          out, case)
            self.assertIn('lines, without the request and with it', out, case)
            self.assertIn('\nBalance: the request\'s injection is taken back '
                          'out by the generators, in their shares', out, case)
            marked = re.findall(r'^\S*\s+\(\d+, \d+, \d+\)(~?) ', out, re.M)
            self.assertTrue(marked, case)
            self.assertEqual('~' in marked, made_up > 0, (case, marked))
            if made_up:
                self.assertIn('%d line%s unrated in the case (rating 0): rated '
                              'at 1.25 times their base-year flow' % (
                                  made_up, 's' if made_up > 1 else ''),
                              out, case)
                self.assertIn('On lines with made-up ratings (%d of the %d '
                              'lines): ' % (made_up, lines), out, case)
            else:
                self.assertNotIn('made-up', out, case)
            # what the plan assumed, in its header; made-up ratings in its
            # headline when they are a tenth of the lines or more
            head = out.split('\n\n')[0].splitlines()
            self.assertEqual(head[1], 'Assumed: each line\'s capacity starts '
                             'at its st_rating (global_parameters.limit_offset '
                             'true) times dupe; lump sizes %s; margin over the '
                             'flow (security adjustment) %s' % (
                                 '50 or 100 MW, the lines\' own'
                                 if case == 'sample' else LUMP_RULE,
                                 {'sample': '0, 5 or 10 MW, the lines\' own',
                                  'synthetic': '0, 5 or 10 MW a line, drawn '
                                  'at random'}.get(case, '5% of capacity')),
                             case)
            self.assertEqual(head[0].endswith(
                '; all 186 ratings made up'), case == 'case118',
                (case, head[0]))
            # the base year's overloads: each named in the header with its
            # rating, flow plus margin and capacity, counted in the summary
            named = re.findall(r'^  \((\d+), (\d+), (\d+)\)\s+rating '
                               r'([\d.]+) MW, flow plus margin ([\d.]+) MW, '
                               r'raised to ([\d.]+) MW$', out, re.M)
            self.assertEqual(sorted((f, t, c) for f, t, c, _, _, _ in named),
                             sorted(overloads), case)
            raised = sum(overloads.values())
            for _, _, _, rating, needed, capacity in named:
                self.assertTrue(float(rating) < float(needed) <=
                                float(capacity), (case, named))
            summary = [l for l in out.splitlines()
                       if l.startswith('Base-year overloads: ')]
            self.assertEqual(summary, ['Base-year overloads: %d lines '
                                       'overloaded in the base year 2020 '
                                       '(flow plus margin above the rating) '
                                       'raised %.1f MW there, before the '
                                       'plan\'s first year: in neither plan\'s '
                                       'years nor the cost of the request.'
                                       % (len(overloads), raised)]
                             if overloads else [], case)
            existing = re.search(r'^Existing network \(base year 2020\): '
                                 r'([\d.]+) MW of capacity at the lines\' '
                                 r'ratings(.*)$', out, re.M)
            self.assertTrue(existing, case)
            if overloads:
                self.assertEqual(existing.group(2), '; %d lines overloaded '
                                 'there (flow plus margin above the rating), '
                                 'raised %.1f MW to %.1f MW:' % (
                                     len(overloads), raised,
                                     float(existing.group(1)) + raised), case)
            else:
                self.assertEqual(existing.group(2), '', case)

            rows = csv_rows(out_file)
            # the rating each line starts from, the same every year, and
            # the base year's overloads marked on every row of theirs
            ratings = {}
            for row in rows:
                line_id = (row['from_node_id'], row['to_node_id'], row['ckt'])
                ratings.setdefault(line_id, set()).add(row['rating'])
                self.assertEqual(row['base_year_overload'],
                                 '1' if line_id in overloads else '0',
                                 (case, row))
                if row['year'] == '2020':
                    self.assertAlmostEqual(
                        float(row['capacity']) - float(row['rating']),
                        overloads.get(line_id, 0.0), places=6,
                        msg=(case, row))
            self.assertEqual(set(len(r) for r in ratings.values()), set([1]),
                             case)
            self.assertAlmostEqual(sum(float(r.pop()) for r in
                                       ratings.values()),
                                   float(existing.group(1)), places=1,
                                   msg=case)
            years = sorted(set(int(row['year']) for row in rows))
            self.assertEqual(years, list(range(2020, 2036)), case)
            per_year = len(rows) // len(years)
            self.assertEqual(len(rows), per_year * len(years), case)
            if lines is not None:
                self.assertEqual(per_year, lines, case)
            self.assertEqual(sum(int(row['rating_made_up']) for row in rows),
                             made_up * len(years), case)
            # capacities never fall, and the plan did augment somewhere
            added = [float(row['capacity_added']) for row in rows
                     if row['capacity_added']]
            self.assertTrue(min(added) >= 0 and max(added) > 0, case)

            # the total row: without, with, and the difference, each as
            # lines augmented, capacity added and weighted count
            total = [l.split()[1:] for l in out.splitlines()
                     if l.startswith('total')]
            self.assertEqual(len(total), 1, '%s: %s' % (case, out))
            self.assertEqual(' '.join(total[0]), figures, case)
            total = [float(value) for value in total[0]]
            self.assertAlmostEqual(total[4], sum(added), places=1, msg=case)
            self.assertEqual(total[3], sum(1 for a in added if a), case)
            for i in range(3):
                self.assertAlmostEqual(total[6 + i], total[3 + i] - total[i],
                                       places=2, msg=(case, total))
            self.assertIn('The cost of the access request over 2021-2035: '
                          '%s line-years of augmentation, %s MW' % (
                              plan_signed(total[6], '%d'),
                              plan_signed(total[7], '%.1f')), out, case)

            # every augmentation of both plans, the one with the request
            # being plan.csv's, by year, the most capacity added first
            augmented = csv_rows(os.path.join(self.directory, case,
                                              'plan-augmented.csv'))
            self.assertEqual(sorted(set(row['run'] for row in augmented)),
                             ['with', 'without'], case)
            for run_name, first in (('without', 0), ('with', 3)):
                mine = [row for row in augmented if row['run'] == run_name]
                self.assertEqual(len(mine), total[first], (case, run_name))
                self.assertAlmostEqual(
                    sum(float(row['capacity_added']) for row in mine),
                    total[first + 1], places=1, msg=(case, run_name))
                self.assertAlmostEqual(
                    sum(float(row['xcount']) for row in mine),
                    total[first + 2], places=2, msg=(case, run_name))
                order = [(int(row['year']), -float(row['capacity_added']))
                         for row in mine]
                self.assertEqual(order, sorted(order), (case, run_name))
            # the augmentations on made-up ratings, as the summary counts
            # them
            counted = re.search(
                r'On lines with made-up ratings .*?: (\d+) line-years, '
                r'([\d.]+) MW without the request; (\d+) line-years, '
                r'([\d.]+) MW with it', out)
            self.assertEqual(counted is not None, made_up > 0, case)
            for run_name, first in (('without', 1), ('with', 3)):
                mine = [row for row in augmented if row['run'] == run_name
                        and row['rating_made_up'] == '1']
                if not made_up:
                    self.assertEqual(mine, [], case)
                    continue
                self.assertEqual(len(mine), int(counted.group(first)), case)
                self.assertAlmostEqual(
                    sum(float(row['capacity_added']) for row in mine),
                    float(counted.group(first + 1)), places=1, msg=case)
            for row in augmented:
                line_id = (row['from_node_id'], row['to_node_id'], row['ckt'])
                self.assertEqual(row['base_year_overload'],
                                 '1' if line_id in overloads else '0',
                                 (case, row))
            with_request = set(
                (row['year'], row['from_node_id'], row['to_node_id'],
                 row['ckt'], row['capacity']) for row in augmented
                if row['run'] == 'with')
            self.assertEqual(with_request, set(
                (row['year'], row['from_node_id'], row['to_node_id'],
                 row['ckt'], row['capacity']) for row in rows
                if row['capacity_added'] and float(row['capacity_added'])),
                case)

            # the chart: SVG, a bar of each plan in each of the 15 years,
            # a bar of the difference in every year the plans differ
            svg = ElementTree.parse(os.path.join(self.directory, case,
                                                 'plan.svg')).getroot()
            self.assertEqual(svg.tag, SVG + 'svg', case)
            bars = {}
            for rect in svg.iter(SVG + 'rect'):
                bars.setdefault(rect.get('class'), []).append(rect)
            for name in ('without', 'with'):
                self.assertEqual(len(bars[name]), 15, (case, name))
            added_by = {}
            for row in augmented:
                key = (row['run'], int(row['year']))
                added_by[key] = added_by.get(key, 0.0) + float(
                    row['capacity_added'])
            differing = [year for year in range(2021, 2036)
                         if abs(added_by.get(('with', year), 0.0) -
                                added_by.get(('without', year), 0.0)) > 1e-6]
            self.assertEqual(len(bars.get('difference more', []) +
                                 bars.get('difference less', [])),
                             len(differing), case)
            # the totals and the caption under it
            texts = [(t.get('class'), t.text) for t in svg.iter(SVG + 'text')
                     if t.get('class')]
            self.assertEqual(texts[-3:-1], [
                ('caption', "each line's capacity starts at its st_rating "
                 "(global_parameters.limit_offset true) times dupe; margin "
                 "%s" % head[1].split('(security adjustment) ')[1]),
                ('caption', 'lump sizes %s' % head[1].split(
                    'lump sizes ')[1].split(';')[0])], case)
            self.assertEqual(texts[-1], ('caption', '%s; %d of %d lines with '
                                         'made-up ratings%s' % (
                                             "balanced by the generators' "
                                             "shares", made_up, per_year,
                                             '; %d lines overloaded in 2020, '
                                             'raised %.1f MW there' % (
                                                 len(overloads), raised)
                                             if overloads else '')),
                             case)
            title = svg.find(SVG + 'title').text
            self.assertEqual(title.endswith(
                '; all 186 ratings made up'), case == 'case118',
                (case, title))
            self.assertEqual(texts[-5], ('totals', '2021-2035: without the '
                                         'request %.1f MW added, %.3f '
                                         'weighted lumps; with it %.1f MW '
                                         'added, %.3f weighted lumps' % (
                                             total[1], total[2], total[4],
                                             total[5])), case)
            self.assertEqual(texts[-4], ('totals', 'cost of the request: %s '
                                         'MW added, %s weighted lumps, %s '
                                         'line-years' % (
                                             plan_signed(total[7], '%.1f'),
                                             plan_signed(total[8], '%.3f'),
                                             plan_signed(total[6], '%d'))),
                             case)

    def test_bad_settings_and_cases_are_refused_in_one_line(self):
        # Each case changes case118's settings (or names a bad file); the
        # plan must stop before planning, with one line on stderr and exit
        # status 2, and no traceback. All run in one interpreter.
        with open(os.path.join(EXAMPLES, 'cases', 'case118.json')) as f:
            good = json.load(f)
        not_a_case = os.path.join(EXAMPLES, 'network.csv')
        unset = write_made_case(self.directory, 'unset', settings=None)
        made_json = os.path.join(self.directory, 'made.json')
        with open(made_json, 'w') as f:
            json.dump(MADE_SETTINGS, f)
        with open(os.path.join(self.directory, 'version1.m'), 'w') as f:
            f.write(made_case(MADE_BUSES, MADE_GENS, MADE_BRANCHES, "'1'"))
        version1 = os.path.join(self.directory, 'version1.m')
        # bus 6 hangs by its lines to 4 and 5: 4-6 out of service, 5-6 gone
        island = write_made_case(
            self.directory, 'island', branches=[
                b[:5] + (0,) if b[:2] == (4, 6) else b
                for b in MADE_BRANCHES if b[:2] != (5, 6)])
        apart = write_made_case(self.directory, 'apart', branches=[
            b for b in MADE_BRANCHES if b[:2] != (8, 9)])
        # bus 7 between 0.04 and -0.04: the path through it has no
        # reactance, and its pivot none
        cancel = write_made_case(self.directory, 'cancel', branches=[
            (1, 7, 0.04, 150, 0, 1) if b[:2] == (1, 7) else b
            for b in MADE_BRANCHES])
        cases = [
            ('access starts in the base year', ('access_request',
             'first_year', 2020), 'years 2020-2031 are outside the plan'),
            ('access starts before the plan', ('access_request',
             'first_year', 2015), 'years 2015-2031 are outside the plan'),
            ('access ends after the plan', ('access_request', 'last_year',
             2036), 'years 2026-2036 are outside the plan'),
            ('access ends before it starts', ('access_request', 'last_year',
             2025), "the access request's first year 2026 is after its last "
             "year 2025"),
            ('unknown bus', ('access_request', 'target_node', 119),
             "the access request's bus 119 is not in the network (buses "
             "1..118)"),
            ('the reference bus, balanced there', [
                ('access_request', 'target_node', 69),
                ('plan', 'balance', 'reference')],
             "bus 69 is the slack (reference) bus, where an injection "
             "balanced at the reference bus changes no flow"),
            ('a misspelt optional key', ('plan', 'demand_groth', 0.02),
             'unknown setting plan.demand_groth (plan takes base_year, '
             'end_year, demand_growth, balance, unrated_rating)'),
            ('an unknown section', ('planning', None, {}),
             "unknown section 'planning' (the settings have "
             "global_parameters, access_request, plan)"),
            ('an unknown balance', ('plan', 'balance', 'slack'),
             'plan.balance must be "generators" or "reference", is "slack"'),
            ('unrated lines rated 0', ('plan', 'unrated_rating', 0),
             'plan.unrated_rating must be "flow" or a finite number of MW '
             'above 0, is 0'),
            ('unrated lines rated NaN', ('plan', 'unrated_rating',
                                         float('nan')),
             'plan.unrated_rating must be "flow" or a finite number of MW '
             'above 0, is NaN'),
            ('no --top', ('--case', CASE118, '--top', '0'),
             'argument --top: must be 1 or more, is 0'),
            ('a synthetic network of no nodes', ('--synthetic', '-3'),
             'argument --synthetic: must be 1 or more, is -3'),
            ('a case with no settings beside it', ('--case', unset),
             '--case %s has no settings beside it' % unset),
            ('a version 1 case', ('--case', version1, '--settings', made_json),
             "mpc.version is '1': the reader takes version 2 case files only"),
            ('an island', ('--case', island),
             'bus 6 is not connected to the reference bus (an island of 1 '
             'bus: 6); the out-of-service branch 4-6 (line 29) would join it'),
            ('an island that nothing joins', ('--case', apart),
             'bus 9 is not connected to the reference bus (an island of 1 '
             'bus: 9); no branch in the file would join it'),
            ('negative reactances that cancel', ('--case', cancel),
             'the DC power flow cannot be solved soundly at bus 7: its pivot '
             'in the elimination is 0 of the susceptance at it'),
            ('output under a file', ('--case', CASE118, '--out', os.path.join(
                made_json, 'plan.csv')), 'cannot write %s: %s is not a '
             'directory' % (os.path.join(made_json, 'plan.csv'), made_json)),
            # each setting outside its range, named with the range, its
            # value as the settings file writes it (a text in double
            # quotes on every interpreter)
            ('bus as a string', ('access_request', 'target_node', '100'),
             'access_request.target_node must be a bus number, is "100"'),
            ('year as a float', ('access_request', 'first_year', 2026.0),
             'access_request.first_year must be a year from 1 to 9999, is '
             '2026.0'),
            ('year 0', ('plan', 'base_year', 0),
             'plan.base_year must be a year from 1 to 9999, is 0'),
            ('year true', ('plan', 'end_year', True),
             'plan.end_year must be a year from 1 to 9999, is true'),
            ('no amount', ('access_request', 'access_amount', None),
             'no access_request.access_amount'),
            ('an amount as a string', ('access_request', 'access_amount',
                                       '300'),
             'access_request.access_amount must be a finite number of MW '
             'other than 0 (below 0 for a withdrawal), is "300"'),
            ('an amount of 0', ('access_request', 'access_amount', 0.0),
             'access_request.access_amount must be a finite number of MW '
             'other than 0 (below 0 for a withdrawal), is 0.0'),
            ('an amount of infinity', ('access_request', 'access_amount',
                                       float('inf')),
             'access_request.access_amount must be a finite number of MW '
             'other than 0 (below 0 for a withdrawal), is Infinity'),
            ('no plan years', ('plan', 'end_year', None), 'no plan.end_year'),
            ('plan of no years', ('plan', 'end_year', 2020),
             'the plan must end after its base year, within 100 years of '
             'it (2020-2020)'),
            ('plan of 101 years', ('plan', 'end_year', 2121),
             'the plan must end after its base year, within 100 years of '
             'it (2020-2121)'),
            ('growth not a fraction', ('plan', 'demand_growth', 2),
             'plan.demand_growth must be a fraction a year above -1 and '
             'below 1 (0.02 for 2%), is 2'),
            ('growth of -100%', ('plan', 'demand_growth', -1),
             'plan.demand_growth must be a fraction a year above -1 and '
             'below 1 (0.02 for 2%), is -1'),
            ('no wacc', ('global_parameters', 'wacc', None),
             'no global_parameters.wacc'),
            ('wacc in percent', ('global_parameters', 'wacc', 7),
             'global_parameters.wacc must be a fraction from 0 to below 1 '
             '(0.07 for 7%), is 7'),
            ('wacc of 1', ('global_parameters', 'wacc', 1.0),
             'global_parameters.wacc must be a fraction from 0 to below 1 '
             '(0.07 for 7%), is 1.0'),
            ('wacc below 0', ('global_parameters', 'wacc', -0.01),
             'global_parameters.wacc must be a fraction from 0 to below 1 '
             '(0.07 for 7%), is -0.01'),
            ('wacc NaN', ('global_parameters', 'wacc', float('nan')),
             'global_parameters.wacc must be a fraction from 0 to below 1 '
             '(0.07 for 7%), is NaN'),
            ('wacc as a string', ('global_parameters', 'wacc', '0.07'),
             'global_parameters.wacc must be a fraction from 0 to below 1 '
             '(0.07 for 7%), is "0.07"'),
            ('no limit_offset', ('global_parameters', 'limit_offset', None),
             'no global_parameters.limit_offset'),
            ('limit_offset a number', ('global_parameters', 'limit_offset',
                                       1),
             'global_parameters.limit_offset must be true (each line rated '
             'by its st_rating) or false (by its cts_rating), is 1'),
            ('settings not JSON', 'not json', 'not valid JSON'),
            ('settings a list', 'a list', 'the file must be an object of '
             'settings, is []'),
            ('plan a number', ('plan', None, 5), 'plan must be an object of '
             'settings, is 5'),
            ('plan a text', ('plan', None, 'x'), 'plan must be an object of '
             'settings, is "x"'),
            ('no settings file', 'missing', 'cannot read the settings'),
            ('a CSV file as the case', ('--case', not_a_case, '--settings',
                                        made_json),
             os.path.relpath(not_a_case, ROOT) + ':1: not a case file'),
            ('no case file', ('--case', 'nowhere.m'),
             'nowhere.m: cannot read the file'),
        ]
        runs = []
        for number, (label, change, expected) in enumerate(cases):
            path = os.path.join(self.directory, '%d.json' % number)
            args = ['--case', CASE118, '--settings', path]
            settings = json.loads(json.dumps(good))
            if change in ('not json', 'a list'):
                with open(path, 'w') as f:
                    f.write('{"plan": ' if change == 'not json' else '[]')
                runs.append(args)
                continue
            if change == 'missing':
                runs.append(args)
                continue
            if isinstance(change, tuple) and change[0].startswith('--'):
                args = list(change)
            else:
                for section, key, value in (
                        change if isinstance(change, list) else [change]):
                    if key is None:
                        settings[section] = value
                    elif value is None:
                        del settings[section][key]
                    else:
                        settings[section][key] = value
                with open(path, 'w') as f:
                    json.dump(settings, f)
            runs.append(['--out', os.path.join(self.directory, 'x.csv')] +
                        args)
        outcomes = run_plans(runs)
        for (label, _, expected), (code, out, err) in zip(cases, outcomes):
            self.assertEqual((code, out), (2, ''), '%s: %r' % (label, err))
            self.assertEqual(err.count('\n'), 1, '%s: %r' % (label, err))
            self.assertTrue(err.startswith('plan.py: '), '%s: %r'
                            % (label, err))
            self.assertIn(expected, err, label)

    def test_settings_at_the_ends_of_their_ranges_are_taken(self):
        # the made case, each change at an end of a setting's range (or
        # just inside an open end): the plan runs
        made = write_made_case(self.directory)
        cases = [
            ('wacc 0', [('global_parameters', 'wacc', 0)]),
            ('wacc just below 1', [('global_parameters', 'wacc', 0.999)]),
            ('rated by cts_rating', [('global_parameters', 'limit_offset',
                                      False)]),
            ('a withdrawal', [('access_request', 'access_amount', -40)]),
            ('demand falling', [('plan', 'demand_growth', -0.5)]),
            ('a plan of 100 years from year 1', [
                ('plan', 'base_year', 1), ('plan', 'end_year', 101),
                ('access_request', 'first_year', 2),
                ('access_request', 'last_year', 101)]),
            ('unrated lines at a rating below 1 MW', [
                ('plan', 'unrated_rating', 0.5)]),
        ]
        runs = []
        for number, (label, changes) in enumerate(cases):
            settings = json.loads(json.dumps(MADE_SETTINGS))
            for section, key, value in changes:
                settings[section][key] = value
            path = os.path.join(self.directory, '%d.json' % number)
            with open(path, 'w') as f:
                json.dump(settings, f)
            runs.append(['--case', made, '--settings', path, '--out',
                         os.path.join(self.directory, '%d' % number, '')])
        for (label, _), (code, out, err) in zip(cases, run_plans(runs)):
            self.assertEqual((code, err), (0, ''), label)
            self.assertIn('\nPer-line results', out, label)

    def test_where_the_injection_is_balanced(self):
        # The made case with its reference at bus 1 and at bus 2: balanced
        # by the generators' shares (the default), the plan does not depend
        # on the choice; balanced at the reference bus (a setting or a
        # flag, the same), it does. The output says which was used.
        moved = write_made_case(self.directory, 'moved', buses=[
            (n, {1: 2, 2: 3}.get(n, t), pd, gs)
            for n, t, pd, gs in MADE_BUSES])
        made = write_made_case(self.directory)
        by_setting = os.path.join(self.directory, 'reference.json')
        settings = json.loads(json.dumps(MADE_SETTINGS))
        settings['plan']['balance'] = 'reference'
        with open(by_setting, 'w') as f:
            json.dump(settings, f)
        runs = []
        for name, args in (
                ('shares, reference 1', ['--case', made]),
                ('shares, reference 2', ['--case', moved]),
                ('reference 1, flag', ['--case', made, '--balance',
                                       'reference']),
                ('reference 1, setting', ['--case', made, '--settings',
                                          by_setting]),
                ('reference 2, flag', ['--case', moved, '--balance',
                                       'reference'])):
            runs.append(args + ['--out', os.path.join(self.directory, name,
                                                      'plan.csv')])
        outcomes = run_plans(runs)
        for (code, out, err), args in zip(outcomes, runs):
            self.assertEqual(code, 0, '%s: %s' % (args, err))

        def flows(name):
            return dict(((row['year'],) + tuple(row[k] for k in (
                'from_node_id', 'to_node_id', 'ckt')), float(row['flow']))
                for row in csv_rows(os.path.join(self.directory, name,
                                                 'plan.csv')))

        def worst(a, b):
            a, b = flows(a), flows(b)
            self.assertEqual(sorted(a), sorted(b))
            return max(abs(a[key] - b[key]) for key in a)

        self.assertLess(worst('shares, reference 1', 'shares, reference 2'),
                        1e-3)
        self.assertEqual(worst('reference 1, flag', 'reference 1, setting'),
                         0)
        self.assertGreater(worst('reference 1, flag', 'reference 2, flag'),
                           1.0)
        self.assertGreater(worst('shares, reference 1', 'reference 1, flag'),
                           1.0)
        notes = [[line for line in out.splitlines()
                  if line.startswith('Balance: ')] for _, out, _ in outcomes]
        self.assertEqual(notes, [
            ['Balance: the request\'s injection is taken back out by the '
             'generators, in their shares of the generation (balance '
             '"generators"; "reference" takes it out at the reference bus '
             '%d)' % bus] for bus in (1, 2)] + [
            ['Balance: the request\'s injection is taken back out at the '
             'reference bus %d alone (balance "reference"): the cost '
             'depends on which bus that is' % bus] for bus in (1, 1, 2)])
        for name in ('shares, reference 1', 'reference 2, flag'):
            with open(os.path.join(self.directory, name, 'plan.svg')) as f:
                svg = f.read()
            self.assertIn('balanced by the generators\' shares; 1 of 11 '
                          'lines with made-up ratings' if name.startswith(
                              'shares') else 'balanced at the reference bus '
                          '2; 1 of 11 lines with made-up ratings', svg, name)

    def test_edges_of_a_run(self):
        made = write_made_case(self.directory)
        # output into a pipe already closed: no traceback, no complaint
        read_end, write_end = os.pipe()
        os.close(read_end)
        process = subprocess.Popen(
            [sys.executable, PLAN, '--case', made, '--out',
             os.path.join(self.directory, 'piped', '')], cwd=ROOT,
            env=child_env(), stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        _, err = process.communicate()
        err = err.decode('utf-8')
        self.assertEqual((process.returncode, err), (141, ''))
        # into `head`, which goes once it has its lines: the report is
        # written in one block at the end, after the files, and the pipe
        # holds it all, so the plan has written it before head reads and
        # exits 0, its files complete
        piped = os.path.join(self.directory, 'head', '')
        plan = subprocess.Popen(
            [sys.executable, PLAN, '--case', made, '--top', '1', '--out',
             piped], cwd=ROOT, env=child_env(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        head = subprocess.Popen(['head', '-n', '2'], stdin=plan.stdout,
                                stdout=subprocess.PIPE)
        plan.stdout.close()
        shown = head.communicate()[0].decode('utf-8')
        err = plan.stderr.read().decode('utf-8')
        plan.stderr.close()
        self.assertEqual((plan.wait(), err), (0, ''))
        self.assertEqual(shown.splitlines(), [
            'Plan for %s: 9 buses, 11 lines, 2020-2035' % made,
            "Assumed: each line's capacity starts at its st_rating "
            "(global_parameters.limit_offset true) times dupe; lump sizes "
            "%s; margin over the flow (security adjustment) 5%% of capacity"
            % LUMP_RULE])
        self.assertEqual(sorted(os.listdir(piped)),
                         ['plan-augmented.csv', 'plan.csv', 'plan.svg'])
        self.assertEqual(len(csv_rows(os.path.join(piped, 'plan.csv'))),
                         16 * 11)

        # Ctrl-C (KeyboardInterrupt) at a note of progress: while plan.csv
        # is being written (an older one there stays as it was, and nothing
        # else is left), and before the chart (the files before it are
        # complete). The notes of a whole run go through every phase.
        script = textwrap.dedent('''
            import json, os, sys
            %(string_io)s
            sys.argv[0] = 'plan.py'
            sys.path.insert(0, %(examples)r)
            import plan
            notes = []
            stop = [None]

            Base = plan.Progress

            class Recording(Base):
                # on a clock that never passes the second: the notes are
                # kept, none is written
                def __init__(self, stream=None):
                    Base.__init__(self, stream, clock=lambda: 0.0)

                def note(self, text):
                    Base.note(self, text)
                    notes.append(text)
                    if stop[0] and text.startswith(stop[0][0]):
                        stop[0][1] -= 1
                        if not stop[0][1]:
                            raise KeyboardInterrupt
            plan.Progress = Recording
            outcomes = []
            for out, at in json.load(sys.stdin):
                stop[0] = at
                del notes[:]
                sys.stdout, sys.stderr = StringIO(), StringIO()
                code = plan.entry(['--case', %(made)r, '--out', out])
                err = sys.stderr.getvalue()
                sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
                outcomes.append((code, err, list(notes), sorted(
                    os.listdir(os.path.dirname(out)))))
            json.dump(outcomes, sys.stdout)
        ''' % {'examples': EXAMPLES, 'made': made, 'string_io': STRING_IO})
        older = os.path.join(self.directory, 'older')
        os.mkdir(older)
        with open(os.path.join(older, 'plan.csv'), 'w') as f:
            f.write('older\n')
        runs = [(os.path.join(self.directory, 'whole', 'plan.csv'), None),
                (os.path.join(older, 'plan.csv'),
                 ['writing the results', 3]),
                (os.path.join(self.directory, 'chart', 'plan.csv'),
                 ['writing the chart', 1])]
        process = subprocess.Popen([sys.executable, '-c', script], cwd=ROOT,
                                   env=child_env(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out, err = communicate(process, json.dumps(runs))
        self.assertEqual(process.returncode, 0, err)
        whole, stopped, before_chart = json.loads(out)
        self.assertEqual(whole[:2], [0, ''])
        phases = [note.split(':')[0] for note in whole[2]]
        for phase in ('library.speedup, without the request',
                      'library.speedup, with the request',
                      'the report', 'writing the results',
                      'writing ' + os.path.join(self.directory, 'whole',
                                                'plan-augmented.csv'),
                      'writing the chart, ' + os.path.join(
                          self.directory, 'whole', 'plan.svg')):
            self.assertIn(phase, phases)
        self.assertEqual(len([p for p in phases if p == 'writing the results']),
                         16)
        self.assertEqual(whole[3], ['plan-augmented.csv', 'plan.csv',
                                    'plan.svg'])
        # the line of the interruption says where the run had got to
        self.assertEqual(stopped[:2], [130, 'plan.py: interrupted at '
                                       '"writing the results: year 2022, 3 '
                                       'of 16", after 0.0 s\n'])
        self.assertEqual(stopped[3], ['plan.csv'])
        with open(os.path.join(older, 'plan.csv')) as f:
            self.assertEqual(f.read(), 'older\n')
        self.assertEqual(before_chart[:2], [
            130, 'plan.py: interrupted at "writing the chart, %s", after 0.0 '
            's\n' % os.path.join(self.directory, 'chart', 'plan.svg')])
        self.assertEqual(before_chart[3], ['plan-augmented.csv', 'plan.csv'])
        self.assertEqual(
            len(csv_rows(os.path.join(self.directory, 'chart', 'plan.csv'))),
            16 * 11)

    def test_access_request_outside_the_network_is_refused(self):
        code, out, err = run([PLAN, '--synthetic', '10',
                              '--out', os.path.join(self.directory, 'x.csv')])
        self.assertEqual(code, 2, out + err)
        self.assertIn("the access request's node 27 is not in the network", err)


class ProgressTest(unittest.TestCase):
    """The notes of a run's progress, on a clock the test sets: a line on a
    terminal written over, or lines of a log, and how they end. In a fresh
    interpreter, as plan.py brings its own `data` module."""

    SCRIPT = textwrap.dedent('''
        import json, sys
        sys.path.insert(0, %(examples)r)
        import plan

        class Stream(object):
            def __init__(self, tty):
                self.tty = tty
                self.text = ''

            def isatty(self):
                return self.tty

            def write(self, text):
                self.text += text

            def flush(self):
                pass

        texts = []
        for tty, notes, (end, when) in json.load(sys.stdin):
            now = [0.0]
            stream = Stream(tty)
            progress = plan.Progress(stream, clock=lambda: now[0])
            for now[0], text in notes:
                progress.note(text)
            now[0] = when
            if end == 'interrupted':
                progress.interrupted('plan.py')
            else:
                progress.done(finished=end == 'done')
            texts.append(stream.text)
        json.dump(texts, sys.stdout)
    ''' % {'examples': EXAMPLES})

    def test_notes_and_their_ends(self):
        # (label, terminal, [(time, note)], how it ends and when, the
        # stream's text)
        cases = [
            ('a quick run: nothing', False, [(0.2, 'a'), (0.9, 'b')],
             ('done', 0.95), ''),
            ('a quick run stopped: where it was', False, [(0.2, 'a')],
             ('interrupted', 0.5),
             'plan.py: interrupted at "a", after 0.5 s\n'),
            ('stopped before any note', False, [], ('interrupted', 0.5),
             'plan.py: interrupted\n'),
            # a line a second at most, each the note current when written,
            # and a last line that the run went on past none of them
            ('a log', False, [(0.5, 'a'), (1.2, 'b'), (1.9, 'c'),
                              (2.3, 'd'), (2.6, 'e')], ('done', 3.1),
             'b (1 s)\nd (2 s)\ndone (3 s)\n'),
            ('a log, stopped', False, [(1.2, 'b'), (1.9, 'c')],
             ('interrupted', 2.5), 'b (1 s)\nplan.py: interrupted at "c", '
             'after 2.5 s\n'),
            ('a log, a refusal', False, [(1.2, 'b')], ('refused', 1.5),
             'b (1 s)\n'),
            ('a terminal', True, [(0.5, 'a'), (1.2, 'b'), (1.6, 'c')],
             ('done', 1.8), '\r%-70s\r%-70s\r%-70s\r' % (
                 'b (1 s)', 'c (2 s)', '')),
            ('a terminal, stopped', True, [(1.2, 'b'), (1.6, 'c')],
             ('interrupted', 2.5), '\r%-70s\r%-70s\r%-70s\n' % (
                 'b (1 s)', 'c (2 s)',
                 'plan.py: interrupted at "c", after 2.5 s')),
            ('a terminal, stopped before a note showed', True, [(0.4, 'a')],
             ('interrupted', 0.5),
             'plan.py: interrupted at "a", after 0.5 s\n'),
        ]
        process = subprocess.Popen(
            [sys.executable, '-c', self.SCRIPT], cwd=ROOT, env=child_env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        out, err = communicate(process, json.dumps(
            [case[1:4] for case in cases]))
        self.assertEqual(process.returncode, 0, err)
        for (label, _, _, _, expected), text in zip(cases, json.loads(out)):
            self.assertEqual(text, expected, label)


def examples_module(name):
    """A module of the example host, imported into the suite: examples/ goes
    last on sys.path, so that the suite's own `data` stays the one found."""
    if EXAMPLES not in sys.path:
        sys.path.append(EXAMPLES)
    return __import__(name)


# A small case file with what the format allows: comments (one inside a
# quoted string's row), blank lines, commas, rows ended by ";" or by the end
# of the line, two rows on a line, a row carried on with "...", a cell array
# and a matrix whose rows the reader does not check.
SMALL_CASE = """function mpc = small
%SMALL  a five-bus test case
mpc.version = '2';
mpc.baseMVA = 100;   % MVA base

%% bus data
mpc.bus = [
	1	3	0	0	0	0	1	1	0	230	1	1.1	0.9;
	2	1	100	20	0	0	1	1	0	230	1	1.1	0.9
	3, 2, 50, 10, 0, 0, 1, 1, 0, 230, 1, 1.1, 0.9; 4 1 30 5 0 0 1 1 0 230 1 1.1 0.9;

	5	4	7	0	0	0	1	1	0	230	1	1.1	0.9;
];
mpc.gen = [
	1	120	0	0	0	1	100	1	200	0;
	3	60	0	0	0	1	100	1	80	0;
	2	999	0	0	0	1	100	0	999	0;
];
mpc.branch = [
	1	2	0.01	0.1	0	150	180	0	0	0	1	-360	360;
	2	1	0.01	0.2	0	150	0	0	0	0	1	-360	360;
	1	3	0.01	0.05	0	0	0	0	0	0	1	...
		-360	360;
	2	3	0.01	0.1	0	90	0	0	0	0	0	-360	360;
	3	4	0.01	0.1	0	90	0	0	2	0	1	-360	360;
	1	2	0.01	0.1	0	40	0	0	0	0	1	-360	360;
];
mpc.gencost = [
	2	0	0	3	0.01	40	0;
	2	0	0	2	20	0;
];
mpc.bus_name = {
	'Bus % one';
	'Two';
};
"""


class CaseFileTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.casefile = examples_module('casefile')
        cls.powerflow = examples_module('powerflow')

    def test_reads_rows_however_they_are_written(self):
        case = self.casefile.parse(SMALL_CASE, 'small.m')
        self.assertEqual((case.name, case.base_mva), ('small', 100.0))
        # bus 5 is isolated (type 4): not a node of the network
        self.assertEqual([(b.number, b.type, b.demand, b.line)
                          for b in case.buses],
                         [(1, 3, 0.0, 8), (2, 1, 100.0, 9), (3, 2, 50.0, 10),
                          (4, 1, 30.0, 10)])
        self.assertEqual([(g.bus, g.output, g.in_service)
                          for g in case.generators],
                         [(1, 120.0, True), (3, 60.0, True), (2, 999.0, False)])
        # in service only; circuits numbered by bus pair in file order,
        # either way round; the row carried on counts as its first line;
        # a transformer's reactance times its tap ratio
        self.assertEqual([(b.from_bus, b.to_bus, b.ckt, b.reactance, b.rate_a,
                           b.rate_b, b.line) for b in case.branches],
                         [(1, 2, 1, 0.1, 150.0, 180.0, 20),
                          (2, 1, 2, 0.2, 150.0, 0.0, 21),
                          (1, 3, 1, 0.05, 0.0, 0.0, 22),
                          (3, 4, 1, 0.2, 90.0, 0.0, 25),
                          (1, 2, 3, 0.1, 40.0, 0.0, 26)])
        self.assertEqual(case.out_of_service, 1)
        # the version in double quotes, or as a number, is version 2 too
        for version in ('"2"', '2'):
            again = self.casefile.parse(SMALL_CASE.replace("'2'", version),
                                        'small.m')
            self.assertEqual(len(again.branches), 5, version)

    def test_network_of_a_case(self):
        case = self.casefile.parse(SMALL_CASE, 'small.m')
        net = self.casefile.network(case, growth=0.03)
        self.assertEqual([(n.number, n.demand, n.growth) for n in net.nodes],
                         [(1, 0.0, 0.03), (2, 100.0, 0.03), (3, 50.0, 0.03),
                          (4, 30.0, 0.03)])
        # shares of the in-service generators' output
        self.assertEqual([round(n.generation, 12) for n in net.nodes],
                         [round(2 / 3.0, 12), 0.0, round(1 / 3.0, 12), 0.0])
        self.assertEqual(net.slack, 0)
        # st_rating from rateB, rateA where it is 0; the unrated line rated
        # from its base-year flow, 1.25 times it rounded up to 10 MW
        base = self.powerflow.flows(net.factor(), net.injections(0))
        unrated = self.casefile.HEADROOM * abs(base[(1, 3, 1)])
        self.assertEqual(
            [(l.line_id, l.st_rating, l.cts_rating, l.dupe, l.lumpiness,
              l.security_adjust) for l in net.lines],
            [((1, 2, 1), 180.0, 150.0, 1.0, 50.0, 9.0),
             ((2, 1, 2), 150.0, 150.0, 1.0, 50.0, 7.5),
             ((1, 3, 1), 10.0 * math.ceil(unrated / 10), 10.0 * math.ceil(
                 unrated / 10), 1.0, 50.0, 0.5 * math.ceil(unrated / 10)),
             ((3, 4, 1), 90.0, 90.0, 1.0, 50.0, 4.5),
             ((1, 2, 3), 40.0, 40.0, 1.0, 50.0, 2.0)])
        self.assertEqual(net.unrated, 1)
        self.assertEqual([l.made_up for l in net.lines],
                         [False, False, True, False, False])
        # or every unrated line at a rating the settings give, a float
        # however given: calc_xcount's count of lumps from int capacities
        # and lumps would be floored on 2.7, not on Python 3
        for rating in (120.0, 120):
            fixed = self.casefile.network(case, unrated=rating)
            self.assertEqual([(l.st_rating, l.cts_rating, l.made_up)
                              for l in fixed.lines if l.made_up],
                             [(120.0, 120.0, True)])
            self.assertEqual(set(type(value) for l in fixed.lines for value in (
                l.st_rating, l.cts_rating, l.dupe, l.lumpiness,
                l.security_adjust)), set([float]), rating)
        # an in-service generator at the isolated bus 5 is left out, the
        # shares as they were
        with_isolated = SMALL_CASE.replace(
            '	3	60	0	0	0	1	100	1	80	0;',
            '	3	60	0	0	0	1	100	1	80	0;\n	5	45	0	0	0	1	100	1	50	0;')
        case = self.casefile.parse(with_isolated, 'small.m')
        self.assertEqual([(g.bus, g.line) for g in case.left_out], [(5, 17)])
        self.assertEqual([g.bus for g in case.generators], [1, 3, 2])
        self.assertEqual([n.generation for n in self.casefile.network(
            case).nodes], [n.generation for n in net.nodes])
        # the flows balance: bus 4 draws its 30 MW over the one line to it
        self.assertAlmostEqual(base[(3, 4, 1)], 30.0, places=9)

        # with that line out of service, bus 4 hangs by nothing
        cut = SMALL_CASE.replace('0	90	0	0	2	0	1	-360', '0	90	0	0	2	0	0	-360')
        with self.assertRaises(ValueError) as caught:
            self.casefile.network(self.casefile.parse(cut, 'small.m')).factor()
        self.assertEqual(str(caught.exception),
                         'small.m: bus 4 is not connected to the reference bus '
                         '(an island of 1 bus: 4); the out-of-service branch '
                         '3-4 (line 25) would join it')

    def test_flows_of_capacitors_shifters_and_shunts(self):
        # Flows worked out by hand: bus 1 the reference and the one
        # generator, the demand at bus 2; the flows of the base year, the
        # flows of the next, and what 10 MW injected at bus 2 adds.
        shifted = 100 * math.radians(3) / (2 * 0.1)     # 25 pi / 3
        cases = [
            # 1-2 directly (x 0.1), or through bus 3 compensated by a series
            # capacitor (0.1 - 0.05): two thirds go the shorter way
            ('a series capacitor', [(1, 3, 0, 0), (2, 1, 100, 0),
                                    (3, 1, 0, 0)],
             [(1, 2, 0.1, 0, 0, 1), (1, 3, 0.1, 0, 0, 1),
              (3, 2, -0.05, 0, 0, 1)],
             {(1, 2, 1): 100 / 3.0, (1, 3, 1): 200 / 3.0,
              (3, 2, 1): 200 / 3.0}, 1.02,
             {(1, 2, 1): -10 / 3.0, (1, 3, 1): -20 / 3.0,
              (3, 2, 1): -20 / 3.0}),
            # two equal circuits, one shifting by 3 degrees: it carries
            # shift / 2x less, the other as much more; an injection
            # splits evenly
            ('a phase shifter', [(1, 3, 0, 0), (2, 1, 100, 0)],
             [(1, 2, 0.1, 0, 0, 1), (1, 2, 0.1, 0, 3, 1)],
             {(1, 2, 1): 50 + shifted, (1, 2, 2): 50 - shifted}, None,
             {(1, 2, 1): -5.0, (1, 2, 2): -5.0}),
            # 80 MW of demand growing 2% and 20 MW of shunt that does not
            ('a shunt', [(1, 3, 0, 0), (2, 1, 80, 20)],
             [(1, 2, 0.1, 0, 0, 1)],
             {(1, 2, 1): 100.0}, (80 * 1.02 + 20) / 100.0,
             {(1, 2, 1): -10.0}),
        ]
        for label, buses, branches, base, growth, injected in cases:
            case = self.casefile.parse(made_case(
                buses, [(1, 100, 1, 200)], branches), 'made.m')
            net = self.casefile.network(case, growth=0.02)
            factor = net.factor()
            # the next year's flows: the base year's times the growth of
            # the demand (no scaling where a shift is in them)
            for year, expected in ((0, base), (1, growth and dict(
                    (key, value * growth) for key, value in base.items()))):
                if expected is None:
                    continue
                flows = net.base_flows(factor, year)
                self.assertEqual(sorted(flows), sorted(expected), label)
                for key in expected:
                    self.assertAlmostEqual(flows[key], expected[key],
                                           places=9, msg=(label, year, key))
            flows = self.powerflow.bf(factor, net.index[2], 10.0)
            for key in injected:
                self.assertAlmostEqual(flows[key], injected[key], places=9,
                                       msg=(label, 'injected', key))

    def test_errors_name_the_file_and_the_line(self):
        lines = SMALL_CASE.split('\n')

        def changed(number, text):
            # the case with line `number` (1-based) replaced
            return '\n'.join(lines[:number - 1] + [text] + lines[number:])

        last = len(lines)
        cases = [
            ('version 1', changed(3, "mpc.version = '1';"), 3,
             "mpc.version is '1': the reader takes version 2 case files only "
             "(version 1 lays out its matrices otherwise)"),
            ('no version', changed(3, ''), 4, "no mpc.version: the reader "
             "takes version 2 case files (mpc.version = '2';)"),
            ('a shift of nan', changed(20, lines[19].replace(
                '0	0	1	-360', '0	NaN	1	-360', 1)), 20,
             'branch 1-2: phase shift must be a finite number, is nan'),
            ('a CSV file', 'from_node_id,to_node_id,ckt\n1,2,1\n', 1,
             'not a case file: expected "mpc.NAME = ...", found '
             "'from_node_id,to_node_id,ckt'"),
            ('an empty file', '', 1, 'not a case file: no mpc.baseMVA'),
            ('binary data', 'mpc.baseMVA = 100;\n\0\1\2', 2,
             'not a case file: binary data'),
            ('code in the file', changed(4, 'mpc.bus(:, 3) = 0;'), 4,
             'not a case file: expected "mpc.NAME = ..."'),
            ('no generators', SMALL_CASE.replace('mpc.gen =', 'mpc.gens ='),
             last, 'not a case file: no mpc.gen in it'),
            ('a bus row too short', changed(9, '	2	1	100'), 9,
             'mpc.bus row has 3 columns, needs at least 13'),
            ('a branch row too short, carried on', SMALL_CASE.replace(
                '0.05	0	0	0	0	0	0	1	...\n		-360	360;',
                '0.05	0	...\n		0	0;'), 22,
             'mpc.branch row has 7 columns, needs at least 11'),
            ('rows of two widths', changed(16, '	3 60 0 0 0 1 100 1 80 0 0;'),
             16, 'mpc.gen row has 11 columns, the rows before it 10'),
            ('not a number', changed(20, lines[19].replace('0.1', 'x0.1')),
             20, "mpc.branch: 'x0.1' is not a number"),
            ('no closing bracket', SMALL_CASE.split('];\nmpc.gencost')[0],
             19, 'mpc.branch: no closing "]" before the end of the file'),
            ('text after the matrix', changed(18, ']; mpc.x = 1;'), 18,
             "unexpected 'mpc.x = 1;' after the end of mpc.gen"),
            ('no ; after a number', changed(4, 'mpc.baseMVA = 100'), 4,
             'mpc.baseMVA: expected ";" at the end'),
            ('a field twice', changed(3, 'mpc.baseMVA = 10;'), 4,
             'mpc.baseMVA is assigned twice (first at line 3)'),
            ('a bus twice', changed(9, lines[7]), 9,
             'bus 1 appears twice (first at line 8)'),
            ('a bus number with a fraction', changed(9, lines[8].replace(
                '2', '2.5', 1)), 9, 'bus number 2.5 is not a whole number'),
            ('no reference bus', changed(8, lines[7].replace('3', '2', 1)),
             7, 'needs exactly one reference bus (type 3), has 0'),
            ('a generator at no bus', changed(15, lines[14].replace(
                '1', '6', 1)), 15, 'generator at bus 6, which mpc.bus does '
             'not have'),
            ('a branch at no bus', changed(25, lines[24].replace(
                '4', '9', 1)), 25, 'branch at bus 9, which mpc.bus does not '
             'have'),
            ('a branch at an isolated bus', changed(25, lines[24].replace(
                '4', '5', 1)), 25, 'in-service branch at isolated bus 5'),
            ('a branch to its own bus', changed(25, lines[24].replace(
                '4', '3', 1)), 25, 'branch from bus 3 to itself'),
            # the tap ratio as the reactance takes it, 1 for the 0 of a
            # line; a value that is not finite named as such
            ('a branch without reactance', changed(20, lines[19].replace(
                '	0.1	', '	0	', 1)), 20,
             'branch 1-2 has a reactance of 0.0 (x 0.0 times the tap ratio '
             '1.0, 0 in the file): the DC power flow needs a finite one '
             'other than 0'),
            ('a transformer without reactance', changed(25, lines[24].replace(
                '	0.1	', '	0	', 1)), 25,
             'branch 3-4 has a reactance of 0.0 (x 0.0 times the tap ratio '
             '2.0): the DC power flow needs a finite one other than 0'),
            ('a reactance beyond a float', changed(25, lines[24].replace(
                '	0.1	', '	1e308	', 1)), 25,
             'branch 3-4 has a reactance of inf (x 1e+308 times the tap '
             'ratio 2.0): the DC power flow needs a finite one other than 0'),
            ('a reactance of nan', changed(20, lines[19].replace(
                '	0.1	', '	NaN	', 1)), 20,
             'branch 1-2: reactance x must be a finite number, is nan'),
            ('a tap ratio of inf', changed(25, lines[24].replace(
                '	2	', '	Inf	', 1)), 25,
             'branch 3-4: tap ratio must be a finite number, is inf'),
            ('a negative rating', changed(21, lines[20].replace(
                '150', '-150', 1)), 21, 'rating in column 6 must be 0 '
             '(unlimited) or positive, is -150.0'),
            ('no base', changed(4, "mpc.baseMVA = 'x';"), 4,
             'mpc.baseMVA must be a positive number'),
            ('a demand of nan', changed(9, lines[8].replace('100', 'NaN', 1)),
             9, 'bus 2: demand Pd must be a finite number, is nan'),
            ('an output of inf', changed(16, lines[15].replace('60', 'Inf')),
             16, 'generator output Pg must be a finite number, is inf'),
        ]
        for label, text, line, message in cases:
            try:
                self.casefile.parse(text, 'case.m')
            except self.casefile.CaseError as e:
                self.assertTrue(str(e).startswith('case.m:%d: %s'
                                                  % (line, message)),
                                '%s: %s' % (label, e))
                self.assertEqual((e.path, e.line), ('case.m', line), label)
            else:
                self.fail('%s: read without an error' % label)
        missing = os.path.join(CASES, 'nowhere.m')
        with self.assertRaises(self.casefile.CaseError) as caught:
            self.casefile.read(missing)
        self.assertEqual(str(caught.exception), '%s: cannot read the file: '
                         'No such file or directory' % missing)

    def test_shipped_cases(self):
        for path, buses, branches, header in (
                (CASE118, 118, 186, 'IEEE 118 bus test case'),
                (CASE2000, 2000, 3206, 'Creative Commons Attribution 4.0')):
            with open(path, 'rb') as f:
                self.assertIn(header, f.read(3000).decode('latin-1'), path)
            case = self.casefile.read(path)
            self.assertEqual((len(case.buses), len(case.branches)),
                             (buses, branches), path)
        # The 2000-bus case has its power flow solved: the plan's DC flows of
        # the base year (generation following demand in the generators'
        # shares) must come close to its real flows, branch by branch.
        net = self.casefile.network(case)
        flows = self.powerflow.flows(net.factor(), net.injections(0))
        errors = sorted(abs(flows[(b.from_bus, b.to_bus, b.ckt)] -
                            b.solved_flow) for b in case.branches)
        self.assertLess(errors[len(errors) // 2], 3.0, errors[-20:])
        self.assertLess(errors[int(len(errors) * 0.95)], 15.0, errors[-20:])


class PortableTest(unittest.TestCase):
    """What makes the example's networks and plans the same on every
    interpreter: draws from a seed, rounding and sums as 2.7 makes them."""

    @classmethod
    def setUpClass(cls):
        cls.portable = examples_module('portable')

    def test_draws_from_a_seed_as_on_2_7(self):
        # what Python 2.7's random.Random(seed) draws, one after the other
        for seed, draws in (
                (5, [4, 4, 4, 5, 4, [11844, 10058, 10931, 11886],
                     [5, 6, 1], [47, 25, 55], 0.5739411879281008]),
                (8919, [2, 2, 5, 1, 1, [10367, 10077, 10438, 10433],
                        [3, 2, 6], [42, 68, 94], 0.7226685316304565])):
            rnd = self.portable.Random(seed)
            got = [rnd.choice([1, 2, 3, 4, 5]) for _ in range(5)]
            got.append(rnd.sample(range(10000, 12000), 4))
            got.append(rnd.sample([1, 2, 3, 4, 5, 6, 7], 3))
            got.append([rnd.randint(1, 100) for _ in range(3)])
            got.append(rnd.random())
            self.assertEqual(got, draws, seed)

    def test_rounding_and_sums_as_on_2_7(self):
        round_half_away = self.portable.round_half_away
        for value, digits, rounded in (
                (9.25, 1, 9.3), (0.05 * 185, 1, 9.3), (0.125, 2, 0.13),
                (2.5, 0, 3.0), (-2.5, 0, -3.0), (-0.125, 2, -0.13),
                # halves in the decimal text only: the float is below
                (2.675, 2, 2.67), (1.005, 2, 1.0),
                (123.456, -1, 120.0), (0.0, 1, 0.0)):
            got = round_half_away(value, digits)
            self.assertEqual((got, type(got)), (rounded, float),
                             (value, digits))
        # one rounding a step, as 2.7's sum adds (3.12's sum gives 1.0)
        self.assertEqual(self.portable.sum_in_order([0.1] * 10),
                         0.9999999999999999)
        self.assertEqual(self.portable.sum_in_order([1, 2, 3]), 6)


class ChartTest(unittest.TestCase):

    def test_bars_a_year_and_the_difference_on_its_own_axis(self):
        # 3,000 MW added in each year; the request adds 50 MW in 2022 and
        # saves 50 in 2023, in its years 2022-2023
        chart = examples_module('chart')
        years = [2021, 2022, 2023, 2024]
        svg = ElementTree.fromstring(chart.capacity_chart(
            years, [3000.0, 3000.0, 3000.0, 0.0],
            [3000.0, 3050.0, 2950.0, 0.0], 'title', (2022, 2023),
            caption='the caption', totals='the totals'))
        bars = {}
        for rect in svg.iter(SVG + 'rect'):
            bars.setdefault(rect.get('class'), []).append(
                [float(rect.get(k)) for k in ('x', 'y', 'width', 'height')])
        self.assertEqual(list(svg.iter(SVG + 'polyline')), [])
        # a bar of each plan in each year, side by side in its year's slot
        self.assertEqual([len(bars[name]) for name in ('without', 'with')],
                         [4, 4])
        slot = bars['without'][1][0] - bars['without'][0][0]
        for a, b in zip(bars['without'], bars['with']):
            self.assertTrue(a[0] + a[2] <= b[0] < a[0] + slot, (a, b))
        self.assertAlmostEqual(bars['with'][1][3] / bars['without'][1][3],
                               3050 / 3000.0, places=3)
        # the differences, up and down from the same line, each most of
        # half the lower plot's height: its own scale, some room left for
        # the labels
        (more,), (less,) = bars['difference more'], bars['difference less']
        self.assertTrue(0.8 * chart.LOWER / 2 <= more[3] < chart.LOWER / 2,
                        more)
        self.assertAlmostEqual(less[3], more[3], places=3)
        self.assertAlmostEqual(more[1] + more[3], less[1], places=3)
        # the request's years shaded from the slot of its first year to the
        # end of the slot of its last, in both plots
        for band in bars['access']:
            self.assertAlmostEqual(band[0], bars['without'][1][0] -
                                   0.12 * slot, places=0)
            self.assertAlmostEqual(band[2], 2 * slot, places=0)
        self.assertEqual(len(bars['access']), 2)
        texts = dict((t.get('class'), t.text) for t in svg.iter(SVG + 'text'))
        self.assertEqual((texts['totals'], texts['caption']),
                         ('the totals', 'the caption'))
        # lines of totals and caption, in order below the plots, the chart
        # taller by a line for each beyond three
        height = float(svg.get('height'))
        for totals, caption in ((['a', 'b'], ['c', 'd', 'e']),
                                ('a', ['b'])):
            svg = ElementTree.fromstring(chart.capacity_chart(
                years, [1.0] * 4, [2.0] * 4, 'title', (2022, 2023),
                caption=caption, totals=totals))
            lines = [(t.get('class'), t.text, float(t.get('y')))
                     for t in svg.iter(SVG + 'text')
                     if t.get('class') in ('totals', 'caption')]
            given = (list(totals) if isinstance(totals, list) else [totals]
                     ) + caption
            self.assertEqual([text for _, text, _ in lines], given)
            self.assertEqual([y for _, _, y in lines],
                             sorted(set(y for _, _, y in lines)))
            self.assertTrue(lines[0][2] > bars['difference more'][0][1])
            self.assertEqual(float(svg.get('height')), height + chart.LINE *
                             max(0, len(given) - 3), given)
            self.assertTrue(lines[-1][2] < float(svg.get('height')), lines)


class FlowFunctionTest(unittest.TestCase):

    def test_flows_balance_at_every_node(self):
        # bf's flows leave the injection node with the amount, reach the
        # slack node with it, and balance at every other node
        script = textwrap.dedent('''
            import sys
            sys.path[:0] = [%(examples)r]
            import network, powerflow
            net = network.read(%(nodes)r, %(lines)r)
            factor = powerflow.Factor(len(net.nodes), net.lines)
            worst = 0.0
            for node in range(len(net.nodes)):
                flows = powerflow.bf(factor, node, 100.0)
                balance = [0.0] * len(net.nodes)
                for line in net.lines:
                    balance[line.from_node_id - 1] -= flows[line.line_id]
                    balance[line.to_node_id - 1] += flows[line.line_id]
                balance[node] += 100.0
                balance[0] -= 100.0
                worst = max([worst] + [abs(b) for b in balance])
            print(worst)
        ''' % {'examples': EXAMPLES,
               'nodes': os.path.join(EXAMPLES, 'nodes.csv'),
               'lines': os.path.join(EXAMPLES, 'network.csv')})
        code, out, err = run(['-c', script])
        self.assertEqual(code, 0, err)
        self.assertLess(float(out), 1e-9)


# The README shows sessions of Python 2.7. On Python 3 the same calls fail
# at the same entries with Python 3's exceptions and messages: what each
# traceback, by
# its label, and each example, by its source, shows there instead.
PY3_TRACEBACKS = {
    "$ python2.7 -c 'from library import speedup'": [
        ('ImportError: No module named data',
         "ModuleNotFoundError: No module named 'data'")],
}
PY3_EXAMPLES = {
    # Python 3 orders no string against a number
    "speedup.get_adjusted_flows(None, flows, data.SETTINGS, '2027', 3, 50.0, "
    "bf) is flows": "TypeError: '<' not supported between instances of "
    "'str' and 'int'",
}
# The interpreter's own parts of a traceback that 2.7 does not print: the
# carets under a statement (3.11 on), the source of a -c command (3.13).
CARETS = re.compile(r'^ +[~^]+ *\n', re.M)
COMMAND_SOURCE = re.compile(r'^(  File "<string>", line 1, in <module>\n)'
                            r'    \S.*\n', re.M)


def readme_tracebacks(readme):
    """(shown, got, label) for every traceback the README shows outside its
    doctests: an indented block that holds "Traceback (most recent call
    last):". A block opening with "$ python2.7 -c '...'" is that command,
    run with nothing but the package on the path; any other comes right
    after the script that makes it, a Python block, run as failing.py: the
    README's setup (its second Python block), then the script, with the
    README's data module (its first) beside it. What a run prints is
    compared with the README's text after two replacements: the listing's
    full path by .../library/python-listing/speedup.py, and the C++ lines
    of the entries (speedup.cpp:123) by NNN; on
    Python 3, with the parts of its own that 2.7 does not print taken out
    (the script's full path, carets), against the README's text with the
    changes of PY3_TRACEBACKS."""
    blocks = re.findall(r'```python\n(.*?)```', readme, re.S)
    data_module, setup = blocks[0], blocks[1]
    found = []
    shown_blocks = re.finditer(
        r'(?:```python\n(?P<script>(?:(?!```)[\s\S])*)```\n\n)?'
        r'(?P<shown>(?:    [^\n]*\n|\n(?=    ))+)', readme)
    for match in shown_blocks:
        shown = textwrap.dedent(match.group('shown')).strip('\n') + '\n'
        if 'Traceback (most recent call last):' not in shown:
            continue
        directory = tempfile.mkdtemp()
        try:
            env = dict(os.environ, PYTHONPATH=hosts.package_root())
            for name in ('PYTHONSTARTUP', 'PYTHONHOME', 'PYTHONWARNINGS'):
                env.pop(name, None)
            if shown.startswith('$ python2.7 -c '):
                command, shown = shown.split('\n', 1)
                label = command
                args = ['-c', command[len('$ python2.7 -c '):].strip("'")]
            elif match.group('script'):
                label = match.group('script').splitlines()[-1]
                with open(os.path.join(directory, 'data.py'), 'w') as f:
                    f.write(data_module)
                with open(os.path.join(directory, 'failing.py'), 'w') as f:
                    f.write(setup + match.group('script'))
                args = ['failing.py']
            else:
                found.append((shown, 'no script before it', shown))
                continue
            process = subprocess.Popen(
                [sys.executable] + args, cwd=directory, env=env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, got = communicate(process)
        finally:
            shutil.rmtree(directory)
        got = got.replace(hosts.listing_file(),
                          '.../library/python-listing/speedup.py')
        got = re.sub(r'\(speedup\.cpp:[0-9]+(?=\)$)', '(speedup.cpp:NNN',
                     got, flags=re.M)
        if hosts.PY3:
            got = got.replace(os.path.join(directory, ''), '')
            got = COMMAND_SOURCE.sub(r'\1', CARETS.sub('', got))
            for old, new in PY3_TRACEBACKS.get(label, ()):
                if old not in shown:
                    found.append((shown, 'no %r in it' % old, label))
                shown = shown.replace(old, new)
        found.append((shown, out + got, label))
    return found


class ReadmeTest(unittest.TestCase):

    def test_readme_tracebacks(self):
        with open(os.path.join(ROOT, 'README.md')) as f:
            found = readme_tracebacks(f.read())
        self.assertGreaterEqual(len(found), 4)
        for shown, got, label in found:
            self.assertEqual(got, shown, '%s\nREADME:\n%s\nprinted:\n%s'
                             % (label, shown, got))

    def test_readme_examples(self):
        # The README's first Python block is a data module, the second the
        # setup its examples share; the blocks with a prompt are run in
        # order, in one namespace, with the README's settings in force.
        with open(os.path.join(ROOT, 'README.md')) as f:
            blocks = re.findall(r'```python\n(.*?)```', f.read(), re.S)
        readme_data = {}
        exec(blocks[0], readme_data)
        namespace = {}
        exec(blocks[1], namespace)
        namespace['data'] = type('ReadmeData', (object,), {
            'SETTINGS': readme_data['SETTINGS'],
            'get_settings': staticmethod(readme_data['get_settings'])})
        parser = doctest.DocTestParser()
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        examples = [block for block in blocks if '>>>' in block]
        self.assertTrue(examples)
        otherwise = dict(PY3_EXAMPLES) if hosts.PY3 else {}
        with hosts.host_settings(readme_data['SETTINGS']):
            for block in examples:
                test = parser.get_doctest(block, namespace, 'README.md',
                                          'README.md', 0)
                for example in test.examples:
                    message = otherwise.pop(example.source.strip(), None)
                    if message:
                        example.want = ('Traceback (most recent call '
                                        'last):\n  ...\n%s\n' % message)
                        example.exc_msg = message + '\n'

                runner.run(test, out=report.append, clear_globs=False)
                namespace = test.globs   # a DocTest works on a copy
        self.assertEqual(runner.failures, 0, ''.join(report))
        # every example that Python 3 shows otherwise was found
        self.assertEqual(otherwise, {})


class BeforeABuild(unittest.TestCase):
    """What the source tree's scripts and make say when they cannot run the
    module: a package without its built module, a wrong interpreter."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_the_scripts_ask_for_a_build(self):
        # SPEEDUP_BUILD_DIR puts a package without speedup.so first.
        os.mkdir(os.path.join(self.directory, 'library'))
        shutil.copy(os.path.join(ROOT, 'library', '__init__.py'),
                    os.path.join(self.directory, 'library'))
        for script in ('examples/plan.py', 'tests/run.py', 'bench/run.py'):
            env = dict(os.environ, SPEEDUP_BUILD_DIR=self.directory)
            process = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, script)], cwd=ROOT,
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = communicate(process)
            self.assertEqual(process.returncode, 1, script + out + err)
            self.assertEqual(err.splitlines()[-1:], [
                '%s: library.speedup is not built%s: build it first with '
                'make' % (script, '' if script.startswith('examples') else
                          ' (no %s)' % os.path.relpath(os.path.join(
                              self.directory, 'library', MODULE_FILE),
                              ROOT))], script)

    def test_make_rejects_a_wrong_interpreter_in_one_line(self):
        try:
            subprocess.check_output(['make', '--version'])
        except OSError:
            self.skipTest('no make')
        script = os.path.join(self.directory, 'python')
        with open(script, 'w') as f:
            f.write('#!/bin/sh\necho "Python 3.11.0"\n')
        os.chmod(script, 0o755)
        # an interpreter of a version the module is not for, as the probe of
        # one reports it
        old = os.path.join(self.directory, 'python3.10')
        with open(old, 'w') as f:
            f.write('#!/bin/sh\necho "is Python 3.10.4"\n')
        os.chmod(old, 0o755)
        for python, why in [
                ('/nonexistent/python2.7', 'no such file'),
                ('/bin/sh', 'does not run as a Python interpreter'),
                (script, 'does not run as a Python interpreter'),
                (old, 'is Python 3.10.4')]:
            for how in ('argument', 'environment'):
                # make and the interpreters it tries have nothing of the
                # module's: no sanitizer runtimes for them (make asan), and
                # nothing of a make running the suite, whose MAKEFLAGS would
                # pass its own PYTHON=... on over the one given here
                env = dict((name, value) for name, value in os.environ.items()
                           if name not in ('LD_PRELOAD', 'MAKEFLAGS', 'MAKELEVEL',
                                           'MFLAGS'))
                args = ['make', '-s', '-n', '-C', ROOT, 'all']
                if how == 'argument':
                    args.append('PYTHON=' + python)
                else:
                    env['PYTHON'] = python
                process = subprocess.Popen(args, env=env,
                                           stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                out, err = communicate(process)
                case = '%s (%s)' % (python, how)
                self.assertEqual(process.returncode, 2, case + out + err)
                self.assertEqual(len(err.splitlines()), 1, case + err)
                self.assertIn('PYTHON=%s: %s' % (python, why), err, case)
                self.assertIn('; library.speedup needs CPython 2.7 with its '
                              'headers (Python.h)', err, case)


if __name__ == '__main__':
    unittest.main()
