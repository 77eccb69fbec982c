"""Two different totals over a relationship's targets in one query's conditions (``count(c.friend) > 0`` beside
``sum(c.friend.x) > 5``, both in one comparison, beside totals among the items, over a relationship to another
concept, per ``per()`` keys beside each row's values, and in a rule's body): each total is over its own targets,
never repeated once per target of the other. Answers against hand SQL over the stored tables, before and after a
write through the connection."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def people(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("two_totals_over_members_in_conditions")
    C = m.Concept("C", identify_by={"cid": Integer})
    C.tier = m.Property(f"{C} has tier {Integer}")
    C.x = m.Property(f"{C} has x {Integer}")
    D = m.Concept("D", identify_by={"did": Integer})
    D.w = m.Property(f"{D} has w {Integer}")
    C.friend = m.Relationship(f"{C} befriends {C:friend}")
    C.likes = m.Relationship(f"{C} likes {D}")
    m.con.execute("INSERT INTO c (cid, tier, x) VALUES (1, 1, 1), (2, 0, 2), (3, 1, 3), (4, 0, 4), (5, 1, 5), "
                  "(6, 2, NULL), (7, 3, 7)")
    m.con.execute("INSERT INTO d (did, w) VALUES (1, 10), (2, NULL), (3, 30)")
    # Tier 1's friends: 2 and 3 of entity 1 (x 5), 4 of entity 3; tier 0's: 3 of entity 2; tier 2's: one without x.
    m.con.execute("INSERT INTO rel_c_friend_c VALUES (1, 2), (1, 3), (3, 4), (2, 3), (6, 6)")
    m.con.execute("INSERT INTO rel_c_likes_d VALUES (1, 1), (1, 3), (2, 2), (5, 1), (6, 3), (6, 1)")
    return m, C, D


def _write(m):
    # A tier whose entities have no friends, friends without an x, an entity of tier 0 liking two more.
    m.con.execute("INSERT INTO c (cid, tier, x) VALUES (8, 4, NULL), (9, 0, 9)")
    m.con.execute("INSERT INTO rel_c_friend_c VALUES (7, 8), (9, 1), (9, 5), (5, 7)")
    m.con.execute("INSERT INTO rel_c_likes_d VALUES (9, 1), (9, 3), (7, 2)")


# Per entity: the count of its friends, the sum of their x, the count of what it likes and the sum of their w.
ENTITIES = """
    SELECT c.cid, c.tier, c.x,
           (SELECT count(*) FROM rel_c_friend_c AS r WHERE r.source_id = c.cid) AS friends,
           (SELECT sum(f.x) FROM rel_c_friend_c AS r JOIN c AS f ON f.cid = r.target_id
            WHERE r.source_id = c.cid) AS friends_x,
           (SELECT count(*) FROM rel_c_likes_d AS l WHERE l.source_id = c.cid) AS liked,
           (SELECT sum(d.w) FROM rel_c_likes_d AS l JOIN d ON d.did = l.target_id WHERE l.source_id = c.cid) AS liked_w
    FROM c"""
# The same per tier, over all the tier's entities (a sum of no value is none).
TIERS = f"""
    SELECT tier, sum(friends) AS friends, sum(friends_x) AS friends_x, sum(liked) AS liked, sum(liked_w) AS liked_w,
           count(*) AS members
    FROM ({ENTITIES}) GROUP BY tier"""


def _per_tier(m, items, condition):
    return m.con.execute(f"SELECT {items} FROM ({TIERS}) WHERE {condition}").fetchall()


def _per_entity(m, items, condition, over="t"):
    """The entities whose tier's totals (t.) or own totals (e.) pass `condition`."""
    return m.con.execute(f"SELECT {items} FROM ({ENTITIES}) AS e JOIN ({TIERS}) AS t ON t.tier = e.tier "
                         f"WHERE {condition}").fetchall()


