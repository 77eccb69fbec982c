"""The compiler's shared helpers: aliases, key columns, node tests, definition binding,
variable extraction and projection column names."""

import decimal
import types

import pandas as pd
import pytest

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.utils import (
    AliasWrapper,
    bind_definition,
    extract_variables,
    get_alias,
    get_canonical_str,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
    is_aggregate_or_window_shaped,
    is_constant_val,
)
from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import _CaseChain
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, PrimitiveReference, String
from kelvo_duckdb.wrapper import DataFrameWrapper


@pytest.fixture(scope="module")
def w():
    """People, their companies and a few identity schemes; no extension needed."""
    from kelvo_duckdb.model import Model

    m = Model("compiler_utils", require_extension=False)
    Person = m.Concept("Person")
    Company = m.Concept("Company", identify_by={"code": String})
    Duo = m.Concept("Duo", identify_by={"first": String, "last": String})
    Ranked = m.Concept("Ranked", identify_by={"rank": Integer, "id": Integer})
    Person.age = m.Property(f"{Person} has {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    Person.double_age = m.Property(f"{Person} has double age {Integer}")
    d = Person.ref("d")
    Person.properties["double_age"].definition = d.age * 2
    return types.SimpleNamespace(
        m=m, Person=Person, Company=Company, Duo=Duo, Ranked=Ranked, d=d,
        p=Person.ref("p"), q=Person.ref("q"), c=Company.ref("c"),
    )


class _Ordered:
    """An insertion-ordered container of variables, by identity."""

    def __init__(self):
        self.items = []

    def add(self, item):
        if not any(item is x for x in self.items):
            self.items.append(item)


def _variables(expr):
    out = _Ordered()
    extract_variables(expr, out)
    return out.items


# --- aliases and key columns ----------------------------------------------------------


def test_alias_wrapper_text_equality_and_hash():
    a = AliasWrapper("T", "A")
    assert str(a) == repr(a) == "T AS A"
    assert a == AliasWrapper("T", "A") and hash(a) == hash(AliasWrapper("T", "A"))
    assert a != AliasWrapper("T", "B") and a != AliasWrapper("U", "A")
    assert (a == "T AS A") is False
    assert len({a, AliasWrapper("T", "A"), AliasWrapper("T", "B")}) == 2


@pytest.mark.parametrize(
    "build, alias, declaration",
    [
        (lambda w: w.p, "p", lambda w: w.Person.table_name + " AS p"),
        (lambda w: w.Person, lambda w: w.Person.table_name, lambda w: w.Person.table_name),
        (lambda w: AliasWrapper("T", "A"), "T", "T AS A"),
        (lambda w: PrimitiveReference(Integer, "v"), "v", None),
        (lambda w: 5, "5", None),
        (lambda w: DataFrameWrapper(pd.DataFrame({"name": ["x"]}), "df_7"), "df_7", "df_7"),
    ],
)
def test_get_alias_and_table_name_with_alias(w, build, alias, declaration):
    var = build(w)
    resolve = lambda v: v(w) if callable(v) else v  # noqa: E731
    assert get_alias(var) == resolve(alias)
    if declaration is not None:
        assert get_table_name_with_alias(var) == resolve(declaration)


@pytest.mark.parametrize(
    "build, column",
    [
        (lambda w: w.Person, "id"),
        (lambda w: w.p, "id"),
        (lambda w: w.Duo, "id"),
        (lambda w: w.Company, "code"),
        (lambda w: w.c, "code"),
        (lambda w: w.Ranked, "__sovra_key"),
        (lambda w: w.p.employer, "code"),
        (lambda w: w.Person.employer, "code"),
        (lambda w: w.p.age, "id"),
        (lambda w: w.Person.age, "id"),
    ],
)
def test_get_pk_column(w, build, column):
    assert get_pk_column(build(w)) == column


def test_get_pk_column_prefers_the_key_property_s_column(w):
    prop = w.Company.properties["code"]
    saved = prop.column_name
    try:
        prop.column_name = "code_col"
        assert get_pk_column(w.Company) == "code_col"
        prop.column_name = None
        assert get_pk_column(w.Company) == "code"
    finally:
        prop.column_name = saved


@pytest.mark.parametrize(
    "scope, prop, words",
    [
        ("p", types.SimpleNamespace(target_concept_name="Nowhere"), ["boss", "Nowhere"]),
        (None, types.SimpleNamespace(target_concept_name="Company"), ["boss", "Company", "model"]),
        (None, types.SimpleNamespace(target_concept_name=None), ["boss", "concept"]),
    ],
)
def test_get_pk_column_names_the_missing_model_or_concept(w, scope, prop, words):
    ref = PropertyReference(w.p if scope else None, "boss", prop)
    with pytest.raises(ValueError) as info:
        get_pk_column(ref)
    for word in words:
        assert word in str(info.value)


# --- node tests and canonical strings -------------------------------------------------


def _carrier(arg):
    return AggregateExpression("", arg)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda w: agg.count(w.p), True),
        (lambda w: agg.rank(agg.desc(w.p.age)), True),
        (lambda w: agg.top(3, agg.desc(w.p.age)), True),
        (lambda w: agg.cumsum_asc(w.p.age, w.p.age), True),
        (lambda w: agg.lag(w.p.age, w.p.age), True),
        (lambda w: agg.sum_over(w.p.age), True),
        (lambda w: w.p.age, False),
        (lambda w: 3, False),
        (lambda w: None, False),
        (lambda w: FunctionCallExpression("abs", [w.p.age]), False),
        (lambda w: _carrier(0), False),
        (lambda w: _carrier(agg.count(w.p)), True),
        (lambda w: _carrier(_carrier(agg.rank(agg.asc(w.p.age)))), True),
        (lambda w: _carrier(None), False),
    ],
)
def test_is_aggregate_or_window_shaped(w, build, expected):
    assert is_aggregate_or_window_shaped(build(w)) is expected


