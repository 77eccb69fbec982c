"""Keeping the extension's semantic catalog a mirror of each model.

The catalog lives in the sovra extension, one per database, shared by every
model on that database. A model pushes its whole schema again (a full resync)
whenever its schema is dirty or the process-wide sync epoch moved since its
last complete resync; every clear of a catalog and every resync moves it.

This module holds the epoch, the resync body, the direct registration of
compiler-internal concepts, the retry of refused foreign keys, the resync
locks and the entry ``sync_catalog_to_cpp``.
"""

from __future__ import annotations

import contextlib
import threading
import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.relationship import (
    ForeignKey,
    JoinTable,
    Relationship,
    declares_own_identity,
    jt_mapping_string,
    resolve_bridge_qualification,
)
from kelvo_duckdb.catalog_batch import _BATCHABLE, CatalogBatch, registration_waits
from kelvo_duckdb.catalog_batch import statements_of as _statements_of
from kelvo_duckdb.data_version import run_claiming
from kelvo_duckdb.generations import catalog_generations_of, every_catalog, table_set_generation
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.bridge_keys import bridge_made_keyed
from kelvo_duckdb.model_state import database_key_of, extra_catalog_syncs, kept_of, plan_cache_of

__all__ = [
    "catalog_differences",
    "invalidate_sync_epoch",
    "sync_catalog_to_cpp",
    "register_cte_concept",
]

# ---------------------------------------------------------------------------
# Sync epoch
# ---------------------------------------------------------------------------


def _bump_sync_epoch(model=None) -> int:
    """Move the epoch of ``model``'s catalog (None: the process's) on by one and return the value this
    call created."""
    return catalog_generations_of(model).sync_epoch_moved()


def invalidate_sync_epoch(catalog=None, cleared=False) -> None:
    """Put every model whose database shares ``catalog`` (a database's catalog counters, ``generations.py``)
    out of step with it; None: every model of the process. ``cleared``: the catalog was cleared (perhaps
    through a connection that counts no registrations): no model's last registrations stand in it any more."""
    for each in every_catalog() if catalog is None else (catalog,):
        if cleared:
            each.registration_noted()
        # Nothing registered here: a clear's statement was noted as it ran (above, when it may not have
        # been), and the extension's count still tells the next compile whether anyone else registered.
        each.sync_epoch_moved(keeps_count=True)


def _model_in_step(model) -> bool:
    """True when the model's schema is clean and its last resync is current."""
    return model.state.in_step(catalog_generations_of(model).sync_epoch)


# ---------------------------------------------------------------------------
# Retry of refused foreign keys
# ---------------------------------------------------------------------------

_RETRYABLE_FK_ERROR = "does not reference"


def _kept(obj):
    """What ``obj`` keeps (``kept_of``); None for an object without attributes of its own."""
    return kept_of(obj) if hasattr(obj, "__dict__") else None


def _neutral_execute(con):
    """The connection's catalog-neutral execute, else its plain execute, else None."""
    if con is None:
        return None
    fn = getattr(con, "execute_catalog_neutral", None)
    if fn is None:
        fn = getattr(con, "execute", None)
    return fn


def _retry_recorded_fk_failures(model) -> None:
    """Ask again for foreign keys refused only because parent rows were missing."""
    own = _kept(model)
    if own is None:
        return None
    record = own.fk_registration_failures
    if not record:
        return None
    run = _neutral_execute(getattr(model, "con", None))
    if run is None:
        return None
    still_failing = []
    for entry in list(record):
        error = entry.get("error", "") or ""
        if _RETRYABLE_FK_ERROR not in error:
            still_failing.append(entry)
            continue
        params = tuple(entry["params"])
        try:
            run("SELECT sovra_register_fk(?, ?, ?, ?);", params).fetchall()
        except Exception as exc:
            still_failing.append({"params": entry["params"], "error": str(exc)})
    if still_failing:
        own.fk_registration_failures = still_failing
    else:
        del own.fk_registration_failures
    return None


