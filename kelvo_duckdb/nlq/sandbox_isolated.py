"""Running a generated program in a child process over a read-only connection to the model's file.

The parent's side (the warm worker that forks one child per run, a freshly spawned interpreter when the
worker is busy, the limits and the reading of the one answer) and the child's (preparing what needs no
file, attaching the file, rebuilding the model, running, letting go of the file, answering once).
"""

from __future__ import annotations

import os
import signal
import time

from kelvo_duckdb.query import set_active_model
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.nlq.sandbox_validate import SandboxExecutionError, SandboxViolation, validate_generated_code
from kelvo_duckdb.nlq.sandbox_limits import _WATCHDOG
from kelvo_duckdb.nlq.sandbox_answer import MAX_ANSWER_BYTES
from kelvo_duckdb.nlq.sandbox_run import execute_kelvo_code


# The child's limits beside the time limit: address space, file size (it
# writes nothing) and open files.
CHILD_ADDRESS_SPACE_BYTES = 8 << 30
CHILD_OPEN_FILES = 256

# The only parts of the caller's environment the child gets: no credentials.
_CHILD_ENVIRONMENT = ("PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "SOVRA_EXTENSION_PATH")


def _function_reference(fn, what):
    """(module, qualified name[, script path]) by which the child finds a module-level function."""
    module = getattr(fn, "__module__", None)
    qualname = getattr(fn, "__qualname__", None)
    if not callable(fn) or not module or not qualname or "<" in qualname:
        raise ValueError(
            "execute_kelvo_code_isolated: " + what + " must be a function defined at the top level of a "
            "module (the child process imports it by name), not " + repr(fn)
        )
    path = None
    if module == "__main__":
        import sys

        path = getattr(sys.modules["__main__"], "__file__", None)
        if not path:
            raise ValueError("execute_kelvo_code_isolated: " + what + " is defined in an interactive session; "
                             "define it in a module the child process can import")
    return [module, qualname, path]


def _resolve_function(reference):
    import importlib
    import runpy

    module, qualname, path = reference
    if module == "__main__":
        target = runpy.run_path(path, run_name="__sandbox_main__")
        obj = target[qualname.split(".")[0]]
        rest = qualname.split(".")[1:]
    else:
        obj = importlib.import_module(module)
        rest = qualname.split(".")
    for part in rest:
        obj = getattr(obj, part)
    return obj


def _child_limits(cpu_seconds):
    def apply():
        import resource

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 1))
        resource.setrlimit(resource.RLIMIT_AS, (CHILD_ADDRESS_SPACE_BYTES, CHILD_ADDRESS_SPACE_BYTES))
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        resource.setrlimit(resource.RLIMIT_NOFILE, (CHILD_OPEN_FILES, CHILD_OPEN_FILES))

    return apply


class _ChildProcess:
    """The spawned interpreter, with the process calls the stop logic uses."""

    def __init__(self, popen):
        self._popen = popen

    def is_alive(self):
        return self._popen.poll() is None

    def terminate(self):
        self._popen.terminate()

    def kill(self):
        self._popen.kill()

    def join(self, timeout=None):
        import subprocess

        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    @property
    def exitcode(self):
        return self._popen.poll()


# How long a run may take to reach its program: starting the worker's interpreter and imports (first
# run, or after the worker was lost), opening the file and rebuilding the model. Not part of the
# program's own limit, which starts when the child begins the program.
ISOLATED_START_SECONDS = 120
# What the child's own limit adds to the caller's, so that the caller's deadline is what ends a slow run.
_CHILD_LIMIT_GRACE_SECONDS = 1.0
# The byte a child writes when its program starts, before its answer, and the one it writes after its
# answer once it has closed the file.
_STARTED = b"S"
_RELEASED = b"R"


