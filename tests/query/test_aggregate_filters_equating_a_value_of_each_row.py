"""An aggregate's own filters may equate a value variable with any value of each of the aggregate's rows (``w ==
y.price + 1``, ``w == v + y.sid`` beside the aggregate's own ``likes(y, v)``, ``w == a.rank - y.sid`` beside its
own ``credits(y, a)``) and then compare it (``w > 6``): the variable is that value, on each row that has one, and a
chain (``x == w * 2, w == y.price + 1``) is read from its end. A sale named only in such an equality is a variable
of the aggregate's own, ranging over every sale. The filters are asked in every order, the equality written
either way round, against hand SQL over the stored tables, then again after rows are written through ``m.con``;
as a rule's head, the same aggregate is read back the same way, and a rule whose body binds the variable reads
its aggregate's comparison as a condition on that value.

A variable such an equality binds is the aggregate's alone: compared outside the aggregate, or equated only
under a negation among its filters, it is still refused by name, and the next query answers.
"""

import itertools

import duckdb
import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import priced_sale_shop

SALES = [(1, "north", 5), (2, "north", 7), (3, "south", 9), (4, "south", None), (5, "east", 2)]
LIKES = [(1, 4), (1, 8), (2, 3), (3, 9), (5, 1)]
ACCTS = [(10, 9), (11, 3), (12, None)]
CREDITS = [(1, 10), (1, 11), (2, 12), (3, 10), (5, 11)]
L, C = "rel_sale_v", "rel_sale_credits_acct"


def _shop(name):
    return priced_sale_shop(name, SALES, ACCTS, CREDITS, LIKES)


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = _shop("aggregate_filters_equating_a_value_of_each_row")
    yield shop
    shop[0].con.close()


class Names:
    """The variables a case reads: sales y and z, an account a, values v, w and x, the shop's calls, and the
    way each equality is written."""

    def __init__(self, shop, way):
        _m, Sale, Acct, self.likes, self.credits = shop
        self.y, self.z, self.a = Sale.ref(), Sale.ref(), Acct.ref()
        self.v, self.w, self.x = Integer.ref(), Integer.ref(), Integer.ref()
        self.way = way

    def eq(self, variable, value):
        return variable == value if self.way == "w == value" else value == variable


PER_SALE = "SELECT s.sid, {value} FROM sale AS s"

# name: (the aggregate's filters over the names n; the query of m whose items hold the aggregate over those
# filters f, and the items of a rule's head per sale, where the case has one; hand SQL of the query's rows)
SHAPES = {
    "counted per sale above a value": (
        lambda n: [n.eq(n.w, n.y.price + 1), n.w > 6],
        lambda m, n, f: [n.y.sid, agg.count(n.w).per(n.y).where(*f)],
        PER_SALE.format(value="CASE WHEN s.price + 1 > 6 THEN 1 ELSE 0 END")),
    "summed over every sale": (
        lambda n: [n.eq(n.w, n.y.price * 2), n.w > 10],
        lambda m, n, f: [agg.sum(n.w).where(*f)],
        "SELECT sum(price * 2) FROM sale WHERE price * 2 > 10"),
    "the greatest per region": (
        lambda n: [n.eq(n.w, n.y.price - n.y.sid), n.w > 0],
        lambda m, n, f: [n.y.region, agg.max(n.w).per(n.y.region).where(*f)],
        "SELECT region, max(CASE WHEN price - sid > 0 THEN price - sid END) FROM sale GROUP BY region"),
    "a sale of the aggregate's own, chained twice": (
        lambda n: [n.eq(n.x, n.w * 2), n.eq(n.w, n.y.price + 1), n.x > n.z.sid * 4],
        lambda m, n, f: [n.z.sid, agg.count(n.y).where(*f).per(n.z)],
        "SELECT z.sid, (SELECT count(*) FROM sale AS y WHERE (y.price + 1) * 2 > z.sid * 4) FROM sale AS z"),
    "from the value of the aggregate's own call": (
        lambda n: [n.eq(n.w, n.v + n.y.sid), n.w > 6, n.likes(n.y, n.v)],
        lambda m, n, f: [n.y.sid, agg.sum(n.w).per(n.y).where(*f)],
        PER_SALE.format(value=f"(SELECT sum(l.v + l.source_id) FROM {L} AS l WHERE l.source_id = s.sid "
                              f"AND l.v + l.source_id > 6)")),
    "from an account the aggregate's own call joins": (
        lambda n: [n.credits(n.y, n.a), n.eq(n.w, n.a.rank - n.y.sid), n.w > 0],
        lambda m, n, f: [n.y.sid, agg.count(n.w).per(n.y).where(*f)],
        PER_SALE.format(value=f"(SELECT count(*) FROM {C} AS c JOIN acct AS t ON t.aid = c.target_id "
                              f"WHERE c.source_id = s.sid AND t.rank - s.sid > 0)")),
}


