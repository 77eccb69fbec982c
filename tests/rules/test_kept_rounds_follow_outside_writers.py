"""The rules' kept rounds and writes committed past the model's connection wrapper.

After the model's own write to the facts, the next evaluation may extend the rounds it kept from the
last one and take the relation's table as that evaluation left it. Another writer commits to that table
at the worst moment: after the call has looked for outside writes and before the evaluation begins.
Or it commits after the evaluation committed and before the call asked what the evaluation left in the
table. The answer, the table and the next call must still hold the recursive CTE's rows, read by hand on
DuckDB's own connection, and no later call may fail.

A writer may also commit while the evaluation runs, after its transaction began and before it writes a key
the writer's row holds: DuckDB refuses that write, a key the evaluation cannot see. That is another writer's
commit, never the user's data: the call answers over the data as they are, while a key the user's own table
refuses is still refused once, naming that table.
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb import query_road
from kelvo_duckdb.compiler import datalog_compiler
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.std.numbers import raw_source

from commit_past_the_wrapper import append_rows, begun_outside, commit_before_the_evaluation, writer_connection
from pause_for_writer import pause_for_writer

CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"
SAME_GEN_CTE = f"""
    WITH RECURSIVE sg(x, y) AS (
        SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
        UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
            JOIN {CHILD} c2 ON c2.target_id = sg.y)
    SELECT x, y FROM sg"""

# A tree of 30 nodes, each node i under i // 3 (node 0 is the root).
EDGES = [(i, i // 3) for i in range(1, 30)]
# The model's own write: node 27 gets a second parent, so the rounds add (27, 15), (15, 27) and more.
OWN_EDGE = (27, 5)
# What the other writer does to the relation's table.
CHANGES = {
    # Node 0 has no parent: no rule derives a pair of it.
    "a row no rule derives": ("INSERT INTO " + SAME_GEN + " VALUES (0, 29)", [(0, 29)]),
    # One of the pairs the model's own write makes the rounds add.
    "a row the rounds add": ("INSERT INTO " + SAME_GEN + " VALUES (27, 15)", [(27, 15)]),
    # Siblings under the root: derived before the write and after it.
    "a derived row taken away": ("DELETE FROM " + SAME_GEN + " WHERE source_id = 1 AND target_id = 2", None),
}
CASES = [
    ("memory", "raw cursor", "a row no rule derives"),
    ("memory", "raw cursor", "a row the rounds add"),
    ("memory", "raw cursor", "a derived row taken away"),
    ("memory", "raw appender", "a row the rounds add"),
    ("file", "second connection", "a row no rule derives"),
    ("file", "second connection", "a row the rounds add"),
    ("file", "open across the call", "a row no rule derives"),
    ("file", "open across the call", "a row the rounds add"),
]


def same_generation_model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(30)})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    return m, m.where(u.same_generation(v)).select(u.id, v.id), Node


# When the other writer commits: after the call looked and before the evaluation began, or after the
# evaluation committed and before the call asked what it left in its tables (by then the rounds added
# their rows, so another writer cannot add one of them).
MOMENT_CASES = [case + ("before the evaluation",) for case in CASES] + [
    case + ("after the evaluation",) for case in CASES + [("file", "second connection", "a derived row taken away")]
    if case[2] != "a row the rounds add"]


@pytest.mark.parametrize("place, writer, change, moment", MOMENT_CASES,
                         ids=[" / ".join(case) for case in MOMENT_CASES])
def test_a_commit_to_the_relation_between_the_calls_look_and_the_evaluation_is_answered(
        sovra_extension_path, place, writer, change, moment, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "kept_rounds.db")
    m, query, _ = same_generation_model(path)

    def oracle():
        return Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())

    def check():
        expected = oracle()
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected
        assert Counter(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {SAME_GEN}").fetchall()) == expected

    # Two writes of the model's own after the first evaluation: the rounds are kept and extended.
    check()
    for edge in [(29, 1), (28, 2)]:
        m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
        check()

    statement, rows = CHANGES[change]
    opened = []
    if writer == "open across the call":
        # Its transaction began before the call looked: it commits no number of its own later.
        opened.append(begun_outside(path, statement))

    def commit_outside():
        if writer == "open across the call":
            opened[0].execute("COMMIT")
            return
        con = writer_connection(m, path)
        if writer == "raw appender":
            append_rows(con, SAME_GEN, rows, columns=["source_id", "target_id"])
        else:
            con.execute(statement)
        con.close()

    if moment == "before the evaluation":
        armed = commit_before_the_evaluation(monkeypatch, commit_outside)
    else:
        armed = [commit_outside]
        written_contents = datalog_compiler._written_contents

        def commit_then_ask(model, started=None):
            if armed:
                armed.pop()()
            return written_contents(model, started)

        monkeypatch.setattr(datalog_compiler, "_written_contents", commit_then_ask)
    m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(OWN_EDGE))
    check()
    assert not armed
    monkeypatch.undo()
    for outside in opened:
        outside.close()
    check()
    # The relation follows later writes of the model's own as before.
    m.con.execute(f"DELETE FROM {CHILD} WHERE source_id = ? AND target_id = ?", list(OWN_EDGE))
    check()
    m.con.close()


FRESH_WRITERS = [("memory", "model's connection"), ("memory", "raw cursor"), ("memory", "raw appender"),
                 ("file", "second connection")]


@pytest.mark.parametrize("place, writer", FRESH_WRITERS, ids=[" / ".join(case) for case in FRESH_WRITERS])
def test_a_query_built_afresh_for_each_call_follows_every_writer(sovra_extension_path, place, writer, tmp_path,
                                                                  monkeypatch):
    # The user's loop: the question is built anew before every call, and writes land between the calls.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "fresh_queries.db")
    m, _, Node = same_generation_model(path)

    def ask():
        u, v = Node.ref(), Node.ref()
        return Counter(m.where(u.same_generation(v)).select(u.id, v.id).to_df().itertuples(index=False, name=None))

    def write(edge):
        if writer == "model's connection":
            m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
            return
        con = writer_connection(m, path)
        if writer == "raw appender":
            append_rows(con, CHILD, [edge], columns=["source_id", "target_id"])
        else:
            con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
        con.close()

    assert ask() == Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())
    for edge in [(29, 1), (28, 2), (27, 5)]:
        write(edge)
        assert ask() == Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall()), edge
        assert ask() == Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall()), edge
    m.con.close()


# A commit to the facts right after the query's read ran and before the statement after it.
AFTER_READ_WRITERS = [("memory", "raw cursor"), ("memory", "raw appender"), ("file", "second connection")]


def same_generation_of(edges):
    """Same generation by brute force over (child, parent) pairs: siblings, then children of pairs."""
    pairs = {(x, y) for x, p in edges for y, q in edges if p == q}
    while True:
        more = {(x, y) for x, a in edges for y, b in edges if (a, b) in pairs} - pairs
        if not more:
            return Counter(pairs)
        pairs |= more


@pytest.mark.parametrize("place, writer", AFTER_READ_WRITERS, ids=[" / ".join(case) for case in AFTER_READ_WRITERS])
def test_a_commit_right_after_the_querys_read_is_followed_by_the_next_call(sovra_extension_path, place, writer,
                                                                           tmp_path, monkeypatch):
    # No statement but the model's and the other writer's between the calls: the answers are checked
    # against the pairs computed here from the edges written.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "after_read.db")
    m, _, Node = same_generation_model(path)
    edges = list(EDGES)

    def ask():
        u, v = Node.ref(), Node.ref()
        return Counter(m.where(u.same_generation(v)).select(u.id, v.id).to_df().itertuples(index=False, name=None))

    def commit_outside(edge):
        con = writer_connection(m, path)
        if writer == "raw appender":
            append_rows(con, CHILD, [edge], columns=["source_id", "target_id"])
        else:
            con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
        con.close()

    assert ask() == same_generation_of(edges)
    for edge in [(29, 1), (26, 4)]:
        m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", list(edge))
        edges.append(edge)
        assert ask() == same_generation_of(edges)
    armed = [(28, 2)]
    # The frame is made once the query's statement ran: the commit lands before anything else is sent.
    frame_of_text = query_road.frame_of_text

    def then_commit(*args, **kwargs):
        frame = frame_of_text(*args, **kwargs)
        if armed:
            commit_outside(armed.pop())
        return frame

    monkeypatch.setattr(query_road, "frame_of_text", then_commit)
    m.con.execute(f"INSERT INTO {CHILD} VALUES (?, ?)", [27, 5])
    before = same_generation_of(edges + [(27, 5)])
    got = ask()
    assert not armed
    monkeypatch.undo()
    edges += [(27, 5), (28, 2)]
    # The read's own snapshot, or one holding the other writer's row as well.
    assert got in (before, same_generation_of(edges))
    for _ in range(2):
        assert ask() == same_generation_of(edges)
    m.con.execute(f"DELETE FROM {CHILD} WHERE source_id = ? AND target_id = ?", [28, 2])
    edges.remove((28, 2))
    assert ask() == same_generation_of(edges)
    m.con.close()


ROADS = [(1, 2), (2, 3), (3, 4)]
# The model's own write: a road the rules make a link and a hop of, after the other writer's row.
OWN_ROAD = (4, 5)
LINKS = "rel_town_target_town"


def linked_hops_model(path, shut=False):
    """Towns and roads; ``links`` copied from the roads by a rule whose body calls the pause (the table is
    written whole), and a Hop made for each link by a rule of the next stratum (rows added to its table)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    armed = pause_for_writer(m)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    links = m.Relationship(f"{Town} links {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, 9)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y = Town.ref(), Town.ref()
    m.where(road(x, y), x.id > raw_source("sql", "pause_for_writer()")).define(links(x, y))
    Hop = m.Concept("Hop", identify_by={"from_id": Integer, "to_id": Integer})
    m.where(links(x, y)).define(Hop.new(from_id=x.id, to_id=y.id))
    a, b, h = Town.ref(), Town.ref(), Hop.ref()
    if shut:
        # Beside them, a road's end shut by a rule no other reads; its query comes last.
        closes = m.Relationship(f"{Town} shuts {Town:shut}")
        m.where(road(x, y)).define(closes(x, y))
        shut = (m.where(closes(a, b)).select(a.id, b.id),)
    return (m, armed, m.where(links(a, b)).select(a.id, b.id), m.where(h).select(h.from_id, h.to_id)) + (shut or ())


def linked_answers(m, pairs, hops):
    roads = Counter(m.con.raw_connection.execute("SELECT source_id, target_id FROM rel_town_dest_town").fetchall())
    assert Counter(pairs.to_df().itertuples(index=False, name=None)) == roads
    assert Counter(hops.to_df().itertuples(index=False, name=None)) == roads
    for table, ends in ((LINKS, "source_id, target_id"), ("hop", "from_id, to_id")):
        assert Counter(m.con.raw_connection.execute(f"SELECT {ends} FROM {table}").fetchall()) == roads, table
    return roads


# The table the other writer's row goes to (each a table the evaluation writes after the pause: the links
# whole, the hops added to), who writes it, and when: while every rule runs, or while the rules run beside a
# rule the user's own index refuses (two roads to town 5), held back once the whole evaluation was refused.
WRITE_TIME_CASES = [(place, writer, table, "the rules run") for place, writer in
                    [("memory", "raw cursor"), ("memory", "raw appender"), ("file", "second connection"),
                     ("file", "open across the call")]
                    for table in (LINKS, "hop")] + \
    [(place, writer, table, "beside a refused rule") for place, writer in
     [("memory", "raw cursor"), ("file", "open across the call")] for table in (LINKS, "hop")]


@pytest.mark.parametrize("place, writer, table, moment", WRITE_TIME_CASES,
                         ids=[" / ".join(c) for c in WRITE_TIME_CASES])
def test_a_key_committed_while_the_rules_run_and_before_they_write_it_is_another_writers_and_answered(
        sovra_extension_path, place, writer, table, moment, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "write_time.db")
    beside = moment == "beside a refused rule"
    m, armed, pairs, hops, *shut_pairs = linked_hops_model(path, shut=beside)
    linked_answers(m, pairs, hops)
    opened = []
    statement = f"INSERT INTO {table} (from_id, to_id) VALUES (4, 5)" if table == "hop" else \
        f"INSERT INTO {table} VALUES (4, 5)"
    if writer == "open across the call":
        opened.append(begun_outside(path, statement))

    def commit_outside():
        if opened:
            opened[0].execute("COMMIT")
            return
        con = writer_connection(m, path)
        if writer == "raw appender":
            append_rows(con, table, [OWN_ROAD], columns=["from_id", "to_id"] if table == "hop" else None)
        else:
            con.execute(statement)
        con.close()

    if not beside:
        armed.append(commit_outside)
        m.con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(OWN_ROAD))
    else:
        m.con.execute("CREATE UNIQUE INDEX one_shut_to ON rel_town_shut_town (target_id)")
        evaluate_beside_refused = datalog_compiler.evaluate_beside_refused

        def armed_beside(*args):
            armed.append(commit_outside)
            return evaluate_beside_refused(*args)

        monkeypatch.setattr(datalog_compiler, "evaluate_beside_refused", armed_beside)
        m.con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?), (3, 5)", list(OWN_ROAD))
        with pytest.raises(RuleEvaluationError) as refused:
            shut_pairs[0].to_df()
        text = str(refused.value)
        assert "the table rel_town_shut_town refuses the rows the rules " in text, text
        assert LINKS not in text and "Town.target" not in text and "Hop" not in text, text
        monkeypatch.undo()
    # The evaluation that met the other writer's key runs again over the data as they are now.
    assert OWN_ROAD in linked_answers(m, pairs, hops)
    assert not armed
    for outside in opened:
        outside.close()
    # Nothing is held against the rules: the model's next write is followed.
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (5, 6)")
    assert (5, 6) in linked_answers(m, pairs, hops)
    m.close()


