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

Beside it: ``bodiless_heads`` (what a define() without where(...) states),
``queued_fact_checks`` and ``rule_refusals`` (what define() refuses where it
is called), ``defined_views`` (a concept defined as a query's rows),
``pending_rules`` (the queue applied at a settle) and ``rule_drops``.
"""

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.expression import Expression, PropertyReference, indexed_value_call
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.loader_computed import evaluate_computed_values, refuse_unloadable_values
from kelvo_duckdb.define_lookups import refuse_ends_of_no_entity, refuse_unresolvable_lookups
from kelvo_duckdb.creation_keys import refuse_creations_lacking_key
from kelvo_duckdb.creation_derived_fields import refuse_derived_creation_fields, refuse_rules_over_creation_fields
from kelvo_duckdb.creation_repeats import refuse_repeated_creations
from kelvo_duckdb.creation_values import refuse_entities_for_values
from kelvo_duckdb.query_define_guardrail import refuse_writes_into_derived
from kelvo_duckdb.query import Query
from kelvo_duckdb.semantic_helpers import refuse_other_model
from kelvo_duckdb.rule_shape import refuse_ends_of_another_concept, refuse_wrong_arity, stated_as
from kelvo_duckdb.pending_rules import _check_computed_property
from kelvo_duckdb.bodiless_heads import _computed_property_rule, _is_rule_head, _loads_now, _standing_rule_sources
from kelvo_duckdb.defined_views import _define_view
from kelvo_duckdb.queued_fact_checks import (
    _refuse_lossy_frame_columns,
    _refuse_unfit_call_values,
    _refuse_unfit_lookups,
    plain_keys_as_lookups,
)
from kelvo_duckdb.rule_refusals import (
    _user_call_site,
    refuse_non_rules,
    refuse_shared_identity_column,
    refuse_unwritable_creation_fields,
    refuse_values_for_entities,
)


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
    standing = _standing_rule_sources(rules)
    refuse_derived_creation_fields(model, rules, stated_as(_user_call_site(), "define(...)"),
                                   filters=list(standing) if standing else None, own=rules if standing else ())
    if standing or _computed_property_rule(rules) is not None:
        # (a rule over a field that a standing rule's creation gives would write over its values)
        refuse_rules_over_creation_fields(model, rules, stated_as(_user_call_site(), "define(...)"))
    if not _standing_rule_sources(rules) and _computed_property_rule(rules) is None:
        # Arithmetic and function calls over a frame's columns or plain values are evaluated now:
        # the load below writes their values.
        evaluated = evaluate_computed_values(model, rules)
        if any(new is not old for new, old in zip(evaluated, rules)):
            # A value computed in an entity place is that entity's key, checked as a plain one is.
            evaluated = plain_keys_as_lookups(model, evaluated)
        rules = evaluated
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


def define_facts(model, *consequences):
    """Register each consequence as a standing rule with an empty body."""
    refuse_entities_for_values(model, consequences, "model.define_facts")
    refuse_values_for_entities(consequences, "model.define_facts")
    # (a standing fact is a rule of no body: a look-up in a new entity's field cannot be resolved there)
    refuse_unwritable_creation_fields(consequences, "model.define_facts")
    refuse_creations_lacking_key(model, consequences, "model.define_facts")
    refuse_repeated_creations(consequences, "model.define_facts")
    refuse_derived_creation_fields(model, consequences, "model.define_facts", own=consequences)
    refuse_rules_over_creation_fields(model, consequences, "model.define_facts")
    for consequence in consequences:
        model.datalog_rules.append(hooks.new_rule([consequence], Query(model, [])))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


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
