"""The predictive reasoner's public classes."""

from kelvo_duckdb.reasoners.predictive import GNN, PropertyTransformer  # noqa: F401
