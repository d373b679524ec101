"""Standard output that also hands what one thread prints to that thread's
listener: a calculation's announcement reaches the page while it runs."""

import contextlib
import io
import sys
import threading


class ThreadOutput(io.TextIOBase):
    def __init__(self, stream):
        self.stream = stream
        self._listeners = {}

    @contextlib.contextmanager
    def listen(self, listener):
        ident = threading.get_ident()
        self._listeners[ident] = listener
        try:
            yield
        finally:
            self._listeners.pop(ident, None)

    def write(self, text):
        listener = self._listeners.get(threading.get_ident())
        if listener is not None:
            listener(text)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()

    def writable(self):
        return True


def thread_output():
    """The process's standard output, made a `ThreadOutput` on first use."""
    if not isinstance(sys.stdout, ThreadOutput):
        sys.stdout = ThreadOutput(sys.stdout)
    return sys.stdout
