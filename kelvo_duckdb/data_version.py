"""One data version per database: what every kept answer of the package rests on.

Every cache of the package and the extension (the checks that passed, kept
key verdicts, the compiled texts that rest on them, the rules' derived rows,
the bridged incremental views, kept graphs and graph answers, a query's rerun
ticket) is keyed on the generations the connection proxy moves
(the database's ``data``, ``reached`` and ``table_set`` of ``generations.py``, the graph stamp).
The proxy moves them for the statements it runs. This module is how it also
learns of the writes it did not run: another connection or cursor of the same
database, DuckDB's appender, a relation's ``insert``, ``COPY``, another
process between two opens of a file.

It asks DuckDB two things.

* ``txid_current()``: DuckDB hands every transaction of a database (any
  connection, the appender, the extension's own connection) the next number
  of one counter. When the number a probe gets is the one after the number
  the previous probe got, no transaction of anyone ran in between, so nothing
  can have changed. The proxy probes when each of its calls begins (a call
  of the package's own, such as ``to_df()``, or a statement through
  ``m.con``); a rerun of a kept compiled text, and a query's call whose
  first statement is its compiled read, ask inside the read's own
  transaction instead (``read_observing``), and only a call whose own
  transactions wrote probes again when it ends. From DuckDB 2 on, a rerun
  on a connection only the proxy runs statements on, with no transaction
  open, reads in autocommit and probes right after (``_read_then_probe``):
  its read took exactly one number, so a probe that finds just one number
  unaccounted for since the chain's last vouches for the read's snapshot. The counter cannot tell
  whose a number was, so the next probe continues the chain only when every
  number since the chain's last is one the calls account for as their own: a transaction of its own that
  asks its number inside (``read_alone``, ended with ROLLBACK, takes exactly
  that one; a load's transaction, ``link``, takes that one and, on DuckDB
  1.x, one more when it commits), and a probe of its own in autocommit
  whose answer it kept (one number, the one it answers), and a caller's
  statement sent through ``m.con`` in autocommit beside rules or bridged
  views (DuckDB 2: the one number after the road's opening probe and the
  package's own since, ``own_statement``; a write's tables are then taken
  as passed, so the next read counts them as changed; a CREATE TABLE or
  DROP TABLE of a table of the caller's own has its table's definition
  taken as passed too, and one that reads no table makes no opening probe:
  its number is the one after those claimed since). The claimed count
  is exact, so when the claims fill the gap no number of anyone else's lies
  in it; any other number, a statement of the call's own that did not ask
  its number included, may be another connection's commit, and the next
  call reads the database. Where the call's own transactions wrote, the
  closing probe also reads the tables they wrote in the probe's own
  snapshot, which the chain proves holds nothing but the call's own writes:
  those contents become the tables' base for the next comparison (when
  which tables they wrote is not known, the chain ends). From DuckDB 2 on,
  every statement of any connection takes a number, the extensions' idle
  watchers' too (they count the database's connections every 200 ms): each
  watcher records the numbers its own statements took. On every release the
  extension's reads on its own connection (the graph and path reads, and all
  of one compile's key checks and column types together, one snapshot) run in
  a transaction of their own that asks its number and ends with ROLLBACK, one
  number each, which it records the same way. A probe counts the recorded numbers between the chain's last
  and its own (``sovra_numbers_taken`` / ``tabfm_numbers_taken``, which
  first wait, a bounded while, for the watcher statements in flight when
  they are called: one begun later takes a larger number than the probe).
  A compile runs on the model's connection in a transaction of its own that
  asks its number (``read_alone``), so the reads it makes inside it are
  recorded numbers and its own is the chain's next link; so do a query's
  rows, a requirement's check, a load's count of its look-ups and the reading
  of the rows a refusal of the rules rests on (``contents``). DuckDB's naming
  of a statement's tables (whether it reads what refused rules derive) takes
  a number it cannot ask: from DuckDB 2 on, a probe just before it asks the
  one before, and both are claimed (``table_names_claimed``). From DuckDB
  2 on, the model's registrations with the extension's catalog (autocommit
  statements on the model's connection) ask their number in the same
  statement and claim it (``run_claiming``); on DuckDB 1.x such a statement's
  commit may take a second number nothing can ask, so there it ends the
  chain. A frame's storing (``model.data``: its registration, the CREATE
  TABLE of its ``df_<n>`` table, the look-ups between) runs in one
  transaction of its own that asks its number and commits, a link like a
  load's; it leaves every table's rows as the base holds them (the reads
  skip frame tables, and the registration is the model's connection's
  own), but not the tables' definitions: the base's schema text is marked
  as passed, so the next read, which only someone else's number makes,
  counts the tables and views themselves as changed. A caller's ``register`` or ``unregister`` through
  ``m.con`` beside rules or bridged views (DuckDB 2) runs the same way, in one transaction of its own
  that asks its number and commits: a registration is a temporary view of that connection alone, which
  no read lists, so the base holds as it was. The claims and the
  recorded numbers are one account of the gap: when every number between
  the two probes is one or the other, the chain goes on. No other
  connection can have taken a recorded or claimed number. The extensions'
  other statements on their own connections (a rule evaluation's writes,
  catalog registrations) take numbers no one claims: they end the chain.
* From DuckDB 2 on, a transaction takes its one number when it begins and a
  commit takes none: a transaction another connection began before a probe
  and commits after it leaves no gap. So each read of the database (below)
  also lists, in the same transaction, the database's open connections
  (``duckdb_live_query_metrics()``, checked against
  ``duckdb_connection_count()``; when the count is that of the package's own
  connections known to be open, the reading cursor, the model's connection
  and the extensions', no other is open and the list is not asked), and every
  one that is not the package's own
  is a suspect: a transaction it had open then may commit unseen. While a
  suspect is still open, no probe continues the chain (claims or not) and
  every call reads the database; the first read after all have closed (one
  may have committed just before it closed, which takes no number either)
  finds none, and the chain goes on from it. A connection opened after the read begins every
  transaction after the read's number, so the probes see it. The package's own
  connections are the model's connection, the probes' cursor, the cursors the
  proxy opens for other threads and for the graph journal (``claim``: the proxy
  runs their statements and accounts for their transactions) and the
  extensions' own connections (``sovra_connection_id()`` /
  ``tabfm_connection_id()``). A cursor from ``m.con.cursor()``, a cursor of
  the raw connection and a second ``duckdb.connect`` are suspects: while one
  of them stays open, every call reads the database.
* When the numbers do not follow (someone else ran a transaction, or a
  statement ran outside the proxy), it reads the database itself in one
  transaction (one number, one snapshot): the tables' and views' columns and
  definitions, and per table the row count and the sum of the rows' hashes. Only what differs from the
  last such read counts as changed: the definitions are compared table by table, so a change of some
  tables' definitions names those tables (a view's counts as a change of everything).

What it can see, on DuckDB 1.5 and on DuckDB 2 alike: every committed change
to a table or view of the database the model's tables live in (the
connection's current database when the model started, which need not be the
connection's default one: a file attached and made current with ``USE``) made
by anyone in this process, a transaction left open across calls included, and
any change another process made to a file before this connection opened it (a
new connection has no earlier read, so everything counts as changed once).

A table the rule engine or the incremental views' copy-back wrote has for
base what the writer's own transaction left in it (``absorb``), so another
writer's commit to it while the rules evaluate is seen; every other table
keeps the rows and the definition the read before found, so a change another
connection commits meanwhile (columns swapped by their names included) is
seen too.

What it cannot see: writes into the tables ``data()`` copies frames into
(``df_<n>``: the package writes each once, when the frame is stored, and the
read skips them, which keeps a large frame from being hashed again);
tables of other attached databases;
temporary tables of other connections; two different contents whose row
hashes sum alike (one chance in 2**64). A statement inside an open
transaction sees its own transaction's rows: what other connections commit
meanwhile is invisible to it until it ends, and the proxy moves every
generation when it ends. The probes and reads run on a cursor of their own,
in autocommit: they see committed data only; the cursor is made current in
that database first (a new cursor starts in the connection's default one), so
its transaction numbers are that database's and its reads list that
database's tables.
"""

