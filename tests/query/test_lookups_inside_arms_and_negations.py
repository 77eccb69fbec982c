"""An entity looked up (``C.lookup(...)``) inside an arm of ``|``, under ``not_``, in a query embedded in a
condition or in an aggregate's own conditions is a reference of that condition alone: a look-up naming no
entity makes its comparison (``x.shop == Shop.lookup(...)``, ``x == Sale.lookup(...)``) or its call
(``credits(x, Shop.lookup(...))``) false there, so the other arm still answers and ``not_`` of it holds; an
aggregate whose condition names no entity counts 0 where it would count. Look-ups of one field and of two (a
text with a quote), naming an entity and naming none; through queries, rules (also after a write through
``m.con``) and totals (a query's and a rule head's). A rule head's value comparing with a look-up (a
property's value, a relationship's argument, an entity's field, beside a count too) is what a query selecting
it gives; a look-up the rule reads otherwise stays a variable of its body. Answers against SQL over the stored
tables."""

import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Integer
from kelvo_duckdb.semantic_helpers import not_, not_sql
from kelvo_duckdb.std import aggregates as agg
from shop_sales import sales_where as _sids, shop_sales_model

# Sale credits Shop.
CREDITS = [(1, ("O'Hare", 1)), (2, ("a  b", 1)), (4, ("O'Hare", 2))]


def _model():
    m, Shop, Sale = shop_sales_model("lookups_inside_arms_and_negations")
    m.Property(f"{Shop} has {Integer:counted}")
    credits = m.Relationship(f"{Sale} credits {Shop}")
    m.define(*[credits(Sale.lookup(sid=k), Shop.lookup(city=c, no=n)) for k, (c, n) in CREDITS])
    return m, Shop, Sale, credits


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    m, Shop, Sale, credits = _model()
    yield m, Shop, Sale, credits
    m.con.close()


@pytest.fixture
def world_afresh(sovra_extension_path):
    m, Shop, Sale, credits = _model()
    yield m, Shop, Sale, credits
    m.con.close()


def _at(city, no):
    return f"(h.city = '{city.replace(chr(39), chr(39) * 2)}' AND h.no = {no})"


def _credited(city, no):
    return ("EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c JOIN shop AS t ON t.id = c.target_id "
            f"WHERE c.source_id = s.sid AND t.city = '{city.replace(chr(39), chr(39) * 2)}' AND t.no = {no})")


NOWHERE = ("nowhere", 1)
OHARE = ("O'Hare", 1)
# The amount of sale 2, which a look-up names; no sale holds a value of ``marked``.
AMOUNT_2 = "(SELECT amount FROM sale WHERE sid = 2)"

