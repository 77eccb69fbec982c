"""Semantic rewrites applied while a query is serialised.

The passes live in their modules (``partition``, ``inverse``); the serializer
reaches them through ``optimize_query``, which the package wires to the hook
``kelvo_duckdb.hooks.optimize_query``.
"""

from kelvo_duckdb.optimizer.inverse import optimize_inverse_relationships
from kelvo_duckdb.optimizer.partition import optimize_semantic_partitioning


def optimize_query(filters, projections, query):
    """The query's filters and projections after the optimizer's passes, in order.

    A rewrite is an optimisation: should one fail, the query runs as written.
    """
    try:
        filters, _contradiction = optimize_semantic_partitioning(filters, projections, query.model)
    except Exception:
        pass
    # The query's own grouping keys are not rewritten by the collapse, so a
    # query that has them keeps its joins.
    if not getattr(query, "grouping", None):
        try:
            filters, projections = optimize_inverse_relationships(filters, projections)
        except Exception:
            pass
    return filters, projections
