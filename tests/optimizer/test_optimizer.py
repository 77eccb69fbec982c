"""Partition pruning and inverse-relationship collapse: the rows of a query never change.

Every query is answered three times: with the optimizer, without it, and by
hand-written SQL over the stored tables.
"""

import pytest

from kelvo_duckdb.expression import Expression
from kelvo_duckdb.model import Model
from kelvo_duckdb.optimizer.partition import collect_knowns, evaluate_expression, optimize_semantic_partitioning
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.types import Integer, String


def _rows(df):
    return sorted(tuple(r) for r in df.itertuples(index=False))


def _sql_rows(model, sql):
    return sorted(tuple(r) for r in model.con.execute(sql).fetchall())


def _answers(model, query):
    model.use_query_optimizer = True
    optimized = _rows(query.to_df())
    optimized_sql = query.to_sql()
    model.use_query_optimizer = False
    plain = _rows(query.to_df())
    model.use_query_optimizer = True
    return optimized, plain, optimized_sql


# ---------------------------------------------------------------------------
# Partition pruning
# ---------------------------------------------------------------------------


def _added_conditions(filters, projections, model):
    """The conditions the pruning pass adds to ``filters``."""
    pruned, _contradiction = optimize_semantic_partitioning(list(filters), projections, model)
    return pruned[len(filters):]


def _rows_of_added_conditions(model, filters, projection):
    """The rows the pass's added conditions select on their own (the optimizer off while they run)."""
    added = _added_conditions(filters, [projection], model)
    assert added
    model.use_query_optimizer = False
    try:
        return _rows(model.where(*added).select(projection).to_df())
    finally:
        model.use_query_optimizer = True


@pytest.fixture(scope="module")
def sales():
    m = Model("partitioned_sales")
    Sale = m.Concept("Sale", identify_by={"sid": Integer}, partition_by="month",
                     partitions={"q1": (1, 4), "q2": (4, 7), "q3": (7, 10), "q4": (10, 13)})
    Sale.month = m.Property(f"{Sale} in month {Integer:month}")
    Sale.region = m.Property(f"{Sale} in region {String:region}")
    Sale.amount = m.Property(f"{Sale} has amount {Integer:amount}")
    m.define(*[Sale.new(sid=i, month=i % 12 + 1, region=["EU", "US"][i % 2], amount=i * 7 % 50)
               for i in range(40)])
    m.define(Sale.new(sid=40, month=14, region="EU", amount=3))  # outside every declared partition
    m.define(Sale.new(sid=41, month=13, region="US", amount=5))  # at the last partition's open end
    return m, Sale


def _partition_cases():
    return [
        ("month = 5", lambda s: [s.month == 5], "month = 5"),
        ("month = 14", lambda s: [s.month == 14], "month = 14"),
        ("month > 10", lambda s: [s.month > 10], "month > 10"),
        ("month >= 10", lambda s: [s.month >= 10], "month >= 10"),
        ("literal on the left", lambda s: [3 >= s.month], "month <= 3"),
        ("range inside q2", lambda s: [s.month >= 4, s.month < 6], "month >= 4 AND month < 6"),
        ("range up to the open end of q4", lambda s: [s.month > 11, s.month <= 13], "month > 11 AND month <= 13"),
        ("two equalities", lambda s: [s.month == 2, s.month == 3], "month = 2 AND month = 3"),
        ("conjunction", lambda s: [(s.month == 8) & (s.region == "US")], "month = 8 AND region = 'US'"),
        ("disjunction", lambda s: [(s.month == 1) | (s.month == 12)], "month = 1 OR month = 12"),
        ("negation", lambda s: [not_(s.month > 3)], "NOT (month > 3)"),
        ("not equal", lambda s: [s.month != 5], "month <> 5"),
        ("other property", lambda s: [s.amount > 20], "amount > 20"),
        ("text against number", lambda s: [s.month == "5"], "month = 5"),
    ]


