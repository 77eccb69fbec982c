"""Where the package's own time goes in a small test: each step's wall time, its statements and a profile.

    python bench/bench_phases.py [--other /path/to/other/.venv/bin/python] [--rounds 5] [--flows 12]
    python bench/bench_phases.py --profile [--flows 20]     # cProfile of the steps, and the statements sent
    python bench/bench_phases.py --plain                    # m.con against DuckDB's own connection

Two flows, each the shape most tests have:

- ``small``: a model, two concepts with properties, a relationship, a ``define`` of a frame's rows and of
  literal facts, a rule, and three queries;
- ``docstring``: the small world every reference example runs in (tests/docs/test_docstring_examples.py:
  eight properties, five concepts, four relationships, one ``define`` of about twenty facts, a table).

Each round runs one child process per interpreter (the other's first); each child runs the flow once to warm
the process, then ``--flows`` times, and prints per step the median wall time. The parent prints the median
over the rounds and the ratio this / other. Run it on one core (``taskset -c N``): the numbers are the
package's Python and DuckDB's work on the calling thread, with no second core to hide either.

``--profile`` runs the flows in this process under cProfile and prints, per step, the statements that reached
DuckDB through the model's connection (in order, counted) and the functions with the most own time.
``--plain`` times short statements through ``m.con`` and through the raw DuckDB connection the model wraps.
"""

from __future__ import annotations

import argparse
import collections
import cProfile
import io
import json
import os
import pstats
import re
import statistics
import subprocess
import sys
import time

clock = time.perf_counter


class _Steps:
    """Wall time of each named step of one flow."""

    def __init__(self):
        self.times = {}
        self._name = None
        self._start = None

    def __call__(self, name):
        self.end()
        self._name, self._start = name, clock()

    def end(self):
        if self._name is not None:
            self.times[self._name] = self.times.get(self._name, 0.0) + clock() - self._start
        self._name = None


def small_flow(step):
    import pandas as pd

    from kelvo_duckdb import Float, Integer, Model, String

    step("Model()")
    m = Model("bench_phases")
    step("2 concepts")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"sku": String})
    step("3 properties")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} lives in {String:city}")
    m.Property(f"{Product} has {Float:price}")
    step("relationship")
    bought = m.Relationship(f"{Customer} bought {Product}")
    step("define frames")
    customers = m.data(pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bo", "Cy"],
                                     "city": ["Oslo", "Rome", "Oslo"]}))
    m.define(Customer.new(id=customers.id, name=customers.name, city=customers.city))
    products = m.data(pd.DataFrame({"sku": ["p1", "p2"], "price": [9.5, 3.0]}))
    m.define(Product.new(sku=products.sku, price=products.price))
    sales = m.data(pd.DataFrame({"cid": [1, 1, 3], "sku": ["p1", "p2", "p2"]}))
    m.define(bought(Customer.lookup(id=sales.cid), Product.lookup(sku=sales.sku)))
    step("rule")
    Buyer = m.Concept("Buyer", extends=[Customer])
    c, p = Customer.ref(), Product.ref()
    m.where(bought(c, p), p.price > 5).define(Buyer(c))
    step("query 1")
    one = m.where(c.city == "Oslo").select(c.id, c.name).to_df()
    step("query 2")
    b = Buyer.ref()
    two = m.select(b.id).to_df()
    step("query 3")
    three = m.where(bought(c, p)).select(c.id, p.sku).to_df()
    step("close()")
    con = m.con
    expected = (
        sorted(map(tuple, con.execute("SELECT id, name FROM customer WHERE city = 'Oslo'").fetchall())),
        [(1,)],
        sorted([(1, "p1"), (1, "p2"), (3, "p2")]),
    )
    m.close()
    step.end()
    got = (sorted(map(tuple, one.values.tolist())), sorted(map(tuple, two.values.tolist())),
           sorted(map(tuple, three.values.tolist())))
    assert got == expected, (got, expected)


