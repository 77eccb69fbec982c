"""The cost of a view body given as SQL text, against another build of the extension, in one run.

    python bench/bench_view_sql_body.py OTHER.duckdb_extension [THIS.duckdb_extension] [--calls 300] [--rounds 5]

Each round loads both extensions (each in a fresh in-memory database, so a round alternates them) and
times, per call, the median of the round's repeats:

- ``sovra_fivm_body_as_joins(body, 'e')``: reading a body and writing it back (no view made);
- ``sovra_create_incremental_view('v', body, 'boolean')``: a view made (and replaced) from the body;
- ``SELECT 1`` and DuckDB's own ``json_serialize_sql(body)``, the floors under both.

Printed: milliseconds per call for each build, and other / this (above 1: this build faster).
"""

import argparse
import os
import statistics
import sys
import time

import duckdb

BODY = "SELECT e.s, f.u FROM e JOIN f ON e.t = f.s WHERE f.u <> 3 AND e.s >= 1.5"
CALLS = {
    "select 1": "SELECT 1 WHERE ? IS NOT NULL",
    "json_serialize_sql": "SELECT json_serialize_sql(?)",
    "body_as_joins": "SELECT sovra_fivm_body_as_joins(?, 'e')",
    "create_view": "SELECT sovra_create_incremental_view('v', ?, 'boolean')",
}


def connect(path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + path.replace("'", "''") + "'")
    con.execute("CREATE TABLE e(s INTEGER, t INTEGER); CREATE TABLE f(s INTEGER, u INTEGER)")
    return con


def per_call(con, sql, calls):
    start = time.perf_counter()
    for _ in range(calls):
        con.execute(sql, [BODY]).fetchall()
    return (time.perf_counter() - start) / calls * 1e3


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other")
    parser.add_argument("this", nargs="?",
                        default=os.path.join(root, "build", "release", "extension", "sovra", "sovra.duckdb_extension"))
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    times = {build: {name: [] for name in CALLS} for build in ("other", "this")}
    for _ in range(args.rounds):
        for build, path in (("other", args.other), ("this", args.this)):
            con = connect(path)
            for name, sql in CALLS.items():
                per_call(con, sql, 20)  # warm
                times[build][name].append(per_call(con, sql, args.calls))
            con.close()
    print(f"DuckDB {duckdb.__version__}, {args.rounds} rounds of {args.calls} calls, ms per call (median)")
    for name in CALLS:
        other = statistics.median(times["other"][name])
        this = statistics.median(times["this"][name])
        print(f"  {name:20s} other {other:7.3f}  this {this:7.3f}  other/this {other / this:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
