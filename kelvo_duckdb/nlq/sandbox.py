"""The sandbox that generated programs run in.

Three layers, each refusing what the one before let through:

1. ``validate_generated_code`` reads the program's syntax tree and refuses
   imports, definitions, private names, the model's own members, the host's
   evaluation and introspection built-ins, string formatting by method, and an
   answer typed in as a literal instead of computed by a query.
2. ``build_restricted_namespace`` gives the program the language's query
   functions, the standard library's scalar functions, the model's concepts and
   the caller's graphs, and a handful of harmless built-ins — nothing else: no
   module, no import machinery, no model object, no connection.
3. ``execute_kelvo_code`` runs the program in that namespace in this process,
   under a time limit and a memory budget, with every attribute read,
   computed subscript, comparison of containers, formatted value and growing
   operator checked, and the calls that run to the end in C bounded;
   ``execute_kelvo_code_isolated`` runs it in a fresh child process over a
   read-only connection to the model's database file, where the limit is hard.
"""

from __future__ import annotations

import ast
import copy
import ctypes as _ctypes
import os
import signal
import time
from json.encoder import encode_basestring_ascii as _json_escaped

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.std import aggregates as _aggregates_module
from kelvo_duckdb.std import numbers as _numbers_module
from kelvo_duckdb.std import aggregates, datetime, math, numbers, strings
from kelvo_duckdb.types import Type
from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.query import Query, get_active_model, set_active_model
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.table_rebuild import drop_column
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.column_cache import column_exists

__all__ = [
    "SandboxViolation",
    "SandboxExecutionError",
    "validate_generated_code",
    "build_restricted_namespace",
    "execute_kelvo_code",
    "execute_kelvo_code_isolated",
]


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


# ---------------------------------------------------------------------------
# The restricted namespace
# ---------------------------------------------------------------------------

_SAFE_BUILTINS = {
    name: __builtins__[name] if isinstance(__builtins__, dict) else getattr(__builtins__, name)
    for name in (
        "len", "range", "list", "dict", "tuple", "set", "str", "int", "float", "bool", "sorted",
        "enumerate", "zip",
    )
}

_TOP_LEVEL_DSL_NAMES = (
    "select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct", "count",
    "sum", "min", "max", "avg", "per", "exists", "not_exists",
)

_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")

_AGGREGATE_NAMES = ("per",) + tuple(_aggregates_module.PUBLIC_NAMES)

_DATETIME_NAMES = (
    "date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds", "milliseconds",
    "microseconds", "weeks", "months", "years", "now", "current_date", "current_time", "date_trunc",
    "date_diff", "age", "epoch", "strftime", "strptime",
)

_MATH_NAMES = (
    "clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin", "acos",
    "atan", "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum", "minimum", "modulo",
    "coalesce", "haversine", "isclose", "ln", "log10", "log2", "radians", "degrees", "pi", "sign", "acosh",
    "asinh", "atanh", "random", "cbrt", "cot", "acot", "coth", "acoth", "gamma", "lgamma", "urand",
    "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "bitwise_shift_left", "bitwise_shift_right",
    "least", "greatest",
)

_STRINGS_NAMES = (
    "concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith", "endswith",
    "split_part", "contains", "substring", "levenshtein", "split", "regex_match", "soundex", "instr", "left",
    "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse", "repeat", "ascii", "chr", "ilike", "glob",
    "md5", "sha256",
)

_NUMBERS_NAMES = tuple(_numbers_module.PUBLIC_NAMES)


# Bounds of the run-time guards: the largest sequence a program may build, the
# largest integer (in bits) it may compute and the longest range it may walk.
MAX_SEQUENCE_LENGTH = 10_000_000
MAX_INTEGER_BITS = 100_000
MAX_RANGE_LENGTH = 10_000_000


def _bounded_range(*args):
    values = range(*args)
    if len(values) > MAX_RANGE_LENGTH:
        raise SandboxExecutionError(
            "range() of " + str(len(values)) + " numbers is refused (at most " + str(MAX_RANGE_LENGTH)
            + "); let a query do the counting"
        )
    return values


# Bounds of the calls that run to the end in C once started (the time limit can only stop a run
# between them): how many items a sort, a set or a dict may take in at once, and how much nested
# data one comparison, hash or text rendering may walk.
MAX_BULK_ITEMS = 1_000_000
MAX_WALK_CELLS = 2_000_000
# The widest text one formatted value may be padded to (or the most digits it may show).
MAX_FORMAT_WIDTH = 1_000_000
# How much more memory (address space) a run may take than the process held when it started.
MAX_RUN_MEMORY_BYTES = 1 << 30

_CONTAINER_TYPES = frozenset({list, tuple, dict, set, frozenset})


def _cells(value, cap=MAX_WALK_CELLS):
    """How many items a comparison, hash or rendering of ``value`` may visit; stops counting past ``cap``.

    A structure that holds the same list many times counts it every time: that is the work done.
    """
    total = 0
    stack = [value]
    containers = _CONTAINER_TYPES
    while stack:
        current = stack.pop()
        kind = type(current)
        if kind not in containers:
            total += 1
            continue
        if kind is dict:
            total += 2 * len(current) + 1
            for part in (current.keys(), current.values()):
                if not containers.isdisjoint(map(type, part)):
                    stack.extend(v for v in part if type(v) in containers)
        else:
            total += len(current) + 1
            if not containers.isdisjoint(map(type, current)):
                stack.extend(v for v in current if type(v) in containers)
        if total > cap:
            return total
    return total


def _refuse_walk(what, value):
    if type(value) in _CONTAINER_TYPES and _cells(value) > MAX_WALK_CELLS:
        raise SandboxExecutionError(
            what + " over more than " + str(MAX_WALK_CELLS) + " nested items is refused; let a query do "
            "the work and keep only what the answer needs"
        )


def _bulk_items(what, iterable):
    kind = type(iterable)
    if kind in _CONTAINER_TYPES or kind is range or kind is str:
        if len(iterable) > MAX_BULK_ITEMS:
            items = iterable  # refused below without copying it first
        else:
            items = list(iterable)
    else:
        items = list(iterable)
    if len(items) > MAX_BULK_ITEMS:
        raise SandboxExecutionError(
            what + " of " + str(len(items)) + " items is refused (at most " + str(MAX_BULK_ITEMS)
            + "); let a query do the sorting, grouping or counting"
        )
    _refuse_walk(what, items)
    return items


def _bounded_sorted(iterable, key=None, reverse=False):
    items = _bulk_items("sorted()", iterable)
    if key is None:
        return sorted(items, reverse=reverse)
    # The key runs one call at a time from here, so the time limit can stop a long sort.
    keys = [key(item) for item in items]
    _refuse_walk("sorted()", keys)
    order = sorted(range(len(items)), key=keys.__getitem__, reverse=reverse)
    return [items[i] for i in order]


def _bounded_set(*args):
    if not args:
        return set()
    return set(_bulk_items("set()", *args))


def _bounded_dict(*args, **kwargs):
    if args and type(args[0]) is not dict:
        args = (_bulk_items("dict()", args[0]),) + args[1:]
    elif args:
        _refuse_walk("dict()", list(args[0]))
    return dict(*args, **kwargs)


def _bounded_str(*args, **kwargs):
    if len(args) == 1 and not kwargs:
        _refuse_walk("str()", args[0])
    return str(*args, **kwargs)


def _check_format_spec(spec):
    digits = ""
    for ch in str(spec) + " ":
        if ch.isdigit():
            digits += ch
            continue
        if digits and int(digits) > MAX_FORMAT_WIDTH:
            raise SandboxExecutionError(
                "a formatted value wider than " + str(MAX_FORMAT_WIDTH) + " characters is refused"
            )
        digits = ""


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


class _Guards:
    """The run-time checks that attribute reads, subscripts and growing operators go through."""

    def __init__(self, model, graphs, budget=None, model_names=None):
        self._budget = budget
        self._concept_class = Concept
        self._graph_ids = {id(g) for g in (graphs or {}).values()}
        self._reference_class = ConceptReference
        self._property_reference_class = PropertyReference
        self._graph_names = {id(g): _graph_member_names(g) for g in (graphs or {}).values()}
        if model_names is None:
            model_names = allowed_attribute_names(model)
        self._property_names = model_names - ROW_METHODS - QUERY_METHODS

    def getattr(self, obj, name):
        if self._budget is not None and self._budget.expired:
            raise _SandboxTimeout()
        if type(obj) is dict and name in ROW_METHODS:
            return getattr(obj, name)
        if name.startswith("_") or name in _FORBIDDEN_ATTRS:
            raise SandboxExecutionError("attribute access '." + name + "' is not allowed")
        if id(obj) in self._graph_ids:
            if name in self._graph_names[id(obj)]:
                field = _GRAPH_CONCEPT_ATTRIBUTES.get(name)
                # The concept itself, not the graph's handle on it (which also reaches the graph).
                return getattr(obj, field) if field is not None else getattr(obj, name)
        elif isinstance(obj, self._concept_class):
            # Strict: a concept opens only what it declares; nothing is declared on the fly.
            members = _concept_member_names(obj)
            if name in members or name in QUERY_METHODS:
                return getattr(obj, name)
            raise AttributeError(
                obj._concept_name + " has no property " + repr(name) + "; its properties are: "
                + (", ".join(sorted(members)) or "(none)") + ". Use only the names shown in the schema."
            )
        elif _is_language_object(obj):
            if name in QUERY_METHODS:
                if name == "to_dict" and self._budget is not None:
                    return self._charged_rows(getattr(obj, name))
                return getattr(obj, name)
            if name in self._property_names and self._declares(obj, name):
                # The property, even where the object's class has a method of that name.
                return type(obj).__getattr__(obj, name)
        elif isinstance(obj, dict):
            if name in ROW_METHODS:
                return getattr(obj, name)
        raise SandboxExecutionError(
            "attribute access '." + name + "' is not allowed on a " + type(obj).__name__ + " value"
        )

    def _charged_rows(self, to_dict):
        budget = self._budget

        def rows(*args, **kwargs):
            answer = to_dict(*args, **kwargs)
            budget.charge(_rows_bytes(answer))
            return answer

        return rows

    def _declares(self, obj, name):
        """Whether ``name`` is a property of the concept that ``obj`` stands for (a variable, or a step to one)."""
        if isinstance(obj, self._reference_class):
            concept = obj.__dict__.get("concept")
            return isinstance(concept, self._concept_class) and name in _concept_member_names(concept)
        if isinstance(obj, self._property_reference_class):
            fields = object.__getattribute__(obj, "__dict__")
            prop = fields.get("prop_obj")
            own = getattr(prop, "properties", None) if prop is not None else None
            if isinstance(own, dict) and name in own:
                return True
            return self._property_reference_class._traversal_target_declares_property(obj, name)
        return False

    def getitem(self, obj, key):
        if self._budget is not None and self._budget.expired:
            raise _SandboxTimeout()
        kind = type(obj)
        if (kind is list or kind is tuple) and type(key) is int:
            return obj[key]
        if kind is dict and type(key) is str and key[:1] != "_" and key not in _FORBIDDEN_ATTRS:
            return obj[key]
        if isinstance(key, str) and (key.startswith("_") or key in _FORBIDDEN_ATTRS):
            raise SandboxExecutionError("subscript access ['" + key + "'] is not allowed")
        if kind is dict or isinstance(obj, (dict, list, tuple, str, range)) or _is_language_object(obj):
            return obj[key]
        raise SandboxExecutionError("subscript access is not allowed on a " + type(obj).__name__ + " value")

    @staticmethod
    def _length(value):
        if isinstance(value, (str, bytes, list, tuple)):
            return len(value)
        return None

    def binop(self, op, left, right):
        if op == "*":
            for seq, times in ((left, right), (right, left)):
                n = _Guards._length(seq)
                if n is not None and isinstance(times, int) and n * max(times, 0) > MAX_SEQUENCE_LENGTH:
                    raise SandboxExecutionError("a sequence of more than " + str(MAX_SEQUENCE_LENGTH) + " items is refused")
            if (type(left) is int and type(right) is int
                    and left.bit_length() + right.bit_length() > MAX_INTEGER_BITS):
                raise SandboxExecutionError("an integer of more than " + str(MAX_INTEGER_BITS) + " bits is refused")
            return left * right
        if op == "%":
            if isinstance(left, (str, bytes)):
                raise SandboxExecutionError(
                    "formatting text with '%' is not allowed; write an f-string, e.g. f'{value}'"
                )
            return left % right
        if op == "**":
            if isinstance(left, int) and isinstance(right, int) and right > 0 and abs(left) > 1:
                if right * abs(left).bit_length() > MAX_INTEGER_BITS:
                    raise SandboxExecutionError("an integer of more than " + str(MAX_INTEGER_BITS) + " bits is refused")
            return left ** right
        if op == "<<":
            if isinstance(left, int) and isinstance(right, int) and right + left.bit_length() > MAX_INTEGER_BITS:
                raise SandboxExecutionError("an integer of more than " + str(MAX_INTEGER_BITS) + " bits is refused")
            return left << right
        raise ValueError(op)

    def compare(self, ops, *operands):
        # Only a comparison of two containers can walk much data in one call: that is checked.
        if self._budget is not None and self._budget.expired:
            raise _SandboxTimeout()
        left = operands[0]
        result = True
        for op, right in zip(ops, operands[1:]):
            if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
                _check_comparison(left, right)
            result = _COMPARISONS[op](left, right)
            if len(ops) > 1 and not result:
                return result
            left = right
        return result

    def text(self, value, conversion, spec):
        if self._budget is not None and self._budget.expired:
            raise _SandboxTimeout()
        if spec:
            _check_format_spec(spec)
        if conversion == 115:
            value = _bounded_str(value)
        elif conversion in (114, 97):
            _refuse_walk("repr()", value)
            value = repr(value) if conversion == 114 else ascii(value)
        else:
            _refuse_walk("a formatted value", value)
        text = format(value, spec)
        if len(text) > 4096 and self._budget is not None:
            self._budget.charge(len(text))
        return text


