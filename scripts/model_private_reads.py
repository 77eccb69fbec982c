"""The model's private attributes as the package's other modules touch them, and the run sites of query.py.

    python scripts/model_private_reads.py [ROOT] [--list] [--json]

ROOT is a checkout of this repository (default: the one this script sits in).

A private model attribute is a name with one leading underscore read or written on an
expression that holds a model: a name ``model``, ``m`` or ``mdl``, or an attribute
``.model`` or ``._model`` (``self.model``, ``query.model``, ``self._model``). Each use is one
of ``obj._x``, ``getattr``/``hasattr``/``setattr``/``delattr(obj, "_x", ...)`` and
``obj.__dict__`` (or a local name bound to it, to ``getattr(obj, "__dict__", ...)``, ``vars(obj)``
or a helper's ``..._dict(obj)``) read
with ``.get``/``.setdefault``/``.pop``/``[...]``/``in``, and a call of a helper handed
``(obj, "_x", ...)``; a name is a string or a module-level constant holding one (of any module of the package). A use is a
write when it assigns or deletes the attribute, or changes what it holds in place (an item
assigned or deleted, a call of ``append``, ``pop``, ``update``, ``clear``, ``setdefault``,
``extend``, ``remove``, ``insert``, ``popitem``, ``discard``, ``add`` on it); else a read.
A helper handed the name counts as a write (it may make the attribute). The model's own modules (model.py, model_state.py) are left out.

The connection proxy's private attributes are counted the same way, on an expression that holds a
connection: a name ``con``, ``proxy`` or ``cursor``, or an attribute ``.con``, ``.proxy`` or ``._proxy``
(``model.con``, ``self._proxy``; ``self._con`` is a module's own field). proxy.py is left out; its
collaborators (``PROXY_PARTS``, each holding the proxy weakly) are listed apart from every other module.

The run sites of query.py (and the modules its road was split into: ``QUERY_ROAD_FILES``) are its calls that send a query's statement or run a query's
whole road again: ``.execute(``, ``exec_sql(``, ``_read(``, ``rerun_read(``, ``.to_df(``,
grouped by the function they sit in.
"""

from __future__ import annotations

import argparse
import ast
import collections
import json
from pathlib import Path

OWN = {"model.py", "model_state.py"}
MODEL_NAMES = {"model", "m", "mdl"}
MODEL_ATTRS = {"model", "_model"}
MUTATORS = {"append", "pop", "update", "clear", "setdefault", "extend", "remove", "insert", "popitem",
            "discard", "add"}
RUNS = {"execute", "exec_sql", "_read", "rerun_read", "to_df"}
PROXY_OWN = {"proxy.py"}
PROXY_PARTS = {"data_version_road.py", "edge_announcements.py", "graph_journal.py", "key_checks.py",
               "package_reads.py", "registration_flush.py", "schema_checkpoints.py", "transaction_watch.py",
               "view_feed.py"}
PROXY_NAMES = {"con", "proxy", "cursor"}
PROXY_ATTRS = {"con", "proxy", "_proxy"}


_HOLDS = (MODEL_NAMES, MODEL_ATTRS)  # what ``_holds_model`` looks for: the model's names, or the proxy's


def _holds_model(node):
    names, attrs = _HOLDS
    if isinstance(node, ast.Name):
        return node.id in names
    if isinstance(node, ast.Attribute):
        return node.attr in attrs
    return False


def _private(name):
    return isinstance(name, str) and name.startswith("_") and not name.startswith("__")


_NAMES = {}  # the module's own string constants (``_ATTR = "_x"``), by name


def _const(node):
    if isinstance(node, ast.Name):
        return _NAMES.get(node.id)
    return node.value if isinstance(node, ast.Constant) else None


def _is_model_dict_expr(node):
    """``obj.__dict__``, ``getattr(obj, "__dict__", ...)``, ``vars(obj)`` or a helper's ``..._dict(obj)`` of
    an expression holding a model (``x or {}`` of one of them too)."""
    if isinstance(node, ast.BoolOp):
        return _is_model_dict_expr(node.values[0])
    if isinstance(node, ast.Attribute):
        return node.attr == "__dict__" and _holds_model(node.value)
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.args):
        return False
    if node.func.id == "getattr":
        return len(node.args) >= 2 and _const(node.args[1]) == "__dict__" and _holds_model(node.args[0])
    return (node.func.id == "vars" or node.func.id.endswith("_dict")) and _holds_model(node.args[0])


