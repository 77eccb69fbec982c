"""Query answers with negations over traversals and aggregates per a traversal, against hand-written SQL
over the model's own tables.

The people fixture has the gaps that decide these answers: a person without a department, a department
without a floor or a division, a person without a salary or a name, an order without a customer."""

import json
import re
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import distinct, not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers_negations")
    Division = m.Concept("Division", identify_by={"id": Integer})
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"id": Integer})
    m.Property(f"{Division} has {String:name}")
    m.Property(f"{Dept} has {String:name}")
    m.Property(f"{Dept} has {Integer:floor}")
    m.Property(f"{Dept} belongs to {Division:division}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:salary}")
    m.Property(f"{Person} works in {Dept:dept}")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Line} has {Integer:price}")
    m.Property(f"{Line} of {Order:order}")
    m.define(Division.new(id=1, name="east"), Division.new(id=2, name="west"))
    # hr has no floor; lab belongs to no division.
    for did, name, floor, division in [(10, "ops", 1, 1), (11, "dev", 2, 1), (12, "hr", None, 2), (13, "lab", 3, None)]:
        fields = {"id": did, "name": name}
        if floor is not None:
            fields["floor"] = floor
        if division is not None:
            fields["division"] = Division.lookup(id=division)
        m.define(Dept.new(**fields))
    # Person 6 works nowhere, person 4 has no salary, person 7 no name (and shares dev's name nowhere).
    for pid, name, salary, dept in [(1, "a", 10, 10), (2, "b", 20, 10), (3, "dev", 30, 11), (4, "d", None, 12),
                                    (5, "e", 50, 13), (6, "f", 60, None), (7, None, 70, 11)]:
        fields = {"id": pid}
        if name is not None:
            fields["name"] = name
        if salary is not None:
            fields["salary"] = salary
        if dept is not None:
            fields["dept"] = Dept.lookup(id=dept)
        m.define(Person.new(**fields))
    for cid, name in [(1, "x"), (2, "y"), (3, "z")]:
        m.define(Customer.new(id=cid, name=name))
    for oid, customer, prio in [(1, 1, "A"), (2, 1, "B"), (3, 2, "A"), (4, None, "B")]:
        fields = {"id": oid, "prio": prio}
        if customer is not None:
            fields["customer"] = Customer.lookup(id=customer)
        m.define(Order.new(**fields))
    for lid, oid, price in [(1, 1, 5), (2, 1, 7), (3, 2, 100), (4, 3, 50), (5, 3, 60), (6, 4, 1)]:
        m.define(Line.new(id=lid, price=price, order=Order.lookup(id=oid)))
    concepts = {"Division": Division, "Dept": Dept, "Person": Person, "Customer": Customer, "Order": Order,
                "Line": Line}
    yield m, concepts
    m.con.close()


PEOPLE_IN_DEPTS = "person p JOIN dept d ON d.id = p.dept_id"


# --- negations ------------------------------------------------------------------------------------------

def _no_colleague_earns_more(m, c):
    p, p2 = c["Person"].ref(), c["Person"].ref()
    return m.where(not_(m.where(p2.dept == p.dept, p2.salary > p.salary))).select(p.id)


def _customers_without_orders(m, c):
    cu, o = c["Customer"].ref(), c["Order"].ref()
    return m.where(cu, not_(o.customer == cu)).select(cu.id)


def _not_on_listed_floors(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.floor.isin([1, 3]))).select(p.id)


def _not_in_a_listed_division(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.division.name.isin(["east"]))).select(p.id)


def _not_off_the_listed_floors(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.floor.not_in([1]))).select(p.id)


def _off_the_listed_floors(m, c):
    p = c["Person"].ref()
    return m.where(p.dept.floor.not_in([1, 2])).select(p.id)


def _two_negations_of_one_traversal(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.floor == 1), not_(p.dept.floor == 2)).select(p.id)


def _negation_and_an_arm_of_one_traversal(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.floor == 1), (p.dept.floor == 2) | (p.salary > 40)).select(p.id)


def _negation_of_a_traversal_as_an_arm(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.division.name == "east") | (p.salary > 40)).select(p.id)


def _negation_of_a_two_step_traversal(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.division.name == "east")).select(p.id)


def _two_negations_of_a_two_step_traversal(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.division.name == "east"), not_(p.dept.floor == 3)).select(p.id)


def _negated_equality_with_a_value_that_may_be_missing(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.dept.name == p.name), not_(p.dept.floor == 2)).select(p.id)


