"""Enumerations: the values of an ENUM type, its first and last value, a value's code.

Example::

    m.con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    select(enum_module.enum_range(cast("ok", "mood")).alias("moods")).to_df()  # [sad, ok, happy]
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def enum_range(enum_val) -> FunctionCallExpression:
    """Returns the range of values in an enum type."""
    return FunctionCallExpression("enum_range", [enum_val])


def enum_first(enum_val) -> FunctionCallExpression:
    """Returns the first value of an enum type."""
    return FunctionCallExpression("enum_first", [enum_val])


def enum_last(enum_val) -> FunctionCallExpression:
    """Returns the last value of an enum type."""
    return FunctionCallExpression("enum_last", [enum_val])


def enum_code(enum_val) -> FunctionCallExpression:
    """Returns the internal code/index value of an enum member."""
    return FunctionCallExpression("enum_code", [enum_val])