# ---------------------------------------------------------------------------
# Full resync
# ---------------------------------------------------------------------------


def _get_all_properties(concept):
    merged = {}
    extends = getattr(concept, "extends", None)
    if extends:
        for parent in extends:
            merged.update(_get_all_properties(parent))
    merged.update(concept.properties)
    return merged


def _get_inherited_property_names(concept):
    names = set()
    for parent in getattr(concept, "extends", None) or []:
        names.update(parent.properties.keys())
        names.update(_get_inherited_property_names(parent))
    return names


def _key_columns_text(concept):
    identity = concept.get_identity_scheme()
    cols = []
    if identity:
        props = getattr(concept, "properties", None)
        for key in identity:
            if props is not None and key in props and props[key].column_name is not None:
                cols.append(props[key].column_name)
            else:
                cols.append(key)
    return ",".join(cols) if cols else "id"


def _parents_text(concept):
    extends = getattr(concept, "extends", None)
    if extends:
        return ",".join(parent._concept_name for parent in extends)
    return ""


def _relationship_classes():
    return ForeignKey, JoinTable, Relationship


def _bridge_mapping_text(model, concept, prop_name, prop, target_name, Relationship):
    if hasattr(prop, "bridge_for"):
        jt = prop.bridge_for(concept._concept_name)
    else:
        jt = prop.mapped_to
    resolved = resolve_bridge_qualification(
        model, jt, getattr(prop, "source_concept_name", concept._concept_name), target_name
    )
    if resolved is not jt:
        bridges = getattr(prop, "_concept_bridges", None)
        if bridges and concept._concept_name in bridges:
            bridges[concept._concept_name] = resolved
        if prop.mapped_to is jt:
            prop.mapped_to = resolved
        jt = resolved
    if isinstance(prop, Relationship):
        if getattr(prop, "value_type", None) is not None:
            value_col = prop.value_column_name or "value"
        else:
            value_col = None
    elif getattr(prop, "target_type", None) is not None:
        value_col = prop.column_name or prop_name
    else:
        value_col = None
    return jt_mapping_string(jt, value_col=value_col, keyed=bridge_made_keyed(model, jt))


def _queue_member(batch, model, concept, prop_name, prop, inherited_names):
    if (
        not prop.is_concept_to_concept
        and not getattr(prop, "is_primitive_valued", False)
        and prop_name in inherited_names
        and prop.column_name
        and not prop._column_exists(concept.table_name, prop.column_name)
    ):
        return
    name = concept._concept_name
    if hasattr(prop, "primitive_bridge_mapping"):
        bridge_mapping = prop.primitive_bridge_mapping(name)
        if bridge_mapping:
            batch.add("sovra_register_relationship", (name, prop_name, "", bridge_mapping))
            return
    if not prop.is_concept_to_concept:
        batch.add("sovra_register_property", (name, prop_name, prop.column_name))
        return
    ForeignKey, JoinTable, Relationship = _relationship_classes()
    if hasattr(prop, "target_concept_name"):
        target_name = prop.target_concept_name
    else:
        target_name = prop.target_concept._concept_name
    mapping = prop.mapped_to
    if isinstance(mapping, ForeignKey):
        if not isinstance(prop, Relationship):
            prefix = "FK:"
        elif getattr(prop, "fk_on_source", False):
            prefix = "FK:"
        elif name != target_name:
            prefix = "FKT:"
        else:
            prefix = "FK:"
        text = prefix + mapping.column_name
    elif isinstance(mapping, JoinTable):
        text = _bridge_mapping_text(model, concept, prop_name, prop, target_name, Relationship)
    else:
        text = "FK:" + str(prop.column_name)
    batch.add("sovra_register_relationship", (name, prop_name, target_name, text))
    rel_props = getattr(prop, "properties", None)
    if rel_props:
        for key in rel_props:
            batch.add("sovra_register_relationship_property", (prop_name, key))
    algebraic = getattr(prop, "_algebraic_properties", None)
    if algebraic:
        for entry in algebraic:
            batch.add("sovra_register_relationship_property", (prop_name, entry))


