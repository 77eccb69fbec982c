"""Runs generated programs one after the other on one route inside this (throw-away) process, and after
each reports what the host looks like, as one JSON list (a report per program) on standard output.

    python sandbox_host_run.py < '{"route": "in-process" | "isolated", "dir": ...,
                                   "runs": [{"code": ..., "timeout": ...}, ...]}'

Before each program the host installs its own SIGALRM handler, so that the report can tell whether the
sandbox put it back; after the run it spends a while in Python and queries DuckDB, which a timer left
armed would break. Whatever a run left wrong is set right again before the next one (and shows in that
run's report only), so each report speaks for its own program.
"""

import json
import os
import resource
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sandbox_models  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.nlq import sandbox  # noqa: E402

EDGES = [("a", "b"), ("a", "c"), ("b", "c"), ("c", "a"), ("d", "a")]


def _host_alarm(signum, frame):
    raise AssertionError("the host's alarm handler ran")


def _tables(con):
    names = [t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    columns = con.execute("SELECT table_name, column_name FROM duckdb_columns() ORDER BY 1, 2").fetchall()
    return [[t, con.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0]] for t in names], [list(c) for c in columns]


def main():
    job = json.loads(sys.stdin.read())
    path = os.path.join(job["dir"], "host.duckdb")
    m = Model("sandbox_graph", db_path=path)
    Customer, G = sandbox_models.declare_with_graph(m)
    m.define(Customer.new(id=1, name="ann", age=30, inspect="x"), Customer.new(id=2, name="bob", age=50, inspect="y"))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(3, 3000) t(i)")
    nodes = sorted({n for e in EDGES for n in e})
    m.define(*[G.Node.new(id=n) for n in nodes])
    m.define(*[G.Edge.new(G.Node.new(id=a), G.Node.new(id=b)) for a, b in EDGES])
    memory_limit = resource.getrlimit(resource.RLIMIT_AS)
    if job["route"] == "isolated":
        m.close()
    reports = []
    for run in job["runs"]:
        # What an earlier run may have left behind is put back: this run's report is its own.
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, _host_alarm)
        try:
            resource.setrlimit(resource.RLIMIT_AS, memory_limit)
        except (ValueError, OSError):
            pass  # a hard limit lowered by the last run stays lowered: that run's report says so
        reports.append(_run_one(m, G, path, job["route"], run, memory_limit))
    print(json.dumps(reports, default=str))


def _run_one(m, G, path, route, run, memory_limit):
    before = _tables(m.con if not m.closed else __import__("duckdb").connect(path, read_only=True))
    report = {}
    start, start_cpu = time.monotonic(), time.thread_time()
    try:
        if route == "in-process":
            report["result"] = sandbox.execute_kelvo_code(m, run["code"], timeout_seconds=run["timeout"],
                                                          graphs={"G": G})
        else:
            report["result"] = sandbox.execute_kelvo_code_isolated(
                path, sandbox_models.rebuild_with_inspect, run["code"], timeout_seconds=run["timeout"])
    except Exception as exc:  # noqa: BLE001 - the report names whatever came out
        report["error"] = [type(exc).__name__, str(exc)]
    report["seconds"] = time.monotonic() - start
    report["cpu_seconds"] = time.thread_time() - start_cpu
    report["timer"] = list(signal.getitimer(signal.ITIMER_REAL))
    report["handler_restored"] = signal.getsignal(signal.SIGALRM) is _host_alarm
    report["memory_limit_restored"] = resource.getrlimit(resource.RLIMIT_AS) == memory_limit
    # Half a second of host Python: an alarm still armed, or a time-out raised late into this thread,
    # would raise here (between the short sleeps, which leave the processor to the other tests).
    try:
        spin_until = time.monotonic() + 0.5
        while time.monotonic() < spin_until:
            time.sleep(0.01)
        con = m.con if not m.closed else __import__("duckdb").connect(path, read_only=True)
        report["query"] = con.execute("SELECT count(*) FROM customer WHERE age >= 40").fetchone()[0]
        report["tables_unchanged"] = _tables(con) == before
    except BaseException as exc:  # noqa: BLE001 - an alarm left armed ends this run's report, not the host
        report["after"] = [type(exc).__name__, str(exc)]
    return report

if __name__ == "__main__":
    main()
