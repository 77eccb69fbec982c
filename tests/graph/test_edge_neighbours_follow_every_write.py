"""``sovra_edge_neighbours`` and a kept graph answer over a relationship's pairs after every road that writes them.

A kept graph reads the edges of the graph's own concepts; its ``src`` relationship's bridge is written by
each road a user has (through ``m.con``, in a transaction that commits or rolls back, by facts, by a frame,
by a rule, on a cursor of DuckDB's own, through DuckDB's appender, by another process between two opens of
the file) and in each kind of write the road allows. After the write, the neighbours of every edge and
node, both ways, and the graph's degrees must be those of the bridge as plain DuckDB reads it (the
degrees through NetworkX).
"""

from __future__ import annotations

import os
import subprocess
import sys

import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import String

from edge_graph import EDGES, NODES

SRC, DST = "rel_edge_src_node", "rel_edge_dst_node"
# An edge the graph does not hold yet: it has a target and no source until a write gives it one.
SPARE = "e6"

# Each kind of write of the src bridge, as SQL.
SQL = {
    "insert": "INSERT INTO " + SRC + " (source_id, target_id) VALUES ('" + SPARE + "', 'c')",
    "update": "UPDATE " + SRC + " SET target_id = 'f' WHERE source_id = 'e1'",
    "delete": "DELETE FROM " + SRC + " WHERE source_id = 'e2'",
}


def _world(path=None):
    """The model and its graph over NODES, EDGES and SPARE, each row written by a plain INSERT through
    ``m.con`` before the graph is declared."""
    m = Model(db_path=path) if path else Model(":memory:")
    node = m.Concept("Node", identify_by={"id": String})
    edge = m.Concept("Edge")
    edge.src = m.Relationship(f"{edge} has src {node}")
    edge.dst = m.Relationship(f"{edge} has dst {node}")
    for key in NODES:
        m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
    for key, (s, d) in list(EDGES.items()) + [(SPARE, (None, "f"))]:
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [key])
        if s is not None:
            m.con.execute("INSERT INTO " + SRC + " (source_id, target_id) VALUES (?, ?)", [key, s])
        m.con.execute("INSERT INTO " + DST + " (source_id, target_id) VALUES (?, ?)", [key, d])
    return m, Graph(m, directed=True, weighted=False)


def _through_m_con(m, g, kind):
    m.con.execute(SQL[kind])
    return m, g


def _in_a_transaction(end):
    def write(m, g, kind):
        m.con.execute("BEGIN")
        m.con.execute(SQL[kind])
        m.con.execute(end)
        return m, g
    return write


def _on_a_cursor(m, g, kind):
    cursor = m.con.raw_connection.cursor()
    cursor.execute(SQL[kind])
    cursor.close()
    return m, g


def _through_the_appender(m, g, kind):
    cursor = m.con.raw_connection.cursor()
    cursor.append(SRC, pd.DataFrame({"source_id": [SPARE], "target_id": ["c"]}))
    cursor.close()
    return m, g


def _by_a_fact(m, g, kind):
    edge, node = g._edge_concept, g._node_concept
    m.define(edge.src(edge.lookup(id=SPARE), node.lookup(id="c")))
    return m, g


def _from_a_frame(m, g, kind):
    edge, node = g._edge_concept, g._node_concept
    frame = m.data(pd.DataFrame({"edge": [SPARE], "node": ["c"]}))
    m.define(edge.src(edge.lookup(id=frame.edge), node.lookup(id=frame.node)))
    return m, g


def _by_a_rule(m, g, kind):
    # The src bridge becomes what a rule derives from another relationship, which the write then changes.
    edge, node = g._edge_concept, g._node_concept
    origin = m.Relationship(f"{edge} has origin {node}")
    table = origin.bridge_for(edge._concept_name).table_name
    m.con.execute("INSERT INTO " + table + " SELECT source_id, target_id FROM " + SRC)
    e, n = edge.ref(), node.ref()
    m.where(origin(e, n)).define(edge.src(e, n))
    _check(m, g)
    m.con.execute(SQL[kind].replace(SRC, table))
    return m, g


