"""Join shapes of the compiler against hand-written SQL on the quickstart shop.

    python bench/bench_join_shapes.py [--scale 100000] [--repeats 5]

``--scale`` customers (one in 50 a VIP, stored in the subtype's table), 4 orders each (one in 20 without a
customer), 3 order lines per order, one product per 10 customers. For each shape the compiled statement and
a hand-written one for the same rows run as bare statements on the same connection, alternately, and the
median of ``--repeats`` runs of each is printed with their ratio; the answers are compared first. The
shapes:

- nested negation: orders with no expensive product (an existence test over a bridge);
- removable foreign-key join: orders that have a customer, the customer read only for its key (the hand
  SQL is ``WHERE customer_id IS NOT NULL``); also through ``to_df()``, whose compile checks the key;
- look-up by the text of a composite identity (hand SQL compares the fields);
- two variables equal as entities of a composite identity.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402

REGIONS = ["north", "south", "east", "west", "centre", "coast", "hills", "islands"]


def _quickstart():
    spec = importlib.util.spec_from_file_location("quickstart_example", os.path.join(ROOT, "examples", "quickstart.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build(scale, seed=7):
    rng = np.random.default_rng(seed)
    m = Model(":memory:")
    shop = _quickstart().build_shop(m)
    Customer, Vip, Order, Product = shop["Customer"], shop["VipCustomer"], shop["Order"], shop["Product"]
    n_products = max(100, scale // 10)
    number = np.arange(scale, dtype=np.int64)
    region = np.array(REGIONS, dtype=object)[number % len(REGIONS)]
    vip = number % 50 == 0
    plain = pd.DataFrame({"region": region[~vip], "number": number[~vip], "name": [f"c{i}" for i in number[~vip]]})
    vips = pd.DataFrame({"region": region[vip], "number": number[vip], "name": [f"v{i}" for i in number[vip]],
                         "tier": np.ones(int(vip.sum()), dtype=np.int64)})
    c = m.data(plain)
    m.define(Customer.new(region=c.region, number=c.number, name=c.name))
    v = m.data(vips)
    m.define(Vip.new(region=v.region, number=v.number, name=v.name, tier=v.tier))
    p = m.data(pd.DataFrame({"sku": [f"p{i}" for i in range(n_products)], "title": "t",
                             "price": np.round(rng.uniform(1, 200, n_products), 2)}))
    m.define(Product.new(sku=p.sku, title=p.title, price=p.price))
    n_orders = 4 * scale
    buyer = rng.integers(0, scale, n_orders)
    has = rng.random(n_orders) >= 0.05
    orders = pd.DataFrame({"id": np.arange(n_orders, dtype=np.int64), "region": region[buyer], "number": buyer,
                           "total": np.round(rng.uniform(1, 500, n_orders), 2)})
    o = m.data(orders[has])
    m.define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))
    o2 = m.data(orders[~has][["id", "total"]])
    m.define(Order.new(id=o2.id, total=o2.total))
    ids = np.repeat(np.arange(n_orders, dtype=np.int64), 3)
    skus = (ids * 7 + np.tile(np.arange(3), n_orders) * 13) % n_products
    m.con.register("bench_lines", pd.DataFrame({"o": ids, "s": [f"p{i}" for i in skus]}))
    m.con.execute("INSERT INTO order_line SELECT o, s FROM bench_lines")
    m.con.unregister("bench_lines")
    return m, shop


def shapes(m, shop, scale):
    Customer, Vip, Order, Product = shop["Customer"], shop["VipCustomer"], shop["Order"], shop["Product"]
    o, p, c, v = Order.ref(), Product.ref(), Customer.ref(), Vip.ref()
    key = scale // 2 + 1
    text = f"{REGIONS[key % len(REGIONS)]}_{key}"
    both = "SELECT name, region, number FROM customer UNION ALL SELECT name, region, number FROM vipcustomer"
    return [
        ("nested negation", m.where(agg.not_exists(p).where(shop["contains"](o, p), p.price > 190)).select(o.id, o.total),
         'SELECT o.id, o.total FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM order_line l JOIN product p '
         "ON p.sku = l.product_sku WHERE l.order_id = o.id AND p.price > 190)"),
        ("removable fk join", m.where(o.customer == c).select(o.id, o.total),
         'SELECT id, total FROM "order" WHERE customer_id IS NOT NULL'),
        ("composite-key look-up", m.where(c.id == text).select(c.name),
         f"SELECT name FROM ({both}) WHERE region = '{REGIONS[key % len(REGIONS)]}' AND number = {key}"),
        ("composite-key join", m.where(c == v).select(c.name, v.tier),
         "SELECT c.name, v.tier FROM (SELECT region, number, name FROM customer UNION ALL SELECT region, number, "
         "name FROM vipcustomer) c JOIN vipcustomer v USING (region, number)"),
    ]


def _rows(rows):
    return sorted(rows, key=repr)


def median_pair(con, first, second, repeats):
    a, b = [], []
    for _ in range(repeats):
        for sql, out in ((first, a), (second, b)):
            start = time.perf_counter()
            con.execute(sql).fetchall()
            out.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    start = time.perf_counter()
    m, shop = build(args.scale)
    print(f"shop of {args.scale} customers built in {time.perf_counter() - start:.1f} s")
    con = m.con
    print(f"{'shape':24s} {'compiled':>10s} {'hand':>10s} {'ratio':>6s}")
    for name, query, hand in shapes(m, shop, args.scale):
        sql = query.to_sql()
        if _rows(con.execute(sql).fetchall()) != _rows(con.execute(hand).fetchall()):
            raise SystemExit(f"{name}: the compiled answer differs from the hand-written one")
        ours, base = median_pair(con, sql, hand, args.repeats)
        print(f"{name:24s} {ours * 1000:8.1f}ms {base * 1000:8.1f}ms {ours / base:6.2f}")
        if name == "removable fk join":
            times = []
            for _ in range(args.repeats):
                t0 = time.perf_counter()
                query.to_df()
                times.append(time.perf_counter() - t0)
            con.execute("SET sovra_no_asserted_key_elimination=true")
            kept = query.to_sql()
            con.execute("SET sovra_no_asserted_key_elimination=false")
            joined, _ = median_pair(con, kept, hand, args.repeats)
            print(f"{'':24s} to_df() {statistics.median(times) * 1000:.1f}ms (compile checks the key each time); "
                  f"join kept {joined * 1000:.1f}ms")


if __name__ == "__main__":
    main()
