"""top_distinct()/bottom_distinct(): the shapes the compiler writes, and the refusal of every other.

``where(top_distinct(3, desc(p.score))).select(distinct(p.score))`` keeps the
three highest distinct scores: the compiler writes it as ``SELECT DISTINCT ...
ORDER BY ... LIMIT 3``. It writes only these:

- the window has sort keys and no ``per(...)``, and the query no grouping;
- the query's only projection is one ``distinct(...)`` with at least one
  expression and no aggregate;
- every sort key is a property read (through the same variable) that is one
  of the distinct expressions: ordering distinct values by anything else has
  no single value per distinct row;
- every other filter reads only variables that the distinct expressions or
  the sort keys read.

Every other use of the two windows is refused here, before the compile, in
the user's terms.
"""

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import AliasedExpression, DistinctExpression, PropertyReference
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.std.aggregates import TopExpression

__all__ = ["refuse_unwritable_distinct_limit"]

_KINDS = ("top_distinct", "bottom_distinct")


def _same_property(a, b):
    """True when ``a`` and ``b`` read the same property through variables of the same alias."""
    if not isinstance(a, PropertyReference) or not isinstance(b, PropertyReference):
        return False
    return get_alias(a.concept_ref) == get_alias(b.concept_ref) and a.name == b.name


def _key_expr(sort_key):
    return getattr(sort_key, "expr", sort_key)


def _raw(value):
    return value.expr if isinstance(value, AliasedExpression) else value


_ABSENT = object()


def _field(node, name):
    try:
        return getattr(node, name)
    except (AttributeError, KeyError):
        return _ABSENT


def _holds_aggregate(node):
    """Whether ``node`` computes an aggregate at its own level (a concept or a property read holds none)."""
    if node is None or isinstance(node, (Concept, ConceptReference, PropertyReference)):
        return False
    if isinstance(node, AggregateExpression):
        return True
    for name in ("expr", "left", "right", "arg"):
        value = _field(node, name)
        if value is not _ABSENT and _holds_aggregate(value):
            return True
    for name in ("exprs", "args"):
        values = _field(node, name)
        if values is not _ABSENT and isinstance(values, (list, tuple)):
            for value in values:
                items = value if isinstance(value, list) else [value]
                if any(_holds_aggregate(item) for item in items):
                    return True
    return False


def _writable(query, window):
    if getattr(query, "grouping", None) or window.grouping or not window.sort_keys:
        return False
    projections = query.projections
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return False
    values = list(projections[0].exprs)
    if not values or any(_holds_aggregate(_raw(v)) for v in values):
        return False
    for key in window.sort_keys:
        if not any(_same_property(_key_expr(key), _raw(v)) for v in values):
            return False
    read = set()
    for v in values:
        extract_variables(v, read)
    for key in window.sort_keys:
        extract_variables(_key_expr(key), read)
    read_ids = {id(v) for v in read}
    for f in query.filters:
        if f is window:
            continue
        found = set()
        extract_variables(f, found)
        if any(id(v) not in read_ids for v in found):
            return False
    return True


def refuse_unwritable_distinct_limit(query):
    """Refuse a query whose top_distinct()/bottom_distinct() filter the compiler cannot write."""
    for f in query.filters:
        if isinstance(f, TopExpression) and f.kind in _KINDS and not _writable(query, f):
            kind = str(f.kind)
            raise ValueError(
                kind
                + "(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection "
                "whose expressions include every "
                + kind
                + "(...) sort key, and no other filter referencing a concept not represented in that "
                "projection or its sort keys -- this query didn't match that shape. See the docstring of "
                "kelvo_duckdb.query_distinct_limit_check for the exact requirements."
            )
    return None
