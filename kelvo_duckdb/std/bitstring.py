"""Bit strings and bit counts.

Example: ``select(p.name, bitstring_module.bit_count(p.age).alias("ones")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def bit_count(integer_expr) -> FunctionCallExpression:
    """The number of set bits of an integer or a bit string."""
    return FunctionCallExpression("bit_count", [integer_expr])


def bit_position(substring_expr, bitstring_expr) -> FunctionCallExpression:
    """The 1-based index of the first occurrence of the bit pattern substring_expr in bitstring_expr (0 when absent)."""
    return FunctionCallExpression("bit_position", [substring_expr, bitstring_expr])


def get_bit(bitstring_expr, index_expr) -> FunctionCallExpression:
    """The bit at a 0-based index of a bit string."""
    return FunctionCallExpression("get_bit", [bitstring_expr, index_expr])


def set_bit(bitstring_expr, index_expr, state_expr) -> FunctionCallExpression:
    """The bit string with the bit at a 0-based index set to state_expr (0 or 1)."""
    return FunctionCallExpression("set_bit", [bitstring_expr, index_expr, state_expr])