def _items(shop, shape, order, way):
    """The query's items and the names they read."""
    n = Names(shop, way)
    parts = SHAPES[shape][0](n)
    return SHAPES[shape][1](shop[0], n, [parts[i] for i in order]), n


def _query(shop, shape, order, way):
    return shop[0].select(*_items(shop, shape, order, way)[0])


def _orders(shape):
    return list(itertools.permutations(range(3 if shape in THREE_PARTS else 2)))


THREE_PARTS = {"a sale of the aggregate's own, chained twice", "from the value of the aggregate's own call",
               "from an account the aggregate's own call joins"}
CASES = [(shape, order, way) for shape in SHAPES for order in _orders(shape) for way in ("w == value", "value == w")]


def _written_outside(m):
    """Through m.con: sale 4 gets a price, sale 3 loses its own, sale 2 likes 12, account 12 gets a rank."""
    m.con.execute("UPDATE sale SET price = 8 WHERE sid = 4")
    m.con.execute("UPDATE sale SET price = NULL WHERE sid = 3")
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (2, 12)")
    m.con.execute("UPDATE acct SET rank = 6 WHERE aid = 12")


def _restored(m):
    m.con.execute("UPDATE sale SET price = NULL WHERE sid = 4")
    m.con.execute("UPDATE sale SET price = 9 WHERE sid = 3")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 2 AND v = 12")
    m.con.execute("UPDATE acct SET rank = NULL WHERE aid = 12")


@pytest.mark.parametrize("shape, order, way", CASES,
                         ids=[f"{s}-{''.join(map(str, o))}-{w}" for s, o, w in CASES])
def test_the_equated_value_is_the_aggregates_value_of_each_row(shop, shape, order, way):
    m = shop[0]
    sql = SHAPES[shape][2]
    q = _query(shop, shape, order, way)
    assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    _written_outside(m)
    try:
        assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall()), \
            q.to_sql()
    finally:
        _restored(m)


@pytest.fixture
def fresh_shop(sovra_extension_path):
    shop = _shop("rules_over_aggregates_equating_a_value")
    yield shop
    shop[0].con.close()


# Per sale, as a rule's head: the filters as written and reversed.
RULE_CASES = [(shape, order) for shape in ("counted per sale above a value", "from the value of the aggregate's "
                                           "own call", "from an account the aggregate's own call joins")
              for order in (_orders(shape)[0], _orders(shape)[-1])]


@pytest.mark.parametrize("shape, order", RULE_CASES, ids=[f"{s}-{''.join(map(str, o))}" for s, o in RULE_CASES])
def test_a_rule_whose_head_holds_such_an_aggregate_derives_its_value(fresh_shop, shape, order):
    m = fresh_shop[0]
    Seen = m.Concept("Seen", identify_by={"s": Integer})
    m.Property(f"{Seen} totals {Integer:n}")
    (sid, total), names = _items(fresh_shop, shape, order, "w == value")
    m.where(names.y).define(Seen.new(s=sid, n=total))
    seen = Seen.ref()
    sql = SHAPES[shape][2]

    def check():
        got = m.select(seen.s, seen.n).to_df().itertuples(index=False)
        assert plain_rows(got) == plain_rows(m.con.execute(sql).fetchall())

    check()
    _written_outside(m)
    check()


