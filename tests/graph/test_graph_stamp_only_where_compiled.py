"""The package states its stamp to the graph calls of the texts it compiled, and nowhere else: a statement a
user writes through the model's connection runs as written, even where it holds the stamp's text or a graph
call's name in a literal, a quoted name or a call of its own; and a query whose own names hold that text
answers as NetworkX does, before and after a write. Statements are checked against a plain DuckDB
connection running the same texts."""

import duckdb
import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Integer, String

STAMP_TEXT = "getvariable('sovra_data_generation')"

# Statements a user writes by hand: each runs on the model's connection as on a plain one.
HAND_STATEMENTS = {
    "a read of the variable the user set": [
        "SET VARIABLE sovra_data_generation = 'mine'", "SELECT " + STAMP_TEXT + " AS v"],
    "a quoted column name": ['SELECT 1 AS "' + STAMP_TEXT + '"'],
    "a dollar-quoted literal": ["SELECT $$" + STAMP_TEXT + "$$ AS v"],
    "a graph call's name in a literal": ["SELECT 'sovra_graph_algorithm(' || '" + STAMP_TEXT.replace("'", "''")
                                         + "' AS v"],
}


def _run(con, statements):
    result = None
    for statement in statements:
        result = con.execute(statement)
    return [column[0] for column in result.description], result.fetchall()


@pytest.mark.parametrize("statements", HAND_STATEMENTS.values(), ids=HAND_STATEMENTS.keys())
def test_a_hand_statement_runs_as_written(statements):
    m = kd.Model(":memory:")
    assert _run(m.con, statements) == _run(duckdb.connect(), statements)


# Inside a transaction that changed a table, statements that only name a graph call or its tree in a
# literal, or a tree in a quoted name that stands as no table, read the transaction's own rows like any other
# statement.
IN_TRANSACTION = {
    "an insert of a tree's text": ["INSERT INTO notes VALUES ('[5,node_concept,x]')", "SELECT s FROM notes ORDER BY s"],
    "a read naming a graph call": ["SELECT count(*) FROM notes WHERE s <> 'sovra_graph_algorithm('"],
    "a read naming the neighbours": ["SELECT count(*) FROM notes WHERE s <> 'sovra_edge_neighbours('"],
    "a read naming a tree with a graph call": [
        "SELECT count(*) FROM notes WHERE s <> '\"sovra_query_[9,,,[5,node_concept,x]]\"'"],
    # A quoted name that reads like a tree is one only where it stands as a table.
    "a column alias named as a tree": ['SELECT count(*) AS "sovra_query_[5,node_concept,x]" FROM notes'],
    "a column alias without AS": ['SELECT s "sovra_query_[9,,,[5,node_concept,x]]" FROM notes ORDER BY 1'],
    "a table alias named as a tree": [
        'SELECT "sovra_query_[5,node_concept,x]".s FROM notes AS "sovra_query_[5,node_concept,x]" ORDER BY 1'],
}


@pytest.mark.parametrize("statements", IN_TRANSACTION.values(), ids=IN_TRANSACTION.keys())
def test_a_literal_naming_a_graph_call_is_no_graph_call_in_a_transaction(statements):
    m = kd.Model(":memory:")
    plain = duckdb.connect()
    opening = ["CREATE TABLE notes (s VARCHAR)", "INSERT INTO notes VALUES ('first')", "BEGIN TRANSACTION",
               "INSERT INTO notes VALUES ('second')"]
    for con in (m.con, plain):
        _run(con, opening)
    assert _run(m.con, statements) == _run(plain, statements)
    m.con.execute("COMMIT")


ROADS = [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d")]


def _city_graph():
    m = kd.Model(":memory:")
    City = m.Concept("City", identify_by={"code": String})
    g = Graph(m, directed=True, weighted=False, node_concept=City)
    made = {code: City.new(code=code) for code in "abcde"}
    m.define(*made.values())
    m.define(*[g.Edge.new(made[u], made[v]) for u, v in ROADS])
    return m, City, g


def _degrees(edges):
    G = nx.DiGraph()
    G.add_nodes_from("abcde")
    G.add_edges_from(edges)
    return sorted(G.out_degree())


WRITES = {
    "no write": ([], ROADS),
    "an edge taken out": (["DELETE FROM rel_edge_src_city WHERE target_id = 'c'"], [("a", "b"), ("b", "c"), ("a", "c")]),
}


@pytest.mark.parametrize("road", ["to_df", "to_sql through m.con"])
@pytest.mark.parametrize("writes, edges", WRITES.values(), ids=WRITES.keys())
def test_a_query_whose_column_name_holds_the_stamp_text_answers_as_networkx(road, writes, edges):
    m, City, g = _city_graph()
    x, k = City.ref("x"), Integer.ref("k")
    query = m.select(x.code.alias("code"), k.alias(STAMP_TEXT)).where(g.outdegree()(x, k))
    query.to_df()
    for write in writes:
        m.con.execute(write)
    if road == "to_df":
        df = query.to_df()
        assert list(df.columns) == ["code", STAMP_TEXT]
        rows = sorted(zip(df["code"], df[STAMP_TEXT]))
    else:
        result = m.con.execute(query.to_sql())
        assert [column[0] for column in result.description][:2] == ["code", STAMP_TEXT]
        rows = sorted((row[0], row[1]) for row in result.fetchall())
    assert rows == _degrees(edges)


def _fresh_reads(m):
    text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
    return dict(part.split("=") for part in text.split(";"))["fresh"]


@pytest.mark.parametrize("through", ["connection", "cursor"])
def test_compiled_text_through_m_con_keeps_its_graph_and_a_hand_copy_reads_afresh(through):
    m, City, g = _city_graph()
    x, k = City.ref("x"), Integer.ref("k")
    query = m.select(x.code.alias("code"), k.alias(STAMP_TEXT)).where(g.outdegree()(x, k))
    sql = query.to_sql()
    con = m.con if through == "connection" else m.con.cursor()
    assert sorted(con.execute(sql).fetchall()) == _degrees(ROADS)
    before = _fresh_reads(m)
    # The package's own text: its stamp reaches the call, which reuses the graph it read.
    assert sorted(con.execute(sql).fetchall()) == _degrees(ROADS)
    assert _fresh_reads(m) == before
    # The same statement written out by hand (another text): it runs as written, and its call, reading a
    # variable nobody set, reads its graph afresh.
    by_hand = " " + sql
    assert sorted(con.execute(by_hand).fetchall()) == _degrees(ROADS)
    assert int(_fresh_reads(m)) == int(before) + 1
