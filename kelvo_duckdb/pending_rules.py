"""The pending bodiless rules applied when the model settles before a read, computed properties included."""

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.settle_state import RuleResult
from kelvo_duckdb.aggregate_expression import holds_total_or_window
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.expression import Expression, PropertyReference
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.fact_refusals import keep_fact_refusal, keeps_fact_refusals
from kelvo_duckdb.compiler.utils import _BIND_FIELDS, bind_definition, extract_variables
from kelvo_duckdb.query import Query
from kelvo_duckdb.rule_shape import head_written, head_aggregates_over_queries
from kelvo_duckdb.bodiless_heads import _computed_property_rule, _is_plain_load, _standing_rule_sources
from kelvo_duckdb.rule_drops import drop_rule


def _stated_at(rule_builder):
    """' (stated by define() at file:line)' when the call site is known, else ''."""
    site = getattr(rule_builder, "call_site", None)
    return " (stated by define() at " + site + ")" if site else ""


def _describe_rule_builder(rule_builder):
    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            concept_ref = getattr(prop_ref, "concept_ref", None)
            concept = getattr(concept_ref, "concept", concept_ref)
            concept_name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None)
            if getattr(concept_ref, "__dict__", {}).get("lookup_fields"):
                return head_written(first)  # the entity it writes, as looked up
            if concept_name:
                return str(concept_name) + "." + str(prop_ref.name)
        if isinstance(first, EntityCreation):
            fields = ", ".join(str(name) + "=..." for name in first._properties)
            return str(first._concept._concept_name) + ".new(" + fields + ")"
        return head_written(first)
    except Exception:
        return repr(rule_builder)


def _target_concept(rule):
    base = rule.prop_ref.__dict__.get("concept_ref")
    return getattr(base, "concept", base)


def _reads_property(expr, prop):
    """Whether ``expr`` reads ``prop``, directly or through computed properties' definitions."""
    seen = set()
    stack = [expr]
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (str, int, float, bool)) or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple)):
            stack.extend(node)
            continue
        own = getattr(node, "__dict__", None)
        if not isinstance(own, dict):
            continue
        if isinstance(node, PropertyReference):
            read = own.get("prop_obj")
            if read is prop:
                return True
            stack.append(getattr(read, "definition", None))
            stack.append(own.get("concept_ref"))
            stack.append(own.get("relationship_path"))
            continue
        if isinstance(node, Expression):
            stack.extend((own.get("left"), own.get("right")))
            continue
        for klass in type(node).__mro__:
            fields = _BIND_FIELDS.get(klass.__name__)
            if fields is not None:
                stack.extend(own.get(field) for field in fields)
                break
    return False


def _check_computed_property(rule):
    """Refuse a computed property that reads itself or another concept; return the variables it reads."""
    prop_name = rule.prop_ref.__dict__.get("name")
    prop = rule.prop_ref.__dict__.get("prop_obj")
    base = _target_concept(rule)
    if getattr(prop, "is_concept_to_concept", False) and not isinstance(rule.value, EntityCreation):
        _refuse_value_for_entity(rule, prop, base)
    if prop is not None and _reads_property(rule.value, prop):
        concept_name = getattr(base, "_concept_name", "Concept")
        raise ValueError(
            "model.define(" + str(prop_name) + "(...)) computes " + concept_name + "." + str(prop_name)
            + " from its own value (directly or through another computed property), which gives it "
            "no single value. Nothing was queued; declare a new property for the derived value and "
            "define that one instead, e.g. model.define(" + concept_name + ".next_" + str(prop_name)
            + "(<expression over " + concept_name + "." + str(prop_name) + ">))."
        )
    over_queries = head_aggregates_over_queries([rule.value])
    if over_queries:
        # A query reads a computed value in place of its property once its embedded queries are rows of
        # their own: an aggregate over one inside the value would have none to range over.
        concept_name = getattr(base, "_concept_name", "Concept")
        raise ValueError(
            "model.define(" + str(prop_name) + "(...)) with no .where(...) can't compute a value from an "
            "aggregate over an embedded query (" + str(over_queries[0].func).lower() + "(<query>)). Nothing was "
            "queued; state it as a rule over " + concept_name + " instead: model.where(" + concept_name
            + ").define(" + concept_name + "." + str(prop_name) + "(<the same value>))."
        )
    ref_vars = set()
    extract_variables(rule.value, ref_vars)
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
    return ref_vars