@pytest.mark.parametrize("name,filters,where", _partition_cases(), ids=[c[0] for c in _partition_cases()])
def test_partition_pruning_keeps_the_rows(sales, name, filters, where):
    m, Sale = sales
    s = Sale.ref("s")
    query = m.where(*filters(s)).select(s.sid.alias("sid"))
    optimized, plain, _ = _answers(m, query)
    expected = _sql_rows(m, "SELECT sid FROM sale WHERE " + where)
    assert optimized == plain == expected


def test_single_surviving_partition_hands_its_key_range_to_the_statement(sales):
    m, Sale = sales
    s = Sale.ref("s")
    # The filter places the key inside q2: the conditions the pass adds, run alone, are q2's rows.
    assert _rows_of_added_conditions(m, [s.month == 5], s.sid.alias("sid")) == _sql_rows(
        m, "SELECT sid FROM sale WHERE month >= 4 AND month < 7")
    # "month > 10" leaves room for a key beyond every partition, and "month = 14" names one:
    # neither is narrowed to the declared partitions, since a stored row lies outside them.
    for filters, where in [([s.month > 10], "month > 10"), ([s.month == 14], "month = 14")]:
        optimized, plain, _ = _answers(m, m.where(*filters).select(s.sid.alias("sid")))
        assert optimized == plain == _sql_rows(m, "SELECT sid FROM sale WHERE " + where), where
        assert (40,) in optimized


def test_rows_outside_every_partition_are_kept():
    m = Model("partition_outliers")
    Sale = m.Concept("Sale", identify_by={"sid": Integer}, partition_by="month",
                     partitions={str(k): (k, k + 1) for k in range(1, 13)})
    Sale.month = m.Property(f"{Sale} in month {Integer:month}")
    Sale.region = m.Property(f"{Sale} in region {String:region}")
    m.define(*[Sale.new(sid=i, month=month, region="EU") for i, month in enumerate([0, 3, 12, 20])])
    m.define(Sale.new(sid=9, region="US"))
    s = Sale.ref("s")
    for filters, where in [
        ([s.month == 20], "month = 20"),
        ([s.month > 12], "month > 12"),
        ([s.month < 1], "month < 1"),
        ([s.month >= 12], "month >= 12"),
        ([s.month == 3], "month = 3"),
        ([s.region == "US"], "region = 'US'"),
        ([s.month != 3], "month <> 3"),
    ]:
        query = m.where(*filters).select(s.sid.alias("sid"))
        optimized, plain, _ = _answers(m, query)
        assert optimized == plain == _sql_rows(m, "SELECT sid FROM sale WHERE " + where), where


def test_a_requirement_never_prunes_and_open_partition_is_always_active():
    m = Model("requirement_pruning")
    Entry = m.Concept("Entry", identify_by={"eid": Integer}, partition_by="amount",
                      partitions={"debit": (None, 0), "credit": (0, None)})
    Entry.amount = m.Property(f"{Entry} has amount {Integer:amount}")
    Entry.kind = m.Property(f"{Entry} of kind {String:kind}")
    m.define(*[Entry.new(eid=i, amount=i * 3, kind="ab"[i % 2]) for i in range(10)])
    m.require(Entry.amount >= 0)
    e = Entry.ref("e")
    query = m.where(e.kind == "a").select(e.eid.alias("eid"))
    optimized, plain, sql = _answers(m, query)
    assert optimized == plain == _sql_rows(m, "SELECT eid FROM entry WHERE kind = 'a'")
    # The requirement is what the data should satisfy, not what it is known to: no partition is
    # pruned on it, so a row that breaks it is found by its check, with the optimizer on and off.
    assert _added_conditions([e.kind == "a"], [e.eid.alias("eid")], m) == []

    Any = m.Concept("Anything", identify_by={"aid": Integer}, partition_by="n",
                    partitions={"low": (0, 5), "all": (None, None)})
    Any.n = m.Property(f"{Any} has n {Integer:n}")
    m.define(*[Any.new(aid=i, n=i * 4) for i in range(6)])
    a = Any.ref("a")
    query = m.where(a.n == 20).select(a.aid.alias("aid"))
    optimized, plain, sql = _answers(m, query)
    assert optimized == plain == [(5,)]  # n = 20 lies in the open partition alone

    m.define(Entry.new(eid=99, amount=-3, kind="a"))
    for use_optimizer in (True, False):
        m.use_query_optimizer = use_optimizer
        with pytest.raises(ValueError, match="violated"):
            m.check_requirements()
        # A query checks the requirements first, with the optimizer on and off alike.
        with pytest.raises(ValueError, match="violated"):
            m.where(e.kind == "a").select(e.eid.alias("eid")).to_df()
    m.use_query_optimizer = True


