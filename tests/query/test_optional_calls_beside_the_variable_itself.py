"""A variable written as a condition of its own (``m.where(y, ...)``) gives every entity of its concept as a row,
as ``Sale(y)`` does, so an optional call from it keeps each of them: ``m.where(y, credits(y, a).optional())`` is
every sale, with each account credited to it and the account missing where it has none, whether ``a`` is marked
optional or not. A filter on the sale (``y.sid > 1``, ``y.sid(2)``, a negation) ranges it over the sales it keeps,
each kept with or without an account; a filter on the account alone ranges the account so, each with the sales
crediting it or none. The account's own rows join the links inside the call's join, so a link to no account keeps
its sale with the account missing. A condition on the account beside a bound sale narrows what the call joins;
with the account a condition of its own too, the call's two ends are bound and every pair stands.

Each form is asked in both orders, as a query and as the body of rules, against hand SQL with a LEFT JOIN over
the stored tables, then again after sales and links are written through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, not_
from answer_rows import plain_rows
from parts_in_every_order import OutsideWrites
from sale_values_shop import sale_values_shop

C = "rel_sale_credits_acct"
CREDITS = [(1, 10), (1, 11), (3, 11)]  # sales 2 and 4 have no account
# A sale with an account, and a link from sale 2 to an account that does not exist.
WRITES = OutsideWrites(
    ["INSERT INTO sale (sid) VALUES (5)", f"INSERT INTO {C} VALUES (5, 12), (2, 99)"],
    [f"DELETE FROM {C} WHERE source_id IN (2, 5)", "DELETE FROM sale WHERE sid = 5"])
EACH_SALE = (f"SELECT y.sid, acct.aid FROM sale AS y LEFT JOIN ({C} AS c JOIN acct ON acct.aid = c.target_id) "
             "ON c.source_id = y.sid")


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        shop = sale_values_shop("optional_calls_beside_the_variable_itself", [], CREDITS)
    yield shop
    shop[0].con.close()


# name: (the query's parts over the shop's Sale, Acct and credits, a sale y and an account a; the hand SQL of
# the rows of y.sid and a.aid)
SHAPES = {
    "the sale itself": (
        lambda Sale, Acct, cr, y, a: [y, cr(y, a).optional()], EACH_SALE),
    "the sale itself, the account marked optional": (
        lambda Sale, Acct, cr, y, a: [y, cr(y, Acct.ref().optional()).optional()], None),
    "the sale by its concept": (
        lambda Sale, Acct, cr, y, a: [Sale(y), cr(y, a).optional()], EACH_SALE),
    "the sale itself, the call on the concept": (
        lambda Sale, Acct, cr, y, a: [y, Sale.credits(y, a).optional()], EACH_SALE),
    "the sale itself, the account narrowed": (
        lambda Sale, Acct, cr, y, a: [y, cr(y, a).optional(), a.aid > 10],
        f"SELECT y.sid, acct.aid FROM sale AS y LEFT JOIN ({C} AS c JOIN acct ON acct.aid = c.target_id) "
        "ON c.source_id = y.sid AND acct.aid > 10"),
    "the sale filtered": (
        lambda Sale, Acct, cr, y, a: [y.sid > 1, cr(y, a).optional()], EACH_SALE + " WHERE y.sid > 1"),
    "the sale filtered by a call of its value": (
        lambda Sale, Acct, cr, y, a: [y.sid(2), cr(y, a).optional()], EACH_SALE + " WHERE y.sid = 2"),
    "the sale filtered by a negation": (
        lambda Sale, Acct, cr, y, a: [not_(y.sid.isin([1, 3])), cr(y, a).optional()],
        EACH_SALE + " WHERE y.sid NOT IN (1, 3)"),
    "the sale filtered, the account narrowed": (
        lambda Sale, Acct, cr, y, a: [y.sid < 4, cr(y, a).optional(), a.aid > 10],
        f"SELECT y.sid, acct.aid FROM sale AS y LEFT JOIN ({C} AS c JOIN acct ON acct.aid = c.target_id) "
        "ON c.source_id = y.sid AND acct.aid > 10 WHERE y.sid < 4"),
    "the sale filtered, the account narrowed by the sale": (
        lambda Sale, Acct, cr, y, a: [y.sid < 4, cr(y, a).optional(), a.aid > y.sid + 9],
        f"SELECT y.sid, acct.aid FROM sale AS y LEFT JOIN ({C} AS c JOIN acct ON acct.aid = c.target_id) "
        "ON c.source_id = y.sid AND acct.aid > y.sid + 9 WHERE y.sid < 4"),
    "the account filtered": (
        lambda Sale, Acct, cr, y, a: [cr(y, a).optional(), a.aid > 10],
        f"SELECT y.sid, a.aid FROM acct AS a LEFT JOIN ({C} AS c JOIN sale AS y ON y.sid = c.source_id) "
        "ON c.target_id = a.aid WHERE a.aid > 10"),
    "the sale and the account themselves": (
        lambda Sale, Acct, cr, y, a: [y, a, cr(y, a).optional()], "SELECT y.sid, a.aid FROM sale AS y, acct AS a"),
    "the sale and the account by their concepts": (
        lambda Sale, Acct, cr, y, a: [Sale(y), Acct(a), cr(y, a).optional()],
        "SELECT y.sid, a.aid FROM sale AS y, acct AS a"),
}
CASES = [(shape, order) for shape in SHAPES for order in ("as listed", "reversed")]


def _parts(shop, shape, order):
    m, Sale, Acct, _likes, credits = shop
    y, a = Sale.ref(), Acct.ref()
    parts = SHAPES[shape][0](Sale, Acct, credits, y, a)
    if shape == "the sale itself, the account marked optional":
        a = parts[1].args[1]
    return m, Sale, (parts if order == "as listed" else parts[::-1]), y, a, SHAPES[shape][1] or EACH_SALE


@pytest.mark.parametrize("shape, order", CASES, ids=[f"{s}-{o}" for s, o in CASES])
def test_the_query_keeps_every_row_of_the_variable(shop, shape, order):
    m, _Sale, parts, y, a, sql = _parts(shop, shape, order)
    WRITES.answers_around(m, m.where(*parts).select(y.sid, a.aid), sql)


@pytest.mark.parametrize("shape, order", CASES, ids=[f"{s}-{o}" for s, o in CASES])
def test_rules_over_the_body_keep_every_row_of_the_variable(sovra_extension_path, shape, order):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        shop = sale_values_shop("rules_beside_the_variable_itself", [], CREDITS)
    m, _Sale, parts, y, a, sql = _parts(shop, shape, order)
    try:
        # One rule derives a Row for every sale the body keeps, the other a Match where both are there.
        Row = m.Concept("Row", identify_by={"s": Integer})
        Match = m.Concept("Match", identify_by={"s": Integer, "a": Integer})
        m.where(*parts).define(Row.new(s=y.sid))
        m.where(*parts).define(Match.new(s=y.sid, a=a.aid))
        r, t = Row.ref(), Match.ref()

        def check():
            rows = m.con.execute(sql).fetchall()
            assert plain_rows(m.select(r.s).to_df().itertuples(index=False)) == plain_rows(
                {(s,) for s, _ in rows if s is not None})
            assert plain_rows(m.select(t.s, t.a).to_df().itertuples(index=False)) == plain_rows(
                {row for row in rows if None not in row})

        WRITES.checked_around(m, check)
    finally:
        m.con.close()
