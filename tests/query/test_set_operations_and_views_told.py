"""Set operations and query-defined concepts that have no answer are refused naming the call and what to write,
never with the engine's binder text; the statement after each answers.

Families: set operations over queries of different widths; a total over a set operation whose queries read a
variable of the query around it, beside that query's totals (the query road and ``m.define(Concept, query)``);
an entity of a query-defined concept with no identity, selected or counted. Each refusal is followed by a good
statement checked against plain SQL on the model's connection; the forms that have an answer are checked
against the same SQL.
"""

import pytest

from kelvo_duckdb import String, aggregates as agg, concat, except_, intersect, union


# (the call, what its refusal says)
WIDTHS = {
    "union": (lambda m, p, o: union(m.select(agg.sum(p.age)), m.select(p.name, p.age)),
              "union(...): its queries select different numbers of columns (the first selects 1, the second "
              "selects 2)"),
    "concat": (lambda m, p, o: concat(m.select(o.no, o.total), m.select(p.id)),
               "concat(...): its queries select different numbers of columns (the first selects 2, the second "
               "selects 1)"),
    "intersect of three": (lambda m, p, o: intersect(m.select(p.id), m.select(o.no), m.select(o.no, o.total)),
                           "the third selects 2"),
    "except_ through the model": (lambda m, p, o: m.except_(m.select(p.id, p.age), m.select(o.no)),
                                  "except_(...): its queries select different numbers of columns"),
}


@pytest.mark.parametrize("call, said", WIDTHS.values(), ids=WIDTHS.keys())
def test_set_operation_of_different_widths_is_refused_where_written(shop, call, said, next_statement_answers):
    m, Person, Order = shop
    with pytest.raises(ValueError) as refused:
        call(m, Person.ref("p"), Order.ref("o"))
    assert said in str(refused.value)
    assert "write a constant" in str(refused.value)
    assert "Binder" not in str(refused.value)
    next_statement_answers(m, Person)


def test_a_constant_evens_the_widths(shop):
    m, Person, Order = shop
    o, p = Order.ref("o"), Person.ref("p")
    got = sorted(map(tuple, union(m.select(o.no, 0), m.select(p.id, p.age)).to_df().itertuples(index=False)))
    assert got == m.con.execute(
        'SELECT no, 0 FROM "order" UNION SELECT id, age FROM person ORDER BY 1, 2').fetchall()


def _compared_beside_a_count(m, p, o):
    u = union(m.select(p.age), m.where(p.age > 35).select(p.age))
    return m.where(agg.sum(p.age) > agg.max(u[0])).select(agg.count(p)).to_df()


def _beside_per_totals(m, p, o):
    u = union(m.where(o.total > 6).select(o.total), m.select(o.total))
    return m.where(o.customer == p).select(p.name, agg.sum(o.total).per(p), agg.max(u[0])).to_df()


def _defining_a_concept(m, p, o):
    u = union(m.where(o.total > 6).select(o.total), m.select(o.total))
    Buyer = m.Concept("Buyer")
    m.define(Buyer, m.where(o.customer == p).select(
        p.name.alias("name"), agg.sum(o.total).per(p).alias("spent"), agg.max(u[0]).alias("top")))


SHARED = {
    "compared with a sum beside a count": (
        _compared_beside_a_count,
        "where(...): the total agg.max(union(m.select(p.age), m.where(p.age > 35).select(p.age))[0]) reads a "
        "set operation whose queries read p, which this query reads too, so it is a value of each of this "
        "query's rows (its queries read that row), not one total, and this query compares it with totals of its "
        "rows"),
    "beside per() totals": (
        _beside_per_totals,
        "select(...): the total agg.max(union(m.where(o.total > 6).select(o.total), m.select(o.total))[0]) "
        "reads a set operation whose queries read o"),
    "defining a concept": (
        _defining_a_concept,
        "define(Buyer, <query>): the total agg.max(union(m.where(o.total > 6).select(o.total), "
        "m.select(o.total))[0]) reads a set operation whose queries read o"),
}


