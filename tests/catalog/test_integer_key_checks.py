"""The check that lets a compile drop a join over an integer foreign key, against hand-written SQL.

A property whose value is an entity of an integer identity is stored as that key; a query that
reads the entity for its key only needs no join once every stored key has its entity. The check
must find a key without its entity wherever it lies (above, below or between the entities' keys,
with keys dense or far apart); the answers always equal the hand-written join.
"""

import time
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


# --- what a compile reads for its key checks: one snapshot of the extension's connection


def _staff(m):
    """Employees with a department and a team each (both integer keys), the query of their three keys, and
    that query written by hand."""
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Team = m.Concept("Team", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} has {Integer:age}")
    m.Property(f"{Emp} works in {Dept:dept}")
    m.Property(f"{Emp} plays in {Team:team}")
    m.define(*[Dept.new(id=i) for i in (1, 2)], *[Team.new(id=i) for i in (7, 8)])
    m.define(Emp.new(id=1, age=40, dept=Dept.lookup(id=1), team=Team.lookup(id=7)),
             Emp.new(id=2, age=50, dept=Dept.lookup(id=2), team=Team.lookup(id=8)))
    e, d, t = Emp.ref(), Dept.ref(), Team.ref()
    query = m.where(e.age > 30, e.dept == d, e.team == t).select(e.id, d.id, t.id)
    hand = ("SELECT e.id, d.id, t.id FROM emp e JOIN dept d ON d.id = e.dept_id JOIN team t ON t.id = e.team_id"
            " WHERE e.age > 30")
    return Emp, query, hand


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False))


def test_a_compile_reads_its_key_checks_in_one_transaction_that_the_data_version_accounts_for():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kd.Model(":memory:")
    try:
        m.con.execute("CALL enable_logging('QueryLog')")
        Emp, query, hand = _staff(m)
        compiles = _asserted_key_compiles(m)
        e = Emp.ref()
        for bound in (0, 1):
            m.where(e.age > bound).select(e.id).to_df()
        version = m.con.data_version()
        reads = version.reads
        since = time.time_ns() // 1000
        got = query.to_df()
        # Both joins dropped by checks that read both tables; the transaction they read in took a number the
        # chain of probes accounts for, so nothing was read again.
        assert version.reads == reads
        assert _asserted_key_compiles(m) == compiles + 1
        assert _rows(got) == sorted(m.con.execute(hand).fetchall()) == [(1, 1, 7), (2, 2, 8)]
        begun = m.con.raw_connection.execute(
            "SELECT count(*) FROM duckdb_logs AS l JOIN duckdb_log_contexts() AS c ON c.context_id = l.context_id"
            " WHERE l.type = 'QueryLog' AND trim(l.message) = 'BEGIN TRANSACTION'"
            " AND c.connection_id = sovra_connection_id() AND epoch_us(l.timestamp) >= ?", [since]).fetchone()[0]
        assert begun == 1
    finally:
        m.con.close()


def test_a_key_check_the_database_refuses_leaves_the_compile_s_next_check_its_reads():
    # The department column holds a text no key matches: comparing it with the departments' integer keys
    # fails in the database, so that join stays (for the employees the query keeps, the text is a number).
    # The team's check, later in the same compile, must still read and drop its join.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kd.Model(":memory:")
    try:
        Emp, query, hand = _staff(m)
        m.con.execute("ALTER TABLE emp ALTER dept_id TYPE VARCHAR")
        m.con.execute("INSERT INTO emp (id, age, dept_id, team_id) VALUES (3, 20, 'x', 7)")
        before = _asserted_key_compiles(m)
        got = query.to_df()
        assert _asserted_key_compiles(m) == before + 1
        assert _rows(got) == sorted(m.con.execute(hand).fetchall()) == [(1, 1, 7), (2, 2, 8)]
    finally:
        m.con.close()


def _shop_of_composite_customers(m):
    """Orders of customers identified by region and number, some of them in a subtype's table: the query of
    the orders that have a customer, that query written by hand, the tables its key checks read, and those
    of them whose key columns they read."""
    from kelvo_duckdb.types import Float, String

    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Vip = m.Concept("Vip", extends=[Customer])
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(region="n", number=1), Vip.new(region="s", number=2))
    m.define(Order.new(id=1, total=2.5, customer=Customer.lookup(region="n", number=1)),
             Order.new(id=2, total=4.0, customer=Vip.lookup(region="s", number=2)), Order.new(id=3, total=1.0))
    o, c = Order.ref(), Customer.ref()
    return (m.where(o.customer == c).select(o.id, o.total),
            'SELECT id, total FROM "order" WHERE customer_id IS NOT NULL', ["order", "customer", "vip"],
            ["customer", "vip"])


def _staff_query(m):
    _, query, hand = _staff(m)
    # Each check reads its child column with its parent's: the employees' columns are read twice.
    return query, hand, ["emp", "dept", "team"], ["dept", "team"]


@pytest.mark.parametrize("fixture", [_staff_query, _shop_of_composite_customers],
                         ids=["two foreign keys", "composite key"])
def test_a_compile_looks_up_each_table_once_and_its_key_columns_in_one_statement(fixture):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = kd.Model(":memory:")
    try:
        query, hand, tables, keyed = fixture(m)
        before = _asserted_key_compiles(m)
        m.con.execute("CALL enable_logging('QueryLog')")
        since = time.time_ns() // 1000
        got = query.to_df()
        assert _asserted_key_compiles(m) == before + 1
        expected = m.con.execute(hand).fetchall()
        assert sorted(tuple(row) for row in got.itertuples(index=False)) == sorted(expected) and len(expected) == 2
        texts = [row[0] for row in m.con.raw_connection.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' AND epoch_us(timestamp) >= ?", [since]).fetchall()]
        for table in tables:
            found = [t for t in texts if "duckdb_tables()" in t and f"'{table}'" in t]
            assert len(found) == 1, (table, found)
        for table in keyed:
            columns = [t for t in texts if f'pragma_table_info(\'"memory"."main"."{table}"\')' in t]
            assert len(columns) == 1, (table, columns)
    finally:
        m.con.close()
