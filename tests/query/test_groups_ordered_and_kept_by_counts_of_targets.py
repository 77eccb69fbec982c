"""Queries grouping customers by tier that order by a count of each tier's friendships, or keep the customers
whose own count (per a key other than the tier) passes a condition.

Ordered (``order_by()``, ``top()``, ``bottom()``) by the count, every tier stays, the one whose customers
reach no one counting 0, and the rows come in the count's order; the items beside it count each customer once.
So with a sum, min or max of the friends' levels, whether the sort key and the item are one object or a copy
each: the tier without friends has no value and comes last.
Kept by a count per the customer (or its identity, or its level) beside items aggregated without keys of their
own (``select(c.tier, count(c))``), the items group by the tier as they do without the condition: each tier
once, with the customers that pass.

Customers 1-6: tier "a" (1, 2), "b" (3, 4), "c" (6) and one without a tier (5). Customer 1 befriends 2 and 3,
2 befriends 3, 6 and 5 befriend 1: tier "a" has 3 friendships, "b" none, "c" and the missing tier one each.
Each answer is compared with pandas over the model's tables, then again after a write through ``m.con``
(customers 3 and 4 of tier "b" take a friend each, customer 6 of tier "c" drops hers).
"""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from customer_circle import circle as customer_circle
from answer_rows import norm_value, rows


@pytest.fixture
def circle(sovra_extension_path):
    yield from customer_circle("groups_ordered_and_kept_by_counts_of_targets")


def _write(m, bridge):
    m.con.execute(f"INSERT INTO {bridge} VALUES (3, 4), (4, 5)")
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 6")


def _customers(m, bridge):
    """Each customer (cid, tier, level) with its number of friendships (friends)."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge} "
                          "WHERE target_id IS NOT NULL").df()
    friends = pairs.groupby("cid").friend.count().rename("friends").reset_index()
    customers = customers.merge(friends, on="cid", how="left")
    return customers.assign(friends=customers.friends.fillna(0).astype("int64"))


def _tiers(m, bridge):
    """Each tier (the missing one too) with its friendships (n) and customers."""
    grouped = _customers(m, bridge).groupby("tier", dropna=False)
    return grouped.agg(n=("friends", "sum"), customers=("cid", "count")).reset_index()


# The count of each tier's friendships, as the member and as the relationship call.
READINGS = {
    "member": lambda c, f: agg.count(c.friend),
    "call": lambda c, f: agg.count(f).where(c.friend(f)),
}

# (the order or limit over the count, the tiers it keeps: all (None) or the first k, and whether the first
# are those of the most friendships). No two tiers tie where a limit cuts, before the write or after it.
ORDERS = [
    pytest.param(lambda key: agg.order_by(agg.desc(key)), None, True, id="order-desc"),
    pytest.param(lambda key: agg.order_by(agg.asc(key)), None, False, id="order-asc"),
    pytest.param(lambda key: agg.top(1, agg.desc(key)), 1, True, id="top-desc"),
    pytest.param(lambda key: agg.top(3, agg.asc(key)), 3, False, id="top-asc"),
    pytest.param(lambda key: agg.bottom(1, agg.desc(key)), 1, False, id="bottom-desc"),
    pytest.param(lambda key: agg.bottom(3, agg.asc(key)), 3, True, id="bottom-asc"),
]

# (the reading of the count, what the query selects beside the tier: the count n, the tier's customers, and
# the columns in pandas)
BESIDE = [
    pytest.param("member", lambda n, c: [n], ["tier", "n"], id="member-the-count"),
    pytest.param("member", lambda n, c: [n, agg.count(c)], ["tier", "n", "customers"],
                 id="member-the-count-and-customers"),
    pytest.param("member", lambda n, c: [agg.count(c)], ["tier", "customers"], id="member-the-customers"),
    pytest.param("member", lambda n, c: [], ["tier"], id="member-the-tier-alone"),
    pytest.param("call", lambda n, c: [n], ["tier", "n"], id="call-the-count"),
    pytest.param("call", lambda n, c: [n, agg.count(c)], ["tier", "n", "customers"],
                 id="call-the-count-and-customers"),
    pytest.param("call", lambda n, c: [agg.count(c)], ["tier", "customers"], id="call-the-customers"),
    pytest.param("call", lambda n, c: [], ["tier"], id="call-the-tier-alone"),
]


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("order, kept, most_first", ORDERS)
@pytest.mark.parametrize("reading, beside, columns", BESIDE)
def test_ordered_by_a_count_of_targets_every_tier_stays_in_its_order(circle, bound, reading, order, kept,
                                                                     most_first, beside, columns):
    """Ordered by the tiers' count of friendships, the answer holds the tiers a tier of none counts 0 in,
    each once, in the count's order, the customers beside it counted once each."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    count = READINGS[reading](c, f)
    value = n if bound else count
    query = m.where(*([n == count] if bound else []), order(value)).select(c.tier, *beside(value, c))

    def want():
        tiers = _tiers(m, bridge).sort_values("n", ascending=not most_first, kind="stable")
        if kept is not None:
            ranked = list(tiers.n)
            assert kept >= len(ranked) or ranked[kept - 1] != ranked[kept], "a tie where the limit cuts"
            tiers = tiers.head(kept)
        return tiers

    for write in (False, True):
        if write:
            _write(m, bridge)
        got, expected = query.to_df(), want()
        assert rows(got) == rows(expected[columns]), query.to_sql()
        # The rows come in the count's order (tiers of one count in any order among themselves).
        counts = dict(zip((norm_value(t) for t in expected.tier), expected.n))
        ordered = [counts[norm_value(t)] for t in got.iloc[:, 0]]
        assert ordered == sorted(ordered, reverse=most_first), query.to_sql()


