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
  transactions wrote probes again when it ends. From DuckDB 2 on, a rerun,
  and a compiled read whose rows are known to be small, on a connection only
  the proxy runs statements on, with no transaction open, read in autocommit
  and probe right after (``_read_then_probe`` where the read opens the call,
  ``_read_then_link`` later in it): its read took exactly one number, so a probe that finds just one number
  unaccounted for since the chain's last vouches for the read's snapshot. On DuckDB 1.x a rerun and a
  call's first read do the same where their rows come by ``df()``: the read took two numbers then, its
  start and its commit once its last row was fetched, and the probe, fetched whole too, takes one more
  after its own, which is claimed. A rerun there whose text calls no function of the extensions makes
  no probe: its statement tests its own number while it binds and gives its rows only when that is the
  first after the chain's last that no claim holds (``_read_guarded``); its commit is then the number
  after it, claimed. The counter cannot tell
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
  its number is the one after those claimed since; DuckDB 1.x: a write alone,
  its start's number and its commit's, once a statement of the road's own has
  made sure its table is the model's, see statement_claims.py). The claimed count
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

Where each part is: ``DataVersion`` below holds the chain (its last number, the numbers claimed since, the
suspects) and the base of the next comparison, and answers the observations (``observe``, ``quiet``,
``absorb``, ``close``, ``own_statement``); data_version_probes.py asks the numbers and counts what lies in a
gap (``_probe`` and its forms, the watchers' look-up); data_version_reads.py reads the database and marks in
the base what the package's own changes went past (``_read_database``, ``row_hash_sql``, ``contents_sql``);
data_version_links.py makes the package's own reads and transactions links of the chain (``read_alone``,
``read_observing``, ``link``, ``follow_own_write``, ``run_claiming``; ``DataVersion`` has them from
``ChainLinks``). The road through a proxy that reads the version is ``DataVersionRoad``
(data_version_road.py). What the version can and cannot see is stated here alone.
"""

import threading

# ``run_claiming`` and ``contents_sql`` are read from here too: by the catalog's registrations, and by the
# writers that report what they left in a table.
from kelvo_duckdb.data_version_links import ChainLinks, run_claiming  # noqa: F401
from kelvo_duckdb.data_version_probes import (_COMMITS_UNNUMBERED, _PROBE, _GapHint, _accounted, _probe,
                                              _probe_alone_first, _probe_sql, _watchers)
from kelvo_duckdb.data_version_reads import (_FRAME_TABLE, _INDEX_DEFINITIONS_SQL, _ROWS_PASSED, _SCHEMA_PASSED,
                                             _TABLE_DEFINITIONS_SQL, _SchemaPast, _own_definitions, _past_of,
                                             _quote, _read_database, _remade, _roll_back, _schema_passed,
                                             _table_sums, contents_sql)  # noqa: F401
from kelvo_duckdb.generations import generations_for
from kelvo_duckdb.interrupts import interruptible, is_interrupt_error
from kelvo_duckdb.statement_results import begin_own
from kelvo_duckdb.standalone_views import StandaloneViews

# Every table: what a write of the package's own may have changed when the tables it wrote are not known.
ALL_TABLES = "*"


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


class DataMoved(BaseException):
    """A query road's first statement found that the data changed since the road made its choices (see
    ``ConnectionProxy.fold_opening``): nothing was read, and the road runs again. Not an ``Exception``,
    so no handler on the way mistakes it for a failed read."""


class _PlaceGone(Exception):
    """The database (or schema) the model's tables live in can no longer be made current."""


class DataVersion(ChainLinks):
    """The data version of one database as one proxy's connections see it.

    ``observe`` says whether anything can have changed since the previous
    observation; ``close`` ends a call of the proxy's own. ``probes`` and
    ``reads`` count the two kinds of check (the benches print them). The
    package's own reads and transactions become links of the chain through
    the methods of ``ChainLinks`` (data_version_links.py).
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
        every other table's and view's definition is compared as ever (see ``_SchemaPast``).

        On DuckDB 1.x a statement takes two numbers, its start and its commit, and only a write of
        ``tables`` is claimed (``statement_claims._write_resolves_in_place`` has made sure it writes
        this database): both are claimed, after the numbers claimed since ``known``, the same count
        either way."""
        if not _COMMITS_UNNUMBERED and (schema or not tables):
            return False
        span = 1 if _COMMITS_UNNUMBERED else self.committed_span()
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
            last = max(self.claimed, default=known)
            self.claimed.update(range(last + 1, last + 1 + span))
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

    def _advance(self, number):
        """Take ``number`` as the chain's last (None: the chain is broken)."""
        self.known = number
        self.claimed = {n for n in self.claimed if number is not None and n > number}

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
