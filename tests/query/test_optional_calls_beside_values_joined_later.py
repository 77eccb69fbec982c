"""A condition reading an optional call's free end and a value of the required rows narrows that call's join, in
whatever order the query's parts are written.

``{Sale} knows {Sale}``, ``{Sale} likes {Integer:v}``, ``{Sale} credits {Acct}``:
``m.where(knows(y, z), likes(y, v), credits(z, a).optional(), a.aid > v + 6)`` keeps every pair of ``knows``
with each value ``y`` likes, and an account of ``z`` only where it passes the condition (a missing one
elsewhere), as ``a.aid > y.sid + 9`` over the sale itself does. The value may come from a required call of a
relationship to values (of either end) or an equality (with a value of the required rows, or a constant); one
equated with the optional end's value (``v == a.aid - 1, v > 10``) narrows its join too, missing with it. The
call may be written on the relationship or on the concept. Each order of the four parts is asked, as a query and as a rule's body, against hand SQL with a LEFT
JOIN over the stored tables, then again after rows are written through ``m.con``.

An optional call of a relationship to values (``likes(y, v).optional()``) beside a condition reading its value
and another value the required rows give (``v > w``, ``w`` from ``likes(y, w)``, ``z.v(w)`` or ``w == y.sid + 3``)
narrows its own join in every order, as a query and as a rule's body; beside a value equated with an optional
call's end, it is refused in every order, naming the call.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from parts_in_every_order import OutsideWrites, case_ids, every_order, rules_keep_rows_beside_an_optional_value
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7), (4, 2)]
CREDITS = [(1, 10), (2, 12), (2, 11), (4, 11), (5, 12)]  # sale 3 has no account
KNOWS = [(1, 2), (2, 3), (3, 1), (1, 4), (4, 5), (3, 2), (5, 1)]
K, L, C = "rel_sale_knows_sale", "rel_sale_v", "rel_sale_credits_acct"


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("optional_calls_beside_values_joined_later", LIKES, CREDITS,
                                                     sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    yield m, Sale, Acct, likes, credits, knows
    m.con.close()


def _credits(form, Sale, credits):
    """The call as the user writes it: on the relationship, or on the concept."""
    return credits if form == "relationship" else Sale.credits


# name: (the four parts over sales y and z, an account a and a value v, the optional call among them; the hand
# SQL of the rows of y, z, v and a)
SHAPES = {
    "the value of a required call of the owner's": (
        lambda y, z, a, v, kn, li, cr: [kn(y, z), li(y, v), cr(z, a).optional(), a.aid > v + 6],
        f"SELECT k.source_id, k.target_id, l.v, c.target_id FROM {K} AS k JOIN {L} AS l ON l.source_id = k.source_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.target_id AND c.target_id > l.v + 6"),
    "the value of a required call of the optional end's": (
        lambda y, z, a, v, kn, li, cr: [kn(y, z), li(z, v), cr(z, a).optional(), a.aid < v + 8],
        f"SELECT k.source_id, k.target_id, l.v, c.target_id FROM {K} AS k JOIN {L} AS l ON l.source_id = k.target_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.target_id AND c.target_id < l.v + 8"),
    "a value equated with the owner's": (
        lambda y, z, a, v, kn, li, cr: [kn(y, z), v == y.sid + 8, cr(z, a).optional(), a.aid > v],
        f"SELECT k.source_id, k.target_id, k.source_id + 8, c.target_id FROM {K} AS k "
        f"LEFT JOIN {C} AS c ON c.source_id = k.target_id AND c.target_id > k.source_id + 8"),
    "a value equated with the optional end's": (
        lambda y, z, a, v, kn, li, cr: [kn(y, z), v == a.aid - 1, cr(z, a).optional(), v > 10],
        f"SELECT k.source_id, k.target_id, c.target_id - 1, c.target_id FROM {K} AS k "
        f"LEFT JOIN {C} AS c ON c.source_id = k.target_id AND c.target_id - 1 > 10"),
    "a value equated with a constant": (
        lambda y, z, a, v, kn, li, cr: [kn(y, z), v == 11, cr(z, a).optional(), a.aid > v],
        f"SELECT k.source_id, k.target_id, 11, c.target_id FROM {K} AS k "
        f"LEFT JOIN {C} AS c ON c.source_id = k.target_id AND c.target_id > 11"),
}
ORDERS = every_order(4)
QUERY_CASES = [(shape, order, form) for shape in SHAPES for order in ORDERS
               for form in ("relationship", "concept")]


def _parts(shop, shape, order, form):
    m, Sale, Acct, likes, credits, knows = shop
    y, z, a, v = Sale.ref(), Sale.ref(), Acct.ref(), Integer.ref()
    parts = SHAPES[shape][0](y, z, a, v, knows, likes, _credits(form, Sale, credits))
    return [parts[i] for i in order], (y, z, a, v)


# Rows written through m.con: sale 3 gets an account, sale 2 loses one, sale 5 likes a value.
WRITTEN = OutsideWrites(
    [f"INSERT INTO {C} (source_id, target_id) VALUES (3, 12)",
     f"DELETE FROM {C} WHERE source_id = 2 AND target_id = 12",
     f"INSERT INTO {L} (source_id, v) VALUES (5, 5)"],
    [f"DELETE FROM {C} WHERE source_id = 3", f"INSERT INTO {C} (source_id, target_id) VALUES (2, 12)",
     f"DELETE FROM {L} WHERE source_id = 5"])


@pytest.mark.parametrize("shape, order, form", QUERY_CASES,
                         ids=case_ids(QUERY_CASES))
def test_the_condition_narrows_the_optional_join_in_every_order(shop, shape, order, form):
    m = shop[0]
    parts, (y, z, a, v) = _parts(shop, shape, order, form)
    q = m.where(*parts).select(y.sid, z.sid, v, a.aid)
    sql = SHAPES[shape][1]
    WRITTEN.answers_around(m, q, sql)


# The orders a rule's body is asked in: as written, reversed, the condition first, the optional call last, the
# optional call first, the condition between the required parts.
RULE_ORDERS = [(0, 1, 2, 3), (3, 2, 1, 0), (3, 0, 1, 2), (0, 1, 3, 2), (2, 0, 3, 1), (0, 3, 1, 2)]
RULE_CASES = [(shape, order) for shape in SHAPES for order in RULE_ORDERS]


@pytest.fixture
def fresh_shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, Sale, Acct, likes, credits = sale_values_shop("rules_beside_values_joined_later", LIKES, CREDITS,
                                                         sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    yield m, Sale, Acct, likes, credits, knows
    m.con.close()


@pytest.mark.parametrize("shape, order", RULE_CASES,
                         ids=case_ids(RULE_CASES))
def test_a_rule_with_such_a_body_derives_the_kept_rows(fresh_shop, shape, order):
    m = fresh_shop[0]
    parts, (y, z, a, v) = _parts(fresh_shop, shape, order, "relationship")
    # Every kept row, an account or none; and the accounts the condition keeps.
    Seen = m.Concept("Seen", identify_by={"s": Integer, "t": Integer, "v": Integer})
    m.where(*parts).define(Seen.new(s=y.sid, t=z.sid, v=v))
    kept = m.Relationship(f"{Seen} kept {fresh_shop[2]}")
    m.where(*parts, n := Seen.ref(), n.s == y.sid, n.t == z.sid, n.v == v).define(kept(n, a))
    n2, a2 = Seen.ref(), fresh_shop[2].ref()
    seen = m.select(n2.s, n2.t, n2.v)
    with_accounts = m.where(kept(n2, a2)).select(n2.s, n2.t, n2.v, a2.aid)
    sql = SHAPES[shape][1]

    def check():
        rows = m.con.execute(sql).fetchall()
        # A head derives no entity of a missing value (v equated with the optional end's).
        assert plain_rows(seen.to_df().itertuples(index=False)) == plain_rows(
            {r[:3] for r in rows if r[2] is not None})
        assert plain_rows(with_accounts.to_df().itertuples(index=False)) == plain_rows(
            {r for r in rows if r[3] is not None})

    WRITTEN.checked_around(m, check)


# An optional call of a relationship to values beside a condition reading its value and another value the
# required rows give: the other value's join is written before the call's own, whose ON the condition narrows.
# name: (the parts over sales y and z, an account a, the optional call's value v and another value w, and the
# items selected; the hand SQL of those items)
VALUE_ROAD = {
    "another call's value": (
        lambda y, z, a, v, w, kn, li, cr: ([cr(y, a), li(y, w), li(y, v).optional(), v > w], [y.sid, a.aid, w, v]),
        f"SELECT c.source_id, c.target_id, lw.v, lv.v FROM {C} AS c JOIN {L} AS lw ON lw.source_id = c.source_id "
        f"LEFT JOIN {L} AS lv ON lv.source_id = c.source_id AND lv.v > lw.v"),
    "a value equated with the owner's": (
        lambda y, z, a, v, w, kn, li, cr: ([cr(y, a), w == y.sid + 3, li(y, v).optional(), v > w],
                                           [y.sid, a.aid, w, v]),
        f"SELECT c.source_id, c.target_id, c.source_id + 3, lv.v FROM {C} AS c "
        f"LEFT JOIN {L} AS lv ON lv.source_id = c.source_id AND lv.v > c.source_id + 3"),
    "the dotted call's value of another sale": (
        lambda y, z, a, v, w, kn, li, cr: ([kn(y, z), z.v(w), li(y, v).optional(), v <= w], [y.sid, z.sid, w, v]),
        f"SELECT k.source_id, k.target_id, lw.v, lv.v FROM {K} AS k JOIN {L} AS lw ON lw.source_id = k.target_id "
        f"LEFT JOIN {L} AS lv ON lv.source_id = k.source_id AND lv.v <= lw.v"),
}
VALUE_ROAD_CASES = [(shape, order) for shape in VALUE_ROAD for order in ORDERS]


def _value_road(shop, shape, order):
    m, Sale, Acct, likes, credits, knows = shop
    y, z, a, v, w = Sale.ref(), Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref()
    parts, items = VALUE_ROAD[shape][0](y, z, a, v, w, knows, likes, credits)
    return [parts[i] for i in order], items


@pytest.mark.parametrize("shape, order", VALUE_ROAD_CASES,
                         ids=case_ids(VALUE_ROAD_CASES))
def test_an_optional_value_call_beside_another_value_narrows_its_join_in_every_order(shop, shape, order):
    m = shop[0]
    parts, items = _value_road(shop, shape, order)
    q = m.where(*parts).select(*items)
    sql = VALUE_ROAD[shape][1]
    WRITTEN.answers_around(m, q, sql)


VALUE_ROAD_RULE_CASES = [(shape, order) for shape in VALUE_ROAD for order in RULE_ORDERS]


@pytest.mark.parametrize("shape, order", VALUE_ROAD_RULE_CASES,
                         ids=case_ids(VALUE_ROAD_RULE_CASES))
def test_a_rule_with_an_optional_value_call_beside_another_value_derives_the_kept_rows(fresh_shop, shape, order):
    m = fresh_shop[0]
    parts, items = _value_road(fresh_shop, shape, order)
    # Every kept row, with the optional value or none; and the rows with one.
    rules_keep_rows_beside_an_optional_value(m, parts, items, ("s", "x", "w", "v"), VALUE_ROAD[shape][1], WRITTEN)


# Beside a value the required rows do not give alone (one equated with an optional call's end) the call is
# still refused in every order, naming it; the next query answers.
# name: (the four parts over sale y, account a, the optional call's value v, other values w and u)
VALUE_ROAD_REFUSED = {
    "a value equated with an optional end's": lambda y, a, v, w, u, li, cr: [cr(y, a).optional(), w == a.aid - 8,
                                                                            li(y, v).optional(), v > w],
}
REFUSED_CASES = [(shape, order) for shape in VALUE_ROAD_REFUSED for order in ORDERS]


@pytest.mark.parametrize("shape, order", REFUSED_CASES,
                         ids=case_ids(REFUSED_CASES))
def test_an_optional_value_call_beside_a_value_of_no_required_rows_is_refused_in_every_order(shop, shape, order):
    m, Sale, Acct, likes, credits, knows = shop
    y, a, v, w, u = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    parts = VALUE_ROAD_REFUSED[shape](y, a, v, w, u, likes, credits)
    with pytest.raises(NotImplementedError, match=r"likes\(Sale\.ref\(\), Integer\.ref\(\)\)\.optional\(\) of .* is "
                                                  r"not supported beside a "
                                                  r"condition that reads its value and an optional variable or "
                                                  r"another value"):
        m.where(*[parts[i] for i in order]).select(y.sid, v, w).to_df()
    parts, (y, z, a, v) = _parts(shop, "the value of a required call of the owner's", (0, 1, 2, 3), "relationship")
    q = m.where(*parts).select(y.sid, z.sid, v, a.aid)
    sql = SHAPES["the value of a required call of the owner's"][1]
    assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
