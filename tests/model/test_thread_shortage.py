"""Models start and answer on a machine that has run out of threads.

A process that keeps many databases open can find the machine out of threads (PIDs): DuckDB then runs
a database with fewer worker threads than it asked for and tries to start the rest after every
statement. Under DuckDB 2 that attempt stops and joins every worker, so a statement the extension
finished on a worker thread (while it loaded, or inside one of its calls) joined the thread it ran on:
the load failed with "Resource deadlock avoided", and the pool it left behind aborted the process at a
later statement. Plain DuckDB keeps answering in that state, and so must a model.

The extension's calls that run queries of their own while they execute (rule evaluation, graph
algorithms, the solver) are the ones that can end a statement on a worker: each model of the child runs
one of each beside a plain query.

The shortage is real to the process: a preloaded shim (tests/support/thread_limit.c) makes
pthread_create fail with EAGAIN past a thread count, as the kernel does when the machine has no PID
left; the child process opens models one after the other, keeping every third one, and each answers
its calls against oracles computed in plain Python from the same facts: the query's rows (pandas), the
rules' transitive closure of a chain, the graph's degrees counted from its edge list, and the solve's
optimum (each quantity at its upper bound).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import duckdb
import pytest
from packaging.version import Version

from kelvo_duckdb.model import Model

SHIM_SOURCE = os.path.join(os.path.dirname(os.path.dirname(__file__)), "support", "thread_limit.c")

CHILD = textwrap.dedent("""
    import json, os, sys
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.reasoners.prescriptive import Problem
    from kelvo_duckdb.types import Float, Integer

    EDGES = [(0, 1), (1, 2), (2, 0), (2, 3)]
    CHAIN = 20

    def rows(df):
        return sorted(map(list, df.itertuples(index=False, name=None)))

    def answers(m, i):
        got, want = {}, {}
        Item = m.Concept("Item", identify_by={"id": Integer})
        m.Property(f"{Item} has {Float:price}")
        Item.qty = m.Property(f"{Item} has {Float:qty}")
        facts = pd.DataFrame({"id": range(6), "price": [float(k * (i + 1)) for k in range(6)]})
        frame = m.data(facts)
        m.define(Item.new(id=frame.id, price=frame.price))
        it = Item.ref()
        got["query"] = rows(m.where(it.price > 4.0).select(it.id, it.price).to_df())
        want["query"] = rows(facts[facts.price > 4.0])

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
        got["rules"] = rows(m.where(a.reaches(b)).select(a.id, b.id).to_df())
        want["rules"] = [[s, t] for s in range(5) for t in range(s + 1, 5)]

        g = Graph(m, directed=True, weighted=False)
        nodes = {k: g.Node.new(id=k) for k in range(4)}
        m.define(*nodes.values())
        m.define(*[g.Edge.new(nodes[u], nodes[v]) for u, v in EDGES])
        got["graph"] = rows(g.degree().to_df())
        # The graph names its nodes by their keys as text.
        want["graph"] = [[str(k), sum((u == k) + (v == k) for u, v in EDGES)] for k in range(4)]

        # Distances from every node of a 20-node chain: the extension spreads the sources over threads
        # of its own, and runs them itself when the machine gives none.
        Hop, Link = m.Concept("Hop", identify_by={"id": Integer}), m.Concept("Link")
        Link.src, Link.dst = m.Relationship(f"{Link} has src {Hop}"), m.Relationship(f"{Link} has dst {Hop}")
        chain = Graph(m, directed=True, weighted=False, node_concept=Hop, edge_concept=Link,
                      edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        hops = {k: chain.Node.new(id=k) for k in range(CHAIN)}
        m.define(*hops.values())
        m.define(*[chain.Edge.new(hops[k], hops[k + 1]) for k in range(CHAIN - 1)])
        got["distance"] = sorted([int(u), int(v), float(d)] for u, v, d in
                                 chain.distance().to_df().itertuples(index=False, name=None))
        want["distance"] = [[u, v, float(v - u)] for u in range(CHAIN) for v in range(u, CHAIN)]

        p = Problem(m)
        p.solve_for(Item.qty, lower=0, upper=Item.price)
        p.maximize(Item.qty)
        p.solve()
        got["solve"] = [p.solve_info().termination_status, p.solve_info().objective_value,
                        rows(m.select(Item.id, Item.qty).to_df())]
        want["solve"] = ["OPTIMAL", float(facts.price.sum()), rows(facts)]
        return got, want

    starts, models_above = int(sys.argv[1]), float(sys.argv[2])
    # A model's database starts as many workers as the process has cores: one model opened and closed
    # first says how many threads a model holds.
    before = len(os.listdir("/proc/self/task"))
    probe = Model("probe")
    per_model = len(os.listdir("/proc/self/task")) - before
    probe.close()
    # From here on the process may have threads for this many models more than it had before.
    os.environ["SOVRA_TEST_THREAD_LIMIT"] = str(before + max(2, round(models_above * per_model)))
    kept, report = [], []
    for i in range(starts):
        entry = {"start": i}
        try:
            m = Model("shortage%d" % i)
            entry["got"], entry["want"] = answers(m, i)
            if i % 3:
                m.close()
            else:
                kept.append(m)
        except Exception as exc:
            entry["error"] = "%s: %s" % (type(exc).__name__, exc)
        report.append(entry)
    for m in kept:
        m.close()
    print(json.dumps(report))
""")


@pytest.fixture(scope="module")
def thread_limit_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("a C compiler builds the thread-limit shim")
    shim = str(tmp_path_factory.mktemp("shim") / "thread_limit.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, SHIM_SOURCE, "-ldl"], check=True)
    return shim


def test_models_start_and_answer_their_calls_while_the_machine_refuses_new_threads(thread_limit_shim, tmp_path):
    refusals = tmp_path / "refusals"
    env = dict(os.environ, LD_PRELOAD=thread_limit_shim, SOVRA_TEST_THREAD_REFUSALS=str(refusals))
    # Every third model is kept open: the fourth kept one finds the machine short of threads.
    child = subprocess.run([sys.executable, "-c", CHILD, "12", "2.7"], env=env, capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, "the child process died (%d): %s" % (child.returncode, child.stderr[-3000:])
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert refusals.exists() and refusals.stat().st_size > 0, "no thread was refused: the test saw no shortage"
    failed = [entry for entry in report if "error" in entry]
    assert not failed, failed
    assert len(report) == 12
    for entry in report:
        assert entry["got"] == entry["want"], entry


DUCKDB_2 = Version(duckdb.__version__).major >= 2


THREAD_COUNT_CHILD = textwrap.dedent("""
    import json, os
    from kelvo_duckdb.model import Model

    def threads():
        return len(os.listdir("/proc/self/task"))

    Model("first").close()  # the threads a process starts once (its libraries' pools) are not the model's
    before = threads()
    m = Model("threads")
    started = threads() - before
    settings = m.con.execute(
        "SELECT current_setting('threads'), current_setting('external_threads')").fetchone()
    io = m.con.execute("SELECT current_setting('async_threads')").fetchone()[0] if %(duckdb_2)s else None
    m.close()
    print(json.dumps([started, settings[0], settings[1], io]))
""")


def test_a_model_starts_the_regular_threads_only(sovra_extension_path):
    """DuckDB 2's I/O pool (four threads per core) is left out; the regular pool is whole. Counted in a
    process of its own: the threads other tests' models leave behind come and go while a worker runs."""
    child = subprocess.run([sys.executable, "-c", THREAD_COUNT_CHILD % {"duckdb_2": DUCKDB_2}],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    started, threads, external, io = json.loads(child.stdout.strip().splitlines()[-1])
    assert started == threads - external
    if DUCKDB_2:
        assert io == 0


@pytest.mark.skipif(not DUCKDB_2, reason="the I/O thread pool is DuckDB 2's")
def test_an_io_pool_asked_for_is_kept(sovra_extension_path):
    m = Model("threads", config={"async_threads": 2})
    try:
        assert m.con.execute("SELECT current_setting('async_threads')").fetchone() == (2,)
    finally:
        m.close()


@pytest.mark.parametrize("model_first", [True, False], ids=["model-first", "connection-first"])
def test_a_models_file_takes_a_second_connection_with_the_models_settings(sovra_extension_path, tmp_path,
                                                                          model_first):
    """DuckDB refuses a second configuration of an open file: the model opens it with the settings it is given."""
    path = str(tmp_path / "shared.duckdb")
    settings = {"allow_unsigned_extensions": "true"}
    if model_first:
        m = Model("shared", db_path=path)
        own = duckdb.connect(path, config=settings)
    else:
        own = duckdb.connect(path, config=settings)
        m = Model("shared", db_path=path)
    try:
        own.execute("CREATE TABLE t AS SELECT 41 AS a")
        assert m.con.execute("SELECT a + 1 FROM t").fetchall() == [(42,)]
    finally:
        m.close()
        own.close()
