"""Graph algorithms answered through queries, against a plain-Python oracle on small graphs.

The oracle follows the conventions of docs/graph.md: a directed degree is in + out, an undirected one
counts each incident edge once (a self loop once); every node reaches itself at distance 0; triangles,
clustering and the neighbourhood similarities read the simple undirected view (no direction, no self
loops, no parallel edges); similarities have rows for distinct pairs with a non-zero score.
"""

import heapq
import itertools
import math
import random

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String


def _graph_case(seed, directed, weighted, n=7, m=12):
    rng = random.Random(seed)
    nodes = ["n" + str(i) for i in range(n)]
    edges = []
    for _ in range(m):
        u, v = rng.choice(nodes), rng.choice(nodes)
        edges.append((u, v, rng.choice([0.5, 1.0, 2.0, 3.0]) if weighted else 1.0))
    edges.append(edges[0])                       # a parallel edge
    edges.append((nodes[1], nodes[1], 1.5 if weighted else 1.0))  # a self loop
    return nodes, edges


class Oracle:
    def __init__(self, nodes, edges, directed, weighted):
        self.nodes, self.edges, self.directed, self.weighted = nodes, edges, directed, weighted
        self.out = {x: [] for x in nodes}
        self.inc = {x: [] for x in nodes}
        for u, v, w in edges:
            if directed:
                self.out[u].append((v, w))
                self.inc[v].append((u, w))
            else:
                self.out[u].append((v, w))
                if u != v:
                    self.out[v].append((u, w))
        if not directed:
            self.inc = self.out
        self.adj = {x: set() for x in nodes}
        for u, v, _ in edges:
            self.adj[u].add(v)
            self.adj[v].add(u)

    def degree(self, x):
        return len(self.out[x]) + (len(self.inc[x]) if self.directed else 0)

    def wdegree(self, x):
        return sum(w for _, w in self.out[x]) + (sum(w for _, w in self.inc[x]) if self.directed else 0)

    def shortest(self, start, hops=False):
        dist = {start: 0.0}
        heap = [(0.0, start)]
        while heap:
            d, u = heapq.heappop(heap)
            if d > dist[u]:
                continue
            for v, w in self.out[u]:
                step = w if self.weighted and not hops else 1.0
                if d + step < dist.get(v, float("inf")):
                    dist[v] = d + step
                    heapq.heappush(heap, (d + step, v))
        return dist

    def components(self):
        parent = {x: x for x in self.nodes}

        def find(x):
            while parent[x] != x:
                x = parent[x]
            return x

        for u, v, _ in self.edges:
            parent[find(u)] = find(v)
        groups = {}
        for x in self.nodes:
            groups.setdefault(find(x), set()).add(x)
        return {frozenset(g) for g in groups.values()}

    def acyclic(self):
        if not self.directed:
            return len(self.edges) == len(self.nodes) - len(self.components())
        state = {}

        def visit(u):
            state[u] = 1
            for v, _ in self.out[u]:
                if state.get(v) == 1 or (v not in state and not visit(v)):
                    return False
            state[u] = 2
            return True

        return all(visit(x) for x in self.nodes if x not in state)

    def simple(self, x):
        return self.adj[x] - {x}

    def triangles(self):
        return [t for t in itertools.combinations(sorted(self.nodes), 3)
                if t[1] in self.simple(t[0]) and t[2] in self.simple(t[0]) and t[2] in self.simple(t[1])]

    def clustering(self, x):
        d = len(self.simple(x))
        t = sum(1 for tri in self.triangles() if x in tri)
        return 0.0 if d < 2 else 2.0 * t / (d * (d - 1))

    def iterate(self, algo, alpha=0.85, tol=1e-06, max_iter=200):
        """PageRank or eigenvector centrality by plain power iteration; None when it does not converge."""
        nodes, n = self.nodes, len(self.nodes)
        total = {u: sum(w for _, w in self.out[u]) for u in nodes}
        x = {v: 1.0 / n for v in nodes}
        for _ in range(max_iter):
            if algo == "pagerank":
                dangling = sum(x[u] for u in nodes if total[u] <= 0)
                nxt = {v: (1 - alpha) / n + alpha * dangling / n for v in nodes}
                for u in nodes:
                    for v, w in self.out[u]:
                        nxt[v] += alpha * x[u] * w / total[u]
            else:
                nxt = dict(x)
                for u in nodes:
                    for v, w in self.out[u]:
                        nxt[v] += x[u] * w
                norm = math.sqrt(sum(value * value for value in nxt.values()))
                nxt = {v: value / norm for v, value in nxt.items()}
            err = sum(abs(nxt[v] - x[v]) for v in nodes)
            x = nxt
            if err < n * tol:
                return [(v, x[v]) for v in nodes]
        return None

    def betweenness(self):
        """Brandes' accumulation from every node, normalised by (n - 1)(n - 2); self loops never on a path."""
        nodes, n = self.nodes, len(self.nodes)
        score = {v: 0.0 for v in nodes}
        for s in nodes:
            dist, sigma, preds, order = {s: 0.0}, {s: 1.0}, {s: []}, []
            heap = [(0.0, s)]
            done = set()
            while heap:
                d, u = heapq.heappop(heap)
                if u in done or d > dist[u]:
                    continue
                done.add(u)
                order.append(u)
                for v, w in self.out[u]:
                    step = w if self.weighted else 1.0
                    if v == u or v in done:
                        continue
                    if d + step < dist.get(v, float("inf")):
                        dist[v], sigma[v], preds[v] = d + step, sigma[u], [u]
                        heapq.heappush(heap, (d + step, v))
                    elif d + step == dist[v]:
                        sigma[v] += sigma[u]
                        preds[v].append(u)
            delta = {v: 0.0 for v in order}
            for w in reversed(order):
                for v in preds[w]:
                    delta[v] += sigma[v] / sigma[w] * (1 + delta[w])
                if w != s:
                    score[w] += delta[w]
        return [(v, score[v] / ((n - 1) * (n - 2))) for v in nodes]

    def answer(self, algo):
        nodes = self.nodes
        if algo == "num_nodes":
            return [(len(nodes),)]
        if algo == "num_edges":
            return [(len(self.edges),)]
        if algo == "degree":
            return [(x, self.degree(x)) for x in nodes]
        if algo == "indegree":
            return [(x, len(self.inc[x])) for x in nodes]
        if algo == "outdegree":
            return [(x, len(self.out[x])) for x in nodes]
        if algo == "weighted_degree":
            return [(x, self.wdegree(x)) for x in nodes]
        if algo == "weighted_indegree":
            return [(x, sum(w for _, w in self.inc[x])) for x in nodes]
        if algo == "weighted_outdegree":
            return [(x, sum(w for _, w in self.out[x])) for x in nodes]
        if algo == "degree_centrality":
            return [(x, self.degree(x) / (len(nodes) - 1)) for x in nodes]
        if algo == "neighbor":
            return [(x, y) for x in nodes for y in self.adj[x]]
        if algo == "outneighbor":
            return [(x, y) for x in nodes for y in {v for v, _ in self.out[x]}]
        if algo == "inneighbor":
            return [(x, y) for x in nodes for y in {u for u, _ in self.inc[x]}]
        if algo == "common_neighbor":
            return [(u, v, w) for u in nodes for v in nodes if u != v for w in self.adj[u] & self.adj[v]]
        if algo == "reachable":
            return [(u, v) for u in nodes for v in self.shortest(u)]
        if algo == "distance":
            return [(u, v, d) for u in nodes for v, d in self.shortest(u).items()]
        if algo == "is_connected":
            return [(len(self.components()) == 1,)]
        if algo == "is_acyclic":
            return [(self.acyclic(),)]
        if algo in ("min_bound", "max_bound"):
            return [(int(max(max(self.shortest(u, hops=True).values()) for u in nodes)),)]
        if algo == "unique_triangle":
            return self.triangles()
        if algo == "triangle":
            return [p for t in self.triangles() for p in itertools.permutations(t)]
        if algo == "num_triangles":
            return [(len(self.triangles()),)]
        if algo == "triangle_count":
            return [(x, sum(1 for t in self.triangles() if x in t)) for x in nodes]
        if algo == "local_clustering_coefficient":
            return [(x, self.clustering(x)) for x in nodes]
        if algo == "average_clustering_coefficient":
            return [(sum(self.clustering(x) for x in nodes) / len(nodes),)]
        if algo in ("jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment"):
            rows = []
            for u in nodes:
                for v in nodes:
                    nu, nv = self.simple(u), self.simple(v)
                    shared = nu & nv
                    if u == v:
                        continue
                    if algo == "preferential_attachment":
                        score = len(nu) * len(nv)
                    elif algo == "jaccard_similarity":
                        score = len(shared) / len(nu | nv) if shared else 0
                    elif algo == "cosine_similarity":
                        score = len(shared) / math.sqrt(len(nu) * len(nv)) if shared else 0
                    else:
                        score = sum(1 / math.log(len(self.simple(w))) for w in shared)
                    if score:
                        rows.append((u, v, float(score)))
            return rows
        raise AssertionError(algo)


