"""Graph views, the algorithm catalogue, the relations and the graph call text."""

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.compiler.ast_serializer import serialize_node
from kelvo_duckdb.compiler.ast_serializer_graph import escape
from kelvo_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from kelvo_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture
def model():
    return kd.Model(":memory:")


# -- graph views ---------------------------------------------------------------


def test_default_concepts_are_declared_once_and_reused(model):
    g = Graph(model, directed=True, weighted=False)
    assert model.use_cpp_compiler is True
    assert set(model._concepts) >= {"Node", "Edge"}
    edge = model._concepts["Edge"]
    assert g._node_concept is model._concepts["Node"] and g._edge_concept is edge
    assert g.EdgeSrc is edge.src and g.EdgeDst is edge.dst
    assert g.aggregator is None and g.EdgeWeight is None and "weight" not in edge.properties
    assert isinstance(g.Node, GraphNodeProxy) and isinstance(g.Edge, GraphEdgeProxy)
    # A weighted second graph adds the weight to the existing edge concept; a third adds nothing.
    concepts_before = set(model._concepts)
    g2 = Graph(model, directed=False, weighted=True, aggregator=" Mean ")
    weight = edge.weight
    assert g2._edge_concept is edge and g2.EdgeWeight is weight and g2.aggregator == "mean"
    g3 = Graph(model, directed=False, weighted=True, aggregator="AVG")
    assert g3.EdgeWeight is weight and g3.aggregator == "avg"
    assert set(model._concepts) == concepts_before


def test_given_node_concept_names_the_default_edge_ends(model):
    city = model.Concept("City", identify_by={"code": String})
    g = Graph(model, directed=True, weighted=False, node_concept=city)
    assert g._node_concept is city
    # The default edges run between cities: the graph's nodes and degrees are the cities' own, a
    # city without edges among them.
    made = {code: city.new(code=code) for code in "abcd"}
    model.define(*made.values())
    model.define(*[g.Edge.new(made[u], made[v]) for u, v in [("a", "b"), ("a", "c"), ("c", "b")]])
    n, x, k = Integer.ref("n"), city.ref("x"), Integer.ref("k")
    assert model.select(n).where(g.num_nodes()(n)).to_df().values.tolist() == [[4]]
    got = sorted(model.select(x.code, k).where(g.outdegree()(x, k)).to_df().itertuples(index=False, name=None))
    assert got == [("a", 2), ("b", 0), ("c", 1), ("d", 0)]


def test_given_edge_concept_takes_the_relations_as_passed(model):
    road = model.Concept("Road")
    g = Graph(model, directed=False, weighted=False, edge_concept=road)
    assert (g._edge_src_relationship, g._edge_dst_relationship, g._edge_weight_relationship) == (None, None, None)
    with pytest.raises(ValueError, match=r"^Graph\(edge_concept=\.\.\., weighted=True\) requires "
                                         r"edge_weight_relationship to be passed alongside it\.$"):
        Graph(model, directed=False, weighted=True, edge_concept=road)


RELATIONS = [
    # argument, what is passed (a relationship, a property reference, a property), shown as
    ("edge_concept", lambda P, follows: follows, "relationship '{Person} follows {Person:followee}'"),
    ("edge_concept", lambda P, follows: P.followee, "relationship '{Person} follows {Person:followee}'"),
    ("edge_concept", lambda P, follows: P.handle.prop_obj, "property '{Person} has {String:handle}'"),
    ("node_concept", lambda P, follows: follows, "relationship '{Person} follows {Person:followee}'"),
]


