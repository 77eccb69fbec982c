"""Recursive relations kept in incremental views (``model.enable_fivm_bridge``).

Which relations leave the rule engine, and what the bridged relations hold
after an evaluation pass: the oracle is recursive SQL or a hand computation
over the base tables, never the package's compiler.
"""

import math
import random
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String, not_
from kelvo_duckdb.compiler.datalog_fivm_bridge import (
    _fivm_property_view_name,
    _fivm_view_name,
    _pk_property,
    get_fivm_eligible_relations,
)
from kelvo_duckdb.compiler.main import query_tree
from kelvo_duckdb.fivm import fivm_bulk_load
from kelvo_duckdb.std import aggregates as agg
from node_facts import load

LINKS = "rel_node_links_to_node"
CHILD = "rel_node_child_of_node"
ROAD = "rel_node_road_to_at_node"
REACHES = "rel_node_reaches_node"


@pytest.fixture
def g(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("fivm_bridge")
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    for prop in ("dist", "prob", "best"):
        m.Property(f"{Node} has {Float:{prop}}")
    m.Property(f"{Node} has {Integer:paths}")
    rels = {
        "links": m.Relationship(f"{Node} links to {Node}"),
        "reaches": m.Relationship(f"{Node} reaches {Node}"),
        "child_of": m.Relationship(f"{Node} child of {Node}"),
        "other": m.Relationship(f"{Node} other {Node}"),
        "road": m.Relationship(f"{Node} road to {Node} at {Float:length}"),
    }
    yield m, Node, rels
    m.con.close()


def random_pairs(nodes, count, seed, acyclic=False):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < count:
        a, b = rng.randrange(nodes), rng.randrange(nodes)
        if acyclic:
            if a == b:
                continue
            a, b = min(a, b), max(a, b)
        pairs.add((a, b))
    return sorted(pairs)


def sql_rows(m, sql):
    return sorted(tuple(r) for r in m.con.execute(sql).fetchall())


def plain_rows(m, sql):
    """An oracle's rows: plain SQL over the base tables on DuckDB's own connection, past the model's."""
    return sorted(tuple(r) for r in m.con.raw_connection.execute(sql).fetchall())


def shortest_distance_rules(m, Node, rels, start=0):
    """Rules for each node's shortest distance from ``start`` over the roads, and their oracle: a recursive
    query over the node and road tables."""
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.where(n.id == start).define(n.dist(0.0))
    m.where(rels["road"](p, n, w)).define(n.dist(agg.min(p.dist + w)))
    return (f"WITH RECURSIVE d(id, v) AS (SELECT id, 0.0::DOUBLE FROM node WHERE id = {start} UNION ALL "
            f"SELECT r.target_id, d.v + r.length FROM d JOIN {ROAD} r ON r.source_id = d.id "
            f"JOIN node t ON t.id = r.target_id) SELECT id, min(v) FROM d GROUP BY id")


def distances(m, Node):
    """Each node's distance as the model answers it, the nodes without one left out."""
    q = Node.ref("q")
    frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
    return {i: d for i, d in frame.itertuples(index=False, name=None) if not pd.isna(d)}


def closure_sql(*base_tables):
    """Pairs of a base table, extended on the left by links."""
    base = " UNION ".join(f"SELECT source_id, target_id FROM {t}" for t in base_tables)
    return (f"WITH RECURSIVE r(s, t) AS ({base} "
            f"UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s) SELECT s, t FROM r")


def reaches_rows(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    return sorted(m.where(a.reaches(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None))


# --- eligibility -----------------------------------------------------------------------


def closure_rules(m, Node, rels):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))


def both_linear(m, Node, rels):
    closure_rules(m, Node, rels)
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.reaches(y), y.links_to(z)).define(x.reaches(z))


def mutual(m, Node, rels):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.other(z)).define(x.reaches(z))
    m.where(x.reaches(y)).define(x.other(y))


def not_recursive(m, Node, rels):
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.links_to(y)).define(x.reaches(y))


def read_under_negation(m, Node, rels):
    closure_rules(m, Node, rels)
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.links_to(y), not_(y.reaches(x))).define(x.other(y))


def over_a_derived_relation(m, Node, rels):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.child_of(y)).define(x.other(y))
    m.where(x.other(y)).define(x.reaches(y))
    m.where(x.other(y), y.reaches(z)).define(x.reaches(z))


def shortest(semiring_rule, base=lambda n: n.id == 0, seed=0.0):
    def program(m, Node, rels):
        p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
        m.where(base(n)).define(n.dist(seed(n) if callable(seed) else seed))
        m.where(rels["road"](p, n, w)).define(n.dist(semiring_rule(p, w)))
    return program


@pytest.mark.parametrize("program, enabled, expected", [
    (closure_rules, True, {"reaches"}),
    (closure_rules, False, set()),
    (both_linear, True, set()),
    (mutual, True, set()),
    (not_recursive, True, set()),
    (read_under_negation, True, set()),
    (over_a_derived_relation, True, set()),
    (shortest(lambda p, w: agg.min(p.dist + w)), True, {"dist"}),
    (shortest(lambda p, w: agg.sum(p.dist * w), seed=1.0), True, {"dist"}),
    (shortest(lambda p, w: agg.max(p.dist * w), seed=1.0), True, set()),
    (shortest(lambda p, w: agg.min(p.dist + w), base=lambda n: n.id >= 0), True, set()),
    (shortest(lambda p, w: agg.min(p.dist + w), seed=lambda n: n.id * 0.5), True, set()),
], ids=["closure", "switched-off", "two-recursive-rules", "mutual-recursion", "not-recursive", "negated-reader", "reads-derived",
        "tropical", "real", "viterbi", "base-rule-without-key", "computed-seed"])
