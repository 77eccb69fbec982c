"""Primitive types of the modelling language and their DuckDB column types.

``Float``, ``Integer``, ``String``, ``Boolean``, ``Date`` and ``DateTime`` are
the six logical type names; ``Any`` maps to DOUBLE but is not one of them;
``Number.size(precision, scale)`` makes DECIMAL types.  A type interpolated
into a declaration reading writes its ``{Primitive:...}`` placeholder, and
``Type.ref()`` makes a primitive variable for rules and queries.
"""

from __future__ import annotations

import difflib
import re
import uuid

from kelvo_duckdb.expression import BaseExpression, Expression, caller_is_internal_ast_code

__all__ = [
    "Type",
    "NumberType",
    "PrimitiveReference",
    "Float",
    "Integer",
    "String",
    "Boolean",
    "Date",
    "DateTime",
    "Any",
    "Number",
    "PRIMITIVE_TYPE_NAMES",
    "resolve_primitive_type_name",
    "resolve_sql_type",
    "resolve_type_role",
]

# DuckDB's DECIMAL limits.
_DECIMAL_MAX_PRECISION = 38


class Type:
    """A logical type: its ``name`` and its DuckDB column type ``sql_type``."""

    def __init__(self, name, sql_type):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias=None):
        """A new primitive variable of this type (a made-up name when ``alias`` is None)."""
        if alias is None:
            alias = "val_ref_" + uuid.uuid4().hex[:8]
        return PrimitiveReference(self, alias)

    def __str__(self):
        return "{Primitive:" + self.name + "}"

    def __repr__(self):
        return self.name

    def __format__(self, format_spec):
        if format_spec:
            return "{Primitive:" + self.name + ":" + format_spec + "}"
        return "{Primitive:" + self.name + "}"


def _check_decimal_bounds(precision, scale, call):
    """Refuse anything but integers in DuckDB's DECIMAL ranges."""
    ok = (
        isinstance(precision, int)
        and not isinstance(precision, bool)
        and isinstance(scale, int)
        and not isinstance(scale, bool)
        and 1 <= precision <= _DECIMAL_MAX_PRECISION
        and 0 <= scale <= precision
    )
    if not ok:
        raise ValueError(
            f"{call} needs integer precision from 1 to {_DECIMAL_MAX_PRECISION} and an integer "
            f"scale from 0 to the precision (DuckDB's DECIMAL limits); got precision "
            f"{precision!r} and scale {scale!r}. Write e.g. Number.size(18, 2)."
        )


class NumberType:
    """Factory of decimal types: ``Number.size(precision, scale)``."""

    def size(self, precision, scale):
        """A new DECIMAL(precision, scale) type named ``Number.size(p,s)``."""
        _check_decimal_bounds(precision, scale, f"Number.size({precision!r}, {scale!r})")
        return Type(f"Number.size({precision},{scale})", f"DECIMAL({precision},{scale})")

    def __repr__(self):
        return "Number"


class PrimitiveReference(BaseExpression):
    """A variable of a primitive type in a rule or query."""

    def __init__(self, type_obj, alias):
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other):
        if other is self:
            return True
        if isinstance(other, PrimitiveReference) and caller_is_internal_ast_code():
            return self.var_name == other.var_name
        return Expression(self, "=", other)

    def __hash__(self):
        return hash(self.var_name)

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)

    def __repr__(self):
        return f"{self.var_name}"

    def __format__(self, format_spec):
        text = "{Primitive:" + self.type_obj.name + ":" + str(self.var_name)
        if format_spec:
            text += ":" + format_spec
        return text + "}"


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")

Number = NumberType()

PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}

_NUMBER_SIZE_PREFIX_RE = re.compile(r"Number\.size\((\d+)\s*,\s*(\d+)\)")
_NUMBER_SIZE_RE = None


def resolve_primitive_type_name(name):
    """The shared ``Type`` of one of the six names; ValueError with a hint otherwise."""
    if isinstance(name, str) and name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    hint = ""
    if isinstance(name, str):
        matches = difflib.get_close_matches(name, list(PRIMITIVE_TYPE_NAMES), n=1, cutoff=0.6)
        if matches:
            hint = f" Did you mean {matches[0]!r}?"
    valid = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise ValueError(f"Unrecognized primitive type name {name!r}.{hint} Valid names: {valid}.")


def resolve_sql_type(target_type, default="VARCHAR"):
    """DuckDB column type text for a property's or relationship's target type."""
    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str) and target_type.startswith("Number.size("):
        match = _NUMBER_SIZE_PREFIX_RE.match(target_type)
        if match:
            precision, scale = match.group(1), match.group(2)
            _check_decimal_bounds(int(precision), int(scale), repr(target_type))
            return f"DECIMAL({precision},{scale})"
    if isinstance(target_type, str) and target_type == "Any":
        return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def resolve_type_role(value):
    """A ``Type`` for an identity-scheme or type-role value where one can be made.

    Anything that cannot be resolved comes back unchanged; nothing raises.
    """
    global _NUMBER_SIZE_RE
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if value.startswith("Number.size("):
        if _NUMBER_SIZE_RE is None:
            _NUMBER_SIZE_RE = re.compile(r"^Number\.size\((\d+)\s*,\s*(\d+)\)$")
        match = _NUMBER_SIZE_RE.match(value)
        if match:
            precision, scale = int(match.group(1)), int(match.group(2))
            if 1 <= precision <= _DECIMAL_MAX_PRECISION and 0 <= scale <= precision:
                return Type(value, f"DECIMAL({match.group(1)},{match.group(2)})")
    return value
