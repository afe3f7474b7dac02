"""A smoke check of library.speedup under the interpreter running it: the
built module against the Python listing for that interpreter
(reference/speedup.py for Python 2, reference/speedup3.py for Python 3) on
a few small networks, with nothing but the standard library.

    python tests/interpreters.py [-v]

The package comes from SPEEDUP_BUILD_DIR when set (make interpreters sets
it to the interpreter's build/<key>-lib), else from the work tree. Each case calls the
module and a fresh copy of the listing alike and compares what they return
(values, their types and the order of the dict) or raise (the type, the
message, and the listing line of the module's traceback entry against the
listing's own innermost entry), and the calls on the host's objects that
log them. Ends with "N passed, N failed" and exits 1 on a failure; -v
names each case and what it came to.
"""
from __future__ import print_function

import linecache
import os
import sys
import traceback
import types

sys.dont_write_bytecode = True  # no __pycache__ in the work tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY3 = sys.version_info[0] >= 3
LISTING = os.path.join(ROOT, 'reference', 'speedup3.py' if PY3 else 'speedup.py')

# The host's `data` module, made here. With `headroom` set, get_settings
# lowers the recursion limit to `headroom` levels above the lowest it may
# set there (noting the depth it finds in `depths`), in its own frame, so
# that the rest of the call meets the limit a few levels above its own.
data = types.ModuleType('data')
data.settings = {'global_parameters': {'limit_offset': True, 'wacc': 0.07},
                 'access_request': {'first_year': 2020, 'last_year': 2025}}
data.headroom = None
data.depths = []

if PY3:
    thread_state = None
else:
    import ctypes
    thread_state = ctypes.pythonapi.PyThreadState_Get
    thread_state.restype = ctypes.c_void_p
    # 2.7's count of its recursion guard: the field after the thread
    # state's links to the next state, the interpreter and the frame
    DEPTH_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)


def get_settings():
    if data.headroom is not None:
        # the depth here, found with no frame of another function between
        if PY3:
            # as setrecursionlimit reports it when refusing a limit too low
            try:
                sys.setrecursionlimit(1)
                depth = None
            except RecursionError as exc:
                depth = int(str(exc).split('recursion depth ')[1].split(':')[0])
        else:
            depth = ctypes.c_int.from_address(thread_state() + DEPTH_OFFSET).value
        data.depths.append(depth)
        sys.setrecursionlimit(depth + 1 + data.headroom)
    return data.settings


data.get_settings = get_settings
sys.modules['data'] = data

sys.path.insert(0, ROOT)
if os.environ.get('SPEEDUP_BUILD_DIR'):
    sys.path.insert(0, os.path.abspath(os.environ['SPEEDUP_BUILD_DIR']))
from library import speedup  # noqa: E402

FUNCTIONS = ('calc_xcap', 'calc_xcount', 'get_adjusted_flows')
COUNT = 0


def fresh_listing():
    """A new copy of the listing, its code never run: Python 3.11 and later
    specialise a function's instructions once it has run a while, and some
    of the specialised calls enter no recursion guard."""
    global COUNT
    COUNT += 1
    name = 'speedup_listing_%d' % COUNT
    if PY3:
        module = types.ModuleType(name)
        module.__file__ = LISTING
        with open(LISTING) as f:
            code = compile(f.read(), LISTING, 'exec')
        exec(code, module.__dict__)
        return module
    import imp
    return imp.load_source(name, LISTING)


# ---------------------------------------------------------------------------
# Host objects

LOG = []


class Line(object):
    def __init__(self, from_node_id, to_node_id, ckt, rating=100.0, dupe=1.0):
        self.from_node_id, self.to_node_id, self.ckt = from_node_id, to_node_id, ckt
        self.st_rating = self.cts_rating = rating
        self.dupe = dupe

    def __repr__(self):
        return 'Line%r' % ((self.from_node_id, self.to_node_id, self.ckt),)


def note(*what):
    LOG.append(what)


def deep(levels, value):
    """The value, from `levels` frames further down."""
    return deep(levels - 1, value) if levels else value


class PropertyLine(Line):
    """A line whose ratings are read through Python code, five frames deep."""

    @property
    def st_rating(self):
        note('st_rating', self.ckt)
        return deep(3, self._rating)

    @st_rating.setter
    def st_rating(self, value):
        self._rating = value


