"""A rule whose head totals an embedded query of its own per the body's variables, defined on a model that
has answered no query yet: the query's rows are rows of their own beside each row of the body, so each row
derives the total over all of them, and no row is derived while the query has none. The rule is the first
thing the model evaluates (its text is built as the catalog is sent for the first time); its rows are read
through ``to_df()`` and by SQL over the head's table, against hand SQL over the stored tables and against
the query selecting the same values, then again after writes through ``m.con``.

The model declares no foreign key, so that its first evaluation sends the catalog anew. A has 1 ('r', sv 1),
2 ('r', sv 2) and 3 ('s', sv 1); S has 1 and 2; C has cx 5, 7 and one without cx."""

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


def _model():
    m = Model("head_totals_per_keys_over_queries")
    S = m.Concept("S", identify_by={"sid": Integer})
    A = m.Concept("A", identify_by={"aid": Integer})
    m.Property(f"{A} has {String:ar}")
    m.Property(f"{A} has {Integer:k}")
    m.Property(f"{A} has {Integer:sv}")
    C = m.Concept("C", identify_by={"cid": Integer})
    m.Property(f"{C} has {Integer:cx}")
    D = m.Concept("D")
    m.Property(f"{D} has {String:c0}")
    m.Property(f"{D} has {Integer:c1}")
    m.Property(f"{D} has {Integer:c2}")
    m.con.execute("INSERT INTO s (sid) VALUES (1), (2)")
    m.con.execute("INSERT INTO a (aid, ar, sv) VALUES (1, 'r', 1), (2, 'r', 2), (3, 's', 1)")
    m.con.execute("INSERT INTO c (cid, cx) VALUES (1, 5), (2, 7), (3, NULL)")
    return m, A, S, C, D


# Writes through the connection after the rule: a row of C, a value changed, a row of A that the body takes.
WRITES = [
    "INSERT INTO c (cid, cx) VALUES (4, 9)",
    "UPDATE c SET cx = 8 WHERE cid = 1",
    "INSERT INTO a (aid, ar, sv) VALUES (4, 'r', 2)",
]

# Each head of D.new(c0, c1, c2) over the body a.ar == 'r' (refs a, s, c; (c1, the total)); hand SQL of the
# embedded query's rows (a missing cx among them where it selects c.cx alone) and of the total over them.
ENTITY_HEADS = {
    "count-per-the-variable": (
        lambda m, a, s, c: (a.aid, agg.count(m.select(c.cx)).per(a)),
        "SELECT cx FROM c", "count(*)"),
    "sum-under-a-condition-per-the-variable": (
        lambda m, a, s, c: (a.aid, agg.sum(m.where(c.cx > 5).select(c.cx)).per(a)),
        "SELECT cx FROM c WHERE cx > 5", "sum(cx)"),
    "count-per-the-variable's-key": (
        lambda m, a, s, c: (a.aid, agg.count(m.where(c.cx > 1).select(c.cx)).per(a.aid)),
        "SELECT cx FROM c WHERE cx > 1", "count(*)"),
    "greatest-per-the-variable": (
        lambda m, a, s, c: (a.aid, agg.max(m.select(c.cx)).per(a)),
        "SELECT cx FROM c", "max(cx)"),
    "count-of-a-query-without-rows-until-a-write": (
        lambda m, a, s, c: (a.aid, agg.count(m.where(c.cx > 8).select(c.cx)).per(a)),
        "SELECT cx FROM c WHERE cx > 8", "count(*)"),
}


def _oracle(m, key_sql, query_sql, total, joined=""):
    """(ar, key, total) of each row of A with ar 'r' (and its rows ``joined``), where the query has a row."""
    return rows(m.con.execute(
        f"SELECT DISTINCT a.ar, {key_sql}, (SELECT {total} FROM ({query_sql})) FROM a {joined} WHERE a.ar = 'r' "
        f"AND EXISTS ({query_sql})").df())


def _derived(m, D):
    d = D.ref()
    return rows(m.select(d.c0, d.c1, d.c2).to_df()), rows(m.con.execute("SELECT c0, c1, c2 FROM d").df())


@pytest.mark.parametrize("head, query_sql, total", list(ENTITY_HEADS.values()), ids=list(ENTITY_HEADS))
def test_a_total_per_the_body_of_a_query_of_its_own_derives_the_querys_rows(sovra_extension_path, head,
                                                                            query_sql, total):
    m, A, S, C, D = _model()
    try:
        a, s, c = A.ref(), S.ref(), C.ref()
        key, value = head(m, a, s, c)
        m.where(a.ar == "r").define(D.new(c0=a.ar, c1=key, c2=value))
        for write in [None, *WRITES]:
            if write is not None:
                m.con.execute(write)
            want = _oracle(m, "a.aid", query_sql, total)
            by_query = rows(m.where(a.ar == "r").select(a.ar, *head(m, a, s, c)).to_df())
            assert _derived(m, D) == (want, want)
            assert by_query == want
    finally:
        m.close()


def test_a_total_per_two_variables_of_a_query_of_its_own_derives_each_pair(sovra_extension_path):
    m, A, S, C, D = _model()
    try:
        a, s, c = A.ref(), S.ref(), C.ref()
        m.where(a.ar == "r", a.sv == s.sid).define(D.new(c0=a.ar, c1=s.sid, c2=agg.count(m.select(c.cx)).per(a, s)))
        for write in [None, *WRITES]:
            if write is not None:
                m.con.execute(write)
            want = _oracle(m, "s.sid", "SELECT cx FROM c", "count(*)", "JOIN s ON s.sid = a.sv")
            # The query's rows are one per row of A; the derived entities, the distinct ones.
            by_query = sorted(set(rows(m.where(a.ar == "r", a.sv == s.sid).select(
                a.ar, s.sid, agg.count(m.select(c.cx)).per(a, s)).to_df())), key=repr)
            assert _derived(m, D) == (want, want)
            assert by_query == want
    finally:
        m.close()


@pytest.mark.parametrize("total, query_sql, total_sql", [
    (lambda m, c: agg.count(m.select(c.cx)), "SELECT cx FROM c", "count(*)"),
    (lambda m, c: agg.sum(m.where(c.cx > 5).select(c.cx)), "SELECT cx FROM c WHERE cx > 5", "sum(cx)"),
], ids=["count", "sum-under-a-condition"])
def test_a_property_head_totalling_a_query_of_its_own_per_its_subject(sovra_extension_path, total, query_sql,
                                                                      total_sql):
    m, A, S, C, D = _model()
    try:
        a, c = A.ref(), C.ref()
        m.where(a.ar == "r").define(a.k(total(m, c).per(a)))
        for write in [None, *WRITES]:
            if write is not None:
                m.con.execute(write)
            want = [row[1:] for row in _oracle(m, "a.aid", query_sql, total_sql)]
            r = A.ref()
            assert rows(m.where(r.k).select(r.aid, r.k).to_df()) == want
            assert rows(m.con.execute("SELECT aid, k FROM a WHERE k IS NOT NULL").df()) == want
            assert rows(m.where(a.ar == "r").select(a.aid, total(m, c).per(a)).to_df()) == want
    finally:
        m.close()
