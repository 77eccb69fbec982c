"""A large answer of the rules kept between reads while writes through ``m.con`` only add to it.

Same generation over a forest of ten trees of 40 nodes (8,190 pairs) is read by ``to_df()``; then a run of
steps: edges inserted or deleted through ``m.con``, edges or derived pairs written where the package does
not see them (a raw cursor, DuckDB's appender, a second connection), the caller changing the frame it got,
reads. After every read the frame must hold the rows of the recursive CTE read by hand on DuckDB's own
connection, and at the end every frame handed over must still be as it was handed (what a caller changed
aside).
"""

import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from linked_nodes import TEN_TREES, linked_nodes, same_generation_cte

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_child_of_node"
REACHES = "rel_node_same_generation_node"
CTE = same_generation_cte(LINKS)
NODES = 450
CHAIN = TEN_TREES


def chain_model(path):
    m, Node, _ = linked_nodes(path, NODES, CHAIN, "child of", "same generation")
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    return m, m.where(u.same_generation(v)).select(u.id, v.id)


class Steps:
    """The model, its query, the frames handed over (each with a copy as it was handed) and the edges to
    come: each step below takes the next edge it needs."""

    def __init__(self, m, query, path):
        self.m, self.query, self.path = m, query, path
        self.handed = []
        # New nodes under nodes of the second level (55 pairs each), and one under a new node.
        self.fresh = iter([(400, 4), (401, 45), (402, 85), (403, 400), (404, 125), (405, 6), (406, 166),
                           (407, 205), (408, 246)])

    def oracle(self):
        return Counter(self.m.con.raw_connection.cursor().execute(CTE).fetchall())


def _insert(s):
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))


def _insert_deriving_nothing(s):
    # 5, a child of 1, made a child of 2 as well: its cousins under 2 are of its generation already.
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (5, 2)")


def _delete(s):
    s.m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 79")


def _delete_an_added_edge(s):
    s.m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 400")


def _cursor_insert(s):
    cursor = s.m.con.raw_connection.cursor()
    cursor.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))
    cursor.close()


def _appender_pair(s):
    # A pair no rule derives, put into the derived table by DuckDB's appender: the rules take it out.
    cursor = s.m.con.raw_connection.cursor()
    cursor.append(REACHES, pd.DataFrame({"source_id": [7], "target_id": [3]}))
    cursor.close()


def _appender_edge(s):
    cursor = s.m.con.raw_connection.cursor()
    cursor.append(LINKS, pd.DataFrame([next(s.fresh)], columns=["source_id", "target_id"]))
    cursor.close()


def _second_connection_edge(s):
    con = duckdb.connect(s.path, config=SAME_CONFIG)
    con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))
    con.close()


def _second_connection_pair(s):
    # A derived pair the rules derive again taken away, and one they do not derive put in.
    con = duckdb.connect(s.path, config=SAME_CONFIG)
    con.execute(f"DELETE FROM {REACHES} WHERE source_id = 1 AND target_id = 2")
    con.execute(f"INSERT INTO {REACHES} VALUES (5, 0)")
    con.close()


def _read(s):
    df = s.query.to_df()
    assert len(df.columns) == 2
    assert Counter(df.itertuples(index=False, name=None)) == s.oracle()
    s.handed.append((df, df.copy(deep=True)))


def _changed(s):
    # The caller changes the frame it got last in place; its copy as handed is what it is compared with no
    # more.
    df, _copy = s.handed.pop()
    df.iloc[0, 0] = -1
    df.iloc[-1, 1] = -2
    df[df.columns[0]] = df.iloc[:, 0] + 1000


def _rows_dropped(s):
    df, _copy = s.handed.pop()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        df.drop(index=df.index[-10:], inplace=True)


STEPS = {"insert": _insert, "insert deriving nothing": _insert_deriving_nothing, "delete": _delete,
         "delete an added edge": _delete_an_added_edge, "cursor insert": _cursor_insert,
         "appender pair": _appender_pair, "appender edge": _appender_edge,
         "second connection edge": _second_connection_edge, "second connection pair": _second_connection_pair,
         "read": _read, "changed": _changed, "rows dropped": _rows_dropped}

