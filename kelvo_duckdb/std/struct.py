"""Struct values: packing named fields and reading one back.

Example: ``select(struct_module.struct_extract(struct_module.struct_pack(age=p.age, city=p.city), "city").alias("c")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def struct_pack(**kwargs) -> FunctionCallExpression:
    """Constructs a struct containing the key-value pairs."""
    args = []
    for name, value in kwargs.items():
        args.append(name)
        args.append(value)
    return FunctionCallExpression("struct_pack", args)


def struct_extract(struct_expr, key) -> FunctionCallExpression:
    """Extracts a field value from a struct by its key."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
