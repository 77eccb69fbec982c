"""The road of a query: ``to_df()``, ``to_df(params)`` and ``to_sql()`` of a query or a set operation.

``_road`` takes one road per call: its decisions (the run, the checks, the cached step) are made once
into one ``_Road`` and one executor runs it (``_run_road``, ``_run_step``). The compiled run compiles a
query's tree once and keeps its text on the plan-cache entry (``_compile_and_run``), or runs the text
the entry keeps (``_run_kept_text``); what the entry keeps lives in ``query_records``.
"""

from __future__ import annotations

import contextlib as _contextlib
import importlib
import threading
import typing
from typing import Any

from kelvo_duckdb.expression import BaseExpression
from kelvo_duckdb.model_state import plan_cache_of
from kelvo_duckdb.catalog_batch import registration_waits
from kelvo_duckdb.compiled_graph_calls import joined, tree_holds_graph_call, tree_noted, tree_statement
import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.query_postprocess import _needs_python_postprocess
from kelvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.concept import Concept
import kelvo_duckdb.proxy as proxy
import kelvo_duckdb.kept_answers as kept_answers
from kelvo_duckdb.derived_reads import RuleEvaluationError, query_reads_derived
from kelvo_duckdb.data_version import DataMoved
from kelvo_duckdb.settle_state import reading_underived
from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS, frame_of, frame_of_text
from kelvo_duckdb.generations import catalog_generations_of, data_generation, table_set_generation
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.query_postprocess import post_process_frame
import kelvo_duckdb.restricted_answers as restricted_answers
from kelvo_duckdb.query_records import (
    _Kept,
    _is_set_operation,
    _mark_plain,
    _named_frame,
    _one_statement,
    _plain_entry,
    _read_text,
    _run_stamped,
    _serializer_settings,
    _set_findings,
    _stamp_record,
    _stamped_record,
    _text_holds,
    stamp_set_operation,
)
from kelvo_duckdb.query_columns import _drop_auxiliary_columns, _stable_column_names
from kelvo_duckdb.query_errors import _retold, _without_internal_statement


_PSEUDO_TABLE_PREFIX = "sovra_query_"


_PARAMS_MISSING_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."


_UNION_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column (optionally with "
    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a set "
    "operation. Select raw primitive columns instead, or aggregate after materializing each branch "
    "separately."
)


_NESTED_SET_OPERATION_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that "
    "set operation's OWN members is itself another set operation (e.g. where(union(qA, except_(qB, "
    "qC)))), is not supported yet -- flatten the nested set operation into its own top-level query "
    "first."
)


# The query-shape checks, by the module that holds each.
_SPLIT_MODULES = {
    "refuse_unwritable_distinct_limit": "kelvo_duckdb.query_distinct_limit_check",
}


_TRAVERSAL_CANON_MODULE = "kelvo_duckdb.compiler.traversal_canon"


def _resolved(module_name, name):
    """``name`` from ``module_name``, imported on first use and kept."""
    key = (module_name, name)
    try:
        return _RESOLVED[key]
    except KeyError:
        value = _RESOLVED[key] = getattr(importlib.import_module(module_name), name)
        return value


# Names resolved from their modules once: every query asks for the same few.
_RESOLVED = {}


def _split(name):
    """The query-shape check ``name`` from the module that holds it."""
    try:
        return _RESOLVED[name]
    except KeyError:
        value = _RESOLVED[name] = getattr(importlib.import_module(_SPLIT_MODULES[name]), name)
        return value


def _compile_query(query, for_sql_text=False):
    return hooks.compile_query(query, for_sql_text=for_sql_text)


def _connection_lock(model):
    """The model connection's re-entrant statement lock, or a context that does nothing."""
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return _contextlib.nullcontext()
    return statement_lock()


def _asserted_key_compile_count(model):
    """How many compiles on the model's connection rested on an asserted key; None when unknown."""
    return hooks.asserted_key_compile_count(model)


def _plan_cache_entry(query, cache_key, sql):
    """Record one compile of the DataFrame road in the model's plan cache; returns the entry.

    ``sql`` names the tree, which the extension compiles whenever it runs, so
    the entry holds whatever rows the compile rested on.
    """
    cache = plan_cache_of(query.model)
    entry = cache.setdefault(cache_key, {})
    entry["sql"] = sql
    # Kept with the text: it is noted again whenever the entry's text runs (``tree_statement``).
    entry["tree_graph_calls"] = tree_holds_graph_call(sql)
    entry["is_contradiction"] = getattr(query, "is_contradiction", False)
    entry["_graph_ctes"] = getattr(query, "_graph_ctes", {})
    entry["is_unsolvable"] = getattr(query, "is_unsolvable", False)
    cache[cache_key] = entry
    return entry