@pytest.mark.parametrize(
    "value, expected",
    [(3, True), (2.5, True), ("text", True), (True, True), (None, False),
     (decimal.Decimal("1.5"), False), ([1], False)],
)
def test_is_constant_val(value, expected):
    assert is_constant_val(value) is expected


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda w: w.Person, lambda w: w.Person.table_name),
        (lambda w: w.p, "p"),
        (lambda w: True, "True"),
        (lambda w: None, "None"),
        (lambda w: 30, "30"),
        (lambda w: 100.0, "100.0"),
        (lambda w: "red", "'red'"),
        (lambda w: "it's", '"it\'s"'),
        (lambda w: w.p.age > 30, "(p.age > 30)"),
        (lambda w: (w.p.name == "red") & (w.p.age > 30), "((p.name = 'red') & (p.age > 30))"),
    ],
)
def test_get_canonical_str(w, build, text):
    assert get_canonical_str(build(w)) == (text(w) if callable(text) else text)


# --- definition binding ---------------------------------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda d: d.age * 2, id="binary"),
        pytest.param(lambda d: FunctionCallExpression("abs", [d.age]), id="function-call"),
        pytest.param(lambda d: FunctionCallExpression("concat", [[d.age, "x"]]), id="list-argument"),
        pytest.param(lambda d: agg.sum(d.age).per(d.name).where(d.age > 1), id="aggregate"),
        pytest.param(lambda d: ~(d.age > 1), id="negation"),
        pytest.param(lambda d: PresenceExpression(d.age), id="presence"),
        pytest.param(lambda d: d.age.alias("a"), id="alias"),
        pytest.param(lambda d: DistinctExpression([d.age]), id="distinct"),
        pytest.param(lambda d: _CaseChain([_carrier(d.age).where(d.age > 3), 0]), id="case-chain"),
        pytest.param(lambda d: agg.rank(agg.desc(d.age)).per(d.name), id="rank"),
        pytest.param(lambda d: agg.cumsum_asc(d.age, d.name), id="window"),
    ],
)
def test_bind_definition_rescopes_every_node_kind(w, build):
    definition = build(w.d)
    bound = bind_definition(definition, w.q)
    assert _variables(bound) == [w.q]
    assert _variables(definition) == [w.d]  # the definition itself is untouched


