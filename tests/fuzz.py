"""A long differential campaign: library.speedup against its Python listing.

    python tests/fuzz.py --cases N --seed S [--jobs J]
    python tests/fuzz.py --seed S --case I      (replays one case)

under CPython 2.7, 3.11, 3.12 or 3.13, each against the listing that
interpreter reads. Runs cases 0 to N-1 of the campaign S (tests/cases.py
makes and compares them), then prints what it tried: counts by function and
outcome, by exception type and by profile, and every disagreement with the
seed and case index that reproduce it. Exits non-zero when any case
disagrees. `make fuzz CASES=N SEED=S` runs it; JOBS=J in the environment (or
--jobs) spreads the cases over J processes. The cases run in child
processes, so that a case that crashes the interpreter is reported (and the
campaign goes on) too. SPEEDUP_BUILD_DIR=DIR runs the campaign against the
package built or installed in DIR, as tests/run.py runs the suite.
"""
from __future__ import print_function

import argparse
import collections
import multiprocessing
import os
import pickle
import resource
import select
import signal
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), HERE]
# A build of the package made elsewhere comes first.
if os.environ.get('SPEEDUP_BUILD_DIR'):
    sys.path.insert(0, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))

import cases  # noqa: E402  (after the path is set)
import hosts  # noqa: E402
try:
    from library import speedup  # noqa: E402  (loaded once, for every child)
except ImportError as error:
    sys.exit('tests/fuzz.py: library.speedup does not import (%s): build it '
             'for this interpreter first; SPEEDUP_BUILD_DIR names a build '
             'made elsewhere' % error)

hosts.load_listing()

REPORTED = 20    # disagreements reported in full


class Tally(object):
    """What a run of cases tried, and the disagreements it met."""

    def __init__(self):
        self.outcomes = collections.Counter()     # (function, outcome)
        self.exceptions = collections.Counter()   # (function, type name)
        self.profiles = collections.Counter()     # (profile, outcome)
        self.allowed = collections.Counter()      # variations allowed
        self.disagreements = 0
        self.reports = []

    def add(self, result):
        function = result.function
        self.outcomes[function, result.outcome] += 1
        self.profiles[result.listing.built.profile, result.outcome] += 1
        if result.listing.exception is not None:
            self.exceptions[function,
                            type(result.listing.exception).__name__] += 1
        self.allowed.update(set(result.allowed))
        if result.differences:
            self.disagreements += 1
            if len(self.reports) < REPORTED:
                self.reports.append((result.index, result.report()))

    def merge(self, other):
        self.outcomes.update(other.outcomes)
        self.exceptions.update(other.exceptions)
        self.profiles.update(other.profiles)
        self.allowed.update(other.allowed)
        self.disagreements += other.disagreements
        self.reports = sorted(self.reports + other.reports)[:REPORTED]


def run_range(seed, start, stop, current):
    tally = Tally()
    for index in hosts.range_(start, stop):
        current.value = index
        tally.add(cases.run_case(seed, index))
    return tally


class Worker(object):
    """A child process running the cases start to stop-1. It sends back its
    tally when done; the index of the case it is running is kept in shared
    memory, so that a case that kills the process can be named."""

    def __init__(self, seed, start, stop):
        self.seed, self.start, self.stop = seed, start, stop
        self.current = multiprocessing.RawValue('l', start)
        read, write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read)
            status = 0
            try:
                tally = run_range(seed, start, stop, self.current)
                with os.fdopen(write, 'wb') as out:
                    pickle.dump(tally, out, 2)
            except BaseException:
                traceback.print_exc()
                status = 3
            os._exit(status)
        os.close(write)
        self.pipe = os.fdopen(read, 'rb')

    def finish(self):
        """(tally, None) from a worker that finished, or (None, the status
        of one that died)."""
        data = self.pipe.read()
        self.pipe.close()
        _, status = os.waitpid(self.pid, 0)
        if status == 0 and data:
            return pickle.loads(data), None
        return None, status


