"""Aggregates that a condition compares with values of each row, a query of several columns selected as a
value, and the aggregates of per() groups that no filter joins where a key has no rows in one of them.

A query of rows (nothing aggregated among its items) whose condition compares an aggregate with a value of the
row keeps its rows: the aggregate is one value per row, over the rows sharing its per() keys (over all rows
without keys), or, when its own variables appear nowhere else, over those variables' rows as the embedded
query ``m.where(o2.customer == c).select(agg.avg(o2.amount))`` reads them. What has no such value is refused
with an error naming the call, and the next query answers.

Customer 2 has one order, customer 3 three, customer 4 none and no score is known for customer 2; order 4
has no customer. The per-customer averages (20, 5, 23.3) differ from the average over all orders with a
customer (19.2) and over all orders (26.4), so an aggregate over the wrong rows gives other rows. Each
answer is compared with hand-written SQL over the model's tables, through ``to_df()`` and through the SQL
``to_sql()`` shows."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


ORDERS = [(1, 1, 1, 10), (2, 1, 7, 30), (3, 2, 1, 5), (4, None, 9, 70), (5, 3, 6, 8), (6, 3, 2, 40), (7, 3, 8, 22)]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_beside_row_values")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:score}")
    m.Property(f"{Order} has {Integer:prio}")
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1, name="a", score=5), Customer.new(cid=2, name="b"),
             Customer.new(cid=3, name="c", score=9), Customer.new(cid=4, name="d", score=2))
    for oid, cid, prio, amount in ORDERS:
        if cid is None:
            m.define(Order.new(oid=oid, prio=prio, amount=amount))
        else:
            m.define(Order.new(oid=oid, prio=prio, amount=amount, customer=Customer.lookup(cid=cid)))
    yield m, Customer, Order
    m.con.close()


def _answers(m, query, sql):
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want
    return want


JOINED = 'FROM "order" AS o JOIN customer AS c ON o.customer_id = c.cid'

ROW_VALUE_CASES = [
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.customer == c, agg.sum(o.amount).per(c) > o.amount).select(o.oid),
                 f'SELECT o.oid {JOINED} WHERE (SELECT sum(x.amount) FROM "order" AS x WHERE x.customer_id = c.cid) '
                 "> o.amount",
                 id="a-per-key-total-above-the-rows-own-value"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.customer == c, agg.count(o).per(c) > 2).select(o.oid, o.prio),
                 f'SELECT o.oid, o.prio {JOINED} WHERE (SELECT count(*) FROM "order" AS x '
                 "WHERE x.customer_id = c.cid) > 2",
                 id="a-per-key-count-beside-values-of-each-row"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.amount > agg.avg(o.amount)).select(o.oid),
                 'SELECT o.oid FROM "order" AS o WHERE o.amount > (SELECT avg(amount) FROM "order")',
                 id="a-total-over-all-rows-below-each-rows-value"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(O.amount > agg.avg(O.amount)).select(O.oid),
                 'SELECT o.oid FROM "order" AS o WHERE o.amount > (SELECT avg(amount) FROM "order")',
                 id="a-total-over-the-concepts-own-members"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(c.score > agg.avg(c2.score)).select(c.cid, c.name),
                 "SELECT c.cid, c.name FROM customer AS c WHERE c.score > (SELECT avg(score) FROM customer)",
                 id="a-total-over-an-independent-reference"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.amount > agg.avg(o2.amount).where(o2.customer == c).per(c),
                                                 o.customer == c).select(o.oid),
                 f'SELECT o.oid {JOINED} WHERE o.amount > (SELECT avg(x.amount) FROM "order" AS x '
                 "WHERE x.customer_id = c.cid)",
                 id="a-filtered-per-key-average-over-an-independent-reference"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.customer == c,
                                                 agg.sum(o2.amount).where(o2.customer == c).per(c) > 2 * o.amount,
                                                 agg.count(o2).where(o2.customer == c, o2.prio > 5).per(c) >= 1)
                 .select(o.oid),
                 f'SELECT o.oid {JOINED} WHERE (SELECT sum(x.amount) FROM "order" AS x WHERE x.customer_id = c.cid) '
                 '> 2 * o.amount AND (SELECT count(*) FROM "order" AS x WHERE x.customer_id = c.cid AND x.prio > 5) '
                 ">= 1",
                 id="two-conditions-over-independent-references"),
    # Its own filters pick the rows of each row's group it ranges over.
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.customer == c, agg.count(o).where(o.prio > 5).per(c) >= o.prio)
                 .select(o.oid),
                 f'SELECT o.oid {JOINED} WHERE (SELECT count(*) FROM "order" AS x WHERE x.customer_id = c.cid '
                 "AND x.prio > 5) >= o.prio",
                 id="a-filtered-per-key-count-at-least-the-rows-own-value"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.customer == c, o.amount >= agg.sum(o.amount).where(
                     o.prio < 7, o.oid != 6).per(c.cid)).select(o.oid, o.amount),
                 f'SELECT o.oid, o.amount {JOINED} WHERE o.amount >= (SELECT sum(x.amount) FROM "order" AS x '
                 "WHERE x.customer_id = c.cid AND x.prio < 7 AND x.oid <> 6)",
                 id="a-sum-under-two-filters-per-the-key-at-most-the-rows-own-value"),
]


# The group of a value (an order's priority, its customer's key) holds that value and no other of the order: a
# condition on it beside another value of the row compares each row with its group's aggregate.
VALUE_KEY_CASES = [
    pytest.param(lambda m, c, o, c2, o2, O: m.where(o.prio > 0, agg.count(o).per(o.prio) >= 2).select(o.oid),
                 'SELECT o.oid FROM "order" AS o WHERE o.prio > 0 AND o.prio IN '
                 '(SELECT prio FROM "order" WHERE prio > 0 GROUP BY prio HAVING count(*) >= 2)',
                 id="a-count-per-priority-beside-the-order"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(agg.count(o).per(o.customer) > 2).select(o.oid, o.amount),
                 'SELECT o.oid, o.amount FROM "order" AS o WHERE o.customer_id IN '
                 '(SELECT customer_id FROM "order" GROUP BY customer_id HAVING count(*) > 2)',
                 id="a-count-per-key-column-beside-values-of-the-order"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(agg.sum(o.amount).per(o.customer) > 2 * o.amount).select(o.oid),
                 'SELECT o.oid FROM "order" AS o WHERE (SELECT sum(x.amount) FROM "order" AS x '
                 "WHERE x.customer_id IS NOT DISTINCT FROM o.customer_id) > 2 * o.amount",
                 id="a-total-per-key-column-above-the-rows-own-value-a-missing-key-its-own-group"),
]

# A count compared with zero over a value key is a count over each row's group like any other: each group holds
# its row, so `!= 0` holds of every row and `== 0` of none (a missing key is a group of its own).
@pytest.mark.parametrize("build, sql", [
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.prio) != 0).select(o.oid),
                 'SELECT o.oid FROM "order" AS o WHERE (SELECT count(*) FROM "order" AS x '
                 "WHERE x.prio IS NOT DISTINCT FROM o.prio) <> 0", id="not-zero-per-priority"),
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer) != 0).select(o.oid, o.amount),
                 'SELECT o.oid, o.amount FROM "order" AS o WHERE (SELECT count(*) FROM "order" AS x '
                 "WHERE x.customer_id IS NOT DISTINCT FROM o.customer_id) <> 0", id="not-zero-per-key-column"),
    pytest.param(lambda m, c, o: m.where(o.prio > 1, agg.count(o).per(o.prio) == 0).select(o.oid),
                 'SELECT o.oid FROM "order" AS o WHERE o.prio > 1 AND (SELECT count(*) FROM "order" AS x '
                 "WHERE x.prio IS NOT DISTINCT FROM o.prio) = 0", id="zero-per-priority"),
])
def test_a_count_per_value_key_compared_with_zero_is_a_count_of_each_rows_group(shop, build, sql):
    m, Customer, Order = shop
    _answers(m, build(m, Customer.ref(), Order.ref()), sql)


# Each query of a question keeps its rows so: a member of a set operation, a query tested for membership.
NESTED_CASES = [
    pytest.param(lambda m, c, o, c2, o2, O: m.union(
        m.where(o.customer == c, agg.sum(o.amount).per(c) > 2 * o.amount).select(o.oid),
        m.where(o2.amount > agg.avg(o2.amount)).select(o2.oid)),
                 f'SELECT o.oid {JOINED} WHERE (SELECT sum(x.amount) FROM "order" AS x WHERE x.customer_id = c.cid) '
                 '> 2 * o.amount UNION SELECT oid FROM "order" WHERE amount > (SELECT avg(amount) FROM "order")',
                 id="the-members-of-a-union"),
    pytest.param(lambda m, c, o, c2, o2, O: m.except_(
        m.where(o.prio > 0).select(o.oid),
        m.where(o2.prio > 0, agg.count(o2).per(o2.prio) >= 2).select(o2.oid)),
                 'SELECT oid FROM "order" WHERE prio > 0 EXCEPT SELECT oid FROM "order" WHERE prio IN '
                 '(SELECT prio FROM "order" GROUP BY prio HAVING count(*) >= 2)',
                 id="the-second-member-of-a-difference"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(c2.cid.isin(
        m.where(o.customer == c, agg.sum(o.amount).per(c) > 2 * o.amount).select(o.customer))).select(c2.name),
                 'SELECT name FROM customer WHERE cid IN (SELECT o.customer_id FROM "order" AS o WHERE '
                 '(SELECT sum(x.amount) FROM "order" AS x WHERE x.customer_id = o.customer_id) > 2 * o.amount)',
                 id="a-query-tested-for-membership"),
    pytest.param(lambda m, c, o, c2, o2, O: m.where(c2.cid.isin(
        m.where(o.prio > 0, agg.count(o).per(o.prio) >= 2).select(o.customer))).select(c2.name),
                 'SELECT name FROM customer WHERE cid IN (SELECT customer_id FROM "order" WHERE prio IN '
                 '(SELECT prio FROM "order" WHERE prio > 0 GROUP BY prio HAVING count(*) >= 2))',
                 id="a-value-keys-count-in-a-query-tested-for-membership"),
]


@pytest.mark.parametrize("build, sql", ROW_VALUE_CASES + VALUE_KEY_CASES + NESTED_CASES)
def test_an_aggregate_compared_with_each_rows_value_is_a_value_of_the_row(shop, build, sql):
    m, Customer, Order = shop
    query = build(m, Customer.ref(), Order.ref(), Customer.ref(), Order.ref(), Order)
    assert _answers(m, query, sql)


def test_a_per_key_total_beside_each_row_follows_a_write_through_the_connection(shop):
    m, Customer, Order = shop
    c, o = Customer.ref(), Order.ref()
    query = m.where(o.customer == c, agg.sum(o.amount).per(c) > 2 * o.amount).select(o.oid)
    sql = f'SELECT o.oid {JOINED} WHERE (SELECT sum(x.amount) FROM "order" AS x WHERE x.customer_id = c.cid) > 2 * o.amount'
    before = _answers(m, query, sql)
    m.con.execute('INSERT INTO "order" (oid, prio, amount, customer_id) VALUES (8, 1, 100, 2)')
    try:
        assert _answers(m, query, sql) != before
    finally:
        m.con.execute('DELETE FROM "order" WHERE oid = 8')


def test_a_rule_whose_condition_compares_a_per_key_total_with_the_rows_value(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_beside_row_values_rule")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} has {Integer:small}")
    m.Property(f"{Order} placed by {Customer:customer}")
    c, o = Customer.ref(), Order.ref()
    # The rule first, the facts after: the rule holds for them.
    m.where(o.customer == c, agg.sum(o.amount).per(c) > 2 * o.amount).define(o.small(1))
    m.define(Customer.new(cid=1), Customer.new(cid=2))
    for oid, cid, amount in [(1, 1, 10), (2, 1, 30), (3, 2, 5), (4, 2, 1), (5, 2, 2)]:
        m.define(Order.new(oid=oid, amount=amount, customer=Customer.lookup(cid=cid)))
    try:
        x = Order.ref()
        got = rows(m.where(x.small == 1).select(x.oid).to_df())
        assert got == rows(m.con.execute(
            f'SELECT o.oid {JOINED} WHERE (SELECT sum(y.amount) FROM "order" AS y WHERE y.customer_id = c.cid) '
            "> 2 * o.amount").df()) == [(1,), (4,), (5,)]
    finally:
        m.con.close()


# A condition reading nothing but what the groups of its keys hold stays a condition on the groups: one row
# per customer, not one per order.
@pytest.mark.parametrize("build, sql", [
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.count(o).per(c) > 1).select(c.cid),
                 f"SELECT c.cid {JOINED} GROUP BY c.cid HAVING count(*) > 1", id="a-count-per-key-of-the-keys"),
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.sum(o.amount).per(c) > 30).select(c.cid, c.name),
                 f"SELECT c.cid, c.name {JOINED} GROUP BY c.cid, c.name HAVING sum(o.amount) > 30",
                 id="a-total-per-key-beside-a-value-of-the-key"),
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.prio) >= 2).select(o.prio),
                 'SELECT prio FROM "order" GROUP BY prio HAVING count(*) >= 2', id="a-count-per-value-of-the-value"),
    pytest.param(lambda m, c, o: m.where(agg.sum(o.amount).per(o.oid) > 20).select(o.prio),
                 'SELECT prio FROM "order" GROUP BY oid, prio HAVING sum(amount) > 20',
                 id="a-total-per-identity-field-beside-a-value-of-the-entity"),
])
def test_a_condition_on_the_keys_groups_stays_on_the_groups(shop, build, sql):
    m, Customer, Order = shop
    assert _answers(m, build(m, Customer.ref(), Order.ref()), sql)


# A condition on the groups reads the values of the grouped entity (a customer's score) as an item does: one
# value per group.
@pytest.mark.parametrize("build, sql", [
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.sum(o.amount).per(c) > 4 * c.score).select(c.cid),
                 f"SELECT c.cid {JOINED} GROUP BY c.cid, c.score HAVING sum(o.amount) > 4 * c.score",
                 id="a-total-above-a-value-of-the-key"),
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.count(o).per(c) < c.score).select(c.name),
                 f"SELECT c.name {JOINED} GROUP BY c.cid, c.name, c.score HAVING count(*) < c.score",
                 id="a-count-below-a-value-of-the-key-its-name-selected"),
])
def test_a_condition_on_the_groups_reads_the_values_of_the_grouped_entity(shop, build, sql):
    m, Customer, Order = shop
    assert _answers(m, build(m, Customer.ref(), Order.ref()), sql)


@pytest.mark.parametrize("build, message", [
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.count(o).where(o.customer.score > 4).per(c) > o.prio)
                 .select(o.oid),
                 r"where\(\): count\(\.\.\.\)\.per\(\.\.\.\) is compared with values of each row.*"
                 r"a window's where\(\.\.\.\) filters compare values of its row alone.*embedded query",
                 id="a-count-filtered-through-a-traversal-over-the-rows-own-variable"),
    pytest.param(lambda m, c, o: m.where(o.customer == c, agg.median(o.amount).per(c) > o.amount).select(o.oid),
                 r"where\(\): median\(\.\.\.\)\.per\(\.\.\.\) is compared with values of each row.*"
                 r"no median_over window.*embedded query",
                 id="a-median-over-the-rows-own-variable"),
    pytest.param(lambda m, c, o: m.select(c.cid, m.where(o.customer == c).select(o.oid, o.prio)),
                 r"select\(\.\.\.\) was given a query as an item, where it stands for one value of each row, but it "
                 r"selects 2 columns.*m\.where\(o\.customer == c\)\.select\(c\.id, o\.id, o\.prio\)",
                 id="a-query-of-two-columns-selected-as-a-value"),
    pytest.param(lambda m, c, o: m.where(o.amount > agg.avg(o.amount)).select(agg.count(o)),
                 r"where\(\): avg\(\.\.\.\) is compared with values of each row beside totals in select\(\).*"
                 r"m\.where\(o\.amount > avg\(o2\.amount\)\)\.select\(count\(o\)\)",
                 id="a-total-over-the-rows-beside-a-total-of-them"),
    pytest.param(lambda m, c, o: m.select(c.cid, m.where(o.customer == c, o.amount > agg.avg(o.amount))
                                          .select(agg.count(o))),
                 r"where\(\): avg\(\.\.\.\) is compared with values of each row beside totals in select\(\)",
                 id="the-same-in-an-embedded-query"),
])
def test_an_aggregate_or_query_with_no_value_per_row_is_refused(shop, build, message):
    m, Customer, Order = shop
    c, o = Customer.ref(), Order.ref()
    with pytest.raises(Exception, match=message):
        build(m, c, o).to_df()
    # The refusal is the query's alone: the next one answers.
    assert rows(m.where(c.score > 4).select(c.cid).to_df()) == [(1,), (3,)]


# A condition's total over a reference of its own beside totals in select(): the condition picks rows, and the
# items total them.
@pytest.mark.parametrize("build, sql", [
    pytest.param(lambda m, c, o, o2: m.where(o.amount > agg.avg(o2.amount)).select(agg.count(o)),
                 'SELECT count(*) FROM "order" AS o WHERE o.amount > (SELECT avg(amount) FROM "order")',
                 id="a-count-of-the-rows-above-the-average"),
    pytest.param(lambda m, c, o, o2: m.where(o.amount > agg.avg(o2.amount)).select(agg.sum(o.amount), agg.min(o.prio)),
                 'SELECT sum(o.amount), min(o.prio) FROM "order" AS o WHERE o.amount > (SELECT avg(amount) FROM "order")',
                 id="two-totals-of-the-rows-above-the-average"),
    pytest.param(lambda m, c, o, o2: m.select(c.cid, m.where(o.customer == c, o.amount > agg.avg(o2.amount))
                                              .select(agg.count(o))),
                 'SELECT c.cid, (SELECT count(*) FROM "order" AS o WHERE o.customer_id = c.cid AND o.amount > '
                 '(SELECT avg(amount) FROM "order")) FROM customer AS c',
                 id="per-customer-in-an-embedded-query"),
])
def test_a_total_over_a_reference_of_its_own_beside_totals_of_the_rows(shop, build, sql):
    m, Customer, Order = shop
    assert _answers(m, build(m, Customer.ref(), Order.ref(), Order.ref()), sql)


# Per() groups that no filter joins: a key with no rows in one group reads that group's aggregate over no rows,
# as DuckDB answers it (a count or a distinct count 0, an entropy 0, a sum NULL).
@pytest.mark.parametrize("aggregate, sql", [
    pytest.param(agg.approx_count_distinct, "approx_count_distinct(x.prio)", id="a-distinct-count"),
    pytest.param(agg.entropy, "entropy(x.prio)", id="an-entropy"),
])
def test_a_key_missing_from_a_group_reads_the_aggregate_over_no_rows(shop, aggregate, sql):
    m, Customer, Order = shop
    c, o, o2 = Customer.ref(), Order.ref(), Order.ref()
    query = m.where(o.customer == c, o2.customer == c, o2.prio > 5).select(
        c.cid, agg.count(o).per(c), aggregate(o2.prio).per(c), agg.sum(o2.amount).per(c))
    high = "x.customer_id = c.cid AND x.prio > 5"
    # The aggregate over no rows as DuckDB answers it uncorrelated: DuckDB 1.x answers a correlated scalar
    # subquery over no rows with NULL for these.
    want = _answers(m, query, f'SELECT c.cid, (SELECT count(*) FROM "order" AS x WHERE x.customer_id = c.cid), '
                              f'coalesce((SELECT {sql} FROM "order" AS x WHERE {high}), '
                              f'(SELECT {sql} FROM "order" AS x WHERE false)), '
                              f'(SELECT sum(x.amount) FROM "order" AS x WHERE {high}) FROM customer AS c '
                              f'WHERE EXISTS (SELECT 1 FROM "order" AS x WHERE x.customer_id = c.cid)')
    assert (2, 1, 0, None) in want


# --- an aggregate of a member's targets per a value of its owner ----------------------------------------------
# Each customer's friends (a relationship with many targets), counted per the customers' tier: customer 4 has no
# friends and customer 5 no tier. Joined into the query's rows for a window, the member would repeat each
# customer once per friend and drop customer 4; the answer is each customer once, as pandas groups them.
FRIENDS = [(1, 2), (1, 3), (2, 3), (3, 1), (5, 1), (5, 2), (6, 1)]
TIERS = {1: ("a", 1), 2: ("a", 2), 3: ("b", 3), 4: ("a", 6), 5: (None, 1), 6: ("c", 0)}  # cid -> (tier, level)


@pytest.fixture
def circle(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_of_a_members_targets")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:tier}")
    m.Property(f"{Customer} has {Integer:level}")
    m.Property(f"{Customer} has {String:grade}")
    friend = m.Relationship(f"{Customer} befriends {Customer:friend}")
    for cid, (tier, level) in TIERS.items():
        m.define(Customer.new(cid=cid, level=level, **({"tier": tier} if tier else {})))
    m.define(*[friend(Customer.lookup(cid=a), Customer.lookup(cid=b)) for a, b in FRIENDS])
    yield m, Customer, friend.bridge_for("Customer").table_name
    m.con.close()


def _per_tier(m, bridge, aggregate):
    """Each customer with its level and the ``aggregate`` ("count", "min", "max") of its tier's friends, in pandas."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge}").df()
    joined = customers.merge(pairs, on="cid", how="left")
    totals = joined.groupby("tier", dropna=False)["friend"].agg(aggregate).rename("v").reset_index()
    return customers.merge(totals, on="tier", how="left")


