"""The Python listing of the module against the lines the module's
tracebacks report: the one the running interpreter reads
(reference/speedup.py on 2.7, reference/speedup3.py on Python 3, the same
statements on the same lines but for the division).

Every failing site of the module names a line of the listing; these tests
parse the listing and check that the statement standing on each such line is
the statement the module runs there, so that a traceback always points at the
code that failed.
"""
import ast
import os
import unittest

import hosts

# The listing's division at lines 18 and 24: classic on 2.7, true on Python 3.
DIVISION = 'operator.truediv' if hosts.PY3 else 'operator.div'

# Module level: the line of each statement.
MODULE_STATEMENTS = {
    3: 'import data',
    5: 'def calc_xcount(lumpiness, security_adjust, lines, oldxcap, xcap, '
       'oldflows, flows): pass',
    29: 'def calc_xcap(lumpiness, security_adjust, lines, flows, oldxcap): pass',
    65: 'def get_adjusted_flows(b, base_flows, settings, year, target_node, '
        'access_amount, bf): pass',
}

# In each function, the statement on every line a failure of the module
# reports. For a compound statement only its header counts (the test of an
# `if`, the target and the iterable of a `for`), written with a `pass` body.
FUNCTION_STATEMENTS = {
    'calc_xcount': {
        9: "settings = data.get_settings()",
        10: "wacc = settings['global_parameters']['wacc']",
        11: "xcount = {}",
        12: "for line in lines: pass",
        13: "line_id = (line.from_node_id, line.to_node_id, line.ckt)",
        14: "if xcap[line_id] == oldxcap[line_id]: pass",
        15: "xcount[line_id] = 0",
        18: "num_lumps = %s(xcap[line_id] - oldxcap[line_id], "
            "lumpiness[line_id])" % DIVISION,
        19: "increase = oldxcap[line_id] - abs(oldflows.get(line_id, 0)) "
            "- security_adjust[line_id]",
        20: "flow_diff = abs(flows.get(line_id, 0) - oldflows.get(line_id, 0))",
        21: "if flow_diff < 1e-06: pass",
        22: "lump_cost = 1",
        24: "lump_cost = 1 - %s(wacc * increase, flow_diff)" % DIVISION,
        26: "xcount[line_id] = num_lumps * lump_cost",
    },
    'calc_xcap': {
        31: "xcap = {}",
        33: "settings = data.get_settings()",
        34: "use_st_rating = settings['global_parameters']['limit_offset']",
        36: "oldxcap_get = oldxcap.get",
        37: "flows_get = flows.get",
        39: "for line in lines: pass",
        40: "line_id = (line.from_node_id, line.to_node_id, line.ckt)",
        42: "last_cap = oldxcap_get(line_id)",
        43: "if last_cap is None: pass",
        44: "if use_st_rating: pass",
        46: "rating = float(line.st_rating)",
        48: "rating = float(line.cts_rating)",
        49: "last_cap = rating * float(line.dupe)",
        51: "sec_adj = security_adjust[line_id]",
        52: "current_flows = abs(flows_get(line_id, 0)) + sec_adj",
        53: "if last_cap >= current_flows: pass",
        55: "xcap[line_id] = last_cap",
        57: "lump = lumpiness[line_id]",
        58: "overflow = current_flows - last_cap",
        59: "increase = lump * math.ceil(operator.truediv(overflow, lump))",
        61: "xcap[line_id] = last_cap + increase",
    },
    'get_adjusted_flows': {
        71: "too_early = year < settings['access_request']['first_year']",
        72: "too_late = year > settings['access_request']['last_year']",
        73: "if too_early or too_late: pass",
        74: "return base_flows",
        78: "unit_flows = bf(b, target_node - 1, access_amount)",
        80: "total = {}",
        81: "for key, value in unit_flows.items(): pass",
        82: "total[key] = unit_flows.get(key, 0) + base_flows.get(key, 0)",
    },
}

# The returns, which cannot fail and so name no line of their own.
RETURNS = {'calc_xcount': {27: 'return xcount'},
           'calc_xcap': {63: 'return xcap'},
           'get_adjusted_flows': {83: 'return total'}}


def parse_listing():
    with open(hosts.LISTING) as listing:
        return ast.parse(listing.read(), hosts.LISTING)


def header(statement):
    """What of a statement the comparison looks at: the whole of a simple
    statement, the header of a compound one."""
    if isinstance(statement, ast.If):
        return ast.dump(statement.test)
    if isinstance(statement, ast.For):
        return ast.dump(statement.target) + ast.dump(statement.iter)
    if isinstance(statement, ast.FunctionDef):
        return statement.name + ast.dump(statement.args)
    return ast.dump(statement)


