"""A queued fact's look-up is resolved by define() when only stored rows can answer it.

A fact that relates entities waits for the next statement. When nothing queued, no rule and no view can
create an entity of the looked-up concept's hierarchy, the look-up's answer is known at define(): one that
matches no row (or several entities) is refused there, and nothing is queued or written. Otherwise the fact waits
as before and is written at the next statement. Row counts are read with hand-written SQL.
"""

import inspect
import re

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.relationship import JoinTable


@pytest.fixture
def graph(sovra_extension_path):
    m = Model()
    Node = m.Concept("Node", identify_by={"t": Integer})
    m.Property(f"{Node} has {String:label}")
    Hub = m.Concept("Hub", extends=[Node])
    Seed = m.Concept("Seed", identify_by={"n": Integer})
    links = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("links", "src", "dst"))
    m.define(Node.new(t=1, label="one"), Node.new(t=2, label="two"), Seed.new(n=50))
    m.flush_pending_rules()
    yield m, Node, Hub, Seed, links
    m.con.close()


def count(m, sql):
    return m.con.execute(sql).fetchone()[0]


# Each case: what is done before the fact, the fact's target key, and whether define() refuses the fact.
def _nothing(m, Node, Hub, Seed, links):
    pass


def _queued_earlier(m, Node, Hub, Seed, links):
    # A Node creation waits in the queue (it came with a fact).
    m.define(Node.new(t=7), links(Node.lookup(t=1), Node.lookup(t=2)))


def _queued_subtype(m, Node, Hub, Seed, links):
    m.define(Hub.new(t=7), links(Node.lookup(t=2), Node.lookup(t=1)))


def _derived_by_a_rule(m, Node, Hub, Seed, links):
    s = Seed.ref()
    m.where(s.n > 0).define(Node.new(t=s.n))


def _stored_in_two_tables(m, Node, Hub, Seed, links):
    m.con.execute("INSERT INTO hub (t, label) VALUES (2, 'two again')")


def _written_in_an_open_transaction(m, Node, Hub, Seed, links):
    m.con.begin()
    m.con.execute("INSERT INTO node (t, label) VALUES (8, 'eight')")


