"""A query's compile is kept after a write while every answer it rested on holds.

A query whose text dropped a join because every row had its match is compiled again after any write;
the extension hands back the text it compiled before only when each question that compile asked of the
database (which tables exist, which keys hold, the columns' types ...), asked again in the same order,
gets the same answer (``sovra_query_compiles()`` counts the compiles made afresh). Every answer is
compared with hand SQL on a cursor of DuckDB's own connection.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model


def raw(m):
    """A cursor of DuckDB's own connection: a read there settles no rules and compiles nothing."""
    return m.con.raw_connection.cursor()


def compiles(m):
    return raw(m).execute("SELECT sovra_query_compiles()").fetchone()[0]


def rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


def answers(m, declared):
    """The employees of a stored department, and the staffed ones (a relationship the rules write) with
    their department."""
    Dept, Emp, staffed = declared
    e, d = Emp.ref(), Dept.ref()
    return (rows(m.where(e.dept == d).select(e.id).to_df()),
            rows(m.where(staffed(e), e.dept == d).select(e.id, d.id).to_df()))


def oracle(m):
    joined = sorted(raw(m).execute("SELECT e.id, d.id FROM emp e JOIN dept d ON d.id = e.dept_id").fetchall())
    return sorted((e,) for e, _ in joined), joined


