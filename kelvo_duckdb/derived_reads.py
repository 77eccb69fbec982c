"""Whether a statement or a query reads what the model's rules derive.

When the rules cannot be evaluated over the data as it stands (two values for
one key, say), only what reads their results has to fail: a statement that
reads no table a rule writes, and a query that reads no derived property or
concept, run as they would without the rules. Every answer here errs towards
"reads": a text DuckDB cannot name the tables of, or one that calls the
extension, counts as reading everything.
"""

from __future__ import annotations

import re

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.compiler.utils import extract_variables

__all__ = ["RuleEvaluationError", "derived_tables", "statement_reads_derived", "query_reads_derived"]

_EXTENSION_CALL = re.compile(r"\bsovra_\w*\s*\(", re.IGNORECASE)


class RuleEvaluationError(ValueError):
    """The model's rules could not be evaluated over the data as it stands."""


def _concept_names_written(model):
    names = set()
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        for head in getattr(rule, "consequences", ()) or ():
            concept = getattr(head, "_concept", None)
            if concept is not None and type(head).__name__ == "EntityCreation":
                names.add(str(concept._concept_name))
    return names


def derived_tables(model):
    """The lower-case names of the tables the model's rules write."""
    concepts = getattr(model, "_concepts", None) or {}
    tables = set()
    for name in _concept_names_written(model):
        concept = concepts.get(name)
        if concept is not None:
            tables.add(str(concept.table_name).lower())
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        for prop in getattr(rule, "head_properties", ()) or ():
            source = getattr(prop, "source_concept_name", None)
            key = hooks.relation_storage_key(model, str(source) + "." + str(getattr(prop, "name", "")))
            kind, _, rest = key.partition(":")
            if kind == "T":
                tables.add(rest.lower())
            elif kind == "C":
                tables.add(rest.rpartition(".")[0].lower())
            else:
                concept = concepts.get(str(source))
                if concept is None:
                    return None
                tables.add(str(concept.table_name).lower())
    return tables


def statement_reads_derived(model, connection, text):
    """Whether the SQL ``text`` may read a table the rules write."""
    if _EXTENSION_CALL.search(text):
        return True
    try:
        tables = derived_tables(model)
        if tables is None:
            return True
        names = _table_names(connection, text)
    except Exception:
        return True
    return any(str(name).rpartition(".")[2].lower() in tables for name in names)


def _table_names(connection, text):
    try:
        return connection.get_table_names(text)
    except Exception:
        # A statement with parameters cannot be named as it stands: its
        # placeholders name no table, so NULL stands in for each.
        return connection.get_table_names(_PLACEHOLDER.sub("NULL", text))


_PLACEHOLDER = re.compile(r"\?|\$\d+")


def query_reads_derived(model, query):
    """Whether a query reads a property, relationship or concept the rules derive."""
    try:
        heads = set()
        for rule in list(getattr(model, "datalog_rules", None) or ()):
            heads.update(id(prop) for prop in getattr(rule, "head_properties", ()) or ())
        created = _concept_names_written(model)
        nodes = list(getattr(query, "filters", None) or ()) + list(getattr(query, "projections", None) or ())
        nodes += list(getattr(query, "grouping", None) or ())
        reads = hooks.properties_read(nodes)
        variables = set()
        for node in nodes:
            extract_variables(node, variables)
        if any(id(prop) in heads for prop, _kind in reads):
            return True
        for var in variables:
            concept = getattr(var, "concept", var)
            if str(getattr(concept, "_concept_name", None)) in created:
                return True
        return False
    except Exception:
        return True
