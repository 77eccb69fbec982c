"""The package's layers: a module imports, at module level, only its own layer and the layers below it.

The map is the one docs/architecture.md draws. A new module must be placed in a layer here (the test names
it); a lower module that needs an upper one calls a hook instead (kelvo_duckdb/hooks.py).
"""

import ast
import pathlib
import re

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "kelvo_duckdb"

# Lowest first; within a layer the first pattern that matches decides.
LAYERS = [
    ("bottom", r"^(sql_text|hooks|log|_lazy|column_cache|catalog_batch|model_state|composite_key|progress|table_rebuild|"
               r"storage_undo|statement_results|statement_scan|duckdb_release|type_clashes|generations|bridge_keys|caller_scope|"
               r"compiled_graph_calls)$"),
    ("language", r"^(expression.*|types|concept(?!_union).*|property.*|relationship.*|aggregate_expression|"
                 r"std\.aggregates|parameter|dsl_validation|written_forms|compiler\.utils|compiler\.path_rewrite)$"),
    ("model", r"^(proxy|statement_text|view_feed|edge_announcements|transaction_watch|key_checks|package_reads|"
              r"registration_flush|data_version_road|connection_forwards|statement_settling|write_plans|"
              r"statement_aftermath|statement_claims|schema_checkpoints|model_connection.*|model_fks|model_scalar|model_sql|catalog|committed_reads|interrupts|"
              r"result_frame|kept_answers|settle_state|derived_reads|column_reads|fact_refusals|data_version(_probes|_reads|_links)?|standalone_views|graph_journal|compiler\.catalog_sync|compiler\.sovra_join_optimizer)$"),
    ("data", r"^(loader.*|model_data|wrapper|query_define.*|concept_union|define_lookups|creation_keys)$"),
    ("road", r"^(query|union_query|query_.*|model_binding|semantic_helpers|model_helpers|model_requirements|"
             r"model_rules|bodiless_heads|queued_fact_checks|rule_refusals|defined_views|pending_rules|rule_drops|"
             r"rule_shape|creation_values|creation_repeats|creation_derived_fields|head_value_types|restricted_answers|compiler|"
             r"compiler\.(?!datalog|procedural).*)$"),
    ("upper", r"^(compiler\.datalog.*|compiler\.procedural.*|fivm|path|rpq|optimizer(\..*)?|procedural|"
              r"recommendation_engine|std(\..*)?)$"),
    ("facade", r"^model$"),
    ("reasoners", r"^(nlq|reasoners)(\..*)?$"),
    ("top", r"^(__init__|_subsystems|semantics(\..*)?)$"),
]


def _layer(name):
    for index, (_, pattern) in enumerate(LAYERS):
        if re.match(pattern, name):
            return index
    return None


def _modules():
    out = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts) or "__init__"
        out[name] = path
    return out


def _imports(name, path, modules):
    """The package modules ``name`` imports at module level."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = "kelvo_duckdb" + ("." + package if package not in ("", "__init__") else "")
                for _ in range(node.level - 1):
                    anchor = anchor.rpartition(".")[0]
                base = anchor + ("." + base if base else "")
            targets = [base] + [base + "." + a.name for a in node.names]
        else:
            continue
        for target in targets:
            if target != "kelvo_duckdb" and not target.startswith("kelvo_duckdb."):
                continue
            found = target[len("kelvo_duckdb."):] if target != "kelvo_duckdb" else "__init__"
            while found and found not in modules:
                found = found.rpartition(".")[0]
            if found and found != name:
                yield found


def test_every_module_has_a_layer_and_imports_none_above_it():
    modules = _modules()
    unplaced = sorted(name for name in modules if _layer(name) is None)
    assert not unplaced, "place these modules in a layer of LAYERS (see docs/architecture.md): %s" % unplaced
    upward = sorted(
        "%s (%s) imports %s (%s)" % (name, LAYERS[_layer(name)][0], other, LAYERS[_layer(other)][0])
        for name, path in modules.items()
        for other in set(_imports(name, path, modules))
        if _layer(other) > _layer(name)
    )
    assert not upward, "a lower layer reaches an upper one through a hook, not an import:\n" + "\n".join(upward)
