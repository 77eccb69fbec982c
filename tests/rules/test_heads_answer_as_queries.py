"""A rule derives what the same query selects: an embedded query in a head or a condition reads the body's
variables as the row's (one value per row of the body, as in a query's selection and conditions), and a head
aggregate over a variable the body does not mention ranges over every row of it, as a query's projection
makes it a source of its rows. A query standing as a condition holds where it has a row (under ``not_``,
where it has none), the variables it shares with the rest of the rule, heads included, bound to the body's
row; an aggregate over an embedded query is one value per row of the body. So is an embedded query as an
entity's field or a relationship's value, and a variable the heads read that the body reads only inside an
embedded query ranges over its concept, as a selected one does in a query.

Each rule is read back through ``to_df()`` and, with the model closed, from its head's column by plain
DuckDB, against hand SQL over the stored facts; again after writes through ``m.con``, a fact stated with
``define()`` while the rule stands and writes by a second connection to the file. Customer 3 has no score
and no orders; order 4 has no amount; product 2 has a price of 0, product 4 none; customer 1 favours
product 3, and customer 2 comes to favour product 1 by a write through ``m.con``."""

import logging
import re
import warnings

import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, Float
from answer_rows import rows
from closure_rules import SAME_CONFIG


def _shop(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("heads_as_queries", db_path=path)
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Ord", identify_by={"oid": Integer})
    Product = m.Concept("Product", identify_by={"pid": Integer})
    m.Property(f"{Customer} has {Integer:score}")
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Product} has {Integer:price}")
    m.Relationship(f"{Customer} favours {Product}")
    for concept in (Customer, Order, Product):
        m.Property(f"{concept} has {Integer:derived}")
    m.define(Customer.new(cid=1, score=3), Customer.new(cid=2, score=5), Customer.new(cid=3))
    for oid, amount, cust in [(1, 10, 1), (2, 20, 1), (3, 5, 2)]:
        m.define(Order.new(oid=oid, amount=amount, customer=Customer.lookup(cid=cust)))
    m.define(Order.new(oid=4, customer=Customer.lookup(cid=2)))
    m.define(Product.new(pid=1, price=5), Product.new(pid=2, price=0), Product.new(pid=3, price=9),
             Product.new(pid=4))
    m.define(Customer.favours(Customer.lookup(cid=1), Product.lookup(pid=3)))
    return m, Customer, Order, Product