# name: (the condition on a sale x, given Shop, Sale, credits and a second sale y; the SQL condition over s, h).
CONDITIONS = {
    "the entity itself, one arm naming none": (
        lambda S, T, cr, x, y: (x == T.lookup(sid=1)) | (x == T.lookup(sid=99)), "s.sid = 1"),
    "shops of two fields, one arm naming none": (
        lambda S, T, cr, x, y: (x.shop == S.lookup(city="O'Hare", no=1)) | (x.shop == S.lookup(city="nowhere", no=1)),
        _at(*OHARE)),
    "a shop naming none beside a comparison": (
        lambda S, T, cr, x, y: (x.shop == S.lookup(city="nowhere", no=1)) | (x.amount > 35), "s.amount > 35"),
    "shops looked up by a field not their identity": (
        lambda S, T, cr, x, y: (x.shop == S.lookup(sign="north")) | (x.shop == S.lookup(sign="east")),
        "h.sign = 'north'"),
    "a conjunction in an arm": (
        lambda S, T, cr, x, y: ((x.shop == S.lookup(city="nowhere", no=1)) & (x.amount > 5)) | (x == T.lookup(sid=3)),
        "s.sid = 3"),
    "not_ of a shop naming none": (
        lambda S, T, cr, x, y: not_(x.shop == S.lookup(city="nowhere", no=1)), "TRUE"),
    "not_ of a shop naming one": (
        lambda S, T, cr, x, y: not_(x.shop == S.lookup(city="O'Hare", no=1)),
        f"s.shop_id IS NULL OR NOT {_at(*OHARE)}"),
    "not_ of the entity naming none": (lambda S, T, cr, x, y: not_(x == T.lookup(sid=99)), "TRUE"),
    "calls, one arm naming none": (
        lambda S, T, cr, x, y: cr(x, S.lookup(city="nowhere", no=1)) | cr(x, S.lookup(city="O'Hare", no=1)),
        _credited(*OHARE)),
    "not_ of a call naming none": (lambda S, T, cr, x, y: not_(cr(x, S.lookup(city="nowhere", no=1))), "TRUE"),
    "not_ of a call naming one": (
        lambda S, T, cr, x, y: not_(cr(x, S.lookup(city="O'Hare", no=1))), f"NOT {_credited(*OHARE)}"),
    "a query embedded in a membership": (
        lambda S, T, cr, x, y: x.sid.isin(
            x.concept.model.where((y.shop == S.lookup(city="nowhere", no=1)) | (y.amount > 35)).select(y.sid)),
        "s.amount > 35"),
    "an existence test of a query": (
        lambda S, T, cr, x, y: agg.exists(
            x.concept.model.where(y == x, not_(y.shop == S.lookup(city="O'Hare", no=1))).select(y.sid)),
        f"s.shop_id IS NULL OR NOT {_at(*OHARE)}"),
    "not_ of a query naming none": (
        lambda S, T, cr, x, y: not_(x.concept.model.where(y == x, y.shop == S.lookup(city="nowhere", no=1))),
        "TRUE"),
    "not_ of a query naming one": (
        lambda S, T, cr, x, y: not_(x.concept.model.where(y == x, y.shop == S.lookup(city="O'Hare", no=1))),
        f"s.shop_id IS NULL OR NOT {_at(*OHARE)}"),
    "an existence test over a look-up": (
        lambda S, T, cr, x, y: (agg.exists(h := S.lookup(city="nowhere", no=1)).where(cr(x, h))) | (x.amount > 35),
        "s.amount > 35"),
    # A comparison with a missing value is unknown, and a negation of it leaves the row out, as SQL's NOT
    # does (the language's negation of a single equality holds where its left side is missing).
    "not_sql of a shop naming one": (
        lambda S, T, cr, x, y: not_sql(x.shop == S.lookup(city="O'Hare", no=1)), f"NOT {_at(*OHARE)}"),
    "not_ of a shop naming one, written on the right": (
        lambda S, T, cr, x, y: not_(S.lookup(city="O'Hare", no=1) == x.shop), f"NOT {_at(*OHARE)}"),
    "not_sql of a shop naming none": (
        lambda S, T, cr, x, y: not_sql(x.shop == S.lookup(city="nowhere", no=1)), "TRUE"),
    "not_ of an inequality naming one": (
        lambda S, T, cr, x, y: not_(x.shop != S.lookup(city="O'Hare", no=1)), _at(*OHARE)),
    "not_ of an inequality naming none": (
        lambda S, T, cr, x, y: not_(x.shop != S.lookup(city="nowhere", no=1)), "TRUE"),
    "not_ of a comparison with a missing value": (
        lambda S, T, cr, x, y: not_(x.marked < T.lookup(sid=2).amount), f"NOT (s.marked < {AMOUNT_2})"),
    "not_ of a comparison with a missing value, naming none": (
        lambda S, T, cr, x, y: not_(x.marked < T.lookup(sid=99).amount), "TRUE"),
    "not_ of an equality whose left value is missing": (
        lambda S, T, cr, x, y: not_(x.marked == T.lookup(sid=2).amount),
        f"s.marked IS NULL OR s.marked <> {AMOUNT_2}"),
    "not_ of an equality whose right value is missing": (
        lambda S, T, cr, x, y: not_(T.lookup(sid=2).amount == x.marked), f"{AMOUNT_2} <> s.marked"),
    "not_sql of an equality whose left value is missing": (
        lambda S, T, cr, x, y: not_sql(x.marked == T.lookup(sid=2).amount), f"NOT (s.marked = {AMOUNT_2})"),
    "not_ of a conjunction with a missing value": (
        lambda S, T, cr, x, y: not_((x.marked < T.lookup(sid=2).amount) & (x.amount > 15)),
        f"NOT (s.marked < {AMOUNT_2} AND s.amount > 15)"),
    # A traversal's value compared with a looked-up value: where the traversal reaches nothing the comparison
    # is unknown, as beside a constant (``not_(x.shop.no > 1)``), and a negation of it leaves the row out.
    "not_ of a traversal's comparison with a value looked up": (
        lambda S, T, cr, x, y: not_(x.shop.no > S.lookup(city="O'Hare", no=1).no), "NOT (h.no > 1)"),
    "not_sql of a traversal's comparison with a value looked up": (
        lambda S, T, cr, x, y: not_sql(x.shop.sign > S.lookup(city="O'Hare", no=1).sign), "NOT (h.sign > 'north')"),
    "not_ of a traversal's comparison with a value looked up, naming none": (
        lambda S, T, cr, x, y: not_(x.shop.no > S.lookup(city="nowhere", no=1).no), "TRUE"),
    "not_ of a disjunction with a traversal's comparison": (
        lambda S, T, cr, x, y: not_((x.shop.no > S.lookup(city="O'Hare", no=1).no) | (x.amount < 15)),
        "NOT (h.no > 1 OR s.amount < 15)"),
    "not_ of a conjunction with a traversal's comparison": (
        lambda S, T, cr, x, y: not_((x.shop.no > S.lookup(city="O'Hare", no=1).no) & (x.amount > 15)),
        "NOT (h.no > 1 AND s.amount > 15)"),
    "an arm negating a traversal's comparison": (
        lambda S, T, cr, x, y: (x.amount < 15) | not_(x.shop.no > S.lookup(city="O'Hare", no=1).no),
        "s.amount < 15 OR NOT (h.no > 1)"),
    "not_ of not_ of a traversal's comparison": (
        lambda S, T, cr, x, y: not_(not_(x.shop.no > S.lookup(city="O'Hare", no=1).no)), "h.no > 1"),
    # The test's own filter reads the outer row and a variable of its own: related through the outer row.
    "an existence test of a query narrowed by a call of the outer row": (
        lambda S, T, cr, x, y: agg.exists(x.concept.model.where(y == x).select(y.sid)).where(cr(x, S.ref())),
        "EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c WHERE c.source_id = s.sid)"),
    "an existence test of a query narrowed by a call naming one": (
        lambda S, T, cr, x, y: agg.exists(x.concept.model.where(y == x).select(y.sid)).where(
            cr(x, S.lookup(city="O'Hare", no=1))), _credited(*OHARE)),
    "an existence test of a query narrowed by a call naming none": (
        lambda S, T, cr, x, y: agg.exists(x.concept.model.where(y == x).select(y.sid)).where(
            cr(x, S.lookup(city="nowhere", no=1))), "FALSE"),
    "an existence test of a query narrowed by the outer row's shop": (
        lambda S, T, cr, x, y: agg.exists(x.concept.model.where(y == x).select(y.sid)).where(
            x.shop == S.lookup(city="O'Hare", no=1)), _at(*OHARE)),
}