def test_eligible_relations(g, program, enabled, expected):
    m, Node, rels = g
    m.enable_fivm_bridge = enabled
    program(m, Node, rels)
    first = get_fivm_eligible_relations(m)
    if any(r.head_aggregate for r in m.datalog_rules):
        from kelvo_duckdb.compiler.datalog_compiler import infer_semirings_and_verify_stratification

        infer_semirings_and_verify_stratification(m)
        first = get_fivm_eligible_relations(m)
    assert {p.name.replace("links_to", "") for p in first} == expected
    assert get_fivm_eligible_relations(m) == first


# --- Boolean relationship bridge --------------------------------------------------------


@pytest.mark.parametrize("links", [random_pairs(20, 40, 1), random_pairs(20, 35, 2, acyclic=True),
                                   [(i, i + 1) for i in range(15)]], ids=["cyclic", "dag", "chain"])
def test_bridged_reachability_equals_recursive_sql(g, links):
    m, Node, rels = g
    load(m, Node, rels, 20, links=links)
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    assert m._fivm_bridge_registered == {_fivm_view_name(REACHES)}
    assert m.con.execute("SELECT count(*) FROM sovra_datalog_dependencies()").fetchone()[0] == 0


def test_a_later_pass_copies_the_view_back_without_registering_it_again(g):
    m, Node, rels = g
    load(m, Node, rels, 6, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == [(0, 1), (0, 2), (1, 2)]
    # A row reaching the view between passes (as a propagated write does) shows
    # after the next pass; a fresh registration would not know it.
    m.con.execute("SELECT sovra_fivm_propagate(?, ?, 1, ['2', '3'], 'true')", [_fivm_view_name(REACHES), LINKS]).fetchall()
    m.datalog_dirty = True
    assert reaches_rows(m, Node) == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def test_a_changed_rule_set_recreates_and_refills_the_view(g):
    m, Node, rels = g
    load(m, Node, rels, 12, links=[(0, 1), (1, 2), (5, 6)], child_of=[(2, 5), (8, 9)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.child_of(y)).define(x.reaches(y))
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS, CHILD))


# --- weighted property bridge -------------------------------------------------------------


def by_hand(semiring, roads, seeds, nodes):
    edges = {(a, b): w for a, b, w in roads}
    if semiring == "tropical":
        value = dict(seeds)
        for _ in range(nodes + 1):
            for (a, b), w in edges.items():
                if a in value and value[a] + w < value.get(b, math.inf):
                    value[b] = value[a] + w
        return value
    value = {}
    for _ in range(nodes + 2):
        nxt = dict(seeds)
        for (a, b), w in edges.items():
            if a in value:
                nxt[b] = nxt.get(b, 0.0) + value[a] * w
        value = nxt
    return value


@pytest.mark.parametrize("semiring, rule, seeds", [
    ("tropical", lambda p, w: agg.min(p.dist + w), {0: 0.0}),
    ("tropical", lambda p, w: agg.min(p.dist + w), {0: 0.0, 7: 0.25}),
    ("real", lambda p, w: agg.sum(p.dist * w), {0: 1.0}),
    ("real", lambda p, w: agg.sum(p.dist * w), {0: 1.0, 3: 2.0}),
])
def test_bridged_weighted_property_equals_hand_computation(g, semiring, rule, seeds):
    m, Node, rels = g
    rng = random.Random(5)
    nodes = 15
    roads = [(a, b, round(rng.uniform(0.1, 0.9), 2)) for a, b in random_pairs(nodes, 30, 4, acyclic=True)]
    load(m, Node, rels, nodes, roads=roads)
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    for key, constant in seeds.items():
        m.where(n.id == key).define(n.dist(constant))
    m.where(rels["road"](p, n, w)).define(n.dist(rule(p, w)))
    q = Node.ref("q")
    got = {i: d for i, d in m.where(q.id >= 0).select(q.id, q.dist).to_df().itertuples(index=False, name=None)
           if d is not None and not (isinstance(d, float) and math.isnan(d))}
    expected = by_hand(semiring, roads, seeds, nodes)
    assert got.keys() == expected.keys()
    assert all(got[k] == pytest.approx(expected[k], rel=1e-6) for k in got)
    view = _fivm_property_view_name("node", "dist")
    assert m._fivm_weighted_bridge_meta == {ROAD: [{"fivm_name": view, "weight_col": "length"}],
                                            "node": [{"fivm_name": view, "weight_col": None}]}
    assert [e["filter_literal"] for e in m._fivm_base_rule_reseed_meta["node"]] == list(seeds)


# --- names and key references ------------------------------------------------------------


@pytest.mark.parametrize("made, expected", [
    (lambda: _fivm_view_name("edges"), "__fivm__edges"),
    (lambda: _fivm_view_name("Edges"), "__fivm__Edges"),
    (lambda: _fivm_property_view_name("Node", "dist"), "__fivm__Node__dist"),
])
def test_view_names(made, expected):
    assert made() == expected


@pytest.mark.parametrize("identify_by, field", [({"code": String, "region": String}, "code"), (None, "id")])
def test_key_reference_is_the_first_identity_field(sovra_model, identify_by, field):
    Thing = sovra_model.Concept("Thing", identify_by=identify_by) if identify_by else sovra_model.Concept("Thing")
    ref = Thing.ref("t")
    key = _pk_property(ref)
    assert key.name == field and key.concept_ref is ref