def _refuse_value_for_entity(rule, prop, base):
    """Refuse a value computed for a member that takes an entity: a value names none, and the member has no
    column of its own to hold it."""
    from kelvo_duckdb.written_forms import as_written

    name = str(getattr(prop, "name", "?"))
    roles = getattr(prop, "concepts_and_roles", None) or ()
    role = str(roles[-1][0]) if roles else "Concept"
    concept = getattr(base, "_concept_name", None) or str(getattr(prop, "source_concept_name", "Concept"))
    shown = as_written(repr(rule.value), rule.value)
    from kelvo_duckdb.model_state import concepts_by_name

    target = concepts_by_name(getattr(prop, "model", None)).get(role)
    keys = [str(k) for k in target.get_identity_scheme()] if isinstance(target, Concept) else []
    key = keys[0] if len(keys) == 1 else "<key>"
    raise TypeError(
        "model.define(" + name + "(...)): " + name + " takes a " + role + " entity, but the definition gives it "
        "the value " + shown + ", which names no entity. Nothing was queued; state a rule that binds the " + role
        + " the value finds by its key: x, t = " + concept + ".ref(), " + role + ".ref(), m.where(t." + key + " == "
        "<the value over x>).define(x." + name + "(t))."
    )


def _entities_of(rule):
    """The condition that ranges a computed property's subject over its concept: P(p), or P itself."""
    target = rule.prop_ref.__dict__.get("concept_ref")
    return target if isinstance(target, Concept) else _target_concept(rule)(target)


def _key_columns(concept):
    """(key field, key column) pairs of ``concept``'s table, in identity order."""
    fields = list(concept.get_identity_scheme()) or ["id"]
    pairs = []
    for field in fields:
        prop = getattr(getattr(concept, field), "prop_obj", None)
        pairs.append((field, getattr(prop, "column_name", None) or field))
    return pairs


def _computed_update_sql(model, rule, ref_vars):
    """The statement that writes the computed value into every row of the concept's table.

    The value is compiled together with the concept's keys, and each row takes the
    value of its own key (NULL when the query gives it none); the compiled text is
    used whole, as a subquery, never cut apart.
    """
    base = _target_concept(rule)
    prop = rule.prop_ref.__dict__.get("prop_obj")
    column = quote_identifier(getattr(prop, "column_name", None) or rule.prop_ref.__dict__.get("name"))
    table = quote_identifier(base.table_name)
    if not ref_vars:
        sql = hooks.compile_query(model.select(rule.value))
        return "UPDATE " + table + " SET " + column + " = (" + sql + ");"
    target = rule.prop_ref.__dict__.get("concept_ref")
    keys = _key_columns(base)
    key_refs = [getattr(target, field) for field, _ in keys]
    sql = hooks.compile_query(model.select(*key_refs, bind_definition(rule.value, target)))
    src_columns = ", ".join("__rule_key_" + str(i) for i in range(len(keys)))
    join = " AND ".join(
        "__rule_src.__rule_key_" + str(i) + " = __rule_target." + quote_identifier(col)
        for i, (_, col) in enumerate(keys)
    )
    return (
        "UPDATE " + table + " AS __rule_target SET " + column + " = (SELECT __rule_src.__rule_val FROM ("
        + sql + ") AS __rule_src(" + src_columns + ", __rule_val) WHERE " + join + ");"
    )


def _apply_one_pending_rule(model, rule_builder):
    """Apply one bodiless rule: a computed property, a standing rule or a one-time load."""
    rule = _computed_property_rule(rule_builder.consequences)
    if rule is None:
        sources = _standing_rule_sources(rule_builder.consequences)
        if sources:
            Query(model, list(sources)).define(*rule_builder.consequences)
            return
        load_facts(model, rule_builder.consequences)
        return

    ref_vars = _check_computed_property(rule)
    prop = rule.prop_ref.__dict__["prop_obj"]
    # The earlier definition's rule goes once the new definition stands: one that fails leaves it.
    if ref_vars and holds_total_or_window(rule.value):
        # A total or a window is a value of many rows: read in place of the property, it would stand
        # inside the totals and windows of the queries that read it, which cannot hold one. It is the
        # rule over the concept's entities that where(P(p)).define(...) states, its values stored.
        Query(model, [_entities_of(rule)]).define(rule.prop_ref(rule.value))
        stated = model.datalog_rules[-1]
        _retire_defining_rule(model, prop)
        prop.defining_rule = stated
        _set_definition(model, prop, None)
        return
    update_sql = None
    try:
        update_sql = _computed_update_sql(model, rule, ref_vars)
        model.con.execute(update_sql)
        _retire_defining_rule(model, prop)
        # Only a written rule defines the property. A constant is a stored value:
        # an earlier definition would hide it from queries.
        _set_definition(model, prop, rule.value if ref_vars else None)
    except Exception as exc:
        log.error(
            "--- ERROR COMPUTING PROPERTY DEFINITION ---\n"
            "Property: " + str(rule.prop_ref.__dict__.get("name")) + "\n"
            "SQL: " + (update_sql if update_sql is not None else "(not built)") + "\n"
            "Error: " + str(exc)
        )
        raise


