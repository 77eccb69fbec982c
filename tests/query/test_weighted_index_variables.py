"""A relationship call binds its index variables, as it binds its value variable.

``sells(a, b, day, price)`` on ``{A} sells {B} on {Integer:day} at {Float:price}`` reads the day and the
price of each sale: each variable may be selected, filtered or compared, and a constant in its place
keeps the sales of that day or price. A query has a row per sale it reads, as for the value variable.
Every case is checked against hand SQL over the bridge the model stores the sales in.
"""

import types

import pytest

from kelvo_duckdb import Float, Integer, Model, String, aggregates

SALES = [(0, "b0", 1, 2.5), (0, "b0", 2, 3.0), (0, "b1", 2, 4.0), (1, "b1", 3, 4.0), (2, "b2", 3, 1.5),
         (2, "b0", 5, 9.0)]


@pytest.fixture
def market(sovra_extension_path):
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer})
    B = m.Concept("B", identify_by={"code": String})
    m.Property(f"{B} has {String:label}")
    w = types.SimpleNamespace(m=m, A=A, B=B)
    w.sells = m.Relationship(f"{A} sells {B} on {{Primitive:Integer:day}} at {{Primitive:Float:price}}")
    w.dealt = m.Relationship(f"{A} dealt with {B}")
    m.define(*[A.new(id=i) for i in range(4)], *[B.new(code="b" + str(i), label="L" + str(i)) for i in range(3)])
    m.define(*[w.sells(A.lookup(id=s), B.lookup(code=t), d, p) for s, t, d, p in SALES])
    yield w
    m.con.close()


def _rows(frame):
    """The frame's rows as sorted tuples of plain values, a missing value as None."""
    frame = frame.astype(object).where(frame.notna(), None)
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.itertuples(index=False))


def _sql(w, text):
    text = text.format(bridge=w.sells.bridge_for("A").table_name, a=w.A.table_name, b=w.B.table_name)
    return sorted(w.m.con.execute(text).fetchall())


