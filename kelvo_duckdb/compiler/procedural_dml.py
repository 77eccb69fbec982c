"""Statements of a procedure's writes: where a relation lives, and the DML that writes it.

A write (assign, upsert, empty) first freezes its source rows into a
temporary table whose columns are named by position (``c0``, ``c1``, ``c2``),
so a write that reads the relation it writes (a counter step, a frontier
computed from the previous frontier) reads the old state throughout.  The
statements then read only that table, and the last one drops it.

Physical backing record (a dict): ``kind`` is one of ``flag_column``,
``scalar_column``, ``fk_column`` (a column of a concept's table: ``table``,
``pk_col``, ``value_col``; a flag also ``is_boolean``; a foreign key kept on
the target's table also ``on_target``) or ``join_table``,
``value_join_table``, ``weighted_join_table`` (a bridge: ``table``,
``src_col``, ``tgt_col``; weighted also ``value_col``).
"""

import itertools
import threading

from kelvo_duckdb.compiled_graph_calls import joined, without_trailing_semicolons
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.relationship import JoinTable, Relationship, bridge_endpoint_is_qualified
from kelvo_duckdb.expression import (
    AliasedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.query import Query
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.model_state import concepts_by_name


_TMP_PREFIX = "__vorlo_src_"

_counter = itertools.count()
_counter_lock = threading.Lock()


def _tmp_name_counter():
    """The next number of the process-wide counter naming temporary source tables."""
    with _counter_lock:
        return next(_counter)


_COLUMN_KINDS = ("flag_column", "scalar_column", "fk_column")
_BRIDGE_KINDS = ("join_table", "value_join_table", "weighted_join_table")


def _class_name(obj):
    return type(obj).__name__


def _nonempty_text(value):
    return isinstance(value, str) and value != ""


def _column_or_name(rel):
    column = getattr(rel, "column_name", None)
    return column if _nonempty_text(column) else str(rel.name)


def _concept_location(model, concept_name):
    concept = concepts_by_name(model)[concept_name]
    return concept.table_name, get_pk_column(concept)


def _table_text(model, concept_name):
    concept = concepts_by_name(model).get(concept_name)
    table = getattr(concept, "table_name", None) if concept is not None else None
    return str(table or concept_name).lower()


def _refuse_qualified_bridge(rel, model):
    for end in (getattr(rel, "source_concept_name", None), getattr(rel, "target_concept_name", None)):
        if end and bridge_endpoint_is_qualified(model, end):
            raise NotImplementedError(
                "Procedures write bare entity keys, but the bridge of " + repr(str(rel.name))
                + " stores keys qualified by concept because '" + str(end) + "' has subtypes. "
                "Write this relation with model.define(...) instead, or give '" + str(end)
                + "' an identify_by scheme shared by its subtypes."
            )


# ---------------------------------------------------------------------------
# Physical backing
# ---------------------------------------------------------------------------


def resolve_relation_physical(rel, model):
    """The record of the table and columns that store ``rel`` (a Property or Relationship)."""
    if isinstance(rel, Relationship):
        mapping = rel.mapped_to
        if rel.is_concept_to_concept and getattr(rel, "value_type", None) is not None:
            if not isinstance(mapping, JoinTable):
                raise ValueError(
                    "Weighted-binary relationship " + repr(str(rel.name)) + " must be JoinTable-mapped for "
                    "procedural DML -- weighted-binary relations are always JoinTable-backed."
                )
            _refuse_qualified_bridge(rel, model)
            value_col = rel.value_column_name if _nonempty_text(rel.value_column_name) else "value"
            return {"kind": "weighted_join_table", "table": mapping.table_name, "src_col": mapping.source_key,
                    "tgt_col": mapping.target_key, "value_col": value_col}
        bridge = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
        if _nonempty_text(bridge):
            _refuse_qualified_bridge(rel, model)
            return {"kind": "value_join_table", "table": mapping.table_name, "src_col": mapping.source_key,
                    "tgt_col": mapping.target_key}
        if isinstance(mapping, JoinTable):
            _refuse_qualified_bridge(rel, model)
            return {"kind": "join_table", "table": mapping.table_name, "src_col": mapping.source_key,
                    "tgt_col": mapping.target_key}
        if rel.target_concept_name is None:
            table, pk = _concept_location(model, rel.source_concept_name)
            target_type = getattr(rel, "target_type", None)
            is_boolean = target_type is not None and getattr(target_type, "sql_type", None) == "BOOLEAN"
            return {"kind": "flag_column", "table": table, "pk_col": pk, "value_col": _column_or_name(rel),
                    "is_boolean": is_boolean}
        if isinstance(mapping, ForeignKey):
            on_source = bool(getattr(rel, "fk_on_source", False))
            owner = rel.source_concept_name if on_source else rel.target_concept_name
            table, pk = _concept_location(model, owner)
            record = {"kind": "fk_column", "table": table, "pk_col": pk, "value_col": mapping.column_name}
            if not on_source:
                # The column sits on the target's rows and holds the source's key.
                record["on_target"] = True
            return record
        # Not synchronised yet: the name the storage gives an auto-named bridge.
        _refuse_qualified_bridge(rel, model)
        return {"kind": "join_table",
                "table": "rel_" + _table_text(model, rel.source_concept_name) + "_" + str(rel.name) + "_"
                + _table_text(model, rel.target_concept_name),
                "src_col": "source_id", "tgt_col": "target_id"}

    if isinstance(rel, Property):
        mapping = rel.mapped_to
        if rel.is_concept_to_concept and getattr(rel, "target_type", None) is not None:
            if not isinstance(mapping, JoinTable):
                raise ValueError(
                    "Weighted-binary property " + repr(str(rel.name)) + " must be JoinTable-mapped for "
                    "procedural DML -- weighted-binary properties are always JoinTable-backed."
                )
            return {"kind": "weighted_join_table", "table": mapping.table_name, "src_col": mapping.source_key,
                    "tgt_col": mapping.target_key, "value_col": _column_or_name(rel)}
        roles = getattr(rel, "concepts_and_roles", None)
        if roles is not None and len(roles) > 2:
            raise ValueError(
                "Ternary (edge-table) Property " + repr(str(rel.name))
                + " is not yet supported by the procedural vorlo DSL."
            )
        if rel.is_concept_to_concept:
            if isinstance(mapping, JoinTable):
                return {"kind": "join_table", "table": mapping.table_name, "src_col": mapping.source_key,
                        "tgt_col": mapping.target_key}
            table, pk = _concept_location(model, rel.source_concept_name)
            value_col = mapping.column_name if isinstance(mapping, ForeignKey) else _column_or_name(rel)
            return {"kind": "fk_column", "table": table, "pk_col": pk, "value_col": value_col}
        table, pk = _concept_location(model, rel.source_concept_name)
        return {"kind": "scalar_column", "table": table, "pk_col": pk, "value_col": _column_or_name(rel)}

    raise ValueError("Unsupported relation type for procedural DML: " + _class_name(rel))


def extract_consequence(consequence):
    """``(relation, source variable, value)`` of a written call; a weighted value is ``(target, value)``."""
    if isinstance(consequence, PropertyReferenceCall):
        ref = consequence.prop_ref
        if not isinstance(ref, PropertyReference):
            raise ValueError(
                "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) as p:` "
                "block, which auto-anchors them to a hidden singleton concept."
            )
        rel = ref.__dict__["prop_obj"]
        source = ref.__dict__["concept_ref"]
        target = consequence.target
        if (
            isinstance(target, tuple) and len(target) == 2
            and getattr(rel, "is_concept_to_concept", False) and getattr(rel, "target_type", None) is not None
        ):
            return rel, source, (target[0], target[1])
        return rel, source, target
    if isinstance(consequence, RelationshipCall):
        rel = consequence.rel
        args = list(consequence.args)
        if len(args) == 3 and getattr(rel, "is_concept_to_concept", False) and getattr(rel, "value_type", None) is not None:
            return rel, args[0], (args[1], args[2])
        if len(args) == 2:
            return rel, args[0], args[1]
        name = getattr(rel, "name", None)
        raise ValueError(
            "Unsupported arity " + str(len(args)) + " for relationship consequence "
            + repr(str(name) if name is not None else rel) + " in the procedural DML layer -- flag/scalar "
            "relations need an explicit value (e.g. `Frontier(node, True)`); a weighted-binary relation needs "
            "(source, target, value); higher-arity edge-properties are not yet supported."
        )
    raise ValueError("Unsupported consequence type for procedural DML: " + _class_name(consequence))


def _clear_default_literal(record):
    return "FALSE" if record.get("is_boolean") is True else "NULL"


# ---------------------------------------------------------------------------
# Statements
# ---------------------------------------------------------------------------


def _key_of(var):
    return getattr(var, get_pk_column(var))


def _strip_semicolons(sql):
    # A compiled text keeps the places of its graph calls' stamps.
    return without_trailing_semicolons(sql)


def build_source_select(model, filters, consequence):
    """``(relation, record, create statement, temporary table name)`` of one write's source rows."""
    rel, source, value = extract_consequence(consequence)
    record = resolve_relation_physical(rel, model)
    kind = record["kind"]
    projections = [_key_of(source)]
    if kind == "weighted_join_table":
        target, val = value
        projections += [_key_of(target), val]
    elif kind in ("flag_column", "scalar_column", "value_join_table"):
        projections.append(value)
    else:
        projections.append(_key_of(value))
    name = _TMP_PREFIX + str(_tmp_name_counter())
    if kind == "scalar_column" and (_is_total(value) or not _reads_variable(list(filters) + [value], source)):
        # A value of the whole procedure (its one row) computed from other variables: an
        # aggregate of it is one value even over no rows (a count of nothing is 0), so the
        # value is computed on its own and paired with the row.
        query = Query(model, list(filters))
        query.select(AliasedExpression(value, "c1"))
        query._allow_cross_join = True
        compiled = query.to_sql()
        create = joined(
            "CREATE OR REPLACE TEMP TABLE " + quote_identifier(name) + " AS SELECT __row."
            + quote_identifier(record["pk_col"]) + " AS c0, __value.c1 FROM " + quote_identifier(record["table"])
            + " AS __row CROSS JOIN (", _strip_semicolons(compiled), ") AS __value;")
        return rel, record, create, name
    query = Query(model, list(filters))
    query.select(*[AliasedExpression(p, "c" + str(i)) for i, p in enumerate(projections)])
    query._allow_cross_join = True
    compiled = query.to_sql()
    create = joined("CREATE OR REPLACE TEMP TABLE " + quote_identifier(name) + " AS ", _strip_semicolons(compiled),
                    ";")
    return rel, record, create, name


def _is_total(value):
    """An aggregate over every row the filters give (no per() grouping)."""
    while isinstance(value, AliasedExpression):
        value = value.expr
    return _class_name(value) == "AggregateExpression" and bool(value.func) and not getattr(value, "_per", None)


def _reads_variable(nodes, variable):
    """Whether any of ``nodes`` mentions ``variable`` (by alias)."""
    found = set()
    for node in nodes:
        try:
            extract_variables(node, found)
        except Exception:
            return True
    alias = get_alias(variable)
    return any(get_alias(v) == alias for v in found)


def _functional_check(record, name):
    """A statement that fails when the source gives one key several values, else ``None``.

    A column holds one value per row and a weighted bridge one value per pair;
    letting the database pick one of several would write an arbitrary value.
    """
    kind = record["kind"]
    x = quote_identifier(name)
    if kind in _COLUMN_KINDS:
        key, other = ("c1", "c0") if record.get("on_target") else ("c0", "c1")
        keys = key
    elif kind == "weighted_join_table":
        keys, other = "c0, c1", "c2"
    else:
        return None
    message = (
        "procedure write into " + repr(str(record["table"])) + ": the source gives several values for one "
        "key of a functional relation; narrow the filters so that each key has one value."
    )
    return (
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM (SELECT DISTINCT " + keys + ", " + other + " FROM " + x
        + ") GROUP BY " + keys + " HAVING COUNT(*) > 1) THEN error(" + sql_string_literal(message)
        + ") END;"
    )


def _column_update(record, name):
    t = quote_identifier(record["table"])
    k = quote_identifier(record["pk_col"])
    v = quote_identifier(record["value_col"])
    x = quote_identifier(name)
    if record.get("on_target"):
        # The column is on the target's row: the target's key names the row, the source's is the value.
        return "UPDATE " + t + " SET " + v + " = __src.c0 FROM " + x + " AS __src WHERE " + t + "." + k + " = __src.c1;"
    return "UPDATE " + t + " SET " + v + " = __src.c1 FROM " + x + " AS __src WHERE " + t + "." + k + " = __src.c0;"


def _clear_value(record):
    return _clear_default_literal(record) if record["kind"] == "flag_column" else "NULL"


def _drop(name):
    return "DROP TABLE IF EXISTS " + quote_identifier(name) + ";"


def _with_check(record, create, name, statements):
    check = _functional_check(record, name)
    return [create] + ([check] if check else []) + statements + [_drop(name)]


def build_assign_sql(record, create, name):
    """Statements that make the relation hold exactly the source rows."""
    kind = record["kind"]
    t = quote_identifier(record["table"])
    x = quote_identifier(name)
    if kind == "weighted_join_table":
        s, g, v = (quote_identifier(record[c]) for c in ("src_col", "tgt_col", "value_col"))
        body = ["DELETE FROM " + t + ";",
                "INSERT INTO " + t + " (" + s + ", " + g + ", " + v + ") SELECT c0, c1, c2 FROM " + x + ";"]
    elif kind in ("join_table", "value_join_table"):
        s, g = quote_identifier(record["src_col"]), quote_identifier(record["tgt_col"])
        body = ["DELETE FROM " + t + ";",
                "INSERT INTO " + t + " (" + s + ", " + g + ") SELECT DISTINCT c0, c1 FROM " + x + ";"]
    else:
        v = quote_identifier(record["value_col"])
        body = ["UPDATE " + t + " SET " + v + " = " + _clear_value(record) + ";", _column_update(record, name)]
    return _with_check(record, create, name, body)


def build_upsert_sql(record, create, name, arity, model):
    """Statements that merge the source rows into the relation, leaving other rows alone."""
    kind = record["kind"]
    t = quote_identifier(record["table"])
    x = quote_identifier(name)
    if kind == "weighted_join_table":
        s, g, v = (quote_identifier(record[c]) for c in ("src_col", "tgt_col", "value_col"))
        if arity != 2:
            raise ValueError(
                "upsert on a weighted-binary relation (" + repr(str(record["table"])) + ") must use "
                "with_arity(2) (keyed on its (src, tgt) pair) -- got arity " + str(arity) + "."
            )
        _validate_conflict_key(model, record["table"], [record["src_col"], record["tgt_col"]])
        body = ["INSERT INTO " + t + " (" + s + ", " + g + ", " + v + ") SELECT c0, c1, c2 FROM " + x
                + " ON CONFLICT (" + s + ", " + g + ") DO UPDATE SET " + v + " = EXCLUDED." + v
                + " WHERE " + v + " IS DISTINCT FROM EXCLUDED." + v + ";"]
    elif kind in ("join_table", "value_join_table"):
        s, g = quote_identifier(record["src_col"]), quote_identifier(record["tgt_col"])
        if arity != 0:
            raise NotImplementedError(
                "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- declare the "
                "relation as a weighted-binary Property/Relationship (2 concepts + 1 value) instead if you "
                "need a keyed value merge."
            )
        _validate_conflict_key(model, record["table"], [record["src_col"], record["tgt_col"]])
        body = ["INSERT INTO " + t + " (" + s + ", " + g + ") SELECT DISTINCT c0, c1 FROM " + x
                + " ON CONFLICT (" + s + ", " + g + ") DO NOTHING;"]
    else:
        body = [_column_update(record, name)]
    return _with_check(record, create, name, body)


def build_empty_sql(record, model):
    """The statement that clears the relation."""
    t = quote_identifier(record["table"])
    if record["kind"] in _BRIDGE_KINDS:
        return ["DELETE FROM " + t + ";"]
    v = quote_identifier(record["value_col"])
    return ["UPDATE " + t + " SET " + v + " = " + _clear_value(record) + ";"]


def _validate_conflict_key(model, table, key_columns):
    """Refuse unless ``table`` has a primary key or unique constraint on exactly ``key_columns``."""
    rows = model.con.execute(
        "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')",
        [table],
    ).fetchall()
    wanted = list(key_columns)
    for _kind, columns in rows:
        if list(columns or []) == wanted:
            return
    raise ValueError(
        "upsert(with_arity=" + str(len(wanted)) + ") on " + repr(str(table)) + " requires a UNIQUE/PRIMARY "
        "KEY constraint on exactly the columns " + repr([str(c) for c in wanted]) + "; none was found. "
        "Declare that constraint on the relation's backing table before upserting into it."
    )
