"""A bad rule is refused by its own define(); a rule the data refuses holds back only what reads it.

The oracle is the tables themselves, read with plain SQL on the model's connection.
"""

import re
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import numbers, strings
from kelvo_duckdb.types import Float, Integer, String


@pytest.fixture
def staff():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("staff")
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    Dept = m.Concept("Dept", identify_by={"code": String})
    m.Property(f"{Emp} has {String:name}")
    m.Property(f"{Emp} has {Float:salary}")
    m.Property(f"{Emp} has {String:tag}")
    m.Property(f"{Dept} has {String:head}")
    reports = m.Relationship(f"{Emp} reports to {Emp}")
    m.define(Emp.new(id=1, name="a", salary=1.0), Emp.new(id=2, name="b", salary=2.0))
    m.define(reports(Emp.lookup(id=1), Emp.lookup(id=2)))
    m.con.execute("CREATE TABLE other(x INTEGER)")
    m.con.execute("INSERT INTO other VALUES (1)")
    yield m, Emp, Dept, reports
    m.close()


def _list_for_a_string(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > 0).define(e.tag(["x", "y"]))


def _two_values_for_one(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > 0).define(e.tag("x", "y"))


def _text_for_a_float(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > 0).define(e.salary("abc"))


def _unbound_reference(m, Emp, Dept, reports):
    e, other = Emp.ref(), Emp.ref()
    m.where(e.salary > 0).define(other.tag("x"))


def _unbound_relationship_end(m, Emp, Dept, reports):
    e, other = Emp.ref(), Emp.ref()
    m.where(e.salary > 0).define(reports(e, other))


def _unbound_named_reference(m, Emp, Dept, reports):
    e, other = Emp.ref("e"), Emp.ref("other")
    m.where(e.salary > 0).define(other.tag("x"))


def _unbound_named_relationship_end(m, Emp, Dept, reports):
    e, other = Emp.ref("e"), Emp.ref("other")
    m.where(e.salary > 0).define(reports(e, other))


def _unbound_reference_in_a_head_value(m, Emp, Dept, reports):
    e, other = Emp.ref("e"), Emp.ref()
    m.where(e.salary > 0).define(e.tag(other.name))


def _unbound_reference_in_a_new_entity(m, Emp, Dept, reports):
    e, other = Emp.ref("e"), Emp.ref("other")
    m.where(e.salary > 0).define(Dept.new(code="d", head=other.name))


def _unbound_concept_itself(m, Emp, Dept, reports):
    e = Emp.ref("e")
    m.where(e.salary > 0).define(Emp.tag("x"))


def _unbound_reference_with_the_body_given_after(m, Emp, Dept, reports):
    e, other = Emp.ref("e"), Emp.ref()
    m.define(other.tag("x")).where(e.salary > 0)


def _relationship_short_of_an_end(m, Emp, Dept, reports):
    e, other = Emp.ref(), Emp.ref()
    m.where(reports(e, other)).define(reports(e))


def _relationship_with_an_extra_argument(m, Emp, Dept, reports):
    e, other = Emp.ref(), Emp.ref()
    m.where(reports(e, other, e)).define(e.tag("x"))


def _value_from_an_unjoined_entity(m, Emp, Dept, reports):
    e, other = Emp.ref(), Emp.ref()
    m.where(e.salary > 0, other.salary > 0).define(e.tag(other.name))


def _value_for_a_constant_key(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > 0).define(Dept.new(code="d", head=e.name))


def _parameter_in_a_condition(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > Parameter("k")).define(e.tag("x"))


def _parameter_as_a_head_value(m, Emp, Dept, reports):
    e = Emp.ref()
    m.where(e.salary > 0).define(e.salary(e.salary * Parameter("k")))


def _parameter_in_a_body_given_after(m, Emp, Dept, reports):
    e = Emp.ref()
    m.define(e.tag("x")).where(e.salary > Parameter("k"))


