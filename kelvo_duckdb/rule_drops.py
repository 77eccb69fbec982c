"""A rule with a body dropped from the model, with the entities it created."""

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.settle_state import _settle_lock
from kelvo_duckdb.statement_results import begin_own, roll_back_through_interrupts
from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.composite_key import composite_key_column
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.model_state import kept_of


def drop_rule(model, rule, clear_derived=True):
    """Remove one rule with a body from the model; the relations it wrote are derived again without it.

    ``rule`` is an element of ``model.datalog_rules``. The other rules writing
    the same relation derive it afresh at the next evaluation. A property or
    relationship that no rule heads any more loses the values its rules derived
    (``clear_derived``): once an evaluation wrote it, it holds nothing else. One
    that no evaluation wrote since the rule was stated keeps the rows stored there
    before. Entities the rule created leave with it (an entity stated as a fact,
    or there before the rules, stays); other rules that create entities of the
    same concept create theirs again at the next evaluation.
    """
    rules = model.datalog_rules
    position = next((i for i, held in enumerate(rules) if held is rule), None)
    if position is None:
        raise ValueError(
            "drop_rule(rule): the rule is not one of this model's rules; pass an element of "
            "model.datalog_rules (e.g. model.drop_rule(model.datalog_rules[-1])). Nothing was dropped."
        )
    with _settle_lock(model):
        del rules[position]
        errors = kept_of(model).registration_errors or {}
        for name in [n for n, (held, *_error) in errors.items() if held is rule]:
            del errors[name]
        state = model.state
        derived = clear_derived and state.has_derived(rule)
        state.forget_evaluated(rule)
        state.refusal_dropped()
        _retire_created_entities(model, rule)
        # Every relation the rule wrote is derived again from its other writers.
        state.data_changed()
        state.schema_changed()
        with state.rules_only():
            state.rules_changed(True)
        if getattr(model, "extension_loaded", True):
            # The rule engine holds the rules it was last given, and a plain-SQL evaluation, on this
            # connection or another, runs what it holds: it gets the model's rules now, none left
            # included, rather than at the model's next evaluation (which never comes without rules).
            hooks.sync_catalog(model)
        if derived:
            # Last, once the model and the engine hold the rules left: the drop stands if this fails.
            _clear_relations_no_rule_heads(model, rule)
    return model


def _entity_key(concept):
    """The value the rule engine keys a concept's entities by (and remembers created ones by): the one key
    column, or the generated key column of an identity of several fields."""
    keys = [str(k) for k in concept.identify_by]
    if len(keys) == 1:
        return quote_identifier(keys[0])
    return quote_identifier(composite_key_column(keys))


def _retire_created_entities(model, rule):
    """Delete the entities the rules created of every concept ``rule`` creates: the rule engine keeps
    their keys in ``sovra_rule_entities_<table>``, so an entity that did not come from a rule stays."""
    concepts = {}
    for head in getattr(rule, "consequences", ()) or ():
        if isinstance(head, EntityCreation) and getattr(head, "_concept", None) is not None:
            concepts[id(head._concept)] = head._concept
    for concept in concepts.values():
        table = str(concept.table_name)
        remembered = "sovra_rule_entities_" + table.lower()
        listed = model.con.execute(
            "SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND lower(table_name) IN (?, ?)",
            [table.lower(), remembered]).fetchone()[0]
        if listed < 2:
            continue
        statements = [
            "DELETE FROM " + quote_identifier(table) + " WHERE " + _entity_key(concept)
            + " IN (SELECT \"k\" FROM " + quote_identifier(remembered) + ")",
            "DELETE FROM " + quote_identifier(remembered),
        ]
        _run_together(model, statements)


def _headed_members(rule):
    """The properties and relationships ``rule`` heads with a call (a creation's fields go with its
    entities)."""
    members = []
    for head in getattr(rule, "consequences", ()) or ():
        if isinstance(head, RelationshipCall):
            members.append(head.rel)
        elif isinstance(head, PropertyReferenceCall):
            members.append(head.prop_ref.__dict__.get("prop_obj", head.prop_ref))
    return members


def _storage_key(model, member):
    return hooks.relation_storage_key(model, str(getattr(member, "source_concept_name", None)) + "."
                                      + str(getattr(member, "name", "")))


def _clear_relations_no_rule_heads(model, rule):
    """Take out the values of the members ``rule`` headed that no rule of the model writes any more: a
    bridge table's rows, or a property column's values (set to NULL). Only a base table of this
    database's schema, and only a column it has, is written."""
    kept = set()
    for other in model.datalog_rules:
        for member in getattr(other, "head_properties", None) or ():
            kept.add(_storage_key(model, member))
    statements = []
    for member in _headed_members(rule):
        key = _storage_key(model, member)
        if key in kept or not isinstance(key, str) or key[:2] not in ("T:", "C:"):
            continue
        kept.add(key)
        table, _, column = key[2:].partition(".")
        listed = model.con.execute(
            "SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND lower(table_name) = lower(?) AND (? OR column_name = ?) "
            "AND table_name IN (SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
            "AND schema_name = current_schema())",
            [table, not column, column]).fetchone()[0]
        if not listed:
            continue
        if column:
            statements.append("UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column)
                              + " = NULL WHERE " + quote_identifier(column) + " IS NOT NULL")
        else:
            statements.append("DELETE FROM " + quote_identifier(table))
    if not statements:
        return
    _run_together(model, statements)


def _run_together(model, statements):
    """Run ``statements`` as the package's own facts, in one transaction (the caller's when one is open)."""
    from kelvo_duckdb.settle_state import writing_facts

    opened = not model.con.in_open_transaction()
    with writing_facts(model):
        if opened:
            begin_own(model.con, refusal_raises=True)
        try:
            for statement in statements:
                model.con.execute(statement)
            if opened:
                model.con.execute("COMMIT")
        except BaseException:
            if opened:
                roll_back_through_interrupts(model.con)
            raise
