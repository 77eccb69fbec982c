"""The package namespace and the second import path ``kelvo_duckdb.semantics``."""

import importlib
import pkgutil
import re
import subprocess
import sys
import threading
import types

import pytest

import kelvo_duckdb
import kelvo_duckdb.semantic_helpers as semantic_helpers
import kelvo_duckdb.semantics as semantics
import kelvo_duckdb.std as std_package
import kelvo_duckdb.std.aggregates as aggregates_module
import kelvo_duckdb.std.numbers as numbers_module
from kelvo_duckdb import _lazy

# The fixed exported names in export order.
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

STD_MODULES = [
    "strings", "math", "datetime", "aggregates", "rovedo", "regex", "numbers", "constraints",
    "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module",
    "union_module", "geometry_module", "enum_module", "system_module",
]

# Where each fixed name comes from: (defining module, {exported name: that module's attribute}).
TOP_LEVEL_SOURCES = [
    ("kelvo_duckdb.parameter", {"Parameter": "Parameter"}),
    ("kelvo_duckdb.model", {"Model": "Model"}),
    ("kelvo_duckdb.concept", {"Concept": "Concept"}),
    ("kelvo_duckdb.concept_union", {"concept_union": "concept_union"}),
    ("kelvo_duckdb.relationship", {n: n for n in ("Property", "ForeignKey", "JoinTable", "Relationship")}),
    ("kelvo_duckdb.types", {
        **{n: n for n in ("Float", "Integer", "String", "Boolean", "Date", "DateTime", "Number", "Any")},
        "Int": "Integer", "Int64": "Integer", "Bool": "Boolean",
    }),
    ("kelvo_duckdb", {"Decimal": "Decimal", "path": "path"}),
    ("kelvo_duckdb.semantic_helpers", {n: n for n in LANGUAGE_CALLS}),
    ("kelvo_duckdb.std", {n: n for n in STD_MODULES}),
    ("kelvo_duckdb.catalog", {"Catalog": "Catalog"}),
    ("kelvo_duckdb.std.aggregates", {"per": "per", **{n: n for n in aggregates_module.PUBLIC_NAMES}}),
    ("kelvo_duckdb.std.numbers", {n: n for n in numbers_module.PUBLIC_NAMES}),
    ("kelvo_duckdb.std.math", {n: n for n in ("least", "greatest", "log10", "log2")}),
    ("kelvo_duckdb.std.strings", {"md5": "md5", "sha256": "sha256"}),
    ("kelvo_duckdb.reasoners.graph", {"Graph": "Graph"}),
    ("kelvo_duckdb.compiler.datalog_compiler", {n: n for n in ("Semiring", "TROPICAL", "VITERBI", "SPANNING")}),
    ("kelvo_duckdb.fivm", {"fivm_bulk_load": "fivm_bulk_load"}),
]

# The reasoner facades: (facade, reasoner module it reads from, its names).
REASONER_FACADES = [
    ("kelvo_duckdb.semantics.reasoners.graph", "kelvo_duckdb.reasoners.graph",
     ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]),
    ("kelvo_duckdb.semantics.reasoners.predictive", "kelvo_duckdb.reasoners.predictive",
     ["GNN", "PropertyTransformer"]),
    ("kelvo_duckdb.semantics.reasoners.prescriptive", "kelvo_duckdb.reasoners.prescriptive",
     ["Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
      "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2"]),
]

# Modules that importing the package or the facade must leave unloaded.
HEAVY_MODULES = [
    "pandas", "numpy", "kelvo_duckdb.reasoners", "kelvo_duckdb.fivm", "kelvo_duckdb.nlq",
    "kelvo_duckdb.compiler.datalog_compiler", "kelvo_duckdb.compiler.datalog_semiring",
]


def _run(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=kelvo_duckdb.__path__[0] + "/..")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def _assert_not_built(obj, source):
    message = re.escape(obj.__name__) + " is not built yet: .*module " + re.escape(source)
    for use in (lambda: obj(), lambda: obj.anything, lambda: isinstance(1, obj), lambda: type("Sub", (obj,), {})):
        with pytest.raises(NotImplementedError, match=message):
            use()
    assert not hasattr(obj, "__wrapped__") and not hasattr(obj, "_repr_html_")
    assert "not built yet" in repr(obj) and source in repr(obj)


# --- import side effects -----------------------------------------------------------------


