"""The plans a text that may write runs with through the connection proxy, their run, and what the caller
gets for it.

One text sent through ``execute`` that may write is planned once (``_write_plans``): the incremental views'
capture of the rows it changes (``RETURNING``) or their reading of its text, the graph journal's plan, the
edge cache's capture of a two-column write, a COPY's. ``_run_planned`` runs it by the first plan that
applies; ``_after_planned`` does the bookkeeping after it and answers the caller with the count DuckDB gives
for the statement itself, not the rows a plan captured.

Each function takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import dataclasses

import kelvo_duckdb.graph_journal as graph_journal

from kelvo_duckdb.caller_scope import _run_in_callers_scope
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.statement_aftermath import _ForgetOnFailure, _after_statement
from kelvo_duckdb.statement_claims import _write_claim
from kelvo_duckdb.statement_scan import _trim_statement
from kelvo_duckdb.statement_text import _ROWLESS_STATEMENT_TYPES, _WRITE_KINDS, _strip_leading_ctes


@dataclasses.dataclass(slots=True, eq=False)
class _WritePlans:
    """The plans one text that may write runs with (``_write_plans``), and the rows they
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


def _write_plans(proxy, text, args, con, statements, unviewed):
    """The plans a text that may write runs with (``_WritePlans``): the incremental views' capture of
    its rows or their text plan, the graph journal's plan, the edge cache's capture, a COPY's."""
    plans = _WritePlans()
    single = plans.single = statements is not None and len(statements) == 1
    # The kind of a text that is one statement: the plans below each read one kind of write only.
    kind = plans.kind = statements[0][0] if single else None
    try:
        # A write no view follows: neither plan below reads anything for it (no view to feed).
        fivm_returning = (proxy.view_feed.returning_target(text) if kind in _WRITE_KINDS and not unviewed
                          else None)
    except Exception:
        fivm_returning = None
    trimmed = plans.trimmed = _trim_statement(text)
    capture_fivm = fivm_returning is not None and bool(fivm_returning[2])
    if capture_fivm and fivm_returning[1] == 0:
        old = proxy.view_feed.rows_matching_update(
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
            plans.text_plan = proxy.view_feed.text_plan(
                text, args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args,
                statements)
        except Exception:
            plans.text_plan = None

    graph_plan = proxy.thread_state.__dict__.pop("graph_plan", None)
    if not single or capture_fivm:
        graph_plan = None
    plans.graph_plan = graph_plan
    if not capture_fivm and kind in ("INSERT", "UPDATE") and graph_plan is None:
        plans.edge_plan = proxy.edge_announcer.capture_plan(kind, trimmed)
    plans.copy_plan = (proxy.view_feed.copy_capture_plan(statements, con)
                       if kind == "COPY" and graph_plan is None else None)
    return plans


def _run_planned(proxy, plans, query, args, kwargs, con, statements, unviewed):
    """The result of running the text by the first of its ``plans`` that applies (the views' capture,
    the graph journal's, the edge cache's), else as it is; the plans' rows kept on ``plans``."""
    trimmed = plans.trimmed
    with _ForgetOnFailure(proxy):
        if plans.capture_fivm:
            plans.fivm_rows, plans.fivm_hashes = proxy.view_feed.run_capture(con, trimmed, plans.fivm_returning,
                                                                         args, kwargs)
            result = None
        elif plans.graph_plan is not None:
            result = graph_journal.run(proxy, con, plans.graph_plan, trimmed, query, args, kwargs)
            if result is not None:
                plans.graph_plan = None
        elif plans.edge_plan is not None:
            plans.edge_rows, result = proxy.edge_announcer.run_capture(plans.edge_plan, trimmed, query,
                                                              args, kwargs)
            if plans.edge_rows is None:
                plans.edge_plan = None
                plans.edge_rows = []
        else:
            copy_plan = plans.copy_plan
            claim = _write_claim(proxy, statements, plans.kind, unviewed) if copy_plan is None else None
            result = _run_in_callers_scope(con.execute, (query,) + args, kwargs, single=plans.single,
                                           seen_first=proxy.refusal_ends_transaction())
            if claim is not None and claim[0].own_statement(claim[1], claim[2], claim[3]):
                proxy.thread_state.road_unfollowed = False
            if copy_plan is not None:
                result = proxy.view_feed.propagate_copied_rows(con, result, copy_plan)
    return result


def _after_planned(proxy, plans, result, text, args, con, statements, quiet, unviewed):
    """The bookkeeping after a text run by ``_run_planned``, and what the caller gets for it."""
    capture_fivm, edge_plan, graph_plan = plans.capture_fivm, plans.edge_plan, plans.graph_plan
    _after_statement(proxy, text, statements, args, plans.fivm_returning, capture_fivm,
                          plans.fivm_old_rows, plans.fivm_rows, edge_plan, plans.edge_rows, plans.text_plan,
                          quiet, unviewed)
    if not quiet:
        proxy.follow_standalone_views("after", text, statements, args)

    propagation = proxy.thread_state.__dict__.pop("count_propagation", None)
    proxy.schema_checkpoints.note_change(statements, text)
    if capture_fivm or edge_plan is not None or graph_plan is not None:
        # The caller gets what DuckDB gives for the statement itself:
        # the number of changed rows, not the captured rows.
        edge_rows = plans.edge_rows
        n_rows = len(plans.fivm_rows) if capture_fivm else graph_plan.count if graph_plan is not None else (
            edge_rows if isinstance(edge_rows, int) else len(edge_rows))
        result = None
        if propagation is not None:
            result = proxy.view_feed.propagate_counting(con, propagation)
            proxy.thread_state.counted_write = result is not None
        counted = result is not None
        if result is None and graph_plan is not None and graph_plan.rows is not None and _COMMITS_UNNUMBERED:
            # The announcement answers the count once the write's generations moved (see
            # ``ConnectionProxy._announce_graph_write``): one statement where there were two.
            graph_plan.counting = con
        elif result is None:
            result = proxy.count_answer(con, n_rows)
        number = proxy.thread_state.__dict__.pop("capture_number", None)
        if (capture_fivm and proxy.view_feed.note_own_write(plans.fivm_returning, plans.fivm_old_hashes,
                                                        plans.fivm_hashes) and counted):
            proxy.view_feed.claim_counted_write(number)
    elif statements and statements[-1][0] in _ROWLESS_STATEMENT_TYPES:
        proxy.schema_checkpoints.make_if_due()
    return result