@pytest.mark.parametrize("condition", CONDITIONS)
def test_a_query_whose_condition_looks_an_entity_up_in_a_scope_of_its_own(world, condition):
    m, Shop, Sale, credits = world
    make, sql = CONDITIONS[condition]
    x, y = Sale.ref(), Sale.ref()
    answer = m.where(make(Shop, Sale, credits, x, y)).select(x.sid).to_df()
    assert sorted(answer.sid) == _sids(m.con, sql)


@pytest.mark.parametrize("condition", ["shops of two fields, one arm naming none", "not_ of a shop naming one",
                                       "calls, one arm naming none", "not_ of a call naming none",
                                       "an existence test of a query narrowed by a call naming one",
                                       "not_sql of a shop naming one", "not_ of an inequality naming one",
                                       "not_ of a traversal's comparison with a value looked up"])
def test_a_rule_whose_body_looks_an_entity_up_in_a_scope_of_its_own_follows_a_write(world_afresh, condition):
    m, Shop, Sale, credits = world_afresh
    make, sql = CONDITIONS[condition]
    x, y = Sale.ref(), Sale.ref()
    m.where(make(Shop, Sale, credits, x, y)).define(x.marked(1))
    z = Sale.ref()
    query = m.where(z.marked == 1).select(z.sid)
    assert sorted(query.to_df().sid) == _sids(m.con, sql)
    m.con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 1) WHERE sid = 5")
    m.con.execute("INSERT INTO rel_sale_credits_shop SELECT 3, id FROM shop WHERE city = 'O''Hare' AND no = 1")
    assert sorted(query.to_df().sid) == _sids(m.con, sql)


def test_a_look_up_also_read_by_the_query_itself_is_one_entity_throughout(world):
    m, Shop, Sale, _ = world
    x = Sale.ref()
    shop = Shop.lookup(city="O'Hare", no=1)
    answer = m.where(x.shop == shop, (x.shop == shop) | (x.amount > 100)).select(x.sid).to_df()
    assert sorted(answer.sid) == _sids(m.con, _at(*OHARE))
    nowhere = Shop.lookup(city="nowhere", no=1)
    assert m.where(x.amount > 0, (x.shop == nowhere) | (x.amount > 35)).select(x.sid, nowhere.sign).to_df().empty


