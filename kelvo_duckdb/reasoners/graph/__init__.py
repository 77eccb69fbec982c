"""Graph reasoner: graph views over a model and graph algorithms as queryable relations."""

from kelvo_duckdb.reasoners.graph.graph import Graph
from kelvo_duckdb.reasoners.graph.graph_proxies import GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
