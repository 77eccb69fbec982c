"""An aggregate whose own filter weighs a relationship with a value per pair (``supplies(s, p, x)``,
x = Float.ref()) reads that value in the rows it aggregates: per group, each supplied pair is a row with
its cost, a pair without a cost is a missing value, and a supplier without any pair has no value (0 with
``| 0``). Answers through ``to_df()``, the text of ``to_sql()`` run on the connection, and parameters,
against hand SQL over the relationship's table."""

import warnings

import pytest

from kelvo_duckdb import Parameter, not_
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


# A condition on the groups inside a negation or an arm: the aggregate is one value per supplier, as in the
# query's own condition, and the negation or the arm tests it. A supplier without any pair has no largest cost:
# "not (max > 6)" is unknown there, as "max > 6" is, so supplier 4 is not among "not (max > 6)"; a count over no
# pairs is 0.
NEGATED = [
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.max(x).where(rel(s, p, x)).per(s) > 6)).select(s.sid),
                 f"NOT ({_pairs('max(cost)')} > 6)", id="negated"),
    pytest.param(lambda m, s, p, x, rel: m.where(not_(agg.max(x).where(rel(s, p, x)).per(s.sid) > 6)).select(s.sid),
                 f"NOT ({_pairs('max(cost)')} > 6)", id="not_-per-a-key-property"),
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.sum(x).where(rel(s, p, x)).per(s) >= 7)).select(s.sid),
                 f"NOT ({_pairs('sum(cost)')} >= 7)", id="a-sum-negated"),
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.count(x).where(rel(s, p, x)).per(s) > 1)).select(s.sid),
                 f"NOT ({_pairs('count(cost)')} > 1)", id="a-count-negated"),
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.count(p).where(rel(s, p, x), x > 6).per(s) >= 1)).select(s.sid),
                 f"NOT ({_pairs('count(*)', ' AND cost > 6')} >= 1)", id="a-count-above-a-cost-negated"),
    pytest.param(lambda m, s, p, x, rel: m.where(not_(agg.max(x).where(rel(s, p, x)).per(s) > 6, s.sid != 2))
                 .select(s.sid), f"NOT ({_pairs('max(cost)')} > 6 AND sid <> 2)", id="beside-a-second-condition"),
    pytest.param(lambda m, s, p, x, rel: m.where(s.sid != 3, ~(agg.max(x).where(rel(s, p, x)).per(s) > 6))
                 .select(s.sid), f"sid <> 3 AND NOT ({_pairs('max(cost)')} > 6)", id="beside-a-filter"),
    pytest.param(lambda m, s, p, x, rel: m.where((agg.max(x).where(rel(s, p, x)).per(s) > 6) | (s.sid == 4))
                 .select(s.sid), f"{_pairs('max(cost)')} > 6 OR sid = 4", id="in-an-arm"),
    pytest.param(lambda m, s, p, x, rel: m.where((s.sid == 3) | (agg.sum(x).where(rel(s, p, x), x > 6).per(s) > 6))
                 .select(s.sid), f"sid = 3 OR {_pairs('sum(cost)', ' AND cost > 6')} > 6", id="in-the-second-arm"),
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.max(x).where(rel(s, p, x)).per(s) > 6) | (s.sid == 4))
                 .select(s.sid), f"NOT ({_pairs('max(cost)')} > 6) OR sid = 4", id="negated-in-an-arm"),
    pytest.param(lambda m, s, p, x, rel: m.where(~((agg.max(x).where(rel(s, p, x)).per(s) > 6) | (s.sid == 3)))
                 .select(s.sid), f"NOT ({_pairs('max(cost)')} > 6 OR sid = 3)", id="a-negated-disjunction"),
    pytest.param(lambda m, s, p, x, rel: m.where(~(agg.max(x).where(rel(s, p, x)).per(s)
                                                   > agg.min(x).where(rel(s, p, x)).per(s) + 5)).select(s.sid),
                 f"NOT ({_pairs('max(cost)')} > {_pairs('min(cost)')} + 5)", id="two-aggregates-negated"),
]


@pytest.mark.parametrize("question, condition", NEGATED)
def test_a_condition_on_the_groups_inside_a_negation_or_an_arm(world, question, condition):
    m, Supplier, Product, supplies = world
    sql = f"SELECT sid FROM supplier AS s WHERE {condition}"
    query = question(m, Supplier.ref(), Product.ref(), Float.ref(), supplies)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want
    m.con.execute(f"UPDATE {SUPPLIES} SET cost = 9.0 WHERE source_id = 2 AND target_id = 3")
    m.con.execute(f"INSERT INTO {SUPPLIES} (source_id, target_id, cost) VALUES (4, 1, 3.0)")
    want = rows(m.con.execute(sql).df())
    assert rows(question(m, Supplier.ref(), Product.ref(), Float.ref(), supplies).to_df()) == want


