"""An aggregate's own filters are a query of their own over the rows around it.

``{Sale} knows {Sale}``, ``{Sale} credits {Acct}``, ``{Sale} likes {Integer:v}`` and ``{Sale} on {Integer:k}
tagged {Integer:n}``. Inside an aggregate's filters a negation binds the variables only it names, as one among a
query's conditions does: ``count(z).where(not_(credits(z, a)))`` counts the sales credited to no account (not the
pairs of a sale and an account it is not credited to), and ``not_(likes(z, v))`` the sales that like no value. An
optional call of a relationship to values there left-joins the values to the aggregate's rows: each value of the
owner is a row of the aggregate, and an owner with none is one row with the value missing (``not_(v)`` keeps those
alone). Each answer, by query and by rule, is compared with hand SQL over the stored tables, then again after rows
are added and removed through ``m.con``; the shapes the aggregate cannot join are refused, each naming the call.
"""

import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]
CREDITS = [(1, 10), (1, 11), (2, 12), (4, 11)]
KNOWS = [(1, 2), (1, 3), (2, 3), (3, 2), (4, 1), (4, 5), (5, 5)]  # 3 knows only a credited sale
TAGGED = [(1, 1, 7), (1, 2, 8), (2, 1, 9)]
SCORES = [(1, 3), (2, 8), (3, 8)]  # sales 4 and 5 have no score

L, C, K, T = "rel_sale_v", "rel_sale_credits_acct", "rel_sale_knows_sale", "rel_sale_n"


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("aggregate_filters_scoped", LIKES, CREDITS, sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    tagged = m.Relationship(f"{Sale} on {Integer:k} tagged {Integer:n}")
    m.Property(f"{Sale} scores {Integer:score}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    m.define(*[tagged(Sale.lookup(sid=s), k, n) for s, k, n in TAGGED])
    m.define(*[Sale.lookup(sid=s).score(n) for s, n in SCORES])
    yield m, Sale, Acct, likes, credits, knows, tagged
    m.con.close()


def _write_and_restore(m):
    """Through m.con: sale 3 gets an account, sale 5 a value and a tag, sale 2 loses its value."""
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (3, 10)")
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (5, 6)")
    m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (5, 1, 3)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 2")

    def restore():
        m.con.execute(f"DELETE FROM {C} WHERE source_id = 3")
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 5")
        m.con.execute(f"DELETE FROM {T} WHERE source_id = 5")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (2, 4)")
    return restore


def _per_sale(condition, value="count(*)"):
    """Hand SQL of an aggregate per sale y over the sales z that y knows and ``condition`` keeps."""
    return (f"SELECT y.sid, (SELECT {value} FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
            f"WHERE k.source_id = y.sid AND {condition}) FROM sale AS y")


NOT_CREDITED = f"NOT EXISTS (SELECT 1 FROM {C} WHERE source_id = z.sid)"
LIKES_NONE = f"NOT EXISTS (SELECT 1 FROM {L} WHERE source_id = z.sid)"

# name: (the query over sales y and z, an account a, a value v, the hand SQL of its rows)
NEGATIONS = {
    "a count, a relationship between concepts negated": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(not_(w["credits"](z, a)))),
        f"SELECT count(*) FROM sale AS z WHERE {NOT_CREDITED}"),
    "a count per sale, a relationship negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), not_(w["credits"](z, a)))),
        _per_sale(NOT_CREDITED)),
    "a sum per sale, a narrowed relationship negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.sum(z.sid).per(y).where(w["knows"](y, z), not_(w["credits"](z, a), a.aid > 10))),
        _per_sale(f"NOT EXISTS (SELECT 1 FROM {C} WHERE source_id = z.sid AND target_id > 10)", "sum(z.sid)")),
    "a count per sale, the relationship to the sale itself negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), not_(w["knows"](z, y)))),
        _per_sale(f"NOT EXISTS (SELECT 1 FROM {K} AS b WHERE b.source_id = z.sid AND b.target_id = y.sid)")),
    "a count, a value call negated": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(not_(w["likes"](z, v)))),
        f"SELECT count(*) FROM sale AS z WHERE {LIKES_NONE}"),
    "a sum, a narrowed value call negated": (
        lambda m, y, z, a, v, w: m.select(agg.sum(z.sid).where(not_(w["likes"](z, v), v > 4))),
        f"SELECT sum(sid) FROM sale AS z WHERE NOT EXISTS (SELECT 1 FROM {L} WHERE source_id = z.sid AND v > 4)"),
    "a count per sale, a value call negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), not_(w["likes"](z, v)))),
        _per_sale(LIKES_NONE)),
    "a count per sale, a property negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), not_(z.score == 8))),
        _per_sale("z.sid NOT IN (SELECT sid FROM sale WHERE score = 8)")),
    "a count, a keyed value call negated": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(not_(w["tagged"](z, 1, v)))),
        f"SELECT count(*) FROM sale AS z WHERE NOT EXISTS (SELECT 1 FROM {T} WHERE source_id = z.sid AND k = 1)"),
    "an existence test, a relationship negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0, agg.exists(z).where(w["knows"](y, z), not_(w["credits"](z, a))))
        .select(y.sid),
        f"SELECT y.sid FROM sale AS y WHERE EXISTS (SELECT 1 FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
        f"WHERE k.source_id = y.sid AND {NOT_CREDITED})"),
    "a count compared with zero, a value call negated": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0, agg.count(z).where(w["knows"](y, z), not_(w["likes"](z, v))) == 0)
        .select(y.sid),
        f"SELECT y.sid FROM sale AS y WHERE NOT EXISTS (SELECT 1 FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
        f"WHERE k.source_id = y.sid AND {LIKES_NONE})"),
    "a count, an arm of | binding its own account": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where((z.sid == 5) | w["credits"](z, a))),
        f"SELECT count(*) FROM sale AS z WHERE z.sid = 5 OR EXISTS (SELECT 1 FROM {C} WHERE source_id = z.sid)"),
}


