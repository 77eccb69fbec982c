"""SQL text helpers shared by every part of the package that writes SQL.

Whenever a name or a value is spliced into the text of a statement rather
than passed as a ``?`` parameter, it goes through one of these helpers:
names through :func:`quote_identifier`, values through :func:`sql_literal`
(or :func:`sql_string_literal` when the value must stay text), lookup
conditions through :func:`lookup_condition` and DDL column types through
:func:`validate_sql_type_name`.

The text helpers are pure: no state, no statements, no locks. Beside them
live the pieces the fact loaders share: ``get_concept_class``,
``has_writable_id_column``, ``sync_edge_cache``, the table's keys and the
look-ups a load resolves. The loaders themselves (``loader_entity``,
``loader_property``, ``loader_relation``) and the writer of the concept rows
one load has collected (``loader_concept_rows``) sit above this module and
import it; it imports none of them.
"""

from __future__ import annotations

import datetime
import decimal
import math
import kelvo_duckdb.log as log
from kelvo_duckdb.sql_text import (  # noqa: F401  (offered under this module's name)
    qualified_name as _qualified_name,
    quote_identifier,
    sql_string_literal,
    validate_sql_type_name,
)
from kelvo_duckdb.relationship import concept_descendants, shares_identity_with
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_sql import column_back, stored_in
import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.settle_state import writes_facts_here
from kelvo_duckdb.model_state import concepts_by_name, kept_of
from kelvo_duckdb.catalog_batch import registration_waits


__all__ = [
    "RenderedSQL",
    "_WRITABLE_SCALARS",
    "quote_identifier",
    "sql_string_literal",
    "sql_literal",
    "lookup_condition",
    "as_python_scalar",
    "validate_sql_type_name",
    "get_concept_class",
    "has_writable_id_column",
    "sync_edge_cache",
    "drop_after_edge_syncs",
    "unregister_after_edge_syncs",
    "concept_family",
    "family_rows_sql",
    "subtypes_apart_named",
    "found_key_sql",
    "GeneratedId",
    "union_target",
    "refuse_non_member",
    "check_union_member_concept",
    "union_keys_missing_sql",
]


class RenderedSQL(str):
    """SQL literal text already produced by :func:`sql_literal`.

    Behaves exactly like the string it wraps; the class only marks the text
    so that consumers never mistake a rendered literal for the name of a
    column of a driving DataFrame.
    """

    __slots__ = ()


class LiteralValue(RenderedSQL):
    """The SQL literal of a plain field value (as ``sql_literal`` renders it), keeping the value as ``value``."""

    def __new__(cls, value):
        cell = super().__new__(cls, sql_literal(value))
        cell.value = as_python_scalar(value)
        return cell


# Value kinds the property fact loader writes as scalars (after as_python_scalar).
_WRITABLE_SCALARS = (
    str,
    bool,
    int,
    float,
    datetime.date,
    datetime.time,
    datetime.timedelta,
    decimal.Decimal,
    bytes,
)


def as_python_scalar(value):
    """Normalise a value read out of a DataFrame to a plain host value.

    Missing values (None, NaN, pandas NA/NaT, NumPy NaT) become ``None``;
    NumPy scalars become the host value of their kind; NumPy datetime and
    duration values, arrays and everything else come back unchanged.
    """
    if value is not None and not hasattr(value, "__len__"):
        try:
            import pandas as pd

            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return value
    if getattr(dtype, "kind", None) in ("M", "m"):
        # Converting would turn a nanosecond value into a bare integer.
        return value
    if item is None:
        return value
    if getattr(value, "ndim", None) == 0:
        try:
            return item()
        except Exception:
            return value
    return value


def _blob_literal(data: bytes) -> str:
    # Every byte as a \xHH escape: the literal carries the bytes themselves.
    return "'" + "".join("\\x%02X" % b for b in data) + "'::BLOB"


def sql_literal(value) -> str:
    """Return SQL literal text for ``value``.

    Every missing value (NaN included) renders as NULL; booleans as TRUE or
    FALSE; integers and finite floats bare; infinities as 'inf' / '-inf';
    tz-aware datetimes as their UTC wall time; byte strings as BLOB
    literals; anything else as a quoted string of its text form.
    """
    v = as_python_scalar(value)
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, int):
        return str(int(v))
    if isinstance(v, float):
        if math.isinf(v):
            return "'inf'" if v > 0 else "'-inf'"
        return repr(float(v))
    if isinstance(v, datetime.datetime) and v.tzinfo is not None:
        v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if isinstance(v, (bytes, bytearray, memoryview)):
        return _blob_literal(bytes(v))
    return sql_string_literal(str(v))


