"""The predictive reasoner: learned predictions over a model's concepts and relationships.

``PropertyTransformer`` encodes concept properties into feature matrices;
``GNN``, the graph neural network estimator, is bound on first use.
"""

from kelvo_duckdb import _lazy
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(),
    {"GNN": ("kelvo_duckdb.reasoners.predictive.predictive", "the graph neural network estimator")},
)
