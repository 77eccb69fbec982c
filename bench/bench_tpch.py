"""The 22 TPC-H queries through the language against DuckDB's own SQL for them, on the same data in one run.

    python bench/bench_tpch.py --data DIR [--sf 1] [--repeats 5] [--threads 2] [--only 1,18]

``DIR`` holds one Parquet file per TPC-H table (``lineitem.parquet``, ``orders.parquet``, ...), as DuckDB's
``tpch`` extension writes them::

    INSTALL tpch; LOAD tpch; CALL dbgen(sf=1);
    COPY lineitem TO 'DIR/lineitem.parquet' (FORMAT parquet);  -- and so for the seven other tables

``--generate`` does that first when the running DuckDB can load its ``tpch`` extension (it is fetched on
first use; without a network a DuckDB of the same version with the extension installed can write the files).

The model declares the eight tables as concepts (order lines and part offers keyed by two fields, foreign keys
as properties that name the concept they reach) and loads them the documented way (``m.data(table)``, then one
``Concept.new(...)`` per table with ``lookup``s); DuckDB reads the same files into plain tables on a connection
of its own. Both connections run on ``--threads`` threads. Each query is asked through the language (its
``to_df()``) and as the benchmark's SQL text (``con.execute(sql).df()``), alternately, ``--repeats`` times, timed
as the process's CPU time (DuckDB's threads included: the machine may be shared); the answers are compared first (rows as multisets, numbers to nine significant digits). The table gives each
query's form -- ``as written`` where the language has the SQL's own form, else what it is written with -- the
two medians, their ratio, and the geometric mean of the ratios.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import decimal
import math
import os
import statistics
import sys
import time
import warnings
from collections import Counter

import duckdb
import pyarrow.parquet as pq

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Date, Integer, Model, Number, String  # noqa: E402
from kelvo_duckdb.semantic_helpers import distinct, not_  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402
from kelvo_duckdb.std.datetime import date, year  # noqa: E402
from kelvo_duckdb.std.strings import like, startswith, substring  # noqa: E402

MONEY = Number.size(15, 2)
TABLES = ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem")


# -- data ---------------------------------------------------------------------


def generate(directory, sf):
    con = duckdb.connect()
    con.execute("INSTALL tpch")
    con.execute("LOAD tpch")
    con.execute(f"CALL dbgen(sf={sf})")
    os.makedirs(directory, exist_ok=True)
    for table in TABLES:
        con.execute(f"COPY {table} TO '{os.path.join(directory, table)}.parquet' (FORMAT parquet)")
    con.close()


def load_duckdb(directory, threads):
    con = duckdb.connect(config={"threads": str(threads)})
    for table in TABLES:
        path = os.path.join(directory, table + ".parquet")
        con.execute(f"CREATE TABLE {table} AS SELECT * FROM read_parquet('{path}')")
    return con


def load_model(directory, threads):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("tpch")
    m.con.execute(f"SET threads = {threads}")
    Region = m.Concept("Region", identify_by={"id": Integer})
    Nation = m.Concept("Nation", identify_by={"id": Integer})
    Supplier = m.Concept("Supplier", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Part = m.Concept("Part", identify_by={"id": Integer})
    PartSupp = m.Concept("PartSupp", identify_by={"partkey": Integer, "suppkey": Integer})
    Orders = m.Concept("Orders", identify_by={"id": Integer})
    Line = m.Concept("Lineitem", identify_by={"orderkey": Integer, "linenumber": Integer})
    for concept in (Region, Nation, Supplier, Customer, Part, PartSupp, Orders, Line):
        m.Property(f"{concept} has {String:comment}")
    for concept in (Region, Nation, Supplier, Customer, Part):
        m.Property(f"{concept} has {String:name}")
    m.Property(f"{Nation} lies in {Region:region}")
    for concept in (Supplier, Customer):
        m.Property(f"{concept} has {String:address}")
        m.Property(f"{concept} has {String:phone}")
        m.Property(f"{concept} has {MONEY:acctbal}")
        m.Property(f"{concept} is based in {Nation:nation}")
    m.Property(f"{Customer} has {String:mktsegment}")
    for field in ("mfgr", "brand", "type", "container"):
        m.Property(f"{Part} has {format(String, field)}")
    m.Property(f"{Part} has {Integer:size}")
    m.Property(f"{Part} has {MONEY:retailprice}")
    m.Property(f"{PartSupp} offers {Part:part}")
    m.Property(f"{PartSupp} is offered by {Supplier:supplier}")
    m.Property(f"{PartSupp} has {Integer:availqty}")
    m.Property(f"{PartSupp} has {MONEY:supplycost}")
    m.Property(f"{Orders} placed by {Customer:customer}")
    m.Property(f"{Orders} has {String:orderstatus}")
    m.Property(f"{Orders} has {MONEY:totalprice}")
    m.Property(f"{Orders} has {Date:orderdate}")
    m.Property(f"{Orders} has {String:orderpriority}")
    m.Property(f"{Orders} has {String:clerk}")
    m.Property(f"{Orders} has {Integer:shippriority}")
    m.Property(f"{Line} belongs to {Orders:order}")
    m.Property(f"{Line} ships {Part:part}")
    m.Property(f"{Line} comes from {Supplier:supplier}")
    for field in ("quantity", "extendedprice", "discount", "tax"):
        m.Property(f"{Line} has {format(MONEY, field)}")
    for field in ("returnflag", "linestatus", "shipinstruct", "shipmode"):
        m.Property(f"{Line} has {format(String, field)}")
    for field in ("shipdate", "commitdate", "receiptdate"):
        m.Property(f"{Line} has {format(Date, field)}")

    def read(table):
        return m.data(pq.read_table(os.path.join(directory, table + ".parquet"), use_threads=False))

    r = read("region")
    m.define(Region.new(id=r.r_regionkey, name=r.r_name, comment=r.r_comment))
    r = read("nation")
    m.define(Nation.new(id=r.n_nationkey, name=r.n_name, comment=r.n_comment, region=Region.lookup(id=r.n_regionkey)))
    r = read("supplier")
    m.define(Supplier.new(id=r.s_suppkey, name=r.s_name, address=r.s_address, phone=r.s_phone, acctbal=r.s_acctbal,
                          comment=r.s_comment, nation=Nation.lookup(id=r.s_nationkey)))
    r = read("customer")
    m.define(Customer.new(id=r.c_custkey, name=r.c_name, address=r.c_address, phone=r.c_phone, acctbal=r.c_acctbal,
                          mktsegment=r.c_mktsegment, comment=r.c_comment, nation=Nation.lookup(id=r.c_nationkey)))
    r = read("part")
    m.define(Part.new(id=r.p_partkey, name=r.p_name, mfgr=r.p_mfgr, brand=r.p_brand, type=r.p_type, size=r.p_size,
                      container=r.p_container, retailprice=r.p_retailprice, comment=r.p_comment))
    r = read("partsupp")
    m.define(PartSupp.new(partkey=r.ps_partkey, suppkey=r.ps_suppkey, availqty=r.ps_availqty,
                          supplycost=r.ps_supplycost, comment=r.ps_comment,
                          part=Part.lookup(id=r.ps_partkey), supplier=Supplier.lookup(id=r.ps_suppkey)))
    r = read("orders")
    m.define(Orders.new(id=r.o_orderkey, orderstatus=r.o_orderstatus, totalprice=r.o_totalprice,
                        orderdate=r.o_orderdate, orderpriority=r.o_orderpriority, clerk=r.o_clerk,
                        shippriority=r.o_shippriority, comment=r.o_comment,
                        customer=Customer.lookup(id=r.o_custkey)))
    r = read("lineitem")
    m.define(Line.new(orderkey=r.l_orderkey, linenumber=r.l_linenumber, quantity=r.l_quantity,
                      extendedprice=r.l_extendedprice, discount=r.l_discount, tax=r.l_tax,
                      returnflag=r.l_returnflag, linestatus=r.l_linestatus, shipdate=r.l_shipdate,
                      commitdate=r.l_commitdate, receiptdate=r.l_receiptdate, shipinstruct=r.l_shipinstruct,
                      shipmode=r.l_shipmode, comment=r.l_comment, order=Orders.lookup(id=r.l_orderkey),
                      part=Part.lookup(id=r.l_partkey), supplier=Supplier.lookup(id=r.l_suppkey)))
    concepts = {"Region": Region, "Nation": Nation, "Supplier": Supplier, "Customer": Customer, "Part": Part,
                "PartSupp": PartSupp, "Orders": Orders, "Line": Line}
    return m, concepts


# -- the queries through the language --------------------------------------------
#
# Each builder returns (form, query). The form is "as written" where the query has the SQL's own shape
# (its sub-queries as embedded queries, EXISTS as agg.exists, IN as isin, CASE as a `|` chain).


def _refs(k, *names):
    return [k[n].ref() for n in names]


def q1(m, k):
    l, = _refs(k, "Line")
    g = (l.returnflag, l.linestatus)
    price = l.extendedprice * (1 - l.discount)
    return "as written", m.where(l.shipdate <= date(1998, 9, 2), agg.order_by(l.returnflag, l.linestatus)).select(
        l.returnflag, l.linestatus,
        agg.sum(l.quantity).per(*g).alias("sum_qty"),
        agg.sum(l.extendedprice).per(*g).alias("sum_base_price"),
        agg.sum(price).per(*g).alias("sum_disc_price"),
        agg.sum(price * (1 + l.tax)).per(*g).alias("sum_charge"),
        agg.avg(l.quantity).per(*g).alias("avg_qty"),
        agg.avg(l.extendedprice).per(*g).alias("avg_price"),
        agg.avg(l.discount).per(*g).alias("avg_disc"),
        agg.count(l).per(*g).alias("count_order"))


def q2(m, k):
    p, s, ps, n, r = _refs(k, "Part", "Supplier", "PartSupp", "Nation", "Region")
    ps2, s2, n2, r2 = _refs(k, "PartSupp", "Supplier", "Nation", "Region")
    cheapest = m.where(ps2.part == p, ps2.supplier == s2, s2.nation == n2, n2.region == r2,
                       r2.name == "EUROPE").select(agg.min(ps2.supplycost))
    return "as written", m.where(
        ps.part == p, ps.supplier == s, p.size == 15, like(p.type, "%BRASS"), s.nation == n, n.region == r,
        r.name == "EUROPE", ps.supplycost == cheapest,
        agg.top(100, agg.desc(s.acctbal), agg.asc(n.name), agg.asc(s.name), agg.asc(p.id)),
    ).select(s.acctbal, s.name, n.name.alias("n_name"), p.id, p.mfgr, s.address, s.phone, s.comment)


def q3(m, k):
    c, o, l = _refs(k, "Customer", "Orders", "Line")
    revenue = agg.sum(l.extendedprice * (1 - l.discount)).per(o.id, o.orderdate, o.shippriority).alias("revenue")
    return "as written", m.where(
        c.mktsegment == "BUILDING", o.customer == c, l.order == o, o.orderdate < date(1995, 3, 15),
        l.shipdate > date(1995, 3, 15), agg.top(10, agg.desc(revenue), agg.asc(o.orderdate)),
    ).select(o.id, revenue, o.orderdate, o.shippriority)


def q4(m, k):
    o, l = _refs(k, "Orders", "Line")
    return "as written", m.where(
        o.orderdate >= date(1993, 7, 1), o.orderdate < date(1993, 10, 1),
        agg.exists(l).where(l.order == o, l.commitdate < l.receiptdate), agg.order_by(o.orderpriority),
    ).select(o.orderpriority, agg.count(o).per(o.orderpriority).alias("order_count"))


def q5(m, k):
    c, o, l, s, n, r = _refs(k, "Customer", "Orders", "Line", "Supplier", "Nation", "Region")
    revenue = agg.sum(l.extendedprice * (1 - l.discount)).per(n.name).alias("revenue")
    return "as written", m.where(
        o.customer == c, l.order == o, l.supplier == s, c.nation == s.nation, s.nation == n, n.region == r,
        r.name == "ASIA", o.orderdate >= date(1994, 1, 1), o.orderdate < date(1995, 1, 1),
        agg.order_by(agg.desc(revenue)),
    ).select(n.name, revenue)


def q6(m, k):
    l, = _refs(k, "Line")
    return "as written", m.where(
        l.shipdate >= date(1994, 1, 1), l.shipdate < date(1995, 1, 1), l.discount >= 0.05, l.discount <= 0.07,
        l.quantity < 24,
    ).select(agg.sum(l.extendedprice * l.discount).alias("revenue"))


def q7(m, k):
    s, l, o, c, n1, n2 = _refs(k, "Supplier", "Line", "Orders", "Customer", "Nation", "Nation")
    g = (n1.name, n2.name, year(l.shipdate))
    return "as written", m.where(
        l.supplier == s, l.order == o, o.customer == c, s.nation == n1, c.nation == n2,
        ((n1.name == "FRANCE") & (n2.name == "GERMANY")) | ((n1.name == "GERMANY") & (n2.name == "FRANCE")),
        l.shipdate >= date(1995, 1, 1), l.shipdate <= date(1996, 12, 31), agg.order_by(*g),
    ).select(n1.name.alias("supp_nation"), n2.name.alias("cust_nation"), year(l.shipdate).alias("l_year"),
             agg.sum(l.extendedprice * (1 - l.discount)).per(*g).alias("revenue"))


def q8(m, k):
    p, s, l, o, c, n1, n2, r = _refs(k, "Part", "Supplier", "Line", "Orders", "Customer", "Nation", "Nation", "Region")
    volume = l.extendedprice * (1 - l.discount)
    o_year = year(o.orderdate)
    brazil = m.where(n2.name == "BRAZIL").select(volume) | 0
    return "as written", m.where(
        l.part == p, l.supplier == s, l.order == o, o.customer == c, c.nation == n1, n1.region == r,
        r.name == "AMERICA", s.nation == n2, o.orderdate >= date(1995, 1, 1), o.orderdate <= date(1996, 12, 31),
        p.type == "ECONOMY ANODIZED STEEL", agg.order_by(o_year),
    ).select(o_year.alias("o_year"), (agg.sum(brazil).per(o_year) / agg.sum(volume).per(o_year)).alias("mkt_share"))


def q9(m, k):
    p, s, l, ps, o, n = _refs(k, "Part", "Supplier", "Line", "PartSupp", "Orders", "Nation")
    o_year = year(o.orderdate)
    amount = l.extendedprice * (1 - l.discount) - ps.supplycost * l.quantity
    return "as written", m.where(
        l.supplier == s, ps.supplier == l.supplier, ps.part == l.part, l.part == p, l.order == o, s.nation == n,
        like(p.name, "%green%"), agg.order_by(n.name, agg.desc(o_year)),
    ).select(n.name.alias("nation"), o_year.alias("o_year"), agg.sum(amount).per(n.name, o_year).alias("sum_profit"))


def q10(m, k):
    c, o, l, n = _refs(k, "Customer", "Orders", "Line", "Nation")
    revenue = agg.sum(l.extendedprice * (1 - l.discount)).per(
        c.id, c.name, c.acctbal, c.phone, n.name, c.address, c.comment).alias("revenue")
    return "as written", m.where(
        o.customer == c, l.order == o, o.orderdate >= date(1993, 10, 1), o.orderdate < date(1994, 1, 1),
        l.returnflag == "R", c.nation == n, agg.top(20, agg.desc(revenue)),
    ).select(c.id, c.name, revenue, c.acctbal, n.name.alias("n_name"), c.address, c.phone, c.comment)


def q11(m, k):
    ps, s, n, ps2, s2, n2 = _refs(k, "PartSupp", "Supplier", "Nation", "PartSupp", "Supplier", "Nation")
    value = agg.sum(ps.supplycost * ps.availqty).per(ps.partkey).alias("value")
    threshold = m.where(ps2.supplier == s2, s2.nation == n2, n2.name == "GERMANY").select(
        agg.sum(ps2.supplycost * ps2.availqty) * 0.0001)
    return "as written", m.where(
        ps.supplier == s, s.nation == n, n.name == "GERMANY", value > threshold, agg.order_by(agg.desc(value)),
    ).select(ps.partkey, value)


def q12(m, k):
    o, l = _refs(k, "Orders", "Line")
    urgent = (o.orderpriority == "1-URGENT") | (o.orderpriority == "2-HIGH")
    high = m.where(urgent).select(1) | 0
    low = m.where(o.orderpriority != "1-URGENT", o.orderpriority != "2-HIGH").select(1) | 0
    return "as written", m.where(
        l.order == o, l.shipmode.isin(["MAIL", "SHIP"]), l.commitdate < l.receiptdate, l.shipdate < l.commitdate,
        l.receiptdate >= date(1994, 1, 1), l.receiptdate < date(1995, 1, 1), agg.order_by(l.shipmode),
    ).select(l.shipmode, agg.sum(high).per(l.shipmode).alias("high_line_count"),
             agg.sum(low).per(l.shipmode).alias("low_line_count"))


def q13(m, k):
    # A count over per-customer counts has no form of its own: a rule stores each customer's count of
    # orders (zero without any), and the query groups the customers by it.
    c, = _refs(k, "Customer")
    return "rule: count per customer stored, then grouped", m.where(agg.order_by(
        agg.desc(agg.count(c).per(c.c_count)), agg.desc(c.c_count))).select(
        c.c_count, agg.count(c).per(c.c_count).alias("custdist"))


def q13_rule(m, k):
    m.Property(f"{k['Customer']} has {Integer:c_count}")
    c, o = _refs(k, "Customer", "Orders")
    o = o.optional()
    m.where(o.customer == c, not_(like(o.comment, "%special%requests%"))).define(c.c_count(agg.count(o).per(c)))


def q14(m, k):
    l, p = _refs(k, "Line", "Part")
    volume = l.extendedprice * (1 - l.discount)
    promo = m.where(startswith(p.type, "PROMO")).select(volume) | 0
    return "as written", m.where(
        l.part == p, l.shipdate >= date(1995, 9, 1), l.shipdate < date(1995, 10, 1),
    ).select((100.00 * agg.sum(promo) / agg.sum(volume)).alias("promo_revenue"))


def q15(m, k):
    s, l, l2 = _refs(k, "Supplier", "Line", "Line")
    revenue = agg.sum(l.extendedprice * (1 - l.discount)).per(s).alias("total_revenue")
    best = agg.max(m.where(l2.shipdate >= date(1996, 1, 1), l2.shipdate < date(1996, 4, 1)).select(
        agg.sum(l2.extendedprice * (1 - l2.discount)).per(l2.supplier)))
    return "as written", m.where(
        l.supplier == s, l.shipdate >= date(1996, 1, 1), l.shipdate < date(1996, 4, 1), revenue == best,
        agg.order_by(s.id),
    ).select(s.id, s.name, s.address, s.phone, revenue)


def q16(m, k):
    ps, p, s2 = _refs(k, "PartSupp", "Part", "Supplier")
    g = (p.brand, p.type, p.size)
    count = agg.count(distinct(ps.suppkey)).per(*g).alias("supplier_cnt")
    return "as written", m.where(
        ps.part == p, p.brand != "Brand#45", not_(like(p.type, "MEDIUM POLISHED%")),
        p.size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
        ps.suppkey.not_in(m.where(like(s2.comment, "%Customer%Complaints%")).select(s2.id)),
        agg.order_by(agg.desc(count), *g),
    ).select(p.brand, p.type, p.size, count)


def q17(m, k):
    l, p, l2 = _refs(k, "Line", "Part", "Line")
    return "as written", m.where(
        l.part == p, p.brand == "Brand#23", p.container == "MED BOX",
        l.quantity < m.where(l2.part == p).select(0.2 * agg.avg(l2.quantity)),
    ).select((agg.sum(l.extendedprice) / 7.0).alias("avg_yearly"))


def q18(m, k):
    c, o, l, l2 = _refs(k, "Customer", "Orders", "Line", "Line")
    big = m.where(agg.sum(l2.quantity).per(l2.orderkey) > 300).select(l2.orderkey)
    return "as written", m.where(
        o.id.isin(big), o.customer == c, l.order == o, agg.top(100, agg.desc(o.totalprice), agg.asc(o.orderdate)),
    ).select(c.name, c.id, o.id, o.orderdate, o.totalprice,
             agg.sum(l.quantity).per(c.name, c.id, o.id, o.orderdate, o.totalprice).alias("sum_qty"))


def q19(m, k):
    l, p = _refs(k, "Line", "Part")

    def arm(brand, containers, low, size):
        return ((p.brand == brand) & p.container.isin(containers) & (l.quantity >= low)
                & (l.quantity <= low + 10) & (p.size >= 1) & (p.size <= size)
                & l.shipmode.isin(["AIR", "AIR REG"]) & (l.shipinstruct == "DELIVER IN PERSON"))

    return "as written", m.where(
        l.part == p,
        arm("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
        | arm("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
        | arm("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15),
    ).select(agg.sum(l.extendedprice * (1 - l.discount)).alias("revenue"))


def q20(m, k):
    s, n, ps, p, l = _refs(k, "Supplier", "Nation", "PartSupp", "Part", "Line")
    forest = m.where(startswith(p.name, "forest")).select(p.id)
    shipped = m.where(l.part == ps.part, l.supplier == ps.supplier, l.shipdate >= date(1994, 1, 1),
                      l.shipdate < date(1995, 1, 1)).select(0.5 * agg.sum(l.quantity))
    offers = m.where(ps.partkey.isin(forest), ps.availqty > shipped).select(ps.suppkey)
    return "as written", m.where(
        s.id.isin(offers), s.nation == n, n.name == "CANADA", agg.order_by(s.name),
    ).select(s.name, s.address)


def q21(m, k):
    s, l1, o, n, l2, l3 = _refs(k, "Supplier", "Line", "Orders", "Nation", "Line", "Line")
    numwait = agg.count(l1).per(s.name).alias("numwait")
    return "as written", m.where(
        l1.supplier == s, l1.order == o, o.orderstatus == "F", l1.receiptdate > l1.commitdate,
        agg.exists(l2).where(l2.order == l1.order, l2.supplier != l1.supplier),
        agg.not_exists(l3).where(l3.order == l1.order, l3.supplier != l1.supplier, l3.receiptdate > l3.commitdate),
        s.nation == n, n.name == "SAUDI ARABIA", agg.top(100, agg.desc(numwait), agg.asc(s.name)),
    ).select(s.name, numwait)


def q22(m, k):
    c, c2, o = _refs(k, "Customer", "Customer", "Orders")
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    code = substring(c.phone, 1, 2)
    mean = m.where(c2.acctbal > 0.00, substring(c2.phone, 1, 2).isin(codes)).select(agg.avg(c2.acctbal))
    return "as written", m.where(
        code.isin(codes), c.acctbal > mean, agg.not_exists(o).where(o.customer == c), agg.order_by(code),
    ).select(code.alias("cntrycode"), agg.count(c).per(code).alias("numcust"),
             agg.sum(c.acctbal).per(code).alias("totacctbal"))


QUERIES = {i: globals()[f"q{i}"] for i in range(1, 23)}


# -- the same questions as DuckDB's SQL (the text its tpch extension gives) -------------

SQL = {
    1: """
