"""Refusing an entity given where a field or a property holds a plain value, or an entity of another concept.

``Branch.new(region=Person.lookup(id=1), num=2)`` with ``region`` a String would write the person's key as
the region, and ``Order.new(no=1, customer=City.lookup(id=1))`` with ``customer`` a Customer would link the
order to whatever customer shares the city's key. Both are refused where they are stated (a fact, a standing
fact, a rule's head), before anything is written or kept, naming the call, the field, what it holds and what
to write. A field that holds a concept takes an entity of that concept or of one of its subtypes (or of a
supertype, whose entity may be one of it).
"""

from __future__ import annotations

import numbers

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, reference_written
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.rule_shape import _same_family
from kelvo_duckdb.written_forms import as_written

__all__ = ["refuse_entities_for_values"]


def _entity_concept(value):
    """The concept an entity value names (a look-up, a reference, a new entity), else None. A concept
    itself is left alone: ``B.new(a=A)`` makes one B for each A, holding its key."""
    if isinstance(value, EntityCreation):
        return value._concept
    if isinstance(value, ConceptReference):
        return value.__dict__.get("concept")
    return None


def _type_name(kind):
    return str(getattr(kind, "name", None) or getattr(kind, "_concept_name", None) or kind)


def _member(concept, name, seen=None):
    """The property or relationship ``name`` of ``concept``, its own or a supertype's, else None."""
    seen = seen if seen is not None else set()
    if concept is None or id(concept) in seen:
        return None
    seen.add(id(concept))
    member = (getattr(concept, "properties", None) or {}).get(name)
    if member is not None:
        return member
    for parent in getattr(concept, "extends", None) or ():
        member = _member(parent, name, seen)
        if member is not None:
            return member
    return None


def _place(model, member, key_kind=None):
    """(concept, None) when the place holds an entity of that concept, (None, type name) when it holds a
    plain value, (None, None) when it cannot be told."""
    if key_kind is not None:
        if isinstance(key_kind, Concept):
            return key_kind, None
        return None, _type_name(key_kind)
    if member is None:
        return None, None
    if getattr(member, "is_concept_to_concept", False):
        model = model if model is not None else getattr(member, "model", None)
        target = concepts_by_name(model).get(str(getattr(member, "target_concept_name", None))) \
            if model is not None else None
        return target, None
    if getattr(member, "is_primitive_valued", False) or type(member).__name__ == "Property":
        kind = getattr(member, "target_type", None) or getattr(member, "value_type", None)
        name = _type_name(kind) if kind is not None else "String"
        return (None, None) if name == "Any" else (None, name)
    return None, None


def _written(value):
    if isinstance(value, ConceptReference):
        return repr(value)  # as_written shows it as its user wrote it
    if isinstance(value, EntityCreation):
        return _creation_written(value)
    if isinstance(value, Concept):
        return str(value._concept_name)
    if value is None or isinstance(value, (str, bool, numbers.Number)):
        return repr(value)
    return "..."


def _creation_written(creation):
    return (str(creation._concept._concept_name) + ".new("
            + ", ".join(str(k) + "=" + _written(v) for k, v in creation._properties.items()) + ")")


def _key_lookup(concept):
    keys = list((concept.get_identity_scheme() or {}).items()) if hasattr(concept, "get_identity_scheme") else []
    return (str(concept._concept_name) + ".lookup("
            + (", ".join(str(k) + "=<" + _type_name(t) + ">" for k, t in keys) or "id=...") + ")")


def _refuse(call, shown, what, value, entity, place, type_name, rule, instead, nodes,
            why="its key would be written in its place"):
    given = _written(value)
    nothing = "Nothing was " + ("defined" if rule else "written")
    if place is None:
        text = (call + ": " + shown + ": " + what + " holds a " + type_name + ", and " + given + " names a "
                + str(entity._concept_name) + " entity, not a " + type_name + " value (" + why + "). " + nothing
                + "; write " + instead("<" + type_name + ">") + ".")
    else:
        example = ("a " + str(place._concept_name) + " the body binds (x = " + str(place._concept_name) + ".ref())"
                   if rule else _key_lookup(place))
        text = (call + ": " + shown + ": " + what + " holds a " + str(place._concept_name) + ", and " + given
                + " names a " + str(entity._concept_name) + ", which is no " + str(place._concept_name) + ". "
                + nothing + "; give " + example + " there: " + instead(example if not rule else "x") + ".")
    raise TypeError(as_written(text, *nodes))


