"""The model's define(): view definitions, rule heads and plain facts."""


def _is_rule_head(rules):
    from kelvo_duckdb.aggregate_expression import AggregateExpression
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
    from kelvo_duckdb.expression import (
        Expression,
        FunctionCallExpression,
        PropertyReference,
        PropertyReferenceCall,
        RelationshipCall,
    )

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


def _define_view(model, concept, query):
    from kelvo_duckdb.compiler.main import compile_query
    from kelvo_duckdb.expression import AliasedExpression, PropertyReference
    from kelvo_duckdb.loader_helpers import quote_identifier
    from kelvo_duckdb.property import Property

    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name
        elif isinstance(projection, PropertyReference):
            name = projection.__dict__.get("name")
        else:
            name = None
        if name and name not in concept.properties:
            Property(
                model,
                "{Concept:" + concept._concept_name + "} has {Primitive:String:" + name + "}",
            )

    try:
        model.con.execute("SET sovra_no_asserted_key_elimination=true")
    except Exception:
        pass
    try:
        sql = compile_query(query)
    finally:
        try:
            model.con.execute("SET sovra_no_asserted_key_elimination=false")
        except Exception:
            pass

    try:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(concept.table_name) + ";")
    except Exception:
        pass
    model.con.execute("SELECT sovra_register_view(?, ?)", (concept._concept_name, sql)).fetchall()
    model.views[concept._concept_name] = sql
    return model


def define(model, *rules):
    """State a view definition, rule heads (pending until a body or a flush) or facts."""
    from kelvo_duckdb.concept import Concept

    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        return _define_view(model, rules[0], rules[1])
    if _is_rule_head(rules):
        from kelvo_duckdb.model_helpers import RuleBuilder

        return RuleBuilder(model, rules)
    from kelvo_duckdb.loader import load_facts

    load_facts(model, rules)
    return model
