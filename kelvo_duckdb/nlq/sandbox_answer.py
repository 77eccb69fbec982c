"""A run's answer on its way back: refused past the answer's caps before it is converted, then converted
to plain data (None, booleans, numbers, text, lists and dicts of those).
"""

from __future__ import annotations

from json.encoder import encode_basestring_ascii as _json_escaped

from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.query import Query
from kelvo_duckdb.nlq.sandbox_validate import SandboxExecutionError
from kelvo_duckdb.nlq.sandbox_guards import _rows_bytes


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
