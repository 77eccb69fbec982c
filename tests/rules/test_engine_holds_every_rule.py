"""The rule engine holds every rule of the model, also after an evaluation of only some of them.

When rules were added since the model's last evaluation and nothing else changed, the model evaluates the
added rules and those reading or writing what they change. The engine must still hold the others: a
plain-SQL ``SELECT sovra_evaluate_datalog_rules()`` on any connection to the file evaluates what it holds,
and after base rows written past the model (a second connection, DuckDB's appender) every head must hold
what all the model's rules derive from them, in the file and in the model's next answers. The oracle is
hand SQL (a recursive CTE) over the stored facts.
"""

import re
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.types import Boolean

from closure_rules import LINKS, REACHES, REACHES_CTE, SAME_CONFIG, _base, _hubs, _step

# {table: the oracle's SQL over the facts, in the columns compared}.
ORACLES = {
    REACHES: f"SELECT s, t FROM ({REACHES_CTE})",
    "hub": f"SELECT DISTINCT source_id FROM {LINKS}",
    # Every node flags whether it reaches node 5 (FALSE elsewhere).
    "node": f"SELECT id, id IN (SELECT s FROM ({REACHES_CTE}) WHERE t = 5) FROM node",
}
STORED = {REACHES: f"SELECT source_id, target_id FROM {REACHES}", "hub": "SELECT id FROM hub",
          "node": "SELECT id, coalesce(reaches_five, false) FROM node"}


def _five(m, Node, Hub, x, y, z):
    m.where(x.reaches(y), y.id == 5).define(x.reaches_five(True))


# (the rules stated and evaluated first, the rules added after that evaluation). Each added set leaves
# some rule out of the next evaluation: one that neither reads nor writes what the added rules change.
CASES = {
    "entities beside the closure": ([_base, _step, _five], [_hubs]),
    "a flag over the closure beside entities": ([_base, _step, _hubs], [_five]),
    "the closure's step beside entities and the flag": ([_base, _hubs, _five], [_step]),
    "two rules added at once": ([_base, _step], [_hubs, _five]),
}
# Who writes the base rows past the model, and who evaluates by SQL after.
WRITERS = ["second connection", "appender"]
EVALUATORS = ["second connection", "model's connection"]


