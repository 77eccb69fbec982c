"""What a query's plan-cache entry keeps between calls, and the stamped run that reads it at once.

A query's key memo (``plan_key_memo``, ``_KeyMemo``) says which entry is its; the entry's record
(``_Kept``) is the compiled text it runs and what that text rests on, at two levels: the text
(``_text_holds``) and, once a run passed every check and read the text as it stands, the stamp
(``_Stamp``, ``_stamp_holds``). A stamped record is read at once, before the plan and the checks
(``_stamped_record``, ``_run_stamped``): the query road's stamp step.
"""

from __future__ import annotations

import collections
import dataclasses
import threading
import types
import typing
import weakref
from typing import Any

from kelvo_duckdb.compiled_graph_calls import tree_noted
from kelvo_duckdb.model_state import kept_of, plan_cache_of, plan_key_memos_of
from kelvo_duckdb.catalog_batch import registration_waits
import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.statement_text as statement_text
import kelvo_duckdb.kept_answers as kept_answers
from kelvo_duckdb.data_version_links import guarded_read_text
from kelvo_duckdb.result_frame import _EXTENSION_CALL, frame_of, frame_of_text, reads_in_one_statement
from kelvo_duckdb.generations import catalog_generations_of, data_generation, generations_of, table_set_generation
from kelvo_duckdb.query_postprocess import _synthetic_key_source, finishing_cut
from kelvo_duckdb.query_columns import _drop_auxiliary_columns, _stable_column_names
from kelvo_duckdb.query_errors import _retold


# Plan-cache keys remembered for the most recently run query objects.
_PLAN_KEY_MEMOS = 64


def _is_set_operation(query):
    return isinstance(query, hooks.union_query_class.resolve())


def _one_statement(entry):
    """Whether ``_EntryFrame(entry)``'s reading of a text takes no transaction number beside the text's
    own statement (see ``result_frame.reads_in_one_statement``)."""
    return reads_in_one_statement(None if entry is None else entry.get("rows"))


def _read_text(model, entry, text, read, recompiled=False):
    """(the rows the compiled read ``text`` of ``entry`` gives now, the generations ``read()`` ran at): the
    frame ``entry`` kept of the text when it still holds (``kept_answers``; the generations then None), else
    ``read()``, whose rows the caller keeps (``kept_answers.keep_answer``) once the entry stands. Every run
    of a compiled text reads here: a text kept on the entry, the stamped record's, or one ``recompiled``
    (compiled anew, so not the kept one: only a frame grown by the rows the rules added since serves it,
    and a stale one goes before the read). ``read()`` gives None to refuse the text as it stands."""
    if recompiled:
        df = kept_answers.grown_answer(model, entry, text)
        if df is None:
            kept_answers.release_stale(model, entry)
    else:
        df = kept_answers.kept_answer(model, entry, text)
    if df is not None:
        return df, None
    before = kept_answers.generations(model)
    return read(), before


def plan_key_memo(model, query):
    """The memo of the plan-cache key of ``query`` (a query or a set operation) on ``model``.

    Made anew when anything reachable from the query changed since the key was
    made; kept beside the query, never on it: a query's fields are its caller's.
    """
    memos = kept_of(model).plan_key_memos
    if memos is None:
        memos = kept_of(model).plan_key_memos = collections.OrderedDict()
    memo = memos.get(id(query))
    settings = _serializer_settings(model)
    if (memo is not None and memo.ref() is query and memo.settings == settings
            and hooks.snapshot_unchanged(query, memo.snapshot)):
        memos.move_to_end(id(query))
        return memo
    snapshot = hooks.identity_snapshot(query)
    return _keep_memo(model, memos, query, snapshot, _built_key(model, query, settings), settings,
                      catalog_generations_of(model).sync_epoch)


def _keep_memo(model, memos, query, snapshot, key, settings, epoch):
    """A new key memo of ``query`` (with the key's tree when the catalog stands at ``epoch``), kept in
    ``memos`` as the newest of at most ``_PLAN_KEY_MEMOS``."""
    memo = _KeyMemo(weakref.ref(query), snapshot, key)
    memo.settings = settings
    if model.state.in_step(epoch):
        tree = hooks.key_tree(memo.key)
        if tree is not None:
            # Whether it holds a graph call is asked now, while the serializer's note of it is fresh.
            memo.tree = (tree, epoch, tree_noted(tree))
    memos[id(query)] = memo
    memos.move_to_end(id(query))
    while len(memos) > _PLAN_KEY_MEMOS:
        memos.popitem(last=False)
    return memo


