"""The graph reasoner's public classes, read from ``kelvo_duckdb.reasoners.graph`` on first use."""

from kelvo_duckdb import _lazy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(), {name: ("kelvo_duckdb.reasoners.graph", "the graph reasoner") for name in __all__}
)
