"""Registration of the model's rules in the extension's rule catalog.

Each rule is prepared on private copies of its body and heads: property facts
are folded into the entity the rule creates, primitive variables bound in the
body are replaced by what they are bound to, lookups written in the heads
become body filters, and head variables reached by a traversal are bound in
the body through that traversal. The result is rendered as rule text and
registered under the rule's name. Nothing of this reaches the user's objects.
"""

import copy as _copy

from kelvo_duckdb.compiler.ast_serializer import _RPQ_MARKER_NAME, escape
from kelvo_duckdb.aggregate_expression import aggregates_in
import kelvo_duckdb.log as log
from kelvo_duckdb.data_version import run_claiming
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from kelvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from kelvo_duckdb.query import Query
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from kelvo_duckdb.compiler.datalog_rule import _call_propagation_op
from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.traversal_scope import scope_traversals
from kelvo_duckdb.compiler.lookup_scope import (
    localize_head_aggregate_lookups,
    optional_head_chain_lookups,
    scope_head_lookups,
)
from kelvo_duckdb.compiler.ast_serializer import (
    _set_own_value_negations,
    _set_scalar_agg_ids,
    _set_unmarked_optional_calls,
    serialize_node,
)
from kelvo_duckdb.compiler.own_value_negations import own_value_negations
from kelvo_duckdb.compiler.optional_calls import optional_value_names, unmarked_calls
from kelvo_duckdb.compiler.ast_serializer_query import (
    _is_value_fallback,
    is_total_over_all_rows,
    reading_variables_of,
    serialize_query,
)
from kelvo_duckdb.compiler.prepass_embedded import (
    _aggregate_over_query_in_place,
    _aggregated_query,
    _is_scalar_operand,
    move_filters_into_embedded_queries,
)
from kelvo_duckdb.compiler.prepass_inline import inline_nested_queries
from kelvo_duckdb.compiler.query_prepasses import extract_union_ctes
from kelvo_duckdb.compiler.part_snapshot import built_from
from kelvo_duckdb.compiler.utils import (
    PARTITIONED_WINDOW_CLASS_NAMES, SORTED_WINDOW_CLASS_NAMES, extract_variables, primitive_names)
from kelvo_duckdb.model_state import kept_of
from kelvo_duckdb.rule_shape import (
    as_written,
    head_text,
    HEAD_OPERANDS as _HEAD_OPERANDS,
    head_aggregates_over_queries,
    queries_within,
    refuse_per_keys_over_queries_reading_the_rule,
)


def rule_name(rule):
    """The name a rule is registered under: its own ``name``, else ``rule_<identity>``."""
    name = getattr(rule, "name", None)
    if name is not None:
        return str(name)
    return "rule_" + str(id(rule))


# ---------------------------------------------------------------------------
# Rules as their user wrote them (for messages)
# ---------------------------------------------------------------------------


def _condition_text(condition):
    """A condition as its user wrote it: P(p), the test that p is one of P's entities, by that call, and
    the concept itself (where(P)) by its name."""
    if isinstance(condition, Concept):
        return str(condition._concept_name)
    if isinstance(condition, EntityCreation):
        (value, *more) = list(condition._properties.values()) or [None]
        concept = condition._concept
        if not more and isinstance(value, ConceptReference) and value.__dict__.get("concept") is concept:
            return str(concept._concept_name) + "(" + repr(value) + ")"
        return head_text(condition)
    return repr(condition)


def describe_rule(rule, after=""):
    """A rule as its user wrote it: where(<conditions>).define(<heads>), then ``after``, a message's words
    about it, whose names of the rule's variables are shown as the rule's are (``Integer.ref()``, not the
    name one opened without a name was given)."""
    try:
        body = ", ".join(_condition_text(f) for f in rule.query.filters)
        heads = ", ".join(head_text(c) for c in rule.consequences)
        text = ("where(" + body + ").define(" + heads + ")") if body else "define(" + heads + ")"
        return as_written(text + after, list(rule.query.filters), list(rule.consequences))
    except Exception:
        return _describe_datalog_rule(rule) + after


def listed_rules(model):
    """The model's rules in the order of ``model.datalog_rules`` as its user holds it, also while an
    evaluation has put some of them aside (one component at a time): the places messages give."""
    listed = kept_of(model).listed_rules
    return model.datalog_rules if listed is None else listed


def rule_shown(model, name, after=""):
    """The rule registered as ``name`` as its user wrote it, with its place in ``model.datalog_rules`` (then
    ``after``, as ``describe_rule`` shows it); None when no rule of the model has that name."""
    for position, rule in enumerate(listed_rules(model)):
        if rule_name(rule) == name:
            return describe_rule(rule, " (model.datalog_rules[" + str(position) + "])" + after)
    return None


_REFUSAL = ("SELECT kind, rule_name, path, column_name, value_type, column_type, key, rules, texts "
            "FROM sovra_datalog_refusal()")


def engine_refusal(model):
    """What the rule engine's last refusal of a call on this thread's connection (a registration or an
    evaluation) was about ({field: value} of sovra_datalog_refusal(): kind, rule_name, path, ..., and the
    rules its message names with the texts around them), or None when its refusal has no subject."""
    connection = getattr(model.con, "thread_connection", None)
    if connection is None:
        return None
    try:
        cursor = connection().execute(_REFUSAL)
        rows = cursor.fetchall()
        names = [column[0] for column in cursor.description]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None
    return dict(zip(names, rows[0])) if rows else None


def rules_shown_in(model, text, subject):
    """``text``, an error met on the rule engine's road, with the rules the engine's message in it names
    shown as their user wrote them (``rule_shown``). Which rules those are, and the words around them,
    come from ``subject``, the engine's fields of the refusal (``engine_refusal``); ``text`` is as it is
    when they name none, and a rule the model does not hold keeps its registered name."""
    text = str(text)
    rules, texts = (subject or {}).get("rules"), (subject or {}).get("texts")
    if not rules or not texts or len(texts) != len(rules) + 1:
        return text
    said = texts[0] + "".join('"' + name + '"' + after for name, after in zip(rules, texts[1:]))
    at = text.rfind(said)
    if at < 0:
        return text
    shown = texts[0]
    for name, after in zip(rules, texts[1:]):
        # What the engine says of a rule (the compiler's refusal of its body) names its variables as the
        # rule is shown to name them.
        written = rule_shown(model, name, after)
        shown += '"' + name + '"' + after if written is None else written
    return text[:at] + shown + text[at + len(said):]


