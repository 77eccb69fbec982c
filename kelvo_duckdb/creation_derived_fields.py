"""Refusing a creation's field that a rule derives.

The rules' evaluation computes a property or relationship a rule heads from its rules alone, so a value
written into it by a one-time define() is gone at the next evaluation. A property fact doing that is refused
(``query_define_guardrail``); a creation giving the same value as a field (``Person.new(id=5, nick="x")``,
``nick`` derived) is refused alike, before anything of the define() is written, naming the creation, the
field and the rule, and saying to give the value as a fact the rules keep.

A rule's own creation (a standing fact ``define_facts(Person.new(id=5, nick="x"))``, or a rule's head
``Pet.new(id=x.id, nick=x.name)``) writes its fields once it has created the entity, and the evaluation of
a rule heading the same property writes that column whole afterwards: the creation's values would be gone
without a word. So a creation giving a field another rule heads is refused in either order: the rule with
the creation when the other rule stands, and a rule heading the field when a rule's creation gives it.
Either refusal says how to give the value apart from the creation, as a fact or a rule of its own, which
the evaluation then unites with the other rule's rows.
"""

from __future__ import annotations

from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.creation_values import _member, _written
from kelvo_duckdb.expression import BaseExpression, PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.written_forms import as_written

__all__ = ["refuse_derived_creation_fields", "refuse_rule_beside_creations", "refuse_rules_over_creation_fields"]


def _relation(cons):
    """The property or relationship a property or relationship call writes, else None."""
    if isinstance(cons, PropertyReferenceCall):
        return getattr(cons.prop_ref, "prop_obj", cons.prop_ref)
    if isinstance(cons, RelationshipCall):
        return cons.rel
    return None


def _rules(model):
    return list(getattr(model, "datalog_rules", None) or ())


def _headed(model):
    """{id of a relation a rule heads: (position of the first such rule, the relation)}."""
    headed = {}
    for position, rule in enumerate(_rules(model)):
        for cons in getattr(rule, "consequences", None) or ():
            relation = _relation(cons)
            if relation is not None:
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


def _scheme(concept):
    return (concept.get_identity_scheme() or {}) if hasattr(concept, "get_identity_scheme") else {}


def _given_fields(creation):
    """[(field name, its property or relationship)] of the fields ``creation`` gives that are not its key."""
    concept = creation._concept
    scheme = _scheme(concept)
    given = []
    for name in creation._properties:
        member = _member(concept, name) if name not in scheme else None
        if member is not None:
            given.append((name, member))
    return given


def _shown(value):
    """A field's value as its user wrote it (a value read in a rule's body by its expression)."""
    return repr(value) if isinstance(value, BaseExpression) else _written(value)


def _creation_shown(creation):
    return (str(creation._concept._concept_name) + ".new("
            + ", ".join(str(k) + "=" + _shown(v) for k, v in creation._properties.items()) + ")")


def _apart(creation, name, filters):
    """What to write instead of ``creation`` giving ``name``: the creation without it, and the value given
    apart, as a standing fact (``filters`` None) or as a rule of its own over the same conditions."""
    concept = creation._concept
    concept_name = str(concept._concept_name)
    fields = creation._properties
    scheme = _scheme(concept)
    without = concept_name + ".new(" + ", ".join(
        str(k) + "=" + _shown(v) for k, v in fields.items() if k != name) + ")"
    if filters is None:
        fact = (concept_name + ".lookup(" + ", ".join(str(k) + "=" + _shown(fields[k]) for k in scheme
                                                     if k in fields) + ")." + str(name) + "("
                + _shown(fields[name]) + ")")
        return (without, "model.define_facts(" + fact + ")")
    conditions = ", ".join(repr(f) for f in filters)
    keyed = ", ".join("e." + str(k) + " == " + _shown(fields[k]) for k in scheme if k in fields)
    return ("where(" + conditions + ").define(" + without + ")",
            "where(" + conditions + ", " + keyed + ").define(e." + str(name) + "(" + _shown(fields[name])
            + ")) with e = " + concept_name + ".ref()")


