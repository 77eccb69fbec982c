"""Members a concept inherits from its supertype's supertype, read through a variable and through a chain.

Lead extends Eng extends Staff. Staff declares a property (`age`) and a relationship (`team`), either before
its subtypes are declared (they inherit both at construction) or after them, when the existing subtypes take
them on then. The relationship is kept in a key column on the target's table (each team row names its staff
member), in one on the source's (each staff row names its one team; every concept of the hierarchy keeps its
own rows, so each of their tables holds the column), or in a bridge table. Every form reads the same rows in
every world: a chain from a ticket (selected, in a condition, grouped, in a rule), the relationship's own
value, the call and comparison forms that bind the owner, a variable of Lead and of Eng, and Lead itself.
Writes through a Lead (a fact, a new entity with its team, literal or from a frame, a rule's head, an UPDATE
through the connection) read back the same in both orders, and both orders leave the same key columns and
catalog entries. The oracle joins frames of the facts with pandas.
"""

import json
from types import SimpleNamespace

import pandas as pd
import pytest

from kelvo_duckdb import ForeignKey, Integer, Model, Relationship, String
from kelvo_duckdb.std import aggregates as agg

# (tid, tname, sid of its staff member or None); lead 10 leads two teams, 13 none; 20 is an Eng only and 30
# a Staff only, whose teams no Lead read may see.
TEAMS = [(1, "red", 10), (2, "blue", 11), (3, "green", 12), (4, "gold", 10), (5, "teal", 20), (6, "grey", 30),
         (7, "plum", None)]
# A staff row names one team when the key column is on the source's side: there lead 10 leads red only, and
# gold is lead 13's.
ONE_TEAM_EACH = [(tid, name, 13 if tid == 4 else sid) for tid, name, sid in TEAMS]
LEADS = [(10, 30), (11, 40), (12, 50), (13, 60)]  # (sid, age)
OTHERS = [("Eng", 20, 70), ("Staff", 30, 80)]
TICKETS = [(100, 10), (101, 11), (102, 12), (103, 10), (104, 13)]  # (kid, owner's sid)


def _declare_team(m, Staff, Team, storage):
    if storage == "source":
        return Relationship(m, f"{Staff} in {Team:team}", mapped_to=ForeignKey("team_ref"), fk_on_source=True)
    if storage == "target":
        return m.Relationship(f"{Staff} in {Team:team}", mapped_to=ForeignKey("staff_ref"))
    return m.Relationship(f"{Staff} in {Team:team}")


def _hierarchy(members_first, storage):
    m = Model()
    Team = m.Concept("Team", identify_by={"tid": Integer})
    m.Property(f"{Team} has {String:tname}")
    Staff = m.Concept("Staff", identify_by={"sid": Integer})

    def declare():
        m.Property(f"{Staff} has {Integer:age}")
        return _declare_team(m, Staff, Team, storage)

    team = declare() if members_first else None
    Eng = m.Concept("Eng", extends=[Staff])
    Lead = m.Concept("Lead", extends=[Eng])
    if not members_first:
        team = declare()
    return m, SimpleNamespace(Team=Team, Staff=Staff, Eng=Eng, Lead=Lead, team=team)


def _world(members_first, storage="target"):
    m, c = _hierarchy(members_first, storage)
    Team, Staff, Eng, Lead, team = c.Team, c.Staff, c.Eng, c.Lead, c.team
    teams = ONE_TEAM_EACH if storage == "source" else TEAMS
    Ticket = m.Concept("Ticket", identify_by={"kid": Integer})
    m.Property(f"{Ticket} owned by {Lead:owner}")
    concepts = {"Lead": Lead, "Eng": Eng, "Staff": Staff}
    m.define(*[Team.new(tid=tid, tname=name) for tid, name, _ in teams])
    m.define(*[Lead.new(sid=sid, age=age) for sid, age in LEADS])
    m.define(*[concepts[kind].new(sid=sid, age=age) for kind, sid, age in OTHERS])
    kinds = {sid: "Lead" for sid, _ in LEADS} | {sid: kind for kind, sid, _ in OTHERS}
    m.define(*[team(concepts[kinds[sid]].lookup(sid=sid), Team.lookup(tid=tid))
               for tid, _, sid in teams if sid is not None])
    m.define(*[Ticket.new(kid=kid, owner=Lead.lookup(sid=sid)) for kid, sid in TICKETS])
    return m, Ticket, Lead, Eng, _facts(teams)


# Where the relationship is kept: a key column on the target's table, one on the source's, or a bridge table.
STORAGES = ["target", "source", "bridge"]
STORAGE_IDS = ["key on the target", "key on the source", "a bridge table"]
WORLDS = [(members_first, storage) for storage in STORAGES for members_first in (False, True)]
WORLD_IDS = [("declared before the subtypes, " if members_first else "declared after the subtypes, ") + name
             for name in STORAGE_IDS for members_first in (False, True)]


@pytest.fixture(scope="module", params=WORLDS, ids=WORLD_IDS)
def world(request, sovra_extension_path):
    world = _world(*request.param)
    yield world
    world[0].con.close()


