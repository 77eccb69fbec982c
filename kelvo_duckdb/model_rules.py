"""The model's define(): view definitions, rule heads and plain facts.

Rule heads without a body wait on the model's pending queue until the next
settle, where ``flush_pending_rules`` applies each one: as a computed property
written into its column, as a standing rule over the concepts it reads, or as
a one-time load of facts. A one-time load that reads a frame or a table, and
every entity load, is written (and committed) by its own define() instead:
only relationship facts stated without a body wait. Arithmetic and function
calls among a fact's values are evaluated by define() first
(``loader_computed``); ``m.define(head).where(body)`` in one expression is a
rule, whatever the head.
"""

import datetime
import numbers

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.settle_state import RuleResult, _settle_lock
from kelvo_duckdb.statement_results import begin_own, roll_back_through_interrupts
from kelvo_duckdb.aggregate_expression import AggregateExpression, holds_total_or_window
from kelvo_duckdb.concept import Concept, _logical_type_of_sql
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from kelvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    indexed_value_call,
)
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.property import PropertyDefinition
from kelvo_duckdb.types import _type_name_of, refuse_unfit_value, resolve_sql_type
from kelvo_duckdb.loader_conversions import refuse_lossy_conversions
from kelvo_duckdb.loader_source_rows import load_source
from kelvo_duckdb.wrapper import TableWrapper
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.loader_computed import evaluate_computed_values, refuse_unloadable_values
from kelvo_duckdb.fact_refusals import keep_fact_refusal, keeps_fact_refusals
from kelvo_duckdb.define_lookups import fact_ends, refuse_ends_of_no_entity, refuse_unresolvable_lookups
from kelvo_duckdb.creation_keys import refuse_creations_lacking_key, refuse_lookup_of_no_field
from kelvo_duckdb.creation_derived_fields import refuse_derived_creation_fields
from kelvo_duckdb.creation_repeats import refuse_repeated_creations
from kelvo_duckdb.creation_values import refuse_entities_for_values
from kelvo_duckdb.head_value_types import refuse_unfit_head_types
from kelvo_duckdb.query_define_guardrail import refuse_writes_into_derived
from kelvo_duckdb.compiler.utils import _BIND_FIELDS, bind_definition, extract_variables
from kelvo_duckdb.query import Query, correlated_set_total_told, retold_statement_error
from kelvo_duckdb.semantic_helpers import refuse_other_model
from kelvo_duckdb.property import Property
from kelvo_duckdb.expression import BaseExpression
from kelvo_duckdb.wrapper import DataColumnReference
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.rule_shape import (
    head_written,
    head_aggregates_over_queries,
    refuse_per_keys_over_queries_reading_the_rule,
    refuse_several_values_by_shape,
    refuse_unbound_head_variables,
    refuse_ends_of_another_concept,
    refuse_wrong_arity,
    stated_as,
)
from kelvo_duckdb.model_state import concepts_by_name, kept_of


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


def _view_property_names(query):
    """The property name of each projection of a view query, or None where it has none."""
    names = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name
        elif isinstance(projection, PropertyReference):
            name = projection.__dict__.get("name")
        else:
            name = None
        names.append(name or None)
    return names


def _refuse_replacing_rows(model, concept):
    """Refuse to turn ``concept`` into a view while its own table holds rows."""
    import duckdb


    try:
        row = first_row(model.con.execute("SELECT 1 FROM " + quote_identifier(concept.table_name) + " LIMIT 1"))
    except duckdb.CatalogException:
        return
    if row is not None:
        raise ValueError(
            "define(" + concept._concept_name + ", query): the table " + repr(concept.table_name)
            + " of " + concept._concept_name + " holds rows, and defining the concept as a view would "
            "drop them. Nothing was changed; define the view on a new concept (model.Concept(...)) "
            "or empty the table first."
        )


def _refuse_unprojected_identity(concept, columns):
    """Refuse a view of an identified concept whose query gives no column for one of its identity keys:
    the concept's entities are the view's rows told apart by those columns, and the identity check reads
    them there."""
    keys = list(concept.get_identity_scheme() or {})
    absent = [key for key in keys if str(key).lower() not in columns]
    if absent:
        name = concept._concept_name
        raise ValueError(
            "define(" + name + ", query): " + name + " is identified by " + ", ".join(repr(str(k)) for k in keys)
            + " (identify_by), but the query gives no column " + " or ".join(repr(str(k)) for k in absent)
            + ", so the view's rows could not be told apart as " + name + " entities. Nothing was changed; "
            "project each key under its name (select(..., expr.alias(" + repr(str(absent[0])) + "))) or define "
            "the view on a concept declared without identify_by."
        )


def _result_column_types(model, sql):
    """{lower-cased column name: logical type name} and the ordered types of ``sql``'s result."""
    rows = model.con.execute("DESCRIBE " + sql).fetchall()
    ordered = [(str(row[0]), _logical_type_of_sql(row[1])) for row in rows]
    return {name.lower(): kind for name, kind in ordered}, [kind for _, kind in ordered]


