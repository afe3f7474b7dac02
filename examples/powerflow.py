"""DC power flow for the example host, in plain Python.

A line's flow is the difference of its end nodes' voltage angles divided by
its reactance; the angles solve B theta = p, where B is the network's
susceptance matrix and p the net injection at every node. The slack node's
angle is fixed at 0 and its row and column are removed, which makes the
reduced matrix symmetric positive definite for a connected network: it is
eliminated once (Gaussian elimination without pivoting, kept sparse, in the
node order), and every solve after that is a forward and a back substitution.

`bf(b, node, amount)` is the flow function the module's get_adjusted_flows
calls: the flows that injecting `amount` at the node with 0-based index
`node` causes, the slack node taking the amount back out.
"""


class Factor(object):
    """The eliminated susceptance matrix of a network: the `b` of bf.

    Row k of the reduced matrix is kept as its pivot and its entries right of
    the diagonal; by symmetry they are also the column below the pivot, so
    they serve the forward substitution as well as the back substitution."""

    def __init__(self, node_count, lines, slack=0):
        if not 0 <= slack < node_count:
            raise ValueError('slack node index %r outside 0..%d'
                             % (slack, node_count - 1))
        self.node_count = node_count
        self.slack = slack
        self.lines = [(line.line_id, line.from_node_id - 1,
                       line.to_node_id - 1, float(line.reactance))
                      for line in lines]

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
                raise ValueError('node index %d is not connected to the slack '
                                 'node' % self.full(k))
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
        """Index in the reduced matrix of a node index; None for the slack."""
        if index == self.slack:
            return None
        return index if index < self.slack else index - 1

    def full(self, k):
        return k if k < self.slack else k + 1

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
        theta = list(x)
        theta.insert(self.slack, 0.0)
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
