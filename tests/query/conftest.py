"""A shop of people and their orders: ``shop`` over the rows below, ``shop_of(people, orders)`` over the rows a
test gives; ``next_statement_answers(m, Person)`` checks that a good query after a case answers as plain SQL
does."""

import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model, String


PEOPLE = [(1, "a", 30), (2, "b", 40), (3, "c", 50)]
ORDERS = [(1, 10.0, 1), (2, 20.0, 1), (3, 5.0, 2)]


@pytest.fixture
def shop_of():
    """Build ``(m, Person, Order)`` over ``people`` (id, name, age) and ``orders`` (no, total, customer id);
    each model made is closed after the test."""
    made = []

    def build(people, orders):
        m = Model("shop")
        made.append(m)
        Person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{Person} has {String:name}")
        m.Property(f"{Person} has {Integer:age}")
        Order = m.Concept("Order", identify_by={"no": Integer})
        m.Property(f"{Order} has {Float:total}")
        m.Property(f"{Order} placed by {Person:customer}")
        m.define(*[Person.new(id=i, name=n, age=a) for i, n, a in people])
        m.define(*[Order.new(no=n, total=t, customer=Person.lookup(id=c)) for n, t, c in orders])
        return m, Person, Order

    yield build
    for m in made:
        m.close()


@pytest.fixture
def shop(shop_of):
    return shop_of(PEOPLE, ORDERS)


def _next_statement_answers(m, Person):
    p = Person.ref("p")
    got = sorted(map(tuple, m.where(p.age > 35).select(p.id, p.name).to_df().itertuples(index=False)))
    assert got == m.con.execute("SELECT id, name FROM person WHERE age > 35 ORDER BY id").fetchall()


@pytest.fixture
def next_statement_answers():
    return _next_statement_answers


@pytest.fixture
def model_on_file(sovra_extension_path, tmp_path, monkeypatch):
    """(a model on a database file of its own, the file's path), for a second connection to the file."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "model.db")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path)
    yield m, path
    m.con.close()
