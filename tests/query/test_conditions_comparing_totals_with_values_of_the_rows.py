"""A condition comparing totals with a value of the rows that the groups do not hold (``count(q) > q.v`` beside
the groups of q.g) has no one value of it in a group: refused, naming where() and saying what to write. Its
neighbours answer: a key of the groups, a total of that value, the value among the items, the variable grouped
whole or by its identity, a per() total compared with each row's value; a rule with the same body refuses or
answers as the query does. Answers against pandas over the stored table's frame, before and after a write
through the connection."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

REFUSED = r"where\(\): a condition compares totals with Q\.v.*Compare the totals with a value among the items"


@pytest.fixture
def rows(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("conditions_comparing_totals_with_values_of_the_rows")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in group {Integer}")
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} has n {Integer}")
    m.con.execute("INSERT INTO q (qid, v, g) SELECT i, i % 3, i % 2 FROM range(1, 7) t(i)")
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (7, 0, 2)")
    return m, Q, G


def _frame(m):
    return m.con.execute("SELECT * FROM q").df()


def _plain(rows):
    return sorted((tuple(None if v is None or v != v else int(v) for v in row) for row in rows), key=repr)


def _groups(q, by, keep, value):
    """The groups of `by` that `keep` holds for (given the group's rows), with `value` of those rows."""
    return [(*(key if isinstance(key, tuple) else (key,)), *value(rows))
            for key, rows in q.groupby(by) if keep(rows)]


CASES = {
    # name: (the query over Q as q; its rows in pandas over the frame q, or None where it is refused)
    "a count against a value of the rows": (
        lambda m, q: m.where(agg.count(q) > q.v).select(q.g, agg.count(q)), None),
    "a sum against a value of the rows": (
        lambda m, q: m.where(agg.sum(q.v) > q.v).select(q.g, agg.count(q)), None),
    "a count against a value of the rows and a key": (
        lambda m, q: m.where(agg.count(q) > q.v + q.g).select(q.g, agg.count(q)), None),
    "a per() total of the groups' key against a value of the rows": (
        lambda m, q: m.where(agg.count(q).per(q.g) > q.v).select(q.g, agg.count(q)), None),
    "a count against a key of the groups": (
        lambda m, q: m.where(agg.count(q) > q.g).select(q.g, agg.count(q)),
        lambda q: _groups(q, "g", lambda a: len(a) > a.g.iloc[0], lambda a: (len(a),))),
    "a count against a total of the value": (
        lambda m, q: m.where(agg.count(q) > agg.max(q.v)).select(q.g, agg.count(q)),
        lambda q: _groups(q, "g", lambda a: len(a) > a.v.max(), lambda a: (len(a),))),
    "a count against the value among the items": (
        lambda m, q: m.where(agg.count(q) > q.v).select(q.g, q.v, agg.count(q)),
        lambda q: _groups(q, ["g", "v"], lambda a: len(a) > a.v.iloc[0], lambda a: (len(a),))),
    "a count against the value, each entity a group": (
        lambda m, q: m.where(agg.count(q) > q.v).select(q, agg.count(q)),
        lambda q: _groups(q, "qid", lambda a: len(a) > a.v.iloc[0], lambda a: (len(a),))),
    "a count against the value, grouped by the identity": (
        lambda m, q: m.where(agg.count(q) > q.v).select(q.qid, agg.count(q)),
        lambda q: _groups(q, "qid", lambda a: len(a) > a.v.iloc[0], lambda a: (len(a),))),
    "a per() total against each row's value": (
        lambda m, q: m.where(agg.count(q).per(q.g) > q.v).select(q.qid, q.g),
        lambda q: [(r.qid, r.g) for r in q.itertuples() if (q.g == r.g).sum() > r.v]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_condition_comparing_totals_with_a_value_of_the_rows(rows, case):
    m, Q, G = rows
    build, oracle = CASES[case]
    query = build(m, Q.ref("q"))

    def check():
        if oracle is None:
            with pytest.raises(Exception, match=REFUSED):
                query.to_df()
        else:
            assert _plain(query.to_df().itertuples(index=False)) == _plain(oracle(_frame(m)))

    check()
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (8, 0, 2), (9, 1, 2), (10, 0, 0)")
    check()


@pytest.mark.parametrize("condition, oracle", [
    (lambda q: agg.count(q) > q.v, None),
    (lambda q: agg.count(q) > q.g, lambda a: len(a) > a.g.iloc[0]),
    (lambda q: agg.count(q) > agg.max(q.v), lambda a: len(a) > a.v.max()),
])
def test_a_rule_with_the_same_body_refuses_or_answers_as_the_query(rows, condition, oracle):
    m, Q, G = rows
    q, g = Q.ref("q"), G.ref("g")
    m.where(condition(q)).define(G.new(gk=q.g, n=agg.count(q)))
    heads = m.select(g.gk, g.n)
    if oracle is None:
        with pytest.raises(Exception, match=REFUSED):
            heads.to_df()
        return
    assert _plain(heads.to_df().itertuples(index=False)) == _plain(
        _groups(_frame(m), "g", oracle, lambda a: (len(a),)))
