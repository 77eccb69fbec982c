"""A query that pins identifiers has the stale rules evaluated for those identifiers alone; those rows
answer it and are written nowhere another reader takes for the rules' answer.

Each case defines rules through the public API over a database file, evaluates them whole, writes a
link through ``m.con`` (the rules go stale) and runs a pinned query with ``to_df()``, checked against
hand SQL. The relation's own table is then read every way a user reads it: on a second DuckDB
connection of the same database and on ``duckdb.connect`` of the same file (the last complete answer),
through ``m.con``, in a transaction or not (the rules are settled first: the new complete answer), and
with plain DuckDB after the writing process ended or was killed (either complete answer, never a part
of one). The oracle is a
recursive CTE, or a plain join, over the stored links.
"""

import os
import random
import signal
import sys
import textwrap
import time
import warnings

import duckdb
import pandas as pd
import pytest

import forked

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(ROOT, "tests", "support")
LINKS = "rel_node_links_to_node"
NODES = 30  # a pinned node reaches few of them: the evaluation is narrowed
BASE_LINKS = [(0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 4), (7, 0), (9, 10)]
NEW_LINK = (3, 8)  # node 4 reaches nothing new; node 7 reaches 8 after it
PINNED = 7

# Per head: the statement reading the relation's table, and the same rows by hand from a links table.
HEADS = {
    "closure in a bridge table": (
        "SELECT source_id, target_id FROM rel_node_reaches_node",
        """WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {links}
               UNION SELECT l.source_id, r.t FROM {links} l JOIN r ON l.target_id = r.s)
           SELECT s, t FROM r""",
    ),
    "value in the concept's column": (
        "SELECT id, linked FROM node WHERE linked IS NOT NULL",
        "SELECT DISTINCT source_id, 1 FROM {links}",
    ),
}


