"""Heads and rules refused where define() states them, before anything is queued or registered."""

import numbers

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from kelvo_duckdb.expression import (
    Expression, FunctionCallExpression, PropertyReference, PropertyReferenceCall, RelationshipCall,
)
from kelvo_duckdb.property import PropertyDefinition
from kelvo_duckdb.types import _type_name_of, refuse_unfit_value
from kelvo_duckdb.creation_keys import refuse_creations_lacking_key
from kelvo_duckdb.creation_values import refuse_entities_for_values
from kelvo_duckdb.head_value_types import refuse_unfit_head_types
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.written_forms import as_written
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.rule_shape import (
    refuse_per_keys_over_queries_reading_the_rule,
    refuse_several_values_by_shape,
    refuse_unbound_head_variables,
    refuse_ends_of_another_concept,
    refuse_wrong_arity,
    stated_as,
)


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
            f"{call}(...) takes facts and rules; got {type(rule).__name__}: {as_written(repr(rule), rule):.80}. "
            f"Nothing was written; {hint}."
        )


# Rules with a body, refused where they are stated.
_RULE_CALL = "where(...).define(...)"
_LITERAL_TYPES = (bool, int, float, str, bytes)


def _is_literal(value):
    import numbers

    return value is None or isinstance(value, (_LITERAL_TYPES, numbers.Number))


def _literal_text(value):
    text = repr(value)
    return (text if len(text) <= 40 else text[:37] + "...") + " (" + type(value).__name__ + ")"


def _refuse_literal_entity(rel_name, role, value, call=_RULE_CALL, key="key"):
    if call != _RULE_CALL:
        raise TypeError(
            call + ": the fact " + rel_name + "(...) takes a " + str(role) + " entity in that place, but got "
            "the plain value " + _literal_text(value) + ", which names no entity. Nothing was defined; give "
            "the entity by its key (" + str(role) + ".lookup(" + key + "=" + repr(value) + "))."
        )
    raise TypeError(
        _RULE_CALL + ": the head " + rel_name + "(...) takes a " + str(role) + " entity in that place, "
        "but got the plain value " + _literal_text(value) + ", which names no entity. Nothing was "
        "defined; pass a reference bound in the body (" + str(role) + ".ref('y') used in where(...)) "
        "or an entity lookup (" + str(role) + ".lookup(key=...))."
    )


def _computed_value(value):
    """Whether a head's argument is a value computed in the body (``x.age * 1``, ``numbers.cast(...)``, a
    property that holds plain values, ``y.id``) rather than an entity."""
    if isinstance(value, PropertyReference):
        prop = value.__dict__.get("prop_obj")
        if prop is None or getattr(prop, "is_concept_to_concept", False):
            return False
        return getattr(prop, "target_concept_name", None) is None
    return isinstance(value, (Expression, FunctionCallExpression))


def _refuse_entity_place(member, rel_name, role, value, call=_RULE_CALL):
    """Refuse a plain or computed value where a relationship head takes an entity: the engine would take
    the value for the entity's own identifier, which it is not. ``call``: the call that states the head
    (a standing fact's, which has no body, is told the look-up to write or the rule that binds it)."""
    literal = _is_literal(value)
    if not literal and not _computed_value(value):
        return
    model = getattr(member, "model", None)
    concept = concepts_by_name(model).get(str(role)) if model is not None else None
    keys = list((concept.get_identity_scheme() or {}) if concept is not None else ())
    key = str(keys[0]) if len(keys) == 1 else "<key>"
    if literal:
        _refuse_literal_entity(rel_name, role, value, call, key)
    shown = as_written(repr(value), value)
    if call != _RULE_CALL:
        raise TypeError(
            call + ": the fact " + rel_name + "(...) takes a " + str(role) + " entity in that place, but got the "
            "value " + shown + ", which names no entity, and a fact without a body has nothing to find it by. "
            "Nothing was defined; give the entity by its key (" + str(role) + ".lookup(" + key + "=...)), or "
            "state a rule that binds the " + str(role) + " the value finds: t = " + str(role) + ".ref(), "
            "m.where(t." + key + " == " + shown + ").define(" + rel_name + "(..., t))."
        )
    raise TypeError(
        _RULE_CALL + ": the head " + rel_name + "(...) takes a " + str(role) + " entity in that place, "
        "but got the value " + shown + ", which names no entity. Nothing was defined; pass a reference "
        "bound in the body (" + str(role) + ".ref('y') used in where(...)), or bind the " + str(role)
        + " the value finds by its key: t = " + str(role) + ".ref(), where(..., t." + key + " == "
        + shown + ").define(" + rel_name + "(..., t))."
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


def refuse_values_for_entities(heads, call):
    """Refuse, at ``call`` (a standing fact's, with no body), a plain or computed value where a head names
    an entity: the engine would refuse to register the fact, naming a variable its user never wrote."""
    for head in heads:
        _check_head_values(head, call, entities_only=True)


def _check_head_values(head, call=_RULE_CALL, entities_only=False):
    """Refuse a plain value where a head names an entity, or a value its declared type cannot hold
    (``entities_only``: the first alone)."""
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
                role = roles[position + 1][0] if position + 1 < len(roles) else "concept"
                _refuse_entity_place(prop, name, role, value, call)
            if entities_only:
                return
            if getattr(prop, "value_type", None) is not None and len(values) > entity_places:
                _refuse_literal_of_type(name, str(prop.value_type), values[-1])
            return
        if entities_only:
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
            _refuse_entity_place(rel, name, roles[position][0], value, call)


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
