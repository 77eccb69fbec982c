"""Settling programs whose rules depend on each other: standing rules, bodiless
rules and requirements over what they derive, run against a real database.

Every program here is stated through the public API; the derived rows are
checked against hand-written SQL over the base table, and the rounds of the
settle are read from the calls it makes of the two rule mechanisms (both run
for real; the trace only records them).
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.compiler import datalog_compiler
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def m(sovra_extension_path, monkeypatch):
    """Nodes 0..5 and the concepts the programs below derive."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model("settle")
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.level = model.Property(f"{Node} has level {Integer}")
    Node.score = model.Property(f"{Node} has score {Integer}")
    Node.paths = model.Property(f"{Node} has paths {Integer}")
    for name in ("Big", "Tag", "Flag", "Hot"):
        model.Concept(name, identify_by={"id": Integer})
    model.con.execute("INSERT INTO node (id) SELECT range FROM range(6)")
    model.con.execute("SELECT 1").fetchall()
    yield model
    model.con.close()


@pytest.fixture
def trace(m, monkeypatch):
    """The settle's calls of the rule mechanisms on ``m``, in order: 'eval', 'per-component' and 'flush'.

    Calls for other models are not recorded: a model an earlier test dropped writes its queued
    facts when it is collected, which may be in the middle of this test.
    """
    calls = []
    inside = []

    def record(name, real):
        def spy(model, *args, **kwargs):
            if model is not m:
                return real(model, *args, **kwargs)
            if not inside:
                calls.append(name)
            inside.append(name)
            try:
                return real(model, *args, **kwargs)
            finally:
                inside.pop()

        return spy

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules",
                        record("eval", datalog_compiler.evaluate_datalog_rules))
    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules_incremental",
                        record("per-component", datalog_compiler.evaluate_datalog_rules_incremental))
    monkeypatch.setattr(Model, "flush_pending_rules", record("flush", Model.flush_pending_rules))
    return calls


def c(m, name):
    return m.concept_index[name]


def ids(m, sql):
    """First column of ``sql``, read past the connection's settle so nothing is evaluated first."""
    return [r[0] for r in m.con.thread_connection().execute(sql).fetchall()]


def chain_program(m):
    """A standing rule fills Big; a bodiless rule creates Tag from Big; a later rule reads Tag."""
    Node, Big, Tag, Flag = (c(m, n) for n in ("Node", "Big", "Tag", "Flag"))
    n, t = Node.ref("n"), Tag.ref("t")
    m.where(n.id > 1).define(Big.new(id=n.id))
    bodiless = m.define(Tag.new(id=Big.id))
    m.where(t.id > 3).define(Flag.new(id=t.id))
    return bodiless


CHAIN_ORACLE = {
    "big": "SELECT id FROM node WHERE id > 1 ORDER BY id",
    "tag": "SELECT id FROM node WHERE id > 1 ORDER BY id",
    "flag": "SELECT id FROM node WHERE id > 1 AND id > 3 ORDER BY id",
}


def assert_chain_rows(m):
    for table, oracle in CHAIN_ORACLE.items():
        assert ids(m, f"SELECT id FROM {table} ORDER BY id") == ids(m, oracle), table


# --- programs whose rules depend on each other -------------------------------------------


# Round one evaluates the standing rules and then flushes the bodiless rule (which
# sees Big's rows); round two evaluates again, now with the rule reading Tag; round
# three finds nothing left ("collect" keeps the rules stale, so there it is the
# attempted-with-nothing-pending stop that ends the call).
@pytest.mark.parametrize(
    "mode, rounds",
    [
        ("raise", ["eval", "flush", "eval"]),
        ("collect", ["per-component", "flush", "per-component"]),
        ("skip", ["per-component", "flush", "per-component"]),
    ],
)
def test_a_chain_of_dependent_rules_settles_in_three_rounds(m, trace, mode, rounds):
    bodiless = chain_program(m)
    stated = list(m.datalog_rules)
    results = m.flush_and_evaluate(mode)
    assert trace == rounds
    assert_chain_rows(m)
    assert m._pending_rules == []
    # "collect" leaves the rules stale for the next settle to evaluate again.
    assert m.datalog_dirty is (mode == "collect")
    if mode == "raise":
        assert results is None
        return
    # One result per rule object, at its first attempt, with its latest outcome: the two
    # standing rules, the bodiless rule, and the standing rule it became when flushed.
    became = [r for r in m.datalog_rules if all(r is not s for s in stated)]
    assert len(became) == 1
    assert {id(r.rule) for r in results[:2]} == {id(r) for r in stated}
    assert results[2].rule is bodiless and results[3].rule is became[0] and len(results) == 4
    assert results[2].description == "Tag.new(id=...)"
    assert all(r.ok and r.error is None for r in results)


