"""Child processes forked from a preloaded server, for tests and benches that start many of them.

``python -c script`` pays the interpreter's start and the imports of numpy, pandas, DuckDB and the
package in every child (about a second of CPU; several for the graph-network modules, which import
PyTorch). A server process imports a list of modules once and forks a child per request: each child is
still a process of its own, with its own pid, its own stdout and stderr pipes, its own signals (SIGINT
has Python's default handler, as in a program started from a terminal), and it ends as an interpreter
does (atexit handlers, finalizers, a non-zero status on an uncaught error, the signal's status when it
is killed).

The server opens no database and runs no thread of its own when it forks: it imports modules only (and
closes the default database DuckDB's module may open as it is imported), and Arrow's allocator is told to
start no background thread in it (the children get the caller's environment back, so the processes they
start are as usual).
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading

# The server: one request per message on its socket (the script, its arguments, its environment, and the
# write ends of the child's stdout and stderr passed along), answered with the pid it forked; each child's
# exit status is sent once the child has ended.
_SERVER = textwrap.dedent(
    """
    import io, json, os, select, signal, socket, sys, types
    for name in sys.argv[2].split(","):
        if name:
            __import__(name)
    if "duckdb" in sys.modules:
        # Some DuckDB releases open the module's default in-memory database, worker threads and all, as the
        # module is imported: a child forked from that would inherit the database but none of its threads, and
        # crash as it ends. Closed here, it is opened afresh in a child that uses it.
        sys.modules["duckdb"].default_connection().close()
    channel = socket.socket(fileno=int(sys.argv[1]))
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.signal(signal.SIGCHLD, lambda *args: None)
    signal.set_wakeup_fd(wake_write)

    def stream(fd, unbuffered, errors, line):
        # As a fresh interpreter makes its standard streams over a pipe.
        raw = io.FileIO(fd, "w", closefd=False)
        return io.TextIOWrapper(raw if unbuffered else io.BufferedWriter(raw), encoding="utf-8", errors=errors,
                                line_buffering=line, write_through=unbuffered)

    def child(request, fds):
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        channel.close()
        os.close(wake_read)
        os.close(wake_write)
        os.dup2(fds[0], 1)
        os.dup2(fds[1], 2)
        os.close(fds[0])
        os.close(fds[1])
        os.environ.clear()
        os.environ.update(request["env"])
        unbuffered = bool(os.environ.get("PYTHONUNBUFFERED"))
        sys.stdout = sys.__stdout__ = stream(1, unbuffered, "strict", False)
        sys.stderr = sys.__stderr__ = stream(2, unbuffered, "backslashreplace", True)
        sys.argv = ["-c"] + request["argv"]
        main = types.ModuleType("__main__")
        sys.modules["__main__"] = main
        try:
            exec(compile(request["script"], "<string>", "exec"), main.__dict__)
        except SystemExit:
            raise
        except KeyboardInterrupt:
            import traceback
            traceback.print_exc()
            sys.stderr.flush()
            # As the interpreter ends on an uncaught KeyboardInterrupt: killed by the signal.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        except BaseException:
            import traceback
            traceback.print_exc()
            sys.exit(1)
        sys.exit(0)

    # The children not reaped yet, by pid: the number of the request that started each. A pid is the
    # child's own until the child is reaped here; a later child may get it again.
    children = {}
    while True:
        ready, _, _ = select.select([channel, wake_read], [], [])
        if wake_read in ready:
            os.read(wake_read, 512)
            while True:
                try:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    break
                if pid == 0:
                    break
                number = children.pop(pid, None)
                if number is not None:
                    channel.send(json.dumps({"ended": number, "status": os.waitstatus_to_exitcode(status)}).encode())
        if channel in ready:
            try:
                message, fds, _, _ = socket.recv_fds(channel, 1 << 22, 2)
            except InterruptedError:
                continue
            if not message:
                sys.exit(0)  # the caller has gone
            request = json.loads(message.decode())
            if "signal" in request:
                # Sent only to a child not reaped yet (alive or a zombie): never to a process that has its pid
                # since.
                for pid, number in children.items():
                    if number == request["child"]:
                        try:
                            os.kill(pid, request["signal"])
                        except OSError:
                            pass
                continue
            pid = os.fork()
            if pid == 0:
                child(request, fds)
            os.close(fds[0])
            os.close(fds[1])
            children[pid] = request["id"]
            channel.send(json.dumps({"started": request["id"], "pid": pid}).encode())
    """
)


class _Server:
    """A preloaded server, started on first use by ``start``."""

    def __init__(self, preload, env):
        self._lock = threading.Lock()
        self._started = {}
        self._ended = {}
        self._changed = threading.Condition(self._lock)
        self._next = 0
        self._gone = False
        # Messages keep their bounds: one request, one answer each.
        self._channel, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # Arrow's allocator would start a background thread as pandas is imported.
        server_env = dict(env, JE_ARROW_MALLOC_CONF="background_thread:false")
        self._process = subprocess.Popen(
            [sys.executable, "-c", _SERVER, str(theirs.fileno()), ",".join(preload)], pass_fds=[theirs.fileno()],
            stdin=subprocess.DEVNULL, env=server_env,
            # A server started from a shell's background job would inherit SIGINT ignored, and its children
            # with it.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        theirs.close()
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        while True:
            try:
                line = self._channel.recv(1 << 16)
            except OSError:
                line = b""
            if not line:
                break
            message = json.loads(line)
            with self._changed:
                if "started" in message:
                    self._started[message["started"]] = message["pid"]
                else:
                    # By the request's number, not the pid: a child started later may get an ended one's pid.
                    self._ended[message["ended"]] = message["status"]
                self._changed.notify_all()
        with self._changed:
            self._gone = True
            self._changed.notify_all()

    def start(self, script, argv, env):
        out_read, out_write = os.pipe()
        err_read, err_write = os.pipe()
        try:
            with self._changed:
                self._next += 1
                number = self._next
                request = json.dumps({"id": number, "script": script, "argv": [str(a) for a in argv],
                                      "env": env}).encode()
                socket.send_fds(self._channel, [request], [out_write, err_write])
                while number not in self._started and not self._gone:
                    self._changed.wait()
                if self._gone:
                    raise RuntimeError("the fork server has ended")
                pid = self._started.pop(number)
        finally:
            os.close(out_write)
            os.close(err_write)
        return Forked(self, number, pid, os.fdopen(out_read, "r"), os.fdopen(err_read, "r"))

    def status(self, number, block, timeout=None):
        with self._changed:
            if block:
                self._changed.wait_for(lambda: number in self._ended or self._gone, timeout)
            return self._ended.get(number)

    def send_signal(self, number, sig):
        with self._changed:
            if number not in self._ended:
                self._channel.send(json.dumps({"child": number, "signal": int(sig)}).encode())


class Forked:
    """A child forked by the server, seen as ``subprocess.Popen`` shows one: ``pid``, ``stdout`` and
    ``stderr`` (text), ``poll()`` and ``wait()`` giving its exit status (-9 once killed), ``send_signal()``
    and ``kill()``.

    Signal the child with ``kill()``, not ``os.kill(child.pid, ...)``: the server reaps a child as soon as it
    ends, and its pid may then be another process's; the server signals only a child it has not reaped."""

    def __init__(self, server, number, pid, stdout, stderr):
        self._server, self._number, self.pid, self.stdout, self.stderr = server, number, pid, stdout, stderr

    def poll(self):
        return self._server.status(self._number, block=False)

    def wait(self, timeout=None):
        return self._server.status(self._number, block=True, timeout=timeout)

    def send_signal(self, sig):
        self._server.send_signal(self._number, sig)

    def kill(self):
        self.send_signal(signal.SIGKILL)


