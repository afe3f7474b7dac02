"""Reads power-system case files: the plain-text case format in which test
networks are commonly exchanged (version 2: a MATLAB-syntax file assigning
the matrices `mpc.bus`, `mpc.gen` and `mpc.branch`, one row per element).

    case = casefile.read('examples/cases/case118.m')
    net = casefile.network(case)       # nodes and line records for the plan

What the reader takes:
- `function mpc = NAME`, then assignments `mpc.FIELD = VALUE;` where VALUE
  is a number, a quoted string (in single or double quotes), a matrix
  `[...]` or a cell array `{...}` (cell arrays such as `mpc.bus_name` are
  skipped); `%` starts a comment, blank lines are skipped. A file that
  computes its data with other code is refused.
- In a matrix, values are separated by blanks, tabs or commas, and a row
  ends at `;` or at the end of a line (an empty row is no row); a row
  carries on over the next line after `...`.
- `mpc.version` must be '2' (version 1 files lay out their matrices
  otherwise and are refused); `mpc.baseMVA`, `mpc.bus`, `mpc.gen` and
  `mpc.branch` must be there; other fields (`mpc.gencost`, ...) are not
  read.

The columns read are named once, in BUS, GEN and BRANCH below (the format's
own names); rows need at least the columns of their matrix in the format
(bus 13, gen 10, branch 11).

What the DC model of the plan takes from them: a bus's demand Pd and its
shunt conductance Gs (the MW it draws at unit voltage, a demand that does
not grow); a generator's output Pg, status and Pmax; a branch's reactance x
times its tap ratio (a tap ratio of 0 means 1), of either sign but not 0 (a series capacitor's is
negative), its phase shift (as injections at its two ends), its ratings and
status. An in-service generator at an isolated bus is left out (Case.left_out).

Every problem with the file is a CaseError naming the file and the line:
"case.m:212: mpc.branch row has 9 columns, needs at least 11".
"""
import json
import math
import os
import re

import network as network_module
import portable
import powerflow

# sums of floats added in order, as 2.7 adds them (3.12's sum() compensates
# for rounding, and the flows would differ in their last bits)
sum = portable.sum_in_order  # noqa: A001


class Columns(object):
    """The columns of one of the format's matrices, by name: BUS.PD is the
    0-based index of the bus's demand; `required` of them must be there."""

    def __init__(self, names, required):
        self.names = names.split()
        self.required = required
        for index, name in enumerate(self.names):
            setattr(self, name, index)


BUS = Columns('BUS_I BUS_TYPE PD QD GS BS BUS_AREA VM VA BASE_KV ZONE VMAX '
              'VMIN', 13)
GEN = Columns('GEN_BUS PG QG QMAX QMIN VG MBASE GEN_STATUS PMAX PMIN', 10)
BRANCH = Columns('F_BUS T_BUS BR_R BR_X BR_B RATE_A RATE_B RATE_C TAP SHIFT '
                 'BR_STATUS ANGMIN ANGMAX PF QF PT QT', 11)
MATRICES = {'bus': BUS, 'gen': GEN, 'branch': BRANCH}
REFERENCE, ISOLATED = 3, 4
BUSES = ('bus', 'buses')
VERSION = '2'


class CaseError(ValueError):
    """A problem with a case file, at a line of it."""

    def __init__(self, path, line, message):
        ValueError.__init__(self, ('%s:%d: %s' % (path, line, message)) if line
                            else '%s: %s' % (path, message))
        self.path = path
        self.line = line
        self.message = message


class Bus(object):
    __slots__ = ('number', 'type', 'demand', 'shunt', 'line')

    def __init__(self, number, type, demand, line, shunt=0.0):
        self.number, self.type, self.demand, self.line = \
            number, type, demand, line
        self.shunt = shunt


class Generator(object):
    __slots__ = ('bus', 'output', 'in_service', 'pmax', 'line')

    def __init__(self, bus, output, in_service, pmax, line):
        self.bus, self.output, self.in_service, self.pmax, self.line = \
            bus, output, in_service, pmax, line


class Branch(object):
    """An in-service branch. `ckt` numbers the branches between the same two
    buses (in either direction) 1, 2, ... in file order; `reactance` is x
    times the tap ratio, as the DC power flow takes a transformer; `shift`
    its phase shift in degrees (SHIFT); `solved_flow` is the real flow Pf at
    the from end (column 14) in a case that has its power flow solved, else
    None."""

    __slots__ = ('from_bus', 'to_bus', 'ckt', 'reactance', 'rate_a',
                 'rate_b', 'solved_flow', 'line', 'shift')

    def __init__(self, from_bus, to_bus, ckt, reactance, rate_a, rate_b,
                 solved_flow, line, shift=0.0):
        self.from_bus, self.to_bus, self.ckt = from_bus, to_bus, ckt
        self.reactance, self.rate_a, self.rate_b = reactance, rate_a, rate_b
        self.solved_flow = solved_flow
        self.line = line
        self.shift = shift