def _selected(con, value):
    """(sid, the SQL value over ``s`` and ``h``) of each sale, missing values as None."""
    rows = con.execute(f"SELECT s.sid, {value} FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id ORDER BY 1")
    return [tuple(r) for r in rows.fetchall()]


def _in_shops(where):
    return f"s.shop_id IN (SELECT h.id FROM shop AS h WHERE {where})"


# name: (the selected value of a sale x, given Shop, Sale; its SQL over s and h). A look-up compared in a
# selected value is that value's own: naming none, the value is false and every sale is still a row.
SELECTED = {
    "a shop naming none": (lambda S, T, x: x.shop == S.lookup(city="nowhere", no=1), _in_shops("FALSE")),
    "a shop naming one": (lambda S, T, x: x.shop == S.lookup(city="O'Hare", no=1), _in_shops(_at(*OHARE))),
    "shops by a field that is not the identity": (
        lambda S, T, x: x.shop == S.lookup(city="O'Hare"), _in_shops("h.city = 'O''Hare'")),
    "the compared value written on the right": (
        lambda S, T, x: S.lookup(city="nowhere", no=1) == x.shop, _in_shops("FALSE")),
    "the entity itself naming none": (lambda S, T, x: x == T.lookup(sid=99), "FALSE"),
    "the entity itself naming one": (lambda S, T, x: x == T.lookup(sid=3), "s.sid = 3"),
}


@pytest.mark.parametrize("value", SELECTED)
def test_a_selected_comparison_with_a_look_up_keeps_every_row(world, value):
    m, Shop, Sale, _ = world
    make, sql = SELECTED[value]
    x = Sale.ref()
    answer = m.select(x.sid, make(Shop, Sale, x).alias("b")).to_df().sort_values("sid")
    got = [(int(k), None if pd.isna(b) else bool(b)) for k, b in zip(answer.sid, answer.b)]
    assert got == [(k, None if b is None else bool(b)) for k, b in _selected(m.con, sql)]


# name: (the existence test of a sale x, given Shop, credits; its SQL over s).
EXISTENCE_TESTS = {
    "exists": (lambda S, cr, x: agg.exists(k := S.ref()).where(cr(x, k)),
               "EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c WHERE c.source_id = s.sid)"),
    "not_exists": (lambda S, cr, x: agg.not_exists(k := S.ref()).where(cr(x, k)),
                   "NOT EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c WHERE c.source_id = s.sid)"),
}


@pytest.mark.parametrize("test", EXISTENCE_TESTS)
@pytest.mark.parametrize("value", SELECTED)
def test_a_selected_comparison_with_a_look_up_beside_an_existence_test(world, value, test):
    m, Shop, Sale, credits = world
    make, sql = SELECTED[value]
    tested, tested_sql = EXISTENCE_TESTS[test]
    x = Sale.ref()
    answer = m.where(tested(Shop, credits, x)).select(x.sid, make(Shop, Sale, x).alias("b")).to_df()
    got = sorted((int(k), None if pd.isna(b) else bool(b)) for k, b in zip(answer.sid, answer.b))
    kept = set(_sids(m.con, tested_sql))
    assert got == [(k, None if b is None else bool(b)) for k, b in _selected(m.con, sql) if k in kept]


def _totals(con, value, outer):
    """(sid, the SQL value over ``s`` and ``h``, its number of credits) of each sale credited (of every sale
    with ``outer``), one row per sale."""
    join = "LEFT JOIN" if outer else "JOIN"
    rows = con.execute(f"SELECT s.sid, {value}, count(c.source_id) FROM sale AS s LEFT JOIN shop AS h "
                       f"ON h.id = s.shop_id {join} rel_sale_credits_shop AS c ON c.source_id = s.sid GROUP BY ALL")
    return sorted((k, None if b is None else bool(b), n) for k, b, n in rows.fetchall())


# name: (the query of a sale x's value beside its number of credits, given the model, credits, x, a shop k and
# the value; whether every sale is a row).
BESIDE_TOTALS = {
    "a count per sale": (lambda m, cr, x, k, v: m.where(cr(x, k)).select(x.sid, v, agg.count(k).per(x).alias("n")),
                         False),
    "a count of the groups": (lambda m, cr, x, k, v: m.where(cr(x, k)).select(x.sid, v, agg.count(k).alias("n")),
                              False),
    "a count narrowed by its own call": (
        lambda m, cr, x, k, v: m.select(x.sid, v, agg.count(k).per(x).where(cr(x, k)).alias("n")), True),
}


