"""Loading a wide eight-table schema from frames against DuckDB reading the same rows into plain tables.

The schema of an analytic benchmark: regions, nations, suppliers, customers, parts, part offers (a
two-field identity), orders and order lines (a two-field identity), with foreign keys between them and
DECIMAL money columns. Each table's rows come as one frame; the model loads them the documented way
(``m.data(frame)`` and one ``Concept.new(...)`` per table whose keys are ``lookup``s by frame columns),
and DuckDB, on a fresh database, runs ``CREATE TABLE t AS SELECT * FROM frame`` for each. Both read the
same frames, in three forms (and DuckDB a second time into tables whose primary keys are the
concepts' identities, the index work every concept table does):

- ``pandas``: NumPy columns, money as float64 (stored as DECIMAL by the model's declared types);
- ``pandas-arrow``: pandas frames whose columns are Arrow-backed (money as ``decimal128``, as
  ``pandas.read_parquet(..., dtype_backend="pyarrow")`` gives them);
- ``arrow``: ``pyarrow.Table`` objects (as ``pyarrow.parquet.read_table`` gives them).

Each round loads the model, then DuckDB plain, then DuckDB keyed, so the three share the machine's
load; prints each side's median time over the rounds, the ratios of the model's median to DuckDB's,
and the machine's one-minute load average before and after the rounds of a form (other work on
the machine slows all three sides).

    python bench/bench_loading_wide.py [orders] [repeats] [forms]
"""

from __future__ import annotations

import os
import sys
import time
import warnings
from statistics import median

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kelvo_duckdb import Date, Integer, Model, Number, String  # noqa: E402

MONEY = Number.size(15, 2)


def make_tables(orders):
    """Column dicts of NumPy arrays, one per table, sized from the number of orders."""
    rng = np.random.default_rng(11)
    n_cust, n_part, n_supp = orders // 10, orders // 7, max(orders // 150, 10)
    n_lines = orders * 4

    def names(prefix, n):
        return np.array([prefix + str(i) for i in range(n)], dtype=object)

    def money(n, top):
        return np.round(rng.random(n) * top, 2)

    days = np.datetime64("1995-01-01") + rng.integers(0, 2000, orders).astype("timedelta64[D]")
    partsupp_part = np.repeat(np.arange(n_part), 4)
    partsupp_supp = (partsupp_part * 7 + np.tile(np.arange(4), n_part)) % n_supp
    line_order = np.repeat(np.arange(orders), 4)
    line_no = np.tile(np.arange(1, 5), orders)
    line_part = rng.integers(0, n_part, n_lines)
    return {
        "region": {"id": np.arange(5), "name": names("region", 5)},
        "nation": {"id": np.arange(25), "name": names("nation", 25), "region": np.arange(25) % 5},
        "supplier": {"id": np.arange(n_supp), "name": names("supp", n_supp), "balance": money(n_supp, 1e4),
                     "nation": rng.integers(0, 25, n_supp)},
        "customer": {"id": np.arange(n_cust), "name": names("cust", n_cust), "balance": money(n_cust, 1e4),
                     "segment": np.array(["AUTO", "BUILDING", "MACHINERY"], dtype=object)[rng.integers(0, 3, n_cust)],
                     "nation": rng.integers(0, 25, n_cust)},
        "part": {"id": np.arange(n_part), "name": names("part", n_part), "brand": names("b", n_part),
                 "price": money(n_part, 2000)},
        "partsupp": {"part": partsupp_part, "supp": partsupp_supp, "qty": rng.integers(1, 9999, n_part * 4),
                     "cost": money(n_part * 4, 1000)},
        "orders": {"id": np.arange(orders), "customer": rng.integers(0, n_cust, orders),
                   "total": money(orders, 5e5), "day": days,
                   "status": np.array(["F", "O", "P"], dtype=object)[rng.integers(0, 3, orders)]},
        "lineitem": {"orderkey": line_order, "lineno": line_no, "part": line_part,
                     "supp": (line_part * 7 + rng.integers(0, 4, n_lines)) % n_supp,
                     "qty": money(n_lines, 50), "price": money(n_lines, 1e5), "discount": money(n_lines, 0.1),
                     "flag": np.array(["A", "N", "R"], dtype=object)[rng.integers(0, 3, n_lines)]},
    }


MONEY_COLUMNS = {"balance", "price", "cost", "total", "qty", "discount"}
INT_MONEY = {"partsupp": {"qty"}}


def frames(tables, form):
    out = {}
    for table, columns in tables.items():
        df = pd.DataFrame(columns)
        if form == "pandas":
            out[table] = df
            continue
        fields = []
        for name, values in columns.items():
            if name in MONEY_COLUMNS and name not in INT_MONEY.get(table, ()):
                fields.append(pa.array(values).cast(pa.decimal128(15, 2)))
            elif values.dtype == object:
                fields.append(pa.array(values, type=pa.string()))
            else:
                fields.append(pa.array(values))
        arrow = pa.table(fields, names=list(columns))
        out[table] = arrow if form == "arrow" else arrow.to_pandas(types_mapper=pd.ArrowDtype)
    return out


