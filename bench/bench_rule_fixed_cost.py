"""The fixed cost of a rule evaluation and of a foreign-key registration, on a tiny model.

    python bench/bench_rule_fixed_cost.py [--repeats 20] [--file] [--value-rules N] [--extension PATH]
        [--against PATH]

A model of eight towns, a ``road to`` relationship and its closure ``reaches`` by two rules (the
shape the model tests use); ``--value-rules N`` adds N rules that each give a town an Integer
property from the town before it on its road (heads with a computed value, whose types the
evaluation checks). Per repeat a fresh model (not timed), then:

- first: the first ``to_df()`` of ``reaches`` (the rules' first evaluation, write-back, read; the
  model's first statement after the rules are defined, which any statement on ``m.con`` would be);
- write: one road ``INSERT`` through ``m.con`` and the next ``to_df()``;
- engine: ``SELECT sovra_evaluate_datalog_rules()`` on DuckDB's own connection of the model, the
  rules registered and the heads already holding their rows (the extension's statement alone);
- checked: the same, each time after ``SELECT sovra_forget_key_checks()`` (not timed), so the
  evaluation checks again the foreign keys its compiled bodies rest on, as after a write;
- fk: ``SELECT sovra_register_fk(?, ?, ?, ?)`` with the road table's source key, as the package
  sends it, on DuckDB's own connection (the extension's call alone);
- fk via m.con: the same statement through ``m.con``, as the package's registration pass sends it.

Each frame is checked against the closure computed in Python. Figures are medians in
milliseconds. ``--file`` puts the database in a file (commits then reach the disk);
``--against PATH`` times another build of the extension in the same run, alternated with the
package's (each in its own process, as a build is loaded once per process).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Integer, Model  # noqa: E402

ROADS = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]
TABLE = "rel_town_dest_town"


def closure(edges):
    out, edges = set(), set(edges)
    frontier = set(edges)
    while frontier:
        out |= frontier
        frontier = {(a, d) for (a, b) in frontier for (c, d) in edges if b == c} - out
    return sorted(out)


def build(path, value_rules=0):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    for i in range(value_rules):
        m.Property(f"{Town} has {Integer:from_{i}}")
    m.define(*[Town.new(id=i) for i in range(1, 9)])
    legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    for i in range(value_rules):
        # Each town has one town before it on the road: one value per key.
        m.where(road(x, y)).define(getattr(y, f"from_{i}")(x.id + i))
    a, b = Town.ref(), Town.ref()

    def read():
        df = m.where(reaches(a, b)).select(a.id, b.id).to_df()
        return sorted((int(s), int(e)) for s, e in df.values.tolist())
    return m, read


def clock(action):
    start = time.perf_counter()
    value = action()
    return (time.perf_counter() - start) * 1000, value


def measure(repeats, file, value_rules=0):
    figures = {"first": [], "write": [], "engine": [], "checked": [], "fk": [], "fk via m.con": []}
    for repeat in range(repeats):
        with tempfile.TemporaryDirectory() as tmp:
            m, read = build(os.path.join(tmp, "tiny.db") if file else None, value_rules)
            raw = m.con._con
            ms, got = clock(read)
            if got != closure(ROADS):
                raise SystemExit(f"first query: {got}")
            figures["first"].append(ms)
            edges = ROADS + [(6, 7 + repeat % 2)]
            ms, got = clock(lambda: (m.con.execute(f"INSERT INTO {TABLE} VALUES (?, ?)", list(edges[-1])),
                                     read())[1])
            if got != closure(edges):
                raise SystemExit(f"after the write: {got}")
            figures["write"].append(ms)
            ms, _ = clock(lambda: raw.execute("SELECT sovra_evaluate_datalog_rules()").fetchall())
            figures["engine"].append(ms)
            for _ in range(5):
                raw.execute("SELECT sovra_forget_key_checks()").fetchall()
                ms, _ = clock(lambda: raw.execute("SELECT sovra_evaluate_datalog_rules()").fetchall())
                figures["checked"].append(ms)
            ms, _ = clock(lambda: raw.execute("SELECT sovra_register_fk(?, ?, ?, ?)",
                                              [TABLE, "source_id", "town", "id"]).fetchall())
            figures["fk"].append(ms)
            ms, _ = clock(lambda: m.con.execute("SELECT sovra_register_fk(?, ?, ?, ?);",
                                                [TABLE, "source_id", "town", "id"]).fetchall())
            figures["fk via m.con"].append(ms)
            m.con.close()
    return {name: statistics.median(values) for name, values in figures.items()}


def child(args):
    print(json.dumps(measure(args.repeats, args.file, args.value_rules)), flush=True)


def in_process(args, extension):
    env = dict(os.environ)
    if extension:
        env["SOVRA_EXTENSION_PATH"] = os.path.abspath(extension)
    command = [sys.executable, os.path.abspath(__file__), "--child", "--repeats", str(args.repeats)]
    if args.file:
        command.append("--file")
    command += ["--value-rules", str(args.value_rules)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(done.stderr[-2000:])
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--file", action="store_true", help="the database in a file")
    parser.add_argument("--value-rules", type=int, default=0, help="rules that give a town a computed value")
    parser.add_argument("--extension", default=None, help="the extension file to time (default: the package's)")
    parser.add_argument("--against", default=None, help="another extension file, timed in the same run")
    parser.add_argument("--rounds", type=int, default=3, help="with --against: alternated processes per build")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.extension:
        os.environ["SOVRA_EXTENSION_PATH"] = os.path.abspath(args.extension)
    if args.child:
        child(args)
        return
    builds = [("package", args.extension)] + ([("against", args.against)] if args.against else [])
    print(f"load average {os.getloadavg()[0]:.1f}; {'file' if args.file else 'memory'} database; "
          f"{args.value_rules} value rules; ms, medians of {args.repeats} models per process")
    print(f"{'build':10} {'first':>8} {'write':>8} {'engine':>8} {'checked':>8} {'fk':>8} {'fk m.con':>8}")
    for round_ in range(args.rounds if args.against else 1):
        order = builds if round_ % 2 == 0 else builds[::-1]
        for label, extension in order:
            f = in_process(args, extension)
            print(f"{label:10} {f['first']:8.2f} {f['write']:8.2f} {f['engine']:8.2f} {f['checked']:8.2f} "
                  f"{f['fk']:8.2f} {f['fk via m.con']:8.2f}", flush=True)


if __name__ == "__main__":
    main()
