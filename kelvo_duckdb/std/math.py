"""Numeric functions: rounding, clipping, powers, logarithms, trigonometry.

Example: ``select(p.name, math.round(p.score / 3, 2).alias("third"), math.clip(p.age, 18, 65).alias("working_age")).to_df()``
"""

from kelvo_duckdb.relationship import FunctionCallExpression


def clip(val, min_val, max_val):
    """Clips a value to lie within a specified range [min_val, max_val]."""
    return FunctionCallExpression("clip", [val, min_val, max_val])


def round(val, precision):
    """Rounds a numeric value to the specified number of decimal places."""
    return FunctionCallExpression("round", [val, precision])


def floor(val):
    """Computes the largest integer less than or equal to a value."""
    return FunctionCallExpression("floor", [val])


def ceil(val):
    """Computes the smallest integer greater than or equal to a value."""
    return FunctionCallExpression("ceil", [val])


def abs(val):
    """Computes the absolute value of a number."""
    return FunctionCallExpression("abs", [val])


def sqrt(val):
    """Computes the square root of a number."""
    return FunctionCallExpression("sqrt", [val])


def pow(base, exponent):
    """Raises base to the power of exponent."""
    return FunctionCallExpression("pow", [base, exponent])


def exp(val):
    """Computes e raised to the power of val."""
    return FunctionCallExpression("exp", [val])


def sin(val):
    """Computes the sine of val (radians)."""
    return FunctionCallExpression("sin", [val])


def cos(val):
    """Computes the cosine of val (radians)."""
    return FunctionCallExpression("cos", [val])


def tan(val):
    """Computes the tangent of val (radians)."""
    return FunctionCallExpression("tan", [val])


def asin(val):
    """Computes the arcsine of val, in radians."""
    return FunctionCallExpression("asin", [val])


def acos(val):
    """Computes the arccosine of val, in radians."""
    return FunctionCallExpression("acos", [val])


def atan(val):
    """Computes the arctangent of val, in radians."""
    return FunctionCallExpression("atan", [val])


def sinh(val):
    """Computes the hyperbolic sine of val."""
    return FunctionCallExpression("sinh", [val])


def cosh(val):
    """Computes the hyperbolic cosine of val."""
    return FunctionCallExpression("cosh", [val])


def tanh(val):
    """Computes the hyperbolic tangent of val."""
    return FunctionCallExpression("tanh", [val])


def factorial(val):
    """Computes the factorial of an integer value."""
    return FunctionCallExpression("factorial", [val])


def isnan(val):
    """Returns true if val is NaN."""
    return FunctionCallExpression("isnan", [val])


def isinf(val):
    """Returns true if val is positive or negative infinity."""
    return FunctionCallExpression("isinf", [val])


def log(val):
    """Computes the natural logarithm of val."""
    return FunctionCallExpression("log", [val])


def maximum(a, b):
    """Returns the larger of a and b."""
    return FunctionCallExpression("maximum", [a, b])


def minimum(a, b):
    """Returns the smaller of a and b."""
    return FunctionCallExpression("minimum", [a, b])


def modulo(a, b):
    """Computes the remainder of a divided by b."""
    return FunctionCallExpression("modulo", [a, b])


def coalesce(*args):
    """Returns the first non-NULL argument, or NULL if all are NULL.

    Use coalesce rather than the ``x | default`` idiom whenever the value being
    defaulted is itself a compound expression: ``(a * b) | 0`` compiles to a
    logical OR, because an arithmetic operand looks like a comparison to the
    compiler, while ``coalesce(a * b, 0)`` gives the default.
    """
    return FunctionCallExpression("coalesce", list(args))


def haversine(lat1, lon1, lat2, lon2):
    """Computes the great-circle distance in kilometers between two
    lat/lon points using the haversine formula."""
    return FunctionCallExpression("haversine", [lat1, lon1, lat2, lon2])


