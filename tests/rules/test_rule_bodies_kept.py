"""The rules' compiled bodies are kept between evaluations, and never outlive what they were compiled from.

An evaluation after a write that changes only rows takes the bodies the evaluation before compiled
(``sovra_rule_body_compiles()`` counts the bodies compiled); a rule changed or dropped, a catalog that
moved, or a verdict a body was compiled under that no longer holds (a foreign key a row written from
outside the model breaks, so that the join it allowed to drop is needed again) compiles them afresh. Every
answer is compared with a recursive CTE on DuckDB's own connection over the tables as they stand.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

CHILD = "rel_node_child_of_node"
SAME = "rel_node_same_generation_node"
# Two small trees: 1 <- 2, 3; 2 <- 4, 5; 3 <- 6; and 7 <- 8, 9, 10.
EDGES = [(2, 1), (3, 1), (4, 2), (5, 2), (6, 3), (8, 7), (9, 7), (10, 7)]
IDS = list(range(1, 13))


def same_generation(m, node_table="node"):
    """Same generation by a recursive CTE over the stored edges whose ends are both nodes (an edge to a
    missing node relates nothing), on DuckDB's own connection."""
    edges = (f"(SELECT c.source_id AS s, c.target_id AS t FROM {CHILD} c JOIN {node_table} a ON a.id = c.source_id "
             f"JOIN {node_table} b ON b.id = c.target_id)")
    text = f"""WITH RECURSIVE sg(x, y) AS (
            SELECT a.s, b.s FROM {edges} a JOIN {edges} b ON a.t = b.t
            UNION SELECT a.s, b.s FROM sg JOIN {edges} a ON a.t = sg.x JOIN {edges} b ON b.t = sg.y)
        SELECT x, y FROM sg"""
    return sorted(m.con.raw_connection.cursor().execute(text).fetchall())


def compiles(m):
    """The rule bodies compiled so far, read on DuckDB's own connection (a read through ``m.con`` would
    evaluate the rules first)."""
    return m.con.raw_connection.cursor().execute("SELECT sovra_rule_body_compiles()").fetchone()[0]


def answer(m, Node):
    u, v = Node.ref("u"), Node.ref("v")
    frame = m.where(u.same_generation(v)).select(u.id, v.id).to_df()
    return sorted((int(a), int(b)) for a, b in frame.itertuples(index=False, name=None))


@pytest.fixture
def forest(sovra_extension_path, monkeypatch):
    """Nodes 1..12, the edges above, and same generation by its two rules (the step recursive)."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("bodies_kept")
    Node = m.Concept("Node", identify_by={"id": Integer})
    child_of = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": IDS})).id))
    edges = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(child_of(Node.lookup(id=edges.s), Node.lookup(id=edges.t)))
    x, y, p, a, b = (Node.ref(v) for v in ("x", "y", "p", "a", "b"))
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    assert answer(m, Node) == same_generation(m)
    yield m, Node
    m.con.close()


def _through_model(m, statement):
    m.con.execute(statement)


def _through_cursor(m, statement):
    m.con.raw_connection.cursor().execute(statement)


WRITES = [
    pytest.param(_through_model, [f"INSERT INTO {CHILD} VALUES (11, 6)"], id="insert-through-m.con"),
    pytest.param(_through_model, [f"DELETE FROM {CHILD} WHERE source_id = 5"], id="delete-through-m.con"),
    pytest.param(_through_model, [f"INSERT INTO {CHILD} VALUES (11, 6)", f"DELETE FROM {CHILD} WHERE source_id = 11"],
                 id="insert-then-delete"),
    pytest.param(_through_cursor, [f"INSERT INTO {CHILD} VALUES (12, 9)"], id="insert-through-a-cursor"),
    pytest.param(_through_cursor, [f"UPDATE {CHILD} SET target_id = 8 WHERE source_id = 4"], id="update-through-a-cursor"),
]


@pytest.mark.parametrize("write, statements", WRITES)
def test_a_write_of_rows_compiles_no_body_and_the_answer_follows(forest, write, statements):
    m, Node = forest
    for statement in statements:
        before = compiles(m)
        write(m, statement)
        assert answer(m, Node) == same_generation(m), statement
        assert compiles(m) == before, f"{statement}: the bodies were compiled again after a write of rows"


def _changed_rule(m, Node):
    """The siblings' rule replaced by one that pairs only distinct siblings."""
    m.drop_rule(m.datalog_rules[0])
    x, y, p = Node.ref("x"), Node.ref("y"), Node.ref("p")
    m.where(x.child_of(p), y.child_of(p), x.id != y.id).define(x.same_generation(y))
    return lambda: [pair for pair in same_generation(m) if pair[0] != pair[1]]


def _dropped_step(m, Node):
    """The recursive step dropped: siblings only."""
    m.drop_rule(m.datalog_rules[1])
    return lambda: sorted(m.con.raw_connection.cursor().execute(
        f"SELECT a.source_id, b.source_id FROM {CHILD} a JOIN {CHILD} b ON a.target_id = b.target_id").fetchall())


def _dangling_edge(m, Node):
    """An edge from a node that does not exist, written on a cursor of DuckDB's own: the key check a body
    was compiled under (every edge's end a node) no longer holds."""
    m.con.raw_connection.cursor().execute(f"INSERT INTO {CHILD} VALUES (99, 2)")
    return lambda: same_generation(m)


def _column_added_through_model(m, Node):
    m.con.execute("ALTER TABLE node ADD COLUMN note VARCHAR")
    m.con.execute(f"INSERT INTO {CHILD} VALUES (11, 6)")
    return lambda: same_generation(m)


def _column_added_through_cursor(m, Node):
    raw = m.con.raw_connection.cursor()
    raw.execute(f"ALTER TABLE {CHILD} ADD COLUMN note VARCHAR")
    raw.execute(f"INSERT INTO {CHILD} (source_id, target_id) VALUES (12, 9)")
    return lambda: same_generation(m)


def _node_table_renamed_through_cursor(m, Node):
    """The node table swapped for a copy under the same name, one node fewer, on a cursor of DuckDB's own."""
    raw = m.con.raw_connection.cursor()
    raw.execute("CREATE TABLE node_copy AS SELECT * FROM node WHERE id <> 10")
    raw.execute("DROP TABLE node")
    raw.execute("ALTER TABLE node_copy RENAME TO node")
    return lambda: same_generation(m)


CHANGES = [
    pytest.param(_changed_rule, True, id="a-rule-changed"),
    pytest.param(_dropped_step, True, id="a-rule-dropped"),
    pytest.param(_dangling_edge, True, id="a-key-check-broken-from-outside"),
    pytest.param(_column_added_through_model, None, id="a-column-added-through-m.con"),
    pytest.param(_column_added_through_cursor, None, id="a-column-added-through-a-cursor"),
    pytest.param(_node_table_renamed_through_cursor, None, id="a-table-replaced-through-a-cursor"),
]


@pytest.mark.parametrize("change, compiled_again", CHANGES)
def test_a_change_between_evaluations_is_answered_as_it_stands(forest, change, compiled_again):
    """After each change the answer is the CTE's over the tables as they stand, and where the change
    alters what a body compiles to, the bodies are compiled again; one more write of rows after it
    compiles nothing."""
    m, Node = forest
    before = compiles(m)
    expected = change(m, Node)
    assert answer(m, Node) == expected()
    if compiled_again:
        assert compiles(m) > before
    before = compiles(m)
    m.con.execute(f"INSERT INTO {CHILD} (source_id, target_id) VALUES (11, 8)")
    assert answer(m, Node) == expected()
    assert compiles(m) == before