class Case(object):
    """The parts of a case file the plan uses. `branches` holds the
    in-service branches only; `out_of_service` counts the others, and
    `switched_off` gives their (from bus, to bus, line); `generators` are
    those at buses that are not isolated, `left_out` the in-service ones at
    isolated buses."""

    def __init__(self, path, name, base_mva, buses, generators, branches,
                 out_of_service, switched_off=(), left_out=()):
        self.path = path
        self.name = name
        self.base_mva = base_mva
        self.buses = buses
        self.generators = generators
        self.branches = branches
        self.out_of_service = out_of_service
        self.switched_off = list(switched_off)
        self.left_out = list(left_out)

    def reference_bus(self):
        return [bus for bus in self.buses if bus.type == REFERENCE][0]


def read(path):
    """The case in the file at `path`; a CaseError for anything wrong with
    it, an unreadable file included."""
    try:
        with open(path, 'rb') as f:
            text = f.read()
    except IOError as e:
        raise CaseError(path, 0, 'cannot read the file: %s'
                        % (e.strerror or e))
    if portable.PY3:
        # the text as 2.7 reads it, a byte a character: any file reads, and
        # what is not a case file says so as it does there
        text = text.decode('latin-1')
    return parse(text, path)


def parse(text, path='<case>'):
    fields, name = _statements(text, path)
    last = text.count('\n') + 1
    for field in ('baseMVA', 'bus', 'gen', 'branch'):
        if field not in fields:
            raise CaseError(path, last, 'not a case file: no mpc.%s in it'
                            % field)
    if 'version' not in fields:
        raise CaseError(path, fields['baseMVA'][0], "no mpc.version: the "
                        "reader takes version %s case files (mpc.version = "
                        "'%s';)" % (VERSION, VERSION))
    version_line, version = fields['version']
    if version not in (VERSION, float(VERSION)):
        raise CaseError(path, version_line, 'mpc.version is %s: the reader '
                        'takes version %s case files only (version 1 lays '
                        'out its matrices otherwise)'
                        % (_show(str(version)), VERSION))
    base_line, base_mva = fields['baseMVA']
    if not isinstance(base_mva, float) or not base_mva > 0:
        raise CaseError(path, base_line, 'mpc.baseMVA must be a positive '
                        'number')

    buses = []
    numbers = {}
    for line, row in _matrix(fields, 'bus', path):
        number = _integer(row[BUS.BUS_I], path, line, 'bus number')
        if number in numbers:
            raise CaseError(path, line, 'bus %d appears twice (first at line '
                            '%d)' % (number, numbers[number].line))
        bus = Bus(number, _integer(row[BUS.BUS_TYPE], path, line, 'bus type'),
                  _finite(row[BUS.PD], path, line,
                          'bus %d: demand Pd' % number), line,
                  _finite(row[BUS.GS], path, line,
                          'bus %d: shunt conductance Gs' % number))
        numbers[number] = bus
        if bus.type != ISOLATED:
            buses.append(bus)
    references = [bus for bus in buses if bus.type == REFERENCE]
    if len(references) != 1:
        raise CaseError(path, fields['bus'][0], 'needs exactly one reference '
                        'bus (type 3), has %d' % len(references))

    generators = []
    left_out = []
    for line, row in _matrix(fields, 'gen', path):
        bus = _bus(numbers, row[GEN.GEN_BUS], path, line, 'generator')
        generator = Generator(
            bus.number, _finite(row[GEN.PG], path, line,
                                'generator output Pg'),
            row[GEN.GEN_STATUS] > 0,
            _finite(row[GEN.PMAX], path, line, 'generator Pmax'), line)
        if bus.type != ISOLATED:
            generators.append(generator)
        elif generator.in_service:
            left_out.append(generator)

    branches = []
    circuits = {}
    switched_off = []
    for line, row in _matrix(fields, 'branch', path):
        ends = [_bus(numbers, row[column], path, line, 'branch')
                for column in (BRANCH.F_BUS, BRANCH.T_BUS)]
        where = 'branch %d-%d' % (ends[0].number, ends[1].number)
        if not row[BRANCH.BR_STATUS] > 0:
            switched_off.append((ends[0].number, ends[1].number, line))
            continue
        for end in ends:
            if end.type == ISOLATED:
                raise CaseError(path, line, 'in-service branch at isolated '
                                'bus %d' % end.number)
        if ends[0] is ends[1]:
            raise CaseError(path, line, 'branch from bus %d to itself'
                            % ends[0].number)
        x = _finite(row[BRANCH.BR_X], path, line, '%s: reactance x' % where)
        # a tap ratio of 0 in the file means 1: a line, not a transformer
        tap = _finite(row[BRANCH.TAP], path, line, '%s: tap ratio' % where) \
            or 1.0
        reactance = x * tap
        if not 0 < abs(reactance) < float('inf'):
            raise CaseError(path, line, '%s has a reactance of %r (x %r times '
                            'the tap ratio %r%s): the DC power flow needs a '
                            'finite one other than 0' % (
                                where, reactance, x, tap,
                                ', 0 in the file' if not row[BRANCH.TAP]
                                else ''))
        shift = _finite(row[BRANCH.SHIFT], path, line,
                        '%s: phase shift' % where)
        for column in (BRANCH.RATE_A, BRANCH.RATE_B):
            if not 0 <= row[column] < float('inf'):
                raise CaseError(path, line, 'rating in column %d must be 0 '
                                '(unlimited) or positive, is %r'
                                % (column + 1, row[column]))
        pair = frozenset(end.number for end in ends)
        circuits[pair] = circuits.get(pair, 0) + 1
        branches.append(Branch(
            ends[0].number, ends[1].number, circuits[pair], reactance,
            row[BRANCH.RATE_A], row[BRANCH.RATE_B],
            row[BRANCH.PF] if len(row) > BRANCH.PF else None, line, shift))
    if not branches:
        raise CaseError(path, fields['branch'][0], 'no branch in service')
    return Case(path, name, base_mva, buses, generators, branches,
                len(switched_off), switched_off, left_out)


