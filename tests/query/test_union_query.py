"""Set-operation queries: construction, column references, running, pivot and
turning a union into a concept."""

import types

import pandas as pd
import pytest

from kelvo_duckdb.semantic_helpers import concat as concat_of, distinct, except_ as except_of, intersect as intersect_of
from kelvo_duckdb.semantic_helpers import union as union_of
from kelvo_duckdb.std import math as std_math
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery
from kelvo_duckdb.types import Integer, String

SELECT_MSG = "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() result) is not supported"


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("union_query")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    m.con.execute(
        "INSERT INTO person (pid, age, name) VALUES (1, 30, 'ann'), (2, 40, 'bob'), (3, 50, 'cy'), (4, 40, 'dee')"
    )
    p = Person.ref("p")
    qa = m.where(p.age < 45).select(p.name)
    qb = m.where(p.age > 35).select(p.name)
    return types.SimpleNamespace(m=m, Person=Person, p=p, qa=qa, qb=qb)


# --- construction --------------------------------------------------------------------

def test_aliases_take_the_model_counter(w):
    from kelvo_duckdb.compiler.ast_clone import clone_query

    w.m.ref_counter = 4
    concat = UnionQuery([w.qa, w.qb], "UNION ALL")
    union = UnionQuery([w.qa, w.qb])
    assert (concat.alias, union.alias) == ("union_all_5", "union_6")
    # The clone keeps the union's alias; only its two cloned members take numbers.
    assert clone_query(union).alias == "union_6" and w.m.ref_counter == 8
    single = UnionQuery(q for q in [w.qa])
    assert single.set_op == "UNION" and single.queries == [w.qa]
    assert union.model is w.m and union.projections == [] and union.queries == [w.qa, w.qb]


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_select_is_refused(w, args):
    with pytest.raises(ValueError) as err:
        UnionQuery([w.qa]).select(*args)
    assert str(err.value).startswith(SELECT_MSG)


def test_column_references(w):
    u1, u2 = UnionQuery([w.qa, w.qb]), UnionQuery([w.qa, w.qb])
    a, b = u1[0], u1[0]
    assert isinstance(a, UnionColumnReference) and hash(a) == hash(b) and a._dedup_key() == b._dedup_key()
    assert a._dedup_key() != u2[0]._dedup_key()
    assert type(a == b).__name__ == "Expression"
    u1.alias = "intersect_7"
    assert str(u1[2]) == "intersect_7[2]"
    assert u1[99].idx == 99


# --- running ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "op, names",
    [
        ("UNION", ["ann", "bob", "cy", "dee"]),
        ("UNION ALL", ["ann", "bob", "bob", "cy", "dee", "dee"]),
        ("INTERSECT", ["bob", "dee"]),
        ("EXCEPT", ["ann"]),
    ],
)
def test_set_operations_run(w, op, names):
    u = UnionQuery([w.qa, w.qb], op)
    assert sorted(u.to_df()["name"]) == names
    assert sorted(r["name"] for r in u.to_dict()) == names


# (set operator, the same rows in hand-written SQL over the fixture's table, with $lo and $hi)
_HAND_SQL = [
    ("UNION", "SELECT name FROM person WHERE age < $hi UNION SELECT name FROM person WHERE age > $lo"),
    ("UNION ALL", "SELECT name FROM person WHERE age < $hi UNION ALL SELECT name FROM person WHERE age > $lo"),
    ("INTERSECT", "SELECT name FROM person WHERE age < $hi INTERSECT SELECT name FROM person WHERE age > $lo"),
    ("EXCEPT", "SELECT name FROM person WHERE age < $hi EXCEPT SELECT name FROM person WHERE age > $lo"),
]


