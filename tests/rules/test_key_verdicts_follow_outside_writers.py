"""Kept key verdicts of the rules and writes made past the model's connection wrapper.

Both ends of ``child_of`` name ``Node``: while every link's ends are nodes, the evaluation keeps that
verdict and reads the links without joining the nodes. A writer past the wrapper then breaks it (links
under a parent that is no node, a node taken away under its children) and mends it again (the missing
node stated, the bad links taken away): a second connection to the file, a raw cursor of the model's
connection, DuckDB's appender, another process between two opens. After each write the rules evaluated
by plain SQL on that writer's own connection, and the model's next answer, must hold the recursive CTE's
rows, which join the nodes by hand. So must they when the breaking write commits at the worst moment: after
the model's call looked for outside writes and before its evaluation began.
"""

import os
import subprocess
import sys
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

from commit_past_the_wrapper import SAME_CONFIG, append_rows, commit_before_the_evaluation, writer_connection
from same_generation import CHILD, SAME_GEN_CTE

SAME_GEN = "rel_node_same_generation_node"
NODES = 40
EDGES = [(i, i - i % 4) for i in range(NODES) if i % 4]
# No node has this key.
PAST = 10**9

# Per change, what breaks the verdict and what mends it: statements, or the rows the appender adds (a
# table and its rows; an appender cannot take rows away, so it mends by adding the missing node).
CHANGES = {
    "links under a parent that is no node": (
        [f"INSERT INTO {CHILD} VALUES (1, {PAST}), (2, {PAST}), (5, {PAST})"],
        [f"DELETE FROM {CHILD} WHERE target_id = {PAST}"]),
    "a parent taken away under its children": (
        ["DELETE FROM node WHERE id = 8"],
        ["INSERT INTO node VALUES (8)"]),
    "a link whose child is no node": (
        [f"INSERT INTO {CHILD} VALUES ({PAST}, 4)"],
        [f"INSERT INTO node VALUES ({PAST})"]),
}
APPENDS = {
    "links under a parent that is no node": (
        (CHILD, [(1, PAST), (2, PAST), (5, PAST)]), ("node", [(PAST,)])),
    "a link whose child is no node": (
        (CHILD, [(PAST, 4)]), ("node", [(PAST,)])),
}
WRITERS = ["second connection", "raw cursor", "another process"]
CASES = [(writer, change) for writer in WRITERS for change in CHANGES] + [("appender", change) for change in APPENDS]

_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
for statement in sys.argv[2:]:
    con.execute(statement)
con.close()
"""


def same_generation_model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    x, y, p, a, b, u, v = (Node.ref(n) for n in "xypabuv")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    return m, Node, child, m.where(u.same_generation(v)).select(u.id, v.id)


def fill(m, Node, child):
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(NODES)})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))


def relation_rows(con):
    return Counter(con.execute(f"SELECT source_id, target_id FROM {SAME_GEN}").fetchall())


@pytest.mark.parametrize("writer, change", CASES, ids=[" / ".join(case) for case in CASES])
def test_a_key_verdict_broken_and_mended_past_the_wrapper_is_followed(sovra_extension_path, writer, change, tmp_path,
                                                                      monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "verdicts.db")
    m, Node, child, query = same_generation_model(path)
    fill(m, Node, child)

    def answered():
        expected = Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected
        return expected

    answered()
    # A write of the model's own first: the next evaluation extends the verdict it kept.
    m.con.execute(f"INSERT INTO {CHILD} VALUES (7, 0)")
    answered()
    steps = APPENDS[change] if writer == "appender" else CHANGES[change]
    for step, write in zip(("break", "mend"), steps):
        if writer == "another process":
            m.con.close()
            subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, *write], check=True, env=dict(os.environ),
                           timeout=120)
            m, Node, child, query = same_generation_model(path)
            assert answered(), step
            continue
        # The writer's own connection: a second one to the file, or a cursor of the model's raw connection.
        con = (duckdb.connect(path, config=SAME_CONFIG) if writer == "second connection"
               else m.con.raw_connection.cursor())
        try:
            if writer == "appender":
                table, rows = write
                append_rows(con, table, rows)
            else:
                for statement in write:
                    con.execute(statement)
            # Nothing told the extension of that write: a plain evaluation there reads what the verdict
            # rested on again.
            con.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
            assert relation_rows(con) == Counter(con.execute(SAME_GEN_CTE).fetchall()), step
        finally:
            con.close()
        expected = answered()
        assert relation_rows(m.con.raw_connection) == expected, step
    # A later write of the model's own is followed as before.
    m.con.execute(f"INSERT INTO {CHILD} VALUES (11, 4)")
    answered()
    m.con.close()


MOMENT_CASES = [(place, change) for place in ("memory", "file") for change in
                ("links under a parent that is no node", "a parent taken away under its children")]


@pytest.mark.parametrize("place, change", MOMENT_CASES, ids=[" / ".join(case) for case in MOMENT_CASES])
def test_a_key_verdict_broken_between_the_calls_look_and_its_evaluation_is_followed(sovra_extension_path, place,
                                                                                    change, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "moment.db")
    m, Node, child, query = same_generation_model(path)
    fill(m, Node, child)

    def check():
        expected = Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected
        assert relation_rows(m.con.raw_connection) == expected

    check()
    m.con.execute(f"INSERT INTO {CHILD} VALUES (7, 0)")
    check()

    def commit_outside():
        # A cursor of the raw connection in memory, a second connection to the file.
        con = writer_connection(m, path)
        for statement in CHANGES[change][0]:
            con.execute(statement)
        con.close()

    armed = commit_before_the_evaluation(monkeypatch, commit_outside)
    m.con.execute(f"INSERT INTO {CHILD} VALUES (11, 4)")
    check()
    assert not armed
    monkeypatch.undo()
    check()
    m.con.execute(f"DELETE FROM {CHILD} WHERE source_id = 11 AND target_id = 4")
    check()
    m.con.close()
