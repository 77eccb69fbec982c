"""Kept answers follow writes made outside the model's connection wrapper.

Each writer reaches the same database as the model without going through
``m.con``'s statement road (or through one of its other writing methods); the
oracle is the tables themselves read with plain SQL, and NetworkX.
"""

import os
import re
import subprocess
import threading
import time
import sys
import warnings

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.reasoners.graph import Graph
from pause_for_writer import pause_for_writer

ROADS = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]
OUTSIDE = [(6, 7), (7, 8), (8, 1)]


def _second_connection(m, path):
    if path is None:
        # An in-memory database is reached through a cursor of the model's own connection.
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


def _write_outside(kind, m, path, table, rows, tmp_path):
    """Insert ``rows`` into ``table`` by the writer ``kind``, never through m.con.execute."""
    frame = pd.DataFrame(rows, columns=["source_id", "target_id"])
    if kind == "second connection":
        con = _second_connection(m, path)
        con.executemany("INSERT INTO " + table + " VALUES (?, ?)", [list(r) for r in rows])
        con.close()
    elif kind == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        cursor.execute("INSERT INTO " + table + " SELECT * FROM frame")
        cursor.close()
    elif kind == "appender":
        m.con.append(table, frame)
    elif kind == "executemany":
        m.con.executemany("INSERT INTO " + table + " VALUES (?, ?)", [list(r) for r in rows])
    elif kind == "copy":
        csv = tmp_path / "rows.csv"
        frame.to_csv(csv, index=False)
        m.con.execute("COPY " + table + " FROM '" + str(csv) + "' (HEADER)")
    elif kind == "relation insert":
        m.con.raw_connection.from_df(frame).insert_into(table)
    elif kind == "proxy cursor":
        cursor = m.con.cursor()
        cursor.execute("INSERT INTO " + table + " SELECT * FROM frame")
    else:
        raise AssertionError(kind)


WRITERS = ["second connection", "raw cursor", "appender", "executemany", "copy", "relation insert", "proxy cursor"]


def _plain_rows(m, table):
    # By the columns' names: that is what the rules read and write, wherever a column stands.
    return sorted(tuple(int(v) for v in r) for r in m.con.raw_connection.cursor().execute(
        "SELECT source_id, target_id FROM " + table).fetchall())


@pytest.fixture(params=["memory", "file"])
def path(request, tmp_path):
    return None if request.param == "memory" else str(tmp_path / "outside.db")


def _road_model(path=None, bridge=False, m=None):
    """Towns, roads and their closure ``reaches`` derived by rules (on ``m`` when given)."""
    if m is None:
        m = Model(db_path=path) if path else Model()
    if bridge:
        m.enable_fivm_bridge = True
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, 9)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    return m, Town, road, reaches


def _closure(edges):
    g = nx.DiGraph(edges)
    return sorted({(s, e) for s in g for v in g.successors(s) for e in nx.descendants(g, v) | {v}})


def _reach_pairs(m, Town, reaches):
    a, b = Town.ref(), Town.ref()
    df = m.where(reaches(a, b)).select(a.id, b.id).to_df()
    return sorted((int(s), int(e)) for s, e in df.values.tolist())


@pytest.mark.parametrize("bridge", [False, True], ids=["engine", "view bridge"])
@pytest.mark.parametrize("kind", WRITERS)
def test_rule_closure_follows_an_outside_write(path, kind, bridge, tmp_path):
    m, Town, road, reaches = _road_model(path, bridge)
    table = "rel_town_dest_town"
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    _write_outside(kind, m, path, table, OUTSIDE, tmp_path)
    edges = _plain_rows(m, table)
    assert edges == sorted(ROADS + OUTSIDE)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    # A later write through m.con keeps the answer right.
    m.con.execute("DELETE FROM " + table + " WHERE source_id = 8")
    edges = _plain_rows(m, table)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender", "DuckDB's appender", "relation insert"])
def test_requirement_check_sees_an_outside_violation(path, kind):
    m = Model(db_path=path) if path else Model()
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])
    m.require(Item.qty >= 0, name="non_negative_qty")
    m.check_requirements()
    m.check_requirements()
    table = Item.table_name
    frame = pd.DataFrame({"sku": [9], "qty": [-5]})
    if kind == "second connection":
        con = _second_connection(m, path)
        con.execute("INSERT INTO " + table + " (sku, qty) VALUES (9, -5)")
        con.close()
    elif kind == "raw cursor":
        m.con.raw_connection.cursor().execute("INSERT INTO " + table + " (sku, qty) VALUES (9, -5)")
    elif kind == "appender":
        columns = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        m.con.append(table, frame.reindex(columns=columns))
    elif kind == "DuckDB's appender":
        columns = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        m.con.raw_connection.append(table, frame.reindex(columns=columns))
    else:
        columns = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        m.con.raw_connection.from_df(frame.reindex(columns=columns)).insert_into(table)
    plain = m.con.raw_connection.cursor().execute("SELECT count(*) FROM " + table + " WHERE qty < 0").fetchone()[0]
    assert plain == 1
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()


def _graph_model(path=None, m=None):
    """People and the links between them, with a kept graph over the links (on ``m`` when given)."""
    if m is None:
        m = Model(db_path=path) if path else Model()
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"src_handle": String, "dst_handle": String})
    m.Property(f"{Link} has source {Person:src}")
    m.Property(f"{Link} has target {Person:dst}")
    m.define(*[Person.new(handle=h) for h in "abcde"])
    m.define(*[Link.new(src_handle=s, dst_handle=d, src=Person.lookup(handle=s), dst=Person.lookup(handle=d))
               for s, d in [("a", "b"), ("b", "c")]])
    g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
              edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
    return m, g, Link


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender"])
def test_graph_answers_follow_an_outside_write(path, kind):
    m, g, Link = _graph_model(path)
    assert int(g.num_edges().to_df().iloc[0, 0]) == 2
    g.pagerank().to_df()
    table = Link.table_name
    # The identity column is generated from the two handles.
    frame = pd.DataFrame([{"src_handle": "c", "dst_handle": "d", "src_id": "c", "dst_id": "d"}])
    insert = "INSERT INTO " + table + " (src_handle, dst_handle, src_id, dst_id) SELECT * FROM frame"
    if kind == "second connection":
        con = _second_connection(m, path)
        con.execute(insert)
        con.close()
    elif kind == "raw cursor":
        m.con.raw_connection.cursor().execute(insert)
    else:
        m.con.append(table, frame)
    edges = m.con.raw_connection.cursor().execute("SELECT src_id, dst_id FROM " + table).fetchall()
    assert len(edges) == 3
    assert int(g.num_edges().to_df().iloc[0, 0]) == 3
    ranks = dict(g.pagerank().to_df().values.tolist())
    oracle = nx.DiGraph(edges)
    oracle.add_nodes_from("abcde")
    expected = nx.pagerank(oracle)
    for node, value in expected.items():
        assert abs(ranks[node] - value) < 1e-6


def test_a_plan_cached_query_follows_a_key_broken_outside(path):
    m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    m.Property(f"{Town} has {Integer:pop}")
    m.define(*[Town.new(id=i, pop=10 * i) for i in range(1, 4)])
    t = Town.ref()
    q = m.where(t.pop > 0).select(t.id, t.pop)
    for _ in range(3):
        assert sorted(q.to_df().values.tolist()) == [[1, 10], [2, 20], [3, 30]]
    con = _second_connection(m, path)
    con.execute("UPDATE " + Town.table_name + " SET pop = -1 WHERE id = 2")
    con.close()
    plain = m.con.raw_connection.cursor().execute("SELECT id, pop FROM " + Town.table_name + " WHERE pop > 0 ORDER BY id").fetchall()
    assert sorted(q.to_df().values.tolist()) == [list(r) for r in plain]


_OTHER_PROCESS = """
import duckdb, sys
con = duckdb.connect(sys.argv[1])
con.execute("INSERT INTO " + sys.argv[2] + " VALUES (6, 7), (7, 8), (8, 1)")
con.close()
"""


def test_rules_follow_another_process_between_opens(tmp_path):
    path = str(tmp_path / "between.db")
    m, Town, road, reaches = _road_model(path)
    table = "rel_town_dest_town"
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    m.con.close()
    subprocess.run([sys.executable, "-c", _OTHER_PROCESS, path, table], check=True, env=dict(os.environ))
    m = Model(db_path=path)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    edges = _plain_rows(m, table)
    assert edges == sorted(ROADS + OUTSIDE)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)


def test_warm_calls_probe_once_and_read_the_database_only_after_an_outside_write():
    m, Town, road, reaches = _road_model(None)
    _reach_pairs(m, Town, reaches)
    version = m.con.data_version()
    reads = version.reads
    for _ in range(20):
        _reach_pairs(m, Town, reaches)
    # The extension's idle watcher may run a transaction of its own now and then.
    assert version.reads - reads < 5
    reads = version.reads
    m.con.raw_connection.cursor().execute("INSERT INTO rel_town_dest_town VALUES (6, 7)")
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS + [(6, 7)])
    assert version.reads > reads


@pytest.mark.parametrize("kind", [None, "second connection", "raw cursor", "appender"])
def test_a_write_through_m_con_after_a_call_probes_once_and_an_outside_commit_before_it_is_seen(path, kind,
                                                                                                 tmp_path):
    m, Town, road, reaches = _road_model(path)
    edges = list(ROADS)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    # The query's first runs ran statements of their own: the next call reads the database once.
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (1, 3)")
    edges.append((1, 3))
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    version = m.con.data_version()
    # Each step: the road written through m.con and, before it, the one another writer commits.
    for written, outside in [((6, 7), (7, 8)), ((8, 1), (2, 7)), ((3, 8), (8, 2))]:
        if kind is not None:
            _write_outside(kind, m, path, "rel_town_dest_town", [outside], tmp_path)
            edges.append(outside)
        probes = version.probes
        m.con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(written))
        edges.append(written)
        if kind is None:
            # Nothing ran since the last call: the probe the write's road opens with is the only one.
            assert version.probes - probes == 1
        assert _plain_rows(m, "rel_town_dest_town") == sorted(edges)
        assert _reach_pairs(m, Town, reaches) == _closure(edges)
        assert _plain_rows(m, "rel_town_target_town") == _closure(edges)
    m.close()


# Statements a caller sends through m.con in a model with no rules, and the roads they leave (the query reads
# the roads): (the statement, its parameters from the step's road, how the roads change).
PLAIN_STATEMENTS = {
    "insert into the table the query reads": (
        "INSERT INTO rel_town_dest_town VALUES (?, ?)", list, lambda edges, r: edges + [r]),
    "delete from the table the query reads": (
        "DELETE FROM rel_town_dest_town WHERE source_id = ? AND target_id = ?", list,
        lambda edges, r: [e for e in edges if e != r]),
    "insert into a table nothing reads": (
        "INSERT INTO note (id, body) VALUES (?, 'seen')", lambda r: [r[0] * 10 + r[1]], lambda edges, r: edges),
    "update of a table nothing reads": (
        "UPDATE note SET body = 'again' WHERE id >= ?", lambda r: [r[0]], lambda edges, r: edges),
    "a plain read of the table the query reads": (
        "SELECT count(*) FROM rel_town_dest_town WHERE source_id <> ?", lambda r: [r[0]], lambda edges, r: edges),
}