@pytest.mark.parametrize("state, fragment", [
    (_parameter_in_a_condition, "a rule cannot read a parameter (Parameter(k))"),
    (_parameter_as_a_head_value, "a rule cannot read a parameter (Parameter(k))"),
    (_parameter_in_a_body_given_after, "a rule cannot read a parameter (Parameter(k))"),
    (_list_for_a_string, "holds one value per entity"),
    (_two_values_for_one, "holds one value per entity"),
    (_text_for_a_float, "declared Float"),
    # The head as written, each reference by its name (one opened without a name as Emp.ref()).
    (_unbound_reference, "the head Emp.ref().tag('x') reads a reference Emp.ref() that no condition of where(...) "
                         "mentions"),
    (_unbound_relationship_end, "the head reports_to(<first Emp.ref()>, <second Emp.ref()>) reads a reference "
                                "<second Emp.ref()> that no condition of where(...) mentions"),
    (_unbound_named_reference, "the head other.tag('x') reads the reference other (Emp.ref('other')) that no "
                               "condition of where(...) mentions"),
    (_unbound_named_relationship_end, "the head reports_to(e, other) reads the reference other"),
    (_unbound_reference_in_a_head_value, "the head e.tag(Emp.ref().name) reads a reference Emp.ref()"),
    (_unbound_reference_in_a_new_entity, "the head Dept.new(code='d', head=other.name) reads the reference other"),
    (_unbound_concept_itself, "the head Emp.tag('x') reads the concept Emp itself"),
    (_unbound_reference_with_the_body_given_after, "the head Emp.ref().tag('x') reads a reference Emp.ref()"),
    (_relationship_short_of_an_end, "takes 2 argument(s)"),
    (_relationship_with_an_extra_argument, "takes 2 argument(s)"),
    (_value_from_an_unjoined_entity, "does not tie to the key it writes"),
    (_value_for_a_constant_key, "does not tie to its key"),
])
def test_a_bad_rule_is_refused_by_its_define_and_nothing_is_kept(staff, state, fragment):
    m, Emp, Dept, reports = staff
    with pytest.raises((TypeError, ValueError), match=re.escape(fragment)) as caught:
        state(m, Emp, Dept, reports)
    # The message names the caller's expression, never a made-up reference name.
    assert "Emp_" not in str(caught.value)
    assert m.datalog_rules == []
    e = Emp.ref()
    assert sorted(map(tuple, m.where(e.id > 0).select(e.id, e.tag).to_df().itertuples(index=False))) == \
        sorted(m.con.execute("SELECT id, tag FROM emp").fetchall())
    assert m.con.execute("SELECT * FROM other").fetchall() == [(1,)]


def test_rules_of_the_same_shapes_that_are_sound_are_kept(staff):
    """A value read from an entity pinned by a condition is one value per key."""
    m, Emp, Dept, reports = staff
    e, other = Emp.ref(), Emp.ref()
    m.where(e.salary > 0, other.id == 2).define(e.tag(other.name))
    m.where(e.id == 1).define(Dept.new(code="d", head=e.name))
    assert len(m.datalog_rules) == 2
    t = Emp.ref()
    assert m.where(t.id > 0).select(t.id, t.tag).to_df().sort_values("id").values.tolist() == [[1, "b"], [2, "b"]]
    assert m.con.execute("SELECT code, head FROM dept").fetchall() == [("d", "a")]


@pytest.fixture
def refused(staff):
    """A rule that the data gives two values for one key: Emp 1 reports to two bosses."""
    m, Emp, Dept, reports = staff
    m.define(reports(Emp.lookup(id=1), Emp.lookup(id=1)))
    e, boss = Emp.ref(), Emp.ref()
    m.where(reports(e, boss)).define(e.tag(boss.name))
    return staff


