"""A fact whose entity place names no one entity (a reference, or the concept itself, with no frame giving its
rows) is refused by the statement that writes it, naming that place as the user wrote it: a reference by its own
name (``q`` of ``Product.ref("q")``), one opened without a name as ``Product.ref()``, never a generated alias or
the bare concept. Nothing is written, and the statement after it answers.

The oracle is the tables read with plain SQL on the model's connection.
"""

import pytest

from kelvo_duckdb import Integer, Model, String


@pytest.fixture
def market():
    m = Model("market")
    Product = m.Concept("Product", identify_by={"id": Integer})
    Company = m.Concept("Company", identify_by={"id": Integer})
    m.Property(f"{Product} has {String:name}")
    m.Property(f"{Product} made by {Company:maker}")
    sold_by = m.Relationship(f"{Product} sold by {Company}")
    m.define(Product.new(id=1, name="a"), Product.new(id=2, name="b"), Company.new(id=10))
    yield m, Product, Company, sold_by
    m.close()


# (the fact, what the refusal says of it)
FACTS = {
    "a property call on a reference": (
        lambda P, C, sold_by: P.ref().maker(C.lookup(id=10)),
        "Loading maker(Product.ref(), Company.lookup(id=10)): Product.ref() names no particular entity"),
    "a property call on a named reference": (
        lambda P, C, sold_by: P.ref("q").maker(C.lookup(id=10)),
        "Loading maker(q, Company.lookup(id=10)): q names no particular entity"),
    "a property call on the concept": (
        lambda P, C, sold_by: P.maker(C.lookup(id=10)),
        "Loading maker(Product, Company.lookup(id=10)): Product names no particular entity"),
    "a relationship fact of a reference": (
        lambda P, C, sold_by: sold_by(P.ref(), C.lookup(id=10)),
        "Loading sold_by(Product.ref(), Company.lookup(id=10)): Product.ref() names no particular entity"),
    "a relationship fact of a named reference": (
        lambda P, C, sold_by: sold_by(P.ref("q"), C.lookup(id=10)),
        "Loading sold_by(q, Company.lookup(id=10)): q names no particular entity"),
}


@pytest.mark.parametrize("fact, said", FACTS.values(), ids=FACTS.keys())
def test_a_fact_of_no_one_entity_names_its_place_as_written(market, fact, said):
    m, Product, Company, sold_by = market
    bridge = 'SELECT * FROM "' + sold_by.bridge_for("Product").table_name + '"'
    before = (m.con.execute("SELECT id, maker_id FROM product ORDER BY id").fetchall(),
              m.con.execute(bridge).fetchall())
    m.define(fact(Product, Company, sold_by))
    with pytest.raises(ValueError) as refused:
        m.flush_pending_rules()
    text = str(refused.value)
    assert said in text
    assert "write Product.lookup(<key>=...) for one entity" in text
    assert "Product_" not in text
    assert (m.con.execute("SELECT id, maker_id FROM product ORDER BY id").fetchall(),
            m.con.execute(bridge).fetchall()) == before
    p = Product.ref("p")
    assert sorted(map(tuple, m.where(p.id > 0).select(p.id, p.name).to_df().itertuples(index=False))) == \
        m.con.execute("SELECT id, name FROM product ORDER BY id").fetchall()
