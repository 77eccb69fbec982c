"""Aggregate nodes: an aggregate function over one argument, with its own
grouping keys (``per``) and filters (``where``)."""

from __future__ import annotations

from kelvo_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_none,
    reject_per_builder,
)
from kelvo_duckdb.expression import BaseExpression, shown
from kelvo_duckdb.compiler.utils import _opt, is_aggregate_or_window_shaped

__all__ = ["AggregateExpression", "aggregates_in", "first_window", "holds_total_or_window", "refuse_window_inside"]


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
        window = first_window(arg) if func else None
        if window is not None:
            lowered = str(func).lower()
            refuse_window_inside(f"{lowered}({arg!r})", window, "operand", "an aggregate", lowered)
        self.func = func
        self.arg = arg
        self._per = []
        self._filters = []

    def per(self, *grouping) -> AggregateExpression:
        """Add grouping keys; returns the same aggregate."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        for key in grouping:
            if holds_total_or_window(key):
                raise ValueError(
                    str(self.func).lower() + "(...).per(" + repr(key) + "): a grouping key is a value of each "
                    "row, and an aggregate or window is a value of many rows, so it cannot name a group. "
                    "Group by the rows' own values (a property or a concept), or give the aggregate its own "
                    ".per(...) and select it beside this one. To group by a per-group value (customers by their "
                    "number of orders), store it per entity with a rule first, then group by that property: "
                    "m.Property(f\"{Customer} has {Integer:orders}\"); m.where(o.customer == c).define("
                    "c.orders(agg.count(o).per(c))); m.select(c.orders, agg.count(c).per(c.orders))."
                )
        self._per.extend(grouping)
        return self

    def where(self, *filters) -> AggregateExpression:
        """Add filters that apply to this aggregate alone; returns the same aggregate."""
        reject_none(filters, "where")
        for condition in filters if self.func else ():  # a case arm's carrier (no func) holds the arm's own
            if _holds_existence_query(condition):
                lowered = str(self.func).lower()
                raise ValueError(
                    f"{lowered}(...).where({condition!r}): an aggregate's filter cannot test whether a query "
                    "has a row; its conditions test each row the aggregate reads, so write them in the "
                    f"where(...) directly: {lowered}(o).where(o.tags != \"c\") rather than "
                    f"{lowered}(o).where(m.where(o.tags != \"c\")). To keep the rows for which a query of other "
                    "rows has a row, store that with a rule first, then filter by the stored property."
                )
        for condition in filters if self.func else ():
            window = first_window(condition)
            if window is not None:
                refuse_window_inside(f"{str(self.func).lower()}(...).where({condition!r})", window,
                                     "filters (.where(...))", "an aggregate")
        self._filters.extend(filters)
        return self

    def __repr__(self):
        """The total as its user writes it: count(p.r).per(o), max(x).where(supplies(s, p, x)).per(s)."""
        own = self.__dict__
        if not self.func:
            # A query's value carried as an operand of |: written as that query.
            return _chain("where", own.get("_filters")) + ".select(" + _values_text([self.arg]) + ")"
        operands = list(own.get("_over") or ())
        if self.arg is not None:
            operands.append(self.arg)
        text = str(self.func).lower() + "(" + _values_text(operands)
        sep = own.get("_sep", ",")
        if sep != ",":
            text += (", " if operands else "") + "sep=" + repr(sep)
        text += ")"
        if own.get("_filters"):
            text += "." + _chain("where", own["_filters"])
        if own.get("_per"):
            text += "." + _chain("per", own["_per"])
        return text


def _values_text(values):
    # Written out element by element, so that no element's == is involved.
    return ", ".join(shown(v) for v in values)


def _chain(name, values):
    """``.where(...)`` or ``.per(...)`` as written, its conditions or keys shown as they are written."""
    return name + "(" + ", ".join(repr(v) for v in values or ()) + ")"


def holds_total_or_window(node, depth=0):
    """Whether ``node`` is, or holds in its operands, an aggregate or window."""
    if node is None or depth > 32 or isinstance(node, (str, int, float, bool)):
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    fields = getattr(node, "__dict__", None)
    if type(node).__name__ in ("Concept", "ConceptReference", "PropertyReference") or not isinstance(fields, dict):
        return False
    for name in ("left", "right", "expr", "arg"):
        if name in fields and holds_total_or_window(fields[name], depth + 1):
            return True
    for name in ("args", "exprs"):
        values = fields.get(name)
        if isinstance(values, (list, tuple)) and any(holds_total_or_window(v, depth + 1) for v in values):
            return True
    return False


_WINDOW_CLASS_NAMES = frozenset({
    "RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression", "WindowAggExpression",
    "LagLeadExpression", "ValueWindowExpression"})


def first_window(node, depth=0):
    """The first window or limit (rank(), lag(), top(), ...) that ``node`` is or reads in its operands, sort
    keys included, else None; a query of its own (a value of its own rows) and an aggregate's own filters and
    grouping keys are not looked into."""
    if node is None or depth > 32 or isinstance(node, (str, bytes, int, float, bool)):
        return None
    if isinstance(node, (list, tuple)):
        for value in node:
            found = first_window(value, depth + 1)
            if found is not None:
                return found
        return None
    names = {k.__name__ for k in type(node).__mro__}
    if names & _WINDOW_CLASS_NAMES:
        return node
    fields = getattr(node, "__dict__", None)
    if names & {"Concept", "ConceptReference", "PropertyReference"} or not isinstance(fields, dict):
        return None
    if "SortKey" not in names and "BaseExpression" not in names:
        return None
    for name in ("left", "right", "expr", "arg", "args", "exprs"):
        found = first_window(fields.get(name), depth + 1)
        if found is not None:
            return found
    return None


def refuse_window_inside(call_text, window, place, outer="another window", total=None):
    """Refuse the call written ``call_text`` that reads ``window`` in its ``place`` (its operand, its sort keys,
    its partition keys, its filters) of ``outer`` (an aggregate, another window): a window's value is known
    only once every row is read, so no aggregate or other window of the same rows can take it. Says how to
    write it instead: the window stored with a rule and read back, or, for the aggregate ``total`` (its name)
    of a window, the window selected in a query of its own whose column is aggregated."""
    inner = repr(window)
    variable, concept = _rows_of(window)
    stored = variable + ".stored"
    apart = ""
    if total:
        apart = (f"Select the window in a query of its own and aggregate that query's column "
                 f"({total}(concat(m.select({inner}))[0]) over all the rows), or store")
    raise ValueError(
        f"{call_text}: {inner} is a window, and it stands in the {place} of {outer}. A window's value "
        "is known only once the query's rows are all read, so no aggregate or other window of those same rows "
        f"can take it. {apart or 'Store'} the window with a rule first, in a property of its own, then read "
        f"that property: m.where({concept}({variable})).define({stored}({inner})), then "
        f"{call_text.replace(inner, stored, 1)}."
    )


class _InWalkOrder(list):
    def add(self, value):
        self.append(value)


def _rows_of(window):
    """(variable, concept) of the rows ``window`` ranks or reads (p and P of rank(p.v)), for the example
    of a message; ("x", "X") when it reads none."""
    from kelvo_duckdb.compiler.utils import extract_variables, get_alias

    variables = _InWalkOrder()
    try:
        extract_variables(window, variables)
        variable = variables[0]
        concept = getattr(variable, "concept", variable)
        return str(get_alias(variable)), str(getattr(concept, "_concept_name", None) or "X")
    except Exception:
        return "x", "X"


def _holds_existence_query(node, depth=0):
    """Whether ``node`` is, or holds in its operands, an embedded query that selects nothing (a test that
    it has a row); a query selecting a value is a value and may stand in a filter."""
    if node is None or depth > 32 or isinstance(node, (str, bytes, int, float, bool)):
        return False
    if any(k.__name__ == "Query" and k.__module__ == "kelvo_duckdb.query" for k in type(node).__mro__):
        return not getattr(node, "projections", None)
    fields = getattr(node, "__dict__", None)
    if type(node).__name__ in _LEAVES or not isinstance(fields, dict):
        return False
    for name in ("left", "right", "expr", "arg", "operand"):
        if name in fields and _holds_existence_query(fields[name], depth + 1):
            return True
    for name in ("args", "exprs", "operands"):
        values = fields.get(name)
        if isinstance(values, (list, tuple)) and any(_holds_existence_query(v, depth + 1) for v in values):
            return True
    return False


_LEAVES = ("Concept", "ConceptReference", "PropertyReference")


def aggregates_in(node, found, fields, into_aggregates=False, max_depth=64):
    """Add to ``found`` (by its ``add``, else by ``append``) the aggregates of ``node``'s tree of operands,
    in walk order.

    Below a node the walk reads the operands named by ``fields``, in that order, from the node's own
    fields (never through a lookup of a member: a concept or a reference is a leaf); a list, tuple or dict
    of operands is read item by item. Each caller names what it reads: a condition its operators and
    calls, a head's value also a call's target and an entity's fields. An aggregate is not entered unless
    ``into_aggregates`` (an aggregate of aggregates then gives both); nothing deeper than ``max_depth``
    below ``node`` is read (None: no bound).
    """
    add = getattr(found, "add", None) or found.append

    def walk(item, depth):
        if item is None or isinstance(item, (str, bytes, int, float, bool)):
            return
        if max_depth is not None and depth > max_depth:
            return
        if isinstance(item, (list, tuple)):
            for element in item:
                walk(element, depth)
            return
        if isinstance(item, dict):
            for element in item.values():
                walk(element, depth)
            return
        if isinstance(item, AggregateExpression):
            add(item)
            if not into_aggregates:
                return
        elif type(item).__name__ in _LEAVES:
            return
        for name in fields:
            walk(_opt(item, name), depth + 1)

    walk(node, 0)
