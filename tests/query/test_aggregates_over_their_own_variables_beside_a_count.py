"""An aggregate over variables that only it names, beside a count per group: ``c.staff.age`` (a member's
targets) or ``s`` bound by the aggregate's own filters (``sum(s.age).where(employs(c, s))``). Those variables
are the aggregate's own rows, never the query's: ``m.where(employs(c, p)).select(p.name, count(c).per(p),
sum(c.staff.age).per(p))`` counts the companies employing p, and sums the ages of their staff. Per group,
per the group's key, or over all the query's rows; asked in a query and stated as a rule's head. Answers
against hand SQL over the stored tables."""

import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.std import aggregates as agg
# The model of people, companies and their staff, and the readings of its tables and answers.
from test_totals_over_a_members_targets import _answer, _tables
from test_totals_over_members_of_optional_variables import firms  # noqa: F401  (the shared fixture)

AGGREGATES = {
    # name: (the aggregate over c's staff, with s a person of its own; the same in SQL over the staff's rows
    # `t`, reached from the query's row through the bridge `b`)
    "sum of the staff's ages": (lambda employs, Company, c, s: agg.sum(c.staff.age), "sum(t.{age})"),
    "min of the staff's ages": (lambda employs, Company, c, s: agg.min(c.staff.age), "min(t.{age})"),
    "max of the staff's ages": (lambda employs, Company, c, s: agg.max(c.staff.age), "max(t.{age})"),
    "count of the staff": (lambda employs, Company, c, s: agg.count(c.staff), "count(b.target_id)"),
    "sum over s where employs(c, s)": (lambda employs, Company, c, s: agg.sum(s.age).where(employs(c, s)), "sum(t.{age})"),
    "max over s where c.staff(s)": (lambda employs, Company, c, s: agg.max(s.age).where(c.staff(s)), "max(t.{age})"),
    "count of s where c.staff == s": (lambda employs, Company, c, s: agg.count(s).where(c.staff == s), "count(t.pid)"),
    "sum over s where Company.staff(c, s)": (
        lambda employs, Company, c, s: agg.sum(s.age).where(Company.staff(c, s)), "sum(t.{age})"),
}
KEYS = {  # how the aggregate is grouped: (its per(...), whether per person)
    "per(p)": (lambda p: p, True),
    "per(p.pid)": (lambda p: p.pid, True),
    "over all rows": (None, False),
}
LINKS = {  # how the query relates c and p
    "employs(c, p)": lambda employs, Company, c, p: employs(c, p),
    "Company.staff(c, p)": lambda employs, Company, c, p: Company.staff(c, p),
    "c.staff == p": lambda employs, Company, c, p: c.staff == p,
}
FILTERS = {  # the query's own filters beside the link: (the filter, the same over the person `p` in SQL)
    "none": (lambda p: [], "TRUE"),
    "on the person": (lambda p: [p.name != "bob"], "p.{name} <> 'bob'"),
}


def _hand_sql(m, Person, employs, aggregate, per_person, filtered="none"):
    """The answer written by hand: the query's rows are the (company, person) pairs of the bridge."""
    t = _tables(m, Person, employs)
    value = AGGREGATES[aggregate][1].format(age=f'"{t["age"]}"')
    keep = FILTERS[filtered][1].format(name=f'"{t["name"]}"')
    rows = (f'WITH r AS (SELECT b.source_id AS cid, b.target_id AS pid FROM "{t["bridge"]}" b '
            f'JOIN "{t["person"]}" p ON p.pid = b.target_id WHERE {keep}) ')
    own = (f'SELECT {value} FROM r AS o JOIN "{t["bridge"]}" b ON b.source_id = o.cid '
           f'JOIN "{t["person"]}" t ON t.pid = b.target_id')
    if per_person:
        own += " WHERE o.pid = p.pid"
    sql = (rows + f'SELECT p."{t["name"]}", count(r.cid), ({own}) FROM r JOIN "{t["person"]}" p ON p.pid = r.pid '
           f'GROUP BY p.pid, p."{t["name"]}"')
    return sorted(tuple(row) for row in m.con.execute(sql).fetchall())


def _refs(Person, Company, optional):
    p, c, s = Person.ref(), Company.ref(), Person.ref()
    return p, (c.optional() if optional else c), s


def _value(employs, Company, p, c, s, aggregate, key):
    value = AGGREGATES[aggregate][0](employs, Company, c, s)
    per = KEYS[key][0]
    return value if per is None else value.per(per(p))


