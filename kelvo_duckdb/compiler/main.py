"""The compile driver: from a query object to the SQL text that DuckDB runs.

The driver's collaborators (serializers, cloning, pre-passes, catalog sync,
plan cache, text rewrites) are reached through the hooks of
``kelvo_duckdb.hooks`` when a compile runs, never bound at load: loading this
module must not load the rest of the compiler.
"""

import importlib
import re
from kelvo_duckdb.duckdb_release import later_release_hint
from kelvo_duckdb.type_clashes import type_clash_hint, without_statement_text
from kelvo_duckdb.compiler.utils import _MISSING, _lookup, is_aggregate_or_window_shaped
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.generations import catalog_generations_of, data_generation
from kelvo_duckdb.compiled_graph_calls import note_compiled, tree_noted
import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.query as query_module
from kelvo_duckdb.statement_results import first_row, is_interrupt_error
from kelvo_duckdb.model_state import plan_cache_of
from kelvo_duckdb.model_sql import missing_column_told, missing_table, missing_table_told
from kelvo_duckdb.model_state import kept_of, plan_cache_of

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")

# The optional query attributes a compile learns, always handled in this order.
_CARRIED_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")


def _pass(module_name, func_name):
    """The compile pass ``func_name`` of ``module_name``, imported on first use.

    The passes live in modules of their own that ``import kelvo_duckdb.compiler.main``
    does not load.
    """
    return getattr(importlib.import_module(module_name), func_name)


def _is_union_query(obj):
    return any(k.__name__ == "UnionQuery" for k in type(obj).__mro__)


def _carries(obj, flag):
    """Whether a query object carries the optional attribute ``flag``."""
    own = getattr(obj, "__dict__", None)
    return isinstance(own, dict) and flag in own


def _model_of(query):
    queries = getattr(query, "queries", None)
    if queries:
        return queries[0].model
    return query.model


def _asserted_key_compile_count(model):
    """The connection's count of compiles that rested on an asserted foreign key, or None."""
    try:
        row = first_row(model.con.execute("SELECT sovra_asserted_key_compile_count()"))
        if row is None or row[0] is None:
            return None
        return int(row[0])
    except Exception as exc:
        # A stopped call stops here too (taken for a missing count, the compile went on).
        if is_interrupt_error(exc):
            raise
        return None


def _contains_aggregate_or_window(node):
    """True when an aggregate or window node stands anywhere in ``node``'s tree."""
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    for field in ("expr", "exprs", "arg", "args", "left", "right"):
        value = _lookup(node, field)
        if value is _MISSING:
            continue
        if field == "exprs":
            if any(_contains_aggregate_or_window(v) for v in value or ()):
                return True
        elif field == "args":
            for v in value or ():
                if isinstance(v, list):
                    if any(_contains_aggregate_or_window(item) for item in v):
                        return True
                elif _contains_aggregate_or_window(v):
                    return True
        elif _contains_aggregate_or_window(value):
            return True
    return False


def _strip_postprocess_only_columns(query):
    """Drop the synthetic sort and group projections that only host-side post-processing reads."""
    if _is_union_query(query):
        for member in query.queries:
            _strip_postprocess_only_columns(member)
        return
    kept = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            alias = projection.alias_name or ""
            if _POSTPROCESS_ONLY_ALIAS_RE.match(alias) and not _contains_aggregate_or_window(
                projection.expr
            ):
                continue
        kept.append(projection)
    query.projections = kept


def _plan_cache_key(query, serialize_query):
    """The plan-cache key of the caller's query (never shared by two different queries)."""
    model = _model_of(query)
    if model is not None and hasattr(model, "__dict__"):
        # Reused while nothing reachable from the query changed.
        return query_module.plan_key_memo(model, query).key
    return _pass("kelvo_duckdb.compiler.alias_canon", "canonical_plan_cache_key")(query, serialize_query)


def _prepared_copy(query, for_sql_text):
    """A copy of ``query`` through the pre-passes, as the compiler receives it on every road (the one
    ``to_df()`` compiles by too), with the catalog synced."""
    clone = hooks.prepare_query(query)
    if for_sql_text:
        _strip_postprocess_only_columns(clone)
    hooks.sync_catalog(_model_of(clone))
    return clone


def query_tree(query):
    """The tree text the compiler receives for ``query`` (as ``to_sql`` would compile it)."""
    _pass("kelvo_duckdb.compiler.traversal_canon", "canonicalize_traversal_vars")(query)
    return hooks.serialize_query(_prepared_copy(query, True))


