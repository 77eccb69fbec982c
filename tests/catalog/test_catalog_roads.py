"""After every road that can move what a model registers, the extension's catalog holds what the model
holds (``catalog_differences`` is empty), and the query that follows answers what hand SQL answers.

Each case builds the same small model over a database file (people, who knows whom, a derived ``reaches``
closure and a ``grade`` property), reads the closure once, takes one road, then reads a query again.
"""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.compiler.catalog_sync import catalog_differences

KNOWS = [(1, 2), (2, 3), (4, 5)]

CLOSURE = """WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_person_knows_person
                 UNION SELECT k.source_id, r.t FROM rel_person_knows_person k JOIN r ON k.target_id = r.s)
             SELECT s, t FROM r ORDER BY s, t"""


def build(path, name="roads"):
    m = Model(name, db_path=path)
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:grade}")
    m.Relationship(f"{Person} knows {Person}")
    m.Relationship(f"{Person} reaches {Person}")
    people = m.data(pd.DataFrame({"id": [1, 2, 3, 4, 5], "name": list("abcde")}))
    m.define(Person.new(id=people.id, name=people.name))
    links = m.data(pd.DataFrame({"s": [s for s, _ in KNOWS], "t": [t for _, t in KNOWS]}))
    m.define(Person.knows(Person.lookup(id=links.s), Person.lookup(id=links.t)))
    x, y, z = Person.ref(), Person.ref(), Person.ref()
    m.where(x.knows(y)).define(x.reaches(y))
    m.where(x.knows(y), y.reaches(z)).define(x.reaches(z))
    return m, Person


def closure(m, Person, pinned=None):
    a, b = Person.ref(), Person.ref()
    where = [a.reaches(b)] + ([a.id == pinned] if pinned is not None else [])
    df = m.where(*where).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return sorted(tuple(int(v) for v in row) for row in df.itertuples(index=False))


def hand_closure(m, pinned=None):
    rows = m.con.execute(CLOSURE).fetchall()
    return [tuple(r) for r in rows if pinned is None or r[0] == pinned]


def load_after_rules(m, Person, path):
    more = m.data(pd.DataFrame({"id": [6, 7], "name": ["f", "g"]}))
    m.define(Person.new(id=more.id, name=more.name))
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (3, 6)")
    return None


def define_a_new_member(m, Person, path):
    m.Property(f"{Person} has {String:nickname}")
    m.define(Person.new(id=8, name="h", nickname="hh"))
    return None


def table_made_and_dropped(m, Person, path):
    m.con.execute("CREATE TABLE scratch_notes (id INTEGER, note VARCHAR)")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (5, 1)")
    closure(m, Person)
    m.con.execute("DROP TABLE scratch_notes")
    return None


def second_model_on_the_database(m, Person, path):
    other = Model("other", db_path=path)
    Thing = other.Concept("Thing", identify_by={"code": String})
    other.Property(f"{Thing} has {Integer:size}")
    other.define(Thing.new(code="t1", size=3))
    t = Thing.ref()
    assert other.select(t.code, t.size).to_df().values.tolist() == [["t1", 3]]
    assert catalog_differences(other) == []
    return other


def rule_dropped(m, Person, path):
    x, y = Person.ref(), Person.ref()
    m.where(x.knows(y)).define(x.grade(1))
    closure(m, Person)
    m.drop_rule(m.datalog_rules[-1])
    return None


def pinned_after_write(m, Person, path):
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (3, 4)")
    assert closure(m, Person, pinned=1) == hand_closure(m, pinned=1)
    assert catalog_differences(m) == []
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (5, 2)")
    return None


ROADS = [
    ("a load after rules", load_after_rules),
    ("a define of a new property", define_a_new_member),
    ("a table made and dropped through m.con", table_made_and_dropped),
    ("a second model on the same database", second_model_on_the_database),
    ("a rule dropped", rule_dropped),
    ("a pinned query after a write", pinned_after_write),
]


@pytest.mark.parametrize("road", [case[1] for case in ROADS], ids=[case[0] for case in ROADS])
def test_the_catalog_holds_what_the_model_holds_after_each_road(sovra_extension_path, tmp_path, road):
    path = str(tmp_path / "roads.duckdb")
    m, Person = build(path)
    others = []
    try:
        assert closure(m, Person) == hand_closure(m) == [(1, 2), (1, 3), (2, 3), (4, 5)]
        assert catalog_differences(m) == []
        other = road(m, Person, path)
        if other is not None:
            others.append(other)
        assert closure(m, Person) == hand_closure(m)
        assert catalog_differences(m) == []
        p = Person.ref()
        got = m.where(p.id > 0).select(p.id, p.name).to_df()
        assert sorted(map(tuple, got.values.tolist())) == [
            tuple(r) for r in m.con.execute("SELECT id, name FROM person ORDER BY id").fetchall()]
        assert catalog_differences(m) == []
    finally:
        for other in others:
            other.close()
        m.close()


def test_a_difference_is_named(sovra_extension_path, tmp_path):
    """The check sees a catalog that a statement changed behind the model's back."""
    m, Person = build(str(tmp_path / "roads.duckdb"))
    try:
        closure(m, Person)
        m.con.execute("SELECT sovra_register_property('Person', 'name', 'elsewhere')").fetchall()
        assert catalog_differences(m) == [
            "sovra_register_property ('Person', 'name'): the model registers ('Person', 'name', 'name'), "
            "the catalog holds ('Person', 'name', 'elsewhere')"]
        # The rules' next evaluation finds the catalog moved past its last registrations: it starts again.
        m.con.execute("INSERT INTO rel_person_knows_person VALUES (3, 4)")
        assert closure(m, Person) == hand_closure(m)
        assert catalog_differences(m) == []
    finally:
        m.close()
