"""A query that pins identifiers after a write: the rules evaluated for those identifiers alone.

    python bench/bench_restricted.py [--clusters 400] [--size 25] [--repeats 15] [--file]
        [--against TREE]

A graph of ``--clusters`` disjoint cycles of ``--size`` nodes each, ``links to`` loaded from a frame and
its closure ``reaches`` by two rules. Each repeat writes one edge inside a cycle through ``m.con`` (an
INSERT, then a DELETE of the same edge the next repeat: the closure does not change, the rules go stale),
then times one ``to_df()``:

- pinned: ``a.reaches(b), a.id == k``: magic sets narrow the evaluation to what ``k`` reaches;
- write: the write that follows each pinned query (it settles the rules the pinned query left stale);
- range: the same answer asked with ``a.id >= k, a.id <= k``, which pins nothing, so the rules evaluate
  whole (the road the pinned query would take without the narrowing).

Every frame is checked against the cycle's closure computed in Python; after each pinned query the
relation's table is read on DuckDB's own connection, and the pinned queries after which it did not hold
the whole closure (the last complete answer) are counted ("partial"). Figures are medians in milliseconds. ``--file`` keeps the database in a file. ``--against TREE``
runs the same in a source tree of another commit of the package (its Python code, with the extension
this checkout built), each tree in processes of its own, alternated, and prints the ratio of the pinned
figures, this tree's over the other's.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = "rel_node_links_to_node"
HEAD = "rel_node_reaches_node"


def measure(tree, clusters, size, repeats, path):
    # The package from ``tree``, not the checkout an editable install points at.
    sys.meta_path[:] = [finder for finder in sys.meta_path if "ScikitBuild" not in type(finder).__name__]
    sys.path.insert(0, tree)
    import pandas as pd

    import kelvo_duckdb
    from kelvo_duckdb import Integer, Model

    assert os.path.dirname(os.path.dirname(os.path.abspath(kelvo_duckdb.__file__))) == os.path.abspath(tree)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("restricted", db_path=path) if path else Model("restricted")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    n = clusters * size
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(n))})).id))
    sources = [c * size + i for c in range(clusters) for i in range(size)]
    targets = [c * size + (i + 1) % size for c in range(clusters) for i in range(size)]
    frame = m.data(pd.DataFrame({"s": sources, "t": targets}))
    m.define(Node.links_to(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    a, b = Node.ref("a"), Node.ref("b")
    whole = m.where(a.reaches(b)).select(a.id, b.id).to_df()
    assert len(whole) == n * size, len(whole)
    raw = m.con.thread_connection()
    figures = {"pinned": [], "range": [], "write": []}
    partial = 0
    for repeat in range(repeats):
        for kind in ("pinned", "range"):
            cluster = (repeat * 7 + (kind == "range")) % clusters
            k = cluster * size
            edge = (k, k + 2)
            start = time.perf_counter()
            if (repeat + (kind == "range")) % 2 == 0:
                m.con.execute(f"INSERT INTO {TABLE} VALUES ({edge[0]}, {edge[1]})")
            else:
                m.con.execute(f"DELETE FROM {TABLE} WHERE source_id = {edge[0]} AND target_id = {edge[1]}")
            if kind == "range":
                figures["write"].append((time.perf_counter() - start) * 1000)
            filters = [a.id == k] if kind == "pinned" else [a.id >= k, a.id <= k]
            query = m.where(a.reaches(b), *filters).select(a.id, b.id)
            start = time.perf_counter()
            frame = query.to_df()
            figures[kind].append((time.perf_counter() - start) * 1000)
            got = sorted(tuple(r) for r in frame.itertuples(index=False, name=None))
            assert got == [(k, cluster * size + i) for i in range(size)], (kind, got[:5])
            if kind == "pinned":
                stored = raw.execute(f"SELECT count(*) FROM {HEAD}").fetchone()[0]
                partial += stored != n * size
    m.con.close()
    out = {kind: statistics.median(values) for kind, values in figures.items()}
    out["partial"] = partial
    return out


def run_one(tree, args):
    path = None
    if args.file:
        handle, path = tempfile.mkstemp(suffix=".duckdb")
        os.close(handle)
        os.remove(path)
    env = dict(os.environ)
    env.setdefault("SOVRA_EXTENSION_PATH", os.path.join(ROOT, "build", "release", "extension", "sovra",
                                                        "sovra.duckdb_extension"))
    env["PYTHONPATH"] = tree
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", tree, "--clusters",
                           str(args.clusters), "--size", str(args.size), "--repeats", str(args.repeats)]
                          + (["--path", path] if path else []), env=env, capture_output=True, text=True)
    if path:
        for leftover in (path, path + ".wal"):
            if os.path.exists(leftover):
                os.remove(leftover)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clusters", type=int, default=400)
    parser.add_argument("--size", type=int, default=25)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--file", action="store_true")
    parser.add_argument("--against")
    parser.add_argument("--rounds", type=int, default=3, help="alternated processes per tree")
    parser.add_argument("--child")
    parser.add_argument("--path")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.clusters, args.size, args.repeats, args.path)))
        return
    trees = [("this", ROOT)] + ([("against", os.path.abspath(args.against))] if args.against else [])
    results = {name: [] for name, _tree in trees}
    for _round in range(args.rounds):
        for name, tree in trees:
            results[name].append(run_one(tree, args))
    print(f"{args.clusters} cycles of {args.size} nodes ({args.clusters * args.size ** 2} closure rows)"
          + (", in a file" if args.file else ", in memory") + "; medians in ms")
    for name, rows in results.items():
        pinned = statistics.median(r["pinned"] for r in rows)
        ranged = statistics.median(r["range"] for r in rows)
        partial = sum(r["partial"] for r in rows)
        write = statistics.median(r["write"] for r in rows)
        print(f"  {name:8s} pinned {pinned:8.1f}   range (whole evaluation) {ranged:8.1f}   "
              f"pinned/range {pinned / ranged:5.2f}   write after pinned {write:8.2f}   "
              f"partial {partial}/{args.repeats * len(rows)}")
    if args.against:
        for figure in ("pinned", "write"):
            mine = statistics.median(r[figure] for r in results["this"])
            other = statistics.median(r[figure] for r in results["against"])
            print(f"  {figure}, this tree over the other: {mine / other:5.2f}")


if __name__ == "__main__":
    main()
