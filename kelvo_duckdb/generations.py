"""The generations: the counters every cache of the package compares with, one set per database.

Each database the package opened has one ``Generations`` object, found from the connection
(``generations_for``: one per DuckDB connection the package wraps, shared by every wrapper of that
connection and the cursors made from it; each in-memory database is a connection of its own, so it has
its own). A model finds its database's with ``generations_of(model)``; the connection proxy
(``ConnectionProxy.generations``) and the data version of that database (``data_version.py``) move them,
each move under the object's lock. A cached answer records the counters it rested on and holds while
they stand; a move on one database leaves every other database's caches as they were.

* ``table_set``: moves for every statement through the database's proxies that may create, drop or alter
  a table or view, or that ends a transaction (every statement kind but SELECT, INSERT, UPDATE, DELETE,
  MERGE INTO and EXPLAIN, and any text DuckDB cannot split), for a forwarded call of the connection that
  is neither a read of results nor an append of a named table, and when the data version finds that the
  tables' or views' definitions changed. Rests on it: compiled texts (the plan cache's kept text and
  its stamp), the catalog's registrations (``catalog_sync``), the bridged incremental views'
  registrations, the passed requirement checks.
* ``data`` (with ``tables`` and ``unnamed_moves``): moves for every statement through the database's
  proxies that may change a table's rows (anything but a SELECT that calls no writing function of the
  extension's), and when the data version finds rows that changed. A move names the tables it can reach
  when that is known (a plain INSERT, UPDATE or DELETE, an append of a named table, the rules' writes, an
  announced write, and the tables whose row counts or row-hash sums a read of the database found
  changed): ``tables`` holds each named table's last move, and ``unnamed_moves`` counts the moves that
  named none (anything may have changed). Rests on it: what the extension is told before each compile,
  rule evaluation and graph statement (``sovra_tables_moved`` with the tables moved since it was last
  told, or every table), so its kept key verdicts and kept graphs and graph answers, each held per
  table there, drop only what rests on a moved table.
* ``reached``: moves with every move of ``data`` that may reach a table something kept of a model of
  the database reads (``ConnectionProxy.reaches_readers``): every move that names no table, and every
  named move but one whose tables nothing reads. That is so only where the database has no view (as the
  last read of the database found, with nothing but single tables made or dropped since) and no model
  of the database has bridged or standalone incremental views, pending rules, rules that read one of
  the tables, or one of them among its own tables (``_model_tables``) or the tables its wrappers stand
  for (``m.Table``, ``m.data``). Rests on it
  (``data_generation(model)``): the requirements' checks that passed, the compiled texts that rest on a
  key verdict, the stamp of a query's kept text, the rules' refusals.

The catalog counters (``CatalogGenerations``) are the extension's catalog's: one object per database
instance that loaded the extension, found by the number the extension gives its state there
(``sovra_catalog_id()``, asked as the extension is loaded; ``catalog_generations_of(model)``). Every
connection and cursor of one database instance shares its catalog, and so these counters: two
connections that one process opened to one file are one instance (DuckDB hands the second the first's),
as are the cursors of an in-memory database; two in-memory databases, or two files, are two.

* ``sync_epoch``: moves when a model's schema may no longer be what its database's catalog holds (a
  resync, the catalog cleared, the extension loaded again, a rollback, a table made or dropped beside
  the rules). A model is in step while the epoch it last synced at stands.
* ``registrations``: counts the statements that registered into, forgot one registration of (or cleared)
  that catalog outside a resync, through any model's connection to the database: a resync is skipped, or
  sends only what differs from the plan the catalog holds, only while none ran since it (a model's own
  flush of what its declarations queued is added to its plan instead).
* ``extension_changes``: the extension's own count of the catalog's changes, which moves for every
  registration on any connection (a raw cursor, another connection of the file, a lazy relation fetched
  late: statements no proxy sees), as the last compile found it after the package's own registrations. The
  next compile passes it, and is refused when the catalog moved past it (``PackageReads.compile_tree_noted``).

A resync of one model puts out of step the models of its own database only (they share its catalog);
a model on another database keeps its compiled texts and reruns. A connection whose catalog's number is
not known (the extension is not loaded, or it is a build without the function) has the process's
counters, ``GENERATIONS``, which every such connection shares (coarse, never stale).

What the per-database counters see: the statements the proxies of the database run, on every connection
and cursor they wrap, and every change the data version finds. What they cannot see by themselves: a
write the proxy did not run (another connection or cursor of the database, DuckDB's appender called on
the raw connection, a relation's ``insert``, ``COPY`` on the raw connection, another process between two
opens of a file, a model on another connection of the same database). Those the data version finds:
when each call of the proxy begins it asks DuckDB for the next transaction number; when the numbers
since its last probe are not all the package's own, someone else ran a transaction, and it reads the
database (definitions, row counts and row-hash sums per table, one snapshot) and moves ``table_set``,
``data`` and (when it may reach a model's reads) ``reached`` for what differs, naming the tables whose
rows changed. What neither sees is stated in ``data_version.py`` (frame tables, other attached
databases, other connections' temporary tables, two contents whose hashes sum alike).

What each cache can and cannot see:

* the stamp of a query's kept text and a plan-cache text that rests on a key verdict: every move of ``reached``
  and ``table_set`` of its database and of its catalog's ``sync_epoch``; a write of a table no model
  of the database reads leaves them standing (they are run again as they stand, so their rows are read
  afresh in any case);
* a passed requirement check: the same counters; it is checked again after any write that may reach the
  model's tables;
* a kept key verdict and a kept graph (the extension's): the tables named in ``data`` since the extension
  was last told, or every table after a move that named none; a write of another table leaves them;
* a rule's refusal: ``reached``, with the rules' own reads;
* the bridged incremental views: the tables the data version names, by their own registrations.
"""

