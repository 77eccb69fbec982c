"""What the optimizers a model's database runs without are worth to the 22 TPC-H queries.

    .venv/bin/python bench/bench_deliminator.py --data DIR [--sf 0.1] [--repeats 7] [--threads 2]
        [--only 2,21] [--shaped] [--optimizers column_lifetime] [--also-off statistics_propagation]

A model turns off, for its database, the optimizers that answer our queries wrongly on the running DuckDB
release (``duckdb_release.fit_optimizers``: the deliminator on DuckDB 1.x, column lifetime on DuckDB
2.0); ``--optimizers`` names some of them to weigh alone (default: all of them). ``--also-off`` weighs
optimizers the model runs with instead (statistics propagation, off on DuckDB 2.0 before the compiler wrote the
sums of a statement with an outer join without a range): the "off" side then runs the model's setting with them
off too, the "on" side the model's setting as it is. Each query of ``bench_tpch.py`` is compiled through the language once, and its SQL runs on the model's
database with the optimizers off (as the model runs it) and on, alternately, ``--repeats`` times each; the
medians and their ratio (off / on) are printed, whether the optimizers change the query's plan (EXPLAIN under
both), and the geometric means of the ratios (of all, and of those whose plan they change: elsewhere the ratio
is the noise's). The answers of both are compared with DuckDB's own SQL for the query on a plain connection
first.

``DIR`` holds the eight tables as Parquet files (see ``bench_tpch.py``). Without DuckDB's ``tpch``
extension, ``--shaped`` writes them there first: TPC-H's columns, keys, cardinalities per ``--sf`` and the
value domains its queries filter on (regions, nations, segments, part types and containers, ship modes,
dates 1992-1998, the comment words), drawn from a fixed seed. Not TPC-H's exact distributions, so the
figures are this bench's own, not comparable with published ones.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time

import duckdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import bench_tpch  # noqa: E402

NATIONS = ["ALGERIA", "ARGENTINA", "BRAZIL", "CANADA", "EGYPT", "ETHIOPIA", "FRANCE", "GERMANY", "INDIA",
           "INDONESIA", "IRAN", "IRAQ", "JAPAN", "JORDAN", "KENYA", "MOROCCO", "MOZAMBIQUE", "PERU", "CHINA",
           "ROMANIA", "SAUDI ARABIA", "VIETNAM", "RUSSIA", "UNITED KINGDOM", "UNITED STATES"]
NATION_REGION = [0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2, 4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
WORDS = ["almond", "antique", "blue", "forest", "green", "ivory", "khaki", "lace", "linen", "navy", "olive",
         "plum", "red", "rose", "salmon", "tan", "violet", "white", "special", "requests", "Customer",
         "Complaints", "furious", "quick", "deposits", "accounts", "pending", "ironic"]


def _list(values):
    return "[" + ", ".join("'%s'" % v.replace("'", "''") for v in values) + "]"


def _pick(values, seed_sql):
    """One of ``values``, chosen by the integer SQL ``seed_sql``."""
    return "(%s)[CAST(1 + (%s) %% %d AS BIGINT)]" % (_list(values), seed_sql, len(values))


def _words(column, count):
    """``count`` words of WORDS joined by blanks, chosen by hashes of ``column``."""
    return " || ' ' || ".join(_pick(WORDS, "hash(%s, %d)" % (column, i)) for i in range(count))


def write_shaped(directory, sf):
    """The eight tables as Parquet files in ``directory``, shaped as the module's docstring says."""
    os.makedirs(directory, exist_ok=True)
    con = duckdb.connect()
    con.execute("SELECT setseed(0.42)")
    suppliers, customers, parts, orders = (max(1, int(n * sf)) for n in (10_000, 150_000, 200_000, 1_500_000))
    money = "CAST(%s AS DECIMAL(15,2))"
    tables = {
        "region": f"SELECT range AS r_regionkey, {_list(REGIONS)}[range + 1] AS r_name, "
                  f"{_words('range', 4)} AS r_comment FROM range(5)",
        "nation": f"SELECT range AS n_nationkey, {_list(NATIONS)}[range + 1] AS n_name, "
                  f"CAST({NATION_REGION}[range + 1] AS BIGINT) AS n_regionkey, {_words('range', 4)} AS n_comment FROM range(25)",
        "supplier": f"SELECT range AS s_suppkey, 'Supplier#' || range AS s_name, 'addr' || range AS s_address, "
                    f"CAST(range % 25 AS BIGINT) AS s_nationkey, (10 + range % 25) || '-' || range AS s_phone, "
                    f"{money % '-999.99 + random() * 10998.98'} AS s_acctbal, {_words('range', 5)} AS s_comment "
                    f"FROM range(1, {suppliers + 1})",
        "customer": f"SELECT range AS c_custkey, 'Customer#' || range AS c_name, 'addr' || range AS c_address, "
                    f"CAST(hash(range) % 25 AS BIGINT) AS c_nationkey, "
                    f"(10 + hash(range) % 25) || '-' || range AS c_phone, "
                    f"{money % '-999.99 + random() * 10998.98'} AS c_acctbal, "
                    f"{_pick(['AUTOMOBILE', 'BUILDING', 'FURNITURE', 'HOUSEHOLD', 'MACHINERY'], 'hash(range, 9)')} "
                    f"AS c_mktsegment, {_words('range', 5)} AS c_comment FROM range(1, {customers + 1})",
        "part": f"SELECT range AS p_partkey, {_words('range', 5)} AS p_name, "
                f"'Manufacturer#' || (1 + range % 5) AS p_mfgr, "
                f"'Brand#' || (1 + range % 5) || (1 + hash(range) % 5) AS p_brand, "
                f"{_pick(['STANDARD', 'SMALL', 'MEDIUM', 'LARGE', 'ECONOMY', 'PROMO'], 'hash(range, 1)')} || ' ' || "
                f"{_pick(['ANODIZED', 'BURNISHED', 'PLATED', 'POLISHED', 'BRUSHED'], 'hash(range, 2)')} || ' ' || "
                f"{_pick(['TIN', 'NICKEL', 'BRASS', 'STEEL', 'COPPER'], 'hash(range, 3)')} AS p_type, "
                f"CAST(1 + hash(range, 4) % 50 AS INTEGER) AS p_size, "
                f"{_pick(['SM', 'LG', 'MED', 'JUMBO', 'WRAP'], 'hash(range, 5)')} || ' ' || "
                f"{_pick(['CASE', 'BOX', 'BAG', 'JAR', 'PKG', 'PACK', 'CAN', 'DRUM'], 'hash(range, 6)')} "
                f"AS p_container, {money % '900 + (range % 1000) / 10.0'} AS p_retailprice, "
                f"{_words('range', 3)} AS p_comment FROM range(1, {parts + 1})",
        "partsupp": f"SELECT p.range AS ps_partkey, "
                    f"CAST(1 + (p.range + s.range * ({suppliers} // 4 + 1)) % {suppliers} AS BIGINT) AS ps_suppkey, "
                    f" CAST(1 + hash(p.range, s.range) % 9999 AS INTEGER) AS ps_availqty, "
                    f"{money % '1 + random() * 999'} AS ps_supplycost, {_words('p.range', 4)} AS ps_comment "
                    f"FROM range(1, {parts + 1}) p, range(4) s",
        # Two of every three customers place orders (TPC-H leaves a third without).
        "orders": f"SELECT range AS o_orderkey, "
                  f"CAST(1 + 3 * (hash(range) % ({customers} // 3)) + hash(range, 1) % 2 AS BIGINT) AS o_custkey, "
                  f" {_pick(['F', 'O', 'P'], 'hash(range, 2)')} AS o_orderstatus, "
                  f"{money % '1000 + random() * 400000'} AS o_totalprice, "
                  f"DATE '1992-01-01' + CAST(hash(range, 3) % 2405 AS INTEGER) AS o_orderdate, "
                  f"{_pick(['1-URGENT', '2-HIGH', '3-MEDIUM', '4-NOT SPECIFIED', '5-LOW'], 'hash(range, 4)')} "
                  f"AS o_orderpriority, 'Clerk#' || (hash(range, 5) % 1000) AS o_clerk, 0 AS o_shippriority, "
                  f"{_words('range', 4)} AS o_comment FROM range(1, {orders + 1})",
    }
    for table, sql in tables.items():
        con.execute(f"COPY ({sql}) TO '{os.path.join(directory, table)}.parquet' (FORMAT parquet)")
    # One to seven lines an order, each of a part and one of the part's four suppliers (as partsupp has them).
    con.execute(f"CREATE TABLE o AS SELECT * FROM read_parquet('{os.path.join(directory, 'orders.parquet')}')")
    lineitem = f"""
        SELECT o_orderkey AS l_orderkey, l.part AS l_partkey,
               CAST(1 + (l.part + (hash(o_orderkey, n) % 4) * ({suppliers} // 4 + 1)) % {suppliers} AS BIGINT)
                   AS l_suppkey,
               CAST(n AS INTEGER) AS l_linenumber, {money % '1 + hash(o_orderkey, n, 1) % 50'} AS l_quantity,
               {money % '(1 + hash(o_orderkey, n, 1) % 50) * (900 + (l.part % 1000) / 10.0)'} AS l_extendedprice,
               {money % '(hash(o_orderkey, n, 2) % 11) / 100.0'} AS l_discount,
               {money % '(hash(o_orderkey, n, 3) % 9) / 100.0'} AS l_tax,
               CASE WHEN ship > DATE '1995-06-17' THEN 'N' ELSE {_pick(['R', 'A'], 'hash(o_orderkey, n, 4)')} END
                   AS l_returnflag,
               CASE WHEN ship > DATE '1995-06-17' THEN 'O' ELSE 'F' END AS l_linestatus,
               ship AS l_shipdate, o_orderdate + CAST(30 + hash(o_orderkey, n, 5) % 61 AS INTEGER) AS l_commitdate,
               ship + CAST(1 + hash(o_orderkey, n, 6) % 30 AS INTEGER) AS l_receiptdate,
               {_pick(['DELIVER IN PERSON', 'COLLECT COD', 'NONE', 'TAKE BACK RETURN'], 'hash(o_orderkey, n, 7)')}
                   AS l_shipinstruct,
               {_pick(['REG AIR', 'AIR', 'RAIL', 'SHIP', 'TRUCK', 'MAIL', 'FOB'], 'hash(o_orderkey, n, 8)')}
                   AS l_shipmode,
               {_words('o_orderkey', 3)} AS l_comment
        FROM o, LATERAL (SELECT range AS n, CAST(1 + hash(o_orderkey, range) % {parts} AS BIGINT) AS part,
                                o_orderdate + CAST(1 + hash(o_orderkey, range, 9) % 121 AS INTEGER) AS ship
                         FROM range(1, CAST(2 + hash(o_orderkey) % 7 AS BIGINT))) l"""
    con.execute(f"COPY ({lineitem}) TO '{os.path.join(directory, 'lineitem')}.parquet' (FORMAT parquet)")
    con.close()


