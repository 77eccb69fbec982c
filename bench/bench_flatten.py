"""The flattened feature view against a hand-written DuckDB statement for the same features.

A generated schema: N customers (default 100,000) with an age and a cutoff
instant, one parent (region), three children (orders, visits, tickets) with
E events in all (default 3,000,000), category shares on the order status,
a boolean rate on the visits and two lookback windows. Measured in one run:

- build: time to build and create the view (``create_flatten_view``) and the
  number of statements it ran (probes, DESCRIBEs and the view statement);
- scan: materialising the view (CREATE TABLE AS) against materialising a
  hand-written statement for the same features (one join with conditional
  aggregation per child), the answers compared first; medians of
  ``--repeats`` runs, the two sides interleaved.

Both the cutoff-aware view (windows) and the plain view are measured.

    python bench/bench_flatten.py [--roots 100000] [--events 3000000] [--repeats 3]
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view  # noqa: E402
from kelvo_duckdb.types import Boolean, DateTime, Float, Integer, String  # noqa: E402

WINDOWS = [("30 days", "30days"), ("90 days", "90days")]
STATUSES = ["shipped", "pending", "cancelled", "returned"]


def declare(model):
    region = model.Concept("Region")
    region.name = model.Property(f"{region} has {String:name}")
    cust = model.Concept("Customer")
    cust.age = model.Property(f"{cust} has {Integer:age}")
    cust.cut = model.Property(f"{cust} has {DateTime:cut}")
    cust.region = model.Property(f"{cust} region {region}")
    order = model.Concept("Order")
    order.orders = model.Property(f"{order} orders {cust}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.status = model.Property(f"{order} has {String:status}")
    order.at = model.Property(f"{order} has {DateTime:at}")
    visit = model.Concept("Visit")
    visit.visits = model.Property(f"{visit} visits {cust}")
    visit.duration = model.Property(f"{visit} has {Float:duration}")
    visit.ok = model.Property(f"{visit} has {Boolean:ok}")
    visit.at = model.Property(f"{visit} has {DateTime:at}")
    ticket = model.Concept("Ticket")
    ticket.tickets = model.Property(f"{ticket} tickets {cust}")
    ticket.severity = model.Property(f"{ticket} has {Integer:severity}")
    ticket.at = model.Property(f"{ticket} has {DateTime:at}")
    return cust


def fill(con, roots, events):
    per = events // 3
    con.execute("INSERT INTO region (id, name) SELECT 'g' || i, 'region ' || i FROM range(50) t(i)")
    con.execute(
        "INSERT INTO customer (id, age, cut, region_id) SELECT 'c' || i, 18 + i % 60, "
        "CASE WHEN i % 97 = 0 THEN NULL ELSE TIMESTAMP '2024-01-01' + to_days(CAST(hash(i) % 365 AS INTEGER)) END, "
        "'g' || (i % 50) FROM range(" + str(roots) + ") t(i)"
    )
    at = "TIMESTAMP '2023-06-01' + to_minutes(CAST(hash(i * 7 + {k}) % (600 * 24 * 60) AS INTEGER))"
    con.execute(
        'INSERT INTO "order" (id, orders_id, amount, status, "at") SELECT \'o\' || i, \'c\' || (hash(i) % '
        + str(roots) + "), CASE WHEN i % 11 = 0 THEN NULL ELSE (hash(i * 3) % 10000) / 100.0 END, "
        "CASE WHEN i % 13 = 0 THEN NULL ELSE ['shipped', 'shipped', 'pending', 'cancelled', 'returned'][1 + i % 5] END, "
        + at.format(k=1) + " FROM range(" + str(per) + ") t(i)"
    )
    con.execute(
        'INSERT INTO visit (id, visits_id, duration, ok, "at") SELECT \'v\' || i, \'c\' || (hash(i + 5) % '
        + str(roots) + "), (hash(i * 5) % 3600) / 60.0, CASE WHEN i % 9 = 0 THEN NULL ELSE i % 3 = 0 END, "
        + at.format(k=2) + " FROM range(" + str(per) + ") t(i)"
    )
    con.execute(
        'INSERT INTO ticket (id, tickets_id, severity, "at") SELECT \'t\' || i, \'c\' || (hash(i + 9) % '
        + str(roots) + "), 1 + i % 5, " + at.format(k=3) + " FROM range(" + str(per) + ") t(i)"
    )


# -- the hand-written statements ---------------------------------------------


def _child_block(alias, table, fk, numeric, rate, shares, cutoff):
    """One grouped subquery of a child's features, written out by hand."""
    on = "e." + fk + " = r.id" + (' AND e."at" <= r.cut' if cutoff else "")
    items = ["COUNT(e.id) AS " + alias + "_count"]
    for c in numeric:
        if cutoff:
            items += [
                "SUM(e." + c + ") AS " + alias + "_" + c + "_sum", "MIN(e." + c + ") AS " + alias + "_" + c + "_min",
                "MAX(e." + c + ") AS " + alias + "_" + c + "_max", "AVG(e." + c + ") AS " + alias + "_" + c + "_avg",
            ]
        else:
            items += [f"{fn}(e.{c}) AS {alias}_{c}_{fn.lower()}" for fn in ("MIN", "MAX", "AVG", "SUM")]
    for c in rate:
        items.append("AVG(e." + c + "::INTEGER) AS " + alias + "_" + c + "_rate")
    for c, values in shares:
        for v in values:
            items.append("AVG((e." + c + " = '" + v + "')::INTEGER) AS " + alias + "_" + c + "_share_" + v)
    if cutoff:
        for window, label in WINDOWS:
            inside = 'e."at" > r.cut - INTERVAL \'' + window + "'"
            items.append("COUNT(e.id) FILTER (WHERE " + inside + ") AS " + alias + "_count_last_" + label)
            for c in numeric:
                items.append("COALESCE(SUM(e." + c + ") FILTER (WHERE " + inside + "), 0) AS " + alias + "_" + c + "_sum_last_" + label)
                items.append("AVG(e." + c + ") FILTER (WHERE " + inside + ") AS " + alias + "_" + c + "_avg_last_" + label)
            for c in rate:
                items.append("AVG(e." + c + "::INTEGER) FILTER (WHERE " + inside + ") AS " + alias + "_" + c + "_rate_last_" + label)
            for c, values in shares:
                for v in values:
                    items.append("AVG((e." + c + " = '" + v + "')::INTEGER) FILTER (WHERE " + inside + ") AS "
                                 + alias + "_" + c + "_share_" + v + "_last_" + label)
    names = [item.rsplit(" AS ", 1)[1] for item in items[1:]]
    sql = ("(SELECT r.id AS k, " + ", ".join(items) + " FROM customer r JOIN " + table + " e ON " + on
           + " GROUP BY r.id) AS " + alias)
    return sql, names


