"""What writing the sums of a statement with an outer join without a range costs, against the setting it replaced.

    .venv/bin/python bench/bench_sums_over_outer_joins.py [--rows 1200000] [--repeats 11] [--threads 2]

On DuckDB 2.0 the compiler writes each sum of a statement that writes an outer join as
``sum(CASE WHEN (x) IS NOT NULL THEN x END)`` (``CompileOptions::sums_lose_range_over_outer_joins``), and a
model's database runs with statistics propagation on. Before, every statement ran with it off and its sums as
``sum(x)``. A lineitem-shaped table (four fixed-point sums grouped by two flags, as TPC-H's q1) is joined by a
LEFT JOIN to a small table through a condition of its own; the statement runs four ways, alternated: the old
setting (``sum(x)``, statistics propagation and column lifetime off), the new one (the CASE form, column
lifetime off), the CASE form with the old setting, and ``sum(x)`` with the new one (this table's right side
is not empty, so it answers rightly here: the CASE form's own cost). CPU-time medians (the first run of each
left out), and every answer compared with the others.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import duckdb


def statement(wrapped):
    def total(x):
        return f"sum(CASE WHEN ({x}) IS NOT NULL THEN {x} END)" if wrapped else f"sum({x})"

    return f"""SELECT li.rf, li.ls, {total('li.qty')}, {total('li.price')}, {total('li.price * (1 - li.disc)')},
      {total('li.price * (1 - li.disc) * (1 + li.tax)')}, avg(li.qty), avg(li.price), count(*), count(s.k)
      FROM li LEFT JOIN s ON li.sk = s.k AND s.label <= 'm'
      WHERE li.sd <= DATE '1998-09-02' GROUP BY li.rf, li.ls ORDER BY li.rf, li.ls"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1200000)
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    con = duckdb.connect(config={"threads": args.threads})
    con.execute(f"""CREATE TABLE li AS SELECT (i % 4)::INT AS rf, (i % 2)::INT AS ls, (i % 1000)::INT AS sk,
      ((i * 7919) % 5000 + 1)::DECIMAL(15,2) AS qty, ((i * 104729) % 100000 + 900)::DECIMAL(15,2) AS price,
      ((i % 11) / 100)::DECIMAL(15,2) AS disc, ((i % 9) / 100)::DECIMAL(15,2) AS tax,
      DATE '1992-01-01' + (i % 2500)::INT AS sd FROM range({args.rows}) t(i)""")
    con.execute("CREATE TABLE s AS SELECT i::INT AS k, chr(97 + (i % 26)::INT) AS label FROM range(1000) t(i)")
    sides = {
        "old: sum(x), statistics propagation and column lifetime off": (False, "statistics_propagation,column_lifetime"),
        "new: CASE form, column lifetime off": (True, "column_lifetime"),
        "CASE form, both off": (True, "statistics_propagation,column_lifetime"),
        "sum(x), column lifetime off (the CASE form's own cost)": (False, "column_lifetime"),
    }
    times = {name: [] for name in sides}
    answers = set()
    for _ in range(args.repeats):
        for name, (wrapped, off) in sides.items():
            con.execute(f"SET disabled_optimizers = '{off}'")
            start = time.process_time()
            rows = con.execute(statement(wrapped)).fetchall()
            times[name].append(time.process_time() - start)
            answers.add(tuple(rows))
    if len(answers) != 1:
        raise SystemExit("the ways answer differently")
    print(f"DuckDB {duckdb.__version__}, {args.rows} rows, {args.threads} threads, {args.repeats} alternated runs, "
          f"load average {os.getloadavg()[0]:.1f}")
    old = statistics.median(times[next(iter(sides))][1:])
    for name, values in times.items():
        median = statistics.median(values[1:])
        print(f"{name}: {median * 1000:.1f} ms ({median / old:.2f} of the old)")


if __name__ == "__main__":
    main()
