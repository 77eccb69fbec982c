"""The predictive reasoner's public classes, read from ``kelvo_duckdb.reasoners.predictive`` on first use."""

import kelvo_duckdb._lazy as _lazy

__all__ = ["GNN", "PropertyTransformer"]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(), {name: ("kelvo_duckdb.reasoners.predictive", "the predictive reasoner") for name in __all__}
)
