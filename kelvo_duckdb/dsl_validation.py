"""Argument checks run by the language's entry points before they build anything.

Each check turns a mistake that would otherwise compile into SQL failing with
an unrelated error, or into a silently wrong answer, into a ``ValueError``
that names the call and says what to write instead.  The standard library's
and the query module's classes are resolved when a check runs, since those
modules import this one.
"""

from __future__ import annotations

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.expression import (
    DistinctExpression,
    Expression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    selected_column_counts,
)
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.property import Property


__all__ = [
    "reject_none",
    "reject_per_builder",
    "reject_sort_key_or_distinct",
    "reject_multiple_top_filters",
    "reject_non_numeric_property",
    "normalize_single_value_query_argument",
    "check_operands",
]

_NONE_MESSAGE = (
    "{method}(...) received None where a Kelvo expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")

_PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was "
    "expected -- .per(...)'s argument is always the raw column(s) to group by, not another grouping "
    "object. Did you mean to pass the column directly instead of wrapping it in per(...)?"
)

_SORT_KEY_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was "
    "expected -- asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() "
    "argument."
)

_DISTINCT_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was expected "
    "-- distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or as a "
    "top-level select() projection, not as a where() argument."
)

_MULTIPLE_TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only "
    "the first is honored, silently ignoring the rest, so this is rejected instead. Use a single "
    "top(k, ...)/bottom(k, ...) call to combine sorting and limiting in one filter."
)


# The standard library's grouping, sort and top classes, registered by
# ``kelvo_duckdb.std.aggregates`` when it is imported: before that no value can
# be one of them, so the checks below have nothing to refuse.
_STD_CLASSES = {}


def register_std_classes(**classes):
    """Record the standard library classes the argument checks look for (``PerBuilder``, ``SortKey``, ...)."""
    _STD_CLASSES.update(classes)


def _std_class(name):
    """A class of the standard library's aggregates module, or None before it is imported."""
    return _STD_CLASSES.get(name)


def reject_none(values, method_name):
    """Refuse a None among ``values``: ``method_name(...)`` got an unassigned value."""
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.format(method=method_name))


def reject_python_bool(filters, method_name):
    """Refuse a Python ``True`` / ``False`` among the conditions of ``method_name(...)``.

    Such a value is a comparison that Python worked out itself before the query saw it, so it keeps
    every row or none, whatever the data holds.
    """
    for position, value in enumerate(filters, start=1):
        if isinstance(value, bool):
            raise TypeError(
                f"{method_name}() received the Python bool {value!r} as its condition {position}: Python "
                "evaluated that expression itself instead of building a condition, so it would keep every "
                "row or none whatever the data holds. This happens for an object compared with itself "
                "(x == x), for Python's and / or / not / in (write &, |, not_(...), x.isin([...])), and for "
                "a comparison of two plain Python values. Write the condition over the model's "
                "properties, e.g. where(p.age > 30)."
            )


def reject_per_builder(values):
    """Refuse a grouping object where raw grouping columns are expected."""
    per_builder = _std_class("PerBuilder")
    if per_builder is None:
        return
    for value in values:
        if isinstance(value, per_builder):
            raise ValueError(_PER_BUILDER_MESSAGE)


def reject_sort_key_or_distinct(filters):
    """Refuse a sort marker or a distinct(...) among where() filters."""
    sort_key = _std_class("SortKey")
    for value in filters:
        if sort_key is not None and isinstance(value, sort_key):
            raise ValueError(_SORT_KEY_MESSAGE)
        if isinstance(value, DistinctExpression):
            raise ValueError(_DISTINCT_MESSAGE)


def reject_multiple_top_filters(filters):
    """Refuse more than one top/bottom/limit/order_by filter in one query."""
    top_expression = _std_class("TopExpression")
    if top_expression is None:
        return
    if sum(1 for value in filters if isinstance(value, top_expression)) >= 2:
        raise ValueError(_MULTIPLE_TOP_MESSAGE)


