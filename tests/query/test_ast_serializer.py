"""Syntax-tree text of single nodes: fields, literals, collections and leaf nodes."""

import datetime as dt
import threading
from decimal import Decimal

import pytest

from kelvo_duckdb.compiler import ast_serializer as ser
from kelvo_duckdb.compiler.ast_serializer import escape, serialize_node, sql_string_literal

# The tree serializer's golden tests: its text is the compiler's input, so the text is the contract.
pytestmark = pytest.mark.golden_printer


@pytest.mark.parametrize(
    "value, text",
    [
        (None, ""),
        ("", ""),
        (0, "0"),
        (False, "False"),
        ("A-Z_a.z~/", "A-Z_a.z~/"),
        ("a b", "a%20b"),
        ("50%", "50%25"),
        ("x,y[z]", "x%2Cy%5Bz%5D"),
        ("a b/c", "a%20b/c"),
        (">=", "%3E%3D"),
        ("it's \"q\"", "it%27s%20%22q%22"),
        ("&|+:=", "%26%7C%2B%3A%3D"),
        ("\u00e9", "%C3%A9"),
        (Decimal("1.50"), "1.50"),
        (1e16, "1e%2B16"),
    ],
)
def test_escape(value, text):
    assert escape(value) == text


def test_escape_refuses_unpaired_surrogate():
    with pytest.raises(UnicodeEncodeError):
        escape("\ud800")


@pytest.mark.parametrize(
    "value, text",
    [("it's", "'it''s'"), ("", "''"), (5, "'5'"), ("''", "''''''")],
)
def test_sql_string_literal(value, text):
    assert sql_string_literal(value) == text
    assert escape(sql_string_literal("it's")) == "%27it%27%27s%27"


@pytest.mark.parametrize(
    "value, text",
    [
        (None, ""),
        (True, "[5,,True]"),
        (False, "[5,,False]"),
        (42, "[5,,42]"),
        (-7, "[5,,-7]"),
        (10**30, "[5,," + str(10**30) + "]"),
        (2.5, "[5,,2.5]"),
        (1e15, "[5,,1000000000000000.0]"),
        (1e16, "[5,,1e%2B16]"),
        (0.0001, "[5,,0.0001]"),
        (0.00001, "[5,,1e-05]"),
        (float("nan"), "[5,,nan]"),
        (float("-inf"), "[5,,-inf]"),
        (-0.0, "[5,,-0.0]"),
        (Decimal("1.50"), "[5,,1.50]"),
        (Decimal("1E+2"), "[5,,1E%2B2]"),
        ("", "[5,,%27%27]"),
        ("a b", "[5,,%27a%20b%27]"),
        ("50%", "[5,,%2750%25%27]"),
        ("x/y", "[5,,%27x/y%27]"),
        ("it's", "[5,,%27it%27%27s%27]"),
        ("2024-01-31", "[5,,%272024-01-31%27]"),
    ],
)
def test_plain_values(value, text):
    assert serialize_node(value) == text


@pytest.mark.parametrize(
    "value, text",
    [
        ([3, 1, 2], "[26,,,[5,,1][5,,2][5,,3]]"),
        ((3, 1, 2), "[26,,,[5,,1][5,,2][5,,3]]"),
        ({"b", "a"}, "[26,,,[5,,%27a%27][5,,%27b%27]]"),
        (frozenset({2, 1}), "[26,,,[5,,1][5,,2]]"),
        ([2, "a"], "[26,,,[5,,2][5,,%27a%27]]"),
        ([None, 1], "[26,,,[5,,1]]"),
        ([True, 0], "[26,,,[5,,0][5,,True]]"),
        ([1, 1.0], "[26,,,[5,,1][5,,1.0]]"),
        ((), "[26,,,]"),
        ([[2, 1], [1]], "[26,,,[26,,,[5,,1]][26,,,[5,,1][5,,2]]]"),
    ],
)
def test_collections(value, text):
    assert serialize_node(value) == text


