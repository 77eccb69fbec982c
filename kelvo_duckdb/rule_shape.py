"""Checks of a rule's shape, made where ``where(...).define(...)`` states it.

A rule the engine cannot register, or one whose own shape gives a property
several values for one key, would otherwise be kept and fail at the next
statement that reads what the rules derive. These checks read only the
expressions the caller wrote; the messages name the caller's line, since the
references' own names (``Emp_3``) are made up by the package.
"""

from __future__ import annotations

import linecache
import numbers

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, RelationshipFact, reference_written
from kelvo_duckdb.written_forms import as_written
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.aggregate_expression import aggregates_in
from kelvo_duckdb.compiler.utils import TOTAL_AND_WINDOW_OPERANDS, extract_variables

__all__ = ["queries_within", "head_text", "head_written", "refuse_unbound_head_variables", "refuse_several_values_by_shape", "refuse_wrong_arity", "refuse_ends_of_another_concept", "stated_as",
           "HEAD_OPERANDS", "head_aggregates_over_queries", "refuse_per_keys_over_queries_reading_the_rule"]

_CONTAINERS = (list, tuple, set, frozenset, dict)

# The operands of a head's value: its operators and calls, the arms of a `|`, a call's target and an
# entity's fields.
HEAD_OPERANDS = ("arms", "left", "right", "args", "expr", "target", "_properties")


def stated_as(call_site, call="where(...).define(...)"):
    """``call`` followed by where the program states it, with the line's text when it can be read."""
    if not call_site:
        return call
    filename, _, line = call_site.rpartition(":")
    text = ""
    try:
        text = linecache.getline(filename, int(line)).strip()
    except (ValueError, OSError):
        text = ""
    if text:
        return call + " at " + call_site + " (" + text + ")"
    return call + " at " + call_site


def _concept_name(var):
    concept = var.__dict__.get("concept") if isinstance(var, ConceptReference) else var
    return str(getattr(concept, "_concept_name", None) or "?")


def _is_pinned_ref(var):
    return isinstance(var, ConceptReference) and bool(var.__dict__.get("lookup_fields"))


def _head_variables(node, found, seen=None):
    """The concepts and references ``node`` reads outside aggregates, in walk order.

    Aggregates, windows and other nodes with scopes of their own are passed
    over: their variables may be bound by their own conditions.
    """
    if seen is None:
        seen = set()
    if node is None or id(node) in seen or isinstance(node, (str, bytes, numbers.Number)):
        return found
    seen.add(id(node))
    if isinstance(node, (Concept, ConceptReference)):
        if not any(held is node for held in found):
            found.append(node)
        return found
    if isinstance(node, PropertyReference):
        return _head_variables(node.__dict__.get("concept_ref"), found, seen)
    if isinstance(node, PropertyReferenceCall):
        _head_variables(node.prop_ref, found, seen)
        target = node.target
        for value in target if isinstance(target, tuple) else (target,):
            _head_variables(value, found, seen)
        return found
    if isinstance(node, RelationshipCall):
        for arg in node.args or ():
            _head_variables(arg, found, seen)
        return found
    if isinstance(node, EntityCreation):
        for value in node._properties.values():
            _head_variables(value, found, seen)
        return found
    if isinstance(node, Expression):
        _head_variables(node.left, found, seen)
        _head_variables(node.right, found, seen)
        return found
    if isinstance(node, (AliasedExpression, NegatedExpression)):
        return _head_variables(node.expr, found, seen)
    if isinstance(node, FunctionCallExpression):
        for arg in node.args if isinstance(node.args, (list, tuple)) else ():
            for item in arg if isinstance(arg, list) else (arg,):
                _head_variables(item, found, seen)
    return found


def _filter_variables(condition):
    found = set()
    extract_variables(condition, found)
    return [var for var in found if isinstance(var, (Concept, ConceptReference))]


# The operands below a node of a condition where an embedded query may stand.
_OPERANDS = ("left", "right", "expr", "arg", "args", "exprs", "_filters", "_per", "prop_ref", "target", "arms")


