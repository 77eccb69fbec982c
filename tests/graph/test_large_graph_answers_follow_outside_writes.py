"""Graph answers of more rows than a small result gives (one per node), after a followed write through
``m.con`` and after a write from outside the model: a cursor of DuckDB's own, a second connection to the
file, DuckDB's appender. Such an answer is read in autocommit with the data version's probe after it; each
answer must match NetworkX over the edges kept in Python.
"""

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS
from large_graph import random_graph

NODES = LARGE_RESULT_ROWS + 500
EDGES = NODES + 1000
SAME_CONFIG = {"allow_unsigned_extensions": "true"}


def build(path):
    return random_graph(path, NODES, EDGES, 11)


def check(g, ends):
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(f"v{i}" for i in range(NODES))
    graph.add_edges_from(ends.values())
    degrees = g.degree().to_df()
    assert len(degrees) >= LARGE_RESULT_ROWS
    assert dict(degrees.itertuples(index=False)) == dict(graph.degree())
    ours = {}
    for node, label in g.weakly_connected_component().to_df().itertuples(index=False):
        ours.setdefault(label, set()).add(node)
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.weakly_connected_components(graph)))


def _raw_cursor(m, path, ends):
    cursor = m.con.raw_connection.cursor()
    cursor.execute("UPDATE rel_edge_dst_node SET target_id = 'v1' WHERE source_id = 'e5'")
    cursor.close()
    ends["e5"] = (ends["e5"][0], "v1")


def _second_connection(m, path, ends):
    con = duckdb.connect(path, config=SAME_CONFIG)
    try:
        con.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e6'")
    finally:
        con.close()
    del ends["e6"]


def _appender(m, path, ends):
    # One row: a second destination of an edge, which makes a second edge of the join.
    cursor = m.con.raw_connection.cursor()
    try:
        cursor.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["v3"]}))
    finally:
        cursor.close()
    ends["e8, second"] = (ends["e8"][0], "v3")


@pytest.mark.parametrize("outside", [_raw_cursor, _second_connection, _appender],
                         ids=["a cursor of DuckDB's own", "a second connection", "the appender"])
def test_large_answers_after_a_followed_write_see_the_outside_write_after_it(outside, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "graph.db")
    m, g, ends = build(path)
    try:
        check(g, ends)
        check(g, ends)
        # A one-edge write the kept graph follows, then one it cannot know of, then a followed one again.
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", ["v0", "e3"])
        ends["e3"] = (ends["e3"][0], "v0")
        check(g, ends)
        outside(m, path, ends)
        check(g, ends)
        m.con.execute("UPDATE rel_edge_src_node SET target_id = ? WHERE source_id = ?", ["v4", "e7"])
        ends["e7"] = ("v4", ends["e7"][1])
        check(g, ends)
    finally:
        m.con.close()