def lookup_condition(lhs_sql: str, value) -> str:
    """One lookup condition on the already-quoted column ``lhs_sql``.

    A missing value gives an IS NULL test (an equality with NULL never
    holds); any other value an equality with its rendered literal.
    """
    if as_python_scalar(value) is None:
        return lhs_sql + " IS NULL"
    return lhs_sql + " = " + sql_literal(value)


# ----------------------------------------------------------------------
# Loader support
# ----------------------------------------------------------------------


def creation_written(concept, fields):
    """The entity creation that a look-up by ``fields`` ((name, value) pairs) asks for, as a program writes
    it: ``Branch.new(region='s', num=<Integer>)``, each key field the look-up leaves out shown by its type (a
    new entity needs its whole key)."""
    given = [str(name) + "=" + repr(value) for name, value in fields]
    named = {str(name) for name, _value in fields}
    try:
        scheme = concept.get_identity_scheme()
    except Exception:
        scheme = {}
    wanted = [str(key) + "=<" + str(getattr(kind, "name", kind)) + ">" for key, kind in scheme.items()
              if str(key) not in named]
    return str(concept._concept_name) + ".new(" + ", ".join(given + wanted) + ")"


def get_concept_class(ref_or_concept):
    """The concept behind an entity creation, a concept reference or a concept."""
    if hasattr(ref_or_concept, "_concept"):
        return ref_or_concept._concept
    if hasattr(ref_or_concept, "concept"):
        return ref_or_concept.concept
    return ref_or_concept


def concept_family(model, concept):
    """[(concept name, table name)] of the concept and of every subtype with a table.

    A subtype's entities live only in the subtype's own table, so finding an
    entity of a concept means reading the concept's table and each of these.
    The concept itself always comes first; a subtype whose table does not
    exist (yet) holds no entity and is left out.
    """
    family = [(str(concept._concept_name), str(concept.table_name))]
    subtypes = []
    for sub in concept_descendants(concept):
        table = getattr(sub, "table_name", None)
        if table and str(table) != family[0][1] and all(str(table) != t for _, t in subtypes):
            subtypes.append((str(sub._concept_name), str(table)))
    if not subtypes:
        return family
    present = {
        r[0]
        for r in model.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND list_contains(?, table_name)",
            [[t for _, t in subtypes]],
        ).fetchall()
    }
    return family + [(n, t) for n, t in subtypes if t in present]


def family_rows_sql(model, family):
    """A FROM item with the rows of every table of ``family`` and their concept's name.

    One table answers with the table itself; several with the union of the
    columns they share plus ``"__concept"``, the name of the concept whose
    table holds each row. Returns (SQL, whether it carries "__concept").
    """
    if len(family) == 1:
        return quote_identifier(family[0][1]), False
    rows = model.con.execute(
        "SELECT table_name, column_name FROM duckdb_columns() WHERE database_name = current_database() "
        "AND schema_name = current_schema() AND list_contains(?, table_name) ORDER BY column_index",
        [[t for _, t in family]],
    ).fetchall()
    columns = {}
    for table, column in rows:
        columns.setdefault(table, []).append(column)
    shared = [c for c in columns.get(family[0][1], []) if all(c in columns.get(t, ()) for _, t in family)]
    select = ", ".join(quote_identifier(c) for c in shared)
    one_identity, key = _tables_of_one_identity(model, family)
    field = _first_identity_field(model, family)
    if key not in shared or field not in shared or len(one_identity) < 2:
        one_identity = []
    apart = _tables_apart(model, family, columns, key) if key in shared else set()
    own = [t for t in one_identity or [family[0][1]] if key in columns.get(t, ())]
    parts = [
        "SELECT " + select + ", " + sql_string_literal(name) + " AS \"__concept\" FROM " + quote_identifier(table)
        + (_not_held_by(own, table, key) if table in apart else "")
        for name, table in family if table not in one_identity
    ]
    if len(one_identity) > 1:
        parts.insert(0, _one_row_per_entity(family, one_identity, shared, key, field))
    return "(" + " UNION ALL ".join(parts) + ")", True


def _tables_apart(model, family, columns, key):
    """The tables of ``family``'s subtypes with an identity of their own, keyed by ``key`` as the concept is."""
    concepts = concepts_by_name(model)
    root = concepts.get(family[0][0])
    out = set()
    for name, table in family[1:]:
        sub = concepts.get(name)
        if root is not None and sub is not None and key in columns.get(table, ()) and not shares_identity_with(sub, root):
            out.add(table)
    return out


def _not_held_by(own, table, key):
    """The condition keeping a row of ``table``, a subtype's own entity, only where no table of the concept's
    own identity (``own``) holds its key: the concept's key names the entity stored as the concept's first,
    and a subtype's entity of that key is looked up through the subtype."""
    if not own:
        return ""
    key_sql = quote_identifier(key)
    return " WHERE NOT EXISTS (" + " UNION ALL ".join(
        "SELECT 1 FROM " + quote_identifier(t) + " AS __o WHERE __o." + key_sql + " = " + quote_identifier(table)
        + "." + key_sql for t in own) + ")"


