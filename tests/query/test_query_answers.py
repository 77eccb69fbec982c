"""Query answers against hand-written SQL over the model's own tables: one row per binding of the
query's variables, SQL's three-valued logic, a variable ranging over its concept and its subtypes.

Each case is a question asked through the language and the same question written by hand; they must
give the same multiset of rows."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = (
    "(SELECT id, name, age, label, w, employer_id FROM person "
    "UNION ALL SELECT id, name, age, label, w, employer_id FROM employee)"
)
TAGS = "(SELECT source_id, tag FROM rel_person_tag UNION ALL SELECT source_id, tag FROM rel_employee_tag)"
SCORES = "(SELECT source_id, score FROM rel_person_score UNION ALL SELECT source_id, score FROM rel_employee_score)"
# The city a person's employer key reaches: missing where there is no key, no such company or no city.
EMPLOYER_CITY = "(SELECT co.city FROM company co WHERE co.id = p.employer_id)"


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers")
    Company = m.Concept("Company", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    Employee = m.Concept("Employee", extends=[Person])
    Product = m.Concept("Product", identify_by={"id": Integer})
    # Two fields together identify a slot.
    Slot = m.Concept("Slot", identify_by={"day": String, "room": Integer})
    m.Property(f"{Company} has {String:city}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {String:label}")
    m.Property(f"{Person} has {Integer:w}")
    m.Property(f"{Person} works for {Company:employer}")
    rel = {
        "knows": m.Relationship(f"{Person} knows {Person}"),
        "likes": m.Relationship(f"{Person} likes {Product}"),
        "tagged": m.Relationship(f"{Person} is tagged {String:tag}"),
        "wants": m.Relationship(f"{Person} wants {Slot}"),
        "scored": m.Relationship(f"{Person} scored {Integer:score}"),
    }
    m.define(Company.new(id=100, city="Oslo"), Company.new(id=101, city="Rome"), Company.new(id=102))
    m.define(Person.new(id=1, name="ann", age=30, label="x", w=2, employer=Company.lookup(id=100)))
    m.define(Person.new(id=2, name="bob", age=50, label="y", employer=Company.lookup(id=101)))
    m.define(Person.new(id=3, name="cy", label="x"))
    m.define(Person.new(id=4, name="dee", age=60, w=3))
    m.define(Person.new(id=6, name="fay", age=20, label="x", w=5, employer=Company.lookup(id=102)))
    m.define(Employee.new(id=5, name="eve", age=40, label="x", w=0, employer=Company.lookup(id=100)))
    # Employed in Oslo, age missing: "in Oslo and older than 35" is unknown for him.
    m.define(Person.new(id=9, name="gus", employer=Company.lookup(id=100)))
    m.define(Product.new(id=7), Product.new(id=8))
    m.define(Slot.new(day="mon", room=1), Slot.new(day="tue", room=2))
    person = Person.lookup
    for a, b in [(1, 2), (3, 2), (2, 4), (5, 1)]:
        m.define(rel["knows"](person(id=a), person(id=b)))
    for a, b in [(1, 7), (1, 8), (2, 7), (6, 7)]:
        m.define(rel["likes"](person(id=a), Product.lookup(id=b)))
    for a, tag in [(1, "red"), (1, "blue"), (2, "blue"), (5, "red")]:
        m.define(rel["tagged"](person(id=a), tag))
    for a in [1, 2]:
        m.define(rel["wants"](person(id=a), Slot.lookup(day="mon", room=1)))
    for a, score in [(1, 4), (1, 6), (4, 20)]:
        m.define(rel["scored"](person(id=a), score))
    concepts = {"Company": Company, "Person": Person, "Employee": Employee, "Product": Product, "Slot": Slot}
    yield m, concepts, rel
    m.con.close()


# (question over (model, concepts, relationships), the same question in SQL)
def _optional_first_in_comparison(m, c, r):
    p, co = c["Person"].ref(), c["Company"].ref().optional()
    return m.where(co == p.employer).select(p.id, co.id)


def _optional_source_of_call(m, c, r):
    p, fan = c["Person"].ref(), c["Person"].ref().optional()
    return m.where(r["knows"](fan, p).optional()).select(p.id, fan.id)


def _optional_composite_selected(m, c, r):
    s, slot = c["Person"].ref(), c["Slot"].ref().optional()
    return m.where(r["wants"](s, slot).optional()).select(s.id, slot)


def _optional_composite_negated(m, c, r):
    s, slot = c["Person"].ref(), c["Slot"].ref().optional()
    return m.where(r["wants"](s, slot).optional(), not_(slot)).select(s.id)


def _optional_composite_counted(m, c, r):
    s, slot = c["Person"].ref(), c["Slot"].ref().optional()
    return m.where(r["wants"](s, slot).optional()).select(s.id, agg.count(slot).per(s))


def _required_call_optional_end(m, c, r):
    v0, v1 = c["Person"].ref(), c["Slot"].ref().optional()
    return m.where(r["wants"](v0, v1)).select(v0.id, v1.day)


def _traversal_under_not(m, c, r):
    p = c["Person"].ref()
    return m.where(not_(p.employer.city == "Oslo")).select(p.id)


def _traversal_in_disjunction(m, c, r):
    p = c["Person"].ref()
    return m.where((p.employer.city == "Oslo") | (p.age > 45)).select(p.id)


def _multi_valued_traversal_under_not(m, c, r):
    p = c["Person"].ref()
    return m.where(not_(p.knows.age > 45)).select(p.id)


def _multi_valued_traversal_in_disjunction(m, c, r):
    p = c["Person"].ref()
    return m.where((p.knows.age > 45) | (p.age < 35)).select(p.id)


def _traversal_beside_other_condition_under_not(m, c, r):
    p = c["Person"].ref()
    return m.where(not_(p.employer.city == "Oslo", p.age > 35)).select(p.id)


def _traversal_in_negated_disjunction(m, c, r):
    p = c["Person"].ref()
    return m.where(not_((p.employer.city == "Oslo") | (p.age > 45))).select(p.id)


def _traversals_in_nested_negations(m, c, r):
    p = c["Person"].ref()
    return m.where(not_(p.knows.age > 45, not_(p.employer.city == "Oslo"))).select(p.id)


def _fk_call_optional_end(m, c, r):
    # A key has no join of its own: the optional end is LEFT JOINed on it, as p.employer == co joins it.
    p, co = c["Person"].ref(), c["Company"].ref().optional()
    return m.where(p.employer(co)).select(p.id, co.id)


def _member_and_property_in_disjunction_arm(m, c, r):
    i = c["Person"].ref()
    return m.where((i.likes == 7) & (i.w > 1) | (i.age > 55)).select(i.id)


def _bridge_member_only_in_grand_total(m, c, r):
    v = c["Person"].ref()
    return m.select(v.age, agg.count(v).per(v.age), agg.count(v.likes))


def _variable_first_inside_negation(m, c, r):
    Person, Product = c["Person"], c["Product"]
    return m.where(not_(Person.likes(Product))).select(Person.id)


def _not_of_properties(m, c, r):
    i = c["Person"].ref()
    return m.where(not_(i.label == "x", i.w > 1)).select(i.id)


def _not_of_member_and_property(m, c, r):
    i = c["Person"].ref()
    return m.where(not_(i.likes == 7, i.w > 1)).select(i.id)


def _not_of_two_reads_of_one_bridge_and_a_property(m, c, r):
    # One liked product other than 7 and 8 (there is none): ann likes one other than 7 and one other than 8.
    i = c["Person"].ref()
    return m.where(not_(i.likes != 7, i.likes != 8, i.w > 1)).select(i.id)


def _arm_of_two_reads_of_one_bridge_and_a_property(m, c, r):
    i = c["Person"].ref()
    return m.where((i.likes != 7) & (i.likes != 8) & (i.w > 1) | (i.age > 55)).select(i.id)


def _not_of_a_bridge_a_value_bridge_a_value_test_and_a_property(m, c, r):
    i = c["Person"].ref()
    return m.where(not_(i.likes == 7, i.score > 5, i.tag == "red", i.age > 25)).select(i.id)


def _not_of_a_bridge_beside_a_negation(m, c, r):
    i = c["Person"].ref()
    return m.where(not_(i.likes == 8, not_(i.tag == "blue", i.age > 35))).select(i.id)


def _value_relationship_filtered_and_selected(m, c, r):
    p = c["Person"].ref()
    return m.where(p.tag == "red").select(p.id, p.tag)


def _member_only_in_grand_total(m, c, r):
    v = c["Person"].ref()
    return m.select(v.age, agg.count(v).per(v.age), agg.avg(v.score))


def _filter_total_beside_a_total_over_a_members_rows(m, c, r):
    v = c["Person"].ref()
    return m.where(v.w < agg.max(v.w)).select(v.age, agg.count(v).per(v.age), agg.avg(v.score))


def _filter_total_over_a_members_rows_beside_a_total(m, c, r):
    v = c["Person"].ref()
    return m.where(v.w * 4 < agg.sum(v.score)).select(v.age, agg.count(v).per(v.age), agg.sum(v.w))


def _count_zero_over_call_and_target_filter(m, c, r):
    p, q = c["Person"].ref(), c["Person"].ref()
    return m.where(agg.not_exists(q).where(r["knows"](p, q), q.age > 45)).select(p.id)


def _count_positive_over_call_and_target_filter(m, c, r):
    p, q = c["Person"].ref(), c["Person"].ref()
    return m.where(agg.exists(q).where(r["knows"](q, p), q.age < 45)).select(p.id)


def _call_and_target_filter_in_arm(m, c, r):
    p, q = c["Person"].ref(), c["Person"].ref()
    return m.where((r["knows"](p, q) & (q.age > 45)) | (p.age < 25)).select(p.id)


def _member_only_in_per_group_count(m, c, r):
    v = c["Person"].ref()
    return m.select(v.w, agg.count(v.likes).per(v.w), agg.sum(v.age))


def _member_only_in_one_per_group_aggregate(m, c, r):
    v = c["Person"].ref()
    return m.select(v.label, agg.count(v.likes).per(v.label), agg.count(v).per(v.label))


def _member_only_in_one_total(m, c, r):
    v = c["Person"].ref()
    return m.select(agg.count(v.likes), agg.sum(v.age))


def _members_only_in_totals(m, c, r):
    v = c["Person"].ref()
    return m.select(agg.count(v.likes), agg.count(v.tag))


def _totals_of_a_member_a_filter_joins(m, c, r):
    v = c["Person"].ref()
    return m.where(v.tag == "red").select(agg.count(v.tag), agg.count(v))


def _totals_beside_a_filter_of_the_entities(m, c, r):
    v = c["Person"].ref()
    return m.where(v.age > 25).select(agg.count(v.likes), agg.count(v))


def _totals_of_one_member_a_filter_joins_and_one_it_does_not(m, c, r):
    v = c["Person"].ref()
    return m.where(v.tag == "blue").select(agg.count(v.tag), agg.count(v.likes), agg.count(v))


def _variable_only_in_nested_query(m, c, r):
    p, pr = c["Person"].ref(), c["Product"].ref()
    return m.where(p.age > 25, m.where(r["likes"](p, pr), pr.id > 6)).select(p.id)


def _nested_query_of_outer_variables(m, c, r):
    p, co = c["Person"].ref(), c["Company"].ref()
    return m.where(p.employer == co, m.where(co.city == "Oslo")).select(p.id, co.id)


def _equality_binds_value_variable(m, c, r):
    p, x = c["Person"].ref(), Integer.ref()
    return m.where(p.age == x).select(p.id, x)


def _call_binds_value_variable(m, c, r):
    p, x = c["Person"].ref(), Integer.ref()
    return m.where(p.age(x)).select(p.id)


def _presence_of_a_bridge_member(m, c, r):
    p = c["Person"].ref()
    return m.where(p.likes).select(p.id, p.name)


def _presence_of_a_value_member(m, c, r):
    p = c["Person"].ref()
    return m.where(p.tag).select(p.id)


def _presence_twice_and_a_negated_read(m, c, r):
    p = c["Person"].ref()
    return m.where(p.likes, p.tag, not_(p.likes == 8)).select(p.id)


def _presence_beside_a_projection_of_the_member(m, c, r):
    p = c["Person"].ref()
    return m.where(p.likes).select(p.id, p.likes)


def _presence_beside_a_comparison_of_the_member(m, c, r):
    p = c["Person"].ref()
    return m.where(p.likes, p.likes > 7).select(p.id)


CASES = [
    pytest.param(
        _optional_first_in_comparison,
        f"SELECT p.id, co.id FROM {PEOPLE} p LEFT JOIN company co ON co.id = p.employer_id",
        id="1-optional-first-in-comparison",
    ),
    pytest.param(
        _optional_source_of_call,
        f"SELECT p.id, k.source_id FROM {PEOPLE} p LEFT JOIN rel_person_knows_person k ON k.target_id = p.id",
        id="1-optional-source-of-call",
    ),
    pytest.param(
        _optional_composite_selected,
        f"SELECT p.id, w.target_id FROM {PEOPLE} p LEFT JOIN rel_person_wants_slot w ON w.source_id = p.id",
        id="2-optional-composite-selected",
    ),
    pytest.param(
        _optional_composite_negated,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT EXISTS (SELECT 1 FROM rel_person_wants_slot w WHERE w.source_id = p.id)",
        id="2-optional-composite-negated",
    ),
    pytest.param(
        _optional_composite_counted,
        f"SELECT p.id, count(w.target_id) FROM {PEOPLE} p LEFT JOIN rel_person_wants_slot w ON w.source_id = p.id "
        "GROUP BY p.id",
        id="2-optional-composite-counted",
    ),
    pytest.param(
        _required_call_optional_end,
        f"SELECT p.id, s.day FROM {PEOPLE} p JOIN rel_person_wants_slot w ON w.source_id = p.id "
        "JOIN slot s ON s.id = w.target_id",
        id="3-required-call-optional-end",
    ),
    pytest.param(
        _fk_call_optional_end,
        f"SELECT p.id, co.id FROM {PEOPLE} p LEFT JOIN company co ON co.id = p.employer_id",
        id="3-fk-call-optional-end",
    ),
    pytest.param(
        _multi_valued_traversal_under_not,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 45)",
        id="4-multi-valued-traversal-under-not",
    ),
    pytest.param(
        _multi_valued_traversal_in_disjunction,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 45) OR p.age < 35",
        id="4-multi-valued-traversal-in-disjunction",
    ),
    pytest.param(
        _traversal_beside_other_condition_under_not,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT ({EMPLOYER_CITY} = 'Oslo' AND p.age > 35)",
        id="4-traversal-beside-other-condition-under-not",
    ),
    pytest.param(
        _traversal_in_negated_disjunction,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT ({EMPLOYER_CITY} = 'Oslo' OR p.age > 45)",
        id="4-traversal-in-negated-disjunction",
    ),
    pytest.param(
        _traversals_in_nested_negations,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 45) AND NOT EXISTS "
        "(SELECT 1 FROM company co WHERE co.id = p.employer_id AND co.city = 'Oslo'))",
        id="4-traversals-in-nested-negations",
    ),
    pytest.param(
        _traversal_under_not,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT EXISTS "
        "(SELECT 1 FROM company co WHERE co.id = p.employer_id AND co.city = 'Oslo')",
        id="4-traversal-under-not",
    ),
    pytest.param(
        _traversal_in_disjunction,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS "
        "(SELECT 1 FROM company co WHERE co.id = p.employer_id AND co.city = 'Oslo') OR p.age > 45",
        id="4-traversal-in-disjunction",
    ),
    pytest.param(
        _variable_first_inside_negation,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "JOIN product pr ON pr.id = l.target_id WHERE l.source_id = p.id)",
        id="5-variable-first-inside-negation",
    ),
    pytest.param(
        _not_of_properties,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (p.label = 'x' AND p.w > 1)",
        id="6-not-of-properties",
    ),
    pytest.param(
        _not_of_member_and_property,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "WHERE l.source_id = p.id AND l.target_id = 7) AND p.w > 1)",
        id="6-not-of-member-and-property",
    ),
    pytest.param(
        _member_and_property_in_disjunction_arm,
        f"SELECT p.id FROM {PEOPLE} p WHERE (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "WHERE l.source_id = p.id AND l.target_id = 7) AND p.w > 1) OR p.age > 55",
        id="6-member-and-property-in-disjunction-arm",
    ),
    pytest.param(
        _not_of_two_reads_of_one_bridge_and_a_property,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "WHERE l.source_id = p.id AND l.target_id <> 7 AND l.target_id <> 8) AND p.w > 1)",
        id="6-not-of-two-reads-of-one-bridge-and-a-property",
    ),
    pytest.param(
        _arm_of_two_reads_of_one_bridge_and_a_property,
        f"SELECT p.id FROM {PEOPLE} p WHERE (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "WHERE l.source_id = p.id AND l.target_id <> 7 AND l.target_id <> 8) AND p.w > 1) OR p.age > 55",
        id="6-arm-of-two-reads-of-one-bridge-and-a-property",
    ),
    pytest.param(
        _not_of_a_bridge_a_value_bridge_a_value_test_and_a_property,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        f"WHERE l.source_id = p.id AND l.target_id = 7) AND EXISTS (SELECT 1 FROM {SCORES} s "
        f"WHERE s.source_id = p.id AND s.score > 5) AND EXISTS (SELECT 1 FROM {TAGS} t "
        "WHERE t.source_id = p.id AND t.tag = 'red') AND p.age > 25)",
        id="6-not-of-a-bridge-a-value-bridge-a-value-test-and-a-property",
    ),
    pytest.param(
        _not_of_a_bridge_beside_a_negation,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT (EXISTS (SELECT 1 FROM rel_person_likes_product l "
        f"WHERE l.source_id = p.id AND l.target_id = 8) AND NOT (EXISTS (SELECT 1 FROM {TAGS} t "
        "WHERE t.source_id = p.id AND t.tag = 'blue') AND p.age > 35))",
        id="6-not-of-a-bridge-beside-a-negation",
    ),
    pytest.param(
        _value_relationship_filtered_and_selected,
        f"SELECT p.id, t.tag FROM {PEOPLE} p JOIN {TAGS} t ON t.source_id = p.id WHERE t.tag = 'red'",
        id="7-value-relationship-filtered-and-selected",
    ),
    pytest.param(
        _member_only_in_grand_total,
        f"SELECT p.age, count(*), (SELECT avg(s.score) FROM {PEOPLE} q JOIN {SCORES} s ON s.source_id = q.id) "
        f"FROM {PEOPLE} p GROUP BY p.age",
        id="8-member-only-in-grand-total",
    ),
    pytest.param(
        _bridge_member_only_in_grand_total,
        f"SELECT p.age, count(*), (SELECT count(*) FROM {PEOPLE} q JOIN rel_person_likes_product l "
        f"ON l.source_id = q.id) FROM {PEOPLE} p GROUP BY p.age",
        id="8-bridge-member-only-in-grand-total",
    ),
    # Two totals in one query, each over the rows the query has once its other filters are applied: the one
    # in a filter over the query's rows beside one over a member only it reads, and the other way round.
    pytest.param(
        _filter_total_beside_a_total_over_a_members_rows,
        f"SELECT p.age, count(*), (SELECT avg(s.score) FROM {PEOPLE} q JOIN {SCORES} s ON s.source_id = q.id) "
        f"FROM {PEOPLE} p WHERE p.w < (SELECT max(w) FROM {PEOPLE}) GROUP BY p.age",
        id="8-totals-in-a-filter-and-over-a-members-rows",
    ),
    pytest.param(
        _filter_total_over_a_members_rows_beside_a_total,
        f"SELECT p.age, count(*), (SELECT sum(w) FROM {PEOPLE}) FROM {PEOPLE} p "
        f"WHERE p.w * 4 < (SELECT sum(s.score) FROM {PEOPLE} q JOIN {SCORES} s ON s.source_id = q.id) GROUP BY p.age",
        id="8-a-filter-total-over-a-members-rows-beside-a-total",
    ),
    # Existence tests over a relationship whose other end is a variable of their own.
    pytest.param(
        _count_zero_over_call_and_target_filter,
        f"SELECT p.id FROM {PEOPLE} p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 45)",
        id="exists-count-zero-over-call",
    ),
    pytest.param(
        _count_positive_over_call_and_target_filter,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.source_id WHERE k.target_id = p.id AND q.age < 45)",
        id="exists-count-positive-over-call",
    ),
    pytest.param(
        _call_and_target_filter_in_arm,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM rel_person_knows_person k "
        f"JOIN {PEOPLE} q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 45) OR p.age < 25",
        id="exists-call-in-arm",
    ),
    pytest.param(
        _member_only_in_per_group_count,
        f"SELECT g.w, coalesce(n.likes, 0), t.ages FROM (SELECT DISTINCT w FROM {PEOPLE}) g "
        f"LEFT JOIN (SELECT q.w, count(*) AS likes FROM {PEOPLE} q JOIN rel_person_likes_product l "
        "ON l.source_id = q.id GROUP BY q.w) n ON n.w IS NOT DISTINCT FROM g.w "
        f"CROSS JOIN (SELECT sum(age) AS ages FROM {PEOPLE}) t",
        id="8-member-only-in-per-group-count",
    ),
    pytest.param(
        _member_only_in_one_per_group_aggregate,
        f"SELECT g.label, coalesce(n.likes, 0), g.people FROM (SELECT label, count(*) AS people FROM {PEOPLE} "
        f"GROUP BY label) g LEFT JOIN (SELECT q.label, count(*) AS likes FROM {PEOPLE} q "
        "JOIN rel_person_likes_product l ON l.source_id = q.id GROUP BY q.label) n "
        "ON n.label IS NOT DISTINCT FROM g.label",
        id="8-member-only-in-one-per-group-aggregate",
    ),
    pytest.param(
        _member_only_in_one_total,
        f"SELECT (SELECT count(*) FROM rel_person_likes_product), (SELECT sum(age) FROM {PEOPLE})",
        id="8-member-only-in-one-total",
    ),
    pytest.param(
        _members_only_in_totals,
        f"SELECT (SELECT count(*) FROM rel_person_likes_product), (SELECT count(*) FROM {TAGS})",
        id="8-members-only-in-totals",
    ),
    # The red rows of the tags are the query's rows: both totals count them.
    pytest.param(
        _totals_of_a_member_a_filter_joins,
        f"SELECT count(t.tag), count(p.id) FROM {PEOPLE} p JOIN {TAGS} t ON t.source_id = p.id WHERE t.tag = 'red'",
        id="8-totals-of-a-member-a-filter-joins",
    ),
    pytest.param(
        _totals_beside_a_filter_of_the_entities,
        f"SELECT (SELECT count(*) FROM {PEOPLE} p JOIN rel_person_likes_product l ON l.source_id = p.id "
        f"WHERE p.age > 25), (SELECT count(*) FROM {PEOPLE} WHERE age > 25)",
        id="8-totals-beside-a-filter-of-the-entities",
    ),
    # The likes are counted over the query's rows (one per blue tag), never repeating them for the others.
    pytest.param(
        _totals_of_one_member_a_filter_joins_and_one_it_does_not,
        f"SELECT (SELECT count(*) FROM {PEOPLE} p JOIN {TAGS} t ON t.source_id = p.id WHERE t.tag = 'blue'), "
        f"(SELECT count(*) FROM {PEOPLE} p JOIN {TAGS} t ON t.source_id = p.id "
        "JOIN rel_person_likes_product l ON l.source_id = p.id WHERE t.tag = 'blue'), "
        f"(SELECT count(*) FROM {PEOPLE} p JOIN {TAGS} t ON t.source_id = p.id WHERE t.tag = 'blue')",
        id="8-totals-of-one-member-a-filter-joins-and-one-it-does-not",
    ),
    pytest.param(
        _variable_only_in_nested_query,
        f"SELECT p.id FROM {PEOPLE} p WHERE p.age > 25 AND EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "JOIN product pr ON pr.id = l.target_id WHERE l.source_id = p.id AND pr.id > 6)",
        id="nested-query-binds-its-own-variable",
    ),
    pytest.param(
        _nested_query_of_outer_variables,
        f"SELECT p.id, co.id FROM {PEOPLE} p JOIN company co ON co.id = p.employer_id "
        "WHERE co.city = 'Oslo'",
        id="nested-query-of-outer-variables",
    ),
    # A presence test of a multi-valued member keeps one row per entity (person 1 likes two products,
    # has two tags); where the member is also projected or compared, the rows are the member's.
    pytest.param(
        _presence_of_a_bridge_member,
        f"SELECT p.id, p.name FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM rel_person_likes_product l "
        "WHERE l.source_id = p.id)",
        id="10-presence-of-a-bridge-member",
    ),
    pytest.param(
        _presence_of_a_value_member,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM {TAGS} t WHERE t.source_id = p.id)",
        id="10-presence-of-a-value-member",
    ),
    pytest.param(
        _presence_twice_and_a_negated_read,
        f"SELECT p.id FROM {PEOPLE} p WHERE EXISTS (SELECT 1 FROM rel_person_likes_product l "
        f"WHERE l.source_id = p.id) AND EXISTS (SELECT 1 FROM {TAGS} t WHERE t.source_id = p.id) "
        "AND NOT EXISTS (SELECT 1 FROM rel_person_likes_product l WHERE l.source_id = p.id AND l.target_id = 8)",
        id="10-presence-twice-and-a-negated-read",
    ),
    pytest.param(
        _presence_beside_a_projection_of_the_member,
        f"SELECT p.id, l.target_id FROM {PEOPLE} p JOIN rel_person_likes_product l ON l.source_id = p.id",
        id="10-presence-beside-a-projection-of-the-member",
    ),
    pytest.param(
        _presence_beside_a_comparison_of_the_member,
        f"SELECT p.id FROM {PEOPLE} p JOIN rel_person_likes_product l ON l.source_id = p.id WHERE l.target_id > 7",
        id="10-presence-beside-a-comparison-of-the-member",
    ),
    pytest.param(
        _equality_binds_value_variable,
        f"SELECT id, age FROM {PEOPLE} WHERE age IS NOT NULL",
        id="9-equality-binds-value-variable",
    ),
    pytest.param(
        _call_binds_value_variable,
        f"SELECT id FROM {PEOPLE} WHERE age IS NOT NULL",
        id="9-call-binds-value-variable",
    ),
]


@pytest.mark.parametrize("question, sql", CASES)
def test_answer_matches_hand_written_sql(world, question, sql):
    m, concepts, relationships = world
    query = question(m, concepts, relationships)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    # The SQL shown for the query answers the same.
    assert rows(m.con.execute(query.to_sql()).df()) == want

