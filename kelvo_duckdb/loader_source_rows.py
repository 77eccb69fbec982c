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
table holds rows. Every other shape keeps ``INSERT OR IGNORE``. The first
rows of an empty table, in a load that owns its transaction, go in before
the table's primary key is built (``loader_fresh_table``), once their keys
are known to be present and distinct and when they are enough to repay it.

A frame given to ``model.data()`` is read from the table data() copied it
into (its rows as they were then, in its order, without converting the
frame again); the pandas checks still read the frame itself, so a frame
changed after data() in a way that hides a repeated key is refused by the
table's key.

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

import duckdb

from .loader_conversions import refuse_lossy_conversions
from .loader_fresh_table import fresh_table, repays_rewrite
from .loader_helpers import (_frame_view_name, _qualified_name, _table_read, _unique_keys,
                             quote_identifier)
from .model_data import frame_scan, stored_frame
from kelvo_duckdb.statement_results import first_row

__all__ = ["SourceInsert", "LoadSource", "load_source"]

# The frame's row order, carried into the database while a repeated key is resolved.
_POSITION = "__sovra_position"


_COLUMN_TYPES_HERE = (
    "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ?"
    " AND database_name = current_database() AND schema_name = current_schema()"
)
_TABLE_HERE = (
    "SELECT 1 FROM duckdb_tables() WHERE table_name = ? AND schema_name = current_schema() "
    "AND database_name = current_database()"
)


def table_columns(model, table_name):
    """{lower-case column name: DuckDB type} of a table of the current schema."""
    return {
        str(name).lower(): str(sql_type)
        for name, sql_type in _table_read(model, table_name, _COLUMN_TYPES_HERE)
    }


def single_key(model, table_name):
    """The lower-case columns of the table's one primary or unique key, in name order, or None.

    In name order so that every statement written from it reads the same in every process."""
    keys = _unique_keys(model, table_name)
    if not keys or len(keys) != 1 or not keys[0]:
        return None
    return sorted(keys[0])


class LoadSource:
    """Where a load reads a source's rows.

    ``sql`` is the FROM item; ``frame`` the DataFrame pandas may be asked
    about (None for a table); ``rows`` the number of rows when known;
    ``stored`` whether ``sql`` is the table data() copied ``frame`` into,
    whose row ids follow the frame's order.
    """

    __slots__ = ("sql", "frame", "rows", "stored")

    def __init__(self, sql, frame=None, rows=None, stored=False):
        self.sql = sql
        self.frame = frame
        self.rows = rows
        self.stored = stored


def load_source(model, wrapper, table_wrapper_class):
    """The ``LoadSource`` of a table wrapper or a frame wrapper.

    A frame wrapper made by data() is read from its stored table; any other
    frame is registered (through Arrow where that reads the same).
    """
    if isinstance(wrapper, table_wrapper_class):
        return LoadSource(_qualified_name(wrapper.name))
    frame = wrapper.df
    stored = stored_frame(wrapper)
    if stored is not None and stored.ordered and _table_exists(model, stored.table):
        return LoadSource(quote_identifier(stored.table), frame, stored.rows, stored=True)
    view = _frame_view_name(frame)
    model.con.register(view, frame_scan(frame))
    return LoadSource(view, frame, len(frame))


def _table_exists(model, name):
    """Whether the table data() stored is still there (a caller may drop it once queries are done)."""
    return bool(_table_read(model, name, _TABLE_HERE))


