"""A fact whose entity place names no one entity (a reference, or the concept itself, with no frame giving its
rows) is refused by its own define(), naming that place as the user wrote it: a reference by its own name (``q``
of ``Product.ref("q")``), one opened without a name as ``Product.ref()``, never a generated alias. Nothing is
queued or written, and the statements after it answer, one reading other tables as well as one reading what the
fact would write. With a frame giving the reference its rows the same fact loads.

The oracle is the tables read with plain SQL on the model's connection.
"""

import pandas as pd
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
        "the fact maker(Product.ref(), Company.lookup(id=10)): Product.ref() names no particular entity"),
    "a property call on a named reference": (
        lambda P, C, sold_by: P.ref("q").maker(C.lookup(id=10)),
        "the fact maker(q, Company.lookup(id=10)): q names no particular entity"),
    "a property call on the concept": (
        lambda P, C, sold_by: P.maker(C.lookup(id=10)),
        "the fact maker(Product, Company.lookup(id=10)): Product names no particular entity"),
    "a relationship fact of a reference": (
        lambda P, C, sold_by: sold_by(P.ref(), C.lookup(id=10)),
        "the fact sold_by(Product.ref(), Company.lookup(id=10)): Product.ref() names no particular entity"),
    "a relationship fact of a named reference": (
        lambda P, C, sold_by: sold_by(P.ref("q"), C.lookup(id=10)),
        "the fact sold_by(q, Company.lookup(id=10)): q names no particular entity"),
    "a relationship fact of the company end": (
        lambda P, C, sold_by: sold_by(P.lookup(id=1), C.ref()),
        "the fact sold_by(Product.lookup(id=1), Company.ref()): Company.ref() names no particular entity"),
}


@pytest.mark.parametrize("fact, said", FACTS.values(), ids=FACTS.keys())
def test_a_fact_of_no_one_entity_is_refused_by_its_define(market, fact, said):
    m, Product, Company, sold_by = market
    m.con.execute("CREATE TABLE other(x INTEGER)")
    m.con.execute("INSERT INTO other VALUES (3), (4)")
    bridge = 'SELECT * FROM "' + sold_by.bridge_for("Product").table_name + '"'
    before = (m.con.execute("SELECT id, maker_id FROM product ORDER BY id").fetchall(),
              m.con.execute(bridge).fetchall())
    with pytest.raises(ValueError) as refused:
        m.define(fact(Product, Company, sold_by))
    text = str(refused.value)
    assert text.startswith("define(...) at ")
    assert said in text
    assert ".lookup(<key>=...) for one entity" in text
    assert "Nothing was queued or written" in text
    assert "Product_" not in text and "Company_" not in text
    # The statement after it answers, reading another table as the model's tables.
    assert m.con.execute("SELECT sum(x) FROM other").fetchone() == (7,)
    c = Company.ref("c")
    assert m.select(c.id).to_df()["id"].tolist() == [10]
    assert (m.con.execute("SELECT id, maker_id FROM product ORDER BY id").fetchall(),
            m.con.execute(bridge).fetchall()) == before
    p = Product.ref("p")
    assert sorted(map(tuple, m.where(p.id > 0).select(p.id, p.name).to_df().itertuples(index=False))) == \
        m.con.execute("SELECT id, name FROM product ORDER BY id").fetchall()


@pytest.mark.parametrize("fact", [
    lambda P, C, sold_by, f: sold_by(P.ref(), C.lookup(id=f.c)),
    lambda P, C, sold_by, f: P.ref().maker(C.lookup(id=f.c)),
], ids=["relationship fact", "property call"])
def test_a_reference_a_frame_gives_rows_loads(market, fact):
    m, Product, Company, sold_by = market
    m.define(Company.new(id=11))
    frame = pd.DataFrame({"id": [1, 2], "c": [10, 11]})
    m.define(fact(Product, Company, sold_by, m.data(frame)))
    bridge = sold_by.bridge_for("Product").table_name
    written = m.con.execute(
        'SELECT id, maker_id FROM product WHERE maker_id IS NOT NULL UNION ALL SELECT * FROM "' + bridge + '"'
    ).fetchall()
    assert sorted(written) == sorted(map(tuple, frame.itertuples(index=False)))


# (the queued fact, how the model names it when it cannot be written)
LOST = {
    "a relationship fact of look-ups": (
        lambda P, C, sold_by: sold_by(P.lookup(id=1), C.lookup(id=99)),
        "sold_by(Product.lookup(id=1), Company.lookup(id=99))"),
    "a property call on a look-up": (
        lambda P, C, sold_by: P.lookup(id=2).maker(C.lookup(id=98)),
        "Product.lookup(id=2).maker(Company.lookup(id=98))"),
}


@pytest.mark.parametrize("fact, shown", LOST.values(), ids=LOST.keys())
def test_a_fact_that_cannot_be_written_is_named_as_written(market, fact, shown):
    m, Product, Company, sold_by = market
    p = Product.ref("p")
    # A rule that creates companies: a look-up of one is then answered only when the queue is written.
    m.where(p.id > 0).define(Company.new(id=p.id + 100))
    m.define(fact(Product, Company, sold_by))
    results = m.flush_pending_rules(on_error="skip")
    failed = [r for r in results if not r.ok]
    assert [r.description for r in failed] == [shown]
    assert "no Company row matches" in str(failed[0].error)
    c = Company.ref("c")
    assert sorted(m.select(c.id).to_df()["id"].tolist()) == [
        r[0] for r in m.con.execute("SELECT id FROM company ORDER BY id").fetchall()]