def _load(directed, weighted, seed):
    nodes, edges = _graph_case(seed, directed, weighted)
    model = kd.Model(":memory:")
    g = Graph(model, directed=directed, weighted=weighted)
    created = {x: g.Node.new(id=x) for x in nodes}
    model.define(*created.values())
    model.define(*[g.Edge.new(created[u], created[v], w if weighted else None) for u, v, w in edges])
    return g, Oracle(nodes, edges, directed, weighted)


def _rows(df):
    return sorted(tuple(round(v, 9) if isinstance(v, float) else v for v in row) for row in df.itertuples(index=False))


ALGORITHMS = [
    "num_nodes", "num_edges", "degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree",
    "weighted_outdegree", "degree_centrality", "neighbor", "inneighbor", "outneighbor", "common_neighbor",
    "reachable", "distance", "is_connected", "is_acyclic", "min_bound", "max_bound", "unique_triangle",
    "triangle", "num_triangles", "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient",
    "jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment",
]

GRAPHS = [(True, False, 1), (False, False, 2), (True, True, 3), (False, True, 4)]


@pytest.fixture(scope="module", params=GRAPHS, ids=["directed", "undirected", "directed-weighted",
                                                    "undirected-weighted"])
def loaded(request):
    directed, weighted, seed = request.param
    return _load(directed, weighted, seed)


