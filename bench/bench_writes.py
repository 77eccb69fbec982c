"""Writes through a model's connection against the same writes on DuckDB's own connection.

Each statement runs on two databases of the same shape, a model's (through ``m.con``) and a plain DuckDB
connection's, alternated, and the medians are printed with their ratio; the tables' contents are compared
after every round. The statements: a user's own values written into a concept table from a registered
DataFrame (``UPDATE ... FROM``), an UPDATE of every row, a 1,000-row INSERT, and a relationship's bridge
written from a frame (whose pairs are announced to the extension). The last block repeats the
``UPDATE ... FROM`` while a rule reads the table, which is what a write costs when rules must follow it.

    python bench/bench_writes.py [rows] [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("PYTHONPATH") or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402


def model_side(n, with_rule):
    m = Model("bench_writes")
    Pair = m.Concept("Pair", identify_by={"id": Integer})
    m.Property(f"{Pair} has {Float:x}")
    m.Property(f"{Pair} has {Float:doubled}")
    m.Relationship(f"{Pair} links {Pair}")
    m.con.execute(f"INSERT INTO pair (id, x) SELECT i, 0 FROM range({n}) t(i)")
    if with_rule:
        p = Pair.ref()
        m.where(p.x > 0.5).define(p.doubled(p.x * 2))
    return m, m.con


def plain_side(m):
    con = duckdb.connect()
    for (ddl,) in m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name IN ('pair', 'rel_pair_links_pair')"
                                ).fetchall():
        con.execute(ddl)
    n = m.con.execute("SELECT count(*) FROM pair").fetchone()[0]
    con.execute(f"INSERT INTO pair (id, x) SELECT i, 0 FROM range({n}) t(i)")
    return con


def statements(n, rng):
    sol = pd.DataFrame({"id": np.arange(n), "xv": rng.random(n)})
    fresh = pd.DataFrame({"id": np.arange(n, n + 1000), "xv": rng.random(1000)})
    links = pd.DataFrame({"s": rng.integers(0, n, n // 10), "t": rng.integers(0, n, n // 10)})
    return [
        ("UPDATE ... FROM a frame", "UPDATE pair SET x = sol.xv FROM sol WHERE pair.id = sol.id", {"sol": sol}),
        ("UPDATE every row", "UPDATE pair SET x = x + 1", {}),
        ("INSERT 1,000 rows", "INSERT INTO pair (id, x) SELECT id, xv FROM fresh; DELETE FROM pair WHERE id >= %d" % n,
         {"fresh": fresh}),
        ("bridge rows from a frame", "INSERT INTO rel_pair_links_pair (source_id, target_id) SELECT s, t FROM links",
         {"links": links}),
    ]


def timed(con, sql, frames):
    for name, frame in frames.items():
        con.register(name, frame)
    start = time.perf_counter()
    con.execute(sql)
    took = time.perf_counter() - start
    for name in frames:
        con.unregister(name)
    return took


def contents(con):
    return con.execute("SELECT count(*), sum(x), (SELECT count(*) FROM rel_pair_links_pair) FROM pair").fetchone()


def run(n, repeats, with_rule):
    rng = np.random.default_rng(7)
    m, wrapped = model_side(n, with_rule)
    plain = plain_side(m)
    for label, sql, frames in statements(n, rng):
        ours, theirs = [], []
        for _ in range(repeats):
            if "rel_pair_links_pair" in sql:
                wrapped.execute("DELETE FROM rel_pair_links_pair")
                plain.execute("DELETE FROM rel_pair_links_pair")
            ours.append(timed(wrapped, sql, frames))
            theirs.append(timed(plain, sql, frames))
            if with_rule:
                # A statement that reads what the rule derives: the rule follows the write.
                m.con.execute("SELECT count(*) FROM pair WHERE doubled IS NOT NULL").fetchone()
            got, want = contents(wrapped), contents(plain)
            assert got[0] == want[0] and got[2] == want[2] and abs((got[1] or 0) - (want[1] or 0)) < 1e-6 * n, \
                (label, got, want)
        a, b = statistics.median(ours), statistics.median(theirs)
        print("%-28s m.con %8.2f ms   DuckDB %8.2f ms   ratio %5.2f" % (label, a * 1e3, b * 1e3, a / b))
    m.con.close()
    plain.close()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    print("rows %d, %d repeats, load average %.1f" % (n, repeats, os.getloadavg()[0]))
    print("-- no rule or view reads the table")
    run(n, repeats, with_rule=False)
    print("-- a rule reads the table (its evaluation is not in the write's time)")
    run(n, repeats, with_rule=True)


if __name__ == "__main__":
    main()
