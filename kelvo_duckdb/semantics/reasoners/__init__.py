"""The reasoners under the nested import path."""

from kelvo_duckdb.semantics.reasoners import graph, prescriptive, predictive  # noqa: F401
