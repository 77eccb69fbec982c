"""Tagged union values: building one and reading its tag or a member.

Example: ``select(union_module.union_tag(union_module.union_value(age=p.age)).alias("tag")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def union_value(**kwargs) -> FunctionCallExpression:
    """Packs a single member name and value into a tagged union."""
    if len(kwargs) != 1:
        raise ValueError(
            "union_value() takes exactly one keyword argument (member=value), got " + str(len(kwargs))
        )
    (name, value), = kwargs.items()
    return FunctionCallExpression("union_value", [name, value])


def union_extract(union_expr, member) -> FunctionCallExpression:
    """Extracts a member value from a tagged union by its member name."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr) -> FunctionCallExpression:
    """Returns the name/tag of the currently active union member."""
    return FunctionCallExpression("union_tag", [union_expr])
