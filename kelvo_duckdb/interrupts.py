"""Ctrl-C during a statement: the statement stops at once and the caller gets ``KeyboardInterrupt``.

Python runs its SIGINT handler only on the main thread and only between
bytecodes, so while DuckDB (or an extension function) computes, the
handler waits. DuckDB's binding looks for it between its own execution
tasks and then raises ``RuntimeError("Query interrupted")``; a long task,
such as a fixpoint or a solve inside one function call, is not stopped.

``interruptible(con)`` closes both gaps for the statements it guards. While
the outermost guard on the main thread is open, the interpreter's signal
wake-up descriptor is a socket that a watcher thread reads: the C-level
signal handler writes to it at once, and the watcher calls the guarded
connections' ``interrupt()``, which stops DuckDB's operators and every
extension loop that polls the connection's interrupt flag. The guard turns
the resulting error (DuckDB's interrupt error, or the binding's
``RuntimeError``) into ``KeyboardInterrupt``, so ``except KeyboardInterrupt``
sees Ctrl-C and ``except Exception`` around a statement does not swallow it.

The watcher interrupts only while a guard is open and under the same lock
the guard closes with, so an interrupt never reaches a later statement. A
wake-up descriptor set by someone else (an event loop) is put back when the
outermost guard closes, and the signal bytes read meanwhile are passed on to it.

A statement can swallow the error that carried the signal (DuckDB's client
hands it over as an ordinary ``RuntimeError``, and a probe that expects
failures catches it): a guard that opens after Ctrl-C while nothing has
raised is then the one interrupted, and an outermost guard that closes
normally after a Ctrl-C came during it raises ``KeyboardInterrupt`` itself.

Python raises ``KeyboardInterrupt`` at the first check after the signal,
often the first Python code a stopped statement's error reaches, which is
the guard's own as it closes. So while the outermost guard is open, SIGINT's
Python handler is the watch's: inside this module it only notes the signal
and the guard trips it again once its bookkeeping is done; anywhere else it
runs the handler that was there before. A guard is never left half closed.
"""

from __future__ import annotations

import contextlib
import os
import select
import signal
import _signal
import socket
import sys
import _thread
import threading
import time

from kelvo_duckdb.statement_results import is_interrupt_error

try:
    import fcntl
    import termios

    _FIONREAD = termios.FIONREAD
except (ImportError, AttributeError):
    fcntl = None
    _FIONREAD = None
_NO_BYTES = bytes(4)

__all__ = ["call_guard", "interruptible", "is_interrupt_error", "request_interrupt"]


# After Ctrl-C, how often the extension is told again to stop while the stopped statement has not returned.
_REPEAT_SECONDS = 0.2


