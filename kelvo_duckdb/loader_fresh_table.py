"""Filling an empty concept table: the rows first, then its primary key.

Inside a transaction DuckDB keeps a primary key's index up to date row by
row and merges it into the table's index again at commit; adding the key
once the rows are written builds the index in one pass and costs about half
as much (more for a key of two columns). So the first bulk write of a
concept table, by a load that owns its transaction, may recreate the still
empty table without its key, insert, and add the key back before the load
writes anything else. The table's definition is DuckDB's own text of it,
less the key; the result is compared with the original definition, and any
refusal rolls back the transaction, the table's definition included.

Only a table of an in-memory database whose one constraint beyond NOT NULL
is that key, with no other index, comment, check or foreign key of DuckDB's
and no incremental view fed by its writes, is written this way. (A database
file is left alone: DuckDB cannot replay from its write-ahead log a key
added to a table with a generated column, so a crash before the next
checkpoint would leave a file that does not open.) A key added in the transaction that
wrote the rows is checked for repeats only at commit and for missing values
not at all, so the caller writes this way only rows whose keys it has found
present and distinct.
"""

from __future__ import annotations

from .sql_text import quote_identifier
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import weighted_bridges, reseeded_rules

__all__ = ["FreshTable", "MIN_ROWS", "fresh_table", "repays_rewrite"]

# The fewest rows for which a load rewrites the table: the rewrite's own statements (the catalog
# look-ups that allow it, the table dropped and made again, the key added and the definition
# compared) cost some 25-40 ms, which the faster key only repays from about 100k rows of a
# one-column key (measured by the same define() of a frame with and without the rewrite:
# 50k rows 160 against 115 ms, 200k rows 233 against 319 ms).
MIN_ROWS = 100_000

_DEFINITION = (
    "SELECT sql FROM duckdb_tables() WHERE table_name = ? AND database_name = current_database() "
    "AND schema_name = current_schema()"
)
# The table's definition and what rules the rewrite out: a database file, a temporary
# table, a comment, tags, an index or check of its own, and any catalog dependency.
_TABLE = (
    "SELECT t.sql, t.temporary OR t.comment IS NOT NULL OR cardinality(t.tags) > 0 OR t.index_count <> 1 "
    "OR t.check_constraint_count > 0 "
    "OR (SELECT NOT (path IS NULL OR path = '' OR path = ':memory:') FROM duckdb_databases() "
    "WHERE database_name = current_database()) "
    "OR EXISTS (SELECT 1 FROM duckdb_columns() AS c WHERE c.table_oid = t.table_oid AND c.comment IS NOT NULL) "
    "OR EXISTS (SELECT 1 FROM duckdb_dependencies() AS d WHERE d.objid = t.table_oid OR d.refobjid = t.table_oid) "
    "FROM duckdb_tables() AS t WHERE t.table_name = ? AND t.database_name = current_database() "
    "AND t.schema_name = current_schema()"
)
_CONSTRAINTS = (
    "SELECT constraint_type, constraint_text, table_name = ? FROM duckdb_constraints() "
    "WHERE database_name = current_database() AND schema_name = current_schema() "
    "AND (table_name = ? OR (constraint_type = 'FOREIGN KEY' AND lower(referenced_table) = lower(?)))"
)


def repays_rewrite(rows):
    """Whether a load of ``rows`` rows is large enough for the rewrite to repay its statements."""
    return rows >= MIN_ROWS


class FreshTable:
    """How to rewrite one empty table around a bulk insert (see ``fresh_table``)."""

    __slots__ = ("table_name", "definition", "keyless", "key")

    def __init__(self, table_name, definition, keyless, key):
        self.table_name = table_name
        self.definition = definition  # DuckDB's text of the table as it stands
        self.keyless = keyless  # the same text without the primary key
        self.key = key  # the primary key's constraint text, e.g. PRIMARY KEY(a, b)

    def fill(self, model, insert):
        """Recreate the table without its key, run ``insert()``, add the key; returns what insert() returned."""
        table_sql = quote_identifier(self.table_name)
        model.con.execute("DROP TABLE " + table_sql)
        model.con.execute(self.keyless)
        result = insert()
        model.con.execute("ALTER TABLE " + table_sql + " ADD " + self.key)
        now = first_row(model.con.execute(_DEFINITION, [self.table_name]))
        if now is None or now[0] != self.definition:
            raise RuntimeError(
                "a load rebuilt the primary key of " + table_sql + " but the table's definition came out "
                "different; nothing was written. Please report this."
            )
        return result


def fresh_table(model, table_name):
    """The ``FreshTable`` of an empty concept table that may be filled before its key is added, or None.

    The caller has checked that the table holds no rows and that the load
    owns its transaction.
    """
    views_for = getattr(getattr(model.con, "view_feed", None), "all_views_for", None)
    weighted = weighted_bridges(model)
    reseeded = reseeded_rules(model)
    key = str(table_name).lower()
    if key in weighted or key in reseeded or (views_for is not None and views_for(str(table_name))):
        return None
    row = first_row(model.con.execute(_TABLE, [table_name]))
    if row is None or row[1] is not False:
        return None
    definition = row[0]
    primary = None
    for kind, text, own in model.con.execute(_CONSTRAINTS, [table_name, table_name, table_name]).fetchall():
        if own and kind == "NOT NULL":
            continue
        if not own or kind != "PRIMARY KEY" or primary is not None:
            return None
        primary = text
    if primary is None or not definition or definition.count(", " + primary) != 1:
        return None
    return FreshTable(str(table_name), definition, definition.replace(", " + primary, "", 1), primary)
