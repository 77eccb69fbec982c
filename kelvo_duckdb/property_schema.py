"""Storage of declared properties: columns, foreign-key columns and bridges.

``sync_property_schema`` gives one property its storage on a concept's table
(a column, or a foreign-key column holding the target's key) or in a bridge
table, applies NOT NULL for a required property, queues the catalog
registrations, and carries the property over to every existing subtype.
The guards in this module refuse storage that could not hold what the model
declares.
"""

from __future__ import annotations

import difflib

from .catalog_batch import queue
from .storage_undo import column_added, made, member_added, table_exists
from .table_rebuild import set_not_null
from .sql_text import quote_identifier, validate_sql_type_name
from .property import ForeignKey
from .concept_helpers import accepts_identity_key
from .composite_key import holds_generated_key, reading_key_text
from kelvo_duckdb.model_state import concepts_by_name

__all__ = [
    "sync_property_schema",
    "apply_required_not_null",
    "get_descendants",
]

_NOT_NULL_HINT = (
    " The usual cause is that the column already contains NULL rows -- declare the property "
    "before loading data, or fix the rows that have no value for it."
)


def _get_pk_column(concept):
    # recursion inside the language core
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


# ---------------------------------------------------------------------------
# Guards and NOT NULL
# ---------------------------------------------------------------------------


def _declaration_call(prop):
    """The declaration of ``prop`` as a user writes it: ``m.Property('{Person} has {Integer:age}', required=True)``."""
    # recursion inside the language core
    from .property import _readable_reading

    args = [repr(_readable_reading(prop.fstring))]
    if getattr(prop, "_custom_column_name", False):
        args.append("column_name=" + repr(prop.column_name))
    mapping = prop.mapped_to if getattr(prop, "_custom_mapping", False) else None
    if isinstance(mapping, ForeignKey):
        args.append("mapped_to=ForeignKey(" + repr(mapping.column_name) + ")")
    elif mapping is not None:
        args.append("mapped_to=JoinTable(" + repr(getattr(mapping, "table_name", None)) + ", ...)")
    if getattr(prop, "required", False):
        args.append("required=True")
    return "m.Property(" + ", ".join(args) + ")"


def _concept_call(concept, table=True):
    """The declaration of ``concept`` as a user writes it: ``m.Concept('Sub', extends=[Base])``; without
    ``table`` the same declaration keeping the concept in a table of its own."""
    name = str(concept._concept_name)
    args = [repr(name)]
    if table and str(concept.table_name) != name.lower():
        args.append("table_name=" + repr(str(concept.table_name)))
    keys = getattr(concept, "identify_by", None) or {}
    if keys:
        args.append("identify_by={" + ", ".join(
            repr(str(key)) + ": " + _type_text(key_type) for key, key_type in keys.items()) + "}")
    parents = getattr(concept, "extends", None) or []
    if parents:
        args.append("extends=[" + ", ".join(str(p._concept_name) for p in parents) + "]")
    return "m.Concept(" + ", ".join(args) + ")"


def _own_table(concept):
    """How ``concept`` is declared to keep it in a table of its own, as the end of a sentence."""
    if str(concept.table_name) != str(concept._concept_name).lower():
        return "write " + _concept_call(concept, table=False) + " to keep it in a table of its own"
    return "give it table_name=... naming a new table to keep it in a table of its own"


def _type_text(key_type):
    """An identity key's type as written in ``identify_by``: ``Integer``, or the concept's name."""
    name = getattr(key_type, "_concept_name", None) or getattr(key_type, "name", None)
    return str(name) if isinstance(name, str) and name else repr(key_type)


def _declaring(prop, source_concept):
    """Whether ``source_concept`` is the concept the property is declared on (not one inheriting it)."""
    name = getattr(source_concept, "_concept_name", None)
    return name is None or name == prop.source_concept_name