SELECT
    l_returnflag,
    l_linestatus,
    sum(l_quantity) AS sum_qty,
    sum(l_extendedprice) AS sum_base_price,
    sum(l_extendedprice * (1 - l_discount)) AS sum_disc_price,
    sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) AS sum_charge,
    avg(l_quantity) AS avg_qty,
    avg(l_extendedprice) AS avg_price,
    avg(l_discount) AS avg_disc,
    count(*) AS count_order
FROM
    lineitem
WHERE
    l_shipdate <= CAST('1998-09-02' AS date)
GROUP BY
    l_returnflag,
    l_linestatus
ORDER BY
    l_returnflag,
    l_linestatus""",
    2: """
SELECT
    s_acctbal,
    s_name,
    n_name,
    p_partkey,
    p_mfgr,
    s_address,
    s_phone,
    s_comment
FROM
    part,
    supplier,
    partsupp,
    nation,
    region
WHERE
    p_partkey = ps_partkey
    AND s_suppkey = ps_suppkey
    AND p_size = 15
    AND p_type LIKE '%BRASS'
    AND s_nationkey = n_nationkey
    AND n_regionkey = r_regionkey
    AND r_name = 'EUROPE'
    AND ps_supplycost = (
        SELECT
            min(ps_supplycost)
        FROM
            partsupp,
            supplier,
            nation,
            region
        WHERE
            p_partkey = ps_partkey
            AND s_suppkey = ps_suppkey
            AND s_nationkey = n_nationkey
            AND n_regionkey = r_regionkey
            AND r_name = 'EUROPE')
