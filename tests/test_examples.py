"""The example host (examples/): the plan runs with the module, writes its
per-line results, and agrees with the Python listing on the same plan; and
the README's examples give what the README says.

Each plan run is a fresh interpreter, as `make demo` starts one: the
examples bring their own `data` module, which must not meet the suite's.
"""
import csv
import distutils.spawn
import doctest
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import hosts

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, 'examples')
PLAN = os.path.join(EXAMPLES, 'plan.py')


def run(args):
    env = dict(os.environ)
    for name in ('PYTHONPATH', 'PYTHONSTARTUP', 'PYTHONHOME'):
        env.pop(name, None)
    process = subprocess.Popen([sys.executable] + args, cwd=ROOT, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    return process.returncode, out, err


def csv_rows(path):
    with open(path, 'rb') as f:
        return list(csv.DictReader(f))


class PlanTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_plan_runs_writes_results_and_agrees_with_listing(self):
        sample_lines = len(csv_rows(os.path.join(EXAMPLES, 'network.csv')))
        for case, args, lines in (
                ('sample', [], sample_lines),
                ('synthetic', ['--synthetic', '120', '--seed', '7'], None)):
            out_file = os.path.join(self.directory, case, 'plan.csv')
            code, out, err = run([PLAN, '--check', '--out', out_file] + args)
            self.assertEqual(code, 0, '%s: %s%s' % (case, out, err))
            self.assertIn('the module and the listing agree on all 16 years',
                          out, case)

            rows = csv_rows(out_file)
            years = sorted(set(int(row['year']) for row in rows))
            self.assertEqual(years, range(2020, 2036), case)
            per_year = len(rows) // len(years)
            self.assertEqual(len(rows), per_year * len(years), case)
            if lines is not None:
                self.assertEqual(per_year, lines, case)
            # capacities never fall, and the plan did augment somewhere
            added = [float(row['capacity_added']) for row in rows
                     if row['capacity_added']]
            self.assertTrue(min(added) >= 0 and max(added) > 0, case)

            total = [l for l in out.splitlines() if l.startswith('total')]
            self.assertEqual(len(total), 1, '%s: %s' % (case, out))
            self.assertAlmostEqual(float(total[0].split()[2]), sum(added),
                                   places=1, msg=case)

    def test_access_request_outside_the_network_is_refused(self):
        code, out, err = run([PLAN, '--synthetic', '10',
                              '--out', os.path.join(self.directory, 'x.csv')])
        self.assertEqual(code, 2, out + err)
        self.assertIn("the access request's node 27 is not in the network", err)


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
    of the entries (speedup.cpp:123) by NNN."""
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
            out, got = process.communicate()
        finally:
            shutil.rmtree(directory)
        got = got.replace(hosts.listing_file(),
                          '.../library/python-listing/speedup.py')
        got = re.sub(r'\(speedup\.cpp:[0-9]+\)$', '(speedup.cpp:NNN)', got,
                     flags=re.M)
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
        exec blocks[0] in readme_data
        namespace = {}
        exec blocks[1] in namespace
        namespace['data'] = type('ReadmeData', (object,), {
            'SETTINGS': readme_data['SETTINGS'],
            'get_settings': staticmethod(readme_data['get_settings'])})
        parser = doctest.DocTestParser()
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        examples = [block for block in blocks if '>>>' in block]
        self.assertTrue(examples)
        with hosts.host_settings(readme_data['SETTINGS']):
            for block in examples:
                test = parser.get_doctest(block, namespace, 'README.md',
                                          'README.md', 0)
                runner.run(test, out=report.append, clear_globs=False)
                namespace = test.globs   # a DocTest works on a copy
        self.assertEqual(runner.failures, 0, ''.join(report))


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
            out, err = process.communicate()
            self.assertEqual(process.returncode, 1, script + out + err)
            self.assertEqual(err.splitlines()[-1:], [
                '%s: library.speedup is not built%s: build it first with '
                'make' % (script, '' if script.startswith('examples') else
                          ' (no %s)' % os.path.relpath(os.path.join(
                              self.directory, 'library', 'speedup.so'),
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
        for python, why in [
                ('/nonexistent/python2.7', 'no such file'),
                ('/bin/sh', 'does not run as a Python interpreter'),
                (script, 'does not run as a Python interpreter')] + [
                (python3, 'is Python 3.') for python3 in
                [distutils.spawn.find_executable('python3')] if python3]:
            for how in ('argument', 'environment'):
                # make and the interpreters it tries have nothing of the
                # module's: no sanitizer runtimes for them (make asan)
                env = dict((name, value) for name, value in os.environ.items()
                           if name != 'LD_PRELOAD')
                args = ['make', '-s', '-n', '-C', ROOT, 'all']
                if how == 'argument':
                    args.append('PYTHON=' + python)
                else:
                    env['PYTHON'] = python
                process = subprocess.Popen(args, env=env,
                                           stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                out, err = process.communicate()
                case = '%s (%s)' % (python, how)
                self.assertEqual(process.returncode, 2, case + out + err)
                self.assertEqual(len(err.splitlines()), 1, case + err)
                self.assertIn('PYTHON=%s: %s' % (python, why), err, case)
                self.assertIn('; library.speedup needs CPython 2.7 with its '
                              'headers (Python.h)', err, case)


if __name__ == '__main__':
    unittest.main()
