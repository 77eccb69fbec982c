"""A write to a table no rule reads leaves the rules' answers current: the next query evaluates nothing.

The rules here read the links between nodes (and the nodes, whose rows include a subtype's own table);
a table of another concept is written through ``m.con`` and through a second connection, and the next
query must run no evaluation (counted from DuckDB's own query log, read once at the end) while its answer
stays the hand recursive query's. A write to a table the rules read, the subtype's table among them,
must make the next query evaluate and answer the new closure.
"""

import threading
import warnings

import duckdb
import pyarrow as pa
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.model_requirements import RequirementViolation

LINKS = "rel_node_links_to_node"
CLOSURE = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""


@pytest.fixture
def chain(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("unread_writes")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Hub = m.Concept("Hub", extends=[Node])
    Other = m.Concept("Other", identify_by={"id": Integer})
    m.Property(f"{Other} has {Integer:v}")
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(30)})).id), Hub.new(id=30), Other.new(id=1, v=1))
    pairs = m.data(pd.DataFrame({"a": range(29), "b": range(1, 30)}))
    m.define(links(Node.lookup(id=pairs.a), Node.lookup(id=pairs.b)))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    yield m, Node, Hub
    m.close()


def _answer(m, Node):
    a, b = Node.ref(), Node.ref()
    return sorted(map(tuple, m.where(a.reaches(b)).select(a.id, b.id).to_df().values.tolist()))