# Whether another writer commits a row of its own (no key the rules write) while the refused evaluation runs.
GENUINE_CASES = [("memory", "nobody"), ("memory", "raw cursor"), ("file", "second connection"),
                 ("file", "open across the call")]


@pytest.mark.parametrize("place, writer", GENUINE_CASES, ids=[" / ".join(c) for c in GENUINE_CASES])
def test_a_key_the_users_own_table_refuses_is_refused_naming_it_with_other_writers_or_none(
        sovra_extension_path, place, writer, tmp_path, monkeypatch):
    # The user's own index: one link from each town. The model's own road from town 3 gives it two.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if place == "memory" else str(tmp_path / "genuine.db")
    m, armed, pairs, hops = linked_hops_model(path)
    m.con.execute(f"CREATE UNIQUE INDEX one_link_from ON {LINKS} (source_id)")
    linked_answers(m, pairs, hops)
    opened = []
    if writer == "open across the call":
        opened.append(begun_outside(path, "INSERT INTO town VALUES (9)"))
    if writer != "nobody":
        def commit_outside():
            if opened:
                opened[0].execute("COMMIT")
                return
            con = writer_connection(m, path)
            con.execute("INSERT INTO town VALUES (9)")
            con.close()

        armed.append(commit_outside)
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (3, 5)")
    links_before = m.con.raw_connection.execute(f"SELECT * FROM {LINKS} ORDER BY ALL").fetchall()
    for call in range(2):
        with pytest.raises(RuleEvaluationError) as refused:
            pairs.to_df()
        text = str(refused.value)
        assert f"the table {LINKS} refuses the rows the rules " in text, text
        assert "could not commit" not in text and "another transaction" not in text, text
        # The refusal is kept: the same data would fail the same way.
        assert ("not evaluated again" in text) == (call == 1), text
        # Nothing of the refused evaluation is written.
        assert m.con.raw_connection.execute(f"SELECT * FROM {LINKS} ORDER BY ALL").fetchall() == links_before
    assert not armed
    for outside in opened:
        outside.close()
    # Mended through m.con: the relation answers the roads.
    m.con.execute("DROP INDEX one_link_from")
    linked_answers(m, pairs, hops)
    m.close()

