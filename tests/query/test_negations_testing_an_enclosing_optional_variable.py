"""A negation's condition that tests whether an optional variable of the query has a value, beside the negation's
own optional variable, filters the negation's rows: it is no condition of the own variable's join.

``z`` is the person's employer (or a company the person likes), optional in the query; inside
``not_(p.knows(q), q.employer == v, z | (v.title == "x"))`` the negation's own ``v`` is left-joined, and the
disjunction reads both. Written into ``v``'s join it would keep every known ``q`` (the join keeps ``q`` where it
fails), so the negation would fail for anyone who knows someone; it holds where no known ``q`` has an employer
titled "x", or the person has no ``z``. Each shape is asked in its comparison and its call forms and compared with
hand SQL over the stored tables, then again after rows are written through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_
from answer_rows import plain_rows

COMPANIES = [(1, "x"), (2, "y"), (3, "x")]
PEOPLE = [(1, "a", 1), (2, "b", 2), (3, "c", None), (4, "d", 3), (5, "e", None), (6, "f", 2)]
KNOWS = [(1, 2), (2, 2), (3, 2), (5, 1), (4, 3), (6, 5)]
LIKES = [(1, 2), (3, 1), (5, 2), (6, 3)]

EMPLOYER = "LEFT JOIN co AS {v} ON {v}.coid = {p}.employer_id"
LIKED = ("LEFT JOIN (SELECT l.source_id, c.* FROM rel_p_likes_co l JOIN co c ON c.coid = l.target_id) AS {v} "
         "ON {v}.source_id = {p}.pid")


def oracle(join, condition):
    return f"""
        SELECT p.name, z.title FROM p {join.format(v="z", p="p")}
        WHERE NOT EXISTS (
            SELECT 1 FROM rel_p_knows_p k JOIN p AS q ON q.pid = k.target_id {join.format(v="v", p="q")}
            WHERE k.source_id = p.pid AND ({condition}))"""


# name: (conditions over p, q, z and v, the relationship tying each person to its optional company, the test)
CASES = {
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


@pytest.fixture
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("negations_testing_an_enclosing_optional_variable")
    P = m.Concept("P", identify_by={"pid": Integer})
    Co = m.Concept("Co", identify_by={"coid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    Co.title = m.Property(f"{Co} has title {String}")
    P.employer = m.Property(f"{P} works for {Co:employer}")
    P.knows = m.Relationship(f"{P} knows {P:known}")
    likes = P.likes = m.Relationship(f"{P} likes {Co:liked}")
    m.con.execute("INSERT INTO co (coid, title) VALUES " + ", ".join(f"({i}, '{t}')" for i, t in COMPANIES))
    m.con.execute("INSERT INTO p (pid, name, employer_id) VALUES " +
                  ", ".join(f"({i}, '{n}', {'NULL' if e is None else e})" for i, n, e in PEOPLE))
    m.con.execute("INSERT INTO rel_p_knows_p VALUES " + ", ".join(map(str, KNOWS)))
    m.con.execute("INSERT INTO rel_p_likes_co VALUES " + ", ".join(map(str, LIKES)))
    yield m, P, Co, likes
    m.con.close()


@pytest.mark.parametrize("case", list(CASES))
def test_a_negation_testing_the_querys_optional_variable_filters_its_own_rows(staff, case):
    m, P, Co, likes = staff
    build, join, condition = CASES[case]
    p, q, z, v = P.ref(), P.ref(), Co.ref().optional(), Co.ref().optional()
    query = m.where(*build(P, likes, p, q, z, v)).select(p.name, z.title)
    sql = oracle(join, condition)
    expected = plain_rows(m.con.execute(sql).fetchall())
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    # Written through m.con: a new person without an employer or a liked company who knows f, company 2's title
    # becomes "x", c knows e too and likes nothing any more.
    m.con.execute("INSERT INTO p (pid, name, employer_id) VALUES (7, 'g', NULL)")
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (7, 6), (3, 5)")
    m.con.execute("UPDATE co SET title = 'x' WHERE coid = 2")
    m.con.execute("DELETE FROM rel_p_likes_co WHERE source_id = 3")
    after = plain_rows(m.con.execute(sql).fetchall())
    assert after != expected
    assert plain_rows(query.to_df().itertuples(index=False)) == after
