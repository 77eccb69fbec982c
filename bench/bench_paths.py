"""Regular path queries against DuckDB's recursive CTE (run by hand, not a test).

    python bench/bench_paths.py [edges=1000000] [sources=1000]

Builds a graph of `edges` edges (blocks of 100 nodes, 10 random out-edges per
node inside its block, so every source reaches a bounded neighbourhood), then
answers ANY_SHORTEST (one shortest path per reachable pair) and REACHABLE from
`sources` start nodes twice: with sovra_rpq_walk and with a recursive CTE
computing the same pairs and shortest lengths. Both answers are compared before
the timings and their ratio are printed."""

import sys
import time

import duckdb

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension")


def main():
    n_edges = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_sources = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + DEFAULT.replace("'", "''") + "'")
    nodes = n_edges // 10
    con.execute("SELECT setseed(0.42)")
    con.execute(
        f"CREATE TABLE edges AS SELECT DISTINCT n AS src, (n // 100) * 100 + CAST(floor(random() * 100) AS BIGINT) "
        f"AS dst FROM range({nodes}) r(n), range(10) k(j)"
    )
    con.execute(f"CREATE TABLE sources AS SELECT CAST(n * {max(nodes // n_sources, 1)} AS BIGINT) AS id "
                f"FROM range({n_sources}) r(n)")
    print("edges", con.execute("SELECT count(*) FROM edges").fetchone()[0], "sources", n_sources)

    edges_sql = "SELECT src, dst, ''e'' FROM edges"
    results = {}
    for selector in ("ANY_SHORTEST", "REACHABLE"):
        t0 = time.perf_counter()
        rows = con.execute(
            f"SELECT src, dst, length FROM sovra_rpq_walk('(`e`)+', '{edges_sql}', '{selector}', 0, 'WALK', "
            "[]::VARCHAR[], sources_query := 'SELECT id FROM sources')"
        ).fetchall()
        results[selector] = (time.perf_counter() - t0, {(int(a), int(b)): n for a, b, n in rows})

    t0 = time.perf_counter()
    cte = con.execute(
        """
        WITH RECURSIVE r(src, dst, d) AS (
            SELECT s.id, e.dst, 1 FROM sources s JOIN edges e ON e.src = s.id
            UNION
            SELECT r.src, e.dst, r.d + 1 FROM r JOIN edges e ON e.src = r.dst WHERE r.d < 12
        )
        SELECT src, dst, min(d) FROM r GROUP BY src, dst
        """
    ).fetchall()
    cte_time = time.perf_counter() - t0
    cte_answer = {(a, b): d for a, b, d in cte}

    for selector, (seconds, answer) in results.items():
        agree = answer == cte_answer if selector == "ANY_SHORTEST" else set(answer) == set(cte_answer)
        print(f"{selector:13s} walker {seconds:8.3f}s  recursive CTE {cte_time:8.3f}s  "
              f"ratio CTE/walker {cte_time / seconds:6.2f}  pairs {len(answer)}  agree {agree}")
    all_shortest_with_a_range(con)


def all_shortest_breadth_first(edges, low, high):
    """Every shortest walk of low..high edges (low >= 1) between every pair, in Python: a breadth-first search
    over the states (node, edges walked, counted up to ``low``) from each source, each state kept at the first
    level that reaches it with its predecessors from the level before; a pair's distance is the level of its
    (target, low) state, and its walks are read back through the predecessors (every prefix of a shortest walk
    is a shortest walk to its state). Its work grows with the states and the answer, not with every walk."""
    out = {}
    for a, b in edges:
        out.setdefault(a, []).append(b)
    paths = []
    for source in sorted(out):
        preds = {(source, 0): ()}
        level = [(source, 0)]
        for hops in range(1, high + 1):
            reached = {}
            for state in level:
                for b in out.get(state[0], ()):
                    nxt = (b, min(state[1] + 1, low))
                    if nxt not in preds:
                        reached.setdefault(nxt, []).append(state)
            preds.update(reached)
            level = list(reached)
            if not level:
                break

        def walks(state):
            if not preds[state]:
                return [(state[0],)]
            return [w + (state[0],) for p in preds[state] for w in walks(p)]

        for state in preds:
            if state[1] == low:
                paths.extend(walks(state))
    return sorted(paths)


def all_shortest_with_a_range(con, n=10):
    """ALL_SHORTEST over (e){2,8} on a complete graph of n nodes, from every node: each pair's shortest
    matches are its 2-hop walks, which a breadth-first product that prunes by distance finds without
    walking the longer ones. The reference lists the 2-hop walks in Python."""
    con.execute(f"CREATE OR REPLACE TABLE complete AS SELECT a.i AS src, b.i AS dst FROM range({n}) a(i), "
                f"range({n}) b(i) WHERE a.i <> b.i")
    t0 = time.perf_counter()
    rows = con.execute(
        "SELECT nodes FROM sovra_rpq_walk('(`e`){2,8}', 'SELECT src, dst, ''e'' FROM complete', 'ALL_SHORTEST', 0, "
        "'WALK', []::VARCHAR[], start_table := 'complete', start_key := 'src')").fetchall()
    walker = time.perf_counter() - t0
    t0 = time.perf_counter()
    reference = sorted((a, b, c) for a in range(n) for b in range(n) for c in range(n) if a != b and b != c)
    brute = time.perf_counter() - t0
    edges = con.execute("SELECT src, dst FROM complete").fetchall()
    t0 = time.perf_counter()
    bfs = all_shortest_breadth_first(edges, 2, 8)
    breadth = time.perf_counter() - t0
    got = sorted(tuple(int(v) for v in nodes) for (nodes,) in rows)
    print(f"ALL_SHORTEST (e){{2,8}} on K{n}: walker {walker:8.3f}s  breadth-first reference {breadth:8.3f}s  "
          f"ratio walker/breadth-first {walker / breadth:6.2f}  paths {len(got)}  "
          f"agree {got == reference and bfs == reference}  (2-hop listing {brute:.4f}s)")
    # The same question as a user asks it: the model, rpq(...).paths(), to_df().
    import pandas as pd

    sys.path.insert(0, ROOT)
    from kelvo_duckdb import Integer, Model, rpq
    from kelvo_duckdb.rpq import Selector

    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} to {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(n)})).id))
    pairs = m.data(pd.DataFrame([(a, b) for a in range(n) for b in range(n) if a != b], columns=["s", "t"]))
    m.define(Node.to(Node.lookup(id=pairs.s), Node.lookup(id=pairs.t)))
    t0 = time.perf_counter()
    r = m.rpq(Node, rpq.repeat(Node.to, 2, 8), selector=Selector.ALL_SHORTEST).paths()
    df = m.select(r.nodes).to_df()
    road = time.perf_counter() - t0
    mine = sorted(tuple(int(v) for v in nodes) for nodes in df.nodes)
    print(f"  through the language (to_df): {road:8.3f}s  paths {len(mine)}  agree {mine == reference}")


if __name__ == "__main__":
    main()
