"""Reads power-system case files: the plain-text case format in which test
networks are commonly exchanged (version 2: a MATLAB-syntax file assigning
the matrices `mpc.bus`, `mpc.gen` and `mpc.branch`, one row per element).

    case = casefile.read('examples/cases/case118.m')
    net = casefile.network(case)       # nodes and line records for the plan

What the reader takes:
- `function mpc = NAME`, then assignments `mpc.FIELD = VALUE;` where VALUE
  is a number, a quoted string, a matrix `[...]` or a cell array `{...}`
  (cell arrays such as `mpc.bus_name` are skipped); `%` starts a comment,
  blank lines are skipped. A file that computes its data with other code is
  refused.
- In a matrix, values are separated by blanks, tabs or commas, and a row
  ends at `;` or at the end of a line (an empty row is no row); a row
  carries on over the next line after `...`.
- `mpc.baseMVA`, `mpc.bus`, `mpc.gen` and `mpc.branch` must be there; other
  fields (`mpc.gencost`, ...) are not read.

Columns read (1-based, as in the files): bus 1 number, 2 type (3 the
reference bus, 4 isolated), 3 demand Pd (MW); gen 1 bus, 2 output Pg (MW),
8 status, 9 Pmax; branch 1 from bus, 2 to bus, 4 reactance x (per unit),
6 rateA, 7 rateB, 9 tap ratio, 11 status. Rows need at least the columns of
their matrix in the format (bus 13, gen 10, branch 11).

Every problem with the file is a CaseError naming the file and the line:
"case.m:212: mpc.branch row has 9 columns, needs at least 11".
"""
import json
import os
import re

import network as network_module
import powerflow

BUS_COLUMNS = 13
GEN_COLUMNS = 10
BRANCH_COLUMNS = 11
MATRICES = {'bus': BUS_COLUMNS, 'gen': GEN_COLUMNS, 'branch': BRANCH_COLUMNS}
REFERENCE, ISOLATED = 3, 4
BUSES = ('bus', 'buses')


class CaseError(ValueError):
    """A problem with a case file, at a line of it."""

    def __init__(self, path, line, message):
        ValueError.__init__(self, ('%s:%d: %s' % (path, line, message)) if line
                            else '%s: %s' % (path, message))
        self.path = path
        self.line = line
        self.message = message


class Bus(object):
    __slots__ = ('number', 'type', 'demand', 'line')

    def __init__(self, number, type, demand, line):
        self.number, self.type, self.demand, self.line = \
            number, type, demand, line


class Generator(object):
    __slots__ = ('bus', 'output', 'in_service', 'pmax', 'line')

    def __init__(self, bus, output, in_service, pmax, line):
        self.bus, self.output, self.in_service, self.pmax, self.line = \
            bus, output, in_service, pmax, line


class Branch(object):
    """An in-service branch. `ckt` numbers the branches between the same two
    buses (in either direction) 1, 2, ... in file order; `reactance` is x
    times the tap ratio, as the DC power flow takes a transformer;
    `solved_flow` is the real flow Pf at the from end (column 14) in a case
    that has its power flow solved, else None."""

    __slots__ = ('from_bus', 'to_bus', 'ckt', 'reactance', 'rate_a',
                 'rate_b', 'solved_flow', 'line')

    def __init__(self, from_bus, to_bus, ckt, reactance, rate_a, rate_b,
                 solved_flow, line):
        self.from_bus, self.to_bus, self.ckt = from_bus, to_bus, ckt
        self.reactance, self.rate_a, self.rate_b = reactance, rate_a, rate_b
        self.solved_flow = solved_flow
        self.line = line


class Case(object):
    """The parts of a case file the plan uses. `branches` holds the
    in-service branches only; `out_of_service` counts the others."""

    def __init__(self, path, name, base_mva, buses, generators, branches,
                 out_of_service):
        self.path = path
        self.name = name
        self.base_mva = base_mva
        self.buses = buses
        self.generators = generators
        self.branches = branches
        self.out_of_service = out_of_service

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
    return parse(text, path)


