"""The data version's reads of the database, and the base they are compared with.

When the chain of transaction numbers does not follow, the database is read in one transaction of its own
(``_read_database``: one number, one snapshot): the tables' and views' definitions, table by table, and per
table the row count and the sum of the rows' hashes (``row_hash_sql``; ``contents_sql`` is the same count
for one table, which a writer runs to report what it left). The last such read, brought up to date for the
package's own writes, is the base of the next comparison; what the package's own changes went past is marked
in it (``_SCHEMA_PASSED``, ``_SchemaPast``, ``_ROWS_PASSED``), so the next read counts it as changed. What a
read can and cannot see is stated in data_version.py.
"""

import re

import duckdb

from kelvo_duckdb.data_version_probes import _COMMITS_UNNUMBERED, _COUNT_SQL, _LIVE_SQL, _PROBE
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import roll_back_through_interrupts

# The schema text of a base that a statement of the package's own changed past (see
# ``DataVersion.own_schema_change``): equal to no text a read finds, so the next read counts the tables and
# views themselves as changed.
_SCHEMA_PASSED = object()
# The rows of a table in a base that a caller's statement of known number wrote past (see
# ``DataVersion.own_statement``): equal to no contents a read finds, so the next read counts the table
# as changed, whatever it then holds (a write of someone else's that undid this one included).
_ROWS_PASSED = object()


class _SchemaPast:
    """The schema of a base that a caller's statement of known number changed the definitions of some
    tables past (see ``DataVersion.own_statement``): ``schema`` is what the read found, and ``names``
    (lower-case) are the tables whose definitions are no longer known. The next read compares every other
    table's and view's definitions as ever; those tables alone count as changed by a schema change."""

    __slots__ = ("schema", "names")

    def __init__(self, schema, names):
        self.schema = schema
        self.names = frozenset(names)


def _past_of(earlier, schema):
    """The schema a base read afresh as ``schema`` keeps of ``earlier``'s passes: a whole pass stays one,
    and the tables a per-table pass names stay unknown (the read cannot tell the package's own change of
    them from someone else's)."""
    if earlier is None:
        return schema
    if earlier[0] is _SCHEMA_PASSED:
        return _SCHEMA_PASSED
    if isinstance(earlier[0], _SchemaPast):
        return _SchemaPast(schema, earlier[0].names)
    return schema


def _remade(base, schema):
    """The lower-cased names of the tables whose definitions differ between a base's schema and a read's
    ``schema`` (the tables' definitions, then the views'), those a per-table pass of the base names
    among them (see ``_SchemaPast``); None when the change is not confined to tables: a view's definition
    changed, or either cannot be compared table by table."""
    passed = frozenset()
    if isinstance(base, _SchemaPast):
        base, passed = base.schema, base.names
    if schema is None or base is None or base is _SCHEMA_PASSED:
        return None
    if base == schema:
        return frozenset(passed)
    if base[1] != schema[1]:
        return None
    before = {entry[:2]: entry[2] for entry in base[0]}
    now = {entry[:2]: entry[2] for entry in schema[0]}
    return frozenset(key[1].lower() for key in set(before) | set(now) if before.get(key) != now.get(key)) | passed


def _own_definitions(earlier, schema, owned):
    """The schema a base takes once a write of the package's own to the tables ``owned`` (lower-case
    names) is read back as ``schema``: those tables' definitions, and those of the extension's own
    ``sovra_*`` tables, as ``schema`` holds them; every other table's (there or not) and the views' as
    ``earlier`` held them. A change of them that the read finds is someone else's, made while the write
    ran: the next read counts it, whatever the tables' rows then hold (columns swapped by their names
    leave every row's hash as it was). A pass of ``earlier`` stays one (see ``_past_of``)."""
    if earlier is None or earlier is _SCHEMA_PASSED or schema is None:
        return _past_of(earlier, schema)
    names = None
    if isinstance(earlier, _SchemaPast):
        earlier, names = earlier.schema, earlier.names
    before = {entry[:2]: entry for entry in earlier[0]}
    now = {entry[:2]: entry for entry in schema[0]}
    kept = []
    for key in set(before) | set(now):
        name = key[1].lower()
        source = now if name in owned or name.startswith("sovra_") else before
        if key in source:
            kept.append(source[key])
    merged = (tuple(sorted(kept, key=lambda entry: (entry[0], entry[1]))), earlier[1])
    return merged if names is None else _SchemaPast(merged, names)


