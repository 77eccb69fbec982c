"""The sandbox's second layer: the restricted namespace a generated program runs in and the run-time
guards it holds.

The bounded built-ins, the checks of attribute reads, computed subscripts, comparisons of containers,
formatted values and growing operators, and the charges of what a run builds to its memory budget,
each bound in the namespace under a name no program can write (they begin with "_").
"""

from __future__ import annotations

import operator as _operator

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.std import aggregates as _aggregates_module
from kelvo_duckdb.std import numbers as _numbers_module
from kelvo_duckdb.std import aggregates, datetime, math, numbers, strings
from kelvo_duckdb.types import Type
from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.nlq.sandbox_validate import (
    QUERY_METHODS, ROW_METHODS, SandboxExecutionError, _FORBIDDEN_ATTRS, _GRAPH_CONCEPT_ATTRIBUTES,
    _concept_member_names, _graph_member_names, _is_language_object, allowed_attribute_names,
)
from kelvo_duckdb.nlq.sandbox_limits import _SandboxTimeout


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


def _contains(a, b):
    return a in b


def _not_contains(a, b):
    return a not in b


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


_COMPARISONS = {
    "==": _operator.eq, "!=": _operator.ne, "<": _operator.lt, "<=": _operator.le, ">": _operator.gt,
    ">=": _operator.ge, "is": _operator.is_, "is not": _operator.is_not, "in": _contains,
    "not in": _not_contains,
}


# One small function per comparison (comparisons are the commonest operation in a program's loops),
# under names no program can write (they begin with "_").
_COMPARISON_GUARD_FUNCTIONS = {
    "==": _guarded_eq, "!=": _guarded_ne, "<": _guarded_lt, "<=": _guarded_le, ">": _guarded_gt,
    ">=": _guarded_ge, "in": _guarded_in, "not in": _guarded_not_in,
}
_COMPARISON_GUARD_NAMES = {op: "__sandbox" + fn.__name__ + "__" for op, fn in _COMPARISON_GUARD_FUNCTIONS.items()}
_COMPARISON_GUARDS = {_COMPARISON_GUARD_NAMES[op]: fn for op, fn in _COMPARISON_GUARD_FUNCTIONS.items()}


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
