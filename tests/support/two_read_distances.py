"""The least sum of two distances into each node over weighted roads, the rules that state it and its oracle:
the rules read the road relation twice (``road(p, n, w), road(q, n, v)``) and give ``n.dist`` the least
``p.dist + q.dist + w``, from 0 at node 0. Over the roads (0, 1, 0.5), (1, 2, 0.5), (0, 2, 5.0) their first
round gives node 2 the value 5.0, and the answer is 1.0."""

from kelvo_duckdb import Float
from kelvo_duckdb.std import aggregates as agg

ROAD = "rel_node_road_to_at_node"


def two_reads(m, Node, road):
    """States the rules on ``Node`` over ``road`` (a relationship of two nodes and a Float); returns ``dist``."""
    dist = m.Property(f"{Node} has {Float:dist}")
    p, q, n, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w), road(q, n, v)).define(n.dist(agg.min(p.dist + q.dist + w)))
    return dist


def two_reads_oracle(con):
    """The rules' rows (node, dist), found by rounds until nothing improves over the roads as plain DuckDB reads
    them on ``con``."""
    roads = con.execute(f"SELECT source_id, target_id, length FROM {ROAD}").fetchall()
    dist = {0: 0.0}
    while True:
        found = dict(dist)
        for p, n, w in roads:
            for q, n2, _v in roads:
                if n2 == n and p in dist and q in dist and dist[p] + dist[q] + w < found.get(n, float("inf")):
                    found[n] = dist[p] + dist[q] + w
        if found == dist:
            return list(dist.items())
        dist = found