ORDER BY
    s_acctbal DESC,
    n_name,
    s_name,
    p_partkey
LIMIT 100""",
    3: """
SELECT
    l_orderkey,
    sum(l_extendedprice * (1 - l_discount)) AS revenue,
    o_orderdate,
    o_shippriority
FROM
    customer,
    orders,
    lineitem
WHERE
    c_mktsegment = 'BUILDING'
    AND c_custkey = o_custkey
    AND l_orderkey = o_orderkey
    AND o_orderdate < CAST('1995-03-15' AS date)
    AND l_shipdate > CAST('1995-03-15' AS date)
GROUP BY
    l_orderkey,
    o_orderdate,
    o_shippriority
ORDER BY
    revenue DESC,
    o_orderdate
LIMIT 10""",
    4: """
SELECT
    o_orderpriority,
    count(*) AS order_count
FROM
    orders
WHERE
    o_orderdate >= CAST('1993-07-01' AS date)
    AND o_orderdate < CAST('1993-10-01' AS date)
    AND EXISTS (
        SELECT
            *
        FROM
            lineitem
        WHERE
            l_orderkey = o_orderkey
            AND l_commitdate < l_receiptdate)
GROUP BY
    o_orderpriority
ORDER BY
    o_orderpriority""",
    5: """
SELECT
    n_name,
    sum(l_extendedprice * (1 - l_discount)) AS revenue
