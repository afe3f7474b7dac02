"""DC power flow for the example host, in plain Python.

A line's flow is the difference of its end nodes' voltage angles, less its
phase shift, divided by its reactance; the angles solve B theta = p, where B
is the network's susceptance matrix and p the net injection at every node
(a phase shifter's own injections included: +shift/x at its from end,
-shift/x at its to end). The slack node's angle is fixed at 0 and its row
and column are removed. The reduced matrix is eliminated once (symmetric
Gaussian elimination, kept sparse, in the node order or a minimum-degree
order), and every solve after that is a forward and a back substitution.

With positive reactances only, the reduced matrix of a connected network is
positive definite and every pivot is safe. A negative reactance (a series
capacitor, a three-winding transformer's star point) can make it indefinite,
so that a pivot may be negative, or so small that dividing by it would give
flows with no correct digit: every pivot is checked against the
susceptances around its node, and a solve of a known right-hand side checks
the whole elimination, and either failing stops with Unsound, naming the
node (partial pivoting would break the symmetry the solves rely on).

`bf(b, node, amount)` is the flow function the module's get_adjusted_flows
calls: the flows that injecting `amount` at the node with 0-based index
`node` causes, the amount taken back out where `b.balance` says: at the
slack node (None), or at every node in the shares it gives.
"""
import heapq

PIVOT_TOLERANCE = 1e-6      # of the largest entry of its row, and ...
ISOLATION = 1e-9            # ... of the susceptance around its node
RESIDUAL_TOLERANCE = 1e-8   # of the flows around a node, in the check


class NotConnected(ValueError):
    """A network with a node that no path of lines joins to the slack."""

    def __init__(self, number, word='node'):
        ValueError.__init__(self, '%s %s is not connected to the slack %s'
                            % (word, number, word))
        self.number = number


class Unsound(ValueError):
    """A network whose susceptance matrix, with its negative reactances,
    cannot be eliminated with a pivot that can be trusted."""

    def __init__(self, number, why, word='node'):
        ValueError.__init__(
            self, 'the DC power flow cannot be solved soundly at %s %s: %s '
            '(negative reactances nearly cancel there)' % (word, number, why))
        self.number = number
        self.why = why


class Factor(object):
    """The eliminated susceptance matrix of a network: the `b` of bf.

    Row k of the reduced matrix is kept as its pivot and its entries right of
    the diagonal; by symmetry they are also the column below the pivot, so
    they serve the forward substitution as well as the back substitution.

    The rows are eliminated in node order, or in `order` (node indexes, the
    slack left out) when given: minimum_degree() gives an order that keeps
    the elimination sparse on a network numbered without regard to it.

    A line's `shift` attribute, when it has one, is its phase shift in the
    units of the angles (radians times the per-unit base, as the flows are
    in MW). `balance` is where bf takes an injection back out: None for the
    slack node, or a share for every node index (summing to 1)."""

    def __init__(self, node_count, lines, slack=0, index=None, order=None,
                 balance=None):
        if not 0 <= slack < node_count:
            raise ValueError('slack node index %r outside 0..%d'
                             % (slack, node_count - 1))
        self.node_count = node_count
        self.slack = slack
        self.balance = balance
        # node index of a node number: number - 1 unless `index` says
        position = (lambda number: number - 1) if index is None else \
            index.__getitem__
        self.numbers = list(range(1, node_count + 1)) if index is None else \
            sorted(index, key=index.__getitem__)
        self.lines = [(line.line_id, position(line.from_node_id),
                       position(line.to_node_id), float(line.reactance))
                      for line in lines]
        # (line index, from, to, shift / x) of the phase shifters
        self.shifts = [(n, f, t, float(line.shift) / x)
                       for n, (line, (_, f, t, x)) in
                       enumerate(zip(lines, self.lines))
                       if getattr(line, 'shift', 0.0)]
        if order is None:
            order = [i for i in range(node_count) if i != slack]
        if sorted(order + [slack]) != list(range(node_count)):
            raise ValueError('the elimination order must hold every node '
                             'index but the slack once')
        self.order = order                       # row k: node index order[k]
        self.rows = rows_of = [None] * node_count    # node index: row, or None
        for k, i in enumerate(order):
            rows_of[i] = k

        size = node_count - 1
        rows = [{} for _ in range(size)]   # upper triangle, diagonal included
        around = [0.0] * size              # |susceptance| of a row's lines
        for _, f, t, reactance in self.lines:
            susceptance = 1.0 / reactance
            i, j = rows_of[f], rows_of[t]
            for k in (i, j):
                if k is not None:
                    rows[k][k] = rows[k].get(k, 0.0) + susceptance
                    around[k] += abs(susceptance)
            if i is not None and j is not None and i != j:
                i, j = min(i, j), max(i, j)
                rows[i][j] = rows[i].get(j, 0.0) - susceptance
        self.around = around

        self.pivots = pivots = []
        self.uppers = uppers = []
        for k in range(size):
            row = rows[k]
            pivot = row.pop(k, 0.0)
            upper = sorted(row.items())
            largest = max([abs(pivot)] + [abs(a) for _, a in upper])
            if not abs(pivot) > ISOLATION * around[k] or (
                    abs(pivot) < PIVOT_TOLERANCE * largest):
                # with positive reactances only, a pivot vanishes only
                # where the lines so far leave a node apart from the slack
                number = self.numbers[order[k]]
                if around[k] == 0 or not any(
                        x < 0 for _, _, _, x in self.lines):
                    raise NotConnected(number)
                raise Unsound(number, 'its pivot in the elimination is %.3g '
                              'of the susceptance at it' % (
                                  abs(pivot) / max(largest, around[k])))
            # the entries right of the pivot, in column order: row i takes
            # the update of its own column and those after it
            for n, (i, a_ki) in enumerate(upper):
                multiplier = a_ki / pivot
                target = rows[i]
                get = target.get
                for j, a_kj in upper[n:]:
                    target[j] = get(j, 0.0) - multiplier * a_kj
            rows[k] = None
            pivots.append(pivot)
            uppers.append(upper)
        self.check()

    @property
    def balance(self):
        return self._balance

    @balance.setter
    def balance(self, shares):
        self._balance = shares
        self.injected = {}          # bf's flows by (node, amount)

    def reduced(self, index):
        """Row in the reduced matrix of a node index; None for the slack."""
        return self.rows[index]

    def full(self, k):
        return self.order[k]

    def check(self):
        """Solves for a known right-hand side (one unit at every node, the
        slack taking them back out) and raises Unsound at the node where
        the angles found leave more than RESIDUAL_TOLERANCE of the flows
        around it unbalanced."""
        theta = self.angles([1.0] * self.node_count)
        residual = [1.0] * self.node_count
        scale = [1.0] * self.node_count
        for _, f, t, reactance in self.lines:
            flow = (theta[f] - theta[t]) / reactance
            residual[f] -= flow
            residual[t] += flow
            scale[f] += abs(flow)
            scale[t] += abs(flow)
        worst, at = 0.0, None
        for i in range(self.node_count):
            if i != self.slack and abs(residual[i]) > worst * scale[i]:
                worst, at = abs(residual[i]) / scale[i], i
        if worst > RESIDUAL_TOLERANCE:
            raise Unsound(self.numbers[at], 'the elimination leaves %.3g of '
                          'the flows around it unbalanced' % worst)

    def angles(self, injections):
        """The voltage angles, by node index, for net injections by node index."""
        y = [injections[i] for i in self.order]
        pivots = self.pivots
        for k, upper in enumerate(self.uppers):
            y_k = y[k] / pivots[k]
            if y_k:
                for i, a_ki in upper:
                    y[i] -= a_ki * y_k
        x = y
        uppers = self.uppers
        for k in range(len(uppers) - 1, -1, -1):
            total = y[k]
            for j, a_kj in uppers[k]:
                total -= a_kj * x[j]
            x[k] = total / pivots[k]
        theta = [0.0] * self.node_count
        for k, i in enumerate(self.order):
            theta[i] = x[k]
        return theta

    def shift_injections(self):
        """The injections by node index that stand for the phase shifters:
        each one's shift / x in at its from end and out at its to end."""
        injections = [0.0] * self.node_count
        for _, f, t, flow in self.shifts:
            injections[f] += flow
            injections[t] -= flow
        return injections


