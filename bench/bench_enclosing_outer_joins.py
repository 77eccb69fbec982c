"""An outer join reading the enclosing row, on DuckDB 2: through a one-row table joined before it (as the
compiler writes it) against the same column read in the join's condition.

    .venv/bin/python bench/bench_enclosing_outer_joins.py [--rows 1000000] [--pairs 1500] [--repeats 9]

Each query is compiled; the form with the enclosing row's columns in the outer join's condition (as the
compiler wrote it before, and DuckDB 1.x cannot plan) is that SQL with the one-row table taken out and its
columns read where they come from. Both texts run on the model's database, alternately, ``--repeats`` times
each (``SELECT count(*)`` over them, so that the hand-over of the rows is not timed); the medians and their
ratio (one-row table / in the condition) are printed. The answers of both are compared with hand-written SQL
first.

The queries: ``not_(x.f0a.ax == x.f1a.ax)`` over ``--rows`` rows (a value against another traversal of
the row's own), the same beside ``| (x.bid > 0.9 * rows)``, a bridge on the right (``not_(x.f1a.ax ==
x.holds.ax)``), and ``not_(y.f0a.ax == x.f1a.ax)`` over the pairs of the first ``--pairs`` rows.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Integer, Model, not_  # noqa: E402

# not_(l == r) holds where l is missing, never where only r is; a traversal reaching nothing is missing.
_NOT_EQUAL = "(({l}) IS NULL OR (({r}) IS NOT NULL AND ({l}) <> ({r})))"


def build(rows, pairs, seed=5):
    rng = np.random.default_rng(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("enclosing_outer_joins")
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {Integer:ax}")
    B = m.Concept("B", identify_by={"bid": Integer})
    m.Property(f"{B} refers {A:f0a}")
    m.Property(f"{B} refers {A:f1a}")
    holds = m.Relationship(f"{B} holds {A}")
    n_a = max(10, rows // 10)
    ax = rng.integers(0, 50, n_a).astype(float)
    ax[rng.random(n_a) < 0.1] = np.nan
    m.con.register("bench_a", pd.DataFrame({"id": np.arange(n_a), "ax": pd.array(ax, dtype="Int64")}))
    m.con.execute("INSERT INTO a (id, ax) SELECT id, ax FROM bench_a")
    m.con.unregister("bench_a")
    links = [rng.integers(0, n_a + n_a // 10, rows).astype(float) for _ in range(2)]  # some reach no A
    for link in links:
        link[rng.random(rows) < 0.1] = np.nan
    m.con.register("bench_b", pd.DataFrame({"bid": np.arange(rows), "f0a_id": pd.array(links[0], dtype="Int64"),
                                            "f1a_id": pd.array(links[1], dtype="Int64")}))
    m.con.execute("INSERT INTO b (bid, f0a_id, f1a_id) SELECT bid, f0a_id, f1a_id FROM bench_b")
    m.con.unregister("bench_b")
    held = rng.integers(0, rows, rows // 2)
    m.con.register("bench_h", pd.DataFrame({"s": held, "t": rng.integers(0, n_a, rows // 2)}))
    m.con.execute("INSERT INTO rel_b_holds_a SELECT DISTINCT s, t FROM bench_h")
    m.con.unregister("bench_h")
    return m, B, holds


def queries(m, B, rows, pairs):
    x, y = B.ref(), B.ref()
    cut = int(0.9 * rows)
    f0, f1 = "a0.ax", "a1.ax"
    both = "b LEFT JOIN a a0 ON a0.id = b.f0a_id LEFT JOIN a a1 ON a1.id = b.f1a_id"
    listed = {
        "own traversals": (m.where(not_(x.f0a.ax == x.f1a.ax)).select(x.bid),
                           f"SELECT b.bid FROM {both} WHERE " + _NOT_EQUAL.format(l=f0, r=f1)),
        "own traversals | filter": (m.where(not_(x.f0a.ax == x.f1a.ax) | (x.bid > cut)).select(x.bid),
                                    f"SELECT b.bid FROM {both} WHERE b.bid > {cut} OR "
                                    + _NOT_EQUAL.format(l=f0, r=f1)),
        # A basket of several held items: the negation holds where none equals (and something is held).
        "bridge on the right": (m.where(not_(x.f1a.ax == x.holds.ax)).select(x.bid),
                                f"SELECT b.bid FROM {both} WHERE a1.ax IS NULL OR (EXISTS (SELECT 1 FROM "
                                "rel_b_holds_a h JOIN a ha ON ha.id = h.target_id WHERE h.source_id = b.bid) AND "
                                "NOT EXISTS (SELECT 1 FROM rel_b_holds_a h JOIN a ha ON ha.id = h.target_id WHERE "
                                "h.source_id = b.bid AND (a1.ax = ha.ax) IS NOT FALSE))"),
    }
    # The pairs: of the rows of the first keys.
    listed["pairs"] = (m.where(x.bid < pairs, y.bid < pairs, not_(y.f0a.ax == x.f1a.ax)).select(x.bid, y.bid),
                       "SELECT x.bid, y.bid FROM b x LEFT JOIN a ax1 ON ax1.id = x.f1a_id, "
                       "b y LEFT JOIN a ay0 ON ay0.id = y.f0a_id WHERE x.bid < %d AND y.bid < %d AND "
                       % (pairs, pairs) + _NOT_EQUAL.format(l="ay0.ax", r="ax1.ax"))
    return listed


_ONE_ROW = re.compile(r' CROSS JOIN \(SELECT ((?:"[^"]+"\."[^"]+" AS "c\d+"(?:, )?)+)\) AS "(__sovra_enclosing\d+)"')


def in_the_condition(sql):
    """``sql`` with each one-row table of enclosing columns taken out and its columns read where they come
    from: in the outer joins' conditions."""
    for match in list(_ONE_ROW.finditer(sql)):
        alias = match.group(2)
        sql = sql.replace(match.group(0), "", 1)
        for item in match.group(1).split(", "):
            column, name = item.rsplit(" AS ", 1)
            sql = sql.replace('"%s".%s' % (alias, name), column)
    return sql


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--pairs", type=int, default=1500)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    import duckdb

    if int(duckdb.__version__.split(".")[0]) < 2:
        raise SystemExit("bench_enclosing_outer_joins.py: run it on DuckDB 2 (.venv/bin/python): DuckDB %s "
                         "cannot plan the form it compares with" % duckdb.__version__)
    m, B, _holds = build(args.rows, args.pairs)
    raw = m.con._con
    print(f"DuckDB {duckdb.__version__}, {args.rows} rows, pairs of {args.pairs}, {args.repeats} alternated runs a "
          f"side, threads {raw.execute('SELECT current_setting(' + chr(39) + 'threads' + chr(39) + ')').fetchone()[0]}"
          f", load average {os.getloadavg()[0]:.1f}")

    def rows_of(sql):
        return sorted(raw.execute(sql).fetchall())

    def timed(sql):
        start = time.perf_counter()
        raw.execute(f"SELECT count(*) FROM ({sql})").fetchall()
        return time.perf_counter() - start

    print(f"{'query':26s} {'condition':>10s} {'one row':>10s} {'ratio':>8s} answer")
    for name, (query, hand) in queries(m, B, args.rows, args.pairs).items():
        other = query.to_sql()
        current = in_the_condition(other)
        if current == other:
            raise SystemExit(f"{name}: the compiled SQL has no one-row table of enclosing columns")
        want = rows_of(hand)
        if not (rows_of(current) == want == rows_of(other)):
            raise SystemExit(f"{name}: an answer differs from the hand-written SQL's")
        times = {"condition": [], "one row": []}
        for _ in range(args.repeats):
            for side, sql in (("condition", current), ("one row", other)):
                times[side].append(timed(sql))
        t2, t1 = statistics.median(times["condition"]), statistics.median(times["one row"])
        print(f"{name:26s} {t2 * 1000:8.1f}ms {t1 * 1000:8.1f}ms {t1 / t2:8.2f} same ({len(want)} rows)", flush=True)
    m.con.close()


if __name__ == "__main__":
    main()
