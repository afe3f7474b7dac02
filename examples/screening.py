"""Screening a queue of access requests against one plan.

A queue holds many access requests (a node, a size in MW, a first and a
last year each), all planned against the same base: the network, its flow
factors, every year's flows without a request and the plan without one.
build_base() works the base out once; plan_request() plans one request
against it and gives its row of results, a failure of the request's own (a
node that cannot take it, years outside the plan, any error of the plan)
turned into the row's status and a one-line reason. Nothing runs at import,
so that a worker process can import this module, and the base carries the
settings, which each request hands to `data` explicitly (data.use_settings):
a worker never reads a settings file of its own.

The engines run the same plan_request over a queue: in this process
(screen_serial), in a pool of worker processes (screen_pool: multiprocessing,
under 2.7 and 3.x) or on a Dask distributed cluster (screen_cluster: 3.x,
with the distributed package). A worker that dies is replaced and the
requests it had are given out again; a request whose worker dies twice
while planning it is marked failed.

plan.py --requests is the command (run_queue); the results file is written
as the requests complete (Results) and sorted into place at the end.
"""
from __future__ import print_function

import collections
import copy
import csv
import gc
import math
import multiprocessing
import numbers
import os
import select
import signal
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The host's modules beside this one, and its `data` above all (which
# library.speedup imports when it loads) come first when this module was
# imported from elsewhere; the package itself is looked for where the
# interpreter finds it (PYTHONPATH, or an installed one) before the build
# that SPEEDUP_BUILD_DIR names and the work tree.
if HERE not in [os.path.abspath(p or os.curdir) for p in sys.path]:
    sys.path.insert(0, HERE)

import chart  # noqa: E402
import data  # noqa: E402
import portable  # noqa: E402
import powerflow  # noqa: E402

sum = portable.sum_in_order  # noqa: A001


def _import_module():
    """library.speedup, from where the interpreter finds it (PYTHONPATH, an
    installed package), else from the build SPEEDUP_BUILD_DIR names, else
    from the work tree; an ImportError in one line when it is nowhere
    (never an exit: a worker imports this module)."""
    errors = []
    for extra, first in [(None, None),
                         (os.environ.get('SPEEDUP_BUILD_DIR'), True),
                         (ROOT, False)]:
        if extra is not None:
            extra = os.path.abspath(extra)
            if extra in sys.path:
                continue
            if first:
                sys.path.insert(0, extra)
            else:
                sys.path.append(extra)
        try:
            from library import speedup
            return speedup
        except ImportError as e:
            errors.append(str(e))
            # a package found without the module built for this
            # interpreter: looked for afresh on the longer path
            for name in ('library.speedup', 'library'):
                sys.modules.pop(name, None)
    raise ImportError('examples/screening.py: library.speedup is not built '
                      'for this interpreter (%s): build it with make, or put '
                      'its build first on PYTHONPATH' % errors[0])


speedup = _import_module()
if getattr(speedup, 'data', None) is not data:
    raise ImportError('examples/screening.py: library.speedup reads the '
                      'settings of another data module (%s), not %s'
                      % (getattr(getattr(speedup, 'data', None), '__file__',
                                 None), data.__file__))

PY3 = portable.PY3
INTEGER_TYPES = (int,) if PY3 else (int, long)  # noqa: F821

REQUEST_COLUMNS = ('request', 'node', 'mw', 'first_year', 'last_year')
FIGURES = ('line_years', 'mw_added', 'weighted_lumps')
RESULT_COLUMNS = REQUEST_COLUMNS + ('status', 'reason') + tuple(
    '%s_%s' % (run, figure) for run in ('without', 'with', 'cost')
    for figure in FIGURES)
DONE, FAILED = 'done', 'failed'
DEATHS = 2                  # a request whose worker died this often fails
# requests given to a worker at a time: enough that a small network's
# requests do not drown in the cost of a task, few enough that the queue's
# end is shared out
CHUNK_MAX = 8


class RequestsError(ValueError):
    """A requests file that cannot be screened: one line, naming the row."""


class ScreeningError(EnvironmentError):
    """An engine that cannot run: no cluster there, no distributed."""


