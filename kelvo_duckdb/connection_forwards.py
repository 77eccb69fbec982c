"""The DuckDB connection methods a connection proxy forwards, wrapped.

``ConnectionProxy.__getattr__`` hands every name the proxy does not have to the calling thread's DuckDB
connection. A method that runs a statement or may change what the kept answers rest on is wrapped here:
it runs under the statement lock and the Ctrl-C guard, on the data version's road, with the generations
moved before and after it; ``begin``, ``commit`` and ``rollback`` keep the transaction watch, the views'
undo log and the catalog's sync epoch in step; ``sql``, ``query``, ``from_query`` and ``executemany`` take
the bookkeeping of a statement sent through ``execute``; ``append`` feeds the views the rows it wrote, and
``register``/``unregister`` run so that the data version's chain can claim their numbers.

Each function takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.caller_scope import _run_in_callers_scope
from kelvo_duckdb.interrupts import interruptible
from kelvo_duckdb.statement_aftermath import _after_statement_catalog_effects
from kelvo_duckdb.statement_claims import _claimable_version
from kelvo_duckdb.statement_results import begin_own, first_row, roll_back_through_interrupts
from kelvo_duckdb.statement_text import (
    _FIVM_VIEW_REGISTRATION_RE, _PLAIN_TABLE_NAME, _REGISTRATIONS, _TABLE_SET_NEUTRAL_FORWARDS, _UNREAD,
    _may_change_data, _moves_table_set, _refuse_unusable_settings, _statements_may_write, _text_facts)


def _wrap_locked(proxy, name, attr, keeps_table_set=False):
    """`attr` called under the statement lock (register, fetches, begin, ...). ``keeps_table_set``: a
    BEGIN that opens the package's own transaction leaves the table-set generation to its end, which
    moves it only when something may have changed a table meanwhile (see ``TransactionWatch.kept_tables``)."""
    lock = proxy.statement_lock()

    moves = name not in _TABLE_SET_NEUTRAL_FORWARDS

    def locked(*args, **kwargs):
        with lock, interruptible(proxy.thread_connection()):
            if not moves:
                return attr(*args, **kwargs)
            proxy.finish_package_result()
            # An append, a registration, a relation's insert: what it wrote is read off the
            # database before the next kept answer.
            version = proxy.data_version_road.opens(statement=True, reads_nothing=name in _REGISTRATIONS)
            try:
                generations = proxy.generations()
                # An append of a named table writes its rows alone: it changes no definition.
                tables = _appended_tables(proxy, args, kwargs) if name == "append" else None
                if not keeps_table_set and tables is None:
                    generations.table_set_moved()
                reaches = proxy.reaches_readers(tables)
                generations.data_moved(tables, reaches)
                try:
                    if name in _REGISTRATIONS:
                        result = _run_registration(proxy, attr, args, kwargs)
                    else:
                        result = attr(*args, **kwargs)
                finally:
                    generations.data_moved(tables, reaches)
                if name == "append":
                    _after_append(proxy, args, kwargs)
                return result
            finally:
                proxy.data_version_road.ends(version)

    locked.__name__ = name
    return locked


def _run_registration(proxy, attr, args, kwargs):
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
    version = _claimable_version(proxy)
    if version is None:
        return attr(*args, **kwargs)
    con = proxy.thread_connection()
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
        proxy.thread_state.road_unfollowed = False
    return result


def _wrap_begin(proxy, attr):
    def begin(*args, **kwargs):
        with proxy.statement_lock():
            proxy.finish_package_result()
            # The rules settle before the transaction opens: inside it the
            # engine could not read what the transaction writes.
            proxy.settle(text="BEGIN")
            proxy.transaction_watch.may_be_open()
            own = proxy.transaction_watch.opens()
            try:
                result = _wrap_locked(proxy, "begin", attr, keeps_table_set=own)(*args, **kwargs)
            except Exception:
                if own:
                    proxy.generations().table_set_moved()
                raise
            except BaseException:
                if own:
                    proxy.generations().table_set_moved()
                # A Ctrl-C raised as the BEGIN returned: the transaction it opened ends with it.
                roll_back_through_interrupts(proxy.thread_connection())
                raise
            try:
                proxy.transaction_watch.begins(own)
                proxy.view_feed.undo_begins()
            except BaseException:
                proxy.generations().table_set_moved()
                # Stopped asking the new transaction's number, or as the views' undo log began:
                # nothing ran in it yet.
                roll_back_through_interrupts(proxy.thread_connection())
                raise
            return result

    begin.__name__ = "begin"
    return begin


def _wrap_commit(proxy, attr):
    def commit(*args, **kwargs):
        with proxy.statement_lock(), interruptible(proxy.thread_connection()):
            proxy.finish_package_result()
            version = proxy.data_version_road.opens(statement=True, noted=True)
            try:
                if not proxy.transaction_watch.kept_tables():
                    proxy.generations().table_set_moved()
                proxy.generations().data_moved()
                committed = False
                proxy.transaction_watch.committable()
                proxy.view_feed.undo_check_abort(proxy.thread_connection())
                try:
                    result = attr(*args, **kwargs)
                    committed = True
                    if not proxy.view_feed.transaction_ends(False):
                        proxy.view_feed.rebuild_bridged_views()
                    # The transaction ended: the next check needs no statement to know none is open.
                    proxy.transaction_watch.closed()
                finally:
                    proxy.generations().data_moved()
                    proxy.transaction_watch.ends(committed)
                proxy.schema_checkpoints.make_if_due()
                return result
            finally:
                proxy.data_version_road.ends(version)

    commit.__name__ = "commit"
    return commit


def _wrap_write_capable(proxy, name, attr):
    def wrapped(*args, **kwargs):
        with proxy.statement_lock(), interruptible(proxy.thread_connection()):
            proxy.finish_package_result()
            stmt = args[0] if args and isinstance(args[0], str) else ""
            # A graph call written by hand: what changed before it is found first (see ``execute``).
            version = proxy.data_version_road.opens(statement=True, kept_reads=bool(stmt) and _text_facts(stmt).calls_graph)
            try:
                return _wrapped_locked(proxy, name, attr, args, kwargs)
            finally:
                proxy.data_version_road.ends(version)

    wrapped.__name__ = name
    return wrapped


def _wrapped_locked(proxy, name, attr, args, kwargs):
    """A write-capable method's call (``sql``, ``query``, ``from_query``, ``executemany``) under the lock and
    on its road: the table set and the data generations moved for what its text may change."""
    stmt = args[0] if args and isinstance(args[0], str) else ""
    _refuse_unusable_settings(stmt)
    if stmt and _text_facts(stmt).registers:
        # As for execute(): the next resync is not skipped (a relation's statement runs when it is
        # fetched, after this).
        proxy.generations().catalog.registration_noted()
    statements = proxy.extract_statements(stmt) if stmt else None
    if not stmt:
        proxy.transaction_watch.may_be_open()
    is_write = bool(stmt) and _statements_may_write(statements, stmt)
    if not stmt or _moves_table_set(statements):
        proxy.table_set_moved_by(statements if stmt else None)
        proxy.view_feed.forget_columns(statements if stmt else None)
    if not stmt or _may_change_data(statements):
        tables = proxy.written_tables(statements) if stmt else None
        generations = proxy.generations()
        # Whether the write can reach what a model keeps: a plain write of a table no model reads
        # leaves every kept answer standing (the extension is still told of its tables).
        reaches = proxy.reaches_readers(tables)
        # Before and after: a finding made by another connection while it runs is not kept.
        generations.data_moved(tables, reaches)
        try:
            return _wrapped_run(proxy, name, attr, args, kwargs, stmt, statements, is_write)
        finally:
            generations.data_moved(tables, reaches)
    return _wrapped_run(proxy, name, attr, args, kwargs, stmt, statements, is_write)


def _wrapped_run(proxy, name, attr, args, kwargs, stmt, statements, is_write):
    """The call itself and the bookkeeping after it; an ``executemany`` whose rows the views read set by
    set runs each parameter set through ``execute``."""
    proxy.key_checks.before_compile(proxy.thread_connection(), stmt)
    if stmt and _text_facts(stmt).calls_graph:
        proxy.key_checks.tell_data_moves(proxy.thread_connection())
    target = None
    if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
        try:
            target = proxy.view_feed.returning_target(stmt)
        except Exception:
            target = None
        if target is not None and target[2]:
            result = None
            for parameter_set in args[1]:
                result = proxy.execute(stmt, parameter_set)
            return result
    text_plan = None
    if is_write and name in ("executemany", "execute_many"):
        # Rows read off the text for one parameter set at a time: each set
        # goes through the statement path when the text path can read it.
        sets = list(args[1]) if len(args) >= 2 and isinstance(args[1], (list, tuple)) else []
        try:
            readable = target is None and bool(sets) and proxy.view_feed.text_plan(
                stmt, sets[0], statements) is not None
        except Exception:
            readable = False
        if readable:
            result = None
            for parameter_set in sets:
                result = proxy.execute(stmt, parameter_set)
            return result
    elif is_write:
        params = kwargs.get("params") or ()
        try:
            text_plan = proxy.view_feed.text_plan(stmt, params, statements)
        except Exception:
            text_plan = None
    single = bool(stmt) and statements is not None and len(statements) == 1
    result = proxy.edge_announcer.run_announcing_many(attr, args, kwargs, stmt, statements) if (
        is_write and single and name in ("executemany", "execute_many") and len(args) >= 2) else _UNREAD
    if result is _UNREAD:
        result = _run_in_callers_scope(attr, args, kwargs, single=single, seen_first=proxy.refusal_ends_transaction())
    if stmt:
        proxy.schema_checkpoints.note_change(statements, stmt)
        try:
            proxy.track_column_schema(stmt)
        except Exception as exc:
            proxy.warn_bookkeeping("column tracking", exc)
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                proxy.view_feed.forget_listings()
        except Exception as exc:
            proxy.warn_bookkeeping("incremental-view memo", exc)
        _after_statement_catalog_effects(proxy, stmt, statements, _text_facts(stmt).clears)
    if is_write:
        try:
            _after_external_write(proxy, stmt, args, text_plan)
        except Exception as exc:
            proxy.warn_bookkeeping("write bookkeeping", exc)
    if stmt:
        try:
            proxy.view_feed.rebuild_after_unread_writes(statements, stmt, read=text_plan is not None)
        except Exception as exc:
            proxy.warn_bookkeeping("incremental-view rebuild mark", exc)
    return result


def _wrap_rollback(proxy, attr):
    def rollback(*args, **kwargs):
        with proxy.statement_lock():
            proxy.finish_package_result()
            proxy.data_version().broken()
            proxy.data_version().depth.__dict__.pop("own_transaction", None)
            proxy.generations().table_set_moved()
            proxy.generations().data_moved()
            try:
                result = attr(*args, **kwargs)
                proxy.transaction_watch.closed()
            finally:
                proxy.generations().data_moved()
            _after_rollback(proxy, proxy.view_feed.transaction_ends(True))
            proxy.schema_checkpoints.make_if_due()
            return result

    rollback.__name__ = "rollback"
    return rollback


def _after_rollback(proxy, undone=False):
    try:
        proxy.invalidate_column_cache()
        proxy.view_feed.forget_listings()
    except Exception:
        pass
    if not undone:
        proxy.view_feed.rebuild_bridged_views()
    # Registrations made inside the rolled-back transaction stay in the
    # extension's catalog; the next compile must push the catalog again.
    try:
        hooks.invalidate_sync_epoch(proxy.generations().catalog)
    except Exception as exc:
        proxy.warn_bookkeeping("catalog sync epoch after rollback", exc)


def _after_external_write(proxy, stmt, args, text_plan=None):
    model = proxy.model
    if model is not None:
        try:
            proxy.mark_written(model)
        except Exception as exc:
            proxy.warn_bookkeeping("rule staleness mark", exc)
    params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
    try:
        proxy.view_feed.intercept(stmt.strip(), params, text_plan)
    except Exception as exc:
        proxy.warn_bookkeeping("incremental-view interception", exc)


def _after_append(proxy, args, kwargs):
    """DuckDB's appender wrote a frame's rows into a table: the rules are stale, and the views that
    read the table get the rows as an INSERT of them would give them."""
    model = proxy.model
    if model is not None:
        proxy.mark_written(model)
    if len(args) < 2 or not isinstance(args[0], str):
        proxy.view_feed.rebuild_bridged_views()
        return
    table, frame = args[0], args[1]
    try:
        views = proxy.view_feed.views_of(table, seeds=True)
        if not views:
            return
        columns = [c.lower() for c in proxy.view_feed.columns_of(table)]
        if kwargs.get("by_name") or (len(args) > 2 and args[2]):
            by_name = {str(c).lower(): c for c in frame.columns}
            frame = frame[[by_name[c] for c in columns]]
        rows = list(frame.itertuples(index=False, name=None))
        proxy.view_feed.propagate_rows(table, 1, rows, views)
    except Exception as exc:
        # Rows the views did not get: the bridged ones are built again before their next read.
        proxy.view_feed.rebuild_bridged_views()
        proxy.warn_bookkeeping("incremental-view propagation of appended rows", exc)


def _appended_tables(proxy, args, kwargs):
    """The table (lower-cased, in a frozenset) an ``append(table_name, df)`` writes, when it is a plain
    name that no incremental view is fed by; None otherwise."""
    table = args[0] if args else kwargs.get("table_name")
    if not isinstance(table, str) or not _PLAIN_TABLE_NAME.fullmatch(table.lower()):
        return None
    return proxy.unfollowed_tables([table.lower()])
