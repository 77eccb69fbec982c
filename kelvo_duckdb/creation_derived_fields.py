"""Refusing a creation's field that a rule derives.

The rules' evaluation computes a property or relationship a rule heads from its rules alone, so a value
written into it by a one-time define() is gone at the next evaluation. A property fact doing that is refused
(``query_define_guardrail``); a creation giving the same value as a field (``Person.new(id=5, nick="x")``,
``nick`` derived) is refused alike, before anything of the define() is written, naming the creation, the
field and the rule, and saying to give the value as a fact the rules keep.
"""

from __future__ import annotations

from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.creation_values import _creation_written, _member, _written
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.written_forms import as_written

__all__ = ["refuse_derived_creation_fields"]


def _headed(model):
    """{id of a relation a rule heads: (position of the first such rule, the relation)}."""
    headed = {}
    for position, rule in enumerate(getattr(model, "datalog_rules", None) or ()):
        for cons in getattr(rule, "consequences", None) or ():
            if isinstance(cons, PropertyReferenceCall):
                relation = getattr(cons.prop_ref, "prop_obj", cons.prop_ref)
            elif isinstance(cons, RelationshipCall):
                relation = cons.rel
            else:
                continue
            headed.setdefault(id(relation), (position, relation))
    return headed


def _creations(facts):
    found, pending = [], list(facts)
    while pending:
        fact = pending.pop(0)
        if isinstance(fact, EntityCreation):
            found.append(fact)
            pending.extend(fact._properties.values())
        elif isinstance(fact, PropertyReferenceCall):
            pending.append(fact.target)
        elif isinstance(fact, RelationshipCall):
            pending.extend(fact.args or ())
    return found


def refuse_derived_creation_fields(model, facts, call):
    """Refuse the first creation of ``facts`` (or nested in one) that gives a field a rule derives."""
    headed = _headed(model)
    if not headed:
        return
    for creation in _creations(facts):
        concept = creation._concept
        scheme = concept.get_identity_scheme() or {} if hasattr(concept, "get_identity_scheme") else {}
        for name in creation._properties:
            if name in scheme:
                continue
            member = _member(concept, name)
            if member is None or id(member) not in headed:
                continue
            position, _ = headed[id(member)]
            fields = creation._properties
            concept_name = str(concept._concept_name)
            without = concept_name + ".new(" + ", ".join(
                str(k) + "=" + _written(v) for k, v in fields.items() if k != name) + ")"
            fact = (concept_name + ".lookup(" + ", ".join(str(k) + "=" + _written(fields[k]) for k in scheme
                                                       if k in fields) + ")." + str(name) + "("
                    + _written(fields[name]) + ")")
            raise ValueError(as_written(
                call + ": " + _creation_written(creation) + " gives " + str(name) + ", which the rule "
                "model.datalog_rules[" + str(position) + "] derives: the rules' evaluation computes " + concept_name
                + "." + str(name) + " from its rules alone, so a value written with the entity would be gone at "
                "its next run. Nothing was written; create the entity without it, " + without + ", and give "
                + str(name) + " as a fact the rules keep: model.define_facts(" + fact + ").", *fields.values()))
