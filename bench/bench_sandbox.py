"""Cost of the sandbox's guards on a typical generated program, and the isolated route's start-up.

    python bench/bench_sandbox.py [--repeats 20]

The same program runs (a) through ``execute_kelvo_code`` — validation, guarded
attribute reads and subscripts, the time limit — and (b) as plain Python over
the same model with the same names, in one run; the ratio is (a)/(b), medians.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    path = os.path.join(tempfile.mkdtemp(), "bench.duckdb")
    m = Model("bench_sandbox", db_path=path)
    Customer = sandbox_models.declare(m)
    m.define(Customer.new(id=0, name="c0", age=0))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(1, 20000) t(i)")

    def guarded():
        return sandbox.execute_kelvo_code(m, PROGRAM)

    plain_code = compile(PROGRAM, "<plain>", "exec")

    def plain():
        namespace = sandbox.build_restricted_namespace(m)
        namespace["__builtins__"] = __builtins__
        exec(plain_code, namespace)
        return namespace["result"]

    assert guarded() == plain()
    a, b = [], []
    for _ in range(args.repeats):
        t = time.perf_counter(); guarded(); a.append(time.perf_counter() - t)
        t = time.perf_counter(); plain(); b.append(time.perf_counter() - t)
    ga, pb = statistics.median(a), statistics.median(b)
    print("in-process: guarded %.2f ms, plain %.2f ms, ratio %.2f" % (ga * 1e3, pb * 1e3, ga / pb))
    m.close()
    starts = []
    for _ in range(3):
        t = time.perf_counter()
        sandbox.execute_kelvo_code_isolated(path, sandbox_models.rebuild, PROGRAM)
        starts.append(time.perf_counter() - t)
    print("isolated: %.2f s per run (median of 3, start-up included)" % statistics.median(starts))


if __name__ == "__main__":
    main()
