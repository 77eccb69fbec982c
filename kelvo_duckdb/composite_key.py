"""The scalar identity text of a composite-key entity.

A concept identified by several keys stores one generated ``id`` column that
joins the key parts into one text. Every place that computes or matches such
an identity must build exactly the same text from the same parts in the same
order, so it is built here and nowhere else.
"""

from __future__ import annotations

__all__ = ["COMPOSITE_KEY_SEPARATOR", "escaped_key_part_sql", "composite_key_sql"]

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql: str) -> str:
    """SQL text of one key part cast to text and escaped for joining.

    Backslashes are doubled first, then every underscore is preceded by a
    backslash, so an unescaped underscore in the joined text is always a
    separator.
    """
    return "replace(replace(CAST(" + part_sql + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def composite_key_sql(part_sqls) -> str:
    """SQL text joining the escaped key parts (two or more) with the separator."""
    return (
        "CONCAT_WS('"
        + COMPOSITE_KEY_SEPARATOR
        + "', "
        + ", ".join(escaped_key_part_sql(p) for p in part_sqls)
        + ")"
    )