class _Record(object):
    """A record of slots that pickles under every protocol."""

    __slots__ = ()

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state):
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


class Request(_Record):
    """One access request of the queue, and the text of its fields as the
    file gave them (which the results repeat)."""

    __slots__ = ('id', 'node', 'mw', 'first_year', 'last_year', 'fields')

    def __init__(self, id, node, mw, first_year, last_year, fields=None):
        self.id = id
        self.node = node
        self.mw = mw
        self.first_year = first_year
        self.last_year = last_year
        self.fields = fields or (id, '%d' % node, '%r' % mw,
                                 '%d' % first_year, '%d' % last_year)

    def __repr__(self):
        return 'Request(%r, %d, %r, %d, %d)' % (
            self.id, self.node, self.mw, self.first_year, self.last_year)


class Result(_Record):
    """What planning one request gives: its row of results (the text of
    each of RESULT_COLUMNS) and the seconds it took, in the module's three
    functions (the flow solve left out), in the flow solve, in all."""

    __slots__ = ('id', 'row', 'module_seconds', 'flow_seconds', 'seconds')

    def __init__(self, id, row, module_seconds=0.0, flow_seconds=0.0,
                 seconds=0.0):
        self.id = id
        self.row = row
        self.module_seconds = module_seconds
        self.flow_seconds = flow_seconds
        self.seconds = seconds

    @property
    def failed(self):
        return self.row[len(REQUEST_COLUMNS)] != DONE


def _csv_open(path, mode):
    if PY3:
        return open(path, mode, newline='', encoding='utf-8')
    return open(path, mode + 'b')


def read_requests(path, net):
    """The requests of a requests file (REQUEST_COLUMNS, a header line and
    one row a request), in the file's order; a RequestsError naming the
    file and the row for anything that is not a queue of requests on this
    network. Whether a request fits the plan (its years, its node's part in
    the balance) is the request's own failure, found when it is planned."""
    shown = os.path.relpath(path) if not os.path.relpath(path).startswith(
        os.pardir) else path
    try:
        with _csv_open(path, 'r') as f:
            rows = list(csv.reader(f))
    except EnvironmentError as e:
        raise RequestsError('%s: cannot read the requests: %s'
                            % (shown, e.strerror or e))
    except (csv.Error, UnicodeDecodeError) as e:
        raise RequestsError('%s: not a CSV file: %s' % (shown, e))
    wanted = ','.join(REQUEST_COLUMNS)
    if not rows or not any(field.strip() for field in rows[0]):
        raise RequestsError('%s: empty: a requests file has the header line '
                            '%s, then a row a request' % (shown, wanted))
    header = [field.strip() for field in rows[0]]
    for name in REQUEST_COLUMNS:
        if name not in header:
            raise RequestsError('%s, line 1: no column %r (the header must '
                                'name %s)' % (shown, name, wanted))
    twice = [name for name in header if header.count(name) > 1]
    if twice:
        raise RequestsError('%s, line 1: column %r twice' % (shown, twice[0]))
    at = [header.index(name) for name in REQUEST_COLUMNS]
    requests, seen = [], {}
    for line, fields in enumerate(rows[1:], 2):
        if not fields or not any(field.strip() for field in fields):
            continue                    # a blank line
        where = '%s, line %d' % (shown, line)
        if len(fields) != len(header):
            raise RequestsError('%s: %d fields, the header has %d'
                                % (where, len(fields), len(header)))
        texts = tuple(fields[i].strip() for i in at)
        request_id = texts[0]
        if not request_id:
            raise RequestsError('%s: no request id' % where)
        where += ' (request %s)' % request_id
        if request_id in seen:
            raise RequestsError('%s: the id appears twice (first on line %d)'
                                % (where, seen[request_id]))
        seen[request_id] = line
        node = _whole(texts[1], where, 'node')
        mw = _number(texts[2], where, 'mw')
        first = _whole(texts[3], where, 'first_year')
        last = _whole(texts[4], where, 'last_year')
        if node not in net.index:
            raise RequestsError('%s: %s %d is not in the network (%s)'
                                % (where, net.node_word, node,
                                   net.node_range()))
        requests.append(Request(request_id, node, mw, first, last, texts))
    if not requests:
        raise RequestsError('%s: no requests, only the header line' % shown)
    return requests