# Marks on a concept, forgotten with it.
_CONCEPT_MARKS = frozenset(("sovra_mark_concept_synthetic", "sovra_mark_concept_own_identity"))


def _queue_model(model, batch, had_errors=False):
    """Queue the registrations of every concept and member of ``model`` on ``batch``; (batch, whether
    one could not be queued: each such failure is printed)."""
    for concept in model.concepts:
        try:
            name = concept._concept_name
            batch.add(
                "sovra_register_concept",
                (name, concept.table_name, _key_columns_text(concept), _parents_text(concept)),
            )
            if getattr(concept, "_is_cte_backed", False):
                batch.add("sovra_mark_concept_synthetic", (name,))
            if declares_own_identity(concept):
                batch.add("sovra_mark_concept_own_identity", (name,))
            all_properties = _get_all_properties(concept)
            inherited_names = _get_inherited_property_names(concept)
            for prop_name, prop in all_properties.items():
                try:
                    _queue_member(batch, model, concept, prop_name, prop, inherited_names)
                except Exception as exc:
                    if is_interrupt_error(exc):
                        raise
                    had_errors = True
                    log.warning(
                        "WARNING: failed to register property " + str(prop_name)
                        + " on " + str(concept._concept_name) + ": " + str(exc)
                    )
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            had_errors = True
            log.warning(
                "WARNING: failed to register concept " + str(getattr(concept, "_concept_name", concept))
                + ": " + str(exc)
            )
    return batch, had_errors


# What the catalog of a model's database holds, while the model alone has registered into it: the rows of the
# batchable registrations ({(function, key): arguments}), the registration count and the epoch it holds them
# at. Kept only for a model on a private in-memory database it opened itself (its catalog starts empty and no
# other model can reach it unseen), and only while nothing but the model's own flushes registered anything,
# no catalog anywhere was cleared or resynced, and every registration was plain (concepts, properties,
# relationships and their properties: no foreign keys, which are checked against the rows, no marks, views,
# constraints or rules). A resync that finds the catalog holding exactly what it would register sends
# nothing; a resync that does send drops the record.
_KEY_LENGTHS = {fn: shape[1] for fn, shape in _BATCHABLE.items()}
_MIRRORED = frozenset(("sovra_register_concept", "sovra_register_property", "sovra_register_relationship",
                       "sovra_register_relationship_property"))


def catalog_starts_empty(model) -> None:
    """The model opened a private database: its catalog holds nothing yet."""
    own = _kept(model)
    if own is not None:
        catalog = catalog_generations_of(model)
        own.catalog_mirror = ({}, catalog.registrations, catalog.sync_epoch)


def _mirror_rows(mirror, calls):
    """``mirror``'s rows with ``calls`` registered on top; None when a call is not a plain registration."""
    rows = dict(mirror)
    for fn, row in calls:
        if fn not in _MIRRORED:
            return None
        rows[(fn, row[:_KEY_LENGTHS[fn]])] = row
    return rows


def note_own_flush(model, calls, registrations_before, refused) -> None:
    """The model's pending registrations ``calls`` went out through its own connection, with the
    registration count at ``registrations_before`` when the flush began; ``refused`` when any was.

    What the catalog is known to hold takes them in: the mirror of a private database's catalog, and the
    plan of the model's last complete resync (``catalog_registered``), when nothing but the flush's own
    statements registered since (a concept a narrowing made for one query, registered as it was declared,
    is then no registration of another's: the next resync sends only what differs from the plan)."""
    own = _kept(model)
    if own is None:
        return None
    catalog = catalog_generations_of(model)
    record = own.catalog_registered
    if record is not None and not refused:
        held, epoch, tables, registrations = record
        rows = _mirror_rows(_keyed_rows(held[1]), calls)
        if (rows is not None and registrations == registrations_before
                and catalog.registrations == registrations_before + _statements_of(calls)):
            ordered = tuple((fn, row) for fn in _BATCHABLE for (each, _key), row in rows.items() if each == fn)
            own.catalog_registered = ((held[0], ordered) + tuple(held[2:]), epoch, tables, catalog.registrations)
    mirror = own.catalog_mirror
    if mirror is None:
        return None
    rows, registrations, epoch = mirror
    rows = None if refused else _mirror_rows(rows, calls)
    if rows is None or registrations != registrations_before or epoch != catalog.sync_epoch:
        del own.catalog_mirror
        return None
    own.catalog_mirror = (rows, catalog.registrations, epoch)
    return None