def _build_union_filter_recombination(query):
    """Fan ``query`` out over the members of its first set-operation filter; None without one."""
    position = None
    set_filter = None
    for i, f in enumerate(query.filters):
        if type(f).__name__ == "UnionQuery":
            position, set_filter = i, f
            break
    if set_filter is None:
        return None
    branches = []
    for member in set_filter.queries:
        if not hasattr(member, "filters"):
            raise NotImplementedError(_NESTED_SET_OPERATION_MESSAGE)
        branch = hooks.clone_query(query)
        del branch.filters[position]
        branch.filters.extend(member.filters)
        branches.append(branch)
    return hooks.union_query_class.resolve()(branches, set_op=set_filter.set_op)


def _node_fields(node):
    try:
        return object.__getattribute__(node, "__dict__")
    except AttributeError:
        return {}


def _holds_parameter(node):
    """True when a ``Parameter`` is reachable from ``node`` through any of its fields."""
    return _parameter_in(node) is not None


def _parameter_in(node):
    """The first ``Parameter`` reachable from ``node`` through any of its fields, or None.

    Every field of an expression node is followed (aggregate filters and
    grouping keys, call targets, case-chain arms, sort keys, row limits,
    embedded queries); concepts, properties and models hold no parameters
    and are not entered.
    """
    seen = set()
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None or isinstance(current, (str, bytes, int, float, bool)):
            continue
        if id(current) in seen:
            continue
        seen.add(id(current))
        name = type(current).__name__
        if name == "Parameter":
            return current
        if isinstance(current, (list, tuple, set, frozenset)):
            stack.extend(current)
            continue
        if isinstance(current, dict):
            stack.extend(current.values())
            continue
        if isinstance(current, Concept):
            continue
        if name in ("Query", "UnionQuery"):
            stack.extend(getattr(current, "filters", None) or [])
            stack.extend(getattr(current, "projections", None) or [])
            stack.extend(getattr(current, "queries", None) or [])
            stack.extend(getattr(current, "grouping", None) or [])
            continue
        if isinstance(current, BaseExpression) or name == "SortKey":
            stack.extend(_node_fields(current).values())
    return None


def _query_holds_parameter(query):
    if _is_set_operation(query):
        return _holds_parameter(query)
    for f in query.filters:
        if _holds_parameter(f):
            return True
    for p in query.projections:
        if _holds_parameter(p):
            return True
    return _holds_parameter(getattr(query, "grouping", None) or [])


class _Road(typing.NamedTuple):
    """One call's road, decided once before anything runs (``_road_of``) and run by ``_run_road``.

    ``run``, the step that compiles and runs the query (``_run_step``):

    - "compiled": the tree compiled by the extension, its text and the compile's findings kept on the
      query's plan-cache entry (``_compile_and_run``);
    - "params": the compiled text run with the parameters, on the read road (``_run_with_params``);
    - "set operation": its members compiled together into one statement (``_run_set_operation``);
    - "recombine": the query fanned out over the members of its set-operation filter (``value``: the set
      operation that makes), a statement the package writes itself (``_run_recombination``);
    - "uncompiled": the text the package compiles itself, the C++ compiler switched off
      (``_run_uncompiled``).

    What runs before it follows from the run (``_CHECKS``, run by ``_run_road``):

    - "rules" (compiled or uncompiled): stale rules evaluated (first narrowed to the query), the
      requirements checked; where the rules are refused and the query reads nothing they derive, it
      reads the rows as they stand;
    - "requirements" (a set operation): the requirements alone (its members' rules are settled by the
      statement road its read takes);
    - "settled" (params): neither (they read no parameter); the rules are settled as the statement
      road settles them, and where they stand refused while the query reads nothing they derive, it
      reads the rows as they stand (``_refused_underived``);
    - "none" (recombine): nothing; a recombination's statement (or its set operation's own road) settles
      the rules.

    ``memo`` and ``entry``: the query's key memo and plan-cache entry, when the plan step found the query
    unchanged since its key took the plain road at the catalog epoch as it stands (else None); ``before``:
    the checks' stamp taken before the run, which the stamp the run sets on its entry's record rests on
    (runs without parameters).

    ``step``, the cached step of the compiled run, one decision of the call (``_cached_step``):

    - "stamp" is taken before the plan, and never reaches a road (``_run_stamped``): its record's stamp
      holds, so its text is read at once;
    - "text": the entry's record (``_Kept``) was there when the road was decided and no stamped read of
      it ran in this call: the checks run, then the record's text runs as it stands when it holds at the
      text level (``_text_holds``: the checks may move what it rests on), else the query compiles;
    - "compile": no cached step: the entry the plan found has no record, or the call's stamped read ran
      and was refused (the text is not read a second time: the query compiles);
    - None: the plan found no entry, so the compiled run looks it up after the checks and takes the
      text step when it keeps a record.

    A step that is refused falls to the compile, never to the other cached step.
    """

    run: str
    value: Any = None
    memo: Any = None
    entry: Any = None
    before: Any = None
    step: Any = None