import re
import threading

import duckdb

from kelvo_duckdb.generations import generations_for
from kelvo_duckdb.interrupts import interruptible, is_interrupt_error
from kelvo_duckdb.statement_results import begin_own, roll_back_through_interrupts
from kelvo_duckdb.standalone_views import StandaloneViews

_PROBE = "SELECT txid_current()"
# The extensions' functions that count the transaction numbers their own connections took (the idle
# watchers' statements from DuckDB 2 on, and on every release their reads in a transaction of their own:
# see the module's text).
_NUMBERS_TAKEN = ("sovra_numbers_taken", "tabfm_numbers_taken")
# From DuckDB 2 on a commit takes no number, so the chain cannot see a transaction that another connection
# had open before it commit later: the reads list the database's connections, and the chain is trusted only
# once every connection a read found open, but the package's own, has closed (see the module's text).
_COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2
# The extensions' functions that name their own connection's id.
_OWN_CONNECTIONS = ("sovra_connection_id", "tabfm_connection_id")
# The ids of the database's open connections, and how many there are (the two must agree, or a connection
# the list leaves out may be anyone's).
_COUNT_SQL = "(SELECT count FROM duckdb_connection_count())"
_LIVE_SQL = "(SELECT list(DISTINCT connection_id) FROM duckdb_live_query_metrics()), " + _COUNT_SQL

# How many numbers a transaction of the package's own takes when it asks its number first and then commits:
# on DuckDB 1.x its start (the number it asks) and its commit; from 2.0 on a transaction takes one number
# when it begins and none when it commits. A transaction that asks its number and ends with ROLLBACK takes
# exactly one on both.
_COMMITTED_SPAN = 2 if int(duckdb.__version__.split(".")[0]) < 2 else 1
# Every table: what a write of the package's own may have changed when the tables it wrote are not known.
ALL_TABLES = "*"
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


def current_place(con):
    """(database, schema) that ``con``'s unqualified names resolve in, or None when it cannot be asked."""
    try:
        # Fetched whole: DuckDB 2 refuses the next statement on a connection whose result is unfinished.
        rows = con.execute("SELECT current_database(), current_schema()").fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None
    row = rows[0] if rows else None
    return (row[0], row[1]) if row and row[0] is not None and row[1] is not None else None


def run_claiming(con, sql, params=None):
    """The rows of ``sql`` (``SELECT`` and its columns: a statement of the package's own that writes no
    table, such as a registration with the extension's catalog) run on ``con``, with its transaction
    number asked in the same statement where commits take no number: an autocommit statement then takes
    exactly the number it answers, so where ``con`` is the connection proxy that number is claimed as the
    package's own and the data version's chain goes on past it (a statement whose number no one claims
    ends the chain, and the next call reads the database). On DuckDB 1.x such a statement's commit may
    take a second number, which nothing can ask: it runs as it stands there. The rows come back without
    the number."""
    claim = getattr(type(con), "link_own_statement", None)
    if claim is None or not _COMMITS_UNNUMBERED or not sql.lstrip()[:7].upper() == "SELECT ":
        return (con.execute(sql) if params is None else con.execute(sql, params)).fetchall()
    asked = "SELECT txid_current(), " + sql.lstrip()[len("SELECT "):]
    rows = (con.execute(asked) if params is None else con.execute(asked, params)).fetchall()
    if rows:
        claim(con, rows[0][0])
    return [row[1:] for row in rows]


class DataMoved(BaseException):
    """A query road's first statement found that the data changed since the road made its choices (see
    ``ConnectionProxy.fold_opening``): nothing was read, and the road runs again. Not an ``Exception``,
    so no handler on the way mistakes it for a failed read."""


class _PlaceGone(Exception):
    """The database (or schema) the model's tables live in can no longer be made current."""


