"""Writes through the model's connection while the rules stand stale after a pinned query.

A query that pins one node evaluates the closure's rules narrowed to it and leaves the whole relation
stale; the next write through ``m.con`` settles the rules first. Between the two, another writer commits
a link past the wrapper, or the write runs inside a transaction the program opened. Every answer, and
the relation's table after a whole read, must equal the recursive CTE over the links, read by hand on
DuckDB's own connection.
"""

import duckdb
import pandas as pd
import pytest

from closure_rules import LINKS, REACHES, REACHES_CTE, SAME_CONFIG, closure_model

# (database, how the link (8, 12) is written between the model's own writes, whether the model's next
# write runs inside a transaction the program opened)
CASES = [
    ("memory", "model", False),
    ("memory", "model", True),
    ("memory", "raw cursor", False),
    ("memory", "raw appender", True),
    ("file", "second connection", False),
    ("file", "second connection", True),
]


def write_outside(m, path, writer, edge):
    if writer == "model":
        m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(edge))
        return
    con = m.con.raw_connection.cursor() if writer.startswith("raw") else duckdb.connect(path, config=SAME_CONFIG)
    try:
        if writer == "raw appender":
            con.append(LINKS, pd.DataFrame([edge], columns=["source_id", "target_id"]))
        else:
            con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(edge))
    finally:
        con.close()


@pytest.mark.parametrize("place, writer, in_transaction", CASES)
def test_a_write_after_a_pinned_query_settles_every_link_written_before_it(
        sovra_extension_path, tmp_path, monkeypatch, place, writer, in_transaction):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "closure.duckdb") if place == "file" else None
    m, Node = closure_model(path)
    try:
        a, b = Node.ref("a"), Node.ref("b")
        whole = m.where(a.reaches(b)).select(a.id, b.id)
        pinned = m.where(a.reaches(b), a.id == 7).select(a.id, b.id)

        def expected(source=None):
            pairs = set(m.con.raw_connection.execute(REACHES_CTE).fetchall())
            return {p for p in pairs if source is None or p[0] == source}

        def answer(query):
            return set(map(tuple, query.to_df().itertuples(index=False, name=None)))

        assert answer(whole) == expected()
        m.con.execute(f"INSERT INTO {LINKS} VALUES (3, 8)")
        assert answer(pinned) == expected(7)
        # The whole relation is stale now; another writer adds a link past the wrapper.
        write_outside(m, path, writer, (8, 12))
        if in_transaction:
            m.con.execute("BEGIN TRANSACTION")
        m.con.execute(f"INSERT INTO {LINKS} VALUES (12, 13)")
        if in_transaction:
            # Settled inside the program's transaction: the rules wait until it ends.
            m.con.execute(f"INSERT INTO {LINKS} VALUES (13, 14)")
            m.con.execute("COMMIT")
        assert (7, 13) in expected(7)
        assert answer(pinned) == expected(7)
        assert answer(whole) == expected()
        assert set(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {REACHES}").fetchall()) == expected()
        # And the next pair of writes is followed as well.
        m.con.execute(f"INSERT INTO {LINKS} VALUES (13, 9)")
        assert answer(pinned) == expected(7)
        write_outside(m, path, writer, (10, 20))
        m.con.execute(f"INSERT INTO {LINKS} VALUES (20, 21)")
        assert answer(whole) == expected() and (7, 21) in expected()
    finally:
        m.con.close()
