"""Primitive types, decimal types, primitive variables and type resolution."""

import re

import duckdb
import pytest

from kelvo_duckdb import types
from kelvo_duckdb.expression import Expression
from kelvo_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Any,
    Boolean,
    Date,
    DateTime,
    Float,
    Integer,
    Number,
    PrimitiveReference,
    String,
    Type,
    resolve_primitive_type_name,
    resolve_sql_type,
    resolve_type_role,
)

VALID = "Valid names: Boolean, Date, DateTime, Float, Integer, String."


@pytest.mark.parametrize(
    "constant, name, sql_type",
    [
        (Float, "Float", "DOUBLE"),
        (Integer, "Integer", "BIGINT"),
        (String, "String", "VARCHAR"),
        (Boolean, "Boolean", "BOOLEAN"),
        (Date, "Date", "DATE"),
        (DateTime, "DateTime", "TIMESTAMP"),
        (Any, "Any", "DOUBLE"),
    ],
)
def test_type_table(constant, name, sql_type):
    assert (constant.name, constant.sql_type) == (name, sql_type)
    assert PRIMITIVE_TYPE_NAMES.get(name) is (None if name == "Any" else constant)


def test_primitive_type_names_are_the_six_in_order():
    assert list(PRIMITIVE_TYPE_NAMES) == ["Float", "Integer", "String", "Boolean", "Date", "DateTime"]


@pytest.mark.parametrize(
    "text, expected",
    [
        (lambda: str(Integer), "{Primitive:Integer}"),
        (lambda: repr(Integer), "Integer"),
        (lambda: f"{Integer}", "{Primitive:Integer}"),
        (lambda: f"{Integer:age}", "{Primitive:Integer:age}"),
        (lambda: f"{Number.size(38, 14):price}", "{Primitive:Number.size(38,14):price}"),
        (lambda: f"{Integer.ref('n')}", "{Primitive:Integer:n}"),
        (lambda: f"{Integer.ref('n'):x}", "{Primitive:Integer:n:x}"),
        (lambda: repr(Integer.ref("n")), "n"),
        (lambda: str(Integer.ref("n")), "n"),
    ],
)
def test_texts(text, expected):
    assert text() == expected


def test_number_size_makes_new_decimal_types():
    decimal = Number.size(38, 14)
    assert (decimal.name, decimal.sql_type) == ("Number.size(38,14)", "DECIMAL(38,14)")
    assert Number.size(10, 2) is not Number.size(10, 2)
    assert Number.size(10, 2) != Number.size(10, 2)


@pytest.mark.parametrize(
    "precision, scale",
    [(0, 0), (39, 2), (10, 11), (10, -1), ("a", "b"), ("10", "2"), (10.0, 2), (True, 0), (10, None)],
)
def test_number_size_refuses_values_outside_duckdb_decimal(precision, scale):
    with pytest.raises(ValueError) as err:
        Number.size(precision, scale)
    message = str(err.value)
    assert message.startswith(f"Number.size({precision!r}, {scale!r}) needs integer precision from 1 to 38")
    assert message.endswith("Write e.g. Number.size(18, 2).")


@pytest.mark.parametrize("precision, scale", [(1, 0), (38, 38), (18, 2)])
def test_number_size_types_are_accepted_by_duckdb(precision, scale):
    sql_type = Number.size(precision, scale).sql_type
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t (v {sql_type})")
    assert con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 't'").fetchone()[0] == sql_type


def test_ref_without_alias_makes_fresh_names():
    a, b = Integer.ref(), Integer.ref()
    assert re.fullmatch(r"val_ref_[0-9a-f]{8}", a.var_name)
    assert a.var_name != b.var_name
    assert Integer.ref("").var_name == ""
    assert (a.type_obj, isinstance(a, PrimitiveReference)) == (Integer, True)


def package_compare(a, b):
    namespace = {"__name__": "kelvo_duckdb.compiler.probe"}
    exec("def compare(a, b):\n    return a == b\n", namespace)
    return namespace["compare"](a, b)


def test_primitive_reference_equality():
    r = Integer.ref("n")
    same_name = String.ref("n")
    assert (r == r) is True
    user = r == same_name
    assert (type(user), user.left, user.op, user.right) == (Expression, r, "=", same_name)
    assert package_compare(r, same_name) is True
    assert package_compare(r, Integer.ref("m")) is False
    assert isinstance(package_compare(r, 5), Expression)
    assert hash(r) == hash(same_name)
    assert isinstance(r != same_name, Expression)
    assert r._dedup_key() == ("PrimitiveReference", "n")


@pytest.mark.parametrize(
    "name, hint",
    [
        ("Int", " Did you mean 'Integer'?"),
        ("float", " Did you mean 'Float'?"),
        ("date", " Did you mean 'Date'?"),
        ("bool", ""),
        ("Any", ""),
        (5, ""),
    ],
)
def test_resolve_primitive_type_name_refusals(name, hint):
    with pytest.raises(ValueError) as err:
        resolve_primitive_type_name(name)
    assert str(err.value) == f"Unrecognized primitive type name {name!r}.{hint} {VALID}"


def test_resolve_primitive_type_name_accepts_the_six():
    for name, constant in PRIMITIVE_TYPE_NAMES.items():
        assert resolve_primitive_type_name(name) is constant


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "VARCHAR"),
        (Integer, "BIGINT"),
        (Any, "DOUBLE"),
        ("Any", "DOUBLE"),
        ("Float", "DOUBLE"),
        ("Number.size(10, 2)", "DECIMAL(10,2)"),
        ("Number.size(10,2) extra", "DECIMAL(10,2)"),
        (Number.size(5, 1), "DECIMAL(5,1)"),
    ],
)
def test_resolve_sql_type(value, expected):
    assert resolve_sql_type(value) == expected


def test_resolve_sql_type_default_only_for_none():
    assert resolve_sql_type(None, default="BIGINT") == "BIGINT"


@pytest.mark.parametrize("value", ["Number.size(10)", "date", "integer", 5, "Number.size(99,2)", "Number.size(4,9)"])
def test_resolve_sql_type_refusals(value):
    with pytest.raises(ValueError):
        resolve_sql_type(value)


@pytest.mark.parametrize(
    "value, expected_name, expected_sql",
    [
        ("Float", "Float", "DOUBLE"),
        ("Number.size(10, 2)", "Number.size(10, 2)", "DECIMAL(10,2)"),
    ],
)
def test_resolve_type_role_resolves(value, expected_name, expected_sql):
    resolved = resolve_type_role(value)
    assert isinstance(resolved, Type)
    assert (resolved.name, resolved.sql_type) == (expected_name, expected_sql)
    if value == "Float":
        assert resolved is Float


@pytest.mark.parametrize(
    "value", ["Number.size(10,2) extra", "Any", "Strin", "Number.size(40,2)", Float, None, 7]
)
def test_resolve_type_role_passes_the_rest_through(value):
    assert resolve_type_role(value) is value


def test_anchored_decimal_pattern_is_compiled_once():
    resolve_type_role("Number.size(1,0)")
    first = types._NUMBER_SIZE_RE
    resolve_type_role("Number.size(2,0)")
    assert first is not None and types._NUMBER_SIZE_RE is first
