"""Members a concept inherits from its supertype's supertype, read through a variable and through a chain.

Lead extends Eng extends Staff. Staff declares a property (`age`) and a relationship kept in a key column of
the target's table (`team`: each team row names its staff member), either before its subtypes are declared
(they inherit both at construction) or after them: a member kept in a key column is then not copied onto
the subtypes, and a Lead variable, or a chain that steps into a Lead (`t.owner.team.tname`), has to find it
on Staff. Every form reads the same rows: a chain from a ticket (selected, in a condition, grouped, in a
rule), the relationship's own value, the call and comparison forms that bind the owner, a variable of Lead
and of Eng, and Lead itself. The oracle joins frames of the facts with pandas.
"""

import pandas as pd
import pytest

from kelvo_duckdb import ForeignKey, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

# (tid, tname, sid of its staff member or None); lead 10 leads two teams, 13 none; 20 is an Eng only and 30
# a Staff only, whose teams no Lead read may see.
TEAMS = [(1, "red", 10), (2, "blue", 11), (3, "green", 12), (4, "gold", 10), (5, "teal", 20), (6, "grey", 30),
         (7, "plum", None)]
LEADS = [(10, 30), (11, 40), (12, 50), (13, 60)]  # (sid, age)
OTHERS = [("Eng", 20, 70), ("Staff", 30, 80)]
TICKETS = [(100, 10), (101, 11), (102, 12), (103, 10), (104, 13)]  # (kid, owner's sid)


def _world(members_first):
    m = Model()
    Team = m.Concept("Team", identify_by={"tid": Integer})
    m.Property(f"{Team} has {String:tname}")
    Staff = m.Concept("Staff", identify_by={"sid": Integer})

    def declare():
        m.Property(f"{Staff} has {Integer:age}")
        return m.Relationship(f"{Staff} in {Team:team}", mapped_to=ForeignKey("staff_ref"))

    team = declare() if members_first else None
    Eng = m.Concept("Eng", extends=[Staff])
    Lead = m.Concept("Lead", extends=[Eng])
    if not members_first:
        team = declare()
    Ticket = m.Concept("Ticket", identify_by={"kid": Integer})
    m.Property(f"{Ticket} owned by {Lead:owner}")
    concepts = {"Lead": Lead, "Eng": Eng, "Staff": Staff}
    m.define(*[Team.new(tid=tid, tname=name) for tid, name, _ in TEAMS])
    m.define(*[Lead.new(sid=sid, age=age) for sid, age in LEADS])
    m.define(*[concepts[kind].new(sid=sid, age=age) for kind, sid, age in OTHERS])
    kinds = {sid: "Lead" for sid, _ in LEADS} | {sid: kind for kind, sid, _ in OTHERS}
    m.define(*[team(concepts[kinds[sid]].lookup(sid=sid), Team.lookup(tid=tid))
               for tid, _, sid in TEAMS if sid is not None])
    m.define(*[Ticket.new(kid=kid, owner=Lead.lookup(sid=sid)) for kid, sid in TICKETS])
    return m, Ticket, Lead, Eng


@pytest.fixture(scope="module", params=[False, True], ids=["members declared after the subtypes",
                                                           "members declared before the subtypes"])
def world(request, sovra_extension_path):
    world = _world(request.param)
    yield world
    world[0].con.close()


TEAM = pd.DataFrame(TEAMS, columns=["tid", "tname", "sid"]).dropna().astype({"sid": int})
LEAD = pd.DataFrame(LEADS, columns=["sid", "age"])
ENG = pd.concat([LEAD, pd.DataFrame([(sid, age) for kind, sid, age in OTHERS if kind == "Eng"],
                                    columns=["sid", "age"])])
TICKET = pd.DataFrame(TICKETS, columns=["kid", "sid"])
# Each ticket with its owner's age and each team of its owner (a ticket whose owner leads no team has none).
OWNED = TICKET.merge(LEAD, on="sid")
OWNED_TEAMS = OWNED.merge(TEAM, on="sid")


