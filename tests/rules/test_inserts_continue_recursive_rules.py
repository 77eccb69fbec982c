"""Recursive rules after rows are inserted into the relation they read.

Closure, same generation and two relations that read each other (walks of odd and even length) are
queried once, then the relation they read is written: through ``m.con`` (one row, several rows in one
statement, a row that derives nothing new, a row and then its delete or an update of it, rows written in a
transaction committed or rolled back, rows written after the table was replaced or its two columns swapped by their
names on a second connection or through ``m.con``), on a second connection, through
DuckDB's appender, and by a load once the rules exist. After each write the next ``to_df()`` and the
head tables, read with plain DuckDB, must hold the rows of a hand-written recursive CTE over the same
connection, duplicates counted.

After an insert through ``m.con`` the next evaluation continues from the pairs it kept and does not read
the stored answer back to compare with it, nor the node keys to check the relation's ends again (the
rows written are checked), nor, for same generation, the relation it moves along (the rows written are
added to those it ran over); after a delete it reads the relation again, but not the answer. All are
counted from DuckDB's own query log.
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"
ADJACENT = "rel_node_adjacent_to_node"
ODD = "rel_node_odd_walk_to_node"
EVEN = "rel_node_even_walk_to_node"

CLOSURE_CTE = f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT r.s, l.target_id FROM r JOIN {LINKS} l ON l.source_id = r.t)
    SELECT s, t FROM r"""
SAME_GEN_CTE = f"""WITH RECURSIVE sg(x, y) AS (
        SELECT a.source_id, b.source_id FROM {CHILD} a JOIN {CHILD} b ON a.target_id = b.target_id
        UNION SELECT a.source_id, b.source_id FROM sg JOIN {CHILD} a ON a.target_id = sg.x
            JOIN {CHILD} b ON b.target_id = sg.y)
    SELECT x, y FROM sg"""
WALKS_CTE = f"""WITH RECURSIVE w(x, y, odd) AS (SELECT source_id, target_id, TRUE FROM {ADJACENT}
        UNION SELECT w.x, e.target_id, NOT w.odd FROM w JOIN {ADJACENT} e ON e.source_id = w.y)
    SELECT x, y FROM w WHERE odd = ?"""

