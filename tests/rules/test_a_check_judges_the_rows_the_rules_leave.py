"""A CHECK of a head's table judges the rows the rules leave there, not the values their rounds pass through.

Nodes 0-4 and roads between them (``road``, a length on each); ``near`` reverses the roads. Each case's rules
reach a value on their way that the table's CHECK refuses and that a later round replaces: the least sum of two
distances into a node (rounds over a column of the node table: the road (0, 2, 5.0) gives node 2 the value 5.0
first, the answer is 1.0), a real sum along the roads from node 0 under a CHECK bounding it below (in the node
table, and as a relationship's value in its own table: the sum over the road (0, 1, 0.5) alone is 0.5, over
both ways 1.25), the least distance between two nodes through two reads of the relation (a relationship's value
in its own table), and a total of the roads into each node under a CHECK refusing NULL, which the column's
emptying before the rules' write used to meet.

Each way the data reach the rules (stated before them, written through ``m.con`` after they answered, stated
after they answered), the relation answers as hand SQL or a recursive CTE does and its table holds that, and
``near`` answers. A road then added that gives a row the CHECK refuses once the rules are done is refused naming
the least such row (never a round's value), nothing of the relation is written, and the other rules answer;
once the road is taken back, the relation answers again.
"""

import os
import signal
import textwrap
import time
import warnings

import duckdb
import pandas as pd
import pytest

import forked
from two_read_distances import ROAD, two_reads as _two_reads, two_reads_oracle as _two_reads_oracle
from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.std import aggregates as agg

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(ROOT, "tests", "support")


def _carried(m, Node, road):
    carried = m.Property(f"{Node} has {Float:carried}")
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(n.id == 0).define(n.carried(1.0))
    m.where(road(p, n, w)).define(n.carried(agg.sum(p.carried * w)))
    return carried


def _carries(m, Node, road):
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, agg.sum(w)))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, agg.sum(v * w)))
    return carries


def _within(m, Node, road):
    within = m.Relationship(f"{Node} lies from {Node} within {Float:d}")
    a, b, c, w, x, y = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(within(a, b, agg.min(w)))
    m.where(within(a, b, x), within(b, c, y)).define(within(a, c, agg.min(x + y)))
    return within


def _totals(m, Node, road):
    score = m.Property(f"{Node} has {Float:score}")
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(n.id == 0).define(n.score(0.0))
    m.where(road(p, n, w)).define(n.score(agg.sum(w)))
    return score


_CARRIED = f"""WITH RECURSIVE w(id, x) AS (SELECT 0, CAST(1 AS DOUBLE) UNION ALL SELECT r.target_id, w.x * r.length
    FROM w JOIN {ROAD} AS r ON r.source_id = w.id) SELECT id, sum(x) FROM w GROUP BY id"""
_CARRIES = f"""WITH RECURSIVE w(s, t, x) AS (SELECT source_id, target_id, length FROM {ROAD}
    UNION ALL SELECT w.s, r.target_id, w.x * r.length FROM w JOIN {ROAD} AS r ON r.source_id = w.t)
    SELECT s, t, sum(x) FROM w GROUP BY ALL"""
_WITHIN = f"""WITH RECURSIVE w(s, t, x) AS (SELECT source_id, target_id, length FROM {ROAD}
    UNION ALL SELECT w.s, r.target_id, w.x + r.length FROM w JOIN {ROAD} AS r ON r.source_id = w.t)
    SELECT s, t, min(x) FROM w GROUP BY ALL"""
_TOTALS = f"SELECT 0, CAST(0 AS DOUBLE) UNION ALL SELECT target_id, sum(length) FROM {ROAD} GROUP BY target_id"

