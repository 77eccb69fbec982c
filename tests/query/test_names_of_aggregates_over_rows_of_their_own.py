"""The column names of aggregates taken over rows of their own: a total or an aggregate per group that reads
a member's targets (``c.staff.age``), which only the aggregate names, beside a count per group; an aggregate
per other keys than the query's; the same with an optional variable; totals apart from one another. Each is
named as the same item is named when the query binds the targets to a variable of its own rows
(``sum(q.age)`` where ``employs(c, q)``), by the query alone: never after the text of the statement that
computes it, which holds the generated aliases of those rows.

The values of these queries are checked against hand SQL beside their other tests (totals over a member's
targets, aggregates over their own variables beside a count, over optional variables)."""

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
# The model of people, companies and their staff.
from test_totals_over_members_of_optional_variables import firms  # noqa: F401  (the shared fixture)


def _own(items, optional=False, filters=()):
    """The query over (c, p) with ``employs(c, p)``: `items(c, p)` are its projections."""
    def build(m, Person, Company, employs):
        p, c = Person.ref(), Company.ref()
        if optional:
            c = c.optional()
        return m.where(employs(c, p), *filters).select(*items(c, p))
    return build


def _over_rows(items, optional=False):
    """The same query with c's staff bound to a variable q of its rows (``employs(c, q)``): `items(c, p, q)`."""
    def build(m, Person, Company, employs):
        p, c, q = Person.ref(), Company.ref(), Person.ref()
        if optional:
            c = c.optional()
        return m.where(employs(c, p), employs(c, q)).select(*items(c, p, q))
    return build


def _totals(items):
    def build(m, Person, Company, employs):
        return m.select(*items(Company.ref()))
    return build


def _totals_over_rows(items):
    def build(m, Person, Company, employs):
        c, q = Company.ref(), Person.ref()
        return m.where(employs(c, q)).select(*items(c, q))
    return build


CASES = [
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.sum(c.staff.age).per(p))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.sum(q.age).per(p))),
                 ["pid", "count(Company.cid)", "sum(Person.age)"], id="a-sum-per-group"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.min(c.staff.name).per(p))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.min(q.name).per(p))),
                 ["pid", "count(Company.cid)", 'min(Person."name")'], id="a-keyword-column-quoted-as-printed"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.count(c.staff).per(p))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.count(q).per(p))),
                 ["pid", "count(Company.cid)", "count(Person.pid)"], id="a-count-of-the-targets-per-group"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.sum(c.staff.age))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.sum(q.age))),
                 ["pid", "count(Company.cid)", "sum(Person.age)"], id="a-total-beside-a-count-per-group"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.sum(c.staff.age).per(c))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.sum(q.age).per(c))),
                 ["pid", "count(Company.cid)", "sum(Person.age)"], id="per-other-keys-than-the-querys"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.sum(c.staff.age).per(p)), optional=True),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.sum(q.age).per(p)), optional=True),
                 ["pid", "count(Company.cid)", "sum(Person.age)"], id="per-group-of-an-optional-variable"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.count(c.staff)), optional=True),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.count(q)), optional=True),
                 ["pid", "count(Company.cid)", "count(Person.pid)"], id="a-total-of-an-optional-variable"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p),
                                    agg.count(c.staff).where(c.staff.age > 30).per(p))),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.count(q).where(q.age > 30).per(p))),
                 ["pid", "count(Company.cid)", "count(Person.pid) FILTER (WHERE (Person.age > 30))"],
                 id="with-a-filter-of-its-own"),
    pytest.param(_own(lambda c, p: (p.pid, agg.count(c).per(p), agg.sum(c.staff.age).per(p) * 2)),
                 _over_rows(lambda c, p, q: (p.pid, agg.count(c).per(p), agg.sum(q.age).per(p) * 2)),
                 ["pid", "count(Company.cid)", "(sum(Person.age) * 2)"], id="held-by-an-expression"),
    pytest.param(_totals(lambda c: (agg.count(c), agg.count(c.staff), agg.sum(c.staff.age))),
                 _totals_over_rows(lambda c, q: (agg.count(c), agg.count(q), agg.sum(q.age))),
                 ["count(Company.cid)", "count(Person.pid)", "sum(Person.age)"], id="totals-apart"),
    pytest.param(_totals(lambda c: (agg.count(c), agg.count(distinct(c.staff)), agg.sum(distinct(c.staff.age)))),
                 _totals_over_rows(lambda c, q: (agg.count(c), agg.count(distinct(q)), agg.sum(distinct(q.age)))),
                 ["count(Company.cid)", "count(DISTINCT Person.pid)", "sum(DISTINCT Person.age)"],
                 id="totals-of-distinct-values-apart"),
]


@pytest.mark.parametrize(("own", "over_rows", "names"), CASES)
def test_named_as_over_the_querys_rows(firms, own, over_rows, names):
    m, Person, Company, employs = firms
    assert list(own(m, Person, Company, employs).to_df().columns) == names
    assert list(over_rows(m, Person, Company, employs).to_df().columns) == names


@pytest.mark.parametrize(("own", "over_rows", "names"), CASES[:1] + CASES[3:4] + CASES[-2:-1])
def test_the_names_depend_on_the_query_alone(firms, own, over_rows, names):
    """Written again with other generated aliases (more variables opened before it), and after a write
    through the connection, the query keeps its names; the SQL ``to_sql()`` shows names the aggregate too."""
    m, Person, Company, employs = firms
    first = own(m, Person, Company, employs)
    first.to_df()
    for _ in range(3):
        Person.ref(), Company.ref()
    again = own(m, Person, Company, employs)
    m.con.execute(f'UPDATE "{Person.table_name}" SET "{Person.properties["age"].column_name}" = 60 WHERE pid = 1')
    assert list(again.to_df().columns) == names
    assert list(first.to_df().columns) == names
    shown = m.con.execute(again.to_sql()).df()  # the statement's own name, its aliases as generated
    assert "SELECT" not in shown.columns[-1] and shown.columns[-1].startswith(names[-1][:4])