def _mirror_holds(model, plan):
    """Whether the model's catalog holds exactly ``plan`` (see ``_catalog_mirror``)."""
    mirror = kept_of(model).catalog_mirror
    if plan is None or mirror is None:
        return False
    rows, registrations, epoch = mirror
    views, calls, constraints, rules = plan
    catalog = catalog_generations_of(model)
    if views or constraints or rules or registrations != catalog.registrations or epoch != catalog.sync_epoch:
        return False
    if registration_waits(model):
        return False
    return _mirror_rows({}, calls) == rows


def _registration_plan(model, batch):
    """Everything a resync registers, as comparable values: the views, the queued calls of ``batch``,
    the constraints and each rule's name and text. None when it cannot be stated (a rule whose text
    cannot be built, extra syncs of callers, foreign keys waiting for a retry). A foreign key refused for
    good (the parent column is not unique, say) is never asked again and does not count."""
    failures = kept_of(model).fk_registration_failures or ()
    if extra_catalog_syncs(model) or any(_RETRYABLE_FK_ERROR in (entry.get("error", "") or "") for entry in failures):
        return None
    rules = ()
    if getattr(model, "datalog_rules", None):
        held = len(model.concepts)
        rules = hooks.planned_rule_texts(model)
        if rules is None:
            return None
        if len(model.concepts) != held:
            # Building a rule's text made the concepts over the rows of the queries its heads total per keys,
            # registered straight into the catalog, which the resync may clear before ``batch`` goes: the batch
            # registers them as well (a call queued again replaces itself).
            _batch, had_errors = _queue_model(model, batch)
            if had_errors:
                return None
    views = tuple(model.views.items()) if hasattr(model, "views") else ()
    constraints = tuple(model.constraints.items()) if hasattr(model, "constraints") else ()
    return views, batch.calls(), constraints, tuple(rules)


def _registered_as_planned(model, plan):
    """Whether the extension's catalog holds exactly ``plan`` from the model's last complete resync: the
    model is in step (no declaration changed, no outside schema change, no other resync since), no table
    was created, altered or dropped, no registration statement ran since, and that resync registered
    the same plan."""
    record = kept_of(model).catalog_registered
    catalog = catalog_generations_of(model)
    if plan is None or record is None or not model.state.in_step(catalog.sync_epoch):
        return False
    return record == (plan, catalog.sync_epoch, table_set_generation(model), catalog.registrations)


def _keyed_rows(calls):
    """{(function, key): arguments} of queued registration ``calls``."""
    return {(fn, row[:_KEY_LENGTHS[fn]]): row for fn, row in calls}


# The function that forgets a registration of each plain kind, taking its key (see ``_forgotten``).
_FORGET = {
    "sovra_register_concept": "sovra_unregister_concept",
    "sovra_register_property": "sovra_unregister_property",
    "sovra_register_relationship": "sovra_unregister_relationship",
    "sovra_register_relationship_property": "sovra_unregister_relationship_property",
}


def _forgotten(held_rows, rows):
    """The registrations the catalog holds (``held_rows``) that ``rows`` no longer has, as (forgetting
    function, key) in the order they are forgotten (members before their concepts); None when one of them
    cannot be forgotten alone (a concept's synthetic mark whose concept stays)."""
    gone = [key for key in held_rows if key not in rows]
    concepts = {key[1] for key in gone if key[0] == "sovra_register_concept"}
    forgets = []
    for fn in reversed(tuple(_FORGET)):
        forgets.extend((_FORGET[fn], key[1]) for key in gone if key[0] == fn)
    for fn, key in gone:
        if fn not in _FORGET and not (fn in _CONCEPT_MARKS and key in concepts):
            return None
    return forgets


