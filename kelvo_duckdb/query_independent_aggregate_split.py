"""Split of several ungrouped aggregates of which one reads an embedded query.

``select(sum(spend[1]), count(Pet))`` compiled as one statement cross-joins
the embedded query's rows with the pets, and every aggregate is inflated.
Without grouping each aggregate is a scalar, so each is run as its own
single-projection query and the one-row answers are stitched together.
"""

from kelvo_duckdb.expression import AliasedExpression, BaseExpression

__all__ = ["split_independent_scalar_aggregates"]

_MAX_DEPTH = 12
_EMBEDDED_QUERY_KINDS = ("UnionQuery", "Query", "UnionColumnReference")
_ABSENT = object()

_NO_ROWS_MESSAGE = (
    "an aggregate projection returned no rows when run on its own; this shape cannot be "
    "stitched (see query_independent_aggregate_split)"
)


def _field(node, name):
    """``node.name``, or _ABSENT when the node has no such field.

    Concepts and references answer unknown names with property lookups; a
    refusal there means the field is absent.
    """
    try:
        return getattr(node, name)
    except (AttributeError, KeyError):
        return _ABSENT


# ---------------------------------------------------------------------------
# Outer sources
# ---------------------------------------------------------------------------


def _collect_outer_sources(node, out, depth=0):
    """Add to ``out`` the relations that ``node`` reads, an embedded query counting as one."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for element in node:
            _collect_outer_sources(element, out, depth + 1)
        return
    if depth > _MAX_DEPTH:
        out.add(("unknown", "depth-limit"))
        return
    name = type(node).__name__
    if name in ("UnionQuery", "Query"):
        out.add(("query", id(node)))
    elif name == "UnionColumnReference":
        out.add(("query", id(node.union_query)))
    elif name == "QueryColumnReference":
        out.add(("query", id(node.query)))
    elif name in ("Concept", "ConceptReference"):
        out.add(("concept", id(node)))
    elif name == "PropertyReference":
        _collect_outer_sources(node.concept_ref, out, depth + 1)
    elif name == "AggregateExpression":
        _collect_outer_sources(node.arg, out, depth + 1)
        _collect_outer_sources(getattr(node, "_per", None), out, depth + 1)
        _collect_outer_sources(getattr(node, "_filters", None), out, depth + 1)
    elif name in ("AliasedExpression", "PresenceExpression", "NegatedExpression"):
        _collect_outer_sources(node.expr, out, depth + 1)
    elif name == "DistinctExpression":
        _collect_outer_sources(node.exprs, out, depth + 1)
    elif name == "FunctionCallExpression":
        _collect_outer_sources(node.args, out, depth + 1)
    elif name in ("Expression", "ExistsExpression"):
        _collect_outer_sources(node.left, out, depth + 1)
        _collect_outer_sources(node.right, out, depth + 1)
    elif isinstance(node, BaseExpression):
        out.add(("unknown", name))


def _filters_read_only_one_embedded_query(query):
    """True when the projections and filters together read exactly one relation, an embedded query."""
    sources = set()
    for p in query.projections:
        _collect_outer_sources(_unwrap(p), sources, 0)
    for f in query.filters:
        _collect_outer_sources(f, sources, 0)
    if len(sources) != 1:
        return False
    return next(iter(sources))[0] == "query"


# ---------------------------------------------------------------------------
# The split
# ---------------------------------------------------------------------------


def _unwrap(projection):
    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection):
    node = _unwrap(projection)
    return type(node).__name__ == "AggregateExpression" and not getattr(node, "_per", None)


def _reads_embedded_query(projection):
    visited = set()

    def walk(node, depth):
        if node is None or depth > _MAX_DEPTH or id(node) in visited:
            return False
        visited.add(id(node))
        if type(node).__name__ in _EMBEDDED_QUERY_KINDS:
            return True
        for name in ("expr", "arg", "left", "right"):
            value = _field(node, name)
            if value is not _ABSENT and walk(value, depth + 1):
                return True
        for name in ("args", "exprs"):
            value = _field(node, name)
            if isinstance(value, (list, tuple)):
                for element in value:
                    if walk(element, depth + 1):
                        return True
        return False

    return walk(_unwrap(projection), 0)


def split_independent_scalar_aggregates(query):
    """A result object answering each ungrouped aggregate on its own, or None."""
    if getattr(query, "_independent_aggregate_split", False):
        return None
    if getattr(query, "grouping", None):
        return None
    if getattr(query, "_is_rollup", False):
        return None
    if len(query.projections) < 2:
        return None
    if query.filters and not _filters_read_only_one_embedded_query(query):
        return None
    if not all(_is_scalar_aggregate(p) for p in query.projections):
        return None
    if not any(_reads_embedded_query(p) for p in query.projections):
        return None
    return _IndependentAggregateResult(query)


class _IndependentAggregateResult:
    """The one-row answer of several scalar aggregates, each run as its own query."""

    def __init__(self, query):
        self.query = query

    def to_dict(self):
        row = {}
        query = self.query
        for projection in query.projections:
            sub = query.model.where(*query.filters).select(projection)
            sub._independent_aggregate_split = True
            records = sub.to_dict()
            if not records:
                raise ValueError(_NO_ROWS_MESSAGE)
            first = records[0]
            if len(first) != 1:
                raise ValueError(
                    "expected exactly one column from a single-projection aggregate query, got "
                    + repr(list(first))
                )
            name, value = next(iter(first.items()))
            if name in row:
                n = 1
                while f"{name}_{n}" in row:
                    n += 1
                name = f"{name}_{n}"
            row[name] = value
        return [row]

    def to_df(self):
        import pandas as pd

        return pd.DataFrame(self.to_dict())