def reject_non_numeric_property(arg, func_name):
    """Refuse a running sum over a property statically typed String or Boolean."""
    prop = getattr(arg, "prop_obj", None)
    if prop is None:
        return
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        type_name = None
    if type_name not in ("String", "Boolean"):
        return
    label = getattr(arg, "name", None)
    if not (isinstance(label, str) and label):
        label = getattr(prop, "name", None) or "?"
    raise ValueError(
        f"{func_name}(...) requires a numeric argument to sum; {label!r} is a {type_name} property "
        "-- running sums only make sense over numeric quantities."
    )


def normalize_single_value_query_argument(arg, func_name):
    """The value to aggregate for ``func_name(arg)``.

    A query given to sum/avg/min/max must select exactly one column and is
    replaced by column 0 of a set-operation query over it.
    """
    func = str(func_name).lower()
    if func not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    # The query road sits above the language; its classes are reached through the hooks it answers.
    union_class = hooks.union_query_class.resolve()
    is_union = isinstance(arg, union_class)
    if not is_union and not isinstance(arg, hooks.query_class.resolve()):
        return arg
    projections = arg.queries[0].projections if is_union else arg.projections
    columns = 0
    for projection in projections:
        exprs = getattr(projection, "exprs", None)
        columns += len(exprs) if exprs is not None else 1
    if columns != 1:
        raise ValueError(
            f"{func}(<query>) requires the query to select exactly one column -- got {columns}. A "
            "query with no .select(...) implicitly projects every column of its base concept, "
            f"which has no single well-defined value to {func}. Select the one column you mean, "
            f"e.g. {func}(where(...).select(SomeConcept.some_property))."
        )
    if is_union:
        union = arg
    else:
        union = union_class([arg])
        # Written as the one query it stands for (agg.max(m.where(...).select(o.total))), in messages.
        union._one_query_written = True
    return union[0]


_OPERAND_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "_filters", "_per")


def check_operands(values, method_name):
    """Refuse operands of ``method_name(...)`` that no query can answer.

    Two mistakes are caught in one walk over the nodes' own operand fields
    (no attribute probe, so no traversal is opened, and no recursion, so a
    deep tree cannot exhaust the stack):

    - ``x == None`` / ``x != None`` (or ``x > None``...): a comparison with a
      missing value holds for no value at all; what is meant is the presence test;
    - a property read without the concept or variable it belongs to
      (``prop > 35``): it does not say whose value to compare;
    - a query compared or computed with as a value (``<query> > 3``,
      ``<query> * 2``) that does not select exactly one column.
    """

    stack = list(values)
    seen = set()
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (str, int, float, bool, Concept, ConceptReference)):
            continue
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, Property):
            raise ValueError(_property_without_concept_message(node, method_name))
        fields = getattr(node, "__dict__", None)
        if not isinstance(fields, dict):
            if isinstance(node, (list, tuple)):
                stack.extend(node)
            continue
        if isinstance(node, PropertyReference):
            if fields.get("concept_ref") is None and isinstance(fields.get("prop_obj"), Property):
                raise ValueError(_property_without_concept_message(fields["prop_obj"], method_name))
            continue
        if isinstance(node, PropertyReferenceCall):
            prop_ref = fields.get("prop_ref")
            prop = getattr(prop_ref, "prop_obj", None)
            if fields.get("target") is None and getattr(prop, "is_concept_to_concept", False):
                raise ValueError(_call_with_none_message(node, prop_ref, prop, method_name))
            continue
        if isinstance(node, RelationshipCall):
            args = fields.get("args") or ()
            rel = fields.get("rel")
            if (len(args) >= 2 and args[1] is None and getattr(rel, "is_concept_to_concept", True)
                    and getattr(rel, "target_concept_name", None)):
                shown = str(args[0]) + "." + str(getattr(rel, "name", ""))
                raise ValueError(_call_with_none_message(node, shown, rel, method_name))
        if type(node).__name__ in ("Query", "UnionQuery"):
            continue
        if isinstance(node, Expression):
            left, op, right = fields.get("left"), fields.get("op"), fields.get("right")
            if op in ("=", "==", "!=") and (left is None or right is None):
                raise ValueError(_none_comparison_message(right if right is not None else left, op, method_name))
            if op in ("<", "<=", ">", ">=") and (left is None or right is None):
                raise ValueError(_none_ordering_message(left, op, right, method_name))
            if op in _VALUE_OPS:
                for side in (left, right):
                    if type(side).__name__ in ("Query", "UnionQuery"):
                        _require_one_value(side, op, method_name)
        for field in _OPERAND_FIELDS:
            value = fields.get(field)
            if isinstance(value, (list, tuple)):
                stack.extend(value)
            elif value is not None:
                stack.append(value)