def _define_view(model, concept, query):

    _refuse_replacing_rows(model, concept)
    try:
        model.con.execute("SET sovra_no_asserted_key_elimination=true")
    except Exception:
        pass
    try:
        sql = hooks.compile_query(query)
    finally:
        try:
            model.con.execute("SET sovra_no_asserted_key_elimination=false")
        except Exception:
            pass

    # Each view property takes the logical type of its result column: by name,
    # else by position when every projection is one column.
    names = _view_property_names(query)
    try:
        by_name, ordered = _result_column_types(model, sql)
    except Exception as exc:
        # The query's own statement failed: told as the query road tells it, naming this call.
        told = correlated_set_total_told(query, exc, "define(" + str(concept._concept_name) + ", <query>)")
        if told is None:
            told = retold_statement_error(query, exc)
        if told is exc:
            raise
        raise told from None
    _refuse_unprojected_identity(concept, by_name)
    for position, name in enumerate(names):
        if not name or name in concept.properties:
            continue
        kind = by_name.get(name.lower())
        if kind is None and len(ordered) == len(names):
            kind = ordered[position]
        Property(
            model,
            "{Concept:" + concept._concept_name + "} has {Primitive:" + (kind or "String") + ":" + name + "}",
        )

    try:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(concept.table_name) + ";")
    except Exception:
        pass
    model.con.execute("SELECT sovra_register_view(?, ?)", (concept._concept_name, sql)).fetchall()
    model.views[concept._concept_name] = sql
    return model


def _fact_or_rule_classes():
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
_OTHER_LITERALS = (list, tuple, set, frozenset, dict, bytes, bytearray, datetime.date, datetime.time)


def _refuse_unfit_call_values(rules):
    """Refuse a property call's literal value that its declared type would coerce.

    A bodiless property call waits for the next flush before it is written;
    its value is checked now, where the call is made.
    """
    for rule in rules:
        if isinstance(rule, RelationshipCall):
            _refuse_no_one_entity(rule, getattr(rule.rel, "name", None), tuple(rule.args or ()),
                                  _concept_role_count(rule.rel))
            _refuse_unfit_relationship_value(rule)
            continue
        if not isinstance(rule, PropertyReferenceCall):
            continue
        ref = rule.prop_ref
        prop = ref.__dict__.get("prop_obj", ref)
        if getattr(prop, "is_concept_to_concept", False):
            values = rule.target if isinstance(rule.target, tuple) else (rule.target,)
            _refuse_no_one_entity(rule, getattr(prop, "name", None), values, _concept_role_count(prop))
            continue
        target = rule.target
        if prop is ref and isinstance(target, tuple) and len(target) > 1 and _names_entity(target[0]):
            # The property called with its owner first: prop(owner, value).
            target = target[1:] if len(target) > 2 else target[1]
        value = target[-1] if isinstance(target, tuple) and target else target
        places = len(getattr(prop, "extra_primitive_roles", None) or ()) + 1
        if (isinstance(target, tuple) and len(target) != places
                and not getattr(prop, "is_primitive_valued", False)):
            name = str(getattr(prop, "name", "?"))
            _refuse_value_count(name, places, list(target), getattr(prop, "source_concept_name", None),
                                "define(" + name + "(...))")
        if isinstance(value, _CONTAINER_TYPES) and not getattr(prop, "is_primitive_valued", False):
            name = str(getattr(prop, "name", "?"))
            _refuse_value_count(name, 1, [value], getattr(prop, "source_concept_name", None),
                                "define(" + name + "(...))")
        if isinstance(value, _PLAIN_VALUE_TYPES + (bytes, bytearray, datetime.date, datetime.time)):
            name = getattr(prop, "name", "?")
            refuse_unfit_value(
                getattr(prop, "target_type", None), value, f"define({name}(...))", repr(name)
            )


def _refuse_no_one_entity(rule, name, values, places):
    """Refuse a bodiless fact whose entity place holds several values or a whole concept.

    Such a fact would wait in the queue and fail at the next statement, whatever that statement reads.
    """
    # A member call (lookup.friend(x)) gives only the places after the entity it is called on.
    first = max(places - len(values), 0) + 1
    for position, value in enumerate(values[:max(places, 1)], start=first):
        if isinstance(value, _CONTAINER_TYPES):
            what = "a " + type(value).__name__ + " of " + str(len(value)) + " value(s)"
        elif isinstance(value, Concept):
            what = "the concept " + str(value._concept_name) + " itself"
        else:
            continue
        raise TypeError(
            "define(" + str(name or "?") + "(...)): place " + str(position) + " of the fact takes one entity, "
            "but got " + what + ", which names no one entity. Nothing was queued or written; state one fact per "
            "entity, each with a look-up (Concept.lookup(key=...)), or load the pairs from a frame "
            "(Concept.lookup(key=frame.column))."
        )


def _is_plain_key(value):
    """A plain value that can stand for an entity's key (a truth value or None names none)."""
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)


def _key_lookup(model, concept_name, value, name, position):
    """The look-up of the entity of ``concept_name`` whose key is ``value``, or a TypeError naming the place."""
    concept = concepts_by_name(model).get(concept_name)
    if not isinstance(concept, Concept):
        return value
    keys = list(concept.get_identity_scheme())
    if not _is_plain_key(value):
        # A truth value would be taken for the key 1 or 0; a missing value names nothing.
        raise TypeError(
            "define(" + str(name) + "(...)): place " + str(position) + " of the fact takes a " + concept_name
            + " entity, but got the plain value " + _literal_text(value) + ", which names no entity. Nothing was "
            "queued or written; write " + concept_name + ".lookup(" + ", ".join(k + "=..." for k in keys or ["id"])
            + ") or the entity's key in that place."
        )
    if len(keys) > 1:
        raise TypeError(
            "define(" + str(name) + "(...)): place " + str(position) + " of the fact takes a " + concept_name
            + " entity, but got the plain value " + _literal_text(value) + ", and a " + concept_name + " is "
            "identified by " + ", ".join(keys) + " together, so one value names no one entity. Nothing was queued "
            "or written; write " + concept_name + ".lookup(" + ", ".join(k + "=..." for k in keys) + ") in that place."
        )
    return concept.lookup(**{keys[0] if keys else "id": value})


