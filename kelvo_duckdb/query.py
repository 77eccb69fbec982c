"""The Query object that where() and select() build."""

import itertools
import threading

from kelvo_duckdb.expression import BaseExpression

_active_model_local = threading.local()

# Guards the read-increment-write of a model's reference counter, so aliases
# stay unique when one model builds queries on several threads.
_ref_counter_lock = threading.Lock()


def next_ref_number(model):
    """Advance ``model.ref_counter`` by one and return the new value."""
    with _ref_counter_lock:
        value = getattr(model, "ref_counter", 0) + 1
        model.ref_counter = value
    return value


def get_active_model():
    """The calling thread's active model."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model):
    """Make ``model`` the calling thread's active model."""
    _active_model_local.model = model


class Query:
    """One question over one model: filters (a conjunction) and projections."""

    def __init__(self, model, filters=None):
        from kelvo_duckdb.dsl_validation import (
            reject_multiple_top_filters,
            reject_none,
            reject_sort_key_or_distinct,
        )

        self.model = model
        if filters:
            reject_none(filters, "where")
            reject_sort_key_or_distinct(filters)
            reject_multiple_top_filters(filters)
        self.filters = list(filters) if filters else []
        self.projections = []
        self.alias = "query_" + str(next_ref_number(model))

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)

    def where(self, *filters):
        """Add conditions, all of which must hold; returns this query."""
        from kelvo_duckdb.dsl_validation import (
            reject_multiple_top_filters,
            reject_none,
            reject_sort_key_or_distinct,
        )

        reject_none(filters, "where")
        reject_sort_key_or_distinct(filters)
        self.filters.extend(filters)
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections):
        """Add result columns; returns this query."""
        from kelvo_duckdb.dsl_validation import reject_none

        reject_none(projections, "select")
        self.projections.extend(projections)
        return self

    def cross_join(self):
        """Allow concepts that no condition relates (a full cross product)."""
        self._allow_cross_join = True
        return self

    def rollup(self, *dims):
        """Group by ROLLUP of ``dims`` (subtotals from the right, then a grand total)."""
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def __getitem__(self, idx):
        raise ValueError(
            "query results can't be indexed positionally (query[0]) -- give the column a "
            "name with .alias(...) where you select it and reference it by that name, or "
            "combine queries with union()/concat() first (whose own [i] indexing does work)."
        )

    def __or__(self, other):
        return _CaseChain([_to_case_arm(self), _to_case_arm(other)])

    def __ror__(self, other):
        return _CaseChain([_to_case_arm(other), _to_case_arm(self)])

    def recommend_views(self):
        """The recommendation report for this query."""
        from kelvo_duckdb.recommendation import recommend

        return recommend(self)


class QueryColumnReference(BaseExpression):
    """Column ``idx`` (from 0) of the projections of ``query``."""

    def __init__(self, query, idx):
        self.query = query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.query), self.idx))

    def __str__(self):
        return f"QueryCol({self.query.alias}, {self.idx})"

    __repr__ = __str__


def _to_case_arm(x):
    """A carrier arm for a query operand of ``|``; any other operand as it is."""
    if not isinstance(x, Query):
        return x
    from kelvo_duckdb.aggregate_expression import AggregateExpression

    if len(x.projections) != 1:
        raise ValueError("`|` case-when arms must select() exactly one value")
    carrier = AggregateExpression("", x.projections[0])
    carrier._filters = list(x.filters)
    return carrier


class _CaseChain(BaseExpression):
    """A flattened chain of ``|``-combined case-when arms (first arm that holds wins)."""

    def __init__(self, arms):
        self.arms = arms

    @staticmethod
    def _arms_of(other):
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other):
        return _CaseChain(list(itertools.chain(self.arms, _CaseChain._arms_of(other))))

    def __ror__(self, other):
        return _CaseChain(list(itertools.chain(_CaseChain._arms_of(other), self.arms)))

    def __repr__(self):
        return " | ".join(repr(a) for a in self.arms)
