"""The rules' key checks after a table's definition changed, and beside another database's tables of the
same names.

A check whether every end of ``child_of`` names a node looks the two tables and their columns up; what
it found of the columns serves the next check while the table's definition stays as it was. After an
ALTER of the node table (made through ``m.con`` or by another connection to the file) and a row under a
parent that is no node, the rules must keep the join to ``Node`` and answer the recursive CTE's rows,
which join the nodes by hand. Two models in one process, whose tables have the same names but keys of
other types, must each answer their own rows through every write.
"""

import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String

from same_generation import CHILD, SAME_GEN_CTE

SAME_CONFIG = {"allow_unsigned_extensions": "true"}

NODES = 30
# A tree: node i under i // 3 (node 0 is the root).
EDGES = [(i, i // 3) for i in range(1, NODES)]
PAST = NODES + 1000  # no node has this key


def key(kind, number):
    return number if kind == "integer" else f"n{number}"


def same_generation_model(kind, path=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer if kind == "integer" else String})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [key(kind, i) for i in range(NODES)]})).id))
    f = m.data(pd.DataFrame({"s": [key(kind, s) for s, _ in EDGES], "t": [key(kind, t) for _, t in EDGES]}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    return m, m.where(u.same_generation(v)).select(u.id, v.id)


def check(m, query):
    expected = Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())
    assert expected, "the oracle answers no rows: the fixture shows nothing"
    assert Counter(query.to_df().itertuples(index=False, name=None)) == expected


def insert_under_no_node(kind, source):
    return f"INSERT INTO {CHILD} VALUES ('{key(kind, source)}', '{key(kind, PAST)}')" if kind == "string" else \
        f"INSERT INTO {CHILD} VALUES ({source}, {PAST})"


# Each a list of statements, every one followed by the query.
CHANGES = {
    # The node table's definition changes, then a row under no node: the check looks its columns up again.
    "a column added, then a row under no node": lambda kind: [
        "ALTER TABLE node ADD COLUMN note VARCHAR", insert_under_no_node(kind, 4), insert_under_no_node(kind, 7)],
    # A row under no node first (the check fails, the join is kept), then the definition changes.
    "a row under no node, then a column added and dropped": lambda kind: [
        insert_under_no_node(kind, 4), "ALTER TABLE node ADD COLUMN note VARCHAR", insert_under_no_node(kind, 7),
        "ALTER TABLE node DROP COLUMN note", insert_under_no_node(kind, 10)],
}
CASES = [(kind, writer, change) for kind in ("integer", "string") for writer in ("m.con", "second connection")
         for change in CHANGES]


@pytest.mark.parametrize("kind, writer, change", CASES, ids=[" / ".join(case) for case in CASES])
def test_the_rules_follow_a_changed_definition_and_a_row_under_no_node(sovra_extension_path, kind, writer, change,
                                                                       tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "definitions.db")
    m, query = same_generation_model(kind, path)
    try:
        check(m, query)
        # The model's own write first: the rounds are kept and the check's look-ups made.
        m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", [key(kind, 29), key(kind, 1)])
        check(m, query)
        for statement in CHANGES[change](kind):
            if writer == "m.con":
                m.con.execute(statement)
            else:
                outside = duckdb.connect(path, config=SAME_CONFIG)
                try:
                    outside.execute(statement)
                finally:
                    outside.close()
            check(m, query)
    finally:
        m.con.close()


def test_two_models_whose_tables_share_names_answer_their_own_rows(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    # Two in-memory databases of the same name, their tables of the same names: node keys of two types.
    models = {kind: same_generation_model(kind) for kind in ("integer", "string")}
    try:
        for m, query in models.values():
            check(m, query)
        # Writes in turn: each model's checks run between the other's.
        for source in (4, 7):
            for kind, (m, query) in models.items():
                m.con.execute(insert_under_no_node(kind, source))
                check(m, query)
        for kind, (m, query) in models.items():
            m.con.execute("ALTER TABLE node ADD COLUMN note VARCHAR")
            m.con.execute(f"DELETE FROM {CHILD} WHERE target_id = ?", [key(kind, PAST)])
            check(m, query)
            m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", [key(kind, 28), key(kind, 2)])
            check(m, query)
    finally:
        for m, _query in models.values():
            m.con.close()