@pytest.mark.parametrize("total", BESIDE_TOTALS)
@pytest.mark.parametrize("value", SELECTED)
def test_a_selected_comparison_with_a_look_up_beside_a_total(world, value, total):
    m, Shop, Sale, credits = world
    make, sql = SELECTED[value]
    query, outer = BESIDE_TOTALS[total]
    x, k = Sale.ref(), Shop.ref()
    answer = query(m, credits, x, k, make(Shop, Sale, x).alias("b")).to_df()
    got = sorted((int(s), None if pd.isna(b) else bool(b), int(n)) for s, b, n in zip(answer.sid, answer.b, answer.n))
    assert got == _totals(m.con, sql, outer)


# name: (a case chain of a sale x, given Shop, Sale, credits; the SQL CASE over s and h). An arm whose
# condition names no entity does not hold, and the chain gives the next arm's value.
CASES = {
    "an arm's equality naming none": (
        lambda S, T, cr, x: x.concept.model.where(x.shop == S.lookup(city="nowhere", no=1)).select(1) | 0, "0"),
    "an arm's equality naming one": (
        lambda S, T, cr, x: x.concept.model.where(x.shop == S.lookup(city="O'Hare", no=1)).select(1) | 0,
        f"CASE WHEN {_at(*OHARE)} THEN 1 ELSE 0 END"),
    "an arm's call naming none, then another arm": (
        lambda S, T, cr, x: (x.concept.model.where(cr(x, S.lookup(city="nowhere", no=1))).select(1)
                             | x.concept.model.where(x.amount > 35).select(2) | 0),
        "CASE WHEN s.amount > 35 THEN 2 ELSE 0 END"),
    "an arm's call naming one, then another arm": (
        lambda S, T, cr, x: (x.concept.model.where(cr(x, S.lookup(city="O'Hare", no=1))).select(1)
                             | x.concept.model.where(x.amount > 35).select(2) | 0),
        f"CASE WHEN {_credited(*OHARE)} THEN 1 WHEN s.amount > 35 THEN 2 ELSE 0 END"),
    "not_ of an arm's equality naming one": (
        lambda S, T, cr, x: x.concept.model.where(not_(x.shop == S.lookup(city="O'Hare", no=1))).select(1) | 0,
        f"CASE WHEN s.shop_id IS NULL OR NOT {_at(*OHARE)} THEN 1 ELSE 0 END"),
    "not_ of an arm's comparison with a missing value": (
        lambda S, T, cr, x: x.concept.model.where(not_(x.marked < T.lookup(sid=2).amount)).select(1) | 0,
        f"CASE WHEN NOT (s.marked < {AMOUNT_2}) THEN 1 ELSE 0 END"),
    "an arm's value comparing with an entity naming none": (
        lambda S, T, cr, x: x.concept.model.where(x.amount > 15).select(x == T.lookup(sid=99)) | True,
        "CASE WHEN s.amount > 15 THEN FALSE ELSE TRUE END"),
    "an arm's value comparing with an entity naming one": (
        lambda S, T, cr, x: x.concept.model.where(x.amount > 15).select(x == T.lookup(sid=3)) | True,
        "CASE WHEN s.amount > 15 THEN s.sid = 3 ELSE TRUE END"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_case_arm_looking_an_entity_up_gives_the_next_arm_where_it_names_none(world, case):
    m, Shop, Sale, credits = world
    make, sql = CASES[case]
    x = Sale.ref()
    answer = m.select(x.sid, make(Shop, Sale, credits, x).alias("v")).to_df()
    expected = _selected(m.con, sql)
    assert sorted((int(k), v.item() if hasattr(v, "item") else v) for k, v in zip(answer.sid, answer.v)) == expected
    z = Sale.ref()
    first = expected[0][1]
    kept = m.where(make(Shop, Sale, credits, z) == first).select(z.sid).to_df()
    assert sorted(kept.sid) == [k for k, v in expected if v == first]


def _counts(con, where):
    """Each shop's number of sales meeting the SQL condition over ``s`` and ``h``."""
    rows = con.execute(f"SELECT h.city, h.no, count(*) FILTER (WHERE {where}) FROM sale AS s JOIN shop AS h "
                       "ON h.id = s.shop_id GROUP BY h.city, h.no")
    return sorted(rows.fetchall())


# name: (the condition of the count of sales x, given Shop, Sale, credits; the SQL condition over s and h).
TOTAL_CONDITIONS = {
    "a shop naming none": (lambda S, T, cr, x: x.shop == S.lookup(city="nowhere", no=1), "FALSE"),
    "a call naming none": (lambda S, T, cr, x: cr(x, S.lookup(city="nowhere", no=1)), "FALSE"),
    "a call naming one": (lambda S, T, cr, x: cr(x, S.lookup(city="O'Hare", no=1)), _credited(*OHARE)),
    "an arm naming none": (lambda S, T, cr, x: (x.shop == S.lookup(city="nowhere", no=1)) | (x.amount > 15),
                           "s.amount > 15"),
    "the entity itself in arms": (lambda S, T, cr, x: (x == T.lookup(sid=1)) | (x == T.lookup(sid=99)), "s.sid = 1"),
    "not_ of a shop naming one": (lambda S, T, cr, x: not_(x.shop == S.lookup(city="O'Hare", no=1)),
                                  f"s.shop_id IS NULL OR NOT {_at(*OHARE)}"),
    "not_ of the entity naming none": (lambda S, T, cr, x: not_(x == T.lookup(sid=99)), "TRUE"),
    "a call in an arm naming none": (lambda S, T, cr, x: cr(x, S.lookup(city="nowhere", no=1)) | (x.amount > 15),
                                     "s.amount > 15"),
    "a call in an arm naming one": (lambda S, T, cr, x: cr(x, S.lookup(city="O'Hare", no=1)) | (x.amount > 35),
                                    f"{_credited(*OHARE)} OR s.amount > 35"),
    "an inequality in an arm naming none": (
        lambda S, T, cr, x: (x.shop != S.lookup(city="nowhere", no=1)) | (x.amount > 15), "s.amount > 15"),
    "a comparison with a value looked up, in an arm": (
        lambda S, T, cr, x: (x.amount > T.lookup(sid=2).amount) | (x.sid == 1), "s.amount > 20 OR s.sid = 1"),
    "a comparison with a value looked up naming none, in an arm": (
        lambda S, T, cr, x: (x.amount > T.lookup(sid=99).amount) | (x.sid == 1), "s.sid = 1"),
    "not_ of a call naming one": (lambda S, T, cr, x: not_(cr(x, S.lookup(city="O'Hare", no=1))),
                                  f"NOT {_credited(*OHARE)}"),
    "not_ of an inequality naming one": (lambda S, T, cr, x: not_(x.shop != S.lookup(city="O'Hare", no=1)),
                                         _at(*OHARE)),
    "not_ of a traversal's comparison with a value looked up": (
        lambda S, T, cr, x: not_(x.shop.no > S.lookup(city="O'Hare", no=1).no), "NOT (h.no > 1)"),
    "not_sql of a comparison with a missing value": (
        lambda S, T, cr, x: not_sql(x.marked < T.lookup(sid=2).amount), f"NOT (s.marked < {AMOUNT_2})"),
}


@pytest.mark.parametrize("condition", TOTAL_CONDITIONS)
def test_a_count_whose_condition_looks_an_entity_up(world, condition):
    m, Shop, Sale, credits = world
    make, sql = TOTAL_CONDITIONS[condition]
    x, h = Sale.ref(), Shop.ref()
    per_shop = m.where(x.shop == h).select(h.city, h.no, agg.count(x).per(h).where(make(Shop, Sale, credits, x)))
    assert sorted(map(tuple, per_shop.to_df().values.tolist())) == _counts(m.con, sql)
    z = Sale.ref()
    (total,) = m.select(agg.count(z).where(make(Shop, Sale, credits, z))).to_df().iloc[0].tolist()
    assert total == m.con.execute(
        f"SELECT count(*) FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id WHERE {sql}").fetchone()[0]


@pytest.mark.parametrize("condition", ["a call naming none", "an arm naming none", "not_ of a shop naming one",
                                       "a call in an arm naming one"])
def test_a_rule_heading_a_count_whose_condition_looks_an_entity_up_follows_a_write(world_afresh, condition):
    m, Shop, Sale, credits = world_afresh
    make, sql = TOTAL_CONDITIONS[condition]
    x, h = Sale.ref(), Shop.ref()
    m.where(x.shop == h).define(h.counted(agg.count(x).per(h).where(make(Shop, Sale, credits, x))))
    k = Shop.ref()
    query = m.select(k.city, k.no, k.counted)
    assert sorted(map(tuple, query.to_df().values.tolist())) == _counts(m.con, sql)
    m.con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 1) WHERE sid = 5")
    assert sorted(map(tuple, query.to_df().values.tolist())) == _counts(m.con, sql)


@pytest.fixture
def headed(sovra_extension_path):
    """The world with heads to define: a sale's Boolean ``flag`` and Integer ``tally``, ``scored`` (a sale scored
    a Boolean with an Integer) and a ``Line`` of a number ``k`` holding a Boolean ``b`` and an Integer ``n``."""
    m, Shop, Sale, credits = _model()
    m.Property(f"{Sale} has {Boolean:flag}")
    m.Property(f"{Sale} has {Integer:tally}")
    scored = m.Relationship(f"{Sale} scored {Boolean:b} with {Integer:n}")
    Line = m.Concept("Line", identify_by={"k": Integer})
    m.Property(f"{Line} holds {Boolean:b}")
    m.Property(f"{Line} holds {Integer:n}")
    yield m, Shop, Sale, credits, scored, Line
    m.con.close()


def _rows(frame):
    return sorted(tuple(None if pd.isna(v) else (bool(v) if i == 1 else int(v)) for i, v in enumerate(row))
                  for row in frame.itertuples(index=False))


def _read_properties(m, Sale, scored, Line):
    y = Sale.ref()
    return [r for r in _rows(m.select(y.sid, y.flag, y.tally).to_df()) if r[2] is not None]


def _read_facts(m, Sale, scored, Line):
    y, b, n = Sale.ref(), Boolean.ref(), Integer.ref()
    return _rows(m.where(scored(y, b, n)).select(y.sid, b, n).to_df())


def _read_lines(m, Sale, scored, Line):
    r = Line.ref()
    return _rows(m.select(r.k, r.b, r.n).to_df())


# name: (the heads of a sale x holding the value v and the number n, given scored and Line, one list for each
# rule; how to read them back as (sid, v, n); whether a missing v states no fact). A property holds one value:
# v and n are two rules' heads over the same body.
HEADS = {
    "a property's value": (lambda sc, L, x, v, n: [[x.flag(v)], [x.tally(n)]], _read_properties, False),
    "a relationship's argument": (lambda sc, L, x, v, n: [[sc(x, v, n)]], _read_facts, True),
    "an entity's field": (lambda sc, L, x, v, n: [[L.new(k=x.sid, b=v, n=n)]], _read_lines, False),
}


def _headed_rows(con, value, total, drops_missing):
    """(sid, the SQL value over ``s`` and ``h``, the sale's amount or, with ``total``, its number of credits)
    of each sale (each one credited, with ``total``)."""
    if total:
        rows = _totals(con, value, False)
    else:
        rows = sorted(tuple(r) for r in con.execute(
            f"SELECT s.sid, {value}, s.amount FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id").fetchall())
        rows = [(k, None if b is None else bool(b), n) for k, b, n in rows]
    return [r for r in rows if not (drops_missing and r[1] is None)]


def _second_connection_writes(m, *statements):
    other = m.con.raw_connection.cursor()
    try:
        for statement in statements:
            other.execute(statement)
    finally:
        other.close()


@pytest.mark.parametrize("head", HEADS)
@pytest.mark.parametrize("total", [False, True], ids=["beside a value of the row", "beside a count per sale"])
@pytest.mark.parametrize("value", SELECTED)
def test_a_rule_head_comparing_with_a_look_up_means_what_the_query_selecting_it_means(headed, value, total, head):
    m, Shop, Sale, credits, scored, Line = headed
    make, sql = SELECTED[value]
    heads, read, drops_missing = HEADS[head]
    x, k = Sale.ref(), Shop.ref()
    number = agg.count(k).per(x) if total else x.amount
    for rule in heads(scored, Line, x, make(Shop, Sale, x), number):
        m.where(credits(x, k) if total else x.amount > 0).define(*rule)
    assert read(m, Sale, scored, Line) == _headed_rows(m.con, sql, total, drops_missing)
    m.con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 1) WHERE sid = 5")
    m.con.execute("INSERT INTO rel_sale_credits_shop SELECT 3, id FROM shop WHERE city = 'O''Hare' AND no = 1")
    assert read(m, Sale, scored, Line) == _headed_rows(m.con, sql, total, drops_missing)
    _second_connection_writes(m, "INSERT INTO sale (sid, amount, shop_id) SELECT 6, 60, id FROM shop "
                                 "WHERE city = 'a  b'",
                              "INSERT INTO rel_sale_credits_shop SELECT 5, id FROM shop WHERE city = 'a  b'",
                              "UPDATE sale SET shop_id = NULL WHERE sid = 1")
    assert read(m, Sale, scored, Line) == _headed_rows(m.con, sql, total, drops_missing)