@pytest.mark.parametrize("argument, passed, shown", RELATIONS)
def test_a_relationship_is_refused_where_a_concept_is_needed_and_the_road_is_named(
        sovra_extension_path, model, argument, passed, shown):
    import networkx as nx

    person = model.Concept("Person", identify_by={"handle": String})
    model.Property(f"{person} has {String:handle}")
    follows = model.Relationship(f"{person} follows {person:followee}")
    pairs = [("ann", "bo"), ("bo", "cy"), ("cy", "ann"), ("dee", "ann")]
    model.define(*[person.new(handle=h) for h in ("ann", "bo", "cy", "dee")])
    model.define(*[follows(person.lookup(handle=a), person.lookup(handle=b)) for a, b in pairs])
    kwargs = {"node_concept": person, argument: passed(person, follows)}
    with pytest.raises(TypeError) as err:
        Graph(model, directed=True, weighted=False, **kwargs)
    message = str(err.value)
    assert message.startswith("Graph(" + argument + "=...) takes a concept, got the " + shown + ". ")
    if argument == "edge_concept":
        assert "derive that concept with a rule, as docs/guide.md shows under 'Graph algorithms'" in message
    assert "Edge" not in model._concepts

    # The road the message names: an edge concept derived from the relationship by a rule.
    edge = model.Concept("Follow", identify_by={"src_handle": String, "dst_handle": String})
    model.Property(f"{edge} has source {person:src}")
    model.Property(f"{edge} has target {person:dst}")
    a, b = person.ref(), person.ref()
    model.where(follows(a, b)).define(edge.new(src_handle=a.handle, dst_handle=b.handle, src=a, dst=b))
    g = Graph(model, directed=True, weighted=False, node_concept=person, edge_concept=edge,
              edge_src_relationship=edge.src, edge_dst_relationship=edge.dst)
    got = dict(g.pagerank().to_df().values.tolist())
    expected = nx.pagerank(nx.DiGraph(pairs))
    assert got.keys() == expected.keys() and all(abs(got[k] - expected[k]) < 1e-6 for k in expected)


@pytest.mark.parametrize("value, shown", [("median", "'median'"), ("", "''"), (0, "0")])
def test_unknown_aggregators_are_refused_naming_the_value(model, value, shown):
    with pytest.raises(ValueError) as err:
        Graph(model, directed=True, weighted=False, aggregator=value)
    assert str(err.value) == (
        "Graph(aggregator=" + shown + ") is not a supported aggregator. Supported: avg, max, mean, min, sum, "
        "or None to keep parallel edges as separate edges (a multigraph)."
    )
    assert "Node" not in model._concepts


def test_proxies_forward_to_the_concept_at_each_use(model):
    g = Graph(model, directed=True, weighted=True)
    g.Node.label = model.Property(f"{g._node_concept} has {String:label}")
    assert "label" in g._node_concept.properties
    assert g.Node.label is g._node_concept.label
    with pytest.raises(AttributeError):
        g.Node.no_such_property
    assert type(g.Node.ref("n")) is type(g._node_concept.ref("n"))
    other = Graph(model, directed=False, weighted=False)
    g.Node.graph = other
    assert g.Node.graph is other and "graph" not in vars(g._node_concept)


# -- the catalogue -------------------------------------------------------------

N = "node"

CATALOGUE = [
    ("num_nodes", {}, "num_nodes", [Integer], {}),
    ("num_edges", {}, "num_edges", [Integer], {}),
    ("neighbor", {}, "neighbor", [N, N], {"of": None}),
    ("common_neighbor", {}, "common_neighbor", [N, N, N], {"full": None, "from_": None, "to": None, "between": None}),
    ("degree", {}, "degree", [N, Integer], {"of": None}),
    ("weighted_outdegree", {}, "weighted_outdegree", [N, Float], {"of": None}),
    ("degree_centrality", {}, "degree_centrality", [N, Float], {"of": None}),
    ("pagerank", {}, "pagerank", [N, Float],
     {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}),
    ("triangle", {}, "triangle", [N, N, N], {"full": None}),
    ("num_triangles", {}, "num_triangles", [Integer], {}),
    ("average_clustering_coefficient", {}, "average_clustering_coefficient", [Float], {}),
    ("distance", {}, "distance", [N, N, Float], {"full": None, "from_": None, "to": None, "between": None}),
    ("is_connected", {"use_cache": True, "extra": 3}, "is_connected", [Boolean], {"use_cache": True, "extra": 3}),
    ("is_acyclic", {}, "is_acyclic", [Boolean], {}),
    ("leiden", {}, "leiden", [N, Integer], {"resolution": 1.0, "max_levels": 100, "of": None}),
    ("infomap", {}, "infomap", [N, Integer],
     {"max_levels": 1, "max_sweeps": 10, "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
      "teleportation_rate": 0.15, "visit_rate_tolerance": 1e-15, "randomization_seed": 8675309,
      "diagnostic_info": False}),
]


