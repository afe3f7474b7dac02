"""What the tests of the queue (test_screening) run in other processes:
a flow function that kills the worker planning a given request, and a Dask
LocalCluster on the loopback.

    python tests/queue_hosts.py cluster WORKERS

starts the cluster (each worker one thread; a task whose worker dies is
not retried by the scheduler, so that the screening's own retry is what
the tests see), prints its scheduler's address, and stops it when its
standard input closes.
"""
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, 'examples')


class DyingFlow(object):
    """The example host's flow function, but the process that calls it for
    an injection of one of the amounts of MW `kills` names dies at once
    (SIGKILL): every time where the amount maps to None, the first time
    only where it maps to a marker file's path (made then)."""

    def __init__(self, kills):
        self.kills = dict(kills)

    def __call__(self, b, node, amount):
        import powerflow
        if amount in self.kills:
            marker = self.kills[amount]
            if marker is None:
                os.kill(os.getpid(), signal.SIGKILL)
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
            except OSError:
                pass            # died once already
            else:
                os.kill(os.getpid(), signal.SIGKILL)
        return powerflow.bf(b, node, amount)


def cluster(workers):
    import dask
    import distributed
    # the workers (processes of their own) import the example host and
    # this module from the path they are given
    build = os.environ.get('SPEEDUP_BUILD_DIR')
    sys.path[:0] = [EXAMPLES] + ([os.path.abspath(build)] if build else []) + \
        [HERE]
    dask.config.set({'distributed.scheduler.allowed-failures': 0,
                     'distributed.scheduler.worker-saturation': 1.0,
                     'distributed.worker.daemon': False,
                     'distributed.admin.tick.limit': '1h'})
    with distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True,
            host='127.0.0.1', dashboard_address=None,
            silence_logs=50) as local:
        sys.stdout.write(local.scheduler_address + '\n')
        sys.stdout.flush()
        sys.stdin.read()


if __name__ == '__main__':
    if sys.argv[1:2] == ['cluster']:
        cluster(int(sys.argv[2]))