# What runs before each run of a ``_Road`` (see there).
_CHECKS = {"compiled": "rules", "uncompiled": "rules", "params": "settled", "set operation": "requirements",
           "recombine": "none"}


def _choose_run(query):
    """(the run, its value) the shape of ``query`` asks for: a set operation runs as one statement of its
    members; a set-operation filter fans the query out over its members (the value: the set operation
    that makes); else the query as it stands ("plain", None), once its top_distinct()/bottom_distinct()
    limit (if any) is one the compiler writes."""
    if _is_set_operation(query):
        return "set operation", None
    uq = _build_union_filter_recombination(query)
    if uq is not None:
        return "recombine", uq
    _split("refuse_unwritable_distinct_limit")(query)
    return "plain", None


def _road_for(model, run, value=None, params=None, memo=None, entry=None, before=None, refused=False):
    """The ``_Road`` of a run ``_choose_run`` named: the checks each run takes, and the plain run's own
    (with parameters, with the C++ compiler or without it). ``refused``: the call's stamped read ran and
    was refused, so no cached step is left to it."""
    if run == "set operation":
        return _Road(run, before=before)
    if run == "recombine":
        return _Road(run, value)
    if params is not None:
        return _Road("params")
    if not getattr(model, "use_cpp_compiler", True):
        return _Road("uncompiled", memo=memo, entry=entry, before=before)
    return _Road("compiled", memo=memo, entry=entry, before=before, step=_cached_step(entry, refused))


def _cached_step(entry, refused=False):
    """The cached step a compiled run of the plan's ``entry`` takes (see ``_Road.step``), once the stamp
    was asked (``_run_stamped``): "compile" when the call's stamped read was refused or the entry keeps no
    record, "text" when it keeps one (whether its text holds is asked after the checks, which may move
    what it rests on or issue a registration that waits), None when the plan found no entry."""
    if refused:
        return "compile"
    if entry is None:
        return None
    return "compile" if entry.get("kept") is None else "text"


def _road(query, params=None, text=False):
    """The one road of ``query``: the frame of ``to_df(params)``, or with ``text`` the SQL ``to_sql()`` shows.

    1. The stamped run (rows without parameters): a query whose key's record a run stamped, unchanged
       since and with nothing that run was checked against moved, reads its compiled text at once
       (``_stamped_record``, ``_run_stamped``). It is the road's only step that runs without the plan,
       and takes the locks itself; when its stamp no longer holds the call goes on with step 2, and
       where its read ran and was refused, step 4 compiles (the text is not read a second time).
    2. Under the connection's statement lock and the catalog lock: the plan (``_road_of``), the road's
       decisions made once into one ``_Road``; a query that took the plain road before and is unchanged
       since skips the shape's choice.
    3. The checks the road names (``_run_road``): stale rules evaluated and requirements checked, the
       requirements alone, or the rules settled.
    4. Compile and run (``_run_step``: the run the road names).
    5. The frame finished: its columns named by the query alone (``_stable_column_names``), unless the
       step that ran gave it its names already.

    Steps 2 to 4 run once more when the call reads the data version at its first statement and that
    reading found a change (``_run_locked``, ``again``): what the plan chose before then rested on the
    version as the last call read it.
    """
    if text:
        run, value = _choose_run(query)
        if run == "set operation":
            return _compile_query(query)
        if run == "recombine":
            return value.to_sql()
        return _compile_query(query, for_sql_text=True)
    refused = False
    if params is None:
        found = _stamped_record(query)
        if found is not None:
            df, refused = _run_stamped(query, *found)
            if df is not None:
                # A stamped run finishes its frame as the stamp says, names and all.
                return df
    model = query.model
    con = model.con
    # A call that put off reading the data version (the stamped run's read reads it) reads it at its first
    # statement, in the read's own probe when that is the read.
    again = isinstance(con, proxy.ConnectionProxy) and con.fold_opening()
    with _connection_lock(model):
        with hooks.catalog_lock(model):
            df, named = _run_locked(query, params, again, refused)
            return df if named else _stable_column_names(query, df)


def _run_locked(query, params, again=False, refused=False):
    """Steps 2 to 4 of ``_road``, under its locks: (the frame, whether it has its final names).

    ``again``: the call reads the data version at its first statement, so what the steps chose before
    then rests on the version as the last call read it; when that reading found a change they run
    again (their first statement read the version, so the second run sees every change). ``refused``:
    the call's stamped read ran and was refused, so the first run compiles."""
    if not again:
        return _run_road(query, params, _road_of(query, params, refused))
    con = query.model.con
    try:
        ran = _run_road(query, params, _road_of(query, params, refused))
    except DataMoved:
        pass
    except BaseException as exc:
        if is_interrupt_error(exc) or not con.data_version_road.road_moved():
            raise
    else:
        if not con.data_version_road.road_moved():
            return ran
    return _run_road(query, params, _road_of(query, params))


