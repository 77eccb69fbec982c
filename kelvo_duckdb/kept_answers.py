"""Frames of the rules' answers kept between reads that nothing moved.

A compiled read of a table the rules write, in its plain form (stored columns, each at most tested for
NULL, no function, no join: ``SELECT "c" AS "n", ... FROM "t" AS "a" WHERE "c" IS NOT NULL AND ...``),
gives the same rows whenever the table holds the same rows. Its plan-cache entry keeps the frame a read
of it handed over, with the data and table-set generations the read ran at, charged to the plan cache's
budget by its bytes (``BoundedPlanCache.keep``). The next read of the same text hands that frame over
again, without a statement, when the data version, read at that moment where the call put its reading
off, found no change since (the generations stand) and vouches for what the read would have seen: its
chain stands, and the read would run in autocommit on a connection only the package runs statements on
(a transaction of the caller's sees its own rows, which no generation follows).

The frame kept is never handed over itself: a caller may change the one it gets. Under pandas'
copy-on-write a shallow copy shares nothing a change can reach; without it the copy is deep.

A read the data version did not vouch for (another connection's number in the gap, a transaction of the
caller's open) keeps nothing, and a kept frame whose generations moved goes at its next use.
"""

import re

from kelvo_duckdb.generations import generations_of
from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS, frame_bytes, handed

# The key under which a plan-cache entry keeps the frame: (the text, the generations it was read at, the
# frame).
KEPT_ANSWER = "kept_answer_frame"

_NAME = r'"(?:[^"]|"")+"'
_COLUMN = r'(?:' + _NAME + r'\.)?' + _NAME
_PLAIN_READ = re.compile(
    r'SELECT ' + _COLUMN + r' AS ' + _NAME + r'(?:, ' + _COLUMN + r' AS ' + _NAME + r')*'
    r' FROM (' + _NAME + r') AS ' + _NAME
    + r'(?: WHERE ' + _COLUMN + r' IS NOT NULL(?: AND ' + _COLUMN + r' IS NOT NULL)*)?')


def plain_table(text):
    """The lower-case name of the one table the plain read ``text`` reads, or None when ``text`` is not
    of that form."""
    found = _PLAIN_READ.fullmatch(text)
    if found is None:
        return None
    return found.group(1)[1:-1].replace('""', '"').lower()


def generations(model):
    """The data and table-set generations of ``model``'s database, read together."""
    counters = generations_of(model)
    with counters.lock:
        return counters.data, counters.table_set


def kept_answer(model, entry, text):
    """A frame of the rows the read ``text`` of ``entry`` would give now, from the frame kept of it, or
    None (the text is then read). Reads the data version where the call put its reading off."""
    kept = None if entry is None else entry.get(KEPT_ANSWER)
    if kept is None:
        return None
    cache = _cache(model)
    if kept[0] is not text or kept[1] != generations(model):
        # Generations only move on: a frame of other ones never holds again.
        if cache is not None:
            cache.release(entry, KEPT_ANSWER)
        return None
    state = model.state
    if (state.has_pending_rules or state.evaluating or state.restricted or state.refusal is not None
            or (getattr(model, "datalog_rules", None) and getattr(model, "datalog_dirty", False))):
        # What the read would settle first, or answer with, is the road's: the text is read.
        return None
    stands = getattr(getattr(model.con, "data_version_road", None), "kept_read_stands", None)
    if stands is None or not stands(kept[1]):
        return None
    return handed(kept[2])


def release_stale(model, entry):
    """Let the frame ``entry`` kept go when the generations it was read at moved: before a read that
    replaces it, so that its rows are not held while the new ones are made."""
    kept = None if entry is None else entry.get(KEPT_ANSWER)
    if kept is not None and kept[1] != generations(model):
        cache = _cache(model)
        if cache is not None:
            cache.release(entry, KEPT_ANSWER)


def keep_answer(model, entry, text, frame, before):
    """Keep ``frame``, the rows the read ``text`` of ``entry`` just gave, for the next read of it
    (``kept_answer``) when it is a plain read of a table the rules write, large enough to be read into
    Arrow, and the data version vouched for the read: ``before`` (``generations(model)`` taken before the
    read) still stands and its chain is known. Anything kept before goes otherwise."""
    cache = _cache(model)
    if cache is None or entry is None or getattr(cache, "keep", None) is None:
        return
    if (len(frame) < LARGE_RESULT_ROWS or before != generations(model) or not _vouched(model)
            or not _read_of_derived(model, text)):
        cache.release(entry, KEPT_ANSWER)
        return
    kept = handed(frame)
    cache.keep(entry, KEPT_ANSWER, (text, before, kept), frame_bytes(kept))


def _vouched(model):
    vouched = getattr(getattr(model.con, "data_version_road", None), "read_vouched", None)
    return vouched is not None and vouched()


def _read_of_derived(model, text):
    table = plain_table(text)
    if table is None:
        return False
    from kelvo_duckdb.derived_reads import derived_tables

    derived = derived_tables(model)
    return derived is not None and table in derived


def _cache(model):
    from kelvo_duckdb.model_state import plan_cache_of

    return plan_cache_of(model)
