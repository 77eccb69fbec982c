"""Procedures: writes, loops reaching their fixpoints, scope, transactions and bad input."""

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.types import Integer, String

EDGES = [(0, 1), (1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (2, 7)]


@pytest.fixture
def graph():
    m = Model("procedure_graph")
    Node = m.Concept("Node", identify_by={"nid": Integer})
    Node.label = m.Property(f"{Node} labelled {String:label}")
    Node.edge = m.Relationship(f"{Node} links to {Node:edge}")
    Node.reached = m.Relationship(f"{Node} is reached")
    m.define(*[Node.new(nid=i, label="n%d" % i) for i in range(9)])
    for a, b in EDGES:
        m.define(Node.edge(Node.new(nid=a), Node.new(nid=b)))
    return m, Node


def _reachable_sql(start):
    return (
        "WITH RECURSIVE r(nid) AS (SELECT " + str(start) + " UNION "
        "SELECT e.target_id FROM rel_node_edge_node e JOIN r ON e.source_id = r.nid) SELECT nid FROM r"
    )


def _rows(model, sql):
    return sorted(r[0] for r in model.con.execute(sql).fetchall())


def _temporary_tables(model):
    return model.con.execute("SELECT table_name FROM duckdb_tables() WHERE temporary").fetchall()


@pytest.mark.parametrize("start", [0, 4, 8])
def test_frontier_loop_reaches_the_fixpoint(graph, start):
    m, Node = graph
    n, k = Node.ref("n"), Node.ref("k")
    with m.procedure(Node.reached) as p:
        Node.frontier = m.Relationship(f"{Node} is on the frontier")
        Node.fresh = m.Relationship(f"{Node} is fresh")
        Rounds = m.Property(f"rounds {Integer:r}")
        p.assign(Rounds(0))
        p.assign(Node.reached(n, True), n.nid == start)
        p.assign(Node.frontier(n, True), n.nid == start)
        with p.loop():
            p.assign(Node.fresh(k, True), Node.frontier(n), n.edge(k), not_(Node.reached(k)))
            p.with_arity(0).upsert(Node.reached(k, True), Node.fresh(k))
            p.assign(Node.frontier(k, True), Node.fresh(k))
            p.assign(Rounds(Rounds + 1))
            p.break_if(Node.frontier(n), empty=True)
    reached = sorted(m.where(Node.reached(n)).select(n.nid.alias("nid")).to_df()["nid"])
    assert reached == _rows(m, _reachable_sql(start))
    rounds = m.con.execute("SELECT r FROM _procsingleton").fetchone()[0]
    longest = {0: 4, 4: 3, 8: 1}[start]  # BFS depth + the round that finds nothing new
    assert rounds == longest
    assert _temporary_tables(m) == []


def test_bridge_relation_loop_computes_the_transitive_closure(graph):
    m, Node = graph
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    with m.procedure() as p:
        Node.path = m.Relationship(f"{Node} reaches {Node:path}")
        Size = m.Property(f"size {Integer:size}")
        Before = m.Property(f"before {Integer:before}")
        p.assign(Node.path(a, b), a.edge(b))
        p.assign(Size(0))
        with p.loop():
            p.assign(Before(Size))
            p.with_arity(0).upsert(Node.path(a, c), a.path(b), b.edge(c))
            p.raw_sql("UPDATE _procsingleton SET size = (SELECT count(*) FROM rel_node_path_node);")
            p.break_if(Size == Before)
    closure = (
        "WITH RECURSIVE t(s, d) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
        "SELECT t.s, e.target_id FROM t JOIN rel_node_edge_node e ON e.source_id = t.d) SELECT s, d FROM t"
    )
    got = sorted(m.con.execute("SELECT source_id, target_id FROM rel_node_path_node").fetchall())
    assert got == sorted(m.con.execute(closure).fetchall())


def test_assign_overwrites_and_upsert_merges_a_scalar_column(graph):
    m, Node = graph
    n = Node.ref("n")
    with m.procedure(Node.label) as p:
        p.with_arity(1).upsert(Node.label(n, "small"), n.nid < 2)
    assert _rows(m, "SELECT label FROM node WHERE nid >= 2") == ["n%d" % i for i in range(2, 9)]
    with m.procedure(Node.label) as p:
        p.assign(Node.label(n, "big"), n.nid > 6)
    assert m.con.execute("SELECT nid, label FROM node WHERE label IS NOT NULL ORDER BY nid").fetchall() == [
        (7, "big"), (8, "big")]


def test_foreign_key_on_the_target_is_written_on_the_target_rows():
    from kelvo_duckdb.property import ForeignKey

    m = Model("procedure_fk")
    Team = m.Concept("Team", identify_by={"tid": Integer})
    Player = m.Concept("Player", identify_by={"pid": Integer})
    Team.players = m.Relationship(f"{Team} fields {Player:players}", mapped_to=ForeignKey("team_ref"))
    m.define(*[Team.new(tid=i) for i in range(2)], *[Player.new(pid=j) for j in range(4)])
    t, pl = Team.ref("t"), Player.ref("pl")
    with m.procedure(Team.players) as p:
        p.assign(Team.players(t, pl), ((t.tid == 0) & (pl.pid < 2)) | ((t.tid == 1) & (pl.pid >= 2)))
    expected = [(0, 0), (0, 1), (1, 2), (1, 3)]
    assert m.con.execute("SELECT team_ref, pid FROM player ORDER BY pid").fetchall() == expected
    answer = m.where(Team.players(t, pl)).select(t.tid.alias("t"), pl.pid.alias("p")).to_df()
    assert sorted(map(tuple, answer.values.tolist())) == expected
    with m.procedure(Team.players) as p:
        p.empty(Team.players)
    assert m.con.execute("SELECT count(team_ref) FROM player").fetchone()[0] == 0


def test_a_failing_write_rolls_back_and_several_values_for_one_key_raise(graph):
    m, Node = graph
    n, k = Node.ref("n"), Node.ref("k")
    before = _rows(m, "SELECT label FROM node")
    with m.procedure(Node.label) as p:
        with pytest.raises(Exception, match="several values for one key"):
            p.assign(Node.label(n, k.label), n.edge(k))  # node 2 links to 3 and 7
        with pytest.raises(Exception):
            p.raw_sql(["UPDATE node SET label = 'gone'", "SELECT * FROM no_such_table"])
    assert _rows(m, "SELECT label FROM node") == before
    assert _temporary_tables(m) == []


def test_scope_and_loop_misuse_are_refused_before_anything_runs(graph):
    m, Node = graph
    n = Node.ref("n")
    with m.procedure() as p:
        with pytest.raises(ValueError, match="^Relation 'reached' is neither a procedure output"):
            p.assign(Node.reached(n, True))
        with pytest.raises(ValueError, match="may only be called inside"):
            p.break_if(Node.reached(n))
        with pytest.raises(ValueError, match="recorded no p.break_if"):
            with p.loop():
                p.raw_sql("UPDATE node SET label = 'looped'")
        with pytest.raises(ValueError, match="Unsupported arity 1"):
            p.assign(Node.reached(n))
    assert "looped" not in _rows(m, "SELECT label FROM node")
    assert "Concept" not in m.__dict__ and "Property" not in m.__dict__


def test_loop_without_convergence_stops_at_the_limit(graph, monkeypatch):
    from kelvo_duckdb import procedural

    m, Node = graph
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 5)
    with m.procedure() as p:
        Count = m.Property(f"count {Integer:c}")
        p.assign(Count(0))
        with pytest.raises(RuntimeError, match="within 5 iterations"):
            with p.loop():
                p.assign(Count(Count + 1))
                p.break_if(Count > 100)
    assert m.con.execute("SELECT c FROM _procsingleton").fetchone()[0] == 5