def flows(factor, injections):
    """Flow on every line, from node to node, keyed by line identifier, for
    net injections by node index; phase shifts left out (what an injection
    adds to the flows)."""
    theta = factor.angles(injections)
    return dict([(line_id, (theta[f] - theta[t]) / reactance)
                 for line_id, f, t, reactance in factor.lines])


def shifted_flows(factor, injections):
    """The flows on every line with the phase shifters' shifts: the flows of
    a year of the plan."""
    if not factor.shifts:
        return flows(factor, injections)
    shift = factor.shift_injections()
    theta = factor.angles([p + s for p, s in zip(injections, shift)])
    lines = factor.lines
    result = [(theta[f] - theta[t]) / reactance
              for _, f, t, reactance in lines]
    for n, _, _, flow in factor.shifts:
        result[n] -= flow
    return dict(zip([line[0] for line in lines], result))


def bf(b, node, amount):
    """The line flows caused by injecting `amount` at the node with 0-based
    index `node`, taken back out where `b.balance` says (at the slack node,
    or at every node in its share), keyed by line identifier."""
    if not 0 <= node < b.node_count:
        raise IndexError('node index %r outside 0..%d' % (node, b.node_count - 1))
    # the same injection every year of the request: solved once, a new
    # dict each time
    known = b.injected.get((node, amount))
    if known is None:
        if b.balance is None:
            injections = [0.0] * b.node_count
        else:
            injections = [-amount * share for share in b.balance]
        injections[node] += amount
        known = flows(b, injections)
        b.injected[(node, amount)] = known
    return dict(known)


def minimum_degree(node_count, pairs, slack=0):
    """An elimination order of the node indexes but the slack: at each step
    the node with the fewest neighbours left (the lowest index among equals),
    its neighbours then joined to each other as its elimination joins them.
    `pairs` are the (from, to) node indexes of the lines."""
    neighbours = [set() for _ in range(node_count)]
    for f, t in pairs:
        if f != t and slack not in (f, t):
            neighbours[f].add(t)
            neighbours[t].add(f)
    heap = [(len(neighbours[i]), i) for i in range(node_count) if i != slack]
    heapq.heapify(heap)
    done = [False] * node_count
    done[slack] = True
    order = []
    while heap:
        degree, i = heapq.heappop(heap)
        if done[i] or degree != len(neighbours[i]):
            continue                     # a stale entry
        done[i] = True
        order.append(i)
        around = neighbours[i]
        for j in around:
            neighbours[j].discard(i)
            neighbours[j].update(around)
            neighbours[j].discard(j)
            heapq.heappush(heap, (len(neighbours[j]), j))
    return order