class DataVersion:
    """The data version of one database as one proxy's connections see it.

    ``observe`` says whether anything can have changed since the previous
    observation; ``close`` ends a call of the proxy's own. ``probes`` and
    ``reads`` count the two kinds of check (the benches print them).
    """

    __slots__ = ("known", "read", "lock", "probes", "reads", "depth", "source", "cursor", "views", "open_reads",
                 "fixed", "place", "watchers", "owners", "watchers_looked_up", "own", "suspects", "claimed",
                 "new_cursor_place", "stored", "source_id", "gap", "generations", "no_views_at", "blind")

    def __init__(self, source, place=None):
        # The counters of the database that the changes this version finds move (``generations.py``).
        self.generations = generations_for(source)
        # The table-set generation right after a read that found no view in the database (see
        # ``views_absent``); None when the last one found some, or could not tell.
        self.no_views_at = None
        # The transaction number of the last probe, while nothing unprobed ran since.
        self.known = None
        # Numbers after ``known`` that transactions of the package's own took (see ``link``).
        self.claimed = set()
        # (schema, {(schema, table): "count:sum"}) of the last read of the database; the schema is the
        # tables' definitions, one (schema, table, text) each, and the views' text.
        self.read = None
        # The stored columns of the tables with a generated column, as the last read found them (see
        # ``stored_columns``): every count of those tables' contents hashes these.
        self.stored = {}
        self.lock = threading.Lock()
        self.probes = 0
        self.reads = 0
        # The reads of the database that told no change of the tables' definitions they found: a first read
        # (compared with nothing) and a read after the package's own write (``absorb``). While none came and
        # the chain stands, nobody else changed a definition since (see ``quiet``).
        self.blind = 0
        self.depth = threading.local()
        # The connection the probes' cursor is made from; the cursor runs only the probes and the
        # reads, so no caller's pending result is replaced, and it reads committed data only.
        self.source = source
        # The id of ``source``'s own connection, once ``claim`` asked it: it is open while the probes'
        # cursor made from it reads.
        self.source_id = None
        self.cursor = None
        # (database, schema) of the model's tables, as the model's connection resolved them when the
        # model started; None: the connection's default database.
        self.place = place
        # Where a new cursor of ``source`` starts (its default database and schema), as the probes' cursor
        # found when it was made; None until then.
        self.new_cursor_place = None
        # The incremental views made through the proxies of this database (see standalone_views).
        self.views = StandaloneViews()
        # The connections a ``read_alone`` transaction is open on (by id), until it ends.
        self.open_reads = {}
        # Set by ``fix``: no one but this proxy can change the database any more.
        self.fixed = False
        # The functions of ``_NUMBERS_TAKEN`` the database has, looked up at each read of the database
        # (an extension loaded meanwhile took a number, so the chain broke and the next read finds it).
        self.watchers = ()
        # The same for ``_OWN_CONNECTIONS``.
        self.owners = ()
        # Whether both were looked up since the last LOAD the proxy ran (``extensions_may_have_loaded``):
        # until one runs, a function found missing stays missing and is not asked again. One loaded
        # some other way is then not counted: its numbers break the chain, and the reads go on.
        self.watchers_looked_up = False
        # The ids of the package's own connections of the database (see ``claim``).
        self.own = set()
        # The ids of the connections the last read found open that are not the package's own (None stands
        # for one the read could not name): while one of them stays open, a transaction it had open then
        # may commit unseen, and no probe continues the chain (DuckDB 2; always empty before).
        self.suspects = frozenset()
        # Whether the probes ask their number and the idle watchers' counts in one statement: so after a gap
        # that held a watcher's numbers (a graph call's own reads, say; see ``_GapHint``).
        self.gap = _GapHint()

    def claim(self, connection):
        """Count ``connection`` (a DuckDB connection or cursor of the database whose every statement the
        proxy runs, or the package itself) among the package's own: a transaction open on it is the
        proxy's to account for, not another writer's. Where commits take no transaction number the
        connection is asked its id, which takes one: call it before the statements the next probe
        should find follow. A connection left unclaimed only costs reads of the database."""
        if not _COMMITS_UNNUMBERED:
            return
        try:
            rows = connection.execute("SELECT current_connection_id()").fetchall()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return
        if rows and rows[0][0] is not None:
            self.own.add(int(rows[0][0]))
            if connection is self.source:
                self.source_id = int(rows[0][0])

    def _cursor(self):
        if self.cursor is None:
            cursor = self.source.cursor()
            if self.place is not None:
                # A cursor starts in the connection's default database: made current in the model's,
                # its transaction numbers and the tables it lists are those of the database the
                # model reads and writes.
                try:
                    self.new_cursor_place = current_place(cursor)
                    if self.new_cursor_place != self.place:
                        cursor.execute("USE " + _quote(self.place[0]) + "." + _quote(self.place[1]))
                except Exception as exc:
                    cursor.close()
                    if is_interrupt_error(exc):
                        raise
                    raise _PlaceGone() from exc
            self.cursor = cursor
        return self.cursor

    def database(self):
        """The database the probes and reads are made in (None: the connection's default one)."""
        return self.place[0] if self.place is not None else None

    def release(self):
        """Close the probes' cursor (before the connection it was made from closes)."""
        with self.lock:
            cursor, self.cursor = self.cursor, None
            if cursor is not None:
                try:
                    cursor.close()
                except Exception:
                    pass

    def fix(self):
        """Take the database as one that nothing but this proxy's own statements can change from now
        on (opened read-only, by a process that keeps every writer out while it holds the file): no
        probe or read of the database is made again, and the proxy's own writes move the
        generations as they always do."""
        with self.lock:
            self.fixed = True
            self._advance(None)
            self.read = None

    def standing(self):
        """What this version has seen so far: the chain's last number, the numbers claimed since, the
        suspects and how many probes and reads it made. Equal at two moments only when no probe, read,
        claim or break came between them (an observation asked again then learns nothing new)."""
        with self.lock:
            return self.known, frozenset(self.claimed), self.suspects, self.probes, self.reads, self.read is None

    def read_found_views(self):
        """Whether the last read of the database found a view (True also when there was none, or the
        tables' and views' definitions it found are no longer known)."""
        read = self.read
        schema = read[0] if read is not None else None
        return not isinstance(schema, tuple) or schema[1] != ""

    def views_absent(self, table_set):
        """Whether the database has no view: the last read found none and ``table_set`` (the table-set
        generation now) is the one that read left (nothing was made, altered or dropped since that the
        package knows of; a view another connection made meanwhile is found by the next read, before a
        kept answer can rest on it)."""
        return self.no_views_at is not None and self.no_views_at == table_set

    def broken(self):
        """Something ran that no probe encloses: the next observation reads the database."""
        self.known = None
        self.claimed = set()

    def own_schema_change(self):
        """A transaction of the package's own (see ``link``) is about to commit a change of the tables' and
        views' definitions that leaves every table's rows as the base holds them (a frame table, which the
        reads skip). The base's schema text no longer holds; it is not read again here: the next read, which
        only a number of someone else's makes, counts the tables and views themselves as changed, whatever
        they then hold (a change of someone else's that undid this one included). What moves with a schema
        change the proxy moved for the statements themselves."""
        with self.lock:
            if self.read is not None:
                self.read = (_SCHEMA_PASSED, self.read[1])

    def observe(self):
        """None when nothing can have changed since the last observation or call; otherwise a triple:
        whether the tables or views themselves (their columns, definitions) changed, the lower-cased
        names of the tables whose rows changed (None: any), and whether this was the first read.
        """
        with self.lock:
            if self.fixed:
                return None
            try:
                con = self._cursor()
            except _PlaceGone:
                # The model's database was detached (or its schema dropped): nothing read before holds.
                self.read = None
                self._advance(None)
                return True, None, False
            except Exception as exc:
                # The connection is closed: nothing is kept across it.
                self._advance(None)
                if is_interrupt_error(exc):
                    raise
                return None
            known = self.known
            follows = False
            extra = None
            if known is not None:
                # With the chain broken a probe can only say so: the database is read at once.
                if _COMMITS_UNNUMBERED and not self.suspects:
                    number, follows, extra = _probe_alone_first(con, known, self.watchers, self.claimed, gap=self.gap)
                else:
                    number, follows = _probe(con, known, self.watchers, self.suspects, self.claimed)
                self.probes += 1
            if follows:
                # The next transaction after the last probe (or only the watchers' and the package's own
                # claimed transactions ran in between), and the last read found no connection of
                # someone else's open.
                self._advance(number)
                if extra is not None and extra > number:
                    # The watchers' count was a statement of its own after the probe: its number is ours.
                    self.claimed.add(extra)
                self.suspects = frozenset()
                return None
            self.reads += 1
            # A first read compares with nothing: the tables the call is about to write itself (``writes``
            # of ``kelvo_duckdb.proxy.data_road``) are listed with their rows passed, not hashed, and the
            # call's close hashes them once written.
            later = self.read is None and getattr(self.depth, "rows_later", None) or None
            with interruptible(con):
                number, schema, sums = self._read(con, later)
            earlier, self.read = self.read, (schema, sums)
            self._advance(number)
            if earlier is None:
                self.blind += 1
                if later:
                    self.depth.rows_passed = frozenset(
                        key[1].lower() for key, value in sums.items() if value is _ROWS_PASSED)
                return True, None, True
            remade = _remade(earlier[0], schema)
            if remade is None:
                return True, None, False
            before = earlier[1]
            changed = {key for key in set(before) | set(sums) if before.get(key) != sums.get(key) or key not in sums}
            if not changed and not remade:
                return None
            return remade, frozenset(table.lower() for _schema, table in changed) | remade, False

    def quiet(self):
        """Whether nothing anyone else ran since the chain's last number can have changed the database, as
        one probe like the one an observation opens with finds: when it follows the chain it is the chain's
        next link. False when the chain is broken already or the probe does not follow it; the chain is then
        broken and the next observation reads the database, as it would have. Nothing is read here."""
        with self.lock:
            if self.fixed:
                return True
            known = self.known
            if known is None:
                return False
            try:
                con = self._cursor()
            except _PlaceGone:
                self.read = None
                self._advance(None)
                return False
            except Exception as exc:
                self._advance(None)
                if is_interrupt_error(exc):
                    raise
                return False
            extra = None
            if _COMMITS_UNNUMBERED and not self.suspects:
                number, follows, extra = _probe_alone_first(con, known, self.watchers, self.claimed, gap=self.gap)
            else:
                number, follows = _probe(con, known, self.watchers, self.suspects, self.claimed)
            self.probes += 1
            if not follows or self.known != known:
                self._advance(None)
                return False
            self._advance(number)
            if extra is not None and extra > number:
                self.claimed.add(extra)
            self.suspects = frozenset()
            return True

    def absorb(self, owned=None):
        """Read the database as it stands after a write of the package's own (the rules' evaluation),
        taking it as the base of the next comparison: what the package wrote is not mistaken for
        another writer's change at the next read.

        ``owned`` (lower-case table names; None: every table) are the tables the write may have
        changed, with the extension's own ``sovra_*`` tables. Every other table keeps the rows the
        earlier read found, so a write another connection committed to one of them while the
        package wrote still counts as changed at the next observation. When ``owned`` maps a name
        to the contents the write left in it (``"count:sum"``, as the writer's own transaction saw
        the table before it committed; None: as the table now stands), those contents are the
        table's base: a commit another connection made to it meanwhile differs from them, so it
        too counts as changed at the next observation.

        Returns the tables of ``owned`` that do not hold now what the write said it left in them
        (lower-case names, empty when none or when ``owned`` says no contents): another writer
        changed them while the write ran, or after it began."""
        with self.lock:
            if self.fixed:
                return frozenset()
            try:
                con = self._cursor()
            except Exception:
                return frozenset()
            self.reads += 1
            self.blind += 1
            with interruptible(con):
                number, schema, sums = self._read(con)
            earlier = self.read
            if schema is None:
                self.read = None
                self._advance(number)
                return frozenset()
            if owned is None or earlier is None:
                self.read = (_past_of(earlier, schema), sums)
                self._advance(number)
                return frozenset()
            before = earlier[1]
            kept = {}
            moved = set()
            for key in set(before) | set(sums):
                name = key[1].lower()
                if name in owned or name.startswith("sovra_"):
                    if key in sums:
                        left = owned.get(name) if isinstance(owned, dict) else None
                        kept[key] = sums[key] if left is None else left
                        if left is not None and left != sums[key]:
                            moved.add(name)
                elif key in before:
                    # A table the write did not reach stays as it was (one made meanwhile stays out).
                    kept[key] = before[key]
            # A schema text an own change went past stays so: what the definitions held before it is not
            # known, so this read cannot tell someone else's change of them from the package's own. The
            # write changed no definition but its own tables': any other change is someone else's.
            self.read = (_own_definitions(earlier[0], schema, owned), kept)
            # Rows another writer changed: the next observation reads again and finds them.
            self._advance(number if kept == sums else None)
            return frozenset(moved)

    def _read(self, con, later=None):
        """``_read_database`` on the probes' cursor, after looking up the extensions' functions the probes
        and the read call (see ``_watchers``); where commits take no number, the connections it finds
        open that are not the package's own become the suspects. ``later``: lower-case names of tables
        whose rows are not hashed but listed as passed."""
        if not self.watchers_looked_up:
            self.watchers, self.owners = _watchers(con, self.watchers, self.owners)
            self.watchers_looked_up = True
        number, schema, sums, live, self.stored = _read_database(con, self.database(), self.owners,
                                                                 (self.source_id,), later)
        if live is not None:
            cursor_id, listed, count, owners = live
            own = self.own
            if cursor_id is not None:
                own.add(int(cursor_id))
            own.update(int(found) for found in owners if found is not None)
            listed = set(int(found) for found in listed or ())
            suspects = {found for found in listed if found not in own}
            if number is None or count is None or len(listed) != count:
                suspects.add(None)
            self.suspects = frozenset(suspects)
        return number, schema, sums

    def extensions_may_have_loaded(self):
        """A LOAD ran (or a statement the proxy could not split): the next read looks up again the
        extensions' functions it found missing."""
        self.watchers_looked_up = False

    def own_write(self, table, removed, added):
        """After a write of the package's own that the kept answers follow (see graph_journal): bring the
        base of the next comparison up to date for ``table`` (a lower-case name) from the hashes of the
        rows the write took away and put in, so that a later read does not mistake the write for another
        writer's change. Other tables keep their earlier read. Returns False when there is no base to
        bring up to date (the next read then counts the table as changed)."""
        with self.lock:
            if self.read is None:
                return False
            schema, sums = self.read
            listed = [key for key in sums if key[1].lower() == table]
            if len(listed) != 1 or sums[listed[0]] is _ROWS_PASSED:
                return False
            count, _, total = sums[listed[0]].partition(":")
            try:
                count = int(count) - len(removed) + len(added)
                total = (int(total) if total else 0) - sum(removed) + sum(added)
            except ValueError:
                return False
            sums = dict(sums)
            sums[listed[0]] = str(count) + ":" + (str(total) if count else "")
            self.read = (schema, sums)
            return True

    def own_statement(self, known, tables=frozenset(), schema=False):
        """A caller's statement sent through the proxy in autocommit ran right after the chain's last number
        was ``known``; ``tables`` (lower-case names, each listed once by the base) are those it wrote. From
        DuckDB 2 on it took exactly one number when it began: the one after ``known`` and after the
        numbers claimed since as the package's own (its statements before this one), unless someone
        else's came first. That number is claimed, and the written tables' rows are taken as passed, so
        the next probe continues the chain when no one else took a number, and the next read, which only
        someone else's number makes, counts those tables as changed. The claim is one number for one
        statement: when the statement's own was another, someone else's took the one claimed and the
        statement's own is left unclaimed, so the chain ends at the next probe. Whether it claimed; False
        when a probe or read moved the chain since ``known`` (the statement's number may lie before the
        chain's last) or the base does not list every written table once.

        ``schema``: the statement made, dropped or replaced the tables ``tables`` (and changed nothing
        else's definition): their definitions are taken as passed as well as their rows, each table the
        base lists or not, so the next read counts those tables as changed, and by a schema change, while
        every other table's and view's definition is compared as ever (see ``_SchemaPast``)."""
        if not _COMMITS_UNNUMBERED:
            return False
        with self.lock:
            if self.fixed or self.known is None or self.known != known or self.read is None:
                return False
            if schema:
                if not tables:
                    return False
                past, sums = self.read
                sums = {key: (_ROWS_PASSED if key[1].lower() in tables else value) for key, value in sums.items()}
                self.read = (_schema_passed(past, tables), sums)
            elif tables:
                schema, sums = self.read
                keys = [key for key in sums if key[1].lower() in tables]
                listed = {key[1].lower() for key in keys}
                # A table the base does not list may be one an own statement made since (its definition
                # passed): the next read counts it as changed all the same.
                made = schema.names if isinstance(schema, _SchemaPast) else ()
                if len(keys) != len(listed) or any(table not in listed and table not in made for table in tables):
                    return False
                sums = dict(sums)
                for key in keys:
                    sums[key] = _ROWS_PASSED
                self.read = (schema, sums)
            # Every claimed number was taken before this statement began (the claims are of statements and
            # transactions that ran), so its own is after all of them: one look at the largest, where
            # stepping past each would cost a long run of unprobed statements a walk per statement.
            self.claimed.add(max(self.claimed, default=known) + 1)
            return True

    def base_of(self, table):
        """What the base of the next comparison holds ``table`` (a lower-case name) to contain ("count:sum"),
        or None when the base lists it other than once or takes its rows as passed."""
        with self.lock:
            if self.read is None:
                return None
            listed = [value for key, value in self.read[1].items() if key[1].lower() == table]
        if len(listed) != 1 or listed[0] is _ROWS_PASSED:
            return None
        return listed[0]

    def stored_of(self, table):
        """The stored columns of ``table`` (a lower-case name) that its rows' hashes cover (see
        ``stored_columns``); None when they cover every column."""
        listed = [columns for key, columns in self.stored.items() if key[1].lower() == table]
        return listed[0] if len(listed) == 1 else None

    def contents(self, tables=None, indexes=False):
        """The committed rows of ``tables`` (lower-case names; every table of the database when None)
        as one comparable value: per table that exists, its definition as the database prints it, its
        row count and sum of row hashes. None when they cannot be read. The definition is there because
        a row's hash is that of its values alone: columns renamed (two swapped by their names, say) leave
        every hash as it was, and change what a statement naming them reads. ``indexes``: the definitions
        of the tables' indexes follow, for what a write to them may be refused by (a unique index).

        They are read in one transaction of their own on the probes' cursor that asks its number and
        ends with ROLLBACK: one snapshot, and exactly one number, claimed as the package's own while the
        chain stands (read in autocommit, each statement's number would end the chain, and the next
        call would read the whole database)."""
        with self.lock:
            try:
                con = self._cursor()
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                return None
            number = None
            try:
                began = begin_own(con)
            except Exception:
                began = False
            try:
                with interruptible(con):
                    if began:
                        number = con.execute(_PROBE).fetchall()[0][0]
                    defined = {(schema, table): text for schema, table, text
                               in con.execute(_TABLE_DEFINITIONS_SQL).fetchall()
                               if not _FRAME_TABLE.fullmatch(table)
                               and (tables is None or table.lower() in tables)}
                    listed = list(defined)
                    # Every column hashed: these values are compared with this function's own only,
                    # and what the last read found of generated columns may change between two of them.
                    sums = _table_sums(con, listed, self.database()) if listed else {}
                    made = tuple((schema, table, text) for schema, table, text
                                 in con.execute(_INDEX_DEFINITIONS_SQL).fetchall()
                                 if tables is None or str(table).lower() in tables) if indexes else None
            except Exception as exc:
                if began:
                    _roll_back(con, raised=())
                    self._advance(None)
                if is_interrupt_error(exc):
                    raise
                return None
            except BaseException:
                if began:
                    _roll_back(con, raised=())
                    self._advance(None)
                raise
            if began:
                if not _roll_back(con, raised=KeyboardInterrupt):
                    self._advance(None)
                elif self.known is not None and number is not None and number > self.known:
                    self.claimed.add(number)
            found = tuple((key, defined[key], sums[key]) for key in listed)
            return found if made is None else found + (("indexes", made),)

    def link_new_cursor(self, number):
        """``number`` is the one an autocommit statement of the package's own on a new cursor of the
        connection the probes' cursor is made from answered for itself: claimed as the package's own
        where such a cursor starts in the model's database (its numbers are the chain's there) and a
        commit takes no number (on DuckDB 1.x the statement's commit may take a second one)."""
        if not _COMMITS_UNNUMBERED or (self.place is not None and self.new_cursor_place != self.place):
            return
        with self.lock:
            if self.known is not None and number is not None and number > self.known:
                self.claimed.add(number)

    def link(self, number, span):
        """A transaction of the package's own asked its number (``number``, the start it took) and took
        ``span`` numbers in all (its start and, on DuckDB 1.x, its commit: see ``committed_span``). The
        numbers from ``number`` on are claimed as the package's own; the next probe continues the chain
        only when the claims, with the extensions' watchers' numbers, fill every number between the chain's
        last and its own, and no connection of someone else's the last read found open is open (``_probe``).
        The count claimed is exact, so when the claims fill the gap no one else took a number in it,
        wherever a commit of ours actually landed. Whether the claim could be made (False: the chain
        is broken and the next observation reads the database)."""
        with self.lock:
            known = self.known
            if known is None or number is None or number <= known or span < 1:
                self._advance(None)
                return False
            # Claimed, not yet taken as the chain's: a probe that follows finds every number between
            # the chain's last and its own claimed (see ``_probe``).
            self.claimed.update(range(number, number + span))
            return True

    def closing_columns(self):
        """(the chain's last number, columns): what the last statement of a write of the package's own asks
        beside its own number (``txid_current()``, its first column) so that it is the write's closing
        probe as well (``follow_own_write``'s ``probed``): per watcher, the numbers it took since the
        chain's last. None where it cannot be one: no chain, no base, a suspect the last read found open,
        or a commit that takes a number of its own."""
        with self.lock:
            if (self.fixed or not _COMMITS_UNNUMBERED or self.known is None or self.read is None
                    or self.cursor is None or self.suspects):
                return None
            known = self.known
            return known, tuple(name + "(" + str(int(known)) + ", CAST(txid_current() AS BIGINT))"
                                for name in self.watchers)

    def follow_own_write(self, numbers, owned, probed=None):
        """After a write of the package's own on a connection whose every statement of it took one of
        ``numbers`` (distinct transaction numbers, each of them taken by nothing else, such as the rules'
        evaluation: the statement that ran it, its transaction, the statement that asked what it
        wrote): claim them and probe. When the probe follows the chain (they, the watchers' numbers
        and the earlier claims fill the gap, and no suspect is open), no one else ran a transaction
        since the chain's last number, so the tables ``owned`` holds ({lower-case name: "count:sum"},
        as the writer's own transaction saw them before it committed) hold just that: those contents
        become their base and the chain goes on, with no read. Whether it did; False leaves the chain
        broken (a number no one claims, or a table the base does not list once), and the caller reads.

        ``probed``: (the chain's last number, row) when the write's last statement was its closing probe
        too (see ``closing_columns``): ``row`` is its number, the last of ``numbers``, then the watchers'
        counts it asked. No probe is made then; the chain goes on from that number."""
        with self.lock:
            if self.fixed:
                return True
            known, earlier = self.known, self.read
            if known is None or earlier is None or self.cursor is None or not numbers or any(
                    number is None or number <= known for number in numbers) or len(set(numbers)) != len(numbers):
                self._advance(None)
                return False
            if probed is not None and (probed[0] != known or not probed[1] or probed[1][0] != numbers[-1]
                                       or len(probed[1]) != 1 + len(self.watchers) or self.suspects):
                self._advance(None)
                return False
            keys = {}
            for key in earlier[1]:
                if key[1].lower() in owned:
                    if key[1].lower() in keys:
                        self._advance(None)
                        return False
                    keys[key[1].lower()] = key
            if set(keys) != set(owned):
                self._advance(None)
                return False
            if probed is not None:
                # The last statement's own number is the probe's: the ones before it are claimed.
                self.claimed.update(numbers[:-1])
                row = tuple(probed[1])
                number = row[0]
                self.gap.found(sum(row[1:]) > 0)
                follows = _accounted(row, known, self.suspects, self.claimed, 1)
                self.probes += 1
            else:
                self.claimed.update(numbers)
                number, follows = _probe(self.cursor, known, self.watchers, self.suspects, self.claimed)
                self.probes += 1
            if not follows or self.known != known:
                self._advance(None)
                return False
            base = dict(earlier[1])
            for name, key in keys.items():
                base[key] = owned[name]
            self.read = (earlier[0], base)
            self._advance(number)
            self.suspects = frozenset()
            return True

    def _advance(self, number):
        """Take ``number`` as the chain's last (None: the chain is broken)."""
        self.known = number
        self.claimed = {n for n in self.claimed if number is not None and n > number}

    def committed_span(self):
        """The numbers a transaction that asked its number and committed took (see ``link``)."""
        return _COMMITTED_SPAN

    def close(self, written=None):
        """End a call of the proxy's own; ``written`` are the tables the call's own linked transactions
        wrote (lower-case names), read in the closing probe's snapshot as their base when the chain
        goes on (see ``_close_reading``). When which tables they wrote is not known (``ALL_TABLES``:
        a statement that made or altered a table, an extension call, a write of another road), the
        chain ends there and the next observation reads the database: reading every table at the close
        costs the same read, and the call's next one often comes after unaccounted work anyway."""
        passed = self.depth.__dict__.pop("rows_passed", None)
        if written == ALL_TABLES:
            with self.lock:
                self._advance(None)
            return None
        if passed:
            # The tables whose rows the call's first read left unhashed: read now as their base, written
            # or not (until then the next read counts them as changed).
            written = frozenset(written or ()) | passed
        if written:
            return self._close_reading(written)
        return self._close_probing()

    def _close_reading(self, written):
        """The closing probe of a call whose own transactions wrote ``written``: one transaction on the
        probes' cursor that asks its number, reads those tables' row counts and hash sums and ends with
        ROLLBACK, so takes exactly one number. When that number follows the chain's last (every number
        since the call opened was claimed as the call's own or counted as a watcher's, and no suspect
        is open), what the snapshot holds beyond the earlier base is the call's own writes: those
        contents become the tables' base for the next comparison, and the chain goes on."""
        with self.lock:
            known = self.known
            if known is None or self.cursor is None:
                return
            con = self.cursor
            earlier = self.read
            if earlier is None or earlier[0] is _SCHEMA_PASSED:
                # No base to bring up to date (or one whose schema text an own change went past: the next
                # read counts every table as changed, whatever the base holds of their rows): the probe
                # alone says whether the chain goes on.
                self._follow(con, known)
                return
            keys = [key for key in earlier[1] if key[1].lower() in written]
            if len(keys) != len(written) or {key[1].lower() for key in keys} != set(written):
                # A table the base does not list (made since, or one name in two schemas): the next
                # observation reads the database.
                self._advance(None)
                return
            self.probes += 1
            number, sums, follows = None, None, False
            try:
                began = begin_own(con)
            except Exception:
                began = False
            if not began:
                self._advance(None)
                return
            try:
                with interruptible(con):
                    row = con.execute(_probe_sql(known, self.watchers, self.suspects)).fetchall()[0]
                    sums = _table_sums(con, keys, self.database(), self.stored)
                number = row[0]
                follows = _accounted(row, known, self.suspects, self.claimed, 1)
            except Exception as exc:
                if is_interrupt_error(exc):
                    self._advance(None)
                    _roll_back(con, raised=())
                    raise
                number = None
            if not _roll_back(con, raised=KeyboardInterrupt) or self.known != known or not follows:
                self._advance(None)
                return
            base = dict(earlier[1])
            base.update(sums)
            self.read = (earlier[0], base)
            self._advance(number)
            self.suspects = frozenset()

    def _close_probing(self):
        """End a call of the proxy's own that wrote nothing through a linked transaction: no probe.

        The chain stays at the last number the call accounts for (the probe that opened the call, or
        the call's own read in ``read_alone``, or a linked transaction's), with the numbers claimed
        since, and the next probe (the next call's opening one, or its read's own: see
        ``read_observing``) counts every number from there to its own exactly as a closing probe
        would have counted them up to its own, and then on: any number the call's own unlinked
        statements or another connection took since that last link leaves a gap, and that call reads
        the database. A probe here would only move the chain's last number forward; what it could
        find, the next one finds too, before any kept answer is used."""
        return None

    def _follow(self, con, known):
        """Probe on ``con``: the chain goes on from ``known`` when the probe follows it (and nothing moved
        ``known`` meanwhile), else it ends. The caller holds the lock."""
        number, follows = _probe(con, known, self.watchers, self.suspects, self.claimed)
        self.probes += 1
        if follows and self.known == known:
            self._advance(number)
            self.suspects = frozenset()
        else:
            self._advance(None)

    def read_alone(self, connection, run, autocommit=False):
        """``run()``, a read-only statement on ``connection`` whose result it fetches whole, inside a
        transaction of its own that asks its number first and ends with ROLLBACK.

        A transaction takes one number when it begins, and one more only when it commits; so this
        read takes exactly one, the one it asks. When that is the number after the chain's last,
        nothing ran between the two and the read is the chain's next link: the next probe finds the
        number after it, unless another connection began or committed a transaction since (the read's snapshot is the one the chain vouches for, so what it answers rests
        on nothing another writer changed). Where the chain is already broken, or ``connection`` is
        inside a transaction of the caller's, ``run()`` runs as it stands.

        ``autocommit``: as for ``read_observing``, no transaction is open on ``connection`` and none can
        be opened on it but through the connection proxy, and ``run()`` takes no number beside its
        statement's own; where a commit takes no number the read then runs as a statement of its own
        with the probe after it (``_read_then_link``)."""
        if self.known is None:
            return run()
        if autocommit and _COMMITS_UNNUMBERED and not self.suspects:
            return self._read_then_link(connection, run)
        asked = self.known
        ours = None
        follows = False
        done = False
        # Noted first: a Ctrl-C from the BEGIN on finds the read's transaction to end.
        self.open_reads[id(connection)] = connection
        if not begin_own(connection):
            self.open_reads.pop(id(connection), None)
            # A transaction of the caller's is open on this connection: what it reads is its own.
            with self.lock:
                self._advance(None)
            return run()
        try:
            ours, follows = _probe(connection, asked, self.watchers, self.suspects, self.claimed, True, self.gap)
            result = run()
            done = True
        finally:
            # Also when Ctrl-C stopped the read: the transaction never outlives it.
            ended = self.end_read(connection)
            with self.lock:
                known = self.known
                # ``follows``: the read's number follows ``asked``, which must still be the chain's last.
                clean = done and ended and follows and known is not None and known == asked
                self._advance(ours if clean else None)
        return result

    def _read_then_link(self, connection, run):
        """``read_alone`` in autocommit where a commit takes no number: ``run()`` as a statement of its
        own, which takes exactly one number and reads that number's snapshot, then one probe on the same
        connection (``_probe_after_read``). When the numbers between the chain's last and the probe's are
        the read's one and those the probe accounts for, no one else took a number before the read's
        snapshot, and the probe's number is the chain's next link; otherwise the chain ends, and the
        next call reads the database. The rows are the read's either way, as ``read_alone``'s are
        (what changes is only what the next call can vouch for). Two statements, where a transaction
        of the read's own takes four (its BEGIN, its number, the read, its ROLLBACK)."""
        asked = self.known
        number = follows = extra = None
        done = False
        try:
            result = run()
            done = True
            number, follows, extra = _probe_after_read(connection, asked, self.watchers, self.claimed, self.gap)
            self.probes += 1
        finally:
            with self.lock:
                clean = done and bool(follows) and self.known == asked
                if clean:
                    self._advance(number)
                    if extra is not None and extra > number:
                        # The watchers' count was a statement of its own after the probe: its number is ours.
                        self.claimed.add(extra)
                else:
                    self._advance(None)
        return result

    def read_observing(self, connection, holds, run, autocommit=False):
        """``read_alone`` whose probe, inside the read's transaction, is also the opening observation of
        the call (a rerun of a compiled text, where the call runs nothing before its read): one probe
        instead of two.

        When the probe follows the chain's last number (every number since is claimed or a watcher's,
        and no suspect is open), nothing anyone else ran can have changed the data since the last
        observation, as ``observe`` would have answered; ``holds()`` (what the read rests on, the
        generations among it, still stands) is then asked again, since another thread of the process
        may have moved them meanwhile, and ``run()`` reads in the probe's own snapshot. Returns
        (observed, read, result): observed False when nothing but the rolled-back probe ran and the
        call must observe the ordinary way first (the chain is broken, a transaction of the caller's
        is open on ``connection``, or the probe found a number it cannot account for); read False
        when it observed but ``holds()`` no longer held, so nothing was read.

        ``autocommit``: no transaction is open on ``connection`` and none can be opened on it but through
        the connection proxy, which knows it (see ``_read_then_probe``)."""
        if self.fixed:
            if not holds():
                return True, False, None
            return True, True, run()
        if self.known is None:
            return False, False, None
        if autocommit and _COMMITS_UNNUMBERED and not self.suspects:
            return self._read_then_probe(connection, holds, run)
        asked = self.known
        ours = None
        follows = observed = done = False
        result = None
        self.open_reads[id(connection)] = connection
        if not begin_own(connection):
            self.open_reads.pop(id(connection), None)
            # A transaction of the caller's is open on this connection.
            return False, False, None
        try:
            ours, follows = _probe(connection, asked, self.watchers, self.suspects, self.claimed, True, self.gap)
            self.probes += 1
            if follows and self.known == asked and holds():
                observed = True
                result = run()
                done = True
            elif follows and self.known == asked:
                observed = True
        finally:
            ended = self.end_read(connection)
            with self.lock:
                clean = observed and ended and follows and self.known == asked
                if clean:
                    self._advance(ours)
                    self.suspects = frozenset()
                elif self.known == asked:
                    # The probe's own number is not accounted for: the ordinary observation (or the
                    # next call's) reads the database.
                    self._advance(None)
        return observed and ended, done, result

    def _read_then_probe(self, connection, holds, run):
        """``read_observing`` on a connection in autocommit, where every statement takes one number when it
        begins and a commit takes none: ``run()`` runs as a statement of its own, which takes exactly one
        number and reads the snapshot of that number, and then one probe on the same connection asks
        its own. When exactly one number between the chain's last and the probe's is not accounted for
        (claimed, or a watcher's), that one is the read's: no one else took a number before the read's
        snapshot, and the probe's number is the chain's next. ``holds()`` is asked after the probe (a
        generation another thread moved before the read is seen then). Two statements, where a
        transaction of the read's own takes four (its BEGIN, its number, the read, its ROLLBACK).
        Returns as ``read_observing`` does; when the probe cannot vouch for the read its rows are
        dropped, the chain ends, and the caller observes the ordinary way and reads again."""
        asked = self.known
        result = number = follows = extra = failure = None
        try:
            try:
                result = run()
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                # The read refused or failed: the probe says whether the data moved under it (another
                # connection's DDL may have dropped a column the kept text names). Where it did not, the
                # failure is the read's own; where it did, the caller reads again the ordinary way.
                failure = exc
            number, follows, extra = _probe_after_read(connection, asked, self.watchers, self.claimed,
                                                          self.gap)
            self.probes += 1
        finally:
            with self.lock:
                clean = bool(follows) and self.known == asked
                if clean:
                    self._advance(number)
                    if extra is not None and extra > number:
                        # The watchers' count was a statement of its own after the probe: its number is ours.
                        self.claimed.add(extra)
                elif self.known == asked:
                    self._advance(None)
        if not clean:
            return False, False, None
        if failure is not None:
            raise failure
        if not holds():
            return True, False, None
        return True, True, result

    def read_alone_on_new_cursor(self, cursor, run):
        """``read_alone`` on ``cursor``, a new cursor of the connection the probes' cursor is made from,
        where such a cursor starts in the model's database (its transaction numbers are the chain's);
        elsewhere ``run()`` as it stands."""
        if self.place is not None and self.new_cursor_place != self.place:
            return run()
        return self.read_alone(cursor, run)

    def end_read(self, connection):
        """End ``read_alone``'s transaction on ``connection`` (when one is left open), through a
        Ctrl-C that lands meanwhile (raised once it ended). Whether it ended."""
        if self.open_reads.get(id(connection)) is not connection:
            return True
        ended, interrupted = roll_back_through_interrupts(connection)
        if ended:
            self.open_reads.pop(id(connection), None)
        # A Ctrl-C is raised; DuckDB's own interrupt error is left to the interrupt guard around the call.
        if isinstance(interrupted, KeyboardInterrupt):
            raise interrupted
        return ended


