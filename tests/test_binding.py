"""Argument binding of the three functions: positional and keyword
arguments, the order in which wrong calls are judged, the TypeError each
wrong call raises and the traceback entry it gets.

The module binds by its own rules, with its own messages, under every
interpreter (the README's Arguments): where the listing's binding words a
failure alike, the message is compared with the listing's too. A unicode
keyword of Python 2 is a str of Python 3.
"""
import re
import sys
import unittest

import hosts
import library.speedup as speedup

PARAMETERS, DEFINITION_LINE = hosts.PARAMETERS, hosts.DEFINITION_LINE
FUNCTIONS = sorted(hosts.FUNCTIONS)

LINE_ID = (1, 2, 'c')


def host_values(name, recorder):
    """Arguments for a call of `name` that succeeds and touches every one of
    them, in parameter order; recording hosts log what is done with each, so
    a value bound to the wrong parameter shows in the log."""
    lines = [recorder.line('line', from_node_id=1, to_node_id=2, ckt='c')]
    mapping = recorder.mapping
    if name == 'calc_xcount':
        return [mapping('lumpiness', {LINE_ID: 2}),
                mapping('security_adjust', {LINE_ID: 5}), lines,
                mapping('oldxcap', {LINE_ID: 100}),
                mapping('xcap', {LINE_ID: 110}),
                mapping('oldflows', {LINE_ID: 50}),
                mapping('flows', {LINE_ID: 80})]
    if name == 'calc_xcap':
        # The capacity falls short, so that lumpiness is read too.
        return [mapping('lumpiness', {LINE_ID: 2}),
                mapping('security_adjust', {LINE_ID: 5}), lines,
                mapping('flows', {LINE_ID: 100}),
                mapping('oldxcap', {LINE_ID: 50})]

    def bf(*args):
        recorder.log.append(('bf',) + args)
        return mapping('unit_flows', {'k': 10, 'j': 20})
    settings = mapping('settings', {
        'access_request': {'first_year': 2020, 'last_year': 2025}})
    return [Label('b'), mapping('base_flows', {'k': 1}), settings, 2022, 1005,
            7.5, bf]


class Label(str):
    """A string of its own, never shared with the interpreter's."""


class StrKey(str):
    pass


class UnicodeKey(hosts.text_type):
    pass


class OtherHash(str):
    """A keyword equal to a name, hashed otherwise: a dictionary holds it
    beside the name itself."""

    def __hash__(self):
        return hash(str(self)) + 1

    def __eq__(self, other):
        return str(self) == other


def count_message(name, given):
    return '%s() takes exactly %d positional arguments (%d given)' % (
        name, len(PARAMETERS[name]), given)


def multiple_message(name, key):
    return "%s() got multiple values for keyword argument '%s'" % (name, key)


def unexpected_message(name, key):
    return "%s() got an unexpected keyword argument '%s'" % (name, key)


def not_strings_message(name):
    return '%s() keywords must be strings' % name


def escaped(text):
    """A keyword's text in the module's message: on 2.7 in the default
    encoding (ASCII), with backslash escapes for what it lacks; on Python 3
    the str itself."""
    return text if hosts.PY3 else text.encode('ascii', 'backslashreplace')


# The interpreters whose listing words a wrong call as the module does:
# Python 2 names the keywords alike (not the count: "takes exactly 5
# arguments"), Python 3 only an unexpected keyword, and judges the
# keywords before the count.
BOTH, PY2, NEITHER = (2, 3), (2,), ()


def by_keyword(name, positions, kind=str):
    """Keywords for the parameters at `positions`, each bound to None."""
    return dict((kind(PARAMETERS[name][i]), None) for i in positions)


def with_key(keywords, key):
    keywords[key] = 1
    return keywords


