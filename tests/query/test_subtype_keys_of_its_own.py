"""A subtype that declares an identity of its own (Hub extends Node, identify_by id): its bridges name their
ends by concept ('Node:12', 'Hub:12'), so a node 12 and a hub 12 are two entities. Reads of the relationship
keep the two apart, whether the hubs' pairs are in the nodes' bridge or in a bridge of the hubs' own (bare hub
keys); a read from a hub variable beside the hubs' own bridge is refused, naming the concept to read over. A
subtype without an identity of its own reads a key stored twice as one entity. The oracle is hand SQL over the
stored tables, each entity named '<Concept>:<key>'."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.types import Integer

ENTITIES = "(SELECT 'Node' AS c, id, nw FROM node UNION ALL SELECT 'Hub', id, nw FROM hub)"


def _edges(hub_bridge):
    edges = "SELECT source_id AS s, target_id AS t FROM rel_node_links_node"
    if hub_bridge:
        edges += " UNION SELECT 'Hub:' || source_id, target_id FROM rel_hub_links_node"
    return "(" + edges + ")"


@pytest.fixture(params=["one bridge", "the hubs' own bridge"])
def graph(request, sovra_extension_path):
    from kelvo_duckdb.model import Model

    hub_bridge = request.param != "one bridge"
    m = Model("subtype_keys_of_its_own")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.nw = m.Property(f"{Node} has nw {Integer}")
    Hub = m.Concept("Hub", extends=[Node], identify_by={"id": Integer})
    links = Node.links = m.Relationship(f"{Node} links {Node}")
    if hub_bridge:
        Hub.links = m.Relationship(f"{Hub} links {Node}")
    m.define(Node.new(id=1, nw=5), Node.new(id=12, nw=2), Hub.new(id=12), Hub.new(id=7, nw=3))
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Node:1'), ('Node:1', 'Hub:12')")
    if hub_bridge:
        m.con.execute("INSERT INTO rel_hub_links_node VALUES (12, 'Node:1'), (7, 'Hub:12')")
    else:
        m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:12', 'Node:1'), ('Hub:7', 'Hub:12')")
    return m, Node, Hub, links, hub_bridge


def _rows(frame):
    return sorted((tuple(None if v is None else int(v) for v in row)
                   for row in frame.astype(object).where(frame.notna(), None).itertuples(index=False)), key=repr)


def _hand(m, sql):
    return sorted((tuple(None if v is None else int(v) for v in row) for row in m.con.execute(sql).fetchall()),
                  key=repr)


CASES = {
    # name: (the query over two Node variables u, v and a Hub variable h, the same by hand over E (the
    # entities) and P (the pairs, each end '<Concept>:<key>'))
    "the pairs, the call": (
        lambda m, links, u, v, h: m.where(links(u, v)).select(u.id, v.id, v.nw),
        "SELECT a.id, b.id, b.nw FROM {E} a, {E} b, {P} p "
        "WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id"),
    "the pairs with a value filter": (
        lambda m, links, u, v, h: m.where(links(u, v), v.nw != 4).select(u.id, v.id),
        "SELECT a.id, b.id FROM {E} a, {E} b, {P} p "
        "WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id AND b.nw <> 4"),
    "the pairs that are not": (
        lambda m, links, u, v, h: m.where(not_(links(u, v))).select(u.id, v.id),
        "SELECT a.id, b.id FROM {E} a, {E} b WHERE NOT EXISTS "
        "(SELECT 1 FROM {P} p WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id)"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_subtype_with_keys_of_its_own_reads_apart(graph, case):
    m, Node, Hub, links, hub_bridge = graph
    build, sql = CASES[case]
    query = build(m, links, Node.ref(), Node.ref(), Hub.ref())
    hand = sql.format(E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # A write through the connection, then the next query.
    m.con.execute("INSERT INTO hub (id) VALUES (1)")
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:1', 'Node:12')")
    assert _rows(query.to_df()) == _hand(m, hand)


def test_a_hub_variable_beside_the_hubs_own_bridge_is_refused_naming_the_concept_to_read_over(graph):
    m, Node, Hub, links, hub_bridge = graph
    h, v = Hub.ref(), Node.ref()
    query = m.where(links(h, v)).select(h.id, v.id)
    if not hub_bridge:
        assert _rows(query.to_df()) == _hand(
            m, "SELECT h.id, b.id FROM hub h, " + ENTITIES + " b, " + _edges(False) +
            " p WHERE p.s = 'Hub:' || h.id AND p.t = b.c || ':' || b.id")
        return
    with pytest.raises(Exception, match=r"name their sources apart.*read links from a variable over Node"):
        query.to_df()


def test_a_subtype_without_keys_of_its_own_reads_a_key_stored_twice_once(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("subtype_stored_twice")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.nw = m.Property(f"{Node} has nw {Integer}")
    Hub = m.Concept("Hub", extends=[Node])
    Node.links = m.Relationship(f"{Node} links {Node}")
    m.define(Node.new(id=1), Node.new(id=12, nw=2), Hub.new(id=12))
    h = Hub.ref()
    assert _rows(m.select(Node.ref().id).to_df()) == [(1,), (12,)]
    assert _rows(m.select(h.id, h.nw).to_df()) == _hand(
        m, "SELECT h.id, coalesce(h.nw, n.nw) FROM hub h LEFT JOIN node n USING (id)")


ENTITY_CASES = {
    # name: (the query over a Node variable u and a Hub variable h, the same by hand over E (the entities)
    # and P (the pairs, each end '<Concept>:<key>'))
    "the plain scan": (
        lambda u, h: u.id,
        "SELECT id FROM {E}"),
    "the plain scan with a value": (
        lambda u, h: (u.id, u.nw),
        "SELECT id, nw FROM {E}"),
    "a hub variable's inherited value": (
        lambda u, h: (h.id, h.nw),
        "SELECT id, nw FROM hub"),
    "a count per entity": (
        lambda u, h: (u.id, agg.count(u.links).per(u)),
        "SELECT a.id, (SELECT count(*) FROM {P} p WHERE p.s = a.c || ':' || a.id) FROM {E} a"),
}


@pytest.mark.parametrize("case", list(ENTITY_CASES))
def test_a_node_and_a_hub_of_one_key_are_two_entities(graph, case):
    m, Node, Hub, links, hub_bridge = graph
    build, sql = ENTITY_CASES[case]
    items = build(Node.ref(), Hub.ref())
    query = m.select(*(items if isinstance(items, tuple) else (items,)))
    hand = sql.format(E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # A write through the connection, then the next query: a hub 1 beside the node 1.
    m.con.execute("INSERT INTO hub (id, nw) VALUES (1, 9)")
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:1', 'Node:12')")
    assert _rows(query.to_df()) == _hand(m, hand)


_PAIR = "p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id"
_PER_ENTITY = "SELECT a.id, {total} FROM {E} a, {E} b, {P} p WHERE " + _PAIR + " GROUP BY a.c, a.id"

PER_CASES = {
    # name: (the query over Node variables u, v, w, the same by hand over E and P, as above): each total per
    # entity, a node and a hub of one key two groups.
    "a count of the targets, the call": (
        lambda m, links, u, v, w: m.where(links(u, v)).select(u.id, agg.count(v).per(u)),
        _PER_ENTITY.replace("{total}", "count(*)")),
    "a count of the targets, the comparison": (
        lambda m, links, u, v, w: m.where(u.links == v).select(u.id, agg.count(v).per(u)),
        _PER_ENTITY.replace("{total}", "count(*)")),
    "a sum of the targets' values": (
        lambda m, links, u, v, w: m.where(links(u, v)).select(u.id, agg.sum(v.nw).per(u)),
        _PER_ENTITY.replace("{total}", "sum(b.nw)")),
    "a max of the targets' values": (
        lambda m, links, u, v, w: m.where(links(u, v)).select(u.id, agg.max(v.nw).per(u)),
        _PER_ENTITY.replace("{total}", "max(b.nw)")),
    "the entity selected beside its count": (
        lambda m, links, u, v, w: m.where(links(u, v)).select(u, agg.count(v).per(u)),
        _PER_ENTITY.replace("{total}", "count(*)")),
    "a sum of a value of its own": (
        lambda m, links, u, v, w: m.select(u.id, agg.sum(u.nw).per(u)),
        "SELECT id, nw FROM {E}"),
    "a condition on the count": (
        lambda m, links, u, v, w: m.where(links(u, v), agg.count(v).per(u) > 1).select(u.id),
        "SELECT a.id FROM {E} a, {E} b, {P} p WHERE " + _PAIR + " GROUP BY a.c, a.id HAVING count(*) > 1"),
    "a condition on the count of its links": (
        lambda m, links, u, v, w: m.where(agg.count(u.links).per(u) == 1).select(u.id, u.nw),
        "SELECT a.id, a.nw FROM {E} a WHERE (SELECT count(*) FROM {P} p WHERE p.s = a.c || ':' || a.id) = 1"),
    # Totals of targets no filter relates, each over its own rows, joined by entity (an entity with no rows in
    # one of them counts 0 there).
    "two totals of unrelated targets": (
        lambda m, links, u, v, w: m.where(links(u, v), links(w, u)).select(
            u.id, agg.count(v).per(u), agg.count(w).per(u)),
        "SELECT * FROM (SELECT a.id, (SELECT count(*) FROM {P} p WHERE p.s = a.c || ':' || a.id) AS o, "
        "(SELECT count(*) FROM {P} p WHERE p.t = a.c || ':' || a.id) AS i FROM {E} a) WHERE o > 0 OR i > 0"),
}

# u.links == v compares the bridge's '<Concept>:<key>' ends with the bare key.
_COMPARISON_OPEN = {"a count of the targets, the comparison"}


@pytest.mark.parametrize("case", [pytest.param(c, marks=pytest.mark.xfail(
    strict=True, reason="the comparison form over ends named by concept")) if c in _COMPARISON_OPEN else c
    for c in PER_CASES])
def test_a_total_per_entity_keeps_a_node_and_a_hub_of_one_key_apart(graph, case):
    m, Node, Hub, links, hub_bridge = graph
    build, sql = PER_CASES[case]
    query = build(m, links, Node.ref(), Node.ref(), Node.ref())
    hand = sql.format(E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # A write through the connection, then the next query: the node 12 links the hub 7 too, and a hub 1 links
    # the node 12.
    m.con.execute("INSERT INTO hub (id, nw) VALUES (1, 9)")
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Hub:7'), ('Hub:1', 'Node:12')")
    assert _rows(query.to_df()) == _hand(m, hand)


@pytest.mark.parametrize("total, hand_total", [
    (lambda u, v: agg.count(v).per(u), "count(*)"),
    (lambda u, v: agg.sum(v.id).per(u), "sum(b.id)"),
], ids=["a count", "a sum"])
def test_a_rule_head_total_per_entity_keeps_a_node_and_a_hub_of_one_key_apart(graph, total, hand_total):
    m, Node, Hub, links, hub_bridge = graph
    Tally = m.Concept("Tally", identify_by={"k": Integer, "c": Integer})
    u, v = Node.ref(), Node.ref()
    # The node 12 links two nodes, the hub 12 one.
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Hub:7')")
    m.where(links(u, v)).define(Tally.new(k=u.id, c=total(u, v)))
    hand = "SELECT DISTINCT * FROM (" + _PER_ENTITY.replace("{total}", hand_total).format(
        E=ENTITIES, P=_edges(hub_bridge)) + ")"
    tally = "SELECT k, c FROM tally"
    assert _hand(m, tally) == _hand(m, hand)
    # A write through the connection, then the next read of what the rule derives.
    m.con.execute("INSERT INTO hub (id, nw) VALUES (1, 9)")
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:1', 'Node:12'), ('Hub:1', 'Hub:12')")
    assert _hand(m, tally) == _hand(m, hand)
