"""The model's define() end to end: computed properties written into their columns,
refusals where a rule is stated, the pending-rule flush and its error modes, view
concepts, and rules that need the Datalog compiler."""

import importlib.util
import types

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from kelvo_duckdb.model import Model
from kelvo_duckdb.model_rules import RuleBuilder
from kelvo_duckdb.bodiless_heads import _standing_rule_sources
from kelvo_duckdb.pending_rules import _describe_rule_builder
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

_DATALOG = "kelvo_duckdb.compiler.datalog_compiler"
_OVERFLOWING = 9223372036854775807  # times any age overflows INT64 when the rule is applied


@pytest.fixture
def w(sovra_extension_path):
    m = Model("model_rules")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}", column_name="age_col")
    Person.score = m.Property(f"{Person} has score {Integer}", column_name="score_col")
    Person.bonus = m.Property(f"{Person} has bonus {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.weight = m.Property(f"{Person} has weight {Float}")
    Seat = m.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    Seat.price = m.Property(f"{Seat} has price {Integer}")
    Seat.total = m.Property(f"{Seat} has total {Integer}")
    Thing = m.Concept("Thing")
    Thing.w = m.Property(f"{Thing} has w {Integer}")
    Thing.w2 = m.Property(f"{Thing} has w2 {Integer}")
    Dept = m.Concept("Dept", identify_by={"code": String})
    Dept.size = m.Property(f"{Dept} has size {Integer}")
    # A stale score everywhere: the computed write must replace every row's value.
    m.con.execute(
        "INSERT INTO person (pid, age_col, score_col, name, weight) VALUES "
        "(1, 30, 99, 'ann', 60.5), (2, 45, 99, 'bob', 80.0), (3, NULL, 99, 'cy', NULL), (4, 12, 99, NULL, 41.0)"
    )
    m.con.execute("INSERT INTO seat (row, num, price) VALUES (1, 1, 5), (1, 2, 6), (2, 1, 7)")
    m.con.execute("INSERT INTO thing (id, w) VALUES ('t1', 1), ('t2', 2)")
    m.con.execute("INSERT INTO dept (code, size) VALUES ('a', 3)")
    return types.SimpleNamespace(m=m, Person=Person, Seat=Seat, Thing=Thing, Dept=Dept)


def _rows(m, sql):
    return m.con.execute(sql).fetchall()


# --- computed properties -----------------------------------------------------------------

COMPUTED = {
    # name: (rule builder, SQL of the stored result, hand-written SQL of the expected rows)
    "arithmetic over a named column": (
        lambda w: w.Person.score(w.Person.age * 2),
        "SELECT pid, score_col FROM person ORDER BY pid",
        "SELECT pid, age_col * 2 FROM person ORDER BY pid",
    ),
    "through an alias of the concept": (
        lambda w: (lambda p: p.score(p.age + 1))(w.Person.ref("p")),
        "SELECT pid, score_col FROM person ORDER BY pid",
        "SELECT pid, age_col + 1 FROM person ORDER BY pid",
    ),
    "written as an equality": (
        lambda w: w.Person.score == w.Person.age - 10,
        "SELECT pid, score_col FROM person ORDER BY pid",
        "SELECT pid, age_col - 10 FROM person ORDER BY pid",
    ),
    "a constant": (
        lambda w: w.Person.score(7),
        "SELECT pid, score_col FROM person ORDER BY pid",
        "SELECT pid, 7 FROM person ORDER BY pid",
    ),
    "from another computed property": (
        lambda w: w.Person.bonus(w.Person.score + 1),
        "SELECT pid, bonus FROM person ORDER BY pid",
        "SELECT pid, age_col * 3 + 1 FROM person ORDER BY pid",
    ),
    "two key columns": (
        lambda w: w.Seat.total(w.Seat.price * w.Seat.row),
        "SELECT row, num, total FROM seat ORDER BY row, num",
        "SELECT row, num, price * row FROM seat ORDER BY row, num",
    ),
    "a concept keyed by its generated id": (
        lambda w: w.Thing.w2(w.Thing.w + 10),
        "SELECT id, w2 FROM thing ORDER BY id",
        "SELECT id, w + 10 FROM thing ORDER BY id",
    ),
}


@pytest.mark.parametrize("make, stored_sql, expected_sql", COMPUTED.values(), ids=list(COMPUTED))
def test_computed_property_writes_every_row(w, make, stored_sql, expected_sql):
    if make is COMPUTED["from another computed property"][0]:
        w.m.define(w.Person.score(w.Person.age * 3))
    rule = make(w)
    assert isinstance(w.m.define(rule), RuleBuilder)
    assert w.m.flush_pending_rules() is None and w.m._pending_rules == []
    assert _rows(w.m, stored_sql) == _rows(w.m, expected_sql)


def test_computed_property_reads_back_under_its_name(w):
    w.m.define(w.Person.score(w.Person.age * 2))
    got = w.m.select(w.Person.pid, w.Person.score).to_df().sort_values("pid").reset_index(drop=True)
    expected = w.m.con.execute(
        "SELECT pid, age_col * 2 AS score FROM person ORDER BY pid"
    ).df()
    assert list(got.columns) == ["pid", "score"]
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    only = w.m.select(w.Person.score.alias("s")).to_df()
    assert sorted(only["s"].dropna().tolist()) == [24, 60, 90]


def test_constant_replaces_an_earlier_definition(w):
    w.m.define(w.Person.score(w.Person.age * 2))
    w.m.flush_pending_rules()
    w.m.define(w.Person.score(5))
    got = w.m.select(w.Person.pid, w.Person.score).to_df()
    assert set(got["score"]) == {5} and len(got) == 4
    assert w.Person.score.prop_obj.definition is None


# --- refused where they are stated ----------------------------------------------------------

REFUSED = {
    "reads itself": (
        lambda w: w.Person.age(w.Person.age + 1),
        r"^model\.define\(age\(\.\.\.\)\) computes Person\.age from its own value",
    ),
    "reads itself through another definition": (
        lambda w: (
            w.m.define(w.Person.bonus(w.Person.score * 2)),
            w.m.flush_pending_rules(),
            w.Person.score(w.Person.bonus + 1),
        )[-1],
        r"^model\.define\(score\(\.\.\.\)\) computes Person\.score from its own value",
    ),
    "reads another concept": (
        lambda w: w.Dept.size(w.Person.age),
        r"^model\.define\(size\(\.\.\.\)\) with no \.where\(\.\.\.\) can't compute a value that references a different concept",
    ),
    "an aggregate over an embedded query": (
        lambda w: w.Person.score(agg.sum(w.m.where(w.Person.age > 20).select(w.Person.age))),
        r"^model\.define\(score\(\.\.\.\)\) with no \.where\(\.\.\.\) can't compute a value from an aggregate "
        r"over an embedded query \(sum\(<query>\)\)\. Nothing was queued; state it as a rule over Person instead: "
        r"model\.where\(Person\)\.define\(Person\.score\(<the same value>\)\)\.$",
    ),
    "one per() key computed with": (
        lambda w: w.Person.score(w.Person.age + agg.max(w.m.select(w.Person.age)).per(w.Person)),
        r"^model\.define\(score\(\.\.\.\)\) with no \.where\(\.\.\.\) can't compute a value from an aggregate "
        r"over an embedded query \(max\(<query>\)\)",
    ),
}


@pytest.mark.parametrize("make, message", REFUSED.values(), ids=list(REFUSED))
def test_unusable_computed_properties_are_refused_when_stated(w, make, message):
    rule = make(w)
    queued = list(w.m._pending_rules)
    before = _rows(w.m, "SELECT * FROM person ORDER BY pid")
    with pytest.raises(ValueError, match=message):
        w.m.define(rule)
    assert w.m._pending_rules == queued
    assert w.Person.age.prop_obj.definition is None
    # Later statements are not held up by the refused rule.
    assert w.m.flush_pending_rules() is None
    assert _rows(w.m, "SELECT * FROM person ORDER BY pid") == before
    assert len(w.m.select(w.Person.pid).to_df()) == 4


@pytest.mark.parametrize("value, expected_sql", [
    pytest.param(lambda w: (lambda p: agg.sum(w.m.where(p.age > 20).select(p.age)))(w.Person.ref()),
                 "SELECT pid, (SELECT sum(age_col) FROM person WHERE age_col > 20) FROM person", id="sum-of-its-own-rows"),
    pytest.param(lambda w: agg.count(w.m.where(w.Person.age > 20).select(w.Person)),
                 "SELECT pid, CASE WHEN age_col > 20 THEN 1 ELSE 0 END FROM person", id="count-of-the-row's-own-query"),
    pytest.param(lambda w: w.Person.pid * 100 + agg.max(w.m.select(w.Person.age)).per(w.Person),
                 "SELECT pid, pid * 100 + (SELECT max(age_col) FROM person) FROM person", id="max-per-the-concept"),
])
def test_the_rule_a_refused_aggregate_over_a_query_advises_derives_it(w, value, expected_sql):
    """The rule over the concept that the refusal of a computed aggregate over an embedded query advises
    derives it for every entity, a bare concept inside the query without per() keys being the row's own as in
    a query; again after a write through ``m.con``."""
    with pytest.raises(ValueError, match="state it as a rule over Person instead"):
        w.m.define(w.Person.score(value(w)))
    w.m.where(w.Person).define(w.Person.score(value(w)))
    for write in (None, "UPDATE person SET age_col = 50 WHERE pid = 3"):
        if write is not None:
            w.m.con.execute(write)
        got = w.m.select(w.Person.pid, w.Person.score).to_df()
        want = _rows(w.m, f"SELECT * FROM ({expected_sql}) AS v(pid, score) WHERE score IS NOT NULL ORDER BY pid")
        assert sorted(tuple(r) for r in got.dropna().astype(int).itertuples(index=False)) == want


# --- the pending-rule flush -------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, oks, left",
    [("collect", [True, False, True], ["bad"]), ("skip", [True, False, True], [])],
)
def test_collecting_modes_attempt_every_rule(w, mode, oks, left):
    rules = {
        "first": w.m.define(w.Person.score(w.Person.age + 1)),
        "bad": w.m.define(w.Person.bonus(w.Person.age * _OVERFLOWING)),
        "last": w.m.define(w.Seat.total(w.Seat.price + 1)),
    }
    results = w.m.flush_pending_rules(mode)
    assert [r.rule for r in results] == list(rules.values()) and [r.ok for r in results] == oks
    assert isinstance(results[1].error, duckdb.OutOfRangeException) and results[1].description == "Person.bonus"
    assert w.m._pending_rules == [rules[name] for name in left]
    w.m._pending_rules[:] = []
    assert _rows(w.m, "SELECT pid, score_col FROM person ORDER BY pid") == _rows(
        w.m, "SELECT pid, age_col + 1 FROM person ORDER BY pid"
    )
    assert _rows(w.m, "SELECT sum(total) FROM seat") == [(21,)]


