"""DuckDB's errors over values of clashing types, told in the terms of the query or rule that met them.

A value compared with, computed with or written into one of another type (``p.price > "x"``,
``p.made > 3``, ``p.name + 1``) fails in DuckDB with a conversion or binder error that quotes the
statement the package wrote and, for a function, every signature it has. The statement is the package's,
not the user's: these helpers drop it and say what to write instead. It imports nothing of the package.
"""

from __future__ import annotations

import re

__all__ = ["without_statement_text", "type_clash_hint"]

# The excerpt of the statement DuckDB quotes under its message ("LINE 1: ..." and its caret), and the
# signatures it lists for a function no argument types match.
_STATEMENT_EXCERPT = re.compile(r"\n+LINE \d+:.*?(?=\n\S|\Z)", re.S)
_CANDIDATES = re.compile(r"\n\s*Candidate functions:(?:\n\t[^\n]*)*")
# How DuckDB says that values of two types do not go together.
_TYPE_CLASHES = ("Conversion Error", "Cannot compare values of type", "No function matches the given name and "
                 "argument types", "an explicit cast is required", "Cannot mix values of type")

# A value of the right kind past the range of its type (a sum that outgrew a 64-bit integer): no clash of types.
_NOT_CLASHES = ("out of range", "Overflow in")


def without_statement_text(text):
    """``text`` without the excerpt of the statement DuckDB quotes and the function signatures it lists."""
    told = _CANDIDATES.sub("", str(text))
    told = _STATEMENT_EXCERPT.sub("", told)
    return told.rstrip()


def type_clash_hint(text, what="query"):
    """What to write instead when ``text``, an error met running a ``what`` ("query", "rule"), says that a
    value does not fit the type of what it is compared with, computed with or written into; None otherwise."""
    text = str(text)
    if not any(said in text for said in _TYPE_CLASHES) or any(said in text for said in _NOT_CLASHES):
        return None
    return ("A value in the " + what + " does not fit the type of what it is compared with, computed with or "
            "assigned to: compare a property with a value of its own type (a number for a Float or Integer "
            "property, a date for a Date property), or convert the value in the " + what + " as you mean it "
            "(numbers.cast(<value>, \"<type>\"), or numbers.try_cast(<value>, \"<type>\"), which gives None "
            "where it does not convert).")