def _dict_aliases(tree):
    """The local names bound to a model's ``__dict__`` (``state = model.__dict__``), per function."""
    aliases = {}
    for function in ast.walk(tree):
        if not isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        names = set()
        for node in ast.walk(function):
            if isinstance(node, ast.Assign) and _is_model_dict_expr(node.value):
                names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        for node in ast.walk(function):
            if isinstance(node, ast.Name) and node.id in names:
                aliases[node] = True
    return aliases


def _uses(tree):
    """(line, name, 'read' | 'write') of every private model attribute use in ``tree``."""
    parents = {}
    for parent in ast.walk(tree):
        for child in ast.iter_child_nodes(parent):
            parents[child] = parent

    def changed_in_place(node):
        up = parents.get(node)
        if isinstance(up, ast.Subscript) and up.value is node and isinstance(up.ctx, (ast.Store, ast.Del)):
            return True
        if isinstance(up, ast.Attribute) and up.value is node and up.attr in MUTATORS:
            call = parents.get(up)
            return isinstance(call, ast.Call) and call.func is up
        if isinstance(up, ast.AugAssign) and up.target is node:
            return True
        return False

    aliases = _dict_aliases(tree)

    def _is_dict_of_model(node):
        return _is_model_dict_expr(node) or node in aliases

    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and _private(node.attr) and _holds_model(node.value):
            write = isinstance(node.ctx, (ast.Store, ast.Del)) or changed_in_place(node)
            yield node.lineno, node.attr, "write" if write else "read"
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and len(node.args) >= 2:
            name = _const(node.args[1])
            if _private(name) and _holds_model(node.args[0]):
                if node.func.id in ("getattr", "hasattr"):
                    yield node.lineno, name, "write" if changed_in_place(node) else "read"
                else:
                    # setattr, delattr, or a helper of the module's own handed the name (it may
                    # make the attribute): a write.
                    yield node.lineno, name, "write"
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                and _is_dict_of_model(node.func.value) and node.args:
            name = _const(node.args[0])
            if _private(name) and node.func.attr in ("get", "setdefault", "pop"):
                write = node.func.attr != "get" or changed_in_place(node)
                yield node.lineno, name, "write" if write else "read"
        elif isinstance(node, ast.Subscript) and _is_dict_of_model(node.value):
            name = _const(node.slice)
            if _private(name):
                write = isinstance(node.ctx, (ast.Store, ast.Del)) or changed_in_place(node)
                yield node.lineno, name, "write" if write else "read"
        elif isinstance(node, ast.Compare) and len(node.comparators) == 1 \
                and isinstance(node.ops[0], (ast.In, ast.NotIn)) and _is_dict_of_model(node.comparators[0]):
            name = _const(node.left)
            if _private(name):
                yield node.lineno, name, "read"


def _constants(tree):
    """The module-level string constants of ``tree`` that hold a private name, by name."""
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant) and _private(node.value.value):
            found.update((t.id, node.value.value) for t in node.targets if isinstance(t, ast.Name))
    return found


def private_uses(root, of="model"):
    """(path, line, name, 'read' | 'write') of every use of a private attribute of the model (``of="model"``)
    or of the connection proxy (``of="proxy"``) outside the owner's own modules."""
    global _HOLDS
    pkg = root / "kelvo_duckdb"
    own = OWN if of == "model" else PROXY_OWN
    found = []
    # A constant imported from another module names the same attribute there.
    shared = {}
    for path in sorted(pkg.rglob("*.py")):
        shared.update(_constants(ast.parse(path.read_text(encoding="utf-8"))))
    held = _HOLDS
    _HOLDS = (MODEL_NAMES, MODEL_ATTRS) if of == "model" else (PROXY_NAMES, PROXY_ATTRS)
    try:
        for path in sorted(pkg.rglob("*.py")):
            if path.parent == pkg and path.name in own:
                continue
            tree = ast.parse(path.read_text(encoding="utf-8"))
            _NAMES.clear()
            _NAMES.update(shared)
            _NAMES.update(_constants(tree))
            for line, name, kind in _uses(tree):
                found.append((str(path.relative_to(root)), line, name, kind))
    finally:
        _HOLDS = held
    return sorted(set(found))


