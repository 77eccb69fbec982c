"""A relationship's bridge rows written through ``m.con`` in the ways users write them.

Every step runs on the model's connection and on a plain DuckDB connection with the same tables (the
oracle). After each step the write's answer, the bridge's rows and a query over the relationship must
be DuckDB's; at the end ``sovra_edge_neighbours`` must report, both ways, every pair the bridge holds and
no other (none a DELETE, an UPDATE or a ROLLBACK took away).
"""

from __future__ import annotations

import datetime

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Date, DateTime, Integer, String

BRIDGE = "rel_node_links_node"
IDS = range(1, 9)
# Whether a transaction is open after each of these steps.
TRANSACTION_STEPS = {"BEGIN": True, "COMMIT": False, "ROLLBACK": False}


def frame(pairs):
    return pd.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})


def insert_from_frame(pairs, verb="INSERT"):
    return ("frame", verb + " INTO {b} (source_id, target_id) SELECT s, t FROM links", frame(pairs))


# Each case: the steps, in order. ("sql", text, parameters), ("frame", text, the frame registered as
# ``links`` for it), ("many", text, parameter sets).
CASES = {
    "a frame": [insert_from_frame([(1, 2), (2, 3), (3, 1), (4, 4)])],
    "literals and parameters": [
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (1, 2), (1, 3)", None),
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (?, ?)", [5, 6]),
    ],
    "executemany": [
        ("many", "INSERT INTO {b} (source_id, target_id) VALUES (?, ?)", [[1, 2], [2, 5], [7, 8]]),
        ("many", "INSERT OR IGNORE INTO {b} (source_id, target_id) VALUES (?, ?)", [[1, 2], [3, 4]]),
    ],
    "ignore, delete, write again": [
        insert_from_frame([(1, 2), (2, 3)]),
        insert_from_frame([(2, 3), (3, 4)], verb="INSERT OR IGNORE"),
        ("sql", "DELETE FROM {b} WHERE source_id = 2", None),
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (2, 6)", None),
    ],
    "update of one end": [
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (1, 2), (3, 2)", None),
        ("sql", "UPDATE {b} SET target_id = 7 WHERE source_id = 1", None),
    ],
    "rolled back, then committed": [
        ("sql", "BEGIN", None),
        insert_from_frame([(1, 5), (5, 6)]),
        ("sql", "ROLLBACK", None),
        ("sql", "BEGIN", None),
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (6, 7)", None),
        ("sql", "COMMIT", None),
    ],
    "a query's rows, its parameters and a leading WITH": [
        ("sql", "INSERT INTO {b} (source_id, target_id) SELECT i, i % 8 + 1 FROM range(1, 9) t(i) WHERE i <> ? "
                "ORDER BY i DESC LIMIT 5", [3]),
        ("sql", "WITH w(s, t) AS (SELECT ?, ?) INSERT INTO {b} (source_id, target_id) SELECT s, t FROM w", [2, 7]),
        ("sql", "INSERT INTO {b} (source_id, target_id) SELECT '3', CAST(? AS VARCHAR)", [5]),
    ],
    "a query of another width, or in conflict": [
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s, t, s FROM links", frame([(1, 2)])),
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s FROM links", frame([(1, 2)])),
        insert_from_frame([(1, 2), (2, 3)]),
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s, t FROM links ON CONFLICT DO NOTHING",
         frame([(1, 2), (4, 5)])),
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s, t FROM links WHERE s <> 'x'",
         frame([(6, 7)])),
    ],
    "a write that fails": [
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (1, 2)", None),
        ("sql", "INSERT INTO {b} (source_id, target_id) VALUES (3, 4), (1, 2)", None),
        insert_from_frame([(5, 6), (1, 2)]),
    ],
}


def run_step(con, step, written=lambda: None):
    """(rows, column names and types) of the step's answer, or the error's type. ``written`` runs
    between the call and the read of its answer: the write must be done by the time the call returns."""
    kind, text, extra = step
    text = text.format(b=BRIDGE)
    try:
        if kind == "frame":
            con.register("links", extra)
        try:
            result = con.executemany(text, extra) if kind == "many" else (
                con.execute(text, extra) if kind == "sql" and extra is not None else con.execute(text))
            written()
            return (result.fetchall(), [d[:2] for d in result.description]) if result.description else None
        finally:
            if kind == "frame":
                con.unregister("links")
    except duckdb.Error as exc:
        return type(exc)


