"""A first model: a small shop declared, loaded and queried with kelvo_duckdb.

Run it from a checkout after ``pip install -e .``::

    python examples/quickstart.py

Everything happens in an in-memory DuckDB database; each answer is printed
as a pandas DataFrame, and one query is also shown as the SQL it compiles to.
"""

import pandas as pd

from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.semantic_helpers import not_, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String


def build_shop(model):
    """Declare the shop's concepts, properties and relationships on ``model``."""
    m = model
    Supplier = m.Concept("Supplier", identify_by={"code": String})
    Product = m.Concept("Product", identify_by={"sku": String})
    # A customer is identified by two fields together: its region and its number there.
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    VipCustomer = m.Concept("VipCustomer", extends=[Customer])
    Order = m.Concept("Order", identify_by={"id": Integer})

    m.Property(f"{Supplier} has {String:name}")
    m.Property(f"{Product} has {String:title}")
    m.Property(f"{Product} has {Float:price}")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{VipCustomer} has {Integer:tier}")
    m.Property(f"{Order} has {Float:total}")
    # Many orders to one customer: a foreign-key column on the order table.
    m.Property(f"{Order} placed by {Customer:customer}")

    # Many-to-many: a bridge table the model names itself ...
    likes = m.Relationship(f"{Customer} likes {Product}")
    # ... and one stored in a table we name ourselves.
    contains = m.Relationship(
        f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "product_sku")
    )
    # A product carries any number of tags (a relationship to plain values).
    tagged = m.Relationship(f"{Product} is tagged {String:tag}")
    # A supplier supplies a product at a cost (a relationship that carries a value).
    supplies = m.Relationship(f"{Supplier} supplies {Product} at {Float:cost}")
    return {
        "Supplier": Supplier, "Product": Product, "Customer": Customer, "VipCustomer": VipCustomer,
        "Order": Order, "likes": likes, "contains": contains, "tagged": tagged, "supplies": supplies,
    }


PRODUCTS = pd.DataFrame(
    {
        "sku": ["p1", "p2", "p3", "p4", "p5"],
        "title": ["Pen", "Pad", "Ink", "Desk", "Lamp"],
        "price": [1.5, 3.0, 7.25, 120.0, 35.0],
    }
)

ORDERS = pd.DataFrame(
    {
        "id": [10, 11, 12, 13],
        "region": ["north", "north", "east", "north"],
        "number": [1, 1, 1, 2],
        "total": [4.5, 120.0, 8.75, 36.5],
    }
)

ORDER_LINES = pd.DataFrame(
    {"order_id": [10, 10, 11, 12, 12, 13, 13], "sku": ["p1", "p2", "p4", "p1", "p3", "p5", "p1"]}
)


def load_shop(model, shop):
    """Load the shop's facts: some from literals, the rest from DataFrames."""
    m = model
    Supplier, Product, Customer, VipCustomer, Order = (
        shop["Supplier"], shop["Product"], shop["Customer"], shop["VipCustomer"], shop["Order"]
    )
    likes, contains, tagged, supplies = shop["likes"], shop["contains"], shop["tagged"], shop["supplies"]

    # Literals.
    m.define(Supplier.new(code="S1", name="Acme"), Supplier.new(code="S2", name="Globex"))
    m.define(
        Customer.new(region="north", number=1, name="Ann"),
        Customer.new(region="north", number=2, name="Cy"),
        Customer.new(region="east", number=1, name="Dee"),
    )
    m.define(VipCustomer.new(region="south", number=1, name="Bob", tier=3))

    # DataFrames: one row per entity, fields taken from the frame's columns.
    products = m.data(PRODUCTS)
    m.define(Product.new(sku=products.sku, title=products.title, price=products.price))
    orders = m.data(ORDERS)
    m.define(
        Order.new(
            id=orders.id,
            total=orders.total,
            customer=Customer.lookup(region=orders.region, number=orders.number),
        )
    )
    lines = m.data(ORDER_LINES)
    m.define(contains(Order.lookup(id=lines.order_id), Product.lookup(sku=lines.sku)))

    # Relationship facts one at a time.
    m.define(likes(Customer.lookup(region="north", number=1), Product.lookup(sku="p2")))
    m.define(likes(Customer.lookup(region="north", number=1), Product.lookup(sku="p4")))
    m.define(likes(Customer.lookup(region="east", number=1), Product.lookup(sku="p2")))
    m.define(likes(VipCustomer.lookup(region="south", number=1), Product.lookup(sku="p5")))
    for sku, tag in [("p1", "office"), ("p2", "office"), ("p3", "office"), ("p4", "furniture"), ("p5", "furniture")]:
        m.define(tagged(Product.lookup(sku=sku), tag))
    for code, sku, cost in [("S1", "p1", 0.9), ("S1", "p2", 1.8), ("S2", "p2", 1.8), ("S2", "p4", 80.0)]:
        m.define(supplies(Supplier.lookup(code=code), Product.lookup(sku=sku), cost))