class LoggingDict(dict):
    """A dict subclass whose reads, in Python, are logged."""

    def __getitem__(self, key):
        note('getitem', key)
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        note('get', key)
        return deep(2, dict.get(self, key, default))


class Flow(float):
    """A float subclass: arithmetic on it gives exact floats."""

    def __repr__(self):
        return 'Flow(%r)' % float(self)


L12, L23, L34 = (1, 2, 1), (2, 3, 1), (3, 4, 2)
BIG = 2 ** 70


def network(ids=(L12, L23, L34), mapping=dict, number=float, line=Line,
            security=None):
    """The arguments of the three functions over three lines: the second
    covered by its capacity, the others raised by lumps."""
    a, b, c = ids
    lines = [line(*a), line(*b), line(*c, rating=50.0, dupe=2.0)]
    lumpiness = mapping({a: number(50.0), b: number(25.0), c: number(30.0)})
    security_adjust = mapping({a: number(10.0), b: number(0.0), c: number(5.0)})
    if security is not None:
        security_adjust[c] = security
    flows = mapping({a: number(-130.0), b: number(40.0), c: number(160.0)})
    oldxcap = mapping({a: number(100.0)})
    # calc_xcount's old capacities: every line's, one of them unchanged
    old_capacities = mapping({a: number(100.0), b: number(100.0), c: number(100.0)})
    oldflows = mapping({a: number(-80.0), b: number(35.0)})
    return dict(lumpiness=lumpiness, security_adjust=security_adjust, lines=lines,
                flows=flows, oldxcap=oldxcap, oldflows=oldflows,
                old_capacities=old_capacities)


def xcap_args(net):
    return (net['lumpiness'], net['security_adjust'], net['lines'], net['flows'],
            net['oldxcap'])


def xcount_args(net, implementation):
    xcap = implementation.calc_xcap(net['lumpiness'], net['security_adjust'],
                                    net['lines'], net['flows'], net['old_capacities'])
    return (net['lumpiness'], net['security_adjust'], net['lines'],
            net['old_capacities'], xcap, net['oldflows'], net['flows'])


def adjusted_args(net, year=2022):
    unit = net['flows']

    def bf(b, node, amount):
        note('bf', b, node, amount)
        return unit
    return (None, net['oldflows'], data.settings, year, 3, 10.0, bf)


# ---------------------------------------------------------------------------
# Outcomes

def described(value):
    """What of a result is compared: a dict as its items in order, each
    value with its type; anything else with its type."""
    if isinstance(value, dict):
        return (type(value).__name__,
                [(k, repr(v), type(v).__name__) for k, v in value.items()])
    return (type(value).__name__, repr(value))


def read(path):
    with open(path) as f:
        return f.read()


def which_file(filename):
    """'listing' for the listing of this interpreter, whether itself (the
    module built in place names it through its link) or a copy installed
    beside the module; else the file's name."""
    if os.path.realpath(filename) == os.path.realpath(LISTING):
        return 'listing'
    if os.path.exists(filename) and read(filename) == read(LISTING):
        return 'listing'
    return filename


def entry_line(tb, module):
    """The file, line and text of the module's one traceback entry (module),
    or of the listing's innermost entry; None when there is none."""
    found = None
    for filename, line, name, _ in traceback.extract_tb(tb):
        if module and name.startswith('library.speedup.'):
            found = (which_file(filename), line,
                     linecache.getline(filename, line).strip())
        elif not module and os.path.abspath(filename) == os.path.abspath(LISTING):
            found = ('listing', line, linecache.getline(filename, line).strip())
    return found


def outcome(function, args, kwargs=None, module=False, after=None):
    """What the call returned or raised; `after` runs as soon as it ends.
    A call without keywords names its arguments one by one, as a host
    writes it: through *args, 2.7 would enter a recursion guard for the
    listing that it does not enter for a builtin."""
    del LOG[:]
    a = args
    try:
        try:
            if kwargs is not None:
                result = function(*args, **kwargs)
            elif len(a) == 5:
                result = function(a[0], a[1], a[2], a[3], a[4])
            else:
                result = function(a[0], a[1], a[2], a[3], a[4], a[5], a[6])
        finally:
            if after:
                after()
    except Exception:
        _, exc, tb = sys.exc_info()
        return ('raised', type(exc).__name__, str(exc), entry_line(tb, module),
                list(LOG))
    return ('returned', described(result), list(LOG))


