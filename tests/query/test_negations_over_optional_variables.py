"""A negation that reads an optional variable is part of that variable's join: the variable takes the entities
for which the negation holds, and the rows of the other variables stay where none does.

``z = Co.ref().optional()``, ``p.employer == z``: ``not_(z.partners(w))`` keeps p's employer where it has no
partner (the negation reads only z), and ``not_(q.knows(p), z.title == "x")`` keeps it unless q knows p and the
employer's title is "x" (the negation's relationship test reads the required p and q beside z). Each is asked as
a query and as a rule body deriving ``linked`` pairs, compared with hand SQL over the stored tables (the
relationship test of the second computed as a column of the required rows before the outer join), then again
after rows are written through ``m.con``.

A condition of a negation that tests whether such a ``z`` has a value, beside the negation's own optional ``v``
(``not_(p.knows(q), q.employer == v, z | (v.title == "x"))``), filters the negation's rows: in ``v``'s join it
would keep every known ``q`` (the join keeps ``q`` where it fails), and the negation would fail for anyone who
knows someone. It holds where no known ``q`` has an employer titled "x", or the person has no ``z``; asked in the
comparison and call forms, over employers and liked companies, as a query and as a rule body.
"""

import warnings

import pytest

import duckdb
from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_
from answer_rows import plain_rows

COMPANIES = [(1, "x"), (2, "y"), (3, "x")]
PEOPLE = [(1, "a", 1), (2, "b", 2), (3, "c", None), (4, "d", 3)]  # person 3 works nowhere
KNOWS = [(1, 2), (2, 2), (3, 1), (1, 3), (4, 1)]
PARTNERS = [(1, 2)]
LIKES = [(1, 1), (2, 2), (2, 1), (4, 3)]

# Employers without a partner, each person's row kept where there is none.
ONLY_Z = """
    SELECT p.name AS p_name, NULL AS q_name, z.title, p.pid AS x, z.coid
    FROM p LEFT JOIN (SELECT * FROM co WHERE NOT EXISTS (
        SELECT 1 FROM rel_co_partners_co r JOIN co w ON w.coid = r.target_id WHERE r.source_id = co.coid)) AS z
      ON z.coid = p.employer_id"""
# Every pair of people, with p's employer unless q knows p and the employer's title is "x".
Z_AND_REQUIRED = """
    SELECT r.p_name, r.q_name, z.title, r.q AS x, z.coid
    FROM (SELECT p.name AS p_name, q.name AS q_name, q.pid AS q, p.employer_id,
                 EXISTS (SELECT 1 FROM rel_p_knows_p k WHERE k.source_id = q.pid AND k.target_id = p.pid) AS knows
          FROM p CROSS JOIN p AS q) AS r
    LEFT JOIN co AS z ON z.coid = r.employer_id AND NOT (r.knows AND z.title = 'x')"""


