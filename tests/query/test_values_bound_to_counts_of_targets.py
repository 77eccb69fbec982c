"""A value variable equated with a count of what each row reaches per a key (``n == count(c.friend)
.per(c.tier)``) means the count written in its place: the count is over the key's group, a group whose rows
reach nothing counts 0, and the rows the query groups are not joined to the targets counted, so an aggregate
beside it still counts each customer once.

Customers 1-6: tier "a" (1, 2), "b" (3, 4), "c" (6) and one without a tier (5). Customer 1 befriends 2 and 3,
2 befriends 3, 6 and 5 befriend 1: tier "a" has 3 friendships, "b" none, "c" and the missing tier one each.
Each query is written with the bound value and with the count in its place, the count read as the member
(``count(c.friend)``) and as the relationship call (``count(f).where(c.friend(f))``); each answer is compared
with pandas over the model's tables, then again after a write through ``m.con`` (customer 4 of tier "b" takes
a friend, customer 2 drops hers).
"""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from customer_circle import circle as customer_circle
from answer_rows import rows


@pytest.fixture
def circle(sovra_extension_path):
    yield from customer_circle("values_bound_to_counts_of_targets")


def _frames(m, bridge):
    """The customers, and each customer's friendships with the friend's level."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge} "
                          "WHERE target_id IS NOT NULL").df()
    levels = customers[["cid", "level"]].rename(columns={"cid": "friend", "level": "reached"})
    return customers, pairs.merge(levels, on="friend", how="left")


def _customers(m, bridge):
    """Each customer with its tier's number of friendships (n), customers and sum of levels."""
    customers, pairs = _frames(m, bridge)
    joined = customers.merge(pairs, on="cid", how="left")
    groups = joined.groupby("tier", dropna=False).agg(n=("friend", "count")).reset_index()
    groups = groups.merge(customers.groupby("tier", dropna=False).agg(customers=("cid", "count"),
                                                                      levels=("level", "sum")).reset_index(),
                          on="tier")
    return customers.merge(groups, on="tier", how="left")


def _kept(m, bridge, key, measure, holds, narrowed=None):
    """The customers the query keeps: among those its other condition keeps (``narrowed``), each with the
    ``measure`` of its friendships ("count" of them, or "sum", "min", "max" of the friends' levels) over the
    customers sharing its ``key`` column (None: over all of them), those whose value ``holds``."""
    customers, pairs = _frames(m, bridge)
    if narrowed is not None:
        customers = customers[narrowed(customers)]
    joined = customers.merge(pairs, on="cid", how="left")
    column = "friend" if measure == "count" else "reached"

    def total(values):
        return values.sum(min_count=1) if measure == "sum" else getattr(values, measure)()

    if key is None:
        customers = customers.assign(n=total(joined[column]) if len(joined) else None)
    else:
        values = total(joined.groupby(key, dropna=False)[column]).rename("n").reset_index()
        customers = customers.merge(values, on=key, how="left")
    return customers[holds(customers.n.astype("float"))]


def _per_tier(kept):
    """The kept customers' tiers, with the number of those customers and the sum of their levels."""
    return kept.groupby("tier", dropna=False).agg(customers=("cid", "count"), levels=("level", "sum")).reset_index()


# The keys a count of each customer's friends is per, and the customers' column pandas groups them by: a
# value of theirs, or the customer itself (or its identity), which groups each customer alone.
KEYS = {
    "per-tier": (lambda c: [c.tier], "tier"),
    "per-customer": (lambda c: [c], "cid"),
    "per-customer-id": (lambda c: [c.cid], "cid"),
    "per-level": (lambda c: [c.level], "level"),
}

# The count of each customer's friends per the key's group, as the member and as the relationship call.
READINGS = {
    "member": lambda c, f, per: agg.count(c.friend).per(*per),
    "call": lambda c, f, per: agg.count(f).where(c.friend(f)).per(*per),
}

# (the condition on the count, the same in pandas)
HOLDS = [
    pytest.param(lambda k: k < 1, lambda n: n < 1, id="below-one"),
    pytest.param(lambda k: k == 1, lambda n: n == 1, id="one"),
    pytest.param(lambda k: k > 1, lambda n: n > 1, id="above-one"),
]

# (what the query selects over the customer c, the same columns in pandas, one row per tier or per customer)
BESIDE = [
    pytest.param(lambda c: (c.tier, agg.count(c).per(c.tier)), ["tier", "customers"], True, id="beside-a-count"),
    pytest.param(lambda c: (c.tier, agg.sum(c.level).per(c.tier)), ["tier", "levels"], True, id="beside-a-sum"),
    pytest.param(lambda c: (c.cid, c.tier), ["cid", "tier"], False, id="alone"),
]


