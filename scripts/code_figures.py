"""Largest file and largest function per subsystem, for one source tree.

    python scripts/code_figures.py [ROOT] [--json]

ROOT is a checkout of this repository (default: the one this script sits in).
Subsystems are each folder of extension/core/, extension/src/ as one, the package's
folders (kelvo_duckdb/compiler/, nlq/, ...) and its top-level modules grouped by the
layers of docs/architecture.md.  Lines are physical lines.  Python function lengths
come from the `ast` module (a method nested in a class counts on its own; a nested
function counts inside its parent too).  C++ function lengths come from `lizard`
(pip install lizard; a measuring tool only), its `length` field (first to last line).
"""

from __future__ import annotations

import argparse
import ast
import fnmatch
import json
import sys
from pathlib import Path

# Top-level package modules by layer (docs/architecture.md).  A module the table
# does not name is reported under "top-level (unlisted)".
LAYERS = [
    ("top", ["__init__.py", "_subsystems.py"]),
    ("facade", ["model.py"]),
    ("upper", ["fivm.py", "path.py", "rpq.py", "procedural.py", "recommendation_engine.py"]),
    ("road", ["semantic_helpers.py", "model_helpers.py", "model_requirements.py", "model_rules.py",
              "bodiless_heads.py", "queued_fact_checks.py", "rule_refusals.py", "defined_views.py", "pending_rules.py",
              "rule_drops.py", "rule_shape.py", "creation_values.py", "creation_repeats.py", "creation_derived_fields.py", "head_value_types.py", "query.py",
              "union_query.py", "model_binding.py", "query_*.py"]),
    ("data", ["loader*.py", "model_data.py", "wrapper.py", "concept_union.py", "query_define*.py", "define_lookups.py",
              "creation_keys.py"]),
    ("model", ["proxy.py", "model_connection*.py", "model_fks.py", "model_scalar.py", "model_sql.py",
               "catalog.py", "committed_reads.py", "interrupts.py", "result_frame.py", "settle_state.py",
               "derived_reads.py", "column_reads.py", "data_version*.py", "standalone_views.py", "kept_answers.py",
               "fact_refusals.py",
               "graph_journal.py", "statement_text.py", "view_feed.py", "edge_announcements.py",
               "transaction_watch.py", "key_checks.py", "package_reads.py", "registration_flush.py",
               "data_version_road.py", "connection_forwards.py", "statement_settling.py", "write_plans.py",
               "statement_aftermath.py", "statement_claims.py", "schema_checkpoints.py"]),
    ("language", ["expression.py", "types.py", "concept*.py", "property*.py", "relationship*.py",
                  "aggregate_expression.py", "parameter.py", "dsl_validation.py", "written_forms.py"]),
    ("bottom", ["sql_text.py", "hooks.py", "log.py", "_lazy.py", "column_cache.py", "catalog_batch.py",
                "model_state.py", "composite_key.py", "progress.py", "table_rebuild.py",
                "statement_results.py", "statement_scan.py", "duckdb_release.py", "storage_undo.py",
                "type_clashes.py", "generations.py", "bridge_keys.py", "caller_scope.py",
                "compiled_graph_calls.py"]),
]


def _layer(name: str) -> str:
    # query_define*.py is data, not road: test the more specific patterns first.
    if fnmatch.fnmatch(name, "query_define*.py"):
        return "data"
    for layer, patterns in LAYERS:
        if any(fnmatch.fnmatch(name, p) for p in patterns):
            return layer
    return "top-level (unlisted)"


def _lines(path: Path) -> int:
    return len(path.read_text(encoding="utf-8", errors="replace").splitlines())


def _py_functions(path: Path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield node.name, node.end_lineno - node.lineno + 1


def _cpp_functions(path: Path):
    import lizard

    info = lizard.analyze_file(str(path))
    for fn in info.function_list:
        yield fn.name, fn.length


def _subsystems(root: Path):
    groups: dict[str, list[Path]] = {}
    core = root / "extension" / "core"
    for folder in sorted(p for p in core.iterdir() if p.is_dir()):
        groups[f"C++ core/{folder.name}"] = sorted(
            p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
    groups["C++ src/"] = sorted(
        p for p in (root / "extension" / "src").rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
    pkg = root / "kelvo_duckdb"
    for folder in sorted(p for p in pkg.iterdir() if p.is_dir() and not p.name.startswith("__")):
        files = sorted(folder.rglob("*.py"))
        if files:
            groups[f"py {folder.name}/"] = files
    for mod in sorted(pkg.glob("*.py")):
        groups.setdefault(f"py layer {_layer(mod.name)}", []).append(mod)
    return groups


def measure(root: Path) -> dict:
    out = {}
    for name, files in _subsystems(root).items():
        big_file, big_fn = ("", 0), ("", 0)
        for f in files:
            n = _lines(f)
            rel = str(f.relative_to(root))
            if n > big_file[1]:
                big_file = (rel, n)
            fns = _py_functions(f) if f.suffix == ".py" else _cpp_functions(f)
            for fn, length in fns:
                if length > big_fn[1]:
                    big_fn = (f"{f.name}:{fn}", length)
        out[name] = {"files": len(files), "lines": sum(_lines(f) for f in files),
                     "largest_file": big_file, "largest_function": big_fn}
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", nargs="?", default=str(Path(__file__).resolve().parent.parent))
    ap.add_argument("--json", action="store_true", help="print JSON instead of a markdown table")
    args = ap.parse_args(argv)
    figures = measure(Path(args.root))
    if args.json:
        json.dump(figures, sys.stdout, indent=1)
        print()
        return 0
    print("| subsystem | files | lines | largest file | lines | largest function | lines |")
    print("|---|---|---|---|---|---|---|")
    for name, f in figures.items():
        print(f"| {name} | {f['files']} | {f['lines']} | {f['largest_file'][0]} | {f['largest_file'][1]} "
              f"| {f['largest_function'][0]} | {f['largest_function'][1]} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
