"""RuleBuilder, RequirementWrapper, has_dataframe_wrapper and the forwarding methods."""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_helpers import RuleBuilder, has_dataframe_wrapper
from kelvo_duckdb.query import Query


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    return Model(require_extension=False)


@pytest.fixture
def defined(monkeypatch):
    """Every Query.define call as (query filters, heads)."""
    calls = []

    def define(self, *heads):
        calls.append((list(self.filters), heads))
        return "define-result"

    monkeypatch.setattr(Query, "define", define)
    return calls


def test_rule_builder_waits_in_the_pending_list(model):
    builder = RuleBuilder(model, ("head",))
    assert model._pending_rules == [builder] and builder.consequences == ("head",)


@pytest.mark.parametrize("filters", [(), ("f1",), ("f1", "f2")])
def test_rule_builder_where_leaves_the_queue_and_defines(model, defined, filters):
    person = model.Concept("Person")
    filters = tuple(person for _ in filters)  # real expressions the query accepts
    other = RuleBuilder(model, ("other",))
    builder = RuleBuilder(model, ("h1", "h2"))
    assert builder.where(*filters) is model
    assert model._pending_rules == [other]
    assert defined == [(list(filters), ("h1", "h2"))]


def test_rule_builder_leaves_the_queue_even_when_the_query_refuses(model, defined):
    builder = RuleBuilder(model, ("h",))
    with pytest.raises(Exception):
        builder.where(None)
    assert builder not in model._pending_rules and defined == []


class _Wrapped:
    wrapper = object()


class Expression:  # matched by class name, like the language's node
    def __init__(self, left, right):
        self.left, self.right = left, right


class ConceptReference:
    def __init__(self, **lookup_fields):
        self.lookup_fields = lookup_fields


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        (3, False),
        ([], False),
        ([1, pd.Series([1])], True),
        ({"k": pd.DataFrame()}, True),
        (_Wrapped(), True),
        (Expression(1, _Wrapped()), True),
        (Expression(1, 2), False),
        (ConceptReference(id=pd.Series([1])), True),
        (ConceptReference(id=[pd.Series([1])]), False),  # lookup values are not walked deeper
        (ConceptReference(), False),
    ],
)
def test_has_dataframe_wrapper(value, expected):
    assert has_dataframe_wrapper(value) is expected


# ----------------------------------------------------------------------
# Forwarding
# ----------------------------------------------------------------------


def test_where_and_select_build_queries_of_the_model(model):
    person = model.Concept("Person")
    query = model.where()
    assert isinstance(query, Query) and query.model is model and query.filters == []
    assert model.where(person).filters == [person]
    selected = model.select(person)
    assert selected.filters == [] and selected.projections == [person]


@pytest.mark.parametrize(
    "call, target, expected",
    [
        (lambda m: m.flush_and_evaluate(), "kelvo_duckdb.model_requirements.flush_and_evaluate", ("raise",)),
        (lambda m: m.flush_and_evaluate("collect"), "kelvo_duckdb.model_requirements.flush_and_evaluate",
         ("collect",)),
        (lambda m: m.require("cond", "name"), "kelvo_duckdb.model_requirements.require", ("cond", "name", None)),
        (lambda m: m.exec_sql("SELECT 1", True), "kelvo_duckdb.model_sql.exec_sql", ("SELECT 1",)),
        (lambda m: m.range(1, 2), "kelvo_duckdb.model_data.range_", (1, 2)),
    ],
)
def test_forwarders_pass_the_model_first(model, monkeypatch, call, target, expected):
    seen = []
    monkeypatch.setattr(target, lambda *args, **kwargs: seen.append((args, kwargs)) or "result")
    assert call(model) == "result"
    args, kwargs = seen[0]
    assert args[0] is model and args[1:] == expected
    if target.endswith("exec_sql"):
        assert kwargs == {"raise_on_error": True}


def test_exec_gql_is_exec_sql():
    assert Model.exec_gql is Model.exec_sql