@pytest.mark.parametrize("statement", list(PLAIN_STATEMENTS))
@pytest.mark.parametrize("kind", [None, "second connection", "raw cursor", "appender"])
def test_a_write_through_m_con_in_a_model_without_rules_leaves_the_next_query_current(path, kind, statement,
                                                                                      tmp_path):
    m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    Note = m.Concept("Note", identify_by={"id": Integer})
    Note.body = m.Property(f"{Note} reads {String}")
    m.define(*[Town.new(id=i) for i in range(1, 10)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    a, b = Town.ref(), Town.ref()
    query = m.where(road(a, b)).select(a.id, b.id)

    def roads():
        return sorted((int(s), int(t)) for s, t in query.to_df().values.tolist())

    edges = list(ROADS)
    sql, params, moved = PLAIN_STATEMENTS[statement]
    first = (2, 3) if statement.startswith("delete") else (1, 4)
    m.con.execute(sql, params(first)).fetchall()
    edges = moved(edges, first)
    # DuckDB's own log of every statement of the database: each call reads the query's rows once, and the
    # call after another writer's road reads them twice at most (its read's own probe finds the number,
    # the rows are dropped and read again after the database).
    text = query.to_sql().strip()
    m.con.raw_connection.execute("CALL enable_logging('QueryLog')")
    calls = 1
    assert roads() == sorted(edges)
    version = m.con.data_version()
    # Each step: another writer's road (when there is one), then the caller's statement through m.con; in the
    # last step the other writer's road comes right after the caller's statement.
    for step, (written, outside) in enumerate([((6, 7), (7, 8)), ((8, 1), (1, 3)), ((7, 9), (8, 2))]):
        if kind is not None and step < 2:
            _write_outside(kind, m, path, "rel_town_dest_town", [outside], tmp_path)
            edges.append(outside)
        if statement.startswith("delete"):
            m.con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(written))
            edges.append(written)
            assert roads() == sorted(edges)
            calls += 1
        reads = version.reads
        m.con.execute(sql, params(written)).fetchall()
        edges = moved(edges, written)
        if kind is not None and step == 2:
            _write_outside(kind, m, path, "rel_town_dest_town", [outside], tmp_path)
            edges.append(outside)
        assert roads() == sorted(edges)
        calls += 1
        if kind is None and (int(duckdb.__version__.split(".")[0]) >= 2 or not statement.startswith("a plain read")):
            # The write's numbers are the caller's own: the query reads the database no more than its text
            # (on DuckDB 1.x a read's commit waits for the caller's fetch, so the call after it reads it).
            assert version.reads == reads
    logged = m.con.raw_connection.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
    read = sum(message.strip().rstrip(";") == text for (message,) in logged)
    if kind is None and statement.startswith("a plain read"):
        # A read through m.con moves nothing: the query's small answer, kept beside its text, is handed
        # over again without reading it.
        assert read < calls
    elif kind is None:
        assert read == calls
    else:
        # One call of each step follows the other writer's road.
        assert calls <= read <= calls + 3
    assert _plain_rows(m, "rel_town_dest_town") == sorted(edges)
    m.close()


# A caller's write through m.con whose name the connection finds outside the model's database: a temporary
# table of the same name as a model's table, made past m.con or through it.
SHADOWING_TABLES = {
    "past m.con": lambda m: m.con.raw_connection.execute("CREATE TEMP TABLE note (id INTEGER, body VARCHAR)"),
    "through m.con": lambda m: m.con.execute("CREATE TEMP TABLE note (id INTEGER, body VARCHAR)"),
}


@pytest.mark.parametrize("made", list(SHADOWING_TABLES))
def test_a_write_through_m_con_into_a_temporary_table_leaves_another_writer_s_orphan_seen(path, made):
    # Where a write takes a number of the model's database at its start and one at its commit, one that
    # writes a temporary table takes none of them: counted as two, it would hide a commit of someone else's
    # that took two right after it from every kept answer.
    m = Model(db_path=path) if path else Model()
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    Note = m.Concept("Note", identify_by={"id": Integer})
    Note.body = m.Property(f"{Note} reads {String}")
    m.define(Dept.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    f = m.data(pd.DataFrame({"id": [10, 11, 12], "dept": [1, 2, 3]}))
    m.define(Emp.new(id=f.id, dept=Dept.lookup(id=f.dept)))
    e, d = Emp.ref(), Dept.ref()
    q = m.where(e.dept == d).select(e.id)
    SHADOWING_TABLES[made](m)
    other = _second_connection(m, path)
    # A first write of the table: what the road looks up for a table once is looked up.
    m.con.execute("INSERT INTO note VALUES (0, 'temporary')")
    # Every stored department has its entity: the compile may drop the join, and keeps that text.
    for _ in range(3):
        assert sorted(q.to_df()["id"].tolist()) == [10, 11, 12]
    version = m.con.data_version()
    reads = version.reads
    m.con.execute("INSERT INTO note VALUES (?, 'temporary')", [1])
    other.execute("INSERT INTO emp (id, dept_id) VALUES (13, 99)")
    # The query first: the hand-written read takes numbers of its own, which no one claims.
    answer = sorted(q.to_df()["id"].tolist())
    # The other writer's commit is seen as one: the database is read again, whatever the query's road did.
    assert version.reads > reads
    hand = "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id"
    assert answer == sorted(r[0] for r in other.execute(hand).fetchall()) == [10, 11, 12]
    other.close()
    # The caller's rows went to the temporary table, the model's own is as the model left it.
    assert m.con.execute("SELECT count(*) FROM note").fetchall() == [(2,)]
    assert m.con.raw_connection.cursor().execute("SELECT count(*) FROM note").fetchall() == [(0,)]
    m.close()


def test_idle_time_between_calls_reads_nothing_and_an_outside_write_is_still_seen(path):
    # The extension's idle watcher counts the database's connections every 200 ms; its statement takes no
    # transaction number, so calls spaced over many of its rounds never hash the tables again.
    m, Town, road, reaches = _road_model(path)
    # The second call still takes in the rules' first evaluation.
    _reach_pairs(m, Town, reaches)
    _reach_pairs(m, Town, reaches)
    version = m.con.data_version()
    reads = version.reads
    for _ in range(6):
        time.sleep(0.25)
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    assert version.reads == reads
    time.sleep(0.25)
    _write_outside("second connection", m, path, "rel_town_dest_town", OUTSIDE, None)
    edges = _plain_rows(m, "rel_town_dest_town")
    assert edges == sorted(ROADS + OUTSIDE)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    assert version.reads > reads


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender", "DuckDB's appender", "relation insert"])
def test_a_join_dropped_by_a_key_check_comes_back_after_an_outside_orphan(path, kind):
    m = Model(db_path=path) if path else Model()
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    m.define(Dept.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    f = m.data(pd.DataFrame({"id": [10, 11, 12], "dept": [1, 2, 3]}))
    m.define(Emp.new(id=f.id, dept=Dept.lookup(id=f.dept)))
    e, d = Emp.ref(), Dept.ref()
    q = m.where(e.dept == d).select(e.id)
    # Every stored department has its entity: the compile may drop the join, and keeps that text.
    for _ in range(3):
        assert sorted(q.to_df()["id"].tolist()) == [10, 11, 12]
    # An employee of a department that does not exist, written past the wrapper.
    frame = pd.DataFrame({"id": [13], "dept_id": [99]})
    if kind == "second connection":
        con = _second_connection(m, path)
        con.execute("INSERT INTO emp (id, dept_id) VALUES (13, 99)")
        con.close()
    elif kind == "raw cursor":
        m.con.raw_connection.cursor().execute("INSERT INTO emp (id, dept_id) VALUES (13, 99)")
    elif kind == "appender":
        m.con.append("emp", frame)
    elif kind == "DuckDB's appender":
        m.con.raw_connection.append("emp", frame)
    else:
        m.con.raw_connection.from_df(frame).insert_into("emp")
    hand = m.con.raw_connection.cursor().execute("SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id").fetchall()
    assert sorted(r[0] for r in hand) == [10, 11, 12]
    assert sorted(q.to_df()["id"].tolist()) == [10, 11, 12]


def _feed_e(kind, m, tmp_path):
    """Write the rows (2, 3) and (3, 4) into table e by the writing method ``kind`` of m.con."""
    frame = pd.DataFrame({"s": [2, 3], "t": [3, 4]})
    if kind == "append":
        m.con.append("e", frame)
    elif kind == "append by name":
        m.con.append("e", frame[["t", "s"]], by_name=True)
    elif kind == "executemany":
        m.con.executemany("INSERT INTO e VALUES (?, ?)", [[2, 3], [3, 4]])
    elif kind == "register then insert":
        m.con.register("incoming", frame)
        m.con.execute("INSERT INTO e SELECT s, t FROM incoming")
    elif kind == "copy":
        csv = tmp_path / "e.csv"
        frame.to_csv(csv, index=False)
        m.con.execute("COPY e FROM '" + str(csv) + "' (HEADER)")
    elif kind == "sql":
        m.con.sql("INSERT INTO e VALUES (2, 3), (3, 4)")
    elif kind == "cursor":
        m.con.cursor().execute("INSERT INTO e VALUES (2, 3), (3, 4)")
    else:
        raise AssertionError(kind)


FEEDS = ["append", "append by name", "executemany", "register then insert", "copy", "sql", "cursor"]


@pytest.mark.parametrize("kind", FEEDS)
def test_every_writing_method_feeds_an_incremental_view_as_execute_does(kind, tmp_path):
    m = Model()
    m.con.execute("CREATE TABLE e (s INTEGER, t INTEGER)")
    m.con.execute("CREATE TABLE f (s INTEGER, t INTEGER)")
    m.con.execute("SELECT sovra_create_incremental_view('hops', "
                  "'SELECT e.s, f.t FROM e JOIN f ON e.t = f.s', 'boolean')").fetchall()
    m.con.execute("INSERT INTO f VALUES (2, 20), (3, 30), (4, 40)")
    m.con.execute("INSERT INTO e VALUES (1, 2)")
    _feed_e(kind, m, tmp_path)
    view = sorted(tuple(r[:2]) for r in m.con.execute("SELECT * FROM sovra_fivm_view('hops')").fetchall())
    hand = m.con.raw_connection.cursor().execute("SELECT DISTINCT e.s, f.t FROM e JOIN f ON e.t = f.s ORDER BY 1, 2").fetchall()
    assert view == hand == [(1, 20), (2, 30), (3, 40)]


def _standalone_views(m, e_columns="s INTEGER, t INTEGER"):
    """A join view and a recursive closure view made through m.con over tables e (``e_columns``) and f."""
    m.con.execute("CREATE TABLE e (" + e_columns + ")")
    m.con.execute("CREATE TABLE f (s INTEGER, t INTEGER)")
    m.con.execute("SELECT sovra_create_incremental_view('hops', "
                  "'SELECT e.s, f.t FROM e JOIN f ON e.t = f.s', 'boolean')").fetchall()
    m.con.execute("SELECT sovra_create_incremental_view_recursive('reach', '\"s\" INTEGER, \"t\" INTEGER', "
                  "?, 'boolean')", ['SELECT e.s, r.t FROM e JOIN "reach" AS r ON e.t = r.s']).fetchall()
    m.con.execute("SELECT sovra_add_incremental_view_rule('reach', 'SELECT s, t FROM e')").fetchall()
    m.con.execute("INSERT INTO f VALUES (2, 20), (3, 30), (4, 40), (7, 70)")
    m.con.execute("INSERT INTO e (s, t) VALUES (1, 2), (2, 3)")


def _views_against_hand_sql(m):
    plain = m.con.raw_connection.cursor()
    hops = plain.execute("SELECT DISTINCT e.s, f.t FROM e JOIN f ON e.t = f.s ORDER BY 1, 2").fetchall()
    reach = plain.execute("WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r "
                          "ON e.t = r.s) SELECT s, t FROM r ORDER BY 1, 2").fetchall()
    for view, hand in [("hops", hops), ("reach", reach)]:
        got = sorted(tuple(r[:2]) for r in m.con.execute(f"SELECT * FROM sovra_fivm_view('{view}')").fetchall())
        assert got == hand, view
    return hops, reach


def _write_e_outside(kind, m, path, rows):
    frame = pd.DataFrame(rows, columns=["s", "t"])
    if kind == "second connection":
        con = _second_connection(m, path)
        con.executemany("INSERT INTO e VALUES (?, ?)", [list(r) for r in rows])
        con.close()
    elif kind == "raw cursor":
        m.con.raw_connection.cursor().execute("DELETE FROM e WHERE s = 1").execute("INSERT INTO e SELECT * FROM frame")
    elif kind == "appender":
        m.con.raw_connection.append("e", frame)
    elif kind == "relation insert":
        m.con.raw_connection.from_df(frame).insert_into("e")
    elif kind == "another thread":
        worker = threading.Thread(target=lambda: m.con.raw_connection.cursor().execute("UPDATE e SET t = 4 WHERE s = 2"))
        worker.start()
        worker.join()
    elif kind == "rollback":
        m.con.execute("BEGIN TRANSACTION")
        m.con.execute("INSERT INTO e VALUES (9, 9), (3, 7)")
        m.con.execute("ROLLBACK")
    elif kind.startswith("columns swapped"):
        # Each column keeps its place and its values, and takes the other's name: every row's hash stays.
        con = m.con if kind.endswith("m.con") else m.con.raw_connection.cursor()
        if "transaction" in kind:
            con.execute("BEGIN TRANSACTION")
        for old, new in (("s", "tmp"), ("t", "s"), ("tmp", "t")):
            con.execute(f"ALTER TABLE e RENAME {old} TO {new}")
        if "transaction" in kind:
            con.execute("COMMIT")
    else:
        raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender", "relation insert",
                                  "another thread", "rollback", "columns swapped by a raw cursor",
                                  "columns swapped through m.con",
                                  "columns swapped in a transaction through m.con"])
def test_a_view_made_through_m_con_follows_a_write_made_past_it(path, kind):
    m = Model(db_path=path) if path else Model()
    _standalone_views(m)
    before = _views_against_hand_sql(m)
    _write_e_outside(kind, m, path, [(3, 4), (4, 7)])
    after = _views_against_hand_sql(m)
    assert after != before or kind == "rollback"
    # Later writes through m.con reach the views made again, incrementally.
    m.con.execute("INSERT INTO e VALUES (7, 1)")
    m.con.execute("DELETE FROM e WHERE s = 2")
    _views_against_hand_sql(m)
    # Nothing written past m.con since: the views are not made again.
    rebuilds = m.con.data_version().views.rebuilds
    m.con.execute("INSERT INTO e VALUES (8, 2)")
    _views_against_hand_sql(m)
    assert m.con.data_version().views.rebuilds == rebuilds


def test_a_write_committed_while_the_rules_evaluate_is_seen_by_the_next_call(path):
    # A chain of 100 roads: each call after a cut evaluates the closure for about 0.1 s, far longer than
    # the outside INSERT of one row takes, so the write lands while the evaluation runs.
    chain = 100
    m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(Town.new(id=m.data(pd.DataFrame({"id": list(range(chain + 1))})).id))
    legs = m.data(pd.DataFrame([(i, i + 1) for i in range(chain)], columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b)).select(a.id, b.id)
    table = "rel_town_dest_town"
    q.to_df()
    outside = _second_connection(m, path)
    landed = []

    def write_while_evaluating(cut):
        # The controlled moment: the model's evaluation of its rules has begun.
        while not m.state.evaluating:
            time.sleep(0.0005)
        outside.execute(f"INSERT INTO {table} VALUES ({cut}, {cut + 1})")
        landed.append(bool(m.state.evaluating))

    for cut in (chain // 4, chain // 2, 3 * chain // 4):
        # The write through m.con makes the next call evaluate; the outside one lands meanwhile.
        m.con.execute(f"DELETE FROM {table} WHERE source_id = {cut}")
        writer = threading.Thread(target=write_while_evaluating, args=(cut,))
        writer.start()
        q.to_df()
        writer.join()
        edges = m.con.raw_connection.cursor().execute(f"SELECT source_id, target_id FROM {table}").fetchall()
        assert len(edges) == chain
        assert sorted(map(tuple, q.to_df().values.tolist())) == _closure(edges)
    outside.close()
    assert any(landed)


def test_a_view_whose_table_was_dropped_past_m_con_is_no_longer_followed_and_statements_run():
    m = Model()
    _standalone_views(m)
    m.con.raw_connection.cursor().execute("DROP TABLE f")
    with pytest.warns(RuntimeWarning, match="'hops' made again"):
        m.con.execute("INSERT INTO e VALUES (3, 1)")
    assert m.con.execute("SELECT count(*) FROM e").fetchone()[0] == 3
    reach = m.con.raw_connection.cursor().execute(
        "WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r ON e.t = r.s) "
        "SELECT s, t FROM r ORDER BY 1, 2").fetchall()
    assert sorted(tuple(r[:2]) for r in m.con.execute("SELECT * FROM sovra_fivm_view('reach')").fetchall()) == reach


@pytest.mark.parametrize("dropper", ["m.con", "a second connection"])
def test_a_dropped_table_fails_only_the_queries_that_read_it_telling_what_is_missing(path, dropper):
    m = Model(db_path=path) if path else Model()
    Src = m.Concept("Src", identify_by={"code": String})
    Src.label = m.Property(f"{Src} has label {String}")
    Other = m.Concept("Other", identify_by={"code": String})
    m.con.execute("INSERT INTO src (code, label) VALUES ('a', 'x'), ('b', 'y')")
    m.con.execute("INSERT INTO other (code) VALUES ('o1'), ('o2')")
    Plain, Dear = m.Concept("Plain"), m.Concept("Dear", identify_by={"who": String})
    m.define(Plain, m.select(Src.label.alias("who")))
    m.define(Dear, m.select(Src.label.alias("who")))
    plain = m.con.raw_connection.cursor()
    (made,) = plain.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'src'").fetchone()

    def answers():
        for query, hand in [(m.select(Other.code), "SELECT code FROM other"),
                            (m.select(Src.code, Src.label), "SELECT code, label FROM src"),
                            (m.select(Plain.who), "SELECT label FROM src"), (m.select(Dear.who), "SELECT label FROM src")]:
            assert sorted(map(tuple, query.to_df().values.tolist())) == sorted(plain.execute(hand).fetchall())

    answers()
    writer = m.con if dropper == "m.con" else _second_connection(m, path)
    writer.execute("DROP TABLE src")
    # What does not read the table runs as ever.
    assert sorted(m.select(Other.code).to_df()["code"]) == ["o1", "o2"]
    m.con.execute("INSERT INTO other (code) VALUES ('o3')")
    assert sorted(m.select(Other.code).to_df()["code"]) == ["o1", "o2", "o3"]
    for query in (m.select(Src.label), m.select(Plain.who), m.select(Dear.who)):
        with pytest.raises(duckdb.CatalogException, match=(
                r"The table 'src' does not exist now: the concept Src keeps its entities in it, and the view "
                r"concept Plain, Dear read it\. Create the table again through m\.con, or define Plain again over "
                r"tables that exist \(m\.define\(Plain, query\)\); statements that do not read it run as before\.")):
            query.to_df()
    # The table back: every answer and the check of Dear's keys over its view read it again.
    writer.execute(made)
    writer.execute("INSERT INTO src (code, label) VALUES ('c', 'z'), ('d', 'w')")
    if writer is not m.con:
        writer.close()
    answers()
    m.con.execute("INSERT INTO src (code, label) VALUES ('e', 'z')")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Dear'$"):
        m.select(Other.code).to_df()


def test_a_dropped_table_is_named_whole_when_its_name_holds_duckdb_s_own_words():
    """DuckDB's message ends the table's name with its own words ("... does not exist!"); a name holding those
    words is still named whole (read up to their first use, it named a table nobody made)."""
    m = Model()
    Stock = m.Concept("Stock", table_name="stock does not exist yet", identify_by={"code": String})
    m.con.execute("INSERT INTO \"stock does not exist yet\" (code) VALUES ('a')")
    assert m.select(Stock.code).to_df()["code"].tolist() == ["a"]
    m.con.raw_connection.cursor().execute("DROP TABLE \"stock does not exist yet\"")
    with pytest.raises(duckdb.CatalogException, match=re.escape(
            "The table 'stock does not exist yet' does not exist now: the concept Stock keeps its entities in it. "
            "Create the table again through m.con; statements that do not read it run as before.")):
        m.select(Stock.code).to_df()


def test_a_failure_taking_in_a_change_past_m_con_is_told_as_before_the_statement_which_ran():
    m = Model()
    _standalone_views(m)
    m.con.raw_connection.cursor().execute("DROP TABLE f")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.execute("INSERT INTO e VALUES (3, 1)")
    (message,) = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert message.startswith("sovra: incremental view 'hops' made again after a write past m.con failed before "
                              "a statement, which then ran all the same (")
    assert "took effect" not in message
    assert m.con.raw_connection.cursor().execute("SELECT count(*) FROM e WHERE s = 3 AND t = 1").fetchone()[0] == 1


@pytest.mark.parametrize("made_again", ["through m.con", "by a raw cursor"])
def test_a_view_whose_table_was_dropped_through_m_con_is_refused_until_the_table_is_back(made_again):
    m = Model()
    _standalone_views(m)
    _views_against_hand_sql(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.con.execute("DROP TABLE f")
        # Statements that read no view over f run as ever, and the view over e alone follows them.
        m.con.execute("INSERT INTO e VALUES (3, 4)")
        reach = m.con.raw_connection.cursor().execute(
            "WITH RECURSIVE r(s, t) AS (SELECT s, t FROM e UNION SELECT e.s, r.t FROM e JOIN r ON e.t = r.s) "
            "SELECT s, t FROM r ORDER BY 1, 2").fetchall()
        got = sorted(tuple(r[:2]) for r in m.con.execute("SELECT * FROM sovra_fivm_view('reach')").fetchall())
        assert got == reach
        for read in ("SELECT * FROM sovra_fivm_view('hops')", "SELECT sovra_fivm_change_version('hops')"):
            with pytest.raises(duckdb.CatalogException, match="incremental view 'hops' reads table 'f', which no "
                               "longer exists, so the rows it holds are no answer of its query. Create the table"):
                m.con.execute(read)
        # The table back, with rows the view never held: the view holds exactly its query's rows again.
        m.con.execute("CREATE TABLE f (s INTEGER, t INTEGER)")
        writer = m.con if made_again == "through m.con" else m.con.raw_connection.cursor()
        writer.execute("INSERT INTO f VALUES (4, 41), (2, 21)")
        _views_against_hand_sql(m)
        m.con.execute("INSERT INTO e VALUES (9, 4)")
        _views_against_hand_sql(m)


def _pause():
    from kelvo_duckdb.std.numbers import raw_source

    return raw_source("sql", "pause_for_writer()")


def _items(path):
    m = Model(db_path=path) if path else Model()
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])
    return m, Item


def test_a_write_committed_while_a_warm_query_runs_is_seen_by_the_next_call(path):
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    armed = pause_for_writer(m)
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, (i.qty + _pause()).alias("qty"))
    for _ in range(3):
        assert sorted(q.to_df().values.tolist()) == [[1, 1], [2, 2], [3, 3]]
    outside = _second_connection(m, path)
    armed.append(lambda: outside.execute("INSERT INTO item (sku, qty) VALUES (9, -5), (4, 4)"))
    # The write lands while the call reads. Its answer is the rows as its snapshot held them before the
    # write, or, where the call can tell only after its read that another number than its own came
    # meanwhile, the call reads again and checks the requirement on the rows the write left.
    try:
        assert sorted(q.to_df().values.tolist()) == [[1, 1], [2, 2], [3, 3]]
    except RequirementViolation as exc:
        assert "non_negative_qty" in str(exc)
    assert not armed
    # The next call checks the requirement again, on the rows the write left (read by hand after
    # it: a read of ours before it would take a number of the counter and hide the fault).
    with pytest.raises(Exception, match="non_negative_qty"):
        q.to_df()
    assert outside.execute("SELECT sku FROM item WHERE qty < 0").fetchall() == [(9,)]
    outside.execute("DELETE FROM item WHERE sku = 9")
    outside.close()
    hand = m.con.raw_connection.cursor().execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall()
    assert sorted(q.to_df().values.tolist()) == sorted(list(r) for r in hand) == [[1, 1], [2, 2], [3, 3], [4, 4]]


