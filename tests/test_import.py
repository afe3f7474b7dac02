"""Importing library.speedup: what the module dictionary holds afterwards,
the three function objects, the import of the host's `data` module and how a
failed import is reported.

What happens at import time is seen in fresh interpreters; the rest in this
one, where the suite's `data` module (tests/data.py) is the host's.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

import data
import hosts
import library.speedup as speedup

if hosts.PY3:
    import builtins
else:
    import __builtin__ as builtins

FUNCTIONS = hosts.FUNCTIONS

# What the interpreter puts into the dictionary of a module it creates and
# loads from a file, whatever the module's initialisation adds.
INTERPRETER_KEYS = set(['__name__', '__doc__', '__package__', '__file__'])
if hosts.PY3:
    INTERPRETER_KEYS |= set(['__loader__', '__spec__'])

# The name of the builtins module, as the scripts of fresh interpreters
# import it.
BUILTINS = builtins.__name__

DOCSTRINGS = {
    'calc_xcount':
        '\n    Calculates the count of augmentations in any given year.\n    ',
    'calc_xcap': None,
    'get_adjusted_flows':
        '\n    Adjusted flows are equal to the base flows + the amount resulting'
        ' from\n    flows injected at the access node.\n    ',
}
if sys.version_info >= (3, 13):
    # The compiler strips the indentation common to the lines.
    DOCSTRINGS.update(
        calc_xcount='\nCalculates the count of augmentations in any given year.\n',
        get_adjusted_flows='\nAdjusted flows are equal to the base flows + the '
        'amount resulting from\nflows injected at the access node.\n')

DECORATED = r'^%s \(speedup\.cpp:([1-9][0-9]*)\)$'


def package_path():
    """The directories a fresh interpreter imports the package under test
    from: the build that SPEEDUP_BUILD_DIR names first, when it names one,
    then the work tree."""
    return tuple(sorted(set([hosts.package_root(), hosts.ROOT]),
                        key=lambda d: d != hosts.package_root()))


def run_fresh(script, importable=None):
    """Runs `script` in a new interpreter, the suite's own Python, with only
    the directories `importable` on its path (by default the package's,
    package_path(), and the suite's `data` module) and an empty working
    directory. Returns the script's last line of output read as JSON; fails
    with the script's output when it fails."""
    if importable is None:
        importable = package_path() + (os.path.join(hosts.ROOT, 'tests'),)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(importable))
    for name in ('PYTHONSTARTUP', 'PYTHONHOME', 'PYTHONWARNINGS'):
        env.pop(name, None)
    where = tempfile.mkdtemp()
    try:
        child = subprocess.Popen([sys.executable, '-c', script], cwd=where,
                                 env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 universal_newlines=True)
        out, err = child.communicate()
    finally:
        shutil.rmtree(where)
    if child.returncode != 0 or not out.strip():
        raise AssertionError('fresh interpreter failed (%d):\n%s%s'
                             % (child.returncode, out, err))
    return json.loads(out.splitlines()[-1])


# The entries of a traceback, as the fresh interpreters report them.
ENTRIES = '''
def entries(tb):
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append([code.co_filename, tb.tb_lineno, code.co_name])
        tb = tb.tb_next
    return found
'''