def _credits_to(shop):
    return f"EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c WHERE c.source_id = s.sid AND c.target_id = {shop}.id)"


NAMING = {"none": {"city": "nowhere", "no": 1}, "one": {"city": "O'Hare", "no": 1}, "several": {"city": "O'Hare"}}
# name: (the body, value and number of a sale x's ``scored`` head, given credits, x and the look-up l; which
# look-up; their SQL over s, its shop h and an entity l the look-up names). The look-up read otherwise than in
# the head's equality stays a variable of the body: a fact for each entity it names, none where it names none.
KEPT = {
    "an inequality naming none": (lambda cr, x, l: (x.amount > 0, x.shop != l, x.amount), "none",
                                  ("TRUE", "s.shop_id <> l.id", "s.amount")),
    "an inequality naming one": (lambda cr, x, l: (x.amount > 0, x.shop != l, x.amount), "one",
                                 ("TRUE", "s.shop_id <> l.id", "s.amount")),
    "an inequality naming several": (lambda cr, x, l: (x.amount > 0, l != x.shop, x.amount), "several",
                                     ("TRUE", "s.shop_id <> l.id", "s.amount")),
    "also a call of the body, naming one": (lambda cr, x, l: (cr(x, l), x.shop == l, x.amount), "one",
                                            (_credits_to("l"), "s.shop_id = l.id", "s.amount")),
    "also a call of the body, naming several": (lambda cr, x, l: (cr(x, l), x.shop == l, x.amount), "several",
                                                (_credits_to("l"), "s.shop_id = l.id", "s.amount")),
    "also read by the other value, naming none": (lambda cr, x, l: (x.amount > 0, x.shop == l, l.no), "none",
                                                  ("TRUE", "s.shop_id = l.id", "l.no")),
    "also read by the other value, naming one": (lambda cr, x, l: (x.amount > 0, x.shop == l, l.no), "one",
                                                 ("TRUE", "s.shop_id = l.id", "l.no")),
}