def _call_text(call):
    return call() if callable(call) else call


def refuse_derived_creation_fields(model, facts, call, filters=None, own=()):
    """Refuse the first creation of ``facts`` (or nested in one) that gives a field a rule derives.

    ``call``: the call as its messages name it (or a function giving it); ``filters``: the conditions of the
    rule ``facts`` are the heads of (None for facts); ``own``: the other heads stated with them, which derive
    what they head as the model's rules do."""
    headed = _headed(model)
    for cons in own:
        relation = _relation(cons)
        if relation is not None:
            headed.setdefault(id(relation), (None, relation))
    if not headed:
        return
    for creation in _creations(facts):
        concept_name = str(creation._concept._concept_name)
        for name, member in _given_fields(creation):
            if id(member) not in headed:
                continue
            position, _ = headed[id(member)]
            deriving = ("the head " + str(name) + "(...) stated with it" if position is None
                        else "the rule model.datalog_rules[" + str(position) + "]")
            without, apart = _apart(creation, name, filters)
            nothing = "Nothing was " + ("written" if filters is None else "defined")
            raise ValueError(as_written(
                _call_text(call) + ": " + _creation_shown(creation) + " gives " + str(name) + ", which " + deriving
                + " derives: the rules' evaluation computes " + concept_name + "." + str(name) + " from its rules "
                "alone, so a value written with the entity would be gone at its next run. " + nothing + "; create "
                "the entity without it, " + without + ", and give " + str(name) + " apart, as "
                + ("a fact the rules keep: " if filters is None else "a rule of its own: ") + apart + ".",
                *creation._properties.values(), *(filters or ())))


def refuse_rules_over_creation_fields(model, heads, call):
    """Refuse the rule (or standing facts) of ``heads`` when one heads a property or relationship that a
    creation of a standing rule gives as a field: that rule's values would be written over the creation's."""
    wanted = {}
    for cons in heads:
        relation = _relation(cons)
        if relation is not None:
            wanted.setdefault(id(relation), cons)
    if not wanted:
        return
    for position, rule in enumerate(_rules(model)):
        for creation in _creations(getattr(rule, "consequences", None) or ()):
            for name, member in _given_fields(creation):
                if id(member) not in wanted:
                    continue
                filters = list(getattr(getattr(rule, "query", None), "filters", None) or ())
                without, apart = _apart(creation, name, filters or None)
                concept_name = str(creation._concept._concept_name)
                again = ("model.define_facts(" + without + ")" if not filters else without)
                raise ValueError(as_written(
                    _call_text(call) + ": it derives " + concept_name + "." + str(name) + ", which the rule "
                    "model.datalog_rules[" + str(position) + "] gives to the entities it creates ("
                    + _creation_shown(creation) + "): the rules' evaluation would write this rule's values of "
                    + str(name) + " over that creation's, which would be gone without a word. Nothing was "
                    "defined; give " + str(name) + " apart from the creation: drop that rule "
                    "(model.drop_rule(model.datalog_rules[" + str(position) + "])), state it again as " + again
                    + " and give " + str(name) + " by " + apart + ", then state this one again.",
                    *creation._properties.values(), *filters, *heads))


def _rule_call_site():
    from kelvo_duckdb.rule_refusals import _user_call_site
    from kelvo_duckdb.rule_shape import stated_as

    return stated_as(_user_call_site())


def refuse_rule_beside_creations(model, consequences, filters):
    """Both refusals for the rule ``where(*filters).define(*consequences)``, where it is stated."""
    refuse_derived_creation_fields(model, consequences, _rule_call_site, filters=filters, own=consequences)
    refuse_rules_over_creation_fields(model, consequences, _rule_call_site)
