"""What the data version's checks cost a warm call, against a baseline checkout.

    python bench/bench_data_version.py [--baseline-python /work/main/.venv/bin/python] [--rounds 6]

Each round runs one child process per side, alternately (the baseline's first): each child builds the
tiny shop of its own checkout's ``examples/quickstart.py`` (DuckDB on one thread), warms every query of
the example, and times ``to_df()`` of each, CPU time of the calling thread (DuckDB runs its one thread
there; the process also holds idle threads of the extension and of the libraries), median of ``--repeats`` runs,
beside the bare compiled statement on the raw connection. The table gives, per query, the median over
the rounds of each side's fixed cost (``to_df()`` less the bare statement) and the difference; then,
for this checkout, how many reads of the whole database twenty back-to-back calls of each kind made
(a warm ``to_df()``, a warm graph answer, a warm ``check_requirements()``, a ``define()`` of one fact
followed by a query, a newly compiled query, a ``define()`` followed by a newly compiled query, a warm
``to_df()`` after 250 ms of idle time each, a warm ``to_df()`` while another connection of the database
stays open, idle) on each side, with the median wall time of one such call, and what one read costs; and
the same for plain statements through ``m.con`` beside a table of 200,000 rows while a rule is sound, is
one the engine does not register, or is one the data refuses.

The baseline Python may be a wrapper script that runs another checkout's package, for instance one that
sets ``SKBUILD_EDITABLE_SKIP=1`` and ``PYTHONPATH`` to a copy of the baseline's ``kelvo_duckdb`` beside
this build's extension files (the children drop ``PYTHONPATH`` from their own environment).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

_CHILD = r"""
import importlib.util, json, os, statistics, sys, time
import kelvo_duckdb
from kelvo_duckdb import Integer, Model, String

root = os.path.dirname(os.path.dirname(os.path.abspath(kelvo_duckdb.__file__)))
spec = importlib.util.spec_from_file_location("quickstart_example", os.path.join(root, "examples", "quickstart.py"))
shop_module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(shop_module)
repeats = int(sys.argv[1])
clock = time.thread_time


def median_pair(first, second):
    a, b = [], []
    for _ in range(repeats):
        start = clock(); first(); a.append(clock() - start)
        start = clock(); second(); b.append(clock() - start)
    return statistics.median(a), statistics.median(b)


m = Model("bench_data_version")
shop = shop_module.build_shop(m)
shop_module.load_shop(m, shop)
raw = m.con._con
m.con.execute("SET threads = 1")
out = {"fixed": {}}
for title, query in shop_module.ask(m, shop):
    query.to_df(); query.to_df()
    try:
        sql = query.to_sql()
    except Exception:
        continue
    todf_t, bare_t = median_pair(lambda: query.to_df(), lambda: raw.execute(sql).df())
    out["fixed"][title[:56]] = (todf_t - bare_t) * 1e3
m.con.close()

if sys.argv[2] == "reads":
    from kelvo_duckdb.reasoners.graph import Graph
    m = Model("bench_data_version_reads")
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"src_handle": String, "dst_handle": String})
    m.Property(f"{Link} has source {Person:src}")
    m.Property(f"{Link} has target {Person:dst}")
    m.Property(f"{Person} has {Integer:age}")
    m.define(*[Person.new(handle=h, age=i) for i, h in enumerate("abcde")])
    m.define(*[Link.new(src_handle=s, dst_handle=d, src=Person.lookup(handle=s), dst=Person.lookup(handle=d))
               for s, d in [("a", "b"), ("b", "c")]])
    m.require(Person.age >= 0, name="age")
    g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
              edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
    p = Person.ref()
    q = m.where(p.age >= 0).select(p.handle, p.age)
    counter = iter(range(100, 10 ** 6))
    kinds = {
        "warm to_df()": q.to_df,
        "warm graph answer": lambda: g.num_edges().to_df(),
        "warm check_requirements()": m.check_requirements,
        "define() of one fact, then to_df()": lambda: (m.define(Person.new(handle="p%d" % next(counter), age=1)),
                                                       q.to_df()),
        "a newly compiled query's to_df()": lambda: m.where(p.age >= -next(counter)).select(p.handle).to_df(),
        "define(), then a new query's to_df()": lambda: (m.define(Person.new(handle="p%d" % next(counter), age=1)),
                                                         m.where(p.age >= -next(counter)).select(p.handle).to_df()),
        "to_df() after 250 ms of idle time": lambda: (time.sleep(0.25), q.to_df()),
    }
    version = m.con.data_version()
    reads = {}
    wall = {}
    for kind, call in kinds.items():
        for _ in range(3):
            call()
        before = version.reads
        spent = []
        for _ in range(20):
            start = time.perf_counter(); call(); spent.append(time.perf_counter() - start)
        reads[kind] = version.reads - before
        wall[kind] = statistics.median(spent) * 1e3
    other = m.con._con.cursor()
    other.execute("SELECT 1").fetchall()
    for _ in range(3):
        q.to_df()
    before = version.reads
    for _ in range(20):
        q.to_df()
    reads["warm to_df(), another connection open"] = version.reads - before
    other.close()

    def read():
        version.broken()
        version.observe()

    times = []
    for _ in range(20):
        start = clock(); read(); times.append(clock() - start)
    out["reads"] = reads
    out["wall"] = wall
    out["read_ms"] = statistics.median(times) * 1e3
    m.con.close()

    def groups(refused_by):
        # Groups beside a table of 200,000 rows, and one rule: sound, one the engine does not register
        # (a head over a concept whose subtype has a table of its own), or one the data refuses (two
        # values for one key).
        g_model = Model("bench_data_version_" + refused_by)
        Group = g_model.Concept("Group", identify_by={"id": Integer})
        g_model.Property(f"{Group} has {Integer:size}")
        g_model.Property(f"{Group} has {Integer:seats}")
        if refused_by == "registration":
            g_model.Concept("Club", extends=[Group])
        g_model.define(Group.new(id=1, size=4), Group.new(id=2, size=5))
        g_model.con.execute("CREATE TABLE big AS SELECT range AS i, range % 7 AS v FROM range(200000)")
        g = Group.ref()
        g_model.where(g.size > 0).define(g.seats(g.size))
        if refused_by == "data":
            h = Group.ref()
            g_model.where(h.size > 0).define(h.seats(h.size + 1))
        return g_model

    refused = {}
    for title, refused_by in (("a sound rule", "sound"), ("a rule the engine does not register", "registration"),
                              ("a rule the data refuses", "data")):
        g_model = groups(refused_by)
        version = g_model.con.data_version()
        for statement, args in (("SELECT 1", ()), ("SELECT count(*) FROM big WHERE v = ?", ([3],))):
            for _ in range(3):
                g_model.con.execute(statement, *args).fetchall()
            before = version.reads
            spent = []
            for _ in range(20):
                start = time.perf_counter(); g_model.con.execute(statement, *args).fetchall()
                spent.append(time.perf_counter() - start)
            refused[title + ": " + statement] = (version.reads - before, statistics.median(spent) * 1e3)
        g_model.con.close()
    out["refused"] = refused