def test_a_write_committed_while_the_requirements_are_checked_is_seen_by_the_next_check(path):
    m, Item = _items(path)
    armed = pause_for_writer(m)
    m.require(Item.qty >= _pause(), name="non_negative_qty")
    m.check_requirements()
    m.check_requirements()
    # A write through m.con: the next check runs its statement again, and the outside write lands
    # while it runs.
    m.con.execute("UPDATE item SET qty = 7 WHERE sku = 3")
    outside = _second_connection(m, path)
    armed.append(lambda: outside.execute("INSERT INTO item (sku, qty) VALUES (9, -5)"))
    m.check_requirements()
    assert not armed
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()
    assert outside.execute("SELECT sku FROM item WHERE qty < 0").fetchall() == [(9,)]
    outside.close()


def test_a_write_committed_while_a_graph_answer_is_read_is_seen_by_the_next_call(path):
    m, g, Link = _graph_model(path)
    armed = pause_for_writer(m)
    n = Integer.ref()
    q = m.where(g.num_edges()(n)).select((n + _pause()).alias("n"))
    for _ in range(3):
        assert q.to_df()["n"].tolist() == [2]
    outside = _second_connection(m, path)
    insert = ("INSERT INTO " + Link.table_name + " (src_handle, dst_handle, src_id, dst_id) "
              "VALUES ('c', 'd', 'c', 'd')")
    armed.append(lambda: outside.execute(insert))
    # The write lands while the call reads: its answer is the graph before the write (its snapshot's) or,
    # where the call can tell only after its read that another number than its own came meanwhile, the
    # graph after it (it reads again); the next call's is the graph after it.
    assert q.to_df()["n"].tolist() in ([2], [3])
    assert not armed
    assert q.to_df()["n"].tolist() == [3]
    edges = outside.execute("SELECT src_id, dst_id FROM " + Link.table_name).fetchall()
    outside.close()
    oracle = nx.DiGraph(edges)
    assert oracle.number_of_edges() == 3
    assert int(g.num_edges().to_df().iloc[0, 0]) == 3


def test_a_write_committed_while_a_load_runs_is_seen_by_the_next_check_and_query(path):
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    armed = pause_for_writer(m)
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, i.qty)
    for _ in range(2):
        m.check_requirements()
        assert sorted(q.to_df().values.tolist()) == [[1, 1], [2, 2], [3, 3]]
    outside = _second_connection(m, path)

    def load(rows):
        # The load's values call the pause: the outside write commits while this define() runs.
        f = m.data(pd.DataFrame(rows, columns=["sku", "qty"]))
        m.define(Item.new(sku=f.sku, qty=f.qty + _pause()))
        assert not armed

    armed.append(lambda: outside.execute("INSERT INTO item (sku, qty) VALUES (9, -5)"))
    load([(4, 4)])
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()
    assert outside.execute("SELECT sku FROM item WHERE qty < 0").fetchall() == [(9,)]
    outside.execute("DELETE FROM item WHERE sku = 9")
    m.check_requirements()
    armed.append(lambda: outside.execute("INSERT INTO item (sku, qty) VALUES (8, 8)"))
    load([(5, 5)])
    hand = outside.execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall()
    outside.close()
    assert sorted(q.to_df().values.tolist()) == sorted(list(r) for r in hand)
    assert sorted(list(r) for r in hand) == [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [8, 8]]


def _paused_closure_model(path):
    """Towns, roads, their closure ``reaches`` derived by rules whose first one calls the pause, a
    requirement over the closure, and a graph over it built as the guide shows (an edge concept the
    rules derive from the relationship)."""
    m = Model(db_path=path) if path else Model()
    armed = pause_for_writer(m)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, 9)])
    legs = m.data(pd.DataFrame(ROADS[:3], columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y), x.id > _pause()).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    Hop = m.Concept("Hop", identify_by={"from_id": Integer, "to_id": Integer})
    m.Property(f"{Hop} has source {Town:src}")
    m.Property(f"{Hop} has target {Town:dst}")
    m.where(reaches(x, y)).define(Hop.new(from_id=x.id, to_id=y.id, src=x, dst=y))
    a, b = Town.ref(), Town.ref()
    m.where(reaches(a, b)).require(a.id < b.id, name="reaches_forward")
    g = Graph(m, directed=True, weighted=False, node_concept=Town, edge_concept=Hop,
              edge_src_relationship=Hop.src, edge_dst_relationship=Hop.dst)
    return m, armed, Town, reaches, g


def _swapped(table):
    # Each column keeps its place and its values, and takes the other's name: every row's hash stays.
    return [f"ALTER TABLE {table} RENAME source_id TO tmp_id", f"ALTER TABLE {table} RENAME target_id TO source_id",
            f"ALTER TABLE {table} RENAME tmp_id TO target_id"]


# What another connection commits while the rules evaluate, each by its statements.
MID_EVALUATION_COMMITS = {
    "row into the table the rules write": ["INSERT INTO rel_town_target_town VALUES (8, 1)"],
    "row into the table the rules read": ["INSERT INTO rel_town_dest_town VALUES (6, 7)"],
    "columns swapped in the table the rules write": _swapped("rel_town_target_town"),
    "columns swapped in the table the rules read": _swapped("rel_town_dest_town"),
}


@pytest.mark.parametrize("commit", list(MID_EVALUATION_COMMITS))
def test_a_commit_while_the_rules_evaluate_breaks_the_chain(path, commit):
    m, armed, Town, reaches, g = _paused_closure_model(path)
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS[:3])
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(_closure(ROADS[:3]))
    m.check_requirements()
    outside = _second_connection(m, path)
    # A write through m.con makes the next call evaluate; the outside commit lands in the middle of
    # that evaluation, when the first rule's body calls the pause.
    armed.append(lambda: [outside.execute(statement) for statement in MID_EVALUATION_COMMITS[commit]])
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (4, 5)")
    try:
        _reach_pairs(m, Town, reaches)
    except RequirementViolation:
        # The call's own check, after the evaluation, may read the committed outside row.
        pass
    assert not armed
    # The oracle: the roads as the tables hold them, the closure NetworkX finds over them, and the
    # requirement read with plain SQL over that closure.
    roads = _plain_rows(m, "rel_town_dest_town")
    closure = _closure(roads)
    if any(s >= t for s, t in closure):
        # The roads turned round by their names: each call's own check refuses the closure over them.
        for call in (lambda: _reach_pairs(m, Town, reaches), m.check_requirements, g.num_edges().to_df):
            with pytest.raises(RequirementViolation, match="reaches_forward"):
                call()
        assert _plain_rows(m, "rel_town_target_town") == closure
        outside.close()
        return
    assert _reach_pairs(m, Town, reaches) == closure
    assert _plain_rows(m, "rel_town_target_town") == closure
    m.check_requirements()
    assert int(g.num_edges().to_df().iloc[0, 0]) == len(closure)
    oracle = nx.DiGraph(closure)
    oracle.add_nodes_from(range(1, 9))
    ranks = {int(k): v for k, v in g.pagerank().to_df().values.tolist()}
    assert all(abs(ranks[k] - v) < 1e-6 for k, v in nx.pagerank(oracle).items())
    outside.close()


def test_commits_that_conflict_with_the_rules_twice_fail_that_call_alone_and_the_next_one_answers(path):
    m, armed, Town, reaches, g = _paused_closure_model(path)
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS[:3])
    outside = _second_connection(m, path)
    # The table the rules write has its columns swapped each time their evaluation calls the pause, the
    # evaluation begun again after the first conflict too: every commit of theirs conflicts.
    swaps = []

    def swap():
        for statement in _swapped("rel_town_target_town"):
            outside.execute(statement)
        swaps.append(1)
        armed.append(swap)

    armed.append(swap)
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (4, 5)")
    refusal = "sovra_evaluate_datalog_rules: the evaluation of the rules could not commit its writes"
    if DUCKDB_2:
        # DuckDB refuses each commit of theirs after a swap.
        with pytest.raises(RuleEvaluationError, match=refusal):
            _reach_pairs(m, Town, reaches)
        assert len(swaps) >= 2
    else:
        # Before DuckDB 2 a commit conflicts only where the table's definition differs from the one the
        # evaluation wrote under: an even number of swaps leaves it so, and the call answers.
        try:
            answer = _reach_pairs(m, Town, reaches)
        except RuleEvaluationError as exc:
            assert refusal in str(exc)
            assert len(swaps) >= 2
        else:
            assert len(swaps) % 2 == 0
            assert answer == _closure(ROADS[:4])
    armed.clear()
    outside.close()
    closure = _closure(_plain_rows(m, "rel_town_dest_town"))
    assert closure == _closure(ROADS[:4])
    for _ in range(2):
        assert _reach_pairs(m, Town, reaches) == closure
        assert _plain_rows(m, "rel_town_target_town") == closure
    m.check_requirements()