# (the condition over c, the aggregate in pandas, the condition over the frame)
MEMBER_TARGETS = [
    pytest.param(lambda c: agg.count(c.friend).per(c.tier) > 1, "count", lambda f: f.v > 1, id="count-above-one"),
    pytest.param(lambda c: 2 <= agg.count(c.friend).per(c.tier), "count", lambda f: f.v >= 2, id="count-on-the-right"),
    pytest.param(lambda c: agg.count(c.friend).per(c.tier) > c.level, "count", lambda f: f.v > f.level,
                 id="count-above-the-rows-level"),
    pytest.param(lambda c: agg.max(c.friend).per(c.tier) == 3, "max", lambda f: f.v == 3, id="max"),
    pytest.param(lambda c: agg.min(c.friend).per(c.tier) < c.level, "min", lambda f: f.v < f.level,
                 id="min-below-the-rows-level"),
    pytest.param(lambda c: agg.count(c.friend).where(c.level < 3).per(c.tier) >= 2, "count of the low",
                 lambda f: f.v >= 2, id="count-under-a-filter-of-the-rows-values"),
]


@pytest.mark.parametrize("written", ["a reference", "the concept"])
@pytest.mark.parametrize("condition, aggregate, holds", MEMBER_TARGETS)
def test_an_aggregate_of_a_members_targets_per_a_value_keeps_each_row_once(circle, condition, aggregate, holds,
                                                                            written):
    m, Customer, bridge = circle
    c = Customer.ref() if written == "a reference" else Customer
    query = m.where(condition(c)).select(c.cid, c.level)

    def want():
        if aggregate == "count of the low":
            customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
            low = m.con.execute(f"SELECT c.tier, count(*) AS v FROM customer c JOIN {bridge} b ON b.source_id = c.cid "
                                "WHERE c.level < 3 GROUP BY c.tier").df()
            frame = customers.merge(low, on="tier", how="left").fillna({"v": 0})
        else:
            frame = _per_tier(m, bridge, aggregate)
        return sorted((int(r.cid), int(r.level)) for r in frame[holds(frame)].itertuples())

    before = want()
    assert before
    assert sorted(map(tuple, query.to_df().values.tolist())) == before, query.to_sql()
    # Customer 1 drops its friends, customers 3 and 4 make new ones: the tiers' friends move.
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {bridge} VALUES (3, 2), (3, 4), (4, 5)")
    assert sorted(map(tuple, query.to_df().values.tolist())) == want()