def _describe_datalog_rule(rule):
    labels = []
    for prop in rule.head_properties:
        source = getattr(prop, "source_concept_name", None)
        labels.append(str(source) + "." + str(prop.name) if source else str(prop.name))
    if not labels:
        return str(rule)
    return ", ".join(sorted(labels))


# ---------------------------------------------------------------------------
# Concept-reference walk and traversal clean-up
# ---------------------------------------------------------------------------


def _fields(node):
    return getattr(node, "__dict__", None) or {}


def _is_concept_reference(node):
    return isinstance(node, ConceptReference)


def _reached_from_an_optional_variable(path):
    """Whether a traversal's property reference starts, through any chain of traversals, at an optional
    variable: its targets then join that variable as its member values do, a row without one kept."""
    seen = set()
    while path is not None and id(path) not in seen:
        seen.add(id(path))
        owner = _fields(path).get("concept_ref")
        if not _is_concept_reference(owner):
            return False
        if _fields(owner).get("is_optional"):
            return True
        path = _fields(owner).get("relationship_path")
    return False


def _walk_concept_references(node, visit):
    """Hand every concept reference found in ``node`` to ``visit``.

    Follows filters, left/right, call arguments (lists one level deep),
    children, a property reference's concept reference and a call's target;
    aggregates, entity creations and a query's projections are not entered.
    """
    if node is None:
        return
    if _is_concept_reference(node):
        visit(node)
        return
    fields = _fields(node)
    if "filters" in fields and type(node).__name__ == "Query":
        for f in fields["filters"]:
            _walk_concept_references(f, visit)
        return
    if type(node).__name__ in ("AggregateExpression", "EntityCreation", "PropertyFact", "RelationshipFact"):
        return
    if "left" in fields:
        _walk_concept_references(fields["left"], visit)
        _walk_concept_references(fields["right"], visit)
        return
    if "args" in fields and isinstance(fields["args"], (list, tuple)):
        for arg in fields["args"]:
            if isinstance(arg, list):
                for item in arg:
                    _walk_concept_references(item, visit)
            else:
                _walk_concept_references(arg, visit)
        return
    if "children" in fields:
        for child in fields["children"]:
            _walk_concept_references(child, visit)
        return
    if "concept_ref" in fields:
        _walk_concept_references(fields["concept_ref"], visit)
        return
    if "target" in fields:
        if not isinstance(fields["target"], tuple):
            _walk_concept_references(fields["target"], visit)
        return
    if "prop_ref" in fields:
        _walk_concept_references(fields["prop_ref"], visit)


def _clear_traversed_targets(ref):
    # A cloned reference shares its traversal map with the user's reference:
    # give the clone an empty map of its own instead of emptying the shared one.
    if "_traversed_targets" in _fields(ref):
        ref.__dict__["_traversed_targets"] = {}


def clear_traversed_targets_only(node):
    _walk_concept_references(node, _clear_traversed_targets)


def clean_query_concept_references(node):
    def visit(ref):
        ref.__dict__["relationship_path"] = None
        _clear_traversed_targets(ref)

    _walk_concept_references(node, visit)


# ---------------------------------------------------------------------------
# Hoisting of head lookups into the body
# ---------------------------------------------------------------------------


def hoist_consequence_lookups(node, body_filters, kept=None):
    """Move ``Concept.lookup(...)`` conditions written in a head into ``body_filters``; ``kept``: the aliases
    of the look-ups left in place, the body reading them already (each one moved joins them)."""
    if node is None:
        return
    if _is_concept_reference(node):
        lookups = _fields(node).get("lookup_fields")
        if lookups and kept is not None and node.alias in kept:
            return
        if lookups:
            if kept is not None:
                kept.add(node.alias)
            for field, value in lookups.items():
                prop = node.concept.properties.get(field)
                body_filters.append(Expression(PropertyReference(node, field, prop), "=", value))
            node.__dict__["lookup_fields"] = {}
        return
    if isinstance(node, PropertyReference):
        hoist_consequence_lookups(_fields(node).get("concept_ref"), body_filters, kept)
        return
    if type(node).__name__ == "EntityCreation":
        # A field's value reading a look-up (``b=x.shop != Shop.lookup(...)``) reads the entities it names, as
        # a relationship's argument does: one the body does not read already is a variable of the body, once.
        # (A field set to a look-up itself is refused where the rule is stated.) The creation is the rule's
        # copy (_fold_property_facts), its values the user's: a value moving a look-up is moved on a copy.
        read = set()
        for condition in body_filters:
            extract_variables(condition, read)
        kept = {v.alias for v in read if _is_concept_reference(v)}
        fields = node.__dict__["_properties"]
        for field, value in list(fields.items()):
            if _moves_lookups(value, kept):
                fields[field] = clone_expression(value)
                hoist_consequence_lookups(fields[field], body_filters, kept)
        return
    if type(node).__name__ in ("PropertyFact", "RelationshipFact", "PropertyDefinition"):
        if type(node).__name__ == "PropertyDefinition":
            hoist_consequence_lookups(_fields(node).get("prop_ref"), body_filters, kept)
        return
    fields = _fields(node)
    for key in ("left", "right", "expr", "arg"):
        if key in fields:
            hoist_consequence_lookups(fields[key], body_filters, kept)
    for value in fields.get("exprs") or ():
        hoist_consequence_lookups(value, body_filters, kept)
    for arg in fields.get("args") or ():
        if isinstance(arg, list):
            for item in arg:
                hoist_consequence_lookups(item, body_filters, kept)
        else:
            hoist_consequence_lookups(arg, body_filters, kept)
    if "prop_ref" in fields:
        hoist_consequence_lookups(fields["prop_ref"], body_filters, kept)
    if "target" in fields and not isinstance(fields["target"], tuple):
        hoist_consequence_lookups(fields["target"], body_filters, kept)


def _moves_lookups(value, kept):
    """Whether ``value`` reads a look-up whose alias is not among ``kept``."""
    read = set()
    extract_variables(value, read)
    return any(_is_concept_reference(v) and _fields(v).get("lookup_fields") and v.alias not in kept for v in read)