def _retire_defining_rule(model, prop):
    """Drop the rule an earlier define() without where(...) stated for ``prop`` (a total or a window):
    a later definition of the property replaces it, as it replaces a value computed where it is read.
    A rule its user stated with where(...), or one already dropped, stays as it is."""
    held = prop.defining_rule
    prop.defining_rule = None
    if held is not None and any(rule is held for rule in model.datalog_rules):
        # (the values the new definition just wrote stay)
        drop_rule(model, held, clear_derived=False)


def _set_definition(model, prop, value):
    """Make ``value`` (None: the stored column) what queries read for ``prop``: the keys of compiled
    queries, which hold the definition in the property's place, are taken anew."""
    if prop.definition is not value:
        prop.definition = value
        model.state.definition_changed()


def flush_pending_facts(model):
    """Write the pending facts that are plain loads, leaving computed properties and standing rules queued.

    Used when the rules fail to evaluate: the facts do not depend on them and
    must not wait for, or be lost with, a failing rule.
    """
    state = model.state
    for rule in [r for r in state.pending_rules if _is_plain_load(r)]:
        try:
            load_facts(model, rule.consequences)
        except Exception:
            continue  # stays queued: the next settle reports its own error
        state.unqueue(rule)


_ON_ERROR_MODES = ("raise", "collect", "skip")


def _kept_as_refusal(model, rule, exc):
    """Whether the failed define() ``rule`` is kept as a refusal: facts refused by their load (a
    ``ValueError``: a look-up matching no entity, a value the database refused), written when the model
    settles before a statement, fail alone; that statement goes on (see ``fact_refusals``).

    While the rules' last evaluation stands refused, the entities they create are not there, and a
    look-up of one of them cannot be told from a look-up of no entity: the facts go back to the queue,
    untold, and are written (or kept as a refusal) once the rules evaluate again."""
    if not (isinstance(exc, ValueError) and keeps_fact_refusals(model) and _is_plain_load(rule)):
        return False
    if model.state.refusal is not None:
        model.state.requeue([rule])
        return True
    try:
        shown = [head_written(fact) for fact in rule.consequences]
        described = ", ".join(shown[:3]) + (", ..." if len(shown) > 3 else "")
    except Exception:
        described = _describe_rule_builder(rule)
    keep_fact_refusal(model, rule, described, exc)
    return True


def flush_pending_rules(model, on_error="raise"):
    """Apply every pending bodiless rule, in the order stated, under the error mode.

    "raise" stops at the first failing rule and raises its error, noted with the
    rule's label; the failing rule leaves the queue (it would fail again before
    every later statement) and the rules after it stay queued. While the model
    settles before a statement (``keeping_fact_refusals``), a define() of facts
    its load refuses is kept as a refusal instead, and the rest are written. "collect" and
    "skip" attempt every rule and return one RuleResult each; "collect" queues
    the failed rules again at the end of the run, for a later flush; "skip"
    drops them.
    """
    if on_error not in _ON_ERROR_MODES:
        raise ValueError(
            "flush_pending_rules(on_error=" + repr(on_error) + ") takes one of 'raise', 'collect' "
            "or 'skip'; write on_error='collect' to get one RuleResult per rule."
        )
    state = model.state
    if not state.has_pending_rules:
        return None if on_error == "raise" else []
    pending = state.take_pending_rules()
    results = []
    failed = []
    try:
        for idx, rule in enumerate(pending):
            try:
                _apply_one_pending_rule(model, rule)
            except Exception as exc:
                if on_error == "raise" and _kept_as_refusal(model, rule, exc):
                    continue
                if on_error == "raise":
                    state.requeue(pending[idx + 1:], first=True)
                    exc.add_note(
                        "The pending rule " + _describe_rule_builder(rule) + " (model.define(...) "
                        "without .where(...))" + _stated_at(rule) + " failed and was dropped; rules "
                        "stated after it stay pending. Fix it and define it again."
                    )
                    raise
                results.append(RuleResult(rule, _describe_rule_builder(rule), False, exc))
                failed.append(rule)
                continue
            if on_error != "raise":
                results.append(RuleResult(rule, _describe_rule_builder(rule), True, None))
    finally:
        # Failed rules kept by "collect" go back once the run is over, so the
        # settle before a later rule's statement does not attempt them again.
        if on_error == "collect":
            state.requeue(failed)
    return None if on_error == "raise" else results