def _built_key(model, query, settings):
    """The plan-cache key of ``query``: as an earlier build of the same query took it, when what the key is
    built from (``key_source``: the query's whole graph of parts by value, with the model's schema change
    count and the serializer's ``settings``) is what it was then; else taken anew and kept under it.

    A query built afresh for every call (``m.where(...).select(...).to_df()`` in a loop) so takes its key
    once. A key that spells the query's own alias (a name of the running counter, which every build
    takes anew) is not kept: it is the key of that build alone."""
    requirements = tuple(getattr(model, "requirements", None) or ())
    source = hooks.key_source(query, (model.state.schema_changes, settings))
    kept = kept_of(model)
    built = kept.plan_keys_built
    if source is not None and built is not None:
        found = built.get(source[0])
        if found is not None:
            built.move_to_end(source[0])
            return found[0]
    key = hooks.plan_cache_key(query, hooks.serialize_query.resolve())
    if source is None or not isinstance(key, str) or (source[2] is not None and source[2] in key):
        return key
    if built is None:
        built = kept.plan_keys_built = collections.OrderedDict()
    # The objects the value names by identity (the requirements the settings name too) stay alive with it.
    built[source[0]] = (key, source[1], requirements)
    while len(built) > _PLAN_KEY_MEMOS:
        built.popitem(last=False)
    return key


def _serializer_settings(model):
    """What of the model, beside the query, the tree text depends on: the optimizer switch and
    the requirements partition pruning reads, and the computed properties' definitions read in place of
    their properties (counted by ``state.definitions``)."""
    requirements = getattr(model, "requirements", None) or ()
    return (getattr(model, "use_query_optimizer", True), tuple(id(r) for r in requirements),
            model.state.definitions)


class _KeyMemo:
    """A query's plan-cache key, valid while the query's identity snapshot stands.

    ``ran_plain``: the query ran the plain compiled road (no parameters, set-operation filter or
    rewrite) since the key was taken, and the snapshot was taken again after it; ``postprocess``
    whether its rows need the host-side ranking and cut; ``tree`` the tree text the key was taken
    from, when the key is that text. What the road's plan and its next stamped run rest on is kept on the
    key's plan-cache entry (``_plain_entry``, ``_Kept``).
    """

    __slots__ = ("ref", "snapshot", "key", "ran_plain", "postprocess", "columns", "settings", "tree")

    def __init__(self, ref, snapshot, key):
        self.ref = ref
        # Holds everything reachable from the query but the query itself.
        self.snapshot = snapshot
        self.key = key
        self.ran_plain = False
        self.postprocess = None
        self.columns = None
        self.settings = None
        # (tree text, catalog epoch) when the key is the query's own tree text, taken with the
        # catalog in step at that epoch.
        self.tree = None


def _plain_entry(query):
    """(the key memo of ``query``, its plan-cache entry) when the query is unchanged since its key was
    taken and the entry's plain mark says the key took the plain road at the catalog epoch as it
    stands; else (None, None).

    The plan a query takes follows from its shape and the catalog, which the key and the epoch fix, so
    the mark is the key's, whichever query of that key ran.
    """
    model = query.model
    memos = kept_of(model).plan_key_memos
    if not memos:
        return None, None
    memo = memos.get(id(query))
    cache = plan_cache_of(model)
    if memo is None or cache is None or memo.ref() is not query:
        return None, None
    epoch = catalog_generations_of(model).sync_epoch
    if not model.state.in_step(epoch) or memo.settings != _serializer_settings(model):
        return None, None
    entry = dict.get(cache, memo.key)
    if entry is None or entry.get("plain") != epoch:
        return None, None
    if not hooks.snapshot_unchanged(query, memo.snapshot):
        return None, None
    memos.move_to_end(id(query))
    # A use, as a look-up counts it.
    return memo, cache.get(memo.key)


def _mark_plain(query, memo, entry, findings_set):
    """Note on ``entry`` that the key of ``query`` took the plain road at the current catalog epoch.

    A run sets the compile's findings on the query (``is_contradiction`` and
    the like); when it set any, the snapshot is taken again with them.
    """
    if findings_set or not memo.ran_plain:
        memo.snapshot = hooks.identity_snapshot(query)
        memo.ran_plain = True
    entry["plain"] = catalog_generations_of(query.model).sync_epoch


