"""The fixed cost of a warm ``to_df()`` on small data, against DuckDB's own connection (run by hand, not a test).

    python bench/bench_warm_road.py [--baseline /path/to/package/parent] [--rounds 7] [--repeats 300]

A model of 300 people (an age and a name each) and a ``note`` concept; a few hundred rows, so what a
call costs is the package's, not DuckDB's work. Each case is a model of its own in the child process,
timed per ``to_df()`` (medians of ``--repeats`` after a warm-up):

- ``plain``: no rules, the same query object again (``m.where(p.age > 40).select(p.name, p.age)``);
- ``fresh``: no rules, the same query built anew before each call (the common road of a function or a
  notebook cell that makes its query and asks it);
- ``rules``, ``rules_fresh``: the same two in a model with rules (a closure over ``knows``) and nothing
  written since;
- ``insert``: a model with the rules, one row INSERTed through ``m.con`` into ``note`` (a table no rule
  reads), then ``to_df()`` of a query of the notes; the write and the call timed together;
- ``insert_norules``: the same in a model with no rules;
- ``read_norules``: no rules, a plain read through ``m.con`` (a count of ``person``), then ``to_df()`` of the
  notes' query;
- ``mixed_norules``: no rules, another writer's INSERT into ``note`` (a raw cursor of the model's
  connection, closed after it) and then the caller's through ``m.con``, then ``to_df()`` of the notes' query.

The anchor of each case is DuckDB's own connection to a copy of the model's tables (another in-memory
database, made once from the model's own), running the text ``to_sql()`` shows and ``.df()`` (for the
inserts, the same INSERT first). Every frame is checked against the anchor's rows, as sets of rows.

Per call, the statements DuckDB's query log records (database-wide: the extension's own connections'
too) are counted in a run of their own after the timing (``stmts``).

With ``--baseline DIR`` each round runs one child process per side, alternately (the baseline's first):
the baseline child imports the package under ``DIR`` (``PYTHONPATH``, ahead of the editable install)
with this checkout's extension build. The parent prints, per case, the medians over the rounds of each
side, the anchor, and the ratio to the anchor.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.environ.get("PYTHONPATH"):
    # The package PYTHONPATH names is imported, not the one an editable install redirects to.
    sys.meta_path[:] = [finder for finder in sys.meta_path if not type(finder).__module__.startswith("_editable")]

CASES = ("plain", "fresh", "rules", "rules_fresh", "insert", "insert_norules", "read_norules", "mixed_norules")


def _build(rules):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Integer, String

    m = Model("bench_warm_road")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    Note = m.Concept("Note", identify_by={"nid": Integer})
    Note.text = m.Property(f"{Note} says {String}")
    m.con.execute("INSERT INTO person (pid, age, name) SELECT i, i % 90, 'n' || i FROM range(300) t(i)")
    m.con.execute("INSERT INTO rel_person_knows_person SELECT i, (i + 1) % 40 FROM range(40) t(i)")
    m.con.execute("INSERT INTO note (nid, text) SELECT i, 't' || i FROM range(200) t(i)")
    if rules:
        Person.reaches = m.Relationship(f"{Person} reaches {Person}")
        a, b, c = Person.ref(), Person.ref(), Person.ref()
        m.where(a.knows(b)).define(a.reaches(b))
        m.where(a.knows(b), b.reaches(c)).define(a.reaches(c))
        r, s = Person.ref(), Person.ref()
        m.where(r.reaches(s)).select(r.pid, s.pid).to_df()
    return m, Person, Note


def _anchor_copy(m):
    """DuckDB's own connection to another in-memory database holding the model's tables as they stand."""
    import duckdb

    other = duckdb.connect()
    tables = m.con.execute(
        "SELECT table_name, sql FROM duckdb_tables() WHERE database_name = current_database() AND NOT internal"
    ).fetchall()
    for name, sql in tables:
        other.execute(sql)
        frame = m.con.execute(f'SELECT * FROM "{name}"').df()
        other.register("__rows", frame)
        other.execute(f'INSERT INTO "{name}" SELECT * FROM __rows')
        other.unregister("__rows")
    return other


def _rows(df):
    return sorted(map(tuple, df.astype(object).where(df.notna(), None).values.tolist()))


def _case(name):
    """(the model, the call to time, the anchor's call to time)."""
    rules = name.startswith("rules") or name == "insert"
    m, Person, Note = _build(rules)
    p = Person.ref()
    n = Note.ref()
    if name.startswith(("insert", "read", "mixed")):
        make = lambda: m.where(n.nid >= 0).select(n.nid, n.text)  # noqa: E731
    else:
        make = lambda: m.where(p.age > 40).select(p.name, p.age)  # noqa: E731
    same = make()
    sql = same.to_sql()
    anchor = _anchor_copy(m)
    number = [1000]

    if name.startswith("insert"):
        def run():
            number[0] += 1
            m.con.execute("INSERT INTO note (nid, text) VALUES (?, 'x')", [number[0]])
            return same.to_df()

        def floor():
            anchor.execute("INSERT INTO note (nid, text) VALUES (?, 'x')", [number[0]])
            return anchor.execute(sql).df()
    elif name.startswith("read"):
        def run():
            m.con.execute("SELECT count(*) FROM person WHERE age > ?", [40]).fetchall()
            return same.to_df()

        def floor():
            anchor.execute("SELECT count(*) FROM person WHERE age > ?", [40]).fetchall()
            return anchor.execute(sql).df()
    elif name.startswith("mixed"):
        def run():
            # Another writer's statement (a raw cursor of the model's connection, closed after it: an open
            # one is a suspect, and every call reads the database while it stays open) before the caller's.
            number[0] += 2
            raw = m.con.raw_connection.cursor()
            raw.execute("INSERT INTO note (nid, text) VALUES (?, 'y')", [number[0]])
            raw.close()
            m.con.execute("INSERT INTO note (nid, text) VALUES (?, 'x')", [number[0] + 1])
            return same.to_df()

        def floor():
            anchor.execute("INSERT INTO note (nid, text) VALUES (?, 'y')", [number[0]])
            anchor.execute("INSERT INTO note (nid, text) VALUES (?, 'x')", [number[0] + 1])
            return anchor.execute(sql).df()
    else:
        def run():
            return (make() if name.endswith("fresh") else same).to_df()

        def floor():
            return anchor.execute(sql).df()

    return m, run, floor


def _count(m, run):
    """Statements DuckDB's query log records during one ``run()``."""
    m.con.execute("CALL enable_logging('QueryLog')")
    for _ in range(3):
        run()
    start = time.time_ns() // 1000
    run()
    end = time.time_ns() // 1000
    rows = m.con.execute("SELECT epoch_us(timestamp) FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
    return sum(1 for (ts,) in rows if start <= ts <= end)


def child(repeats):
    out = {}
    for name in CASES:
        m, run, floor = _case(name)
        for _ in range(20):
            got, want = run(), floor()
        if _rows(got) != _rows(want):
            raise SystemExit(f"{name}: the frame differs from DuckDB's own rows")
        road, anchor = [], []
        for _ in range(repeats):
            start = time.perf_counter()
            run()
            mid = time.perf_counter()
            floor()
            end = time.perf_counter()
            road.append(mid - start)
            anchor.append(end - mid)
        got, want = run(), floor()
        if _rows(got) != _rows(want):
            raise SystemExit(f"{name}: the frame differs from DuckDB's own rows")
        out[name] = {"us": statistics.median(road) * 1e6, "anchor": statistics.median(anchor) * 1e6,
                     "stmts": _count(m, run)}
        m.con.close()
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", help="the directory holding the package to compare with")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=300)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.repeats)
        return
    sides = (["baseline"] if args.baseline else []) + ["this"]
    results = {side: [] for side in sides}
    for _ in range(args.rounds):
        for side in sides:
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            if side == "baseline":
                import kelvo_duckdb.model_connection as connection

                env["PYTHONPATH"] = os.path.abspath(args.baseline)
                found = [path for path, _env in connection._sovra_candidates() if os.path.exists(path)]
                env.setdefault(connection.SOVRA_EXTENSION_PATH_ENV, found[0])
            line = subprocess.check_output(
                [sys.executable, os.path.abspath(__file__), "--child", "--repeats", str(args.repeats)],
                cwd="/", text=True, env=env).strip().splitlines()[-1]
            results[side].append(json.loads(line))
    print(f"duckdb {__import__('duckdb').__version__}, {args.rounds} rounds of {args.repeats}, "
          f"load average {os.getloadavg()[0]:.1f}")
    header = f"{'case':<15}" + "".join(f"{side + ' us':>13}{'stmts':>6}" for side in sides)
    print(header + f"{'anchor us':>11}" + "".join(f"{side + '/anchor':>16}" for side in sides))
    for case in CASES:
        row = f"{case:<15}"
        ratios = ""
        anchor = statistics.median(r[case]["anchor"] for side in sides for r in results[side])
        for side in sides:
            us = statistics.median(r[case]["us"] for r in results[side])
            stmts = statistics.median(r[case]["stmts"] for r in results[side])
            row += f"{us:>13.1f}{stmts:>6.0f}"
            ratios += f"{statistics.median(r[case]['us'] / r[case]['anchor'] for r in results[side]):>16.2f}"
        print(row + f"{anchor:>11.1f}" + ratios)


if __name__ == "__main__":
    main()
