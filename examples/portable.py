"""What the example host and the benchmarks need to come out the same under
Python 2.7 and Python 3: random draws from a seed, and rounding.

- Random(seed) draws as Python 2.7's random.Random does. Both interpreters
  give the same random() from the same integer seed, but Python 3 picks
  choice(), sample() and randint() by other means (whole random bits), so a
  network generated from a seed would differ; here they are worked out from
  random() as 2.7 works them out. On 2.7 it is random.Random itself.
- round_half_away(x, digits) rounds a float as 2.7's round() does: the
  float's exact value to the nearest multiple of 10**-digits, halves away
  from zero (Python 3 rounds halves to even: round(9.25, 1) is 9.3 on 2.7,
  9.2 on 3.x). On 2.7 it is round itself.

- sum_in_order(values) adds floats one after the other, left to right, as
  sum() does up to 3.11 (3.12's sum() compensates for rounding, and gives
  other flows in their last bits, a -0.0000 turned 0.0000).

And the interpreter's own parts of the module: the listing it is held to,
and the file of the module built for it.
"""
import decimal
import math
import os
import random
import sys
import sysconfig
import types

PY3 = sys.version_info[0] >= 3

if PY3:
    class Random(random.Random):
        """random.Random with Python 2.7's choice, sample, randrange and
        randint: the same draws from the same seed."""

        def choice(self, seq):
            return seq[int(self.random() * len(seq))]

        def randrange(self, start, stop=None, step=1):
            if stop is None and step == 1 and start > 0:
                return int(self.random() * start)
            if step == 1 and stop is not None and stop > start:
                return int(start + int(self.random() * (stop - start)))
            return random.Random.randrange(self, start, stop, step)

        def randint(self, a, b):
            return self.randrange(a, b + 1)

        def sample(self, population, k):
            n = len(population)
            if not 0 <= k <= n:
                raise ValueError('sample larger than population')
            draw = self.random
            result = [None] * k
            setsize = 21
            if k > 5:
                setsize += 4 ** math.ceil(math.log(k * 3, 4))
            if n <= setsize or hasattr(population, 'keys'):
                pool = list(population)
                for i in range(k):
                    j = int(draw() * (n - i))
                    result[i] = pool[j]
                    pool[j] = pool[n - i - 1]
            else:
                try:
                    selected = set()
                    for i in range(k):
                        j = int(draw() * n)
                        while j in selected:
                            j = int(draw() * n)
                        selected.add(j)
                        result[i] = population[j]
                except (TypeError, KeyError):
                    if isinstance(population, list):
                        raise
                    return self.sample(tuple(population), k)
            return result

    _EXACT = decimal.Context(prec=1000)

    def round_half_away(x, digits=0):
        """round(x, digits) as Python 2.7 gives it, a float."""
        if not math.isfinite(x):
            return x
        exact = decimal.Decimal(x).quantize(
            decimal.Decimal(1).scaleb(-digits),
            rounding=decimal.ROUND_HALF_UP, context=_EXACT)
        return math.copysign(float(exact), x)
else:
    Random = random.Random
    round_half_away = round


if sys.version_info[:2] >= (3, 12):
    def sum_in_order(values, start=0):
        """sum(values, start) as 2.7 works it out: each value added to the
        total so far, in order, every step rounded."""
        total = start
        for value in values:
            total = total + value
        return total
else:
    sum_in_order = sum


def listing_path(root):
    """The Python listing that library.speedup is held to under the running
    interpreter: reference/speedup.py on 2.7, reference/speedup3.py (true
    division) on Python 3."""
    return os.path.join(root, 'reference',
                        'speedup3.py' if PY3 else 'speedup.py')


def load_source(name, path):
    """A new module `name` made by running the Python source file `path`
    (not entered in sys.modules): the listing, beside the module."""
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as f:
        code = compile(f.read(), path, 'exec')
    exec(code, module.__dict__)
    return module


def module_file(package_directory):
    """The file of library.speedup built for the running interpreter, in the
    package's directory: speedup.so on 2.7, speedup.cpython-3XX-...so on
    Python 3 (which would otherwise try a speedup.so built for 2.7)."""
    suffix = sysconfig.get_config_var('EXT_SUFFIX') or '.so'
    return os.path.join(package_directory, 'speedup' + suffix)
