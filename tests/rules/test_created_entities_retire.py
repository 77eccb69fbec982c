"""Entities a rule created leave again once no derivation supports them; entities that were there before
the rule stay, whatever the rule derives. Checked after writes through ``m.con``, by the next query."""

import pytest

from kelvo_duckdb import Integer, Model, String

# Teams written by hand before the rule exists: 3 is also one the rule derives, 9 is not.
HAND_TEAMS = [3, 9]

# A write to the facts, after the rule has run once.
WRITES = {
    "a person deleted": ["DELETE FROM person WHERE id = 2"],
    "the person behind a hand-made team deleted": ["DELETE FROM person WHERE id = 3"],
    "a person moved out of the rule's reach": ["UPDATE person SET id = 0 WHERE id = 4"],
    "a person added": ["INSERT INTO person (id, name) VALUES (5, 'ed')"],
    "every person deleted": ["DELETE FROM person"],
    "deleted then added again": ["DELETE FROM person WHERE id = 2", "INSERT INTO person (id, name) VALUES (2, 'bo')"],
}


@pytest.fixture
def club(sovra_extension_path):
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    Team = m.Concept("Team", identify_by={"tid": Integer})
    m.define(*[Person.new(id=i, name=n) for i, n in [(1, "ann"), (2, "bo"), (3, "cy"), (4, "di")]])
    m.define(*[Team.new(tid=t) for t in HAND_TEAMS])
    m.flush_pending_rules()
    yield m, Person, Team
    m.con.close()


def _expected(m):
    derived = {r[0] for r in m.con.execute("SELECT id FROM person WHERE id > 1").fetchall()}
    return sorted(derived | set(HAND_TEAMS))


def _teams(m, Team):
    t = Team.ref()
    return sorted(int(x) for x in m.select(t.tid).to_df()["tid"])


@pytest.mark.parametrize("writes", list(WRITES.values()), ids=list(WRITES))
def test_created_entities_follow_their_derivations_and_hand_made_ones_stay(club, writes):
    m, Person, Team = club
    p = Person.ref()
    m.where(p.id > 1).define(Team.new(tid=p.id))
    assert _teams(m, Team) == _expected(m) == [2, 3, 4, 9]
    for statement in writes:
        m.con.execute(statement)
    assert _teams(m, Team) == _expected(m)
    # The stored table agrees with the query, and a second evaluation changes nothing.
    stored = sorted(r[0] for r in m.con.execute("SELECT tid FROM team").fetchall())
    assert stored == _expected(m)
    assert _teams(m, Team) == _expected(m)
