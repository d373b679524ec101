"""Worker processes for the host's heavy work: the estimates and the exact
odds run in processes of their own, so that they never take the
interpreter from a live session, and what they allocate is theirs.

`WorkerPool.call(function, *arguments)` runs a module-level function in a
worker and returns its value, or raises what it raised. A function given
`on_update` is handed `update`, whose details come back to `on_update` on the
caller's thread while it runs. A `cancel` event set meanwhile ends the worker
at once (nothing of the job survives it) and raises `Cancelled`; a worker
that dies is `WorkerLost`, in words, and a new one takes the next call.

The processes are started with "spawn" on every system (the only way on
Windows, and the one a frozen program supports with `freeze_support`), when
first needed or by `warm()`, and never outlive the host: `close()` ends
them, the host's end does too (atexit), and each one ends itself when its
host goes.

`IN_PROCESS` runs the same calls on the caller's thread (`--play`, tests).
"""

from __future__ import annotations

import atexit
import contextlib
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading

POLL_SECONDS = 0.05  # how often a waiting caller looks at its cancel
# A worker that has grown beyond this after a call is replaced: a solve's
# peak stays in its allocator otherwise.
RETIRE_MB = 256
ENVIRONMENT_PREFIXES = ("TANDEM_",)
ENVIRONMENT_NAMES = ("APPDATA",)


def default_size():
    """Two to four workers: one for a long estimate, the rest for the odds."""
    return max(2, min(4, (os.cpu_count() or 2) // 2))


class Cancelled(Exception):
    """The call was cancelled and its worker ended."""


class WorkerLost(ChildProcessError):
    """The worker ended in the middle of a call."""


def _environment():
    """The host's settings as the worker reads them: they may change after
    the worker was started (the tests set them per case)."""
    return {
        name: value
        for name, value in os.environ.items()
        if name.startswith(ENVIRONMENT_PREFIXES) or name in ENVIRONMENT_NAMES
    }


def _take_environment(environment):
    for name in list(os.environ):
        if name.startswith(ENVIRONMENT_PREFIXES) or name in ENVIRONMENT_NAMES:
            if name not in environment:
                del os.environ[name]
    os.environ.update(environment)


def _resident_mb():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    except (OSError, ValueError, AttributeError):
        return None


def _end_with_host():
    """Ends this worker as soon as its host has ended, however it ended."""
    parent = multiprocessing.parent_process()
    if parent is None:
        return

    def watch():
        multiprocessing.connection.wait([parent.sentinel])
        os._exit(0)

    threading.Thread(target=watch, name="host-watch", daemon=True).start()


def _portable(error):
    """`error` as it can travel back to the host: itself when it pickles."""
    import pickle

    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        from web_host.shown_errors import error_text

        return RuntimeError(error_text(error))


def _share_plot_settings(folder):
    """Plots are drawn with the host's settings folder. A frozen program's
    run-time hook gives each process, a worker too, an empty one in the
    temporary folder, removed only at a clean exit, which a worker ended by
    its host never has: it is removed at once."""
    made = os.environ.get("MPLCONFIGDIR")
    if folder is None or made == folder:
        return
    os.environ["MPLCONFIGDIR"] = folder
    if made and getattr(sys, "frozen", False):
        with contextlib.suppress(OSError):
            os.rmdir(made)  # only while it is empty


def serve(connection, plot_settings=None):
    """A worker's life: calls from `connection` until the host closes it."""
    # Ctrl-C reaches every process of the console: the host ends its
    # workers itself, and a worker says nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _end_with_host()
    _share_plot_settings(plot_settings)
    while True:
        try:
            task = connection.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        function, arguments, environment, updates = task
        _take_environment(environment)

        def update(**details):
            connection.send(("update", details))

        try:
            named = {"update": update} if updates else {}
            answer = ("done", function(*arguments, **named))
        except Exception as error:
            answer = ("error", _portable(error))
        try:
            connection.send((*answer, _resident_mb()))
        except (EOFError, OSError):
            return


class _Worker:
    """One worker process and the host's end of its pipe."""

    def __init__(self, context):
        self.connection, theirs = context.Pipe()
        self.process = context.Process(
            target=serve,
            args=(theirs, os.environ.get("MPLCONFIGDIR")),
            name="tandem-worker",
            daemon=True,
        )
        self.process.start()
        theirs.close()

    def end(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join(5)
        self.connection.close()

    def lost(self):
        self.process.join(1)
        code = self.process.exitcode
        how = "still running" if code is None else f"exit code {code}"
        if code is not None and code < 0:
            how = f"ended by signal {-code}"
        self.end()
        return WorkerLost(
            f"the process working this out ended before its answer ({how}); "
            "a new one takes the next request: try again"
        )


class WorkerPool:
    """At most `size` workers (`default_size()`), each taking one call at a
    time; a call waits for a free one."""

    def __init__(self, size=None):
        self.size = size or default_size()
        self._context = multiprocessing.get_context("spawn")
        self._lock = threading.Lock()
        self._idle = []
        self._all = set()
        self._free = threading.Semaphore(self.size)
        self._closed = False
        atexit.register(self.close)

    def warm(self, count=1):
        """Starts up to `count` idle workers now, without waiting for them."""
        with self._lock:
            while not self._closed and len(self._all) < min(count, self.size):
                worker = _Worker(self._context)
                self._all.add(worker)
                self._idle.append(worker)

    def pids(self):
        with self._lock:
            return sorted(worker.process.pid for worker in self._all)

    def _take(self, cancel):
        while not self._free.acquire(timeout=POLL_SECONDS):
            if cancel is not None and cancel.is_set():
                raise Cancelled()
        with self._lock:
            if self._closed:
                self._free.release()
                raise Cancelled()
            while self._idle:
                worker = self._idle.pop()
                if worker.process.is_alive():
                    return worker
                self._all.discard(worker)
                worker.end()
            try:
                worker = _Worker(self._context)
            except BaseException:
                self._free.release()
                raise
            self._all.add(worker)
            return worker

    def _give_back(self, worker, keep):
        with self._lock:
            if keep and not self._closed:
                self._idle.append(worker)
            else:
                self._all.discard(worker)
                worker.end()
        self._free.release()

    def call(self, function, *arguments, on_update=None, cancel=None):
        worker = self._take(cancel)
        keep = False
        try:
            worker.connection.send((function, arguments, _environment(), on_update is not None))
            while True:
                if cancel is not None and cancel.is_set():
                    raise Cancelled()
                # Waits a moment at a time: Ctrl-C and a cancel get in.
                if not worker.connection.poll(POLL_SECONDS):
                    if not worker.process.is_alive() and not worker.connection.poll():
                        raise worker.lost()
                    continue
                try:
                    message = worker.connection.recv()
                except (EOFError, OSError):
                    raise worker.lost() from None
                if message[0] == "update":
                    on_update(**message[1])
                    continue
                kind, value, resident = message
                keep = resident is None or resident < RETIRE_MB
                if kind == "error":
                    raise value
                return value
        finally:
            self._give_back(worker, keep)

    def close(self):
        """Ends every worker, busy or idle; later calls are cancelled."""
        with self._lock:
            self._closed = True
            workers, self._all, self._idle = list(self._all), set(), []
        for worker in workers:
            worker.end()


class _InProcess:
    """The calls on the caller's thread; a cancel is the function's own."""

    def call(self, function, *arguments, on_update=None, cancel=None):
        named = {"update": on_update} if on_update is not None else {}
        return function(*arguments, **named)

    def warm(self, count=1):
        pass

    def pids(self):
        return []

    def close(self):
        pass


IN_PROCESS = _InProcess()
