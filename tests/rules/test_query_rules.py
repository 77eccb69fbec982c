"""define() on a query: a rule when the query has filters, a one-time write otherwise."""

import types

import pytest

from kelvo_duckdb.types import Integer, String


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("query_rules")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.label = m.Property(f"{Person} has label {String}")
    Adult = m.Concept("Adult", extends=[Person])
    return types.SimpleNamespace(m=m, Person=Person, Adult=Adult, p=Person.ref("p"))


def test_define_with_filters_adds_one_rule(w):
    w.m._datalog_data_dirty = False
    before = len(w.m.datalog_rules)
    q = w.m.where(w.p.age > 17)
    assert q.define(w.p.label("adult")) is w.m
    assert len(w.m.datalog_rules) == before + 1 and w.m.datalog_rules[-1].query is q
    assert w.m.datalog_dirty and not w.m._datalog_data_dirty


def test_define_refuses_a_set_operation_filter(w):
    from kelvo_duckdb.union_query import UnionQuery

    q = w.m.where(UnionQuery([w.m.where(w.p.age > 1)]))
    with pytest.raises(NotImplementedError, match=r"^union\(\)/intersect\(\)/except_\(\) as a \.where\(\) filter"):
        q.define(w.p.label("x"))


def test_define_without_filters_writes_once(w):
    before = len(w.m.datalog_rules)
    assert w.m.where().define() is w.m
    assert len(w.m.datalog_rules) == before


def test_define_without_filters_over_a_rule_headed_property_is_refused(w):
    w.m.where(w.p.age > 17).define(w.p.label("adult"))
    with pytest.raises(ValueError, match=r"^An unconditional define\(\) \(no \.where\(\)\) can't safely write to property 'label'"):
        w.m.where().define(w.Person.ref("q").label("x"))