# What the plan adds to a case's branches: the case format has ratings but
# no lump sizes, security adjustments or growth.
HEADROOM = 1.25
UNRATED = 'flow'    # how a line rated 0 is rated: from its flow, or a MW


def lump_size(capacity):
    """The size of one augmentation of a line of this capacity (MW), as the
    example's synthetic networks have it. A float, as every capacity of the
    plan: calc_xcount divides the capacity added by it, which for two ints
    gives the floor on 2.7 and the true quotient on Python 3."""
    return 50.0 if capacity < 200 else 100.0 if capacity < 600 else 200.0


def network(case, growth=0.02, unrated=UNRATED):
    """The example host's network for a case: a node for every bus that is
    not isolated, numbered by its bus number, with its demand Pd growing by
    `growth` a year (and its shunt conductance Gs, at unit voltage, a
    demand that does not grow), and a line record for every in-service
    branch.

    - Generation: the shares of the in-service generators' output Pg (of
      their Pmax when no generator has an output), summed by bus; generation
      follows demand in these shares.
    - Line identifier: (from bus, to bus, circuit), the circuit numbering the
      branches between the same two buses 1, 2, ... in file order.
    - Reactance: x times the tap ratio, either sign; shift: the phase shift
      in radians times baseMVA, the flow function's units.
    - cts_rating is rateA, st_rating rateB (rateA where rateB is 0); dupe is
      1.0, each circuit being a record of its own.
    - A rating of 0 means unlimited in the case format. A line with rateA 0
      is given a made-up rating (line.made_up) for both ratings: with
      `unrated` 'flow', HEADROOM times its base-year flow, rounded up to
      10 MW (at least 10 MW); with a number, that many MW. (The plan needs
      a capacity to augment; a line rated without limit would never be
      augmented, and the 118-bus case rates none of its lines.)
    - Lump size by capacity (lump_size), security adjustment 5% of the
      capacity (rounded to 0.1 MW).

    A bus that no in-service branch joins to the reference bus is a
    CaseError naming it and, if there is one, an out-of-service branch that
    would join its island.
    """
    _connected(case)
    output = [(g.bus, g.output) for g in case.generators if g.in_service]
    if not sum(value for _, value in output) > 0:
        output = [(g.bus, g.pmax) for g in case.generators if g.in_service]
    total = sum(value for _, value in output)
    if not total > 0:
        raise CaseError(case.path, case.generators[0].line if case.generators
                        else 0, 'no generation in service')
    shares = {}
    for bus, value in output:
        shares[bus] = shares.get(bus, 0.0) + value / total
    reference = case.reference_bus().number
    nodes = []
    for bus in case.buses:
        nodes.append(network_module.Node(bus.number, str(bus.number),
                                         bus.demand, growth,
                                         shares.get(bus.number, 0.0),
                                         bus.shunt))
    # the shares must sum to exactly 1 for the network's check
    first = [n for n in nodes if n.generation > 0][0]
    first.generation += 1.0 - sum(node.generation for node in nodes)

    lines = []
    for branch in case.branches:
        cts = branch.rate_a
        st = branch.rate_b or branch.rate_a
        lines.append(network_module.Line(
            branch.from_bus, branch.to_bus, branch.ckt, branch.reactance,
            st, cts, 1.0, 0.0, 0.0,
            math.radians(branch.shift) * case.base_mva, not cts))
    net = network_module.Network(nodes, lines, case.path, slack=reference,
                                 ordered=True, checked=False, words=BUSES)
    factor = net.factor()
    made_up = [line for line in lines if line.made_up]
    if made_up and unrated == 'flow':
        base = net.base_flows(factor, 0)
        for line in made_up:
            line.st_rating = line.cts_rating = max(
                10.0, _round_up(abs(base[line.line_id]) * HEADROOM, 10.0))
    else:
        for line in made_up:
            line.st_rating = line.cts_rating = float(unrated)
    for line in lines:
        capacity = line.st_rating * line.dupe
        line.lumpiness = lump_size(capacity)
        # (a half rounded away from zero, as on 2.7: 5% of 185 MW is 9.3)
        line.security_adjust = portable.round_half_away(0.05 * capacity, 1)
    net.check()
    net.refresh()
    net.unrated = len(made_up)
    net.lump_rule = network_module.LUMP_RULE
    net.margin_rule = '5% of capacity'
    return net


