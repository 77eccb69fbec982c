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
import sys
import threading
import weakref
import traceback
import warnings

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log

from kelvo_duckdb.committed_reads import caller_of, reads_committed_data, refuse_uncommitted_reads
from kelvo_duckdb.compiled_graph_calls import stamp_places
from kelvo_duckdb.interrupts import (call_guard, interrupt_extension, interruptible, is_interrupt_error,
                                     request_interrupt, wait_for_repeats)
from kelvo_duckdb.sql_text import quote_identifier
import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.settle_state import underived_reads_here, writes_facts_here
from kelvo_duckdb.derived_reads import RuleEvaluationError, refusal_stands, statement_reads_derived, tables_read_by_rules
from kelvo_duckdb.fact_refusals import PART_STAYS_IN_TRANSACTION, has_untold_refusals, keeping_fact_refusals, tell_refusal_read_by
from kelvo_duckdb.relationship_storage import auto_named_bridge_claims
from kelvo_duckdb.catalog_batch import _requeue_unissued, report_failures
from kelvo_duckdb.bridge_keys import check_bridges_made_keyed, forget_bridges_made_keyed, tables_made_again
from kelvo_duckdb.model_state import (
    bridged_view_names, concepts_by_name, graph_edge_concepts_of, kept_of, registration_waits)
from kelvo_duckdb.statement_results import begin_own, finish, first_row, roll_back_through_interrupts
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED, ALL_TABLES, DataVersion, current_place
from kelvo_duckdb.generations import data_generation, generations_for
from kelvo_duckdb.statement_scan import _trim_statement
from kelvo_duckdb.caller_scope import _callers_frame, _run_in_callers_scope
from kelvo_duckdb.statement_text import (
    _ALTER_TABLE_RE, _COMPILING_RE, _FIVM_VIEW_REGISTRATION_RE, _GENERATED_RE, _OPENS_TRANSACTION,
    _PLAIN_TABLE_NAME, _READS_ONLY, _REGISTRATIONS, _ROWLESS_STATEMENT_TYPES, _SPLITS,
    _TABLE_SET_NEUTRAL_FORWARDS, _TRANSACTION_CONTROL, _UNREAD, _WRITE_KINDS, _WRITE_TARGETS, _WRITTEN_TABLES,
    _holds_cte_write, _is_plain_read, _is_rollback_statement, _may_change_data, _moves_table_set, _names_only,
    _parses_as_one, _refuse_unusable_settings, _remember_split, _remember_text, _scratch_table,
    _stamp_graph_reads, _statements_may_write, _strip_leading_ctes, _temporary_tables_only, _text_facts,
    _transaction_step, _unstamp_graph_tree, _written_table)
import kelvo_duckdb.graph_journal as graph_journal
from kelvo_duckdb.view_feed import ViewFeed
from kelvo_duckdb.edge_announcements import EdgeAnnouncer

# The databases a schema change is checkpointed in: every attached database file this connection may write.
# The change may have been made in any of them (``USE`` another, or a name qualified with its database), and
# checkpointing one whose log is empty writes nothing.
_FILE_DATABASES_SQL = ("SELECT database_name FROM duckdb_databases() WHERE NOT internal AND NOT readonly"
                       " AND type = 'duckdb' AND path IS NOT NULL AND path <> '' AND path <> ':memory:'")



# How many numbers claimed past the chain's last a statement that makes no opening probe may find.
_UNPROBED_CLAIMS = 64


def _model_tables(model):
    """The lower-cased names of the tables the model stores in or may make: its concepts' tables, their
    properties' and relationships' own tables, the bridges named for its relationships, and every name of
    the package's own spelling (``rel_``, ``sovra_``, a frame's ``df_`` table)."""
    tables = set()
    for concept in list(concepts_by_name(model).values()):
        name = getattr(concept, "table_name", None)
        if name:
            tables.add(str(name).lower())
        for prop in list((getattr(concept, "properties", None) or {}).values()):
            bridge = getattr(getattr(prop, "mapped_to", None), "table_name", None)
            if bridge:
                tables.add(str(bridge).lower())
    tables.update(str(name).lower() for name in list(auto_named_bridge_claims(model)))
    return _ModelTables(tables)


class _ModelTables(frozenset):
    """A set of table names that also holds every name of the package's own spelling."""

    def __contains__(self, name):
        return (name.startswith(("rel_", "sovra_", "tabfm_", "df_", "temp_df_"))
                or frozenset.__contains__(self, name))


def _refusal_current(model, state):
    """Whether the rules' last refusal still stands: neither the rules nor the rows they read changed since."""
    if state.refusal is None:
        return False
    return refusal_stands(model, data_generation(model))


def _note_announced_write(generations, announced, table, generation, begun):
    """The write that moved ``table`` to ``generation`` (of the database's ``generations``) was announced
    with its rows; ``begun``: what the extension answered when it heard the write begin. ``announced``:
    the record of one database's connection (its proxy's, see ``_named_as_moved``)."""
    with generations.lock:
        if generations.table_generation(table) == generation:
            announced[table] = (generation, begun)


def _named_as_moved(generations, announced, tables):
    """``tables`` as ``sovra_tables_moved`` takes them: a table whose last move was a write announced
    with its rows on this connection (``announced``, see ``_note_announced_write``) is named with what the
    extension answered at its begin, so that the extension, which followed that move itself, need not move
    the table again."""
    with generations.lock:
        names = []
        for table in tables:
            write = announced.get(table)
            if write is not None and write[0] == generations.table_generation(table):
                names.append(table + "@" + str(int(write[1])))
            else:
                names.append(table)
        return names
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
        con.settle_call()


# ---------------------------------------------------------------------------
# The proxy
# ---------------------------------------------------------------------------


