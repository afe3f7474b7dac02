"""Writes a synthetic case file of any size, to plan and profile the example
on a network as large as the biggest public ones, with what such networks
hold: series capacitors and three-winding transformers' star points
(negative reactances), phase-shifting transformers, shunt conductances,
branches rated 0 (unlimited), branches and generators out of service.

    python2.7 examples/synthetic_case.py 10000 /tmp/case10k.m

(or under Python 3, which writes the same case from the same seed)

writes the case and its settings beside it (/tmp/case10k.json), the access
request at a bus near the middle of the grid. Most buses lie on a grid
(WIDTH wide): every one joins the one below it and some the one to their
right, so the grid is connected whatever is taken out of service; the rest
hang off it in short radial spurs, as load buses do. That makes about 1.3
branches a bus, as in the public networks of 10,000 buses.
"""
import argparse
import json
import os
import sys

import portable

WIDTH = 40


def case_text(bus_count, seed=1):
    """The case file's text and the bus of its access request."""
    rnd = portable.Random(seed)        # the same case on 2.7 and 3.x
    round = portable.round_half_away    # as 2.7 rounds
    grid = bus_count * 7 // 10           # the rest: spurs, middle and star
    buses = []                           # [number, type, Pd, Gs]
    for number in range(1, grid + 1):
        demand = 0.0 if rnd.random() < 0.25 else round(rnd.uniform(5, 60), 1)
        shunt = round(rnd.uniform(0.5, 3.0), 2) if rnd.random() < 0.02 else 0.0
        buses.append([number, 1, demand, shunt])
    buses[0][1] = 3
    branches = []                        # [from, to, x, rateA, shift, status]

    def branch(f, t, x, status=1, shift=0.0):
        rating = 0.0 if rnd.random() < 0.1 else rnd.choice(
            (150.0, 250.0, 400.0, 600.0, 900.0))
        branches.append([f, t, x, rating, shift, status])

    extra = [grid]                       # the last bus number used

    def new_bus():
        extra[0] += 1
        buses.append([extra[0], 1, 0.0, 0.0])
        return extra[0]

    for index in range(grid):
        here = index + 1
        column = index % WIDTH
        pairs = []
        if column < WIDTH - 1 and index + 1 < grid and rnd.random() < 0.4:
            pairs.append(here + 1)
        if index + WIDTH < grid:
            pairs.append(here + WIDTH)
        for there in pairs:
            x = round(rnd.uniform(0.01, 0.12), 4)
            kind = rnd.random()
            if kind < 0.01 and extra[0] < bus_count:
                # a series capacitor compensating part of a line
                middle = new_bus()
                branch(here, middle, x)
                branch(middle, there, -round(x * rnd.uniform(0.3, 0.6), 4))
            elif kind < 0.02 and extra[0] + 1 < bus_count:
                # a three-winding transformer: a star point, one leg negative
                star, tertiary = new_bus(), new_bus()
                branch(here, star, round(rnd.uniform(0.05, 0.1), 4))
                branch(star, there, -round(rnd.uniform(0.002, 0.01), 4))
                branch(star, tertiary, round(rnd.uniform(0.1, 0.3), 4))
            elif kind < 0.025:
                branch(here, there, x, shift=rnd.choice((-6.0, -3.0, 3.0, 6.0)))
            else:
                branch(here, there, x)
            if rnd.random() < 0.01:
                branch(here, there, x, status=0)
    while extra[0] < bus_count:          # radial spurs for the rest
        here = rnd.randint(1, grid)
        for _ in range(rnd.choice((1, 1, 2, 3))):
            if extra[0] < bus_count:
                there = new_bus()
                buses[-1][2] = round(rnd.uniform(2, 30), 1)
                branch(here, there, round(rnd.uniform(0.02, 0.2), 4))
                here = there

    gens = []                            # [bus, Pg, status, Pmax]
    for number in rnd.sample(range(1, grid + 1), max(1, grid // 15)):
        pmax = round(rnd.uniform(100, 900), 0)
        gens.append([number, round(pmax * rnd.uniform(0.3, 0.9), 1),
                     0 if rnd.random() < 0.1 else 1, pmax])
    gens.append([1, 500.0, 1, 1000.0])

    out = ['function mpc = synthetic_%d' % bus_count,
           '%% a synthetic case of %d buses (examples/synthetic_case.py, '
           'seed %d)' % (bus_count, seed),
           "mpc.version = '2';", 'mpc.baseMVA = 100;', 'mpc.bus = [']
    out += ['\t%d\t%d\t%s\t0\t%s\t0\t1\t1\t0\t230\t1\t1.1\t0.9;'
            % (n, t, pd, gs) for n, t, pd, gs in buses]
    out += ['];', 'mpc.gen = [']
    out += ['\t%d\t%s\t0\t300\t-300\t1\t100\t%d\t%s\t0;'
            % (bus, pg, status, pmax) for bus, pg, status, pmax in gens]
    out += ['];', 'mpc.branch = [']
    out += ['\t%d\t%d\t0\t%s\t0\t%s\t0\t0\t0\t%s\t%d\t-360\t360;'
            % (f, t, x, rate, shift, status)
            for f, t, x, rate, shift, status in branches]
    out += ['];', '']
    return '\n'.join(out), grid // 2 + WIDTH // 2 + 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('buses', type=int)
    parser.add_argument('path')
    parser.add_argument('--seed', type=int, default=1)
    options = parser.parse_args(argv)
    if options.buses < 100:
        parser.error('a synthetic case needs at least 100 buses')
    text, target = case_text(options.buses, options.seed)
    with open(options.path, 'w') as f:
        f.write(text)
    settings = {
        'global_parameters': {'limit_offset': True, 'wacc': 0.07},
        'access_request': {'first_year': 2026, 'last_year': 2031,
                           'target_node': target, 'access_amount': 500.0},
        'plan': {'base_year': 2020, 'end_year': 2035, 'demand_growth': 0.02}}
    with open(os.path.splitext(options.path)[0] + '.json', 'w') as f:
        # (the separators given: 2.7's default ends its lines in a blank)
        json.dump(settings, f, indent=2, sort_keys=True,
                  separators=(',', ': '))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