FROM
    customer,
    orders,
    lineitem,
    supplier,
    nation,
    region
WHERE
    c_custkey = o_custkey
    AND l_orderkey = o_orderkey
    AND l_suppkey = s_suppkey
    AND c_nationkey = s_nationkey
    AND s_nationkey = n_nationkey
    AND n_regionkey = r_regionkey
    AND r_name = 'ASIA'
    AND o_orderdate >= CAST('1994-01-01' AS date)
    AND o_orderdate < CAST('1995-01-01' AS date)
GROUP BY
    n_name
ORDER BY
    revenue DESC""",
    6: """
SELECT
    sum(l_extendedprice * l_discount) AS revenue
FROM
    lineitem
WHERE
    l_shipdate >= CAST('1994-01-01' AS date)
    AND l_shipdate < CAST('1995-01-01' AS date)
    AND l_discount BETWEEN 0.05
    AND 0.07
    AND l_quantity < 24""",
    7: """
SELECT
    supp_nation,
    cust_nation,
    l_year,
    sum(volume) AS revenue
FROM (
    SELECT
        n1.n_name AS supp_nation,
        n2.n_name AS cust_nation,
        extract(year FROM l_shipdate) AS l_year,
        l_extendedprice * (1 - l_discount) AS volume
    FROM
        supplier,
        lineitem,
        orders,
        customer,
        nation n1,
        nation n2
    WHERE
        s_suppkey = l_suppkey
        AND o_orderkey = l_orderkey
        AND c_custkey = o_custkey
        AND s_nationkey = n1.n_nationkey
        AND c_nationkey = n2.n_nationkey
        AND ((n1.n_name = 'FRANCE'
                AND n2.n_name = 'GERMANY')
            OR (n1.n_name = 'GERMANY'
                AND n2.n_name = 'FRANCE'))
        AND l_shipdate BETWEEN CAST('1995-01-01' AS date)
        AND CAST('1996-12-31' AS date)) AS shipping
