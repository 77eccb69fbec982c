"""Recursive rules on the user's road against DuckDB's own recursive CTE, on generated graphs.

    python bench/bench_rules.py [--edges 100000 1000000] [--repeats 3] [--extension PATH] [--shuffle-ids]
    python bench/bench_rules.py --edges 1000000 --sg-nodes 1000000 --programs "same generation" \
        --address-space 3 --memory-limit 1GB --threads 2 [--against PATH]

Three recursive programs, each stated as a user states it: a model declares
``Node`` and its relationships, loads the graph with ``define``, defines the
rules with ``m.where(...).define(...)`` and reads the derived relation with
``to_df()``:

- transitive closure of a forest of small random trees with ``--edges`` edges;
- same generation on a forest of random trees (``--sg-nodes`` nodes);
- single-source shortest paths (tropical semiring, ``agg.min``) on a random
  graph with ``--sssp-edges`` weighted edges;
- bipartiteness by two relations that read each other (the pairs joined by a
  walk of odd and of even length) on an undirected graph of small random
  components with ``--edges`` edges (each drawn both ways).

Each repeat builds a fresh model (the load is not timed) and times:

- first: the first ``to_df()`` of the derived relation after the rules are
  defined (evaluation, write into the head table, read back into a frame);
- keyed: the CTE's rows written into tables keyed as the heads are (``PRIMARY
  KEY``; one per relation, filled from one run of the CTE for bipartiteness)
  and read back into frames: the least a first query that stores its answer
  pays (the ratio is first / keyed);
- write: one edge ``INSERT`` through ``m.con`` and the next ``to_df()`` (the rules' pair rounds, kept
  from the query before, run only the rounds the new edge starts);
- engine: the extension's evaluation statement on its own, run again once the
  head table holds the result (``SELECT sovra_evaluate_datalog_rules()`` on the
  model's connection, rules already registered): the key checks, the rounds (or,
  kept, the check that nothing they read moved) and the comparison with the
  stored rows, no row written. The first query less
  this is mostly the write into the keyed head table, its commit and the read
  back into the frame.
- again: one more edge ``INSERT`` through ``m.con`` and the next ``to_df()``, right after another such
  pair: nothing but the model's own calls ran since the last one (before, the CTE's statements on the
  same connection had run, which the model takes for another writer's and reads the database after).
- reread: the same ``to_df()`` once more, nothing changed since: what returning the stored answer as a
  frame costs on its own (the least any query after a write pays; its ratio is to the CTE after the
  last insert). The CTE's statements on DuckDB's own connection ran just before it, which the model
  takes for another writer's: it reads the database whole first.
- kept: the same ``to_df()`` right after ``reread``, nothing at all run between (its ratio is to the
  CTE after the last insert).
- floor: DuckDB's own floor of ``again``: one more edge ``INSERT`` on DuckDB's own connection, then
  the stored answer handed over as ``to_df()`` hands over a large one (the text ``to_sql()`` shows
  collected into Arrow by a relation, then made a frame); its ratio is to the CTE after the last
  insert, so it says how much of a goal stated as that ratio DuckDB's own work takes.
- delete: the inserted edge (and its reverse, where held) ``DELETE``d through ``m.con`` and the
  next ``to_df()`` (the kept pair rounds take out what the removed row supported and derive again what
  still follows; the other roads evaluate whole and compare with the stored rows). An untimed
  ``to_df()`` runs just before it, after the CTE's and the engine's statements on DuckDB's own
  connection: it pays the whole read of the database those make the model's next call take, so the
  delete follows the model's own calls only, as ``again`` does.

The baseline is a hand-written ``WITH RECURSIVE`` statement (``USING KEY`` for
shortest paths, one relation with a parity column for bipartiteness) read into
a frame on the same connection and the same data, before and after the
inserted edge. Every frame the model returns is compared
with the CTE's rows as a multiset (a row returned twice counts twice). Each
figure is the median of ``--repeats``; the ratios are model / CTE (below 1
means the rules are faster). ``--extension`` times another build of the
extension (an older one, say). ``--shuffle-ids`` renumbers each graph's nodes at random: the
generated trees and components hold neighbouring keys, so their answers reach the keyed tables
nearly in key order; renumbered, they arrive scattered, as keys a user loads may.

With ``--address-space GB`` each figure is taken in a process of its own whose address space
is capped there (``RLIMIT_AS``), with DuckDB's ``memory_limit`` and ``threads`` set on the
model's connection after the load: the first ``to_df()``, the CTE read into a frame, and the
CTE written into keyed tables, each a fresh process holding the same loaded model. Each prints
pass and its seconds, or FAIL and the error that stopped it, its peak resident memory after the
load and at the end (``VmHWM``), and its peak address space (``VmPeak``); the first ``to_df()``'s
rows are then checked against the CTE's. The children's frames take their memory from the C
library's allocator (``ARROW_DEFAULT_MEMORY_POOL=system`` unless set): the default pool reserves
about 1 GiB of address space at the first frame, which the cap would count for every figure alike.
The memory case of the issue: ``--edges 1000000 --sg-nodes 1000000 --programs "same generation"
--address-space 3 --memory-limit 2GB --threads 2``. ``--against PATH`` takes the same figures with another build of the
extension in the same run, alternated with the package's.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Float, Integer, Model  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402

LINKS = "rel_node_links_to_node"
CHILD = "rel_node_child_of_node"
ROAD = "rel_node_road_to_at_node"
ADJACENT = "rel_node_adjacent_to_node"

CLOSURE_CTE = f"""WITH RECURSIVE tc(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT tc.s, e.target_id FROM tc JOIN {LINKS} e ON e.source_id = tc.t)
    SELECT s, t FROM tc"""
SAME_GENERATION_CTE = f"""WITH RECURSIVE sg(x, y) AS (
        SELECT a.source_id, b.source_id FROM {CHILD} a JOIN {CHILD} b ON a.target_id = b.target_id
        UNION SELECT a.source_id, b.source_id FROM sg JOIN {CHILD} a ON a.target_id = sg.x
            JOIN {CHILD} b ON b.target_id = sg.y)
    SELECT x, y FROM sg"""
SSSP_CTE = f"""WITH RECURSIVE d(node, cost) USING KEY (node) AS (
        SELECT CAST(0 AS BIGINT), CAST(0.0 AS DOUBLE)
        UNION SELECT r.target_id, min(d.cost + r.length) FROM d JOIN {ROAD} r ON r.source_id = d.node
              LEFT JOIN recurring.d AS best ON best.node = r.target_id
              WHERE best.cost IS NULL OR d.cost + r.length < best.cost GROUP BY r.target_id)
    SELECT node, cost FROM d"""
# Both parities in one relation: odd is the walk's length modulo 2. The model's frame holds the odd
# pairs, then the even ones, each tagged the same way.
PARITY_CTE = f"""WITH RECURSIVE w(x, y, odd) AS (SELECT source_id, target_id, TRUE FROM {ADJACENT}
        UNION SELECT w.x, e.target_id, NOT w.odd FROM w JOIN {ADJACENT} e ON e.source_id = w.y)
    SELECT x, y, odd FROM w"""


def keyed_floor(raw, program, cte):
    """The CTE's rows written into tables keyed as the rules' heads are (one per relation), then read
    back into frames: what storing the answer costs at least."""
    keys = {"shortest paths": ["node BIGINT PRIMARY KEY, cost DOUBLE"]}.get(
        program, ["x BIGINT, y BIGINT, PRIMARY KEY (x, y)"] * (2 if program == "bipartiteness" else 1))
    for idx, columns in enumerate(keys):
        raw.execute(f"CREATE TABLE bench_floor_{idx} ({columns})")
    if program == "bipartiteness":
        raw.execute(f"CREATE TEMP TABLE bench_floor_w AS {cte}")
        for idx, parity in enumerate(["odd", "NOT odd"]):
            raw.execute(f"INSERT INTO bench_floor_{idx} SELECT x, y FROM bench_floor_w WHERE {parity}")
        raw.execute("DROP TABLE bench_floor_w")
    else:
        raw.execute(f"INSERT INTO bench_floor_0 {cte}")
    frames = [raw.execute(f"SELECT * FROM bench_floor_{idx}").df() for idx in range(len(keys))]
    for idx in range(len(keys)):
        raw.execute(f"DROP TABLE bench_floor_{idx}")
    return frames


def random_forest(nodes, tree_size, rng):
    """(parent, child) pairs: trees of `tree_size` nodes, each child under an earlier node of its tree."""
    ids = np.arange(nodes, dtype=np.int64)
    offset = ids % tree_size
    keep = offset > 0
    child = ids[keep]
    parent = child - offset[keep] + (rng.random(child.size) * offset[keep]).astype(np.int64)
    return pd.DataFrame({"s": parent, "t": child})


def graphs(sizes):
    """The three programs' edge frames, generated once per size (same data for every repeat)."""
    rng = np.random.default_rng(7)
    tree_size = 11
    closure_nodes = sizes.edges * tree_size // (tree_size - 1)
    links = random_forest(closure_nodes, tree_size, rng)
    child_of = random_forest(sizes.sg_nodes, 60, rng).rename(columns={"s": "t", "t": "s"})
    roads = pd.DataFrame({
        "s": rng.integers(0, sizes.sssp_nodes, sizes.sssp_edges),
        "t": rng.integers(0, sizes.sssp_nodes, sizes.sssp_edges),
        "w": rng.integers(1, 20, sizes.sssp_edges).astype(np.float64),
    })
    # A relationship holds one row per pair: keep the lightest of parallel roads.
    roads = roads.sort_values("w").drop_duplicates(["s", "t"]).sort_index().reset_index(drop=True)
    # Components of a few nodes with random edges inside each, drawn both ways: most hold an odd cycle.
    size = 12
    pairs = sizes.edges // 2
    component = rng.integers(0, max(1, pairs // size), pairs)
    a, b = rng.integers(0, size, pairs), rng.integers(0, size, pairs)
    keep = a != b
    s, t = component[keep] * size + a[keep], component[keep] * size + b[keep]
    adjacent = pd.DataFrame({"s": np.concatenate([s, t]), "t": np.concatenate([t, s])}).drop_duplicates()
    adjacent = adjacent.reset_index(drop=True)
    out = {"closure": (closure_nodes, links), "same generation": (sizes.sg_nodes, child_of),
           "shortest paths": (sizes.sssp_nodes, roads),
           "bipartiteness": (int(adjacent.values.max()) + 1, adjacent)}
    if getattr(sizes, "shuffle_ids", False):
        # The same graphs with their nodes renumbered at random: a tree's or a component's nodes no
        # longer hold neighbouring keys, so the answer's rows reach the keyed tables scattered.
        for program, (nodes, frame) in out.items():
            perm = rng.permutation(nodes)
            out[program] = (nodes, frame.assign(s=perm[frame.s.to_numpy()], t=perm[frame.t.to_numpy()]))
    return out


def build(program, nodes, frame):
    """A fresh model holding the graph, its rules defined; returns (model, query, table, insert)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("bench_rules")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:dist}")
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    child_of = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    adjacent = m.Relationship(f"{Node} adjacent to {Node}")
    m.Relationship(f"{Node} odd walk to {Node}")
    m.Relationship(f"{Node} even walk to {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": np.arange(nodes, dtype=np.int64)})).id))
    f = m.data(frame)
    if program == "closure":
        m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    elif program == "bipartiteness":
        m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    elif program == "same generation":
        m.define(child_of(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    else:
        m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    m.con.execute("SELECT 1").fetchall()  # the load is written before any clock starts

    x, y, z, p, a, b, n = (Node.ref(v) for v in ("x", "y", "z", "p", "a", "b", "n"))
    if program == "closure":
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        return answered(m, lambda: [m.where(a.reaches(b)).select(a.id, b.id)], CLOSURE_CTE, LINKS)
    if program == "same generation":
        m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
        m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
        u, v = Node.ref("u"), Node.ref("v")
        return answered(m, lambda: [m.where(u.same_generation(v)).select(u.id, v.id)], SAME_GENERATION_CTE, CHILD)
    if program == "bipartiteness":
        m.where(x.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.even_walk_to(z), z.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.odd_walk_to(z), z.adjacent_to(y)).define(x.even_walk_to(y))
        u, v = Node.ref("u"), Node.ref("v")

        def queries():
            return [m.where(u.odd_walk_to(v)).select(u.id, v.id), m.where(u.even_walk_to(v)).select(u.id, v.id)]

        def read():
            odd, even = (query.to_df().set_axis(["x", "y"], axis=1) for query in queries())
            return pd.concat([odd.assign(odd=True), even.assign(odd=False)], ignore_index=True)
        read.queries = queries
        return m, read, PARITY_CTE, ADJACENT
    w = Float.ref("w")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
    q = Node.ref("q")
    return answered(m, lambda: [m.where(q.dist >= 0).select(q.id, q.dist)], SSSP_CTE, ROAD)


def answered(m, queries, cte, table):
    """build()'s answer for a program read by one query: ``read()`` is its ``to_df()``, and
    ``read.queries()`` the query objects, made anew as ``read()`` makes them."""
    def read():
        return queries()[0].to_df()
    read.queries = queries
    return m, read, cte, table


def new_edge(raw, table, nodes, rng):
    """An edge the table does not hold yet, as the row to INSERT."""
    while True:
        s, t = int(rng.integers(0, nodes)), int(rng.integers(0, nodes))
        if s != t and not raw.execute(f"SELECT 1 FROM {table} WHERE source_id = ? AND target_id = ?",
                                      [s, t]).fetchone():
            return [s, t, 1.0] if table == ROAD else [s, t]


def insert(con, program, table, edge):
    """The new edge INSERTed on ``con`` (both ways for bipartiteness's undirected edges)."""
    if program == "bipartiteness":
        con.execute(f"INSERT INTO {table} VALUES (?, ?), (?, ?)", edge + edge[::-1])
    else:
        con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(edge))})", edge)