def queries_within(node, found, seen):
    """The queries embedded anywhere in ``node`` (a condition or a query's value), into ``found``: those
    standing as values, conditions or members of a set operation, and those an aggregate or a column
    reads."""
    if node is None or isinstance(node, (str, bytes, numbers.Number)) or id(node) in seen:
        return found
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            queries_within(item, found, seen)
        return found
    name = type(node).__name__
    if name == "Query":
        found.append(node)
        return found
    if name == "UnionQuery":
        return queries_within(list(node.queries), found, seen)
    if name == "UnionColumnReference":
        return queries_within(node.union_query, found, seen)
    if name == "QueryColumnReference":
        return queries_within(node.query, found, seen)
    if isinstance(node, (Concept, ConceptReference, PropertyReference)):
        return found
    fields = getattr(node, "__dict__", None) or {}
    for slot in _OPERANDS:
        if slot in fields:
            queries_within(fields[slot], found, seen)
    return found


def _bound_ids(filters, active=None):
    """The identities of the variables the body binds: every one its conditions read, those read inside a
    query embedded in one of them included (a query standing as a condition shares the body's variables;
    one standing for a value reads the body's row as its own, as a query's embedded queries read the
    variables the query selects: ``where(count(<orders of c>) == 1).define(...c...)`` is about every c)."""
    active = set() if active is None else active
    bound = set()
    for condition in filters:
        for var in _filter_variables(condition):
            bound.add(id(var))
        for query in queries_within(condition, [], set()):
            if id(query) not in active:
                active.add(id(query))
                bound |= _bound_ids(list(query.filters) + list(query.projections), active)
    return bound


def _free_in_head(var, bound):
    """Whether a head variable is one the body leaves unbound.

    A look-up names its entity by itself, and a traversal (``e.boss``) is
    bound through the reference it starts from; both become conditions of the
    body when the rule is registered.
    """
    if id(var) in bound or _is_pinned_ref(var):
        return False
    if isinstance(var, ConceptReference) and var.__dict__.get("relationship_path") is not None:
        return False
    return True


def head_text(head):
    """A head as the rule's messages show it (an entity creation by its concept and fields)."""
    if isinstance(head, EntityCreation):
        fields = ", ".join(str(name) + "=" + repr(value) for name, value in head._properties.items())
        return str(head._concept._concept_name) + ".new(" + fields + ")"
    if isinstance(head, RelationshipFact):
        return head_text(head._source) + "." + str(head.relationship_name) + "(" + head_text(head._target) + ")"
    return repr(head)


def head_written(head):
    """A rule's head as its user wrote it: an entity creation by its concept and fields, each reference by
    its own name, one opened without a name as ``Concept.ref()`` (its generated alias is the package's)."""
    if isinstance(head, RelationshipFact):
        return as_written(head_text(head), head._source, head._target)
    return as_written(head_text(head), head)




def refuse_unbound_head_variables(consequences, filters, call_site):
    """Refuse a head that reads a reference (or a concept) the body does not mention."""
    bound = _bound_ids(filters)
    for head in consequences:
        for var in _head_variables(head, []):
            if not _free_in_head(var, bound):
                continue
            name = _concept_name(var)
            if isinstance(var, Concept):
                what = "the concept " + name + " itself"
            elif var.__dict__.get("_auto_alias"):
                # Shown as written with the head (told apart from another of its concept opened without a name).
                what = "a reference " + repr(var)
            else:
                what = "the reference " + reference_written(var) + " (" + name + ".ref(" + repr(reference_written(var)) + "))"
            told = as_written(": the head " + head_text(head) + " reads " + what, head)
            raise ValueError(
                stated_as(call_site) + told + " that no condition of where(...) "
                "mentions, so the rule would not say which " + name + " entities it is about. Nothing was "
                "defined; use in the head the reference the body binds, or add a condition on this one to "
                "where(...) (e.g. where(x.links_to(y)).define(y.flag()), with y = " + name + ".ref())."
            )


# -- several values for one key ----------------------------------------------


class _Components:
    def __init__(self):
        self.parent = {}

    def find(self, key):
        self.parent.setdefault(key, key)
        while self.parent[key] != key:
            self.parent[key] = self.parent[self.parent[key]]
            key = self.parent[key]
        return key

    def union(self, a, b):
        self.parent[self.find(a)] = self.find(b)