def execute_kelvo_code_isolated(db_path: str, rebuild_model_fn, code: str, timeout_seconds=30,
                                rebuild_graphs_fn=None):
    """Run one generated program in a fresh process over a read-only connection to ``db_path``.

    ``rebuild_model_fn`` (and ``rebuild_graphs_fn``, when given) must be
    functions at the top level of a module: the child imports them by name.
    The child gets none of the caller's credentials, runs under CPU, memory,
    file-size and open-file limits, cannot reach files or the network through
    the database, and is ended when the program has run for
    ``timeout_seconds``. Its answer comes back as JSON (plain data), never as
    serialised objects.

    The limit starts when the program starts: starting an interpreter,
    opening the file and rebuilding the model come before it, under their own
    limit of ``ISOLATED_START_SECONDS``.

    The child is forked from a warm worker: an interpreter started on first
    use with the same restricted environment, which has imported the package
    and never opens a database or runs a program itself, so each run starts
    from the same clean state without paying for the imports (or the fork:
    the next run's child is forked ahead, prepares what needs no file, and
    waits for its job). The worker
    stays idle between runs and ends with this process; a run that is cut
    short ends its child only, and the worker serves the next run. While
    another thread of this process has a run on the worker, a run gets a
    freshly spawned interpreter instead.
    """
    import os
    import sys

    validate_generated_code(code)
    child_limit = 30 if timeout_seconds is None else max(float(timeout_seconds), 0.0) + _CHILD_LIMIT_GRACE_SECONDS
    job = {
        "db_path": str(db_path),
        "rebuild_model": _function_reference(rebuild_model_fn, "rebuild_model_fn"),
        "rebuild_graphs": (_function_reference(rebuild_graphs_fn, "rebuild_graphs_fn")
                           if rebuild_graphs_fn is not None else None),
        "code": code,
        "timeout_seconds": child_limit,
        "sys_path": [p for p in sys.path if isinstance(p, str)],
        "cpu_seconds": int(child_limit) + ISOLATED_START_SECONDS,
    }
    env = {k: os.environ[k] for k in _CHILD_ENVIRONMENT if k in os.environ}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(job["sys_path"])

    outcome = _run_on_warm_worker(job, env, timeout_seconds)
    if outcome is None:
        outcome = _run_on_fresh_process(job, env, timeout_seconds)
    kind, value = outcome
    if kind == "too_big":
        raise SandboxExecutionError(
            "the isolated answer is larger than " + str(MAX_ANSWER_BYTES) + " bytes; select fewer rows or columns"
        )
    if kind == "timeout":
        raise SandboxExecutionError(
            "isolated query did not finish within " + str(timeout_seconds) + "s and was terminated"
        )
    if kind == "start_timeout":
        raise SandboxExecutionError(
            "isolated worker did not reach the program within " + str(ISOLATED_START_SECONDS) + "s (starting, "
            "opening the database, rebuilding the model) and was terminated"
        )
    if kind == "ended":
        raise SandboxExecutionError(
            "isolated worker process ended unexpectedly (exit code " + str(value) + ") without a result"
        )
    message = _decode_answer(value)
    status, payload = message
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(str(payload))
    raise SandboxExecutionError(str(payload))


def _decode_answer(raw):
    import json

    try:
        message = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise SandboxExecutionError("the isolated worker sent an answer that is not JSON; it was discarded") from None
    if not (isinstance(message, list) and len(message) == 2 and isinstance(message[0], str)):
        raise SandboxExecutionError("the isolated worker sent a malformed answer; it was discarded")
    return message


def _program_deadline(timeout_seconds):
    return None if timeout_seconds is None else time.monotonic() + max(float(timeout_seconds), 0.0)


