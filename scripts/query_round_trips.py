"""Statements, extension calls and compiles per ``to_df()`` over a fixed set of queries.

    python scripts/query_round_trips.py [--json]

Run it with the interpreter of the checkout to measure (it imports whichever ``kelvo_duckdb`` that
interpreter finds; the shop and the queries come from this script's own tree, so two checkouts are
measured on the same queries).  The queries are the main-road bench's (bench/run.py ``queries``) on the
example's small shop, plus a traversal of a property path and an aggregate over an embedded query.

For each query, the first ``to_df()`` (a new model, the query's first run; a warm-up query of another
shape runs before it so one-off set-up is not counted), a warm ``to_df()`` (the third run, nothing
changed) and a fresh one (an equal query built anew after it, which has no rerun of its own) are
counted from DuckDB's own query log (``enable_logging('QueryLog')``, database-wide, so it also holds
what the extension runs on connections of its own), the calls told apart by the log's timestamps so
that no statement of the measurement runs between them:

- ``stmts``: every statement the log records during the call;
- ``ext``: those that call an extension function (``sovra_...``): round trips into the extension;
- ``compiles``: those that run the compiler on a tree (``sovra_compile_ast``, ``sovra_compile_ast_noted``,
  ``sovra_compile_query_sql``, or a tree run in place through ``sovra_query_...``).

With ``--gdb FILE`` (run under scripts/compile_passes_gdb.py, see there) each call also gets the compiler's
own counts: ``compile_query`` (compiles of a tree, wherever asked: by a statement or inside the
extension), ``pass`` (whole-query passes of the generator), ``nested_root`` (embedded queries and set
operation members compiled inside a pass), ``bind`` (bindings of a tree into its bound plan: one per
compile where every decision reads the one plan; a tree a rewrite changed, or one the compile builds, is
bound apart).
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPILE = re.compile(r"sovra_(compile_ast|compile_ast_noted|compile_query_sql|query_)\w*\s*\(", re.I)
EXTENSION = re.compile(r"\bsovra_\w+\s*\(", re.I)


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _queries(m, shop):
    from kelvo_duckdb.std import aggregates as agg

    bench = _load("bench_run", os.path.join(ROOT, "bench", "run.py"))
    out = [(label, q) for label, q, _sql in bench.queries(m, shop)]
    c, o = shop["Customer"].ref(), shop["Order"].ref()
    c1, o1 = shop["Customer"].ref(), shop["Order"].ref()
    out.append(("traversal (each large order's customer's name)",
                m.where(o1.total > 100, o1.customer == c1).select(o1.id, o1.customer.name)))
    out.append(("embedded query (largest order per customer)",
                m.select(c.name, agg.max(m.where(o.customer == c).select(o.total)))))
    return out


GDB_FILE = None


def _gdb_counts():
    """The compiler's counts so far, written by the gdb helper at the ``getppid()`` marker (no statement)."""
    os.getppid()
    with open(GDB_FILE) as f:
        return json.loads(f.read().splitlines()[-1])


def _timed(run):
    """Run ``run``; the wall-clock span it took (microseconds since the epoch) and, under gdb, the compiler's counts in it."""
    before = _gdb_counts() if GDB_FILE else None
    start = time.time_ns() // 1000
    run()
    end = time.time_ns() // 1000
    after = _gdb_counts() if GDB_FILE else None
    return start, end, ({k: after[k] - before[k] for k in after} if GDB_FILE else {})


def _counted(texts, gdb_counts):
    return {
        "stmts": len(texts),
        "ext": sum(1 for t in texts if EXTENSION.search(t)),
        "compiles": sum(1 for t in texts if COMPILE.search(t)),
        "texts": texts,
        **{f"gdb_{k}": v for k, v in gdb_counts.items()},
    }


def measure():
    from kelvo_duckdb.model import Model

    shop_module = _load("quickstart", os.path.join(ROOT, "examples", "quickstart.py"))
    results = {}
    count = len(_queries(*_new_shop(Model, shop_module)))
    for i in range(count):
        m, shop = _new_shop(Model, shop_module)
        # Logging is switched on through the model's own connection, and a query of another shape
        # runs first: neither that statement nor the connection's one-off set-up is counted. Nothing
        # else runs on the database until the log is read: the calls are told apart by time.
        m.con.execute("CALL enable_logging('QueryLog')")
        m.select(shop["Product"].ref().sku).to_df()
        try:
            label, query = _queries(m, shop)[i]
            first = _timed(query.to_df)
        except Exception as exc:  # a query this checkout cannot run: say so in its row
            results[label] = {"error": f"{type(exc).__name__}: {str(exc)[:120]}"}
            m.con.close()
            continue
        query.to_df()
        warm = _timed(query.to_df)
        fresh = _timed(_queries(m, shop)[i][1].to_df)
        rows = m.con.execute("SELECT epoch_us(timestamp), message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
        results[label] = {
            when: _counted([t for ts, t in rows if start <= ts <= end], counts)
            for when, (start, end, counts) in (("first", first), ("warm", warm), ("fresh", fresh))
        }
        m.con.close()
    return results


def _new_shop(Model, shop_module):
    m = Model("round_trips")
    shop = shop_module.build_shop(m)
    shop_module.load_shop(m, shop)
    return m, shop


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", action="store_true", help="print JSON (with the statements' texts)")
    ap.add_argument("--out", metavar="FILE", help="write the output to FILE (under gdb, stdout has gdb's own)")
    ap.add_argument("--gdb", metavar="FILE", help="read the compiler's counts the gdb helper writes to FILE")
    args = ap.parse_args(argv)
    global GDB_FILE
    GDB_FILE = args.gdb
    results = measure()
    out = open(args.out, "w") if args.out else sys.stdout
    if args.json:
        json.dump(results, out, indent=1)
        print(file=out)
        return 0
    keys = ["stmts", "ext", "compiles"] + (["gdb_compile_query", "gdb_pass", "gdb_nested_root", "gdb_bind"] if GDB_FILE else [])
    names = " / ".join(k.replace("gdb_", "") for k in keys)
    print(f"| query | first: {names} | warm: {names} | fresh: {names} |", file=out)
    print("|---|---|---|---|", file=out)
    for label, r in results.items():
        if "error" in r:
            print(f"| {label} | {r['error']} | | |", file=out)
            continue
        cells = [" / ".join(str(r[when][k]) for k in keys) for when in ("first", "warm", "fresh")]
        print(f"| {label} | {' | '.join(cells)} |", file=out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