@pytest.mark.parametrize("op, hand", _HAND_SQL, ids=[op for op, _ in _HAND_SQL])
def test_a_set_operation_answers_as_hand_sql_by_every_call(w, op, hand):
    """to_df() (a first run, then the reruns), the text to_sql() shows run as it stands, and to_df(params)
    with several values, each against the hand-written statement; a row written through m.con in between
    is in the next answer."""
    from kelvo_duckdb.parameter import Parameter

    def hand_rows(lo, hi):
        return sorted(r[0] for r in w.m.con.execute(hand, {"lo": lo, "hi": hi}).fetchall())

    union = UnionQuery([w.qa, w.qb], op)
    for _ in range(3):
        assert sorted(union.to_df()["name"]) == hand_rows(35, 45)
    assert sorted(r[0] for r in w.m.con.execute(union.to_sql()).fetchall()) == hand_rows(35, 45)
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (5, 42, 'eve'), (6, 20, 'bob')")
    assert sorted(union.to_df()["name"]) == hand_rows(35, 45)

    p = w.p
    asked = UnionQuery([w.m.where(p.age < Parameter("hi")).select(p.name),
                        w.m.where(p.age > Parameter("lo")).select(p.name)], op)
    for lo, hi in [(35, 45), (10, 100), (45, 35), (60, 0)]:
        assert sorted(asked.to_df({"lo": lo, "hi": hi})["name"]) == hand_rows(lo, hi)
    with pytest.raises(ValueError, match="no 'params' dict was passed"):
        asked.to_df()


@pytest.mark.parametrize(
    "change, sql",
    [
        (lambda w, u: w.qa.where(w.p.age > 35), "SELECT name FROM person WHERE age > 35"),
        (lambda w, u: u.queries.append(w.m.where(w.p.age < 35).select(w.p.name)),
         "SELECT name FROM person"),
        (lambda w, u: w.m.con.execute("UPDATE person SET age = 60 WHERE pid = 1"),
         "SELECT name FROM person WHERE age > 35 OR age < 45"),
    ],
    ids=["member narrowed", "member added", "rows changed"],
)
def test_a_set_operation_changed_after_a_run_answers_anew(w, change, sql):
    union = UnionQuery([w.qa, w.qb])
    for _ in range(3):  # from the third run on, the compiled text runs at once
        assert sorted(union.to_df()["name"]) == ["ann", "bob", "cy", "dee"]
    change(w, union)
    for _ in range(2):
        assert sorted(union.to_df()["name"]) == sorted(r[0] for r in w.m.con.execute(sql).fetchall())


def test_to_sql_is_what_runs_and_empty_union_gives_no_records(w):
    u = UnionQuery([w.qa, w.qb], "INTERSECT")
    sql = u.to_sql()
    # The names in both members alone (a union would give all four).
    assert sorted(w.m.con.execute(sql).df()["name"]) == ["bob", "dee"] == sorted(u.to_df()["name"])
    empty = UnionQuery([w.m.where(w.p.age > 100).select(w.p.name)])
    assert empty.to_dict() == []


def test_pivot_over_union_columns(w):
    p = w.p
    members = [w.m.where(p.age < 45).select(p.name, p.age, p.pid), w.m.where(p.age > 35).select(p.name, p.age, p.pid)]
    u = UnionQuery(members)
    before = w.m.ref_counter
    q = u.pivot(0, 1, 2, [40])
    assert w.m.ref_counter == before + 1
    assert q.projections[0].union_query is u and q.projections[1].expr.func == "SUM"


# --- as a concept ------------------------------------------------------------------------

def test_to_concept_builds_a_table_less_concept(w):
    p = w.p
    w.m.select(p.pid).to_df()  # catalog in step, schema clean
    u = UnionQuery([w.m.where(p.age < 45).select(p.name.alias("n"), p.age), w.m.where(p.age > 35).select(p.name.alias("n"), p.age)])
    concept = u.to_concept()
    assert concept._concept_name == u.alias and concept.table_name == u.alias and concept._is_cte_backed
    assert list(concept.properties) == ["n", "col_1"]
    assert w.m._schema_dirty is False
    assert u.to_concept() is concept
    tables = [r[0] for r in w.m.con.execute("SELECT table_name FROM information_schema.tables").fetchall()]
    assert u.alias not in tables

    r = concept.ref("r")
    q = w.m.where(r.col_1 > 35).select(r.n)
    q._graph_ctes = {u.alias: u.to_sql()}
    assert sorted(q.to_df()["n"]) == ["bob", "cy", "dee"]


def test_identical_unions_share_one_concept(w):
    p = w.p

    def build():
        return UnionQuery([w.m.where(p.age < 45).select(p.name.alias("n"))])

    first, second = build(), build()
    concept = first.to_concept()
    assert second.to_concept() is concept and second.alias == first.alias


