"""One scenario of a host that runs generated programs, in this (throw-away) process; prints what the
host saw as one JSON line on standard output.

    python sandbox_host_checks.py < '{"scenario": ..., "dir": ..., ...}'

Scenarios:
- "host_timer": the host arms its own interval timer and handler, runs programs ("runs": list of
  [route, code, limit]), then reports its timer and waits for its own alarm.
- "thread_allocation": another host thread allocates ("allocation_mb") while a harmless program runs.
- "heavy_result": one program ("code", "limit") through "route" ("execute" or "answer_question"),
  with the wall clock it took.
- "isolated_start": isolated runs ("runs": list of [code, limit]) from this fresh process, each with
  its outcome.
- "hooks": the host runs under its own profiler or tracer ("hook": "cProfile", "setprofile" or
  "settrace"), runs programs ("runs": list of [code, limit]) in this process, then reports whether its
  hook is still the one it set and still hears the host's calls.
- "fork": after runs on both routes, the host forks while the watchdog's lock is held (as it is while
  the watchdog looks at the deadlines); the new process runs "runs" ([route, code, limit]) and reports
  them, or is reported as hung; then the host runs the isolated programs again.
- "finalizers": another host thread keeps dropping objects that only the collector frees, each with a
  finalizer and a place in a weak set, while programs ("runs": list of [code, limit]) run one after
  the other, most past their limit; each run is followed by the host's own code and a program of the
  model's ("after"). Reports each run's outcome and what came after it, and how many finalizers began,
  how many finished and how many dead entries the weak set kept.
- "each": the jobs of "jobs" (each a scenario of its own, in a directory of its own under "dir"), one
  after the other in this one process, a report each: a host runs many programs in its life, and
  starting one costs more than most of the runs.
"""

import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sandbox_models  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.nlq import answer_question, sandbox  # noqa: E402


def _shop(directory):
    path = os.path.join(directory, "host.duckdb")
    m = Model("sandbox", db_path=path)
    Customer = sandbox_models.declare(m)
    m.define(Customer.new(id=1, name="ann", age=30), Customer.new(id=2, name="bob", age=50))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(3, 3000) t(i)")
    return m, path


def _outcome(fn):
    start = time.monotonic()
    try:
        value = ["ok", fn()]
    except Exception as exc:  # noqa: BLE001 - the report names whatever came out
        value = [type(exc).__name__, str(exc)]
    return value + [time.monotonic() - start]


def host_timer(job):
    m, path = _shop(job["dir"])
    fired = []

    def host_alarm(signum, frame):
        fired.append(time.monotonic())

    signal.signal(signal.SIGALRM, host_alarm)
    armed = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, job["host_seconds"])
    outcomes = []
    for route, code, limit in job["runs"]:
        if route == "isolated":
            if not m.closed:
                m.close()
            outcomes.append(_outcome(lambda: sandbox.execute_kelvo_code_isolated(
                path, sandbox_models.rebuild, code, timeout_seconds=limit)))
        else:
            outcomes.append(_outcome(lambda: sandbox.execute_kelvo_code(m, code, timeout_seconds=limit)))
    remaining = signal.getitimer(signal.ITIMER_REAL)[0]
    elapsed = time.monotonic() - armed
    handler_kept = signal.getsignal(signal.SIGALRM) is host_alarm
    # Wait for the host's own alarm, a little past when it was due.
    while not fired and time.monotonic() < armed + job["host_seconds"] + 5:
        time.sleep(0.05)
    return {"outcomes": outcomes, "remaining": remaining, "elapsed": elapsed, "handler_kept": handler_kept,
            "fired_after": [t - armed for t in fired]}


def thread_allocation(job):
    m, _ = _shop(job["dir"])
    got = {}
    started = threading.Event()

    def allocate():
        started.wait()
        time.sleep(0.2)
        try:
            block = bytearray(job["allocation_mb"] << 20)
            got["allocated"] = len(block) >> 20
            del block
        except MemoryError as exc:
            got["error"] = repr(exc)

    other = threading.Thread(target=allocate)
    other.start()
    started.set()
    outcome = _outcome(lambda: sandbox.execute_kelvo_code(m, job["code"], timeout_seconds=job["limit"]))
    other.join()
    return {"outcome": outcome, "other_thread": got}


def heavy_result(job):
    m, _ = _shop(job["dir"])
    if job["route"] == "answer_question":
        reply = "```python\n" + job["code"] + "\n```"
        outcome = _outcome(lambda: answer_question(m, "how many?", lambda prompt: reply,
                                                   timeout_seconds=job["limit"], max_retries=0).result)
    else:
        outcome = _outcome(lambda: sandbox.execute_kelvo_code(m, job["code"], timeout_seconds=job["limit"]))
    # The model answers at once afterwards: nothing of the stopped work lingers.
    after = _outcome(lambda: m.con.execute("SELECT count(*) FROM customer WHERE age >= 40").fetchone()[0])
    return {"outcome": outcome, "after": after}