@pytest.mark.parametrize("semiring, rule", [
    ("tropical", lambda p, w: agg.min(p.dist + w)),
    ("real", lambda p, w: agg.sum(p.dist * w)),
])
def test_a_base_rule_fills_keys_the_view_did_not_give_once(g, semiring, rule):
    m, Node, rels = g
    load(m, Node, rels, 4, roads=[(0, 1, 0.5), (1, 2, 0.5)])
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.where(n.id == 0).define(n.dist(2.0))
    m.where(n.id == 9).define(n.dist(3.0))
    m.where(rels["road"](p, n, w)).define(n.dist(rule(p, w)))
    q = Node.ref("q")

    def dist():
        frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        return {i: d for i, d in frame.itertuples(index=False, name=None) if not pd.isna(d)}

    first = {0: 2.0, 1: 2.5, 2: 3.0} if semiring == "tropical" else {0: 2.0, 1: 1.0, 2: 0.5}
    assert dist() == pytest.approx(first)
    # Node 9 arrives after the view was seeded: the next pass gives it its constant, once.
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [9]})).id))
    m.con.execute("SELECT 1").fetchall()
    m.datalog_dirty = True
    assert dist() == pytest.approx({**first, 9: 3.0})


@pytest.mark.parametrize("semiring, extra, condition, bridged", [
    ("tropical", lambda p, n, w: [], "true", True),
    ("tropical", lambda p, n, w: [n.id != 4], "r.target_id <> 4", True),
    ("tropical", lambda p, n, w: [p.id != 2, w < 0.7], "d.id <> 2 AND r.length < 0.7", True),
    ("real", lambda p, n, w: [n.id != 4], "r.target_id <> 4", True),
    ("real", lambda p, n, w: [w < 0.7], "r.length < 0.7", True),
    # A member other than a key is in no table the view reads: the rule engine keeps the property.
    ("tropical", lambda p, n, w: [n.label != "x"],
     "r.target_id IN (SELECT id FROM node WHERE label <> 'x')", False),
], ids=["tropical", "tropical-head-key-filtered", "tropical-source-key-and-weight-filtered", "real-head-key-filtered",
        "real-weight-filtered", "tropical-member-filtered"])
def test_a_weighted_rule_with_filters_follows_writes_like_recursive_sql(g, semiring, extra, condition, bridged):
    """The recursive rule's own filters hold in the view, and writes through ``m.con`` reach it: after each,
    the property equals the recursive query over the paths of the roads between nodes. A road through a
    key that is no node (99) is no road until that node is inserted, none once it is deleted, and one
    again once the appender brings it back; a road from a key that is no node (98) leads nowhere until
    that node exists and a road reaches it."""
    m, Node, rels = g
    m.Property(f"{Node} has {String:label}")
    rng = random.Random(31)
    nodes = 12
    roads = [(a, b, round(rng.uniform(0.1, 0.9), 2)) for a, b in random_pairs(nodes, 22, 32, acyclic=True)]
    load(m, Node, rels, nodes, roads=roads)
    m.con.execute("UPDATE node SET label = CASE WHEN id IN (3, 5) THEN 'x' ELSE 'y' END")
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    seed, step, combine = (0.0, "d.v + r.length", "MIN") if semiring == "tropical" else (1.0, "d.v * r.length", "SUM")
    m.where(n.id == 0).define(n.dist(seed))
    combined = agg.min(p.dist + w) if semiring == "tropical" else agg.sum(p.dist * w)
    m.where(rels["road"](p, n, w), *extra(p, n, w)).define(n.dist(combined))
    q = Node.ref("q")
    expected_sql = (f"WITH RECURSIVE d(id, v) AS (SELECT id, {seed}::DOUBLE FROM node WHERE id = 0 UNION ALL "
                    f"SELECT r.target_id, {step} FROM d JOIN {ROAD} r ON r.source_id = d.id "
                    f"JOIN node t ON t.id = r.target_id WHERE {condition}) "
                    f"SELECT id, {combine}(v) FROM d GROUP BY id")
    for write in range(12):
        if write == 11:
            # DuckDB's appender on the model's connection brings node 99 back.
            columns = [row[0] for row in m.con.execute("DESCRIBE node").fetchall()]
            m.con.append("node", pd.DataFrame([{c: 99 if c == "id" else "y" if c == "label" else None
                                                 for c in columns}], columns=columns))
        elif write == 6:
            m.con.execute(f"INSERT INTO {ROAD} VALUES (0, 99, 0.1), (99, 3, 0.1), (98, 5, 0.01)")
        elif write in (7, 9):
            m.con.execute("INSERT INTO node (id, label) VALUES (?, 'y')", [99 if write == 7 else 98])
        elif write == 8:
            m.con.execute("DELETE FROM node WHERE id = 99")
        elif write == 10:
            m.con.execute(f"INSERT INTO {ROAD} VALUES (0, 98, 0.05)")
        elif write == 1:
            m.con.execute(f"INSERT OR IGNORE INTO {ROAD} VALUES (0, 4, 0.15), (4, 9, 0.2), (2, 11, 0.1)")
        elif write == 2:
            m.con.execute(f"UPDATE {ROAD} SET length = 0.8 WHERE source_id = 0")
        elif write == 3:
            m.con.execute(f"DELETE FROM {ROAD} WHERE target_id = 4")
        elif write in (4, 5):
            a = rng.randrange(nodes - 1)
            m.con.execute(f"INSERT OR IGNORE INTO {ROAD} VALUES (?, ?, ?)",
                          [a, rng.randrange(a + 1, nodes), round(rng.uniform(0.1, 0.9), 2)])
        got = {i: d for i, d in m.where(q.id >= 0).select(q.id, q.dist).to_df().itertuples(index=False, name=None)
               if not pd.isna(d)}
        expected = dict(plain_rows(m, expected_sql))
        assert got.keys() == expected.keys(), write
        assert all(got[k] == pytest.approx(expected[k], rel=1e-9) for k in got), write
    view = _fivm_property_view_name("node", "dist")
    weighted = m.__dict__.get("_fivm_weighted_bridge_meta", {})
    # Bridged, the view reads the roads' lengths and the nodes' keys.
    assert weighted == ({ROAD: [{"fivm_name": view, "weight_col": "length"}],
                         "node": [{"fivm_name": view, "weight_col": None}]} if bridged else {})