GROUP BY
    supp_nation,
    cust_nation,
    l_year
ORDER BY
    supp_nation,
    cust_nation,
    l_year""",
    8: """
SELECT
    o_year,
    sum(
        CASE WHEN nation = 'BRAZIL' THEN
            volume
        ELSE
            0
        END) / sum(volume) AS mkt_share
FROM (
    SELECT
        extract(year FROM o_orderdate) AS o_year,
        l_extendedprice * (1 - l_discount) AS volume,
        n2.n_name AS nation
    FROM
        part,
        supplier,
        lineitem,
        orders,
        customer,
        nation n1,
        nation n2,
        region
    WHERE
        p_partkey = l_partkey
        AND s_suppkey = l_suppkey
        AND l_orderkey = o_orderkey
        AND o_custkey = c_custkey
        AND c_nationkey = n1.n_nationkey
        AND n1.n_regionkey = r_regionkey
        AND r_name = 'AMERICA'
        AND s_nationkey = n2.n_nationkey
        AND o_orderdate BETWEEN CAST('1995-01-01' AS date)
        AND CAST('1996-12-31' AS date)
        AND p_type = 'ECONOMY ANODIZED STEEL') AS all_nations
GROUP BY
    o_year
ORDER BY
    o_year""",
    9: """
SELECT
    nation,
    o_year,
    sum(amount) AS sum_profit
