"""A member equated with a value variable under not_(), and a member called with an expression as its value.

``{Sale} likes {Integer:v}`` (the member ``z.v``, many values a sale), the property ``{Sale} scores
{Integer:score}`` (one value a sale) and ``{Sale} knows {Sale}``. ``not_(z.v(v))``, the call form of ``z.v ==
v``, with ``v`` named nowhere else, holds where ``z`` has no ``v`` at all, as ``not_(likes(z, v))`` does: the
value belongs to the negation. Named in two negations, neither inside the other, it is each one's own (``z`` has
neither a ``v`` nor a score); with ``v`` bound elsewhere, a negation around it included, it still reads "z's v is
not that v". ``y.sid(w - 1)`` answers as ``y.sid == w - 1`` where ``w`` is bound; where nothing binds ``w`` it is
refused, naming the equality to write (under not_(), the test of no value or a binding outside). Every answer is compared with hand SQL over the stored tables, then again after rows are
written through ``m.con``.
"""

import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]
KNOWS = [(1, 2), (1, 3), (2, 4), (3, 5), (4, 1), (5, 5)]
SCORES = [(1, 3), (2, 8), (3, 4)]  # sales 4 and 5 have no score

L, K = "rel_sale_v", "rel_sale_knows_sale"
LIKES_NONE = f"NOT EXISTS (SELECT 1 FROM {L} WHERE source_id = z.sid)"


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("negated_member_values", LIKES, [], sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.Property(f"{Sale} scores {Integer:score}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    m.define(*[Sale.lookup(sid=s).score(n) for s, n in SCORES])
    yield m, Sale, likes, knows
    m.con.close()


def _write_and_restore(m):
    """Through m.con: sale 5 gets a value and a score, sale 2 loses its value, sale 1 its score."""
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (5, 6)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 2")
    m.con.execute("UPDATE sale SET score = 6 WHERE sid = 5")
    m.con.execute("UPDATE sale SET score = NULL WHERE sid = 1")

    def restore():
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 5")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (2, 4)")
        m.con.execute("UPDATE sale SET score = NULL WHERE sid = 5")
        m.con.execute("UPDATE sale SET score = 3 WHERE sid = 1")
    return restore


def _same_before_and_after_writes(m, query, sql):
    assert plain_rows(query().to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    restore = _write_and_restore(m)
    try:
        assert plain_rows(query().to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    finally:
        restore()


def _per_sale(condition):
    """Hand SQL of the count per sale y of the sales z that y knows and ``condition`` keeps."""
    return (f"SELECT y.sid, (SELECT count(*) FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
            f"WHERE k.source_id = y.sid AND {condition}) FROM sale AS y")


# name: (the query over sales y and z and a value v, the hand SQL of its rows)
OWN_VALUE = {
    "the call form": (
        lambda m, S, y, z, v, knows: m.where(not_(z.v(v))).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE}"),
    "the comparison form": (
        lambda m, S, y, z, v, knows: m.where(not_(z.v == v)).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE}"),
    "the comparison the other way round": (
        lambda m, S, y, z, v, knows: m.where(not_(v == z.v)).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE}"),
    "the concept's own call": (
        lambda m, S, y, z, v, knows: m.where(not_(S.v(z, v))).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE}"),
    "the concept itself as the variable": (
        lambda m, S, y, z, v, knows: m.where(not_(S.v(v))).select(S.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE}"),
    "a property of one value": (
        lambda m, S, y, z, v, knows: m.where(not_(z.score(v))).select(z.sid),
        "SELECT sid FROM sale WHERE score IS NULL"),
    "an arm of |": (
        lambda m, S, y, z, v, knows: m.where((z.sid == 1) | not_(z.v(v))).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE sid = 1 OR {LIKES_NONE}"),
    "beside a relationship": (
        lambda m, S, y, z, v, knows: m.where(knows(y, z), not_(z.v(v))).select(y.sid, z.sid),
        f"SELECT k.source_id, z.sid FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id WHERE {LIKES_NONE}"),
    "among a count's filters": (
        lambda m, S, y, z, v, knows: m.select(agg.count(z).where(not_(z.v(v)))),
        f"SELECT count(*) FROM sale AS z WHERE {LIKES_NONE}"),
    "among a count's filters, per sale": (
        lambda m, S, y, z, v, knows: m.where(y.sid > 0).select(y.sid, agg.count(z).per(y).where(knows(y, z), not_(z.v(v)))),
        _per_sale(LIKES_NONE)),
    "a property among a count's filters, per sale": (
        lambda m, S, y, z, v, knows: m.where(y.sid > 0).select(
            y.sid, agg.count(z).per(y).where(knows(y, z), not_(z.score == v))),
        _per_sale("z.score IS NULL")),
    "the group of a count per sale": (
        lambda m, S, y, z, v, knows: m.where(not_(z.v(v))).select(z.sid, agg.count(y).per(z).where(knows(z, y))),
        f"SELECT z.sid, (SELECT count(*) FROM {K} WHERE source_id = z.sid) FROM sale AS z WHERE {LIKES_NONE}"),
    "two negations, each its own": (
        lambda m, S, y, z, v, knows: m.where(not_(z.v(v)), not_(z.score(v))).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE} AND score IS NULL"),
    "two negations of two sales": (
        lambda m, S, y, z, v, knows: m.where(knows(y, z), not_(y.v(v)), not_(z.v == v)).select(y.sid, z.sid),
        f"SELECT k.source_id, z.sid FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id WHERE {LIKES_NONE} "
        f"AND NOT EXISTS (SELECT 1 FROM {L} WHERE source_id = k.source_id)"),
    "two negations inside a negation": (
        lambda m, S, y, z, v, knows: m.where(y.sid > 0, not_(knows(y, z), not_(z.v(v)), not_(z.score(v)))).select(y.sid),
        f"SELECT y.sid FROM sale AS y WHERE NOT EXISTS (SELECT 1 FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
        f"WHERE k.source_id = y.sid AND {LIKES_NONE} AND z.score IS NULL)"),
    "two arms of |": (
        lambda m, S, y, z, v, knows: m.where(not_(z.v(v)) | not_(z.score(v))).select(z.sid),
        f"SELECT sid FROM sale AS z WHERE {LIKES_NONE} OR score IS NULL"),
    "a negation beside one among a count's filters": (
        lambda m, S, y, z, v, knows: m.where(not_(y.v(v))).select(
            y.sid, agg.count(z).per(y).where(knows(y, z), not_(z.v(v)))),
        _per_sale(LIKES_NONE) + f" WHERE NOT EXISTS (SELECT 1 FROM {L} WHERE source_id = y.sid)"),
    "an existence test": (
        lambda m, S, y, z, v, knows: m.where(y.sid > 0, agg.exists(z).where(knows(y, z), not_(z.v(v)))).select(y.sid),
        f"SELECT y.sid FROM sale AS y WHERE EXISTS (SELECT 1 FROM {K} AS k JOIN sale AS z ON z.sid = k.target_id "
        f"WHERE k.source_id = y.sid AND {LIKES_NONE})"),
}

# The value named elsewhere: the negation compares with it, as before.
BOUND_VALUE = {
    "bound by a relationship call": (
        lambda m, S, y, z, v, knows, likes: m.where(likes(y, v), not_(z.v(v))).select(y.sid, v, z.sid),
        f"SELECT l.source_id, l.v, z.sid FROM {L} AS l, sale AS z WHERE NOT EXISTS "
        f"(SELECT 1 FROM {L} AS o WHERE o.source_id = z.sid AND o.v = l.v)"),
    "a property compared with a bound value": (
        lambda m, S, y, z, v, knows, likes: m.where(likes(y, v), not_(z.score(v))).select(y.sid, v, z.sid),
        f"SELECT l.source_id, l.v, z.sid FROM {L} AS l, sale AS z WHERE z.score IS DISTINCT FROM l.v"),
    "bound by an equality": (
        lambda m, S, y, z, v, knows, likes: m.where(v == y.sid + 3, not_(z.v == v)).select(y.sid, z.sid),
        f"SELECT y.sid, z.sid FROM sale AS y, sale AS z WHERE NOT EXISTS "
        f"(SELECT 1 FROM {L} AS o WHERE o.source_id = z.sid AND o.v = y.sid + 3)"),
    "named twice under two negations": (
        lambda m, S, y, z, v, knows, likes: m.where(likes(y, v), not_(z.v(v)), not_(z.score(v))).select(y.sid, z.sid),
        f"SELECT l.source_id, z.sid FROM {L} AS l, sale AS z WHERE z.score IS DISTINCT FROM l.v AND NOT "
        f"EXISTS (SELECT 1 FROM {L} AS o WHERE o.source_id = z.sid AND o.v = l.v)"),
    "bound in a negation around it": (
        lambda m, S, y, z, v, knows, likes: m.where(y.sid > 0, not_(y.v(v), not_(z.v(v)))).select(y.sid, z.sid),
        f"SELECT y.sid, z.sid FROM sale AS y, sale AS z WHERE NOT EXISTS (SELECT 1 FROM {L} AS l WHERE "
        f"l.source_id = y.sid AND NOT EXISTS (SELECT 1 FROM {L} AS o WHERE o.source_id = z.sid AND o.v = l.v))"),
}


def _ask(shop, query, *more):
    m, Sale, likes, knows = shop
    return lambda: query(m, Sale, Sale.ref(), Sale.ref(), Integer.ref(), knows, *more)


@pytest.mark.parametrize("query, sql", OWN_VALUE.values(), ids=list(OWN_VALUE))
def test_a_value_only_the_negation_names_is_its_own(shop, query, sql):
    _same_before_and_after_writes(shop[0], _ask(shop, query), sql)


@pytest.mark.parametrize("query, sql", BOUND_VALUE.values(), ids=list(BOUND_VALUE))
def test_a_value_named_elsewhere_is_compared_with(shop, query, sql):
    _same_before_and_after_writes(shop[0], _ask(shop, query, shop[2]), sql)


@pytest.fixture
def rule_shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("negated_member_values_rules", LIKES, [], sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.Property(f"{Sale} scores {Integer:score}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    m.define(*[Sale.lookup(sid=s).score(n) for s, n in SCORES])
    yield m, Sale, knows
    m.con.close()


# name: (the conditions of a rule's body over a sale z and a value v, the hand SQL's condition on z)
RULE_BODIES = {
    "the call form": (lambda z, v: [not_(z.v(v))], LIKES_NONE),
    "the comparison form": (lambda z, v: [not_(z.v == v)], LIKES_NONE),
    "the comparison the other way round": (lambda z, v: [not_(v == z.v)], LIKES_NONE),
    "a property's comparison": (lambda z, v: [not_(z.score == v)], "score IS NULL"),
    "two negations": (lambda z, v: [not_(z.v(v)), not_(v == z.score)], f"{LIKES_NONE} AND score IS NULL"),
}


def _rule_body(name):
    conditions, sql = RULE_BODIES[name]

    def rule(m, Sale, knows, y, z, v):
        having_none = m.Relationship(f"{Sale} has none")
        m.where(*conditions(z, v)).define(having_none(z))
        z2 = Sale.ref()
        return m.where(having_none(z2)).select(z2.sid), f"SELECT sid FROM sale AS z WHERE {sql}"
    return rule


def _rule_head(m, Sale, knows, y, z, v):
    m.Property(f"{Sale} knows {Integer:n} liking nothing")
    m.where(y.sid > 0).define(y.n(agg.count(z).per(y).where(knows(y, z), not_(z.v == v))))
    y2 = Sale.ref()
    return m.select(y2.sid, y2.n), _per_sale(LIKES_NONE)


@pytest.mark.parametrize("rule", [_rule_body(name) for name in RULE_BODIES] + [_rule_head],
                         ids=[f"the rule's body, {name}" for name in RULE_BODIES] + ["an aggregate of the rule's head"])
def test_a_rule_reads_the_negations_own_value_as_its_query(rule_shop, rule):
    m, Sale, knows = rule_shop
    query, sql = rule(m, Sale, knows, Sale.ref(), Sale.ref(), Integer.ref())
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (5, 6)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 2")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())


# name: (the query over sales y and z and values w, the hand SQL of its rows)
EXPRESSION_VALUES = {
    "the call, bound by a relationship call": (
        lambda m, y, z, w, likes, knows: m.where(likes(y, w), z.sid(w - 1)).select(y.sid, w, z.sid),
        f"SELECT l.source_id, l.v, z.sid FROM {L} AS l JOIN sale AS z ON z.sid = l.v - 1"),
    "the comparison, bound by a relationship call": (
        lambda m, y, z, w, likes, knows: m.where(likes(y, w), z.sid == w - 1).select(y.sid, w, z.sid),
        f"SELECT l.source_id, l.v, z.sid FROM {L} AS l JOIN sale AS z ON z.sid = l.v - 1"),
    "the call of a property, bound by an equality": (
        lambda m, y, z, w, likes, knows: m.where(w == y.sid * 2, z.score(w - 4)).select(y.sid, z.sid),
        "SELECT y.sid, z.sid FROM sale AS y JOIN sale AS z ON z.score = y.sid * 2 - 4"),
    "the call among a count's filters, bound outside": (
        lambda m, y, z, w, likes, knows: m.where(likes(y, w)).select(
            y.sid, w, agg.count(z).per(y, w).where(z.sid(w - 1))),
        f"SELECT l.source_id, l.v, (SELECT count(*) FROM sale AS z WHERE z.sid = l.v - 1) FROM {L} AS l"),
    "the call among a count's filters, bound there": (
        lambda m, y, z, w, likes, knows: m.select(agg.count(z).where(likes(y, w), z.sid(w - 1))),
        f"SELECT count(*) FROM {L} AS l JOIN sale AS z ON z.sid = l.v - 1"),
}


@pytest.mark.parametrize("query, sql", EXPRESSION_VALUES.values(), ids=list(EXPRESSION_VALUES))
def test_a_call_with_an_expression_as_its_value_answers_as_the_comparison(shop, query, sql):
    m, Sale, likes, knows = shop
    _same_before_and_after_writes(m, lambda: query(m, Sale.ref(), Sale.ref(), Integer.ref(), likes, knows), sql)


def test_a_rule_body_with_a_call_of_an_expression_writes_what_the_query_answers(rule_shop):
    m, Sale, knows = rule_shop
    y, z, w = Sale.ref(), Sale.ref(), Integer.ref()
    pairs = m.Relationship(f"{Sale} is one below a value of {Sale}")
    m.where(y.v(w), z.sid(w - 1)).define(pairs(z, y))
    z2, y2 = Sale.ref(), Sale.ref()
    sql = f"SELECT DISTINCT z.sid, l.source_id FROM {L} AS l JOIN sale AS z ON z.sid = l.v - 1"
    query = m.where(pairs(z2, y2)).select(z2.sid, y2.sid)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (5, 2)")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())


# name: (the query, words the refusal holds)
UNBOUND = {
    "the call, the value selected": (
        lambda m, y, z, w: m.where(y.sid(w - 1)).select(y.sid, w), r"y\.sid\(w - 1\) .*Write w == y\.sid \+ 1"),
    "the comparison": (
        lambda m, y, z, w: m.where(y.sid == w - 1).select(y.sid), r"y\.sid == w - 1 .*Write w == y\.sid \+ 1"),
    "the call, the value compared beside it": (
        lambda m, y, z, w: m.where(y.sid(2 * w), w > 1).select(y.sid), r"Write w == y\.sid / 2"),
    "the value subtracted from": (
        lambda m, y, z, w: m.where(y.score(10 - w)).select(y.sid), r"Write w == 10 - y\.score"),
    "among a count's filters": (
        lambda m, y, z, w: m.select(agg.count(w).where(y.sid(w - 1), w > 2)),
        r"y\.sid\(w - 1\) reads the value variable w .*Write w == y\.sid \+ 1"),
    "the call under not_()": (
        lambda m, y, z, w: m.where(not_(y.sid(w - 1))).select(y.sid),
        r"not_\(y\.sid\(w - 1\)\) reads the value variable w .*write not_\(y\.sid\); .*outside the not_\(\)"),
    "the comparison under not_(), among a count's filters": (
        lambda m, y, z, w: m.select(agg.count(y).where(not_(y.score == w + 2))),
        r"not_\(y\.score == w \+ 2\) reads .*write not_\(y\.score\)"),
}


@pytest.mark.parametrize("query, words", UNBOUND.values(), ids=list(UNBOUND))
def test_a_call_whose_value_nothing_binds_is_refused_with_the_equality_to_write(shop, query, words):
    m, Sale, likes, knows = shop
    with pytest.raises(ValueError, match=words):
        query(m, Sale.ref("y"), Sale.ref("z"), Integer.ref("w")).to_df()
    # The refusal breaks nothing: the next query answers.
    q, sql = OWN_VALUE["the call form"]
    _same_before_and_after_writes(m, _ask(shop, q), sql)