def isolated_start(job):
    m, path = _shop(job["dir"])
    m.close()
    return {"outcomes": [_outcome(lambda: sandbox.execute_kelvo_code_isolated(
        path, sandbox_models.rebuild, code, timeout_seconds=limit)) for code, limit in job["runs"]]}


def hooks(job):
    import cProfile

    m, _ = _shop(job["dir"])
    heard = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_host_marker":
            heard.append(event)
        return hook

    def _host_marker():
        return None

    kind = job["hook"]
    profiler = cProfile.Profile() if kind == "cProfile" else None
    installed = {"cProfile": lambda: profiler.enable(), "setprofile": lambda: sys.setprofile(hook),
                 "settrace": lambda: sys.settrace(hook)}[kind]
    current = (lambda: sys.getprofile()) if kind != "settrace" else (lambda: sys.gettrace())
    installed()
    expected = profiler if profiler is not None else hook
    outcomes = [_outcome(lambda: sandbox.execute_kelvo_code(m, code, timeout_seconds=limit))
                for code, limit in job["runs"]]
    kept = current() is expected
    _host_marker()
    if profiler is not None:
        profiler.disable()
        heard = [s for s in profiler.getstats() if getattr(s.code, "co_name", None) == "_host_marker"]
    else:
        sys.setprofile(None)
        sys.settrace(None)
    return {"outcomes": outcomes, "kept": kept, "heard_after": len(heard)}


def fork(job):
    m, path = _shop(job["dir"])
    m.close()
    # Read-only, so that the isolated route can open the file beside it.
    m = Model("sandbox", db_path=path, config={"access_mode": "READ_ONLY"})
    sandbox_models.declare(m)

    def run(route, code, limit):
        if route == "isolated":
            return _outcome(lambda: sandbox.execute_kelvo_code_isolated(path, sandbox_models.rebuild, code,
                                                                        timeout_seconds=limit))
        return _outcome(lambda: sandbox.execute_kelvo_code(m, code, timeout_seconds=limit))

    before = [run(*r) for r in job["runs"]]
    read_end, write_end = os.pipe()
    # Another thread holds the lock across the fork, as the watchdog thread does while it looks.
    held, forked = threading.Event(), threading.Event()

    def hold():
        with sandbox._WATCHDOG._wake:
            held.set()
            forked.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    pid = os.fork()
    if pid:
        forked.set()
        holder.join()
    if pid == 0:
        os.close(read_end)
        try:
            report = json.dumps([run(*r) for r in job["runs"]], default=str).encode()
        except BaseException as exc:  # noqa: BLE001 - the report names whatever came out
            report = json.dumps([["crashed", repr(exc), 0]]).encode()
        os.write(write_end, report)
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + job["child_seconds"]
    chunks = []
    while time.monotonic() < deadline:
        import select

        ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            break
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    if chunks:
        child = json.loads(b"".join(chunks))
        os.waitpid(pid, 0)
    else:
        child = "hung"
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    after = [run(*r) for r in job["runs"]]
    return {"before": before, "child": child, "after": after}


def finalizers(job):
    import gc
    import weakref

    m, _ = _shop(job["dir"])
    began, ended = [0], [0]
    members = weakref.WeakSet()

    class Garbage:
        def __init__(self):
            self.itself = self  # a cycle: freed by the collector, in whichever thread it runs
            members.add(self)

        def __del__(self):
            began[0] += 1
            t = 0
            for i in range(2000):
                t += i
            ended[0] += 1

    stop = threading.Event()

    def drop_garbage():
        while not stop.is_set():
            for _ in range(20):
                Garbage()
            time.sleep(0.005)

    dropper = threading.Thread(target=drop_garbage)
    dropper.start()
    outcomes = []
    try:
        for code, limit in job["runs"]:
            outcome = _outcome(lambda: sandbox.execute_kelvo_code(m, code, timeout_seconds=limit))
            try:
                # The host's own code straight after the run: nothing of the run may reach it.
                t = 0
                for i in range(200000):
                    t += i
                after = _outcome(lambda: sandbox.execute_kelvo_code(m, job["after"]))[:2]
            except BaseException as exc:  # noqa: BLE001 - the report names whatever came out
                after = ["host code: " + type(exc).__name__, str(exc)]
            outcomes.append([outcome[:2], after])
    finally:
        stop.set()
        dropper.join()
    gc.collect()
    return {"outcomes": outcomes, "began": began[0], "ended": ended[0], "dead_members": len(members.data)}


def each(job):
    reports = []
    for index, one in enumerate(job["jobs"]):
        one = dict(one, dir=os.path.join(job["dir"], str(index)))
        os.makedirs(one["dir"])
        reports.append(globals()[one["scenario"]](one))
    return reports


def main():
    job = json.loads(sys.stdin.read())
    report = globals()[job["scenario"]](job)
    print(json.dumps(report, default=str))


if __name__ == "__main__":
    main()
