"""Integrity requirements end to end: registration, violation statements of every
shape checked against hand-written SQL, identity uniqueness, the checks on the
query road, uniqueness constraints, and the settling of rules."""

import json
import re
import types
import warnings

import pytest

from kelvo_duckdb import semantic_helpers as sh
from kelvo_duckdb.expression import Expression, NegatedExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.model_requirements import RequirementWrapper
from kelvo_duckdb.model_requirements import RuleResult, build_violation_sql
from kelvo_duckdb.query import Query
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.constraints import unique
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def w(sovra_extension_path):
    """People in departments; every requirement below is checked against these rows."""
    m = Model("requirements")
    Dept = m.Concept("Dept", identify_by={"code": String})
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.score = m.Property(f"{Person} has score {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    m.con.execute("INSERT INTO dept (code) VALUES ('a'), ('b')")
    m.con.execute(
        "INSERT INTO person (pid, age, score, name, dept_id) VALUES "
        "(1, 30, 5, 'ann', 'a'), (2, 45, 20, 'bob', 'a'), (3, 50, 3, NULL, 'b'), (4, 12, 1, 'dee', 'b')"
    )
    return types.SimpleNamespace(m=m, Person=Person, Dept=Dept)


def _rows(m, sql):
    return m.con.execute(sql).fetchall()


def _extension_constraints(m):
    return json.loads(m.con.execute("SELECT sovra_get_constraints();").fetchone()[0])


# --- violation statements of every shape ----------------------------------------------


CASES = {
    # name: (condition builder, hand-written SQL of the violating rows)
    "comparison": (lambda w: w.Person.age >= 13, "SELECT pid FROM person WHERE NOT (age >= 13)"),
    "bare property is presence": (lambda w: w.Person.name, "SELECT pid FROM person WHERE name IS NULL"),
    "implication": (
        lambda w: Expression(w.Person.age > 40, "implies", w.Person.score > 10),
        "SELECT pid FROM person WHERE age > 40 AND NOT (score > 10)",
    ),
    "nested implication": (
        lambda w: Expression(w.Person.age > 0, "&", Expression(w.Person.age > 40, "implies", w.Person.score > 4)),
        "SELECT pid FROM person WHERE NOT (age > 0 AND (age <= 40 OR score > 4))",
    ),
    "satisfied": (lambda w: w.Person.age > 0, "SELECT pid FROM person WHERE NOT (age > 0)"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_expression_requirements_find_the_violating_rows(w, case):
    make, oracle = CASES[case]
    wrapper = w.m.require(make(w), "r")
    sql, _ = build_violation_sql(w.m, wrapper.req_tuple[1], wrapper.req_tuple[2])
    expected = _rows(w.m, oracle)
    assert len(_rows(w.m, sql)) == len(expected)
    # The model's own entry compiles the condition alone, as at registration.
    assert len(_rows(w.m, w.m._build_violation_sql(wrapper.req_tuple[1])[0])) == len(expected)
    if expected:
        with pytest.raises(ValueError) as err:
            w.m.select(w.Person.pid).to_df()
        assert str(err.value) == "Requirement 'r' violated"
    else:
        assert len(w.m.select(w.Person.pid).to_df()) == 4


def test_a_requirement_holds_again_once_the_data_is_fixed(w):
    w.m.require(w.Person.name, "named")
    with pytest.raises(ValueError, match="^Requirement 'named' violated$"):
        w.m.check_requirements()
    w.m.con.execute("UPDATE person SET name = 'cy' WHERE pid = 3")
    assert w.m.check_requirements() is None


def test_where_narrows_a_plain_requirement_at_check_time(w):
    # Adults only: the 12-year-old is outside the narrowed requirement.
    handle = w.m.require(w.Person.age >= 18, "adults").where(w.Person.score > 2)
    assert handle.req_tuple is w.m.requirements[-1]
    assert w.m.check_requirements() is None
    w.m.con.execute("UPDATE person SET score = 9 WHERE pid = 4")
    with pytest.raises(ValueError, match="^Requirement 'adults' violated$"):
        w.m.check_requirements()


def test_aggregate_requirement_per_group(w):
    p, d = w.Person, w.Dept
    handle = w.m.require(agg.sum(p.age).per(d) <= 70, "dept_age")
    # Nothing connects Person and Dept yet: nothing is registered, and a check refuses.
    assert "dept_age" not in w.m.constraints and "dept_age" not in _extension_constraints(w.m)
    with pytest.raises(ValueError) as err:
        w.m.check_requirements()
    assert str(err.value) == DISCONNECTED
    handle.where(p.dept == d)
    assert "dept_age" in w.m.constraints
    assert _extension_constraints(w.m)["dept_age"] == w.m.constraints["dept_age"]
    # Department a sums to 75: violated, as the grouped SQL says.
    oracle = "SELECT dept_id FROM person GROUP BY dept_id HAVING NOT (sum(age) <= 70)"
    assert len(_rows(w.m, w.m.constraints["dept_age"])) == len(_rows(w.m, oracle)) == 1
    with pytest.raises(ValueError, match="^Requirement 'dept_age' violated$"):
        w.m.select(p.pid).to_df()
    w.m.con.execute("UPDATE person SET age = 20 WHERE pid = 2")
    assert len(w.m.select(p.pid).to_df()) == 4


DISCONNECTED = (
    "Requirement condition references multiple concepts (Person, Dept) purely as bare aggregate/.per() "
    "targets, with no relationship_path traversal and no connecting .where(...) join ever attached "
    "between them. Compiling this as-is would silently join these concepts with an unscoped CROSS "
    "JOIN instead of a real per-group aggregate check, making this requirement pass or fail "
    "incorrectly with no error. Add a .where(<join condition>) call connecting these concepts before "
    "this requirement is checked, e.g. model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)


def test_single_concept_aggregate_keeps_its_narrowing(w):
    handle = w.m.require(agg.sum(w.Person.age) <= 95, "total")
    with pytest.raises(ValueError, match="^Requirement 'total' violated$"):
        w.m.check_requirements()  # 137 over everyone
    handle.where(w.Person.score < 10)  # 30 + 50 + 12 = 92
    assert w.m.check_requirements() is None


def test_concept_require_refuses_an_unconnected_aggregate(w):
    with pytest.raises(ValueError) as err:
        w.Person.require(agg.sum(w.Person.age).per(w.Dept) <= 70)
    assert str(err.value).startswith("Person.require(...) got an aggregate condition over concepts (Person, Dept)")
    assert w.m.requirements == [] and "Person_requirement" not in w.m.constraints


def test_concept_require_registers_and_chains(w):
    assert w.Person.require(w.Person.age > 0).require(w.Person.name, name="named") is w.Person
    assert [r[0] for r in w.m.requirements] == ["Person_requirement", "named"]
    with pytest.raises(ValueError, match="^Requirement 'named' violated$"):
        w.m.check_requirements()


def test_query_require_checks_within_the_query_scope(w):
    p = w.Person
    scope = w.m.where(p.score > 2)
    single = scope.require(p.age >= 18, name="adult_scorers")
    assert single.req_tuple[1]._original_condition is not None
    assert w.m.check_requirements() is None
    pair = scope.require(p.age < 48, p.name, name="pair")
    assert [h.req_tuple[0] for h in pair] == ["pair_0", "pair_1"]
    with pytest.raises(ValueError, match="^Requirement 'pair_0' violated$"):
        w.m.check_requirements()


@pytest.mark.parametrize("limit, violating", [(1, 2), (2, 0)])
def test_query_require_with_an_aggregate(w, limit, violating):
    p, d = w.Person, w.Dept
    w.m.where(p.dept == d).require(agg.count(p).per(d) <= limit, name="per_dept")
    oracle = f"SELECT dept_id FROM person GROUP BY dept_id HAVING NOT (count(*) <= {limit})"
    assert len(_rows(w.m, w.m.constraints["per_dept"])) == len(_rows(w.m, oracle)) == violating
    if violating:
        with pytest.raises(ValueError, match="^Requirement 'per_dept' violated$"):
            w.m.check_requirements()
    else:
        assert w.m.check_requirements() is None


def test_query_require_with_an_unconnected_aggregate_waits_for_its_join(w):
    p, d = w.Person, w.Dept
    handle = w.m.where(p.age > 0).require(agg.count(p).per(d) <= 2, name="per_dept")
    # Checked as it stands, every department would count all four people.
    assert "per_dept" not in w.m.constraints and "per_dept" not in _extension_constraints(w.m)
    with pytest.raises(ValueError) as err:
        w.m.check_requirements()
    assert str(err.value) == DISCONNECTED
    assert handle.where(p.dept == d) is handle
    oracle = "SELECT dept_id FROM person WHERE age > 0 GROUP BY dept_id HAVING NOT (count(*) <= 2)"
    assert len(_rows(w.m, w.m.constraints["per_dept"])) == len(_rows(w.m, oracle)) == 0
    assert _extension_constraints(w.m)["per_dept"] == w.m.constraints["per_dept"]
    assert w.m.check_requirements() is None
    w.m.con.execute("UPDATE person SET dept_id = 'a' WHERE pid = 3")
    with pytest.raises(ValueError, match="^Requirement 'per_dept' violated$"):
        w.m.select(p.pid).to_df()


def test_module_level_require_reaches_the_model_of_its_concepts(w):
    handles = sh.require(w.Person.age > 0, w.Person.name, name="r")
    assert [h.req_tuple[0] for h in handles] == ["r_1", "r_2"]
    assert set(_extension_constraints(w.m)) >= {"r_1", "r_2"}
    with pytest.raises(ValueError, match="^Requirement 'r_2' violated$"):
        w.m.check_requirements()


def test_query_require_names_and_violation_queries(w):
    p = w.Person
    scope = p.age > 0
    q = w.m.where(scope)
    cond_a, cond_b = p.age < 200, p.age < 48
    single = q.require(cond_a)
    pair = q.require(cond_a, cond_b)
    named_one = q.require(cond_a, name="r")
    named_two = q.require(cond_a, cond_b, name="r")
    assert q.require() == []
    registered = [(name, violation) for name, violation, _ in w.m.requirements]
    assert all(violation is query for (_, violation), (_, _, query) in zip(registered, w.m.requirements))
    names = [name for name, _ in registered]
    assert names[1:3] == [names[1][:-2] + "_0", names[1][:-2] + "_1"]
    assert names[3:] == ["r", "r_0", "r_1"]
    # A later require on the same query never reuses a generated name.
    assert names[0] != names[1] and names[0].startswith("requirement_") and names[0].endswith("_0")
    assert single.req_tuple[0] == names[0] and [h.req_tuple[0] for h in pair] == names[1:3]
    assert named_one.req_tuple[0] == "r" and len(named_two) == 2
    for _, violation in registered:
        assert violation.filters[0] is scope
        assert isinstance(violation.filters[1], NegatedExpression)
    assert registered[0][1]._original_condition is cond_a
    assert len({v.alias for _, v in registered}) == len(registered)
    assert len(q.filters) == 1
    assert set(names) <= set(_extension_constraints(w.m))
    # Every age is below 200, but one is 50: the first pair's second is named.
    with pytest.raises(ValueError) as err:
        w.m.check_requirements()
    assert str(err.value) == "Requirement '" + names[2] + "' violated"


# --- registration -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("n", "C"), {}, "n"),
        (("n", "C"), {"name": "m"}, "n"),
        (("C",), {}, None),
        (("C", "n"), {}, "n"),
        (("C",), {"name": "n"}, "n"),
        (("C", "a"), {"name": "n"}, "n"),
        (("C",), {"name": ""}, None),
    ],
)
def test_require_resolves_name_and_condition(w, args, kwargs, expected):
    condition = w.Person.age > 0
    args = tuple(condition if a == "C" else a for a in args)
    handle = w.m.require(*args, **kwargs)
    name, stored, _ = handle.req_tuple
    assert stored is condition
    assert name == (expected or f"requirement_{id(w.m)}_1")
    assert w.m.requirements == [handle.req_tuple]
    assert _extension_constraints(w.m)[name] == w.m.constraints[name]


def test_generated_names_count_per_model(w, sovra_extension_path):
    first = w.m.require(w.Person.age > 0).req_tuple[0]
    w.m.require(w.Person.age > 0, "named")
    second = w.m.require(w.Person.age > 0).req_tuple[0]
    assert (first, second) == (f"requirement_{id(w.m)}_1", f"requirement_{id(w.m)}_2")
    other = Model("other")
    Thing = other.Concept("Thing", identify_by={"tid": Integer})
    assert other.require(Thing.tid > 0).req_tuple[0] == f"requirement_{id(other)}_1"


def test_same_name_twice_keeps_the_later_text(w):
    w.m.require(w.Person.age > 0, "r")
    w.m.require(w.Person.name, "r")
    assert len(w.m.requirements) == 2 and list(w.m.constraints) == ["r"]
    assert _extension_constraints(w.m)["r"] == w.m.constraints["r"]
    assert "IS NOT NULL" in w.m.constraints["r"] or "name" in w.m.constraints["r"]


def test_a_failing_build_records_nothing(w):
    with pytest.raises(ValueError):
        w.m.require(w.Person.age.isin([1, None]), "bad")  # its negation is refused
    assert w.m.requirements == [] and "bad" not in w.m.constraints


def test_requirement_where_extends_the_entry_and_registers_again(w, monkeypatch):
    issued = []
    real = w.m.con.execute

    def execute(sql, *args, **kwargs):
        issued.append((sql, args))
        return real(sql, *args, **kwargs)

    handle = w.m.require(w.Person.age >= 13, "must")
    query = handle.req_tuple[2]
    own = list(query.filters)
    monkeypatch.setattr(w.m.con, "execute", execute)
    f1, f2 = w.Person.score > 2, w.Person.score < 30
    assert handle.where(f1).where(f2) is handle
    assert query.filters == own + [f1, f2] and query._prescriptive_filters == own + [f1, f2]
    assert query._original_filters == own and query._prescriptive_filters is not query.filters
    registrations = [args[0] for sql, args in issued if sql == "SELECT sovra_register_constraint(?, ?)"]
    # Each where registers the narrowed text (a catalog resync may register it once more).
    assert len(registrations) >= 2 and {r[0] for r in registrations} == {"must"}
    assert registrations[-1][1] == w.m.constraints["must"] == query.to_sql()
    # Only pid 4 is younger than 13, and its score of 1 is outside the narrowing.
    assert w.m.check_requirements() is None


def test_requirement_where_without_a_query_changes_nothing(w):
    wrapper = RequirementWrapper(w.m, ("r", "cond", None))
    assert wrapper.where("f") is wrapper and "r" not in w.m.constraints


def test_requirement_handles_chain(w):
    second = w.m.require(w.Person.age > 0, "first").require(w.Person.name, "second")
    assert isinstance(second, RequirementWrapper) and second.req_tuple[0] == "second"
    assert [r[0] for r in w.m.requirements] == ["first", "second"]


# --- checks on the query road -----------------------------------------------------------


@pytest.mark.parametrize(
    "run, oracle",
    [
        (lambda w: w.m.select(w.Person.pid).to_df(), "SELECT pid FROM person"),
        (
            lambda w: sh.union(w.m.where(w.Person.age > 40).select(w.Person.pid),
                               w.m.where(w.Person.age < 20).select(w.Person.pid)).to_df(),
            "SELECT pid FROM person WHERE age > 40 OR age < 20",
        ),
    ],
    ids=["query", "set operation"],
)
def test_queries_are_checked_before_they_run(w, run, oracle):
    w.m.require(w.Person.name, "named")
    with pytest.raises(ValueError, match="^Requirement 'named' violated$"):
        run(w)
    w.m.con.execute("UPDATE person SET name = 'cy' WHERE pid = 3")
    assert sorted(run(w).iloc[:, 0].tolist()) == sorted(r[0] for r in _rows(w.m, oracle))


def _write_in_transaction(w, sql):
    w.m.con.execute("BEGIN TRANSACTION")
    w.m.con.execute(sql)


def _write_through_cursor(w, sql):
    w.m.con.cursor().execute(sql)


def _write_on_another_thread(w, sql):
    import threading

    worker = threading.Thread(target=lambda: w.m.con.execute(sql))
    worker.start()
    worker.join()


def _write_many(w, sql):
    w.m.con.executemany("UPDATE person SET name = ? WHERE pid = ?", [(None, 1), (None, 2)])


def _second_requirement(w, sql):
    w.m.require(w.Person.age > 20, "adult")


@pytest.mark.parametrize(
    "write, sql, message",
    [
        (lambda w, sql: w.m.con.execute(sql), "UPDATE person SET name = NULL WHERE pid = 1", "named"),
        (lambda w, sql: w.m.con.execute(sql), "INSERT INTO person (pid, age, name) VALUES (9, 1, NULL)", "named"),
        (lambda w, sql: w.m.con.sql(sql), "UPDATE person SET name = NULL WHERE pid = 2", "named"),
        (_write_in_transaction, "UPDATE person SET name = NULL WHERE pid = 1", "named"),
        (_write_through_cursor, "UPDATE person SET name = NULL WHERE pid = 1", "named"),
        (_write_on_another_thread, "UPDATE person SET name = NULL WHERE pid = 1", "named"),
        (_write_many, "", "named"),
        (_second_requirement, "", "adult"),
        (lambda w, sql: w.m.con.execute(sql), "INSERT INTO dept (code) VALUES ('a')", None),
    ],
    ids=["update", "insert", "sql()", "own transaction", "cursor", "another thread", "executemany",
         "new requirement", "duplicate identity"],
)
def test_a_passed_check_is_not_trusted_after_a_write(w, write, sql, message):
    # Nothing in the database keeps dept codes unique: the identity check counts them.
    w.m.con.execute("CREATE TABLE dept_copy AS SELECT * FROM dept")
    w.m.con.execute("DROP TABLE dept")
    w.m.con.execute("ALTER TABLE dept_copy RENAME TO dept")
    w.m.con.execute("UPDATE person SET name = 'cy' WHERE pid = 3")
    w.m.require(w.Person.name, "named")
    query = w.m.select(w.Person.pid)
    for _ in range(3):
        assert sorted(query.to_df()["pid"]) == [1, 2, 3, 4]
    write(w, sql)
    expected = "Identity uniqueness violation for concept 'Dept'" if message is None else (
        "Requirement '" + message + "' violated")
    for _ in range(2):
        with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
            query.to_df()


def test_checking_leaves_the_schema_clean(w):
    stored = w.m.require(w.Person.age > 0, "r").model.constraints["r"]
    w.m.select(w.Person.pid).to_df()
    assert w.m._schema_dirty is False
    cached = len(w.m._plan_cache)
    assert cached > 0
    w.m.select(w.Person.pid).to_df()
    w.m.check_requirements()
    # No resync and no cleared plan cache: the check only read the registries.
    assert w.m._schema_dirty is False and w.m.constraints == {"r": stored}
    assert len(w.m._plan_cache) >= cached


def test_a_conditionless_entry_without_sql_is_refused(w):
    from kelvo_duckdb.query import Query

    w.m._requirements.append(("orphan", None, Query(w.m, [])))
    with pytest.raises(ValueError, match="^Requirement 'orphan' has no condition and no violation SQL"):
        w.m.check_requirements()


def test_bypass_settles_but_checks_nothing(w):
    w.m.require(w.Person.name, "named")
    w.m.define(w.Person.score(w.Person.age * 2))
    w.m._bypass_requirements = True
    assert w.m.check_requirements() is None
    assert w.m._pending_rules == [] and _rows(w.m, "SELECT score FROM person WHERE pid = 1") == [(60,)]


# --- identity uniqueness ----------------------------------------------------------------


def test_identity_duplicates_are_found_before_requirements(sovra_extension_path):
    m = Model("identity")
    # A table that existed before the model: nothing in the database keeps its keys unique.
    m.con.execute("CREATE TABLE region (code INTEGER, country VARCHAR)")
    Region = m.Concept("Region", identify_by={"code": Integer})
    Sub = m.Concept("SubRegion", extends=[Region])
    Shadow = m.Concept("Shadow", identify_by={"sid": Integer}, sync=False)
    m.require(Region.code > 0, "positive")
    m.con.execute("INSERT INTO region (country, code) VALUES ('x', -1), ('x', 2), ('y', 3)")
    with pytest.raises(ValueError, match="^Requirement 'positive' violated$"):
        m.check_requirements()
    m.con.execute("INSERT INTO region (country, code) VALUES ('x', 2)")
    # Both a duplicate key and a violated requirement: the identity is reported.
    with pytest.raises(ValueError) as err:
        m.select(Region.code).to_df()
    assert str(err.value) == "Identity uniqueness violation for concept 'Region'"
    assert Shadow._synced is False and Sub.get_identity_scheme()


def test_identity_check_follows_the_tables_key_constraint(sovra_extension_path):
    m = Model("identity_constraint")
    Region = m.Concept("Region", identify_by={"code": Integer})
    m.define(Region.new(code=1))
    m.select(Region.code).to_df()  # keys held unique by the table's own PRIMARY KEY
    # The table replaced by one that keeps nothing unique: duplicates are found again.
    m.con.execute("DROP TABLE region")
    m.con.execute("CREATE TABLE region (code INTEGER)")
    m.con.execute("INSERT INTO region VALUES (1), (1)")
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Region'$"):
        m.check_requirements()


@pytest.mark.parametrize(
    "table, rows, duplicated",
    [
        ("stop", "('x', 1), ('x', 2), ('y', 1)", None),
        ("stop", "('x', 1), ('y', 2), ('x', 1)", "Stop"),
        ("stop", "(NULL, 1), (NULL, 1)", "Stop"),  # NULL groups with NULL
        ("stop", "('x', NULL), ('y', NULL)", None),
        ("local", "('x', 1), ('x', 1)", "Local"),  # checked with the inherited key
    ],
)
def test_composite_identity_duplicates(sovra_extension_path, table, rows, duplicated):
    m = Model("composite")
    # Tables that existed before the model: nothing in the database keeps their keys unique.
    m.con.execute("CREATE TABLE stop (line VARCHAR, seq INTEGER)")
    m.con.execute("CREATE TABLE local (line VARCHAR, seq INTEGER)")
    Stop = m.Concept("Stop", identify_by={"line": String, "seq": Integer})
    m.Concept("Local", extends=[Stop])
    m.con.execute(f"INSERT INTO {table} (line, seq) VALUES {rows}")
    oracle = _rows(m, f"SELECT line, seq FROM {table} GROUP BY line, seq HAVING count(*) > 1")
    assert bool(oracle) is (duplicated is not None)
    if duplicated is None:
        assert m.check_requirements() is None
        return
    with pytest.raises(ValueError) as err:
        m.select(Stop.line).to_df()
    assert str(err.value) == "Identity uniqueness violation for concept '" + duplicated + "'"


def test_identity_statement_text(sovra_extension_path):
    m = Model("identity_text")
    Vehicle = m.Concept("Vehicle", identify_by={"vin": String, "made": Integer}, identity_includes_type=True)
    Car = m.Concept("Car", extends=[Vehicle])
    m.Concept("Truck", extends=[Vehicle])
    m.Concept("Sports", extends=[Car])
    Plain = m.Concept("Plain", table_name='Od"d')
    text = m._build_identity_constraint_gql(Vehicle)
    assert text.startswith('SELECT "vin", "made" FROM "vehicle" c1 WHERE NOT (c1:Car) AND NOT (c1:Truck)')
    assert text.endswith(' GROUP BY "vin", "made" HAVING COUNT(*) > 1') and "Sports" not in text
    plain = m._build_identity_constraint_gql(Plain)
    assert plain == 'SELECT "id" FROM ' + '"' + Plain.table_name.replace('"', '""') + '"' + (
        ' c1 GROUP BY "id" HAVING COUNT(*) > 1'
    )


# --- uniqueness constraints -------------------------------------------------------------


def test_unique_finds_shared_values_by_column(sovra_extension_path):
    m = Model("unique")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.email = m.Property(f"{Person} has email {String}", column_name="mail")
    Person.team = m.Property(f"{Person} is on team {String}")
    m.con.execute(
        "INSERT INTO person (pid, mail, team) VALUES (1, 'a@x', 't'), (2, 'b@x', 't'), (3, NULL, 't'), (4, NULL, 't')"
    )
    name = unique(Person.email)
    assert m.requirements[-1][0] == name and m.requirements[-1][1] is None
    assert _extension_constraints(m)[name] == m.constraints[name]
    assert m.check_requirements() is None  # NULLs take no part
    p = Person.ref()
    unique(p.email, p.team)
    m.con.execute("UPDATE person SET mail = 'a@x' WHERE pid = 2")
    with pytest.raises(ValueError, match=r"^Requirement 'unique_\d+_1' violated$"):
        m.select(Person.pid).to_df()


def test_unique_refuses_properties_of_two_concepts(w):
    with pytest.raises(ValueError, match=r"^unique\(\) takes properties of one concept, got properties of 'Person' and 'Dept'"):
        unique(w.Person.name, w.Dept.code)
    assert w.m.requirements == []


def test_unique_wrapper_where_is_refused(w):
    from kelvo_duckdb.model_requirements import RequirementWrapper

    unique(w.Person.name)
    with pytest.raises(NotImplementedError):
        RequirementWrapper(w.m, w.m.requirements[-1]).where(w.Person.age > 1)


# --- settling rules ---------------------------------------------------------------------


@pytest.mark.parametrize("mode, settled", [("raise", None), ("collect", []), ("skip", [])])
def test_a_settled_model_returns_at_once(w, mode, settled):
    w.m.datalog_dirty = False
    assert w.m.flush_and_evaluate(mode) == settled


def test_deferred_scope_settles_once_at_its_end(w):
    with w.m.deferred_evaluation():
        w.m.define(w.Person.score(w.Person.age + 1))
        assert w.m.flush_and_evaluate() is None and w.m.flush_and_evaluate("collect") == []
        assert len(w.m._pending_rules) == 1
    assert w.m._pending_rules == [] and _rows(w.m, "SELECT score FROM person WHERE pid = 4") == [(13,)]


def test_to_df_settles_pending_rules_first(w):
    w.m.define(w.Person.score(w.Person.age * 10))
    assert len(w.m.select(w.Person.pid).to_df()) == 4
    assert w.m._pending_rules == []
    assert _rows(w.m, "SELECT pid, score FROM person ORDER BY pid") == _rows(
        w.m, "SELECT pid, age * 10 FROM person ORDER BY pid"
    )


def test_flush_runs_once_per_settle(w, monkeypatch):
    calls = []
    real = w.m.flush_pending_rules
    monkeypatch.setattr(w.m, "flush_pending_rules", lambda *a: calls.append(a) or real(*a))
    w.m.define(w.Person.score(w.Person.age + 1))
    w.m.define(w.Person.score(w.Person.age + 2))
    w.m.flush_and_evaluate()
    assert calls == [()] and w.m._pending_rules == []


# Overflows INT64 for every age: the rule is accepted when stated and fails when applied.
_OVERFLOWING = 9223372036854775807


@pytest.mark.parametrize("mode, stays_queued", [("collect", True), ("skip", False)])
def test_collecting_modes_report_each_rule(w, mode, stays_queued):
    import duckdb

    good = w.m.define(w.Person.score(w.Person.age + 1))
    bad = w.m.define(w.Person.score(w.Person.age * _OVERFLOWING))
    results = w.m.flush_and_evaluate(mode)
    assert [(r.rule, r.ok) for r in results] == [(good, True), (bad, False)]
    assert isinstance(results[1].error, duckdb.OutOfRangeException) and results[0].error is None
    assert (w.m._pending_rules == [bad]) is stays_queued
    if stays_queued:
        # The retry before the next statement fails once more, is reported and dropped.
        with pytest.raises(RuntimeError, match="^settling the model's rules before a statement failed"):
            _rows(w.m, "SELECT 1")
        assert w.m._pending_rules == []
    assert _rows(w.m, "SELECT score FROM person WHERE pid = 1") == [(31,)]


def test_raise_mode_drops_the_failing_rule_and_keeps_the_rest(w):
    import duckdb

    bad = w.m.define(w.Person.score(w.Person.age * _OVERFLOWING))
    later = w.m.define(w.Person.score(w.Person.age + 2))
    with pytest.raises(duckdb.OutOfRangeException) as err:
        w.m.flush_and_evaluate()
    assert "The pending rule Person.score" in "".join(err.value.__notes__)
    assert w.m._pending_rules == [later] and bad not in w.m._pending_rules
    assert _rows(w.m, "SELECT score FROM person WHERE pid = 1") == [(32,)]


@pytest.mark.parametrize("mode", ["warn", "", None, "RAISE"])
def test_unknown_error_modes_are_refused(w, mode):
    with pytest.raises(ValueError, match=r"^flush_and_evaluate\(on_error=.*\) takes one of 'raise', 'collect' or 'skip'"):
        w.m.flush_and_evaluate(mode)


# --- rule outcome record ----------------------------------------------------------------


@pytest.mark.parametrize(
    "description, ok, error, text",
    [
        ("A.b", True, None, "RuleResult('A.b', ok)"),
        ("A.b", 1, None, "RuleResult('A.b', ok)"),
        ("A.b", False, ValueError("bad"), "RuleResult('A.b', FAILED: ValueError: bad)"),
        ("A.b", 0, None, "RuleResult('A.b', FAILED: NoneType: None)"),
        (None, False, KeyError(""), "RuleResult(None, FAILED: KeyError: '')"),
        (3, False, RuntimeError(""), "RuleResult(3, FAILED: RuntimeError: )"),
    ],
)
def test_rule_result_text(description, ok, error, text):
    assert repr(RuleResult("rule", description, ok, error)) == text


def test_rule_result_holds_exactly_four_fields():
    result = RuleResult("rule", "d", True)
    result.ok = False
    with pytest.raises(AttributeError):
        result.other = 1
    assert not hasattr(result, "__dict__") and result != RuleResult("rule", "d", True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert hash(result) == hash(result)


# --- what a violated aggregate requirement reports ------------------------------------


def _by_ref(w):
    p = w.Person.ref()
    return w.m.require(agg.count(p).per(p.dept) <= 1, "small")


def _by_members(w):
    return w.m.require(agg.count(w.Person).per(w.Person.dept) <= 1, "small")


def _sum_joined(w):
    p, d = w.Person.ref(), w.Dept.ref()
    return w.m.require(agg.sum(p.age).per(d) <= 70, "small").where(p.dept == d)


def _query_form(w):
    p, d = w.Person, w.Dept
    return w.m.where(p.dept == d).require(agg.count(p).per(d) <= 1, name="small")


AGGREGATE_REPORTS = [
    # requirement, hand SQL of the violating groups (key, value), the report's columns
    (_by_ref, "SELECT dept_id, count(*) FROM person GROUP BY dept_id HAVING NOT count(*) <= 1", ["dept", "count"]),
    (_by_members, "SELECT dept_id, count(*) FROM person GROUP BY dept_id HAVING NOT count(*) <= 1", ["dept", "count"]),
    (_sum_joined, "SELECT dept_id, sum(age) FROM person GROUP BY dept_id HAVING NOT sum(age) <= 70", ["dept", "sum"]),
    (_query_form, "SELECT dept_id, count(*) FROM person GROUP BY dept_id HAVING NOT count(*) <= 1", ["dept", "count"]),
]


@pytest.mark.parametrize("make, oracle, columns", AGGREGATE_REPORTS)
def test_a_violated_aggregate_requirement_reports_its_groups_and_values(w, make, oracle, columns):
    from kelvo_duckdb.model_requirements import RequirementViolation

    make(w)
    expected = sorted(map(tuple, _rows(w.m, oracle)))
    assert expected
    with pytest.raises(RequirementViolation) as err:
        w.m.check_requirements()
    assert err.value.count == len(expected)
    assert list(err.value.violations.columns) == columns
    assert sorted(map(tuple, err.value.violations.values.tolist())) == expected
    assert " does not hold for " + str(len(expected)) + " group(s); they are:\n" in err.value.details


def test_an_aggregate_over_a_reference_counts_each_binding_once(w):
    from kelvo_duckdb.model_requirements import RequirementViolation

    # A reference and its concept are one variable: the check neither joins the table with itself nor
    # multiplies the counts (two people per department: a limit of 2 holds, 1 does not).
    p = w.Person.ref()
    w.m.require(agg.count(p).per(p.dept) <= 2, "two")
    assert w.m.check_requirements() is None
    assert _rows(w.m, "SELECT max(n) FROM (SELECT count(*) AS n FROM person GROUP BY dept_id)") == [(2,)]
    assert _rows(w.m, w.m.constraints["two"]) == []
    # Each group's count is its own (a self-join would report 4 for each department).
    w.m.require(agg.count(p).per(p.dept) <= 1, "one")
    with pytest.raises(RequirementViolation) as err:
        w.m.check_requirements()
    assert sorted(map(tuple, err.value.violations.values.tolist())) == sorted(
        _rows(w.m, "SELECT dept_id, count(*) FROM person GROUP BY dept_id")) == [("a", 2), ("b", 2)]


# --- a requirement over values bound to per-key aggregates ----------------------------


def _total_under_70(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, x == agg.sum(p.age).per(d)).require(x < 70, name="bound")


def _count_on_the_left_per_the_key(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, agg.count(p).per(d.code) == x).require(x <= 1, name="bound")


def _count_of_the_concepts_themselves(w):
    x = Integer.ref()
    return w.m.where(w.Person.dept == w.Dept, x == agg.count(w.Person).per(w.Dept)).require(x <= 1, name="bound")


def _filtered_max(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, x == agg.max(p.age).where(p.score > 2).per(d)).require(x < 48, name="bound")


def _min_per_a_key_column(w):
    p, x = w.Person.ref(), Integer.ref()
    return w.m.where(p, x == agg.min(p.age).per(p.dept)).require(x > 20, name="bound")


def _count_below_the_bound_total(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, x == agg.sum(p.age).per(d)).require(agg.count(p).per(d) * 40 < x, name="bound")


def _bound_total_above_the_count_per_the_key(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, x == agg.sum(p.age).per(d.code)).require(x > agg.count(p).per(d.code) * 30,
                                                                            name="bound")


def _bound_max_where_a_count_holds(w):
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.where(p.dept == d, x == agg.max(p.age).per(d), agg.count(p).per(d) > 1).require(x < 48, name="bound")


def _bound_total_of_the_concepts_above_their_min(w):
    x = Integer.ref()
    P, D = w.Person, w.Dept
    return w.m.where(P.dept == D, x == agg.sum(P.age).per(D)).require(agg.min(P.age).per(D) * 3 > x, name="bound")


def _query_condition_with_a_bound_total(w):
    # A query condition is its own violation query: its rows are the violations.
    p, d, x = w.Person.ref(), w.Dept.ref(), Integer.ref()
    return w.m.require(w.m.where(p.dept == d, x == agg.sum(p.age).per(d), agg.count(p).per(d) * 40 >= x),
                       name="bound")


def _total_where_a_count_holds(w):
    # No bound value: a condition on another aggregate in where(...) narrows the groups the total is checked in.
    p, d = w.Person.ref(), w.Dept.ref()
    return w.m.where(p.dept == d, agg.count(p).per(d) > 1).require(agg.sum(p.age).per(d) < 70, name="bound")


BOUND_REPORTS = [
    # requirement, hand SQL of the violating groups (key, value), the report's columns
    (_total_under_70, "SELECT dept_id, sum(age) FROM person GROUP BY dept_id HAVING NOT sum(age) < 70",
     ["dept", "sum"]),
    (_count_on_the_left_per_the_key, "SELECT dept_id, count(*) FROM person GROUP BY dept_id HAVING NOT count(*) <= 1",
     ["code", "count"]),
    (_count_of_the_concepts_themselves,
     "SELECT dept_id, count(*) FROM person GROUP BY dept_id HAVING NOT count(*) <= 1", ["dept", "count"]),
    (_filtered_max, "SELECT dept_id, max(age) FILTER (WHERE score > 2) AS v FROM person GROUP BY dept_id "
                    "HAVING NOT v < 48", ["dept", "max"]),
    (_min_per_a_key_column, "SELECT dept_id, min(age) FROM person GROUP BY dept_id HAVING NOT min(age) > 20",
     ["dept", "min"]),
    # beside a condition on an aggregate: the groups where every other condition holds and the requirement breaks
    (_count_below_the_bound_total,
     "SELECT dept_id, sum(age), count(*) FROM person GROUP BY dept_id HAVING NOT count(*) * 40 < sum(age)",
     ["dept", "sum", "count"]),
    (_bound_total_above_the_count_per_the_key,
     "SELECT dept_id, sum(age), count(*) FROM person GROUP BY dept_id HAVING NOT sum(age) > count(*) * 30",
     ["code", "sum", "count"]),
    (_bound_max_where_a_count_holds,
     "SELECT dept_id, max(age), count(*) FROM person GROUP BY dept_id HAVING count(*) > 1 AND NOT max(age) < 48",
     ["dept", "max", "count"]),
    (_bound_total_of_the_concepts_above_their_min,
     "SELECT dept_id, sum(age), min(age) FROM person GROUP BY dept_id HAVING NOT min(age) * 3 > sum(age)",
     ["dept", "sum", "min"]),
    (_query_condition_with_a_bound_total,
     "SELECT dept_id, sum(age), count(*) FROM person GROUP BY dept_id HAVING count(*) * 40 >= sum(age)",
     ["dept", "sum", "count"]),
    (_total_where_a_count_holds,
     "SELECT dept_id, count(*), sum(age) FROM person GROUP BY dept_id HAVING count(*) > 1 AND NOT sum(age) < 70",
     ["dept", "count", "sum"]),
]


@pytest.mark.parametrize("make, oracle, columns", BOUND_REPORTS, ids=[case[0].__name__[1:] for case in BOUND_REPORTS])
def test_a_requirement_on_a_value_bound_to_an_aggregate_reports_the_groups_that_break_it(w, make, oracle, columns):
    from kelvo_duckdb.model_requirements import RequirementViolation

    make(w)
    # Each write through the connection moves the groups' values; every check reads them afresh.
    for write in (None, "UPDATE person SET age = 60 WHERE pid = 4", "UPDATE person SET age = 5, dept_id = 'b'"):
        if write is not None:
            w.m.con.execute(write)
        expected = sorted(map(tuple, _rows(w.m, oracle)))
        if not expected:
            assert w.m.check_requirements() is None
            assert len(w.m.select(w.Person.pid).to_df()) == 4
            continue
        with pytest.raises(RequirementViolation) as err:
            w.m.check_requirements()
        assert err.value.count == len(expected)
        assert list(err.value.violations.columns) == columns
        assert sorted(map(tuple, err.value.violations.values.tolist())) == expected
        assert " does not hold for " + str(len(expected)) + " group(s); they are:\n" in err.value.details
        with pytest.raises(RequirementViolation):
            w.m.select(w.Person.pid).to_df()  # the next query checks first