RUNS = {
    "two inserts then read": "insert insert read read",
    "insert and read, three times over": "insert read insert read insert read read",
    "insert deriving nothing": "insert read insert-deriving-nothing read insert read",
    "insert then a cursor's insert": "insert read insert cursor-insert read insert read",
    "a cursor's insert after a read": "insert read cursor-insert read insert read",
    "insert then the appender's pair": "insert read insert appender-pair read insert read",
    "the appender's edge between inserts": "insert read appender-edge insert read insert read",
    "insert then delete": "insert read insert delete read insert read",
    "insert then delete what it added": "insert read insert delete-an-added-edge read insert read",
    "delete then insert": "insert read delete read insert read",
    "the caller changes each frame": "insert read changed insert read changed insert read rows-dropped read",
}
FILE_RUNS = {
    "a second connection's edge": "insert read insert second-connection-edge read insert read",
    "a second connection's pairs": "insert read second-connection-pair insert read insert read",
}
CASES = [(name, "memory") for name in RUNS] + [(name, "file") for name in FILE_RUNS] + [
    ("insert then a cursor's insert", "file"), ("the caller changes each frame", "file")]


@pytest.mark.parametrize("run, place", CASES, ids=[f"{run} ({place})" for run, place in CASES])
def test_every_read_holds_the_ctes_rows_and_no_frame_handed_over_changes(sovra_extension_path, run, place,
                                                                         tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "grows.db")
    m, query = chain_model(path)
    s = Steps(m, query, path)
    try:
        _read(s)
        _read(s)
        for step in dict(RUNS, **FILE_RUNS)[run].split():
            STEPS[step.replace("-", " ")](s)
        for df, copy in s.handed:
            pd.testing.assert_frame_equal(df, copy)
    finally:
        m.con.close()


def test_a_read_after_inserts_through_m_con_sends_no_read_of_the_answer(sovra_extension_path, monkeypatch):
    # The rows the evaluation added are the answer's new rows: the query's own read is not sent again, and
    # the frame holds the CTE's rows all the same.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = chain_model(None)
    s = Steps(m, query, None)
    try:
        _read(s)
        _insert(s)
        _read(s)
        text = query.to_sql().strip().rstrip(";")
        m.con.raw_connection.execute("CALL enable_logging('QueryLog')")
        for _ in range(3):
            _insert(s)
            _read(s)
        logged = m.con.raw_connection.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
        m.con.raw_connection.execute("CALL disable_logging()")
        if int(duckdb.__version__.split(".")[0]) >= 2:
            # (On DuckDB 1.x a commit takes a number nothing can ask: the next call reads the database, and
            # the kept frame does not answer.)
            assert sum(message.strip().rstrip(";") == text for (message,) in logged) == 0
        for df, copy in s.handed:
            pd.testing.assert_frame_equal(df, copy)
    finally:
        m.con.close()


def test_a_plain_sql_evaluation_on_another_connection_follows_its_own_insert(sovra_extension_path, tmp_path,
                                                                             monkeypatch):
    """After the model's own insert and read, a second connection to the file inserts an edge and evaluates the
    rules by plain SQL: nothing told the extension of that insert, so the relation must be read, and the
    derived table hold the CTE's rows on that connection; so must the model's next answer."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "grows.db")
    m, query = chain_model(path)
    s = Steps(m, query, path)
    try:
        _read(s)
        _insert(s)
        _read(s)
        outside = duckdb.connect(path, config=SAME_CONFIG)
        try:
            outside.execute(f"INSERT INTO {LINKS} VALUES (409, 45)")
            outside.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
            assert Counter(outside.execute(f"SELECT source_id, target_id FROM {REACHES}").fetchall()) == \
                Counter(outside.execute(CTE).fetchall())
        finally:
            outside.close()
        _read(s)
    finally:
        m.con.close()
