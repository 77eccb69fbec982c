"""What a define() without where(...) states: a computed property, a standing rule or a load."""

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    BaseExpression,
)
from kelvo_duckdb.property import PropertyDefinition
from kelvo_duckdb.wrapper import DataColumnReference


def _is_rule_head(rules):
    computed = (
        Concept,
        ConceptReference,
        Expression,
        FunctionCallExpression,
        PropertyReference,
        AggregateExpression,
    )
    for rule in rules:
        if isinstance(rule, (RelationshipCall, PropertyReferenceCall, Expression)):
            return True
        if isinstance(rule, EntityCreation):
            for value in rule._properties.values():
                if isinstance(value, computed):
                    return True
    return False


def _loads_now(rules):
    """Whether a bodiless define() is a one-time load written at once: entity loads
    whose values are plain values, frame or table columns and look-ups by them, and
    relationship or property facts over those that read a frame's or a table's columns."""
    if _standing_rule_sources(rules):
        return False
    for rule in rules:
        if isinstance(rule, EntityCreation):
            if not all(_source_value(v, 0) for v in (rule.__dict__.get("_properties") or {}).values()):
                return False
        elif isinstance(rule, RelationshipCall):
            if not all(_source_value(v, 0) for v in rule.args):
                return False
        elif isinstance(rule, PropertyReferenceCall):
            if not (_source_value(rule.prop_ref, 0) and _source_value(rule.target, 0)):
                return False
        else:
            return False
    if all(isinstance(rule, EntityCreation) for rule in rules):
        return True
    return any(_reads_source_column(rule, 0) for rule in rules)


def _source_value(value, depth):
    """Whether ``value`` is what a load writes as it stands: a plain value, a column of a
    frame or a table, an entity stated beside it, or a look-up by such values (a property
    reached from a look-up, for a property fact's subject)."""
    if depth > 16:
        return False
    depth += 1
    if isinstance(value, DataColumnReference):
        return True
    if isinstance(value, EntityCreation):
        return all(_source_value(v, depth) for v in (value.__dict__.get("_properties") or {}).values())
    if isinstance(value, (Concept, ConceptReference)):
        fields = value.__dict__.get("lookup_fields")
        return bool(fields) and all(_source_value(v, depth) for v in fields.values())
    if isinstance(value, PropertyReference):
        owner = value.__dict__.get("concept_ref")
        return owner is not None and _source_value(owner, depth)
    return not isinstance(value, (BaseExpression, Concept, ConceptReference, list, tuple, dict, set))


def _reads_source_column(value, depth):
    """Whether ``value`` (a head or a part of one) reads a column of a frame or a table."""
    if depth > 16:
        return False
    depth += 1
    if isinstance(value, DataColumnReference):
        return True
    if isinstance(value, (list, tuple)):
        return any(_reads_source_column(v, depth) for v in value)
    if isinstance(value, dict):
        return any(_reads_source_column(v, depth) for v in value.values())
    if isinstance(value, EntityCreation):
        return _reads_source_column(value.__dict__.get("_properties") or {}, depth)
    if isinstance(value, (Concept, ConceptReference)):
        return _reads_source_column(value.__dict__.get("lookup_fields") or {}, depth)
    if isinstance(value, BaseExpression):
        return any(_reads_source_column(v, depth) for v in vars(value).values()
                   if isinstance(v, (BaseExpression, Concept, ConceptReference, EntityCreation, list, tuple, dict)))
    return False


def _standing_rule_sources(consequences):
    """The other concepts a bodiless entity creation reads (its implied body)."""
    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    creation = consequences[0]
    head = creation._concept
    result, kept = [], set()
    for value in creation._properties.values():
        if isinstance(value, PropertyReference):
            candidate = value.__dict__.get("concept_ref")
        elif isinstance(value, (Concept, ConceptReference)):
            candidate = value
        else:
            continue
        if candidate is None:
            continue
        lookup = candidate.__dict__.get("lookup_fields") if hasattr(candidate, "__dict__") else None
        if lookup:
            continue
        if isinstance(candidate, ConceptReference):
            candidate = candidate.__dict__.get("concept", candidate)
        if isinstance(candidate, Concept) and candidate is not head and id(candidate) not in kept:
            kept.add(id(candidate))
            result.append(candidate)
    return result


def _computed_property_rule(consequences):
    """The property definition a single bodiless consequence states, or None."""
    if len(consequences) != 1:
        return None
    rule = consequences[0]
    if isinstance(rule, PropertyReferenceCall):
        rule = PropertyDefinition(rule.prop_ref, rule.target)
    elif isinstance(rule, Expression) and rule.op in ("=", "==") and isinstance(rule.left, PropertyReference):
        rule = PropertyDefinition(rule.left, rule.right)
    if not isinstance(rule, PropertyDefinition):
        return None
    value = rule.value
    if hasattr(value, "wrapper") or isinstance(value, (Concept, ConceptReference, tuple, list)):
        return None
    target = rule.prop_ref.__dict__.get("concept_ref")
    if target is not None and getattr(target, "__dict__", {}).get("lookup_fields"):
        return None
    return rule


def _is_plain_load(rule_builder):
    return (_computed_property_rule(rule_builder.consequences) is None
            and not _standing_rule_sources(rule_builder.consequences))
