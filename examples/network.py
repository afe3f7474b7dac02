"""The example host's network: nodes, line records and the per-line data.

A network is read from two CSV files (nodes.csv and network.csv beside this
file), or generated for a given number of nodes with `synthetic`.

Nodes are numbered 1..N in the files and in the line identifiers; the flow
function takes 0-based node indexes (node number - 1). casefile.network makes
a network from a case file, its nodes numbered by their bus numbers.
"""
import csv

import portable
import powerflow

# sums of floats added in order, as 2.7 adds them (3.12's sum() compensates
# for rounding, and the flows would differ in their last bits)
sum = portable.sum_in_order  # noqa: A001

NODE_COLUMNS = ('node', 'name', 'demand', 'growth', 'generation')
LINE_COLUMNS = ('from_node_id', 'to_node_id', 'ckt', 'reactance', 'st_rating',
                'cts_rating', 'dupe', 'lumpiness', 'security_adjust')
# how the synthetic networks and case files size a line's lump (lump_size
# in casefile.py), in words
LUMP_RULE = '50 MW below 200 MW of capacity, 100 MW below 600 MW, 200 MW above'


class Node(object):
    """A node: its demand in the base year (MW), the yearly growth of that
    demand (a fraction), its share of the generation (fractions that sum
    to 1 over the network), and a demand that does not grow (`shunt`, MW:
    a case's shunt conductance at unit voltage)."""

    __slots__ = ('number', 'name', 'demand', 'growth', 'generation', 'shunt')

    def __init__(self, number, name, demand, growth, generation, shunt=0.0):
        self.number = number
        self.name = name
        self.demand = demand
        self.growth = growth
        self.generation = generation
        self.shunt = shunt

    def demand_in(self, years_after_base):
        return self.demand * (1.0 + self.growth) ** years_after_base + \
            self.shunt


class Line(object):
    """A line record as library.speedup reads it: from_node_id, to_node_id
    and ckt identify it; st_rating or cts_rating times dupe is its starting
    capacity. The reactance is the flow function's; lumpiness and
    security_adjust go to the module in per-line mappings. `shift` is a
    phase shifter's angle (radians times the per-unit base: the units of
    the flow function's angles), 0 for any other line; `made_up` is true
    for a line whose rating the host set, its source having none."""

    __slots__ = LINE_COLUMNS + ('shift', 'made_up')

    def __init__(self, from_node_id, to_node_id, ckt, reactance, st_rating,
                 cts_rating, dupe, lumpiness, security_adjust, shift=0.0,
                 made_up=False):
        self.from_node_id = from_node_id
        self.to_node_id = to_node_id
        self.ckt = ckt
        self.reactance = reactance
        self.st_rating = st_rating
        self.cts_rating = cts_rating
        self.dupe = dupe
        self.lumpiness = lumpiness
        self.security_adjust = security_adjust
        self.shift = shift
        self.made_up = made_up

    @property
    def line_id(self):
        return (self.from_node_id, self.to_node_id, self.ckt)