def _whole(text, where, column):
    try:
        return int(text)
    except ValueError:
        raise RequestsError('%s: %s %r is not a whole number'
                            % (where, column, text))


def _number(text, where, column):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or math.isinf(value) or math.isnan(value):
        raise RequestsError('%s: %s %r is not a number' % (where, column,
                                                           text))
    return value


class Base(object):
    """What every request of a queue is planned against: the network, its
    flow factors, the flows of every year without a request, the plan
    without a request (its capacities of every year, and its figures) and
    the settings. The settings' access_request, if any, plays no part:
    each request brings its own."""

    def __init__(self, net, settings, flow=None):
        plan = settings['plan']
        self.net = net
        self.factor = net.factor()
        self.settings = dict((section, value) for section, value in
                             settings.items() if section != 'access_request')
        self.base_year = plan['base_year']
        self.end_year = plan['end_year']
        self.years = list(range(self.base_year, self.end_year + 1))
        # the host's flow function, which the module's get_adjusted_flows
        # calls; a module-level function (it goes to workers by name)
        self.flow = flow or powerflow.bf
        self.base_flows = [net.base_flows(self.factor, year - self.base_year)
                           for year in self.years]
        data.use_settings(self.settings)
        self.xcaps = []
        self.figures = [None]           # a year's figures; none for the base
        oldxcap, oldflows = {}, None
        for flows in self.base_flows:
            xcap = speedup.calc_xcap(net.lumpiness, net.security_adjust,
                                     net.lines, flows, oldxcap)
            if oldflows is not None:
                xcount = speedup.calc_xcount(
                    net.lumpiness, net.security_adjust, net.lines, oldxcap,
                    xcap, oldflows, flows)
                self.figures.append(year_figures(oldxcap, xcap, xcount))
            self.xcaps.append(xcap)
            oldxcap, oldflows = xcap, flows

    def refusal(self, request):
        """Why the plan cannot take a request, or None."""
        net = self.net
        first, last = request.first_year, request.last_year
        if first > last:
            return 'its first year %d is after its last year %d' % (first,
                                                                   last)
        if not self.base_year < first <= last <= self.end_year:
            return ('its years %d-%d are outside the plan: they must lie in '
                    '%d-%d, after the base year %d'
                    % (first, last, self.base_year + 1, self.end_year,
                       self.base_year))
        if request.node not in net.index:
            return '%s %d is not in the network' % (net.node_word,
                                                    request.node)
        index = net.index[request.node]
        if index == net.slack and net.balance == 'reference':
            return ('%s %d is the reference %s, where an injection balanced '
                    'at the reference changes no flow'
                    % (net.node_word, request.node, net.node_word))
        if net.balance == 'generators' and \
                net.nodes[index].generation >= 1.0:
            return ('%s %d holds all the generation, where an injection '
                    'balanced by the generators changes no flow'
                    % (net.node_word, request.node))
        return None


def build_base(net, settings, flow=None):
    """The base of a queue: `net` a network (network.read, casefile.network,
    network.synthetic), `settings` the plan's settings mapping."""
    return Base(net, settings, flow)


def year_figures(oldxcap, xcap, xcount):
    """(lines augmented, MW added, weighted lumps) of one year, as the
    plan's report counts them."""
    keys = list(xcap)
    added = [xcap[key] - oldxcap[key] for key in keys
             if xcap[key] is not oldxcap[key] and xcap[key] != oldxcap[key]]
    return (len(added), math.fsum(added), math.fsum(xcount.values()))


def request_settings(base, request):
    """The settings of one request: the base's, with its access request."""
    settings = dict(base.settings)
    settings['access_request'] = {
        'first_year': request.first_year, 'last_year': request.last_year,
        'target_node': request.node, 'access_amount': request.mw}
    return settings