def _evaluations(raw):
    """How many evaluations of the rules DuckDB's query log holds (the needle is spelt in two parts, so
    that this statement's own text, which the log holds too, does not count)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND "
                       "contains(coalesce(message, ''), 'sovra_evaluate_' || 'datalog_rules')").fetchall()[0][0]


# (the write, whether a rule reads the table it writes). "second" writes on a second connection.
WRITES = {
    "another concept's table through m.con": ("m.con", "UPDATE other SET v = v + 1", False),
    "another concept's table on a second connection": ("second", "UPDATE other SET v = v + 1", False),
    "a row of another concept": ("m.con", "INSERT INTO other VALUES (2, 5)", False),
    "the links through m.con": ("m.con", f"INSERT INTO {LINKS} VALUES (29, 0)", True),
    "the links on a second connection": ("second", f"INSERT INTO {LINKS} VALUES (29, 0)", True),
    "the subtype's own table": ("m.con", "DELETE FROM hub", True),
}


@pytest.mark.parametrize("case", list(WRITES), ids=list(WRITES))
def test_a_write_evaluates_the_rules_again_only_when_they_read_its_table(chain, case):
    m, Node, Hub = chain
    writer, statement, read = WRITES[case]
    assert _answer(m, Node) == sorted(m.con.raw_connection.execute(CLOSURE).fetchall())
    raw = m.con.raw_connection
    raw.execute("CALL enable_logging('QueryLog')")
    before = _evaluations(raw)
    if writer == "second":
        second = raw.cursor()
        second.execute(statement)
        second.close()
    else:
        m.con.execute(statement)
    got = _answer(m, Node)
    evaluations = _evaluations(raw) - before
    assert got == sorted(raw.execute(CLOSURE).fetchall())
    assert (evaluations > 0) == read, evaluations


def _others(m):
    o = m.concept_index["Other"].ref()
    return sorted(map(tuple, m.where(o.id > 0).select(o.id, o.v).to_df().values.tolist()))


def _run(con, write):
    sql, params = (write, None) if isinstance(write, str) else write
    return con.execute(sql) if params is None else con.execute(sql, params)


def _outside(raw, write):
    cursor = raw.cursor()
    try:
        _run(cursor, write)
    finally:
        cursor.close()


# Writes through m.con to a table no rule reads, one after another; then what another connection does.
# (the writes through m.con, the outside writes that follow them).
SEQUENCES = {
    "inserts": (["INSERT INTO other VALUES (2, 5)", "INSERT INTO other VALUES (3, 6)",
                 ("INSERT INTO other VALUES (?, ?)", [4, 7])], []),
    "an update and a delete": (["UPDATE other SET v = v + 1", ("DELETE FROM other WHERE id = ?", [1]),
                                "INSERT INTO other VALUES (1, 9)"], []),
    "a second connection undoes the last write": (["INSERT INTO other VALUES (2, 5)",
                                                    "INSERT INTO other VALUES (3, 6)"],
                                                   ["DELETE FROM other WHERE id = 3"]),
    "a second connection puts the rows back as they were": (["UPDATE other SET v = v + 1"],
                                                             ["UPDATE other SET v = v - 1"]),
}


@pytest.mark.parametrize("case", list(SEQUENCES), ids=list(SEQUENCES))
def test_writes_beside_rules_read_the_database_no_more_and_answers_follow(chain, case):
    """Each write through m.con to a table no rule reads is the chain's own: the statements after it, a
    query among them, read the database whole no more; a write another connection makes afterwards, one
    that puts the rows back as the last whole read found them included, is still seen. The oracle is a
    copy of the table in a database of its own that every write is made to as well (reading the model's
    database on another connection would be a writer the chain cannot vouch for)."""
    m, Node, Hub = chain
    writes, outside = SEQUENCES[case]
    raw = m.con.raw_connection
    copy = duckdb.connect()
    copy.execute("CREATE TABLE other AS SELECT * FROM (VALUES (1, 1)) t(id, v)")
    oracle = lambda: sorted(copy.execute("SELECT id, v FROM other WHERE id > 0").fetchall())
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    assert _others(m) == oracle()
    version = m.con.data_version()
    reads = version.reads
    for write in writes:
        _run(m.con, write)
        _run(copy, write)
        assert _others(m) == oracle()
    if int(duckdb.__version__.split(".")[0]) >= 2:
        # Every number the writes took is claimed (DuckDB 2: each statement takes one when it begins).
        assert version.reads == reads
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    for write in outside:
        _outside(raw, write)
        _run(copy, write)
        assert _others(m) == oracle()
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())


def test_a_check_passed_after_such_a_write_follows_rows_put_back_as_the_last_read_found_them(chain):
    """The rows the last whole read found violate a requirement; a write through m.con mends them, the
    check passes and is kept; another connection then puts the rows back as that read found them. The
    next check must see the violation again, though the rows equal what the read found."""
    m, Node, Hub = chain
    raw = m.con.raw_connection
    o = m.concept_index["Other"].ref()
    m.require(o.v != 1, name="v_is_not_one")
    with pytest.raises(RequirementViolation, match="v_is_not_one"):
        m.check_requirements()
    m.con.execute("UPDATE other SET v = 2")
    m.check_requirements()
    _outside(raw, "UPDATE other SET v = 1")
    with pytest.raises(RequirementViolation, match="v_is_not_one"):
        m.check_requirements()


FRESH = pd.DataFrame({"id": [10, 11], "v": [3, 4]})
MORE = pd.DataFrame({"id": [1, 11, 12], "v": [7, 8, 9]})
SOME = "SELECT id, v FROM other WHERE id < 12 ORDER BY id"


def _step(m, raw, copy, step):
    """Run one step of a sequence on the model's connection (or from outside it) and on the oracle's."""
    kind, *rest = step
    if kind == "thread":
        # The steps from another thread: through the connection's cursor of that thread.
        failures = []

        def run():
            try:
                for each in rest[0]:
                    _step(m, raw, copy, each)
            except BaseException as exc:
                failures.append(exc)

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        if failures:
            raise failures[0]
    elif kind == "together":
        # Steps with no query between them: a number one of them took is not the query's to take.
        for each in rest[0]:
            _step(m, raw, copy, each)
    elif kind == "register":
        name, frame = rest
        frame = pa.Table.from_pandas(frame, preserve_index=False) if name.endswith("_arrow") else frame
        m.con.register(name, frame)
        copy.register(name, frame)
    elif kind == "unregister":
        m.con.unregister(rest[0])
        copy.unregister(rest[0])
    elif kind == "sql":
        m.con.execute(rest[0])
        copy.execute(rest[0])
    elif kind == "select":
        assert m.con.execute(rest[0]).fetchall() == copy.execute(rest[0]).fetchall()
    elif kind == "second":
        _outside(raw, rest[0])
        if LINKS not in rest[0]:
            # The links are checked against the hand recursive query over the model's own database.
            copy.execute(rest[0])
    elif kind == "appender":
        cursor = raw.cursor()
        try:
            cursor.append("other", rest[0])
        finally:
            cursor.close()
        copy.append("other", rest[0])
    elif kind == "append":
        m.con.append("other", rest[0])
        copy.append("other", rest[0])
    elif kind == "refused":
        # DuckDB's own refusal, and nothing of the call's left open: the next write commits.
        with pytest.raises(duckdb.InvalidInputException):
            m.con.register("refused", 5)
    elif kind == "committed":
        cursor = raw.cursor()
        try:
            assert sorted(cursor.execute("SELECT id, v FROM other").fetchall()) == sorted(
                copy.execute("SELECT id, v FROM other").fetchall())
        finally:
            cursor.close()
    else:
        raise AssertionError(kind)


INSERT_FRESH = ("sql", "INSERT INTO other SELECT id, v FROM fresh")
# (the steps, whether no step takes a number the chain cannot claim: then nothing reads the database whole).
REGISTRATIONS = {
    "a frame registered, inserted from and unregistered": (
        [("register", "fresh", FRESH), INSERT_FRESH, ("unregister", "fresh")], True),
    # (The thread's first statement makes its cursor, whose set-up takes numbers no one claims.)
    "a frame registered, inserted from and unregistered on another thread": (
        [("thread", [("register", "fresh", FRESH), INSERT_FRESH, ("unregister", "fresh")])], False),
    "an arrow table, a select of its rows between": (
        [("register", "fresh_arrow", FRESH), ("select", "SELECT id, v FROM fresh_arrow ORDER BY id"),
         ("sql", "INSERT INTO other SELECT id, v FROM fresh_arrow"), ("select", SOME),
         ("unregister", "fresh_arrow")], True),
    "two frames, an update from one, a name registered twice": (
        [("register", "fresh", FRESH), ("register", "more", MORE), INSERT_FRESH,
         ("sql", "UPDATE other SET v = more.v FROM more WHERE other.id = more.id"), ("register", "more", FRESH),
         ("sql", "DELETE FROM other WHERE id IN (SELECT id FROM more)"), ("unregister", "more"),
         ("unregister", "fresh"), ("unregister", "never_registered")], True),
    "a second connection writes while a frame is registered": (
        [("register", "fresh", FRESH), ("second", "UPDATE other SET v = v + 10"), INSERT_FRESH,
         ("unregister", "fresh")], False),
    "a second connection writes just before the registration": (
        [("second", "INSERT INTO other VALUES (5, 5)"), ("register", "fresh", FRESH), INSERT_FRESH,
         ("unregister", "fresh"), ("select", SOME)], False),
    "a second connection puts the rows back between registrations": (
        [("register", "fresh", FRESH), INSERT_FRESH, ("unregister", "fresh"),
         ("second", "DELETE FROM other WHERE id >= 10"), ("register", "fresh", FRESH), ("unregister", "fresh")],
        False),
    "the links a rule reads written on a second connection while a frame is registered": (
        [("register", "fresh", FRESH), ("second", f"INSERT INTO {LINKS} VALUES (29, 0)"), INSERT_FRESH,
         ("unregister", "fresh")], False),
    "the links written on a second connection right after a registration": (
        [("together", [("register", "fresh", FRESH), ("second", f"INSERT INTO {LINKS} VALUES (29, 0)")]),
         INSERT_FRESH, ("unregister", "fresh")], False),
    "the links written on a second connection right after an unregistration": (
        [("register", "fresh", FRESH), ("together", [("unregister", "fresh"),
                                                     ("second", f"DELETE FROM {LINKS} WHERE source_id = 0")])],
        False),
    "the appender writes while a frame is registered": (
        [("register", "fresh", FRESH), ("appender", pd.DataFrame({"id": [20], "v": [2]})), INSERT_FRESH,
         ("unregister", "fresh")], False),
    "rows appended through m.con while a frame is registered": (
        [("register", "fresh", FRESH), ("append", pd.DataFrame({"id": [21], "v": [1]})), INSERT_FRESH,
         ("unregister", "fresh"), ("select", SOME)], False),
    "a table made and dropped while a frame is registered": (
        [("register", "fresh", FRESH), ("sql", "CREATE TABLE scratch (a INTEGER)"), INSERT_FRESH,
         ("sql", "DROP TABLE scratch"), ("unregister", "fresh"), ("select", SOME)], False),
    "a registration inside the caller's transaction": (
        [("sql", "BEGIN TRANSACTION"), ("register", "fresh", FRESH), INSERT_FRESH, ("unregister", "fresh"),
         ("sql", "COMMIT"), ("committed",)], False),
    "a refused registration": (
        [("refused",), ("sql", "INSERT INTO other VALUES (6, 6)"), ("committed",), ("register", "fresh", FRESH),
         INSERT_FRESH, ("unregister", "fresh")], False),
}


@pytest.mark.parametrize("case", list(REGISTRATIONS), ids=list(REGISTRATIONS))
def test_frames_registered_beside_rules_read_the_database_no_more_and_answers_follow(chain, case):
    """A frame registered and unregistered through m.con is a view of that connection alone, which writes
    no table: beside rules, a sequence of registrations and the writes and selects that read them is the
    chain's own, so nothing reads the database whole, while every query's rows follow each step, another
    connection's write and the appender's between them included. The oracle is a copy of the table in a
    database of its own that every step is made to as well."""
    m, Node, Hub = chain
    steps, unread = REGISTRATIONS[case]
    raw = m.con.raw_connection
    copy = duckdb.connect()
    copy.execute("CREATE TABLE other AS SELECT * FROM (VALUES (1, 1)) t(id, v)")
    oracle = lambda: sorted(copy.execute("SELECT id, v FROM other WHERE id > 0").fetchall())
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    assert _others(m) == oracle()
    version = m.con.data_version()
    reads = version.reads
    for step in steps:
        _step(m, raw, copy, step)
        assert _others(m) == oracle(), step
    if unread and int(duckdb.__version__.split(".")[0]) >= 2:
        # Every number the sequence took is claimed (DuckDB 2: a transaction takes one when it begins).
        assert version.reads == reads
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    if unread and int(duckdb.__version__.split(".")[0]) >= 2:
        assert version.reads == reads


SCRATCH = "SELECT a, b FROM scratch ORDER BY a"
MAKE_SCRATCH = ("sql", "CREATE TABLE scratch (a INTEGER, b VARCHAR)")
DROP_SCRATCH = ("sql", "DROP TABLE scratch")
# (the steps, whether no step takes a number the chain cannot claim: then nothing reads the database whole,
# whether the rules evaluate again: only when a step changes what they read).
SCRATCH_TABLES = {
    "a table made, written, read and dropped": (
        [MAKE_SCRATCH, ("sql", "INSERT INTO scratch VALUES (1, 'x'), (2, 'y')"), ("select", SCRATCH),
         ("sql", "UPDATE scratch SET b = 'z' WHERE a = 2"), ("select", SCRATCH), DROP_SCRATCH, ("select", SOME)],
        True, False),
    "a table made from a query, replaced, dropped if it exists": (
        [("sql", "CREATE TABLE scratch AS SELECT id AS a, CAST(v AS VARCHAR) AS b FROM other"), ("select", SCRATCH),
         ("sql", "CREATE OR REPLACE TABLE scratch (a INTEGER, b VARCHAR)"), ("select", SCRATCH),
         ("sql", "DROP TABLE IF EXISTS scratch"), ("sql", "DROP TABLE IF EXISTS scratch"),
         ("sql", "INSERT INTO other VALUES (7, 7)"), ("select", SOME)],
        True, False),
    "a second connection writes another concept's table while the table exists": (
        [MAKE_SCRATCH, ("second", "UPDATE other SET v = v + 10"), ("select", SOME), DROP_SCRATCH,
         ("second", "INSERT INTO other VALUES (8, 8)"), ("select", SOME)],
        False, False),
    "a second connection writes the table the caller made, then drops it": (
        [MAKE_SCRATCH, ("second", "INSERT INTO scratch VALUES (3, 'w')"), ("select", SCRATCH),
         ("second", "DROP TABLE scratch"),
         ("select", "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'scratch'")],
        False, False),
    "the appender writes between the table's making and its dropping": (
        [MAKE_SCRATCH, ("appender", pd.DataFrame({"id": [20], "v": [2]})), ("select", SOME), DROP_SCRATCH],
        False, False),
    "a second connection writes the links a rule reads while the table exists": (
        [MAKE_SCRATCH, ("second", f"INSERT INTO {LINKS} VALUES (29, 0)"), DROP_SCRATCH, ("select", SOME)],
        False, True),
    "a second connection changes another concept's table's columns while the table exists": (
        [MAKE_SCRATCH, ("second", "ALTER TABLE other ADD COLUMN w INTEGER"), ("select", SOME), DROP_SCRATCH],
        False, True),
    "a second connection writes just before the table is made": (
        [("together", [("second", "UPDATE other SET v = v + 1"), MAKE_SCRATCH]), ("select", SOME), DROP_SCRATCH],
        False, False),
    "the appender writes just before the table is dropped": (
        [MAKE_SCRATCH, ("together", [("appender", pd.DataFrame({"id": [21], "v": [3]})), DROP_SCRATCH])],
        False, False),
    "a second connection writes the links a rule reads just before the table is dropped": (
        [MAKE_SCRATCH, ("together", [("second", f"DELETE FROM {LINKS} WHERE source_id = 3"), DROP_SCRATCH]),
         ("select", SOME)],
        False, True),
    "a view made and dropped over another concept's table": (
        [("sql", "CREATE VIEW doubled_others AS SELECT id, v * 2 AS w FROM other"),
         ("select", "SELECT id, w FROM doubled_others ORDER BY id"), ("sql", "INSERT INTO other VALUES (9, 9)"),
         ("select", "SELECT id, w FROM doubled_others ORDER BY id"), ("sql", "DROP VIEW doubled_others"),
         ("select", SOME)],
        False, True),
}


@pytest.mark.parametrize("case", list(SCRATCH_TABLES), ids=list(SCRATCH_TABLES))
def test_tables_of_the_callers_own_beside_rules_leave_the_rules_current(chain, case):
    """A table the caller makes, writes and drops through m.con, which no rule reads, changes nothing the
    rules rest on: beside rules, such a sequence is the chain's own, so nothing reads the database whole and
    the rules evaluate no more; another connection's write and the appender's between its steps are still
    seen, and the rules evaluate again only when one of them changes what they read. Every query's rows
    follow each step, against a copy of the tables in a database of its own that every step is made to."""
    m, Node, Hub = chain
    steps, unread, evaluates = SCRATCH_TABLES[case]
    raw = m.con.raw_connection
    copy = duckdb.connect()
    copy.execute("CREATE TABLE other AS SELECT * FROM (VALUES (1, 1)) t(id, v)")
    copy.execute("CREATE UNIQUE INDEX other_id ON other (id)")
    oracle = lambda: sorted(copy.execute("SELECT id, v FROM other WHERE id > 0").fetchall())
    raw.execute("CALL enable_logging('QueryLog')")
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    before = _evaluations(raw)
    # The logging's own statements are another writer's to the chain: this query takes their read.
    assert _others(m) == oracle()
    version = m.con.data_version()
    reads = version.reads
    for step in steps:
        _step(m, raw, copy, step)
        assert _others(m) == oracle(), step
    assert _answer(m, Node) == sorted(raw.execute(CLOSURE).fetchall())
    if unread and int(duckdb.__version__.split(".")[0]) >= 2:
        # Every number the sequence took is claimed (DuckDB 2: a statement takes one when it begins).
        assert version.reads == reads
    evaluations = _evaluations(raw) - before
    if int(duckdb.__version__.split(".")[0]) >= 2:
        assert (evaluations > 0) == evaluates, evaluations
    else:
        assert evaluations > 0 or not evaluates
