"""Rules over a relationship with a value per pair (``rates(p, r, x)``, x = Float.ref()) derive what the
same body answers as a query: a pair whose value is missing is still a pair, and a value of 0.0 is a value.
Heads are read back through ``to_df()`` and with plain SQL after writes through ``m.con``, against hand SQL
over the relationship's table."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer
from answer_rows import rows

RATES = "rel_person_rates_at_product"
PAIRS = "SELECT source_id, target_id FROM " + RATES


@pytest.fixture
def ratings(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_call_values")
    Person = m.Concept("Person", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"id": Integer})
    rates = m.Relationship(f"{Person} rates {Product} at {Float:stars}")
    m.define(*[Person.new(id=i) for i in (1, 2, 3, 4)], *[Product.new(id=i) for i in (7, 8)])
    for a, b, stars in [(1, 7, 0.0), (1, 8, 4.5), (2, 7, None), (3, 8, 2.0)]:
        m.define(rates(Person.lookup(id=a), Product.lookup(id=b), stars))
    yield m, Person, Product, rates
    m.con.close()


def _pairs(m, Person, Product, rates, condition):
    """A relationship the rule derives from the rated pairs meeting ``condition``, and how to read it."""
    head = m.Relationship(f"{Person} picked {Product}")
    p, r, x = Person.ref(), Product.ref(), Float.ref()
    m.where(rates(p, r, x), *condition(x)).define(head(p, r))
    p2, r2 = Person.ref(), Product.ref()
    return lambda: m.where(head(p2, r2)).select(p2.id, r2.id), "SELECT source_id, target_id FROM rel_person_picked_product"


def _per_person(aggregate, column, kind):
    def build(m, Person, Product, rates):
        m.Property(f"{Person} has {kind:{column}}")
        p, r, x = Person.ref(), Product.ref(), Float.ref()
        m.where(rates(p, r, x)).define(getattr(p, column)(aggregate(x, r).per(p)))
        p2 = Person.ref()
        return (lambda: m.where(getattr(p2, column)).select(p2.id, getattr(p2, column)),
                f"SELECT id, {column} FROM person WHERE {column} IS NOT NULL")
    return build


def _weighed_in_the_head(aggregate, column, kind):
    """The head's aggregate weighs the pairs in a filter of its own; the body binds the person alone."""
    def build(m, Person, Product, rates):
        m.Property(f"{Person} has {kind:{column}}")
        p, r, x = Person.ref(), Product.ref(), Float.ref()
        m.where(p).define(getattr(p, column)(aggregate(m, rates, p, r, x)))
        p2 = Person.ref()
        return (lambda: m.where(getattr(p2, column)).select(p2.id, getattr(p2, column)),
                f"SELECT id, {column} FROM person WHERE {column} IS NOT NULL")
    return build


CASES = [
    pytest.param(lambda *w: _pairs(*w, lambda x: []), PAIRS, id="every-rated-pair"),
    pytest.param(lambda *w: _pairs(*w, lambda x: [not_(x)]), PAIRS + " WHERE stars IS NULL", id="the-unrated-value"),
    pytest.param(lambda *w: _pairs(*w, lambda x: [x]), PAIRS + " WHERE stars IS NOT NULL", id="a-value-is-there"),
    pytest.param(lambda *w: _pairs(*w, lambda x: [x < 3]), PAIRS + " WHERE stars < 3", id="a-comparison"),
    pytest.param(_per_person(lambda x, r: agg.count(r), "pairs", Integer),
                 f"SELECT source_id, count(*) FROM {RATES} GROUP BY source_id", id="pairs-counted"),
    pytest.param(_per_person(lambda x, r: agg.max(x), "best", Float),
                 f"SELECT source_id, max(stars) FROM {RATES} GROUP BY source_id HAVING max(stars) IS NOT NULL",
                 id="the-best-value"),
    pytest.param(_weighed_in_the_head(lambda m, rates, p, r, x: agg.max(x).where(rates(p, r, x)).per(p), "best", Float),
                 f"SELECT source_id, max(stars) FROM {RATES} GROUP BY source_id HAVING max(stars) IS NOT NULL",
                 id="the-best-value-weighed-by-the-aggregate"),
    pytest.param(_weighed_in_the_head(lambda m, rates, p, r, x: agg.count(r).where(rates(p, r, x), x > 1).per(p),
                                      "above", Integer),
                 f"SELECT id, (SELECT count(*) FROM {RATES} WHERE source_id = id AND stars > 1) FROM person",
                 id="pairs-above-a-value-weighed-by-the-aggregate"),
    pytest.param(_weighed_in_the_head(lambda m, rates, p, r, x: m.where(rates(p, r, x)).select(agg.max(x)) | 0,
                                      "best", Float),
                 f"SELECT id, coalesce((SELECT max(stars) FROM {RATES} WHERE source_id = id), 0) FROM person",
                 id="the-best-value-or-0"),
]


@pytest.mark.parametrize("rule, sql", CASES)
def test_a_rule_derives_what_its_body_answers_as_a_query(ratings, rule, sql):
    m, Person, Product, rates = ratings
    read, stored = rule(m, Person, Product, rates)
    for write in [None, f"UPDATE {RATES} SET stars = NULL WHERE source_id = 1 AND target_id = 7",
                  f"UPDATE {RATES} SET stars = 0.0 WHERE source_id = 2"]:
        if write:
            m.con.execute(write)
        want = rows(m.con.execute(sql).df())
        assert rows(read().to_df()) == want, write
        assert rows(m.con.execute(stored).df()) == want, write