def _existing_value_bytes(node):
    """What an expression's value may take that no guard charges, when it can only give a value that
    exists already: a name's, a constant, an item read from one of those (0, or 72 for the one-character
    text an item read of text makes), a comparison's or a negation's truth value, one of those picked by
    ``and``/``or``/``if``. None for anything else (it may make a new value of any size)."""
    if isinstance(node, (ast.Name, ast.Constant, ast.Compare)):
        return 0
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return 0
    if isinstance(node, ast.Subscript):
        key = node.slice
        if isinstance(key, ast.Slice) or (isinstance(key, ast.Tuple) and any(isinstance(k, ast.Slice) for k in key.elts)):
            return None
        inner = _existing_value_bytes(node.value)
        return None if inner is None else max(inner, 72)
    if isinstance(node, (ast.BoolOp, ast.IfExp)):
        values = node.values if isinstance(node, ast.BoolOp) else [node.body, node.orelse]
        costs = [_existing_value_bytes(value) for value in values]
        return None if any(cost is None for cost in costs) else max(costs)
    return None


def _contains(a, b):
    return a in b


def _not_contains(a, b):
    return a not in b


def _never_a_sequence(node):
    """Whether an expression can only give a number or another value that ``*`` cannot grow."""
    if isinstance(node, ast.Constant):
        return type(node.value) in (int, float, bool, complex, type(None))
    if isinstance(node, (ast.UnaryOp, ast.Compare)):
        return True
    return isinstance(node, ast.BinOp) and not isinstance(node.op, (ast.Add, ast.Mult, ast.Mod))


def _never_a_container(node):
    """Whether an expression can only give a scalar (so a comparison with it walks nothing nested)."""
    if isinstance(node, (ast.Constant, ast.JoinedStr, ast.Compare, ast.UnaryOp)):
        return True
    return isinstance(node, ast.BinOp) and not isinstance(node.op, (ast.Add, ast.Mult))


def _check_comparison(left, right):
    if _cells(left) + _cells(right) > MAX_WALK_CELLS:
        raise SandboxExecutionError("a comparison over more than " + str(MAX_WALK_CELLS) + " nested items is refused")


