"""The predictive reasoner: graph neural network and tabular estimators, feature flattening.

``GNN`` and ``PropertyTransformer`` are bound on first use from their
modules, so importing the package (or one of its modules, such as the
feature flattening) loads neither estimator.
"""

import kelvo_duckdb._lazy as _lazy

__all__ = ["GNN", "PropertyTransformer"]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(),
    {
        "GNN": ("kelvo_duckdb.reasoners.predictive.predictive", "the graph neural network estimator"),
        "PropertyTransformer": ("kelvo_duckdb.reasoners.predictive.predictive_transformer", "the property transformer"),
    },
)
