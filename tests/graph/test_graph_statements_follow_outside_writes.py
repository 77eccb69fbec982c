"""A kept graph answers a graph call only while nothing it read can have changed, whoever wrote: after a
write from outside the model's connection wrapper (a second connection of the same database, a cursor of
the raw connection, DuckDB's appender, a table dropped and made again, another process between two opens)
and after writes through ``m.con`` (a plain one, rows selected into the tables), the next answers match
NetworkX over the rows read with plain SQL on a cursor of the raw connection.

Each road is warmed first (two calls, so that the kept graph and its kept answers are what answers); the
roads are the query's ``to_df()``, its compiled text sent through ``m.con`` (the connection itself and
one of its cursors), which the wrapper stamps with the data generation, and the same calls written by hand
with a stamp of the caller's own, which keeps its graph until the extension's data version is told that
what it read moved.
"""

import os
import subprocess
import sys

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Integer

from edge_graph import build


def oracle(m):
    cursor = m.con.raw_connection.cursor()
    nodes = [row[0] for row in cursor.execute("SELECT id FROM node").fetchall()]
    edges = cursor.execute("SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id "
                           "JOIN rel_edge_dst_node d ON d.source_id = e.id").fetchall()
    cursor.close()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges)
    ranks = nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=1000)
    return dict(graph.out_degree()), {k: round(v, 9) for k, v in ranks.items()}, graph.number_of_edges()


class ToDf:
    def answer(self, m, g):
        ranks = g.pagerank(tolerance=1e-12, max_iter=1000).to_df().itertuples(index=False)
        return (dict(g.outdegree().to_df().itertuples(index=False)), {k: round(v, 9) for k, v in ranks},
                int(g.num_edges().to_df().iloc[0, 0]))


class CompiledText:
    """The compiled text of each query, sent through ``m.con`` (or a cursor of it) as a statement."""

    def __init__(self, through):
        self.through = through

    def answer(self, m, g):
        con = m.con if self.through == "connection" else m.con.cursor()

        def rows(relation):
            return con.execute(relation._whole_query().to_sql()).fetchall()

        ranks = rows(g.pagerank(tolerance=1e-12, max_iter=1000))
        return dict(rows(g.outdegree())), {k: round(v, 9) for k, v in ranks}, int(rows(g.num_edges())[0][0])


class HandWritten:
    """The same calls as a caller writes them by hand, keeping each graph at a stamp of its own, sent through
    ``m.con`` (its ``execute``, one of its cursors, or ``sql``)."""

    def __init__(self, through):
        self.through = through

    def answer(self, m, g):
        def rows(relation):
            text = relation._whole_query().to_sql().replace(STAMPED, "stamp=mine'")
            assert "getvariable" not in text
            if self.through == "sql":
                return m.con.sql(text).fetchall()
            return (m.con if self.through == "connection" else m.con.cursor()).execute(text).fetchall()

        ranks = rows(g.pagerank(tolerance=1e-12, max_iter=1000))
        return dict(rows(g.outdegree())), {k: round(v, 9) for k, v in ranks}, int(rows(g.num_edges())[0][0])


STAMPED = "stamp=' || coalesce(CAST(getvariable('sovra_data_generation') AS VARCHAR), '')"

ROADS = {"to_df": ToDf(), "compiled text through m.con": CompiledText("connection"),
         "compiled text through a cursor of m.con": CompiledText("cursor"),
         "calls by hand through m.con": HandWritten("connection"),
         "calls by hand through a cursor of m.con": HandWritten("cursor"),
         "calls by hand through m.con.sql": HandWritten("sql")}

MOVE = "UPDATE rel_edge_src_node SET target_id = 'f' WHERE source_id = 'e3'"


def _second_connection(m, path):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"}) if path else m.con.raw_connection.cursor()
    other.execute(MOVE)
    other.close()


def _second_connection_left_open(m, path):
    other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"}) if path else m.con.raw_connection.cursor()
    other.execute(MOVE)
    return other


def _appender(m, path):
    raw = m.con.raw_connection.cursor()
    raw.append("edge", pd.DataFrame({"id": ["e8"]}))
    raw.append("rel_edge_src_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["f"]}))
    raw.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["e"]}))
    raw.close()


