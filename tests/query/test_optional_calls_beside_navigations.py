"""A condition reading an optional call's free end and a value reached by navigation narrows that call's join, in
whatever order the query's parts are written.

``{Sale} knows {Sale}``, ``{Sale} credits {Acct}``:
``m.where(knows(y, w), credits(y, a).optional(), a.aid > w.credits.aid)`` keeps every pair of ``knows`` with each
account of ``w``, and an account of ``y`` only where it is above that one (a missing one elsewhere). The
navigation may start at the other sale or at the owner itself, take one step or two, and stand on either side of
the comparison; the call may be written on the relationship or on the concept. Each order of the three parts is
asked, as a query and as a rule's body, against hand SQL with a LEFT JOIN over the stored tables, then again after
rows are written through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from parts_in_every_order import OutsideWrites, case_ids, every_order
from sale_values_shop import sale_values_shop

CREDITS = [(1, 10), (2, 12), (2, 11), (4, 11), (5, 12)]  # sale 3 has no account
KNOWS = [(1, 2), (2, 3), (3, 1), (1, 4), (4, 5), (3, 2), (5, 1)]
K, C = "rel_sale_knows_sale", "rel_sale_credits_acct"


def _shop(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, Sale, Acct, likes, credits = sale_values_shop(name, [], CREDITS, sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    return m, Sale, Acct, credits, knows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = _shop("optional_calls_beside_navigations")
    yield shop
    shop[0].con.close()


# name: (the three parts over sales y and w and an account a, the optional call among them; the hand SQL of the
# rows of y, w and a, one for each value the navigation reaches)
SHAPES = {
    "an account of the other sale's": (
        lambda y, w, a, kn, cr: [kn(y, w), cr(y, a).optional(), a.aid > w.credits.aid],
        f"SELECT k.source_id, k.target_id, c.target_id FROM {K} AS k JOIN {C} AS n ON n.source_id = k.target_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.source_id AND c.target_id > n.target_id"),
    "the same, the navigation written first": (
        lambda y, w, a, kn, cr: [kn(y, w), cr(y, a).optional(), w.credits.aid < a.aid],
        f"SELECT k.source_id, k.target_id, c.target_id FROM {K} AS k JOIN {C} AS n ON n.source_id = k.target_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.source_id AND c.target_id > n.target_id"),
    "an equality with the other sale's account": (
        lambda y, w, a, kn, cr: [kn(y, w), cr(y, a).optional(), a.aid == w.credits.aid + 1],
        f"SELECT k.source_id, k.target_id, c.target_id FROM {K} AS k JOIN {C} AS n ON n.source_id = k.target_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.source_id AND c.target_id = n.target_id + 1"),
    "a sale the owner knows": (
        lambda y, w, a, kn, cr: [kn(y, w), cr(y, a).optional(), a.aid > y.knows.sid + 8],
        f"SELECT k.source_id, k.target_id, c.target_id FROM {K} AS k JOIN {K} AS n ON n.source_id = k.source_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.source_id AND c.target_id > n.target_id + 8"),
    "two steps from the other sale": (
        lambda y, w, a, kn, cr: [kn(y, w), cr(y, a).optional(), a.aid > w.knows.credits.aid],
        f"SELECT k.source_id, k.target_id, c.target_id FROM {K} AS k JOIN {K} AS n ON n.source_id = k.target_id "
        f"JOIN {C} AS nc ON nc.source_id = n.target_id "
        f"LEFT JOIN {C} AS c ON c.source_id = k.source_id AND c.target_id > nc.target_id"),
}
ORDERS = every_order(3)
QUERY_CASES = [(shape, order, form) for shape in SHAPES for order in ORDERS for form in ("relationship", "concept")]


def _parts(shop, shape, order, form):
    m, Sale, Acct, credits, knows = shop
    y, w, a = Sale.ref(), Sale.ref(), Acct.ref()
    parts = SHAPES[shape][0](y, w, a, knows, credits if form == "relationship" else Sale.credits)
    return [parts[i] for i in order], (y, w, a)


# Rows written through m.con: sale 3 gets an account, sale 2 loses one, sale 4 knows sale 3.
WRITTEN = OutsideWrites(
    [f"INSERT INTO {C} (source_id, target_id) VALUES (3, 12)",
     f"DELETE FROM {C} WHERE source_id = 2 AND target_id = 12",
     f"INSERT INTO {K} (source_id, target_id) VALUES (4, 3)"],
    [f"DELETE FROM {C} WHERE source_id = 3", f"INSERT INTO {C} (source_id, target_id) VALUES (2, 12)",
     f"DELETE FROM {K} WHERE source_id = 4 AND target_id = 3"])


@pytest.mark.parametrize("shape, order, form", QUERY_CASES,
                         ids=case_ids(QUERY_CASES))
def test_the_condition_narrows_the_optional_join_in_every_order(shop, shape, order, form):
    m = shop[0]
    parts, (y, w, a) = _parts(shop, shape, order, form)
    q = m.where(*parts).select(y.sid, w.sid, a.aid)
    sql = SHAPES[shape][1]
    WRITTEN.answers_around(m, q, sql)


@pytest.fixture
def fresh_shop(sovra_extension_path):
    shop = _shop("rules_beside_navigations")
    yield shop
    shop[0].con.close()


RULE_CASES = [(shape, order) for shape in SHAPES for order in ORDERS]


@pytest.mark.parametrize("shape, order", RULE_CASES, ids=case_ids(RULE_CASES))
def test_a_rule_with_such_a_body_derives_the_kept_rows(fresh_shop, shape, order):
    m, Sale, Acct = fresh_shop[:3]
    parts, (y, w, a) = _parts(fresh_shop, shape, order, "relationship")
    # Every kept pair, an account or none; and the accounts the condition keeps.
    Seen = m.Concept("Seen", identify_by={"s": Integer, "t": Integer})
    m.where(*parts).define(Seen.new(s=y.sid, t=w.sid))
    kept = m.Relationship(f"{Seen} kept {Acct}")
    m.where(*parts, n := Seen.ref(), n.s == y.sid, n.t == w.sid).define(kept(n, a))
    n2, a2 = Seen.ref(), Acct.ref()
    seen = m.select(n2.s, n2.t)
    with_accounts = m.where(kept(n2, a2)).select(n2.s, n2.t, a2.aid)
    sql = SHAPES[shape][1]

    def check():
        rows = m.con.execute(sql).fetchall()
        assert plain_rows(seen.to_df().itertuples(index=False)) == plain_rows({r[:2] for r in rows})
        assert plain_rows(with_accounts.to_df().itertuples(index=False)) == plain_rows(
            {r for r in rows if r[2] is not None})

    WRITTEN.checked_around(m, check)
