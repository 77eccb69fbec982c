"""Multi-valued relationships, their bridge mappings and mapping texts.

A :class:`Relationship` is declared by a reading, like a property, and takes
one of six shapes: concept-to-concept, weighted binary (two concepts and a
value, optionally indexed), three or more concepts, concept-to-primitive
values, a unary flag, or an unparented scalar.  Each relationship is
registered in the extension's catalog with a mapping text that says where its
rows live:

========  =====================================================================
``FK:``   foreign-key column on the source concept's table
``FKT:``  foreign-key column on the target concept's table
``JT:``   ``JT:<table>:<src>:<tgt>[!<idx>,...][#<value>][@<s><t>]`` bridge
``JV:``   ``JV:<table>:<source key>:<value column>[!<idx>,...][@<s><t>]``
========  =====================================================================

The expression node classes, :class:`~kelvo_duckdb.property.Property` and
:class:`~kelvo_duckdb.property.ForeignKey` are offered under this module's
name as well.
"""

from __future__ import annotations

import itertools

import kelvo_duckdb.hooks as hooks

from .catalog_batch import queue  # noqa: F401  (offered to the storage code)
from .expression import (  # noqa: F401  (offered under this module's name)
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
)
from .property import (  # noqa: F401  (offered under this module's name)
    ForeignKey,
    Property,
    PropertyDefinition,
    _mark_schema_dirty,
    _refuse_mapping_separators,
    check_reading,
    infer_name,
    parse_fstring,
    parse_fstring_placeholders,
    raise_if_weighted_binary_call_omits_value,
)
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal, validate_sql_type_name
import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.column_cache import column_exists
from kelvo_duckdb.model_state import storage_steps, concepts_by_name, semiring_assigned
from kelvo_duckdb.storage_undo import binding_undone_on_failure
from kelvo_duckdb.statement_results import first_row

REL_CALL_SPELLING = "direct call form Rel(source, target, value)"

# Numbers anonymous relationships of objects that are not attached to a model.
_DETACHED_ANON_COUNTER = itertools.count(1)


# ---------------------------------------------------------------------------
# Concept hierarchy and bridge-end qualification
# ---------------------------------------------------------------------------

def _concepts_of(model):
    return concepts_by_name(model)


def concept_descendants(concept):
    """Every other concept of the concept's model whose ``extends`` chain reaches it."""
    model = getattr(concept, "model", None)
    concepts = _concepts_of(model)
    name = getattr(concept, "_concept_name", None)

    def parents_of(c):
        out = []
        for parent in getattr(c, "extends", None) or []:
            if isinstance(parent, str):
                parent = concepts.get(parent, parent)
            out.append(parent)
        return out

    def reaches(c):
        seen = set()
        stack = parents_of(c)
        while stack:
            parent = stack.pop()
            if parent is concept:
                return True
            parent_name = parent if isinstance(parent, str) else getattr(parent, "_concept_name", None)
            if name is not None and parent_name == name:
                return True
            if id(parent) in seen or isinstance(parent, str):
                continue
            seen.add(id(parent))
            stack.extend(parents_of(parent))
        return False

    return [c for c in list(concepts.values()) if c is not concept and reaches(c)]


def declares_own_identity(concept):
    """Whether ``concept`` is a subtype with an identity of its own: its key and a parent's same key are two
    entities, not one stored twice."""
    return bool(getattr(concept, "extends", None)) and bool(getattr(concept, "identify_by", None))


def shares_identity_with(sub, root):
    """Whether a key of ``sub``, a subtype of ``root``, names ``root``'s entity of that key: on some way up
    from ``sub`` to ``root`` no concept (``root`` aside) declares an identity of its own."""
    concepts = _concepts_of(getattr(sub, "model", None))
    root_name = getattr(root, "_concept_name", None)
    seen = set()

    def up(c):
        if c is root or (root_name is not None and getattr(c, "_concept_name", None) == root_name):
            return True
        if declares_own_identity(c) or id(c) in seen:
            return False
        seen.add(id(c))
        parents = [concepts.get(p) if isinstance(p, str) else p for p in getattr(c, "extends", None) or []]
        return any(p is not None and up(p) for p in parents)

    return up(sub)