CASES = {
    # name: (the query over C as c; the oracle over the tiers (_per_tier) or the entities (_per_entity))
    "a count and a sum of the targets in two conditions": (
        lambda m, c: m.where(agg.count(c.friend) > 0, agg.sum(c.friend.x) > 10).select(c.tier),
        lambda m: _per_tier(m, "tier", "friends > 0 AND friends_x > 10")),
    "a sum of the targets before a count of them": (
        lambda m, c: m.where(agg.sum(c.friend.x) <= 10, agg.count(c.friend) >= 1).select(c.tier),
        lambda m: _per_tier(m, "tier", "friends_x <= 10 AND friends >= 1")),
    "a count compared with a sum of the same targets": (
        lambda m, c: m.where(agg.count(c.friend) + 5 > agg.sum(c.friend.x)).select(c.tier),
        lambda m: _per_tier(m, "tier", "friends + 5 > friends_x")),
    "a sum compared with a count, the count in a condition of its own too": (
        lambda m, c: m.where(agg.sum(c.friend.x) <= agg.count(c.friend) * 4, agg.count(c.friend) >= 2).select(c.tier),
        lambda m: _per_tier(m, "tier", "friends_x <= friends * 4 AND friends >= 2")),
    "a count compared with a sum, the count in a condition of its own too, per entity": (
        lambda m, c: m.where(agg.count(c.friend) * 3 >= agg.sum(c.friend.x), agg.count(c.friend) >= 1).select(
            c.cid, agg.sum(c.friend.x)),
        lambda m: m.con.execute(f"SELECT cid, friends_x FROM ({ENTITIES}) WHERE friends * 3 >= friends_x "
                                f"AND friends >= 1").fetchall()),
    "a count and a sum of the targets beside both among the items": (
        lambda m, c: m.where(agg.count(c.friend) > 0, agg.sum(c.friend.x) > 10).select(
            c.tier, agg.count(c.friend), agg.sum(c.friend.x)),
        lambda m: _per_tier(m, "tier, friends, friends_x", "friends > 0 AND friends_x > 10")),
    "two conditions beside a count of the entities": (
        lambda m, c: m.where(agg.count(c.friend) >= 1, agg.sum(c.friend.x) < 12).select(c.tier, agg.count(c)),
        lambda m: _per_tier(m, "tier, members", "friends >= 1 AND friends_x < 12")),
    "a count and a sum of another concept's values": (
        lambda m, c: m.where(agg.count(c.likes) > 1, agg.sum(c.likes.w) < 60).select(c.tier, agg.sum(c.likes.w)),
        lambda m: _per_tier(m, "tier, liked_w", "liked > 1 AND liked_w < 60")),
    "a count of the friends beside a count of what is liked": (
        lambda m, c: m.where(agg.count(c.friend) < 4, agg.count(c.likes) < 4).select(c.tier),
        lambda m: _per_tier(m, "tier", "friends < 4 AND liked < 4")),
    "a sum of what is liked compared with a sum of the friends' x": (
        lambda m, c: m.where(agg.sum(c.likes.w) > agg.sum(c.friend.x) * 5).select(c.tier, agg.count(c.friend)),
        lambda m: _per_tier(m, "tier, friends", "liked_w > friends_x * 5")),
    "per the tier, beside each entity's identity": (
        lambda m, c: m.where(agg.count(c.friend).per(c.tier) > 0, agg.sum(c.friend.x).per(c.tier) > 5).select(c.cid),
        lambda m: _per_entity(m, "e.cid", "t.friends > 0 AND t.friends_x > 5")),
    "per the tier, compared with each other, beside each entity's x": (
        lambda m, c: m.where(agg.sum(c.friend.x).per(c.tier) > agg.count(c.friend).per(c.tier) * 2).select(
            c.cid, c.x),
        lambda m: _per_entity(m, "e.cid, e.x", "t.friends_x > t.friends * 2")),
    "per the tier, over what is liked": (
        lambda m, c: m.where(agg.count(c.likes).per(c.tier) > 2, agg.sum(c.likes.w).per(c.tier) >= 50).select(c.cid),
        lambda m: _per_entity(m, "e.cid", "t.liked > 2 AND t.liked_w >= 50")),
    "per each entity": (
        lambda m, c: m.where(agg.count(c.friend).per(c) > 1, agg.sum(c.friend.x).per(c) > 4).select(c.cid),
        lambda m: _per_entity(m, "e.cid", "e.friends > 1 AND e.friends_x > 4")),
}


def _sorted(rows):
    return sorted((tuple(None if v is None or v != v else int(v) for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("case", list(CASES))
def test_two_totals_over_targets_in_conditions_are_each_over_their_own_targets(people, case):
    m, C, D = people
    build, oracle = CASES[case]
    query = build(m, C.ref("c"))
    for write in (False, True):
        if write:
            _write(m)
        assert _sorted(query.to_df().itertuples(index=False)) == _sorted(oracle(m)), query.to_sql()


RULES = {
    # name: (the rule's conditions over C as c; whether its head is per tier or per entity; the oracle's condition)
    "a count and a sum of the targets": (
        lambda c: [agg.count(c.friend) > 0, agg.sum(c.friend.x) > 10], "tier", "friends > 0 AND friends_x > 10"),
    "a sum of what is liked compared with a sum of the friends' x": (
        lambda c: [agg.sum(c.likes.w) > agg.sum(c.friend.x) * 5], "tier", "liked_w > friends_x * 5"),
    "per the tier, beside each entity": (
        lambda c: [agg.count(c.friend).per(c.tier) > 0, agg.sum(c.friend.x).per(c.tier) > 5], "cid",
        "t.friends > 0 AND t.friends_x > 5"),
}


@pytest.mark.parametrize("case", list(RULES))
def test_a_rule_whose_body_holds_two_totals_over_targets(people, case):
    m, C, D = people
    conditions, head, condition = RULES[case]
    Kept = m.Concept("Kept", identify_by={"key": Integer})
    c, k = C.ref("c"), Kept.ref("k")
    m.where(*conditions(c)).define(Kept.new(key=getattr(c, head)))
    kept = m.select(k.key)
    for write in (False, True):
        if write:
            _write(m)
        want = _per_tier(m, "tier", condition) if head == "tier" else _per_entity(m, "DISTINCT e.cid", condition)
        assert _sorted(kept.to_df().itertuples(index=False)) == _sorted(want)


# A count of the targets among the items is named as it is without a condition on the groups.
NAMES = {
    "a count of the friends": (lambda c: agg.count(c.friend), "friends"),
    "a sum of the friends' x": (lambda c: agg.sum(c.friend.x), "friends_x"),
    "a count of what is liked": (lambda c: agg.count(c.likes), "liked"),
    "a count of the entities": (lambda c: agg.count(c), "members"),
}


@pytest.mark.parametrize("item", list(NAMES))
@pytest.mark.parametrize("condition", ["a count of the friends", "a sum of the friends' x", "a count of the entities"])
def test_a_total_among_the_items_keeps_its_name_under_a_condition_on_totals(people, item, condition):
    m, C, D = people
    c = C.ref("c")
    total, column = NAMES[item]
    compared, compared_column = NAMES[condition]
    plain = m.select(c.tier, total(c)).to_df()
    kept = m.where(compared(c) > 1).select(c.tier, total(c)).to_df()
    assert list(kept.columns) == list(plain.columns)
    assert _sorted(kept.itertuples(index=False)) == _sorted(_per_tier(m, f"tier, {column}", f"{compared_column} > 1"))