def _run_on_fresh_process(job, env, timeout_seconds):
    """One run in a newly spawned interpreter: ("answer", bytes), ("timeout", None), ("start_timeout",
    None), ("too_big", None) or ("ended", exit code)."""
    import json
    import os
    import selectors
    import subprocess
    import sys

    popen = subprocess.Popen(
        [sys.executable, "-c", "from kelvo_duckdb.nlq.sandbox_isolated import _child_main; _child_main()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env=env, preexec_fn=_child_limits(job["cpu_seconds"]), close_fds=True,
    )
    process = _ChildProcess(popen)
    popen.stdin.write(json.dumps(job).encode("utf-8"))
    popen.stdin.close()

    chunks, size, too_big, started = [], 0, False, False
    deadline = time.monotonic() + ISOLATED_START_SECONDS
    selector = selectors.DefaultSelector()
    selector.register(popen.stdout, selectors.EVENT_READ)
    try:
        while True:
            wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if not selector.select(wait):
                break  # out of time
            chunk = os.read(popen.stdout.fileno(), 65536)
            if not chunk:
                break
            if not started and not chunks and chunk[:1] == _STARTED:
                started, chunk = True, chunk[1:]
                deadline = _program_deadline(timeout_seconds)
            size += len(chunk)
            if size > MAX_ANSWER_BYTES:
                too_big = True
                break
            if chunk:
                chunks.append(chunk)
    finally:
        selector.close()
        popen.stdout.close()

    timed_out = process.is_alive() and not too_big and deadline is not None and time.monotonic() >= deadline
    _terminate_isolated_process(process)
    if too_big:
        return "too_big", None
    if chunks and not timed_out:
        body = b"".join(chunks)
        return "answer", body[:-1] if body.endswith(_RELEASED) and len(body) > 1 else body
    if timed_out or process.is_alive():
        return ("timeout" if started else "start_timeout"), None
    return "ended", process.exitcode


class _WarmWorker:
    """An interpreter that has imported the package once and forks one fresh child per run.

    The worker itself never opens a database or runs a program: every run
    starts from its clean, just-imported state, in a child that gets the run's
    limits, opens the file read-only and is gone when the run ends. The next
    run's child is forked as soon as a run's job is handed over; it prepares
    what needs no file (a rehearsal over a database in memory) and waits,
    holding no file, for its job. The child
    writes to a pipe of its own, which the worker reads; the worker's lines to
    this process: the child's process id, that the child's program started,
    then the child's end (exit status and the size of its answer) followed by
    the answer itself. A run past its limit is ended by killing its child;
    the worker then reports that child's end as for any other.
    """

    _lock = None
    _current = None

    def __init__(self, env):
        import subprocess
        import sys

        self.env = env
        self.popen = subprocess.Popen(
            [sys.executable, "-c", "from kelvo_duckdb.nlq.sandbox_isolated import _warm_worker_main; _warm_worker_main()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, close_fds=True,
        )
        self.pending = b""

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        try:
            self.popen.kill()
        except OSError:
            pass
        try:
            self.popen.wait(5)
        except Exception:
            pass
        for stream in (self.popen.stdin, self.popen.stdout):
            try:
                stream.close()
            except Exception:
                pass

    def _fill(self, deadline):
        """Read what the worker has sent; False at the deadline; raises EOFError when it is gone."""
        import os
        import select

        wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
        ready, _, _ = select.select([self.popen.stdout], [], [], wait)
        if not ready:
            return False
        chunk = os.read(self.popen.stdout.fileno(), 1 << 20)
        if not chunk:
            raise EOFError
        self.pending += chunk
        return True

    def _line(self, deadline, limit=1 << 10):
        """The next line as a dict, or None at the deadline."""
        import json

        while b"\n" not in self.pending:
            if len(self.pending) > limit:
                raise _WarmWorkerSpoilt(("ended", None))
            try:
                if not self._fill(deadline):
                    return None
            except EOFError:
                raise _WarmWorkerSpoilt(("ended", None)) from None
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def _exactly(self, size, deadline):
        while len(self.pending) < size:
            try:
                if not self._fill(deadline):
                    raise _WarmWorkerSpoilt(("ended", None))
            except EOFError:
                raise _WarmWorkerSpoilt(("ended", None)) from None
        body, self.pending = self.pending[:size], self.pending[size:]
        return body

    def _end(self, pid, kind):
        """Kill the run's child (when ``pid`` is given), then read its end; ``kind`` is the outcome."""
        import os
        import signal as _signal

        if pid is not None:
            try:
                os.kill(pid, _signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        end = self._line(time.monotonic() + 10)
        if end is None:
            raise _WarmWorkerSpoilt((kind, None))
        self._exactly(end["size"], time.monotonic() + 10)
        return kind, None

    def run(self, job, timeout_seconds):
        import json

        self.popen.stdin.write(json.dumps(job).encode("utf-8") + b"\n")
        self.popen.stdin.flush()
        start_deadline = time.monotonic() + ISOLATED_START_SECONDS
        first = self._line(start_deadline)
        if first is None:
            raise _WarmWorkerSpoilt(("start_timeout", None))
        pid = first["pid"]
        message = self._line(start_deadline)
        if message is None:
            return self._end(pid, "start_timeout")
        if message.get("started"):
            message = self._line(_program_deadline(timeout_seconds))
            if message is None:
                return self._end(pid, "timeout")
        body = self._exactly(message["size"], time.monotonic() + 10)
        if message["too_big"]:
            return "too_big", None
        if not body:
            return "ended", message["exit"]
        return "answer", body


class _WarmWorkerSpoilt(Exception):
    """The run ended in a way that leaves the worker's pipe in an unknown state: the worker is replaced."""


def _run_on_warm_worker(job, env, timeout_seconds):
    """The run on the warm worker, or None when it cannot be used (busy with another thread's run, or no fork)."""
    import os
    import threading

    if not hasattr(os, "fork"):
        return None
    if _WarmWorker._lock is None:
        _WarmWorker._lock = threading.Lock()
    if not _WarmWorker._lock.acquire(blocking=False):
        return None
    try:
        worker = _WarmWorker._current
        if worker is not None and (worker.env != env or not worker.alive()):
            worker.stop()
            worker = _WarmWorker._current = None
        if worker is None:
            worker = _WarmWorker._current = _WarmWorker(env)
        try:
            return worker.run(job, timeout_seconds)
        except _WarmWorkerSpoilt as spoilt:
            worker.stop()
            _WarmWorker._current = None
            kind, value = spoilt.args[0]
            if kind == "ended" and value is None:
                return "ended", worker.popen.returncode
            return kind, value
        except (OSError, ValueError, KeyError, RuntimeError, TypeError):
            worker.stop()
            _WarmWorker._current = None
            return None
    finally:
        _WarmWorker._lock.release()


def _after_fork_in_child():
    """A process forked from this one starts with no watchdog and no warm worker of its own.

    The watchdog thread does not come along and its lock may have been held at the fork; the warm worker
    serves the process that started it, so the new process starts its own when it needs one. The
    parent's worker is kept, never used: closing its pipes here could wait forever on a lock another
    thread of the parent held at the fork.
    """
    _WATCHDOG._forget()
    if _WarmWorker._current is not None:
        _INHERITED_WORKERS.append(_WarmWorker._current)
    _WarmWorker._lock = None
    _WarmWorker._current = None


_INHERITED_WORKERS = []


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# What a run imports on its way (opening the model, compiling and running a query, reading the
# rows): the warm worker imports it once, so that no run pays for it.
_WARM_IMPORTS = (
    "duckdb", "pandas", "pyarrow.pandas_compat", "pandas.core.methods.to_dict", "onnxruntime", "resource",
    "kelvo_duckdb.model", "kelvo_duckdb.query", "kelvo_duckdb.proxy", "kelvo_duckdb.model_connection",
    "kelvo_duckdb.model_helpers", "kelvo_duckdb.model_requirements", "kelvo_duckdb.column_cache",
    "kelvo_duckdb.composite_key", "kelvo_duckdb.concept_schema", "kelvo_duckdb.property_schema",
    "kelvo_duckdb.result_frame", "kelvo_duckdb.union_query",
    "kelvo_duckdb.query_distinct_limit_check",
    "kelvo_duckdb.compiler.main", "kelvo_duckdb.compiler.catalog_sync", "kelvo_duckdb.compiler.datalog_compiler",
    "kelvo_duckdb.optimizer.inverse", "kelvo_duckdb.optimizer.partition", "kelvo_duckdb.nlq.pipeline",
    "kelvo_duckdb.reasoners.graph", "kelvo_duckdb.compiler.alias_canon", "kelvo_duckdb.compiler.query_prepasses",
    "kelvo_duckdb.compiler.traversal_canon", "pyarrow.vendored.version", "kelvo_duckdb.compiler.plan_cache",
    "kelvo_duckdb.compiler.sovra_join_optimizer",
)


def _warm_worker_main():
    """Entry point of the warm worker: import once, then one child per job line.

    The child of the next run is forked as soon as the last run has ended, and waits for its job; a run
    does not wait for a fork.
    """
    import json
    import os
    import sys

    import importlib

    for name in _WARM_IMPORTS:
        try:
            importlib.import_module(name)
        except Exception:  # an optional part that is not installed: the run imports what it needs
            pass
    try:
        # Found once and kept by the process: the DuckDB releases the package supports (read from the
        # installed package's metadata), and Arrow's bridge to pandas, which sets itself up on first use.
        from kelvo_duckdb.duckdb_release import supported_range, unsupported_duckdb_message

        supported_range()
        unsupported_duckdb_message()
        # And the ONNX Runtime library's path each model's start sets on the extension.
        from kelvo_duckdb import model_connection

        model_connection._onnxruntime_lib_path()
        import pyarrow

        pyarrow.table({"warm": [0]}).to_pandas()
    except Exception:
        pass

    import gc

    # What the imports made lives as long as the worker: kept out of the collector's sweeps, so that a
    # child's collections walk only what the child made (and do not copy the worker's pages to do it).
    gc.collect()
    gc.freeze()
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    sys.stdout = sys.stderr
    worker_pid = os.getpid()
    waiting = _fork_waiting_child(worker_pid, out)
    ending = []  # children that sent their answer and are still to be reaped
    for line in sys.stdin.buffer:
        pid, job_write, answer_read = waiting
        out.write(json.dumps({"pid": pid}).encode("utf-8") + b"\n")
        # The caller knows the child's process id before the child has its job.
        view = memoryview(line)
        while view:
            view = view[os.write(job_write, view):]
        os.close(job_write)
        # The next run's child is forked now, so that it prepares while this run goes on.
        waiting = _fork_waiting_child(worker_pid, out, answer_read)
        chunks, size, too_big, started = [], 0, False, False
        while True:
            chunk = os.read(answer_read, 1 << 20)
            if not chunk:
                break
            if not started and not chunks and chunk[:1] == _STARTED:
                started, chunk = True, chunk[1:]
                out.write(b'{"started": true}\n')
            size += len(chunk)
            if size > MAX_ANSWER_BYTES:
                too_big = True
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
                break
            if chunk:
                chunks.append(chunk)
        os.close(answer_read)
        body = b"" if too_big else b"".join(chunks)
        if body.endswith(_RELEASED) and len(body) > 1:
            # The child has closed the file and sent its answer: the answer goes now, the child is
            # reaped when it has ended.
            body = body[:-1]
            ending.append(pid)
            exit_code = None
        else:
            _, status = os.waitpid(pid, 0)
            exit_code = os.waitstatus_to_exitcode(status)
        end = {"exit": exit_code, "size": len(body), "too_big": too_big}
        out.write(json.dumps(end).encode("utf-8") + b"\n" + body)
        ending[:] = [p for p in ending if not _reaped(p)]


def _reaped(pid):
    """Whether the ended child ``pid`` has been reaped now (False while it still runs)."""
    import os

    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return done != 0


def _fork_waiting_child(worker_pid, out, running_answer=None):
    """Fork the next run's child from the worker's clean state: (pid, where its job goes, where its
    answer comes from). The child holds nothing of a run until its job arrives; ``running_answer`` is
    the pipe of the run still going, which the new child closes."""
    import json
    import os
    import sys

    job_read, job_write = os.pipe()
    answer_read, answer_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(job_write)
            os.close(answer_read)
            if running_answer is not None:
                os.close(running_answer)
            _die_with_parent(worker_pid)
            sys.stdin = None
            os.close(0)
            # Only the worker speaks to the caller: the child's standard output is its own pipe.
            os.close(out.fileno())
            os.dup2(answer_write, 1)
            os.close(answer_write)
            _prepare_for_a_run(job_read)
            parts = []
            while True:
                part = os.read(job_read, 1 << 16)
                if not part:
                    break
                parts.append(part)
            os.close(job_read)
            if not parts:
                os._exit(0)  # the worker ended before there was a job
            job = json.loads(b"".join(parts))
            _child_limits(job["cpu_seconds"])()
            sys.path[:] = job["sys_path"]
            _run_job(job, _JsonPipe(os.fdopen(1, "wb", buffering=0)))
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(job_read)
    os.close(answer_write)
    return pid, job_write, answer_read


# The rehearsal a waiting child runs before its job: a model of its own over a database in memory.
_REHEARSAL_PROGRAM = "w = Warm.ref()\nresult = select(w.name).where(w.id == 1).to_dict()"


# The connection a waiting child prepared for its run: a database in memory, with the extension loaded
# and used once, to which the run attaches its file (see _attach_prepared).
_PREPARED = []

_CHILD_CONFIG = {
    "allow_unsigned_extensions": "true",
    "autoinstall_known_extensions": "false",
    "autoload_known_extensions": "false",
}
# The prepared connection works on one thread until the program starts: preparing, attaching and
# rebuilding the model are small statements, to which DuckDB's other threads only add work.
_PREPARING_CONFIG = dict(_CHILD_CONFIG, threads="1")


def _prepare_for_a_run(job_pipe):
    """The part of a run's start that needs no file, done while the child waits for its job.

    A database in memory with the extension loaded, and a rehearsal over it
    (a model of its own, one query): DuckDB's, the extension's and the
    package's first-use set-up, so that the run itself only attaches the file,
    rebuilds the model and runs. Never the caller's file: a process holding
    the file between runs would keep writers out of it. The rehearsal's model
    and tables are gone before the job is read; a failing rehearsal leaves
    that work to the run (which then opens the file on a connection of its
    own), and so does a job that arrives before it is done.
    """
    import select

    def job_waiting():
        return bool(select.select([job_pipe], [], [], 0)[0])

    try:
        import gc

        import duckdb
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.types import Integer, String

        con = duckdb.connect(":memory:", config=_PREPARING_CONFIG)
        try:
            model = Model("warm", connection=con.cursor())
            if not job_waiting():
                Warm = model.Concept("Warm", identify_by={"id": Integer})
                model.Property(f"{Warm} has {String:name}")
                # Nothing but this process reaches its database in memory, as the run's file.
                _hold_data_version_still(model)
                if not job_waiting():
                    execute_kelvo_code(model, _REHEARSAL_PROGRAM, timeout_seconds=30)
            model.close()
            set_active_model(None)
            for kind, schema, name in con.execute(
                "SELECT 'TABLE', schema_name, table_name FROM duckdb_tables() WHERE database_name = 'memory' "
                "UNION ALL SELECT 'VIEW', schema_name, view_name FROM duckdb_views() "
                "WHERE database_name = 'memory' AND NOT internal"
            ).fetchall():
                con.execute("DROP " + kind + " IF EXISTS memory." + quote_identifier(schema) + "."
                            + quote_identifier(name) + " CASCADE")
        except Exception:
            con.close()
            raise
        _PREPARED.append(con)
        gc.collect()
    except Exception:
        pass


def _attach_prepared(db_path):
    """The prepared connection with ``db_path`` attached read-only and in use, and the name it is
    attached under, or (None, None) (nothing was prepared, or the extension or the file refused: the
    run then opens the file itself).

    The file gets the name DuckDB gives it when it is opened directly (its
    stem), so that the model sees the same database name either way.
    """
    if not _PREPARED:
        return None, None
    con = _PREPARED.pop()
    name = os.path.splitext(os.path.basename(str(db_path)))[0]
    if not name or name.lower() in ("memory", "system", "temp", "main"):
        con.close()
        return None, None
    try:
        literal = "'" + str(db_path).replace("'", "''") + "'"
        con.execute("ATTACH " + literal + " AS " + quote_identifier(name) + " (READ_ONLY)")
        con.execute("USE " + quote_identifier(name))
        con.execute("SELECT sovra_use_database(?)", [name]).fetchall()
    except Exception:
        con.close()
        return None, None
    return con, name


def _die_with_parent(parent_pid):
    """Have the kernel end this process when the process that forked it ends."""
    import ctypes
    import os

    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, 9, 0, 0, 0)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent_pid:
        os._exit(1)


class _JsonPipe:
    """The child's end: the start of the program, then one JSON message."""

    def __init__(self, stream):
        self._stream = stream

    def started(self):
        self._stream.write(_STARTED)
        self._stream.flush()

    def send(self, message):
        import json

        text = json.dumps(message, default=str)
        if len(text) > MAX_ANSWER_BYTES:
            text = json.dumps(("execution_error", "the answer is larger than " + str(MAX_ANSWER_BYTES)
                               + " bytes; select fewer rows or columns"))
        self._stream.write(text.encode("utf-8"))
        self._stream.flush()

    def released(self):
        # After the answer: the file is closed, so the answer may go to the caller before this process ends.
        self._stream.write(_RELEASED)
        self._stream.flush()

    def close(self):
        self._stream.close()


def _child_main():
    """Entry point of the spawned interpreter: read the job, run it, answer once."""
    import json
    import sys

    job = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    conn = _JsonPipe(sys.stdout.buffer)
    sys.stdout = sys.stderr  # nothing but the answer goes to the parent
    _run_job(job, conn)


def _run_job(job, conn):
    try:
        rebuild_model = _resolve_function(job["rebuild_model"])
        rebuild_graphs = _resolve_function(job["rebuild_graphs"]) if job["rebuild_graphs"] else None
    except Exception as exc:
        conn.send(("error", type(exc).__name__ + ": " + str(exc)))
        conn.released()  # nothing was opened
        conn.close()
        return
    _isolated_worker(job["db_path"], rebuild_model, job["code"], conn, rebuild_graphs,
                     timeout_seconds=job["timeout_seconds"])


def _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None, timeout_seconds=30):
    """The child's body: open the file read-only (attached to the prepared connection, when there is one),
    rebuild the model, run, let go of the file, send one message."""
    model = con = attached = None
    try:
        import duckdb

        con, attached = _attach_prepared(db_path)
        if con is None:
            con = duckdb.connect(db_path, read_only=True, config=_CHILD_CONFIG)
        model = rebuild_model_fn(con)
        graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
        if attached is not None:
            con.execute("RESET threads")  # the program's queries get DuckDB's usual threads
        # The extension is loaded: from here on no file, no network, no settings changes.
        con.execute("SET enable_external_access = false")
        con.execute("SET lock_configuration = true")
        _hold_data_version_still(model)
        started = getattr(conn, "started", None)
        if started is not None:
            started()  # the caller's limit starts here
        message = ("ok", execute_kelvo_code(model, code, timeout_seconds=timeout_seconds, graphs=graphs))
    except SandboxViolation as exc:
        message = ("violation", str(exc))
    except SandboxExecutionError as exc:
        message = ("execution_error", str(exc))
    except Exception as exc:
        message = ("error", type(exc).__name__ + ": " + str(exc))
    released = _let_go_of_the_file(model, con, attached)
    try:
        conn.send(message)
        if released:
            conn.released()
    finally:
        conn.close()
    # The file is free already; what is left (the database in memory, its threads) ends after the answer.
    _let_go_of_the_file(model, con)


def _hold_data_version_still(model):
    """The child's database cannot change while it runs: the file is open read-only, and no process can
    open it for writing meanwhile. The model's data version is told so, and never reads the database
    to find out (a read hashes every table of the file, and on the attached connection it would look
    at the database in memory)."""
    version = getattr(getattr(model, "con", None), "data_version", None)
    if version is not None:
        version().fix()


def _let_go_of_the_file(model, con, attached=None):
    """Let go of the file before the answer goes out, so that it is free when the caller has its
    answer; whether that worked (else the file is free once this process has ended).

    A file ``attached`` to the prepared connection is detached, once the model's cursors and the
    extension's own connection are let go: closing the database in memory (its threads) can wait
    until the answer is out. Else the model and the connection are closed.
    """
    if attached is not None and model is not None:
        try:
            model.con.release()
            con.execute("USE memory")
            con.execute("DETACH " + quote_identifier(attached))
            return True
        except Exception:
            pass
    try:
        if model is not None and not getattr(model, "closed", True):
            model.close()
        if con is not None:
            con.close()
    except Exception:
        return False
    return True


def _terminate_isolated_process(process):
    """Stop the child if it still runs, and reap it."""
    if not process.is_alive():
        process.join(timeout=5)
        return
    process.terminate()
    process.join(timeout=5)
    if process.is_alive():
        process.kill()
        process.join()
