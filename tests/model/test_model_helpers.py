"""RuleBuilder, RequirementWrapper, has_dataframe_wrapper and the forwarding methods."""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_helpers import has_dataframe_wrapper
from kelvo_duckdb.model_rules import RuleBuilder
from kelvo_duckdb.query import Query


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    return Model(require_extension=False)


@pytest.fixture
def people(sovra_extension_path, monkeypatch):
    """Three people aged 10, 30 and 50 in a model with the extension."""
    from kelvo_duckdb.types import Integer

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model("helpers")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.score = m.Property(f"{Person} has score {Integer}")
    Person.double = m.Property(f"{Person} has double {Integer}")
    m.con.execute("INSERT INTO person (pid, age) VALUES (1, 10), (2, 30), (3, 50)")
    yield m, Person
    m.con.close()


def test_rule_builder_waits_in_the_pending_list(model):
    builder = RuleBuilder(model, ("head",))
    assert model._pending_rules == [builder] and builder.consequences == ("head",)


# With no filter the heads are written once; with filters they become a rule over them.
@pytest.mark.parametrize(
    "filters, scores, rules",
    [
        (0, [(1, 11), (2, 31), (3, 51)], 0),
        (1, [(1, None), (2, 31), (3, 51)], 1),
        (2, [(1, None), (2, 31), (3, None)], 1),
    ],
)
def test_rule_builder_where_leaves_the_queue_and_defines(people, filters, scores, rules):
    m, Person = people
    other = m.define(Person.double(Person.age * 2))
    builder = m.define(Person.score(Person.age + 1))
    assert isinstance(builder, RuleBuilder) and m._pending_rules == [other, builder]
    assert builder.where(*[Person.age > 20, Person.age < 40][:filters]) is m
    # A write with no filter runs statements, and the settle before them applies the other rule.
    assert m._pending_rules == ([other] if filters else []) and len(m.datalog_rules) == rules
    got = m.select(Person.pid, Person.score, Person.double).to_df()
    assert [(a, None if pd.isna(b) else b) for a, b, _ in got.values.tolist()] == sorted(scores)
    assert m.con.execute("SELECT pid, score, double FROM person ORDER BY pid").fetchall() == [
        (pid, score, age * 2) for (pid, score), age in zip(scores, (10, 30, 50))
    ]


def test_rule_builder_leaves_the_queue_even_when_the_query_refuses(people):
    m, Person = people
    builder = m.define(Person.score(Person.age + 1))
    with pytest.raises(Exception):
        builder.where(None)
    assert builder not in m._pending_rules and len(m.datalog_rules) == 0
    assert m.con.execute("SELECT count(score) FROM person").fetchone()[0] == 0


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
