"""A shortest distance kept in an incremental view against the rule engine, after writes.

    python bench/bench_fivm_weighted.py [--nodes 20000] [--roads 60000] [--repeats 5]

Two models in one process hold the same nodes and the same random roads
(each from a key to one of the 30 above it, weights in [0.1, 1)): one keeps the
distance from node 0 (a base rule and ``min(p.dist + w)`` over the roads) in
an incremental view (``enable_fivm_bridge``), the other leaves it to the rule
engine. Timed on each, interleaved:

- the first query after the rules;
- a road inserted through ``m.con``, then the next ``to_df()`` (median of
  ``--repeats``);
- a node inserted through ``m.con`` and a road into it, then the next
  ``to_df()`` (median of ``--repeats``).

Every answer of the view's model is compared with the rule engine's. The
figures are engine / view (above 1: the view answers faster).
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import time
import warnings

import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Float, Integer, Model  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402

ROAD = "rel_node_road_to_at_node"


def build(bridged, nodes, roads):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("bench_fivm_weighted")
    m.enable_fivm_bridge = bridged
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:dist}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    frame = m.data(pd.DataFrame({"s": [a for a, _, _ in roads], "t": [b for _, b, _ in roads],
                                 "w": [w for _, _, w in roads]}))
    m.define(road(Node.lookup(id=frame.s), Node.lookup(id=frame.t), frame.w))
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    q = Node.ref("q")
    query = m.where(q.id >= 0).select(q.id, q.dist)
    return m, query


def answer(query):
    t0 = time.perf_counter()
    frame = query.to_df()
    return time.perf_counter() - t0, {i: round(d, 9) for i, d in frame.itertuples(index=False, name=None)
                                      if not pd.isna(d)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--roads", type=int, default=60000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pairs = set()
    while len(pairs) < args.roads:
        # Short hops forward, so that node 0 reaches most nodes.
        a = rng.randrange(args.nodes - 1)
        pairs.add((a, min(args.nodes - 1, a + 1 + rng.randrange(30))))
    roads = [(a, b, round(rng.uniform(0.1, 1), 3)) for a, b in sorted(pairs)]
    models = {"view": build(True, args.nodes, roads), "engine": build(False, args.nodes, roads)}
    times = {"first query": {}, "road, then query": {}, "node and road, then query": {}}
    answers = {}
    for name, (_m, query) in models.items():
        times["first query"][name], answers[name] = answer(query)
    assert answers["view"] == answers["engine"], "the first answers differ"
    for label in ("road, then query", "node and road, then query"):
        for name in models:
            times[label][name] = []
    for repeat in range(args.repeats):
        a = rng.randrange(args.nodes - 1)
        road = (a, rng.randrange(a + 1, args.nodes), round(rng.uniform(0.01, 0.1), 3))
        extra = args.nodes + repeat
        source = rng.randrange(args.nodes)
        for label in ("road, then query", "node and road, then query"):
            for name, (m, query) in models.items():
                t0 = time.perf_counter()
                if label == "road, then query":
                    m.con.execute(f"INSERT OR IGNORE INTO {ROAD} VALUES (?, ?, ?)", list(road))
                else:
                    m.con.execute("INSERT INTO node (id) VALUES (?)", [extra])
                    m.con.execute(f"INSERT INTO {ROAD} VALUES (?, ?, 0.05)", [source, extra])
                write = time.perf_counter() - t0
                seconds, answers[name] = answer(query)
                times[label][name].append(write + seconds)
            assert answers["view"] == answers["engine"], (label, repeat)
    print(f"{args.nodes} nodes, {args.roads} roads, {len(answers['view'])} nodes reached from node 0")
    print(f"{'step':<28}{'view s':>10}{'engine s':>10}{'engine / view':>15}")
    for label, by_model in times.items():
        view, engine = (statistics.median(v) if isinstance(v, list) else v
                        for v in (by_model["view"], by_model["engine"]))
        print(f"{label:<28}{view:>10.3f}{engine:>10.3f}{engine / view:>15.2f}")


if __name__ == "__main__":
    main()