def test_a_rule_the_data_refuses_fails_only_what_reads_its_results(refused):
    m, Emp, Dept, reports = refused
    # Statements and loads that read nothing the rules derive go on.
    assert m.con.execute("SELECT * FROM other").fetchall() == [(1,)]
    m.define(Dept.new(code="d1"))
    m.define(Emp.new(id=3, name="c"))
    frame = m.data(pd.DataFrame({"code": ["d2", "d3"]}))
    m.define(Dept.new(code=frame.code))
    m.con.execute("INSERT INTO other VALUES (2)")
    # A queued fact is written at the next statement, as always.
    m.define(reports(Emp.lookup(id=3), Emp.lookup(id=2)))
    assert m.con.execute("SELECT * FROM other ORDER BY x").fetchall() == [(1,), (2,)]
    assert m.con.execute("SELECT source_id, target_id FROM rel_emp_reports_to_emp ORDER BY ALL").fetchall() == \
        [(1, 1), (1, 2), (3, 2)]
    d, e = Dept.ref(), Emp.ref()
    assert sorted(m.where(d.code != "").select(d.code).to_df()["code"]) == \
        [r[0] for r in m.con.execute("SELECT code FROM dept ORDER BY code").fetchall()] == ["d1", "d2", "d3"]
    # The rows as the loads stated them (the emp table itself holds the derived column).
    assert sorted(m.where(e.id > 0).select(e.id, e.name).to_df().itertuples(index=False)) == \
        [(1, "a"), (2, "b"), (3, "c")]
    # What reads the derived property raises, naming the rule and the ways out.
    with pytest.raises(Exception) as caught:
        m.where(e.id > 0).select(e.id, e.tag).to_df()
    text = str(caught.value)
    assert "Emp.tag more than one value" in text and "model.datalog_rules[0]" in text
    assert "drop_rule" in text and "many-valued" in text
    with pytest.raises(RuntimeError, match="more than one value"):
        m.con.execute("SELECT tag FROM emp").fetchall()


def test_mending_or_dropping_the_rule_brings_the_derived_rows_back(refused):
    m, Emp, Dept, reports = refused
    with pytest.raises(RuntimeError):
        m.con.execute("SELECT tag FROM emp").fetchall()
    # A write that mends the data goes through, and the rule evaluates again.
    m.con.execute("DELETE FROM rel_emp_reports_to_emp WHERE source_id = 1 AND target_id = 1")
    e = Emp.ref()
    answer = m.where(e.id > 0).select(e.id, e.tag).to_df().sort_values("id")
    assert answer.astype(object).where(answer.notna(), None).values.tolist() == [[1, "b"], [2, None]]
    assert m.con.execute("SELECT id, tag FROM emp ORDER BY id").fetchall() == [(1, "b"), (2, None)]
    m.define(reports(Emp.lookup(id=1), Emp.lookup(id=1)))
    with pytest.raises(RuntimeError):
        m.con.execute("SELECT tag FROM emp").fetchall()
    m.drop_rule(m.datalog_rules[0])
    assert m.con.execute("SELECT id FROM emp ORDER BY id").fetchall() == [(1,), (2,)]


def _head_over_a_subtyped_concept(m, Unit):
    u = Unit.ref()
    m.where(u.size > 0).define(u.size(u.size + 1))


def _variable_bound_to_itself(m, Unit):
    u, v = Unit.ref(), Integer.ref("v")
    m.where(u.size > 0, v == v + 1).define(u.size(v))


@pytest.mark.parametrize("state", [_head_over_a_subtyped_concept, _variable_bound_to_itself],
                         ids=["a head over a concept whose subtype has a table", "a variable bound to itself"])
