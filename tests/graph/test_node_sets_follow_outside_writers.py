"""A graph call's node set, picked by a filter on the nodes' own property, after a write made past the model's
connection wrapper.

The query is run until its graph, its answers and its node set are the kept ones; then a writer changes what
the filter reads without going through ``m.con``: a second connection to the file, a cursor of the raw
connection, DuckDB's appender (a new node inside the set), another process between two opens. The next
answer must be NetworkX's degrees of the nodes the filter picks in the rows read with plain SQL.
"""

import os
import subprocess
import sys

import duckdb
import networkx as nx
import pandas as pd
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Integer

EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 4), (7, 8), (8, 9), (9, 7), (1, 5), (5, 9)]
NODES = 12  # the last two have no edge
# A node moved into the set, one moved out of it.
UPDATES = ["UPDATE node SET rank = 100 WHERE id = 'k01'", "UPDATE node SET rank = 0 WHERE id = 'k07'"]

_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
for statement in sys.argv[2:]:
    con.execute(statement)
con.close()
"""


def key(i):
    return "k%02d" % i


def ranked_graph(path):
    m = kd.Model(db_path=path)
    g = Graph(m, directed=True, weighted=False)
    node = g.Node
    node.rank = m.Property(f"{g._node_concept} has rank {Integer:rank}")
    u, d = node.ref("u"), Integer.ref("d")
    return m, g, node, m.select(u.id, d).where(g.degree(of=u)(u, d), u.rank >= 6)


def oracle(m):
    cursor = m.con.raw_connection.cursor()
    ranks = dict(cursor.execute("SELECT id, rank FROM node").fetchall())
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(ranks)
    graph.add_edges_from((key(u), key(v)) for u, v in EDGES)
    return sorted((k, graph.degree(k)) for k, rank in ranks.items() if rank >= 6)


def answer(query):
    return sorted((k, int(d)) for k, d in query.to_df().values.tolist())


@pytest.mark.parametrize("writer", ["second connection", "raw cursor", "DuckDB's appender", "another process"])
def test_a_kept_node_set_follows_a_write_of_its_filtered_property_past_the_wrapper(writer, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "sets.db")
    m, g, node, query = ranked_graph(path)
    made = [node.new(id=key(i), rank=i) for i in range(NODES)]
    m.define(*made)
    m.define(*(g.Edge.new(made[u], made[v]) for u, v in EDGES))
    before = oracle(m)
    for _ in range(3):
        assert answer(query) == before
    if writer == "second connection":
        con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        for statement in UPDATES:
            con.execute(statement)
        con.close()
    elif writer == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        for statement in UPDATES:
            cursor.execute(statement)
        cursor.close()
    elif writer == "DuckDB's appender":
        m.con.raw_connection.append("node", pd.DataFrame({"id": ["k20"], "rank": [20]}))
    else:
        m.con.close()
        subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, *UPDATES], check=True, env=dict(os.environ),
                       timeout=120)
        m, g, node, query = ranked_graph(path)
    after = oracle(m)
    assert after != before
    assert answer(query) == after
    # A later write through m.con is followed as before.
    m.con.execute("UPDATE node SET rank = 50 WHERE id = 'k02'")
    assert answer(query) == oracle(m)
    m.con.close()
