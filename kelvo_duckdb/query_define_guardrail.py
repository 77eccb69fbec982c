"""Refusal of a filter-less define() over a relation that a rule heads.

The rule engine recomputes a rule-headed relation from its own rules on
every evaluation pass, discarding rows written any other way. A one-time
write into such a relation would seem to succeed and then vanish, so it is
refused before anything is written.
"""

from __future__ import annotations

from kelvo_duckdb.expression import PropertyReferenceCall

__all__ = ["check_no_conflicting_rule", "refuse_writes_into_derived"]

_CONFLICT = (
    "An unconditional define() (no .where()) can't safely write to {kind} '{name}' -- it already "
    "has a registered where(...).define(...) rule. Sovra's Datalog engine fully recomputes a "
    "rule-headed relation's contents from its own rule set on every evaluation pass (which fires "
    "on nearly every subsequent statement), silently discarding anything written any other way, "
    "including this call -- so an unconditional define() here would appear to succeed and then "
    "vanish. Use model.define_facts(...) instead: it expresses these facts as their own rule, "
    "which correctly unions with the existing one for '{name}' rather than losing to it."
)


def _called_property(cons):
    """The property a property call writes: its reference's property, or the property itself when it is
    called with its owner and value (``A.owner(a, b)``)."""
    return getattr(cons.prop_ref, "prop_obj", cons.prop_ref)


def _consequence_relation_identity(cons):
    """("property" | "relationship", id of the relation object) for a call; None otherwise."""
    if isinstance(cons, PropertyReferenceCall):
        return ("property", id(_called_property(cons)))
    if type(cons).__name__ == "RelationshipCall":
        return ("relationship", id(cons.rel))
    return None


def check_no_conflicting_rule(model, cons):
    """Raise ``ValueError`` when a registered rule heads the relation ``cons`` writes."""
    identity = _consequence_relation_identity(cons)
    if identity is None:
        return
    for rule in getattr(model, "datalog_rules", None) or ():
        for rule_cons in rule.consequences:
            # The relation itself decides, whichever shape states it: a concept-valued property written
            # ``a.mentor(b)`` in the rule and ``P.mentor(x, y)`` here is one relation.
            rule_identity = _consequence_relation_identity(rule_cons)
            if rule_identity is None or rule_identity[1] != identity[1]:
                continue
            kind = "relationship" if identity[0] == "relationship" else "property"
            rel = getattr(cons, "rel", None)
            if rel is not None:
                name = rel.name
            else:
                name = getattr(_called_property(cons), "name", "?")
            raise ValueError(_CONFLICT.format(kind=kind, name=str(name)))


def refuse_writes_into_derived(model, consequences):
    """``check_no_conflicting_rule`` for each of many one-time writes, reading the rules once: only a
    consequence whose relation a rule heads is checked (and refused)."""
    headed = {identity[1] for rule in getattr(model, "datalog_rules", None) or ()
              for identity in map(_consequence_relation_identity, rule.consequences) if identity is not None}
    if not headed:
        return
    for cons in consequences:
        identity = _consequence_relation_identity(cons)
        if identity is not None and identity[1] in headed:
            check_no_conflicting_rule(model, cons)
