"""Writing the entity rows of a DataFrame or table source into a concept's table.

One collected row is a template that the database evaluates over every row
of the source. What a load keeps is fixed: a stored row is never replaced,
of several source rows with one key the first (in the frame's order) is
written, and a row whose key is missing is refused by the table.

A plain ``INSERT OR IGNORE`` gives that answer only for small frames (a
parallel insert lets any of the rows with one key win) and costs about
twice a plain insert. So, when the table has one key and the template
writes it from source columns, the rows are filtered first and inserted
with a plain ``INSERT``: a cheap check finds whether the source repeats a
key at all (then only the first row of each key is read), and rows whose
key is stored already are left out by one anti-join, run only when the
table holds rows. Every other shape keeps ``INSERT OR IGNORE``.

A look-up of another entity (``Customer.lookup(region=df.region, ...)``)
is a LEFT JOIN of the target's rows; the check before the first write
makes sure that every source row finds at most one. Source rows whose
look-up values find no row are refused. Inside a load's own transaction,
when every source row goes into an empty table by a plain insert, the
insert leaves out the rows whose look-up found nothing, and writing fewer
rows than the source has is the refusal (the load is rolled back);
otherwise those rows are looked for before the insert.
"""

from __future__ import annotations

import uuid

from .loader_helpers import quote_identifier
from .model_data import frame_scan

__all__ = ["SourceInsert"]

# The frame's row order, carried into the database while a repeated key is resolved.
_POSITION = "__sovra_position"


def table_columns(model, table_name):
    """{lower-case column name: DuckDB type} of a table of the current schema."""
    return {
        str(name).lower(): str(sql_type)
        for name, sql_type in model.con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ?"
            " AND database_name = current_database() AND schema_name = current_schema()",
            [table_name],
        ).fetchall()
    }


def single_key(model, table_name):
    """The lower-case columns of the table's one primary or unique key, or None."""
    from .loader_property import _unique_keys

    keys = _unique_keys(model, table_name)
    if not keys or len(keys) != 1 or not keys[0]:
        return None
    return keys[0]


class SourceInsert:
    """One INSERT of a concept's rows from a source, with its joins of look-up targets."""

    def __init__(self, table_sql, target_cols, select_exprs, joins, source_cols, deferred=None):
        self.table_sql = table_sql
        self.target_cols = target_cols
        self.select_exprs = select_exprs
        self.joins = joins
        # {lower-case target column: source column} of the cells read straight from the source.
        self.source_cols = source_cols
        # Look-ups whose rows matching nothing are still to be refused (``DeferredLookup``).
        self.deferred = list(deferred or ())

    def _refuse_unmatched(self):
        for lookup in self.deferred:
            lookup.refuse()

    def _sql(self, verb, source_sql, where=""):
        return (
            verb + self.table_sql + " (" + ", ".join(self.target_cols) + ") SELECT "
            + ", ".join(self.select_exprs) + " FROM " + source_sql + " AS __src" + "".join(self.joins)
            + where + ";"
        )

    def run(self, model, source_from, frame, key, types):
        """Write the rows; ``key`` and ``types`` describe the table (see ``single_key``)."""
        key_sources = [self.source_cols.get(column) for column in sorted(key or ())]
        if not key or None in key_sources or any(c not in types for c in key):
            self._refuse_unmatched()
            model.con.execute(self._sql("INSERT OR IGNORE INTO ", source_from))
            return
        key_exprs = [
            "CAST(__src." + quote_identifier(source) + " AS " + types[column] + ")"
            for column, source in zip(sorted(key), key_sources)
        ]
        repeated = _frame_repeats_key(model, source_from, frame, key_sources, [types[c] for c in sorted(key)])
        if repeated is None:
            repeated = model.con.execute(
                "SELECT 1 FROM " + source_from + " AS __src GROUP BY " + ", ".join(key_exprs)
                + " HAVING count(*) > 1 LIMIT 1"
            ).fetchone()
        source_sql = source_from
        view = None
        if repeated:
            self._refuse_unmatched()
            if frame is None or _POSITION in frame.columns:
                # A table keeps no order of its own to tell the first row.
                model.con.execute(self._sql("INSERT OR IGNORE INTO ", source_from))
                return
            view = "__sovra_first_rows_" + uuid.uuid4().hex
            model.con.register(view, frame_scan(_with_positions(frame)))
            source_sql = (
                "(SELECT * FROM " + view + " AS __src QUALIFY row_number() OVER (PARTITION BY "
                + ", ".join(key_exprs) + " ORDER BY __src." + _POSITION + ") = 1)"
            )
        where = ""
        stored = model.con.execute("SELECT 1 FROM " + self.table_sql + " LIMIT 1").fetchone()
        if stored and not repeated:
            self._refuse_unmatched()
        if stored:
            where = (
                " WHERE NOT EXISTS (SELECT 1 FROM " + self.table_sql + " AS __have WHERE "
                + " AND ".join(
                    "__have." + quote_identifier(column) + " = " + expr for column, expr in zip(sorted(key), key_exprs)
                )
                + ")"
            )
        if self.deferred and not stored and not repeated:
            self._insert_every_row(model, source_from, frame)
            return
        try:
            model.con.execute(self._sql("INSERT INTO ", source_sql, where))
        finally:
            if view is not None:
                model.con.unregister(view)

    def _insert_every_row(self, model, source_from, frame):
        """Insert every source row, refusing the load when a look-up matched nothing.

        The rows whose look-up matched nothing are left out; the insert then
        writes fewer rows than the source has, and those rows are looked for
        to be shown in the refusal (the load's transaction is rolled back).
        """
        where = " WHERE " + " AND ".join("(" + lookup.found_sql + ")" for lookup in self.deferred)
        written = model.con.execute(self._sql("INSERT INTO ", source_from, where)).fetchone()[0]
        if frame is not None:
            total = len(frame)
        else:
            total = model.con.execute("SELECT count(*) FROM " + source_from).fetchone()[0]
        if written == total:
            return
        self._refuse_unmatched()
        raise RuntimeError(
            "a load from " + source_from + " wrote " + str(written) + " of its " + str(total) + " rows, "
            "but every look-up found its row; nothing was written. Please report this."
        )


# Key types whose values pandas tells apart exactly as DuckDB does, once the
# frame's column already has the key's type.
_EXACT_KEY_TYPES = frozenset(
    ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "VARCHAR")
)


def _frame_repeats_key(model, source_from, frame, columns, key_types):
    """Whether the frame repeats a key, asked of pandas; None when only DuckDB can tell.

    pandas answers only where the frame's column reads as the key's own type
    (integers or text: then a value equals a key exactly when it is the same
    value), which spares DuckDB a parallel grouping of the whole frame.
    """
    if frame is None or any(t not in _EXACT_KEY_TYPES for t in key_types):
        return None
    read_as = {
        str(name): str(sql_type)
        for name, sql_type in model.con.execute(
            "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + source_from + ")"
        ).fetchall()
    }
    if any(read_as.get(str(c)) != t for c, t in zip(columns, key_types)):
        return None
    if len(columns) == 1:
        return not frame[columns[0]].is_unique
    return bool(frame.duplicated(subset=list(columns)).any())


def _with_positions(frame):
    """The frame with its row positions as one more column (no copy of the frame's data)."""
    import numpy as np

    positioned = frame.copy(deep=False)
    positioned[_POSITION] = np.arange(len(frame), dtype=np.int64)
    return positioned