def _dropped_and_made_again(m, path):
    raw = m.con.raw_connection.cursor()
    raw.execute("CREATE TABLE kept_rows AS SELECT * FROM rel_edge_src_node")
    raw.execute("DROP TABLE rel_edge_src_node")
    raw.execute("CREATE TABLE rel_edge_src_node AS SELECT source_id, CASE WHEN source_id = 'e1' THEN 'f' "
                "ELSE target_id END AS target_id FROM kept_rows")
    raw.execute("DROP TABLE kept_rows")
    raw.close()


def _through_the_model(m, path):
    m.con.execute(MOVE)


def _selected_through_the_model(m, path):
    # Rows the wrapper cannot read back from the statement's text: no kept graph can follow them.
    m.con.execute("INSERT INTO edge SELECT 'e8'")
    m.con.execute("INSERT INTO rel_edge_src_node SELECT 'e8', target_id FROM rel_edge_dst_node WHERE source_id = 'e3'")
    m.con.execute("INSERT INTO rel_edge_dst_node SELECT 'e8', 'f'")


WRITES = {"a second connection": _second_connection, "a second connection left open": _second_connection_left_open,
          "DuckDB's appender": _appender, "a table dropped and made again": _dropped_and_made_again,
          "a plain write through m.con": _through_the_model,
          "rows selected into the tables through m.con": _selected_through_the_model}


@pytest.mark.parametrize("place", ["memory", "file"])
@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("road", list(ROADS))
def test_a_kept_graph_answers_only_while_nothing_it_read_changed(road, write, place, tmp_path):
    path = str(tmp_path / "graph.db") if place == "file" else None
    m, g = build(path)
    answer = ROADS[road].answer
    before = answer(m, g)
    assert answer(m, g) == before == oracle(m)
    left_open = WRITES[write](m, path)
    after = answer(m, g)
    assert after == oracle(m)
    assert after != before
    assert answer(m, g) == after
    if left_open is not None:
        left_open.close()
    m.close()


_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
con.execute(sys.argv[2])
con.close()
"""


@pytest.mark.parametrize("road", list(ROADS))
def test_a_kept_graph_follows_another_process_between_opens(road, tmp_path):
    path = str(tmp_path / "between.db")
    m, g = build(path)
    answer = ROADS[road].answer
    before = answer(m, g)
    assert answer(m, g) == before
    m.close()
    subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, MOVE], check=True, env=dict(os.environ))
    m = Model(db_path=path)
    g = Graph(m, directed=True, weighted=False)
    after = answer(m, g)
    assert after == oracle(m)
    assert after != before
    m.close()


def _violations(m):
    """(how many nodes break the requirement, their keys) as its check reports them."""
    try:
        m.check_requirements()
    except RequirementViolation as violation:
        return violation.count, sorted(violation.violations.iloc[:, 0])
    return 0, []


def _fresh_reads(m):
    text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
    return dict(part.split("=") for part in text.split(";"))["fresh"]


def _expected_violations(m):
    wrong = sorted(node for node, degree in oracle(m)[0].items() if degree != 1)
    return len(wrong), wrong


# A requirement's check runs a statement the package builds around the compiled text of its violations, and
# the text of the first rows it reports is built around that one: both keep the graph the call read while
# nothing it read changed, as the query's own text does.
@pytest.mark.parametrize("place", ["memory", "file"])
@pytest.mark.parametrize("write", list(WRITES))
def test_a_requirement_over_a_graph_call_answers_only_while_nothing_it_read_changed(write, place, tmp_path):
    path = str(tmp_path / "graph.db") if place == "file" else None
    m, g = build(path)
    x, k = g.Node.ref("x"), Integer.ref("k")
    m.where(g.outdegree()(x, k)).require(k == 1, name="one_edge_out")
    before = _violations(m)
    fresh = _fresh_reads(m)
    assert _violations(m) == before == _expected_violations(m)
    # Nothing changed: the check's statements reused the graph the first one read.
    assert _fresh_reads(m) == fresh
    left_open = WRITES[write](m, path)
    after = _violations(m)
    assert after == _expected_violations(m)
    assert after != before
    assert _violations(m) == after
    if left_open is not None:
        left_open.close()
    m.close()