def _negation_over_an_optional_variable(m, c):
    o, cu = c["Order"].ref(), c["Customer"].ref().optional()
    return m.where(o.customer == cu, not_(cu.name == "x")).select(o.id, cu.id)


def _salaries_of_a_d_and_dev(m, c):
    q = c["Person"].ref()
    return m.where(q.name.isin(["a", "d", "dev"])).select(q.salary)


def _not_upstairs_with_a_listed_salary(m, c):
    # The department is the negation's own (read nowhere else); d has no salary, which excludes nobody.
    p, d = c["Person"].ref(), c["Dept"].ref()
    listed = _salaries_of_a_d_and_dev(m, c)
    return m.where(p.salary > 0, not_(p.dept == d, d.floor > 1, p.salary.isin(listed))).select(p.id)


def _not_well_paid_with_a_listed_salary(m, c):
    p = c["Person"].ref()
    return m.where(not_(p.salary > 15, p.salary.isin(_salaries_of_a_d_and_dev(m, c)))).select(p.id)


NO_TARGET_WITH = "NOT EXISTS (SELECT 1 FROM dept d WHERE d.id = p.dept_id AND d.floor = {})"
LISTED_SALARY = "p.salary IN (SELECT salary FROM person WHERE name IN ('a', 'd', 'dev') AND salary IS NOT NULL)"

NEGATIONS = [
    pytest.param(
        _no_colleague_earns_more,
        "SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM person p2 WHERE p2.dept_id = p.dept_id "
        "AND p2.salary > p.salary)",
        id="not-of-a-correlated-query",
    ),
    pytest.param(
        _customers_without_orders,
        "SELECT cu.id FROM customer cu WHERE NOT EXISTS (SELECT 1 FROM ord o WHERE o.customer_id = cu.id)",
        id="not-of-a-key-equal-to-an-entity",
    ),
    pytest.param(
        _not_on_listed_floors,
        f"SELECT p.id FROM {PEOPLE_IN_DEPTS} WHERE NOT (d.floor IN (1, 3))",
        id="not-isin-over-a-traversal-needs-the-value",
    ),
    pytest.param(
        _not_in_a_listed_division,
        f"SELECT p.id FROM {PEOPLE_IN_DEPTS} JOIN division v ON v.id = d.division_id WHERE NOT (v.name IN ('east'))",
        id="not-isin-over-a-two-step-traversal",
    ),
    pytest.param(
        _not_off_the_listed_floors,
        f"SELECT p.id FROM {PEOPLE_IN_DEPTS} WHERE NOT (d.floor NOT IN (1))",
        id="not-of-not-in-over-a-traversal",
    ),
    pytest.param(
        _off_the_listed_floors,
        f"SELECT p.id FROM {PEOPLE_IN_DEPTS} WHERE d.floor NOT IN (1, 2)",
        id="not-in-over-a-traversal",
    ),
    pytest.param(
        _two_negations_of_one_traversal,
        "SELECT p.id FROM person p WHERE " + NO_TARGET_WITH.format(1) + " AND " + NO_TARGET_WITH.format(2),
        id="a-traversal-in-two-negations",
    ),
    pytest.param(
        _negation_and_an_arm_of_one_traversal,
        "SELECT p.id FROM person p WHERE " + NO_TARGET_WITH.format(1) + " AND (EXISTS (SELECT 1 FROM dept d "
        "WHERE d.id = p.dept_id AND d.floor = 2) OR p.salary > 40)",
        id="a-traversal-in-a-negation-and-an-arm",
    ),
    pytest.param(
        _negation_of_a_traversal_as_an_arm,
        "SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM dept d JOIN division v ON v.id = d.division_id "
        "WHERE d.id = p.dept_id AND v.name = 'east') OR p.salary > 40",
        id="a-negated-two-step-traversal-as-an-arm",
    ),
    pytest.param(
        _negation_of_a_two_step_traversal,
        "SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM dept d JOIN division v ON v.id = d.division_id "
        "WHERE d.id = p.dept_id AND v.name = 'east')",
        id="a-two-step-traversal-in-a-negation",
    ),
    pytest.param(
        _two_negations_of_a_two_step_traversal,
        "SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM dept d JOIN division v ON v.id = d.division_id "
        "WHERE d.id = p.dept_id AND v.name = 'east') AND " + NO_TARGET_WITH.format(3),
        id="a-two-step-traversal-in-two-negations",
    ),
    pytest.param(
        _negated_equality_with_a_value_that_may_be_missing,
        "SELECT p.id FROM person p WHERE NOT EXISTS (SELECT 1 FROM dept d WHERE d.id = p.dept_id AND "
        "d.name IS NOT NULL AND (d.name = p.name) IS NOT FALSE) AND " + NO_TARGET_WITH.format(2),
        id="negated-equality-whose-right-side-may-be-missing",
    ),
    # Memberships in a query under a negation: a value missing among the query's values excludes nothing,
    # whether or not the negation binds variables of its own.
    pytest.param(
        _not_upstairs_with_a_listed_salary,
        "SELECT p.id FROM person p WHERE p.salary > 0 AND NOT (EXISTS (SELECT 1 FROM dept d WHERE d.id = p.dept_id "
        "AND d.floor > 1) AND " + LISTED_SALARY + ")",
        id="membership-beside-a-negations-own-variable",
    ),
    pytest.param(
        _not_well_paid_with_a_listed_salary,
        "SELECT p.id FROM person p WHERE NOT (p.salary > 15 AND " + LISTED_SALARY + ")",
        id="membership-beside-a-comparison",
    ),
    pytest.param(
        _negation_over_an_optional_variable,
        # A filter on an optional variable decides its match, not the row.
        "SELECT o.id, cu.id FROM ord o LEFT JOIN customer cu ON cu.id = o.customer_id "
        "AND (cu.name IS NULL OR cu.name <> 'x')",
        id="negation-over-an-optional-variable",
    ),
]