def test_to_concept_returns_whatever_holds_the_alias(w):
    u = UnionQuery([w.qa])
    assert u.to_concept() is not None
    taken = UnionQuery([w.m.where(w.p.age > 1).select(w.p.name.alias("other"))])
    taken.alias = u.alias
    assert taken.to_concept() is w.m._concepts[u.alias]


def test_to_concept_refuses_duplicate_column_names(w):
    p = w.p
    u = UnionQuery([w.m.select(p.name.alias("n"), p.age.alias("n"))])
    with pytest.raises(ValueError, match=r"to_concept\(\) needs one distinct column name per projection"):
        u.to_concept()
    assert u.alias not in w.m._concepts


# --- a member selecting distinct values ------------------------------------------------------------------

def _distinct_ages(w):
    return UnionQuery([w.m.select(distinct(w.p.age)), w.m.where(w.p.age > 45).select(w.p.age)])


def _distinct_pairs(w):
    return UnionQuery([w.m.select(distinct(w.p.age, w.p.name)), w.m.where(w.p.age > 45).select(w.p.age, w.p.name)])


_PAIRS = "(SELECT DISTINCT age, name FROM person UNION SELECT age, name FROM person WHERE age > 45)"


@pytest.mark.parametrize("question, hand", [
    pytest.param(lambda w: w.m.select(_distinct_ages(w)[0]),
                 "SELECT DISTINCT age FROM person UNION SELECT age FROM person WHERE age > 45", id="its-column-read"),
    pytest.param(lambda w: (lambda u: w.m.where(u[0] > 35).select(u[1]))(_distinct_pairs(w)),
                 f"SELECT name FROM {_PAIRS} WHERE age > 35", id="the-second-value-of-two-read-by-the-first"),
    pytest.param(lambda w: w.m.select(agg.count(_distinct_pairs(w))), f"SELECT count(*) FROM {_PAIRS}",
                 id="its-rows-counted"),
])
def test_a_member_selecting_distinct_values_gives_a_column_for_each(w, question, hand):
    assert sorted(map(tuple, question(w).to_df().itertuples(index=False))) == sorted(w.m.con.execute(hand).fetchall())


# --- the columns of a set operation of several columns read by another query ---------------------------------

def _pairs(w, *bounds):
    """Members selecting (pid, age): all the people, or those with an age below and above the bounds."""
    p = w.p
    if not bounds:
        return [w.m.select(p.pid, p.age)]
    hi, lo = bounds
    return [w.m.where(p.age < hi).select(p.pid, p.age), w.m.where(p.age > lo).select(p.pid, p.age)]


_BOTH = "(SELECT pid, age FROM person WHERE age < 45 {op} SELECT pid, age FROM person WHERE age > 35)"

