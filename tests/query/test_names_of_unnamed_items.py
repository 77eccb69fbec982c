"""The column names of unnamed items, decided from the query as the user wrote it: the same whichever rows
an aggregate is written over (the query's rows, rows of its own per group or in total, the rows a ``top()``
keeps), never after the text of the statement that computes it. A step a variable takes many of reads as
its target concept (``count(c.staff)`` as ``count(Person.pid)``, not the bridge's column), an expression by
its values (``sum((Person.age * 2))``), a path's walk as ``path``, each name quoted as the database quotes
it in the plain statement: bare, or quoted where it is one of its keywords (``min(Person."name")``). Each
answer is checked too, against the facts enumerated in Python."""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.union_query import UnionQuery
# The model of people, companies and their staff.
from test_totals_over_members_of_optional_variables import COMPANIES, PEOPLE, STAFF, _answer, firms  # noqa: F401
# The items that work with one another, and their walks.
from test_per_key_aggregates_beside_pairs import NODES, items, walks  # noqa: F401

AGE = {pid: age for pid, (_, age) in PEOPLE.items()}
NAME = {pid: name for pid, (name, _) in PEOPLE.items()}
STAFF_OF = {cid: [p for c, p in STAFF if c == cid] for cid in COMPANIES}
EMPLOYERS = {pid: [c for c, p in STAFF if p == pid] for pid in PEOPLE}


_TOP3 = sorted((a for a in AGE.values() if a is not None), reverse=True)[:3]


def _twice_the_ages(people):
    ages = [2 * AGE[p] for p in people if AGE[p] is not None]
    return sum(ages) if ages else None


CASES = [
    # (query, its column names, its rows)
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.count(c.staff)), ["count(Person.pid)"],
                 [(len(STAFF),)], id="a-count-of-a-step-over-the-querys-rows"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.count(C.staff)), ["count(Person.pid)"],
                 [(len(STAFF),)], id="the-same-of-the-concept"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(c.cname == "bolt").select(agg.count(c.staff)),
                 ["count(Person.pid)"], [(len(STAFF_OF[2]),)], id="beside-a-condition-on-the-variable"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(employs(c, p)).select(agg.count(c.staff).where(c.staff == p)),
                 ["count(Person.pid) FILTER (WHERE (Person.pid = Person.pid))"], [(len(STAFF),)],
                 id="a-step-compared-in-its-filter-over-the-querys-rows"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(employs(c, p)).select(
                     p.pid, agg.count(c.staff).where(c.staff == p).per(p)),
                 ["pid", "count(Person.pid) FILTER (WHERE (Person.pid = Person.pid))"],
                 [(pid, len(cs)) for pid, cs in EMPLOYERS.items() if cs], id="the-same-per-group-over-rows-of-its-own"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(employs(c, p)).select(
                     p.pid, agg.count(c).per(p), agg.sum(c.staff.age * 2).per(p)),
                 ["pid", "count(Company.cid)", "sum((Person.age * 2))"],
                 [(pid, len(cs), _twice_the_ages([s for cid in cs for s in STAFF_OF[cid]]))
                  for pid, cs in EMPLOYERS.items() if cs], id="an-expression-over-rows-of-its-own"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.count(c), agg.sum(c.staff.age * 2)),
                 ["count(Company.cid)", "sum((Person.age * 2))"],
                 [(len(COMPANIES), _twice_the_ages([p for _, p in STAFF]))], id="an-expression-in-a-total-apart"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(c.cid, agg.count(c.staff).per(c)),
                 ["cid", "count(Person.pid)"], [(cid, len(s)) for cid, s in STAFF_OF.items()], id="per-the-variable"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(c.cid, agg.max(c.staff.age).per(c.cid)),
                 ["cid", "max(Person.age)"],
                 [(cid, max((AGE[p] for p in s if AGE[p] is not None), default=None)) for cid, s in STAFF_OF.items()],
                 id="per-its-key"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(employs(c, p)).select(p.pid, c.cid, agg.sum(p.age).per(c)),
                 ["pid", "cid", "sum(Person.age)"],
                 [(q, cid, sum(AGE[s] for s in STAFF_OF[cid] if AGE[s] is not None)) for cid, q in STAFF],
                 id="per-a-key-beside-the-rows-a-window"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.min(c.staff.name)), ['min(Person."name")'],
                 [(min(NAME[p] for _, p in STAFF),)], id="a-keyword-column-of-a-step"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.count(p.name)), ['count(Person."name")'],
                 [(len(PEOPLE),)], id="a-keyword-column-over-the-querys-rows"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.count(p).where(p.name == "ann")),
                 ["count(Person.pid) FILTER (WHERE (Person.\"name\" = 'ann'))"], [(1,)], id="a-keyword-column-in-a-filter"),
    pytest.param(lambda m, P, C, employs, c, p: m.where(agg.top(3, agg.desc(p.age))).select(
                     agg.max(p.age) - agg.min(p.age), agg.count(distinct(p.name))),
                 ["(max(Person.age) - min(Person.age))", 'count(DISTINCT Person."name")'],
                 [(max(_TOP3) - min(_TOP3), 3)], id="over-the-rows-a-top-keeps"),
    pytest.param(lambda m, P, C, employs, c, p: m.select(agg.max(P.ref("boss").name)), ['max(boss."name")'],
                 [(max(NAME.values()),)], id="a-named-variable"),
]


