"""Storage of relationships: bridge tables, value bridges, flag and key columns.

``sync_relationship_schema`` gives one relationship its storage for one
concept at its source end and queues the relationship's catalog
registrations:

* a relationship to primitive values gets a value bridge per concept
  (``rel_<table>_<name>``, source key and value column), registered "JV:";
* a unary relationship gets a flag column on the concept's table and on
  every existing subtype's table;
* a concept-to-concept relationship mapped to a ``ForeignKey`` gets a key
  column on the source or the target table ("FK:" / "FKT:");
* any other concept-to-concept relationship gets a bridge table, the
  caller's ``JoinTable`` or the auto-named ``rel_<owner>_<name>_<target>``,
  registered "JT:".

Every auto-named bridge table of a model is claimed by exactly one
relationship object in the model's claim registry, compared
case-insensitively as DuckDB compares identifiers, so two relationships never
share a table.  Rows that move to a renamed bridge are copied by explicit
column names inside one transaction.
"""

from __future__ import annotations

import contextlib
import warnings

from .catalog_batch import queue
from .sql_text import quote_identifier, validate_sql_type_name
from .storage_undo import (
    claim_changed,
    column_added,
    dropped_when_done,
    made,
    member_added,
    synchronising,
    table_exists,
)
from .property import ForeignKey, _readable_reading
from kelvo_duckdb.statement_results import begin_own, first_row, roll_back_through_interrupts
from kelvo_duckdb.bridge_keys import bridge_made_keyed, note_bridge_made_keyed
from kelvo_duckdb.model_state import concepts_by_name, kept_of

__all__ = [
    "sync_relationship_schema",
    "sync_primitive_bridge",
    "propagate_to_descendants",
    "claim_auto_named_bridge",
    "auto_named_bridge_claims",
]

_VALUE_CLAIM_ADVICE = (
    "Two relationships over the same concept with the same value-role name cannot share one "
    "table -- that is how one silently overwrote the other. Give at least one an explicit "
    "mapped_to=JoinTable(table_name, 'source_id', value_column)."
)

_CONCEPT_CLAIM_ADVICE = (
    "Two relationships cannot share one bridge table -- their rows would mix and each would "
    "read the other's pairs. Give at least one an explicit "
    "mapped_to=JoinTable(table_name, 'source_id', 'target_id')."
)


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


def _join_table_class():
    # recursion inside the language core
    from .relationship import JoinTable

    return JoinTable


def _identity_sql_type(concept):
    # recursion inside the language core
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _pk_column(concept):
    # recursion inside the language core
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _context(table, column):
    return str(table) + "." + str(column)


def _sql_type_of(target_type, default):
    sql_type = getattr(target_type, "sql_type", None) if target_type is not None else None
    return sql_type if sql_type else default


def _value_column(rel):
    """The value column of a valued concept-to-concept bridge, or None."""
    if getattr(rel, "value_type", None) is None:
        return None
    return getattr(rel, "value_column_name", None) or "value"


def _quiet_queue(model, fn, params):
    try:
        queue(model, fn, params)
    except Exception:
        pass


@contextlib.contextmanager
def _statement_lock(con):
    """Hold the proxy's statement lock, when the connection has one."""
    getter = getattr(type(con), "statement_lock", None)
    lock = getter(con) if getter is not None else None
    if lock is None:
        yield
        return
    with lock:
        yield


@contextlib.contextmanager
def _transaction(con):
    """One transaction around the block, under the statement lock.

    When the connection is already inside a caller's transaction the block
    joins it instead.
    """
    with _statement_lock(con):
        in_open_transaction = getattr(con, "in_open_transaction", None)
        if in_open_transaction is not None and in_open_transaction():
            own = False
        else:
            try:
                own = begin_own(con)
            except Exception:
                own = False
        try:
            yield
        except BaseException:
            if own:
                roll_back_through_interrupts(con)
            raise
        if own:
            con.execute("COMMIT;")