def _check_creation(model, creation, call, rule, outer, nodes):
    if creation.__dict__.get("_keyed_by_entity"):
        return  # Concept(entity): a new entity named by that entity's key, as the call form means
    concept = creation._concept
    try:
        scheme = concept.get_identity_scheme() or {}
    except Exception:
        scheme = {}
    fields = creation._properties
    for name, value in fields.items():
        entity = _entity_concept(value)
        if entity is None:
            continue
        place, type_name = _place(model, _member(concept, name), scheme.get(name))
        if place is None and (type_name is None or isinstance(value, EntityCreation)):
            continue  # (a new entity in a plain field is refused by the load, before it writes)
        if place is not None and _same_family(entity, place):
            continue
        if name in scheme and place is None and _same_family(entity, concept):
            continue  # Adult.new(id=p), p a Person: the same entity, by its own key
        shown = outer if outer is not None else _creation_written(creation)

        def instead(text, name=name):
            return (str(concept._concept_name) + ".new(" + ", ".join(
                str(k) + "=" + (text if k == name else _written(v)) for k, v in fields.items()) + ")")

        _refuse(call, shown, "the field " + str(name) + " of " + str(concept._concept_name), value, entity,
                place, type_name, rule, instead, nodes)


def _check_property_call(model, fact, call, rule):
    ref = fact.prop_ref
    prop = ref.__dict__.get("prop_obj")
    target = fact.target
    entity = _entity_concept(target)
    if entity is None or prop is None:
        return
    place, type_name = _place(model, prop)
    if (place is None and type_name is None) or (place is not None and _same_family(entity, place)):
        return
    owner = ref.__dict__.get("concept_ref")
    source = repr(owner) if isinstance(owner, ConceptReference) else str(getattr(owner, "_concept_name", "?"))
    name = str(getattr(prop, "name", None) or ref.__dict__.get("_name") or "?")
    concept_name = str(getattr(getattr(owner, "concept", owner), "_concept_name", "?"))
    shown = source + "." + name + "(" + _written(target) + ")"
    _refuse(call, shown, name + " of " + concept_name, target, entity, place, type_name, rule,
            lambda text: source + "." + name + "(" + text + ")", (owner, target))


def _check_value_on_instance(fact, call, rule):
    """``p.name(q)``, ``q`` an entity of p's own concept: read as ``Person.name(q)``, it would write a flag
    into q's name."""
    owner = fact.__dict__["_called_on"]
    target = fact.args[0]
    entity = _entity_concept(target)
    if entity is None:
        return
    prop = fact.rel
    name = str(getattr(prop, "name", None) or "?")
    source = repr(owner)
    concept_name = str(getattr(owner.__dict__.get("concept"), "_concept_name", "?"))
    kind = getattr(prop, "target_type", None)
    _refuse(call, source + "." + name + "(" + _written(target) + ")", name + " of " + concept_name, target, entity,
            None, _type_name(kind) if kind is not None else "String", rule,
            lambda text: source + "." + name + "(" + text + ")", (owner, target),
            why="the call would read as " + concept_name + "." + name + "(" + _written(target) + "), a flag written "
            "into that entity's " + name + ", not a value of " + source)


