"""The rule engine against DuckDB's own recursive CTE, on generated graphs.

    python bench/bench_rules.py [--edges 100000 1000000] [--repeats 3] [--extension PATH]

Three recursive programs, each evaluated by the extension's rule engine
(``sovra_evaluate_datalog_rules()``, rows written back into the head table)
and by a hand-written ``WITH RECURSIVE`` statement materialised into a table
(``CREATE OR REPLACE TABLE ... AS``), in the same connection, on the same data:

- transitive closure of a forest of small random trees with ``--edges`` edges;
- same generation on a forest of random trees (``--sg-nodes`` nodes);
- single-source shortest paths (tropical semiring) on a random graph with
  ``--sssp-edges`` weighted edges (the CTE uses ``USING KEY`` to keep one row per node).

The answers of both sides are compared as multisets (a row the engine writes
twice counts twice). Each figure is the median of ``--repeats`` runs, the two
sides interleaved; the ratio is engine / CTE (below 1 means the engine is
faster). Every size of ``--edges`` is one run; the other two programs scale
with it (see ``--sg-nodes``, ``--sssp-nodes``, ``--sssp-edges``).
``--extension`` times another build of the extension (an older one, say).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.compiler.ast_serializer import escape  # noqa: E402

EXTENSION = os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension")
TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"


def rule(name, head, sources, filters, semiring=""):
    where = filters[0]
    for item in filters[1:]:
        where = f"[3,%26,,{where}{item}]"
    variables = "".join(f"[0,{alias},Node]" if concept is None else f"[0,{alias},{concept}]"
                        for alias, concept in sources)
    return f"[22,{escape(name)},,{head}[9,,,[10,,,][11,,,{where}][12,,,][13,,,{variables}][15,,,]]{semiring}]"


def call(rel, src, tgt):
    return f"[14,{rel},{src},[5,,{tgt}]]"


CLOSURE = [
    rule("tc base", call("reaches", "x", "y"), [("x", None), ("y", None)], [call("edge", "x", "y")]),
    rule("tc step", call("reaches", "x", "z"), [("x", None), ("y", None), ("z", None)],
         [call("edge", "x", "y"), call("reaches", "y", "z")]),
]
CLOSURE_CTE = """CREATE OR REPLACE TABLE cte_result AS
    WITH RECURSIVE tc(s, t) AS (SELECT src, tgt FROM edge
        UNION SELECT tc.s, e.tgt FROM tc JOIN edge e ON e.src = tc.t)
    SELECT s, t FROM tc"""

SAME_GENERATION = [
    rule("sg base", call("same_gen", "x", "y"), [("x", None), ("y", None), ("p", None)],
         [call("child_of", "x", "p"), call("child_of", "y", "p")]),
    rule("sg step", call("same_gen", "x", "y"), [("x", None), ("y", None), ("a", None), ("b", None)],
         [call("child_of", "x", "a"), call("child_of", "y", "b"), call("same_gen", "a", "b")]),
]
SAME_GENERATION_CTE = """CREATE OR REPLACE TABLE cte_result AS
    WITH RECURSIVE sg(x, y) AS (
        SELECT a.src, b.src FROM child_of a JOIN child_of b ON a.tgt = b.tgt
        UNION SELECT a.src, b.src FROM sg JOIN child_of a ON a.tgt = sg.x JOIN child_of b ON b.tgt = sg.y)
    SELECT x, y FROM sg"""

SSSP = [
    rule("sssp base", "[2,%3D,,[1,dist,n][5,,0.0]]", [("n", None)], ["[2,%3D,,[1,id,n][5,,0]]"], TROPICAL),
    rule("sssp step", "[2,%3D,,[1,dist,n][6,min,,[2,%2B,,[1,dist,m][0,w,Primitive]]]]",
         [("n", None), ("m", None), ("w", "Primitive")], ["[27,road,m,[5,,n][0,w,Primitive]]"], TROPICAL),
]
SSSP_CTE = """CREATE OR REPLACE TABLE cte_result AS
    WITH RECURSIVE d(node, cost) USING KEY (node) AS (
        SELECT CAST(0 AS BIGINT), CAST(0.0 AS DOUBLE)
        UNION SELECT r.tgt, min(d.cost + r.w) FROM d JOIN road r ON r.src = d.node
              LEFT JOIN recurring.d AS best ON best.node = r.tgt
              WHERE best.cost IS NULL OR d.cost + r.w < best.cost GROUP BY r.tgt)
    SELECT node, cost FROM d"""


def random_forest(nodes, tree_size, rng):
    """(parent, child) pairs: trees of `tree_size` nodes, each child under an earlier node of its tree."""
    ids = np.arange(nodes, dtype=np.int64)
    offset = ids % tree_size
    keep = offset > 0
    child = ids[keep]
    parent = child - offset[keep] + (rng.random(child.size) * offset[keep]).astype(np.int64)
    return pd.DataFrame({"src": parent, "tgt": child})


def connect(extension=EXTENSION):
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + extension.replace("'", "''") + "'")
    return con


CATALOG = [
    ("SELECT sovra_register_concept(?, ?, ?, ?)", ["Node", "node", "id", ""]),
    ("SELECT sovra_register_property(?, ?, ?)", ["Node", "id", "id"]),
    ("SELECT sovra_register_property(?, ?, ?)", ["Node", "dist", "dist"]),
    ("SELECT sovra_register_relationship(?, ?, ?, ?)", ["Node", "edge", "Node", "JT:edge:src:tgt"]),
    ("SELECT sovra_register_relationship(?, ?, ?, ?)", ["Node", "reaches", "Node", "JT:reaches:src:tgt"]),
    ("SELECT sovra_register_relationship(?, ?, ?, ?)", ["Node", "child_of", "Node", "JT:child_of:src:tgt"]),
    ("SELECT sovra_register_relationship(?, ?, ?, ?)", ["Node", "same_gen", "Node", "JT:same_gen:src:tgt"]),
    ("SELECT sovra_register_relationship(?, ?, ?, ?)", ["Node", "road", "Node", "JT:road:src:tgt#w"]),
]
BRIDGES = ["edge", "reaches", "child_of", "same_gen", "road"]


def setup(con, args):
    """Tables shaped as a model declares them: bridge ends NOT NULL, with foreign keys to the nodes."""
    rng = np.random.default_rng(7)
    tree_size = 11
    closure_nodes = args.edges * tree_size // (tree_size - 1)
    edges = random_forest(closure_nodes, tree_size, rng)  # noqa: F841 (read by DuckDB)
    sg = random_forest(args.sg_nodes, 60, rng).rename(columns={"src": "tgt", "tgt": "src"})  # noqa: F841
    roads = pd.DataFrame({  # noqa: F841
        "src": rng.integers(0, args.sssp_nodes, args.sssp_edges),
        "tgt": rng.integers(0, args.sssp_nodes, args.sssp_edges),
        "w": rng.integers(1, 20, args.sssp_edges).astype(np.float64),
    })
    nodes = max(closure_nodes, args.sg_nodes, args.sssp_nodes)
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE)")
    con.execute(f"INSERT INTO node SELECT range, NULL FROM range({nodes})")
    for table in BRIDGES:
        extra = ", w DOUBLE" if table == "road" else ""
        con.execute(f"CREATE TABLE {table} (src BIGINT NOT NULL, tgt BIGINT NOT NULL{extra})")
    con.execute("INSERT INTO edge SELECT * FROM edges")
    con.execute("INSERT INTO child_of BY NAME SELECT * FROM sg")
    con.execute("INSERT INTO road BY NAME SELECT * FROM roads")
    register_catalog(con)
    for table in BRIDGES:
        for column in ("src", "tgt"):
            con.execute("SELECT sovra_register_fk(?, ?, ?, ?)", [table, column, "node", "id"]).fetchall()
    return {"edge": closure_nodes - closure_nodes // tree_size, "child_of": len(sg), "road": len(roads)}


def register_catalog(con):
    for statement, params in CATALOG:
        con.execute(statement, params).fetchall()


def register(con, rules):
    """A fresh rule catalog holding only `rules` (the foreign keys survive the clear)."""
    con.execute("SELECT sovra_clear_catalog()").fetchall()
    register_catalog(con)
    for idx, text in enumerate(rules):
        con.execute("SELECT sovra_register_datalog_rule(?, ?)", [f"rule_{idx}", text]).fetchall()


def timed(con, statement):
    start = time.perf_counter()
    con.execute(statement).fetchall()
    return time.perf_counter() - start


def multiset_difference(con, left, right):
    """Rows of `left` missing from `right` and the other way round, duplicates counted."""
    return con.execute(f"SELECT (SELECT count(*) FROM (({left}) EXCEPT ALL ({right}))), "
                       f"(SELECT count(*) FROM (({right}) EXCEPT ALL ({left})))").fetchone()


def run(args, edges):
    sizes_args = argparse.Namespace(**vars(args))
    sizes_args.edges = edges
    scale = edges / 1_000_000
    sizes_args.sg_nodes = args.sg_nodes or max(1000, int(60_000 * scale ** 0.5))
    sizes_args.sssp_nodes = args.sssp_nodes or max(1000, int(200_000 * scale))
    sizes_args.sssp_edges = args.sssp_edges or edges
    con = connect(args.extension)
    sizes = setup(con, sizes_args)
    programs = [
        (f"transitive closure ({sizes['edge']:,} edges)", CLOSURE, CLOSURE_CTE,
         "SELECT src, tgt FROM reaches", "SELECT s, t FROM cte_result"),
        (f"same generation ({sizes['child_of']:,} edges)", SAME_GENERATION, SAME_GENERATION_CTE,
         "SELECT src, tgt FROM same_gen", "SELECT x, y FROM cte_result"),
        (f"single-source shortest paths ({sizes['road']:,} edges)", SSSP, SSSP_CTE,
         "SELECT id, dist FROM node WHERE dist IS NOT NULL", "SELECT node, cost FROM cte_result"),
    ]
    for title, rules, cte, engine_rows, cte_rows in programs:
        register(con, rules)
        engine_times, cte_times = [], []
        for _ in range(args.repeats):
            engine_times.append(timed(con, "SELECT sovra_evaluate_datalog_rules()"))
            cte_times.append(timed(con, cte))
        diff = multiset_difference(con, engine_rows, cte_rows)
        count = con.execute(f"SELECT count(*) FROM ({cte_rows})").fetchone()[0]
        if any(diff):
            raise SystemExit(f"{title}: the engine and the CTE disagree (rows only one side has: {diff})")
        engine, recursive = statistics.median(engine_times), statistics.median(cte_times)
        print(f"{title:48} {count:>11,} {engine:>9.3f} {recursive:>9.3f} {engine / recursive:>7.2f}", flush=True)
    con.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, nargs="+", default=[100_000, 1_000_000],
                        help="edges of the closure's forest; one run per size")
    parser.add_argument("--sg-nodes", type=int, default=None,
                        help="nodes of the same-generation forest (default: 60,000 at 1M edges)")
    parser.add_argument("--sssp-nodes", type=int, default=None, help="default: 200,000 at 1M edges")
    parser.add_argument("--sssp-edges", type=int, default=None, help="default: --edges")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--extension", default=EXTENSION, help="the extension file to time")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'program':48} {'rows':>11} {'engine s':>9} {'CTE s':>9} {'ratio':>7}")
    for edges in args.edges:
        run(args, edges)


if __name__ == "__main__":
    main()
