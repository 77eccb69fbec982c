"""Memory of the rule engine's rounds: peak RSS against the number of rounds of a sum.

    PYTHONPATH=$PWD python bench/bench_rule_rounds.py [--rounds 250 500 1000 2000] [--extension PATH]

A counting or real-valued sum is evaluated round by round inside one
transaction. Each program below runs about as many rounds as ``--rounds``
says, every size in a fresh process (peak RSS only grows), through the public
API (rules defined, then ``flush_and_evaluate()``). Every run holds the same
nodes (``--nodes``, by default the most rounds asked), so only the rounds differ:

- ``count-chain``: the number of walks from node 0 along a chain over N of the nodes
  (the counting semiring; the count reaches the chain's end after N rounds);
- ``real-chain``: a real-valued sum along a chain over N of the nodes, each road of weight 1;
- ``real-cycle``: a real-valued sum over a two-node cycle whose weights multiply to q,
  chosen so that the changes fall below the engine's tolerance after about N rounds;
- ``two-heads``: the nodes an even and an odd number of steps from node 0 along the chain,
  two relations in one cycle (sets of rows, derived round by round from the new rows only).

Each line prints the time of the evaluation, the growth of the peak RSS over
the RSS before it, and that growth per round; the answers are checked against
the closed form (N-th node: 1 walk, value 1; the cycle: 1 / (1 - q)).
``--extension`` times another build of the extension (an older one, say); with
``--baseline PATH`` both builds run side by side and the ratio new / baseline
of the growth is printed.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from child_runs import run_child  # noqa: E402


def child(program: str, rounds: int, size: int) -> dict:
    import resource
    import warnings

    import pandas as pd

    sys.path.insert(0, ROOT)
    from kelvo_duckdb import Float, Integer, Model
    from kelvo_duckdb.compiler.datalog_semiring import COUNTING
    from kelvo_duckdb.std import aggregates as agg

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_rounds")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:score}")
    m.Property(f"{Node} has {Integer:paths}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} even to {Node}")
    m.Relationship(f"{Node} odd to {Node}")
    m.con.execute(f"SET sovra_max_fixpoint_iterations = {4 * rounds + 100}")
    n, p, w = Node.ref("n"), Node.ref("p"), Float.ref("w")
    # Every run holds the same number of nodes, so that only the rounds differ.
    nodes = max(size, rounds)
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    if program in ("count-chain", "two-heads"):
        f = m.data(pd.DataFrame({"s": list(range(rounds - 1)), "t": list(range(1, rounds))}))
        m.define(Node.links_to(Node.lookup(id=f.s), Node.lookup(id=f.t)))
        expected = {rounds - 1: 1.0}
        column = "paths"
        if program == "two-heads":
            expected = {i: 1.0 for i in range(0, rounds, 2)}
    else:
        if program == "real-chain":
            roads = [(i, i + 1, 1.0) for i in range(rounds - 1)]
            expected = {rounds - 1: 1.0}
        else:
            # Two rounds per trip round the cycle: the change shrinks by q per two rounds.
            q = math.exp(2 * math.log(1e-6) / rounds)
            roads = [(0, 1, 1.0), (1, 0, q)]
            expected = {0: 1 / (1 - q)}
        f = m.data(pd.DataFrame({"s": [a for a, _, _ in roads], "t": [b for _, b, _ in roads],
                                 "w": [x for _, _, x in roads]}))
        m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
        column = "score"
    m.con.execute("SELECT 1").fetchall()  # the loads are written before any rule exists
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open("/proc/self/statm") as statm:
        current = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    start = time.perf_counter()
    cpu = time.process_time()
    if program == "two-heads":
        m.where(n.id == 0).define(n.even_to(n))
        m.where(n.even_to(p), p.links_to(w_ := Node.ref("t"))).define(n.odd_to(w_))
        m.where(n.odd_to(p), p.links_to(w_)).define(n.even_to(w_))
    elif program == "count-chain":
        Node.paths.semiring = COUNTING
        m.where(n.id == 0).define(n.paths(1))
        m.where(p.links_to(n)).define(n.paths(agg.sum(p.paths)))
    else:
        m.where(n.id == 0).define(n.score(1.0))
        m.where(road(p, n, w)).define(n.score(agg.sum(p.score * w)))
    m.flush_and_evaluate()
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    q = Node.ref("q")
    if program == "two-heads":
        frame = m.where(n.even_to(q)).select(q.id).to_df()
        ok = {int(i) for (i,) in frame.itertuples(index=False, name=None)} == set(expected)
    else:
        frame = m.where(q.id >= 0).select(q.id, getattr(q, column)).to_df()
        got = {int(i): float(v) for i, v in frame.itertuples(index=False, name=None) if not pd.isna(v)}
        ok = all(k in got and math.isclose(got[k], v, rel_tol=1e-4) for k, v in expected.items())
    return {"seconds": seconds, "cpu": cpu, "growth_kb": peak - max(before, current), "peak_kb": peak, "ok": ok}


def run(program: str, rounds: int, size: int, extension: str | None) -> dict:
    return run_child(__file__, [program, str(rounds), str(size)], extension)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, nargs="+", default=[250, 500, 1000, 2000])
    parser.add_argument("--programs", nargs="+", default=["count-chain", "real-chain", "real-cycle"])
    parser.add_argument("--extension", help="the extension build to measure (default: this checkout's)")
    parser.add_argument("--baseline", help="another build measured beside it, growth printed as a ratio")
    parser.add_argument("--nodes", type=int, help="nodes of every run (default: the most rounds asked)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]), int(args.child[2]))))
        return
    builds = [("new", args.extension)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"{'program':<12} {'rounds':>6} " + " ".join(
        f"{name + ' s':>10} {name + ' MB':>12} {name + ' KB/rd':>14}" for name, _ in builds)
        + ("   growth new/baseline" if args.baseline else ""))
    for program in args.programs:
        for rounds in args.rounds:
            cells, growth = [], []
            for _, extension in builds:
                result = run(program, rounds, args.nodes or max(args.rounds), extension)
                if "error" in result:
                    cells.append(f"{'error: ' + result['error'][:60]:>38}")
                    growth.append(None)
                    continue
                mark = "" if result["ok"] else " WRONG"
                cells.append(f"{result['seconds']:>10.2f} {result['growth_kb'] / 1024:>12.1f} "
                             f"{result['growth_kb'] / rounds:>14.1f}{mark}")
                growth.append(result["growth_kb"])
            ratio = ""
            if args.baseline and growth[0] is not None and growth[1]:
                ratio = f"   {growth[0] / growth[1]:.2f}"
            print(f"{program:<12} {rounds:>6} " + " ".join(cells) + ratio, flush=True)


if __name__ == "__main__":
    main()