def _named_frame(query, memo, df):
    """``df`` without its auxiliary columns and with its stable names, as ``to_df`` gives it.

    The names depend on the query and the statement's columns alone: the memo
    keeps the last statement's columns with what they became.
    """
    columns = tuple(df.columns)
    known = memo.columns
    if known is None or known[0] != columns:
        kept = _drop_auxiliary_columns(df)
        known = memo.columns = (columns, len(kept.columns) != len(columns), list(_stable_column_names(query, kept).columns))
    if known[1]:
        df = _drop_auxiliary_columns(df)
    if list(df.columns) != known[2]:
        df = df.copy(deep=False)
        df.columns = known[2]
    return df


class _Kept(typing.NamedTuple):
    """The compiled text a plan-cache entry runs and what its runs rest on: the entry's ``"kept"``, one
    record, replaced whole (never changed in place) when what it rests on changes.

    It holds at two levels, "text" (``_text_holds``) and "stamp" (``_stamp_holds``):

    - "text": ``text`` runs as it stands for ``thread`` while the table set stands at the first of
      ``generations`` (and the data at the second, when the compile rested on a key check: a join
      removed because every row had its match) and no catalog registration waits; the call's checks run
      first (``_run_kept_text``);
    - "stamp": a run that passed every check and read the text as it stands set ``stamp`` (``_Stamp``:
      the checks' stamp and the connection it ran on) and ``finish`` (``_Finish``); while nothing the
      stamp names moved, the next run reads the text at once, before the plan and the checks
      (``_run_stamped``), and finishes the frame as ``finish`` says. It serves every query of the key
      unchanged since its key was taken, the one the run was of or an equal one built afresh: the text
      and the frame's finishing follow from the query's parts by value, which the key is taken from, and
      the checks from the model alone.

    ``form``: the compiler's mark of a text that reads one graph call's whole answer (None for any
    other), handed to ``result_frame.frame_of_text`` for that text alone. A set operation's record
    (``generations`` None) is the entry's ``"compiled_sql"`` with a stamp: it holds at the stamp level
    alone, while that text is the entry's. The row count the frame is sized by stays the entry's
    ``"rows"``, which the statement road of the same key keeps too.
    """

    text: str
    generations: Any  # (table-set generation, data generation or None); None: a set operation's text
    thread: int  # the thread the text was compiled on, whose alone it is
    form: Any = None
    stamp: Any = None  # _Stamp, or None until a run sets it
    finish: Any = None  # _Finish, with the stamp


@dataclasses.dataclass(slots=True, eq=False)
class _Stamp:
    """What a stamped record's run was checked against (see ``_Kept``): the checks' stamp (the data and
    table-set generations, the catalog epochs, the requirements), the switches the text was compiled
    under, and the connection, plan cache and key it ran through."""

    proxy: Any  # the model's connection proxy the run went through
    connection: Any  # a weak reference to the thread's own connection, which the stamped run reads on
    statement_lock: Any  # the proxy's statement lock
    checks: Any  # the checks' stamp taken before the run
    optimizer: bool  # the optimizer switch the text was compiled under
    cache: Any  # the model's plan cache
    key: Any  # the plan-cache key under which the entry holding the record is kept


class _Finish(typing.NamedTuple):
    """How a stamped run finishes its frame (see ``_Kept``)."""

    postprocess: bool  # the rows are finished on the host
    finish: Any = None  # finish(query, df) on the host; None when only the steps below apply
    drop: bool = False  # whether the auxiliary columns go
    names: Any = None  # the stable column names; None when they are the statement's own
    cut: Any = None  # the row count of a top-k cut done on the host; None without one


def _text_holds(model, kept):
    """Whether the text of the record ``kept`` runs as it stands, the call's checks run (its "text" level,
    see ``_Kept``); else the query compiles. Its stamp is asked by ``_stamp_holds`` alone, before the
    checks."""
    generations = kept.generations
    if generations is None:
        return False
    table_set, data = generations
    if table_set != table_set_generation(model) or kept.thread != threading.get_ident():
        return False
    if data is not None and data != data_generation(model):
        return False
    return not registration_waits(model)


