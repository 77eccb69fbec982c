"""Shops identified by a city and a number (a text with a quote, one with two spaces) and sales identified by
a number, each with an amount and, all but one, a shop: the world of the tests of entities looked up."""

import warnings

from kelvo_duckdb import Integer, Model, String

SHOPS = [("O'Hare", 1, "north"), ("O'Hare", 2, "south"), ("a  b", 1, None)]
# sid: (shop key or None, amount); sale 5 has no shop.
SALES = {1: (("O'Hare", 1), 10), 2: (("O'Hare", 2), 20), 3: (("a  b", 1), 30), 4: (("O'Hare", 1), 40),
         5: (None, 50)}


def shop_sales_model(name):
    """(model, Shop, Sale): the shops and sales stored; a sale also has an Integer ``marked`` no sale holds."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Shop = m.Concept("Shop", identify_by={"city": String, "no": Integer})
    m.Property(f"{Shop} has {String:sign}")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} has {Integer:amount}")
    m.Property(f"{Sale} refers {Shop:shop}")
    m.Property(f"{Sale} has {Integer:marked}")
    m.define(*[Shop.new(city=c, no=n, **({} if s is None else {"sign": s})) for c, n, s in SHOPS])
    m.define(*[Sale.new(sid=k, amount=a, **({} if h is None else {"shop": Shop.lookup(city=h[0], no=h[1])}))
               for k, (h, a) in SALES.items()])
    return m, Shop, Sale


def sales_where(con, where):
    """The sales the SQL condition over a sale ``s`` and its shop ``h`` (left-joined) keeps."""
    rows = con.execute(f"SELECT s.sid FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id WHERE {where}")
    return sorted(r[0] for r in rows.fetchall())