def plan_request(base, request):
    """Plans one request against the base: a Result, whose row holds the
    request's status and, done, the figures of the plan without it, with
    it and their difference (over the plan's years after the base year)."""
    start = time.time()
    clock = [0.0, 0.0]          # in the module's calls, in the flow solve
    # a request makes tens of thousands of dicts and no reference cycles:
    # the cyclic collector's passes over them, and over all of a cluster
    # worker's own objects, would free nothing
    collecting = gc.isenabled()
    gc.disable()
    try:
        why = base.refusal(request)
        if why is None:
            figures = _plan(base, request, clock)
    except Exception as e:      # the request's own failure, whatever it is
        why = one_line(e)
    finally:
        if collecting:
            gc.enable()
    seconds = time.time() - start
    if why is not None:
        return Result(request.id, list(request.fields) + [FAILED, why] +
                      [''] * (3 * len(FIGURES)), clock[0] - clock[1],
                      clock[1], seconds)
    return Result(request.id, list(request.fields) + [DONE, ''] + figures,
                  clock[0] - clock[1], clock[1], seconds)


def _plan(base, request, clock):
    settings = request_settings(base, request)
    # the module reads global_parameters from `data`: the run's own
    data.use_settings(settings)
    net = base.net
    # the flow function's cache of solved injections, this request's own
    # (it would grow by one solve a request, and threads of a cluster's
    # worker share the base): dropped when the request is done
    factor = copy.copy(base.factor)
    factor.injected = {}
    flow = base.flow
    now = time.time

    def timed_flow(b, node, amount):
        started = now()
        try:
            return flow(b, node, amount)
        finally:
            clock[1] += now() - started

    lumpiness, security_adjust, lines = (net.lumpiness, net.security_adjust,
                                         net.lines)
    target = net.index[request.node] + 1
    mw = request.mw
    years = base.years
    # the years before the request's are the plan without it
    first = years.index(request.first_year)
    oldxcap, oldflows = base.xcaps[first - 1], base.base_flows[first - 1]
    with_figures = list(base.figures[:first])
    for n in range(first, len(years)):
        started = now()
        flows = speedup.get_adjusted_flows(factor, base.base_flows[n],
                                           settings, years[n], target, mw,
                                           timed_flow)
        xcap = speedup.calc_xcap(lumpiness, security_adjust, lines, flows,
                                 oldxcap)
        xcount = speedup.calc_xcount(lumpiness, security_adjust, lines,
                                     oldxcap, xcap, oldflows, flows)
        clock[0] += now() - started
        with_figures.append(year_figures(oldxcap, xcap, xcount))
        oldxcap, oldflows = xcap, flows
    factor.injected.clear()
    # summed year by year as the plan's report sums them, the cost as the
    # sum of each year's difference
    totals = [0, 0.0, 0.0] * 3
    for a, b in zip(base.figures[1:], with_figures[1:]):
        figures = list(a) + list(b) + [y - x for x, y in zip(a, b)]
        totals = [t + f for t, f in zip(totals, figures)]
    return [_text(value, i % 3) for i, value in enumerate(totals)]


def _text(value, kind):
    if kind == 0:
        return '%d' % value
    text = ('%.4f' if kind == 1 else '%.6f') % value
    if text.lstrip('-').strip('0.') == '':
        return text.lstrip('-')         # no "-0.0000"
    return text


def one_line(error):
    """An exception as one line of text: its type and its message's first
    line."""
    text = str(error).strip().split('\n')[0]
    name = type(error).__name__
    return '%s: %s' % (name, text) if text else name


# The engines. Each plans every request of `requests` against `base` and
# hands each Result to `done` as it comes.

def screen_serial(base, requests, done):
    """In this process, one request after the other."""
    for request in requests:
        done(plan_request(base, request))


def cpu_count():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return multiprocessing.cpu_count()