def _road_of(query, params, refused=False):
    """Step 2 of ``_road``: the ``_Road`` of this call. A query without parameters whose plan-cache entry
    says its key took the plain road at the catalog epoch as it stands passed every choice of its shape
    then and passes it now (the shape alone decides them): its road keeps the key memo and the entry. The
    checks' stamp is taken here for every run without parameters."""
    model = query.model
    if params is not None:
        run, value = _choose_run(query)
        return _road_for(model, run, value, params)
    memo, entry = _plain_entry(query)
    before = hooks.check_stamp(model)
    if memo is not None:
        return _road_for(model, "plain", memo=memo, entry=entry, before=before, refused=refused)
    if _query_holds_parameter(query):
        raise ValueError(_PARAMS_MISSING_MESSAGE)
    run, value = _choose_run(query)
    return _road_for(model, run, value, before=before, refused=refused)


def _run_road(query, params, road):
    """Steps 3 and 4 of ``_road``: the checks of ``road``'s run (``_CHECKS``), then the run (``_run_step``):
    (the frame, whether it has its final names)."""
    model = query.model
    checks = _CHECKS[road.run]
    if checks == "requirements":
        _check_model_requirements(model)
    elif checks == "settled":
        if _refused_underived(query):
            with reading_underived(model):
                return _run_step(query, params, road)
    elif checks == "rules":
        narrowed = params is None and model.datalog_dirty and restricted_answers.kept(model, query)
        if narrowed:
            # An evaluation narrowed to this query's identifiers answered it, and nothing it rests on moved.
            return narrowed
        refused = query._evaluate_rules(restricted=True)
        narrowed = model.state.restricted and not refused
        try:
            query._check_requirements()
            refused = query._evaluate_rules() or refused
            # Refused rules hold back only what reads their results: this query reads none, so its
            # statements do not ask again (a compiled text names the tables it reads, and a table a rule
            # writes a column of is one, whichever of its columns the query reads).
            if road.memo is not None and getattr(road.memo, "settings", None) != _serializer_settings(model):
                # The checks applied a define() that changed what the text is compiled from (a computed
                # property's definition): the key taken before them names the text of the old one.
                road = road._replace(memo=None, entry=None)
            with reading_underived(model) if refused else _contextlib.nullcontext():
                ran = _run_step(query, params, road)
        finally:
            hooks.end_restricted_evaluation(model)
        if narrowed and params is None and not refused:
            restricted_answers.keep(model, query, ran)
        return ran
    return _run_step(query, params, road)


def _run_step(query, params, road):
    """Step 4 of ``_road``: the run ``road`` names: (the frame, whether it has its final names)."""
    run = road.run
    if run == "compiled":
        return _compile_and_run(query, road.memo, road.before, road.entry, road.step)
    if run == "params":
        return _run_with_params(query, _compile_query(query), params), False
    if run == "set operation":
        # A set operation's columns are its members' own.
        return _run_set_operation(query, params, road.before), True
    if run == "recombine":
        return _run_recombination(query, road.value, params), False
    return _run_uncompiled(query), False


def _refused_underived(query):
    """Whether the model's rules, settled now as the statement road would settle them before the read
    (queued facts written, stale rules evaluated), stand refused while ``query`` reads nothing they
    derive: its statements then run over the rows as they stand, as a query without parameters does
    (each statement's own check names the tables it reads, and a table a rule writes a column of is
    one, whichever of its columns the query reads). Any other failure is left to the statement road to
    report, as it stands."""
    model = query.model
    state = model.state
    if not getattr(model, "datalog_rules", None) or not (model.datalog_dirty or state.has_pending_rules):
        return False
    settle = getattr(model, "flush_and_evaluate", None)
    if settle is None or query_reads_derived(model, query):
        return False
    try:
        settle()
    except RuleEvaluationError:
        # The refusal made now may hold back other rules than the one that stood before.
        return not query_reads_derived(model, query)
    except Exception:
        return False
    return False


def _run_uncompiled(query):
    """The frame of ``query`` compiled by the package itself (the C++ compiler switched off): its text
    runs as any statement does; rows finished on the host come back as a frame, the others as JSON
    records, the answer of the package's own SQL."""
    model = query.model
    sql = _compile_query(query)
    if _needs_python_postprocess(query):
        return query._finish_frame(model.con.execute(sql).df())
    return query._records_to_df(model.exec_sql(sql, raise_on_error=True))