def apply_required_not_null(prop, table_name, col_name, source_concept=None):
    """Make the column of a required property NOT NULL, or raise ``ValueError``.

    The message names the refused call: the property's declaration, or, when ``source_concept`` is a
    concept being declared that inherits the property, that concept's."""
    if not getattr(prop, "required", False):
        return None
    try:
        set_not_null(prop.model.con, table_name, col_name)
    except Exception as exc:
        detail = str(exc)
        hint = _NOT_NULL_HINT if "NOT NULL" in detail else ""
        if not isinstance(getattr(prop, "fstring", None), str):
            refused = ""
        elif source_concept is None or _declaring(prop, source_concept):
            refused = (" " + _declaration_call(prop) + " is refused and leaves nothing behind; without "
                       "required=True the property allows entities without a value.")
        else:
            refused = (" " + _concept_call(source_concept) + " is refused and leaves nothing behind: it "
                       "inherits " + _declaration_call(prop) + ", for which every one of its entities needs "
                       "a value.")
        raise ValueError(
            str(table_name) + "." + str(col_name)
            + " was declared required=True, but it could not be made NOT NULL: " + detail + "."
            + refused + hint
        ) from exc
    return None


def _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name):
    """Refuse a single foreign-key column named like one key of a composite identity."""
    scheme = target_concept.get_identity_scheme()
    if len(scheme) <= 1:
        return None
    keys = list(scheme)
    if str(col_name).lower() not in [str(k).lower() for k in keys]:
        return None
    concept = repr(target_concept._concept_name)
    raise ValueError(
        "Property " + repr(prop.name) + " maps to column " + repr(col_name)
        + ", the same name as one of " + concept + "'s OWN identity columns -- but " + concept
        + "'s identity is composite (" + repr(keys) + "), so a single column can't express a "
        "reference to it. Composite-key foreign key references aren't supported yet -- reference "
        "the target through a separately-named column instead."
    )


def _member_role(member, name):
    """The role a reading gives ``member`` under ``name``: ``{Integer:name}``, ``{Order:name}``."""
    if getattr(member, "is_concept_to_concept", False):
        kind = getattr(member, "target_concept_name", None)
    else:
        kind = getattr(member, "target_type", None)
        kind = getattr(kind, "name", kind)
    return "{" + str(kind or "String") + ":" + name + "}"


def refuse_generated_key_column(member, concept, column, call, instead=None):
    """Refuse storing ``member`` in ``column`` of ``concept``'s table where that column is the key text the
    table generates from an identity of several fields: DuckDB fills it and takes no value, so the member
    would read the key and every write of its own would fail. The refusal names ``call``; ``instead``
    replaces the advice given for a member declared on ``concept`` itself."""
    if reading_key_text() or not holds_generated_key(concept, column):
        return None
    name = str(concept._concept_name)
    fields = ", ".join(str(k) for k in concept.get_identity_scheme())
    if instead is None:
        other = name.lower() + "_" + str(column).lower()
        if getattr(member, "_custom_mapping", False) and isinstance(getattr(member, "mapped_to", None), ForeignKey):
            instead = "Map it onto a column of its own: mapped_to=ForeignKey(" + repr(other) + ")."
        else:
            instead = ("Give it a name of its own, e.g. the role " + _member_role(member, other) + ", or keep its "
                       "name and store it in a column of its own with column_name=" + repr(other) + ".")
    raise ValueError(
        call + ": the column " + repr(str(column)) + " of " + name + "'s table " + repr(str(concept.table_name))
        + " holds the key text DuckDB generates from " + name + "'s identity (" + fields + ") and takes no "
        "value, so " + repr(str(getattr(member, "name", column))) + " cannot be stored there (" + name + ".id "
        "reads that key text, with no declaration). The declaration is refused and leaves nothing behind. "
        + instead
    )


def _inherited_generated_key_advice(member, heir):
    """What to write instead when ``heir``, a subtype, would inherit ``member`` into its generated key column."""
    owner = str(getattr(member, "source_concept_name", "?"))
    name = str(member.name)
    return (str(heir._concept_name) + ", a subtype of " + owner + ", inherits " + repr(name) + ": give it a "
            "name of its own on " + owner + " (e.g. the role " + _member_role(member, owner.lower() + "_" + name)
            + "), or give " + str(heir._concept_name) + " an identity of one field.")


def _refuse_inherited_generated_key(prop, heir, col_name, subtype_exists):
    """The refusal of ``refuse_generated_key_column`` for a subtype inheriting ``prop``: the property's
    declaration when the subtype was there first, else the subtype's own."""
    call = _declaration_call(prop) if subtype_exists else _concept_call(heir)
    refuse_generated_key_column(prop, heir, col_name, call, _inherited_generated_key_advice(prop, heir))


