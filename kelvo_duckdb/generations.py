"""The process's generations: the counters every cache of the package compares with.

One object, ``GENERATIONS``, holds them; every module that keeps or checks a cached answer reads them
here, and only the connection proxy and the catalog sync move them (through the methods below, each
under its lock). A cached answer records the counters it rested on and holds while they stand.

* ``table_set``: moves for every statement through any proxy that may create, drop or alter a table or
  view, or that ends a transaction (every statement kind but SELECT, INSERT, UPDATE, DELETE, MERGE INTO
  and EXPLAIN, and any text DuckDB cannot split), for a forwarded call of the connection that is not a
  read of results, and when the data version finds that the tables' or views' definitions changed.
  Rests on it: compiled texts (the plan cache's direct text, a query's rerun ticket), the catalog's
  registrations (``catalog_sync``), the bridged incremental views' registrations.
* ``data`` (with ``tables`` and ``unnamed_moves``): moves for every statement through any proxy that may
  change a table's rows (anything but a SELECT that calls no writing function of the extension's), and
  when the data version finds rows that changed. A move names the tables it can reach when the proxy
  knows them (a plain INSERT, UPDATE or DELETE, the rules' writes, an announced write): ``tables`` holds
  each named table's last move, and ``unnamed_moves`` counts the moves that named none (anything may
  have changed). Rests on it: the requirements' checks that passed, the key verdicts the compiler's
  join removals rest on (told to the extension before each compile, rule evaluation and graph
  statement), the rules' refusals, a query's rerun ticket, the answers kept for graph calls.
* ``sync_epoch``: moves when a model's schema may no longer be what the extension's shared catalog
  holds (a resync, the catalog cleared, the extension loaded again, a table made or dropped beside the
  rules). A model is in step while the epoch it last synced at stands.
* ``registrations``: counts the statements that registered into (or cleared) the extension's catalog
  outside a resync, through any model's connection: a resync is skipped only while none ran since it.

What they see: the statements the proxy runs, on every connection and cursor it wraps, and every
change the data version (``data_version.py``) finds. What they cannot see by themselves: a write the
proxy did not run (another connection or cursor of the database, DuckDB's appender, a relation's
``insert``, ``COPY`` on the raw connection, another process between two opens of a file). Those the
data version finds: when each call of the proxy begins it asks DuckDB for the next transaction number
(``txid_current()``); when the numbers since its last probe are not all the package's own, someone
else ran a transaction, and it reads the database (definitions, row counts and row-hash sums per
table, one snapshot) and moves ``table_set`` and ``data`` for what differs (naming the tables whose
rows changed). What neither sees is stated in ``data_version.py`` (frame tables, other attached
databases, other connections' temporary tables, two contents whose hashes sum alike).

The counters are process-wide, not per database: a move on one database's connection makes the caches
of every other database's models check again (coarse, never stale).
"""

import threading
import weakref


class Generations:
    """One database's data counters (see the module's text). Reads are plain attribute reads (an int read is
    atomic); every move and every read of more than one counter at once takes the counters' lock."""

    __slots__ = ("table_set", "data", "unnamed_moves", "tables", "reached", "lock", "readers", "__weakref__")

    def __init__(self):
        self.table_set = 0
        self.data = 0
        self.unnamed_moves = 0
        # {lower-cased table name: the data generation of its last move that named it}
        self.tables = {}
        self.reached = 0
        # Guards table_set, data, unnamed_moves, tables and reached.
        self.lock = threading.Lock()
        # The models whose kept answers rest on these counters (see ``readers_of``).
        self.readers = weakref.WeakSet()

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
    """The process's catalog counters (see the module's text), guarded by ``catalog_lock``."""

    __slots__ = ("sync_epoch", "registrations", "catalog_lock")

    def __init__(self):
        self.sync_epoch = 0
        self.registrations = 0
        self.catalog_lock = threading.Lock()

    def sync_epoch_moved(self):
        """Move the sync epoch on by one and return the value this call made."""
        with self.catalog_lock:
            self.sync_epoch += 1
            return self.sync_epoch

    def registration_noted(self):
        """A statement that registers into (or clears) the extension's catalog ran outside a resync."""
        with self.catalog_lock:
            self.registrations += 1


GENERATIONS = CatalogGenerations()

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


def table_set_generation(model):
    """The table-set generation of ``model``'s database now (see the module's text): text compiled against
    the tables one generation saw is reused only while the generation stands."""
    return generations_of(model).table_set


def data_generation(model):
    """The generation of the data ``model``'s kept answers read (``reached``, see the module's text): a
    finding about the data (requirements that held, a key that was verified) made while the number
    stood holds as long as it stands."""
    return generations_of(model).reached