def subtypes_apart_named(model, concept, fields):
    """Where a look-up of ``concept`` by the literal ``fields`` matches entities of several of its subtypes,
    each with an identity of its own, and none of the concept's own: the sentence naming them and the
    look-up that singles out each; otherwise ''."""
    try:
        rows_sql, tagged = family_rows_sql(model, concept_family(model, concept))
        if not tagged or not fields:
            return ""
        where = " AND ".join(lookup_condition(quote_identifier(str(k)), v) for k, v in fields.items())
        names = [str(r[0]) for r in model.con.execute(
            "SELECT DISTINCT \"__concept\" FROM " + rows_sql + " AS __e WHERE " + where + " ORDER BY 1").fetchall()]
    except Exception:
        return ""
    if len(names) < 2 or str(concept._concept_name) in names:
        return ""
    shown = ", ".join(str(k) + "=" + repr(as_python_scalar(v)) for k, v in fields.items())
    return (" No " + str(concept._concept_name) + " of its own holds that key; a " + " and a ".join(names)
            + " do, each with an identity of its own: write " + " or ".join(n + ".lookup(" + shown + ")" for n in names)
            + " for the one meant.")


def _first_identity_field(model, family):
    """The first stored field of the identity of ``family``'s concept."""
    root = concepts_by_name(model).get(family[0][0])
    keys = list(root.get_identity_scheme()) if root is not None else []
    return keys[0] if len(keys) > 1 else (get_pk_column(root) if root is not None else None)


def _tables_of_one_identity(model, family):
    """The tables of ``family`` that keep the concept's entities by its own identity, in family order,
    and that identity's key column.

    A subtype without an identity of its own keeps its entities by the
    concept's: a key stored in its table and in the concept's (an entity
    classified into the subtype later) or in two subtypes' tables is one
    entity. A subtype with an identity of its own keeps entities of its own.
    """
    concepts = concepts_by_name(model)
    root = concepts.get(family[0][0])
    if root is None:
        return [], None
    keys = list(root.get_identity_scheme())
    pk = get_pk_column(root)
    if not keys:
        return [], None
    held = dict(family[1:])
    tables = [family[0][1]]
    for name in _breadth_first_by_name(concepts, root):
        sub = concepts.get(name)
        if (name in held and list(sub.get_identity_scheme()) == keys and get_pk_column(sub) == pk
                and shares_identity_with(sub, root)):
            tables.append(held[name])
    return tables, pk


def _breadth_first_by_name(concepts, root):
    """Names of the subtypes of ``root``, breadth first, the children of each concept in name order.

    This is the order in which a query reads a hierarchy's tables: of two tables holding a value for one
    entity, the later one's is the entity's.
    """
    children = {}
    for name, concept in concepts.items():
        for parent in getattr(concept, "extends", None) or ():
            children.setdefault(str(getattr(parent, "_concept_name", parent)), []).append(str(name))
    out, seen, queue = [], {str(root._concept_name)}, [str(root._concept_name)]
    while queue:
        current = queue.pop(0)
        for child in sorted(children.get(current, ())):
            if child not in seen:
                seen.add(child)
                out.append(child)
                queue.append(child)
    return out


def _one_row_per_entity(family, tables, shared, key, field):
    """SELECT of one row per ``key`` of ``tables`` (each a table of one identity, in family order).

    Each column is the value of the most specific table that holds one (the
    last in family order), as a query over the concept reads it; ``"__concept"``
    names the concept of the most specific table that holds the key.
    """
    names = dict((t, n) for n, t in family)
    key_sql = quote_identifier(key)
    aliases = ["__t%d" % i for i in range(len(tables))]
    keys = " UNION ".join("SELECT " + key_sql + " FROM " + quote_identifier(t) for t in tables)
    items = []
    for column in shared:
        if column == key:
            items.append("__k." + key_sql)
            continue
        col = quote_identifier(column)
        items.append("coalesce(" + ", ".join(a + "." + col for a in reversed(aliases)) + ") AS " + col)
    # Whether a table holds the key is read from a stored identity field: a generated key column reads
    # as text even where the outer join found no row.
    present = quote_identifier(field)
    held = "CASE " + " ".join(
        "WHEN " + a + "." + present + " IS NOT NULL THEN " + sql_string_literal(names[t])
        for a, t in reversed(list(zip(aliases, tables)))) + " END"
    out = "SELECT " + ", ".join(items) + ", " + held + " AS \"__concept\" FROM (" + keys + ") AS __k"
    for a, t in zip(aliases, tables):
        out += " LEFT JOIN " + quote_identifier(t) + " AS " + a + " ON " + a + "." + key_sql + " = __k." + key_sql
    return out


