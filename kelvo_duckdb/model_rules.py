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


def _fact_or_rule_classes():
    from kelvo_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
    from kelvo_duckdb.expression import Expression, PropertyReferenceCall, RelationshipCall
    from kelvo_duckdb.property import PropertyDefinition

    return (
        EntityCreation, PropertyFact, RelationshipFact, PropertyDefinition, Expression,
        PropertyReferenceCall, RelationshipCall,
    )


def refuse_non_rules(call, rules):
    """Refuse arguments of ``call`` that are neither a fact nor a rule head."""
    accepted = _fact_or_rule_classes()
    for rule in rules:
        if isinstance(rule, accepted):
            continue
        if isinstance(rule, (list, tuple, set, frozenset)) or hasattr(rule, "__next__"):
            hint = f"pass the facts as separate arguments: {call}(*facts)"
        elif type(rule).__name__ in ("Concept", "ConceptReference"):
            name = getattr(rule, "_concept_name", None) or getattr(
                getattr(rule, "concept", None), "_concept_name", "C"
            )
            hint = f"write {name}.new(key=...) to create an entity of it"
        else:
            hint = (
                "write an entity creation (Product.new(code=...)), a property fact "
                "(Product.price(p, 9.5)) or a rule head"
            )
        raise TypeError(
            f"{call}(...) takes facts and rules; got {type(rule).__name__}: {rule!r:.80}. "
            f"Nothing was written; {hint}."
        )


_PLAIN_VALUE_TYPES = (str, int, float)


def _refuse_unfit_call_values(rules):
    """Refuse a property call's literal value that its declared type would coerce.

    A bodiless property call waits for the next flush before it is written;
    its value is checked now, where the call is made.
    """
    from kelvo_duckdb.expression import PropertyReferenceCall
    from kelvo_duckdb.types import refuse_unfit_value

    for rule in rules:
        if not isinstance(rule, PropertyReferenceCall):
            continue
        ref = rule.prop_ref
        prop = ref.__dict__.get("prop_obj", ref)
        if getattr(prop, "is_concept_to_concept", False):
            continue
        value = rule.target[-1] if isinstance(rule.target, tuple) and rule.target else rule.target
        if isinstance(value, _PLAIN_VALUE_TYPES):
            name = getattr(prop, "name", "?")
            refuse_unfit_value(
                getattr(prop, "target_type", None), value, f"define({name}(...))", repr(name)
            )


def define(model, *rules):
    """State a view definition, rule heads (pending until a body or a flush) or facts."""
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.semantic_helpers import refuse_other_model

    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        refuse_other_model(model, "define", rules)
        return _define_view(model, rules[0], rules[1])
    refuse_non_rules("define", rules)
    refuse_other_model(model, "define", rules)
    _refuse_unfit_call_values(rules)
    if _is_rule_head(rules):
        from kelvo_duckdb.model_helpers import RuleBuilder

        return RuleBuilder(model, rules)
    from kelvo_duckdb.loader import load_facts

    load_facts(model, rules)
    return model


def define_facts(model, *consequences):
    """Register each consequence as a standing rule with an empty body."""
    from kelvo_duckdb.compiler.datalog_compiler import DatalogRule
    from kelvo_duckdb.query import Query

    for consequence in consequences:
        model.datalog_rules.append(DatalogRule([consequence], Query(model, [])))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


def _standing_rule_sources(consequences):
    """The other concepts a bodiless entity creation reads (its implied body)."""
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
    from kelvo_duckdb.expression import PropertyReference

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


def _describe_rule_builder(rule_builder):
    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            concept_ref = getattr(prop_ref, "concept_ref", None)
            concept = getattr(concept_ref, "concept", concept_ref)
            concept_name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None)
            if concept_name:
                return str(concept_name) + "." + str(prop_ref.name)
        return str(first)
    except Exception:
        return repr(rule_builder)


def _computed_property_rule(rule_builder):
    """The property definition a single bodiless consequence states, or None."""
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.concept_helpers import ConceptReference
    from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
    from kelvo_duckdb.property import PropertyDefinition

    if len(rule_builder.consequences) != 1:
        return None
    rule = rule_builder.consequences[0]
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