def isclose(a, b, tol=1e-09):
    """Returns true if a and b are within tol of each other."""
    return FunctionCallExpression("isclose", [a, b, tol])


def ln(val):
    """Computes the natural logarithm of val."""
    return FunctionCallExpression("ln", [val])


def log10(val):
    """Computes the base-10 logarithm of val.

    Example: ``select(log10(p.score).alias("lg")).to_df()``
    """
    return FunctionCallExpression("log10", [val])


def log2(val):
    """Computes the base-2 logarithm of val.

    Example: ``select(log2(p.score).alias("lg")).to_df()``
    """
    return FunctionCallExpression("log2", [val])


def radians(degrees):
    """Converts degrees to radians."""
    return FunctionCallExpression("radians", [degrees])


def degrees(radians):
    """Converts radians to degrees."""
    return FunctionCallExpression("degrees", [radians])


def pi():
    """Returns the value of pi."""
    return FunctionCallExpression("pi", [])


def sign(val):
    """Returns the sign of val (-1, 0, or 1)."""
    return FunctionCallExpression("sign", [val])


def acosh(val):
    """Computes the inverse hyperbolic cosine of val."""
    return FunctionCallExpression("acosh", [val])


def asinh(val):
    """Computes the inverse hyperbolic sine of val."""
    return FunctionCallExpression("asinh", [val])


def atanh(val):
    """Computes the inverse hyperbolic tangent of val."""
    return FunctionCallExpression("atanh", [val])


def random():
    """Returns a pseudo-random value in the range [0.0, 1.0)."""
    return FunctionCallExpression("random", [])


def cbrt(val):
    """Computes the cube root of val."""
    return FunctionCallExpression("cbrt", [val])


def cot(val):
    """Computes the cotangent of val."""
    return FunctionCallExpression("cot", [val])


def acot(val):
    """Computes the arccotangent of val, continuous over (0, pi)."""
    return pi() / 2 - atan(val)


def coth(val):
    """Computes the hyperbolic cotangent of val."""
    return 1 / tanh(val)


def acoth(val):
    """Computes the inverse hyperbolic cotangent of val, defined for |val| > 1."""
    return atanh(1 / val)


def gamma(val):
    """Computes the gamma function of val."""
    return FunctionCallExpression("gamma", [val])


def lgamma(val):
    """Computes the logarithm of the absolute value of the gamma function of val."""
    return FunctionCallExpression("lgamma", [val])


def urand():
    """Returns a uniformly distributed pseudo-random double precision value in [0.0, 1.0)."""
    return FunctionCallExpression("urand", [])


def bitwise_and(expr1, expr2):
    """Computes the bitwise AND (&) of two integers."""
    return FunctionCallExpression("bitwise_and", [expr1, expr2])


def bitwise_or(expr1, expr2):
    """Computes the bitwise OR (|) of two integers."""
    return FunctionCallExpression("bitwise_or", [expr1, expr2])


def bitwise_xor(expr1, expr2):
    """Computes the bitwise XOR (xor) of two integers."""
    return FunctionCallExpression("bitwise_xor", [expr1, expr2])


def bitwise_not(expr):
    """Computes the bitwise NOT (~) of an integer."""
    return FunctionCallExpression("bitwise_not", [expr])


def bitwise_shift_left(expr, shift):
    """Computes the bitwise left shift (<<) of an integer."""
    return FunctionCallExpression("bitwise_shift_left", [expr, shift])


def bitwise_shift_right(expr, shift):
    """Computes the bitwise right shift (>>) of an integer."""
    return FunctionCallExpression("bitwise_shift_right", [expr, shift])


def least(*args):
    """Computes the smallest value among the given arguments.

    Example: ``select(least(p.a, p.b).alias("smaller")).to_df()``
    """
    return FunctionCallExpression("least", list(args))


def greatest(*args):
    """Computes the largest value among the given arguments.

    Example: ``select(greatest(p.a, p.b).alias("larger")).to_df()``
    """
    return FunctionCallExpression("greatest", list(args))
