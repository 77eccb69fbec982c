"""Number parsing and casts, decimals and the static helpers of ``Number.size(...)`` types.

Example: ``select(p.name, numbers.parse_float(p.code).alias("n")).to_df()``
"""

from __future__ import annotations

import math as _math
import re as _re

from kelvo_duckdb.relationship import FunctionCallExpression

# Names the package root and restricted namespaces offer. ``float`` is left out
# because it would hide the built-in; ``raw_source`` because it splices SQL text.
PUBLIC_NAMES = (
    "hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float",
    "parse_int64", "parse_int128", "decimal", "parse_decimal", "precision",
    "scale", "digits_to_bits", "size", "is_number", "parse",
)

_DECIMAL_TYPE = _re.compile(r"Number\.size\((\d+),\s*(\d+)\)")


def hash(val) -> FunctionCallExpression:
    """Computes a hash of val.

    Example: ``select(p.name, hash(p.name).alias("h")).to_df()``
    """
    return FunctionCallExpression("hash", [val])


def cast(val, type_name) -> FunctionCallExpression:
    """Casts val to the given SQL type name (e.g. cast(x, "INTEGER")).

    Example: ``select(cast(p.age, "VARCHAR").alias("age_text")).to_df()``
    """
    return FunctionCallExpression("cast", [val, type_name])


def try_cast(val, type_name) -> FunctionCallExpression:
    """Casts val to the given SQL type name, returning NULL instead of raising
    if the cast fails (e.g. try_cast(x, "INTEGER")).

    Example: ``select(try_cast(p.name, "INTEGER").alias("as_number")).to_df()``
    """
    return FunctionCallExpression("try_cast", [val, type_name])


def parse_uuid(val) -> FunctionCallExpression:
    """Parses a string into a UUID value, or NULL on failure.

    Example: ``select(p.name, parse_uuid(p.code).alias("u")).to_df()  # NULL: no code is a UUID``
    """
    return FunctionCallExpression("parse_uuid", [val])


def uuid_to_string(val) -> FunctionCallExpression:
    """Converts a UUID value to its string representation.

    Example: ``select(uuid_to_string(parse_uuid("0B1E3A9C-6F3E-4C0A-9A57-2D3C1F7B8E10")).alias("u")).to_df()``
    """
    return FunctionCallExpression("uuid_to_string", [val])


def float(val) -> FunctionCallExpression:
    """Casts val to a floating-point (DOUBLE) value."""
    return FunctionCallExpression("float", [val])


def parse_float(val) -> FunctionCallExpression:
    """Parses a string into a floating-point (DOUBLE) value, or NULL on failure.

    Example: ``select(p.name, parse_float(p.code).alias("n")).to_df()  # "3.5" gives 3.5, "x" NULL``
    """
    return FunctionCallExpression("parse_float", [val])


def parse_int64(val) -> FunctionCallExpression:
    """Parses a string into a 64-bit integer, or NULL on failure (a fraction is rounded).

    Example: ``select(p.name, parse_int64(p.code).alias("n")).to_df()  # "12" gives 12, "x" NULL``
    """
    return FunctionCallExpression("parse_int64", [val])


def parse_int128(val) -> FunctionCallExpression:
    """Parses a string into a 128-bit integer, or NULL on failure.

    Example: ``select(p.name, parse_int128(p.code).alias("n")).to_df()``
    """
    return FunctionCallExpression("parse_int128", [val])


def decimal(val, precision, scale) -> FunctionCallExpression:
    """Casts val to a DECIMAL(precision, scale) value.

    Example: ``select(p.name, decimal(p.score, 4, 1).alias("score")).to_df()``
    """
    return FunctionCallExpression("decimal", [val, precision, scale])


def parse_decimal(val, precision, scale) -> FunctionCallExpression:
    """Parses a string into a DECIMAL(precision, scale) value, or NULL on failure.

    Example: ``select(p.name, parse_decimal(p.code, 5, 2).alias("n")).to_df()``
    """
    return FunctionCallExpression("parse_decimal", [val, precision, scale])


