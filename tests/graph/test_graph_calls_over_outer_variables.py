"""Graph calls inside an embedded query whose arguments name a variable of the enclosing query: the call's
rows are those of each outer row (its node, or the value bound to it), against NetworkX."""

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

REGION = {"a": "north", "b": "north", "c": "south", "d": "south", "e": "east", "f": "east"}
ROADS = [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d"), ("d", "a"), ("f", "e"), ("b", "d")]


@pytest.fixture(scope="module")
def world():
    m = kd.Model(":memory:")
    City = m.Concept("City", identify_by={"code": String})
    City.region = m.Property(f"{City} lies in {String:region}")
    Port = m.Concept("Port", identify_by={"name": String})
    g = Graph(m, directed=True, weighted=False, node_concept=City)
    made = {code: City.new(code=code, region=region) for code, region in REGION.items()}
    m.define(*made.values(), Port.new(name="p1"))
    m.define(*[g.Edge.new(made[u], made[v]) for u, v in ROADS])
    G = nx.DiGraph()
    G.add_nodes_from(REGION)
    G.add_edges_from(ROADS)
    return m, City, Port, g, G


def _queries(m, City, g):
    x, y, k, j = City.ref("x"), City.ref("y"), Integer.ref("k"), Integer.ref("j")
    return {
        # Aggregates over an embedded query, selected beside the outer row.
        "count of the outer node's neighbours": (
            m.select(x.code, agg.count(m.where(g.outneighbor()(x, y)).select(y)).alias("n")),
            lambda G: {(c, len(set(G.successors(c)))) for c in G}),
        "sum of the call's value at the outer node": (
            m.select(x.code, agg.sum(m.where(g.indegree()(x, k)).select(k)).alias("n")),
            lambda G: {(c, G.in_degree(c)) for c in G}),
        "max over neighbours filtered by their own property": (
            m.select(x.code, agg.max(m.where(g.outneighbor()(x, y), y.region == "south").select(y.code)).alias("n")),
            lambda G: {(c, max((s for s in G.successors(c) if REGION[s] == "south"), default=None)) for c in G}),
        "one value selected": (
            m.select(x.code, m.where(g.outdegree()(x, k)).select(k)),
            lambda G: {(c, G.out_degree(c)) for c in G}),
        # The outer node at the call's second node column.
        "isin: reached from a northern city": (
            m.select(x.code).where(x.code.isin(m.where(g.outneighbor()(y, x), y.region == "north").select(x.code))),
            lambda G: {(c,) for c in G if any(REGION[p] == "north" for p in G.predecessors(c))}),
        "not_in: reached from no northern city": (
            m.select(x.code).where(x.code.not_in(m.where(g.outneighbor()(y, x), y.region == "north").select(x.code))),
            lambda G: {(c,) for c in G if not any(REGION[p] == "north" for p in G.predecessors(c))}),
        # The outer node as the call's node set, the count compared in a filter.
        "a node set of the outer query": (
            m.select(x.code).where(agg.count(m.where(g.reachable(from_=x)(x, y)).select(y)) >= 4),
            lambda G: {(c,) for c in G if len(nx.descendants(G, c)) + 1 >= 4}),
        "of= the outer node": (
            m.select(x.code, agg.sum(m.where(g.outdegree(of=x)(x, k)).select(k)).alias("n")),
            lambda G: {(c, G.out_degree(c)) for c in G}),
        # A value the enclosing query's own call bound, compared inside.
        "a value bound by the enclosing call": (
            m.select(x.code, k, agg.count(m.where(g.indegree()(y, k)).select(y)).alias("n")).where(
                g.outdegree()(x, k)),
            lambda G: {(c, G.out_degree(c), sum(1 for o in G if G.in_degree(o) == G.out_degree(c))) for c in G}),
        # A value only the calls name: the enclosing call binds it, the embedded one compares with it.
        "a value named by the enclosing call alone": (
            m.select(x.code, agg.count(m.where(g.indegree()(y, k)).select(y)).alias("n")).where(g.outdegree()(x, k)),
            lambda G: {(c, sum(1 for o in G if G.in_degree(o) == G.out_degree(c))) for c in G}),
        # A value only the embedded call names is the embedded query's own: every node has its degree.
        "a value named by the embedded call alone": (
            m.select(x.code, agg.count(m.where(g.outdegree()(y, j), y.region == x.region).select(y)).alias("n")),
            lambda G: {(c, sum(1 for o in G if REGION[o] == REGION[c])) for c in G}),
        "exists over a value named by the embedded call alone": (
            m.select(x.code).where(agg.exists(m.where(g.outdegree()(y, j), g.outneighbor()(x, y)).select(y))),
            lambda G: {(c,) for c in G if G.out_degree(c)}),
    }


CASES = [
    "count of the outer node's neighbours", "sum of the call's value at the outer node",
    "max over neighbours filtered by their own property", "one value selected", "isin: reached from a northern city",
    "not_in: reached from no northern city", "a node set of the outer query", "of= the outer node",
    "a value bound by the enclosing call", "a value named by the enclosing call alone",
    "a value named by the embedded call alone", "exists over a value named by the embedded call alone",
]


def _rows(df):
    return {tuple(None if v is None or v != v else (int(v) if isinstance(v, float) else v) for v in row)
            for row in df.itertuples(index=False, name=None)}


@pytest.mark.parametrize("shape", CASES)
def test_a_call_reads_the_outer_row(world, shape):
    m, City, _, g, G = world
    query, oracle = _queries(m, City, g)[shape]
    expected = oracle(G)
    assert _rows(query.to_df()) == expected
    assert len(query.to_df()) == len(expected)  # one row per city (or per city kept)


def test_answers_follow_a_write_through_the_connection(world):
    m, City, _, g, G = world
    x, y = City.ref("x"), City.ref("y")
    query = m.select(x.code, agg.count(m.where(g.outneighbor()(x, y)).select(y)).alias("n"))
    assert _rows(query.to_df()) == {(c, len(set(G.successors(c)))) for c in G}
    edge = "written-through-the-connection"
    m.con.execute(f"INSERT INTO edge (id) VALUES ('{edge}')")
    m.con.execute(f"INSERT INTO rel_edge_src_city VALUES ('{edge}', 'e')")
    m.con.execute(f"INSERT INTO rel_edge_dst_city VALUES ('{edge}', 'a')")
    try:
        H = G.copy()
        H.add_edge("e", "a")
        assert _rows(query.to_df()) == {(c, len(set(H.successors(c)))) for c in H}
    finally:
        m.con.execute(f"DELETE FROM rel_edge_src_city WHERE source_id = '{edge}'")
        m.con.execute(f"DELETE FROM rel_edge_dst_city WHERE source_id = '{edge}'")
        m.con.execute(f"DELETE FROM edge WHERE id = '{edge}'")


def test_outer_variables_the_call_cannot_take_are_refused_by_name(world):
    m, City, Port, g, _ = world
    x, y, p = City.ref("x"), City.ref("y"), Port.ref("p")
    with pytest.raises(Exception, match=r'the argument 1 \("p"\) of the graph call "outneighbor" ranges over '
                                         r'"Port", not over the graph\'s nodes "City"'):
        m.select(p.name, agg.count(m.where(g.outneighbor()(p, y)).select(y))).to_df()
    with pytest.raises(Exception, match=r'the argument 2 \("x"\) of the graph call "outdegree" receives the value '
                                         r'column "node_outdegree"; pass a value variable there, not an entity'):
        m.select(x.code, agg.count(m.where(g.outdegree()(y, x)).select(y))).to_df()
    # Nothing else broke: the next query answers.
    assert len(m.select(x.code).to_df()) == len(REGION)


@pytest.mark.parametrize("build, names, oracle", [
    pytest.param(lambda m, City, g, x: m.where(g.pagerank()(x, kd.Float.ref())).select(agg.count(x)),
                 ["count(City.code)"], lambda G: {(len(G),)}, id="count-of-the-nodes-a-call-binds"),
    pytest.param(lambda m, City, g, x: m.where(g.outdegree()(x, k := Integer.ref())).select(k, agg.count(x).per(k)),
                 ["outdegree", "count(City.code)"],
                 lambda G: {(d, sum(1 for c in G if G.out_degree(c) == d)) for d in {G.out_degree(c) for c in G}},
                 id="count-per-a-value-the-call-binds"),
    pytest.param(lambda m, City, g, x: m.where(g.indegree()(x, k := Integer.ref()), k >= 2).select(agg.max(x)),
                 ["max(City.code)"], lambda G: {(max(c for c in G if G.in_degree(c) >= 2),)},
                 id="max-of-the-nodes-of-a-condition"),
    pytest.param(lambda m, City, g, x: m.where(x.region == "north").select(agg.count(x)),
                 ["count(City.code)"], lambda G: {(sum(1 for r in REGION.values() if r == "north"),)},
                 id="the-same-count-without-a-graph-call"),
])
def test_an_aggregate_of_the_nodes_a_call_binds_is_named_after_the_node(world, build, names, oracle):
    """An aggregate of a variable the call alone binds reads the call's node column, and is named as the
    same aggregate over the concept's own rows: count(City.code)."""
    m, City, _, g, G = world
    got = build(m, City, g, City.ref()).to_df()
    assert list(got.columns) == names
    assert _rows(got) == oracle(G)