@pytest.mark.parametrize("method, kwargs, name, types, params", CATALOGUE, ids=[c[0] for c in CATALOGUE])
def test_catalogue_shapes(model, method, kwargs, name, types, params):
    g = Graph(model, directed=True, weighted=False)
    rel = getattr(g, method)(**kwargs)
    assert isinstance(rel, GraphAlgorithmRelationship)
    assert (rel.name, rel.algo_name, rel.arity) == (name, name, len(types))
    assert rel.column_types == [g._node_concept if t == N else t for t in types]
    assert list(rel.kwargs.items()) == list(params.items())
    assert rel.model is model and rel.graph is g and rel.is_concept_to_concept is False
    assert (rel.mapped_to, rel.source_concept_name, rel.target_concept_name) == (None, None, None)


def test_catalogue_call_forms(model):
    g = Graph(model, directed=True, weighted=False)
    low, high = g.diameter_range()
    assert (low.name, high.name, low.column_types, high.column_types) == ("min_bound", "max_bound", [Integer], [Integer])
    assert g.pagerank(0.9).kwargs["damping_factor"] == 0.9 and g.pagerank(0.9).kwargs["max_iter"] == 200
    assert g.leiden(1.5).kwargs["resolution"] == 1.5
    with pytest.raises(TypeError):
        g.degree(g.Node)
    rel = g.reachable(from_=g.Node, hops=2)
    assert list(rel.kwargs) == ["full", "from_", "to", "between", "use_cache", "hops"]
    assert rel.kwargs["from_"] is g.Node and rel.kwargs["use_cache"] is False
    with pytest.raises(TypeError):
        g.reachable(arity=3)
    assert g.degree(of=None).kwargs == g.degree().kwargs
    assert g.degree() is not g.degree()


# -- the graph call text -------------------------------------------------------

PAGERANK_TEXT = (
    "[14,pagerank,var_0,[5,,var_1][16,pagerank,,[5,,node][5,,score][5,node_concept,Node][5,edge_concept,Edge]"
    "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
    "[5,weighted,0][5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
    "[5,param_diagnostic_info,0]]]"
)


@pytest.mark.golden_printer  # the graph call's text, read by the extension, is the contract
def test_graph_call_text(model):
    g = Graph(model, directed=True, weighted=False)
    assert serialize_node(g.pagerank()(g.Node.ref("var_0"), Float.ref("var_1"))) == PAGERANK_TEXT
    # One argument: no argument children; the comma is followed by the options node.
    text = serialize_node(g.num_nodes()(Integer.ref("c")))
    assert text.startswith("[14,num_nodes,c,[16,num_nodes,,[5,,count][5,node_concept,Node]")
    # Three arguments: two argument children; node sets by alias; None left out, False as 0.
    n = g.Node.ref("n")
    text = serialize_node(g.distance(from_=n, full=False)(n, g.Node.ref("m"), Float.ref("d")))
    assert text.startswith("[14,distance,n,[5,,m][5,,d][16,distance,,[5,,node_u][5,,node_v][5,,score]")
    assert text.endswith("[5,aggregator,][5,param_full,0][5,param_from_,n]]]")
    # A concept stands for its table name.
    text = serialize_node(g.degree(of=g._node_concept)(n, Integer.ref("k")))
    assert text.endswith("[5,param_of,node]]]")


LINKS = [("l1", "a", "b", 1.0), ("l2", "b", "a", 2.0), ("l3", "b", "c", 3.0), ("l4", "a", "b", 5.0),
         ("l5", "a", "c", 12.0)]
HAND_LINKS = (
    "SELECT s.target_id, e.target_id, l.cost FROM link l JOIN rel_link_start_place s ON s.source_id = l.lid "
    "JOIN rel_link_end_place e ON e.source_id = l.lid"
)


