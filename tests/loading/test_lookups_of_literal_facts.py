"""Look-ups in the literal facts of one define(), resolved where they are stated, many at a time.

Every look-up of a define() whose target only stored rows can answer is counted against those rows
at once: a fact whose look-up matches one entity waits for the next statement and is written there, one
whose look-up matches none or several is refused by the define(), named in the message, and nothing of
that define() waits. The rows written are read back with hand-written SQL.
"""

import datetime
import types

import pytest

from kelvo_duckdb import Date, Integer, Model, String
from kelvo_duckdb.relationship import JoinTable


@pytest.fixture
def world(sovra_extension_path):
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    Student = m.Concept("Student", extends=[Person])
    Tag = m.Concept("Tag", identify_by={"code": String})
    Pair = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    Order = m.Concept("Order", identify_by={"no": Integer})
    m.Property(f"{Order} placed by {Person:buyer}")
    knows = m.Relationship(f"{Person} knows {Person:other}", mapped_to=JoinTable("knows", "src", "dst"))
    tagged = m.Relationship(f"{Person} is tagged {Tag}", mapped_to=JoinTable("tagged", "person", "tag"))
    likes = m.Relationship(f"{Person} likes {Pair}")
    Day = m.Concept("Day", identify_by={"day": Date})
    met = m.Relationship(f"{Person} met on {Day}", mapped_to=JoinTable("met", "person", "day"))
    m.define(
        Person.new(id=1, name="Ann"), Person.new(id=2, name="Bo"), Person.new(id=3, name="Bo"),
        Student.new(id=10, name="Cy"), Tag.new(code="red"), Tag.new(code="blue"),
        Pair.new(a=1, b=2), Pair.new(a=2, b=1), Day.new(day=datetime.date(2020, 1, 2)),
    )
    m.flush_pending_rules()
    # A person written from outside the model's own calls is found as well.
    m.con.execute("INSERT INTO person (id, name) VALUES (4, 'Di')")
    yield types.SimpleNamespace(m=m, Person=Person, Student=Student, Tag=Tag, Pair=Pair, Order=Order, Day=Day,
                                knows=knows, tagged=tagged, likes=likes, met=met)
    m.con.close()


KNOWS = "SELECT src, dst FROM knows ORDER BY ALL"

# Each case: the facts of one define(), then hand SQL over the tables they write and the rows it answers.
WRITTEN = {
    "integer keys at both ends": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=2)),
                   w.knows(w.Person.lookup(id=2), w.Person.lookup(id=4))],
        KNOWS, [(1, 2), (2, 4)]),
    "text keys": (
        lambda w: [w.tagged(w.Person.lookup(id=1), w.Tag.lookup(code="red")),
                   w.tagged(w.Person.lookup(id=4), w.Tag.lookup(code="blue")),
                   w.tagged(w.Person.lookup(id=4), w.Tag.lookup(code="red"))],
        "SELECT person, tag FROM tagged ORDER BY ALL", [(1, "red"), (4, "blue"), (4, "red")]),
    "a subtype's entity through the parent's look-up": (
        lambda w: [w.knows(w.Person.lookup(id=10), w.Person.lookup(id=1)),
                   w.knows(w.Person.lookup(id=3), w.Person.lookup(id=10))],
        KNOWS, [(3, 10), (10, 1)]),
    "a look-up by a field that singles out one row": (
        lambda w: [w.knows(w.Person.lookup(name="Ann"), w.Person.lookup(name="Cy"))],
        KNOWS, [(1, 10)]),
    "a two-field identity": (
        lambda w: [w.likes(w.Person.lookup(id=1), w.Pair.lookup(a=2, b=1)),
                   w.likes(w.Person.lookup(id=2), w.Pair.lookup(a=1, b=2))],
        "SELECT l.source_id, p.a, p.b FROM rel_person_likes_pair AS l JOIN pair AS p ON l.target_id = p.id "
        "ORDER BY ALL",
        [(1, 2, 1), (2, 1, 2)]),
    "entity fields of new entities": (
        lambda w: [w.Order.new(no=7, buyer=w.Person.lookup(id=4)), w.Order.new(no=8, buyer=w.Person.lookup(id=10))],
        'SELECT no, buyer_id FROM "order" ORDER BY ALL', [(7, 4), (8, 10)]),
    "the same look-up in many facts": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=k)) for k in (2, 3, 4, 10)],
        KNOWS, [(1, 2), (1, 3), (1, 4), (1, 10)]),
    "a text value for a whole-number key beside whole numbers": (
        lambda w: [w.knows(w.Person.lookup(id="2"), w.Person.lookup(id=1)),
                   w.knows(w.Person.lookup(id=4), w.Person.lookup(id=" 10"))],
        KNOWS, [(2, 1), (4, 10)]),
    "a date key, as a date and as its text": (
        lambda w: [w.met(w.Person.lookup(id=1), w.Day.lookup(day=datetime.date(2020, 1, 2))),
                   w.met(w.Person.lookup(id=2), w.Day.lookup(day="2020-01-02"))],
        "SELECT person, day FROM met ORDER BY ALL", [(1, datetime.date(2020, 1, 2)), (2, datetime.date(2020, 1, 2))]),
}


@pytest.mark.parametrize("case", list(WRITTEN), ids=list(WRITTEN))
def test_facts_whose_look_ups_each_match_one_entity_are_written(world, case):
    facts, sql, rows = WRITTEN[case]
    world.m.define(*facts(world))
    world.m.flush_pending_rules()
    assert world.m.con.execute(sql).fetchall() == rows


