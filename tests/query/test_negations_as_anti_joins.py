"""A negation over one table among a query's top-level conditions is written as an ANTI JOIN of that table
(``to_sql()``'s text, and the text ``to_df()`` runs). Both give the rows of hand SQL over the model's tables,
over a concept read from its subtype's table too (a union in the FROM, which the text holds beside the anti
join), before and after a write through ``m.con``."""

import warnings

import pytest

from kelvo_duckdb import not_
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

KNOWS = "rel_person_knows_person"
PEOPLE = "(SELECT pid, age FROM person UNION ALL SELECT pid, age FROM member)"

# The statement's form is promised here beside the rows: an ANTI JOIN of the negated table, not NOT(EXISTS ...).
pytestmark = pytest.mark.golden_printer


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("negations_as_anti_joins")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Member = m.Concept("Member", extends=[Person])
    Team = m.Concept("Team", identify_by={"tid": Integer})
    m.Property(f"{Person} has {Integer:age}")
    knows = m.Relationship(f"{Person} knows {Person}")
    labelled = m.Relationship(f"{Team} is labelled {String:label}")
    m.define(*[Person.new(pid=i, age=10 * i) for i in (1, 2, 3)], *[Member.new(pid=i, age=10 * i) for i in (4, 5)])
    m.define(*[Team.new(tid=i) for i in (1, 2, 3)])
    for a, b in [(1, 2), (2, 2), (4, 1), (5, 3)]:
        m.define(knows(Person.lookup(pid=a), Person.lookup(pid=b)))
    for t, label in [(1, "blue"), (1, "red"), (3, "red")]:
        m.define(labelled(Team.lookup(tid=t), label))
    yield m, Person, Team, knows, labelled
    m.con.close()


# (the query; hand SQL of its rows)
CASES = [
    pytest.param(
        lambda m, Person, Team, knows, labelled: (lambda p, q: m.select(p.pid, q.pid).where(
            p.age > 15, not_(knows(p, q))))(Person.ref(), Person.ref()),
        f"SELECT p.pid, q.pid FROM {PEOPLE} p, {PEOPLE} q WHERE p.age > 15 AND NOT EXISTS "
        f"(SELECT 1 FROM {KNOWS} k WHERE k.source_id = p.pid AND k.target_id = q.pid)",
        id="pairs-that-do-not-know-each-other"),
    pytest.param(
        lambda m, Person, Team, knows, labelled: (lambda p: m.select(p.pid).where(not_(p.knows)))(Person.ref()),
        f"SELECT p.pid FROM {PEOPLE} p WHERE NOT EXISTS "
        f"(SELECT 1 FROM {KNOWS} k WHERE k.source_id = p.pid AND k.target_id IS NOT NULL)",
        id="people-who-know-nobody"),
    pytest.param(
        lambda m, Person, Team, knows, labelled: (lambda t: m.select(t.tid).where(not_(t.label == "blue")))(
            Team.ref()),
        "SELECT tid FROM team t WHERE NOT EXISTS "
        "(SELECT 1 FROM rel_team_label l WHERE l.source_id = t.tid AND l.label = 'blue')",
        id="no-label-equals-a-value"),
    pytest.param(
        lambda m, Person, Team, knows, labelled: (lambda t: m.select(t.tid).where(not_(labelled(t, "blue"))))(
            Team.ref()),
        "SELECT tid FROM team t WHERE NOT EXISTS "
        "(SELECT 1 FROM rel_team_label l WHERE l.source_id = t.tid AND l.label = 'blue')",
        id="the-call-form-of-the-same"),
]


@pytest.mark.parametrize("build, oracle", CASES)
def test_to_sql_and_to_df_answer_the_hand_rows(world, build, oracle):
    m, *parts = world
    query = build(m, *parts)
    text = query.to_sql()
    assert "ANTI JOIN" in text and "NOT(EXISTS" not in text
    expected = sorted(m.con.execute(oracle).fetchall())
    assert expected  # the negation keeps some rows and drops others
    assert sorted(m.con.execute(text).fetchall()) == expected
    assert rows(query.to_df()) == expected


def test_a_write_through_m_con_reaches_both_roads(world):
    m, Person, Team, knows, labelled = world
    p = Person.ref()
    query = m.select(p.pid).where(not_(p.knows))
    oracle = (f"SELECT p.pid FROM {PEOPLE} p WHERE NOT EXISTS "
              f"(SELECT 1 FROM {KNOWS} k WHERE k.source_id = p.pid AND k.target_id IS NOT NULL)")
    assert rows(query.to_df()) == [(3,)]
    m.con.execute(f"INSERT INTO {KNOWS} (source_id, target_id) VALUES (3, 1)")
    try:
        assert sorted(m.con.execute(oracle).fetchall()) == []
        assert rows(query.to_df()) == []
        assert m.con.execute(query.to_sql()).fetchall() == []
    finally:
        m.con.execute(f"DELETE FROM {KNOWS} WHERE source_id = 3")
