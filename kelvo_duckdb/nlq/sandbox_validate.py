"""The sandbox's first layer: what a generated program may be written with, read from its syntax tree
before anything runs.

Also the sandbox's two errors and the attribute names a program over a model (and its graphs) may use,
which the run-time guards check again.
"""

from __future__ import annotations

import ast


class SandboxViolation(Exception):
    """A generated program that the sandbox refuses to run; the message lists every finding."""


class SandboxExecutionError(Exception):
    """A validated program that gave no acceptable answer (time-out, schema changes, no ``result``)."""


# ---------------------------------------------------------------------------
# Validation
# ---------------------------------------------------------------------------

_FORBIDDEN_NODE_TYPES = (
    ast.Import,
    ast.ImportFrom,
    ast.FunctionDef,
    ast.AsyncFunctionDef,
    ast.ClassDef,
    ast.Lambda,
    ast.Global,
    ast.Nonlocal,
    ast.Delete,
)

_FORBIDDEN_CALLS = frozenset(
    {
        "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr",
        "globals", "help", "input", "locals", "memoryview", "open", "quit", "setattr", "vars",
    }
)

_FORBIDDEN_ATTRS = frozenset(
    {
        "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name",
        "check_requirements", "column_name", "con", "data", "define", "directed", "exec_gql", "exec_sql",
        "extends", "flush_and_evaluate", "flush_pending_rules", "format", "format_map", "identify_by",
        "lookup", "mapped_to", "model", "new", "partition_by", "partitions", "path", "prop_obj",
        "properties", "register_fks", "require", "semiring", "sql_type", "table_name", "to_identity",
        "weighted",
    }
)

_BARE_LITERAL_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- this looks like a "
    "guess at what the answer might be, not a computed one. Build the answer with real calls, e.g. "
    "`result = select(...).where(...).to_dict()`."
)


# What a generated program may be made of. Anything else is refused by its
# class name: loops other than ``for``, ``try``, ``with``, ``raise``,
# generator expressions, ``yield``, ``await``, assignment expressions,
# lambdas, definitions, imports, ``global``/``nonlocal``/``del``, starred
# arguments.
_ALLOWED_NODE_TYPES = (
    ast.Module, ast.Expr, ast.Assign, ast.AugAssign, ast.If, ast.For, ast.Pass,
    ast.Name, ast.Constant, ast.List, ast.Tuple, ast.Set, ast.Dict,
    ast.ListComp, ast.SetComp, ast.DictComp, ast.comprehension,
    ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.Compare, ast.IfExp, ast.Call, ast.keyword,
    ast.Attribute, ast.Subscript, ast.Slice, ast.JoinedStr, ast.FormattedValue,
    ast.expr_context, ast.operator, ast.boolop, ast.unaryop, ast.cmpop,
)

# Methods of the language's objects a program may call to build and run a
# query. Never the ones that hand out SQL, frames or the model.
QUERY_METHODS = frozenset(
    {"ref", "where", "select", "per", "alias", "to_dict", "optional", "isin", "not_in", "as_bool", "rollup"}
)

# Methods of the plain rows a query's ``to_dict()`` gives.
ROW_METHODS = frozenset({"keys", "values", "items", "get"})


class _SafetyVisitor(ast.NodeVisitor):
    """Collects every construct of a program that the sandbox refuses, in source order.

    ``allowed_attributes``: the attribute names a program may use at all; None
    checks every other rule but not this list.
    """

    def __init__(self, allowed_attributes=None):
        self.violations = []
        self.result_is_bare_literal = False
        self.allowed_attributes = allowed_attributes

    def _refuse(self, node):
        self.violations.append(type(node).__name__ + " is not allowed at line " + str(getattr(node, "lineno", 0)))

    def generic_visit(self, node):
        if isinstance(node, _FORBIDDEN_NODE_TYPES) or not isinstance(node, _ALLOWED_NODE_TYPES):
            # Nothing inside a refused statement or expression is looked at.
            self._refuse(node)
            return
        super().generic_visit(node)

    def _check_targets(self, targets):
        # Assignments bind names (or tuples of names), never attributes or items.
        ok = True
        for target in targets:
            if isinstance(target, ast.Tuple):
                ok = self._check_targets(target.elts) and ok
            elif not isinstance(target, ast.Name):
                self._refuse(target)
                ok = False
        return ok

    def visit_Name(self, node):
        if node.id.startswith("_"):
            self.violations.append("reference to '" + node.id + "' is not allowed at line " + str(node.lineno))
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node):
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(e) for e in node.elts)
        if isinstance(node, ast.Dict):
            return all(
                (k is None or _SafetyVisitor._is_bare_literal(k)) and _SafetyVisitor._is_bare_literal(v)
                for k, v in zip(node.keys, node.values)
            )
        return False

    def visit_Assign(self, node):
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        if self._check_targets(node.targets):
            self.generic_visit(node)
        else:
            self.visit(node.value)

    def visit_AugAssign(self, node):
        if self._check_targets([node.target]):
            self.generic_visit(node)
        else:
            self.visit(node.value)

    def visit_For(self, node):
        if self._check_targets([node.target]):
            self.visit(node.target)
        for child in [node.iter] + node.body + node.orelse:
            self.visit(child)

    def visit_comprehension(self, node):
        if node.is_async:
            self._refuse(node)
            return
        if self._check_targets([node.target]):
            self.visit(node.target)
        self.visit(node.iter)
        for condition in node.ifs:
            self.visit(condition)

    def visit_Attribute(self, node):
        if not isinstance(node.ctx, ast.Load):
            self._refuse(node)
            return
        if (
            node.attr.startswith("_")
            or node.attr in _FORBIDDEN_ATTRS
            or (self.allowed_attributes is not None and node.attr not in self.allowed_attributes)
        ):
            self.violations.append(
                "attribute access '." + node.attr + "' is not allowed at line " + str(node.lineno)
            )
        self.generic_visit(node)

    def visit_Subscript(self, node):
        if not isinstance(node.ctx, ast.Load):
            self._refuse(node)
            return
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str):
            if key.value.startswith("_") or key.value in _FORBIDDEN_ATTRS:
                self.violations.append(
                    "subscript access ['" + key.value + "'] is not allowed at line " + str(node.lineno)
                )
        self.generic_visit(node)

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append("call to '" + func.id + "()' is not allowed at line " + str(node.lineno))
        if isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append(
                "call to '." + func.attr + "(...)' is not allowed at line " + str(node.lineno)
            )
        self.generic_visit(node)


