"""Every example in the reference runs as written.

A docstring example is a fragment of a user's program: it names a model ``m``,
a ``Person`` concept, a reference ``p`` and so on. The fragments run here in one
small world that defines those names, the way doctest runs an example in the
globals of its module. An example that stops running (a renamed argument, a
changed result) fails here before a user copies it.
"""

import inspect
import re

import pandas as pd
import pytest

import kelvo_duckdb as kd
import kelvo_duckdb.semantics as semantics
from kelvo_duckdb.model import Model
from spatial import load_spatial

_BLOCK = re.compile(r"Example::\n\n((?:[ \t]+\S.*\n?|\n)+)")
_INLINE = re.compile(r"Example:\s+``(.+?)``", re.S)


def _example(doc):
    """The code of the first example in ``doc``, or None."""
    if not doc:
        return None
    block = _BLOCK.search(doc + "\n")
    if block:
        return inspect.cleandoc(block.group(1))
    inline = _INLINE.search(doc)
    return inline.group(1).replace("\n", " ") if inline else None


# A value (a type, a semiring) is documented by its class, a module by its own docstring.
PACKAGE_EXAMPLES = sorted(
    (name, code) for name in kd.__all__ if (code := _example(inspect.getdoc(getattr(kd, name)))) is not None
)
# The second import path re-exports the same objects, plus a few modules of its own.
_SEMANTICS_OWN = sorted(n for n in semantics.__all__ if getattr(semantics, n) is not getattr(kd, n, None))
PACKAGE_EXAMPLES += sorted(
    ("semantics." + name, code)
    for name in _SEMANTICS_OWN
    if (code := _example(inspect.getdoc(getattr(semantics, name)))) is not None
)
# Examples of the model's methods that are code as they stand (not "m.close(); ..." sketches).
MODEL_EXAMPLES = sorted(
    (name, code)
    for name in dir(Model)
    if not name.startswith("_")
    and (code := _example(inspect.getdoc(inspect.getattr_static(Model, name)))) is not None
    and "..." not in code
    and name not in ("close", "closed", "con")
)


def _world():
    """The names the reference's examples use, over a few rows of data."""
    from kelvo_duckdb import Date, Float, Integer, String

    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    for reading in (
        f"{Person} has {String:name}",
        f"{Person} has {Integer:age}",
        f"{Person} lives in {String:city}",
        f"{Person} has {Float:score}",
        f"{Person} has {Float:a}",
        f"{Person} has {Float:b}",
        f"{Person} has {String:code}",
        f"{Person} was born on {Date:born}",
    ):
        m.Property(reading)
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    Company = m.Concept("Company", identify_by={"name": String})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:name}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} belongs to {Customer:customer}")
    knows = m.Relationship(f"{Person} knows {Person:peer}")
    reaches = m.Relationship(f"{Person} reaches {Person:other}")
    links = m.Relationship(f"{Person} links to {Person:target}")
    likes = m.Relationship(f"{Person} likes {Product}")

    people = [
        (1, "Ann", 34, "Oslo", 7.5, 1.0, 2.0, "12", "1991-03-02"),
        (2, "Bob", 17, "Oslo", 5.0, 4.0, 3.0, "x", "2008-11-20"),
        (3, "Cid", 70, "Rome", 9.0, 2.5, 2.5, "7", "1955-07-14"),
        (4, "Dee", 41, "Rome", 6.5, 0.5, 8.0, "3.5", "1984-01-30"),
    ]
    # One define for every fact: each define call pays for a look at the database, which here would
    # cost more than the example the world is built for.
    m.define(
        *[Person.new(id=i, name=n, age=a, city=c, score=s, a=x, b=y, code=k, born=d)
          for i, n, a, c, s, x, y, k, d in people],
        Product.new(sku="p1", price=9.5), Product.new(sku="p2", price=3.0),
        Company.new(name="Acme"),
        Customer.new(id=1, name="Ann"), Customer.new(id=2, name="Bob"),
        Order.new(id=10, total=20.0, customer=Customer.lookup(id=1)),
        Order.new(id=11, total=5.0, customer=Customer.lookup(id=1)),
        Order.new(id=12, total=7.5, customer=Customer.lookup(id=2)),
        *[knows(Person.lookup(id=s), Person.lookup(id=d)) for s, d in ((1, 2), (2, 3), (3, 4))],
        likes(Person.lookup(id=1), Product.lookup(sku="p1")),
    )

    p, q, x = Person.ref(), Product.ref(), Product.ref()
    a, b = Person.ref(), Person.ref()
    world = {name: getattr(kd, name) for name in kd.__all__}
    world.update(
        m=m, Model=Model, pd=pd, json=__import__("json"),
        Person=Person, Product=Product, Company=Company, Customer=Customer, Order=Order,
        knows=knows, reaches=reaches, links=links, likes=likes,
        p=p, q=q, x=x, a=a, b=b, c=Customer.ref(), o=Order.ref(),
        q1=m.where(p.age < 18).select(p.id), q2=m.where(p.age > 30).select(p.id),
        df=pd.DataFrame({"id": [5, 6], "age": [28, 52]}),
    )
    m.con.execute("CREATE TABLE raw_people AS SELECT * FROM (VALUES (7, 22), (8, 61)) t(id, age)")
    return world


def _spatial_loads(m):
    try:
        return load_spatial(m.con)
    except Exception:
        return False


def _run(code):
    world = _world()
    if "geometry_module" in code and not _spatial_loads(world["m"]):
        world["m"].con.close()
        pytest.skip("DuckDB's spatial extension is not installed here")
    try:
        exec(compile(code, "<example>", "exec"), world)
    finally:
        world["m"].con.close()


@pytest.mark.parametrize("name,code", PACKAGE_EXAMPLES, ids=[n for n, _ in PACKAGE_EXAMPLES])
def test_the_example_of_every_package_name_runs(name, code):
    _run(code)


@pytest.mark.parametrize("name,code", MODEL_EXAMPLES, ids=[n for n, _ in MODEL_EXAMPLES])
def test_the_example_of_every_model_method_runs(name, code):
    _run(code)


@pytest.mark.parametrize("package", [kd, semantics], ids=["kelvo_duckdb", "semantics"])
def test_every_package_name_has_an_example(package):
    assert [n for n in package.__all__ if _example(inspect.getdoc(getattr(package, n))) is None] == []