def test_raise_mode_reports_the_rule_once_and_keeps_the_rest(w, logged):
    first = w.m.define(w.Person.score(w.Person.age + 1))
    bad = w.m.define(w.Person.bonus(w.Person.age * _OVERFLOWING))
    last = w.m.define(w.Seat.total(w.Seat.price + 1))
    with pytest.raises(duckdb.OutOfRangeException) as err:
        w.m.flush_pending_rules()
    assert "The pending rule Person.bonus" in "".join(err.value.__notes__)
    assert "--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: bonus\nSQL: UPDATE" in logged()
    assert w.m._pending_rules == [last] and first not in w.m._pending_rules and bad not in w.m._pending_rules
    # The failed rule defines nothing: queries read the stored (untouched) column.
    assert w.Person.bonus.prop_obj.definition is None
    assert w.m.flush_pending_rules() is None and _rows(w.m, "SELECT sum(total) FROM seat") == [(21,)]


@pytest.mark.parametrize("through_proxy", [False, True], ids=["query", "statement"])
def test_a_failing_rule_stops_only_the_next_statement(w, through_proxy):
    w.m.define(w.Person.bonus(w.Person.age * _OVERFLOWING))
    if through_proxy:
        with pytest.raises(RuntimeError, match="^settling the model's rules before a statement failed") as err:
            _rows(w.m, "SELECT 1")
        error = err.value.__cause__
    else:
        with pytest.raises(duckdb.OutOfRangeException) as err:
            w.m.select(w.Person.pid).to_df()
        error = err.value
    assert "The pending rule Person.bonus" in "".join(error.__notes__)
    assert len(w.m.select(w.Person.pid).to_df()) == 4
    assert _rows(w.m, "SELECT count(*) FROM person WHERE bonus IS NULL") == [(4,)]