LEAD = pd.DataFrame(LEADS, columns=["sid", "age"])
ENG = pd.concat([LEAD, pd.DataFrame([(sid, age) for kind, sid, age in OTHERS if kind == "Eng"],
                                    columns=["sid", "age"])])
TICKET = pd.DataFrame(TICKETS, columns=["kid", "sid"])
# Each ticket with its owner's age and each team of its owner (a ticket whose owner leads no team has none).
OWNED = TICKET.merge(LEAD, on="sid")


def _facts(teams):
    team = pd.DataFrame(teams, columns=["tid", "tname", "sid"]).dropna().astype({"sid": int})
    return SimpleNamespace(TEAM=team, OWNED_TEAMS=OWNED.merge(team, on="sid"))


def _chain_selected(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    return m.select(t.kid, t.owner.team.tname), f.OWNED_TEAMS[["kid", "tname"]]


def _relationship_selected(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    return m.select(t.kid, t.owner.team), f.OWNED_TEAMS[["kid", "tid"]]


def _chain_in_a_condition(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    return (m.where(t.owner.team.tname == "red").select(t.kid),
            f.OWNED_TEAMS[f.OWNED_TEAMS.tname == "red"][["kid"]])


def _chain_compared_with_the_property(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    return (m.where(t.owner.age < 45).select(t.kid, t.owner.age, t.owner.team.tname),
            f.OWNED_TEAMS[f.OWNED_TEAMS.age < 45][["kid", "age", "tname"]])


def _property_alone(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    return m.where(t.owner.age > 35).select(t.kid, t.owner.age), OWNED[OWNED.age > 35][["kid", "age"]]


def _grouped_by_the_chain(m, Ticket, Lead, Eng, f):
    t = Ticket.ref()
    tname = t.owner.team.tname
    expected = f.OWNED_TEAMS.groupby("tname").agg(n=("kid", "nunique"), oldest=("age", "max")).reset_index()
    return m.select(tname, agg.count(t).per(tname), agg.max(t.owner.age).per(tname)), expected


def _call_form(m, Ticket, Lead, Eng, f):
    t, o = Ticket.ref(), Lead.ref()
    return m.where(t.owner(o)).select(t.kid, t.owner.team.tname, o.age), f.OWNED_TEAMS[["kid", "tname", "age"]]


def _chain_beside_a_call_of_another_query(m, Ticket, Lead, Eng, f):
    # The call binds o in its own query only; a chain written after it from the same ticket, in a query
    # that does not hold the call, steps into an owner of its own.
    t, o = Ticket.ref(), Lead.ref()
    m.where(t.owner(o), o.age > 45).select(t.kid)
    return m.select(t.kid, t.owner.team.tname), f.OWNED_TEAMS[["kid", "tname"]]


def _comparison_form(m, Ticket, Lead, Eng, f):
    t, o = Ticket.ref(), Lead.ref()
    return (m.where(t.owner == o, o.age != 30).select(t.kid, o.team.tname),
            f.OWNED_TEAMS[f.OWNED_TEAMS.age != 30][["kid", "tname"]])


def _lead_variable(m, Ticket, Lead, Eng, f):
    lead = Lead.ref()
    return m.select(lead.sid, lead.age, lead.team.tname), LEAD.merge(f.TEAM, on="sid")[["sid", "age", "tname"]]


def _eng_variable(m, Ticket, Lead, Eng, f):
    eng = Eng.ref()
    return m.where(eng.age < 75).select(eng.sid, eng.team), ENG[ENG.age < 75].merge(f.TEAM, on="sid")[["sid", "tid"]]


def _concept_itself(m, Ticket, Lead, Eng, f):
    return m.select(Lead.sid, Lead.team.tname), LEAD.merge(f.TEAM, on="sid")[["sid", "tname"]]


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


@pytest.mark.parametrize("storage", STORAGES, ids=STORAGE_IDS)
def test_a_rule_over_the_chain_follows_a_write_through_the_connection(sovra_extension_path, storage):
    m, Ticket, Lead, Eng, f = _world(members_first=False, storage=storage)
    try:
        Hot = m.Concept("Hot", identify_by={"kid": Integer})
        t = Ticket.ref()
        m.where(t.owner.team.tname == "red").define(Hot.new(kid=t.kid))
        hot = Hot.ref()
        expected = f.OWNED_TEAMS[f.OWNED_TEAMS.tname == "red"][["kid"]].drop_duplicates()
        assert _rows(m.select(hot.kid).to_df()) == _rows(expected)
        # Lead 11's team is renamed red: its ticket is hot at the next read.
        m.con.execute("UPDATE team SET tname = 'red' WHERE tid = 2")
        renamed = f.OWNED_TEAMS.assign(tname=f.OWNED_TEAMS.tname.where(f.OWNED_TEAMS.tid != 2, "red"))
        expected = renamed[renamed.tname == "red"][["kid"]].drop_duplicates()
        assert _rows(m.select(hot.kid).to_df()) == _rows(expected)
    finally:
        m.con.close()


# -- writes through a Lead, and what each order leaves behind ----------------------------------------------

# Teams 1 to 3; lead 10, eng 20 and staff 30. Every write form gives lead 10 team 1, and staff 30 is given
# team 3 by a fact; an UPDATE through the connection then moves lead 10 to team 2.


def _new_with_its_team(m, c):
    m.define(c.Lead.new(sid=10, team=c.Team.lookup(tid=1)))


def _new_from_a_frame(m, c):
    frame = m.data(pd.DataFrame({"sid": [10], "tid": [1]}))
    m.define(c.Lead.new(sid=frame.sid, team=c.Team.lookup(tid=frame.tid)))


def _fact(m, c):
    m.define(c.Lead.new(sid=10))
    m.define(c.team(c.Lead.lookup(sid=10), c.Team.lookup(tid=1)))


def _fact_beside_the_entity(m, c):
    m.define(c.Lead.new(sid=10), c.team(c.Lead.lookup(sid=10), c.Team.lookup(tid=1)))


def _rule_head(m, c):
    m.define(c.Lead.new(sid=10))
    lead, tm = c.Lead.ref(), c.Team.ref()
    m.where(lead.sid == 10, tm.tid == 1).define(lead.team(tm))


WRITES = [_new_with_its_team, _new_from_a_frame, _fact, _fact_beside_the_entity, _rule_head]
NEW_WITH_A_TEAM = (_new_with_its_team, _new_from_a_frame)


def _written(members_first, storage, write):
    m, c = _hierarchy(members_first, storage)
    m.define(*[c.Team.new(tid=tid, tname=name) for tid, name in [(1, "red"), (2, "blue"), (3, "green")]])
    m.define(c.Eng.new(sid=20, age=50), c.Staff.new(sid=30, age=60))
    write(m, c)
    if write is not _rule_head:
        m.define(c.team(c.Staff.lookup(sid=30), c.Team.lookup(tid=3)))
    return m, c


def _read(m, c):
    found = {}
    for name in ("Lead", "Eng", "Staff"):
        v = getattr(c, name).ref()
        found[name] = sorted(map(tuple, m.select(v.sid, v.team.tid, v.team.tname).to_df().astype(object)
                                 .itertuples(index=False)))
    return found


def _expected(lead_team, write):
    staff = [] if write is _rule_head else [(30, 3, "green")]
    name = {1: "red", 2: "blue"}[lead_team]
    return {"Lead": [(10, lead_team, name)], "Eng": [(10, lead_team, name)],
            "Staff": sorted([(10, lead_team, name)] + staff)}


@pytest.mark.parametrize("members_first", [False, True], ids=["declared after the subtypes",
                                                              "declared before the subtypes"])
@pytest.mark.parametrize("storage", STORAGES, ids=STORAGE_IDS)
@pytest.mark.parametrize("write", WRITES, ids=[write.__name__.strip("_") for write in WRITES])
def test_a_write_through_a_lead_reads_back(sovra_extension_path, members_first, storage, write):
    if write in NEW_WITH_A_TEAM and storage == "target":
        # A team row holds the key, not the lead's: the new entity cannot carry it, and says so in either
        # order, leaving the relationship as it was.
        m, c = _written(members_first, storage, _fact)
        try:
            with pytest.raises(ValueError, match=r"Lead\.new"):
                write(m, c)
            assert c.Lead.properties["team"] is c.team
            assert _read(m, c) == _expected(1, _fact)
        finally:
            m.con.close()
        return
    m, c = _written(members_first, storage, write)
    try:
        assert _read(m, c) == _expected(1, write)
        if write is not _rule_head and storage != "bridge":
            if storage == "source":
                m.con.execute("UPDATE lead SET team_ref = 2 WHERE sid = 10")
            else:
                m.con.execute("UPDATE team SET staff_ref = CASE tid WHEN 2 THEN 10 END WHERE tid IN (1, 2)")
            assert _read(m, c) == _expected(2, write)
    finally:
        m.con.close()


def _layout(m):
    tables = {}
    for table in ("staff", "eng", "lead", "team"):
        tables[table] = [tuple(row[:2]) for row in m.con.execute('DESCRIBE "' + table + '"').fetchall()]
    catalog = json.loads(m.con.execute("SELECT sovra_debug_catalog()").fetchone()[0])
    entries = {key: sorted(json.dumps(entry, sort_keys=True) for entry in catalog[key])
               for key in ("relationships", "foreign_keys", "properties")}
    return tables, entries


# A bridge table is per concept when the subtype is declared after the relationship, and the declaring
# concept's, read by every subtype, when it is declared before: only the key columns compare.
@pytest.mark.parametrize("storage", STORAGES[:2], ids=STORAGE_IDS[:2])
def test_either_order_leaves_the_same_tables_and_catalog(sovra_extension_path, storage):
    layouts = []
    for members_first in (False, True):
        m, c = _hierarchy(members_first, storage)
        try:
            assert all(getattr(c, name).properties["team"] is c.team for name in ("Eng", "Lead"))
            layouts.append(_layout(m))
        finally:
            m.con.close()
    after, before = layouts
    assert after == before
