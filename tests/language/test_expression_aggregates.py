"""Aggregate nodes, query parameters and the language's argument checks."""

import pytest

from kelvo_duckdb import query as query_module
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_multiple_top_filters,
    reject_non_numeric_property,
    reject_none,
    reject_per_builder,
    reject_sort_key_or_distinct,
)
from kelvo_duckdb.expression import BaseExpression, DistinctExpression, PropertyReference
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates
from kelvo_duckdb.types import Boolean, Float, String


class Leaf(BaseExpression):
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


x, y, f, k = Leaf("x"), Leaf("y"), Leaf("f"), Leaf("k")


def none_message(method):
    return (
        f"{method}(...) received None where a Kelvo expression/column was expected -- check for a "
        "variable that was never assigned, or a typo'd attribute access that silently returned None."
    )


PER_BUILDER = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was "
    "expected -- .per(...)'s argument is always the raw column(s) to group by, not another grouping "
    "object. Did you mean to pass the column directly instead of wrapping it in per(...)?"
)
SORT_MARKER = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was "
    "expected -- asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() "
    "argument."
)
DISTINCT = (
    "where(...) received a distinct(...) expression where a boolean filter condition was expected "
    "-- distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or as a "
    "top-level select() projection, not as a where() argument."
)
MULTIPLE_TOP = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only "
    "the first is honored, silently ignoring the rest, so this is rejected instead. Use a single "
    "top(k, ...)/bottom(k, ...) call to combine sorting and limiting in one filter."
)


# -- aggregates ---------------------------------------------------------------


def test_aggregate_fields_and_chaining():
    agg = AggregateExpression("SUM", x)
    assert (agg.func, agg.arg, agg._per, agg._filters) == ("SUM", x, [], [])
    assert agg.per(x) is agg and agg.per(y) is agg
    assert agg.where(f) is agg and agg.where(k) is agg
    assert agg._per == [x, y] and agg._filters == [f, k]
    assert agg.per() is agg and agg.where() is agg
    assert agg._per == [x, y] and agg._filters == [f, k]


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: AggregateExpression("COUNT", x), "count(x)"),
        (lambda: aggregates.count(), "count()"),
        (lambda: AggregateExpression("COUNT", x).where(f).per(k), "count(x).where(f).per(k)"),
        (lambda: AggregateExpression("SUM", x).per(k, y), "sum(x).per(k, y)"),
        (lambda: aggregates.max(x).where(f, y), "max(x).where(f, y)"),
        (lambda: aggregates.count(k, x).per(k), "count(k, x).per(k)"),
        (lambda: aggregates.per(k).avg(x), "avg(x).per(k)"),
        (lambda: aggregates.stddev_samp(x), "stddev_samp(x)"),
        (lambda: aggregates.string_join(x, sep=", ").per(k), "string_join(x, sep=', ').per(k)"),
        (lambda: aggregates.string_join(x), "string_join(x)"),
        (lambda: aggregates.exists(x).where(f), "exists(x).where(f)"),
        (lambda: aggregates.not_exists(x).per(k), "not_exists(x).per(k)"),
    ],
)
def test_aggregate_text(build, text):
    """A total reads as its call is written, as the windows do."""
    assert repr(build()) == text


def test_aggregate_refuses_a_bare_string():
    with pytest.raises(TypeError) as err:
        AggregateExpression("SUM", "units")
    message = str(err.value)
    assert message.startswith("sum('units') received a bare string")
    assert message.endswith("e.g. sum(Sale).")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda agg: agg.per(x, None), none_message("per")),
        (lambda agg: agg.where(None), none_message("where")),
        (lambda agg: agg.where(f, None), none_message("where")),
        (lambda agg: agg.per(aggregates.per(x)), PER_BUILDER),
        (lambda agg: agg.per(aggregates.per(x), None), PER_BUILDER),
    ],
)
def test_refused_per_and_where_change_nothing(call, message):
    agg = AggregateExpression("COUNT", x)
    with pytest.raises(ValueError) as err:
        call(agg)
    assert str(err.value) == message
    assert agg._per == [] and agg._filters == []


# -- parameters -----------------------------------------------------------------


@pytest.mark.parametrize("name", ["min_age", "_x", "A1"])
def test_parameter_names_accepted(name):
    parameter = Parameter(name)
    assert parameter.name == name
    assert repr(parameter) == f"Parameter({name})"