def test_bind_definition_rebinds_a_chain_at_its_innermost_scope(w):
    chained = PropertyReference(w.d.employer, "code", w.Company.properties["code"])
    bound = bind_definition(chained, w.q)
    assert bound is not chained and bound.concept_ref.concept_ref is w.q
    assert chained.concept_ref.concept_ref is w.d


def test_bind_definition_leaves_references_of_another_concept(w):
    age = w.d.age
    definition = age > 3
    bound = bind_definition(definition, w.c)
    assert bind_definition(age, w.c) is age
    assert isinstance(bound, Expression) and bound is not definition
    assert bound.left is age and bound.op == ">" and bound.right == 3
    call = FunctionCallExpression("abs", [age])
    assert bind_definition(call, w.c) is call


# --- variable extraction --------------------------------------------------------------


def test_extract_variables_walk_order_and_kinds(w):
    p, q, c = w.p, w.q, w.c
    assert _variables(None) == []
    assert _variables((p.age > 1) & (p.name == "x")) == [p]
    assert _variables((q.age > 1) & (p.age > q.age)) == [q, p]
    employer = p.employer.ref("e")
    assert _variables(employer) == [p, employer]
    assert _variables(q.double_age) == [q]  # computed: the bound definition's variables
    assert _variables(PropertyReferenceCall(p.employer, (c, 1, q))) == [p, c, q]
    assert _variables(FunctionCallExpression("f", [[p.age, [q.age]], c])) == [p, c]
    assert _variables(EntityCreation(w.Person, {"age": q.age, "name": "x"})) == [q]
    assert _variables(Parameter("x")) == [] and _variables(PrimitiveReference(Integer, "v")) == []


def test_extract_variables_window_sort_keys_as_sort_key_or_bare_alike(w):
    p, q = w.p, w.q
    with_keys = agg.lag(p.age, agg.desc(q.age)).per(w.c)
    bare = agg.lag(p.age, q.age).per(w.c)
    assert _variables(with_keys) == _variables(bare) == [p, q, w.c]
    assert _variables(agg.sum_over(p.age).per(q)) == [p, q]


def test_extract_variables_set_operation_column_adds_the_union(w):
    from kelvo_duckdb.union_query import UnionQuery

    union = UnionQuery([w.m.select(w.p.age)])
    assert _variables(union[0]) == [union]


def test_extract_variables_data_column_adds_the_wrapper():
    from kelvo_duckdb.wrapper import DataColumnReference

    wrapper = DataFrameWrapper(pd.DataFrame({"a": [1]}), "df_1")
    assert _variables(DataColumnReference(wrapper, "a") > 1) == [wrapper]


# --- projection column names ----------------------------------------------------------


@pytest.mark.parametrize(
    "build, columns",
    [
        (lambda w: [], []),
        (lambda w: [w.p.age, w.q.age], ["p_age", "q_age"]),
        (lambda w: [w.p.age], ["age"]),
        (lambda w: [w.p.name, AliasedExpression(w.q.age, "name")], ["p_name", "name"]),
        (lambda w: [w.p.age, w.q], ["p_age", "age", "name", "double_age"]),
        (lambda w: [w.p.age, w.p.age], ["p_age", "p_age"]),
        (lambda w: [agg.count(w.p), agg.sum(w.p.age), w.p.age], ["val", "val", "age"]),
    ],
)
def test_get_projection_columns(w, build, columns):
    query = w.m.select(*build(w)) if build(w) else w.m.select()
    assert get_projection_columns(query) == columns
