"""The cost of the statement road on many small queries.

Runs N small statements (default 10,000) through a model's connection, each
executed and fetched the way callers do (``m.con.execute(sql, params).fetchall()``,
which takes the statement lock for the statement and for the fetch), and
the same statements on the bare DuckDB connection. Prints the time per
statement of both (medians of the repeats, the two sides interleaved).

To compare two versions of the package, run the script from each checkout
(``PYTHONPATH`` pointing at it) and compare the "model connection" lines.

    python bench/bench_statement_lock.py [statements] [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("PYTHONPATH") or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.types import Integer  # noqa: E402

_SQL = "SELECT value FROM item WHERE id = ?"


def run(con, n):
    start = time.perf_counter()
    for i in range(n):
        con.execute(_SQL, [i % 100]).fetchall()
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    m = Model("bench")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {Integer:value}")
    m.define(*[Item.new(id=i, value=2 * i) for i in range(100)])
    raw = m.con._con
    run(m.con, 200)
    run(raw, 200)
    proxied, bare = [], []
    for _ in range(repeats):
        proxied.append(run(m.con, n))
        bare.append(run(raw, n))
    p, b = statistics.median(proxied), statistics.median(bare)
    print("statements:        %d (median of %d runs)" % (n, repeats))
    print("model connection:  %.1f us per statement" % (p / n * 1e6))
    print("bare connection:   %.1f us per statement" % (b / n * 1e6))
    print("road / bare:       %.2f" % (p / b))
    getattr(m, "close", m.con.close)()


if __name__ == "__main__":
    main()
