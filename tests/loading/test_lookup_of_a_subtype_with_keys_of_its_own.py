"""A look-up over a hierarchy whose subtypes declare identities of their own (Hub and Spoke extend Node, each
identified by id): Node.lookup(id=k) names the node stored in Node's own table where there is one, even beside
a hub of the same key (the hub is reached by Hub.lookup); where Node's table lacks the key and exactly one
subtype holds it, that subtype's entity; where several do, the look-up is refused, naming each and the
look-up to write instead. Every road a relationship fact is written by takes it: the call, the member call, a
field of a new entity, a frame of keys, and a define after a rule exists. The oracle is the bridge's stored
rows read by hand SQL, each end '<Concept>:<key>'."""

import pandas as pd
import pytest

from kelvo_duckdb.types import Integer


@pytest.fixture
def world(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("lookup_keys_of_its_own")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.nw = m.Property(f"{Node} has nw {Integer}")
    Hub = m.Concept("Hub", extends=[Node], identify_by={"id": Integer})
    Spoke = m.Concept("Spoke", extends=[Node], identify_by={"id": Integer})
    links = Node.links = m.Relationship(f"{Node} links {Node}")
    # The node 12 beside the hub 12; the hub 7 alone; the hub 8 beside the spoke 8.
    m.define(Node.new(id=1), Node.new(id=12, nw=2), Hub.new(id=12, nw=5), Hub.new(id=7), Hub.new(id=8),
             Spoke.new(id=8))
    yield m, Node, links
    m.con.close()


def _call(m, Node, links, source, target):
    m.define(links(Node.lookup(id=source), Node.lookup(id=target)))


def _member_call(m, Node, links, source, target):
    m.define(Node.lookup(id=source).links(Node.lookup(id=target)))


def _field_of_a_new_entity(m, Node, links, source, target):
    m.define(Node.new(id=source + 100, links=Node.lookup(id=target)))


def _frame(m, Node, links, source, target):
    f = m.data(pd.DataFrame({"s": [source], "t": [target]}))
    m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))


def _after_a_rule(m, Node, links, source, target):
    Seen = m.Concept("Seen", identify_by={"n": Integer})
    u, v = Node.ref(), Node.ref()
    m.where(links(u, v)).define(Seen.new(n=v.id))
    assert m.con.execute("SELECT count(*) FROM seen").fetchone()[0] == 0
    _call(m, Node, links, source, target)


ROADS = [_call, _member_call, _field_of_a_new_entity, _frame, _after_a_rule]

# (source key, target key, the pair the bridge stores; a new entity's field links from the node key + 100)
PAIRS = {
    "the node's own row beside a hub's": (1, 12, ("Node:1", "Node:12")),
    "a hub's row alone": (1, 7, ("Node:1", "Hub:7")),
    "the node's own row as the source": (12, 7, ("Node:12", "Hub:7")),
}


def _stored(m):
    return sorted(m.con.execute("SELECT source_id, target_id FROM rel_node_links_node").fetchall())


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__.strip("_") for r in ROADS])
@pytest.mark.parametrize("pair", list(PAIRS))
def test_a_lookup_names_the_concepts_own_entity_first(world, road, pair):
    m, Node, links = world
    source, target, stored = PAIRS[pair]
    road(m, Node, links, source, target)
    if road is _field_of_a_new_entity:
        stored = ("Node:" + str(source + 100), stored[1])
    assert _stored(m) == [stored]
    # The next query reads the pair from the entities it names.
    u, v = Node.ref(), Node.ref()
    got = sorted(tuple(r) for r in m.where(links(u, v)).select(u.id, v.id, v.nw).to_df().astype(object)
                 .where(lambda d: d.notna(), None).itertuples(index=False))
    want = sorted(m.con.execute(
        "SELECT a.id, b.id, b.nw FROM rel_node_links_node p, "
        "(SELECT 'Node' AS c, id, nw FROM node UNION ALL SELECT 'Hub', id, nw FROM hub "
        "UNION ALL SELECT 'Spoke', id, nw FROM spoke) a, "
        "(SELECT 'Node' AS c, id, nw FROM node UNION ALL SELECT 'Hub', id, nw FROM hub "
        "UNION ALL SELECT 'Spoke', id, nw FROM spoke) b "
        "WHERE p.source_id = a.c || ':' || a.id AND p.target_id = b.c || ':' || b.id").fetchall())
    assert got == want and len(want) == 1


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__.strip("_") for r in ROADS])
def test_a_lookup_two_subtypes_answer_is_refused_naming_each(world, road):
    m, Node, links = world
    with pytest.raises(Exception) as caught:
        road(m, Node, links, 1, 8)
        m.flush_pending_rules()
    text = str(caught.value)
    assert "Hub.lookup(id=8) or Spoke.lookup(id=8)" in text, text
    assert _stored(m) == []