def _guarded_eq(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left == right


def _guarded_ne(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left != right


def _guarded_lt(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left < right


def _guarded_le(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left <= right


def _guarded_gt(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left > right


def _guarded_ge(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left >= right


def _guarded_in(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left in right


def _guarded_not_in(left, right):
    if type(left) in _CONTAINER_TYPES and type(right) in _CONTAINER_TYPES:
        _check_comparison(left, right)
    return left not in right


import operator as _operator  # noqa: E402

_COMPARISONS = {
    "==": _operator.eq, "!=": _operator.ne, "<": _operator.lt, "<=": _operator.le, ">": _operator.gt,
    ">=": _operator.ge, "is": _operator.is_, "is not": _operator.is_not, "in": _contains,
    "not in": _not_contains,
}
_COMPARISON_OPERATORS = {
    ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Is: "is",
    ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in",
}

# One small function per comparison (comparisons are the commonest operation in a program's loops),
# under names no program can write (they begin with "_").
_COMPARISON_GUARD_FUNCTIONS = {
    "==": _guarded_eq, "!=": _guarded_ne, "<": _guarded_lt, "<=": _guarded_le, ">": _guarded_gt,
    ">=": _guarded_ge, "in": _guarded_in, "not in": _guarded_not_in,
}
_COMPARISON_GUARD_NAMES = {op: "__sandbox" + fn.__name__ + "__" for op, fn in _COMPARISON_GUARD_FUNCTIONS.items()}
_COMPARISON_GUARDS = {_COMPARISON_GUARD_NAMES[op]: fn for op, fn in _COMPARISON_GUARD_FUNCTIONS.items()}

_GUARDED_OPERATORS = {ast.Mult: "*", ast.Pow: "**", ast.LShift: "<<", ast.Mod: "%", ast.Add: "+"}


def _guarded_modulo(left, right):
    kind = type(left)
    if kind is int or kind is float:
        return left % right
    return _Guards.binop(None, "%", left, right)


def _guarded_power(left, right):
    return _Guards.binop(None, "**", left, right)


def _guarded_shift(left, right):
    return _Guards.binop(None, "<<", left, right)


# One small function per operator, under names no program can write (they begin with "_"); the
# ones that grow data (``*``, ``+``) charge the run's memory budget and are made per run.
_BINOP_GUARDS = {
    "__sandbox_modulo__": _guarded_modulo, "__sandbox_power__": _guarded_power, "__sandbox_shift__": _guarded_shift,
}
_BINOP_GUARD_NAMES = {"*": "__sandbox_multiply__", "%": "__sandbox_modulo__", "**": "__sandbox_power__",
                      "<<": "__sandbox_shift__", "+": "__sandbox_add__"}
_INPLACE_ADD_NAME = "__sandbox_inplace_add__"
_ITEM_NAME = "__sandbox_item__"
_NUMBERS_NAME = "__sandbox_numbers__"
_NUMBER_TYPES = frozenset({int, float, bool})
_ITEM_CHARGE_BYTES = 1 << 20
# Integers beyond this many bits are charged at their size (a power or a shift makes them cheaply).
_WORD = 1 << 62
# Expressions that never give a number.
_NEVER_A_NUMBER = (ast.ListComp, ast.SetComp, ast.DictComp, ast.JoinedStr, ast.List, ast.Tuple, ast.Set, ast.Dict)
# The entry one element takes in a comprehension's result, by the kind of result.
_ENTRY_BYTES = {ast.ListComp: 8, ast.SetComp: 40, ast.DictComp: 80}
# The name a comprehension's element is held under while its kind is looked at, and the classes it is
# compared with.
_VALUE_NAME = "__sandbox_value__"
_INT_NAME = "__sandbox_int__"
_FLOAT_NAME = "__sandbox_float__"
_SOURCE_NAME = "__sandbox_source__"
_SIZED_SOURCES = frozenset({list, tuple, dict, set, frozenset, str, bytes, type({}.keys()), type({}.values()),
                            type({}.items())})
_GROWING_TYPES = (str, list, tuple, bytes)


# The loop values a range of small integers holds, and the largest result its arithmetic may give
# without a check.
_SMALL_RANGE_BOUND = 1 << 31
_RANGE_NAME = "__sandbox_range_"
_SMALL_RANGE_NAME = "__sandbox_small_range__"


def _small_range(values):
    """Whether ``values`` is a range whose every value lies within the small range bound."""
    return (type(values) is range and -_SMALL_RANGE_BOUND <= values.start <= _SMALL_RANGE_BOUND
            and -_SMALL_RANGE_BOUND <= values.stop <= _SMALL_RANGE_BOUND)


def _arithmetic_bound(node, loop_name):
    """The largest magnitude ``node`` can have when ``loop_name`` is an integer within the small
    range bound, or None when it is anything but ``+``, ``-`` and ``*`` of that name and integer
    literals."""
    if isinstance(node, ast.Name):
        return _SMALL_RANGE_BOUND if node.id == loop_name else None
    if isinstance(node, ast.Constant):
        return abs(node.value) if type(node.value) is int else None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        return _arithmetic_bound(node.operand, loop_name)
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult)):
        left, right = _arithmetic_bound(node.left, loop_name), _arithmetic_bound(node.right, loop_name)
        if left is None or right is None or left > _WORD or right > _WORD:
            return None
        return left * right if isinstance(node.op, ast.Mult) else left + right
    return None


def _copied_arithmetic(node):
    """A copy of an expression ``_arithmetic_bound`` accepts (the guards rewrite the original)."""
    if isinstance(node, ast.BinOp):
        copied = ast.BinOp(left=_copied_arithmetic(node.left), op=node.op, right=_copied_arithmetic(node.right))
    elif isinstance(node, ast.UnaryOp):
        copied = ast.UnaryOp(op=node.op, operand=_copied_arithmetic(node.operand))
    elif isinstance(node, ast.Name):
        copied = ast.Name(id=node.id, ctx=ast.Load())
    else:
        copied = ast.Constant(value=node.value)
    return ast.copy_location(copied, node)


def _small_over_small_range(node, loop_name):
    bound = _arithmetic_bound(node, loop_name)
    return bound is not None and bound < _WORD and any(
        isinstance(n, ast.Name) for n in ast.walk(node))


def _run_guards(budget):
    """The guards of one run that charge what the program builds to ``budget``, by their names."""
    import operator
    import sys

    charge = budget.charge
    size_of = sys.getsizeof
    length_hint = operator.length_hint

    pending = [0]

    def item(value):
        # An element of a comprehension, or a display: its slot and the value's own size (a number's
        # without asking), handed to the budget a megabyte at a time.
        kind = type(value)
        if kind is float or kind is bool or (kind is int and -_WORD < value < _WORD):
            pending[0] += 40
        else:
            pending[0] += size_of(value) + 8
        if pending[0] > _ITEM_CHARGE_BYTES:
            built, pending[0] = pending[0], 0
            charge(built)
        return value

    def source(values, per_value=8):
        # The collection a comprehension picks existing values from: ``per_value`` bytes per value (its
        # entry in the result), charged before the loop (a range makes its numbers as it goes: those
        # too); from any other iterable, each value as it comes.
        kind = type(values)
        if kind is range:
            charge((per_value + 32) * len(values))
            return values
        if kind in _SIZED_SOURCES:
            charge(per_value * len(values))
            return values
        if per_value == 8:
            return (item(value) for value in values)
        return picked(values, per_value - 8)

    def picked(values, extra):
        for value in values:
            item(value)
            pending[0] += extra
            yield value

    def multiply(left, right):
        kind = type(left)
        if kind is int and type(right) is int:
            if left.bit_length() + right.bit_length() > MAX_INTEGER_BITS:
                raise SandboxExecutionError("an integer of more than " + str(MAX_INTEGER_BITS) + " bits is refused")
            return left * right
        if kind is float:
            return left * right
        for seq, times in ((left, right), (right, left)):
            if type(seq) in _GROWING_TYPES and type(times) is int and times > 1:
                if len(seq) * times > MAX_SEQUENCE_LENGTH:
                    raise SandboxExecutionError("a sequence of more than " + str(MAX_SEQUENCE_LENGTH) + " items is refused")
                charge(size_of(seq) * times)
        return _Guards.binop(None, "*", left, right)

    def add(left, right):
        kind = type(left)
        if kind is int or kind is float:
            return left + right
        if kind in _GROWING_TYPES and type(right) is kind:
            charge(size_of(left) + size_of(right))
        return left + right

    def inplace_add(left, right):
        kind = type(left)
        if kind in _GROWING_TYPES and type(right) is kind:
            # A list grows in place by the right side's slots; the others are made anew.
            charge(size_of(right) if kind is list else size_of(left) + size_of(right))
        left += right
        return left

    def bounded_list(*args):
        if args:
            expected = length_hint(args[0])
            charge(8 * expected + (32 * expected if type(args[0]) is range else 0))
        return list(*args)

    def bounded_tuple(*args):
        if args:
            expected = length_hint(args[0])
            charge(8 * expected + (32 * expected if type(args[0]) is range else 0))
        return tuple(*args)

    def bounded_sorted(iterable, key=None, reverse=False):
        result = _bounded_sorted(iterable, key=key, reverse=reverse)
        charge(size_of(result))
        return result

    def bounded_set(*args):
        result = _bounded_set(*args)
        charge(size_of(result))
        return result

    def bounded_dict(*args, **kwargs):
        result = _bounded_dict(*args, **kwargs)
        charge(size_of(result))
        return result

    def bounded_str(*args, **kwargs):
        result = _bounded_str(*args, **kwargs)
        if len(result) > 4096:
            charge(size_of(result))
        return result

    guards = {
        _BINOP_GUARD_NAMES["*"]: multiply, _BINOP_GUARD_NAMES["+"]: add, _INPLACE_ADD_NAME: inplace_add,
        _ITEM_NAME: item, _SOURCE_NAME: source,
    }
    builtins = {"list": bounded_list, "tuple": bounded_tuple, "sorted": bounded_sorted, "set": bounded_set,
                "dict": bounded_dict, "str": bounded_str}
    return guards, builtins


def _rows_bytes(rows):
    """About what the rows a query handed back take: one dict per row, its values and its slot."""
    import sys

    if type(rows) is not list or not rows:
        return 64
    first = rows[0]
    return len(rows) * (sys.getsizeof(first) + 40 * (len(first) if type(first) is dict else 1) + 8)


_GUARD_NAME = "__sandbox_guards__"
_BUDGET_NAME = "__sandbox_budget__"
_STOP_NAME = "__sandbox_stop__"


def _stop():
    raise _SandboxTimeout()

_DICT_NAME = "__sandbox_dict__"
_CONTAINERS_NAME = "__sandbox_containers__"
_GUARD_METHOD_NAMES = {method: "__sandbox_" + method + "__" for method in ("getattr", "getitem", "compare", "text")}


_TYPE_NAME = "__sandbox_type__"


def _type_of(name):
    # ``type(name)``: the interpreter's quickest way to a value's class.
    return ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()), args=[ast.Name(id=name, ctx=ast.Load())],
                    keywords=[])


class _GuardTransformer(ast.NodeTransformer):
    """Routes attribute reads, subscripts and growing operators of a validated tree through the guards."""

    def __init__(self):
        super().__init__()
        self._in_iterable = 0
        self._ranges = 0

    def _guard_call(self, method, node, args):
        # Each guard is bound to a name of its own in the namespace: one global read and a call.
        call = ast.Call(func=ast.Name(id=_GUARD_METHOD_NAMES[method], ctx=ast.Load()), args=args, keywords=[])
        return ast.copy_location(call, node)

    def visit_Attribute(self, node):
        self.generic_visit(node)
        guarded = self._guard_call("getattr", node, [node.value, ast.Constant(node.attr)])
        if isinstance(node.value, ast.Name) and node.attr in ROW_METHODS:
            # A row's own method: read directly when the value is a plain dict, else through the guard.
            is_dict = ast.Compare(
                left=_type_of(node.value.id),
                ops=[ast.Is()], comparators=[ast.Name(id=_DICT_NAME, ctx=ast.Load())],
            )
            direct = ast.Attribute(value=ast.Name(id=node.value.id, ctx=ast.Load()), attr=node.attr, ctx=ast.Load())
            return ast.copy_location(ast.IfExp(test=is_dict, body=direct, orelse=guarded), node)
        return guarded

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if isinstance(node.slice, ast.Constant):
            # A constant key was checked by the validator; only a key computed at run time needs the guard.
            return node
        return self._guard_call("getitem", node, [node.value, node.slice])

    def visit_BinOp(self, node):
        self.generic_visit(node)
        op = _GUARDED_OPERATORS.get(type(node.op))
        if op is None:
            return node
        call = self._binop_call(op, node, node.left, node.right)
        if op == "+":
            if isinstance(node.left, ast.Constant) or isinstance(node.right, ast.Constant):
                # A literal grows nothing, or by its own length at a time (bounded by the time limit).
                return node
            if isinstance(node.left, ast.Name):
                # Numbers added directly: a number on the left never grows a sequence.
                return ast.copy_location(ast.IfExp(test=self._is_number(node.left), body=node, orelse=call), node)
            return call
        if op == "%" and isinstance(node.left, ast.Name):
            # A number on the left is arithmetic, whatever is on the right: only text formats with '%'.
            return ast.copy_location(ast.IfExp(test=self._is_number(node.left), body=node, orelse=call), node)
        if op == "*":
            names = [o for o in (node.left, node.right) if isinstance(o, ast.Name)]
            others = [o for o in (node.left, node.right) if not isinstance(o, ast.Name)]
            if all(_never_a_sequence(o) for o in others):
                if not names:
                    return node
                test = self._is_number(names[0])
                if len(names) == 2:
                    test = ast.BoolOp(op=ast.And(), values=[test, self._is_number(names[1])])
                return ast.copy_location(ast.IfExp(test=test, body=node, orelse=call), node)
        return call

    @staticmethod
    def _is_number(name):
        return ast.Compare(
            left=_type_of(name.id),
            ops=[ast.In()], comparators=[ast.Name(id=_NUMBERS_NAME, ctx=ast.Load())],
        )

    @staticmethod
    def _item_call(node):
        call = ast.Call(func=ast.Name(id=_ITEM_NAME, ctx=ast.Load()), args=[node], keywords=[])
        return ast.copy_location(call, node)

    def _visit_display(self, node):
        self.generic_visit(node)
        if not isinstance(getattr(node, "ctx", ast.Load()), ast.Load):
            return node
        parts = node.elts if not isinstance(node, ast.Dict) else [k for k in node.keys if k is not None] + node.values
        if all(isinstance(p, ast.Constant) for p in parts):
            return node  # as large as the program's text
        return self._item_call(node)

    visit_List = visit_Tuple = visit_Set = visit_Dict = _visit_display

    def _visit_comprehension(self, node):
        # Read before the parts are routed through the guards: what the elements can be made of.
        single = len(node.generators) == 1
        existing = [_existing_value_bytes(part) if single else None for part in self._element_parts(node)]
        target = node.generators[0].target
        loop_name = target.id if single and isinstance(target, ast.Name) else None
        # A part that is integer arithmetic of the loop's value alone, kept as written for a loop over
        # a range of small integers (see _over_a_small_range).
        plain = [_copied_arithmetic(part) if loop_name and _small_over_small_range(part, loop_name) else None
                 for part in self._element_parts(node)]
        self.generic_visit(node)
        if not single:
            # Every element is charged as it is added: a comprehension is where a program grows data fastest.
            self._set_element_parts(node, [self._item_call(self._unwrapped(p)) for p in self._element_parts(node)])
            return node
        # One loop: each value of the source adds at most one entry, charged before the loop, with the
        # elements that exist already; a number made per element is charged there too, and any other
        # new element as it is made.
        per_value = _ENTRY_BYTES[type(node)]
        if self._picks_from_its_source(node):
            # The loop's values, or a field of each: one slot per value.
            existing, per_value = [0], 8
        parts, unchecked = [], []
        for part, cost, as_written in zip(self._element_parts(node), existing, plain):
            if cost is not None:
                per_value += cost
                parts.append(part)
                unchecked.append(part)
            elif (self._in_iterable or isinstance(self._unwrapped(part), _NEVER_A_NUMBER)
                  or getattr(part, "_never_a_number", False)):
                parts.append(self._item_call(self._unwrapped(part)))
                unchecked.append(parts[-1])
            else:
                per_value += 40
                parts.append(self._item_unless_number(self._unwrapped(part)))
                unchecked.append(as_written if as_written is not None else parts[-1])
        self._set_element_parts(node, parts)
        source = node.generators[0]
        args = [source.iter] + ([ast.Constant(per_value)] if per_value != 8 else [])
        source.iter = ast.copy_location(
            ast.Call(func=ast.Name(id=_SOURCE_NAME, ctx=ast.Load()), args=args, keywords=[]), source.iter)
        if self._in_iterable or all(u is p for u, p in zip(unchecked, parts)):
            return node
        return self._over_a_small_range(node, unchecked)

    def _over_a_small_range(self, node, unchecked):
        """``(<node, its parts unchecked> if <its source is a range of small integers> else <node>)``.

        Over such a range each unchecked part (integer arithmetic of the loop's value and integer
        literals) is an integer that fits a word, whose bytes the source has charged already: the
        element needs no check of its own. The source is evaluated once, into a name of its own.
        """
        self._ranges += 1
        name = _RANGE_NAME + str(self._ranges) + "__"
        source = node.generators[0]
        held = ast.NamedExpr(target=ast.Name(id=name, ctx=ast.Store()), value=source.iter)
        source.iter = ast.Name(id=name, ctx=ast.Load())
        # The same loop (its source, target and conditions shared) with the unchecked parts.
        fast = copy.copy(node)
        self._set_element_parts(fast, unchecked)
        test = ast.Call(func=ast.Name(id=_SMALL_RANGE_NAME, ctx=ast.Load()), args=[held], keywords=[])
        choice = ast.copy_location(ast.IfExp(test=test, body=fast, orelse=node), node)
        choice._never_a_number = True  # a comprehension either way
        return choice

    def visit_comprehension(self, node):
        # An iterable may not hold an assignment expression: none is made inside one.
        self._in_iterable += 1
        try:
            node.iter = self.visit(node.iter)
        finally:
            self._in_iterable -= 1
        node.target = self.visit(node.target)
        node.ifs = [self.visit(condition) for condition in node.ifs]
        return node

    @staticmethod
    def _element_parts(node):
        return [node.key, node.value] if isinstance(node, ast.DictComp) else [node.elt]

    @staticmethod
    def _set_element_parts(node, parts):
        if isinstance(node, ast.DictComp):
            node.key, node.value = parts
        else:
            (node.elt,) = parts

    @staticmethod
    def _item_unless_number(node):
        # (v if type(v := part) is int and -W < v < W or type(v) is float else item(v)): a number that fits a
        # word is left as it is (its bytes are charged with the source), anything else goes to the budget.
        def value(ctx=None):
            return ast.Name(id=_VALUE_NAME, ctx=ctx or ast.Load())

        bound = ast.Constant(_WORD)
        small_int = ast.BoolOp(op=ast.And(), values=[
            ast.Compare(left=ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()),
                                      args=[ast.NamedExpr(target=value(ast.Store()), value=node)], keywords=[]),
                        ops=[ast.Is()], comparators=[ast.Name(id=_INT_NAME, ctx=ast.Load())]),
            ast.Compare(left=ast.UnaryOp(op=ast.USub(), operand=bound), ops=[ast.Lt(), ast.Lt()],
                        comparators=[value(), ast.Constant(_WORD)]),
        ])
        is_float = ast.Compare(left=ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()), args=[value()], keywords=[]),
                               ops=[ast.Is()], comparators=[ast.Name(id=_FLOAT_NAME, ctx=ast.Load())])
        test = ast.BoolOp(op=ast.Or(), values=[small_int, is_float])
        charged = ast.Call(func=ast.Name(id=_ITEM_NAME, ctx=ast.Load()), args=[value()], keywords=[])
        return ast.copy_location(ast.IfExp(test=test, body=value(), orelse=charged), node)

    visit_ListComp = visit_SetComp = visit_DictComp = _visit_comprehension

    @staticmethod
    def _picks_from_its_source(node):
        if isinstance(node, ast.DictComp) or len(node.generators) != 1:
            return False
        target = node.generators[0].target
        if not isinstance(target, ast.Name) or not isinstance(node.generators[0].iter, ast.Name):
            return False
        elt = node.elt
        if isinstance(elt, ast.Subscript) and isinstance(elt.slice, ast.Constant):
            elt = elt.value
        return isinstance(elt, ast.Name) and elt.id == target.id

    @staticmethod
    def _unwrapped(node):
        # A display as an element is charged once, as the element.
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == _ITEM_NAME):
            return node.args[0]
        return node

    @staticmethod
    def _binop_call(op, node, left, right):
        call = ast.Call(func=ast.Name(id=_BINOP_GUARD_NAMES[op], ctx=ast.Load()), args=[left, right], keywords=[])
        return ast.copy_location(call, node)

    def visit_Compare(self, node):
        self.generic_visit(node)
        operands = [node.left] + node.comparators
        if len(operands) > 2:
            ops = ast.Tuple(elts=[ast.Constant(_COMPARISON_OPERATORS[type(o)]) for o in node.ops], ctx=ast.Load())
            return self._guard_call("compare", node, [ops] + operands)
        op = _COMPARISON_OPERATORS[type(node.ops[0])]
        if op in ("is", "is not") or any(_never_a_container(o) for o in operands):
            return node
        call = ast.Call(func=ast.Name(id=_COMPARISON_GUARD_NAMES[op], ctx=ast.Load()), args=operands, keywords=[])
        for index, operand in enumerate(operands):
            if isinstance(operand, ast.Name):
                # A name can be read twice: compare directly unless it holds a container.
                not_container = ast.Compare(
                    left=_type_of(operand.id),
                    ops=[ast.NotIn()], comparators=[ast.Name(id=_CONTAINERS_NAME, ctx=ast.Load())],
                )
                if index == 1 and not isinstance(operands[0], ast.Name):
                    break  # the left operand would be evaluated before the test: keep the call
                return ast.copy_location(ast.IfExp(test=not_container, body=node, orelse=call), node)
        return ast.copy_location(call, node)

    def visit_For(self, node):
        # Each turn of the loop first looks whether the run's time is up: a loop whose body calls only
        # the package's functions stops at its next turn (``__sandbox_budget__.expired and stop()``).
        self.generic_visit(node)
        check = ast.Expr(value=ast.BoolOp(op=ast.And(), values=[
            ast.Attribute(value=ast.Name(id=_BUDGET_NAME, ctx=ast.Load()), attr="expired", ctx=ast.Load()),
            ast.Call(func=ast.Name(id=_STOP_NAME, ctx=ast.Load()), args=[], keywords=[]),
        ]))
        node.body.insert(0, ast.copy_location(check, node))
        return node

    def visit_FormattedValue(self, node):
        self.generic_visit(node)
        spec = node.format_spec if node.format_spec is not None else ast.Constant("")
        value = self._guard_call("text", node, [node.value, ast.Constant(node.conversion), spec])
        return ast.copy_location(ast.FormattedValue(value=value, conversion=-1, format_spec=None), node)

    def visit_AugAssign(self, node):
        self.generic_visit(node)
        op = _GUARDED_OPERATORS.get(type(node.op))
        if op is None:
            return node
        target = ast.Name(id=node.target.id, ctx=ast.Load())
        if op == "+":
            # x += y  ->  x = x + y when x is a number, else the guard that adds in place as ``+=`` does.
            call = ast.Call(func=ast.Name(id=_INPLACE_ADD_NAME, ctx=ast.Load()), args=[target, node.value],
                            keywords=[])
            direct = ast.BinOp(left=ast.Name(id=node.target.id, ctx=ast.Load()), op=ast.Add(), right=node.value)
            value = ast.IfExp(test=self._is_number(node.target), body=direct, orelse=call)
            return ast.copy_location(ast.Assign(targets=[node.target], value=value), node)
        # x op= y  ->  x = <guarded op>(x, y); targets are names only.
        value = self._binop_call(op, node, target, node.value)
        return ast.copy_location(ast.Assign(targets=[node.target], value=value), node)