def test_import_loads_no_optional_or_heavy_module_and_opens_nothing():
    out = _run(
        "import sys, threading\n"
        "for blocked in ('torch', 'pyarrow', 'onnxruntime', 'anthropic', 'sentence_transformers', 'tabicl'):\n"
        "    sys.modules[blocked] = None\n"
        "import duckdb\n"
        "opened = []\n"
        "real = duckdb.connect\n"
        "duckdb.connect = lambda *a, **k: opened.append(a) or real(*a, **k)\n"
        "threads = threading.enumerate()\n"
        "import kelvo_duckdb, kelvo_duckdb.semantics, kelvo_duckdb.semantics.inspect\n"
        "import kelvo_duckdb.semantics.reasoners.graph, kelvo_duckdb.semantics.std.math\n"
        "from kelvo_duckdb.semantics.reasoners import prescriptive, predictive\n"
        "loaded = [m for m in " + repr(HEAVY_MODULES) + " if m in sys.modules]\n"
        "sovra = duckdb.default_connection().execute(\n"
        "    \"SELECT count(*) FROM duckdb_extensions() WHERE loaded AND extension_name = 'sovra'\").fetchone()[0]\n"
        "print(loaded, opened, threading.enumerate() == threads, sovra)\n"
    )
    assert out == "[] [] True 0"


# Every call a lower layer makes upward, by hook name (provided objects that are not functions aside).
HOOK_NAMES = sorted(
    name for name, value in vars(kelvo_duckdb.hooks).items() if isinstance(value, kelvo_duckdb.hooks.Hook)
)
NOT_CALLED_HOOKS = {"sync_epoch": list}


@pytest.mark.parametrize("name", HOOK_NAMES)
def test_every_hook_is_answered_by_a_provider_that_exists(name):
    # A provider is named by text and imported on the hook's first call; some callers
    # (a rollback, the connection set-up) turn a failure into a warning, so a wrong
    # name would otherwise go unseen.
    hook = getattr(kelvo_duckdb.hooks, name)
    assert hook.name == name
    provided = hook.resolve()
    if name in NOT_CALLED_HOOKS:
        assert isinstance(provided, NOT_CALLED_HOOKS[name])
    else:
        assert callable(provided)


# --- the top-level namespace -----------------------------------------------------------------


def test_export_list():
    exported = kelvo_duckdb.__all__
    assert len(exported) == len(set(exported)) == 130
    assert exported == FIXED_ORDER + list(aggregates_module.PUBLIC_NAMES) + list(numbers_module.PUBLIC_NAMES)
    listed = [name for _, names in TOP_LEVEL_SOURCES for name in names]
    assert sorted(listed) == sorted(exported)


def test_star_import_binds_exactly_the_export_list():
    namespace = {}
    exec("from kelvo_duckdb import *", namespace)
    bound = set(namespace) - {"__builtins__"}
    assert bound == set(kelvo_duckdb.__all__)
    assert not {"_aggregates_module", "_name", "_numbers_module", "_lazy"} & bound


@pytest.mark.parametrize("source, names", TOP_LEVEL_SOURCES, ids=[row[0] for row in TOP_LEVEL_SOURCES])
def test_every_exported_name_is_the_defining_modules_object_on_both_paths(source, names):
    for name, attr in names.items():
        value = getattr(kelvo_duckdb, name)
        assert getattr(semantics, name) is value, name
        if _lazy.module_present(source):
            assert value is getattr(importlib.import_module(source), attr), name
        else:
            _assert_not_built(value, source)


def test_private_names_stay_private():
    assert kelvo_duckdb._aggregates_module is aggregates_module and kelvo_duckdb._numbers_module is numbers_module
    for module in (kelvo_duckdb, semantics):
        assert not hasattr(module, "_name")
    assert not hasattr(kelvo_duckdb, "raw_source") and not hasattr(kelvo_duckdb, "float")
    with pytest.raises(AttributeError, match="module 'kelvo_duckdb' has no attribute 'Graphs'"):
        kelvo_duckdb.Graphs
    with pytest.raises(AttributeError, match="module 'kelvo_duckdb.semantics' has no attribute 'Graphs'"):
        semantics.Graphs
    assert {"Graph", "Semiring", "fivm_bulk_load"} <= set(dir(kelvo_duckdb)) & set(dir(semantics))