# The operators whose operands are values: a query there stands for the one value it selects.
_VALUE_OPS = frozenset({"=", "==", "!=", "<", ">", "<=", ">=", "+", "-", "*", "/"})


def reject_items_of_several_columns(projections):
    """Refuse a query selected as an item of ``select(...)`` when it selects several columns: an item is one
    value per row of the enclosing query."""
    for item in projections:
        inner = getattr(item, "expr", None) if type(item).__name__ == "AliasedExpression" else item
        if type(inner).__name__ not in ("Query", "UnionQuery"):
            continue
        for count in selected_column_counts(inner):
            if count > 1:
                raise ValueError(
                    f"select(...) was given a query as an item, where it stands for one value of each row, but it "
                    f"selects {count} columns. Select one value of its rows in it (a column, or an aggregate such "
                    f"as where(...).select(agg.count(o))), or select its columns in this query over the variables "
                    f"they share: m.where(o.customer == c).select(c.id, o.id, o.prio) instead of "
                    f"m.select(c.id, m.where(o.customer == c).select(o.id, o.prio))."
                )


def _require_one_value(query, op, method_name):
    for count in selected_column_counts(query):
        if count != 1:
            raise ValueError(
                f"{method_name}(...) was given a query as an operand of {op!r}, where it stands for one value, "
                f"but it selects {count} columns. Select exactly one value of its rows, e.g. "
                f"where(...).select(agg.max(x.value)) {op} ... (an aggregate, or one column of one row)."
            )


def _call_with_none_message(call, member, prop, method_name):
    """The refusal of a relationship call to a concept given None for the related entity."""
    target = getattr(prop, "target_concept_name", None) or "entity"
    return (
        f"{method_name}(...) was given {call!r}: a call of a relationship to {target} names the related "
        f"{target}, and None names none. For the entities related to no {target} write not_({member}) (the "
        f"presence test); for those related to one, {member}."
    )


def _none_comparison_message(shown, op, method_name):
    absent = op != "!="
    return (
        f"{method_name}(...) was given a comparison with None ({shown!r} "
        f"{'==' if absent else '!='} None), which holds for no value: a missing value "
        "is neither equal nor unequal to anything. Use the presence test instead: "
        + (f"not_({shown!r}) (or ~x.as_bool())" if absent else f"{shown!r}.as_bool()")
        + " -- x.as_bool() holds where x has a value, not_(x) where it has none."
    )


def _none_ordering_message(left, op, right, method_name):
    shown = right if left is None else left
    return (
        f"{method_name}(...) was given a comparison with None ({left!r} {op} {right!r}), which holds for no "
        "value: a missing value is neither smaller nor greater than anything. Compare with a value, or use the "
        f"presence test: {shown!r}.as_bool() holds where it has a value, not_({shown!r}) where it has none."
    )


def _property_without_concept_message(prop, method_name):
    name = getattr(prop, "name", None) or "property"
    owner = getattr(prop, "source_concept_name", None) or "Concept"
    return (
        f"{method_name}(...) reads the property {name!r} without a concept: a property holds one "
        f"value per entity of {owner}, so say whose value it is. Write it through the concept or a "
        f"variable of it, e.g. {method_name}({owner}.{name} ...) or p = {owner}.ref(); "
        f"{method_name}(p.{name} ...)."
    )
