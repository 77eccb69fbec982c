"""A process that opens models one after another keeps the same number of threads.

Every database has a pool of worker threads, and the engines start threads of their own (the rules'
fixpoint, the graph algorithms, the solver), so a model that stays alive once its program has let go of
it (closed or dropped), or a database that outlives its model, shows as threads that never end: a
long-lived process (a notebook, a service, a test worker) that opens models over time runs the machine out
of threads. Each case opens models in a fresh process, each model loading facts, evaluating rules,
running a graph call and a solve, and answering against oracles computed in plain Python; the results of
every model are kept to the end, as a program keeps the frames it was given. The process's thread count
is read after each model has gone (after a garbage collection).

Each database is given four threads (three workers beside the caller's), so that one left behind shows on
any machine, and the count may rise while the second model runs (the libraries' own per-process pools
start on first use); from then on it stays within one database's workers of the highest count of the
first two models. An adopted connection closed by its owner first is gone only after the extension closes
its own connection to the database on its next round (every 200 ms), and every pool of that database ends
with it (the owner opened it with DuckDB's own input/output pool, tens of threads): its count is the fewest
seen over the two seconds after. A model left alive by each round would add three
threads a model.
"""

import json
import subprocess
import sys
import textwrap

import pytest

MODELS = 6
WORKERS = 3  # threads = 4: the caller's thread and three workers

CHILD = textwrap.dedent("""
    import gc, json, os, sys, tempfile, threading, time
    import duckdb
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.reasoners.prescriptive import Problem
    from kelvo_duckdb.types import Float, Integer

    CONFIG = {"threads": %(threads)d}
    EDGES = [(0, 1), (1, 2), (2, 0), (2, 3)]

    def threads(settle=0.0):
        # The fewest threads seen over `settle` seconds: a database closed by its owner ends on the
        # extension's next round, and its pools with it; a thread left behind stays through any wait.
        gc.collect()
        fewest = len(os.listdir("/proc/self/task"))
        end = time.monotonic() + settle
        while time.monotonic() < end and fewest > 1:
            time.sleep(0.05)
            gc.collect()
            fewest = min(fewest, len(os.listdir("/proc/self/task")))
        return fewest

    def rows(df):
        return sorted(map(list, df.itertuples(index=False, name=None)))

    def use(m, i, kept):
        Item = m.Concept("Item", identify_by={"id": Integer})
        m.Property(f"{Item} has {Float:price}")
        Item.qty = m.Property(f"{Item} has {Float:qty}")
        facts = pd.DataFrame({"id": range(6), "price": [float(k * (i + 1)) for k in range(6)]})
        frame = m.data(facts)
        m.define(Item.new(id=frame.id, price=frame.price))
        it = Item.ref()
        got = m.where(it.price > 4.0).select(it.id, it.price).to_df()
        assert rows(got) == rows(facts[facts.price > 4.0]), got

        Stop = m.Concept("Stop", identify_by={"id": Integer})
        links = m.Relationship(f"{Stop} links to {Stop}")
        reaches = m.Relationship(f"{Stop} reaches {Stop}")
        m.define(Stop.new(id=m.data(pd.DataFrame({"id": range(5)})).id))
        pairs = m.data(pd.DataFrame({"s": range(4), "t": range(1, 5)}))
        m.define(links(Stop.lookup(id=pairs.s), Stop.lookup(id=pairs.t)))
        x, y, z = Stop.ref(), Stop.ref(), Stop.ref()
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        a, b = Stop.ref(), Stop.ref()
        reached = m.where(a.reaches(b)).select(a.id, b.id).to_df()
        assert rows(reached) == [[s, t] for s in range(5) for t in range(s + 1, 5)], reached

        g = Graph(m, directed=True, weighted=False)
        nodes = {k: g.Node.new(id=k) for k in range(4)}
        m.define(*nodes.values())
        m.define(*[g.Edge.new(nodes[u], nodes[v]) for u, v in EDGES])
        degrees = g.degree().to_df()
        # The graph names its nodes by their keys as text.
        assert rows(degrees) == [[str(k), sum((u == k) + (v == k) for u, v in EDGES)] for k in range(4)], degrees

        p = Problem(m)
        p.solve_for(Item.qty, lower=0, upper=Item.price)
        p.maximize(Item.qty)
        p.solve()
        solved = m.select(Item.id, Item.qty).to_df()
        assert p.solve_info().objective_value == float(facts.price.sum())
        assert rows(solved) == rows(facts), solved
        kept.extend([got, reached, degrees, solved])

    def one(how, i, folder, kept):
        path = os.path.join(folder, "m%%d.duckdb" %% i)
        if how == "closed":
            m = Model("m%%d" %% i, config=CONFIG)
            use(m, i, kept)
            m.close()
        elif how == "with block":
            with Model("m%%d" %% i, config=CONFIG) as m:
                use(m, i, kept)
        elif how == "dropped":
            use(Model("m%%d" %% i, config=CONFIG), i, kept)
        elif how == "file, closed":
            m = Model("m%%d" %% i, db_path=path, config=CONFIG)
            use(m, i, kept)
            m.close()
        elif how == "file, dropped":
            use(Model("m%%d" %% i, db_path=path, config=CONFIG), i, kept)
        elif how == "adopted, closed by the model":
            m = Model("m%%d" %% i, connection=duckdb.connect(config=dict(CONFIG, allow_unsigned_extensions="true")))
            use(m, i, kept)
            m.close()
        elif how == "adopted, closed by its owner":
            raw = duckdb.connect(config=dict(CONFIG, allow_unsigned_extensions="true"))
            use(Model("m%%d" %% i, connection=raw), i, kept)
            raw.close()
        elif how == "dropped on a thread that ends":
            failed = []

            def run():
                try:
                    use(Model("m%%d" %% i, config=CONFIG), i, kept)
                except BaseException as exc:
                    failed.append(exc)

            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            if failed:
                raise failed[0]
        else:
            raise ValueError(how)

    how, count = sys.argv[1], int(sys.argv[2])
    folder = tempfile.mkdtemp()
    kept, counts = [], []
    for i in range(count):
        one(how, i, folder, kept)
        counts.append(threads(settle=2.0 if how == "adopted, closed by its owner" else 0.0))
    print(json.dumps(counts))
""") % {"threads": WORKERS + 1}


@pytest.mark.parametrize("how", [
    "closed",
    "with block",
    "dropped",
    "file, closed",
    "file, dropped",
    "adopted, closed by the model",
    "adopted, closed by its owner",
    "dropped on a thread that ends",
])
def test_models_opened_one_after_another_leave_no_threads_behind(how):
    child = subprocess.run([sys.executable, "-c", CHILD, how, str(MODELS)], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    counts = json.loads(child.stdout.strip().splitlines()[-1])
    assert len(counts) == MODELS
    bound = max(counts[:2]) + WORKERS
    assert max(counts[2:]) <= bound, "threads after each model: %s (at most %d after the second)" % (counts, bound)