def test_betweenness_matches_the_oracle(loaded):
    g, oracle = loaded
    got = dict(g.betweenness_centrality().to_df().itertuples(index=False))
    assert got == pytest.approx(dict(oracle.betweenness()), abs=1e-9)


@pytest.mark.parametrize("algo", ["pagerank", "eigenvector_centrality"])
def test_iterative_centralities_match_the_oracle(loaded, algo):
    g, oracle = loaded
    expected = oracle.iterate(algo)
    if expected is None:
        with pytest.raises(Exception, match="did not converge"):
            getattr(g, algo)().to_df()
        return
    got = dict(getattr(g, algo)().to_df().itertuples(index=False))
    assert got == pytest.approx(dict(expected), abs=1e-9)
    # A tuning value changes the answer: a damping factor of 0 gives every node 1/n.
    if algo == "pagerank":
        flat = dict(g.pagerank(0.0).to_df().itertuples(index=False))
        assert flat == pytest.approx({v: 1 / len(oracle.nodes) for v in oracle.nodes})


@pytest.mark.parametrize("algo", ALGORITHMS)
def test_algorithm_answers_match_the_oracle(loaded, algo):
    g, oracle = loaded
    if algo in ("min_bound", "max_bound"):
        rel = g.diameter_range()[0 if algo == "min_bound" else 1]
    else:
        rel = getattr(g, algo)()
    assert _rows(rel.to_df()) == _rows_of(oracle.answer(algo))


def _rows_of(rows):
    return sorted(tuple(round(v, 9) if isinstance(v, float) else v for v in row) for row in rows)


SIMILARITIES = ["jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment"]

# Node sets of a pairwise call: (parameters, which node column each set restricts); "low" holds n0-n2,
# "high" n1-n6 (they overlap, so a pair of a node with itself is in reach and must be left out).
SET_SHAPES = {
    "from_ and to": ({"from_": "u", "to": "v"}, lambda u, v: u <= "n2" and v >= "n1"),
    "from_ only": ({"from_": "u"}, lambda u, v: u <= "n2"),
    "to only": ({"to": "v"}, lambda u, v: v >= "n1"),
    "between": ({"between": "u"}, lambda u, v: u <= "n2" and v <= "n2"),
}