def _node_row_by_raw_cursor(m, key, present):
    cursor = m.con.raw_connection.cursor()
    cursor.execute("INSERT INTO node (id) VALUES (?)" if present else "DELETE FROM node WHERE id = ?", [key])
    cursor.close()


def _node_row_by_relation_insert(m, key, present):
    columns = [row[0] for row in m.con.raw_connection.execute("DESCRIBE node").fetchall()]
    m.con.raw_connection.from_df(pd.DataFrame([{c: key if c == "id" else None for c in columns}], columns=columns)).insert_into(
        "node")


@pytest.mark.parametrize("writer, present", [(_node_row_by_raw_cursor, True), (_node_row_by_raw_cursor, False),
                                             (_node_row_by_relation_insert, True)],
                         ids=["raw-cursor-insert", "raw-cursor-delete", "relation-insert"])
def test_a_node_written_past_the_wrapper_opens_or_closes_the_roads_through_it(g, writer, present):
    """A node row inserted or deleted where the wrapper does not see it: the next answer of a bridged
    shortest distance takes the roads through that node as there or not, as the recursive query over
    the nodes' roads does."""
    m, Node, rels = g
    load(m, Node, rels, 5, roads=[(0, 1, 0.5), (1, 2, 0.5), (2, 3, 0.5)])
    if not present:
        m.con.execute("INSERT INTO node (id) VALUES (99)")
    m.con.execute(f"INSERT INTO {ROAD} VALUES (0, 99, 0.1), (99, 3, 0.1)")
    oracle = shortest_distance_rules(m, Node, rels)
    assert distances(m, Node) == pytest.approx(dict(plain_rows(m, oracle)))
    writer(m, 99, present)
    expected = dict(plain_rows(m, oracle))
    assert expected[3] == pytest.approx(0.2 if present else 1.5)
    assert distances(m, Node) == pytest.approx(expected)


@pytest.mark.parametrize("update", [
    "UPDATE node SET label = 'no where else' WHERE id = 2",
    "UPDATE node SET label = 'moved where it was', id = 10 WHERE id = 0",
    "UPDATE {road} SET length = CASE WHEN source_id = 7 THEN 9 ELSE 0.05 END WHERE target_id = 2",
    "UPDATE {road} SET length = (SELECT min(length) FROM {road} WHERE source_id = 2) WHERE target_id = 2",
], ids=["label-with-where", "seeded-key-with-where", "weight-case", "weight-from-a-sub-query"])
def test_an_update_whose_set_list_holds_a_where_of_its_own_is_followed(g, update):
    """The word WHERE inside a literal or a sub-query of the SET list is not the statement's condition: the
    write goes through as DuckDB runs it, and the bridged distance follows it as the recursive query does."""
    m, Node, rels = g
    m.Property(f"{Node} has {String:label}")
    load(m, Node, rels, 4, roads=[(0, 1, 0.5), (1, 2, 0.5), (2, 3, 0.5), (0, 2, 2.0)])
    oracle = shortest_distance_rules(m, Node, rels)
    assert distances(m, Node) == pytest.approx(dict(plain_rows(m, oracle)))
    m.con.execute(update.format(road=ROAD))
    assert distances(m, Node) == pytest.approx(dict(plain_rows(m, oracle)))


def test_a_failed_copy_back_leaves_the_relation_as_it_was(g):
    m, Node, rels = g
    load(m, Node, rels, 5, links=[(0, 1), (1, 2)])
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == [(0, 1), (0, 2), (1, 2)]
    # The view is replaced behind the bridge's back by one the join table cannot take.
    m.con.execute("SELECT sovra_create_incremental_view_recursive(?, ?, ?, 'boolean')", [
        _fivm_view_name(REACHES), '"a" BIGINT, "b" BIGINT, "c" BIGINT',
        f"SELECT source_id, target_id, source_id FROM {LINKS}"]).fetchall()
    from kelvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    m.datalog_dirty = True
    with pytest.raises(Exception, match="column"):
        evaluate_datalog_rules(m)
    assert sorted(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {REACHES}").fetchall()) == [
        (0, 1), (0, 2), (1, 2)]


def _multiset(m, sql):
    return Counter(tuple(r) for r in m.con.raw_connection.execute(sql).fetchall())


def _write_edge_delete(m, rng, nodes):
    s, t = m.con.execute(f"SELECT source_id, target_id FROM {LINKS} USING SAMPLE 1 ROWS").fetchone()
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", [s, t])


def _write_edge_insert(m, rng, nodes):
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(nodes), rng.randrange(nodes)])


def _write_edges_insert(m, rng, nodes):
    pairs = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(3)]
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?), (?, ?), (?, ?)", [v for p in pairs for v in p])


def _write_relation_itself(m, rng, nodes):
    m.con.execute(f"DELETE FROM {REACHES} WHERE source_id = ?", [rng.randrange(nodes)])


@pytest.mark.parametrize("first_write", [None, _write_edge_delete, _write_edge_insert, _write_edges_insert,
                                         _write_relation_itself],
                         ids=["query-only", "edge-delete", "edge-insert", "edges-insert", "relation-itself"])