# ---------------------------------------------------------------------------
# Primitive unification
# ---------------------------------------------------------------------------

_SORT_KEY_EXPR_CLASSES = SORTED_WINDOW_CLASS_NAMES
_GROUPING_EXPR_CLASSES = PARTITIONED_WINDOW_CLASS_NAMES


def _refuse_cyclic_bindings(prim_map):
    """A variable bound, directly or through others, to a value containing itself has no value."""
    depends = {}
    for name, value in prim_map.items():
        inner = set()
        primitive_names(value, inner)
        depends[name] = inner
    state = {}

    def visit(name, trail):
        mark = state.get(name)
        if mark == "done":
            return
        if mark == "open":
            cycle = trail[trail.index(name):] + [name]
            raise ValueError(
                "rule body binds the primitive variable '" + str(name) + "' to a value that contains "
                "itself (" + " -> ".join(str(n) for n in cycle) + "), so it has no value; bind it to a "
                "column or a value that does not mention it, e.g. x == p.age instead of x == x + 1."
            )
        state[name] = "open"
        for inner in depends.get(name, ()):
            if inner in prim_map:
                visit(inner, trail + [name])
        state[name] = "done"

    for name in prim_map:
        visit(name, [])


def _own_bindings(apart, prim_map, filters, consequences):
    """The equalities of ``apart`` that bind their variable for their own condition (an arm of `|` or a
    negation), to replace it there by its value: the outermost of those whose variable nothing names outside
    the condition, but other conditions beside it that bind it for themselves, each with its own value. A
    variable equated with a value only inside such conditions and named elsewhere (the head, another condition,
    an arm that does not bind it) has no value there: refused, as a query refuses it. ``apart``: (name, the
    condition, where it stands, the ids of the conditions around it and its own, the value); ``prim_map``: the
    variables the top-level conditions bind."""
    nodes = list(filters) + list(consequences)
    own = []
    for entry in apart:
        name, scope, _where, chain, _value = entry
        beside = {id(other[1]) for other in apart
                  if other[0] == name and id(other[1]) not in chain and id(scope) not in other[3]}
        if not _named_outside(name, beside | {id(scope)}, nodes):
            own.append(entry)
    for name, scope, where, chain, _value in apart:
        if name not in prim_map and not any(o[0] == name and id(o[1]) in chain for o in own):
            raise ValueError(
                "where(): the value variable '" + name + "' is equated with a value only " + where + ", and an "
                "equality there binds it for nothing outside that condition. " + _apart_advice(name, where))
    # Each outermost condition once, by its first equality: another there then compares with that value.
    outermost = {}
    for entry in own:
        if not any(o[0] == entry[0] and o[1] is not entry[1] and id(o[1]) in entry[3] for o in own):
            outermost.setdefault((entry[0], id(entry[1])), entry)
    return list(outermost.values())


def _apart_advice(name, where):
    return _apart_rewrite(name, where) + ("; an arm or a negation that reads it may bind it for itself: ("
                                          + name + " == <expression>) & <condition on " + name + ">")


def _apart_rewrite(name, where):
    if where.startswith("under"):
        return ("Write the equality as a condition of its own, where(" + name + " == <expression>, not_(<condition on "
                + name + ">)), or compare the expression itself inside: where(not_(<expression> > 1))")
    return ("Write the equality as a condition of its own, where(" + name + " == <expression>, <a> | <condition on "
            + name + ">), or compare the expression itself inside: where(<a> | (<expression> > 1))")


def _named_outside(name, scopes, nodes):
    """Whether the value variable ``name`` is named in ``nodes`` outside the nodes whose ids are ``scopes``."""
    found = set()
    for node in nodes:
        if isinstance(node, EntityCreation):
            node = list(node._properties.values())
        primitive_names(node, found, set(scopes))
    return name in found


def _totals_read_in_disjunctions(prim_map, filters):
    """The value variables the body binds to a total that a disjunction reads: there the total is a value of
    each row (its group's, over the rows the other conditions keep), which the compile binds as a query's does;
    replaced by the total itself, the disjunction would be a condition on the groups."""
    inside = set()
    pending = list(filters)
    while pending:
        node = pending.pop()
        if isinstance(node, Expression):
            if node.op == "|":
                primitive_names(node, inside)
            else:
                pending += [node.left, node.right]
        elif type(node).__name__ == "NegatedExpression":
            pending.append(_fields(node).get("expr"))
    return [name for name in inside
            if type(prim_map.get(name)).__name__ == "AggregateExpression"]


def _totals_read_beside_row_values(prim_map, filters):
    """The value variables the body binds to a total without per() keys that a condition reads beside a value
    of the rows (``n > p.age - 20``): there the total is the total of the body's groups, which the compile
    takes where it binds the variable, grouping the body by the head's values as a query groups by its items;
    replaced by the total itself, the body would have no groups and the total none over each row."""
    totals = {name for name, value in prim_map.items()
              if type(value).__name__ == "AggregateExpression" and not _fields(value).get("_per")}
    found = set()
    for condition in filters:
        names = set()
        primitive_names(condition, names)
        read = names & totals
        if not read:
            continue
        reached = set()
        extract_variables(condition, reached, skip=lambda node: type(node).__name__ == "AggregateExpression")
        if any(_is_concept_reference(v) for v in reached) or names - read:
            found |= read
    return found


