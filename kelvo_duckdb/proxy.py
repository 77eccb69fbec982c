"""The connection proxy: the one road by which a model's statements reach DuckDB.

`ConnectionProxy` wraps a raw DuckDB connection for one model. It owns the
connection's re-entrant statement lock, settles the model's rules and issues
the queued catalog registrations before a statement, keeps the per-connection
column cache in step with DDL, marks rule results stale after writes and tells
the extension's edge cache about two-column writes.

What it reads off a statement's text (the splitting, the leading words, the
write targets, the text facts) is in ``kelvo_duckdb.statement_text``; how a
statement of the caller's finds the caller's variables, in
``kelvo_duckdb.caller_scope``.
"""

from __future__ import annotations

from typing import Callable

import contextlib
import dataclasses
import sys
import threading
import weakref
import traceback
import warnings

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log

from kelvo_duckdb.committed_reads import caller_of, refuse_uncommitted_reads, runs_committed_reads
from kelvo_duckdb.interrupts import (call_guard, interrupt_extension, interruptible, is_interrupt_error,
                                     request_interrupt, wait_for_repeats)
from kelvo_duckdb.sql_text import quote_identifier
import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.settle_state import underived_reads_here, writes_facts_here
from kelvo_duckdb.derived_reads import RuleEvaluationError, refusal_stands, statement_reads_derived, tables_read_by_rules
from kelvo_duckdb.fact_refusals import PART_STAYS_IN_TRANSACTION, has_untold_refusals, keeping_fact_refusals, tell_refusal_read_by
from kelvo_duckdb.bridge_keys import forget_bridges_made_keyed, tables_made_again
from kelvo_duckdb.model_state import (
    bridged_view_names, graph_edge_concepts_of, kept_of, registration_waits)
from kelvo_duckdb.statement_results import begin_own, finish, first_row, parsed, roll_back_through_interrupts
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED, DataVersion, current_place
from kelvo_duckdb.generations import data_generation, generations_for
from kelvo_duckdb.statement_scan import _trim_statement
from kelvo_duckdb.caller_scope import _callers_frame, _run_in_callers_scope
from kelvo_duckdb.statement_text import (
    _ALTER_TABLE_RE, _FIVM_VIEW_REGISTRATION_RE, _GENERATED_RE, _OPENS_TRANSACTION,
    _PLAIN_TABLE_NAME, _READS_ONLY, _REGISTRATIONS, _ROWLESS_STATEMENT_TYPES, _SPLITS,
    _TABLE_SET_NEUTRAL_FORWARDS, _TRANSACTION_CONTROL, _UNREAD, _WRITE_KINDS, _WRITE_TARGETS, _WRITTEN_TABLES,
    _holds_cte_write, _is_plain_read, _is_rollback_statement, _may_change_data, _moves_table_set, _names_only,
    _parses_as_one, _refuse_unusable_settings, _remember_split, _remember_text, _scratch_table,
    _stamp_graph_reads, _statements_may_write, _strip_leading_ctes, _temporary_tables_only, _text_facts,
    _transaction_step, _unstamp_graph_tree, _written_table)
import kelvo_duckdb.graph_journal as graph_journal
from kelvo_duckdb.view_feed import ViewFeed
from kelvo_duckdb.edge_announcements import EdgeAnnouncer
from kelvo_duckdb.transaction_watch import TransactionWatch
from kelvo_duckdb.key_checks import KeyChecks, _note_announced_write
from kelvo_duckdb.package_reads import PackageReads
from kelvo_duckdb.registration_flush import RegistrationFlush
from kelvo_duckdb.data_version_road import DataVersionRoad, _model_tables

# The databases a schema change is checkpointed in: every attached database file this connection may write.
# The change may have been made in any of them (``USE`` another, or a name qualified with its database), and
# checkpointing one whose log is empty writes nothing.
_FILE_DATABASES_SQL = ("SELECT database_name FROM duckdb_databases() WHERE NOT internal AND NOT readonly"
                       " AND type = 'duckdb' AND path IS NOT NULL AND path <> '' AND path <> ':memory:'")



# How many numbers claimed past the chain's last a statement that makes no opening probe may find.
_UNPROBED_CLAIMS = 64


def _refusal_current(model, state):
    """Whether the rules' last refusal still stands: neither the rules nor the rows they read changed since."""
    if state.refusal is None:
        return False
    return refusal_stands(model, data_generation(model))


_COUNT_STATEMENT = 'SELECT CAST(? AS BIGINT) AS "Count"'



def _multiset_difference(old_rows, new_rows):
    """(old rows not among the new ones, new rows not among the old ones), counting repeats."""
    from collections import Counter

    old, new = Counter(map(tuple, old_rows)), Counter(map(tuple, new_rows))
    return list((old - new).elements()), list((new - old).elements())


def _quote_identifier(name):
    return quote_identifier(name)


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


@dataclasses.dataclass(slots=True, eq=False)
class _WritePlans:
    """The plans one text that may write runs with (``ConnectionProxy._write_plans``), and the rows they
    captured when it ran (``_run_planned``)."""

    single: bool = False
    kind: str | None = None
    trimmed: str | None = None
    fivm_returning: tuple | None = None
    capture_fivm: bool = False
    fivm_old_rows: list = dataclasses.field(default_factory=list)
    fivm_old_hashes: object = None
    text_plan: object = None
    graph_plan: object = None
    edge_plan: object = None
    copy_plan: object = None
    fivm_rows: list = dataclasses.field(default_factory=list)
    fivm_hashes: object = None
    edge_rows: object = dataclasses.field(default_factory=list)


