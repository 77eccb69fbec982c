"""A graph over a relationship, built as the guide shows, answers over the edges that exist after any write.

The edge concept is derived from the relationship by a rule; a DELETE or an UPDATE of the
relationship's rows through ``m.con`` takes the derived edges with it. The oracle is NetworkX over
the relationship's table read with plain SQL.
"""

import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Model, String
from kelvo_duckdb.reasoners.graph import Graph

FOLLOWS = [("ann", "bo"), ("bo", "cy"), ("cy", "ann"), ("dee", "ann"), ("bo", "dee"), ("eve", "cy"),
           ("ann", "eve"), ("cy", "dee"), ("dee", "bo")]
HANDLES = sorted({h for pair in FOLLOWS for h in pair})
TABLE = "rel_person_followee_person"


def _guide_graph(stated=()):
    m = Model()
    Person = m.Concept("Person", identify_by={"handle": String})
    follows = m.Relationship(f"{Person} follows {Person:followee}")
    m.define(*[Person.new(handle=h) for h in HANDLES])
    pairs = m.data(pd.DataFrame(FOLLOWS, columns=["a", "b"]))
    m.define(follows(Person.lookup(handle=pairs.a), Person.lookup(handle=pairs.b)))
    Follow = m.Concept("Follow", identify_by={"src_handle": String, "dst_handle": String})
    m.Property(f"{Follow} has source {Person:src}")
    m.Property(f"{Follow} has target {Person:dst}")
    m.define(*[Follow.new(src_handle=s, dst_handle=d, src=Person.lookup(handle=s), dst=Person.lookup(handle=d))
               for s, d in stated])
    a, b = Person.ref(), Person.ref()
    m.where(follows(a, b)).define(Follow.new(src_handle=a.handle, dst_handle=b.handle, src=a, dst=b))
    g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Follow,
              edge_src_relationship=Follow.src, edge_dst_relationship=Follow.dst)
    return m, g, Follow, Person


def _oracle(m):
    edges = m.con.raw_connection.cursor().execute("SELECT source_id, target_id FROM " + TABLE).fetchall()
    graph = nx.DiGraph(edges)
    graph.add_nodes_from(HANDLES)
    return edges, graph


WRITES = {
    "delete one": ["DELETE FROM " + TABLE + " WHERE source_id = 'ann' AND target_id = 'bo'"],
    "delete several": ["DELETE FROM " + TABLE + " WHERE target_id = 'ann'"],
    "move an edge": ["UPDATE " + TABLE + " SET target_id = 'eve' WHERE source_id = 'bo' AND target_id = 'cy'"],
    "delete then put back": ["DELETE FROM " + TABLE + " WHERE source_id = 'cy'",
                             "INSERT INTO " + TABLE + " VALUES ('cy', 'ann')"],
    "delete every edge": ["DELETE FROM " + TABLE],
}


@pytest.mark.parametrize("write", sorted(WRITES))
def test_edges_and_pagerank_follow_deletes_and_updates(write):
    m, g, Follow, Person = _guide_graph()
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(FOLLOWS)
    for statement in WRITES[write]:
        m.con.execute(statement)
    edges, oracle = _oracle(m)
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(edges)
    f = Follow.ref()
    derived = m.select(f.src_handle, f.dst_handle).to_df()
    assert sorted(map(tuple, derived.values.tolist())) == sorted(edges)
    if edges:
        ranks = dict(g.pagerank().to_df().values.tolist())
        for node, value in nx.pagerank(oracle).items():
            assert abs(ranks[node] - value) < 1e-6


def test_an_entity_stated_as_a_fact_stays_when_the_rule_no_longer_derives_it():
    m, g, Follow, Person = _guide_graph()
    # Stated as a fact before the rule derived it: the rule did not create it, so it stays.
    m.con.execute("INSERT INTO follow (src_handle, dst_handle, src_id, dst_id) VALUES ('eve', 'bo', 'eve', 'bo')")
    m.con.execute("INSERT INTO " + TABLE + " VALUES ('eve', 'bo')")
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(FOLLOWS) + 1
    m.con.execute("DELETE FROM " + TABLE + " WHERE source_id = 'eve'")
    # (eve, cy) was the rule's and left with its relationship row; (eve, bo) was a fact.
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(FOLLOWS)
    kept = m.con.raw_connection.cursor().execute("SELECT src_handle, dst_handle FROM follow WHERE src_handle = 'eve'").fetchall()
    assert kept == [("eve", "bo")]