# The aggregate in the query's condition: the sales z some sale's price + 1 exceeds by more than 5.
CONDITION_CASES = [(order, way) for order in itertools.permutations(range(2)) for way in ("w == value", "value == w")]


@pytest.mark.parametrize("order, way", CONDITION_CASES, ids=[f"{''.join(map(str, o))}-{w}" for o, w in CONDITION_CASES])
def test_the_aggregate_compared_in_the_querys_condition(shop, order, way):
    m = shop[0]
    sql = "SELECT z.sid FROM sale AS z WHERE EXISTS (SELECT 1 FROM sale AS y WHERE y.price + 1 > z.sid + 5)"
    for compared in ("> 0", "== 0"):
        n = Names(shop, way)
        parts = [n.eq(n.w, n.y.price + 1), n.w > n.z.sid + 5]
        total = agg.count(n.y).where(*[parts[i] for i in order])
        q = m.where(n.z, total > 0 if compared == "> 0" else total == 0).select(n.z.sid)
        want = sql if compared == "> 0" else sql.replace("WHERE EXISTS", "WHERE NOT EXISTS")
        assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(want).fetchall()), \
            q.to_sql()


def test_a_rule_whose_body_binds_the_value_reads_the_aggregates_comparison_as_a_condition(fresh_shop):
    """``w == z.sid`` in the body: the aggregate's ``w == y.sid - 1`` asks for the sale just after z."""
    m, Sale = fresh_shop[0], fresh_shop[1]
    z, y, w = Sale.ref(), Sale.ref(), Integer.ref()
    Seen = m.Concept("Seen", identify_by={"s": Integer})
    m.Property(f"{Seen} totals {Integer:n}")
    m.where(z, w == z.sid).define(Seen.new(s=z.sid, n=agg.count(y).where(w == y.sid - 1, y.price > 4).per(z)))
    sql = "SELECT z.sid, (SELECT count(*) FROM sale AS y WHERE y.sid = z.sid + 1 AND y.price > 4) FROM sale AS z"
    n = Seen.ref()
    assert plain_rows(m.select(n.s, n.n).to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    # The same body as a query answers alike.
    z, y, w = Sale.ref(), Sale.ref(), Integer.ref()
    q = m.where(z, w == z.sid).select(z.sid, agg.count(y).where(w == y.sid - 1, y.price > 4).per(z))
    assert plain_rows(q.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())


# name: the query of m over sales y, z and values w, x whose aggregate binds w for nothing it is read by.
REFUSED = {
    "compared outside the aggregate": lambda m, y, z, w, x: m.where(z, w > 2).select(
        z.sid, agg.count(y).where(w == y.sid + 1).per(z)),
    "selected beside the aggregate": lambda m, y, z, w, x: m.select(w, agg.count(y).where(w == y.sid + 1)),
    "equated only under a negation among its filters": lambda m, y, z, w, x: m.select(
        agg.count(y).where(not_(w == y.sid + 1), w > 2)),
    "equated with another value equated with it": lambda m, y, z, w, x: m.select(
        agg.count(y).where(w == x + 1, x == w - 1, y.sid > 0)),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_value_bound_for_nothing_that_reads_it_is_refused_by_name(shop, case):
    m, Sale = shop[0], shop[1]
    y, z, w, x = Sale.ref(), Sale.ref(), Integer.ref(), Integer.ref()
    # Named as written: a value variable opened without a name is Integer.ref(), never the name made up for it.
    with pytest.raises(duckdb.Error, match=r"the primitive variable \"(<\w+ )?Integer\.ref\(\)>?\" is not bound; "
                                           r"equate it") as refused:
        REFUSED[case](m, y, z, w, x).to_df()
    assert "val_ref_" not in str(refused.value)
    y, w = Sale.ref(), Integer.ref()
    q = m.select(agg.count(y).where(w == y.sid + 1, w > 2))
    assert q.to_df().iloc[0, 0] == 4  # sales 2 to 5
