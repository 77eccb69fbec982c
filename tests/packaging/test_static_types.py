"""What a type checker sees of a user's script on the main road (the package ships py.typed).

mypy reads a small script that declares, loads, queries and aggregates, and reports the type it
revealed for each of the main objects; each must be the package's own class (never Any), and
``to_df()`` a pandas DataFrame (not an Optional), so that ``df.shape`` checks without a complaint.
"""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SCRIPT = '''
import pandas as pd
from kelvo_duckdb import Float, Integer, Model, String, count, not_, select, union, where
from kelvo_duckdb.std import aggregates as agg, datetime as dates, math, numbers, strings
from kelvo_duckdb.reasoners.prescriptive.prescriptive import Problem
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive.predictive import GNN
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

with Model("shop") as m:
    Product = m.Concept("Product", identify_by={"sku": String})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    price = m.Property(f"{Product} has {Float:price}")
    likes = m.Relationship(f"{Customer} likes {Product}")
    rows = m.data(pd.DataFrame({"sku": ["p1"], "price": [9.5]}))
    m.define(Product.new(sku=rows.sku, price=rows.price))
    p, c = Product.ref(), Customer.ref()
    q = m.where(p.price > 5).select(p.sku, p.price)
    df = q.to_df()
    print(df.shape)
    with m.con.cursor() as cur:
        cur.execute("SELECT 1")
    problem = Problem(m)
    reveal_type(m)  # model
    reveal_type(Product)  # concept
    reveal_type(price)  # property
    reveal_type(likes)  # relationship
    reveal_type(rows)  # data
    reveal_type(rows.sku)  # data column
    reveal_type(p)  # reference
    reveal_type(p.price)  # property reference
    reveal_type(p.price > 5)  # comparison
    reveal_type(p.price * 2 + 1)  # arithmetic
    reveal_type(likes(c, p))  # relationship call
    reveal_type(q)  # query
    reveal_type(df)  # frame
    reveal_type(q.to_sql())  # sql
    reveal_type(count(p))  # aggregate
    reveal_type(agg.sum(p.price).per(p.sku).alias("total"))  # aliased
    reveal_type(strings.upper(p.sku))  # function
    reveal_type(where(p.price > 1))  # where
    reveal_type(union(where(p.price > 1).select(p.sku), select(p.sku)))  # union
    reveal_type(not_(likes(c, p)))  # negation
    reveal_type(union(where(p.price > 1).select(p.sku), select(p.sku)).to_df())  # union frame
    reveal_type(q.pivot(p.sku, p.sku, p.price, ["p1"]))  # pivot
    reveal_type(m.range(1, 4))  # range
    with m.procedure() as proc:
        reveal_type(proc)  # procedure
    reveal_type(agg.per(p.sku).sum(p.price))  # prefix aggregate
    reveal_type(math.acot(p.price))  # derived function
    reveal_type(dates.date(2024, 1, 31))  # date text
    reveal_type(numbers.precision(p.price))  # type parameter
    reveal_type(problem.solve_for(Product.price, type="cont"))  # variable
    reveal_type(problem.maximize(agg.sum(Product.price)))  # objective
    reveal_type(cur)  # cursor
    reveal_type(problem.solve_info())  # solve info
    graph = Graph(m, directed=False, weighted=False, node_concept=Product)
    reveal_type(graph.pagerank())  # graph answer
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Product.price]),
              train=m.select(Product.sku, Product.price), task_type="regression")
    gnn.fit()
    reveal_type(gnn.predictions(Product))  # network predictions
    estimator = TabICL(m, train=m.select(Product.sku, Product.price), task_type="regression")
    reveal_type(estimator.predict())  # tabular predictions
    reveal_type(estimator.score())  # tabular scores
'''

NOT_READ = ("torch", "torch_geometric", "onnx", "onnxscript", "onnxruntime", "lightgbm", "tabicl", "sklearn",
            "scipy", "networkx", "igraph", "sentence_transformers", "anthropic", "transformers", "polars",
            "matplotlib", "rich", "markdown_it", "pydantic", "jinja2", "PIL")