class ModuleDictionary(unittest.TestCase):

    def test_holds_exactly_what_initialisation_puts_there(self):
        added = set(vars(speedup)) - INTERPRETER_KEYS
        self.assertEqual(added, set(['__builtins__', 'data', '__test__'])
                         | set(FUNCTIONS))
        self.assertIs(speedup.__builtins__, builtins)
        self.assertIs(speedup.data, data)
        self.assertIs(speedup.data, sys.modules['data'])
        self.assertIs(type(speedup.__test__), dict)
        self.assertEqual(speedup.__test__, {})
        self.assertEqual(speedup.__name__, 'library.speedup')
        self.assertIsNone(speedup.__doc__)

    def test_data_was_imported_at_the_statements_level(self):
        # The import of `data` ran with the module's globals, at the level
        # of the listing's import statement. On 2.7 that is -1, relative
        # first: the interpreter tried library.data and noted its absence.
        # On Python 3 it is 0, absolute: library.data was never looked for.
        if hosts.PY3:
            self.assertNotIn('library.data', sys.modules)
        else:
            self.assertIn('library.data', sys.modules)
            self.assertIsNone(sys.modules['library.data'])
        self.assertEqual(speedup.__package__, 'library')

    def test_functions(self):
        # The docstrings are the listing's, written out here too so that a
        # change of the listing's shows.
        listing = hosts.load_listing()
        for name in FUNCTIONS:
            function = getattr(speedup, name)
            self.assertEqual(function.__doc__, getattr(listing, name).__doc__, name)
            self.assertIs(type(function), types.BuiltinFunctionType, name)
            self.assertEqual(function.__name__, name)
            self.assertEqual(function.__module__, 'library.speedup', name)
            self.assertIsNone(function.__self__, name)
            self.assertEqual(function.__doc__, DOCSTRINGS[name], name)
            if function.__doc__ is not None:
                self.assertIs(type(function.__doc__), str, name)

    @unittest.skipUnless(hosts.PY3, '2.7 reads no signature from a docstring: '
                         'test_functions holds its docstrings to the listing')
    def test_signatures(self):
        # Python 3 reads each function's parameters from the first line of
        # its docstring and keeps them out of __doc__ (test_functions):
        # inspect.signature and help() give the listing's parameters, each
        # one that a call may pass by position or by name.
        import inspect
        import pydoc
        listing = hosts.load_listing()
        for name in FUNCTIONS:
            function = getattr(speedup, name)
            parameters = hosts.PARAMETERS[name]
            self.assertEqual(inspect.signature(function),
                             inspect.signature(getattr(listing, name)), name)
            self.assertEqual(list(inspect.signature(function).parameters),
                             list(parameters), name)
            self.assertEqual(function.__text_signature__,
                             '(%s)' % ', '.join(parameters), name)
            # (3.13's help() puts a long signature one parameter a line)
            text = pydoc.plain(pydoc.render_doc(function))
            self.assertIn('%s(%s)' % (name, ','.join(parameters)),
                          ''.join(text.split()), text)
            self.assertNotIn('--', text, name)


class Sources(unittest.TestCase):

    def test_every_source_is_listed_once_for_the_builds_that_compile_it(self):
        # library/sources.txt names each interpreter's sources: a source
        # left out of it would be built by none, one named twice by two
        listed = hosts.listed_sources()
        self.assertEqual(sorted(listed), ['2.7', '3', 'all', 'check-3'])
        names = [name for files in listed.values() for name in files]
        on_disk = [name for name in os.listdir(os.path.join(
            hosts.ROOT, 'library')) if name.endswith(('.cpp', '.c'))]
        self.assertEqual(sorted(names), sorted(on_disk))
        self.assertEqual(len(names), len(set(names)), names)
        self.assertTrue(all(name.endswith('.c') for name in listed['check-3']))


class NoSettings(Exception):
    pass


class FakeData(object):
    """A `data` module whose get_settings() says which one was called."""

    def __init__(self, label):
        self.label = label

    def get_settings(self):
        raise NoSettings(self.label)


# The calls that reach `data` first, with the line of their look-up.
DATA_CALLS = (
    ('calc_xcount', (None,) * 7, 9),
    ('calc_xcap', (None,) * 5, 33),
)


class DataGlobal(unittest.TestCase):
    """The functions look `data` up in the module dictionary at every call,
    then in the builtins."""

    def tearDown(self):
        speedup.data = data
        if hasattr(builtins, 'data'):
            del builtins.data

    def check_calls(self, exception, text):
        for name, args, line in DATA_CALLS:
            exc, tb = hosts.failure(getattr(speedup, name), *args)
            self.assertIs(type(exc), exception, name)
            self.assertEqual(str(exc), text, name)
            self.assertEqual(hosts.module_entry(tb)[:2],
                             (hosts.listing_file(), line),
                             name)

    def test_a_rebound_data_is_the_one_the_next_call_uses(self):
        speedup.data = FakeData('rebound')
        self.check_calls(NoSettings, 'rebound')
        speedup.data = FakeData('again')
        self.check_calls(NoSettings, 'again')

    def test_a_deleted_data_is_a_name_error(self):
        del speedup.data
        self.check_calls(NameError, "name 'data' is not defined")

    def test_a_deleted_data_falls_back_to_the_builtins(self):
        del speedup.data
        builtins.data = FakeData('builtin')
        self.check_calls(NoSettings, 'builtin')
        # The module's own global wins over the builtin.
        speedup.data = FakeData('global')
        self.check_calls(NoSettings, 'global')


