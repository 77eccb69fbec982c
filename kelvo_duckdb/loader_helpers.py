"""SQL text helpers shared by every part of the package that writes SQL.

Whenever a name or a value is spliced into the text of a statement rather
than passed as a ``?`` parameter, it goes through one of these helpers:
names through :func:`quote_identifier`, values through :func:`sql_literal`
(or :func:`sql_string_literal` when the value must stay text), lookup
conditions through :func:`lookup_condition` and DDL column types through
:func:`validate_sql_type_name`.

All functions here are pure: no state, no statements, no locks.
"""

from __future__ import annotations

import datetime
import decimal
import math

__all__ = [
    "RenderedSQL",
    "_WRITABLE_SCALARS",
    "quote_identifier",
    "sql_string_literal",
    "sql_literal",
    "lookup_condition",
    "as_python_scalar",
    "validate_sql_type_name",
]


class RenderedSQL(str):
    """SQL literal text already produced by :func:`sql_literal`.

    Behaves exactly like the string it wraps; the class only marks the text
    so that consumers never mistake a rendered literal for the name of a
    column of a driving DataFrame.
    """

    __slots__ = ()


# Value kinds the property fact loader writes as scalars (after as_python_scalar).
_WRITABLE_SCALARS = (
    str,
    bool,
    int,
    float,
    datetime.date,
    datetime.time,
    datetime.timedelta,
    decimal.Decimal,
    bytes,
)


def quote_identifier(name) -> str:
    """Return ``name`` (its text form) as a double-quoted SQL identifier.

    The name is always quoted and an embedded double quote is doubled, so any
    text (spaces, quotes, keywords) stays one identifier. A dotted name is
    one identifier; callers needing a qualified name quote each part.
    """
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value) -> str:
    """Return the text form of ``value`` as a single-quoted SQL string literal."""
    return "'" + str(value).replace("'", "''") + "'"


def as_python_scalar(value):
    """Normalise a value read out of a DataFrame to a plain host value.

    Missing values (None, NaN, pandas NA/NaT, NumPy NaT) become ``None``;
    NumPy scalars become the host value of their kind; NumPy datetime and
    duration values, arrays and everything else come back unchanged.
    """
    if value is not None and not hasattr(value, "__len__"):
        try:
            import pandas as pd

            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return value
    if getattr(dtype, "kind", None) in ("M", "m"):
        # Converting would turn a nanosecond value into a bare integer.
        return value
    if item is None:
        return value
    if getattr(value, "ndim", None) == 0:
        try:
            return item()
        except Exception:
            return value
    return value


def _blob_literal(data: bytes) -> str:
    # Every byte as a \xHH escape: the literal carries the bytes themselves.
    return "'" + "".join("\\x%02X" % b for b in data) + "'::BLOB"


def sql_literal(value) -> str:
    """Return SQL literal text for ``value``.

    Every missing value (NaN included) renders as NULL; booleans as TRUE or
    FALSE; integers and finite floats bare; infinities as 'inf' / '-inf';
    tz-aware datetimes as their UTC wall time; byte strings as BLOB
    literals; anything else as a quoted string of its text form.
    """
    v = as_python_scalar(value)
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, int):
        return str(int(v))
    if isinstance(v, float):
        if math.isinf(v):
            return "'inf'" if v > 0 else "'-inf'"
        return repr(float(v))
    if isinstance(v, datetime.datetime) and v.tzinfo is not None:
        v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if isinstance(v, (bytes, bytearray, memoryview)):
        return _blob_literal(bytes(v))
    return sql_string_literal(str(v))


def lookup_condition(lhs_sql: str, value) -> str:
    """One lookup condition on the already-quoted column ``lhs_sql``.

    A missing value gives an IS NULL test (an equality with NULL never
    holds); any other value an equality with its rendered literal.
    """
    if as_python_scalar(value) is None:
        return lhs_sql + " IS NULL"
    return lhs_sql + " = " + sql_literal(value)


_TYPE_PUNCTUATION = frozenset(" (),_")


def validate_sql_type_name(sql_type, context: str = "type"):
    """Check that ``sql_type`` is a plain DuckDB type name and return it.

    Accepts names such as VARCHAR, TIMESTAMP WITH TIME ZONE or
    DECIMAL(38, 4): letters, digits, spaces and underscores, optionally
    closed by one parameter list of numbers. Raises ``ValueError`` for
    anything else, so the text can be spliced into DDL unquoted.
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(
            "invalid " + str(context) + ": sql_type must be a non-empty string, got " + repr(sql_type)
        )
    for ch in sql_type:
        if not (ch.isalnum() or ch in _TYPE_PUNCTUATION):
            raise ValueError(
                "invalid " + str(context) + ' "' + sql_type + '": disallowed character ' + repr(ch)
            )
    short = "invalid " + str(context) + ' "' + sql_type + '"'
    paren = sql_type.find("(")
    name_part = sql_type if paren < 0 else sql_type[:paren]
    if ")" in name_part or "," in name_part:
        raise ValueError(short)
    if paren >= 0:
        if not sql_type.endswith(")") or len(sql_type) - 1 <= paren:
            raise ValueError(short)
        inner = sql_type[paren + 1 : -1]
        for ch in inner:
            if not (ch.isdigit() or ch in ", "):
                raise ValueError(short)
    return sql_type
