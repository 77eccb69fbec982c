"""A multi-valued member read in several places of one query joins its rows once: grouped by and
aggregated beside itself, bound to a value variable read in several items and filters, or the key of an
aggregate over rows of its own that the query's groups are correlated on, whichever is written first.

Customer 1 befriends 2 and 3, customer 2 befriends 3, customer 3 befriends 1 and 4, customer 4 nobody; the
levels are the customer numbers. A second join of the member would multiply each row by its number of
friends; an answer read before its join would fail to compile. Each answer is compared with pandas over the
model's own tables, through ``to_df()`` and through the SQL ``to_sql()`` shows.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

FRIENDS = [(1, 2), (1, 3), (2, 3), (3, 1), (3, 4)]


@pytest.fixture(scope="module")
def circle(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("member_values_read_again")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:tier}")
    m.Property(f"{Customer} has {Integer:level}")
    friend = m.Relationship(f"{Customer} befriends {Customer:friend}")
    for cid, tier in [(1, "a"), (2, "a"), (3, "b"), (4, None)]:
        m.define(Customer.new(cid=cid, level=cid, **({"tier": tier} if tier else {})))
    m.define(*[friend(Customer.lookup(cid=a), Customer.lookup(cid=b)) for a, b in FRIENDS])
    yield m, Customer, friend.bridge_for("Customer").table_name
    m.con.close()


def _pairs(m, bridge):
    """(cid, friend) per row of the member, with the customer's and the friend's levels."""
    levels = m.con.execute("SELECT cid, level FROM customer").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS friend FROM {bridge}").df()
    pairs = pairs.merge(levels, on="cid")
    return pairs.merge(levels.rename(columns={"cid": "friend", "level": "friend_level"}), on="friend")


def _count_per_friend(p):
    return [(f, len(g)) for f, g in p.groupby("friend")]


def _bound_twice(p):
    return [(c, f, f + 1) for c, f in zip(p.cid, p.friend)]


def _bound_above_one(p):
    return [(c, f) for c, f in zip(p.cid, p.friend) if f > 1]


def _own_rows_per_friend(p):
    # Per friend value: over the customers having it, each customer's own friends and their friends.
    friends_of = {c: list(g.friend) for c, g in p.groupby("cid")}
    level = dict(zip(p.friend, p.friend_level))
    out = []
    for f, g in p.groupby("friend"):
        owners = sorted(set(g.cid))
        reached = [h for c in owners for x in friends_of.get(c, []) for h in friends_of.get(x, [])]
        levels = sum(level[x] for c in owners for x in friends_of.get(c, []))
        out.append((f, levels, max(reached) if reached else None, len(reached)))
    return out


# (the query over the customers c and a value variable x, the answer in pandas over the member's rows)
CASES = [
    pytest.param(lambda m, c, x: m.select(c.friend, agg.count(c.friend)), _count_per_friend,
                 id="grouped-by-the-member-beside-its-count"),
    pytest.param(lambda m, c, x: m.where(x == c.friend).select(c.cid, x, x + 1), _bound_twice,
                 id="a-bound-value-read-in-two-items"),
    pytest.param(lambda m, c, x: m.where(x == c.friend, x > 1).select(c.cid, x), _bound_above_one,
                 id="a-bound-value-read-in-a-filter-and-an-item"),
    pytest.param(lambda m, c, x: m.where(x == c.friend).select(x, agg.count(c)), _count_per_friend,
                 id="grouped-by-a-bound-value"),
    pytest.param(lambda m, c, x: m.select(agg.sum(c.friend.level), agg.max(c.friend.friend), c.friend),
                 lambda p: [(s, mx, f) for f, s, mx, _ in _own_rows_per_friend(p)],
                 id="aggregates-over-own-rows-before-the-key-they-are-correlated-on"),
    pytest.param(lambda m, c, x: m.select(c.friend, agg.count(c.friend.friend)),
                 lambda p: [(f, n) for f, _, _, n in _own_rows_per_friend(p)],
                 id="the-key-before-an-aggregate-over-own-rows"),
]


def rows_of(tuples):
    return rows(pd.DataFrame(tuples))


@pytest.mark.parametrize("query, want", CASES)
def test_a_member_read_again_joins_its_rows_once(circle, query, want):
    m, Customer, bridge = circle
    q = query(m, Customer.ref(), Integer.ref())
    expected = sorted(want(_pairs(m, bridge)), key=repr)
    assert rows(q.to_df()) == rows_of(expected), q.to_sql()
    assert rows(m.con.execute(q.to_sql()).df()) == rows_of(expected)

