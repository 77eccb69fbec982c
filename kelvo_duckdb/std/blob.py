"""Binary values: encoding text, base64 and hex forms.

Example: ``select(p.name, blob_module.base64(blob_module.encode(p.name)).alias("b64")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def encode(string_expr) -> FunctionCallExpression:
    """The text as a blob of its UTF-8 bytes."""
    return FunctionCallExpression("encode", [string_expr])


def decode(blob_expr, encoding="utf-8") -> FunctionCallExpression:
    """The blob's bytes read as text; only the encoding "utf-8" is understood."""
    return FunctionCallExpression("decode", [blob_expr, encoding])


def base64(blob_expr) -> FunctionCallExpression:
    """The base64 text of a blob."""
    return FunctionCallExpression("base64", [blob_expr])


def from_base64(string_expr) -> FunctionCallExpression:
    """The blob of a base64 text."""
    return FunctionCallExpression("from_base64", [string_expr])


def hex(blob_expr) -> FunctionCallExpression:
    """The hexadecimal text of a blob."""
    return FunctionCallExpression("hex", [blob_expr])


def unhex(string_expr) -> FunctionCallExpression:
    """The blob of a hexadecimal text."""
    return FunctionCallExpression("unhex", [string_expr])