def plain_keys_as_lookups(model, rules):
    """Bodiless facts whose entity places hold plain keys, each such place as the look-up of its entity.

    A load takes a plain value in an entity place as the entity's key. Stated as a look-up by that
    key, the fact is checked where it is stated like any other: a key no entity can have, or that
    matches no stored entity while nothing can create one, is refused by define() instead of
    failing the next statement. The caller's fact objects are left as they are.
    """
    out = []
    for rule in rules:
        if isinstance(rule, RelationshipCall) and not getattr(rule.rel, "_is_union_typed", False):
            roles = getattr(rule.rel, "concepts_and_roles", None) or ()
            args = list(rule.args or ())
            name = getattr(rule.rel, "name", None)
            for position, value in enumerate(args[:len(roles)]):
                if _is_plain_key(value) or value is None or isinstance(value, bool):
                    args[position] = _key_lookup(model, str(roles[position][0]), value, name, position + 1)
            if any(new is not old for new, old in zip(args, rule.args or ())):
                replaced = RelationshipCall(rule.rel, args)
                replaced.is_optional = rule.is_optional
                rule = replaced
        elif isinstance(rule, PropertyReferenceCall):
            prop = rule.prop_ref.__dict__.get("prop_obj", rule.prop_ref)
            roles = getattr(prop, "concepts_and_roles", None) or ()
            on = rule.prop_ref.__dict__.get("concept_ref")
            if (getattr(prop, "is_concept_to_concept", False) and len(roles) >= 2 and isinstance(on, ConceptReference)
                    and not getattr(prop, "_is_union_typed", False)):
                # A member call gives the places after the entity it is called on.
                values = list(rule.target) if isinstance(rule.target, tuple) else [rule.target]
                name = getattr(prop, "name", None)
                for index, value in enumerate(values[:len(roles) - 1]):
                    if _is_plain_key(value) or isinstance(value, bool):
                        values[index] = _key_lookup(model, str(roles[index + 1][0]), value, name, index + 2)
                target = tuple(values) if isinstance(rule.target, tuple) else values[0]
                if any(new is not old for new, old in zip(values, rule.target if isinstance(rule.target, tuple)
                                                          else (rule.target,))):
                    rule = PropertyReferenceCall(rule.prop_ref, target)
        out.append(rule)
    return tuple(out)


def _refuse_unfit_relationship_value(call):
    """Refuse the literal value of a bodiless relationship fact that its declared type cannot hold."""
    rel = call.rel
    args = tuple(call.args or ())
    if getattr(rel, "value_type", None) is not None:
        value_type, field = rel.value_type, getattr(rel, "value_column_name", None) or "value"
        places = 2 + len(getattr(rel, "extra_primitive_roles", None) or ()) + 1
    elif getattr(rel, "is_primitive_valued", False):
        value_type, field = getattr(rel, "target_type", None), getattr(rel, "column_name", None) or "value"
        places = 1 + len(getattr(rel, "extra_primitive_roles", None) or ()) + 1
    else:
        return
    if len(args) != places:
        return
    value = args[-1]
    name = str(getattr(rel, "name", None) or "?")
    accepted = _PLAIN_VALUE_TYPES + (bytes, bytearray, datetime.date, datetime.time) + (
        _CONTAINER_TYPES if getattr(rel, "value_type", None) is not None else ())
    if isinstance(value, accepted):
        refuse_unfit_value(value_type, value, "define(" + name + "(...))", repr(str(field)))


def _frame_columns_of(rule):
    """(frame wrapper, column name, declared type, what) of the frame columns a bodiless fact writes or looks up by."""
    found = []

    def add(value, declared, what):
        wrapper = getattr(value, "wrapper", None)
        column = getattr(value, "name", None)
        if wrapper is not None and isinstance(column, str) and declared is not None:
            found.append((wrapper, column, declared, what))

    if isinstance(rule, RelationshipCall):
        rel, args = rule.rel, tuple(rule.args or ())
        if getattr(rel, "value_type", None) is not None and args:
            add(args[-1], rel.value_type, repr(str(getattr(rel, "value_column_name", None) or "value")))
        elif getattr(rel, "is_primitive_valued", False) and len(args) >= 2:
            add(args[-1], getattr(rel, "target_type", None), repr(str(getattr(rel, "column_name", None) or "value")))
    elif isinstance(rule, PropertyReferenceCall):
        prop = rule.prop_ref.__dict__.get("prop_obj", rule.prop_ref)
        if not getattr(prop, "is_concept_to_concept", False):
            value = rule.target[-1] if isinstance(rule.target, tuple) and rule.target else rule.target
            add(value, getattr(prop, "target_type", None), repr(str(getattr(prop, "name", "?"))))
    for end in _lookups_in(rule):
        concept = end.__dict__.get("concept")
        keys = getattr(concept, "identify_by", None) or {}
        for field, value in end.lookup_fields.items():
            add(value, keys.get(field), "the key " + str(field) + " of " + str(getattr(concept, "_concept_name", "?")))
    return found


def _refuse_lossy_frame_columns(model, rules):
    """Refuse, at define(), a queued fact whose frame column its declared type would change or refuse.

    One statement per frame over all its rows, as a load checks its source.
    """
    for rule in rules:
        by_frame = {}
        for wrapper, column, declared, what in _frame_columns_of(rule):
            try:
                sql_type = resolve_sql_type(declared)
            except ValueError:
                continue
            by_frame.setdefault(id(wrapper), (wrapper, []))[1].append((what, sql_type, column))
        for wrapper, columns in by_frame.values():
            if getattr(wrapper, "df", None) is None:
                continue
            source = load_source(model, wrapper, TableWrapper)
            name = str(getattr(getattr(rule, "rel", None), "name", None) or type(rule).__name__)
            refuse_lossy_conversions(model, "define(" + name + "(...))", source.sql, columns)


def _lookups_in(rule):
    """The look-ups (``Concept.lookup(...)`` references) among a fact's ends, in order."""
    return [end for end in fact_ends(rule) or ()
            if isinstance(end, ConceptReference) and end.__dict__.get("lookup_fields")]