CASES = {
    "target stored": (_nothing, 2, None),
    "target stored in a subtype's table": (lambda m, Node, Hub, *_: m.define(Hub.new(t=9)), 9, None),
    "target missing": (_nothing, 99, "no Node row matches"),
    "target created in the same define()": ("same", 99, None),
    "target queued by an earlier define()": (_queued_earlier, 7, None),
    "target queued as a subtype": (_queued_subtype, 7, None),
    "target derived by a rule": (_derived_by_a_rule, 50, None),
    "target in two tables of the hierarchy": (_stored_in_two_tables, 2, None),  # one entity
    "target written in the caller's open transaction": (_written_in_an_open_transaction, 8, None),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_a_queued_facts_look_up_is_resolved_at_define_when_it_can_be(graph, case):
    m, Node, Hub, Seed, links = graph
    before, target, refused = CASES[case]
    if before != "same":
        before(m, Node, Hub, Seed, links)
    fact = links(Node.lookup(t=1), Node.lookup(t=target))
    heads = (Node.new(t=target), fact) if before == "same" else (fact,)
    # No statement runs between the setup and the define(): what the setup queued still waits.
    queued = list(getattr(m, "_pending_rules", None) or ())
    if refused:
        line = inspect.currentframe().f_lineno + 2
        with pytest.raises(ValueError, match=refused) as err:
            m.define(*heads)
        text = str(err.value)
        assert "define(...) at %s:%d" % (__file__, line) in text
        assert "Node.lookup(t=%d)" % target in text and "Nothing was queued or written" in text
        # Nothing of the refused define() waits: the queue is as it was, and the next statement runs.
        assert list(getattr(m, "_pending_rules", None) or ()) == queued
        m.flush_pending_rules()
        assert count(m, "SELECT count(*) FROM links WHERE src = 1 AND dst = %d" % target) == 0
        return
    m.define(*heads)
    assert len(m._pending_rules) == len(queued) + 1  # waits for the next statement
    assert count(m, "SELECT count(*) FROM links WHERE src = 1 AND dst = %d" % target) == 1
    entities = "SELECT t FROM node UNION SELECT t FROM hub"
    assert count(m, f"SELECT count(*) FROM links WHERE dst NOT IN ({entities}) OR src NOT IN ({entities})") == 0


def test_the_suggested_fix_writes_the_fact(graph):
    m, Node, Hub, Seed, links = graph
    with pytest.raises(ValueError, match=r"m\.define\(Node\.new\(t=99\), dst\(\.\.\.\)\)"):
        m.define(links(Node.lookup(t=1), Node.lookup(t=99)))
    m.define(Node.new(t=99), links(Node.lookup(t=1), Node.lookup(t=99)))
    assert m.con.execute("SELECT * FROM links").fetchall() == [(1, 99)]
    assert count(m, "SELECT count(*) FROM node WHERE t = 99") == 1


# A queued fact whose entity place holds no one entity: several look-ups, the concept itself.
_NO_ONE_ENTITY = {
    "a list of look-ups as the target": lambda Node, links: links(Node.lookup(t=1), [Node.lookup(t=2)]),
    "a tuple of look-ups as the target": lambda Node, links: links(Node.lookup(t=1), (Node.lookup(t=2), Node.lookup(t=1))),
    "a list of look-ups as the source": lambda Node, links: links([Node.lookup(t=1)], Node.lookup(t=2)),
    "a set of keys as the target": lambda Node, links: links(Node.lookup(t=1), {2}),
    "the concept as the target": lambda Node, links: links(Node.lookup(t=1), Node),
    "a list through the member": lambda Node, links: Node.lookup(t=1).dst([Node.lookup(t=2)]),
}


@pytest.mark.parametrize("case", sorted(_NO_ONE_ENTITY))
def test_a_queued_fact_whose_entity_place_names_no_one_entity_is_refused_at_define(graph, case):
    m, Node, Hub, Seed, links = graph
    with pytest.raises((TypeError, ValueError)) as caught:
        m.define(_NO_ONE_ENTITY[case](Node, links))
    assert "define(" in str(caught.value) and "Nothing was" in str(caught.value), str(caught.value)
    # Nothing waits: the next statement, whatever it reads, answers, and no link was written.
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert count(m, "SELECT count(*) FROM links") == 0
    m.define(links(Node.lookup(t=1), Node.lookup(t=2)))
    assert m.con.execute("SELECT src, dst FROM links").fetchall() == [(1, 2)]


# A plain value in an entity place is that entity's key, as a load takes it: each case gives the facts of
# one define() (after what it states first) and the links they write.
def _stored_in_a_subtype(m, Node, Hub, links):
    m.define(Hub.new(t=9))
    return (links(1, 9),)


_PLAIN_KEYS = {
    "a plain target key": (lambda m, Node, Hub, links: (links(Node.lookup(t=1), 2),), [(1, 2)]),
    "a plain source key": (lambda m, Node, Hub, links: (links(2, Node.lookup(t=1)),), [(2, 1)]),
    "plain keys at both ends": (lambda m, Node, Hub, links: (links(1, 2),), [(1, 2)]),
    "a plain key through the member": (lambda m, Node, Hub, links: (Node.lookup(t=1).dst(2),), [(1, 2)]),
    "a plain key of an entity in a subtype's table": (_stored_in_a_subtype, [(1, 9)]),
    "a plain key created in the same define()": (
        lambda m, Node, Hub, links: (Node.new(t=99), links(99, 1)), [(99, 1)]),
}


@pytest.mark.parametrize("case", list(_PLAIN_KEYS), ids=list(_PLAIN_KEYS))
def test_a_plain_key_in_an_entity_place_is_taken_as_the_entitys_key(graph, case):
    m, Node, Hub, Seed, links = graph
    facts, links_written = _PLAIN_KEYS[case]
    m.define(*facts(m, Node, Hub, links))
    assert m.con.execute("SELECT src, dst FROM links ORDER BY ALL").fetchall() == links_written
    entities = "SELECT t FROM node UNION SELECT t FROM hub"
    assert count(m, f"SELECT count(*) FROM links WHERE dst NOT IN ({entities}) OR src NOT IN ({entities})") == 0


# A plain value in an entity place that names no entity is refused where it is stated, as its look-up is.
_PLAIN_KEYS_REFUSED = {
    "a plain key no entity has": (lambda Node, links, likes: links(1, 99), "no Node row matches (t=99)"),
    "a plain key no entity can have": (lambda Node, links, likes: links(1, "x"), "'x' is not a number"),
    "a fraction for a whole-number key": (lambda Node, links, likes: links(2.5, 1), "not a whole number"),
    "a truth value": (lambda Node, links, likes: links(Node.lookup(t=1), True), "True (bool), which names no entity"),
    "a truth value through the member": (
        lambda Node, links, likes: Node.lookup(t=1).dst(False), "False (bool), which names no entity"),
    "a missing value": (lambda Node, links, likes: links(None, Node.lookup(t=1)), "None (NoneType), which names no"),
    "one value for a two-field identity": (
        lambda Node, links, likes: likes(Node.lookup(t=1), 5), "Pair.lookup(a=..., b=...)"),
}


@pytest.mark.parametrize("case", list(_PLAIN_KEYS_REFUSED), ids=list(_PLAIN_KEYS_REFUSED))
def test_a_plain_value_in_an_entity_place_that_names_no_entity_is_refused_at_define(graph, case):
    m, Node, Hub, Seed, links = graph
    Pair = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    likes = m.Relationship(f"{Node} likes {Pair}")
    m.define(Pair.new(a=5, b=5))
    m.flush_pending_rules()
    fact, fragment = _PLAIN_KEYS_REFUSED[case]
    queued = list(getattr(m, "_pending_rules", None) or ())
    with pytest.raises((TypeError, ValueError), match=re.escape(fragment)) as caught:
        m.define(fact(Node, links, likes))
    assert "define(" in str(caught.value) and "Nothing was" in str(caught.value), str(caught.value)
    # Nothing of it waits: the next statement, whatever it reads, answers, and nothing was linked.
    assert list(getattr(m, "_pending_rules", None) or ()) == queued
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert count(m, "SELECT count(*) FROM links") == 0
    m.define(links(1, 2))
    assert m.con.execute("SELECT src, dst FROM links").fetchall() == [(1, 2)]