def campaign(seed, count, jobs):
    chunk = max(1, min(5000, count // (jobs * 8) or 1))
    queue = collections.deque((start, min(count, start + chunk))
                              for start in hosts.range_(0, count, chunk))
    total = Tally()
    crashes = []
    done = 0
    started = time.time()
    next_note = started + 10
    running = []
    while queue or running:
        while queue and len(running) < jobs:
            running.append(Worker(seed, *queue.popleft()))
        ready, _, _ = select.select([w.pipe for w in running], [], [])
        for worker in [w for w in running if w.pipe in ready]:
            running.remove(worker)
            tally, status = worker.finish()
            if tally is not None:
                total.merge(tally)
                done += worker.stop - worker.start
            else:
                index = worker.current.value
                crashes.append((index, status))
                done += index + 1 - worker.start
                if index + 1 < worker.stop:
                    queue.appendleft((index + 1, worker.stop))
        if time.time() >= next_note:
            next_note = time.time() + 10
            sys.stderr.write('  %d of %d cases, %d disagreeing, %.0f s\n' % (
                done, count, total.disagreements, time.time() - started))
    return total, sorted(crashes), time.time() - started


def table(title, counter, columns):
    rows = sorted(set(key[0] for key in counter))
    width = max(len(c) for c in columns) + 2
    cell = '%' + str(width) + 's'
    lines = [title, '  %-20s' % '' + ''.join(cell % c for c in columns) +
             cell % 'all']
    for row in rows:
        counts = [counter[row, c] for c in columns]
        lines.append('  %-20s' % row + ''.join(cell % n for n in counts) +
                     cell % sum(counts))
    return '\n'.join(lines)


def describe_status(status):
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        names = [n for n in dir(signal) if n.startswith('SIG') and
                 not n.startswith('SIG_') and getattr(signal, n) == number]
        return 'killed by %s' % (names[0] if names else 'signal %d' % number)
    return 'exited with status %d' % os.WEXITSTATUS(status)


def summary(seed, count, jobs, tally, crashes, elapsed):
    lines = ['%d cases of seed %d in %.1f s (%d process%s, %.0f cases/s)' % (
        count, seed, elapsed, jobs, '' if jobs == 1 else 'es',
        count / elapsed if elapsed else 0)]
    lines.append('Python %s, against %s and %s' % (
        sys.version.split()[0], os.path.relpath(speedup.__file__),
        os.path.relpath(hosts.LISTING)))
    lines.append(table('by function and outcome (as the listing saw it):',
                       tally.outcomes, ('returned', 'raised', 'binding')))
    lines.append(table('by profile:', tally.profiles,
                       ('returned', 'raised', 'binding')))
    names = sorted(set(name for _, name in tally.exceptions))
    by_type = collections.Counter()
    for (function, name), n in tally.exceptions.items():
        by_type[name, function] += n
    lines.append(table('exceptions raised, by type:', by_type,
                       cases.FUNCTIONS) if names else 'no exceptions raised')
    for name, n in sorted(tally.allowed.items()):
        lines.append('cases agreeing but for the %s: %d' % (name, n))
    lines.append('peak memory of a worker process: %.0f MiB' % (
        resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0))
    for index, status in crashes:
        lines.append('case %d of seed %d CRASHED: %s (replay: %s)' % (
            index, seed, describe_status(status),
            cases.replay_command(seed, index)))
    if tally.disagreements:
        lines.append('%d case%s DISAGREE; the first %d:' % (
            tally.disagreements, '' if tally.disagreements == 1 else 's',
            len(tally.reports)))
        lines += ['', '\n\n'.join(report for _, report in tally.reports)]
    elif crashes:
        lines.append('no disagreements, but %d crash%s (the counts above '
                     'leave out the cases before each crash in its batch)' % (
                         len(crashes), '' if len(crashes) == 1 else 'es'))
    else:
        lines.append('no disagreements: clean')
    return '\n'.join(lines)


def replay(seed, index):
    result = cases.run_case(seed, index)
    print(cases.build(seed, index).describe())
    print('listing: %s' % cases.describe_outcome(result.listing))
    print('module:  %s' % cases.describe_outcome(result.module))
    for name, outcome in (('listing', result.listing),
                          ('module', result.module)):
        print('%s host operations:' % name)
        for entry in outcome.log:
            print('  %r' % (entry,))
        if outcome.entries:
            print('%s traceback entries: %s' % (name, outcome.entries))
    if result.differences:
        print('DISAGREE:\n' + '\n'.join('  - ' + d
                                        for d in result.differences))
        return 1
    print('agree' + ''.join(' but for the %s' % name
                            for name in result.allowed))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--cases', type=int, default=100000)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--case', type=int, default=None,
                        help='replay this one case, showing its inputs and '
                             'both sides\' host operations')
    parser.add_argument('--jobs', type=int,
                        default=int(os.environ.get('JOBS') or 1))
    args = parser.parse_args(argv)
    if args.case is not None:
        return replay(args.seed, args.case)
    jobs = max(1, args.jobs)
    tally, crashes, elapsed = campaign(args.seed, args.cases, jobs)
    print(summary(args.seed, args.cases, jobs, tally, crashes, elapsed))
    return 1 if tally.disagreements or crashes else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
