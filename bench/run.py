"""The main-road benchmark: a generated shop at chosen scales, measured in one run.

    python bench/run.py --scale 10000,100000,1000000 [--repeats 5]

``--scale`` is the number of customers (several, comma-separated, run one
after the other); the rest of the shop grows with it (4 orders and 12 order
lines per customer, one product per 10 customers, ...). The shop is the one
of ``examples/quickstart.py``. Every figure is a ratio of two timings taken in
this run, on this machine: CPU time of the process (DuckDB's threads
included), medians of ``--repeats`` runs with the two sides interleaved
(``--load-repeats`` rounds of loading, each into a fresh model and a fresh
DuckDB database; ``--loads-only`` stops after the loading table).

- loading: the model's bulk loading (``data`` of a DataFrame, then ``define``
  of entities, foreign keys and bridge rows from it) against DuckDB's own
  ``INSERT ... SELECT`` of the same rows from the same frame (registered and
  scanned, as DuckDB reads any DataFrame) into a table of the same shape,
  with the same look-up joins (customer by region and number, order by id,
  product by sku);
- compiled against hand-written: the SQL a query compiles to against SQL
  written by hand for the same answer (join-heavy, aggregate, window, top-k,
  point look-up, nested negation, a foreign-key join the answer does not read,
  composite-key look-up, a large text result), both run as bare statements;
  the answers are compared first;
- overhead: ``to_df()`` with a cached plan against running its compiled
  statement directly on the DuckDB connection, with the difference per query;
- large results: ``to_df()`` of every customer (text columns) against
  ``con.execute(sql).df()`` and against fetching the same statement through
  Arrow and converting that to pandas;
- fixed cost: ``to_df()`` on the example's own tiny shop against its bare
  statement, beside a bare ``SELECT 1`` (DuckDB on one thread there).

``--overlap N`` stores every N-th customer in the VIP table as well before the queries (an entity
classified into a subtype later), the hand-written statements then reading each such customer once.
``--staff N`` (with ``--overlap``) declares a second subtype of customers whose table holds every N-th
customer as well, some of them VIP customers too (keys in three tables), the hand-written statements reading
each key once. ``--no-fixed-cost`` leaves out the tiny shop's table.

With several scales a last table shows how each query's time grows with size.
A statement that runs longer than ``--timeout`` seconds is interrupted and
reported as such.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import os
import statistics
import sys
import threading
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402

REGIONS = ["north", "south", "east", "west", "centre", "coast", "hills", "islands"]
TAGS = ["office", "home", "garden", "kitchen", "tools", "toys", "books", "music", "sport", "paper", "ink", "desk"]


def _load_example():
    spec = importlib.util.spec_from_file_location("quickstart_example", os.path.join(ROOT, "examples", "quickstart.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# -- data -------------------------------------------------------------------


def generate(scale, seed=7):
    """DataFrames of the shop at ``scale`` customers."""
    rng = np.random.default_rng(seed)
    n_products = max(100, scale // 10)
    n_suppliers = max(10, scale // 100)
    n_orders = 4 * scale
    customers = pd.DataFrame(
        {
            "region": np.array(REGIONS, dtype=object)[np.arange(scale) % len(REGIONS)],
            "number": np.arange(scale, dtype=np.int64),
            "name": pd.Series(["c" + str(i) for i in range(scale)], dtype=object),
        }
    )
    products = pd.DataFrame(
        {
            "sku": pd.Series(["p" + str(i) for i in range(n_products)], dtype=object),
            "title": pd.Series(["item " + str(i) for i in range(n_products)], dtype=object),
            "price": np.round(rng.uniform(1, 200, n_products), 2),
        }
    )
    suppliers = pd.DataFrame(
        {
            "code": pd.Series(["s" + str(i) for i in range(n_suppliers)], dtype=object),
            "name": pd.Series(["supplier " + str(i) for i in range(n_suppliers)], dtype=object),
        }
    )
    buyer = rng.integers(0, scale, n_orders)
    orders = pd.DataFrame(
        {
            "id": np.arange(n_orders, dtype=np.int64),
            "region": customers["region"].to_numpy()[buyer],
            "number": buyer.astype(np.int64),
            "total": np.round(rng.uniform(1, 500, n_orders), 2),
        }
    )
    order_ids = np.repeat(np.arange(n_orders, dtype=np.int64), 3)
    step = np.tile(np.arange(3), n_orders)
    line_products = (order_ids * 7 + step * 13) % n_products
    lines = pd.DataFrame(
        {"order_id": order_ids, "sku": pd.Series(products["sku"].to_numpy()[line_products], dtype=object)}
    )
    likers = np.repeat(np.arange(scale), 2)
    liked = (likers * 3 + np.tile(np.arange(2), scale) * 17) % n_products
    likes = pd.DataFrame(
        {
            "region": customers["region"].to_numpy()[likers],
            "number": likers.astype(np.int64),
            "sku": pd.Series(products["sku"].to_numpy()[liked], dtype=object),
        }
    )
    tagged = pd.DataFrame(
        {
            "sku": pd.Series(np.repeat(products["sku"].to_numpy(), 2), dtype=object),
            "tag": pd.Series(
                [TAGS[(i * 5 + k) % len(TAGS)] for i in range(n_products) for k in (0, 1)], dtype=object
            ),
        }
    )
    supplies = pd.DataFrame(
        {
            "code": pd.Series(
                [suppliers["code"][(i + k * 3) % n_suppliers] for i in range(n_products) for k in (0, 1)], dtype=object
            ),
            "sku": pd.Series(np.repeat(products["sku"].to_numpy(), 2), dtype=object),
            "cost": np.round(rng.uniform(0.5, 100, 2 * n_products), 2),
        }
    )
    return {
        "customers": customers, "products": products, "suppliers": suppliers, "orders": orders,
        "lines": lines, "likes": likes, "tagged": tagged, "supplies": supplies,
    }


# -- timing -----------------------------------------------------------------


_clock = time.process_time


def _median_pair(first, second, repeats):
    """Medians of two callables' CPU times, run alternately ``repeats`` times each."""
    a, b = [], []
    for _ in range(repeats):
        start = _clock()
        first()
        a.append(_clock() - start)
        start = _clock()
        second()
        b.append(_clock() - start)
    return statistics.median(a), statistics.median(b)


