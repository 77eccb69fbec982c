"""A rule that creates entities writes the new entity's own columns; other fields are refused where stated.

Fields kept in a bridge table, or set to a look-up, cannot be written by the head of a rule: they are
refused by the define() that states the rule, nothing is kept, and the model goes on. The forms the
message suggests write the rows that hand-written SQL over the stored tables expects.
"""

import pytest

from kelvo_duckdb import Integer, Model, String


@pytest.fixture
def club(sovra_extension_path):
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    Team = m.Concept("Team", identify_by={"tid": Integer})
    m.Relationship(f"{Team} has member {Person:member}")
    m.Relationship(f"{Team} has {String:tag}")
    m.Property(f"{Team} led by {Person:lead}")
    m.define(*[Person.new(id=i, name=n) for i, n in [(1, "ann"), (2, "bo"), (3, "cy")]])
    m.flush_pending_rules()
    yield m, Person, Team
    m.con.close()


def _bridge_in_rule(m, Person, Team):
    p = Person.ref()
    return lambda: m.where(p.id > 1).define(Team.new(tid=p.id, member=p))


def _value_bridge_in_rule(m, Person, Team):
    p = Person.ref()
    return lambda: m.where(p.id > 1).define(Team.new(tid=p.id, tag=p.name))


def _look_up_in_rule(m, Person, Team):
    p = Person.ref()
    return lambda: m.where(p.id > 1).define(Team.new(tid=p.id, lead=Person.lookup(id=1)))


def _bridge_in_standing_rule(m, Person, Team):
    return lambda: m.define(Team.new(tid=Person.id, member=Person))


def _look_up_in_standing_rule(m, Person, Team):
    return lambda: m.define(Team.new(tid=Person.id, lead=Person.lookup(id=1)))


REFUSED = [
    (_bridge_in_rule, r"where\(\.\.\.\)\.define\(\.\.\.\) with the head Team\.new\(tid=\.\.\., member=\.\.\.\): "
                      r"the field 'member' is the relationship Team\.member.*define\(t\.member\(<entity>\)\)"),
    (_value_bridge_in_rule, r"the field 'tag' is the relationship Team\.tag.*define\(t\.tag\(<value>\)\)"),
    (_look_up_in_rule, r"the field 'lead' is set to the look-up Person\.lookup\(id=1\).*write lead=e"),
    (_bridge_in_standing_rule, r"^define\(\.\.\.\) with the head Team\.new\(tid=\.\.\., member=\.\.\.\): "
                               r"the field 'member'"),
    (_look_up_in_standing_rule, r"^define\(\.\.\.\) with the head .*the look-up Person\.lookup\(id=1\)"),
]

TABLES = ["person", "team", "rel_team_member_person", "rel_team_tag"]


def _contents(m):
    return [sorted(m.con.execute(f"SELECT * FROM {t}").fetchall(), key=repr) for t in TABLES]


@pytest.mark.parametrize("shape,message", REFUSED, ids=[s.__name__.strip("_") for s, _ in REFUSED])
def test_an_unwritable_field_of_a_created_entity_is_refused_where_the_rule_is_stated(club, shape, message):
    m, Person, Team = club
    before, rules = _contents(m), list(m.datalog_rules)
    with pytest.raises(ValueError, match=message) as refused:
        shape(m, Person, Team)()
    assert "Nothing was defined" in str(refused.value)
    assert m.datalog_rules == rules and not getattr(m, "_pending_rules", None)
    # Nothing waits to fail later: the next statements run and read the tables as they were.
    t = Team.ref()
    assert m.select(t.tid).to_df().empty
    assert _contents(m) == before


def test_the_suggested_rules_create_and_link_the_entities(club):
    m, Person, Team = club
    p, q, t, v = Person.ref(), Person.ref(), Team.ref(), Person.ref()
    m.where(p.id > 1, q.id == 1).define(Team.new(tid=p.id, lead=q))
    m.where(v.id > 1, t.tid == v.id).define(t.member(v))
    want_teams = "SELECT id, (SELECT id FROM person WHERE id = 1) FROM person WHERE id > 1"
    want_members = "SELECT id, id FROM person WHERE id > 1"
    for round_ in range(2):  # and again after a person is added through SQL
        got = Team.ref()
        assert sorted(m.select(got.tid).to_df()["tid"]) == sorted(r[0] for r in m.con.execute(want_teams).fetchall())
        assert sorted(m.con.execute("SELECT tid, lead_id FROM team").fetchall()) == sorted(
            m.con.execute(want_teams).fetchall())
        assert sorted(m.con.execute("SELECT * FROM rel_team_member_person").fetchall()) == sorted(
            m.con.execute(want_members).fetchall())
        if round_ == 0:
            m.con.execute("INSERT INTO person (id, name) VALUES (4, 'dee')")
    assert m.con.execute("SELECT count(*) FROM rel_team_member_person").fetchone()[0] == 3