def parse(text, path='<case>'):
    fields, name = _statements(text, path)
    last = text.count('\n') + 1
    for field in ('baseMVA', 'bus', 'gen', 'branch'):
        if field not in fields:
            raise CaseError(path, last, 'not a case file: no mpc.%s in it'
                            % field)
    base_line, base_mva = fields['baseMVA']
    if not isinstance(base_mva, float) or not base_mva > 0:
        raise CaseError(path, base_line, 'mpc.baseMVA must be a positive '
                        'number')

    buses = []
    numbers = {}
    for line, row in _matrix(fields, 'bus', path):
        number = _integer(row[0], path, line, 'bus number')
        if number in numbers:
            raise CaseError(path, line, 'bus %d appears twice (first at line '
                            '%d)' % (number, numbers[number].line))
        bus = Bus(number, _integer(row[1], path, line, 'bus type'),
                  _finite(row[2], path, line, 'bus %d: demand Pd' % number),
                  line)
        numbers[number] = bus
        if bus.type != ISOLATED:
            buses.append(bus)
    references = [bus for bus in buses if bus.type == REFERENCE]
    if len(references) != 1:
        raise CaseError(path, fields['bus'][0], 'needs exactly one reference '
                        'bus (type 3), has %d' % len(references))

    generators = []
    for line, row in _matrix(fields, 'gen', path):
        bus = _bus(numbers, row[0], path, line, 'generator')
        generators.append(Generator(
            bus.number, _finite(row[1], path, line, 'generator output Pg'),
            row[7] > 0, _finite(row[8], path, line, 'generator Pmax'), line))

    branches = []
    circuits = {}
    out_of_service = 0
    for line, row in _matrix(fields, 'branch', path):
        ends = [_bus(numbers, row[i], path, line, 'branch') for i in (0, 1)]
        if not row[10] > 0:
            out_of_service += 1
            continue
        for end in ends:
            if end.type == ISOLATED:
                raise CaseError(path, line, 'in-service branch at isolated '
                                'bus %d' % end.number)
        if ends[0] is ends[1]:
            raise CaseError(path, line, 'branch from bus %d to itself'
                            % ends[0].number)
        tap = row[8] or 1.0
        reactance = row[3] * tap
        if not reactance > 0 or reactance == float('inf'):
            raise CaseError(path, line, 'branch %d-%d needs a positive '
                            'reactance for the DC power flow (x %r, tap '
                            'ratio %r)' % (ends[0].number, ends[1].number,
                                           row[3], row[8]))
        for column, rating in ((6, row[5]), (7, row[6])):
            if not 0 <= rating < float('inf'):
                raise CaseError(path, line, 'rating in column %d must be 0 '
                                '(unlimited) or positive, is %r'
                                % (column, rating))
        pair = frozenset(end.number for end in ends)
        circuits[pair] = circuits.get(pair, 0) + 1
        branches.append(Branch(ends[0].number, ends[1].number, circuits[pair],
                               reactance, row[5], row[6],
                               row[13] if len(row) > 13 else None, line))
    if not branches:
        raise CaseError(path, fields['branch'][0], 'no branch in service')
    return Case(path, name, base_mva, buses, generators, branches,
                out_of_service)


# What the plan adds to a case's branches: the case format has ratings but
# no lump sizes, security adjustments or growth.
HEADROOM = 1.25


def lump_size(capacity):
    """The size of one augmentation of a line of this capacity (MW), as the
    example's synthetic networks have it."""
    return 50.0 if capacity < 200 else 100.0 if capacity < 600 else 200.0


def network(case, growth=0.02):
    """The example host's network for a case: a node for every bus that is
    not isolated, numbered by its bus number, with its demand Pd growing by
    `growth` a year, and a line record for every in-service branch.

    - Generation: the shares of the in-service generators' output Pg (of
      their Pmax when no generator has an output), summed by bus; generation
      follows demand in these shares.
    - Line identifier: (from bus, to bus, circuit), the circuit numbering the
      branches between the same two buses 1, 2, ... in file order.
    - cts_rating is rateA, st_rating rateB (rateA where rateB is 0); dupe is
      1.0, each circuit being a record of its own.
    - A rating of 0 means unlimited in the case format. A line with rateA 0
      is given a rating from its base-year flow: HEADROOM times the flow,
      rounded up to 10 MW (at least 10 MW), for both ratings. (The plan
      needs a capacity to augment; a line rated without limit would never be
      augmented, and the 118-bus case rates none of its lines.)
    - Lump size by capacity (lump_size), security adjustment 5% of the
      capacity (rounded to 0.1 MW).
    """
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
                                         shares.get(bus.number, 0.0)))
    # the shares must sum to exactly 1 for the network's check
    first = [n for n in nodes if n.generation > 0][0]
    first.generation += 1.0 - sum(node.generation for node in nodes)

    lines = []
    for branch in case.branches:
        cts = branch.rate_a
        st = branch.rate_b or branch.rate_a
        lines.append(network_module.Line(
            branch.from_bus, branch.to_bus, branch.ckt, branch.reactance,
            st, cts, 1.0, 0.0, 0.0))
    unrated = [line for line in lines if not line.cts_rating]
    if unrated:
        bare = network_module.Network(nodes, lines, case.path,
                                      slack=reference, ordered=True,
                                      checked=False, words=BUSES)
        base = powerflow.flows(bare.factor(), bare.injections(0))
        for line in unrated:
            rating = max(10.0, _round_up(abs(base[line.line_id]) * HEADROOM,
                                         10.0))
            line.st_rating = line.cts_rating = rating
    for line in lines:
        capacity = line.st_rating * line.dupe
        line.lumpiness = lump_size(capacity)
        line.security_adjust = round(0.05 * capacity, 1)
    net = network_module.Network(nodes, lines, case.path, slack=reference,
                                 ordered=True, words=BUSES)
    net.unrated = len(unrated)
    return net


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
    quoted = False
    for i, char in enumerate(line):
        if char == "'":
            quoted = not quoted
        elif char == '%' and not quoted:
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
    if len(value) >= 2 and value[0] == value[-1] == "'":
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
        if len(values) < MATRICES[field]:
            raise CaseError(path, line, 'mpc.%s row has %d column%s, needs at '
                            'least %d' % (field, len(values),
                                          '' if len(values) == 1 else 's',
                                          MATRICES[field]))
        if width is not None and len(values) != width:
            raise CaseError(path, line, 'mpc.%s row has %d columns, the rows '
                            'before it %d' % (field, len(values), width))
        width = len(values)
        yield line, [_float(v, path, line, 'mpc.%s' % field) for v in values]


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
