"""The flag form on the concept, ``Person.vip(q)``, is taken by a Boolean property only.

``Person.name(Person.lookup(id=2))`` with ``name`` a String would write the text 'true' into Person 2's
name. It is refused at the call on every road (a fact, a standing fact, a rule's head), saying to give the
value, and nothing is written or kept; the value form it advises writes the value. A Boolean property takes
the flag form and is written True. The oracle is hand SQL over the tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Float, Integer, Model, String


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Float:score}")
    m.Property(f"{Person} has {Boolean:vip}")
    m.define(Person.new(id=1), Person.new(id=2))
    m.flush_pending_rules()
    yield m, Person
    m.con.close()


def _stored(m):
    return m.con.execute("SELECT id, name, age, score, vip FROM person ORDER BY id").fetchall()


ROADS = {
    "define": lambda m, P, head: m.define(head(P, P.lookup(id=2))),
    "define_facts": lambda m, P, head: m.define_facts(head(P, P.lookup(id=2))),
    "a rule's head": lambda m, P, head: (lambda p: m.where(p.id == 2).define(head(P, p)))(P.ref()),
}

# case: (the flag call, the property's type, the value the advice gives, the column it is read from)
NOT_FLAGS = {
    "a String": (lambda P, x: P.name(x), "String", lambda P, x: P.name(x, "b"), "name", "b"),
    "an Integer": (lambda P, x: P.age(x), "Integer", lambda P, x: P.age(x, 41), "age", 41),
    "a Float": (lambda P, x: P.score(x), "Float", lambda P, x: P.score(x, 1.5), "score", 1.5),
}


@pytest.mark.parametrize("road", list(ROADS), ids=list(ROADS))
@pytest.mark.parametrize("case", list(NOT_FLAGS), ids=list(NOT_FLAGS))
def test_the_flag_form_of_a_property_that_is_not_boolean_is_refused(world, case, road):
    m, Person = world
    flag, type_name, advised, column, value = NOT_FLAGS[case]
    before = _stored(m)
    with pytest.raises(TypeError) as caught:
        ROADS[road](m, Person, flag)
    text = str(caught.value)
    assert "is the flag form, which only a Boolean property takes" in text, text
    assert (" holds an " if type_name[0] in "AEIOU" else " holds a ") + type_name in text, text
    assert ", <" + type_name + ">)." in text and ("Nothing was defined" if road == "a rule's head" else
                                                 "Nothing was written") in text, text
    assert m.datalog_rules == []
    assert _stored(m) == before
    # The value form, as the refusal says to write it.
    ROADS[road](m, Person, advised)
    p = Person.ref()
    got = m.where(p.id > 0).select(p.id, getattr(p, column)).to_df()
    assert sorted((int(i), None if pd.isna(v) else v) for i, v in got.itertuples(index=False)) == \
        sorted(m.con.execute("SELECT id, " + column + " FROM person").fetchall()) == \
        [(1, None), (2, value)]


@pytest.mark.parametrize("road", list(ROADS), ids=list(ROADS))
def test_a_boolean_property_takes_the_flag_form(world, road):
    m, Person = world
    ROADS[road](m, Person, lambda P, x: P.vip(x))
    p = Person.ref()
    got = m.where(p.vip == True).select(p.id).to_df()  # noqa: E712
    assert [int(i) for i in got["id"]] == [r[0] for r in m.con.execute(
        "SELECT id FROM person WHERE vip").fetchall()] == [2]