def bridge_endpoint_is_qualified(model, declared_concept_name):
    """Whether a bridge end declared with this concept stores "<Concept>:<pk>" keys."""
    if not declared_concept_name:
        return False
    concept = _concepts_of(model).get(declared_concept_name)
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not concept.get_identity_scheme():
        return True
    return any(getattr(d, "identify_by", None) for d in descendants)


def bridge_endpoint_key_sql(expr_sql, concept_name, qualified):
    """SQL of a bridge end's key as stored.

    Examples
    --------
    >>> bridge_endpoint_key_sql("s.id", "Item", True)
    "concat('Item:', s.id)"
    >>> bridge_endpoint_key_sql("s.id", "Item", False)
    's.id'
    """
    if not qualified:
        return expr_sql
    return "concat(" + sql_string_literal(str(concept_name) + ":") + ", " + expr_sql + ")"


# ---------------------------------------------------------------------------
# Bridge tables
# ---------------------------------------------------------------------------

def refuse_concept_table_as_bridge(model, call, mapping):
    """Refuse a ``JoinTable`` that names the table of a declared concept.

    The concept's rows would be read as the relationship's pairs and the
    relationship's pairs written as rows of the concept.
    """
    if not isinstance(mapping, JoinTable) or not isinstance(mapping.table_name, str):
        return
    wanted = mapping.table_name.lower()
    for concept in list(concepts_by_name(model).values()):
        table = getattr(concept, "table_name", None)
        if isinstance(table, str) and table.lower() == wanted and getattr(concept, "_synced", True):
            raise ValueError(
                f"{call}: mapped_to=JoinTable({mapping.table_name!r}, ...) names the table of the "
                f"concept {concept._concept_name}, which holds its entities. A relationship is "
                "stored in a table of its own: name another table (it is made when missing), or "
                "map the relationship onto a column of the concept with ForeignKey(column)."
            )


class JoinTable:
    """A bridge table that stores a relationship or a property.

    Parameters
    ----------
    table_name, source_key, target_key : str
        The table and its two endpoint columns (in a value bridge the target
        key is the value column).
    source_qualified, target_qualified : bool or None
        Whether each end stores hierarchy-global keys; None leaves the choice
        to the storage, which derives it from the model.
    index_keys : sequence of str, optional
        Extra scalar key columns, in column order.

    Raises
    ------
    ValueError
        When a name holds ':', ',', '!', '#' or '@', which the mapping text
        cannot carry.

    Example: ``m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "sku"))``
    """

    def __init__(self, table_name, source_key, target_key, source_qualified=None,
                 target_qualified=None, index_keys=None):
        where = "JoinTable(...)"
        _refuse_mapping_separators(where, "table_name", table_name)
        _refuse_mapping_separators(where, "source_key", source_key)
        _refuse_mapping_separators(where, "target_key", target_key)
        for key in index_keys or ():
            _refuse_mapping_separators(where, "index key", key)
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.index_keys = list(index_keys) if index_keys else []
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified


# Table look-ups see only the database and schema the connection works in, so
# a same-named table of an attached database or another schema never answers.
# The live columns (of a table or a view, its name compared without regard to case, as DuckDB resolves
# names) come in their order from DuckDB's own catalog function: the same type names as
# information_schema.columns gives, at a third of the cost.
_CURRENT_SCHEMA_SQL = "database_name = current_database() AND schema_name = current_schema()"
_LIVE_COLUMNS_SQL = (
    "SELECT column_name, data_type FROM duckdb_columns() WHERE " + _CURRENT_SCHEMA_SQL
    + " AND lower(table_name) = lower(?) ORDER BY column_index"
)


def _catalog_rows(model, sql, params):
    """The rows of a read of DuckDB's catalog functions on the model's connection. It issues no queued
    registration with the extension's catalog (it reads nothing of that catalog), so the registrations of
    several declarations go out together with the next statement that needs them."""
    run = column_cache._runner(model)
    if run is None:
        return []
    return run(sql, params)


def _is_string_type(sql_type):
    """Whether an SQL type name is a text type (compared upper-cased)."""
    upper = str(sql_type).upper()
    return "CHAR" in upper or "TEXT" in upper or "STRING" in upper