import itertools
import threading
import weakref

_STARTS = itertools.count(1)


class Generations:
    """One database's data counters (see the module's text). Reads are plain attribute reads (an int read is
    atomic); every move and every read of more than one counter at once takes the counters' lock."""

    __slots__ = ("table_set", "data", "unnamed_moves", "tables", "reached", "lock", "readers", "catalog",
                 "__weakref__")

    def __init__(self):
        # Each database's counters start far from every other's: a stamp one database's counters gave
        # equals no value another's take (a model whose connection is replaced compares with new ones).
        start = next(_STARTS) << 40
        self.table_set = start
        self.data = start
        self.unnamed_moves = 0
        # {lower-cased table name: the data generation of its last move that named it}
        self.tables = {}
        self.reached = start
        # Guards table_set, data, unnamed_moves, tables and reached.
        self.lock = threading.Lock()
        # The models whose kept answers rest on these counters (see ``readers_of``).
        self.readers = weakref.WeakSet()
        # The catalog counters of the extension's state this database shares (``catalog_generations_for``).
        self.catalog = GENERATIONS

    def table_set_moved(self):
        """Move the table-set generation on; returns the value this call made."""
        with self.lock:
            self.table_set += 1
            return self.table_set

    def data_moved(self, tables=None, reaches=True):
        """Move the data generation on; ``tables`` (lower-cased names) are the only tables the change
        can reach, or None when that is not known. ``reaches``: whether the change may reach a table
        that something kept of a model of the database reads (false only for named tables that none
        reads: ``reached`` then stands). Returns the generations the tables had before (None for a table
        that had none) and the new one."""
        with self.lock:
            self.data += 1
            if reaches or tables is None:
                self.reached = self.data
            before = {}
            if tables is None:
                self.unnamed_moves += 1
            else:
                for table in tables:
                    before[table] = self.tables.get(table)
                    self.tables[table] = self.data
            return before, self.data

    def data_mark(self):
        """(data generation, moves that named no tables) now: what ``tables_moved_since`` compares with."""
        with self.lock:
            return self.data, self.unnamed_moves

    def tables_moved_since(self, mark):
        """The tables (sorted lower-cased names) the data generation moved for since ``mark`` (see
        ``data_mark``), when every move since named its tables; None when one did not, or without a
        mark."""
        if mark is None:
            return None
        generation, unnamed = mark
        with self.lock:
            if self.unnamed_moves != unnamed:
                return None
            return sorted(table for table, moved in self.tables.items() if moved > generation)

    def table_generation(self, table):
        """The data generation of ``table``'s last move that named it; None when none did. Read under the
        lock by a caller that holds it (``lock``) when it compares more than one counter."""
        return self.tables.get(table)