def _is_constant(value):
    return value is None or isinstance(value, (str, bytes, numbers.Number)) or type(value).__name__ in (
        "date", "datetime", "time", "Decimal", "Parameter")


def _pins(condition):
    """The variables an equality to a constant pins to one entity (``e.id == 1``, ``e.name == 'x'``)."""
    if not isinstance(condition, Expression) or str(condition.op) not in ("=", "=="):
        return []
    for side, other in ((condition.left, condition.right), (condition.right, condition.left)):
        if isinstance(side, PropertyReference) and _is_constant(other):
            ref = side.__dict__.get("concept_ref")
            if isinstance(ref, (Concept, ConceptReference)):
                return [ref]
    return []


def _body_components(filters, head_vars):
    """Which variables the body joins to which, and which of them it pins to one entity."""
    components = _Components()
    pinned = set()
    for condition in filters:
        variables = _filter_variables(condition)
        for var in variables[1:]:
            components.union(id(variables[0]), id(var))
        for var in variables:
            components.find(id(var))
        pinned.update(id(var) for var in _pins(condition))
    for var in head_vars:
        components.find(id(var))
        if _is_pinned_ref(var):
            pinned.add(id(var))
        path = var.__dict__.get("relationship_path") if isinstance(var, ConceptReference) else None
        if path is not None:
            for source in _filter_variables(path):
                components.union(id(var), id(source))
    pinned_roots = {components.find(key) for key in pinned}
    return components, pinned_roots


def _single_valued(prop):
    """Whether ``prop`` keeps one value per entity (a column of the entity's table)."""
    if prop is None:
        return False
    mapping = getattr(prop, "mapped_to", None)
    if type(mapping).__name__ == "JoinTable":
        return False
    bridges = (getattr(prop, "_concept_bridges", None) or {}) or (getattr(prop, "_primitive_bridges", None) or {})
    return not bridges


def _is_aggregated(value):
    return type(value).__name__ in TOTAL_AND_WINDOW_OPERANDS


def _keyed_values(head):
    """(label, key variables, value expressions) of a head that writes one value per key, or None."""
    if isinstance(head, PropertyReferenceCall):
        ref = head.prop_ref
        prop = ref.__dict__.get("prop_obj")
        if not _single_valued(prop) or getattr(prop, "extra_primitive_roles", None):
            return None
        target = head.target
        values = list(target) if isinstance(target, tuple) else [target]
        owner = ref.__dict__.get("concept_ref")
        label = _concept_name(owner) + "." + str(getattr(prop, "name", None) or ref.__dict__.get("name"))
        return label, _head_variables(owner, []), values[-1:]
    if isinstance(head, EntityCreation):
        concept = head._concept
        keys = set(getattr(concept, "identify_by", None) or {})
        if not keys:
            return None
        key_vars, values = [], []
        for field, value in head._properties.items():
            if field in keys:
                _head_variables(value, key_vars)
            elif _single_valued(concept.properties.get(field)):
                values.append(value)
        return str(concept._concept_name) + ".new(...)", key_vars, values
    return None


def refuse_several_values_by_shape(consequences, filters, call_site):
    """Refuse a head whose value reads an entity the body neither joins to the key nor pins.

    Such a rule gives every key the value of every such entity: one key, several
    values, as soon as two of them exist. A value aggregated in the head is one value.
    """
    for head in consequences:
        keyed = _keyed_values(head)
        if keyed is None:
            continue
        label, key_vars, values = keyed
        values = [value for value in values if not _is_aggregated(value)]
        value_vars = []
        for value in values:
            _head_variables(value, value_vars)
        if not value_vars:
            continue
        components, pinned_roots = _body_components(filters, key_vars + value_vars)
        key_roots = {components.find(id(var)) for var in key_vars}
        for var in value_vars:
            root = components.find(id(var))
            if root in key_roots or root in pinned_roots:
                continue
            name = _concept_name(var)
            keyed_by = (
                "the key it writes" if key_vars else "its key, which is the same for every row of the body")
            raise ValueError(
                stated_as(call_site) + ": the head gives " + label + " a value read from a " + name
                + " entity that the body does not tie to " + keyed_by + ", so every " + name + " entity the "
                "body finds gives the same key another value. Nothing was defined; join the " + name
                + " reference to the key's entity in where(...), pin it to one entity (" + name
                + ".lookup(...) or a condition such as y.<key> == <value>), or aggregate the value "
                "(e.g. aggregates.max(y.<property>))."
            )


