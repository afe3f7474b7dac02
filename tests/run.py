"""Runs the test suite: every tests/test_*.py, or the modules named.

Ends with the line "N passed, N failed" (", N skipped" when any were) and
exits non-zero when any test failed or erred.
"""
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


def main(argv):
    # The suite's own `data` module (tests/data.py) is the host module that
    # library.speedup imports; the package is imported from the work tree.
    sys.path[:0] = [ROOT, HERE]
    # SPEEDUP_BUILD_DIR runs the suite against a build of the package made
    # elsewhere (make asan): that directory comes first.
    if os.environ.get('SPEEDUP_BUILD_DIR'):
        sys.path.insert(0, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))
    loader = unittest.TestLoader()
    names = argv or sorted(name[:-3] for name in os.listdir(HERE)
                           if name.startswith('test_') and name.endswith('.py'))
    suite = unittest.TestSuite(loader.loadTestsFromName(name) for name in names)
    runner = unittest.TextTestRunner(verbosity=1, resultclass=CountingResult)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    summary = '%d passed, %d failed' % (result.passed, failed)
    if result.skipped:
        summary += ', %d skipped' % len(result.skipped)
    print(summary)
    return 1 if failed or not result.testsRun else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
