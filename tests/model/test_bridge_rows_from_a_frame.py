"""A relationship's bridge rows written from a DataFrame through ``m.con``, as a user writes them.

Such a write names the bridge's two key columns, so the connection announces its pairs to the extension
in the write's own statement (DuckDB 2) or from its rows read back (DuckDB 1.x), and answers the caller
with the row count DuckDB gives for the write itself. Whatever the road, the next query answers every pair
the write left, other connections' writes before it included, and a write the table refuses leaves the
table and the next query as they were. Oracle: the bridge read by hand and the pairs worked out with
pandas from the frames.
"""

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph

STORED = [(1, 2), (2, 3), (3, 4)]
TABLE = "rel_town_dest_town"
INSERT = "INSERT INTO " + TABLE + " (source_id, target_id) SELECT s, t FROM links"


def _towns(path):
    m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    m.define(*[Town.new(id=i) for i in range(1, 10)])
    legs = m.data(pd.DataFrame(STORED, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    a, b = Town.ref(), Town.ref()
    return m, m.where(road(a, b)).select(a.id, b.id)


def _answered(query):
    return sorted((int(s), int(t)) for s, t in query.to_df().values.tolist())


def _held(m):
    return sorted(m.con.raw_connection.execute("SELECT source_id, target_id FROM " + TABLE).fetchall())


def _registered(m, links):
    m.con.register("links", links)
    try:
        return m.con.execute(INSERT).fetchall()
    finally:
        m.con.unregister("links")


def _named_in_scope(m, links):
    # The frame is a variable of the caller's: DuckDB finds it where the caller's statement runs.
    return m.con.execute(INSERT).fetchall()


def _with_a_parameter(m, links):
    m.con.register("links", links)
    try:
        return m.con.execute(INSERT + " WHERE s >= ?", [int(links.s.min())]).fetchall()
    finally:
        m.con.unregister("links")


def _moved_by_update(m, links):
    # Each frame row moves the road leaving its town to a new destination (the frame's sources are
    # sources of stored roads, one road each).
    m.con.register("links", links)
    try:
        return m.con.execute("UPDATE " + TABLE + " SET target_id = links.t FROM links WHERE "
                             + TABLE + ".source_id = links.s").fetchall()
    finally:
        m.con.unregister("links")


# (the statement's road, the frame, the pairs the table holds after it from those before it)
WRITES = {
    "a registered frame": (_registered, pd.DataFrame({"s": [4, 5, 9], "t": [5, 6, 1]}),
                           lambda held, f: held + list(zip(f.s, f.t))),
    "a frame in the caller's scope": (_named_in_scope, pd.DataFrame({"s": [6, 7], "t": [7, 8]}),
                                      lambda held, f: held + list(zip(f.s, f.t))),
    "a parameter beside the frame": (_with_a_parameter, pd.DataFrame({"s": [8, 5], "t": [9, 9]}),
                                     lambda held, f: held + list(zip(f.s, f.t))),
    "an UPDATE from a frame": (_moved_by_update, pd.DataFrame({"s": [1, 3], "t": [9, 8]}),
                               lambda held, f: [(s, dict(zip(f.s, f.t)).get(s, t)) for s, t in held]),
}


@pytest.fixture(params=["memory", "file"])
def path(request, tmp_path):
    return None if request.param == "memory" else str(tmp_path / "bridge.db")


def _second_connection(m, path):
    if path is None:
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


@pytest.mark.parametrize("outside", [False, True], ids=["alone", "after another connection's write"])
@pytest.mark.parametrize("case", list(WRITES))
def test_the_next_query_answers_the_pairs_a_frame_wrote(path, case, outside):
    write, links, moved = WRITES[case]
    m, query = _towns(path)
    assert _answered(query) == sorted(STORED)
    held = list(STORED)
    if outside:
        other = _second_connection(m, path)
        other.execute("INSERT INTO " + TABLE + " VALUES (2, 7)")
        other.close()
        held.append((2, 7))
    expected = sorted(moved(held, links))
    counted = write(m, links)
    # The caller gets DuckDB's answer for the write: the number of rows it wrote or changed.
    changed = len(set(expected) - set(held)) if case.startswith("an UPDATE") else len(links)
    assert counted == [(changed,)]
    assert _held(m) == expected
    assert _answered(query) == expected
    # Another write after the query is answered too: nothing the first left stands in its way.
    m.con.execute("INSERT INTO " + TABLE + " (source_id, target_id) VALUES (9, 9)").fetchall()
    assert _answered(query) == sorted(expected + [(9, 9)])
    m.close()


@pytest.mark.parametrize("links", [
    pd.DataFrame({"s": [5, 2], "t": [6, 3]}),     # a pair the bridge holds
    pd.DataFrame({"s": [5, 5], "t": [6, 6]}),     # a pair twice in the frame
], ids=["held already", "twice in the frame"])
def test_a_refused_frame_leaves_the_table_and_the_next_query_as_they_were(path, links):
    m, query = _towns(path)
    assert _answered(query) == sorted(STORED)
    m.con.register("links", links)
    try:
        with pytest.raises(duckdb.ConstraintException):
            m.con.execute(INSERT)
    finally:
        m.con.unregister("links")
    assert _held(m) == sorted(STORED)
    assert _answered(query) == sorted(STORED)
    # The next write goes through and the query follows it.
    assert _registered(m, pd.DataFrame({"s": [5], "t": [6]})) == [(1,)]
    assert _answered(query) == sorted(STORED + [(5, 6)])
    m.close()


# -- every kept answer over the bridges follows a frame's write -------------------------------------------
#
# A graph over edges whose two bridges (each edge's source node, its destination node) are written from
# frames through ``m.con``. Before the write the model answers what reads those bridges and keeps it: a
# query of the edges, a graph call, a rule's derived pairs (as each case has them; with none of the last
# two nothing but the query follows the tables). Another connection may write an edge in between. After
# the write each answer must be the one NetworkX and pandas work out from the edges as they stand (kept
# here in Python, not read from the tables), and the tables must hold exactly those rows.

NODES = ["a", "b", "c", "d", "e", "f"]
EDGES = {"e1": ("a", "b"), "e2": ("b", "c"), "e3": ("d", "e")}
FRAMED = pd.DataFrame({"e": ["n1", "n2", "n3"], "s": ["c", "e", "f"], "d": ["d", "f", "a"]})
MOVED = pd.DataFrame({"e": ["e1", "e3"], "d": ["f", "a"]})
SRC, DST = "rel_edge_src_node", "rel_edge_dst_node"


def _graph_world(path, readers):
    m = Model(db_path=path) if path else Model()
    node = m.Concept("Node", identify_by={"id": String})
    edge = m.Concept("Edge")
    edge.src = m.Relationship(f"{edge} has src {node}")
    edge.dst = m.Relationship(f"{edge} has dst {node}")
    m.con.register("nodes", pd.DataFrame({"id": NODES}))
    m.con.execute("INSERT INTO node (id) SELECT id FROM nodes")
    m.con.unregister("nodes")
    for key, (s, d) in EDGES.items():
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [key])
        m.con.execute("INSERT INTO " + SRC + " (source_id, target_id) VALUES (?, ?)", [key, s])
        m.con.execute("INSERT INTO " + DST + " (source_id, target_id) VALUES (?, ?)", [key, d])
    e, a, b = edge.ref(), node.ref(), node.ref()
    kept = {"query": m.where(edge.src(e, a), edge.dst(e, b)).select(e.id, a.id, b.id)}
    if "rule" in readers:
        link = m.Relationship(f"{node} links to {node:other}")
        m.where(edge.src(e, a), edge.dst(e, b)).define(link(a, b))
        x, y = node.ref(), node.ref()
        kept["rule"] = m.where(link(x, y)).select(x.id, y.id)
    if "graph" in readers:
        kept["graph"] = Graph(m, directed=True, weighted=False)
    return m, kept


def _answers(kept):
    got = {"query": sorted(tuple(r) for r in kept["query"].to_df().values.tolist())}
    if "rule" in kept:
        got["rule"] = sorted(tuple(r) for r in kept["rule"].to_df().values.tolist())
    if "graph" in kept:
        g = kept["graph"]
        got["degree"] = dict(g.degree().to_df().itertuples(index=False))
        parts = {}
        for key, label in g.weakly_connected_component().to_df().itertuples(index=False):
            parts.setdefault(label, set()).add(key)
        got["components"] = sorted(sorted(p) for p in parts.values())
    return got


def _oracle(kept, edges):
    """What each kept answer must be over ``edges`` ({edge: (source, destination)}), by NetworkX and pandas."""
    frame = pd.DataFrame([(e, s, d) for e, (s, d) in edges.items()], columns=["e", "s", "d"])
    want = {"query": sorted(frame.itertuples(index=False, name=None))}
    if "rule" in kept:
        want["rule"] = sorted(set(frame[["s", "d"]].itertuples(index=False, name=None)))
    if "graph" in kept:
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(NODES)
        graph.add_edges_from(edges.values())
        want["degree"] = dict(graph.degree())
        want["components"] = sorted(sorted(c) for c in nx.weakly_connected_components(graph))
    return want


def _frame_inserted(m, edges):
    m.con.register("framed", FRAMED)
    try:
        counts = [m.con.execute("INSERT INTO edge (id) SELECT e FROM framed").fetchall(),
                  m.con.execute("INSERT INTO " + SRC + " (source_id, target_id) SELECT e, s FROM framed").fetchall(),
                  m.con.execute("INSERT INTO " + DST + " (source_id, target_id) SELECT e, d FROM framed").fetchall()]
    finally:
        m.con.unregister("framed")
    edges.update({e: (s, d) for e, s, d in FRAMED.itertuples(index=False)})
    return counts, [[(len(FRAMED),)]] * 3


def _frame_moved(m, edges):
    moved = MOVED  # found by DuckDB in the caller's scope
    counts = [m.con.execute("UPDATE " + DST + " SET target_id = moved.d FROM moved WHERE "
                            + DST + ".source_id = moved.e").fetchall()]
    edges.update({e: (edges[e][0], d) for e, d in moved.itertuples(index=False)})
    return counts, [[(len(MOVED),)]]


FRAME_WRITES = {"bridges inserted from a frame": _frame_inserted, "destinations moved by a frame": _frame_moved}
READERS = {"a query": (), "a graph call and a query": ("graph",), "a rule, a graph call and a query": ("rule", "graph")}


@pytest.mark.parametrize("outside", [False, True], ids=["alone", "after another connection's write"])
@pytest.mark.parametrize("readers", list(READERS))
@pytest.mark.parametrize("write", list(FRAME_WRITES))
def test_every_kept_answer_over_the_bridges_follows_a_frames_write(path, write, readers, outside):
    m, kept = _graph_world(path, READERS[readers])
    edges = dict(EDGES)
    assert _answers(kept) == _oracle(kept, edges)
    if outside:
        other = _second_connection(m, path)
        other.execute("INSERT INTO edge (id) VALUES ('x0')")
        other.execute("INSERT INTO " + SRC + " VALUES ('x0', 'a')")
        other.execute("INSERT INTO " + DST + " VALUES ('x0', 'e')")
        other.close()
        edges["x0"] = ("a", "e")
    counts, expected_counts = FRAME_WRITES[write](m, edges)
    # Each statement's caller gets DuckDB's answer for it: the number of rows it wrote or changed.
    assert counts == expected_counts
    raw = m.con.raw_connection
    held = {e: (s, d) for e, s, d in raw.execute(
        "SELECT s.source_id, s.target_id, d.target_id FROM " + SRC + " s JOIN " + DST + " d USING (source_id)").fetchall()}
    assert held == edges
    assert _answers(kept) == _oracle(kept, edges)
    m.close()
