"""A rule whose body calls a graph algorithm is refused at define(), by name, and alone: the rules defined
after it derive, a write through the connection is read by the next query, and the queries answer as hand SQL."""

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

ROADS = [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d"), ("d", "a"), ("f", "e")]


@pytest.fixture
def world():
    m = kd.Model(":memory:")
    City = m.Concept("City", identify_by={"code": String})
    m.Property(f"{City} has {Float:rank}")
    m.Property(f"{City} has {Integer:size}")
    m.Property(f"{City} is big {Integer:big}")
    g = Graph(m, directed=True, weighted=False, node_concept=City)
    made = {code: City.new(code=code, size=10 * i) for i, code in enumerate("abcdef")}
    m.define(*made.values())
    m.define(*[g.Edge.new(made[u], made[v]) for u, v in ROADS])
    yield m, City, g
    m.con.close()


def _rank_of_pagerank(m, City, g):
    x, s = City.ref(), Float.ref()
    m.where(g.pagerank()(x, s)).define(x.rank(s))


def _rank_where_indegree(m, City, g):
    x, k = City.ref(), Integer.ref()
    m.where(g.indegree()(x, k), k >= 1).define(x.rank(1.0))


def _rank_where_a_neighbour_exists(m, City, g):
    x, y = City.ref(), City.ref()
    m.where(x.size > 0, agg.exists(m.where(g.outneighbor()(x, y)).select(y))).define(x.rank(2.0))


def _rank_of_a_count_of_neighbours(m, City, g):
    x, y = City.ref(), City.ref()
    m.where(x.size > 0).define(x.rank(agg.count(m.where(g.outneighbor()(x, y)).select(y))))


@pytest.mark.parametrize("bad_rule, algo", [
    pytest.param(_rank_of_pagerank, "pagerank", id="a-value-bound-by-the-call"),
    pytest.param(_rank_where_indegree, "indegree", id="the-call-beside-a-condition"),
    pytest.param(_rank_where_a_neighbour_exists, "outneighbor", id="the-call-in-an-embedded-query-of-the-body"),
    pytest.param(_rank_of_a_count_of_neighbours, "outneighbor", id="the-call-in-an-embedded-query-of-the-head"),
])
def test_a_rule_calling_a_graph_algorithm_is_refused_alone(world, bad_rule, algo):
    m, City, g = world
    rules_before = len(m.datalog_rules)
    with pytest.raises(ValueError) as refused:
        bad_rule(m, City, g)
    message = str(refused.value)
    assert message.startswith("where(...).define(...): the rule's body calls the graph algorithm " + algo + "(...)")
    assert "Nothing was defined" in message and "m.where(g." + algo + "()(v, x), ...).select(v, x).to_df()" in message
    assert len(m.datalog_rules) == rules_before

    # A good rule after it derives; a write through the connection is read by the next query.
    x = City.ref()
    m.where(x.size >= 30).define(x.big(1))
    m.con.execute("UPDATE city SET size = 35 WHERE code = 'a'")
    got = m.where(x.big == 1).select(x.code, x.size).to_df()
    want = m.con.execute("SELECT code, size FROM city WHERE size >= 30").fetchall()
    assert sorted(map(tuple, got.values.tolist())) == sorted(want)
    assert m.con.execute("SELECT count(*) FROM city WHERE rank IS NOT NULL").fetchone() == (0,)

    # The graph call answers in a query, as the message says to write it.
    s = Float.ref()
    ranks = dict(m.where(g.pagerank()(x, s)).select(x.code, s).to_df().values.tolist())
    G = nx.DiGraph(ROADS)
    assert ranks.keys() == set(G) and all(abs(ranks[c] - r) < 1e-6 for c, r in nx.pagerank(G).items())


# A requirement over a graph call's rows is checked against the graph as it stands: its violations are the nodes
# whose value breaks it, with the value, after a write through the connection and one from a cursor of the raw
# connection (outside the wrapper) alike. (the requirement; NetworkX's violating {node: value} of a graph)
REQUIRED = [
    pytest.param(lambda m, City, g: (lambda v, s: m.where(g.pagerank()(v, s)).require(s < 0.25, name="r"))(
                     City.ref(), Float.ref()),
                 lambda G, size: {n: r for n, r in nx.pagerank(G).items() if not r < 0.25}, id="pagerank-under-a-bound"),
    pytest.param(lambda m, City, g: (lambda v, k: m.where(g.indegree()(v, k)).require(k <= 1, name="r"))(
                     City.ref(), Integer.ref()),
                 lambda G, size: {n: k for n, k in G.in_degree() if not k <= 1}, id="indegree-at-most-one"),
    pytest.param(lambda m, City, g: (lambda v, k: m.where(g.outdegree()(v, k), v.size < 30).require(
                     ~(k >= 2), name="r"))(City.ref(), Integer.ref()),
                 lambda G, size: {n: k for n, k in G.out_degree() if size[n] < 30 and k >= 2},
                 id="outdegree-negated-beside-a-property"),
]


def _graph_as_stored(m):
    cursor = m.con.raw_connection.cursor()
    size = dict(cursor.execute("SELECT code, size FROM city").fetchall())
    edges = cursor.execute('SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_city s ON s.source_id = e.id '
                           'JOIN rel_edge_dst_city d ON d.source_id = e.id').fetchall()
    cursor.close()
    G = nx.DiGraph()
    G.add_nodes_from(size)
    G.add_edges_from(edges)
    return G, size


@pytest.mark.parametrize("require, violating", REQUIRED)
def test_a_requirement_over_a_graph_call_is_checked_against_the_graph(world, require, violating):
    from kelvo_duckdb.model_requirements import RequirementViolation

    m, City, g = world
    require(m, City, g)
    writes = [None, lambda: m.con.execute("INSERT INTO city (code, size) VALUES ('z', 5)"),
              lambda: m.con.raw_connection.cursor().execute("DELETE FROM rel_edge_dst_city WHERE target_id = 'c'"),
              lambda: m.con.execute("UPDATE city SET size = 0 WHERE code IN ('a', 'c', 'd')"),
              lambda: m.con.raw_connection.cursor().execute("UPDATE rel_edge_dst_city SET target_id = 'b' WHERE target_id = 'a'")]
    for write in writes:
        if write is not None:
            write()
        want = violating(*_graph_as_stored(m))
        if not want:
            assert m.check_requirements() is None
            continue
        with pytest.raises(RequirementViolation) as err:
            m.check_requirements()
        shown = err.value.violations  # the rows' columns: the city's beside the call's node and its value last
        got = dict(zip(shown["node"], shown.iloc[:, -1]))
        assert err.value.count == len(want) and got.keys() == want.keys()
        assert all(abs(got[n] - want[n]) < 1e-6 for n in want)