def _linked_hops_model(path):
    """Towns, roads, ``links`` and ``also`` copied from the roads by two rules, and a Hop made for each pair
    of both by a rule of the next stratum, whose body calls the pause."""
    m = Model(db_path=path) if path else Model()
    armed = pause_for_writer(m)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    links = m.Relationship(f"{Town} links {Town:target}")
    also = m.Relationship(f"{Town} also links {Town:other}")
    m.define(*[Town.new(id=i) for i in range(1, 9)])
    legs = m.data(pd.DataFrame(ROADS[:3], columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y = Town.ref(), Town.ref()
    m.where(road(x, y)).define(links(x, y))
    m.where(road(x, y)).define(also(x, y))
    Hop = m.Concept("Hop", identify_by={"from_id": Integer, "to_id": Integer})
    m.where(links(x, y), also(x, y), x.id > _pause()).define(Hop.new(from_id=x.id, to_id=y.id))
    return m, armed, Town, links, Hop


def _linked_answers(m, Town, links, Hop):
    a, b, h = Town.ref(), Town.ref(), Hop.ref()
    pairs = m.where(links(a, b)).select(a.id, b.id).to_df()
    hops = m.where(h).select(h.from_id, h.to_id).to_df()
    return ([tuple(int(v) for v in r) for r in sorted(pairs.values.tolist())],
            [tuple(int(v) for v in r) for r in sorted(hops.values.tolist())])


def _linked_oracle(m):
    # Plain SQL over the roads: each road is a link and a hop.
    return [tuple(int(v) for v in r) for r in _hand(m, "SELECT source_id, target_id FROM rel_town_dest_town "
                                                      "ORDER BY ALL")]


# What another writer commits while the hops' body runs: a row under a key the evaluation wrote just
# before, which its transaction cannot see; DuckDB refuses the key at the evaluation's commit.
KEYS_COMMITTED_MEANWHILE = {
    "a row of links": "INSERT INTO rel_town_target_town VALUES (4, 5)",
    "a row of also": "INSERT INTO rel_town_other_town VALUES (4, 5)",
}


@pytest.mark.parametrize("case", list(KEYS_COMMITTED_MEANWHILE))
def test_a_key_another_writer_commits_while_the_rules_evaluate_is_a_conflict_and_the_call_answers(path, case):
    m, armed, Town, links, Hop = _linked_hops_model(path)
    roads = _linked_oracle(m)
    assert _linked_answers(m, Town, links, Hop) == (roads, roads)
    outside = _second_connection(m, path)
    armed.append(lambda: outside.execute(KEYS_COMMITTED_MEANWHILE[case]))
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (4, 5)")
    # The evaluation begun again sees the other writer's row: the call answers over the data as it is.
    roads = _linked_oracle(m)
    assert (4, 5) in roads
    assert _linked_answers(m, Town, links, Hop) == (roads, roads)
    assert not armed
    for table in ("rel_town_target_town", "rel_town_other_town"):
        assert _hand(m, "SELECT source_id, target_id FROM " + table + " ORDER BY ALL") == roads
    assert _hand(m, "SELECT from_id, to_id FROM hop ORDER BY ALL") == roads
    # Nothing is held against the rules: a write through m.con, then the next query, follows.
    m.con.execute("INSERT INTO rel_town_dest_town VALUES (5, 6)")
    roads = _linked_oracle(m)
    assert _linked_answers(m, Town, links, Hop) == (roads, roads)
    outside.close()


# The database the model's tables live in need not be the connection's default one: a file attached and
# made current with USE before the model starts. In the last case the default in-memory database holds
# tables of its own that no one writes.
PLACES = ["default", "attached", "attached over tables"]


def _placed_connection(place, tmp_path):
    """(connection for Model(connection=...), the qualifier of the model's tables for hand SQL)."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    if place == "default":
        return con, ""
    if place == "attached over tables":
        con.execute("CREATE TABLE memory_only (x INTEGER)")
        con.execute("INSERT INTO memory_only VALUES (1), (2)")
    # A name that needs quoting: the model's database is never spliced into a statement raw.
    con.execute("ATTACH '" + str(tmp_path / "shop.db") + "' AS \"shop-1\"")
    con.execute("USE \"shop-1\"")
    return con, '"shop-1".main.'


def _write_placed(kind, m, table, columns, values):
    """Insert one row into the model's ``table`` past m.con's statement road."""
    if kind == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        cursor.execute("INSERT INTO " + table + " (" + ", ".join(columns) + ") VALUES ("
                       + ", ".join("?" * len(values)) + ")", list(values))
        cursor.close()
    else:
        described = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        # The appender takes a value per stored column; a generated one is left out.
        frame = pd.DataFrame([dict(zip(columns, values))]).reindex(columns=[c for c in described if c in columns])
        m.con.append(table.rsplit(".", 1)[-1], frame)


def _hand(m, sql):
    return m.con.raw_connection.cursor().execute(sql).fetchall()


@pytest.mark.parametrize("kind", ["raw cursor", "appender"])
@pytest.mark.parametrize("place", PLACES)
def test_a_query_and_a_requirement_check_follow_a_write_to_the_model_s_current_database(place, kind, tmp_path):
    con, where = _placed_connection(place, tmp_path)
    m = Model(connection=con)
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])
    i = Item.ref()
    q = m.where(i.qty > 1).select(i.sku, i.qty)
    for _ in range(3):
        assert sorted(q.to_df().values.tolist()) == [[2, 2], [3, 3]]
    _write_placed(kind, m, where + Item.table_name, ["sku", "qty"], [4, 4])
    hand = _hand(m, "SELECT sku, qty FROM " + where + Item.table_name + " WHERE qty > 1")
    assert sorted(q.to_df().values.tolist()) == sorted(list(r) for r in hand) == [[2, 2], [3, 3], [4, 4]]
    m.require(Item.qty >= 0, name="non_negative_qty")
    m.check_requirements()
    m.check_requirements()
    _write_placed(kind, m, where + Item.table_name, ["sku", "qty"], [9, -5])
    assert _hand(m, "SELECT sku FROM " + where + Item.table_name + " WHERE qty < 0") == [(9,)]
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()
    if place == "attached over tables":
        # The default database's own tables are untouched.
        assert _hand(m, "SELECT count(*) FROM memory.main.memory_only") == [(2,)]


@pytest.mark.parametrize("kind", ["raw cursor", "appender"])
@pytest.mark.parametrize("place", PLACES)
def test_graph_answers_follow_a_write_to_the_model_s_current_database(place, kind, tmp_path):
    con, where = _placed_connection(place, tmp_path)
    m, g, Link = _graph_model(m=Model(connection=con))
    for _ in range(2):
        assert int(g.num_edges().to_df().iloc[0, 0]) == 2
        g.pagerank().to_df()
    _write_placed(kind, m, where + Link.table_name, ["src_handle", "dst_handle", "src_id", "dst_id"],
                  ["c", "d", "c", "d"])
    edges = _hand(m, "SELECT src_id, dst_id FROM " + where + Link.table_name)
    oracle = nx.DiGraph(edges)
    oracle.add_nodes_from("abcde")
    assert int(g.num_edges().to_df().iloc[0, 0]) == oracle.number_of_edges() == 3
    ranks = dict(g.pagerank().to_df().values.tolist())
    for node, value in nx.pagerank(oracle).items():
        assert abs(ranks[node] - value) < 1e-6


@pytest.mark.parametrize("place", PLACES)
def test_warm_calls_on_the_model_s_current_database_read_nothing_until_a_write(place, tmp_path):
    con, where = _placed_connection(place, tmp_path)
    m = Model(connection=con)
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])
    m.require(Item.qty >= 0, name="non_negative_qty")
    i = Item.ref()
    q = m.where(i.qty > 1).select(i.sku, i.qty)
    for _ in range(2):
        q.to_df()
        m.check_requirements()
    version = m.con.data_version()
    reads = version.reads
    for _ in range(10):
        assert sorted(q.to_df().values.tolist()) == [[2, 2], [3, 3]]
        m.check_requirements()
    assert version.reads == reads
    _write_placed("raw cursor", m, where + Item.table_name, ["sku", "qty"], [4, 4])
    hand = _hand(m, "SELECT sku, qty FROM " + where + Item.table_name + " WHERE qty > 1")
    assert sorted(q.to_df().values.tolist()) == sorted(list(r) for r in hand) == [[2, 2], [3, 3], [4, 4]]
    assert version.reads > reads


@pytest.mark.parametrize("place", PLACES)
def test_rules_on_the_model_s_current_database_follow_a_write_and_warm_calls_read_nothing(place, tmp_path):
    con, where = _placed_connection(place, tmp_path)
    m, Town, road, reaches = _road_model(m=Model(connection=con))
    # The second call still takes in the rules' first evaluation.
    _reach_pairs(m, Town, reaches)
    _reach_pairs(m, Town, reaches)
    version = m.con.data_version()
    reads = version.reads
    for _ in range(10):
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    assert version.reads == reads
    table = where + "rel_town_dest_town"
    cursor = m.con.raw_connection.cursor()
    cursor.executemany("INSERT INTO " + table + " VALUES (?, ?)", [list(r) for r in OUTSIDE])
    cursor.close()
    edges = sorted(_hand(m, "SELECT source_id, target_id FROM " + table))
    assert edges == sorted(ROADS + OUTSIDE)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    assert version.reads > reads
    # The rules' own rows are in the model's database, not the default one.
    derived = _hand(m, "SELECT source_id, target_id FROM " + where + "rel_town_target_town")
    assert sorted((int(s), int(e)) for s, e in derived) == _closure(edges)


@pytest.mark.parametrize("place", PLACES)
def test_another_thread_s_calls_work_in_the_model_s_current_database(place, tmp_path):
    con, where = _placed_connection(place, tmp_path)
    m = Model(connection=con)
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.define(*[Item.new(sku=i, qty=i) for i in range(1, 4)])
    i = Item.ref()
    q = m.where(i.qty > 1).select(i.sku, i.qty)
    answers = []
    # Each other thread gets a cursor of its own, which starts in the connection's default database.
    thread = threading.Thread(target=lambda: answers.append(
        (sorted(q.to_df().values.tolist()), m.con.execute("SELECT count(*) FROM " + Item.table_name).fetchall())))
    thread.start()
    thread.join()
    hand = _hand(m, "SELECT sku, qty FROM " + where + Item.table_name + " WHERE qty > 1")
    assert answers == [(sorted(list(r) for r in hand), [(3,)])]


DUCKDB_2 = int(duckdb.__version__.split(".")[0]) >= 2


@pytest.mark.parametrize("tabfm", [False, True], ids=["sovra", "sovra and tabfm"])
def test_the_idle_watchers_count_only_their_own_transaction_numbers_and_idle_calls_read_nothing(path, tabfm):
    # Each extension's idle watcher counts the database's connections every 200 ms; from DuckDB 2 on that
    # statement takes a transaction number, which the watcher records so that the chain of probes skips
    # it. A number another connection took is never among them.
    from kelvo_duckdb import model_connection

    m, Town, road, reaches = _road_model(path)
    watchers = ["sovra_numbers_taken"]
    if tabfm:
        assert model_connection.load_anofox_tabfm_extension(m)
        watchers.append("tabfm_numbers_taken")
    _reach_pairs(m, Town, reaches)
    _reach_pairs(m, Town, reaches)
    outside = _second_connection(m, path)
    first = outside.execute("SELECT txid_current()").fetchone()[0]
    theirs = []
    # At least 1.2 s (six rounds of the watchers), and on DuckDB 2 until every watcher has counted three
    # numbers: a loaded machine can hold a watcher's thread back for longer than its period.
    started = time.monotonic()
    while True:
        theirs.append(outside.execute("SELECT txid_current()").fetchone()[0])
        time.sleep(0.02)
        waited = time.monotonic() - started
        if waited < 1.2:
            continue
        if not DUCKDB_2 or waited > 30:
            break
        counts = []
        for name in watchers:
            # The check's own number is the outside connection's too.
            number, count = outside.execute("SELECT txid_current(), " + name + "(?, ?)",
                                            [first, theirs[-1]]).fetchone()
            theirs.append(number)
            counts.append(count)
        if min(counts) >= 3:
            break
    last = outside.execute("SELECT txid_current()").fetchone()[0]
    for name in watchers:
        counted = [x for x in theirs
                   if outside.execute("SELECT " + name + "(?, ?)", [x - 1, x + 1]).fetchone()[0]]
        assert counted == []
        taken = outside.execute("SELECT " + name + "(?, ?)", [first, last]).fetchone()[0]
        # The numbers in the window that were not the outside connection's own: the watchers' (and none else
        # ran a statement meanwhile).
        assert taken <= last - first - 1 - len(theirs)
        assert (taken >= 3) if DUCKDB_2 else (taken == 0)
    if DUCKDB_2:
        assert sum(outside.execute("SELECT " + name + "(?, ?)", [first, last]).fetchone()[0]
                   for name in watchers) == last - first - 1 - len(theirs)
    outside.close()
    _reach_pairs(m, Town, reaches)
    version = m.con.data_version()
    reads = version.reads
    for _ in range(4):
        time.sleep(0.25)
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    assert version.reads == reads
    time.sleep(0.25)
    _write_outside("appender", m, path, "rel_town_dest_town", OUTSIDE, None)
    time.sleep(0.25)
    edges = _plain_rows(m, "rel_town_dest_town")
    assert edges == sorted(ROADS + OUTSIDE)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)
    assert version.reads > reads


def _insert_in_open_transaction(kind, con):
    if kind == "appender":
        con.append("rel_town_dest_town", pd.DataFrame(OUTSIDE, columns=["source_id", "target_id"]))
    else:
        con.executemany("INSERT INTO rel_town_dest_town VALUES (?, ?)", [list(r) for r in OUTSIDE])


@pytest.mark.parametrize("kind", ["second connection", "proxy cursor", "appender", "read first, write later"])
@pytest.mark.parametrize("pause", [0, 0.5], ids=["at once", "after idle time"])
def test_a_transaction_open_across_calls_and_committed_between_them_is_seen_by_the_next_call(path, pause, kind):
    # Another connection's transaction began before the model's calls and commits between two of them,
    # with the model's calls and the extensions' idle watchers the only statements meanwhile. Its rows are
    # written before the calls, or (a transaction that only read at first) after them.
    m, Town, road, reaches = _road_model(path)
    _reach_pairs(m, Town, reaches)
    outside = m.con.cursor() if kind == "proxy cursor" else _second_connection(m, path)
    outside.execute("BEGIN TRANSACTION")
    if kind == "read first, write later":
        assert outside.execute("SELECT count(*) FROM rel_town_dest_town").fetchall() == [(len(ROADS),)]
    else:
        _insert_in_open_transaction(kind, outside)
    for _ in range(2):
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    if kind == "read first, write later":
        _insert_in_open_transaction(kind, outside)
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    outside.execute("COMMIT")
    outside.close()
    time.sleep(pause)
    # The answer first: a read of the oracle's before it would take a transaction number and hide the fault.
    answer = _reach_pairs(m, Town, reaches)
    edges = _plain_rows(m, "rel_town_dest_town")
    assert edges == sorted(ROADS + OUTSIDE)
    assert answer == _closure(edges)


# Each round's outside commit waits a little longer than the last one's, 0 to 95 ms in 5 ms steps, so
# that the commits land all through the copy and the read after it: one sweep of the 20 delays, in
# which each of the five cuts is deleted and put back twice. On a busy machine the copy can end before
# every commit of the sweep: more rounds follow on the same pattern (ten sweeps' worth at most) until a commit
# has landed during one.
ROUNDS = 20


@pytest.mark.parametrize("written", ["rel_town_target_town", "rel_town_dest_town"],
                         ids=["table the copy-back writes", "table the views read"])
def test_a_commit_while_the_views_copy_back_is_seen_by_the_next_call(path, written):
    m, Town, road, reaches = _road_model(path, bridge=True)
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    outside = _second_connection(m, path)
    landed = []

    def write_while_copying(row, delay):
        # The moment: the model brings its rules' relations up to date from the views, and then a
        # little later each round, so that the commits land all through the copy and the read after it.
        deadline = time.monotonic() + 5
        while not m.state.evaluating and time.monotonic() < deadline:
            time.sleep(0.0002)
        time.sleep(delay)
        try:
            outside.execute("INSERT INTO " + written + " VALUES " + row + " ON CONFLICT DO NOTHING")
        except duckdb.TransactionException:
            # A write-write conflict with the copy's own transaction: nothing of it was committed.
            return
        landed.append(bool(m.state.evaluating))

    step = -1
    while step + 1 < ROUNDS or (not any(landed) and step + 1 < 10 * ROUNDS):
        step += 1
        # A write through m.con feeds the views; the next call copies them back, and the outside
        # commit lands meanwhile.
        cut = 1 + (step // 2) % 5
        if step % 2 == 0:
            m.con.execute("DELETE FROM rel_town_dest_town WHERE source_id = " + str(cut))
        else:
            m.con.execute("INSERT INTO rel_town_dest_town VALUES (" + str(cut) + ", " + str(cut + 1) + ")")
        row = "(8, " + str(1 + step % 7) + ")"
        writer = threading.Thread(target=write_while_copying, args=(row, (step % 20) * 0.005))
        writer.start()
        try:
            _reach_pairs(m, Town, reaches)
        finally:
            writer.join()
        # The oracle: the roads as the tables hold them and the closure NetworkX finds over them.
        roads = _plain_rows(m, "rel_town_dest_town")
        closure = _closure(roads)
        assert _reach_pairs(m, Town, reaches) == closure, step
        assert _plain_rows(m, "rel_town_target_town") == closure, step
    outside.close()
    assert any(landed)


def test_commits_another_connection_makes_in_a_tight_loop_while_loads_run_are_seen_by_every_kept_answer(path):
    """A second connection commits rows to the tables the loads write, in a tight loop, while many
    loads run (so its commits land inside the loads' own transactions too); after each round every
    kept answer equals the tables read by hand: the requirement, a query, the graph's edges and ranks."""
    m, g, Link = _graph_model(path)
    Person = m._concepts["Person"]
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    m.require(Item.qty >= 0, name="non_negative_qty")
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, i.qty)
    outside = _second_connection(m, path)
    hand = m.con.raw_connection.cursor() if path is None else outside
    landed = []
    # Every other round breaks the requirement: four rounds give each kind twice.
    for rnd in range(4):
        stop = threading.Event()

        def write(rnd=rnd):
            k = 0
            while not stop.is_set():
                k += 1
                sku = 1_000_000 * (rnd + 1) + k
                # Every other round, one of the rows breaks the requirement.
                qty = -1 if rnd % 2 and k == 3 else k
                try:
                    outside.execute("INSERT INTO item (sku, qty) VALUES (?, ?)", [sku, qty])
                    name = "w%d_%d" % (rnd, k)
                    outside.execute("INSERT INTO person (handle) VALUES (?)", [name])
                    outside.execute("INSERT INTO " + Link.table_name + " (src_handle, dst_handle, src_id, dst_id)"
                                    " VALUES ('a', ?, 'a', ?)", [name, name])
                    landed.append(k)
                except duckdb.TransactionException:
                    pass

        writer = threading.Thread(target=write)
        writer.start()
        try:
            for n in range(8):
                base = 1000 * rnd + 10 * n
                f = m.data(pd.DataFrame({"sku": [base + 1, base + 2], "qty": [base + 1, base + 2]}))
                m.define(Item.new(sku=f.sku, qty=f.qty))
                handle = "p%d_%d" % (rnd, n)
                m.define(Person.new(handle=handle))
                m.define(Link.new(src_handle="b", dst_handle=handle, src=Person.lookup(handle="b"),
                                  dst=Person.lookup(handle=handle)))
        finally:
            stop.set()
            writer.join()
        # The oracle: the tables as plain SQL reads them, and NetworkX over the links.
        negative = hand.execute("SELECT count(*) FROM item WHERE qty < 0").fetchone()[0]
        if negative:
            with pytest.raises(Exception, match="non_negative_qty"):
                m.check_requirements()
        else:
            m.check_requirements()
        # The violating row goes, by hand, before the other answers are asked (a query checks the
        # requirements first).
        outside.execute("DELETE FROM item WHERE qty < 0")
        rows = hand.execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall()
        assert sorted(q.to_df().values.tolist()) == sorted(list(r) for r in rows), rnd
        edges = hand.execute("SELECT src_id, dst_id FROM " + Link.table_name).fetchall()
        people = [r[0] for r in hand.execute("SELECT handle FROM person").fetchall()]
        assert int(g.num_edges().to_df().iloc[0, 0]) == len(edges), rnd
        oracle = nx.DiGraph(edges)
        oracle.add_nodes_from(people)
        ranks = dict(g.pagerank().to_df().values.tolist())
        assert all(abs(ranks[k] - v) < 1e-6 for k, v in nx.pagerank(oracle).items()), rnd
    outside.close()
    assert len(landed) > 6


@pytest.mark.parametrize("tabfm", [False, True], ids=["sovra", "sovra and tabfm"])
def test_warm_calls_read_nothing_again_once_every_other_connection_has_closed(path, tabfm):
    # The package's own connections (the model's, its probes', the extensions', another thread's cursor)
    # stay open all along; another connection that stays open idle keeps nothing stale, and once it has
    # closed the warm calls read nothing.
    from kelvo_duckdb import model_connection

    m, Town, road, reaches = _road_model(path)
    if tabfm:
        assert model_connection.load_anofox_tabfm_extension(m)
    answers = []
    thread = threading.Thread(target=lambda: answers.append(_reach_pairs(m, Town, reaches)))
    thread.start()
    thread.join()
    assert answers == [_closure(ROADS)]
    outside = _second_connection(m, path)
    outside.execute("INSERT INTO rel_town_dest_town VALUES (6, 7)")
    for _ in range(3):
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS + [(6, 7)])
    outside.close()
    _reach_pairs(m, Town, reaches)
    version = m.con.data_version()
    reads = version.reads
    for _ in range(4):
        time.sleep(0.1)
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS + [(6, 7)])
    assert version.reads == reads


