"""The package namespace and the second import path ``kelvo_duckdb.semantics``."""

import importlib
import subprocess
import sys
import threading

import pytest

import kelvo_duckdb
import kelvo_duckdb.semantic_helpers as semantic_helpers
import kelvo_duckdb.std.aggregates as aggregates_module
import kelvo_duckdb.std.numbers as numbers_module
from kelvo_duckdb import types as types_module

# The fixed exported names in export order; names of modules that are not
# part of the package yet are left out of __all__ but keep their places.
FIXED_ORDER = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
    "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc",
    "rank_desc", "Decimal", "String", "Boolean", "Date", "DateTime", "Number", "Any", "select",
    "where", "define", "require", "not_", "not_sql", "union", "concat", "intersect", "except_",
    "alias", "distinct", "strings", "math", "datetime", "aggregates", "rovedo", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module", "bitstring_module",
    "map_module", "union_module", "geometry_module", "enum_module", "system_module", "Catalog", "per",
    "Graph", "path", "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest", "log10",
    "log2", "md5", "sha256", "fivm_bulk_load",
]

LANGUAGE_CALLS = [
    "data", "New", "rank_asc", "rank_desc", "select", "where", "define", "require", "not_", "not_sql",
    "union", "concat", "intersect", "except_", "alias", "distinct",
]


def _run(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=kelvo_duckdb.__path__[0] + "/..")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_import_loads_no_optional_or_heavy_module_and_opens_nothing():
    out = _run(
        "import sys\n"
        "for blocked in ('torch', 'pyarrow', 'onnxruntime', 'anthropic', 'sentence_transformers', 'tabicl'):\n"
        "    sys.modules[blocked] = None\n"
        "import duckdb\n"
        "opened = []\n"
        "real = duckdb.connect\n"
        "duckdb.connect = lambda *a, **k: opened.append(a) or real(*a, **k)\n"
        "import kelvo_duckdb, kelvo_duckdb.semantics, kelvo_duckdb.semantics.inspect\n"
        "print(sorted(m for m in ('pandas', 'numpy') if m in sys.modules), opened)\n"
    )
    assert out == "[] []"


def test_export_list():
    exported = kelvo_duckdb.__all__
    assert len(exported) == len(set(exported))
    tail = list(aggregates_module.PUBLIC_NAMES) + list(numbers_module.PUBLIC_NAMES)
    fixed = exported[: len(exported) - len(tail)]
    assert exported[len(fixed):] == tail
    positions = [FIXED_ORDER.index(name) for name in fixed]
    assert positions == sorted(positions)
    assert set(LANGUAGE_CALLS) | {"Model", "Concept", "Property", "Relationship", "per", "path", "Decimal"} <= set(fixed)


def test_star_import_binds_exactly_the_export_list():
    namespace = {}
    exec("from kelvo_duckdb import *", namespace)
    bound = set(namespace) - {"__builtins__"}
    assert bound == set(kelvo_duckdb.__all__)
    assert not {"_aggregates_module", "_name", "_numbers_module"} & bound


def test_exports_are_the_defining_modules_objects():
    for name in LANGUAGE_CALLS:
        assert getattr(kelvo_duckdb, name) is getattr(semantic_helpers, name), name
    for name in aggregates_module.PUBLIC_NAMES:
        assert getattr(kelvo_duckdb, name) is getattr(aggregates_module, name), name
    for name in numbers_module.PUBLIC_NAMES:
        assert getattr(kelvo_duckdb, name) is getattr(numbers_module, name), name
    assert not hasattr(kelvo_duckdb, "raw_source") and not hasattr(kelvo_duckdb, "float")
    assert kelvo_duckdb.per is aggregates_module.per
    assert kelvo_duckdb.aggregates is aggregates_module
    assert kelvo_duckdb.Int is kelvo_duckdb.Int64 is kelvo_duckdb.Integer is types_module.Integer
    assert kelvo_duckdb.Bool is kelvo_duckdb.Boolean is types_module.Boolean
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.relationship import ForeignKey, JoinTable, Property, Relationship

    assert (kelvo_duckdb.Model, kelvo_duckdb.Property, kelvo_duckdb.ForeignKey) == (Model, Property, ForeignKey)
    assert (kelvo_duckdb.JoinTable, kelvo_duckdb.Relationship) == (JoinTable, Relationship)


def test_functions_shadow_their_submodules():
    assert callable(kelvo_duckdb.concept_union) and kelvo_duckdb.concept_union.__name__ == "concept_union"
    assert type(sys.modules["kelvo_duckdb.concept_union"]).__name__ == "module"
    assert callable(kelvo_duckdb.path)


@pytest.mark.parametrize("precision, scale", [(18, 2), (10, 0)])
def test_decimal(precision, scale):
    made = kelvo_duckdb.Decimal(precision, scale)
    assert made.name == f"Number.size({precision},{scale})" and made.sql_type == f"DECIMAL({precision},{scale})"
    with pytest.raises(ValueError):
        kelvo_duckdb.Decimal(0, 1)


def test_path_uses_the_active_model_only(sovra_extension_path, monkeypatch):
    a = kelvo_duckdb.Model("a")
    Thing = a.Concept("Thing")
    b = kelvo_duckdb.Model("b")
    monkeypatch.setattr(kelvo_duckdb.Model, "path", lambda self, *args: (self, args))
    assert kelvo_duckdb.path(Thing, 2) == (b, (Thing, 2))
    errors = []
    worker = threading.Thread(target=lambda: errors.append(_capture(lambda: kelvo_duckdb.path(Thing))))
    worker.start()
    worker.join()
    assert isinstance(errors[0], ValueError) and str(errors[0]) == "No active Model defined. Initialize a Model first."


def _capture(func):
    try:
        func()
    except Exception as exc:
        return exc
    return None


# --- second import path -----------------------------------------------------------------


def test_second_path_offers_the_same_objects():
    import kelvo_duckdb.semantics as semantics

    assert semantics._core_all is kelvo_duckdb.__all__
    extras = [name for name in ("inspect", "reasoners", "std") if name in semantics.__all__]
    assert semantics.__all__ == kelvo_duckdb.__all__ + extras
    assert {"inspect", "std"} <= set(extras)
    for name in kelvo_duckdb.__all__:
        assert getattr(semantics, name) is getattr(kelvo_duckdb, name), name
    assert semantics.inspect is importlib.import_module("kelvo_duckdb.semantics.inspect")
    namespace = {"inspect": "shadowed"}
    exec("from kelvo_duckdb.semantics import *", namespace)
    assert namespace["inspect"] is semantics.inspect and namespace["select"] is semantic_helpers.select


def test_standard_library_under_the_second_path():
    import kelvo_duckdb.semantics.std as std_facade
    import kelvo_duckdb.std as std

    assert std_facade is not std and std_facade._std is std
    assert std_facade.aggregates is aggregates_module
    assert sys.modules["kelvo_duckdb.semantics.std.aggregates"] is aggregates_module
    from kelvo_duckdb.semantics.std.aggregates import count

    assert count is aggregates_module.count
    assert std_facade.__all__ == list(getattr(std, "__all__", [])) and std_facade.__all__ is not getattr(std, "__all__", None)
    # Every submodule of the standard library is reachable under both names.
    import pkgutil

    for info in pkgutil.iter_modules(std.__path__):
        assert sys.modules["kelvo_duckdb.semantics.std." + info.name] is sys.modules["kelvo_duckdb.std." + info.name]