def union_target(model, prop):
    """The union concept ``prop`` links to, or None when its target is no union."""
    name = getattr(prop, "target_concept_name", None)
    if not name or not getattr(prop, "is_concept_to_concept", False):
        return None
    target = concepts_by_name(model).get(name)
    if target is not None and getattr(target, "_is_concept_union", False):
        return target
    return None


def refuse_non_member(call, prop, union, given):
    """Raise the ValueError for a link from ``prop`` into ``union`` to ``given``, which is no member."""
    members = list(union._union_members)
    raise ValueError(
        call + ": " + repr(str(getattr(prop, "name", "?"))) + " links to " + str(union._concept_name)
        + ", the union of " + ", ".join(members) + " -- " + given + " is not one of its members. Nothing was "
        "written. Link an entity of " + " or ".join(members) + " (for instance " + members[0]
        + ".lookup(...)), or a key one of them holds."
    )


def check_union_member_concept(call, prop, union, concept):
    """Refuse a link into ``union`` to an entity of ``concept`` unless it is a member (or the union)."""
    name = getattr(concept, "_concept_name", None)
    if concept is union or name in union._union_members:
        return
    refuse_non_member(call, prop, union, "a " + str(name))


def union_keys_missing_sql(union, key_sql, source_from, where="TRUE"):
    """SELECT of up to five distinct keys (as text) of ``source_from`` that no member of ``union`` holds."""
    text = "CAST(" + key_sql + " AS VARCHAR)"
    return (
        "SELECT DISTINCT " + text + " FROM " + source_from + " WHERE " + key_sql + " IS NOT NULL AND " + where
        + " AND " + text + " NOT IN (SELECT id FROM " + quote_identifier(union.table_name) + " WHERE id IS NOT NULL)"
        " ORDER BY ALL LIMIT 5"
    )


_ID_COLUMN_PROBE = (
    "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
    " AND database_name = current_database() AND schema_name = current_schema()"
)


def _table_read(model, table_name, sql):
    """The rows of ``sql``, a read of the catalog about ``table_name`` (its one parameter), on the model's
    connection. Inside a load, with no catalog registration waiting, the answer is kept with the table's
    column list and served from there until a statement may have changed the table or the current
    database or schema (see column_cache): a load of every fact asks the same two questions of the same
    tables. Elsewhere the statement runs each time, as the statement it is (settling the rules first)."""
    keeps = writes_facts_here(model) and not registration_waits(model)
    if keeps:
        rows = column_cache.remembered_read(model, table_name, sql)
        if rows is not None:
            return rows
    rows = model.con.execute(sql, [table_name]).fetchall()
    if keeps:
        column_cache.remember_read(model, table_name, sql, rows)
    return rows


def has_writable_id_column(model, table_name):
    """Whether ``table_name`` has a plain "id" column an INSERT may fill.

    Only the table of that name in the current database and schema is
    consulted; a column with a default (a generated identity) is not
    writable. Any failure of the probe answers false.
    """
    try:
        rows = _table_read(model, table_name, _ID_COLUMN_PROBE)
    except Exception:
        return False
    if not rows:
        return False
    return rows[0][0] is None


_ID_TYPE_PROBE = (
    "SELECT table_name, data_type FROM duckdb_columns() WHERE list_contains(?, table_name)"
    " AND lower(column_name) = 'id' AND database_name = current_database() AND schema_name = current_schema()"
)