@pytest.mark.parametrize("nodes, edges, seed", [(40, 45, 41), (30, 60, 42)], ids=["sparse", "dense"])
def test_the_first_fill_then_random_writes_equal_recursive_sql_as_multisets(g, first_write, nodes, edges, seed):
    """The first query fills the relation's table from one recursive query and the view from
    the tables; whatever comes first after it, the table keeps its primary key, and after
    every write through ``m.con`` the next query and the table hold the recursive query's
    pairs, each once."""
    m, Node, rels = g
    load(m, Node, rels, nodes, links=random_pairs(nodes, edges, seed))
    definition = m.con.raw_connection.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [REACHES]).fetchone()
    closure_rules(m, Node, rels)
    expected = _multiset(m, closure_sql(LINKS))
    assert Counter(reaches_rows(m, Node)) == expected
    assert _multiset(m, f"SELECT source_id, target_id FROM {REACHES}") == expected
    assert m.con.raw_connection.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [REACHES]).fetchone() == definition
    some = next(iter(expected))
    with pytest.raises(duckdb.ConstraintException):
        m.con.raw_connection.execute(f"INSERT INTO {REACHES} VALUES (?, ?)", list(some))
    rng = random.Random(seed)
    writes = [_write_edge_delete, _write_edge_insert, _write_edge_insert, _write_edges_insert]
    for step in range(12):
        write = first_write if step == 0 and first_write is not None else rng.choice(writes)
        if step == 0 and first_write is None:
            continue
        write(m, rng, nodes)
        expected = _multiset(m, closure_sql(LINKS))
        assert Counter(reaches_rows(m, Node)) == expected, step
        assert _multiset(m, f"SELECT source_id, target_id FROM {REACHES}") == expected, step


@pytest.mark.parametrize("write", [_write_edge_insert, _write_edges_insert, _write_edge_delete],
                         ids=["edge-insert", "edges-insert", "edge-delete"])
def test_after_a_write_copied_from_the_view_the_same_query_again_reads_nothing(g, write):
    """The copy of the view's changes into the relation's table says what it left there, and the data
    version takes that for the table's base: a query run again with no write in between finds the chain
    of transaction numbers unbroken and reads no table, and both answers are the recursive query's."""
    m, Node, rels = g
    load(m, Node, rels, 30, links=random_pairs(30, 40, 7))
    closure_rules(m, Node, rels)
    reaches_rows(m, Node)
    rng = random.Random(write.__name__)
    version = m.con.data_version()
    for step in range(6):
        write(m, rng, 30)
        expected = _multiset(m, closure_sql(LINKS))
        assert Counter(reaches_rows(m, Node)) == expected, step
        reads = version.reads
        assert Counter(reaches_rows(m, Node)) == expected, step
        assert version.reads == reads, step


def _closure_over_nodes_sql():
    """The closure of links whose two ends are nodes, by hand."""
    return (f"WITH RECURSIVE r(s, t) AS (SELECT l.source_id, l.target_id FROM {LINKS} l "
            f"JOIN node a ON a.id = l.source_id JOIN node b ON b.id = l.target_id "
            f"UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN node a ON a.id = l.source_id "
            f"JOIN r ON l.target_id = r.s) SELECT s, t FROM r")


@pytest.mark.parametrize("foreign", [[(90, 0)], [(3, 90)], [(90, 91), (91, 2)], [(3, 90), (90, 0), (4, 90), (90, 5)]],
                         ids=["source", "target", "both", "through"])
def test_links_whose_ends_are_not_nodes_reach_nothing_from_the_first_fill_on(g, foreign):
    """Rows written into the links table by hand with an end that is no node take part in no
    derived pair, in the first query after the rules and after later writes through ``m.con``, as
    the recursive query joining both ends to the nodes gives them (multisets): a link's end that
    becomes a node takes part from then on, and no longer once that node is deleted."""
    m, Node, rels = g
    load(m, Node, rels, 8, links=[(0, 1), (1, 2), (2, 3), (5, 6)])
    m.con.execute(f"INSERT INTO {LINKS} VALUES " + ", ".join("(?, ?)" for _ in foreign),
                  [v for pair in foreign for v in pair])
    closure_rules(m, Node, rels)
    writes = [None, (f"INSERT INTO {LINKS} VALUES (6, 4)", []), ("INSERT INTO node (id) VALUES (?)", [90]),
              ("INSERT INTO node (id) VALUES (?)", [91]), ("DELETE FROM node WHERE id = ?", [90]),
              ("DELETE FROM node WHERE id = ?", [91])]
    for step, write in enumerate(writes):
        if write is not None:
            m.con.execute(*write)
        expected = _multiset(m, _closure_over_nodes_sql())
        assert Counter(reaches_rows(m, Node)) == expected, step
        assert _multiset(m, f"SELECT source_id, target_id FROM {REACHES}") == expected, step


@pytest.mark.parametrize("write", [
    (f"INSERT INTO {LINKS} VALUES (3, 4)", []),
    (f"INSERT INTO {ROAD} VALUES (3, 4, 0.25)", []),
    ("INSERT INTO node (id) VALUES (?)", [90]),
    (f"DELETE FROM {LINKS} WHERE source_id = ?", [1]),
], ids=["link", "road", "node", "link-deleted"])
def test_a_closure_and_a_weighted_property_over_one_concept_follow_writes_and_report_no_failure(g, write):
    """A relationship's closure and a shortest distance kept in views side by side: copying the distance
    into the node table is no write either view misses, so no failure is reported or warned, and after
    writes through ``m.con`` both answers equal the recursive queries over the nodes' links and roads."""
    m, Node, rels = g
    load(m, Node, rels, 8, links=[(0, 1), (1, 2), (2, 3)], roads=[(0, 1, 0.5), (1, 2, 0.5), (2, 3, 0.5)])
    m.con.execute(f"INSERT INTO {LINKS} VALUES (3, 90), (90, 5)")
    m.con.execute(f"INSERT INTO {ROAD} VALUES (3, 90, 0.1), (90, 5, 0.1)")
    closure_rules(m, Node, rels)
    oracle = shortest_distance_rules(m, Node, rels)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for step in range(3):
            if step == 1:
                m.con.execute(*write)
            assert Counter(reaches_rows(m, Node)) == _multiset(m, _closure_over_nodes_sql()), step
            assert distances(m, Node) == pytest.approx(dict(plain_rows(m, oracle))), step
    assert not getattr(m, "fivm_propagation_failures", None)
    assert not [str(x.message) for x in seen if "was not maintained" in str(x.message)]