def duckdb_write_and_hand_over(raw, program, table, edge, texts):
    """DuckDB's floor of a write and the next ``to_df()``: the edge INSERTed on ``raw``, then each
    text's rows collected into Arrow by a relation and made a frame (the road ``to_df()`` takes for a
    large stored answer of numbers)."""
    insert(raw, program, table, edge)
    return [raw.sql(text).to_arrow_table().to_pandas() for text in texts]


def same_multiset(raw, frame, expected):
    """Rows of the model's frame missing from the CTE's frame and the other way round, duplicates counted."""
    names = ["a", "b", "c"][:frame.shape[1]]
    got = frame.set_axis(names, axis=1)
    want = expected.set_axis(names, axis=1)
    raw.register("bench_got", got)
    raw.register("bench_want", want)
    try:
        return raw.execute("SELECT (SELECT count(*) FROM (FROM bench_got EXCEPT ALL FROM bench_want)), "
                           "(SELECT count(*) FROM (FROM bench_want EXCEPT ALL FROM bench_got))").fetchall()[0]
    finally:
        raw.unregister("bench_got")
        raw.unregister("bench_want")


def clock(action):
    start = time.perf_counter()
    value = action()
    return time.perf_counter() - start, value


def measure(program, nodes, frame, repeats, seed):
    """Per repeat: (first to_df, CTE, CTE into keyed tables, INSERT + to_df, CTE after the insert, engine
    statement, DELETE of that edge + to_df, CTE after the delete, one more INSERT + to_df, CTE after it, to_df
    again, to_df once more, DuckDB's own INSERT + hand-over), rows."""
    rng = np.random.default_rng(seed)
    rows, timings = 0, []
    for _ in range(repeats):
        m, read, cte, table = build(program, nodes, frame)
        raw = m.con._con  # DuckDB itself: the CTE pays none of the package's bookkeeping
        try:
            first, got = clock(read)
            cte_first, want = clock(lambda: raw.execute(cte).df())
            check(program, "first query", same_multiset(raw, got, want))
            floor, floor_frames = clock(lambda: keyed_floor(raw, program, cte))
            if sum(len(frame) for frame in floor_frames) != len(want):
                raise SystemExit(f"{program}: the keyed tables hold other rows than the CTE")
            rows = len(want)
            edge = new_edge(raw, table, nodes, rng)

            def write_and_read():
                insert(m.con, program, table, edge)
                return read()

            write, got = clock(write_and_read)
            cte_write, want = clock(lambda: raw.execute(cte).df())
            check(program, "query after the insert", same_multiset(raw, got, want))
            engine, _ = clock(lambda: raw.execute("SELECT sovra_evaluate_datalog_rules()").fetchall())

            def delete_and_read():
                m.con.execute(f"DELETE FROM {table} WHERE source_id IN (?, ?) AND target_id IN (?, ?)",
                              edge[:2] + edge[:2])
                return read()

            # The CTE's, the check's and the engine's statements ran on DuckDB's connection since the
            # model's last call: each took a transaction number no call of the model's accounts for, so
            # its next call reads the database whole before anything else (they only read, but a number
            # does not say whose statement took it, nor whether it wrote). One untimed `to_df()` pays
            # that read, so the delete is timed after the model's own calls alone, as `again` is.
            held, want_held = read(), want
            delete, got = clock(delete_and_read)
            cte_delete, want = clock(lambda: raw.execute(cte).df())
            check(program, "query after the delete", same_multiset(raw, got, want))
            check(program, "query before the delete", same_multiset(raw, held, want_held))
            # Both edges picked first: a statement on the raw connection between the two pairs would be
            # another writer's to the model.
            first_edge = new_edge(raw, table, nodes, rng)
            second_edge = first_edge
            while second_edge == first_edge:
                second_edge = new_edge(raw, table, nodes, rng)
            edge = first_edge
            write_and_read()  # the model's own calls take up the chain the CTE's statements broke
            edge = second_edge
            again, got = clock(write_and_read)
            cte_again, want = clock(lambda: raw.execute(cte).df())
            check(program, "query after one more insert", same_multiset(raw, got, want))
            # Nothing changed since: what returning the stored answer as a frame costs on its own.
            reread, got = clock(read)
            kept, got_kept = clock(read)
            check(program, "query again", same_multiset(raw, got, want))
            check(program, "query once more", same_multiset(raw, got_kept, want))
            # DuckDB's own floor of a write and the next read: one more edge INSERTed on DuckDB's own
            # connection, then the stored answer handed over as to_df() hands it over (each query's
            # compiled text collected into Arrow by a relation, made a frame). The last figure of the
            # repeat: the model reads nothing after this outside write.
            texts = [query.to_sql() for query in read.queries()]
            edge = new_edge(raw, table, nodes, rng)
            duckdb_floor, frames = clock(lambda: duckdb_write_and_hand_over(raw, program, table, edge, texts))
            if sum(len(frame) for frame in frames) != len(got):
                raise SystemExit(f"{program}: DuckDB's hand-over of the stored answer holds other rows than to_df()")
            timings.append((first, cte_first, floor, write, cte_write, engine, delete, cte_delete, again, cte_again,
                            reread, kept, duckdb_floor))
        finally:
            m.con.close()
    return rows, [statistics.median(column) for column in zip(*timings)]