@pytest.mark.parametrize("mode", ["warn", "", None, "Collect"])
def test_unknown_flush_modes_are_refused(w, mode):
    rule = w.m.define(w.Person.score(w.Person.age + 1))
    with pytest.raises(ValueError, match=r"^flush_pending_rules\(on_error=.*\) takes one of 'raise', 'collect' or 'skip'"):
        w.m.flush_pending_rules(mode)
    assert w.m._pending_rules == [rule]


@pytest.mark.parametrize("mode, empty", [("raise", None), ("collect", []), ("skip", [])])
def test_flushing_an_empty_queue(w, mode, empty):
    assert w.m.flush_pending_rules(mode) == empty
    from kelvo_duckdb.pending_rules import flush_pending_rules
    from kelvo_duckdb.model_state import ModelState

    bare = types.SimpleNamespace(state=ModelState())

    assert flush_pending_rules(bare, mode) == empty


def test_rule_labels(w):
    m = w.m
    cases = [
        (RuleBuilder(m, (w.Person.score(w.Person.age + 1),)), "Person.score"),
        (RuleBuilder(m, (w.Person.new(pid=w.Seat.row, age=3),)), "Person.new(pid=..., age=...)"),
    ]
    empty = RuleBuilder(m, ())
    m._pending_rules[:] = []
    assert [_describe_rule_builder(rb) for rb, _ in cases] == [label for _, label in cases]
    assert _describe_rule_builder(empty) == repr(empty)