@pytest.fixture
def staff(sovra_extension_path, monkeypatch):
    """Departments 1..3, employees 10..15 in them, and a rule that marks each employee of a department;
    both queries asked once."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("compile_kept")
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    staffed = m.Relationship(f"{Emp} is staffed")
    m.define(*[Dept.new(id=i) for i in (1, 2, 3)])
    m.define(*[Emp.new(id=10 + i, dept=Dept.lookup(id=1 + i % 3)) for i in range(6)])
    e, d = Emp.ref(), Dept.ref()
    m.where(e.dept == d).define(staffed(e))
    declared = (Dept, Emp, staffed)
    assert answers(m, declared) == oracle(m)
    yield m, declared
    m.con.close()


def _through_model(m, statement):
    m.con.execute(statement)


def _through_cursor(m, statement):
    raw(m).execute(statement)


WRITES = [
    pytest.param(_through_model, ["INSERT INTO emp (id, dept_id) VALUES (20, 3)"], id="insert-through-m.con"),
    pytest.param(_through_model, ["DELETE FROM emp WHERE id = 11"], id="delete-through-m.con"),
    pytest.param(_through_model, ["INSERT INTO emp (id, dept_id) VALUES (20, 3)", "DELETE FROM emp WHERE id = 20"],
                 id="insert-then-delete"),
    pytest.param(_through_cursor, ["INSERT INTO emp (id, dept_id) VALUES (21, 1)"], id="insert-through-a-cursor"),
    pytest.param(_through_cursor, ["UPDATE emp SET dept_id = 2 WHERE id = 10"], id="update-through-a-cursor"),
    pytest.param(_through_model, ["INSERT INTO dept (id) VALUES (4)", "INSERT INTO emp (id, dept_id) VALUES (22, 4)"],
                 id="a-department-then-its-employee"),
]


@pytest.mark.parametrize("write, statements", WRITES)
def test_a_write_that_keeps_every_key_compiles_nothing_and_the_answer_follows(staff, write, statements):
    m, declared = staff
    for statement in statements:
        before = compiles(m)
        write(m, statement)
        assert answers(m, declared) == oracle(m), statement
        assert compiles(m) == before, f"{statement}: the queries were compiled again though every key held"


def _employee_of_no_department(road):
    """An employee whose department is not stored: the key the queries' texts dropped the join over no
    longer holds."""
    return lambda m: road(m, "INSERT INTO emp (id, dept_id) VALUES (30, 99)")


def _department_gone_through_cursor(m):
    raw(m).execute("DELETE FROM dept WHERE id = 2")


def _department_moved_through_cursor(m):
    raw(m).execute("UPDATE dept SET id = 7 WHERE id = 3")


def _column_added_through_model(m):
    m.con.execute("ALTER TABLE dept ADD COLUMN note VARCHAR")
    m.con.execute("INSERT INTO emp (id, dept_id) VALUES (20, 3)")


def _column_added_through_cursor(m):
    cursor = raw(m)
    cursor.execute("ALTER TABLE emp ADD COLUMN note VARCHAR")
    cursor.execute("INSERT INTO emp (id, dept_id) VALUES (21, 1)")


def _table_replaced_through_cursor(m):
    """The department table swapped for a copy under the same name, one department fewer."""
    cursor = raw(m)
    cursor.execute("CREATE TABLE dept_copy AS SELECT * FROM dept WHERE id <> 1")
    cursor.execute("DROP TABLE dept")
    cursor.execute("ALTER TABLE dept_copy RENAME TO dept")


CHANGES = [
    pytest.param(_employee_of_no_department(_through_cursor), True, id="a-key-broken-through-a-cursor"),
    pytest.param(_employee_of_no_department(_through_model), True, id="a-key-broken-through-m.con"),
    pytest.param(_department_gone_through_cursor, True, id="a-parent-deleted-through-a-cursor"),
    pytest.param(_department_moved_through_cursor, True, id="a-parent-key-updated-through-a-cursor"),
    pytest.param(_column_added_through_model, None, id="a-column-added-through-m.con"),
    pytest.param(_column_added_through_cursor, None, id="a-column-added-through-a-cursor"),
    pytest.param(_table_replaced_through_cursor, None, id="a-table-replaced-through-a-cursor"),
]


@pytest.mark.parametrize("change, compiles_again", CHANGES)
def test_a_change_between_queries_is_answered_as_it_stands(staff, change, compiles_again):
    """``compiles_again``: True where the change alters what the queries compile to (a key that no longer
    holds); None where it need not. Either way the answers are the tables' as they stand, and a write of
    rows after it compiles nothing."""
    m, declared = staff
    before = compiles(m)
    change(m)
    assert answers(m, declared) == oracle(m)
    if compiles_again:
        assert compiles(m) > before, "a text compiled under a key that no longer holds was used"
    before = compiles(m)
    m.con.execute("INSERT INTO emp (id, dept_id) VALUES (40, 2)")
    assert answers(m, declared) == oracle(m)
    assert compiles(m) == before


KEPT = 256  # the compiles the extension keeps per database


def _uses(kind):
    """Which of 300 distinct queries a run of compiles asks, in order."""
    first_fill = list(range(KEPT))
    if kind == "the first again, then one past the store":
        return first_fill + [0, KEPT, 0, 1, 2]
    if kind == "a cycle one longer than the store":
        return first_fill + list(range(KEPT + 1)) * 2
    if kind == "a few asked again and again among new ones":
        hot = [3, 7, 11]
        return first_fill + [q for i in range(KEPT, 300) for q in (i, *hot)] + list(range(20))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["the first again, then one past the store", "a cycle one longer than the store",
                                  "a few asked again and again among new ones"])
def test_a_full_store_drops_the_compile_used_longest_ago(sovra_extension_path, monkeypatch, kind):
    """Each query compiles afresh exactly where a store of the last 256 used compiles would not hold it."""
    from collections import OrderedDict

    from kelvo_duckdb.compiler.main import query_tree

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("compile_kept_order")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.define(*[Item.new(id=i) for i in range(3)])
    x = Item.ref()
    trees = [query_tree(m.where(x.id > i).select(x.id)) for i in range(300)]
    cursor = raw(m)
    kept = OrderedDict()
    try:
        for step, query in enumerate(_uses(kind)):
            before = compiles(m)
            cursor.execute("SELECT sovra_compile_ast(?)", [trees[query]]).fetchone()
            fresh = query not in kept
            kept[query] = True
            kept.move_to_end(query)
            if len(kept) > KEPT:
                kept.popitem(last=False)
            assert compiles(m) - before == int(fresh), (step, query)
    finally:
        m.con.close()