# --- aggregates per a traversal -----------------------------------------------------------------------

def _salary_per_dept(m, c):
    p = c["Person"].ref()
    return m.select(p.dept.name, agg.sum(p.salary).per(p.dept))


def _head_count_per_dept_with_two_of_its_properties(m, c):
    p = c["Person"].ref()
    return m.where(p.salary > 15).select(p.dept.name, p.dept.floor, agg.count(p).per(p.dept))


def _salary_per_division(m, c):
    p = c["Person"].ref()
    return m.select(p.dept.division.name, agg.sum(p.salary).per(p.dept.division))


def _head_count_per_division(m, c):
    p = c["Person"].ref()
    return m.select(p.dept.division.name, agg.count(p).per(p.dept.division))


def _total_per_order_ranked_first(m, c):
    o, l = c["Order"].ref(), c["Line"].ref()
    total = agg.sum(l.price).per(o)
    return m.where(l.order == o, agg.rank(agg.desc(total)) == 1).select(o.id, total)


def _totals_per_order_ranked_in_the_top_two(m, c):
    o, l = c["Order"].ref(), c["Line"].ref()
    total = agg.sum(l.price).per(o)
    return m.where(l.order == o, agg.rank(agg.desc(total)) <= 2).select(o.id, total)


def _total_over_customers_with_two_urgent_lines(m, c):
    l, o = c["Line"].ref(), c["Order"].ref()
    return m.where(l.order == o, l.order.prio == "A", agg.count(l).per(o.customer) == 2).select(agg.sum(l.price))


def _total_over_customers_with_two_urgent_lines_by_key(m, c):
    l, cu = c["Line"].ref(), c["Customer"].ref()
    return m.where(l.order.customer == cu, l.order.prio == "A", agg.count(l).per(cu) == 2).select(
        agg.sum(l.price), agg.count(l))


URGENT_LINES = "SELECT l.price, o.customer_id AS cid FROM line l JOIN ord o ON o.id = l.order_id WHERE o.prio = 'A'"

PER_DIVISION = f"{PEOPLE_IN_DEPTS} JOIN division v ON v.id = d.division_id GROUP BY v.id, v.name"
TOTALS = "SELECT order_id, sum(price) AS s, rank() OVER (ORDER BY sum(price) DESC) AS r FROM line GROUP BY order_id"