# ---------------------------------------------------------------------------
# Claim registry of auto-named bridge tables
# ---------------------------------------------------------------------------


def auto_named_bridge_claims(model):
    """The model's registry: lower-cased auto-named table name -> owning relationship."""
    registry = kept_of(model).primitive_bridge_names
    if registry is None:
        registry = {}
        kept_of(model).primitive_bridge_names = registry
    return registry


def claim_auto_named_bridge(rel, table_name, concept_name, advice=_VALUE_CLAIM_ADVICE):
    """Record ``rel`` as the owner of an auto-named bridge table.

    Raises
    ------
    ValueError
        When another relationship object already claims the table, under any
        letter case.
    """
    registry = auto_named_bridge_claims(rel.model)
    key = str(table_name).lower()
    owner = registry.get(key)
    if owner is not None and owner is not rel:
        raise ValueError(
            "Relationship " + repr(str(rel.name)) + " on " + repr(str(concept_name))
            + " would reuse the auto-named bridge table " + repr(str(table_name))
            + ", which another relationship already claims. " + advice
        )
    if owner is not rel:
        registry[key] = rel
        claim_changed(rel.model, key, owner)
        _claims_moved(rel.model)


def _release_claim(rel, table_name):
    registry = kept_of(rel.model).primitive_bridge_names
    if not registry:
        return
    key = str(table_name).lower()
    if registry.get(key) is rel:
        del registry[key]
        claim_changed(rel.model, key, rel)
        _claims_moved(rel.model)


def _claims_moved(model):
    """A bridge table's claim came or went: the tables the rules read are worked out again."""
    state = getattr(model, "__dict__", {}).get("state")
    if state is not None:
        state.declared()


# ---------------------------------------------------------------------------
# Moving rows between bridge tables
# ---------------------------------------------------------------------------


def _move_rows(model, new_table, old_table, columns, drop_old):
    """Copy the rows of ``old_table`` into ``new_table``.

    ``columns`` lists (new column, SQL expression over the old row ``o``)
    pairs.  The copy, the check that every old row arrived and (with
    ``drop_old``) the drop of the old table run in one transaction; within a
    declaration the drop waits until the declaration has gone through.
    Returns True when every old row arrived; otherwise the old table is kept
    and a warning says so.
    """
    con = model.con
    q_new, q_old = quote_identifier(new_table), quote_identifier(old_table)
    targets = ", ".join(quote_identifier(name) for name, _ in columns)
    sources = ", ".join(expr for _, expr in columns)
    match = " AND ".join(
        "n." + quote_identifier(name) + " IS NOT DISTINCT FROM " + expr for name, expr in columns
    )
    missing = None
    # Within a declaration the old table goes only once the declaration has gone through: a refusal after
    # the move leaves the rows where they were.
    later = drop_old and synchronising()
    if later:
        drop_old = False
    try:
        with _transaction(con):
            con.execute(
                "INSERT OR IGNORE INTO " + q_new + " (" + targets + ") SELECT " + sources
                + " FROM " + q_old + " AS o;"
            )
            missing = first_row(con.execute(
                "SELECT count(*) FROM " + q_old + " AS o WHERE NOT EXISTS (SELECT 1 FROM "
                + q_new + " AS n WHERE " + match + ");"
            ))[0]
            if missing == 0 and drop_old:
                con.execute("DROP TABLE IF EXISTS " + q_old + ";")
    except Exception as exc:
        warnings.warn(
            "sovra: the rows of the bridge table " + repr(str(old_table)) + " could not be copied "
            "into " + repr(str(new_table)) + " (" + type(exc).__name__ + ": " + str(exc) + "); the "
            "old table is kept with its rows.",
            UserWarning,
            stacklevel=3,
        )
        return False
    if missing:
        warnings.warn(
            "sovra: " + str(missing) + " row(s) of the bridge table " + repr(str(old_table))
            + " did not arrive in " + repr(str(new_table)) + " (their keys already hold other "
            "values there); the old table is kept with its rows.",
            UserWarning,
            stacklevel=3,
        )
        return False
    if later:
        dropped_when_done(model, old_table)
    return True


