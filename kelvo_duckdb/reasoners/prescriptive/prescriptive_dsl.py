"""Constraint helpers of the problem language: implication, all-different, special ordered sets."""

from kelvo_duckdb.expression import Expression, FunctionCallExpression
from kelvo_duckdb.aggregate_expression import AggregateExpression


def implies(left, right):
    """Wherever ``left`` (an equality) holds, ``right`` (a comparison) holds."""
    return Expression(left, "implies", right)


def all_different(*args):
    """The values of the last argument differ pairwise; earlier arguments are kept in ``_over``."""
    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def special_ordered_set_type_1(var_ref):
    """At most one instance of the variable declared over ``var_ref`` is non-zero."""
    return FunctionCallExpression("sos1", [var_ref])


def special_ordered_set_type_2(var_ref):
    """At most two consecutive instances of the variable declared over ``var_ref`` are non-zero."""
    return FunctionCallExpression("sos2", [var_ref])
