"""A graph query's first run inside a transaction compiles its tree in place; afterwards the query's
compiled text, run by hand on the DuckDB connection the model was given (outside the model's wrapper),
still reads its graph afresh after a write on that connection: nothing the wrapper stated for its own
statement outlives it on the connection. Answers are checked against plain SQL over the same rows."""

import duckdb
import pytest

from edge_graph import build

WRITES = {
    "an edge moved": "UPDATE rel_edge_src_node SET target_id = 'f' WHERE source_id = 'e3'",
    "an edge taken out": "DELETE FROM rel_edge_src_node WHERE source_id = 'e1'",
}

# (source, destination) of every edge: an edge row whose source or destination is missing is no edge.
EDGE_ENDS = ("(SELECT s.target_id AS src, d.target_id AS dst FROM rel_edge_src_node s "
             "JOIN rel_edge_dst_node d ON d.source_id = s.source_id)")

QUERIES = {
    "outdegree": (lambda g: g.outdegree(),
                  "SELECT n.id, count(e.src) FROM node n LEFT JOIN " + EDGE_ENDS + " e ON e.src = n.id GROUP BY n.id"),
    "indegree": (lambda g: g.indegree(),
                 "SELECT n.id, count(e.dst) FROM node n LEFT JOIN " + EDGE_ENDS + " e ON e.dst = n.id GROUP BY n.id"),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_compiled_text_on_the_given_connection_reads_the_write(sovra_extension_path, query, write):
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    m, g = build(connection=raw)
    relation, oracle = query
    relation = relation(g)
    m.con.execute("BEGIN TRANSACTION")
    relation.to_df()
    m.con.execute("COMMIT")
    sql = relation._whole_query().to_sql()
    assert sorted(raw.execute(sql).fetchall()) == sorted(raw.execute(oracle).fetchall())
    raw.execute(sql).fetchall()
    raw.execute(write)
    assert sorted(raw.execute(sql).fetchall()) == sorted(raw.execute(oracle).fetchall())