def load_model(frames_):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Region = m.Concept("Region", identify_by={"id": Integer})
    Nation = m.Concept("Nation", identify_by={"id": Integer})
    Supplier = m.Concept("Supplier", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Part = m.Concept("Part", identify_by={"id": Integer})
    PartSupp = m.Concept("PartSupp", identify_by={"part_key": Integer, "supp_key": Integer})
    Orders = m.Concept("Orders", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"orderkey": Integer, "lineno": Integer})
    for concept in (Region, Nation, Supplier, Customer, Part):
        m.Property(f"{concept} has {String:name}")
    m.Property(f"{Nation} lies in {Region:region}")
    m.Property(f"{Supplier} has {MONEY:balance}")
    m.Property(f"{Supplier} is based in {Nation:nation}")
    m.Property(f"{Customer} has {MONEY:balance}")
    m.Property(f"{Customer} has {String:segment}")
    m.Property(f"{Customer} lives in {Nation:nation}")
    m.Property(f"{Part} has {String:brand}")
    m.Property(f"{Part} has {MONEY:price}")
    m.Property(f"{PartSupp} offers {Part:part}")
    m.Property(f"{PartSupp} is offered by {Supplier:supplier}")
    m.Property(f"{PartSupp} has {Integer:qty}")
    m.Property(f"{PartSupp} has {MONEY:cost}")
    m.Property(f"{Orders} placed by {Customer:customer}")
    m.Property(f"{Orders} has {MONEY:total}")
    m.Property(f"{Orders} has {Date:day}")
    m.Property(f"{Orders} has {String:status}")
    m.Property(f"{Line} belongs to {Orders:order}")
    m.Property(f"{Line} ships {Part:part}")
    m.Property(f"{Line} comes from {Supplier:supplier}")
    m.Property(f"{Line} has {MONEY:qty}")
    m.Property(f"{Line} has {MONEY:price}")
    m.Property(f"{Line} has {MONEY:discount}")
    m.Property(f"{Line} has {String:flag}")

    start = time.perf_counter()
    d = {name: m.data(frame) for name, frame in frames_.items()}
    m.define(Region.new(id=d["region"].id, name=d["region"].name))
    r = d["nation"]
    m.define(Nation.new(id=r.id, name=r.name, region=Region.lookup(id=r.region)))
    r = d["supplier"]
    m.define(Supplier.new(id=r.id, name=r.name, balance=r.balance, nation=Nation.lookup(id=r.nation)))
    r = d["customer"]
    m.define(Customer.new(id=r.id, name=r.name, balance=r.balance, segment=r.segment,
                          nation=Nation.lookup(id=r.nation)))
    r = d["part"]
    m.define(Part.new(id=r.id, name=r.name, brand=r.brand, price=r.price))
    r = d["partsupp"]
    m.define(PartSupp.new(part_key=r.part, supp_key=r.supp, qty=r.qty, cost=r.cost,
                          part=Part.lookup(id=r.part), supplier=Supplier.lookup(id=r.supp)))
    r = d["orders"]
    m.define(Orders.new(id=r.id, total=r.total, day=r.day, status=r.status, customer=Customer.lookup(id=r.customer)))
    r = d["lineitem"]
    m.define(Line.new(orderkey=r.orderkey, lineno=r.lineno, qty=r.qty, price=r.price, discount=r.discount,
                      flag=r.flag, order=Orders.lookup(id=r.orderkey), part=Part.lookup(id=r.part),
                      supplier=Supplier.lookup(id=r.supp)))
    m.con.execute('SELECT count(*) FROM "line"').fetchall()
    elapsed = time.perf_counter() - start
    counts = {t: m.con.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0]
              for t in ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "line")}
    m.con.close()
    return elapsed, counts


KEYS = {"partsupp": ("part", "supp"), "lineitem": ("orderkey", "lineno")}


def load_duckdb(frames_, keyed=False):
    """Plain tables (CREATE TABLE AS), or, with ``keyed``, tables with each identity as primary key."""
    con = duckdb.connect()
    start = time.perf_counter()
    for name, frame in frames_.items():
        con.register("__frame", frame)
        if keyed:
            con.execute(f'CREATE TABLE "{name}" AS SELECT * FROM __frame LIMIT 0')
            key = ", ".join(f'"{c}"' for c in KEYS.get(name, ("id",)))
            con.execute(f'ALTER TABLE "{name}" ADD PRIMARY KEY ({key})')
            con.execute(f'INSERT INTO "{name}" SELECT * FROM __frame')
        else:
            con.execute(f'CREATE TABLE "{name}" AS SELECT * FROM __frame')
        con.unregister("__frame")
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def main():
    orders = int(sys.argv[1]) if len(sys.argv) > 1 else 150_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tables = make_tables(orders)
    rows = sum(len(next(iter(t.values()))) for t in tables.values())
    print("orders: %d, rows in all eight tables: %d (median of %d)" % (orders, rows, repeats))
    forms = sys.argv[3].split(",") if len(sys.argv) > 3 else ["pandas", "pandas-arrow", "arrow"]
    for form in forms:
        frames_ = frames(tables, form)
        model_times, duck_times, keyed_times = [], [], []
        load_before = os.getloadavg()[0]
        for _ in range(repeats):
            elapsed, counts = load_model(frames_)
            assert counts["line"] == orders * 4 and counts["orders"] == orders, counts
            model_times.append(elapsed)
            duck_times.append(load_duckdb(frames_))
            keyed_times.append(load_duckdb(frames_, keyed=True))
        load_after = os.getloadavg()[0]
        model_s, duck_s, keyed_s = median(model_times), median(duck_times), median(keyed_times)
        print("%-13s model %7.3f s   duckdb plain %7.3f s (ratio %.2f)   duckdb keyed %7.3f s (ratio %.2f)"
              "   load average %.1f -> %.1f"
              % (form, model_s, duck_s, model_s / duck_s, keyed_s, model_s / keyed_s, load_before, load_after))


if __name__ == "__main__":
    main()