def _registration_delta(model, plan):
    """What takes the extension's catalog from the plan of the model's last complete resync, which it
    holds, to ``plan``: (a batch of the registrations that are new or changed, the names of the rules to
    send again, the registrations to forget as ``_forgotten`` gives them, the names of the rules to forget).
    None when that cannot be said: the resync then starts from a cleared catalog.

    The catalog holds the last plan while no registration statement ran since that resync (its own
    statements come before the count it kept, and so do the model's own flushes of plain registrations
    since, which ``note_own_flush`` adds to it; a clear, any model's resync and a registration inside a
    transaction rolled back since each count as one). The sync epoch may have moved meanwhile for what
    leaves the catalog as it is (a rollback, a table made or dropped): the plan is queued again from the
    model and the tables as they now stand."""
    record = kept_of(model).catalog_registered
    if plan is None or record is None or registration_waits(model):
        return None
    held, _epoch, _tables, registrations = record
    if registrations != catalog_generations_of(model).registrations:
        return None
    views, calls, constraints, rules = plan
    held_views, held_calls, held_constraints, held_rules = held
    if views != held_views or constraints != held_constraints:
        return None
    rows, held_rows = _keyed_rows(calls), _keyed_rows(held_calls)
    forgets = _forgotten(held_rows, rows)
    if forgets is None:
        return None
    names = [name for name, _text in rules]
    dropped = [name for name, _text in held_rules if name not in set(names)]
    kept_names = [name for name, _text in held_rules if name not in set(dropped)]
    if names[:len(kept_names)] != kept_names:
        # The rules in another order: the engine's program is registered again whole.
        return None
    batch = CatalogBatch()
    for (fn, _key), row in rows.items():
        if held_rows.get((fn, _key)) != row:
            batch.add(fn, row)
    held_texts = dict(held_rules)
    refused = set(kept_of(model).registration_errors or ())
    resend = {name for name, text in rules if held_texts.get(name) != text or name in refused}
    return batch, resend, forgets, dropped


def _forget(model, function, keys):
    """Forget the registrations ``keys`` (argument tuples of one length) with ``function`` (one of
    ``_FORGET``'s, or the rules' own), in one statement; whether they went."""
    if not keys:
        return True
    arity = len(keys[0])
    columns = ", ".join("a%d" % at for at in range(arity))
    row = "(" + ", ".join("?" * arity) + ")"
    sql = ("SELECT " + function + "(" + columns + ") FROM (VALUES " + ", ".join([row] * len(keys)) + ") AS t("
           + columns + ")")
    try:
        run_claiming(model.con, sql, [value for key in keys for value in key])
        return True
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        log.warning("WARNING: failed to forget " + function + str(list(keys)) + ": " + str(exc))
        return False


def _register_delta(model, plan, delta) -> bool:
    """Send ``delta`` (see ``_registration_delta``) on top of the catalog; whether every registration
    went in. The plans compiled against the catalog as it was are dropped, as a resync drops them.

    The rules the model dropped and those whose texts change are forgotten first, then the new and changed
    registrations go in and what the plan no longer has goes out, then the changed texts are registered:
    every rule the engine holds meanwhile names only what the catalog holds, and no rule is analysed
    against a text about to be replaced (a rule kept as it was finds again the analysis it had for the
    catalog's content, when that content comes back). A rule the engine refuses is forgotten, as a resync
    leaves it out."""
    batch, resend, forgets, dropped = delta
    plan_cache = plan_cache_of(model)
    if plan_cache is not None:
        plan_cache.clear()
    had_errors = False
    held = {name for name, _text in kept_of(model).catalog_registered[0][3]}
    names = [(name,) for name in list(dropped) + sorted(resend & held)]
    had_errors = not _forget(model, "sovra_unregister_datalog_rule", names)
    for fn, params, exc in batch.flush(model.con):
        had_errors = True
        log.warning("WARNING: failed to register " + fn + str(tuple(params)) + ": " + str(exc))
    for function in dict.fromkeys(function for function, _key in forgets):
        keys = [key for each, key in forgets if each == function]
        had_errors = not _forget(model, function, keys) or had_errors
    if resend:
        hooks.sync_rules(model, plan[3], resend)
    _retry_recorded_fk_failures(model)
    if batch.calls() or resend or forgets or dropped:
        # Another model's resync skipped because the catalog held its plan holds no more.
        epoch = _bump_sync_epoch(model)
    else:
        epoch = catalog_generations_of(model).sync_epoch
    if had_errors:
        del kept_of(model).catalog_registered
        return False
    model.state.catalog_sent(epoch)
    kept_of(model).catalog_registered = (plan, epoch, table_set_generation(model),
                                         catalog_generations_of(model).registrations)
    return True


