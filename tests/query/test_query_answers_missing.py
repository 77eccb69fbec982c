"""Query answers where values or matches are missing, against hand-written SQL over the model's own
tables: negations of comparisons over a single-valued traversal, optional ends of required calls,
and per-group thresholds beside totals whose rows reach other variables.

The negation of a comparison holds where the value is present and the comparison fails; only
"not (l == r)" also holds where the left operand is missing."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_, not_sql
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Boolean, Float, Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers_missing")
    Company = m.Concept("Company", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    Place = m.Concept("Place", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"id": Integer})
    m.Property(f"{Company} has {Integer:size}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Integer:want}")
    m.Property(f"{Person} works for {Company:employer}")
    m.Property(f"{Place} has {Integer:size}")
    m.Property(f"{Product} has {Integer:price}")
    rel = {
        "visits": m.Relationship(f"{Person} visits {Place}"),
        "likes": m.Relationship(f"{Person} likes {Product}"),
    }
    # Company 3 has no size; dee has no employer; bob and dee want nothing.
    m.define(Company.new(id=1, size=500), Company.new(id=2, size=50), Company.new(id=3))
    m.define(Person.new(id=1, name="ann", age=30, want=500, employer=Company.lookup(id=1)))
    m.define(Person.new(id=2, name="bob", age=50, employer=Company.lookup(id=2)))
    m.define(Person.new(id=3, name="cy", age=80, want=7, employer=Company.lookup(id=3)))
    m.define(Person.new(id=4, name="dee", age=40))
    m.define(Place.new(id=10, size=5), Place.new(id=20, size=50))
    m.define(rel["visits"](Person.lookup(id=1), Place.lookup(id=10)))
    m.define(rel["visits"](Person.lookup(id=2), Place.lookup(id=20)))
    m.define(Product.new(id=7, price=50), Product.new(id=8, price=500))
    for a, b in [(1, 7), (2, 7), (3, 7), (4, 8), (3, 8)]:
        m.define(rel["likes"](Person.lookup(id=a), Product.lookup(id=b)))
    concepts = {"Company": Company, "Person": Person, "Place": Place, "Product": Product}
    yield m, concepts, rel
    m.con.close()


EMPLOYERS = "person p LEFT JOIN company c ON c.id = p.employer_id"
LIKED_CHEAP = (
    "person {p} JOIN rel_person_likes_product {l} ON {l}.source_id = {p}.id "
    "JOIN product {r} ON {r}.id = {l}.target_id WHERE {r}.price < 100"
)


def _cheap_likers_sum(threshold):
    return (
        "SELECT sum(p.age) FROM " + LIKED_CHEAP.format(p="p", l="l", r="r") + " AND p.id IN (SELECT p2.id FROM "
        + LIKED_CHEAP.format(p="p2", l="l2", r="r2") + " GROUP BY p2.id HAVING count(p2.age) > " + str(threshold) + ")"
    )


CASES = [
    # not_ of a comparison over a single-valued traversal: a missing value does not satisfy it.
    (lambda m, c, r, p: m.where(not_(p.employer.size > 100)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100)", "not-greater-over-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size <= 100)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size <= 100)", "not-at-most-over-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size != 50)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size <> 50)", "not-differs-over-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size > p.age)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > p.age)", "not-greater-than-own-property"),
    (lambda m, c, r, p: m.where(not_(p.employer.size > 100) | (p.age > 70)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100) OR p.age > 70", "not-over-traversal-in-disjunction"),
    # not_ of a conjunction or a disjunction is SQL's NOT over it: a comparison whose traversal
    # reaches no value is unknown, so it makes neither the negation nor its negated parts hold.
    (lambda m, c, r, p: m.where(not_(p.employer.size > 100, p.age > 35)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100 AND p.age > 35)", "not-of-conjunction-over-traversal"),
    (lambda m, c, r, p: m.where(not_((p.employer.size > 100) | (p.age < 35))).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100 OR p.age < 35)", "not-of-disjunction-over-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size == 50, p.age > 35)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size = 50 AND p.age > 35)", "not-of-conjunction-with-equality"),
    (lambda m, c, r, p: m.where(not_(p.employer.size > 100, p.employer.size < 1000)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100 AND c.size < 1000)", "not-of-two-reads-of-one-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size > p.want, p.age < 60)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > p.want AND p.age < 60)", "not-of-conjunction-two-values"),
    (lambda m, c, r, p: m.where(not_(not_(p.employer.size == 50), p.age > 35)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT ((c.size <> 50 OR c.size IS NULL) AND p.age > 35)",
     "not-of-conjunction-with-negated-equality"),
    (lambda m, c, r, p: m.where(not_(not_(p.employer.size > 100), p.age > 35)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (NOT (c.size > 100) AND p.age > 35)",
     "not-of-conjunction-with-negated-order"),
    (lambda m, c, r, p: m.where(not_(p.employer.size > 100, p.age > 35) | (p.name == "dee")).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100 AND p.age > 35) OR p.name = 'dee'",
     "not-of-conjunction-in-disjunction"),
    # SQL's own NOT: a negated equality over a traversal is unknown where the value is missing too.
    (lambda m, c, r, p: m.where(not_sql(p.employer.size == 50)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size = 50)", "sql-not-equal-over-traversal"),
    (lambda m, c, r, p: m.where(not_sql(p.employer.size > 100, p.age > 35)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE NOT (c.size > 100 AND p.age > 35)", "sql-not-of-conjunction-over-traversal"),
    # ... only "not (l == r)" holds where the left operand is missing, and only the left.
    (lambda m, c, r, p: m.where(not_(p.employer.size == 50)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE c.size IS NULL OR c.size <> 50", "not-equal-literal-over-traversal"),
    (lambda m, c, r, p: m.where(not_(p.employer.size == p.want)).select(p.id),
     f"SELECT p.id FROM {EMPLOYERS} WHERE c.size IS NULL OR c.size <> p.want", "not-equal-right-missing"),
    # A call of a key property whose target is optional: the key has no join of its own, so the
    # target (with the filters on it) is joined optionally, as the comparison joins it.
    (lambda m, c, r, p: (lambda co: m.where(p.employer(co), co.size > 100).select(p.id, co.id))(
        c["Company"].ref().optional()),
     "SELECT p.id, c.id FROM person p LEFT JOIN company c ON c.id = p.employer_id AND c.size > 100",
     "key-call-optional-target"),
    (lambda m, c, r, p: (lambda pl: m.where(r["visits"](p, pl), pl.size > 10).select(p.name, pl.id))(
        c["Place"].ref().optional()),
     "SELECT p.name, pl.id FROM person p JOIN rel_person_visits_place v ON v.source_id = p.id "
     "LEFT JOIN place pl ON pl.id = v.target_id AND pl.size > 10", "required-bridge-call-optional-target"),
    (lambda m, c, r, p: (lambda pl: m.where(r["visits"](p, pl)).select(p.name, pl.size))(
        c["Place"].ref().optional()),
     "SELECT p.name, pl.size FROM person p JOIN rel_person_visits_place v ON v.source_id = p.id "
     "LEFT JOIN place pl ON pl.id = v.target_id", "required-bridge-call-optional-target-unfiltered"),
    # Per-group thresholds beside totals: the groups are counted over the rows the query's other
    # variables give, and the totals are one row (of nothing when no group qualifies).
    (lambda m, c, r, p: (lambda pr: m.where(r["likes"](p, pr), pr.price < 100, agg.count(p.age).per(p.id) > 0)
                         .select(agg.sum(p.age)))(c["Product"].ref()),
     _cheap_likers_sum(0), "threshold-beside-total-over-a-call"),
    (lambda m, c, r, p: (lambda pr: m.where(r["likes"](p, pr), pr.price < 100, agg.count(p.age).per(p.id) > 5)
                         .select(agg.sum(p.age)))(c["Product"].ref()),
     _cheap_likers_sum(5), "threshold-no-group-qualifies"),
    (lambda m, c, r, p: (lambda pr: m.where(r["likes"](p, pr), agg.count(pr.id).per(p.id) >= 2)
                         .select(agg.sum(p.age), agg.count(pr)))(c["Product"].ref()),
     "SELECT sum(p.age), count(*) FROM person p JOIN rel_person_likes_product l ON l.source_id = p.id "
     "WHERE p.id IN (SELECT source_id FROM rel_person_likes_product GROUP BY source_id HAVING count(*) >= 2)",
     "threshold-on-the-other-variable"),
    (lambda m, c, r, p: (lambda co: m.where(p.employer == co, co.size > 10, agg.count(p.age).per(co.id) >= 1)
                         .select(agg.sum(p.age)))(c["Company"].ref()),
     "SELECT sum(p.age) FROM person p JOIN company c ON c.id = p.employer_id WHERE c.size > 10",
     "threshold-over-a-key-link"),
    (lambda m, c, r, p: m.where(p.employer.size > 10, agg.count(p.age).per(p.id) >= 1).select(agg.sum(p.age)),
     f"SELECT sum(p.age) FROM {EMPLOYERS} WHERE c.size > 10", "threshold-beside-a-traversal"),
    # A traversal read only inside the arms of a value's `|`: a row it reaches nothing from takes the next
    # arm's value; read anywhere else too, it keeps only the rows it reaches.
    (lambda m, c, r, p: m.select(p.id, p.employer.size | 0),
     f"SELECT p.id, coalesce(c.size, 0) FROM {EMPLOYERS}", "default-over-a-key-traversal"),
    (lambda m, c, r, p: m.select(p.id, p.employer.size | p.age),
     f"SELECT p.id, coalesce(c.size, p.age) FROM {EMPLOYERS}", "default-from-an-own-property"),
    (lambda m, c, r, p: m.select(p.id, p.visits.size | -1),
     "SELECT p.id, coalesce(pl.size, -1) FROM person p LEFT JOIN (rel_person_visits_place v JOIN place pl "
     "ON pl.id = v.target_id) ON v.source_id = p.id", "default-over-a-bridge-traversal"),
    (lambda m, c, r, p: m.where(p.age > 35).select(agg.sum(p.employer.size | 1)),
     f"SELECT sum(coalesce(c.size, 1)) FROM {EMPLOYERS} WHERE p.age > 35", "default-inside-an-aggregate"),
    (lambda m, c, r, p: m.where(p.employer.size < 100).select(p.id, p.employer.size | 0),
     f"SELECT p.id, coalesce(c.size, 0) FROM {EMPLOYERS} WHERE c.size < 100", "default-beside-the-traversal-filtered"),
    (lambda m, c, r, p: m.select(p.id, p.employer.size, p.employer.size | 0),
     "SELECT p.id, c.size, coalesce(c.size, 0) FROM person p JOIN company c ON c.id = p.employer_id",
     "default-beside-the-traversal-selected"),
]


@pytest.mark.parametrize("question, sql", [pytest.param(q, s, id=i) for q, s, i in CASES])
def test_answer_matches_hand_written_sql(world, question, sql):
    m, concepts, relationships = world
    query = question(m, concepts, relationships, concepts["Person"].ref())
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want


@pytest.fixture(scope="module")
def keys(sovra_extension_path):
    """People with a key, without one, and with one naming no stored company; a company without staff."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers_optional_keys")
    Company = m.Concept("Company", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Company} has {Integer:size}")
    m.Property(f"{Person} works for {Company:employer}")
    m.define(Company.new(id=1, size=500), Company.new(id=2, size=50), Company.new(id=3, size=900))
    m.define(Person.new(id=1, employer=Company.lookup(id=1)), Person.new(id=2, employer=Company.lookup(id=2)))
    m.define(Person.new(id=4))
    m.con.execute("INSERT INTO person (id, employer_id) VALUES (5, 99)")
    yield m, Company, Person
    m.con.close()


