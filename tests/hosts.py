"""Host objects and helpers shared by the test modules.

Recording hosts log every operation the module performs on them into one
shared list, so that a test can compare the whole sequence of calls (their
order and their count) with the one it expects.
"""
import contextlib
import imp
import os
import sys

import data

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LISTING = os.path.join(ROOT, 'reference', 'speedup.py')


def load_listing():
    """The Python listing of the module, under a name of its own."""
    name = 'speedup_listing'
    if name not in sys.modules:
        imp.load_source(name, LISTING)
    return sys.modules[name]


class Line(object):
    """A plain line record."""

    def __init__(self, from_node_id, to_node_id, ckt, st_rating=100.0,
                 cts_rating=80.0, dupe=1.0):
        self.from_node_id = from_node_id
        self.to_node_id = to_node_id
        self.ckt = ckt
        self.st_rating = st_rating
        self.cts_rating = cts_rating
        self.dupe = dupe

    @property
    def line_id(self):
        return (self.from_node_id, self.to_node_id, self.ckt)


def settings_with(limit_offset=True, wacc=0.07, first_year=2020,
                  last_year=2025):
    return {
        'global_parameters': {'limit_offset': limit_offset, 'wacc': wacc},
        'access_request': {'first_year': first_year, 'last_year': last_year},
    }


@contextlib.contextmanager
def host_settings(settings):
    """Makes data.get_settings() return `settings` for the block."""
    saved = data.settings
    data.settings = settings
    try:
        yield settings
    finally:
        data.settings = saved


class Recorder(object):
    """The log that recording hosts write to."""

    def __init__(self):
        self.log = []

    def mapping(self, name, contents=None):
        return RecordingMapping(self.log, name, contents or {})

    def line(self, name, **attributes):
        return RecordingLine(self.log, name, attributes)


class RecordingMapping(object):
    """A mapping that logs subscripts, reads of its `get` and `items`
    attributes, and the calls of those methods."""

    def __init__(self, log, name, contents):
        self._log = log
        self._name = name
        self._contents = dict(contents)

    def __getitem__(self, key):
        self._log.append(('getitem', self._name, key))
        return self._contents[key]

    def __getattribute__(self, attribute):
        if attribute in ('get', 'items'):
            object.__getattribute__(self, '_log').append(
                ('getattr', object.__getattribute__(self, '_name'), attribute))
        return object.__getattribute__(self, attribute)

    def get(self, *args):
        self._log.append(('call', self._name + '.get') + args)
        return self._contents.get(*args)

    def items(self):
        self._log.append(('call', self._name + '.items'))
        return self._contents.items()


class RecordingLine(object):
    """A line record that logs every attribute read."""

    def __init__(self, log, name, attributes):
        object.__setattr__(self, '_log', log)
        object.__setattr__(self, '_name', name)
        object.__setattr__(self, '_attributes', dict(attributes))

    def __getattr__(self, attribute):
        self._log.append(('getattr', self._name, attribute))
        try:
            return self._attributes[attribute]
        except KeyError:
            raise AttributeError(attribute)


def module_entry(tb):
    """(file name, line, function name) of the traceback's entry made by the
    module: the one whose file is the listing's name."""
    entries = [(t.tb_frame.f_code.co_filename, t.tb_lineno,
                t.tb_frame.f_code.co_name) for t in walk_traceback(tb)]
    mine = [e for e in entries if e[0] == 'speedup.py']
    assert len(mine) == 1, entries
    return mine[0]


def walk_traceback(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def failure(function, *args, **kwargs):
    """Calls `function` and returns (exception, its traceback); fails the
    test when nothing is raised."""
    try:
        function(*args, **kwargs)
    except Exception:
        _, exc, tb = sys.exc_info()
        return exc, tb
    raise AssertionError('%s%r raised nothing' % (function.__name__, args))