def _sync_catalog_to_cpp_locked(model, force) -> None:
    """Clear the extension's catalog and register the whole model again.

    With ``force`` the resync runs even when the model is in step, unless
    the catalog holds what it would register (``_registered_as_planned``).
    The caller holds the model's statement lock and its database's resync
    lock. Failures of single registrations are printed and keep the model
    out of step; failures of the clear, the flush, the rule sync and the
    foreign-key retry propagate.
    """
    if not force and model.state.in_step(catalog_generations_of(model).sync_epoch):
        return None

    had_errors = False
    batch = None

    own = _kept(model)
    if force and own is not None and own.catalog_registered is not None and model.state.in_step(
            catalog_generations_of(model).sync_epoch):
        # The catalog may hold exactly what a resync would register: then nothing is cleared, and the plans
        # compiled since the last resync still rest on what the catalog holds. Otherwise the batch queued to
        # tell is the one the resync sends (queueing reads only the model and the database's tables, which
        # clearing the catalog and registering the views leave as they are).
        batch, had_errors = _queue_model(model, CatalogBatch())
        plan = None if had_errors else _registration_plan(model, batch)
        if _registered_as_planned(model, plan):
            return None
    if own is not None and own.catalog_mirror is not None:
        if batch is None:
            batch, had_errors = _queue_model(model, CatalogBatch())
            plan = None if had_errors else _registration_plan(model, batch)
        if _mirror_holds(model, plan):
            # The catalog holds what the resync would register, from the model's own registrations alone.
            plan_cache = plan_cache_of(model)
            if plan_cache is not None:
                plan_cache.clear()
            epoch = catalog_generations_of(model).sync_epoch
            model.state.catalog_sent(epoch)
            own.catalog_registered = (plan, epoch, table_set_generation(model),
                                      catalog_generations_of(model).registrations)
            return None
    if own is not None and own.catalog_registered is not None and own.catalog_mirror is None:
        # The catalog holds the last plan: only what moved since is registered. What the model's declarations
        # queued goes out first, as the next statement would send it (``note_own_flush`` adds it to the plan).
        flush = getattr(model.con, "flush_pending_registrations", None)
        if flush is not None and registration_waits(model):
            flush()
        if batch is None:
            batch, had_errors = _queue_model(model, CatalogBatch())
            plan = None if had_errors else _registration_plan(model, batch)
        delta = _registration_delta(model, plan)
        if delta is not None:
            _register_delta(model, plan, delta)
            return None
    if own is not None:
        del own.catalog_registered
        del own.catalog_mirror

    plan_cache = plan_cache_of(model)
    if plan_cache is not None:
        plan_cache.clear()

    internal = getattr(model.con, "internal_catalog_clear", None)
    with internal() if internal is not None else contextlib.nullcontext():
        run_claiming(model.con, "SELECT sovra_clear_catalog();")

    my_epoch = _bump_sync_epoch(model)

    if hasattr(model, "views"):
        for view_name, view_sql in model.views.items():
            try:
                run_claiming(model.con, "SELECT sovra_register_view(?, ?)", (view_name, view_sql))
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                had_errors = True
                log.warning("WARNING: failed to register view " + str(view_name) + ": " + str(exc))

    if batch is None:
        batch, had_errors = _queue_model(model, CatalogBatch(), had_errors)
        plan = None if had_errors else _registration_plan(model, batch)

    for fn, params, exc in batch.flush(model.con):
        had_errors = True
        log.warning("WARNING: failed to register " + fn + str(tuple(params)) + ": " + str(exc))

    for extra in list(extra_catalog_syncs(model)):
        try:
            extra()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            had_errors = True
            log.warning("WARNING: failed to re-run extra catalog sync: " + str(exc))

    if hasattr(model, "constraints"):
        for cname, csql in model.constraints.items():
            try:
                run_claiming(model.con, "SELECT sovra_register_constraint(?, ?)", (cname, csql))
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                had_errors = True
                log.warning("WARNING: failed to re-register constraint " + str(cname) + ": " + str(exc))

    if hasattr(model, "datalog_rules") and model.datalog_rules:
        hooks.sync_rules(model, plan[3] if plan is not None else None)

    _retry_recorded_fk_failures(model)

    if not had_errors:
        model.state.catalog_sent(my_epoch)
        if own is not None and plan is not None:
            own.catalog_registered = (plan, my_epoch, table_set_generation(model),
                                      catalog_generations_of(model).registrations)
    return None


