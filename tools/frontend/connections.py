"""Connections that another thread can end.

A look at a station and a recording's connection run on threads that may block in the network for
longer than the person may wait: a station that accepts and never answers, or sends its header a
byte at a time. Nothing interrupts a blocked receive from outside, but shutting its socket down
does: the receive returns at once and the thread ends by itself, through its own error handling.
The HTTP package makes its sockets deep inside; an audit hook sees each one that a watched thread
connects, so that `Watch.end()` can shut them down, and refuse any later one of that thread.

    with Watch() as watch:     # on the thread that connects
        ...                    # another thread may call watch.end()
"""
import socket
import sys
import threading
import weakref

_watches = {}  # thread id: the Watch of the connections that thread makes
_hook_lock = threading.Lock()
_hooked = False


class Ended(ConnectionAbortedError):
    """A connection attempted by a thread whose work was ended."""


def _audit(event, args):
    if event == "socket.connect":
        watch = _watches.get(threading.get_ident())
        if watch is not None:
            watch.add(args[0])


def _install_hook():
    global _hooked
    with _hook_lock:
        if not _hooked:
            sys.addaudithook(_audit)  # for good: a hook cannot be removed, and this one costs a lookup
            _hooked = True


class Watch:
    """The sockets that one thread connects while it is inside the watch."""

    def __init__(self):
        self._sockets = weakref.WeakSet()
        self._lock = threading.Lock()
        self._thread = None
        self.ended = False

    def __enter__(self):
        _install_hook()
        self._thread = threading.get_ident()
        _watches[self._thread] = self
        return self

    def __exit__(self, *exc_info):
        """Leaves the watch, from any thread; the sockets seen stay in it, to be ended."""
        if _watches.get(self._thread) is self:
            del _watches[self._thread]

    def add(self, connection):
        with self._lock:
            if self.ended:
                raise Ended("the work of this thread was ended")
            self._sockets.add(connection)

    def end(self):
        """Shuts down every connection of the watch, now and from now on."""
        with self._lock:
            self.ended = True
            connections = list(self._sockets)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # closed already, or never connected


def current():
    """The Watch that the calling thread is inside, or None."""
    return _watches.get(threading.get_ident())


class Overdue(Exception):
    """A wait in the background that passed its bound."""


def in_background(what, function, *args, seconds=None):
    """function(*args) on a thread of its own, waited for in a way that a signal handler can
    interrupt (Ctrl-C), for `seconds` at most; `what` names the wait for the person. A thread still
    busy after `seconds` has its connections shut down, so that it ends by itself, and its outcome
    is let go (a result that holds a connection is closed); then Overdue."""
    outcome = {}
    handover = threading.Lock()
    watch = Watch()

    def run():
        with watch:
            try:
                ending = "result", function(*args)
            except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
                ending = "error", error
        with handover:
            if not watch.ended:
                outcome.update([ending])
            elif ending[0] == "result" and hasattr(ending[1], "close"):
                ending[1].close()

    thread = threading.Thread(target=run, name=what, daemon=True)
    thread.start()
    thread.join(seconds)
    with handover:
        if not outcome:
            watch.end()
            raise Overdue(what)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]
