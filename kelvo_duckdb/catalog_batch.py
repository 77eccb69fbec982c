"""Batched registration of catalog entries with the sovra extension.

``CatalogBatch`` collects calls of the extension's six registration functions,
keeps the last call per function and key, and issues them phase by phase as
multi-row statements of at most 1000 rows. The module-level functions are the
declaration-time queue built on it: ``queue`` defers a registration onto the
model's pending batch (or issues it at once on a raw connection), ``drain``
flushes a model's pending batch, ``report_failures`` records refused foreign
keys and ``_requeue_unissued`` puts back what an interrupted flush never sent.
"""

from __future__ import annotations

import contextlib
import threading

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.model_state import kept_of, registration_waits  # noqa: F401  (offered under this module's name)
from kelvo_duckdb.statement_results import is_interrupt_error

__all__ = [
    "CatalogBatch",
    "queue",
    "drain",
    "report_failures",
    "registration_waits",
    "queued_withdrawn_on_failure",
]

# function name -> (arity, key length), in phase order.
_BATCHABLE = {
    "sovra_register_concept": (4, 1),
    "sovra_mark_concept_synthetic": (1, 1),
    "sovra_mark_concept_own_identity": (1, 1),
    "sovra_register_property": (3, 2),
    "sovra_register_relationship": (4, 2),
    "sovra_register_relationship_property": (2, 2),
    "sovra_register_fk": (4, 2),
}

_PHASES = tuple(_BATCHABLE)

_MAX_ROWS_PER_STATEMENT = 1000

_FK_FUNCTION = "sovra_register_fk"


def _call_one(con, fn, arity, params):
    """Issue one registration as ``SELECT fn(?, ...);`` and drain its result."""
    sql = "SELECT " + fn + "(" + ", ".join(["?"] * arity) + ");"
    hooks.run_claiming(con, sql, list(params))


def _connection_accepts_statements(con) -> bool:
    """True when ``con`` still runs a trivial statement (not in an aborted transaction)."""
    try:
        con.execute("SELECT 1").fetchall()
        return True
    except Exception:
        return False


def _emit(con, fn, arity, rows):
    """Issue one chunk of rows of one function; return its failure records. An interrupted statement
    raises: the chunk stays queued."""
    if len(rows) == 1:
        row = rows[0]
        try:
            _call_one(con, fn, arity, row)
        except Exception as exc:
            if is_interrupt_error(exc):
                # A stopped statement is the user's Ctrl-C, not a refusal: it ends the flush.
                raise
            return [(fn, row, exc)]
        return []
    cols = ", ".join("a%d" % i for i in range(arity))
    group = "(" + ", ".join(["?"] * arity) + ")"
    sql = (
        "SELECT " + fn + "(" + cols + ") FROM (VALUES "
        + ", ".join([group] * len(rows))
        + ") AS t(" + cols + ")"
    )
    params = [value for row in rows for value in row]
    try:
        hooks.run_claiming(con, sql, params)
        return []
    except Exception as batch_error:
        if is_interrupt_error(batch_error):
            raise
        if not _connection_accepts_statements(con):
            return [(fn, row, batch_error) for row in rows]
        failures = []
        for row in rows:
            try:
                _call_one(con, fn, arity, row)
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                failures.append((fn, row, exc))
        return failures


class CatalogBatch:
    """Pending calls of the batchable registration functions, one per key."""

    __slots__ = ("_rows",)

    def __init__(self):
        self._rows = {fn: {} for fn in _PHASES}

    def __len__(self):
        return sum(len(rows) for rows in self._rows.values())

    def __repr__(self):
        return "CatalogBatch(%d rows)" % len(self)

    def add(self, fn, params):
        """Queue one call of ``fn``; a later call with the same key replaces it."""
        arity, key_len = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError("%s takes %d arguments, got %d" % (fn, arity, len(row)))
        self._rows[fn][row[:key_len]] = row

    def calls(self):
        """The queued calls as they would be issued: (function, arguments) phase by phase."""
        return tuple((fn, row) for fn in _PHASES for row in self._rows[fn].values())

    def flush(self, con):
        """Issue every queued call, phase by phase; return the failure records.

        A row leaves the queue once the statement carrying it has returned, so
        an interrupt mid-flush leaves exactly the unissued rows queued.
        """
        failures = []
        for fn in _PHASES:
            inner = self._rows[fn]
            if not inner:
                continue
            arity = _BATCHABLE[fn][0]
            snapshot = list(inner.items())
            for start in range(0, len(snapshot), _MAX_ROWS_PER_STATEMENT):
                chunk = snapshot[start : start + _MAX_ROWS_PER_STATEMENT]
                failures.extend(_emit(con, fn, arity, [row for _, row in chunk]))
                for key, _ in chunk:
                    inner.pop(key, None)
        return failures

    def rewrite(self, fn, change):
        """Replace every queued row of ``fn`` by ``change(row)`` (same key)."""
        rows = self._rows.get(fn) or {}
        for key, row in list(rows.items()):
            rows[key] = tuple(change(row))

    def absorb_unissued(self, other):
        """Take over ``other``'s rows for keys this batch does not hold."""
        for fn, rows in other._rows.items():
            mine = self._rows.setdefault(fn, {})
            for key, row in rows.items():
                if key not in mine:
                    mine[key] = row


