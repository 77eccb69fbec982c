"""Bounded work: rules that cannot converge, path searches that would not end, clear refusals.

Answers are checked against numpy (a linear solve for a converging sum) or a
brute-force enumeration; runaway programs must end with an error that names
what to change, and the model keeps working afterwards.
"""

import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

ROAD = "rel_node_road_to_at_node"


@pytest.fixture
def net(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_limits")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:score}")
    m.Property(f"{Node} has {Integer:paths}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    links = m.Relationship(f"{Node} links to {Node}")
    yield m, Node, road, links
    m.con.close()


def load(m, Node, road, links, nodes, roads=(), pairs=()):
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    if roads:
        f = m.data(pd.DataFrame({"s": [a for a, _, _ in roads], "t": [b for _, b, _ in roads],
                                 "w": [w for _, _, w in roads]}))
        m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    if pairs:
        f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
        m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))


def counting_rules(m, Node):
    from kelvo_duckdb.compiler.datalog_semiring import COUNTING

    Node.paths.semiring = COUNTING
    n, p = Node.ref("n"), Node.ref("p")
    m.where(n.id == 0).define(n.paths(1))
    m.where(p.links_to(n)).define(n.paths(agg.sum(p.paths)))


def real_rules(m, Node, road):
    n, p, w = Node.ref("n"), Node.ref("p"), Float.ref("w")
    m.where(n.id == 0).define(n.score(1.0))
    m.where(road(p, n, w)).define(n.score(agg.sum(p.score * w)))


def scores(m, Node):
    q = Node.ref("q")
    frame = m.where(q.id >= 0).select(q.id, q.score).to_df()
    return {int(i): s for i, s in frame.itertuples(index=False, name=None) if s == s and s is not None}


# --- sums that cannot converge -------------------------------------------------------------


@pytest.mark.parametrize("program, data, message", [
    ("counting", dict(pairs=[(0, 1), (1, 2), (2, 0)]), r"do not converge|did not converge"),
    ("counting", dict(pairs=[(0, 1), (1, 2), (2, 1), (2, 3)]), r"do not converge|did not converge"),
    # Weight exactly 1: never infinite, refused once the changes stop shrinking (not at the round cap).
    ("real", dict(roads=[(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)]), r"did not converge: the changes .* do not shrink"),
    ("real", dict(roads=[(0, 1, 0.5), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 0.5)]),
     r"did not converge: the changes .* do not shrink"),
    ("real", dict(roads=[(0, 1, 2.0), (1, 0, 3.0)]), r"do not converge|did not converge"),
], ids=["count-3-cycle", "count-cycle-off-seed", "real-weight-1", "real-weight-1-off-seed", "real-growing"])
def test_a_sum_over_a_growing_cycle_is_refused_and_not_run_again_until_the_data_changes(net, program, data, message):
    m, Node, road, links = net
    load(m, Node, road, links, 4, **data)
    if program == "counting":
        counting_rules(m, Node)
    else:
        real_rules(m, Node, road)
    with pytest.raises(ValueError, match=message):
        m.flush_and_evaluate()
    derived = "paths" if program == "counting" else "score"
    # The same rules over the same data: a statement reading what they derive is refused at
    # once, not evaluated again; one that reads nothing they derive runs.
    with pytest.raises(RuntimeError, match="not evaluated again"):
        m.con.execute("SELECT count(%s) FROM node" % derived)
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    # Transactions that change nothing the rules read, through m.con and past it: still refused
    # at once, not evaluated again.
    m.con.execute("CREATE TABLE unrelated (x INTEGER)")
    m.con.execute("INSERT INTO unrelated VALUES (1)")
    outside = m.con.raw_connection.cursor()
    outside.execute("INSERT INTO unrelated VALUES (2)")
    outside.execute("SELECT count(*) FROM node").fetchall()
    with pytest.raises(RuntimeError, match="not evaluated again"):
        m.con.execute("SELECT count(%s) FROM node" % derived)
    # A row more in what the rules read, the cycles kept: evaluated again, and refused again.
    table = ROAD if program == "real" else "rel_node_links_to_node"
    columns = len(outside.execute(f"DESCRIBE {table}").fetchall())
    outside.execute(f"INSERT INTO {table} VALUES (0, 3{', 0.25' if columns == 3 else ''})")
    with pytest.raises(RuntimeError, match=message) as caught:
        m.con.execute("SELECT count(%s) FROM node" % derived)
    assert "not evaluated again" not in str(caught.value)
    with pytest.raises(RuntimeError, match="not evaluated again"):
        m.con.execute("SELECT count(%s) FROM node" % derived)
    # A changed table: evaluated again, and now it converges (the cycles are gone).
    m.con.execute(f"DELETE FROM {ROAD}")
    m.con.execute("DELETE FROM rel_node_links_to_node")
    assert m.con.execute("SELECT count(*) FROM node").fetchall() == [(4,)]