def _kept_facts(con, naming, body, value, number, facts=True):
    """(sid, value, number) over each sale s meeting ``body`` and each entity l the look-up names; ``facts``:
    those a relationship states (no value missing)."""
    named = " AND ".join(f"l.{f} = " + (f"'{v.replace(chr(39), chr(39) * 2)}'" if isinstance(v, str) else str(v))
                         for f, v in NAMING[naming].items())
    rows = con.execute(f"SELECT DISTINCT s.sid, {value}, {number} FROM sale AS s LEFT JOIN shop AS h "
                       f"ON h.id = s.shop_id, shop AS l WHERE {named} AND {body}").fetchall()
    return sorted((k, None if b is None else bool(b), n) for k, b, n in rows
                  if not facts or (b is not None and n is not None))


@pytest.mark.parametrize("case", KEPT)
def test_a_rule_head_whose_look_up_is_read_otherwise_states_a_fact_for_each_entity_it_names(headed, case):
    m, Shop, Sale, credits, scored, Line = headed
    make, naming, sql = KEPT[case]
    x = Sale.ref()
    body, value, number = make(credits, x, Shop.lookup(**NAMING[naming]))
    m.where(body).define(scored(x, value, number))
    assert _read_facts(m, Sale, scored, Line) == _kept_facts(m.con, naming, *sql)
    _second_connection_writes(m, "UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 2) "
                                 "WHERE sid = 5",
                              "INSERT INTO rel_sale_credits_shop SELECT 4, id FROM shop "
                              "WHERE city = 'O''Hare' AND no = 1")
    assert _read_facts(m, Sale, scored, Line) == _kept_facts(m.con, naming, *sql)


@pytest.mark.parametrize("case", ["an inequality naming none", "an inequality naming one",
                                  "also a call of the body, naming one"])
def test_a_new_entitys_field_whose_look_up_is_read_otherwise_takes_the_entity_it_names(headed, case):
    m, Shop, Sale, credits, scored, Line = headed
    make, naming, sql = KEPT[case]
    x = Sale.ref()
    body, value, number = make(credits, x, Shop.lookup(**NAMING[naming]))
    m.where(body).define(Line.new(k=x.sid, b=value, n=number))
    assert _read_lines(m, Sale, scored, Line) == _kept_facts(m.con, naming, *sql, facts=False)
    m.con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 1) WHERE sid = 3")
    assert _read_lines(m, Sale, scored, Line) == _kept_facts(m.con, naming, *sql, facts=False)