def _named_graph(model, weighted):
    place = model.Concept("Place", identify_by={"id": String})
    link = model.Concept("Link", identify_by={"lid": String})
    link.start = model.Relationship(f"{link} starts at {place}")
    link.end = model.Relationship(f"{link} ends at {place}")
    link.cost = model.Property(f"{link} costs {Float:cost}")
    model.define(*[place.new(id=x) for x in "abcd"])
    model.define(*[link.new(lid=k, start=place.lookup(id=s), end=place.lookup(id=d), cost=c) for k, s, d, c in LINKS])
    return Graph(model, directed=False, weighted=weighted, aggregator="sum", node_concept=place, edge_concept=link,
                 edge_src_relationship=link.start, edge_dst_relationship=link.end, edge_weight_relationship=link.cost)


def _hand_graph(model):
    """NetworkX over the stored links read with plain SQL; parallel links' costs summed."""
    graph = nx.Graph()
    graph.add_nodes_from(x for (x,) in model.con.execute("SELECT id FROM place").fetchall())
    for src, dst, cost in model.con.execute(HAND_LINKS).fetchall():
        before = graph.get_edge_data(src, dst, {"weight": 0.0})["weight"]
        graph.add_edge(src, dst, weight=before + cost)
    return graph


@pytest.mark.parametrize("writes", [
    pytest.param([], id="as-defined"),
    # A link written through the connection, and one moved to the lone place.
    pytest.param(["INSERT INTO link VALUES ('l6', 4.0)", "INSERT INTO rel_link_start_place VALUES ('l6', 'c')",
                  "INSERT INTO rel_link_end_place VALUES ('l6', 'd')",
                  "UPDATE rel_link_end_place SET target_id = 'd' WHERE source_id = 'l5'"], id="written-through-m.con"),
])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_a_named_graph_reads_its_own_concepts_and_relationships(model, writes, weighted):
    g = _named_graph(model, weighted)
    for statement in writes:
        model.con.execute(statement)
    hand = _hand_graph(model)
    if not weighted:
        assert int(g.num_edges().to_df().iloc[0, 0]) == hand.number_of_edges()
        assert int(g.num_nodes().to_df().iloc[0, 0]) == hand.number_of_nodes()
        assert dict(g.degree().to_df().values.tolist()) == dict(hand.degree())
    else:
        got = {(u, v): d for u, v, d in g.distance().to_df().values.tolist()}
        want = {(u, v): float(d) for u, far in nx.all_pairs_dijkstra_path_length(hand) for v, d in far.items()}
        assert got == want


def test_escaping():
    assert escape("a b,[c]/d_e.f-g~h") == "a%20b%2C%5Bc%5D/d_e.f-g~h"
    assert escape("é") == "%C3%A9"
    assert [escape(v) for v in (None, "", 0, False, [])] == ["", "", "", "", ""]


@pytest.mark.parametrize("make_call, message", [
    (lambda g: g.degree()(g.Node.ref("n")), r"degree\(\.\.\.\) was called with 1 argument\(s\), but the algorithm has 2"),
    (lambda g: g.num_nodes()(), r"num_nodes\(\.\.\.\) was called with 0 argument\(s\)"),
    (lambda g: g.degree(of="")(g.Node.ref("n"), Integer.ref("k")), r"degree\(of=\.\.\.\) was given a str"),
    (lambda g: g.degree(of=5)(g.Node.ref("n"), Integer.ref("k")), r"names no node set"),
    (lambda g: g.pagerank(damping_factor=[1])(g.Node.ref("n"), Float.ref("s")), r"neither a query variable nor a constant"),
    (lambda g: GraphAlgorithmRelationship(g, "foo", 1, [Integer], x=g.Node.ref("n"))(Integer.ref("c")),
     r"^no result-column schema registered for graph algorithm 'foo'$"),
])
def test_graph_call_refusals(model, make_call, message):
    g = Graph(model, directed=True, weighted=False)
    with pytest.raises(ValueError, match=message):
        serialize_node(make_call(g))