FROM (
    SELECT
        n_name AS nation,
        extract(year FROM o_orderdate) AS o_year,
        l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity AS amount
    FROM
        part,
        supplier,
        lineitem,
        partsupp,
        orders,
        nation
    WHERE
        s_suppkey = l_suppkey
        AND ps_suppkey = l_suppkey
        AND ps_partkey = l_partkey
        AND p_partkey = l_partkey
        AND o_orderkey = l_orderkey
        AND s_nationkey = n_nationkey
        AND p_name LIKE '%green%') AS profit
GROUP BY
    nation,
    o_year
ORDER BY
    nation,
    o_year DESC""",
    10: """
SELECT
    c_custkey,
    c_name,
    sum(l_extendedprice * (1 - l_discount)) AS revenue,
    c_acctbal,
    n_name,
    c_address,
    c_phone,
    c_comment
FROM
    customer,
    orders,
    lineitem,
    nation
WHERE
    c_custkey = o_custkey
    AND l_orderkey = o_orderkey
    AND o_orderdate >= CAST('1993-10-01' AS date)
    AND o_orderdate < CAST('1994-01-01' AS date)
    AND l_returnflag = 'R'
    AND c_nationkey = n_nationkey
GROUP BY
    c_custkey,
    c_name,
    c_acctbal,
    c_phone,
    n_name,
    c_address,
    c_comment
ORDER BY
    revenue DESC
LIMIT 20""",
    11: """
SELECT
    ps_partkey,
    sum(ps_supplycost * ps_availqty) AS value
FROM
    partsupp,
    supplier,
    nation
WHERE
    ps_suppkey = s_suppkey
    AND s_nationkey = n_nationkey
    AND n_name = 'GERMANY'
GROUP BY
    ps_partkey
HAVING
    sum(ps_supplycost * ps_availqty) > (
        SELECT
            sum(ps_supplycost * ps_availqty) * 0.0001000000
        FROM
            partsupp,
            supplier,
            nation
        WHERE
            ps_suppkey = s_suppkey
            AND s_nationkey = n_nationkey
            AND n_name = 'GERMANY')
ORDER BY
    value DESC""",
    12: """
SELECT
    l_shipmode,
    sum(
        CASE WHEN o_orderpriority = '1-URGENT'
            OR o_orderpriority = '2-HIGH' THEN
            1
        ELSE
            0
        END) AS high_line_count,
    sum(
        CASE WHEN o_orderpriority <> '1-URGENT'
            AND o_orderpriority <> '2-HIGH' THEN
            1
        ELSE
            0
        END) AS low_line_count
FROM
    orders,
    lineitem
WHERE
    o_orderkey = l_orderkey
    AND l_shipmode IN ('MAIL', 'SHIP')
    AND l_commitdate < l_receiptdate
    AND l_shipdate < l_commitdate
    AND l_receiptdate >= CAST('1994-01-01' AS date)
    AND l_receiptdate < CAST('1995-01-01' AS date)
GROUP BY
    l_shipmode
ORDER BY
    l_shipmode""",
    13: """
SELECT
    c_count,
    count(*) AS custdist
FROM (
    SELECT
        c_custkey,
        count(o_orderkey)
    FROM
        customer
    LEFT OUTER JOIN orders ON c_custkey = o_custkey
    AND o_comment NOT LIKE '%special%requests%'
GROUP BY
    c_custkey) AS c_orders (c_custkey,
        c_count)
GROUP BY
    c_count
ORDER BY
    custdist DESC,
    c_count DESC""",
    14: """
SELECT
    100.00 * sum(
        CASE WHEN p_type LIKE 'PROMO%' THEN
            l_extendedprice * (1 - l_discount)
        ELSE
            0
        END) / sum(l_extendedprice * (1 - l_discount)) AS promo_revenue
