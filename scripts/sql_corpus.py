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
timestamps written as placeholders. The extension's LOAD is written as its name (``LOAD sovra``), whichever
file it came from, so a record made with ``SOVRA_EXTENSION_PATH`` set compares with one made without.

Each statement is filed under the test that was running when DuckDB ran it, so a database that a module's
fixture shares among its tests files each test's own statements under that test (not all of them under the
test that happened to open it). With ``-n`` the workers take ``--dist loadgroup`` unless the arguments
choose a distribution: the tests sharing such a fixture run on one worker in their order, as
scripts/test.sh runs them, and what each finds already compiled is the same from record to record.

Left out: the reads of the data version alone, whose number and place depend on timing (how many
connections are open, whether a watcher's chain still holds): a statement whose select list, without a
FROM, holds nothing but ``txid_current()``, the extensions' ``*_numbers_taken(...)`` and
``*_connection_id()``, ``current_connection_id()`` and the connection counts and lists, and the
``SELECT count FROM duckdb_connection_count()`` probe. Where such reads ride along in a statement that does
other work (``SELECT txid_current(), sovra_tables_moved(?)``), only they are taken out of its select list,
so the statement reads the same whether or not the caller asked the number with it.

Tests whose statements still depend on timing or randomness differ between two records of the same code:
record the baseline twice and pass the second as ``--noise`` to set them apart.
"""

import argparse
import bisect
import csv
import datetime
import difflib
import os
import re
import subprocess
import sys

csv.field_size_limit(sys.maxsize)

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Statements a connection runs when Python collects the model holding it, whenever that is: each goes with the
# connection's statement before it, not with the test that happens to be running then.
_AT_COLLECTION = {"SELECT sovra_release();"}

# Each worker's tests by the time their setup began, written by tests/support/sql_corpus_plugin.py.
_TIMELINE = "tests.csv"

_PLACEHOLDERS = [
    # The checkout a record was made in (the extensions' paths in SET statements), so that records of two
    # checkouts compare: a quoted path up to a folder of the project's own.
    (re.compile(r"(?<=')/[^'\s]*?(?=/(?:\.venv|build|tests|kelvo_duckdb|extension|tabfm|scripts)/)"), "<root>"),
    # The thread count the suite's workers set from the cores they were given.
    (re.compile(r"^(SET\s+threads\s*(?:=|TO)\s*)\d+", re.I), r"\1<n>"),
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>"),
    (re.compile(r"/tmp/[^\s'\"]*"), "<tmp>"),
    (re.compile(r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?(\+\d{2}(:\d{2})?)?"), "<time>"),
    (re.compile(r"0x[0-9a-fA-F]+"), "<hex>"),
    (re.compile(r"[0-9a-f]{32}"), "<hex>"),
    (re.compile(r"\b(sovra_\w+\()\d+"), r"\1#"),  # handles of solves, graphs and views: process counters
    # Names from a hash of a reference's identity, before the counters: a hash of all digits reads as one.
    (re.compile(r"\b(val_ref)_[0-9a-f]{8}\b"), r"\1_<h>"),
    # A restricted evaluation's stand-in tables: the process id and a process counter before the table's name.
    (re.compile(r"(__sovra_restricted)_\d+_\d+_"), r"\1_#_#_"),
    # A counter may be followed by a suffix of its own (``Company_624_per1``, an aggregate's own variable).
    (re.compile(r"\b(_*[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z][A-Za-z0-9]*)*)_\d+(?![A-Za-z0-9])"), r"\1_#"),
]


# The extension's LOAD, by path (``LOAD '/x/sovra.duckdb_extension'``) or by name (``LOAD sovra``).
_LOAD = re.compile(r"^LOAD\s+(?:'(?:(?:[^']|'')*/)?([A-Za-z0-9_]+?)(?:\.duckdb_extension)?'|([A-Za-z0-9_]+))",
                   re.IGNORECASE)

# Probes whose number and place depend on timing (how many connections are open right now).
_TIMING_PROBES = {"SELECT count FROM duckdb_connection_count()",
                  "SELECT count FROM system.main.duckdb_connection_count()",
                  "SELECT count, txid_current() FROM system.main.duckdb_connection_count()"}

# One item of a select list that reads only the data version: a transaction number, the numbers the
# extensions saw taken, a connection's id, or the database's open connections.
_VERSION_READ = re.compile(
    r"(?:CAST\(\s*)?txid_current\(\)(?:\s+AS\s+BIGINT\))?"
    r"|(?:sovra|tabfm)_numbers_taken\([^()]*(?:\([^()]*(?:\([^()]*\))?[^()]*\))*[^()]*\)"
    r"|(?:sovra|tabfm)_connection_id\(\)|current_connection_id\(\)"
    r"|\(SELECT count FROM (?:system\.main\.)?duckdb_connection_count\(\)\)"
    r"|\(SELECT list\(DISTINCT connection_id\) FROM duckdb_live_query_metrics\(\)\)",
    re.IGNORECASE)


def _top_level_items(text):
    """``text`` (a select list and what follows it) cut at its top-level commas, and what follows the list
    (from its top-level FROM on, or ``""``)."""
    items, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        c = text[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0 and c == ",":
            items.append(text[start:i].strip())
            start = i + 1
        elif depth == 0 and re.match(r"\sFROM\s", text[i:i + 6], re.IGNORECASE):
            items.append(text[start:i].strip())
            return items, text[i:].strip()
        i += 1
    items.append(text[start:].strip())
    return items, ""


def _without_version_reads(statement):
    """``statement`` with the reads of the data version taken out of its select list; None when it is
    nothing but such reads."""
    if statement in _TIMING_PROBES:
        return None
    if not re.match(r"SELECT\s", statement, re.IGNORECASE):
        return statement
    items, rest = _top_level_items(statement[len("SELECT "):])
    kept = [item for item in items if not _VERSION_READ.fullmatch(item)]
    if len(kept) == len(items):
        return statement
    if not kept:
        return None if not rest else statement
    return " ".join(["SELECT", ", ".join(kept)] + ([rest] if rest else []))


def normalise(statement):
    """``statement`` with its placeholders written; None for a read of the data version alone."""
    # The LOAD first: a path under /tmp would otherwise be written as <tmp> and lose the extension's name.
    statement = _LOAD.sub(lambda m: "LOAD " + (m.group(1) or m.group(2)), statement.strip())
    for pattern, replacement in _PLACEHOLDERS:
        statement = pattern.sub(replacement, statement)
    return _without_version_reads(statement)


def _connections(path):
    """{context id: connection id} of one database's log."""
    contexts = os.path.join(path, "duckdb_log_contexts.csv")
    if not os.path.exists(contexts):
        return {}
    with open(contexts, newline="", encoding="utf-8") as handle:
        return {row["context_id"]: row.get("connection_id", "") for row in csv.DictReader(handle)}


def _timeline(base):
    """([time, ...], [test, ...]) of one worker: when each test's setup began, in order; empty lists for a
    record made without the file (each database's statements then go to the test that opened it)."""
    path = os.path.join(base, _TIMELINE)
    if not os.path.exists(path):
        return [], []
    with open(path, newline="", encoding="utf-8") as handle:
        rows = sorted((datetime.datetime.fromisoformat(began), test) for began, test in csv.reader(handle))
    return [began for began, _ in rows], [test for _, test in rows]


def read_corpus(folder):
    """{test id: [statement, ...]}: each database a test ran statements in, in the order the databases were
    opened, and in it each connection's statements in the order it ran them (connections in the order they
    first ran one; how two connections' statements interleave depends on timing and is not kept). A
    statement belongs to the test running when it ran (its worker's ``tests.csv``), so a database a fixture
    shares between tests files each test's statements under that test; a connection's release when its model
    is collected goes with the connection's statement before it."""
    corpus = {}
    for worker in sorted(os.listdir(folder)):
        base = os.path.join(folder, worker)
        if not os.path.isdir(base):
            continue  # a note beside the workers' folders (a caller's mark that the record is complete)
        times, tests = _timeline(base)
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            try:
                with open(os.path.join(path, "test"), encoding="utf-8") as handle:
                    opener = handle.read()
            except OSError:
                continue
            corpus.setdefault(opener, [])
            entries = os.path.join(path, "duckdb_log_entries.csv")
            if not os.path.exists(entries):
                continue
            connection_of = _connections(path)
            by_test_connection, last_test = {}, {}
            with open(entries, newline="", encoding="utf-8", errors="replace") as handle:
                for row in csv.DictReader(handle):
                    if row.get("type") != "QueryLog":
                        continue
                    statement = normalise(row.get("message", ""))
                    if statement is None:
                        continue
                    connection = connection_of.get(row.get("context_id"), "")
                    test = opener
                    if statement in _AT_COLLECTION:
                        test = last_test.get(connection, opener)
                    elif times and row.get("timestamp"):
                        at = bisect.bisect_right(times, datetime.datetime.fromisoformat(row["timestamp"])) - 1
                        test = tests[at] if at >= 0 else opener
                    last_test[connection] = test
                    by_test_connection.setdefault((test, connection), []).append(statement)
            for (test, _), ran in by_test_connection.items():
                statements = corpus.setdefault(test, [])
                statements.append("-- a connection")
                statements.extend(ran)
    return corpus


def _with_groups_kept(pytest_args):
    """``pytest_args``, with ``--dist loadgroup`` where they run workers and choose no distribution: the
    tests sharing a module's fixture then run on one worker in their order, as scripts/test.sh runs them,
    so what one of them finds cached (a query another compiled first) is the same in every record."""
    workers = any(a in ("-n", "--numprocesses") or a.startswith(("-n", "--numprocesses=")) for a in pytest_args)
    chosen = any(a in ("--dist", "-d") or a.startswith("--dist=") for a in pytest_args)
    return [*pytest_args, "--dist", "loadgroup"] if workers and not chosen else list(pytest_args)


def record(out, pytest_args):
    os.makedirs(out, exist_ok=True)
    if os.listdir(out):
        sys.exit(f"sql_corpus.py record: {out} is not empty; give a new folder")
    env = dict(os.environ, SQL_CORPUS_DIR=os.path.abspath(out))
    support = os.path.join(_ROOT, "tests", "support")
    env["PYTHONPATH"] = support + os.pathsep + env.get("PYTHONPATH", "")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "sql_corpus_plugin", "-p", "no:cacheprovider",
               *_with_groups_kept(pytest_args)]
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
