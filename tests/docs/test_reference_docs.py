"""The reference a user reaches through help() and repr()."""

import inspect

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Float, Integer, String

PUBLIC_MODEL_NAMES = sorted(n for n in dir(Model) if not n.startswith("_"))


@pytest.mark.parametrize("name", PUBLIC_MODEL_NAMES)
def test_every_public_name_of_the_model_is_documented_and_typed(name):
    member = inspect.getattr_static(Model, name)
    target = member.fget if isinstance(member, property) else member
    doc = inspect.getdoc(getattr(Model, name)) if not isinstance(member, property) else inspect.getdoc(member)
    assert doc and len(doc.split()) >= 5, name
    assert "Example" in doc, name
    if callable(target) and not isinstance(member, property) and name not in ("exec_gql",):
        signature = inspect.signature(target)
        assert signature.return_annotation is not inspect.Signature.empty or name in (
            "procedure", "range", "flush_and_evaluate", "deferred_evaluation", "rule_only_change"), name


def test_every_public_name_of_the_package_is_documented():
    missing = [n for n in kd.__all__ if callable(getattr(kd, n)) and not (getattr(kd, n).__doc__ or "").strip()]
    assert missing == []


def _objects(m):
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.reasoners.predictive.predictive import GNN
    from kelvo_duckdb.reasoners.prescriptive.prescriptive import Problem

    Product = m.Concept("Product", identify_by={"sku": String})
    price = m.Property(f"{Product} has {Float:price}")
    similar = m.Relationship(f"{Product} is similar to {Product:other}")
    p = Product.ref()
    graph = Graph(m, directed=True, weighted=False)
    return [
        (Product, ["Concept", "Product", "sku", "price"]),
        (price, ["Property", "Product.price", "Float", "{Product} has {Float:price}"]),
        (similar, ["Relationship", "other", "{Product} is similar to {Product:other}"]),
        (m.where(p.price > 5).select(p.sku), ["Query", "select(", ".sku", ".where(", ".price > 5"]),
        (graph, ["Graph", "directed", "unweighted"]),
        (graph.pagerank(), ["pagerank"]),
        (Problem(m, Float), ["Problem", "0 constraint(s)", "not solved"]),
        (GNN(graph=graph, task_type="regression"), ["GNN", "regression"]),
    ]


def test_repr_says_what_an_object_is(sovra_model):
    for obj, parts in _objects(sovra_model):
        text = repr(obj)
        assert " object at 0x" not in text, text
        for part in parts:
            assert part in text, (part, text)