# ---------------------------------------------------------------------------
# Propagation to subtypes
# ---------------------------------------------------------------------------


def propagate_to_descendants(rel, source_concept):
    """Register the relationship on every existing subtype lacking a member of its name."""
    # recursion inside the language core
    from .expression import PropertyReference
    # recursion inside the language core
    from .relationship import concept_descendants

    name = rel.name
    if not name or getattr(rel, "_propagating", False):
        return None
    rel._propagating = True
    try:
        for descendant in concept_descendants(source_concept):
            if name in descendant.properties:
                continue
            descendant.properties[name] = rel
            setattr(descendant, name, PropertyReference(descendant, name, rel))
            member_added(descendant, name, rel)
    finally:
        rel._propagating = False
    return None


# ---------------------------------------------------------------------------
# Value bridges
# ---------------------------------------------------------------------------


def sync_primitive_bridge(rel, source_concept):
    """Create (or move to) the value bridge of one concept and queue its "JV:" text."""
    # recursion inside the language core
    from .relationship import build_bridge_index_columns

    JoinTable = _join_table_class()
    value_col = rel.name
    if not value_col:
        return None
    model = rel.model
    concept_name = source_concept._concept_name
    source_key = "source_id"

    mapping = rel.mapped_to
    if getattr(rel, "_custom_mapping", False) and isinstance(mapping, JoinTable):
        table = mapping.table_name
        source_key = mapping.source_key or "source_id"
        value_col = mapping.target_key or rel.name
    else:
        table = "rel_" + str(source_concept.table_name).lower() + "_" + str(rel.name).lower()
        claim_auto_named_bridge(rel, table, concept_name)

    value_type = _sql_type_of(getattr(rel, "target_type", None), "VARCHAR")

    keys = list(getattr(source_concept, "identify_by", None) or {})
    if len(keys) > 1:
        raise ValueError(
            "Relationship " + repr(str(rel.name)) + " on " + repr(str(concept_name)) + " is a "
            "relationship to a primitive, which is stored in a bridge table keyed by a single "
            "source column -- but " + repr(str(concept_name)) + " has a composite primary key "
            + repr(tuple(str(k) for k in keys)) + ". Collapsing it to its first column would let "
            "two different entities share one key and read back each other's values. Give the "
            "concept a single-column identity, or model this as a concept-to-concept relationship."
        )

    source_type = _identity_sql_type(source_concept)
    validate_sql_type_name(source_type, context=_context(table, source_key))
    validate_sql_type_name(value_type, context=_context(table, value_col))
    q_table, q_source, q_value = (
        quote_identifier(table), quote_identifier(source_key), quote_identifier(value_col)
    )

    bridges = getattr(rel, "_primitive_bridges", None)
    if bridges is None:
        bridges = {}
        rel._primitive_bridges = bridges
    previous = bridges.get(concept_name)
    old_table = getattr(previous, "table_name", None) if previous is not None else None
    # DuckDB identifiers ignore case: a name that differs only in case is the
    # same table, which must never be copied into itself and dropped.
    move_from = old_table if old_table and str(old_table).lower() != table.lower() else None

    index_cols = build_bridge_index_columns(rel, table, None, reserved=(source_key, value_col))
    index_ddl = "".join(quote_identifier(n) + " " + t + ", " for n, t in index_cols)
    if index_cols:
        key_list = q_source + "".join(", " + quote_identifier(n) for n, _ in index_cols)
    else:
        key_list = q_source + ", " + q_value
    existed = table_exists(model, table)
    model.con.execute(
        "CREATE TABLE IF NOT EXISTS " + q_table + " (" + q_source + " " + source_type + ", "
        + index_ddl + q_value + " " + value_type + ", PRIMARY KEY (" + key_list + "));"
    )
    if not existed:
        made(table)

    if move_from is not None:
        old_index = list(getattr(previous, "index_keys", None) or [])
        if len(old_index) == len(index_cols) and previous.source_key and previous.target_key:
            columns = [(source_key, "o." + quote_identifier(previous.source_key))]
            columns += [(n, "o." + quote_identifier(o)) for (n, _), o in zip(index_cols, old_index)]
            columns.append((value_col, "o." + quote_identifier(previous.target_key)))
            if _move_rows(model, table, move_from, columns, drop_old=True):
                _release_claim(rel, move_from)
        else:
            warnings.warn(
                "sovra: the value bridge " + repr(str(move_from)) + " of " + repr(str(rel.name))
                + " has a different column layout than " + repr(str(table)) + "; its rows were "
                "not moved and the old table is kept.",
                UserWarning,
                stacklevel=3,
            )

    record = JoinTable(table, source_key, value_col, index_keys=[n for n, _ in index_cols])
    bridges[concept_name] = record
    if concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = record

    try:
        text = rel.primitive_bridge_mapping(concept_name)
        if text:
            queue(model, "sovra_register_relationship", (concept_name, rel.name, "", text))
    except Exception:
        pass
    return None


