"""Fixed cost of the query road per warm ``to_df()`` of a small query (run by hand, not a test).

    python bench/bench_query_road.py [--other /path/to/other/checkout/.venv/bin/python ...] [--rounds 9]

Each round runs one child process per interpreter, one after another (each round starting with the next
interpreter), and each child prints the median time of a warm ``to_df()`` for each case:

- ``rerun``: the same query object again, nothing moved (the rerun of its compiled text);
- ``fresh``: an equal query built anew each time (its key memo is new; the plan cache holds its text);
- ``params``: the same query with a parameter (no rerun; compiled and run with the parameters);
- ``miss``: the same query object after a write through ``m.con`` (its kept text's stamp no longer holds, so
  the road runs the plan-cache entry's text after the checks), the write timed with it;
- ``set_op``: a union of two such queries, the same object again (its rerun);
- ``topk`` / ``topk_fresh``: aggregates over the rows a top() limit keeps, the same object again and an
  equal query built anew each time.
- ``totals`` and ``totfresh``: totals without grouping, one over a union of two queries of a variable
  of their own (``select(sum(<union>[0]), count(p))``), the same object again and one built anew each time.
- ``per_keys``, ``per_fresh``: counts of two kinds of rows per customer that nothing joins
  (``distinct(c.name, count(o).per(c), count(t).per(c))``), the same object again and built anew.
- ``large``, ``large_fresh``: every row of a 600k-row concept (two integer properties), the same object
  again and an equal query built anew each time (a tenth of the repeats: each call hands over the rows).

The parent prints the median over the rounds per interpreter and the ratio of each other's to this one's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child(repeats):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.parameter import Parameter
    from kelvo_duckdb.semantic_helpers import distinct
    from kelvo_duckdb.std import aggregates as agg
    from kelvo_duckdb.types import Integer, String

    m = Model("bench_query_road")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    m.con.execute("INSERT INTO person (pid, age, name) SELECT i, i % 90, 'n' || i FROM range(200) t(i)")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Customer.name = m.Property(f"{Customer} is named {String:name}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Ticket = m.Concept("Ticket", identify_by={"tid": Integer})
    Ticket.customer = m.Property(f"{Ticket} opened by {Customer:customer}")
    m.con.execute("INSERT INTO customer (cid, name) SELECT i, 'c' || i FROM range(200) t(i)")
    m.con.execute('INSERT INTO "order" (oid, customer_id) SELECT i, i % 150 FROM range(600) t(i)')
    m.con.execute("INSERT INTO ticket (tid, customer_id) SELECT i, i % 170 FROM range(400) t(i)")
    Reading = m.Concept("Reading", identify_by={"rid": Integer})
    Reading.level = m.Property(f"{Reading} has level {Integer}")
    m.con.execute("INSERT INTO reading (rid, level) SELECT i, i % 1000 FROM range(600000) t(i)")
    p = Person.ref("p")
    k = Parameter("k")
    c, o, t = Customer.ref("c"), Order.ref("o"), Ticket.ref("t")

    def per_keys():
        return m.where(o.customer == c, t.customer == c).select(
            distinct(c.name, agg.count(o).per(c), agg.count(t).per(c)))

    same_per_keys = per_keys()

    def fresh():
        return m.where(p.age > 40).select(p.name, p.age)

    same = fresh()
    missed = fresh()
    with_params = m.where(p.age > k).select(p.name, p.age)
    union = m.union(fresh(), m.where(p.age < 10).select(p.name, p.age))

    def topk():
        return m.where(agg.top(3, agg.desc(p.age))).select(agg.sum(p.age), agg.count(p))

    topk_same = topk()

    def totals():
        # The union ranges over a variable of its own: one that read p would be one value per person
        # (correlated), a grouping key beside count(p), not a total.
        s = Person.ref("s")
        spend = m.union(m.where(s.age > 80).select(s.age), m.where(s.age < 5).select(s.age))
        return m.where().select(agg.sum(spend[0]), agg.count(p))

    same_totals = totals()

    def large():
        r = Reading.ref()
        return m.where(r.level >= 0).select(r.rid, r.level)

    large_same = large()

    def after_write():
        m.con.execute("UPDATE person SET age = age WHERE pid = 0")
        return missed.to_df()

    cases = {
        "rerun": lambda: same.to_df(),
        "fresh": lambda: fresh().to_df(),
        "params": lambda: with_params.to_df(params={"k": 40}),
        "miss": after_write,
        "set_op": lambda: union.to_df(),
        "topk": lambda: topk_same.to_df(),
        "topk_fresh": lambda: topk().to_df(),
        "totals": lambda: same_totals.to_df(),
        "totfresh": lambda: totals().to_df(),
        "per_keys": lambda: same_per_keys.to_df(),
        "per_fresh": lambda: per_keys().to_df(),
        "large": lambda: large_same.to_df(),
        "large_fresh": lambda: large().to_df(),
    }
    out = {}
    for name, run in cases.items():
        for _ in range(20 if not name.startswith("large") else 3):
            run()
        times = []
        for _ in range(repeats if not name.startswith("large") else max(1, repeats // 10)):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        out[name] = statistics.median(times) * 1e6
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--other", action="append", default=[],
                        help="the interpreter of a checkout to compare with (given again for each further one)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--repeats", type=int, default=300)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.repeats)
        return
    interpreters = {"this": sys.executable}
    for i, python in enumerate(args.other):
        interpreters["other" if i == 0 else "other" + str(i + 1)] = python
    names = list(interpreters)
    results = {name: [] for name in interpreters}
    for round_ in range(args.rounds):
        # Each round starts with the next interpreter, so that none always runs first.
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            # Each child imports the package of its own checkout (run from outside both trees).
            line = subprocess.check_output([interpreters[name], os.path.abspath(__file__), "--child", "--repeats",
                                            str(args.repeats)], cwd="/", text=True).strip().splitlines()[-1]
            results[name].append(json.loads(line))
    cases = list(results["this"][0])
    others = names[1:]
    print(f"{'case':<11}" + "".join(f"{name + ' (us)':>14}" for name in names)
          + "".join(f"{name + '/this':>13}" for name in others))
    for case in cases:
        medians = {name: statistics.median(r[case] for r in runs) for name, runs in results.items()}
        row = f"{case:<11}" + "".join(f"{medians[name]:>14.1f}" for name in names)
        row += "".join(f"{medians[name] / medians['this']:>13.3f}" for name in others)
        print(row)


if __name__ == "__main__":
    main()
