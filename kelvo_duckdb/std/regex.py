"""Regular expressions over text: match, search, extract, replace, split.

Example: ``where(regex.match(p.name, "^[AB]")).select(p.name).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def match(expr, pattern) -> FunctionCallExpression:
    """Checks if the start of expr matches pattern (like Python's re.match)."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr, pattern) -> FunctionCallExpression:
    """Checks if expr contains a match for pattern anywhere (like Python's re.search)."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr, pattern) -> FunctionCallExpression:
    """Checks if all of expr matches pattern (like Python's re.fullmatch)."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr, pattern) -> FunctionCallExpression:
    """Returns a list of all non-overlapping matches of pattern in expr."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr, pattern, replacement) -> FunctionCallExpression:
    """Replaces all matches of pattern in expr with replacement."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr, pattern, group=0) -> FunctionCallExpression:
    """Extracts a specific capturing group from a regular expression match."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr) -> FunctionCallExpression:
    """Escapes regular expression special characters in a string."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr, pattern) -> FunctionCallExpression:
    """Splits a string using a regular expression pattern, returning a list of parts."""
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