# ---------------------------------------------------------------------------
# Flag and foreign-key columns
# ---------------------------------------------------------------------------


def _sync_flag_columns(rel, source_concept):
    # recursion inside the language core
    from .relationship import concept_descendants

    model = rel.model
    column = rel.name or "unary_flag"
    sql_type = _sql_type_of(getattr(rel, "target_type", None), "BOOLEAN")
    default = "false" if sql_type == "BOOLEAN" else "NULL"
    concepts = [source_concept] + concept_descendants(source_concept)
    for concept in concepts:
        table = concept.table_name
        _refuse_generated_key_flag(rel, source_concept, concept, column)
        if rel._column_exists(table, column):
            continue
        validate_sql_type_name(sql_type, context=_context(table, column))
        q_table, q_column = quote_identifier(table), quote_identifier(column)
        call, instead = _flag_refusal(rel, source_concept, concept, column)
        column_added(model, call, table, column, sql_type, instead, default_sql=default)
        model.con.execute("UPDATE " + q_table + " SET " + q_column + " = " + default + ";")
    propagate_to_descendants(rel, source_concept)
    if rel.name:
        for concept in concepts:
            _quiet_queue(model, "sovra_register_property", (concept._concept_name, rel.name, column))


def _refuse_generated_key_flag(rel, source_concept, concept, column):
    """Refuse a flag column that is ``concept``'s generated key column (``refuse_generated_key_column``)."""
    # recursion inside the language core
    from .property_schema import _concept_call, refuse_generated_key_column

    rel_call = "m.Relationship(" + repr(_readable_reading(rel.fstring)) + ")"
    other = str(rel.source_concept_name).lower() + "_" + str(column).lower()
    name = str(concept._concept_name)
    if concept is source_concept and name == str(rel.source_concept_name):
        call, instead = rel_call, "Give it a name of its own, e.g. short_name=" + repr(other) + "."
    elif concept is source_concept:
        call, instead = _concept_call(concept), (
            "It inherits " + rel_call + ", stored as a column of the tables of " + str(rel.source_concept_name)
            + " and its subtypes: give it a name of its own there, e.g. short_name=" + repr(other) + ".")
    else:
        call, instead = rel_call, (
            name + ", a subtype of " + str(rel.source_concept_name) + ", inherits it: give it a name of its "
            "own, e.g. short_name=" + repr(other) + ".")
    refuse_generated_key_column(rel, concept, column, call, instead)