def _check_flag_form(fact, call, rule):
    """``Person.name(q)`` with ``name`` a String: the one-argument call on the concept is the flag form, which
    only a Boolean property takes; any other would be given the text 'true'."""
    prop = fact.rel
    kind = getattr(prop, "target_type", None)
    if kind is None or _type_name(kind) == "Boolean" or getattr(prop, "is_concept_to_concept", False):
        return
    target = fact.args[0]
    name = str(getattr(prop, "name", None) or "?")
    type_name = _type_name(kind)
    owner = str(getattr(getattr(target, "concept", None), "_concept_name", None) or "Concept") \
        if isinstance(target, ConceptReference) else str(getattr(target, "_concept_name", None) or "Concept")
    shown = owner + "." + name + "(" + _written(target) + ")"
    raise TypeError(as_written(
        call + ": " + shown + " is the flag form, which only a Boolean property takes, and " + name + " of "
        + owner + " holds " + ("an " if type_name[:1] in "AEIOU" else "a ") + type_name + " (the flag would be written as its text). Nothing was "
        + ("defined" if rule else "written") + "; give the value: " + owner + "." + name + "("
        + _written(target) + ", <" + type_name + ">).", target))


def _check_relationship_values(fact, call, rule):
    """An entity in a value place of a relationship (the places after its concepts' ones)."""
    rel = fact.rel
    places = list(getattr(rel, "concepts_and_roles", None) or ())
    args = list(fact.args or ())
    values = [(str(role or name), _type_name(name)) for name, role in (getattr(rel, "extra_primitive_roles", None) or ())]
    kind = getattr(rel, "value_type", None) or (getattr(rel, "target_type", None)
                                               if getattr(rel, "is_primitive_valued", False) else None)
    if kind is not None:
        values.append((str(getattr(rel, "value_column_name", None) or getattr(rel, "column_name", None) or "value"),
                       _type_name(kind)))
    for at, arg in enumerate(args[len(places):len(places) + len(values)]):
        entity = _entity_concept(arg)
        if entity is None:
            continue
        role, kind = values[at]
        name = str(getattr(rel, "name", None) or "?")
        shown = name + "(" + ", ".join(_written(a) for a in args) + ")"

        def instead(text, at=at):
            return name + "(" + ", ".join(text if i == len(places) + at else _written(a)
                                          for i, a in enumerate(args)) + ")"

        _refuse(call, shown, "the place " + role + " of " + name, arg, entity, None, kind, rule, instead,
                tuple(args))


def _values_within(creation):
    """The values of ``creation``'s fields and of the creations nested in them."""
    found, pending = [], [creation]
    while pending:
        current = pending.pop()
        for value in current._properties.values():
            (pending if isinstance(value, EntityCreation) else found).append(value)
    return tuple(found)


def refuse_entities_for_values(model, facts, call, rule=False):
    """Refuse the first fact or head of ``facts`` (or a creation nested in one) that gives an entity where a
    plain value is held, or an entity of an unrelated concept where a concept is held. ``call`` starts the
    message; ``rule`` tells a rule's heads (nothing defined) from facts (nothing written)."""
    pending = [(fact, None, fact) for fact in facts]
    while pending:
        fact, outer, top = pending.pop(0)
        if isinstance(fact, EntityCreation):
            _check_creation(model, fact, call, rule, outer, _values_within(top))
            pending.extend((v, outer or _creation_written(fact), top) for v in fact._properties.values()
                           if isinstance(v, EntityCreation))
        elif isinstance(fact, PropertyReferenceCall):
            if not isinstance(fact.target, tuple):
                _check_property_call(model, fact, call, rule)
                if isinstance(fact.target, EntityCreation):
                    pending.append((fact.target, None, fact.target))
        elif isinstance(fact, RelationshipCall) and isinstance(fact.__dict__.get("_called_on"), ConceptReference) \
                and len(fact.args or ()) == 1:
            _check_value_on_instance(fact, call, rule)
        elif isinstance(fact, RelationshipCall) and type(getattr(fact, "rel", None)).__name__ == "Property" \
                and len(fact.args or ()) == 1:
            _check_flag_form(fact, call, rule)
        elif isinstance(fact, RelationshipCall) and type(getattr(fact, "rel", None)).__name__ == "Relationship":
            _check_relationship_values(fact, call, rule)
            pending.extend((a, None, a) for a in (fact.args or ()) if isinstance(a, EntityCreation))