def _run_with_params(query, sql, params):
    """The frame of the compiled ``sql`` of ``query`` run with ``params``: on the read road, in a
    transaction of its own that the data version takes as its next link (so the next call need not read
    the database again), unless a catalog registration waits to be issued first."""
    # How many rows the query gave with the last parameters: the frame road of a small result.
    rows = query.__dict__.setdefault("_rows_with_params", {})
    try:
        df = _read(query.model, sql, lambda result: _frame_of(result, rows), params, _small(rows))
    except Exception as exc:
        raise _retold(query, exc) from None
    return _drop_auxiliary_columns(df)


def _read(model, sql, fetch=None, params=None, small=False):
    """The compiled SELECT ``sql`` (with ``params`` bound, when given) run on the read road, without a
    statement's write bookkeeping; unless a catalog registration waits to be issued first, when it runs
    as any statement does. Given ``fetch``, what ``fetch`` makes of the result, fetched whole in a
    transaction of the read's own that the data version takes as its next link; else the connection
    holding the result. ``small``: ``fetch`` takes the rows with ``df()`` (see ``_small``)."""
    con = model.con
    run = getattr(getattr(con, "package_reads", None), "execute_compiled_read", None)
    if run is None or registration_waits(model):
        result = con.execute(sql) if params is None else con.execute(sql, params)
        return result if fetch is None else fetch(result)
    return run(sql, fetch, params, small=small)


def _invalidates_database(exc):
    """Whether ``exc`` is an error after which DuckDB refuses every statement of the database until it is
    opened again: an internal error while a statement ran, or the refusal that follows one."""
    import duckdb

    return isinstance(exc, (duckdb.InternalException, duckdb.FatalException))


def _small(entry):
    """Whether ``_frame_of(result, entry)`` takes the rows with ``df()``: the same statement gave fewer than
    ``LARGE_RESULT_ROWS`` rows last time (see ``result_frame.frame_of``)."""
    rows = None if entry is None else entry.get("rows")
    return rows is not None and rows < LARGE_RESULT_ROWS


def _run_set_operation(query, params, before=None):
    """The frame of the set operation ``query`` (its requirements checked): its members compiled together
    and run as one statement; without parameters its record stamped for the next run, resting on the
    checks' stamp ``before``."""
    model = query.model
    sql = _compile_query(query)
    if params is not None:
        return _drop_auxiliary_columns(_read(model, sql, lambda con: con.df(), params))
    finish = post_process_frame if _needs_python_postprocess(query) else None
    df = _read(model, sql).df()
    if before is not None and not registration_waits(model):
        stamp_set_operation(query, sql, df, finish, before)
    return _drop_auxiliary_columns(df) if finish is None else finish(query, df)


def _contains_aggregate(node):
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    fields = _node_fields(node)
    if "expr" in fields and _contains_aggregate(fields["expr"]):
        return True
    if "exprs" in fields and any(_contains_aggregate(e) for e in fields["exprs"]):
        return True
    if "arg" in fields and _contains_aggregate(fields["arg"]):
        return True
    if "args" in fields:
        for a in fields["args"]:
            if isinstance(a, list):
                if any(_contains_aggregate(item) for item in a):
                    return True
            elif _contains_aggregate(a):
                return True
    if "left" in fields and _contains_aggregate(fields["left"]):
        return True
    if "right" in fields and _contains_aggregate(fields["right"]):
        return True
    return False


def _run_recombination(query, uq, params):
    """The frame of ``query`` fanned out over the members of its set-operation filter (``uq``)."""
    flat = _primitive_count_or_sum(query.projections)
    if flat is not None:
        func, over, arg = flat
        statement = _recombination_statement(func, over, arg, uq, query.projections[0])
        if params is not None:
            return query.model.con.execute(statement, params).df()
        import json

        import pandas as pd

        records = json.loads(query.model.exec_sql(statement, raise_on_error=True))
        return pd.DataFrame(records)
    for p in query.projections:
        if _contains_aggregate(p):
            raise NotImplementedError(_UNION_AGGREGATE_MESSAGE)
    return uq.to_df(params)