def _words(m, likes, credits, knows, tagged):
    return {"likes": likes, "credits": credits, "knows": knows, "tagged": tagged}


def _answer(shop, query):
    m, Sale, Acct, likes, credits, knows, tagged = shop
    q = query(m, Sale.ref(), Sale.ref(), Acct.ref(), Integer.ref(), _words(m, likes, credits, knows, tagged))
    return q, plain_rows(q.to_df().itertuples(index=False))


def _same_before_and_after_writes(shop, query, sql):
    m = shop[0]
    q, got = _answer(shop, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    restore = _write_and_restore(m)
    try:
        q, got = _answer(shop, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        restore()


@pytest.mark.parametrize("query, sql", NEGATIONS.values(), ids=list(NEGATIONS))
def test_a_negation_among_an_aggregates_filters_binds_what_only_it_names(shop, query, sql):
    _same_before_and_after_writes(shop, query, sql)


VALUES_OF = f"(SELECT source_id, v FROM {L})"

# name: (the query, the hand SQL of its rows)
OPTIONAL_VALUES = {
    "a count, each value a row": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["likes"](z, v).optional())),
        f"SELECT count(*) FROM sale AS z LEFT JOIN {L} AS l ON l.source_id = z.sid"),
    "a count of the sales liking none": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["likes"](z, v).optional(), not_(v))),
        f"SELECT count(*) FROM sale AS z LEFT JOIN {L} AS l ON l.source_id = z.sid WHERE l.v IS NULL"),
    "a count of the values": (
        lambda m, y, z, a, v, w: m.select(agg.count(v).where(w["likes"](z, v).optional())),
        f"SELECT count(*) FROM {L}"),
    "a count per sale over the sales it knows": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), w["likes"](z, v).optional())),
        _per_sale("TRUE").replace(
            f"JOIN sale AS z ON z.sid = k.target_id", f"JOIN sale AS z ON z.sid = k.target_id LEFT JOIN {L} AS l "
            "ON l.source_id = z.sid")),
    "a sum per sale over the known sales liking none": (
        lambda m, y, z, a, v, w: m.where(y.sid > 0).select(
            y.sid, agg.sum(z.sid).per(y).where(w["knows"](y, z), w["likes"](z, v).optional(), not_(v))),
        _per_sale(LIKES_NONE, "sum(z.sid)")),
    "a sum of the values per sale, over the rows of its credits": (
        lambda m, y, z, a, v, w: m.where(w["credits"](y, a)).select(
            y.sid, agg.sum(v).per(y).where(w["likes"](y, v).optional())),
        f"SELECT c.source_id, sum(l.v) FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "GROUP BY c.source_id"),
    "a count of the sales with no tag, keyed": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["tagged"](z, Integer.ref(), v).optional(), not_(v))),
        f"SELECT count(*) FROM sale AS z WHERE NOT EXISTS (SELECT 1 FROM {T} WHERE source_id = z.sid)"),
}


@pytest.mark.parametrize("query, sql", OPTIONAL_VALUES.values(), ids=list(OPTIONAL_VALUES))
def test_an_optional_value_call_among_an_aggregates_filters_left_joins_its_values(shop, query, sql):
    _same_before_and_after_writes(shop, query, sql)


