"""Module-level language calls: model binding, requirements, negation,
primitive-variable scan, set operations and the projection shorthands."""

import threading
import types

import pandas as pd
import pytest

from kelvo_duckdb import semantic_helpers as sh
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    FunctionCallExpression,
    NegatedExpression,
)
from kelvo_duckdb.query import Query, get_active_model, set_active_model
from kelvo_duckdb.std.aggregates import RankExpression, SortKey, asc, count, desc, rank
from kelvo_duckdb.types import Float, Integer, String
from kelvo_duckdb.union_query import UnionQuery

MIXED = (
    "this call references concepts from more than one Model -- concepts from different models "
    "don't share a connection or catalog and can't be combined in a single where()/select() call."
)
NO_MODEL = "No active Model defined. Initialize a Model first."


def _in_fresh_thread(func):
    """Run ``func`` on a thread that never constructed a model; return (result, error)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = func()
        except Exception as exc:  # handed back to the test
            outcome["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    return outcome.get("result"), outcome.get("error")


def _build_people(name, db_path=":memory:"):
    from kelvo_duckdb.model import Model

    m = Model(name, db_path=db_path)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has {Integer:age}")
    Person.name = m.Property(f"{Person} has {String:name}")
    return m, Person


@pytest.fixture
def two(sovra_extension_path):
    """Models A (people with rows) and B (items), constructed in that order, so B is active."""
    a, Person = _build_people("a")
    a.con.execute("INSERT INTO person (pid, age, name) VALUES (1, 30, 'ann'), (2, NULL, 'bob'), (3, 50, 'cy')")
    from kelvo_duckdb.model import Model

    b = Model("b")
    Item = b.Concept("Item", identify_by={"iid": Integer})
    Item.price = b.Property(f"{Item} has {Float:price}")
    assert get_active_model() is b
    return types.SimpleNamespace(a=a, b=b, Person=Person, Item=Item)


# --- model binding ---------------------------------------------------------------------


def test_where_and_select_run_on_the_model_of_their_concepts(two):
    p = two.Person.ref("p")
    q = sh.where(p.age > 20).select(p.name)
    assert isinstance(q, Query) and q.model is two.a
    assert sorted(q.to_df()["name"]) == ["ann", "cy"]
    s = sh.select(two.Person.name)
    assert s.model is two.a and len(s.projections) == 1
    assert sorted(s.to_df()["name"]) == ["ann", "bob", "cy"]


def test_define_writes_facts_into_the_model_of_the_created_concept(two):
    # B is active and has no person table: the entity must land in A.
    sh.define(sh.New(two.Person, pid=9, age=7, name="zed"))
    assert two.a.con.execute("SELECT name FROM person WHERE pid = 9").fetchall() == [("zed",)]
    tables = {row[0] for row in two.b.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    assert "person" not in tables
    # Facts built on a creation name its concept too.
    creation = sh.New(two.Person, pid=10)
    assert sh._infer_model(creation) is two.a
    assert sh._infer_model(creation.age(5)) is two.a


def test_calls_forward_their_arguments_unchanged(two, monkeypatch):
    seen = []
    monkeypatch.setattr(two.a, "define", lambda *rules: seen.append(rules) or "defined")
    cond = two.Person.age > 1
    assert sh.define(cond, two.Person) == "defined"
    assert seen[0][0] is cond and seen[0][1] is two.Person
    q = sh.where(cond)
    assert len(q.filters) == 1 and q.filters[0] is cond


@pytest.mark.parametrize("call", [sh.where, sh.select, sh.define])
@pytest.mark.parametrize(
    "args",
    [
        lambda w: (w.Person.age > 1, w.Item.ref("i").price > 2),
        lambda w: (w.Person.ref("p").age + w.Item.price,),
        lambda w: (sh.New(w.Person, pid=1), w.Item),
    ],
    ids=["concept_and_reference", "one_expression", "creation_and_concept"],
)
def test_concepts_of_two_models_are_refused(two, call, args):
    built = args(two)
    before = (two.a.ref_counter, two.b.ref_counter)
    with pytest.raises(ValueError) as err:
        call(*built)
    assert str(err.value) == MIXED
    # The refusal comes before any query is built.
    assert (two.a.ref_counter, two.b.ref_counter) == before


def test_a_concept_and_its_own_reference_bind_one_model(two):
    p = two.Person.ref("p")
    assert sh.where(p.age > 1, two.Person.age > 1).model is two.a


def test_two_models_on_one_file_are_two_models(sovra_extension_path, tmp_path):
    path = str(tmp_path / "shared.db")
    a, PersonA = _build_people("a", path)
    b, PersonB = _build_people("b", path)
    assert sh.select(PersonB.name).model is b
    with pytest.raises(ValueError) as err:
        sh.select(PersonA.name, PersonB.name)
    assert str(err.value) == MIXED


@pytest.mark.parametrize(
    "args",
    [(), (1, "x"), (Integer.ref("n") > 3,)],
    ids=["nothing", "literals", "primitive_variable"],
)
def test_calls_without_concepts_use_the_active_model(two, args):
    assert sh.select(*args).model is two.b
    assert sh.where(*args).model is two.b
    set_active_model(two.a)
    assert sh.select(*args).model is two.a


def test_data_columns_bind_no_model(two):
    set_active_model(two.a)
    frame = sh.data(pd.DataFrame({"x": [1, 2]}))
    set_active_model(two.b)
    assert sh.select(frame.x).model is two.b


def test_a_thread_without_a_model(two):
    _, err = _in_fresh_thread(sh.select)
    assert isinstance(err, ValueError) and str(err) == NO_MODEL
    q, err = _in_fresh_thread(lambda: sh.select(two.Person.name))
    assert err is None and q.model is two.a
    _, err = _in_fresh_thread(lambda: sh.data([(1,)], columns=["x"]))
    assert isinstance(err, ValueError) and str(err) == NO_MODEL


def test_keyword_arguments_are_refused(two):
    with pytest.raises(TypeError):
        sh.where(two.Person, model=two.a)


# --- data and New ----------------------------------------------------------------------


def _frame_rows(model, wrapper):
    return model.con.execute(f'SELECT * FROM "{wrapper._wrapper_name}" ORDER BY 1').fetchall()


@pytest.mark.parametrize(
    "frame, columns, rows",
    [
        ([(1, "a"), (2, "b")], ["id", "name"], [(1, "a"), (2, "b")]),
        ([{"id": 1, "name": "a"}], None, [(1, "a")]),
        ({"id": [5], "name": ["e"]}, None, [(5, "e")]),
        (pd.DataFrame({"id": [3], "name": ["c"]}), ["x"], [(3, "c")]),  # columns ignored for a frame
    ],
    ids=["tuples", "dicts", "columns_dict", "frame"],
)
def test_data_loads_into_the_active_model(two, frame, columns, rows):
    wrapper = sh.data(frame, columns=columns)
    assert list(wrapper.df.columns) == ["id", "name"]
    assert _frame_rows(two.b, wrapper) == rows
    assert wrapper._model is two.b


def test_new_is_the_concepts_own_creation(two):
    made = sh.New(two.Person, {"pid": 1}, age=3)
    assert isinstance(made, EntityCreation) and made._concept is two.Person
    assert made._properties == {"pid": 1, "age": 3}


# --- require ---------------------------------------------------------------------------


def _entries(*models):
    """(model, name, condition) of every requirement the models hold, model by model."""
    return [(m, name, cond) for m in models for name, cond, _ in m.requirements]


@pytest.mark.parametrize(
    "count_, args, kwargs, names",
    [
        (1, (), {}, [None]),
        (1, ("n",), {}, ["n"]),
        (1, (), {"name": "n"}, ["n"]),
        (2, (), {}, [None, None]),
        (2, ("n",), {}, ["n_1", "n_2"]),
        (3, (), {"name": "rule"}, ["rule_1", "rule_2", "rule_3"]),
        (2, (), {"name": 5}, ["5_1", "5_2"]),
    ],
)
def test_require_names(two, count_, args, kwargs, names):
    conditions = [two.Person.age > i for i in range(count_)]
    result = sh.require(*conditions, *args, **kwargs)
    handles = [result] if count_ == 1 else result
    generated = iter(f"requirement_{id(two.a)}_{i}" for i in range(1, count_ + 1))
    expected = [n if n is not None else next(generated) for n in names]
    assert [h.req_tuple[0] for h in handles] == expected
    assert _entries(two.a) == [(two.a, n, cond) for n, cond in zip(expected, conditions)]
    assert list(two.a.constraints) == expected and _entries(two.b) == []
    # Ages 30, NULL and 50 are all greater than 0, 1 and 2.
    assert two.a.check_requirements() is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("rule",), {}, "require() needs at least one condition"),
        ((), {}, "require() needs at least one condition"),
        (("c", "a"), {"name": "b"}, "require() got a name both positionally and as a keyword"),
    ],
)
def test_require_refusals(two, args, kwargs, message):
    args = tuple(two.Person.age > 1 if a == "c" else a for a in args)
    with pytest.raises(TypeError) as err:
        sh.require(*args, **kwargs)
    assert str(err.value) == message and _entries(two.a, two.b) == []


def test_require_binds_each_condition_on_its_own(two):
    sh.require(two.Person.age > 1, two.Item.price > 2, two.Item.price < 100, name="r")
    assert [(m, n) for m, n, _ in _entries(two.a, two.b)] == [(two.a, "r_1"), (two.b, "r_2"), (two.b, "r_3")]
    two.b.con.execute("INSERT INTO item (iid, price) VALUES (1, 50.0), (2, 1.5)")
    with pytest.raises(ValueError, match="^Requirement 'r_2' violated$"):
        two.b.check_requirements()
    assert two.a.check_requirements() is None
    with pytest.raises(ValueError) as err:
        sh.require(two.Person.age > two.Item.price)
    assert str(err.value) == MIXED


def test_require_keeps_earlier_registrations_when_a_later_one_fails(two):
    with pytest.raises(ValueError):  # the negation of a membership with None is refused
        sh.require(two.Person.age > 1, two.Person.age.isin([1, None]), two.Person.age > 2, name="r")
    assert [r[0] for r in two.a.requirements] == ["r_1"] and list(two.a.constraints) == ["r_1"]


# --- negation --------------------------------------------------------------------------


@pytest.mark.parametrize("call, strict, word", [(sh.not_, False, "not_"), (sh.not_sql, True, "not_sql")])
def test_negation_nodes(two, call, strict, word):
    a, b, c = two.Person.age > 1, two.Person.age < 9, two.Person.name == "x"
    single = call(a)
    assert isinstance(single, NegatedExpression) and single.expr is a and single.strict_sql is strict
    several = call(a, b, c).expr
    assert several.op == "&" and several.right is c
    assert several.left.op == "&" and several.left.left is a and several.left.right is b
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == f"{word} requires at least one expression"


def test_negation_refuses_a_membership_with_none(two):
    with pytest.raises(ValueError):
        sh.not_(two.Person.age.isin([1, None]))
    with pytest.raises(TypeError):
        sh.not_(1, two.Person.age > 1)


@pytest.mark.parametrize(
    "make, not_names, not_sql_names",
    [
        (lambda p: p.age == 30, ["bob", "cy"], ["cy"]),
        (lambda p: p.age > 40, ["ann"], ["ann"]),
        # not both: a row failing only the second condition satisfies it, and
        # NULL AND FALSE is FALSE, so bob's missing age keeps him under both
        (lambda p: (p.age > 20, p.name == "ann"), ["bob", "cy"], ["bob", "cy"]),
    ],
    ids=["equality", "comparison", "conjunction"],
)
def test_negation_over_missing_values(two, make, not_names, not_sql_names):
    p = two.Person.ref("p")
    for call, expected in ((sh.not_, not_names), (sh.not_sql, not_sql_names)):
        conditions = make(p)
        conditions = conditions if isinstance(conditions, tuple) else (conditions,)
        df = sh.where(call(*conditions)).select(p.name).to_df()
        assert sorted(df["name"]) == expected, call.__name__


def test_negated_equality_tests_the_left_operand_only(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("pairs")
    Pair = m.Concept("Pair", identify_by={"k": Integer})
    Pair.x = m.Property(f"{Pair} has {Integer:x}")
    Pair.y = m.Property(f"{Pair} has {Integer:y}")
    m.con.execute("INSERT INTO pair (k, x, y) VALUES (1, NULL, 5), (2, 5, NULL), (3, 5, 5), (4, 5, 6)")
    q = Pair.ref("q")
    df = sh.where(sh.not_(q.x == q.y)).select(q.k).to_df()
    assert sorted(df["k"]) == [1, 4]


# --- primitive-variable scan -----------------------------------------------------------


def _names(refs):
    return sorted(r.var_name for r in refs)


def test_find_primitive_references(two):
    n, v, w = Integer.ref("n"), Integer.ref("v"), Integer.ref("w")
    p = two.Person.ref("p")
    twin = Integer.ref("n")
    agg = AggregateExpression("SUM", p.age + v)
    agg.where(p.age > w).per(n)
    cases = [
        ((p.age == n) & (n > 1), ["n"]),
        ((p.age == twin) & (n > 1), ["n"]),
        (p.age > 3, []),
        (agg, ["n", "v", "w"]),
        (sh.not_(p.age == v), ["v"]),
        (p.age.alias("a"), []),
        ((n + 1).alias("a"), ["n"]),
        (sh.distinct(n), []),
        (rank(asc(n)), []),
        (None, []),
        (7, []),
    ]
    for expr, expected in cases:
        assert _names(sh.find_primitive_references(expr)) == expected, repr(expr)
    found = sh.find_primitive_references((p.age == twin) & (n > 1))
    assert found[0] is twin  # the first visited of two same-named variables stays


def test_find_primitive_references_in_calls(two):
    from kelvo_duckdb.expression import PresenceExpression

    v = String.ref("v")
    call = FunctionCallExpression("lower", [v])
    assert _names(sh.find_primitive_references(call == "x")) == ["v"]
    assert _names(sh.find_primitive_references(PresenceExpression(v))) == ["v"]
    from kelvo_duckdb.model import Model

    m = Model("tags")
    Doc = m.Concept("Doc", identify_by={"did": Integer})
    Doc.tags = m.Relationship(f"{Doc} has tag {String}")
    rel_call = Doc.tags(v)
    assert _names(sh.find_primitive_references(rel_call)) == ["v"]


# --- set operations --------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, word",
    [(sh.union, "UNION"), (sh.concat, "UNION ALL"), (sh.intersect, "INTERSECT"), (sh.except_, "EXCEPT")],
)
def test_set_operations_keep_their_members(two, call, word):
    p = two.Person.ref("p")
    q1, q2 = sh.where(p.age > 20).select(p.name), sh.where(p.age < 40).select(p.name)
    u = call(q1, q2)
    assert isinstance(u, UnionQuery) and u.set_op == word and u.model is two.a
    assert u.queries[0] is q1 and u.queries[1] is q2
    single = call(q1).queries
    assert len(single) == 1 and single[0] is q1


def test_union_runs(two):
    p = two.Person.ref("p")
    u = sh.union(sh.where(p.age > 40).select(p.name), sh.where(p.age < 40).select(p.name))
    assert sorted(u.to_df()["name"]) == ["ann", "cy"]


def test_bare_expressions_become_member_queries(two):
    n = Integer.ref("n")
    p = two.Person.ref("p")
    q = sh.where(p.age > 1).select(p.age)
    expr = (p.age == n) & (n > 1)
    before = two.a.ref_counter
    u = sh.union(expr, q, p.age > p.pid)
    made, _, plain = u.queries
    assert u.queries[1] is q
    assert made.model is two.a and made.filters[0] is expr and len(made.filters) == 1
    assert _names(made.projections) == ["n"]
    assert plain.filters[0].op == ">" and plain.projections == []
    assert two.a.ref_counter == before + 3  # two member queries and the union


def test_a_concept_argument_supplies_the_model(two):
    u = sh.concat(two.Person)
    assert u.model is two.a and u.queries[0].filters[0] is two.Person and u.queries[0].projections == []


@pytest.mark.parametrize(
    "call, word",
    [(sh.union, "union"), (sh.concat, "concat"), (sh.intersect, "intersect"), (sh.except_, "except_")],
)
@pytest.mark.parametrize(
    "make",
    [
        lambda P: (count(P.age), count(P.name)),
        lambda P: (count(P.age) - count(P.name),),
        lambda P: (count(P.age) > 3,),
    ],
    ids=["two_aggregates", "difference", "comparison"],
)
def test_bare_aggregates_are_refused(two, call, word, make):
    args = make(two.Person)
    with pytest.raises(TypeError) as err:
        call(*args)
    text = str(err.value)
    assert text.startswith(word + "(...) received " + repr(args[0]) + ", a bare aggregate expression, not a query -- ")
    assert text.endswith(f"Use plain addition instead, e.g. sum(a) + sum(b) + sum(c), not {word}(sum(a), sum(b), sum(c)).")


def test_bare_property_reference_is_refused(two):
    ref = two.Person.age
    with pytest.raises(TypeError) as err:
        sh.except_(ref)
    assert str(err.value) == (
        "except_(...) received " + repr(ref) + ", which isn't something this can turn into a query column -- a "
        "bare property reference like A.id has no query to union; build a proper single-column query first, "
        "e.g. except_(where(...).select(A.id.alias('id')), ...)."
    )


def test_refusal_of_a_later_argument_builds_no_union(two):
    n = Integer.ref("n")
    p = two.Person.ref("p")
    before = two.b.ref_counter
    with pytest.raises(TypeError):
        sh.union(p.age == n, count(p.age))
    # No argument carries a model, so both converted on the active model, which
    # keeps the counts of the dropped queries; no union is built.
    assert two.b.ref_counter == before + 2


def test_set_operations_without_a_query_model(two):
    n = Integer.ref("n")
    assert sh.union(n > 1).model is two.b
    _, err = _in_fresh_thread(lambda: sh.union(n > 1))
    assert isinstance(err, ValueError) and str(err) == NO_MODEL
    with pytest.raises(TypeError) as err:
        sh.except_()
    assert str(err.value).startswith("except_() needs at least one query to combine")


def test_model_methods_delegate(two):
    p = two.Person.ref("p")
    q = sh.where(p.age > 1).select(p.name)
    assert two.a.intersect(q, q).set_op == "INTERSECT"


# --- distinct, alias, rank -------------------------------------------------------------


def test_distinct_and_alias(two):
    a, b = two.Person.age, two.Person.name
    node = sh.distinct(a, b)
    assert isinstance(node, DistinctExpression) and node.exprs[0] is a and node.exprs[1] is b and len(node.exprs) == 2
    assert sh.distinct().exprs == ()
    named = sh.alias(a, "years")
    assert isinstance(named, AliasedExpression) and named.expr is a and named.alias_name == "years"
    assert sh.alias(0, "zero").expr == 0


@pytest.mark.parametrize(
    "name, shown",
    [("total", "'total'"), (7, "7")],
)
def test_alias_of_none(name, shown):
    with pytest.raises(ValueError) as err:
        sh.alias(None, name)
    assert str(err.value) == (
        f"alias(expr, {shown}) received expr=None -- did you forget to build the expression before aliasing it?"
    )


@pytest.mark.parametrize("call, make, direction", [(sh.rank_asc, asc, "ASC"), (sh.rank_desc, desc, "DESC")])
def test_rank_shorthands(two, call, make, direction):
    a, b = two.Person.age, two.Person.name
    node = call(a, b)
    reference = rank(make(a), make(b))
    assert isinstance(node, RankExpression) and node.func == reference.func == "rank"
    assert [(type(k), k.expr is x, k.direction) for k, x in zip(node.sort_keys, (a, b))] == [
        (SortKey, True, direction)
    ] * 2
    assert call().sort_keys == ()
    p = two.Person.ref("p")
    df = sh.select(p.name, call(p.pid).alias("r")).to_df().sort_values("r")
    assert list(df["name"]) == (["ann", "bob", "cy"] if direction == "ASC" else ["cy", "bob", "ann"])
