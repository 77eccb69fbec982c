"""Requirements: conditions the data must meet, checked before every query."""

import pandas as pd

from kelvo_duckdb import Float, Model, String, aggregates as agg
from kelvo_duckdb.model_requirements import RequirementViolation

m = Model()
Product = m.Concept("Product", identify_by={"sku": String})
m.Property(f"{Product} has {Float:price}")
m.Property(f"{Product} has {String:category}")
products = pd.DataFrame({"sku": ["a", "b", "c", "d"], "price": [9.5, -1.0, 4.0, -3.0],
                         "category": ["toys", "toys", "books", "books"]})
rows = m.data(products)
m.define(Product.new(sku=rows.sku, price=rows.price, category=rows.category))

# A requirement holds for EVERY entity its variables range over, whichever way it is
# written: with the concept's own members (Product.price) or with a reference (Product.ref()).
m.require(Product.price > -10, name="price_above_minus_ten")
m.check_requirements()                         # every price is above -10: met
p = Product.ref()
print("met:", sorted(m.where(p.price > -10).select(p.sku).to_df().sku))

m.require(p.price >= 0, name="price_not_negative")
try:
    m.check_requirements()                     # every query checks too, before it runs
    raise SystemExit("the requirement should have failed")
except RequirementViolation as err:
    print(err)                                 # Requirement 'price_not_negative' violated
    print(err.violations.to_string(index=False))
    bad = products[~(products.price >= 0)]
    assert err.count == len(bad) and sorted(err.violations.sku) == sorted(bad.sku)

# Fix the data with a write of your own: the next check reads it.
m.con.execute("UPDATE product SET price = 0 WHERE price < 0")
m.check_requirements()

# An aggregate requirement holds per group: its violations are the groups, with the aggregate's value.
m.require(agg.sum(p.price).per(p.category) <= 5, name="category_total_at_most_5")
try:
    m.check_requirements()
    raise SystemExit("the requirement should have failed")
except RequirementViolation as err:
    print(err.violations.to_string(index=False))
    totals = products.assign(price=products.price.clip(lower=0)).groupby("category").price.sum()
    over = totals[~(totals <= 5)]
    assert err.count == len(over)
    assert dict(err.violations.values.tolist()) == over.to_dict()
