"""A subtype that declares an identity of its own (Hub extends Node, identify_by id): its bridges name their
ends by concept ('Node:12', 'Hub:12'), so a node 12 and a hub 12 are two entities. A relationship is a set of
pairs: its reads give the same answer whether the hubs' pairs are in the nodes' bridge or in a bridge of the
hubs' own (bare hub keys), from a node variable or a hub variable, in the call form links(u, v) and the
comparison form u.links == v, in a query and in a rule, and so do walks over it. A subtype without an identity
of its own reads a key stored twice as one entity. The oracle is hand SQL over the stored tables, each entity
named '<Concept>:<key>', and a breadth-first walk in Python over the stored pairs."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.types import Integer

ENTITIES = "(SELECT 'Node' AS c, id, nw FROM node UNION ALL SELECT 'Hub', id, nw FROM hub)"
HUBS = "(SELECT 'Hub' AS c, id, nw FROM hub)"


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


# The two ways a user writes that a pair is stored.
PAIR_FORMS = {
    "the call": lambda links, a, b: links(a, b),
    "the comparison": lambda links, a, b: a.links == b,
}

HUB_CASES = {
    # name: (the query over a Hub variable h and a Node variable v, with `pair` one of PAIR_FORMS; the same by
    # hand over H (the hubs), E (the entities) and P (the pairs, each end '<Concept>:<key>'))
    "the pairs from a hub": (
        lambda m, pair, h, v: m.where(pair(h, v)).select(h.id, v.id, v.nw),
        "SELECT a.id, b.id, b.nw FROM {H} a, {E} b, {P} p "
        "WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id"),
    "the pairs from a hub with a value filter": (
        lambda m, pair, h, v: m.where(pair(h, v), v.nw != 4).select(h.id, v.id),
        "SELECT a.id, b.id FROM {H} a, {E} b, {P} p "
        "WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id AND b.nw <> 4"),
    "the pairs from a hub that are not": (
        lambda m, pair, h, v: m.where(not_(pair(h, v))).select(h.id, v.id),
        "SELECT a.id, b.id FROM {H} a, {E} b WHERE NOT EXISTS "
        "(SELECT 1 FROM {P} p WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id)"),
}


@pytest.mark.parametrize("form", list(PAIR_FORMS))
@pytest.mark.parametrize("case", list(HUB_CASES))
def test_a_hub_variable_reads_the_pairs_of_every_bridge(graph, case, form):
    m, Node, Hub, links, hub_bridge = graph
    build, sql = HUB_CASES[case]
    query = build(m, lambda a, b: PAIR_FORMS[form](links, a, b), Hub.ref(), Node.ref())
    hand = sql.format(H=HUBS, E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # A write through the connection into each bridge, then the next query.
    m.con.execute("INSERT INTO hub (id) VALUES (1)")
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:1', 'Node:12')")
    if hub_bridge:
        m.con.execute("INSERT INTO rel_hub_links_node VALUES (1, 'Hub:7')")
    assert _rows(query.to_df()) == _hand(m, hand)


@pytest.mark.parametrize("form", list(PAIR_FORMS))
def test_the_comparison_form_reads_the_pairs_as_the_call_does(graph, form):
    m, Node, Hub, links, hub_bridge = graph
    u, v = Node.ref(), Node.ref()
    query = m.where(PAIR_FORMS[form](links, u, v)).select(u.id, v.id, v.nw)
    hand = ("SELECT a.id, b.id, b.nw FROM {E} a, {E} b, {P} p "
            "WHERE p.s = a.c || ':' || a.id AND p.t = b.c || ':' || b.id").format(E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Hub:7')")
    assert _rows(query.to_df()) == _hand(m, hand)


HUB_MEMBER_CASES = {
    # name: (the items over a Hub variable h, its filters, the same by hand over H and P)
    "a count per hub": (
        lambda h: (h.id, agg.count(h.links).per(h)), lambda h: (),
        "SELECT a.id, (SELECT count(*) FROM {P} p WHERE p.s = a.c || ':' || a.id) FROM {H} a"),
    "the hubs without a pair": (
        lambda h: (h.id,), lambda h: (not_(h.links),),
        "SELECT a.id FROM {H} a WHERE NOT EXISTS (SELECT 1 FROM {P} p WHERE p.s = a.c || ':' || a.id)"),
    "the hubs with a pair": (
        lambda h: (h.id,), lambda h: (h.links,),
        "SELECT DISTINCT a.id FROM {H} a, {P} p WHERE p.s = a.c || ':' || a.id"),
}


@pytest.mark.parametrize("case", list(HUB_MEMBER_CASES))
def test_a_hub_variable_reads_its_member_over_every_bridge(graph, case):
    m, Node, Hub, links, hub_bridge = graph
    items, filters, sql = HUB_MEMBER_CASES[case]
    h = Hub.ref()
    query = m.where(*filters(h)).select(*items(h)) if filters(h) else m.select(*items(h))
    hand = sql.format(H=HUBS, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # Hub 3 without a pair, and hub 7's pair taken away.
    m.con.execute("INSERT INTO hub (id) VALUES (3)")
    m.con.execute("DELETE FROM " + ("rel_hub_links_node WHERE source_id = 7" if hub_bridge
                                    else "rel_node_links_node WHERE source_id = 'Hub:7'"))
    assert _rows(query.to_df()) == _hand(m, hand)


@pytest.mark.parametrize("source", ["a hub", "a node"])
@pytest.mark.parametrize("form", list(PAIR_FORMS))
def test_a_rule_over_the_pairs_derives_the_pairs_of_every_bridge(graph, form, source):
    m, Node, Hub, links, hub_bridge = graph
    Linked = m.Concept("Linked")
    m.Property(f"{Linked} has {Integer:a}")
    m.Property(f"{Linked} has {Integer:b}")
    h, v = (Hub if source == "a hub" else Node).ref(), Node.ref()
    m.where(PAIR_FORMS[form](links, h, v), v.nw != 4).define(Linked.new(a=h.id, b=v.id))
    d = Linked.ref()
    query = m.select(d.a, d.b)
    hand = ("SELECT DISTINCT a.id, b.id FROM {H} a, {E} b, {P} p WHERE p.s = a.c || ':' || a.id "
            "AND p.t = b.c || ':' || b.id AND b.nw <> 4").format(H=HUBS if source == "a hub" else ENTITIES,
                                                                  E=ENTITIES, P=_edges(hub_bridge))
    assert _rows(query.to_df()) == _hand(m, hand)
    # A write through the connection, then the next read of the rule's rows.
    m.con.execute("INSERT INTO hub (id, nw) VALUES (1, 6)")
    if hub_bridge:
        m.con.execute("INSERT INTO rel_hub_links_node VALUES (1, 'Node:1')")
    else:
        m.con.execute("INSERT INTO rel_node_links_node VALUES ('Hub:1', 'Node:1')")
    assert _rows(query.to_df()) == _hand(m, hand)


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


# The pairs of the walks, each end '<Concept>:<key>', and a pair written later through the connection.
WALK_PAIRS = [("Node:1", "Node:12"), ("Hub:12", "Node:1"), ("Node:12", "Hub:7"), ("Hub:7", "Hub:12")]
WALK_WRITE = ("Hub:7", "Node:1")


def _store_pair(m, hub_bridge, pair):
    source, target = pair
    if hub_bridge and source.startswith("Hub:"):
        m.con.execute("INSERT INTO rel_hub_links_node VALUES (?, ?)", [int(source[4:]), target])
    else:
        m.con.execute("INSERT INTO rel_node_links_node VALUES (?, ?)", [source, target])


@pytest.fixture(params=["the hubs' pairs in the nodes' bridge", "the hubs' pairs in their own bridge"])
def walked(request, sovra_extension_path):
    from kelvo_duckdb.model import Model

    hub_bridge = "own" in request.param
    m = Model("subtype_keys_of_its_own_walked")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Hub = m.Concept("Hub", extends=[Node], identify_by={"id": Integer})
    links = Node.links = m.Relationship(f"{Node} links {Node}")
    if hub_bridge:
        Hub.links = m.Relationship(f"{Hub} links {Node}")
    m.define(Node.new(id=1), Node.new(id=12), Hub.new(id=12), Hub.new(id=7))
    for pair in WALK_PAIRS:
        _store_pair(m, hub_bridge, pair)
    return m, Node, Hub, links, hub_bridge


def _walk_counts(pairs, starts, lo, hi, step):
    """{node at `step`: the number of walks of lo to hi pairs from `starts` through it}, walked breadth first;
    a walk of no pair from each start where lo is 0."""
    walks, frontier = [(s,) for s in starts] if lo == 0 else [], [(s, t) for s, t in pairs if s in starts]
    for hops in range(1, hi + 1):
        if hops >= lo:
            walks += frontier
        frontier = [w + (t,) for w in frontier for s, t in pairs if s == w[-1]]
    counts = {}
    for w in walks:
        if len(w) > step:
            counts[w[step]] = counts.get(w[step], 0) + 1
    return sorted(counts.items())


def _walked_pairs(pairs, hub_bridge, rel):
    """The pairs of the relationship walked: every pair of the nodes' relationship; the hubs' own (beside
    their bridge) holds the pairs whose source is a hub. Without that bridge Hub.links is the nodes'."""
    return [(s, t) for s, t in pairs if rel == "Node.links" or not hub_bridge or s.startswith("Hub:")]