def _writes(m, bridge):
    m.con.execute(f"INSERT INTO {bridge} VALUES (4, 6)")
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 2")


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("reading", sorted(READINGS))
@pytest.mark.parametrize("key", sorted(KEYS))
@pytest.mark.parametrize("condition, holds", HOLDS)
@pytest.mark.parametrize("items, columns, per_tier", BESIDE)
def test_a_condition_on_a_bound_count_of_targets_keeps_the_groups_of_none(circle, bound, reading, key, condition,
                                                                         holds, items, columns, per_tier):
    """Per a key other than the tier the items group by, the count keeps the customers whose key's group
    passes, and the items group those: one row per tier, counting the kept customers once each."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    per, column = KEYS[key]
    count = READINGS[reading](c, f, per(c))
    query = (m.where(n == count, condition(n)) if bound else m.where(condition(count))).select(*items(c))

    def want():
        kept = _kept(m, bridge, column, "count", holds)
        return rows(_per_tier(kept)[columns] if per_tier else kept[columns])

    assert rows(query.to_df()) == want(), query.to_sql()
    _writes(m, bridge)
    assert rows(query.to_df()) == want(), query.to_sql()


# (an aggregate of each customer's friends as the member or the relationship call, its measure in pandas, the
# condition on it and the same in pandas)
MEASURES = [
    pytest.param(lambda c, f: agg.count(c.friend), "count", lambda k: k < 1, lambda n: n < 1, id="count-below-one"),
    pytest.param(lambda c, f: agg.count(f).where(c.friend(f)), "count", lambda k: k >= 2, lambda n: n >= 2,
                 id="call-count-at-least-two"),
    pytest.param(lambda c, f: agg.sum(c.friend.level), "sum", lambda k: k >= 3, lambda n: n >= 3,
                 id="sum-at-least-three"),
    pytest.param(lambda c, f: agg.sum(f.level).where(c.friend(f)), "sum", lambda k: k < 4, lambda n: n < 4,
                 id="call-sum-below-four"),
    pytest.param(lambda c, f: agg.max(c.friend.level), "max", lambda k: k > 2, lambda n: n > 2,
                 id="max-above-two"),
    pytest.param(lambda c, f: agg.min(f.level).where(c.friend(f)), "min", lambda k: k == 1, lambda n: n == 1,
                 id="call-min-one"),
]


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("key", sorted(KEYS) + ["no-per"])
@pytest.mark.parametrize("narrowed", [False, True], ids=["all-customers", "levels-above-one"])
@pytest.mark.parametrize("aggregate, measure, condition, holds", MEASURES)
def test_a_condition_on_an_aggregate_of_targets_beside_items_per_their_keys(circle, bound, key, narrowed,
                                                                            aggregate, measure, condition, holds):
    """Beside items aggregated per the tier, a count, sum, minimum or maximum of the friends compared in a
    condition keeps the customers whose group of its keys passes; without per() it is the total over the
    query's rows (those the other condition keeps), and either all of them stay or none."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    per, column = KEYS[key] if key != "no-per" else (lambda c: [], None)
    value = aggregate(c, f)
    value = value.per(*per(c)) if per(c) else value
    others = [c.level > 1] if narrowed else []
    conditions = [n == value, condition(n)] if bound else [condition(value)]
    query = m.where(*others, *conditions).select(c.tier, agg.count(c).per(c.tier))

    def want():
        kept = _kept(m, bridge, column, measure, holds, (lambda df: df.level > 1) if narrowed else None)
        return rows(_per_tier(kept)[["tier", "customers"]])

    assert rows(query.to_df()) == want(), query.to_sql()
    _writes(m, bridge)
    assert rows(query.to_df()) == want(), query.to_sql()


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("reading", sorted(READINGS))
def test_a_bound_count_of_targets_selected_beside_a_count_is_each_tiers(circle, bound, reading):
    """Selected, the bound count is the tier's, 0 for tier "b", and the count beside it counts each customer
    of the tier once."""
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    count = READINGS[reading](c, f, [c.tier])
    if bound:
        query = m.where(n == count).select(c.tier, n, agg.count(c).per(c.tier))
    else:
        query = m.select(c.tier, count, agg.count(c).per(c.tier))

    def want():
        return rows(_customers(m, bridge)[["tier", "n", "customers"]].drop_duplicates())

    assert rows(query.to_df()) == want(), query.to_sql()
    _writes(m, bridge)
    assert rows(query.to_df()) == want(), query.to_sql()


