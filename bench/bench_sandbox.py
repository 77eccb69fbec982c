"""Cost of the sandbox's guards on typical generated programs, and the fixed cost of a run on each route.

    python bench/bench_sandbox.py [--repeats 20]

In-process: each program runs (a) through ``execute_kelvo_code`` (validation,
the guarded program, the time limit and memory budget, the answer's
conversion) and (b) unguarded: the same code as plain Python over the same
model with the same names, compiled once; the ratio is (a)/(b), medians of
interleaved runs, with the ratio of the calling thread's processor time
beside it (steadier on a busy machine). The guarded program runs as the body
of a function (its names are locals); the last column is the unguarded code
run the same way, so that (a) over it is the guards' own cost. Five programs: a query-heavy one
(many small queries), a small mixed one (one query, a little Python), a
Python-heavy one (loops over the rows of one query), one of dict comprehensions (20,000 elements,
existing values and values made per element) and the last of those alone.

Isolated: a trivial program's run on the warm worker beside the same program
in-process; the difference is the isolated route's fixed cost per warm run
(forking the child, opening the file, rebuilding the model, the answer's
trip), back to back and after a pause like a generator's reply (the next
run's child prepares while it waits), with the processor time a child takes
per run (all its threads: preparing, the run and its end). The first run of a
fresh process (the worker starting) and the run after a time-out (whether the
worker had to be replaced) are shown beside it.
"""

import argparse
import ast
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "nlq"))

import sandbox_models  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.nlq import sandbox  # noqa: E402

PROGRAM = """
c = Customer.ref()
rows = select(c.name, c.age).where(c.age > 40).to_dict()
older = [r['name'] for r in rows if r.get('age') > 60]
total = 0
for r in rows:
    total += r['age']
result = {'older': len(older), 'total': total, 'count': len(rows)}
"""

QUERY_HEAVY = """
c = Customer.ref()
counts = []
for age in range(0, 90, 3):
    rows = select(count(c).alias('n')).where(c.age == age).to_dict()
    counts = counts + [rows[0]['n']]
names = select(c.name).where(c.age > 85, c.id < 500).to_dict()
result = {'counts': counts, 'names': len(names)}
"""

PYTHON_HEAVY = """
c = Customer.ref()
rows = select(c.id, c.name, c.age).where(c.age > 10).to_dict()
ages = [r['age'] for r in rows]
buckets = {k: 0 for k in range(10)}
total = 0
for r in rows:
    age = r['age']
    key = age // 10
    if key in buckets:
        total += key
    if age > 50 and r['id'] % 7 == 3:
        total += age * 2
    elif r.get('name') != 'c1':
        total -= 1
pairs = sorted([(k, len([a for a in ages if a // 10 == k])) for k in buckets.keys()])
labels = [f'{k}:{v}' for k, v in pairs]
result = {'total': total, 'labels': labels}
"""

# Dict comprehensions of 20,000 elements: existing values, and values made per element.
DICT_HEAVY = """
c = Customer.ref()
rows = select(c.id, c.age).where(c.id < 2000).to_dict()
ages = {r['id']: r['age'] for r in rows}
doubled = {i: i * 2 for i in range(20000)}
kept = {k: v for k, v in doubled.items() if k > 5}
result = {'ages': len(ages), 'doubled': doubled[99], 'kept': len(kept)}
"""

# One of them alone: a number made per element of a range.
DOUBLING = """
doubled = {i: i * 2 for i in range(20000)}
result = doubled[99]
"""