class _ForgetOnFailure:
    """``with``: a statement that fails may have changed tables part way; what the proxy keeps of their
    columns and listings is forgotten before the failure goes on to the caller."""

    __slots__ = ("_proxy",)

    def __init__(self, proxy):
        self._proxy = proxy

    def __enter__(self):
        return None

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is not None:
            self._proxy.invalidate_column_cache()
            self._proxy._views.forget_listings()
        return False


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
            return self._wrap_write_capable(name, value)
        if name == "rollback" and callable(value):
            return self._wrap_rollback(value)
        if name == "cursor" and callable(value):
            return self._wrap_cursor(value)
        if name == "commit" and callable(value):
            return self._wrap_commit(value)
        if name == "begin" and callable(value):
            return self._wrap_begin(value)
        if callable(value) and name not in ConnectionProxy._UNLOCKED_FORWARDS:
            return self._wrap_locked(name, value)
        return value

    def _wrap_locked(self, name, attr, keeps_table_set=False):
        """`attr` called under the statement lock (register, fetches, begin, ...). ``keeps_table_set``: a
        BEGIN that opens the package's own transaction leaves the table-set generation to its end, which
        moves it only when something may have changed a table meanwhile (see ``TransactionWatch.kept_tables``)."""
        lock = self._lock

        moves = name not in _TABLE_SET_NEUTRAL_FORWARDS

        def locked(*args, **kwargs):
            with lock, interruptible(self.thread_connection()):
                if not moves:
                    return attr(*args, **kwargs)
                self.finish_package_result()
                # An append, a registration, a relation's insert: what it wrote is read off the
                # database before the next kept answer.
                version = self._road.opens(statement=True, reads_nothing=name in _REGISTRATIONS)
                try:
                    generations = self.generations()
                    # An append of a named table writes its rows alone: it changes no definition.
                    tables = self._appended_tables(args, kwargs) if name == "append" else None
                    if not keeps_table_set and tables is None:
                        generations.table_set_moved()
                    reaches = self.reaches_readers(tables)
                    generations.data_moved(tables, reaches)
                    try:
                        if name in _REGISTRATIONS:
                            result = self._run_registration(attr, args, kwargs)
                        else:
                            result = attr(*args, **kwargs)
                    finally:
                        generations.data_moved(tables, reaches)
                    if name == "append":
                        self._after_append(args, kwargs)
                    return result
                finally:
                    self._road.ends(version)

        locked.__name__ = name
        return locked

    def _run_registration(self, attr, args, kwargs):
        """``attr(*args, **kwargs)``: a ``register`` or ``unregister`` of the calling thread's connection.

        A registration is a temporary view of that connection alone: no other connection lists it, so the
        data version's base (the model's database's tables and views, read on a cursor of its own) never
        holds it, and it writes no table's rows. In autocommit DuckDB runs it in transactions that cannot
        ask their numbers (two for a frame, three for a relation, one to drop a name not registered), and
        beside rules or bridged views each would end the chain of probes: the next statement read the whole
        database. Where a statement's number may be claimed (``_claimable_version``), it runs inside one
        transaction of its own that asks its number and commits, which takes exactly that number (DuckDB 2:
        a commit takes none), claimed as the road's own; another connection's number meanwhile still ends
        the chain at the next probe. When it fails the transaction is rolled back and the chain ends."""
        version = self._claimable_version()
        if version is None:
            return attr(*args, **kwargs)
        con = self.thread_connection()
        if not begin_own(con):
            # A transaction the proxy did not open is open on the connection: the view is its own.
            return attr(*args, **kwargs)
        try:
            number, database = first_row(con.execute("SELECT txid_current(), current_database()"))
            result = attr(*args, **kwargs)
            con.execute("COMMIT")
        except BaseException:
            roll_back_through_interrupts(con)
            version.broken()
            raise
        # The number is the one of the connection's current database: the chain's only where that is the
        # model's (a connection moved elsewhere with USE takes numbers of another database's count).
        if database == version.database() and version.link(number, 1):
            self._thread_state.road_unfollowed = False
        return result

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

    def _wrap_begin(self, attr):
        def begin(*args, **kwargs):
            with self._lock:
                self.finish_package_result()
                # The rules settle before the transaction opens: inside it the
                # engine could not read what the transaction writes.
                self.settle(text="BEGIN")
                self._transactions.may_be_open()
                own = self._transactions.opens()
                try:
                    result = self._wrap_locked("begin", attr, keeps_table_set=own)(*args, **kwargs)
                except Exception:
                    if own:
                        self.generations().table_set_moved()
                    raise
                except BaseException:
                    if own:
                        self.generations().table_set_moved()
                    # A Ctrl-C raised as the BEGIN returned: the transaction it opened ends with it.
                    roll_back_through_interrupts(self.thread_connection())
                    raise
                try:
                    self._transactions.begins(own)
                    self._views.undo_begins()
                except BaseException:
                    self.generations().table_set_moved()
                    # Stopped asking the new transaction's number, or as the views' undo log began:
                    # nothing ran in it yet.
                    roll_back_through_interrupts(self.thread_connection())
                    raise
                return result

        begin.__name__ = "begin"
        return begin

    # -- transactions (``TransactionWatch``) --------------------------------------

    def in_open_transaction(self):
        """Whether the calling thread's connection has an explicit transaction open, asked of DuckDB only
        when a statement since the last look may have opened one (``TransactionWatch.in_open``). The caller
        holds the statement lock."""
        return self._transactions.in_open()

    def _wrap_commit(self, attr):
        def commit(*args, **kwargs):
            with self._lock, interruptible(self.thread_connection()):
                self.finish_package_result()
                version = self._road.opens(statement=True, noted=True)
                try:
                    if not self._transactions.kept_tables():
                        self.generations().table_set_moved()
                    self.generations().data_moved()
                    committed = False
                    self._transactions.committable()
                    self._views.undo_check_abort(self.thread_connection())
                    try:
                        result = attr(*args, **kwargs)
                        committed = True
                        if not self._views.transaction_ends(False):
                            self._views.rebuild_bridged_views()
                        # The transaction ended: the next check needs no statement to know none is open.
                        self._transactions.closed()
                    finally:
                        self.generations().data_moved()
                        self._transactions.ends(committed)
                    self._checkpoint_if_due()
                    return result
                finally:
                    self._road.ends(version)

        commit.__name__ = "commit"
        return commit

    def _wrap_write_capable(self, name, attr):
        def wrapped(*args, **kwargs):
            with self._lock, interruptible(self.thread_connection()):
                self.finish_package_result()
                stmt = args[0] if args and isinstance(args[0], str) else ""
                # A graph call written by hand: what changed before it is found first (see ``execute``).
                version = self._road.opens(statement=True, kept_reads=bool(stmt) and _text_facts(stmt).calls_graph)
                try:
                    return self._wrapped_locked(name, attr, args, kwargs)
                finally:
                    self._road.ends(version)

        wrapped.__name__ = name
        return wrapped

    def _wrapped_locked(self, name, attr, args, kwargs):
        stmt = args[0] if args and isinstance(args[0], str) else ""
        _refuse_unusable_settings(stmt)
        if stmt and _text_facts(stmt).registers:
            # As for execute(): the next resync is not skipped (a relation's statement runs when it is
            # fetched, after this).
            self.generations().catalog.registration_noted()
        statements = self._extract_statements(stmt) if stmt else None
        if not stmt:
            self._transactions.may_be_open()
        is_write = bool(stmt) and _statements_may_write(statements, stmt)
        if not stmt or _moves_table_set(statements):
            self._table_set_moved_by(statements if stmt else None)
            self._views.forget_columns(statements if stmt else None)
        if not stmt or _may_change_data(statements):
            tables = self._written_tables(statements) if stmt else None
            generations = self.generations()
            # Whether the write can reach what a model keeps: a plain write of a table no model reads
            # leaves every kept answer standing (the extension is still told of its tables).
            reaches = self.reaches_readers(tables)
            # Before and after: a finding made by another connection while it runs is not kept.
            generations.data_moved(tables, reaches)
            try:
                return self._wrapped_run(name, attr, args, kwargs, stmt, statements, is_write)
            finally:
                generations.data_moved(tables, reaches)
        return self._wrapped_run(name, attr, args, kwargs, stmt, statements, is_write)

    def _wrapped_run(self, name, attr, args, kwargs, stmt, statements, is_write):
        self._key_checks.before_compile(self.thread_connection(), stmt)
        if stmt and _text_facts(stmt).calls_graph:
            self._key_checks.tell_data_moves(self.thread_connection())
        target = None
        if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
            try:
                target = self._views.returning_target(stmt)
            except Exception:
                target = None
            if target is not None and target[2]:
                result = None
                for parameter_set in args[1]:
                    result = self.execute(stmt, parameter_set)
                return result
        text_plan = None
        if is_write and name in ("executemany", "execute_many"):
            # Rows read off the text for one parameter set at a time: each set
            # goes through the statement path when the text path can read it.
            sets = list(args[1]) if len(args) >= 2 and isinstance(args[1], (list, tuple)) else []
            try:
                readable = target is None and bool(sets) and self._views.text_plan(
                    stmt, sets[0], statements) is not None
            except Exception:
                readable = False
            if readable:
                result = None
                for parameter_set in sets:
                    result = self.execute(stmt, parameter_set)
                return result
        elif is_write:
            params = kwargs.get("params") or ()
            try:
                text_plan = self._views.text_plan(stmt, params, statements)
            except Exception:
                text_plan = None
        single = bool(stmt) and statements is not None and len(statements) == 1
        result = self._edges.run_announcing_many(attr, args, kwargs, stmt, statements) if (
            is_write and single and name in ("executemany", "execute_many") and len(args) >= 2) else _UNREAD
        if result is _UNREAD:
            result = _run_in_callers_scope(attr, args, kwargs, single=single)
        if stmt:
            self._note_schema_change(statements, stmt)
            try:
                self._track_column_schema(stmt)
            except Exception as exc:
                self.warn_bookkeeping("column tracking", exc)
            try:
                if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                    self._views.forget_listings()
            except Exception as exc:
                self.warn_bookkeeping("incremental-view memo", exc)
            self._after_statement_catalog_effects(stmt, statements, _text_facts(stmt).clears)
        if is_write:
            try:
                self._after_external_write(stmt, args, text_plan)
            except Exception as exc:
                self.warn_bookkeeping("write bookkeeping", exc)
        if stmt:
            try:
                self._views.rebuild_after_unread_writes(statements, stmt, read=text_plan is not None)
            except Exception as exc:
                self.warn_bookkeeping("incremental-view rebuild mark", exc)
        return result

    def _wrap_rollback(self, attr):
        def rollback(*args, **kwargs):
            with self._lock:
                self.finish_package_result()
                self.data_version().broken()
                self.data_version().depth.__dict__.pop("own_transaction", None)
                self.generations().table_set_moved()
                self.generations().data_moved()
                try:
                    result = attr(*args, **kwargs)
                    self._transactions.closed()
                finally:
                    self.generations().data_moved()
                self._after_rollback(self._views.transaction_ends(True))
                self._checkpoint_if_due()
                return result

        rollback.__name__ = "rollback"
        return rollback

    def _after_rollback(self, undone=False):
        try:
            self.invalidate_column_cache()
            self._views.forget_listings()
        except Exception:
            pass
        if not undone:
            self._views.rebuild_bridged_views()
        # Registrations made inside the rolled-back transaction stay in the
        # extension's catalog; the next compile must push the catalog again.
        try:
            hooks.invalidate_sync_epoch(self.generations().catalog)
        except Exception as exc:
            self.warn_bookkeeping("catalog sync epoch after rollback", exc)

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

    def _after_external_write(self, stmt, args, text_plan=None):
        model = self._model
        if model is not None:
            try:
                self.mark_written(model)
            except Exception as exc:
                self.warn_bookkeeping("rule staleness mark", exc)
        params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
        try:
            self._views.intercept(stmt.strip(), params, text_plan)
        except Exception as exc:
            self.warn_bookkeeping("incremental-view interception", exc)

    def _after_append(self, args, kwargs):
        """DuckDB's appender wrote a frame's rows into a table: the rules are stale, and the views that
        read the table get the rows as an INSERT of them would give them."""
        model = self._model
        if model is not None:
            self.mark_written(model)
        if len(args) < 2 or not isinstance(args[0], str):
            self._views.rebuild_bridged_views()
            return
        table, frame = args[0], args[1]
        try:
            views = self._views.views_of(table, seeds=True)
            if not views:
                return
            columns = [c.lower() for c in self._views.columns_of(table)]
            if kwargs.get("by_name") or (len(args) > 2 and args[2]):
                by_name = {str(c).lower(): c for c in frame.columns}
                frame = frame[[by_name[c] for c in columns]]
            rows = list(frame.itertuples(index=False, name=None))
            self._views.propagate_rows(table, 1, rows, views)
        except Exception as exc:
            # Rows the views did not get: the bridged ones are built again before their next read.
            self._views.rebuild_bridged_views()
            self.warn_bookkeeping("incremental-view propagation of appended rows", exc)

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

    # -- bookkeeping helpers ----------------------------------------------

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

    def _appended_tables(self, args, kwargs):
        """The table (lower-cased, in a frozenset) an ``append(table_name, df)`` writes, when it is a plain
        name that no incremental view is fed by; None otherwise."""
        table = args[0] if args else kwargs.get("table_name")
        if not isinstance(table, str) or not _PLAIN_TABLE_NAME.fullmatch(table.lower()):
            return None
        return self._unfollowed_tables([table.lower()])

    def _unfollowed_tables(self, tables):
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

    def _written_tables(self, statements):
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
        return self._unfollowed_tables(tables)

    def _extract_statements(self, text):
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

    def _table_set_moved_by(self, statements, text=None):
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

    def _standalone_views(self, phase, text, statements=None, args=()):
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
        self._settle_rules(writes, text)
        model = self._model
        if text is not None and model is not None and has_untold_refusals(model) and _callers_frame() is not None:
            tell_refusal_read_by(model, self, text)

    def _settle_rules(self, writes, text):
        model = self._model
        if model is None or model.state.evaluating:
            return
        if not model.state.has_pending_rules and not (
                getattr(model, "datalog_rules", None) and getattr(model, "datalog_dirty", False)):
            # Nothing queued and nothing stale: every road below ends without settling (a settling
            # call that would only open a call and return is not made either).
            settle = getattr(model, "flush_and_evaluate", None)
            if settle is None or getattr(getattr(settle, "__func__", None), "idle_without_work", False):
                return
        state = model.state
        if writes and (state.refusal is not None or state.evaluation_interrupted
                       or kept_of(model).registration_errors):
            # The rules were refused over the data as it stands, the engine refused to
            # register one of them, or their evaluation was interrupted: a write, which
            # may be what mends the data, goes through; reads still see the refusal, or
            # evaluate again.
            return
        if writes_facts_here(model) or underived_reads_here(model):
            return
        pending = model.state.has_pending_rules
        settle = getattr(model, "flush_and_evaluate", None)
        if model.state.storing_here():
            # A declaration's storage reads nothing the rules derive: queued facts are written first
            # (their rows may be moved with a renamed bridge's), and the rules wait for the next call.
            if not pending:
                return
            settle = getattr(model, "flush_pending_rules", None)
        if _refusal_current(model, state) and text is not None and not statement_reads_derived(model, self, text):
            # Rules refused over the data as it stands hold back only what reads
            # their results; queued facts are still written.
            if not pending:
                return
            settle = getattr(model, "flush_pending_rules", None)
        if settle is None:
            return
        work = pending or (
            bool(getattr(model, "datalog_dirty", False)) and bool(getattr(model, "datalog_rules", None)))
        if not work and getattr(getattr(settle, "__func__", None), "idle_without_work", False):
            # Nothing queued and nothing stale: the settling call would open a call and return.
            return
        # Asked once: nothing runs on the connection between here and the settling call, so the answer
        # stands for both uses below.
        in_callers = bool(work) and self._transactions.asks_open()
        if in_callers:
            # Inside the caller's transaction the engine cannot read its writes
            # (it reads committed data): pending facts are written into the
            # transaction, and the rules, settled when it opened, evaluate again
            # at the first statement after it ends.
            if not pending:
                refusal = state.refusal
                if refusal is not None and text is not None and statement_reads_derived(model, self, text):
                    raise RuntimeError(
                        "settling the model's rules before a statement failed: %s\nThe statement reads what "
                        "the rules derive; fix or drop the rule after the transaction ends." % (refusal[1],))
                return
            settle = getattr(model, "flush_pending_rules", None)
        # Outside the caller's transaction a queued define() refused by its load fails alone: it is kept,
        # and told to the first statement that reads what it writes. Inside it the load cannot be taken
        # back in part (what it wrote before the refusal stays in the caller's transaction), so the
        # statement that wrote it is told, with the way back.
        keeping = keeping_fact_refusals(model) if not in_callers else contextlib.nullcontext()
        try:
            with interruptible(self.thread_connection()), keeping:
                settle()
        except Exception as exc:
            if getattr(model, "rule_evaluation_on_error", "raise") == "warn":
                log.warning("PROXY EXCEPTION: " + str(exc))
                traceback.print_exc(file=sys.stderr)
                return
            if (isinstance(exc, RuleEvaluationError) and text is not None
                    and not statement_reads_derived(model, self, text)):
                return
            if text is not None and getattr(self.data_version().depth, "n", 0) == 1:
                # The statement is held back before it runs: it leaves no number of its own for the end
                # of its road to account for (what the settling ran, the next probe counts as ever).
                self._thread_state.road_unfollowed = False
            if in_callers and pending and isinstance(exc, ValueError):
                # What stays is told once (the load's own note, if it gave one, says it of this road), and
                # only when the load wrote before its refusal.
                told, ran = str(exc), "The define() ran inside your open transaction, "
                waited = "The define() waited for this statement and was written into your open transaction, "
                if ran in told:
                    told = told.replace(ran, waited)
                elif not exc.__dict__.get("_wrote_nothing"):
                    told += "\n" + waited + PART_STAYS_IN_TRANSACTION
                raise RuntimeError("settling the model's rules before a statement failed: " + told) from exc
            raise RuntimeError(
                "settling the model's rules before a statement failed: %s\n"
                "Fix the rule, or set model.rule_evaluation_on_error = \"warn\" to run "
                "statements over the underived data anyway." % (exc,)
            ) from exc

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
        (``_scratch_table_claim``): when someone else took one first, the count is short and the next
        probe reads the database."""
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
                result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True)
        finally:
            self.generations().data_moved()
            self.data_version().broken()
        self.__dict__.pop("_sovra_internal_catalog_clear", None)
        try:
            self._track_column_schema(text)
        except Exception as exc:
            self.warn_bookkeeping("column tracking", exc)
        self._note_schema_change(statements, text)
        self._checkpoint_if_due()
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
            self._standalone_views("before", text)
        if facts.reads_committed and self.in_open_transaction() and runs_committed_reads(con, text):
            refuse_uncommitted_reads(con, caller_of(text))
        if not catalog_neutral and not facts.schema_only_ddl and not quiet:
            self.flush_pending_registrations()
        statements = self._extract_statements(text)
        if _moves_table_set(statements):
            self._table_set_moved_by(statements, text)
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
            tables = self._written_tables(statements)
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
                                          self._extract_statements(told_text), catalog_neutral, quiet, unviewed)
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
        plans = self._write_plans(text, args, con, statements, unviewed)
        result = self._run_planned(plans, query, args, kwargs, con, statements, unviewed)
        return self._after_planned(plans, result, text, args, con, statements, quiet, unviewed)

    def _run_plain_read(self, query, args, kwargs, text, con, statements, quiet):
        """``_execute_locked`` of a plain read."""
        # Nothing to capture, announce or follow: none of the write plans applies and none of the
        # bookkeeping after a statement has anything to do for it.
        # On the quiet road (no rules, no view to follow) the read is claimed as a write there is
        # (``_write_claim``): unclaimed, its number ended the chain and the next call read the whole database.
        claim = self._statement_claim(any_model=quiet)
        with _ForgetOnFailure(self):
            result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True)
        if claim is not None and claim[0].own_statement(claim[1]):
            # The read's number, the one after the chain's last (see ``_statement_claim``).
            self._thread_state.road_unfollowed = False
        if not quiet:
            self._standalone_views("after", text, statements, args)
        self._thread_state.__dict__.pop("graph_plan", None)
        self._thread_state.__dict__.pop("count_propagation", None)
        self.__dict__.pop("_sovra_internal_catalog_clear", None)
        return result

    def _write_plans(self, text, args, con, statements, unviewed):
        """The plans a text that may write runs with (``_WritePlans``): the incremental views' capture of
        its rows or their text plan, the graph journal's plan, the edge cache's capture, a COPY's."""
        plans = _WritePlans()
        single = plans.single = statements is not None and len(statements) == 1
        # The kind of a text that is one statement: the plans below each read one kind of write only.
        kind = plans.kind = statements[0][0] if single else None
        try:
            # A write no view follows: neither plan below reads anything for it (no view to feed).
            fivm_returning = (self._views.returning_target(text) if kind in _WRITE_KINDS and not unviewed
                              else None)
        except Exception:
            fivm_returning = None
        trimmed = plans.trimmed = _trim_statement(text)
        capture_fivm = fivm_returning is not None and bool(fivm_returning[2])
        if capture_fivm and fivm_returning[1] == 0:
            old = self._views.rows_matching_update(
                _strip_leading_ctes(trimmed), fivm_returning[0], args,
                fivm_returning[3], fivm_returning[4])
            if old is None:
                fivm_returning = None
                capture_fivm = False
            else:
                plans.fivm_old_rows, plans.fivm_old_hashes = old
        plans.fivm_returning, plans.capture_fivm = fivm_returning, capture_fivm

        if fivm_returning is None and not unviewed and (statements is None or kind in ("INSERT", "DELETE")):
            try:
                plans.text_plan = self._views.text_plan(
                    text, args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args,
                    statements)
            except Exception:
                plans.text_plan = None

        graph_plan = self._thread_state.__dict__.pop("graph_plan", None)
        if not single or capture_fivm:
            graph_plan = None
        plans.graph_plan = graph_plan
        if not capture_fivm and kind in ("INSERT", "UPDATE") and graph_plan is None:
            plans.edge_plan = self._edges.capture_plan(kind, trimmed)
        plans.copy_plan = (self._views.copy_capture_plan(statements, con)
                           if kind == "COPY" and graph_plan is None else None)
        return plans

    def _run_planned(self, plans, query, args, kwargs, con, statements, unviewed):
        """The result of running the text by the first of its ``plans`` that applies (the views' capture,
        the graph journal's, the edge cache's), else as it is; the plans' rows kept on ``plans``."""
        trimmed = plans.trimmed
        with _ForgetOnFailure(self):
            if plans.capture_fivm:
                plans.fivm_rows, plans.fivm_hashes = self._views.run_capture(con, trimmed, plans.fivm_returning,
                                                                             args, kwargs)
                result = None
            elif plans.graph_plan is not None:
                result = graph_journal.run(self, con, plans.graph_plan, trimmed, query, args, kwargs)
                if result is not None:
                    plans.graph_plan = None
            elif plans.edge_plan is not None:
                plans.edge_rows, result = self._edges.run_capture(plans.edge_plan, trimmed, query,
                                                                  args, kwargs)
                if plans.edge_rows is None:
                    plans.edge_plan = None
                    plans.edge_rows = []
            else:
                copy_plan = plans.copy_plan
                claim = self._write_claim(statements, plans.kind, unviewed) if copy_plan is None else None
                result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=plans.single)
                if claim is not None and claim[0].own_statement(claim[1], claim[2], claim[3]):
                    self._thread_state.road_unfollowed = False
                if copy_plan is not None:
                    result = self._views.propagate_copied_rows(con, result, copy_plan)
        return result

    def _after_planned(self, plans, result, text, args, con, statements, quiet, unviewed):
        """The bookkeeping after a text run by ``_run_planned``, and what the caller gets for it."""
        capture_fivm, edge_plan, graph_plan = plans.capture_fivm, plans.edge_plan, plans.graph_plan
        self._after_statement(text, statements, args, plans.fivm_returning, capture_fivm,
                              plans.fivm_old_rows, plans.fivm_rows, edge_plan, plans.edge_rows, plans.text_plan,
                              quiet, unviewed)
        if not quiet:
            self._standalone_views("after", text, statements, args)

        propagation = self._thread_state.__dict__.pop("count_propagation", None)
        self._note_schema_change(statements, text)
        if capture_fivm or edge_plan is not None or graph_plan is not None:
            # The caller gets what DuckDB gives for the statement itself:
            # the number of changed rows, not the captured rows.
            edge_rows = plans.edge_rows
            n_rows = len(plans.fivm_rows) if capture_fivm else graph_plan.count if graph_plan is not None else (
                edge_rows if isinstance(edge_rows, int) else len(edge_rows))
            result = None
            if propagation is not None:
                result = self._views.propagate_counting(con, propagation)
                self._thread_state.counted_write = result is not None
            counted = result is not None
            if result is None and graph_plan is not None and graph_plan.rows is not None and _COMMITS_UNNUMBERED:
                # The announcement answers the count once the write's generations moved (see
                # ``_announce_graph_write``): one statement where there were two.
                graph_plan.counting = con
            elif result is None:
                result = self.count_answer(con, n_rows)
            number = self._thread_state.__dict__.pop("capture_number", None)
            if (capture_fivm and self._views.note_own_write(plans.fivm_returning, plans.fivm_old_hashes,
                                                            plans.fivm_hashes) and counted):
                self._views.claim_counted_write(number)
        elif statements and statements[-1][0] in _ROWLESS_STATEMENT_TYPES:
            self._checkpoint_if_due()
        return result

    def _statement_claim(self, any_model=False):
        """(data version, the chain's last number) just before a statement the caller sends through
        ``m.con`` that the road can claim as its own, else None.

        In a model with rules or bridged views, the statement after a caller's statement reads the whole
        database when the chain of probes broke at it (its transaction number is no one's claim). Where
        every statement takes one number when it begins (DuckDB 2), a statement in autocommit on the
        thread's connection takes the one after the chain's last (and the package's own claimed since)
        when no one else's came first: once it succeeded, that one is claimed
        (``DataVersion.own_statement``). The road's opening probe is the chain's last, so no probe is
        made here. When someone else took that number, the statement's own is left unclaimed and the
        chain stops there, as it did; a statement inside a transaction takes none, so none is claimed
        there. ``any_model``: see ``_claimable_version``."""
        version = self._claimable_version(any_model)
        if version is None or version.read is None:
            return None
        return version, version.known

    def _claimable_version(self, any_model=False):
        """The data version when a statement the calling thread sends now through ``m.con`` takes one
        number of its own that the road may claim (DuckDB 2, a model with rules or bridged views, the chain
        standing, the road's outermost statement, no transaction open), else None.

        ``any_model``: a model without rules or views too. A caller's write there is claimed as beside rules
        (``_write_claim``), and so is a plain read (``_run_plain_read``): unclaimed, its number ended the
        chain, and the next call read the whole database, hashing every table, for a statement whose tables
        the proxy moved itself (a read moves none)."""
        if not _COMMITS_UNNUMBERED or not (any_model or self.has_derived_state()):
            return None
        version = self.data_version()
        depth = version.depth
        if version.known is None or version.fixed or getattr(depth, "n", 0) != 1 or \
                getattr(depth, "own_transaction", None) is not None:
            return None
        try:
            if self.in_open_transaction():
                return None
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None
        return version

    def _write_claim(self, statements, kind, unviewed=None):
        """(data version, the chain's last number, the tables written) just before a write the caller
        sends through ``m.con`` whose every written table is known and read by no rule, view or kept
        graph, else None: the write is claimed as a read is (``_statement_claim``), and the tables it
        wrote are taken as passed, so the next read counts them as changed. A table a rule or a graph
        reads is left to the next read, which takes its rows as the base before they are evaluated or
        followed again (taken as passed, they would count as changed once more at a later read)."""
        if kind in ("CREATE", "DROP"):
            return self._scratch_table_claim(statements)
        if kind not in ("INSERT", "UPDATE", "DELETE"):
            return None
        tables = unviewed if unviewed else self._written_tables(statements)
        model = self._model
        if not tables or model is None:
            return None
        claim = self._statement_claim(any_model=True)
        if claim is None:
            return None
        if getattr(model, "datalog_rules", None):
            read = self.rules_read(model)
            if read is None or set(tables) & read:
                return None
        if any(graph_journal.followed_by_graphs(model, table) for table in tables):
            return None
        return claim[0], claim[1], tables, False

    def _scratch_table_claim(self, statements):
        """(data version, the chain's last number, the table, True) just before a CREATE TABLE or DROP TABLE
        the caller sends through ``m.con`` of a table of its own (see ``_scratch_table``) that no rule,
        view or kept graph reads and the model does not store anything in, else None: claimed as a write
        is (``_write_claim``), its table's definition and rows taken as passed, so the chain goes on past it
        and a later read counts that table alone as changed, by a schema change, instead of every table."""
        table = _scratch_table(statements, reading=True)
        model = self._model
        if table is None or model is None:
            return None
        if bridged_view_names(model) or self.data_version().views.made or table in _model_tables(model):
            return None
        claim = self._statement_claim()
        if claim is None:
            return None
        if getattr(model, "datalog_rules", None):
            read = self.rules_read(model)
            if read is None or table in read:
                return None
        if graph_journal.followed_by_graphs(model, table):
            return None
        return claim[0], claim[1], frozenset((table,)), True

    def _number_before_read(self, con):
        """(data version, the number a probe on ``con`` took) just before DuckDB names a statement's tables
        (``table_names_claimed``), which may come at any point of a road, else (None, None).

        In a model with rules or bridged views, the statement after a caller's statement reads the whole
        database when the chain of probes broke at it (its transaction number is no one's claim). Where
        every transaction takes one number when it begins (DuckDB 2), the naming's in autocommit on the
        thread's connection takes one, after the probe's: once it succeeded, the probe's number and the
        next are claimed. When someone else took the next one, the read's own is left unclaimed and the chain
        stops there, as it did; a statement inside a transaction takes none, so none is probed there."""
        version = self._claimable_version()
        if version is None:
            return None, None
        try:
            number = first_row(con.execute("SELECT txid_current()"))[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None, None
        return version, number

    # -- the extension's kept key checks (``KeyChecks``) ----------------------------

    def table_names_claimed(self, text):
        """The names of the tables ``text`` (one statement) reads, as DuckDB's ``get_table_names`` gives
        them on the calling thread's connection, without a road of their own: naming writes nothing.

        DuckDB names them in a transaction of their own, begun once the text parses as one statement,
        which cannot ask its number. Unclaimed, that number would end the data version's chain at every
        statement that asks whether it reads what refused rules derive, and the next call would read the
        whole database. So where a read's numbers can be claimed (``_number_before_read``: DuckDB 2, the
        chain standing, the connection in autocommit), the number a probe takes just before is claimed
        with the one the naming took (none when the text does not parse as one statement: DuckDB then
        refuses it before any transaction). The count claimed is exact, so another connection's number
        between the two still ends the chain."""
        with self._lock:
            con = self.thread_connection()
            version, number = self._number_before_read(con)
            if number is None:
                return con.get_table_names(text)
            try:
                names = con.get_table_names(text)
            except Exception as exc:
                # Refused once it parsed (a placeholder DuckDB cannot bind, say): its transaction took a number.
                version.link(number, 1 if is_interrupt_error(exc) else 1 + _parses_as_one(con, text))
                raise
            except BaseException:
                # Stopped where it is not known whether its transaction began: only the probe's is claimed.
                version.link(number, 1)
                raise
            version.link(number, 2)
            return names

    def link_own_statement(self, number):
        """Claim ``number``, which an autocommit statement of the calling thread's connection answered
        for itself, as the package's own in the data version's chain (when the chain stands)."""
        version = self.data_version()
        # Inside a transaction the statement takes no number of its own: it answers the transaction's.
        if version.known is not None and number is not None and number > version.known:
            version.link(number, 1)


    # -- durability of schema changes ------------------------------------------

    def _note_schema_change(self, statements, text):
        """Mark a checkpoint due after an ALTER TABLE (see ``_checkpoint_if_due``).

        DuckDB cannot replay from its write-ahead log an ALTER TABLE of a table
        with a generated column (the composite identity ``id``): a database
        file whose log holds one no longer opens. Writing the log into the file
        right after such a change keeps it out of the log. A table created with
        a generated column is checkpointed too: some DuckDB releases cannot
        bind its expression while replaying the log.
        """
        if statements is None:
            altered = _ALTER_TABLE_RE.search(text) is not None
        else:
            # The word's own search only where the text holds it: a CREATE without it is the common case.
            altered = any(kind == "ALTER" or (kind == "CREATE" and "generated" in q.lower()
                                              and _GENERATED_RE.search(q))
                          for kind, q in statements)
        if altered:
            self._checkpoint_due = True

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
                self._track_column_schema(alter)
            except Exception as exc:
                self.warn_bookkeeping("column tracking", exc)
            self._views.forget_listings()
        return None

    def _checkpoint_if_due(self):
        """Checkpoint once a marked schema change is committed: every attached database file, since
        the change may lie in any of them (another one made current with ``USE``, a name qualified with
        its database) and which one is not read off the statement.

        Inside a transaction DuckDB refuses to checkpoint once the
        transaction has changes of its own, and the refusal aborts the
        transaction: inside one none is tried, and the mark stays until the
        next commit or rollback.
        """
        if not self.__dict__.get("_checkpoint_due"):
            return
        try:
            if self.in_open_transaction():
                return
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return
        con = self.thread_connection()
        try:
            files = con.execute(_FILE_DATABASES_SQL).fetchall()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return
        done = True
        for (name,) in files:
            try:
                con.execute("CHECKPOINT " + _quote_identifier(name)).fetchall()
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                done = False
        self._checkpoint_due = not done

    def _after_statement(self, text, statements, args, fivm_returning, capture_fivm,
                         fivm_old_rows, fivm_rows, edge_plan, edge_rows, text_plan=None, quiet=False,
                         unviewed=None):
        facts = _text_facts(text)
        if facts.view_registration:
            self._views.forget_listings()

        self._after_statement_catalog_effects(text, statements, facts.clears)

        try:
            if facts.creates_view:
                self._views.warn_if_created_over_populated_tables(text)
        except Exception as exc:
            self.warn_bookkeeping("incremental-view creation check", exc)
        try:
            if not unviewed or not _names_only(_WRITE_TARGETS.get(text), unviewed):
                self._views.warn_if_write_not_intercepted(text, capture_fivm or text_plan is not None)
        except Exception as exc:
            self.warn_bookkeeping("incremental-view write check", exc)
        try:
            if facts.column_steps:
                self._track_column_schema(text)
        except Exception as exc:
            self.warn_bookkeeping("column tracking", exc)
        try:
            if not quiet:
                # Without bridged views there is nothing to mark.
                self._views.rebuild_after_unread_writes(statements, text)
        except Exception as exc:
            self.warn_bookkeeping("incremental-view rebuild mark", exc)

        try:
            model = self._model
            if model is not None and _statements_may_write(statements, text):
                self.mark_written(model, self._written_tables(statements))
            try:
                if capture_fivm:
                    table, weight, views = fivm_returning[0], fivm_returning[1], fivm_returning[2]
                    if weight == 0:
                        # Rows the UPDATE left as they were need not leave the views;
                        # the new rows go first, so a row whose columns the views do
                        # not read never leaves them.
                        old, new = _multiset_difference(fivm_old_rows, fivm_rows)
                        self._views.propagate_rows(table, 1, new, views)
                        self._views.propagate_rows(table, -1, old, views)
                    elif not self._views.propagation_with_count(table, weight, fivm_rows, views):
                        self._views.propagate_rows(table, weight, fivm_rows, views)
                elif fivm_returning is None and text_plan is not None:
                    params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else tuple(args)
                    self._views.intercept(text.strip(), params, text_plan)
            except Exception as exc:
                self.warn_bookkeeping("incremental-view propagation", exc)
            if edge_plan is not None:
                self._edges.announce(edge_plan, edge_rows)
        except Exception as exc:
            self.warn_bookkeeping("write bookkeeping", exc)

    def _after_statement_catalog_effects(self, text, statements, clears):
        """Sync-epoch invalidation after a catalog clear (``clears``: the text calls one), a registration
        of the caller's own or a ROLLBACK statement."""
        internal = bool(self.__dict__.pop("_sovra_internal_catalog_clear", False))
        try:
            if not clears and _text_facts(text).registers_in_code and _callers_frame() is not None:
                # The caller's own registration: what the database's models registered may no longer
                # stand, so each registers again before it next compiles (rules or none).
                self.generations().catalog.sync_epoch_moved()
            clears = clears and not internal
            rolls_back = statements is not None and any(
                _is_rollback_statement(kind, q) for kind, q in statements)
            undone = self._views.follow_transaction_steps(text, statements)
            if rolls_back:
                self._views.forget_listings()
            if not undone:
                # Rows the transaction propagated reached the views at once; the
                # rollback withdrew them from the tables only.
                self._views.rebuild_bridged_views()
            if clears or rolls_back:
                hooks.invalidate_sync_epoch(self.generations().catalog, cleared=clears)
        except Exception as exc:
            self.warn_bookkeeping("catalog sync epoch", exc)

    # -- edge-cache notification --------------------------------------------

    # -- catalog-neutral execution and the registration flush ----------------

    # -- the package's own reads (``PackageReads``) -------------------------------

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

    def _track_column_schema(self, query_str):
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

