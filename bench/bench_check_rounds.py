"""The cost of a CHECK on a head's table to the rules that empty it and write it anew.

    PYTHONPATH=$PWD python bench/bench_check_rounds.py --baseline OLD_EXTENSION [--nodes 100000] [--chain 10]
        [--repeats 5] [--rounds 3] [--programs sum total least]

A first evaluation writes a head's table as before. Where a write meets a CHECK of the table (a round's value
a later round replaces, or the NULL the roads first write into a column), the evaluation runs again with the
heads' rows checked before their write, and there the rounds run on a copy of the table, judged once they end
and written back in one statement. Each program runs over ``--nodes`` nodes in chains of ``--chain`` nodes,
the node table made four ways:

- ``plain``: no CHECK;
- ``bounded``: ``CHECK (value <= 1)``, which every value of every round keeps (the baseline build answers too);
- ``not null``: ``DEFAULT 0`` and ``CHECK (value IS NOT NULL)``, which the column's emptying before the rules'
  write meets: the baseline build refuses, this one runs again on the copy; its ratio is to this build's own
  ``plain`` figure;
- ``two columns``: ``reach`` besides ``value``, ``value + 0.1`` by a rule of the stratum after, and
  ``CHECK (value < reach)``: a longer first road gives values past the reach the evaluation before left, which
  the baseline build refuses; this one runs again on the copy, judging ``value`` with ``reach`` emptied and
  ``reach`` with the new values; its ratio is to this build's own ``plain`` figure.

The programs:

- ``sum``: a real sum along the roads from the head of each chain (rounds of the whole relation);
- ``total``: the total length of the roads into each node, 0 at the heads (the rules once, no rounds);
- ``least``: the least length along the roads (of 0.05) from the head of each chain (one statement keyed by
  the node).

Each child process (one build, one table) defines the rules, evaluates them once untimed, then ``--repeats``
times changes the first road of every chain through ``m.con`` and times the next ``to_df()`` of the values,
checking every answer (and the stored values) against a recursive CTE (or a GROUP BY) on DuckDB's own
connection. The builds alternate for ``--rounds`` rounds; the medians of each are printed, and the ratio of
this checkout's build to the baseline (``--baseline``, an older build of the extension) for each program and
table.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from child_runs import run_child  # noqa: E402

ROAD = "rel_node_road_to_at_node"


TABLES = {"plain": "value DOUBLE", "bounded": "value DOUBLE, CHECK (value <= 1)",
          "not null": "value DOUBLE DEFAULT 0, CHECK (value IS NOT NULL)",
          "two columns": "value DOUBLE, reach DOUBLE, CHECK (value < reach)"}


def child(program: str, table: str, nodes: int, chain: int, repeats: int) -> dict:
    import warnings

    import pandas as pd

    sys.path.insert(0, ROOT)
    from kelvo_duckdb import Float, Integer, Model
    from kelvo_duckdb.std import aggregates as agg

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("check_rounds")
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    m.con.execute(f"CREATE OR REPLACE TABLE node (id BIGINT, {TABLES[table]}, PRIMARY KEY (id))")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    # Chain k holds the nodes k, k + heads, k + 2 * heads, ...: its head is node k.
    heads = max(1, nodes // chain)
    s = list(range(nodes - heads))
    length = 0.05 if program == "least" else 1.0
    f = m.data(pd.DataFrame({"s": s, "t": [i + heads for i in s], "w": [length] * len(s)}))
    m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    m.Property(f"{Node} has {Float:value}")
    n, p, w = Node.ref(), Node.ref(), Float.ref()
    if program == "sum":
        m.where(n.id < heads).define(n.value(1.0))
        m.where(road(p, n, w)).define(n.value(agg.sum(p.value * w)))
        oracle = f"""WITH RECURSIVE c(id, x) AS (SELECT id, CAST(1 AS DOUBLE) FROM node WHERE id < {heads}
            UNION ALL SELECT r.target_id, c.x * r.length FROM c JOIN {ROAD} AS r ON r.source_id = c.id)
            SELECT id, sum(x) FROM c GROUP BY id"""
    elif program == "least":
        m.where(n.id < heads).define(n.value(0.0))
        m.where(road(p, n, w)).define(n.value(agg.min(p.value + w)))
        oracle = f"""WITH RECURSIVE c(id, x) AS (SELECT id, CAST(0 AS DOUBLE) FROM node WHERE id < {heads}
            UNION ALL SELECT r.target_id, c.x + r.length FROM c JOIN {ROAD} AS r ON r.source_id = c.id)
            SELECT id, min(x) FROM c GROUP BY id"""
    else:
        m.where(n.id < heads).define(n.value(0.0))
        m.where(road(p, n, w)).define(n.value(agg.sum(w)))
        oracle = f"""SELECT id, CAST(0 AS DOUBLE) FROM node WHERE id < {heads}
            UNION ALL SELECT target_id, sum(length) FROM {ROAD} GROUP BY target_id"""
    if table == "two columns":
        m.Property(f"{Node} has {Float:reach}")
        m.where(n.value >= 0).define(n.reach(n.value + 0.1))
    q = Node.ref()
    m.where(q.id >= 0).select(q.id, q.value).to_df()
    raw = m.con.raw_connection
    times, ok = [], True
    for repeat in range(repeats):
        m.con.execute(f"UPDATE {ROAD} SET length = {0.5 if repeat % 2 == 0 else 0.25} WHERE source_id < {heads}")
        start = time.perf_counter()
        frame = m.where(q.id >= 0).select(q.id, q.value).to_df()
        times.append(time.perf_counter() - start)
        got = {int(i): v for i, v in frame.itertuples(index=False, name=None) if not pd.isna(v)}
        stored = dict(raw.execute("SELECT id, value FROM node WHERE value IS NOT NULL").fetchall())
        want = dict(raw.execute(oracle).fetchall())
        ok = ok and got.keys() == want.keys() == stored.keys() and all(
            math.isclose(got[k], want[k], rel_tol=1e-9) and math.isclose(stored[k], want[k], rel_tol=1e-9)
            for k in want)
    return {"median": statistics.median(times), "ok": ok}


def run(program: str, table: str, args, extension: str | None) -> dict:
    return run_child(__file__, [program, table, str(args.nodes), str(args.chain), str(args.repeats)], extension)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", help="an older build of the extension, measured beside this checkout's")
    parser.add_argument("--extension", help="the build to measure (default: this checkout's)")
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--chain", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--programs", nargs="+", default=["sum", "total", "least"])
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        program, check, nodes, chain, repeats = args.child
        print(json.dumps(child(program, check, int(nodes), int(chain), int(repeats))))
        return
    builds = [("this", args.extension)] + ([("baseline", args.baseline)] if args.baseline else [])
    for program in args.programs:
        plain = None
        for table in TABLES:
            medians = {name: [] for name, _ in builds}
            for _round in range(args.rounds):
                for name, extension in builds:
                    result = run(program, table, args, extension)
                    if "error" in result or not result["ok"]:
                        medians[name].append(None)
                        continue
                    medians[name].append(result["median"])
            line = f"{program:6} {table:11}"
            found = {}
            for name, values in medians.items():
                values = [v for v in values if v is not None]
                found[name] = statistics.median(values) if values else None
                line += f"  {name} {found[name] * 1000:8.1f} ms" if values else f"  {name}  refused"
            if table == "plain":
                plain = found["this"]
            if found["this"] and found.get("baseline"):
                line += f"  ratio {found['this'] / found['baseline']:.2f}"
            elif found["this"] and plain and table != "plain":
                line += f"  against this build's plain {found['this'] / plain:.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