def _write_items_outside(kind, m, path, rows):
    """Insert ``rows`` (sku, qty) into the items' table by the writer ``kind``, never through m.con."""
    if kind == "second connection":
        con = _second_connection(m, path)
        con.executemany("INSERT INTO item (sku, qty) VALUES (?, ?)", [list(r) for r in rows])
        con.close()
    elif kind == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        cursor.executemany("INSERT INTO item (sku, qty) VALUES (?, ?)", [list(r) for r in rows])
        cursor.close()
    elif kind == "appender":
        columns = [c[0] for c in m.con.raw_connection.cursor().execute("DESCRIBE item").fetchall()]
        frame = pd.DataFrame([{c: dict(zip(("sku", "qty"), r)).get(c) for c in columns} for r in rows],
                             columns=columns)
        m.con.append("item", frame)
    else:
        raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender"])
def test_loads_read_nothing_and_a_write_right_after_a_load_is_seen(path, kind):
    m, Item = _items(path)
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, i.qty)
    q.to_df()
    q.to_df()
    version = m.con.data_version()
    reads = version.reads
    for sku in (4, 5, 6):
        m.define(Item.new(sku=sku, qty=sku))
    # Each load's numbers are its own (its probes, its transaction and commit): no whole read.
    assert version.reads == reads
    m.define(Item.new(sku=7, qty=7))
    # Right after a load: another writer adds a row, and a second connection takes away the row
    # the load just wrote (the tables' base follows the load, so the removal is a change).
    _write_items_outside(kind, m, path, [(8, 8)])
    outside = _second_connection(m, path)
    outside.execute("DELETE FROM item WHERE sku = 7")
    hand = sorted(list(r) for r in outside.execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall())
    outside.close()
    assert hand == [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6], [8, 8]]
    assert sorted(q.to_df().values.tolist()) == hand


def _positive_items(m, path):
    outside = _second_connection(m, path)
    hand = sorted(list(r) for r in outside.execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall())
    outside.close()
    return hand


@pytest.mark.parametrize("kind", [None, "second connection", "raw cursor", "appender"])
def test_frames_stored_between_calls_read_nothing_and_a_write_right_after_one_is_seen(path, kind):
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, i.qty)
    m.check_requirements()
    q.to_df()
    version = m.con.data_version()
    reads = version.reads
    first = m.data(pd.DataFrame([(4, 4)], columns=["sku", "qty"]))
    if kind is not None:
        # Right after the frame is stored, before any call, one transaction (one number, the one right
        # after the frame's own) adds a row the query answers.
        if kind == "appender":
            _write_items_outside(kind, m, path, [(8, 8)])
        else:
            writer = _second_connection(m, path) if kind == "second connection" else m.con.raw_connection.cursor()
            writer.execute("INSERT INTO item (sku, qty) VALUES (8, 8)")
            writer.close()
        m.check_requirements()
        assert sorted(q.to_df().values.tolist()) == _positive_items(m, path) == [[1, 1], [2, 2], [3, 3], [8, 8]]
        # Taken away again: the answer kept with the row in it must not outlive it (a base that missed the
        # write finds the table as it was before it).
        outside = _second_connection(m, path)
        outside.execute("DELETE FROM item WHERE sku = 8")
        outside.close()
        assert sorted(q.to_df().values.tolist()) == [[1, 1], [2, 2], [3, 3]]
        outside = _second_connection(m, path)
        outside.execute("INSERT INTO item (sku, qty) VALUES (9, -5)")
        outside.close()
        with pytest.raises(Exception, match="non_negative_qty"):
            m.check_requirements()
        outside = _second_connection(m, path)
        outside.execute("DELETE FROM item WHERE sku = 9")
        outside.close()
    second = m.data(pd.DataFrame([(5, 5)], columns=["sku", "qty"]))
    m.check_requirements()
    m.define(Item.new(sku=first.sku, qty=first.qty))
    m.define(Item.new(sku=second.sku, qty=second.qty))
    got = sorted(q.to_df().values.tolist())
    if kind is None:
        # The frames' statements took numbers of the package's own only: no call read the database.
        assert version.reads == reads
    assert got == _positive_items(m, path) == [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5]]
    m.close()


@pytest.mark.parametrize("moment", ["between a load and the next query", "during a load's commit road",
                                    "after a refused load", "from a transaction open across a load"])
def test_a_commit_of_another_connection_around_a_load_is_seen(path, moment):
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    armed = pause_for_writer(m)
    i = Item.ref()
    q = m.where(i.qty > 0).select(i.sku, i.qty)
    m.check_requirements()
    q.to_df()
    outside = _second_connection(m, path)
    violate = "INSERT INTO item (sku, qty) VALUES (9, -5)"
    if moment == "between a load and the next query":
        m.define(Item.new(sku=4, qty=4))
        outside.execute(violate)
    elif moment == "during a load's commit road":
        armed.append(lambda: outside.execute(violate))
        f = m.data(pd.DataFrame([(4, 4)], columns=["sku", "qty"]))
        m.define(Item.new(sku=f.sku, qty=f.qty + _pause()))
        assert not armed
    elif moment == "after a refused load":
        m.define(Item.new(sku=4, qty=4))
        with pytest.raises(Exception):
            m.define(Item.new(sku=5, qty="not a number"))
        outside.execute(violate)
    else:
        # Begun before the load (and seen open by the read a call makes), committed and closed after it.
        outside.execute("BEGIN TRANSACTION")
        outside.execute(violate)
        q.to_df()
        m.define(Item.new(sku=4, qty=4))
        outside.execute("COMMIT")
        outside.close()
        outside = _second_connection(m, path)
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()
    outside.execute("DELETE FROM item WHERE sku = 9")
    hand = sorted(list(r) for r in outside.execute("SELECT sku, qty FROM item WHERE qty > 0").fetchall())
    outside.close()
    m.check_requirements()
    assert hand == [[1, 1], [2, 2], [3, 3], [4, 4]]
    assert sorted(q.to_df().values.tolist()) == hand


def _shop(path):
    """Items, each sold at a shop (a foreign key a compile checks on the extension's own connection)."""
    m = Model(db_path=path) if path else Model()
    Shop = m.Concept("Shop", identify_by={"code": String})
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.Property(f"{Item} has {Integer:qty}")
    Item.shop = m.Property(f"{Item} sold at {Shop}")
    m.define(*[Shop.new(code=c) for c in "xy"])
    m.define(*[Item.new(sku=n, qty=n, shop=Shop.lookup(code="xy"[n % 2])) for n in range(1, 4)])
    return m, Shop, Item


# Calls whose statements are all the package's own: a query compiled anew (its key checks run on the
# extension's connection), a load (its look-up counted first) followed by a query kept from before, and a
# load followed by a query compiled anew.
NEW_CALLS = ["new query", "define then kept query", "define then new query"]


def _new_query(call, m, Shop, Item, n, pause=0):
    """The load of ``call`` made, its query (``n`` makes each query and fact new; ``pause`` is added to
    the compared quantity)."""
    i, s = Item.ref(), Shop.ref()
    if call != "new query":
        m.define(Item.new(sku=100 + n, qty=100 + n, shop=Shop.lookup(code="x")))
    return m.where(i.shop == s, i.qty + pause > (0 if call == "define then kept query" else n)).select(i.sku, s.code)


def _new_call(call, m, Shop, Item, n):
    """Run one ``call``; the query and its frame."""
    q = _new_query(call, m, Shop, Item, n)
    return q, q.to_df()


def _hand_items(m, n):
    cursor = m.con.raw_connection.cursor()
    rows = cursor.execute("SELECT sku, shop_id FROM item WHERE qty > ? AND shop_id IS NOT NULL", [n]).fetchall()
    cursor.close()
    return sorted(list(r) for r in rows)


@pytest.mark.parametrize("call", NEW_CALLS)
def test_new_compiles_and_loads_read_nothing_when_no_one_else_wrote(path, call):
    m, Shop, Item = _shop(path)
    for n in range(2):
        _new_call(call, m, Shop, Item, n)
    version = m.con.data_version()
    before = version.reads
    frames = [_new_call(call, m, Shop, Item, n) for n in range(2, 12)]
    assert version.reads == before
    # Read by hand afterwards (a read of the test's own takes a number the chain cannot account for).
    last = 0 if call == "define then kept query" else 11
    assert sorted(frames[-1][1].values.tolist()) == _hand_items(m, last)
    assert sorted(frames[-1][0].to_df().values.tolist()) == _hand_items(m, last)


def _parameterised(shape, m, Shop, Item):
    """A query over ``_shop``'s items bound by the parameter ``k`` (a plain one, or a union of two)."""
    from kelvo_duckdb.parameter import Parameter

    i, s = Item.ref(), Shop.ref()
    q = m.where(i.shop == s, i.qty > Parameter("k")).select(i.sku, s.code)
    if shape == "query":
        return q
    j, t = Item.ref(), Shop.ref()
    return m.union(q, m.where(j.shop == t, j.qty > Parameter("k"), j.qty > 1000).select(j.sku, t.code))


@pytest.mark.parametrize("shape", ["query", "union"])
def test_parameterised_calls_read_nothing_until_another_connection_writes(path, shape):
    # A call with parameters reads in a transaction of its own: the data version's chain goes on, so the
    # calls after it read nothing; a row another connection commits is in the very next call's answer.
    m, Shop, Item = _shop(path)
    q = _parameterised(shape, m, Shop, Item)
    for n in range(2):
        q.to_df(params={"k": n})
    version = m.con.data_version()
    before = version.reads
    frames = [q.to_df(params={"k": n}) for n in range(2, 8)]
    assert version.reads == before
    assert [sorted(f.values.tolist()) for f in frames] == [[] if n >= 3 else [[3, "y"]] for n in range(2, 8)]
    cursor = m.con.raw_connection.cursor() if path is None else _second_connection(m, path)
    cursor.execute("INSERT INTO item (sku, qty, shop_id) VALUES (9, 50, 'x')")
    cursor.close()
    assert sorted(q.to_df(params={"k": 7}).values.tolist()) == _hand_items(m, 7) == [[9, "x"]]