PASSED, FAILED = [], []
VERBOSE = '-v' in sys.argv[1:]


def check(label, module_outcome, listing_outcome):
    if module_outcome == listing_outcome:
        PASSED.append(label)
        if VERBOSE:
            came_to = module_outcome[0]
            if came_to == 'raised':
                came_to += ' %s: %s, at %s' % (module_outcome[1], module_outcome[2],
                                               module_outcome[3][:2])
            print('ok %s: %s' % (label, ascii(came_to) if PY3 else came_to))
        return
    FAILED.append(label)
    print('FAIL %s:\n  module:  %r\n  listing: %r' % (label, module_outcome,
                                                   listing_outcome))


# The line of each function's definition: where the module reports a
# failure to bind its arguments, or to enter its frame at the recursion
# limit, which the listing's call reports with no entry of the listing.
DEFINITIONS = {'calc_xcount': 5, 'calc_xcap': 29, 'get_adjusted_flows': 65}


def at_definition(name, listing_outcome):
    """The listing's outcome with the module's entry at the function's
    definition where the listing has none."""
    if listing_outcome[0] != 'raised' or listing_outcome[3] is not None:
        return listing_outcome
    line = DEFINITIONS[name]
    entry = ('listing', line, linecache.getline(LISTING, line).strip())
    return listing_outcome[:3] + (entry,) + listing_outcome[4:]


def compare(label, name, make_args, kwargs=None, message=None):
    """The module's function and the listing's, each on arguments of their
    own from make_args(module or listing) (a host's objects are made
    anew). The module binds its arguments by rules of its own on every
    interpreter (the README's Arguments): a wrong call fails with a
    TypeError all the same, whose message is `message`, the module's own,
    in place of the listing's."""
    listing = fresh_listing()
    ours, theirs = getattr(speedup, name), getattr(listing, name)
    module_outcome = outcome(ours, make_args(speedup), kwargs, module=True)
    listing_outcome = at_definition(name, outcome(theirs, make_args(listing), kwargs))
    if message is not None and module_outcome[0] == listing_outcome[0] == 'raised':
        listing_outcome = listing_outcome[:2] + (message,) + listing_outcome[3:]
    check(label, module_outcome, listing_outcome)


def compare_all(label, **options):
    compare(label + ': calc_xcap', 'calc_xcap',
            lambda f: xcap_args(network(**options)))
    compare(label + ': calc_xcount', 'calc_xcount',
            lambda f: xcount_args(network(**options), f))
    compare(label + ': get_adjusted_flows', 'get_adjusted_flows',
            lambda f: adjusted_args(network(**options)))


# ---------------------------------------------------------------------------
# Recursion

# The messages of the guards the module's operations enter: a host
# function's own frame, a call, a comparison.
RECURSION_ERROR = 'RecursionError' if PY3 else 'RuntimeError'
GUARD_MESSAGES = ['maximum recursion depth exceeded' + context for context in (
    '', ' while calling a Python object', ' in comparison' if PY3 else ' in cmp')]


def compare_headroom(name, make_args, headroom):
    """The module has no frame and no recursion guard of its own: wherever
    the listing returns, the module returns the same; wherever the module
    fails, it is the recursion error of one of its operations' guards, at a
    line of the function's body. (The depths the host's code ran at are
    the listing's less its frame, and not compared.)"""
    saved = sys.getrecursionlimit()
    results = []
    for module in (True, False):
        implementation = speedup if module else fresh_listing()
        function = getattr(implementation, name)
        args = make_args(implementation)
        data.depths = []
        data.headroom = headroom

        def restore():
            data.headroom = None
            sys.setrecursionlimit(saved)
        results.append(outcome(function, args, module=module, after=restore))
    module_outcome, listing_outcome = results
    label = '%s, recursion limit %d levels above get_settings' % (name, headroom)
    if listing_outcome[0] == 'returned' or module_outcome[0] == 'returned':
        if listing_outcome[0] == 'returned':
            check(label, module_outcome, listing_outcome)
        else:
            check(label, module_outcome, module_outcome)
        return
    entry = module_outcome[3]
    ends = {'calc_xcount': 29, 'calc_xcap': 65, 'get_adjusted_flows': 10 ** 6}
    body = entry is not None and DEFINITIONS[name] < entry[1] < ends[name]
    in_guard = module_outcome[1] == RECURSION_ERROR and module_outcome[2] in GUARD_MESSAGES
    check(label, module_outcome, module_outcome if body and in_guard else listing_outcome)


