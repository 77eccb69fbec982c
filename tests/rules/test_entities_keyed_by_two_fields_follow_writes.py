"""A rule creating entities identified by two fields, one of whose values is an aggregate, after writes.

``m.where(employs(c, p)).define(Tally.new(pid=p.pid, cid=c.cid, total=agg.count(c.staff).per(c)))`` with
``Tally`` identified by ``pid`` and ``cid``: a write through ``m.con`` that changes a company's staff (a pair
inserted, deleted or moved in the bridge; a new company or person with a pair) changes the total of an entity
the rule made before. The next query must answer as the same rule on a fresh model holding the same facts
does, and as the rows counted with pandas from those facts.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

PEOPLE = [1, 2, 3, 4]
COMPANIES = [1, 2, 3]
PAIRS = [(1, 1), (1, 2), (2, 2), (3, 4)]  # (company, person)

# Each write through the connection: the statements, given the bridge's name, and what they do to the facts
# (people, companies, pairs) -> (people, companies, pairs).
WRITES = {
    "a pair inserted": (
        lambda b: [f'INSERT INTO "{b}" (source_id, target_id) VALUES (2, 3)'],
        lambda people, companies, pairs: (people, companies, pairs + [(2, 3)])),
    "a pair deleted": (
        lambda b: [f'DELETE FROM "{b}" WHERE source_id = 1 AND target_id = 2'],
        lambda people, companies, pairs: (people, companies, [x for x in pairs if x != (1, 2)])),
    "a company's last pair deleted": (
        lambda b: [f'DELETE FROM "{b}" WHERE source_id = 3'],
        lambda people, companies, pairs: (people, companies, [x for x in pairs if x[0] != 3])),
    "a pair moved to another company": (
        lambda b: [f'UPDATE "{b}" SET source_id = 2 WHERE source_id = 1 AND target_id = 1'],
        lambda people, companies, pairs: (people, companies, [(2, 1) if x == (1, 1) else x for x in pairs])),
    "a pair moved to another person": (
        lambda b: [f'UPDATE "{b}" SET target_id = 3 WHERE source_id = 2 AND target_id = 2'],
        lambda people, companies, pairs: (people, companies, [(2, 3) if x == (2, 2) else x for x in pairs])),
    "a new company and its pairs": (
        lambda b: ["INSERT INTO company (cid) VALUES (7)",
                   f'INSERT INTO "{b}" (source_id, target_id) VALUES (7, 1), (7, 4)'],
        lambda people, companies, pairs: (people, companies + [7], pairs + [(7, 1), (7, 4)])),
    "a new person in a company": (
        lambda b: ["INSERT INTO person (pid) VALUES (8)", f'INSERT INTO "{b}" (source_id, target_id) VALUES (1, 8)'],
        lambda people, companies, pairs: (people + [8], companies, pairs + [(1, 8)])),
}
# How the body relates the company and the person.
LINKS = {
    "employs(c, p)": lambda employs, c, p: employs(c, p),
    "c.staff == p": lambda employs, c, p: c.staff == p,
}
# The writes in a row, each followed by the query.
SEQUENCES = [[write] for write in WRITES] + [
    ["a pair inserted", "a pair deleted", "a new person in a company"],
    ["a pair moved to another company", "a company's last pair deleted", "a new company and its pairs"],
]


def _model(people, companies, pairs, link):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("entities_keyed_by_two_fields")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Company = m.Concept("Company", identify_by={"cid": Integer})
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    Tally = m.Concept("Tally", identify_by={"pid": Integer, "cid": Integer})
    m.Property(f"{Tally} has {Integer:total}")
    m.define(*[Person.new(pid=k) for k in people])
    m.define(*[Company.new(cid=k) for k in companies])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in pairs])
    p, c = Person.ref(), Company.ref()
    m.where(LINKS[link](employs, c, p)).define(Tally.new(pid=p.pid, cid=c.cid, total=agg.count(c.staff).per(c)))
    t = Tally.ref()
    return m, employs.bridge_for("Company").table_name, m.select(t.pid, t.cid, t.total)


def _counted(people, companies, pairs):
    """(pid, cid, total) of every pair whose person and company have rows, the total the company's pairs."""
    frame = pd.DataFrame(pairs, columns=["cid", "pid"])
    staff = frame.groupby("cid").size().rename("total").reset_index()
    kept = frame[frame.pid.isin(people) & frame.cid.isin(companies)].merge(staff, on="cid")
    return sorted((int(r.pid), int(r.cid), int(r.total)) for r in kept.itertuples())


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("sequence", SEQUENCES, ids=[" then ".join(s) for s in SEQUENCES])
def test_each_write_through_the_connection_is_followed_by_the_next_answer(sovra_extension_path, sequence, link):
    facts = (PEOPLE, COMPANIES, PAIRS)
    m, bridge, query = _model(*facts, link)
    try:
        assert _rows(query.to_df()) == _counted(*facts)
        for write in sequence:
            statements, change = WRITES[write]
            for statement in statements(bridge):
                m.con.execute(statement)
            facts = change(*facts)
            assert _rows(query.to_df()) == _counted(*facts), write
    finally:
        m.close()
    fresh, _, again = _model(*facts, link)
    try:
        assert _rows(again.to_df()) == _counted(*facts)
    finally:
        fresh.close()
