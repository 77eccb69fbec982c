"""The connection proxy: the one road by which a model's statements reach DuckDB.

`ConnectionProxy` wraps a raw DuckDB connection for one model. It owns the
connection's re-entrant statement lock, settles the model's rules and issues
the queued catalog registrations before a statement, keeps the per-connection
column cache in step with DDL, marks rule results stale after writes and tells
the extension's edge cache about two-column writes.

The statement road (``execute``) is here; the pieces it hands a statement to
are modules of their own, each taking the proxy: ``connection_forwards`` (the
DuckDB connection methods it forwards, wrapped), ``statement_settling`` (the
rules settled before a statement), ``write_plans`` (a text that may write:
its plans, their run, the caller's count), ``statement_aftermath`` (the views,
the rules, the column cache and the catalog after a statement) and
``statement_claims`` (a caller's statement's number claimed in the data
version's chain). Its collaborators (the views' feed, the edge announcer, the
transaction watch, the key checks, the package's reads, the registration
flush, the data version's road, the schema checkpoints) each hold it weakly.

What it reads off a statement's text (the splitting, the leading words, the
write targets, the text facts) is in ``kelvo_duckdb.statement_text``; how a
statement of the caller's finds the caller's variables, in
``kelvo_duckdb.caller_scope``.
"""
from __future__ import annotations

from typing import Callable

import contextlib
import threading
import weakref
import warnings

from kelvo_duckdb.committed_reads import caller_of, refuse_uncommitted_reads, runs_committed_reads
from kelvo_duckdb.interrupts import (call_guard, interrupt_extension, interruptible, is_interrupt_error,
                                     request_interrupt, wait_for_repeats)
import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.derived_reads import tables_read_by_rules
from kelvo_duckdb.fact_refusals import has_untold_refusals, tell_refusal_read_by
from kelvo_duckdb.bridge_keys import forget_bridges_made_keyed, tables_made_again
from kelvo_duckdb.model_state import (
    bridged_view_names, graph_edge_concepts_of, kept_of, registration_waits)
from kelvo_duckdb.statement_results import finish, parsed
from kelvo_duckdb.data_version import DataVersion, current_place
from kelvo_duckdb.generations import generations_for
from kelvo_duckdb.caller_scope import _callers_frame, _run_in_callers_scope
from kelvo_duckdb.statement_text import (
    _OPENS_TRANSACTION, _READS_ONLY, _SPLITS, _TRANSACTION_CONTROL, _UNREAD, _WRITTEN_TABLES,
    _holds_cte_write, _is_plain_read, _may_change_data, _moves_table_set,
    _refuse_unusable_settings, _remember_split, _remember_text, _scratch_table,
    _stamp_graph_reads, _temporary_tables_only, _text_facts,
    _transaction_step, _unstamp_graph_tree, _written_table)
import kelvo_duckdb.graph_journal as graph_journal
from kelvo_duckdb.view_feed import ViewFeed
from kelvo_duckdb.edge_announcements import EdgeAnnouncer
from kelvo_duckdb.transaction_watch import TransactionWatch
from kelvo_duckdb.key_checks import KeyChecks, _note_announced_write
from kelvo_duckdb.package_reads import PackageReads
from kelvo_duckdb.registration_flush import RegistrationFlush
from kelvo_duckdb.data_version_road import DataVersionRoad, _model_tables
from kelvo_duckdb.schema_checkpoints import SchemaCheckpoints
from kelvo_duckdb.statement_aftermath import _ForgetOnFailure
import kelvo_duckdb.statement_claims as statement_claims
from kelvo_duckdb.statement_claims import _statement_claim
from kelvo_duckdb.statement_settling import _settle_rules
from kelvo_duckdb.write_plans import _after_planned, _run_planned, _write_plans
from kelvo_duckdb.connection_forwards import (_wrap_begin, _wrap_commit, _wrap_locked, _wrap_rollback,
                                              _wrap_write_capable)

# How many numbers claimed past the chain's last a statement that makes no opening probe may find.
_UNPROBED_CLAIMS = 64


_COUNT_STATEMENT = 'SELECT CAST(? AS BIGINT) AS "Count"'


def _run_release(con, statement):
    try:
        con.execute(statement).fetchall()
    except Exception:
        # The connection may already be closed; nothing is left to release then.
        pass


def _column_cache():
    return column_cache


@contextlib.contextmanager
def data_road(model, deferred=False, writes=()):
    """One call of the package's own (a query's run, a check of the requirements, a load) on the
    data version of ``model``'s database: the version is read when it begins, so no kept answer
    it gives rests on data someone else changed, and the transactions it runs are its own.

    ``deferred``: the version is read later in the call instead, by ``rerun_read`` (whose read's own
    probe reads it) or ``settle_call``, one of which the call makes before it runs anything else.
    ``writes``: names of tables the call is about to write itself; when its reading is the database's
    first, their rows are read once the call ends instead (a first read compares with nothing, and what
    it found of them would be replaced by what the call wrote)."""
    con = getattr(model, "con", None)
    if not isinstance(con, ConnectionProxy):
        yield
        return
    # The call is guarded from its first statement: a Ctrl-C that lands on one of its bookkeeping
    # statements (whose caller may expect failures and swallow the error DuckDB's client raises for it)
    # stops the call as KeyboardInterrupt all the same.
    with call_guard(model), con.data_road(deferred, call=True, writes=writes):
        yield


def settle_call(model):
    """Read the data version now when the call of ``model``'s the calling thread is in put it off
    (``data_road(model, deferred=True)``) and it is not read yet."""
    con = getattr(model, "con", None)
    if isinstance(con, ConnectionProxy):
        con.data_version_road.settle_call()


# ---------------------------------------------------------------------------
# The proxy
# ---------------------------------------------------------------------------


