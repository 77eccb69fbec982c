"""Recursive aggregates whose semiring the written rule implies, against brute force.

The widest-path (max of least) and fuzzy (max of minimum) programs are stated as
a user writes them, read back with to_df(), and compared with a fixpoint
computed in plain Python over the same edges; a node no seed reaches has no
value.
"""

import math
import random
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as smath


@pytest.fixture
def net(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_semirings")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:cap}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    yield m, Node, road
    m.con.close()


def widest(nodes, edges, seeds, combine):
    """max over paths of the combined edge values (combine = min), by relaxation to a fixpoint."""
    value = dict(seeds)
    for _ in range(nodes + 1):
        for a, b, w in edges:
            if a in value:
                candidate = combine(value[a], w)
                if candidate > value.get(b, -math.inf):
                    value[b] = candidate
    return value


def random_edges(nodes, count, seed, high):
    rng = random.Random(seed)
    pairs = {(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)}
    return sorted((a, b, round(rng.uniform(0.05, high), 2)) for a, b in pairs if a != b)


@pytest.mark.parametrize("bridge", [False, True], ids=["engine", "bridge"])
@pytest.mark.parametrize("call, high, seed_value", [
    (smath.least, 9.0, 8.0),      # widest path: (max, least)
    (smath.minimum, 1.0, 0.9),    # fuzzy: (max, min) over values in [0, 1]
], ids=["least", "minimum"])
@pytest.mark.parametrize("graph_seed", [1, 2])
def test_max_of_least_is_the_widest_path_and_unreached_nodes_stay_empty(net, call, high, seed_value, bridge,
                                                                       graph_seed):
    m, Node, road = net
    m.enable_fivm_bridge = bridge
    nodes = 14
    # Nodes 10..13 form their own component, which no seed reaches.
    edges = [e for e in random_edges(10, 26, graph_seed, high)] + [(10, 11, 0.5), (11, 12, 0.7), (12, 10, 0.3),
                                                                 (12, 13, 0.4)]
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    f = m.data(pd.DataFrame({"s": [a for a, _, _ in edges], "t": [b for _, b, _ in edges],
                             "w": [w for _, _, w in edges]}))
    m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.where(n.id == 0).define(n.cap(seed_value))
    m.where(road(p, n, w)).define(n.cap(agg.max(call(p.cap, w))))
    q = Node.ref("q")
    frame = m.where(q.id >= 0).select(q.id, q.cap).to_df()
    got = {int(i): c for i, c in frame.itertuples(index=False, name=None) if not (c is None or math.isnan(c))}
    expected = widest(nodes, edges, {0: seed_value}, min)
    assert got.keys() == expected.keys()
    assert all(got[k] == pytest.approx(expected[k]) for k in got)
    assert not set(got) & {10, 11, 12, 13}