def test_optional_and_negated_variables_are_not_pruned(sales):
    m, Sale = sales
    s, t = Sale.ref("s"), Sale.ref("t")
    # t exists only inside the negation: restricting it at top level would change the answer.
    query = m.where(s.month == 1, not_((t.month == 14) & (t.sid == s.sid))).select(s.sid.alias("sid"))
    optimized, plain, _ = _answers(m, query)
    assert optimized == plain == _sql_rows(m, "SELECT sid FROM sale WHERE month = 1")
    assert len(optimized) > 0


@pytest.mark.parametrize(
    "filters,condition,expected",
    [
        ([], "x = 5", None),
        (["x = 5", "x = 6"], "x = 5", False),
        (["x > 5"], "x >= 5", True),
        (["x >= 5"], "x <= 5", None),
        (["x > 10"], "x < 4", False),
        (["x >= 10"], "5 < x", None),
        (["x = 5"], "x != 6", True),
        (["x = 'a'"], "x = 5", None),
        (["x > 5", "x > 'a'"], "x = 3", False),
        # A bound that admits its own value implies nothing strict about it.
        (["x <= 4"], "x < 4", None),
        (["x < 4"], "x < 4", True),
        (["x >= 3"], "x > 3", None),
        (["x > 3"], "x > 3", True),
    ],
)
def test_three_valued_evaluation(sales, filters, condition, expected):
    _m, Sale = sales
    s = Sale.ref("x")

    def parse(text):
        left, op, right = text.split(" ")
        def operand(t):
            if t == "x":
                return s.month
            return t.strip("'") if t.startswith("'") else int(t)
        return Expression(operand(left), "=" if op == "=" else op, operand(right))

    values, bounds = collect_knowns([parse(f) for f in filters])
    assert evaluate_expression(parse(condition), values, bounds) is expected


# ---------------------------------------------------------------------------
# Inverse-relationship collapse
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def shop():
    m = Model("inverse_shop")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Customer.cname = m.Property(f"{Customer} named {String:cname}")
    Order.total = m.Property(f"{Order} totals {Integer:total}")
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}", inverse="orders")
    Customer.orders = m.Relationship(f"{Customer} placed {Order:orders}")
    m.define(*[Customer.new(cid=i, cname="c%d" % i) for i in range(4)])
    m.define(*[Order.new(oid=j, total=j * 10) for j in range(9)])
    for j in range(8):  # order 8 has no customer
        m.define(Order.customer(Order.new(oid=j), Customer.new(cid=j % 3)))
        m.define(Customer.orders(Customer.new(cid=j % 3), Order.new(oid=j)))
    return m, Customer, Order


_BRIDGE = "rel_customer_orders_order"