def _chain_selected(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    return m.select(t.kid, t.owner.team.tname), OWNED_TEAMS[["kid", "tname"]]


def _relationship_selected(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    return m.select(t.kid, t.owner.team), OWNED_TEAMS[["kid", "tid"]]


def _chain_in_a_condition(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    return (m.where(t.owner.team.tname == "red").select(t.kid),
            OWNED_TEAMS[OWNED_TEAMS.tname == "red"][["kid"]])


def _chain_compared_with_the_property(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    return (m.where(t.owner.age < 45).select(t.kid, t.owner.age, t.owner.team.tname),
            OWNED_TEAMS[OWNED_TEAMS.age < 45][["kid", "age", "tname"]])


def _property_alone(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    return m.where(t.owner.age > 35).select(t.kid, t.owner.age), OWNED[OWNED.age > 35][["kid", "age"]]


def _grouped_by_the_chain(m, Ticket, Lead, Eng):
    t = Ticket.ref()
    tname = t.owner.team.tname
    expected = OWNED_TEAMS.groupby("tname").agg(n=("kid", "nunique"), oldest=("age", "max")).reset_index()
    return m.select(tname, agg.count(t).per(tname), agg.max(t.owner.age).per(tname)), expected


def _call_form(m, Ticket, Lead, Eng):
    t, o = Ticket.ref(), Lead.ref()
    return m.where(t.owner(o)).select(t.kid, t.owner.team.tname, o.age), OWNED_TEAMS[["kid", "tname", "age"]]


def _chain_beside_a_call_of_another_query(m, Ticket, Lead, Eng):
    # The call binds o in its own query only; a chain written after it from the same ticket, in a query
    # that does not hold the call, steps into an owner of its own.
    t, o = Ticket.ref(), Lead.ref()
    m.where(t.owner(o), o.age > 45).select(t.kid)
    return m.select(t.kid, t.owner.team.tname), OWNED_TEAMS[["kid", "tname"]]


def _comparison_form(m, Ticket, Lead, Eng):
    t, o = Ticket.ref(), Lead.ref()
    return (m.where(t.owner == o, o.age != 30).select(t.kid, o.team.tname),
            OWNED_TEAMS[OWNED_TEAMS.age != 30][["kid", "tname"]])


def _lead_variable(m, Ticket, Lead, Eng):
    lead = Lead.ref()
    return m.select(lead.sid, lead.age, lead.team.tname), LEAD.merge(TEAM, on="sid")[["sid", "age", "tname"]]


def _eng_variable(m, Ticket, Lead, Eng):
    eng = Eng.ref()
    return m.where(eng.age < 75).select(eng.sid, eng.team), ENG[ENG.age < 75].merge(TEAM, on="sid")[["sid", "tid"]]


def _concept_itself(m, Ticket, Lead, Eng):
    return m.select(Lead.sid, Lead.team.tname), LEAD.merge(TEAM, on="sid")[["sid", "tname"]]


CASES = [_chain_selected, _relationship_selected, _chain_in_a_condition, _chain_compared_with_the_property,
         _property_alone, _grouped_by_the_chain, _call_form,
         _chain_beside_a_call_of_another_query, _comparison_form, _lead_variable, _eng_variable,
         _concept_itself]


def _rows(frame):
    return sorted(tuple(row) for row in frame.astype(object).itertuples(index=False))


@pytest.mark.parametrize("case", CASES, ids=[case.__name__.strip("_") for case in CASES])
def test_a_member_of_the_supertypes_supertype_reads_the_owners_rows(world, case):
    m, *concepts = world
    query, expected = case(m, *concepts)
    assert _rows(query.to_df()) == _rows(expected)


def test_a_rule_over_the_chain_follows_a_write_through_the_connection(sovra_extension_path):
    m, Ticket, Lead, Eng = _world(members_first=False)
    try:
        Hot = m.Concept("Hot", identify_by={"kid": Integer})
        t = Ticket.ref()
        m.where(t.owner.team.tname == "red").define(Hot.new(kid=t.kid))
        hot = Hot.ref()
        expected = OWNED_TEAMS[OWNED_TEAMS.tname == "red"][["kid"]].drop_duplicates()
        assert _rows(m.select(hot.kid).to_df()) == _rows(expected)
        # Lead 11's team is renamed red: its ticket is hot at the next read.
        m.con.execute("UPDATE team SET tname = 'red' WHERE tid = 2")
        renamed = OWNED_TEAMS.assign(tname=OWNED_TEAMS.tname.where(OWNED_TEAMS.tid != 2, "red"))
        expected = renamed[renamed.tname == "red"][["kid"]].drop_duplicates()
        assert _rows(m.select(hot.kid).to_df()) == _rows(expected)
    finally:
        m.con.close()