AGGREGATES = [
    pytest.param(
        _salary_per_dept,
        f"SELECT d.name, sum(p.salary) FROM {PEOPLE_IN_DEPTS} GROUP BY d.id, d.name",
        id="sum-per-a-traversal",
    ),
    pytest.param(
        _head_count_per_dept_with_two_of_its_properties,
        f"SELECT d.name, d.floor, count(*) FROM {PEOPLE_IN_DEPTS} WHERE p.salary > 15 GROUP BY d.id, d.name, d.floor",
        id="count-per-a-traversal-with-its-properties",
    ),
    pytest.param(
        _salary_per_division,
        f"SELECT v.name, sum(p.salary) FROM {PER_DIVISION}",
        id="sum-per-a-two-step-traversal",
    ),
    pytest.param(
        _head_count_per_division,
        f"SELECT v.name, count(*) FROM {PER_DIVISION}",
        id="count-per-a-two-step-traversal",
    ),
    pytest.param(
        _total_per_order_ranked_first,
        f"SELECT order_id, s FROM ({TOTALS}) WHERE r = 1",
        id="rank-of-the-aggregate-beside-it",
    ),
    pytest.param(
        _totals_per_order_ranked_in_the_top_two,
        f"SELECT order_id, s FROM ({TOTALS}) WHERE r <= 2",
        id="rank-of-the-aggregate-at-most-two",
    ),
    # The groups are counted over the rows the traversal's filter keeps (customer 1 has three lines, two
    # of them on urgent orders).
    pytest.param(
        _total_over_customers_with_two_urgent_lines,
        f"WITH u AS ({URGENT_LINES}) SELECT sum(price) FROM u WHERE cid IN "
        "(SELECT cid FROM u GROUP BY cid HAVING count(*) = 2)",
        id="per-group-threshold-beside-a-total-keeps-a-traversal-filter",
    ),
    pytest.param(
        _total_over_customers_with_two_urgent_lines_by_key,
        f"WITH u AS ({URGENT_LINES}) SELECT sum(price), count(*) FROM u WHERE cid IN "
        "(SELECT cid FROM u GROUP BY cid HAVING count(*) = 2)",
        id="per-group-threshold-per-an-entity-beside-totals-keeps-a-traversal-filter",
    ),
]


# --- windows and totals beside a traversal's filter ------------------------------------------------------

def _departments_of_the_three_best_paid_on_a_floor(m, c):
    p = c["Person"].ref()
    return m.where(p.dept.floor >= 1, agg.top(3, agg.desc(p.salary), agg.desc(p.id))).select(distinct(p.dept.name))


def _head_count_per_dept_beside_the_total_salary(m, c):
    p, d = c["Person"].ref(), c["Dept"].ref()
    return m.where(p.dept == d, d.floor >= 1).select(d.name, agg.count(p).per(d), agg.sum(p.salary))


ON_A_FLOOR = f"{PEOPLE_IN_DEPTS} WHERE d.floor >= 1"

SHAPES = [
    # The window cuts the rows the traversal's filter keeps to three (persons 7, 5 and 3), then the
    # distinct names are taken: not the three first distinct names.
    pytest.param(
        _departments_of_the_three_best_paid_on_a_floor,
        f"SELECT DISTINCT name FROM (SELECT d.name FROM {ON_A_FLOOR} ORDER BY p.salary DESC NULLS LAST, p.id DESC "
        "LIMIT 3)",
        id="top-then-distinct-with-a-traversal-filter",
    ),
    # An aggregate without per() beside a per-group one is the total over every binding.
    pytest.param(
        _head_count_per_dept_beside_the_total_salary,
        f"SELECT d.name, count(*), (SELECT sum(p.salary) FROM {ON_A_FLOOR}) FROM {ON_A_FLOOR} GROUP BY d.id, d.name",
        id="per-group-count-beside-a-grand-total",
    ),
]


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", NEGATIONS + AGGREGATES + SHAPES)
def test_answer_matches_hand_written_sql(staff, question, sql, optimizer):
    m, concepts = staff
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        query = question(m, concepts)
        want = rows(m.con.execute(sql).df())
        assert want, "the oracle's answer should not be empty"
        assert rows(query.to_df()) == want, query.to_sql()
        # The SQL shown for the query answers the same.
        assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.use_query_optimizer = saved


_NESTED_LOOPS = re.compile(r"NESTED_LOOP_JOIN|BLOCKWISE_NL_JOIN|PIECEWISE_MERGE_JOIN|CROSS_PRODUCT")


@pytest.mark.parametrize("question", [_customers_without_orders, _two_negations_of_one_traversal],
                         ids=["not-of-a-key-equal-to-an-entity", "not-of-a-traversal-equal-to-a-literal"])
