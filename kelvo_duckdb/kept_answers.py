"""Frames of answers kept between reads that nothing moved.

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

A small answer (fewer rows than a large one, at most ``SMALL_ANSWER_BYTES``) is kept the same way, and
handed over by the same test, when its text's rows follow from the rows of the model's own tables alone:
DuckDB's parse of the text shows no function but DuckDB's own that give the same value for the same
arguments whatever the session (no clock, random value, sequence, setting or variable; a function of a
time zone's value reads the session's time zone, a setting, whose change through ``m.con`` moves the
table-set generation), no table function, sample, parameter or row id, and every table it names is one
the model stores in, not a view nor a registration (``_steady``, told once per text and table-set
generation). So a rerun of such a query reads nothing while the data version's opening probe finds no
change. What it cannot see: a setting changed by a statement that does not go through the model's
connection (``SET GLOBAL`` on another connection of the same database in the same process).

A read the data version did not vouch for (another connection's number in the gap, a transaction of the
caller's open) keeps nothing, and a kept frame whose generations moved goes at its next use.

Unless the rules' evaluation changed its table since only by rows taken away and rows added: the
evaluation hands back those rows with what the table held before and after
(``datalog_compiler._rows_added``). When the frame was read while the table held the rows "before" names,
the data version takes the table to hold those "after" names now, and nothing moved the generations past
the evaluation's, the frame loses the rows taken away and grows by the rows added instead of the table
being read again. Its columns then live in one block with room past its last row; the rows added are
written there, past every frame handed over (each ends where the kept frame ended when it was handed
over), and a caller's change of a frame copies it first. Rows taken away are found in the frame by their
values, and the rows left are copied into a new block in their order: a frame handed over keeps its rows.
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
    r'SELECT (' + _COLUMN + r' AS ' + _NAME + r'(?:, ' + _COLUMN + r' AS ' + _NAME + r')*)'
    r' FROM (' + _NAME + r') AS ' + _NAME
    + r'(?: WHERE ' + _COLUMN + r' IS NOT NULL(?: AND ' + _COLUMN + r' IS NOT NULL)*)?')
_SELECTED = re.compile(r'(?:' + _NAME + r'\.)?(' + _NAME + r') AS ' + _NAME + r'(?:, |$)')


def plain_table(text):
    """The lower-case name of the one table the plain read ``text`` reads, or None when ``text`` is not
    of that form."""
    found = _PLAIN_READ.fullmatch(text)
    if found is None:
        return None
    return _unquoted(found.group(2))


def _unquoted(name):
    return name[1:-1].replace('""', '"').lower()


def _selected(text):
    """The lower-case names of the columns the plain read ``text`` selects, in order."""
    found = _PLAIN_READ.fullmatch(text)
    return [_unquoted(column) for column in _SELECTED.findall(found.group(1))]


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
    if kept[0] is text and kept[1] != generations(model):
        grown = grown_answer(model, entry, text)
        if grown is not None:
            return grown
    if kept[0] is not text or kept[1] != generations(model):
        # Generations only move on: a frame of other ones never holds again.
        if cache is not None:
            cache.release(entry, KEPT_ANSWER)
        return None
    if not _settled(model):
        # What the read would settle first, or answer with, is the road's: the text is read.
        return None
    stands = getattr(getattr(model.con, "data_version_road", None), "kept_read_stands", None)
    if stands is None or not stands(kept[1]):
        return None
    return handed(kept[2])


def grown_answer(model, entry, text):
    """A frame of the rows the read ``text`` of ``entry`` would give now, from the frame kept of it grown
    by the rows the rules' last evaluation added to its table (see the module's description), or None
    (the frame kept, if any, then stays as it is). ``text`` is the read's text as compiled anew: it reads
    the same as the kept one when the two are equal."""
    kept = None if entry is None else entry.get(KEPT_ANSWER)
    if kept is None or len(kept) < 4 or kept[3] is None or kept[0] != text:
        return None
    from kelvo_duckdb.model_state import kept_of

    record = kept_of(model).rows_added
    now = generations(model)
    if record is None or record[0] != now or kept[1][1] != now[1]:
        return None
    table = plain_table(text)
    added = record[1].get(table)
    if added is None or added[0] != kept[3] or not _settled(model):
        return None
    before, after, columns, rows, taken = added
    version = getattr(model.con, "data_version", None)
    if version is None or version().base_of(table) != after:
        return None
    stands = getattr(getattr(model.con, "data_version_road", None), "kept_read_stands", None)
    if stands is None or not stands(now):
        return None
    cache = _cache(model)
    if cache is None or getattr(cache, "keep", None) is None:
        return None
    grown = _grown(kept[2], kept[4] if len(kept) > 4 else None, _selected(text), columns, rows, taken)
    if grown is None:
        return None
    frame, room = grown
    cache.keep(entry, KEPT_ANSWER, (text, now, frame, after, room), room[1].nbytes)
    return handed(frame)


def _grown(frame, room, selected, columns, rows, taken=None):
    """(``frame`` less the rows ``taken`` and with ``rows`` after its own, the room its columns then live
    in), or None when ``frame``'s columns are not the ``selected`` columns of ``columns`` as plain 64-bit
    integers, or a row taken is not in ``frame``. ``room``: (a frame over the whole of a block, the block:
    a row of it per column, the frame of its first rows this made last) ``frame`` may be. Every frame of
    the rows is such a slice of the frame over the block, so that they share its tracking of references and
    a caller's change of any copies it; the block's rows past ``frame``'s no frame handed over reaches."""
    import numpy as np
    import pandas as pd

    if not selected or len(selected) != frame.shape[1] or any(name not in columns for name in selected):
        return None
    whole, block, made = room if room is not None and len(room) > 2 else (None, None, None)
    count, more = len(frame), len(rows)
    # The frame this made last is a slice of the block's frame, of its integer columns and its row numbers:
    # only another frame is looked at.
    if frame is not made and (not isinstance(frame.index, pd.RangeIndex) or frame.index.start != 0
                              or frame.index.step != 1 or any(dtype != np.int64 for dtype in frame.dtypes)):
        return None
    values = [block[at, :count] if frame is made else frame.iloc[:, at].to_numpy() for at in range(len(selected))]
    gone = None
    if taken is not None and len(taken):
        gone = _places(values, [taken[:, columns.index(name)] for name in selected])
        if gone is None:
            return None
    if gone is not None or frame is not made or block.shape[1] < count + more:
        # Room for a quarter again: later additions write only their own rows. The rows left keep their
        # order, in runs between the rows taken away.
        left = count - (0 if gone is None else len(gone))
        fresh = np.empty((len(selected), left + more + max(1024, (left + more) // 4)), dtype=np.int64)
        starts = [0] if gone is None else [0] + (gone + 1).tolist()
        ends = [count] if gone is None else gone.tolist() + [count]
        runs = [(start, end) for start, end in zip(starts, ends) if end > start]
        for at in range(len(selected)):
            into = 0
            for start, end in runs:
                fresh[at, into:into + end - start] = values[at][start:end]
                into += end - start
        block, count = fresh, left
        whole = pd.DataFrame(block.T, columns=frame.columns, copy=False)
    for at, name in enumerate(selected):
        block[at, count:count + more] = rows[:, columns.index(name)]
    grown = whole.iloc[:count + more]
    grown.attrs = dict(frame.attrs)
    return grown, (whole, block, grown)


def _places(values, wanted):
    """The places in the columns ``values`` (arrays of one length) of the rows ``wanted`` (arrays of their
    values, one per column), each row found once (a row wanted twice takes two places), sorted; None when
    one is not there, or when the rows holding a wanted row's first value are too many to look through.

    The last rows are looked through first: rows taken away are most often rows added lately (a link
    written and taken back), and the whole is looked through only when some are not among them."""
    import numpy as np

    count, some = len(values[0]), len(wanted[0])
    if 0 < some <= count:
        # Most often the rows wanted are the last rows, all of them (the rows a link added, taken back).
        def rows(columns):
            return sorted(zip(*(column.tolist() for column in columns)))
        if rows([column[count - some:] for column in values]) == rows(wanted):
            return np.arange(count - some, count, dtype=np.int64)
    last = min(count, 4 * some + 1024)
    if last < count:
        found = _places_among([column[count - last:] for column in values], wanted)
        if found is not None:
            return found + (count - last)
    return _places_among(values, wanted)


def _places_among(values, wanted):
    import numpy as np

    firsts = np.unique(wanted[0])
    # A look-up table over the range of the wanted values where it is small; numpy's own choice otherwise.
    span = int(firsts[-1]) - int(firsts[0])
    kind = "table" if 0 <= span <= 4 * len(values[0]) + 4096 else None
    near = np.flatnonzero(np.isin(values[0], firsts, kind=kind))
    if len(near) > 16 * len(wanted[0]) + 4096:
        return None
    need = {}
    for row in zip(*(column.tolist() for column in wanted)):
        need[row] = need.get(row, 0) + 1
    places = []
    for place, row in zip(near.tolist(), zip(*(column[near].tolist() for column in values))):
        left = need.get(row)
        if left:
            need[row] = left - 1
            places.append(place)
    if len(places) != len(wanted[0]):
        return None
    return np.asarray(places, dtype=np.int64)


def _settled(model):
    state = model.state
    return not (state.has_pending_rules or state.evaluating or state.restricted or state.refusal is not None
                or (getattr(model, "datalog_rules", None) and getattr(model, "datalog_dirty", False)))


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
    (``kept_answer``) when the data version vouched for the read (``before``, ``generations(model)``
    taken before the read, still stands and its chain is known) and it is either a plain read of a
    table the rules write, large enough to be read into Arrow, or a small answer (at most
    ``SMALL_ANSWER_BYTES``) of a text whose rows follow from the model's own tables alone
    (``_steady``). Anything kept before goes otherwise."""
    if entry is None:
        return
    large = len(frame) >= LARGE_RESULT_ROWS
    if not large and entry.get(KEPT_ANSWER) is None:
        if not _steady(model, entry, text):
            # Not one to keep, and nothing kept to let go of.
            return
        if entry.get(_SEEN) != before:
            # The first read at these generations: the next keeps its answer, so a text whose every read
            # follows a write costs no copy.
            entry[_SEEN] = before
            return
    cache = _cache(model)
    if cache is None or getattr(cache, "keep", None) is None:
        return
    if (before != generations(model) or not _vouched(model)
            or not (_read_of_derived(model, text) if large else _steady(model, entry, text))):
        cache.release(entry, KEPT_ANSWER)
        return
    kept = handed(frame)
    size = frame_bytes(kept)
    if not large and size > SMALL_ANSWER_BYTES:
        cache.release(entry, KEPT_ANSWER)
        return
    version = getattr(model.con, "data_version", None)
    table = plain_table(text)
    contents = None if version is None or table is None else version().base_of(table)
    cache.keep(entry, KEPT_ANSWER, (text, before, kept, contents), size)


# The most bytes a small answer kept of a text whose rows follow from the tables alone may hold.
SMALL_ANSWER_BYTES = 1 << 20
# Where a plan-cache entry keeps the generations its last read of a small answer ran at.
_SEEN = "kept_answer_seen"
# Where a plan-cache entry keeps whether its text's rows follow from the model's own tables alone:
# (the text, the table-set generation it was told at, the verdict).
_STEADY = "kept_answer_steady"


def _steady(model, entry, text):
    """Whether the rows the compiled read ``text`` of ``entry`` gives follow from the rows of the model's
    own tables alone (``column_reads.tables_alone``: no clock, random value, sequence, setting or
    extension's function), each a table of the database, not a view (whose text may call anything) nor
    a registration (whose rows a caller may change without a statement). Told once per text and
    table-set generation (a view made, a setting changed through ``m.con``, moves it)."""
    table_set = generations_of(model).table_set
    told = entry.get(_STEADY)
    if told is not None and told[1] == table_set and (told[0] is text or told[0] == text):
        return told[2]
    verdict = _tables_alone(model, text)
    entry[_STEADY] = (text, table_set, verdict)
    return verdict


def _tables_alone(model, text):
    from kelvo_duckdb.column_reads import tables_alone
    from kelvo_duckdb.data_version_road import _model_tables
    from kelvo_duckdb.derived_reads import _database_view_texts
    from kelvo_duckdb.model_state import concepts_by_name

    tables = tables_alone(text)
    if not tables:
        return False
    stored = frozenset(_model_tables(model))
    if not tables <= stored:
        return False
    concepts = concepts_by_name(model)
    views = set()
    for name in list(getattr(model, "views", None) or {}):
        # A concept defined as a query's rows, under its table's name.
        views.add(str(getattr(concepts.get(str(name)), "table_name", None) or name).lower())
    held = _database_view_texts(model)
    return held is not None and not (tables & (views | set(held)))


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