_INTEGER_ID_TYPES = frozenset(
    {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"}
)
_TEXT_ID_TYPES = frozenset({"VARCHAR", "UUID"})


def _id_key_owner(concept):
    """The topmost concept whose own identity declares ``id`` (the concept itself if none does)."""
    owner = concept
    queue = [concept]
    seen = set()
    while queue:
        current = queue.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        if "id" in (getattr(current, "identify_by", None) or {}):
            owner = current
        queue.extend(getattr(current, "extends", None) or ())
    return owner


class GeneratedId:
    """How new rows of a concept get the value of an ``id`` column the caller left out.

    A text key takes a fresh ``uuid()``; an integer key (one a supertype
    declares, say) the next numbers after the largest key held by the
    owner of the key and every subtype, so the new entity's key is unique
    among all entities that share it.
    """

    def __init__(self, model, concept, call):
        owner = _id_key_owner(concept)
        family = concept_family(model, owner)
        tables = [t for _, t in family]
        if str(concept.table_name) not in tables:
            tables.append(str(concept.table_name))
        types = dict(model.con.execute(_ID_TYPE_PROBE, [tables]).fetchall())
        sql_type = str(types.get(str(concept.table_name), "VARCHAR")).upper()
        if sql_type in _TEXT_ID_TYPES:
            self.base = None
            return
        if sql_type not in _INTEGER_ID_TYPES:
            owner_text = (
                "" if owner is concept else ", the identity " + str(concept._concept_name) + " takes from "
                + str(owner._concept_name)
            )
            raise ValueError(
                call + " gives no value for 'id' (" + sql_type + owner_text + "), and no key of that type "
                "can be made up. Nothing was written. Pass id=... to .new(...)."
            )
        self.base = (
            "(SELECT coalesce(max(__m), 0) FROM ("
            + " UNION ALL ".join(
                "SELECT max(\"id\") AS __m FROM " + quote_identifier(t) for t in tables if t in types
            )
            + "))"
        )

    def largest(self, model):
        """The largest key held now (0 for none), from which literal rows are numbered; None for ``uuid()``."""
        if self.base is None:
            return None
        return int(first_row(model.con.execute("SELECT " + self.base))[0])

    @staticmethod
    def literal_sql(largest, position):
        """The key of the ``position``-th (from 1) row of rows numbered after ``largest`` (None: ``uuid()``)."""
        if largest is None:
            return "uuid()"
        return str(int(largest) + int(position))

    def per_row_sql(self):
        """The key of each row of an INSERT ... SELECT."""
        if self.base is None:
            return "uuid()"
        return "(" + self.base + " + row_number() OVER ())"


# Edge-cache statements issued while a load is open wait here and run once
# the load's writes are committed, so a load that is rolled back announces
# no edges.


def _run_edge_sync(model, sql, params):
    try:
        model.con.execute(sql, params)
    except Exception as exc:
        log.warning(
            "WARNING: sovra_add_edge cache sync failed ("
            + str(exc)
            + "); graph cache may be stale for: "
            + str(sql)
        )




def sync_edge_cache(model, sql, params):
    """Run one ``sovra_add_edge`` statement; a failure only prints a warning."""
    pending = kept_of(model).pending_edge_syncs
    if pending is not None:
        pending.append((sql, params))
        return None
    _run_edge_sync(model, sql, params)
    return None


def _begin_edge_sync_deferral(model):
    """Start collecting edge-cache statements; returns whether this call started it."""
    kept = kept_of(model)
    if kept.pending_edge_syncs is not None:
        return False
    kept.pending_edge_syncs = []
    return True


class _Cleanup(str):
    """A statement that must run after the edge-cache statements queued before it."""

    __slots__ = ()


class _Unregister(_Cleanup):
    """The name of a registered view to unregister after the edge-cache statements queued before it."""

    __slots__ = ()


def _run_cleanup(model, sql):
    try:
        if isinstance(sql, _Unregister):
            model.con.unregister(str(sql))
        else:
            model.con.execute(sql)
    except Exception:
        pass  # a scratch table already gone with a rolled-back load


def drop_after_edge_syncs(model, table_sql):
    """Drop the scratch table ``table_sql`` once the edge statements reading it have run.

    A loader that reads the pairs it wrote from a scratch table queues its
    edge-cache statements first and then this; the drop runs whether the
    load commits (after the statements) or is rolled back.
    """
    sql = _Cleanup("DROP TABLE IF EXISTS " + table_sql)
    pending = kept_of(model).pending_edge_syncs
    if pending is not None:
        pending.append((sql, None))
        return None
    _run_cleanup(model, sql)
    return None


def unregister_after_edge_syncs(model, view):
    """Unregister the view ``view`` once the edge statements reading it have run (as ``drop_after_edge_syncs``)."""
    name = _Unregister(view)
    pending = kept_of(model).pending_edge_syncs
    if pending is not None:
        pending.append((name, None))
        return None
    _run_cleanup(model, name)
    return None


def edge_syncs_deferred(model):
    """Whether a load is collecting edge-cache statements now (they run when it ends)."""
    return kept_of(model).pending_edge_syncs is not None


def _end_edge_sync_deferral(model, run):
    """Stop collecting; run the collected statements when ``run`` is true.

    Queued scratch-table drops run either way.
    """
    pending = kept_of(model).take("pending_edge_syncs") or []
    for sql, params in pending:
        if isinstance(sql, _Cleanup):
            _run_cleanup(model, sql)
        elif run:
            _run_edge_sync(model, sql, params)


_UNIQUE_KEYS_HERE = (
    "SELECT constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND "
    "constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND database_name = current_database() "
    "AND schema_name = current_schema()"
)


def _unique_keys(model, table_name):
    """The column sets (lower case) of the table's primary and unique keys; None if unknown."""
    try:
        rows = _table_read(model, table_name, _UNIQUE_KEYS_HERE)
    except Exception:
        return None
    keys = []
    for (names,) in rows:
        columns = {str(n).lower() for n in names or ()}
        if columns not in keys:
            keys.append(columns)
    return keys


# ----------------------------------------------------------------------
# Look-ups of the rows a load writes (used by loader_concept_rows)
# ----------------------------------------------------------------------


def _is_lookup_reference(cell):
    return type(cell).__name__ == "ConceptReference" and bool(getattr(cell, "lookup_fields", None))


def _frame_view_name(frame):
    return "temp_df_" + str(id(frame))


def _lookup_target(model, cell):
    """(target concept, FROM item over its rows and its subtypes' rows, quoted key column, tagged)."""
    target = cell.concept
    rows_sql, tagged = family_rows_sql(model, concept_family(model, target))
    return target, rows_sql, quote_identifier(get_pk_column(target)), tagged


def found_key_sql(concept, alias, tagged=False):
    """The key of the ``concept`` row an outer join found under ``alias``; NULL where it found none.

    A table of a concept identified by several fields generates its key
    from them, and the database computes a generated column of the row an
    outer join did not find from that row's missing fields: the joined text
    of no parts is '', not NULL. So the key is read only where the first key
    field, which every stored row holds, is present. ``tagged`` rows (a
    union over a hierarchy's tables) carry their key as a plain column.
    """
    key_sql = alias + "." + quote_identifier(get_pk_column(concept))
    scheme = getattr(concept, "get_identity_scheme", None)
    fields = list(scheme() or ()) if scheme is not None and not tagged else []
    if len(fields) < 2 or "id" in fields:
        return key_sql
    return "CASE WHEN " + alias + "." + quote_identifier(fields[0]) + " IS NOT NULL THEN " + key_sql + " END"


def _describe_lookup(cell):
    shown = []
    for field, value in cell.lookup_fields.items():
        if hasattr(value, "wrapper") and not _is_lookup_reference(value):
            shown.append(str(field) + "=" + repr(value))  # relation.column
        else:
            shown.append(str(field) + "=" + repr(as_python_scalar(value)))
    return str(cell.concept._concept_name) + ".lookup(" + ", ".join(shown) + ")"


def _literal_lookup_sql(model, concept, column, cell, probed):
    """The key sub-select of a literal lookup, after checking it names exactly one row."""
    target = cell.concept
    key_sql = quote_identifier(get_pk_column(target))
    family = concept_family(model, target)
    rows_sql, tagged = family_rows_sql(model, family)
    where = " AND ".join(
        lookup_condition(quote_identifier(k), v) for k, v in cell.lookup_fields.items()
    )
    probe_key = (rows_sql, key_sql, where)
    if probe_key not in probed:
        concept_sql = '"__concept"' if tagged else sql_string_literal(family[0][0])
        rows = model.con.execute(
            "SELECT " + key_sql + ", " + concept_sql + " FROM " + rows_sql + " WHERE " + where + " LIMIT 2"
        ).fetchall()
        probed[probe_key] = rows
    rows = probed[probe_key]
    head = "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(str(column)) + " to "
    if not rows or rows[0][0] is None:
        raise ValueError(
            head + _describe_lookup(cell) + ", which matches no row. Nothing was written. "
            "Create the target first, or correct the lookup."
        )
    if len(rows) > 1:
        raise ValueError(
            head + _describe_lookup(cell) + ", which matches several " + str(target._concept_name)
            + " rows, so the entity to link is ambiguous. Nothing was written. Look the target up by "
            "fields that single out one row, such as its identity." + subtypes_apart_named(model, target, cell.lookup_fields)
        )
    # The row's own table: the concept's, or the subtype's that holds the entity. An entity stored in
    # several tables of one identity is read as one row, each value from the table that holds it.
    table_sql = rows_sql if tagged else quote_identifier(dict(family)[rows[0][1]])
    return "(SELECT " + key_sql + " FROM " + table_sql + " WHERE " + where + ")"


def _source_lookup_join(model, concept, column, cell, source_from, alias, deferred=None):
    """(select expression, LEFT JOIN clause) of a lookup correlated with the source rows.

    Every source row whose lookup values are all present must match exactly
    one target row; a row with a missing lookup value links to nothing. Both
    are checked before anything is written, so the join gives each source
    row one row. When every table of the target has a key among the looked-up
    columns and ``deferred`` is a list, only the check for several matches
    runs here: the check for rows that match nothing is appended to
    ``deferred`` as a :class:`DeferredLookup`, for the insert to make (see
    ``SourceInsert.run``).
    """
    target, table_sql, key_sql, tagged = _lookup_target(model, cell)
    conditions = []
    source_cols = []
    join_conditions = []
    for field, value in cell.lookup_fields.items():
        lhs = "__lookup." + quote_identifier(field)
        joined = alias + "." + quote_identifier(field)
        if hasattr(value, "wrapper") and not _is_lookup_reference(value):
            source_col = "__src." + quote_identifier(value.name)
            conditions.append(lhs + " = " + source_col)
            join_conditions.append(joined + " = " + source_col)
            source_cols.append(source_col)
        else:
            conditions.append(lookup_condition(lhs, value))
            join_conditions.append(lookup_condition(joined, value))
    where = " AND ".join(conditions)
    body = " FROM " + table_sql + " AS __lookup WHERE " + where + ")"
    by_keys = bool(source_cols) and _lookup_by_keys(model, cell)
    keyed = bool(source_cols) and not _lookup_values_shared(model, cell, table_sql, by_keys)

    def refuse():
        if keyed:
            bad = _unmatched_source_rows(model, source_from, source_cols, table_sql, where)
        else:
            present = " AND ".join(col + " IS NOT NULL" for col in source_cols)
            if source_cols:
                # Each distinct set of look-up values is matched once, however many rows carry it.
                keys_from = (
                    "(SELECT DISTINCT " + ", ".join(dict.fromkeys(source_cols)) + " FROM " + source_from
                    + " AS __src WHERE " + present + ")"
                )
            else:
                keys_from = source_from
            check = (
                "SELECT * FROM (SELECT " + (", ".join(source_cols) or "NULL")
                + ", (SELECT count(*)" + body + " AS __matches FROM " + keys_from + " AS __src"
                + ") WHERE __matches <> 1 LIMIT 5"
            )
            bad = model.con.execute(check).fetchall()
        if bad:
            shown = ", ".join(
                (repr(row[0]) if len(row) == 2 else repr(tuple(row[:-1])))
                + (" (no match)" if row[-1] == 0 else " (" + str(row[-1]) + " matches)")
                for row in bad
            )
            raise ValueError(
                "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(str(column))
                + " from " + _describe_lookup(cell) + ", but some source rows match no "
                + str(target._concept_name) + " row or several: " + shown + ". Nothing was written. "
                "Create the missing " + str(target._concept_name) + " rows first, drop those rows from the "
                "source, or look the target up by its identity."
            )

    if keyed and by_keys and _key_read_as_is(model, cell, source_from, table_sql, tagged):
        # The look-up finds the target by its key, and the source column holds values of the key's
        # own type: a row that finds its target links to the very value it holds, so no join is
        # needed, only the check that every present value is found (before anything is written).
        if deferred is not None:
            deferred.append(DeferredLookup(None, refuse))
        else:
            refuse()
        return source_cols[0], ""
    if keyed and by_keys and deferred is not None:
        # A matched row has a row id (or the concept of a union's row); an unmatched one has none.
        found = alias + "." + ('"__concept"' if tagged else "rowid")
        present = " AND ".join(col + " IS NOT NULL" for col in source_cols)
        deferred.append(DeferredLookup(found + " IS NOT NULL OR NOT (" + present + ")", refuse))
    else:
        refuse()
    join = " LEFT JOIN " + table_sql + " AS " + alias + " ON " + " AND ".join(join_conditions)
    return found_key_sql(target, alias, tagged), join


# Key types whose values are equal exactly when they are the same value (no collation, no
# rounding), so a key found by ``=`` is the value it was looked up by.
_EXACT_KEY_TYPES = frozenset(
    ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
     "UHUGEINT")
)