@pytest.mark.parametrize("name", ["1abc", "min-age", "", "a b", "a\n", "é"])
def test_parameter_names_refused(name):
    with pytest.raises(ValueError) as err:
        Parameter(name)
    assert str(err.value) == (
        f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or "
        "underscore and contain only letters, digits, and underscores, matching DuckDB's own "
        "named-parameter syntax ($name)."
    )


def test_parameter_name_must_be_text():
    with pytest.raises(TypeError):
        Parameter(5)


# -- argument checks --------------------------------------------------------------


@pytest.mark.parametrize(
    "check, values, message",
    [
        (lambda v: reject_none(v, "where"), [x > 1, None], none_message("where")),
        (lambda v: reject_none(v, "select"), [None], none_message("select")),
        (reject_per_builder, [x, aggregates.per(x)], PER_BUILDER),
        (reject_sort_key_or_distinct, [aggregates.asc(x)], SORT_MARKER),
        (reject_sort_key_or_distinct, [aggregates.desc(x)], SORT_MARKER),
        (reject_sort_key_or_distinct, [DistinctExpression((x,))], DISTINCT),
        (reject_sort_key_or_distinct, [aggregates.asc(x), DistinctExpression((y,))], SORT_MARKER),
        (reject_sort_key_or_distinct, [DistinctExpression((y,)), aggregates.asc(x)], DISTINCT),
        (reject_multiple_top_filters, [aggregates.order_by(aggregates.desc(x)), aggregates.limit(2)], MULTIPLE_TOP),
        (reject_multiple_top_filters, [aggregates.top(3, x), x > 1, aggregates.bottom(1, y)], MULTIPLE_TOP),
    ],
)
def test_argument_check_refusals(check, values, message):
    with pytest.raises(ValueError) as err:
        check(values)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "check, values",
    [
        (lambda v: reject_none(v, "where"), [x > 1, 0, ""]),
        (reject_per_builder, [x, y]),
        (reject_sort_key_or_distinct, [x > 1]),
        (reject_multiple_top_filters, [aggregates.top(3, x), x > 1]),
    ],
)
def test_argument_checks_pass(check, values):
    assert check(values) is None


class PropDouble:
    def __init__(self, target_type, name="score"):
        self.target_type = target_type
        self.name = name


@pytest.mark.parametrize(
    "func, target_type, type_name",
    [("sum_over", String, "String"), ("cumsum_asc", Boolean, "Boolean"), ("avg_over", "String", "String")],
)
def test_non_numeric_running_sum_refused(func, target_type, type_name):
    arg = PropertyReference(None, "label", PropDouble(target_type))
    with pytest.raises(ValueError) as err:
        reject_non_numeric_property(arg, func)
    assert str(err.value) == (
        f"{func}(...) requires a numeric argument to sum; 'label' is a {type_name} property -- "
        "running sums only make sense over numeric quantities."
    )


@pytest.mark.parametrize(
    "arg", [x + 1, PropertyReference(None, "v", PropDouble(Float)), PropertyReference(None, "v", None)]
)
def test_numeric_or_computed_running_sums_pass(arg):
    assert reject_non_numeric_property(arg, "sum_over") is None


def query_selecting(model, *projections):
    query = query_module.Query(model)
    query.projections = list(projections)
    return query


@pytest.mark.parametrize(
    "projections, count",
    [((), 0), ((x, y), 2), ((DistinctExpression((x, y)),), 2)],
)
@pytest.mark.parametrize("func", ["SUM", "sum", "max"])
def test_single_value_aggregate_of_a_query_needs_one_column(model, func, projections, count):
    lowered = func.lower()
    with pytest.raises(ValueError) as err:
        normalize_single_value_query_argument(query_selecting(model, *projections), func)
    assert str(err.value) == (
        f"{lowered}(<query>) requires the query to select exactly one column -- got {count}. A "
        "query with no .select(...) implicitly projects every column of its base concept, which "
        f"has no single well-defined value to {lowered}. Select the one column you mean, e.g. "
        f"{lowered}(where(...).select(SomeConcept.some_property))."
    )


@pytest.mark.parametrize("func", ["COUNT", "median"])
def test_other_aggregates_keep_a_query(model, func):
    query = query_selecting(model)
    assert normalize_single_value_query_argument(query, func) is query


def test_non_query_arguments_pass_unchanged():
    assert normalize_single_value_query_argument(x, "SUM") is x


def test_aggregate_constructor_runs_the_query_check(model):
    with pytest.raises(ValueError, match=r"^sum\(<query>\) requires"):
        aggregates.sum(query_selecting(model, x, y))
