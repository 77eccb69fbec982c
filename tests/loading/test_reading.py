"""Reading texts: placeholder scan, split and name inference."""

import pytest

from kelvo_duckdb.property import infer_name, parse_fstring, parse_fstring_placeholders

C, P = "Concept", "Primitive"

READINGS = [
    # reading, placeholder records (type, name, role), inferred name
    ("{Concept:Person} has {Concept:Person:parent}",
     [(C, "Person", None), (C, "Person", "parent")], "has"),
    ("{Concept:Order} Has Total {Primitive:Float}",
     [(C, "Order", None), (P, "Float", None)], "has_total"),
    ("{Concept:Person} {Primitive:Integer:age}",
     [(C, "Person", None), (P, "Integer", "age")], ""),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     [(C, "A", None), (C, "B", None), (P, "Integer", "t"), (P, "Float", "qty")], "to_on_day_has"),
    ("{Concept:Order} has total {Primitive:Number.size(10,2)}",
     [(C, "Order", None), (P, "Number.size(10,2)", None)], "has_total_primitive_number_size_10_2"),
    ("{Concept:Order} has {Primitive:Number.size(10,2):amount}",
     [(C, "Order", None), (P, "Number.size(10,2)", "amount")], "has_primitive_number_size_10_2_amount"),
    ("{Concept:Person} has {Concept:Person:}", [(C, "Person", None)], "has"),
    ("{concept:Person} knows {x}", [], "knows"),
    ("{Concept:My Concept} sees it", [], "concept_my_concept_sees_it"),
    ("{Concept:Person} hat Größe", [(C, "Person", None)], "hat_gr_e"),
    ("plain has 2 cars, is_a", [], "plain_has_2_cars_is_a"),
    ("{Primitive:Number.size(10, 2)} x", [], "primitive_number_size_10_2_x"),
    ("{Concept:A}{Concept:B}", [(C, "A", None), (C, "B", None)], ""),
    ("", [], ""),
]


@pytest.mark.parametrize("reading, records, name", READINGS)
def test_placeholders_and_inferred_name(reading, records, name):
    got = parse_fstring_placeholders(reading)
    assert [(r["type"], r["name"], r["role"]) for r in got] == records
    assert all(set(r) == {"type", "name", "role"} for r in got)
    assert infer_name(reading) == name


@pytest.mark.parametrize(
    "reading, split",
    [
        ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
         (["A", "B"], [], [], [("Integer", "t"), ("Float", "qty")])),
        ("{Concept:Person:child} has {Concept:Person:parent} at {Primitive:Date}",
         ([], [("Person", "child"), ("Person", "parent")], ["Date"], [])),
        ("{Concept:Person} is parent of {Concept:Person}", (["Person", "Person"], [], [], [])),
        ("no placeholders", ([], [], [], [])),
    ],
)
def test_split_keeps_order_and_duplicates(reading, split):
    assert parse_fstring(reading) == split


@pytest.mark.parametrize("fn", [parse_fstring_placeholders, parse_fstring, infer_name])
def test_non_text_reading_is_refused(fn):
    with pytest.raises(TypeError):
        fn(42)


def test_results_are_fresh_lists():
    first = parse_fstring("{Concept:A} x")
    first[0].append("B")
    assert parse_fstring("{Concept:A} x")[0] == ["A"]