class Network(object):
    """Nodes and lines, with the per-line mappings the module takes.

    Node numbers are the nodes' names in the line identifiers (1..N in the
    CSV files, bus numbers in a case file); `index` gives each one's position
    in `nodes`, the node index of the flow function. The slack node is the
    first node unless `slack` names another. The susceptance matrix is
    eliminated in node order (the order the sample and synthetic networks
    are numbered in to keep it sparse), or in a minimum-degree order when
    `ordered` is true. `checked` false skips the check of the lines, for a
    network whose lines are still being rated. `words` name a node in
    output, and nodes.

    `balance` says where the flow function takes an access request's
    injection back out: 'generators' (the default), every node in its
    share of the generation, or 'reference', the slack node."""

    BALANCES = ('generators', 'reference')

    def __init__(self, nodes, lines, name, slack=None, ordered=False,
                 checked=True, words=('node', 'nodes')):
        self.nodes = nodes
        self.balance = 'generators'
        self.unrated = 0            # lines whose rating the host made up
        self.lines = lines
        self.name = name
        self.ordered = ordered
        # what its nodes are called in output: one, and more than one
        self.node_word, self.node_words = words
        self.notes = []             # lines on how it was made, for output
        # how its lump sizes and security adjustments (the margin over the
        # flow) were set, in words for output; None: the lines' own
        self.lump_rule = self.margin_rule = None
        self.index = dict((node.number, i) for i, node in enumerate(nodes))
        if slack is not None and slack not in self.index:
            raise ValueError('%s: slack node %r is not in the network'
                             % (name, slack))
        self.slack = 0 if slack is None else self.index[slack]
        self.eliminated = None      # the factor, once worked out
        self._parts = (None, None)  # (factor, the parts of the base flows)
        self._totals = {}           # total demand by years after the base
        if checked:
            self.check()
        self.refresh()

    def refresh(self):
        """Makes the per-line mappings again from the line records."""
        lines = self.lines
        self.lumpiness = dict((line.line_id, line.lumpiness) for line in lines)
        self.security_adjust = dict((line.line_id, line.security_adjust)
                                    for line in lines)

    def check(self):
        if len(self.index) != len(self.nodes):
            raise ValueError('%s: a node number appears twice' % self.name)
        seen = set()
        for line in self.lines:
            for end in (line.from_node_id, line.to_node_id):
                if end not in self.index:
                    raise ValueError('%s: line %r ends at unknown node %d'
                                     % (self.name, line.line_id, end))
            if line.line_id in seen:
                raise ValueError('%s: line %r appears twice'
                                 % (self.name, line.line_id))
            seen.add(line.line_id)
            if not line.reactance or line.lumpiness <= 0:
                raise ValueError('%s: line %r needs a reactance other than 0 '
                                 'and a positive lump size'
                                 % (self.name, line.line_id))
        share = sum(node.generation for node in self.nodes)
        if abs(share - 1.0) > 1e-9:
            raise ValueError('%s: generation shares sum to %r, not 1'
                             % (self.name, share))

    def node_range(self):
        numbers = sorted(self.index)
        if numbers == list(range(1, len(numbers) + 1)):
            return '%s 1..%d' % (self.node_words, len(numbers))
        return '%d %s numbered %d to %d' % (len(numbers), self.node_words,
                                            numbers[0], numbers[-1])

    def factor(self):
        """The eliminated susceptance matrix: the `b` of the flow function,
        with the balance of an injection the network's `balance` says.
        The elimination is done once; a later call sets its balance."""
        if self.eliminated is None:
            self.eliminated = self._eliminate()
        self.eliminated.balance = [node.generation for node in self.nodes] \
            if self.balance == 'generators' else None
        return self.eliminated

    def _eliminate(self):
        order = None
        if self.ordered:
            index = self.index
            order = powerflow.minimum_degree(
                len(self.nodes), [(index[line.from_node_id],
                                   index[line.to_node_id])
                                  for line in self.lines], self.slack)
        try:
            return powerflow.Factor(len(self.nodes), self.lines, self.slack,
                                    self.index, order)
        except powerflow.NotConnected as e:
            raise ValueError('%s: %s' % (self.name, powerflow.NotConnected(
                e.number, self.node_word)))
        except powerflow.Unsound as e:
            raise ValueError('%s: %s' % (self.name, powerflow.Unsound(
                e.number, e.why, self.node_word)))

    def base_flows(self, factor, years_after_base):
        """The flows of a year without the access request: the injections of
        the year, and the phase shifters' shifts.

        Where every node's demand grows at the same rate (a case file's),
        the injections of a year are one fixed vector plus the growth
        factor times another, and so are the flows: two solves serve every
        year."""
        parts = self._flow_parts(factor)
        if parts is None:
            return powerflow.shifted_flows(factor,
                                           self.injections(years_after_base))
        keys, growing, fixed, growth = parts
        scale = (1.0 + growth) ** years_after_base
        return dict(zip(keys, [scale * g + f for g, f in zip(growing, fixed)]))

    def _flow_parts(self, factor):
        if self._parts[0] is not factor:
            self._parts = (factor, None)
            growths = set(node.growth for node in self.nodes)
            if len(growths) == 1:
                nodes = self.nodes
                demand = sum(node.demand for node in nodes)
                shunt = sum(node.shunt for node in nodes)
                keys = [line[0] for line in factor.lines]
                growing = powerflow.flows(factor, [
                    node.generation * demand - node.demand for node in nodes])
                fixed = powerflow.shifted_flows(factor, [
                    node.generation * shunt - node.shunt for node in nodes])
                self._parts = (factor, (keys, [growing[k] for k in keys],
                                        [fixed[k] for k in keys],
                                        growths.pop()))
        return self._parts[1]

    def injections(self, years_after_base):
        """Net injection (generation - demand, MW) at every node, by index:
        generation follows the total demand in fixed shares."""
        demand = [node.demand_in(years_after_base) for node in self.nodes]
        total = sum(demand)
        return [node.generation * total - d
                for node, d in zip(self.nodes, demand)]

    def total_demand(self, years_after_base):
        if years_after_base not in self._totals:
            self._totals[years_after_base] = sum(
                node.demand_in(years_after_base) for node in self.nodes)
        return self._totals[years_after_base]


