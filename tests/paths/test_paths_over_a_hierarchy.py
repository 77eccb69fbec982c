"""Walks over a relationship whose facts a hierarchy keeps in more than one bridge.

``links`` is declared on the item and on its subtype, the special item, so each keeps a bridge of its own.
A special item's facts may still be in the item's bridge: one written through a look-up over the item, and
one stored before the item was classified into the subtype (item 6). A walk over the item's relationship
follows every fact; a walk over the subtype's follows the facts whose source is a special item, whichever
bridge keeps them. A walk from a subtype variable follows the relationship it names: from a special item
over the item's relationship, every fact after the first; from a leaf (a subtype declaring no relationship
of its own, whose ``links`` is the item's) over the special item's, the facts from special items alone. The
oracle is a brute-force enumeration of the edges read with plain SQL.
"""

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb import rpq
from kelvo_duckdb.rpq import Selector
from hop_oracle import shortest_hops

EDGES_SQL = "SELECT source_id, target_id FROM rel_item_links_item UNION ALL " \
            "SELECT source_id, target_id FROM rel_special_links_item"
SPECIAL_EDGES_SQL = f"SELECT * FROM ({EDGES_SQL}) WHERE source_id IN (SELECT id FROM special)"


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Special = m.Concept("Special", extends=[Item])
    Leaf = m.Concept("Leaf", extends=[Item])
    links = m.Relationship(f"{Item} links {Item}")
    special_links = m.Relationship(f"{Special} links {Item}")
    m.define(*[Item.new(id=i) for i in (1, 2, 3, 6)], *[Special.new(id=i) for i in (4, 5)])
    item = Item.lookup
    m.define(links(item(id=1), item(id=4)), links(item(id=2), item(id=3)), links(item(id=3), item(id=6)),
             links(item(id=6), item(id=1)), links(item(id=5), item(id=2)),
             special_links(Special.lookup(id=4), item(id=5)), special_links(Special.lookup(id=5), item(id=6)))
    m.con.execute("INSERT INTO special (id) VALUES (6)")
    m.define(Leaf.new(id=2), Leaf.new(id=3))
    # Where the facts are: the item's bridge holds special items' facts too.
    assert m.con.execute("SELECT count(*) FROM rel_item_links_item WHERE source_id IN (5, 6)").fetchone()[0] == 2
    assert m.con.execute("SELECT count(*) FROM rel_special_links_item").fetchone()[0] == 2
    yield m, {"Item": Item, "Special": Special, "Leaf": Leaf}
    m.con.close()


def _edges(m, concept):
    return sorted(m.con.execute(SPECIAL_EDGES_SQL if concept == "Special" else EDGES_SQL).fetchall())


def _walks(edges, min_hops, max_hops):
    out, frontier = [], [(a, b) for a, b in edges]
    for hops in range(1, max_hops + 1):
        if hops >= min_hops:
            out += frontier
        frontier = [w + (b,) for w in frontier for a, b in edges if a == w[-1]]
    return sorted(out)


def _walked(m, concepts, start, walked, bounds):
    """The walks of ``start``'s variable over ``walked``'s links, each as its nodes' keys, checked against
    the ends the walk binds."""
    u, b = concepts[start].ref(), concepts["Item"].ref()
    p = m.path(u, concepts[walked].links.repeat(*bounds), b).all_paths()
    df = m.select(u.id, b.id, p.path_id, p.nodes["index"], concepts["Item"](p.nodes).id).to_df()
    df.columns = ["u", "b", "path_id", "step", "node"]
    got = []
    for _, rows in df.sort_values(["path_id", "step"]).groupby("path_id"):
        nodes = tuple(int(n) for n in rows["node"])
        assert set(rows["u"]) == {nodes[0]} and set(rows["b"]) == {nodes[-1]}
        got.append(nodes)
    return sorted(got)


@pytest.mark.parametrize("bounds", [(1, 1), (1, 3), (2, 4)])
@pytest.mark.parametrize("concept", ["Item", "Special"])
def test_a_walk_follows_the_facts_of_every_bridge_of_the_hierarchy(world, concept, bounds):
    m, concepts = world
    assert _walked(m, concepts, concept, concept, bounds) == _walks(_edges(m, concept), *bounds)


@pytest.mark.parametrize("concept", ["Item", "Special"])
def test_a_regular_path_query_reaches_through_every_bridge_of_the_hierarchy(world, concept):
    m, concepts = world
    start = concepts[concept]
    r = m.rpq([1, 4, 5, 6], rpq.plus(start.links), selector=Selector.REACHABLE).paths()
    df = m.select(r.src, r.dst).to_df()
    edges = _edges(m, concept)
    reach = set()
    for s in (1, 4, 5, 6):
        seen, todo = set(), [s]
        while todo:
            node = todo.pop()
            for a, b in edges:
                if a == node and b not in seen:
                    seen.add(b)
                    todo.append(b)
        reach |= {(s, t) for t in seen}
    assert sorted(zip(df["src"].astype(int), df["dst"].astype(int))) == sorted(reach)


ENTITIES_SQL = {"Item": "SELECT id FROM item UNION SELECT id FROM special UNION SELECT id FROM leaf",
                "Special": "SELECT id FROM special", "Leaf": "SELECT id FROM leaf"}


def _walks_from(edges, starts, min_hops, max_hops):
    out = [(s,) for s in starts] if min_hops == 0 else []
    return sorted(out + [w for w in _walks(edges, max(min_hops, 1), max_hops) if w[0] in starts])


@pytest.mark.parametrize("bounds", [(1, 1), (1, 3), (0, 2)])
@pytest.mark.parametrize("start, walked", [("Special", "Item"), ("Item", "Special"), ("Leaf", "Special"),
                                           ("Special", "Leaf"), ("Leaf", "Leaf")])
def test_a_walk_from_a_subtype_follows_the_relationship_it_names(world, start, walked, bounds):
    m, concepts = world
    starts = {k for (k,) in m.con.execute(ENTITIES_SQL[start]).fetchall()}
    assert _walked(m, concepts, start, walked, bounds) == _walks_from(_edges(m, walked), starts, *bounds)


@pytest.mark.parametrize("selector", ["REACHABLE", "ANY_SHORTEST"])
@pytest.mark.parametrize("start, walked", [("Special", "Item"), ("Leaf", "Special"), ("Special", "Special")])
def test_a_regular_path_query_from_a_subtype_follows_the_relationship_it_names(world, start, walked, selector):
    m, concepts = world
    r = m.rpq(concepts[start], rpq.plus(concepts[walked].links), selector=getattr(Selector, selector)).paths()
    got = sorted((int(s), int(d), int(n)) for s, d, n in m.select(r.src, r.dst, r.length).to_df().itertuples(
        index=False, name=None))
    edges = _edges(m, walked)
    expected = shortest_hops(sorted(k for (k,) in m.con.execute(ENTITIES_SQL[start]).fetchall()), edges)
    if selector == "REACHABLE":
        got, expected = sorted(r[:2] for r in got), [r[:2] for r in expected]
    assert got == sorted(expected)