@pytest.mark.parametrize("roads", [
    [(0, 1, 0.5), (1, 2, 0.4), (2, 1, 0.3), (2, 3, 0.9), (3, 0, 0.2)],
    # Weights above 1 on a cycle whose product is below 1: the changes shrink only every other round.
    [(0, 1, 1.0), (1, 2, 3.0), (2, 1, 0.2), (2, 3, 0.5)],
    # A long cycle just below weight 1: slow, but converging.
    [(0, 1, 1.0), (1, 2, 0.9), (2, 3, 1.0), (3, 4, 1.0), (4, 1, 0.8)],
], ids=["shrinking", "uneven", "slow"])
def test_a_real_sum_over_a_shrinking_cycle_converges_to_the_linear_solution(net, roads):
    m, Node, road, links = net
    load(m, Node, road, links, 5, roads=roads)
    real_rules(m, Node, road)
    got = scores(m, Node)
    # x = seed + W^T x over the nodes a road or the seed gives a value.
    size = 5
    weights = np.zeros((size, size))
    for a, b, w in roads:
        weights[b, a] += w
    seed = np.zeros(size)
    seed[0] = 1.0
    expected = np.linalg.solve(np.eye(size) - weights, seed)
    assert sorted(got) == sorted({0} | {b for _, b, _ in roads})
    assert all(got[k] == pytest.approx(expected[k], rel=1e-4) for k in got)


@pytest.mark.parametrize("value", ["0", "-3", "'0'"])
def test_a_fixpoint_cap_below_one_is_refused_where_it_is_set(net, value):
    m, *_ = net
    before = m.con.execute("SELECT current_setting('sovra_max_fixpoint_iterations')").fetchone()[0]
    with pytest.raises(ValueError, match=r"SET sovra_max_fixpoint_iterations = .*must be 1 or more"):
        m.con.execute(f"SET sovra_max_fixpoint_iterations = {value}")
    assert m.con.execute("SELECT current_setting('sovra_max_fixpoint_iterations')").fetchone()[0] == before
    m.con.execute("SET sovra_max_fixpoint_iterations = 50")
    assert m.con.execute("SELECT current_setting('sovra_max_fixpoint_iterations')").fetchone()[0] == 50


def test_a_rule_the_engine_refuses_is_named_as_written(net):
    m, Node, road, links = net
    load(m, Node, road, links, 3, pairs=[(0, 1)])
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    # A head variable the body does not bind is refused where the rule is stated.
    with pytest.raises(ValueError) as caught:
        m.where(y.links_to(z)).define(x.links_to(y))
    text = str(caught.value)
    assert "where(" in text and ".define(" in text and "m.where(y.links_to(z)).define(x.links_to(y))" in text
    assert m.datalog_rules == []
    import re

    assert not re.search(r"rule_\d{6,}", text)


def test_a_cut_message_ends_on_a_whole_character(sovra_con):
    import duckdb

    name = "a" + "\u00e9" * 40
    text = "[22,r,,[5," + name + "]]"
    with pytest.raises(duckdb.Error) as caught:
        sovra_con.execute("SELECT sovra_register_datalog_rule('r', ?)", [text]).fetchall()
    message = str(caught.value)
    message.encode("utf-8")
    assert "\ufffd" not in message


# --- path searches: zero hops, early stops, caps, interrupts ----------------------------------