def _ratio(m, program, repeats):
    def guarded():
        return sandbox.execute_kelvo_code(m, program)

    plain_code = compile(program, "<plain>", "exec")

    def plain():
        namespace = sandbox.build_restricted_namespace(m)
        namespace["__builtins__"] = __builtins__
        exec(plain_code, namespace)
        return namespace["result"]

    def plain_function():
        namespace = sandbox.build_restricted_namespace(m)
        namespace["__builtins__"] = __builtins__
        namespace[sandbox._NO_RESULT_NAME] = None
        namespace[sandbox._NAME_ERROR_NAME] = NameError
        tree = sandbox._as_function(ast.parse(program), set(namespace) | set(dir(__builtins__)))
        exec(compile(tree, "<plain-function>", "exec"), namespace)
        return namespace[sandbox._PROGRAM_NAME]()

    assert guarded() == plain() == plain_function()
    a, b, f, ca, cb = [], [], [], [], []
    for _ in range(repeats):
        t, c = time.perf_counter(), time.thread_time(); guarded()
        a.append(time.perf_counter() - t); ca.append(time.thread_time() - c)
        t, c = time.perf_counter(), time.thread_time(); plain()
        b.append(time.perf_counter() - t); cb.append(time.thread_time() - c)
        t = time.perf_counter(); plain_function()
        f.append(time.perf_counter() - t)
    return (statistics.median(a), statistics.median(b), statistics.median(ca) / statistics.median(cb),
            statistics.median(f))


TRIVIAL = "c = Customer.ref()\nresult = select(c.name).where(c.id == 1).to_dict()"
# A generator's reply comes between two runs of a question: the waiting child prepares in that time.
PAUSE_SECONDS = 0.5
SLOW = "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t"


def _children_cpu_seconds(pid):
    """The processor time of the reaped children of process ``pid`` (Linux)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def _median_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    path = os.path.join(tempfile.mkdtemp(), "bench.duckdb")
    m = Model("bench_sandbox", db_path=path)
    Customer = sandbox_models.declare(m)
    m.define(Customer.new(id=0, name="c0", age=0))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(1, 20000) t(i)")

    print("%-14s %12s %12s %7s %9s %22s" % ("in-process", "guarded ms", "unguarded ms", "ratio", "cpu ratio",
                                            "ratio, both functions"))
    for label, program in (("query-heavy", QUERY_HEAVY), ("small mixed", PROGRAM), ("python-heavy", PYTHON_HEAVY),
                           ("dict comps", DICT_HEAVY), ("{i: i * 2}", DOUBLING)):
        ga, pb, cpu, pf = _ratio(m, program, args.repeats)
        print("%-14s %12.2f %12.2f %7.2f %9.2f %22.2f" % (label, ga * 1e3, pb * 1e3, ga / pb, cpu, ga / pf))
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    in_process = _median_seconds(lambda: sandbox.execute_kelvo_code(m, TRIVIAL), args.repeats)
    m.close()

    def isolated(code=TRIVIAL, limit=30):
        return sandbox.execute_kelvo_code_isolated(path, sandbox_models.rebuild, code, timeout_seconds=limit)

    first = _median_seconds(isolated, 1)
    worker_pid = sandbox._WarmWorker._current.popen.pid
    children_before = _children_cpu_seconds(worker_pid)
    warm_runs = max(3, args.repeats // 2)
    warm = _median_seconds(isolated, warm_runs)
    # The children the worker has reaped meanwhile, one a run (give or take the one still ending).
    children_cpu = (_children_cpu_seconds(worker_pid) - children_before) / warm_runs

    def after_a_pause():
        time.sleep(PAUSE_SECONDS)
        t = time.perf_counter()
        isolated()
        return time.perf_counter() - t

    paused = statistics.median(after_a_pause() for _ in range(max(3, args.repeats // 2)))
    try:
        isolated(SLOW, 1)
    except sandbox.SandboxExecutionError:
        pass
    after_timeout = _median_seconds(isolated, 1)
    print("isolated: first run %.3f s (worker starting), warm run %.3f s, in-process %.3f s: fixed cost %.3f s "
          "per warm run back to back, %.3f s after a %.1f s pause; first run after a time-out %.3f s"
          % (first, warm, in_process, warm - in_process, paused - in_process, PAUSE_SECONDS, after_timeout))
    print("isolated: processor time of a child, back to back: %.0f ms per run (preparing, the run and its end)"
          % (children_cpu * 1e3))
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