def test_a_negated_equality_is_a_hashed_anti_join(staff, question):
    """The negation is answered by a hash join that keeps the unmatched rows: an anti join, or (DuckDB 2)
    a mark join whose mark a NOT filter reads; never a loop over pairs of rows."""
    m, concepts = staff
    plan = m.con.execute("EXPLAIN (FORMAT JSON) " + question(m, concepts).to_sql()).fetchall()
    operators = []

    def walk(node):
        operators.append((node.get("name", ""), (node.get("extra_info") or {}).get("Join Type", "")))
        for child in node.get("children", []):
            walk(child)

    for root in json.loads(plan[0][1]):
        walk(root)
    assert any(name == "HASH_JOIN" and kind in ("ANTI", "RIGHT_ANTI", "MARK") for name, kind in operators), operators
    assert not any(_NESTED_LOOPS.search(name) for name, _ in operators), operators


# --- a negated equality whose right side is a traversal ----------------------------------------------
# not_(l == r) holds where l is missing and never where only r is: an r whose traversal reaches nothing (a
# person without a department, an order without a customer) is a missing r, as one that reaches a missing
# value is. The oracle reads each traversal through LEFT JOINs.

PEOPLE_AND_DEPTS = "person p LEFT JOIN dept d ON d.id = p.dept_id"
NOT_THE_DEPTS_NAME = "((p.name <> d.name) OR p.name IS NULL)"

RIGHT_SIDE_TRAVERSALS = [
    pytest.param(
        lambda m, c, p, q, cu, o: m.where(not_(p.name == p.dept.name)).select(p.id),
        f"SELECT p.id FROM {PEOPLE_AND_DEPTS} WHERE {NOT_THE_DEPTS_NAME}",
        id="a-value-against-its-own-traversal",
    ),
    pytest.param(
        lambda m, c, p, q, cu, o: m.where(not_(p.name == p.dept.name) | (p.salary > 55)).select(p.id),
        f"SELECT p.id FROM {PEOPLE_AND_DEPTS} WHERE {NOT_THE_DEPTS_NAME} OR p.salary > 55",
        id="as-an-arm-of-a-disjunction",
    ),
    pytest.param(
        lambda m, c, p, q, cu, o: m.where(not_(cu.name == o.customer.name)).select(cu.id, o.id).cross_join(),
        "SELECT cu.id, o.id FROM customer cu CROSS JOIN ord o LEFT JOIN customer oc ON oc.id = o.customer_id "
        "WHERE (cu.name <> oc.name) OR cu.name IS NULL",
        id="another-variables-traversal",
    ),
    pytest.param(
        lambda m, c, p, q, cu, o: m.where(p.id < q.id, not_(p.dept.division == q.dept.division)).select(p.id, q.id),
        "SELECT p.id, q.id FROM person p CROSS JOIN person q LEFT JOIN dept dp ON dp.id = p.dept_id "
        "LEFT JOIN dept dq ON dq.id = q.dept_id "
        "WHERE p.id < q.id AND ((dp.division_id <> dq.division_id) OR dp.division_id IS NULL)",
        id="a-traversal-on-both-sides",
    ),
]


@pytest.mark.parametrize("question, sql", RIGHT_SIDE_TRAVERSALS)
def test_a_negated_equality_with_a_traversal_on_the_right(staff, question, sql):
    """Answered as the oracle before and after a write through m.con that leaves a person without a
    department; the SQL shown answers the same, on every supported DuckDB release."""
    m, c = staff
    p, q, cu, o = c["Person"].ref(), c["Person"].ref(), c["Customer"].ref(), c["Order"].ref()
    query = question(m, c, p, q, cu, o)
    try:
        for write in [None, "UPDATE person SET dept_id = NULL WHERE id = 1", "UPDATE ord SET customer_id = NULL WHERE id = 3"]:
            if write:
                m.con.execute(write)
            want = rows(m.con.execute(sql).df())
            assert want, "the oracle's answer should not be empty"
            assert rows(query.to_df()) == want, query.to_sql()
            assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.con.execute("UPDATE person SET dept_id = 10 WHERE id = 1")
        m.con.execute("UPDATE ord SET customer_id = 2 WHERE id = 3")


