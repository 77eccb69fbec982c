"""What follows a statement through the connection proxy once it ran.

The incremental views get the rows a write captured (or read off its text) and are warned of or marked for
a rebuild where they cannot follow it; the rules are marked stale; the column cache follows a change of a
table's columns; a catalog clear, a registration of the caller's own or a ROLLBACK moves the catalog's sync
epoch. A statement that fails may have changed tables part way: ``_ForgetOnFailure`` forgets what the proxy
keeps of their columns and listings before the failure goes on to the caller.

Each function takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.caller_scope import _callers_frame
from kelvo_duckdb.statement_text import (
    _WRITE_TARGETS, _is_rollback_statement, _names_only, _statements_may_write, _text_facts)


def _multiset_difference(old_rows, new_rows):
    """(old rows not among the new ones, new rows not among the old ones), counting repeats."""
    from collections import Counter

    old, new = Counter(map(tuple, old_rows)), Counter(map(tuple, new_rows))
    return list((old - new).elements()), list((new - old).elements())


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
            self._proxy.view_feed.forget_listings()
        return False


def _after_statement(proxy, text, statements, args, fivm_returning, capture_fivm,
                     fivm_old_rows, fivm_rows, edge_plan, edge_rows, text_plan=None, quiet=False,
                     unviewed=None):
    """The bookkeeping after a text ``execute`` ran by its write plans (``write_plans._run_planned``): the
    views fed the rows a plan captured or told of a write they could not read, the rules marked stale,
    the column cache and the catalog's sync epoch kept in step, the edge cache told of a captured write."""
    facts = _text_facts(text)
    if facts.view_registration:
        proxy.view_feed.forget_listings()

    _after_statement_catalog_effects(proxy, text, statements, facts.clears)

    try:
        if facts.creates_view:
            proxy.view_feed.warn_if_created_over_populated_tables(text)
    except Exception as exc:
        proxy.warn_bookkeeping("incremental-view creation check", exc)
    try:
        if not unviewed or not _names_only(_WRITE_TARGETS.get(text), unviewed):
            proxy.view_feed.warn_if_write_not_intercepted(text, capture_fivm or text_plan is not None)
    except Exception as exc:
        proxy.warn_bookkeeping("incremental-view write check", exc)
    try:
        if facts.column_steps:
            proxy.track_column_schema(text)
    except Exception as exc:
        proxy.warn_bookkeeping("column tracking", exc)
    try:
        if not quiet:
            # Without bridged views there is nothing to mark.
            proxy.view_feed.rebuild_after_unread_writes(statements, text)
    except Exception as exc:
        proxy.warn_bookkeeping("incremental-view rebuild mark", exc)

    try:
        model = proxy.model
        if model is not None and _statements_may_write(statements, text):
            # ``unviewed`` is what ``written_tables`` answered for these statements before they ran, on a
            # road no view follows (a write makes no view): asked again it walks the views once more.
            proxy.mark_written(model, unviewed if unviewed is not None else proxy.written_tables(statements))
        try:
            if capture_fivm:
                table, weight, views = fivm_returning[0], fivm_returning[1], fivm_returning[2]
                if weight == 0:
                    # Rows the UPDATE left as they were need not leave the views;
                    # the new rows go first, so a row whose columns the views do
                    # not read never leaves them.
                    old, new = _multiset_difference(fivm_old_rows, fivm_rows)
                    proxy.view_feed.propagate_rows(table, 1, new, views)
                    proxy.view_feed.propagate_rows(table, -1, old, views)
                elif not proxy.view_feed.propagation_with_count(table, weight, fivm_rows, views):
                    proxy.view_feed.propagate_rows(table, weight, fivm_rows, views)
            elif fivm_returning is None and text_plan is not None:
                params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else tuple(args)
                proxy.view_feed.intercept(text.strip(), params, text_plan)
        except Exception as exc:
            proxy.warn_bookkeeping("incremental-view propagation", exc)
        if edge_plan is not None:
            proxy.edge_announcer.announce(edge_plan, edge_rows)
    except Exception as exc:
        proxy.warn_bookkeeping("write bookkeeping", exc)


def _after_statement_catalog_effects(proxy, text, statements, clears):
    """Sync-epoch invalidation after a catalog clear (``clears``: the text calls one), a registration
    of the caller's own or a ROLLBACK statement."""
    internal = proxy.internal_catalog_clear_ends()
    try:
        if not clears and _text_facts(text).registers_in_code and _callers_frame() is not None:
            # The caller's own registration: what the database's models registered may no longer
            # stand, so each registers again before it next compiles (rules or none).
            proxy.generations().catalog.sync_epoch_moved()
        clears = clears and not internal
        rolls_back = statements is not None and any(
            _is_rollback_statement(kind, q) for kind, q in statements)
        undone = proxy.view_feed.follow_transaction_steps(text, statements)
        if rolls_back:
            proxy.view_feed.forget_listings()
        if not undone:
            # Rows the transaction propagated reached the views at once; the
            # rollback withdrew them from the tables only.
            proxy.view_feed.rebuild_bridged_views()
        if clears or rolls_back:
            hooks.invalidate_sync_epoch(proxy.generations().catalog, cleared=clears)
    except Exception as exc:
        proxy.warn_bookkeeping("catalog sync epoch", exc)