# A measure of the levels of each tier's friends, as the member and as the relationship call.
LEVELS = {
    "member": lambda c, f, measure: measure(c.friend.level),
    "call": lambda c, f, measure: measure(f.level).where(c.friend(f)),
}

# The measures, and the same in pandas.
MEASURES = [
    pytest.param(agg.sum, "sum", id="sum"),
    pytest.param(agg.min, "min", id="min"),
    pytest.param(agg.max, "max", id="max"),
]

# As ORDERS, for the measures: a tier without friends has none, the last in either direction (NULLS LAST), and
# no two tiers tie where a limit cuts.
MEASURE_ORDERS = [
    pytest.param(lambda key: agg.order_by(agg.desc(key)), None, True, id="order-desc"),
    pytest.param(lambda key: agg.order_by(agg.asc(key)), None, False, id="order-asc"),
    pytest.param(lambda key: agg.top(1, agg.desc(key)), 1, True, id="top-desc"),
    pytest.param(lambda key: agg.top(3, agg.asc(key)), 3, False, id="top-asc"),
    pytest.param(lambda key: agg.bottom(2, agg.desc(key)), 2, False, id="bottom-desc"),
    pytest.param(lambda key: agg.bottom(3, agg.asc(key)), 3, True, id="bottom-asc"),
]

# (how the sort key and the item name the measure: one object for both, a copy each, or a variable bound to
# it, which keeps the tiers the measure has a value for; what the query selects beside the tier; the columns in
# pandas)
NAMED = [
    pytest.param("one-object", lambda v, c: [v], ["tier", "value"], id="one-object-the-measure"),
    pytest.param("copies", lambda v, c: [v], ["tier", "value"], id="copies-the-measure"),
    pytest.param("bound", lambda v, c: [v], ["tier", "value"], id="bound-the-measure"),
    pytest.param("copies", lambda v, c: [v, agg.count(c)], ["tier", "value", "customers"],
                 id="copies-the-measure-and-customers"),
    pytest.param("copies", lambda v, c: [agg.count(c)], ["tier", "customers"], id="copies-the-customers"),
    pytest.param("copies", lambda v, c: [], ["tier"], id="copies-the-tier-alone"),
]


def _levels_per_tier(m, bridge, measure):
    """Each tier (the missing one too) with the measure of its friends' levels (value, missing without
    friends) and its customers."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge} "
                          "WHERE target_id IS NOT NULL").df()
    targets = customers[["cid", "level"]].rename(columns={"cid": "friend", "level": "reached"})
    reached = pairs.merge(targets, on="friend").merge(customers[["cid", "tier"]], on="cid")
    values = reached.groupby("tier", dropna=False).reached.agg(measure).rename("value").reset_index()
    tiers = customers.groupby("tier", dropna=False).agg(customers=("cid", "count")).reset_index()
    return tiers.merge(values, on="tier", how="left")


@pytest.mark.parametrize("order, kept, most_first", MEASURE_ORDERS)
@pytest.mark.parametrize("measure, pandas_measure", MEASURES)
@pytest.mark.parametrize("reading", sorted(LEVELS))
@pytest.mark.parametrize("named, beside, columns", NAMED)
def test_ordered_by_a_measure_of_targets_every_tier_stays_in_its_order(circle, order, kept, most_first, measure,
                                                                       pandas_measure, reading, named, beside,
                                                                       columns):
    """Ordered by a sum, min or max of the tiers' friends' levels, the sort key and the item naming it by one
    object or by a copy each: every tier stays (one without friends has no value), each once, in the
    measure's order, the customers beside it counted once each; by a bound variable, the tiers with a value."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    value = LEVELS[reading](c, f, measure)
    key, item = {"one-object": (value, value), "copies": (value, LEVELS[reading](c, f, measure)),
                 "bound": (n, n)}[named]
    query = m.where(*([n == value] if named == "bound" else []), order(key)).select(c.tier, *beside(item, c))

    def want():
        tiers = _levels_per_tier(m, bridge, pandas_measure).sort_values(
            "value", ascending=not most_first, kind="stable", na_position="last")
        if named == "bound":
            tiers = tiers[tiers.value.notna()]
        if kept is not None:
            ranked = list(tiers.value)
            assert kept >= len(ranked) or ranked[kept - 1] != ranked[kept], "a tie where the limit cuts"
            tiers = tiers.head(kept)
        return tiers

    for write in (False, True):
        if write:
            _write(m, bridge)
        got, expected = query.to_df(), want()
        assert rows(got) == rows(expected[columns]), query.to_sql()
        # The rows come in the measure's order, the tiers without a value last.
        values = dict(zip((norm_value(t) for t in expected.tier), (norm_value(v) for v in expected.value)))
        ordered = [values[norm_value(t)] for t in got.iloc[:, 0]]
        present = [v for v in ordered if v is not None]
        assert ordered == present + [None] * (len(ordered) - len(present)), query.to_sql()
        assert present == sorted(present, reverse=most_first), query.to_sql()