@pytest.mark.parametrize("key", ["one field", "two fields"])
def test_checks_after_a_models_first_check_read_nothing_until_another_connection_writes(path, key):
    # A model's first check looks up which keys the database holds unique; that look-up is a link of the
    # data version's chain, so the checks after it read nothing until someone else commits,
    # and the next call's answer has the row committed.
    m = Model(db_path=path) if path else Model()
    if key == "two fields":
        Pair = m.Concept("Pair", identify_by={"worker_id": Integer, "task_id": Integer})
    else:
        Pair = m.Concept("Pair", identify_by={"id": Integer})
        m.Property(f"{Pair} has {Integer:worker_id}")
        m.Property(f"{Pair} has {Integer:task_id}")
    m.Property(f"{Pair} has {Integer:cost}")
    columns = "worker_id, task_id, cost" if key == "two fields" else "id, worker_id, task_id, cost"
    first = "w, t, w + t" if key == "two fields" else "w * 10 + t, w, t, w + t"
    m.con.execute("INSERT INTO pair (" + columns + ") SELECT " + first + " FROM range(3) a(w), range(4) b(t)")
    p = Pair.ref()
    query = m.where(p.cost > 3).select(p.worker_id, p.task_id)

    def hand():
        cursor = m.con.raw_connection.cursor()
        rows = cursor.execute("SELECT worker_id, task_id FROM pair WHERE cost > 3").fetchall()
        cursor.close()
        return sorted(list(r) for r in rows)

    m.check_requirements()
    version = m.con.data_version()
    before = version.reads
    for _ in range(3):
        m.check_requirements()
    assert version.reads == before
    assert sorted(query.to_df().values.tolist()) == hand() == [[1, 3], [2, 2], [2, 3]]
    writer = _second_connection(m, path)
    writer.execute("INSERT INTO pair (" + columns + ") VALUES (" + ("7, 0, 9" if key == "two fields" else "70, 7, 0, 9")
                   + ")")
    writer.close()
    m.check_requirements()
    assert sorted(query.to_df().values.tolist()) == hand() == [[1, 3], [2, 2], [2, 3], [7, 0]]


# Writes another connection makes to a table whose identity text is a generated column: the rows' hashes
# the data version sums cover the stored columns, so a change of a key field (the generated text's input)
# counts as much as any other.
GENERATED_KEY_WRITES = {
    "a key field": "UPDATE pair SET task_id = 9 WHERE worker_id = 1 AND task_id = 1",
    "two key fields swapped": "UPDATE pair SET worker_id = task_id, task_id = worker_id WHERE worker_id + task_id = 1",
    "another field": "UPDATE pair SET cost = 100 WHERE worker_id = 2 AND task_id = 0",
    "a row added": "INSERT INTO pair (worker_id, task_id, cost) VALUES (7, 7, 3)",
    "a row removed": "DELETE FROM pair WHERE worker_id = 0 AND task_id = 2",
    "a column added": "ALTER TABLE pair ADD COLUMN note INTEGER DEFAULT 5",
}


@pytest.mark.parametrize("write", list(GENERATED_KEY_WRITES))
def test_a_write_to_a_table_with_a_generated_key_text_is_in_the_next_answer(path, write):
    m = Model(db_path=path) if path else Model()
    Pair = m.Concept("Pair", identify_by={"worker_id": Integer, "task_id": Integer})
    m.Property(f"{Pair} has {Integer:cost}")
    m.con.execute("INSERT INTO pair (worker_id, task_id, cost) SELECT w, t, w * 3 + t FROM range(3) a(w), range(3) b(t)")
    p = Pair.ref()
    query = m.where(p.cost >= 1).select(p.worker_id, p.task_id, p.cost)

    def hand():
        cursor = m.con.raw_connection.cursor()
        rows = cursor.execute("SELECT worker_id, task_id, cost FROM pair WHERE cost >= 1").fetchall()
        cursor.close()
        return sorted(list(r) for r in rows)

    before = hand()
    for _ in range(2):
        assert sorted(query.to_df().values.tolist()) == before
    writer = _second_connection(m, path)
    writer.execute(GENERATED_KEY_WRITES[write])
    writer.close()
    after = hand()
    assert after != before or write == "a column added"
    assert sorted(query.to_df().values.tolist()) == after
    if write == "a column added":
        assert len(m.con.raw_connection.cursor().execute("SELECT * FROM pair").fetchall()[0]) == 5


@pytest.mark.parametrize("write", ["INSERT INTO e (s, t) VALUES (7, 1)", "DELETE FROM e WHERE s = 2",
                                   "UPDATE e SET t = 4 WHERE s = 1"], ids=["insert", "delete", "update"])
def test_views_over_a_table_with_a_generated_column_follow_writes_through_m_con_without_a_rebuild(path, write):
    # The rows' hashes a write through m.con hands the data version are those its next read sums: the
    # write is not taken for another writer's, so the views are not made again; one made past m.con is.
    # (The model's rules make each call read the data version first.)
    m, Town, _road, reaches = _road_model(path)
    _standalone_views(m, "s INTEGER, t INTEGER, k VARCHAR GENERATED ALWAYS AS (CAST(s AS VARCHAR) || '_' "
                         "|| CAST(t AS VARCHAR))")
    _views_against_hand_sql(m)
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    rebuilds = m.con.data_version().views.rebuilds
    m.con.execute(write)
    after = _views_against_hand_sql(m)
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    assert m.con.data_version().views.rebuilds == rebuilds
    writer = _second_connection(m, path)
    writer.execute("UPDATE e SET s = 3 WHERE s = " + ("7" if "7" in write else "1"))
    writer.close()
    assert _views_against_hand_sql(m) != after
    assert m.con.data_version().views.rebuilds > rebuilds


def _warm_calls_read_nothing(m, answer, expected, times):
    """Call ``answer`` twice (the second call still takes in the rules' first evaluation), then ``times``
    more, each giving ``expected`` while the data version reads nothing."""
    answer()
    answer()
    version = m.con.data_version()
    reads = version.reads
    for _ in range(times):
        assert answer() == expected
    assert version.reads == reads


def test_rules_deriving_a_concept_with_a_generated_key_text_leave_warm_calls_reading_nothing(path):
    # What the rule engine reports it left in the derived concept's table is what the next read of the
    # data version finds there: the warm calls read nothing, and an outside write is still seen.
    m, Town, road, reaches = _road_model(path)
    Trip = m.Concept("Trip", identify_by={"src": Integer, "dst": Integer})
    x, y = Town.ref(), Town.ref()
    m.where(reaches(x, y)).define(Trip.new(src=x.id, dst=y.id))
    t = Trip.ref()
    query = m.select(t.src, t.dst)

    def trips():
        return sorted((int(a), int(b)) for a, b in query.to_df().values.tolist())

    _warm_calls_read_nothing(m, trips, _closure(ROADS), 5)
    writer = _second_connection(m, path)
    writer.executemany("INSERT INTO rel_town_dest_town VALUES (?, ?)", [list(r) for r in OUTSIDE])
    writer.close()
    edges = sorted((int(a), int(b)) for a, b in _hand(m, "SELECT source_id, target_id FROM rel_town_dest_town"))
    assert trips() == _closure(edges) == _closure(ROADS + OUTSIDE)
    assert sorted((int(a), int(b)) for a, b in _hand(m, "SELECT src, dst FROM trip")) == _closure(edges)


@pytest.mark.parametrize("call", NEW_CALLS)
@pytest.mark.parametrize("moment", ["before the compile", "between the compile and the run", "inside the run"])
@pytest.mark.parametrize("place, writer", [("memory", "raw cursor"), ("file", "raw cursor"),
                                           ("file", "second connection")])
def test_a_commit_around_a_new_compile_is_seen_by_the_next_call(place, writer, moment, call, tmp_path,
                                                                 monkeypatch):
    # Another connection commits a row breaking the requirement while the package's own call runs
    # (opened and closed there, so no earlier read saw it open): the next check must find it.
    from kelvo_duckdb.package_reads import PackageReads

    path = None if place == "memory" else str(tmp_path / "outside.db")
    m, Shop, Item = _shop(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    paused = pause_for_writer(m)
    for n in range(2):
        _new_call(call, m, Shop, Item, n)
        m.check_requirements()

    def commit_outside():
        con = m.con.raw_connection.cursor() if writer == "raw cursor" else _second_connection(m, path)
        con.execute("INSERT INTO item (sku, qty, shop_id) VALUES (9, -5, 'y')")
        con.close()

    armed = [commit_outside]
    compile_tree_noted = PackageReads._compile_tree_noted

    def around_the_compile(self, tree, depth, folded):
        # The compile of the new query's tree to text (sovra_compile_ast_noted); the run reads that text.
        if armed and moment == "before the compile":
            armed.pop()()
        result = compile_tree_noted(self, tree, depth, folded)
        if armed and moment == "between the compile and the run" and _compiled(result):
            armed.pop()()
        return result

    def _compiled(result):
        return result is not None and isinstance(result[0], str) and "SELECT" in result[0]

    if moment == "inside the run":
        paused.append(commit_outside)
        armed.clear()
    else:
        monkeypatch.setattr(PackageReads, "_compile_tree_noted", around_the_compile)
    q = _new_query(call, m, Shop, Item, 2, _pause() if moment == "inside the run" else 0)
    try:
        frame = q.to_df()
    except RequirementViolation:
        # Seen at once: the commit came before the call checked the requirement.
        frame = None
    assert not armed and not paused
    monkeypatch.undo()
    bound = 0 if call == "define then kept query" else 2
    if frame is not None:
        # Whether the new row is in the frame depends on the snapshot the run read.
        assert sorted(r for r in frame.values.tolist() if r[0] != 9) == [r for r in _hand_items(m, bound) if r[0] != 9]
    with pytest.raises(RequirementViolation, match="non_negative_qty"):
        m.check_requirements()
    cursor = m.con.raw_connection.cursor()
    cursor.execute("DELETE FROM item WHERE sku = 9")
    cursor.close()
    m.check_requirements()
    assert sorted(q.to_df().values.tolist()) == _hand_items(m, bound)


@pytest.mark.parametrize("place, writer", [("memory", "raw cursor"), ("file", "raw cursor"),
                                           ("file", "second connection")])
def test_a_commit_between_a_new_compile_and_its_run_is_seen_by_the_next_call(place, writer, tmp_path,
                                                                               monkeypatch):
    # A newly compiled query's compile runs statements on the extension's own connection, then its rows are
    # read in a transaction of their own. Another connection commits a violation of the requirement in
    # between (opened and closed there, so no earlier read saw it open): the next check must find it.
    from kelvo_duckdb.data_version import DataVersion

    path = None if place == "memory" else str(tmp_path / "outside.db")
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    i = Item.ref()
    warm = m.where(i.qty > 0).select(i.sku, i.qty)
    for _ in range(2):
        warm.to_df()
        m.check_requirements()

    def commit_outside():
        con = m.con.raw_connection.cursor() if writer == "raw cursor" else _second_connection(m, path)
        con.execute("INSERT INTO item (sku, qty) VALUES (9, -5)")
        con.close()

    armed = [commit_outside]
    read_alone = DataVersion.read_alone

    def write_first(self, connection, run, *how):
        if armed:
            armed.pop()()
        return read_alone(self, connection, run, *how)

    monkeypatch.setattr(DataVersion, "read_alone", write_first)
    fresh = m.where(i.qty > 1).select(i.sku, i.qty)
    # The read's snapshot began after the commit: the new row is there, and filtered out.
    assert sorted(fresh.to_df().values.tolist()) == [[2, 2], [3, 3]]
    assert not armed
    with pytest.raises(Exception, match="non_negative_qty"):
        m.check_requirements()
    cursor = m.con.raw_connection.cursor()
    cursor.execute("DELETE FROM item WHERE sku = 9")
    hand = sorted(list(r) for r in cursor.execute("SELECT sku, qty FROM item WHERE qty > 1").fetchall())
    cursor.close()
    m.check_requirements()
    assert sorted(fresh.to_df().values.tolist()) == hand == [[2, 2], [3, 3]]


RERUN_WRITERS = [("memory", "raw cursor"), ("memory", "appender"), ("memory", "relation insert"),
                 ("memory", "proxy cursor"), ("memory", "open across calls"), ("file", "second connection"),
                 ("file", "raw cursor"), ("file", "appender"), ("file", "open across calls")]


@pytest.mark.parametrize("place, kind", RERUN_WRITERS, ids=[" ".join(case) for case in RERUN_WRITERS])
def test_the_same_query_run_again_reads_nothing_until_an_outside_write_and_then_answers_it(place, kind, tmp_path):
    # One query object run again and again takes its kept compiled text, whose read asks the data version
    # inside its own transaction: the rules derive ``reaches`` from the roads, so a write that call did not
    # see would leave the closure stale.
    path = None if place == "memory" else str(tmp_path / "outside.db")
    m, Town, road, reaches = _road_model(path)
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b)).select(a.id, b.id)

    def pairs():
        return sorted((int(s), int(e)) for s, e in q.to_df().values.tolist())

    _warm_calls_read_nothing(m, pairs, _closure(ROADS), 4)
    if kind == "open across calls":
        outside = _second_connection(m, path)
        outside.execute("BEGIN TRANSACTION")
        _insert_in_open_transaction(kind, outside)
        for _ in range(2):
            assert pairs() == _closure(ROADS)
        outside.execute("COMMIT")
        outside.close()
    else:
        _write_outside(kind, m, path, "rel_town_dest_town", OUTSIDE, tmp_path)
    # The answer first: a read of the oracle's before it would take a transaction number and hide the fault.
    answer = pairs()
    edges = _plain_rows(m, "rel_town_dest_town")
    assert edges == sorted(ROADS + OUTSIDE)
    assert answer == _closure(edges)
    # Every call after the write's is warm again, and still reads nothing.
    _warm_calls_read_nothing(m, pairs, _closure(edges), 3)


