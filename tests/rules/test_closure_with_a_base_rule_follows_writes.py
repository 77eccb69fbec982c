"""Closure stated with a base rule (``reaches(x, y) <- links_to(x, y)``) beside its recursive rule, kept
between reads while the links are written.

Five chains of 60 nodes (8,850 pairs) are read by ``to_df()``; then a run of steps: links inserted, deleted
or moved through ``m.con``, links or derived pairs written where the package does not see them (a raw
cursor, DuckDB's appender, a second connection). After every read the frame must hold the rows of the
recursive CTE read by hand on DuckDB's own connection. The recursive rule is written both ways round: the
new end led along the links from the pair's first end, or from its second.
"""

from collections import Counter

import duckdb
import pandas as pd
import pytest

from linked_nodes import linked_nodes

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CTE = f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""
NODES = 420
CHAINS = [(60 * k + i, 60 * k + i + 1) for k in range(5) for i in range(59)]


def closure_model(path, step):
    m, Node, _ = linked_nodes(path, NODES, CHAINS)
    x, y, z = (Node.ref(n) for n in "xyz")
    m.where(x.links_to(y)).define(x.reaches(y))
    if step == "led from the first end":
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    else:
        m.where(x.reaches(y), y.links_to(z)).define(x.reaches(z))
    u, v = Node.ref("u"), Node.ref("v")
    return m, m.where(u.reaches(v)).select(u.id, v.id)


class Steps:
    def __init__(self, m, query, path):
        self.m, self.query, self.path = m, query, path
        # Fresh nodes hung under a chain's last node, one chain after another.
        self.fresh = iter([(59, 400), (119, 401), (400, 402), (179, 403), (239, 404), (299, 405), (403, 406)])

    def oracle(self):
        return Counter(self.m.con.raw_connection.cursor().execute(CTE).fetchall())


def _insert(s):
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))


def _insert_joining_chains(s):
    # The end of the first chain linked to the start of the second: 3,600 pairs more.
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (59, 60)")


def _insert_two(s):
    a, b = next(s.fresh), next(s.fresh)
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?), (?, ?)", [*a, *b])


def _insert_deriving_nothing(s):
    # A shortcut along the first chain: every pair it gives is derived already.
    s.m.con.execute(f"INSERT INTO {LINKS} VALUES (10, 20)")


def _delete(s):
    s.m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 150")


def _delete_an_added_edge(s):
    s.m.con.execute(f"DELETE FROM {LINKS} WHERE target_id = 400")


def _update(s):
    # A link of the third chain moved to the fourth's start: pairs go and others come in one write.
    s.m.con.execute(f"UPDATE {LINKS} SET target_id = 180 WHERE source_id = 130")


def _cursor_insert(s):
    cursor = s.m.con.raw_connection.cursor()
    cursor.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))
    cursor.close()


def _cursor_delete(s):
    cursor = s.m.con.raw_connection.cursor()
    cursor.execute(f"DELETE FROM {LINKS} WHERE source_id = 200")
    cursor.close()


def _appender_edge(s):
    cursor = s.m.con.raw_connection.cursor()
    cursor.append(LINKS, pd.DataFrame([next(s.fresh)], columns=["source_id", "target_id"]))
    cursor.close()


def _appender_pair(s):
    # A pair no rule derives, put into the derived table by DuckDB's appender: the rules take it out.
    cursor = s.m.con.raw_connection.cursor()
    cursor.append(REACHES, pd.DataFrame({"source_id": [7], "target_id": [3]}))
    cursor.close()


def _second_connection_edge(s):
    con = duckdb.connect(s.path, config=SAME_CONFIG)
    con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(next(s.fresh)))
    con.close()


def _second_connection_delete(s):
    con = duckdb.connect(s.path, config=SAME_CONFIG)
    con.execute(f"DELETE FROM {LINKS} WHERE source_id = 20")
    con.close()


def _read(s):
    df = s.query.to_df()
    assert Counter(df.itertuples(index=False, name=None)) == s.oracle()


STEPS = {"insert": _insert, "insert joining chains": _insert_joining_chains, "insert two": _insert_two,
         "insert deriving nothing": _insert_deriving_nothing, "delete": _delete,
         "delete an added edge": _delete_an_added_edge, "update": _update, "cursor insert": _cursor_insert,
         "cursor delete": _cursor_delete, "appender edge": _appender_edge, "appender pair": _appender_pair,
         "second connection edge": _second_connection_edge,
         "second connection delete": _second_connection_delete, "read": _read}

