"""DC power flow for the example host, in plain Python.

A line's flow is the difference of its end nodes' voltage angles divided by
its reactance; the angles solve B theta = p, where B is the network's
susceptance matrix and p the net injection at every node. The slack node's
angle is fixed at 0 and its row and column are removed, which makes the
reduced matrix symmetric positive definite for a connected network: it is
eliminated once (Gaussian elimination without pivoting, kept sparse, in the
node order or a minimum-degree order), and every solve after that is a forward and a back substitution.

`bf(b, node, amount)` is the flow function the module's get_adjusted_flows
calls: the flows that injecting `amount` at the node with 0-based index
`node` causes, the slack node taking the amount back out.
"""
import heapq


class NotConnected(ValueError):
    """A network with a node that no path of lines joins to the slack."""

    def __init__(self, number, word='node'):
        ValueError.__init__(self, '%s %s is not connected to the slack %s'
                            % (word, number, word))
        self.number = number


class Factor(object):
    """The eliminated susceptance matrix of a network: the `b` of bf.

    Row k of the reduced matrix is kept as its pivot and its entries right of
    the diagonal; by symmetry they are also the column below the pivot, so
    they serve the forward substitution as well as the back substitution.

    The rows are eliminated in node order, or in `order` (node indexes, the
    slack left out) when given: minimum_degree() gives an order that keeps
    the elimination sparse on a network numbered without regard to it."""

    def __init__(self, node_count, lines, slack=0, index=None, order=None):
        if not 0 <= slack < node_count:
            raise ValueError('slack node index %r outside 0..%d'
                             % (slack, node_count - 1))
        self.node_count = node_count
        self.slack = slack
        # node index of a node number: number - 1 unless `index` says
        position = (lambda number: number - 1) if index is None else \
            index.__getitem__
        self.numbers = range(1, node_count + 1) if index is None else \
            sorted(index, key=index.__getitem__)
        self.lines = [(line.line_id, position(line.from_node_id),
                       position(line.to_node_id), float(line.reactance))
                      for line in lines]
        if order is None:
            order = [i for i in range(node_count) if i != slack]
        if sorted(order + [slack]) != range(node_count):
            raise ValueError('the elimination order must hold every node '
                             'index but the slack once')
        self.order = order                       # row k: node index order[k]
        self.rows = [None] * node_count          # node index: row, or None
        for k, i in enumerate(order):
            self.rows[i] = k

        size = node_count - 1
        rows = [{} for _ in range(size)]   # upper triangle, diagonal included
        for _, f, t, reactance in self.lines:
            susceptance = 1.0 / reactance
            i, j = self.reduced(f), self.reduced(t)
            for k in (i, j):
                if k is not None:
                    rows[k][k] = rows[k].get(k, 0.0) + susceptance
            if i is not None and j is not None and i != j:
                i, j = min(i, j), max(i, j)
                rows[i][j] = rows[i].get(j, 0.0) - susceptance

        self.pivots = []
        self.uppers = []
        for k in range(size):
            row = rows[k]
            pivot = row.pop(k, 0.0)
            if pivot <= 1e-12:
                raise NotConnected(self.numbers[self.full(k)])
            upper = sorted(row.items())
            for i, a_ki in upper:
                multiplier = a_ki / pivot
                target = rows[i]
                for j, a_kj in upper:
                    if j >= i:
                        target[j] = target.get(j, 0.0) - multiplier * a_kj
            rows[k] = None
            self.pivots.append(pivot)
            self.uppers.append(upper)

    def reduced(self, index):
        """Row in the reduced matrix of a node index; None for the slack."""
        return self.rows[index]

    def full(self, k):
        return self.order[k]

    def angles(self, injections):
        """The voltage angles, by node index, for net injections by node index."""
        y = [injections[self.full(k)] for k in range(self.node_count - 1)]
        for k, upper in enumerate(self.uppers):
            y_k = y[k] / self.pivots[k]
            if y_k:
                for i, a_ki in upper:
                    y[i] -= a_ki * y_k
        x = y
        for k in range(len(self.uppers) - 1, -1, -1):
            total = y[k]
            for j, a_kj in self.uppers[k]:
                total -= a_kj * x[j]
            x[k] = total / self.pivots[k]
        theta = [0.0] * self.node_count
        for k, i in enumerate(self.order):
            theta[i] = x[k]
        return theta


def flows(factor, injections):
    """Flow on every line, from node to node, keyed by line identifier."""
    theta = factor.angles(injections)
    return dict((line_id, (theta[f] - theta[t]) / reactance)
                for line_id, f, t, reactance in factor.lines)


def bf(b, node, amount):
    """The line flows caused by injecting `amount` at the node with 0-based
    index `node` (withdrawn at the slack node), keyed by line identifier."""
    if not 0 <= node < b.node_count:
        raise IndexError('node index %r outside 0..%d' % (node, b.node_count - 1))
    injections = [0.0] * b.node_count
    injections[node] = amount
    return flows(b, injections)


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
