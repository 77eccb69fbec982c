"""A large stored answer handed over as a frame: ``to_df()`` against DuckDB's own hand-overs.

    python bench/bench_frames.py [--sg-nodes 60000] [--repeats 15]

The model is ``bench_rules.py``'s same generation (a forest of trees of 60 nodes, ``--sg-nodes``
nodes; 657k derived pairs at the default size), its answer stored by a first ``to_df()``. Then,
alternated in every repeat, each read of the same rows is timed:

- ``to_df`` (nothing changed): the user's query again, nothing written since the last one;
- ``to_df`` (after a write): one edge ``INSERT`` through ``m.con``, untimed, then the query, timed
  (the rules' rounds for the new edge, the compile and the frame);
- DuckDB's own, on the model's connection, of the statement ``to_sql()`` shows: ``execute().df()``,
  ``execute().fetchnumpy()`` (made a frame), ``execute()`` then Arrow to pandas, and the same three
  through a relation (``sql()``), which collects the rows as it runs instead of converting a finished
  result.

Every frame is checked: the same rows as DuckDB's (a multiset), the same column names and dtypes, a
RangeIndex. Medians of ``--repeats`` in milliseconds; each ratio is to ``execute().df()``, the
road the DB-API gives, and to the quickest of DuckDB's. DuckDB's reads run between the model's calls,
so each ``to_df`` (nothing changed) follows statements the model did not run: it reads the data
version the long way (row counts and hash sums), which the figure includes; ``to_df`` (nothing
changed, own calls only) repeats it once more right after, as the user's road has it.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_rules  # noqa: E402


def duckdb_reads(raw, text):
    """DuckDB's own hand-overs of ``text`` on the connection ``raw``, each giving a frame."""
    def arrow_of_result():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return raw.execute(text).to_arrow_table().to_pandas()

    return {
        "execute().df()": lambda: raw.execute(text).df(),
        "execute().fetchnumpy()": lambda: pd.DataFrame(raw.execute(text).fetchnumpy()),
        "execute() Arrow": arrow_of_result,
        "sql().df()": lambda: raw.sql(text).df(),
        "sql().fetchnumpy()": lambda: pd.DataFrame(raw.sql(text).fetchnumpy()),
        "sql() Arrow": lambda: raw.sql(text).to_arrow_table().to_pandas(),
    }


def check(raw, what, got, want):
    if not isinstance(got.index, pd.RangeIndex):
        raise SystemExit(f"{what}: the frame's index is {type(got.index).__name__}, not a RangeIndex")
    if list(got.dtypes) != list(want.dtypes):
        raise SystemExit(f"{what}: dtypes {list(got.dtypes)} against DuckDB's {list(want.dtypes)}")
    difference = bench_rules.same_multiset(raw, got, want)
    if any(difference):
        raise SystemExit(f"{what}: {difference[0]} rows DuckDB's frame lacks, {difference[1]} it holds alone")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sg-nodes", type=int, default=60_000)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    sizes = argparse.Namespace(edges=1000, sg_nodes=args.sg_nodes, sssp_nodes=1000, sssp_edges=1000,
                               shuffle_ids=False)
    nodes, frame = bench_rules.graphs(sizes)["same generation"]
    m, read, _cte, table = bench_rules.build("same generation", nodes, frame)
    raw = m.con._con
    rng = np.random.default_rng(11)
    try:
        first = read()
        Node = m._concepts["Node"]
        u, v = Node.ref("u"), Node.ref("v")
        text = m.where(u.same_generation(v)).select(u.id, v.id).to_sql()
        theirs = duckdb_reads(raw, text)
        timings = {name: [] for name in ["to_df (nothing changed)", "to_df (nothing changed, own calls only)",
                                         "to_df (after a write)", *theirs]}
        rows = len(first)
        for _ in range(args.repeats):
            edge = bench_rules.new_edge(raw, table, nodes, rng)
            m.con.execute(f"INSERT INTO {table} VALUES (?, ?)", edge)
            start = time.perf_counter()
            after_write = read()
            timings["to_df (after a write)"].append(time.perf_counter() - start)
            for name, fetch in theirs.items():
                start = time.perf_counter()
                want = fetch()
                timings[name].append(time.perf_counter() - start)
            for name in ("to_df (nothing changed)", "to_df (nothing changed, own calls only)"):
                start = time.perf_counter()
                got = read()
                timings[name].append(time.perf_counter() - start)
            rows = len(want)
            want = want.set_axis(list(got.columns), axis=1)
            check(raw, "to_df after the write", after_write, want)
            check(raw, "to_df with nothing changed", got, want)
    finally:
        m.con.close()
    medians = {name: statistics.median(values) * 1000 for name, values in timings.items()}
    floor = min(medians[name] for name in theirs)
    df_road = medians["execute().df()"]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {rows:,} rows of two BIGINT columns; "
          f"milliseconds, medians of {args.repeats}")
    print(f"{'read':42} {'ms':>8} {'/ df()':>7} {'/ best':>7}")
    for name, value in medians.items():
        print(f"{name:42} {value:8.2f} {value / df_road:7.2f} {value / floor:7.2f}")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