FROM
    lineitem,
    part
WHERE
    l_partkey = p_partkey
    AND l_shipdate >= date '1995-09-01'
    AND l_shipdate < CAST('1995-10-01' AS date)""",
    15: """
WITH revenue AS (
    SELECT
        l_suppkey AS supplier_no,
        sum(l_extendedprice * (1 - l_discount)) AS total_revenue
    FROM
        lineitem
    WHERE
        l_shipdate >= CAST('1996-01-01' AS date)
      AND l_shipdate < CAST('1996-04-01' AS date)
    GROUP BY
        supplier_no
)
SELECT
    s_suppkey,
    s_name,
    s_address,
    s_phone,
    total_revenue
FROM
    supplier,
    revenue
WHERE
    s_suppkey = supplier_no
    AND total_revenue = (
        SELECT
            max(total_revenue)
        FROM revenue)
ORDER BY
    s_suppkey""",
    16: """
SELECT
    p_brand,
    p_type,
    p_size,
    count(DISTINCT ps_suppkey) AS supplier_cnt
FROM
    partsupp,
    part
WHERE
    p_partkey = ps_partkey
    AND p_brand <> 'Brand#45'
    AND p_type NOT LIKE 'MEDIUM POLISHED%'
    AND p_size IN (49, 14, 23, 45, 19, 3, 36, 9)
    AND ps_suppkey NOT IN (
        SELECT
            s_suppkey
        FROM
            supplier
        WHERE
            s_comment LIKE '%Customer%Complaints%')
GROUP BY
    p_brand,
    p_type,
    p_size
ORDER BY
    supplier_cnt DESC,
    p_brand,
    p_type,
    p_size""",
    17: """
SELECT
    sum(l_extendedprice) / 7.0 AS avg_yearly
FROM
    lineitem,
    part
WHERE
    p_partkey = l_partkey
    AND p_brand = 'Brand#23'
    AND p_container = 'MED BOX'
    AND l_quantity < (
        SELECT
            0.2 * avg(l_quantity)
        FROM
            lineitem
        WHERE
            l_partkey = p_partkey)""",
    18: """
SELECT
    c_name,
    c_custkey,
    o_orderkey,
    o_orderdate,
    o_totalprice,
    sum(l_quantity)
FROM
    customer,
    orders,
    lineitem
WHERE
    o_orderkey IN (
        SELECT
            l_orderkey
        FROM
            lineitem
        GROUP BY
            l_orderkey
        HAVING
            sum(l_quantity) > 300)
    AND c_custkey = o_custkey
    AND o_orderkey = l_orderkey
GROUP BY
    c_name,
    c_custkey,
    o_orderkey,
    o_orderdate,
    o_totalprice
ORDER BY
    o_totalprice DESC,
    o_orderdate
LIMIT 100""",
    19: """
SELECT
    sum(l_extendedprice * (1 - l_discount)) AS revenue
FROM
    lineitem,
    part
WHERE (p_partkey = l_partkey
    AND p_brand = 'Brand#12'
    AND p_container IN ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG')
    AND l_quantity >= 1
    AND l_quantity <= 1 + 10
    AND p_size BETWEEN 1 AND 5
    AND l_shipmode IN ('AIR', 'AIR REG')
    AND l_shipinstruct = 'DELIVER IN PERSON')
    OR (p_partkey = l_partkey
        AND p_brand = 'Brand#23'
        AND p_container IN ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK')
        AND l_quantity >= 10
        AND l_quantity <= 10 + 10
        AND p_size BETWEEN 1 AND 10
        AND l_shipmode IN ('AIR', 'AIR REG')
        AND l_shipinstruct = 'DELIVER IN PERSON')
    OR (p_partkey = l_partkey
        AND p_brand = 'Brand#34'
        AND p_container IN ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG')
        AND l_quantity >= 20
        AND l_quantity <= 20 + 10
        AND p_size BETWEEN 1 AND 15
        AND l_shipmode IN ('AIR', 'AIR REG')
        AND l_shipinstruct = 'DELIVER IN PERSON')""",
    20: """
SELECT
    s_name,
    s_address
FROM
    supplier,
    nation
WHERE
    s_suppkey IN (
        SELECT
            ps_suppkey
        FROM
            partsupp
        WHERE
            ps_partkey IN (
                SELECT
                    p_partkey
                FROM
                    part
                WHERE
                    p_name LIKE 'forest%')
                AND ps_availqty > (
                    SELECT
                        0.5 * sum(l_quantity)
                    FROM
                        lineitem
                    WHERE
                        l_partkey = ps_partkey
                        AND l_suppkey = ps_suppkey
                        AND l_shipdate >= CAST('1994-01-01' AS date)
                        AND l_shipdate < CAST('1995-01-01' AS date)))
            AND s_nationkey = n_nationkey
            AND n_name = 'CANADA'
        ORDER BY
            s_name""",
    21: """
SELECT
    s_name,
    count(*) AS numwait
FROM
    supplier,
    lineitem l1,
    orders,
    nation
WHERE
    s_suppkey = l1.l_suppkey
    AND o_orderkey = l1.l_orderkey
    AND o_orderstatus = 'F'
    AND l1.l_receiptdate > l1.l_commitdate
    AND EXISTS (
        SELECT
            *
        FROM
            lineitem l2
        WHERE
            l2.l_orderkey = l1.l_orderkey
            AND l2.l_suppkey <> l1.l_suppkey)
    AND NOT EXISTS (
        SELECT
            *
        FROM
            lineitem l3
        WHERE
            l3.l_orderkey = l1.l_orderkey
            AND l3.l_suppkey <> l1.l_suppkey
            AND l3.l_receiptdate > l3.l_commitdate)
    AND s_nationkey = n_nationkey
    AND n_name = 'SAUDI ARABIA'
