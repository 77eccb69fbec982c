"""Text functions: length, case, trimming, search and replacement, padding, splitting.

Example: ``select(p.name, strings.upper(p.name).alias("shout"), strings.length(p.city).alias("n")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression
from kelvo_duckdb.std.numbers import cast


def _cast_date_like_to_varchar(expr):
    """Wrap a Date or DateTime property in ``cast(expr, "VARCHAR")``.

    DuckDB's LIKE, ILIKE and GLOB accept only text operands, so a date-typed
    subject would fail to bind where plain SQL would cast it explicitly. Only a
    direct property reference with a declared Date or DateTime type is cast;
    computed expressions and host values pass unchanged.
    """
    prop = getattr(expr, "prop_obj", None)
    if prop is None:
        return expr
    target = getattr(prop, "target_type", None)
    if target is None:
        return expr
    if hasattr(target, "name"):
        type_name = target.name
    elif isinstance(target, str):
        type_name = target
    else:
        type_name = None
    if type_name not in ("Date", "DateTime"):
        return expr
    return cast(expr, "VARCHAR")


def length(expr) -> FunctionCallExpression:
    """Returns the length of a string."""
    return FunctionCallExpression("length", [expr])


def lower(expr) -> FunctionCallExpression:
    """Converts a string to lowercase."""
    return FunctionCallExpression("lower", [expr])


def upper(expr) -> FunctionCallExpression:
    """Converts a string to uppercase."""
    return FunctionCallExpression("upper", [expr])


def strip(expr) -> FunctionCallExpression:
    """Trims whitespace from both ends of a string."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1, expr2) -> FunctionCallExpression:
    """Concatenates two string expressions."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs, separator) -> FunctionCallExpression:
    """Joins a list of string expressions with a separator."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr, old, new) -> FunctionCallExpression:
    """Replaces occurrences of a substring with another substring."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr, pattern) -> FunctionCallExpression:
    """Performs a SQL LIKE pattern match (``%`` any run, ``_`` one character).

    A Date or DateTime property is cast to VARCHAR first (see
    ``_cast_date_like_to_varchar``).
    """
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr, prefix) -> FunctionCallExpression:
    """Checks if a string starts with the specified prefix."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr, suffix) -> FunctionCallExpression:
    """Checks if a string ends with the specified suffix."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr, delim, part) -> FunctionCallExpression:
    """Splits a string on a delimiter and returns the specified part (1-indexed)."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr, search_expr) -> FunctionCallExpression:
    """Checks if a string contains the specified substring."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr, start, length=None) -> FunctionCallExpression:
    """Returns a substring of expr starting at start (1-indexed).

    Takes length characters, or the rest of the string when length is omitted.
    """
    if length is None:
        return FunctionCallExpression("substring", [expr, start])
    return FunctionCallExpression("substring", [expr, start, length])


def levenshtein(expr1, expr2) -> FunctionCallExpression:
    """Computes the Levenshtein (edit) distance between two strings."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr, delim) -> FunctionCallExpression:
    """Splits a string on a delimiter, returning a list of parts."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr, pattern) -> FunctionCallExpression:
    """Checks if a string contains a match for the given regular expression."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr) -> FunctionCallExpression:
    """Returns the soundex code of a string."""
    return FunctionCallExpression("soundex", [expr])


def instr(string, substring) -> FunctionCallExpression:
    """Returns the 1-based index of the first occurrence of substring in string, or 0 if not found."""
    return FunctionCallExpression("instr", [string, substring])


def left(string, count) -> FunctionCallExpression:
    """Returns the first count characters of the string."""
    return FunctionCallExpression("left", [string, count])


def right(string, count) -> FunctionCallExpression:
    """Returns the last count characters of the string."""
    return FunctionCallExpression("right", [string, count])


def lpad(string, width, pad_string=" ") -> FunctionCallExpression:
    """Pads the string on the left side to the specified width using pad_string."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string, width, pad_string=" ") -> FunctionCallExpression:
    """Pads the string on the right side to the specified width using pad_string."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def trim(string, characters=None) -> FunctionCallExpression:
    """Trims whitespace from both ends of string.

    With characters, strips any leading or trailing character of that set
    instead (a set of characters, not a substring; the interior is untouched).
    """
    if characters is None:
        return FunctionCallExpression("trim", [string])
    return FunctionCallExpression("trim", [string, characters])


def ltrim(string, characters=None) -> FunctionCallExpression:
    """Trims whitespace from the left side of string.

    With characters, strips any leading character of that set instead.
    """
    if characters is None:
        return FunctionCallExpression("ltrim", [string])
    return FunctionCallExpression("ltrim", [string, characters])


def rtrim(string, characters=None) -> FunctionCallExpression:
    """Trims whitespace from the right side of string.

    With characters, strips any trailing character of that set instead.
    """
    if characters is None:
        return FunctionCallExpression("rtrim", [string])
    return FunctionCallExpression("rtrim", [string, characters])


def md5(string) -> FunctionCallExpression:
    """Computes the MD5 hash of string, returning a 32-character hex string.

    Example: ``select(md5(p.name).alias("digest")).to_df()``
    """
    return FunctionCallExpression("md5", [string])


def sha256(string) -> FunctionCallExpression:
    """Computes the SHA-256 hash of string, returning a 64-character hex string.

    Example: ``select(sha256(p.name).alias("digest")).to_df()``
    """
    return FunctionCallExpression("sha256", [string])


def reverse(string) -> FunctionCallExpression:
    """Reverses the order of characters in string."""
    return FunctionCallExpression("reverse", [string])


def repeat(string, count) -> FunctionCallExpression:
    """Repeats string count times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string) -> FunctionCallExpression:
    """Returns the numeric ASCII code of the first character of string."""
    return FunctionCallExpression("ascii", [string])


def chr(code) -> FunctionCallExpression:
    """Returns the character corresponding to the numeric ASCII/Unicode code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr, pattern) -> FunctionCallExpression:
    """Checks if a string matches the LIKE pattern, case-insensitively.

    A Date or DateTime property is cast to VARCHAR first (see
    ``_cast_date_like_to_varchar``).
    """
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr, pattern) -> FunctionCallExpression:
    """Checks if a string matches a file-system-style glob pattern (``*``, ``?``, ``[...]``).

    A Date or DateTime property is cast to VARCHAR first (see
    ``_cast_date_like_to_varchar``).
    """
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
