"""Numeric functions: rounding, clipping, powers, logarithms, trigonometry.

Example: ``select(p.name, math.round(p.score / 3, 2).alias("third"), math.clip(p.age, 18, 65).alias("working_age")).to_df()``
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kelvo_duckdb.relationship import FunctionCallExpression

if TYPE_CHECKING:  # names of the annotations only
    from kelvo_duckdb.expression import Expression


def clip(val, min_val, max_val) -> FunctionCallExpression:
    """Clips a value to lie within a specified range [min_val, max_val]."""
    return FunctionCallExpression("clip", [val, min_val, max_val])


def round(val, precision) -> FunctionCallExpression:
    """Rounds a numeric value to the specified number of decimal places."""
    return FunctionCallExpression("round", [val, precision])


def floor(val) -> FunctionCallExpression:
    """Computes the largest integer less than or equal to a value."""
    return FunctionCallExpression("floor", [val])


def ceil(val) -> FunctionCallExpression:
    """Computes the smallest integer greater than or equal to a value."""
    return FunctionCallExpression("ceil", [val])


def abs(val) -> FunctionCallExpression:
    """Computes the absolute value of a number."""
    return FunctionCallExpression("abs", [val])


def sqrt(val) -> FunctionCallExpression:
    """Computes the square root of a number."""
    return FunctionCallExpression("sqrt", [val])


def pow(base, exponent) -> FunctionCallExpression:
    """Raises base to the power of exponent."""
    return FunctionCallExpression("pow", [base, exponent])


def exp(val) -> FunctionCallExpression:
    """Computes e raised to the power of val."""
    return FunctionCallExpression("exp", [val])


def sin(val) -> FunctionCallExpression:
    """Computes the sine of val (radians)."""
    return FunctionCallExpression("sin", [val])


def cos(val) -> FunctionCallExpression:
    """Computes the cosine of val (radians)."""
    return FunctionCallExpression("cos", [val])


def tan(val) -> FunctionCallExpression:
    """Computes the tangent of val (radians)."""
    return FunctionCallExpression("tan", [val])


def asin(val) -> FunctionCallExpression:
    """Computes the arcsine of val, in radians."""
    return FunctionCallExpression("asin", [val])


def acos(val) -> FunctionCallExpression:
    """Computes the arccosine of val, in radians."""
    return FunctionCallExpression("acos", [val])


def atan(val) -> FunctionCallExpression:
    """Computes the arctangent of val, in radians."""
    return FunctionCallExpression("atan", [val])


def sinh(val) -> FunctionCallExpression:
    """Computes the hyperbolic sine of val."""
    return FunctionCallExpression("sinh", [val])


def cosh(val) -> FunctionCallExpression:
    """Computes the hyperbolic cosine of val."""
    return FunctionCallExpression("cosh", [val])


def tanh(val) -> FunctionCallExpression:
    """Computes the hyperbolic tangent of val."""
    return FunctionCallExpression("tanh", [val])


def factorial(val) -> FunctionCallExpression:
    """Computes the factorial of an integer value."""
    return FunctionCallExpression("factorial", [val])


def isnan(val) -> FunctionCallExpression:
    """Returns true if val is NaN."""
    return FunctionCallExpression("isnan", [val])


def isinf(val) -> FunctionCallExpression:
    """Returns true if val is positive or negative infinity."""
    return FunctionCallExpression("isinf", [val])


def log(val) -> FunctionCallExpression:
    """Computes the natural logarithm of val."""
    return FunctionCallExpression("log", [val])


def maximum(a, b) -> FunctionCallExpression:
    """Returns the larger of a and b."""
    return FunctionCallExpression("maximum", [a, b])


def minimum(a, b) -> FunctionCallExpression:
    """Returns the smaller of a and b."""
    return FunctionCallExpression("minimum", [a, b])


def modulo(a, b) -> FunctionCallExpression:
    """Computes the remainder of a divided by b."""
    return FunctionCallExpression("modulo", [a, b])


def coalesce(*args) -> FunctionCallExpression:
    """Returns the first non-NULL argument, or NULL if all are NULL.

    Use coalesce rather than the ``x | default`` idiom whenever the value being
    defaulted is itself a compound expression: ``(a * b) | 0`` compiles to a
    logical OR, because an arithmetic operand looks like a comparison to the
    compiler, while ``coalesce(a * b, 0)`` gives the default.
    """
    return FunctionCallExpression("coalesce", list(args))


def haversine(lat1, lon1, lat2, lon2) -> FunctionCallExpression:
    """Computes the great-circle distance in kilometers between two
    lat/lon points using the haversine formula."""
    return FunctionCallExpression("haversine", [lat1, lon1, lat2, lon2])


def isclose(a, b, tol=1e-09) -> FunctionCallExpression:
    """Returns true if a and b are within tol of each other."""
    return FunctionCallExpression("isclose", [a, b, tol])


def ln(val) -> FunctionCallExpression:
    """Computes the natural logarithm of val."""
    return FunctionCallExpression("ln", [val])


def log10(val) -> FunctionCallExpression:
    """Computes the base-10 logarithm of val.

    Example: ``select(log10(p.score).alias("lg")).to_df()``
    """
    return FunctionCallExpression("log10", [val])


def log2(val) -> FunctionCallExpression:
    """Computes the base-2 logarithm of val.

    Example: ``select(log2(p.score).alias("lg")).to_df()``
    """
    return FunctionCallExpression("log2", [val])


def radians(degrees) -> FunctionCallExpression:
    """Converts degrees to radians."""
    return FunctionCallExpression("radians", [degrees])


def degrees(radians) -> FunctionCallExpression:
    """Converts radians to degrees."""
    return FunctionCallExpression("degrees", [radians])


def pi() -> FunctionCallExpression:
    """Returns the value of pi."""
    return FunctionCallExpression("pi", [])


def sign(val) -> FunctionCallExpression:
    """Returns the sign of val (-1, 0, or 1)."""
    return FunctionCallExpression("sign", [val])


def acosh(val) -> FunctionCallExpression:
    """Computes the inverse hyperbolic cosine of val."""
    return FunctionCallExpression("acosh", [val])


def asinh(val) -> FunctionCallExpression:
    """Computes the inverse hyperbolic sine of val."""
    return FunctionCallExpression("asinh", [val])


def atanh(val) -> FunctionCallExpression:
    """Computes the inverse hyperbolic tangent of val."""
    return FunctionCallExpression("atanh", [val])


def random() -> FunctionCallExpression:
    """Returns a pseudo-random value in the range [0.0, 1.0)."""
    return FunctionCallExpression("random", [])


def cbrt(val) -> FunctionCallExpression:
    """Computes the cube root of val."""
    return FunctionCallExpression("cbrt", [val])


def cot(val) -> FunctionCallExpression:
    """Computes the cotangent of val."""
    return FunctionCallExpression("cot", [val])


def acot(val) -> Expression:
    """Computes the arccotangent of val, continuous over (0, pi)."""
    return pi() / 2 - atan(val)


def coth(val) -> Expression:
    """Computes the hyperbolic cotangent of val."""
    return 1 / tanh(val)


def acoth(val) -> FunctionCallExpression:
    """Computes the inverse hyperbolic cotangent of val, defined for |val| > 1."""
    return atanh(1 / val)


def gamma(val) -> FunctionCallExpression:
    """Computes the gamma function of val."""
    return FunctionCallExpression("gamma", [val])


def lgamma(val) -> FunctionCallExpression:
    """Computes the logarithm of the absolute value of the gamma function of val."""
    return FunctionCallExpression("lgamma", [val])


def urand() -> FunctionCallExpression:
    """Returns a uniformly distributed pseudo-random double precision value in [0.0, 1.0)."""
    return FunctionCallExpression("urand", [])


def bitwise_and(expr1, expr2) -> FunctionCallExpression:
    """Computes the bitwise AND (&) of two integers."""
    return FunctionCallExpression("bitwise_and", [expr1, expr2])


def bitwise_or(expr1, expr2) -> FunctionCallExpression:
    """Computes the bitwise OR (|) of two integers."""
    return FunctionCallExpression("bitwise_or", [expr1, expr2])


def bitwise_xor(expr1, expr2) -> FunctionCallExpression:
    """Computes the bitwise XOR (xor) of two integers."""
    return FunctionCallExpression("bitwise_xor", [expr1, expr2])


def bitwise_not(expr) -> FunctionCallExpression:
    """Computes the bitwise NOT (~) of an integer."""
    return FunctionCallExpression("bitwise_not", [expr])


def bitwise_shift_left(expr, shift) -> FunctionCallExpression:
    """Computes the bitwise left shift (<<) of an integer."""
    return FunctionCallExpression("bitwise_shift_left", [expr, shift])


def bitwise_shift_right(expr, shift) -> FunctionCallExpression:
    """Computes the bitwise right shift (>>) of an integer."""
    return FunctionCallExpression("bitwise_shift_right", [expr, shift])


def least(*args) -> FunctionCallExpression:
    """Computes the smallest value among the given arguments.

    Example: ``select(least(p.a, p.b).alias("smaller")).to_df()``
    """
    return FunctionCallExpression("least", list(args))


def greatest(*args) -> FunctionCallExpression:
    """Computes the largest value among the given arguments.

    Example: ``select(greatest(p.a, p.b).alias("larger")).to_df()``
    """
    return FunctionCallExpression("greatest", list(args))