class _Watch:
    """The process's one watcher: the wake-up socket, its thread and the guarded connections."""

    def __init__(self):
        # Re-entrant: the garbage collector can run a finalizer while a thread holds the lock (any
        # allocation inside may start a collection), and a finalizer that runs a statement (a model
        # dropped with rules pending, a program's own) opens a guard on that same thread.
        self.lock = threading.RLock()
        self.depth = 0
        self.connections = []
        self.seen = False
        # The program asked for the guarded call to stop (``interrupt()`` from another thread).
        self.requested = False
        self.repeater = None
        # Held while the repeater tells the extensions again to stop (see ``wait_for_repeats``).
        self.repeating = threading.Lock()
        # Guards opened on the main thread so far, the count when Ctrl-C came, and whether a guarded
        # statement has raised since (see ``_run``).
        self.entered = 0
        self.signalled_at = 0
        self.raised = False
        self.lost = False
        self.previous_fd = -1
        # SIGINT's Python handler when the outermost guard opened (``_signal_handler`` stands in for it
        # meanwhile), and whether a signal came inside the guard's bookkeeping (see ``interruptible``).
        self.previous_handler = None
        self.deferred = False
        self.reader = None
        self.writer = None
        self.thread = None
        # Guards open on other threads, by thread: {"depth", "connections", "requested", "seen"}.
        self.others = {}

    def _start(self):
        if self.thread is not None:
            return
        reader, writer = socket.socketpair()
        reader.setblocking(False)
        writer.setblocking(False)
        self.reader, self.writer = reader, writer
        thread = threading.Thread(target=self._run, name="kelvo-duckdb-interrupt-watch", daemon=True)
        self.thread = thread
        thread.start()

    def _run(self):
        reader = self.reader
        timeout = None
        while True:
            try:
                ready, _, _ = select.select([reader], [], [], timeout)
            except (OSError, ValueError):
                return
            with self.lock:
                if not ready:
                    # Still inside the statement Ctrl-C stopped: the extension may have been
                    # between two of its own statements then, and gone on with the next one.
                    if self.depth and self.seen:
                        if not self.raised and self.entered == self.signalled_at:
                            # DuckDB forgets an interrupt that comes before its statement has begun
                            # (the guard is open, the statement not yet started), and DuckDB 2's client
                            # no longer looks for the signal while it runs; so while the statement the
                            # signal came in has not stopped and no later one has opened a guard (a
                            # rollback on the way out), it is interrupted again.
                            for con in self.connections:
                                try:
                                    con.interrupt()
                                except Exception:
                                    pass
                        for con in list(self.connections) + self._other_connections(seen=True):
                            interrupt_extension(con)
                    else:
                        timeout = None
                    continue
                data = self._take()
                if data is None:
                    return
                previous = self.previous_fd
                if data and self.depth and signal.SIGINT in data:
                    if not self.seen:
                        self.signalled_at = self.entered
                        self.raised = False
                    self.seen = True
                    timeout = _REPEAT_SECONDS
                    # Ctrl-C stops the program's work: the calls other threads run now too.
                    for record in self.others.values():
                        record["seen"] = True
                    for con in list(self.connections) + self._other_connections(seen=True):
                        _interrupt(con)
            _forward(previous, data)

    def _take(self):
        """The signal bytes waiting on the socket (b"" when none; None when it is closed).

        Read only under the lock, so a byte is taken either by the watcher
        while the guard it arrived in is open, or by that guard as it closes,
        never later while another statement runs.
        """
        chunks = []
        while True:
            try:
                data = self.reader.recv(64)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                return None
            if not data:
                return None if not chunks else b"".join(chunks)
            chunks.append(data)
        return b"".join(chunks)

    def _take_waiting(self):
        """``_take`` for a guard that closes: where the system says how many bytes wait on the socket, an
        empty socket (no signal came, nearly always) is not read, since a read that finds nothing raises."""
        reader = self.reader
        if _FIONREAD is not None and reader is not None:
            try:
                waiting = fcntl.ioctl(reader.fileno(), _FIONREAD, _NO_BYTES)
            except (OSError, ValueError):
                waiting = None
            if waiting == _NO_BYTES:
                return b""
        return self._take()

    def _set_up(self):
        """Install the watch for the outermost guard (under the lock, with the guard counted open)."""
        self.seen = False
        self.requested = False
        self.deferred = False
        handler = _handler_now()
        if handler is not _signal_handler:
            self.previous_handler = handler
            _signal.signal(_SIGINT, _signal_handler)
        elif self.previous_handler is None:
            # The watch's handler without the one it stands in for (inherited by a process forked while
            # a guard was open): Python's own is put back when the guard closes.
            self.previous_handler = signal.default_int_handler
        self._start()
        self.previous_fd = signal.set_wakeup_fd(self.writer.fileno(), warn_on_full_buffer=False)

    def _tear_down(self):
        """Put back the wake-up descriptor and the SIGINT handler the outermost guard found (under the lock)."""
        self.requested = False
        previous = self.previous_fd
        try:
            signal.set_wakeup_fd(previous)
        except (ValueError, OSError):
            signal.set_wakeup_fd(-1)
        self._put_back_handler()

    def _put_back_handler(self):
        """SIGINT's handler back to the one the watch's stood in for (under the lock)."""
        if _handler_now() is _signal_handler and self.previous_handler is not None:
            _signal.signal(_SIGINT, self.previous_handler)
        self.previous_handler = None

    def enter(self, con):
        with self.lock:
            # Counted open before the watch is set up: setting it up allocates, and a collection may run a
            # finalizer whose statement opens a guard on this thread meanwhile; that guard is then an inner
            # one and leaves the set-up, and the handler it keeps, alone.
            self.depth += 1
            self.entered += 1
            if self.depth == 1:
                try:
                    self._set_up()
                except BaseException:
                    # Not opened: SIGINT's handler is the one it found (the descriptor is set last).
                    self.depth -= 1
                    self._put_back_handler()
                    raise
            if self.depth > 1 and self.seen and not self.raised:
                if sys.exc_info()[1] is not None:
                    # The call is on its way out of what Ctrl-C stopped (a rollback in an except or
                    # finally block): its statements are no longer interrupted.
                    self.raised = True
                else:
                    # Ctrl-C came and nothing has stopped yet: the statement that caught it swallowed
                    # its error (the binding hands the signal over as an ordinary RuntimeError), so
                    # the statement that opens now is the one to stop.
                    self.signalled_at = self.entered
            self.connections.append(con)

    def leave(self, con, raised=False):
        forward = b""
        stop = []
        with self.lock:
            if raised:
                self.raised = True
            if self.depth == 1:
                forward = self._take_waiting() or b""
                if signal.SIGINT in forward:
                    self.seen = True
                    # Ctrl-C stops the calls other threads run too, also when the binding saw the
                    # signal before the watcher did (this guard took its byte); they stay stopped
                    # until their guards close. A signal the watcher handled stopped them then: a
                    # guard they opened since runs a statement after the stopped call.
                    for record in self.others.values():
                        if not record["seen"]:
                            record["seen"] = True
                            stop.extend(record["connections"])
                    if stop:
                        self._start_repeater()
                    # DuckDB's interrupt while their guards are surely open (see ``request``).
                    for other in stop:
                        try:
                            other.interrupt()
                        except Exception:
                            pass
            seen = self.seen
            requested = self.requested
            try:
                self.connections.remove(con)
            except ValueError:
                pass
            outermost = self.depth == 1
            previous = self.previous_fd
            if outermost:
                # Torn down while still counted open (see ``enter``).
                self._tear_down()
            self.depth -= 1
            # Ctrl-C came during the call and no statement of it stopped: the error that carried the
            # signal was swallowed on the way (see ``enter``); the call raises all the same.
            self.lost = not raised and outermost and self.seen and not self.raised
        for other in stop:
            interrupt_extension(other)
        if forward:
            _forward(previous, forward)
        return seen, requested

    def _other_connections(self, seen=False, requested=False):
        """The connections of the guards open on other threads (those marked as asked), under the lock."""
        return [con for record in self.others.values()
                if (seen and record["seen"]) or (requested and record["requested"])
                for con in record["connections"]]

    def enter_other(self, con):
        """A guard opens on a thread other than the main one: ``request`` (and Ctrl-C, while the main
        thread's watch is up) reaches its connection as it reaches the main thread's."""
        with self.lock:
            record = self.others.setdefault(threading.get_ident(), {
                "depth": 0, "connections": [], "requested": False, "seen": False})
            if record["depth"] == 0:
                record["requested"] = record["seen"] = False
            record["depth"] += 1
            record["connections"].append(con)

    def leave_other(self, con):
        """Close a guard of another thread; (whether Ctrl-C came, whether the program asked to stop)
        while the thread's outermost guard was open."""
        with self.lock:
            key = threading.get_ident()
            record = self.others.get(key)
            if record is None:
                return False, False
            try:
                record["connections"].remove(con)
            except ValueError:
                pass
            record["depth"] -= 1
            if record["depth"] <= 0:
                del self.others[key]
            return record["seen"], record["requested"]

    def other_state(self):
        """(Ctrl-C came, the program asked to stop) for the calling thread's open guards."""
        with self.lock:
            record = self.others.get(threading.get_ident())
            return (False, False) if record is None else (record["seen"], record["requested"])

    def request(self):
        """The program stops the guarded calls: their connections are interrupted now and again
        while the outermost guard is open, as after Ctrl-C (the call may be between two
        statements, or in an extension loop that starts after the first interrupt). A call
        another thread runs is stopped the same way, until its own outermost guard closes."""
        with self.lock:
            for record in self.others.values():
                record["requested"] = True
            connections = list(self.connections) if self.depth else []
            connections += self._other_connections(requested=True)
            if not connections:
                return []
            if self.depth:
                self.requested = True
            self._start_repeater()
            # DuckDB's interrupt while the guard is surely open: the call cannot leave it meanwhile, so
            # the interrupt never lands on the next statement the caller starts once the call returned.
            for con in connections:
                try:
                    con.interrupt()
                except Exception:
                    pass
        for con in connections:
            interrupt_extension(con)
        return connections

    def _start_repeater(self):
        """Start the thread that tells the stopped calls' extensions again to stop (under the lock)."""
        if self.repeater is None or not self.repeater.is_alive():
            self.repeater = threading.Thread(target=self._repeat, name="kelvo-duckdb-interrupt-repeat", daemon=True)
            self.repeater.start()

    def _repeat(self):
        while True:
            time.sleep(_REPEAT_SECONDS)
            with self.repeating:
                with self.lock:
                    connections = list(self.connections) if self.depth and self.requested else []
                    connections += self._other_connections(seen=True, requested=True)
                    if not connections:
                        return
                # The extension only, as after Ctrl-C: DuckDB's interrupt would also stop the
                # rollback the stopped call runs on its way out.
                for con in connections:
                    interrupt_extension(con)

    def reset_after_fork(self):
        # The child has no watcher thread; it starts its own on first use.
        self.lock = threading.RLock()
        self.depth = 0
        self.connections = []
        self.seen = False
        self.requested = False
        self.repeater = None
        self.repeating = threading.Lock()
        self.entered = self.signalled_at = 0
        self.raised = self.lost = False
        self.previous_fd = -1
        self.previous_handler = None
        self.deferred = False
        self.reader = self.writer = self.thread = None
        self.others = {}


