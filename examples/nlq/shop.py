"""A small shop to ask questions about from the command line, with a scripted text generator.

From this directory, after ``pip install -e .``::

    python -m kelvo_duckdb.nlq ask "How many orders?" --model shop:model --generate-fn shop:scripted --format table

``scripted`` stands in for a language model: it answers every prompt with the
same program, so the example runs without a network connection or an API key.
Leave out ``--generate-fn`` to ask Anthropic's service instead (the question
and the model's schema are then sent to it).
"""

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Float, Integer, String


def declare(m):
    """The shop's concepts: customers and the orders they placed."""
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    return Customer, Order


def build(model):
    """Declare the shop on ``model`` and fill it: three customers, five orders."""
    Customer, Order = declare(model)
    model.define(
        Customer.new(id=1, name="Ann"),
        Customer.new(id=2, name="Bo"),
        Customer.new(id=3, name="Cy"),
        *[Order.new(id=i, total=t, customer=Customer.new(id=c)) for i, t, c in
          [(1, 10.0, 1), (2, 12.5, 1), (3, 7.0, 2), (4, 30.0, 2), (5, 4.5, 1)]]
    )
    return model


def rebuild(con):
    """The model over an existing database connection (the isolated worker calls this)."""
    m = Model("shop", connection=con)
    declare(m)
    return m


model = build(Model("shop"))

_PROGRAM = """```python
o = Order.ref()
result = select(count(o).alias("orders")).to_dict()
```"""


def scripted(prompt):
    """A stand-in text generator: always the program that counts the orders."""
    return _PROGRAM