def build_restricted_namespace(model, graphs=None) -> dict:
    """A new global namespace for one generated program over ``model`` (and ``graphs`` by name)."""
    builtins = dict(_SAFE_BUILTINS)
    builtins["range"] = _bounded_range
    builtins["sorted"] = _bounded_sorted
    builtins["set"] = _bounded_set
    builtins["dict"] = _bounded_dict
    builtins["str"] = _bounded_str
    namespace = {"__builtins__": builtins}
    for name in _TOP_LEVEL_DSL_NAMES:
        namespace[name] = hooks.public_name(name)
    for name in _PRIMITIVE_TYPE_NAMES:
        primitive = hooks.public_name(name)
        namespace[name] = Type(primitive.name, primitive.sql_type)
    namespace["UnionQuery"] = UnionQuery
    namespace["union_all"] = hooks.public_name("concat")
    for module, names in (
        (aggregates, _AGGREGATE_NAMES),
        (datetime, _DATETIME_NAMES),
        (math, _MATH_NAMES),
        (strings, _STRINGS_NAMES),
        (numbers, _NUMBERS_NAMES),
    ):
        for name in names:
            namespace[name] = getattr(module, name)
    for name, concept in model.concept_index.items():
        namespace[name] = concept
    for name, graph in (graphs or {}).items():
        namespace[name] = graph
    return namespace


# ---------------------------------------------------------------------------
# Running in this process
# ---------------------------------------------------------------------------


class _SandboxTimeout(BaseException):
    """The time limit passed. A BaseException, so the program's own handlers cannot swallow it."""


_TIMEOUT_REPEAT_SECONDS = 0.05

# The instructions at which a thread of the program's own code can be found waiting for its turn with
# nothing of its own under way: a function's first step and a loop's jump back. A thread found at any
# other instruction may be inside a call (a built-in, a finalizer of a value it dropped, a callback of
# a weak reference) that an exception raised there would reach instead.
_PROGRAM_STEP_OPCODES = frozenset(
    __import__("dis").opmap[name] for name in ("RESUME", "JUMP_BACKWARD", "JUMP_ABSOLUTE")
    if name in __import__("dis").opmap
)
_PROGRAM_FILE = "<nlq-generated>"


def _at_a_program_step(frame):
    """Whether a thread whose innermost frame is ``frame`` waits at one of the program's own steps.

    Looked at by the watchdog with the interpreter's lock held: a thread waiting at a step receives an
    exception raised into it there, in that frame, as soon as it runs again.
    """
    if frame is None:
        return False
    code = frame.f_code
    if code.co_filename != _PROGRAM_FILE:
        return False
    at = frame.f_lasti
    return 0 <= at < len(code.co_code) and code.co_code[at] in _PROGRAM_STEP_OPCODES

try:
    import os as _os

    _PAGE_SIZE = _os.sysconf("SC_PAGE_SIZE")
except (AttributeError, ValueError, OSError):  # no page size to read the resident memory with
    _PAGE_SIZE = None


def _resident_bytes():
    """The process's resident memory in bytes, or None where the system does not say."""
    if _PAGE_SIZE is None:
        return None
    try:
        with open("/proc/self/statm", "rb") as f:
            return int(f.read().split()[1]) * _PAGE_SIZE
    except (OSError, ValueError, IndexError):
        return None


def _over_budget_message(limit):
    return (
        "generated code needed more than its memory budget of " + str(limit >> 20) + " MB and was stopped; "
        "let a query do the work and keep only what the answer needs"
    )


class _MemoryBudget:
    """What one run may build, charged by the guards where the program makes data.

    Every collection or text that a guarded operator, a comprehension, a display
    (``[a, b]``), a bounded built-in, a formatted value or a query's rows make
    is charged as it is made, before it is made where its size is known first.
    Nothing is credited back as the program drops data; instead, when the
    charges pass the budget, the process's resident growth since the run began
    becomes the count (what the run still holds, plus whatever another thread
    grew by meanwhile), and the run is stopped only when that leaves no room
    either. Nothing here limits the process: other threads allocate as before.
    """

    __slots__ = ("limit", "used", "_start", "expired")

    def __init__(self, limit):
        self.limit = limit
        self.used = 0
        self._start = _resident_bytes()
        # Set by the watchdog when the run's time is up: the guards stop the program at their next check.
        self.expired = False

    def charge(self, nbytes):
        if self.expired:
            raise _SandboxTimeout()
        used = self.used + nbytes
        if used > self.limit:
            used = self._recount() + nbytes
            if used > self.limit:
                self.used = used
                raise SandboxExecutionError(_over_budget_message(self.limit))
        self.used = used

    def _recount(self):
        now = _resident_bytes()
        if now is None or self._start is None:
            return self.used
        return max(now - self._start, 0)