def _refuse_unfit_column(value, target_type, call, what):
    """Refuse a frame column of text, some of which is not a number, bound to a numeric ``target_type``."""
    wrapper = getattr(value, "wrapper", None)
    frame = getattr(wrapper, "df", None)
    column = getattr(value, "name", None)
    if frame is None or column not in getattr(frame, "columns", ()):
        return
    import pandas as pd

    type_name = _type_name_of(target_type)
    series = frame[column]
    if type_name not in ("Integer", "Float") or not (
            series.dtype == object or pd.api.types.is_string_dtype(series.dtype)):
        return

    present = series[series.notna()]
    numbers = pd.to_numeric(present.map(lambda v: v.strip() if isinstance(v, str) else v), errors="coerce")
    bad = present[numbers.isna()]
    if len(bad):
        raise ValueError(
            f"{call.format(column=repr(column))}: {what} is declared {type_name}, and the column holds "
            f"{len(bad)} value(s) that are not numbers, such as {bad.iloc[0]!r}. Convert the column first "
            f"(e.g. pd.to_numeric(df[{column!r}])) or drop those rows. Nothing was written."
        )


def _refuse_unfit_lookups(rules):
    """Refuse a look-up whose literal key value its declared type cannot hold.

    A bodiless fact waits for the next statement before it is written; a key
    value that can never match (text where the key is a number) is refused
    here, at the define() call, instead of failing that statement.
    """

    for rule in rules:
        if isinstance(rule, PropertyReferenceCall):
            ref = rule.prop_ref
            prop = ref.__dict__.get("prop_obj", ref)
            if not getattr(prop, "is_concept_to_concept", False):
                value = rule.target[-1] if isinstance(rule.target, tuple) and rule.target else rule.target
                prop_name = getattr(prop, "name", "?")
                _refuse_unfit_column(value, getattr(prop, "target_type", None),
                                     f"define({prop_name}(..., <column {{column}}>))", f"{prop_name!r}")
        for end in _lookups_in(rule):
            concept = end.__dict__.get("concept")
            keys = getattr(concept, "identify_by", None) or {}
            name = getattr(concept, "_concept_name", "?")
            refuse_lookup_of_no_field(end, concept)
            for field, value in end.lookup_fields.items():
                key_type = keys.get(field)
                if key_type is None:
                    continue
                _refuse_unfit_column(value, key_type, f"define(...): {name}.lookup({field}=<column {{column}}>)",
                                     f"the key {field} of {name}")
                call = f"define(...): {name}.lookup({field}={value!r})"
                if value is None:
                    raise ValueError(
                        f"{call}: a look-up by a missing key matches no {name}. Nothing was written; pass the "
                        f"key's value, or leave the fact out."
                    )
                if not isinstance(value, _PLAIN_VALUE_TYPES + (bool,) + _OTHER_LITERALS):
                    continue
                type_name = _type_name_of(key_type)
                if isinstance(value, str) and type_name in ("Integer", "Float"):
                    try:
                        int(value) if type_name == "Integer" else float(value)
                    except ValueError:
                        raise ValueError(
                            f"{call}: the key {field} of {name} is declared {type_name}, and {value!r} is not "
                            f"a number, so no {name} can match it. Pass the key as a number "
                            f"({name}.lookup({field}=...)). Nothing was written."
                        ) from None
                    continue
                refuse_unfit_value(key_type, value, call, repr(field))


def define(model, *rules):
    """State a view definition, rule heads (pending until a body or a flush) or facts."""
    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        refuse_other_model(model, "define", rules)
        return _define_view(model, rules[0], rules[1])
    refuse_non_rules("define", rules)
    refuse_other_model(model, "define", rules)
    # price(a, day, p) states what A.price(a, day, p) does.
    rules = tuple(indexed_value_call(rule) for rule in rules)
    refuse_wrong_arity(rules, stated_as(_user_call_site(), "define(...)"))
    chained = _chained_where()
    refuse_ends_of_another_concept(rules, stated_as(_user_call_site(), "define(...)"), rule=bool(chained))
    if not chained:
        rules = tuple(_comparison_as_call(rule) for rule in rules)
    refuse_entities_for_values(model, rules, stated_as(_user_call_site(), "define(...)"), rule=bool(chained))
    if not chained and not _standing_rule_sources(rules):
        rules = plain_keys_as_lookups(model, rules)
    _refuse_unfit_call_values(rules)
    _refuse_unfit_lookups(rules)
    refuse_shared_identity_column(rules, stated_as(_user_call_site(), "define(...)"), rule=chained)
    if chained or _standing_rule_sources(rules):
        refuse_creations_lacking_key(model, rules, stated_as(_user_call_site(), "define(...)" + (".where(...)" if chained else "")),
                                     rule=True)
    else:
        refuse_creations_lacking_key(model, rules, "model.define")
        refuse_repeated_creations(rules, stated_as(_user_call_site(), "define(...)"))
    if chained:
        # m.define(head).where(body): the heads wait for the body, which the same expression gives
        # (loaded now, the facts would ignore it).
        return RuleBuilder(model, rules)
    if not _standing_rule_sources(rules) and _computed_property_rule(rules) is None:
        # A one-time write of a property or relationship fact into a relation a rule derives would be
        # recomputed away at the next evaluation: refused as the unconditional where().define() is.
        refuse_writes_into_derived(model, rules)
    # (a creation's field into such a relation, stated now or as a standing fact, is gone alike)
    refuse_derived_creation_fields(model, rules, stated_as(_user_call_site(), "define(...)"))
    if not _standing_rule_sources(rules) and _computed_property_rule(rules) is None:
        # Arithmetic and function calls over a frame's columns or plain values are evaluated now:
        # the load below writes their values.
        rules = evaluate_computed_values(model, rules)
    if _is_rule_head(rules):
        if _standing_rule_sources(rules):
            # A standing rule: registered as a rule over the concepts it reads.
            refuse_unwritable_creation_fields(rules, "define(...)")
        else:
            # Facts that wait for the next statement: a look-up whose answer is
            # already known is checked now, and so are the frame columns they read.
            refuse_unresolvable_lookups(model, rules, _user_call_site())
            if _computed_property_rule(rules) is None:
                # (a property computed over the concept names every entity of it)
                refuse_ends_of_no_entity(model, rules, _user_call_site())
            _refuse_lossy_frame_columns(model, rules)
        computed = _computed_property_rule(rules)
        if computed is not None:
            # Checked where the rule is stated: at the flush it would fail before
            # an unrelated statement instead.
            _check_computed_property(computed)
        elif _loads_now(rules):
            # The same load the flush would make, committed before define()
            # returns: a process killed right after it keeps these facts.
            load_facts(model, rules)
            return model
        elif not _standing_rule_sources(rules):
            # Queued facts: a value their load could not write is refused now, not at the flush.
            refuse_unloadable_values(rules)
        return RuleBuilder(model, rules)
    load_facts(model, rules)
    return model


