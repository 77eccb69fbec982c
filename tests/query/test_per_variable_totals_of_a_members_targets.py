"""An aggregate of a member's targets per the member's own variable, beside the query's other variables:
``m.where(employs(c, p)).select(p.pid, count(c.staff).per(c))``. Each row's value is its company's value over
the company's own staff: the persons the query pairs with the company never repeat its staff. The same holds
per the company's identity, for sums, minima and maxima of the staff's ages, in a condition, with the query
written select-first, with the company optional, and for a rule writing the value, which follows a write
through the connection. Answers against the rows enumerated in Python from the loaded facts."""

import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.std import aggregates as agg
# The model of people, companies and their staff, and the helpers that read its answers.
from test_paths_through_optional_members import PEOPLE, COMPANIES, STAFF, _answer, _sorted, firms  # noqa: F401


def _staff(cid, staff):
    return [p for c, p in staff if c == cid]


def _ages(cid, staff):
    return [PEOPLE[p][1] for p in _staff(cid, staff) if PEOPLE[p][1] is not None]


REDUCE = {  # the aggregate of c's staff, and the same over the staff's pids or ages
    "count": (lambda c: agg.count(c.staff), lambda cid, staff: len(_staff(cid, staff))),
    "sum": (lambda c: agg.sum(c.staff.age), lambda cid, staff: sum(_ages(cid, staff)) if _ages(cid, staff) else None),
    "min": (lambda c: agg.min(c.staff.age), lambda cid, staff: min(_ages(cid, staff), default=None)),
    "max": (lambda c: agg.max(c.staff.age), lambda cid, staff: max(_ages(cid, staff), default=None)),
}
KEYS = {"per(c)": lambda c: c, "per(c.cid)": lambda c: c.cid}


def _pairs(optional, staff=STAFF):
    """(company or None, person): the query's rows; with the company optional a person employed nowhere
    stays with none."""
    pairs = list(staff)
    if optional:
        pairs += [(None, p) for p in PEOPLE if all(q != p for _, q in staff)]
    return pairs


def _value(aggregate, cid, staff=STAFF):
    if cid is None:
        return 0 if aggregate == "count" else None
    return REDUCE[aggregate][1](cid, staff)


def _query(firms, optional):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref()
    if optional:
        c = c.optional()
    return m, p, c, (employs(c, p).optional() if optional else employs(c, p))


# The ways of writing the query: (query, the rows it answers over (company, person) pairs).
WAYS = {
    "count beside p.pid": (
        lambda m, p, c, cond, key: m.where(cond).select(p.pid, agg.count(c.staff).per(key(c))),
        lambda pairs: [(pid, _value("count", cid)) for cid, pid in pairs]),
    "sum beside p.name and c.cname": (
        lambda m, p, c, cond, key: m.where(cond).select(p.name, c.cname, agg.sum(c.staff.age).per(key(c))),
        lambda pairs: [(PEOPLE[pid][0], cid and COMPANIES[cid][0], _value("sum", cid)) for cid, pid in pairs]),
    "min beside p.name": (
        lambda m, p, c, cond, key: m.where(cond).select(p.name, c.cid, agg.min(c.staff.age).per(key(c))),
        lambda pairs: [(PEOPLE[pid][0], cid, _value("min", cid)) for cid, pid in pairs]),
    "max beside p.pid": (
        lambda m, p, c, cond, key: m.where(cond).select(p.pid, c.cid, agg.max(c.staff.age).per(key(c))),
        lambda pairs: [(pid, cid, _value("max", cid)) for cid, pid in pairs]),
    "select first": (
        lambda m, p, c, cond, key: m.select(p.pid, agg.count(c.staff).per(key(c))).where(cond),
        lambda pairs: [(pid, _value("count", cid)) for cid, pid in pairs]),
    "count and sum side by side": (
        lambda m, p, c, cond, key: m.where(cond).select(p.pid, c.cid, agg.count(c.staff).per(key(c)),
                                                        agg.sum(c.staff.age).per(key(c))),
        lambda pairs: [(pid, cid, _value("count", cid), _value("sum", cid)) for cid, pid in pairs]),
    "count in a condition": (
        lambda m, p, c, cond, key: m.where(cond, agg.count(c.staff).per(key(c)) > 2).select(p.pid, c.cid),
        lambda pairs: [(pid, cid) for cid, pid in pairs if _value("count", cid) > 2]),
    "sum in a condition": (
        lambda m, p, c, cond, key: m.where(cond, agg.sum(c.staff.age).per(key(c)) < 70).select(p.pid, c.cid),
        lambda pairs: [(pid, cid) for cid, pid in pairs if (_value("sum", cid) or 100) < 70]),
}


@pytest.mark.parametrize("optional", [False, True], ids=["c required", "c optional"])
@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("way", WAYS)
def test_each_row_reads_its_companys_own_staff(firms, way, key, optional):
    m, p, c, condition = _query(firms, optional)
    write, expected = WAYS[way]
    answer = write(m, p, c, condition, KEYS[key]).to_df()
    assert set(_answer(answer)) == set(expected(_pairs(optional)))


@pytest.mark.parametrize("optional", [False, True], ids=["c required", "c optional"])
@pytest.mark.parametrize("aggregate", REDUCE)
def test_a_rule_writes_each_companys_total_and_follows_a_write_through_the_connection(firms, aggregate, optional):
    m, Person, Company, employs = firms
    Tally = m.Concept("Tally")
    for name in ("pid", "cid", "total"):
        m.Property(f"{Tally} has {Integer:%s}" % name)
    m, p, c, condition = _query(firms, optional)
    m.where(condition).define(
        Tally.new(pid=p.pid, cid=c.cid, total=REDUCE[aggregate][0](c).per(c)))
    t = Tally.ref()
    query = m.select(t.pid, t.cid, t.total)

    def expected(staff):
        return _sorted({(pid, cid, _value(aggregate, cid, staff)) for cid, pid in _pairs(optional, staff)})

    assert _answer(query.to_df()) == expected(STAFF)
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (4, 6), (4, 3), (1, 5)')
    assert _answer(query.to_df()) == expected(STAFF + [(4, 6), (4, 3), (1, 5)])