# name: (the query, the error, words the refusal holds)
REFUSED = {
    "a condition on the value beside it": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["likes"](z, v).optional(), v > 4)),
        NotImplementedError, r"count\(\.\.\.\)\.where\(likes\(Sale\.ref\(\), Integer\.ref\(\)\)\.optional\(\)\): the "
        r"value the call binds is read beside it .*write the call without optional\(\)"),
    "the value read outside the aggregate": (
        lambda m, y, z, a, v, w: m.where(w["likes"](y, v)).select(
            y.sid, agg.count(z).per(y).where(w["knows"](y, z), w["likes"](z, v).optional())),
        NotImplementedError, r"the value the call binds is read beside it"),
    "a constant value": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["likes"](z, 4).optional())),
        ValueError, r"likes\(Sale\.ref\(\), 4\)\.optional\(\)\) of \"\{Sale\} likes \{Integer:v\}\" names a constant "
        r".* Leave the call out"),
    "a constant key": (
        lambda m, y, z, a, v, w: m.select(agg.count(z).where(w["tagged"](z, 1, v).optional())),
        ValueError, r"on_tagged\(Sale\.ref\(\), 1, Integer\.ref\(\)\)\.optional\(\)\) .* names a constant"),
}


@pytest.mark.parametrize("query, error, words", REFUSED.values(), ids=list(REFUSED))
def test_an_optional_value_call_the_aggregate_cannot_join_is_refused(shop, query, error, words):
    with pytest.raises(error, match=words):
        _answer(shop, query)
    # The refusal breaks nothing: the next query answers.
    q, sql = OPTIONAL_VALUES["a count of the sales liking none"]
    _same_before_and_after_writes(shop, q, sql)


def _count_credited_to_none(m, y, z, a, v, w):
    m.Property(f"{w['Sale']} has {Integer:n}")
    m.where(y.sid > 0).define(y.n(agg.count(z).per(y).where(w["knows"](y, z), not_(w["credits"](z, a)))))
    y2 = w["Sale"].ref()
    return m.select(y2.sid, y2.n), _per_sale(NOT_CREDITED)


def _sum_liking_none(m, y, z, a, v, w):
    m.Property(f"{w['Sale']} has {Integer:total}")
    m.where(y.sid > 0).define(y.total(agg.sum(z.sid).per(y).where(w["knows"](y, z), not_(w["likes"](z, v)))))
    y2 = w["Sale"].ref()
    return m.where(y2.total > 0).select(y2.sid, y2.total), (
        f"SELECT * FROM ({_per_sale(LIKES_NONE, 'sum(z.sid)')}) AS t(sid, total) WHERE total > 0")


def _kept_where_a_count_passes(m, y, z, a, v, w):
    picked = m.Relationship(f"{w['Sale']} is picked")
    m.where(agg.count(z).per(y).where(w["knows"](y, z), not_(w["credits"](z, a), a.aid > 10)) > 1).define(picked(y))
    y2 = w["Sale"].ref()
    return m.where(picked(y2)).select(y2.sid), (
        f"SELECT sid FROM ({_per_sale(f'NOT EXISTS (SELECT 1 FROM {C} WHERE source_id = z.sid AND target_id > 10)')})"
        " AS t(sid, n) WHERE n > 1")


def _count_rows_of_optional_values(m, y, z, a, v, w):
    m.Property(f"{w['Sale']} has {Integer:rows}")
    m.where(y.sid > 0).define(y.rows(agg.count(z).per(y).where(w["knows"](y, z), w["likes"](z, v).optional())))
    y2 = w["Sale"].ref()
    return m.select(y2.sid, y2.rows), _per_sale("TRUE").replace(
        "JOIN sale AS z ON z.sid = k.target_id", f"JOIN sale AS z ON z.sid = k.target_id LEFT JOIN {L} AS l "
        "ON l.source_id = z.sid")


@pytest.fixture
def rule_shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("aggregate_filters_scoped_rules", LIKES, CREDITS,
                                                     sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    yield m, Sale, Acct, {"Sale": Sale, "likes": likes, "credits": credits, "knows": knows}
    m.con.close()


@pytest.mark.parametrize("head", [_count_credited_to_none, _sum_liking_none, _kept_where_a_count_passes,
                                  _count_rows_of_optional_values],
                         ids=["a count per sale, a relationship negated", "a sum per sale, a value call negated",
                              "kept where a count with a narrowed negation passes",
                              "a count per sale, an optional value call"])
def test_a_rule_reads_an_aggregates_negations_and_optional_values_as_its_query(rule_shop, head):
    m, Sale, Acct, words = rule_shop
    query, sql = head(m, Sale.ref(), Sale.ref(), Acct.ref(), Integer.ref(), words)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (3, 10), (5, 12)")
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (5, 6)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 2")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
