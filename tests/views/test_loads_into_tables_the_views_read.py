"""The package's own loads into a relationship table that the rules' incremental views read.

The rules come first, the roads are loaded after them (as literal facts or from a frame), and a plain INSERT
through ``m.con`` follows: the views follow every write, no write is reported as one they missed, and the
answers are a recursive CTE's over the same table on DuckDB's own connection.
"""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.std import aggregates as agg

ROAD = "rel_node_road_to_at_node"
ROADS = [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 1.5), (0, 3, 9.0)]


def _reach(m, Node, road):
    p, n, x, w = Node.ref("p"), Node.ref("n"), Node.ref("x"), Float.ref("w")
    m.Relationship(f"{Node} reaches {Node}")
    m.where(road(p, n, w)).define(p.reaches(n))
    m.where(p.reaches(x), road(x, n, w)).define(p.reaches(n))
    a, b = Node.ref("a"), Node.ref("b")
    return lambda: sorted((int(s), int(t)) for s, t in m.where(a.reaches(b)).select(a.id, b.id).to_df().values.tolist())


def _shortest(m, Node, road):
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.Property(f"{Node} has {Float:dist}")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    q = Node.ref("q")
    return lambda: sorted((int(i), round(d, 9)) for i, d in m.where(q.id >= 0).select(q.id, q.dist).to_df().values.tolist()
                          if not math.isnan(d))


# What the views keep, and the same answer as a recursive CTE over the road table (the graph has no cycle).
VIEWS = {
    "reachability": (_reach, f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {ROAD}
        UNION SELECT r.s, e.target_id FROM r JOIN {ROAD} AS e ON r.t = e.source_id) SELECT s, t FROM r"""),
    "shortest distance": (_shortest, f"""WITH RECURSIVE d(n, dist) AS (SELECT 0::BIGINT, 0.0::DOUBLE
        UNION ALL SELECT e.target_id, d.dist + e.length FROM d JOIN {ROAD} AS e ON d.n = e.source_id)
        SELECT n, round(min(dist), 9) FROM d GROUP BY n"""),
}


def _load(m, Node, road, facts):
    if facts == "literal facts":
        for i in range(6):
            m.define(Node.new(id=i))
        for s, t, w in ROADS:
            m.define(road(Node.lookup(id=s), Node.lookup(id=t), w))
    else:
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(6))})).id))
        f = m.data(pd.DataFrame({"s": [s for s, _, _ in ROADS], "t": [t for _, t, _ in ROADS],
                                 "w": [w for _, _, w in ROADS]}))
        m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))


@pytest.mark.parametrize("facts", ["literal facts", "a frame"])
@pytest.mark.parametrize("view", sorted(VIEWS))
def test_roads_loaded_after_the_rules_reach_the_views_and_nothing_is_reported_missed(sovra_extension_path,
                                                                                      view, facts):
    m = Model()
    m.enable_fivm_bridge = True
    try:
        Node = m.Concept("Node", identify_by={"id": Integer})
        road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
        make, hand = VIEWS[view]
        read = make(m, Node, road)

        def oracle():
            return sorted((int(a), round(b, 9) if isinstance(b, float) else int(b))
                          for a, b in m.con.raw_connection.execute(hand).fetchall())

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _load(m, Node, road, facts)
            assert read() == oracle()
            m.con.execute(f"INSERT INTO {ROAD} VALUES (3, 4, 0.5)")
            assert read() == oracle()
            # A road again with another length: the stored one is replaced.
            m.define(road(Node.lookup(id=0), Node.lookup(id=3), 2.0))
            assert read() == oracle()
        assert [str(w.message) for w in caught if "sovra" in str(w.message)] == []
        assert getattr(m, "fivm_propagation_failures", []) == []
    finally:
        m.close()