def test_a_rule_over_an_aggregate_of_a_members_targets_per_a_value_follows_a_write(circle):
    m, Customer, bridge = circle
    c, s = Customer.ref(), Customer.ref()
    m.where(agg.count(c.friend).per(c.tier) > 2).define(c.grade("busy"))
    busy = m.where(s.grade == "busy").select(s.cid)

    def want():
        frame = _per_tier(m, bridge, "count")
        return sorted(int(cid) for cid in frame[frame.v > 2].cid)

    assert sorted(busy.to_df()["cid"].tolist()) == want() == [1, 2, 4]
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 1")
    assert sorted(busy.to_df()["cid"].tolist()) == want() == []


def test_an_average_of_a_members_targets_per_a_value_is_refused(circle):
    m, Customer, _bridge = circle
    c = Customer.ref()
    with pytest.raises(Exception, match=r"where\(\): avg\(\.\.\.\)\.per\(\.\.\.\) over a member's targets .* "
                                        r"sum\(\.\.\.\)\.per\(\.\.\.\) / count\(\.\.\.\)\.per\(\.\.\.\)"):
        m.where(agg.avg(c.friend).per(c.tier) > 1).select(c.cid).to_df()
    assert len(m.where(agg.count(c.friend).per(c.tier) > 1).select(c.cid).to_df()) == 4  # the next query answers