# (the question over the set operation of `members`, the same rows in hand-written SQL)
_COLUMNS_READ = {
    "the total of the second column of one member": (
        lambda w: w.m.select(agg.sum(concat_of(*_pairs(w))[1])), "SELECT sum(age) FROM person"),
    "the total of the first column of one member": (
        lambda w: w.m.select(agg.sum(concat_of(*_pairs(w))[0])), "SELECT sum(pid) FROM person"),
    "the total of the second column of two members": (
        lambda w: w.m.select(agg.sum(concat_of(*_pairs(w, 45, 35))[1])),
        "SELECT sum(age) FROM " + _BOTH.format(op="UNION ALL")),
    "the first column where the second is above a bound, duplicates kept": (
        lambda w: (lambda u: w.m.where(u[1] > 35).select(u[0]))(concat_of(*_pairs(w, 45, 35))),
        "SELECT pid FROM " + _BOTH.format(op="UNION ALL") + " WHERE age > 35"),
    "both columns of two members": (
        lambda w: (lambda u: w.m.select(u[0], u[1]))(concat_of(*_pairs(w, 45, 35))),
        "SELECT pid, age FROM " + _BOTH.format(op="UNION ALL")),
    "the rows of two members counted": (
        lambda w: w.m.select(agg.count(concat_of(*_pairs(w, 45, 35)))),
        "SELECT count(*) FROM " + _BOTH.format(op="UNION ALL")),
    "two totals of the second column where it is above a bound": (
        lambda w: (lambda u: w.m.where(u[1] > 35).select(agg.max(u[1]), agg.sum(u[1])))(concat_of(*_pairs(w, 45, 35))),
        "SELECT max(age), sum(age) FROM " + _BOTH.format(op="UNION ALL") + " WHERE age > 35"),
    "totals of each column and the rows counted": (
        lambda w: (lambda u: w.m.where(u[0] > 1).select(agg.sum(u[0]), agg.sum(u[1]), agg.count(u)))(
            concat_of(*_pairs(w, 45, 35))),
        "SELECT sum(pid), sum(age), count(*) FROM " + _BOTH.format(op="UNION ALL") + " WHERE pid > 1"),
    "totals of a column and the rows counted, each named": (
        lambda w: (lambda u: w.m.where(u[1] > 35).select(agg.sum(u[1]).alias("years"), agg.count(u).alias("rows")))(
            concat_of(*_pairs(w, 45, 35))),
        "SELECT sum(age), count(*) FROM " + _BOTH.format(op="UNION ALL") + " WHERE age > 35"),
    "the rows counted, named, beside a total of a column": (
        lambda w: (lambda u: w.m.where(u[1] > 35).select(agg.sum(u[1]), agg.count(u).alias("rows")))(
            concat_of(*_pairs(w, 45, 35))),
        "SELECT sum(age), count(*) FROM " + _BOTH.format(op="UNION ALL") + " WHERE age > 35"),
    "totals of a column of one member without a condition": (
        lambda w: (lambda u: w.m.select(agg.min(u[1]), agg.max(u[1])))(concat_of(*_pairs(w))),
        "SELECT min(age), max(age) FROM person"),
    "the total of a column of a union of two members": (
        lambda w: w.m.select(agg.sum(UnionQuery(_pairs(w, 45, 35))[1])),
        "SELECT sum(age) FROM " + _BOTH.format(op="UNION")),
    "the total of a column of an intersection": (
        lambda w: w.m.select(agg.sum(UnionQuery(_pairs(w, 45, 35), "INTERSECT")[1])),
        "SELECT sum(age) FROM " + _BOTH.format(op="INTERSECT")),
    "the total of a column of an exception": (
        lambda w: w.m.select(agg.sum(UnionQuery(_pairs(w, 45, 35), "EXCEPT")[0])),
        "SELECT sum(pid) FROM " + _BOTH.format(op="EXCEPT")),
}


@pytest.mark.parametrize("case", list(_COLUMNS_READ))
def test_a_column_of_a_set_operation_of_two_columns_answers_as_hand_sql(w, case):
    question, hand = _COLUMNS_READ[case]

    def rows(df):
        return sorted(tuple(None if pd.isna(x) else int(x) for x in r) for r in df.itertuples(index=False))

    asked = question(w)
    assert rows(asked.to_df()) == rows(w.m.con.execute(hand).df())
    # A row written through m.con is in the next answer.
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (5, 42, 'eve'), (6, 60, 'fay')")
    assert rows(asked.to_df()) == rows(w.m.con.execute(hand).df())


_SET_OPERATIONS = {"union": (union_of, "UNION"), "concat": (concat_of, "UNION ALL"),
                   "intersect": (intersect_of, "INTERSECT"), "except_": (except_of, "EXCEPT")}

# (how the totals are written over u, the hand-written totals over the same rows)
_TOTALS_OF_ITS_ROWS = {
    "a column plus one and the rows": (
        lambda u: (agg.sum(u[0] + 1), agg.count(u)), "sum(pid + 1), count(*)"),
    "each named": (
        lambda u: (agg.sum(u[0] + 1).alias("next"), agg.count(u).alias("rows")), "sum(pid + 1), count(*)"),
    "the constant first, a function of the other column": (
        lambda u: (agg.count(u), agg.sum(100 - u[0]), agg.max(std_math.abs(u[1] - 45))),
        "count(*), sum(100 - pid), max(abs(age - 45))"),
    "an expression of both columns, named, beside a total of one": (
        lambda u: (agg.sum(u[0] * u[1]).alias("weighted"), agg.min(u[1])), "sum(pid * age), min(age)"),
}


