"""On-demand discovery and registration of the foreign keys a model implies.

Every concept-valued property, foreign-key-mapped relationship and end of a
bridge-table relationship gives one candidate (child table, child column,
parent table, parent column). A candidate is registered with the extension
when its parent column carries a single-column PRIMARY KEY or UNIQUE
constraint and its child column is NOT NULL; the outcome of the pass is kept
in the model's ``_fk_registration_report``.
"""

from __future__ import annotations

import warnings
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.model_state import plan_cache_of
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.sql_text import sql_string_literal
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name, kept_of, plan_cache_of


__all__ = ["discover_fk_candidates", "register_fks"]

_PARENT_PROBE = (
    "SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = {ref_table} "
    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
    "AND list_contains(constraint_column_names, {ref_col});"
)
_CHILD_PROBE = 'SELECT "notnull" FROM pragma_table_info({table}) WHERE name = {col};'
_REGISTER = "SELECT sovra_register_fk(?, ?, ?, ?);"


def _storage_classes():
    return Relationship, JoinTable, ForeignKey, Property


def discover_fk_candidates(model):
    """The candidates the model's declarations imply, in walk order, duplicates included."""
    Relationship, JoinTable, ForeignKey, Property = _storage_classes()
    concepts = concepts_by_name(model)
    found = []
    for _, concept in concepts.items():
        table_name = concept.table_name
        if not table_name:
            continue
        for _, prop in concept.properties.items():
            if isinstance(prop, Relationship):
                mapping = prop.mapped_to
                if not isinstance(mapping, (JoinTable, ForeignKey)):
                    continue
                source = concepts.get(prop.source_concept_name)
                target = concepts.get(prop.target_concept_name)
                if source is None or target is None:
                    continue
                source_pk = get_pk_column(source)
                target_pk = get_pk_column(target)
                if isinstance(mapping, JoinTable):
                    found.append((mapping.table_name, mapping.source_key, source.table_name, source_pk))
                    found.append((mapping.table_name, mapping.target_key, target.table_name, target_pk))
                elif prop.fk_on_source:
                    found.append((source.table_name, mapping.column_name, target.table_name, target_pk))
                else:
                    found.append((target.table_name, mapping.column_name, source.table_name, source_pk))
            elif isinstance(prop, Property) and prop.target_concept_name:
                target = concepts.get(prop.target_concept_name)
                if target is None:
                    continue
                found.append((table_name, prop.column_name, target.table_name, get_pk_column(target)))
    return found


def register_fks(model, connection=None, stacklevel=2):
    """Probe every implied foreign key and register those that hold with the extension."""
    con = model.con if connection is None else connection
    discovered = discover_fk_candidates(model)
    distinct = list(dict.fromkeys(discovered))

    registered = 0
    rejected_no_unique = []
    rejected_nullable = []
    rejected_error = []
    for table, col, ref_table, ref_col in distinct:
        arrow = str(table) + "." + str(col) + " -> " + str(ref_table) + "." + str(ref_col)
        try:
            parent = first_row(con.execute(
                _PARENT_PROBE.format(ref_table=sql_string_literal(ref_table), ref_col=sql_string_literal(ref_col))
            ))
            if not parent or parent[0] == 0:
                rejected_no_unique.append(arrow)
                continue
            child = first_row(con.execute(
                _CHILD_PROBE.format(table=sql_string_literal(table), col=sql_string_literal(col))
            ))
            if not child or not child[0]:
                rejected_nullable.append(str(table) + "." + str(col))
                continue
            con.execute(_REGISTER, [table, col, ref_table, ref_col]).fetchall()
            registered += 1
        except Exception as exc:
            rejected_error.append(arrow + ": " + str(exc))

    kept_of(model).fk_registration_report = {
        "discovered": len(distinct),
        "registered": registered,
        "rejected_nullable_child": rejected_nullable,
        "rejected_parent_not_unique": rejected_no_unique,
        "rejected_error": rejected_error,
    }
    if distinct and registered == 0 and rejected_no_unique:
        warnings.warn(
            "sovra: discovered "
            + str(len(distinct))
            + " foreign key(s) and registered none -- every referenced parent lacks a single-column "
            "PRIMARY KEY/UNIQUE, so join elimination and every other foreign-key-dependent optimization is "
            "inert. For a benchmark fixture this usually means the data was generated before its loader "
            "began emitting constraints. First few: "
            + str(rejected_no_unique[:3]),
            RuntimeWarning,
            stacklevel=stacklevel,
        )
    plan_cache = plan_cache_of(model)
    if plan_cache is not None:
        plan_cache.clear()
    return None