print(json.dumps(out))
"""


def _child(python, repeats, reads):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    # The shop needs no BLAS threads; on a shared machine their start-up can fail.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.setdefault("OMP_NUM_THREADS", "1")
    result = subprocess.run([python, "-c", _CHILD, str(repeats), "reads" if reads else "fixed"],
                            capture_output=True, text=True, env=env, cwd="/", check=False)
    if result.returncode != 0:
        raise SystemExit(result.stderr[-3000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline-python", default="/work/main/.venv/bin/python",
                        help="a Python whose kelvo_duckdb is the baseline checkout")
    parser.add_argument("--python", default=sys.executable, help="a Python whose kelvo_duckdb is measured")
    parser.add_argument("--rounds", type=int, default=6, help="child processes per side, alternated")
    parser.add_argument("--repeats", type=int, default=200, help="timed runs per query in each child")
    args = parser.parse_args(argv)
    sides = {"baseline": [], "this": []}
    last = None
    for round_ in range(args.rounds):
        first = _child(args.baseline_python, args.repeats, round_ == args.rounds - 1)
        sides["baseline"].append(first)
        last = _child(args.python, args.repeats, round_ == args.rounds - 1)
        sides["this"].append(last)
    titles = list(sides["this"][0]["fixed"])
    print("Fixed cost of a warm to_df() over its bare statement (CPU ms of the calling thread, one DuckDB thread; median of %d "
          "child processes per side, alternated, each the median of %d runs)" % (args.rounds, args.repeats))
    print("  %-56s %9s %9s %9s" % ("", "baseline", "this", "diff"))
    diffs = []
    for title in titles:
        base = statistics.median(r["fixed"][title] for r in sides["baseline"] if title in r["fixed"])
        this = statistics.median(r["fixed"][title] for r in sides["this"])
        diffs.append(this - base)
        print("  %-56s %9.3f %9.3f %+9.3f" % (title, base, this, this - base))
    print("  median difference: %+.3f ms" % statistics.median(diffs))
    print("\nReads of the whole database in 20 back-to-back calls; one read: %.3f ms (baseline %.3f ms)"
          % (last["read_ms"], first["read_ms"]))
    print("  %-44s %9s %9s %14s %14s" % ("", "baseline", "this", "baseline ms", "this ms"))
    for kind, count in last["reads"].items():
        print("  %-44s %9s %9d %14.2f %14.2f" % (kind, first["reads"].get(kind, "-"), count,
                                                first.get("wall", {}).get(kind, float("nan")), last["wall"].get(kind, float("nan"))))
    print("\nStatements through m.con beside a table of 200,000 rows: reads of the whole database in 20 back-to-back "
          "statements, and the median wall time of one")
    print("  %-76s %9s %9s %12s %12s" % ("", "baseline", "this", "baseline ms", "this ms"))
    for kind, (count, spent) in last.get("refused", {}).items():
        base = first.get("refused", {}).get(kind, ("-", float("nan")))
        print("  %-76s %9s %9d %12.3f %12.3f" % (kind, base[0], count, base[1], spent))


if __name__ == "__main__":
    started = time.time()
    main()
    print("\n(%.0f s)" % (time.time() - started))