def _apply_one_pending_rule(model, rule_builder):
    """Apply one bodiless rule: a computed property, a standing rule or a one-time load."""
    from kelvo_duckdb.concept import Concept

    rule = _computed_property_rule(rule_builder)
    if rule is None:
        sources = _standing_rule_sources(rule_builder.consequences)
        if sources:
            from kelvo_duckdb.query import Query

            Query(model, list(sources)).define(*rule_builder.consequences)
            return
        from kelvo_duckdb.loader import load_facts

        load_facts(model, rule_builder.consequences)
        return

    from kelvo_duckdb.compiler.utils import extract_variables

    prop_name = rule.prop_ref.__dict__.get("name")
    ref_vars = set()
    extract_variables(rule.value, ref_vars)
    base = rule.prop_ref.__dict__.get("concept_ref")
    base = getattr(base, "concept", base)
    for var in ref_vars:
        concept = getattr(var, "concept", var)
        if isinstance(concept, Concept) and concept is not base:
            raise ValueError(
                "model.define(" + str(prop_name) + "(...)) with no .where(...) can't compute a "
                "value that references a different concept (e.g. a cross-concept "
                "aggregate(...).per(...) expression) -- this silently leaves the property NULL "
                "on this build. Compute the value separately (e.g. model.select(...).to_df(), "
                "or a pandas groupby) and load it back as a plain property via "
                "Concept.lookup(id=...)." + str(prop_name) + "(value) instead."
            )
    if ref_vars:
        rule.prop_ref.__dict__["prop_obj"].definition = rule.value

    update_sql = None
    try:
        from kelvo_duckdb.compiler.main import compile_query
        from kelvo_duckdb.loader_helpers import quote_identifier

        sql = compile_query(model.select(rule.value))
        start_idx = sql.find("SELECT ")
        if not ref_vars:
            if start_idx == -1:
                return
            expr_sql = sql[start_idx + 7:].strip()
            table = quote_identifier(base.table_name)
            update_sql = (
                "UPDATE " + table + " SET " + quote_identifier(prop_name) + " = " + expr_sql + ";"
            )
        else:
            end_idx = sql.rfind(" FROM ")
            if start_idx == -1 or end_idx == -1:
                return
            expr_sql = sql[start_idx + 7:end_idx].strip()
            table = quote_identifier(base.table_name)
            keys = list(base.get_identity_scheme())
            pk_select = ", ".join(quote_identifier(k) for k in keys)
            pk_join = " AND ".join(
                table + "." + quote_identifier(k) + " = __rule_src." + quote_identifier(k)
                for k in keys
            )
            update_sql = (
                "UPDATE " + table + " SET " + quote_identifier(prop_name)
                + " = __rule_src.__rule_val FROM (SELECT " + pk_select + ", " + expr_sql
                + " AS __rule_val FROM " + table + " AS " + table + ") AS __rule_src WHERE "
                + pk_join + ";"
            )
        model.con.execute(update_sql)
    except Exception as exc:
        print(
            "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\n"
            "Property: " + str(prop_name) + "\n"
            "SQL: " + (update_sql if update_sql is not None else "(not built)") + "\n"
            "Error: " + str(exc) + "\n",
            flush=True,
        )
        raise


def flush_pending_rules(model, on_error="raise"):
    """Apply every pending bodiless rule, in the order stated, under the error mode."""
    queue = getattr(model, "_pending_rules", None)
    if not queue:
        return None if on_error == "raise" else []
    from kelvo_duckdb.model_requirements import RuleResult

    pending = list(queue)
    del queue[:]
    results = []
    for idx, rule in enumerate(pending):
        try:
            _apply_one_pending_rule(model, rule)
        except Exception as exc:
            if on_error == "raise":
                queue[:] = pending[idx:]
                raise
            results.append(RuleResult(rule, _describe_rule_builder(rule), False, exc))
            if on_error == "collect":
                queue.append(rule)
            continue
        if on_error != "raise":
            results.append(RuleResult(rule, _describe_rule_builder(rule), True, None))
    return None if on_error == "raise" else results