def build(path, load=True):
    """The model over ``path``: nodes, their links, the closure ``reaches`` and the value ``linked``;
    ``load``: the nodes and links are loaded (a file that holds them already is only declared again)."""
    from kelvo_duckdb import Integer, Model

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("restricted", db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.Property(f"{Node} has {Integer:linked}")
    if load:
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(NODES))})).id))
        frame = m.data(pd.DataFrame({"s": [s for s, _ in BASE_LINKS], "t": [t for _, t in BASE_LINKS]}))
        m.define(Node.links_to(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    m.where(x.links_to(y)).define(x.linked(1))
    return m, Node


def pinned_query(m, Node, head, node=PINNED):
    a, b = Node.ref("a"), Node.ref("b")
    if head == "closure in a bridge table":
        return m.where(a.reaches(b), a.id == node).select(a.id, b.id)
    return m.where(a.id == node).select(a.id, a.linked)


def rows(con, sql):
    return sorted(tuple(r) for r in con.execute(sql).fetchall())


def oracle(con, head, links):
    """The head's complete answer over ``links`` (a table name or a VALUES list), by hand."""
    return rows(con, HEADS[head][1].format(links=links))


def values(links):
    return "(SELECT * FROM (VALUES " + ", ".join(f"({s}, {t})" for s, t in links) + ") AS v(source_id, target_id))"


def evaluated_then_pinned(path, head):
    """The rules evaluated whole, a link written through ``m.con``, then the pinned query: (model, its
    frame's rows). The stored head holds the whole answer over the links before the write."""
    m, Node = build(path)
    m.flush_and_evaluate()
    m.con.execute(f"INSERT INTO {LINKS} VALUES ({NEW_LINK[0]}, {NEW_LINK[1]})")
    frame = pinned_query(m, Node, head).to_df()
    return m, sorted(tuple(r) for r in frame.itertuples(index=False, name=None))


@pytest.fixture
def db_path(tmp_path, sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    monkeypatch.setenv("SOVRA_EXTENSION_PATH", sovra_extension_path)
    return str(tmp_path / "restricted.duckdb")


def _second_connection(m, path):
    con = m.con.raw_connection.cursor()
    return con, con.close


def _same_file(m, path):
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    return con, con.close


def _model_connection_in_a_transaction(m, path):
    # The rules settle as the transaction opens (inside it they are not evaluated).
    m.con.execute("BEGIN TRANSACTION")
    return m.con, lambda: m.con.execute("COMMIT")


# A reader, and the links whose complete answer it reads: those before the write (the last whole
# evaluation's) or those stored (the rules settled first).
READERS = {
    "second connection": (_second_connection, "before"),
    "connect same file": (_same_file, "before"),
    "m.con in a transaction": (_model_connection_in_a_transaction, "stored"),
}


@pytest.mark.parametrize("head", list(HEADS))
@pytest.mark.parametrize("reader", list(READERS))
def test_other_readers_read_a_complete_answer(db_path, head, reader):
    m, answer = evaluated_then_pinned(db_path, head)
    hand = duckdb.connect()
    new = [r for r in oracle(hand, head, values(BASE_LINKS + [NEW_LINK])) if r[0] == PINNED]
    assert answer == new
    open_reader, links = READERS[reader]
    con, done = open_reader(m, db_path)
    assert rows(con, HEADS[head][0]) == oracle(con, head, values(BASE_LINKS) if links == "before" else LINKS)
    # Nothing the restricted evaluation wrote is left beside the tables.
    assert con.execute("SELECT table_name FROM duckdb_tables() WHERE starts_with(table_name, '__sovra')"
                       " OR starts_with(table_name, 'magic')").fetchall() == []
    done()
    # Through m.con outside a transaction the rules settle first: the new complete answer, which every
    # connection then reads.
    assert rows(m.con, HEADS[head][0]) == oracle(m.con, head, LINKS)
    other = m.con.raw_connection.cursor()
    assert rows(other, HEADS[head][0]) == oracle(other, head, LINKS)
    other.close()
    m.con.close()


_WRITER = textwrap.dedent(
    """
    import os, signal, sys
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    import test_restricted_evaluation as t
    path, head, ending = sys.argv[2], sys.argv[3], sys.argv[4]
    m, answer = t.evaluated_then_pinned(path, head)
    print(answer, flush=True)
    if ending == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    """
)


_PATH = os.pathsep.join([ROOT, HERE, SUPPORT])


def _environment():
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    return env


@pytest.mark.parametrize("head", list(HEADS))
@pytest.mark.parametrize("ending", ["kill", "exit"])
def test_a_reopened_file_holds_a_complete_answer(db_path, head, ending):
    done = forked.run(_WRITER, [_PATH, db_path, head, ending], 300, ["kelvo_duckdb.model"], env=_environment())
    assert done.returncode == (-signal.SIGKILL if ending == "kill" else 0), done.stderr[-3000:]
    con = duckdb.connect(db_path)
    stored = rows(con, HEADS[head][0])
    before, after = oracle(con, head, values(BASE_LINKS)), oracle(con, head, LINKS)
    assert before != after
    if ending == "kill":
        assert stored == before
    else:
        assert stored in (before, after)
    con.close()


_LOOP = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    import test_restricted_evaluation as t
    m, Node = t.build(sys.argv[2])
    m.flush_and_evaluate()
    print("ready", flush=True)
    # A link inside the cycle 4 -> 5 -> 6 -> 4, written and deleted in turn: no answer changes.
    for turn in range(100000):
        if turn % 2 == 0:
            m.con.execute("INSERT INTO " + t.LINKS + " VALUES (4, 6)")
        else:
            m.con.execute("DELETE FROM " + t.LINKS + " WHERE source_id = 4 AND target_id = 6")
        head = list(t.HEADS)[turn % 2]
        t.pinned_query(m, Node, head, node=4 + turn % 3).to_df()
        print("turn", flush=True)
    """
)


def test_a_writer_killed_at_any_moment_leaves_the_complete_answer(db_path):
    # Killed at random moments of a loop of writes and pinned queries, once it ran a few of them; the file,
    # reopened with plain DuckDB, holds each head's whole answer.
    rng = random.Random(11)
    for attempt in range(4):
        path = db_path + str(attempt)
        child = forked.start(_LOOP, [_PATH, path], ["kelvo_duckdb.model"], env=_environment())
        try:
            assert child.stdout.readline().strip() == "ready", child.stderr.read()[-3000:]
            # A few turns in, then anywhere in a turn.
            for _turn in range(rng.randint(2, 6)):
                assert child.stdout.readline().strip() == "turn", child.stderr.read()[-3000:]
            time.sleep(rng.uniform(0, 0.3))
            assert child.poll() is None, child.stderr.read()[-3000:]
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()
        con = duckdb.connect(path)
        for head, (stored, _hand) in HEADS.items():
            assert rows(con, stored) == oracle(con, head, values(BASE_LINKS)), (attempt, head)
        con.close()
        # A model opened on the file drops what a killed evaluation left there at its next pinned query.
        m, Node = build(path, load=False)
        assert sorted(tuple(r) for r in pinned_query(m, Node, "closure in a bridge table", node=4)
                      .to_df().itertuples(index=False, name=None)) == [(4, 4), (4, 5), (4, 6)]
        assert m.con.execute("SELECT table_name FROM duckdb_tables() WHERE starts_with(table_name, '__sovra')"
                             ).fetchall() == []
        m.con.close()



@pytest.mark.parametrize("head", list(HEADS))
@pytest.mark.parametrize("extension_compiles", [True, False], ids=["extension's compile", "package's compile"])
def test_a_pinned_query_after_a_write_answers_over_the_stored_rows(db_path, head, extension_compiles):
    m, Node = build(db_path)
    m.flush_and_evaluate()
    m.use_cpp_compiler = extension_compiles
    m.con.execute(f"INSERT INTO {LINKS} VALUES ({NEW_LINK[0]}, {NEW_LINK[1]})")
    for node in (PINNED, 4, 3):  # node 3 links (to 8) only since the write
        frame = pinned_query(m, Node, head, node).to_df()
        got = sorted(tuple(r) for r in frame.itertuples(index=False, name=None))
        assert got == [r for r in oracle(m.con, head, LINKS) if r[0] == node], node
    m.con.close()