# -- relationship calls ------------------------------------------------------------


def _relationship_calls(node, found, seen):
    """The relationship calls inside ``node``, through the nodes a condition or a head is made of."""
    if node is None or id(node) in seen or isinstance(node, (str, bytes, numbers.Number)):
        return found
    seen.add(id(node))
    if isinstance(node, RelationshipCall):
        found.append(node)
        children = list(node.args or ())
    elif isinstance(node, Expression):
        children = [node.left, node.right]
    elif isinstance(node, (AliasedExpression, NegatedExpression)):
        children = [node.expr]
    elif isinstance(node, PropertyReferenceCall):
        children = list(node.target) if isinstance(node.target, tuple) else [node.target]
    elif isinstance(node, FunctionCallExpression):
        children = [item for arg in (node.args if isinstance(node.args, (list, tuple)) else ())
                    for item in (arg if isinstance(arg, list) else (arg,))]
    elif isinstance(node, EntityCreation):
        children = list(node._properties.values())
    else:
        fields = getattr(node, "__dict__", None) or {}
        name = type(node).__name__
        if name == "ExistsExpression":
            children = [fields.get("_agg")]
        elif name == "AggregateExpression":
            children = [fields.get("arg")] + list(fields.get("_filters") or ())
        else:
            children = []
    for child in children:
        _relationship_calls(child, found, seen)
    return found


def _call_places(rel):
    """The places of a direct call of ``rel``, in order: its concepts' roles, index roles, value."""
    places = [str(role or concept) for concept, role in (getattr(rel, "concepts_and_roles", None) or ())]
    places += [str(role or name) for name, role in (getattr(rel, "extra_primitive_roles", None) or ())]
    if getattr(rel, "value_type", None) is not None:
        places.append(str(getattr(rel, "value_column_name", None) or "value"))
    elif getattr(rel, "is_primitive_valued", False):
        places.append(str(getattr(rel, "column_name", None) or "value"))
    return places


def _relationship_calls_of(nodes):
    """Each call of a declared relationship inside ``nodes``, once."""
    seen = set()
    for node in nodes:
        for rel_call in _relationship_calls(node, [], seen):
            if type(rel_call.rel).__name__ == "Relationship":
                yield rel_call


def refuse_wrong_arity(nodes, call):
    """Refuse a relationship call whose arguments do not fill the places of its reading."""
    for rel_call in _relationship_calls_of(nodes):
        rel = rel_call.rel
        places = _call_places(rel)
        args = tuple(rel_call.args or ())
        if not places or len(args) == len(places):
            continue
        if len(args) == len(places) - 1 and getattr(rel, "is_primitive_valued", False):
            continue  # the source alone: the value place is left to the call's reading
        name = str(getattr(rel, "name", None) or "?")
        raise TypeError(
            call + ": " + name + "(...) takes " + str(len(places)) + " argument(s), one per place of its "
            "reading (" + ", ".join(places) + "); " + str(len(args)) + " were given. Nothing was defined; "
            "write " + name + "(" + ", ".join(places) + ")."
        )


def _end_concept(arg):
    """The concept an argument names an entity of (a look-up, a reference, a new entity, the concept),
    else None (a value, a frame column, an expression)."""
    if isinstance(arg, EntityCreation):
        return arg._concept
    if isinstance(arg, ConceptReference):
        return arg.__dict__.get("concept")
    if isinstance(arg, Concept):
        return arg
    return None


def _same_family(concept, place):
    """Whether an entity of ``concept`` may stand where ``place`` is asked: the same concept, a subtype of
    it, or a supertype (whose entity may be of the place's concept)."""
    if getattr(concept, "_is_concept_union", False) or getattr(place, "_is_concept_union", False):
        return True
    try:
        return str(place._concept_name) in concept.get_labels() or str(concept._concept_name) in place.get_labels()
    except Exception:
        return True


