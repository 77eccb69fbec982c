"""The SQL the test corpus makes DuckDB run, recorded by test and compared between two checkouts.

A change to the compiler, the rule engine, the views or the solver keeps behaviour when every test makes
DuckDB run the same statements as before (or differs only where the change meant to). Record the corpus
before and after, then compare:

    python scripts/sql_corpus.py record /tmp/before -n 8 tests            # any pytest arguments
    (change the code, rebuild)
    python scripts/sql_corpus.py record /tmp/after -n 8 tests
    python scripts/sql_corpus.py diff /tmp/before /tmp/after [--noise /tmp/before2]

Every statement of every connection is kept (DuckDB's own query log, so the extension's internal
statements are there too), with counters in generated names, temporary paths, handles, UUIDs and
timestamps written as placeholders. Tests whose statements depend on timing or randomness differ between
two records of the same code: record the baseline twice and pass the second as ``--noise`` to set them
apart.
"""

import argparse
import csv
import difflib
import os
import re
import subprocess
import sys

csv.field_size_limit(sys.maxsize)

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_PLACEHOLDERS = [
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>"),
    (re.compile(r"/tmp/[^\s'\"]*"), "<tmp>"),
    (re.compile(r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?(\+\d{2}(:\d{2})?)?"), "<time>"),
    (re.compile(r"0x[0-9a-fA-F]+"), "<hex>"),
    (re.compile(r"[0-9a-f]{32}"), "<hex>"),
    (re.compile(r"\b(sovra_\w+\()\d+"), r"\1#"),  # handles of solves, graphs and views: process counters
    (re.compile(r"\b(_*[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z][A-Za-z0-9]*)*)_\d+\b"), r"\1_#"),
    (re.compile(r"\b(val_ref)_[0-9a-f]{8}\b"), r"\1_<h>"),  # names from a hash of a reference's identity
]


# Probes whose number and place depend on timing (how many connections are open right now).
_TIMING_PROBES = {"SELECT count FROM duckdb_connection_count()",
                  "SELECT count FROM system.main.duckdb_connection_count()",
                  "SELECT count, txid_current() FROM system.main.duckdb_connection_count()"}


def normalise(statement):
    for pattern, replacement in _PLACEHOLDERS:
        statement = pattern.sub(replacement, statement)
    return statement.strip()


def _connections(path):
    """{context id: connection id} of one database's log."""
    contexts = os.path.join(path, "duckdb_log_contexts.csv")
    if not os.path.exists(contexts):
        return {}
    with open(contexts, newline="", encoding="utf-8") as handle:
        return {row["context_id"]: row.get("connection_id", "") for row in csv.DictReader(handle)}


def read_corpus(folder):
    """{test id: [statement, ...]}: each database a test opened, in order, and in it each connection's
    statements in the order it ran them (connections in the order they first ran one; how two
    connections' statements interleave depends on timing and is not kept)."""
    corpus = {}
    for worker in sorted(os.listdir(folder)):
        base = os.path.join(folder, worker)
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            try:
                with open(os.path.join(path, "test"), encoding="utf-8") as handle:
                    test = handle.read()
            except OSError:
                continue
            statements = corpus.setdefault(test, [])
            entries = os.path.join(path, "duckdb_log_entries.csv")
            if not os.path.exists(entries):
                continue
            connection_of = _connections(path)
            by_connection = {}
            with open(entries, newline="", encoding="utf-8", errors="replace") as handle:
                for row in csv.DictReader(handle):
                    if row.get("type") == "QueryLog" and row.get("message", "").strip() not in _TIMING_PROBES:
                        connection = connection_of.get(row.get("context_id"), "")
                        by_connection.setdefault(connection, []).append(normalise(row.get("message", "")))
            for ran in by_connection.values():
                statements.append("-- a connection")
                statements.extend(ran)
    return corpus


def record(out, pytest_args):
    os.makedirs(out, exist_ok=True)
    if os.listdir(out):
        sys.exit(f"sql_corpus.py record: {out} is not empty; give a new folder")
    env = dict(os.environ, SQL_CORPUS_DIR=os.path.abspath(out))
    support = os.path.join(_ROOT, "tests", "support")
    env["PYTHONPATH"] = support + os.pathsep + env.get("PYTHONPATH", "")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "sql_corpus_plugin", "-p", "no:cacheprovider",
               *pytest_args]
    return subprocess.call(command, cwd=_ROOT, env=env)


def diff(before, after, noise, show):
    a, b = read_corpus(before), read_corpus(after)
    noisy = set()
    if noise:
        n = read_corpus(noise)
        noisy = {test for test in a if test in n and a[test] != n[test]}
    common = sorted(set(a) & set(b))
    changed = [test for test in common if a[test] != b[test] and test not in noisy]
    print(f"{len(common)} tests in both records, {len(a) - len(common)} only before, "
          f"{len(b) - len(common)} only after; {sum(len(a[t]) for t in common)} statements before, "
          f"{sum(len(b[t]) for t in common)} after")
    if noise:
        print(f"{len(noisy)} tests differ between the two baseline records and are left out")
    print(f"{len(changed)} tests run different SQL")
    for test in changed[:show]:
        print(f"\n=== {test}")
        lines = difflib.unified_diff(a[test], b[test], "before", "after", n=1, lineterm="")
        for i, line in enumerate(lines):
            if i >= 40:
                print("    ...")
                break
            print("    " + line[:400])
        sys.stdout.flush()
    return 1 if changed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record", help="run pytest and keep every statement each test makes DuckDB run")
    rec.add_argument("out")
    rec.add_argument("pytest_args", nargs=argparse.REMAINDER)
    cmp_ = sub.add_parser("diff", help="the tests whose statements differ between two records")
    cmp_.add_argument("before")
    cmp_.add_argument("after")
    cmp_.add_argument("--noise", help="a second record of the baseline; tests differing there are left out")
    cmp_.add_argument("--show", type=int, default=20, help="how many differing tests to print")
    args = parser.parse_args()
    if args.command == "record":
        sys.exit(record(args.out, args.pytest_args))
    sys.exit(diff(args.before, args.after, args.noise, args.show))


if __name__ == "__main__":
    main()