def _comparison_as_call(rule):
    """A fact stated by comparison, ``x.p == v``, as the call ``x.p(v)`` states it, when it is a fact of
    particular entities: ``x`` a look-up, or ``v`` an entity (a look-up, a reference, a concept or a new
    entity). Any other comparison (``Concept.p == <expression>``, a property computed over every entity)
    is returned as it is."""
    if not (isinstance(rule, Expression) and rule.op in ("=", "==") and isinstance(rule.left, PropertyReference)):
        return rule
    subject = rule.left.__dict__.get("concept_ref")
    looked_up = isinstance(subject, ConceptReference) and subject.__dict__.get("lookup_fields")
    if not (looked_up or isinstance(rule.right, (Concept, ConceptReference, EntityCreation))):
        return rule
    return rule.left(rule.right)


def _chained_where():
    """Whether the program calls ``.where(...)`` on what this define() returns, in the same expression
    (``m.define(head).where(body)``), read from the instruction its code runs next; False when unknown."""
    import dis
    import os
    import sys

    package = os.path.dirname(os.path.abspath(__file__))
    try:
        frame = sys._getframe(1)
    except ValueError:
        return False
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package + os.sep):
        frame = frame.f_back
    if frame is None:
        return False
    code = frame.f_code
    raw = code.co_code
    cache = dis.opmap.get("CACHE")
    extended = dis.opmap.get("EXTENDED_ARG")
    position = frame.f_lasti + 2
    arg = 0
    while 0 <= position < len(raw) - 1:
        op, value = raw[position], raw[position + 1]
        position += 2
        if cache is not None and op == cache:
            continue
        if op == extended:
            arg = (arg | value) << 8
            continue
        arg |= value
        name = dis.opname[op]
        if name == "LOAD_METHOD":
            index = arg
        elif name == "LOAD_ATTR":
            index = arg >> 1 if sys.version_info >= (3, 12) else arg
        else:
            return False
        return 0 <= index < len(code.co_names) and code.co_names[index] == "where"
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


def define_facts(model, *consequences):
    """Register each consequence as a standing rule with an empty body."""
    refuse_entities_for_values(model, consequences, "model.define_facts")
    # (a standing fact is a rule of no body: a look-up in a new entity's field cannot be resolved there)
    refuse_unwritable_creation_fields(consequences, "model.define_facts")
    refuse_creations_lacking_key(model, consequences, "model.define_facts")
    refuse_repeated_creations(consequences, "model.define_facts")
    refuse_derived_creation_fields(model, consequences, "model.define_facts")
    for consequence in consequences:
        model.datalog_rules.append(hooks.new_rule([consequence], Query(model, [])))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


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
        drop_rule(model, held)


def _set_definition(model, prop, value):
    """Make ``value`` (None: the stored column) what queries read for ``prop``: the keys of compiled
    queries, which hold the definition in the property's place, are taken anew."""
    if prop.definition is not value:
        prop.definition = value
        model.state.definitions += 1


def _is_plain_load(rule_builder):
    return (_computed_property_rule(rule_builder.consequences) is None
            and not _standing_rule_sources(rule_builder.consequences))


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


# ---------------------------------------------------------------------------
# Rules with a body: refused where they are stated, dropped on request
# ---------------------------------------------------------------------------

_RULE_CALL = "where(...).define(...)"
_LITERAL_TYPES = (bool, int, float, str, bytes)


def _is_literal(value):
    import numbers

    return value is None or isinstance(value, (_LITERAL_TYPES, numbers.Number))


def _literal_text(value):
    text = repr(value)
    return (text if len(text) <= 40 else text[:37] + "...") + " (" + type(value).__name__ + ")"


def _refuse_literal_entity(rel_name, role, value):
    raise TypeError(
        _RULE_CALL + ": the head " + rel_name + "(...) takes a " + str(role) + " entity in that place, "
        "but got the plain value " + _literal_text(value) + ", which names no entity. Nothing was "
        "defined; pass a reference bound in the body (" + str(role) + ".ref('y') used in where(...)) "
        "or an entity lookup (" + str(role) + ".lookup(key=...))."
    )


def _refuse_literal_of_type(name, type_name, value):
    import numbers

    if value is None:
        return
    numeric = isinstance(value, numbers.Number) and not isinstance(value, bool)
    fits = {
        "Integer": numeric,
        "Float": numeric,
        "Boolean": isinstance(value, bool),
    }.get(type_name, True)
    if not fits:
        raise TypeError(
            _RULE_CALL + ": " + name + " is declared " + type_name + ", but the head gives it "
            + _literal_text(value) + ". Nothing was defined; write a " + type_name
            + " value, or a property reference bound in the body."
        )
    refuse_unfit_value(type_name, value, _RULE_CALL, repr(name))


