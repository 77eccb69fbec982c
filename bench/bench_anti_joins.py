"""A negated existence test written as NOT EXISTS against the same test written as an ANTI JOIN (run by hand).

    python bench/bench_anti_joins.py [--other /path/to/other/.venv/bin/python] [--scale 200000] [--repeats 7]

The query road's compiles write a top-level negation over one table as an anti join of that table (the pass
anti_joins); with ``enable_sovra_join`` off they write it as ``NOT(EXISTS ...)``, as before the pass, which
DuckDB plans as a mark join and a filter over it. For each case one query is compiled both ways in the same
process (the pseudo-table's compile, ``sovra_compile_query_sql``, which ``to_df()`` runs), the texts are
checked to differ in that form alone and the answers to agree, and the two statements run alternately on
the same connection; the child prints the median of ``--repeats`` runs of each. ``--other`` runs the same
child under another interpreter (another DuckDB release) in the same run. The cases, over ``--scale``
people of whom a third know nobody and the rest five each (a bridge of about ``3.3 * scale`` rows):

- ``nobody``: the people who know nobody (``not_(p.knows)``, a test over the bridge per person);
- ``nobody_old``: the same beside a condition on the person (``p.age > 30``);
- ``pairs``: the pairs of two groups of 1,000 people where the first does not know the second
  (``not_(knows(p, q))``, a million pairs tested against the bridge).

The parent prints, per interpreter, each case's median in ms both ways and the ratio anti join / not exists.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child(scale, repeats):
    sys.path.insert(0, ROOT)
    import duckdb

    from kelvo_duckdb.compiler.main import query_tree
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.semantic_helpers import not_
    from kelvo_duckdb.types import Integer

    m = Model(":memory:")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.grp = m.Property(f"{Person} is in group {Integer}")
    knows = m.Relationship(f"{Person} knows {Person:knows}")
    m.con.execute(f"INSERT INTO person (pid, age, grp) SELECT i, i % 90, i % {max(scale // 1000, 1)} "
                  f"FROM range({scale}) t(i)")
    bridge = next(name for (name,) in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
                  if "knows" in name)
    m.con.execute(f"INSERT INTO {bridge} (source_id, target_id) SELECT s.i, (s.i * 7919 + k.j * 104729) % {scale} "
                  f"FROM range({scale}) s(i), range(5) k(j) WHERE s.i % 3 <> 0")

    def queries():
        p = Person.ref()
        yield "nobody", m.select(p.pid).where(not_(p.knows))
        p = Person.ref()
        yield "nobody_old", m.select(p.pid).where(p.age > 30, not_(p.knows))
        p, q = Person.ref(), Person.ref()
        yield "pairs", m.select(p.pid, q.pid).where(p.grp == 1, q.grp == 2, not_(knows(p, q)))

    out = {"duckdb": duckdb.__version__, "cases": {}}
    for name, query in queries():
        tree = query_tree(query)
        new = m.con.execute("SELECT sovra_compile_query_sql(?)", [tree]).fetchone()[0]
        m.con.execute("SET enable_sovra_join = false")
        old = m.con.execute("SELECT sovra_compile_query_sql(?)", [tree]).fetchone()[0]
        m.con.execute("SET enable_sovra_join = true")
        if "ANTI JOIN" not in new or "NOT(EXISTS" not in old or new.split(" ANTI JOIN ")[0] not in old:
            raise SystemExit(f"{name}: the two compiles are not the two forms:\n{old}\n{new}")
        rows_old = sorted(m.con.execute(old).fetchall())
        rows_new = sorted(m.con.execute(new).fetchall())
        if rows_old != rows_new:
            raise SystemExit(f"{name}: the answers differ ({len(rows_old)} against {len(rows_new)} rows)")
        times = {"not_exists": [], "anti_join": []}
        for _ in range(repeats):
            for form, sql in (("not_exists", old), ("anti_join", new)):
                start = time.perf_counter()
                m.con.execute(sql).fetchall()
                times[form].append(time.perf_counter() - start)
        out["cases"][name] = {form: statistics.median(values) * 1000 for form, values in times.items()}
        out["cases"][name]["rows"] = len(rows_old)
    m.con.close()
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", help="another interpreter (another DuckDB release) to run the child under")
    parser.add_argument("--scale", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.scale, args.repeats)
        return
    for python in [sys.executable] + ([args.other] if args.other else []):
        found = subprocess.run([python, os.path.abspath(__file__), "--child", "--scale", str(args.scale),
                                "--repeats", str(args.repeats)], capture_output=True, text=True, cwd=ROOT)
        if found.returncode != 0:
            print(found.stdout, found.stderr, file=sys.stderr)
            raise SystemExit(f"the child under {python} failed")
        result = json.loads(found.stdout.strip().splitlines()[-1])
        print(f"DuckDB {result['duckdb']} ({python})")
        print(f"  {'case':<12} {'rows':>8} {'not exists ms':>14} {'anti join ms':>13} {'anti/not':>9}")
        for name, case in result["cases"].items():
            print(f"  {name:<12} {case['rows']:>8} {case['not_exists']:>14.2f} {case['anti_join']:>13.2f} "
                  f"{case['anti_join'] / case['not_exists']:>9.3f}")


if __name__ == "__main__":
    main()
