"""The model settled before a statement through its connection proxy: queued facts written, stale rules
evaluated.

A statement that may read what the rules derive waits for them; a write goes through while the rules stand
refused or interrupted (it may be what mends the data); inside the caller's transaction only the queued
facts are written, and the rules evaluate again at the first statement after it ends. A failed settling
holds the statement back with the rule's error, unless the statement reads nothing the rules derive or the
model asks for a warning instead (``rule_evaluation_on_error = "warn"``).

``_settle_rules`` takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import contextlib
import sys
import traceback

import kelvo_duckdb.log as log

from kelvo_duckdb.derived_reads import RuleEvaluationError, refusal_stands, statement_reads_derived
from kelvo_duckdb.fact_refusals import PART_STAYS_IN_TRANSACTION, keeping_fact_refusals
from kelvo_duckdb.generations import data_generation
from kelvo_duckdb.interrupts import interruptible
from kelvo_duckdb.model_state import kept_of
from kelvo_duckdb.settle_state import underived_reads_here, writes_facts_here


def _refusal_current(model, state):
    """Whether the rules' last refusal still stands: neither the rules nor the rows they read changed since."""
    if state.refusal is None:
        return False
    return refusal_stands(model, data_generation(model))


def _settle_rules(proxy, writes, text):
    model = proxy.model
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
    if _refusal_current(model, state) and text is not None and not statement_reads_derived(model, proxy, text):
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
    in_callers = bool(work) and proxy.transaction_watch.asks_open()
    if in_callers:
        # Inside the caller's transaction the engine cannot read its writes
        # (it reads committed data): pending facts are written into the
        # transaction, and the rules, settled when it opened, evaluate again
        # at the first statement after it ends.
        if not pending:
            refusal = state.refusal
            if refusal is not None and text is not None and statement_reads_derived(model, proxy, text):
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
        with interruptible(proxy.thread_connection()), keeping:
            settle()
    except Exception as exc:
        if getattr(model, "rule_evaluation_on_error", "raise") == "warn":
            log.warning("PROXY EXCEPTION: " + str(exc))
            traceback.print_exc(file=sys.stderr)
            return
        if (isinstance(exc, RuleEvaluationError) and text is not None
                and not statement_reads_derived(model, proxy, text)):
            return
        if text is not None and getattr(proxy.data_version().depth, "n", 0) == 1:
            # The statement is held back before it runs: it leaves no number of its own for the end
            # of its road to account for (what the settling ran, the next probe counts as ever).
            proxy.thread_state.road_unfollowed = False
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