def test_a_query_settles_the_chain_before_it_runs(m, trace):
    chain_program(m)
    Flag = c(m, "Flag")
    got = sorted(m.select(Flag.id).to_df()["id"].tolist())
    assert got == ids(m, CHAIN_ORACLE["flag"])
    assert trace[:3] == ["eval", "flush", "eval"] and "flush" not in trace[3:]
    assert_chain_rows(m)


def computed_program(m, limit):
    """A standing rule derives level; a bodiless rule computes score from it; a rule and a
    requirement read score."""
    Node, Hot = c(m, "Node"), c(m, "Hot")
    n, h = Node.ref("n"), Node.ref("h")
    m.where(n.id >= 2).define(n.level(n.id * 10))
    m.define(Node.score(Node.level + 1))
    m.where(h.score > 35).define(Hot.new(id=h.id))
    m.require(Node.score < limit, "small")


@pytest.mark.parametrize("limit, violated", [(45, True), (52, False)])
def test_a_computed_property_feeds_a_rule_and_a_requirement(m, trace, limit, violated):
    computed_program(m, limit)
    Node = c(m, "Node")
    query = m.select(Node.id, Node.score)
    if violated:
        with pytest.raises(ValueError) as err:
            query.to_df()
        assert str(err.value) == "Requirement 'small' violated"
    else:
        assert len(query.to_df()) == 6
    assert trace[:3] == ["eval", "flush", "eval"]
    # The score was computed after level was derived, never from a still empty column.
    stored = m.con.execute("SELECT id, level, score FROM node ORDER BY id").fetchall()
    expected = m.con.execute(
        "SELECT id, CASE WHEN id >= 2 THEN id * 10 END, CASE WHEN id >= 2 THEN id * 10 + 1 END "
        "FROM node ORDER BY id"
    ).fetchall()
    assert stored == expected
    assert ids(m, "SELECT id FROM hot ORDER BY id") == ids(m, "SELECT id FROM node WHERE id >= 2 AND id * 10 + 1 > 35 ORDER BY id")
    over = m.con.execute(f"SELECT count(*) FROM node WHERE NOT (id * 10 + 1 < {limit}) AND id >= 2").fetchone()[0]
    assert (over > 0) is violated


# --- stopping and warning ----------------------------------------------------------------


def test_rules_left_stale_by_the_evaluation_stop_the_loop_at_once(m, trace):
    chain_program(m)
    del m._pending_rules[:]
    m.auto_evaluate_rules = False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.flush_and_evaluate() is None
    # The evaluation declined and cleared nothing: no second round, no warning.
    assert trace == ["eval"] and m.datalog_dirty is True
    assert ids(m, "SELECT id FROM big") == []
    m.auto_evaluate_rules = True
    m.flush_and_evaluate()
    assert_chain_rows_without_tag(m)


def assert_chain_rows_without_tag(m):
    assert ids(m, "SELECT id FROM big ORDER BY id") == ids(m, CHAIN_ORACLE["big"])
    assert ids(m, "SELECT id FROM flag") == []


_OVERFLOWING = 9223372036854775807


