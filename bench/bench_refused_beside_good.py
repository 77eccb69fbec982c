"""What a write and the next query cost while a refused rule stands beside good ones.

    python bench/bench_refused_beside_good.py [--repeats 15] [--nodes 300] [--against PACKAGE_ROOT]

A model of ``--nodes`` people, each knowing the next two (mod n), a recursive ``reaches`` over that (the
good rules, the costly part) and a rule reading ``reaches`` whose cast fails on one row (the bad rule: every
evaluation refuses it, and what reads its relation waits). Per repeat, one ``INSERT`` of a pair through
``m.con``, then the ``to_df()`` of ``reaches`` (which answers: the good rules do not read the bad one).

Figures per write+query: the median time in milliseconds, the statements DuckDB ran (its query log, the
extension's own statements included), and the rule evaluations the package asked for
(``sovra_evaluate_datalog_rules`` calls). Each answer is checked against a recursive CTE. ``--against``
runs another checkout of the package (its root folder) in the same run, alternated with this one, each in
its own process.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_CLOSURE = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM rel_person_knows_person UNION "
            "SELECT r.a, k.target_id FROM r JOIN rel_person_knows_person AS k ON k.source_id = r.b) "
            "SELECT count(*) FROM r")


def measure(nodes, repeats):
    import pandas as pd

    from kelvo_duckdb import Integer, Model, String
    from kelvo_duckdb.std import numbers

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    P = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{P} has {String:name}")
    m.Property(f"{P} has {Integer:score}")
    knows = m.Relationship(f"{P} knows {P}")
    reaches = m.Relationship(f"{P} reaches {P}")
    people = m.data(pd.DataFrame({"id": range(nodes), "name": [str(i) if i else "none" for i in range(nodes)]}))
    m.define(P.new(id=people.id, name=people.name))
    pairs = [(i, (i + d) % nodes) for i in range(nodes) for d in (1, 2) if i + d < nodes]
    edges = m.data(pd.DataFrame(pairs, columns=["s", "t"]))
    m.define(knows(P.lookup(id=edges.s), P.lookup(id=edges.t)))
    x, y, z = P.ref(), P.ref(), P.ref()
    m.where(knows(x, y)).define(reaches(x, y))
    m.where(reaches(x, y), knows(y, z)).define(reaches(x, z))
    m.where(reaches(x, y)).define(x.score(numbers.cast(y.name, "BIGINT")))
    raw = m.con.raw_connection

    def read():
        a, b = P.ref(), P.ref()
        return len(m.where(reaches(a, b)).select(a.id, b.id).to_df())

    assert read() == raw.execute(_CLOSURE).fetchone()[0]
    raw.execute("CALL enable_logging('QueryLog')")
    times, statements, evaluations = [], [], []
    for i in range(repeats):
        raw.execute("CALL truncate_duckdb_logs()")
        began = time.perf_counter()
        m.con.execute("INSERT INTO rel_person_knows_person VALUES (?, ?)", [nodes - 1 - i, i])
        found = read()
        times.append((time.perf_counter() - began) * 1000)
        logged = [row[0] for row in raw.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
        statements.append(len(logged) - 1)  # less this read of the log
        evaluations.append(sum("sovra_evaluate_datalog_rules(" in text for text in logged))
        assert found == raw.execute(_CLOSURE).fetchone()[0]
    m.close()
    return {"ms": statistics.median(times), "statements": statistics.median(statements),
            "evaluations": statistics.median(evaluations)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--nodes", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--against")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        # The checkout on PYTHONPATH, not the one an editable install redirects the package's name to.
        sys.meta_path[:] = [f for f in sys.meta_path if "Redirecting" not in type(f).__name__]
        import kelvo_duckdb

        print(json.dumps(dict(measure(args.nodes, args.repeats), package=os.path.dirname(kelvo_duckdb.__file__))))
        return
    roots = {"this": ROOT}
    if args.against:
        roots["against"] = os.path.abspath(args.against)
    sys.path.insert(0, ROOT)
    from kelvo_duckdb import model_connection

    extension = os.environ.get("SOVRA_EXTENSION_PATH") or next(
        path for path, _named in model_connection._sovra_candidates() if os.path.isfile(path))
    results = {name: [] for name in roots}
    for _ in range(args.rounds):
        for name, root in roots.items():
            # One build of the extension for both: the package's own.
            env = dict(os.environ, PYTHONPATH=root, SOVRA_EXTENSION_PATH=extension)
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--nodes", str(args.nodes),
                                  "--repeats", str(args.repeats)], env=env, cwd=root, check=True,
                                 capture_output=True, text=True).stdout
            results[name].append(json.loads(out.strip().splitlines()[-1]))
    for name, runs in results.items():
        print(name, "package:", runs[0]["package"])
        print("%-8s ms %7.1f  statements %5.0f  evaluations %3.0f  (medians over %d rounds)" % (
            name, statistics.median(r["ms"] for r in runs), statistics.median(r["statements"] for r in runs),
            statistics.median(r["evaluations"] for r in runs), len(runs)))


if __name__ == "__main__":
    main()