def _compile_and_run(query, memo=None, before=None, known=None, step=None):
    """(the frame of ``query`` compiled by the extension and run, whether it has its final names): the
    plan cache's entry's record (``_Kept``; keyed on the query's key, its text also on the data version
    it rests on) when it holds at the text level, else a compile whose text and findings the entry
    keeps. ``before``: the checks' stamp taken before the run, which the stamp set on the record rests
    on; ``known``: the entry the plan step read, when it read one, and ``step`` the cached step the plan
    decided (``_Road.step``; a record it found is asked again here: the checks ran since)."""
    if memo is None:
        _resolved(_TRAVERSAL_CANON_MODULE, "canonicalize_traversal_vars")(query)
        memo = query._key_memo()

    model = query.model
    cache_key = memo.key
    cache = query._plan_cache()
    cache_hit = False
    sql = None
    schema_clean = model.state.in_step(catalog_generations_of(model).sync_epoch)
    if not schema_clean:
        cache.clear()
    # After a restricted evaluation the compile reads the tables it wrote in place of the heads' (for
    # this run alone): no kept text holds for it, and its own text is not kept.
    restricted = model.state.restricted
    if not schema_clean or restricted:
        entry = None
    elif known is not None and dict.get(cache, cache_key) is known:
        # Still the entry the plan step read (and counted as used): not looked up again.
        entry = known
    else:
        entry = cache.get(cache_key)
    findings_set = False
    if entry is not None and "sql" in entry:
        sql = tree_statement(entry["sql"], entry.get("tree_graph_calls", False))
        findings_set = _set_findings(query, entry)
        cache_hit = True
    if memo.postprocess is None:
        memo.postprocess = _needs_python_postprocess(query)
    postprocess = memo.postprocess

    if cache_hit and step != "compile" and (step == "text" or entry is not known):
        held = entry.get("kept")
        if held is not None and _text_holds(model, held):
            df = _run_kept_text(query, entry, held, sql)
            _mark_plain(query, memo, entry, findings_set)
            if before is not None and entry.get("kept") is held:
                _stamp_record(query, memo, cache_key, entry, held, df, before)
            return (query._finish_frame(df), False) if postprocess else (_named_frame(query, memo, df), True)

    tried, compiled, contradiction = False, None, None
    df = read_at = None
    if not cache_hit:
        cloned, untouched = hooks.prepare_query_noting(query)
        hooks.sync_catalog(model)
        tree = memo.tree
        if (untouched and tree is not None and tree[1] == catalog_generations_of(model).sync_epoch
                and model.state.in_step(tree[1])):
            # The pre-passes left the copy as it was and the catalog stood still since the key
            # was taken: the copy's tree is the text the key was taken from.
            serialized, graph_calls = tree[0], tree[2]
        else:
            serialized = hooks.serialize_query(cloned)
            graph_calls = tree_noted(serialized)
        sql = _pseudo_table_statement(serialized, graph_calls)
    if not cache_hit or not getattr(model.con, "noted_compile_missing", True):
        # A first run (or a kept statement whose compiled text no longer holds, where the extension
        # notes a compile in one statement) compiles the tree to text once and runs that text: the
        # text is what later runs reuse, so it is not compiled a second time to be kept.
        tried, compiled, contradiction, form = _compile_first(model, sql)
        if compiled is not None:
            try:
                df, read_at = _read_text(model, entry, compiled[0], lambda: _read(
                    model, compiled[0], _EntryFrame(entry, cache, form), small=_one_statement(entry)), True)
            except Exception as exc:
                if is_interrupt_error(exc):
                    # Stopped (m.con.interrupt(), Ctrl-C): not run a second time.
                    raise
                if _invalidates_database(exc):
                    # The database refuses every later statement: run again, the statement would
                    # only say so, and the error that ended the database would be lost.
                    raise _run_error(query, exc, postprocess) from None
                # Outside a transaction nothing is lost: the statement the extension
                # compiles as it runs gives the error, worded as ever.
                tried, compiled, contradiction, form = False, None, None, None

    if df is None:
        if not tried:
            # The statement compiles the tree as it runs, and passes the extension no count of the catalog's
            # changes: the count is read first.
            _register_over_changes_past(model)
        try:
            df = _frame_of(model.con.execute(sql), entry)
        except Exception as exc:
            raise _run_error(query, exc, postprocess) from None
    if restricted:
        if contradiction:
            query.is_contradiction = True
    elif not cache_hit:
        entry = _probe_and_record(query, cache, cache_key, sql, None if compiled is None else contradiction)
        entry["rows"] = len(df)
    if entry is not None and cache.get(cache_key) is entry:
        if compiled is not None:
            _keep_direct(entry, compiled, form)
            if read_at is not None:
                kept_answers.keep_answer(model, entry, compiled[0], df, read_at)
        elif not tried:
            # The text the statement compiles to, kept with the data generation it was compiled at when
            # the compile removed a join because the rows let it (a key check); none when it cannot be
            # told whether it did.
            direct, _contradiction, direct_form = _compiled_text(model, sql)
            if direct is not None:
                _keep_direct(entry, direct, direct_form)
        _mark_plain(query, memo, entry, True)
    return (query._finish_frame(df) if postprocess else _drop_auxiliary_columns(df)), False


def _run_error(query, exc, postprocess):
    """The error a failed run of ``query``'s compiled statement raises: told in the query's terms, or, for
    rows finished on the host, as DuckDB said it without the package's internal statement."""
    return _without_internal_statement(exc) if postprocess else _retold(query, exc)


