"""Bodiless facts checked where define() states them: their values, look-ups and frame columns."""

import datetime

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import PropertyReference, PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.types import _type_name_of, refuse_unfit_value, resolve_sql_type
from kelvo_duckdb.loader_conversions import refuse_lossy_conversions
from kelvo_duckdb.loader_source_rows import load_source
from kelvo_duckdb.wrapper import TableWrapper
from kelvo_duckdb.define_lookups import fact_ends
from kelvo_duckdb.creation_keys import refuse_lookup_of_no_field
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.written_forms import as_written
from kelvo_duckdb.rule_refusals import (
    _CONTAINER_TYPES,
    _concept_role_count,
    _literal_text,
    _names_entity,
    _refuse_value_count,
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
        elif _looked_up_value(value):
            _refuse_looked_up_value(rule, name, position, value)
        else:
            continue
        raise TypeError(
            "define(" + str(name or "?") + "(...)): place " + str(position) + " of the fact takes one entity, "
            "but got " + what + ", which names no one entity. Nothing was queued or written; state one fact per "
            "entity, each with a look-up (Concept.lookup(key=...)), or load the pairs from a frame "
            "(Concept.lookup(key=frame.column))."
        )


def _looked_up_value(value):
    """Whether ``value`` is a plain value of a looked-up entity (``Person.lookup(id=2).age``), which a load
    cannot take for an entity."""
    if not isinstance(value, PropertyReference):
        return False
    prop = value.__dict__.get("prop_obj")
    owner = value.__dict__.get("concept_ref")
    if prop is None or getattr(prop, "is_concept_to_concept", False) or getattr(prop, "target_concept_name", None):
        return False
    return isinstance(owner, ConceptReference) and bool(owner.__dict__.get("lookup_fields"))


def _refuse_looked_up_value(rule, name, position, value):
    member = rule.rel if isinstance(rule, RelationshipCall) else rule.prop_ref.__dict__.get("prop_obj")
    roles = getattr(member, "concepts_and_roles", None) or ()
    role = str(roles[position - 1][0]) if 0 < position <= len(roles) else "Concept"
    concept = concepts_by_name(getattr(member, "model", None)).get(role) if getattr(member, "model", None) else None
    keys = list(concept.get_identity_scheme() or ()) if isinstance(concept, Concept) else []
    key = str(keys[0]) if len(keys) == 1 else "<key>"
    shown = as_written(repr(value), value)
    raise TypeError(
        "define(" + str(name or "?") + "(...)): place " + str(position) + " of the fact takes a " + role + " entity, "
        "but got the value " + shown + ", which the looked-up entity holds and which names no entity. Nothing "
        "was queued or written; give the entity by its key (" + role + ".lookup(" + key + "=...)), or state a rule "
        "that binds the " + role + " the value finds: t = " + role + ".ref(), m.where(t." + key + " == " + shown
        + ").define(" + str(name or "?") + "(..., t))."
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