def _raise_if_phantom_identity_column(prop, identity_owner, table_owner, col_name):
    """Refuse adding an identity column to a table that existed before its concept."""
    if not getattr(table_owner, "_table_pre_existed", False):
        return None
    if prop.name not in identity_owner.get_identity_scheme():
        return None
    try:
        rows = prop.model.con.execute(
            "PRAGMA table_info(" + quote_identifier(table_owner.table_name) + ")"
        ).fetchall()
        real = [row[1] for row in rows]
    except Exception:
        real = []
    name = str(table_owner._concept_name)
    own_key = prop.name in (getattr(table_owner, "identify_by", None) or {})
    matches = difflib.get_close_matches(col_name, real, n=1)
    hint = " -- did you mean " + repr(matches[0]) + "?" if matches else "."
    if own_key:
        # Only the columns identify_by takes as keys are offered: a name with blanks or one of the
        # concept's own operations would be refused in turn.
        real = [str(c) for c in real if accepts_identity_key(str(c), name)]
        if matches and matches[0] not in real:
            hint = (" -- " + repr(matches[0]) + " comes close, but it cannot be a key name; renaming the column "
                    "(ALTER TABLE " + quote_identifier(table_owner.table_name) + " RENAME COLUMN "
                    + quote_identifier(matches[0]) + " TO " + quote_identifier(col_name) + ") keys the concept "
                    "as declared.")
    if own_key:
        instead = ("Key the concept by a column the table has (" + ", ".join(real) + "), or "
                   + _own_table(table_owner) + "." if real else
                   "No column of the table can be a key (a key name is letters, digits and underscores): "
                   + _own_table(table_owner)[:1].upper() + _own_table(table_owner)[1:] + ".")
    else:
        instead = (name + " takes its identity from " + str(prop.source_concept_name) + ", so its table needs "
                   "the column " + repr(str(col_name)) + ": keep it in a table that has the column, or "
                   + _own_table(table_owner) + ".")
    raise ValueError(
        "identify_by key " + repr(prop.name) + " on concept " + repr(identity_owner._concept_name)
        + " has no matching column " + repr(col_name) + " on the existing table "
        + repr(table_owner.table_name) + hint + " " + _concept_call(table_owner) + " is refused and leaves "
        "nothing behind. " + instead
    )


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def _index_column_defs_leading(index_cols):
    for name, sql_type in index_cols:
        yield ", "
        yield quote_identifier(name)
        yield " "
        yield sql_type


def _index_column_defs_trailing(index_cols):
    for name, sql_type in index_cols:
        yield quote_identifier(name)
        yield " "
        yield sql_type
        yield ", "


def _index_key_list(index_cols):
    for name, _sql_type in index_cols:
        yield ", "
        yield quote_identifier(name)


def get_descendants(concept):
    """Every other concept of the model whose ``extends`` chain reaches ``concept``."""
    result = []
    for other in list(concepts_by_name(concept.model).values()):
        if other is concept:
            continue
        pending = list(other.extends or [])
        visited = set()
        found = False
        while pending:
            curr = pending.pop(0)
            if curr is concept or getattr(curr, "_concept_name", None) == concept._concept_name:
                found = True
                break
            if id(curr) not in visited:
                visited.add(id(curr))
                pending.extend(curr.extends or [])
        if found:
            result.append(other)
    return result


def _join_table_class():
    # recursion inside the language core
    from .relationship import JoinTable

    return JoinTable


def _context(table, column):
    return str(table) + "." + str(column)


def _add_inherited_column(prop, heir, col_name, sql_type, subtype_exists):
    """ADD COLUMN on the table of ``heir``, a subtype inheriting the property; a column the table cannot take
    refuses the declaration running: the property's when ``subtype_exists``, else the subtype's own."""
    table = heir.table_name
    validate_sql_type_name(sql_type, context=_context(table, col_name))
    name, owner = str(heir._concept_name), str(prop.source_concept_name)
    if subtype_exists:
        call = _declaration_call(prop)
        if isinstance(prop.mapped_to, ForeignKey) and prop.is_concept_to_concept:
            instead = ("map it onto a column " + repr(str(table)) + " has too: mapped_to=ForeignKey(...) naming "
                       "it, or mapped_to=JoinTable(table_name, src_key, tgt_key) for a table of its own.")
        else:
            instead = "store it in a column " + repr(str(table)) + " has too: column_name=... naming it."
        instead = name + ", a subtype of " + owner + " kept there, inherits the property: " + instead
    else:
        call = _concept_call(heir)
        instead = ("It inherits " + _declaration_call(prop) + ", whose column the tables of " + owner + "'s "
                   "subtypes need: keep " + name + " in a view that has the column, or " + _own_table(heir)
                   + ".")
    column_added(prop.model, call, table, col_name, sql_type, instead)