def _flag_refusal(rel, source_concept, concept, column):
    """The call refused when ``concept``'s table cannot take the flag column, and what to write instead: the
    relationship's declaration, or the declaration of the subtype ``source_concept`` when it inherits it."""
    # recursion inside the language core
    from .property_schema import _concept_call

    rel_call = "m.Relationship(" + repr(_readable_reading(rel.fstring)) + ")"
    name, owner = str(concept._concept_name), str(rel.source_concept_name)
    keep = ("keep " + name + " in a table that can take the column, or in a view that has a column "
            + repr(str(column)) + ".")
    if concept is not source_concept:
        return rel_call, name + ", a subtype of " + owner + " kept there, inherits the relationship: " + keep
    if name == owner:
        return rel_call, "The relationship is stored as a column of its concept's table: " + keep
    return _concept_call(concept), ("It inherits " + rel_call + ", stored as a column of the tables of " + owner
                                   + " and its subtypes: " + keep)


def _sync_fk_column(rel, source_concept, target):
    # recursion inside the language core
    from .property_schema import refuse_generated_key_column

    model = rel.model
    column = rel.mapped_to.column_name
    if rel.fk_on_source:
        holder, parent = source_concept, target
    else:
        holder, parent = target, source_concept
    sql_type = _identity_sql_type(parent)
    validate_sql_type_name(sql_type, context=_context(holder.table_name, column))
    call = ("m.Relationship(" + repr(_readable_reading(rel.fstring)) + ", mapped_to=ForeignKey("
            + repr(column) + "))")
    refuse_generated_key_column(
        rel, holder, column, call,
        "Map the relationship onto a column of its own: mapped_to=ForeignKey(" + repr(
            str(holder._concept_name).lower() + "_" + str(column).lower()) + ").")
    if not rel._column_exists(holder.table_name, column):
        column_added(
            model, call, holder.table_name, column, sql_type,
            "Map the relationship onto a column the table has: mapped_to=ForeignKey(...) naming it, or "
            "mapped_to=JoinTable(table_name, src_key, tgt_key) for a table of its own.")
    _quiet_queue(
        model, "sovra_register_fk", (holder.table_name, column, parent.table_name, _pk_column(parent))
    )


# ---------------------------------------------------------------------------
# Bridges of concept-to-concept relationships
# ---------------------------------------------------------------------------


def _auto_named_bridge(rel, source_concept, target):
    """The auto-named bridge of ``source_concept``; returns (mapping, rename source)."""
    # recursion inside the language core
    from .relationship import bridge_endpoint_is_qualified, jt_mapping_string

    JoinTable = _join_table_class()
    model = rel.model
    concept_name = source_concept._concept_name
    source_qualified = bool(bridge_endpoint_is_qualified(model, rel.source_concept_name))
    owner = source_concept
    if source_qualified:
        declaring = concepts_by_name(model).get(rel.source_concept_name)
        if declaring is not None:
            owner = declaring
    table = (
        "rel_" + str(owner.table_name).lower() + "_" + str(rel.name) + "_"
        + str(target.table_name).lower()
    )
    target_qualified = bool(bridge_endpoint_is_qualified(model, rel.target_concept_name))
    claim_auto_named_bridge(rel, table, concept_name, advice=_CONCEPT_CLAIM_ADVICE)
    bridge = JoinTable(
        table, "source_id", "target_id",
        source_qualified=source_qualified, target_qualified=target_qualified,
    )

    bridges = getattr(rel, "_concept_bridges", None)
    if bridges is None:
        bridges = {}
        rel._concept_bridges = bridges
    previous = bridges.get(concept_name)
    previous_table = getattr(previous, "table_name", None) if previous is not None else None
    rename_from = None
    if previous is not None and previous_table and str(previous_table).lower() != table.lower():
        rename_from = previous
    bridges[concept_name] = bridge

    requalified = []
    for other_name, other in list(bridges.items()):
        if other_name == concept_name or str(getattr(other, "table_name", None)).lower() != table.lower():
            continue
        if (bool(getattr(other, "source_qualified", False)) == source_qualified
                and bool(getattr(other, "target_qualified", False)) == target_qualified):
            continue
        replacement = JoinTable(
            other.table_name, other.source_key, other.target_key,
            source_qualified=source_qualified, target_qualified=target_qualified,
            index_keys=list(getattr(other, "index_keys", None) or []),
        )
        bridges[other_name] = replacement
        requalified.append((other_name, replacement))
        if str(getattr(rel.mapped_to, "table_name", None)).lower() == table.lower():
            rel.mapped_to = replacement

    if concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = bridge

    # Concepts whose entry changed its key format are registered again, so the
    # catalog never reads the table with the old format.
    value_col = _value_column(rel)
    for other_name, replacement in requalified:
        try:
            text = jt_mapping_string(replacement, value_col=value_col, keyed=bridge_made_keyed(model, replacement))
            queue(model, "sovra_register_relationship", (other_name, rel.name, rel.target_concept_name, text))
        except Exception:
            pass
    return bridge, rename_from


