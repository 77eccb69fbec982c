"""An aggregate whose filters reach an optional variable that nothing else in the query names.

``count(q).where(q.salary > p.salary, q.dept == d, (d.floor | 0) == 0)`` with ``d`` optional counts the people
paid more than ``p``, each with the department it works in when that department's floor is 0 or missing, and
without one otherwise: the conditions that read ``d`` are its join, as they are in ``count(...) == 0``. Every
comparison, aggregate and place of the aggregate is checked against hand-written SQL over the same tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

DEPTS = {10: 1, 11: 2, 12: None, 13: 3}  # id -> floor
# id -> (salary, department); person 4 has no salary, person 6 works nowhere, department 12 has no floor.
PEOPLE = {1: (10, 10), 2: (20, 10), 3: (30, 11), 4: (None, 12), 5: (50, 13), 6: (60, None), 7: (70, 11),
          8: (40, 12)}


@pytest.fixture
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_over_optional_variables")
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Dept} has {Integer:floor}")
    m.Property(f"{Person} has {Integer:salary}")
    m.Property(f"{Person} works in {Dept:dept}")
    m.Property(f"{Person} has {String:grade}")
    m.Property(f"{Person} has {Integer:above}")
    m.Property(f"{Person} has {Boolean:outpaid}")
    assigned = m.Relationship(f"{Person} assigned to {Dept}")
    staffed = m.Relationship(f"{Dept} staffed by {Person}")  # the same pairs, the department first
    m.define(*[Dept.new(id=i, floor=f) if f is not None else Dept.new(id=i) for i, f in DEPTS.items()])
    for pid, (salary, dept) in PEOPLE.items():
        fields = {"id": pid}
        if salary is not None:
            fields["salary"] = salary
        if dept is not None:
            fields["dept"] = Dept.lookup(id=dept)
        m.define(Person.new(**fields))
    m.define(*[assigned(Person.lookup(id=pid), Dept.lookup(id=dept))
               for pid, (_, dept) in PEOPLE.items() if dept is not None])
    m.define(*[staffed(Dept.lookup(id=dept), Person.lookup(id=pid))
               for pid, (_, dept) in PEOPLE.items() if dept is not None])
    yield m, Person, Dept, (assigned, staffed)
    m.con.close()


def _rows_of(m, link, relationships):
    """The rows the aggregate ranges over for the person p of the outer query, in SQL."""
    if link == "traversal":  # a default over a traversal: a missing department's floor is 0, a set one is tested
        return "person q LEFT JOIN dept d ON d.id = q.dept_id WHERE q.salary > p.salary AND coalesce(d.floor, 0) = 0"
    if link == "relationship":
        bridge = relationships[0].bridge_for("Person").table_name
        return (f"person q LEFT JOIN (SELECT r.source_id, d.* FROM {bridge} r JOIN dept d ON d.id = r.target_id) d "
                "ON d.source_id = q.id AND coalesce(d.floor, 0) = 0 WHERE q.salary > p.salary")
    if link == "relationship from the department":
        bridge = relationships[1].bridge_for("Dept").table_name
        return (f"person q LEFT JOIN (SELECT r.target_id, d.* FROM {bridge} r JOIN dept d ON d.id = r.source_id) d "
                "ON d.target_id = q.id AND coalesce(d.floor, 0) = 0 WHERE q.salary > p.salary")
    if link == "relationship from the department to p":
        # d joined to p, the outer row, keeps every q (DuckDB 1.x joins no outer row's column in a LEFT JOIN).
        return "person q WHERE q.salary > p.salary"
    return "person q LEFT JOIN dept d ON d.id = q.dept_id AND coalesce(d.floor, 0) = 0 WHERE q.salary > p.salary"


def _filters(link, p, q, d, relationships):
    if link == "traversal":
        return (q.salary > p.salary, (q.dept.floor | 0) == 0)
    assigned, staffed = relationships
    joined = {"equality": lambda: q.dept == d, "relationship": lambda: assigned(q, d),
              "relationship from the department": lambda: staffed(d, q),
              "relationship from the department to p": lambda: staffed(d, p)}[link]()
    return (q.salary > p.salary, joined, (d.floor | 0) == 0)


# name: (the condition over the aggregate's filters, the same over the rows in SQL)
CONDITIONS = {
    "count above zero": (lambda w, q: agg.count(q).where(*w) > 0, "count(*) > 0"),
    "count at least one": (lambda w, q: agg.count(q).where(*w) >= 1, "count(*) >= 1"),
    "zero below count": (lambda w, q: 0 < agg.count(q).where(*w), "count(*) > 0"),
    "count above one": (lambda w, q: agg.count(q).where(*w) > 1, "count(*) > 1"),
    "count below two": (lambda w, q: agg.count(q).where(*w) < 2, "count(*) < 2"),
    "count not zero": (lambda w, q: agg.count(q).where(*w) != 0, "count(*) <> 0"),
    "exists": (lambda w, q: agg.exists(q).where(*w), "count(*) > 0"),
    "sum": (lambda w, q: agg.sum(q.salary).where(*w) > 90, "sum(q.salary) > 90"),
    "min": (lambda w, q: agg.min(q.salary).where(*w) < 50, "min(q.salary) < 50"),
    "max": (lambda w, q: agg.max(q.salary).where(*w) >= 60, "max(q.salary) >= 60"),
}
LINKS = ["equality", "relationship", "traversal"]


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("condition", CONDITIONS)
def test_a_condition_on_an_aggregate_over_an_optional_variable_of_its_own(staff, condition, link):
    m, Person, Dept, relationships = staff
    written, sql = CONDITIONS[condition]
    p, q, d = Person.ref(), Person.ref(), Dept.ref().optional()
    query = m.where(p, written(_filters(link, p, q, d, relationships), q)).select(p.id)
    want = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT {sql} FROM "
                                        f"{_rows_of(m, link, relationships)}) ORDER BY id").fetchall()]
    assert want and len(want) < len(PEOPLE)
    assert sorted(query.to_df()["id"].tolist()) == want, query.to_sql()


@pytest.mark.parametrize("link", [*LINKS, "relationship from the department"])
@pytest.mark.parametrize("key", ["per(p)", "per(p.id)"])
def test_an_aggregate_over_an_optional_variable_of_its_own_selected_per_person(staff, link, key):
    m, Person, Dept, relationships = staff
    p, q, d = Person.ref(), Person.ref(), Dept.ref().optional()
    filters = _filters(link, p, q, d, relationships)
    per = p if key == "per(p)" else p.id
    query = m.select(p.id, agg.count(q).where(*filters).per(per), agg.sum(q.salary).where(*filters).per(per))
    want = m.con.execute(f"SELECT id, (SELECT count(*) FROM {_rows_of(m, link, relationships)}), "
                         f"(SELECT sum(q.salary) FROM {_rows_of(m, link, relationships)}) FROM person p ORDER BY id").fetchall()
    got = sorted((int(i), int(n), None if s != s or s is None else int(s))
                 for i, n, s in query.to_df().itertuples(index=False))
    assert got == [(i, n, None if s is None else int(s)) for i, n, s in want]


@pytest.mark.parametrize("link", [*LINKS, "relationship from the department"])
def test_rules_over_an_aggregate_over_an_optional_variable_follow_a_write(staff, link):
    # The aggregate in a rule's condition and in a rule's head.
    m, Person, Dept, relationships = staff
    p, q, d = Person.ref(), Person.ref(), Dept.ref().optional()
    filters = _filters(link, p, q, d, relationships)
    m.where(p, agg.count(q).where(*filters) > 1).define(p.grade("low"))
    m.where(p).define(p.above(agg.count(q).where(*filters).per(p)))
    s = Person.ref()
    graded = m.where(s.grade == "low").select(s.id)
    above = m.where(s.above > 0).select(s.id, s.above)
    rows = _rows_of(m, link, relationships)

    def want():
        low = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT count(*) FROM {rows}) > 1 "
                                           "ORDER BY id").fetchall()]
        counts = m.con.execute(f"SELECT id, n FROM (SELECT id, (SELECT count(*) FROM {rows}) AS n FROM person p) "
                               "WHERE n > 0 ORDER BY id").fetchall()
        return low, counts

    def got():
        return (sorted(graded.to_df()["id"].tolist()),
                sorted((int(i), int(n)) for i, n in above.to_df().itertuples(index=False)))

    before = want()
    assert before[0] and got() == before
    # Person 4 is given the highest salary from outside the wrapper: two people are paid more than person 6.
    m.con.execute("UPDATE person SET salary = 80 WHERE id = 4")
    after = want()
    assert after != before
    assert got() == after


def test_two_aggregates_joining_one_optional_variable_by_different_conditions_are_refused(staff):
    # One join of d cannot hold the conditions of each; each written as a query of its own is answered.
    m, Person, Dept, relationships = staff
    p, q, d = Person.ref(), Person.ref(), Dept.ref().optional()
    with pytest.raises(Exception, match=r"count\(\.\.\.\)\.where\(\.\.\.\) and count\(\.\.\.\)\.where\(\.\.\.\) name "
                                        r"one optional Dept reference .* m\.where\(<its filters>\)\.select\(count\(\.\.\.\)\) "
                                        r"with Dept\.ref\(\)\.optional\(\)"):
        m.select(p.id, agg.count(q).where(q.salary > p.salary, q.dept == d, (d.floor | 0) == 0).per(p),
                 agg.count(q).where(q.salary > p.salary, q.dept == d, d.floor == 2).per(p)).to_df()
    q2, e = Person.ref(), Dept.ref().optional()
    df = m.select(p.id, m.where(q.salary > p.salary, q.dept == d, (d.floor | 0) == 0).select(agg.count(q)),
                  m.where(q2.salary > p.salary, q2.dept == e, e.floor == 2).select(agg.count(q2))).to_df()
    rows = "person q LEFT JOIN dept d ON d.id = q.dept_id AND {} WHERE q.salary > p.salary"
    want = m.con.execute(f"SELECT id, (SELECT count(*) FROM {rows.format('coalesce(d.floor, 0) = 0')}), "
                         f"(SELECT count(*) FROM {rows.format('d.floor = 2')}) FROM person p ORDER BY id").fetchall()
    assert sorted((int(i), int(a), int(b)) for i, a, b in df.itertuples(index=False)) == want


# Two aggregates in one query, each over an optional variable of its own (or one plain): each totals the rows it
# would total asked alone, never the other's variable's rows as well. Extra assignments make a relationship join
# match several departments of one person, so a join of the other's variable would multiply a total.
EXTRA_ASSIGNMENTS = [(1, 12), (2, 11), (3, 10), (3, 14), (5, 12), (5, 14), (7, 13), (7, 14), (8, 14)]
# name: (the aggregate over q, the same in SQL over the rows)
MEASURES = {"count": (lambda q: agg.count(q), "count(*)"), "sum": (lambda q: agg.sum(q.salary), "sum(q.salary)"),
            "min": (lambda q: agg.min(q.salary), "min(q.salary)")}
# name: (the other aggregate's filters over its own optional variable e, or none, the same in SQL)
SECOND = {"optional": (lambda e: (e.floor | 0) < 2, "coalesce(d.floor, 0) < 2"), "plain": (None, None)}
THRESHOLD = {"count": "> 4", "sum": "> 200", "min": "< 40"}


def _two_rows(m, link, relationships, floor_sql):
    """The rows an aggregate over q paid more than p and its optional d ranges over, in SQL."""
    salary = "q.salary > p.salary"
    if floor_sql is None:
        return f"person q WHERE {salary}"
    if link == "relationship":
        bridge = relationships[0].bridge_for("Person").table_name
        return (f"person q LEFT JOIN (SELECT r.source_id, d.* FROM {bridge} r JOIN dept d ON d.id = r.target_id) d "
                f"ON d.source_id = q.id AND {floor_sql} WHERE {salary}")
    return f"person q LEFT JOIN dept d ON d.id = q.dept_id AND {floor_sql} WHERE {salary}"


def _two_aggregates(m, Person, Dept, relationships, link, measure, second):
    """The two aggregates as a user writes them, and the rows of each in SQL."""
    p, q = Person.ref(), Person.ref()
    d, e = Dept.ref().optional(), Dept.ref().optional()
    assigned = relationships[0]
    joined = (lambda v: q.dept == v) if link == "equality" else (lambda v: assigned(q, v))
    first = MEASURES[measure][0](q).where(q.salary > p.salary, joined(d), (d.floor | 0) == 0)
    condition, condition_sql = SECOND[second]
    other = (MEASURES[measure][0](q).where(q.salary > p.salary, joined(e), condition(e)) if condition
             else MEASURES[measure][0](q).where(q.salary > p.salary))
    rows = (_two_rows(m, link, relationships, "coalesce(d.floor, 0) = 0"),
            _two_rows(m, link, relationships, condition_sql))
    return p, first, other, rows


@pytest.fixture
def staff_assigned_twice(staff):
    m, Person, Dept, (assigned, staffed) = staff
    m.define(Dept.new(id=14, floor=0))
    m.define(*[assigned(Person.lookup(id=pid), Dept.lookup(id=dept)) for pid, dept in EXTRA_ASSIGNMENTS])
    return staff


def _numbers(rows):
    return sorted(tuple(None if pd.isna(v) else int(v) for v in row) for row in rows)


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("second", SECOND)
@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("place", ["per(p)", "per(p.id)", "without per"])
def test_two_aggregates_each_over_an_optional_variable_of_its_own_are_each_as_if_asked_alone(
        staff_assigned_twice, link, second, measure, place):
    m, Person, Dept, relationships = staff_assigned_twice
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, link, measure, second)
    sql = MEASURES[measure][1]
    if place != "without per":  # without per(...): per the query's group of p.id, as the query groups
        key = p if place == "per(p)" else p.id
        first, other = first.per(key), other.per(key)
    query = m.select(p.id, first, other)
    want = m.con.execute(f"SELECT id, (SELECT {sql} FROM {rows_a}), (SELECT {sql} FROM {rows_b}) "
                         "FROM person p").fetchall()
    got = _numbers(query.to_df().itertuples(index=False))
    assert got == _numbers(want), query.to_sql()


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("second", SECOND)
@pytest.mark.parametrize("measure", MEASURES)
def test_a_condition_on_each_of_two_aggregates_over_optional_variables_of_their_own(
        staff_assigned_twice, link, second, measure):
    m, Person, Dept, relationships = staff_assigned_twice
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, link, measure, second)
    sql, threshold = MEASURES[measure][1], THRESHOLD[measure]
    comparison = {"> 4": lambda a: a > 4, "> 200": lambda a: a > 200, "< 40": lambda a: a < 40}[threshold]
    query = m.where(comparison(first.per(p)), comparison(other.per(p))).select(p.id)
    want = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT {sql} FROM {rows_a}) {threshold} "
                                        f"AND (SELECT {sql} FROM {rows_b}) {threshold} ORDER BY id").fetchall()]
    assert want and len(want) < len(PEOPLE)
    assert sorted(query.to_df()["id"].tolist()) == want, query.to_sql()


def test_rules_over_two_aggregates_over_optional_variables_of_their_own_follow_a_write(staff_assigned_twice):
    # Both in a rule's condition and in a rule's head; a write from outside the wrapper, then the next query.
    m, Person, Dept, relationships = staff_assigned_twice
    link = "equality"
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, link, "count", "optional")
    m.where(p, first.per(p) > 4, other.per(p) > 4).define(p.grade("low"))
    p2, first2, other2, _ = _two_aggregates(m, Person, Dept, relationships, link, "count", "optional")
    m.where(p2).define(p2.above(first2.per(p2) + other2.per(p2)))
    s = Person.ref()
    graded = m.where(s.grade == "low").select(s.id)
    above = m.where(s.above > 0).select(s.id, s.above)

    def want():
        low = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT count(*) FROM {rows_a}) > 4 AND "
                                           f"(SELECT count(*) FROM {rows_b}) > 4 ORDER BY id").fetchall()]
        sums = m.con.execute(f"SELECT id, n FROM (SELECT id, (SELECT count(*) FROM {rows_a}) + "
                             f"(SELECT count(*) FROM {rows_b}) AS n FROM person p) WHERE n > 0 ORDER BY id").fetchall()
        return low, sums

    def got():
        return (sorted(graded.to_df()["id"].tolist()),
                sorted((int(i), int(n)) for i, n in above.to_df().itertuples(index=False)))

    before = want()
    assert before[0] and got() == before
    m.con.execute("UPDATE person SET salary = 5 WHERE id = 4")  # person 4 is now paid least of all
    after = want()
    assert after != before
    assert got() == after


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("second", SECOND)
@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("place", ["without per", "per(p)"])
def test_a_rule_head_over_two_aggregates_over_optional_variables_of_their_own_follows_a_write(
        staff_assigned_twice, link, second, measure, place):
    # The head is written per person, with per(p) or without: each aggregate over its own rows, as the query.
    m, Person, Dept, relationships = staff_assigned_twice
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, link, measure, second)
    if place == "per(p)":
        first, other = first.per(p), other.per(p)
    m.where(p).define(p.above(first + other))
    s = Person.ref()
    above = m.where(s.above > 0).select(s.id, s.above)
    sql = MEASURES[measure][1]

    def want():
        return m.con.execute(f"SELECT id, n FROM (SELECT id, (SELECT {sql} FROM {rows_a}) + (SELECT {sql} FROM "
                             f"{rows_b}) AS n FROM person p) WHERE n > 0 ORDER BY id").fetchall()

    before = want()
    assert before and _numbers(above.to_df().itertuples(index=False)) == before
    m.con.execute("UPDATE person SET salary = 5 WHERE id = 4")  # person 4 is now paid least of all
    after = want()
    assert after != before
    assert _numbers(above.to_df().itertuples(index=False)) == after


# name: (the existence test over the aggregate's filters, the same over the rows in SQL)
EXISTENCE_TESTS = {
    "exists": (lambda w, q: agg.exists(q).where(*w), "EXISTS"),
    "not exists": (lambda w, q: agg.not_exists(q).where(*w), "NOT EXISTS"),
    "the filters as exists' arguments": (lambda w, q: agg.exists(*w), "EXISTS"),
    "count above zero": (lambda w, q: agg.count(q).where(*w) > 0, "EXISTS"),
    "count equal to zero": (lambda w, q: agg.count(q).where(*w) == 0, "NOT EXISTS"),
}


def _unpair_the_best_paid(m, relationships):
    # Person 7, paid more than anyone, leaves its department, written from outside the wrapper: the people
    # paid more than persons 5 and 6 then have no department at all.
    assigned, staffed = relationships
    m.con.execute(f"DELETE FROM {assigned.bridge_for('Person').table_name} WHERE source_id = 7")
    m.con.execute(f"DELETE FROM {staffed.bridge_for('Dept').table_name} WHERE target_id = 7")
    m.con.execute("UPDATE person SET dept_id = NULL WHERE id = 7")


@pytest.mark.parametrize("counted", ["a reference", "the concept"])
@pytest.mark.parametrize("link", [*LINKS, "relationship from the department", "relationship from the department to p"])
@pytest.mark.parametrize("test", EXISTENCE_TESTS)
def test_an_existence_test_keeps_the_rows_its_optional_variable_misses(staff, test, link, counted):
    # The conditions reading d are its join, the relationship call's pair among them: a person paid more than
    # p counts whether or not a department is paired with it (or with p).
    m, Person, Dept, relationships = staff
    written, sql = EXISTENCE_TESTS[test]
    p, d = Person.ref(), Dept.ref().optional()
    q = Person.ref() if counted == "a reference" else Person
    query = m.where(p, written(_filters(link, p, q, d, relationships), q)).select(p.id)

    def want():
        return [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE {sql} (SELECT 1 FROM "
                                            f"{_rows_of(m, link, relationships)}) ORDER BY id").fetchall()]

    before = want()
    assert before and len(before) < len(PEOPLE)
    assert sorted(query.to_df()["id"].tolist()) == before, query.to_sql()
    _unpair_the_best_paid(m, relationships)
    assert sorted(query.to_df()["id"].tolist()) == want(), query.to_sql()


@pytest.mark.parametrize("link", [*LINKS, "relationship from the department"])
@pytest.mark.parametrize("test", ["exists", "not exists"])
@pytest.mark.parametrize("place", ["condition", "head"])
def test_a_rule_over_an_existence_test_over_its_optional_variable_follows_a_write(staff, place, test, link):
    # The test as a rule's condition, and as the value its head gives each person.
    m, Person, Dept, relationships = staff
    written, sql = EXISTENCE_TESTS[test]
    p, q, d = Person.ref(), Person.ref(), Dept.ref().optional()
    holds = written(_filters(link, p, q, d, relationships), q)
    s = Person.ref()
    if place == "condition":
        m.where(p, holds).define(p.grade("low"))
        derived = m.where(s.grade == "low").select(s.id)
    else:
        m.where(p).define(p.outpaid(holds))
        derived = m.where(s).select(s.id, s.outpaid)

    def want():
        rows = m.con.execute(f"SELECT id, {sql} (SELECT 1 FROM {_rows_of(m, link, relationships)}) FROM person p "
                             "ORDER BY id").fetchall()
        return [i for i, held in rows if held] if place == "condition" else rows

    def got():
        df = derived.to_df()
        if place == "condition":
            return sorted(df["id"].tolist())
        return sorted((int(i), bool(held)) for i, held in df.itertuples(index=False))

    assert got() == want()
    _unpair_the_best_paid(m, relationships)
    assert got() == want()


# Totals with no key at all, each over an optional variable of its own (or one plain), the rows of each those
# of every person (of those the query's filter keeps): one row, each total as if asked alone.
# name: (the total over the concept or a reference q, the same in SQL over the rows)
TOTALS = {**MEASURES, "max": (lambda q: agg.max(q.salary), "max(q.salary)")}


# name: (the other total's filters over its own optional variable e, or none, the same in SQL: None for no
# department, "" for every department)
SECOND_TOTAL = {**SECOND, "presence": (lambda e: (e,), "")}


def _total_rows(m, link, relationships, floor_sql, kept):
    if floor_sql is None:
        rows = "person q"
    elif floor_sql == "":
        rows = "person q LEFT JOIN dept d ON TRUE"  # a presence test: every department beside every person
    else:
        rows = _two_rows(m, link, relationships, floor_sql).replace(" WHERE q.salary > p.salary", "")
    return rows + (f" WHERE {kept}" if kept else "")


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("second", SECOND_TOTAL)
@pytest.mark.parametrize("measure", TOTALS)
@pytest.mark.parametrize("counted", ["a reference", "the concept"])
@pytest.mark.parametrize("kept", [None, "q.salary > 15"])
def test_two_totals_each_over_an_optional_variable_of_its_own_are_each_as_if_asked_alone(
        staff_assigned_twice, link, second, measure, counted, kept):
    m, Person, Dept, relationships = staff_assigned_twice
    q = Person.ref() if counted == "a reference" else Person
    d, e = Dept.ref().optional(), Dept.ref().optional()
    assigned = relationships[0]
    joined = (lambda v: q.dept == v) if link == "equality" else (lambda v: assigned(q, v))
    make, sql = TOTALS[measure]
    condition, condition_sql = SECOND_TOTAL[second]
    first = make(q).where(joined(d), (d.floor | 0) == 0)
    if second == "presence":
        other = make(q).where(*condition(e))
    else:
        other = make(q).where(joined(e), condition(e)) if condition else make(q)
    query = (m.where(q.salary > 15) if kept else m).select(first, other)
    want = m.con.execute(
        f"SELECT (SELECT {sql} FROM {_total_rows(m, link, relationships, 'coalesce(d.floor, 0) = 0', kept)}), "
        f"(SELECT {sql} FROM {_total_rows(m, link, relationships, condition_sql, kept)})").fetchall()
    got = _numbers(query.to_df().itertuples(index=False))
    assert got == _numbers(want), query.to_sql()


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("second", SECOND)
@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("selected", ["p.id", "p.id and p.salary"])
def test_a_condition_on_each_of_two_aggregates_over_optional_variables_without_per(
        staff_assigned_twice, link, second, measure, selected):
    # Without per(...) each aggregate is one per group of the values selected, as the query groups its rows.
    m, Person, Dept, relationships = staff_assigned_twice
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, link, measure, second)
    sql, threshold = MEASURES[measure][1], THRESHOLD[measure]
    comparison = {"> 4": lambda a: a > 4, "> 200": lambda a: a > 200, "< 40": lambda a: a < 40}[threshold]
    items = (p.id,) if selected == "p.id" else (p.id, p.salary)
    query = m.where(p, comparison(first), comparison(other)).select(*items)
    want = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT {sql} FROM {rows_a}) {threshold} "
                                        f"AND (SELECT {sql} FROM {rows_b}) {threshold} ORDER BY id").fetchall()]
    assert want and len(want) < len(PEOPLE)
    assert sorted(query.to_df()["id"].tolist()) == want, query.to_sql()


def test_rules_over_two_aggregates_without_per_over_optional_variables_follow_a_write(staff_assigned_twice):
    # The conditions without per(...) in a rule, and the totals of the whole staff in a rule's head: a write
    # from outside the wrapper, then the next query.
    m, Person, Dept, relationships = staff_assigned_twice
    p, first, other, (rows_a, rows_b) = _two_aggregates(m, Person, Dept, relationships, "relationship", "count",
                                                         "optional")
    m.where(p, first > 4, other > 4).define(p.grade("low"))
    s = Person.ref()
    graded = m.where(s.grade == "low").select(s.id)
    q, d, e = Person.ref(), Dept.ref().optional(), Dept.ref().optional()
    assigned = relationships[0]
    totals = m.select(agg.count(q).where(assigned(q, d), (d.floor | 0) == 0),
                      agg.count(q).where(assigned(q, e), (e.floor | 0) < 2))
    bridge = relationships[0].bridge_for("Person").table_name
    total_rows = (f"person q LEFT JOIN (SELECT r.source_id, d.* FROM {bridge} r JOIN dept d ON d.id = r.target_id) d "
                  "ON d.source_id = q.id AND {}")

    def want():
        low = [i for (i,) in m.con.execute(f"SELECT id FROM person p WHERE (SELECT count(*) FROM {rows_a}) > 4 AND "
                                           f"(SELECT count(*) FROM {rows_b}) > 4 ORDER BY id").fetchall()]
        both = m.con.execute(f"SELECT (SELECT count(*) FROM {total_rows.format('coalesce(d.floor, 0) = 0')}), "
                             f"(SELECT count(*) FROM {total_rows.format('coalesce(d.floor, 0) < 2')})").fetchall()
        return low, [tuple(both[0])]

    def got():
        return sorted(graded.to_df()["id"].tolist()), [tuple(int(v) for v in totals.to_df().iloc[0])]

    before = want()
    assert before[0] and got() == before
    # Person 4 is paid least of all, and department 12 gets floor 0, both written from outside the wrapper.
    m.con.execute("UPDATE person SET salary = 5 WHERE id = 4")
    m.con.execute("UPDATE dept SET floor = 0 WHERE id = 12")
    after = want()
    assert after != before
    assert got() == after


def _unlinked_pair(Person, Dept, relationships, link, measure):
    """Two aggregates per p over people q and r that nothing links to p, each with an optional department of its
    own, and the rows of each in SQL (the same for every p)."""
    assigned = relationships[0]
    q, r = Person.ref(), Person.ref()
    d, e = Dept.ref().optional(), Dept.ref().optional()
    joined = (lambda v, w: v.dept == w) if link == "equality" else (lambda v, w: assigned(v, w))
    make = MEASURES[measure][0]
    first = make(q).where(q.salary > 15, joined(q, d), (d.floor | 0) == 0)
    other = make(r).where(r.salary < 65, joined(r, e), (e.floor | 0) < 2)
    return first, other


def _unlinked_rows(m, link, relationships, floor_sql, salary_sql):
    return _two_rows(m, link, relationships, floor_sql).replace("q.salary > p.salary", salary_sql)


@pytest.mark.parametrize("link", ["equality", "relationship"])
@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("key", ["per(p)", "per(p.id)"])
def test_aggregates_per_a_variable_their_rows_never_reach_each_over_an_optional_variable_of_its_own(
        staff_assigned_twice, link, measure, key):
    # Each p is given the same two values: each aggregate over all its rows, a person without a department
    # (or whose department fails the condition) among them.
    m, Person, Dept, relationships = staff_assigned_twice
    p = Person.ref()
    first, other = _unlinked_pair(Person, Dept, relationships, link, measure)
    per = p if key == "per(p)" else p.id
    query = m.select(p.id, first.per(per), other.per(per)).cross_join()
    sql = MEASURES[measure][1]
    rows_a = _unlinked_rows(m, link, relationships, "coalesce(d.floor, 0) = 0", "q.salary > 15")
    rows_b = _unlinked_rows(m, link, relationships, "coalesce(d.floor, 0) < 2", "q.salary < 65")
    want = m.con.execute(f"SELECT id, (SELECT {sql} FROM {rows_a}), (SELECT {sql} FROM {rows_b}) FROM person p").fetchall()
    assert _numbers(query.to_df().itertuples(index=False)) == _numbers(want), query.to_sql()