@pytest.mark.parametrize(("build", "names", "rows"), CASES)
def test_an_unnamed_item_is_named_from_the_query(firms, build, names, rows):
    m, Person, Company, employs = firms
    df = build(m, Person, Company, employs, Company.ref(), Person.ref()).to_df()
    assert list(df.columns) == names
    assert _answer(df) == sorted(rows)


COUNTED_ROWS = [
    # (query, its column names, its rows)
    pytest.param(lambda m, P, p, c: m.select(agg.count(UnionQuery([m.select(distinct(p.age, p.name)),
                                                                    m.where(p.age > 30).select(p.age, p.name)]))),
                 ["count_star()"],
                 [(len(set(PEOPLE.values())),)], id="a-union"),
    pytest.param(lambda m, P, p, c: m.select(distinct(c.name, agg.count(m.where(p.age > 30).select(p.age)).per(c))),
                 ["name", "count_star()"],
                 sorted({(n, sum(1 for a in AGE.values() if a is not None and a > 30)) for n in NAME.values()}),
                 id="an-embedded-query-per-group"),
]


@pytest.mark.parametrize(("build", "names", "rows"), COUNTED_ROWS)
def test_a_count_of_rows_of_no_identity_is_named_as_a_count_of_rows(firms, build, names, rows):
    """The rows of a union or an embedded query have no identity of their own: their count is a count of rows,
    named as DuckDB names count(*), never after the generated name of the rows."""
    m, Person, Company, employs = firms
    df = build(m, Person, Person.ref("p"), Person.ref("c")).to_df()
    assert list(df.columns) == names
    assert _answer(df) == sorted(rows)


def test_a_count_over_what_a_rule_derives_keeps_its_name_after_a_write(firms):
    """A rule derives the senior staff; the count of a company's seniors is named by its target concept, and
    after a write through the connection the next query counts the new facts under the same name."""
    m, Person, Company, employs = firms
    senior = m.Relationship(f"{Company} has senior {Person:senior}")
    c, p = Company.ref(), Person.ref()
    m.where(employs(c, p), p.age > 30).define(senior(c, p))

    def expected(ages):
        return sorted((cid, sum(1 for q in s if ages[q] is not None and ages[q] > 30)) for cid, s in STAFF_OF.items())

    def query():
        x = Company.ref()
        return m.select(x.cid, agg.count(x.senior).per(x))

    df = query().to_df()
    assert list(df.columns) == ["cid", "count(Person.pid)"]
    assert _answer(df) == expected(AGE)
    m.con.execute(f'UPDATE "{Person.table_name}" SET "{Person.properties["age"].column_name}" = 60 WHERE pid = 4')
    df = query().to_df()
    assert list(df.columns) == ["cid", "count(Person.pid)"]
    assert _answer(df) == expected({**AGE, 4: 60})


WALKS = [
    # (the items, their column names, their rows from the walks of one to two steps)
    pytest.param(lambda m, u, b, p: [u.id, agg.count(distinct(p.path_id)).per(u)], ["id", "count(DISTINCT path.path_id)"],
                 lambda ws: [(n, sum(w[0] == n for w in ws)) for n in NODES], id="distinct-walks-per-start"),
    pytest.param(lambda m, u, b, p: [u.id, agg.count(p.path_id).per(u)], ["id", "count(path.path_id)"],
                 lambda ws: [(n, sum(len(w) for w in ws if w[0] == n)) for n in NODES], id="node-positions-per-start"),
    pytest.param(lambda m, u, b, p: [agg.count(distinct(p.path_id))], ["count(DISTINCT path.path_id)"],
                 lambda ws: [(len(ws),)], id="a-total"),
    pytest.param(lambda m, u, b, p: [b.id, agg.max(p.length).per(b)], ["id", "max(path.length)"],
                 lambda ws: [(n, max((len(w) - 1 for w in ws if w[-1] == n), default=None)) for n in NODES],
                 id="the-longest-per-end"),
]


@pytest.mark.parametrize(("build", "names", "rows"), WALKS)
def test_a_walk_is_named_as_a_path(items, build, names, rows):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(1, 2), b).all_paths()
    df = m.select(*build(m, u, b, p)).to_df()
    assert list(df.columns) == names
    assert _answer(df) == sorted(rows(walks(1, 2)))