class SourceInsert:
    """One INSERT of a concept's rows from a source, with its joins of look-up targets."""

    def __init__(self, table_sql, target_cols, select_exprs, joins, source_cols, deferred=None, call="model.define(...)"):
        self.table_sql = table_sql
        self.call = call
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

    def run(self, model, source, key, types):
        """Write the rows of ``source`` (a ``LoadSource``); ``key`` and ``types`` describe the table.

        See ``single_key`` and ``table_columns``.
        """
        source_from = source.sql
        frame = source.frame
        refuse_lossy_conversions(
            model, self.call, source_from,
            [(column, types.get(column), name) for column, name in self.source_cols.items()])
        key_sources = [self.source_cols.get(column) for column in sorted(key or ())]
        if not key or None in key_sources or any(c not in types for c in key):
            self._refuse_unmatched()
            model.con.execute(self._sql("INSERT OR IGNORE INTO ", source_from))
            return
        key_exprs = [
            "CAST(__src." + quote_identifier(name) + " AS " + types[column] + ")"
            for column, name in zip(sorted(key), key_sources)
        ]
        stored = first_row(model.con.execute("SELECT 1 FROM " + self.table_sql + " LIMIT 1"))
        fresh = None if stored else self._fresh_table(model, source, key_sources)
        repeated = None
        asked_pandas = False
        if fresh is None or not source.stored:
            repeated = _frame_repeats_key(model, source_from, frame, key_sources, [types[c] for c in sorted(key)])
            asked_pandas = repeated is not None
        if repeated is None:
            repeated = first_row(model.con.execute(
                "SELECT 1 FROM " + source_from + " AS __src GROUP BY " + ", ".join(key_exprs)
                + " HAVING count(*) > 1 LIMIT 1"
            ))
            if repeated and fresh is not None and source.stored:
                # The stored rows repeat a key: the frame's own answer tells a repeat it
                # holds (the first row wins) from one made by changing it after data().
                in_frame = _frame_repeats_key(model, source_from, frame, key_sources, [types[c] for c in sorted(key)])
                if in_frame is False:
                    raise self._changed_frame()
        source_sql = source_from
        view = None
        if repeated:
            self._refuse_unmatched()
            if source.stored:
                order = "__src.rowid"
            elif frame is None or _POSITION in frame.columns:
                # A table keeps no order of its own to tell the first row.
                model.con.execute(self._sql("INSERT OR IGNORE INTO ", source_from))
                return
            else:
                view = "__sovra_first_rows_" + uuid.uuid4().hex
                model.con.register(view, frame_scan(_with_positions(frame)))
                source_from = view
                order = "__src." + _POSITION
            source_sql = (
                "(SELECT * FROM " + source_from + " AS __src QUALIFY row_number() OVER (PARTITION BY "
                + ", ".join(key_exprs) + " ORDER BY " + order + ") = 1)"
            )
        where = ""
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

        every_row = bool(self.deferred) and not stored and not repeated
        if every_row:
            # Look-ups read without a join are checked before anything is written.
            for lookup in self.deferred:
                if lookup.found_sql is None:
                    lookup.refuse()

        def insert():
            if every_row:
                self._insert_every_row(model, source)
            else:
                model.con.execute(self._sql("INSERT INTO ", source_sql, where))

        try:
            if fresh is not None:
                fresh.fill(model, insert)
            else:
                insert()
        except duckdb.ConstraintException as exc:
            if source.stored and asked_pandas and not repeated and "duplicate key" in str(exc).lower():
                raise self._changed_frame() from exc
            raise
        finally:
            if view is not None:
                model.con.unregister(view)

    def _changed_frame(self):
        return ValueError(
            self.call + " reads the rows model.data() stored of its DataFrame, and they repeat a key "
            "of " + self.table_sql + " that the DataFrame itself no longer repeats: the frame was "
            "changed after model.data(). Nothing was written. Call model.data() again with the "
            "changed frame and define from what it returns."
        )

    def _fresh_table(self, model, source, key_sources):
        """The ``FreshTable`` plan for this insert into the empty table, or None.

        Only inside the load's own transaction, only for a source of enough rows
        to repay the rewrite (a source whose size is not known is taken as one),
        and only when no source row has a missing key value (the key added after
        the rows would not refuse it).
        """
        if not model.state.load_owns_transaction:
            return None
        if source.rows is not None and not repays_rewrite(source.rows):
            return None
        missing = " OR ".join("__src." + quote_identifier(name) + " IS NULL" for name in key_sources)
        if first_row(model.con.execute("SELECT 1 FROM " + source.sql + " AS __src WHERE " + missing + " LIMIT 1")):
            return None
        return fresh_table(model, self.table_sql[1:-1].replace('""', '"'))

    def _insert_every_row(self, model, source):
        """Insert every source row, refusing the load when a look-up matched nothing.

        The rows whose look-up matched nothing are left out; the insert then
        writes fewer rows than the source has, and those rows are looked for
        to be shown in the refusal (the load's transaction is rolled back).
        """
        source_from = source.sql
        joined = [lookup for lookup in self.deferred if lookup.found_sql is not None]
        if not joined:
            # Every look-up was checked before the insert.
            model.con.execute(self._sql("INSERT INTO ", source_from))
            return
        where = " WHERE " + " AND ".join("(" + lookup.found_sql + ")" for lookup in joined)
        written = first_row(model.con.execute(self._sql("INSERT INTO ", source_from, where)))[0]
        total = source.rows
        if total is None:
            total = first_row(model.con.execute("SELECT count(*) FROM " + source_from))[0]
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
        return not _is_unique(frame[columns[0]])
    # No two rows share a key when they share no value of one of its columns: asked of
    # the integer columns first, that answer is cheaper than comparing whole keys.
    for column in columns:
        if frame[column].dtype.kind in "iu" and _is_unique(frame[column]):
            return False
    return bool(frame.duplicated(subset=list(columns)).any())


def _is_unique(series):
    """Whether a column repeats no value.

    A strictly increasing integer column (the usual numbered key) is told in
    one vectorised pass; pandas' hash check of a large column holds the
    interpreter for a second or more, during which Ctrl-C waits.
    """
    if series.dtype.kind in "iu" and len(series) > 1:
        import numpy as np

        values = series.to_numpy()
        if bool(np.all(values[1:] > values[:-1])):
            return True
    return series.is_unique


def _with_positions(frame):
    """The frame with its row positions as one more column (no copy of the frame's data)."""
    import numpy as np

    positioned = frame.copy(deep=False)
    positioned[_POSITION] = np.arange(len(frame), dtype=np.int64)
    return positioned