# --- an aggregate of what each customer reaches through a member, per the customer or per a value of it --------
# Customer 4 reaches nothing: its count is 0 (a condition `< 1` holds of it) and its sum, min and max have no
# value. A sum of the friends' levels per tier totals each customer's own friends, then its tier's customers.
def _reached(m, bridge, key, aggregate, value):
    """Each customer with its level and the ``aggregate`` of the ``value`` ("friend": the friend's id, "level":
    its level) of its ``key``'s group ("cid" or "tier") over the customers' friends, in pandas."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT b.source_id AS cid, b.target_id AS friend, t.level AS reached FROM {bridge} AS b "
                          "JOIN customer AS t ON t.cid = b.target_id").df()
    joined = customers.merge(pairs, on="cid", how="left")
    column = joined.groupby(key, dropna=False)["friend" if value == "friend" else "reached"]
    totals = (column.agg(lambda s: s.sum(min_count=1)) if aggregate == "sum" else column.agg(aggregate)).rename("v")
    return customers.merge(totals.reset_index(), on=key, how="left")


# (the condition over c, the key, the aggregate in pandas, what it aggregates, the condition over the frame)
REACHED = [
    pytest.param(lambda c: agg.count(c.friend).per(c) < 1, "cid", "count", "friend", lambda f: f.v < 1,
                 id="count-per-the-customer-below-one"),
    pytest.param(lambda c: agg.count(c.friend).per(c.cid) == 0, "cid", "count", "friend", lambda f: f.v == 0,
                 id="count-per-the-key-field-zero"),
    pytest.param(lambda c: agg.count(c.friend).per(c) > 1, "cid", "count", "friend", lambda f: f.v > 1,
                 id="count-per-the-customer-above-one"),
    pytest.param(lambda c: agg.count(c.friend).per(c) < c.level, "cid", "count", "friend", lambda f: f.v < f.level,
                 id="count-per-the-customer-below-its-level"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c) > 2, "cid", "sum", "level", lambda f: f.v > 2,
                 id="sum-of-the-friends-levels-per-the-customer"),
    pytest.param(lambda c: agg.min(c.friend.level).per(c.cid) < 2, "cid", "min", "level", lambda f: f.v < 2,
                 id="min-of-the-friends-levels-per-the-key-field"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c.tier) > 1, "tier", "sum", "level", lambda f: f.v > 1,
                 id="sum-of-the-friends-levels-per-tier"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c.tier) > c.level, "tier", "sum", "level",
                 lambda f: f.v > f.level, id="sum-per-tier-above-the-rows-level"),
    pytest.param(lambda c: agg.count(c.friend.level).per(c.tier) == 2, "tier", "count", "level", lambda f: f.v == 2,
                 id="count-of-the-friends-levels-per-tier"),
    pytest.param(lambda c: agg.max(c.friend.level).per(c.tier) == 3, "tier", "max", "level", lambda f: f.v == 3,
                 id="max-of-the-friends-levels-per-tier"),
]


@pytest.mark.parametrize("written", ["a reference", "the concept"])
@pytest.mark.parametrize("condition, key, aggregate, value, holds", REACHED)
def test_an_aggregate_of_what_each_row_reaches_per_it_or_a_value_of_it(circle, condition, key, aggregate, value,
                                                                       holds, written):
    m, Customer, bridge = circle
    c = Customer.ref() if written == "a reference" else Customer
    query = m.where(condition(c)).select(c.cid)

    def want():
        frame = _reached(m, bridge, key, aggregate, value)
        return sorted(int(cid) for cid in frame[holds(frame)].cid)

    assert sorted(query.to_df()["cid"].tolist()) == want(), query.to_sql()
    # Customer 1 drops its friends, customers 3 and 4 make new ones, customer 2 moves up.
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {bridge} VALUES (3, 2), (3, 4), (4, 5)")
    m.con.execute("UPDATE customer SET level = 5 WHERE cid = 2")
    assert sorted(query.to_df()["cid"].tolist()) == want(), query.to_sql()


@pytest.mark.parametrize("condition, key, aggregate, value, holds", [
    pytest.param(lambda c: agg.count(c.friend).per(c) == 0, "cid", "count", "friend", lambda f: f.v == 0,
                 id="no-friends"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c.tier) > 3, "tier", "sum", "level", lambda f: f.v > 3,
                 id="a-tier-of-high-friends"),
])
def test_a_rule_over_an_aggregate_of_what_each_row_reaches_follows_a_write(circle, condition, key, aggregate, value,
                                                                           holds):
    m, Customer, bridge = circle
    c, s = Customer.ref(), Customer.ref()
    m.where(condition(c)).define(c.grade("marked"))
    marked = m.where(s.grade == "marked").select(s.cid)

    def want():
        frame = _reached(m, bridge, key, aggregate, value)
        return sorted(int(cid) for cid in frame[holds(frame)].cid)

    assert sorted(marked.to_df()["cid"].tolist()) == want() != []
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id IN (1, 5)")
    m.con.execute(f"INSERT INTO {bridge} VALUES (4, 3)")
    assert sorted(marked.to_df()["cid"].tolist()) == want()


@pytest.mark.parametrize("build, message", [
    pytest.param(lambda c: agg.avg(c.friend.level).per(c.tier) > 1, r"where\(\): avg\(\.\.\.\)\.per\(\.\.\.\) over "
                 r"what each row reaches .*embedded query.*sum\(\.\.\.\)\.per\(\.\.\.\) / count", id="an-average"),
    pytest.param(lambda c: agg.median(c.friend.level).per(c.tier) > 1, r"where\(\): median\(\.\.\.\)\.per\(\.\.\.\) "
                 r"over what each row reaches .*embedded query", id="a-median"),
])
def test_an_aggregate_of_what_each_row_reaches_per_a_value_with_no_total_of_totals_is_refused(circle, build, message):
    m, Customer, _bridge = circle
    c = Customer.ref()
    with pytest.raises(Exception, match=message):
        m.where(build(c)).select(c.cid).to_df()
    assert sorted(m.where(agg.sum(c.friend.level).per(c.tier) > 1).select(c.cid).to_df()["cid"]) == [1, 2, 4, 5]


# --- a condition on an aggregate of a member's targets per a value, the groups of that value selected --------
# m.where(count(c.friend).per(c.tier) < 1).select(c.tier) keeps the tiers whose customers have no friends: the
# friends are the aggregate's own rows, never joined to the tiers' customers (which would drop the customers
# without friends, and with them a tier whose customers all have none, and count each customer once per friend
# beside it). A tier no customer has is no row. Once customer 6 drops its friend, tier "c" has none.
def _tiers(m, bridge, aggregate, value, low=False):
    """Per tier (the missing one among them): ``v``, the ``aggregate`` of its customers' friends ("friend": the
    friend's id, "level": its level; ``low``: of the customers below level 3 alone), and ``n``, its number of
    customers, in pandas."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT b.source_id AS cid, b.target_id AS friend, t.level AS reached FROM {bridge} AS b "
                          "JOIN customer AS t ON t.cid = b.target_id").df()
    joined = customers.merge(pairs, on="cid", how="left")
    if low:
        joined.loc[joined.level >= 3, ["friend", "reached"]] = None
    column = joined.groupby("tier", dropna=False)["friend" if value == "friend" else "reached"]
    totals = column.agg(lambda s: s.sum(min_count=1)) if aggregate == "sum" else column.agg(aggregate)
    sizes = customers.groupby("tier", dropna=False)["cid"].count()
    return totals.rename("v").to_frame().join(sizes.rename("n")).reset_index()


