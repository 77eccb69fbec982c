"""A negation or a disjunction arm binding variables of its own inside another one reads the variables of the one
around it: ``not_(p.knows(q), not_(q.knows(r), r.age > 60))`` holds where everyone p knows knows someone over 60;
an arm inside a negation, a negation inside an arm and a negation over the employer of the outer negation's
person read the same way. Each is asked in its comparison and call forms, as a query and as a rule body marking
each person it holds for, and compared with hand SQL over the stored tables, then again after rows are written
through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_
from answer_rows import plain_rows

COMPANIES = [(1, "x"), (2, "y"), (3, "x")]
PEOPLE = [(1, "a", 10, 1), (2, "b", 70, 2), (3, "c", 30, None), (4, "d", 65, 3), (5, "e", 20, None), (6, "f", 40, 2)]
KNOWS = [(1, 2), (2, 2), (3, 2), (5, 1), (4, 3), (6, 5), (6, 4)]

OVER_60 = "EXISTS (SELECT 1 FROM rel_p_knows_p k2 JOIN p r ON r.pid = k2.target_id WHERE k2.source_id = {q} AND r.age > 60)"
WORKS_FOR_X = "EXISTS (SELECT 1 FROM co c WHERE c.coid = {q}.employer_id AND c.title = 'x')"


def knows_none(condition):
    return f"""SELECT p.name FROM p WHERE NOT EXISTS (
        SELECT 1 FROM rel_p_knows_p k JOIN p q ON q.pid = k.target_id WHERE k.source_id = p.pid AND ({condition}))"""


# name: (the query's conditions over p, q, r and c, the hand SQL of its rows)
CASES = {
    "a negation in a negation, comparisons": (
        lambda P, p, q, r, c: (p, not_(p.knows(q), not_(q.knows(r), r.age > 60))),
        knows_none("NOT " + OVER_60.format(q="q.pid"))),
    "a negation in a negation, calls": (
        lambda P, p, q, r, c: (p, not_(P.knows(p, q), not_(P.knows(q, r), r.age > 60))),
        knows_none("NOT " + OVER_60.format(q="q.pid"))),
    "an arm in a negation": (
        lambda P, p, q, r, c: (p, not_(p.knows(q), (q.knows(r) & (r.age > 60)) | (q.age > 30))),
        knows_none(OVER_60.format(q="q.pid") + " OR q.age > 30")),
    "a negation in an arm": (
        lambda P, p, q, r, c: (p, (p.knows(q) & not_(q.knows(r), r.age > 60)) | (p.age > 30)),
        "SELECT p.name FROM p WHERE p.age > 30 OR EXISTS (SELECT 1 FROM rel_p_knows_p k WHERE k.source_id = p.pid "
        "AND NOT " + OVER_60.format(q="k.target_id") + ")"),
    "the outer negation's employer, comparisons": (
        lambda P, p, q, r, c: (p, not_(p.knows(q), not_(q.employer == c, c.title == "x"))),
        knows_none("NOT " + WORKS_FOR_X.format(q="q"))),
    "the outer negation's employer, calls": (
        lambda P, p, q, r, c: (p, not_(P.knows(p, q), not_(q.employer(c), c.title == "x"))),
        knows_none("NOT " + WORKS_FOR_X.format(q="q"))),
}


@pytest.fixture
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("scopes_inside_negations_and_arms")
    P = m.Concept("P", identify_by={"pid": Integer})
    Co = m.Concept("Co", identify_by={"coid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    Co.title = m.Property(f"{Co} has title {String}")
    P.employer = m.Property(f"{P} works for {Co:employer}")
    P.knows = m.Relationship(f"{P} knows {P:known}")
    P.marked = m.Relationship(f"{P} is marked by {P:marker}")
    m.con.execute("INSERT INTO co (coid, title) VALUES " + ", ".join(f"({i}, '{t}')" for i, t in COMPANIES))
    m.con.execute("INSERT INTO p (pid, name, age, employer_id) VALUES " +
                  ", ".join(f"({i}, '{n}', {a}, {'NULL' if e is None else e})" for i, n, a, e in PEOPLE))
    m.con.execute("INSERT INTO rel_p_knows_p VALUES " + ", ".join(map(str, KNOWS)))
    yield m, P, Co
    m.con.close()


@pytest.mark.parametrize("road", ["query", "rule body"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_scope_inside_another_reads_the_variables_of_the_one_around_it(staff, case, road):
    m, P, Co = staff
    build, sql = CASES[case]
    p, q, r, c = P.ref(), P.ref(), P.ref(), Co.ref()
    if road == "query":
        query = m.where(*build(P, p, q, r, c)).select(p.name)
    else:
        m.where(*build(P, p, q, r, c)).define(p.marked(p))
        marked = P.ref()
        query = m.where(marked.marked(marked)).select(marked.name)
    expected = plain_rows(m.con.execute(sql).fetchall())
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    # Written through m.con: b turns 50 and works for company 3, e knows d, c's employer is company 1, and a
    # newcomer over 60 knows no one.
    m.con.execute("UPDATE p SET age = 50, employer_id = 3 WHERE pid = 2")
    m.con.execute("UPDATE p SET employer_id = 1 WHERE pid = 3")
    m.con.execute("INSERT INTO p (pid, name, age, employer_id) VALUES (7, 'g', 80, NULL)")
    m.con.execute("INSERT INTO rel_p_knows_p VALUES (5, 4)")
    after = plain_rows(m.con.execute(sql).fetchall())
    assert after != expected
    assert plain_rows(query.to_df().itertuples(index=False)) == after