@pytest.mark.parametrize("shape", list(SET_SHAPES))
@pytest.mark.parametrize("algo", SIMILARITIES)
def test_similarities_over_node_sets_match_the_oracle(loaded, algo, shape):
    g, oracle = loaded
    model = g.model
    params, keep = SET_SHAPES[shape]
    u, v, score = g.Node.ref("u"), g.Node.ref("v"), Float.ref("score")
    refs = {"u": u, "v": v}
    call = getattr(g, algo)(**{key: refs[name] for key, name in params.items()})
    conditions = []
    if "from_" in params or "between" in params:
        conditions.append(u.id <= "n2")
    if "to" in params:
        conditions.append(v.id >= "n1")
    df = model.select(u.id, v.id, score).where(call(u, v, score), *conditions).to_df()
    expected = [row for row in oracle.answer(algo) if keep(row[0], row[1])]
    assert _rows(df) == _rows_of(expected)


def test_components_partition_the_nodes(loaded):
    g, oracle = loaded
    df = g.weakly_connected_component().to_df()
    groups = {}
    for node, component in df.itertuples(index=False):
        groups.setdefault(component, set()).add(node)
    assert {frozenset(x) for x in groups.values()} == oracle.components()
    assert len(df) == len(oracle.nodes)


def test_aggregator_folds_parallel_edges():
    model = kd.Model(":memory:")
    g = Graph(model, directed=True, weighted=True, aggregator="max")
    a, b = g.Node.new(id="a"), g.Node.new(id="b")
    model.define(a, b, g.Edge.new(a, b, 2.0), g.Edge.new(a, b, 5.0), g.Edge.new(b, a, 1.0))
    assert _rows(g.num_edges().to_df()) == [(2,)]
    assert _rows(g.weighted_outdegree().to_df()) == [("a", 5.0), ("b", 1.0)]


# -- graph calls among other filters -------------------------------------------


@pytest.fixture(scope="module")
def cities():
    """A directed road map over a node concept of the caller's, with a region on every city."""
    model = kd.Model(":memory:")
    City = model.Concept("City", identify_by={"code": String})
    City.region = model.Property(f"{City} lies in {String:region}")
    g = Graph(model, directed=True, weighted=True, node_concept=City)
    region = {"a": "north", "b": "north", "c": "south", "d": "south", "e": "east"}
    made = {code: City.new(code=code, region=r) for code, r in region.items()}
    model.define(*made.values())
    roads = [("a", "b", 1.0), ("b", "c", 2.0), ("a", "c", 5.0), ("c", "d", 1.0)]
    model.define(*[g.Edge.new(made[u], made[v], w) for u, v, w in roads])
    return model, City, g


def test_graph_calls_mix_with_filters_and_projections(cities):
    model, City, g = cities
    src, dst, d = City.ref("src"), City.ref("dst"), Float.ref("d")
    df = model.select(src.code, dst.code, d).where(
        g.distance(from_=src)(src, dst, d), src.region == "north", dst.region == "south", d > 2.5
    ).to_df()
    # From a: c at 3 (via b), d at 4; from b: c at 2 (dropped by d > 2.5), d at 3.
    assert _rows(df) == [("a", "c", 3.0), ("a", "d", 4.0), ("b", "d", 3.0)]
    k = Integer.ref("k")
    df = model.select(City.code, City.region, k).where(g.outdegree(of=City)(City, k), City.region != "east").to_df()
    assert _rows(df) == [("a", "north", 2), ("b", "north", 1), ("c", "south", 1), ("d", "south", 0)]


ROADS = {"a": ["b", "c"], "b": ["c"], "c": ["d"], "d": [], "e": []}  # the cities' roads, by their start