def _model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("every_rule", db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.Property(f"{Node} has {Boolean:reaches_five}")
    Hub = m.Concept("Hub", identify_by={"id": Integer})
    m.define(*[Node.new(id=i) for i in range(1, 7)])
    m.con.execute(f"INSERT INTO {LINKS} VALUES (1, 2), (2, 3)")
    return m, Node, Hub


def _rows(con, sql):
    return sorted(con.execute(sql).fetchall())


@pytest.mark.parametrize("evaluator", EVALUATORS)
@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_a_plain_sql_evaluation_after_rules_were_added_runs_every_rule(
        sovra_extension_path, tmp_path, monkeypatch, case, writer, evaluator):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    first, added = CASES[case]
    path = str(tmp_path / "every_rule.db")
    m, Node, Hub = _model(path)
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    h = Hub.ref()
    for state in first:
        state(m, Node, Hub, x, y, z)
    m.where(x.links_to(y)).select(x.id).to_df()
    for state in added:
        state(m, Node, Hub, x, y, z)
    m.where(x.links_to(y)).select(x.id).to_df()
    held = {name for (name,) in m.con.raw_connection.execute(
        "SELECT DISTINCT rule_name FROM sovra_datalog_dependencies()").fetchall()}
    assert len(held) == len(m.datalog_rules)

    outside = duckdb.connect(path, config=SAME_CONFIG)
    if writer == "appender":
        outside.append(LINKS, pd.DataFrame({"source_id": [3, 4], "target_id": [4, 5]}))
    else:
        outside.execute(f"INSERT INTO {LINKS} VALUES (3, 4), (4, 5)")
    expected = {table: _rows(outside, sql) for table, sql in ORACLES.items()}
    (m.con if evaluator == "model's connection" else outside).execute(
        "SELECT sovra_evaluate_datalog_rules()").fetchall()
    assert {table: _rows(outside, sql) for table, sql in STORED.items()} == expected

    # The model's next answers are the same rows.
    answers = {
        REACHES: m.where(x.reaches(y)).select(x.id, y.id),
        "hub": m.select(h.id),
        "node": m.select(x.id, x.reaches_five),
    }
    for table, query in answers.items():
        frame = query.to_df()
        if table == "node":
            frame = frame.fillna(False)
        assert sorted(frame.itertuples(index=False, name=None)) == expected[table], table
    outside.close()
    m.close()

    plain = duckdb.connect(path)
    try:
        assert {table: _rows(plain, sql) for table, sql in STORED.items()} == expected
    finally:
        plain.close()


@pytest.mark.parametrize("names, message", [
    ("['no_such_rule']", 'no rule is registered as "no_such_rule"'),
    ("NULL::VARCHAR[]", "the list of rule names must not be NULL"),
    ("[NULL]::VARCHAR[]", "a rule name in the list is NULL"),
])
def test_an_evaluation_of_named_rules_refuses_names_it_does_not_hold(sovra_extension_path, tmp_path, monkeypatch,
                                                                       names, message):
    """And the next statements work: the whole set evaluates."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "named.db")
    m, Node, Hub = _model(path)
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    for state in (_base, _step):
        state(m, Node, Hub, x, y, z)
    m.where(x.reaches(y)).select(x.id).to_df()
    outside = duckdb.connect(path, config=SAME_CONFIG)
    with pytest.raises(duckdb.Error, match="sovra_evaluate_datalog_rules: " + message.replace("(", r"\(")):
        outside.execute(f"SELECT sovra_evaluate_datalog_rules({names})").fetchall()
    outside.execute(f"INSERT INTO {LINKS} VALUES (3, 4)")
    outside.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
    assert _rows(outside, STORED[REACHES]) == _rows(outside, ORACLES[REACHES])
    outside.close()
    m.close()


def _level_from_links(m, Node, Hub, x, y, z):
    # Node 1 links to two nodes: two values for one key.
    m.where(x.links_to(y)).define(x.level(y.id))


def _level_from_reaches(m, Node, Hub, x, y, z):
    m.where(x.reaches(y)).define(x.level(y.id))


@pytest.mark.parametrize("failing", [_level_from_links, _level_from_reaches],
                         ids=["evaluated before the closure", "evaluated after the closure"])
@pytest.mark.parametrize("on_error", ["skip", "collect"])
def test_the_engine_holds_the_rules_a_settling_that_collects_failures_keeps(
        sovra_extension_path, tmp_path, monkeypatch, failing, on_error):
    """``skip`` drops the failing rule and ``collect`` keeps it: a plain-SQL evaluation on a second connection
    runs what the model keeps, deriving the closure's rows, or refusing as the model's evaluation would."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "settled.db")
    m, Node, Hub = _model(path)
    m.Property(f"{Node} has {Integer:level}")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (1, 5)")
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    for state in (_base, _step, failing):
        state(m, Node, Hub, x, y, z)
    results = m.flush_and_evaluate(on_error=on_error)
    assert sorted(r.ok for r in results) == [False, True, True]
    assert len(m.datalog_rules) == (2 if on_error == "skip" else 3)
    outside = duckdb.connect(path, config=SAME_CONFIG)
    outside.execute(f"INSERT INTO {LINKS} VALUES (3, 4)")
    if on_error == "collect":
        with pytest.raises(duckdb.Error, match="more than one value for the key ") as refused:
            outside.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
        # The key named is one the failing rule gives two values or more (the first the engine meets; which
        # one that is rests on the order DuckDB hands the rows over).
        pairs = ("SELECT source_id AS s, target_id AS t FROM " + LINKS if failing is _level_from_links
                 else ORACLES[REACHES])
        several = {k for (k,) in outside.execute(
            "SELECT s FROM (" + pairs + ") GROUP BY s HAVING count(DISTINCT t) > 1").fetchall()}
        named = re.search(r"more than one value for the key (\d+)", str(refused.value)).group(1)
        assert int(named) in several, (named, several)
    else:
        outside.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
        assert _rows(outside, STORED[REACHES]) == _rows(outside, ORACLES[REACHES])
        assert outside.execute("SELECT count(level) FROM node").fetchall() == [(0,)]
    outside.close()
    m.close()
