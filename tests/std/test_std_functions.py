"""The standard library's namespace, the host-side functions and checks of its
function modules, and relation properties."""

import importlib
import subprocess
import sys

import pytest

import kelvo_duckdb
import kelvo_duckdb.std as std
from kelvo_duckdb.expression import Expression, FunctionCallExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.std import (
    blob_module as blob,
    datetime as dates,
    json_module as js,
    list_module as lists,
    math as m,
    numbers as num,
    regex,
    rovedo,
    strings as s,
    struct_module as structs,
    union_module as unions,
)
from kelvo_duckdb.types import Date, DateTime, Float, Integer, Number, String

STD_ALL = [
    "paths", "strings", "math", "datetime", "aggregates", "rovedo", "regex", "numbers", "constraints",
    "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module",
    "union_module", "geometry_module", "enum_module", "system_module",
]


def test_star_import_binds_the_export_list_and_no_plain_module_names():
    assert std.__all__ == STD_ALL
    namespace = {}
    exec("from kelvo_duckdb.std import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(STD_ALL)
    out = subprocess.run([sys.executable, "-c", "import sys, kelvo_duckdb.std; print('kelvo_duckdb.std.re' in sys.modules)"],
                         capture_output=True, text=True)
    assert out.stdout.strip() == "False", out.stderr


def test_re_offers_the_regex_functions_under_host_names():
    import kelvo_duckdb.std.re as re_module

    assert re_module.__all__ == ["findall", "fullmatch", "match", "search", "sub"]
    assert re_module.match is regex.match and re_module.regexp_extract is regex.regexp_extract


def test_paths_names_resolve_from_the_path_module_or_fail_loudly():
    from kelvo_duckdb.std import paths

    assert paths.__all__ == ["PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex",
                             "PathTraversalNodes", "RepeatPattern"]
    # The package's ``path`` is the language call; the module is read from sys.modules.
    path_module = importlib.import_module("kelvo_duckdb.path")
    for name in paths.__all__:
        assert getattr(paths, name) is getattr(path_module, name)
    with pytest.raises(AttributeError):
        paths.NoSuchClass


@pytest.mark.parametrize("node,name,args", [
    (m.isclose("a", "b"), "isclose", ["a", "b", 1e-09]),
    (m.coalesce(), "coalesce", []),
    (m.acoth(2), "atanh", [0.5]),
    (s.trim("t", None), "trim", ["t"]),
    (s.trim("t", ""), "trim", ["t", ""]),
    (s.substring("t", 2, 0), "substring", ["t", 2, 0]),
    (s.lpad("t", 8), "lpad", ["t", 8, " "]),
    (regex.match("t", "p"), "regex_match_anchored", ["t", "p"]),
    (regex.regexp_extract("t", "p"), "regexp_extract", ["t", "p", 0]),
    (num.try_cast("v", "integer"), "try_cast", ["v", "integer"]),
    (num.raw_source("SQL", "1"), "raw_source", ["1"]),
    (dates.age("t", 0), "age", ["t", 0]),
    (dates.age("t"), "age", ["t"]),
    (lists.list_slice("l", 2, None), "list_slice", ["l", 2, None]),
    (lists.list_prepend("e", "l"), "list_prepend", ["e", "l"]),
    (structs.struct_pack(b=1, a=2), "struct_pack", ["b", 1, "a", 2]),
    (js.json_object(**{"a b": 1}), "json_object", ["a b", 1]),
    (js.json_array([1, 2]), "json_array", [[1, 2]]),
    (unions.union_value(num=2), "union_value", ["num", 2]),
    (blob.decode("b"), "decode", ["b", "utf-8"]),
])
def test_argument_lists(node, name, args):
    assert isinstance(node, FunctionCallExpression)
    assert (node.func_name, node.args) == (name, args)


def test_composed_math_and_fresh_lists():
    assert isinstance(m.coth("x"), Expression) and m.coth("x").right.func_name == "tanh"
    assert m.acot("x").op == "-" and m.acot("x").right.func_name == "atan"
    xs = [1, 2]
    a, b = lists.list_value(*xs), lists.list_value(*xs)
    xs.append(3)
    assert a.args == [1, 2] and a.args is not b.args
    with pytest.raises(ZeroDivisionError):
        m.acoth(0)


@pytest.mark.parametrize("call,error,text", [
    (lambda: unions.union_value(), ValueError, "got 0"),
    (lambda: unions.union_value(a=1, b=2), ValueError, "got 2"),
    (lambda: num.raw_source("postgres", "1"), ValueError, "got 'postgres'"),
    (lambda: num.raw_source(" sql", "1"), ValueError, "got ' sql'"),
    (lambda: m.round("x"), TypeError, ""),
    (lambda: lists.list_slice("l", 1), TypeError, ""),
    (lambda: structs.struct_pack(1), TypeError, ""),
    (lambda: dates.date("2024", 1, 1), ValueError, ""),
])
def test_refusals(call, error, text):
    with pytest.raises(error, match=text or None):
        call()


def test_dates_as_iso_texts():
    assert dates.date(5, 1, 1) == "0005-01-01" and dates.date(2024, 13, 40) == "2024-13-40"
    assert dates.datetime(2024, 3, 7) == "2024-03-07T00:00:00Z"
    assert dates.datetime(2024, 3, 7, 9, 5, 0, "+02:00") == "2024-03-07T09:05:00+02:00"
    assert dates.datetime(2024, 3, 7, tz="") == "2024-03-07T00:00:00"


@pytest.fixture
def shop():
    model = Model("std_functions")
    product = model.Concept("Product", identify_by={"id": Integer})
    model.Property(f"{product} has {Number.size(10, 2):price}")
    model.Property(f"{product} has {Float:weight}")
    model.Property(f"{product} has {Date:made}")
    model.Property(f"{product} has {DateTime:sold}")
    model.Property(f"{product} has {String:label}")
    model.Relationship(f"{product} is like {product}")
    yield model, product
    model.con.close()


def test_decimal_type_of_a_property(shop):
    _model, product = shop
    assert (num.precision(product.price), num.scale(product.price), num.size(product.price)) == (10, 2, 34)
    assert num.is_number(product.price) and not num.is_number(product.weight) and not num.is_number(5)
    node = num.parse("999.99", product.price)
    assert (node.func_name, node.args) == ("parse_decimal", ["999.99", 10, 2])
    with pytest.raises(ValueError, match="got type 'Float'"):
        num.precision(product.weight)
    with pytest.raises(ValueError, match="require a property reference"):
        num.scale(None)
    assert [num.digits_to_bits(d) for d in (0, 1, 2, 3, 10, 18, 19, 38)] == [0, 4, 7, 10, 34, 60, 64, 127]


def test_pattern_subjects_of_date_type_are_cast(shop):
    _model, product = shop
    for prop in (product.made, product.sold):
        subject = s.like(prop, "1996%").args[0]
        assert (subject.func_name, subject.args[1]) == ("cast", "VARCHAR") and subject.args[0] is prop
    assert s.glob(product.label, "*").args[0] is product.label
    assert s.ilike(s.lower(product.made), "x").args[0].func_name == "lower"


def test_bad_cast_type_is_refused_by_the_compiler_with_the_fix(shop):
    model, product = shop
    p = product.ref()
    with pytest.raises(Exception, match="not a type name.*write e.g. 'INTEGER'"):
        model.select(num.cast(p.weight, "INT); DROP TABLE product; --").alias("v")).to_df()
    assert model.con.execute("SELECT count(*) FROM product").fetchone() == (0,)


def test_relation_properties_are_recorded_and_registered(shop):
    model, product = shop
    like = product.properties.get("is_like") or next(v for v in product.properties.values() if isinstance(v, Relationship))
    registered = []  # the arguments of each relationship-property registration sent
    real = model.con.execute

    def spy(sql, *args, **kwargs):
        registered.append(args[0] if args else None) if "sovra_register_relationship_property" in sql else None
        return real(sql, *args, **kwargs)

    model.con.execute = spy
    try:
        rovedo.symmetric(like)
        rovedo.symmetric(like)
        rovedo.equivalence_relation(like)
    finally:
        del model.con.execute
    assert like._algebraic_properties == {"symmetric", "reflexive", "transitive"}
    # each call registers its properties again, the repeated one too
    assert [p[1] for p in registered] == ["symmetric", "symmetric", "reflexive", "symmetric", "transitive"]
    rovedo.max_cardinality(like)
    assert like._max_cardinality == 1
    rovedo.max_cardinality(like, 3)
    assert like._max_cardinality == 3
    for call in (rovedo.transitive, rovedo.equivalence_relation, rovedo.max_cardinality):
        with pytest.raises(TypeError, match="only be declared on Relationship types"):
            call(product.price)


def test_root_exports_numbers_but_not_raw_source():
    assert kelvo_duckdb.cast is num.cast and kelvo_duckdb.log10 is m.log10 and kelvo_duckdb.md5 is s.md5
    assert not hasattr(kelvo_duckdb, "raw_source")
