"""A condition comparing a total with the same total (``count(c.friend) == count(c.friend)``, ``>=``, the total
twice in one value or in two conditions, written through the reference or through the concept) holds in every
group where the total has a value: a count always, a sum only over some rows with a value. Answers against hand
SQL over the stored tables, before and after a write through the connection."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def people(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("conditions_comparing_a_total_with_itself")
    C = m.Concept("C", identify_by={"cid": Integer})
    C.tier = m.Property(f"{C} has tier {Integer}")
    C.x = m.Property(f"{C} has x {Integer}")
    D = m.Concept("D", identify_by={"did": Integer})
    D.w = m.Property(f"{D} has w {Integer}")
    C.friend = m.Relationship(f"{C} befriends {C:friend}")
    C.likes = m.Relationship(f"{C} likes {D}")
    m.con.execute("INSERT INTO c (cid, tier, x) VALUES (1, 0, 1), (2, 0, 2), (3, 1, 3), (4, 1, NULL), (5, 2, 5), "
                  "(6, 3, NULL)")
    m.con.execute("INSERT INTO d (did, w) VALUES (1, 10), (2, NULL), (3, 30)")
    m.con.execute("INSERT INTO rel_c_friend_c VALUES (1, 2), (1, 3), (2, 3), (3, 1), (4, 4)")
    m.con.execute("INSERT INTO rel_c_likes_d VALUES (1, 1), (3, 2), (5, 3), (5, 1)")
    return m, C, D


# Per tier: the count of the friends of its entities, the sum of their friends' x, the count and sum of what they
# like, the count of its entities and the sum of their x (each over all the tier's entities, none counting 0).
TIERS = """
    SELECT c.tier,
           (SELECT count(r.target_id) FROM c AS o JOIN rel_c_friend_c AS r ON r.source_id = o.cid
            WHERE o.tier = c.tier) AS friends,
           (SELECT sum(f.x) FROM c AS o JOIN rel_c_friend_c AS r ON r.source_id = o.cid JOIN c AS f ON f.cid = r.target_id
            WHERE o.tier = c.tier) AS friends_x,
           (SELECT count(l.target_id) FROM c AS o JOIN rel_c_likes_d AS l ON l.source_id = o.cid
            WHERE o.tier = c.tier) AS liked,
           (SELECT sum(d.w) FROM c AS o JOIN rel_c_likes_d AS l ON l.source_id = o.cid JOIN d ON d.did = l.target_id
            WHERE o.tier = c.tier) AS liked_w,
           count(*) AS members, sum(c.x) AS xs
    FROM c GROUP BY c.tier"""


def _oracle(m, items, condition):
    return m.con.execute(f"SELECT {items} FROM ({TIERS}) WHERE {condition}").fetchall()


CASES = {
    # name: (the query over C as c (and the concept C); the items and the condition over TIERS)
    "a count equal to itself, the count among the items": (
        lambda m, c, C: m.where(agg.count(c.friend) == agg.count(c.friend)).select(c.tier, agg.count(c.friend)),
        "tier, friends", "TRUE"),
    "a count at least itself, beside a count of the entities": (
        lambda m, c, C: m.where(agg.count(c.friend) >= agg.count(c.friend)).select(c.tier, agg.count(c)),
        "tier, members", "TRUE"),
    "the reference on one side, the concept on the other": (
        lambda m, c, C: m.where(agg.count(c.friend) == agg.count(C.friend)).select(c.tier, agg.count(c.friend)),
        "tier, friends", "TRUE"),
    "a count of another concept's entities equal to itself": (
        lambda m, c, C: m.where(agg.count(c.likes) == agg.count(c.likes)).select(c.tier, agg.count(c.likes)),
        "tier, liked", "TRUE"),
    "a sum of the targets equal to itself: none where no target has a value": (
        lambda m, c, C: m.where(agg.sum(c.friend.x) == agg.sum(c.friend.x)).select(c.tier, agg.count(c.friend)),
        "tier, friends", "friends_x IS NOT NULL"),
    "a sum of another concept's values equal to itself": (
        lambda m, c, C: m.where(agg.sum(c.likes.w) == agg.sum(c.likes.w)).select(c.tier, agg.sum(c.likes.w)),
        "tier, liked_w", "liked_w IS NOT NULL"),
    "a sum of a value of the rows equal to itself beside a count of targets": (
        lambda m, c, C: m.where(agg.sum(c.x) == agg.sum(c.x)).select(c.tier, agg.count(c.friend)),
        "tier, friends", "xs IS NOT NULL"),
    "the same count in two conditions": (
        lambda m, c, C: m.where(agg.count(c.friend) > 1, agg.count(c.friend) < 3).select(c.tier, agg.count(c.friend)),
        "tier, friends", "friends > 1 AND friends < 3"),
    "the same count twice in one value": (
        lambda m, c, C: m.where(agg.count(c.friend) + agg.count(c.friend) > 2).select(c.tier, agg.count(c)),
        "tier, members", "friends * 2 > 2"),
    "the same count on both sides beside a sum of the targets": (
        lambda m, c, C: m.where(agg.count(c.friend) <= agg.count(c.friend)).select(
            c.tier, agg.count(c.friend), agg.sum(c.friend.x)),
        "tier, friends, friends_x", "TRUE"),
}


def _sorted(rows):
    return sorted((tuple(None if v is None or v != v else int(v) for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("case", list(CASES))
def test_a_condition_comparing_a_total_with_itself_holds_where_the_total_has_a_value(people, case):
    m, C, D = people
    build, items, condition = CASES[case]
    query = build(m, C.ref("c"), C)

    def check():
        assert _sorted(query.to_df().itertuples(index=False)) == _sorted(_oracle(m, items, condition))

    check()
    # A write through the connection: a tier whose entities have no friends, friends without an x.
    m.con.execute("INSERT INTO c (cid, tier, x) VALUES (7, 4, NULL), (8, 3, 8)")
    m.con.execute("INSERT INTO rel_c_friend_c VALUES (6, 4), (5, 6), (8, 1), (2, 1)")
    m.con.execute("INSERT INTO rel_c_likes_d VALUES (6, 2), (2, 3)")
    check()
