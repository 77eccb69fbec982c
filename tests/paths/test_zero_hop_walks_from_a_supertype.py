"""A walk of no edge from a concept's variable starts at each of the concept's entities, as a read of the
concept gives them: a subtype's entity stored only in the subtype's table is one, with or without facts.

``Special extends Item``, either sharing the item's identity or assigning its keys apart (the bridge then names
each end "<Concept>:<key>"). The specials 4, 5 and 7 are stored only in ``special``: 4 has facts, 5 has none,
7 is written through ``m.con``. A regular path query from a start concept starts at the same entities. The
oracle is a breadth-first walk in Python over the stored rows.
"""

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb import rpq
from kelvo_duckdb.rpq import Selector
from hop_oracle import shortest_hops

ENTITIES_SQL = {"Item": "SELECT id FROM item UNION SELECT id FROM special", "Special": "SELECT id FROM special"}


@pytest.fixture(scope="module", params=["one identity", "keys apart"])
def world(sovra_extension_path, request):
    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    apart = {"identify_by": {"id": Integer}} if request.param == "keys apart" else {}
    Special = m.Concept("Special", extends=[Item], **apart)
    links = m.Relationship(f"{Item} links {Item}")
    m.define(*[Item.new(id=i) for i in (1, 2, 3)], *[Special.new(id=i) for i in (4, 5)])
    m.define(links(Item.lookup(id=1), Item.lookup(id=2)), links(Item.lookup(id=2), Special.lookup(id=4)),
             links(Special.lookup(id=4), Item.lookup(id=1)))
    m.con.execute("INSERT INTO special (id) VALUES (7)")
    assert m.con.execute("SELECT count(*) FROM item WHERE id IN (4, 5, 7)").fetchone()[0] == 0
    yield m, {"Item": Item, "Special": Special}
    m.con.close()


def _stored(m, start):
    starts = sorted(k for (k,) in m.con.execute(ENTITIES_SQL[start]).fetchall())
    key = lambda end: int(str(end).split(":")[-1])  # noqa: E731
    edges = [(key(s), key(t)) for s, t in m.con.execute("SELECT source_id, target_id FROM rel_item_links_item").fetchall()]
    return starts, edges


def _walks(starts, edges, lo, hi):
    out, frontier = [], [(s,) for s in starts]
    for hops in range(hi + 1):
        if hops >= lo:
            out += frontier
        frontier = [w + (t,) for w in frontier for s, t in edges if s == w[-1]]
    return sorted(out)


@pytest.mark.parametrize("bounds", [(0, 1), (0, 3), (1, 2)])
@pytest.mark.parametrize("start", ["Item", "Special"])
def test_a_walk_starts_at_every_entity_of_its_start_concept(world, start, bounds):
    m, concepts = world
    u, b = concepts[start].ref(), concepts["Item"].ref()
    p = m.path(u, concepts["Item"].links.repeat(*bounds), b).all_paths()
    df = m.select(u.id, b.id, p.path_id, p.nodes["index"], concepts["Item"](p.nodes).id).to_df()
    df.columns = ["u", "b", "path_id", "step", "node"]
    got = []
    for _, rows in df.sort_values(["path_id", "step"]).groupby("path_id"):
        nodes = tuple(int(n) for n in rows["node"])
        assert set(rows["u"]) == {nodes[0]} and set(rows["b"]) == {nodes[-1]}
        got.append(nodes)
    # The start set is the plain read's entities of the start concept.
    i = concepts[start].ref()
    assert sorted(int(k) for k in m.where(i).select(i.id).to_df().iloc[:, 0]) == _stored(m, start)[0]
    assert sorted(got) == _walks(*_stored(m, start), *bounds)


@pytest.mark.parametrize("selector", ["REACHABLE", "ANY_SHORTEST"])
@pytest.mark.parametrize("pattern", ["plus", "star"])
@pytest.mark.parametrize("start", ["Item", "Special"])
def test_a_regular_path_query_starts_at_every_entity_of_its_start_concept(world, start, pattern, selector):
    m, concepts = world
    r = m.rpq(concepts[start], getattr(rpq, pattern)(concepts["Item"].links),
              selector=getattr(Selector, selector)).paths()
    frame = m.select(r.src, r.dst, r.length).to_df()
    got = sorted((int(str(s).split(":")[-1]), int(str(d).split(":")[-1]), int(n))
                 for s, d, n in frame.itertuples(index=False, name=None))
    starts, edges = _stored(m, start)
    expected = shortest_hops(starts, edges, with_self=pattern == "star")
    if selector == "REACHABLE":
        got, expected = sorted(r[:2] for r in got), [r[:2] for r in expected]
    assert got == sorted(expected)
