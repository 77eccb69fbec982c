"""The walks the pre-passes of ``query_prepasses`` share: a node's fields and operands read without
opening a traversal, the sort keys and own filters of a window or aggregate, whether an aggregate is
reachable, and the classes the passes test against (read at each call).
"""

from __future__ import annotations

from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.compiler.utils import SORTED_WINDOW_CLASS_NAMES
from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.query import Query
from kelvo_duckdb.query_postprocess import _CaseChain


_LITERALS = (int, float, str, bool)

def _probe_field(node, name):
    fields = getattr(node, "__dict__", None)
    return fields.get(name) if isinstance(fields, dict) else None


_ABSENT = object()


def _probe(node, name):
    """``node.<name>`` by ordinary attribute lookup; ``_ABSENT`` only when the lookup says so."""
    try:
        return getattr(node, name)
    except AttributeError:
        return _ABSENT


def _any_operand(node, test):
    """True when ``test`` holds for an operand of ``node``: its ``left``, ``right``,
    ``expr``, ``exprs`` items, ``arg`` or ``args`` items (nested lists included)."""
    for field in ("left", "right", "expr"):
        value = _probe(node, field)
        if value is not _ABSENT and test(value):
            return True
    exprs = _probe(node, "exprs")
    if exprs is not _ABSENT and any(test(e) for e in exprs):
        return True
    arg = _probe(node, "arg")
    if arg is not _ABSENT and test(arg):
        return True
    args = _probe(node, "args")
    if args is not _ABSENT:
        for element in args:
            if isinstance(element, list):
                if any(test(item) for item in element):
                    return True
            elif test(element):
                return True
    return False


def _sort_key_expr(sk):
    """The expression a sort key orders by: its ``expr``, or the key itself when it has none.

    A property reference is never probed: looking up a name it does not hold
    would open a chained traversal.
    """
    if isinstance(sk, _property_reference_class()):
        return sk
    value = _probe(sk, "expr")
    return sk if value is _ABSENT else value


class _BareSortKey:
    """The slot of a sort key written without a direction (``top(2, <query>)``)."""

    def __init__(self, expr):
        self.expr = expr


def _sort_keys_of(node):
    """The sort keys of a window or limit (``top()``, ``rank()``, ...) whose value is read as any other
    operand is: an embedded query ordered by stands for one value of each row. A key with a direction
    (``desc(...)``) is its own slot; of the keys without one, only an embedded query is read (it is marked
    in place, nothing replaces it)."""
    if type(node).__name__ not in _WINDOW_CLASSES:
        return ()
    keys = []
    for key in getattr(node, "sort_keys", None) or ():
        if type(key).__name__ == "SortKey":
            keys.append(key)
        elif type(key).__name__ == "Query":
            keys.append(_BareSortKey(key))
    return keys


def _aggregate_filters_of(node):
    """(list, index) of each condition of an aggregate's own ``.where(...)``: an embedded query compared
    there is one value per row the aggregate reads, correlated as one in the query's filters is."""
    if type(node).__name__ != "AggregateExpression":
        return ()
    own = getattr(node, "_filters", None)
    return [(own, i) for i in range(len(own))] if isinstance(own, list) else ()


def _column_name(index):
    return "col_" + str(index)


def _property_reference_class():
    return PropertyReference


def _union_query_class():
    return UnionQuery


def _query_class():
    return Query


def _case_chain_class():
    return _CaseChain


def _query_label(query):
    alias = getattr(query, "alias", None)
    return repr(str(alias)) if isinstance(alias, str) else "<unnamed>"

# The nodes that order rows by sort keys.
_WINDOW_CLASSES = SORTED_WINDOW_CLASS_NAMES

def _contains_aggregate(node, visited=None):
    """True when an aggregate is reachable from ``node`` along the operand fields."""
    if node is None:
        return False
    if visited is None:
        visited = set()
    if id(node) in visited:
        return False
    visited.add(id(node))
    if type(node).__name__ == "AggregateExpression":
        return True
    if isinstance(node, _property_reference_class()):
        return False
    for name in ("left", "right", "expr", "arg"):
        value = _probe(node, name)
        if value is not _ABSENT and _contains_aggregate(value, visited):
            return True
    for name in ("exprs", "args"):
        value = _probe(node, name)
        if value is _ABSENT or not value:
            continue
        for item in value:
            if isinstance(item, list):
                for element in item:
                    if _contains_aggregate(element, visited):
                        return True
            elif _contains_aggregate(item, visited):
                return True
    return False
