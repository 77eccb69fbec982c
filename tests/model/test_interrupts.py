"""Ctrl-C during a long call: KeyboardInterrupt within a second, and the model goes on answering.

Each case runs in a process of its own, which builds a model, starts the
long call and sends itself SIGINT from a timer thread (as a terminal's
Ctrl-C does). The process reports what the call raised, how long after the
signal it raised it, and the answer of a follow-up call on the same model,
which is compared here with the answer worked out by hand. A load that is
interrupted writes none of its rows.
"""

import json
import os
import subprocess
import textwrap

import pytest

import forked

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Each case's process is forked from a server that has imported what every case's script imports first
# (the graph-network cases' server the network modules too, several seconds of PyTorch's imports), so
# that a child does not pay an interpreter's start and those imports. It is a process of its own all the
# same: SIGINT reaches it as a terminal's Ctrl-C does, with Python's own handler installed.
_PRELOAD = ["numpy", "pandas", "duckdb", "kelvo_duckdb"]
_NETWORK_PRELOAD = _PRELOAD + ["kelvo_duckdb.reasoners.graph", "kelvo_duckdb.reasoners.predictive.predictive",
                               "kelvo_duckdb.reasoners.predictive.predictive_transformer"]


def _child(script, argv=(), timeout=120, env=None, preload=_PRELOAD):
    """``script`` run as ``python -c script *argv`` runs it, in a process of its own (``forked``)."""
    if env is None:
        env = dict(os.environ, PYTHONPATH=ROOT)
        env.pop("SOVRA_DB_PATH", None)
    return forked.run(script, list(argv), timeout, preload, env=env)

