"""An aggregate whose own filter weighs a relationship with a value per pair (``supplies(s, p, x)``,
x = Float.ref()) reads that value in the rows it aggregates: per group, each supplied pair is a row with
its cost, a pair without a cost is a missing value, and a supplier without any pair has no value (0 with
``| 0``). Answers through ``to_df()``, the text of ``to_sql()`` run on the connection, and parameters,
against hand SQL over the relationship's table."""

import warnings

import pytest

from kelvo_duckdb import Parameter
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer
from answer_rows import rows

SUPPLIES = "rel_supplier_supplies_at_product"
# Supplier 4 supplies nothing; a cost of 0.0 is a value.
FACTS = [(1, 1, 6.0), (1, 2, 12.0), (2, 1, 7.0), (2, 3, None), (3, 2, 5.0), (3, 3, 0.0)]


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_filter_values")
    Supplier = m.Concept("Supplier", identify_by={"sid": Integer})
    Product = m.Concept("Product", identify_by={"pid": Integer})
    m.Property(f"{Product} has {Integer:price}")
    supplies = m.Relationship(f"{Supplier} supplies {Product} at {Float:cost}")
    m.define(*[Supplier.new(sid=i) for i in (1, 2, 3, 4)],
             *[Product.new(pid=i, price=v) for i, v in [(1, 10), (2, 20), (3, None)]])
    for s, p, cost in FACTS:
        m.define(supplies(Supplier.lookup(sid=s), Product.lookup(pid=p), cost))
    yield m, Supplier, Product, supplies
    m.con.close()


def _of_s(value):
    """Hand SQL of one value per supplier, over the pairs of each (``value`` reads them as ``r``)."""
    return f"SELECT sid, {value} FROM supplier AS s"


def _pairs(aggregate, where=""):
    return f"(SELECT {aggregate} FROM {SUPPLIES} AS r WHERE r.source_id = s.sid{where})"


# (the query of m, s, p, x and the relationship; hand SQL of its rows)
CASES = [
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.max(x).where(rel(s, p, x)).per(s)),
                 _of_s(_pairs("max(cost)")), id="max-per-supplier"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.min(x).where(rel(s, p, x)).per(s)),
                 _of_s(_pairs("min(cost)")), id="min-per-supplier"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.sum(x).where(rel(s, p, x)).per(s)),
                 _of_s(_pairs("sum(cost)")), id="sum-per-supplier"),
    # A pair without a cost is a pair, and a missing value to the aggregate of the values.
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.count(x).where(rel(s, p, x)).per(s)),
                 _of_s(_pairs("count(cost)")), id="count-of-the-values"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.count(p).where(rel(s, p, x), x > 6).per(s)),
                 _of_s(_pairs("count(*)", " AND cost > 6")), id="count-of-products-above-a-cost"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.sum(x).where(rel(s, p, x), x > 6).per(s)),
                 _of_s(_pairs("sum(cost)", " AND cost > 6")), id="sum-of-costs-above-a-value"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.sum(p.price).where(rel(s, p, x), x > 6).per(s)),
                 _of_s(f"(SELECT sum(price) FROM {SUPPLIES} AS r JOIN product ON pid = r.target_id "
                       "WHERE r.source_id = s.sid AND cost > 6)"), id="a-property-of-the-pairs-above-a-cost"),
    # The value standing alone as a filter is there, as it is among a query's filters: 0.0 too.
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.count(p).where(rel(s, p, x), x).per(s)),
                 _of_s(_pairs("count(*)", " AND cost IS NOT NULL")), id="count-of-products-with-a-cost"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.max(p.pid).where(rel(s, p, x), x).per(s)),
                 _of_s(_pairs("max(target_id)", " AND cost IS NOT NULL")), id="a-property-of-the-pairs-with-a-cost"),
    # The embedded query in an arm of | stands for the same aggregate.
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, m.where(rel(s, p, x)).select(agg.max(x)) | 0),
                 _of_s(f"coalesce({_pairs('max(cost)')}, 0)"), id="in-a-case-arm"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, m.where(rel(s, p, x), x > 6).select(agg.sum(x)) | 0),
                 _of_s(f"coalesce({_pairs('sum(cost)', ' AND cost > 6')}, 0)"), id="in-a-case-arm-above-a-value"),
    # Other groups: per product, per pair.
    pytest.param(lambda m, s, p, x, rel: m.select(p.pid, agg.max(x).where(rel(s, p, x)).per(p)),
                 f"SELECT pid, (SELECT max(cost) FROM {SUPPLIES} WHERE target_id = pid) FROM product",
                 id="max-per-product"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, p.pid, agg.sum(x).where(rel(s, p, x)).per(s, p)),
                 f"SELECT sid, pid, (SELECT sum(cost) FROM {SUPPLIES} WHERE source_id = sid AND target_id = pid) "
                 "FROM supplier, product", id="sum-per-pair"),
    # Beside the query's own filter and its other aggregates, which keep their rows.
    pytest.param(lambda m, s, p, x, rel: m.where(s.sid != 2).select(s.sid, agg.max(x).where(rel(s, p, x)).per(s)),
                 _of_s(_pairs("max(cost)")) + " WHERE sid <> 2", id="beside-a-filter"),
    pytest.param(lambda m, s, p, x, rel: m.select(s.sid, agg.max(x).where(rel(s, p, x)).per(s),
                                                  agg.min(x).where(rel(s, p, x)).per(s), agg.count(p).per(s)),
                 _of_s(f"{_pairs('max(cost)')}, {_pairs('min(cost)')}, (SELECT count(*) FROM product)"),
                 id="beside-other-aggregates"),
    # As a condition on the groups, and as a total.
    pytest.param(lambda m, s, p, x, rel: m.where(agg.max(x).where(rel(s, p, x)).per(s) > 6).select(s.sid),
                 f"SELECT sid FROM supplier AS s WHERE {_pairs('max(cost)')} > 6", id="a-condition-on-the-groups"),
    # Beside a filter of the query's rows, before it and after it: the groups' rows are those rows too.
    pytest.param(lambda m, s, p, x, rel: m.where(agg.max(x).where(rel(s, p, x)).per(s) > 5, s.sid != 2).select(s.sid),
                 f"SELECT sid FROM supplier AS s WHERE {_pairs('max(cost)')} > 5 AND sid <> 2",
                 id="a-condition-on-the-groups-before-a-filter"),
    pytest.param(lambda m, s, p, x, rel: m.where(s.sid != 1, agg.sum(x).where(rel(s, p, x)).per(s) >= 5).select(s.sid),
                 f"SELECT sid FROM supplier AS s WHERE sid <> 1 AND {_pairs('sum(cost)')} >= 5",
                 id="a-condition-on-the-groups-after-a-filter"),
    pytest.param(lambda m, s, p, x, rel: m.select(agg.max(x).where(rel(s, p, x)), agg.count(x).where(rel(s, p, x))),
                 f"SELECT max(cost), count(cost) FROM {SUPPLIES}", id="totals"),
]