@pytest.mark.parametrize("steps", list(CASES.values()), ids=list(CASES))
def test_bridge_writes_answer_as_duckdb_and_the_neighbours_are_the_bridge_s(sovra_model, steps):
    m = sovra_model
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links {node}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(1, 9)")
    oracle = duckdb.connect()
    for (ddl,) in m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name IN ('node', ?)",
                                [BRIDGE]).fetchall():
        oracle.execute(ddl)
    oracle.execute("INSERT INTO node (id) SELECT range FROM range(1, 9)")

    in_transaction = False
    for step in steps:
        seen = []
        # Read on a cursor of the database's own while the write's answer is still unread: what an
        # autocommitted write wrote is committed by the time the call returns.
        answer = run_step(m.con, step, lambda: seen.append(
            set(m.con.raw_connection.cursor().execute("SELECT source_id, target_id FROM " + BRIDGE).fetchall())))
        assert answer == run_step(oracle, step), step
        pairs = set(oracle.execute("SELECT source_id, target_id FROM " + BRIDGE).fetchall())
        if not in_transaction and step[1] not in TRANSACTION_STEPS:
            assert seen == [pairs] or isinstance(answer, type), step
        in_transaction = TRANSACTION_STEPS.get(step[1], in_transaction)
        assert set(m.con.execute("SELECT source_id, target_id FROM " + BRIDGE).fetchall()) == pairs, step

    a, b = node.ref(), node.ref()
    linked = m.where(a.links(b)).select(a.id, b.id).to_df()
    expected = oracle.execute(f"SELECT s.id, t.id FROM {BRIDGE} r JOIN node s ON s.id = r.source_id "
                              "JOIN node t ON t.id = r.target_id").fetchall()
    assert sorted(map(tuple, linked.astype(int).values.tolist())) == sorted(expected)

    def learnt(first, second):
        found = set()
        for value in IDS:
            (text,) = m.con.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)",
                                    [BRIDGE, first, second, str(value)]).fetchone()
            found |= {(value, int(other)) for other in text.split("\n") if other}
        return found

    assert learnt("source_id", "target_id") == pairs
    assert learnt("target_id", "source_id") == {(t, s) for s, t in pairs}


# Keys of other types: how a key is made from a number, and the concept's key type.
KEY_TYPES = {
    "text": (String, lambda i: "n%d" % i),
    "date": (Date, lambda i: datetime.date(2024, 1, i)),
    "timestamp": (DateTime, lambda i: datetime.datetime(2024, 1, 1, i, 30)),
}


@pytest.mark.parametrize("key_type, key", list(KEY_TYPES.values()), ids=list(KEY_TYPES))
def test_bridge_writes_with_keys_of_other_types(sovra_model, key_type, key):
    """The writes of the table above with keys that are no numbers: each answer and the bridge's rows
    are DuckDB's after every step, and a query over the relationship answers the oracle's pairs."""
    m = sovra_model
    node = m.Concept("Node", identify_by={"id": key_type})
    m.Relationship(f"{node} links {node}")
    keys = pd.DataFrame({"id": [key(i) for i in IDS]})
    oracle = duckdb.connect()
    for (ddl,) in m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name IN ('node', ?)",
                                [BRIDGE]).fetchall():
        oracle.execute(ddl)
    for con in (m.con, oracle):
        con.register("keys", keys)
        con.execute("INSERT INTO node (id) SELECT id FROM keys")
        con.unregister("keys")

    def pairs_frame(pairs):
        return frame([(key(s), key(t)) for s, t in pairs])

    steps = [
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s, t FROM links", pairs_frame([(1, 2), (2, 3), (3, 1)])),
        ("many", "INSERT INTO {b} (source_id, target_id) VALUES (?, ?)", [[key(4), key(5)], [key(5), key(6)]]),
        ("sql", "UPDATE {b} SET target_id = ? WHERE source_id = ?", [key(7), key(4)]),
        ("frame", "INSERT OR IGNORE INTO {b} (source_id, target_id) SELECT s, t FROM links",
         pairs_frame([(1, 2), (6, 7)])),
        ("sql", "BEGIN", None),
        ("frame", "INSERT INTO {b} (source_id, target_id) SELECT s, t FROM links", pairs_frame([(7, 8)])),
        ("sql", "ROLLBACK", None),
    ]
    for step in steps:
        assert run_step(m.con, step) == run_step(oracle, step), step
        read = "SELECT source_id, target_id FROM " + BRIDGE
        assert set(m.con.execute(read).fetchall()) == set(oracle.execute(read).fetchall()), step

    a, b = node.ref(), node.ref()
    linked = m.where(a.links(b)).select(a.id, b.id).to_df()
    expected = oracle.execute(f"SELECT s.id, t.id FROM {BRIDGE} r JOIN node s ON s.id = r.source_id "
                              "JOIN node t ON t.id = r.target_id").df()
    assert sorted(expected.astype(str).itertuples(index=False, name=None)) == \
        sorted(linked.astype(str).itertuples(index=False, name=None))