@pytest.fixture
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("negations_over_optional_variables")
    P = m.Concept("P", identify_by={"pid": Integer})
    Co = m.Concept("Co", identify_by={"coid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    Co.title = m.Property(f"{Co} has title {String}")
    P.employer = m.Property(f"{P} works for {Co:employer}")
    P.knows = m.Relationship(f"{P} knows {P:known}")
    Co.partners = m.Relationship(f"{Co} partners {Co:partner}")
    P.linked = m.Relationship(f"{P} linked to {Co:linked}")
    P.marked = m.Relationship(f"{P} is marked by {P:marker}")
    likes = P.likes = m.Relationship(f"{P} likes {Co:liked}")
    m.con.execute("INSERT INTO co (coid, title) VALUES " + ", ".join(f"({i}, '{t}')" for i, t in COMPANIES))
    m.con.execute("INSERT INTO p (pid, name, employer_id) VALUES " +
                  ", ".join(f"({i}, '{n}', {'NULL' if e is None else e})" for i, n, e in PEOPLE))
    m.con.execute("INSERT INTO rel_p_knows_p VALUES " + ", ".join(map(str, KNOWS)))
    m.con.execute("INSERT INTO rel_co_partners_co VALUES " + ", ".join(map(str, PARTNERS)))
    m.con.execute("INSERT INTO rel_p_likes_co VALUES " + ", ".join(map(str, LIKES)))
    yield m, P, Co, likes
    m.con.close()


def _only_z(P, Co):
    p, w, z = P.ref(), Co.ref(), Co.ref().optional()
    return p, (p, p.employer == z, not_(z.partners(w))), (p.name, z.title), z


def _z_and_required(P, Co):
    p, q, z = P.ref(), P.ref(), Co.ref().optional()
    return q, (p, q, p.employer == z, not_(q.knows(p), z.title == "x")), (p.name, q.name, z.title), z


SHAPES = {"reading only the optional variable": (_only_z, ONLY_Z, "p_name, title"),
          "reading the optional variable and required ones": (_z_and_required, Z_AND_REQUIRED,
                                                               "p_name, q_name, title")}


@pytest.mark.parametrize("road", ["query", "rule body"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_negation_reading_an_optional_variable_narrows_its_join(staff, shape, road):
    m, P, Co, _ = staff
    build, oracle, columns = SHAPES[shape]
    x, conditions, selected, z = build(P, Co)
    if road == "query":
        query = m.where(*conditions).select(*selected)
        sql = f"SELECT {columns} FROM ({oracle})"
    else:
        m.where(*conditions).define(x.linked(z))
        a, c = P.ref(), Co.ref()
        query = m.where(a.linked(c)).select(a.pid, c.coid)
        sql = f"SELECT DISTINCT x, coid FROM ({oracle}) WHERE coid IS NOT NULL"
    expected = plain_rows(m.con.execute(sql).fetchall())
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    # Written through m.con: person 4 knows person 2, company 1 loses its partner and company 3 gets one,
    # company 2's title becomes "x".
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (4, 2)")
    m.con.execute("DELETE FROM rel_co_partners_co WHERE source_id = 1")
    m.con.execute("INSERT INTO rel_co_partners_co VALUES (3, 1)")
    m.con.execute("UPDATE co SET title = 'x' WHERE coid = 2")
    after = plain_rows(m.con.execute(sql).fetchall())
    assert after != expected
    assert plain_rows(query.to_df().itertuples(index=False)) == after


def test_a_negation_reading_the_optional_end_of_an_optional_call_narrows_the_calls_join(staff):
    """``likes(p, z).optional()`` beside ``not_(q.knows(p), z.title == "x")``: the liked company where the
    negation holds. DuckDB 1.5 plans no such join; there the query is refused, naming the release to install and
    the query as written."""
    m, P, Co, likes = staff
    p, q, z = P.ref(), P.ref(), Co.ref().optional()
    query = m.where(p, q, likes(p, z).optional(), not_(q.knows(p), z.title == "x")).select(p.name, q.name, z.title)
    if duckdb.__version__.startswith("1."):
        with pytest.raises(duckdb.NotImplementedException) as refused:
            query.to_df()
        assert f"DuckDB {duckdb.__version__} cannot run this query (the join of an optional relationship call" in str(
            refused.value)
        assert "in the query: select(" in str(refused.value)
        return
    sql = """
        SELECT r.p_name, r.q_name, z.title
        FROM (SELECT p.name AS p_name, q.name AS q_name, p.pid,
                     EXISTS (SELECT 1 FROM rel_p_knows_p k WHERE k.source_id = q.pid AND k.target_id = p.pid) AS knows
              FROM p CROSS JOIN p AS q) AS r
        LEFT JOIN (SELECT l.source_id, c.* FROM rel_p_likes_co l JOIN co c ON c.coid = l.target_id) AS z
          ON z.source_id = r.pid AND NOT (r.knows AND z.title = 'x')"""
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (2, 4)")
    m.con.execute("DELETE FROM rel_p_likes_co WHERE source_id = 2 AND target_id = 2")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())


EMPLOYER = "LEFT JOIN co AS {v} ON {v}.coid = {p}.employer_id"
LIKED = ("LEFT JOIN (SELECT l.source_id, c.* FROM rel_p_likes_co l JOIN co c ON c.coid = l.target_id) AS {v} "
         "ON {v}.source_id = {p}.pid")


def _knows_none_where(join, condition):
    return f"""
        SELECT p.name AS p_name, z.title, p.pid AS x, z.coid FROM p {join.format(v="z", p="p")}
        WHERE NOT EXISTS (
            SELECT 1 FROM rel_p_knows_p k JOIN p AS q ON q.pid = k.target_id {join.format(v="v", p="q")}
            WHERE k.source_id = p.pid AND ({condition}))"""


# name: (conditions over p, q, z and v, how each person has its optional company, the test inside)
PRESENCE_CASES = {
    "employer, comparisons": (
        lambda P, likes, p, q, z, v: (p, p.employer == z, not_(p.knows(q), q.employer == v, z | (v.title == "x"))),
        EMPLOYER, "z.coid IS NOT NULL OR v.title = 'x'"),
    "employer, calls": (
        lambda P, likes, p, q, z, v: (p, p.employer(z), not_(P.knows(p, q), q.employer(v), (v.title == "x") | z)),
        EMPLOYER, "z.coid IS NOT NULL OR v.title = 'x'"),
    "employer missing": (
        lambda P, likes, p, q, z, v: (p, p.employer == z, not_(p.knows(q), q.employer == v, not_(z) | (v.title == "x"))),
        EMPLOYER, "z.coid IS NULL OR v.title = 'x'"),
    "own employer missing": (
        lambda P, likes, p, q, z, v: (p, p.employer(z), not_(p.knows(q), q.employer(v), z | not_(v))),
        EMPLOYER, "z.coid IS NOT NULL OR v.coid IS NULL"),
    "liked company": (
        lambda P, likes, p, q, z, v: (p, likes(p, z).optional(),
                                      not_(P.knows(p, q), likes(q, v).optional(), z | (v.title == "x"))),
        LIKED, "z.coid IS NOT NULL OR v.title = 'x'"),
}


@pytest.mark.parametrize("road", ["query", "rule body"])
@pytest.mark.parametrize("case", list(PRESENCE_CASES))
def test_a_negation_testing_the_querys_optional_variable_filters_its_own_rows(staff, case, road):
    m, P, Co, likes = staff
    build, join, condition = PRESENCE_CASES[case]
    # e works nowhere, likes nothing and knows b; f works for company 2 and knows c.
    m.con.execute("INSERT INTO p (pid, name, employer_id) VALUES (5, 'e', NULL), (6, 'f', 2)")
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (5, 2), (6, 3)")
    p, q, z, v = P.ref(), P.ref(), Co.ref().optional(), Co.ref().optional()
    if road == "query":
        query = m.where(*build(P, likes, p, q, z, v)).select(p.name, z.title)
        sql = f"SELECT p_name, title FROM ({_knows_none_where(join, condition)})"
    else:
        # Each person the negation holds for, z missing or not, is marked.
        m.where(*build(P, likes, p, q, z, v)).define(p.marked(p))
        a = P.ref()
        query = m.where(a.marked(a)).select(a.pid)
        sql = f"SELECT DISTINCT x FROM ({_knows_none_where(join, condition)})"
    expected = plain_rows(m.con.execute(sql).fetchall())
    assert expected
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    # Written through m.con: g, who works nowhere and likes nothing, knows f; company 2's title becomes "x"; b
    # likes nothing any more.
    m.con.execute("INSERT INTO p (pid, name, employer_id) VALUES (7, 'g', NULL)")
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (7, 6)")
    m.con.execute("UPDATE co SET title = 'x' WHERE coid = 2")
    m.con.execute("DELETE FROM rel_p_likes_co WHERE source_id = 2")
    after = plain_rows(m.con.execute(sql).fetchall())
    assert after != expected
    assert plain_rows(query.to_df().itertuples(index=False)) == after