def _bridge_layout(rel, index_cols):
    """(kind, value column) of the bridge table."""
    if getattr(rel, "value_type", None) is not None:
        return "valued", _value_column(rel)
    if len(getattr(rel, "concepts_and_roles", None) or []) == 3:
        return "three", None
    return "plain", None


def _copy_from_previous_bridge(rel, source_concept, mapping, previous, layout, index_cols, value_col):
    """Copy the rows of a concept's previous auto-named bridge into its new one."""
    old_table = previous.table_name

    def end(new_key, old_key, old_flag, new_flag, concept_name):
        expr = "o." + quote_identifier(old_key)
        if new_flag and not old_flag:
            # recursion inside the language core
            from .relationship import bridge_endpoint_key_sql

            return bridge_endpoint_key_sql("CAST(" + expr + " AS VARCHAR)", concept_name, True)
        if old_flag and not new_flag:
            return None
        return expr

    src_expr = end(mapping.source_key, previous.source_key,
                   bool(getattr(previous, "source_qualified", False)),
                   bool(getattr(mapping, "source_qualified", False)), source_concept._concept_name)
    tgt_expr = end(mapping.target_key, previous.target_key,
                   bool(getattr(previous, "target_qualified", False)),
                   bool(getattr(mapping, "target_qualified", False)), rel.target_concept_name)
    old_index = list(getattr(previous, "index_keys", None) or [])
    if src_expr is None or tgt_expr is None or len(old_index) != len(index_cols):
        warnings.warn(
            "sovra: the bridge " + repr(str(old_table)) + " of " + repr(str(rel.name)) + " stores "
            "its keys in another format than " + repr(str(mapping.table_name)) + "; its rows were "
            "not copied and the old table is kept.",
            UserWarning,
            stacklevel=4,
        )
        return False
    columns = [(mapping.source_key, src_expr)]
    if layout == "three":
        columns.append(("field_1", "o." + quote_identifier("field_1")))
    columns.append((mapping.target_key, tgt_expr))
    columns += [(n, "o." + quote_identifier(o)) for (n, _), o in zip(index_cols, old_index)]
    if value_col is not None:
        columns.append((value_col, "o." + quote_identifier(value_col)))
    return _move_rows(rel.model, mapping.table_name, old_table, columns, drop_old=False)


