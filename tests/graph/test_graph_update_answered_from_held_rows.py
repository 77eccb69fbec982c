"""A one-row UPDATE through ``m.con`` of a bridge a kept graph holds the rows of takes the row as it was from
those rows, not from a read of the table; whatever wrote the table before it, the next answers are
NetworkX's over the edges kept in Python.

The rows held are the table as the extension last followed it. A write from elsewhere between them and the
model's UPDATE (a second connection, DuckDB's appender), one rolled back, and one that fails must each
leave the next degrees and components where NetworkX is, and the data version's sums true: after a line of
such UPDATEs, a write to another table from outside makes the next call read the database, and the kept
graph is still the one followed (no fresh read).
"""

import duckdb
import networkx as nx
import pandas as pd
import pytest

from edge_graph import EDGES, NODES, build


def reads(m):
    text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
    return dict((key, int(value)) for key, value in (part.split("=") for part in text.split(";")))


def check(g, edges):
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(NODES)
    graph.add_edges_from(edges.values())
    assert dict(g.degree().to_df().itertuples(index=False)) == dict(graph.degree())
    assert dict(g.indegree().to_df().itertuples(index=False)) == dict(graph.in_degree())
    ours = {}
    for node, label in g.weakly_connected_component().to_df().itertuples(index=False):
        ours.setdefault(label, set()).add(node)
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.weakly_connected_components(graph)))


def move(m, edges, edge, to):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", [to, edge])
    edges[edge] = (edges[edge][0], to)


def held_line(limit=500):
    """(model, graph, edges) once the kept graph holds its edge rows, taken there by one-row UPDATEs of
    edge e1's destination, each checked against NetworkX."""
    m, g = build()
    m.con.execute("CREATE TABLE elsewhere (x INTEGER)")
    edges = dict(EDGES)
    check(g, edges)
    start = reads(m)
    for step in range(limit):
        move(m, edges, "e1", NODES[2 + step % 2])
        check(g, edges)
        if reads(m)["held"] > start["held"]:
            assert reads(m)["fresh"] == start["fresh"]
            return m, g, edges
    pytest.fail("the edge rows were never held")


def test_a_line_of_updates_from_held_rows_keeps_the_data_versions_sums_true():
    m, g, edges = held_line()
    # The rows are held by the bridge's key, one a key: the next UPDATE's rows as they were come from them.
    assert m.con.execute("SELECT sovra_graph_rows_held('rel_edge_dst_node')").fetchone()[0] == "source_id"
    before = reads(m)
    for step, (edge, to) in enumerate([("e1", "f"), ("e3", "a"), ("e1", "b"), ("e5", "e"), ("e3", "e")]):
        move(m, edges, edge, to)
        check(g, edges)
    # Quoted and reversed: the key pinned all the same.
    m.con.execute('UPDATE rel_edge_dst_node AS r SET "target_id" = \'c\' WHERE \'e2\' = r.source_id')
    edges["e2"] = ("b", "c")
    check(g, edges)
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["held"] == before["held"] + 6
    # Another writer's row elsewhere: the next call reads the database, whose sums for the bridge are
    # those the held rows gave, so the kept graph stays.
    other = m.con.raw_connection.cursor()
    other.execute("INSERT INTO elsewhere VALUES (1)")
    other.close()
    check(g, edges)
    assert reads(m)["fresh"] == after["fresh"]


def _second_connection_same_row(m, edges):
    other = m.con.raw_connection.cursor()
    other.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE source_id = 'e1'")
    other.close()
    edges["e1"] = ("a", "a")


def _second_connection_other_row(m, edges):
    other = m.con.raw_connection.cursor()
    other.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e4'")
    other.close()
    edges["e4"] = ("e", "f")


def _appender_new_edge(m, edges):
    raw = m.con.raw_connection.cursor()
    raw.append("edge", pd.DataFrame({"id": ["e8"]}))
    raw.append("rel_edge_src_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["f"]}))
    raw.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["e"]}))
    raw.close()
    edges["e8"] = ("f", "e")


def _appender_second_row_of_the_key(m, edges):
    # e1 now has two destinations, which the rows held do not know of: the UPDATE below moves the new one.
    raw = m.con.raw_connection.cursor()
    raw.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["e1"], "target_id": ["f"]}))
    raw.close()
    edges["e1 again"] = (edges["e1"][0], "f")


def _move_the_second_row(m, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'b' WHERE source_id = 'e1' AND target_id = 'f'")
    edges["e1 again"] = (edges["e1"][0], "b")


def _rolled_back_through_m_con(m, edges):
    m.con.execute("BEGIN")
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE source_id = 'e1'")
    m.con.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e3'")
    m.con.execute("ROLLBACK")


def _rolled_back_on_a_second_connection(m, edges):
    other = m.con.raw_connection.cursor()
    other.execute("BEGIN")
    other.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE source_id = 'e1'")
    other.execute("ROLLBACK")
    other.close()


def _failed_update_through_m_con(m, edges):
    # The key's row would be NULL at one end: the table refuses it, and nothing changes.
    with pytest.raises(duckdb.Error):
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = NULL WHERE source_id = 'e1'")


def _move_e1(m, edges):
    move(m, edges, "e1", "e")


BETWEEN = [(_second_connection_same_row, _move_e1), (_second_connection_other_row, _move_e1),
           (_appender_new_edge, _move_e1), (_appender_second_row_of_the_key, _move_the_second_row),
           (_rolled_back_through_m_con, _move_e1), (_rolled_back_on_a_second_connection, _move_e1),
           (_failed_update_through_m_con, _move_e1)]


@pytest.mark.parametrize("between, update", BETWEEN, ids=[w.__name__.strip("_") for w, _ in BETWEEN])
def test_an_update_from_held_rows_after_any_other_write_answers_as_networkx(between, update):
    m, g, edges = held_line()
    between(m, edges)
    update(m, edges)
    check(g, edges)
    # The line goes on.
    for step in range(3):
        move(m, edges, "e5", NODES[step])
        check(g, edges)
