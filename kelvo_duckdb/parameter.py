"""Named query parameters, written into compiled SQL as DuckDB's ``$name``."""

from __future__ import annotations

import re

from kelvo_duckdb.expression import BaseExpression

__all__ = ["Parameter"]

_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression):
    """A placeholder for a value supplied when the query runs.

    Example: ``q = where(p.age > Parameter("min_age")).select(p.name); q.to_df(params={"min_age": 30})``
    """

    def __init__(self, name):
        if not _VALID_PARAMETER_NAME.fullmatch(name):
            raise ValueError(
                f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or "
                "underscore and contain only letters, digits, and underscores, matching DuckDB's "
                "own named-parameter syntax ($name)."
            )
        self.name = name

    def __repr__(self):
        return "Parameter(" + self.name + ")"
