"""A dropped rule leaves the rule engine as drop_rule returns.

The engine evaluates what it holds whoever asks: the model, or a plain-SQL
``SELECT sovra_evaluate_datalog_rules()`` on the model's connection or on another
connection to its file. After a write past the model that a dropped rule would
derive from, such an evaluation must derive only what the rules the model keeps
derive, and the file, reopened with plain DuckDB, must hold exactly that. The
oracle is hand SQL over the stored facts.
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.rule_drops import drop_rule
from closure_rules import LINKS, REACHES, REACHES_CTE, SAME_CONFIG, _base, _hubs, _step

HUBS = f"SELECT DISTINCT source_id FROM {LINKS}"
NONE = "SELECT 1 WHERE false"
NONE_PAIRS = "SELECT 1, 1 WHERE false"
# (the rules stated in order, the position of the one dropped, {table: the oracle's SQL over the facts as
# they stand after the outside write; None: the rows the table held at the drop}).
CASES = {
    "the only rule, a relationship's": ([_base], 0, {REACHES: NONE_PAIRS, "hub": NONE}),
    "the recursive one of two": ([_base, _step], 1, {REACHES: f"SELECT * FROM {LINKS}", "hub": NONE}),
    "the base one of two": ([_base, _step], 0, {REACHES: NONE_PAIRS, "hub": NONE}),
    "the one beside an unrelated rule": ([_hubs, _step, _base], 1, {REACHES: f"SELECT * FROM {LINKS}", "hub": HUBS}),
    "the only rule, creating entities": ([_hubs], 0, {REACHES: NONE_PAIRS, "hub": NONE}),
    "the entities' rule beside the closure": ([_base, _step, _hubs], 2, {REACHES: REACHES_CTE, "hub": NONE}),
}
# Who evaluates after the drop: the model's connection, or a second connection to the file.
EVALUATORS = ["model's connection", "second connection"]


def _model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("dropped", db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    Hub = m.Concept("Hub", identify_by={"id": Integer})
    m.define(*[Node.new(id=i) for i in range(1, 6)])
    m.con.execute(f"INSERT INTO {LINKS} VALUES (1, 2), (2, 3)")
    return m, Node, Hub


@pytest.mark.parametrize("dropped_by", ["Model.drop_rule", "drop_rule"])
@pytest.mark.parametrize("evaluator", EVALUATORS)
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_a_plain_sql_evaluation_after_a_drop_runs_the_rules_the_model_keeps(
        sovra_extension_path, tmp_path, monkeypatch, case, evaluator, dropped_by):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    rules, position, oracles = CASES[case]
    path = str(tmp_path / "dropped.db")
    m, Node, Hub = _model(path)
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    for state in rules:
        state(m, Node, Hub, x, y, z)
    # Every rule evaluated once: the relation holds what they derive.
    assert sorted(m.where(x.reaches(y)).select(x.id, y.id).to_df().itertuples(index=False, name=None)) == sorted(
        m.con.raw_connection.execute(REACHES_CTE if _step in rules else f"SELECT * FROM {LINKS}").fetchall()
        if _base in rules else [])
    held = {table: sorted(m.con.raw_connection.execute(f"SELECT * FROM {table}").fetchall()) for table in oracles}
    if dropped_by == "drop_rule":
        drop_rule(m, m.datalog_rules[position])
    else:
        m.drop_rule(m.datalog_rules[position])
    assert len(m.datalog_rules) == len(rules) - 1

    # A write past the model that every rule stated would derive from.
    outside = duckdb.connect(path, config=SAME_CONFIG)
    outside.execute(f"INSERT INTO {LINKS} VALUES (3, 4), (4, 5)")
    expected = {table: held[table] if sql is None else sorted(outside.execute(sql).fetchall())
                for table, sql in oracles.items()}

    def stored(con):
        return {table: sorted(con.execute(f"SELECT * FROM {table}").fetchall()) for table in oracles}

    evaluating = m.con if evaluator == "model's connection" else outside
    evaluating.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
    assert stored(outside) == expected
    # A second plain evaluation changes nothing.
    evaluating.execute("SELECT sovra_evaluate_datalog_rules()").fetchall()
    assert stored(outside) == expected
    outside.close()
    m.close()

    plain = duckdb.connect(path)
    try:
        assert stored(plain) == expected
    finally:
        plain.close()


def test_the_engine_holds_the_rules_the_model_keeps_after_each_drop(sovra_extension_path, tmp_path, monkeypatch):
    """Down to none: each drop leaves the engine with the other rules, as many as the model keeps."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, Node, Hub = _model(str(tmp_path / "each.db"))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    for state in (_base, _step, _hubs):
        state(m, Node, Hub, x, y, z)
    m.where(x.reaches(y)).select(x.id).to_df()
    plain = m.con.raw_connection.cursor()
    while m.datalog_rules:
        m.drop_rule(m.datalog_rules[0])
        held = {name for (name,) in plain.execute("SELECT DISTINCT rule_name FROM sovra_datalog_dependencies()").fetchall()}
        assert len(held) == len(m.datalog_rules)
    plain.close()
    m.close()