def _schema_passed(schema, names):
    """The schema of a base once a statement of the package's own changed the definitions of ``names``."""
    if schema is _SCHEMA_PASSED:
        return schema
    if isinstance(schema, _SchemaPast):
        return _SchemaPast(schema.schema, schema.names | frozenset(names))
    return _SchemaPast(schema, names)


# The definitions of every table and view of the current database: each table's CREATE statement as DuckDB
# prints it from its catalog entry (its columns in order, their types, defaults and constraints), then each
# view's. Printing reads only the database's own entries: listing columns through ``duckdb_columns()``
# binds every view of the system catalogs, and printing every view's text prints theirs too, which cost
# most of a read of a small database. So the views' texts are printed only when the read counts views.
_VIEW_TEXT_SQL = (
    "coalesce((SELECT string_agg(schema_name || '.' || view_name || ':' || sql, ','"
    " ORDER BY schema_name, view_name) FROM duckdb_views()"
    " WHERE database_name = current_database() AND NOT internal), '')"
)
_VIEW_COUNT_SQL = "(SELECT count(*) FROM duckdb_views() WHERE database_name = current_database() AND NOT internal)"
# The tables' definitions (temporary tables' too), one row per table: the read puts the text and the list of
# the database's own tables (the ones it counts the rows of) together itself, in order. Aggregating them in
# the statement (ordered string_agg and list) cost DuckDB 2 about as much again as listing the rows.
_CATALOG_SQL = (
    "SELECT schema_name, table_name, sql, temporary FROM duckdb_tables()"
    " WHERE database_name = current_database() AND NOT internal"
)

# The database's tables with their definitions, as ``contents`` compares them.
_TABLE_DEFINITIONS_SQL = (
    "SELECT schema_name, table_name, sql FROM duckdb_tables()"
    " WHERE database_name = current_database() AND NOT temporary AND NOT internal"
    " ORDER BY schema_name, table_name"
)
_INDEX_DEFINITIONS_SQL = (
    "SELECT schema_name, table_name, sql FROM duckdb_indexes()"
    " WHERE database_name = current_database() ORDER BY schema_name, table_name, index_name"
)
_ROW = '"__kelvo_row"'
# A row's hash, as every count of a table's contents sums it, is the hash of its stored columns: a generated
# column is made from them, so it changes only when they (or the table's definition, which the schema text
# holds) do, and making it anew for every row (a composite key's text) cost most of a read of such a table.
# Where no column is generated that is the hash of the whole row. DuckDB 1.x does not say which columns
# are generated: there every column is hashed.
_GENERATED_LISTED = int(duckdb.__version__.split(".")[0]) >= 2
_GENERATED_MARK = "GENERATED ALWAYS AS"
_STORED_SQL = (
    "SELECT schema_name, table_name, list(column_name ORDER BY column_index) FILTER (WHERE NOT is_generated)"
    " FROM duckdb_columns() WHERE database_name = current_database() AND NOT internal"
    " GROUP BY schema_name, table_name HAVING bool_or(is_generated)"
)
# The tables ``data()`` copies a frame into: written once, when the frame is stored, and never again.
_FRAME_TABLE = re.compile(r"(?:temp_)?df_\d+")


def _quote(name):
    return '"' + str(name).replace('"', '""') + '"'


def row_hash_sql(stored=None, row=_ROW):
    """The hash of a row as the data version sums it: ``row`` names the row (a table's alias), ``stored``
    its table's stored columns when some of its columns are generated (None: every column is stored)."""
    if stored is None:
        return "hash(" + row + ")"
    return "hash(struct_pack(" + ", ".join(_quote(c) + " := " + row + "." + _quote(c) for c in stored) + "))"


