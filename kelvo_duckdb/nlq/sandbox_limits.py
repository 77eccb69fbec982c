"""The limits of one run in this process: the time limit, kept by the process's one watchdog thread, and
the memory budget the guards charge.

Also the delivery of a time-out into the running thread, and the taking back of one still pending.
"""

from __future__ import annotations

import ctypes as _ctypes
import time

from kelvo_duckdb.nlq.sandbox_validate import SandboxExecutionError


class _SandboxTimeout(BaseException):
    """The time limit passed. A BaseException, so the program's own handlers cannot swallow it."""


_TIMEOUT_REPEAT_SECONDS = 0.05

# The instructions at which a thread of the program's own code can be found waiting for its turn with
# nothing of its own under way: a function's first step and a loop's jump back. A thread found at any
# other instruction may be inside a call (a built-in, a finalizer of a value it dropped, a callback of
# a weak reference) that an exception raised there would reach instead.
_PROGRAM_STEP_OPCODES = frozenset(
    __import__("dis").opmap[name] for name in ("RESUME", "JUMP_BACKWARD", "JUMP_ABSOLUTE")
    if name in __import__("dis").opmap
)
_PROGRAM_FILE = "<nlq-generated>"


def _at_a_program_step(frame):
    """Whether a thread whose innermost frame is ``frame`` waits at one of the program's own steps.

    Looked at by the watchdog with the interpreter's lock held: a thread waiting at a step receives an
    exception raised into it there, in that frame, as soon as it runs again.
    """
    if frame is None:
        return False
    code = frame.f_code
    if code.co_filename != _PROGRAM_FILE:
        return False
    at = frame.f_lasti
    return 0 <= at < len(code.co_code) and code.co_code[at] in _PROGRAM_STEP_OPCODES

try:
    import os as _os

    _PAGE_SIZE = _os.sysconf("SC_PAGE_SIZE")
except (AttributeError, ValueError, OSError):  # no page size to read the resident memory with
    _PAGE_SIZE = None


def _resident_bytes():
    """The process's resident memory in bytes, or None where the system does not say."""
    if _PAGE_SIZE is None:
        return None
    try:
        with open("/proc/self/statm", "rb") as f:
            return int(f.read().split()[1]) * _PAGE_SIZE
    except (OSError, ValueError, IndexError):
        return None


def _over_budget_message(limit):
    return (
        "generated code needed more than its memory budget of " + str(limit >> 20) + " MB and was stopped; "
        "let a query do the work and keep only what the answer needs"
    )


class _MemoryBudget:
    """What one run may build, charged by the guards where the program makes data.

    Every collection or text that a guarded operator, a comprehension, a display
    (``[a, b]``), a bounded built-in, a formatted value or a query's rows make
    is charged as it is made, before it is made where its size is known first.
    Nothing is credited back as the program drops data; instead, when the
    charges pass the budget, the process's resident growth since the run began
    becomes the count (what the run still holds, plus whatever another thread
    grew by meanwhile), and the run is stopped only when that leaves no room
    either. Nothing here limits the process: other threads allocate as before.
    """

    __slots__ = ("limit", "used", "_start", "expired")

    def __init__(self, limit):
        self.limit = limit
        self.used = 0
        self._start = _resident_bytes()
        # Set by the watchdog when the run's time is up: the guards stop the program at their next check.
        self.expired = False

    def charge(self, nbytes):
        if self.expired:
            raise _SandboxTimeout()
        used = self.used + nbytes
        if used > self.limit:
            used = self._recount() + nbytes
            if used > self.limit:
                self.used = used
                raise SandboxExecutionError(_over_budget_message(self.limit))
        self.used = used

    def _recount(self):
        now = _resident_bytes()
        if now is None or self._start is None:
            return self.used
        return max(now - self._start, 0)