def _key_read_as_is(model, cell, source_from, table_sql, tagged):
    """Whether a look-up links each source row to the value of its one source column itself.

    True when the target is one table, the look-up names only its key
    column, from a source column, and both columns have the same integer
    type: then the row found by ``key = value`` holds exactly ``value``.
    """
    if tagged or len(cell.lookup_fields) != 1:
        return False
    field, value = next(iter(cell.lookup_fields.items()))
    if not hasattr(value, "wrapper") or _is_lookup_reference(value):
        return False
    if str(field).lower() != str(get_pk_column(cell.concept)).lower():
        return False
    target = model.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = lower(?)"
        " AND database_name = current_database() AND schema_name = current_schema()",
        [table_sql[1:-1].replace('""', '"'), str(field)],
    ).fetchall()
    if len(target) != 1 or str(target[0][0]) not in _EXACT_KEY_TYPES:
        return False
    source = [
        str(sql_type)
        for name, sql_type in model.con.execute(
            "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + source_from + ")"
        ).fetchall()
        if str(name) == str(value.name)
    ]
    return source == [str(target[0][0])]


class DeferredLookup:
    """A look-up whose source rows matching nothing are still to be refused.

    ``found_sql`` holds for a source row that found its target or has a
    look-up value missing (None for a look-up read without a join, whose
    rows must be checked before the insert); ``refuse`` looks for the rows
    that match nothing and raises the load's refusal when there are any.
    """

    __slots__ = ("found_sql", "refuse")

    def __init__(self, found_sql, refuse):
        self.found_sql = found_sql
        self.refuse = refuse