def _add_own_column(prop, table, col_name, sql_type, instead):
    """ADD COLUMN on the declaring concept's table; a column the table cannot take refuses the declaration."""
    validate_sql_type_name(sql_type, context=_context(table, col_name))
    column_added(prop.model, _declaration_call(prop), table, col_name, sql_type, instead)


def _value_column_name(prop):
    col = prop.column_name
    return col if isinstance(col, str) and col else prop.name


# ---------------------------------------------------------------------------
# The storage synchronisation
# ---------------------------------------------------------------------------


def sync_property_schema(prop, source_concept):
    """Create the property's storage on ``source_concept`` and its subtypes.

    Returns True when the run completed; None when the concept is not synced
    or the property's target concept is not declared yet.
    """
    if not getattr(source_concept, "_synced", True):
        return None
    model = prop.model
    target_concept = None
    has_value = False
    road_type = None

    if not prop.is_concept_to_concept and getattr(prop, "extra_primitive_roles", None):
        # A value that also varies by its index roles ("{A} on {Integer:day} has {Float:price}") has one
        # value per entity and index values: a value bridge keyed by the source and the index columns.
        road = "value_bridge"
        _value_bridge_road(prop, source_concept)
    elif not prop.is_concept_to_concept:
        road = "column"
        road_type = _column_road(prop, source_concept)
    else:
        target_concept = concepts_by_name(model).get(prop.target_concept_name)
        if target_concept is None:
            return None
        has_value = getattr(prop, "target_type", None) is not None
        if not (getattr(prop, "_custom_mapping", False) and prop.mapped_to is not None):
            if has_value:
                raise ValueError(
                    "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name)
                    + ", target " + repr(prop.target_concept_name) + ") is a weighted-binary property "
                    "(2 concepts + 1 value) and needs an explicit mapped_to=JoinTable(table_name, "
                    "src_key, tgt_key) -- auto-naming isn't safe here since multiple weighted "
                    "properties often share the same value-role name."
                )
            prop.mapped_to = ForeignKey(prop.column_name)
        if isinstance(prop.mapped_to, ForeignKey):
            if has_value:
                # A foreign-key column holds only the target's key: the value
                # would have nowhere to go.
                raise ValueError(
                    "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name)
                    + ", target " + repr(prop.target_concept_name) + ") is a weighted-binary property "
                    "(2 concepts + 1 value), but mapped_to=ForeignKey(...) has no column for the value "
                    "-- use mapped_to=JoinTable(table_name, src_key, tgt_key) instead."
                )
            road = "fk"
            road_type = _fk_road(prop, source_concept, target_concept)
        elif isinstance(prop.mapped_to, _join_table_class()):
            road = "bridge"
            _bridge_road(prop, source_concept, target_concept, has_value)
        else:
            mapping = prop.mapped_to
            raise ValueError(
                "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name)
                + ", target " + repr(prop.target_concept_name) + ") has an unrecognized mapped_to ("
                + type(mapping).__name__ + ": " + repr(mapping)
                + ") -- expected a ForeignKey or JoinTable instance."
            )

    # Registration step.
    try:
        if road == "fk":
            queue(
                model,
                "sovra_register_relationship",
                (
                    source_concept._concept_name,
                    prop.name,
                    prop.target_concept_name,
                    "FK:" + str(prop.mapped_to.column_name),
                ),
            )
        elif road == "value_bridge":
            pass  # queued by the value bridge's own synchronisation
        elif road == "bridge":
            # recursion inside the language core
            from .relationship import jt_mapping_string

            value_col = _value_column_name(prop) if has_value else None
            mapping_str = jt_mapping_string(prop.mapped_to, value_col=value_col)
            queue(
                model,
                "sovra_register_relationship",
                (source_concept._concept_name, prop.name, prop.target_concept_name, mapping_str),
            )
        else:
            queue(
                model,
                "sovra_register_property",
                (source_concept._concept_name, prop.name, prop.column_name),
            )
    except Exception:
        pass

    _sync_subtypes(prop, source_concept, road, road_type)
    return True