def bridge_key_column_cannot_be_qualified(model, table_name, key_column):
    """True when the key column exists and is not a string column.

    Such a column cannot hold "<Concept>:<pk>" keys.  A missing table or
    column, or a probe that fails, counts as no evidence (False).
    """
    if not table_name or not key_column:
        return False
    try:
        rows = _catalog_rows(
            model,
            "SELECT data_type FROM duckdb_columns() "
            "WHERE " + _CURRENT_SCHEMA_SQL + " AND lower(table_name) = lower(?) "
            "AND lower(column_name) = lower(?)",
            [str(table_name), str(key_column)],
        )
    except Exception:
        return False
    if not rows:
        return False
    data_type = rows[0][0] if rows[0][0] is not None else ""
    return not _is_string_type(data_type)


def realign_auto_named_bridge_key_types(model, table_name, wanted, concept_names):
    """Drop an empty bridge whose key columns can no longer hold the wanted key format.

    ``wanted`` maps each key column to the SQL type the caller's DDL now gives
    it; ``concept_names`` maps the same columns to their end's concept.  A
    key column counts as mismatched when the caller wants a text type and the
    live column is not one.  Returns True when the table was dropped, so that
    the caller's CREATE TABLE IF NOT EXISTS builds it again.

    Raises
    ------
    ValueError
        When the bridge would have to be realigned but holds rows.
    """
    if not table_name:
        return False
    con = model.con
    try:
        rows = _catalog_rows(model, _LIVE_COLUMNS_SQL, [str(table_name)])
    except Exception:
        return False
    if not rows:
        return False
    # Column names compare case-insensitively, as DuckDB resolves them.
    live_by_key = {}
    for name, data_type in rows:
        live_by_key[str(name).lower()] = str(data_type if data_type is not None else "").upper()
    live = {
        column: live_by_key[str(column).lower()]
        for column in wanted
        if str(column).lower() in live_by_key
    }
    mismatched = [
        column
        for column, wanted_type in wanted.items()
        if column in live and _is_string_type(wanted_type) and not _is_string_type(live[column])
    ]
    if not mismatched:
        return False

    # The count and the drop run under the statement lock in one transaction,
    # so no row written meanwhile can be dropped with the table.
    # recursion inside the language core
    from .relationship_storage import _transaction

    try:
        with _transaction(con):
            try:
                count = first_row(con.execute("SELECT count(*) FROM " + quote_identifier(table_name)))[0]
            except Exception:
                raise _NoEvidence()
            if count != 0:
                concept = (concept_names or {}).get(mismatched[0]) or "the endpoint concept"
                raise ValueError(
                    "sovra: the bridge table " + repr(str(table_name)) + " already holds " + str(count)
                    + " row(s) with " + ", ".join(f"{c} {live[c]}" for c in mismatched) + ", but "
                    + ", ".join(f"{c} {wanted[c]}" for c in mismatched)
                    + " is now required -- declaring a subtype of " + repr(str(concept))
                    + " after this relationship changed its key format to the hierarchy-global "
                    + '"<Concept>:<pk>". DuckDB cannot retype a primary-key column, so this needs the '
                    "rows rewritten: declare the subtype before the relationship, or state the format "
                    "outright with mapped_to=JoinTable(..., source_qualified=...)."
                )
            con.execute("DROP TABLE " + quote_identifier(table_name) + ";")
    except _NoEvidence:
        return False
    return True


class _NoEvidence(Exception):
    """A row count that failed: the table is left alone."""


def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
    """Fill a bridge mapping's unstated qualification flags from the model.

    A mapping that is not a :class:`JoinTable`, or whose two flags are both
    stated, is returned unchanged.  Otherwise a new :class:`JoinTable` is
    returned with both flags resolved; it records the flags as originally
    stated in ``_stated_qualification`` so that resolving it again derives the
    unstated ends anew.  The caller's mapping is never changed.
    """
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (getattr(mapping, "source_qualified", None), getattr(mapping, "target_qualified", None))
    if stated[0] is not None and stated[1] is not None:
        return mapping

    def derive(flag, concept_name, key):
        if flag is not None:
            return flag
        if not bridge_endpoint_is_qualified(model, concept_name):
            return False
        return not bridge_key_column_cannot_be_qualified(model, mapping.table_name, key)

    source_flag = derive(stated[0], source_concept_name, mapping.source_key)
    target_flag = derive(stated[1], target_concept_name, mapping.target_key)
    resolved = JoinTable(
        mapping.table_name,
        mapping.source_key,
        mapping.target_key,
        source_flag,
        target_flag,
        index_keys=list(getattr(mapping, "index_keys", None) or []),
    )
    resolved._stated_qualification = (stated[0], stated[1])
    return resolved


