"""A CHECK refusing the rows of a sum, a minimum, a total or an incremental view fails alone and shows a row.

Nodes 0-4 and roads between them (``road``, a length on each); ``near`` reverses the roads. Each case's
relation follows the roads: the sum over walks of the product of their lengths (a relationship's value, in
its own table), the number of walks from node 0 (a count, in the node table), the shortest distance from
node 0 (in the node table: reals, whose rounds run in memory, or integers, in the statement; under a CHECK
reading the node's key too), the least sum of two distances into a node (two reads of it: rounds), the total
length of the roads into a node (not recursive), and with incremental views on, the closure of the roads
and the shortest distance kept in views. A CHECK of the table lets the rows stand until a road is added.

The read of the refused relation names its rules as written, the table, the CHECK and a row it refuses (a
row the relation holds once mended; never DuckDB's raw error), and the same when asked again; nothing of it
is written, ``near`` and a plain query answer against hand SQL; once the road is taken back through
``m.con``, the relation answers as a recursive CTE does, and its table holds that. Each way the data reach
the rules: stated before them, written through ``m.con`` after they answered, or stated after they answered.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from kelvo_duckdb.compiler.datalog_semiring import COUNTING
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.std import aggregates as agg
from two_read_distances import ROAD, two_reads, two_reads_oracle as _two_reads_oracle

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

ROADS = [(0, 1, 0.5), (1, 2, 0.5), (0, 2, 1.0), (2, 3, 0.25)]

_SUMS = f"""WITH RECURSIVE w(s, t, x) AS (SELECT source_id, target_id, length FROM {ROAD}
    UNION ALL SELECT w.s, r.target_id, w.x * r.length FROM w JOIN {ROAD} AS r ON r.source_id = w.t)
    SELECT s, t, sum(x) FROM w GROUP BY ALL"""
_COUNTS = f"""WITH RECURSIVE w(id) AS (SELECT 0 UNION ALL SELECT r.target_id FROM w JOIN {ROAD} AS r
    ON r.source_id = w.id) SELECT id, count(*) FROM w GROUP BY id"""
_DISTANCES = f"""WITH RECURSIVE d(id, v) AS (SELECT 0, CAST(0 AS DOUBLE) UNION ALL SELECT r.target_id, d.v + r.length FROM d
    JOIN {ROAD} AS r ON r.source_id = d.id) SELECT id, min(v) FROM d GROUP BY id"""
_TOTALS = f"SELECT target_id, sum(length) FROM {ROAD} GROUP BY target_id"
_CLOSURE = f"""WITH RECURSIVE c(a, b) AS (SELECT source_id, target_id FROM {ROAD}
    UNION SELECT c.a, r.target_id FROM c JOIN {ROAD} AS r ON r.source_id = c.b) SELECT a, b FROM c"""


def _sums(m, Node, road, rel):
    carries = rel["carries"] = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, agg.sum(w)))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, agg.sum(v * w)))


def _counts(m, Node, road, rel):
    rel["walks"] = m.Property(f"{Node} has {Integer:walks}")
    rel["walks"].semiring = COUNTING
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(n.id == 0).define(n.walks(1))
    m.where(road(p, n, w)).define(n.walks(agg.sum(p.walks)))


def _distances(kind):
    def rules(m, Node, road, rel):
        rel["dist"] = m.Property(f"{Node} has {kind:dist}")
        p, n, w = Node.ref(), Node.ref(), kind.ref()
        m.where(n.id == 0).define(n.dist(0.0 if kind is Float else 0))
        m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    return rules


def _two_reads(m, Node, road, rel):
    rel["dist"] = two_reads(m, Node, road)


def _totals(m, Node, road, rel):
    rel["score"] = m.Property(f"{Node} has {Float:score}")
    p, n, w = Node.ref(), Node.ref(), Float.ref()
    m.where(road(p, n, w)).define(n.score(agg.sum(w)))


def _closure(m, Node, road, rel):
    reaches = rel["reaches"] = m.Relationship(f"{Node} reaches {Node}")
    x, y, z, w = Node.ref(), Node.ref(), Node.ref(), Float.ref()
    m.where(road(x, y, w)).define(reaches(x, y))
    m.where(reaches(x, y), road(y, z, w)).define(reaches(x, z))


_PAIRS = "source_id BIGINT NOT NULL, target_id BIGINT NOT NULL"
# case: (the roads' length type and the factor of their lengths, the rules, the relation read, the statement
# making its table with the CHECK, the CHECK as DuckDB prints it, hand SQL of the relation's rows (or a function
# of DuckDB's own connection giving them), whether a row breaks the CHECK, the roads the CHECK refuses,
# incremental views on)
CASES = {
    "a sum of a relationship's value, its own table": (
        Float, 1, _sums, "carries",
        f"CREATE OR REPLACE TABLE rel_node_carries_to_at_node ({_PAIRS}, v DOUBLE, PRIMARY KEY (source_id, "
        "target_id), CHECK (v < 2))", "CHECK((v < 2))", _SUMS, lambda r: r[-1] >= 2, [(3, 4, 9.0)], False),
    "a count of walks, the node table": (
        Float, 1, _counts, "walks", "CREATE OR REPLACE TABLE node (id BIGINT, walks BIGINT, PRIMARY KEY (id), "
        "CHECK (walks < 3))", "CHECK((walks < 3))", _COUNTS, lambda r: r[-1] >= 3, [(1, 3, 1.0)], False),
    "a shortest distance in reals, the node table": (
        Float, 1, _distances(Float), "dist", "CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, "
        "PRIMARY KEY (id), CHECK (dist < 1.5))", "CHECK((dist < 1.5))", _DISTANCES, lambda r: r[-1] >= 1.5,
        [(3, 4, 9.0)], False),
    "a shortest distance in integers, the node table": (
        Integer, 4, _distances(Integer), "dist", "CREATE OR REPLACE TABLE node (id BIGINT, dist BIGINT, "
        "PRIMARY KEY (id), CHECK (dist < 6))", "CHECK((dist < 6))", _DISTANCES, lambda r: r[-1] >= 6,
        [(3, 4, 36)], False),
    "a shortest distance under a CHECK reading the key too, the node table": (
        Float, 1, _distances(Float), "dist", "CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, "
        "PRIMARY KEY (id), CHECK (dist <= id))", "CHECK((dist <= id))", _DISTANCES, lambda r: r[-1] > r[0],
        [(3, 4, 9.0)], False),
    "a least sum of two distances, by rounds, the node table": (
        Float, 1, _two_reads, "dist", "CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, PRIMARY KEY (id), "
        "CHECK (dist < 2.5))", "CHECK((dist < 2.5))", _two_reads_oracle, lambda r: r[-1] >= 2.5, [(3, 4, 0.5)],
        False),
    "a total not recursive, the node table": (
        Float, 1, _totals, "score", "CREATE OR REPLACE TABLE node (id BIGINT, score DOUBLE, PRIMARY KEY (id), "
        "CHECK (score < 2))", "CHECK((score < 2))", _TOTALS, lambda r: r[-1] >= 2, [(3, 4, 9.0)], False),
    "a closure kept in an incremental view": (
        Float, 1, _closure, "reaches", f"CREATE OR REPLACE TABLE rel_node_reaches_node ({_PAIRS}, "
        "PRIMARY KEY (source_id, target_id), CHECK (target_id <> 4))", "CHECK((target_id != 4))", _CLOSURE,
        lambda r: r[1] == 4, [(3, 4, 9.0)], True),
    "a shortest distance kept in an incremental view": (
        Float, 1, _distances(Float), "dist", "CREATE OR REPLACE TABLE node (id BIGINT, dist DOUBLE, "
        "PRIMARY KEY (id), CHECK (dist < 1.5))", "CHECK((dist < 1.5))", _DISTANCES, lambda r: r[-1] >= 1.5,
        [(3, 4, 9.0)], True),
}


def _model(case, roads):
    kind, factor, rules, read, table, _check, _sql, _broken, _added, views = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("checked_rows")
    m.enable_fivm_bridge = views
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {kind:length}")
    rel = {"near": m.Relationship(f"{Node} near {Node}"), "road": road}
    m.con.execute(table)
    m.define(*[Node.new(id=i) for i in range(5)])
    m.define(*[road(Node.lookup(id=a), Node.lookup(id=b), int(w * factor) if kind is Integer else w)
               for a, b, w in roads])
    rules(m, Node, road, rel)
    p, n, w = Node.ref(), Node.ref(), kind.ref()
    m.where(road(p, n, w)).define(rel["near"](n, p))
    return m, Node, rel


def _rows(rows):
    return sorted(tuple(round(float(x), 9) for x in row) for row in rows)


def _hand(m, sql):
    con = m.con.raw_connection
    return _rows(sql(con) if callable(sql) else con.execute(sql).fetchall())


def _answer(m, Node, rel, name):
    a, b, v = Node.ref(), Node.ref(), Float.ref()
    if name in ("near", "reaches"):
        return _rows(m.where(rel[name](a, b)).select(a.id, b.id).to_df().values.tolist())
    if name == "carries":
        return _rows(m.where(rel[name](a, b, v)).select(a.id, b.id, v).to_df().values.tolist())
    found = m.where(a.id >= 0).select(a.id, getattr(a, name)).to_df()
    return _rows(row for row in found.itertuples(index=False) if not pd.isna(row[1]))


def _stored(m, case):
    read, table = CASES[case][3], CASES[case][4].split()[4]
    what = f"SELECT id, {read} FROM node WHERE {read} IS NOT NULL" if table == "node" else f"SELECT * FROM {table}"
    return _hand(m, what)


def _others_answer(m, Node, rel):
    assert _answer(m, Node, rel, "near") == _hand(m, f"SELECT target_id, source_id FROM {ROAD}")
    p = Node.ref()
    assert _rows(m.where(p.id > 0).select(p.id).to_df().values.tolist()) == _hand(
        m, "SELECT id FROM node WHERE id > 0")


def _row_text(row, real):
    """A row as the database prints it: keys and counts as integers, a real value as Python prints it."""
    return "(" + ", ".join(repr(x) if real and i == len(row) - 1 else str(int(x)) for i, x in enumerate(row)) + ")"


@pytest.mark.parametrize("road", ["facts, then the rules", "a write through m.con after the rules",
                                  "facts stated after the rules answered"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_check_refusing_the_rows_names_the_rules_the_table_and_a_row_until_mended(case, road):
    kind, factor, _rules, read, table, check, sql, broken, added, views = CASES[case]
    added = [(a, b, w * factor if kind is Integer else w) for a, b, w in added]
    facts_first = road == "facts, then the rules"
    m, Node, rel = _model(case, ROADS + (added if facts_first else []))
    name = table.split()[4]
    try:
        before = []
        if not facts_first:
            before = _answer(m, Node, rel, read)
            assert before == _hand(m, sql) and _stored(m, case) == before
            _others_answer(m, Node, rel)
            if road == "a write through m.con after the rules":
                m.con.execute(f"INSERT INTO {ROAD} VALUES " + ", ".join(f"({a}, {b}, {w})" for a, b, w in added))
            else:
                m.define(*[rel["road"](Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in added])
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as told:
                _answer(m, Node, rel, read)
            text = str(told.value)
            # (Facts stated are written by the read.)
            refused = [row for row in _hand(m, sql) if broken(row)]
            assert refused
            # (The rules are stated, and a relation's semiring known, at the first read.)
            assert get_fivm_eligible_relations(m) == ({rel[read]} if views else set())
            assert "Constraint Error" not in text and "constraint failed" not in text, text
            assert (f"the table {name} refuses their rows: " if views else
                    f"the table {name} refuses the rows the rules ") in text, text
            # A row the relation holds once mended, as the database shows its values.
            shown = [f"the row {_row_text(row, 'DOUBLE' in table)} breaks its {check}." for row in refused]
            assert any(one in text for one in shown), (shown, text)
            assert f"Nothing of Node.{rel[read].name} is written." in text, text
            assert f"{rel[read].name}(" in text and "model.drop_rule(model.datalog_rules[" in text, text
            assert "near(" not in text, text
            _others_answer(m, Node, rel)
            assert _stored(m, case) == before
        m.con.execute(f"DELETE FROM {ROAD} WHERE " + " OR ".join(
            f"(source_id = {a} AND target_id = {b})" for a, b, _w in added))
        assert _answer(m, Node, rel, read) == _hand(m, sql)
        assert _stored(m, case) == _hand(m, sql)
        _others_answer(m, Node, rel)
    finally:
        m.close()
