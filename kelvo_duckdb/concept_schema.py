"""Concept tables: identity columns, primary keys and key column types.

``sync_concept_schema`` gives a concept its table (unless the table already
exists) and queues the concept's registration with the extension's catalog.
``_resolve_concept_identity_sql_type`` is the one rule for the type of any
column that stores a key of a concept. ``_warn_on_brownfield_identity_type_mismatch``
warns when a concept is declared over an existing table whose identity
columns disagree with the declared key types.
"""

from __future__ import annotations

import warnings

import kelvo_duckdb.catalog_batch as catalog_batch
from kelvo_duckdb.model_state import concepts_by_name
from .composite_key import composite_key_column, composite_key_sql
from .sql_text import quote_identifier, sql_string_literal, validate_sql_type_name
from .storage_undo import made

__all__ = ["sync_concept_schema"]


def _is_concept(value) -> bool:
    # Tested by class: the truth test of a language expression raises.
    # recursion inside the language core
    from .concept import Concept

    return isinstance(value, Concept)


def _concept_label(concept) -> str:
    return str(getattr(concept, "_concept_name", concept))


# ---------------------------------------------------------------------------
# Key column types
# ---------------------------------------------------------------------------


def _declares_direct_supertype(child, parent) -> bool:
    # recursion inside the language core
    from .expression import declares_direct_supertype

    return declares_direct_supertype(child, parent)


def _resolve_concept_identity_sql_type(target_concept, _path=None):
    """SQL type text of a column that stores a key of ``target_concept``.

    One key: that key's type, following concept-typed keys to any depth. Two
    or more keys: VARCHAR (the generated composite ``id``). No key: the one
    type shared by the single-key direct subtypes, else VARCHAR. A cycle of
    concept-typed keys raises ``ValueError`` naming it.
    """
    path = [] if _path is None else _path
    if any(c is target_concept for c in path):
        start = next(i for i, c in enumerate(path) if c is target_concept)
        cycle = " -> ".join(_concept_label(c) for c in path[start:] + [target_concept])
        raise ValueError(
            "concept identity keys form a cycle (" + cycle + "): a key column's type cannot be "
            "resolved -- give one of these concepts an identify_by key of a primitive type."
        )
    path = path + [target_concept]
    identity = target_concept.get_identity_scheme()
    if len(identity) == 1:
        declared = next(iter(identity.values()))
        if _is_concept(declared):
            return _resolve_concept_identity_sql_type(declared, path)
        sql_type = getattr(declared, "sql_type", None)
        return sql_type if sql_type is not None else "VARCHAR"
    if len(identity) > 1:
        return "VARCHAR"
    model = getattr(target_concept, "model", None)
    registry = concepts_by_name(model)
    found = set()
    for candidate in list(registry.values()):
        if candidate is target_concept or not _declares_direct_supertype(candidate, target_concept):
            continue
        if len(candidate.get_identity_scheme()) == 1:
            found.add(_resolve_concept_identity_sql_type(candidate, path))
    if len(found) == 1:
        return next(iter(found))
    return "VARCHAR"


# ---------------------------------------------------------------------------
# Identity type check on existing tables
# ---------------------------------------------------------------------------