class _Watchdog:
    """The one thread of this process that keeps the deadlines of the runs in progress.

    Started on the first run and kept (a run only registers with it, so no run
    pays for starting a thread). From a run's deadline on it interrupts the
    run's DuckDB connection, again every few milliseconds while the run is in
    progress (an interrupt that arrives between two statements stops neither),
    marks the run's budget, whose guards then stop the program at their next
    check, and raises the time-out once in the running thread when it finds
    that thread at a step of the program's own code (``_at_a_program_step``).
    Nothing is raised into other code of the thread: a finalizer or a weak
    reference's callback that runs meanwhile, the package's statements, the
    caller's code once the run has let go.
    """

    def __init__(self):
        self._forget()

    def _forget(self):
        # Also the state of a process just forked: the watchdog thread did not come along, and the lock
        # may have been held by it at the fork, so both are made anew.
        import threading

        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._runs = {}
        self._thread = None
        self._pid = None

    def add(self, limits):
        import os
        import threading

        with self._wake:
            if self._thread is None or self._pid != os.getpid():
                self._runs = {}
                self._pid = os.getpid()
                thread = threading.Thread(target=self._loop, name="kelvo-duckdb-sandbox-watchdog", daemon=True)
                thread.start()
                self._thread = thread
            self._runs[id(limits)] = limits
            self._wake.notify()

    def remove(self, limits):
        # Under the lock: once this returns, the watchdog raises nothing more in the run's thread. A
        # time-out the watchdog raised just before (it looked at the thread while the program was still
        # running) arrives while this waits for the lock: taken through the plain lock, whose acquiring
        # is one step of the interpreter's with the block's clean-up already in place, it is received
        # inside the block and the lock is let go. (The condition's own enter is a Python function: the
        # time-out would arrive there with the lock taken and nothing to release it, and the run's next
        # attempt to let go, and every later run, would wait for it for ever.)
        with self._lock:
            limits._active = False
            self._runs.pop(id(limits), None)

    def _loop(self):
        import sys

        with self._wake:
            while True:
                now = time.monotonic()
                wake_at = None
                for limits in list(self._runs.values()):
                    if now >= limits._deadline:
                        limits.expired = True
                        if limits.budget is not None:
                            limits.budget.expired = True
                        if limits._interrupt is not None:
                            try:
                                limits._interrupt()
                            except Exception:
                                pass
                        if not limits._raised and limits._active and _at_a_program_step(
                                sys._current_frames().get(limits._target)):
                            # Delivered where the thread waits, in the program's own step: it leaves
                            # the program, never a finalizer, callback or library call (those see the
                            # interrupted statement, or the guards' own check when they return).
                            limits._raised = True
                            _raise_in_thread(limits._target, _SandboxTimeout)
                        due = now + _TIMEOUT_REPEAT_SECONDS
                    else:
                        due = limits._deadline
                    wake_at = due if wake_at is None else min(wake_at, due)
                self._wake.wait(None if wake_at is None else max(wake_at - now, 0.0))


_WATCHDOG = _Watchdog()


class _RunLimits:
    """The time limit and memory budget of one run, over every step that ``run`` is given.

    The deadline is set when the first step starts and holds for every later
    step (the program, then the conversion of its answer), so whatever the
    program leaves for later runs inside the same limit. The process's
    watchdog thread (``_Watchdog``) keeps the deadline. No signal, timer,
    handler or process limit is touched: the host's own alarm and its other
    threads carry on as they were.

    ``run`` is the only entry: whenever the limit passes (also while a large
    structure is being torn down), the watchdog has let go of the run before
    it returns or raises, and a time-out always leaves it as
    ``SandboxExecutionError``.
    """

    def __init__(self, seconds, interrupt=None, budget=None):
        self._seconds = seconds
        self._interrupt = interrupt
        self.budget = budget
        self._deadline = None
        self._registered = False
        self._active = False
        self._raised = False
        self._target = None
        self.expired = False

    def _arm(self):
        import threading

        if self._seconds is None:
            return
        if self._deadline is None:
            self._deadline = time.monotonic() + max(float(self._seconds), 0.0)
            if threading.current_thread() is not threading.main_thread():
                import warnings

                warnings.warn(
                    "sovra sandbox: generated code runs off the main thread; its time limit is kept by a "
                    "watchdog thread that interrupts the database and raises the time-out in this thread",
                    RuntimeWarning,
                    stacklevel=5,
                )
        self._target = threading.get_ident()
        self._raised = False
        self._active = True
        self._registered = True
        _WATCHDOG.add(self)

    def _disarm(self):
        # Called with ``_active`` already false; it may be entered more than once, when a last time-out
        # arrived in the middle of it.
        if self._registered:
            _WATCHDOG.remove(self)
            if self._raised:
                # A time-out raised after the step had already left may still be pending: take it here.
                _take_pending_exception()
            self._registered = False

    def run(self, function, *args):
        """``function(*args)`` within what is left of the limit; raises what it raises, a time-out and
        a memory failure as ``SandboxExecutionError``."""
        timed_out = False
        hooks_before = _thread_hooks()
        try:
            try:
                self._arm()
                return function(*args)
            finally:
                # First a plain store (no call, so nothing can be raised before it).
                self._active = False
                for _ in range(100):
                    try:
                        self._active = False
                        self._disarm()
                        break
                    except _SandboxTimeout:
                        timed_out = True
        except _SandboxTimeout:
            timed_out = True
        except MemoryError:
            if not self.expired and self.budget is not None:
                raise SandboxExecutionError(_over_budget_message(self.budget.limit)) from None
            if not self.expired:
                raise
            timed_out = True
        except BaseException:
            if not self.expired:
                raise
            # Whatever the interrupted statement or program raised at the limit is the time-out.
            timed_out = True
        finally:
            self._active = False
            _restore_thread_hooks(hooks_before)
        if timed_out or self.expired:
            raise SandboxExecutionError(
                "generated query did not finish within " + str(self._seconds) + "s"
            ) from None
        raise AssertionError("unreachable")


def _raise_in_thread(thread_id, exception_class):
    """Have ``thread_id`` raise ``exception_class`` at its next Python step."""
    _ctypes.pythonapi.PyThreadState_SetAsyncExc(_ctypes.c_ulong(thread_id), _ctypes.py_object(exception_class))


class _Withdrawn(BaseException):
    """Stands in for a time-out still pending in a thread, so that the thread receives it at once."""


def _receive():
    # A call: the interpreter looks for a pending exception when a function starts, before any profiler
    # or tracer hears of the call.
    pass


def _take_pending_exception():
    """Receive here, in the calling thread, whatever exception another thread left pending in it.

    The pending one is replaced by ``_Withdrawn``, raised and caught at once. It is not withdrawn
    (``PyThreadState_SetAsyncExc`` with NULL): that leaves the interpreter's note that an exception is
    pending, which CPython 3.11 clears only when a thread receives one, so that every later call of
    the process stops to look for it, and under a profiler or tracer the next call never starts.
    """
    import threading

    set_pending = _ctypes.pythonapi.PyThreadState_SetAsyncExc
    ident, withdrawn = _ctypes.c_ulong(threading.get_ident()), _ctypes.py_object(_Withdrawn)
    hooks_before = _thread_hooks()
    try:
        set_pending(ident, withdrawn); _receive()  # noqa: E702 - one line: no line event between the two
        for _ in range(1 << 16):  # received at the call above; a jump back looks for it too
            pass
    except _Withdrawn:
        pass
    _restore_thread_hooks(hooks_before)


def _thread_hooks():
    """The calling thread's tracer and profiler."""
    import sys

    return sys.gettrace(), sys.getprofile()


def _restore_thread_hooks(hooks):
    """Put back a tracer or profiler of the thread's that a time-out dropped.

    An exception that reaches a thread while its tracer or profiler (a Python function) runs ends that
    hook, and the interpreter removes it: a time-out landing there must not take the host's tool away.
    A hook that is still set, or that the thread had not, is left as it is.
    """
    import sys

    trace, profile = hooks
    if trace is not None and sys.gettrace() is None and callable(trace):
        sys.settrace(trace)
    if profile is not None and sys.getprofile() is None and callable(profile):
        sys.setprofile(profile)


# The largest answer a run may hand back: its JSON text (estimated from below before the answer is
# converted) and how many values it may hold, each reference to a shared row counted again.
MAX_ANSWER_BYTES = 16 << 20
MAX_ANSWER_VALUES = 2_000_000

_SCALAR_TYPES = (type(None), bool, int, float, str)


def _check_answer_size(value):
    """Refuse an answer larger than the answer caps before it is converted.

    Each distinct list, tuple or dict is measured once and a shared one is
    counted once per reference (that is the answer's size), so ``[row] * 30000``
    costs one look at ``row``.
    """
    sizes = {}
    stack = [(value, False)]
    while stack:
        current, measured_parts = stack.pop()
        kind = type(current)
        if kind is not list and kind is not tuple and kind is not dict:
            continue
        key = id(current)
        if not measured_parts:
            if key in sizes:
                if sizes[key] is None:
                    raise SandboxExecutionError(
                        "the answer holds itself; assign plain rows, numbers or text to 'result'"
                    )
                continue
            if len(current) > MAX_ANSWER_VALUES:
                _refuse_answer(len(current), 0)
            sizes[key] = None
            stack.append((current, True))
            parts = current.values() if kind is dict else current
            stack.extend((part, False) for part in parts if type(part) in _NESTED_ANSWER_TYPES)
            continue
        values, text = _flat_size(current, kind, sizes)
        sizes[key] = (values, text)
        if values > MAX_ANSWER_VALUES or text > MAX_ANSWER_BYTES:
            _refuse_answer(values, text)
    if type(value) in _NESTED_ANSWER_TYPES:
        return sizes[id(value)]
    return _flat_size([value], list, sizes)


_NESTED_ANSWER_TYPES = (list, tuple, dict)


def _text_width(text):
    """How many bytes ``text`` takes in the answer's JSON, at least: its length when it is ASCII, else
    its escaped width (six bytes a character, twelve beyond the basic plane), measured a slice at a time."""
    if text.isascii():
        return len(text)
    width = 0
    for start in range(0, len(text), _TEXT_SLICE):
        width += len(_json_escaped(text[start:start + _TEXT_SLICE])) - 2
        if width > MAX_ANSWER_BYTES:
            break
    return width


_TEXT_SLICE = 1 << 16


def _flat_size(container, kind, sizes):
    # Values and at least how many bytes of JSON text: two per value (the value and a separator),
    # text at its width; nested containers as measured.
    if kind is dict:
        values = 2 * len(container)
        text = 2 + 4 * len(container) + sum(_text_width(k) for k in container if type(k) is str)
        parts = container.values()
    else:
        values = len(container)
        text = 2 + 2 * len(container)
        parts = container
    for part in parts:
        kind = type(part)
        if kind is str:
            text += _text_width(part) if len(part) <= MAX_ANSWER_BYTES else len(part)
        elif kind is list or kind is tuple or kind is dict:
            inner_values, inner_text = sizes[id(part)]
            values += inner_values
            text += inner_text
        if values > MAX_ANSWER_VALUES or text > MAX_ANSWER_BYTES:
            _refuse_answer(values, text)
    return values, text


def _refuse_answer(values, text):
    raise SandboxExecutionError(
        "the answer is larger than the sandbox hands back (at most " + str(MAX_ANSWER_VALUES) + " values and "
        + str(MAX_ANSWER_BYTES) + " bytes); select fewer rows or columns, or let a query aggregate them"
    )