def _unmatched_source_rows(model, source_from, source_cols, table_sql, where):
    """The source rows (at most five) that match no target row, when none can match several."""
    present = " AND ".join(col + " IS NOT NULL" for col in source_cols)
    return [
        tuple(row) + (0,)
        for row in model.con.execute(
            "SELECT " + ", ".join(source_cols) + " FROM (SELECT DISTINCT " + ", ".join(dict.fromkeys(source_cols))
            + " FROM " + source_from + " AS __src WHERE " + present + " AND NOT EXISTS (SELECT 1 FROM "
            + table_sql + " AS __lookup WHERE " + where + ") LIMIT 5) AS __src"
        ).fetchall()
    ]


def _framed_fields(cell):
    return [
        field for field, value in cell.lookup_fields.items()
        if hasattr(value, "wrapper") and not _is_lookup_reference(value)
    ]


def _lookup_by_keys(model, cell):
    """Whether every table of the target's family has a key among the looked-up columns."""
    looked_up = {str(f).lower() for f in _framed_fields(cell)}
    for _, table in concept_family(model, cell.concept):
        keys = _unique_keys(model, table)
        if not keys or not any(key <= looked_up for key in keys):
            return False
    return True


def _lookup_values_shared(model, cell, table_sql, by_keys):
    """Whether two target rows may share the values a frame looks them up by.

    When every table of the target's family has a key among the looked-up
    columns (``by_keys``), rows of one table never share them, and only a
    row of one table meeting a row of another can: one join per pair of
    tables, which reads little when subtypes hold few rows. Otherwise the
    target's rows are grouped by those values.
    """
    framed = _framed_fields(cell)
    literal = [
        (field, value) for field, value in cell.lookup_fields.items()
        if not (hasattr(value, "wrapper") and not _is_lookup_reference(value))
    ]
    family = concept_family(model, cell.concept)
    if by_keys:
        # Tables of one identity are read one row per entity.
        merged = set(_tables_of_one_identity(model, family)[0]) if len(family) > 1 else set()
        for i, (_, first) in enumerate(family):
            for _, second in family[i + 1:]:
                if first in merged and second in merged:
                    continue
                conds = ["__a." + quote_identifier(f) + " = __b." + quote_identifier(f) for f in framed]
                conds += [lookup_condition(side + quote_identifier(f), v) for f, v in literal for side in ("__a.", "__b.")]
                if first_row(model.con.execute(
                    "SELECT 1 FROM " + quote_identifier(first) + " AS __a JOIN " + quote_identifier(second)
                    + " AS __b ON " + " AND ".join(conds) + " LIMIT 1"
                )):
                    return True
        return False
    lookup_cols = ["__lookup." + quote_identifier(field) for field in framed]
    shared = first_row(model.con.execute(
        "SELECT 1 FROM " + table_sql + " AS __lookup WHERE " + " AND ".join(
            [c + " IS NOT NULL" for c in lookup_cols]
            + [
                lookup_condition("__lookup." + quote_identifier(field), value)
                for field, value in cell.lookup_fields.items()
                if not (hasattr(value, "wrapper") and not _is_lookup_reference(value))
            ]
        )
        + " GROUP BY " + ", ".join(lookup_cols) + " HAVING count(*) > 1 LIMIT 1"
    ))
    return bool(shared)


