"""The check that lets a compile drop a join over an integer foreign key, against hand-written SQL.

A property whose value is an entity of an integer identity is stored as that key; a query that
reads the entity for its key only needs no join once every stored key has its entity. The check
must find a key without its entity wherever it lies (above, below or between the entities' keys,
with keys dense or far apart); the answers always equal the hand-written join.
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.types import Integer

KEY_SETS = {
    "dense": list(range(1, 40)),
    "far apart": [-(2**62), -(2**40), -3, 0, 7, 2**33, 2**62],
}

# (name, the stored department of one more employee: None for none, or how to pick it from the keys)
EXTRA = {
    "every key an entity": lambda keys: keys[len(keys) // 2],
    "no department": lambda keys: None,
    "above every key": lambda keys: keys[-1] + 1,
    "below every key": lambda keys: keys[0] - 1,
    "between two keys": lambda keys: keys[1] + 1 if keys[1] + 1 != keys[2] else keys[1] - 1,
}

HAND = "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id"
ORPHANS = "SELECT count(*) FROM emp e WHERE e.dept_id IS NOT NULL AND e.dept_id NOT IN (SELECT id FROM dept)"


def _asserted_key_compiles(m):
    return m.con.execute("SELECT sovra_asserted_key_compile_count()").fetchone()[0]


@pytest.mark.parametrize("keys", sorted(KEY_SETS))
@pytest.mark.parametrize("extra", sorted(EXTRA))
def test_a_join_over_an_integer_key_is_dropped_exactly_when_every_key_has_its_entity(keys, extra):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kd.Model(":memory:")
    try:
        Dept = m.Concept("Dept", identify_by={"id": Integer})
        Emp = m.Concept("Emp", identify_by={"id": Integer})
        m.Property(f"{Emp} works in {Dept:dept}")
        ids = KEY_SETS[keys]
        m.define(Dept.new(id=m.data(pd.DataFrame({"id": ids})).id))
        staff = pd.DataFrame({"id": range(len(ids)), "dept": ids[::-1]})
        f = m.data(staff)
        m.define(Emp.new(id=f.id, dept=Dept.lookup(id=f.dept)))
        value = EXTRA[extra](ids)
        m.con.execute("INSERT INTO emp (id, dept_id) VALUES (?, ?)", [1000, value])

        e, d = Emp.ref(), Dept.ref()
        before = _asserted_key_compiles(m)
        got = m.where(e.dept == d).select(e.id).to_df()
        dropped = _asserted_key_compiles(m) > before
        assert Counter(got["id"]) == Counter(row[0] for row in m.con.execute(HAND).fetchall())
        assert dropped is (m.con.execute(ORPHANS).fetchone()[0] == 0)
    finally:
        m.con.close()