class ImportTime(unittest.TestCase):
    """What the initialisation does, each time in a fresh interpreter."""

    def test_imports_without_a_warning(self):
        result = run_fresh('''
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    import library.speedup
print(json.dumps([str(w.message) for w in caught]))
''')
        self.assertEqual(result, [])

    def foreign_builds(self):
        """(version, module file) of each module built for another Python 3
        (make interpreters builds one for each into build/<key>-lib, the
        key starting with its version: py3.12-<digest>)."""
        import glob
        import sysconfig
        found = []
        for path in sorted(glob.glob(os.path.join(
                hosts.ROOT, 'build', 'py3.*-lib', 'library', 'speedup.cpython-*.so'))):
            match = re.match(r'^py(3\.\d+)-[0-9a-f]+-lib$',
                             os.path.basename(os.path.dirname(os.path.dirname(path))))
            if match and match.group(1) != '%d.%d' % sys.version_info[:2] and \
                    not path.endswith(sysconfig.get_config_var('EXT_SUFFIX')):
                found.append((match.group(1), path))
        return found

    @unittest.skipUnless(hosts.PY3, 'only a module built for another Python 3 '
                         'loads into this one: test_alloc_failures plays '
                         "another interpreter's version to 2.7's")
    def test_a_module_built_for_another_minor_version_warns(self):
        # The module built for 3.Y, under the name this interpreter imports:
        # its version check compares the whole "3.Y" with the running
        # "3.X", and warns. The warning made an error stops the
        # initialisation there, before anything else of it runs.
        import sysconfig
        builds = self.foreign_builds()
        if not builds:
            self.skipTest('no module built for another Python 3 in build/ '
                          '(make interpreters builds them)')
        running = '%d.%d' % sys.version_info[:2]
        for version, path in builds:
            where = tempfile.mkdtemp()
            try:
                package = os.path.join(where, 'library')
                os.mkdir(package)
                shutil.copy(os.path.join(hosts.ROOT, 'library', '__init__.py'),
                            package)
                shutil.copy(path, os.path.join(
                    package, 'speedup' + sysconfig.get_config_var('EXT_SUFFIX')))
                result = run_fresh('''
import json, warnings
warnings.simplefilter('error', RuntimeWarning)
try:
    import library.speedup
    print(json.dumps(['imported']))
except RuntimeWarning as e:
    print(json.dumps([type(e).__name__, str(e)]))
''', importable=(where,))
            finally:
                shutil.rmtree(where)
            self.assertEqual(result, [
                'RuntimeWarning', "compiletime version %s of module "
                "'library.speedup' does not match runtime version %s"
                % (version, running)], path)

    def test_a_missing_data_fails_the_import(self):
        result = run_fresh(ENTRIES + '''
import json, sys
try:
    import data
except ImportError as e:
    expected = [type(e).__name__, str(e)]
try:
    import library.speedup
except Exception as e:
    print(json.dumps([expected, [type(e).__name__, str(e)],
                      entries(sys.exc_info()[2])]))
''', importable=package_path())
        expected, raised, entries = result
        self.assertEqual(expected, ['ModuleNotFoundError', "No module named 'data'"]
                         if hosts.PY3 else ['ImportError', 'No module named data'])
        self.assertEqual(raised, expected)
        # The importing statement's entry, then the initialisation's.
        self.assertEqual(len(entries), 2, entries)
        self.assertEqual(entries[0][0], '<string>')
        filename, line, name = entries[1]
        self.assertEqual((filename, line), (hosts.listing_file(), 3))
        self.assertTrue(re.match(DECORATED % r'init library\.speedup', name), name)

    def test_a_failed_import_can_be_tried_again(self):
        # The half-made module does not stay behind in sys.modules: the
        # next import runs the initialisation again, and succeeds once
        # `data` can be found.
        result = run_fresh('''
import json, sys
try:
    import library.speedup
except ImportError:
    pass
left = 'library.speedup' in sys.modules
sys.path.append(%r)
import library.speedup
print(json.dumps([left, sorted(n for n in vars(library.speedup)
                                if not n.startswith('__'))]))
''' % os.path.join(hosts.ROOT, 'tests'), importable=package_path())
        self.assertEqual(result, [False, ['calc_xcap', 'calc_xcount', 'data',
                                          'get_adjusted_flows']])

    def test_a_replaced_builtin_import_imports_data(self):
        # The listing's `import data` calls the builtins' __import__, as the
        # interpreter's import statement calls a replaced one: with the
        # module's globals, at the statement's level (2.7: -1, relative
        # first; Python 3: 0, absolute).
        result = run_fresh('''
import %s as builtins, json, sys
real_import = builtins.__import__
fake_data = type(sys)('data')
calls, seen_globals = [], []
size = lambda value: None if value is None else len(value)
def recording_import(*args, **keywords):
    if args[:1] == ('data',) and len(args) < 5:
        # 2.7's statement passes no level for its default, -1
        args += (-1,)
    if args[:1] == ('data',):
        name, globals, locals, fromlist, level = args
        seen_globals.append(globals)
        calls.append([type(name).__name__, name, sorted(keywords),
                      type(locals).__name__, size(locals),
                      type(fromlist).__name__, size(fromlist),
                      type(level).__name__, level])
        return fake_data
    return real_import(*args, **keywords)
builtins.__import__ = recording_import
import library.speedup
module_calls = calls[:]
# the listing's own statement, run at module level in a package
exec(compile(open(%r).read().splitlines()[2], 'listing', 'exec'),
     {'__name__': 'library.speedup_listing', '__package__': 'library'})
print(json.dumps([module_calls, calls[len(module_calls):],
                  [g is vars(library.speedup) for g in seen_globals[:1]],
                  library.speedup.data is fake_data]))
''' % (BUILTINS, hosts.LISTING), importable=package_path())
        calls, statement_calls, module_globals, is_fake = result
        # Exactly one call, with five positional arguments.
        self.assertEqual(calls, [['str', 'data', [], 'dict', 0, 'list', 0,
                                  'int', 0 if hosts.PY3 else -1]])
        self.assertEqual(module_globals, [True])
        self.assertTrue(is_fake)
        # The level is the one the interpreter's own statement gives.
        self.assertEqual(len(statement_calls), 1, statement_calls)
        self.assertEqual(statement_calls[0][-2:], calls[0][-2:])

    @unittest.skipIf(hosts.PY3, 'on Python 3 the initialisation makes a new '
                     'module object: none that sys.modules holds takes part '
                     '(test_a_replaced_builtin_import_imports_data sees the '
                     "new module's globals)")
    def test_an_import_global_plays_no_part(self):
        # The interpreter initialises a module that sys.modules already holds
        # in that very module: an __import__ placed in its dictionary before
        # the initialisation runs is in the globals the import of `data`
        # receives, yet it is the builtins' __import__ that is called.
        result = run_fresh('''
import __builtin__, imp, json, sys, types
import library
poisoned = []
def global_import(*args):
    poisoned.append(args[0])
    raise ImportError('the global __import__ was called')
module = types.ModuleType('library.speedup')
module.__import__ = global_import
sys.modules['library.speedup'] = module
seen = []
real_import = __builtin__.__import__
def builtin_import(*args):
    if args[:1] == ('data',):
        seen.append(args[1].get('__import__') is global_import)
    return real_import(*args)
__builtin__.__import__ = builtin_import
loaded = imp.load_dynamic('library.speedup', library.__path__[0] + '/speedup.so')
print(json.dumps([poisoned, seen, loaded is module,
                  loaded.data is sys.modules['data']]))
''')
        self.assertEqual(result, [[], [True], True, True])


if __name__ == '__main__':
    unittest.main()
