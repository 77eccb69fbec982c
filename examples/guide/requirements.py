"""Requirements: conditions the data must meet, checked before every query."""

import pandas as pd

from kelvo_duckdb import Float, Model, String
from kelvo_duckdb.model_requirements import RequirementViolation

m = Model()
Product = m.Concept("Product", identify_by={"sku": String})
m.Property(f"{Product} has {Float:price}")
m.Property(f"{Product} has {String:category}")
products = pd.DataFrame({"sku": ["a", "b", "c", "d"], "price": [9.5, -1.0, 4.0, -3.0],
                         "category": ["toys", "toys", "books", "books"]})
rows = m.data(products)
m.define(Product.new(sku=rows.sku, price=rows.price, category=rows.category))

# Written with a reference (Product.ref()), the variable is existential: it is met
# as soon as SOME product satisfies it.
p = Product.ref()
m.require(p.price > 5, name="something_costs_more_than_5")
m.check_requirements()                         # product "a" costs 9.5: met
print("met:", m.where(p.price > 5).select(p.sku).to_df().sku.tolist())

# Written with the concept's own members, a requirement holds for EVERY entity of the concept.
m.require(Product.price >= 0, name="price_not_negative")
try:
    m.check_requirements()                     # every query checks too, before it runs
    raise SystemExit("the requirement should have failed")
except RequirementViolation as err:
    print(err)                                 # Requirement 'price_not_negative' violated
    print(err.violations.to_string(index=False))
    bad = products[~(products.price >= 0)]
    assert err.count == len(bad) and sorted(err.violations.sku) == sorted(bad.sku)