def _median(fn, repeats):
    times = []
    for _ in range(repeats):
        start = _clock()
        fn()
        times.append(_clock() - start)
    return statistics.median(times)


class _Timeout(Exception):
    pass


def _within(con, seconds, fn):
    """``fn()``, with the connection's running statement interrupted after ``seconds``."""
    timer = threading.Timer(seconds, con.interrupt)
    timer.start()
    try:
        return fn()
    except Exception as exc:
        if "interrupt" in str(exc).lower():
            raise _Timeout() from None
        raise
    finally:
        timer.cancel()


def _rows(df):
    def norm(v):
        if v is None or (isinstance(v, float) and math.isnan(v)):
            return None
        if hasattr(v, "item"):
            v = v.item()
        # Nine significant digits: sums of millions of floats differ in the last bits with the order of adding.
        return float("%.9g" % v) if isinstance(v, float) else v

    return sorted((tuple(norm(v) for v in r) for r in df.itertuples(index=False)), key=repr)


# -- loading ----------------------------------------------------------------


def _timed(fn):
    start = _clock()
    fn()
    return _clock() - start


def load_model(data, shop_module, db_path):
    """A model with the whole shop loaded; the time of each timed load step."""
    m = Model("bench", db_path=db_path)
    shop = shop_module.build_shop(m)
    Customer, Product, Order, Supplier = shop["Customer"], shop["Product"], shop["Order"], shop["Supplier"]
    times = {}

    def define(*facts):
        m.define(*facts)
        m.flush_pending_rules()

    p = m.data(data["products"])
    define(Product.new(sku=p.sku, title=p.title, price=p.price))
    s = m.data(data["suppliers"])
    define(Supplier.new(code=s.code, name=s.name))

    # Each timed step copies its frame in (``m.data``) and defines from it: the
    # DuckDB side below reads the same frame and joins the same look-ups.
    def load_customers():
        c = m.data(data["customers"])
        define(Customer.new(region=c.region, number=c.number, name=c.name))

    def load_orders():
        o = m.data(data["orders"])
        define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))

    def load_lines():
        ln = m.data(data["lines"])
        define(shop["contains"](Order.lookup(id=ln.order_id), Product.lookup(sku=ln.sku)))

    times["entities (composite key)"] = _timed(load_customers)
    times["entities with a foreign key"] = _timed(load_orders)
    times["bridge rows"] = _timed(load_lines)
    lk = m.data(data["likes"])
    define(shop["likes"](Customer.lookup(region=lk.region, number=lk.number), Product.lookup(sku=lk.sku)))
    t = m.data(data["tagged"])
    define(shop["tagged"](Product.lookup(sku=t.sku), t.tag))
    sp = m.data(data["supplies"])
    define(shop["supplies"](Supplier.lookup(code=sp.code), Product.lookup(sku=sp.sku), sp.cost))
    return m, shop, times