def stored_columns(con, table_text):
    """{(schema, table): its stored columns} of the tables of ``con``'s current database that have a
    generated column; ``table_text``, their definitions as the database prints them (when none of them
    holds a generated column, nothing is asked)."""
    if not _GENERATED_LISTED or _GENERATED_MARK not in (table_text or "").upper():
        return {}
    return {(schema, table): list(columns) for schema, table, columns in con.execute(_STORED_SQL).fetchall()
            if columns}


def contents_sql(table, stored=None):
    """A statement that reads ``table`` (a name the connection resolves) as the data version compares it:
    one row, its row count and sum of row hashes (``"count:sum"``; ``stored``: see ``row_hash_sql``). A
    writer runs it inside its own transaction just before it commits, to report what it left in the table
    (see ``absorb``)."""
    return ("SELECT CAST(count(*) AS VARCHAR) || ':' || coalesce(CAST(sum(" + row_hash_sql(stored)
            + ") AS VARCHAR), '') FROM " + _quote(table) + " AS " + _ROW)


def _read_database(con, database=None, owners=(), open_ids=(), later=None):
    """(transaction number, schema text, {(schema, table): "count:sum"}, connections, stored columns) read
    in one transaction; the schema text is None when it cannot be read whole (every table then counts as
    changed). Where commits take no number, connections is (the reading connection's id, the ids of the
    database's open connections, how many are open, the ids ``owners`` name; see ``_live`` for
    ``open_ids``); None otherwise. The stored
    columns are those the sums hashed (see ``stored_columns``). ``later``: lower-case names of tables whose
    rows are not hashed: their entries are ``_ROWS_PASSED``.

    The transaction asks its number first and ends with ROLLBACK, so it takes exactly that one number, and
    its statements all read one snapshot: the catalog's and the tables' rows as they stood at that
    number. The catalog functions and the tables' scans are separate statements: on DuckDB 2 one
    statement of both costs several times what the two cost apart. An interrupt raised by any of them
    propagates once the transaction has ended."""
    failed = None, None, {}, ((None, None, None, ()) if _COMMITS_UNNUMBERED else None), {}
    for _attempt in range(2):
        try:
            con.execute("BEGIN TRANSACTION")
        except BaseException as exc:
            if is_interrupt_error(exc) or not isinstance(exc, Exception):
                # The signal may have come once the transaction began: it does not outlive the read.
                _roll_back(con, raised=())
                raise
            # A transaction left open (or aborted) on the cursor: ended, and the read begins again.
            if not _roll_back(con):
                return failed
            continue
        try:
            read = _read_in_transaction(con, database, owners, open_ids, later)
        except BaseException as exc:
            _roll_back(con, raised=())
            if is_interrupt_error(exc) or not isinstance(exc, Exception):
                raise
            # Rows that cannot be hashed, or a database the cursor can no longer read.
            return failed
        if not _roll_back(con):
            return failed
        return read
    return failed