_TYPE_FAMILIES = {
    "integer": {
        "BIGINT", "HUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "INTEGER", "LONG", "SHORT",
        "SIGNED", "SMALLINT", "TINYINT", "UBIGINT", "UHUGEINT", "UINTEGER", "USMALLINT", "UTINYINT",
    },
    "fractional": {"DECIMAL", "DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "NUMERIC", "REAL"},
    "string": {"BPCHAR", "CHAR", "ENUM", "STRING", "TEXT", "UUID", "VARCHAR"},
    "boolean": {"BOOL", "BOOLEAN", "LOGICAL"},
    "temporal": {
        "DATE", "DATETIME", "INTERVAL", "TIME", "TIMESTAMP", "TIMESTAMP_MS", "TIMESTAMP_NS",
        "TIMESTAMP_S", "TIMESTAMPTZ", "TIMETZ",
    },
    "binary": {"BINARY", "BIT", "BLOB", "BYTEA", "VARBINARY"},
}


def _type_family(sql_type):
    """The family of a type text ("integer", "string", ...) or None when unknown."""
    if sql_type is None or sql_type == "":
        return None
    head = str(sql_type).strip().upper()
    for cut in ("(", "[", "<", " "):
        pos = head.find(cut)
        if pos > 0:
            head = head[:pos]
    for family, heads in _TYPE_FAMILIES.items():
        if head in heads:
            return family
    return None


def _key_column_for(concept, key):
    try:
        props = getattr(concept, "properties", None)
        if props is not None and key in props:
            col = props[key].column_name
            if col:
                return col
    except Exception:
        pass
    return key


def _warn_on_brownfield_identity_type_mismatch(concept, identity):
    """Warn once when declared identity key types disagree with the existing columns."""
    if not identity:
        return None
    try:
        rows = concept.model.con.execute(
            "PRAGMA table_info(" + quote_identifier(concept.table_name) + ")"
        ).fetchall()
    except Exception:
        return None
    real = {str(row[1]).lower(): row[2] for row in rows}
    if not real:
        return None
    mismatches = []
    for key, declared in identity.items():
        column = _key_column_for(concept, key)
        real_type = real.get(str(column).lower())
        if real_type is None:
            continue
        if _is_concept(declared):
            declared_sql = _resolve_concept_identity_sql_type(declared)
        else:
            declared_sql = getattr(declared, "sql_type", None)
        if not declared_sql:
            continue
        fam_declared = _type_family(declared_sql)
        fam_real = _type_family(real_type)
        if fam_declared is None or fam_real is None or fam_declared == fam_real:
            continue
        mismatches.append((key, column, declared_sql, real_type))
    if not mismatches:
        return None
    detail = "; ".join(
        repr(key) + " declared " + str(declared_sql) + " but column " + repr(column) + " is " + str(real_type)
        for key, column, declared_sql, real_type in mismatches
    )
    warnings.warn(
        "sovra: concept " + repr(concept._concept_name) + " is declared over the pre-existing table "
        + repr(concept.table_name) + " with an identify_by type that disagrees with the real column: "
        + detail + ". Comparisons still work (DuckDB casts across types), but the model's idea of the "
        "key's type is what propagates to generated identity columns and to any concept keyed on this "
        "one, so the two will stay out of step. Declare the type the column actually has, or change the "
        "column.",
        UserWarning,
        stacklevel=2,
    )
    return None


# ---------------------------------------------------------------------------
# Concept tables
# ---------------------------------------------------------------------------

# A table or a view of that name. Case-insensitive, and only the database and schema the connection works
# in: DuckDB resolves unquoted and quoted names alike without regard to case, and a table of another
# attached database is not the one CREATE TABLE would make. DuckDB's own catalog functions answer what
# information_schema.tables answers at half the cost.
_TABLE_EXISTS_SQL = (
    "SELECT 1 FROM duckdb_tables() WHERE lower(table_name) = lower(?) "
    "AND database_name = current_database() AND schema_name = current_schema() "
    "UNION ALL SELECT 1 FROM duckdb_views() WHERE lower(view_name) = lower(?) "
    "AND database_name = current_database() AND schema_name = current_schema()"
)


def _table_exists(con, table_name) -> bool:
    try:
        run = getattr(con, "execute_catalog_neutral", None)
        if run is None:
            run = con.execute
        return len(run(_TABLE_EXISTS_SQL, [str(table_name), str(table_name)]).fetchall()) > 0
    except Exception:
        return False


def _registration_key_columns(concept, identity):
    if not identity:
        return "id"
    props = getattr(concept, "properties", None) or {}
    cols = []
    for key in identity:
        prop = props.get(key) if hasattr(props, "get") else None
        col = getattr(prop, "column_name", None) if prop is not None else None
        cols.append(col if col is not None else key)
    return ",".join(cols)


def _refuse_table_lacking_key_column(concept, identity):
    """Refuse a table already there for an identity of several fields one of which is named ``id``, when the
    table has no generated key column: such a table was written when the ``id`` field stood for the whole
    key, and reading it as keyed by every field would find no entity for the keys stored before."""
    if len(identity) < 2 or "id" not in identity:
        return
    column = composite_key_column(identity)
    table = str(concept.table_name)
    run = getattr(concept.model.con, "execute_catalog_neutral", None) or concept.model.con.execute
    found = run(
        "SELECT count(*) FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND column_name = ? "
        "AND database_name = current_database() AND schema_name = current_schema()",
        [table, column],
    ).fetchone()[0]
    if found:
        return
    fields = ", ".join(quote_identifier(k) for k in identity)
    raise ValueError(
        f"Concept({concept._concept_name!r}, identify_by=...): the table {table!r} is already there, keyed "
        f"by ({', '.join(str(k) for k in identity)}), but has no column {column!r}, the generated key text an "
        "identity of several fields with a field named 'id' is read by (a table written before such "
        "identities had one, or made by hand). Nothing was changed. Give the rows a table the model makes: "
        f"ALTER TABLE {quote_identifier(table)} RENAME TO {quote_identifier(table + '_old')}, declare the "
        f"concept again, then INSERT INTO {quote_identifier(table)} ({fields}, ...) SELECT {fields}, ... "
        f"FROM {quote_identifier(table + '_old')}; state again the relationships to it, which stored the "
        "'id' field alone."
    )


def _rekey_remembered_entities(concept, identity):
    """Give the keys the rule engine remembers of the entities its rules created (``sovra_rule_entities_``
    and the table's name) the type of the generated key column, where they were written before an identity
    of several fields with a field named ``id`` had one: kept as the fields together, each becomes the same
    key text the table generates; kept as one field's value, which names no entity alone, they are
    forgotten, and those entities stay as if written by hand (a retirement never deletes an entity made by
    hand on their account)."""
    if len(identity) < 2 or "id" not in identity:
        return
    con = concept.model.con
    remembered = "sovra_rule_entities_" + str(concept.table_name).lower()
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    found = run(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = 'k' "
        "AND database_name = current_database() AND schema_name = current_schema()",
        [remembered],
    ).fetchall()
    if not found or str(found[0][0]).upper() == "VARCHAR":
        return
    if str(found[0][0]).upper().startswith("STRUCT"):
        parts = ["struct_extract(\"k\", " + sql_string_literal(str(k)) + ")" for k in identity]
        text = composite_key_sql(parts, [_key_sql_type(declared) for declared in identity.values()])
        where = ""
    else:
        text, where = "NULL", " WHERE false"
    con.execute(
        "CREATE OR REPLACE TABLE " + quote_identifier(remembered) + " AS SELECT CAST(" + text + " AS VARCHAR) "
        "AS \"k\" FROM " + quote_identifier(remembered) + where
    )


def _key_sql_type(declared):
    if _is_concept(declared):
        return _resolve_concept_identity_sql_type(declared)
    sql_type = getattr(declared, "sql_type", None)
    return sql_type if sql_type is not None else "VARCHAR"


def sync_concept_schema(concept):
    """Create the concept's table when it is missing and queue its registration."""
    model = concept.model
    con = model.con
    exists = _table_exists(con, concept.table_name)
    concept._table_pre_existed = exists
    identity = concept.get_identity_scheme()
    if exists:
        _refuse_table_lacking_key_column(concept, identity)
        try:
            _warn_on_brownfield_identity_type_mismatch(concept, identity)
        except Exception:
            pass
    else:
        table = concept.table_name
        if not identity:
            column_defs = ['"id" VARCHAR DEFAULT (uuid()::VARCHAR)']
            key_cols = ['"id"']
        else:
            column_defs = []
            key_cols = []
            key_types = []
            for key, declared in identity.items():
                sql_type = _key_sql_type(declared)
                validate_sql_type_name(sql_type, context=str(table) + "." + str(key))
                column_defs.append(quote_identifier(key) + " " + sql_type)
                key_cols.append(quote_identifier(key))
                key_types.append(sql_type)
            if len(identity) > 1:
                column_defs.append(
                    quote_identifier(composite_key_column(identity)) + " VARCHAR GENERATED ALWAYS AS ("
                    + composite_key_sql(key_cols, key_types) + ")"
                )
        sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + ", ".join(column_defs)
        if key_cols:
            sql += ", PRIMARY KEY (" + ", ".join(key_cols) + ")"
        sql += ");"
        con.execute(sql)
        made(table)
    _rekey_remembered_entities(concept, identity)
    try:
        parents = ",".join(p._concept_name for p in (getattr(concept, "extends", None) or []))
        catalog_batch.queue(
            model,
            "sovra_register_concept",
            (
                concept._concept_name,
                concept.table_name,
                _registration_key_columns(concept, identity),
                parents,
            ),
        )
        if parents and getattr(concept, "identify_by", None):
            # A subtype with an identity of its own: its keys name entities apart from its parents' rows.
            catalog_batch.queue(model, "sovra_mark_concept_own_identity", (concept._concept_name,))
    except Exception:
        pass
    return None