@pytest.mark.parametrize("ask, said", SHARED.values(), ids=SHARED.keys())
def test_a_total_over_a_set_operation_of_the_rows_beside_totals_is_told(shop, ask, said, next_statement_answers):
    m, Person, Order = shop
    with pytest.raises(ValueError) as refused:
        ask(m, Person.ref("p"), Order.ref("o"))
    text = str(refused.value)
    assert said in text
    assert "give its queries references of their own" in text
    assert "GROUP BY" not in text and "union_" not in text
    next_statement_answers(m, Person)


def test_a_set_operation_of_its_own_references_is_one_total(shop):
    m, Person, Order = shop
    o, p, o2 = Order.ref("o"), Person.ref("p"), Order.ref("o2")
    u = union(m.where(o2.total > 6).select(o2.total), m.select(o2.total))
    got = sorted(map(tuple, m.where(o.customer == p).select(
        p.name, agg.sum(o.total).per(p), agg.max(u[0])).to_df().itertuples(index=False)))
    assert got == m.con.execute(
        'SELECT p.name, sum(o.total), (SELECT max(total) FROM "order") FROM "order" o JOIN person p '
        'ON o.customer_id = p.id GROUP BY p.id, p.name ORDER BY 1').fetchall()


# (what is selected of the query-defined concept, what the refusal says)
VIEW_ENTITIES = {
    "a reference opened without a name": (lambda Buyer: (None, Buyer.ref()), "select(Buyer.ref()): Buyer is "
                                          "defined by a query and has no identity"),
    "a named reference under a condition": (lambda Buyer: (Buyer.ref("b"), None), "select(b): Buyer is defined "
                                            "by a query and has no identity"),
    "a count of its entities": (lambda Buyer: (None, agg.count(Buyer.ref())), "select(agg.count(Buyer.ref())): "
                                "Buyer is defined by a query"),
}


@pytest.mark.parametrize("item, said", VIEW_ENTITIES.values(), ids=VIEW_ENTITIES.keys())
def test_an_entity_of_a_query_defined_concept_without_identity_is_refused(shop, item, said, next_statement_answers):
    m, Person, Order = shop
    o, p = Order.ref("o"), Person.ref("p")
    Buyer = m.Concept("Buyer")
    m.define(Buyer, m.where(o.customer == p).select(p.name.alias("name"), agg.sum(o.total).per(p).alias("spent")))
    named, selected = item(Buyer)
    with pytest.raises(ValueError) as refused:
        if named is not None:
            m.where(named.spent > 1).select(named)
        else:
            m.select(selected)
    text = str(refused.value)
    assert said in text
    assert "identify_by=" in text and "Binder" not in text
    b = Buyer.ref("b")
    got = sorted(map(tuple, m.select(b.name, b.spent).to_df().itertuples(index=False)))
    assert got == m.con.execute(
        'SELECT p.name, sum(o.total) FROM "order" o JOIN person p ON o.customer_id = p.id GROUP BY p.id, p.name '
        "ORDER BY 1").fetchall()
    next_statement_answers(m, Person)


# (the concept, what its query selects as the key, the key column of its rows in plain SQL)
KEYED = {
    "an identity declared": (lambda m: m.Concept("Buyer", identify_by={"name": String}), "name", "p.name"),
    "a column under the key's name": (lambda m: m.Concept("Buyer"), "id", "p.id"),
}


@pytest.mark.parametrize("declare, key, key_sql", KEYED.values(), ids=KEYED.keys())
def test_an_entity_of_a_query_defined_concept_with_a_key_is_its_key(shop, declare, key, key_sql):
    m, Person, Order = shop
    p = Person.ref("p")
    Buyer = declare(m)
    m.define(Buyer, m.where(p.age > 35).select(getattr(p, key).alias(key), p.name.alias("label")))
    got = sorted(m.select(Buyer.ref()).to_df().iloc[:, 0].tolist())
    assert got == [r[0] for r in m.con.execute(
        "SELECT " + key_sql + " FROM person p WHERE age > 35 ORDER BY 1").fetchall()]