def _refuse_misshapen_user_table(rel, table, wanted):
    """Refuse a table named by ``mapped_to=JoinTable(...)`` that cannot hold the relationship.

    ``wanted`` maps each column the relationship writes to its SQL type. A
    table that already exists is the user's: it is used as it stands, never
    dropped or rebuilt, so a missing column or a key column that cannot hold
    the keys (text keys in a numeric column) is refused here, naming both
    shapes.
    """
    # recursion inside the language core
    from .relationship import _LIVE_COLUMNS_SQL, _catalog_rows, _is_string_type

    rows = _catalog_rows(rel.model, _LIVE_COLUMNS_SQL, [str(table)])
    if not rows:
        return
    live = {str(name).lower(): str(data_type or "").upper() for name, data_type in rows}
    wrong = []
    for column, wanted_type in wanted.items():
        have = live.get(str(column).lower())
        if have is None:
            wrong.append(f"{column} is missing")
        elif _is_string_type(wanted_type) and not _is_string_type(have):
            wrong.append(f"{column} is {have}, but holds {wanted_type} keys")
    if not wrong:
        return
    has = ", ".join(f"{name} {data_type}" for name, data_type in rows)
    needs = ", ".join(f"{column} {wanted_type}" for column, wanted_type in wanted.items())
    raise ValueError(
        f"Relationship({rel.fstring!r}, mapped_to=JoinTable({table!r}, ...)): the existing table "
        f"{table!r} has the columns ({has}), and the relationship needs ({needs}): "
        + "; ".join(wrong)
        + ". The table is left as it is. Name the table's own columns in JoinTable(table, "
        "source_key, target_key), change the table to that shape, or name a table that does not "
        "exist yet so that one is made."
    )


def _bridge_table_steps(rel, source_concept, target, mapping, rename_from):
    # recursion inside the language core
    from .relationship import (
        bridge_index_column_defs,
        bridge_index_key_list,
        bridge_key_types,
        build_bridge_index_columns,
        realign_auto_named_bridge_key_types,
    )
    # recursion inside the language core
    from .types import resolve_sql_type

    model = rel.model
    tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    q_tbl, q_src, q_tgt = quote_identifier(tbl), quote_identifier(src_key), quote_identifier(tgt_key)
    src_type, tgt_type, src_qualified, tgt_qualified = bridge_key_types(mapping, source_concept, target)

    layout, value_col = _bridge_layout(rel, None)
    index_cols = build_bridge_index_columns(rel, tbl, mapping, reserved=(src_key, tgt_key, value_col))
    index_ddl = bridge_index_column_defs(index_cols)
    index_keys = bridge_index_key_list(index_cols)

    if layout == "valued":
        value_type = resolve_sql_type(rel.value_type)
        validate_sql_type_name(value_type, context=_context(tbl, value_col))
        create = (
            "CREATE TABLE IF NOT EXISTS " + q_tbl + " (" + q_src + " " + src_type + ", " + q_tgt
            + " " + tgt_type + ", " + index_ddl + quote_identifier(value_col) + " " + value_type
            + ", PRIMARY KEY (" + q_src + ", " + q_tgt + index_keys + "));"
        )
    elif layout == "three":
        create = (
            "CREATE TABLE IF NOT EXISTS " + q_tbl + " (" + q_src + " " + src_type
            + ", field_1 VARCHAR, " + q_tgt + " " + tgt_type + ", PRIMARY KEY (" + q_src
            + ", field_1, " + q_tgt + "));"
        )
    else:
        create = (
            "CREATE TABLE IF NOT EXISTS " + q_tbl + " (" + q_src + " " + src_type + ", " + q_tgt
            + " " + tgt_type + ", PRIMARY KEY (" + q_src + ", " + q_tgt + "));"
        )

    if getattr(rel, "_custom_mapping", False):
        wanted = {src_key: src_type, tgt_key: tgt_type}
        if layout == "valued":
            wanted[value_col] = value_type
        elif layout == "three":
            wanted["field_1"] = "VARCHAR"
        _refuse_misshapen_user_table(rel, tbl, wanted)
    realign_auto_named_bridge_key_types(
        model, tbl, {src_key: src_type, tgt_key: tgt_type},
        {src_key: rel.source_concept_name, tgt_key: rel.target_concept_name},
    )
    existed = table_exists(model, tbl)
    model.con.execute(create)
    if not existed:
        made(tbl)
        if layout != "three":
            # Its primary key is over the columns the extension reads it by: it holds no row twice.
            note_bridge_made_keyed(model, tbl)

    if rename_from is not None:
        _copy_from_previous_bridge(rel, source_concept, mapping, rename_from, layout, index_cols, value_col)

    propagate_to_descendants(rel, source_concept)

    try:
        if not src_qualified:
            queue(model, "sovra_register_fk", (tbl, src_key, source_concept.table_name, _pk_column(source_concept)))
        if not tgt_qualified:
            queue(model, "sovra_register_fk", (tbl, tgt_key, target.table_name, _pk_column(target)))
    except Exception:
        pass