def _plain(value, depth=0):
    """``value`` as plain data (None, booleans, numbers, text, lists and dicts of those)."""
    import datetime as _dt
    import decimal

    if depth > 50:
        raise SandboxExecutionError("the answer is nested too deeply")
    kind = type(value)
    if value is None or kind is bool or kind is int or kind is float or kind is str:
        return value
    if kind is list or kind is tuple:
        if all(map(_SCALAR_TYPES.__contains__, map(type, value))):
            return list(value)
        return [_plain(v, depth + 1) for v in value]
    if kind is dict:
        return {str(_plain(k, depth + 1)): _plain(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, (_dt.date, _dt.datetime, _dt.time)):
        return value.isoformat()
    if isinstance(value, (list, tuple)):
        return [_plain(v, depth + 1) for v in value]
    if isinstance(value, dict):
        return {str(_plain(k, depth + 1)): _plain(v, depth + 1) for k, v in value.items()}
    module = type(value).__module__
    if module.startswith(("numpy", "pandas")):
        try:
            import pandas as pd

            if value is pd.NA or value is pd.NaT:
                return None
            if isinstance(value, pd.Timestamp):
                return value.isoformat()
        except ImportError:
            pass
        if hasattr(value, "item") and getattr(value, "ndim", 0) == 0:
            return _plain(value.item(), depth + 1)
    raise SandboxExecutionError(
        "generated code must assign plain data to 'result' (the rows of a query, numbers or text), not a "
        + type(value).__name__ + "; write `result = select(...).where(...).to_dict()`"
    )


def _materialised(value, budget=None):
    """The answer as plain data: a query left in ``result`` is run, then the size is checked, then converted."""
    if isinstance(value, (Query, UnionQuery)):
        value = value.to_dict()
        if budget is not None:
            budget.charge(_rows_bytes(value))
    _check_answer_size(value)
    return _plain(value)


def _roll_back_properties(model, concept, names):
    """Undo properties a run declared on ``concept``: registry entries, columns, catalog."""
    for name in names:
        prop = concept.properties.pop(name, None)
        concept.__dict__.pop(name, None)
        column = getattr(getattr(prop, "mapped_to", None), "column_name", None) or name
        table = getattr(concept, "table_name", None)
        if table and getattr(prop, "_sovra_created_column", True):
            try:
                if column_exists(model, table, column):
                    drop_column(model.con, table, column)
            except Exception:
                pass
    model.state.schema_changed()


_PROGRAM_NAME = "__sandbox_program__"
_NO_RESULT_NAME = "__sandbox_no_result__"
_NAME_ERROR_NAME = "__sandbox_name_error__"
_NO_RESULT = object()


def _as_function(tree, shared_names):
    """The program's statements as the body of one function that returns its ``result``.

    The program's own names become the function's locals, read and written by
    position rather than looked up in the namespace at every use. A name the
    program assigns that also stands for something of the namespace or a
    built-in is declared global, so that it is read as the namespace holds it
    until the program assigns it, as in a module. Without a ``result`` the
    function returns ``_NO_RESULT``.
    """
    assigned = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)}
    body = list(tree.body)
    shared = sorted(assigned & shared_names)
    if shared:
        body.insert(0, ast.Global(names=shared))
    body.append(ast.Try(
        body=[ast.Return(value=ast.Name(id="result", ctx=ast.Load()))],
        handlers=[ast.ExceptHandler(type=ast.Name(id=_NAME_ERROR_NAME, ctx=ast.Load()), name=None,
                                    body=[ast.Return(value=ast.Name(id=_NO_RESULT_NAME, ctx=ast.Load()))])],
        orelse=[], finalbody=[]))
    function = ast.FunctionDef(
        name=_PROGRAM_NAME,
        args=ast.arguments(posonlyargs=[], args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None, defaults=[]),
        body=body, decorator_list=[], returns=None, type_comment=None)
    return ast.fix_missing_locations(ast.Module(body=[function], type_ignores=[]))


# The guarded programs made last, by what made them: a question's attempts and a rehearsal run the same
# text again, and validating, rewriting and compiling it is most of a short run's cost.
_GUARDED_PROGRAMS = {}
_GUARDED_PROGRAMS_KEPT = 64


def _guarded_program(code, allowed_attributes, shared_names):
    """The compiled, guarded form of ``code`` (see ``_as_function``); ``SandboxViolation`` when refused.

    What it is made from is the text, the attribute names it may use and the names it shares with the
    namespace: an answer kept for the same three is the one that would be made anew. Refused programs
    are not kept.
    """
    key = (code, allowed_attributes, shared_names)
    program = _GUARDED_PROGRAMS.get(key)
    if program is not None:
        return program
    tree = validate_generated_code(code, allowed_attributes=allowed_attributes)
    tree = ast.fix_missing_locations(_GuardTransformer().visit(tree))
    program = compile(_as_function(tree, shared_names), _PROGRAM_FILE, "exec")
    while len(_GUARDED_PROGRAMS) >= _GUARDED_PROGRAMS_KEPT:
        try:
            del _GUARDED_PROGRAMS[next(iter(_GUARDED_PROGRAMS))]
        except (KeyError, StopIteration, RuntimeError):  # another thread emptied it meanwhile
            break
    _GUARDED_PROGRAMS[key] = program
    return program


def execute_kelvo_code(model, code: str, timeout_seconds=30, graphs=None):
    """Run one generated program against ``model`` here and return its ``result`` as plain data.

    The program is validated against the model's names, runs in a restricted
    namespace with every attribute read, subscript and growing operator
    checked, with ``model`` as the thread's active model, and is stopped at
    ``timeout_seconds`` (the running database statement is interrupted). It
    must not give concepts new properties or rename them. Exceptions the
    program raises reach the caller unchanged.
    """
    model_names = allowed_attribute_names(model)
    allowed = model_names if not graphs else allowed_attribute_names(model, graphs)
    namespace = build_restricted_namespace(model, graphs=graphs)
    budget = _MemoryBudget(MAX_RUN_MEMORY_BYTES)
    guards = namespace[_GUARD_NAME] = _Guards(model, graphs, budget, model_names)
    namespace[_BUDGET_NAME] = budget
    namespace[_STOP_NAME] = _stop
    for method, name in _GUARD_METHOD_NAMES.items():
        namespace[name] = getattr(guards, method)
    namespace.update(_COMPARISON_GUARDS)
    namespace.update(_BINOP_GUARDS)
    charging, charging_builtins = _run_guards(budget)
    namespace.update(charging)
    namespace["__builtins__"].update(charging_builtins)
    namespace[_DICT_NAME] = dict
    namespace[_CONTAINERS_NAME] = _CONTAINER_TYPES
    namespace[_NUMBERS_NAME] = _NUMBER_TYPES
    namespace[_SMALL_RANGE_NAME] = _small_range
    namespace[_TYPE_NAME] = type
    namespace[_INT_NAME] = int
    namespace[_FLOAT_NAME] = float
    namespace[_NO_RESULT_NAME] = _NO_RESULT
    namespace[_NAME_ERROR_NAME] = NameError
    known_properties_before = {name: set(c.properties) for name, c in model.concept_index.items()}
    concept_names_before = {name: c._concept_name for name, c in model.concept_index.items()}
    try:
        previous = get_active_model()
    except ValueError:
        previous = None
    set_active_model(model)
    raw = model.con.thread_connection() if hasattr(model.con, "thread_connection") else model.con
    limits = _RunLimits(timeout_seconds, interrupt=getattr(raw, "interrupt", None), budget=budget)
    program = _guarded_program(code, allowed, frozenset(namespace) | frozenset(namespace["__builtins__"]))
    try:
        exec(program, namespace)
        answer = limits.run(namespace.pop(_PROGRAM_NAME))
        if answer is not _NO_RESULT:
            namespace["result"] = answer
    finally:
        if previous is not None:
            set_active_model(previous)

    added = []
    for name, concept in model.concept_index.items():
        if name not in known_properties_before:
            continue
        new = set(concept.properties) - known_properties_before[name]
        if new:
            added.append(name + ".{" + ", ".join(sorted(new)) + "}")
            _roll_back_properties(model, concept, new)
    if added:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: " + "; ".join(added)
            + ". Only reference names shown in the schema."
        )

    renamed = []
    for name, concept in model.concept_index.items():
        if name not in concept_names_before:
            continue
        if concept._concept_name != concept_names_before[name]:
            renamed.append(name + " -> " + str(concept._concept_name))
            concept._concept_name = concept_names_before[name]
    if renamed:
        model.state.declared()
        raise SandboxExecutionError(
            "generated code changed a concept's identity: " + "; ".join(renamed)
            + ". Only reference concepts by the names shown in the schema."
        )

    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named 'result' "
            "(e.g. `result = select(...).where(...).to_dict()`)"
        )
    # Running a query left in ``result`` and converting the answer are part of the run: same limits.
    return limits.run(_materialised, namespace["result"], budget)


# ---------------------------------------------------------------------------
# Running in a child process
# ---------------------------------------------------------------------------


# The child's limits beside the time limit: address space, file size (it
# writes nothing) and open files.
CHILD_ADDRESS_SPACE_BYTES = 8 << 30
CHILD_OPEN_FILES = 256

# The only parts of the caller's environment the child gets: no credentials.
_CHILD_ENVIRONMENT = ("PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "SOVRA_EXTENSION_PATH")


def _function_reference(fn, what):
    """(module, qualified name[, script path]) by which the child finds a module-level function."""
    module = getattr(fn, "__module__", None)
    qualname = getattr(fn, "__qualname__", None)
    if not callable(fn) or not module or not qualname or "<" in qualname:
        raise ValueError(
            "execute_kelvo_code_isolated: " + what + " must be a function defined at the top level of a "
            "module (the child process imports it by name), not " + repr(fn)
        )
    path = None
    if module == "__main__":
        import sys

        path = getattr(sys.modules["__main__"], "__file__", None)
        if not path:
            raise ValueError("execute_kelvo_code_isolated: " + what + " is defined in an interactive session; "
                             "define it in a module the child process can import")
    return [module, qualname, path]


def _resolve_function(reference):
    import importlib
    import runpy

    module, qualname, path = reference
    if module == "__main__":
        target = runpy.run_path(path, run_name="__sandbox_main__")
        obj = target[qualname.split(".")[0]]
        rest = qualname.split(".")[1:]
    else:
        obj = importlib.import_module(module)
        rest = qualname.split(".")
    for part in rest:
        obj = getattr(obj, part)
    return obj


def _child_limits(cpu_seconds):
    def apply():
        import resource

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 1))
        resource.setrlimit(resource.RLIMIT_AS, (CHILD_ADDRESS_SPACE_BYTES, CHILD_ADDRESS_SPACE_BYTES))
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        resource.setrlimit(resource.RLIMIT_NOFILE, (CHILD_OPEN_FILES, CHILD_OPEN_FILES))

    return apply


class _ChildProcess:
    """The spawned interpreter, with the process calls the stop logic uses."""

    def __init__(self, popen):
        self._popen = popen

    def is_alive(self):
        return self._popen.poll() is None

    def terminate(self):
        self._popen.terminate()

    def kill(self):
        self._popen.kill()

    def join(self, timeout=None):
        import subprocess

        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    @property
    def exitcode(self):
        return self._popen.poll()


# How long a run may take to reach its program: starting the worker's interpreter and imports (first
# run, or after the worker was lost), opening the file and rebuilding the model. Not part of the
# program's own limit, which starts when the child begins the program.
ISOLATED_START_SECONDS = 120
# What the child's own limit adds to the caller's, so that the caller's deadline is what ends a slow run.
_CHILD_LIMIT_GRACE_SECONDS = 1.0
# The byte a child writes when its program starts, before its answer, and the one it writes after its
# answer once it has closed the file.
_STARTED = b"S"
_RELEASED = b"R"


