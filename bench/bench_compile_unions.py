"""Compile time of queries over a hierarchy (run by hand, not a test).

    python bench/bench_compile_unions.py OLD.duckdb_extension NEW.duckdb_extension [--rounds 8] [--batch 2000]

A hierarchy of five concepts (Item; Gadget and Part extend Item; Widget extends Gadget; Tool extends Part),
so that every variable over items reads a union of five tables, and queries whose unions are decided from
what the query reads: totals in conditions and items, windows, existence tests, counts per key. Each round
runs one child process per extension build, the two alternated, and each child times ``batch`` compiles of
each query in one statement (the compiler alone, amortised); a query a build fails to run is not timed.
Printed: per query, the median over the rounds of each build's time of one compile, and their ratio. Before timing, each child checks that every query's
answer through ``to_df()`` is the hand SQL's on DuckDB's own connection.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

QUERIES = {
    "existence test": ("lambda v, w, k: m.where(agg.count(w).where(w.size > v.size) == 0).select(v.id)",
                       "SELECT id FROM items i WHERE NOT EXISTS (SELECT 1 FROM items j WHERE j.size > i.size)"),
    "not_exists by maker": ("lambda v, w, k: m.where(agg.not_exists(w).where(w.maker == v.maker, w.id > v.id))"
                            ".select(v.id)",
                            "SELECT id FROM items i WHERE NOT EXISTS (SELECT 1 FROM items j "
                            "WHERE j.maker_id = i.maker_id AND j.id > i.id)"),
    "total beside a window": ("lambda v, w, k: m.where(((agg.count(v) < 100) & (v.size == 0)) | "
                              "(agg.count(v).per(v.label) == 2)).select(v.label, v.size)",
                              "SELECT label, size FROM items i WHERE ((SELECT count(*) FROM items) < 100 "
                              "AND size = 0) OR (SELECT count(*) FROM items j WHERE j.label = i.label) = 2"),
    "condition's total": ("lambda v, w, k: m.where(agg.count(k).where(v.maker == k) != 0)"
                          ".select(v.size, agg.count(v).per(v.size))",
                          "SELECT size, count(*) FROM items GROUP BY size"),
    "counts per label and maker": ("lambda v, w, k: m.where(v.size > 1).select(v.label, k.name, "
                                   "agg.count(v).per(v.label), agg.sum(v.size).per(k)).where(v.maker == k)",
                                   None),
}

CHILD = r'''
import json, sys, time
from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query

m = Model()
Maker = m.Concept("Maker", identify_by={"id": Integer})
m.Property(f"{Maker} has {String:name}")
Item = m.Concept("Item", identify_by={"id": Integer})
m.Property(f"{Item} has {String:label}")
m.Property(f"{Item} has {Integer:size}")
m.Property(f"{Item} made by {Maker:maker}")
Gadget = m.Concept("Gadget", extends=[Item])
Part = m.Concept("Part", extends=[Item])
Widget = m.Concept("Widget", extends=[Gadget])
Tool = m.Concept("Tool", extends=[Part])
m.define(*[Maker.new(id=i, name=f"m{i}") for i in range(1, 4)])
n = 0
for concept in (Item, Gadget, Part, Widget, Tool):
    for j in range(4):
        n += 1
        m.define(concept.new(id=n, label="abc"[n % 3], size=n % 4, maker=Maker.lookup(id=1 + n % 3)))
tables = ("item", "gadget", "part", "widget", "tool")
items = " UNION ALL ".join(f"SELECT id, label, size, maker_id FROM {t}" for t in tables)
m.con.execute(f"CREATE TEMPORARY VIEW items AS {items}")
queries, batch = json.loads(sys.argv[1]), int(sys.argv[2])
out = {}
for name, (build, oracle) in queries.items():
    v, w, k = Item.ref(), Item.ref(), Maker.ref()
    q = eval(build)(v, w, k)
    if oracle is not None:
        try:
            frame = q.to_df()
        except Exception as exc:  # a build that cannot run the query: reported, not timed
            out[name] = None
            continue
        got = sorted(tuple(r) for r in frame.itertuples(index=False, name=None))
        want = sorted(m.con.execute(oracle).fetchall())
        assert got == want, (name, got, want)
    tree = serialize_query(q)
    tree = tree[0] if isinstance(tree, tuple) else tree
    m.con.execute("SELECT sovra_compile_ast(?)", [tree]).fetchall()
    start = time.perf_counter()
    m.con.execute("SELECT count(sovra_compile_ast(t)) FROM (SELECT ? AS t FROM range(?))", [tree, batch]).fetchall()
    out[name] = (time.perf_counter() - start) / batch
print(json.dumps(out))
'''


def run(extension, batch):
    env = dict(os.environ, SOVRA_EXTENSION_PATH=os.path.abspath(extension))
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(QUERIES), str(batch)], env=env,
                          capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{extension}: {done.stderr.strip().splitlines()[-1]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--batch", type=int, default=2000)
    args = parser.parse_args()
    times = {"old": [], "new": []}
    for r in range(args.rounds):
        order = ("old", "new") if r % 2 == 0 else ("new", "old")
        for side in order:
            times[side].append(run(getattr(args, side), args.batch))
    print(f"{'query':<28} {'old us':>8} {'new us':>8} {'new/old':>8}")
    for name in QUERIES:
        if any(t[name] is None for side in times.values() for t in side):
            print(f"{name:<28} {'(a build fails to run it)':>26}")
            continue
        old = statistics.median(t[name] for t in times["old"]) * 1e6
        new = statistics.median(t[name] for t in times["new"]) * 1e6
        print(f"{name:<28} {old:>8.1f} {new:>8.1f} {new / old:>8.3f}")


if __name__ == "__main__":
    main()
