"""Odd values in the data the reasoners read: NaN anywhere in a problem is refused like NULL, naming
the constraint, variable or objective, and nothing is written; zero-weight edges in PageRank and
eigenvector centrality (against NetworkX); a Float key of -0.0 gets its solved value written back."""

import warnings

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer

NAN = float("nan")


@pytest.fixture
def items(sovra_model):
    m = sovra_model
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.profit = m.Property(f"{Item} has {Float:profit}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    m.con.executemany("INSERT INTO item (code, profit, cap, qty) VALUES (?, ?, ?, 7)", [(1, 2.0, 5.0), (2, 1.0, 4.0)])
    return m, Item


@pytest.mark.parametrize("data, lower, limit, offset, owner", [
    ("UPDATE item SET profit = 'nan' WHERE code = 2", 0, None, 0, r"the objective: the data value .*\bNaN"),
    ("UPDATE item SET cap = 'nan' WHERE code = 2", 0, None, 0, r"constraint Constraint_\d+: the data value .*\bNaN"),
    (None, NAN, None, 0, r"variable Variable_\d+: the data value .*\bNaN"),
    (None, 0, NAN, 0, r"constraint Constraint_\d+: the constant .*\bNaN"),
    (None, 0, None, NAN, r"the objective: the constant .*\bNaN"),
    ("UPDATE item SET profit = NULL WHERE code = 2", 0, None, 0,
     r"the objective: the data value .* is NULL for the instance '2'"),
    ("UPDATE item SET cap = NULL WHERE code = 2", 0, None, 0,
     r"constraint Constraint_\d+: the data value .* is NULL for the instance '2'"),
], ids=["objective-data", "constraint-data", "bound", "constraint-constant", "objective-constant", "objective-null",
        "constraint-null"])
def test_nan_and_null_are_refused_naming_their_owner_and_nothing_is_written(items, data, lower, limit, offset, owner):
    m, Item = items
    if data:
        m.con.execute(data)
    p = Problem(m)
    p.solve_for(Item.qty, lower=lower, upper=10)
    p.satisfy(Item.qty <= (Item.cap if limit is None else limit))
    p.maximize(Item.profit * Item.qty + offset)
    with pytest.raises(Exception, match="sovra_solve_prescriptive: " + owner):
        p.solve()
    assert m.con.execute("SELECT qty FROM item ORDER BY code").fetchall() == [(7.0,), (7.0,)]


def weighted_graph(directed, edges):
    model = kd.Model(":memory:")
    g = Graph(model, directed=directed, weighted=True)
    names = sorted({x for u, v, _w in edges for x in (u, v)})
    nodes = {x: g.Node.new(id=x) for x in names}
    model.define(*nodes.values())
    model.define(*[g.Edge.new(nodes[u], nodes[v], w) for u, v, w in edges])
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_weighted_edges_from(edges)
    return model, g, G


# Simple graphs (no parallel edges) where some edges weigh 0; every one keeps a weighted cycle.
ZERO_WEIGHT_CASES = [
    (True, [("a", "b", 1.0), ("b", "c", 0.0), ("c", "a", 2.0), ("a", "c", 0.0), ("d", "a", 1.0), ("b", "a", 1.0)]),
    (True, [("a", "b", 0.0), ("b", "a", 0.0), ("b", "c", 3.0), ("c", "b", 1.0), ("c", "d", 0.0), ("d", "c", 2.0)]),
    (False, [("a", "b", 1.0), ("b", "c", 0.0), ("c", "a", 2.0), ("c", "d", 0.0), ("d", "e", 1.5), ("e", "c", 1.0)]),
]


@pytest.mark.parametrize("directed, edges", ZERO_WEIGHT_CASES)
def test_zero_weight_edges_in_pagerank_and_eigenvector_match_networkx(directed, edges):
    model, g, G = weighted_graph(directed, edges)
    try:
        pagerank = dict(g.pagerank(tolerance=1e-12, max_iter=10000).to_df().itertuples(index=False))
        assert pagerank == pytest.approx(nx.pagerank(G, alpha=0.85, tol=1e-12, max_iter=10000, weight="weight"),
                                         abs=1e-9)
        eigen = dict(g.eigenvector_centrality(tolerance=1e-12, max_iter=100000).to_df().itertuples(index=False))
        expected = nx.eigenvector_centrality(G, max_iter=100000, tol=1e-12, weight="weight")
        assert eigen == pytest.approx(expected, abs=1e-5)
    finally:
        model.con.close()


def test_eigenvector_refuses_when_zero_weights_leave_no_cycle():
    model, g, _G = weighted_graph(True, [("a", "b", 1.0), ("b", "c", 0.0), ("c", "a", 2.0), ("d", "a", 1.0)])
    try:
        with pytest.raises(Exception, match=r"eigenvector_centrality did not converge .*raising max_iter will not "
                                            r"help: 1 edge\(s\) weigh 0"):
            g.eigenvector_centrality().to_df()
    finally:
        model.con.close()


def test_a_float_key_of_negative_zero_gets_its_value_written_back(sovra_model):
    m = sovra_model
    Point = m.Concept("Point", identify_by={"k": Float})
    Point.x = m.Property(f"{Point} has {Float:x}")
    Point.c = m.Property(f"{Point} has {Float:c}")
    m.con.executemany("INSERT INTO point (k, c) VALUES (?, ?)", [(-0.0, 1.0), (1.5, 2.0), (-2.0, -3.0)])
    p = Problem(m)
    p.solve_for(Point.x, lower=0, upper=4)
    p.maximize(Point.c * Point.x)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p.solve()
    assert p.solve_info().objective_value == pytest.approx(12.0)
    # Positive profit: at the upper bound; negative: at the lower.
    written = m.con.execute("SELECT CAST(k AS VARCHAR), x FROM point ORDER BY c").fetchall()
    assert written == [("-2.0", 0.0), ("-0.0", 4.0), ("1.5", 4.0)]
