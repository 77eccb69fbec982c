"""Errors speak of the user's model and query, not of the compiler's syntax tree.

Violating rows are checked against pandas filters of the loaded frame.
"""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.query import Query
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

PRODUCTS = pd.DataFrame({"sku": ["a", "b", "c", "d", "e", "f", "g"],
                         "price": [3.0, -1.0, -2.0, 5.0, -4.0, -0.5, -7.0],
                         "stock": [1, 2, 3, 4, 5, 6, 7]})


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    m.Property(f"{Product} has {Integer:stock}")
    m.define(*[Product.new(sku=r.sku, price=r.price, stock=r.stock) for r in PRODUCTS.itertuples()])
    return m, Product


BAD_QUERIES = [
    # the query, the exception type, what the message says
    (lambda P: (P.price > "x", P.sku), duckdb.ConversionException, "compare a property with a value of its own type"),
    (lambda P: (P.stock == "many", P.sku), duckdb.ConversionException, "compare a property with a value of its own type"),
    # Types DuckDB's binder finds clashing: a string compared with a number, a string computed with one.
    (lambda P: (P.sku > 3, P.sku), duckdb.BinderException, "compare a property with a value of its own type"),
    (lambda P: (P.stock > 0, P.sku + 1), duckdb.BinderException, "convert the value in the query as you mean it"),
]


@pytest.mark.parametrize("build, kind, advice", BAD_QUERIES)
def test_a_bad_value_is_reported_with_the_query_as_written(shop, build, kind, advice):
    m, Product = shop
    p = Product.ref()
    condition, shown = build(p)
    with pytest.raises(kind) as err:
        m.where(condition).select(shown).to_df()
    text = str(err.value)
    assert advice in text
    assert "in the query: select(" in text and ".where(" in text
    for internal in ("LINE 1", "[1,", "%3E", "at offset", "Candidate functions"):
        assert internal not in text
    # The next statement answers.
    assert sorted(m.select(p.sku).to_df().sku) == sorted(PRODUCTS.sku)


# How the user writes it (a rule then the next query, a query, a call), and how the message shows it.
SHOWN_AS_WRITTEN = [
    # A rule giving the Integer stock a DOUBLE total: the message quotes the rule, its head written on the
    # concept or on the reference, its total of distinct values as distinct(...).
    pytest.param(lambda m, P, p: m.where(p.price > 0).define(P.stock(p, agg.sum(distinct(p.price)).per(p))),
                 "the rule where((p.price > 0)).define(Product.stock(p, sum(distinct(p.price)).per(p)))",
                 id="rule-head-on-the-concept"),
    pytest.param(lambda m, P, p: m.where(p.price > 0).define(p.stock(agg.sum(distinct(p.price)).per(p))),
                 "the rule where((p.price > 0)).define(p.stock(sum(distinct(p.price)).per(p)))",
                 id="rule-head-on-the-reference"),
    pytest.param(lambda m, P, p: m.where(p.price > "x").select(agg.count(distinct(p.stock))),
                 "in the query: select(count(distinct(p.stock))).where((p.price > 'x'))", id="query-counting-distinct"),
    # A string is quoted as Python shows it, wherever it stands: compared, in a total's own condition.
    pytest.param(lambda m, P, p: m.where("it's" < p.stock).select(agg.count(p.sku).where(p.sku != "a")),
                 """in the query: select(count(p.sku).where((p.sku != 'a'))).where((p.stock > "it's"))""",
                 id="strings-quoted"),
    pytest.param(lambda m, P, p: m.define(P.price), "got PropertyReference: Product.price.", id="define-of-a-property"),
    # A flag stated of an entity, its call written on the concept: of a reference, of a look-up.
    pytest.param(lambda m, P, p: m.define(_flag(m, P)(p)), "Loading Product.stored(p): ", id="flag-of-a-reference"),
    pytest.param(lambda m, P, p: m.define(_flag(m, P)(P.lookup(sku="zz"))),
                 "Loading Product.stored(Product.lookup(sku='zz')): no Product row matches", id="flag-of-a-lookup"),
]


def _flag(m, concept):
    """The flag ``stored`` of ``concept``, declared, as the user calls it on the concept."""
    concept.stored = m.Relationship(f"{concept} is stored")
    return concept.stored


@pytest.mark.parametrize("build, shown", SHOWN_AS_WRITTEN)
def test_a_message_shows_the_call_as_the_user_wrote_it(shop, build, shown):
    m, Product = shop
    p = Product.ref("p")
    with pytest.raises(Exception) as err:
        asked = build(m, Product, p)
        (asked if isinstance(asked, Query) else m.select(p.sku, p.stock)).to_df()
    text = str(err.value)
    assert shown in text
    for internal in ("DISTINCT", "{Concept:"):
        assert internal not in text


REQUIREMENTS = [
    # requirement, pandas oracle of the violating rows
    (lambda P: P.price >= 0, lambda df: df[~(df.price >= 0)]),
    (lambda P: P.stock < 6, lambda df: df[~(df.stock < 6)]),
]


@pytest.mark.parametrize("required, oracle", REQUIREMENTS)
def test_a_violated_requirement_shows_its_condition_and_rows(shop, logged, required, oracle):
    m, Product = shop
    m.require(required(Product), name="checked")
    with pytest.raises(RequirementViolation) as err:
        m.check_requirements()
    expected = oracle(PRODUCTS)
    assert str(err.value) == "Requirement 'checked' violated"
    assert isinstance(err.value, ValueError)
    assert err.value.count == len(expected)
    shown = err.value.violations
    assert 0 < len(shown) <= 5
    assert set(shown.sku) <= set(expected.sku)
    got = shown.set_index("sku").sort_index()
    want = expected.set_index("sku").loc[got.index, ["price", "stock"]]
    assert got[["price", "stock"]].values.tolist() == want.values.tolist()
    details = logged()
    assert details.startswith("Requirement 'checked' violated: (Product.") and " does not hold for " in details
    assert str(len(expected)) + " row(s)" in details
    for sku in shown.sku:
        assert sku in details


def test_a_graph_over_a_concept_of_another_model_names_it_without_the_tree(sovra_model):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.reasoners.graph import Graph

    m, other = sovra_model, Model()
    Person = m.Concept("Person", identify_by={"handle": String})
    Follows = other.Concept("Follows")
    Follows.src = other.Relationship(f"{Follows} has src {Person}")
    Follows.dst = other.Relationship(f"{Follows} has dst {Person}")
    m.define(Person.new(handle="a"))
    g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Follows,
              edge_src_relationship=Follows.src, edge_dst_relationship=Follows.dst)
    with pytest.raises(duckdb.Error) as err:
        g.pagerank().to_df()
    text = str(err.value)
    assert 'edge concept "Follows" is not registered' in text and "Declare it on this model" in text
    assert "in the query: select(" in text and "pagerank(" in text
    for internal in ("[16,", "at offset", "node ["):
        assert internal not in text
    other.con.close()
