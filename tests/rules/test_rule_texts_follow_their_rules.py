"""What a rule is registered as follows the rule and the tables, however either changed.

The rules are defined, queried once, then something changes: a part of a rule changed in place after
``define()`` (an aggregate's filter or keys, a condition added to the body's query), or a table the rules
read changed on a second connection (a row, its columns swapped by renames). One edge is then written
through ``m.con`` and the next ``to_df()`` must hold the rows a hand-written query computes on DuckDB's
own connection from the tables as they are, and so must the call after it.
"""

import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
CHILD = "rel_node_child_of_node"
# A tree of 30 nodes, node i under i // 3 (node 0 is the root).
EDGES = [(i, i // 3) for i in range(1, 30)]
# The write that makes the next call evaluate: node 28 gets a second parent.
NEW_EDGE = (28, 4)

SAME_GEN = f"""
    WITH RECURSIVE sg(x, y) AS (
        SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
            WHERE c1.target_id {{parent}}
        UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
            JOIN {CHILD} c2 ON c2.target_id = sg.y)
    SELECT x, y FROM sg"""


def tree_model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.Property(f"{Node} has {Integer:kids}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(30)})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    return m, Node


def same_generation(m, Node):
    """The two same-generation rules; returns the first rule's body query, the query reading the pairs,
    and the hand-written answer, which takes the first rule's condition on the parent."""
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    first = m.where(x.child_of(p), y.child_of(p))
    first.define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    return first, m.where(u.same_generation(v)).select(u.id, v.id)


def kids(m, Node):
    """Each node's count of children, by an aggregate in the rule's head; returns the aggregate, the
    query reading the counts."""
    c, n = Node.ref("c"), Node.ref("n")
    count = agg.count(c).per(n)
    m.where(c.child_of(n)).define(n.kids(count))
    k = Node.ref("k")
    return count, m.where(k.kids >= 0).select(k.id, k.kids)


def kids_sql(counted):
    """Each parent's count of the children that pass ``counted`` (a parent none pass counts 0)."""
    return f"SELECT c.target_id, count(*) FILTER (WHERE {counted}) FROM {CHILD} c GROUP BY c.target_id"


# name -> (the rules and their query, the change made after the first query, the hand-written answer)
CASES = {
    "an aggregate's filter added in place": (
        kids, lambda path, Node, count: count.where(Node.ref("c").id > 12),
        lambda: kids_sql("c.source_id > 12")),
    "a condition added in place to a rule's body": (
        same_generation, lambda path, Node, first: first.where(Node.ref("p").id > 2),
        lambda: SAME_GEN.format(parent="> 2")),
    "a row written on a second connection": (
        same_generation, lambda path, Node, first: outside(path, f"INSERT INTO {CHILD} VALUES (29, 1)"),
        lambda: SAME_GEN.format(parent="IS NOT NULL")),
    "the columns swapped by renames on a second connection": (
        same_generation, lambda path, Node, first: outside(
            path, f"ALTER TABLE {CHILD} RENAME COLUMN source_id TO spare",
            f"ALTER TABLE {CHILD} RENAME COLUMN target_id TO source_id",
            f"ALTER TABLE {CHILD} RENAME COLUMN spare TO target_id"),
        lambda: SAME_GEN.format(parent="IS NOT NULL")),
}


def outside(path, *statements):
    """``statements`` committed on a second connection to the model's file ``path``."""
    con = duckdb.connect(path, config=SAME_CONFIG)
    try:
        for statement in statements:
            con.execute(statement)
    finally:
        con.close()


@pytest.mark.parametrize("case", list(CASES))
def test_the_next_answer_after_a_change_holds_the_hand_written_rows(sovra_extension_path, case, tmp_path,
                                                                      monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    rules, change, expected = CASES[case]
    path = str(tmp_path / "texts.db")
    m, Node = tree_model(path)
    part, query = rules(m, Node)
    query.to_df()
    change(path, Node, part)

    def rows(frame):
        return Counter(tuple(int(v) for v in row) for row in frame.itertuples(index=False))

    for edge in (NEW_EDGE, (29, 6)):
        m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
        got = rows(query.to_df())
        want = Counter(tuple(int(v) for v in row) for row in m.con.execute(expected()).fetchall())
        assert got == want, case