def unify_rule_primitives(q, consequences):
    """Replace the primitive variables the body binds by copies of what they are bound to.

    Returns the consequence list to use (the given list when nothing is
    bound) and may replace ``q.filters``. Refuses bindings that are cyclic
    (``x == x + 1``, or ``x == y + 1`` with ``y == x``).
    """
    prim_map = {}
    # The equalities inside an arm of `|` or under not_(...), binding a variable there alone: (name, the arm
    # or negation, where it stands, the ids of the arms and negations around it and its own, what it binds
    # the variable to). A top-level binding is the variable's everywhere, an equality in an arm then compares
    # with it.
    apart = []
    # A negated member equality whose value only it names (``not_(z.v == v)``) binds nothing: it says that z
    # has no v, as the query reads it.
    own_negations = own_value_negations(list(q.filters) + list(consequences))

    def bind(a, b, scope=None):
        a_prim = type(a).__name__ == "PrimitiveReference"
        b_prim = type(b).__name__ == "PrimitiveReference"
        if a_prim == b_prim:
            return
        variable, value = (a, b) if a_prim else (b, a)
        if scope is None:
            prim_map[variable.var_name] = value
        else:
            apart.append((variable.var_name,) + scope + (value,))

    def within(scope, node, where):
        return (node, where, (scope[2] if scope else ()) + (id(node),))

    def scan(node, scope=None):
        if node is None or id(node) in own_negations:
            return
        name = type(node).__name__
        if name == "PropertyReferenceCall":
            prop = _fields(node.prop_ref).get("prop_obj")
            if getattr(prop, "is_concept_to_concept", False) is True:
                return
            # A call of a relationship to values (``y.v(v)``) is an atom of its own, as ``likes(y, v)`` is: the
            # compiler binds its value to the call's own join, not to the path ``y.v`` that a comparison reads.
            if getattr(prop, "is_primitive_valued", False) is True:
                return
            if not isinstance(node.target, tuple):
                bind(node.prop_ref, node.target, scope)
            return
        if isinstance(node, Expression):
            if node.op in ("=", "=="):
                bind(node.left, node.right, scope)
            elif node.op == "|":
                scan(node.left, within(scope, node.left, "inside an arm of |"))
                scan(node.right, within(scope, node.right, "inside an arm of |"))
            else:
                scan(node.left, scope)
                scan(node.right, scope)
            return
        if isinstance(node, PropertyReference):
            return
        fields = _fields(node)
        if name == "NegatedExpression":
            scan(fields.get("expr"), within(scope, node, "under not_(...)"))
        elif "expr" in fields:
            scan(fields["expr"], scope)
        elif "exprs" in fields:
            for e in fields["exprs"]:
                scan(e, scope)
        elif "arg" in fields:
            scan(fields["arg"], scope)
        elif "args" in fields and isinstance(fields["args"], (list, tuple)):
            for a in fields["args"]:
                if isinstance(a, list):
                    for item in a:
                        scan(item, scope)
                else:
                    scan(a, scope)

    def clone_node(node):
        if node is None:
            return None
        name = type(node).__name__
        if name == "PrimitiveReference":
            return PrimitiveReference(node.type_obj, node.var_name)
        if name == "PropertyReference":
            src = node.__dict__
            copy = PropertyReference(src["concept_ref"], src["name"], src["prop_obj"])
            path = src.get("relationship_path")
            if path is None:
                path = _fields(src["concept_ref"]).get("relationship_path")
            copy.__dict__["relationship_path"] = path
            return copy
        if name == "PropertyReferenceCall":
            target = node.target
            target = tuple(clone_node(t) for t in target) if isinstance(target, tuple) else clone_node(target)
            return PropertyReferenceCall(clone_node(node.prop_ref), target)
        if name == "Expression":
            return Expression(clone_node(node.left), node.op, clone_node(node.right))
        return node

    def replace(node, bound):
        if node is None:
            return None
        name = type(node).__name__
        if name == "PrimitiveReference":
            if node.var_name in bound:
                # A value bound to another bound one (``x == w * 2`` beside ``w == u + 1``) is read through it:
                # the bindings are not cyclic, so this ends.
                return replace(clone_node(bound[node.var_name]), bound)
        elif name == "PropertyReferenceCall":
            target = node.target
            node.target = (tuple(replace(t, bound) for t in target) if isinstance(target, tuple)
                           else replace(target, bound))
            node.prop_ref = replace(node.prop_ref, bound)
        elif isinstance(node, Expression):
            node.left = replace(node.left, bound)
            node.right = replace(node.right, bound)
        elif isinstance(node, PropertyReference):
            return node
        elif name == "EntityCreation":
            node._properties = {k: replace(v, bound) for k, v in node._properties.items()}
            return node
        else:
            fields = _fields(node)
            if "expr" in fields:
                node.expr = replace(fields["expr"], bound)
            elif "exprs" in fields:
                node.exprs = [replace(e, bound) for e in fields["exprs"]]
            elif "arg" in fields:
                node.arg = replace(fields["arg"], bound)
            elif "args" in fields and isinstance(fields["args"], (list, tuple)):
                node.args = [
                    [replace(i, bound) for i in a] if isinstance(a, list) else replace(a, bound) for a in fields["args"]
                ]
            if name == "AggregateExpression":
                # The body's value is the one an aggregate's filters and keys read too (``w == z.sid`` beside
                # ``count(y).where(w == y.sid - 1)``): left there, the name would be a value of the aggregate's own.
                node._filters = [replace(f, bound) for f in fields.get("_filters") or ()]
                node._per = [replace(k, bound) for k in fields.get("_per") or ()]
        if name in _SORT_KEY_EXPR_CLASSES:
            keys = []
            for key in node.sort_keys:
                if type(key).__name__ == "SortKey":
                    key.expr = replace(key.expr, bound)
                    keys.append(key)
                else:
                    keys.append(replace(key, bound))
            node.sort_keys = keys
        if name in _GROUPING_EXPR_CLASSES:
            node.grouping = [replace(g, bound) for g in node.grouping]
        return node

    for f in q.filters:
        scan(f)
    own = _own_bindings(apart, prim_map, q.filters, consequences)
    totals = list(set(_totals_read_in_disjunctions(prim_map, q.filters)) |
                  _totals_read_beside_row_values(prim_map, q.filters))
    for name in totals:
        del prim_map[name]  # bound by the compile, as a query's is; an arm's equality with it compares
    for name in optional_value_names(q.filters):
        prim_map.pop(name, None)  # bound by its optional call, missing where it matches nothing
    own = [entry for entry in own if entry[0] not in prim_map and entry[0] not in totals]
    if not prim_map and not own:
        return consequences
    _refuse_cyclic_bindings({**{entry[0]: entry[4] for entry in own}, **prim_map})
    for name, scope, _where, _chain, value in own:
        replace(scope, {name: value})  # in place: the condition is an arm's or a negation's
    q.filters = [replace(f, prim_map) for f in q.filters]
    return [replace(c, prim_map) for c in consequences]


# ---------------------------------------------------------------------------
# The rule text
# ---------------------------------------------------------------------------