RUNS = {
    "inserts, each read": "insert read insert read insert-two read read",
    "an insert joining two chains": "insert read insert-joining-chains read insert read",
    "an insert deriving nothing": "insert read insert-deriving-nothing read insert read",
    "insert then delete": "insert read delete read insert read",
    "insert then delete what it added": "insert read delete-an-added-edge read insert read",
    "an update between inserts": "insert read update read insert read",
    "a cursor's insert between inserts": "insert read insert cursor-insert read insert read",
    "a cursor's delete after an insert": "insert read insert cursor-delete read insert read",
    "the appender's edge between inserts": "insert read appender-edge insert read insert read",
    "the appender's pair in the derived table": "insert read insert appender-pair read insert read",
}
FILE_RUNS = {
    "a second connection's edge": "insert read insert second-connection-edge read insert read",
    "a second connection's delete": "insert read second-connection-delete insert read delete read",
}
FORMS = ["led from the first end", "led from the second end"]
CASES = [(name, "memory", form) for name in RUNS for form in FORMS] + [
    (name, "file", form) for name in FILE_RUNS for form in FORMS]


@pytest.mark.parametrize("run, place, step", CASES, ids=[f"{run} ({place}, {step})" for run, place, step in CASES])
def test_every_read_holds_the_ctes_rows(sovra_extension_path, run, place, step, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "closure.db")
    m, query = closure_model(path, step)
    s = Steps(m, query, path)
    try:
        _read(s)
        for name in dict(RUNS, **FILE_RUNS)[run].split():
            STEPS[name.replace("-", " ")](s)
    finally:
        m.con.close()


@pytest.mark.parametrize("step", FORMS)
def test_inserts_through_m_con_read_neither_the_links_nor_the_answer(sovra_extension_path, monkeypatch, step):
    """After inserts announced with their rows, the evaluation takes the links as the kept rounds ran over
    them with the rows added, and the frame grows by the pairs added: no statement reads the links, and the
    query's own read is not sent, while each frame holds the CTE's rows. The CTE runs on a database of its
    own holding a copy of the links (a read of the model's database on another connection would be a
    statement the model's next call must take for a writer's)."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = closure_model(None, step)
    s = Steps(m, query, None)
    copy = duckdb.connect()
    try:
        copy.execute(f"CREATE TABLE {LINKS} (source_id BIGINT, target_id BIGINT)")
        copy.executemany(f"INSERT INTO {LINKS} VALUES (?, ?)", [list(edge) for edge in CHAINS])
        query.to_df()
        text = query.to_sql().strip().rstrip(";")
        raw = m.con.raw_connection
        frames = []
        for at in range(6):
            if at == 2:
                raw.execute("CALL enable_logging('QueryLog')")
            edge = list(next(s.fresh))
            m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", edge)
            copy.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", edge)
            frames.append((query.to_df(), Counter(copy.execute(CTE).fetchall())))
        logged = [message for (message,) in raw.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()]
        raw.execute("CALL disable_logging()")
        for got, want in frames:
            assert Counter(got.itertuples(index=False, name=None)) == want
        # The call after the log was turned on reads the database whole (the statement that turned it on is
        # one the model did not run): the three pairs after it are looked at. (On DuckDB 1.x every call
        # reads the database whole, each table's row count and sum of row hashes: the data version's read,
        # not the rules'.)
        writes = [at for at, message in enumerate(logged) if message.startswith(f"INSERT INTO {LINKS}")]
        after = logged[writes[1]:]
        whole_reads = [message for message in after if "count(*), sum(hash(" in message]
        assert [message for message in after if LINKS in message and not message.startswith(f"INSERT INTO {LINKS}")
                and "duckdb_logs" not in message and message not in whole_reads] == []
        if int(duckdb.__version__.split(".")[0]) >= 2:
            # (On DuckDB 1.x a commit takes a number nothing can ask: the next call reads the database, and
            # the kept frame does not answer.)
            assert sum(message.strip().rstrip(";") == text for message in after) == 0
    finally:
        copy.close()
        m.con.close()


@pytest.mark.parametrize("step", FORMS)
def test_a_plain_sql_evaluation_on_another_connection_follows_its_own_insert(sovra_extension_path, tmp_path,
                                                                             monkeypatch, step):
    """After the model's own insert and read, a second connection to the file inserts a link and evaluates the
    rules by plain SQL: nothing told the extension of that insert, so the relation must be read, and the
    derived table hold the CTE's rows on that connection; so must the model's next answer."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "closure.db")
    m, query = closure_model(path, step)
    s = Steps(m, query, path)
    try:
        _read(s)
        _insert(s)
        _read(s)
        outside = duckdb.connect(path, config=SAME_CONFIG)
        try:
            outside.execute(f"INSERT INTO {LINKS} VALUES (119, 410)")
            outside.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
            assert Counter(outside.execute(f"SELECT source_id, target_id FROM {REACHES}").fetchall()) == \
                Counter(outside.execute(CTE).fetchall())
        finally:
            outside.close()
        _read(s)
    finally:
        m.con.close()