def _forward(fd, data):
    """Pass signal bytes on to the wake-up descriptor our socket stood in for."""
    if fd == -1 or not data:
        return
    try:
        os.write(fd, data)
    except OSError:
        pass


_WATCH = _Watch()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_WATCH.reset_after_fork)


def _handler_now():
    """SIGINT's handler as ``signal.getsignal`` answers it, but ``SIG_DFL`` and ``SIG_IGN`` as the plain
    numbers they stand for (and equal): a guard opens and closes around every statement, and making each
    answer an enum member (tried as one first, a Python handler too) cost most of what the guard itself
    does. The watch's handler is put in and back the same way (``_signal.signal``)."""
    return _signal.getsignal(_SIGINT)


_SIGINT = int(signal.SIGINT)


def _watchable():
    """Whether Ctrl-C can be watched for here: the main thread, with a Python SIGINT handler."""
    if threading.current_thread() is not threading.main_thread():
        return False
    try:
        return callable(_handler_now())
    except (ValueError, OSError):
        return False


class interruptible:
    """Guard statements on ``con``: Ctrl-C interrupts them and surfaces as ``KeyboardInterrupt``.

    ``con`` is the raw DuckDB connection the guarded statements run on.
    Guards nest; only the outermost one on the main thread installs the
    watch, and every one converts the interrupt error it sees.

    A class, not a generator: a ``KeyboardInterrupt`` raised as a generator
    guard began to close would skip its closing, and the guard would close
    later, whenever the error's frames were freed, in the middle of some
    other call (see ``_signal_handler`` for how the signal is kept out of
    the guard's own code).
    """

    __slots__ = ("con", "watched", "other")

    def __init__(self, con):
        self.con = con
        self.watched = self.other = False

    def __enter__(self):
        watched = _watchable()
        if watched:
            _WATCH.enter(self.con)
            self.watched = True
        else:
            # On another thread (or where no Python SIGINT handler runs) the guard is followed for
            # con.interrupt(), and for Ctrl-C while the main thread's watch is up: Python hands the
            # signal to the main thread only.
            _WATCH.enter_other(self.con)
            self.other = True
        _hand_on_deferred()
        return None

    def __exit__(self, kind, exc, traceback):
        con = self.con
        if exc is None:
            if self.watched:
                self.watched = False
                _WATCH.leave(con)
                if _WATCH.lost:
                    # Ctrl-C came during the call and no statement of it stopped (see ``_Watch.leave``).
                    _WATCH.lost = False
                    _WATCH.deferred = False
                    raise KeyboardInterrupt()
            elif self.other:
                self.other = False
                _WATCH.leave_other(con)
            _hand_on_deferred()
            return False
        seen = requested = False
        if self.watched:
            self.watched = False
            seen, requested = _WATCH.leave(con, raised=True)
        elif self.other:
            self.other = False
            seen, requested = _WATCH.leave_other(con)
        if isinstance(exc, KeyboardInterrupt):
            _WATCH.deferred = False
            _stop(con)
            return False
        # After Ctrl-C, whatever the stopped call raised is the interrupt's doing
        # (an extension loop reports it as its own error).
        signalled = seen or _interrupted_by_signal()
        if signalled or (is_interrupt_error(exc) and type(exc) is RuntimeError):
            _WATCH.deferred = False
            _stop(con)
            raise KeyboardInterrupt() from exc
        if (requested or _interrupt_requested()) and not isinstance(exc, _duckdb_interrupt()):
            # Stopped by the program: DuckDB's own interrupt error, whatever the stopped step raised.
            raise _duckdb_interrupt()("INTERRUPT Error: Interrupted!") from exc
        _hand_on_deferred()
        return False