def load_duckdb(data, ddl):
    """The same rows inserted by DuckDB itself into tables of the same shape; time per step.

    Each step reads its frame as DuckDB reads any DataFrame (registered, then
    scanned), as the model's ``data()`` does on its side.
    """
    con = duckdb.connect()
    for statement in ddl.values():
        con.execute(statement)
    con.register("products", data["products"])
    con.execute('INSERT INTO "product" (sku, title, price) SELECT sku, title, price FROM products')

    def insert(name, sql):
        def step():
            con.register(name, data[name])
            con.execute(sql)

        return step

    times = {
        "entities (composite key)": _timed(
            insert(
                "customers",
                'INSERT INTO "customer" (region, number, name) SELECT region, number, name FROM customers',
            )
        ),
        "entities with a foreign key": _timed(
            insert(
                "orders",
                'INSERT INTO "order" (id, total, customer_id) SELECT o.id, o.total, c.id FROM orders o '
                'JOIN "customer" c ON c.region = o.region AND c.number = o.number',
            )
        ),
        "bridge rows": _timed(
            insert(
                "lines",
                'INSERT INTO "order_line" (order_id, product_sku) SELECT o.id, p.sku FROM lines l '
                'JOIN "order" o ON o.id = l.order_id JOIN "product" p ON p.sku = l.sku',
            )
        ),
    }
    return con, times


def table_ddl(model, tables):
    out = {}
    for name in tables:
        row = model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [name]).fetchone()
        out[name] = row[0]
    return out


# -- queries ----------------------------------------------------------------

CUSTOMERS = "(SELECT id, region, name FROM customer UNION ALL SELECT id, region, name FROM vipcustomer)"
EVERY_CUSTOMER = "SELECT name, region, number FROM customer UNION ALL SELECT name, region, number FROM vipcustomer"
ONE_CUSTOMER = (
    "SELECT name FROM (SELECT region, number, name FROM customer UNION ALL "
    "SELECT region, number, name FROM vipcustomer) c WHERE region = 'north' AND number = 8"
)

# With --overlap the customers stored in both tables are one each, the VIP row's name first: by hand, the
# customer rows without a VIP row beside every VIP row with its customer row's name where it has none.
OVERLAP_ROWS = (
    "(SELECT id, region, number, name FROM customer c WHERE NOT EXISTS (SELECT 1 FROM vipcustomer v "
    "WHERE v.region = c.region AND v.number = c.number) UNION ALL SELECT v.id, v.region, v.number, "
    "coalesce(v.name, c.name) AS name FROM vipcustomer v LEFT JOIN customer c ON c.region = v.region "
    "AND c.number = v.number)"
)