def _connected(case):
    """Raises a CaseError naming a bus that no in-service branch joins to
    the reference bus, the buses of its island, and an out-of-service branch
    that would join the island to the rest (if one would)."""
    neighbours = dict((bus.number, []) for bus in case.buses)
    for branch in case.branches:
        neighbours[branch.from_bus].append(branch.to_bus)
        neighbours[branch.to_bus].append(branch.from_bus)

    def island(start):
        seen = set([start])
        todo = [start]
        while todo:
            for other in neighbours[todo.pop()]:
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return seen

    main = island(case.reference_bus().number)
    if len(main) == len(neighbours):
        return
    apart = min(number for number in neighbours if number not in main)
    cut = sorted(island(apart))
    islands = 1
    rest = set(neighbours) - main - set(cut)
    while rest:
        rest -= island(min(rest))
        islands += 1
    shown = ', '.join(str(n) for n in cut[:5]) + (', ...' if len(cut) > 5
                                                  else '')
    joins = [(f, t, line) for f, t, line in case.switched_off
             if (f in cut) != (t in cut) and (f in main or t in main)] or \
        [(f, t, line) for f, t, line in case.switched_off
         if (f in cut) != (t in cut)]
    if joins:
        f, t, line = joins[0]
        how = 'the out-of-service branch %d-%d (line %d) would join it' \
            % (f, t, line)
    else:
        how = 'no branch in the file would join it'
    raise CaseError(case.path, 0, 'bus %d is not connected to the reference '
                    'bus (an island of %d bus%s: %s%s); %s'
                    % (apart, len(cut), '' if len(cut) == 1 else 'es', shown,
                       '' if islands == 1 else '; %d islands in all'
                       % islands, how))