def _signal_handler(signum, frame):
    """SIGINT's Python handler while the main thread's outermost guard is open.

    Inside this module's code (a guard opening or closing, the watch's
    bookkeeping, the extensions' interrupt calls) the signal is only noted:
    the guard hands it on when its bookkeeping is done (``_hand_on_deferred``),
    unless it raises ``KeyboardInterrupt`` for it itself. Anywhere else the
    handler the guard found when it opened runs, as it would have."""
    here = frame
    while here is not None:
        if here.f_code.co_filename == _THIS_FILE:
            _WATCH.deferred = True
            return
        here = here.f_back
    previous = _WATCH.previous_handler
    if callable(previous) and previous is not _signal_handler:
        return previous(signum, frame)
    raise KeyboardInterrupt()


_THIS_FILE = _signal_handler.__code__.co_filename


def _hand_on_deferred():
    """Trip SIGINT again for the signal ``_signal_handler`` noted inside the guard's bookkeeping: its
    handler (the watch's while a guard is open, the program's once the outermost one closed) runs at the
    interpreter's next check, in the code after the guard's own (``interrupt_main`` runs no handler
    itself, as ``raise_signal`` would, here, inside this module)."""
    if _WATCH.deferred and threading.current_thread() is threading.main_thread():
        _WATCH.deferred = False
        _thread.interrupt_main(signal.SIGINT)