# (the condition over c, whether the customers per tier are selected beside the tier, the aggregate in pandas,
# what it aggregates, whether of the customers below level 3 alone, the condition over the frame)
TIER_GROUPS = [
    pytest.param(lambda c: agg.count(c.friend).per(c.tier) < 1, False, "count", "friend", False, lambda f: f.v < 1,
                 id="count-below-one"),
    pytest.param(lambda c: agg.count(c.friend).per(c.tier) == 0, False, "count", "friend", False, lambda f: f.v == 0,
                 id="count-zero"),
    pytest.param(lambda c: 2 > agg.count(c.friend).per(c.tier), True, "count", "friend", False, lambda f: f.v < 2,
                 id="count-on-the-right-beside-the-customers"),
    pytest.param(lambda c: agg.count(c.friend.level).per(c.tier) < 1, False, "count", "level", False,
                 lambda f: f.v < 1, id="count-of-the-friends-levels"),
    pytest.param(lambda c: agg.count(c.friend.level).per(c.tier) <= 1, True, "count", "level", False,
                 lambda f: f.v <= 1, id="count-of-the-friends-levels-beside-the-customers"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c.tier) < 4, False, "sum", "level", False,
                 lambda f: f.v < 4, id="sum-of-the-friends-levels"),
    pytest.param(lambda c: agg.count(c.friend).where(c.level < 3).per(c.tier) < 1, False, "count", "friend", True,
                 lambda f: f.v < 1, id="count-under-a-filter-of-the-rows-values"),
    pytest.param(lambda c: agg.sum(c.friend.level).per(c.tier) > 1, True, "sum", "level", False, lambda f: f.v > 1,
                 id="sum-beside-the-customers"),
    pytest.param(lambda c: agg.min(c.friend.level).per(c.tier) < 2, True, "min", "level", False, lambda f: f.v < 2,
                 id="min-beside-the-customers"),
    pytest.param(lambda c: agg.max(c.friend.level).per(c.tier) >= 1, False, "max", "level", False,
                 lambda f: f.v >= 1, id="max"),
]