@pytest.mark.parametrize("name", ["concept_union", "path"])
def test_functions_shadow_their_submodules(name):
    # Loading the submodule of the same name (again) leaves the function bound.
    if _lazy.module_present("kelvo_duckdb." + name):
        importlib.import_module("kelvo_duckdb." + name)
    bound = getattr(kelvo_duckdb, name)
    assert isinstance(bound, types.FunctionType) and bound.__name__ == name
    assert name != "concept_union" or type(sys.modules["kelvo_duckdb.concept_union"]) is types.ModuleType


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
    assert semantics._core_all is kelvo_duckdb.__all__
    assert semantics.__all__ == kelvo_duckdb.__all__ + ["inspect", "reasoners", "std"]
    assert len(semantics.__all__) == 133
    assert semantics.inspect is importlib.import_module("kelvo_duckdb.semantics.inspect")
    assert semantics.reasoners is importlib.import_module("kelvo_duckdb.semantics.reasoners")
    assert semantics.std is importlib.import_module("kelvo_duckdb.semantics.std")
    namespace = {"inspect": "shadowed"}
    exec("from kelvo_duckdb.semantics import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(semantics.__all__)
    assert namespace["inspect"] is semantics.inspect and namespace["select"] is semantic_helpers.select
    assert namespace["std"] is semantics.std is not std_package


@pytest.mark.parametrize("facade, source, names", REASONER_FACADES, ids=[row[0].rsplit(".", 1)[1] for row in REASONER_FACADES])
def test_reasoner_facades(facade, source, names):
    namespace = {}
    exec(f"from {facade} import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(names)
    module = importlib.import_module(facade)
    assert getattr(semantics.reasoners, facade.rsplit(".", 1)[1]) is module
    for name in names:
        assert namespace[name] is getattr(module, name), name
        if _lazy.module_present(source):
            assert namespace[name] is getattr(importlib.import_module(source), name), name
        else:
            _assert_not_built(namespace[name], source)
    if facade.endswith(".graph"):
        assert module.Graph is kelvo_duckdb.Graph is semantics.Graph


def test_reasoners_package_holds_the_three_facades_only():
    assert not hasattr(semantics.reasoners, "__all__")
    namespace = {}
    exec("from kelvo_duckdb.semantics.reasoners import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"graph", "prescriptive", "predictive"}


def test_standard_library_under_the_second_path():
    import kelvo_duckdb.semantics.std as std_facade
    import kelvo_duckdb.semantics.std.math as facade_math

    assert std_facade is not std_package and std_facade._std is std_package
    assert facade_math is std_package.math and std_facade.aggregates is aggregates_module
    assert sys.modules["kelvo_duckdb.semantics.std.aggregates"] is aggregates_module
    from kelvo_duckdb.semantics.std.aggregates import count

    assert count is aggregates_module.count
    assert std_facade.__all__ == std_package.__all__ and std_facade.__all__ is not std_package.__all__
    assert len(std_facade.__all__) == 19
    namespace = {}
    exec("from kelvo_duckdb.semantics.std import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(std_package.__all__)
    # Every submodule of the standard library is reachable under both names, `re` included.
    for info in pkgutil.iter_modules(std_package.__path__):
        module = sys.modules["kelvo_duckdb.std." + info.name]
        assert sys.modules["kelvo_duckdb.semantics.std." + info.name] is module
        assert getattr(std_facade, info.name) is getattr(std_package, info.name, module)
    assert std_facade.re is sys.modules["kelvo_duckdb.std.re"] and "re" not in std_facade.__all__


# --- names of modules missing from the installation ----------------------------------------


@pytest.fixture
def probe_package(tmp_path, monkeypatch):
    """A package ``lazy_probe_pkg`` with a module ``broken`` whose dependency is missing."""
    package = tmp_path / "lazy_probe_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "broken.py").write_text("import lazy_probe_missing_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in [m for m in sys.modules if m.startswith("lazy_probe_pkg")]:
        del sys.modules[name]


def test_missing_module_gets_a_stand_in_but_a_failing_one_raises_its_own_error(probe_package):
    assert not _lazy.module_present("lazy_probe_pkg.absent")
    assert "lazy_probe_pkg" not in sys.modules  # looking for a module imports none of its parents
    assert _lazy.module_present("lazy_probe_pkg.broken")
    stand_in = _lazy.resolve("lazy_probe_pkg.absent", "Thing", "the probe subsystem")
    assert stand_in is _lazy.resolve("lazy_probe_pkg.absent", "Thing", "the probe subsystem")
    _assert_not_built(stand_in, "lazy_probe_pkg.absent")
    with pytest.raises(NotImplementedError, match="from the probe subsystem"):
        stand_in()
    with pytest.raises(ModuleNotFoundError, match="lazy_probe_missing_dependency"):
        _lazy.resolve("lazy_probe_pkg.broken", "Thing", "the probe subsystem")