_SCRIPT = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    sys.path.insert(0, {root!r})
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    import duckdb
    from kelvo_duckdb import Float, Integer, String
    from kelvo_duckdb import Model as _Model

    made = []

    def Model(*args, **kwargs):
        # Every case's model, for the caller that interrupts it from a thread.
        made.append(_Model(*args, **kwargs))
        return made[-1]

    _FRAMES = []

    def frame_of_the_loads():
        # The load cases' 4M rows, built once (two seconds of work each time) and read by the load and by
        # plain DuckDB's stops of the same insert alike; each gets a frame of its own over the same columns.
        if not _FRAMES:
            n = 4_000_000
            _FRAMES.append(pd.DataFrame({{"id": np.arange(n), "tag": np.arange(n).astype(str)}}))
        return _FRAMES[0].copy(deep=False)

    def complete(n):
        # Every node links to every other: the closure derives each of its n * n pairs n - 1 times.
        m = Model("interrupts")
        Node = m.Concept("Node", identify_by={{"id": Integer}})
        links = m.Relationship(f"{{Node}} links to {{Node}}")
        m.Relationship(f"{{Node}} reaches {{Node}}")
        m.define(Node.new(id=m.data(pd.DataFrame({{"id": range(n)}})).id))
        # The links in one statement through m.con: a frame of their n * n rows costs seconds more to load.
        m.con.execute(f"INSERT INTO rel_node_links_to_node SELECT s, t FROM range({{n}}) a(s), range({{n}}) b(t) "
                      "WHERE s <> t")
        m.con.execute("SELECT 1").fetchall()
        return m, Node

    def case(name):
        # (the long call, the follow-up call whose answer the test checks)
        if name in ("load", "first load"):
            m = Model("interrupts")
            P = m.Concept("P", identify_by={{"id": Integer}})
            m.Property(f"{{P}} has {{String:tag}}")
            if name == "load":
                # A table holding rows keeps its key index up to date while the rows go in.
                m.define(P.new(id=-1, tag="held"))
                m.flush_pending_rules()
            rows = m.data(frame_of_the_loads())
            small = m.data(pd.DataFrame({{"id": [1, 2, 3], "tag": ["a", "b", "c"]}}))
            def after():
                stored = m.con.execute("SELECT count(*) FROM p").fetchone()[0]
                m.define(P.new(id=small.id, tag=small.tag))
                p = P.ref()
                return [stored, sorted(m.select(p.id, p.tag).to_df().itertuples(index=False, name=None))]
            return (lambda: m.define(P.new(id=rows.id, tag=rows.tag))), after
        if name == "statement":
            m = Model("interrupts")
            call = lambda: m.con.execute(
                "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)").fetchall()
            return call, lambda: m.con.execute("SELECT sum(a) FROM range(10) t(a)").fetchone()[0]
        if name == "query":
            m = Model("interrupts")
            P = m.Concept("P", identify_by={{"id": Integer}})
            m.Property(f"{{P}} has {{Integer:v}}")
            m.con.execute("INSERT INTO p SELECT i, i % 7 FROM range(200000) t(i)")
            a, b = P.ref(), P.ref()
            # No pair has a product of 7 (v runs from 0 to 6), which column statistics cannot tell.
            call = lambda: m.where(a.v * b.v == 7).select(a.id, b.id).to_df()
            x = P.ref()
            return call, lambda: len(m.where(x.v == 3).select(x.id).to_df())
        if name == "union":
            m = Model("interrupts")
            P = m.Concept("P", identify_by={{"id": Integer}})
            m.Property(f"{{P}} has {{Integer:v}}")
            m.con.execute("INSERT INTO p SELECT i, i % 7 FROM range(200000) t(i)")
            a, b, c, d = P.ref(), P.ref(), P.ref(), P.ref()
            # Two arms of 4e10 pairs each, neither with a row (products of 0 to 6 miss 7 and 11).
            slow = m.union(m.where(a.v * b.v == 7).select(a.id), m.where(c.v * d.v == 11).select(c.id))
            x, y = P.ref(), P.ref()
            quick = m.union(m.where(x.v == 3).select(x.id), m.where(y.v == 4).select(y.id))
            return slow.to_df, lambda: len(quick.to_df())
        if name == "rules":
            m, Node = complete(1200)
            x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
            m.where(x.links_to(y)).define(x.reaches(y))
            m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
            a, b = Node.ref("a"), Node.ref("b")
            after = lambda: len(m.where(a.reaches(b), a.id == 0).select(b.id).to_df())
            return (lambda: m.where(a.reaches(b)).select(a.id, b.id).to_df()), after
        if name == "rule_join":
            # One rule whose single statement is a 4e10-pair join, run on the
            # extension's own connection.
            m = Model("interrupts")
            P = m.Concept("P", identify_by={{"id": Integer}})
            m.Property(f"{{P}} has {{Integer:v}}")
            m.Relationship(f"{{P}} pairs with {{P}}")
            m.con.execute("INSERT INTO p SELECT i, i % 7 FROM range(200000) t(i)")
            a, b = P.ref(), P.ref()
            m.where(a.v + b.v == 11).define(a.pairs_with(b))
            x, y = P.ref(), P.ref()
            def after():
                m.con.execute("DELETE FROM p WHERE id >= 30")
                return sorted(m.where(x.pairs_with(y)).select(x.id, y.id).to_df().itertuples(index=False, name=None))
            return (lambda: m.where(x.pairs_with(y)).select(x.id, y.id).to_df()), after
        if name == "paths":
            from kelvo_duckdb import rpq
            from kelvo_duckdb.rpq import Selector
            m = Model("interrupts")
            Node = m.Concept("Node", identify_by={{"id": Integer}})
            links = m.Relationship(f"{{Node}} links to {{Node}}")
            n = 12
            f = m.data(pd.DataFrame({{"id": range(n)}}))
            m.define(Node.new(id=f.id))
            pairs = [(a, b) for a in range(n) for b in range(n) if a != b]
            e = m.data(pd.DataFrame({{"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}}))
            m.define(links(Node.lookup(id=e.s), Node.lookup(id=e.t)))
            m.con.execute("SET sovra_rpq_max_paths = 1000000000000")
            r = m.rpq(Node, rpq.plus(Node.links_to), selector=Selector.SHORTEST(10 ** 9)).paths()
            u, v = Node.ref(), Node.ref()
            one = m.path(u, Node.links_to.repeat(1, 1), v).all_paths()
            # Distinct path ids: the rows of one path are counted once, however many the walk lists.
            return (lambda: m.select(r.path_id).to_df()), lambda: int(m.select(one.path_id).to_df()["path_id"].nunique())
        if name == "graph":
            from kelvo_duckdb.reasoners.graph import Graph
            m = Model("interrupts")
            Node = m.Concept("Node", identify_by={{"id": Integer}})
            Edge = m.Concept("Edge", identify_by={{"eid": Integer}})
            m.Property(f"{{Edge}} has source {{Node:src}}")
            m.Property(f"{{Edge}} has target {{Node:dst}}")
            n = 50000
            m.con.execute(f"INSERT INTO node SELECT i FROM range({{n}}) t(i)")
            cols = ", ".join(r[0] for r in m.con.execute("DESCRIBE edge").fetchall())
            m.con.execute(f"INSERT INTO edge ({{cols}}) SELECT i, i % {{n}}, (i * 7919 + 13) % {{n}} FROM range({{5 * n}}) t(i)")
            g = Graph(m, directed=True, weighted=False, node_concept=Node, edge_concept=Edge,
                      edge_src_relationship=Edge.src, edge_dst_relationship=Edge.dst)
            v = Node.ref()
            def after():
                m.con.execute("DELETE FROM edge WHERE eid >= 3")
                return sorted(g.outdegree().to_df().query("outdegree > 0").itertuples(index=False, name=None))
            return (lambda: g.betweenness_centrality(num_pivots=n).to_df()), after
        if name == "solve":
            # A market-split problem: five equality rows over 50 binary variables,
            # which the solver's branch and bound explores for minutes.
            from kelvo_duckdb import aggregates as agg
            from kelvo_duckdb.reasoners.prescriptive.prescriptive import Problem
            m = Model("interrupts")
            Item = m.Concept("Item", identify_by={{"code": Integer}})
            props = [m.Property(f"{{Item}} has {{Float:a0}}"), m.Property(f"{{Item}} has {{Float:a1}}"),
                     m.Property(f"{{Item}} has {{Float:a2}}"), m.Property(f"{{Item}} has {{Float:a3}}"),
                     m.Property(f"{{Item}} has {{Float:a4}}")]
            m.Property(f"{{Item}} has {{Integer:take}}")
            a = np.random.default_rng(3).integers(0, 100, (5, 50))
            frame = pd.DataFrame({{"code": range(50), **{{"a%d" % r: a[r] * 1.0 for r in range(5)}}}})
            m.con.register("items_frame", frame)
            m.con.execute("INSERT INTO item (code, a0, a1, a2, a3, a4) SELECT * FROM items_frame")
            p = Problem(m)
            p.solve_for(Item.take, type="bin")
            i = Item.ref()
            for r in range(5):
                p.satisfy(agg.sum(getattr(i, "a%d" % r) * i.take) == float(a[r].sum() // 2))
            p.minimize(agg.sum(i.take))
            def after():
                q = Problem(m)
                q.solve_for(Item.take, type="bin")
                j = Item.ref()
                q.satisfy(agg.sum(j.take) == 3.0)
                q.maximize(agg.sum(j.a0 * j.take))
                q.solve()
                return [q.termination_status(), round(q.solve_info().objective_value, 6)]
            return p.solve, after
        if name == "flatten":
            from kelvo_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
            m = Model("interrupts")
            Customer = m.Concept("Customer", identify_by={{"cid": Integer}})
            m.Property(f"{{Customer}} has {{Float:age}}")
            Order = m.Concept("Order", identify_by={{"oid": Integer}})
            m.Property(f"{{Order}} has {{Float:amount}}")
            m.Property(f"{{Order}} has {{String:channel}}")
            m.Property(f"{{Order}} placed by {{Customer:customer}}")
            m.con.execute("INSERT INTO customer (cid, age) SELECT i, i % 80 FROM range(2000000) t(i)")
            cols = ", ".join(r[0] for r in m.con.execute('DESCRIBE "order"').fetchall())
            m.con.execute(f'INSERT INTO "order" ({{cols}}) SELECT i, (i * 7) % 1000, '
                          "CASE WHEN i % 3 = 0 THEN 'web' ELSE 'shop' END, i % 2000000 FROM range(20000000) t(i)")
            def call():
                create_flatten_view(m, Customer, "customer_flat", categorical_topk=5)
                return m.con.execute("SELECT sum(hash(COLUMNS(*))) FROM customer_flat").fetchall()
            def after():
                create_flatten_view(m, Customer, "customer_flat_again")
                return m.con.execute("SELECT count(*) FROM customer_flat_again WHERE cid < 10").fetchone()[0]
            return call, after
        if name == "tabular_prediction":
            # 400,000 rows of 8 features, the first 40,000 labelled: the model is fitted and
            # predicts every row inside one statement of the tabular extension.
            from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
            n, labelled = 400000, 40000
            m = Model("interrupts")
            Row = m.Concept("Row", identify_by={{"id": Integer}})
            names = ["x%d" % j for j in range(8)]
            for column in names:
                m.Property(f"{{Row}} has {{Float:{{column}}}}")
            m.Property(f"{{Row}} has {{Integer:label}}")
            x = np.random.default_rng(5).random((n, 8)) * 100
            label = np.where(np.arange(n) < labelled, (x[:, 0] + x[:, 1] > 100).astype(float), np.nan)
            m.con.register("rows_frame", pd.DataFrame({{"id": np.arange(n), **dict(zip(names, x.T)), "label": label}}))
            m.con.execute("INSERT INTO row (id, " + ", ".join(names) + ", label) SELECT * FROM rows_frame")
            m.con.unregister("rows_frame")
            r = Row.ref()
            estimator = TabICL(m, train=m.where(r.label >= 0).select(r.id, r.label))
            q = Row.ref()
            def after():
                # Nothing of the stopped prediction is written onto the concept's table.
                mirrored = [c[0] for c in m.con.execute("DESCRIBE row").fetchall() if c[0].startswith("predictions")]
                return [len(m.where(q.x0 > 50).select(q.id).to_df()), mirrored]
            return estimator.predict, after
        if name == "distance":
            # Every pair's distance over 400,000 nodes in groups of 64, the first 32 of
            # each group linked to the last 32: 6.8M rows, nearly all emitted after the search.
            from kelvo_duckdb.reasoners.graph import Graph
            n = 400000
            m = Model("interrupts")
            Node = m.Concept("Node", identify_by={{"id": Integer}})
            Edge = m.Concept("Edge", identify_by={{"eid": Integer}})
            m.Property(f"{{Edge}} has source {{Node:src}}")
            m.Property(f"{{Edge}} has target {{Node:dst}}")
            m.con.execute(f"INSERT INTO node SELECT i FROM range({{n}}) t(i)")
            cols = ", ".join(r[0] for r in m.con.execute("DESCRIBE edge").fetchall())
            m.con.execute(f"INSERT INTO edge ({{cols}}) SELECT i * 32 + k, i, i // 64 * 64 + 32 + k "
                          f"FROM range({{n}}) t(i), range(32) r(k) WHERE i % 64 < 32")
            g = Graph(m, directed=True, weighted=False, node_concept=Node, edge_concept=Edge,
                      edge_src_relationship=Edge.src, edge_dst_relationship=Edge.dst)
            def after():
                degrees = g.outdegree().to_df()["outdegree"].value_counts()
                return sorted([int(degree), int(count)] for degree, count in degrees.items())
            return (lambda: g.distance(full=True).to_df()), after
        if name in ("fit", "fit_large", "prediction"):
            from kelvo_duckdb.reasoners.graph import Graph
            from kelvo_duckdb.reasoners.predictive.predictive import GNN
            from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
            n = 2000 if name == "fit" else 20000
            m = Model("interrupts")
            Paper = m.Concept("Paper", identify_by={{"id": Integer}})
            Cites = m.Concept("Cites", identify_by={{"cid": Integer}})
            m.Property(f"{{Paper}} has {{Float:score}}")
            m.Property(f"{{Paper}} has {{Integer:label}}")
            m.Property(f"{{Paper}} is in split {{String:split}}")
            m.Relationship(f"{{Cites}} has citing {{Paper:citing}}")
            m.Relationship(f"{{Cites}} has cited {{Paper:cited}}")
            rng = np.random.default_rng(0)
            score = rng.random(n)
            rows = m.data(pd.DataFrame({{"id": range(n), "score": score, "label": (score > 0.5).astype(int),
                                        "split": np.where(np.arange(n) % 5 == 0, "val", "train")}}))
            m.define(Paper.new(id=rows.id, score=rows.score, label=rows.label, split=rows.split))
            c = m.data(pd.DataFrame({{"cid": range(4 * n), "a": rng.integers(0, n, 4 * n),
                                     "b": rng.integers(0, n, 4 * n)}}))
            m.define(Cites.new(cid=c.cid, citing=Paper.lookup(id=c.a), cited=Paper.lookup(id=c.b)))
            graph = Graph(m, directed=False, weighted=False, node_concept=Paper, edge_concept=Cites,
                          edge_src_relationship=Cites.citing, edge_dst_relationship=Cites.cited)
            def split(which):
                p = Paper.ref()
                return m.select(p.id, p.label).where(p.split == which)
            gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.score]),
                      train=split("train"), validation=split("val"), task_type="binary_classification",
                      eval_metric="accuracy", n_epochs=1 if name == "prediction" else 100000, lr=0.05)
            p = Paper.ref()
            after = lambda: len(m.where(p.score > 0.5).select(p.id).to_df())
            if name in ("fit", "fit_large"):
                return gnn.fit, after
            gnn.fit()
            import torch

            class Delegating(torch.nn.Module):
                # A network of the program's own (the estimator's is written from its structure,
                # in milliseconds): its export runs the exporter, the part a signal must not land in.
                def __init__(self, inner):
                    super().__init__()
                    self.inner = inner

                def forward(self, x_dict, edge_index_dict):
                    return self.inner(x_dict, edge_index_dict)

            gnn.torch_model = Delegating(gnn.torch_model)
            return (lambda: gnn.predictions(Paper)), after
        raise KeyError(name)

    def _stack(frame):
        while frame is not None:
            yield frame
            frame = frame.f_back

    def plain_insert_stop(name, seconds):
        # How long plain DuckDB takes to stop the same insert (a keyed table, the frame's rows)
        # when its connection is interrupted as many seconds in. Into a table that holds rows the
        # load's statement reads the stored copy of the frame and leaves out the keys the table
        # holds: so does this one.
        con = duckdb.connect()
        # A long statement would print DuckDB's progress bar onto the report's line.
        con.execute("SET enable_progress_bar = false")
        con.execute("CREATE TABLE p (id BIGINT PRIMARY KEY, tag VARCHAR)")
        rows = frame_of_the_loads()
        con.register("rows", rows)
        statement = "INSERT INTO p SELECT id, tag FROM rows"
        if name == "load":
            con.execute("INSERT INTO p VALUES (-1, 'held')")
            con.execute("CREATE TABLE df_1 AS SELECT * FROM rows")
            statement = ("INSERT INTO p (id, tag) SELECT __src.id, __src.tag FROM df_1 AS __src WHERE NOT EXISTS "
                         "(SELECT 1 FROM p AS __have WHERE __have.id = CAST(__src.id AS BIGINT))")
        stopped = []
        timer = threading.Timer(seconds, lambda: (stopped.append(time.monotonic()), con.interrupt()))
        timer.start()
        try:
            con.execute(statement)
        except duckdb.InterruptException:
            pass
        ended = time.monotonic()
        timer.join()
        con.close()
        return ended - stopped[0] if stopped else 0.0

    def plain_commit(m, table):
        # How long plain DuckDB takes to commit the rows the rules derive into a table of the same
        # shape: the one step of an evaluation that no interrupt stops, in DuckDB either.
        plain = m.con.raw_connection.cursor()
        ddl = plain.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchall()[0][0]
        rows = plain.sql("SELECT * FROM " + table).to_arrow_table()
        con = duckdb.connect()
        con.execute("SET enable_progress_bar = false")
        con.execute(ddl)
        con.execute("BEGIN TRANSACTION")
        con.execute("INSERT INTO " + table + " SELECT * FROM rows")
        started = time.monotonic()
        con.execute("COMMIT")
        ended = time.monotonic()
        con.close()
        return ended - started

    def plain_flatten_stop(m, seconds):
        # How long plain DuckDB takes to stop a flattening of the same tables (the statement of the
        # follow-up's view, on a connection of its own with no wrapper) when it is interrupted as
        # many seconds in: the aggregates over the 20M orders stop at DuckDB's own pace, which a
        # busy machine slows.
        sql = m.con.raw_connection.cursor().execute(
            "SELECT sql FROM duckdb_views() WHERE view_name = 'customer_flat_again'").fetchone()[0]
        select = sql[sql.upper().index(" AS ") + 4:].rstrip().rstrip(";")
        plain = m.con.raw_connection.cursor()
        plain.execute("SET enable_progress_bar = false")
        stopped = []
        timer = threading.Timer(seconds, lambda: (stopped.append(time.monotonic()), plain.interrupt()))
        timer.start()
        try:
            plain.execute("SELECT sum(hash(COLUMNS(*))) FROM (" + select + ")").fetchall()
        except duckdb.InterruptException:
            pass
        ended = time.monotonic()
        timer.join()
        plain.close()
        return ended - stopped[0] if stopped else 0.0

    # The functions on the stack while the case's long statement runs: the load's insert into the
    # table (before the commit, which builds the key index and which no Ctrl-C stops), the tabular
    # extension's statement that fits the learner and predicts every row.
    STATEMENT_FRAMES = {{"first load": ("insert", "_run_in_callers_scope"),
                        "tabular_prediction": ("_materialize_output", "_run_in_callers_scope")}}
    # The rules' evaluation statement: the signal comes the case's seconds after it starts, in its rounds
    # (the closure's rounds take about a second; a fixed delay from the call's start fell after the
    # call on an idle machine and before the evaluation on a busy one).
    EVALUATION_FRAMES = {{"rules": ("_evaluate_datalog_rules",)}}

    call, after = case(sys.argv[1])
    fired = []
    def fire():
        if sys.argv[3] in ("exporting", "training"):
            # Ctrl-C once the network exporter runs, or once the network trains (a backward pass under
            # way), on whichever thread it runs.
            marks = ("torch/onnx", "torch/export") if sys.argv[3] == "exporting" else ("torch/autograd",)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not any(
                    mark in f.f_code.co_filename
                    for top in sys._current_frames().values() for f in _stack(top) for mark in marks):
                time.sleep(0.01)
        elif sys.argv[3] == "in_statement":
            # Ctrl-C once the call's long statement runs (the functions of STATEMENT_FRAMES all on the
            # calling thread's stack): on an idle machine the call is over before any fixed delay
            # that a busy one would still fall before the statement.
            names = set(STATEMENT_FRAMES[sys.argv[1]])
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not names <= {{
                    f.f_code.co_name for f in _stack(sys._current_frames().get(caller))}}:
                time.sleep(0.002)
        elif sys.argv[1] in EVALUATION_FRAMES:
            names = set(EVALUATION_FRAMES[sys.argv[1]])
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not names <= {{
                    f.f_code.co_name for f in _stack(sys._current_frames().get(caller))}}:
                time.sleep(0.002)
            time.sleep(float(sys.argv[2]))
        fired.append(time.monotonic())
        if sys.argv[3] == "thread":
            # The program stops its own call from another thread (no Ctrl-C).
            made[-1].con.interrupt()
        else:
            os.kill(os.getpid(), signal.SIGINT)
    caller = threading.get_ident()
    timer = threading.Timer(0.0 if sys.argv[1] in EVALUATION_FRAMES else float(sys.argv[2]), fire)
    timer.start()
    raised_in = None
    try:
        call()
        kind = "returned"
    except BaseException as exc:
        kind = type(exc).__name__
        # The files the exception passed through, innermost last.
        raised_in, tb = [], exc.__traceback__
        while tb is not None:
            raised_in.append(tb.tb_frame.f_code.co_filename)
            tb = tb.tb_next
    ended = time.monotonic()
    try:
        timer.join()
    except KeyboardInterrupt:
        # The call ended before the signal came: reported as returned.
        pass
    report = {{"kind": kind, "delay": ended - fired[0] if fired else None, "raised_in": raised_in}}
    started = time.monotonic()
    report["after"] = after()
    report["after_seconds"] = time.monotonic() - started
    if sys.argv[1] in ("load", "first load"):
        # A signal sent once the insert runs came at its start: plain DuckDB is stopped 20 ms into
        # its insert (an interrupt before a statement begins does not stop it).
        seconds_in = float(sys.argv[2]) or 0.02
        report["plain_stop"] = plain_insert_stop(sys.argv[1], seconds_in)
        if report["delay"] is not None and report["delay"] >= 1.0 + report["plain_stop"]:
            # The signal came as many seconds into the call, not into its insert, which began a moment
            # later, and how long DuckDB takes to stop depends on where the insert is (and on what else
            # the machine runs just then): plain DuckDB is stopped again earlier in the same insert and
            # at the same moment, and its slowest stop is the one compared.
            report["plain_stops"] = [report["plain_stop"]] + [
                plain_insert_stop(sys.argv[1], seconds_in * share) for share in (0.25, 0.5, 1.0)]
            report["plain_stop"] = max(report["plain_stops"])
    # The measures of plain DuckDB and of a fresh model below only widen a bound: a stop within a
    # second, or a follow-up within 15 s, meets its bound whatever they are, and they are not taken.
    slow_stop = report["delay"] is not None and report["delay"] >= 1.0
    if sys.argv[1] == "flatten" and slow_stop:
        report["plain_stop"] = plain_flatten_stop(made[-1], float(sys.argv[2]))
    if sys.argv[1] == "rules" and slow_stop:
        report["plain_stop"] = plain_commit(made[-1], "rel_node_reaches_node")
    if sys.argv[1] == "rules" and report["after_seconds"] >= 15:
        # The follow-up evaluates the rules again: timed as well on a model whose evaluation was
        # never stopped, in the same process.
        _call, fresh_after = case("rules")
        started = time.monotonic()
        fresh_after()
        report["fresh_after_seconds"] = time.monotonic() - started
    print(json.dumps(report))
    """
).format(root=ROOT)

# case: (seconds until SIGINT, the follow-up answer)
CASES = {
    # An entity load of 4M frame rows into a table holding a row (about 1.3 s on an idle machine, so the
    # signal comes in its insert, not in the commit that no Ctrl-C stops): rolled back, then a small load
    # works.
    "load": (0.6, [1, [[-1, "held"], [1, "a"], [2, "b"], [3, "c"]]]),
    # The first load of a table, 4M frame rows: its rows go in within a tenth of a second on an idle
    # machine, before the commit builds the key index (which no Ctrl-C stops), so the signal comes
    # once the insert runs (see IN_STATEMENT).
    "first load": (0.0, [0, [[1, "a"], [2, "b"], [3, "c"]]]),
    # A long statement through m.con.
    "statement": (1.0, 45),
    # A compiled query (a 4e10-pair join) through to_df().
    "query": (1.0, len([i for i in range(200000) if i % 7 == 3])),
    # A set operation of two compiled queries of 4e10 pairs each through to_df(); afterwards a small one.
    "union": (1.0, len([i for i in range(200000) if i % 7 in (3, 4)])),
    # A recursive rule's evaluation: the closure of 1,200 nodes that all link to each other, whose
    # rounds take about a second before the 1.44M pairs are committed (the one step no Ctrl-C stops);
    # the signal comes 0.3 s into the evaluation's statement (EVALUATION_FRAMES); afterwards the nodes
    # node 0 reaches: all of them, itself too.
    "rules": (0.3, 1200),
    # A rule whose one statement runs for minutes on the extension's own
    # connection; afterwards, with 30 rows left, the pairs whose values add up to 11.
    "rule_join": (2.0, sorted([a, b] for a in range(30) for b in range(30) if a % 7 + b % 7 == 11)),
    # A regular path query enumerating the walks of a complete 12-node digraph
    # (it reaches the search's memory cap within about a second, so the signal
    # comes early); afterwards a one-hop path query lists its 132 edges.
    "paths": (0.1, 12 * 11),
    # Betweenness from every node of a 50,000-node graph; afterwards, with three
    # edges left, the out-degrees (edge i runs from node i to node (7919 i + 13) mod n).
    "graph": (2.0, [[i, 1] for i in range(3)]),
    # A market-split integer programme; afterwards a small one: the three largest a0.
    "solve": (2.0, ["OPTIMAL", float(sum(sorted(
        __import__("numpy").random.default_rng(3).integers(0, 100, (5, 50))[0])[-3:]))]),
    # Flattening 2M customers with 20M orders (about a second on an idle machine, so the signal comes
    # early); afterwards a second flattening.
    "flatten": (0.3, 10),
    # Training a graph network (100,000 epochs): the signal comes once it trains (see TRAINING);
    # afterwards a query.
    "fit": (0.0, int((__import__("numpy").random.default_rng(0).random(2000) > 0.5).sum())),
    # Training on 20,000 papers, where one backward pass is the longest step (on a
    # busy machine it took seconds with a thread per core): the signal comes in a backward pass;
    # afterwards a query.
    "fit_large": (0.0, int((__import__("numpy").random.default_rng(0).random(20000) > 0.5).sum())),
    # A trained network's predictions for 20,000 papers; afterwards a query.
    "prediction": (0.3, int((__import__("numpy").random.default_rng(0).random(20000) > 0.5).sum())),
    # Tabular prediction of 400,000 rows (the learner runs inside the extension's call, under a second
    # on an idle machine: the signal comes once it runs, see IN_STATEMENT); afterwards a query, and the
    # concept's table has no prediction columns.
    "tabular_prediction": (0.0, [int((__import__("numpy").random.default_rng(5).random((400000, 8))[:, 0] * 100
                                      > 50).sum()), []]),
    # Every pair's distance over 400,000 nodes (about 4 s on an idle machine); afterwards the
    # out-degrees: 32 for the first half of each group, none for the second.
    "distance": (1.0, [[0, 200000], [32, 200000]]),
}


# The cases whose signal comes once the network trains, a backward pass under way, however long the
# fit's set-up (reading the graph, building the network) takes on the machine of the day.
TRAINING = {"fit", "fit_large"}

# The cases whose signal comes once their long statement runs, however long the set-up before it takes.
IN_STATEMENT = {"first load", "tabular_prediction"}

# The graph-network cases: their children are forked from the server that has imported the network's
# modules, one server for all of them, on one worker.
NETWORK = {"fit", "fit_large", "prediction"}
_ON_THE_NETWORK_SERVER = pytest.mark.xdist_group("interrupts graph network")


def _run(name, timeout, mode="signal", seconds=None):
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    return _child(_SCRIPT, [name, str(CASES[name][0] if seconds is None else seconds), mode], timeout, env,
                  preload=_NETWORK_PRELOAD if name in NETWORK else _PRELOAD)


@pytest.mark.parametrize("name", [pytest.param(name, marks=_ON_THE_NETWORK_SERVER) if name in NETWORK else name
                                  for name in CASES])
def test_ctrl_c_raises_keyboard_interrupt_within_a_second_and_the_model_answers_after(name):
    try:
        result = _run(name, timeout=120, mode="training" if name in TRAINING
                      else "in_statement" if name in IN_STATEMENT else "signal")
    except subprocess.TimeoutExpired:
        pytest.fail("the call was not interrupted")
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["kind"] == "KeyboardInterrupt", report
    assert report["after"] == CASES[name][1]
    # Nothing of the stopped call goes on underneath: the follow-up takes well
    # under a second alone (before, it waited for the stopped call's work, 50 s and more); one
    # that evaluates the rules again takes at most 15 s more than on a model never stopped.
    assert report["after_seconds"] < 15 + report.get("fresh_after_seconds", 0.0), report
    bound = 1.0
    if name in ("load", "first load"):
        # The insert stops at once, but DuckDB's rollback first lets the insert's running tasks
        # finish, which on a busy machine can pass the second: the load stops within a second of
        # the time plain DuckDB takes to stop the same insert, measured in the same process.
        bound += report["plain_stop"]
    if name == "rules":
        # A signal that comes while the derived pairs are committed waits for the commit, which
        # DuckDB does not stop: a second more than plain DuckDB's commit of the same rows (measured
        # by the child when it stopped later than a second).
        bound += report.get("plain_stop", 0.0)
    if name == "flatten":
        # The flattening's aggregates stop at DuckDB's own pace: a second more than plain DuckDB
        # takes to stop a flattening of the same tables as many seconds in, in the same process.
        bound += report.get("plain_stop", 0.0)
    assert report["delay"] < bound, report


@_ON_THE_NETWORK_SERVER
def test_ctrl_c_while_the_network_is_exported_stops_the_call_outside_the_exporter():
    """Ctrl-C while predictions() exports the network: KeyboardInterrupt within a second, raised in
    the package's own code (a signal raised inside the exporter's imports and tracing left the
    process to die of SIGINT or SIGSEGV at exit), the model answers, and the process exits cleanly."""
    try:
        result = _run("prediction", timeout=180, mode="exporting", seconds=0.0)
    except subprocess.TimeoutExpired:
        pytest.fail("the call was not interrupted")
    assert result.returncode == 0, (result.returncode, result.stderr[-3000:])
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["kind"] == "KeyboardInterrupt", report
    assert not [path for path in report["raised_in"] if "torch" in path.split(os.sep)], report
    assert report["after"] == CASES["prediction"][1]
    assert report["delay"] < 1.0, report


# The long calls a program stops from another thread with m.con.interrupt(): a statement, a
# compiled query, a rule evaluation, a rule's one long join, a graph algorithm, a path search, a solve.
THREAD_CASES = ["statement", "query", "rules", "rule_join", "graph", "paths", "solve"]


@pytest.mark.parametrize("name", THREAD_CASES)
def test_an_interrupt_from_another_thread_stops_the_call_within_a_second_and_the_model_answers_after(name):
    try:
        result = _run(name, timeout=120, mode="thread")
    except subprocess.TimeoutExpired:
        pytest.fail("the call was not interrupted")
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    # DuckDB's own interrupt error, as execute() raises it; not KeyboardInterrupt (no Ctrl-C came).
    assert report["kind"] == "InterruptException", report
    assert report["after"] == CASES[name][1]
    assert report["after_seconds"] < 15 + report.get("fresh_after_seconds", 0.0), report
    # A second, and a quarter more for a machine whose cores are all busy; for the rules, plus
    # plain DuckDB's commit of the pairs they derive (no interrupt stops a commit).
    assert report["delay"] < 1.25 + (report.get("plain_stop", 0.0) if name == "rules" else 0.0), report


def test_the_signal_wakeup_descriptor_is_given_back_after_each_statement():
    """An event loop's wake-up descriptor stays its own: it is restored after a statement and gets the signal."""
    script = textwrap.dedent(
        """
        import os, signal, socket, sys, threading, time
        sys.path.insert(0, {root!r})
        from kelvo_duckdb import Model
        m = Model("wakeup")
        r, w = socket.socketpair()
        w.setblocking(False)
        signal.set_wakeup_fd(w.fileno())
        m.con.execute("SELECT 1").fetchall()
        assert signal.set_wakeup_fd(w.fileno()) == w.fileno()
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            m.con.execute("SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)").fetchall()
        except KeyboardInterrupt:
            pass
        r.settimeout(5)
        print(r.recv(16) == bytes([signal.SIGINT]), signal.set_wakeup_fd(-1) == w.fileno())
        """
    ).format(root=ROOT)
    # SIGINT as a terminal's program gets it: a suite started in the background hands its children the
    # signal ignored, and Python then installs no handler for it.
    result = _child(script, env=dict(os.environ, PYTHONPATH=ROOT))
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().splitlines()[-1] == "True True"


def test_an_interrupt_from_another_thread_keeps_duckdbs_own_error():
    """con.interrupt() called by the program (no Ctrl-C) is not turned into KeyboardInterrupt."""
    import threading

    import duckdb

    from kelvo_duckdb import Model

    m = Model("interrupt_call")

    timer = threading.Timer(0.3, m.con.interrupt)
    timer.start()
    with pytest.raises(duckdb.InterruptException):
        m.con.execute("SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)").fetchall()
    timer.join()
    assert m.con.execute("SELECT 41 + 1").fetchone()[0] == 42


def test_an_interrupt_from_another_thread_stops_to_df_and_none_of_the_statements_after_it():
    import threading

    import pandas as pd

    from kelvo_duckdb import Integer, Model

    m = Model()
    Item = m.Concept("Item", identify_by={"sku": Integer})
    m.define(Item.new(sku=m.data(pd.DataFrame({"sku": range(3000)})).sku))
    a, b, c = Item.ref(), Item.ref(), Item.ref()
    # A join of 27 billion rows: it runs for minutes unless it is stopped.
    q = m.where(a.sku + b.sku + c.sku == 4000).select(a.sku, b.sku, c.sku)
    for _round in range(3):
        timer = threading.Timer(1.0, m.con.interrupt)
        timer.start()
        with pytest.raises(Exception, match="(?i)interrupt"):
            q.to_df()
        # The statements the caller starts at once after the stopped call all run (the interrupt
        # used to land on one of them too).
        counts = [m.con.execute("SELECT count(*) FROM " + Item.table_name).fetchone()[0] for _ in range(50)]
        timer.join()
        assert counts == [3000] * 50


_THREAD_SCRIPT = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    sys.path.insert(0, {root!r})
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    import duckdb
    from kelvo_duckdb import Integer, Model

    trigger, road = sys.argv[1], sys.argv[2]
    m = Model("threads")
    Node = m.Concept("Node", identify_by={{"id": Integer}})
    links = m.Relationship(f"{{Node}} links to {{Node}}")
    reaches = m.Relationship(f"{{Node}} reaches {{Node}}")
    n = 1200 if road == "rules" else 3000
    m.define(Node.new(id=m.data(pd.DataFrame({{"id": range(n)}})).id))
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    if road == "rules":
        # Every node links to every other, written in one statement through m.con.
        m.con.execute(f"INSERT INTO rel_node_links_to_node SELECT s, t FROM range({{n}}) a(s), range({{n}}) b(t) "
                      "WHERE s <> t")
        m.where(links(a, b)).define(reaches(a, b))
        m.where(links(a, b), reaches(b, c)).define(reaches(a, c))
    LONG = "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)"
    # Each thread's own cursor, made before either statement starts.
    worker_cursor, main_cursor = m.con.cursor(), m.con.cursor()
    report = {{}}

    def work():
        try:
            if road == "cursor":
                worker_cursor.execute(LONG).fetchall()
            elif road == "to_df":
                # A join of 27 billion rows: minutes unless it is stopped.
                m.where(a.id + b.id + c.id == 4000).select(a.id, b.id, c.id).to_df()
            else:
                m.where(reaches(a, b), a.id == 0).select(b.id).to_df()
            report["kind"] = "returned"
        except BaseException as exc:
            report["kind"] = type(exc).__name__
        report["ended"] = time.monotonic()
        # The statements the thread starts at once afterwards all run.
        report["after"] = [worker_cursor.execute("SELECT count(*) FROM node").fetchone()[0] for _ in range(50)]

    worker = threading.Thread(target=work)
    worker.start()
    fired = []
    if trigger == "interrupt":
        if road == "rules":
            # 0.3 s into the evaluation's statement, in its rounds (about a second on an idle machine):
            # a fixed delay from the thread's start can fall after the whole call.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                frame, names = sys._current_frames().get(worker.ident), set()
                while frame is not None:
                    names.add(frame.f_code.co_name)
                    frame = frame.f_back
                if "_evaluate_datalog_rules" in names:
                    break
                time.sleep(0.002)
            time.sleep(0.3)
        else:
            time.sleep(1.0)
        fired.append(time.monotonic())
        m.con.interrupt()
    else:
        # Ctrl-C while the main thread runs a statement of its own on its cursor.
        threading.Timer(1.0, lambda: (fired.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            main_cursor.execute(LONG).fetchall()
            report["main"] = "returned"
        except BaseException as exc:
            report["main"] = type(exc).__name__
    worker.join(60)
    report["alive"] = worker.is_alive()
    report["delay"] = report.get("ended", time.monotonic()) - fired[0]
    report["count"] = m.con.execute("SELECT count(*) FROM node").fetchone()[0]
    print(json.dumps(report))
    os._exit(0)
    """
).format(root=ROOT)


@pytest.mark.parametrize("trigger, road, kind", [
    ("interrupt", "cursor", "InterruptException"),
    ("interrupt", "to_df", "InterruptException"),
    ("interrupt", "rules", "InterruptException"),
    ("ctrl-c", "cursor", "KeyboardInterrupt"),
    ("ctrl-c", "to_df", "KeyboardInterrupt"),
])
def test_a_call_on_another_thread_s_cursor_stops_as_the_main_thread_s_does(trigger, road, kind):
    """m.con.interrupt() stops a statement or a call another thread runs on its own cursor with DuckDB's
    own interrupt error; Ctrl-C, while the main thread runs a statement, stops it with KeyboardInterrupt;
    within a second either way, and nothing of it lands on the statements the thread runs next."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    result = _child(_THREAD_SCRIPT, [trigger, road], 180, env)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert not report["alive"], report
    assert report["kind"] == kind, report
    if trigger == "ctrl-c":
        assert report["main"] == "KeyboardInterrupt", report
    # Plain DuckDB's count of the rows, 50 times in a row, on the thread's cursor and on m.con.
    n = 1200 if road == "rules" else 3000
    assert report["after"] == [n] * 50 and report["count"] == n, report
    # A second, and a quarter more for a machine whose cores are all busy, and for the rules a second
    # more for the commit of their pairs (no interrupt stops a commit).
    assert report["delay"] < 1.25 + (1.0 if road == "rules" else 0.0), report


_LATER_SCRIPT = textwrap.dedent(
    """
    import json, os, signal, sys, threading
    sys.path.insert(0, {root!r})
    from kelvo_duckdb import Integer, Model

    m = Model("later")
    Node = m.Concept("Node", identify_by={{"id": Integer}})
    m.con.execute("INSERT INTO node SELECT i FROM range(3000) t(i)")
    LONG = "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)"
    worker_in_next, main_done = threading.Event(), threading.Event()

    def main_waits():
        # The main thread's statement is slow to stop (as on a busy machine): it outlasts the signal
        # until the worker thread has started its next statement.
        try:
            worker_in_next.wait(30)
        except KeyboardInterrupt:
            worker_in_next.wait(30)
        return 1

    def worker_waits():
        worker_in_next.set()
        main_done.wait(30)
        return 1

    m.con.create_function("main_waits", main_waits, [], "INTEGER", side_effects=True)
    m.con.create_function("worker_waits", worker_waits, [], "INTEGER", side_effects=True)
    worker_cursor, main_cursor = m.con.cursor(), m.con.cursor()
    report = {{}}

    def work():
        try:
            worker_cursor.execute(LONG).fetchall()
            report["stopped"] = "returned"
        except BaseException as exc:
            report["stopped"] = type(exc).__name__
        try:
            report["next"] = worker_cursor.execute("SELECT worker_waits() + count(*) FROM node").fetchone()[0]
        except BaseException as exc:
            report["next"] = type(exc).__name__
        main_done.set()

    worker = threading.Thread(target=work)
    worker.start()
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        main_cursor.execute("SELECT main_waits()").fetchall()
        report["main"] = "returned"
    except BaseException as exc:
        report["main"] = type(exc).__name__
    main_done.set()
    worker.join(60)
    report["alive"] = worker.is_alive()
    print(json.dumps(report))
    os._exit(0)
    """
).format(root=ROOT)


def test_ctrl_c_leaves_the_statement_another_thread_starts_after_its_stopped_call_alone():
    """Ctrl-C stops the call another thread runs; when the main thread's own statement is slower to stop
    than that call, the statement the other thread starts next runs to its answer (the main thread's
    guard, closing, used to stop whatever the other threads ran at that moment)."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    result = _child(_LATER_SCRIPT, [], 180, env)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report == {"stopped": "KeyboardInterrupt", "main": "KeyboardInterrupt", "next": 3001,
                      "alive": False}, report


@pytest.mark.parametrize("where", ["plain connection", "model"])
def test_ctrl_c_that_comes_before_the_statement_has_begun_still_stops_it(where):
    """The signal lands after the guard opened but before DuckDB began the statement (DuckDB drops an
    interrupt it gets then); the statement is stopped all the same and the caller gets KeyboardInterrupt.
    The program's own SIGINT handler does not raise, so only the guard's watch can stop the statement."""
    script = textwrap.dedent(
        """
        import json, os, signal, sys, time
        sys.path.insert(0, {root!r})
        import duckdb
        from kelvo_duckdb import Model
        from kelvo_duckdb.interrupts import interruptible
        signal.signal(signal.SIGINT, lambda *args: None)
        if {where!r} == "model":
            m = Model("early")
            con = m.con.thread_connection()
        else:
            con = duckdb.connect()
        long = "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)"
        report = {{}}
        try:
            with interruptible(con):
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.3)  # the watch has seen the signal and interrupted a connection at rest
                start = time.monotonic()
                con.execute(long).fetchall()
            report["raised"] = None
        except KeyboardInterrupt:
            report["raised"] = "KeyboardInterrupt"
        report["seconds"] = time.monotonic() - start
        report["after"] = con.execute("SELECT 40 + 2").fetchall()[0][0]
        print(json.dumps(report))
        """
    ).format(root=ROOT, where=where)
    result = _child(script, env=dict(os.environ, PYTHONPATH=ROOT))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["raised"] == "KeyboardInterrupt", report
    assert report["seconds"] < 5, report  # the query alone runs for minutes
    assert report["after"] == 42


_MOMENTS_SCRIPT = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    sys.path.insert(0, {root!r})
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    import duckdb
    from kelvo_duckdb import Integer, Model

    road, moments = sys.argv[1], int(sys.argv[2])
    LONG = "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)"
    # How long plain DuckDB takes here to stop a statement it is told to stop: the machine's own delay.
    plain = duckdb.connect()
    timer = threading.Timer(0.3, plain.interrupt)
    timer.start()
    began = time.monotonic()
    try:
        plain.execute(LONG).fetchall()
    except duckdb.InterruptException:
        pass
    plain_stop = time.monotonic() - began - 0.3
    timer.join()

    m = Model("moments")
    Node = m.Concept("Node", identify_by={{"id": Integer}})
    links = m.Relationship(f"{{Node}} links to {{Node}}")
    reaches = m.Relationship(f"{{Node}} reaches {{Node}}")
    m.define(Node.new(id=m.data(pd.DataFrame({{"id": range(3000)}})).id))
    s, t = np.divmod(np.arange(40 * 40), 40)
    e = m.data(pd.DataFrame({{"s": s[s != t], "t": t[s != t]}}))
    m.define(links(Node.lookup(id=e.s), Node.lookup(id=e.t)))
    a, b, c, d = Node.ref(), Node.ref(), Node.ref(), Node.ref()
    m.where(links(a, b)).define(reaches(a, b))
    m.where(links(a, b), reaches(b, c)).define(reaches(a, c))
    # The rules' pairs from node 0, then a join of billions of rows: minutes unless it is stopped.
    q = m.where(reaches(a, b), a.id == 0, b.id + c.id + d.id == 4000).select(b.id, c.id, d.id)
    # The same from node 1 beside it, as one set operation.
    a1, b1, c1, d1 = Node.ref(), Node.ref(), Node.ref(), Node.ref()
    u = m.union(q, m.where(reaches(a1, b1), a1.id == 1, b1.id + c1.id + d1.id == 4000).select(b1.id, c1.id, d1.id))
    # A first load of 2M frame rows into a keyed table (seconds of work): each stopped load is rolled
    # back, so every moment meets the same load and its bookkeeping (its transaction's BEGIN and number).
    P = m.Concept("P", identify_by={{"id": Integer}})
    m.Property(f"{{P}} has {{Integer:tag}}")
    rows = m.data(pd.DataFrame({{"id": np.arange(2_000_000), "tag": np.arange(2_000_000)}}))
    runs = []
    for moment in range(moments):
        fired, done = [], threading.Event()

        def unstick():
            # A call Ctrl-C did not stop is stopped by the program after a while, so the next moment runs.
            if not done.wait(10):
                m.con.interrupt()

        timer = threading.Timer(moment / 4000.0, lambda: (fired.append(time.monotonic()),
                                                        os.kill(os.getpid(), signal.SIGINT)))
        helper = threading.Thread(target=unstick)
        helper.start()
        try:
            timer.start()
            if road == "to_df":
                q.to_df()
            elif road == "union":
                u.to_df()
            elif road == "define":
                m.define(P.new(id=rows.id, tag=rows.tag))
            else:
                m.con.execute(LONG).fetchall()
            kind = "returned"
        except BaseException as exc:
            kind = type(exc).__name__
            said = str(exc)
        else:
            said = ""
        ended = time.monotonic()
        timer.join()
        done.set()
        helper.join()
        runs.append({{"moment": moment, "kind": kind, "delay": ended - fired[0] if fired else None,
                      "committed": "after its load was committed" in said}})
    answer = m.con.execute("SELECT count(*) FROM node").fetchone()[0]
    # No stopped load left rows, or its transaction open: the next load commits on its own.
    m.define(P.new(id=-1, tag=7))
    cursor = m.con.raw_connection.cursor()
    stored = sorted(cursor.execute("SELECT id, tag FROM p WHERE id < 0").fetchall())
    loaded = cursor.execute("SELECT count(*), count(*) FILTER (WHERE tag = id) FROM p WHERE id >= 0").fetchone()
    print(json.dumps({{"plain_stop": plain_stop, "runs": runs, "answer": answer, "stored": stored,
                      "loaded": list(loaded)}}))
    os._exit(0)
    """
).format(root=ROOT)


@pytest.mark.parametrize("road", ["execute", "to_df", "union", "define"])
def test_ctrl_c_at_any_moment_of_a_call_of_several_statements_stops_it(road):
    """SIGINT at moments a quarter of a millisecond apart through the first 25 ms of a call (the data
    version's probe, whose statement swallows errors; the rules' statements; the query; a load's
    transaction and its bookkeeping): every time the call raises KeyboardInterrupt within a second of the
    signal (plus plain DuckDB's own delay to stop a statement, measured in the same process), the model
    answers after, and no stopped load left a row behind or its transaction open (a load's BEGIN stopped
    as it asked its number left it open, and every later load ran inside it, never committed) unless its
    interrupt said the load was committed."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    result = _child(_MOMENTS_SCRIPT, [road, "100"], 600, env)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    bound = 1.0 + report["plain_stop"]
    late = [run for run in report["runs"] if run["kind"] != "KeyboardInterrupt" or run["delay"] > bound]
    assert not late, (bound, late)
    assert report["answer"] == 3000
    # Read on a cursor of its own: only what was committed. A Ctrl-C that lands as the load's commit goes
    # through (the signal's thread can be late on a busy machine) stops the program all the same and says
    # the facts are written; every other stopped load left nothing.
    assert report["stored"] == [[-1, 7]]
    committed = any(run["committed"] for run in report["runs"])
    assert report["loaded"] == ([2_000_000, 2_000_000] if committed else [0, 0]), report["runs"]


_LANDING_SCRIPT = textwrap.dedent(
    """
    import _thread, json, os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import duckdb
    from kelvo_duckdb import Model
    from kelvo_duckdb import interrupts
    from kelvo_duckdb.interrupts import interruptible

    where = sys.argv[1]
    m = Model("landing")
    con = m.con.thread_connection()

    def trip_and_fail():
        # Ctrl-C comes while a statement runs and the statement fails: Python runs the handler at its
        # next check, the first Python code the error reaches (the guard's own, as it closes).
        _thread.interrupt_main(signal.SIGINT)
        raise ValueError("stopped")

    m.con.create_function("trip_and_fail", trip_and_fail, [], "INTEGER")
    raised, kept = [], []
    for _ in range(20):
        try:
            if where == "guarded statement fails":
                with interruptible(con):
                    con.execute("SELECT trip_and_fail()").fetchall()
            elif where == "statement through m.con fails":
                m.con.execute("SELECT trip_and_fail()").fetchall()
            elif where == "block ends":
                with interruptible(con):
                    con.execute("SELECT 1").fetchall()
                    _thread.interrupt_main(signal.SIGINT)
            else:
                with interruptible(con):
                    with interruptible(con):
                        _thread.interrupt_main(signal.SIGINT)
                    con.execute("SELECT 2").fetchall()
            raised.append(None)
        except BaseException as exc:
            # Kept, as an interactive shell keeps the last error and a logger or a retry loop may:
            # the frames of its traceback stay alive with it.
            kept.append(exc)
            raised.append(type(exc).__name__)
    # The program's wake-up descriptor is its own again, and no guard is left open.
    report = {{"raised": raised, "depth": interrupts._WATCH.depth, "wakeup": signal.set_wakeup_fd(-1)}}
    report["after"] = m.con.execute("SELECT 40 + 2").fetchall()[0][0]
    # Ctrl-C still stops a long statement.
    long = "SELECT count(DISTINCT a % 1000003) FROM range(3000000000) t(a)"
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        m.con.execute(long).fetchall()
        report["long"] = None
    except BaseException as exc:
        report["long"] = type(exc).__name__
    report["long_seconds"] = time.monotonic() - start
    timer.join()
    print(json.dumps(report))
    os._exit(0)
    """
).format(root=ROOT)


@pytest.mark.parametrize("where", ["guarded statement fails", "statement through m.con fails", "block ends",
                                   "inner block ends"])
def test_ctrl_c_landing_as_a_guard_closes_raises_once_and_leaves_the_watch_closed(where):
    """Python runs SIGINT's handler at its next check, often inside the guard's own code as the guarded
    block or statement ends (DuckDB's client hands the signal over when a statement returns). Twenty
    times over, each error kept by the program: each call raises KeyboardInterrupt (or the block's own
    error turned into it), no guard is left open (the program's wake-up descriptor is its own again),
    the next statement answers, and a later Ctrl-C still stops a long statement."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    result = _child(_LANDING_SCRIPT, [where], 300, env)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["raised"] == ["KeyboardInterrupt"] * 20, report
    assert report["depth"] == 0 and report["wakeup"] == -1 and report["after"] == 42, report
    assert report["long"] == "KeyboardInterrupt" and report["long_seconds"] < 5, report


def test_a_finalizer_that_runs_a_statement_while_a_guard_opens_or_closes_does_not_hang():
    """The garbage collector runs finalizers at any allocation, the interrupt guard's own bookkeeping
    included, and a finalizer that runs a statement on the model (a model dropped with rules pending
    does) opens a guard on that same thread then. Here a collection is made to happen at the C calls
    inside the guard's opening and closing (SIGINT's handler installed and put back included) while each of
    100 statements leaves garbage whose finalizer runs a statement: every statement answers, and every
    finalizer's too (before, the first hung; later, a finalizer's guard opened while the outermost one
    installed its handler made it put back no handler at all, a TypeError)."""
    script = textwrap.dedent(
        """
        import gc, json, signal, sys
        sys.path.insert(0, {root!r})
        from kelvo_duckdb import Model

        m = Model("finalizers")
        ran = []

        class Closer:
            def __init__(self):
                self.me = self  # a cycle: only a collection frees it
            def __del__(self):
                ran.append(m.con.execute("SELECT 7").fetchall()[0][0])

        def collect_inside_the_guard(frame, event, arg):
            # A collection at an allocation inside the guard's bookkeeping, as the interpreter may make.
            # So also inside the installing and restoring of SIGINT's handler (signal.signal's own code).
            code = frame.f_code
            if event == "c_call" and ((code.co_name in ("enter", "leave", "_set_up", "_tear_down")
                                       and code.co_filename.endswith("interrupts.py"))
                                      or (code.co_name == "signal" and code.co_filename == signal.__file__)):
                sys.setprofile(None)
                try:
                    gc.collect()
                finally:
                    sys.setprofile(collect_inside_the_guard)

        # What the imports and the model made is kept out of the collections (they look at what the loop
        # makes, the finalizers' cycles among it), so each is quick.
        gc.freeze()
        answers = []
        sys.setprofile(collect_inside_the_guard)
        for i in range(100):
            Closer()
            answers.append(m.con.execute("SELECT ?::INTEGER", [i]).fetchall()[0][0])
        sys.setprofile(None)
        gc.collect()
        print(json.dumps({{"answers": answers == list(range(100)), "ran": len(ran), "sevens": set(ran) == {{7}}}}))
        """
    ).format(root=ROOT)
    try:
        # A hang never ends; the limit only has to stay clear of a loaded 2-core machine's run (a few seconds).
        result = _child(script, env=dict(os.environ, PYTHONPATH=ROOT))
    except subprocess.TimeoutExpired:
        pytest.fail("a statement of a finalizer run inside the guard's bookkeeping hung")
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report == {"answers": True, "ran": 100, "sevens": True}, report


class _InterruptedAsBeginReturns:
    """A DuckDB connection whose next BEGIN opens the transaction and is then reported stopped, the two ways
    a Ctrl-C can land there: Python raising KeyboardInterrupt at its check right after the BEGIN returned,
    or DuckDB's interrupt stopping the BEGIN once it had opened the transaction."""

    def __init__(self, con, landing):
        self._con = con
        self._landing = landing

    def execute(self, sql, *args):
        result = self._con.execute(sql, *args)
        if self._landing is not None and sql.strip().upper().startswith("BEGIN"):
            landing, self._landing = self._landing, None
            if landing == "python":
                raise KeyboardInterrupt()
            import duckdb

            # What DuckDB leaves behind: the transaction open and aborted by the stopped statement.
            try:
                self._con.execute("SELECT error('stopped')")
            except duckdb.Error:
                pass
            raise duckdb.InterruptException("INTERRUPT Error: Interrupted!")
        return result

    def __getattr__(self, name):
        return getattr(self._con, name)


@pytest.mark.parametrize("landing", ["python", "duckdb"])
@pytest.mark.parametrize("road", ["begin", "read alone", "read observing"])
def test_a_ctrl_c_landing_on_a_package_transactions_begin_leaves_no_transaction_open(road, landing):
    """The package's own read transactions (BEGIN, its number, the read, ROLLBACK) never outlive a Ctrl-C
    that lands on their BEGIN: the connection runs the next statement outside any transaction and the
    model answers. Before, the next call found the transaction open or aborted ("Current transaction is
    aborted") and every later query on the model failed."""
    import duckdb

    from kelvo_duckdb import Integer, Model
    from kelvo_duckdb.statement_results import begin_own

    m = Model("landing")
    P = m.Concept("P", identify_by={"id": Integer})
    m.define(P.new(id=1), P.new(id=2))
    p = P.ref()
    # The second query follows the data version's chain the first one read.
    for _ in range(2):
        assert sorted(m.select(p.id).to_df()["id"]) == [1, 2]
    raw = m.con.thread_connection()
    wrapped = _InterruptedAsBeginReturns(raw, landing)
    version = m.con.data_version()
    read = lambda: raw.execute("SELECT count(*) FROM p").fetchall()
    calls = {
        "begin": lambda: begin_own(wrapped),
        "read alone": lambda: version.read_alone(wrapped, read),
        "read observing": lambda: version.read_observing(wrapped, lambda: True, read),
    }
    if version.known is None and road != "begin":
        pytest.skip("the data version's chain is not followed on this release")
    with pytest.raises(KeyboardInterrupt if landing == "python" else duckdb.InterruptException):
        calls[road]()
    # Outside any transaction: each statement takes a number of its own.
    first, second = (raw.execute("SELECT txid_current()").fetchone()[0] for _ in range(2))
    assert first != second
    m.define(P.new(id=3))
    assert sorted(m.select(p.id).to_df()["id"]) == [1, 2, 3]


def _ctrl_c_at_each_call(files, step, check):
    """``step()`` run again and again, Ctrl-C landing at its n-th call the n-th time (KeyboardInterrupt raised
    as a function whose code or caller lies in one of ``files`` starts, where Python looks for a signal that
    came; the guard's own entry and exit are left out: where a Ctrl-C lands on them is the subject of the
    guards' own tests), until a step runs through; ``check(n, stopped)`` after each. The number of steps
    stopped; at the end no guard is left open."""
    import sys

    import kelvo_duckdb.interrupts as interrupts

    stops = 0
    for call in range(1, 10_000):
        seen = [0]

        def on_call(frame, event, arg, call=call):
            caller = frame.f_back
            if event == "call" and frame.f_code.co_filename != interrupts.__file__ and (
                    frame.f_code.co_filename in files or (caller is not None and caller.f_code.co_filename in files)):
                seen[0] += 1
                if seen[0] == call:
                    raise KeyboardInterrupt()

        sys.settrace(on_call)
        try:
            step()
            stopped = False
        except KeyboardInterrupt:
            stopped = True
        finally:
            sys.settrace(None)
        check(call, stopped)
        if not stopped:
            break
        stops += 1
    assert interrupts._WATCH.depth == 0 and not interrupts._WATCH.requested
    return stops


def _landing_model():
    """A model with one row of P (id, tag), its connection, and the rows of p as stored."""
    from kelvo_duckdb import Integer, Model

    m = Model("landing")
    P = m.Concept("P", identify_by={"id": Integer})
    m.Property(f"{P} has {Integer:tag}")
    m.define(P.new(id=0, tag=0))
    stored = lambda: set(m.con.raw_connection.cursor().execute("SELECT id, tag FROM p").fetchall())
    return m, P, m.con.thread_connection(), stored


def _no_transaction_open(raw, call):
    # Outside any transaction: each statement takes a number of its own.
    first, second = (raw.execute("SELECT txid_current()").fetchone()[0] for _ in range(2))
    assert first != second, (call, "a transaction was left open")


def test_a_ctrl_c_at_each_call_of_a_load_leaves_all_or_nothing_and_no_transaction_open():
    """Ctrl-C lands at each call the load's own code makes, in turn: every time the load wrote all of its rows
    or none, no transaction is left open on the connection, and the next load commits on its own. Before, a
    Ctrl-C landing once the load's BEGIN was through but before its own handling began left the transaction
    open: every later load ran inside it and none was committed."""
    import pandas as pd

    import kelvo_duckdb.loader as loader

    m, P, raw, stored = _landing_model()
    committed, batch = {(0, 0)}, set()

    def step():
        call = len(committed)
        batch.clear()
        batch.update((1000 * call + i, call) for i in range(5))
        rows = m.data(pd.DataFrame(sorted(batch), columns=["id", "tag"]))
        m.define(P.new(id=rows.id, tag=rows.tag))

    def check(call, stopped):
        now = stored()
        assert now in (committed, committed | batch), (call, "part of a load was written")
        committed.clear()
        committed.update(now)
        _no_transaction_open(raw, call)
        m.define(P.new(id=-call, tag=call))
        committed.add((-call, call))
        assert stored() == committed, (call, "the next load was not committed")

    # Every call was reached (a load past the last of them ran through).
    assert _ctrl_c_at_each_call({loader.__file__}, step, check) > 20


def test_a_ctrl_c_at_each_call_of_storing_a_frame_leaves_no_transaction_open():
    """Ctrl-C lands at each call storing a frame makes (``m.data``: its steps run in a transaction of the
    package's own), in turn: no transaction is left open and the next frame is stored and loaded. Before, a
    Ctrl-C landing as the transaction's BEGIN returned left it open: every later statement ran inside it."""
    import pandas as pd

    import kelvo_duckdb.connection_forwards as connection_forwards
    import kelvo_duckdb.data_version_road as data_version_road
    import kelvo_duckdb.key_checks as key_checks
    import kelvo_duckdb.model_data as model_data
    import kelvo_duckdb.package_reads as package_reads
    import kelvo_duckdb.proxy as proxy
    import kelvo_duckdb.registration_flush as registration_flush
    import kelvo_duckdb.schema_checkpoints as schema_checkpoints
    import kelvo_duckdb.statement_aftermath as statement_aftermath
    import kelvo_duckdb.statement_claims as statement_claims
    import kelvo_duckdb.statement_settling as statement_settling
    import kelvo_duckdb.transaction_watch as transaction_watch
    import kelvo_duckdb.write_plans as write_plans

    # The proxy's code: the class, the modules its statement road is split into and the collaborators it
    # hands a statement's road to.
    proxy_code = {module.__file__ for module in (proxy, connection_forwards, statement_settling, write_plans,
                                                 statement_aftermath, statement_claims, schema_checkpoints,
                                                 transaction_watch, data_version_road, key_checks,
                                                 package_reads, registration_flush)}
    m, P, raw, stored = _landing_model()
    committed = {(0, 0)}

    def check(call, stopped):
        _no_transaction_open(raw, call)
        rows = m.data(pd.DataFrame({"id": [-call], "tag": [call]}))
        m.define(P.new(id=rows.id, tag=rows.tag))
        committed.add((-call, call))
        assert stored() == committed, (call, "the next load was not committed")

    step = lambda: m.data(pd.DataFrame({"id": [1, 2], "tag": [1, 2]}))
    assert _ctrl_c_at_each_call(proxy_code | {model_data.__file__}, step, check) > 20