def test_a_negated_equality_with_a_traversal_through_a_bridge_on_the_right(sovra_extension_path):
    """not_(s.budget == b.holds.price): where the basket holds nothing, its r is missing and the negation
    does not hold (it held for every shopper); otherwise it holds where no price equals the budget."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("negated_equality_through_a_bridge")
    Shopper = m.Concept("Shopper", identify_by={"id": Integer})
    Basket = m.Concept("Basket", identify_by={"id": Integer})
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Shopper} has {Integer:budget}")
    m.Property(f"{Item} has {Integer:price}")
    holds = m.Relationship(f"{Basket} holds {Item}")
    m.define(Shopper.new(id=1, budget=5), Shopper.new(id=2), Shopper.new(id=3, budget=9))
    m.define(*[Basket.new(id=i) for i in (1, 2, 3)])
    m.define(Item.new(id=1, price=5), Item.new(id=2, price=9), Item.new(id=3, price=3))
    m.define(holds(Basket.lookup(id=1), Item.lookup(id=1)), holds(Basket.lookup(id=1), Item.lookup(id=3)),
             holds(Basket.lookup(id=2), Item.lookup(id=3)))
    s, b = Shopper.ref(), Basket.ref()
    query = m.where(not_(s.budget == b.holds.price)).select(s.id, b.id).cross_join()
    prices = 'rel_basket_holds_item h JOIN item i ON i.id = h.target_id WHERE h.source_id = b.id'
    sql = (f"SELECT s.id, b.id FROM shopper s CROSS JOIN basket b WHERE s.budget IS NULL OR "
           f"(EXISTS (SELECT 1 FROM {prices}) AND NOT EXISTS (SELECT 1 FROM {prices} AND (s.budget = i.price) IS NOT FALSE))")
    for write in [None, "INSERT INTO rel_basket_holds_item VALUES (3, 2)", "DELETE FROM rel_basket_holds_item WHERE source_id = 2"]:
        if write:
            m.con.execute(write)
        want = rows(m.con.execute(sql).df())
        assert want
        assert rows(query.to_df()) == want, query.to_sql()
        assert rows(m.con.execute(query.to_sql()).df()) == want
    m.con.close()


def test_a_ranking_of_rows_beside_aggregates_is_still_refused(staff):
    m, concepts = staff
    o, l = concepts["Order"].ref(), concepts["Line"].ref()
    with pytest.raises(Exception, match=r"ranking filter in where\(\)"):
        m.where(l.order == o, agg.rank(agg.desc(l.price)) == 1).select(o.id, agg.sum(l.price).per(o)).to_df()


# A count compared with zero whose variables only it reads, the optional ones among them: the rows it counts
# keep a missing optional end (a default over a traversal, a linked variable marked optional), as the same
# conditions keep them in a query of their own; what it counts is never missing.
NO_HIGHER_PAID_WITHOUT_A_FLOOR = ("person q LEFT JOIN dept d ON d.id = q.dept_id "
                                  "WHERE q.salary > p.salary AND coalesce(d.floor, 0) = 0")
LATER_ORDERS = [
    pytest.param(
        lambda p, q, o, o2, cu: agg.count(q).where(q.salary > p.salary, (q.dept.floor | 0) == 0) == 0,
        f"SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {NO_HIGHER_PAID_WITHOUT_A_FLOOR})",
        "Person", id="none-over-a-default-of-a-traversal"),
    pytest.param(
        lambda p, q, o, o2, cu: agg.count(q).where(q.salary > p.salary, (q.dept.floor | 0) == 0) > 0,
        f"SELECT id FROM person p WHERE EXISTS (SELECT 1 FROM {NO_HIGHER_PAID_WITHOUT_A_FLOOR})",
        "Person", id="some-over-a-default-of-a-traversal"),
    pytest.param(
        lambda p, q, o, o2, cu: agg.count(o2).where(o2.id > o.id, o2.customer == cu, cu.name == "x") == 0,
        "SELECT id FROM ord o WHERE NOT EXISTS (SELECT 1 FROM ord q LEFT JOIN customer c ON c.id = q.customer_id "
        "AND c.name = 'x' WHERE q.id > o.id)",
        "Order", id="none-beside-an-optional-variable"),
    pytest.param(
        lambda p, q, o, o2, cu: agg.count(cu).where(o2.id > o.id, o2.customer == cu) == 0,
        "SELECT id FROM ord o WHERE NOT EXISTS (SELECT 1 FROM ord q JOIN customer c ON c.id = q.customer_id "
        "WHERE q.id > o.id)",
        "Order", id="none-of-the-optional-variable-counted"),
]


@pytest.mark.parametrize("count, sql, concept", LATER_ORDERS)
def test_a_count_compared_with_zero_keeps_its_optional_ends(staff, count, sql, concept):
    m, c = staff
    p, q, o, o2 = c["Person"].ref(), c["Person"].ref(), c["Order"].ref(), c["Order"].ref()
    cu = c["Customer"].ref().optional()
    subject = p if concept == "Person" else o
    query = m.where(subject, count(p, q, o, o2, cu)).select(subject.id)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want