def test_a_rule_the_engine_does_not_register_fails_only_what_reads_its_results(staff, state):
    """Beside a good rule: what reads nothing the refused rule derives runs, the good rule's results too;
    what reads the refused rule's relation raises, naming the rule."""
    m, Emp, Dept, reports = staff
    Unit = m.Concept("Unit", identify_by={"id": Integer})
    m.Property(f"{Unit} has {Integer:size}")
    m.Concept("Squad", extends=[Unit])
    m.define(Unit.new(id=1, size=2))
    e, boss, u = Emp.ref(), Emp.ref(), Unit.ref()
    m.where(reports(e, boss)).define(e.tag(boss.name))
    state(m, Unit)
    tagged = ("SELECT e.id, b.name FROM emp e LEFT JOIN rel_emp_reports_to_emp r ON r.source_id = e.id "
              "LEFT JOIN emp b ON b.id = r.target_id ORDER BY e.id")
    for _ in range(2):
        assert m.con.execute("SELECT * FROM other").fetchall() == [(1,)]
        m.con.execute("INSERT INTO other VALUES (2)")
        m.con.execute("DELETE FROM other WHERE x = 2")
        m.define(Dept.new(code="d1"))
        d = Dept.ref()
        assert m.where(d.code != "").select(d.code).to_df()["code"].tolist() == ["d1"]
        answer = m.where(e.id > 0).select(e.id, e.tag).to_df().sort_values("id")
        assert answer.astype(object).where(answer.notna(), None).values.tolist() == \
            [list(row) for row in m.con.raw_connection.cursor().execute(tagged).fetchall()] == [[1, "b"], [2, None]]
        assert m.con.execute("SELECT id, tag FROM emp ORDER BY id").fetchall() == [(1, "b"), (2, None)]
        for read in (lambda: m.where(u.id > 0).select(u.id, u.size).to_df(),
                     lambda: m.con.execute("SELECT id, size FROM unit").fetchall()):
            with pytest.raises(Exception, match="could not be registered") as caught:
                read()
            assert "model.datalog_rules[1]" in str(caught.value)
    m.drop_rule(m.datalog_rules[1])
    assert m.con.execute("SELECT id, tag FROM emp ORDER BY id").fetchall() == m.con.execute(
        "SELECT e.id, b.name FROM emp e LEFT JOIN rel_emp_reports_to_emp r ON r.source_id = e.id "
        "LEFT JOIN emp b ON b.id = r.target_id ORDER BY e.id").fetchall() == [(1, "b"), (2, None)]