def ask(model, shop):
    """The shop's questions, as (title, query) pairs in the order they are printed."""
    m = model
    Product, Customer, VipCustomer, Order, Supplier = (
        shop["Product"], shop["Customer"], shop["VipCustomer"], shop["Order"], shop["Supplier"]
    )
    likes, contains, supplies = shop["likes"], shop["contains"], shop["supplies"]
    p, c, o, s, v = Product.ref(), Customer.ref(), Order.ref(), Supplier.ref(), VipCustomer.ref()

    # Optional variables keep rows without a match; use fresh references for them,
    # since .optional() marks the reference itself.
    c_any, p_any = Customer.ref(), Product.ref().optional()
    c_ann = Customer.ref()

    return [
        ("Products over 5.00", m.where(p.price > 5).select(p.sku, p.title, p.price)),
        ("Orders with the customer who placed them (foreign key)",
         m.where(o.customer == c).select(o.id, c.name, c.region, o.total)),
        ("What is in order 12 (bridge table)",
         m.where(o.id == 12, contains(o, p)).select(p.sku, p.title)),
        ("Every customer with the products they like, if any (optional)",
         m.where(likes(c_any, p_any).optional()).select(c_any.name, p_any.title)),
        ("Products Ann does not like (negation)",
         m.where(c_ann.name == "Ann", not_(likes(c_ann, p))).select(p.sku, p.title)),
        ("VIP customers (a subtype of Customer)", m.select(v.name, v.region, v.tier)),
        ("Products tagged office (a value relationship)", m.where(p.tag == "office").select(p.sku, p.title)),
        ("Who supplies what at 1.80 (a weighted relationship)",
         m.where(supplies(s, p, 1.8)).select(s.name, p.sku)),
        ("Revenue per region (aggregate per group)",
         m.where(o.customer == c).select(c.region, agg.sum(o.total).per(c.region).alias("revenue"),
                                         agg.count(o).per(c.region).alias("orders"))),
        ("Products ranked by price", m.select(p.title, p.price, agg.rank(agg.desc(p.price)).alias("rank"))),
        ("The two most expensive products (top-k)", m.where(agg.top(2, p.price)).select(p.title, p.price)),
        ("Skus tagged furniture or liked by someone (union)",
         union(m.where(p.tag == "furniture").select(p.sku), m.where(likes(c, p)).select(p.sku))),
    ]


def main():
    m = Model("quickstart")
    shop = build_shop(m)
    load_shop(m, shop)
    pd.set_option("display.width", 120)
    for title, query in ask(m, shop):
        df = query.to_df()
        # Rows come in no particular order; sort them for reading (ranks by rank).
        sort_by = ["rank"] if "rank" in df.columns else list(df.columns)
        print("\n== " + title)
        print(df.sort_values(sort_by).to_string(index=False))

    p = shop["Product"].ref()
    print("\n== The SQL of 'Products over 5.00'")
    print(m.where(p.price > 5).select(p.sku, p.title, p.price).to_sql())
    m.con.close()


if __name__ == "__main__":
    main()