# --- heads written in the call form, roles named ----------------------------------------


def _member_heads(links, reaches, x, y, z):
    return [(links(x, y), x.other(y)), ((links(x, y), reaches(y, z)), x.other(z))]


def _call_heads(links, reaches, x, y, z):
    return [(links(x, y), reaches(x, y)), ((links(x, y), reaches(y, z)), reaches(x, z))]


@pytest.mark.parametrize("heads", [_member_heads, _call_heads], ids=["member-form", "call-form"])
def test_role_named_closure_is_bridged_in_either_spelling(sovra_extension_path, monkeypatch, heads):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("fivm_bridge_roles")
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node:target}")
    reaches = m.Relationship(f"{Node} reaches {Node:other}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(8))})).id))
    pairs = m.data(pd.DataFrame([(0, 1), (1, 2), (2, 0), (4, 5)], columns=["s", "t"]))
    m.define(links(Node.lookup(id=pairs.s), Node.lookup(id=pairs.t)))
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    for body, head in heads(links, reaches, x, y, z):
        m.where(*(body if isinstance(body, tuple) else (body,))).define(head)

    expected = ("WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_target_node "
                "UNION SELECT l.source_id, r.t FROM rel_node_target_node l JOIN r ON l.target_id = r.s) "
                "SELECT s, t FROM r")

    def closure():
        a, b = Node.ref("a"), Node.ref("b")
        return sorted(m.where(reaches(a, b)).select(a.id, b.id).to_df().itertuples(index=False, name=None))

    assert closure() == plain_rows(m, expected)
    assert m._fivm_bridge_registered == {_fivm_view_name("rel_node_other_node")}
    # A write through the connection reaches the view; the next query shows it.
    m.con.execute("INSERT INTO rel_node_target_node (source_id, target_id) VALUES (5, 6), (2, 4)")
    assert closure() == plain_rows(m, expected)
    assert (0, 6) in closure()
    m.con.close()


def test_writes_through_the_connection_keep_the_bridged_table_equal_to_recursive_sql(g):
    """Each pass copies back only what changed; the relation's table must still hold every
    pair of the closure exactly once, also after a write into that table itself."""
    m, Node, rels = g
    load(m, Node, rels, 30, links=random_pairs(30, 25, 5))
    closure_rules(m, Node, rels)
    rng = random.Random(6)
    for step in range(24):
        if step == 12:
            m.con.execute(f"DELETE FROM {REACHES} WHERE source_id < 10")  # not the rules' doing
        elif step == 18:
            m.con.execute(f"INSERT INTO {REACHES} VALUES (0, 0)")
        elif rng.random() < 0.4:
            s, t = m.con.execute(f"SELECT source_id, target_id FROM {LINKS} USING SAMPLE 1 ROWS").fetchone()
            m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", [s, t])
        else:
            m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(30), rng.randrange(30)])
        expected = plain_rows(m, closure_sql(LINKS))
        assert reaches_rows(m, Node) == expected
        assert sql_rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected


def _short_roads(m, Node, rels):
    x, y, z, w = Node.ref("x"), Node.ref("y"), Node.ref("z"), Float.ref("w")
    m.where(rels["road"](x, y, w), w < 5).define(x.reaches(y))
    m.where(rels["road"](x, y, w), w < 5, y.reaches(z)).define(x.reaches(z))


def _unit_roads_then_links(m, Node, rels):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(rels["road"](x, y, 1.0)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z), x.id != 3).define(x.reaches(z))


@pytest.mark.parametrize("program, base, step", [
    (_short_roads, f"SELECT source_id, target_id FROM {ROAD} WHERE length < 5",
     f"SELECT l.source_id, r.t FROM {ROAD} l JOIN r ON l.target_id = r.s WHERE l.length < 5"),
    (_unit_roads_then_links, f"SELECT source_id, target_id FROM {ROAD} WHERE length = 1.0",
     f"SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s WHERE l.source_id <> 3"),
], ids=["value-filtered-in-both-rules", "value-constant-base-then-links"])
def test_rules_over_a_relationship_with_values_follow_writes(g, program, base, step):
    """A relationship whose rows carry a value, read by the rules through that value: the view's answers after
    each write through ``m.con`` are the recursive query's."""
    m, Node, rels = g
    rng = random.Random(21)
    roads = [(a, b, rng.choice([1.0, 2.5, 7.0])) for a, b in random_pairs(15, 25, 22)]
    load(m, Node, rels, 15, links=random_pairs(15, 12, 23), roads=roads)
    program(m, Node, rels)
    expected_sql = f"WITH RECURSIVE r(s, t) AS ({base} UNION {step}) SELECT s, t FROM r"
    for write in range(7):
        if write:
            if write % 3 == 0:
                m.con.execute(f"DELETE FROM {ROAD} WHERE source_id = ?", [rng.randrange(15)])
            else:
                m.con.execute(f"INSERT OR IGNORE INTO {ROAD} VALUES (?, ?, ?)",
                              [rng.randrange(15), rng.randrange(15), rng.choice([1.0, 4.0, 9.0])])
        assert reaches_rows(m, Node) == plain_rows(m, expected_sql)
    assert m._fivm_bridge_registered == {_fivm_view_name(REACHES)}