# --- define(): which case an argument list takes -------------------------------------------


def test_facts_load_at_once_and_heads_wait(w):
    assert w.m.define() is w.m and w.m._pending_rules == []
    assert w.m.define(w.Person.new(pid=9, age=1)) is w.m
    assert _rows(w.m, "SELECT age_col FROM person WHERE pid = 9") == [(1,)]
    pending = w.m.define(w.Person.new(pid=10, age=2), w.Seat.new(row=5, num=5, price=w.Person.age))
    assert isinstance(pending, RuleBuilder) and w.m._pending_rules == [pending]
    assert pending.consequences[0]._properties == {"pid": 10, "age": 2} and len(pending.consequences) == 2


STANDING = {
    # name: (consequence builder, names of the concepts it reads)
    "field from another concept's property": (lambda w: w.Seat.new(row=w.Person.pid, num=1), ["Person"]),
    "same concept twice and a second one": (
        lambda w: w.Seat.new(row=w.Person.pid, num=w.Person.age, price=w.Thing.w), ["Person", "Thing"]
    ),
    "the head's own property": (lambda w: w.Seat.new(row=w.Seat.num, num=1), []),
    "a looked-up reference": (lambda w: w.Seat.new(row=w.Person.lookup(pid=1).age, num=1), []),
    "an expression over another concept": (lambda w: w.Seat.new(row=w.Person.pid + 1, num=1), []),
    "a whole concept": (lambda w: w.Seat.new(row=1, num=w.Thing), ["Thing"]),
    "literals only": (lambda w: w.Seat.new(row=1, num=1), []),
    "a property call": (lambda w: w.Seat.total(w.Person.age), []),
}


@pytest.mark.parametrize("make, names", STANDING.values(), ids=list(STANDING))
def test_standing_rule_sources(w, make, names):
    assert [c._concept_name for c in _standing_rule_sources((make(w),))] == names
    assert _standing_rule_sources((make(w), make(w))) == []


