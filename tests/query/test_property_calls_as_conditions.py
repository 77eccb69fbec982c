"""A property called with its owner and its value, as a condition, states what the comparison states.

``owner(t, p)`` reads as ``t.owner == p`` and ``age(t, x)`` as ``t.age == x``: each case runs the call
form and the comparison form through the public API and checks both against hand SQL over the tables the
model stores.
"""

import types

import pytest

from kelvo_duckdb import Integer, Model, String, not_


@pytest.fixture
def shop(sovra_extension_path):
    m = Model()
    Thing = m.Concept("Thing", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"code": String})
    w = types.SimpleNamespace(m=m, Thing=Thing, Person=Person)
    w.owner = m.Property(f"{Thing} owned by {Person:owner}")
    w.age = m.Property(f"{Thing} has {Integer:age}")
    w.linked = m.Relationship(f"{Thing} linked to {Person}")
    m.define(*[Person.new(code="p" + str(i)) for i in range(4)])
    m.define(*[Thing.new(id=i, age=10 * i) for i in range(5)], Thing.new(id=9))
    m.define(*[w.owner(Thing.lookup(id=i), Person.lookup(code="p" + str(i % 3))) for i in (0, 1, 2, 3)])
    yield w
    m.con.close()


def _rows(frame):
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.itertuples(index=False))


def _sql(w, text):
    return sorted(w.m.con.execute(text).fetchall())


OWNED = "SELECT t.id, p.code FROM thing t JOIN person p ON p.code = t.owner_id"

# name: (query of the call form, query of the comparison form, hand SQL); each query gets the model's
# namespace and fresh variables t (Thing), p (Person), x (Integer).
CASES = {
    "an owner's pairs": (
        lambda w, t, p, x: w.m.where(w.owner(t, p)).select(t.id, p.code),
        lambda w, t, p, x: w.m.where(t.owner == p).select(t.id, p.code),
        OWNED,
    ),
    "an owner filtered": (
        lambda w, t, p, x: w.m.where(w.owner(t, p), p.code == "p1").select(t.id),
        lambda w, t, p, x: w.m.where(t.owner == p, p.code == "p1").select(t.id),
        "SELECT id FROM thing WHERE owner_id = 'p1'",
    ),
    "an owner read on through the call": (
        lambda w, t, p, x: w.m.where(w.owner(t, p), t.age >= 20).select(p.code, t.age),
        lambda w, t, p, x: w.m.where(t.owner == p, t.age >= 20).select(p.code, t.age),
        "SELECT owner_id, age FROM thing WHERE owner_id IS NOT NULL AND age >= 20",
    ),
    "an owner negated": (
        lambda w, t, p, x: w.m.where(not_(w.owner(t, p))).select(t.id, p.code),
        lambda w, t, p, x: w.m.where(not_(t.owner == p)).select(t.id, p.code),
        "SELECT t.id, p.code FROM thing t, person p WHERE t.owner_id IS DISTINCT FROM p.code",
    ),
    "an owner in an arm of |": (
        lambda w, t, p, x: w.m.where(w.owner(t, p) | (p.code == "p3")).select(t.id, p.code),
        lambda w, t, p, x: w.m.where((t.owner == p) | (p.code == "p3")).select(t.id, p.code),
        "SELECT t.id, p.code FROM thing t, person p WHERE t.owner_id = p.code OR p.code = 'p3'",
    ),
    "a value variable selected": (
        lambda w, t, p, x: w.m.where(w.age(t, x)).select(t.id, x),
        lambda w, t, p, x: w.m.where(t.age == x).select(t.id, x),
        "SELECT id, age FROM thing WHERE age IS NOT NULL",
    ),
    "a value variable filtered": (
        lambda w, t, p, x: w.m.where(w.age(t, x), x > 15).select(t.id, x),
        lambda w, t, p, x: w.m.where(t.age == x, x > 15).select(t.id, x),
        "SELECT id, age FROM thing WHERE age > 15",
    ),
    "a constant value": (
        lambda w, t, p, x: w.m.where(w.age(t, 30)).select(t.id),
        lambda w, t, p, x: w.m.where(t.age == 30).select(t.id),
        "SELECT id FROM thing WHERE age = 30",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_call_form_answers_as_the_comparison(shop, case):
    call, comparison, sql = CASES[case]
    want = _sql(shop, sql)
    assert want, "the case's data must give rows"
    for form in (call, comparison):
        t, p, x = shop.Thing.ref(), shop.Person.ref(), Integer.ref()
        assert _rows(form(shop, t, p, x).to_df()) == want


# A value called with None states that it is missing; negated, that it is there.
@pytest.mark.parametrize("condition, sql", [
    pytest.param(lambda w, t: t.age(None), "SELECT id FROM thing WHERE age IS NULL", id="on-the-owner"),
    pytest.param(lambda w, t: w.age(t, None), "SELECT id FROM thing WHERE age IS NULL", id="with-the-owner"),
    pytest.param(lambda w, t: not_(t.age(None)), "SELECT id FROM thing WHERE age IS NOT NULL", id="negated-on-the-owner"),
    pytest.param(lambda w, t: not_(w.age(t, None)), "SELECT id FROM thing WHERE age IS NOT NULL",
                 id="negated-with-the-owner"),
])
def test_a_value_called_with_none(shop, condition, sql):
    t = shop.Thing.ref()
    assert _rows(shop.m.where(condition(shop, t)).select(t.id).to_df()) == _sql(shop, sql)


def test_call_form_names_the_value_column_as_the_call_on_the_owner(shop):
    # An unnamed value variable a call binds is named after the property: age(t, x) as t.age(x).
    columns = []
    for build in (lambda t, x: shop.age(t, x), lambda t, x: t.age(x)):
        t, x = shop.Thing.ref(), Integer.ref()
        columns.append(list(shop.m.where(build(t, x)).select(t.id, x).to_df().columns))
    assert columns == [["id", "age"], ["id", "age"]]


@pytest.mark.parametrize("form", ["call", "comparison"])
def test_rule_body_and_a_later_write(shop, form):
    t, p = shop.Thing.ref(), shop.Person.ref()
    body = shop.owner(t, p) if form == "call" else t.owner == p
    shop.m.where(body).define(shop.linked(t, p))
    a, b = shop.Thing.ref(), shop.Person.ref()
    linked = shop.m.where(shop.linked(a, b)).select(a.id, b.code)
    assert _rows(linked.to_df()) == _sql(shop, OWNED)
    # A write from outside the wrapper: the rule and the call form follow it.
    shop.m.con.execute("UPDATE thing SET owner_id = 'p3' WHERE id IN (4, 9)")
    assert _rows(linked.to_df()) == _sql(shop, OWNED)
    c, d = shop.Thing.ref(), shop.Person.ref()
    assert _rows(shop.m.where(shop.owner(c, d)).select(c.id, d.code).to_df()) == _sql(shop, OWNED)