def _probe_sql(known=None, watchers=(), suspects=(), more=()):
    """The probe's statement: its transaction number, then ``more`` (further columns of the caller's), then
    per watcher the numbers it took since ``known``, then (when there are suspects) the open connections."""
    sql = _PROBE + "".join(", " + part for part in more)
    if known is not None:
        sql += "".join(", " + name + "(" + str(int(known)) + ", CAST(txid_current() AS BIGINT))" for name in watchers)
        if suspects:
            sql += ", " + _LIVE_SQL
    return sql


def _accounted(row, known, suspects, claimed, own):
    """Whether a probe's ``row`` (its number, the watchers' counts, and when there are ``suspects`` the open
    connections) continues the chain from ``known``: the last read found no suspects, and every number
    between the two is accounted for, once: ``own`` numbers the probe's own statement took (its number), the
    watchers' recorded ones, and the package's own transactions' ``claimed`` ones. Each is a
    different taker's number, so when they add up to the gap, no one else took one."""
    number = row[0]
    if number is None or known is None or number <= known:
        return False
    if suspects:
        # Open, a suspect may still commit a transaction it had open at the read; closed, it may have
        # committed one before it closed, and a commit takes no number: either way the chain cannot vouch
        # for the data, and the database is read again (that read finds who is still open).
        return False
    ours = sum(1 for taken in claimed if known < taken < number) if claimed else 0
    return number == known + own + ours + sum(row[1:])