# --- the first pass over tables that already hold rows ---------------------------------------


def _linear(x, y, z):
    return [((x.links_to(y),), x.reaches(y)), ((x.links_to(y), y.reaches(z)), x.reaches(z))]


def _filtered_base(x, y, z):
    return [((x.links_to(y), y.id != "b"), x.reaches(y)), ((x.links_to(y), y.reaches(z)), x.reaches(z))]


def _filtered_both(x, y, z):
    return [((x.links_to(y), x.id != y.id, y.id != "b"), x.reaches(y)),
            ((x.links_to(y), y.reaches(z), x.id >= "b"), x.reaches(z))]


def _non_linear(x, y, z):
    return [((x.links_to(y),), x.reaches(y)), ((x.reaches(y), y.reaches(z)), x.reaches(z))]


@pytest.mark.parametrize("program, base, step", [
    (_linear, "SELECT source_id, target_id FROM {links}", ""),
    (_filtered_base, "SELECT source_id, target_id FROM {links} WHERE target_id <> 'b'", ""),
    (_filtered_both, "SELECT source_id, target_id FROM {links} WHERE target_id <> 'b' AND source_id <> target_id",
     " WHERE l.source_id >= 'b'"),
    (_non_linear, "SELECT source_id, target_id FROM {links}", ""),
], ids=["linear", "base-with-a-literal", "both-filtered", "reads-itself-twice"])
def test_rules_defined_over_loaded_tables_then_writes_equal_recursive_sql(sovra_extension_path, monkeypatch,
                                                                           program, base, step):
    """Text keys (quotes included): the view filled on the first query, then kept by writes through ``m.con``."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("fivm_bridge_text")
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": String})
    links_to = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    names = ["a", "b", "o'brien", 'say "hi"', "e", "f", "g", "h"]
    m.define(Node.new(id=m.data(pd.DataFrame({"id": names})).id))
    pairs = [(names[a], names[b]) for a, b in random_pairs(len(names), 12, 11)]
    f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
    m.define(links_to(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    links = LINKS
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    for body, head in program(x, y, z):
        m.where(*body).define(head)
    expected_sql = (f"WITH RECURSIVE r(s, t) AS ({base.format(links=links)} UNION SELECT l.source_id, r.t "
                    f"FROM {links} l JOIN r ON l.target_id = r.s{step}) SELECT s, t FROM r")
    a, b = Node.ref("a"), Node.ref("b")
    view = _fivm_view_name(REACHES)
    rng = random.Random(12)
    for step in range(8):
        if step:
            if step % 3 == 0:
                s, t = m.con.execute(f"SELECT source_id, target_id FROM {links} USING SAMPLE 1 ROWS").fetchone()
                m.con.execute(f"DELETE FROM {links} WHERE source_id = ? AND target_id = ?", [s, t])
            else:
                m.con.execute(f"INSERT OR IGNORE INTO {links} VALUES (?, ?)",
                              [rng.choice(names), rng.choice(names)])
        expected = plain_rows(m, expected_sql)
        got = sorted(m.where(a.reaches(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None))
        assert got == expected
        # The table and the view hold each pair once.
        assert sql_rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected
        assert sql_rows(m, f"SELECT * EXCLUDE (payload) FROM sovra_fivm_view('{view}')") == expected
    m.con.close()


@pytest.mark.parametrize("watched", [False, True], ids=["table-read-by-no-view", "table-read-by-another-view"])
def test_random_writes_keep_the_copied_pairs_equal_to_recursive_sql(g, watched):
    """The copy of a view's changes into its relation's table, with and without another
    incremental view reading that table: after every write through ``m.con`` the table,
    the next query and the other view hold exactly the recursive query's pairs (as multisets)."""
    m, Node, rels = g
    load(m, Node, rels, 25, links=random_pairs(25, 20, 21))
    closure_rules(m, Node, rels)
    expected = plain_rows(m, closure_sql(LINKS))
    assert reaches_rows(m, Node) == expected
    watcher = "reaches_from_low_ids"
    if watched:
        m.con.execute("SELECT sovra_create_incremental_view(?, ?, 'boolean')", [
            watcher, f"SELECT source_id, target_id FROM {REACHES} WHERE source_id < 12"]).fetchall()
        fivm_bulk_load(m.con, watcher, REACHES)
    rng = random.Random(22)
    for step in range(30):
        if rng.random() < 0.35:
            s, t = m.con.execute(f"SELECT source_id, target_id FROM {LINKS} USING SAMPLE 1 ROWS").fetchone()
            m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", [s, t])
        elif step % 7 == 3:
            pairs = [(rng.randrange(25), rng.randrange(25)) for _ in range(3)]
            m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?), (?, ?), (?, ?)",
                          [v for pair in pairs for v in pair])
        else:
            m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (?, ?)", [rng.randrange(25), rng.randrange(25)])
        expected = plain_rows(m, closure_sql(LINKS))
        assert reaches_rows(m, Node) == expected
        assert sql_rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected
        if watched:
            assert sql_rows(m, f"SELECT * EXCLUDE (payload) FROM sovra_fivm_view('{watcher}')") == [
                pair for pair in expected if pair[0] < 12]