def execute_kelvo_code_isolated(db_path: str, rebuild_model_fn, code: str, timeout_seconds=30,
                                rebuild_graphs_fn=None):
    """Run one generated program in a fresh process over a read-only connection to ``db_path``.

    ``rebuild_model_fn`` (and ``rebuild_graphs_fn``, when given) must be
    functions at the top level of a module: the child imports them by name.
    The child gets none of the caller's credentials, runs under CPU, memory,
    file-size and open-file limits, cannot reach files or the network through
    the database, and is ended when the program has run for
    ``timeout_seconds``. Its answer comes back as JSON (plain data), never as
    serialised objects.

    The limit starts when the program starts: starting an interpreter,
    opening the file and rebuilding the model come before it, under their own
    limit of ``ISOLATED_START_SECONDS``.

    The child is forked from a warm worker: an interpreter started on first
    use with the same restricted environment, which has imported the package
    and never opens a database or runs a program itself, so each run starts
    from the same clean state without paying for the imports (or the fork:
    the next run's child is forked ahead, prepares what needs no file, and
    waits for its job). The worker
    stays idle between runs and ends with this process; a run that is cut
    short ends its child only, and the worker serves the next run. While
    another thread of this process has a run on the worker, a run gets a
    freshly spawned interpreter instead.
    """
    import os
    import sys

    validate_generated_code(code)
    child_limit = 30 if timeout_seconds is None else max(float(timeout_seconds), 0.0) + _CHILD_LIMIT_GRACE_SECONDS
    job = {
        "db_path": str(db_path),
        "rebuild_model": _function_reference(rebuild_model_fn, "rebuild_model_fn"),
        "rebuild_graphs": (_function_reference(rebuild_graphs_fn, "rebuild_graphs_fn")
                           if rebuild_graphs_fn is not None else None),
        "code": code,
        "timeout_seconds": child_limit,
        "sys_path": [p for p in sys.path if isinstance(p, str)],
        "cpu_seconds": int(child_limit) + ISOLATED_START_SECONDS,
    }
    env = {k: os.environ[k] for k in _CHILD_ENVIRONMENT if k in os.environ}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(job["sys_path"])

    outcome = _run_on_warm_worker(job, env, timeout_seconds)
    if outcome is None:
        outcome = _run_on_fresh_process(job, env, timeout_seconds)
    kind, value = outcome
    if kind == "too_big":
        raise SandboxExecutionError(
            "the isolated answer is larger than " + str(MAX_ANSWER_BYTES) + " bytes; select fewer rows or columns"
        )
    if kind == "timeout":
        raise SandboxExecutionError(
            "isolated query did not finish within " + str(timeout_seconds) + "s and was terminated"
        )
    if kind == "start_timeout":
        raise SandboxExecutionError(
            "isolated worker did not reach the program within " + str(ISOLATED_START_SECONDS) + "s (starting, "
            "opening the database, rebuilding the model) and was terminated"
        )
    if kind == "ended":
        raise SandboxExecutionError(
            "isolated worker process ended unexpectedly (exit code " + str(value) + ") without a result"
        )
    message = _decode_answer(value)
    status, payload = message
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(str(payload))
    raise SandboxExecutionError(str(payload))


def _decode_answer(raw):
    import json

    try:
        message = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise SandboxExecutionError("the isolated worker sent an answer that is not JSON; it was discarded") from None
    if not (isinstance(message, list) and len(message) == 2 and isinstance(message[0], str)):
        raise SandboxExecutionError("the isolated worker sent a malformed answer; it was discarded")
    return message


def _program_deadline(timeout_seconds):
    return None if timeout_seconds is None else time.monotonic() + max(float(timeout_seconds), 0.0)