@pytest.mark.parametrize("totals", list(_TOTALS_OF_ITS_ROWS))
@pytest.mark.parametrize("form", list(_SET_OPERATIONS))
def test_totals_of_expressions_of_its_columns_and_of_its_rows_answer_as_hand_sql(w, form, totals):
    # Every total is over the one set operation's rows, with no other rows beside them to multiply them.
    build, op = _SET_OPERATIONS[form]
    written, hand_totals = _TOTALS_OF_ITS_ROWS[totals]
    hand = "SELECT " + hand_totals + " FROM " + _BOTH.format(op=op)

    def rows(df):
        return [tuple(None if pd.isna(x) else float(x) for x in r) for r in df.itertuples(index=False)]

    asked = w.m.select(*written(build(*_pairs(w, 45, 35))))
    assert rows(asked.to_df()) == rows(w.m.con.execute(hand).df())
    # A row written through m.con is in the next answer.
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (5, 42, 'eve'), (6, 60, 'fay')")
    assert rows(asked.to_df()) == rows(w.m.con.execute(hand).df())


def _refusal(total):
    """The refusal of ``total`` (as written, its set operation by alias) beside rows of the query's own."""
    return (r"select\(\.\.\.\) with agg\." + total + r": a total over a query or set operation of its own .* "
            r"Write what the total needs in that query itself.* or ask for the total in a query of its own: ")


@pytest.mark.parametrize("totals, shown", [
    (lambda u: (agg.max(u[1]), agg.sum(u[1])), r"max\(union_all_\d+\[1\]\)"),
    (lambda u: (agg.count(u), agg.sum(u[0] + 1)), r"count\(union_all_\d+\)"),
], ids=["totals of a column", "the rows counted, then a total of an expression"])
def test_totals_of_its_columns_beside_rows_of_another_variable_are_still_refused(w, totals, shown):
    # The set operation's rows would be joined to every person's: each total multiplied.
    u = concat_of(*_pairs(w, 45, 35))
    with pytest.raises(ValueError, match=_refusal(shown)):
        w.m.where(w.p.age > 35).select(*totals(u)).to_df()


_AGES = "(SELECT age FROM person WHERE age < 45 UNION ALL SELECT age FROM person WHERE age > 35)"


@pytest.mark.parametrize("beside, hand", [
    (lambda p: agg.count(p), "SELECT (SELECT count(*) FROM person), (SELECT max(age * 2) FROM " + _AGES + ")"),
    (lambda p: p.name, "SELECT name, (SELECT max(age * 2) FROM " + _AGES + ") FROM person"),
], ids=["beside a total of other rows", "beside a value of each row"])
def test_a_total_of_an_expression_of_its_column_beside_other_rows_is_refused_saying_what_to_write(w, beside, hand):
    p, q = w.p, w.Person.ref("q")

    def members(value):
        return concat_of(w.m.where(q.age < 45).select(value(q)), w.m.where(q.age > 35).select(value(q)))

    u = members(lambda r: r.age)
    with pytest.raises(ValueError, match=_refusal(r"max\(\(union_all_\d+\[0\] \* 2\)\)")):
        w.m.select(beside(p), agg.max(u[0] * 2)).to_df()
    # Both ways the message offers answer: the expression in the set operation's members, beside the
    # other values, and the total alone.
    inside = members(lambda r: r.age * 2)
    got = w.m.select(beside(p), agg.max(inside[0])).to_df()
    want = w.m.con.execute(hand).fetchall()
    assert sorted(tuple(r) for r in got.itertuples(index=False)) == sorted(tuple(r) for r in want)
    alone = w.m.select(agg.max(u[0] * 2)).to_df().iloc[0, 0]
    assert alone == w.m.con.execute("SELECT max(age * 2) FROM " + _AGES).fetchone()[0]


def test_a_concatenation_of_two_columns_becomes_a_concept(w):
    p = w.p
    u = concat_of(w.m.where(p.age < 45).select(p.pid.alias("id"), p.age.alias("years")),
                  w.m.where(p.age > 35).select(p.pid.alias("id"), p.age.alias("years")))
    concept = u.to_concept()
    assert concept._concept_name == u.alias and sorted(concept.properties) == ["id", "years"]
    c = concept.ref("c")
    q = w.m.where(c.years > 35).select(c.id, c.years)
    q._graph_ctes = {u.alias: u.to_sql()}  # as a query reading it carries it
    hand = "SELECT pid, age FROM " + _BOTH.format(op="UNION ALL") + " WHERE age > 35"
    assert sorted(map(tuple, q.to_df().itertuples(index=False))) == sorted(w.m.con.execute(hand).fetchall())