# ---------------------------------------------------------------------------
# Compiler-internal concepts
# ---------------------------------------------------------------------------


def register_cte_concept(model, concept, properties) -> None:
    """Register a table-less concept and its columns directly, without a resync.

    The first refusal ends the registration silently; what was registered
    before it stays. A statement stopped by Ctrl-C is not a refusal: it stops
    the caller's call too.

    Each statement registers one entry and so moves the extension's count of
    the catalog's changes by one: when all went in, the count the next compile
    expects stays known (``own_registrations_counted``), so a registration
    sent past the proxies right after them is still found. What the model's
    declarations queued goes out first, counted by its own flush.
    """
    try:
        con = model.con
        flush = getattr(con, "flush_pending_registrations", None)
        if flush is not None:
            flush()
        catalog = catalog_generations_of(model)
        expected = catalog.changes_expected()
        name = concept._concept_name
        con.execute(
            "SELECT sovra_register_concept(?, ?, ?, ?);", (name, concept.table_name, "id", "")
        ).fetchall()
        con.execute("SELECT sovra_mark_concept_synthetic(?);", (name,)).fetchall()
        for prop_name, prop in properties.items():
            con.execute(
                "SELECT sovra_register_property(?, ?, ?);", (name, prop_name, prop.column_name)
            ).fetchall()
        catalog.own_registrations_counted(expected, 2 + len(properties))
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
    return None


# ---------------------------------------------------------------------------
# Resync locks and the entry
# ---------------------------------------------------------------------------

_CATALOG_RESYNC_LOCK = threading.RLock()
_DB_LOCKS = {}
_DB_LOCKS_GUARD = threading.Lock()


# The database key of a private in-memory database as it starts (every one lists the same databases), once
# the first such model of the process asked it.
_PRIVATE_DATABASE_KEY = []


def _opened_private_database(model) -> bool:
    """Whether the model opened a private in-memory database of its own."""
    return bool(getattr(model, "opened_private_database", False))


def _database_key(model) -> str:
    """The model's database key: its sorted (name, file) database list when it is first asked, cached. A
    model that opened a private in-memory database asks it first as it starts, when it lists what every
    such database lists: the answer the process's first one got."""
    cached = database_key_of(model)
    if cached is not None:
        return cached
    private = _opened_private_database(model)
    if private and _PRIVATE_DATABASE_KEY:
        key = _PRIVATE_DATABASE_KEY[0]
        try:
            kept_of(model).database_key = key
        except Exception:
            pass
        return key
    key = ""
    try:
        run = _neutral_execute(getattr(model, "con", None))
        if run is not None:
            rows = run("PRAGMA database_list").fetchall()
            key = str(tuple(sorted((row[1], row[2]) for row in rows)))
    except Exception:
        key = ""
    if private and key:
        _PRIVATE_DATABASE_KEY[:] = [key]
    try:
        kept_of(model).database_key = key
    except Exception:
        pass
    return key