def compile_query(query, for_sql_text=False):
    """Compile a ``Query`` or ``UnionQuery`` to post-processed SQL text.

    ``for_sql_text`` is true only for text handed to the user unexecuted
    (``Query.to_sql``): the synthetic sort and group columns are left out and
    the entry is cached under a key of its own.
    """
    caller = query
    model = _model_of(caller)
    cache = plan_cache_of(model)
    if cache is None:
        cache = kept_of(model).made("plan_cache", hooks.new_plan_cache)

    _pass("kelvo_duckdb.compiler.traversal_canon", "canonicalize_traversal_vars")(caller)

    schema_clean = model.state.in_step(catalog_generations_of(model).sync_epoch)
    if not schema_clean:
        cache.clear()

    key = _plan_cache_key(caller, hooks.serialize_query.resolve())
    if for_sql_text:
        key = ("for_sql_text", key)

    # After a restricted evaluation the compile reads the tables it wrote in place of the heads' (for
    # the query it serves alone): no kept text holds for it, and its own text is not kept.
    restricted = model.state.restricted
    if schema_clean and not restricted:
        entry = cache.get(key)
        if entry is not None and "compiled_sql" in entry and _text_stands(model, entry):
            for flag in _CARRIED_FLAGS:
                if flag in entry:
                    setattr(caller, flag, entry[flag])
            return note_compiled(entry["compiled_sql"], entry.get("graph_stamps"))

    count_before = _asserted_key_compile_count(model)

    clone = _prepared_copy(caller, for_sql_text)
    model = _model_of(clone)
    tree = hooks.serialize_query(clone)
    data = _data_generation(model)
    try:
        row = _compile_counted(model, tree)
    except Exception as exc:
        raise _in_user_terms(exc, caller) from None
    raw_sql = row[0] if row is not None else None
    if not isinstance(raw_sql, str) or not raw_sql:
        raise ValueError("C++ AST compilation failed")

    # A tree the serializer wrote a graph call into compiles to a text whose calls read their stamp: the
    # compile says where, beside whether it proved the query contradictory.
    graph_calls = tree_noted(tree)
    probe = first_row(model.con.execute(_LAST_COMPILE_GRAPH if graph_calls else _LAST_COMPILE))
    if probe is not None and probe[0] is True:
        caller.is_contradiction = True
    places = ()
    if graph_calls and probe is not None and probe[1]:
        places = tuple(int(place) for place in probe[1].split(","))

    count_after = _asserted_key_compile_count(model)
    known = count_before is not None and count_after is not None
    rested_on_asserted_key = known and count_before != count_after

    for flag in _CARRIED_FLAGS:
        if _carries(clone, flag):
            setattr(caller, flag, getattr(clone, flag))

    compiled_sql = note_compiled(raw_sql, places)

    if not known:
        cache.pop(key, None)
    elif not restricted:
        entry = cache.setdefault(key, {})
        entry["compiled_sql"] = compiled_sql
        if places:
            entry["graph_stamps"] = places
        else:
            entry.pop("graph_stamps", None)
        # A text that removed a join because every row had its match holds
        # while no statement could have changed a row.
        if rested_on_asserted_key:
            entry["compiled_at_data"] = data
        else:
            entry.pop("compiled_at_data", None)
        for flag in _CARRIED_FLAGS:
            if _carries(caller, flag):
                entry[flag] = getattr(caller, flag)
        cache[key] = entry
    return compiled_sql


# What the calling connection's last compile proved (whether the query is contradictory) and, for a tree of
# graph calls, where its text's calls read their stamp.
_LAST_COMPILE = "SELECT sovra_last_compile_was_contradiction()"
_LAST_COMPILE_GRAPH = "SELECT sovra_last_compile_was_contradiction(), sovra_last_compile_graph_stamps()"
# The compile, and beside it the count of the catalog's changes it compiled against.
_COMPILE_COUNTED = "SELECT sovra_compile_ast(?), sovra_catalog_changes()"