NODES = 40
# Closure: a chain 0 -> 1 -> ... -> 9 and a small tree under 20.
CLOSURE_ROWS = [(i, i + 1) for i in range(9)] + [(20, 21), (20, 22), (21, 23)]
# Same generation: (child, parent) rows of a tree of 15 nodes (i under (i - 1) // 2) and 30 under 31;
# 35..39 have no rows at all.
SAME_GEN_ROWS = [(i, (i - 1) // 2) for i in range(1, 15)] + [(30, 31)]
# Walks: a triangle 0-1-2 (an odd cycle: both parities between any two of its nodes) and a path
# 10-11-12, each drawn both ways.
WALK_EDGES = [(0, 1), (1, 2), (2, 0), (10, 11), (11, 12)]
WALK_ROWS = WALK_EDGES + [(b, a) for a, b in WALK_EDGES]

# Per program: its relation's table, and per kind of write the rows it inserts.
WRITES = {
    "closure": (LINKS, {
        "one row": [(9, 20)],
        "several rows in one statement": [(23, 0), (5, 30), (30, 31)],
        "a row that derives nothing new": [(0, 2)],
        "a row between keys no row held": [(32, 33)],
    }),
    "same generation": (CHILD, {
        "one row": [(31, 6)],
        "several rows in one statement": [(35, 13), (36, 13), (37, 31)],
        # 38 holds no row: a second parent with no other child and no parent of its own puts 14 in no
        # generation it was not in.
        "a row that derives nothing new": [(14, 38)],
        "a row between keys no row held": [(33, 34)],
    }),
    "walks": (ADJACENT, {
        "one row": [(12, 10)],
        "several rows in one statement": [(2, 10), (10, 2), (12, 13)],
        # A loop inside the odd cycle: every pair of its nodes has walks of both parities already.
        "a row that derives nothing new": [(0, 0)],
        "a row between keys no row held": [(33, 34)],
    }),
}
WAYS = ["m.con", "m.con, then deleted", "m.con, then updated", "m.con, committed", "m.con, rolled back",
        "second connection", "appender",
        "load", "m.con, after the table is replaced on a second connection",
        "m.con, after the columns are swapped on a second connection",
        "m.con, after the columns are swapped through m.con"]


def _model(program):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("inserts_continue_rules")
    Node = m.Concept("Node", identify_by={"id": Integer})
    names = {"closure": ("links to", "reaches"), "same generation": ("child of", "same generation"),
             "walks": ("adjacent to", "odd walk to")}[program]
    read = m.Relationship(f"{Node} {names[0]} {Node}")
    m.Relationship(f"{Node} {names[1]} {Node}")
    if program == "walks":
        m.Relationship(f"{Node} even walk to {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(NODES)})).id))
    rows = {"closure": CLOSURE_ROWS, "same generation": SAME_GEN_ROWS, "walks": WALK_ROWS}[program]
    frame = m.data(pd.DataFrame(rows, columns=["s", "t"]))
    m.define(read(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
    x, y, z, p, a, b = (Node.ref(n) for n in "xyzpab")
    if program == "closure":
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    elif program == "same generation":
        m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
        m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    else:
        m.where(x.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.even_walk_to(z), z.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.odd_walk_to(z), z.adjacent_to(y)).define(x.even_walk_to(y))
    return m, Node, read


def _answers(m, Node, program):
    """Per head table: (the rows to_df() gives, the rows the table holds, the CTE's rows)."""
    raw = m.con.raw_connection
    u, v = Node.ref("u"), Node.ref("v")
    if program == "walks":
        heads = [(ODD, u.odd_walk_to(v), WALKS_CTE, [True]), (EVEN, u.even_walk_to(v), WALKS_CTE, [False])]
    elif program == "closure":
        heads = [(REACHES, u.reaches(v), CLOSURE_CTE, [])]
    else:
        heads = [(SAME_GEN, u.same_generation(v), SAME_GEN_CTE, [])]
    out = []
    for table, call, cte, params in heads:
        frame = m.where(call).select(u.id, v.id).to_df()
        got = Counter(map(tuple, frame.values.tolist()))
        stored = Counter(raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
        out.append((table, got, stored, Counter(raw.execute(cte, params).fetchall())))
    return out


def _assert_current(m, Node, program):
    for table, got, stored, want in _answers(m, Node, program):
        assert got == want, table
        assert stored == want, table


def _insert(m, Node, read, table, rows, way):
    raw = m.con.raw_connection
    if way.startswith("m.con, after"):
        second = m.con if way.endswith("through m.con") else raw.cursor()
        if "replaced" in way:
            second.execute(f"CREATE OR REPLACE TABLE {table} AS SELECT * FROM {table}")
        else:
            # The relation turned round by names alone: each column keeps its place in the table.
            for old, new in (("source_id", "tmp_id"), ("target_id", "source_id"), ("tmp_id", "target_id")):
                second.execute(f"ALTER TABLE {table} RENAME {old} TO {new}")
        if second is not m.con:
            second.close()
        _assert_current(m, Node, program_of(table))
    if way.startswith("m.con"):
        if way in ("m.con, committed", "m.con, rolled back"):
            m.con.execute("BEGIN")
        m.con.execute(f"INSERT INTO {table} VALUES " + ", ".join("(?, ?)" for _ in rows),
                      [value for row in rows for value in row])
        if way == "m.con, committed":
            m.con.execute("COMMIT")
        elif way == "m.con, rolled back":
            m.con.execute("ROLLBACK")
    elif way == "second connection":
        second = raw.cursor()
        second.execute(f"INSERT INTO {table} VALUES " + ", ".join(f"({a}, {b})" for a, b in rows))
        second.close()
    elif way == "appender":
        second = raw.cursor()
        second.append(table, pd.DataFrame(rows, columns=["source_id", "target_id"]))
        second.close()
    else:
        frame = m.data(pd.DataFrame(rows, columns=["s", "t"]))
        m.define(read(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))


def program_of(table):
    return next(program for program, (read, _) in WRITES.items() if read == table)


CASES = [(program, write, way) for program, (_, writes) in WRITES.items() for write in writes for way in WAYS]


@pytest.mark.parametrize("program, write, way", CASES, ids=[" / ".join(case) for case in CASES])
def test_recursive_rules_answer_every_insert_to_what_they_read(sovra_extension_path, monkeypatch, program, write,
                                                               way):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node, read = _model(program)
    try:
        table, writes = WRITES[program]
        _assert_current(m, Node, program)
        rows = writes[write]
        _insert(m, Node, read, table, rows, way)
        _assert_current(m, Node, program)
        if way == "m.con, then deleted":
            m.con.execute(f"DELETE FROM {table} WHERE " + " OR ".join(
                "(source_id = ? AND target_id = ?)" for _ in rows), [value for row in rows for value in row])
            _assert_current(m, Node, program)
        if way == "m.con, then updated":
            # One row written turned into another: a row of the relation gone, one added.
            m.con.execute(f"UPDATE {table} SET target_id = 39 WHERE source_id = ? AND target_id = ?", list(rows[0]))
            _assert_current(m, Node, program)
        # And the next insert of the model's own, after whatever came before.
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        _assert_current(m, Node, program)
    finally:
        m.close()


def _stored_reads(raw, table):
    """How many statements of DuckDB's query log read the rows of ``table`` back as the rule engine
    compares them with its answer (the needle is spelt in two parts, so that this statement's own
    text, which the log holds too, does not count)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                       "coalesce(message, ''), 'FROM \"' || ? || '\" WHERE')", [table]).fetchall()[0][0]


def _relation_reads(raw, table):
    """How many statements of DuckDB's query log read the two columns of ``table`` as the rounds read a
    relation they move along (spelt in two parts, as in ``_stored_reads``)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                       "coalesce(message, ''), 'AS \"__c' || '1\" FROM \"' || ? || '\"')", [table]).fetchall()[0][0]


def _key_reads(raw):
    """How many statements of DuckDB's query log read the node keys, as a key check of the relation's ends
    does (spelt in two parts, as in ``_stored_reads``)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                       "coalesce(message, ''), 'CAST(\"id\" AS BIG' || 'INT) FROM')").fetchall()[0][0]


def _head_describes(raw, table):
    """How many statements of DuckDB's query log describe ``table``, as the rule engine finds the columns of a
    table its rules write (spelt in two parts, as in ``_stored_reads``)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                       "coalesce(message, ''), '(DESC' || 'RIBE ') AND contains(coalesce(message, ''), ?)",
                       [f'"{table}"']).fetchall()[0][0]


@pytest.mark.parametrize("program", ["closure", "same generation"])
def test_an_insert_through_the_connection_continues_from_the_kept_answer(sovra_extension_path, monkeypatch,
                                                                         program):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node, read = _model(program)
    raw = m.con.raw_connection
    head = REACHES if program == "closure" else SAME_GEN
    try:
        table, writes = WRITES[program]
        _assert_current(m, Node, program)
        # The first write after the first query: its evaluation keeps what it continues from.
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        _assert_current(m, Node, program)
        raw.execute("CALL enable_logging('QueryLog')")
        for rows in writes.values():
            before, keys_before = _stored_reads(raw, head), _key_reads(raw)
            relation_before, describes_before = _relation_reads(raw, table), _head_describes(raw, head)
            m.con.execute(f"INSERT INTO {table} VALUES " + ", ".join("(?, ?)" for _ in rows),
                          [value for row in rows for value in row])
            _assert_current(m, Node, program)
            assert _stored_reads(raw, head) == before, rows
            # The rows written are all the key checks of the relation's ends read: no node key is read.
            assert _key_reads(raw) == keys_before, rows
            # The head table's definition is as it was: its columns are not described again.
            assert _head_describes(raw, head) == describes_before, rows
            if program == "same generation":
                # Both ends move along the relation; its rows are those the rounds ran over and the rows
                # written.
                assert _relation_reads(raw, table) == relation_before, rows
        # A delete through m.con names the rows it took away: the relation is not read again, and only what
        # the row gone supported is taken out of the stored answer, which is not read back to compare with.
        before, relation_before = _stored_reads(raw, head), _relation_reads(raw, table)
        m.con.execute(f"DELETE FROM {table} WHERE source_id = 38 AND target_id = 39")
        _assert_current(m, Node, program)
        assert _stored_reads(raw, head) == before
        if program == "same generation":
            assert _relation_reads(raw, table) == relation_before
            # A delete the wrapper never sees names no row: the relation is read again.
            outside = raw.cursor()
            outside.execute(f"DELETE FROM {table} WHERE source_id = 31 AND target_id = 6")
            outside.close()
            _assert_current(m, Node, program)
            assert _relation_reads(raw, table) > relation_before
    finally:
        m.close()


# Ways the table the rules write is changed between their evaluations, each by its statements.
HEAD_CHANGES = {
    # The answer turned round by names alone: each column keeps its place in the table.
    "columns swapped by renames": ["ALTER TABLE {t} RENAME source_id TO tmp_id",
                                   "ALTER TABLE {t} RENAME target_id TO source_id",
                                   "ALTER TABLE {t} RENAME tmp_id TO target_id"],
    # Its key allows no ALTER of a column's type: the table is made again with the narrower type.
    "replaced with a column's type changed": [
        "CREATE OR REPLACE TABLE {t} AS SELECT source_id, CAST(target_id AS INTEGER) AS target_id FROM {t}"],
    "replaced by the same definition": ["CREATE OR REPLACE TABLE {t} AS SELECT * FROM {t}"],
    "replaced with its columns swapped": ["CREATE OR REPLACE TABLE {t} AS SELECT target_id, source_id FROM {t}"],
}


@pytest.mark.parametrize("road", ["m.con", "second connection"])
@pytest.mark.parametrize("change", list(HEAD_CHANGES))
@pytest.mark.parametrize("program", ["closure", "same generation"])
def test_inserts_after_the_head_table_changed_answer_as_the_recursive_query(sovra_extension_path, monkeypatch,
                                                                            program, change, road):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node, read = _model(program)
    table = WRITES[program][0]
    head = REACHES if program == "closure" else SAME_GEN
    try:
        _assert_current(m, Node, program)
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        _assert_current(m, Node, program)
        con = m.con if road == "m.con" else m.con.raw_connection.cursor()
        for statement in HEAD_CHANGES[change]:
            con.execute(statement.format(t=head))
        if con is not m.con:
            con.close()
        _assert_current(m, Node, program)
        for rows in WRITES[program][1].values():
            m.con.execute(f"INSERT INTO {table} VALUES " + ", ".join("(?, ?)" for _ in rows),
                          [value for row in rows for value in row])
            _assert_current(m, Node, program)
    finally:
        m.close()


@pytest.mark.parametrize("road", ["m.con", "second connection"])
@pytest.mark.parametrize("program", list(WRITES))
def test_a_column_renamed_away_refuses_the_rules_by_name_until_it_is_back(sovra_extension_path, monkeypatch,
                                                                           program, road):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node, read = _model(program)
    table = WRITES[program][0]
    try:
        _assert_current(m, Node, program)
        con = m.con if road == "m.con" else m.con.raw_connection.cursor()
        con.execute(f"ALTER TABLE {table} RENAME source_id TO from_id")
        # The relation's mapping still names source_id: the rules are refused, the table and the column named.
        for _ in range(2):
            with pytest.raises(ValueError, match=f"is read from table {table}, which has no column source_id "
                                                 r"\(its columns: from_id, target_id\)"):
                _answers(m, Node, program)
        # A write to the table through m.con goes through, and the rules stay refused.
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        with pytest.raises(ValueError, match="which has no column source_id"):
            _answers(m, Node, program)
        con.execute(f"ALTER TABLE {table} RENAME from_id TO source_id")
        _assert_current(m, Node, program)
        m.con.execute(f"INSERT INTO {table} VALUES (31, 6)")
        _assert_current(m, Node, program)
    finally:
        m.close()