def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None):
    """The bridge's index-key columns as ordered (column name, SQL type) pairs.

    One column per named index role of ``declaration``; when ``mapping`` is
    given its ``index_keys`` is set to the column names, so the table, its
    primary key and the mapping text name the same columns.

    Raises
    ------
    ValueError
        When an index role's name repeats a reserved column (an endpoint key
        or the value) or an earlier index role, compared case-insensitively.
    """
    # recursion inside the language core
    from .types import resolve_sql_type

    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    taken = {str(r).lower() for r in (reserved or ()) if r}
    columns = []
    for type_name, role in roles:
        if not role:
            continue
        key = str(role).lower()
        if key in taken:
            raise ValueError(
                f"Relationship {getattr(declaration, 'name', '?')!r} declares an index role "
                f"{role!r}, but its bridge table {table_name!r} already has a column of that name "
                "(an endpoint key or the value). Index roles become real columns beside them, so "
                "the name has to be distinct -- rename the role in the reading."
            )
        taken.add(key)
        sql_type = resolve_sql_type(type_name)
        validate_sql_type_name(sql_type, context=f"{table_name}.{role}")
        columns.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [name for name, _ in columns]
    return columns


def bridge_key_types(mapping, source_concept, target_concept):
    """SQL types of a bridge's two endpoint key columns, validated, with their qualification.

    A qualified end stores "Concept:key" text (VARCHAR); any other end takes the
    identity type of its concept. Returns ``(source_type, target_type,
    source_qualified, target_qualified)``.
    """
    # recursion inside the language core
    from .concept_schema import _resolve_concept_identity_sql_type
    table = str(mapping.table_name)
    source_qualified = bool(getattr(mapping, "source_qualified", False))
    target_qualified = bool(getattr(mapping, "target_qualified", False))
    source_type = "VARCHAR" if source_qualified else _resolve_concept_identity_sql_type(source_concept)
    target_type = "VARCHAR" if target_qualified else _resolve_concept_identity_sql_type(target_concept)
    validate_sql_type_name(source_type, context=table + "." + str(mapping.source_key))
    validate_sql_type_name(target_type, context=table + "." + str(mapping.target_key))
    return source_type, target_type, source_qualified, target_qualified


def bridge_index_column_defs(index_columns):
    """Column-definition fragment of a bridge's index columns ('"day" DATE, ' each)."""
    return "".join(quote_identifier(name) + " " + sql_type + ", " for name, sql_type in index_columns)


def bridge_index_key_list(index_columns):
    """Primary-key fragment of a bridge's index columns (', "day"' each)."""
    return "".join(", " + quote_identifier(name) for name, _ in index_columns)


def jt_mapping_string(mapping, prefix="JT", value_col=None, keyed=False):
    """The catalog mapping text of a bridge; ``keyed``: the model made the table with a primary key over
    its source, target and index columns (flag ``k``), so the extension reads it as holding no row twice
    without asking the catalog.

    Examples
    --------
    >>> jt_mapping_string(JoinTable("likes", "src", "tgt", True, None), value_col="weight")
    'JT:likes:src:tgt#weight@q-'
    >>> jt_mapping_string(JoinTable("likes", "src", "tgt"), keyed=True)
    'JT:likes:src:tgt@--k'
    """
    text = f"{prefix}:{mapping.table_name}:{mapping.source_key}:{mapping.target_key}"
    index_keys = getattr(mapping, "index_keys", None) or []
    if index_keys:
        text += "!" + ",".join(index_keys)
    if value_col:
        text += "#" + str(value_col)
    source_q = bool(getattr(mapping, "source_qualified", False))
    target_q = bool(getattr(mapping, "target_qualified", False))
    keyed = bool(keyed) and prefix == "JT"
    if source_q or target_q or keyed:
        text += "@" + ("q" if source_q else "-") + ("q" if target_q else "-") + ("k" if keyed else "")
    return text