@pytest.mark.parametrize("step", [3, 4, 20])
def test_a_count_over_no_rows_is_zero_and_ends_the_loop(graph, step, monkeypatch):
    from kelvo_duckdb import procedural
    from kelvo_duckdb.std import aggregates as agg

    m, Node = graph
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 50)  # a loop that never ends fails fast
    n = Node.ref("n")
    with m.procedure() as p:
        Rounds = m.Property(f"rounds {Integer:r}")
        Left = m.Property(f"left {Integer:left}")
        Largest = m.Property(f"largest {Integer:largest}")
        p.assign(Rounds(0))
        with p.loop():
            p.assign(Rounds(Rounds + 1))
            # The nodes past this round's mark: none once the mark passes the largest key.
            p.assign(Left(agg.count(n)), n.nid > Rounds * step)
            p.assign(Largest(agg.max(n.nid)), n.nid > Rounds * step)
            p.break_if(Left == 0)
    rounds = 1
    while m.con.execute("SELECT count(*) FROM node WHERE nid > ?", [rounds * step]).fetchone()[0]:
        rounds += 1
    # The last round counted nothing: 0, not missing; the largest of nothing is missing.
    assert m.con.execute("SELECT r, \"left\", largest FROM _procsingleton").fetchone() == (rounds, 0, None)
