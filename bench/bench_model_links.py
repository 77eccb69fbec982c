"""What a model with several relationships pays to start: its declarations, one define() of its facts, its
first query, then one whose join rests on the extension's key checks; the statements DuckDB ran for each (its
query log, so the extension's own reads count too).

    python bench/bench_model_links.py [--baseline-python /work/main/.venv/bin/python] [--rounds 5] [--models 9]

The model has four concepts, a concept-valued property and four relationships (ten foreign keys for the
extension to judge against the rows). Each round runs one child process per side, alternately (the
baseline's first); each child builds one model to warm the process, then ``--models`` more. The table gives,
per phase, the median over the rounds of each side's median per model, the ratio this checkout / baseline,
and each side's statements per model in that phase.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

_CHILD = r"""
import json, statistics, sys, time
from kelvo_duckdb import Float, Integer, Model, String

clock = time.perf_counter


def now_us():
    return time.time_ns() // 1000


def one():
    times, spans = {}, {}
    m = Model("bench_model_links")
    m.con._con.execute("CALL enable_logging('QueryLog')")

    def phase(name, start, before):
        times[name] = clock() - start
        spans[name] = (before, now_us())

    start, before = clock(), now_us()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} belongs to {Customer:customer}")
    knows = m.Relationship(f"{Person} knows {Person:peer}")
    likes = m.Relationship(f"{Person} likes {Product}")
    buys = m.Relationship(f"{Customer} buys {Product}")
    rates = m.Relationship(f"{Person} rates {Product:item}")
    phase("declarations", start, before)
    start, before = clock(), now_us()
    m.define(
        *[Person.new(id=i, name=n) for i, n in ((1, "Ann"), (2, "Bob"), (3, "Cid"))],
        Product.new(sku="p1", price=9.5), Product.new(sku="p2", price=3.0),
        Customer.new(id=1), Customer.new(id=2),
        Order.new(id=10, customer=Customer.lookup(id=1)), Order.new(id=11, customer=Customer.lookup(id=2)),
        *[knows(Person.lookup(id=s), Person.lookup(id=d)) for s, d in ((1, 2), (2, 3))],
        likes(Person.lookup(id=1), Product.lookup(sku="p1")),
        buys(Customer.lookup(id=2), Product.lookup(sku="p2")),
        rates(Person.lookup(id=3), Product.lookup(sku="p1")),
    )
    phase("define()", start, before)
    start, before = clock(), now_us()
    p, q = Person.ref(), Product.ref()
    answer = m.where(likes(p, q)).select(p.name, q.sku).to_df()
    phase("first to_df()", start, before)
    assert answer.values.tolist() == [["Ann", "p1"]], answer
    # A query whose join the compile drops once its key checks hold (they read both tables).
    start, before = clock(), now_us()
    o, c = Order.ref(), Customer.ref()
    keyed = m.where(o.customer == c).select(o.id, c.id).to_df()
    phase("key-checked to_df()", start, before)
    assert sorted(keyed.values.tolist()) == [[10, 1], [11, 2]], keyed
    stamps = [row[0] for row in m.con._con.execute(
        "SELECT epoch_us(timestamp) FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    counts = {name: sum(1 for t in stamps if begin <= t < end) for name, (begin, end) in spans.items()}
    m.close()
    times["total"] = sum(times.values())
    counts["total"] = sum(counts.values())
    return times, counts


one()
runs = [one() for _ in range(int(sys.argv[1]))]
print(json.dumps({phase: [statistics.median(run[0][phase] for run in runs), statistics.median(run[1][phase] for run in runs)]
                  for phase in runs[0][0]}))
"""


def _child(python, models):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    out = subprocess.run([python, "-c", _CHILD, str(models)], check=True, capture_output=True, text=True,
                         env=env, cwd="/")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline-python", default="/work/main/.venv/bin/python")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--models", type=int, default=9)
    args = parser.parse_args()
    sides = {"baseline": [], "this": []}
    for _ in range(args.rounds):
        sides["baseline"].append(_child(args.baseline_python, args.models))
        sides["this"].append(_child(sys.executable, args.models))
    print(f"{'phase':<16}{'baseline ms':>12}{'this ms':>10}{'ratio':>8}{'stmts then':>12}{'stmts now':>11}")
    for phase in sides["this"][0]:
        base = statistics.median(run[phase][0] for run in sides["baseline"]) * 1000
        this = statistics.median(run[phase][0] for run in sides["this"]) * 1000
        then = statistics.median(run[phase][1] for run in sides["baseline"])
        now = statistics.median(run[phase][1] for run in sides["this"])
        print(f"{phase:<16}{base:>12.1f}{this:>10.1f}{this / base:>8.2f}{then:>12.0f}{now:>11.0f}")


if __name__ == "__main__":
    main()