def _walk_starts(start):
    return {"Hub:12", "Hub:7"} | (set() if start == "Hub" else {"Node:1", "Node:12"})


@pytest.mark.parametrize("rel", ["Node.links", "Hub.links"])
@pytest.mark.parametrize("start, lo, hi, step", [
    ("Hub", 2, 2, 2), ("Hub", 1, 3, 1), ("Hub", 1, 3, 3), ("Hub", 2, 3, 2), ("Hub", 0, 2, 1), ("Hub", 0, 1, 0),
    ("Node", 2, 2, 2), ("Node", 1, 2, 0), ("Node", 0, 2, 2)])
def test_a_walk_follows_every_pair_wherever_it_is_stored(walked, rel, start, lo, hi, step):
    m, Node, Hub, links, hub_bridge = walked
    walked_rel = Node.links if rel == "Node.links" else Hub.links
    p = m.path((Hub if start == "Hub" else Node).ref(), walked_rel.repeat(lo, hi), Node.ref()).all_paths()
    query = m.select(p.nodes(step), agg.count(p.path_id).per(p.nodes(step)))
    starts = _walk_starts(start)

    def got():
        return sorted((str(a), int(b)) for a, b in query.to_df().itertuples(index=False))

    assert got() == _walk_counts(_walked_pairs(WALK_PAIRS, hub_bridge, rel), starts, lo, hi, step)
    # A write through the connection, then the next walk.
    _store_pair(m, hub_bridge, WALK_WRITE)
    assert got() == _walk_counts(_walked_pairs(WALK_PAIRS + [WALK_WRITE], hub_bridge, rel), starts, lo, hi, step)