EXPECTED = {
    "model": "kelvo_duckdb.model.Model",
    "concept": "kelvo_duckdb.concept.Concept",
    "property": "kelvo_duckdb.property.Property",
    "relationship": "kelvo_duckdb.relationship.Relationship",
    "data": "kelvo_duckdb.wrapper.DataFrameWrapper",
    "data column": "kelvo_duckdb.wrapper.DataColumnReference",
    "reference": "kelvo_duckdb.concept_helpers.ConceptReference",
    "property reference": "kelvo_duckdb.expression.PropertyReference",
    "comparison": "kelvo_duckdb.expression.Expression",
    "arithmetic": "kelvo_duckdb.expression.Expression",
    "relationship call": "kelvo_duckdb.expression.RelationshipCall",
    "query": "kelvo_duckdb.query.Query",
    "frame": "pandas.core.frame.DataFrame",
    "sql": "str",
    "aggregate": "kelvo_duckdb.aggregate_expression.AggregateExpression",
    "aliased": "kelvo_duckdb.expression.AliasedExpression",
    "function": "kelvo_duckdb.expression.FunctionCallExpression",
    "where": "kelvo_duckdb.query.Query",
    "union": "kelvo_duckdb.union_query.UnionQuery",
    "negation": "kelvo_duckdb.expression.NegatedExpression",
    "union frame": "pandas.core.frame.DataFrame",
    "pivot": "kelvo_duckdb.query.Query",
    "range": "kelvo_duckdb.wrapper.DataFrameWrapper",
    "procedure": "kelvo_duckdb.procedural.ProcedureContext",
    "prefix aggregate": "kelvo_duckdb.aggregate_expression.AggregateExpression",
    "derived function": "kelvo_duckdb.expression.Expression",
    "date text": "str",
    "type parameter": "int",
    "variable": "kelvo_duckdb.reasoners.prescriptive.prescriptive_variable.ProblemVariable",
    "objective": "kelvo_duckdb.reasoners.prescriptive.prescriptive_constraint.ProblemObjective",
    "cursor": "kelvo_duckdb.proxy.ConnectionProxy",
    "solve info": "kelvo_duckdb.reasoners.prescriptive.prescriptive_result.ProblemSolveInfo",
    "graph answer": "kelvo_duckdb.reasoners.graph.graph_proxies.GraphAlgorithmRelationship",
    "network predictions": "kelvo_duckdb.relationship.Relationship",
    "tabular predictions": "kelvo_duckdb.relationship.Relationship",
    "tabular scores": "dict[str, Any]",
}


@pytest.fixture(scope="module")
def revealed(tmp_path_factory):
    api = pytest.importorskip("mypy.api")
    folder = tmp_path_factory.mktemp("user")
    script = folder / "road.py"
    script.write_text(SCRIPT)
    # The package's own modules are read for their annotations; only the user's script is checked.
    # The libraries of the subsystems this road does not reach are not read at all (time).
    config = folder / "mypy.ini"
    config.write_text("[mypy]\nfollow_imports = silent\n[mypy-%s]\nfollow_imports = skip\n" % ",".join(
        name + ".*" for name in NOT_READ))
    stdout, stderr, status = api.run(["--config-file", str(config), "--no-incremental", "--show-error-codes",
                                      str(script)])
    lines = SCRIPT.splitlines()
    found, errors = {}, []
    for line in stdout.splitlines():
        hit = re.match(r".*road\.py:(\d+): note: Revealed type is \"(.*)\"", line)
        if hit:
            label = lines[int(hit.group(1)) - 1].split("# ")[-1]
            found[label] = hit.group(2)
        elif ": error:" in line:
            errors.append(line)
    return found, errors, stdout + stderr


def test_the_main_road_type_checks_without_errors(revealed):
    found, errors, output = revealed
    assert errors == [], output
    assert set(found) == set(EXPECTED), output


@pytest.mark.parametrize("label", sorted(EXPECTED))
def test_revealed_type_of_the_main_objects(revealed, label):
    found, _, output = revealed
    assert found.get(label) == EXPECTED[label], output