def _inverse_cases():
    return [
        ("collapse", lambda C, O, c, o, d, o2, e: (
            [c.orders(o), o.customer(d)], [c.cid.alias("c"), d.cname.alias("n")]),
         f"SELECT b.source_id, d.cname FROM {_BRIDGE} b JOIN \"order\" o ON o.oid = b.target_id "
         "JOIN customer d ON d.cid = o.customer_id"),
        ("nested in a conjunction", lambda C, O, c, o, d, o2, e: (
            [c.orders(o) & o.customer(d) & (o.total > 20)], [o.oid.alias("o"), d.cid.alias("d")]),
         f"SELECT o.oid, o.customer_id FROM {_BRIDGE} b JOIN \"order\" o ON o.oid = b.target_id "
         "WHERE o.total > 20"),
        ("filter on the dropped variable", lambda C, O, c, o, d, o2, e: (
            [c.orders(o), o.customer(d), d.cname == "c1"], [o.oid.alias("o")]),
         "SELECT oid FROM \"order\" WHERE customer_id = 1"),
        ("chain", lambda C, O, c, o, d, o2, e: (
            [c.orders(o), o.customer(d), d.orders(o2), o2.customer(e)], [c.cid.alias("c"), e.cid.alias("e"),
                                                                         o2.oid.alias("o2")]),
         f"SELECT b1.source_id, b1.source_id, b2.target_id FROM {_BRIDGE} b1 JOIN {_BRIDGE} b2 "
         "ON b2.source_id = b1.source_id"),
        ("reverse direction does not collapse", lambda C, O, c, o, d, o2, e: (
            [o.customer(c), c.orders(o2)], [o.oid.alias("o"), o2.oid.alias("o2")]),
         f"SELECT o.oid, b.target_id FROM \"order\" o JOIN {_BRIDGE} b ON b.source_id = o.customer_id"),
        ("disjunction is not looked into", lambda C, O, c, o, d, o2, e: (
            [c.orders(o), o.customer(d) | (o.total == 80)], [o.oid.alias("o")]),
         f"SELECT b.target_id FROM {_BRIDGE} b"),
    ]


@pytest.mark.parametrize("name,build,oracle", _inverse_cases(), ids=[c[0] for c in _inverse_cases()])
def test_inverse_collapse_keeps_the_rows(shop, name, build, oracle):
    m, Customer, Order = shop
    c, o, d, o2, e = Customer.ref("c"), Order.ref("o"), Customer.ref("d"), Order.ref("o2"), Customer.ref("e")
    filters, projections = build(Customer, Order, c, o, d, o2, e)
    query = m.where(*filters).select(*projections)
    optimized, plain, _ = _answers(m, query)
    assert optimized == plain == _sql_rows(m, oracle)


def test_sides_stored_apart_keep_their_join_and_leave_the_query_untouched(shop):
    m, Customer, Order = shop
    c, o, d = Customer.ref("c"), Order.ref("o"), Customer.ref("d")
    query = m.where(c.orders(o), o.customer(d)).select(d.cname.alias("n"))
    filters_before = list(query.filters)
    # The bridge and the key column are written apart, so the second traversal is no
    # consequence of the first: written from outside, they disagree, and each row of the
    # answer follows the key column, with the optimizer on and off.
    oracle = (f"SELECT d.cname FROM {_BRIDGE} b JOIN \"order\" o ON o.oid = b.target_id"
              " JOIN customer d ON d.cid = o.customer_id")
    m.con.execute(f"INSERT INTO {_BRIDGE} VALUES (3, 8), (2, 4)")  # order 8 has no customer; 4 is c1's
    try:
        optimized, plain, _ = _answers(m, query)
        assert optimized == plain == _sql_rows(m, oracle)
        assert ("c3",) not in optimized and optimized.count(("c1",)) == 4
    finally:
        m.con.execute(f"DELETE FROM {_BRIDGE} WHERE (source_id, target_id) IN ((3, 8), (2, 4))")
    assert len(query.filters) == len(filters_before)
    assert all(a is b for a, b in zip(query.filters, filters_before))


def test_sides_that_disagree_give_the_stored_rows():
    m = Model("inverse_disagreement")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}", inverse="orders")
    Customer.orders = m.Relationship(f"{Customer} placed {Order:orders}")
    m.define(Customer.new(cid=0), Customer.new(cid=2))
    # The bridge says customer 2 placed order 7; the order's key column says customer 0.
    m.define(Order.new(oid=7, customer=Customer.new(cid=0)))
    m.define(Customer.orders(Customer.new(cid=2), Order.new(oid=7)))
    c, o, d = Customer.ref("c"), Order.ref("o"), Customer.ref("d")
    query = m.where(c.orders(o), o.customer(d)).select(c.cid.alias("c"), d.cid.alias("d"))
    optimized, plain, _ = _answers(m, query)
    assert optimized == plain == _sql_rows(
        m, f'SELECT b.source_id, o.customer_id FROM {_BRIDGE} b JOIN "order" o ON o.oid = b.target_id'
    ) == [(2, 0)]