class CatalogGenerations:
    """One catalog's counters (see the module's text), guarded by ``catalog_lock``."""

    __slots__ = ("sync_epoch", "registrations", "extension_changes", "catalog_lock", "__weakref__")

    def __init__(self):
        # Far from every other catalog's, as the data counters are: a model whose connection reaches
        # another catalog (the extension loaded later) is out of step with it.
        start = next(_STARTS) << 40
        self.sync_epoch = start
        self.registrations = start
        # The extension's own count of the catalog's changes (``sovra_catalog_changes()``) as the last
        # compile found it after the package's own registrations; None while a registration of the
        # package's (or one sent through a proxy) may have moved it since. A compile passes it along and
        # is refused when the catalog moved past it: someone registered past the proxies.
        self.extension_changes = None
        self.catalog_lock = threading.Lock()

    def sync_epoch_moved(self, keeps_count=False):
        """Move the sync epoch on by one and return the value this call made. ``keeps_count``: the move
        comes with no registration of the package's (a rollback, a table changed by someone else), so the
        count the next compile expects stands; otherwise (a resync's) it is no longer known."""
        with self.catalog_lock:
            self.sync_epoch += 1
            if not keeps_count:
                self.extension_changes = None
            return self.sync_epoch

    def registration_noted(self):
        """A statement that registers into (or clears) the extension's catalog ran outside a resync."""
        with self.catalog_lock:
            self.registrations += 1
            self.extension_changes = None

    def changes_expected(self):
        """The count the next compile passes (``extension_changes``); None: not known, the compile tells it."""
        with self.catalog_lock:
            return self.extension_changes

    def own_flush_counted(self, expected, registrations, statements, changes):
        """The package's own flush of ``changes`` registrations in ``statements`` statements went out whole,
        begun with ``expected`` (``changes_expected``) and ``registrations`` as they stood: each of its rows
        moves the extension's count by one, so when no other registration was noted meanwhile the next
        compile expects the count ``changes`` on. One sent past the proxies before the flush or after it
        moves the count further, and that compile finds it."""
        if expected is None:
            return
        with self.catalog_lock:
            if self.extension_changes is None and self.registrations == registrations + statements:
                self.extension_changes = expected + changes

    def own_registrations_counted(self, expected, changes):
        """The package's own registrations went out whole, one statement after another, begun with ``expected``
        (``changes_expected``) as it stood: each moved the extension's count by one (``changes`` in all), so
        the next compile expects it ``changes`` on. One sent past the proxies before them or after moves the
        count further, and that compile finds it; one noted through a proxy meanwhile does as well."""
        if expected is None:
            return
        with self.catalog_lock:
            if self.extension_changes is None or self.extension_changes == expected:
                self.extension_changes = expected + changes

    def changes_found(self, expected, count):
        """A compile that passed ``expected`` found the extension's count at ``count``: kept, unless a
        registration was noted meanwhile (which may have come after the count was read)."""
        with self.catalog_lock:
            if self.extension_changes == expected:
                self.extension_changes = count


# The process's catalog counters: those of every connection whose catalog's number is not known.
GENERATIONS = CatalogGenerations()

# {the number of an extension's state (``sovra_catalog_id()``): its catalog's counters}, while a
# database's counters hold them.
_BY_CATALOG = weakref.WeakValueDictionary()


def catalog_generations_for(generations, catalog_id):
    """Have ``generations`` (one database's counters) rest on the catalog counters of the extension's
    state numbered ``catalog_id`` (None: not known, the process's); returns them."""
    if catalog_id is None:
        found = GENERATIONS
    else:
        with _BY_CONNECTION_LOCK:
            found = _BY_CATALOG.get(catalog_id)
            if found is None:
                found = _BY_CATALOG[catalog_id] = CatalogGenerations()
    generations.catalog = found
    return found


def every_catalog():
    """The catalog counters of every catalog the process knows (the process's own included)."""
    with _BY_CONNECTION_LOCK:
        return [GENERATIONS] + list(_BY_CATALOG.values())


# {a DuckDB connection the package wrapped: its database's counters}.
_BY_CONNECTION = weakref.WeakKeyDictionary()
_BY_CONNECTION_LOCK = threading.Lock()
# The counters of a model whose connection is no wrapper of the package's (every such model shares them).
_UNWRAPPED = Generations()


def generations_for(connection):
    """The counters of the database ``connection`` (a DuckDB connection the package wraps) reaches: one
    object for every wrapper of that connection and the cursors made from them."""
    with _BY_CONNECTION_LOCK:
        try:
            found = _BY_CONNECTION.get(connection)
            if found is None:
                found = _BY_CONNECTION[connection] = Generations()
            return found
        except TypeError:
            # A connection that cannot be weakly referenced: counters of its own.
            return Generations()


def generations_of(model):
    """The counters of the database ``model``'s connection reaches."""
    con = getattr(model, "con", None)
    own = getattr(con, "generations", None)
    return own() if own is not None else _UNWRAPPED


def catalog_generations_of(model):
    """The catalog counters of the extension's state ``model``'s database shares (the process's when it
    is not known)."""
    con = getattr(model, "con", None)
    own = getattr(con, "generations", None)
    return own().catalog if own is not None else GENERATIONS


def table_set_generation(model):
    """The table-set generation of ``model``'s database now (see the module's text): text compiled against
    the tables one generation saw is reused only while the generation stands."""
    return generations_of(model).table_set


def data_generation(model):
    """The generation of the data ``model``'s kept answers read (``reached``, see the module's text): a
    finding about the data (requirements that held, a key that was verified) made while the number
    stood holds as long as it stands."""
    return generations_of(model).reached