def _semiring_text(semiring):
    if semiring is None:
        return ""
    name = getattr(semiring, "name", None)
    name = str(semiring) if name is None else name
    add_op = getattr(semiring, "add_op", "MIN")
    mult_op = getattr(semiring, "mult_op", "+")
    weight = getattr(semiring, "weight_prop", "weight")
    zero = semiring.get_sql_zero() if hasattr(semiring, "get_sql_zero") else ""
    p_stable = getattr(semiring, "p_stable", None)
    absorptive = "1" if getattr(semiring, "absorptive", False) else "0"
    for label, value in (("add_op", add_op), ("mult_op", mult_op), ("weight_prop", weight), ("zero", zero)):
        if not isinstance(value, str):
            raise TypeError("semiring " + repr(semiring) + " has a " + label + " that is not text: " + repr(value))
    return (
        "[24," + escape(name.lower()) + "," + escape(add_op) + ",[6," + escape(mult_op) + "," + escape(weight)
        + "][5,zero_literal," + escape(zero) + "][5,p_stable," + ("" if p_stable is None else escape(str(p_stable)))
        + "][5,absorptive," + absorptive + "]]"
    )


def _strict_call(call):
    """``call`` (least/greatest of two values) as a value that is missing when either operand is.

    DuckDB's LEAST and GREATEST skip a NULL operand, so a node that no seed
    reached would pass the edge's own weight on; in the semiring a missing
    value is the zero, which annihilates the product.
    """
    a, b = call.args
    inner = FunctionCallExpression("if", [Expression(b, "==", b), call, b])
    return FunctionCallExpression("if", [Expression(a, "==", a), inner, a])


def _annihilate_missing_values(consequences):
    """Make the least/greatest a recursive head aggregates over strict in missing values, on the rule's copies."""
    semiring = _rule_semiring(consequences)
    if semiring is None or str(getattr(semiring, "mult_op", "")).upper() not in ("LEAST", "MIN", "GREATEST", "MAX"):
        return
    for cons in consequences:
        target = _fields(cons).get("target")
        if type(target).__name__ != "AggregateExpression":
            continue
        arg = getattr(target, "arg", None)
        if _call_propagation_op(arg) is not None:
            target.__dict__["arg"] = _strict_call(arg)


def _rule_semiring(consequences):
    for cons in consequences:
        prop_ref = _fields(cons).get("prop_ref")
        prop = _fields(prop_ref).get("prop_obj") if prop_ref is not None else None
        if prop is None and type(cons).__name__ == "RelationshipCall":
            prop = getattr(cons, "rel", None)
        semiring = getattr(prop, "semiring", None) if prop is not None else None
        if semiring is not None:
            return semiring
    return None


def _fold_property_facts(consequences):
    """Fold property facts into the entity creation of the same rule, on copies of both."""
    copies = {}
    for cons in consequences:
        if isinstance(cons, EntityCreation):
            dup = object.__new__(EntityCreation)
            dup.__dict__.update(cons.__dict__)
            dup.__dict__["_properties"] = dict(cons._properties)
            copies[id(cons)] = dup
    merged = []
    for cons in consequences:
        if isinstance(cons, PropertyFact) and id(cons.entity_creation) in copies:
            copies[id(cons.entity_creation)]._properties[cons.property_name] = cons.value
            continue
        merged.append(copies.get(id(cons), cons))
    return merged




def _correlate_embedded_values(node, container=None, key=None, value=False):
    """Mark each embedded query in ``node`` that stands for one value in place (compared, computed with,
    a head's value) as correlated with the rule's variables, as a query's conditions and selected values
    are: it reads them as the body's row, so the head ``p.low(m.where(p.price > 1).select(min(p.price)))``
    is one value per product p, not the least price of all. ``value``: ``node`` stands where a value of
    the body's rows goes (a head's value, an embedded query's selected value)."""
    if node is None or isinstance(node, (str, int, float, bool)) or _is_concept_reference(node) \
            or isinstance(node, PropertyReference):
        return
    fields = _fields(node)
    name = type(node).__name__
    if name == "Query":
        if _is_scalar_operand(node, container, key, in_projection=value):
            node._correlated_operand = True
            for condition in node.filters:
                _correlate_embedded_values(condition)
            for selected in node.projections:
                _correlate_embedded_values(selected, value=True)
        return
    if name == "EntityCreation":
        # Each field's value is a value of the body's row, as a selected value is.
        for field_value in fields["_properties"].values():
            _correlate_embedded_values(field_value, value=True)
        return
    if name in ("UnionQuery", "PropertyFact", "RelationshipFact"):
        return
    if isinstance(node, PropertyReferenceCall):
        target = fields.get("target")
        if not isinstance(target, tuple):
            _correlate_embedded_values(target, value=True)
        return
    for slot in ("left", "right", "expr", "arg"):
        if slot in fields:
            _correlate_embedded_values(fields[slot], node, slot, value and slot == "expr")
    for items in (fields.get("exprs"), fields.get("args"), fields.get("_filters")):
        for item in items if isinstance(items, (list, tuple)) else ():
            for operand in item if isinstance(item, list) else (item,):
                _correlate_embedded_values(operand, items)


def _correlate_head(head):
    """``_correlate_embedded_values`` of a head: a relationship's values are the body row's values, as an
    entity's fields and a property's value are."""
    if type(head).__name__ == "RelationshipCall":
        for arg in head.args:
            _correlate_embedded_values(arg, value=True)
        return
    _correlate_embedded_values(head)


def _head_aggregates_over_queries_in_place(consequences):
    """Let each head aggregate over an embedded query without per() keys range over that query's rows in
    place, once per row of the body, as a selected one does in a query: ``c.latest(max(m.where(o.customer
    == c).select(o.oid)))`` is each customer's own latest order."""
    found = []
    for cons in consequences:
        aggregates_in(cons, found, _HEAD_OPERANDS)
    for aggregate in found:
        if aggregate.func and not aggregate._per and _aggregated_query(aggregate.arg) is not None:
            _aggregate_over_query_in_place(aggregate, extract_union_ctes)


def _per_keyed_head_aggregates_over_queries(consequences):
    """The head aggregates with per() keys over an embedded query, in walk order."""
    return [a for a in head_aggregates_over_queries(consequences) if a._per]


