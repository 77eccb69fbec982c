"""Everyday query shapes, answered end to end: each query's rows through to_df()
against hand-written SQL over the model's own tables (or pandas), on one small
shop of people, companies, orders and sales."""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def shop(sovra_extension_path):
    m = Model("query_shapes")
    Company = m.Concept("Company", identify_by={"code": String})
    Company.city = m.Property(f"{Company} is in {String}")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.name = m.Property(f"{Person} is named {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    likes = m.Relationship(f"{Person} likes {Company}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.total = m.Property(f"{Order} has total {Integer}")
    Order.buyer = m.Property(f"{Order} bought by {Person}")
    m.con.execute("INSERT INTO company (code, city) VALUES ('a', 'x'), ('b', 'y'), ('c', 'x')")
    m.con.execute(
        "INSERT INTO person (pid, name, age, employer_id) VALUES "
        "(1, 'ann', 30, 'a'), (2, 'bob', 40, 'b'), (3, 'cy', 50, 'c'), (4, 'dee', 20, 'a')"
    )
    m.con.execute(
        'INSERT INTO "order" (oid, total, buyer_id) VALUES (10, 5, 1), (11, 7, 1), (12, 9, 2), (13, 3, 3), (14, 8, 3)'
    )
    m.define(likes(Person.lookup(pid=1), Company.lookup(code="a")))
    m.define(likes(Person.lookup(pid=3), Company.lookup(code="b")))
    yield m, {"Company": Company, "Person": Person, "Order": Order, "likes": likes}
    m.con.close()


def rows(df):
    return sorted(tuple(None if pd.isna(v) else v for v in r) for r in df.itertuples(index=False))


def sql_rows(m, sql):
    return sorted(tuple(r) for r in m.con.execute(sql).fetchall())


# --- grouping, nested filters, per-group thresholds, set operations ---------------------

def _group_by_concept(m, d):
    p, o = d["Person"].ref("p"), d["Order"].ref("o")
    return m.where(o.buyer == p).select(p.name, agg.sum(o.total).per(p))


def _group_by_traversal_twice(m, d):
    p = d["Person"].ref("p")
    return m.select(p.employer.city, agg.count(p).per(p.employer.city))


def _nested_query_filter(m, d):
    o = d["Order"].ref("o")
    return m.where(m.where(o.total > 6), o.oid < 12).select(o.oid)


def _threshold_per_concept(m, d):
    p, o = d["Person"].ref("p"), d["Order"].ref("o")
    return m.where(o.buyer == p, agg.count(o).per(p) > 1).select(agg.sum(o.total))


def _threshold_equal_per_member(m, d):
    o = d["Order"].ref("o")
    return m.where(agg.count(o).per(o.buyer) == 2).select(agg.sum(o.total))


def _threshold_reversed_at_least(m, d):
    o = d["Order"].ref("o")
    return m.where(8 <= agg.sum(o.total).per(o.buyer)).select(agg.count(o), agg.max(o.total))


def _union_with_negated_call(m, d):
    p, c = d["Person"].ref("p"), d["Company"].ref("c")
    return m.union(
        m.where(p.age > 45).select(p.name),
        m.where(p.employer == c, not_(d["likes"](p, c))).select(p.name),
    )


def _except_with_negated_member(m, d):
    p = d["Person"].ref("p")
    return m.except_(m.where(p.age > 1).select(p.name), m.where(not_(p.likes)).select(p.name))


def _intersect_with_negated_call(m, d):
    p, c = d["Person"].ref("p"), d["Company"].ref("c")
    return m.intersect(
        m.where(p.age < 45).select(p.name),
        m.where(p.employer == c, not_(d["likes"](p, c))).select(p.name),
    )


SHAPES = [
    pytest.param(
        _group_by_concept,
        'SELECT p.name, sum(o.total) FROM "order" o JOIN person p ON o.buyer_id = p.pid GROUP BY p.pid, p.name',
        id="group-by-concept-with-its-properties",
    ),
    pytest.param(
        _group_by_traversal_twice,
        "SELECT c.city, count(*) FROM person p JOIN company c ON p.employer_id = c.code GROUP BY c.city",
        id="group-by-traversal-written-twice",
    ),
    pytest.param(
        _nested_query_filter,
        'SELECT oid FROM "order" WHERE total > 6 AND oid < 12',
        id="nested-query-as-filter",
    ),
    pytest.param(
        _threshold_per_concept,
        'SELECT sum(total) FROM "order" WHERE buyer_id IN '
        '(SELECT buyer_id FROM "order" GROUP BY buyer_id HAVING count(*) > 1)',
        id="threshold-per-concept-beside-scalar-sum",
    ),
    pytest.param(
        _threshold_equal_per_member,
        'SELECT sum(total) FROM "order" WHERE buyer_id IN '
        '(SELECT buyer_id FROM "order" GROUP BY buyer_id HAVING count(*) = 2)',
        id="threshold-equal-per-member",
    ),
    pytest.param(
        _threshold_reversed_at_least,
        'SELECT count(*), max(total) FROM "order" WHERE buyer_id IN '
        '(SELECT buyer_id FROM "order" GROUP BY buyer_id HAVING sum(total) >= 8)',
        id="threshold-reversed-at-least",
    ),
    pytest.param(
        _union_with_negated_call,
        "SELECT name FROM person WHERE age > 45 UNION SELECT p.name FROM person p WHERE NOT EXISTS "
        "(SELECT 1 FROM rel_person_likes_company l WHERE l.source_id = p.pid AND l.target_id = p.employer_id)",
        id="union-later-member-negated-call",
    ),
    pytest.param(
        _except_with_negated_member,
        "SELECT name FROM person WHERE age > 1 EXCEPT SELECT p.name FROM person p WHERE NOT EXISTS "
        "(SELECT 1 FROM rel_person_likes_company l WHERE l.source_id = p.pid)",
        id="except-later-member-negated-member",
    ),
    pytest.param(
        _intersect_with_negated_call,
        "SELECT name FROM person WHERE age < 45 INTERSECT SELECT p.name FROM person p WHERE NOT EXISTS "
        "(SELECT 1 FROM rel_person_likes_company l WHERE l.source_id = p.pid AND l.target_id = p.employer_id)",
        id="intersect-later-member-negated-call",
    ),
]


@pytest.mark.parametrize("build, sql", SHAPES)
def test_shape_answers_as_hand_written_sql(shop, build, sql):
    m, d = shop
    want = sql_rows(m, sql)
    assert want, "the shop's data gives this shape some rows"
    assert rows(build(m, d).to_df()) == want


@pytest.mark.parametrize("build, sql", SHAPES)
def test_shape_sql_text_gives_the_same_rows(shop, build, sql):
    m, d = shop
    assert sql_rows(m, build(m, d).to_sql()) == sql_rows(m, sql)


def test_entity_creation_filter_reads_the_created_entity(shop):
    m, d = shop
    Person = d["Person"]
    got = m.where(Person.new(pid=2)).select(Person.name, Person.age).to_df()
    assert rows(got) == sql_rows(m, "SELECT name, age FROM person WHERE pid = 2")


@pytest.mark.parametrize(
    "threshold, aggregate, fallback, sql",
    [
        (1, agg.count, 0, "SELECT count(*) FROM \"order\" WHERE total > 1"),
        (100, agg.count, -1, "SELECT count(*) FROM \"order\" WHERE total > 100"),
        (6, agg.sum, -1, "SELECT coalesce(sum(total), -1) FROM \"order\" WHERE total > 6"),
        (100, agg.sum, -1, "SELECT coalesce(sum(total), -1) FROM \"order\" WHERE total > 100"),
    ],
    ids=["count-some", "count-none", "sum-some", "sum-none-falls-through"],
)
def test_case_chain_with_an_aggregate_arm(shop, threshold, aggregate, fallback, sql):
    m, d = shop
    o = d["Order"].ref("o")
    chain = m.where(o.total > threshold).select(aggregate(o.oid if aggregate is agg.count else o.total)) | fallback
    assert rows(m.select(chain).to_df()) == sql_rows(m, sql)


# --- identity through a subtype, range bounds, bad input --------------------------------

def test_supertype_identity_read_through_a_subtype_with_its_own(sovra_extension_path):
    m = Model("query_shapes_subtype")
    Animal = m.Concept("Animal", identify_by={"id": Integer})
    Dog = m.Concept("Dog", extends=[Animal], identify_by={"dog_id": Integer})
    m.define(Animal.new(id=1))
    m.define(Dog.new(id=2, dog_id=7))
    got = m.select(Animal.ref().id).to_df()
    want = sql_rows(m, "SELECT id FROM animal UNION ALL SELECT id FROM dog")
    assert rows(got) == want == [(1,), (2,)]


@pytest.mark.parametrize("use_variable", [False, True], ids=["concept", "variable"])
def test_range_bounds_over_a_variable(sovra_extension_path, use_variable):
    m = Model("query_shapes_range")
    P = m.Concept("P", identify_by={"k": Integer})
    P.lo = m.Property(f"{P} has lo {Integer}")
    P.hi = m.Property(f"{P} has hi {Integer}")
    m.con.execute("INSERT INTO p (k, lo, hi) VALUES (1, 1, 3), (2, 5, 6)")
    x = P.ref("x") if use_variable else P
    got = m.range(x.lo, x.hi + 1).df
    want = sql_rows(m, "SELECT k, r.range FROM p, range(lo, hi + 1) AS r(range)")
    assert rows(got[["k", "range"]]) == want


@pytest.mark.parametrize("call", ["where", "select"])
def test_property_without_a_concept_is_refused_with_what_to_write(shop, call):
    m, d = shop
    height = m.Property(f"{d['Person']} has height {Integer}")
    with pytest.raises(ValueError) as err:
        if call == "where":
            m.where(height > 35).select(d["Person"].name)
        else:
            m.select(height + 1)
    text = str(err.value)
    assert text.startswith(call + "(...) reads the property 'has_height' without a concept")
    assert "Person.has_height" in text and "sovra_compile_ast" not in text


# --- result column names ------------------------------------------------------------------

def _names(m, d, build, empty):
    Person = d["Person"]
    x = Person.ref()
    cut = 1000 if empty else 0
    return list(build(m, x, cut).to_df().columns)


NAMING = [
    pytest.param(lambda m, x, cut: m.where(x.age > cut).select(x), ["Person"], id="concept"),
    pytest.param(
        lambda m, x, cut: m.where(x.age > cut, agg.top(2, agg.desc(x.age))).select(x), ["Person"], id="top-k-concept"
    ),
    pytest.param(lambda m, x, cut: m.where(x.age > cut).select(agg.count(x)), ["count(Person.pid)"], id="count"),
    pytest.param(
        lambda m, x, cut: m.where(x.age > cut).select(x.name, agg.rank(agg.desc(x.age))),
        ["name", "rank() OVER (ORDER BY Person.age DESC NULLS LAST)"],
        id="rank",
    ),
    pytest.param(
        lambda m, x, cut: m.where(x.age > cut).select(agg.max(x.age).alias("Person_9")), ["Person_9"], id="alias-kept"
    ),
]


@pytest.mark.parametrize("build, names", NAMING)
def test_result_column_names_depend_on_the_query_alone(shop, build, names):
    m, d = shop
    # Built twice: the second query finds the first one's plan in the cache.
    for _ in range(2):
        assert _names(m, d, build, empty=False) == names
        assert _names(m, d, build, empty=True) == names


def test_computed_property_keeps_its_name(shop):
    m, d = shop
    Person = d["Person"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Person.age2 = m.Property(f"{Person} has age2 {Integer}")
    m.define(Person.age2(Person.age * 2))
    p = Person.ref("p")
    got = m.select(p.name, p.age2).to_df()
    assert list(got.columns) == ["name", "age2"]
    assert rows(got) == sql_rows(m, "SELECT name, age * 2 FROM person")
    assert list(m.where(p.age > 1000).select(p.name, p.age2).to_df().columns) == ["name", "age2"]