# (the rule, stated with refs c, o, o2, p of the model; the concept whose ``derived`` it writes; hand SQL of
# (key, value) over the facts, a missing value meaning none derived).
CASES = {
    "head-least-price-of-the-row": (
        lambda m, c, o, o2, p: m.where(p.price > 0).define(p.derived(m.where(p.price > 1).select(agg.min(p.price)))),
        "Product", "SELECT pid, price FROM product WHERE price > 1"),
    "head-count-of-the-row-zero-where-its-condition-fails": (
        lambda m, c, o, o2, p: m.where(o.amount > 0).define(o.derived(m.where(o.amount > 8).select(agg.count(o)))),
        "Ord", "SELECT oid, CASE WHEN amount > 8 THEN 1 ELSE 0 END FROM ord WHERE amount > 0"),
    "head-greatest-order-of-the-customer-through-a-traversal": (
        lambda m, c, o, o2, p: m.where(o.customer == c).define(
            c.derived(m.where(o2.customer == c).select(agg.max(o2.amount)))),
        "Customer", "SELECT customer_id, max(amount) FROM ord GROUP BY customer_id"),
    "head-computed-with-the-customer's-total": (
        lambda m, c, o, o2, p: m.where(c.score > 0).define(
            c.derived(c.score * 10 - m.where(o.customer == c).select(agg.sum(o.amount)))),
        "Customer", "SELECT cu.cid, cu.score * 10 - (SELECT sum(o.amount) FROM ord o WHERE o.customer_id = cu.cid) "
                    "FROM customer cu WHERE cu.score > 0"),
    "condition-on-the-row's-own-least-price": (
        lambda m, c, o, o2, p: m.where(p.price > 0, p.price <= m.where(p.price > 0).select(agg.min(p.price))).define(
            p.derived(p.price)),
        "Product", "SELECT pid, price FROM product WHERE price > 0"),
    "condition-on-the-customer's-greatest-order-through-a-traversal": (
        lambda m, c, o, o2, p: m.where(
            o.customer == c, o.amount >= m.where(o2.customer == c).select(agg.max(o2.amount))).define(
            c.derived(o.oid)),
        "Customer", "SELECT customer_id, oid FROM ord o WHERE amount >= "
                    "(SELECT max(amount) FROM ord x WHERE x.customer_id = o.customer_id)"),
    "condition-on-the-customer's-total-read-only-there": (
        lambda m, c, o, o2, p: m.where(
            c.score > 0, c.score * 2 < m.where(o.customer == c).select(agg.sum(o.amount))).define(c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND score * 2 < "
                    "(SELECT sum(amount) FROM ord o WHERE o.customer_id = cu.cid)"),
    "head-total-over-every-order-the-body-does-not-mention": (
        lambda m, c, o, o2, p: m.where(c).define(c.derived(agg.sum(o.amount))),
        "Customer", "SELECT cid, sum(amount) FROM customer CROSS JOIN ord GROUP BY cid"),
    "head-greatest-over-every-order-per-customer-with-a-score": (
        lambda m, c, o, o2, p: m.where(c.score > 0).define(c.derived(agg.max(o.amount).per(c))),
        "Customer", "SELECT cid, max(amount) FROM customer CROSS JOIN ord WHERE score > 0 GROUP BY cid"),
    "condition-a-query-of-the-row's-own-conditions": (
        lambda m, c, o, o2, p: m.where(o.amount > 0, m.where(o.amount > 8)).define(o.derived(o.amount)),
        "Ord", "SELECT oid, amount FROM ord WHERE amount > 0 AND amount > 8"),
    "condition-a-query-through-a-traversal-read-only-by-the-head": (
        lambda m, c, o, o2, p: m.where(m.where(o.customer.score > 4)).define(o.derived(o.amount)),
        "Ord", "SELECT o.oid, o.amount FROM ord o JOIN customer cu ON cu.cid = o.customer_id WHERE cu.score > 4"),
    "condition-a-query-over-an-order-of-its-own": (
        lambda m, c, o, o2, p: m.where(c.score > 0, m.where(o.customer == c, o.amount > 8)).define(c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND "
                    "EXISTS (SELECT 1 FROM ord o WHERE o.customer_id = cu.cid AND o.amount > 8)"),
    "condition-not-a-query-over-an-order-of-its-own": (
        lambda m, c, o, o2, p: m.where(c.score > 0, not_(m.where(o.customer == c, o.amount > 40))).define(
            c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND "
                    "NOT EXISTS (SELECT 1 FROM ord o WHERE o.customer_id = cu.cid AND o.amount > 40)"),
    "condition-not-a-query-of-the-row's-own-conditions": (
        lambda m, c, o, o2, p: m.where(o.amount > 0, not_(m.where(o.amount > 25))).define(o.derived(o.amount)),
        "Ord", "SELECT oid, amount FROM ord WHERE amount > 0 AND NOT amount > 25"),
    "condition-a-query-over-a-favoured-product-of-its-own": (
        lambda m, c, o, o2, p: m.where(c.score > 0, m.where(c.favours(p), p.price > 4)).define(c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND EXISTS (SELECT 1 FROM "
                    "rel_customer_favours_product f JOIN product p ON p.pid = f.target_id "
                    "WHERE f.source_id = cu.cid AND p.price > 4)"),
    "condition-not-a-query-over-a-favoured-product-of-its-own": (
        lambda m, c, o, o2, p: m.where(c.score > 0, not_(m.where(c.favours(p), p.price > 4))).define(
            c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND NOT EXISTS (SELECT 1 FROM "
                    "rel_customer_favours_product f JOIN product p ON p.pid = f.target_id "
                    "WHERE f.source_id = cu.cid AND p.price > 4)"),
    "condition-on-a-total-over-an-embedded-query": (
        lambda m, c, o, o2, p: m.where(
            p.price > 0, p.price * 5 < agg.sum(m.where(o.amount > 6).select(o.amount))).define(p.derived(p.price)),
        "Product", "SELECT pid, price FROM product WHERE price > 0 AND "
                   "price * 5 < (SELECT sum(amount) FROM ord WHERE amount > 6)"),
    "condition-on-a-count-of-the-customer's-orders-as-a-query": (
        lambda m, c, o, o2, p: m.where(
            c.score > 0, c.score < agg.count(m.where(o.customer == c).select(o.oid)) * 2).define(c.derived(c.score)),
        "Customer", "SELECT cid, score FROM customer cu WHERE score > 0 AND "
                    "score < (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid) * 2"),
    "head-latest-order-of-the-customer-by-an-aggregate-over-a-query": (
        lambda m, c, o, o2, p: m.where(c.cid > 0).define(c.derived(agg.max(m.where(o.customer == c).select(o.oid)))),
        "Customer", "SELECT customer_id, max(oid) FROM ord GROUP BY customer_id"),
    "condition-on-a-count-of-orders-the-only-mention-of-the-customer": (
        lambda m, c, o, o2, p: m.where(m.where(o.customer == c).select(agg.count(o)) == 2).define(c.derived(c.cid)),
        "Customer", "SELECT cid, cid FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid) = 2"),
    "condition-queries-compared-the-only-mention-of-the-customer": (
        lambda m, c, o, o2, p: m.where(
            m.where(o.customer == c).select(agg.count(o)) > m.where(o2.customer == c, o2.amount > 8).select(
                agg.count(o2))).define(c.derived(c.cid)),
        "Customer", "SELECT cid, cid FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid) > "
                    "(SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid AND o.amount > 8)"),
    "condition-on-a-column-of-a-set-operation": (
        lambda m, c, o, o2, p: m.where(
            o.oid == union(m.where(o2.amount > 15).select(o2.oid), m.where(o2.amount < 8).select(o2.oid))[0]).define(
            o.derived(o.amount)),
        "Ord", "SELECT oid, amount FROM ord WHERE amount > 15 OR amount < 8"),
}

_KEYS = {"Customer": ("customer", "cid"), "Ord": ("ord", "oid"), "Product": ("product", "pid")}


def _outside(path, sql):
    """``sql`` run by a second connection to the model's file, past the model."""
    def write():
        con = duckdb.connect(path, config=SAME_CONFIG)
        try:
            con.execute(sql)
        finally:
            con.close()
    return write


def _writes(m, path, Customer, Order):
    """Writes after the first reading, each followed by another: through the connection, a fact, and past
    the model."""
    yield lambda: m.con.execute("UPDATE product SET price = 7 WHERE pid = 2")
    yield lambda: m.con.execute("UPDATE ord SET amount = 50 WHERE oid = 3")
    yield lambda: m.con.execute("UPDATE customer SET score = 2 WHERE cid = 3")
    yield lambda: m.con.execute("INSERT INTO rel_customer_favours_product (source_id, target_id) VALUES (2, 1)")
    yield lambda: m.define(Order.new(oid=5, amount=30, customer=Customer.lookup(cid=3)))
    yield _outside(path, "UPDATE ord SET amount = 1 WHERE oid = 2")
    yield _outside(path, "UPDATE product SET price = 2 WHERE pid = 3")


def _answers_follow_every_write(m, path, Customer, Order, read, stored, sql, caplog, least):
    """``read`` through ``to_df()`` and the derived table ``stored`` both give the hand SQL ``sql``'s rows
    (at least ``least`` of them) at first and after each of ``_writes``; then, the model closed, plain DuckDB
    reads the same from the file. The rules register and evaluate as they stand: no warning on the way."""
    try:
        for write in [None, *_writes(m, path, Customer, Order)]:
            if write is not None:
                write()
            want = rows(m.con.execute(sql).df())
            assert len(want) >= least
            assert rows(read.to_df()) == want
            assert rows(m.con.execute(stored).df()) == want
    finally:
        m.close()
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    plain = duckdb.connect(path)
    try:
        assert rows(plain.execute(stored).df()) == rows(plain.execute(sql).df())
    finally:
        plain.close()


@pytest.mark.parametrize("rule, concept, sql", list(CASES.values()), ids=list(CASES))
def test_a_rule_derives_what_the_same_query_selects(sovra_extension_path, tmp_path, monkeypatch, caplog, rule, concept,
                                                    sql):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    caplog.set_level(logging.WARNING, logger="kelvo_duckdb")
    path = str(tmp_path / "shop.db")
    m, Customer, Order, Product = _shop(path)
    concepts = {"Customer": Customer, "Ord": Order, "Product": Product}
    rule(m, Customer.ref(), Order.ref(), Order.ref(), Product.ref())
    table, key = _KEYS[concept]
    r = concepts[concept].ref()
    read = m.where(r.derived).select(getattr(r, key), r.derived)
    stored = f"SELECT {key}, derived FROM {table} WHERE derived IS NOT NULL"
    sql = f"SELECT * FROM ({sql}) AS derived_rows(k, v) WHERE v IS NOT NULL"
    _answers_follow_every_write(m, path, Customer, Order, read, stored, sql, caplog, least=1)


# The value of a head that is not a property's: (the value, stated with refs c, o, o2 of the model; hand SQL
# of (customer, value) for every customer). The body keeps every customer.
VALUES = {
    "total-of-the-customer's-orders": (
        lambda m, c, o, o2: m.where(o.customer == c).select(agg.sum(o.amount)),
        "SELECT cid, (SELECT sum(amount) FROM ord o WHERE o.customer_id = cu.cid) FROM customer cu"),
    "count-of-the-customer's-orders-zero-where-none": (
        lambda m, c, o, o2: m.where(o.customer == c, o.amount > 8).select(agg.count(o)),
        "SELECT cid, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid AND o.amount > 8) FROM customer cu"),
    "latest-order-by-an-aggregate-over-a-query": (
        lambda m, c, o, o2: agg.max(m.where(o.customer == c).select(o.oid)),
        "SELECT cid, (SELECT max(oid) FROM ord o WHERE o.customer_id = cu.cid) FROM customer cu"),
    "computed-with-the-customer's-greatest-order": (
        lambda m, c, o, o2: c.cid * 100 + m.where(o.customer == c).select(agg.max(o.amount)),
        "SELECT cid, cid * 100 + (SELECT max(amount) FROM ord o WHERE o.customer_id = cu.cid) FROM customer cu"),
    "orders-above-the-customer's-mean": (
        lambda m, c, o, o2: m.where(o.customer == c, o.amount > m.where(o2.customer == c).select(
            agg.avg(o2.amount))).select(agg.count(o)),
        "SELECT cid, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid AND o.amount > "
        "(SELECT avg(amount) FROM ord x WHERE x.customer_id = cu.cid)) FROM customer cu"),
    "rows-of-a-two-column-query-counted": (
        lambda m, c, o, o2: agg.count(m.where(o.customer == c).select(o.oid, o.amount)),
        "SELECT cid, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.cid) FROM customer cu"),
    "least-of-a-set-operation-of-the-customer's-orders-and-another": (
        lambda m, c, o, o2: agg.min(union(m.where(o.customer == c).select(o.amount),
                                          m.where(o2.oid == 3).select(o2.amount))),
        "SELECT cid, (SELECT min(a) FROM (SELECT amount AS a FROM ord WHERE customer_id = cu.cid UNION "
        "SELECT amount FROM ord WHERE oid = 3)) FROM customer cu"),
    "orders-above-the-customer's-least-counted-by-the-aggregate's-filter": (
        lambda m, c, o, o2: agg.count(o).where(o.amount > m.where(o2.customer == c).select(agg.min(o2.amount))).per(c),
        "SELECT cid, (SELECT count(*) FROM ord o WHERE o.amount > (SELECT min(amount) FROM ord x "
        "WHERE x.customer_id = cu.cid)) FROM customer cu"),
    "total-of-a-query-of-its-own-per-customer": (
        lambda m, c, o, o2: agg.sum(m.where(o.amount > 6).select(o.amount)).per(c),
        "SELECT cu.cid, sum(q.amount) FROM customer cu CROSS JOIN (SELECT amount FROM ord WHERE amount > 6) q "
        "GROUP BY cu.cid"),
    "rows-of-a-query-of-its-own-counted-per-the-customer's-key": (
        lambda m, c, o, o2: agg.count(m.where(o.amount < 25).select(o.oid, o.amount)).per(c.cid),
        "SELECT cu.cid, count(*) FROM customer cu CROSS JOIN (SELECT oid FROM ord WHERE amount < 25) q "
        "GROUP BY cu.cid"),
}


def _entity_head(m, Customer, value):
    """An entity of a concept of its own per customer, the value its field: a missing value is a field
    left missing."""
    Row = m.Concept("Row")
    m.Property(f"{Row} has {Integer:k}")
    m.Property(f"{Row} has {Float:v}")
    c = Customer.ref()
    m.where(c.cid > 0).define(Row.new(k=c.cid, v=value(c)))
    r = Row.ref()
    return m.select(r.k, r.v), "SELECT k, v FROM row", ""


def _relationship_head(m, Customer, value):
    """A pair of a relationship with a value per customer: a missing value derives no pair, as a
    property's does."""
    pays = m.Relationship(f"{Customer} pays {Float:paid}")
    c = Customer.ref()
    m.where(c.cid > 0).define(pays(c, value(c)))
    c2, x = Customer.ref(), Float.ref()
    return m.where(pays(c2, x)).select(c2.cid, x), "SELECT source_id, paid FROM rel_customer_paid", " WHERE v IS NOT NULL"


HEADS = {"an-entity's-field": _entity_head, "a-relationship's-value": _relationship_head}


@pytest.mark.parametrize("head", list(HEADS.values()), ids=list(HEADS))
@pytest.mark.parametrize("value, sql", list(VALUES.values()), ids=list(VALUES))
def test_an_embedded_query_as_a_head_value_reads_the_body_row(sovra_extension_path, tmp_path, monkeypatch, caplog, head,
                                                               value, sql):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    caplog.set_level(logging.WARNING, logger="kelvo_duckdb")
    path = str(tmp_path / "shop.db")
    m, Customer, Order, Product = _shop(path)
    read, stored, kept = head(m, Customer, lambda c: value(m, c, Order.ref(), Order.ref()))
    sql = f"SELECT * FROM ({sql}) AS derived_rows(k, v){kept}"
    _answers_follow_every_write(m, path, Customer, Order, read, stored, sql, caplog, least=2)


# An entity's fields holding aggregates grouped per() a variable the fields do not hold: (the fields, of
# refs c, o; hand SQL of the rows, one per group). Customers 1 and 2 have two orders each.
GROUPED_FIELDS = {
    "orders-counted-per-customer": (
        lambda c, o: {"n": agg.count(o).per(c)},
        "SELECT count(*), NULL FROM ord WHERE customer_id IS NOT NULL GROUP BY customer_id"),
    "greatest-order-per-customer-beside-the-count": (
        lambda c, o: {"n": agg.count(o).per(c), "v": agg.max(o.amount).per(c)},
        "SELECT count(*), max(amount) FROM ord WHERE customer_id IS NOT NULL GROUP BY customer_id"),
    "orders-above-8-counted-per-customer-by-the-aggregate's-filter": (
        lambda c, o: {"n": agg.count(o).where(o.amount > 8).per(c), "v": c.score},
        "SELECT count(*) FILTER (WHERE o.amount > 8), cu.score FROM ord o JOIN customer cu ON cu.cid = o.customer_id "
        "GROUP BY cu.cid, cu.score"),
}


@pytest.mark.parametrize("fields, sql", list(GROUPED_FIELDS.values()), ids=list(GROUPED_FIELDS))
def test_an_entity_s_aggregate_fields_group_by_their_per_keys(sovra_extension_path, tmp_path, monkeypatch, fields, sql):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "shop.db")
    m, Customer, Order, Product = _shop(path)
    Row = m.Concept("Row")
    m.Property(f"{Row} has {Integer:n}")
    m.Property(f"{Row} has {Float:v}")
    c, o = Customer.ref(), Order.ref()
    m.where(o.customer == c).define(Row.new(**fields(c, o)))
    r = Row.ref()
    sql = f"SELECT DISTINCT * FROM ({sql}) AS grouped_rows(n, v)"
    try:
        for write in [None, *_writes(m, path, Customer, Order)]:
            if write is not None:
                write()
            want = rows(m.con.execute(sql).df())
            assert rows(m.select(r.n, r.v).to_df()) == want
            assert rows(m.con.execute("SELECT n, v FROM row").df()) == want
    finally:
        m.close()


# A property's head aggregate with per() keys over an embedded query that reads nothing of the rest of the
# rule ranges over that query's rows as rows of their own, beside each row of the body, as the same
# aggregate selected in a query does: (the rule, of the concepts C and O and refs c, o, o2 of the model;
# hand SQL of (customer, value)). A bare concept inside the embedded query is the embedded query's own.
PER_KEYS_OVER_QUERIES = {
    "sum-over-bare-concepts-per-the-concept": (
        lambda m, C, O, c, o, o2: m.where(C).define(
            C.derived(agg.sum(m.where(O.customer == C).select(O.amount)).per(C))),
        "SELECT cu.cid, sum(q.amount) FROM customer cu CROSS JOIN "
        "(SELECT o.amount FROM ord o JOIN customer x ON x.cid = o.customer_id) q GROUP BY cu.cid"),
    "count-per-the-customer's-key": (
        lambda m, C, O, c, o, o2: m.where(c.score > 0).define(
            c.derived(agg.count(m.where(o.amount > 6).select(o)).per(c.cid))),
        "SELECT cu.cid, count(*) FROM customer cu CROSS JOIN (SELECT oid FROM ord WHERE amount > 6) q "
        "WHERE cu.score > 0 GROUP BY cu.cid"),
    "count-of-a-query-without-rows-until-a-write": (
        lambda m, C, O, c, o, o2: m.where(c.score > 0).define(
            c.derived(agg.count(m.where(o.amount > 40).select(o)).per(c))),
        "SELECT cu.cid, count(*) FROM customer cu CROSS JOIN (SELECT oid FROM ord WHERE amount > 40) q "
        "WHERE cu.score > 0 GROUP BY cu.cid"),
    "greatest-under-the-aggregate's-filter": (
        lambda m, C, O, c, o, o2: m.where(c).define(
            c.derived(agg.max(m.where(o.amount > 6).select(o.amount)).where(c.score > 4).per(c))),
        "SELECT cu.cid, max(q.amount) FROM customer cu CROSS JOIN (SELECT amount FROM ord WHERE amount > 6) q "
        "WHERE cu.score > 4 GROUP BY cu.cid"),
    "least-of-a-set-operation-computed-with": (
        lambda m, C, O, c, o, o2: m.where(c.cid > 0).define(c.derived(c.cid * 100 + agg.min(
            union(m.where(o.amount > 6).select(o.amount), m.where(o2.oid == 3).select(o2.amount))).per(c))),
        "SELECT cu.cid, cu.cid * 100 + min(q.a) FROM customer cu CROSS JOIN (SELECT amount AS a FROM ord "
        "WHERE amount > 6 UNION SELECT amount FROM ord WHERE oid = 3) q GROUP BY cu.cid"),
}


@pytest.mark.parametrize("rule, sql", list(PER_KEYS_OVER_QUERIES.values()), ids=list(PER_KEYS_OVER_QUERIES))
def test_a_head_aggregate_per_keys_over_a_query_of_its_own_ranges_over_its_rows(sovra_extension_path, tmp_path,
                                                                                monkeypatch, caplog, rule, sql):
    """Where the query has no rows, no row of the body meets one: nothing is derived, as the query selecting
    the aggregate answers no row."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    caplog.set_level(logging.WARNING, logger="kelvo_duckdb")
    path = str(tmp_path / "shop.db")
    m, Customer, Order, Product = _shop(path)
    rule(m, Customer, Order, Customer.ref(), Order.ref(), Order.ref())
    r = Customer.ref()
    read = m.where(r.derived).select(r.cid, r.derived)
    stored = "SELECT cid, derived FROM customer WHERE derived IS NOT NULL"
    sql = f"SELECT * FROM ({sql}) AS derived_rows(k, v) WHERE v IS NOT NULL"
    _answers_follow_every_write(m, path, Customer, Order, read, stored, sql, caplog, least=0)


# A head aggregate with per() keys over an embedded query that reads a variable of the rest of the rule:
# (the rule, of refs c, o, o2, p; the aggregate; the concepts named; the same rule without per(), of the
# same refs; hand SQL of what it derives, (key, value)). With per() keys the query's rows would be rows of
# their own, the variable ranging anew inside it; without, the aggregate is one value per row of the body.
CORRELATED_PER_KEYS = {
    "sum-per-the-variable-it-reads": (
        lambda m, c, o, o2, p: m.where(c).define(
            c.derived(agg.sum(m.where(o.customer == c).select(o.amount)).per(c))),
        "sum", "Customer",
        lambda m, c, o, o2, p: m.where(c).define(c.derived(agg.sum(m.where(o.customer == c).select(o.amount)))),
        "SELECT cu.cid, (SELECT sum(amount) FROM ord WHERE customer_id = cu.cid) FROM customer cu", "customer"),
    "max-per-its-key-stated-before-its-body": (
        lambda m, c, o, o2, p: m.define(
            c.derived(agg.max(m.where(o.customer == c).select(o.oid)).per(c.cid))).where(c.score > 0),
        "max", "Customer",
        lambda m, c, o, o2, p: m.define(
            c.derived(agg.max(m.where(o.customer == c).select(o.oid)))).where(c.score > 0),
        "SELECT cu.cid, (SELECT max(oid) FROM ord WHERE customer_id = cu.cid) FROM customer cu WHERE score > 0",
        "customer"),
    "count-under-a-filter-per-another-variable-of-the-body": (
        lambda m, c, o, o2, p: m.where(o.customer == c).define(
            o.derived(agg.count(m.where(o2.customer == c).select(o2)).where(o.amount > 8).per(o))),
        "count", "Customer",
        lambda m, c, o, o2, p: m.where(o.customer == c, o.amount > 8).define(
            o.derived(agg.count(m.where(o2.customer == c).select(o2)))),
        "SELECT o.oid, (SELECT count(*) FROM ord x WHERE x.customer_id = o.customer_id) FROM ord o "
        "WHERE o.amount > 8", "ord"),
    "min-of-an-entity's-field-reading-two-variables": (
        lambda m, c, o, o2, p: m.where(c.favours(p)).define(_pick(m).new(
            k=c.cid, v=agg.min(m.where(o.customer == c, o.amount > p.price).select(o.amount)).per(c, p))),
        "min", "Customer and Product",
        lambda m, c, o, o2, p: m.where(c.favours(p)).define(c.derived(
            agg.min(m.where(o.customer == c, o.amount > p.price).select(o.amount)))),
        "SELECT f.source_id, (SELECT min(amount) FROM ord o JOIN product p ON p.pid = f.target_id "
        "WHERE o.customer_id = f.source_id AND o.amount > p.price) FROM rel_customer_favours_product f", "customer"),
}


def _pick(m):
    Pick = m.Concept("Pick")
    m.Property(f"{Pick} has {Integer:k}")
    m.Property(f"{Pick} has {Integer:v}")
    return Pick


@pytest.mark.parametrize("rule, func, names, unkeyed, sql, table", list(CORRELATED_PER_KEYS.values()),
                         ids=list(CORRELATED_PER_KEYS))
def test_a_head_aggregate_per_keys_over_a_query_reading_the_rule_is_refused(sovra_extension_path, tmp_path,
                                                                            monkeypatch, caplog, rule, func, names,
                                                                            unkeyed, sql, table):
    """Refused by the define() that states it, which keeps nothing: the other rules, a write through
    ``m.con`` and the next query run as before, and the same rule without per() derives each row's own value."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    caplog.set_level(logging.WARNING, logger="kelvo_duckdb")
    path = str(tmp_path / "shop.db")
    m, Customer, Order, Product = _shop(path)
    c = Customer.ref()
    m.where(c.score > 3).define(c.derived(c.score))
    refs = (Customer.ref(), Order.ref(), Order.ref(), Product.ref())
    message = (r"^where\(\.\.\.\)\.define\(\.\.\.\) at .*: " + re.escape(func + "(<query>).per(...) in a head: "
               "the embedded query reads " + names + " of the rule") + r".*Drop \.per\(\.\.\.\): "
               + re.escape(func + "(<query>) in a head is one value for each row of the body. Nothing was defined."))
    with pytest.raises(ValueError, match=message):
        rule(m, *refs)
    assert len(m.datalog_rules) == 1
    m.con.execute("UPDATE customer SET score = 4 WHERE cid = 3")
    r = Customer.ref()
    assert rows(m.where(r.derived).select(r.cid, r.derived).to_df()) == [(2, 5), (3, 4)]
    m.datalog_rules.clear()
    unkeyed(m, *refs)
    key = {"customer": "cid", "ord": "oid"}[table]
    stored = f"SELECT {key}, derived FROM {table} WHERE derived IS NOT NULL"
    r = {"customer": Customer, "ord": Order}[table].ref()
    read = m.where(r.derived).select(getattr(r, key), r.derived)
    sql = f"SELECT * FROM ({sql}) AS derived_rows(k, v) WHERE v IS NOT NULL"
    _answers_follow_every_write(m, path, Customer, Order, read, stored, sql, caplog, least=1)