# Each case: the facts of one define() and the look-up the refusal names; the first such look-up in
# the order of the facts is the one named.
REFUSED = {
    "an integer key no entity has": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=2)),
                   w.knows(w.Person.lookup(id=2), w.Person.lookup(id=99))],
        "no Person row matches (id=99), the look-up Person.lookup(id=99)"),
    "a text key no entity has": (
        lambda w: [w.tagged(w.Person.lookup(id=1), w.Tag.lookup(code="green"))],
        "no Tag row matches (code='green'), the look-up Tag.lookup(code='green')"),
    "a field several entities share": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=2)),
                   w.knows(w.Person.lookup(name="Bo"), w.Person.lookup(id=1))],
        "the look-up Person.lookup(name='Bo') of the fact"),
    "a two-field identity no entity has": (
        lambda w: [w.likes(w.Person.lookup(id=1), w.Pair.lookup(a=1, b=1))],
        "no Pair row matches (a=1, b=1)"),
    "an entity field": (
        lambda w: [w.Order.new(no=7, buyer=w.Person.lookup(id=4)), w.Order.new(no=8, buyer=w.Person.lookup(id=5))],
        "no Person row matches (id=5), the look-up Person.lookup(id=5) of the fact Order.new(...)"),
    "a text value for a whole-number key no entity has": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=2)),
                   w.knows(w.Person.lookup(id="98"), w.Person.lookup(id=1))],
        "no Person row matches (id='98')"),
    "a date no entity has": (
        lambda w: [w.met(w.Person.lookup(id=1), w.Day.lookup(day=datetime.date(2021, 1, 2)))],
        "no Day row matches (day=datetime.date(2021, 1, 2))"),
    "the first of two that match nothing": (
        lambda w: [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=2)),
                   w.knows(w.Person.lookup(id=77), w.Person.lookup(id=2)),
                   w.tagged(w.Person.lookup(id=1), w.Tag.lookup(code="green"))],
        "Person.lookup(id=77)"),
    "one among thousands": (
        lambda w: [w.knows(w.Person.lookup(id=1 + i % 4), w.Person.lookup(id=1 + (i + 1) % 4)) for i in range(1500)]
        + [w.knows(w.Person.lookup(id=1), w.Person.lookup(id=-3))],
        "Person.lookup(id=-3)"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_look_up_that_matches_no_one_entity_refuses_its_define(world, case):
    facts, fragment = REFUSED[case]
    with pytest.raises(ValueError) as err:
        world.m.define(*facts(world))
    assert fragment in str(err.value) and "Nothing was queued or written" in str(err.value), str(err.value)
    # Nothing of the refused define() waits; the next one is written.
    assert world.m.con.execute("SELECT count(*) FROM knows").fetchone()[0] == 0
    world.m.define(world.knows(world.Person.lookup(id=4), world.Person.lookup(id=10)))
    assert world.m.con.execute(KNOWS).fetchall() == [(4, 10)]


def test_thousands_of_look_ups_in_one_define_are_resolved(sovra_extension_path):
    n = 3000
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {String:name}")
    knows = m.Relationship(f"{A} knows {A:other}", mapped_to=JoinTable("knows", "src", "dst"))
    m.con.execute("INSERT INTO a (id, name) SELECT i, 'a' || i FROM range(?) AS t(i)", [n])
    m.define(*[knows(A.lookup(id=i), A.lookup(name="a" + str(i * 7 % n))) for i in range(n)])
    m.flush_pending_rules()
    assert m.con.execute(
        "SELECT count(*), count(*) FILTER (WHERE dst = src * 7 % ?) FROM knows", [n]).fetchone() == (n, n)
    m.con.close()


# Each case: defines whose facts write the field a later look-up reads, or create the entity it names, before
# that look-up is written; then hand SQL over the links and the rows it answers.
WRITTEN_BEFORE_THE_LOOK_UP = {
    "a value set in the same define()": (
        lambda w: [w.m.define(w.Person.lookup(id=2).name("Eve"), w.knows(w.Person.lookup(name="Eve"), w.Person.lookup(id=1)))],
        KNOWS, [(2, 1)]),
    "a value set by a queued define()": (
        lambda w: [w.m.define(w.Person.lookup(id=4).name("Flo")),
                   w.m.define(w.knows(w.Person.lookup(name="Flo"), w.Person.lookup(id=1)))],
        KNOWS, [(4, 1)]),
    "an entity a property fact creates": (
        lambda w: [w.m.define(w.Person.lookup(id=77).name("Gus"), w.knows(w.Person.lookup(id=77), w.Person.lookup(id=1)))],
        "SELECT k.src, k.dst, p.name FROM knows AS k JOIN person AS p ON p.id = k.src", [(77, 1, "Gus")]),
}


@pytest.mark.parametrize("case", list(WRITTEN_BEFORE_THE_LOOK_UP), ids=list(WRITTEN_BEFORE_THE_LOOK_UP))
def test_a_look_up_of_what_earlier_facts_write_waits_for_them(world, case):
    defines, sql, rows = WRITTEN_BEFORE_THE_LOOK_UP[case]
    defines(world)
    world.m.flush_pending_rules()
    assert world.m.con.execute(sql).fetchall() == rows