def check(program, what, difference):
    if any(difference):
        raise SystemExit(f"{program}, {what}: the model and the recursive CTE disagree "
                         f"(rows only one side has: {difference})")


def process_memory():
    """(peak resident MiB, peak address space MiB) of this process so far."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmPeak"):
                fields[name] = int(value.split()[0]) // 1024
    return fields["VmHWM"], fields["VmPeak"]


MEASURED = ("first", "CTE", "keyed")


def capped_child(args, edges, program, what):
    """One figure in this process (run under the cap by `capped`): prints one JSON line."""
    nodes, frame = graphs(sizes_at(args, edges))[program]
    m, read, cte, _ = build(program, nodes, frame)
    raw = m.con._con
    if args.memory_limit:
        raw.execute(f"SET memory_limit = '{args.memory_limit}'")
    if args.threads:
        raw.execute(f"SET threads = {int(args.threads)}")
    loaded = process_memory()[0]
    out = {"loaded": loaded}
    try:
        start = time.perf_counter()
        if what == "first":
            got = read()
        elif what == "CTE":
            got = raw.execute(cte).df()
        else:
            got = keyed_floor(raw, program, cte)
        out["seconds"] = time.perf_counter() - start
        out["peak"], out["address"] = process_memory()
        if what == "first":
            # Checked once the figure is taken, inside DuckDB and without a second frame or a hash
            # table of the rows (neither fits under the limit at a million edges): the count of
            # rows and the sum of their hashes, duplicates counted, on both sides.
            out["rows"] = len(got)
            out["agree"] = "not checked"
            names = ", ".join(["a", "b", "c"][:got.shape[1]])  # bipartiteness: the parity too
            raw.register("bench_got", got.set_axis(names.split(", "), axis=1))
            sums = [raw.execute(f"SELECT count(*), sum(hash({names})::HUGEINT) FROM ({rows}) AS r({names})").fetchone()
                    for rows in ("FROM bench_got", cte)]
            out["agree"] = sums[0] == sums[1]
    except Exception as error:  # noqa: BLE001 - what stopped it is the figure
        out["peak"], out["address"] = process_memory()
        # The cause: a failed evaluation names the rules first and its cause after "failed: ".
        cause = (str(error).splitlines() or [""])[0].rpartition("failed: ")[2]
        out["error"] = f"{type(error).__name__}: {cause[:120]}"
    print(json.dumps(out), flush=True)


def capped(args, edges, program, what, extension):
    """Runs `capped_child` in a new process under the address-space cap; returns its figures."""
    cap = int(args.address_space * 2**30)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    env = dict(os.environ)
    # The frames' arrow memory pool reserves about 1 GiB of address space at the first frame built
    # (little of it resident): under the cap it would stand for the figures' memory. The allocator of
    # the C library reserves only what it uses.
    env.setdefault("ARROW_DEFAULT_MEMORY_POOL", "system")
    if extension:
        env["SOVRA_EXTENSION_PATH"] = os.path.abspath(extension)
    command = [sys.executable, os.path.abspath(__file__), "--child", program, what, "--edges", str(edges)]
    for name in ("sg_nodes", "sssp_nodes", "sssp_edges", "memory_limit", "threads"):
        if getattr(args, name):
            command += [f"--{name.replace('_', '-')}", str(getattr(args, name))]
    if args.shuffle_ids:
        command.append("--shuffle-ids")
    done = subprocess.run(command, env=env, preexec_fn=limit, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if lines:
        return json.loads(lines[-1])
    tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
    return {"error": f"exit {done.returncode}: {tail[:120]}"}


def run_capped(args, edges):
    builds = [("package", None)] + ([("against", args.against)] if args.against else [])
    programs = args.programs or ["same generation"]
    for program in programs:
        for repeat in range(args.repeats):
            order = builds if repeat % 2 == 0 else builds[::-1]
            for label, extension in order:
                cells = []
                for what in MEASURED:
                    if what != "first" and label != builds[0][0]:
                        continue  # DuckDB's own figures do not depend on the build
                    figures = capped(args, edges, program, what, extension)
                    time_text = (f"pass {figures['seconds']:.3f}s" if "seconds" in figures
                                 else f"FAIL {figures.get('error', '?')}")
                    check = ""
                    if what == "first" and "agree" in figures:
                        verdict = {True: "agree", False: "DIFFER"}.get(figures["agree"], figures["agree"])
                        check = f" {figures['rows']:,} rows {verdict} with the CTE"
                        if "error" in figures:
                            check += f" ({figures['error']})"
                    cells.append(f"{what} {time_text}{check} (loaded {figures.get('loaded', '?')} MiB, "
                                 f"peak {figures.get('peak', '?')} MiB, address space {figures.get('address', '?')} MiB)")
                print(f"{program} ({edges:,} edges) {label} #{repeat + 1}: " + "; ".join(cells), flush=True)


def sizes_at(args, edges):
    """The graphs' sizes for a run at `edges` edges."""
    sizes = argparse.Namespace(**vars(args))
    sizes.edges = edges
    scale = edges / 1_000_000
    sizes.sg_nodes = args.sg_nodes or max(1000, int(60_000 * scale ** 0.5))
    sizes.sssp_nodes = args.sssp_nodes or max(1000, int(200_000 * scale))
    sizes.sssp_edges = args.sssp_edges or edges
    return sizes