def _with_private_fields(head):
    """``head``, an entity creation, as a copy holding private copies of its fields (a copy of a rule's
    heads shares an entity's fields with the rule)."""
    copy = _copy.copy(head)
    copy.__dict__["_properties"] = {name: clone_expression(value) for name, value in head._properties.items()}
    return copy


def _head_aggregates_per_keys_over_queries(query, consequences):
    """Let each head aggregate with per() keys over an embedded query range over that query's rows as rows
    of their own, beside the body's, as a selected one does in a query: the query becomes a common table
    expression of the body. One whose query reads a variable of the rest of the rule is refused. Returns the
    heads, those it rewrites copied."""
    if not _per_keyed_head_aggregates_over_queries(consequences):
        return consequences
    refuse_per_keys_over_queries_reading_the_rule(query.filters, consequences, "define(...)")
    consequences = [_with_private_fields(c) if isinstance(c, EntityCreation) else c for c in consequences]
    keyed = _per_keyed_head_aggregates_over_queries(consequences)
    holder = Query(query.model)
    holder.projections = list(keyed)
    extract_union_ctes(holder)
    ctes = getattr(holder, "_graph_ctes", None)
    if ctes:
        query._graph_ctes = {**(getattr(query, "_graph_ctes", None) or {}), **ctes}
    return consequences


def _bind_aggregate_variables(query, consequences, traversed):
    """Bind in the body the variables that the heads' aggregates read and the body does not.

    An aggregate ranges over variables of the rows it aggregates, as a query's own projection makes them
    sources of its rows: ``max(x).where(supplies(s, p, x)).per(s)`` in a head reads every product p of the
    body's rows, so p is a variable of the body, and so is o in ``where(c).define(c.spent(sum(o.amount)))``
    (every order, beside each customer: the total of all orders, as ``where(c).select(c, sum(o.amount))``
    answers). Each is a source of the body, as a query's projection makes it one, and no condition of it:
    returned, in order, for the body's sources without conditions (a relationship call ``staffed(d, q)`` or
    ``d.floor`` names it by its alias alone). Named by one aggregate alone, it is that aggregate's rows', as in
    the query: ``sum(s.age).where(employs(c, s)).per(p)`` beside ``count(c).per(p)`` leaves the counts over the
    body's rows. An optional variable is left to the aggregate: bound in the body it would be required of every
    row, where the aggregate's rows keep those without it (``count(q).where(q.dept == d, (d.floor | 0) == 0)``
    with ``d`` optional counts the q without a department too). ``traversed``: the
    aliases of the heads' traversals (``q.dept`` in ``(q.dept.floor | 0) == 0``), bound with their paths
    instead, and optional there where they are read only inside a value's ``|``.
    """
    bound = set(traversed)
    for condition in query.filters:
        found = set()
        extract_variables(condition, found)
        bound.update(v.alias for v in found if _is_concept_reference(v))
    aggregates, sources = [], []
    for cons in consequences:
        aggregates_in(cons, aggregates, _HEAD_OPERANDS)
    for aggregate in aggregates:
        found = set()
        for condition in _fields(aggregate).get("_filters") or ():
            extract_variables(condition, found)
        read = set()
        extract_variables(aggregate, read)
        for group in (found, read - found):
            for var in sorted((v for v in group if _is_concept_reference(v)), key=lambda v: v.alias):
                if var.alias in bound:
                    continue
                bound.add(var.alias)
                sources.append(var)
    return sources


def _aliases_inside_queries(node, out, active):
    """The aliases of the variables that the queries embedded in ``node`` read, at any depth, into
    ``out``."""
    for embedded in queries_within(node, [], set()):
        if id(embedded) in active:
            continue
        active.add(id(embedded))
        for part in list(embedded.filters) + list(embedded.projections):
            found = set()
            extract_variables(part, found)
            out.update(v.alias for v in found if _is_concept_reference(v))
            _aliases_inside_queries(part, out, active)


def _bind_head_variables(query, consequences, traversed):
    """Bind in the body, as sources of its rows, the variables the heads read that its conditions read
    only inside embedded queries. As a query's selected variables are its own rows' and its embedded
    queries read them as the row's, ``where(m.where(o.customer == c).select(count(o)) == 1)
    .define(c.one(True))`` is about every customer c, the query counting each one's orders. ``traversed``:
    the aliases of the heads' traversals, which the body reaches through their paths instead."""
    bound, inside = set(traversed), set()
    for condition in query.filters:
        found = set()
        extract_variables(condition, found)
        bound.update(v.alias for v in found if _is_concept_reference(v))
        _aliases_inside_queries(condition, inside, set())
    read = set()
    for cons in consequences:
        extract_variables(cons, read, skip=lambda node: type(node).__name__ == "AggregateExpression")
    for var in sorted((v for v in read if _is_concept_reference(v)), key=lambda v: v.alias):
        if var.alias in inside and var.alias not in bound:
            bound.add(var.alias)
            query.filters.append(var)


def _group_by_entity_heads_keys(query, consequences):
    """Group the body by the per() keys of the aggregates an entity's fields or a relationship's arguments
    hold, as a query groups by those of its selected aggregates: ``where(o.customer == c).define(Row.new(
    n=o.customer.name, k=count(o).per(c)))`` counts each customer's orders, also where two customers share
    a name (the fields alone would merge them), and a key the fields do not hold (an entity's identity) is
    one of the groups'. Grouped, a member an aggregate reads (``count(c.staff).per(p)`` beside
    ``count(c).per(p)``) is that aggregate's rows, never those of the others."""
    if getattr(query, "grouping", None):
        return
    keys = []
    for cons in consequences:
        if not _grouped_head(cons):
            continue
        found = []
        aggregates_in(cons, found, _HEAD_OPERANDS)
        for aggregate in found:
            for key in _fields(aggregate).get("_per") or ():
                if not any(key is held for held in keys):
                    keys.append(key)
    if keys:
        query.grouping = keys


def _grouped_head(cons):
    """Whether the body is grouped by the per() keys of the aggregates ``cons`` holds."""
    return isinstance(cons, EntityCreation) or type(cons).__name__ == "RelationshipCall"


