"""How a column's values are read as features, one reading for every route.

The host reads a concept's rows through DuckDB and the extension's in-database
inference reads the same table; both take a category or text value, and a date,
through the SQL expressions below, so a row encodes alike on both routes
whatever the column's DuckDB type. The extension writes the same expressions
in C++ (``SelectItems`` in inference_functions.cpp); a change here is a change there.

- Category and text values: DuckDB's ``CAST(v AS VARCHAR)``, except that a
  floating-point NaN is missing, a DECIMAL or 128-bit integer reads as its
  DOUBLE (a pandas frame holds these as floats, so the scale never shows), and
  a TIMESTAMP WITH TIME ZONE reads as its UTC time without an offset (the
  cast's text would depend on the session's time zone), and an INTERVAL as
  whole days and the rest of a day, a month counted as 30 days (as a pandas
  frame holds it).
- Dates: a DATE or TIMESTAMP as it is; a TIMESTAMP WITH TIME ZONE at UTC; a
  text as DuckDB's cast to TIMESTAMP reads it (ISO 8601 extended forms), a text
  ending in a UTC offset at UTC, and the reduced forms "20151231", "2015-12" and
  "2015"; an infinite or unreadable value, and any other type, is missing.
"""

_FLOAT_TYPES = frozenset({"FLOAT", "DOUBLE", "REAL", "FLOAT4", "FLOAT8"})
_WIDE_NUMBER_TYPES = frozenset({"HUGEINT", "UHUGEINT", "INT128", "UINT128"})
_TZ_TYPES = frozenset({"TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"})
_TEXT_TYPES = frozenset({"VARCHAR", "TEXT", "STRING"})
# A time with minutes, then "Z" or a signed hour offset, at the end of a text.
_OFFSET_PATTERN = r"\d:\d\d(:\d\d(\.\d*)?)?\s*(Z|z|[+-]\d\d(:?\d\d)?)\s*$"
_REDUCED_FORMATS = "['%Y%m%d', '%Y-%m', '%Y']"


def text_read_sql(q_col, sql_type):
    """The VARCHAR expression a category or text feature reads from the quoted column ``q_col``."""
    upper = str(sql_type or "").upper()
    if upper in _FLOAT_TYPES:
        return "CASE WHEN isnan(" + q_col + ") THEN NULL ELSE CAST(" + q_col + " AS VARCHAR) END"
    if upper.startswith("DECIMAL") or upper.startswith("NUMERIC") or upper in _WIDE_NUMBER_TYPES:
        return "CAST(CAST(" + q_col + " AS DOUBLE) AS VARCHAR)"
    if upper in _TZ_TYPES:
        return "CAST(make_timestamp(epoch_us(" + q_col + ")) AS VARCHAR)"
    if upper == "INTERVAL":
        # Whole days and the rest of the day, a month as 30 days: the interval as a pandas frame holds it.
        total = "epoch_us(" + q_col + ")"
        rest = "(((" + total + " % 86400000000) + 86400000000) % 86400000000)"
        return (
            "CAST(to_days(CAST((" + total + " - " + rest + ") // 86400000000 AS INTEGER)) + to_microseconds("
            + rest + ") AS VARCHAR)"
        )
    return "CAST(" + q_col + " AS VARCHAR)"


def date_read_sql(q_col, sql_type):
    """The TIMESTAMP expression a date feature reads from the quoted column ``q_col``; NULL when unreadable."""
    upper = str(sql_type or "").upper()
    if upper in _TZ_TYPES:
        stamp = "make_timestamp(epoch_us(" + q_col + "))"
    elif upper in _TEXT_TYPES:
        stamp = (
            "CASE WHEN regexp_matches(" + q_col + ", '" + _OFFSET_PATTERN + "') "
            "THEN make_timestamp(epoch_us(TRY_CAST(" + q_col + " AS TIMESTAMPTZ))) "
            "ELSE COALESCE(TRY_CAST(" + q_col + " AS TIMESTAMP), TRY_STRPTIME(trim(" + q_col + "), "
            + _REDUCED_FORMATS + ")) END"
        )
    elif upper == "DATE" or upper.startswith("TIMESTAMP"):
        stamp = "TRY_CAST(" + q_col + " AS TIMESTAMP)"
    else:
        return "CAST(NULL AS TIMESTAMP)"
    return "(CASE WHEN isfinite(" + stamp + ") THEN " + stamp + " END)"


def calendar_parts_sql(stamp_sql):
    """Year, month, day and weekday (Monday 0) of a TIMESTAMP expression, as four BIGINT items."""
    return [
        "CAST(year(" + stamp_sql + ") AS BIGINT)",
        "CAST(month(" + stamp_sql + ") AS BIGINT)",
        "CAST(day(" + stamp_sql + ") AS BIGINT)",
        "CAST(isodow(" + stamp_sql + ") - 1 AS BIGINT)",
    ]