def test_a_condition_on_the_groups_inside_a_negation_or_an_arm_of_a_rule(world):
    m, Supplier, Product, supplies = world
    modest = m.Relationship(f"{Supplier} is modest")
    picked = m.Relationship(f"{Supplier} is picked")
    s, p, x = Supplier.ref(), Product.ref(), Float.ref()
    m.where(~(agg.max(x).where(supplies(s, p, x)).per(s) > 6)).define(modest(s))
    s, p, x = Supplier.ref(), Product.ref(), Float.ref()
    m.where((agg.sum(x).where(supplies(s, p, x)).per(s) > 10) | (s.sid == 4)).define(picked(s))

    def answers():
        t = Supplier.ref()
        return (rows(m.where(modest(t)).select(t.sid).to_df()), rows(m.where(picked(t)).select(t.sid).to_df()))

    def hand():
        return (rows(m.con.execute(f"SELECT sid FROM supplier AS s WHERE NOT ({_pairs('max(cost)')} > 6)").df()),
                rows(m.con.execute(f"SELECT sid FROM supplier AS s WHERE {_pairs('sum(cost)')} > 10 OR sid = 4").df()))

    assert answers() == hand()
    m.con.execute(f"UPDATE {SUPPLIES} SET cost = 1.0 WHERE source_id = 2")
    assert answers() == hand()


def _pairs_of_q(aggregate, where=""):
    return f"(SELECT {aggregate} FROM {SUPPLIES} AS r WHERE r.source_id = q.sid{where})"


# A condition reading another supplier's row q beside an aggregate per q whose filters bind the value: the
# aggregate is one value per q, over q's own pairs, as the embedded query m.where(supplies(q, p, x))
# .select(max(x)) is; a negation holding q tests it for each q it binds. (the query of m, s, q, p, x and the
# relationship; hand SQL of its suppliers' condition)
BESIDE_ANOTHER_ROW = [
    pytest.param(lambda m, s, q, p, x, rel: m.where(not_(q.sid == s.sid + 1, agg.max(x).where(rel(q, p, x)).per(q) > 6))
                 .select(s.sid),
                 f"NOT EXISTS (SELECT 1 FROM supplier q WHERE q.sid = s.sid + 1 AND {_pairs_of_q('max(cost)')} > 6)",
                 id="negated-next-supplier's-largest-cost"),
    pytest.param(lambda m, s, q, p, x, rel: m.where(~((q.sid == s.sid) & (agg.count(p).where(rel(q, p, x), x > 6)
                                                                           .per(q.sid) >= 1))).select(s.sid),
                 f"NOT EXISTS (SELECT 1 FROM supplier q WHERE q.sid = s.sid AND "
                 f"{_pairs_of_q('count(*)', ' AND cost > 6')} >= 1)", id="negated-count-above-a-cost-per-a-key"),
    pytest.param(lambda m, s, q, p, x, rel: m.where(not_(q.sid == s.sid + 1,
                                                         agg.sum(x).where(rel(q, p, x)).per(q) > s.sid * 4))
                 .select(s.sid),
                 f"NOT EXISTS (SELECT 1 FROM supplier q WHERE q.sid = s.sid + 1 AND "
                 f"{_pairs_of_q('sum(cost)')} > s.sid * 4)", id="negated-sum-compared-with-the-row"),
    pytest.param(lambda m, s, q, p, x, rel: m.where(q.sid == s.sid + 1, agg.min(x).where(rel(q, p, x)).per(q) < 6)
                 .select(s.sid),
                 f"EXISTS (SELECT 1 FROM supplier q WHERE q.sid = s.sid + 1 AND {_pairs_of_q('min(cost)')} < 6)",
                 id="next-supplier's-least-cost"),
]


@pytest.mark.parametrize("question, condition", BESIDE_ANOTHER_ROW)
def test_an_aggregate_per_another_row_beside_it_is_that_row_s_value(world, question, condition):
    m, Supplier, Product, supplies = world
    sql = f"SELECT sid FROM supplier AS s WHERE {condition}"

    def asked():
        return question(m, Supplier.ref(), Supplier.ref(), Product.ref(), Float.ref(), supplies)

    want = rows(m.con.execute(sql).df())
    assert rows(asked().to_df()) == want
    assert rows(m.con.execute(asked().to_sql()).df()) == want
    m.con.execute(f"UPDATE {SUPPLIES} SET cost = 1.0 WHERE source_id = 2")
    m.con.execute(f"INSERT INTO {SUPPLIES} (source_id, target_id, cost) VALUES (4, 1, 8.0)")
    want = rows(m.con.execute(sql).df())
    assert rows(asked().to_df()) == want


def test_a_filtered_aggregate_of_the_rows_beside_their_values_is_refused(world):
    # Compared with a constant, the aggregate over the query's own products is a condition on the suppliers'
    # groups, but the query selects each product: a value of each row, which a window with filters is not.
    # Refused, saying so and naming the aggregate, and the embedded query it advises answers.
    m, Supplier, Product, supplies = world
    s, p, x = Supplier.ref(), Product.ref(), Float.ref()
    query = m.where(supplies(s, p, x), agg.count(p).where(x > 6).per(s) >= 1).select(s.sid, p.pid)
    with pytest.raises(Exception, match=r"count\(\.\.\.\)\.per\(\.\.\.\) is a condition on the groups of its keys, "
                                        r"but the query reads values of each row beside it .*select\(count\(o2\)\)"):
        query.to_df()
    s, p, x, p2, x2 = Supplier.ref(), Product.ref(), Float.ref(), Product.ref(), Float.ref()
    advised = m.where(supplies(s, p, x), m.where(supplies(s, p2, x2), x2 > 6).select(agg.count(p2)) >= 1)
    want = rows(m.con.execute(f"SELECT source_id, target_id FROM {SUPPLIES} AS r0 WHERE "
                              f"(SELECT count(*) FROM {SUPPLIES} AS r WHERE r.source_id = r0.source_id AND cost > 6) >= 1"
                              ).df())
    assert rows(advised.select(s.sid, p.pid).to_df()) == want