# With --staff as well, a second subtype's table holds customers too, some of them also VIP customers: by
# hand, each key once (the customer rows held by neither subtype, every VIP row beside its staff and customer
# rows, every staff row without a VIP row beside its customer row), each name from the most specific table
# holding one (VIP before staff: subtypes are read in name order).
THREE_ROWS = (
    "(SELECT id, region, number, name FROM customer c WHERE NOT EXISTS (SELECT 1 FROM vipcustomer v "
    "WHERE v.region = c.region AND v.number = c.number) AND NOT EXISTS (SELECT 1 FROM staffcustomer s "
    "WHERE s.region = c.region AND s.number = c.number) "
    "UNION ALL SELECT v.id, v.region, v.number, coalesce(v.name, s.name, c.name) AS name FROM vipcustomer v "
    "LEFT JOIN staffcustomer s ON s.region = v.region AND s.number = v.number "
    "LEFT JOIN customer c ON c.region = v.region AND c.number = v.number "
    "UNION ALL SELECT s.id, s.region, s.number, coalesce(s.name, c.name) AS name FROM staffcustomer s "
    "LEFT JOIN customer c ON c.region = s.region AND c.number = s.number WHERE NOT EXISTS (SELECT 1 FROM "
    "vipcustomer v WHERE v.region = s.region AND v.number = s.number))"
)


