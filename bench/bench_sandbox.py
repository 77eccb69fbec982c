"""Cost of the sandbox's guards on typical generated programs, and the isolated route's time per run.

    python bench/bench_sandbox.py [--repeats 20]

Each program runs (a) through ``execute_kelvo_code`` — validation, guarded
attribute reads and subscripts, the time and memory limits — and (b) as plain
Python over the same model with the same names, in one run; the ratio is
(a)/(b), medians; the ratio of the calling thread's processor time is printed
beside it (steadier on a busy machine). Three programs: a typical one, a query-heavy one (many small
queries) and a Python-heavy one (loops over the rows of one query).
"""

import argparse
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


def _ratio(m, program, repeats):
    def guarded():
        return sandbox.execute_kelvo_code(m, program)

    plain_code = compile(program, "<plain>", "exec")

    def plain():
        namespace = sandbox.build_restricted_namespace(m)
        namespace["__builtins__"] = __builtins__
        exec(plain_code, namespace)
        return namespace["result"]

    assert guarded() == plain()
    a, b, ca, cb = [], [], [], []
    for _ in range(repeats):
        t, c = time.perf_counter(), time.thread_time(); guarded()
        a.append(time.perf_counter() - t); ca.append(time.thread_time() - c)
        t, c = time.perf_counter(), time.thread_time(); plain()
        b.append(time.perf_counter() - t); cb.append(time.thread_time() - c)
    return statistics.median(a), statistics.median(b), statistics.median(ca) / statistics.median(cb)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    path = os.path.join(tempfile.mkdtemp(), "bench.duckdb")
    m = Model("bench_sandbox", db_path=path)
    Customer = sandbox_models.declare(m)
    m.define(Customer.new(id=0, name="c0", age=0))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(1, 20000) t(i)")

    for label, program in (("typical", PROGRAM), ("query-heavy", QUERY_HEAVY), ("python-heavy", PYTHON_HEAVY)):
        ga, pb, cpu = _ratio(m, program, args.repeats)
        print("in-process %-12s guarded %.2f ms, plain %.2f ms, ratio %.2f (calling thread's processor time: %.2f)"
              % (label, ga * 1e3, pb * 1e3, ga / pb, cpu))
    m.close()
    starts = []
    for _ in range(3):
        t = time.perf_counter()
        sandbox.execute_kelvo_code_isolated(path, sandbox_models.rebuild, PROGRAM)
        starts.append(time.perf_counter() - t)
    print("isolated: %.2f s per run (median of 3, start-up included)" % statistics.median(starts))


if __name__ == "__main__":
    main()