class _Watchdog:
    """The one thread of this process that keeps the deadlines of the runs in progress.

    Started on the first run and kept (a run only registers with it, so no run
    pays for starting a thread). From a run's deadline on it interrupts the
    run's DuckDB connection, again every few milliseconds while the run is in
    progress (an interrupt that arrives between two statements stops neither),
    marks the run's budget, whose guards then stop the program at their next
    check, and raises the time-out once in the running thread when it finds
    that thread at a step of the program's own code (``_at_a_program_step``).
    Nothing is raised into other code of the thread: a finalizer or a weak
    reference's callback that runs meanwhile, the package's statements, the
    caller's code once the run has let go.
    """

    def __init__(self):
        self._forget()

    def _forget(self):
        # Also the state of a process just forked: the watchdog thread did not come along, and the lock
        # may have been held by it at the fork, so both are made anew.
        import threading

        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._runs = {}
        self._thread = None
        self._pid = None

    def add(self, limits):
        import os
        import threading

        with self._wake:
            if self._thread is None or self._pid != os.getpid():
                self._runs = {}
                self._pid = os.getpid()
                thread = threading.Thread(target=self._loop, name="kelvo-duckdb-sandbox-watchdog", daemon=True)
                thread.start()
                self._thread = thread
            self._runs[id(limits)] = limits
            self._wake.notify()

    def remove(self, limits):
        # Under the lock: once this returns, the watchdog raises nothing more in the run's thread. A
        # time-out the watchdog raised just before (it looked at the thread while the program was still
        # running) arrives while this waits for the lock: taken through the plain lock, whose acquiring
        # is one step of the interpreter's with the block's clean-up already in place, it is received
        # inside the block and the lock is let go. (The condition's own enter is a Python function: the
        # time-out would arrive there with the lock taken and nothing to release it, and the run's next
        # attempt to let go, and every later run, would wait for it for ever.)
        with self._lock:
            limits._active = False
            self._runs.pop(id(limits), None)

    def _loop(self):
        import sys

        with self._wake:
            while True:
                now = time.monotonic()
                wake_at = None
                for limits in list(self._runs.values()):
                    if now >= limits._deadline:
                        limits.expired = True
                        if limits.budget is not None:
                            limits.budget.expired = True
                        if limits._interrupt is not None:
                            try:
                                limits._interrupt()
                            except Exception:
                                pass
                        if not limits._raised and limits._active and _at_a_program_step(
                                sys._current_frames().get(limits._target)):
                            # Delivered where the thread waits, in the program's own step: it leaves
                            # the program, never a finalizer, callback or library call (those see the
                            # interrupted statement, or the guards' own check when they return).
                            limits._raised = True
                            _raise_in_thread(limits._target, _SandboxTimeout)
                        due = now + _TIMEOUT_REPEAT_SECONDS
                    else:
                        due = limits._deadline
                    wake_at = due if wake_at is None else min(wake_at, due)
                self._wake.wait(None if wake_at is None else max(wake_at - now, 0.0))


_WATCHDOG = _Watchdog()