def docstring_flow(step):
    import pandas as pd

    from kelvo_duckdb import Date, Float, Integer, Model, String

    step("Model()")
    m = Model()
    step("declarations")
    Person = m.Concept("Person", identify_by={"id": Integer})
    for reading in (
        f"{Person} has {String:name}", f"{Person} has {Integer:age}", f"{Person} lives in {String:city}",
        f"{Person} has {Float:score}", f"{Person} has {Float:a}", f"{Person} has {Float:b}",
        f"{Person} has {String:code}", f"{Person} was born on {Date:born}",
    ):
        m.Property(reading)
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    Company = m.Concept("Company", identify_by={"name": String})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:name}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} belongs to {Customer:customer}")
    step("relationships")
    knows = m.Relationship(f"{Person} knows {Person:peer}")
    m.Relationship(f"{Person} reaches {Person:other}")
    m.Relationship(f"{Person} links to {Person:target}")
    likes = m.Relationship(f"{Person} likes {Product}")
    step("define")
    people = [
        (1, "Ann", 34, "Oslo", 7.5, 1.0, 2.0, "12", "1991-03-02"),
        (2, "Bob", 17, "Oslo", 5.0, 4.0, 3.0, "x", "2008-11-20"),
        (3, "Cid", 70, "Rome", 9.0, 2.5, 2.5, "7", "1955-07-14"),
        (4, "Dee", 41, "Rome", 6.5, 0.5, 8.0, "3.5", "1984-01-30"),
    ]
    m.define(
        *[Person.new(id=i, name=n, age=a, city=c, score=s, a=x, b=y, code=k, born=d)
          for i, n, a, c, s, x, y, k, d in people],
        Product.new(sku="p1", price=9.5), Product.new(sku="p2", price=3.0),
        Company.new(name="Acme"),
        Customer.new(id=1, name="Ann"), Customer.new(id=2, name="Bob"),
        Order.new(id=10, total=20.0, customer=Customer.lookup(id=1)),
        Order.new(id=11, total=5.0, customer=Customer.lookup(id=1)),
        Order.new(id=12, total=7.5, customer=Customer.lookup(id=2)),
        *[knows(Person.lookup(id=s), Person.lookup(id=d)) for s, d in ((1, 2), (2, 3), (3, 4))],
        likes(Person.lookup(id=1), Product.lookup(sku="p1")),
    )
    step("world queries")
    p = Person.ref()
    q1 = m.where(p.age < 18).select(p.id)
    m.where(p.age > 30).select(p.id)
    pd.DataFrame({"id": [5, 6], "age": [28, 52]})
    m.con.execute("CREATE TABLE raw_people AS SELECT * FROM (VALUES (7, 22), (8, 61)) t(id, age)")
    step("example query")
    young = q1.to_df()
    step("close()")
    expected = m.con.execute("SELECT id FROM person WHERE age < 18").fetchall()
    m.close()
    step.end()
    assert [tuple(r) for r in young.values.tolist()] == [tuple(r) for r in expected]


FLOWS = {"small": small_flow, "docstring": docstring_flow}


def _timed(flow, flows):
    flow(_Steps())
    runs = []
    for _ in range(flows):
        steps = _Steps()
        start = clock()
        flow(steps)
        steps.times["total"] = clock() - start
        runs.append(steps.times)
    return {name: statistics.median(run[name] for run in runs) for name in runs[0]}


def child(flows):
    print(json.dumps({name: _timed(flow, flows) for name, flow in FLOWS.items()}))


class _Recorder:
    """The statements DuckDB ran for each step, from DuckDB's own query log of the model's database: the
    model's connection's (plain) and every other connection's, the extension's own included (marked
    ``[c<id>]``). The log is switched on as the model opens its database and read between steps."""

    def __init__(self):
        self.step = None
        self.by_step = collections.defaultdict(list)
        self.raw = None
        self.own_id = None
        self.seen = -1

    def install(self):
        import kelvo_duckdb.model as model_module

        recorder = self
        original = model_module.open_database

        def open_database(db_path, settings):
            raw = original(db_path, settings)
            raw.execute("CALL enable_logging('QueryLog')")
            recorder.raw, recorder.seen = raw, -1
            recorder.own_id = None
            return raw

        model_module.open_database = open_database

    def collect(self):
        """File the statements logged since the last look under the step that ran them, each with the time
        from its start to the start of the next statement logged (its own run and the Python after it)."""
        if self.raw is None:
            return
        try:
            rows = self.raw.execute(
                "SELECT context_id, connection_id, message, epoch_us(timestamp) FROM duckdb_logs "
                "WHERE type = 'QueryLog' AND context_id > ? ORDER BY timestamp, context_id",
                [self.seen]).fetchall()
        except Exception:
            self.raw = None
            return
        mine = "SELECT context_id, connection_id, message, epoch_us(timestamp) FROM duckdb_logs"
        for _, connection, message, _ in rows:
            if self.own_id is None and str(message).startswith(mine):
                self.own_id = connection
        for at, (context, connection, message, start) in enumerate(rows):
            self.seen = max(self.seen, context)
            text = " ".join(str(message).split())
            if text.startswith(mine):
                continue
            # Names made fresh for each frame, grouped.
            text = re.sub(r"[0-9a-f]{32}", "<uuid>", re.sub(r"temp_df_[0-9]+", "temp_df_<n>", text))
            text = re.sub(r"_[0-9]+\b", "_<n>", text) if "__sovra_rule" in text else text
            mark = "" if connection == self.own_id else "[c%s] " % connection
            gap = (rows[at + 1][3] - start) / 1000.0 if at + 1 < len(rows) else 0.0
            self.by_step[self.step].append((mark + text[:150], gap))