def _stamp_holds(model, query, memo, entry, kept, fast, again=False):
    """True while nothing the stamped run of ``kept`` (``entry``'s record, stamped) was checked against
    moved, ``query`` unchanged since ``memo``'s snapshot; asked under the statement and catalog locks.

    The stamp's parts are read one by one; the requirements' part (each requirement's filters) only
    when the model has requirements. ``again``: asked once more in the same call, past a reading of the
    data version, with ``query`` found unchanged at the first asking: only what the model holds is asked
    (a reading, or another thread's call, moves that; the query's own parts are its caller's)."""
    stamp = kept.stamp
    checks = stamp.checks
    generations = generations_of(model)
    if (generations.reached != checks.data_generation or generations.table_set != checks.table_set_generation
            or generations.catalog.sync_epoch != checks.sync_epoch):
        return False
    state = model.state
    if not state.in_step(checks.synced_epoch):
        return False
    if registration_waits(model) or state.restricted:
        return False
    # Rules to settle first, or switches the text was compiled under changed.
    if state.pending_rules or (state.rules_dirty and getattr(model, "datalog_rules", None)):
        return False
    if not getattr(model, "use_cpp_compiler", True) or getattr(model, "use_query_optimizer", True) != stamp.optimizer:
        return False
    if checks.requirements or model.requirements:
        if fast.check_stamp(model) != checks:
            return False
    elif len(model.constraints) != checks.constraints or len(model.concept_index) != checks.concepts:
        return False
    if not state.bypassing:
        passed = state.requirements_passed
        if passed is not checks and passed != checks:
            return False
    cache = plan_cache_of(model)
    if cache is not stamp.cache or dict.get(cache, stamp.key) is not entry or entry.get("kept") is not kept:
        return False
    if kept.generations is None:
        # A set operation's text: still the entry's, compiled at the data it rested on.
        if entry.get("compiled_sql") is not kept.text:
            return False
        data = entry.get("compiled_at_data")
        if data is not None and data != checks.data_generation:
            return False
    if getattr(cache, "budget_bytes", 0) > 0:
        # A use, as a look-up would count it, so the entry stays among the recent.
        try:
            cache.move_to_end(stamp.key)
        except KeyError:
            return False
    return again or fast.snapshot_unchanged(query, memo.snapshot)


def _drop_stamp(entry):
    """``entry``'s record without its stamp (a set operation's record, which holds by its stamp alone, goes)."""
    kept = entry.get("kept")
    if kept is not None and kept.stamp is not None:
        if kept.generations is None:
            entry.pop("kept", None)
        else:
            entry["kept"] = kept._replace(stamp=None, finish=None)


def _new_stamp(model, entry, before, key):
    """The ``_Stamp`` of a run whose checks rested on ``before``, kept under ``key``; None when the run
    cannot have one. ``entry``'s record loses the stamp it held either way."""
    _drop_stamp(entry)
    con = model.con
    thread_connection = getattr(con, "thread_connection", None)
    if thread_connection is None or before is None or hooks.check_stamp(model) != before:
        return None
    if not model.state.bypassing and model.state.requirements_passed != before:
        return None
    in_transaction = getattr(con, "in_open_transaction", None)
    if in_transaction is not None:
        # A stamped run reads in a transaction of its own, which cannot begin inside the caller's.
        with con.statement_lock():
            if in_transaction():
                return None
    return _Stamp(
        proxy=con,
        # Weak: a kept record keeps no thread's cursor open once the thread is gone.
        connection=weakref.ref(thread_connection()),
        statement_lock=con.statement_lock(),
        checks=before,
        optimizer=getattr(model, "use_query_optimizer", True),
        cache=plan_cache_of(model),
        key=key,
    )


def _stamp_record(query, memo, cache_key, entry, held, df, before):
    """Let the next run of ``query`` read the record ``held`` at once (``_run_stamped``) while nothing
    moved since ``before`` was taken."""
    stamp = _new_stamp(query.model, entry, before, cache_key)
    if stamp is None:
        return
    finish = cut = names = None
    drop = False
    if memo.postprocess:
        try:
            trivial, cut = finishing_cut(query, list(df.columns), _synthetic_key_source(query))
        except Exception:
            trivial, cut = False, None
        if not trivial:
            # Sorted, ranked or cut per group on the host: by ``_finish_frame``.
            finish, cut = _finish_query_frame, None
        else:
            names = list(_stable_column_names(query, df).columns)
            if names == list(df.columns):
                names = None
    else:
        kept = _drop_auxiliary_columns(df)
        drop = len(kept.columns) != len(df.columns)
        names = list(_stable_column_names(query, kept).columns)
        if names == list(kept.columns):
            names = None
    entry["kept"] = held._replace(stamp=stamp, finish=_Finish(memo.postprocess, finish, drop, names, cut))


