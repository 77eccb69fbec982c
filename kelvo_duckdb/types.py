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
    """A logical type: its ``name`` and its DuckDB column type ``sql_type``.

    Types stand in readings for the values a property holds, and ``ref()`` makes
    a variable of the type for a query.

    Example::

        m.Property(f"{Person} has {Float:weight}")   # a DOUBLE column
        w = Float.ref("w")
        where(p.score == w, w > 6).select(p.name, w).to_df()
    """

    def __init__(self, name, sql_type):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias=None) -> PrimitiveReference:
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
    """Factory of decimal types: ``Number.size(precision, scale)``.

    Example::

        m.Property(f"{Order} has {Number.size(10, 2):tax}")   # a DECIMAL(10,2) column
        m.define(Order.new(id=13, tax="1.25"))
        o = Order.ref(); where(o.tax > 1).select(o.id, o.tax).to_df()
    """

    def size(self, precision, scale) -> Type:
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


# BIGINT, the column type of Integer.
_INTEGER_MIN, _INTEGER_MAX = -(2**63), 2**63 - 1


def _type_name_of(target_type):
    if isinstance(target_type, str):
        return target_type
    return getattr(target_type, "name", None)


def _shown(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:20] + "..." + text[-8:] + f" ({len(text)} characters)"


def _refuse_unfit_text(type_name, value, call, field):
    """Refuse text for a number that is no number, or that an Integer would round."""
    if type_name not in ("Integer", "Float"):
        return
    import math

    text = value.strip()
    try:
        number = float(text)
    except ValueError:
        raise ValueError(
            f"{call}: {field} is declared {type_name}, but the value {_shown(value)} is text that is not a "
            f"number. Pass a number, or declare the property String. Nothing was written."
        ) from None
    if type_name == "Integer":
        try:
            whole = int(text)
        except ValueError:
            whole = None if not math.isfinite(number) or number != int(number) else int(number)
        if whole is None:
            raise ValueError(
                f"{call}: {field} is declared Integer, but the value {_shown(value)} is not a whole number and "
                "would be rounded. Pass a whole number (round it yourself if that is meant), or declare the "
                "property Float. Nothing was written."
            )
        if not _INTEGER_MIN <= whole <= _INTEGER_MAX:
            raise ValueError(
                f"{call}: {field} is declared Integer (64-bit), and the value {_shown(value)} is outside "
                "its range. Pass a value between -2**63 and 2**63-1, or declare the property "
                "Number.size(38, 0) or String. Nothing was written."
            )


def refuse_unfit_value(target_type, value, call, field):
    """Refuse a literal ``value`` that the declared ``target_type`` would not store as given.

    DuckDB would coerce it instead: 1.7 into an Integer column becomes 2, a
    boolean becomes 0 or 1, an integer past the float range becomes infinity.
    Text holding a NUL character cannot be stored at all. ``call`` and
    ``field`` name the write in the message. Values of other kinds (missing
    values, expressions, columns) are the caller's to handle.
    """
    import decimal
    import math
    import numbers

    if isinstance(value, str):
        refusal = getattr(value, "refusal", None)
        if refusal is not None:
            raise ValueError(refusal(call, field))
        if "\x00" in value:
            raise ValueError(
                f"{call}: the value of {field} holds a NUL character ('\\x00'), which a text "
                "column cannot store. Remove it from the value first (e.g. "
                "value.replace('\\x00', '')). Nothing was written."
            )
        _refuse_unfit_text(_type_name_of(target_type), value, call, field)
        return
    type_name = _type_name_of(target_type)
    if isinstance(value, (list, tuple, set, frozenset, dict)) and type_name in PRIMITIVE_TYPE_NAMES:
        raise ValueError(
            f"{call}: {field} is declared {type_name} and holds one value, but the value {_shown(value)} is a "
            f"{type(value).__name__}, which would be stored as its text. Pass one value per fact, or declare "
            "a relationship to many values. Nothing was written."
        )
    if type_name not in ("Integer", "Float"):
        return
    is_bool = isinstance(value, bool) or type(value).__name__ in ("bool_", "bool")
    if is_bool:
        raise ValueError(
            f"{call}: {field} is declared {type_name}, but the value {_shown(value)} is a boolean, which "
            f"would be stored as {int(value)}. Pass a number ({int(value)!r}), or declare the "
            "property Boolean. Nothing was written."
        )
    if not isinstance(value, (numbers.Real, decimal.Decimal)):
        if isinstance(value, (bytes, bytearray)) or type(value).__name__ in ("date", "datetime", "time", "Timestamp"):
            raise ValueError(
                f"{call}: {field} is declared {type_name}, but the value {_shown(value)} is a "
                f"{type(value).__name__}, not a number. Pass a number, or declare the property with the "
                "value's own type. Nothing was written."
            )
        return
    if type_name == "Integer":
        if isinstance(value, numbers.Integral):
            number = int(value)
        else:
            try:
                as_float = float(value)
            except (OverflowError, ValueError):
                as_float = math.inf
            if not math.isfinite(as_float) or as_float != int(as_float):
                raise ValueError(
                    f"{call}: {field} is declared Integer, but the value {_shown(value)} is not a whole "
                    "number and would be rounded. Pass a whole number (round it yourself if that "
                    "is meant), or declare the property Float. Nothing was written."
                )
            number = int(as_float)
        if not _INTEGER_MIN <= number <= _INTEGER_MAX:
            raise ValueError(
                f"{call}: {field} is declared Integer (64-bit), and the value {_shown(value)} is outside "
                "its range. Pass a value between -2**63 and 2**63-1, or declare the property "
                "Number.size(38, 0) or String. Nothing was written."
            )
        return
    if isinstance(value, float):
        return  # a float, infinities included, is stored as it is
    try:
        finite = math.isfinite(float(value))
    except OverflowError:
        finite = False
    if not finite:
        raise ValueError(
            f"{call}: {field} is declared Float, and the value {_shown(value)} is beyond the range of a "
            "double, so it would be stored as infinity. Pass a value within about 1.8e308, or "
            "declare the property Number.size(p, s) or String. Nothing was written."
        )
