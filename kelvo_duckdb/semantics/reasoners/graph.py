"""The graph reasoner's public classes."""

from kelvo_duckdb.reasoners.graph import Graph, GraphNodeProxy, GraphEdgeProxy, GraphAlgorithmRelationship  # noqa: F401
