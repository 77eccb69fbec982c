"""Throughput of several threads sharing one model, with and without rules.

The same work runs three times on a fresh in-memory model: LOADERS threads
each load small frames of `links` pairs through ``m.define`` and then query
the nodes their first pair reaches; one more thread inserts pairs through
``m.con``. Without rules the query reads `links`; with rules it reads
`reaches`, the transitive closure of `links` (two rules), evaluated by the
rule engine ("rules") or kept by incremental views ("views"). Every setting
runs for SECONDS; the script prints the loads, queries and writes done per
second and their ratio to the run without rules, and checks that nothing
was lost (the stored pairs are exactly the pairs written).

    python bench/bench_threads_rules.py [seconds] [loaders]
"""

from __future__ import annotations

import os
import sys
import threading
import time

sys.path.insert(0, os.environ.get("PYTHONPATH") or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import pandas as pd  # noqa: E402

from kelvo_duckdb import Integer, Model  # noqa: E402

NODES = 2000


def run(setting, seconds, loaders):
    m = Model("bench_threads_" + setting)
    m.enable_fivm_bridge = setting == "views"
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(NODES))})).id))
    if setting != "none":
        x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    m.con.execute("SELECT 1").fetchall()
    counts = {"loads": 0, "queries": 0, "writes": 0}
    written, errors = [], []
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def loader(worker):
        batch = 0
        try:
            while time.monotonic() < stop:
                # Sources of their own per thread: no two transactions write the same pair.
                sources = [worker * 200 + (batch * 4 + i) % 200 for i in range(4)]
                pairs = [(s, (s * 7 + 3 + batch) % NODES) for s in sources]
                frame = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
                m.define(links(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
                a, b = Node.ref(), Node.ref()
                if setting == "none":
                    m.where(a.links_to(b), a.id == pairs[0][0]).select(b.id).to_df()
                else:
                    m.where(a.reaches(b), a.id == pairs[0][0]).select(b.id).to_df()
                with lock:
                    written.extend(pairs)
                    counts["loads"] += 1
                    counts["queries"] += 1
                batch += 1
        except BaseException as exc:  # reported below
            errors.append(exc)

    def writer():
        i = 0
        try:
            while time.monotonic() < stop:
                pair = (1800 + i % 200, (i * 13 + 5) % NODES)
                m.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", list(pair))
                with lock:
                    written.append(pair)
                    counts["writes"] += 1
                i += 1
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=loader, args=(w,)) for w in range(loaders)]
    threads.append(threading.Thread(target=writer))
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    stored = m.con.execute("SELECT source_id, target_id FROM rel_node_links_to_node").fetchall()
    lost = set(written) - set(stored)
    m.close()
    return {key: value / elapsed for key, value in counts.items()}, errors, lost


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    loaders = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    print("%d loader threads and one writer, %.0f s per setting" % (loaders, seconds))
    base = None
    for setting in ("none", "rules", "views"):
        rates, errors, lost = run(setting, seconds, loaders)
        base = base or rates
        print("%-6s loads+queries %6.1f/s (x%.2f)   writes %6.1f/s (x%.2f)   errors %d   lost pairs %d" % (
            setting, rates["loads"], rates["loads"] / max(base["loads"], 1e-9),
            rates["writes"], rates["writes"] / max(base["writes"], 1e-9), len(errors), len(lost)))
        for exc in errors[:3]:
            print("   ", type(exc).__name__, str(exc)[:200])


if __name__ == "__main__":
    main()