def _catalog_lock(model):
    """The re-entrant resync lock shared by every model on the same database."""
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = threading.RLock()
            _DB_LOCKS[key] = lock
        return lock


def _connection_lock(model):
    """The model connection's statement lock, or a no-op context without one."""
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return contextlib.nullcontext()
    return statement_lock()


# The models each thread is resyncing now.
_RESYNCING = threading.local()


def sync_catalog_to_cpp(model, force=False) -> None:
    """Resync the model's catalog when it is out of step (always with ``force``).

    A resync asked while the same thread resyncs the model (the compile of a query that a rule's body
    embeds, made for the rule's text) is not made: the outer one registers everything, and a resync in
    the middle of it would clear the catalog halfway and begin again, without end."""
    with _connection_lock(model):
        with _catalog_lock(model):
            active = getattr(_RESYNCING, "models", None)
            if active is None:
                active = _RESYNCING.models = set()
            if not force and id(model) in active:
                return None
            outer = id(model) not in active
            active.add(id(model))
            try:
                _sync_catalog_to_cpp_locked(model, force)
            finally:
                if outer:
                    active.discard(id(model))
    return None


# ---------------------------------------------------------------------------
# The catalog against the model
# ---------------------------------------------------------------------------


def _listed_rows(listing):
    """The registrations ``sovra_debug_catalog()``'s listing holds, as {(function, key): arguments}."""
    calls = []
    for name, info in listing.get("concepts", {}).items():
        calls.append(("sovra_register_concept", (name, info["table"], ",".join(info["key_columns"]),
                                                 ",".join(info["parents"]))))
    for info in listing.get("properties", ()):
        calls.append(("sovra_register_property", (info["concept"], info["member"], info["column"])))
    for info in listing.get("relationships", ()):
        calls.append(("sovra_register_relationship", (info["source"], info["member"], info["target"],
                                                      info["mapping"])))
    calls.extend(("sovra_mark_concept_own_identity", (name,)) for name in listing.get("own_identity_marks", ()))
    return _keyed_rows(calls)


def catalog_differences(model):
    """What the extension's catalog and ``model`` disagree on: the concepts, properties and relationships
    (with their tables, key columns, parents, columns and mappings), the subtypes marked as keeping an
    identity of their own, and the views and constraints the model
    registers, against what ``sovra_debug_catalog()`` lists. One line per entry that differs, sorted; empty
    when the catalog holds exactly what the model holds. The catalog is read as it stands: registrations
    waiting on the model's pending batch are not sent first."""
    import json

    batch, _had_errors = _queue_model(model, CatalogBatch())
    wanted = {key: row for key, row in _keyed_rows(batch.calls()).items() if key[0] in _LISTED}
    run = _neutral_execute(model.con)
    listing = json.loads(run("SELECT sovra_debug_catalog()").fetchall()[0][0])
    held = _listed_rows(listing)
    lines = []
    for key in sorted(set(wanted) | set(held), key=repr):
        if wanted.get(key) != held.get(key):
            lines.append("%s %r: the model registers %r, the catalog holds %r"
                         % (key[0], key[1], wanted.get(key), held.get(key)))
    for kind, entries in (("view", getattr(model, "views", {})), ("constraint", getattr(model, "constraints", {}))):
        listed = listing.get(kind + "s", {})
        for name in sorted(set(entries) | set(listed)):
            if entries.get(name) != listed.get(name):
                lines.append("%s %r: the model registers %r, the catalog holds %r"
                             % (kind, name, entries.get(name), listed.get(name)))
    return lines


_LISTED = frozenset(("sovra_register_concept", "sovra_register_property", "sovra_register_relationship",
                     "sovra_mark_concept_own_identity"))