def wrong_calls(name):
    """(label, positional count, keywords or None, message) of calls that
    binding refuses."""
    n = len(PARAMETERS[name])
    first = PARAMETERS[name][0]
    count = lambda given: count_message(name, given)
    cases = [
        ('no arguments', 0, None, count(0), NEITHER),
        ('one too few', n - 1, None, count(n - 1), NEITHER),
        ('one too many', n + 1, None, count(n + 1), NEITHER),
        ('one too many, empty keywords', n + 1, {}, count(n + 1), NEITHER),
        ('one too few, empty keywords', n - 1, {}, count(n - 1), NEITHER),
        # A surplus of positions is judged before any keyword.
        ('one too many and a keyword', n + 1, {first: None}, count(n + 1),
         NEITHER),
        ('one too many and an unknown keyword', n + 1, {'rate': 1},
         count(n + 1), NEITHER),
        # A missing parameter is judged before the keywords that are wrong.
        ('one too few and an unknown keyword', n - 1, {'rate': 1},
         count(n - 1), NEITHER),
        ('one too few and a non-string keyword', n - 1, {1: 2}, count(n - 1),
         NEITHER),
        ('one too few and a repeated keyword', n - 1, {first: None},
         count(n - 1), NEITHER),
        # All there, the keywords decide.
        ('an unknown keyword', n, {'rate': 1}, unexpected_message(name, 'rate'),
         BOTH),
        ('an unknown unicode keyword', n, {u'rate': 1},
         unexpected_message(name, 'rate'), BOTH),
        ('an unknown keyword beside keywords', 0,
         dict(by_keyword(name, range(n)), rate=1),
         unexpected_message(name, 'rate'), BOTH),
        ('a non-string keyword', n, {1: 2}, not_strings_message(name), PY2),
        ('a None keyword', n, {None: 2}, not_strings_message(name), PY2),
        ('a non-string keyword beside keywords', 0,
         with_key(by_keyword(name, range(n)), 1), not_strings_message(name),
         PY2),
        # A keyword the default encoding cannot represent is named with
        # backslash escapes on 2.7; on Python 3 by its own text, a lone
        # surrogate (which no codec encodes) too.
        ('an unencodable unicode keyword', n, {u'caf\xe9': 1},
         unexpected_message(name, escaped(u'caf\xe9')), (3,)),
        ('an unencodable unicode keyword, all by keyword', 0,
         with_key(by_keyword(name, range(n)), u'caf\xe9'),
         unexpected_message(name, escaped(u'caf\xe9')), (3,)),
        ('a lone surrogate keyword', n, {u'\udcff': 1},
         unexpected_message(name, escaped(u'\udcff')), (3,)),
        ('a lone surrogate keyword, all by keyword', 0,
         with_key(by_keyword(name, range(n)), u'\udcff'),
         unexpected_message(name, escaped(u'\udcff')), (3,)),
        ('a long keyword of lone surrogates', n, {u'\udcff' * 300: 1},
         unexpected_message(name, escaped(u'\udcff' * 300)[:200]), NEITHER),
    ]
    # The count reported for a missing parameter is its position: how many
    # parameters have a value before it, not how many were given.
    for i in range(n):
        later = range(i + 1, n)
        cases.append(('parameter %d missing, positions before it' % i, i,
                      by_keyword(name, later), count(i), NEITHER))
        cases.append(('parameter %d missing, all else by keyword' % i, 0,
                      by_keyword(name, set(range(n)) - set([i])), count(i),
                      NEITHER))
        cases.append(('parameter %d missing, unicode keywords' % i, 0,
                      by_keyword(name, set(range(n)) - set([i]),
                                 hosts.text_type),
                      count(i), NEITHER))
    # A keyword naming a parameter given by position, in each kind of string.
    for i, parameter in enumerate(PARAMETERS[name]):
        for kind in (str, hosts.text_type, StrKey, UnicodeKey):
            cases.append(('parameter %d repeated as %s' % (i, kind.__name__),
                          n, {kind(parameter): None},
                          multiple_message(name, parameter), PY2))
    cases.append(('first parameter repeated, others by keyword', 1,
                  dict(by_keyword(name, range(1, n)), **{first: None}),
                  multiple_message(name, first), PY2))
    # Two keywords that name one parameter, none of them given by position.
    last = PARAMETERS[name][n - 1]
    cases.append(('last parameter named twice', n - 1,
                  {last: None, OtherHash(last): None},
                  multiple_message(name, last), PY2))
    # Every keyword is walked, also those placed by name already.
    cases.append(('a placed keyword and a repeated one', n - 2,
                  dict(by_keyword(name, [n - 2, n - 1]),
                       **{PARAMETERS[name][1]: None}),
                  multiple_message(name, PARAMETERS[name][1]), PY2))
    return cases