# The keys of each customer's count of friends other than the tier, and the customers' column pandas groups
# that count by.
KEYS = {
    "per-customer": (lambda c: [c], "cid"),
    "per-customer-id": (lambda c: [c.cid], "cid"),
    "per-level": (lambda c: [c.level], "level"),
}

# (the condition on the count, the same in pandas)
HOLDS = [
    pytest.param(lambda k: k < 1, lambda n: n < 1, id="below-one"),
    pytest.param(lambda k: k == 1, lambda n: n == 1, id="one"),
    pytest.param(lambda k: k >= 2, lambda n: n >= 2, id="at-least-two"),
]

# (the items beside the tier, aggregated without keys of their own; the same in pandas)
ITEMS = [
    pytest.param(lambda c: [agg.count(c)], {"customers": ("cid", "count")}, id="a-count"),
    pytest.param(lambda c: [agg.sum(c.level)], {"levels": ("level", "sum")}, id="a-sum"),
    pytest.param(lambda c: [agg.count(c), agg.max(c.level)], {"customers": ("cid", "count"),
                                                              "top": ("level", "max")}, id="a-count-and-a-max"),
]


def _kept_per_tier(m, bridge, column, holds, measures):
    """The customers whose group of ``column`` has friendships that hold, grouped per tier."""
    customers = _customers(m, bridge)
    counts = customers.groupby(column, dropna=False).friends.sum().rename("n").reset_index()
    kept = customers.merge(counts, on=column, how="left")
    kept = kept[holds(kept.n)]
    return kept.groupby("tier", dropna=False).agg(**measures).reset_index()


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("reading", sorted(READINGS))
@pytest.mark.parametrize("key", sorted(KEYS))
@pytest.mark.parametrize("condition, holds", HOLDS)
@pytest.mark.parametrize("items, measures", ITEMS)
def test_a_condition_per_other_keys_keeps_customers_the_tiers_count_once(circle, bound, reading, key, condition,
                                                                         holds, items, measures):
    """A count of each customer's friends per the customer, its identity or its level, compared in a
    condition beside the tier and aggregates without per(): one row per tier, over the customers that pass."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    per, column = KEYS[key]
    count = READINGS[reading](c, f).per(*per(c))
    query = (m.where(n == count, condition(n)) if bound else m.where(condition(count))).select(c.tier, *items(c))

    for write in (False, True):
        if write:
            _write(m, bridge)
        assert rows(query.to_df()) == rows(_kept_per_tier(m, bridge, column, holds, measures)), query.to_sql()


@pytest.mark.parametrize("key", sorted(KEYS))
def test_a_rule_counting_per_tier_the_customers_a_condition_keeps(circle, key):
    """A rule's head counting the customers of its body per tier, without per(), its condition on each
    customer's count per another key: each tier once, with the customers kept, after a write too."""
    m, Customer, bridge = circle
    Quiet = m.Concept("QuietTier", identify_by={"name": String})
    m.Property(f"{Quiet} has {Integer:quiet}")
    c, q = Customer.ref(), Quiet.ref()
    per, column = KEYS[key]
    m.where(agg.count(c.friend).per(*per(c)) < 1).define(Quiet.new(name=c.tier, quiet=agg.count(c)))
    quiet = m.select(q.name, q.quiet)

    for write in (False, True):
        if write:
            _write(m, bridge)
        tiers = _kept_per_tier(m, bridge, column, lambda n: n < 1, {"customers": ("cid", "count")})
        assert rows(quiet.to_df()) == [r for r in rows(tiers) if r[0] is not None]