def _end_written(arg):
    if isinstance(arg, ConceptReference) and arg.__dict__.get("lookup_fields"):
        fields = ", ".join(str(k) + "=" + (repr(v) if isinstance(v, (str, numbers.Number, bool)) else "...")
                           for k, v in arg.__dict__["lookup_fields"].items())
        return str(arg.__dict__["concept"]._concept_name) + ".lookup(" + fields + ")"
    if isinstance(arg, EntityCreation):
        return str(arg._concept._concept_name) + ".new(...)"
    if isinstance(arg, Concept):
        return str(arg._concept_name)
    return repr(arg)


_ORDINALS = ("first", "second", "third", "fourth", "fifth", "sixth")


def refuse_ends_of_another_concept(nodes, call, rule):
    """Refuse a fact or head whose relationship call gives an entity of an unrelated concept for a place
    (``works_at(Person.lookup(id=1), Person.lookup(id=1))`` where the second place is a Branch): the key of
    the one would be written as a link to the other's, naming no entity."""
    for rel_call in _relationship_calls_of(nodes):
        rel = rel_call.rel
        model = getattr(rel, "model", None)
        concepts = concepts_by_name(model) if model is not None else {}
        places = getattr(rel, "concepts_and_roles", None) or ()
        args = tuple(rel_call.args or ())
        for at, ((place_name, _role), arg) in enumerate(zip(places, args)):
            concept = _end_concept(arg)
            place = concepts.get(str(place_name))
            if concept is None or place is None or _same_family(concept, place):
                continue
            name = str(getattr(rel, "name", None) or "?")
            shown = name + "(" + ", ".join(_end_written(a) for a in args) + ")"
            ordinal = _ORDINALS[at] if at < len(_ORDINALS) else "place " + str(at + 1)
            keys = list((place.get_identity_scheme() or {}).items())
            looked_up = str(place_name) + ".lookup(" + (", ".join(
                str(k) + "=<" + str(getattr(t, "name", t)) + ">" for k, t in keys) or "id=...") + ")"
            advice = ("bind a " + str(place_name) + " in the body (x = " + str(place_name) + ".ref()) and give it "
                      "there" if rule else "give a " + str(place_name) + " there, e.g. " + looked_up)
            raise TypeError(as_written(
                call + ": " + shown + ": the " + ordinal + " place of " + name + " is a " + str(place_name)
                + ", and " + _end_written(arg) + " names a " + str(concept._concept_name) + ", which is no "
                + str(place_name) + ". Nothing was " + ("defined" if rule else "written") + "; " + advice + ".",
                *args))


def head_aggregates_over_queries(consequences):
    """The head aggregates over an embedded query (``sum(<query>)``), in walk order."""
    # The compiler's passes are loaded by the first rule that needs them.
    from kelvo_duckdb.compiler.prepass_embedded import _aggregated_query

    found = []
    for cons in consequences:
        aggregates_in(cons, found, HEAD_OPERANDS)
    return [a for a in found if a.func and _aggregated_query(a.arg) is not None]


def refuse_per_keys_over_queries_reading_the_rule(filters, consequences, call, after=""):
    """Refuse a head aggregate with per() keys over an embedded query that reads a variable of the rest of
    the rule (its body's conditions or its heads), as a query refuses one reading the enclosing row: such an
    aggregate ranges over the embedded query's rows on their own, so that variable would range anew inside
    it and every row of the body would meet every other's. ``call`` names the rule's call in the message,
    ``after`` ends it."""
    keyed = [a for a in head_aggregates_over_queries(consequences) if a._per]
    if not keyed:
        return
    from kelvo_duckdb.compiler.prepass_embedded import enclosing_concepts_read_by_per_keys
    from kelvo_duckdb.compiler.prepass_inline import _alias_text

    read = set()
    for node in list(filters) + list(consequences):
        extract_variables(node, read)
    outer = {_alias_text(v) for v in read}
    for aggregate in keyed:
        names = enclosing_concepts_read_by_per_keys(aggregate, outer)
        if names:
            func = str(aggregate.func).lower()
            raise ValueError(
                call + ": " + func + "(<query>).per(...) in a head: the embedded query reads " + " and ".join(names)
                + " of the rule, but an aggregate with per() keys ranges over the embedded query's rows on their "
                "own, not over those of each row of the rule's body. Drop .per(...): " + func + "(<query>) in a "
                "head is one value for each row of the body." + after)