# (a count of each customer's friends, the item beside it and its column in pandas: the count's group)
SELECTED = [
    pytest.param(lambda c, f: agg.count(c.friend), lambda c: c.tier, "tier", id="no-per-beside-the-tier"),
    pytest.param(lambda c, f: agg.count(f).where(c.friend(f)), lambda c: c.tier, "tier",
                 id="call-no-per-beside-the-tier"),
    pytest.param(lambda c, f: agg.count(c.friend).per(c.tier), lambda c: c.tier, "tier", id="per-tier"),
    pytest.param(lambda c, f: agg.count(c.friend).per(c), lambda c: c.cid, "cid", id="per-customer"),
]


@pytest.mark.parametrize("how", ["selected", "compared"])
@pytest.mark.parametrize("count, item, column", SELECTED)
def test_a_bound_count_selected_answers_as_the_count_in_its_place(circle, count, item, column, how):
    """Selected (and compared), the bound value is the count written in its place: the same rows (one per
    group of the item, without per() too) and an integer column, as the count selected gives."""
    m, Customer, bridge = circle

    def asked(bound):
        c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
        value = n if bound else count(c, f)
        conditions = [value < 2] if how == "compared" else []
        return m.where(*([n == count(c, f)] if bound else []), *conditions).select(item(c), value)

    def want():
        kept = _kept(m, bridge, column, "count", (lambda n: n < 2) if how == "compared" else (lambda n: n == n))
        return rows(kept[[column, "n"]].drop_duplicates())

    for write in (False, True):
        if write:
            _writes(m, bridge)
        bound, in_place = asked(True).to_df(), asked(False).to_df()
        assert rows(bound) == rows(in_place) == want(), asked(True).to_sql()
        assert bound.dtypes.iloc[1] == in_place.dtypes.iloc[1] and bound.dtypes.iloc[1].kind in "iu"


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("key", ["per-customer", "per-customer-id", "per-level"])
def test_a_rule_counting_per_tier_the_customers_its_condition_keeps_follows_a_write(circle, bound, key):
    """A rule's body keeping the customers of no friends per a key of theirs, its head counting them per
    tier: each tier once, with the customers kept, after a write too."""
    m, Customer, bridge = circle
    Quiet = m.Concept("QuietTier", identify_by={"name": String})
    m.Property(f"{Quiet} has {Integer:quiet}")
    c, n, q = Customer.ref(), Integer.ref(), Quiet.ref()
    per, column = KEYS[key]
    count = agg.count(c.friend).per(*per(c))
    m.where(*([n == count, n < 1] if bound else [count < 1])).define(Quiet.new(name=c.tier,
                                                                              quiet=agg.count(c).per(c.tier)))
    quiet = m.select(q.name, q.quiet)

    def want():
        tiers = _per_tier(_kept(m, bridge, column, "count", lambda n: n < 1))
        return [r for r in rows(tiers[["tier", "customers"]]) if r[0] is not None]

    assert rows(quiet.to_df()) == want()
    _writes(m, bridge)
    assert rows(quiet.to_df()) == want()


@pytest.mark.parametrize("bound", [True, False], ids=["bound", "in-place"])
@pytest.mark.parametrize("reading", sorted(READINGS))
def test_a_rule_writing_a_count_of_targets_without_per_writes_each_tier_s(circle, bound, reading):
    """A rule's head writing the count beside the tier, without per(): each tier's count, 0 for tier "b"
    whose customers reach no one, as the query selecting it gives."""
    m, Customer, bridge = circle
    Tier = m.Concept("FriendlyTier", identify_by={"name": String})
    m.Property(f"{Tier} has {Integer:friendships}")
    c, f, n, t = Customer.ref(), Customer.ref(), Integer.ref(), Tier.ref()
    count = READINGS[reading](c, f, [])
    if bound:
        m.where(n == count).define(Tier.new(name=c.tier, friendships=n))
    else:
        m.where(c).define(Tier.new(name=c.tier, friendships=count))
    tiers = m.select(t.name, t.friendships)

    def want():
        return [r for r in rows(_customers(m, bridge)[["tier", "n"]].drop_duplicates()) if r[0] is not None]

    assert rows(tiers.to_df()) == want()
    _writes(m, bridge)
    assert rows(tiers.to_df()) == want()