# --- view concepts ------------------------------------------------------------------------


def test_view_concept_queries_like_a_table(w):
    Heavy = w.m.Concept("Heavy")
    p = w.Person
    assert w.m.define(
        Heavy,
        w.m.where(p.weight > 50).select(p.name.alias("who"), p.age, p.weight, (p.age * 2).alias("dbl"), p.age + 1),
    ) is w.m
    types_ = {name: str(Heavy.properties[name].target_type) for name in ("who", "age", "weight", "dbl")}
    assert types_ == {
        "who": "{Primitive:String}", "age": "{Primitive:Integer}", "weight": "{Primitive:Float}",
        "dbl": "{Primitive:Integer}",
    }
    assert len(Heavy.properties) == 4  # the unnamed projection declares nothing
    got = w.m.where(Heavy.dbl > 10).select(Heavy.who, Heavy.weight, Heavy.dbl).to_df()
    expected = w.m.con.execute(
        "SELECT name AS who, weight, age_col * 2 AS dbl FROM person WHERE weight > 50 AND age_col * 2 > 10"
    ).df()
    key = ["who"]
    pd.testing.assert_frame_equal(
        got.sort_values(key).reset_index(drop=True), expected.sort_values(key).reset_index(drop=True), check_dtype=False
    )
    assert "Heavy" in w.m.views and _rows(w.m, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'heavy'") == [(0,)]

    # A second definition replaces the first, and a full resync registers it again.
    w.m.define(Heavy, w.m.where(p.weight > 70).select(p.name.alias("who")))
    assert list(w.m.select(Heavy.who).to_df()["who"]) == ["bob"] and list(w.m.views) == ["Heavy"]
    sync_catalog_to_cpp(w.m, force=True)
    assert list(w.m.select(Heavy.who).to_df()["who"]) == ["bob"]


IDENTIFIED_VIEWS = {
    # name: (identify_by of the view concept, the view's projections, the hand SQL of its rows)
    "a key under an alias": (
        {"who": String}, lambda p: (p.name.alias("who"), p.age), "SELECT name AS who, age_col AS age FROM person"),
    "a key named as the property it reads": (
        {"name": String}, lambda p: (p.name, p.age), "SELECT name, age_col AS age FROM person"),
    "a composite key": (
        {"who": String, "age": Integer}, lambda p: (p.name.alias("who"), p.age),
        "SELECT name AS who, age_col AS age FROM person"),
}


@pytest.mark.parametrize("identify_by, projections, hand", IDENTIFIED_VIEWS.values(), ids=list(IDENTIFIED_VIEWS))
def test_a_view_of_an_identified_concept_has_its_keys_checked_over_its_rows(w, identify_by, projections, hand):
    Dear = w.m.Concept("Dear", identify_by=identify_by)
    p = w.Person
    w.m.define(Dear, w.m.where(p.weight > 50).select(*projections(p)))
    columns = [name for name in Dear.properties]
    hand += " WHERE weight > 50 ORDER BY ALL"

    def answers():
        got = w.m.select(*(getattr(Dear, c) for c in columns)).to_df()
        assert sorted(map(tuple, got[columns].values.tolist())) == _rows(w.m, hand)
        seats = w.m.select(w.Seat.row, w.Seat.num, w.Seat.price).to_df()
        assert sorted(map(tuple, seats.values.tolist())) == _rows(w.m, "SELECT row, num, price FROM seat ORDER BY ALL")

    answers()
    # A person the view gives under keys it already gives: two rows are one Dear entity.
    w.m.con.execute("INSERT INTO person (pid, age_col, name, weight) VALUES (9, 30, 'ann', 70.0)")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Dear'$"):
        w.m.select(w.Seat.row).to_df()
    w.m.con.execute("DELETE FROM person WHERE pid = 9")
    answers()


def test_a_view_that_gives_no_column_for_an_identity_key_is_refused_and_changes_nothing(w):
    Dear = w.m.Concept("Dear", identify_by={"code": String, "who": String})
    Dear.seen = w.m.Property(f"{Dear} has seen {Integer}")
    w.m.con.execute("INSERT INTO dear (code, who) VALUES ('a', 'x')")
    w.m.con.execute("DELETE FROM dear")
    tables = "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'dear'"
    declared = dict(Dear.properties)
    with pytest.raises(ValueError, match=(
            r"^define\(Dear, query\): Dear is identified by 'code', 'who' \(identify_by\), but the query gives no "
            r"column 'code', so the view's rows could not be told apart as Dear entities\. Nothing was changed; "
            r"project each key under its name \(select\(\.\.\., expr\.alias\('code'\)\)\)")):
        w.m.define(Dear, w.m.select(w.Person.name.alias("who"), w.Person.age))
    assert "Dear" not in w.m.views and Dear.properties == declared and _rows(w.m, tables) == [(1,)]
    # The concept is still the table it was, and every statement runs.
    w.m.con.execute("INSERT INTO dear (code, who, seen) VALUES ('a', 'x', 1), ('b', 'x', 2)")
    got = w.m.select(Dear.code, Dear.who, Dear.seen).to_df()
    assert sorted(map(tuple, got.values.tolist())) == _rows(w.m, "SELECT code, who, seen FROM dear ORDER BY ALL")
    names = w.m.select(w.Person.name).to_df()
    assert sorted(names["name"].dropna()) == [r[0] for r in _rows(w.m, "SELECT name FROM person WHERE name IS NOT NULL ORDER BY 1")]


def test_a_view_never_replaces_a_table_holding_rows(w):
    before = _rows(w.m, "SELECT * FROM dept")
    with pytest.raises(ValueError, match=r"^define\(Dept, query\): the table 'dept' of Dept holds rows"):
        w.m.define(w.Dept, w.m.select(w.Person.name.alias("label")))
    assert _rows(w.m, "SELECT * FROM dept") == before
    assert "label" not in w.Dept.properties and "Dept" not in w.m.views


def test_a_view_whose_query_fails_to_compile_changes_nothing(w):
    Empty = w.m.Concept("EmptyView")
    w.m.define(Empty, w.m.select(w.Person.name.alias("who")))
    kept = w.m.views["EmptyView"]
    with pytest.raises(Exception):
        w.m.define(Empty, w.m.select(w.Person.name.alias("other"), w.Dept.code))
    assert w.m.views["EmptyView"] == kept and "other" not in Empty.properties
    setting = _rows(w.m, "SELECT current_setting('sovra_no_asserted_key_elimination')")
    assert setting == [(False,)]


# --- rules that need the Datalog compiler ----------------------------------------------------

without_datalog = pytest.mark.skipif(
    importlib.util.find_spec(_DATALOG) is not None, reason="checks the refusal while the Datalog compiler is absent"
)


@without_datalog
def test_rules_with_a_body_are_refused_clearly_without_the_datalog_compiler(w):
    message = r"needs the Datalog compiler \(kelvo_duckdb\.compiler\.datalog_compiler\); this build does not include it yet\. Nothing was registered\."
    builder = w.m.define(w.Person.score(w.Person.age + 1))
    with pytest.raises(NotImplementedError, match=r"^where\(\.\.\.\)\.define\(\.\.\.\) states a rule, which " + message):
        builder.where(w.Person.age > 20)
    # The head is not left to be applied later without the body it was given.
    assert w.m._pending_rules == [] and w.m.datalog_rules == []
    with pytest.raises(NotImplementedError, match=r"^define_facts\(\.\.\.\) states a rule"):
        w.m.define_facts(w.Seat.new(row=9, num=9))
    assert w.m.datalog_rules == []
    standing = w.m.define(w.Seat.new(row=w.Person.pid, num=1))
    (result,) = w.m.flush_pending_rules("skip")
    assert result.rule is standing and isinstance(result.error, NotImplementedError)
    assert "a standing rule" in str(result.error) and _rows(w.m, "SELECT count(*) FROM seat") == [(3,)]
