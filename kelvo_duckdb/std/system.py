"""System functions: the DuckDB version, the current schema, user and query.

Example: ``select(system_module.version().alias("duckdb")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def current_query() -> FunctionCallExpression:
    """Returns the SQL query string of the current executing query."""
    return FunctionCallExpression("current_query", [])


def current_schema() -> FunctionCallExpression:
    """Returns the name of the current database schema context."""
    return FunctionCallExpression("current_schema", [])


def current_user() -> FunctionCallExpression:
    """Returns the name of the current database session user."""
    return FunctionCallExpression("current_user", [])


def version() -> FunctionCallExpression:
    """Returns the version string of the underlying DuckDB engine."""
    return FunctionCallExpression("version", [])


def txid_current() -> FunctionCallExpression:
    """Returns the transaction ID of the current active transaction context."""
    return FunctionCallExpression("txid_current", [])