OPTIONAL_TARGET = "SELECT p.id, c.id FROM person p LEFT JOIN company c ON c.id = p.employer_id"
OPTIONAL_SOURCE = "SELECT c.id, p.id FROM company c LEFT JOIN person p ON p.employer_id = c.id"


@pytest.mark.parametrize("form, sql", [
    pytest.param(lambda P, p, c: P.employer(p, c), OPTIONAL_TARGET, id="direct-call"),
    pytest.param(lambda P, p, c: p.employer(c), OPTIONAL_TARGET, id="call"),
    pytest.param(lambda P, p, c: p.employer == c, OPTIONAL_TARGET, id="comparison"),
    pytest.param(lambda P, p, c: c == p.employer, OPTIONAL_TARGET, id="comparison-reversed"),
    pytest.param(lambda P, p, c: (p.employer(c), c.size > 100), OPTIONAL_TARGET + " AND c.size > 100",
                 id="call-with-a-filter-on-the-target"),
    pytest.param(lambda P, p, c: (p.employer == c, c.size > 100), OPTIONAL_TARGET + " AND c.size > 100",
                 id="comparison-with-a-filter-on-the-target"),
])
def test_an_optional_target_of_a_key_is_joined_optionally_in_every_form(keys, form, sql):
    """Whether written as a call or a comparison, a key link to an optional variable keeps the rows
    without a key, or with a key naming no stored entity, with the variable missing."""
    m, Company, Person = keys
    p, c = Person.ref(), Company.ref().optional()
    conditions = form(Person, p, c)
    query = m.where(*(conditions if isinstance(conditions, tuple) else (conditions,))).select(p.id, c.id)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert {r[0] for r in want} == {1, 2, 4, 5}