def _staff_model(path):
    """Departments and their employees, no rules: a query's first statement is its read, and while every
    employee's department exists the compile may drop the join to the departments."""
    m = Model(db_path=path) if path else Model()
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    m.define(Dept.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    f = m.data(pd.DataFrame({"id": [10, 11, 12, 13], "dept": [1, 2, 3, 1]}))
    m.define(Emp.new(id=f.id, dept=Dept.lookup(id=f.dept)))
    return m, Dept, Emp


# An employee of a department that does not exist, and one of a department that does.
HIRES = [(14, 99), (15, 2)]


def _hire(kind, m, path, con=None):
    """Write HIRES into emp by the writer ``kind``, never through m.con.execute (``con``: a connection
    whose transaction the caller keeps open)."""
    frame = pd.DataFrame(HIRES, columns=["id", "dept_id"])
    if kind == "appender":
        m.con.append("emp", frame)
    elif kind == "relation insert":
        m.con.raw_connection.from_df(frame).insert_into("emp")
    else:
        if con is None:
            con = {"raw cursor": lambda: m.con.raw_connection.cursor(), "proxy cursor": m.con.cursor,
                   "second connection": lambda: _second_connection(m, path)}[kind]()
        con.execute("INSERT INTO emp (id, dept_id) SELECT * FROM frame")


def _staff_over(m, bound):
    """The oracle: hand SQL on a plain cursor of the database."""
    rows = m.con.raw_connection.cursor().execute(
        "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id WHERE e.id > ? ORDER BY e.id", [bound]).fetchall()
    return [int(r[0]) for r in rows]


FRESH_WRITERS = [("memory", "raw cursor"), ("memory", "appender"), ("memory", "relation insert"),
                 ("memory", "proxy cursor"), ("memory", "open across calls"), ("file", "second connection"),
                 ("file", "raw cursor"), ("file", "open across calls")]


@pytest.mark.parametrize("shape", ["new query object", "parameters"])
@pytest.mark.parametrize("place, kind", FRESH_WRITERS, ids=[" ".join(case) for case in FRESH_WRITERS])
def test_a_query_built_anew_or_run_with_parameters_answers_the_write_before_it(place, kind, shape, tmp_path):
    # Without a rerun ticket, each call still reads the data version before anything it answers rests
    # on: after an orphan employee is written past m.con, the kept text without the join no longer serves.
    from kelvo_duckdb.parameter import Parameter

    path = None if place == "memory" else str(tmp_path / "staff.db")
    m, Dept, Emp = _staff_model(path)
    e, d = Emp.ref(), Dept.ref()
    with_parameter = m.where(e.dept == d, e.id > Parameter("k")).select(e.id)

    def staff():
        if shape == "parameters":
            df = with_parameter.to_df(params={"k": 10})
        else:
            df = m.where(e.dept == d, e.id > 10).select(e.id).to_df()
        return sorted(int(i) for i in df["id"].tolist())

    before = _staff_over(m, 10)
    _warm_calls_read_nothing(m, staff, before, 3)
    if kind == "open across calls":
        outside = _second_connection(m, path)
        outside.execute("BEGIN TRANSACTION")
        _hire("second connection", m, path, outside)
        for _ in range(2):
            assert staff() == before
        outside.execute("COMMIT")
        outside.close()
    else:
        _hire(kind, m, path)
    # The answer first: a read of the oracle's before it would take a transaction number and hide the fault.
    answer = staff()
    after = _staff_over(m, 10)
    assert after == before + [15]
    assert answer == after
    _warm_calls_read_nothing(m, staff, after, 3)


@pytest.mark.parametrize("shape", ["new query object", "parameters"])
def test_a_write_committed_while_a_query_built_anew_or_run_with_parameters_reads_is_seen_by_the_next_call(
        path, shape):
    # The write lands inside the call's first statement, its read: the answer is the rows before the write
    # or after it, and the next call's is the rows it left, where the kept text that dropped the join to
    # the departments (every employee's department existed) no longer serves the orphan it hired.
    from kelvo_duckdb.parameter import Parameter

    m, Dept, Emp = _staff_model(path)
    armed = pause_for_writer(m)
    e, d = Emp.ref(), Dept.ref()
    with_parameter = m.where(e.dept == d, e.id > Parameter("k")).select((e.id + _pause()).alias("id"))

    def staff():
        if shape == "parameters":
            df = with_parameter.to_df(params={"k": 10})
        else:
            df = m.where(e.dept == d, e.id > 10).select((e.id + _pause()).alias("id")).to_df()
        return sorted(int(i) for i in df["id"].tolist())

    before = _staff_over(m, 10)
    _warm_calls_read_nothing(m, staff, before, 3)
    outside = _second_connection(m, path)
    armed.append(lambda: _hire("second connection", m, path, outside))
    assert staff() in (before, before + [15])
    assert not armed
    # The answer first: a read of the oracle's before it would take a transaction number and hide the fault.
    answer = staff()
    outside.close()
    after = _staff_over(m, 10)
    assert after == before + [15]
    assert answer == after
    _warm_calls_read_nothing(m, staff, after, 3)


# More rows than a frame takes with ``df()`` (10,000 people, over half of them older than 40): such an answer
# is fetched through Arrow, whose hand-over DuckDB 2 runs as statements of its own.
PEOPLE = 10000


@pytest.mark.parametrize("shape", ["same query object", "new query object", "parameters"])
def test_warm_calls_of_a_large_answer_read_nothing_until_another_connection_writes(path, shape):
    # However its rows are fetched, a warm call's read is the data version's next link: the calls after it
    # read nothing, and a row another connection commits is in the very next call's answer.
    from kelvo_duckdb.parameter import Parameter
    from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS

    m = Model(db_path=path) if path else Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} is named {String:name}")
    m.con.execute(f"INSERT INTO person (pid, age, name) SELECT i, i % 90, 'n' || i FROM range({PEOPLE}) t(i)")
    p = Person.ref()
    same = m.where(p.age > 40).select(p.pid, p.name)
    with_parameter = m.where(p.age > Parameter("k")).select(p.pid, p.name)

    def people():
        if shape == "parameters":
            df = with_parameter.to_df(params={"k": 40})
        else:
            df = (same if shape == "same query object" else m.where(p.age > 40).select(p.pid, p.name)).to_df()
        return sorted((int(i), n) for i, n in df.values.tolist())

    def hand():
        return sorted(m.con.raw_connection.cursor().execute("SELECT pid, name FROM person WHERE age > 40").fetchall())

    before = hand()
    assert len(before) > LARGE_RESULT_ROWS
    _warm_calls_read_nothing(m, people, before, 3)
    outside = _second_connection(m, path)
    outside.execute("INSERT INTO person (pid, age, name) VALUES (-1, 50, 'late')")
    outside.close()
    answer = people()
    after = hand()
    assert after == sorted(before + [(-1, "late")])
    assert answer == after
    _warm_calls_read_nothing(m, people, after, 3)


_HAND_CLOSURE = ("WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_town_dest_town UNION "
                 "SELECT r.s, e.target_id FROM r JOIN rel_town_dest_town e ON e.source_id = r.t) "
                 "SELECT s, t FROM r ORDER BY s, t")

# (statement, parameters) written through m.con into the roads the rules read.
M_CON_WRITES = {
    "insert": [("INSERT INTO rel_town_dest_town VALUES (?, ?)", [6, 7]),
               ("INSERT INTO rel_town_dest_town VALUES (7, 8), (8, 2)", None)],
    "update": [("UPDATE rel_town_dest_town SET target_id = ? WHERE source_id = ?", [1, 5]),
               ("UPDATE rel_town_dest_town SET source_id = 6 WHERE target_id = 4", None)],
    "delete": [("DELETE FROM rel_town_dest_town WHERE source_id = ?", [3]),
               ("DELETE FROM rel_town_dest_town WHERE target_id = 2", None)],
}


@pytest.mark.parametrize("outside", [None, "raw cursor", "second connection", "appender"])
@pytest.mark.parametrize("write", sorted(M_CON_WRITES))
def test_writes_through_m_con_to_what_the_rules_read_leave_the_next_answer_without_a_read_of_its_own(
        path, write, outside, tmp_path):
    # A write through m.con is the proxy's own: the next answer evaluates the rules over it without
    # reading the whole database for the write (the evaluation's own write into the derived table may
    # still read it once). A write made past m.con right after it is still in that answer.
    m, Town, road, reaches = _road_model(path)
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b)).select(a.id, b.id)

    def pairs():
        return sorted((int(s), int(e)) for s, e in q.to_df().values.tolist())

    _warm_calls_read_nothing(m, pairs, _closure(ROADS), 2)
    version = m.con.data_version()
    for sql, params in M_CON_WRITES[write]:
        pairs()  # the chain taken up again after the oracle's last read
        reads = version.reads
        m.con.execute(sql, params) if params is not None else m.con.execute(sql)
        if outside is not None:
            _write_outside(outside, m, path, "rel_town_dest_town", [(4, 8)], tmp_path)
        answer = pairs()
        taken = version.reads - reads
        # The oracle after the answer: its own statements take transaction numbers.
        assert answer == sorted((int(s), int(e)) for s, e in _hand(m, _HAND_CLOSURE))
        assert answer == _closure(_plain_rows(m, "rel_town_dest_town"))
        if outside is None:
            assert taken <= 1
        else:
            _hand(m, "DELETE FROM rel_town_dest_town WHERE source_id = 4 AND target_id = 8")


def _outside_road(kind, m, path, row):
    """Insert the road ``row`` past m.con, by the writer ``kind`` (from any thread: nothing here waits
    for m.con's statement lock)."""
    if kind == "second connection":
        con = _second_connection(m, path)
        con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(row))
        con.close()
    elif kind == "raw cursor":
        cursor = m.con.raw_connection.cursor()
        cursor.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(row))
        cursor.close()
    elif kind == "appender":
        cursor = m.con.raw_connection.cursor()
        cursor.append("rel_town_dest_town", pd.DataFrame([row], columns=["source_id", "target_id"]))
        cursor.close()
    else:
        raise AssertionError(kind)


# (when another writer commits a road, the writer): none, or one of three writers while the rules evaluate
# (the first rule's body waits for the commit) or right after the call that evaluated them.
EVALUATION_WRITES = [(None, None)] + [(moment, writer) for moment in ("during the evaluation", "after the evaluation")
                                      for writer in ("second connection", "raw cursor", "appender")]


@pytest.mark.parametrize("moment, outside", EVALUATION_WRITES,
                         ids=["no one else"] + [m + ", " + w for m, w in EVALUATION_WRITES[1:]])
def test_an_evaluation_after_a_write_through_m_con_reads_nothing_whole_and_a_commit_around_it_is_seen(
        path, moment, outside):
    # Rules defined, roads inserted through m.con, then to_df(): the evaluation's own transactions are
    # links of the data version's chain, so with no one else writing neither the evaluation nor the
    # next calls read the whole database; a road another writer commits while the rules evaluate, or
    # right after, is in the next answer.
    m = Model(db_path=path) if path else Model()
    armed = pause_for_writer(m)
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, 12)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y), x.id > _pause()).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b)).select(a.id, b.id)

    def pairs():
        return sorted((int(s), int(e)) for s, e in q.to_df().values.tolist())

    def hand():
        return sorted((int(s), int(e)) for s, e in _hand(m, _HAND_CLOSURE))

    _warm_calls_read_nothing(m, pairs, _closure(ROADS), 2)
    version = m.con.data_version()
    for step, (written, landed) in enumerate([((6, 7), (9, 10)), ((7, 8), (10, 11)), ((8, 1), (11, 1))]):
        reads = version.reads
        m.con.execute("INSERT INTO rel_town_dest_town VALUES (?, ?)", list(written))
        if outside is not None and moment == "during the evaluation":
            armed.append(lambda: _outside_road(outside, m, path, landed))
        answer = pairs()
        assert not armed
        if outside is None:
            # The insert, the evaluation and the answer: no whole read; nor for the warm calls after.
            expected = hand()
            assert answer == expected
            taken = version.reads - reads
            assert taken == 0 if int(duckdb.__version__.split(".")[0]) >= 2 else taken <= 1
            pairs()  # the oracle's own statements took numbers: the chain is taken up again
            _warm_calls_read_nothing(m, pairs, expected, 2)
            continue
        if moment == "after the evaluation":
            _outside_road(outside, m, path, landed)
        assert pairs() == hand() == _closure(_plain_rows(m, "rel_town_dest_town"))
        assert landed in _plain_rows(m, "rel_town_dest_town")
        assert _plain_rows(m, "rel_town_target_town") == hand()


def _reach_fixpoint(base, roads):
    """The least set holding ``base`` and (x, z) for every road (x, y) and held (y, z)."""
    held = set(base)
    while True:
        more = {(x, z) for x, y in roads for w, z in held if w == y} - held
        if not more:
            return sorted(held)
        held |= more


def _new_reverse_rule(m, Town, road, reaches, path):
    x, y = Town.ref(), Town.ref()
    m.where(road(y, x)).define(reaches(x, y))

    def expected(roads):
        return _reach_fixpoint(roads + [(t, s) for s, t in roads], roads)
    return expected


def _new_ferries_and_their_rule(m, Town, road, reaches, path):
    ferry = m.Relationship(f"{Town} ferry to {Town:port}")
    crossings = m.data(pd.DataFrame([(6, 2), (1, 5)], columns=["src", "dst"]))
    m.define(ferry(Town.lookup(id=crossings.src), Town.lookup(id=crossings.dst)))
    x, y = Town.ref(), Town.ref()
    m.where(ferry(x, y)).define(reaches(x, y))
    return lambda roads: _reach_fixpoint(roads + [(6, 2), (1, 5)], roads)


def _column_added_by_another_connection(m, Town, road, reaches, path):
    outside = _second_connection(m, path)
    outside.execute("ALTER TABLE rel_town_dest_town ADD COLUMN note VARCHAR")
    outside.execute("INSERT INTO rel_town_dest_town VALUES (6, 2, 'ferry')")
    outside.close()
    return lambda roads: _closure(roads)


def _table_made_by_another_connection(m, Town, road, reaches, path):
    outside = _second_connection(m, path)
    outside.execute("CREATE TABLE rel_town_dest_town_copy AS SELECT * FROM rel_town_dest_town")
    outside.execute("INSERT INTO rel_town_dest_town VALUES (6, 1)")
    outside.close()
    return lambda roads: _closure(roads)


CHANGES_BETWEEN_EVALUATIONS = {
    "a new rule": _new_reverse_rule,
    "a new relationship, its facts and a rule": _new_ferries_and_their_rule,
    "another connection adds a column": _column_added_by_another_connection,
    "another connection makes a table": _table_made_by_another_connection,
}


@pytest.mark.parametrize("change", sorted(CHANGES_BETWEEN_EVALUATIONS))
def test_what_the_rules_are_registered_with_follows_every_change_between_evaluations(path, change):
    # Between two evaluations the rules' registration stands only while nothing it registers can have
    # changed: after each change, writes through m.con and the answers follow it, equal to a fixpoint
    # computed here over the roads as plain SQL reads them.
    m, Town, road, reaches = _road_model(path)
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b)).select(a.id, b.id)

    def pairs():
        return sorted((int(s), int(e)) for s, e in q.to_df().values.tolist())

    def roads():
        return sorted(set((int(s), int(t)) for s, t in _hand(m, "SELECT source_id, target_id FROM rel_town_dest_town")))

    m.con.execute("INSERT INTO rel_town_dest_town VALUES (6, 7)")
    assert pairs() == _closure(roads())
    expected = CHANGES_BETWEEN_EVALUATIONS[change](m, Town, road, reaches, path)
    assert pairs() == expected(roads())
    for row in [(7, 8), (3, 1)]:
        m.con.execute("INSERT INTO rel_town_dest_town (source_id, target_id) VALUES (?, ?)", list(row))
        assert pairs() == expected(roads())


def _points(path):
    """A small model: points with ``x`` loaded and ``y`` derived by a rule (added by ``_points_rule``)."""
    m = Model(db_path=path) if path else Model()
    Point = m.Concept("Point", identify_by={"id": Integer})
    m.Property(f"{Point} has {Integer:x}")
    m.Property(f"{Point} has {Integer:y}")
    return m, Point


def _write_point_outside(kind, m, path, point_id):
    """One point (``point_id``, x = 5) written past ``m.con``'s statement road by the writer ``kind``."""
    if kind == "appender":
        m.con.append("point", pd.DataFrame({"id": [point_id], "x": [5], "y": pd.array([None], dtype="Int64")}))
        return
    con = _second_connection(m, path) if kind == "second connection" else m.con.raw_connection.cursor()
    con.execute("INSERT INTO point (id, x) VALUES (?, 5)", [point_id])
    con.close()


def _hand_points(m, sql):
    cursor = m.con.raw_connection.cursor()
    rows = sorted(tuple(int(v) for v in r) for r in cursor.execute(sql).fetchall())
    cursor.close()
    return rows


def _frame_rows(frame):
    return sorted(tuple(int(v) for v in r) for r in frame.values.tolist())


# From DuckDB 2 on a commit takes no transaction number: every statement of the package's own that asks its
# number takes exactly that one, and a flow of calls with no one else writing reads the database only once.
COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2
# The moments of a new model's first calls (loads, queries, a rule) after which a write is made outside.
FIRST_CALL_MOMENTS = [None, "first load", "first query", "repeated query", "rule's first query", "second load"]