# How deeply a program's syntax tree may nest (expressions inside expressions, blocks inside blocks).
MAX_NESTING_DEPTH = 100


def _first_too_deep_node(tree):
    """The first node nested deeper than ``MAX_NESTING_DEPTH``, or None; walks without recursion."""
    stack = [(tree, 0)]
    while stack:
        node, depth = stack.pop()
        if depth > MAX_NESTING_DEPTH:
            return node
        stack.extend((child, depth + 1) for child in ast.iter_child_nodes(node))
    return None


def validate_generated_code(code: str, allowed_attributes=None) -> ast.Module:
    """The program's syntax tree when the sandbox accepts it; ``SandboxViolation`` otherwise.

    Purely syntactic: nothing runs, and no database is needed. The program may
    only be made of assignments to names, ``if``, ``for``, ``pass`` and plain
    expressions. ``allowed_attributes`` (see ``allowed_attribute_names``) is the
    set of attribute names it may use; None skips that one check. Every finding
    is reported at once, joined by "; ", so the whole text can go back to the
    text generator for a corrected attempt.
    """
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as exc:
        raise SandboxViolation("generated code is not valid Python: " + str(exc)) from exc
    except (RecursionError, MemoryError):
        raise SandboxViolation(
            "generated code nested more than " + str(MAX_NESTING_DEPTH) + " levels deep is not allowed "
            "at line 1; write it as a few flat statements"
        ) from None
    too_deep = _first_too_deep_node(tree)
    if too_deep is not None:
        raise SandboxViolation(
            "nesting more than " + str(MAX_NESTING_DEPTH) + " levels deep is not allowed at line "
            + str(getattr(too_deep, "lineno", 1)) + "; write it as a few flat statements"
        )
    visitor = _SafetyVisitor(allowed_attributes)
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_BARE_LITERAL_MESSAGE)
    return tree

def _is_language_object(obj):
    return type(obj).__module__.startswith("kelvo_duckdb.") and not isinstance(obj, type)


def _concept_member_names(concept):
    names = set()
    stack = [concept]
    seen = set()
    while stack:
        current = stack.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        fields = current.__dict__
        names.update(fields.get("properties") or {})
        stack.extend(fields.get("extends") or ())
    return names


# A graph's node and edge concepts, as the schema text offers them (``G.Node.ref()``).
_GRAPH_CONCEPT_ATTRIBUTES = {"Node": "_node_concept", "Edge": "_edge_concept"}


def _graph_member_names(graph):
    names = {n for n in dir(type(graph)) if not n.startswith("_")}
    names.update(n for n, field in _GRAPH_CONCEPT_ATTRIBUTES.items() if getattr(graph, field, None) is not None)
    return names


def allowed_attribute_names(model, graphs=None):
    """Every attribute name a program over ``model`` (and ``graphs``) may use.

    The declared property and relationship names of the model's concepts, the
    methods of the given graphs, the query-building methods and the methods of
    result rows; the validator refuses every other attribute.
    """
    names = set(QUERY_METHODS) | set(ROW_METHODS)
    for concept in model.concept_index.values():
        names.update(_concept_member_names(concept))
    for graph in (graphs or {}).values():
        names.update(_graph_member_names(graph))
    return frozenset(n for n in names if not n.startswith("_") and n not in _FORBIDDEN_ATTRS)
