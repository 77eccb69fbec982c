import datetime
import decimal
import uuid

import duckdb
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.loader_helpers import (
    RenderedSQL,
    _WRITABLE_SCALARS,
    as_python_scalar,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("person", '"person"'),
        ('we"ird', '"we""ird"'),
        ("", '""'),
        (5, '"5"'),
        ("a.b", '"a.b"'),
        ("Select", '"Select"'),
        ("with space", '"with space"'),
    ],
)
def test_quote_identifier(name, expected):
    assert quote_identifier(name) == expected


def test_quoted_identifiers_round_trip_through_duckdb():
    con = duckdb.connect()
    hostile = 'x" ); DROP TABLE t; --'
    con.execute("CREATE TABLE " + quote_identifier(hostile) + " (" + quote_identifier('c"1') + " INTEGER)")
    tables = [r[0] for r in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
    cols = [r[0] for r in con.execute("SELECT column_name FROM duckdb_columns() WHERE NOT internal").fetchall()]
    assert tables == [hostile] and cols == ['c"1']


@pytest.mark.parametrize(
    "value, expected",
    [("it's", "'it''s'"), ("", "''"), (None, "'None'"), ("a\\b\nc", "'a\\b\nc'")],
)
def test_sql_string_literal(value, expected):
    assert sql_string_literal(value) == expected


TZ2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "NULL"),
        (float("nan"), "NULL"),
        (np.float64("nan"), "NULL"),
        (pd.NA, "NULL"),
        (pd.NaT, "NULL"),
        (np.datetime64("NaT"), "NULL"),
        (True, "TRUE"),
        (False, "FALSE"),
        (np.bool_(True), "TRUE"),
        (np.int64(7), "7"),
        (-3, "-3"),
        (1.5, "1.5"),
        (-0.0, "-0.0"),
        (1e16, "1e+16"),
        (1e15, "1000000000000000.0"),
        (0.0001, "0.0001"),
        (1e-05, "1e-05"),
        (float("inf"), "'inf'"),
        (float("-inf"), "'-inf'"),
        ("NaN", "'NaN'"),
        ("O'Neil", "'O''Neil'"),
        (datetime.datetime(2020, 1, 2, 12, 0, tzinfo=TZ2), "'2020-01-02 10:00:00'"),
        (datetime.datetime(2020, 1, 2, 3, 4, 5), "'2020-01-02 03:04:05'"),
        (datetime.datetime(2020, 1, 2, 3, 4, 5, 7), "'2020-01-02 03:04:05.000007'"),
        (datetime.date(2020, 1, 2), "'2020-01-02'"),
        (datetime.time(1, 2, 3), "'01:02:03'"),
        (datetime.timedelta(days=1, seconds=5), "'1 day, 0:00:05'"),
        (decimal.Decimal("1.50"), "'1.50'"),
        (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
        (RenderedSQL("'abc'"), "'''abc'''"),
    ],
)
def test_sql_literal(value, expected):
    assert sql_literal(value) == expected


def test_sql_literal_not_idempotent():
    assert sql_literal(sql_literal("abc")) == "'''abc'''"


@pytest.mark.parametrize("data", [b"", b"abc", b"\x00\xff'\\", bytearray(b"\x01\x02")])
def test_bytes_render_as_blob_holding_the_bytes(data):
    con = duckdb.connect()
    assert con.execute("SELECT " + sql_literal(data)).fetchone()[0] == bytes(data)


@pytest.mark.parametrize(
    "value",
    [None, 0, -3, 1.5, 1e16, 1e-05, float("inf"), True, "x'y", datetime.date(2020, 1, 2)],
)
def test_sql_literal_reads_back_in_duckdb(value):
    con = duckdb.connect()
    got = con.execute("SELECT " + sql_literal(value)).fetchone()[0]
    if isinstance(value, float):
        got = float(got)
    if isinstance(value, datetime.date):
        got = datetime.date.fromisoformat(got)
    assert got == value


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, '"c" IS NULL'),
        (float("nan"), '"c" IS NULL'),
        (5, '"c" = 5'),
        ("x", "\"c\" = 'x'"),
    ],
)
def test_lookup_condition(value, expected):
    assert lookup_condition('"c"', value) == expected


def test_as_python_scalar_kinds():
    arr = np.array([1, 2])
    lst = [1, 2]
    ns = np.datetime64("2020-01-02T03:04:05.123456789", "ns")
    assert as_python_scalar(arr) is arr
    assert as_python_scalar(lst) is lst
    assert as_python_scalar("abc") == "abc"
    assert as_python_scalar(ns) is ns
    assert as_python_scalar(np.timedelta64(5, "ns")).dtype.kind == "m"
    for raw, kind in [(np.int32(4), int), (np.float32(1.5), float), (np.bool_(False), bool), (np.str_("s"), str)]:
        out = as_python_scalar(raw)
        assert type(out) is kind and out == raw
    for missing in [None, float("nan"), pd.NA, pd.NaT, np.datetime64("NaT")]:
        assert as_python_scalar(missing) is None
    # NumPy datetimes are not writable scalars, so loaders skip them.
    assert not isinstance(as_python_scalar(ns), _WRITABLE_SCALARS)


def test_rendered_sql_is_a_plain_string_otherwise():
    r = RenderedSQL("0")
    assert r == "0" and isinstance(r, str) and r + "1" == "01" and not hasattr(r, "__dict__")


@pytest.mark.parametrize(
    "text", ["VARCHAR", "TIMESTAMP WITH TIME ZONE", "DECIMAL(38, 4)", "DECIMAL(38,4)", "BIGINT", "DOUBLE"]
)
def test_validate_sql_type_name_accepts(text):
    assert validate_sql_type_name(text) is text


@pytest.mark.parametrize(
    "value, message",
    [
        ("", "invalid type: sql_type must be a non-empty string, got ''"),
        (None, "invalid type: sql_type must be a non-empty string, got None"),
        (5, "invalid type: sql_type must be a non-empty string, got 5"),
        ("VARCHAR[]", "invalid type \"VARCHAR[]\": disallowed character '['"),
        ("INT; DROP", "invalid type \"INT; DROP\": disallowed character ';'"),
        ("INTEGER)", 'invalid type "INTEGER)"'),
        ("INT, x INT", 'invalid type "INT, x INT"'),
        ("a)b(1)", 'invalid type "a)b(1)"'),
        ("DECIMAL(38, 4", 'invalid type "DECIMAL(38, 4"'),
        ("DECIMAL(a)", 'invalid type "DECIMAL(a)"'),
        ("DECIMAL(1)(2)", 'invalid type "DECIMAL(1)(2)"'),
        ("STRUCT(a INTEGER)", 'invalid type "STRUCT(a INTEGER)"'),
        ("DECIMAL(38, 4) NOT NULL", 'invalid type "DECIMAL(38, 4) NOT NULL"'),
    ],
)
def test_validate_sql_type_name_refuses(value, message):
    with pytest.raises(ValueError) as err:
        validate_sql_type_name(value)
    assert str(err.value) == message


def test_validate_sql_type_name_context_in_message():
    with pytest.raises(ValueError, match=r'^invalid column type of "p": sql_type'):
        validate_sql_type_name("", 'column type of "p"')
