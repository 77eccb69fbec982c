"""Undo of a declaration whose storage is refused.

A property or relationship declaration binds itself to its concept and then
makes its storage: columns, bridge tables, the claim of an auto-named bridge,
catalog registrations queued on the model.  When the storage step refuses, the
declaration leaves the model as if it had never been made:

* ``storage_undone_on_failure`` drops the columns and tables the step made,
  gives back the bridge names it claimed and withdraws the registrations it
  queued that have not gone out yet;
* ``binding_undone_on_failure`` wraps it and also puts back the members and
  attributes of the concept and its subtypes under the names bound, and the
  declaration's own fields;
* ``concept_undone_on_failure`` does the same for a concept declaration: the
  concept leaves the model's registry, its table goes when it made it, and
  the members whose storage it ran for the concept get their fields back.

A bridge whose rows a synchronisation moves to a table of a new name keeps
its old table until the outermost synchronisation running has gone through,
so a refusal after the move still finds the rows where they were.  A column
the storage needs and the table cannot take refuses the declaration
(``column_added``).

The refusal itself always propagates.
"""

from __future__ import annotations

import contextlib
import threading

from .catalog_batch import queued_withdrawn_on_failure
from .column_cache import _runner, column_exists, declaring, get_columns, invalidate
from .sql_text import quote_identifier
from .statement_results import is_interrupt_error
from .table_rebuild import add_column, drop_column
from kelvo_duckdb.model_state import concepts_by_name, forget_concept, kept_of

__all__ = [
    "storage_undone_on_failure",
    "binding_undone_on_failure",
    "concept_undone_on_failure",
    "made",
    "member_added",
    "claim_changed",
    "dropped_when_done",
    "synchronising",
    "column_added",
    "table_exists",
]

# The storage made by the synchronisations running now on this thread, innermost last: (table, column or
# None) each, (_CLAIM, (model, bridge name, its earlier owner)) for a changed claim of an auto-named bridge,
# (_MEMBER, (concept, name, declaration)) for a member a concept gained, and (_DROP, (model, table)) for a
# table to drop once the outermost synchronisation has gone through.
_THREAD = threading.local()


def _made_now():
    scopes = getattr(_THREAD, "made", None)
    if scopes is None:
        scopes = _THREAD.made = []
    return scopes


_ABSENT = object()


def made(table, column=None):
    """Record a column (or, without ``column``, a table) that the running synchronisation created."""
    scopes = _made_now()
    if scopes:
        scopes[-1].append((table, column))


def member_added(concept, name, declaration):
    """Record that the running synchronisation made ``declaration`` the member ``name`` of ``concept``."""
    scopes = _made_now()
    if scopes:
        scopes[-1].append((_MEMBER, (concept, name, declaration)))


def synchronising():
    """Whether a storage synchronisation that undoes itself on failure is running on this thread."""
    return bool(_made_now())


def dropped_when_done(model, table):
    """Drop ``table`` once the outermost synchronisation running has gone through (and not at all when
    it is refused); False when none is running, and the caller drops it now."""
    scopes = _made_now()
    if not scopes:
        return False
    scopes[-1].append((_DROP, (model, table)))
    return True


def column_added(model, call, table, column, sql_type, instead, default_sql=None):
    """ADD COLUMN ``column`` ``sql_type`` [DEFAULT ``default_sql``] to ``table`` for the declaration ``call``.

    A column the table cannot take (a view, a name the database refuses) refuses the declaration with a
    ``ValueError`` that names the call, the table's columns and ``instead``, what to write instead; a
    column another writer added meanwhile is taken as it stands. A model without a database (a
    declaration-only stand-in) stores nothing."""
    if getattr(model, "con", None) is None:
        return None
    try:
        add_column(model.con, table, column, sql_type, default_sql=default_sql)
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        invalidate(model, table)
        if column_exists(model, table, column):
            return None
        columns = get_columns(model, table) or ()
        has = " (it has " + ", ".join(str(c) for c in columns) + ")" if columns else ""
        raise ValueError(
            call + ": the column " + repr(str(column)) + " is not on " + repr(str(table)) + has
            + ", and it cannot be added there: " + _first_line(exc) + ". " + instead
        ) from exc
    made(table, column)
    return None


def _first_line(exc):
    lines = str(exc).strip().splitlines()
    return lines[0].rstrip(".") if lines else type(exc).__name__


def table_exists(model, table):
    """Whether ``table`` exists in the model's current schema (a catalog read that flushes nothing)."""
    run = _runner(model)
    if run is None:
        return False
    found = run(
        "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) "
        "AND database_name = current_database() AND schema_name = current_schema()", [str(table)])
    return bool(found and found[0][0])


def claim_changed(model, key, owner):
    """Record that the running synchronisation changed the claim of the auto-named bridge ``key``;
    ``owner`` is the relationship that held it before, or None."""
    scopes = _made_now()
    if scopes:
        scopes[-1].append((_CLAIM, (model, key, owner)))


_CLAIM = object()
_MEMBER = object()
_DROP = object()


def _give_back_claim(model, key, owner):
    registry = kept_of(model).primitive_bridge_names
    if registry is None:
        return
    if owner is None:
        registry.pop(key, None)
    else:
        registry[key] = owner
    state = getattr(model, "__dict__", {}).get("state")
    if state is not None:
        state.declared()