def call_guard(model):
    """A guard around a whole call of ``model``'s (a query's to_df(), a solve) of several statements,
    on the connection the calling thread's statements run on."""
    connection = getattr(getattr(model, "con", None), "thread_connection", None)
    if connection is None:
        return contextlib.nullcontext()
    return interruptible(connection())


def _stop(con):
    """Interrupt what is left of the stopped statement.

    When the binding noticed the signal first, the statement's tasks are
    still running; the next statement would wait for them to finish.
    """
    _interrupt(con)


def _interrupt(con):
    """Interrupt ``con``'s statement, and the extension's loops running inside it."""
    try:
        con.interrupt()
    except Exception:
        pass
    interrupt_extension(con)


# Each extension's function that stops its calls running now; an extension that is not loaded refuses its own.
_EXTENSION_INTERRUPTS = ("SELECT sovra_interrupt()", "SELECT tabfm_interrupt()")


def interrupt_extension(con):
    """Stop the extensions' work for ``con``'s statement.

    A path search, a rule fixpoint or a tabular prediction runs inside one
    extension call that DuckDB's interrupt does not reach, and the statements
    such a call runs on the extension's own connection go on after it;
    ``sovra_interrupt()`` and ``tabfm_interrupt()``, run on a cursor of their
    own (the busy connection is locked), stop both.
    """
    try:
        cursor = con.cursor()
    except Exception:
        return
    try:
        for statement in _EXTENSION_INTERRUPTS:
            try:
                cursor.execute(statement).fetchall()
            except Exception:
                pass
    finally:
        try:
            cursor.close()
        except Exception:
            pass


def wait_for_repeats():
    """Wait for the repeater's tick under way, if any: it works on a cursor of a stopped call's connection,
    and while it does DuckDB refuses to close the connection the cursor came from. A tick after this
    finds the guards that have closed meanwhile gone."""
    with _WATCH.repeating:
        pass


def request_interrupt():
    """Stop the calls guards hold open now, on any thread, each until it returns (see ``_Watch.request``).
    Returns the connections those calls run on (already interrupted; empty when no guard is open)."""
    return _WATCH.request()


def _duckdb_interrupt():
    import duckdb

    return duckdb.InterruptException


def _interrupt_requested():
    """Whether the program asked the calling thread's outermost open guard's call to stop."""
    if threading.current_thread() is not threading.main_thread() or not _WATCH.depth:
        return _WATCH.other_state()[1]
    with _WATCH.lock:
        return bool(_WATCH.depth) and _WATCH.requested


def _interrupted_by_signal():
    """Whether SIGINT arrived during the calling thread's outermost open guard (for guards opened
    inside it)."""
    if threading.current_thread() is not threading.main_thread() or not _WATCH.depth:
        return _WATCH.other_state()[0]
    with _WATCH.lock:
        return bool(_WATCH.depth) and _WATCH.seen