def proxy_private_uses(root):
    """The proxy's private attributes used outside proxy.py: (by its collaborators, by every other module),
    each as ``private_uses`` gives them."""
    uses = private_uses(root, of="proxy")
    parts = [u for u in uses if Path(u[0]).parent.name == "kelvo_duckdb" and Path(u[0]).name in PROXY_PARTS]
    return parts, [u for u in uses if u not in parts]


# The query road's modules: query.py and, where the checkout has them, the modules its road was split into.
QUERY_ROAD_FILES = ("query.py", "query_road.py", "query_records.py", "query_errors.py", "query_columns.py")


def run_sites(root):
    sites = collections.defaultdict(list)

    def visit(node, owner, file):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                visit(child, child.name if owner is None else owner, file)
                continue
            if isinstance(child, ast.Call):
                func = child.func
                name = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
                if name in RUNS and owner is not None:
                    sites[owner].append((file + ":" + str(child.lineno), name))
            visit(child, owner, file)

    for file in QUERY_ROAD_FILES:
        path = root / "kelvo_duckdb" / file
        if path.exists():
            visit(ast.parse(path.read_text(encoding="utf-8")), None, file)
    return dict(sites)


def figures(root):
    uses = private_uses(root)
    reads = [u for u in uses if u[3] == "read"]
    writes = [u for u in uses if u[3] == "write"]
    sites = run_sites(root)
    return {
        "read lines": len({(u[0], u[1]) for u in reads}),
        "write lines": len({(u[0], u[1]) for u in writes}),
        "names read": sorted({u[2] for u in reads}),
        "names written": sorted({u[2] for u in writes}),
        "modules reading": sorted({u[0] for u in reads}),
        "modules writing": sorted({u[0] for u in writes}),
        "query.py run sites": sum(len(v) for v in sites.values()),
        "query.py functions with run sites": sorted(sites),
        "uses": uses,
        "sites": sites,
        "proxy, by its collaborators": proxy_private_uses(root)[0],
        "proxy, by other modules": proxy_private_uses(root)[1],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", nargs="?", default=str(Path(__file__).resolve().parent.parent))
    parser.add_argument("--list", action="store_true", help="every use and run site, one a line")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    found = figures(Path(args.root))
    if args.json:
        print(json.dumps(found, indent=1, default=str))
        return
    if args.list:
        for path, line, name, kind in found["uses"]:
            print("%-5s %s:%d %s" % (kind, path, line, name))
        for owner, calls in sorted(found["sites"].items()):
            for line, name in calls:
                print("run   kelvo_duckdb/%s %s in %s" % (line, name, owner))
        print()
    print("private model attributes, outside model.py and model_state.py:")
    print("  written: %d lines, %d names, from %d modules" % (
        found["write lines"], len(found["names written"]), len(found["modules writing"])))
    print("  read:    %d lines, %d names, from %d modules" % (
        found["read lines"], len(found["names read"]), len(found["modules reading"])))
    print("  names written: " + ", ".join(found["names written"]))
    print("  names read:    " + ", ".join(found["names read"]))
    for label in ("proxy, by its collaborators", "proxy, by other modules"):
        uses = found[label]
        print("private proxy attributes used by %s: %d lines, %d names, from %d modules" % (
            label.split(", by ")[1], len({(u[0], u[1]) for u in uses}), len({u[2] for u in uses}),
            len({u[0] for u in uses})))
        if uses:
            print("  names: " + ", ".join(sorted({u[2] for u in uses})))
        if args.list:
            for path, line, name, kind in uses:
                print("%-5s %s:%d %s" % (kind, path, line, name))
    print("query.py: %d run sites in %d functions: %s" % (
        found["query.py run sites"], len(found["query.py functions with run sites"]),
        ", ".join(found["query.py functions with run sites"])))


if __name__ == "__main__":
    main()