# ---------------------------------------------------------------------------
# The storage synchronisation
# ---------------------------------------------------------------------------


def sync_relationship_schema(rel, source_concept):
    """Give ``rel`` its storage for ``source_concept`` and queue its registrations."""
    # recursion inside the language core
    from .relationship import concept_descendants, resolve_bridge_qualification

    JoinTable = _join_table_class()
    model = rel.model
    if model is not None:
        model.state.schema_changed()
    if not getattr(source_concept, "_synced", True):
        return None
    if getattr(model, "con", None) is None:
        # A model without a database (a declaration-only stand-in) stores nothing.
        return None

    if rel.target_concept_name is None:
        if rel.is_primitive_valued:
            rel._sync_primitive_bridge(source_concept)
            for descendant in concept_descendants(source_concept):
                rel._sync_primitive_bridge(descendant)
            rel._propagate_to_descendants(source_concept)
            return None
        _sync_flag_columns(rel, source_concept)
        return None

    target = concepts_by_name(model).get(rel.target_concept_name)
    if target is None:
        return None

    rename_from = None
    if getattr(rel, "_custom_mapping", False) and rel.mapped_to is not None:
        rel.mapped_to = resolve_bridge_qualification(
            model, rel.mapped_to, rel.source_concept_name, rel.target_concept_name
        )
        mapping = rel.mapped_to
    else:
        mapping, rename_from = _auto_named_bridge(rel, source_concept, target)

    if isinstance(mapping, ForeignKey):
        _sync_fk_column(rel, source_concept, target)
    elif isinstance(mapping, JoinTable):
        _bridge_table_steps(rel, source_concept, target, mapping, rename_from)

    _register_relationship(rel, source_concept, mapping)
    if isinstance(mapping, ForeignKey):
        _sync_fk_on_existing_subtypes(rel, source_concept, target, mapping)
    return None


def _register_relationship(rel, concept, mapping):
    """Queue the catalog entry of ``rel`` for ``concept`` with the mapping text of its storage."""
    # recursion inside the language core
    from .relationship import fk_mapping_string, jt_mapping_string

    JoinTable = _join_table_class()
    try:
        if isinstance(mapping, ForeignKey):
            text = fk_mapping_string(rel, concept._concept_name)
        elif isinstance(mapping, JoinTable):
            text = jt_mapping_string(mapping, value_col=_value_column(rel), keyed=bridge_made_keyed(rel.model, mapping))
        else:
            text = None
        if text is not None:
            queue(
                rel.model,
                "sovra_register_relationship",
                (concept._concept_name, rel.name, rel.target_concept_name, text),
            )
    except Exception:
        pass


def _sync_fk_on_existing_subtypes(rel, source_concept, target, mapping):
    """Give the subtypes ``source_concept`` already has what a subtype declared after ``rel`` inherits
    from it: the member, the key column on the subtype's own table when the column is on the source's
    side, and the subtype's own registrations. A subtype keeps a member of that name it declared itself,
    and one declared without storage gets none."""
    # recursion inside the language core
    from .relationship import concept_descendants

    propagate_to_descendants(rel, source_concept)
    for descendant in concept_descendants(source_concept):
        if descendant.properties.get(rel.name) is not rel or not getattr(descendant, "_synced", True):
            continue
        _sync_fk_column(rel, descendant, target)
        _register_relationship(rel, descendant, mapping)