def _tier_rows(frame, counted):
    return sorted(((None if not isinstance(r.tier, str) else r.tier,) + ((int(r.n),) if counted else ())
                   for r in frame.itertuples()), key=repr)


@pytest.mark.parametrize("written", ["a reference", "the concept"])
@pytest.mark.parametrize("condition, counted, aggregate, value, low, holds", TIER_GROUPS)
def test_a_condition_on_an_aggregate_of_a_members_targets_per_the_selected_value(circle, condition, counted,
                                                                                 aggregate, value, low, holds,
                                                                                 written):
    m, Customer, bridge = circle
    c = Customer.ref() if written == "a reference" else Customer
    items = [c.tier, agg.count(c).per(c.tier)] if counted else [c.tier]
    query = m.where(condition(c)).select(*items)

    def want():
        frame = _tiers(m, bridge, aggregate, value, low)
        return _tier_rows(frame[holds(frame)], counted)

    assert rows(query.to_df()) == want(), query.to_sql()
    # Customer 6 drops its friend (tier "c" has none left), customer 4 makes one, customer 2 moves up.
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 6")
    m.con.execute(f"INSERT INTO {bridge} VALUES (4, 5)")
    m.con.execute("UPDATE customer SET level = 4 WHERE cid = 2")
    assert rows(query.to_df()) == want(), query.to_sql()


@pytest.mark.parametrize("condition, low, before, after", [
    pytest.param(lambda c: agg.count(c.friend).per(c.tier) < 1, False, [], [("b",), ("c",)], id="count"),
    pytest.param(lambda c: agg.count(c.friend).where(c.level < 3).per(c.tier) < 1, True, [("b",)], [("b",), ("c",)],
                 id="count-under-a-filter-of-the-rows-values"),
    pytest.param(lambda c: agg.count(c.friend.level).per(c.tier) < 1, False, [], [("b",), ("c",)],
                 id="count-of-the-friends-levels"),
])
def test_a_rule_whose_body_keeps_the_values_of_no_targets_follows_a_write(circle, condition, low, before, after):
    m, Customer, bridge = circle
    Quiet = m.Concept("QuietTier", identify_by={"name": String})
    c, q = Customer.ref(), Quiet.ref()
    m.where(condition(c)).define(Quiet.new(name=c.tier))
    quiet = m.select(q.name)

    def want():
        frame = _tiers(m, bridge, "count", "friend", low)
        return _tier_rows(frame[frame.v < 1].dropna(subset=["tier"]), False)

    assert rows(quiet.to_df()) == want() == before
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id IN (3, 6)")
    assert rows(quiet.to_df()) == want() == after