def chunk_size(remaining, workers):
    return max(1, min(CHUNK_MAX, remaining // (4 * max(workers, 1))))


def _pool_worker(connection, base):
    """A pool worker: plans each chunk of requests it is sent, sending
    back each Result as it is done, until it is sent None or the pool's
    end of the pipe closes. Ctrl-C is the pool's to handle."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            chunk = connection.recv()
        except (EOFError, OSError):
            return
        if chunk is None:
            return
        for request in chunk:
            connection.send(plan_request(base, request))


def died(request, how):
    """The Result of a request whose worker died twice while planning it."""
    return Result(request.id, list(request.fields) + [
        FAILED, 'its worker died %d times while planning it (%s)'
        % (DEATHS, how)] + [''] * (3 * len(FIGURES)))


def screen_pool(base, requests, done, workers=None):
    """In a pool of `workers` processes (as many as the machine has
    processors unless given), each handed the base once when it starts. A
    worker that dies is replaced by a new one; the request it was planning
    counts a death and goes back to the queue with the rest of its chunk,
    and a request that has died DEATHS times is done as failed."""
    workers = workers or cpu_count()
    context = multiprocessing.get_context() if PY3 else multiprocessing
    pending = collections.deque(requests)
    deaths = collections.defaultdict(int)
    pool = {}           # pipe: (process, the requests it has, in order)

    def start():
        ours, theirs = context.Pipe()
        process = context.Process(target=_pool_worker, args=(theirs, base),
                                  name='screening worker')
        process.daemon = True
        process.start()
        theirs.close()
        pool[ours] = (process, collections.deque())

    try:
        for _ in range(min(workers, len(pending))):
            start()
        while pool:
            for pipe, (process, chunk) in list(pool.items()):
                if chunk:
                    continue
                if not pending:
                    # nothing more for it
                    _send(pipe, None)
                    pipe.close()
                    process.join()
                    del pool[pipe]
                    continue
                size = chunk_size(len(pending), len(pool))
                chunk.extend(pending.popleft()
                             for _ in range(min(size, len(pending))))
                # (a worker that died since shows it at its pipe's end)
                _send(pipe, list(chunk))
            if not pool:
                break
            ready, _, _ = _select(list(pool))
            for pipe in ready:
                process, chunk = pool[pipe]
                try:
                    result = pipe.recv()
                except (EOFError, OSError):
                    result = None
                if result is not None:
                    chunk.popleft()
                    done(result)
                    continue
                # the worker died: the request it was planning first
                process.join()
                pipe.close()
                del pool[pipe]
                how = 'exit code %s' % process.exitcode
                request = chunk.popleft()
                deaths[request.id] += 1
                if deaths[request.id] >= DEATHS:
                    done(died(request, how))
                else:
                    chunk.appendleft(request)
                pending.extendleft(reversed(chunk))
                if pending and len(pool) < workers:
                    start()
    finally:
        for pipe, (process, _) in pool.items():
            if process.is_alive():
                process.terminate()
            process.join()
            pipe.close()


def _send(pipe, message):
    try:
        pipe.send(message)
    except EnvironmentError:
        pass


def _select(pipes):
    while True:
        try:
            return select.select(pipes, [], [])
        except (select.error, OSError) as e:
            # 2.7 gives an interrupted select back (EINTR) to its caller
            if e.args[0] != 4:
                raise


WORKERS_NEED = ('a worker needs examples/ on its PYTHONPATH and '
                'library.speedup built for its Python')


class BasePlugin(object):
    """Hands a queue's base to every worker of a cluster, those that join or
    are restarted later as well: the scheduler keeps the plugin and sets up
    each new worker with it."""

    def __init__(self, key, base):
        self.key = key
        self.base = base

    def setup(self, worker=None):
        _BASES[self.key] = self.base

    def teardown(self, worker=None):
        _BASES.pop(self.key, None)


_BASES = {}             # a cluster's worker: the bases it was handed


def plan_chunk(key, chunk):
    """A cluster's task: the Results of a chunk of requests, planned against
    the base its plugin handed this worker."""
    base = _BASES[key]
    return [plan_request(base, request) for request in chunk]


def screen_cluster(base, requests, done, address, timeout=20):
    """On the Dask distributed cluster whose scheduler is at `address`. The
    base goes to every worker with a plugin; the requests go in chunks. A
    chunk whose worker died goes back as one task a request; a request
    whose own task lost its worker DEATHS times is done as failed (the
    scheduler's allowed-failures retries each task before it gives up)."""
    try:
        import distributed
    except ImportError:
        raise ScreeningError('--scheduler needs Dask\'s distributed package '
                             'for this Python (Debian: apt-get install '
                             'python3-distributed)')
    from distributed.scheduler import KilledWorker
    from distributed.client import CancelledError
    try:
        client = distributed.Client(address, timeout=timeout,
                                    set_as_default=False)
    except (EnvironmentError, ValueError) as e:
        raise ScreeningError('cannot reach the scheduler at %s: %s'
                             % (address, one_line(e)))
    key = 'screening-base-%s' % uuid.uuid4().hex
    try:
        try:
            answers = client.register_worker_plugin(BasePlugin(key, base),
                                                    name=key)
        except Exception as e:
            raise ScreeningError('the workers at %s cannot take the base: %s'
                                 ' (%s)' % (address, one_line(e), WORKERS_NEED))
        for worker, answer in sorted((answers or {}).items()):
            if answer.get('status') != 'OK':
                raise ScreeningError(
                    'worker %s cannot take the base: %s (%s)'
                    % (worker, one_line(answer.get('exception')),
                       WORKERS_NEED))
        threads = sum(client.nthreads().values()) or 1
        pending = list(requests)
        deaths = collections.defaultdict(int)
        tasks = {}
        queue = distributed.as_completed(loop=client.loop)

        def submit(chunk):
            future = client.submit(plan_chunk, key, chunk, pure=False)
            tasks[future.key] = chunk
            queue.add(future)

        while pending:
            size = chunk_size(len(pending), threads)
            submit(pending[:size])
            pending = pending[size:]
        for future in queue:
            chunk = tasks.pop(future.key)
            try:
                found = future.result()
            except (KilledWorker, CancelledError) as e:
                error = e
            except Exception as e:
                # not a worker's death: the task's own error (this module
                # not importable there, ...)
                for request in chunk:
                    done(Result(request.id, list(request.fields) + [
                        FAILED, one_line(e)] + [''] * (3 * len(FIGURES))))
                continue
            else:
                for result in found:
                    done(result)
                continue
            if len(chunk) > 1:
                for request in chunk:
                    submit([request])
                continue
            request = chunk[0]
            deaths[request.id] += 1
            if deaths[request.id] >= DEATHS:
                done(died(request, type(error).__name__))
            else:
                submit(chunk)
    finally:
        try:
            client.unregister_worker_plugin(key)
        except Exception:
            pass            # a worker already gone keeps nothing of it
        client.close()


class Results(object):
    """The results file of a queue. Each request's row is appended to a
    journal beside it (`out`.part) and flushed as it completes; at the end
    the rows are written in the queue's order under a temporary name and
    renamed to `out`, and the journal goes. A resumed run takes the rows
    the journal (or, without one, `out` itself) holds for requests of the
    queue as done, a half-written last row dropped."""

    def __init__(self, out, requests, resume=False):
        self.out = out
        self.journal = out + '.part'
        self.requests = requests
        self.rows = {}
        self.failed = 0
        if resume:
            self.rows = self._done_before()
        self.before = len(self.rows)
        directory = os.path.dirname(out) or os.curdir
        if not os.path.isdir(directory):
            os.makedirs(directory)
        # the journal anew: the header and the rows kept
        self.file = _csv_open(self.journal, 'w')
        self.writer = csv.writer(self.file, lineterminator='\n')
        self.writer.writerow(RESULT_COLUMNS)
        for request in requests:
            row = self.rows.get(request.id)
            if row is not None:
                self.writer.writerow(row)
                self.failed += row[len(REQUEST_COLUMNS)] != DONE
        self.file.flush()

    def _done_before(self):
        for path in (self.journal, self.out):
            if os.path.exists(path):
                break
        else:
            return {}
        with _csv_open(path, 'r') as f:
            text = f.read()
        # a last row without its line end was cut short
        lines = text.split('\n')
        if lines and lines[-1]:
            lines.pop()
        try:
            rows = list(csv.reader(lines))
        except csv.Error:
            return {}
        if not rows or tuple(rows[0]) != RESULT_COLUMNS:
            return {}
        queue = dict((request.id, list(request.fields))
                     for request in self.requests)
        done = {}
        width = len(RESULT_COLUMNS)
        for row in rows[1:]:
            if len(row) == width and row[0] in queue and \
                    row[:len(REQUEST_COLUMNS)] == queue[row[0]] and \
                    row[len(REQUEST_COLUMNS)] in (DONE, FAILED):
                done[row[0]] = row
        return done

    def remaining(self):
        return [request for request in self.requests
                if request.id not in self.rows]

    def add(self, result):
        if result.id in self.rows:
            return False
        self.rows[result.id] = result.row
        self.failed += result.failed
        self.writer.writerow(result.row)
        self.file.flush()
        return True

    def finish(self):
        """The sorted results into place, and the journal gone."""
        self.file.close()
        directory = os.path.dirname(self.out) or os.curdir
        handle, temporary = tempfile.mkstemp(
            prefix='.%s.' % os.path.basename(self.out), suffix='.part',
            dir=directory)
        try:
            with (os.fdopen(handle, 'w', newline='', encoding='utf-8')
                  if PY3 else os.fdopen(handle, 'wb')) as f:
                writer = csv.writer(f, lineterminator='\n')
                writer.writerow(RESULT_COLUMNS)
                for request in self.requests:
                    writer.writerow(self.rows[request.id])
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(temporary, 0o666 & ~mask)
            os.rename(temporary, self.out)
        except BaseException:
            os.remove(temporary)
            raise
        os.remove(self.journal)

    def close(self):
        if not self.file.closed:
            self.file.close()


def screen(base, requests, done, workers=None, scheduler=None):
    """Plans every request with the engine asked for: the cluster at
    `scheduler`; else `workers` pool processes (0: this process)."""
    if scheduler:
        screen_cluster(base, requests, done, scheduler)
    elif workers == 0:
        screen_serial(base, requests, done)
    else:
        screen_pool(base, requests, done, workers)


def engine_name(workers, scheduler, requests):
    if scheduler:
        return 'the cluster at %s' % scheduler
    if workers == 0 or not requests:
        return 'this process'
    # (a pool starts no more workers than it has requests)
    workers = min(workers or cpu_count(), requests)
    return '%d pool worker%s' % (workers, '' if workers == 1 else 's')


def check_settings(settings, path):
    """The settings a queue needs of the plan (its years) and of the
    module (global_parameters): a ValueError naming the first problem."""
    def get(section, key, kinds, what):
        try:
            value = settings[section][key]
        except (KeyError, TypeError):
            raise ValueError('%s: no %s.%s' % (path, section, key))
        if not isinstance(value, kinds) or isinstance(value, bool):
            raise ValueError('%s: %s.%s must be %s, is %r'
                             % (path, section, key, what, value))
        return value
    base = get('plan', 'base_year', INTEGER_TYPES, 'a year')
    end = get('plan', 'end_year', INTEGER_TYPES, 'a year')
    if not base < end:
        raise ValueError('%s: the plan must end after its base year (%d-%d)'
                         % (path, base, end))
    get('global_parameters', 'wacc', numbers.Real, 'a number')
    if 'limit_offset' not in settings.get('global_parameters', {}):
        raise ValueError('%s: no global_parameters.limit_offset' % path)


def results_path(out):
    """The results file --out names: a directory holds results.csv."""
    if os.path.isdir(out) or out.endswith(('/', os.sep)):
        return os.path.join(out, 'results.csv')
    return out


def run_queue(net, settings, requests_path, out, progress, workers=None,
              scheduler=None, resume=False, prog='plan.py', stdout=None):
    """The command: screens the queue of `requests_path` on `net` and
    writes the results to `out` and the chart beside it. The exit status:
    0 all done, 1 some failed, 2 bad input (one line on stderr)."""
    stdout = stdout or sys.stdout
    try:
        requests = read_requests(requests_path, net)
    except RequestsError as e:
        progress.done()
        sys.stderr.write('%s: %s\n' % (prog, e))
        return 2
    out = results_path(out)
    chart_path = (out[:-4] if out.lower().endswith('.csv') else out) + '.svg'
    started = time.time()
    progress.note('the base: the plan without a request')
    base = build_base(net, settings)
    try:
        results = Results(out, requests, resume)
    except EnvironmentError as e:
        progress.done()
        sys.stderr.write('%s: cannot write %s: %s\n'
                         % (prog, out, e.strerror or e))
        return 2
    try:
        remaining = results.remaining()
        total, clock = len(requests), time.time()

        def done(result):
            if not results.add(result):
                return
            finished = len(results.rows) - results.before
            elapsed = time.time() - clock
            rate = finished / elapsed if elapsed > 0 else 0.0
            left = len(remaining) - finished
            progress.note('screening: %d of %d requests done, %d failed, '
                          '%.1f a second, %s left'
                          % (len(results.rows), total, results.failed, rate,
                             '%.0f s' % (left / rate) if rate else '?'))
        try:
            if remaining:
                screen(base, remaining, done, workers, scheduler)
        except ScreeningError as e:
            results.close()
            if not results.rows:
                os.remove(results.journal)
            progress.done()
            sys.stderr.write('%s: %s\n' % (prog, e))
            return 2
        progress.note('writing %s' % out)
        results.finish()
    finally:
        results.close()
    text = queue_chart_text(requests, results.rows, net, base)
    try:
        write_text(chart_path, text)
    except EnvironmentError as e:
        progress.done()
        sys.stderr.write('%s: cannot write %s: %s\n'
                         % (prog, chart_path, e.strerror or e))
        return 2
    progress.done()
    report(stdout, requests, results, net, base,
           engine_name(workers, scheduler, len(remaining)),
           time.time() - started,
           out, chart_path)
    return 1 if results.failed else 0


def costs(requests, rows):
    """(request, MW added, weighted lumps) of every request done."""
    at = RESULT_COLUMNS.index('cost_mw_added')
    found = []
    for request in requests:
        row = rows[request.id]
        if row[len(REQUEST_COLUMNS)] == DONE:
            found.append((request, float(row[at]), float(row[at + 1])))
    return found


def costliest(found, top=3):
    return sorted(found, key=lambda entry: (-entry[2], -entry[1]))[:top]


def report(out, requests, results, net, base, engine, seconds, path,
           chart_path):
    write = out.write
    failed = [request for request in requests
              if results.rows[request.id][len(REQUEST_COLUMNS)] != DONE]
    write('Screened %d access requests on %s, plan %d-%d, with %s in '
          '%.1f s%s\n' % (len(requests), net.name, base.base_year,
                          base.end_year, engine, seconds,
                          ' (%d done before, resumed)' % results.before
                          if results.before else ''))
    write('%d done, %d failed\n' % (len(requests) - len(failed), len(failed)))
    for request in failed[:5]:
        write('  failed: request %s: %s\n' % (
            request.id, results.rows[request.id][len(REQUEST_COLUMNS) + 1]))
    if len(failed) > 5:
        write('  ... and %d more failed\n' % (len(failed) - 5))
    found = costs(requests, results.rows)
    if found:
        write('The costliest (weighted lumps over the plan):\n')
        for request, mw, lumps in costliest(found):
            write('  request %s: %s MW at %s %d in %d-%d: %+.3f weighted '
                  'lumps, %+.1f MW added\n'
                  % (request.id, request.fields[2], net.node_word,
                     request.node, request.first_year, request.last_year,
                     lumps, mw))
    write('Results: %s\nChart: %s\n' % (path, chart_path))


def queue_chart_text(requests, rows, net, base):
    found = costs(requests, rows)
    failed = len(requests) - len(found)
    return chart.queue_chart(
        [(request.mw, mw, lumps) for request, mw, lumps in found],
        [(request.id, request.mw, mw, lumps)
         for request, mw, lumps in costliest(found)],
        'Cost of %d access requests, %s, plan %d-%d'
        % (len(requests), os.path.basename(net.name), base.base_year,
           base.end_year),
        caption='%d done%s; the cost over the plan\'s years' % (
            len(found), ', %d failed (not shown)' % failed if failed else ''))


def write_text(path, text):
    """A text file written under a temporary name beside it, then renamed."""
    directory = os.path.dirname(path) or os.curdir
    handle, temporary = tempfile.mkstemp(
        prefix='.%s.' % os.path.basename(path), suffix='.part', dir=directory)
    try:
        with (os.fdopen(handle, 'w', encoding='utf-8') if PY3 else
              os.fdopen(handle, 'w')) as f:
            f.write(text)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.rename(temporary, path)
    except BaseException:
        os.remove(temporary)
        raise