_COLUMNS_HERE = (
    "SELECT lower(column_name) FROM duckdb_columns() WHERE table_name = ?"
    " AND database_name = current_database() AND schema_name = current_schema()"
)


def _refuse_missing_columns(model, concept, quoted_columns):
    """Refuse columns the concept's table lacks.

    DuckDB's INSERT OR IGNORE drops a column list entry that names no column
    of the table without an error, so the value would vanish silently.
    """
    rows = _table_read(model, concept.table_name, _COLUMNS_HERE)
    if not rows:
        return  # a table outside the current schema: left to the database
    present = {r[0] for r in rows}
    missing = [
        c[1:-1].replace('""', '"') for c in quoted_columns if c[1:-1].replace('""', '"').lower() not in present
    ]
    gone = [(c, stored_in(model, concept.table_name, c)) for c in missing]
    if missing and all(stored for _c, stored in gone):
        # Declared, and so made when they were: someone dropped them since, past the model's connection.
        names = [name for _c, stored in gone for name, _type in stored]
        one = len(missing) == 1
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) writes the column" + ("" if one else "s")
            + " " + ", ".join(repr(c) for c in missing) + ", which the table " + repr(str(concept.table_name))
            + " does not have now: " + ", ".join(names) + (" is" if len(names) == 1 else " are")
            + " stored there. Nothing was written. Add " + ("it" if one else "them") + " again through m.con ("
            + "; ".join(column_back(concept.table_name, c, stored[0][1]) for c, stored in gone) + ") and load again."
        )
    if missing:
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) writes the column(s) "
            + ", ".join(repr(c) for c in missing) + ", which the table " + repr(str(concept.table_name))
            + " does not have, so the value(s) would be lost. Nothing was written. Declare the property "
            "on " + str(concept._concept_name) + " first, or correct the field name."
        )