_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
con.execute(sys.argv[2])
con.close()
"""


def _by_another_process(m, g, kind):
    path = m.con.execute("SELECT path FROM duckdb_databases() WHERE database_name = current_database()").fetchone()[0]
    m.con.close()
    subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, SQL[kind]], check=True, env=dict(os.environ))
    m = Model(db_path=path)
    return m, Graph(m, directed=True, weighted=False)


# Each road: (its write, the kinds of write it has, whether it works on a database file).
ROADS = {
    "m.con": (_through_m_con, ("insert", "update", "delete"), False),
    "m.con, in a transaction that commits": (_in_a_transaction("COMMIT"), ("insert", "update", "delete"), False),
    "m.con, in a transaction that rolls back": (_in_a_transaction("ROLLBACK"), ("insert", "update", "delete"), False),
    "a cursor of DuckDB's own": (_on_a_cursor, ("insert", "update", "delete"), False),
    "DuckDB's appender": (_through_the_appender, ("insert",), False),
    "a fact": (_by_a_fact, ("insert",), False),
    "a frame": (_from_a_frame, ("insert",), False),
    "a rule": (_by_a_rule, ("insert", "update", "delete"), False),
    "another process": (_by_another_process, ("insert", "update", "delete"), True),
}
CASES = [(road, kind) for road, (_, kinds, _) in ROADS.items() for kind in kinds]


def _neighbours(m, first, second, value):
    (text,) = m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)", [SRC, first, second, value]).fetchone()
    return sorted(v for v in text.split("\n") if v)


def _check(m, g):
    values = sorted(set(NODES) | set(EDGES) | {SPARE})
    answered = {(first, value): _neighbours(m, first, second, value)
                for first, second in (("source_id", "target_id"), ("target_id", "source_id")) for value in values}
    plain = m.con.raw_connection.cursor()
    pairs = plain.execute("SELECT source_id, target_id FROM " + SRC).fetchall()
    targets = plain.execute("SELECT source_id, target_id FROM " + DST).fetchall()
    plain.close()
    expected = {("source_id", value): sorted({t for s, t in pairs if s == value}) for value in values}
    expected.update({("target_id", value): sorted({s for s, t in pairs if t == value}) for value in values})
    assert answered == expected
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(NODES)
    graph.add_edges_from((s, d) for edge, s in pairs for other, d in targets if other == edge)
    assert dict(g.outdegree().to_df().itertuples(index=False)) == dict(graph.out_degree())
    assert dict(g.indegree().to_df().itertuples(index=False)) == dict(graph.in_degree())
    return pairs


@pytest.mark.parametrize("road, kind", CASES, ids=[road + ": " + kind for road, kind in CASES])
def test_neighbours_and_the_kept_graph_follow_every_write(tmp_path, road, kind):
    write, _, on_file = ROADS[road]
    m, g = _world(str(tmp_path / "edges.db") if on_file else None)
    before = _check(m, g)
    m, g = write(m, g, kind)
    after = _check(m, g)
    if "rolls back" in road:
        assert sorted(after) == sorted(before)
    else:
        assert sorted(after) != sorted(before)
    m.close()


# Each case: the arguments of a call the extension refuses, and what its error must say.
REFUSED = {
    "a table that does not exist": (["no_such_bridge", "source_id", "target_id", "e1"], "no_such_bridge"),
    "a column the table does not have": ([SRC, "source_id", "no_such_column", "e1"], "no_such_column"),
}


@pytest.mark.parametrize("arguments, named", list(REFUSED.values()), ids=list(REFUSED))
def test_a_call_naming_what_is_not_there_is_refused_alone(arguments, named):
    m, g = _world()
    with pytest.raises(Exception, match="sovra_edge_neighbours") as raised:
        m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)", arguments).fetchall()
    assert named in str(raised.value)
    _check(m, g)


def test_inside_a_transaction_that_wrote_the_bridge_the_call_is_refused_until_it_ends():
    # The neighbours are read from committed rows: inside the transaction they would miss its own write.
    m, g = _world()
    m.con.execute("BEGIN")
    m.con.execute(SQL["insert"])
    with pytest.raises(RuntimeError, match=r"sovra_edge_neighbours reads committed data only.*COMMIT"):
        m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)", [SRC, "source_id", "target_id", SPARE])
    m.con.execute("COMMIT")
    assert ("e6", "c") in _check(m, g)


def test_calls_between_graph_calls_leave_the_kept_graph_kept():
    # The call only reads: the graph calls around it take the graph they kept, none reads it again.
    m, g = _world()
    _check(m, g)

    def fresh_reads():
        text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
        return dict(part.split("=") for part in text.split(";"))["fresh"]

    before = fresh_reads()
    for value in ("e1", "e2", "a"):
        _neighbours(m, "source_id", "target_id", value)
        g.degree().to_df()
    assert fresh_reads() == before
    _check(m, g)