_SERVERS = {}
_SERVERS_LOCK = threading.Lock()


def can_fork():
    return hasattr(os, "fork") and hasattr(socket, "send_fds")


def start(script, argv, preload, env=None):
    """A child running ``script`` with ``argv`` as ``python -c script *argv`` does, in ``env`` (the
    caller's environment when None): forked from the server that has imported ``preload`` (one server
    per list, per calling process) where this system forks, a fresh interpreter elsewhere."""
    env = dict(os.environ if env is None else env)
    if not can_fork():
        return subprocess.Popen([sys.executable, "-c", script] + [str(a) for a in argv], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env,
                                preexec_fn=None if os.name != "posix" else
                                (lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)))
    key = tuple(preload)
    with _SERVERS_LOCK:
        if key not in _SERVERS:
            _SERVERS[key] = _Server(key, env)
        server = _SERVERS[key]
    return server.start(script, argv, env)


def run(script, argv, timeout, preload, env=None):
    """``start``'s child run to its end, as ``subprocess.run(..., capture_output=True, text=True)`` runs
    one: a ``CompletedProcess``; ``TimeoutExpired`` when it outlives ``timeout`` seconds (it is killed then)."""
    child = start(script, argv, preload, env)
    output = {}
    readers = [threading.Thread(target=lambda name=name: output.__setitem__(name, getattr(child, name).read()),
                                daemon=True) for name in ("stdout", "stderr")]
    for reader in readers:
        reader.start()
    try:
        status = child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        status = None
    if status is None:
        child.kill()
        child.wait()
        raise subprocess.TimeoutExpired(["-c", "<script>"] + [str(a) for a in argv], timeout)
    for reader in readers:
        reader.join()
    child.stdout.close()
    child.stderr.close()
    return subprocess.CompletedProcess(["-c", "<script>"] + [str(a) for a in argv], status, output["stdout"],
                                       output["stderr"])