@pytest.mark.parametrize("question, sql", CASES)
def test_an_aggregate_reads_the_value_its_filter_weighs(world, question, sql):
    m, Supplier, Product, supplies = world
    query = question(m, Supplier.ref(), Product.ref(), Float.ref(), supplies)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want
    # The answer follows a write through the connection.
    m.con.execute(f"UPDATE {SUPPLIES} SET cost = 9.0 WHERE source_id = 2 AND target_id = 3")
    want = rows(m.con.execute(sql).df())
    assert rows(question(m, Supplier.ref(), Product.ref(), Float.ref(), supplies).to_df()) == want


@pytest.mark.parametrize("cut", [6.5, 4.0, 20.0])
def test_a_parameter_compared_with_the_value(world, cut):
    m, Supplier, Product, supplies = world
    s, p, x = Supplier.ref(), Product.ref(), Float.ref()
    query = m.select(s.sid, agg.sum(x).where(supplies(s, p, x), x > Parameter("cut")).per(s))
    want = rows(m.con.execute(_of_s(_pairs("sum(cost)", " AND cost > $cut")), {"cut": cut}).df())
    assert rows(query.to_df({"cut": cut})) == want
    assert rows(m.con.execute(query.to_sql(), {"cut": cut}).df()) == want


@pytest.mark.parametrize("question", [
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.max(x).where(rel(s, p, x)).per(s) > 6)).select(s.sid),
                 id="negated"),
    pytest.param(lambda m, s, p, x, rel: m.where((agg.max(x).where(rel(s, p, x)).per(s) > 6) | (s.sid == 4))
                 .select(s.sid), id="in-an-arm"),
])
def test_a_condition_on_the_groups_inside_a_negation_or_an_arm_is_refused(world, question):
    # The negation or the arm binds the value itself, where no groups stand: refused, the process and the model
    # whole, and the condition written without the negation answers.
    m, Supplier, Product, supplies = world
    with pytest.raises(Exception, match=r"the aggregate max\(\.\.\.\) stands in a negation or in an arm"):
        question(m, Supplier.ref(), Product.ref(), Float.ref(), supplies).to_df()
    s, p, x = Supplier.ref(), Product.ref(), Float.ref()
    want = rows(m.con.execute(f"SELECT sid FROM supplier AS s WHERE {_pairs('max(cost)')} <= 6").df())
    assert rows(m.where(agg.max(x).where(supplies(s, p, x)).per(s) <= 6).select(s.sid).to_df()) == want
