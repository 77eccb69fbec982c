"""What a connection proxy knows of the transactions on its connections.

Whether the calling thread's connection has an explicit transaction open is asked of DuckDB only when a
statement the thread sent through the proxy could have opened one since it was last found closed: the
proxy's statement road says so (``may_be_open``, ``closed``). A transaction the package's own code opens
inside one of its calls (a load) asks its number when it begins and again before it commits, so that its
commit can be claimed as the call's own link of the data version's chain; the tables its statements may
have written are noted on the call (the data version's per-thread depth) for the call's closing probe.

``TransactionWatch`` is the proxy's collaborator for this. It keeps, per thread, whether a transaction may
be open, and whether the model's connection is one the package opened (no one else runs statements on it).
"""

from __future__ import annotations

import threading
import weakref

import duckdb

from kelvo_duckdb.caller_scope import _callers_frame
from kelvo_duckdb.data_version import ALL_TABLES
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import first_row, roll_back_through_interrupts

# DuckDB before 2 keeps a transaction through a statement refused while it was parsed or bound.
_FAILURES_KEEP_TRANSACTIONS = int(duckdb.__version__.split(".")[0]) < 2


class TransactionWatch:
    """The transactions of one proxy's connections (see the module's text)."""

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)
        # Per thread: ``transaction_seen``, whether a statement since the last look may have opened one.
        self._seen = threading.local()
        # The model's connection was opened by the package: a transaction opens on it only through the proxy.
        self._opened_here = False

    def may_be_open(self):
        """A statement the calling thread sends (a BEGIN, a transaction statement, a text DuckDB could not
        split) may open a transaction: the next ``in_open`` asks DuckDB."""
        self._seen.transaction_seen = True

    def closed(self):
        """The calling thread's transaction ended (a COMMIT or ROLLBACK through the proxy, or a transaction
        of the package's own committed): none is open now, and the next ``in_open`` need not ask DuckDB.
        The caller holds the statement lock."""
        self._seen.transaction_seen = False

    def opens(self):
        """Whether a BEGIN now opens a transaction of the package's own code inside one of its calls (a
        load) whose numbers the data version's chain can count (see ``begins``)."""
        version = self._proxy.data_version()
        depth = version.depth
        if not getattr(depth, "n", 0) or getattr(depth, "own_transaction", None) is not None:
            return False
        return version.known is not None and _callers_frame() is None

    def begins(self, own):
        """A transaction the package's own code just opened inside one of its calls (``own``, as
        ``opens`` found before its BEGIN) asks its number, so that its numbers can be
        counted as the call's own (see ``DataVersion.link``): its statements' tables are noted while it
        is open, and its commit links it into the chain. Its BEGIN left the table-set generation where
        it stood; it is noted, so that the commit can tell whether anything moved it meanwhile."""
        if not own:
            return
        version = self._proxy.data_version()
        depth = version.depth
        number = self._number()
        depth.own_transaction = number
        depth.own_table_set = self._proxy.generations().table_set
        if number is None:
            # Not counted as the call's own: its BEGIN moves the table-set generation as any other does.
            self._proxy.generations().table_set_moved()
            version.broken()

    def kept_tables(self):
        """Whether the package's own transaction about to end left the set of tables and views as it
        was: the table-set generation stands where it stood after its BEGIN (every statement through
        any proxy that may create, alter or drop a table moves it, and so does an outside change the
        data version found), and no statement of it wrote through a road whose effect is not known.
        Then its BEGIN and its COMMIT move no generation the compiled texts and the catalog's
        registrations rest on: a load's transaction alone keeps them."""
        depth = self._proxy.data_version().depth
        return (getattr(depth, "own_transaction", None) is not None
                and getattr(depth, "written", None) != ALL_TABLES
                and getattr(depth, "own_table_set", None) == self._proxy.generations().table_set)

    def committable(self):
        """Just before the package's own transaction commits, ask its number again. A transaction a
        failed statement aborted refuses it, and DuckDB's COMMIT then ends it as a ROLLBACK would,
        taking no commit number: its numbers are not claimed (the chain ends)."""
        depth = self._proxy.data_version().depth
        number = getattr(depth, "own_transaction", None)
        if number is None:
            return
        if self._number() != number:
            depth.own_transaction = None
            self._proxy.data_version().broken()

    def _number(self):
        """The number of the transaction open on the calling thread's connection; None when it refuses
        to say (a failed statement aborted it)."""
        try:
            return first_row(self._proxy.thread_connection().execute("SELECT txid_current()"))[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None

    def ends(self, committed):
        """The package's own transaction ended: committed, its numbers are the chain's next link."""
        version = self._proxy.data_version()
        depth = version.depth
        number = getattr(depth, "own_transaction", None)
        depth.own_transaction = None
        if number is None:
            return
        if not committed or not version.link(number, version.committed_span()):
            version.broken()

    def note_writes(self, tables):
        """Note the tables (lower-case names; None: not known) a statement of the package's own
        transaction may have written: the call's closing probe reads them as their base."""
        depth = self._proxy.data_version().depth
        if getattr(depth, "own_transaction", None) is None or getattr(depth, "frame_steps", False):
            # A frame's storing (``frame_steps``) writes a frame table and its own registrations only.
            return
        written = getattr(depth, "written", None)
        if tables is None or written == ALL_TABLES:
            depth.written = ALL_TABLES
        elif tables:
            depth.written = frozenset(tables) | (written or frozenset())

    def frame_steps(self, run):
        """``run()``: the statements through this proxy that store a frame (``model.data``: its registration
        under a private name, the look-up of a free table name, the CREATE TABLE ... AS of its table, the
        unregistration, a setting's read) and nothing else.

        Where the data version's chain stands, no call or transaction is open on the calling thread and the
        model has no rules or bridged views to bring up to date first, they run in one transaction of the
        package's own that asks its number: its commit claims the numbers it took (``DataVersion.link``),
        so the next call's probe continues the chain unless someone else took a number meanwhile. The frame
        table is one the reads skip and the registration is the model's connection's own (no other
        connection lists it), so every table's rows stand as the base holds them; the base's schema text
        does not (``DataVersion.own_schema_change``). Elsewhere, and again when a statement of the
        transaction fails (it is rolled back first), ``run()`` runs as it stands."""
        version = self._proxy.data_version()
        depth = version.depth
        with self._proxy.statement_lock():
            if (getattr(depth, "n", 0) or version.known is None or version.fixed or self._proxy.has_derived_state()
                    or self.in_open()):
                return run()
            # Queued registrations go first, outside the transaction: the extension reads the tables they
            # name on its own connection, which sees committed rows only.
            self._proxy.flush_pending_registrations()
            depth.n, depth.own_transaction, depth.written = 1, None, None
            depth.unobserved = depth.moved = False
            depth.frame_steps = True
            opened = failed = False
            try:
                self._proxy.begin()
                opened = True
                result = run()
                version.own_schema_change()
                self._proxy.commit()
                return result
            except Exception:
                failed = True
            except BaseException:
                if opened:
                    self._end_frame_steps()
                raise
            finally:
                depth.frame_steps = False
                if failed and opened:
                    self._end_frame_steps()
                self._proxy.data_version_road.ends(version)
        # Rolled back (or never begun): the statements run again as they stand.
        return run()

    def _end_frame_steps(self):
        """Roll back the transaction of ``frame_steps`` when it is still open (its commit may have
        ended it before failing); the chain ends with it."""
        self._proxy.data_version().broken()
        try:
            if self.asks_open():
                self._proxy.rollback()
        except BaseException as exc:
            # The look or the rollback failed or was stopped (a second Ctrl-C): the transaction may be
            # open still, so it is ended on the connection itself before the stop goes on.
            roll_back_through_interrupts(self._proxy.thread_connection())
            if is_interrupt_error(exc) or not isinstance(exc, Exception):
                raise

    def failures_keep_transaction(self, ask=False):
        """Whether a statement DuckDB refuses on the calling thread's connection leaves it usable.

        In autocommit a refused statement ends nothing. Inside an explicit transaction DuckDB 1.x refuses a
        statement that fails while parsing or binding and keeps the transaction; DuckDB 2 aborts the
        transaction at any error, so a statement of the caller's must then run in the form that can stand
        (no trial form first, and the caller's variables seen from the first run). A transaction that may
        be open (``may_be_open``, or a thread's first call) counts as open, unless ``ask``: DuckDB is then
        asked (``in_open``; the caller holds the statement lock).
        """
        if _FAILURES_KEEP_TRANSACTIONS or not getattr(self._seen, "transaction_seen", True):
            return True
        return ask and not self.in_open()

    def in_open(self):
        """Whether the calling thread's connection has an explicit transaction open.

        Asks DuckDB only when a statement this thread sent could have opened
        one (a transaction statement, a text DuckDB could not split, ``begin()``)
        since the last time it was found closed; a thread's first call asks.
        The caller holds the statement lock.
        """
        state = self._seen
        if not getattr(state, "transaction_seen", True):
            return False
        if self.asks_open():
            return True
        state.transaction_seen = False
        return False

    def none_open_yet(self):
        """The connection was opened by the package just now: no transaction is open on this thread."""
        self._seen.transaction_seen = False
        # No one but the proxy holds it: a transaction opens on it only through the proxy's statements.
        self._opened_here = True

    def in_autocommit_alone(self, connection):
        """Whether ``connection`` is the calling thread's, only the proxy runs statements on it (the
        package opened it, or it is a thread's cursor of the proxy's own) and no transaction is open on it
        (``in_open``, which knows every one the proxy's statements opened). A connection the
        caller handed over may have a transaction the proxy never saw opened. The caller holds the
        statement lock."""
        if connection is not self._proxy.thread_connection():
            return False
        if connection is self._proxy.raw_connection and not self._opened_here:
            return False
        try:
            return not self.in_open()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return False

    def asks_open(self):
        """Whether the calling thread's connection has an explicit transaction open."""
        con = self._proxy.thread_connection()
        try:
            first = first_row(con.execute("SELECT txid_current()"))[0]
            second = first_row(con.execute("SELECT txid_current()"))[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                # Ctrl-C landed on it: the call stops (taken for an aborted transaction, it went on).
                raise
            # An aborted transaction refuses everything but ROLLBACK.
            return True
        if first != second:
            # Two transactions of their own, in autocommit, each took exactly the number it answered.
            version = self._proxy.data_version()
            if version.known is not None:
                version.link(first, 1) and version.link(second, 1)
        return first == second