def expected(source):
    statement = ast.parse(source).body[0]
    return type(statement).__name__, header(statement)


def found(statement):
    return type(statement).__name__, header(statement)


def is_text(node):
    """Whether an expression is a string constant (a docstring's)."""
    if hasattr(ast, 'Constant') and isinstance(node, ast.Constant):
        return isinstance(node.value, hosts.text_type)
    return not hosts.PY3 and isinstance(node, ast.Str)


def statements_by_line(node):
    """Every statement inside `node` (its own excluded), by line."""
    lines = {}
    for child in ast.walk(node):
        if isinstance(child, ast.stmt) and child is not node:
            lines.setdefault(child.lineno, []).append(child)
    return lines


class ListingLines(unittest.TestCase):

    def setUp(self):
        self.tree = parse_listing()
        self.functions = dict((node.name, node) for node in self.tree.body
                              if isinstance(node, ast.FunctionDef))

    def test_module_statements_stand_on_their_lines(self):
        on_line = dict((node.lineno, node) for node in self.tree.body)
        for line, source in sorted(MODULE_STATEMENTS.items()):
            self.assertIn(line, on_line, 'no statement at line %d' % line)
            self.assertEqual(found(on_line[line]), expected(source),
                             'line %d is not %r' % (line, source))
        self.assertEqual(sorted(self.functions),
                         ['calc_xcap', 'calc_xcount', 'get_adjusted_flows'])

    def test_each_failing_statement_stands_on_its_line(self):
        for name, table in sorted(FUNCTION_STATEMENTS.items()):
            lines = statements_by_line(self.functions[name])
            for line, source in sorted(table.items()):
                label = '%s line %d' % (name, line)
                self.assertEqual(len(lines.get(line, [])), 1,
                                 '%s: not one statement there' % label)
                self.assertEqual(found(lines[line][0]), expected(source),
                                 '%s is not %r' % (label, source))

    def test_no_other_statement_in_the_bodies(self):
        # A statement slipped in between would move no line the module
        # reports, yet run code the module does not: the bodies hold only
        # the statements above, the returns and the docstrings.
        for name, function in sorted(self.functions.items()):
            lines = statements_by_line(function)
            docstring = [line for line, nodes in lines.items()
                         if isinstance(nodes[0], ast.Expr)
                         and is_text(nodes[0].value)]
            known = set(FUNCTION_STATEMENTS[name]) | set(RETURNS[name])
            self.assertEqual(sorted(set(lines) - set(docstring)),
                             sorted(known), name)
            for line, source in RETURNS[name].items():
                self.assertEqual(found(lines[line][0]), expected(source),
                                 '%s line %d' % (name, line))


# The listings of both interpreters, whichever runs the suite: Python 3's
# has the same statements on the same lines, true division where Python 2's
# has classic division.
LISTING_2 = os.path.join(hosts.ROOT, 'reference', 'speedup.py')
LISTING_3 = os.path.join(hosts.ROOT, 'reference', 'speedup3.py')
DIVISION_LINES = [18, 24]


class ClassicToTrue(ast.NodeTransformer):
    """operator.div(...) made operator.truediv(...), noting the lines."""

    def __init__(self):
        self.lines = []

    def visit_Attribute(self, node):
        self.generic_visit(node)
        if (isinstance(node.value, ast.Name) and node.value.id == 'operator'
                and node.attr == 'div'):
            self.lines.append(node.lineno)
            node.attr = 'truediv'
        return node


def parse(path):
    with open(path) as listing:
        return ast.parse(listing.read(), path)


def node_lines(tree):
    """The kind and line of every node that has a line, in walking order."""
    return [(type(node).__name__, node.lineno) for node in ast.walk(tree)
            if hasattr(node, 'lineno')]


class ListingForPython3(unittest.TestCase):

    def test_same_statements_on_the_same_lines_but_the_division(self):
        classic, true = parse(LISTING_2), parse(LISTING_3)
        self.assertEqual(node_lines(classic), node_lines(true))
        to_true = ClassicToTrue()
        made_true = to_true.visit(classic)
        self.assertEqual(to_true.lines, DIVISION_LINES)
        self.assertEqual(ast.dump(made_true), ast.dump(true))

    def test_no_classic_division_left(self):
        to_true = ClassicToTrue()
        to_true.visit(parse(LISTING_3))
        self.assertEqual(to_true.lines, [])
        divisions = [node.lineno for node in ast.walk(parse(LISTING_3))
                     if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div)]
        self.assertEqual(divisions, [])


if __name__ == '__main__':
    unittest.main()
