"""A reference's name is only a name: a question asked through references the caller named ``jt_...`` or
``jt1`` (the way the compiler names the rows of a relationship's table) answers as through any other names,
against hand-written SQL over the model's own tables."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

TAGS = "rel_person_tag"
KNOWS = "rel_person_knows_person"


@pytest.fixture(scope="module")
def people(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("reference_names")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    knows = m.Relationship(f"{Person} knows {Person}")
    tagged = m.Relationship(f"{Person} is tagged {String:tag}")
    for pid, name, age in [(1, "a", 30), (2, "b", 50), (3, "c", 20), (4, "d", 60)]:
        m.define(Person.new(id=pid, name=name, age=age))
    person = Person.lookup
    # Person 4 knows nobody; person 1 has two tags, person 2 one, the others none.
    for a, b in [(1, 2), (3, 2), (2, 4)]:
        m.define(knows(person(id=a), person(id=b)))
    for a, tag in [(1, "red"), (1, "blue"), (2, "blue")]:
        m.define(tagged(person(id=a), tag))
    yield m, Person, knows
    m.con.close()


def _tag_present(m, p, q, knows):
    return m.where(p.tag).select(p.id)


def _tag_not_red(m, p, q, knows):
    return m.where(not_(p.tag == "red")).select(p.id)


def _tag_blue(m, p, q, knows):
    return m.where(p.tag == "blue").select(p.id, p.tag)


def _acquaintances_counted(m, p, q, knows):
    return m.where(p.age > 0).select(p.id, agg.count(p.knows).per(p))


def _no_older_acquaintance(m, p, q, knows):
    return m.where(not_(p.knows.age > 45)).select(p.id)


def _older_acquaintance_or_young(m, p, q, knows):
    return m.where((p.knows.age > 45) | (p.age < 25)).select(p.id)


def _call(m, p, q, knows):
    return m.where(knows(p, q)).select(p.id, q.name)


CASES = [
    pytest.param(
        _tag_present,
        f"SELECT p.id FROM person p WHERE EXISTS (SELECT 1 FROM {TAGS} t WHERE t.source_id = p.id)",
        id="presence-of-a-value-member",
    ),
    pytest.param(
        _tag_not_red,
        f"SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {TAGS} t WHERE t.source_id = p.id AND t.tag = 'red')",
        id="negated-value-equality",
    ),
    pytest.param(
        _tag_blue,
        f"SELECT p.id, t.tag FROM person p JOIN {TAGS} t ON t.source_id = p.id WHERE t.tag = 'blue'",
        id="value-equality",
    ),
    pytest.param(
        _acquaintances_counted,
        f"SELECT p.id, (SELECT count(*) FROM {KNOWS} k WHERE k.source_id = p.id) FROM person p WHERE p.age > 0",
        id="count-per-reference",
    ),
    pytest.param(
        _no_older_acquaintance,
        f"SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {KNOWS} k JOIN person o ON o.id = k.target_id "
        "WHERE k.source_id = p.id AND o.age > 45)",
        id="traversal-under-not",
    ),
    pytest.param(
        _older_acquaintance_or_young,
        f"SELECT p.id FROM person p WHERE EXISTS (SELECT 1 FROM {KNOWS} k JOIN person o ON o.id = k.target_id "
        "WHERE k.source_id = p.id AND o.age > 45) OR p.age < 25",
        id="traversal-in-disjunction",
    ),
    pytest.param(
        _call,
        f"SELECT p.id, q.name FROM person p JOIN {KNOWS} k ON k.source_id = p.id JOIN person q ON q.id = k.target_id",
        id="relationship-call",
    ),
]


@pytest.mark.parametrize(
    "names",
    [("p", "q"), ("jt_p", "jt_q"), ("jt_", "jt_1"), ("jt1", "jt2")],
    ids=["plain", "jt-prefixed", "jt-only", "generated-looking"],
)
@pytest.mark.parametrize("question, sql", CASES)
def test_answer_does_not_depend_on_the_reference_names(people, question, sql, names):
    m, Person, knows = people
    query = question(m, Person.ref(names[0]), Person.ref(names[1]), knows)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want
