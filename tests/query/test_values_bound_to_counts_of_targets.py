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

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


TIERS = {1: ("a", 1), 2: ("a", 2), 3: ("b", 3), 4: ("b", 1), 5: (None, 2), 6: ("c", 4)}
FRIENDS = [(1, 2), (1, 3), (2, 3), (6, 1), (5, 1)]


@pytest.fixture
def circle(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("values_bound_to_counts_of_targets")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:tier}")
    m.Property(f"{Customer} has {Integer:level}")
    friend = m.Relationship(f"{Customer} befriends {Customer:friend}")
    for cid, (tier, level) in TIERS.items():
        m.define(Customer.new(cid=cid, level=level, **({"tier": tier} if tier else {})))
    m.define(*[friend(Customer.lookup(cid=a), Customer.lookup(cid=b)) for a, b in FRIENDS])
    yield m, Customer, friend.bridge_for("Customer").table_name
    m.con.close()


def _customers(m, bridge):
    """Each customer with its tier's number of friendships (n), customers and sum of levels."""
    customers = m.con.execute("SELECT cid, tier, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge} "
                          "WHERE target_id IS NOT NULL").df()
    joined = customers.merge(pairs, on="cid", how="left")
    groups = joined.groupby("tier", dropna=False).agg(n=("friend", "count")).reset_index()
    groups = groups.merge(customers.groupby("tier", dropna=False).agg(customers=("cid", "count"),
                                                                      levels=("level", "sum")).reset_index(),
                          on="tier")
    return customers.merge(groups, on="tier", how="left")


# The count of each customer's friends per tier, as the member and as the relationship call.
READINGS = {
    "member": lambda c, f: agg.count(c.friend).per(c.tier),
    "call": lambda c, f: agg.count(f).where(c.friend(f)).per(c.tier),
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
@pytest.mark.parametrize("condition, holds", HOLDS)
@pytest.mark.parametrize("items, columns, per_tier", BESIDE)
def test_a_condition_on_a_bound_count_of_targets_keeps_the_groups_of_none(circle, bound, reading, condition,
                                                                         holds, items, columns, per_tier):
    m, Customer, bridge = circle
    c, f, n = Customer.ref(), Customer.ref(), Integer.ref()
    count = READINGS[reading](c, f)
    query = (m.where(n == count, condition(n)) if bound else m.where(condition(count))).select(*items(c))

    def want():
        kept = _customers(m, bridge)
        kept = kept[holds(kept.n)][columns]
        return rows(kept.drop_duplicates() if per_tier else kept)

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
    count = READINGS[reading](c, f)
    if bound:
        query = m.where(n == count).select(c.tier, n, agg.count(c).per(c.tier))
    else:
        query = m.select(c.tier, count, agg.count(c).per(c.tier))

    def want():
        return rows(_customers(m, bridge)[["tier", "n", "customers"]].drop_duplicates())

    assert rows(query.to_df()) == want(), query.to_sql()
    _writes(m, bridge)
    assert rows(query.to_df()) == want(), query.to_sql()
