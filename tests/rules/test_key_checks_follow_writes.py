"""Key checks of a recursive program on relations large enough to be read as numbers, after writes.

Both ends of ``child_of`` name ``Node``: the evaluation checks each end against the node keys, and the
keys one check read serve the next. A write makes one end point past every node (a row whose parent
is no node, or a node taken away under its children), through ``m.con`` (rows read back or not, an
UPDATE, a transaction rolled back), on a second connection or through DuckDB's appender: the rules
must then keep the join to ``Node`` for that end, and every answer must hold the recursive CTE's rows,
which join the nodes by hand.
"""

import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

from same_generation import CHILD, SAME_GEN_CTE

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
SAME_GEN = "rel_node_same_generation_node"

# 40,000 nodes in trees of four (a root and its three children): more rows than a check reads in
# one statement, so the node keys are read on their own and kept for the next check.
NODES = 40_000
EDGES = [(i, i - i % 4) for i in range(NODES) if i % 4]
# No node has this key.
PAST = 10**9

WRITES = {
    # A row whose parent is no node: under it, the rows would share a generation with each other.
    "rows under a parent that is no node": [
        f"INSERT INTO {CHILD} VALUES (1, {PAST}), (2, {PAST}), (5, {PAST})"],
    # A root taken away: its children's rows point past every node.
    "a parent taken away": ["DELETE FROM node WHERE id = 8"],
    # A row whose child is no node, then one whose parent is none.
    "each end in turn": [f"INSERT INTO {CHILD} VALUES ({PAST}, 4)", f"INSERT INTO {CHILD} VALUES (3, {PAST} + 1)"],
    # A row under a node, then one under no node written by a statement whose rows are not read back.
    "a row of keys, then one past them from a query": [
        f"INSERT INTO {CHILD} VALUES (6, 12)", f"INSERT INTO {CHILD} SELECT 9, {PAST} + 2"],
    # A node added and a row under it: the node keys read before it no longer hold all keys; then a
    # row under a key no node has any more.
    "a new node and a row under it, then a row under a node taken away": [
        f"INSERT INTO node (id) VALUES ({PAST} + 3)", f"INSERT INTO {CHILD} VALUES (10, {PAST} + 3)",
        "DELETE FROM node WHERE id = 16", f"INSERT INTO {CHILD} VALUES (13, 16)"],
    # A row under no node written and rolled back (the statements of one transaction, on one
    # connection): the rows stay those of keys.
    "a row past the nodes rolled back": [
        ("BEGIN", f"INSERT INTO {CHILD} VALUES (14, {PAST})", "ROLLBACK"), f"INSERT INTO {CHILD} VALUES (15, 20)"],
    # A row's parent changed to no node.
    "a row's parent changed to no node": [f"UPDATE {CHILD} SET target_id = {PAST} WHERE source_id = 17"],
}
# Rows the appender writes, each list in its own append.
APPENDS = {
    "rows under a parent that is no node": [[(1, PAST), (2, PAST), (5, PAST)]],
    "each end in turn": [[(PAST, 4)], [(3, PAST + 1)]],
}
CASES = ([(writer, write) for writer in ("m.con", "second connection") for write in WRITES]
         + [("appender", write) for write in APPENDS])


@pytest.mark.parametrize("writer, write", CASES, ids=[" / ".join(case) for case in CASES])
def test_an_end_pointing_past_the_nodes_after_a_write_keeps_its_join(sovra_extension_path, writer, write, tmp_path,
                                                                     monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "keys.db")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(NODES)})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, p, a, b, u, v = (Node.ref(n) for n in "xypabuv")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    query = m.where(u.same_generation(v)).select(u.id, v.id)

    def check():
        expected = Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected

    check()
    # A write of the model's own first: the next evaluation extends what it kept.
    m.con.execute(f"INSERT INTO {CHILD} VALUES (7, 0)")
    check()
    if writer == "appender":
        for rows in APPENDS[write]:
            outside = duckdb.connect(path, config=SAME_CONFIG)
            outside.append(CHILD, pd.DataFrame(rows, columns=["source_id", "target_id"]))
            outside.close()
            check()
    for statements in WRITES[write] if writer != "appender" else ():
        statements = (statements,) if isinstance(statements, str) else statements
        if writer == "m.con":
            for statement in statements:
                m.con.execute(statement)
        else:
            outside = duckdb.connect(path, config=SAME_CONFIG)
            for statement in statements:
                outside.execute(statement)
            outside.close()
        check()
    # A later write of the model's own is followed as before.
    m.con.execute(f"INSERT INTO {CHILD} VALUES (11, 4)")
    check()
    m.con.close()