_CONTAINER_TYPES = (list, tuple, set, frozenset, dict)


def _refuse_value_count(name, places, values, concept_name=None, call=_RULE_CALL):
    """Refuse a head that gives a one-valued property several values (or a list as one)."""
    given = values[-1] if len(values) == places else tuple(values)
    raise TypeError(
        call + ": the head " + name + "(...) gives " + name + " " + _literal_text(given)
        + ", but " + name + " holds one value per entity" + (" and index" if places > 1 else "")
        + ". Nothing was defined; write one value per head (one rule per value), or declare " + name
        + " as a relationship to many values (m.Relationship(f\"{" + str(concept_name or "Concept")
        + "} has {String:" + name + "}\"))."
    )


def _concept_role_count(rel):
    return len(getattr(rel, "concepts_and_roles", None) or ())


def _names_entity(value):
    """Whether a head's value stands for an entity (a reference, a look-up, a creation or a concept)."""
    return isinstance(value, (ConceptReference, EntityCreation)) or type(value).__name__ == "Concept"


def _check_head_values(head):
    """Refuse a plain value where a head names an entity, or a value its declared type cannot hold."""
    if isinstance(head, PropertyReferenceCall):
        ref = head.prop_ref
        prop = ref.__dict__.get("prop_obj", ref)
        name = str(getattr(prop, "name", None) or ref.__dict__.get("name") or "?")
        values = list(head.target) if isinstance(head.target, tuple) else [head.target]
        if prop is ref and len(values) > 1 and _names_entity(values[0]):
            values = values[1:]  # the property called with its owner first: prop(owner, value)
        if getattr(prop, "is_concept_to_concept", False):
            roles = getattr(prop, "concepts_and_roles", None) or ()
            entity_places = max(len(roles) - 1, 1)
            for position, value in enumerate(values[:entity_places]):
                if _is_literal(value):
                    role = roles[position + 1][0] if position + 1 < len(roles) else "concept"
                    _refuse_literal_entity(name, role, value)
            if getattr(prop, "value_type", None) is not None and len(values) > entity_places:
                _refuse_literal_of_type(name, str(prop.value_type), values[-1])
            return
        places = len(getattr(prop, "extra_primitive_roles", None) or ()) + 1
        if len(values) != places or isinstance(values[-1], _CONTAINER_TYPES):
            _refuse_value_count(name, places, values, getattr(prop, "source_concept_name", None))
        if values and _is_literal(values[-1]):
            _refuse_literal_of_type(name, _type_name_of(getattr(prop, "target_type", None)) or "", values[-1])
        return
    if isinstance(head, RelationshipCall):
        rel = head.rel
        name = str(getattr(rel, "name", None) or "?")
        roles = getattr(rel, "concepts_and_roles", None) or ()
        for position, value in enumerate(head.args[: len(roles)]):
            if _is_literal(value):
                _refuse_literal_entity(name, roles[position][0], value)


def _creation_text(creation):
    fields = ", ".join(str(name) + "=..." for name in creation._properties)
    return str(creation._concept._concept_name) + ".new(" + fields + ")"


def _bridge_table_of(member, concept):
    """The table a member of ``concept`` keeps its rows in when that is not the concept's own table."""
    bridge = None
    bridge_for = getattr(type(member), "bridge_for", None)
    if bridge_for is not None:
        bridge = member.bridge_for(concept._concept_name)
    else:
        bridge = getattr(member, "mapped_to", None)
    if type(bridge).__name__ != "JoinTable":
        return None
    return getattr(bridge, "table_name", None) or getattr(bridge, "table", None) or "a bridge table"


def _lookup_in(value):
    """The look-up reference a head field's value reads through, if any."""
    ref = value.__dict__.get("concept_ref") if isinstance(value, PropertyReference) else value
    if isinstance(ref, ConceptReference) and ref.__dict__.get("lookup_fields"):
        return ref
    return None


def refuse_unwritable_creation_fields(consequences, call):
    """Refuse, where the rule is stated, an entity-creation head with a field a rule cannot write.

    A rule that creates entities writes the new rows of the concept's own table:
    a field kept in a bridge table, or set to a look-up that the head would have
    to resolve itself, fails when the rule is evaluated instead.
    """
    for head in consequences:
        if not isinstance(head, EntityCreation):
            continue
        concept = head._concept
        stated = call + " with the head " + _creation_text(head)
        for field, value in head._properties.items():
            member = concept.properties.get(field)
            table = _bridge_table_of(member, concept) if member is not None else None
            if table is not None:
                raise ValueError(
                    stated + ": the field " + repr(str(field)) + " is the relationship " + concept._concept_name
                    + "." + str(field) + ", kept in a table of its own (" + str(table) + "); a rule that creates "
                    "entities writes only the new entity's own columns. Nothing was defined; create the entities "
                    "with one rule and link them with a second over the same body, e.g. where(<body>).define("
                    + concept._concept_name + ".new(<identity>)) and, with t = " + concept._concept_name
                    + ".ref(), where(<body>, t.<identity field> == <its value>).define(t." + str(field)
                    + ("(<entity>))." if getattr(member, "is_concept_to_concept", False) else "(<value>)).")
                )
            lookup = _lookup_in(value)
            if lookup is not None:
                target = lookup.concept._concept_name
                shown = ", ".join(str(k) + "=" + repr(v) for k, v in lookup.__dict__["lookup_fields"].items())
                raise ValueError(
                    stated + ": the field " + repr(str(field)) + " is set to the look-up " + target + ".lookup("
                    + shown + "), which the head of a rule cannot resolve. Nothing was defined; bind the entity "
                    "in the body instead: with e = " + target + ".ref(), add e.<field> == <value> for each "
                    "looked-up field to where(...) and write " + str(field) + "=e"
                    + (".<property>" if isinstance(value, PropertyReference) else "") + " in the head."
                )