def _finish_query_frame(query, df):
    return _stable_column_names(query, query._finish_frame(df))


def stamp_set_operation(union, sql, df, finish, before):
    """Let the next run of the set operation ``union`` (no parameters) read its compiled text ``sql`` at once.

    ``finish(union, df)`` finishes a frame on the host, or None when only the
    auxiliary columns go; ``before`` is the checks' stamp taken before the run.
    """
    model = union.model
    memo = (kept_of(model).plan_key_memos or {}).get(id(union))
    if memo is None or memo.ref() is not union:
        return
    key = memo.key
    entry = dict.get(plan_cache_of(model) or {}, key)
    if entry is None or entry.get("compiled_sql") is not sql:
        return
    stamp = _new_stamp(model, entry, before, key)
    if stamp is None:
        return
    drop = any(isinstance(c, str) and c.startswith("__") for c in df.columns)
    entry["kept"] = _Kept(sql, None, threading.get_ident(), None, stamp, _Finish(finish is not None, finish, drop))


def _stamped_record(query):
    """(the key memo, the plan-cache entry) of ``query`` when its key (its own memo, or an earlier build's of
    an equal query) names an entry whose record is stamped for this connection and thread, else None and
    the call takes the whole road. Whether the stamp holds is asked under the locks, by ``_run_stamped``."""
    model = query.model
    memos = plan_key_memos_of(model)
    if not memos:
        return None
    fast = _STAMPED_PARTS or _stamped_parts()
    memo = memos.get(id(query))
    # A query built afresh, of a key an earlier build took, or one that has not run since its key was
    # taken: what the run the stamp was set after set on its query is set on this one before its
    # first stamped run (``_took_findings``).
    built_afresh = memo is None or memo.ref() is not query
    if built_afresh:
        memo = _memo_of_earlier_build(model, query, memos, fast)
        if memo is None:
            return None
    cache = plan_cache_of(model)
    entry = None if cache is None else dict.get(cache, memo.key)
    kept = None if entry is None else entry.get("kept")
    if kept is None or kept.stamp is None:
        return None
    if (model.con is not kept.stamp.proxy or threading.get_ident() != kept.thread
            or kept.stamp.connection() is None):
        _drop_stamp(entry)
        return None
    return memo, entry