def _compile_counted(model, tree):
    """The row of the compile of ``tree`` (its text first), compiled against the catalog the model registered.

    The count of the catalog's changes comes with the text and is compared with the one the package expects
    (``CatalogGenerations.extension_changes``): when someone registered into the catalog past the proxies
    since (a raw cursor, another connection of the database), the text was compiled against registrations
    not the model's. Every model of the database is then put out of step, this one registers its catalog
    again, and the tree compiles against that. A compile refused while the count is another is taken the
    same way; one refused over the catalog as expected raises as it stands."""
    catalog = catalog_generations_of(model)
    expected = catalog.changes_expected()
    try:
        row = first_row(model.con.execute(_COMPILE_COUNTED, [tree]))
    except Exception as exc:
        if is_interrupt_error(exc) or expected is None or _catalog_changes(model) in (None, expected):
            raise
    else:
        count = None if row is None or len(row) < 2 else row[1]
        if count is None or expected is None or int(count) == expected:
            if count is not None:
                catalog.changes_found(expected, int(count))
            return row
    hooks.invalidate_sync_epoch(catalog, cleared=True)
    hooks.sync_catalog(model)
    row = first_row(model.con.execute(_COMPILE_COUNTED, [tree]))
    if row is not None and len(row) > 1 and row[1] is not None:
        # Registered afresh: the count found is the one the next compile expects.
        catalog.changes_found(None, int(row[1]))
    return row


def _catalog_changes(model):
    """The catalog's count of changes now, or None when it cannot be read (a failed statement aborted the
    caller's transaction, say)."""
    run = getattr(getattr(model.con, "package_reads", None), "execute_extension_read", None)
    try:
        found = first_row(run("SELECT sovra_catalog_changes()") if run is not None
                          else model.con.execute("SELECT sovra_catalog_changes()"))
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None
    return None if found is None or found[0] is None else int(found[0])


def _data_generation(model):
    return data_generation(model)


def _text_stands(model, entry):
    """True while a cached compiled text may run: it rests on no key check, or its rows stand."""
    data = entry.get("compiled_at_data")
    return data is None or data == _data_generation(model)


# Parts of a compile error that quote the syntax-tree text sent to the
# extension: meaningful to the compiler's authors, not to the query's.
_TREE_EXCERPT = re.compile(r"\n+LINE \d+:.*", re.S)
_SUGGESTION = re.compile(r"\n+Did you mean [^\n]*")
_TREE_NODE = re.compile(r"\s*\(node \[[^\]]*\] at offset \d+\)")


def _query_as_written(query, shown):
    """``shown``, the text of ``query``, with its references opened without a name and the set operations it
    reads (by their aliases, union_3[0]) as the user wrote them."""
    from kelvo_duckdb.written_forms import as_written, set_operations_in

    parts = list(getattr(query, "filters", None) or ()) + list(getattr(query, "projections", None) or ())
    unions = {}
    set_operations_in(parts, unions, set())
    for alias, union in unions.items():
        # An aggregate over one query reads its column 0 through a set operation of that query alone.
        place = r"\[0\]" if union.__dict__.get("_one_query_written") else ""
        shown = re.sub(r"(?<![\w.])" + re.escape(alias) + place + r"(?!\w)", lambda _m, u=union: u.written(True),
                       shown)
        parts += query_module.set_operation_parts(union)
    return as_written(shown, *parts)


def _in_user_terms(exc, query):
    """``exc`` retold without the syntax-tree text, naming the query as the user wrote it.

    The error keeps its type; the original stays reachable as ``compile_error``.
    """
    text = str(exc)
    told = _TREE_NODE.sub("", _TREE_EXCERPT.sub("", without_statement_text(text))).rstrip()
    hint = ""
    clash = type_clash_hint(told if type(exc).__name__ != "ConversionException" else "Conversion Error")
    if clash is not None:
        hint = "\n" + clash
    elif type(exc).__name__ == "CatalogException" and getattr(query, "model", None) is not None and (
            missing := missing_table(query.model, exc)) is not None:
        told = _SUGGESTION.sub("", told)
        hint = "\n" + missing_table_told(query.model, missing)
    elif type(exc).__name__ == "BinderException" and getattr(query, "model", None) is not None and (
            gone := missing_column_told(query.model, exc)) is not None:
        hint = "\n" + gone
    elif "is not registered" in told:
        hint = ("\nDeclare it on this model (model.Concept / model.Property / model.Relationship) before "
                "querying it, or build the graph over concepts and relationships of this model.")
    elif later_release_hint(told):
        hint = "\n" + later_release_hint(told)
    try:
        shown = repr(query)
    except Exception:
        shown = None
    # The compiler names the query's variables by their aliases: one opened without a name is shown as the
    # query shows it (Integer.ref(); two of one type told apart in the order the query writes them), in the
    # refusal's own words as in the query's text.
    if shown and shown.startswith("<Query ") and shown.endswith(">"):
        written, said = _query_as_written(query, shown[len("<Query "):-1] + "\0" + told + hint).split("\0", 1)
        message = said + "\nin the query: " + written
    else:
        message = _query_as_written(query, told + hint)
    try:
        retold = type(exc)(message)
    except Exception:
        retold = RuntimeError(message)
    retold.compile_error = exc
    return retold
