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


def plain_value(value):
    """A value as plain Python: NaN, NA and None one missing value (None), a whole float an int (a total read
    back as a float where it is whole)."""
    value = value.item() if hasattr(value, "item") else value
    if value is None or (isinstance(value, float) and math.isnan(value)) or value.__class__.__name__ == "NAType":
        return None
    return int(value) if isinstance(value, float) and value.is_integer() else value


def plain_rows(rows):
    """Rows (tuples, or a frame's itertuples) of plain values (``plain_value``), sorted."""
    return sorted((tuple(plain_value(v) for v in row) for row in rows), key=repr)


def ordered_rows(frame):
    """The rows of a frame, in its order, each a tuple, NaN read as None."""
    return [tuple(row) for row in frame.astype(object).where(frame.notna(), None).itertuples(index=False)]