def _shared_identity_pairs(concept, fields):
    """(identity field, property) pairs of ``fields`` stored in one column of ``concept``'s table: an
    entity-valued property whose column (its name and "_id") is the column of an identity field."""
    identity = {str(name).lower(): name for name in (getattr(concept, "identify_by", None) or {})}
    pairs = []
    for field in fields:
        member = concept.properties.get(field)
        if member is None or not getattr(member, "is_concept_to_concept", False):
            continue
        column = str(getattr(member, "column_name", None) or "").lower()
        key = identity.get(column)
        if key is not None and key != field and key in fields:
            pairs.append((key, field))
    return pairs


def _same_key(key_value, value):
    """Whether a look-up ``value`` finds its entity by the very value ``key_value`` gives the identity."""
    if not isinstance(value, ConceptReference):
        return False
    looked_up = value.__dict__.get("lookup_fields") or {}
    if len(looked_up) != 1:
        return False
    found = next(iter(looked_up.values()))
    if found is key_value:
        return True
    plain = (str, numbers.Integral)
    return isinstance(found, plain) and isinstance(key_value, plain) and type(found) is type(key_value) \
        and found == key_value


def refuse_shared_identity_column(heads, call, rule):
    """Refuse a creation that gives both an identity field and the entity-valued property stored in the
    same column (identity src_id beside a property src, whose column is src_id): the entity would have
    two values for one column. A load whose look-up finds its entity by the identity's own value (the
    same constant, the same frame column) gives one value and stays as it was; a rule never can be
    known to, so it is refused."""
    pending = list(heads)
    while pending:
        head = pending.pop()
        if not isinstance(head, EntityCreation):
            continue
        fields = head._properties
        pending.extend(v for v in fields.values() if isinstance(v, EntityCreation))
        concept = head._concept
        for key, field in _shared_identity_pairs(concept, fields):
            if not rule and _same_key(fields[key], fields[field]):
                continue
            name = concept._concept_name
            member = concept.properties[field]
            target = str(getattr(member, "target_concept_name", None) or "<Target>")
            raise ValueError(
                call + ": " + name + ".new(...) gives both the identity field " + repr(str(key))
                + " and the property " + repr(str(field)) + ", which " + name + " stores in one column, "
                + str(member.column_name) + " (an entity-valued property's column is its name followed by "
                "\"_id\"), so one " + name + " would get two values for it. Nothing was defined; give the "
                "identity alone (" + str(key) + "=<the " + target + "'s key>: the property " + repr(str(field))
                + " then reads that same column), or declare the property with a column of its own, "
                "m.Property(..., column_name=\"" + str(field) + "_ref_id\"), before loading " + name + "."
            )


def refuse_unfit_rule(consequences, filters):
    """Refuse, at define(), a rule with a body that could never be registered or evaluated.

    A rule the engine refuses later would fail before every later statement of
    the model; here nothing is kept and the message names the call.
    """
    if not consequences:
        raise TypeError(
            _RULE_CALL + " takes at least one head; got none. Nothing was defined; write the fact the "
            "rule derives, e.g. where(x.links_to(y)).define(x.reaches(y))."
        )
    refuse_non_rules("where(...).define", consequences)
    refuse_wrong_arity(list(consequences) + list(filters), stated_as(_user_call_site()))
    refuse_ends_of_another_concept(consequences, stated_as(_user_call_site()), rule=True)
    refuse_entities_for_values(None, consequences, stated_as(_user_call_site()), rule=True)
    refuse_unfit_head_types(consequences, stated_as(_user_call_site()))
    for head in consequences:
        _check_head_values(head)
    refuse_unwritable_creation_fields(consequences, _RULE_CALL)
    refuse_shared_identity_column(consequences, stated_as(_user_call_site()), rule=True)
    refuse_creations_lacking_key(None, consequences, stated_as(_user_call_site()), rule=True)
    for condition in filters:
        if _is_literal(condition):
            raise TypeError(
                _RULE_CALL + ": the body condition " + _literal_text(condition) + " is a plain value, "
                "not a condition over the model; it binds no variable of the head. Nothing was defined; "
                "write conditions such as x.links_to(y) or x.weight > 3 in where(...)."
            )
    refuse_per_keys_over_queries_reading_the_rule(filters, consequences, stated_as(_user_call_site()),
                                                  " Nothing was defined.")
    _refuse_graph_calls(list(filters) + list(consequences))
    _refuse_walks(consequences, filters, stated_as(_user_call_site()))
    if not any(type(condition).__name__ == "UnionQuery" for condition in filters):
        call_site = _user_call_site()
        refuse_unbound_head_variables(consequences, filters, call_site)
        refuse_several_values_by_shape(consequences, filters, call_site)


# The fields through which a rule's conditions and head values hold their operands, embedded queries included.
_GRAPH_CALL_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "arms", "target", "filters", "_filters",
                      "projections", "queries", "children", "_properties")