@contextlib.contextmanager
def storage_undone_on_failure(model):
    """Undo what a storage synchronisation made when it fails: the columns and bridge tables it created
    and the bridge names it claimed or released, in reverse order, and the registrations it queued; the failure propagates."""
    scopes = _made_now()
    done = []
    scopes.append(done)
    try:
        with declaring(model), queued_withdrawn_on_failure():
            yield
    except BaseException:
        if model is not None:
            _drop(model, done)
        done.clear()
        raise
    else:
        if scopes[0] is done:
            _drop_moved(done)
    finally:
        scopes.pop()
        if scopes:
            scopes[-1].extend(done)


def _drop_moved(done):
    """The outermost synchronisation went through: drop the tables whose rows it moved elsewhere."""
    for entry in done:
        if entry[0] is not _DROP:
            continue
        model, table = entry[1]
        try:
            model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(table) + ";")
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            # The rows are in the new table already; the old one stays, unused.
        invalidate(model, table)
    done.clear()


def _drop(model, done):
    for table, column in reversed(done):
        if table is _CLAIM:
            _give_back_claim(*column)
            continue
        if table is _DROP:
            continue  # the moved rows are still in their old table
        if table is _MEMBER:
            owner, name, declaration = column
            if (getattr(owner, "properties", None) or {}).get(name) is declaration:
                del owner.properties[name]
                if getattr(vars(owner).get(name), "prop_obj", None) is declaration:
                    del vars(owner)[name]
            continue
        columns = [column] if column is not None else list(get_columns(model, table) or ())
        try:
            if column is None:
                model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(table))
            else:
                drop_column(model.con, table, column)
        except Exception:
            invalidate(model, table)
            continue  # what cannot be dropped stays, as an unused column or table
        invalidate(model, table)
        _forget_foreign_keys(model, table, columns)


def _forget_foreign_keys(model, table, columns):
    """Withdraw the extension's foreign keys of the dropped ``columns`` of ``table``: a statement the
    synchronisation ran before it was refused may have issued their registrations already."""
    if not columns:
        return
    try:
        model.con.execute(
            "SELECT sovra_unregister_fk(?, c) FROM unnest(?::VARCHAR[]) AS t(c)", [str(table), [str(c) for c in columns]]
        ).fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        # Without the extension there is nothing to withdraw.


@contextlib.contextmanager
def binding_undone_on_failure(declaration, source, names, bound_before=True):
    """Put back what binding ``declaration`` under ``names`` changed when the binding fails: the members and
    attributes of those names on ``source``, the members the subtypes gained, the declaration's own fields,
    and the storage made; the failure propagates. ``bound_before`` false says the declaration is a member
    of no concept yet, which spares looking for the subtypes that held it."""
    names = [name for name in names if name]
    members = getattr(source, "properties", None)
    attributes = getattr(source, "__dict__", None)
    kept = [(
        name,
        _ABSENT if members is None else members.get(name, _ABSENT),
        _ABSENT if attributes is None else attributes.get(name, _ABSENT),
    ) for name in names]
    held = {(id(owner), name) for name in names for owner in _owners_of(declaration, name)} if bound_before else set()
    fields = _fields_of(declaration)
    try:
        with storage_undone_on_failure(getattr(declaration, "model", None)):
            yield
    except BaseException:
        for name in names:
            for owner in _owners_of(declaration, name):
                if owner is not source and (id(owner), name) not in held:
                    owner.properties.pop(name, None)
                    if getattr(vars(owner).get(name), "prop_obj", None) is declaration:
                        vars(owner).pop(name, None)
        for name, member, attribute in kept:
            if members is not None:
                if member is _ABSENT:
                    members.pop(name, None)
                else:
                    members[name] = member
            if attributes is not None:
                if attribute is _ABSENT:
                    attributes.pop(name, None)
                else:
                    attributes[name] = attribute
        _put_back(declaration, fields)
        raise


@contextlib.contextmanager
def concept_undone_on_failure(concept, members):
    """Put back what declaring ``concept`` changed when the declaration fails after the concept was
    registered: the registry entry, the storage made (its own table among it), the members other concepts
    gained, and the fields of ``members``, the declarations whose storage ran for it; the failure
    propagates."""
    model = concept.model
    kept = [(member, _fields_of(member)) for member in {id(m): m for m in members}.values()]
    try:
        with storage_undone_on_failure(model):
            yield
    except BaseException:
        forget_concept(model, concept._concept_name, concept)
        for member, fields in kept:
            _put_back(member, fields)
        state = getattr(model, "__dict__", {}).get("state")
        if state is not None:
            state.schema_changed()
        raise


def _fields_of(declaration):
    # The bridge records are filled in place: their copies are what is put back.
    return {k: (dict(v) if type(v) is dict else v) for k, v in vars(declaration).items()}


def _put_back(declaration, fields):
    vars(declaration).clear()
    vars(declaration).update(fields)


def _owners_of(declaration, name):
    """The concepts of the declaration's model whose member ``name`` is ``declaration``."""
    model = getattr(declaration, "model", None)
    concepts = (concepts_by_name(model) if model is not None else None) or {}
    return [c for c in concepts.values() if (getattr(c, "properties", None) or {}).get(name) is declaration]
