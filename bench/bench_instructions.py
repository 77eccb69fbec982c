"""The main-road benchmark's compiled statements against the hand-written ones, in instructions (run by hand).

    python bench/bench_instructions.py [--scale 100000] [--repeats 3] [--jobs 2] [--overlap 10 --staff 10]

Timings of bench/run.py's shapes move by about ±0.1 between sittings on a shared machine; instruction
counts do not. This builds the same generated shop as bench/run.py (the same ``--overlap`` and ``--staff``
settings), takes each shape's compiled statement (``to_sql()`` after a ``to_df()``) and its hand-written
statement, saves the database to a file, and runs each statement in a child process of plain DuckDB on one
thread under ``valgrind --tool=callgrind``, ``--repeats`` times or, for a short statement, as many times as
take ``--least`` seconds natively. A child that runs ``SELECT 1`` once is counted the same way and
subtracted (the interpreter's and DuckDB's start), and the table gives, per shape,
the instructions of one run of each statement and their ratio compiled / hand. The answers of both
statements are compared first (as bench/run.py compares them). Needs valgrind on PATH; takes about a minute
per statement.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, ROOT)

CHILD = """
import duckdb, json, sys
path, statements, which, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
con = duckdb.connect(path, read_only=True, config={"threads": 1})
sql = "SELECT 1" if which < 0 else json.load(open(statements))[which]
for _ in range(repeats):
    con.sql(sql).to_arrow_table()
"""


def prepare(args, folder):
    """(labels, compiled and hand statements in one list, the database file) for the shop of ``args``."""
    import duckdb

    import run as bench

    shop_module = bench._load_example()
    data = bench.generate(args.scale)
    model, shop, _ = bench.load_model(data, shop_module, ":memory:")
    overlap = args.overlap is not None
    if overlap:
        bench.store_twice(model, args.overlap)
        if args.staff:
            bench.store_in_staff(model, shop, args.staff)
    labels, statements = [], []
    for label, query, hand in bench.queries(model, shop, overlap=overlap, staff=overlap and bool(args.staff)):
        compiled_rows = bench._rows(query.to_df())
        if compiled_rows != bench._rows(model.con.execute(hand).df()):
            raise SystemExit(f"{label}: the compiled and hand-written statements answer differently")
        labels.append(label)
        statements += [query.to_sql(), hand]
    exported = os.path.join(folder, "export")
    model.con.execute(f"EXPORT DATABASE '{exported}' (FORMAT PARQUET)")
    path = os.path.join(folder, "shop.duckdb")
    con = duckdb.connect(path)
    con.execute(f"IMPORT DATABASE '{exported}'")
    con.close()
    # Each child repeats its statement until it runs for about --least seconds (timed here, natively, on
    # one thread): a process's own start moves by a few million instructions from run to run, so a
    # look-up of a few million instructions needs hundreds of runs to stand out of it.
    con = duckdb.connect(path, read_only=True, config={"threads": 1})
    repeats = []
    for sql in statements:
        times = []
        for _ in range(3):
            start = time.perf_counter()
            con.sql(sql).to_arrow_table()
            times.append(time.perf_counter() - start)
        repeats.append(max(args.repeats, math.ceil(args.least / max(statistics.median(times), 1e-6))))
    con.close()
    return labels, statements, repeats, path


def count(path, statements_file, which, repeats, folder):
    out = os.path.join(folder, f"callgrind.{which}.out")
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", CHILD, path,
         statements_file, str(which), str(repeats)],
        capture_output=True, text=True, check=True, env=dict(os.environ, PYTHONHASHSEED="0"),
    )
    found = re.search(r"Collected : (\d+)", done.stderr)
    if not found:
        raise SystemExit(f"callgrind gave no count for statement {which}:\n{done.stderr[-2000:]}")
    return int(found.group(1))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3, help="runs of each statement, at least (default 3)")
    parser.add_argument("--least", type=float, default=0.3,
                        help="more runs of a statement until they take about this many seconds natively (default 0.3)")
    parser.add_argument("--jobs", type=int, default=2, help="callgrind children at once (default 2)")
    parser.add_argument("--overlap", type=int, default=None)
    parser.add_argument("--staff", type=int, default=None)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bench_instructions_") as folder:
        labels, statements, repeats, path = prepare(args, folder)
        statements_file = os.path.join(folder, "statements.json")
        with open(statements_file, "w") as handle:
            json.dump(statements, handle)
        with ThreadPoolExecutor(args.jobs) as pool:
            counts = list(pool.map(lambda i: count(path, statements_file, i, repeats[i] if i >= 0 else 1, folder),
                                   range(-1, len(statements))))
    bare, counts = counts[0], counts[1:]
    per_run = [(c - bare) / n for c, n in zip(counts, repeats)]
    mode = f"--overlap {args.overlap} --staff {args.staff}" if args.overlap is not None else "default"
    print(f"\n{args.scale} customers, {mode}: instructions per run (millions), one thread")
    print("%-52s %10s %10s %6s" % ("shape", "hand", "compiled", "c/h"))
    for label, compiled, hand in zip(labels, per_run[::2], per_run[1::2]):
        print("%-52s %10.1f %10.1f %6.3f" % (label, hand / 1e6, compiled / 1e6, compiled / hand))


if __name__ == "__main__":
    main()
