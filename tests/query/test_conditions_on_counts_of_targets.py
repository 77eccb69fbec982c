"""A condition comparing a count of what each row reaches (a member's targets, their values, the ends of a
relationship call) with a number, with per() keys or without them, keeps the groups whose count is 0.

Without per() the count is over the groups the query's items make: ``m.where(count(u.works_with) < 1)
.select(u.level)`` keeps the levels none of whose users works with anyone, as ``count(u.works_with)
.per(u.level) < 1`` does. Per keys that are a value of the row (``per(u.level)``) the count is over the key's
group, also compared with 0: ``count(u.works_with.level).per(u.level) == 0`` holds for no user of a level where
some user's colleague has a level. Per the row's own variable (``per(u)``) it is each user's own count.

Users 1-8: level 1 (users 1, 2), 2 (3, 4), 3 (5, 6), 4 (8) and one without a level (7). User 1 works with 2
and 3, user 3 with 1 and 7 (who has no level), user 5 with 7. So level 3 has colleagues but no colleague's
level, level 4 and the missing level have no colleagues at all. Each answer is compared with pandas over the
model's tables, then again after a write through ``m.con`` (user 8 takes a colleague, user 5 drops his).
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import rows


LEVELS = {1: 1, 2: 1, 3: 2, 4: 2, 5: 3, 6: 3, 7: None, 8: 4}
WORKS = [(1, 2), (1, 3), (3, 1), (3, 7), (5, 7)]
# Users 1 and 5 are in department 1 (floor 3), user 3 in department 2 (no floor known), the others in none.
DEPTS = {1: 1, 3: 2, 5: 1}


@pytest.fixture
def team(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("conditions_on_counts_of_targets")
    User = m.Concept("User", identify_by={"id": Integer})
    m.Property(f"{User} has {Integer:level}")
    works = m.Relationship(f"{User} works with {User:works_with}")
    Dept = m.Concept("Dept", identify_by={"did": Integer})
    m.Property(f"{Dept} has {Integer:floor}")
    m.Property(f"{User} in {Dept:dept}")
    m.define(Dept.new(did=1, floor=3), Dept.new(did=2))
    for uid, level in LEVELS.items():
        m.define(User.new(id=uid, **({"level": level} if level is not None else {}),
                          **({"dept": Dept.lookup(did=DEPTS[uid])} if uid in DEPTS else {})))
    f = m.data(pd.DataFrame({"s": [a for a, _ in WORKS], "t": [b for _, b in WORKS]}))
    m.define(User.works_with(User.lookup(id=f.s), User.lookup(id=f.t)))
    yield m, User, works.bridge_for("User").table_name
    m.con.close()


def _expected(m, bridge, key, counted, holds, selected):
    """The rows the query should give, in pandas: each user with the number of its group's colleagues
    (``counted`` "targets") or of their known levels ("levels"), the group being the users sharing ``key``
    ("id": the user alone; "level": its level, the missing one a group too); the users whose group's count
    ``holds``, with their ``selected`` column, once per group when the query groups by what it selects."""
    users = m.con.execute("SELECT id, level FROM user").df()
    pairs = m.con.execute(f"SELECT b.source_id AS id, b.target_id AS colleague, t.level AS reached FROM {bridge} "
                          "AS b JOIN user AS t ON t.id = b.target_id").df()
    joined = users.merge(pairs, on="id", how="left")
    column = "colleague" if counted == "targets" else "reached"
    counts = joined.groupby(key, dropna=False)[column].count().rename("n").reset_index()
    users = users.merge(counts, on=key, how="left")
    kept = users[holds(users.n)][[selected]]
    if key == selected:
        kept = kept.drop_duplicates()
    return rows(kept)


# (the condition over the user u and another user v, the group's key in pandas, what is counted, the condition
# over the count, the column selected)
CONDITIONS = [
    pytest.param(lambda u, v: agg.count(u.works_with) < 1, "level", "targets", lambda n: n < 1, "level",
                 id="no-per-below-one-the-level-selected"),
    pytest.param(lambda u, v: agg.count(u.works_with) < 1, "id", "targets", lambda n: n < 1, "id",
                 id="no-per-below-one-the-user-selected"),
    pytest.param(lambda u, v: 1 > agg.count(u.works_with), "level", "targets", lambda n: n < 1, "level",
                 id="no-per-the-count-on-the-right"),
    pytest.param(lambda u, v: agg.count(u.works_with) <= 0, "level", "targets", lambda n: n <= 0, "level",
                 id="no-per-at-most-zero"),
    pytest.param(lambda u, v: agg.count(u.works_with) > 0, "level", "targets", lambda n: n > 0, "level",
                 id="no-per-above-zero"),
    pytest.param(lambda u, v: agg.count(u.works_with.level) < 1, "level", "levels", lambda n: n < 1, "level",
                 id="no-per-levels-below-one"),
    pytest.param(lambda u, v: agg.count(u.works_with).per(u.level) < 1, "level", "targets", lambda n: n < 1,
                 "level", id="per-level-below-one"),
    pytest.param(lambda u, v: agg.count(u.works_with).per(u.level) == 0, "level", "targets", lambda n: n == 0,
                 "id", id="per-level-zero-the-user-selected"),
    pytest.param(lambda u, v: agg.count(u.works_with.level).per(u.level) == 0, "level", "levels",
                 lambda n: n == 0, "level", id="per-level-levels-zero"),
    pytest.param(lambda u, v: agg.count(u.works_with.level).per(u.level) == 0, "level", "levels",
                 lambda n: n == 0, "id", id="per-level-levels-zero-the-user-selected"),
    pytest.param(lambda u, v: agg.count(u.works_with.level).per(u.level) > 0, "level", "levels", lambda n: n > 0,
                 "level", id="per-level-levels-above-zero"),
    pytest.param(lambda u, v: agg.count(u.works_with.level).per(u.level) != 0, "level", "levels",
                 lambda n: n != 0, "id", id="per-level-levels-not-zero-the-user-selected"),
    pytest.param(lambda u, v: agg.count(u.works_with.level).per(u) == 0, "id", "levels", lambda n: n == 0, "id",
                 id="per-user-levels-zero"),
    pytest.param(lambda u, v: agg.count(u.works_with).per(u) < 1, "id", "targets", lambda n: n < 1, "id",
                 id="per-user-below-one"),
    pytest.param(lambda u, v: agg.count(v).where(u.works_with(v)) < 1, "level", "targets", lambda n: n < 1,
                 "level", id="call-no-per-below-one"),
    pytest.param(lambda u, v: agg.count(v).where(u.works_with(v)).per(u.level) == 0, "level", "targets",
                 lambda n: n == 0, "level", id="call-per-level-zero"),
    pytest.param(lambda u, v: agg.count(v.level).where(u.works_with(v)).per(u.level) == 0, "level", "levels",
                 lambda n: n == 0, "id", id="call-per-level-levels-zero-the-user-selected"),
    pytest.param(lambda u, v: agg.count(v.level).where(u.works_with(v)).per(u.level) != 0, "level", "levels",
                 lambda n: n != 0, "level", id="call-per-level-levels-not-zero"),
    pytest.param(lambda u, v: agg.count(v).where(u.works_with(v)).per(u) == 0, "id", "targets", lambda n: n == 0,
                 "id", id="call-per-user-zero"),
]


@pytest.mark.parametrize("written", ["a reference", "the concept"])
@pytest.mark.parametrize("condition, key, counted, holds, selected", CONDITIONS)
def test_a_condition_on_a_count_of_what_rows_reach_keeps_the_groups_of_none(team, condition, key, counted, holds,
                                                                           selected, written):
    m, User, bridge = team
    u = User.ref() if written == "a reference" else User
    query = m.where(condition(u, User.ref())).select(getattr(u, selected))

    def want():
        return _expected(m, bridge, key, counted, holds, selected)

    assert rows(query.to_df()) == want(), query.to_sql()
    # User 8 (level 4) takes a colleague with a level, user 5 (level 3) drops his.
    m.con.execute(f"INSERT INTO {bridge} VALUES (8, 2)")
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 5")
    assert rows(query.to_df()) == want(), query.to_sql()


# (the condition over u, the group's key in pandas, the condition over the count, the column selected)
KEY_PATHS = [
    pytest.param(lambda u: agg.count(u.dept.floor) < 1, "level", lambda n: n < 1, "level", id="no-per-below-one"),
    pytest.param(lambda u: agg.count(u.dept.floor) <= 0, "level", lambda n: n <= 0, "level", id="no-per-at-most-zero"),
    pytest.param(lambda u: agg.count(u.dept.floor).per(u.level) == 0, "level", lambda n: n == 0, "id",
                 id="per-level-zero-the-user-selected"),
    pytest.param(lambda u: agg.count(u.dept.floor).per(u.level) > 0, "level", lambda n: n > 0, "level",
                 id="per-level-above-zero"),
]


@pytest.mark.parametrize("condition, key, holds, selected", KEY_PATHS)
def test_a_condition_on_a_count_of_a_key_paths_values_keeps_the_groups_of_none(team, condition, key, holds, selected):
    """Through a key, a user in no department or in one of no known floor reaches no floor: a level all of
    whose users reach none counts 0 (joined to the query's rows, the key's target would drop those users)."""
    m, User, _ = team
    u = User.ref()
    query = m.where(condition(u)).select(getattr(u, selected))

    def want():
        users = m.con.execute("SELECT u.id, u.level, d.floor FROM user AS u LEFT JOIN dept AS d ON d.did = u.dept_id").df()
        counts = users.groupby(key, dropna=False)["floor"].count().rename("n").reset_index()
        kept = users[["id", "level"]].merge(counts, on=key, how="left")
        kept = kept[holds(kept.n)][[selected]]
        return rows(kept.drop_duplicates() if key == selected else kept)

    assert rows(query.to_df()) == want(), query.to_sql()
    # User 8 (level 4) joins department 1, department 1's floor becomes unknown.
    m.con.execute("UPDATE user SET dept_id = 1 WHERE id = 8")
    m.con.execute("UPDATE dept SET floor = NULL WHERE did = 1")
    assert rows(query.to_df()) == want(), query.to_sql()


@pytest.mark.parametrize("condition, counted, holds", [
    pytest.param(lambda u: agg.count(u.works_with) < 1, "targets", lambda n: n < 1, id="no-per-below-one"),
    pytest.param(lambda u: agg.count(u.works_with.level).per(u.level) == 0, "levels", lambda n: n == 0,
                 id="per-level-levels-zero"),
])
def test_a_rule_whose_body_keeps_the_groups_of_none_follows_a_write(team, condition, counted, holds):
    m, User, bridge = team
    Quiet = m.Concept("QuietLevel", identify_by={"lv": Integer})
    u, q = User.ref(), Quiet.ref()
    m.where(condition(u)).define(Quiet.new(lv=u.level))
    quiet = m.select(q.lv)

    def want():
        return [r for r in _expected(m, bridge, "level", counted, holds, "level") if r != (None,)]

    assert rows(quiet.to_df()) == want()
    # User 3 drops both colleagues: level 2 has none left.
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 3")
    assert rows(quiet.to_df()) == want()