# The totals over a member's targets without other filters are test_totals_over_a_members_targets' cases.
CASES = [(aggregate, key, optional, "employs(c, p)", "none") for aggregate in AGGREGATES for key in KEYS
         for optional in (False, True)
         if key != "over all rows" or " over s " in f" {aggregate} " or aggregate.startswith("count of s")]
CASES += [(aggregate, key, False, "employs(c, p)", "on the person") for aggregate in AGGREGATES
          for key in ("per(p)", "over all rows")]
# The other ways to relate c and p (an optional c compared with p is the call too: the people no company employs
# are dropped; beside `c.staff == p`, `c.staff == s` reads the same join of c's staff: s is p).
CASES += [(aggregate, key, optional, link, "none") for link in ("Company.staff(c, p)", "c.staff == p")
          for aggregate in ("sum of the staff's ages", "sum over s where employs(c, s)") for key in ("per(p)", "over all rows")
          for optional in (False, True)]


@pytest.mark.parametrize(("aggregate", "key", "optional", "link", "filtered"), CASES)
def test_an_aggregate_over_its_own_variables_beside_a_count_per_person(firms, aggregate, key, optional, link, filtered):
    m, Person, Company, employs = firms
    p, c, s = _refs(Person, Company, optional)
    query = m.where(LINKS[link](employs, Company, c, p), *FILTERS[filtered][0](p)).select(
        p.name, agg.count(c).per(p), _value(employs, Company, p, c, s, aggregate, key))
    assert _answer(query.to_df()) == _hand_sql(m, Person, employs, aggregate, KEYS[key][1], filtered)


def test_the_counts_and_the_aggregate_follow_a_write_through_the_connection(firms):
    m, Person, Company, employs = firms
    p, c, s = _refs(Person, Company, False)
    query = m.where(employs(c, p)).select(p.name, agg.count(c).per(p), agg.sum(s.age).where(employs(c, s)).per(p))
    before = _hand_sql(m, Person, employs, "sum over s where employs(c, s)", True)
    assert _answer(query.to_df()) == before
    t = _tables(m, Person, employs)
    m.con.execute(f'INSERT INTO "{t["bridge"]}" (source_id, target_id) VALUES (4, 6), (1, 3)')
    m.con.execute(f'UPDATE "{t["person"]}" SET "{t["age"]}" = 41 WHERE pid = 4')
    after = _hand_sql(m, Person, employs, "sum over s where employs(c, s)", True)
    assert after != before and ("cy", 2, 60 + 41 + 65 + 35) in after  # cy now works at acme too
    assert _answer(query.to_df()) == after


HEAD_CASES = [(aggregate, "per(p)") for aggregate in ("sum of the staff's ages", "max over s where c.staff(s)",
                                                     "count of the staff", "sum over s where employs(c, s)",
                                                     "count of s where c.staff == s")]
HEAD_CASES += [(aggregate, "over all rows") for aggregate in ("sum over s where employs(c, s)", "max over s where c.staff(s)",
                                                              "count of s where c.staff == s")]


@pytest.mark.parametrize("optional", [False, True])
@pytest.mark.parametrize(("aggregate", "key"), HEAD_CASES)
def test_a_rules_head_of_both_follows_a_write_through_the_connection(firms, aggregate, key, optional):
    m, Person, Company, employs = firms
    tallied = m.Relationship(f"{Person} tallied {Integer:firms} firms with staff {Integer:total}")
    p, c, s = _refs(Person, Company, optional)
    m.where(employs(c, p)).define(tallied(p, agg.count(c).per(p), _value(employs, Company, p, c, s, aggregate, key)))
    x, n, total = Person.ref(), Integer.ref(), Integer.ref()
    query = m.where(tallied(x, n, total)).select(x.name, n, total)
    before = _hand_sql(m, Person, employs, aggregate, KEYS[key][1])
    assert _answer(query.to_df()) == before
    t = _tables(m, Person, employs)
    m.con.execute(f'INSERT INTO "{t["bridge"]}" (source_id, target_id) VALUES (4, 6), (1, 3)')
    m.con.execute(f'UPDATE "{t["person"]}" SET "{t["age"]}" = 41 WHERE pid = 4')
    after = _hand_sql(m, Person, employs, aggregate, KEYS[key][1])
    assert after != before
    assert _answer(query.to_df()) == after