@pytest.fixture
def typed():
    """One person whose values each fit only their own column: age 10, share 2.5, name 'ann'; a badge
    concept and a relationship to Integer values, for the other roads a head value takes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("typed")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Float:share}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:score}")
    m.Property(f"{Person} has {Float:weight}")
    m.Relationship(f"{Person} has {Integer:mark}")
    Badge = m.Concept("Badge", identify_by={"id": Integer})
    m.Property(f"{Badge} has {Integer:level}")
    knows = m.Relationship(f"{Person} knows {Person:friend}")
    m.define(Person.new(id=1, age=10, share=2.5, name="ann"), Person.new(id=2, age=20), Person.new(id=3, age=25))
    m.define(knows(Person.lookup(id=1), Person.lookup(id=2)), knows(Person.lookup(id=1), Person.lookup(id=3)))
    m.con.execute("CREATE TABLE other(x INTEGER)")
    yield m, Person, Badge, knows
    m.close()


def _own(prop, value):
    return lambda m, Person, Badge, knows, x, y: m.where(knows(x, y)).define(getattr(x, prop)(value(x, y)))


# (the head property, the rule, what the property would have to hold, the column read with plain SQL).
# The literal 2.5 for an Integer is refused by define(); a value read or computed in the body that the
# column cannot hold as it is must not be rounded or cast on its way in either, whatever road writes it.
_PERSON_1 = "SELECT %s FROM person WHERE id = 1"
_UNFIT_HEAD_VALUES = {
    "a Float read from the entity": ("score", _own("score", lambda x, y: x.share), 2.5, _PERSON_1),
    "a Float computed in the body": ("score", _own("score", lambda x, y: x.age / 4), 2.5, _PERSON_1),
    "an aggregate's mean": ("score", _own("score", lambda x, y: agg.avg(y.age).per(x)), 22.5, _PERSON_1),
    "a String for an Integer": ("score", _own("score", lambda x, y: x.name), "ann", _PERSON_1),
    "a String for a Float": ("weight", _own("weight", lambda x, y: x.name), "ann", _PERSON_1),
    "a Float read from another entity": (
        "score", lambda m, Person, Badge, knows, x, y: m.where(knows(x, y)).define(y.score(x.share)), 2.5,
        "SELECT %s FROM person WHERE id = 2"),
    "a Float for a relationship to Integer values": (
        "mark", _own("mark", lambda x, y: x.share), 2.5, "SELECT %s FROM rel_person_mark"),
    "a Float for a field of a created entity": (
        "level", lambda m, Person, Badge, knows, x, y: m.where(knows(x, y)).define(Badge.new(id=x.id, level=x.share)),
        2.5, "SELECT %s FROM badge"),
}


@pytest.mark.parametrize("case", list(_UNFIT_HEAD_VALUES), ids=list(_UNFIT_HEAD_VALUES))
def test_a_rule_value_its_property_cannot_hold_is_refused_naming_the_rule(typed, case):
    m, Person, Badge, knows = typed
    prop, rule, exact, read = _UNFIT_HEAD_VALUES[case]
    before = m.con.execute(read % prop).fetchall()
    x, y = Person.ref(), Person.ref()
    try:
        rule(m, Person, Badge, knows, x, y)
    except (TypeError, ValueError) as refused:
        # Refused where it is stated: the call and the property are named, nothing is kept.
        assert "where(...).define(...)" in str(refused) and prop in str(refused)
        assert m.datalog_rules == []
        return
    # Kept: evaluating it must fail, naming the rule and the way out, and leave the column as it was.
    try:
        stored = m.con.execute(read % prop).fetchall()
    except Exception as caught:
        text = str(caught)
        assert "model.datalog_rules[0]" in text and "drop_rule" in text, text
        assert "object at 0x" not in text, text  # the rule as its user wrote it
    else:
        pytest.fail("the rule stored %r for the value %r" % (stored, exact))
    # It fails alone: what reads nothing the rules derive goes on.
    m.con.execute("INSERT INTO other VALUES (1)")
    assert m.con.execute("SELECT x FROM other").fetchall() == [(1,)]
    m.drop_rule(m.datalog_rules[0])
    assert m.con.execute(read % prop).fetchall() == before, exact


# (the rule, the column read, the answer as hand SQL computes it from the stored rows).
_FITTING_HEAD_VALUES = {
    "an Integer for a Float": (
        _own("weight", lambda x, y: x.age), "SELECT id, weight FROM person WHERE weight IS NOT NULL",
        "SELECT id, CAST(age AS DOUBLE) FROM person WHERE id = 1"),
    "a sum of Integers for an Integer": (
        _own("score", lambda x, y: agg.sum(y.age).per(x)), "SELECT id, score FROM person WHERE score IS NOT NULL",
        "SELECT k.source_id, sum(p.age) FROM rel_person_friend_person AS k JOIN person AS p ON p.id = k.target_id "
        "GROUP BY k.source_id"),
    "a Float cast as the rule says": (
        _own("score", lambda x, y: numbers.cast(x.share, "BIGINT")), "SELECT id, score FROM person WHERE score IS NOT NULL",
        "SELECT id, CAST(share AS BIGINT) FROM person WHERE id = 1"),
    "an Integer for a relationship to Integer values": (
        _own("mark", lambda x, y: y.age), "SELECT * FROM rel_person_mark",
        "SELECT k.source_id, p.age FROM rel_person_friend_person AS k JOIN person AS p ON p.id = k.target_id"),
}


@pytest.mark.parametrize("case", list(_FITTING_HEAD_VALUES), ids=list(_FITTING_HEAD_VALUES))
def test_a_rule_value_its_property_holds_as_it_is_is_written_exactly(typed, case):
    m, Person, Badge, knows = typed
    rule, read, oracle = _FITTING_HEAD_VALUES[case]
    x, y = Person.ref(), Person.ref()
    rule(m, Person, Badge, knows, x, y)
    derived = sorted(m.con.execute(read).fetchall())
    assert derived and derived == sorted(m.con.execute(oracle).fetchall())


# (the rule, what the engine reports it refused over: kind, path, column, value type, column type, key).
# The values are computed in the body: a declared property read of an unfit type is refused by define().
_REFUSAL_SUBJECTS = {
    "a Float for an Integer": (
        _own("score", lambda x, y: x.share * 1), ("unfit value", "Person.score", "score", "DOUBLE", "BIGINT", None)),
    "a String for a Float": (
        _own("weight", lambda x, y: strings.lower(x.name)),
        ("unfit value", "Person.weight", "weight", "VARCHAR", "DOUBLE", None)),
    "two values for one key": (
        _own("score", lambda x, y: y.age), ("conflict", "Person.score", None, None, None, "1")),
}


@pytest.mark.parametrize("case", list(_REFUSAL_SUBJECTS), ids=list(_REFUSAL_SUBJECTS))
def test_the_engine_reports_what_it_refused_over_as_fields_of_the_connection(typed, case):
    m, Person, Badge, knows = typed
    rule, (kind, path, column, value_type, column_type, key) = _REFUSAL_SUBJECTS[case]
    x, y = Person.ref(), Person.ref()
    rule(m, Person, Badge, knows, x, y)
    with pytest.raises(RuntimeError):
        m.con.execute("SELECT score, weight FROM person").fetchall()
    raw = m.con.raw_connection.cursor()
    fields = "SELECT kind, rule_name, path, column_name, value_type, column_type, key FROM sovra_datalog_refusal()"
    assert raw.execute(fields).fetchall() == []
    with pytest.raises(Exception, match="sovra_evaluate_datalog_rules"):
        raw.execute("SELECT sovra_evaluate_datalog_rules()")
    named = [r[0] for r in raw.execute("SELECT DISTINCT rule_name FROM sovra_datalog_dependencies()").fetchall()]
    assert raw.execute(fields).fetchall() == [(kind, named[0] if kind == "unfit value" else None, path, column,
                                               value_type, column_type, key)]
    # Each connection's own last evaluation: another connection's refusal is not this one's.
    assert m.con.raw_connection.cursor().execute(fields).fetchall() == []


def test_a_refusal_names_the_rule_at_its_place_and_says_the_same_when_repeated(typed):
    m, Person, Badge, knows = typed
    x, y = Person.ref(), Person.ref()
    m.where(knows(x, y)).define(y.weight(x.age))
    m.where(knows(x, y)).define(x.score(x.share * 1))
    messages = []
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            m.con.execute("SELECT score FROM person").fetchall()
        messages.append(str(caught.value))
    first, repeated = messages
    said = ("(model.datalog_rules[1]) gives Person.score values of type DOUBLE, which its column \"score\" of type "
            "BIGINT cannot hold as they are. Person.score is declared Integer: convert the value in the rule as you "
            "mean it (numbers.cast(<value>, \"BIGINT\") rounds or reads it, numbers.try_cast(<value>, \"BIGINT\") "
            "gives None where it does not convert), declare score with the value's own type, or remove the rule "
            "with model.drop_rule(model.datalog_rules[1]).")
    assert said in first and said in repeated, (first, repeated)
    assert "not evaluated again" in repeated
    m.drop_rule(m.datalog_rules[1])
    assert sorted(m.con.execute("SELECT id, weight FROM person WHERE weight IS NOT NULL").fetchall()) == [
        (2, 10.0), (3, 10.0)]


def test_a_conflict_names_every_rule_that_writes_the_property(typed):
    m, Person, Badge, knows = typed
    x, y = Person.ref(), Person.ref()
    m.where(knows(x, y)).define(y.weight(x.age))
    m.where(knows(x, y)).define(x.score(y.age))
    with pytest.raises(RuntimeError) as caught:
        m.con.execute("SELECT score FROM person").fetchall()
    text = str(caught.value)
    assert "the rules give Person.score more than one value for the key 1" in text
    assert re.search(r"Written by where\(.*\)\.define\(.*score.*\) \(model\.datalog_rules\[1\]\)\. Remove such a "
                     r"rule with model\.drop_rule\(model\.datalog_rules\[i\]\), or declare score many-valued", text), text
    assert "datalog_rules[0]" not in text
    # One sentence ends where the next begins.
    assert ".." not in text and "so that it keeps every value.\n" in text, text


# (the column's type as altered, the people's ages, the value refused or None, the column's type named).
# A value wider than its column fits or not by its value: the first that does not is refused naming the
# rule, and the rule fails alone.
_NARROW_COLUMNS = {
    "a BIGINT past an INTEGER column": ("INTEGER", (10, 3_000_000_000, 25), "3000000000"),
    "a negative BIGINT for a UINTEGER column": ("UINTEGER", (10, -4, 25), "-4"),
    "BIGINTs an INTEGER column holds": ("INTEGER", (10, 20, 25), None),
    "BIGINTs a SMALLINT column holds": ("SMALLINT", (10, -20, 25), None),
}


@pytest.mark.parametrize("case", list(_NARROW_COLUMNS), ids=list(_NARROW_COLUMNS))
def test_a_value_its_narrower_integer_column_cannot_hold_is_refused_naming_the_rule(typed, case):
    m, Person, Badge, knows = typed
    column_type, ages, refused = _NARROW_COLUMNS[case]
    for person, age in zip((1, 2, 3), ages):
        m.con.execute("UPDATE person SET age = ? WHERE id = ?", [age, person])
    m.con.execute("ALTER TABLE person ALTER score TYPE " + column_type)
    x, y = Person.ref(), Person.ref()
    m.where(knows(x, y)).define(y.score(y.age))
    oracle = "SELECT k.target_id, p.age FROM rel_person_friend_person AS k JOIN person AS p ON p.id = k.target_id"
    if refused is None:
        assert sorted(m.con.execute("SELECT id, score FROM person WHERE score IS NOT NULL").fetchall()) == sorted(
            m.con.raw_connection.cursor().execute(oracle).fetchall())
        return
    with pytest.raises(RuntimeError) as caught:
        m.con.execute("SELECT score FROM person").fetchall()
    text = str(caught.value)
    assert ("(model.datalog_rules[0]) gives Person.score the value " + refused + " of type BIGINT, which its column "
            "\"score\" of type " + column_type + " cannot hold") in text, text
    assert "model.drop_rule(model.datalog_rules[0])" in text and "LINE 1" not in text, text
    m.con.execute("INSERT INTO other VALUES (1)")
    assert m.con.execute("SELECT x FROM other").fetchall() == [(1,)]
    m.drop_rule(m.datalog_rules[0])
    assert m.con.execute("SELECT count(*) FROM person WHERE score IS NOT NULL").fetchall() == [(0,)]


# (the statement that moves a definition the kept verdict rests on, what it makes of the value).
_SCHEMA_MOVES = {
    "the body's column made Float": ("ALTER TABLE person ALTER age TYPE DOUBLE", "DOUBLE"),
    "the head's column made Boolean": ("ALTER TABLE person ALTER score TYPE BOOLEAN", "BIGINT"),
}


@pytest.mark.parametrize("writer", ["m.con", "second connection"])
@pytest.mark.parametrize("move", list(_SCHEMA_MOVES), ids=list(_SCHEMA_MOVES))
def test_a_head_value_found_fit_is_judged_again_once_a_definition_moves(typed, move, writer):
    m, Person, Badge, knows = typed
    statement, value_type = _SCHEMA_MOVES[move]
    x, y = Person.ref(), Person.ref()
    m.where(knows(x, y)).define(y.score(y.age))
    read = "SELECT id, score FROM person WHERE score IS NOT NULL ORDER BY id"
    assert m.con.execute(read).fetchall() == [(2, 20), (3, 25)]
    m.con.execute("INSERT INTO other VALUES (1)")
    assert m.con.execute(read).fetchall() == [(2, 20), (3, 25)]
    (m.con if writer == "m.con" else m.con.raw_connection.cursor()).execute(statement)
    with pytest.raises(RuntimeError) as caught:
        m.con.execute(read).fetchall()
    assert "(model.datalog_rules[0]) gives Person.score values of type " + value_type in str(caught.value)