def profile(flows, top):
    recorder = _Recorder()
    recorder.install()
    for name, flow in FLOWS.items():
        flow(_Steps())
        profiles = collections.defaultdict(cProfile.Profile)
        totals = collections.Counter()
        recorder.by_step.clear()

        class Step(_Steps):
            def __call__(self, step_name):
                self.end()
                recorder.step = step_name
                self._name, self._start = step_name, clock()
                profiles[step_name].enable()

            def end(self):
                if self._name is not None:
                    profiles[self._name].disable()
                    totals[self._name] += clock() - self._start
                    recorder.collect()
                self._name = None

        for _ in range(flows):
            flow(Step())
        print("=" * 100)
        print(f"flow {name}: {flows} runs; per run (the query log on: its cost is in the times)")
        for step_name, total in totals.items():
            statements = collections.defaultdict(lambda: [0, 0.0])
            for text, gap in recorder.by_step[step_name]:
                statements[text][0] += 1
                statements[text][1] += gap
            count = sum(n for n, _ in statements.values()) / flows
            shown = sum(ms for _, ms in statements.values()) / flows
            print("-" * 100)
            print(f"{step_name}: {total / flows * 1000:.1f} ms, {count:.1f} statements "
                  f"({shown:.1f} ms from the first's start to the last's); count, ms to the next statement:")
            for text, (n, ms) in sorted(statements.items(), key=lambda kv: -kv[1][1]):
                print(f"  {n / flows:5.1f} {ms / flows:6.2f}  {text}")
            out = io.StringIO()
            pstats.Stats(profiles[step_name], stream=out).sort_stats("tottime").print_stats(top)
            lines = [line for line in out.getvalue().splitlines() if line.strip()]
            start = next((i for i, line in enumerate(lines) if "ncalls" in line), 0)
            for line in lines[start:start + top + 1]:
                print("   " + line)


def plain(repeats):
    from kelvo_duckdb import Integer, Model

    m = Model("bench_phases_plain")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {Integer:n}")
    m.con.execute("INSERT INTO item SELECT i, i FROM range(100) t(i)")
    raw = m.con._con
    cases = {
        "SELECT 1": ("SELECT 1", None),
        "count(*)": ("SELECT count(*) FROM item", None),
        "param read": ("SELECT n FROM item WHERE id = ?", [5]),
        "update": ("UPDATE item SET n = n WHERE id = ?", [5]),
    }
    print(f"{'statement':<12}{'duckdb us':>11}{'m.con us':>10}{'ratio':>8}")
    for label, (sql, params) in cases.items():
        def run(con):
            times = []
            for _ in range(repeats):
                start = clock()
                (con.execute(sql, params) if params else con.execute(sql)).fetchall()
                times.append(clock() - start)
            return statistics.median(times)

        run(raw), run(m.con)
        base = statistics.median(run(raw) for _ in range(5)) * 1e6
        this = statistics.median(run(m.con) for _ in range(5)) * 1e6
        print(f"{label:<12}{base:>11.1f}{this:>10.1f}{this / base:>8.2f}")
    m.close()


def _child_of(python, flows):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    out = subprocess.run([python, os.path.abspath(__file__), "--child", "--flows", str(flows)], check=True,
                         capture_output=True, text=True, env=env, cwd="/")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", help="the interpreter of another checkout to compare with")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--flows", type=int, default=12)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--top", type=int, default=12)
    args = parser.parse_args()
    if args.child:
        return child(args.flows)
    if args.profile:
        return profile(args.flows, args.top)
    if args.plain:
        return plain(200)
    sides = {"other": [], "this": []}
    for _ in range(args.rounds):
        if args.other:
            sides["other"].append(_child_of(args.other, args.flows))
        sides["this"].append(_child_of(sys.executable, args.flows))
    for flow in FLOWS:
        print(f"{flow:<16}{'other ms':>10}{'this ms':>10}{'ratio':>8}")
        for step_name in sides["this"][0][flow]:
            this = statistics.median(run[flow][step_name] for run in sides["this"]) * 1000
            if args.other:
                other = statistics.median(run[flow][step_name] for run in sides["other"]) * 1000
                print(f"  {step_name:<14}{other:>10.1f}{this:>10.1f}{this / other:>8.2f}")
            else:
                print(f"  {step_name:<14}{'':>10}{this:>10.1f}")


if __name__ == "__main__":
    main()