def _head_totals(query, consequences):
    """The ids of the heads' aggregates without per() keys in a body grouped by the others' keys: each is a
    total over all the body's rows, as one beside a keyed aggregate is in a query, never one per group:
    ``tallied(p, count(c).per(p), sum(s.age).where(employs(c, s)))`` gives every person the same sum.
    One of a key (``max(q.g)`` beside ``count(q).per(q.g)``) is over each group, as in a query. A value the
    body binds to a total (``n == count(q).per(q.g)``, read as ``n`` by a head) is no item's aggregate in the
    query selecting ``n``: its keys group the rows, and no other total is over all the rows beside it."""
    if not getattr(query, "grouping", None):
        return frozenset()
    found = []
    for cons in consequences:
        if _grouped_head(cons):
            aggregates_in(cons, found, _HEAD_OPERANDS)
    bound = _totals_bound_by(query)
    keys = [key for a in found for key in a._per or ()]
    keyed = [key for a in found if id(a) not in bound for key in a._per or ()]
    return frozenset(id(a) for a in found if a.func and is_total_over_all_rows(a, keys, keyed))


def _totals_bound_by(query):
    """The ids of the totals the body's conditions bind a value to: once its variable is replaced by what it
    is bound to (``unify_rule_primitives``), such a binding is the equality of one total with itself."""
    bound = set()
    pending = list(query.filters)
    while pending:
        condition = pending.pop()
        if not isinstance(condition, Expression):
            continue
        if condition.op == "&":  # a conjunction's operands are conditions of the body as the list's are
            pending += [condition.left, condition.right]
        elif condition.op in ("=", "==") and condition.left is condition.right \
                and type(condition.left).__name__ == "AggregateExpression":
            bound.add(id(condition.left))
    return bound


def _inline_body_queries(query, consequences):
    """Replace each query standing as a condition of the body (a condition itself, or under ``&``, ``|``
    and ``not_``) by its own conditions, as a query's conditions are: the variables it shares with the
    rest of the rule are the body row's, and those of its own range inside an existence test, so that a
    row of the body is kept once, not once per binding of them. The heads are the rest of the rule as a
    query's projections are the rest of the query: ``where(where(o.amount > 3)).define(D.new(c0=o.oid))``
    keeps each order o whose amount is above 3."""
    read = set()
    for cons in consequences:
        extract_variables(cons, read)
    selected = query.projections
    query.projections = list(selected) + [v for v in read if _is_concept_reference(v)]
    try:
        inline_nested_queries(query)
    finally:
        query.projections = selected


def _key_property_heads_aggregates_by_their_subject(consequences):
    """Give the aggregates of a property head's value that read an optional variable, none of them keyed,
    the head's subject as their per() key: the head is written per subject, as a query's selected
    aggregates are per its group of the subject, and keyed each ranges over its own rows apart, so that
    ``p.above(count(q).where(assigned(q, d), ...) + count(q).where(assigned(q, e), ...))`` with ``d`` and
    ``e`` optional counts each over the departments of its own variable, never those of the other's too."""
    for cons in consequences:
        if not isinstance(cons, PropertyReferenceCall):
            continue
        subject = getattr(cons.prop_ref, "concept_ref", None)
        if not _is_concept_reference(subject) or _fields(subject).get("relationship_path") is not None:
            continue
        found = []
        aggregates_in(cons.target, found, _HEAD_OPERANDS)
        # A case chain's arm is no aggregate: it reads the body's row.
        found = [a for a in found if a.func]
        if not found or any(a._per or _aggregated_query(a.arg) is not None for a in found):
            continue
        read = set()
        for aggregate in found:
            extract_variables(aggregate, read)
        if any(_is_concept_reference(v) and _fields(v).get("is_optional") for v in read):
            for aggregate in found:
                aggregate._per = [subject]


def build_rule_text(rule):
    """The rule text of one rule, built on private copies of its body and heads."""
    cloned_q = clone_expression(rule.query)
    consequences = [clone_expression(c) for c in rule.consequences]
    scope_traversals([cloned_q] + consequences)
    _inline_body_queries(cloned_q, consequences)
    consequences = _fold_property_facts(consequences)
    consequences = unify_rule_primitives(cloned_q, consequences)
    head_totals = []
    for cons in consequences:
        aggregates_in(cons, head_totals, _HEAD_OPERANDS)
    localize_head_aggregate_lookups(head_totals, consequences, cloned_q.filters)
    optional_head_chain_lookups(consequences, cloned_q.filters)
    consequences = scope_head_lookups(consequences, cloned_q.filters)
    for cons in consequences:
        hoist_consequence_lookups(cons, cloned_q.filters)
    clear_traversed_targets_only(cloned_q)

    head_traversal_refs = []
    for cons in consequences:
        variables = set()
        extract_variables(cons, variables)
        for var in variables:
            if not _is_concept_reference(var):
                continue
            path = _fields(var).get("relationship_path")
            if path is None or any(var is f for f in cloned_q.filters):
                continue
            head_traversal_refs.append((var, path))
    elsewhere, outside_aggregates = set(), set()
    for cons in consequences:
        extract_variables(cons, elsewhere, skip=_is_value_fallback)
        extract_variables(cons, outside_aggregates,
                          skip=lambda node: _is_value_fallback(node) or type(node).__name__ == "AggregateExpression")
    for cons in consequences:
        clean_query_concept_references(cons)
    move_filters_into_embedded_queries(cloned_q, consequences)
    _key_property_heads_aggregates_by_their_subject(consequences)
    _head_aggregates_over_queries_in_place(consequences)
    consequences = _head_aggregates_per_keys_over_queries(cloned_q, consequences)
    traversed = {var.alias for var, _path in head_traversal_refs}
    left_to_aggregates = _bind_aggregate_variables(cloned_q, consequences, traversed)
    _bind_head_variables(cloned_q, consequences, traversed)
    _group_by_entity_heads_keys(cloned_q, consequences)
    _annihilate_missing_values(consequences)
    for node in cloned_q.filters:
        _correlate_embedded_values(node)
    for cons in consequences:
        _correlate_head(cons)
    variables = set()
    for node in list(cloned_q.filters) + consequences:
        extract_variables(node, variables)
    previous = _set_scalar_agg_ids(_head_totals(cloned_q, consequences))
    previous_unmarked = _set_unmarked_optional_calls(unmarked_calls(cloned_q.filters, consequences, variables))
    previous_own = _set_own_value_negations(own_value_negations(list(cloned_q.filters) + consequences))
    try:
        with reading_variables_of(variables):
            conseq_str = "".join(serialize_node(c) for c in consequences)
    finally:
        _set_scalar_agg_ids(previous)
        _set_unmarked_optional_calls(previous_unmarked)
        _set_own_value_negations(previous_own)
    sources = list(left_to_aggregates)
    for var, path in head_traversal_refs:
        var.__dict__["relationship_path"] = path
        if var in elsewhere and _reached_from_an_optional_variable(path):
            # A member of an optional variable: a source of the body, joined to that variable, so a row
            # whose variable is missing or has none writes the head without its value, as a query reads it.
            sources.append(var)
        elif var in outside_aggregates:
            cloned_q.filters.append(var)
        elif var in elsewhere:
            # Read only inside aggregates (``sum(c.staff.age)``): a source of the body, as a query's projection
            # makes it one, which an aggregate naming it alone takes as its own rows'.
            sources.append(var)
        else:
            # Read only inside the arms of a value's `|`: where it reaches nothing the next arm gives the
            # head's value, so it is an optional source of the body, not a condition of it.
            var.__dict__["is_optional"] = True
            sources.append(var)
    cloned_q._optional_sources = sources
    cloned_q._allow_cross_join = True
    # The heads' aggregates range over the body's rows: an optional call among their filters joins the
    # variable it binds there as an optional source of the body, as a query's selected aggregate does.
    cloned_q._head_items = list(consequences)
    # The queries embedded in the body's conditions (an aggregate over one, a set operation) become
    # common table expressions of the body, or sub-queries in place, as they do in a query.
    extract_union_ctes(cloned_q)
    body_str = serialize_query(cloned_q)
    semiring_str = _semiring_text(_rule_semiring(consequences))
    return "[22," + escape(rule_name(rule)) + ",," + conseq_str + body_str + semiring_str + "]"