class _GapHint:
    """Whether the probes ask their number and the idle watchers' counts in one statement.

    A probe asks its number alone first where most gaps after the chain's last number hold no watcher's
    (asking the extensions costs a good part of a probe). Where a gap did (a followed graph call reads on the
    extension's own connection, and the write after it probes), the next probes ask both in one statement,
    which is exact as the two are (the count waits for the watcher statements in flight) and one
    statement cheaper where the gap holds some, until ``QUIET`` of them in a row found none."""

    __slots__ = ("together",)

    QUIET = 4

    def __init__(self):
        self.together = 0

    def found(self, watched):
        """A probe counted the watchers' numbers in its gap: ``watched``, whether there were any."""
        self.together = self.QUIET if watched else max(0, self.together - 1)


def _probe(con, known=None, watchers=(), suspects=(), claimed=(), in_transaction=False, gap=None):
    """(the probe's transaction number, whether it follows ``known``: every number between the two is one
    the extensions' idle watchers took or one of ``claimed``, the package's own transactions' (see
    ``DataVersion.link``); and none of ``suspects``, the connections of someone else's the last read found
    open, is open any more). The number is None when it cannot be asked.

    ``in_transaction``: ``con`` is inside a transaction of the package's own that asks its number first,
    where a second statement takes no number of the counter's: the number is asked alone, and the watchers
    only when it is not the one right after ``known`` (no number lies between the two then, so there is
    nothing to count; asking the extensions costs most of the probe)."""
    if in_transaction and known is not None and watchers and not suspects and not (gap is not None and gap.together):
        return _probe_in_transaction(con, known, watchers, claimed, gap)
    sql = _probe_sql(known, watchers, suspects)
    try:
        result = con.execute(sql)
        # Fetched whole on DuckDB 2: a result left unread keeps its statement's transaction open, and
        # with it a CHECKPOINT of the database is refused until the next statement on the cursor. (On
        # DuckDB 1.x, where a commit takes a number, the chain's count of the probe's own numbers rests
        # on the result being left as it is.)
        row = result.fetchall()[0] if _COMMITS_UNNUMBERED else result.fetchone()
    except Exception as exc:
        if is_interrupt_error(exc):
            # Ctrl-C landed on it: the call stops here (swallowed, it would go on unstopped).
            raise
        # An aborted transaction refuses everything but ROLLBACK: nothing is taken as known.
        return None, False
    number = row[0]
    if number is None or known is None:
        return number, False
    # A watcher records its number once its statement has returned; the count waits inside this
    # statement, which took its number before, for the watcher statements in flight then (a statement
    # begun later takes a larger number than this one): so one count is exact, and a gap it leaves is
    # someone else's (or a watcher held past the count's bound: the safe side).
    if gap is not None and not suspects:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted(row, known, suspects, claimed, 1)