def fk_mapping_string(rel, concept_name):
    """The "FK:"/"FKT:" text of a relationship stored in a foreign-key column.

    ``concept_name`` is the concept being synced: the declaring concept or a
    subtype the relationship was propagated to.
    """
    if getattr(rel, "fk_on_source", False):
        prefix = "FK:"
    elif concept_name != getattr(rel, "target_concept_name", None):
        prefix = "FKT:"
    else:
        prefix = "FK:"
    return prefix + str(rel.mapped_to.column_name)


# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------

class RelationshipName(str):
    """The text of a relationship's name; explains misuse as a concept property."""

    def __new__(cls, value, relationship=None):
        obj = super().__new__(cls, value)
        obj._relationship = relationship
        return obj

    # Copies behave as for plain text: the name is immutable, and copying it
    # must never drag its relationship (and that one's model) along.
    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        rel = self.__dict__.get("_relationship")
        concept = None
        if rel is not None:
            concept = getattr(rel, "source_concept_name", None) or getattr(rel, "target_concept_name", None)
        if not concept:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        name = str.__str__(self)
        raise AttributeError(
            f"'{name}.name' is the relationship's OWN name (the string '{name}'), so it has no "
            f"'.{attr}' -- it is not {concept}'s 'name' property, which is the usual intent. A "
            "Relationship has no projectable properties of its own; bind the concept to a "
            "reference and project from that instead:\n"
            f"    customer = {concept}.ref()\n"
            f"    ....where({name}(customer)).select(customer.name.alias('customer'))"
        )


def _next_anonymous_number(model):
    """Declaration-order number of an anonymous relationship within its model.

    The number depends only on the order of declarations, so the auto-named
    storage of an anonymous relationship is found again when a model reopens
    its database file.
    """
    if model is not None:
        try:
            return model.state.next_number("anonymous relationships")
        except (AttributeError, TypeError, ValueError):
            pass
    return next(_DETACHED_ANON_COUNTER)


def _run_storage_step(rel, concept):
    """Run the relationship's storage step for ``concept``."""
    sync = getattr(rel, "_sync_schema", None)
    if sync is not None:
        return sync(concept)
    _mark_schema_dirty(getattr(rel, "model", None))
    return None


# ---------------------------------------------------------------------------
# Relationship
# ---------------------------------------------------------------------------