def run(args, edges):
    for seed, (program, (nodes, frame)) in enumerate(graphs(sizes_at(args, edges)).items()):
        if args.programs and program not in args.programs:
            continue
        rows, (first, cte_first, floor, write, cte_write, engine, delete, cte_delete, again, cte_again,
               reread, kept, duckdb_floor) = measure(program, nodes, frame, args.repeats, seed)
        title = f"{program} ({len(frame):,} edges)"
        print(f"{title:34} {rows:>11,} {first:>8.3f} {cte_first:>8.3f} {first / cte_first:>6.2f} "
              f"{floor:>8.3f} {first / floor:>6.2f} "
              f"{write:>8.3f} {cte_write:>8.3f} {write / cte_write:>6.2f} {engine:>8.3f} {engine / cte_first:>6.2f} "
              f"{delete:>8.3f} {cte_delete:>8.3f} {delete / cte_delete:>6.2f} "
              f"{again:>8.3f} {cte_again:>8.3f} {again / cte_again:>6.2f} {reread:>8.3f} {reread / cte_again:>6.2f} "
              f"{kept:>8.3f} {kept / cte_again:>6.2f} {duckdb_floor:>8.3f} {duckdb_floor / cte_again:>6.2f}",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, nargs="+", default=[100_000, 1_000_000],
                        help="edges of the closure's forest; one run per size")
    parser.add_argument("--sg-nodes", type=int, default=None,
                        help="nodes of the same-generation forest (default: 60,000 at 1M edges)")
    parser.add_argument("--sssp-nodes", type=int, default=None, help="default: 200,000 at 1M edges")
    parser.add_argument("--sssp-edges", type=int, default=None, help="default: --edges")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--programs", nargs="+", default=None,
                        choices=["closure", "same generation", "shortest paths", "bipartiteness"],
                        help="the programs to time (default: all)")
    parser.add_argument("--extension", default=None, help="the extension file to time (default: the package's)")
    parser.add_argument("--address-space", type=float, default=None,
                        help="GB: take each figure in a process of its own with its address space capped there")
    parser.add_argument("--memory-limit", default=None, help="DuckDB's memory_limit after the load, e.g. 1GB")
    parser.add_argument("--threads", type=int, default=None, help="DuckDB's threads after the load")
    parser.add_argument("--against", default=None,
                        help="with --address-space: another extension file measured in the same run")
    parser.add_argument("--shuffle-ids", action="store_true",
                        help="renumber each graph's nodes at random (rows reach the keyed tables scattered)")
    parser.add_argument("--child", nargs=2, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.extension:
        os.environ["SOVRA_EXTENSION_PATH"] = os.path.abspath(args.extension)
    if args.child:
        capped_child(args, args.edges[0], *args.child)
        return
    if args.address_space:
        print(f"load average {os.getloadavg()[0]:.1f}; address space capped at {args.address_space} GB, "
              f"memory_limit {args.memory_limit or 'default'}, threads {args.threads or 'default'}")
        for edges in args.edges:
            run_capped(args, edges)
        print(f"load average {os.getloadavg()[0]:.1f}")
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; seconds, medians of {args.repeats}")
    print(f"{'program':34} {'rows':>11} {'first':>8} {'CTE':>8} {'ratio':>6} {'keyed':>8} {'ratio':>6} "
          f"{'insert':>8} {'CTE':>8} {'ratio':>6} {'engine':>8} {'ratio':>6} {'delete':>8} {'CTE':>8} {'ratio':>6} "
          f"{'again':>8} {'CTE':>8} {'ratio':>6} {'reread':>8} {'ratio':>6} {'kept':>8} {'ratio':>6} {'floor':>8} {'ratio':>6}")
    for edges in args.edges:
        run(args, edges)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
