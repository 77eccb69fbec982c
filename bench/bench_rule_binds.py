"""What defining many rules costs: the first ``to_df()`` after n rules, and a pinned query after a write.

    python bench/bench_rule_binds.py [--rules 1,10,50] [--clusters 20] [--size 10] [--repeats 5]
        [--pinned 10] [--extension PATH] [--against PATH] [--rounds 2]

A graph of ``--clusters`` disjoint cycles of ``--size`` nodes, each node with a value, ``links to`` loaded
from a frame, and n rules: the closure ``reaches`` by two (one for n = 1), and n - 2 that each give a node
an Integer property from its value. Per repeat a fresh model (not timed), then:

- first: the first ``to_df()`` of ``reaches`` (every rule registered with the engine and evaluated);
- pinned: ``--pinned`` times one edge written inside a cycle through ``m.con`` (an INSERT, the next time a
  DELETE of it), then ``a.reaches(b), a.id == k`` (magic sets narrow the evaluation to what k reaches),
  the median of those.

Each frame is checked against the closure computed in Python, and the value rules' columns against the
values once per model. ``binds`` is the rule bodies the engine bound for the first query and for one
pinned query (``sovra_rule_body_binds()``, where the build has it). ``--against PATH`` times another
build of the extension in the same run, alternated with the package's, each in processes of its own,
and prints the ratio of each figure, the package's build over the other.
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

TABLE = "rel_node_links_to_node"


def measure(rules, clusters, size, repeats, pinned):
    import duckdb
    import pandas as pd

    from kelvo_duckdb import Integer, Model

    n = clusters * size
    figures = {"first": [], "pinned": []}
    binds = {}

    def closure_of(k):
        cluster = k // size
        if rules == 1:
            return [(k, cluster * size + (k + 1) % size)]
        return sorted((k, cluster * size + i) for i in range(size))

    for repeat in range(repeats):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m = Model("binds")
        Node = m.Concept("Node", identify_by={"id": Integer})
        m.Property(f"{Node} has {Integer:value}")
        extra = [f"v{i}" for i in range(max(rules - 2, 0))]
        for name in extra:
            m.Property(f"{Node} has {Integer:{name}}")
        m.Relationship(f"{Node} links to {Node}")
        m.Relationship(f"{Node} reaches {Node}")
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(n))})).id))
        values = m.data(pd.DataFrame({"id": list(range(n)), "value": list(range(n))}))
        m.define(Node.lookup(id=values.id).value(values.value))
        sources = list(range(n))
        targets = [(k // size) * size + (k + 1) % size for k in sources]
        frame = m.data(pd.DataFrame({"s": sources, "t": targets}))
        m.define(Node.links_to(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
        x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
        m.where(x.links_to(y)).define(x.reaches(y))
        if rules >= 2:
            m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        for at, name in enumerate(extra):
            m.where(x.value >= 0).define(getattr(x, name)(x.value + at))
        raw = m.con.thread_connection()

        def count():
            try:
                return raw.execute("SELECT sovra_rule_body_binds()").fetchone()[0]
            except duckdb.Error:
                return None

        a, b = Node.ref("a"), Node.ref("b")
        before = count()
        start = time.perf_counter()
        got = m.where(a.reaches(b)).select(a.id, b.id).to_df()
        figures["first"].append((time.perf_counter() - start) * 1000)
        if before is not None:
            binds["first"] = count() - before
        rows = sorted(tuple(r) for r in got.itertuples(index=False, name=None))
        if rows != sorted(pair for k in range(n) for pair in closure_of(k)):
            raise SystemExit(f"first query: {rows[:5]}")
        if extra:
            got = m.where(x.id >= 0).select(x.id, *(getattr(x, name) for name in extra)).to_df()
            expected = [(k, *(k + at for at in range(len(extra)))) for k in range(n)]
            if sorted(tuple(r) for r in got.itertuples(index=False, name=None)) != expected:
                raise SystemExit("value rules differ")
        times = []
        for step in range(pinned):
            k = (step * 7 % clusters) * size
            if step % 2 == 0:
                m.con.execute(f"INSERT INTO {TABLE} VALUES ({k}, {k + 2})")
            else:
                m.con.execute(f"DELETE FROM {TABLE} WHERE source_id = {k} AND target_id = {k + 2}")
            k = (step * 7 % clusters) * size + 3
            before = count()
            start = time.perf_counter()
            got = m.where(a.reaches(b), a.id == k).select(a.id, b.id).to_df()
            times.append((time.perf_counter() - start) * 1000)
            if before is not None:
                binds["pinned"] = count() - before
            rows = sorted(tuple(r) for r in got.itertuples(index=False, name=None))
            if rows != closure_of(k):
                raise SystemExit(f"pinned query {k}: {rows[:5]}")
        figures["pinned"].append(statistics.median(times))
        m.con.close()
    out = {name: statistics.median(values) for name, values in figures.items()}
    out["binds"] = binds
    return out


def in_process(args, rules, extension):
    env = dict(os.environ)
    if extension:
        env["SOVRA_EXTENSION_PATH"] = os.path.abspath(extension)
    command = [sys.executable, os.path.abspath(__file__), "--child", "--rules", str(rules), "--clusters",
               str(args.clusters), "--size", str(args.size), "--repeats", str(args.repeats), "--pinned",
               str(args.pinned)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(done.stderr[-2000:])
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rules", default="1,10,50", help="numbers of rules, comma-separated")
    parser.add_argument("--clusters", type=int, default=20)
    parser.add_argument("--size", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=5, help="fresh models per process")
    parser.add_argument("--pinned", type=int, default=10, help="write + pinned query pairs per model")
    parser.add_argument("--extension", default=None, help="the extension file to time (default: the package's)")
    parser.add_argument("--against", default=None, help="another extension file, timed in the same run")
    parser.add_argument("--rounds", type=int, default=2, help="with --against: alternated processes per build")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(int(args.rules), args.clusters, args.size, args.repeats, args.pinned)), flush=True)
        return
    builds = [("package", args.extension)] + ([("against", args.against)] if args.against else [])
    print(f"load average {os.getloadavg()[0]:.1f}; {args.clusters} cycles of {args.size}; ms, medians of "
          f"{args.repeats} models per process, {args.pinned} pinned queries per model")
    print(f"{'rules':>5} {'build':8} {'first':>9} {'pinned':>9}  binds (first, pinned)")
    for rules in (int(r) for r in args.rules.split(",")):
        seen = {label: {"first": [], "pinned": []} for label, _ in builds}
        for round_ in range(args.rounds if args.against else 1):
            for label, extension in (builds if round_ % 2 == 0 else builds[::-1]):
                f = in_process(args, rules, extension)
                seen[label]["first"].append(f["first"])
                seen[label]["pinned"].append(f["pinned"])
                b = f["binds"]
                shown = f"{b['first']}, {b['pinned']}" if b else "-"
                print(f"{rules:5} {label:8} {f['first']:9.2f} {f['pinned']:9.2f}  {shown}", flush=True)
        if args.against:
            ratio = {name: statistics.median(seen["package"][name]) / statistics.median(seen["against"][name])
                     for name in ("first", "pinned")}
            print(f"{rules:5} {'ratio':8} {ratio['first']:9.2f} {ratio['pinned']:9.2f}  (package / against)")


if __name__ == "__main__":
    main()