# ---------------------------------------------------------------------------
# The cases

def main():
    print('Python %s: %s against %s' % (sys.version.split()[0], speedup.__file__,
                                         os.path.relpath(LISTING, ROOT)))
    compare_all('exact dicts')
    compare_all('dict subclass', mapping=LoggingDict)
    compare_all('float subclass', number=Flow)
    compare_all('int identifiers beyond 64 bits',
                ids=((BIG + 1, BIG + 2, 1), (BIG + 2, BIG + 3, 1), (-BIG, BIG, 2)))
    compare_all('security adjustment of 2**70', security=BIG)
    compare_all('ratings read by properties', line=PropertyLine)
    compare('outside the access years', 'get_adjusted_flows',
            lambda f: adjusted_args(network(), year=2030))

    # A lump of zero: the division at line 59 fails.
    def zero_lump(f):
        net = network()
        net['lumpiness'][L12] = 0.0
        return xcap_args(net)
    compare('a lump of zero', 'calc_xcap', zero_lump)

    # A quotient of lumps that is infinite: math.ceil of it.
    def infinite_lumps(f):
        net = network()
        net['lumpiness'][L12] = 1e-308
        net['flows'][L12] = -1e308
        return xcap_args(net)
    compare('an infinite count of lumps', 'calc_xcap', infinite_lumps)

    # Ints all through: the divisions at lines 18 and 24.
    def int_network(f):
        net = network()
        for key in ('lumpiness', 'security_adjust', 'flows', 'oldxcap', 'oldflows'):
            for line_id, value in list(net[key].items()):
                net[key][line_id] = int(value)
        return xcount_args(net, f)
    compare('ints at the divisions', 'calc_xcount', int_network)

    # Binding, by the module's own rules and in its own words: the count
    # judged before the keywords, and before any keyword that is wrong
    # every parameter after the positions looked up by its name.
    args = xcap_args(network())
    keyword = u'\udcff'
    shown = keyword if PY3 else '\\udcff'  # 2.7: ASCII, backslash escapes
    count = 'calc_xcap() takes exactly 5 positional arguments (%d given)'
    unexpected = "calc_xcap() got an unexpected keyword argument '%s'"
    bindings = [
        ('too many positional arguments', args + (1,), None, count % 6),
        ('too few', args[:2], None, count % 2),
        ('none', (), None, count % 0),
        ('all by keyword', (), dict(zip(['lumpiness', 'security_adjust', 'lines',
                                         'flows', 'oldxcap'], args)), None),
        ('an unexpected keyword', args, {'z': 1}, unexpected % 'z'),
        ('an unexpected keyword with one too few', args[:3], {'z': 1}, count % 3),
        ('a keyword that is a lone surrogate', args, {keyword: 1},
         unexpected % shown),
        ('a lone surrogate with one too few', args[:3], {keyword: 1}, count % 3),
        ('multiple values', args[:3], {'lines': 1, 'flows': 2, 'oldxcap': 3},
         "calc_xcap() got multiple values for keyword argument 'lines'"),
        ('a key that is no string', args, {1: 1},
         'calc_xcap() keywords must be strings'),
        ('a key that is no string with one too few', args[:3], {1: 1}, count % 3),
        ('a missing one among keywords', args[:1], {'oldxcap': 1, 'flows': 2},
         count % 1),
    ]
    for label, positional, kwargs, message in bindings:
        compare('binding, %s' % label, 'calc_xcap',
                lambda f, positional=positional: positional, kwargs or {},
                message=message)

    # The recursion limit lowered inside data.get_settings (and inside bf
    # for get_adjusted_flows), where the rest of the call meets it in the
    # host's Python code: the properties and the dict subclass's methods.
    for headroom in range(4):
        compare_headroom('calc_xcap', lambda f: xcap_args(
            network(mapping=LoggingDict, line=PropertyLine)), headroom)
        compare_headroom('calc_xcount', lambda f: xcount_args(
            network(mapping=LoggingDict, line=PropertyLine), f), headroom)

    print('%d passed, %d failed' % (len(PASSED), len(FAILED)))
    return 1 if FAILED else 0


if __name__ == '__main__':
    sys.exit(main())