GROUP BY
    s_name
ORDER BY
    numwait DESC,
    s_name
LIMIT 100""",
    22: """
SELECT
    cntrycode,
    count(*) AS numcust,
    sum(c_acctbal) AS totacctbal
FROM (
    SELECT
        substring(c_phone FROM 1 FOR 2) AS cntrycode,
        c_acctbal
    FROM
        customer
    WHERE
        substring(c_phone FROM 1 FOR 2) IN ('13', '31', '23', '29', '30', '18', '17')
        AND c_acctbal > (
            SELECT
                avg(c_acctbal)
            FROM
                customer
            WHERE
                c_acctbal > 0.00
                AND substring(c_phone FROM 1 FOR 2) IN ('13', '31', '23', '29', '30', '18', '17'))
            AND NOT EXISTS (
                SELECT
                    *
                FROM
                    orders
                WHERE
                    o_custkey = c_custkey)) AS custsale
GROUP BY
    cntrycode
ORDER BY
    cntrycode""",
}


# -- running -----------------------------------------------------------------------


def _norm(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return None
    if hasattr(v, "item") and not isinstance(v, (str, bytes)):
        v = v.item()
    if isinstance(v, decimal.Decimal):
        v = float(v)
    if isinstance(v, (_dt.datetime,)):
        v = v.date()
    if hasattr(v, "to_pydatetime"):
        v = v.to_pydatetime().date()
    if isinstance(v, float):
        return float("%.9g" % v)
    return v


def rows(df):
    return Counter(tuple(_norm(v) for v in row) for row in df.itertuples(index=False, name=None))


# CPU time of the process (DuckDB's threads included): on a shared machine the wall clock also counts the
# time other work holds the cores.
_clock = time.process_time


def _median_pair(first, second, repeats):
    a, b = [], []
    for _ in range(repeats):
        start = _clock()
        first()
        a.append(_clock() - start)
        start = _clock()
        second()
        b.append(_clock() - start)
    return statistics.median(a), statistics.median(b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", required=True, help="folder of the eight tables as Parquet files")
    parser.add_argument("--sf", default="1", help="scale factor (for --generate and the table's title)")
    parser.add_argument("--generate", action="store_true", help="write the tables with DuckDB's tpch extension")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--only", default="", help="comma-separated query numbers")
    parser.add_argument("--show-sql", action="store_true", help="print the compiled SQL of each query")
    args = parser.parse_args()
    if args.generate:
        generate(args.data, args.sf)
    numbers = [int(x) for x in args.only.split(",") if x] or list(QUERIES)

    start = time.perf_counter()
    duck = load_duckdb(args.data, args.threads)
    duck_load = time.perf_counter() - start
    start = time.perf_counter()
    m, k = load_model(args.data, args.threads)
    model_load = time.perf_counter() - start
    print(f"TPC-H sf{args.sf}, {args.threads} threads, {args.repeats} alternated runs a side; "
          f"load: DuckDB {duck_load:.1f} s, model {model_load:.1f} s; load average {os.getloadavg()[0]:.1f}")
    if 13 in numbers:
        start = time.perf_counter()
        q13_rule(m, k)
        m.select(k["Customer"].ref().c_count).to_df()
        print(f"q13's rule evaluated in {time.perf_counter() - start:.2f} s (not in its figure)")

    table, ratios = [], []
    for number in numbers:
        form, query = QUERIES[number](m, k)
        sql = SQL[number]
        try:
            ours = query.to_df()
        except Exception as exc:  # a query the language refuses is reported, the others go on
            print(f"q{number}: refused: {type(exc).__name__}: {str(exc)[:300]}")
            table.append((number, form, None, None, None, "refused"))
            continue
        theirs = duck.execute(sql).df()
        same = rows(ours) == rows(theirs)
        if args.show_sql:
            print(f"-- q{number}\n{query.to_sql()}\n")
        t_ours, t_duck = _median_pair(lambda: query.to_df(), lambda: duck.execute(sql).df(), args.repeats)
        ratio = t_ours / t_duck
        ratios.append(ratio)
        answer = "same" if same else f"DIFFERENT ({len(ours)} rows against {len(theirs)})"
        table.append((number, form, t_ours, t_duck, ratio, answer))
        print(f"q{number}: {t_ours * 1000:.1f} ms against {t_duck * 1000:.1f} ms ({ratio:.2f}x), {answer}", flush=True)

    print(f"\n| query | form | ours (ms) | DuckDB (ms) | ratio | answer |\n|---|---|---|---|---|---|")
    for number, form, t_ours, t_duck, ratio, answer in table:
        if ratio is None:
            print(f"| q{number} | {form} | - | - | - | {answer} |")
        else:
            print(f"| q{number} | {form} | {t_ours * 1000:.1f} | {t_duck * 1000:.1f} | {ratio:.2f} | {answer} |")
    if ratios:
        geomean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"\ngeometric mean of {len(ratios)} ratios: {geomean:.2f}; load average {os.getloadavg()[0]:.1f}")
        # q13 reads counts a rule stored before its timing: its figure is not the same work as DuckDB's.
        written = [row[4] for row in table if row[4] is not None and row[1] == "as written"]
        if len(written) != len(ratios):
            geomean = math.exp(sum(math.log(r) for r in written) / len(written))
            print(f"geometric mean of the {len(written)} written as the SQL is: {geomean:.2f}")
    m.con.close()
    duck.close()


if __name__ == "__main__":
    main()
