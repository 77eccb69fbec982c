"""Rows of a query's frame and of hand-written SQL, in one comparable form."""

import math


def norm_value(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, float):
        return round(value, 9)
    if str(value) == "<NA>":
        return None
    return value


def rows(df):
    """The frame's rows as sorted tuples: NaN, NA and None are one missing value, floats rounded."""
    return sorted((tuple(norm_value(v) for v in r) for r in df.itertuples(index=False)), key=repr)