# Typed constants: the compiler reads these texts as DATE, TIMESTAMP(TZ) and TIME literals.
@pytest.mark.parametrize(
    "value, text",
    [
        (dt.date(2024, 1, 31), "[5,,2024-01-31]"),
        (dt.datetime(2024, 1, 31, 10, 0), "[5,,2024-01-31%2010%3A00%3A00]"),
        (dt.datetime(2024, 1, 31, 10, 0, 0, 5), "[5,,2024-01-31%2010%3A00%3A00.000005]"),
        (
            dt.datetime(2024, 1, 31, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
            "[5,,2024-01-31%2010%3A00%3A00%2B05%3A30]",
        ),
        (dt.time(9, 30), "[5,,09%3A30%3A00]"),
        (dt.time(9, 30, 1, 250000), "[5,,09%3A30%3A01.250000]"),
    ],
)
def test_temporal_constants(value, text):
    assert serialize_node(value) == text


@pytest.mark.parametrize(
    "value",
    [
        object(),
        dt.timedelta(days=1),
        dt.time(9, 30, tzinfo=dt.timezone.utc),
        dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=5))),
        {"a": 1},
        b"bytes",
    ],
)
def test_objects_without_literal_form_are_refused(value):
    with pytest.raises(TypeError, match="serialize_node cannot write the .* value"):
        serialize_node(value)


def test_numpy_scalars_write_their_plain_value():
    np = pytest.importorskip("numpy")
    assert serialize_node(np.int64(5)) == "[5,,5]"
    assert serialize_node(np.bool_(True)) == "[5,,True]"
    assert serialize_node(np.float64(2.5)) == "[5,,2.5]"
    assert serialize_node(np.datetime64("2024-01-31")) == "[5,,2024-01-31]"


def test_parameter_is_written_as_the_parameter():
    from kelvo_duckdb.parameter import Parameter

    assert serialize_node(Parameter("min_age")) == "[5,,%24min_age]"


def test_primitive_reference():
    from kelvo_duckdb.types import Integer, PrimitiveReference

    assert serialize_node(PrimitiveReference(Integer, "total")) == "[0,total,Primitive]"


def test_scalar_aggregate_slot_is_per_thread():
    seen = {}

    def other_thread():
        seen["other"] = ser._get_scalar_agg_ids()

    prev = ser._set_scalar_agg_ids({1, 2})
    try:
        worker = threading.Thread(target=other_thread)
        worker.start()
        worker.join()
        assert ser._get_scalar_agg_ids() == frozenset({1, 2})
    finally:
        ser._set_scalar_agg_ids(prev)
    assert seen["other"] == frozenset()
    assert ser._get_scalar_agg_ids() == frozenset()


def test_module_constants():
    assert ser._RPQ_MARKER_NAME == "__sovra_rpq__"
    assert list(ser._PATH_ACCESSOR_COLUMNS.items()) == [
        ("PathTraversalNodeIndex", "step"),
        ("PathTraversalNodeAt", "node_id"),
        ("PathRelationshipFieldsIndex", "step"),
        ("PathRelationshipFieldsFieldIndex", "fidx"),
        ("PathRelationshipFieldsField", "field_1"),
    ]


@pytest.mark.parametrize(
    "value, sql_type",
    [
        (dt.date(2024, 1, 31), "DATE"),
        (dt.datetime(2024, 1, 31, 10, 0, 0, 5), "TIMESTAMP"),
        (dt.time(9, 30, 1, 250000), "TIME"),
        (Decimal("1.50"), None),
        (10**30, None),
    ],
)
def test_constants_compile_to_typed_literals(sovra_con, value, sql_type):
    root = "[9,,,[10,,," + serialize_node(value) + "][11,,,][12,,,][13,,,][15,,,]]"
    sql = sovra_con.execute("SELECT sovra_compile_ast(?)", [root]).fetchone()[0]
    got, = sovra_con.execute(sql).fetchone()
    # The constant comes back as itself, of its own type (an untyped literal would be text).
    assert got == value and type(got) is type(value)
    if sql_type is not None:
        assert [t for _, t, *_ in sovra_con.execute(sql).description] == [sql_type]