@pytest.mark.parametrize("mode, stays_queued", [("collect", True), ("skip", False)])
def test_a_bodiless_rule_that_only_fails_is_attempted_once(m, trace, mode, stays_queued):
    Node = c(m, "Node")
    bad = m.define(Node.score(Node.id * _OVERFLOWING + 1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        results = m.flush_and_evaluate(mode)
    assert trace == ["flush"]
    assert [(r.rule, r.ok) for r in results] == [(bad, False)]
    assert isinstance(results[0].error, duckdb.OutOfRangeException)
    assert (m._pending_rules == [bad]) is stays_queued
    del m._pending_rules[:]


def failing_program(m, big_first=False):
    """Level is seeded on node 0 and counted from itself: aggregation inside recursion; returns the
    counting rule. A rule that derives Big is stated after them, or before them with ``big_first``."""
    Node = c(m, "Node")
    n, p = Node.ref("n"), Node.ref("p")
    if big_first:
        m.where(n.id > 1).define(c(m, "Big").new(id=n.id))
    m.where(n.id == 0).define(n.paths(1))
    m.where(p.id < n.id).define(n.paths(agg.count(p.paths)))
    counting = m.datalog_rules[-1]
    if not big_first:
        m.where(n.id > 1).define(c(m, "Big").new(id=n.id))
    return counting


NON_STRATIFIABLE = (
    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
    "property/relationship 'paths' (recursion cycle: paths -> paths), in the rule "
    "where((p.id < n.id)).define(n.paths(count(p.paths))) (model.datalog_rules[1]). "
)


@pytest.mark.parametrize("mode", ["collect", "skip"])
def test_a_failing_component_is_reported_and_the_rest_is_derived(m, trace, mode):
    failing_program(m)
    rules = list(m.datalog_rules)
    results = m.flush_and_evaluate(mode)
    assert trace == ["per-component"]
    outcome = {id(r.rule): r for r in results}
    assert len(results) == 3 and set(outcome) == {id(r) for r in rules}
    assert outcome[id(rules[2])].ok is True
    for failed in rules[:2]:
        assert outcome[id(failed)].ok is False and str(outcome[id(failed)].error).startswith(NON_STRATIFIABLE)
    assert ids(m, "SELECT id FROM big ORDER BY id") == ids(m, CHAIN_ORACLE["big"])
    if mode == "skip":
        assert list(m.datalog_rules) == rules[2:] and m.datalog_dirty is False
    else:
        assert list(m.datalog_rules) == rules and m.datalog_dirty is True


@pytest.mark.parametrize("mode", ["collect", "skip"])
@pytest.mark.parametrize("big_first, place", [(False, 1), (True, 2)])
def test_a_failing_component_names_its_rule_at_its_place_in_the_models_list(m, trace, mode, big_first, place):
    """The component evaluated alone names the rule by its place in model.datalog_rules as the user holds
    it, whichever components were evaluated before it."""
    counting = failing_program(m, big_first)
    assert m.datalog_rules[place] is counting
    results = m.flush_and_evaluate(mode)
    failed = [r for r in results if not r.ok]
    assert [r.rule for r in failed if r.rule is counting] == [counting] and len(failed) == 2
    for result in failed:
        assert str(result.error).startswith(NON_STRATIFIABLE.replace("[1]", f"[{place}]")), result.error
    assert ids(m, "SELECT id FROM big ORDER BY id") == ids(m, CHAIN_ORACLE["big"])


def test_a_failing_program_fails_the_query_with_the_evaluation_text(m, trace):
    failing_program(m)
    m.rule_evaluation_on_error = "warn"
    # The settle of the check runs in raise mode: the setting only lets plain
    # statements through.
    assert m.con.execute("SELECT count(*) FROM node").fetchone()[0] == 6
    # A query of what the refused rules derive raises their refusal; one of the other rules' answers.
    with pytest.raises(ValueError) as err:
        m.select(c(m, "Node").id, c(m, "Node").paths).to_df()
    assert str(err.value).startswith(NON_STRATIFIABLE) and m.datalog_dirty is True
    b = c(m, "Big").ref()
    assert sorted(m.where(b.id >= 0).select(b.id).to_df()["id"]) == ids(m, CHAIN_ORACLE["big"])


@pytest.mark.parametrize("mode", ["raise", "collect"])
def test_work_added_while_settling_ends_with_the_warning(m, monkeypatch, mode):
    Node = c(m, "Node")
    real = Model.flush_pending_rules

    def flush_then_state_another(model, *args):
        result = real(model, *args)
        model.define(Node.score(Node.id + 1))
        return result

    monkeypatch.setattr(Model, "flush_pending_rules", flush_then_state_another)
    chain_program(m)
    with pytest.warns(RuntimeWarning, match="^sovra: rules did not settle after 10 iterations$"):
        m.flush_and_evaluate(mode)
    monkeypatch.undo()
    assert ids(m, "SELECT id FROM big ORDER BY id") == ids(m, CHAIN_ORACLE["big"])
    assert m.con.execute("SELECT count(*) FROM node WHERE score = id + 1").fetchone()[0] == 6