def _refuse_generated_key_here(prop, source_concept, col_name):
    """``refuse_generated_key_column`` for the concept the storage is being made on."""
    if _declaring(prop, source_concept):
        refuse_generated_key_column(prop, source_concept, col_name, _declaration_call(prop))
    else:
        _refuse_inherited_generated_key(prop, source_concept, col_name, subtype_exists=False)


def _column_road(prop, source_concept):
    # recursion inside the language core
    from .types import resolve_sql_type

    col_name = prop.column_name
    sql_type = resolve_sql_type(getattr(prop, "target_type", None))
    table = source_concept.table_name
    _refuse_generated_key_here(prop, source_concept, col_name)
    if not prop._column_exists(table, col_name):
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
        if _declaring(prop, source_concept):
            _add_own_column(
                prop, table, col_name, sql_type,
                "Store the property in a column the table has: column_name=... naming it.")
        else:
            _add_inherited_column(prop, source_concept, col_name, sql_type, subtype_exists=False)
    apply_required_not_null(prop, table, col_name, source_concept)
    return sql_type


def _value_bridge_road(prop, source_concept):
    """The value bridge of an indexed value property (the storage of a value relationship)."""
    # recursion inside the language core
    from .relationship_storage import sync_primitive_bridge

    if source_concept._concept_name != prop.source_concept_name and isinstance(prop.mapped_to, _join_table_class()):
        return None  # a subtype shares the bridge of the declaring concept
    keys = list(getattr(source_concept, "identify_by", None) or {})
    if len(keys) > 1:
        # Refused before the bridge's name is claimed, so a corrected declaration can take it.
        roles = ", ".join(str(role) for _type, role in prop.extra_primitive_roles)
        raise ValueError(
            "Property " + repr(str(prop.name)) + " on " + repr(str(source_concept._concept_name)) + " is indexed "
            "by " + roles + ", so its values are stored in a bridge table keyed by one source column and the "
            "index columns -- but " + repr(str(source_concept._concept_name)) + " has a composite identity "
            + repr(tuple(str(k) for k in keys)) + ". Give the concept a single-column identity, or declare "
            "the index as a concept and the value as a property between the two."
        )
    sync_primitive_bridge(prop, source_concept)
    mapping = prop.mapped_to
    if prop._column_exists(mapping.table_name, mapping.target_key):
        apply_required_not_null(prop, mapping.table_name, mapping.target_key, source_concept)


def _fk_road(prop, source_concept, target_concept):
    # recursion inside the language core
    from .concept_schema import _resolve_concept_identity_sql_type

    col_name = prop.mapped_to.column_name
    _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name)
    pk_type = _resolve_concept_identity_sql_type(target_concept)
    table = source_concept.table_name
    _refuse_generated_key_here(prop, source_concept, col_name)
    if not prop._column_exists(table, col_name):
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
        if _declaring(prop, source_concept):
            _add_own_column(
                prop, table, col_name, pk_type,
                "Map the property onto a column the table has: mapped_to=ForeignKey(...) naming it, or "
                "mapped_to=JoinTable(table_name, src_key, tgt_key) for a table of its own.")
        else:
            _add_inherited_column(prop, source_concept, col_name, pk_type, subtype_exists=False)
    apply_required_not_null(prop, table, col_name, source_concept)
    target_pk = _get_pk_column(target_concept)
    try:
        queue(
            prop.model,
            "sovra_register_fk",
            (table, col_name, target_concept.table_name, target_pk),
        )
    except Exception:
        pass
    return pk_type


