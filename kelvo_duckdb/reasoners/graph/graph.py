"""Graph views over a model: which concept holds the nodes, which the edges, and how edges read.

A ``Graph`` computes nothing itself. Each algorithm method returns a
``GraphAlgorithmRelationship`` that a query calls like a relationship; the
extension computes its rows when the query runs.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Optional

from kelvo_duckdb.reasoners.graph.graph_proxies import GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from kelvo_duckdb.types import Boolean, Float, Integer, String
from kelvo_duckdb.model_state import concepts_by_name, kept_of

if TYPE_CHECKING:
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.property import Property
    from kelvo_duckdb.relationship import Relationship

_AGGREGATORS = {"sum": "SUM", "max": "MAX", "min": "MIN", "mean": "AVG", "avg": "AVG"}


def _validate_aggregator(aggregator):
    """The normalised aggregator name, None for None; ValueError for any other value."""
    if aggregator is None:
        return None
    key = str(aggregator).strip().lower()
    if key in _AGGREGATORS:
        return key
    raise ValueError(
        "Graph(aggregator=" + repr(aggregator) + ") is not a supported aggregator. Supported: "
        + ", ".join(sorted(_AGGREGATORS)) + ", or None to keep parallel edges as separate edges (a multigraph)."
    )


def _refuse_relation(argument, value):
    """Refuse a relationship or property passed where the graph needs a concept."""
    from kelvo_duckdb.expression import PropertyReference
    from kelvo_duckdb.property import Property
    from kelvo_duckdb.relationship import Relationship

    if isinstance(value, PropertyReference):
        value = getattr(value, "prop_obj", None) or value
    if not isinstance(value, (Relationship, Property)):
        return
    reading = str(getattr(value, "fstring", None) or getattr(value, "name", None) or value)
    reading = re.sub(r"\{(?:Concept|Primitive):([^}]*)\}", r"{\1}", reading)
    raise TypeError(
        "Graph(" + argument + "=...) takes a concept, got the " + type(value).__name__.lower() + " "
        + repr(reading) + ". "
        + ("A graph reads its edges from an edge concept whose entities are the edges, with "
           "edge_src_relationship and edge_dst_relationship naming each edge's source and destination. Over a "
           "relationship you already have, derive that concept with a rule, as docs/guide.md shows under "
           "'Graph algorithms': Edge = m.Concept(\"Follow\", identify_by={...}) with source and target "
           "properties, then m.where(follows(a, b)).define(Edge.new(..., src=a, dst=b)) and Graph(m, ..., "
           "node_concept=Person, edge_concept=Edge, edge_src_relationship=Edge.src, "
           "edge_dst_relationship=Edge.dst)."
           if argument == "edge_concept" else
           "Pass the concept whose entities are the nodes (node_concept=Person).")
    )


class Graph:
    """A graph view over a model's node and edge concepts.

    Parameters
    ----------
    model : Model
    directed, weighted : bool
        Whether edges are directed and whether they carry weights.
    aggregator : str or None
        How parallel edges fold: "sum", "max", "min", "mean" or "avg"; None keeps them (a multigraph).
    node_concept, edge_concept : Concept, optional
        Default: the concepts "Node" (identified by a text ``id``) and "Edge", declared on first use.
    edge_src_relationship, edge_dst_relationship, edge_weight_relationship : optional
        The edge concept's relations to its source node, destination node and weight.

    Example: ``g = Graph(m, directed=True, weighted=False); g.pagerank().to_df()``
    """


    def __repr__(self):
        d = self.__dict__
        node = getattr(d.get("_node_concept"), "_concept_name", None)
        edge = getattr(d.get("_edge_concept"), "_concept_name", None)
        kind = ("directed" if d.get("directed") else "undirected") + (
            ", weighted" if d.get("weighted") else ", unweighted")
        return "<Graph " + kind + ": nodes " + str(node) + ", edges " + str(edge) + ">"

    def __init__(
        self,
        model: Model,
        *,
        directed: bool,
        weighted: bool,
        aggregator: Optional[str] = None,
        node_concept: Optional[Concept] = None,
        edge_concept: Optional[Concept] = None,
        edge_src_relationship: Optional[Relationship] = None,
        edge_dst_relationship: Optional[Relationship] = None,
        edge_weight_relationship: Optional[Relationship | Property] = None,
    ) -> None:
        self.model = model
        model.use_cpp_compiler = True
        self.directed = directed
        self.weighted = weighted
        self.aggregator = _validate_aggregator(aggregator)
        _refuse_relation("node_concept", node_concept)
        _refuse_relation("edge_concept", edge_concept)
        if node_concept is None:
            node_concept = concepts_by_name(model).get("Node")
            if node_concept is None:
                node_concept = model.Concept("Node", identify_by={"id": String})
        if edge_concept is None:
            edge_concept = concepts_by_name(model).get("Edge")
            if edge_concept is None:
                edge_concept = model.Concept("Edge")
                edge_concept.src = model.Relationship(f"{edge_concept} has src {node_concept}")
                edge_concept.dst = model.Relationship(f"{edge_concept} has dst {node_concept}")
            if weighted and "weight" not in edge_concept.properties:
                edge_concept.weight = model.Property(f"{edge_concept} has weight {Float:weight}")
            edge_src_relationship = edge_concept.src
            edge_dst_relationship = edge_concept.dst
            if weighted:
                edge_weight_relationship = edge_concept.weight
        elif weighted and edge_weight_relationship is None:
            raise ValueError(
                "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be passed alongside it."
            )
        self._node_concept = node_concept
        self._edge_concept = edge_concept
        # The proxy announces the rows of plain writes to these concepts' tables, so that a kept graph
        # follows them (see graph_journal).
        kept = kept_of(model).made("graph_edge_concepts", list)
        if not any(concept is edge_concept for concept in kept):
            kept.append(edge_concept)
        self._edge_src_relationship = edge_src_relationship
        self._edge_dst_relationship = edge_dst_relationship
        self._edge_weight_relationship = edge_weight_relationship
        self.Node = GraphNodeProxy(self)
        self.Edge = GraphEdgeProxy(self)
        self.EdgeSrc = self._edge_src_relationship
        self.EdgeDst = self._edge_dst_relationship
        self.EdgeWeight = self._edge_weight_relationship

    def _relation(self, name, kinds, **kwargs) -> GraphAlgorithmRelationship:
        types = [self._node_concept if kind == "node" else kind for kind in kinds]
        return GraphAlgorithmRelationship(self, name, len(types), types, **kwargs)

    # -- counts ----------------------------------------------------------------

    def num_nodes(self) -> GraphAlgorithmRelationship:
        """The number of nodes: one row (count)."""
        return self._relation("num_nodes", [Integer])

    def num_edges(self) -> GraphAlgorithmRelationship:
        """The number of edges: one row (count)."""
        return self._relation("num_edges", [Integer])

    # -- neighbourhoods --------------------------------------------------------

    def neighbor(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, neighbor_node) for every node and each of its neighbours."""
        return self._relation("neighbor", ["node", "node"], of=of)

    def inneighbor(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, inneighbor_node): a node and a node with an edge into it."""
        return self._relation("inneighbor", ["node", "node"], of=of)

    def outneighbor(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, outneighbor_node): a node and a node it has an edge to."""
        return self._relation("outneighbor", ["node", "node"], of=of)

    def common_neighbor(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, common_neighbor_node): two nodes and a neighbour they share."""
        return self._relation(
            "common_neighbor", ["node", "node", "node"], full=full, from_=from_, to=to, between=between
        )

    # -- degrees ---------------------------------------------------------------

    def degree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_degree)."""
        return self._relation("degree", ["node", Integer], of=of)

    def indegree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_indegree)."""
        return self._relation("indegree", ["node", Integer], of=of)

    def outdegree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_outdegree)."""
        return self._relation("outdegree", ["node", Integer], of=of)

    def weighted_degree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_weighted_degree)."""
        return self._relation("weighted_degree", ["node", Float], of=of)

    def weighted_indegree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_weighted_indegree)."""
        return self._relation("weighted_indegree", ["node", Float], of=of)

    def weighted_outdegree(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, node_weighted_outdegree)."""
        return self._relation("weighted_outdegree", ["node", Float], of=of)

    # -- centralities ----------------------------------------------------------

    def degree_centrality(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, centrality): the degree divided by the number of other nodes."""
        return self._relation("degree_centrality", ["node", Float], of=of)

    def eigenvector_centrality(self, tolerance=1e-06, max_iter=200, *, diagnostic_info=False) -> GraphAlgorithmRelationship:
        """(node, centrality)."""
        return self._relation(
            "eigenvector_centrality", ["node", Float], tolerance=tolerance, max_iter=max_iter,
            diagnostic_info=diagnostic_info,
        )

    def betweenness_centrality(self, num_pivots=100, *, diagnostic_info=False) -> GraphAlgorithmRelationship:
        """(node, centrality)."""
        return self._relation(
            "betweenness_centrality", ["node", Float], num_pivots=num_pivots, diagnostic_info=diagnostic_info
        )

    def pagerank(self, damping_factor=0.85, tolerance=1e-06, max_iter=200, *, diagnostic_info=False) -> GraphAlgorithmRelationship:
        """(node, score)."""
        return self._relation(
            "pagerank", ["node", Float], damping_factor=damping_factor, tolerance=tolerance, max_iter=max_iter,
            diagnostic_info=diagnostic_info,
        )

    # -- triangles and clustering ----------------------------------------------

    def triangle(self, *, full=None) -> GraphAlgorithmRelationship:
        """(node_a, node_b, node_c): three nodes that form a triangle, in every order."""
        return self._relation("triangle", ["node", "node", "node"], full=full)

    def unique_triangle(self, *, full=None) -> GraphAlgorithmRelationship:
        """(node_a, node_b, node_c): each triangle once."""
        return self._relation("unique_triangle", ["node", "node", "node"], full=full)

    def num_triangles(self) -> GraphAlgorithmRelationship:
        """The number of triangles: one row (count)."""
        return self._relation("num_triangles", [Integer])

    def triangle_count(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, triangle_count): the number of triangles a node is part of."""
        return self._relation("triangle_count", ["node", Integer], of=of)

    def local_clustering_coefficient(self, *, of=None) -> GraphAlgorithmRelationship:
        """(node, coefficient)."""
        return self._relation("local_clustering_coefficient", ["node", Float], of=of)

    def average_clustering_coefficient(self) -> GraphAlgorithmRelationship:
        """The average clustering coefficient: one row (coefficient)."""
        return self._relation("average_clustering_coefficient", [Float])

    # -- paths and components --------------------------------------------------

    def reachable(self, *, full=None, from_=None, to=None, between=None, use_cache=False, **kwargs) -> GraphAlgorithmRelationship:
        """(node_u, node_v): node_v is reachable from node_u."""
        return self._relation(
            "reachable", ["node", "node"], full=full, from_=from_, to=to, between=between, use_cache=use_cache,
            **kwargs,
        )

    def distance(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, score): the length of a shortest path from node_u to node_v."""
        return self._relation(
            "distance", ["node", "node", Float], full=full, from_=from_, to=to, between=between
        )

    def weakly_connected_component(self, *, of=None, use_cache=False, **kwargs) -> GraphAlgorithmRelationship:
        """(node, component_id)."""
        return self._relation(
            "weakly_connected_component", ["node", Integer], of=of, use_cache=use_cache, **kwargs
        )

    def diameter_range(self):
        """The pair (lower bound relation, upper bound relation) of the diameter, one value each."""
        return self._relation("min_bound", [Integer]), self._relation("max_bound", [Integer])

    def is_connected(self, *, use_cache=False, **kwargs) -> GraphAlgorithmRelationship:
        """Whether the graph is (weakly) connected: one row (connected)."""
        return self._relation("is_connected", [Boolean], use_cache=use_cache, **kwargs)

    def is_acyclic(self) -> GraphAlgorithmRelationship:
        """Whether the graph has no cycle: one row (acyclic)."""
        return self._relation("is_acyclic", [Boolean])

    # -- similarities ----------------------------------------------------------

    def jaccard_similarity(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, score)."""
        return self._relation(
            "jaccard_similarity", ["node", "node", Float], full=full, from_=from_, to=to, between=between
        )

    def cosine_similarity(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, score)."""
        return self._relation(
            "cosine_similarity", ["node", "node", Float], full=full, from_=from_, to=to, between=between
        )

    def adamic_adar(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, score)."""
        return self._relation(
            "adamic_adar", ["node", "node", Float], full=full, from_=from_, to=to, between=between
        )

    def preferential_attachment(self, *, full=None, from_=None, to=None, between=None) -> GraphAlgorithmRelationship:
        """(node_u, node_v, score)."""
        return self._relation(
            "preferential_attachment", ["node", "node", Float], full=full, from_=from_, to=to, between=between
        )

    # -- communities -----------------------------------------------------------

    def infomap(
        self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001, teleportation_rate=0.15,
        visit_rate_tolerance=1e-15, randomization_seed=8675309, *, diagnostic_info=False,
    ) -> GraphAlgorithmRelationship:
        """(node, community_label)."""
        return self._relation(
            "infomap", ["node", Integer], max_levels=max_levels, max_sweeps=max_sweeps,
            level_tolerance=level_tolerance, sweep_tolerance=sweep_tolerance, teleportation_rate=teleportation_rate,
            visit_rate_tolerance=visit_rate_tolerance, randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info,
        )

    def louvain(
        self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001, randomization_seed=8675309,
        *, diagnostic_info=False,
    ) -> GraphAlgorithmRelationship:
        """(node, community_label)."""
        return self._relation(
            "louvain", ["node", Integer], max_levels=max_levels, max_sweeps=max_sweeps,
            level_tolerance=level_tolerance, sweep_tolerance=sweep_tolerance, randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info,
        )

    def leiden(self, resolution=1.0, max_levels=100, *, of=None) -> GraphAlgorithmRelationship:
        """(node, community_label) by Leiden community detection.

        Leiden is an alternative to ``label_propagation``, not a better version of it: it optimises
        modularity and every community it returns is internally connected, which label propagation does
        not guarantee, though it is not reliably better at recovering a known ground truth; choose by the
        property wanted. A ``resolution`` above 1.0 favours more, smaller communities, below 1.0 fewer,
        larger ones. It is deterministic: the same graph always yields the same labels, whereas the
        published algorithm randomises its visit and merge order.
        """
        return self._relation("leiden", ["node", Integer], resolution=resolution, max_levels=max_levels, of=of)

    def label_propagation(self, max_sweeps=10, sweep_tolerance=0.0001, randomization_seed=8675309, *,
                          diagnostic_info=False) -> GraphAlgorithmRelationship:
        """(node, community_label)."""
        return self._relation(
            "label_propagation", ["node", Integer], max_sweeps=max_sweeps, sweep_tolerance=sweep_tolerance,
            randomization_seed=randomization_seed, diagnostic_info=diagnostic_info,
        )