def _reached(start):
    seen, todo = {start}, [start]
    while todo:
        for nxt in ROADS[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def _values_named_only_by_the_call(model, City, g):
    x, y = City.ref("x"), City.ref("y")
    k, d, s, t = Integer.ref("k"), Float.ref("d"), String.ref("s"), String.ref("t")
    return {
        # The call binds the value to each node's degree: every node has one.
        "a degree bound nowhere else": (model.select(x.code).where(g.outdegree()(x, k)), [(c,) for c in ROADS]),
        "a degree beside a filter": (model.select(x.code).where(g.outdegree()(x, k), x.region == "north"),
                                     [("a",), ("b",)]),
        "a degree, the nodes counted": (model.where(g.outdegree()(x, k)).select(agg.count(x).alias("n")),
                                        [(len(ROADS),)]),
        "a distance, the nodes reached counted per start": (
            model.select(x.code, agg.count(y).per(x).alias("n")).where(
                g.distance(from_=x)(x, y, d), x.region == "north"),
            [(c, len(_reached(c))) for c in ("a", "b")]),
        # A text variable at a node column ranges over the nodes' keys.
        "a node key as a text variable": (model.select(k).where(g.outdegree()(s, k)),
                                          [(len(ROADS[c]),) for c in ROADS]),
        "both node keys as text variables, one selected": (model.select(s).where(g.reachable()(s, t)),
                                                           [(c,) for c in ROADS for _ in _reached(c)]),
    }


@pytest.mark.parametrize("shape", ["a degree bound nowhere else", "a degree beside a filter",
                                   "a degree, the nodes counted", "a distance, the nodes reached counted per start",
                                   "a node key as a text variable", "both node keys as text variables, one selected"])
def test_a_value_variable_named_only_by_the_call_ranges_over_its_column(cities, shape):
    model, City, g = cities
    query, expected = _values_named_only_by_the_call(model, City, g)[shape]
    assert _rows(query.to_df()) == sorted(expected)


@pytest.mark.parametrize("build, message", [
    pytest.param(lambda g, x: g.outdegree()(x, Integer), r"outdegree\(\.\.\.\) was given the type Integer as its "
                 r"argument 2, which is no variable of the query\. Pass a variable of it.*Integer\.ref\(",
                 id="a-type-as-a-value"),
    pytest.param(lambda g, x: g.outdegree()(String, Integer.ref("k")), r"was given the type String as its argument 1",
                 id="a-type-as-a-node"),
    pytest.param(lambda g, x: g.pagerank(Float.ref("df"))(x, Float.ref("score")),
                 r"pagerank\(damping_factor=\.\.\.\) was given the value variable df, but a graph algorithm's "
                 r"parameter is one value for the whole computation.*pass a constant there", id="a-variable-as-a-parameter"),
    # One opened without a name is named as written, not by the name made up for it.
    pytest.param(lambda g, x: g.pagerank(Float.ref())(x, Float.ref("score")),
                 r"pagerank\(damping_factor=\.\.\.\) was given the value variable Float\.ref\(\), but",
                 id="an-unnamed-variable-as-a-parameter"),
])
def test_an_argument_that_is_no_variable_is_refused_by_name(cities, build, message):
    model, City, g = cities
    x = City.ref("x")
    with pytest.raises(ValueError, match=message):
        model.select(x.code).where(build(g, x)).to_df()
    assert _rows(model.select(x.code).where(x.region == "east").to_df()) == [("e",)]


def test_node_sets_restrict_pairwise_algorithms(cities):
    model, City, g = cities
    u, v = City.ref("u"), City.ref("v")
    df = model.select(u.code, v.code).where(g.reachable(to=v)(u, v), v.code == "d").to_df()
    assert _rows(df) == [("a", "d"), ("b", "d"), ("c", "d"), ("d", "d")]
    df = model.select(u.code, v.code).where(g.reachable(between=u)(u, v), u.region == "north").to_df()
    assert _rows(df) == [("a", "a"), ("a", "b"), ("b", "b")]
    d = Float.ref("d")
    df = model.select(u.code, v.code, d).where(
        g.distance(from_=u, to=v)(u, v, d), u.region == "north", v.region == "south"
    ).to_df()
    assert _rows(df) == [("a", "c", 3.0), ("a", "d", 4.0), ("b", "c", 2.0), ("b", "d", 3.0)]
    # A graph value compared with a constant instead of a variable.
    df = model.select(u.code).where(g.reachable(from_=u)(u, "d"), u.region == "north").to_df()
    assert _rows(df) == [("a",), ("b",)]


def test_graph_refusals_name_the_fault():
    model = kd.Model(":memory:")
    g = Graph(model, directed=True, weighted=False)
    a = g.Node.new(id="a")
    model.define(a)
    n = g.Node.ref("n")
    with pytest.raises(Exception, match="stands only as a filter of its own query"):
        model.select(n.id).where(kd.not_(g.reachable(from_=n)(n, n))).to_df()
    assert g.neighbor().to_dict() == []
    # An edge whose end is not a node is refused with a count, never dropped in silence.
    model.define(g.Edge.new(a, a))
    model.con.execute("UPDATE rel_edge_dst_node SET target_id = 'zz'")
    with pytest.raises(Exception, match=r"1 edge row\(s\) name a node that is not an entity of the node concept "
                                        r"\(for example \"zz\"\)"):
        g.num_edges().to_df()
    # A pairwise computation over every pair of a large graph needs full=True.
    model.con.execute("INSERT INTO node SELECT 'x' || i FROM range(10001) t(i)")
    u, v = g.Node.ref("u"), g.Node.ref("v")
    model.con.execute("DELETE FROM rel_edge_dst_node")
    with pytest.raises(Exception, match="pass from_=, to= or between= a node set, or full=True"):
        model.select(u.id, v.id).where(g.reachable()(u, v)).to_df()
    assert len(g.reachable(full=True).to_df()) == 10002


def test_inspect_prints_without_index_and_returns_the_relation(capsys):
    model = kd.Model(":memory:")
    g = Graph(model, directed=False, weighted=False)
    model.define(g.Node.new(id="a"), g.Node.new(id="b"))
    rel = g.num_nodes()
    capsys.readouterr()
    assert rel.inspect() is rel
    assert capsys.readouterr().out.split() == ["num_nodes", "2"]


def test_node_sets_named_only_in_parameters_are_variables_of_the_query(cities):
    model, City, g = cities
    everyone = [("a", 2), ("b", 1), ("c", 1), ("d", 0), ("e", 0)]
    assert _rows(g.outdegree(of=City).to_df()) == everyone
    assert _rows(g.outdegree(of=g.Node).to_df()) == everyone
    n, k = City.ref("n"), Integer.ref("k")
    df = model.select(n.code, k).where(g.outdegree(of=n)(City.ref("z"), k), n.region == "north").to_df()
    assert _rows(df) == [("a", 2), ("b", 1)]


def _node_reads(model, City, Capital, g):
    x, c = City.ref("x"), (City if Capital is None else Capital).ref("c")
    k, j = Integer.ref("k"), Integer.ref("j")
    return {
        # A node variable read for its key only: every node once.
        "key only": (model.select(x.code, k).where(g.outdegree()(x, k)),
                     [("a", 2), ("b", 1), ("c", 1), ("d", 0), ("e", 0), ("f", 0)]),
        "key compared": (model.select(x.code, k).where(g.outdegree()(x, k), x.code >= "c"),
                         [("c", 1), ("d", 0), ("e", 0), ("f", 0)]),
        "two calls": (model.select(x.code, k, j).where(g.outdegree()(x, k), g.indegree()(x, j)),
                      [("a", 2, 0), ("b", 1, 1), ("c", 1, 2), ("d", 0, 1), ("e", 0, 0), ("f", 0, 0)]),
        "property read": (model.select(x.code, k).where(g.outdegree()(x, k), x.region == "north"),
                          [("a", 2), ("b", 1)]),
        # A variable of a subtype keeps the subtype's nodes only.
        "subtype": (model.select(c.code, k).where(g.outdegree()(c, k)), [("a", 2), ("d", 0)]),
        # One value read by two calls: the nodes with as many edges out as in.
        "a value of two calls": (model.select(x.code, k).where(g.outdegree()(x, k), g.indegree()(x, k)),
                                 [("b", 1), ("e", 0), ("f", 0)]),
        # A value the call gives, compared with a constant in a filter written before the call.
        "a value compared first": (model.select(x.code, k).where(k == 1, g.outdegree()(x, k)),
                                   [("b", 1), ("c", 1)]),
        # The node set is the call's own node variable.
        "the node set is the node": (model.select(x.code, k).where(g.outdegree(of=x)(x, k), x.region == "north"),
                                     [("a", 2), ("b", 1)]),
    }


@pytest.mark.parametrize("shape", ["key only", "key compared", "two calls", "property read", "subtype",
                                   "a value of two calls", "a value compared first", "the node set is the node"])
def test_node_variables_bound_to_graph_columns(shape):
    model = kd.Model(":memory:")
    City = model.Concept("City", identify_by={"code": String})
    City.region = model.Property(f"{City} lies in {String:region}")
    g = Graph(model, directed=True, weighted=False, node_concept=City)
    made = {code: City.new(code=code, region="north" if code in "ab" else "south") for code in "abcdef"}
    model.define(*made.values())
    Capital = None
    if shape == "subtype":
        # (Only here: a variable of a concept with subtypes reads the subtypes' tables as well.)
        Capital = model.Concept("Capital", extends=[City])
        model.define(Capital.new(code="a"), Capital.new(code="d"))
    model.define(*[g.Edge.new(made[u], made[v]) for u, v in [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d")]])
    query, expected = _node_reads(model, City, Capital, g)[shape]
    assert _rows(query.to_df()) == expected