def _has_flush_point(model) -> bool:
    """True when the model's connection issues deferred registrations itself."""
    con = getattr(model, "con", None)
    if con is None:
        return False
    return hasattr(con, "flush_pending_registrations")


def queue(model, fn, params):
    """Register one catalog call for ``model``: deferred, or at once on a raw connection."""
    if not _has_flush_point(model):
        con = getattr(model, "con", None)
        if con is not None:
            arity = _BATCHABLE[fn][0]
            params = tuple(params)
            try:
                _call_one(con, fn, arity, params)
            except Exception as exc:
                # A refused foreign key is recorded here exactly as a flush
                # records it, so the resync can retry it later.
                if fn == _FK_FUNCTION:
                    report_failures([(fn, params, exc)], model)
                raise
            return
    batch = kept_of(model).made("pending_catalog_batch", CatalogBatch)
    journals = _queued()
    if not journals:
        batch.add(fn, params)
        return
    key = tuple(params)[:_BATCHABLE[fn][1]]
    earlier = batch._rows[fn].get(key, _ABSENT)
    batch.add(fn, params)
    journals[-1].append((model, batch, fn, key, earlier, batch._rows[fn][key]))


# The registrations deferred by the declarations running now on this thread, innermost last: (model, batch,
# function, key, the row the key held before or _ABSENT, the row queued) each.
_THREAD = threading.local()


def _queued():
    journals = getattr(_THREAD, "queued", None)
    if journals is None:
        journals = _THREAD.queued = []
    return journals

def statements_of(calls):
    """How many statements a flush of ``calls`` (``CatalogBatch.calls``) sends when none is refused: one per
    function and chunk."""
    counts = {}
    for fn, _row in calls:
        counts[fn] = counts.get(fn, 0) + 1
    return sum(-(-count // _MAX_ROWS_PER_STATEMENT) for count in counts.values())


_ABSENT = object()


@contextlib.contextmanager
def queued_withdrawn_on_failure():
    """Withdraw the registrations the block deferred when it fails, as far as they still wait: a row that
    replaced an earlier one of its key gets the earlier one back; a row already issued stays issued. The
    failure propagates."""
    journals = _queued()
    queued = []
    journals.append(queued)
    try:
        yield
    except BaseException:
        _withdraw(queued)
        queued.clear()
        raise
    finally:
        journals.pop()
        if journals:
            journals[-1].extend(queued)


def _withdraw(queued):
    for model, batch, fn, key, earlier, row in reversed(queued):
        # An interrupted flush may have put the row over into a newer pending batch.
        for holder in {id(b): b for b in (batch, kept_of(model).pending_catalog_batch) if b is not None}.values():
            rows = holder._rows[fn]
            if rows.get(key) != row:
                continue
            if earlier is _ABSENT:
                del rows[key]
            else:
                rows[key] = earlier


def drain(model, con):
    """Flush the model's pending batch through ``con``; never raises an ordinary error (an interrupt
    is raised, with what was not issued queued again)."""
    batch = kept_of(model).take("pending_catalog_batch")
    if batch is None or len(batch) == 0:
        return None
    try:
        try:
            failures = batch.flush(con)
            report_failures(failures, model)
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
    finally:
        _requeue_unissued(model, batch)
    return None


def _requeue_unissued(model, batch):
    """Put the rows a flush never issued back on the model."""
    if batch is None or len(batch) == 0:
        return None
    kept = kept_of(model)
    existing = kept.pending_catalog_batch
    if existing is None:
        kept.pending_catalog_batch = batch
    else:
        existing.absorb_unissued(batch)
    return None


def report_failures(failures, model=None):
    """Record refused foreign keys on the model; return ``failures`` unchanged."""
    if model is None:
        return failures
    refused = [f for f in failures if f[0] == _FK_FUNCTION]
    if not refused:
        return failures
    record = kept_of(model).made("fk_registration_failures", list)
    seen = {entry["params"] for entry in record}
    for _fn, args, exc in refused:
        args = tuple(args)
        if args in seen:
            continue
        seen.add(args)
        record.append({"params": args, "error": str(exc)})
    return failures