def _run_kept_text(query, entry, record, sql):
    """The rows of the text of ``entry``'s record ``record`` run as it stands (``sql`` compiles it anew)."""
    model = query.model
    text = record.text
    try:
        fetch = _EntryFrame(entry, plan_cache_of(model), record.form)
        df, before = _read_text(model, entry, text, lambda: _read(model, text, fetch, small=_one_statement(entry)))
        if before is not None:
            kept_answers.keep_answer(model, entry, text, df, before)
        return df
    except Exception as exc:
        if entry.get("kept") is record:
            entry.pop("kept", None)
        import duckdb

        if isinstance(exc, duckdb.CatalogException):
            # A table the text names went away unseen: compile against the tables there are.
            _register_over_changes_past(query.model)
            return _frame_of(query.model.con.execute(sql), entry)
        if _needs_python_postprocess(query):
            raise
        raise _retold(query, exc) from None


def _probe_and_record(query, cache, cache_key, sql, contradiction=None):
    """Record the compile; ``contradiction``: what the compile that ran said, None to ask the extension
    about the connection's last compile."""
    if contradiction is None:
        row = first_row(_extension_read(query.model, "SELECT sovra_last_compile_was_contradiction()"))
        contradiction = row is not None and row[0] is True
    if contradiction:
        query.is_contradiction = True
    return _plan_cache_entry(query, cache_key, sql)


def _check_model_requirements(model):
    model.check_requirements()


def _pseudo_table_statement(serialized, graph_calls=False):
    """The statement that has the extension compile and run ``serialized``, noted as one of graph calls when
    ``graph_calls`` (the serializer wrote one into the tree).

    The tree text becomes a quoted identifier, so every double quote in it
    is doubled: no text inside can end the identifier early.
    """
    return tree_statement('SELECT * FROM "' + _PSEUDO_TABLE_PREFIX + str(serialized).replace('"', '""') + '"',
                          graph_calls)


def _frame_of(con, entry=None):
    """The rows of ``con``'s pending result; a plan-cache ``entry`` remembers how many came last time."""
    df = frame_of(con, None if entry is None else entry.get("rows"))
    if entry is not None:
        entry["rows"] = len(df)
    return df


class _EntryFrame:
    """The fetch of a compiled read whose plan-cache ``entry`` remembers how many rows it gave last time:
    ``_frame_of(result, entry)`` of the statement's result, or, where the read road runs the text
    itself (``of_text``), the same frame handed over while the statement runs when it is large
    (``result_frame.frame_of_text``; ``cache``: the plan cache ``entry`` is one of; ``form``: the
    compiler's mark of a text that reads one graph call's whole answer, see ``_keep_direct``)."""

    __slots__ = ("entry", "cache", "form")

    def __init__(self, entry, cache=None, form=None):
        self.entry = entry
        self.cache = cache
        self.form = form

    def __call__(self, con):
        return _frame_of(con, self.entry)

    def of_text(self, con, text):
        entry = self.entry
        df = frame_of_text(con, text, None if entry is None else entry.get("rows"), entry, self.cache, self.form)
        if entry is not None:
            entry["rows"] = len(df)
        return df


def _keep_direct(entry, direct, form):
    """Keep ``direct`` (as ``_compiled_text`` gives it) as the record ``entry`` runs (``_Kept``, not yet
    stamped), with the compiler's mark ``form`` of a text that reads one graph call's whole answer."""
    text, table_set, thread, data = direct
    entry["kept"] = _Kept(text, (table_set, data), thread, form)


def _compiled_text(model, sql):
    """((text, table-set generation, thread, data generation or None), contradiction, graph answer form) of
    the cached statement ``sql`` compiled to text, as ``_keep_direct`` keeps it. The first part is
    None when it cannot be told; the second is whether the compile proved the query contradictory, None
    when not known; the third the compiler's mark of a text that reads one graph call's whole answer
    (``PackageReads.compile_tree_noted``), None for any other or when not known."""
    if not sql.startswith('SELECT * FROM "' + _PSEUDO_TABLE_PREFIX) or not sql.endswith('"'):
        return None, None, None
    tree = sql[len('SELECT * FROM "' + _PSEUDO_TABLE_PREFIX):-1].replace('""', '"')
    generation = table_set_generation(model)
    data = data_generation(model)
    compile_noted = getattr(getattr(model.con, "package_reads", None), "compile_tree_noted", None)
    if compile_noted is not None:
        # One statement: the text, and what the compile rested on.
        try:
            noted = compile_noted(tree)
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None, None, None
        if noted is not None:
            text, contradiction, rested, form = noted
            return (text, generation, threading.get_ident(), data if rested else None), contradiction, form
    try:
        before = _asserted_key_compile_count(model)
        row = first_row(_extension_read(model, "SELECT sovra_compile_ast(?)", [tree]))
        after = _asserted_key_compile_count(model)
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, None, None
    if row is None or not isinstance(row[0], str) or before is None or after is None:
        return None, None, None
    # A text from this compile (an extension without the noted compile) says nothing of its graph calls' stamps:
    # they read their graphs afresh.
    return (row[0], generation, threading.get_ident(), None if before == after else data), None, None


