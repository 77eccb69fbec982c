"""An aggregate over a member of an optional variable beside other aggregates: ``count(c.staff)`` with ``c``
optional counts the staff of each row's company, and the aggregates beside it range over the query's rows as
they would without it (``count(c)`` counts the rows with a company, not those rows once per employee), as
they do when ``c`` is not optional. Answers against the rows enumerated in Python from the loaded facts."""

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

# The people, companies and staff of the totals' tests, and their model.
from test_totals_over_members_of_optional_variables import (  # noqa: F401  (the shared fixture)
    COMPANIES, PEOPLE, STAFF, _answer, firms)


def _staff(cid, staff=STAFF):
    return [] if cid is None else [p for c, p in staff if c == cid]


def _people_rows(optional, staff=STAFF):
    """(person, company or None) for ``employs(c, p).optional()``: a person employed nowhere stays when c is
    optional."""
    out = []
    for pid in PEOPLE:
        matched = [(pid, cid) for cid in COMPANIES if (cid, pid) in staff]
        out += matched or ([(pid, None)] if optional else [])
    return out


def _per_person(rows, value):
    groups = {}
    for pid, cid in rows:
        groups.setdefault(pid, []).append(cid)
    return sorted((PEOPLE[pid][0], *value(cids)) for pid, cids in groups.items())


def _counts(cids):
    """count(c.staff), count(distinct(c.staff)), count(c) over some rows' companies."""
    return (sum(len(_staff(cid)) for cid in cids), len({p for cid in cids for p in _staff(cid)}),
            sum(cid is not None for cid in cids))


SHAPES = {
    # name: (the query over (m, employs, p, c), the answer for whether c is optional)
    "totals over the companies": (
        lambda m, employs, p, c: m.select(agg.count(c.staff), agg.count(c)),
        lambda optional: [(len(STAFF), len(COMPANIES))]),
    "per company name": (
        lambda m, employs, p, c: m.select(c.cname, agg.count(c.staff), agg.count(distinct(c.staff)), agg.count(c)),
        lambda optional: sorted((n, *_counts([cid])) for cid, n in COMPANIES.items())),
    "by the query's keys": (
        lambda m, employs, p, c: m.where(employs(c, p).optional()).select(
            p.name, agg.count(c.staff), agg.count(distinct(c.staff)), agg.count(c)),
        lambda optional: _per_person(_people_rows(optional), _counts)),
    "per(p)": (
        lambda m, employs, p, c: m.where(employs(c, p).optional()).select(
            p.name, agg.count(c.staff).per(p), agg.count(distinct(c.staff)).per(p), agg.count(c).per(p)),
        lambda optional: _per_person(_people_rows(optional), _counts)),
    "per(p.pid)": (
        lambda m, employs, p, c: m.where(employs(c, p).optional()).select(
            p.name, agg.count(c.staff).per(p.pid), agg.count(distinct(c.staff)).per(p.pid),
            agg.count(c).per(p.pid)),
        lambda optional: _per_person(_people_rows(optional), _counts)),
    "totals over the people's rows": (
        lambda m, employs, p, c: m.where(employs(c, p).optional()).select(agg.count(c.staff), agg.count(p)),
        lambda optional: [(sum(len(_staff(cid)) for _, cid in _people_rows(optional)), len(_people_rows(optional)))]),
}


@pytest.mark.parametrize("optional", [True, False], ids=["c optional", "c required"])
@pytest.mark.parametrize("shape", SHAPES)
def test_the_members_join_no_rows_of_the_aggregates_beside_them(firms, shape, optional):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref()
    if optional:
        c = c.optional()
    query, expected = SHAPES[shape]
    assert _answer(query(m, employs, p, c).to_df()) == expected(optional)


def test_the_counts_follow_a_write_through_the_connection(firms):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref().optional()
    query = m.where(employs(c, p).optional()).select(p.name, agg.count(c.staff), agg.count(c))

    def expected(staff):
        rows = _people_rows(True, staff)
        return _per_person(rows, lambda cids: (sum(len(_staff(cid, staff)) for cid in cids),
                                               sum(cid is not None for cid in cids)))

    assert _answer(query.to_df()) == expected(STAFF)
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (4, 6), (2, 5)')
    assert _answer(query.to_df()) == expected(STAFF + [(4, 6), (2, 5)])