def optimizers_off(raw):
    return raw.execute("SELECT current_setting('disabled_optimizers')").fetchone()[0] or ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", required=True, help="folder of the eight tables as Parquet files")
    parser.add_argument("--sf", type=float, default=0.1, help="scale factor of --shaped")
    parser.add_argument("--shaped", action="store_true", help="write TPC-H-shaped tables into --data first")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--only", default="", help="comma-separated query numbers")
    parser.add_argument("--optimizers", default="",
                        help="comma-separated optimizers of those the model turns off (default: all of them)")
    parser.add_argument("--also-off", default="",
                        help="comma-separated optimizers the model runs with, weighed instead: the 'off' side "
                             "turns them off beside the model's, the 'on' side runs the model's setting")
    args = parser.parse_args()
    from kelvo_duckdb.duckdb_release import optimizers_to_turn_off

    turned_off = optimizers_to_turn_off()
    also = [name for name in args.also_off.split(",") if name]
    if also and (args.optimizers or set(also) & set(turned_off)):
        raise SystemExit("bench_deliminator.py: --also-off names optimizers the model runs with (not %s), "
                         "and is given without --optimizers" % ", ".join(turned_off))
    weighed = also or [name for name in args.optimizers.split(",") if name] or list(turned_off)
    if not also and (not weighed or not set(weighed) <= set(turned_off)):
        raise SystemExit("bench_deliminator.py: a model's database on DuckDB %s runs without %s; name some of "
                         "them in --optimizers" % (duckdb.__version__, ", ".join(turned_off) or "no optimizer"))
    if args.shaped:
        start = time.perf_counter()
        write_shaped(args.data, args.sf)
        print(f"TPC-H-shaped tables at sf {args.sf} written in {time.perf_counter() - start:.1f} s")
    numbers = [int(x) for x in args.only.split(",") if x] or list(bench_tpch.QUERIES)
    duck = bench_tpch.load_duckdb(args.data, args.threads)
    m, k = bench_tpch.load_model(args.data, args.threads)
    raw = m.con._con
    off = optimizers_off(raw)
    if also:
        on, off = off, ",".join([name for name in off.split(",") if name] + also)
    assert set(weighed) <= set(off.split(",")), off
    on = ",".join(name for name in off.split(",") if name and name not in weighed)
    print(f"DuckDB {duckdb.__version__}, {args.threads} threads, {args.repeats} alternated runs a side, "
          f"load average {os.getloadavg()[0]:.1f}; the model's optimizers off: {off!r}, weighed: {weighed}")
    if 13 in numbers:
        bench_tpch.q13_rule(m, k)
        m.select(k["Customer"].ref().c_count).to_df()

    def run(sql, disabled):
        raw.execute("SET disabled_optimizers = '%s'" % disabled)
        start = time.process_time()
        result = raw.execute(sql).df()
        return time.process_time() - start, result

    table = []
    try:
        for number in numbers:
            _form, query = bench_tpch.QUERIES[number](m, k)
            sql = query.to_sql()
            want = bench_tpch.rows(duck.execute(bench_tpch.SQL[number]).df())
            # The statement may select more than the query's columns (values its answer is ordered or cut by,
            # which the model leaves out of the frame it answers): its first ones are the query's.
            width = len(query.to_df().columns)
            answers = {side: bench_tpch.rows(run(sql, disabled)[1].iloc[:, :width]) == want
                       for side, disabled in (("off", off), ("on", on))}
            if not all(answers.values()):
                raise SystemExit(f"q{number}: the answer differs from DuckDB's SQL for it: {answers}")
            # Whether the optimizers change the plan at all: where it does not, the ratio is the noise's.
            plans = set()
            for disabled in (off, on):
                raw.execute("SET disabled_optimizers = '%s'" % disabled)
                plans.add(str(raw.execute("EXPLAIN " + sql).fetchall()))
            planned = "differs" if len(plans) > 1 else "same"
            times = {"off": [], "on": []}
            for _ in range(args.repeats):
                for side, disabled in (("off", off), ("on", on)):
                    times[side].append(run(sql, disabled)[0])
            t_off, t_on = statistics.median(times["off"]), statistics.median(times["on"])
            ratio = t_off / t_on
            table.append((number, t_off, t_on, ratio, planned, "same" if len(want) else "same (no rows)"))
            print(f"q{number}: off {t_off * 1000:.1f} ms, on {t_on * 1000:.1f} ms ({ratio:.2f}x), plan {planned}",
                  flush=True)
    finally:
        raw.execute("SET disabled_optimizers = '%s'" % (on if also else off))
    print(f"\n| query | {'+'.join(weighed)} off (ms) | on (ms) | off / on | plan | answer |\n|---|---|---|---|---|---|")
    for number, t_off, t_on, ratio, planned, answer in table:
        print(f"| q{number} | {t_off * 1000:.1f} | {t_on * 1000:.1f} | {ratio:.2f} | {planned} | {answer} |")
    for name, kept in (("", table), (" whose plan the optimizers change", [r for r in table if r[4] == "differs"])):
        if kept:
            geomean = math.exp(sum(math.log(r[3]) for r in kept) / len(kept))
            print(f"geometric mean of the {len(kept)} ratios (off / on){name}: {geomean:.2f}")
    print(f"load average {os.getloadavg()[0]:.1f}")
    m.con.close()
    duck.close()


if __name__ == "__main__":
    main()
