"""Recursive rules after rows are deleted from the relation they read.

Same generation, closure, and programs of two strata (the closure, then the pairs on a cycle together
read from it, or same generation along it) are queried once, then rows of the relation they read are deleted: one row, several in one
statement, a row some of whose consequences have another derivation, every row, a delete and an insert
in one transaction, a delete on a second connection, and deletes one after another with an insert
between. After each write the next ``to_df()`` and the head tables, read with plain DuckDB, must hold
the answer enumerated in Python from the relation's rows as plain DuckDB reads them.

A row whose consequences have another derivation is where an evaluation that takes out what a row gone
supported must put back what still follows; a row whose consequences have none is where it must take
them out. After a one-row delete through ``m.con`` the evaluation takes out only what the row supported:
it does not read the stored answer back to compare with it (counted from DuckDB's own query log).
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CYCLE = "rel_node_on_a_cycle_with_node"
CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"

NODES = 40
# Closure: a chain 0 -> ... -> 9, a diamond 20 -> {21, 22} -> 23 -> 24 (23 is reached two ways), and
# a cycle 30 -> 31 -> 32 -> 30 with a chord 30 -> 32 (30 and 32 lie on two cycles) and a tail 32 -> 33.
LINK_ROWS = ([(i, i + 1) for i in range(9)] + [(20, 21), (20, 22), (21, 23), (22, 23), (23, 24)] +
             [(30, 31), (31, 32), (32, 30), (30, 32), (32, 33)])
# Same generation: (child, parent) rows of a tree of 15 nodes (i under (i - 1) // 2), 7 and 8 also
# under 12 beside 16 (7 and 8 are siblings twice over), and 30 under 31.
CHILD_ROWS = [(i, (i - 1) // 2) for i in range(1, 15)] + [(7, 12), (8, 12), (16, 12), (30, 31)]

# Per program: the relation its rules read, and per kind of delete the rows it takes away.
DELETES = {
    "same generation": (CHILD, {
        "one row": [(5, 2)],
        "several rows in one statement": [(3, 1), (13, 6), (30, 31)],
        # 7 and 8 stay siblings under 12, and 7 stays in its generation through 12.
        "a row whose consequences have another derivation": [(7, 3)],
        "every row": None,
    }),
    "closure": (LINKS, {
        "one row": [(4, 5)],
        "several rows in one statement": [(1, 2), (23, 24), (32, 33)],
        # 23 is still reached from 20 through 22, 32 from 30 by the chord.
        "a row whose consequences have another derivation": [(21, 23), (31, 32)],
        "every row": None,
    }),
    "closure and its cycles": (LINKS, {
        "one row": [(32, 30)],
        "several rows in one statement": [(31, 32), (5, 6)],
        # 30 and 32 stay on a cycle together by the chord.
        "a row whose consequences have another derivation": [(31, 32)],
        "every row": None,
    }),
    # Same generation over the closure: the second stratum's rounds move along the pairs the first
    # derives, which the evaluation itself changes before they run.
    "same generation over the closure": (LINKS, {
        "one row": [(4, 5)],
        "several rows in one statement": [(1, 2), (23, 24), (32, 33)],
        "a row whose consequences have another derivation": [(21, 23), (31, 32)],
        "every row": None,
    }),
}
WAYS = ["m.con", "m.con, then an insert in the same transaction", "second connection",
        "m.con, twice with an insert between"]


def _model(program):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("deletes_retract_rules")
    Node = m.Concept("Node", identify_by={"id": Integer})
    if program == "same generation":
        read = m.Relationship(f"{Node} child of {Node}")
        m.Relationship(f"{Node} same generation {Node}")
        rows = CHILD_ROWS
    else:
        read = m.Relationship(f"{Node} links to {Node}")
        m.Relationship(f"{Node} reaches {Node}")
        m.Relationship(f"{Node} on a cycle with {Node}")
        rows = LINK_ROWS
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(NODES)})).id))
    frame = m.data(pd.DataFrame(rows, columns=["s", "t"]))
    m.define(read(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
    x, y, z, p, a, b = (Node.ref(n) for n in "xyzpab")
    if program == "same generation":
        m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
        m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    else:
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.reaches(y), y.links_to(z)).define(x.reaches(z))
        if program == "closure and its cycles":
            m.where(x.reaches(y), y.reaches(x)).define(x.on_a_cycle_with(y))
        if program == "same generation over the closure":
            m.Relationship(f"{Node} same generation {Node}")
            m.where(x.reaches(p), y.reaches(p)).define(x.same_generation(y))
            m.where(x.reaches(a), y.reaches(b), a.same_generation(b)).define(x.same_generation(y))
    return m, Node


def _closure(edges):
    reach = set(edges)
    frontier = set(edges)
    while frontier:
        frontier = {(x, z) for (x, y) in frontier for (y2, z) in edges if y == y2} - reach
        reach |= frontier
    return reach


def _same_generation(child_of):
    pairs = {(x, y) for (x, p) in child_of for (y, q) in child_of if p == q}
    frontier = set(pairs)
    while frontier:
        frontier = {(x, y) for (a, b) in frontier for (x, p) in child_of if p == a for (y, q) in child_of
                    if q == b} - pairs
        pairs |= frontier
    return pairs


def _expected(raw, program):
    """Per head table, the rows its rules derive from the relation as plain DuckDB reads it."""
    table = CHILD if program == "same generation" else LINKS
    edges = set(raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
    if program == "same generation":
        return {SAME_GEN: _same_generation(edges)}
    reach = _closure(edges)
    heads = {REACHES: reach}
    if program == "closure and its cycles":
        heads[CYCLE] = {(x, y) for (x, y) in reach if (y, x) in reach}
    if program == "same generation over the closure":
        heads[SAME_GEN] = _same_generation(reach)
    return heads


def _assert_current(m, Node, program):
    raw = m.con.raw_connection
    u, v = Node.ref("u"), Node.ref("v")
    calls = {SAME_GEN: lambda: u.same_generation(v), REACHES: lambda: u.reaches(v),
             CYCLE: lambda: u.on_a_cycle_with(v)}
    for table, want in _expected(raw, program).items():
        frame = m.where(calls[table]()).select(u.id, v.id).to_df()
        assert Counter(map(tuple, frame.values.tolist())) == Counter(want), table
        assert Counter(raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall()) == Counter(want), table


def _delete(connection, table, rows):
    if rows is None:
        connection.execute(f"DELETE FROM {table}")
    else:
        connection.execute(f"DELETE FROM {table} WHERE " + " OR ".join(
            "(source_id = ? AND target_id = ?)" for _ in rows), [value for row in rows for value in row])


CASES = [(program, kind, way) for program, (_, deletes) in DELETES.items() for kind in deletes for way in WAYS]


@pytest.mark.parametrize("program, kind, way", CASES, ids=[" / ".join(case) for case in CASES])
def test_recursive_rules_answer_every_delete_from_what_they_read(sovra_extension_path, monkeypatch, program, kind,
                                                                 way):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node = _model(program)
    try:
        table, deletes = DELETES[program]
        rows = deletes[kind]
        _assert_current(m, Node, program)
        # A first write and query: the evaluation after it keeps the rounds the delete starts from.
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        _assert_current(m, Node, program)
        if way == "second connection":
            second = m.con.raw_connection.cursor()
            _delete(second, table, rows)
            second.close()
        elif way == "m.con, then an insert in the same transaction":
            m.con.execute("BEGIN")
            _delete(m.con, table, rows)
            # A row back that the delete took away, and one new: what it derives is put back or added.
            m.con.execute(f"INSERT INTO {table} VALUES (?, ?), (36, 38)", list((rows or [(4, 5)])[0]))
            m.con.execute("COMMIT")
        else:
            _delete(m.con, table, rows)
        _assert_current(m, Node, program)
        if way == "m.con, twice with an insert between":
            m.con.execute(f"INSERT INTO {table} VALUES (37, 36)")
            _assert_current(m, Node, program)
            m.con.execute(f"DELETE FROM {table} WHERE source_id = 38 AND target_id = 39")
            _assert_current(m, Node, program)
        # And the next insert of the model's own, after whatever came before.
        m.con.execute(f"INSERT INTO {table} VALUES (35, 36)")
        _assert_current(m, Node, program)
    finally:
        m.close()


def _stored_reads(raw, table):
    """How many statements of DuckDB's query log read the rows of ``table`` back as the rule engine
    compares them with its answer (the needle is spelt in two parts, so that this statement's own
    text, which the log holds too, does not count)."""
    return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                       "coalesce(message, ''), 'FROM \"' || ? || '\" WHERE')", [table]).fetchall()[0][0]


@pytest.mark.parametrize("program", ["same generation", "closure"])
def test_a_delete_takes_out_only_what_the_row_supported(sovra_extension_path, monkeypatch, program):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node = _model(program)
    raw = m.con.raw_connection
    table, deletes = DELETES[program]
    head = SAME_GEN if program == "same generation" else REACHES
    try:
        _assert_current(m, Node, program)
        m.con.execute(f"INSERT INTO {table} VALUES (38, 39)")
        _assert_current(m, Node, program)
        raw.execute("CALL enable_logging('QueryLog')")
        for kind in ("one row", "a row whose consequences have another derivation"):
            before = _stored_reads(raw, head)
            _delete(m.con, table, deletes[kind])
            _assert_current(m, Node, program)
            assert _stored_reads(raw, head) == before, kind
    finally:
        m.close()