def store_in_staff(m, shop, every):
    """A second subtype of customers; every ``every``-th customer (half-way between the VIP ones, and every
    third VIP one) gets a row in its table as well, a third of them with a name of their own."""
    m.Concept("StaffCustomer", extends=[shop["Customer"]])
    m.con.execute(
        "INSERT INTO staffcustomer (region, number, name) SELECT region, number, CASE WHEN number %% 3 = 0 "
        "THEN 'staff ' || name END FROM customer WHERE number %% %d = %d OR number %% %d = 0"
        % (every, every // 2, 3 * every)
    )


def store_twice(m, every):
    """Every ``every``-th customer gets a VIP row as well (half of them without a name of their own)."""
    m.con.execute(
        "INSERT INTO vipcustomer (region, number, name, tier) SELECT region, number, CASE WHEN number %% %d = 0 "
        "THEN NULL ELSE 'vip ' || name END, 1 FROM customer WHERE number %% %d = 0" % (2 * every, every)
    )


def queries(m, shop, overlap=False, staff=False):
    """(label, query, hand-written SQL) for the same answers; ``overlap``: some customers are in both tables;
    ``staff``: in three tables."""
    rows = THREE_ROWS if staff else OVERLAP_ROWS
    customers = rows if overlap else CUSTOMERS
    every_customer = "SELECT name, region, number FROM " + rows if overlap else EVERY_CUSTOMER
    one_customer = (
        "SELECT name FROM " + rows + " c WHERE region = 'north' AND number = 8" if overlap else ONE_CUSTOMER
    )
    Customer, Product, Order = shop["Customer"], shop["Product"], shop["Order"]
    contains = shop["contains"]
    c, p, o = Customer.ref(), Product.ref(), Order.ref()
    c2, o2 = Customer.ref(), Order.ref()
    c3, o3 = Customer.ref(), Order.ref()
    o4, c4 = Order.ref(), Customer.ref()
    p5 = Product.ref()
    o6, p6 = Order.ref(), Product.ref()
    o7, c7 = Order.ref(), Customer.ref()
    c8 = Customer.ref()
    c9 = Customer.ref()
    return [
        (
            "join-heavy (order, customer, bridge, product)",
            m.where(o.customer == c, contains(o, p), p.price > 190).select(o.id, c.name, p.title, o.total),
            f'SELECT o.id, c.name, p.title, o.total FROM "order" o JOIN {customers} c ON o.customer_id = c.id '
            "JOIN order_line l ON l.order_id = o.id JOIN product p ON p.sku = l.product_sku WHERE p.price > 190",
        ),
        (
            "aggregate (revenue and orders per region)",
            m.where(o2.customer == c2).select(
                c2.region, agg.sum(o2.total).per(c2.region).alias("revenue"), agg.count(o2).per(c2.region).alias("n")
            ),
            f'SELECT c.region, sum(o.total), count(*) FROM "order" o JOIN {customers} c ON o.customer_id = c.id '
            "GROUP BY c.region",
        ),
        (
            "window (rank of each order in its region)",
            m.where(o3.customer == c3).select(o3.id, agg.rank(agg.desc(o3.total)).per(c3.region).alias("r")),
            f'SELECT o.id, rank() OVER (PARTITION BY c.region ORDER BY o.total DESC) FROM "order" o '
            f"JOIN {customers} c ON o.customer_id = c.id",
        ),
        (
            "top-k (the 10 largest orders with their customer)",
            m.where(o4.customer == c4, agg.top(10, o4.total, agg.asc(o4.id))).select(o4.id, c4.name, o4.total),
            f'SELECT o.id, c.name, o.total FROM "order" o JOIN {customers} c ON o.customer_id = c.id '
            "ORDER BY o.total DESC, o.id ASC LIMIT 10",
        ),
        (
            "point look-up (one product)",
            m.where(p5.sku == "p7").select(p5.sku, p5.title, p5.price),
            "SELECT sku, title, price FROM product WHERE sku = 'p7'",
        ),
        (
            "nested negation (orders without a dear product)",
            m.where(agg.not_exists(p6).where(contains(o6, p6), p6.price > 190)).select(o6.id, o6.total),
            'SELECT o.id, o.total FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM order_line l '
            "JOIN product p ON p.sku = l.product_sku WHERE l.order_id = o.id AND p.price > 190)",
        ),
        (
            "foreign key the answer does not read",
            m.where(o7.customer == c7).select(o7.id, o7.total),
            'SELECT id, total FROM "order" WHERE customer_id IS NOT NULL',
        ),
        (
            "large text result (every customer)",
            m.select(c9.name, c9.region, c9.number),
            every_customer,
        ),
        (
            "composite-key look-up (one customer)",
            m.where(c8.region == "north", c8.number == 8).select(c8.name),
            one_customer,
        ),
    ]


# -- report -----------------------------------------------------------------


def _scales(text):
    try:
        values = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("--scale takes numbers of customers separated by commas, e.g. 10000,100000")
    if not values or min(values) < 10:
        raise argparse.ArgumentTypeError("--scale takes numbers of customers of at least 10, e.g. 10000,100000")
    return values


def run_scale(scale, args, shop_module):
    """Load the shop at ``scale`` and print its tables; the timings of each query, by label."""
    data = generate(scale)
    print(
        "\n=== scale %d: %s"
        % (scale, ", ".join("%s %d" % (name, len(df)) for name, df in data.items()))
    )
    start = time.perf_counter()
    m, shop, model_runs, duck_runs = None, None, [], []
    # Each round loads a fresh model and a fresh DuckDB database, one after the other;
    # the queries below run on the first round's model.
    for _ in range(args.load_repeats):
        model, built, model_times = load_model(data, shop_module, args.db if m is None else ":memory:")
        model_runs.append(model_times)
        ddl = table_ddl(model, ["product", "customer", "order", "order_line"])
        if m is None:
            m, shop = model, built
        else:
            model.con.close()
        con, duck_times = load_duckdb(data, ddl)
        con.close()
        duck_runs.append(duck_times)
    print("model built and loaded in %.1f s" % (time.perf_counter() - start))

    print(
        "\nLoading: model's data() and define() against DuckDB INSERT ... SELECT (CPU s, median of %d)"
        % args.load_repeats
    )
    print("  %-32s %10s %10s %8s" % ("", "model s", "duckdb s", "ratio"))
    for label in model_runs[0]:
        t = statistics.median(run[label] for run in model_runs)
        d = statistics.median(run[label] for run in duck_runs)
        print("  %-32s %10.3f %10.3f %8.2f" % (label, t, d, t / d))
    if args.loads_only:
        m.con.close()
        return {}

    raw = m.con._con
    out = {}
    print("\nQueries (CPU ms, median of %d; ratio > 1 means slower than the reference)" % args.repeats)
    print(
        "  %-48s %8s %9s %9s %7s %9s %7s %10s"
        % ("", "rows", "hand ms", "comp ms", "c/h", "to_df ms", "df/bare", "+ms/query")
    )
    large = None
    if args.overlap:
        store_twice(m, args.overlap)
        print("customers stored in both tables: %d" % m.con.execute(
            "SELECT count(*) FROM customer JOIN vipcustomer USING (region, number)").fetchone()[0])
    if args.staff:
        store_in_staff(m, shop, args.staff)
        print("customers also stored in the staff table: %d, of them also VIP: %d" % m.con.execute(
            "SELECT count(*), count(v.number) FROM staffcustomer s LEFT JOIN vipcustomer v USING (region, number)"
        ).fetchone())
    for label, query, hand_sql in queries(m, shop, overlap=bool(args.overlap), staff=bool(args.staff)):
        try:
            got = _within(raw, args.timeout, query.to_df)  # compiles and caches the plan
            want = _within(raw, args.timeout, lambda: raw.execute(hand_sql).df())
        except _Timeout:
            print("  %-48s  over %ds: interrupted" % (label, args.timeout))
            out[label] = None
            continue
        same = _rows(got) == _rows(want)
        compiled = query.to_sql()
        hand_t, comp_t = _median_pair(
            lambda: raw.execute(hand_sql).df(), lambda: raw.execute(compiled).df(), args.repeats
        )
        todf_t, bare_t = _median_pair(lambda: query.to_df(), lambda: raw.execute(compiled).df(), args.repeats)
        out[label] = (hand_t, comp_t)
        print(
            "  %-48s %8d %9.2f %9.2f %7.2f %9.2f %7.2f %10.2f%s"
            % (
                label, len(got), hand_t * 1e3, comp_t * 1e3, comp_t / hand_t, todf_t * 1e3, todf_t / bare_t,
                (todf_t - bare_t) * 1e3, "" if same else "   ANSWERS DIFFER",
            )
        )
        if label.startswith("large text result"):
            large = (query, compiled, len(got))

    if large is not None:
        query, compiled, n = large
        todf_t, df_t = _median_pair(lambda: query.to_df(), lambda: raw.execute(compiled).df(), args.repeats)
        arrow_t = _median(lambda: raw.execute(compiled).to_arrow_table().to_pandas(), args.repeats)
        print("\nLarge result (%d rows with text): to_df() against df() and against Arrow to pandas" % n)
        print("  %-32s %9.2f ms" % ("to_df()", todf_t * 1e3))
        print("  %-32s %9.2f ms   to_df/df    %5.2f" % ("con.execute(sql).df()", df_t * 1e3, todf_t / df_t))
        print("  %-32s %9.2f ms   to_df/arrow %5.2f" % ("Arrow to pandas", arrow_t * 1e3, todf_t / arrow_t))
    m.con.close()
    return out


def _print_data_version_cost(m, repeats):
    """What the data version's checks cost: the probe every warm call makes twice, and the read of
    the whole database made after a write from outside the model's connection."""
    version = m.con.data_version()
    version.observe()
    probe = _median(lambda: (version.observe(), version.close()), repeats)

    def read():
        version.broken()
        version.observe()

    full = _median(read, max(5, repeats // 20))
    tables = len(m.con._con.execute("SELECT 1 FROM duckdb_tables() WHERE NOT temporary").fetchall())
    print("  data version, per warm call (two probes): %.3f ms; read of the database (%d tables) after an "
          "outside write: %.3f ms" % (probe * 1e3, tables, full * 1e3))


def fixed_cost(args, shop_module):
    """``to_df()`` on the example's tiny shop against its bare statement."""
    m = Model("bench_fixed_cost")
    shop = shop_module.build_shop(m)
    shop_module.load_shop(m, shop)
    raw = m.con._con
    # One DuckDB thread: idle workers waking for a tiny statement would blur a figure of microseconds.
    m.con.execute("SET threads = 1")
    repeats = max(args.repeats, 200)
    select_one = _median(lambda: raw.execute("SELECT 1").df(), repeats)
    print("\nFixed cost on the example's tiny shop (CPU ms, one DuckDB thread, median of %d)" % repeats)
    print("  bare SELECT 1 with df(): %.3f ms" % (select_one * 1e3))
    _print_data_version_cost(m, repeats)
    print("  %-60s %9s %9s %9s" % ("", "to_df ms", "bare ms", "+ms"))
    extra = []
    for title, query in shop_module.ask(m, shop):
        query.to_df()
        query.to_df()
        try:
            sql = query.to_sql()
        except Exception:
            continue
        todf_t, bare_t = _median_pair(lambda: query.to_df(), lambda: raw.execute(sql).df(), repeats)
        extra.append(todf_t - bare_t)
        print("  %-60s %9.3f %9.3f %9.3f" % (title[:60], todf_t * 1e3, bare_t * 1e3, (todf_t - bare_t) * 1e3))
    if extra:
        print("  median over the bare statement: %.3f ms" % (statistics.median(extra) * 1e3))
    m.con.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scale", type=_scales, default=[10_000], help="numbers of customers, comma-separated (default 10000)"
    )
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per measurement (default 5)")
    parser.add_argument("--db", default=":memory:", help="database file for the model (default in memory)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds before a statement is interrupted")
    parser.add_argument("--load-repeats", type=int, default=3, help="rounds of loading per scale (default 3)")
    parser.add_argument("--loads-only", action="store_true", help="measure loading only")
    parser.add_argument(
        "--overlap", type=int, default=0, metavar="N",
        help="before the queries, store every N-th customer in the VIP table as well (default 0: none)",
    )
    parser.add_argument(
        "--staff", type=int, default=0, metavar="N",
        help="with --overlap, a second subtype whose table holds every N-th customer too (default 0: none)",
    )
    parser.add_argument("--no-fixed-cost", action="store_true", help="leave out the tiny shop's fixed-cost table")
    args = parser.parse_args(argv)
    if args.staff and (args.staff < 2 or not args.overlap):
        parser.error("--staff takes a number of customers of at least 2, with --overlap")
    if args.repeats < 1 or args.load_repeats < 1:
        parser.error("--repeats and --load-repeats must be at least 1")
    if args.overlap < 0:
        parser.error("--overlap takes a number of customers of at least 1, or 0 for none")
    if args.db != ":memory:" and len(args.scale) > 1:
        parser.error("--db names one file: give one --scale with it")

    shop_module = _load_example()
    if not args.loads_only and not args.no_fixed_cost:
        fixed_cost(args, shop_module)
    by_scale = {}
    for scale in args.scale:
        by_scale[scale] = run_scale(scale, args, shop_module)

    if len(by_scale) > 1 and not args.loads_only:
        scales = list(by_scale)
        print("\nGrowth with size: compiled ms (c/h) at each scale; x = growth from one scale to the next")
        print("  %-48s " % "" + " ".join("%18s" % ("%d" % s) for s in scales))
        for label in by_scale[scales[0]]:
            cells = []
            previous = None
            for s in scales:
                t = by_scale[s].get(label)
                if t is None:
                    cells.append("%18s" % "interrupted")
                    previous = None
                    continue
                growth = "" if previous is None else " x%.0f" % (t[1] / previous) if previous > 0 else ""
                cells.append("%18s" % ("%.1f (%.2f)%s" % (t[1] * 1e3, t[1] / t[0], growth)))
                previous = t[1]
            print("  %-48s " % label + " ".join(cells))


if __name__ == "__main__":
    main()