def _bridge_road(prop, source_concept, target_concept, has_value):
    # recursion inside the language core
    from .relationship import bridge_key_types, build_bridge_index_columns, resolve_bridge_qualification

    prop.mapped_to = resolve_bridge_qualification(
        prop.model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name
    )
    mapping = prop.mapped_to
    tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    q_tbl, q_src, q_tgt = quote_identifier(tbl), quote_identifier(src_key), quote_identifier(tgt_key)
    src_pk_type, tgt_pk_type, src_qualified, tgt_qualified = bridge_key_types(
        mapping, source_concept, target_concept
    )
    value_col_name = _value_column_name(prop) if has_value else None
    index_cols = build_bridge_index_columns(prop, tbl, mapping, reserved=(src_key, tgt_key, value_col_name))
    index_keys = "".join(_index_key_list(index_cols))
    if has_value:
        # recursion inside the language core
        from .types import resolve_sql_type

        value_sql_type = resolve_sql_type(getattr(prop, "target_type", None))
        validate_sql_type_name(value_sql_type, context=_context(tbl, value_col_name))
        create_sql = (
            "CREATE TABLE IF NOT EXISTS " + q_tbl + " (" + q_src + " " + src_pk_type + ", "
            + q_tgt + " " + tgt_pk_type + ", " + "".join(_index_column_defs_trailing(index_cols))
            + quote_identifier(value_col_name) + " " + value_sql_type
            + ", PRIMARY KEY (" + q_src + ", " + q_tgt + index_keys + "));"
        )
    else:
        create_sql = (
            "CREATE TABLE IF NOT EXISTS " + q_tbl + " (" + q_src + " " + src_pk_type + ", "
            + q_tgt + " " + tgt_pk_type + "".join(_index_column_defs_leading(index_cols))
            + ", PRIMARY KEY (" + q_src + ", " + q_tgt + index_keys + "));"
        )
    existed = table_exists(prop.model, tbl)
    try:
        prop.model.con.execute(create_sql)
    except Exception:
        pass
    else:
        if not existed:
            made(tbl)
    if has_value and prop._column_exists(tbl, value_col_name):
        apply_required_not_null(prop, tbl, value_col_name, source_concept)
    source_pk = _get_pk_column(source_concept)
    target_pk = _get_pk_column(target_concept)
    try:
        if not src_qualified:
            queue(prop.model, "sovra_register_fk", (tbl, src_key, source_concept.table_name, source_pk))
        if not tgt_qualified:
            queue(prop.model, "sovra_register_fk", (tbl, tgt_key, target_concept.table_name, target_pk))
    except Exception:
        pass


def _sync_subtypes(prop, source_concept, road, col_type):
    # recursion inside the language core
    from .expression import PropertyReference

    model = prop.model
    for descendant in get_descendants(source_concept):
        column_ok = True
        table = descendant.table_name
        if road == "fk":
            col_name = prop.mapped_to.column_name
            _refuse_inherited_generated_key(prop, descendant, col_name, subtype_exists=True)
            if not prop._column_exists(table, col_name):
                _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
                _add_inherited_column(prop, descendant, col_name, col_type, subtype_exists=True)
                column_ok = prop._column_exists(table, col_name)
            if column_ok:
                apply_required_not_null(prop, table, col_name)
                target_concept = concepts_by_name(model).get(prop.target_concept_name)
                if target_concept is not None:
                    target_pk = _get_pk_column(target_concept)
                    try:
                        queue(
                            model,
                            "sovra_register_fk",
                            (table, col_name, target_concept.table_name, target_pk),
                        )
                    except Exception:
                        pass
        elif road == "column":
            col_name = prop.column_name
            _refuse_inherited_generated_key(prop, descendant, col_name, subtype_exists=True)
            if not prop._column_exists(table, col_name):
                _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
                _add_inherited_column(prop, descendant, col_name, col_type, subtype_exists=True)
                column_ok = prop._column_exists(table, col_name)
            apply_required_not_null(prop, table, col_name)
        if not column_ok:
            continue
        if prop.name not in descendant.properties:
            descendant.properties[prop.name] = prop
            setattr(descendant, prop.name, PropertyReference(descendant, prop.name, prop))
            member_added(descendant, prop.name, prop)
        try:
            if road == "fk":
                queue(
                    model,
                    "sovra_register_relationship",
                    (
                        descendant._concept_name,
                        prop.name,
                        prop.target_concept_name,
                        "FK:" + str(prop.mapped_to.column_name),
                    ),
                )
            elif road == "column":
                queue(model, "sovra_register_property", (descendant._concept_name, prop.name, prop.column_name))
        except Exception:
            pass