class DataMoved(BaseException):
    """A query road's first statement found that the data changed since the road made its choices (see
    ``ConnectionProxy.fold_opening``): nothing was read, and the road runs again. Not an ``Exception``,
    so no handler on the way mistakes it for a failed read."""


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

    def _thread_connection(self):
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
                    self._warn_bookkeeping("setting up a thread's cursor", exc, before=True)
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

    def _register_release(self, statement):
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
            self._release_and_close()
            self._closed = True
            return None

    def _release_and_close(self):
        """Close the threads' cursors, hand back the extension's connection, close.

        The extension keeps a connection of its own that holds the database
        open; released first, closing the model's connection closes the
        database, which writes its log into the file (a checkpoint).
        """
        # A repeated stop of a call another thread ran may be working on a cursor of this connection.
        wait_for_repeats()
        self._release()
        self._con.close()

    def _live_thread_cursors(self):
        """The cursors of other threads still open (their thread runs, or a result of theirs is held)."""
        live = (ref() for ref in self.__dict__.get("_thread_cursors", ()))
        return [cursor for cursor in live if cursor is not None]

    def _release(self):
        """What closing does before it closes the connection itself: the threads' cursors, the data
        version's probes and the extension's own connection are let go. Doing it twice does nothing."""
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
                self._flush_pending_registrations()
            except Exception:
                pass
        value = getattr(self._thread_connection(), name)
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
        moves it only when something may have changed a table meanwhile (see ``_own_transaction_kept_tables``)."""
        lock = self._lock

        moves = name not in _TABLE_SET_NEUTRAL_FORWARDS

        def locked(*args, **kwargs):
            with lock, interruptible(self._thread_connection()):
                if not moves:
                    return attr(*args, **kwargs)
                self._finish_package_result()
                # An append, a registration, a relation's insert: what it wrote is read off the
                # database before the next kept answer.
                version = self._road_opens(statement=True, reads_nothing=name in _REGISTRATIONS)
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
                    self._road_ends(version)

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
        con = self._thread_connection()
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

    def _finish_package_result(self, outside=None):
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
            pending = self._thread_connection()
        try:
            finish(pending)
        except Exception as exc:
            self._warn_bookkeeping("finishing an unread result", exc)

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

    def _count_answer(self, con, n_rows):
        """The write's row count as DuckDB gives it, from a statement of the package's own."""
        self._thread_state.counted_write = True
        return con.execute(_COUNT_STATEMENT, [n_rows])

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
                self._finish_package_result()
                # The rules settle before the transaction opens: inside it the
                # engine could not read what the transaction writes.
                self._settle(text="BEGIN")
                self._thread_state.transaction_seen = True
                own = self._opens_own_transaction()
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
                    roll_back_through_interrupts(self._thread_connection())
                    raise
                try:
                    self._own_transaction_begins(own)
                    self._views.undo_begins()
                except BaseException:
                    self.generations().table_set_moved()
                    # Stopped asking the new transaction's number, or as the views' undo log began:
                    # nothing ran in it yet.
                    roll_back_through_interrupts(self._thread_connection())
                    raise
                return result

        begin.__name__ = "begin"
        return begin

    def _opens_own_transaction(self):
        """Whether a BEGIN now opens a transaction of the package's own code inside one of its calls (a
        load) whose numbers the data version's chain can count (see ``_own_transaction_begins``)."""
        version = self.data_version()
        depth = version.depth
        if not getattr(depth, "n", 0) or getattr(depth, "own_transaction", None) is not None:
            return False
        return version.known is not None and _callers_frame() is None

    def _own_transaction_begins(self, own):
        """A transaction the package's own code just opened inside one of its calls (``own``, as
        ``_opens_own_transaction`` found before its BEGIN) asks its number, so that its numbers can be
        counted as the call's own (see ``DataVersion.link``): its statements' tables are noted while it
        is open, and its commit links it into the chain. Its BEGIN left the table-set generation where
        it stood; it is noted, so that the commit can tell whether anything moved it meanwhile."""
        if not own:
            return
        version = self.data_version()
        depth = version.depth
        number = self._own_transaction_number()
        depth.own_transaction = number
        depth.own_table_set = self.generations().table_set
        if number is None:
            # Not counted as the call's own: its BEGIN moves the table-set generation as any other does.
            self.generations().table_set_moved()
            version.broken()

    def _own_transaction_kept_tables(self):
        """Whether the package's own transaction about to end left the set of tables and views as it
        was: the table-set generation stands where it stood after its BEGIN (every statement through
        any proxy that may create, alter or drop a table moves it, and so does an outside change the
        data version found), and no statement of it wrote through a road whose effect is not known.
        Then its BEGIN and its COMMIT move no generation the compiled texts and the catalog's
        registrations rest on: a load's transaction alone keeps them."""
        depth = self.data_version().depth
        return (getattr(depth, "own_transaction", None) is not None
                and getattr(depth, "written", None) != ALL_TABLES
                and getattr(depth, "own_table_set", None) == self.generations().table_set)

    def _own_transaction_committable(self):
        """Just before the package's own transaction commits, ask its number again. A transaction a
        failed statement aborted refuses it, and DuckDB's COMMIT then ends it as a ROLLBACK would,
        taking no commit number: its numbers are not claimed (the chain ends)."""
        depth = self.data_version().depth
        number = getattr(depth, "own_transaction", None)
        if number is None:
            return
        if self._own_transaction_number() != number:
            depth.own_transaction = None
            self.data_version().broken()

    def _own_transaction_number(self):
        """The number of the transaction open on the calling thread's connection; None when it refuses
        to say (a failed statement aborted it)."""
        try:
            return first_row(self._thread_connection().execute("SELECT txid_current()"))[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None

    def _own_transaction_ends(self, committed):
        """The package's own transaction ended: committed, its numbers are the chain's next link."""
        version = self.data_version()
        depth = version.depth
        number = getattr(depth, "own_transaction", None)
        depth.own_transaction = None
        if number is None:
            return
        if not committed or not version.link(number, version.committed_span()):
            version.broken()

    def _own_writes(self, tables):
        """Note the tables (lower-case names; None: not known) a statement of the package's own
        transaction may have written: the call's closing probe reads them as their base."""
        depth = self.data_version().depth
        if getattr(depth, "own_transaction", None) is None or getattr(depth, "frame_steps", False):
            # A frame's storing (``own_frame_steps``) writes a frame table and its own registrations only.
            return
        written = getattr(depth, "written", None)
        if tables is None or written == ALL_TABLES:
            depth.written = ALL_TABLES
        elif tables:
            depth.written = frozenset(tables) | (written or frozenset())

    def own_frame_steps(self, run):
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
        version = self.data_version()
        depth = version.depth
        with self._lock:
            if (getattr(depth, "n", 0) or version.known is None or version.fixed or self._has_derived_state()
                    or self.in_open_transaction()):
                return run()
            # Queued registrations go first, outside the transaction: the extension reads the tables they
            # name on its own connection, which sees committed rows only.
            self._flush_pending_registrations()
            depth.n, depth.own_transaction, depth.written = 1, None, None
            depth.unobserved = depth.moved = False
            depth.frame_steps = True
            opened = failed = False
            try:
                self.begin()
                opened = True
                result = run()
                version.own_schema_change()
                self.commit()
                return result
            except Exception:
                failed = True
            except BaseException:
                if opened:
                    self._end_frame_steps_transaction()
                raise
            finally:
                depth.frame_steps = False
                if failed and opened:
                    self._end_frame_steps_transaction()
                self._road_ends(version)
        # Rolled back (or never begun): the statements run again as they stand.
        return run()

    def _end_frame_steps_transaction(self):
        """Roll back the transaction of ``own_frame_steps`` when it is still open (its commit may have
        ended it before failing); the chain ends with it."""
        self.data_version().broken()
        try:
            if self._in_open_transaction():
                self.rollback()
        except BaseException as exc:
            # The look or the rollback failed or was stopped (a second Ctrl-C): the transaction may be
            # open still, so it is ended on the connection itself before the stop goes on.
            roll_back_through_interrupts(self._thread_connection())
            if is_interrupt_error(exc) or not isinstance(exc, Exception):
                raise

    def in_open_transaction(self):
        """Whether the calling thread's connection has an explicit transaction open.

        Asks DuckDB only when a statement this thread sent could have opened
        one (a transaction statement, a text DuckDB could not split, ``begin()``)
        since the last time it was found closed; a thread's first call asks.
        The caller holds the statement lock.
        """
        state = self._thread_state
        if not getattr(state, "transaction_seen", True):
            return False
        if self._in_open_transaction():
            return True
        state.transaction_seen = False
        return False

    def own_transaction_committed(self):
        """A transaction of the package's own, begun through the proxy on the calling thread's connection
        (DuckDB took its BEGIN, so none was open before it), committed: none is open now, and the next
        ``in_open_transaction`` need not ask DuckDB. The caller holds the statement lock."""
        self._thread_state.transaction_seen = False

    def none_open_yet(self):
        """The connection was opened by the package just now: no transaction is open on this thread."""
        self._thread_state.transaction_seen = False
        # No one but the proxy holds it: a transaction opens on it only through the proxy's statements.
        self._connection_opened_here = True

    def _in_autocommit_alone(self, connection):
        """Whether ``connection`` is the calling thread's, only the proxy runs statements on it (the
        package opened it, or it is a thread's cursor of the proxy's own) and no transaction is open on it
        (``in_open_transaction``, which knows every one the proxy's statements opened). A connection the
        caller handed over may have a transaction the proxy never saw opened. The caller holds the
        statement lock."""
        if connection is not self._thread_connection():
            return False
        if connection is self._con and not self.__dict__.get("_connection_opened_here"):
            return False
        try:
            return not self.in_open_transaction()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return False

    def _in_open_transaction(self):
        """Whether the calling thread's connection has an explicit transaction open."""
        con = self._thread_connection()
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
            version = self.data_version()
            if version.known is not None:
                version.link(first, 1) and version.link(second, 1)
        return first == second

    def _wrap_commit(self, attr):
        def commit(*args, **kwargs):
            with self._lock, interruptible(self._thread_connection()):
                self._finish_package_result()
                version = self._road_opens(statement=True, noted=True)
                try:
                    if not self._own_transaction_kept_tables():
                        self.generations().table_set_moved()
                    self.generations().data_moved()
                    committed = False
                    self._own_transaction_committable()
                    self._views.undo_check_abort(self._thread_connection())
                    try:
                        result = attr(*args, **kwargs)
                        committed = True
                        if not self._views.transaction_ends(False):
                            self._views.rebuild_bridged_views()
                        # The transaction ended: the next check needs no statement to know none is open.
                        self._thread_state.transaction_seen = False
                    finally:
                        self.generations().data_moved()
                        self._own_transaction_ends(committed)
                    self._checkpoint_if_due()
                    return result
                finally:
                    self._road_ends(version)

        commit.__name__ = "commit"
        return commit

    def _wrap_write_capable(self, name, attr):
        def wrapped(*args, **kwargs):
            with self._lock, interruptible(self._thread_connection()):
                self._finish_package_result()
                version = self._road_opens(statement=True)
                try:
                    return self._wrapped_locked(name, attr, args, kwargs)
                finally:
                    self._road_ends(version)

        wrapped.__name__ = name
        return wrapped

    def _wrapped_locked(self, name, attr, args, kwargs):
        stmt = args[0] if args and isinstance(args[0], str) else ""
        _refuse_unusable_settings(stmt)
        statements = self._extract_statements(stmt) if stmt else None
        if not stmt:
            self._thread_state.transaction_seen = True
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
        self._before_compile(self._thread_connection(), stmt)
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
                self._warn_bookkeeping("column tracking", exc)
            try:
                if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                    self._views.forget_listings()
            except Exception as exc:
                self._warn_bookkeeping("incremental-view memo", exc)
            self._after_statement_catalog_effects(stmt, statements, _text_facts(stmt).clears)
        if is_write:
            try:
                self._after_external_write(stmt, args, text_plan)
            except Exception as exc:
                self._warn_bookkeeping("write bookkeeping", exc)
        if stmt:
            try:
                self._views.rebuild_after_unread_writes(statements, stmt, read=text_plan is not None)
            except Exception as exc:
                self._warn_bookkeeping("incremental-view rebuild mark", exc)
        return result

    def _wrap_rollback(self, attr):
        def rollback(*args, **kwargs):
            with self._lock:
                self._finish_package_result()
                self.data_version().broken()
                self.data_version().depth.__dict__.pop("own_transaction", None)
                self.generations().table_set_moved()
                self.generations().data_moved()
                try:
                    result = attr(*args, **kwargs)
                    self._thread_state.transaction_seen = False
                finally:
                    self.generations().data_moved()
                self._after_rollback(self._views.transaction_ends(True))
                self._checkpoint_if_due()
                return result

        rollback.__name__ = "rollback"
        return rollback

    def _after_rollback(self, undone=False):
        try:
            self._invalidate_column_cache()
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
            self._warn_bookkeeping("catalog sync epoch after rollback", exc)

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
                self._mark_written(model)
            except Exception as exc:
                self._warn_bookkeeping("rule staleness mark", exc)
        params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
        try:
            self._views.intercept(stmt.strip(), params, text_plan)
        except Exception as exc:
            self._warn_bookkeeping("incremental-view interception", exc)

    def _after_append(self, args, kwargs):
        """DuckDB's appender wrote a frame's rows into a table: the rules are stale, and the views that
        read the table get the rows as an INSERT of them would give them."""
        model = self._model
        if model is not None:
            self._mark_written(model)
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
            self._warn_bookkeeping("incremental-view propagation of appended rows", exc)

    def _mark_written(self, model, tables=None):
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

    def _warn_bookkeeping(self, what, exc, before=False):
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
                statements = self._thread_connection().extract_statements(text)
            except Exception:
                self._thread_state.transaction_seen = True
                self._extensions_may_have_loaded()
                return None
            split = tuple((getattr(s.type, "name", str(s.type).rsplit(".", 1)[-1]), s.query) for s in statements)
            _remember_split(text, split)
        for kind, _statement in split:
            if kind == "TRANSACTION":
                self._thread_state.transaction_seen = True
            elif kind == "LOAD":
                self._extensions_may_have_loaded()
        if _holds_cte_write(text):
            # The kinds say nothing of a write a WITH clause holds (a SELECT's, or a write beside
            # another table's): the text is taken as one whose writes are not known.
            return None
        return list(split)

    def _announced_writes(self):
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

    def _road_opens(self, statement=False, noted=False, deferred=False, call=False, kept_reads=False,
                    reads_nothing=False, writes=()):
        """The data version when the calling thread is in no call of the proxy's yet (then the caller
        must end the call with ``_road_ends``), else None.

        ``deferred`` (a call of the package's own): the version is not read here but by the call
        itself before it runs anything (see ``rerun_read`` and ``settle_call``); a statement run
        inside such a call reads it first, but a call of the package's own opened inside it
        (``call``) leaves it to that call's first statement.

        A call of the package's own reads the version first. A statement sent through ``m.con``
        reads it only when the model has rules or bridged views to bring up to date before it
        runs, or when it holds graph calls that are told the data generation (``kept_reads``: a
        kept graph answers them only while nothing it read changed, whoever wrote), and leaves the
        version to be read again: its caller fetches the result afterwards, in transactions no probe
        encloses. Only a write whose every number the road claimed (one the graphs or a view
        followed, see ``_claim_counted_view_write``) leaves the chain to the next probe.

        ``reads_nothing``: the statement reads no table's rows and nothing is brought up to date for it
        (a registration, see ``_run_registration``): the version is left to the next statement's probe,
        which finds whatever changed before this one as well.

        ``writes``: see ``kelvo_duckdb.proxy.data_road``.
        """
        version = self.data_version()
        depth = version.depth
        if getattr(depth, "n", 0):
            if not call and getattr(depth, "unobserved", False):
                # The first statement of a call that put the reading of the data version off: read
                # first, so nothing it runs rests on what changed meanwhile (see ``fold_opening``).
                self._observe_deferred(depth)
            depth.n += 1
            if statement and not noted:
                # A write through a road other than ``execute`` (an append, a registration): its
                # tables are not known.
                self._own_writes(None)
            return None
        depth.n = 1
        depth.own_transaction = None
        depth.written = None
        # What the rules read, once worked out for this statement (see ``rules_read``).
        depth.rules_read = {} if statement else None
        depth.unobserved = deferred and not statement
        depth.moved = False
        depth.rows_later = frozenset(str(name).lower() for name in writes) if writes and not statement else None
        depth.__dict__.pop("rows_passed", None)
        depth.observed = None
        if statement:
            self._thread_state.road_unfollowed = True
        try:
            if (not statement and not depth.unobserved) or (statement and kept_reads) or (
                    statement and not reads_nothing and self._has_derived_state() and not self._storing_here()):
                if not self.observe_data_version():
                    # Nothing found, so nothing ran after the probe: see ``_observed_just_now``.
                    depth.observed = self._observed_standing(version)
        except BaseException:
            depth.n = 0
            depth.rows_later = None
            depth.__dict__.pop("rows_passed", None)
            self._thread_state.__dict__.pop("road_unfollowed", None)
            raise
        return version

    @staticmethod
    def _observed_standing(version):
        """What the data version and the data generation stand at right after an observation: while both
        still stand there, asking again would find what that one found (see ``_graph_journal_plan``)."""
        generations = version.generations
        return version.standing(), generations.data_mark(), generations.table_set

    def _storing_here(self):
        """Whether the statement is one of a declaration's storage steps (see ``ModelState.storing``): it
        leaves the version to be read whole by the next call, so it need not read it first."""
        state = getattr(self._model, "__dict__", None)
        held = state.get("state") if state else None
        return held is not None and held.storing_here()

    def _has_derived_state(self):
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

    def closing_columns(self):
        """What the last statement of the rules' evaluation asks beside its number to be its closing probe
        (see ``DataVersion.closing_columns``); None when it cannot be one."""
        return self.data_version().closing_columns()

    def absorb_own_writes(self, owned=None, numbers=None, probed=None):
        """After the rules' evaluation wrote their relations (in the tables ``owned``, None: any): read the
        database again as the base of the next comparison (see ``DataVersion.absorb``), when an earlier
        read is there to compare with.

        ``numbers``: the transaction numbers the evaluation's statements took, each its own (the statement
        that ran it, the evaluation's transaction, the statement that asked what it wrote), when all are
        known and ``owned`` maps every table it wrote to what it left there: then a probe whose gap those
        numbers fill proves no one else wrote since, and ``owned`` becomes those tables' base without a
        read (``DataVersion.follow_own_write``). ``probed``: the closing probe the last of those statements
        made (see ``closing_columns``), when it made one.

        Returns the tables of ``owned`` another writer changed since the evaluation began (see
        ``DataVersion.absorb``; empty when none is known)."""
        version = self.data_version()
        if version.read is None:
            return frozenset()
        if numbers is not None and isinstance(owned, dict) and version.follow_own_write(numbers, owned, probed):
            return frozenset()
        return version.absorb(owned)

    def note_rows_moved(self, tables):
        """Another writer changed the rows of ``tables`` (lower-case names) that the rules' evaluation
        just wrote: the kept answers resting on them move on, and the rules are stale again."""
        self.generations().data_moved(sorted(tables))
        model = self._model
        if model is None:
            return
        self._mark_written(model)
        if kept_of(model).bridge_registered:
            for table in tables:
                try:
                    hooks.forget_copied_table(model, table)
                except Exception as exc:
                    self._warn_bookkeeping("incremental-view copy after an outside change", exc)

    def _road_ends(self, version):
        if version is None:
            self.data_version().depth.n -= 1
            return
        version.depth.n = 0
        version.depth.unobserved = False
        version.depth.rows_later = None
        version.depth.observed = None
        if version.open_reads:
            # A read transaction a Ctrl-C left open before it could end: ended with the call.
            try:
                version.end_read(self._thread_connection())
            except Exception as exc:
                self._warn_bookkeeping("read transaction left by an interrupt", exc)
        written = version.depth.__dict__.pop("written", None)
        if version.depth.__dict__.pop("own_transaction", None) is not None:
            # A transaction of the call's own left open: its numbers are not accounted for.
            version.broken()
        if self._thread_state.__dict__.pop("road_unfollowed", False):
            version.broken()
        else:
            version.close(written)
        # Rows a first read left unhashed stay passed when the close did not read them: the next read counts
        # those tables as changed.
        version.depth.__dict__.pop("rows_passed", None)

    @contextlib.contextmanager
    def data_road(self, deferred=False, call=False, writes=()):
        """One call of the package's own (``call``), or the road of a statement the proxy runs; see
        ``kelvo_duckdb.proxy.data_road``."""
        version = self._road_opens(deferred=deferred, call=call, writes=writes)
        try:
            yield
        finally:
            self._road_ends(version)

    def settle_call(self):
        """Read the data version when the calling thread's call put its reading off and has not read
        it yet (see ``_road_opens``)."""
        depth = self.data_version().depth
        if getattr(depth, "unobserved", False):
            self._observe_deferred(depth)

    def _observe_deferred(self, depth):
        """The put-off reading of the data version of the calling thread's call; a change it finds is
        noted on the call (``road_moved``)."""
        depth.unobserved = False
        if self.observe_data_version():
            depth.moved = True

    def fold_opening(self):
        """Whether the query road's call may leave the data version unread until its first statement
        (``_road_opens`` reads it there; a compiled read takes it in its own probe, see
        ``_folded_read``), so that a call whose first statement is its read makes no probe apart.
        What the road decides before that (the checks' stamps, the plan, the kept text) rests on the
        last reading: the caller runs the road again when ``road_moved`` says the reading found a
        change. A model with rules or bridged views reads it now: what brings them up to date
        writes, and must see every change first. So does a call whose reading cannot be a probe
        that follows the last one (the chain is broken, or the database was never read): it reads
        the database anyway, and read first, the road runs once."""
        version = self.data_version()
        depth = version.depth
        if not getattr(depth, "unobserved", False):
            return False
        if version.known is None or version.read is None or self._has_derived_state():
            self._observe_deferred(depth)
            return False
        return True

    def road_moved(self):
        """Whether the calling thread's call found a change when it read the data version (it is read
        now when the call ran no statement that read it)."""
        depth = self.data_version().depth
        if getattr(depth, "unobserved", False):
            self._observe_deferred(depth)
        return getattr(depth, "moved", False)

    def _folded_read(self, connection, run, small=False):
        """``run()`` (a compiled read on ``connection``, outside any transaction of the caller's) as the
        first statement of a call that put the reading of the data version off: its transaction's
        probe is the call's reading (``DataVersion.read_observing``; with ``small``, on a connection only
        the proxy runs statements on, DuckDB 2 reads in autocommit and probes after, as a rerun does).
        When the probe cannot vouch for the data, the read's rows are dropped and the version is read
        the ordinary way; when that finds a change, ``DataMoved`` stops the call's road for it to run
        again."""
        version = self.data_version()
        observed, _read, result = version.read_observing(connection, lambda: True, run,
                                                         small and self._in_autocommit_alone(connection))
        if observed:
            return result
        self._observe_deferred(version.depth)
        if version.depth.moved:
            raise DataMoved()
        return version.read_alone(connection, run)

    def rerun_read(self, connection, holds, run, small=True):
        """(whether it read, ``run()``'s result): the read of a kept compiled text on ``connection`` in a
        transaction of its own (``DataVersion.read_alone``). The caller asked ``holds()`` (what the text
        rests on still stands) already; it is asked again where the data version is read here.
        ``small``: ``run()`` fetches its rows with ``df()``, which takes no transaction number beside the
        statement's own (see ``execute_compiled_read``).

        In a call that put the reading of the data version off, the read's own probe reads it
        (``DataVersion.read_observing``); when that probe cannot vouch for the data, the version is
        read the ordinary way (which moves the generations for what changed) and ``holds()`` asked
        again before the read."""
        version = self.data_version()
        depth = version.depth
        if getattr(depth, "unobserved", False):
            observed, read, result = version.read_observing(connection, holds, run,
                                                            small and self._in_autocommit_alone(connection))
            depth.unobserved = False
            if observed:
                return read, result
            # Noted on the call: a query road that runs this rerun inside it chose before it.
            self._observe_deferred(depth)
            if not holds():
                return False, None
        return True, version.read_alone(connection, run)

    def kept_read_stands(self, generations):
        """Whether a compiled read on the calling thread's connection would give the rows a read of the
        same text gave at ``generations`` (the data and table-set generations it ran at; see
        ``kept_answers``): the data version, read now where the call put its reading off, found no change
        since, its chain stands, and the read would run in autocommit on a connection only the proxy runs
        statements on. A change the reading finds is noted on the call (``road_moved``)."""
        with self._lock:
            version = self.data_version()
            depth = version.depth
            if getattr(depth, "unobserved", False):
                self._observe_deferred(depth)
            if not self._read_vouched(version):
                return False
            counters = self.generations()
            with counters.lock:
                return (counters.data, counters.table_set) == tuple(generations)

    def read_vouched(self):
        """Whether the data version vouches for what a read on the calling thread's connection saw just
        now: its chain stands (the read was the chain's link, or nothing it cannot account for ran
        since the last reading) and the connection is in autocommit, only the proxy running statements
        on it."""
        with self._lock:
            return self._read_vouched(self.data_version())

    def _read_vouched(self, version):
        if not version.fixed and version.known is None:
            return False
        return self._in_autocommit_alone(self._thread_connection())

    def observe_data_version(self):
        """Read the data version; when something the proxy did not run may have changed the data,
        move every generation the kept answers rest on, mark the rules stale and the bridged views
        for a rebuild. Whether it found a change."""
        version = self.data_version()
        reads = version.reads
        seen = version.observe()
        generations = self.generations()
        if seen is None:
            if version.reads != reads:
                version.no_views_at = None if version.read_found_views() else generations.table_set
            return False
        schema, tables, first = seen
        model = self._model
        # A schema change confined to tables (made, dropped or changed, by the caller through ``m.con``,
        # see ``_scratch_table_claim``, or by anyone else) names them: unless the model stores in one of
        # them, the rules go stale only when they read one.
        confined = isinstance(schema, frozenset)
        if schema and not first and model is not None:
            # A table made again by someone else is no longer the bridge the model made with its key.
            check_bridges_made_keyed(model, version.read)
        if confined and model is not None:
            stored = _model_tables(model)
            if any(table in stored for table in schema):
                confined, schema = False, True
        if schema:
            generations.table_set_moved()
            self._views.forget_columns(None)
            self._views.forget_listings()
            if not first:
                # Every table's: a view's columns may follow a table it reads with ``*``.
                self._invalidate_column_cache()
                try:
                    hooks.invalidate_sync_epoch(self.generations().catalog)
                except Exception as exc:
                    self._warn_bookkeeping("catalog sync epoch after an outside change", exc, before=True)
        if version.reads != reads:
            version.no_views_at = None if version.read_found_views() else generations.table_set
        # The read compared every table's rows: the move names the tables whose rows (or, confined to
        # tables, definitions) it found changed, so only what rests on one of them misses. A change of a
        # view's definition, or a first read, names none.
        named = None if tables is None or (schema and not confined) else sorted(tables)
        generations.data_moved(named, self.reaches_readers(named))
        if model is None:
            return True
        self._mark_written(model, None if schema and not confined else tables)
        kept = kept_of(model)
        del kept.views_only_pass
        if kept.bridge_registered:
            for table in tables or ():
                try:
                    hooks.forget_copied_table(model, table)
                except Exception as exc:
                    self._warn_bookkeeping("incremental-view copy after an outside change", exc, before=True)
            self._views.rebuild_bridged_views()
        return True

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
                        self._warn_bookkeeping("incremental view %r made again after a write past m.con" % view, exc, before=True)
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
            self._warn_bookkeeping("incremental-view follow-up", exc)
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

    def _settle(self, writes=False, text=None):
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
        if work and self._in_open_transaction():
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
        in_callers = bool(work and self._in_open_transaction())
        keeping = keeping_fact_refusals(model) if not in_callers else contextlib.nullcontext()
        try:
            with interruptible(self._thread_connection()), keeping:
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
                raise RuntimeError(
                    "settling the model's rules before a statement failed: %s\n"
                    "The define() waited for this statement and was written into your open transaction, "
                    "%s" % (exc, PART_STAYS_IN_TRANSACTION)
                ) from exc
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
        with self._lock, interruptible(self._thread_connection()):
            # The frame ``_finish_package_result`` and ``_note_result`` ask for: the same for both.
            outside = _callers_frame() is not None
            self._finish_package_result(outside)
            self._thread_state.__dict__.pop("counted_write", None)
            quiet_schema = self._quiet_schema_statements(text, facts)
            if quiet_schema is not None:
                return self._note_result(self._execute_quiet_schema(query, args, kwargs, text, quiet_schema),
                                         outside)
            version = self._road_opens(statement=True, noted=True, kept_reads=facts.graph_calls,
                                       reads_nothing=self._reads_nothing_derived(text, facts))
            try:
                return self._note_result(self._execute_in_road(query, args, kwargs, text, facts), outside)
            finally:
                self._road_ends(version)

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
        statement, which finds whatever changed before this one as well (see ``_road_opens``). The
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
        con = self._thread_connection()
        try:
            result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True)
        except BaseException:
            self._invalidate_column_cache()
            self._views.forget_listings()
            raise
        finally:
            self.generations().data_moved()
            self.data_version().broken()
        self.__dict__.pop("_sovra_internal_catalog_clear", None)
        try:
            self._track_column_schema(text)
        except Exception as exc:
            self._warn_bookkeeping("column tracking", exc)
        self._note_schema_change(statements, text)
        self._checkpoint_if_due()
        return result

    def _execute_in_road(self, query, args, kwargs, text, facts):
        catalog_neutral = bool(self.__dict__.pop("_suppress_registration_flush", False))
        quiet = self._quiet_road(facts)
        # Ending a transaction reads no derived rows, and settling there would
        # evaluate rules inside it; opening one settles them first, outside.
        if facts.settles and not quiet:
            self._settle(writes=facts.may_write, text=text)
        con = self._thread_connection()
        if facts.registers:
            # The extension's catalog changes past the resync: the next one is not skipped.
            self.generations().catalog.registration_noted()
        if not quiet:
            self._standalone_views("before", text)
        if facts.reads_committed and self.in_open_transaction():
            refuse_uncommitted_reads(con, caller_of(text))
        if not catalog_neutral and not facts.schema_only_ddl and not quiet:
            self._flush_pending_registrations()
        statements = self._extract_statements(text)
        if _moves_table_set(statements):
            self._table_set_moved_by(statements, text)
            self._views.forget_columns(statements)
        own_transaction = getattr(self.data_version().depth, "own_transaction", None) is not None
        # Temporary tables are the connection's own: the data version never reads them (a solve's own
        # transaction makes its solution tables again).
        temporary_only = own_transaction and _temporary_tables_only(statements)
        if own_transaction and (statements is None or _moves_table_set(statements)) and not temporary_only:
            self._own_writes(None)
        if facts.compiles:
            self._before_compile(con, text)
        if _may_change_data(statements):
            if facts.graph_calls:
                query = _stamp_graph_reads(query, False)
                _unstamp_graph_tree(con, query)
            tables = self._written_tables(statements)
            if own_transaction and not temporary_only:
                # The tables a statement of the package's own transaction wrote (None: not known).
                self._own_writes(tables)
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
                result = self._execute_locked(query, args, kwargs, text, con, statements, catalog_neutral,
                                              quiet, tables if quiet else None)
            finally:
                during, after = generations.data_moved(tables, reaches)
                if plan is not None:
                    counted = self._announce_graph_write(plan, before, first, during, after)
                    if counted is not None:
                        result = counted
            return result
        if facts.graph_calls:
            self._before_graph_calls(con, query)
            query = _stamp_graph_reads(query, True)
        return self._execute_locked(query, args, kwargs, text, con, statements, catalog_neutral, quiet)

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
            if (not plan.graph or self._has_derived_state()) and not self._observed_just_now():
                self.observe_data_version()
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
        return observed is not None and observed == self._observed_standing(version)

    def _announce_graph_write(self, plan, before, first, during, after):
        """Announce the rows of a write that ran with its rows read back, when no other write moved its
        table's generation meanwhile; the chain of probes then goes on past it. Returns the caller's count
        when the write left it to the announcement (``plan.counting``, the connection it ran on), else None."""
        self._thread_state.__dict__.pop("graph_plan", None)
        counting, plan.counting = plan.counting, None
        table = plan.table
        if plan.rows is None or during.get(table) != first:
            return None if counting is None else self._count_answer(counting, plan.count)
        plan.before = "" if before.get(table) is None else str(before[table])
        plan.moved_to = str(after)
        version = self.data_version()
        result = None
        if counting is not None:
            result = graph_journal.announce_counting(self, plan, counting)
            announced = result is not None
            if result is None:
                result = self._count_answer(counting, plan.count)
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
                if proxy.__dict__.get("_key_checks_forgotten_at") == first - 1:
                    proxy._key_checks_forgotten_at = after
                proxy = proxy.__dict__.get("_parent")
        if announced and not plan.graph and plan.begun is not None:
            # The extension followed the write from its rows: the next compile names it so.
            _note_announced_write(self.generations(), self._announced_writes(), table, after, plan.begun)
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
            # Nothing to capture, announce or follow: none of the write plans below applies and none of
            # the bookkeeping after a statement has anything to do for it.
            claim = None if quiet else self._statement_claim()
            try:
                result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=True)
            except BaseException:
                self._invalidate_column_cache()
                self._views.forget_listings()
                raise
            if claim is not None and claim[0].own_statement(claim[1]):
                # The read's number, the one after the chain's last (see ``_statement_claim``).
                self._thread_state.road_unfollowed = False
            if not quiet:
                self._standalone_views("after", text, statements, args)
            self._thread_state.__dict__.pop("graph_plan", None)
            self._thread_state.__dict__.pop("count_propagation", None)
            self.__dict__.pop("_sovra_internal_catalog_clear", None)
            return result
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

        single = statements is not None and len(statements) == 1
        # The kind of a text that is one statement: the plans below each read one kind of write only.
        kind = statements[0][0] if single else None
        try:
            # A write no view follows: neither plan below reads anything for it (no view to feed).
            fivm_returning = (self._views.returning_target(text) if kind in _WRITE_KINDS and not unviewed
                              else None)
        except Exception:
            fivm_returning = None
        fivm_old_rows = []
        fivm_old_hashes = None
        trimmed = _trim_statement(text)
        capture_fivm = fivm_returning is not None and bool(fivm_returning[2])
        if capture_fivm and fivm_returning[1] == 0:
            old = self._views.rows_matching_update(
                _strip_leading_ctes(trimmed), fivm_returning[0], args,
                fivm_returning[3], fivm_returning[4])
            if old is None:
                fivm_returning = None
                capture_fivm = False
            else:
                fivm_old_rows, fivm_old_hashes = old

        text_plan = None
        if fivm_returning is None and not unviewed and (statements is None or kind in ("INSERT", "DELETE")):
            try:
                text_plan = self._views.text_plan(
                    text, args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args,
                    statements)
            except Exception:
                text_plan = None

        graph_plan = self._thread_state.__dict__.pop("graph_plan", None)
        if not single or capture_fivm:
            graph_plan = None
        edge_plan = None
        if not capture_fivm and kind in ("INSERT", "UPDATE") and graph_plan is None:
            edge_plan = self._edges.capture_plan(kind, trimmed)
        copy_plan = (self._views.copy_capture_plan(statements, con)
                     if kind == "COPY" and graph_plan is None else None)

        fivm_rows = []
        fivm_hashes = None
        edge_rows = []
        try:
            if capture_fivm:
                fivm_rows, fivm_hashes = self._views.run_capture(con, trimmed, fivm_returning, args, kwargs)
                result = None
            elif graph_plan is not None:
                result = graph_journal.run(self, con, graph_plan, trimmed, query, args, kwargs)
                if result is not None:
                    graph_plan = None
            elif edge_plan is not None:
                edge_rows, result = self._edges.run_capture(edge_plan, trimmed, query,
                                                          args, kwargs)
                if edge_rows is None:
                    edge_plan = None
                    edge_rows = []
            else:
                claim = self._write_claim(statements, kind, unviewed) if copy_plan is None else None
                result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=single)
                if claim is not None and claim[0].own_statement(claim[1], claim[2], claim[3]):
                    self._thread_state.road_unfollowed = False
                if copy_plan is not None:
                    result = self._views.propagate_copied_rows(con, result, copy_plan)
        except BaseException:
            self._invalidate_column_cache()
            self._views.forget_listings()
            raise

        self._after_statement(text, statements, args, fivm_returning, capture_fivm,
                              fivm_old_rows, fivm_rows, edge_plan, edge_rows, text_plan, quiet, unviewed)
        if not quiet:
            self._standalone_views("after", text, statements, args)

        propagation = self._thread_state.__dict__.pop("count_propagation", None)
        self._note_schema_change(statements, text)
        if capture_fivm or edge_plan is not None or graph_plan is not None:
            # The caller gets what DuckDB gives for the statement itself:
            # the number of changed rows, not the captured rows.
            n_rows = len(fivm_rows) if capture_fivm else graph_plan.count if graph_plan is not None else (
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
                result = self._count_answer(con, n_rows)
            number = self._thread_state.__dict__.pop("capture_number", None)
            if capture_fivm and self._views.note_own_write(fivm_returning, fivm_old_hashes, fivm_hashes) and counted:
                self._views.claim_counted_write(number)
        elif statements and statements[-1][0] in _ROWLESS_STATEMENT_TYPES:
            self._checkpoint_if_due()
        return result

    def _statement_claim(self):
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
        there."""
        version = self._claimable_version()
        if version is None or version.read is None:
            return None
        return version, version.known

    def _claimable_version(self):
        """The data version when a statement the calling thread sends now through ``m.con`` takes one
        number of its own that the road may claim (DuckDB 2, a model with rules or bridged views, the chain
        standing, the road's outermost statement, no transaction open), else None."""
        if not _COMMITS_UNNUMBERED or not self._has_derived_state():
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
        claim = self._statement_claim()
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

    def _before_compile(self, con, text):
        """Have the extension forget the key checks it kept, before a statement that compiles a
        tree, when any statement may have changed rows since it last forgot them.

        A kept check lets a compile remove a join without reading every row again; it holds only
        for the rows it read.
        """
        if not _COMPILING_RE.search(text):
            return
        self._note_uncommitted_rows(con)
        self._tell_data_moves(con)

    def _before_graph_calls(self, con, query):
        """Tell the extension's data version of every move of the data generation since it was last
        told, before a statement whose graph calls keep their graphs (``_stamp_graph_reads``)."""
        if stamp_places(query):
            self._tell_data_moves(con)

    def _tell_data_moves(self, con):
        mark = self.generations().data_mark()
        generation = mark[0]
        if self.__dict__.get("_key_checks_forgotten_at") == generation:
            return
        # When only the package's own statements moved the generation since, and each named the tables
        # it writes, the extension forgets what rests on those tables alone (the rules' kept rounds of
        # other tables' rows stay current); otherwise everything.
        moved = self.generations().tables_moved_since(self.__dict__.get("_key_checks_forgotten_mark"))
        if moved is not None and not all(_PLAIN_TABLE_NAME.fullmatch(table) for table in moved):
            moved = None
        try:
            # Its number asked in the same statement: an autocommit statement takes exactly the one it
            # answers, so the data version's chain can count it as the package's own.
            if moved:
                try:
                    number = first_row(con.execute("SELECT txid_current(), sovra_tables_moved(?)",
                                                   [",".join(_named_as_moved(self.generations(), self._announced_writes(), moved))]))[0]
                except Exception as exc:
                    if is_interrupt_error(exc):
                        raise
                    # An extension built before the function: every table moves.
                    moved = None
            if not moved:
                number = first_row(con.execute("SELECT txid_current(), sovra_forget_key_checks()"))[0]
        except Exception:
            # Without the function nothing is kept (an extension built before it); a failed call is
            # tried again before the next compile.
            return
        self._key_checks_forgotten_at = generation
        self._key_checks_forgotten_mark = mark
        self._link_own_statement(number)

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
            con = self._thread_connection()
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

    def _link_own_statement(self, number):
        """Claim ``number``, which an autocommit statement of the calling thread's connection answered
        for itself, as the package's own in the data version's chain (when the chain stands)."""
        version = self.data_version()
        # Inside a transaction the statement takes no number of its own: it answers the transaction's.
        if version.known is not None and number is not None and number > version.known:
            version.link(number, 1)

    def _note_uncommitted_rows(self, con):
        """Tell the extension, before a compile on ``con`` (the calling thread's connection), whether
        an explicit transaction is open on it.

        The extension checks keys on its own connection, which reads committed rows only: rows the
        open transaction wrote are not among them, so its compiles rest on no such check (a join
        kept, a hierarchy's tables merged by key). The setting is sent only when that changes.
        """
        state = self._thread_state
        try:
            open_now = self.in_open_transaction()
        except Exception:
            open_now = True
        if getattr(state, "uncommitted_rows", False) == open_now:
            return
        try:
            con.execute("SET sovra_uncommitted_rows = " + ("true" if open_now else "false")).fetchall()
        except Exception:
            # An extension built before the setting: nothing to tell; asked again next time.
            return
        state.uncommitted_rows = open_now

    def key_checks_current_after(self, generation):
        """Take the extension's kept key checks as current after a statement that keeps them so
        itself (the rules' evaluation forgets the checks of the tables it writes, and keeps what
        it found of the columns it wrote), when ``generation`` was the data generation before it,
        the checks were current then, and nothing but that statement moved the generation since.
        """
        versions = self.generations()
        with versions.lock:
            if (self.__dict__.get("_key_checks_forgotten_at") == generation
                    and versions.data == generation + 2):
                self._key_checks_forgotten_at = versions.data
                self._key_checks_forgotten_mark = (versions.data, versions.unnamed_moves)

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

        with self._lock, interruptible(self._thread_connection()):
            # Its statements run on the connection itself: a load's transaction cannot tell what they wrote.
            self._own_writes(None)
            self.generations().table_set_moved()
            self._views.forget_columns(None)
            written = [str(table).lower()]
            self.generations().data_moved(written)
            try:
                _in_own_transaction(self._thread_connection(), build, self._in_open_transaction())
            except BaseException:
                self._invalidate_column_cache()
                self._views.forget_listings()
                raise
            finally:
                self.generations().data_moved(written)
            try:
                self._track_column_schema(alter)
            except Exception as exc:
                self._warn_bookkeeping("column tracking", exc)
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
        con = self._thread_connection()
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
            self._warn_bookkeeping("incremental-view creation check", exc)
        try:
            if not unviewed or not _names_only(_WRITE_TARGETS.get(text), unviewed):
                self._views.warn_if_write_not_intercepted(text, capture_fivm or text_plan is not None)
        except Exception as exc:
            self._warn_bookkeeping("incremental-view write check", exc)
        try:
            if facts.column_steps:
                self._track_column_schema(text)
        except Exception as exc:
            self._warn_bookkeeping("column tracking", exc)
        try:
            if not quiet:
                # Without bridged views there is nothing to mark.
                self._views.rebuild_after_unread_writes(statements, text)
        except Exception as exc:
            self._warn_bookkeeping("incremental-view rebuild mark", exc)

        try:
            model = self._model
            if model is not None and _statements_may_write(statements, text):
                self._mark_written(model, self._written_tables(statements))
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
                self._warn_bookkeeping("incremental-view propagation", exc)
            if edge_plan is not None:
                self._edges.announce(edge_plan, edge_rows)
        except Exception as exc:
            self._warn_bookkeeping("write bookkeeping", exc)

    def _after_statement_catalog_effects(self, text, statements, clears):
        """Sync-epoch invalidation after a catalog clear (``clears``: the text calls one) or a ROLLBACK
        statement."""
        internal = bool(self.__dict__.pop("_sovra_internal_catalog_clear", False))
        try:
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
            self._warn_bookkeeping("catalog sync epoch", exc)

    # -- edge-cache notification --------------------------------------------

    # -- catalog-neutral execution and the registration flush ----------------

    def execute_compiled_read(self, sql, fetch=None, params=None, small=False, registrations=False):
        """Run one SELECT this package compiled (with ``params`` bound, when given) and return the
        connection holding its result, or, given ``fetch``, what ``fetch`` makes of it (the rows fetched
        whole, in a transaction of the statement's own that the data version takes as its next link:
        ``DataVersion.read_alone``).

        ``small``: ``fetch`` takes no transaction number beside the statement's own (it takes the rows
        with ``df()``, a result known to be small, see ``result_frame.frame_of``, or runs the text itself
        and streams a result known to be large into Arrow, see ``result_frame.reads_in_one_statement``);
        so as a call's first statement on DuckDB 2 the read may run in autocommit with the probe after it
        (``DataVersion.read_observing``). DuckDB 2's Arrow hand-over of a finished result takes numbers
        of its own, which such a probe could not tell from another connection's.

        The text reads rows only, so none of the write bookkeeping of
        ``execute`` applies; the model's rules are settled first, as for any
        statement.  The caller has made sure no catalog registration is queued,
        or passes ``registrations``: the queued ones are issued after the
        settling, before the read's transaction begins.
        Ctrl-C while it runs stops the statement and raises KeyboardInterrupt.
        """
        with self._lock, interruptible(self._thread_connection()):
            depth = self.data_version().depth
            # The first statement of a query road that put the reading of the data version off
            # (``fold_opening``): the read's own probe reads it.
            folded = fetch is not None and getattr(depth, "n", 0) and getattr(depth, "unobserved", False)
            if folded:
                depth.unobserved = False
            with self.data_road():
                self._finish_package_result()
                self._settle(text=sql)
                if registrations:
                    self._flush_pending_registrations()
                con = self._thread_connection()
                if reads_committed_data(sql) and self.in_open_transaction():
                    if folded:
                        folded = False
                        self._observe_deferred(depth)
                    refuse_uncommitted_reads(con, caller_of(sql))
                self._before_graph_calls(con, sql)
                text = _stamp_graph_reads(sql, True)

                def run():
                    return con.execute(text) if params is None else con.execute(text, params)

                # A fetch that can run the text itself (``result_frame.frame_of_text``) hands a large
                # frame over as the statement runs (a small one as ``fetch`` would).
                of_text = None if params is not None or fetch is None else getattr(fetch, "of_text", None)
                if of_text is not None:
                    def fetched():
                        return of_text(con, text)
                else:
                    def fetched():
                        return fetch(run())

                if fetch is not None:
                    if self.in_open_transaction():
                        # Its rows are the caller's transaction's own: a BEGIN of the read's own there
                        # would fail, and a failed statement aborts the caller's transaction.
                        if folded:
                            self._observe_deferred(depth)
                            if depth.moved:
                                raise DataMoved()
                        return fetch(run())
                    if folded:
                        return self._folded_read(con, fetched, small)
                    return self.data_version().read_alone(con, fetched)
                result = run()
                self._thread_state.package_result = result
                return result

    def arrow_compiled_read(self, sql):
        """Run one SELECT this package compiled and return its rows as an Arrow table.

        As ``execute_compiled_read``, but the statement collects its rows into
        Arrow while it runs instead of handing over a finished result to be
        converted afterwards: for long LIST columns that conversion costs
        several times the collection.  The statement is bound twice (once to
        describe it), so it suits functions that do their work when the scan
        starts, not while binding.
        """
        with self._lock, self.data_road():
            self._finish_package_result()
            self._settle(text=sql)
            self._flush_pending_registrations()
            con = self._thread_connection()
            if reads_committed_data(sql) and self.in_open_transaction():
                refuse_uncommitted_reads(con, caller_of(sql))
            self._before_graph_calls(con, sql)
            return con.sql(_stamp_graph_reads(sql, True)).to_arrow_table()

    def execute_extension_read(self, sql, params=None):
        """Run one call of the extension's that reads its own state (a compile's flags, a counter,
        a compile to text) on the calling thread's connection, and return that connection.

        The call changes no table, so none of the bookkeeping of ``execute`` applies; key checks
        are forgotten first as before any compile. The rules are not settled: the caller is a
        query road that settled them and still holds the statement lock.
        """
        with self._lock, self.data_road():
            self._finish_package_result()
            con = self._thread_connection()
            self._before_compile(con, sql)
            result = con.execute(sql) if params is None else con.execute(sql, params)
            self._thread_state.package_result = result
            return result

    def compile_tree_noted(self, tree):
        """(compiled SQL, contradiction, rested on an asserted key, graph answer form) of the syntax tree
        ``tree``, from one statement on the calling thread's connection; None when the extension cannot say
        the first three at once. The form is None, or (where the SQL's `` FROM sovra_graph_algorithm(``
        starts, the length of the text after the call's arguments) when the SQL reads one graph call's
        whole answer row for row.

        The key checks the extension kept are forgotten in the same statement when a statement may have
        changed rows since they were last forgotten, as before any compile. Like ``execute_extension_read``
        it changes no table and settles no rules.
        """
        if self._noted_compile_missing:
            return None
        with self._lock:
            depth = self.data_version().depth
            # The first statement of a query road that put the reading of the data version off
            # (``fold_opening``): the compile's own transaction reads it, as a compiled read's does.
            folded = getattr(depth, "n", 0) and getattr(depth, "unobserved", False)
            if folded:
                depth.unobserved = False
            with self.data_road():
                return self._compile_tree_noted(tree, depth, folded)

    def _forget_moved_tables(self, con):
        """(data mark, whether the next compile must forget every key check) once the extension was told
        of the moves since it last was, table by table where every one of them named its tables
        (``_tell_data_moves``); the data version must have been read first."""
        moved = self.generations().tables_moved_since(self.__dict__.get("_key_checks_forgotten_mark"))
        if moved:
            self._tell_data_moves(con)
        mark = self.generations().data_mark()
        return mark, self.__dict__.get("_key_checks_forgotten_at") != mark[0]

    def _compile_tree_noted(self, tree, depth, folded):
        """``compile_tree_noted`` under the statement lock and the road; ``folded``: the call's put-off
        reading of the data version is this compile's to make."""
        con = self._thread_connection()
        self._note_uncommitted_rows(con)
        mark = self.generations().data_mark()
        forget = self.__dict__.get("_key_checks_forgotten_at") != mark[0]

        def compile_tree():
            return first_row(con.execute("SELECT sovra_compile_ast_noted(?, ?)", [tree, forget]))

        def compile_tree_claimed():
            # Its number asked in the same statement: an autocommit statement takes exactly the one it
            # answers, which the chain counts as the package's own (the extension's reads on its own
            # connection meanwhile it notes as its own, as inside a transaction).
            found = first_row(con.execute("SELECT txid_current(), sovra_compile_ast_noted(?, ?)", [tree, forget]))
            if found is None:
                return None
            self._link_own_statement(found[0])
            return found[1:]

        try:
            if self.in_open_transaction():
                if folded:
                    folded = False
                    self._observe_deferred(depth)
                # A BEGIN of the compile's own there would fail, and a failed statement aborts the
                # caller's transaction.
                row = compile_tree()
            else:
                # In a transaction of its own that asks its number: the compile's number is the chain's
                # next, and the reads the extension makes on its own connection meanwhile it notes as its
                # own. As the call's first statement, its probe is the call's reading of the data version
                # when it follows the chain; otherwise the version is read the ordinary way (a change it
                # finds is noted on the call, whose road then runs again) and the compile reads after it.
                version = self.data_version()
                observed = False
                if folded:
                    observed, _read, row = version.read_observing(con, lambda: True, compile_tree)
                    folded = False
                    if not observed:
                        self._observe_deferred(depth)
                if not observed and forget:
                    # Read already: when every move since the extension was last told named its
                    # tables, it forgets only what rests on those, and the compile keeps the rest.
                    mark, forget = self._forget_moved_tables(con)
                if not observed and _COMMITS_UNNUMBERED and version.known is not None:
                    # Where a commit takes no number: one statement, where a transaction of its own that
                    # asks its number (``read_alone``) takes three.
                    row = compile_tree_claimed()
                elif not observed:
                    row = version.read_alone(con, compile_tree)
        except BaseException as exc:
            if folded:
                # Stopped before the call's reading was made: the call's next statement makes it.
                depth.unobserved = True
            if (not isinstance(exc, Exception) or type(exc).__name__ != "CatalogException"
                    or "sovra_compile_ast_noted" not in str(exc)):
                raise
            # An extension built before the function: the caller asks in several statements.
            self._noted_compile_missing = True
            return None
        if forget:
            # Forgotten whole at ``mark``: the next telling names the tables moved since.
            self._key_checks_forgotten_at, self._key_checks_forgotten_mark = mark[0], mark
        noted = row[0] if row is not None else None
        if not isinstance(noted, str) or len(noted) < 2:
            return None
        text, form = noted[2:], None
        if text.startswith("\x1f"):
            # The compiler's mark of one graph call's whole answer: "\x1f<call>,<tail>\x1f".
            end = text.find("\x1f", 1)
            call_at, tail = text[1:end].split(",")
            text, form = text[end + 1:], (int(call_at), int(tail))
        return text, noted[0] == "1", noted[1] == "1", form

    def read_catalog(self, sql, params=None):
        """The rows of ``sql``, a SELECT of the catalog's functions (no table's rows), fetched whole, without
        issuing the queued catalog registrations. Inside a call of the package's own (outside a transaction
        of the caller's) it reads in a transaction of its own that the data version takes as the call's
        next link (``DataVersion.read_alone``), so a look-up made inside a call does not end the chain;
        elsewhere it runs as ``execute_catalog_neutral``."""
        version = self.data_version()
        if not getattr(version.depth, "n", 0) or self.in_open_transaction():
            result = self.execute_catalog_neutral(sql) if params is None else self.execute_catalog_neutral(sql, params)
            return result.fetchall()
        with self._lock, interruptible(self._thread_connection()):
            self._finish_package_result()
            con = self._thread_connection()

            def run():
                return (con.execute(sql) if params is None else con.execute(sql, params)).fetchall()

            return version.read_alone(con, run)

    def execute_catalog_neutral(self, query, *args, **kwargs):
        """`execute` without issuing the queued catalog registrations first."""
        with self._lock:
            self._suppress_registration_flush = True
            try:
                return self.execute(query, *args, **kwargs)
            finally:
                self.__dict__.pop("_suppress_registration_flush", None)

    def _flush_pending_registrations(self):
        model = self.__dict__.get("_model")
        if model is None:
            return
        model_dict = getattr(model, "__dict__", None)
        if model_dict is None:
            return
        kept = kept_of(model)
        batch = kept.take("pending_catalog_batch")
        if batch is None or not batch:
            return
        # What the model's catalog holds, while the model alone registers into it, and the plan of its last
        # resync the catalog holds (see catalog_sync): the flush's registrations are added to them.
        mirrored = kept.catalog_mirror is not None or kept.catalog_registered is not None
        calls = batch.calls() if mirrored else None
        registrations = self.generations().catalog.registrations if mirrored else None
        noted = not mirrored
        try:
            failures = batch.flush(self)
            report_failures(failures, model)
            if mirrored:
                hooks.note_own_flush(model, calls, registrations, bool(failures))
                noted = True
            # Refused foreign keys are recorded on the model and retried by the
            # catalog sync; any other refusal leaves the catalog part-way.
            refused = [f for f in failures or () if f[0] != "sovra_register_fk"]
            if refused:
                fn, _, error = refused[0][0], refused[0][1], refused[0][2]
                model.state.schema_changed()
                self._warn_registration_flush(error, fn)
        except Exception as exc:
            # The rows that never went out stay queued; the catalog may now be
            # part-way, so the next compile pushes it whole.
            model.state.schema_changed()
            self._warn_registration_flush(exc)
        finally:
            if not noted:
                # Part of the batch may have gone out: what the catalog holds is no longer known.
                del kept.catalog_mirror
            _requeue_unissued(model, batch)

    def _warn_registration_flush(self, exc, fn=None):
        if self.__dict__.get("_warned_registration_flush"):
            return
        self._warned_registration_flush = True
        what = ("the catalog registration %s" % fn) if fn else "issuing the queued catalog registrations"
        warnings.warn(
            "sovra: %s failed (%s: %s); unissued registrations stay queued and the "
            "next query re-registers the whole catalog." % (what, type(exc).__name__, exc),
            RuntimeWarning,
            stacklevel=4,
        )

    # -- column cache ---------------------------------------------------------

    def _invalidate_column_cache(self):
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
            elif step[0] == "table":
                for owner in owners:
                    cache.invalidate(owner, step[1])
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