def call(name, given, keywords, implementation=speedup):
    """The exception and traceback of a call that must fail. (A Python
    helper cannot take keywords that are no strings, hence no hosts.failure.)
    """
    function = getattr(implementation, name)
    args = (None,) * given
    try:
        if keywords is None:
            function(*args)
        else:
            function(*args, **keywords)
    except Exception:
        return sys.exc_info()[1:]
    raise AssertionError('%s(%d positions, %r) raised nothing'
                         % (name, given, keywords))


class WrongCalls(unittest.TestCase):

    def check(self, name, label, given, keywords, message, agrees=NEITHER):
        case = '%s: %s' % (name, label)
        exc, tb = call(name, given, keywords)
        self.assertIs(type(exc), TypeError, '%s: %r' % (case, exc))
        self.assertEqual(str(exc), message, case)
        self.assertEqual(exc.args, (message,), case)
        filename, line, function = hosts.module_entry(tb)
        self.assertEqual((filename, line),
                         (hosts.listing_file(), DEFINITION_LINE[name]), case)
        self.assertTrue(re.match(
            r'^library\.speedup\.%s \(speedup\.cpp:[1-9][0-9]*\)$'
            % name, function), '%s: %s' % (case, function))
        if sys.version_info[0] in agrees:
            listed = call(name, given, keywords, hosts.load_listing())[0]
            self.assertIs(type(listed), TypeError, '%s (listing): %r'
                          % (case, listed))
            self.assertEqual(str(listed), message, case + ' (listing)')

    def test_messages_and_traceback_entries(self):
        for name in FUNCTIONS:
            for label, given, keywords, message, agrees in wrong_calls(name):
                self.check(name, label, given, keywords, message, agrees)

    def test_the_first_wrong_keyword_in_dictionary_order_decides(self):
        # Two dictionaries of the same keys that iterate in different orders
        # (on 2.7 a string and an integer that collide in a small table; on
        # Python 3 any two, in the order of their insertion): the first key
        # met decides which message the call gets.
        for name in FUNCTIONS:
            n = len(PARAMETERS[name])
            for number in range(64):
                one = {'rate': 1}
                one[number] = 2
                other = {number: 2}
                other['rate'] = 1
                if list(one) != list(other):
                    break
            else:
                self.fail('no colliding keys found')
            for keywords in (one, other):
                first = list(keywords)[0]
                message = (unexpected_message(name, 'rate') if first == 'rate'
                           else not_strings_message(name))
                self.check(name, 'keys in order %r' % list(keywords), n,
                           keywords, message)


def keyword_calls(name):
    """(label, positional count, key type, reversed) of the ways to give the
    same arguments: the rest by keyword, keys made with the key type (None:
    str and unicode in turn: both str on Python 3), inserted in parameter
    order or reversed."""
    n = len(PARAMETERS[name])
    calls = []
    for given in range(n + 1):
        for kind in (str, hosts.text_type):
            calls.append(('%d by position, %s keywords' % (given, kind.__name__),
                          given, kind, False))
    for kind in (StrKey, UnicodeKey):
        calls.append(('all %s keywords' % kind.__name__, 0, kind, False))
    calls.append(('all keywords, reversed', 0, str, True))
    calls.append(('all keywords, mixed kinds', 0, None, True))
    return calls


def keywords_for(name, values, given, kind, reverse):
    items = list(enumerate(zip(PARAMETERS[name], values)))[given:]
    if reverse:
        items.reverse()
    keywords = {}
    for i, (parameter, value) in items:
        key_kind = kind or (str if i % 2 else hosts.text_type)
        keywords[key_kind(parameter)] = value
    return keywords


class KeywordArguments(unittest.TestCase):
    """Keywords bind as positions do: the same results, and the same work
    done on the same host objects."""

    def positional_run(self, name):
        recorder = hosts.Recorder()
        result = getattr(speedup, name)(*host_values(name, recorder))
        return result, recorder.log

    def test_keywords_bind_like_positions(self):
        for name in FUNCTIONS:
            expected = self.positional_run(name)
            for label, given, kind, reverse in keyword_calls(name):
                recorder = hosts.Recorder()
                values = host_values(name, recorder)
                keywords = keywords_for(name, values, given, kind, reverse)
                result = getattr(speedup, name)(*values[:given], **keywords)
                self.assertEqual((result, recorder.log), expected,
                                 '%s: %s' % (name, label))

    def test_empty_keywords_bind_like_none(self):
        for name in FUNCTIONS:
            recorder = hosts.Recorder()
            result = getattr(speedup, name)(*host_values(name, recorder), **{})
            self.assertEqual((result, recorder.log), self.positional_run(name),
                             name)