def _probe_alone_first(con, known, watchers, claimed, own=0, gap=None):
    """(number, follows, the watchers' count's own number or None): ``_probe`` on ``con`` in autocommit
    where a commit takes no number and the last read found no suspects, asking its number alone first.
    When every number between ``known`` and it is claimed, it follows with no watcher asked (asking the
    extensions cost about a third of the probe, and most probes find no watcher's number in their gap);
    otherwise the watchers' recorded numbers between the two are counted in a statement of its own that
    also asks its number (it takes one, which the caller claims once the chain goes on). That count waits,
    as in one probe, for the watcher statements in flight when it is made, which include every one begun
    before the probe: so it is exact for the gap, and a gap it leaves is someone else's. ``own``: the
    numbers the caller's own statements took after ``known`` and before the probe (they follow it too).
    ``gap``: the probes' ``_GapHint``; while it says so, the number and the watchers' counts are asked in
    one statement, as ``_probe`` does."""
    if gap is not None and gap.together and watchers:
        try:
            row = con.execute(_probe_sql(known, watchers)).fetchall()[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None, False, None
        number = row[0]
        if number is None or number <= known + own:
            return number, False, None
        gap.found(sum(row[1:]) > 0)
        return number, _accounted(row, known, (), claimed, 1 + own), None
    try:
        number = con.execute(_PROBE).fetchall()[0][0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, False, None
    if number is None or number <= known + own:
        return number, False, None
    if _accounted((number,), known, (), claimed, 1 + own):
        return number, True, None
    if not watchers:
        return number, False, None
    try:
        row = con.execute(
            "SELECT txid_current(), "
            + ", ".join(name + "(" + str(int(known)) + ", " + str(int(number)) + ")" for name in watchers)
        ).fetchall()[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return number, False, None
    if gap is not None:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted((number,) + tuple(row[1:]), known, (), claimed, 1 + own), row[0]


def _probe_in_transaction(con, known, watchers, claimed, gap=None):
    """``_probe`` inside a transaction of the package's own, with no suspects: its number, then when that
    leaves a gap after ``known`` that the ``claimed`` numbers do not fill, the watchers' counts of the gap
    (they wait, as in one probe, for the watcher statements in flight: one begun later takes a number
    after the transaction's)."""
    try:
        number = con.execute(_PROBE).fetchone()[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, False
    if number is None or number <= known:
        return number, False
    if _accounted((number,), known, (), claimed, 1):
        # The package's own claimed numbers (an autocommit statement that asked its own, say) fill the gap,
        # or there is none: no watcher's number can lie in it.
        return number, True
    try:
        row = (number,) + tuple(con.execute(
            "SELECT " + ", ".join(name + "(" + str(int(known)) + ", " + str(int(number)) + ")" for name in watchers)
        ).fetchone())
    except Exception:
        return number, False
    if gap is not None:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted(row, known, (), claimed, 1)


def _probe_after_read(con, known, watchers, claimed, gap=None):
    """(number, follows, the watchers' count's own number or None): the probe of ``_read_then_probe`` on
    ``con`` in autocommit, after one read of its own there. It follows ``known`` when the numbers between
    the two are the read's one, ``claimed`` ones and (asked only when those leave a gap, in a statement of
    its own that also asks its number: asking the extensions costs most of a probe) the watchers'
    recorded ones. The watchers' count of the gap, asked after the probe, waits as in one probe for the
    watcher statements in flight then, which include every one begun before the probe."""
    return _probe_alone_first(con, known, watchers, claimed, own=1, gap=gap)


# How each function of ``_NUMBERS_TAKEN`` and ``_OWN_CONNECTIONS`` is called when it is asked whether the
# database has it: described, not run.
_WATCHER_CALLS = {name: name + "(CAST(0 AS BIGINT), CAST(0 AS BIGINT))" for name in _NUMBERS_TAKEN}
_WATCHER_CALLS.update({name: name + "()" for name in _OWN_CONNECTIONS})
# The extension each of those functions comes with, as ``duckdb_extensions()`` names it.
_WATCHER_EXTENSIONS = {"sovra_numbers_taken": "sovra", "sovra_connection_id": "sovra",
                       "tabfm_numbers_taken": "anofox_tabfm", "tabfm_connection_id": "anofox_tabfm"}


def _loaded_extensions(con):
    """The names of the extensions loaded in ``con``'s database; None when they cannot be listed."""
    try:
        return {row[0] for row in con.execute(
            "SELECT extension_name FROM duckdb_extensions() WHERE loaded").fetchall()}
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None


def _watchers(con, watchers=(), owners=()):
    """The functions of ``_NUMBERS_TAKEN`` and those of ``_OWN_CONNECTIONS`` the database has (the latter
    are looked for only from DuckDB 2 on), beside ``watchers`` and ``owners``, the ones an earlier look-up found: an extension's
    functions stay once it is loaded, so only the others are asked again. Each is asked by describing a
    query that calls it, which binds the call without running it (listing ``duckdb_functions()`` would
    build the whole function catalogue, most of a read of a small database on DuckDB 2), and only when
    its extension is loaded: the first call of a missing function a database binds costs more than a
    whole read of a small database (the binder's search for a name like it)."""
    found = set(watchers) | set(owners)
    # The extensions' own connections are asked after only where they can be suspects (see ``_read``).
    names = [name for name in _NUMBERS_TAKEN + (_OWN_CONNECTIONS if _COMMITS_UNNUMBERED else ()) if name not in found]
    loaded = _loaded_extensions(con) if names else None
    asked = [name for name in names if loaded is None or _WATCHER_EXTENSIONS[name] in loaded]
    # All of them in one query; one by one only when that fails (a build of an extension without one of them).
    if len(asked) > 1 and _binds(con, asked):
        found.update(asked)
    else:
        found.update(name for name in asked if _binds(con, [name]))
    return (tuple(name for name in _NUMBERS_TAKEN if name in found),
            tuple(name for name in _OWN_CONNECTIONS if name in found))


def _binds(con, names):
    """Whether a query calling every function of ``names`` (see ``_WATCHER_CALLS``) binds: described, not run."""
    try:
        con.execute("DESCRIBE SELECT " + ", ".join(_WATCHER_CALLS[name] for name in names)).fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return False
    return True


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