def _round_up(value, step):
    return step * -(-value // step)


_FIELD = re.compile(r'mpc\.(\w+)\s*=\s*(.*)$', re.S)
_FUNCTION = re.compile(r'function\s+(?:\w+\s*=\s*)?(\w+)\s*$')


def _lines(text, path):
    """(line number, text) of every line, comments and `...` continuations
    taken out; a continued line counts as the line it starts on."""
    if '\0' in text:
        raise CaseError(path, text[:text.index('\0')].count('\n') + 1,
                        'not a case file: binary data')
    pending = None
    for number, raw in enumerate(text.split('\n'), 1):
        code = _uncomment(raw.rstrip('\r'))
        continued = code.rstrip().endswith('...')
        if continued:
            code = code.rstrip()[:-3] + ' '
        if pending is not None:
            code = pending[1] + code
            number = pending[0]
        if continued:
            pending = (number, code)
            continue
        pending = None
        yield number, code
    if pending is not None:
        yield pending


def _uncomment(line):
    """The line up to a `%` outside a quoted string."""
    if '%' not in line:
        return line
    quote = None
    for i, char in enumerate(line):
        if char == quote:
            quote = None
        elif quote is None and char in '\'"':
            quote = char
        elif char == '%' and quote is None:
            return line[:i]
    return line


def _statements(text, path):
    """The case's fields: {name: (line, value)}, a matrix's value being its
    rows as [(line, [text of each value])]; and the function's name."""
    fields = {}
    name = None
    lines = _lines(text, path)
    for number, code in lines:
        code = code.strip()
        if not code:
            continue
        match = _FUNCTION.match(code)
        if match and name is None and not fields:
            name = match.group(1)
            continue
        match = _FIELD.match(code)
        if not match:
            raise CaseError(path, number, 'not a case file: expected '
                            '"mpc.NAME = ...", found %s' % _show(code))
        field, value = match.group(1), match.group(2).strip()
        if value.startswith('['):
            value = _rows(value[1:], number, lines, path, ']', field)
        elif value.startswith('{'):
            _rows(value[1:], number, lines, path, '}', field)
            continue
        else:
            value = _scalar(value, number, path, field)
        if field in fields:
            raise CaseError(path, number, 'mpc.%s is assigned twice (first at '
                            'line %d)' % (field, fields[field][0]))
        fields[field] = (number, value)
    return fields, name


def _rows(text, start, lines, path, close, field):
    """The rows of a matrix or cell array whose opening bracket ended
    `text`, reading on through `lines` to the closing bracket."""
    rows = []
    number = start
    while True:
        end = text.find(close)
        body = text if end < 0 else text[:end]
        for part in body.split(';'):
            values = part.replace(',', ' ').split()
            if values:
                rows.append((number, values))
        if end >= 0:
            rest = text[end + 1:].strip()
            if rest.startswith(';'):
                rest = rest[1:].strip()
            if rest:
                raise CaseError(path, number, 'unexpected %s after the end '
                                'of mpc.%s' % (_show(rest), field))
            return rows
        try:
            number, text = next(lines)
        except StopIteration:
            raise CaseError(path, start, 'mpc.%s: no closing "%s" before the '
                            'end of the file' % (field, close))


def _scalar(value, number, path, field):
    if not value.endswith(';'):
        raise CaseError(path, number, 'mpc.%s: expected ";" at the end' % field)
    value = value[:-1].strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in '\'"':
        return value[1:-1]
    return _float(value, path, number, 'mpc.%s' % field)


def _matrix(fields, field, path):
    """(line, row of floats) of a numeric matrix, each row at least as long
    as the format's columns of it, all rows as long as each other."""
    start, rows = fields[field]
    if not isinstance(rows, list):
        raise CaseError(path, start, 'mpc.%s must be a matrix' % field)
    width = None
    for line, values in rows:
        if len(values) < MATRICES[field].required:
            raise CaseError(path, line, 'mpc.%s row has %d column%s, needs at '
                            'least %d' % (field, len(values),
                                          '' if len(values) == 1 else 's',
                                          MATRICES[field].required))
        if width is not None and len(values) != width:
            raise CaseError(path, line, 'mpc.%s row has %d columns, the rows '
                            'before it %d' % (field, len(values), width))
        width = len(values)
        try:
            yield line, list(map(float, values))
        except ValueError:
            yield line, [_float(v, path, line, 'mpc.%s' % field)
                         for v in values]


def _float(text, path, line, where):
    try:
        return float(text)
    except ValueError:
        raise CaseError(path, line, '%s: %s is not a number'
                        % (where, _show(text)))


def _integer(value, path, line, what):
    if not (abs(value) < float('inf') and value == int(value)):
        raise CaseError(path, line, '%s %r is not a whole number'
                        % (what, value))
    return int(value)


def _finite(value, path, line, what):
    if not abs(value) < float('inf'):
        raise CaseError(path, line, '%s must be a finite number, is %r'
                        % (what, value))
    return value


def _bus(numbers, value, path, line, what):
    number = _integer(value, path, line, 'bus number')
    if number not in numbers:
        raise CaseError(path, line, '%s at bus %d, which mpc.bus does not '
                        'have' % (what, number))
    return numbers[number]


def _show(text):
    text = text.strip()
    return repr(text if len(text) <= 40 else text[:37] + '...')


def shipped_case(path):
    """The settings beside a shipped case file (the .json of the same name)
    and the network of the case with the plan's demand growth."""
    with open(os.path.splitext(path)[0] + '.json') as f:
        settings = json.load(f)
    return settings, network(read(path), settings['plan']['demand_growth'])
