"""A rule whose values clash in type (a number compared with a string, a string computed with a number, a text
written into a Date) is refused when it is evaluated in the rule's own terms: the rule as written, what to write
instead and how to take it back; never DuckDB's statement with its caret. Meanwhile what reads nothing the rule
derives answers, and once the rule is dropped everything does.

The oracle is the product table read with plain SQL on the model's connection.
"""

import datetime

import pytest

from kelvo_duckdb import Boolean, Date, Float, Integer, Model, String

HINT = "A value in the rule does not fit the type of what it is compared with, computed with or assigned to"


@pytest.fixture
def shop():
    m = Model("clashes")
    Product = m.Concept("Product", identify_by={"id": Integer})
    m.Property(f"{Product} has {Float:price}")
    m.Property(f"{Product} has {Integer:qty}")
    m.Property(f"{Product} has {String:label}")
    m.Property(f"{Product} has {Date:made}")
    m.Property(f"{Product} has {Boolean:flag}")
    m.Property(f"{Product} has {Float:score}")
    m.Property(f"{Product} has {Date:due}")
    Maker = m.Concept("Maker", identify_by={"code": String})
    m.Property(f"{Maker} has {Integer:size}")
    m.define(Product.new(id=1, price=2.0, qty=3, label="a", made=datetime.date(2020, 1, 1)),
             Product.new(id=2, price=5.0, qty=4, label="b", made=datetime.date(2021, 6, 1)),
             Maker.new(code="k", size=7), Maker.new(code="l", size=9))
    yield m, Product, Maker
    m.close()


# (the rule over p = Product.ref("p"), the property it writes, the rule as the message shows it)
CLASHES = {
    "a number compared with a string": (
        lambda p: p.price > "x", lambda p: p.flag(True), "flag",
        "where((p.price > 'x')).define(p.flag(True))"),
    "a property defined under that condition": (
        lambda p: p.price > "x", lambda p: p.score(p.price * 2), "score",
        "where((p.price > 'x')).define(p.score((p.price * 2)))"),
    "an integer equal to a string": (
        lambda p: p.qty == "many", lambda p: p.flag(True), "flag",
        "where((p.qty == 'many')).define(p.flag(True))"),
    "a date compared with a string": (
        lambda p: p.made > "soon", lambda p: p.flag(True), "flag",
        "where((p.made > 'soon')).define(p.flag(True))"),
    "a date compared with a number": (
        lambda p: p.made > 3, lambda p: p.flag(True), "flag",
        "where((p.made > 3)).define(p.flag(True))"),
    "a string computed with a number in the head": (
        lambda p: p.qty > 0, lambda p: p.score(p.label + 1), "score",
        "where((p.qty > 0)).define(p.score((p.label + 1)))"),
    "a string written into a Date": (
        lambda p: p.qty > 0, lambda p: p.due(p.label), "due",
        "where((p.qty > 0)).define(p.due(p.label))"),
}


@pytest.mark.parametrize("body, head, written, shown", CLASHES.values(), ids=CLASHES.keys())
def test_a_rule_of_clashing_types_is_refused_in_its_own_terms_and_fails_alone(shop, body, head, written, shown):
    m, Product, Maker = shop
    p = Product.ref("p")
    m.where(body(p)).define(head(p))
    q = Product.ref("q")
    derived = m.where(q.id > 0).select(q.id, getattr(q, written))
    for _ in range(2):  # evaluated, then refused again without being evaluated
        with pytest.raises(ValueError) as refused:
            derived.to_df()
        text = str(refused.value)
        assert "the rules " + shown + " (model.datalog_rules[0])" in text
        assert HINT in text and "numbers.cast(<value>" in text
        assert "model.drop_rule(model.datalog_rules[0])" in text
        for internal in ("LINE 1", "^^^", "Candidate functions", '"__c0"'):
            assert internal not in text
    # Statements that read nothing the rule derives answer meanwhile: a query, and a write through m.con.
    k = Maker.ref("k")
    m.con.execute("INSERT INTO maker (code, size) VALUES ('n', 11)")
    assert sorted(map(tuple, m.where(k.size > 0).select(k.code, k.size).to_df().itertuples(index=False))) == \
        m.con.execute("SELECT code, size FROM maker ORDER BY code").fetchall()
    m.drop_rule(m.datalog_rules[0])
    answer = derived.to_df()
    got = sorted(map(tuple, answer.astype(object).where(answer.notna(), None).itertuples(index=False)))
    # The rule wrote nothing: its column holds no value, as plain SQL reads it.
    assert got == m.con.execute(f"SELECT id, {written} FROM product ORDER BY id").fetchall() == [(1, None), (2, None)]