def _read_in_transaction(con, database, owners, open_ids=(), later=None):
    """The statements of ``_read_database``, inside its transaction. ``open_ids``: ids of connections of
    the package's own that are open while it reads (see ``_live``); ``later``: see ``_read_database``."""
    parts = [_PROBE[len("SELECT "):], _VIEW_COUNT_SQL]
    if _COMMITS_UNNUMBERED:
        # Counted inside the read's transaction: a connection that opens later begins every
        # transaction after the read's number, so the next probe finds its number.
        parts += ["current_connection_id()", _COUNT_SQL] + [name + "()" for name in owners]
    row = con.execute("SELECT " + ", ".join(parts)).fetchall()[0]
    number, views = row[0], row[1]
    # The same snapshot as the number: both statements are the read's transaction's.
    entries = sorted(con.execute(_CATALOG_SQL).fetchall(), key=lambda entry: (entry[0], entry[1]))
    table_text = ",".join(schema + "." + table + ":" + (sql or "") for schema, table, sql, _temporary in entries)
    listed = [(schema, table) for schema, table, _sql, temporary in entries if not temporary]
    # The views' texts only when there are views: printing them costs most of a small database's read.
    view_text = con.execute("SELECT " + _VIEW_TEXT_SQL).fetchall()[0][0] if views else ""
    live = None
    if _COMMITS_UNNUMBERED:
        live = _live(con, row[2], row[3], row[4:], open_ids)
    tables = [(schema, table) for schema, table in listed if not _FRAME_TABLE.fullmatch(table)]
    stored = stored_columns(con, table_text)
    # The definitions table by table, so that a base can leave out those of the tables the package's own
    # statements made or dropped (see ``_SchemaPast``); compared whole, as one text would be.
    definitions = tuple((schema, table, sql or "") for schema, table, sql, _temporary in entries)
    passed = {key for key in tables if key[1].lower() in later} if later else ()
    sums = _table_sums(con, [key for key in tables if key not in passed], database, stored)
    sums.update((key, _ROWS_PASSED) for key in passed)
    return number, (definitions, view_text), sums, live, stored


def _live(con, reader, count, owners, open_ids):
    """(the reading connection's id, the ids of the database's open connections, how many are open, the ids
    ``owners`` named) as a read found them. When ``count`` open connections are exactly the reader, the
    extensions' own and ``open_ids`` (connections of the package's own known to be open), no other
    connection is open and the list is not asked (listing them costs as much as the rest of a small
    database's catalog); otherwise it is listed in the read's transaction, with the count again (the two
    must agree, or a connection the list leaves out may be anyone's)."""
    known = {int(found) for found in (reader, *owners, *open_ids) if found is not None}
    if reader is not None and count is not None and count == len(known):
        return reader, sorted(known), count, owners
    listed, count = con.execute("SELECT " + _LIVE_SQL).fetchall()[0]
    return reader, listed, count, owners


def _table_sums(con, tables, database=None, stored=None):
    """{(schema, table): "count:sum"} of ``tables`` (pairs of names) read by one statement on ``con``;
    ``stored``: see ``stored_columns``.

    One row per table, its place in the list first: DuckDB 2 plans a SELECT of one scalar subquery per
    table several times slower than the same scans put together with UNION ALL. The count and the sum come
    back as numbers and are written out here as ``contents_sql``'s text writes them (DuckDB's casts of
    the two integers, nothing after the colon for an empty table): the casts and the concatenation cost
    DuckDB 2 about a third of the statement."""
    if not tables:
        return {}
    stored = stored or {}
    counted = con.execute(" UNION ALL ".join(_table_row(at, s, t, database, stored.get((s, t)))
                                             for at, (s, t) in enumerate(tables))).fetchall()
    return {tables[at]: str(int(count)) + ":" + ("" if total is None else str(int(total)))
            for at, count, total in counted}


def _table_row(at, schema, table, database=None, stored=None):
    """A SELECT of one row: ``at``, then the table's row count and sum of row hashes."""
    place = (_quote(database) + "." if database is not None else "") + _quote(schema) + "." + _quote(table)
    return ("SELECT " + str(int(at)) + ", count(*), sum(" + row_hash_sql(stored) + ") FROM " + place
            + " AS " + _ROW)


def _roll_back(con, raised=BaseException):
    """ROLLBACK the transaction of the package's own open on ``con`` (a read's, a probe's, ``read_alone``'s);
    whether it ended. An interrupt that lands on the ROLLBACK itself does not leave the transaction
    open: the ROLLBACK is made again, and once it ended the interrupt is raised when it is one of
    ``raised`` (``()``: the caller is already on its way out of one)."""
    ended, interrupted = roll_back_through_interrupts(con)
    if interrupted is not None and isinstance(interrupted, raised):
        raise interrupted
    return ended
