"""A condition that reads the groups or the ranked rows (an aggregate, a ranking) where only a row's own
condition can stand is refused with the rule's message: in the filters of a count compared with zero (a test
that some row exists, which has no groups) and on a variable bound inside a negation. A query with two faults
shows the first one its writing meets: a filter holding an aggregate inside an aggregate is named before the
refusal of the filters as a whole, whichever filter comes first. After each refusal the next query runs.

Customer 1 has an order of priority 4, customer 2 one of priority 1.
"""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

EXISTS_REFUSED = "the filters of a count compared with zero cannot hold aggregates or window functions"
NEGATION_REFUSED = "a condition on a variable bound inside a negation or a disjunction cannot hold aggregates"
NESTED = "an aggregate cannot hold another aggregate"
UNBOUND = 'the primitive variable "[^"]+" is not bound'
# A ranking in an aggregate's own filter is refused where the filter is given, naming it as written.
RANKING_IN_FILTER = r"^count\(\.\.\.\)\.where\(\(rank\((\w+)\.prio\) < 2\)\): rank\(\1\.prio\) is a window"


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("conditions_reading_groups_refused")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {Integer:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1), Customer.new(cid=2))
    m.define(Order.new(oid=1, prio=4, customer=Customer.lookup(cid=1)),
             Order.new(oid=3, prio=1, customer=Customer.lookup(cid=2)))
    yield m, Customer, Order
    m.con.close()


CASES = [
    pytest.param(lambda m, c, o, o2: m.where(agg.count(o).where(o.customer == c, o.prio > agg.avg(o2.prio)) == 0),
                 EXISTS_REFUSED, id="aggregate-in-a-count-compared-with-zero"),
    pytest.param(lambda m, c, o, o2: m.where(agg.count(o).where(o.customer == c, agg.rank(o.prio) < 2) == 0),
                 RANKING_IN_FILTER, id="ranking-in-a-count-compared-with-zero"),
    pytest.param(lambda m, c, o, o2: m.where(c, not_(o.customer == c, o.prio > agg.avg(o.prio))),
                 NEGATION_REFUSED, id="aggregate-in-a-negation"),
    pytest.param(lambda m, c, o, o2: m.where(c, not_(o.customer == c, agg.rank(o.prio) < 2)),
                 NEGATION_REFUSED, id="ranking-in-a-negation"),
    # Two faults: the aggregate inside an aggregate is met while the filters are written, the refusal of
    # filters reading groups once they all are.
    pytest.param(lambda m, c, o, o2: m.where(agg.count(o).where(o.customer == c, o.prio > agg.avg(agg.count(o2)))
                                             == 0),
                 NESTED, id="nested-aggregate-alone"),
    pytest.param(lambda m, c, o, o2: m.where(agg.count(o).where(o.customer == c, o.prio > agg.avg(o2.prio),
                                                                o.prio < agg.max(agg.count(o2))) == 0),
                 NESTED, id="nested-aggregate-after-an-aggregate"),
]


@pytest.mark.parametrize("question, message", CASES)
def test_a_condition_reading_groups_where_a_row_s_condition_stands_is_refused(shop, question, message):
    m, Customer, Order = shop
    c, o, o2 = Customer.ref(), Order.ref(), Order.ref()
    with pytest.raises(Exception, match=message):
        question(m, c, o, o2).select(c.cid).to_df()
    # The refusal fails that query alone: the same test without the condition reading groups answers.
    c, o = Customer.ref(), Order.ref()
    none_urgent = m.where(agg.count(o).where(o.customer == c, o.prio > 2) == 0).select(c.cid).to_df()
    assert sorted(none_urgent.cid.tolist()) == [2]


# A projection holding an aggregate inside an aggregate is refused where its item is written: after the refusal of
# a count compared with zero's filters, before that of a negation's condition, and after that of a value
# variable nothing binds, whichever item comes first.
PROJECTION_CASES = [
    pytest.param(lambda m, c, o, o2: m.where(o.customer == c).select(c.cid, agg.max(agg.count(o))),
                 NESTED, id="nested-aggregate-in-a-projection"),
    pytest.param(lambda m, c, o, o2: m.where(c, not_(o.customer == c, o.prio > agg.avg(o.prio)), o2.customer == c)
                 .select(c.cid, agg.max(agg.count(o2))),
                 NESTED, id="negation-then-nested-projection"),
    pytest.param(lambda m, c, o, o2: m.where(agg.count(o).where(o.customer == c, agg.rank(o.prio) < 2) == 0,
                                             o2.customer == c).select(c.cid, agg.max(agg.count(o2))),
                 RANKING_IN_FILTER, id="count-compared-with-zero-then-nested-projection"),
    pytest.param(lambda m, c, o, o2: m.where(o.customer == c).select(agg.max(agg.count(o)), Integer.ref()),
                 UNBOUND, id="nested-projection-then-an-unbound-value"),
    pytest.param(lambda m, c, o, o2: m.where(o.customer == c).select(Integer.ref(), agg.max(agg.count(o))),
                 UNBOUND, id="an-unbound-value-then-nested-projection"),
]


@pytest.mark.parametrize("question, message", PROJECTION_CASES)
def test_a_projection_holding_an_aggregate_inside_an_aggregate_is_refused_where_its_item_is_written(
        shop, question, message):
    m, Customer, Order = shop
    c, o, o2 = Customer.ref(), Order.ref(), Order.ref()
    with pytest.raises(Exception, match=message):
        question(m, c, o, o2).to_df()
    # The refusal fails that query alone: the count of each customer's orders answers.
    c, o = Customer.ref(), Order.ref()
    counts = m.where(o.customer == c).select(c.cid, agg.count(o)).to_df()
    assert sorted(map(tuple, counts.itertuples(index=False))) == [(1, 1), (2, 1)]