def _registered_rules(model):
    """The rules a sync registers with the extension: those whose heads no incremental view keeps."""
    fivm_eligible = get_fivm_eligible_relations(model)
    return [rule for rule in list(model.datalog_rules)
            if not (fivm_eligible and any(p in fivm_eligible for p in rule.head_properties))]


def _built_from(model, rule):
    """What the rule's text is built from, as one comparable value, and the objects it names by identity
    (which the caller keeps alive, so that no other object takes an identity it names); None when the
    rule holds something that cannot be read so (a frame, a callable, a set of parts, a class keeping
    its fields in slots).

    The value spells the whole graph of the rule's parts (see ``part_snapshot``). A concept,
    relationship or property is named by identity and the model's schema change count stands for what
    the text reads of them; the optimizer's switch is read as the text's serializer reads it, and the
    semiring of the rule's head (one set by hand after the rule) as its text spells it."""
    semiring = _semiring_text(_rule_semiring(getattr(rule, "consequences", None) or ()))
    return built_from(rule, (rule_name(rule), model.state.schema_changes, getattr(model, "use_query_optimizer", True),
                             semiring))


def _rule_text(model, rule, kept, built):
    """The rule's text: as ``kept`` holds it when what it is built from (``_built_from``) is as it was,
    else built again; recorded in ``built`` when it can be kept. A path query's start rows are compiled
    into its text, a compile that rests on the data: such a text is never kept."""
    name = rule_name(rule)
    source = _built_from(model, rule)
    found = kept.get(name)
    if source is not None and found is not None and found[0][0] == source[0]:
        built[name] = found
        return found[1]
    text = build_rule_text(rule)
    if source is not None and _RPQ_MARKER_NAME not in text:
        built[name] = (source, text)
    return text


def planned_rule_texts(model):
    """[(name, text)] of the rules ``sync_datalog_rules`` registers, in order; None when a text cannot
    be built (the sync then reports it)."""
    # Every evaluation plans its resync, and building a rule's text takes longer than the rest of the
    # plan: a text is built again only when what it is built from changed.
    own = kept_of(model) if hasattr(model, "__dict__") else None
    kept = (own.rule_texts_built if own is not None else None) or {}
    built = {}
    try:
        texts = [(rule_name(rule), _rule_text(model, rule, kept, built)) for rule in _registered_rules(model)]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None
    if own is not None:
        own.rule_texts_built = built
    return texts


def sync_datalog_rules(model, planned=None, only=None):
    """Register every rule of ``model.datalog_rules`` with the extension's rule catalog.

    A rule that cannot be prepared or that the extension refuses is reported
    on a warning line and recorded in ``model.kept.registration_errors``
    (rule name -> (rule, error, the engine's fields of its refusal or None)),
    which the evaluation driver turns into a failure; the other rules are
    still registered. ``planned``: the rules'
    texts as ``planned_rule_texts`` built them for the same resync, sent as
    they are instead of being built again. ``only``: the names of the rules
    to send (the others stand registered as they are); the refusals recorded
    for the others are kept.
    """
    errors = {}
    rules = _registered_rules(model)
    if only is not None:
        # (A rule the model no longer holds takes its refusal with it.)
        held = {rule_name(rule) for rule in rules}
        errors = {name: entry for name, entry in (kept_of(model).registration_errors or {}).items()
                  if name not in only and name in held}
    texts = None
    if planned is not None and [name for name, _text in planned] == [rule_name(rule) for rule in rules]:
        texts = [text for _name, text in planned]
    for at, rule in enumerate(rules):
        text = None
        if only is not None and rule_name(rule) not in only:
            continue
        try:
            text = build_rule_text(rule) if texts is None else texts[at]
            run_claiming(model.con, "SELECT sovra_register_datalog_rule(?, ?);", [rule_name(rule), text])
        except Exception as exc:
            if is_interrupt_error(exc):
                # Ctrl-C, not the extension refusing the rule: the model stays out of step.
                raise
            # The engine's fields of its refusal; none for a rule whose text could not be built.
            subject = engine_refusal(model) if text is not None else None
            shown = getattr(rule, "name", None)
            shown = describe_rule(rule) if shown is None else shown
            log.warning("WARNING: failed to register datalog rule " + str(shown) + ": "
                        + rules_shown_in(model, exc, subject))
            errors[rule_name(rule)] = (rule, exc, subject)
    kept_of(model).registration_errors = errors
