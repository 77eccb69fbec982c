"""A value equated with an expression of another value (``w == u + 1``) answers the same whatever order the
query's parts are written in: before the call that binds ``u`` (``likes(y, u)``), after it, or chained through a
third value (``x == w * 2, w == u + 1``), alone or mixed with a property (``w == y.sid * 10 + u``) or another
entity's (``w == a.aid + u`` beside ``credits(y, a)``).

``{Sale} likes {Integer:v}`` (``rel_sale_v``), ``{Sale} credits {Acct}``. The value is called as the user writes
it: ``likes(y, u)``, ``y.v(u)`` or ``y.v == u``. Each order is asked as a query and as a rule's body, against hand
SQL over the stored tables, then again after rows are written through ``m.con``.

Such a value narrows an optional call's join as a required call's value does: ``likes(y, u), w == u - 3,
likes(y, x).optional(), x > w`` keeps each value ``y`` likes, with ``x`` only where it passes, in every order.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from parts_in_every_order import OutsideWrites, case_ids, every_order, rules_keep_rows_beside_an_optional_value
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7), (4, 2), (4, 9)]
CREDITS = [(1, 10), (2, 12), (2, 11), (4, 11)]
L, C = "rel_sale_v", "rel_sale_credits_acct"


def _called(form, likes, y, u):
    """``u`` is a value ``y`` likes, in the form the user writes it."""
    return {"call": lambda: likes(y, u), "dotted": lambda: y.v(u), "compared": lambda: y.v == u}[form]()


# name: (the parts over a sale y, an account a and values u, w, x; the items selected; the hand SQL of those)
SHAPES = {
    "a value from another call's value": (
        lambda y, a, u, w, x, call, cr: ([w == u + 1, call(y, u), w > 5], [y.sid, u, w]),
        f"SELECT l.source_id, l.v, l.v + 1 FROM {L} AS l WHERE l.v + 1 > 5"),
    "a value from a property and a call's value": (
        lambda y, a, u, w, x, call, cr: ([w == y.sid * 10 + u, call(y, u), w > 20], [y.sid, u, w]),
        f"SELECT l.source_id, l.v, l.source_id * 10 + l.v FROM {L} AS l WHERE l.source_id * 10 + l.v > 20"),
    "a value chained twice": (
        lambda y, a, u, w, x, call, cr: ([x == w * 2, w == u + 1, call(y, u), x > 10], [y.sid, u, w, x]),
        f"SELECT l.source_id, l.v, l.v + 1, (l.v + 1) * 2 FROM {L} AS l WHERE (l.v + 1) * 2 > 10"),
    "a value from another entity's property and a call's value": (
        lambda y, a, u, w, x, call, cr: ([w == a.aid + u, call(y, u), cr(y, a), w > 15], [y.sid, a.aid, w]),
        f"SELECT l.source_id, c.target_id, c.target_id + l.v FROM {L} AS l "
        f"JOIN {C} AS c ON c.source_id = l.source_id WHERE c.target_id + l.v > 15"),
}


def _orders(shape):
    return every_order(4 if "entity" in shape or "twice" in shape else 3)


QUERY_CASES = [(shape, order, form) for shape in SHAPES for order in _orders(shape)
               for form in ("call", "dotted", "compared")]


# Rows written through m.con: sale 3 likes 12 more, sale 1 no longer likes 5, sale 3 gets an account.
WRITTEN = OutsideWrites(
    [f"INSERT INTO {L} (source_id, v) VALUES (3, 12)", f"DELETE FROM {L} WHERE source_id = 1 AND v = 5",
     f"INSERT INTO {C} (source_id, target_id) VALUES (3, 12)"],
    [f"DELETE FROM {L} WHERE source_id = 3 AND v = 12", f"INSERT INTO {L} (source_id, v) VALUES (1, 5)",
     f"DELETE FROM {C} WHERE source_id = 3"])


def _new_shop(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sale_values_shop(name, LIKES, CREDITS)


def _parts(shop, shape, order, form):
    m, Sale, Acct, likes, credits = shop
    y, a, u, w, x = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    parts, items = SHAPES[shape][0](y, a, u, w, x, lambda s, v: _called(form, likes, s, v), credits)
    return [parts[i] for i in order], items, y


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = _new_shop("values_equated_before_the_call_binding_them")
    yield shop
    shop[0].con.close()


@pytest.mark.parametrize("shape, order, form", QUERY_CASES,
                         ids=case_ids(QUERY_CASES))
def test_the_value_answers_in_every_order(shop, shape, order, form):
    m = shop[0]
    parts, items, _ = _parts(shop, shape, order, form)
    q = m.where(*parts).select(*items)
    sql = SHAPES[shape][1]
    WRITTEN.answers_around(m, q, sql)


# A rule's body in a few orders: as written, reversed, the first two swapped, the first last.
RULE_CASES = [(shape, order) for shape in SHAPES
              for order in dict.fromkeys([_orders(shape)[0], _orders(shape)[-1], _orders(shape)[0][1::-1] +
                                          _orders(shape)[0][2:], _orders(shape)[0][1:] + (0,)])]


@pytest.fixture
def fresh_shop(sovra_extension_path):
    shop = _new_shop("rules_equating_values_before_the_call")
    yield shop
    shop[0].con.close()


@pytest.mark.parametrize("shape, order", RULE_CASES, ids=case_ids(RULE_CASES))
def test_a_rule_with_such_a_body_derives_every_row(fresh_shop, shape, order):
    m = fresh_shop[0]
    parts, items, y = _parts(fresh_shop, shape, order, "call")
    # The head keeps the sale and the last value the items name.
    Seen = m.Concept("Seen", identify_by={"s": Integer, "t": Integer, "w": Integer})
    m.where(*parts).define(Seen.new(s=y.sid, t=items[1], w=items[-1]))
    n = Seen.ref()
    seen = m.select(n.s, n.t, n.w)
    sql = SHAPES[shape][1]

    def check():
        assert plain_rows(seen.to_df().itertuples(index=False)) == plain_rows(
            {(r[0], r[1], r[-1]) for r in m.con.execute(sql).fetchall()})

    WRITTEN.checked_around(m, check)


# An optional call of a relationship to values beside a condition on its value and a value computed from a
# required call's value, in that call's LEFT JOIN.
# name: (the parts over a sale y and values u, w, z and the optional call's x; the hand SQL of y, u, w, x)
OPTIONAL = {
    "a value from a call's value": (
        lambda y, u, w, z, x, li: [li(y, u), w == u - 3, li(y, x).optional(), x > w],
        f"SELECT l.source_id, l.v, l.v - 3, o.v FROM {L} AS l "
        f"LEFT JOIN {L} AS o ON o.source_id = l.source_id AND o.v > l.v - 3"),
    "a value chained twice from a call's value": (
        lambda y, u, w, z, x, li: [li(y, u), w == u - 3, z == w * 2, li(y, x).optional(), x > z],
        f"SELECT l.source_id, l.v, l.v - 3, o.v FROM {L} AS l "
        f"LEFT JOIN {L} AS o ON o.source_id = l.source_id AND o.v > (l.v - 3) * 2"),
}


def _some_orders(n):
    """Every order of four parts; of five, each rotation and its reverse."""
    if n == 4:
        return every_order(4)
    rotations = [tuple((i + k) % n for i in range(n)) for k in range(n)]
    return rotations + [tuple(reversed(r)) for r in rotations]


OPTIONAL_CASES = [(shape, order) for shape in OPTIONAL for order in _some_orders(5 if "twice" in shape else 4)]


def _optional_parts(shop, shape, order):
    m, Sale, Acct, likes, credits = shop
    y, u, w, z, x = Sale.ref(), Integer.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    parts = OPTIONAL[shape][0](y, u, w, z, x, likes)
    return [parts[i] for i in order], [y.sid, u, w, x]


@pytest.mark.parametrize("shape, order", OPTIONAL_CASES,
                         ids=case_ids(OPTIONAL_CASES))
def test_the_value_narrows_an_optional_calls_join_in_every_order(shop, shape, order):
    m = shop[0]
    parts, items = _optional_parts(shop, shape, order)
    q = m.where(*parts).select(*items)
    sql = OPTIONAL[shape][1]
    WRITTEN.answers_around(m, q, sql)


OPTIONAL_RULE_CASES = [(shape, order) for shape, order in OPTIONAL_CASES if order[0] in (0, len(order) - 1)]


@pytest.mark.parametrize("shape, order", OPTIONAL_RULE_CASES,
                         ids=case_ids(OPTIONAL_RULE_CASES))
def test_a_rule_with_such_an_optional_call_derives_the_kept_rows(fresh_shop, shape, order):
    m = fresh_shop[0]
    parts, items = _optional_parts(fresh_shop, shape, order)
    # Every kept row, with the optional value or none; and the rows with one.
    rules_keep_rows_beside_an_optional_value(m, parts, items, ("s", "u", "w", "x"), OPTIONAL[shape][1], WRITTEN)
