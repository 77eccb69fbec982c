"""A rule creating entities whose identity has a field named ``id``, followed through writes.

``Tally`` identified by two fields, one of them named ``id`` (first or second), and a rule
``m.where(employs(c, p)).define(Tally.new(<person field>=p.pid, <company field>=c.cid, total=<staff count>))``:
two entities that share the ``id`` field but not the other are two entities, through every write through
``m.con`` (a pair inserted changes the totals of entities made before and adds one; a pair deleted retires
one whose ``id`` another still has), and when the rule is dropped (only the entities it created leave).
The same with fields named otherwise, and with a one-field identity named ``id``. Answers are checked
against hand SQL over the facts' own tables, and the concept's stored table against the same.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

PEOPLE = [1, 2, 3, 4]
COMPANIES = [1, 2, 3]
PAIRS = [(1, 1), (1, 2), (2, 2), (3, 4)]  # (company, person)

# The identity's fields: the first takes the person's key, the second (if any) the company's.
IDENTITIES = {
    "id then another field": ("id", "c"),
    "another field then id": ("c", "id"),
    "neither named id": ("pid", "cid"),
    "one field named id": ("id",),
}
# Entities written by hand before the rule, (person field, company field): each shares its `id` value with
# entities the rule derives, in one of the two-field identities or the other; they stay whatever the rule does.
HAND = {2: [(2, 9), (9, 1)], 1: [(9,)]}

# Writes through the connection, given the bridge's name (source_id the company, target_id the person).
WRITES = {
    "a pair inserted": [lambda b: f'INSERT INTO "{b}" (source_id, target_id) VALUES (2, 1)'],
    "a pair deleted": [lambda b: f'DELETE FROM "{b}" WHERE source_id = 1 AND target_id = 2'],
    "a pair moved to another company": [
        lambda b: f'UPDATE "{b}" SET source_id = 3 WHERE source_id = 1 AND target_id = 1'],
    "a company's pairs deleted then one inserted again": [
        lambda b: f'DELETE FROM "{b}" WHERE source_id = 1',
        lambda b: f'INSERT INTO "{b}" (source_id, target_id) VALUES (1, 2)'],
}


def _model(fields):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("entities_keyed_by_a_field_named_id")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Company = m.Concept("Company", identify_by={"cid": Integer})
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    Tally = m.Concept("Tally", identify_by={name: Integer for name in fields})
    m.Property(f"{Tally} has {Integer:total}")
    m.define(*[Person.new(pid=k) for k in PEOPLE])
    m.define(*[Company.new(cid=k) for k in COMPANIES])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in PAIRS])
    m.define(*[Tally.new(total=0, **dict(zip(fields, key))) for key in HAND[len(fields)]])
    m.flush_pending_rules()
    p, c = Person.ref(), Company.ref()
    if len(fields) == 2:
        head = Tally.new(total=agg.count(c.staff).per(c), **{fields[0]: p.pid, fields[1]: c.cid})
    else:
        head = Tally.new(total=agg.count(c).per(p), **{fields[0]: p.pid})
    m.where(employs(c, p)).define(head)
    t = Tally.ref()
    query = m.select(*[getattr(t, name) for name in fields], t.total)
    return m, employs.bridge_for("Company").table_name, query


def _expected(m, bridge, fields, derived=True):
    """(key fields..., total) of every entity, by hand SQL over the people, companies and pairs."""
    if len(fields) == 2:
        sql = (f'SELECT b.target_id, b.source_id, (SELECT count(DISTINCT o.target_id) FROM "{bridge}" AS o '
               f'WHERE o.source_id = b.source_id) FROM "{bridge}" AS b '
               'JOIN person ON person.pid = b.target_id JOIN company ON company.cid = b.source_id')
    else:
        sql = (f'SELECT b.target_id, count(DISTINCT b.source_id) FROM "{bridge}" AS b '
               'JOIN person ON person.pid = b.target_id JOIN company ON company.cid = b.source_id '
               'GROUP BY b.target_id')
    rows = m.con.execute(sql).fetchall() if derived else []
    return sorted([tuple(int(v) for v in row) for row in rows] + [key + (0,) for key in HAND[len(fields)]])


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


def _stored(m, fields):
    columns = ", ".join('"' + name + '"' for name in fields)
    return sorted(tuple(int(v) for v in row) for row in m.con.execute(f"SELECT {columns}, total FROM tally").fetchall())


@pytest.mark.parametrize("fields", IDENTITIES.values(), ids=IDENTITIES)
@pytest.mark.parametrize("write", WRITES)
def test_entities_sharing_a_field_named_id_stay_apart_through_writes(sovra_extension_path, fields, write):
    m, bridge, query = _model(fields)
    try:
        assert _rows(query.to_df()) == _expected(m, bridge, fields)
        for statement in WRITES[write]:
            m.con.execute(statement(bridge))
            assert _rows(query.to_df()) == _expected(m, bridge, fields), statement(bridge)
            assert _stored(m, fields) == _expected(m, bridge, fields)
        # Dropping the rule takes away the entities it created, and only those.
        m.drop_rule(m.datalog_rules[-1])
        assert _rows(query.to_df()) == _expected(m, bridge, fields, derived=False)
        assert _stored(m, fields) == _expected(m, bridge, fields, derived=False)
    finally:
        m.close()