class ConnectionProxy:
    """Serialises and instruments every statement of one model's connection."""

    _SQL_PASSTHROUGHS = frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany", "from_query", "query",
         "rollback", "sql"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset(
        {"execute_many", "executemany", "from_query", "query", "sql"}
    )

    # Forwarded connection methods that must not wait for the statement lock:
    # interrupting a running statement is done from another thread.
    _UNLOCKED_FORWARDS = frozenset({"interrupt"})

    # Set once the extension turns out to lack sovra_compile_ast_noted (a build before it).
    _noted_compile_missing = False

    # A statement of the caller's, run where DuckDB finds the caller's frames (see ``_run_in_callers_scope``):
    # for the modules the proxy hands a statement to (graph_journal).
    run_in_callers_scope = staticmethod(_run_in_callers_scope)

    def refusal_ends_transaction(self, ask=False):
        """Whether a statement of the caller's DuckDB refuses now would end the calling thread's transaction
        (DuckDB 2, one that may be open; with ``ask``, one DuckDB says is open): it then runs in the one form
        that can stand, seeing the caller's variables from its first run (see
        ``TransactionWatch.failures_keep_transaction``). The package's own statements keep their forms."""
        if self._transactions.failures_keep_transaction():
            return False
        if _callers_frame() is None:
            # The package's own statement (a load's, in its transaction or the caller's): its forms bind.
            return False
        return not self._transactions.failures_keep_transaction(ask)

    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = threading.RLock()
        self._edge_scope = threading.local()
        # The thread that made the proxy uses the connection itself; every other
        # thread gets a cursor of its own, so a result belongs to the thread that
        # ran its statement and transactions of different threads stay apart.
        self._owner_thread = threading.get_ident()
        self._thread_state = threading.local()
        # Weak: a thread's cursor lives while its thread does (its local holds it) or a result of it is
        # held, and is closed with its database connection once neither is, so threads that come and go
        # (a server's per-request threads) leave no connection behind.
        self._thread_cursors = []
        # What its writes give the incremental views (and what it keeps to know which views read a table).
        self._views = ViewFeed(self)
        # What the extension's edge cache hears of its two-column writes.
        self._edges = EdgeAnnouncer(self)
        # What it knows of the transactions on its connections, the package's own among them.
        self._transactions = TransactionWatch(self)
        # What the extension is told of the data's moves, which its kept key checks and graphs rest on.
        self._key_checks = KeyChecks(self)
        # The package's own reads: its compiled SELECTs, compiles of a tree, the extension's and the catalog's.
        self._reads = PackageReads(self)
        # The model's queued catalog registrations, issued before a statement.
        self._registrations = RegistrationFlush(self)
        # The data version's road its calls and statements go on.
        self._road = DataVersionRoad(self)
        # The checkpoint its schema changes make due.
        self._checkpoints = SchemaCheckpoints(self)

    # The collaborators, as the package's other modules reach them through the connection (a plain
    # DuckDB connection has none of these: a caller asks with getattr(con, name, None)).

    @property
    def data_version_road(self):
        """The data version's road of this connection's calls and statements (``DataVersionRoad``)."""
        return self._road

    @property
    def transaction_watch(self):
        """What the proxy knows of the transactions on its connections (``TransactionWatch``)."""
        return self._transactions

    @property
    def package_reads(self):
        """The package's own reads: compiled SELECTs, compiles of a tree, the extension's and the catalog's
        (``PackageReads``)."""
        return self._reads

    @property
    def key_checks(self):
        """What the extension is told of the data's moves, which its kept key checks rest on (``KeyChecks``)."""
        return self._key_checks

    @property
    def view_feed(self):
        """What the connection's writes give the incremental views, and which views read a table
        (``ViewFeed``)."""
        return self._views

    @property
    def edge_announcer(self):
        """What the extension's edge cache hears of the connection's two-column writes (``EdgeAnnouncer``)."""
        return self._edges

    @property
    def schema_checkpoints(self):
        """The checkpoint the connection's schema changes make due (``SchemaCheckpoints``)."""
        return self._checkpoints

    @property
    def noted_compile_missing(self):
        """True once the extension turned out to lack the one-statement compile (sovra_compile_ast_noted,
        a build before it): the query road then compiles a tree and runs its text in two statements."""
        return self._noted_compile_missing

    def note_compile_missing(self):
        """The extension turned out to lack the one-statement compile (see ``noted_compile_missing``)."""
        self._noted_compile_missing = True

    @property
    def thread_state(self):
        """What the proxy and its collaborators keep per thread (a ``threading.local``): the calling
        thread's cursor, its unread result of the package's own, the views' undo of its transaction and
        capture of its write, the road's unfollowed writes."""
        return self._thread_state

    @property
    def edge_scope(self):
        """The per-thread depths of ``edges_announced_by_caller()`` and ``view_copy_back()`` (a
        ``threading.local``; ``depth`` and ``copy_back``, absent before the first scope)."""
        return self._edge_scope

    @property
    def model(self):
        """The model whose statements this connection runs (None for a connection of no model's)."""
        return self._model

    @property
    def raw_connection(self):
        """The DuckDB connection this one wraps: the model's, which the thread that made the proxy runs on.

        A statement or cursor of its own runs outside the proxy: nothing settles the rules first, counts
        its numbers as the package's own, or tells the kept answers of what it writes (they find out as
        they would of another connection's write). Other threads' statements run on their own cursors
        (``thread_connection()``).
        """
        return self._con

    @property
    def graph_journal_columns(self):
        """Per table (its lower-case name), the columns the graph journal first looked up for a write to
        it, or None where a temporary table of the caller's connection shadowed it
        (``graph_journal.table_columns``)."""
        return self.__dict__.setdefault("_graph_journal_columns", {})

    @property
    def graph_journal_cursor(self):
        """The cursor the graph journal announces a write's rows on, kept open for the package's own
        statements; None before the first announcement and after one that could not end its transaction
        (the next makes a new cursor). Set to None, it is let go (``release()`` closes it)."""
        return self.__dict__.get("_graph_journal_cursor")

    @graph_journal_cursor.setter
    def graph_journal_cursor(self, cursor):
        if cursor is None:
            self.__dict__.pop("_graph_journal_cursor", None)
        else:
            self.__dict__["_graph_journal_cursor"] = cursor

    @property
    def table_columns_cache(self):
        """The column cache's table cache of this connection as ``column_cache`` last handed it to the proxy
        (the one place it is kept when the connection cannot be weakly referenced); None before."""
        return self.__dict__.get("_table_columns_cache")

    @table_columns_cache.setter
    def table_columns_cache(self, cache):
        self.__dict__["_table_columns_cache"] = cache

    def thread_connection(self):
        """The DuckDB connection the calling thread's statements run on.

        The thread that created the proxy uses the model's connection; any other
        thread gets its own cursor on the same database (made on first use, set
        up with the connection settings the extension load recorded). A cursor
        sees committed data, its own transaction and its own results only.
        """
        if threading.get_ident() == self._owner_thread:
            return self._con
        state = self._thread_state
        cursor = getattr(state, "con", None)
        if cursor is not None:
            return cursor
        with self._lock:
            cursor = self._con.cursor()
            for statement in self.__dict__.get("_connection_setup", ()):
                try:
                    cursor.execute(statement)
                except Exception as exc:
                    self.warn_bookkeeping("setting up a thread's cursor", exc, before=True)
            # Its statements are the thread's statements through the proxy, as the model's connection's are.
            self.data_version().claim(cursor)
            self._thread_cursors = [ref for ref in self._thread_cursors if ref() is not None]
            self._thread_cursors.append(weakref.ref(cursor))
        state.con = cursor
        return cursor

    def record_connection_setup(self, statement):
        """Remember a SET statement that every thread's cursor must also run."""
        self.__dict__.setdefault("_connection_setup", []).append(statement)

    def statement_lock(self):
        """The statement lock; hold it around an execute-and-fetch sequence."""
        return self._lock

    @contextlib.contextmanager
    def edges_announced_by_caller(self):
        """Within this scope the caller announces the edges it writes itself.

        The package's loaders tell the edge cache the keys they store; reading
        their two-column writes back from the statement text as well would
        announce every pair twice and cost a second pass over large loads.
        """
        state = self._edge_scope
        state.depth = getattr(state, "depth", 0) + 1
        try:
            yield
        finally:
            state.depth -= 1

    @contextlib.contextmanager
    def internal_catalog_clear(self):
        """Within this scope a clear of the extension's catalog is a resync's own: the resync moves the
        sync epoch itself, so the clear's statement does not."""
        self._sovra_internal_catalog_clear = True
        try:
            yield
        finally:
            self.__dict__.pop("_sovra_internal_catalog_clear", None)

    def internal_catalog_clear_ends(self):
        """Whether the statement that just ran is a resync's own clear of the extension's catalog
        (``internal_catalog_clear()``); the scope's mark is let go either way."""
        return bool(self.__dict__.pop("_sovra_internal_catalog_clear", False))

    @contextlib.contextmanager
    def view_copy_back(self):
        """Within this scope the statements bring a relation's table up to its view.

        They write rows the view already holds: no view is fed from them, and a
        MERGE among them marks no view for a rebuild.
        """
        state = self._edge_scope
        state.copy_back = getattr(state, "copy_back", 0) + 1
        try:
            with self.edges_announced_by_caller():
                yield
        finally:
            state.copy_back -= 1

    def register_release(self, statement):
        """Run `statement` on the raw connection once this proxy is collected.

        The extension loader uses it to hand back the model's hold on the
        extension's per-database connection, so a dropped model frees its
        database.
        """
        import weakref

        finalizer = weakref.finalize(self, _run_release, self._con, statement)
        finalizer.atexit = False
        self._release_finalizer = finalizer
        return finalizer

    # -- forwarding --------------------------------------------------------

    @property
    def cursor(self) -> Callable[..., ConnectionProxy]:
        """A cursor on the same database, itself such a connection (DuckDB's ``cursor()``).

        Example: ``with m.con.cursor() as cur: cur.execute("SELECT 42").fetchall()``. Looking it up
        issues the queued catalog registrations first, as for every SQL entry point.
        """
        return self.__getattr__("cursor")

    def __enter__(self) -> ConnectionProxy:
        """The connection itself; the end of the ``with`` block closes it, as DuckDB's does.

        For the model's own connection that closes the model (``Model.close``);
        for a cursor (``with m.con.cursor() as cur:``), the cursor alone.
        """
        return self

    def __exit__(self, exc_type, exc, traceback) -> None:
        model = self._model
        if self.__dict__.get("_parent") is None and model is not None and model.__dict__.get("con") is self:
            model.__exit__(exc_type, exc, traceback)
        else:
            self.close()
        return None

    def __repr__(self) -> str:
        model = self._model
        kind = "cursor" if self.__dict__.get("_parent") is not None else "connection"
        if model is None:
            return "<sovra %s over %r>" % (kind, self._con)
        state = ", closed" if self.__dict__.get("_closed") else ""
        describe = getattr(model, "describe_database", None)
        where = describe() if describe is not None else "?"
        return "<sovra DuckDB %s of Model %r on %s%s>" % (kind, model.__dict__.get("name", "?"), where, state)

    def close(self):
        """Close the connection, first writing the facts define() has queued.

        Facts stated with define() are written before the next statement; a
        model closed before issuing one would otherwise lose them silently.
        """
        with self._lock:
            model = self._model
            if model is not None and self.__dict__.get("_parent") is None and model.state.has_pending_rules:
                model.flush_pending_rules()
            self.release_and_close()
            self._closed = True
            return None

    def release_and_close(self):
        """Close the threads' cursors, hand back the extension's connection, close; unlike ``close()``,
        without writing the facts define() has queued (the model's close after one of them failed).

        The extension keeps a connection of its own that holds the database
        open; released first, closing the model's connection closes the
        database, which writes its log into the file (a checkpoint).
        """
        # A repeated stop of a call another thread ran may be working on a cursor of this connection.
        wait_for_repeats()
        self.release()
        self._con.close()

    def _live_thread_cursors(self):
        """The cursors of other threads still open (their thread runs, or a result of theirs is held)."""
        live = (ref() for ref in self.__dict__.get("_thread_cursors", ()))
        return [cursor for cursor in live if cursor is not None]

    def release(self):
        """What closing does before it closes the connection itself: the threads' cursors, the data
        version's probes and the extension's own connection are let go, and the connection stays open
        (a caller detaches a file from it next). Doing it twice does nothing."""
        cursors, self._thread_cursors = self._live_thread_cursors(), []
        journal = self.__dict__.pop("_graph_journal_cursor", None)
        if journal is not None:
            cursors.append(journal)
        version = self.__dict__.get("_data_version")
        if version is not None:
            version.release()
        for cursor in cursors:
            try:
                cursor.close()
            except Exception:
                pass
        finalizer = self.__dict__.pop("_release_finalizer", None)
        # Detached and run here rather than called: at interpreter exit the
        # finalizers are already shut down and calling one does nothing.
        detached = finalizer.detach() if finalizer is not None else None
        if detached is not None:
            _, func, args, _ = detached
            func(*args)

    def __getattr__(self, name):
        # Only reached for names the proxy itself does not have.  Private names
        # are never forwarded: they are the proxy's own lazily created fields.
        if name.startswith("__") or name in ("_con", "_model", "_lock", "_owner_thread",
                                              "_thread_state", "_thread_cursors", "_views", "_edges"):
            raise AttributeError(name)
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            try:
                self.flush_pending_registrations()
            except Exception:
                pass
        value = getattr(self.thread_connection(), name)
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS and callable(value):
            return _wrap_write_capable(self, name, value)
        if name == "rollback" and callable(value):
            return _wrap_rollback(self, value)
        if name == "cursor" and callable(value):
            return self._wrap_cursor(value)
        if name == "commit" and callable(value):
            return _wrap_commit(self, value)
        if name == "begin" and callable(value):
            return _wrap_begin(self, value)
        if callable(value) and name not in ConnectionProxy._UNLOCKED_FORWARDS:
            return _wrap_locked(self, name, value)
        return value

    def finish_package_result(self, outside=None):
        """Run an unread result on this thread's connection to its end before the next piece of work.

        DuckDB 2 refuses any other work on a connection (a relation, a
        registration, a transaction) while a result of ``execute()`` is unread.
        A statement the package ran for itself and read only in part is
        finished before the next call; so is any unread result when the
        package's own code makes the call. A result the user's code holds
        meets the user's next call on the connection as on a plain DuckDB
        connection of the same release.
        """
        state = self._thread_state
        pending = getattr(state, "package_result", None)
        state.package_result = None
        if pending is None:
            if outside if outside is not None else _callers_frame() is not None:
                return
            # The package's own work (a load, a query, a solve) finishes whatever result is unread
            # first, as DuckDB 1.5 dropped it: only the user's own calls meet DuckDB's refusal.
            pending = self.thread_connection()
        try:
            finish(pending)
        except Exception as exc:
            self.warn_bookkeeping("finishing an unread result", exc)

    def _note_result(self, result, outside=None):
        """Remember ``result`` as the package's own when package code ran the statement, or when
        the package answered the caller's write with a count of its own: DuckDB finishes a write
        itself, so the count a write returns must not hold the connection either. ``outside``: whether
        code outside the package made the call, when the caller asked already."""
        counted = self._thread_state.__dict__.pop("counted_write", False)
        if outside is None:
            outside = _callers_frame() is not None
        own = result is not None and (counted or not outside)
        self._thread_state.package_result = result if own else None
        return result

    def count_answer(self, con, n_rows):
        """The write's row count as DuckDB gives it, from a statement of the package's own."""
        self._thread_state.counted_write = True
        return con.execute(parsed(con, _COUNT_STATEMENT), [n_rows])

    def interrupt(self):
        """Stop the statement running now on the model's connection, from any thread.

        The statement may run on the model's connection (the thread that made
        the model) or on another thread's cursor: each of them is interrupted,
        without the statement lock, which the running statement holds. A
        connection running nothing is not affected (the next statement runs).
        """
        # A call of the model's on the main thread (to_df(), solve()) runs several statements:
        # the ones after this, until it returns, are stopped too. Asked first: a stopped extension
        # call reports the stop as an error of its own at once, and the call's guard tells it for
        # the interrupt only once the request stands.
        stopped = request_interrupt() or []
        for con in self._running_connections():
            if stopped:
                # Every statement of the package's runs inside a guard, and the open ones were just
                # interrupted while their calls ran: interrupted here, after a call may have returned,
                # DuckDB would stop the next statement its thread starts.
                break
            try:
                con.interrupt()
            except Exception:
                pass
        # The extension's path searches and rule fixpoints run inside one call
        # that DuckDB's interrupt cannot reach.
        interrupt_extension(self._con)

    def _running_connections(self):
        """The connections a statement of this proxy's may run on: its own, each thread's cursor, and
        those of the cursors made from it (``cursor()``) that are still open."""
        found = [self._con] + self._live_thread_cursors()
        for child in list(self.__dict__.get("_child_cursors", ())):
            if not child.__dict__.get("_closed"):
                found.extend(child._running_connections())
        return found

    def _wrap_cursor(self, attr):
        def cursor(*args, **kwargs):
            with self._lock, self.data_road():
                raw = attr(*args, **kwargs)
            child = ConnectionProxy(raw, self._model)
            child._parent = self
            # Held weakly: interrupt() reaches the cursor's statements while the program keeps it.
            self.__dict__.setdefault("_child_cursors", weakref.WeakSet()).add(child)
            return child

        cursor.__name__ = "cursor"
        return cursor

    # -- transactions (``TransactionWatch``) --------------------------------------

    def in_open_transaction(self):
        """Whether the calling thread's connection has an explicit transaction open, asked of DuckDB only
        when a statement since the last look may have opened one (``TransactionWatch.in_open``). The caller
        holds the statement lock."""
        return self._transactions.in_open()

    # -- bookkeeping helpers ----------------------------------------------

    def mark_written(self, model, tables=None):
        """A write took effect: the data changed, and the rules are stale unless ``tables`` (the
        lower-case names of every table it wrote, when known) are none the rules read or write."""
        state = model.state
        state.data_changed()
        if state.own_writes_unseen:
            return
        if tables is not None and getattr(model, "datalog_rules", None):
            read = self.rules_read(model)
            if read is not None and not (set(tables) & read):
                return
        model.datalog_dirty = True

    def rules_read(self, model):
        """``tables_read_by_rules(model)``, worked out once per statement the calling thread sends through
        the proxy: a write beside rules asks it up to three times (the graph journal's plan, the claim of
        its number, the mark after it), and each working-out walks every rule and concept. Kept for the
        statement's own road only (a call of the package's own may declare meanwhile), and under the
        rules it was worked out for, so a settling that changed them is not missed."""
        depth = self.data_version().depth
        memo = getattr(depth, "rules_read", None) if getattr(depth, "n", 0) else None
        if memo is None:
            return tables_read_by_rules(model)
        key = (id(model), tuple(map(id, getattr(model, "datalog_rules", None) or ())))
        if key not in memo:
            read = tables_read_by_rules(model)
            memo.clear()
            memo[key] = None if read is None else frozenset(read)
        return memo[key]

    def warn_bookkeeping(self, what, exc, before=False):
        """One RuntimeWarning per proxy and kind of bookkeeping failure. ``before``: the failure came
        before the statement (taking in what changed past the proxy), which then ran all the same."""
        warned = self.__dict__.setdefault("_warned_bookkeeping", set())
        key = (what, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        when = ("before a statement, which then ran all the same" if before
                else "after a statement that took effect")
        warnings.warn(
            "sovra: %s failed %s (%s: %s); later failures of this kind are not reported again."
            % (what, when, type(exc).__name__, exc),
            RuntimeWarning,
            stacklevel=4,
        )

    def unfollowed_tables(self, tables):
        """``tables`` as a frozenset when nothing else follows from a write of them (no incremental view is
        fed by one); None otherwise."""
        for table in tables:
            try:
                # The views a constant base rule seeds from the table are among ``seeds``.
                if self._views.views_of(table, seeds=True) or self._views.all_views_for(table):
                    return None
            except Exception:
                return None
        return frozenset(tables)

    def written_tables(self, statements):
        """The tables (lower-cased names) that the statements can change, when every one of them is a
        plain INSERT, UPDATE or DELETE of a named table that nothing else follows from (no extension call,
        no incremental view fed by the table); None otherwise."""
        if not statements:
            return None
        tables = set()
        for kind, text in statements:
            table = _WRITTEN_TABLES.get((kind, text), _UNREAD)
            if table is _UNREAD:
                table = _remember_text(_WRITTEN_TABLES, (kind, text), _written_table(kind, text))
            if table is _READS_ONLY:
                continue
            if table is None:
                return None
            tables.add(table)
        return self.unfollowed_tables(tables)

    def extract_statements(self, text):
        """DuckDB's split of `text` as (kind, statement text) pairs, or None."""
        split = _SPLITS.get(text) if isinstance(text, str) else None
        if split is None:
            try:
                statements = self.thread_connection().extract_statements(text)
            except Exception:
                self._transactions.may_be_open()
                self._extensions_may_have_loaded()
                return None
            split = tuple((getattr(s.type, "name", str(s.type).rsplit(".", 1)[-1]), s.query) for s in statements)
            _remember_split(text, split)
        for kind, _statement in split:
            if kind == "TRANSACTION":
                self._transactions.may_be_open()
            elif kind == "LOAD":
                self._extensions_may_have_loaded()
        if _holds_cte_write(text):
            # The kinds say nothing of a write a WITH clause holds (a SELECT's, or a write beside
            # another table's): the text is taken as one whose writes are not known.
            return None
        return list(split)

    def announced_writes(self):
        """Per table, the write announced with its rows that moved it last, as the connection's cursors
        share it: (the table's generation after it, what the extension answered at its begin)."""
        root = self
        while root.__dict__.get("_parent") is not None:
            root = root.__dict__["_parent"]
        announced = root.__dict__.get("_announced_writes_by_table")
        if announced is None:
            announced = root.__dict__.setdefault("_announced_writes_by_table", {})
        return announced

    def _extensions_may_have_loaded(self):
        """Tell the data version, when there is one yet, that an extension may have been loaded."""
        root = self
        while root.__dict__.get("_parent") is not None:
            root = root.__dict__["_parent"]
        version = root.__dict__.get("_data_version")
        if version is not None:
            version.extensions_may_have_loaded()

    # -- the data version ----------------------------------------------------

    def _root(self):
        """The proxy this one's cursors were made from, first of all (itself when it was made from none)."""
        root = self
        parent = root.__dict__.get("_parent")
        while parent is not None:
            root = parent
            parent = root.__dict__.get("_parent")
        return root

    def generations(self):
        """The counters of this connection's database that the kept answers rest on (``generations.py``;
        shared with the cursors made from it, and with every other wrapper of the same connection)."""
        found = self.__dict__.get("_generations")
        if found is not None:
            return found
        root = self._root()
        found = generations_for(root._con)
        model = root.__dict__.get("_model")
        if model is not None:
            found.readers.add(model)
        return self.__dict__.setdefault("_generations", found)

    def data_version(self):
        """The data version of this connection's database (shared with the cursors made from it)."""
        version = self.__dict__.get("_data_version")
        if version is not None:
            # The model's own connection, once made.
            return version
        root = self._root()
        version = root.__dict__.get("_data_version")
        if version is None:
            # Made when the model starts (its first statement): the database its tables live in is the
            # one the connection's unqualified names resolve in then, which need not be the default.
            version = DataVersion(root._con, current_place(root._con))
            # The model's connection: the proxy runs its statements (and accounts for its transactions).
            version.claim(root._con)
            version = root.__dict__.setdefault("_data_version", version)
        return version

    # -- the data version's road (``DataVersionRoad``) ---------------------------

    def data_road(self, deferred=False, call=False, writes=()):
        """One call of the package's own (``call``), or the road of a statement the proxy runs, as a
        context manager; see ``kelvo_duckdb.proxy.data_road``."""
        return self._road.data_road(deferred, call, writes)

    def fold_opening(self):
        """Whether the query road's call may leave the data version unread until its first statement
        (``DataVersionRoad.fold_opening``)."""
        return self._road.fold_opening()

    def has_derived_state(self):
        """Whether the model holds anything its writes must keep current: rules, facts queued for them, or
        incremental views bridged to its tables."""
        model = self._model
        state = getattr(model, "__dict__", None)
        if not state:
            return False
        held = state.get("state")
        return bool(state.get("datalog_rules") or (held is not None and held.has_pending_rules)
                    or bridged_view_names(model))

    def table_set_moved_by(self, statements, text=None):
        """Move the table-set generation for ``statements`` (of ``text``, where given). A CREATE TABLE or
        DROP TABLE of one table makes no view: a database the data version knew to have none still has
        none."""
        model = self.__dict__.get("_model")
        if model is not None:
            forget_bridges_made_keyed(model, tables_made_again(statements, text))
        version = self.data_version()
        generations = self.generations()
        before = generations.table_set
        carried = version.views_absent(before) and _scratch_table(statements, reading=True) is not None
        moved = generations.table_set_moved()
        if carried and moved == before + 1:
            version.no_views_at = moved

    def reaches_readers(self, tables):
        """Whether a change of the rows of ``tables`` (lower-case names; None: any) may reach something a
        model of the database keeps an answer of (a query's rerun, a passed check, a kept text, a rule's
        refusal): false only when the database has no view (as the data version's last read found, with
        no table made, altered or dropped since), and no model whose answers rest on these counters has
        rules that read one of them, bridged or standalone incremental views, or one of them among its
        own tables or the tables its wrappers stand for."""
        if not tables:
            return tables is not None
        generations = self.generations()
        version = self.data_version()
        if version.views.made or not version.views_absent(generations.table_set):
            return True
        readers = list(generations.readers)
        if not readers:
            return True
        for model in readers:
            if bridged_view_names(model):
                return True
            own = _model_tables(model)
            outside = kept_of(model).outside_tables or ()
            if any(table in own or table in outside for table in tables):
                return True
            state = model.__dict__.get("state")
            if state is None or state.has_pending_rules:
                return True
            if getattr(model, "datalog_rules", None):
                read = tables_read_by_rules(model)
                if read is None or set(tables) & set(read):
                    return True
        return False

    def follow_standalone_views(self, phase, text, statements=None, args=()):
        """Views made through ``m.con`` follow writes made past it (see ``kelvo_duckdb.standalone_views``):
        before a statement that reads a view or writes, stale views are made again; after it, the
        statements that made views are remembered and the views taken to hold their tables' rows."""
        version = self.data_version()
        views = version.views
        if not (views.made or _text_facts(text).names_view) or not views.concerns(text):
            return
        if phase == "before":
            # Asked before the statement runs: asked after it, the probe would take the place of the
            # result the caller is about to fetch.
            self._thread_state.views_in_transaction = self.in_open_transaction()
        elif _TRANSACTION_CONTROL.match(text):
            self._thread_state.views_in_transaction = bool(_OPENS_TRANSACTION.match(text))
        in_transaction = bool(getattr(self._thread_state, "views_in_transaction", False))
        # A cursor of its own only when a view is made again or a new one noted: opened on every
        # statement, it disturbed the statements a solve runs inside the caller's transaction.
        opened = []

        def cursor():
            if not opened:
                opened.append(version.source.cursor())
            return opened[0]

        try:
            if phase == "before":
                if not in_transaction and views.wants_views_current(text):
                    for view, exc in views.bring_up_to_date(cursor, version):
                        self.warn_bookkeeping("incremental view %r made again after a write past m.con" % view, exc, before=True)
                    views.refuse_reads_of_missing(text)
                return
            if statements:
                views.note(statements, args, cursor, version)
            defined = views.defines_tables(statements, text)
            if defined:
                views.note_dropped_here(cursor)
            views.held_now(version, in_transaction, defined)
        except Exception as exc:
            if phase == "before":
                raise
            self.warn_bookkeeping("incremental-view follow-up", exc)
        finally:
            for opened_cursor in opened:
                opened_cursor.close()

    def _quiet_road(self, facts):
        """Whether no one follows the statements of a text with ``facts`` but the kept answers' numbers and
        the data version: the model has no rules, queued facts, bridged views, queued registrations or
        graph edge concepts, its settling call is idle then, no incremental view was made through the
        connection and the text names none. Then the settling, the views' follow-up, the registration
        flush and the graph journal have nothing to do for it, and none is asked."""
        own = getattr(self._model, "__dict__", None)
        if not own or facts.names_view:
            return False
        state = own.get("state")
        model = self._model
        if (state is None or state.pending_rules or own.get("datalog_rules") or bridged_view_names(model)
                or registration_waits(model) or graph_edge_concepts_of(model) or has_untold_refusals(model)):
            return False
        settle = getattr(self._model, "flush_and_evaluate", None)
        if settle is not None and not getattr(getattr(settle, "__func__", None), "idle_without_work", False):
            return False
        return not self.data_version().views.made

    def _owners(self):
        owners = [self]
        parent = self.__dict__.get("_parent")
        if parent is not None:
            owners.append(parent)
        return owners

    # -- the statement road ------------------------------------------------

    def settle(self, writes=False, text=None):
        """Settle the model before the statement ``text`` (queued facts written, stale rules evaluated);
        a statement the program sends itself is then told the first refusal of queued facts
        (``fact_refusals``) whose tables it names (a query is told by its own road)."""
        _settle_rules(self, writes, text)
        model = self._model
        if text is not None and model is not None and has_untold_refusals(model) and _callers_frame() is not None:
            tell_refusal_read_by(model, self, text)

    def execute(self, query, *args, **kwargs):
        """Run one statement (or a script) with the proxy's bookkeeping.

        Ctrl-C while it runs stops the statement and raises KeyboardInterrupt.
        """
        text = str(query)
        facts = _text_facts(text)
        if facts.settings:
            _refuse_unusable_settings(text)
        with self._lock, interruptible(self.thread_connection()):
            # The frame ``finish_package_result`` and ``_note_result`` ask for: the same for both.
            outside = _callers_frame() is not None
            self.finish_package_result(outside)
            self._thread_state.__dict__.pop("counted_write", None)
            quiet_schema = self._quiet_schema_statements(text, facts)
            if quiet_schema is not None:
                return self._note_result(self._execute_quiet_schema(query, args, kwargs, text, quiet_schema),
                                         outside)
            version = self._road.opens(statement=True, noted=True, kept_reads=facts.graph_calls or facts.calls_graph,
                                       reads_nothing=self._reads_nothing_derived(text, facts))
            try:
                return self._note_result(self._execute_in_road(query, args, kwargs, text, facts), outside)
            finally:
                self._road.ends(version)

    def _quiet_schema_statements(self, text, facts):
        """DuckDB's split of ``text`` when it is one CREATE TABLE or DROP TABLE of one table (see
        ``_scratch_table``) sent on a quiet road (``_quiet_road``) outside any call of the package's own, and
        its split is known already; else None. Such a statement reads nothing the road brings up to date and
        writes no row anything follows: its road is ``_execute_quiet_schema``."""
        if facts.registers or facts.compiles or facts.graph_calls or facts.reads_committed or facts.names_view:
            return None
        split = _SPLITS.get(text)
        if split is None or _scratch_table(split, reading=True) is None:
            return None
        if getattr(self.data_version().depth, "n", 0) or _holds_cte_write(text) or not self._quiet_road(facts):
            return None
        return split

    def _reads_nothing_derived(self, text, facts):
        """Whether ``text`` is a CREATE TABLE (with a list of columns) or DROP TABLE of a table of the
        caller's own (``_scratch_table``), sent while nothing waits to be settled: it reads no table, so
        nothing need be brought up to date before it, and the road's opening probe is left to the next
        statement, which finds whatever changed before this one as well (see ``DataVersionRoad.opens``). The
        statement's number is then claimed as the one after the chain's last and those claimed since
        (``statement_claims._scratch_table_claim``): when someone else took one first, the count is short
        and the next probe reads the database."""
        if facts.registers or facts.compiles or facts.graph_calls or facts.names_view or facts.reads_committed:
            return False
        split = _SPLITS.get(text)
        if split is None or _scratch_table(split) is None:
            return False
        model = self._model
        own = getattr(model, "__dict__", None)
        state = own.get("state") if own else None
        if state is None or state.has_pending_rules or state.rules_dirty or bridged_view_names(model):
            return False
        version = self.data_version()
        # A long run of such statements probes now and then: a probe that follows the chain takes its
        # claims as passed (each claim looks at those after the chain's last).
        return not version.views.made and len(version.claimed) < _UNPROBED_CLAIMS

    def _execute_quiet_schema(self, query, args, kwargs, text, statements):
        """The road of a statement ``_quiet_schema_statements`` found: what the statement road does for it,
        without the checks that find nothing to do for such a statement on a quiet road. The table set and
        every data generation move on, the table's kept columns are forgotten, the chain of probes ends
        (no probe encloses the statement), and a due checkpoint is made."""
        self.__dict__.pop("_suppress_registration_flush", None)
        self.generations().table_set_moved()
        self._views.forget_columns(statements)
        self.generations().data_moved()
        con = self.thread_connection()
        try:
            with _ForgetOnFailure(self):
                result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True,
                                           seen_first=self.refusal_ends_transaction())
        finally:
            self.generations().data_moved()
            self.data_version().broken()
        self.__dict__.pop("_sovra_internal_catalog_clear", None)
        try:
            self.track_column_schema(text)
        except Exception as exc:
            self.warn_bookkeeping("column tracking", exc)
        self._checkpoints.note_change(statements, text)
        self._checkpoints.make_if_due()
        return result

    def _execute_in_road(self, query, args, kwargs, text, facts):
        catalog_neutral = bool(self.__dict__.pop("_suppress_registration_flush", False))
        quiet = self._quiet_road(facts)
        # Ending a transaction reads no derived rows, and settling there would
        # evaluate rules inside it; opening one settles them first, outside.
        if facts.settles and not quiet:
            self.settle(writes=facts.may_write, text=text)
        con = self.thread_connection()
        if facts.registers:
            # The extension's catalog changes past the resync: the next one is not skipped.
            self.generations().catalog.registration_noted()
        if not quiet:
            self.follow_standalone_views("before", text)
        if facts.reads_committed and self.in_open_transaction() and runs_committed_reads(con, text):
            refuse_uncommitted_reads(con, caller_of(text))
        if not catalog_neutral and not facts.schema_only_ddl and not quiet:
            self.flush_pending_registrations()
        statements = self.extract_statements(text)
        if _moves_table_set(statements):
            self.table_set_moved_by(statements, text)
            self._views.forget_columns(statements)
        own_transaction = getattr(self.data_version().depth, "own_transaction", None) is not None
        # Temporary tables are the connection's own: the data version never reads them (a solve's own
        # transaction makes its solution tables again).
        temporary_only = own_transaction and _temporary_tables_only(statements)
        if own_transaction and (statements is None or _moves_table_set(statements)) and not temporary_only:
            self._transactions.note_writes(None)
        telling = None
        if facts.compiles:
            # The rules' evaluation with moves to tell takes them in its own statement (run below, on the
            # road this text takes, by ``_execute_telling``).
            telling = self._key_checks.before_evaluation(con, text, args) if not kwargs else None
            if telling is None:
                self._key_checks.before_compile(con, text)
        if facts.calls_graph and not facts.graph_calls:
            # A graph call written by hand keeps its graph by its own stamp: the extension's data version,
            # told of every move the proxy knows of (its own statements', and what the road's reading found),
            # is what tells it that the graph's tables changed under that stamp.
            self._key_checks.tell_data_moves(con)
        if _may_change_data(statements):
            if facts.graph_calls:
                query = _stamp_graph_reads(query, False)
                _unstamp_graph_tree(con, query)
            tables = self.written_tables(statements)
            if own_transaction and not temporary_only:
                # The tables a statement of the package's own transaction wrote (None: not known).
                self._transactions.note_writes(tables)
            plan = None if quiet else self._graph_journal_plan(statements, text, args, kwargs, tables)
            generations = self.generations()
            # A plain write of tables no model reads leaves every kept answer standing (the extension is
            # still told of its tables before it next compiles).
            reaches = plan is not None or self.reaches_readers(tables)
            # Before and after: a finding made by another connection while it runs is not kept.
            before, first = generations.data_moved(tables, reaches)
            result = None
            try:
                # The tables no view reaches, when nothing the road ran since said so could have changed it.
                result = self._execute_telling(telling, query, args, kwargs, text, con, statements,
                                               catalog_neutral, quiet, tables if quiet else None)
            finally:
                during, after = generations.data_moved(tables, reaches)
                if plan is not None:
                    counted = self._announce_graph_write(plan, before, first, during, after)
                    if counted is not None:
                        result = counted
            return result
        if facts.graph_calls:
            self._key_checks.before_graph_calls(con, query)
            query = _stamp_graph_reads(query, True)
        return self._execute_telling(telling, query, args, kwargs, text, con, statements, catalog_neutral, quiet)

    def _execute_telling(self, telling, query, args, kwargs, text, con, statements, catalog_neutral, quiet,
                         unviewed=None):
        """``_execute_locked`` of ``text``; given ``telling`` (``KeyChecks.before_evaluation``), the rules'
        evaluation it runs is sent as that gave it, the extension told of the data's moves in the same
        statement, and with an extension built before that, told in a statement of its own and ``text``
        run as it stands."""
        if telling is None:
            return self._execute_locked(query, args, kwargs, text, con, statements, catalog_neutral, quiet,
                                        unviewed)
        told_text, told_args, told = telling
        try:
            result = self._execute_locked(told_text, told_args, kwargs, told_text, con,
                                          self.extract_statements(told_text), catalog_neutral, quiet, unviewed)
        except Exception as exc:
            if not self._key_checks.evaluation_without_telling(exc):
                raise
            self._key_checks.before_compile(con, text)
            return self._execute_locked(query, args, kwargs, text, con, statements, catalog_neutral, quiet,
                                        unviewed)
        told()
        return result

    def _graph_journal_plan(self, statements, text, args, kwargs, tables):
        """The plan to announce a write's rows to the kept graphs, or to take it as the package's own for
        the rules (see graph_journal), else None.

        Outside an open transaction only: the graphs read committed rows. Where rules or bridged views
        read the data, the data version is read first (as the road read it before settling them), so
        that an outside change before the write is seen before it; the road's opening probe is that
        reading when it found nothing and nothing ran since (``_observed_just_now``). Where only kept graphs follow the
        table, the write asks no probe of its own: its numbers are claimed past the chain's last (see
        ``claim_numbers``), and the next probe vouches for the whole gap at once, the write's numbers
        among the others. An outside change made before the write then leaves a number no one claims
        in that gap: the next call reads the database, finds the change (the write's own rows are
        taken from the base, see ``DataVersion.own_write``) and the tables it moved are read afresh,
        as when the probe before the write had found it."""
        state = getattr(self._model, "__dict__", {})
        if not tables or self._model is None or not (kept_of(self._model).graph_edge_concepts or state.get("datalog_rules")):
            return None
        try:
            plan = graph_journal.capture_plan(self, statements, text, args, kwargs, tables)
            if plan is None or self.in_open_transaction():
                return None
            if (not plan.graph or self.has_derived_state()) and not self._observed_just_now():
                self._road.observe()
            graph_journal.prepare(self, plan)
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None
        self._thread_state.graph_plan = plan
        return plan

    def _observed_just_now(self):
        """Whether the statement's road observed the data version when it opened and found nothing, and
        since then nothing has probed, read, claimed a number, broken the chain or moved a generation (no
        settling, no statement of the package's that accounts for itself). A second probe here would then
        vouch only for the moment since the first, which the write's claims already answer for, as they
        answer for the moment between any probe and the write: a number someone else took in it is one
        nobody claims, and the next probe reads the database. So does a number of a statement of the
        package's own that ran meanwhile without claiming it: where the second probe read the database
        before the write, the next one reads it after."""
        version = self.data_version()
        observed = getattr(version.depth, "observed", None)
        return observed is not None and observed == self._road.observed_standing(version)

    def _announce_graph_write(self, plan, before, first, during, after):
        """Announce the rows of a write that ran with its rows read back, when no other write moved its
        table's generation meanwhile; the chain of probes then goes on past it. Returns the caller's count
        when the write left it to the announcement (``plan.counting``, the connection it ran on), else None."""
        self._thread_state.__dict__.pop("graph_plan", None)
        counting, plan.counting = plan.counting, None
        table = plan.table
        if plan.rows is None or during.get(table) != first:
            return None if counting is None else self.count_answer(counting, plan.count)
        plan.before = "" if before.get(table) is None else str(before[table])
        plan.moved_to = str(after)
        version = self.data_version()
        result = None
        if counting is not None:
            result = graph_journal.announce_counting(self, plan, counting)
            announced = result is not None
            if result is None:
                result = self.count_answer(counting, plan.count)
            else:
                self._thread_state.counted_write = True
        else:
            announced = graph_journal.announce(self, plan)
        if announced and plan.graph and after == first + 1:
            # The announcement moved the table in the extension's data version (what its key checks and
            # kept graphs rest on): where nothing else moved since they were last forgotten (this cursor
            # and the connections it was made from), the next compile need not forget them all, which
            # would drop the graph the write is followed into.
            proxy = self
            while proxy is not None:
                proxy._key_checks.moved_on(first - 1, after)
                proxy = proxy.__dict__.get("_parent")
        if announced and not plan.graph and plan.begun is not None:
            # The extension followed the write from its rows: the next compile names it so.
            _note_announced_write(self.generations(), self.announced_writes(), table, after, plan.begun)
        if announced and version.own_write(table, plan.removed, plan.added):
            self._thread_state.road_unfollowed = False
            # The write's numbers claimed: the next probe then continues the chain past them.
            graph_journal.claim_numbers(version, plan)
        return result

    def _execute_locked(self, query, args, kwargs, text, con, statements, catalog_neutral, quiet=False,
                        unviewed=None):
        """Run the text with its write plans and the bookkeeping after it. ``quiet``: see ``_quiet_road``
        (a model without rules or views probes nothing before a read, and no view follows the text);
        ``unviewed``: the tables the text writes, when no incremental view reads or is seeded from any."""
        if _is_plain_read(text, statements):
            return self._run_plain_read(query, args, kwargs, text, con, statements, quiet)
        for step_kind, q in statements or ():
            if step_kind == "TRANSACTION" and _transaction_step(step_kind, q) == "commit":
                self._views.undo_check_abort(con)
                break
        if not args and not kwargs and statements is not None and len(statements) >= 2:
            parts = [q for _, q in statements]
            if self._views.any_statement_is_intercepted(parts):
                result = None
                for part in parts:
                    if catalog_neutral:
                        self._suppress_registration_flush = True
                    result = self.execute(part)
                return result
        plans = _write_plans(self, text, args, con, statements, unviewed)
        result = _run_planned(self, plans, query, args, kwargs, con, statements, unviewed)
        return _after_planned(self, plans, result, text, args, con, statements, quiet, unviewed)

    def _run_plain_read(self, query, args, kwargs, text, con, statements, quiet):
        """``_execute_locked`` of a plain read."""
        # Nothing to capture, announce or follow: none of the write plans applies and none of the
        # bookkeeping after a statement has anything to do for it.
        # On the quiet road (no rules, no view to follow) the read is claimed as a write there is
        # (``statement_claims._write_claim``): unclaimed, its number ended the chain and the next call
        # read the whole database.
        claim = _statement_claim(self, any_model=quiet)
        with _ForgetOnFailure(self):
            result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True,
                                               seen_first=self.refusal_ends_transaction())
        if claim is not None and claim[0].own_statement(claim[1]):
            # The read's number, the one after the chain's last (see ``statement_claims._statement_claim``).
            self._thread_state.road_unfollowed = False
        if not quiet:
            self.follow_standalone_views("after", text, statements, args)
        self._thread_state.__dict__.pop("graph_plan", None)
        self._thread_state.__dict__.pop("count_propagation", None)
        self.__dict__.pop("_sovra_internal_catalog_clear", None)
        return result

    # -- the data version's chain ----------------------------------------------------

    def table_names_claimed(self, text):
        """The names of the tables ``text`` (one statement) reads, as DuckDB's ``get_table_names`` gives
        them on the calling thread's connection, the naming's number claimed where it can be
        (``statement_claims.table_names_claimed``)."""
        return statement_claims.table_names_claimed(self, text)

    def link_own_statement(self, number):
        """Claim ``number``, which an autocommit statement of the calling thread's connection answered
        for itself, as the package's own in the data version's chain (when the chain stands)."""
        version = self.data_version()
        # Inside a transaction the statement takes no number of its own: it answers the transaction's.
        if version.known is not None and number is not None and number > version.known:
            version.link(number, 1)


    # -- durability of schema changes ------------------------------------------

    def rebuild_table(self, table, alter, build):
        """Write ``table`` again with ``build(connection)`` in place of the ALTER TABLE text
        ``alter`` (see table_rebuild), keeping every reader's bookkeeping as the ALTER would.

        The rows go out and back on the calling thread's own connection, so no incremental
        view or edge cache takes them for new rows; inside an open transaction the caller's
        commit or rollback decides, as for the ALTER.
        """
        from .table_rebuild import _in_own_transaction

        with self._lock, interruptible(self.thread_connection()):
            # Its statements run on the connection itself: a load's transaction cannot tell what they wrote.
            self._transactions.note_writes(None)
            self.generations().table_set_moved()
            self._views.forget_columns(None)
            written = [str(table).lower()]
            self.generations().data_moved(written)
            try:
                with _ForgetOnFailure(self):
                    _in_own_transaction(self.thread_connection(), build, self._transactions.asks_open())
            finally:
                self.generations().data_moved(written)
            try:
                self.track_column_schema(alter)
            except Exception as exc:
                self.warn_bookkeeping("column tracking", exc)
            self._views.forget_listings()
        return None

    # -- the package's own reads and the registration flush ----------------------

    def keep_package_result(self, result):
        """``result``, of a statement of the package's own on the calling thread's connection, is the one
        the next statement finishes first (``finish_package_result``)."""
        self._thread_state.package_result = result


    def execute_catalog_neutral(self, query, *args, **kwargs):
        """`execute` without issuing the queued catalog registrations first."""
        with self._lock:
            self._suppress_registration_flush = True
            try:
                return self.execute(query, *args, **kwargs)
            finally:
                self.__dict__.pop("_suppress_registration_flush", None)

    def flush_pending_registrations(self):
        """Issue the model's queued catalog registrations (``RegistrationFlush.flush``): what a statement
        through the connection sends first, for a caller that reads the catalog without one."""
        self._registrations.flush(self)


    # -- column cache ---------------------------------------------------------

    def invalidate_column_cache(self):
        """Forget the table columns kept for this connection (and the one it was made from): a statement
        that may have changed them failed partway. Never raises."""
        try:
            cache = _column_cache()
            for owner in self._owners():
                cache.invalidate_all(owner)
        except Exception:
            pass

    def track_column_schema(self, query_str):
        """Keep the column cache of this connection (and the one it was made from) in step with the
        column changes ``query_str`` makes: a column added is appended to its table's list, a table made,
        altered or dropped is forgotten, and anything else that may change columns forgets every list."""
        steps = _text_facts(query_str).column_steps
        if not steps:
            return
        cache = _column_cache()
        owners = self._owners()
        for step in steps:
            if step[0] == "added":
                for owner in owners:
                    cache.note_column_added(owner, step[1], step[2])
            elif step[0] in ("table", "altered"):
                for owner in owners:
                    cache.invalidate(owner, step[1])
                    if step[0] == "altered":
                        cache.note_altered(owner, step[1])
            else:
                for owner in owners:
                    cache.invalidate_all(owner)

    # -- incremental-view memos and warnings -----------------------------------

    # A transaction's propagations reach the views at once; a ROLLBACK withdraws the rows from the
    # tables only. So while a transaction the proxy saw begin is open, every propagation it sends is
    # noted, and when the transaction rolls back they are sent again reversed: each view then holds
    # what it held before the transaction, which is what it would hold recomputed from the tables.
    # The steps of the data version's base that follow the writes wait in the same list for the
    # COMMIT (its reads see committed rows only). ``fivm_undo`` on the thread's state is that list;
    # None when no transaction is known to be open; False when one may be open whose propagations
    # the list does not hold in full (the views are then rebuilt when it ends).

