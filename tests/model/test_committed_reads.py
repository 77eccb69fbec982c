"""The solver and the graph algorithms read committed data only: inside an open transaction that
has changed a table they are refused (naming the table) instead of answering from the rows as they
were; a transaction that changed nothing, and the same call after COMMIT, answer from the data."""

import re
import subprocess
import sys

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer

ITEMS = [(1, 2.0, 5.0), (2, -1.0, 4.0), (3, 3.0, 2.0)]


def _items(m):
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.profit = m.Property(f"{Item} has {Float:profit}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    m.con.executemany("INSERT INTO item (code, profit, cap) VALUES (?, ?, ?)", ITEMS)
    return Item


def _knapsack(m, Item):
    p = Problem(m)
    p.solve_for(Item.qty, lower=0, upper=10)
    p.satisfy(Item.qty <= Item.cap)
    p.maximize(Item.profit * Item.qty)
    return p


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    return m, _knapsack(m, _items(m))


def best_plan(m):
    """The optimum read from the committed rows by hand: fill every profitable item to its cap."""
    rows = m.con.execute("SELECT code, profit, cap FROM item ORDER BY code").fetchall()
    return sum(max(profit, 0) * min(cap, 10) for _c, profit, cap in rows)


@pytest.mark.parametrize("write", [
    "UPDATE item SET cap = 2 WHERE code = 1",
    "DELETE FROM item WHERE code = 3",
    "INSERT INTO item (code, profit, cap) VALUES (4, 1.0, 7)",
])
def test_a_solve_inside_a_transaction_that_changed_its_data_is_refused(shop, write):
    m, p = shop
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(write)
    with pytest.raises(RuntimeError, match=r"Problem.solve\(\) .*reads committed data only.*table\(s\) item\b"):
        p.solve()
    # Nothing was written into the transaction.
    assert m.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone()[0] == 0
    m.con.execute("COMMIT")
    p.solve()
    assert p.solve_info().objective_value == pytest.approx(best_plan(m))


def test_a_solve_inside_a_transaction_that_changed_nothing_runs(shop):
    m, p = shop
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("SELECT count(*) FROM item").fetchall()
    p.solve()
    m.con.execute("ROLLBACK")
    assert p.solve_info().objective_value == pytest.approx(best_plan(m))
    # The written values were part of the rolled-back transaction.
    assert m.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone()[0] == 0


@pytest.fixture
def graph():
    model = kd.Model(":memory:")
    g = Graph(model, directed=True, weighted=False)
    nodes = {x: g.Node.new(id=x) for x in ("a", "b", "c", "z")}
    model.define(*nodes.values())
    model.define(g.Edge.new(nodes["a"], nodes["b"]), g.Edge.new(nodes["b"], nodes["c"]))
    yield model, g
    model.con.close()


OPENINGS = {
    "BEGIN TRANSACTION": lambda con: con.execute("BEGIN TRANSACTION"),
    "START TRANSACTION": lambda con: con.execute("start transaction;"),
    "begin()": lambda con: con.begin(),
    "in a text of two statements": lambda con: con.execute("BEGIN; SELECT 1"),
}


@pytest.mark.parametrize("opening", list(OPENINGS))
@pytest.mark.parametrize("write, expected_nodes", [
    ("INSERT INTO node (id) VALUES ('d')", ["a", "b", "c", "d", "z"]),
    ("DELETE FROM node WHERE id = 'z'", ["a", "b", "c"]),
])
def test_a_graph_query_inside_a_transaction_that_changed_its_data_is_refused(graph, write, expected_nodes, opening):
    model, g = graph
    # Runs outside the transaction first, so that the query's plan is known (and its short road taken).
    for _ in range(3):
        assert sorted(g.degree().to_df().iloc[:, 0]) == ["a", "b", "c", "z"]
    OPENINGS[opening](model.con)
    model.con.execute(write)
    with pytest.raises(Exception, match=r"graph algorithm .*reads committed data only.*table\(s\) node\b"):
        g.degree().to_df()
    model.con.execute("COMMIT")
    G = nx.DiGraph()
    G.add_nodes_from(expected_nodes)
    G.add_edges_from((u, v) for u, v in [("a", "b"), ("b", "c")] if u in expected_nodes and v in expected_nodes)
    assert dict(g.degree().to_df().itertuples(index=False)) == dict(G.degree())


@pytest.mark.parametrize("write, expected_nodes", [
    ("INSERT INTO node (id) VALUES ('d')", ["a", "b", "c", "d", "z"]),
    ("DELETE FROM node WHERE id = 'z'", ["a", "b", "c"]),
])
def test_a_graph_query_first_run_inside_a_transaction_that_changed_its_data_is_refused(
        graph, write, expected_nodes):
    model, g = graph
    # Never run before: inside the transaction its tree is compiled in the statement that reads it.
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute(write)
    with pytest.raises(Exception, match=r"graph algorithm .*reads committed data only.*table\(s\) node\b"):
        g.degree().to_df()
    model.con.execute("ROLLBACK")
    assert sorted(g.degree().to_df().iloc[:, 0]) == ["a", "b", "c", "z"]
    model.con.execute(write)
    G = nx.DiGraph()
    G.add_nodes_from(expected_nodes)
    G.add_edges_from((u, v) for u, v in [("a", "b"), ("b", "c")] if u in expected_nodes and v in expected_nodes)
    assert dict(g.degree().to_df().itertuples(index=False)) == dict(G.degree())


# Where a hand statement names a graph query's tree as a table, the extension compiles it in place; each
# statement's answer from the degrees (node -> degree) as NetworkX counts them.
TREE_AS_TABLE = {
    "alone": ("SELECT * FROM {tree} ORDER BY ALL", lambda d: sorted(d.items())),
    "joined": ("SELECT n.id, t.* FROM node AS n JOIN {tree} AS t ON true ORDER BY ALL",
               lambda d: sorted((n, *row) for n in d for row in d.items())),
    "in a CTE": ("WITH t AS (SELECT * FROM {tree}) SELECT max(degree) FROM t", lambda d: [(max(d.values()),)]),
    "in a sub-query": ("SELECT (SELECT count(*) FROM {tree}) AS n", lambda d: [(len(d),)]),
    "beside an alias named as it": ("SELECT count(*) AS {tree} FROM {tree}", lambda d: [(len(d),)]),
    "in a table it makes": ("CREATE TEMP TABLE kept AS SELECT * FROM {tree}", None),
    "run by query()": ("SELECT * FROM query({read}) ORDER BY ALL", lambda d: sorted(d.items())),
}


@pytest.mark.parametrize("statement, expected", TREE_AS_TABLE.values(), ids=TREE_AS_TABLE.keys())
def test_a_hand_tree_read_as_a_table_inside_a_changed_transaction_is_refused(graph, statement, expected):
    model, g = graph
    tree = '"sovra_query_' + serialize_query(g.degree()._query()).replace('"', '""') + '"'
    text = statement.format(tree=tree, read="'" + ("SELECT * FROM " + tree).replace("'", "''") + "'")
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO node (id) VALUES ('d')")
    with pytest.raises(Exception, match=r"graph algorithm .*reads committed data only.*table\(s\) node\b"):
        model.con.execute(text)
    model.con.execute("COMMIT")
    G = nx.DiGraph()
    G.add_nodes_from(["a", "b", "c", "d", "z"])
    G.add_edges_from([("a", "b"), ("b", "c")])
    degrees = dict(G.degree())
    if expected is None:
        model.con.execute(text)
        assert sorted(model.con.execute("SELECT * FROM kept").fetchall()) == sorted(degrees.items())
    else:
        assert model.con.execute(text).fetchall() == expected(degrees)


@pytest.mark.parametrize("opening", list(OPENINGS))
@pytest.mark.parametrize("ending", ["COMMIT", "ROLLBACK"])
def test_a_problem_built_inside_a_transaction_is_refused_by_its_solve_with_the_graph_calls_message(
        sovra_model, opening, ending):
    m = sovra_model
    Item = _items(m)
    OPENINGS[opening](m.con)
    # Its constraint's table is created inside the transaction, where the solver cannot read it.
    p = _knapsack(m, Item)
    with pytest.raises(RuntimeError, match=r"^Problem.solve\(\) .*reads committed data only, but the open "
                                           r"transaction has created the table\(s\) constraint_\d+ .*COMMIT first"):
        p.solve()
    assert m.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone()[0] == 0
    m.con.execute(ending)
    if ending == "ROLLBACK":
        # The constraint's table went with the transaction: a Problem built again solves.
        p = _knapsack(m, Item)
    p.solve()
    assert p.solve_info().objective_value == pytest.approx(best_plan(m))
    plan = dict(m.con.execute("SELECT code, qty FROM item").fetchall())
    assert plan == {code: (min(cap, 10) if profit > 0 else 0) for code, profit, cap in ITEMS}


# A process that writes the graph fixture's degree query as a tree and prints it, and one that runs a hand
# statement naming a tree (its first argument) inside a transaction that changed the node table, in a model
# like the fixture's that never serialized a graph query itself, printing the message that refused it.
_WRITE_THE_TREE = """
import kelvo_duckdb as kd
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.reasoners.graph import Graph
model = kd.Model(":memory:")
g = Graph(model, directed=True, weighted=False)
print(serialize_query(g.degree()._query()), end="")
"""
_RUN_IN_A_CHANGED_TRANSACTION = """
import sys
import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
model = kd.Model(":memory:")
g = Graph(model, directed=True, weighted=False)
nodes = {x: g.Node.new(id=x) for x in ("a", "b", "c", "z")}
model.define(*nodes.values())
model.define(g.Edge.new(nodes["a"], nodes["b"]), g.Edge.new(nodes["b"], nodes["c"]))
model.con.execute("SELECT count(*) FROM node").fetchall()
model.con.execute("BEGIN TRANSACTION")
model.con.execute("INSERT INTO node (id) VALUES ('d')")
try:
    print("answered", model.con.execute(sys.argv[1]).fetchall())
except Exception as error:
    print("refused", error)
"""


@pytest.mark.parametrize("statement", [TREE_AS_TABLE["alone"][0], TREE_AS_TABLE["in a sub-query"][0]])
def test_a_hand_tree_another_process_wrote_is_refused_inside_a_changed_transaction(statement):
    tree = subprocess.run([sys.executable, "-c", _WRITE_THE_TREE], check=True, capture_output=True,
                          text=True).stdout
    text = statement.format(tree='"sovra_query_' + tree.replace('"', '""') + '"')
    ran = subprocess.run([sys.executable, "-c", _RUN_IN_A_CHANGED_TRANSACTION, text], check=True,
                         capture_output=True, text=True).stdout
    assert re.search(r"^refused .*graph algorithm .*reads committed data only.*table\(s\) node\b", ran), ran
