"""Declare concepts, load them from a DataFrame and literals, and ask questions."""

import pandas as pd

from kelvo_duckdb import Float, Integer, Model, String, aggregates as agg

m = Model()
Customer = m.Concept("Customer", identify_by={"id": Integer})
Order = m.Concept("Order", identify_by={"no": Integer})
m.Property(f"{Customer} has {String:name}")
m.Property(f"{Customer} lives in {String:city}")
m.Property(f"{Order} has {Float:total}")
m.Property(f"{Order} placed by {Customer:customer}")

customers = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bo", "Cy"], "city": ["Oslo", "Rome", "Oslo"]})
rows = m.data(customers)                       # the frame's columns stand for its rows' values
m.define(Customer.new(id=rows.id, name=rows.name, city=rows.city))
m.define(
    Order.new(no=10, total=25.0, customer=Customer.lookup(id=1)),
    Order.new(no=11, total=40.0, customer=Customer.lookup(id=1)),
    Order.new(no=12, total=15.5, customer=Customer.lookup(id=3)),
)

c, o = Customer.ref(), Order.ref()
revenue = (
    m.where(o.customer == c)
    .select(c.city, agg.sum(o.total).per(c.city).alias("revenue"))
    .to_df()
    .sort_values("city")
    .reset_index(drop=True)
)
print(revenue.to_string(index=False))

# The same answer in plain SQL over the model's tables.
expected = m.con.execute(
    'SELECT c.city, sum(o.total) AS revenue FROM "order" o JOIN customer c ON o.customer_id = c.id '
    "GROUP BY c.city ORDER BY c.city"
).fetchdf()
assert revenue.values.tolist() == expected.values.tolist()
print(m.where(c.city == "Oslo").select(c.name).to_sql())

# A concept defined by a query: its entities are the query's rows, its properties the selected names, and
# it follows the data: the order written after the definition is in the answer.
Buyer = m.Concept("Buyer")
m.define(Buyer, m.where(o.customer == c).select(c.name.alias("name"), agg.sum(o.total).per(c).alias("spent")))
m.define(Order.new(no=13, total=30.0, customer=Customer.lookup(id=2)))
b = Buyer.ref()
big = m.where(b.spent > 20).select(b.name, b.spent).to_df().sort_values("name")
print(big.to_string(index=False))
assert big.values.tolist() == m.con.execute(
    'SELECT c.name, sum(o.total) FROM "order" o JOIN customer c ON o.customer_id = c.id '
    "GROUP BY c.id, c.name HAVING sum(o.total) > 20 ORDER BY c.name"
).fetchdf().values.tolist()

# The same language under the nested import path: the very same objects, so the two paths mix freely.
from kelvo_duckdb.semantics import Model as NestedModel
from kelvo_duckdb.semantics.reasoners.graph import Graph as NestedGraph
from kelvo_duckdb.reasoners.graph import Graph

assert NestedModel is Model and NestedGraph is Graph