@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender"])
def test_a_new_model_s_first_calls_read_the_database_once_and_see_an_outside_write_after_any_of_them(path, kind):
    # Each call registers the model with the extension's catalog before its compile; with no one else
    # writing, the whole flow reads the database once (at its first load). Whatever call an outside write
    # follows, every answer after it holds the written row: each equals the table read by hand, less the
    # rows written after it.
    for at, moment in enumerate(FIRST_CALL_MOMENTS):
        # A new database each time.
        place = path and path[:-len(".db")] + "_%d.db" % at
        m, Point = _points(place)
        version = m.con.data_version()
        reads = version.reads
        p = Point.ref()
        queries = {"plain": m.where(p.x > 0).select(p.id, p.x), "derived": m.where(p.x > 0).select(p.id, p.y)}
        present, answers = {1}, []

        def step(name, call, written=None):
            call()
            if written is not None:
                present.add(written)
            if name == moment:
                _write_point_outside(kind, m, place, 100)
                present.add(100)

        def ask(kind_of):
            answers.append((kind_of, set(present), queries[kind_of].to_df()))

        step("first load", lambda: m.define(Point.new(id=1, x=2)))
        step("first query", lambda: ask("plain"))
        step("repeated query", lambda: ask("plain"))
        m.where(p.x > 0).define(p.y(p.x + 1))
        step("rule's first query", lambda: ask("derived"))
        step("second load", lambda: m.define(Point.new(id=2, x=3)), written=2)
        ask("derived")
        ask("plain")
        if moment is None and COMMITS_UNNUMBERED:
            assert version.reads - reads == 1
        # Read by hand after the calls (a read of the test's own takes a number no call accounts for).
        hand = {"plain": _hand_points(m, "SELECT id, x FROM point WHERE x > 0"),
                "derived": _hand_points(m, "SELECT id, x + 1 FROM point WHERE x > 0")}
        assert any(row[0] == 100 for row in hand["plain"]) == (moment is not None)
        for kind_of, ids, frame in answers:
            assert _frame_rows(frame) == [row for row in hand[kind_of] if row[0] in ids], (moment, kind_of, ids)
        m.close()



@pytest.mark.parametrize("kind", ["second connection", "raw cursor", "appender", None])
def test_declarations_after_the_rules_leave_one_read_to_the_next_call_which_sees_an_outside_write(path, kind,
                                                                                                 tmp_path):
    # A declaration's tables and columns are the package's own: made after the rules, they read nothing
    # before them, and the next call reads the database once. An outside write made before them, or
    # between them, is in that call's answer all the same. None of them warns (a bridge renamed by
    # binding its relationship to an attribute keeps its rows only when the copy succeeds).
    for moment in ("before", "between") if kind is not None else (None,):
        place = path and path[:-len(".db")] + "_%s.db" % moment
        m, Town, road, reaches = _road_model(place)
        assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
        version = m.con.data_version()
        reads = version.reads
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            if moment == "before":
                _write_outside(kind, m, place, "rel_town_dest_town", OUTSIDE, tmp_path)
            Depot = m.Concept("Depot", identify_by={"id": Integer})
            m.Property(f"{Depot} has {String:name}")
            if moment == "between":
                _write_outside(kind, m, place, "rel_town_dest_town", OUTSIDE, tmp_path)
            m.Relationship(f"{Depot} serves {Town}")
            Depot.home = m.Relationship(f"{Depot} is based in {Town}")
            Graph(m, directed=True, weighted=False)
        declared = version.reads - reads
        edges = ROADS + (OUTSIDE if kind is not None else [])
        assert _reach_pairs(m, Town, reaches) == _closure(edges) == _closure(_plain_rows(m, "rel_town_dest_town"))
        if kind is None:
            assert declared == 0, declared
            if COMMITS_UNNUMBERED:
                assert version.reads - reads == 1
        m.close()


# (writer, when it writes): only a connection of its own holds a transaction open across m.con's statements.
PAST_READS = [(kind, "after the read") for kind in ["second connection", "raw cursor", "appender", "relation insert"]
              ] + [("second connection", "begun before the read, committed after")]


@pytest.mark.parametrize("kind, moment", PAST_READS)
def test_reads_through_m_con_read_nothing_and_a_write_after_one_is_in_the_next_answer(path, kind, moment, tmp_path):
    """Plain reads through m.con in a model with rules, one after another, leave the database unread (each
    takes the number after a probe of its own, from DuckDB 2 on); a write past m.con made after one of them, or in a
    transaction another connection began before it and committed after, is in the next answer.
    Oracle: the roads as the table holds them and the closure NetworkX finds over them."""
    m, Town, road, reaches = _road_model(path)
    table = "rel_town_dest_town"
    assert _reach_pairs(m, Town, reaches) == _closure(ROADS)
    version = m.con.data_version()
    m.con.execute("SELECT count(*) FROM " + table).fetchall()
    reads = version.reads
    for _ in range(10):
        assert m.con.execute("SELECT count(*) FROM " + table).fetchall() == [(len(ROADS),)]
    # The extension's idle watcher may run a transaction of its own now and then. On DuckDB 1.x a read's
    # commit may take a second number that nothing can ask: each statement there reads the database.
    assert version.reads - reads < 3 or not DUCKDB_2
    if moment == "after the read":
        _write_outside(kind, m, path, table, OUTSIDE, tmp_path)
    else:
        outside = _second_connection(m, path)
        outside.execute("BEGIN TRANSACTION")
        outside.executemany("INSERT INTO " + table + " VALUES (?, ?)", [list(r) for r in OUTSIDE])
        m.con.execute("SELECT count(*) FROM " + table).fetchall()
        outside.execute("COMMIT")
        outside.close()
    m.con.execute("SELECT count(*) FROM " + table).fetchall()
    edges = _plain_rows(m, table)
    assert edges == sorted(ROADS + OUTSIDE)
    assert sorted(tuple(int(v) for v in r) for r in m.con.execute(
        "SELECT source_id, target_id FROM rel_town_target_town").fetchall()) == _closure(edges)
    assert _reach_pairs(m, Town, reaches) == _closure(edges)


# Kept answers, each resting on two columns of one table that have the same type. ``build(m)`` declares the
# model and returns the table, its two columns, the answer as the package gives it and an oracle that reads
# the table as it stands with plain SQL (or NetworkX over it), each as a sorted list.
def _towns(m):
    Town = m.Concept("Town", identify_by={"id": Integer})
    m.Property(f"{Town} has {Integer:pop}")
    m.Property(f"{Town} has {Integer:area}")
    m.define(*[Town.new(id=i, pop=10 * i, area=-i) for i in range(1, 5)])
    return Town


def _plain(m, sql):
    return sorted(tuple(r) for r in m.con.raw_connection.cursor().execute(sql).fetchall())


def _kept_query(m):
    t = _towns(m).ref()
    q = m.where(t.pop > 0).select(t.id, t.pop)
    return "town", ("pop", "area"), lambda: sorted(tuple(r) for r in q.to_df().values.tolist()), \
        lambda: _plain(m, "SELECT id, pop FROM town WHERE pop > 0")


def _kept_requirement(m):
    # Violated at first: every area is negative.
    Town = _towns(m)
    m.require(Town.area >= 0, name="non_negative_area")

    def answer():
        try:
            m.check_requirements()
        except RequirementViolation as exc:
            assert "non_negative_area" in str(exc)
            return ["non_negative_area"]
        return []
    return "town", ("area", "pop"), answer, \
        lambda: [r[0] for r in _plain(m, "SELECT DISTINCT 'non_negative_area' FROM town WHERE area < 0")]


def _kept_key_verdict(m):
    # Every employee's department exists: the compile may drop the join to the departments, and keeps that.
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    m.Property(f"{Emp} has {Integer:badge}")
    m.define(*[Dept.new(id=i) for i in (1, 2, 3)])
    m.define(*[Emp.new(id=10 + i, dept=Dept.lookup(id=i), badge=90 + i) for i in (1, 2, 3)])
    e, d = Emp.ref(), Dept.ref()
    q = m.where(e.dept == d).select(e.id)
    return "emp", ("dept_id", "badge"), lambda: sorted((int(v),) for v in q.to_df()["id"]), \
        lambda: _plain(m, "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id")


def _kept_rules(bridge, table="rel_town_dest_town"):
    # ``table``: the relation the rules read, or the one they write.
    def build(m):
        _m, Town, _road, reaches = _road_model(m=m, bridge=bridge)
        return table, ("source_id", "target_id"), lambda: [tuple(r) for r in _reach_pairs(m, Town, reaches)], \
            lambda: _plain(m, _HAND_CLOSURE)
    return build


def _kept_graph(m):
    _m, g, Link = _graph_model(m=m)

    def oracle():
        edges = _plain(m, "SELECT src_id, dst_id FROM " + Link.table_name + " WHERE src_id IS NOT NULL AND dst_id IS NOT NULL")
        graph = nx.DiGraph(edges)
        graph.add_nodes_from("abcde")
        return sorted((node, graph.out_degree(node)) for node in "abcde")
    return Link.table_name, ("src_id", "dst_id"), \
        lambda: sorted((h, int(n)) for h, n in g.outdegree().to_df().values.tolist()), oracle


KEPT_ANSWERS = {
    "a query's plan": _kept_query,
    "a requirement's check": _kept_requirement,
    "a key verdict that dropped a join": _kept_key_verdict,
    "the rules over the relation they read": _kept_rules(False),
    "the rules' bridged view over the relation they read": _kept_rules(True),
    "the rules' kept rounds over the table they write": _kept_rules(False, "rel_town_target_town"),
    "the rules' bridged view over the table it writes": _kept_rules(True, "rel_town_target_town"),
    "a graph's kept edges": _kept_graph,
}

# Changes of a table's definition that leave its rows' count and hashes as they were (or, dropped and
# added again, its rows all NULL in that column), each as the statements of a second connection.
DEFINITION_CHANGES = {
    "columns swapped by renames": lambda t, a, b: [f"ALTER TABLE {t} RENAME {a} TO tmp_swap",
                                                   f"ALTER TABLE {t} RENAME {b} TO {a}",
                                                   f"ALTER TABLE {t} RENAME tmp_swap TO {b}"],
    "a column dropped and added again": lambda t, a, b: [f"ALTER TABLE {t} DROP COLUMN {a}",
                                                         f"ALTER TABLE {t} ADD COLUMN {a} {{type}}"],
}

DEFINITION_CASES = [(answer, change) for answer in KEPT_ANSWERS for change in DEFINITION_CHANGES
                    # The rules' relation keys both columns: neither can be dropped.
                    if not (answer.startswith("the rules") and change.startswith("a column dropped"))]


@pytest.mark.parametrize("answer, change", DEFINITION_CASES)
def test_every_kept_answer_follows_a_table_s_columns_changed_on_a_second_connection(path, answer, change):
    m = Model(db_path=path) if path else Model()
    table, (a, b), got, oracle = KEPT_ANSWERS[answer](m)
    for _ in range(2):
        assert got() == oracle()
    kind = m.con.raw_connection.cursor().execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?", [table, a]).fetchone()[0]
    # Twice: the second change undoes the first's names (or empties the column again), after the answer
    # following the first was kept in its turn.
    for _round in range(2):
        named = _plain(m, f"SELECT {a}, {b} FROM {table}")
        con = _second_connection(m, path)
        for statement in DEFINITION_CHANGES[change](table, a, b):
            con.execute(statement.format(type=kind))
        con.close()
        # What the two names read did change (the rows' count and hashes did not, but for a column emptied).
        assert _plain(m, f"SELECT {a}, {b} FROM {table}") != named or _round == 1
        now = oracle()
        for _ in range(2):
            assert got() == now
    m.close()



# Writers that commit right before a warm query is asked again as the same object (its kept text reruns).
RERUN_WRITERS = ["second connection", "raw cursor", "DuckDB's appender", "through m.con"]


def _write_before_rerun(writer, m, path, table, rows):
    values = ", ".join("(" + ", ".join(str(v) for v in row) + ")" for row in rows)
    if writer == "second connection":
        con = _second_connection(m, path)
        con.execute("INSERT INTO " + table + " VALUES " + values)
        con.close()
    elif writer == "raw cursor":
        m.con.raw_connection.cursor().execute("INSERT INTO " + table + " VALUES " + values)
    elif writer == "DuckDB's appender":
        columns = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        m.con.raw_connection.append(table, pd.DataFrame(rows, columns=columns))
    else:
        m.con.execute("INSERT INTO " + table + " VALUES " + values)


@pytest.mark.parametrize("writer", RERUN_WRITERS)
def test_a_rerun_of_a_warm_query_follows_a_write_made_just_before_it(path, writer):
    m, Town, road, reaches = _road_model(path)
    table = "rel_town_dest_town"
    a, b = Town.ref(), Town.ref()
    q = m.where(reaches(a, b), a.id == 1).select(b.id)

    def answer():
        return sorted(int(v) for v in q.to_df().iloc[:, 0])

    def by_hand():
        return sorted({e for s, e in _closure(_plain_rows(m, table)) if s == 1})

    for _ in range(3):
        assert answer() == by_hand() == [2, 3, 4, 5, 6]
    version = m.con.data_version()
    reads = version.reads
    _write_before_rerun(writer, m, path, table, OUTSIDE)
    assert answer() == by_hand() == [1, 2, 3, 4, 5, 6, 7, 8]
    if writer != "through m.con":
        # Only the database itself could tell of that write.
        assert version.reads > reads
    # Asked again with nothing moved, it keeps the answer and reads no table of the database (the read by
    # hand is a statement past m.con too: made once, before).
    expected = by_hand()
    answer()
    reads = version.reads
    for _ in range(3):
        assert answer() == expected
    assert version.reads == reads


@pytest.mark.parametrize("writer", RERUN_WRITERS)
def test_a_rerun_with_no_rows_checks_again_a_requirement_a_write_just_before_it_broke(path, writer):
    m, Item = _items(path)
    m.require(Item.qty >= 0, name="non_negative_qty")
    i = Item.ref()
    q = m.where(i.qty > 100).select(i.sku, i.qty)
    for _ in range(3):
        assert len(q.to_df()) == 0
    _write_before_rerun(writer, m, path, Item.table_name, [(9, -5)])
    hand = m.con.raw_connection.cursor().execute("SELECT sku FROM " + Item.table_name + " WHERE qty < 0")
    assert hand.fetchall() == [(9,)]
    # The answer has no rows before the write or after it: only the requirement tells the two apart.
    with pytest.raises(Exception, match="non_negative_qty"):
        q.to_df()


# The first write of a table through m.con (the road looks up, once per table, which views read it), and
# the writer that commits right after it, if any.
FIRST_WRITES = {
    "the table the query reads": "INSERT INTO item (sku, qty) VALUES (20, 20)",
    "a table nothing reads": "INSERT INTO note (id, body) VALUES (1, 'seen')",
}


@pytest.mark.parametrize("writer", [None, "second connection", "raw cursor", "DuckDB's appender"])
@pytest.mark.parametrize("written", list(FIRST_WRITES))
def test_the_first_write_of_a_table_through_m_con_leaves_the_next_query_current(path, written, writer):
    m, Item = _items(path)
    Note = m.Concept("Note", identify_by={"id": Integer})
    Note.body = m.Property(f"{Note} reads {String}")
    i = Item.ref()
    q = m.where(i.qty > 1).select(i.sku, i.qty)
    for _ in range(3):
        q.to_df()
    version = m.con.data_version()
    reads = version.reads
    m.con.execute(FIRST_WRITES[written])
    if writer is not None:
        _write_before_rerun(writer, m, path, Item.table_name, [(30, 30)])
    answer = sorted(tuple(r) for r in q.to_df().values.tolist())
    if writer is None:
        # The caller's write and the road's own look-up are the only numbers taken: nothing is read but
        # the query's rows.
        assert version.reads == reads
    else:
        assert version.reads > reads
    # By hand after the call (a statement past m.con, which the next call would find).
    hand = m.con.raw_connection.cursor().execute(
        "SELECT sku, qty FROM " + Item.table_name + " WHERE qty > 1").fetchall()
    assert answer == sorted(hand)
    assert ((30, 30) in hand) == (writer is not None)