def _run_stamped(query, memo, entry):
    """The stamp step of ``query`` (``_Road.step``): (the answer from the stamped record of its plan-cache
    ``entry`` (``_stamped_record``), False), or (None, whether the stamped read ran and was refused) when
    the stamp no longer holds (the record then keeps its text without it) and the call takes the whole
    road: where the read ran, the road compiles rather than read the same text again."""
    model = query.model
    fast = _STAMPED_PARTS or _stamped_parts()
    kept = entry.get("kept")
    if kept is None or kept.stamp is None:
        return None, False
    stamp, finishing = kept.stamp, kept.finish
    connection = stamp.connection()
    if connection is None:
        _drop_stamp(entry)
        return None, False
    rows_known = kept.generations is not None
    with stamp.statement_lock:
        with fast.catalog_lock(model):
            if not _stamp_holds(model, query, memo, entry, kept, fast):
                _drop_stamp(entry)
                return None, False
            # (A memo taken for a query built afresh has not run plain.)
            if not memo.ran_plain and rows_known and not _took_findings(query, memo, entry, fast):
                return None, False
            # The text runs on the raw connection: its graph calls are told the data generation here,
            # as the proxy would, so they reuse the graph they read (nothing moved since the stamp).
            text = fast.stamp_graph_reads(kept.text, True)
            cache = plan_cache_of(model)
            if rows_known:
                rows = entry.get("rows")

                def run():
                    return fast.frame_of_text(connection, text, rows, entry, cache, kept.form)
            else:
                def run():
                    return connection.execute(text).df()
            guarded = None
            if (not rows_known or _one_statement(entry)) and not _EXTENSION_CALL.search(text):
                # Rows by ``df()`` (as ``run()`` fetches them): the same read refused unless it began at a
                # given number. A call of the extensions' functions, which may read on their own connection
                # while the text binds, keeps the probe after the read.
                def guarded(number):
                    result = connection.execute(guarded_read_text(text, number))
                    return frame_of(result, rows) if rows_known else result.df()

            def holds():
                return _stamp_holds(model, query, memo, entry, kept, fast, True)

            # The stamp is asked again only past a reading of the data version: the kept frame's (which
            # may move what the stamp rests on), and the read's own probe (``rerun_read`` asks it there).
            asks_again = rows_known and entry.get(kept_answers.KEPT_ANSWER) is not None

            def read():
                # In a transaction of its own, so that the data version can tell its number from
                # another connection's; its probe reads the data version the call put off reading
                # (see DataVersionRoad.rerun_read).
                if asks_again and not holds():
                    return None
                try:
                    ran, df = model.con.data_version_road.rerun_read(
                        connection, holds, run, not rows_known or _one_statement(entry), guarded)
                except Exception as exc:
                    import duckdb

                    if isinstance(exc, duckdb.CatalogException):
                        # A table the text names went away unseen: the whole road compiles anew.
                        return None
                    if entry.get("kept") is kept:
                        entry.pop("kept", None)
                    if finishing.postprocess or not rows_known:
                        raise
                    raise _retold(query, exc) from None
                return df if ran else None

            if rows_known:
                df, before = _read_text(model, entry, kept.text, read)
                # The data version, read for the kept frame, may have moved what the stamp rests on.
                if before is None and not holds():
                    df = None
            else:
                df, before = read(), None
            if df is None:
                _drop_stamp(entry)
                return None, True
            if before is not None:
                entry["rows"] = len(df)
                fast.keep_answer(model, entry, kept.text, df, before)
            if finishing.finish is not None:
                return finishing.finish(query, df), False
            if finishing.postprocess and len(df) == 0:
                return _finish_query_frame(query, df), False
    if finishing.drop:
        df = _drop_auxiliary_columns(df)
    cut = finishing.cut
    if cut is not None and len(df) > cut:
        df = df.iloc[:cut]
    if finishing.names is not None:
        df = df.copy(deep=False)
        df.columns = finishing.names
    return df, False


def _memo_of_earlier_build(model, query, memos, fast):
    """The key memo of ``query``, which has none, when an earlier build of an equal query took its key
    (``_built_key``), kept as ``plan_key_memo`` keeps it; else None, and the whole road takes the key.

    A query built afresh for every call so reads the text of its key's stamped record: the stamp rests
    on the key, the model and the thread alone, and what the run sets on the query its key's entry holds
    (``_took_findings``)."""
    built = kept_of(model).plan_keys_built
    if not built or _is_set_operation(query):
        return None
    settings = _serializer_settings(model)
    source = fast.key_source(query, (model.state.schema_changes, settings))
    found = None if source is None else built.get(source[0])
    if found is None:
        return None
    return _keep_memo(model, memos, query, fast.identity_snapshot(query), found[0], settings,
                      catalog_generations_of(model).sync_epoch)


def _took_findings(query, memo, entry, fast):
    """Set on ``query`` what its key's compile found (as a run of the kept text sets it), and take its
    snapshot again with them; False when the entry holds no compiled text."""
    if "sql" not in entry:
        return False
    if _set_findings(query, entry):
        memo.snapshot = fast.identity_snapshot(query)
    memo.ran_plain = True
    return True


def _set_findings(query, entry):
    """Set on ``query`` what its key's compile found, as ``entry`` keeps it; whether any was set."""
    own = query.__dict__
    findings_set = False
    for field in ("is_contradiction", "_graph_ctes", "is_unsolvable"):
        if field in entry and (field not in own or own[field] is not entry[field]):
            setattr(query, field, entry[field])
            findings_set = True
    return findings_set


_STAMPED_PARTS = None


def _stamped_parts():
    """What the stamped run reads from other modules, looked up once."""
    global _STAMPED_PARTS
    _STAMPED_PARTS = types.SimpleNamespace(
        catalog_lock=hooks.catalog_lock.resolve(),
        snapshot_unchanged=hooks.snapshot_unchanged.resolve(),
        identity_snapshot=hooks.identity_snapshot.resolve(),
        key_source=hooks.key_source.resolve(),
        check_stamp=hooks.check_stamp.resolve(),
        frame_of_text=frame_of_text,
        stamp_graph_reads=statement_text._stamp_graph_reads,
        keep_answer=kept_answers.keep_answer,
    )
    return _STAMPED_PARTS