_PAIRS = "source_id BIGINT NOT NULL, target_id BIGINT NOT NULL"
# case: (the rules, the statement making the table with its CHECK, hand SQL (or a function of DuckDB's own
# connection) of the relation's rows, the roads stated first, the roads that arrive later (with them a round of
# the rules passes a value the CHECK refuses), the statement through m.con after which a row the rules leave
# breaks the CHECK, the statement mending it, that row and the CHECK as DuckDB prints them)
CASES = {
    "a least sum of two distances, by rounds over the node table": (
        _two_reads, "CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, PRIMARY KEY (id), CHECK (dist < 2))",
        _two_reads_oracle, [(0, 1, 0.5), (1, 2, 0.5)], [(0, 2, 5.0)],
        f"INSERT INTO {ROAD} VALUES (2, 3, 2.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (3, 4.5) breaks its CHECK((dist < 2))"),
    "a real sum along the roads, the node table": (
        _carried, "CREATE OR REPLACE TABLE node (id BIGINT, carried DOUBLE, PRIMARY KEY (id), "
        "CHECK (carried >= 0.7))", _CARRIED, [(0, 2, 1.0), (2, 1, 0.75)], [(0, 1, 0.5)],
        f"INSERT INTO {ROAD} VALUES (1, 3, 0.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (3, 0.625) breaks its CHECK((carried >= 0.7))"),
    "a real sum of a relationship's value, its own table": (
        _carries, f"CREATE OR REPLACE TABLE rel_node_carries_to_at_node ({_PAIRS}, v DOUBLE, PRIMARY KEY "
        "(source_id, target_id), CHECK (v >= 0.7))", _CARRIES, [(0, 2, 1.0), (2, 1, 0.75)], [(0, 1, 0.5)],
        f"INSERT INTO {ROAD} VALUES (1, 3, 0.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (0, 3, 0.625) breaks its CHECK((v >= 0.7))"),
    "a least distance by two reads of a relationship, its own table": (
        _within, f"CREATE OR REPLACE TABLE rel_node_lies_from_within_node ({_PAIRS}, d DOUBLE, PRIMARY KEY "
        "(source_id, target_id), CHECK (d < 2))", _WITHIN, [(0, 1, 0.5), (1, 2, 0.5)], [(0, 2, 5.0)],
        f"INSERT INTO {ROAD} VALUES (2, 3, 2.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (0, 3, 3.5) breaks its CHECK((d < 2))"),
    "a real sum along the roads, a CHECK reading another column of the node table": (
        _carried, "CREATE OR REPLACE TABLE node (id BIGINT, carried DOUBLE, base DOUBLE DEFAULT 0.35, "
        "PRIMARY KEY (id), CHECK (carried >= 2 * base))", _CARRIED, [(0, 2, 1.0), (2, 1, 0.75)], [(0, 1, 0.5)],
        f"INSERT INTO {ROAD} VALUES (1, 3, 0.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (3, 0.625) breaks its CHECK((carried >= (2 * base)))"),
    "a least distance by two reads of a relationship, a CHECK reading another column of its table": (
        _within, f"CREATE OR REPLACE TABLE rel_node_lies_from_within_node ({_PAIRS}, d DOUBLE, "
        "cap DOUBLE DEFAULT 2, PRIMARY KEY (source_id, target_id), CHECK (d < cap))", _WITHIN,
        [(0, 1, 0.5), (1, 2, 0.5)], [(0, 2, 5.0)],
        f"INSERT INTO {ROAD} VALUES (2, 3, 2.5)", f"DELETE FROM {ROAD} WHERE target_id = 3",
        "the row (0, 3, 3.5) breaks its CHECK((d < cap))"),
    "a total of the roads into a node, a CHECK refusing NULL": (
        _totals, "CREATE OR REPLACE TABLE node (id BIGINT, score DOUBLE DEFAULT 0, PRIMARY KEY (id), "
        "CHECK (score IS NOT NULL))", _TOTALS, [(0, 1, 0.5), (1, 2, 0.5), (2, 3, 0.25), (3, 4, 1.0)],
        [(0, 4, 2.0)], f"DELETE FROM {ROAD} WHERE target_id = 4",
        f"INSERT INTO {ROAD} VALUES (3, 4, 1.0), (0, 4, 2.0)", "the row (4, NULL) breaks its CHECK((score IS NOT NULL))"),
    "a total of the roads into a node, a CHECK refusing NULL while another column holds a value": (
        _totals, "CREATE OR REPLACE TABLE node (id BIGINT, score DOUBLE DEFAULT 0, base DOUBLE DEFAULT 1, PRIMARY KEY "
        "(id), CHECK (score IS NOT NULL OR base IS NULL))", _TOTALS, [(0, 1, 0.5), (1, 2, 0.5), (2, 3, 0.25),
                                                                      (3, 4, 1.0)],
        [(0, 4, 2.0)], f"DELETE FROM {ROAD} WHERE target_id = 4", f"INSERT INTO {ROAD} VALUES (3, 4, 1.0), (0, 4, 2.0)",
        "the row (4, NULL) breaks its CHECK(((score IS NOT NULL) OR (base IS NULL)))"),
}