@pytest.mark.parametrize("statement", [
    f"MERGE INTO {LINKS} USING (SELECT 3 AS s, 17 AS t) AS n ON {LINKS}.source_id = n.s AND {LINKS}.target_id = n.t "
    "WHEN NOT MATCHED THEN INSERT VALUES (n.s, n.t)",
    f"MERGE INTO {LINKS} USING (SELECT source_id, target_id FROM {LINKS} ORDER BY ALL LIMIT 3) AS n "
    f"ON {LINKS}.source_id = n.source_id AND {LINKS}.target_id = n.target_id WHEN MATCHED THEN DELETE",
    f"MERGE INTO {REACHES} USING (SELECT 19 AS s, 19 AS t) AS n ON {REACHES}.source_id = n.s "
    f"AND {REACHES}.target_id = n.t WHEN NOT MATCHED THEN INSERT VALUES (n.s, n.t)",
], ids=["insert-into-the-edges", "delete-from-the-edges", "into-the-relation-itself"])
def test_a_merge_through_the_connection_is_reflected_by_the_next_query(g, statement):
    """A user's MERGE, whose rows the interception cannot name, rebuilds the views, so the
    next query and the table equal recursive SQL."""
    m, Node, rels = g
    load(m, Node, rels, 20, links=random_pairs(20, 18, 31))
    closure_rules(m, Node, rels)
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (1, 2)")
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))
    m.con.execute(statement)
    expected = plain_rows(m, closure_sql(LINKS))
    assert reaches_rows(m, Node) == expected
    assert sql_rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected
    m.con.execute(f"INSERT OR IGNORE INTO {LINKS} VALUES (5, 6)")
    assert reaches_rows(m, Node) == plain_rows(m, closure_sql(LINKS))


@pytest.mark.parametrize("body", [
    lambda x, y, z, rels: [x.links_to(y)],
    lambda x, y, z, rels: [x.links_to(y), y.child_of(z), x.id > 0],
    lambda x, y, z, rels: [x.links_to(y), y.links_to(z), z.id != 2, x.id <= 5],
], ids=["one-relationship", "two-relationships-and-a-filter", "a-chain-with-filters"])
def test_a_rules_body_from_its_tree_is_the_body_duckdb_parses_from_its_compiled_sql(g, body):
    m, Node, rels = g
    load(m, Node, rels, 4, links=[(0, 1), (1, 2)], child_of=[(1, 3)])
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    query = m.where(*body(x, y, z, rels)).select(x.id, y.id)
    tree = query_tree(query)
    compiled = m.con.execute("SELECT sovra_compile_ast(?)", [tree]).fetchone()[0]
    from_tree = m.con.execute("SELECT sovra_fivm_tree_as_joins(?, '')", [tree]).fetchone()[0]
    from_sql = m.con.execute("SELECT sovra_fivm_body_as_joins(?, '')", [compiled]).fetchone()[0]
    assert from_sql == from_tree


def _typed_distances(bridge, dist_type, weight_type):
    """A chain 0 -> 1 -> 2 -> 3 and a shortcut 0 -> 2, with the shortest distance from node 0 as a property
    of ``dist_type`` over road lengths of ``weight_type``."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("typed_distances")
    m.enable_fivm_bridge = bridge
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {dist_type:dist}")
    road = m.Relationship(f"{Node} road to {Node} at {weight_type:length}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [0, 1, 2, 3]})).id))
    lengths = [0.4, 0.4, 0.4, 1.5] if weight_type is Float else [1, 2, 2, 5]
    f = m.data(pd.DataFrame({"s": [0, 1, 2, 0], "t": [1, 2, 3, 2], "w": lengths}))
    m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    p, n, w = Node.ref("p"), Node.ref("n"), weight_type.ref("w")
    m.where(n.id == 0).define(n.dist(0))
    m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    return m


_SHORTEST = ("WITH RECURSIVE d(id, v) AS (SELECT 0, CAST(0 AS {}) UNION ALL SELECT r.target_id, d.v + r.length "
             "FROM d JOIN rel_node_road_to_at_node AS r ON r.source_id = d.id) SELECT id, min(v) FROM d GROUP BY id")


# (the property's type, the lengths' type): a real distance an integer property would round is refused
# naming the rule, as the rule engine refuses it, whether or not the relation could be kept in a view.
@pytest.mark.parametrize("bridge", [True, False], ids=["bridge", "rule-engine"])
@pytest.mark.parametrize("dist_type, weight_type, refused", [
    (Integer, Float, True), (Integer, Integer, False), (Float, Float, False), (Float, Integer, False),
], ids=["Float-into-Integer", "Integer-into-Integer", "Float-into-Float", "Integer-into-Float"])
def test_a_kept_distance_its_property_cannot_hold_is_refused_as_the_rule_engine_refuses_it(
        sovra_extension_path, monkeypatch, bridge, dist_type, weight_type, refused):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = _typed_distances(bridge, dist_type, weight_type)
    try:
        read = "SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id"
        if not refused:
            got = m.con.execute(read).fetchall()
            assert {p.name for p in get_fivm_eligible_relations(m)} == ({"dist"} if bridge else set())
            expected = plain_rows(m, _SHORTEST.format("DOUBLE" if weight_type is Float else "BIGINT"))
            assert [k for k, _ in got] == [k for k, _ in expected] == [0, 1, 2, 3]
            assert [v for _, v in got] == pytest.approx([v for _, v in expected], rel=1e-12)
            return
        with pytest.raises(RuntimeError) as caught:
            m.con.execute(read).fetchall()
        assert ("(model.datalog_rules[1]) gives Node.dist values of type DOUBLE, which its column \"dist\" of type "
                "BIGINT cannot hold as they are. Node.dist is declared Integer") in str(caught.value)
        assert plain_rows(m, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == []
    finally:
        m.con.close()