def _run_on_fresh_process(job, env, timeout_seconds):
    """One run in a newly spawned interpreter: ("answer", bytes), ("timeout", None), ("start_timeout",
    None), ("too_big", None) or ("ended", exit code)."""
    import json
    import os
    import selectors
    import subprocess
    import sys

    popen = subprocess.Popen(
        [sys.executable, "-c", "from kelvo_duckdb.nlq.sandbox import _child_main; _child_main()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env=env, preexec_fn=_child_limits(job["cpu_seconds"]), close_fds=True,
    )
    process = _ChildProcess(popen)
    popen.stdin.write(json.dumps(job).encode("utf-8"))
    popen.stdin.close()

    chunks, size, too_big, started = [], 0, False, False
    deadline = time.monotonic() + ISOLATED_START_SECONDS
    selector = selectors.DefaultSelector()
    selector.register(popen.stdout, selectors.EVENT_READ)
    try:
        while True:
            wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            if not selector.select(wait):
                break  # out of time
            chunk = os.read(popen.stdout.fileno(), 65536)
            if not chunk:
                break
            if not started and not chunks and chunk[:1] == _STARTED:
                started, chunk = True, chunk[1:]
                deadline = _program_deadline(timeout_seconds)
            size += len(chunk)
            if size > MAX_ANSWER_BYTES:
                too_big = True
                break
            if chunk:
                chunks.append(chunk)
    finally:
        selector.close()
        popen.stdout.close()

    timed_out = process.is_alive() and not too_big and deadline is not None and time.monotonic() >= deadline
    _terminate_isolated_process(process)
    if too_big:
        return "too_big", None
    if chunks and not timed_out:
        body = b"".join(chunks)
        return "answer", body[:-1] if body.endswith(_RELEASED) and len(body) > 1 else body
    if timed_out or process.is_alive():
        return ("timeout" if started else "start_timeout"), None
    return "ended", process.exitcode


class _WarmWorker:
    """An interpreter that has imported the package once and forks one fresh child per run.

    The worker itself never opens a database or runs a program: every run
    starts from its clean, just-imported state, in a child that gets the run's
    limits, opens the file read-only and is gone when the run ends. The next
    run's child is forked as soon as a run's job is handed over; it prepares
    what needs no file (a rehearsal over a database in memory) and waits,
    holding no file, for its job. The child
    writes to a pipe of its own, which the worker reads; the worker's lines to
    this process: the child's process id, that the child's program started,
    then the child's end (exit status and the size of its answer) followed by
    the answer itself. A run past its limit is ended by killing its child;
    the worker then reports that child's end as for any other.
    """

    _lock = None
    _current = None

    def __init__(self, env):
        import subprocess
        import sys

        self.env = env
        self.popen = subprocess.Popen(
            [sys.executable, "-c", "from kelvo_duckdb.nlq.sandbox import _warm_worker_main; _warm_worker_main()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, close_fds=True,
        )
        self.pending = b""

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        try:
            self.popen.kill()
        except OSError:
            pass
        try:
            self.popen.wait(5)
        except Exception:
            pass
        for stream in (self.popen.stdin, self.popen.stdout):
            try:
                stream.close()
            except Exception:
                pass

    def _fill(self, deadline):
        """Read what the worker has sent; False at the deadline; raises EOFError when it is gone."""
        import os
        import select

        wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
        ready, _, _ = select.select([self.popen.stdout], [], [], wait)
        if not ready:
            return False
        chunk = os.read(self.popen.stdout.fileno(), 1 << 20)
        if not chunk:
            raise EOFError
        self.pending += chunk
        return True

    def _line(self, deadline, limit=1 << 10):
        """The next line as a dict, or None at the deadline."""
        import json

        while b"\n" not in self.pending:
            if len(self.pending) > limit:
                raise _WarmWorkerSpoilt(("ended", None))
            try:
                if not self._fill(deadline):
                    return None
            except EOFError:
                raise _WarmWorkerSpoilt(("ended", None)) from None
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def _exactly(self, size, deadline):
        while len(self.pending) < size:
            try:
                if not self._fill(deadline):
                    raise _WarmWorkerSpoilt(("ended", None))
            except EOFError:
                raise _WarmWorkerSpoilt(("ended", None)) from None
        body, self.pending = self.pending[:size], self.pending[size:]
        return body

    def _end(self, pid, kind):
        """Kill the run's child (when ``pid`` is given), then read its end; ``kind`` is the outcome."""
        import os
        import signal as _signal

        if pid is not None:
            try:
                os.kill(pid, _signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        end = self._line(time.monotonic() + 10)
        if end is None:
            raise _WarmWorkerSpoilt((kind, None))
        self._exactly(end["size"], time.monotonic() + 10)
        return kind, None

    def run(self, job, timeout_seconds):
        import json

        self.popen.stdin.write(json.dumps(job).encode("utf-8") + b"\n")
        self.popen.stdin.flush()
        start_deadline = time.monotonic() + ISOLATED_START_SECONDS
        first = self._line(start_deadline)
        if first is None:
            raise _WarmWorkerSpoilt(("start_timeout", None))
        pid = first["pid"]
        message = self._line(start_deadline)
        if message is None:
            return self._end(pid, "start_timeout")
        if message.get("started"):
            message = self._line(_program_deadline(timeout_seconds))
            if message is None:
                return self._end(pid, "timeout")
        body = self._exactly(message["size"], time.monotonic() + 10)
        if message["too_big"]:
            return "too_big", None
        if not body:
            return "ended", message["exit"]
        return "answer", body


class _WarmWorkerSpoilt(Exception):
    """The run ended in a way that leaves the worker's pipe in an unknown state: the worker is replaced."""


def _run_on_warm_worker(job, env, timeout_seconds):
    """The run on the warm worker, or None when it cannot be used (busy with another thread's run, or no fork)."""
    import os
    import threading

    if not hasattr(os, "fork"):
        return None
    if _WarmWorker._lock is None:
        _WarmWorker._lock = threading.Lock()
    if not _WarmWorker._lock.acquire(blocking=False):
        return None
    try:
        worker = _WarmWorker._current
        if worker is not None and (worker.env != env or not worker.alive()):
            worker.stop()
            worker = _WarmWorker._current = None
        if worker is None:
            worker = _WarmWorker._current = _WarmWorker(env)
        try:
            return worker.run(job, timeout_seconds)
        except _WarmWorkerSpoilt as spoilt:
            worker.stop()
            _WarmWorker._current = None
            kind, value = spoilt.args[0]
            if kind == "ended" and value is None:
                return "ended", worker.popen.returncode
            return kind, value
        except (OSError, ValueError, KeyError, RuntimeError, TypeError):
            worker.stop()
            _WarmWorker._current = None
            return None
    finally:
        _WarmWorker._lock.release()


def _after_fork_in_child():
    """A process forked from this one starts with no watchdog and no warm worker of its own.

    The watchdog thread does not come along and its lock may have been held at the fork; the warm worker
    serves the process that started it, so the new process starts its own when it needs one. The
    parent's worker is kept, never used: closing its pipes here could wait forever on a lock another
    thread of the parent held at the fork.
    """
    _WATCHDOG._forget()
    if _WarmWorker._current is not None:
        _INHERITED_WORKERS.append(_WarmWorker._current)
    _WarmWorker._lock = None
    _WarmWorker._current = None


_INHERITED_WORKERS = []


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# What a run imports on its way (opening the model, compiling and running a query, reading the
# rows): the warm worker imports it once, so that no run pays for it.
_WARM_IMPORTS = (
    "duckdb", "pandas", "pyarrow.pandas_compat", "pandas.core.methods.to_dict", "onnxruntime", "resource",
    "kelvo_duckdb.model", "kelvo_duckdb.query", "kelvo_duckdb.proxy", "kelvo_duckdb.model_connection",
    "kelvo_duckdb.model_helpers", "kelvo_duckdb.model_requirements", "kelvo_duckdb.column_cache",
    "kelvo_duckdb.composite_key", "kelvo_duckdb.concept_schema", "kelvo_duckdb.property_schema",
    "kelvo_duckdb.result_frame", "kelvo_duckdb.union_query",
    "kelvo_duckdb.query_distinct_limit_check",
    "kelvo_duckdb.compiler.main", "kelvo_duckdb.compiler.catalog_sync", "kelvo_duckdb.compiler.datalog_compiler",
    "kelvo_duckdb.optimizer.inverse", "kelvo_duckdb.optimizer.partition", "kelvo_duckdb.nlq.pipeline",
    "kelvo_duckdb.reasoners.graph", "kelvo_duckdb.compiler.alias_canon", "kelvo_duckdb.compiler.query_prepasses",
    "kelvo_duckdb.compiler.traversal_canon", "pyarrow.vendored.version", "kelvo_duckdb.compiler.plan_cache",
    "kelvo_duckdb.compiler.sovra_join_optimizer",
)


def _warm_worker_main():
    """Entry point of the warm worker: import once, then one child per job line.

    The child of the next run is forked as soon as the last run has ended, and waits for its job; a run
    does not wait for a fork.
    """
    import json
    import os
    import sys

    import importlib

    for name in _WARM_IMPORTS:
        try:
            importlib.import_module(name)
        except Exception:  # an optional part that is not installed: the run imports what it needs
            pass
    try:
        # Found once and kept by the process: the DuckDB releases the package supports (read from the
        # installed package's metadata), and Arrow's bridge to pandas, which sets itself up on first use.
        from kelvo_duckdb.duckdb_release import supported_range, unsupported_duckdb_message

        supported_range()
        unsupported_duckdb_message()
        # And the ONNX Runtime library's path each model's start sets on the extension.
        from kelvo_duckdb import model_connection

        model_connection._onnxruntime_lib_path()
        import pyarrow

        pyarrow.table({"warm": [0]}).to_pandas()
    except Exception:
        pass

    import gc

    # What the imports made lives as long as the worker: kept out of the collector's sweeps, so that a
    # child's collections walk only what the child made (and do not copy the worker's pages to do it).
    gc.collect()
    gc.freeze()
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    sys.stdout = sys.stderr
    worker_pid = os.getpid()
    waiting = _fork_waiting_child(worker_pid, out)
    ending = []  # children that sent their answer and are still to be reaped
    for line in sys.stdin.buffer:
        pid, job_write, answer_read = waiting
        out.write(json.dumps({"pid": pid}).encode("utf-8") + b"\n")
        # The caller knows the child's process id before the child has its job.
        view = memoryview(line)
        while view:
            view = view[os.write(job_write, view):]
        os.close(job_write)
        # The next run's child is forked now, so that it prepares while this run goes on.
        waiting = _fork_waiting_child(worker_pid, out, answer_read)
        chunks, size, too_big, started = [], 0, False, False
        while True:
            chunk = os.read(answer_read, 1 << 20)
            if not chunk:
                break
            if not started and not chunks and chunk[:1] == _STARTED:
                started, chunk = True, chunk[1:]
                out.write(b'{"started": true}\n')
            size += len(chunk)
            if size > MAX_ANSWER_BYTES:
                too_big = True
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
                break
            if chunk:
                chunks.append(chunk)
        os.close(answer_read)
        body = b"" if too_big else b"".join(chunks)
        if body.endswith(_RELEASED) and len(body) > 1:
            # The child has closed the file and sent its answer: the answer goes now, the child is
            # reaped when it has ended.
            body = body[:-1]
            ending.append(pid)
            exit_code = None
        else:
            _, status = os.waitpid(pid, 0)
            exit_code = os.waitstatus_to_exitcode(status)
        end = {"exit": exit_code, "size": len(body), "too_big": too_big}
        out.write(json.dumps(end).encode("utf-8") + b"\n" + body)
        ending[:] = [p for p in ending if not _reaped(p)]


def _reaped(pid):
    """Whether the ended child ``pid`` has been reaped now (False while it still runs)."""
    import os

    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return done != 0


def _fork_waiting_child(worker_pid, out, running_answer=None):
    """Fork the next run's child from the worker's clean state: (pid, where its job goes, where its
    answer comes from). The child holds nothing of a run until its job arrives; ``running_answer`` is
    the pipe of the run still going, which the new child closes."""
    import json
    import os
    import sys

    job_read, job_write = os.pipe()
    answer_read, answer_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(job_write)
            os.close(answer_read)
            if running_answer is not None:
                os.close(running_answer)
            _die_with_parent(worker_pid)
            sys.stdin = None
            os.close(0)
            # Only the worker speaks to the caller: the child's standard output is its own pipe.
            os.close(out.fileno())
            os.dup2(answer_write, 1)
            os.close(answer_write)
            _prepare_for_a_run(job_read)
            parts = []
            while True:
                part = os.read(job_read, 1 << 16)
                if not part:
                    break
                parts.append(part)
            os.close(job_read)
            if not parts:
                os._exit(0)  # the worker ended before there was a job
            job = json.loads(b"".join(parts))
            _child_limits(job["cpu_seconds"])()
            sys.path[:] = job["sys_path"]
            _run_job(job, _JsonPipe(os.fdopen(1, "wb", buffering=0)))
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(job_read)
    os.close(answer_write)
    return pid, job_write, answer_read


# The rehearsal a waiting child runs before its job: a model of its own over a database in memory.
_REHEARSAL_PROGRAM = "w = Warm.ref()\nresult = select(w.name).where(w.id == 1).to_dict()"


# The connection a waiting child prepared for its run: a database in memory, with the extension loaded
# and used once, to which the run attaches its file (see _attach_prepared).
_PREPARED = []

_CHILD_CONFIG = {
    "allow_unsigned_extensions": "true",
    "autoinstall_known_extensions": "false",
    "autoload_known_extensions": "false",
}
# The prepared connection works on one thread until the program starts: preparing, attaching and
# rebuilding the model are small statements, to which DuckDB's other threads only add work.
_PREPARING_CONFIG = dict(_CHILD_CONFIG, threads="1")


def _prepare_for_a_run(job_pipe):
    """The part of a run's start that needs no file, done while the child waits for its job.

    A database in memory with the extension loaded, and a rehearsal over it
    (a model of its own, one query): DuckDB's, the extension's and the
    package's first-use set-up, so that the run itself only attaches the file,
    rebuilds the model and runs. Never the caller's file: a process holding
    the file between runs would keep writers out of it. The rehearsal's model
    and tables are gone before the job is read; a failing rehearsal leaves
    that work to the run (which then opens the file on a connection of its
    own), and so does a job that arrives before it is done.
    """
    import select

    def job_waiting():
        return bool(select.select([job_pipe], [], [], 0)[0])

    try:
        import gc

        import duckdb
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.types import Integer, String

        con = duckdb.connect(":memory:", config=_PREPARING_CONFIG)
        try:
            model = Model("warm", connection=con.cursor())
            if not job_waiting():
                Warm = model.Concept("Warm", identify_by={"id": Integer})
                model.Property(f"{Warm} has {String:name}")
                # Nothing but this process reaches its database in memory, as the run's file.
                _hold_data_version_still(model)
                if not job_waiting():
                    execute_kelvo_code(model, _REHEARSAL_PROGRAM, timeout_seconds=30)
            model.close()
            set_active_model(None)
            for kind, schema, name in con.execute(
                "SELECT 'TABLE', schema_name, table_name FROM duckdb_tables() WHERE database_name = 'memory' "
                "UNION ALL SELECT 'VIEW', schema_name, view_name FROM duckdb_views() "
                "WHERE database_name = 'memory' AND NOT internal"
            ).fetchall():
                con.execute("DROP " + kind + " IF EXISTS memory." + quote_identifier(schema) + "."
                            + quote_identifier(name) + " CASCADE")
        except Exception:
            con.close()
            raise
        _PREPARED.append(con)
        gc.collect()
    except Exception:
        pass


def _attach_prepared(db_path):
    """The prepared connection with ``db_path`` attached read-only and in use, and the name it is
    attached under, or (None, None) (nothing was prepared, or the extension or the file refused: the
    run then opens the file itself).

    The file gets the name DuckDB gives it when it is opened directly (its
    stem), so that the model sees the same database name either way.
    """
    if not _PREPARED:
        return None, None
    con = _PREPARED.pop()
    name = os.path.splitext(os.path.basename(str(db_path)))[0]
    if not name or name.lower() in ("memory", "system", "temp", "main"):
        con.close()
        return None, None
    try:
        literal = "'" + str(db_path).replace("'", "''") + "'"
        con.execute("ATTACH " + literal + " AS " + quote_identifier(name) + " (READ_ONLY)")
        con.execute("USE " + quote_identifier(name))
        con.execute("SELECT sovra_use_database(?)", [name]).fetchall()
    except Exception:
        con.close()
        return None, None
    return con, name


def _die_with_parent(parent_pid):
    """Have the kernel end this process when the process that forked it ends."""
    import ctypes
    import os

    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, 9, 0, 0, 0)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent_pid:
        os._exit(1)


class _JsonPipe:
    """The child's end: the start of the program, then one JSON message."""

    def __init__(self, stream):
        self._stream = stream

    def started(self):
        self._stream.write(_STARTED)
        self._stream.flush()

    def send(self, message):
        import json

        text = json.dumps(message, default=str)
        if len(text) > MAX_ANSWER_BYTES:
            text = json.dumps(("execution_error", "the answer is larger than " + str(MAX_ANSWER_BYTES)
                               + " bytes; select fewer rows or columns"))
        self._stream.write(text.encode("utf-8"))
        self._stream.flush()

    def released(self):
        # After the answer: the file is closed, so the answer may go to the caller before this process ends.
        self._stream.write(_RELEASED)
        self._stream.flush()

    def close(self):
        self._stream.close()


def _child_main():
    """Entry point of the spawned interpreter: read the job, run it, answer once."""
    import json
    import sys

    job = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    conn = _JsonPipe(sys.stdout.buffer)
    sys.stdout = sys.stderr  # nothing but the answer goes to the parent
    _run_job(job, conn)


def _run_job(job, conn):
    try:
        rebuild_model = _resolve_function(job["rebuild_model"])
        rebuild_graphs = _resolve_function(job["rebuild_graphs"]) if job["rebuild_graphs"] else None
    except Exception as exc:
        conn.send(("error", type(exc).__name__ + ": " + str(exc)))
        conn.released()  # nothing was opened
        conn.close()
        return
    _isolated_worker(job["db_path"], rebuild_model, job["code"], conn, rebuild_graphs,
                     timeout_seconds=job["timeout_seconds"])


def _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None, timeout_seconds=30):
    """The child's body: open the file read-only (attached to the prepared connection, when there is one),
    rebuild the model, run, let go of the file, send one message."""
    model = con = attached = None
    try:
        import duckdb

        con, attached = _attach_prepared(db_path)
        if con is None:
            con = duckdb.connect(db_path, read_only=True, config=_CHILD_CONFIG)
        model = rebuild_model_fn(con)
        graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
        if attached is not None:
            con.execute("RESET threads")  # the program's queries get DuckDB's usual threads
        # The extension is loaded: from here on no file, no network, no settings changes.
        con.execute("SET enable_external_access = false")
        con.execute("SET lock_configuration = true")
        _hold_data_version_still(model)
        started = getattr(conn, "started", None)
        if started is not None:
            started()  # the caller's limit starts here
        message = ("ok", execute_kelvo_code(model, code, timeout_seconds=timeout_seconds, graphs=graphs))
    except SandboxViolation as exc:
        message = ("violation", str(exc))
    except SandboxExecutionError as exc:
        message = ("execution_error", str(exc))
    except Exception as exc:
        message = ("error", type(exc).__name__ + ": " + str(exc))
    released = _let_go_of_the_file(model, con, attached)
    try:
        conn.send(message)
        if released:
            conn.released()
    finally:
        conn.close()
    # The file is free already; what is left (the database in memory, its threads) ends after the answer.
    _let_go_of_the_file(model, con)


def _hold_data_version_still(model):
    """The child's database cannot change while it runs: the file is open read-only, and no process can
    open it for writing meanwhile. The model's data version is told so, and never reads the database
    to find out (a read hashes every table of the file, and on the attached connection it would look
    at the database in memory)."""
    version = getattr(getattr(model, "con", None), "data_version", None)
    if version is not None:
        version().fix()


def _let_go_of_the_file(model, con, attached=None):
    """Let go of the file before the answer goes out, so that it is free when the caller has its
    answer; whether that worked (else the file is free once this process has ended).

    A file ``attached`` to the prepared connection is detached, once the model's cursors and the
    extension's own connection are let go: closing the database in memory (its threads) can wait
    until the answer is out. Else the model and the connection are closed.
    """
    if attached is not None and model is not None:
        try:
            model.con.release()
            con.execute("USE memory")
            con.execute("DETACH " + quote_identifier(attached))
            return True
        except Exception:
            pass
    try:
        if model is not None and not getattr(model, "closed", True):
            model.close()
        if con is not None:
            con.close()
    except Exception:
        return False
    return True


def _terminate_isolated_process(process):
    """Stop the child if it still runs, and reap it."""
    if not process.is_alive():
        process.join(timeout=5)
        return
    process.terminate()
    process.join(timeout=5)
    if process.is_alive():
        process.kill()
        process.join()
