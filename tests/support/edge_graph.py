"""A small graph of six nodes and five edges whose edge ids the tests name, for the tests of kept graphs
after writes."""

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph

NODES = ["a", "b", "c", "d", "e", "f"]
EDGES = {"e1": ("a", "b"), "e2": ("b", "c"), "e3": ("d", "e"), "e4": ("e", "d"), "e5": ("c", "a")}


def build(path=None, directed=True, connection=None):
    """(model, graph) over NODES and EDGES, in memory, in the database file ``path`` or on the caller's
    DuckDB ``connection``."""
    m = Model(connection=connection) if connection is not None else Model(db_path=path) if path else Model(":memory:")
    g = Graph(m, directed=directed, weighted=False)
    nodes = {key: g.Node.new(id=key) for key in NODES}
    m.define(*nodes.values())
    m.define(g.Edge.new(nodes["a"], nodes["b"]))
    # Our own edge ids, so that the tests' statements can name them.
    m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge")
    for edge, (s, d) in EDGES.items():
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
        m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [edge, s])
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [edge, d])
    return m, g
