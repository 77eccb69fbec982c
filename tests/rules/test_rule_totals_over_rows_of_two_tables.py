"""A rule whose condition compares a total over a concept whose rows come from its own table and its subtype's,
joined to an optional target that no target (or only some) of them meets, derives what that comparison says of
the total of every row: the conditions reading the optional target are its join, so each row counts.

Every stored value of the parent's own rows is 0 and the subtype's rows bring the total to 2: DuckDB 2.0.1 takes
such a total to be 0 by the values of one of the two tables and folds a comparison of it, ``2 > (SELECT sum(...)
FROM (<b> UNION ALL <sb>) ... LEFT JOIN a ON ... AND a.aid <= 2)`` holding of a total of 2. So the expected
answer is the total read by hand SQL on the model's connection (the rows of both tables merged by their key,
the optional target LEFT JOINed by its condition), compared in Python. The rule is defined, read by ``to_df()``,
then read again after writes through ``m.con``: a value of the subtype's row changed, and a row of the
parent's table written for a key the subtype holds (one entity stored in both, the subtype's values first).
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

AIDS = [5, 13]
# (br, bn) -> (by, aid it refers to, whether the row is the subtype's)
BS = {("p", 1): (0, 5, False), ("p", 2): (0, None, False), ("q", 1): (2, 13, True), ("q", 2): (None, 5, True)}
# Writes through the connection, in turn, and the total of every row's ``by`` after each: 2, then 0, then 3.
WRITES = ['UPDATE sb SET "by" = 0 WHERE br = \'q\' AND bn = 1',
          'INSERT INTO b (br, bn, "by", f0a_id) VALUES (\'q\', 2, 3, 13)']


@pytest.fixture
def stock(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_totals_over_rows_of_two_tables")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"br": String, "bn": Integer})
    m.Property(f"{A} has {Integer:marked}")
    m.Property(f"{B} has {Integer:by}")
    m.Property(f"{B} refers {A:f0a}")
    SB = m.Concept("SB", extends=[B])
    D = m.Concept("D")
    m.Property(f"{D} has {Integer:c0}")
    m.define(*[A.new(aid=aid) for aid in AIDS])
    for (br, bn), (by, aid, sub) in BS.items():
        fields = {"br": br, "bn": bn}
        if by is not None:
            fields["by"] = by
        if aid is not None:
            fields["f0a"] = A.lookup(aid=aid)
        m.define((SB if sub else B).new(**fields))
    yield m, A, B, D
    m.con.close()


def _total_by_hand(m, limit):
    """The total of every row's ``by``, each row of b joined to its target o where o meets the condition."""
    (total,) = m.con.execute(
        'SELECT sum(x."by") FROM (SELECT coalesce(s."by", b."by") AS "by", coalesce(s.f0a_id, b.f0a_id) AS f0a '
        "FROM sb AS s FULL JOIN b ON b.br = s.br AND b.bn = s.bn) AS x "
        f"LEFT JOIN a AS o ON o.aid = x.f0a AND o.aid <= {int(limit)}").fetchone()
    return total


# name: (the condition on a total, the same over a number)
COMPARISONS = {
    "two above the total": (lambda t: 2 > t, lambda v: v is not None and 2 > v),
    "the total not zero": (lambda t: t != 0, lambda v: v is not None and v != 0),
    "the total is two": (lambda t: t == 2, lambda v: v is not None and v == 2),
}


# name: (the head over a, given the model and D; the query of what the rule derived, given the model, A and D)
HEADS = {
    "an entity per a": (lambda m, D, a: D.new(c0=a.aid), lambda m, A, D: (lambda d: m.select(d.c0))(D.ref())),
    "a property of a": (lambda m, D, a: a.marked(1),
                        lambda m, A, D: (lambda x: m.where(x.marked == 1).select(x.aid))(A.ref())),
}
# b's reference to o: the relationship's call, or a comparison of its value
LINKS = {"call": lambda B, b, o: B.f0a(b, o), "comparison": lambda B, b, o: b.f0a == o}


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("limit", [2, 5], ids=["no target meets", "some targets meet"])
@pytest.mark.parametrize("comparison", COMPARISONS)
@pytest.mark.parametrize("head", HEADS)
def test_a_rule_over_a_total_of_rows_of_two_tables_follows_writes(stock, head, comparison, limit, link):
    m, A, B, D = stock
    compare, oracle = COMPARISONS[comparison]
    define_head, read = HEADS[head]
    a, b, o = A.ref(), B.ref(), A.ref().optional()
    # The total reads nothing of a: the same for every a.
    total = agg.sum(b.by).where(LINKS[link](B, b, o), o.aid <= limit)
    m.where(a.aid, compare(total)).define(define_head(m, D, a))
    query = read(m, A, D)
    seen = []
    for write in [None, *WRITES]:
        if write is not None:
            m.con.execute(write)
        total = _total_by_hand(m, limit)
        seen.append(total)
        want = AIDS if oracle(total) else []
        assert sorted(int(v) for v in query.to_df().iloc[:, 0]) == want, (write, total)
    assert seen == [2, 0, 3]
