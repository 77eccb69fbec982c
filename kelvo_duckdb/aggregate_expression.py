"""Aggregate nodes: an aggregate function over one argument, with its own
grouping keys (``per``) and filters (``where``)."""

from __future__ import annotations

from kelvo_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_none,
    reject_per_builder,
)
from kelvo_duckdb.expression import BaseExpression

__all__ = ["AggregateExpression"]


class AggregateExpression(BaseExpression):
    """``func`` applied to ``arg``, grouped by ``_per`` and filtered by ``_filters``."""

    def __init__(self, func, arg):
        if isinstance(arg, str):
            lowered = str(func).lower()
            raise TypeError(
                f"{lowered}({arg!r}) received a bare string -- that's SQL syntax, not Kelvo; a "
                "string literal never identifies rows to aggregate over (extract_variables can't "
                "resolve one to a concept, so it silently compiles with no FROM clause at all). "
                f"Pass the concept or property directly instead, e.g. {lowered}(Sale)."
            )
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per = []
        self._filters = []

    def per(self, *grouping):
        """Add grouping keys; returns the same aggregate."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        self._per.extend(grouping)
        return self

    def where(self, *filters):
        """Add filters that apply to this aggregate alone; returns the same aggregate."""
        reject_none(filters, "where")
        self._filters.extend(filters)
        return self

    def __repr__(self):
        text = f"{self.func}({self.arg})"
        if self._filters:
            text += " FILTER (" + _list_display(self._filters) + ")"
        if self._per:
            text += " GROUP BY " + _list_display(self._per)
        return text


def _list_display(values):
    # The host's list display, written out so that no element's == is involved.
    return "[" + ", ".join(repr(v) for v in values) + "]"
