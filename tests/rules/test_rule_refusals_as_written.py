"""A rule the data refuses at evaluation is named in the refusal as its user wrote it: each reference by its own
name, one opened without a name as ``Product.ref()``, never a generated alias. A statement that reads nothing the
rules derive answers after it, as plain SQL does.
"""

import pytest

from kelvo_duckdb import Float, Integer, Model


def _unnamed(m, Product):
    p, q = Product.ref(), Product.ref()
    m.where(p.cost > 0).define(p.price(p.cost * 2))
    m.where(q.cost > 0).define(q.price(q.cost * 3))


def _named(m, Product):
    p, q = Product.ref("p"), Product.ref("q")
    m.where(p.cost > 0).define(p.price(p.cost * 2))
    m.where(q.cost > 1).define(q.price(q.cost * 3))


# (the rules, how the refusal shows each)
CONFLICTS = {
    "references opened without a name": (
        _unnamed, ["where((Product.ref().cost > 0)).define(Product.ref().price((Product.ref().cost * 2)))",
                   "where((Product.ref().cost > 0)).define(Product.ref().price((Product.ref().cost * 3)))"]),
    "named references": (
        _named, ["where((p.cost > 0)).define(p.price((p.cost * 2)))",
                 "where((q.cost > 1)).define(q.price((q.cost * 3)))"]),
}


@pytest.mark.parametrize("rules, shown", CONFLICTS.values(), ids=CONFLICTS.keys())
def test_a_refused_rule_is_shown_as_written(rules, shown):
    m = Model("market")
    Product = m.Concept("Product", identify_by={"id": Integer})
    Shop = m.Concept("Shop", identify_by={"id": Integer})
    m.Property(f"{Product} has {Float:cost}")
    m.Property(f"{Product} has {Float:price}")
    m.define(Product.new(id=1, cost=1.0), Product.new(id=2, cost=2.0), Shop.new(id=7), Shop.new(id=8))
    rules(m, Product)
    r = Product.ref("r")
    with pytest.raises(Exception) as refused:
        m.select(r.id, r.price).to_df()
    text = str(refused.value)
    assert "more than one value" in text
    for rule in shown:
        assert rule in text
    assert "Product_" not in text
    s = Shop.ref("s")
    assert sorted(m.select(s.id).to_df()["id"].tolist()) == [
        row[0] for row in m.con.execute("SELECT id FROM shop ORDER BY id").fetchall()]
    m.close()