@pytest.mark.parametrize("others", [False, True], ids=["its only rule", "another rule creates follows too"])
def test_dropping_the_rule_takes_the_entities_it_created_and_keeps_the_facts(others):
    # Stated before the rule: (ann, bo) the rule derives too, (eve, bo) it does not; both stay.
    m, g, Follow, Person = _guide_graph(stated=[("ann", "bo"), ("eve", "bo")])
    if others:
        likes = m.Relationship(f"{Person} likes {Person:liked}")
        m.con.execute("INSERT INTO rel_person_liked_person VALUES ('ann', 'cy'), ('bo', 'ann')")
        a, b = Person.ref(), Person.ref()
        m.where(likes(a, b)).define(Follow.new(src_handle=a.handle, dst_handle=b.handle, src=a, dst=b))
    assert int(g.num_edges().to_df().iloc[0, 0]) > len(FOLLOWS)
    m.drop_rule(m.datalog_rules[0])
    plain = m.con.raw_connection.cursor()
    kept = [("ann", "bo"), ("eve", "bo")]
    if others:
        kept += plain.execute("SELECT source_id, target_id FROM rel_person_liked_person").fetchall()
    if not others:
        # Gone as drop_rule returns; the other rule's entities are created again by the next evaluation.
        assert sorted(plain.execute("SELECT src_handle, dst_handle FROM follow").fetchall()) == kept
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(set(kept))
    f = Follow.ref()
    assert sorted(map(tuple, m.select(f.src_handle, f.dst_handle).to_df().values.tolist())) == sorted(set(kept))
    assert sorted(plain.execute("SELECT src_handle, dst_handle FROM follow").fetchall()) == sorted(set(kept))


def _from_a_frame(m, pairs):
    m.con.register("links", pd.DataFrame(pairs, columns=["s", "t"]))
    try:
        answer = m.con.execute("INSERT INTO " + TABLE + " (source_id, target_id) SELECT s, t FROM links").fetchall()
    finally:
        m.con.unregister("links")
    assert answer == [(len(pairs),)]


def _on_a_second_connection(m, pairs):
    other = m.con.raw_connection.cursor()
    other.executemany("INSERT INTO " + TABLE + " VALUES (?, ?)", [list(p) for p in pairs])
    other.close()


def _with_duckdbs_appender(m, pairs):
    other = m.con.raw_connection.cursor()
    other.append(TABLE, pd.DataFrame(pairs, columns=["source_id", "target_id"]))
    other.close()


# Each case: the writes in order, each (how it is written, the pairs it adds).
MIXED_WRITES = {
    "a frame, then a second connection": [(_from_a_frame, [("ann", "cy"), ("eve", "bo")]),
                                          (_on_a_second_connection, [("bo", "ann")])],
    "the appender, then a frame": [(_with_duckdbs_appender, [("eve", "dee"), ("dee", "cy")]),
                                   (_from_a_frame, [("cy", "eve")])],
    "a frame between two outside writes": [(_on_a_second_connection, [("cy", "bo")]),
                                           (_from_a_frame, [("bo", "eve"), ("eve", "ann")]),
                                           (_with_duckdbs_appender, [("ann", "dee")])],
}


@pytest.mark.parametrize("writes", list(MIXED_WRITES.values()), ids=list(MIXED_WRITES))
def test_every_answer_follows_frame_writes_and_writes_from_outside(writes):
    """Pairs written from a frame through ``m.con`` and pairs written where the wrapper does not see
    them (another connection, DuckDB's appender): after each write the graph's edge count and PageRank,
    the rule's derived edges and a query over the relationship answer NetworkX and plain SQL."""
    m, g, Follow, Person = _guide_graph()
    a, b = Person.ref(), Person.ref()
    for write, pairs in writes:
        # Every answer warmed before the write, so a kept one is what would answer after it.
        g.num_edges().to_df()
        g.pagerank().to_df()
        m.where(a.followee(b)).select(a.handle, b.handle).to_df()
        write(m, pairs)
        edges, oracle = _oracle(m)
        assert int(g.num_edges().to_df().iloc[0, 0]) == len(edges), write.__name__
        ranks = dict(g.pagerank().to_df().values.tolist())
        for node, value in nx.pagerank(oracle).items():
            assert abs(ranks[node] - value) < 1e-6, (write.__name__, node)
        f = Follow.ref()
        derived = m.select(f.src_handle, f.dst_handle).to_df()
        assert sorted(map(tuple, derived.values.tolist())) == sorted(edges), write.__name__
        linked = m.where(a.followee(b)).select(a.handle, b.handle).to_df()
        assert sorted(map(tuple, linked.values.tolist())) == sorted(edges), write.__name__