def _decimal_type_params(number_concept):
    """(precision, scale) of a property declared with ``Number.size(precision, scale)``.

    The declared type's name carries both numbers as "Number.size(<p>,<s>)";
    they are read back from that text, never from the SQL type.
    """
    prop = getattr(number_concept, "prop_obj", None)
    target = None if prop is None else getattr(prop, "target_type", None)
    type_name = target if isinstance(target, str) else getattr(target, "name", None)
    if not type_name:
        raise ValueError(
            "precision()/scale()/size()/is_number() require a property reference "
            "declared via Number.size(precision, scale)"
        )
    found = _DECIMAL_TYPE.match(type_name)
    if found is None:
        raise ValueError(
            "Expected a Number.size(precision, scale)-typed property, got type " + repr(type_name)
        )
    return int(found.group(1)), int(found.group(2))


def precision(number_concept) -> int:
    """Returns the precision (total digits) of a Number.size(...)-typed property,
    as a plain int -- a static type check, not a query expression.

    Example: ``m.Property(f"{Order} has {Number.size(10, 2):tax}"); precision(Order.tax)  # 10``
    """
    p, _s = _decimal_type_params(number_concept)
    return p


def scale(number_concept) -> int:
    """Returns the scale (digits after the decimal point) of a Number.size(...)-typed
    property, as a plain int.

    Example: ``m.Property(f"{Order} has {Number.size(10, 2):tax}"); scale(Order.tax)  # 2``
    """
    _p, s = _decimal_type_params(number_concept)
    return s


def digits_to_bits(num_digits) -> int:
    """Converts a count of base-10 digits to the number of bits needed to represent
    that many digits, as a plain int.

    Example: ``digits_to_bits(10)  # 34``
    """
    return int(_math.ceil(num_digits * _math.log2(10)))


def size(number_concept) -> int:
    """Returns the number of bits needed to represent a Number.size(...)-typed
    property's declared precision, as a plain int.

    Example: ``m.Property(f"{Order} has {Number.size(10, 2):tax}"); size(Order.tax)  # 34``
    """
    return digits_to_bits(precision(number_concept))


def is_number(number_concept) -> bool:
    """Returns True if the given property was declared with a Number.size(...)
    (parameterized decimal) type -- a static type check, not a query expression.

    Any other property, and any value that is not a property reference, gives False.

    Example: ``m.Property(f"{Order} has {Number.size(10, 2):tax}"); is_number(Order.tax), is_number(Order.total)``
    gives ``(True, False)``.
    """
    try:
        _decimal_type_params(number_concept)
    except ValueError:
        return False
    return True


def parse(value, number_concept) -> FunctionCallExpression:
    """Parses a string value as a number, using the precision and scale of another
    Number.size(...)-typed property (e.g. numbers.parse("999.99", Product.price)).

    Example::

        m.Property(f"{Order} has {Number.size(10, 2):tax}")
        select(p.name, parse(p.code, Order.tax).alias("n")).to_df()  # DECIMAL(10, 2), NULL for "x"
    """
    p, s = _decimal_type_params(number_concept)
    return parse_decimal(value, p, s)


def raw_source(lang, source) -> FunctionCallExpression:
    """Attaches raw source code verbatim to the compiled query, for backends that
    understand the given language.

    Only lang="sql" is understood. The text is spliced into the compiled SQL as
    it stands, inside parentheses, with no check at all: it is an escape hatch for
    the model's author, who writes it as trusted code. Never build it from user
    input, and never offer it where generated or untrusted programs run; it is
    therefore kept out of ``PUBLIC_NAMES`` and out of the package root.
    """
    if str(lang).lower() != "sql":
        raise ValueError('raw_source(): sovra only understands lang="sql", got ' + repr(lang))
    return FunctionCallExpression("raw_source", [source])