def _reached(pairs, starts):
    """{(start, node): the least number of pairs (one or more) from start to node}, breadth first."""
    out = {}
    for s in starts:
        frontier, hops, seen = {s}, 0, set()
        while frontier:
            hops += 1
            frontier = {t for a, t in pairs if a in frontier} - seen
            seen |= frontier
            out.update({(s, t): hops for t in frontier if (s, t) not in out})
    return out


@pytest.mark.parametrize("rel", ["Node.links", "Hub.links"])
@pytest.mark.parametrize("selector", ["REACHABLE", "ANY_SHORTEST"])
def test_a_regular_path_query_from_the_hubs_follows_the_relationship_it_names(walked, rel, selector):
    from kelvo_duckdb import rpq
    from kelvo_duckdb.rpq import Selector

    m, Node, Hub, links, hub_bridge = walked
    walked_rel = Node.links if rel == "Node.links" else Hub.links
    r = m.rpq(Hub, rpq.plus(walked_rel), selector=getattr(Selector, selector)).paths()
    query = m.select(r.src, r.dst, r.length)

    def got():
        rows = sorted((s, d, int(n)) for s, d, n in query.to_df().itertuples(index=False, name=None))
        return sorted({row[:2] for row in rows}) if selector == "REACHABLE" else rows

    def expected(pairs):
        rows = sorted((s, d, n) for (s, d), n in _reached(_walked_pairs(pairs, hub_bridge, rel),
                                                          _walk_starts("Hub")).items())
        return sorted({row[:2] for row in rows}) if selector == "REACHABLE" else rows

    assert got() == expected(WALK_PAIRS)
    _store_pair(m, hub_bridge, WALK_WRITE)
    assert got() == expected(WALK_PAIRS + [WALK_WRITE])


def test_a_rule_walking_from_the_hubs_is_refused_and_the_walk_still_answers(walked):
    m, Node, Hub, links, hub_bridge = walked
    m.Relationship(f"{Hub} reaches {Node}")
    h, v = Hub.ref(), Node.ref()
    p = m.path(h, Node.links.repeat(1, 2), v).all_paths()
    with pytest.raises(ValueError, match=r"reads a walk, model\.path\(\.\.\., Node\.links\.repeat\(1, 2\), "
                                         r"\.\.\.\), and a rule cannot hold one.*Nothing was defined"):
        m.where(p.length >= 1).define(Hub.reaches(h, v))
    query = m.select(p.nodes(1), agg.count(p.path_id).per(p.nodes(1)))
    assert sorted((str(a), int(b)) for a, b in query.to_df().itertuples(index=False)) == _walk_counts(
        WALK_PAIRS, _walk_starts("Hub"), 1, 2, 1)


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

@pytest.mark.parametrize("case", list(PER_CASES))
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