def top_statuses(con, k):
    """The k most frequent order statuses at this scale, ties by value: the categories whose shares the view has."""
    rows = con.execute(
        'SELECT status FROM "order" WHERE status IS NOT NULL GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT ?',
        [k],
    ).fetchall()
    return [row[0] for row in rows]


def hand_written(shares, cutoff):
    blocks = [
        ("orders", '"order"', "orders_id", ["amount"], [], [("status", shares)]),
        ("visits", "visit", "visits_id", ["duration"], ["ok"], []),
        ("tickets", "ticket", "tickets_id", ["severity"], [], []),
    ]
    # the root's DateTime column gives its calendar parts with or without a cutoff
    select = ["r.id", "r.age", "EXTRACT(year FROM r.cut)", "EXTRACT(month FROM r.cut)", "EXTRACT(dow FROM r.cut)"]
    select.append("g.name AS region_name")
    joins = []
    for alias, *rest in blocks:
        sql, names = _child_block(alias, *rest, cutoff)
        select.append("COALESCE(" + alias + "." + alias + "_count, 0)")
        windowed = [n for n in names if "_last_" in n]
        plain = [n for n in names if "_last_" not in n]
        # window counts and sums of a root without events are 0, as in the view
        select += [alias + "." + n for n in plain]
        select += [("COALESCE(" + alias + "." + n + ", 0)" if "_count_" in n or "_sum_" in n else alias + "." + n)
                   for n in windowed]
        joins.append("LEFT JOIN " + sql + " ON " + alias + ".k = r.id")
    return ("SELECT " + ", ".join(select) + " FROM customer r LEFT JOIN region g ON r.region_id = g.id "
            + " ".join(joins))


# -- measuring ----------------------------------------------------------------


def timed(con, sql):
    start = time.perf_counter()
    con.execute("CREATE OR REPLACE TEMP TABLE bench_out AS " + sql)
    return time.perf_counter() - start


def compare(con, view, hand, key_cols):
    """Same rows and values (to a relative tolerance) for the shared feature columns."""
    a = con.execute('SELECT * FROM "' + view + '" ORDER BY id').df()
    b = con.execute("SELECT * FROM (" + hand + ") ORDER BY id").df()
    b.columns = a.columns
    assert len(a) == len(b)
    for col in a.columns:
        x, y = a[col], b[col]
        if x.dtype.kind in "fi" and y.dtype.kind in "fi":
            ok = ((x - y).abs() <= 1e-6 * (1 + y.abs())) | (x.isna() & y.isna())
        else:
            ok = (x == y) | (x.isna() & y.isna())
        assert ok.all(), (col, a[~ok].head(), b[~ok].head())


def run(roots, events, repeats):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model(require_extension=False)
    cust = declare(model)
    start = time.perf_counter()
    fill(model.con, roots, events)
    print(f"generated {roots:,} roots and {events:,} events in {time.perf_counter() - start:.1f} s")
    con = model.con
    statements = []
    real = con.execute

    def spy(sql, *a, **k):
        statements.append(str(sql))
        return real(sql, *a, **k)

    shares = top_statuses(con, 3)
    for label, kwargs, cutoff in (
        ("cutoff + 2 windows", dict(cutoff_col="cut", windows=[w for w, _ in WINDOWS]), True),
        ("plain", {}, False),
    ):
        statements.clear()
        con.execute = spy
        start = time.perf_counter()
        create_flatten_view(model, cust, "flat", categorical_topk=3, **kwargs)
        build = time.perf_counter() - start
        del con.execute
        hand = hand_written(shares, cutoff)
        compare(con, "flat", hand, ["id"])
        ours, theirs = [], []
        for _ in range(repeats):
            ours.append(timed(con, 'SELECT * FROM "flat"'))
            theirs.append(timed(con, hand))
        o, t = statistics.median(ours), statistics.median(theirs)
        print(f"{label}: build {build:.2f} s with {len(statements)} statements "
              f"({sum(s.startswith('DESCRIBE') for s in statements)} DESCRIBE); "
              f"scan {o:.2f} s vs hand-written {t:.2f} s: ratio {o / t:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--roots", type=int, default=100_000)
    parser.add_argument("--events", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    run(args.roots, args.events, args.repeats)


if __name__ == "__main__":
    main()
