"""A long differential campaign: library.speedup against its Python listing.

    python2.7 tests/fuzz.py --cases N --seed S [--jobs J]
    python2.7 tests/fuzz.py --seed S --case I      (replays one case)

Runs cases 0 to N-1 of the campaign S (tests/cases.py makes and compares
them), then prints what it tried: counts by function and outcome, by
exception type and by profile, and every disagreement with the seed and case
index that reproduce it. Exits non-zero when any case disagrees. `make fuzz
CASES=N SEED=S` runs it; JOBS=J in the environment (or --jobs) spreads the
cases over J processes.
"""
import argparse
import collections
import multiprocessing
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), HERE]

import cases  # noqa: E402  (after the path is set)

REPORTED = 20    # disagreements reported in full


class Tally(object):
    """What a run of cases tried, and the disagreements it met."""

    def __init__(self):
        self.outcomes = collections.Counter()     # (function, outcome)
        self.exceptions = collections.Counter()   # (function, type name)
        self.profiles = collections.Counter()     # (profile, outcome)
        self.disagreements = 0
        self.reports = []

    def add(self, result):
        function = result.function
        self.outcomes[function, result.outcome] += 1
        self.profiles[result.listing.built.profile, result.outcome] += 1
        if result.listing.exception is not None:
            self.exceptions[function,
                            type(result.listing.exception).__name__] += 1
        if result.differences:
            self.disagreements += 1
            if len(self.reports) < REPORTED:
                self.reports.append((result.index, result.report()))

    def merge(self, other):
        self.outcomes.update(other.outcomes)
        self.exceptions.update(other.exceptions)
        self.profiles.update(other.profiles)
        self.disagreements += other.disagreements
        self.reports = sorted(self.reports + other.reports)[:REPORTED]


def run_range(job):
    seed, start, stop = job
    tally = Tally()
    for index in xrange(start, stop):
        tally.add(cases.run_case(seed, index))
    return tally


def campaign(seed, count, jobs):
    chunk = max(1, min(5000, count // (jobs * 8) or 1))
    work = [(seed, start, min(count, start + chunk))
            for start in xrange(0, count, chunk)]
    total = Tally()
    done = 0
    started = time.time()
    pool = multiprocessing.Pool(jobs) if jobs > 1 else None
    results = pool.imap(run_range, work) if pool else (run_range(w)
                                                       for w in work)
    next_note = started + 10
    for (_, start, stop), tally in zip(work, results):
        total.merge(tally)
        done += stop - start
        if time.time() >= next_note:
            next_note += 10
            sys.stderr.write('  %d of %d cases, %d disagreeing, %.0f s\n' % (
                done, count, total.disagreements, time.time() - started))
    if pool:
        pool.close()
        pool.join()
    return total, time.time() - started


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


def summary(seed, count, jobs, tally, elapsed):
    lines = ['%d cases of seed %d in %.1f s (%d process%s, %.0f cases/s)' % (
        count, seed, elapsed, jobs, '' if jobs == 1 else 'es',
        count / elapsed if elapsed else 0)]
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
    lines.append('peak memory of this process: %.0f MiB' % (
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
    if tally.disagreements:
        lines.append('%d case%s DISAGREE; the first %d:' % (
            tally.disagreements, '' if tally.disagreements == 1 else 's',
            len(tally.reports)))
        lines += ['', '\n\n'.join(report for _, report in tally.reports)]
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
    print('agree')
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
    tally, elapsed = campaign(args.seed, args.cases, jobs)
    print(summary(args.seed, args.cases, jobs, tally, elapsed))
    return 1 if tally.disagreements else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