def read(nodes_path, lines_path):
    nodes = [Node(int(row['node']), row['name'], float(row['demand']),
                  float(row['growth']), float(row['generation']))
             for row in _rows(nodes_path, NODE_COLUMNS)]
    if [node.number for node in nodes] != list(range(1, len(nodes) + 1)):
        raise ValueError('%s: nodes must be numbered 1..N in order'
                         % nodes_path)
    lines = [Line(int(row['from_node_id']), int(row['to_node_id']),
                  int(row['ckt']),
                  *[float(row[column]) for column in LINE_COLUMNS[3:]])
             for row in _rows(lines_path, LINE_COLUMNS)]
    return Network(nodes, lines, lines_path)


def _csv_file(path, mode):
    """A CSV file opened as the csv module takes one: binary on 2.7, text
    with the lines left as they are on Python 3."""
    if portable.PY3:
        return open(path, mode, newline='')
    return open(path, mode + 'b')


def _rows(path, columns):
    with _csv_file(path, 'r') as f:
        reader = csv.DictReader(f)
        missing = [c for c in columns if c not in (reader.fieldnames or ())]
        if missing:
            raise ValueError('%s: missing columns %s' % (path, ', '.join(missing)))
        return list(reader)


def write(network, nodes_path, lines_path):
    with _csv_file(nodes_path, 'w') as f:
        out = csv.writer(f, lineterminator='\n')
        out.writerow(NODE_COLUMNS)
        for node in network.nodes:
            out.writerow([node.number, node.name, node.demand,
                          node.growth, node.generation])
    with _csv_file(lines_path, 'w') as f:
        out = csv.writer(f, lineterminator='\n')
        out.writerow(LINE_COLUMNS)
        for line in network.lines:
            out.writerow([getattr(line, column) for column in LINE_COLUMNS])


def synthetic(node_count, seed=1, width=8):
    """A meshed network of `node_count` nodes laid out on a grid `width`
    nodes wide: every node joins the one below it, most join the one to
    their right, some the one diagonally below, and a few lines are doubled.
    Numbering runs along the rows, so the susceptance matrix stays banded
    and its elimination cheap at any size.

    Ratings are set from the base year's flows with a random margin, so
    that the plan's demand growth calls for augmentations. The same seed
    gives the same network on 2.7 and 3.x (portable: the draws and the
    rounding as 2.7 makes them)."""
    if node_count < 2:
        raise ValueError('a synthetic network needs at least 2 nodes')
    rnd = portable.Random(seed)
    round_ = portable.round_half_away
    width = min(width, node_count)

    nodes = []
    for number in range(1, node_count + 1):
        demand = 0.0 if rnd.random() < 0.2 else round_(rnd.uniform(5, 80), 1)
        nodes.append(Node(number, 'N%d' % number, demand,
                          round_(rnd.uniform(0.01, 0.05), 3), 0.0))
    generators = [0] + rnd.sample(range(1, node_count),
                                  max(1, node_count // 12))
    weights = [rnd.uniform(1, 4) for _ in generators]
    for index, weight in zip(generators, weights):
        nodes[index].generation = weight / sum(weights)
    # the shares must sum to exactly 1 for the check
    nodes[0].generation += 1.0 - sum(node.generation for node in nodes)

    pairs = []
    for index in range(node_count):
        column = index % width
        below = index + width
        if column < width - 1 and index + 1 < node_count and (
                index < width or rnd.random() < 0.7):
            pairs.append((index, index + 1))
        if below < node_count:
            pairs.append((index, below))
        if column < width - 1 and below + 1 < node_count and rnd.random() < 0.15:
            pairs.append((index, below + 1))
    # every node joins the one below it and the first row is a chain, so the
    # network is connected
    lines = []
    for f, t in pairs:
        circuits = 2 if rnd.random() < 0.05 else 1
        for ckt in range(1, circuits + 1):
            lines.append(Line(f + 1, t + 1, ckt, round_(rnd.uniform(0.02, 0.2), 4),
                              0.0, 0.0, 1.0, 0.0, 0.0))

    factor = powerflow.Factor(node_count, lines)
    base = powerflow.flows(factor, Network(nodes, [], 'synthetic').injections(0))
    for line in lines:
        flow = abs(base[line.line_id])
        line.dupe = 2.0 if rnd.random() < 0.1 else 1.0
        line.st_rating = _round_up(
            (flow * rnd.uniform(1.15, 1.9) + 20.0) / line.dupe, 10.0)
        line.cts_rating = _round_up(0.85 * line.st_rating, 5.0)
        capacity = line.st_rating * line.dupe
        line.lumpiness = 50.0 if capacity < 200 else 100.0 if capacity < 600 else 200.0
        line.security_adjust = rnd.choice((0.0, 5.0, 10.0))
    net = Network(nodes, lines, 'synthetic network of %d nodes' % node_count)
    net.lump_rule = LUMP_RULE
    net.margin_rule = '0, 5 or 10 MW a line, drawn at random'
    return net


def _round_up(value, step):
    return step * -(-value // step)