class _RunLimits:
    """The time limit and memory budget of one run, over every step that ``run`` is given.

    The deadline is set when the first step starts and holds for every later
    step (the program, then the conversion of its answer), so whatever the
    program leaves for later runs inside the same limit. The process's
    watchdog thread (``_Watchdog``) keeps the deadline. No signal, timer,
    handler or process limit is touched: the host's own alarm and its other
    threads carry on as they were.

    ``run`` is the only entry: whenever the limit passes (also while a large
    structure is being torn down), the watchdog has let go of the run before
    it returns or raises, and a time-out always leaves it as
    ``SandboxExecutionError``.
    """

    def __init__(self, seconds, interrupt=None, budget=None):
        self._seconds = seconds
        self._interrupt = interrupt
        self.budget = budget
        self._deadline = None
        self._registered = False
        self._active = False
        self._raised = False
        self._target = None
        self.expired = False

    def _arm(self):
        import threading

        if self._seconds is None:
            return
        if self._deadline is None:
            self._deadline = time.monotonic() + max(float(self._seconds), 0.0)
            if threading.current_thread() is not threading.main_thread():
                import warnings

                warnings.warn(
                    "sovra sandbox: generated code runs off the main thread; its time limit is kept by a "
                    "watchdog thread that interrupts the database and raises the time-out in this thread",
                    RuntimeWarning,
                    stacklevel=5,
                )
        self._target = threading.get_ident()
        self._raised = False
        self._active = True
        self._registered = True
        _WATCHDOG.add(self)

    def _disarm(self):
        # Called with ``_active`` already false; it may be entered more than once, when a last time-out
        # arrived in the middle of it.
        if self._registered:
            _WATCHDOG.remove(self)
            if self._raised:
                # A time-out raised after the step had already left may still be pending: take it here.
                _take_pending_exception()
            self._registered = False

    def run(self, function, *args):
        """``function(*args)`` within what is left of the limit; raises what it raises, a time-out and
        a memory failure as ``SandboxExecutionError``."""
        timed_out = False
        hooks_before = _thread_hooks()
        try:
            try:
                self._arm()
                return function(*args)
            finally:
                # First a plain store (no call, so nothing can be raised before it).
                self._active = False
                for _ in range(100):
                    try:
                        self._active = False
                        self._disarm()
                        break
                    except _SandboxTimeout:
                        timed_out = True
        except _SandboxTimeout:
            timed_out = True
        except MemoryError:
            if not self.expired and self.budget is not None:
                raise SandboxExecutionError(_over_budget_message(self.budget.limit)) from None
            if not self.expired:
                raise
            timed_out = True
        except BaseException:
            if not self.expired:
                raise
            # Whatever the interrupted statement or program raised at the limit is the time-out.
            timed_out = True
        finally:
            self._active = False
            _restore_thread_hooks(hooks_before)
        if timed_out or self.expired:
            raise SandboxExecutionError(
                "generated query did not finish within " + str(self._seconds) + "s"
            ) from None
        raise AssertionError("unreachable")


def _raise_in_thread(thread_id, exception_class):
    """Have ``thread_id`` raise ``exception_class`` at its next Python step."""
    _ctypes.pythonapi.PyThreadState_SetAsyncExc(_ctypes.c_ulong(thread_id), _ctypes.py_object(exception_class))


class _Withdrawn(BaseException):
    """Stands in for a time-out still pending in a thread, so that the thread receives it at once."""


def _receive():
    # A call: the interpreter looks for a pending exception when a function starts, before any profiler
    # or tracer hears of the call.
    pass


def _take_pending_exception():
    """Receive here, in the calling thread, whatever exception another thread left pending in it.

    The pending one is replaced by ``_Withdrawn``, raised and caught at once. It is not withdrawn
    (``PyThreadState_SetAsyncExc`` with NULL): that leaves the interpreter's note that an exception is
    pending, which CPython 3.11 clears only when a thread receives one, so that every later call of
    the process stops to look for it, and under a profiler or tracer the next call never starts.
    """
    import threading

    set_pending = _ctypes.pythonapi.PyThreadState_SetAsyncExc
    ident, withdrawn = _ctypes.c_ulong(threading.get_ident()), _ctypes.py_object(_Withdrawn)
    hooks_before = _thread_hooks()
    try:
        set_pending(ident, withdrawn); _receive()  # noqa: E702 - one line: no line event between the two
        for _ in range(1 << 16):  # received at the call above; a jump back looks for it too
            pass
    except _Withdrawn:
        pass
    _restore_thread_hooks(hooks_before)


def _thread_hooks():
    """The calling thread's tracer and profiler."""
    import sys

    return sys.gettrace(), sys.getprofile()


def _restore_thread_hooks(hooks):
    """Put back a tracer or profiler of the thread's that a time-out dropped.

    An exception that reaches a thread while its tracer or profiler (a Python function) runs ends that
    hook, and the interpreter removes it: a time-out landing there must not take the host's tool away.
    A hook that is still set, or that the thread had not, is left as it is.
    """
    import sys

    trace, profile = hooks
    if trace is not None and sys.gettrace() is None and callable(trace):
        sys.settrace(trace)
    if profile is not None and sys.getprofile() is None and callable(profile):
        sys.setprofile(profile)