@pytest.mark.parametrize("form", [
    pytest.param(lambda P, p, c: P.employer(p, c), id="direct-call"),
    pytest.param(lambda P, p, c: p.employer(c), id="call"),
    pytest.param(lambda P, p, c: p.employer == c, id="comparison"),
])
def test_an_optional_source_of_a_key_is_joined_optionally_in_every_form(keys, form):
    m, Company, Person = keys
    p, c = Person.ref().optional(), Company.ref()
    query = m.where(form(Person, p, c)).select(c.id, p.id)
    want = rows(m.con.execute(OPTIONAL_SOURCE).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert (3, None) in want


# --- a value variable standing alone as a condition -----------------------------------------------------


@pytest.fixture(scope="module")
def ratings(sovra_extension_path):
    """Stars of 0.0 (a value, falsy), 4.5 and none at all; approvals true, false and missing."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("value_variable_conditions")
    Person = m.Concept("Person", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"id": Integer})
    rates = m.Relationship(f"{Person} rates {Product} at {Float:stars}")
    approves = m.Relationship(f"{Person} approves {Product} as {Boolean:ok}")
    m.define(*[Person.new(id=i) for i in (1, 2, 3)], *[Product.new(id=i) for i in (7, 8)])
    for a, b, stars in [(1, 7, 0.0), (1, 8, 4.5), (2, 7, None), (3, 8, 2.0)]:
        m.define(rates(Person.lookup(id=a), Product.lookup(id=b), stars))
    for a, b, ok in [(1, 7, True), (2, 7, False), (3, 8, None)]:
        m.define(approves(Person.lookup(id=a), Product.lookup(id=b), ok))
    yield m, Person, Product, rates, approves
    m.con.close()


RATED = "SELECT source_id, target_id FROM rel_person_rates_at_product WHERE "
APPROVED = "SELECT source_id, target_id FROM rel_person_approves_as_product WHERE "
VALUE_CONDITIONS = [
    # A value variable of a number is there or not, as a property is: 0.0 is a value.
    pytest.param(lambda x: x, "rates", RATED + "stars IS NOT NULL", id="present"),
    pytest.param(lambda x: not_(x), "rates", RATED + "stars IS NULL", id="negated"),
    pytest.param(lambda x: not_(x) | (x > 4), "rates", RATED + "stars IS NULL OR stars > 4", id="negated-in-an-arm"),
    pytest.param(lambda x: not_(not_(x)), "rates", RATED + "stars IS NOT NULL", id="negated-twice"),
    # A Boolean one is its own truth.
    pytest.param(lambda x: x, "approves", APPROVED + "ok", id="boolean"),
    pytest.param(lambda x: not_(x), "approves", APPROVED + "NOT ok", id="boolean-negated"),
]


@pytest.mark.parametrize("condition, relationship, sql", VALUE_CONDITIONS)
def test_a_value_variable_as_a_condition(ratings, condition, relationship, sql):
    m, Person, Product, rates, approves = ratings
    p, r = Person.ref(), Product.ref()
    x = (Boolean if relationship == "approves" else Float).ref()
    call = (approves if relationship == "approves" else rates)(p, r, x)
    query = m.where(call, condition(x)).select(p.id, r.id)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want




EMBEDDED_VALUES = [
    # A query of its own reads the value of a call from a variable of the enclosing query.
    pytest.param(lambda m, rates, p, r, x: m.select(p.id, m.where(rates(p, r, x)).select(agg.min(x))),
                 "SELECT p.id, (SELECT min(stars) FROM rel_person_rates_at_product WHERE source_id = p.id) FROM person p",
                 id="a-selected-minimum"),
    pytest.param(lambda m, rates, p, r, x: m.where(m.where(rates(p, r, x), x > 1).select(agg.count(r)) == 0).select(p.id),
                 "SELECT id FROM person WHERE id NOT IN (SELECT source_id FROM rel_person_rates_at_product WHERE stars > 1)",
                 id="none-above-a-value"),
    # Both ends are the enclosing query's: the call's bridge is the query's only source.
    pytest.param(lambda m, rates, p, r, x: m.where(rates(p, r, Float.ref())).select(
                     p.id, r.id, m.where(rates(p, r, x)).select(agg.max(x))),
                 "SELECT source_id, target_id, stars FROM rel_person_rates_at_product",
                 id="the-pair's-own-value"),
    pytest.param(lambda m, rates, p, r, x: m.where(rates(p, r, Float.ref()),
                                                   m.where(rates(p, r, x), x > 1).select(agg.count(x)) > 0).select(p.id, r.id),
                 "SELECT source_id, target_id FROM rel_person_rates_at_product WHERE stars > 1",
                 id="pairs-above-a-value"),
    # Compared with the outer pair's value: the correlated query's own bridge is not the outer one.
    pytest.param(lambda m, rates, p, r, x: (lambda q, y: m.where(rates(p, r, y)).select(
                     p.id, r.id, m.where(rates(q, r, x), x < y).select(agg.count(q))))(p.concept.ref(), Float.ref()),
                 "SELECT a.source_id, a.target_id, (SELECT count(*) FROM rel_person_rates_at_product b "
                 "WHERE b.target_id = a.target_id AND b.stars < a.stars) FROM rel_person_rates_at_product a",
                 id="lower-values-of-the-pair's-product"),
    pytest.param(lambda m, rates, p, r, x: (lambda q, y: m.where(rates(p, r, y), not_(rates(q, r, x), x < y)).select(
                     p.id, r.id))(p.concept.ref(), Float.ref()),
                 "SELECT a.source_id, a.target_id FROM rel_person_rates_at_product a WHERE NOT EXISTS (SELECT 1 FROM "
                 "rel_person_rates_at_product b WHERE b.target_id = a.target_id AND b.stars < a.stars)",
                 id="no-lower-value-of-the-pair's-product"),
]


@pytest.mark.parametrize("question, sql", EMBEDDED_VALUES)
def test_an_embedded_query_reads_a_call_value_of_an_outer_variable(ratings, question, sql):
    m, Person, Product, rates, approves = ratings
    query = question(m, rates, Person.ref(), Product.ref(), Float.ref())
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want


RATES = "rel_person_rates_at_product"
LOCAL_VALUES = [
    # A call under not_ or in an arm of | binds its value there, for the conditions beside it.
    pytest.param(lambda m, rates, p, r, x: not_(rates(p, r, x), x > 1),
                 f"SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {RATES} WHERE source_id = p.id AND stars > 1)",
                 id="none-above-a-value"),
    pytest.param(lambda m, rates, p, r, x: not_(rates(p, r, x), not_(x)),
                 f"SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {RATES} WHERE source_id = p.id AND stars IS NULL)",
                 id="none-missing"),
    pytest.param(lambda m, rates, p, r, x: not_(m.where(rates(p, r, x), x < 1)),
                 f"SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM {RATES} WHERE source_id = p.id AND stars < 1)",
                 id="a-negated-query"),
    pytest.param(lambda m, rates, p, r, x: (rates(p, r, x) & (x > 4)) | (p.id == 3),
                 f"SELECT id FROM person p WHERE id = 3 OR EXISTS (SELECT 1 FROM {RATES} WHERE source_id = p.id AND stars > 4)",
                 id="an-arm"),
]


@pytest.mark.parametrize("condition, sql", LOCAL_VALUES)
def test_a_call_value_bound_inside_a_negation_or_an_arm(ratings, condition, sql):
    m, Person, Product, rates, approves = ratings
    p = Person.ref()
    query = m.where(condition(m, rates, p, Product.ref(), Float.ref())).select(p.id)
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want


PAIRS_ASKED = [
    # A value variable the call alone names asks for the pair, whatever its value (a missing one too).
    pytest.param(lambda m, rates, p, r: m.select(p.id, r.id, rates(p, r, Float.ref())),
                 f"SELECT p.id, r.id, EXISTS (SELECT 1 FROM {RATES} WHERE source_id = p.id AND target_id = r.id) "
                 "FROM person p, product r", id="selected-as-a-truth"),
    pytest.param(lambda m, rates, p, r: m.select(p.id, agg.count(r).where(rates(p, r, Float.ref())).per(p)),
                 f"SELECT p.id, (SELECT count(*) FROM {RATES} WHERE source_id = p.id) FROM person p",
                 id="in-an-aggregate's-filter"),
    pytest.param(lambda m, rates, p, r: m.select(p.id, m.where(rates(p, r, Float.ref())).select(agg.count(r)) | 0),
                 f"SELECT p.id, (SELECT count(*) FROM {RATES} WHERE source_id = p.id) FROM person p",
                 id="in-a-case-arm"),
    pytest.param(lambda m, rates, p, r: m.where(rates(p, r, Float.ref()) | (p.id == 3)).select(p.id, r.id),
                 f"SELECT p.id, r.id FROM person p, product r WHERE p.id = 3 OR EXISTS (SELECT 1 FROM {RATES} "
                 "WHERE source_id = p.id AND target_id = r.id)", id="in-an-arm"),
]


@pytest.mark.parametrize("question, sql", PAIRS_ASKED)
def test_a_call_whose_value_nothing_reads_asks_for_the_pair(ratings, question, sql):
    m, Person, Product, rates, approves = ratings
    query = question(m, rates, Person.ref(), Product.ref())
    want = rows(m.con.execute(sql).df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want

