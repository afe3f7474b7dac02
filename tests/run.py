"""Runs the test suite: every tests/test_*.py, or the tests named.

    python tests/run.py [-v | -q] [NAME ...]

under CPython 2.7, 3.11, 3.12 or 3.13.

A NAME is a test module (test_binding, or tests/test_binding.py), a test
class in one (test_binding.WrongCalls) or a single test
(test_binding.WrongCalls.test_messages_and_traceback_entries). Ends with
the line "N passed, N failed" (", N skipped" when any were) and exits
non-zero when any test failed or erred.
"""
import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class CountingResult(unittest.TextTestResult):
    """Counts passes as well as failures, so that the summary can say both."""

    def __init__(self, *args, **kwargs):
        super(CountingResult, self).__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super(CountingResult, self).addSuccess(test)
        self.passed += 1


def test_name(name):
    """A test's dotted name, from a NAME as given (a file name of a test
    module becomes the module's name)."""
    if name.endswith('.py'):
        name = os.path.basename(name)[:-3]
    return name


def check_built():
    """Stops the run when the package has no module built yet."""
    import sysconfig
    import library
    suffix = sysconfig.get_config_var('EXT_SUFFIX') or '.so'
    module = os.path.join(library.__path__[0], 'speedup' + suffix)
    if not os.path.exists(module):
        sys.exit('tests/run.py: library.speedup is not built (no %s): build '
                 'it first with make' % os.path.relpath(module))


def load(loader, name):
    module = name.split('.')[0]
    if not os.path.exists(os.path.join(HERE, module + '.py')):
        sys.exit('tests/run.py: no test module %s in tests/' % module)
    try:
        return loader.loadTestsFromName(name)
    except AttributeError:
        sys.exit('tests/run.py: no test %s' % name)


def main(argv):
    parser = argparse.ArgumentParser(
        prog='tests/run.py', description=__doc__.split('\n')[0],
        epilog='NAME: a test module (test_binding, or '
               'tests/test_binding.py), a test class in one '
               '(test_binding.WrongCalls) or a single test '
               '(test_binding.WrongCalls.test_messages_and_traceback_entries).'
               ' SPEEDUP_BUILD_DIR=DIR runs the suite against the package '
               'built or installed in DIR.')
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument('-v', '--verbose', action='store_const', const=2,
                           dest='verbosity', default=1,
                           help='name every test as it runs')
    verbosity.add_argument('-q', '--quiet', action='store_const', const=0,
                           dest='verbosity', help='print only failures and '
                           'the summary')
    parser.add_argument('names', nargs='*', metavar='NAME',
                        help='the tests to run (default: all)')
    args = parser.parse_args(argv)
    # The suite's own `data` module (tests/data.py) is the host module that
    # library.speedup imports; the package is imported from the work tree.
    sys.path[:0] = [ROOT, HERE]
    # SPEEDUP_BUILD_DIR runs the suite against a build of the package made
    # elsewhere (make asan): that directory comes first.
    if os.environ.get('SPEEDUP_BUILD_DIR'):
        sys.path.insert(0, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))
    check_built()
    loader = unittest.TestLoader()
    names = [test_name(name) for name in args.names] or sorted(
        name[:-3] for name in os.listdir(HERE)
        if name.startswith('test_') and name.endswith('.py'))
    suite = unittest.TestSuite(load(loader, name) for name in names)
    runner = unittest.TextTestRunner(verbosity=args.verbosity,
                                     resultclass=CountingResult)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    summary = '%d passed, %d failed' % (result.passed, failed)
    if result.skipped:
        summary += ', %d skipped' % len(result.skipped)
    print(summary)
    return 1 if failed or not result.testsRun else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