class CallersKeywords(unittest.TestCase):
    """f(**keywords) hands the caller's own dictionary to the module: binding
    must leave it as it was, and keep no reference to what it holds."""

    def check_untouched(self, name, keywords, given=0, values=(),
                        recorder=None):
        before = list(keywords.items())
        counts = [sys.getrefcount(value) for _, value in before]
        function = getattr(speedup, name)
        for _ in hosts.range_(20):
            try:
                function(*values[:given], **keywords)
            except TypeError:
                pass
        if recorder:
            del recorder.log[:]  # it holds what bf was called with
        self.assertEqual(sorted(keywords.items()), sorted(before), name)
        for (key, value), (key_after, value_after) in zip(
                sorted(before), sorted(keywords.items())):
            self.assertIs(key_after, key, name)
            self.assertIs(value_after, value, name)
        del key, value, key_after, value_after
        self.assertEqual([sys.getrefcount(value) for _, value in before],
                         counts, name)

    def test_a_bound_call_leaves_the_dictionary_as_it_was(self):
        for name in FUNCTIONS:
            recorder = hosts.Recorder()
            values = host_values(name, recorder)
            self.check_untouched(name, keywords_for(name, values, 2, str, False),
                                 2, values, recorder)
            self.check_untouched(name, keywords_for(name, values, 0,
                                                    hosts.text_type, False),
                                 0, (), recorder)

    def test_arguments_held_while_the_caller_drops_its_keywords(self):
        # The caller's own dictionary (f(**keywords) on 2.7, PyObject_Call
        # with it on every interpreter) loses the entries of the arguments,
        # their last references, and dicts are made that may take their
        # place: while binding goes on (the last parameter's keyword, of a
        # str subclass, is compared by its own __eq__ as binding looks the
        # parameter up), or once the body runs (data.get_settings() empties
        # the dictionary). The call holds what it bound: it goes on with
        # the arguments.
        made = []

        def drop_all_but(kept):
            for key in list(keywords):
                if key is not kept:
                    del keywords[key]
            made.extend({LINE_ID: -1.0} for _ in range(20))

        class Dropping(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                drop_all_but(self)
                return str.__eq__(self, other)

        def dropping_settings():
            drop_all_but(None)
            return hosts.settings_with()
        line = hosts.Line(*LINE_ID)
        callers = [('f(**keywords)', lambda f, keywords: f(**keywords)),
                   ('PyObject_Call', lambda f, keywords:
                    hosts.call_with_own_keywords(f, (), keywords))]
        for name, values in (
                ('calc_xcap', (2.0, 5.0, 100.0, 50.0)),
                ('calc_xcount', (2.0, 5.0, 100.0, 110.0, 50.0, 80.0))):
            def arguments():
                args = [{LINE_ID: value} for value in values]
                args.insert(2, [line])
                return args
            parameters = PARAMETERS[name]
            with hosts.host_settings(hosts.settings_with()):
                expected = getattr(speedup, name)(*arguments())
            for caller, call in callers:
                for moment in ('binding', 'body'):
                    label = '%s, %s, %s' % (name, caller, moment)
                    keywords = dict(zip(parameters, arguments()))
                    settings = hosts.module_global(
                        'get_settings', dropping_settings, hosts.data)
                    if moment == 'binding':
                        keywords[Dropping(parameters[-1])] = keywords.pop(
                            parameters[-1])
                        settings = hosts.host_settings(hosts.settings_with())
                    with settings:
                        got = call(getattr(speedup, name), keywords)
                    self.assertEqual(got, expected, label)
                    self.assertEqual(len(keywords), moment == 'binding', label)
                    del made[:]

    def test_a_refused_call_leaves_the_dictionary_as_it_was(self):
        for name in FUNCTIONS:
            values = host_values(name, hosts.Recorder())
            keywords = keywords_for(name, values, 0, str, False)
            keywords['rate'] = object()
            self.check_untouched(name, keywords)
            keywords = keywords_for(name, values, 0, str, False)
            del keywords[PARAMETERS[name][-1]]
            self.check_untouched(name, keywords)


if __name__ == '__main__':
    unittest.main()