# name: (query, hand SQL over the bridge s(source_id, target_id, day, price)); each query gets the model's
# namespace and fresh variables a (A), b (B), d (Integer) and x (Float).
CASES = {
    "the day and the price selected": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x)).select(a.id, b.code, d, x),
        "SELECT source_id, target_id, day, price FROM {bridge}",
    ),
    "the day selected alone": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x)).select(a.id, d),
        "SELECT source_id, day FROM {bridge}",
    ),
    "the day filtered": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x), d >= 3).select(b.code, d, x),
        "SELECT target_id, day, price FROM {bridge} WHERE day >= 3",
    ),
    "the day compared with the price": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x), x > d).select(a.id, d),
        "SELECT source_id, day FROM {bridge} WHERE price > day",
    ),
    "a constant price, the day read": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, 4.0)).select(a.id, b.code, d),
        "SELECT source_id, target_id, day FROM {bridge} WHERE price = 4.0",
    ),
    "a constant day, the price read": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, 2, x)).select(b.code, x),
        "SELECT target_id, price FROM {bridge} WHERE day = 2",
    ),
    "the day equated beside the call": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x), d == 3).select(a.id, x),
        "SELECT source_id, price FROM {bridge} WHERE day = 3",
    ),
    "the day read with an end's property": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x), b.label == "L0").select(a.id, d),
        "SELECT source_id, day FROM {bridge} WHERE target_id = 'b0'",
    ),
    "days counted per seller": (
        lambda w, a, b, d, x: w.m.where(w.sells(a, b, d, x)).select(a.id, aggregates.count(d).per(a)),
        "SELECT source_id, count(day) FROM {bridge} GROUP BY source_id",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_call_binds_its_index_variable(market, case):
    build, sql = CASES[case]
    want = _sql(market, sql)
    assert want, "the case's data must give rows"
    a, b, d, x = market.A.ref(), market.B.ref(), Integer.ref(), Float.ref()
    assert _rows(build(market, a, b, d, x).to_df()) == want


def test_rule_body_binds_the_day_and_a_later_write(market):
    a, b, d, x = market.A.ref(), market.B.ref(), Integer.ref(), Float.ref()
    market.m.where(market.sells(a, b, d, x), d >= 3).define(market.dealt(a, b))
    s, t = market.A.ref(), market.B.ref()
    dealt = market.m.where(market.dealt(s, t)).select(s.id, t.code)
    sql = "SELECT DISTINCT source_id, target_id FROM {bridge} WHERE day >= 3"
    assert _rows(dealt.to_df()) == _sql(market, sql)
    # A sale written from outside the wrapper: the rule follows it.
    market.m.con.execute("INSERT INTO " + market.sells.bridge_for("A").table_name + " VALUES (3, 'b1', 7, 1.0)")
    assert _rows(dealt.to_df()) == _sql(market, sql)


# Inside a negation or an arm of |, a call whose end is local to that scope binds its index variables there,
# for the conditions beside it in the same scope. name: (query over fresh a (A), b (B), d (Integer), x (Float),
# hand SQL over the bridge s and the table a of A, named {a}).
SCOPED = {
    "a negation on the day": (
        lambda w, a, b, d, x: w.m.where(a, w.not_(w.sells(a, b, d, 4.0), d > 2)).select(a.id),
        "SELECT id FROM {a} AS a WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE s.source_id = a.id AND s.price = 4.0 "
        "AND s.day > 2)",
    ),
    "a negation on the day and the price": (
        lambda w, a, b, d, x: w.m.where(a, w.not_(w.sells(a, b, d, x), d > 2, x > 3)).select(a.id),
        "SELECT id FROM {a} AS a WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE s.source_id = a.id AND s.day > 2 "
        "AND s.price > 3)",
    ),
    "a negation with the day compared with an outer value": (
        lambda w, a, b, d, x: w.m.where(a, w.not_(w.sells(a, b, d, x), d > a.id + 1)).select(a.id),
        "SELECT id FROM {a} AS a WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE s.source_id = a.id AND s.day > a.id + 1)",
    ),
    "an arm on the day": (
        lambda w, a, b, d, x: w.m.where(a, (w.sells(a, b, d, 4.0) & (d > 2)) | (a.id == 3)).select(a.id),
        "SELECT id FROM {a} AS a WHERE id = 3 OR EXISTS (SELECT 1 FROM {bridge} s WHERE s.source_id = a.id "
        "AND s.price = 4.0 AND s.day > 2)",
    ),
    "an arm on the day and the price": (
        lambda w, a, b, d, x: w.m.where(a, (w.sells(a, b, d, x) & (d >= 3) & (x < 2)) | (a.id == 0)).select(a.id),
        "SELECT id FROM {a} AS a WHERE id = 0 OR EXISTS (SELECT 1 FROM {bridge} s WHERE s.source_id = a.id "
        "AND s.day >= 3 AND s.price < 2)",
    ),
}


@pytest.fixture
def scoped(market):
    from kelvo_duckdb import not_

    market.not_ = not_
    return market


@pytest.mark.parametrize("case", SCOPED)
def test_scoped_call_binds_its_index_variable_there(scoped, case):
    build, sql = SCOPED[case]
    want = _sql(scoped, sql)
    assert want and len(want) < 4, "the case's data must keep some entities and drop others"
    a, b, d, x = scoped.A.ref(), scoped.B.ref(), Integer.ref(), Float.ref()
    assert _rows(build(scoped, a, b, d, x).to_df()) == want


@pytest.mark.parametrize("case", SCOPED)
def test_rule_with_a_scoped_call_binds_its_index_variable(scoped, case):
    build, sql = SCOPED[case]
    flagged = scoped.m.Relationship(f"{scoped.A} is flagged")
    a, b, d, x = scoped.A.ref(), scoped.B.ref(), Integer.ref(), Float.ref()
    body = build(scoped, a, b, d, x)
    scoped.m.where(*body.filters).define(flagged(a))
    s = scoped.A.ref()
    flagged_ids = scoped.m.where(flagged(s)).select(s.id)
    assert _rows(flagged_ids.to_df()) == _sql(scoped, sql)
    # A sale written from outside the wrapper: the rule follows it.
    scoped.m.con.execute("INSERT INTO " + scoped.sells.bridge_for("A").table_name + " VALUES (3, 'b2', 9, 1.0)")
    assert _rows(flagged_ids.to_df()) == _sql(scoped, sql)



# The same when both ends are the enclosing query's: the variables the call introduces are still the scope's
# own. name: (query over a (A), b (B), d (Integer), x (Float) selecting the pairs, hand SQL over the bridge s
# and the tables a and b).
ENCLOSED = {
    "a negation on the price, both ends outside": (
        lambda w, a, b, d, x: w.m.where(w.not_(w.sells(a, b, 2, x), x > 3.5)).select(a.id, b.code),
        "SELECT a.id, b.code FROM {a} AS a, {b} AS b WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE "
        "s.source_id = a.id AND s.target_id = b.code AND s.day = 2 AND s.price > 3.5)",
    ),
    "a negation on the day, both ends outside": (
        lambda w, a, b, d, x: w.m.where(w.not_(w.sells(a, b, d, 4.0), d > 2)).select(a.id, b.code),
        "SELECT a.id, b.code FROM {a} AS a, {b} AS b WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE "
        "s.source_id = a.id AND s.target_id = b.code AND s.price = 4.0 AND s.day > 2)",
    ),
    "a negation on the day and the price, both ends outside": (
        lambda w, a, b, d, x: w.m.where(w.not_(w.sells(a, b, d, x), d > 2, x > 3)).select(a.id, b.code),
        "SELECT a.id, b.code FROM {a} AS a, {b} AS b WHERE NOT EXISTS (SELECT 1 FROM {bridge} s WHERE "
        "s.source_id = a.id AND s.target_id = b.code AND s.day > 2 AND s.price > 3)",
    ),
    "an arm on the day, both ends outside": (
        lambda w, a, b, d, x: w.m.where((w.sells(a, b, d, 4.0) & (d > 2)) | (a.id == 0)).select(a.id, b.code),
        "SELECT a.id, b.code FROM {a} AS a, {b} AS b WHERE a.id = 0 OR EXISTS (SELECT 1 FROM {bridge} s WHERE "
        "s.source_id = a.id AND s.target_id = b.code AND s.price = 4.0 AND s.day > 2)",
    ),
}


@pytest.mark.parametrize("case", ENCLOSED)
def test_scoped_call_between_enclosing_ends_binds_its_variables_there(scoped, case):
    build, sql = ENCLOSED[case]
    want = _sql(scoped, sql)
    assert 0 < len(want) < 12, "the case's data must keep some pairs and drop others"
    a, b, d, x = scoped.A.ref(), scoped.B.ref(), Integer.ref(), Float.ref()
    assert _rows(build(scoped, a, b, d, x).to_df()) == want


@pytest.mark.parametrize("case", ENCLOSED)
def test_rule_with_a_scoped_call_between_enclosing_ends(scoped, case):
    build, sql = ENCLOSED[case]
    a, b, d, x = scoped.A.ref(), scoped.B.ref(), Integer.ref(), Float.ref()
    scoped.m.where(*build(scoped, a, b, d, x).filters).define(scoped.dealt(a, b))
    s, t = scoped.A.ref(), scoped.B.ref()
    dealt = scoped.m.where(scoped.dealt(s, t)).select(s.id, t.code)
    assert _rows(dealt.to_df()) == _sql(scoped, sql)
    # A sale written from outside the wrapper: the rule follows it.
    scoped.m.con.execute("INSERT INTO " + scoped.sells.bridge_for("A").table_name + " VALUES (3, 'b2', 9, 4.0)")
    assert _rows(dealt.to_df()) == _sql(scoped, sql)

# An aggregate whose own filter is the call binds the call's index variable in the rows it aggregates, when it
# reads the variable besides. name: (aggregate per seller over fresh b (B), d (Integer), x (Float), hand SQL
# of that value for the seller a over the bridge s; no sale gives NULL, or 0 for a count).
AGGREGATES = {
    "days counted": (
        lambda w, a, b, d, x: aggregates.count(d).where(w.sells(a, b, d, x)).per(a),
        "(SELECT count(day) FROM {bridge} s WHERE s.source_id = a.id)",
    ),
    "the last day": (
        lambda w, a, b, d, x: aggregates.max(d).where(w.sells(a, b, d, x)).per(a),
        "(SELECT max(day) FROM {bridge} s WHERE s.source_id = a.id)",
    ),
    "days of a price": (
        lambda w, a, b, d, x: aggregates.sum(d).where(w.sells(a, b, d, 4.0)).per(a),
        "(SELECT sum(day) FROM {bridge} s WHERE s.source_id = a.id AND s.price = 4.0)",
    ),
    "prices after a day": (
        lambda w, a, b, d, x: aggregates.sum(x).where(w.sells(a, b, d, x), d >= 2).per(a),
        "(SELECT sum(price) FROM {bridge} s WHERE s.source_id = a.id AND s.day >= 2)",
    ),
    "buyers after a day": (
        lambda w, a, b, d, x: aggregates.count(b).where(w.sells(a, b, d, x), d > 2).per(a),
        "(SELECT count(*) FROM {bridge} s WHERE s.source_id = a.id AND s.day > 2)",
    ),
}


@pytest.mark.parametrize("case", AGGREGATES)
def test_aggregate_filter_binds_the_index_variable(market, case):
    build, value = AGGREGATES[case]
    want = _sql(market, "SELECT id, " + value + " FROM {a} AS a")
    a, b, d, x = market.A.ref(), market.B.ref(), Integer.ref(), Float.ref()
    got = _rows(market.m.where(a).select(a.id, build(market, a, b, d, x)).to_df())
    assert got == want


@pytest.mark.parametrize("case", AGGREGATES)
def test_rule_with_the_aggregate_binds_the_index_variable(market, case):
    build, value = AGGREGATES[case]
    market.m.Property(f"{market.A} has {Float:total}")
    a, b, d, x = market.A.ref(), market.B.ref(), Integer.ref(), Float.ref()
    market.m.where(a).define(a.total(build(market, a, b, d, x)))
    s = market.A.ref()
    totals = market.m.where(s).select(s.id, s.total)
    sql = "SELECT id, " + value + " FROM {a} AS a"
    assert _rows(totals.to_df()) == _sql(market, sql)
    # A sale written from outside the wrapper: the rule follows it.
    market.m.con.execute("INSERT INTO " + market.sells.bridge_for("A").table_name + " VALUES (3, 'b1', 4, 4.0)")
    assert _rows(totals.to_df()) == _sql(market, sql)


def test_an_unnamed_index_variable_takes_the_name_of_its_role(market):
    a, b, d, x = market.A.ref(), market.B.ref(), Integer.ref(), Float.ref()
    frame = market.m.where(market.sells(a, b, d, x), d >= 3).select(a.id, d).to_df()
    assert list(frame.columns) == ["id", "day"]
    assert _rows(frame) == _sql(market, "SELECT source_id, day FROM {bridge} WHERE day >= 3")


# A call whose end is optional (bound by an optional relationship beside it) and whose index is compared with
# that end: the call's bridge is joined as the call is written, after the optional end, so the comparison
# filters the rows the call joins. name: query over fresh a (optional A), b (B), d (Integer), x (Float).
OPTIONAL_END = {
    "the day compared inside the call": lambda w, a, b, d, x: w.m.where(
        w.traded(a, b).optional(), w.sells(a, b, a.id, x)).select(b.code, x),
    "the day bound, then compared beside the call": lambda w, a, b, d, x: w.m.where(
        w.traded(a, b).optional(), w.sells(a, b, d, x), d == a.id).select(b.code, x),
}


@pytest.mark.parametrize("case", OPTIONAL_END)
def test_call_comparing_an_index_with_an_optional_end(market, case):
    market.traded = market.m.Relationship(f"{market.A} traded with {market.B}")
    lookup_a, lookup_b = market.A.lookup, market.B.lookup
    market.m.define(*[market.traded(lookup_a(id=s), lookup_b(code=t)) for s, t in [(1, "b1"), (1, "b2"), (2, "b0")]])
    # Sales whose day is the seller's id: traded (kept), not traded (dropped); SALES holds traded pairs whose
    # day differs.
    market.m.define(market.sells(lookup_a(id=1), lookup_b(code="b2"), 1, 6.0),
                    market.sells(lookup_a(id=3), lookup_b(code="b1"), 3, 7.0))
    traded = market.traded.bridge_for("A").table_name
    want = _sql(market, "SELECT s.target_id, s.price FROM {bridge} AS s JOIN " + traded + " AS t ON t.source_id = "
                "s.source_id AND t.target_id = s.target_id WHERE s.day = s.source_id")
    assert want == [("b2", 6.0)]
    a, b, d, x = market.A.ref().optional(), market.B.ref(), Integer.ref(), Float.ref()
    assert _rows(OPTIONAL_END[case](market, a, b, d, x).to_df()) == want
