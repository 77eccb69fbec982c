"""The graph reasoner's public classes, read from ``kelvo_duckdb.reasoners.graph`` on first use."""

import kelvo_duckdb._lazy as _lazy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(), {name: ("kelvo_duckdb.reasoners.graph", "the graph reasoner") for name in __all__}
)