@pytest.fixture
def items(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("walk_limits")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:tag}")
    m.Relationship(f"{Item} connected to {Item}")
    yield m, Item
    m.con.close()


@pytest.mark.parametrize("bounds", [(0, 1), (0, 2)])
def test_a_node_without_edges_walks_zero_hops(items, bounds):
    m, Item = items
    nodes, edges = [1, 2, 3, 9], [(1, 2), (2, 3)]
    m.define(Item.new(id=m.data(pd.DataFrame({"id": nodes})).id))
    f = m.data(pd.DataFrame({"s": [a for a, _ in edges], "t": [b for _, b in edges]}))
    m.define(Item.connected_to(Item.lookup(id=f.s), Item.lookup(id=f.t)))
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(*bounds), b).all_paths()
    frame = m.select(u.id, b.id, p.path_id, p.length).to_df()
    got = sorted({(int(r[0]), int(r[1]), int(r[3])) for r in frame.itertuples(index=False, name=None)})
    expected = [(n, n, 0) for n in nodes]
    if bounds[1] >= 1:
        expected += [(a, c, 1) for a, c in edges]
    if bounds[1] >= 2:
        expected += [(1, 3, 2)]
    assert got == sorted(expected)


def complete_graph_sql(nodes):
    return f"SELECT a::VARCHAR, b::VARCHAR, 'w' FROM range({nodes}) s(a), range({nodes}) t(b) WHERE a <> b"


@pytest.mark.parametrize("selector, restrictor, k", [
    ("ANY_SHORTEST", "ACYCLIC", 0),
    ("ALL_SHORTEST", "TRAIL", 0),
    ("SHORTEST_K", "ACYCLIC", 2),
    ("ANY", "SIMPLE", 0),
])
def test_shortest_selectors_stop_once_their_answers_are_known(sovra_con, selector, restrictor, k):
    """On a complete digraph of 11 nodes each answer is one edge (or, for k = 2, one edge and one detour)."""
    rows = sovra_con.execute(
        "SELECT dst, length FROM sovra_rpq_walk('(`w`)+', ?, ?, ?, ?, ['0']) ORDER BY dst, length",
        [complete_graph_sql(11), selector, k, restrictor]).fetchall()
    others = [str(n) for n in range(1, 11)]
    back = {"TRAIL": [("0", 2)] * 10, "SIMPLE": [("0", 2)], "ACYCLIC": []}[restrictor]
    if selector == "SHORTEST_K":
        # Per destination: the edge, then the 9 detours of two hops; two kept.
        expected = sorted([(d, 1) for d in others] + [(d, 2) for d in others])
    else:
        expected = sorted([(d, 1) for d in others] + back)
    assert rows == expected


def test_a_search_past_its_cap_stops_with_a_clear_error(sovra_con):
    import duckdb

    sovra_con.execute("SET sovra_rpq_max_paths = 200000")
    with pytest.raises(duckdb.Error, match=r"was stopped|more than"):
        sovra_con.execute("SELECT count(*) FROM sovra_rpq_walk('(`w`)+', ?, 'SHORTEST_K_GROUPS', 100, 'TRAIL', "
                          "['0'])", [complete_graph_sql(12)]).fetchall()


def test_interrupt_stops_a_running_path_search(items):
    import duckdb

    m, Item = items
    outcome = {}

    def run():
        try:
            m.con.execute("SELECT count(*) FROM sovra_rpq_walk('(`w`)+', ?, 'ANY_K', 100000000000, 'TRAIL', ['0'])",
                          [complete_graph_sql(12)]).fetchall()
            outcome["result"] = "finished"
        except duckdb.Error as exc:
            outcome["result"] = str(exc)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(0.2)  # the search alone runs for seconds before its memory cap stops it
    # An interrupt that comes before the search has started (a busy machine) stops
    # nothing yet: interrupt until the call returns, as a user pressing Ctrl-C again would.
    deadline = time.monotonic() + 60
    while worker.is_alive() and time.monotonic() < deadline:
        m.con.interrupt()
        worker.join(0.2)
    assert not worker.is_alive()
    assert "interrupted" in outcome["result"].lower()

