"""Module-level model builders for the question-answering tests: the isolated worker imports them by name."""

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Float, Integer, String

CUSTOMERS = [(1, "Ann"), (2, "Bo"), (3, "Cy")]
ORDERS = [(1, 10.0, 1), (2, 12.5, 1), (3, 7.0, 2), (4, 30.0, 2), (5, 4.5, 1)]


def declare(m):
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    return Customer, Order


def fill(m):
    """Write the rows straight into the tables, so the tests' oracle is plain SQL over known data."""
    declare(m)
    m.con.execute("INSERT INTO customer (id, name) VALUES " + ", ".join("(%d, '%s')" % c for c in CUSTOMERS))
    m.con.execute('INSERT INTO "order" (id, total, customer_id) VALUES ' + ", ".join("(%d, %r, %d)" % o for o in ORDERS))
    return m


def rebuild(con):
    m = Model("nlq_shop", connection=con)
    declare(m)
    return m


def importing(prompt):
    """A text generator that always answers with a program the sandbox refuses."""
    return "import os\nresult = os.listdir('.')"