def _refuse_graph_calls(nodes):
    """Refuse a rule whose body (or a head value, through an embedded query) calls a graph algorithm: the
    algorithm's rows come from a call that runs SQL of its own, which a rule's evaluation cannot hold."""
    seen = set()

    def walk(item):
        if isinstance(item, dict):
            item = list(item.values())
        if isinstance(item, (list, tuple)):
            for element in item:
                walk(element)
            return
        if item is None or isinstance(item, (str, bytes, numbers.Number, Concept, ConceptReference)) or id(item) in seen:
            return
        seen.add(id(item))
        rel = getattr(item, "rel", None) if type(item).__name__ == "RelationshipCall" else None
        if rel is not None and type(rel).__name__ == "GraphAlgorithmRelationship":
            algo = rel.algo_name
            raise ValueError(
                _RULE_CALL + ": the rule's body calls the graph algorithm " + algo + "(...), and a rule cannot "
                "hold a graph call (its rows come from a call of its own, which a rule's evaluation cannot run). "
                "Nothing was defined. Bind the call's rows in a query instead: m.where(g." + algo + "()(v, x), "
                "...).select(v, x).to_df(), and keep the rule to conditions over the model's concepts and properties."
            )
        own = getattr(item, "__dict__", None) or {}
        for field in _GRAPH_CALL_FIELDS:
            walk(own.get(field))

    walk(nodes)


def _refuse_walks(consequences, filters, call):
    """Refuse a rule that reads a walk: a traversal of ``model.path(u, pattern, b)`` (``p.length``,
    ``p.path_id``, ``Item(p.nodes)``, an aggregate over them), both ends of one that nothing else relates
    (a query reads those as ranging over the walks between them), or the paths of ``model.rpq(...)``. A
    walk's rows come from a search that runs SQL of its own, which a rule's evaluation cannot hold."""
    # The query compiler's own reading of which walks a query ranges over; loaded with the first rule, not
    # with the package.
    from kelvo_duckdb.compiler.ast_serializer_query import _OrderedVarSet, _walks_joining_unrelated_ends

    found = _OrderedVarSet()
    for node in list(filters) + list(consequences):
        extract_variables(node, found)
    # Told by their classes' names: the walks' module is a layer above the rules'.
    walk = next((v for v in found if _is_named(v, "PathTraversal", "RpqPathResult")), None)
    if walk is None:
        walk = next((v.traversal for v in found if _is_named(v, "PathNodeConceptReference")), None)
    if walk is None:
        joined = _walks_joining_unrelated_ends(found, list(filters))
        walk = joined[0] if joined else None
    if walk is None:
        return
    rel = "<relationship>"
    if _is_named(walk, "RpqPathResult"):
        shown = "model.rpq(...).paths()"
    else:
        pattern = walk.pattern
        repeat = pattern.args[1] if len(pattern.args) == 3 else pattern.args[0]
        rel = str(getattr(repeat.relation, "name", None) or rel)
        owner = getattr(getattr(repeat.relation, "concept_ref", None), "_concept_name", None)
        shown = "model.path(..., " + (str(owner) + "." if owner else "") + rel + ".repeat(" \
            + str(repeat.min_hops) + ", " + str(repeat.max_hops) + "), ...)"
    raise ValueError(
        call + ": the rule reads a walk, " + shown + ", and a rule cannot hold one (a walk's rows come from "
        "a path search that runs SQL of its own, which a rule's evaluation cannot run). Nothing was defined. "
        "Ask the walk in a query and define its rows as facts: rows = m.where(...).select(u.id, b.id).to_df(), "
        "then m.define(<relationship>(<Concept>.lookup(id=m.data(rows).<column>), ...)); or, for which nodes "
        "reach which, derive it by rules over the relationship itself: where(x." + rel + "(y)).define("
        "x.reaches(y)) and where(x.reaches(y), y." + rel + "(z)).define(x.reaches(z)), with reaches a "
        "relationship of the model."
    )


def _is_named(value, *names):
    return any(kind.__name__ in names for kind in type(value).__mro__)


def drop_rule(model, rule):
    """Remove one rule with a body from the model; the relations it wrote are derived again without it.

    ``rule`` is an element of ``model.datalog_rules``. The other rules writing
    the same relation derive it afresh at the next evaluation; a relation that no
    rule writes any more keeps the rows it holds. Entities the rule created leave
    with it (an entity stated as a fact, or there before the rules, stays); other
    rules that create entities of the same concept create theirs again at the next
    evaluation.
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
    return model


def _entity_key(concept):
    """The value the rule engine keys a concept's entities by (and remembers created ones by): the one key
    column, or, for an identity of several fields one of which is named ``id`` (no key column is generated
    then), all the fields as one value."""
    keys = [str(k) for k in concept.identify_by]
    if len(keys) == 1:
        return quote_identifier(keys[0])
    if "id" not in keys:
        return quote_identifier("id")
    return "struct_pack(" + ", ".join(quote_identifier(k) + " := " + quote_identifier(k) for k in keys) + ")"


def _retire_created_entities(model, rule):
    """Delete the entities the rules created of every concept ``rule`` creates: the rule engine keeps
    their keys in ``sovra_rule_entities_<table>``, so an entity that did not come from a rule stays."""
    from kelvo_duckdb.settle_state import writing_facts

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


def _user_call_site():
    """'file:line' of the innermost caller outside this package, or None."""
    import os
    import sys

    package = os.path.dirname(os.path.abspath(__file__))
    try:
        frame = sys._getframe(1)
    except ValueError:
        return None
    while frame is not None:
        filename = frame.f_code.co_filename
        if not os.path.abspath(filename).startswith(package + os.sep):
            return "%s:%d" % (filename, frame.f_lineno)
        frame = frame.f_back
    return None


class RuleBuilder:
    """Rule heads waiting for their body; pending on the model until ``where`` runs."""

    def __init__(self, model, consequences):
        self.model = model
        self.consequences = consequences
        # Where the program stated it: a write that fails later, at the next
        # statement or at exit, names this define() call.
        self.call_site = _user_call_site()
        model.state.queue_rule(self)

    def where(self, *filters):
        """Turn the heads and ``filters`` into a rule of the model; returns the model."""
        self.model.state.unqueue(self)
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model
