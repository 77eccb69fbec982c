"""Result columns are named after what the query says, the same in every run.

Values are checked against NetworkX and against hand-written SQL over the
model's tables; names are checked across fresh interpreters.
"""

import os
import subprocess
import sys
import textwrap

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Float, Integer, String

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("a", "c"), ("c", "d")]


def _graph():
    m = kd.Model(":memory:")
    g = Graph(m, directed=True, weighted=False)
    nodes = {x: g.Node.new(id=x) for x in "abcd"}
    m.define(*nodes.values())
    m.define(*[g.Edge.new(nodes[u], nodes[v]) for u, v in EDGES])
    return m, g


NAMES_PROGRAM = """
    import json
    import kelvo_duckdb as kd
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.types import Float
    m = kd.Model(":memory:")
    g = Graph(m, directed=True, weighted=False)
    nodes = {x: g.Node.new(id=x) for x in "abc"}
    m.define(*nodes.values())
    m.define(g.Edge.new(nodes["a"], nodes["b"]), g.Edge.new(nodes["b"], nodes["c"]))
    v = g.Node.ref()
    print(json.dumps([list(g.pagerank().to_df().columns),
                      list(m.where(g.pagerank()(v, s := Float.ref())).select(v.id, s).to_df().columns)]))
"""


def test_pagerank_columns_are_the_same_in_fresh_processes(sovra_extension_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    runs = []
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(NAMES_PROGRAM)], env=env, cwd=ROOT,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout)
    assert runs[0] == runs[1]
    assert runs[0].strip() == '[["id", "pagerank"], ["id", "pagerank"]]'


GRAPH_CASES = [
    # algorithm call, columns of to_df(), NetworkX oracle keyed by the node columns
    (lambda g: g.pagerank(), ["id", "pagerank"], lambda G: nx.pagerank(G)),
    (lambda g: g.indegree(), ["id", "indegree"], lambda G: dict(G.in_degree())),
    (lambda g: g.distance(), ["id", "id_1", "distance"],
     lambda G: {(u, v): float(d) for u, row in nx.all_pairs_shortest_path_length(G) for v, d in row.items()}),
]


@pytest.mark.parametrize("call, columns, oracle", GRAPH_CASES)
def test_algorithm_relations_name_their_value_after_the_algorithm(sovra_extension_path, call, columns, oracle):
    m, g = _graph()
    G = nx.DiGraph(EDGES)
    df = call(g).to_df()
    assert list(df.columns) == columns
    got = {(tuple(r[:-1]) if len(r) > 2 else r[0]): r[-1] for r in df.itertuples(index=False)}
    assert got == pytest.approx(oracle(G))


def test_an_unnamed_variable_bound_by_an_algorithm_takes_its_name(sovra_extension_path):
    m, g = _graph()
    v = g.Node.ref()
    df = m.where(g.pagerank()(v, s := Float.ref())).select(v.id, s).to_df()
    assert list(df.columns) == ["id", "pagerank"]
    assert dict(df.itertuples(index=False)) == pytest.approx(nx.pagerank(nx.DiGraph(EDGES)))
    named = m.where(g.pagerank()(v, s := Float.ref("score"))).select(v.id, s).to_df()
    assert list(named.columns) == ["id", "score"]


def test_unnamed_variables_bound_by_properties_and_relationships(sovra_extension_path):
    m = kd.Model(":memory:")
    P = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{P} has {Integer:age}")
    tags = m.Relationship(f"{P} is tagged {String:tag}")
    m.define(P.new(id=1, age=30), P.new(id=2, age=40))
    m.define(tags(P.lookup(id=1), "x"), tags(P.lookup(id=2), "y"))
    p = P.ref()
    cases = [
        (m.where(p.age(a := Integer.ref())).select(p.id, a), ["id", "age"], 'SELECT id, age FROM person'),
        (m.where(tags(p, t := String.ref())).select(p.id, t), ["id", "tag"], None),
        (m.where(p.age(a := Integer.ref()), p.age(b := Integer.ref())).select(p.id, a, b),
         ["id", "age", "age_2"], 'SELECT id, age, age FROM person'),
    ]
    for query, columns, sql in cases:
        df = query.to_df()
        assert list(df.columns) == columns
        if sql is not None:
            assert sorted(df.itertuples(index=False, name=None)) == sorted(m.con.execute(sql).fetchall())
        assert list(query.to_df().columns) == columns  # the second run of the same query too