def _compile_first(model, sql):
    """(tried, text, contradiction, graph answer form): whether a first run may run the text ``sql``
    compiles to in its place, that text as ``_compiled_text`` gives it (None: run ``sql`` itself, and keep
    no text when tried), whether that compile proved the query contradictory (None when not known), and
    the compiler's mark of a text that reads one graph call's whole answer (None for any other).

    Only outside a transaction, where a statement that fails spoils nothing and
    ``sql`` can still run and report the error; only with no catalog registration
    waiting (``sql`` issues them before it compiles).
    """
    con = model.con
    in_transaction = getattr(con, "in_open_transaction", None)
    if in_transaction is None or getattr(con, "package_reads", None) is None:
        return False, None, None, None
    if registration_waits(model):
        return False, None, None, None
    try:
        with con.statement_lock():
            if in_transaction():
                return False, None, None, None
    except Exception:
        return False, None, None, None
    compiled, contradiction, form = _compiled_text(model, sql)
    return True, compiled, contradiction, form


def _register_over_changes_past(model):
    """Before a statement that has the extension compile a tree as it runs (``"sovra_query_<tree>"``): when
    the extension's count of the catalog's changes is past the one the package expects, someone registered
    into the catalog past the proxies (a raw cursor, another connection of the database), and the statement
    would compile against registrations not the model's. Every model of the database is then put out of
    step and this one registers its catalog again. Nothing is read while the count is not known (a
    registration of the package's since), or when it cannot be read (an aborted transaction: the statement
    itself reports that)."""
    catalog = catalog_generations_of(model)
    expected = catalog.changes_expected()
    if expected is None:
        return
    try:
        found = first_row(_extension_read(model, "SELECT sovra_catalog_changes()"))
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return
    if found is None or found[0] is None or int(found[0]) == expected:
        return
    hooks.invalidate_sync_epoch(catalog, cleared=True)
    hooks.sync_catalog(model)


def _extension_read(model, sql, params=None):
    """``sql`` (a read of the extension's own state) run on the model's connection, without the
    statement road's bookkeeping where the connection offers that."""
    run = getattr(getattr(model.con, "package_reads", None), "execute_extension_read", None)
    if run is None:
        return model.con.execute(sql) if params is None else model.con.execute(sql, params)
    return run(sql, params)


def _primitive_count_or_sum(projections):
    """(func, over list, arg) of a single count/sum over primitive variables, else None."""
    if len(projections) != 1:
        return None
    projection = projections[0]
    if type(projection).__name__ != "AggregateExpression":
        return None
    func = str(getattr(projection, "func", "") or "").lower()
    if func not in ("count", "sum"):
        return None
    over = list(getattr(projection, "_over", None) or [])
    arg = projection.arg
    arguments = over + ([arg] if arg is not None else [])
    if not arguments or any(type(a).__name__ != "PrimitiveReference" for a in arguments):
        return None
    return func, over, arg


def _recombination_statement(func, over, arg, uq, aggregate):
    """The outer count/sum over the set operation of the flattened members."""
    if getattr(aggregate, "_per", None) or getattr(aggregate, "_filters", None):
        raise NotImplementedError(
            f"{func}(...).per(...)/.where(...) over a union()/intersect()/except_() filter can't be "
            "recombined across the set operation -- the per-branch grouping or filter would be "
            "silently dropped. Put the condition into each member query's where(...), and list "
            f"grouping columns as leading arguments instead: {func}(group_var, value_var)."
        )
    arguments = over + ([arg] if arg is not None else [])
    names = [a.var_name for a in arguments]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise ValueError(
            f"{func}(...) over a union()/intersect()/except_() filter names the column(s) "
            f"{duplicates!r} more than once -- every argument becomes its own output column, so "
            "each variable may appear only once."
        )
    # Each flattened column is named after its variable explicitly: a
    # variable bound by an equality compiles to the column it stands for,
    # which would otherwise lend the result column its own name.
    named = [AliasedExpression(a, a.var_name) for a in arguments]
    for member in uq.queries:
        member.projections = named
    flat_sql = uq.to_sql()
    if func == "count":
        return joined("SELECT count(*) AS count_val FROM (", flat_sql, ") AS sub")
    value = quote_identifier(arg.var_name)
    if not over:
        return joined("SELECT sum(" + value + ") AS " + value + " FROM (", flat_sql, ") AS sub")
    over_columns = ", ".join(quote_identifier(a.var_name) for a in over)
    return joined("SELECT " + over_columns + ", sum(" + value + ") AS " + value + " FROM (", flat_sql,
                  ") AS sub GROUP BY " + over_columns)