def _table(case):
    return CASES[case][1].split()[4]


def _model(case, roads):
    rules, table = CASES[case][:2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("judged_rows")
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    near = m.Relationship(f"{Node} near {Node}")
    m.con.execute(table)
    m.define(*[Node.new(id=i) for i in range(5)])
    m.define(*[road(Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in roads])
    relation = rules(m, Node, road)
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(road(p, n, w)).define(near(n, p))
    return m, Node, road, near, relation


def _rows(rows):
    return sorted(tuple(round(float(x), 9) for x in row) for row in rows)


def _hand(m, sql):
    con = m.con.raw_connection
    return _rows(sql(con) if callable(sql) else con.execute(sql).fetchall())


def _answer(m, Node, case, relation):
    a, b, v = Node.ref(), Node.ref(), Float.ref()
    if _table(case) != "node":
        return _rows(m.where(relation(a, b, v)).select(a.id, b.id, v).to_df().values.tolist())
    found = m.where(a.id >= 0).select(a.id, getattr(a, relation.name)).to_df()
    return _rows(row for row in found.itertuples(index=False) if not pd.isna(row[1]))


def _stored(m, case, relation):
    table = _table(case)
    if table == "node":
        return _hand(m, f"SELECT id, {relation.name} FROM node WHERE {relation.name} IS NOT NULL")
    # The relation's own columns; a column beside them holds its default under every row the rules leave.
    columns = [c for (c,) in m.con.raw_connection.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]
    if "cap" in columns:
        assert _hand(m, f"SELECT DISTINCT cap FROM {table}") in ([], [(2.0,)])
    return _hand(m, f"SELECT {', '.join(c for c in columns if c != 'cap')} FROM {table}")


def _others_answer(m, Node, near):
    a, b = Node.ref(), Node.ref()
    assert _rows(m.where(near(a, b)).select(a.id, b.id).to_df().values.tolist()) == _hand(
        m, f"SELECT target_id, source_id FROM {ROAD}")


ROADS = ["facts, then the rules", "a write through m.con after the rules", "facts stated after the rules answered"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", list(CASES))
def test_a_check_judges_the_rows_the_rules_leave_and_refuses_one_breaking_it(case, road):
    _rules, _table_sql, sql, first, later, breaking, mending, named = CASES[case]
    facts_first = road == ROADS[0]
    m, Node, road_rel, near, relation = _model(case, first + (later if facts_first else []))
    try:
        if not facts_first:
            assert _answer(m, Node, case, relation) == _hand(m, sql)
            if road == ROADS[1]:
                m.con.execute(f"INSERT INTO {ROAD} VALUES " + ", ".join(f"({a}, {b}, {w})" for a, b, w in later))
            else:
                m.define(*[road_rel(Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in later])
        answer = _answer(m, Node, case, relation)
        assert answer == _hand(m, sql)
        assert _stored(m, case, relation) == answer
        _others_answer(m, Node, near)
        # The rules' evaluation leaves no table of its own beside the database's.
        assert m.con.raw_connection.execute(
            "SELECT table_name FROM duckdb_tables() WHERE temporary AND NOT starts_with(table_name, '__')"
        ).fetchall() == []
        m.con.execute(breaking)
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as told:
                _answer(m, Node, case, relation)
            text = str(told.value)
            assert "Constraint Error" not in text and "constraint failed" not in text, text
            assert f"the table {_table(case)} refuses the rows the rules " in text, text
            assert f"{named}. Nothing of Node.{relation.name} is written." in text, text
            assert "near(" not in text, text
            _others_answer(m, Node, near)
            assert _stored(m, case, relation) == answer
        m.con.execute(mending)
        assert _answer(m, Node, case, relation) == _hand(m, sql)
        assert _stored(m, case, relation) == _hand(m, sql)
        _others_answer(m, Node, near)
    finally:
        m.close()


CHAIN = 300  # nodes along one chain of roads: the rounds take as many, long enough to be killed in


def chain_model(path, load=True):
    """The least sum of two distances along a chain of roads of length 0.001 from node 0 (and a node's distance
    with node 0's), over ``path``, under ``CHECK (dist < 2)``; ``load``: the table, the nodes and the roads are made (a file holding them is only
    declared again)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("judged_rows_killed", db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    if load:
        m.con.execute("CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, PRIMARY KEY (id), CHECK (dist < 2))")
        m.define(*[Node.new(id=i) for i in range(CHAIN)])
        m.define(*[road(Node.lookup(id=i), Node.lookup(id=i + 1), 0.001) for i in range(CHAIN - 1)])
        # A road of 5.0 from node 0 to each node: every node's first round takes it, and the table refuses it.
        m.define(*[road(Node.lookup(id=0), Node.lookup(id=i), 5.0) for i in range(2, CHAIN)])
    dist = _two_reads(m, Node, road)
    return m, Node, dist


def _chain_stored(con):
    return _rows(con.execute("SELECT id, dist FROM node").fetchall())


_KILLED = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    import test_a_check_judges_the_rows_the_rules_leave as t
    m, Node, dist = t.chain_model(sys.argv[2])
    m.flush_and_evaluate()
    # Longer roads along the chain: the rules run again on their copy of the table, round after round.
    m.con.execute("UPDATE " + t.ROAD + " SET length = 0.002 WHERE length < 1")
    print("evaluating", flush=True)
    a = Node.ref()
    m.where(a.id >= 0).select(a.id, a.dist).to_df()
    print("done", flush=True)
    """
)


def test_a_kill_while_the_rules_run_on_their_copy_of_the_table_leaves_the_old_rows(tmp_path, sovra_extension_path,
                                                                                  monkeypatch):
    # Killed at several moments of the evaluation after the roads changed; the file, reopened with plain
    # DuckDB, holds the values before it or, where the evaluation committed first, the new ones, never a part.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    monkeypatch.setenv("SOVRA_EXTENSION_PATH", sovra_extension_path)
    env = dict(os.environ, PYTHONPATH=ROOT)
    before = _rows((i, 0.001 * i) for i in range(CHAIN))
    after = _rows((i, 0.002 * i) for i in range(CHAIN))
    killed_inside = 0
    for attempt, pause in enumerate([0.05, 0.3, 0.8]):
        path = str(tmp_path / f"killed{attempt}.duckdb")
        child = forked.start(_KILLED, [os.pathsep.join([ROOT, HERE, SUPPORT]), path], ["kelvo_duckdb.model"],
                             env=env)
        try:
            assert child.stdout.readline().strip() == "evaluating", child.stderr.read()[-3000:]
            time.sleep(pause)
            running = child.poll() is None
            child.send_signal(signal.SIGKILL)
            child.wait()
            rest = child.stdout.read()
        finally:
            child.stdout.close()
            child.stderr.close()
        con = duckdb.connect(path)
        stored = _chain_stored(con)
        con.close()
        if running and "done" not in rest:
            killed_inside += 1
            assert stored == before, attempt
        else:
            assert stored == after, attempt
    assert killed_inside > 0
    # A model opened on the file evaluates the rules again: the values after the change.
    m, Node, dist = chain_model(path, load=False)
    try:
        a = Node.ref()
        assert _rows(m.where(a.id >= 0).select(a.id, a.dist).to_df().values.tolist()) == after
        assert _chain_stored(m.con.raw_connection) == after
    finally:
        m.close()


def _keyed_least(m, Node, road):
    dist = m.Property(f"{Node} has {Float:dist}")
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    return dist


def _least_oracle(con):
    return con.execute(f"""WITH RECURSIVE w(id, x) AS (SELECT 0, CAST(0 AS DOUBLE) UNION ALL SELECT r.target_id,
        w.x + r.length FROM w JOIN {ROAD} AS r ON r.source_id = w.id) SELECT id, min(x) FROM w GROUP BY id"""
    ).fetchall()


# case: (the rules of dist, the oracle of dist from DuckDB's own connection)
TWO_COLUMNS = {
    "a least distance, one statement keyed by the node": (_keyed_least, _least_oracle),
    "a least sum of two distances, by rounds": (_two_reads, _two_reads_oracle),
}


@pytest.mark.parametrize("case", list(TWO_COLUMNS))
def test_a_check_over_two_derived_columns_judges_both_as_the_rules_leave_them(case):
    # reach = 2 * dist + slack, a stratum after dist's, under CHECK (dist < reach). Longer roads give dist
    # values past the reach the last evaluation left, never past the new reach; a slack of -5 then gives a
    # row the CHECK refuses once both are done.
    rules, oracle = TWO_COLUMNS[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("judged_two_columns")
    try:
        Node = m.Concept("Node", identify_by={"id": Integer})
        road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
        m.con.execute("CREATE OR REPLACE TABLE node (id BIGINT, slack DOUBLE, dist DOUBLE, reach DOUBLE, "
                      "PRIMARY KEY (id), CHECK (dist < reach))")
        m.Property(f"{Node} has {Float:slack}")
        m.define(*[Node.new(id=i, slack=0.1) for i in range(3)])
        m.define(*[road(Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in [(0, 1, 0.5), (1, 2, 0.5),
                                                                                 (0, 2, 5.0)]])
        rules(m, Node, road)
        m.Property(f"{Node} has {Float:reach}")
        n = Node.ref()
        m.where(n.dist >= 0).define(n.reach(2 * n.dist + n.slack))
        con = m.con.raw_connection

        def want():
            slack = dict(con.execute("SELECT id, slack FROM node").fetchall())
            return _rows((k, d, 2 * d + slack[k]) for k, d in oracle(con))

        def answer():
            a = Node.ref()
            return _rows(m.where(a.id >= 0).select(a.id, a.dist, a.reach).to_df().values.tolist())

        for change in [None, f"UPDATE {ROAD} SET length = length * 4"]:
            if change:
                m.con.execute(change)
            assert answer() == want()
            assert _hand(m, "SELECT id, dist, reach FROM node") == want()
        before = want()
        m.con.execute("UPDATE node SET slack = -5 WHERE id = 1")
        with pytest.raises(RuleEvaluationError) as told:
            answer()
        text = str(told.value)
        assert "the table node refuses the rows the rules " in text, text
        assert "the row (1, -1.0) breaks its CHECK((dist < reach)). Nothing of Node.reach is written." in text, text
        assert _hand(m, "SELECT id, dist, reach FROM node") == before
        m.con.execute("UPDATE node SET slack = 0.1 WHERE id = 1")
        assert answer() == want()
        assert _hand(m, "SELECT id, dist, reach FROM node") == want()
    finally:
        m.close()