class Relationship:
    """A multi-valued relationship declared by a reading.

    Parameters
    ----------
    model : Model
        The owning model.
    fstring : str
        The rendered reading, e.g. ``f"{Person} likes {Food}"``.
    mapped_to : JoinTable or ForeignKey, optional
        The storage; None lets the storage choose an auto-named bridge.
    required : bool
        Kept for callers.
    inverse : str, optional
        The name of the relation this one is the inverse of.
    short_name : str, optional
        The member name, replacing the name from the reading.
    fk_on_source : bool
        With a ForeignKey mapping: the key column lives on the source table.

    Example: ``knows = m.Relationship(f"{Person} knows {Person:friend}"); m.where(knows(a, b))``
    """


    def __repr__(self):
        d = self.__dict__
        return ("<Relationship " + str(d.get("name")) + " of " + str(d.get("source_concept_name"))
                + ": " + repr(_readable_reading(d.get("fstring"))) + ">")

    def __init__(self, model, fstring, mapped_to=None, required=False, inverse=None,
                 short_name=None, fk_on_source=False):
        check_reading("Relationship(" + repr(fstring) + ")", fstring, needs_placeholder=False)
        refuse_concept_table_as_bridge(model, "Relationship(" + repr(fstring) + ")", mapped_to)
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source

        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type = None
        self.value_column_name = None
        self.extra_primitive_roles = []

        records = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [(r["name"], r["role"]) for r in records if r["type"] == "Concept"]

        if self.concepts_and_roles:
            self.source_concept_name = self.concepts_and_roles[0][0]
            if len(self.concepts_and_roles) > 1:
                last_name, last_role = self.concepts_and_roles[-1]
                self.target_concept_name = last_name
                if not short_name:
                    self.name = last_role if last_role else infer_name(fstring)

        self._is_union_typed = False
        if self.target_concept_name is not None:
            target = _concepts_of(model).get(self.target_concept_name)
            if target is not None and getattr(target, "_is_concept_union", False):
                self._is_union_typed = True
                self.fk_on_source = True
                self._union_members = target._union_members

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
            if not self.name:
                self.name = "rel_anon_" + str(_next_anonymous_number(model))

        self.properties = {}
        self.target_type = None

        primitives = [r for r in records if r["type"] == "Primitive"]
        named = [r for r in primitives if r["role"] is not None]
        value = (named[-1] if named else primitives[0]) if primitives else None

        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            self.is_primitive_valued = bool(primitives)
            if primitives:
                # recursion inside the language core
                from .types import resolve_primitive_type_name

                self.extra_primitive_roles = [(r["name"], r["role"]) for r in named[:-1]]
                self.target_type = resolve_primitive_type_name(value["name"])
                if value["role"]:
                    self.name = value["role"]
                    self.column_name = self.name
            else:
                # recursion inside the language core
                from .types import Boolean

                self.target_type = Boolean
        elif len(self.concepts_and_roles) == 2 and primitives:
            self.extra_primitive_roles = [(r["name"], r["role"]) for r in named[:-1]]
            self.value_type = value["name"]
            self.value_column_name = value["role"] if value["role"] else "value"

        if self.source_concept_name and self.name:
            concept = _concepts_of(model).get(self.source_concept_name)
            if concept is not None:
                # recursion inside the language core
                from .concept_helpers import check_property_name_not_reserved

                check_property_name_not_reserved(self.name, getattr(concept, "_concept_name", None))
                with binding_undone_on_failure(self, concept, (self.name,), bound_before=False):
                    concept.properties[self.name] = self
                    setattr(concept, self.name, PropertyReference(concept, self.name, self))
                    _run_storage_step(self, concept)

    def __setattr__(self, attr, value):
        if attr == "name" and type(value) is str:
            value = RelationshipName(value, self)
        elif attr == "semiring":
            semiring_assigned(self, value)
        object.__setattr__(self, attr, value)

    @property
    def table_name(self):
        if self.mapped_to is None:
            return None
        return self.mapped_to.table_name

    def __call__(self, *args) -> RelationshipCall:
        raise_if_weighted_binary_call_omits_value(self, args, REL_CALL_SPELLING)
        roles = list(getattr(self, "extra_primitive_roles", None) or [])
        n = len(roles)
        if n >= 1 and not getattr(self, "is_concept_to_concept", True) and len(args) != n + 2:
            role_list = ", ".join(str(pair[1]) for pair in roles)
            raise TypeError(
                f"{getattr(self, 'name', None)!r} is indexed by {role_list}, so it takes "
                f"{n + 2} arguments (source, {n} index value(s), value); {len(args)} were given."
            )
        return RelationshipCall(self, args)

    def __str__(self):
        return str.__str__(self.name) if self.name else ""

    def __format__(self, format_spec):
        name = str(self)
        if not format_spec:
            return "{Concept:" + name + "}"
        return "{Concept:" + name + ":" + format_spec + "}"

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        return self.target_concept_name

    def bind_name(self, source_concept, name):
        """Bind the relationship as member ``name`` of ``source_concept`` and sync its storage."""
        # recursion inside the language core
        from .concept_helpers import check_property_name_not_reserved

        concept_name = getattr(source_concept, "_concept_name", None)
        check_property_name_not_reserved(name, concept_name)
        previous = self.name
        with binding_undone_on_failure(self, source_concept, (name, previous)):
            self.name = name
            self.source_concept_name = concept_name

            members = source_concept.properties
            if (
                self.is_primitive_valued
                and previous
                and previous != name
                and members.get(previous) is self
            ):
                del members[previous]
                stored = getattr(source_concept, "__dict__", {})
                if isinstance(stored.get(previous), PropertyReference):
                    del stored[previous]

            members[name] = self
            setattr(source_concept, name, PropertyReference(source_concept, name, self))
            if self.target_concept_name is None:
                self.column_name = self.name
            _run_storage_step(self, source_concept)

    # -- bridges -------------------------------------------------------------

    def bridge_for(self, concept_name=None):
        """The bridge used for ``concept_name``; else whatever ``mapped_to`` holds."""
        if not concept_name:
            return self.mapped_to
        for attr in ("_concept_bridges", "_primitive_bridges"):
            bridges = getattr(self, attr, None)
            if bridges:
                bridge = bridges.get(concept_name)
                if isinstance(bridge, JoinTable):
                    return bridge
        return self.mapped_to

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV:" text of a concept's value bridge, or None."""
        bridges = getattr(self, "_primitive_bridges", None)
        if not bridges:
            return None
        bridge = bridges.get(concept_name or self.source_concept_name)
        if bridge is None:
            return None
        return jt_mapping_string(bridge, prefix="JV")

    def _sync_schema(self, source_concept):
        """Give ``source_concept`` the relationship's storage and queue its registration.

        The schema is marked dirty first, so the next statement resynchronises
        the catalog; a concept that is not synced yet catches up through its
        own synchronisation.
        """
        # recursion inside the language core
        from .relationship_storage import sync_relationship_schema

        with storage_steps(self.model):
            return sync_relationship_schema(self, source_concept)

    def _sync_primitive_bridge(self, source_concept):
        """Create the value bridge of one concept and queue its "JV:" registration."""
        # recursion inside the language core
        from .relationship_storage import sync_primitive_bridge

        with storage_steps(self.model):
            return sync_primitive_bridge(self, source_concept)

    def _propagate_to_descendants(self, source_concept):
        """Register the relationship on existing subtypes that lack a member of its name."""
        # recursion inside the language core
        from .relationship_storage import propagate_to_descendants

        return propagate_to_descendants(self, source_concept)

    def _column_exists(self, table_name, column_name):
        return column_exists(self.model, table_name, column_name)

    # -- path-query sugar ----------------------------------------------------

    def _reject_union_typed_rpq(self, method_name):
        if getattr(self, "_is_union_typed", False):
            raise NotImplementedError(
                f"'{getattr(self, 'name', None)}'.{method_name}() -- RPQ traversal through a "
                "concept_union(...)-typed relationship is not supported yet"
            )

    def repeat(self, min_hops, max_hops=None):
        """Exactly ``min_hops`` hops, or between ``min_hops`` and ``max_hops``."""
        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
                "'0 or more' or .repeat(0, N) for a bounded range"
            )
        return hooks.repeat_pattern(self, min_hops, max_hops)

    def label(self, name=None):
        self._reject_union_typed_rpq("label")
        return hooks.rpq_label(self, name)

    def star(self):
        self._reject_union_typed_rpq("star")
        return hooks.rpq_star(self)

    def plus(self):
        self._reject_union_typed_rpq("plus")
        return hooks.rpq_plus(self)

    def opt(self):
        self._reject_union_typed_rpq("opt")
        return hooks.rpq_opt(self)

    def __rshift__(self, other):
        return self.label() >> other

    def __rrshift__(self, other):
        return other >> self.label()

    # -- equality and operators ------------------------------------------------

    def __eq__(self, other):
        if isinstance(other, (Relationship, Property)):
            if other is self:
                return True
            if caller_is_internal_ast_code():
                return False
        return Expression(self, "==", other)

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, (Relationship, Property)):
            if other is self:
                return False
            if caller_is_internal_ast_code():
                return True
        return Expression(self, "!=", other)

    def _binary(self, op, other):
        return Expression(self, op, other)

    def _reflected(self, op, other):
        return Expression(other, op, self)

    def __lt__(self, other):
        return self._binary("<", other)

    def __le__(self, other):
        return self._binary("<=", other)

    def __gt__(self, other):
        return self._binary(">", other)

    def __ge__(self, other):
        return self._binary(">=", other)

    def __add__(self, other):
        return self._binary("+", other)

    def __sub__(self, other):
        return self._binary("-", other)

    def __mul__(self, other):
        return self._binary("*", other)

    def __truediv__(self, other):
        return self._binary("/", other)

    def __radd__(self, other):
        return self._reflected("+", other)

    def __rsub__(self, other):
        return self._reflected("-", other)

    def __rmul__(self, other):
        return self._reflected("*", other)


def _readable_reading(reading):
    """A declaration's reading as it was written: ``{Person} has {Integer:age}``."""
    import re

    if not isinstance(reading, str):
        return reading
    return re.sub(r"\{(?:Concept|Primitive):([^}]*)\}", r"{\1}", reading)
