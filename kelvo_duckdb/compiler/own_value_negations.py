"""Value variables that only one condition names: a negated value equality's own value, and a value read
inside the value of a call.

``not_(z.v(v))`` and ``not_(z.v == v)``, with ``v`` named nowhere else in the statement, say that no value
of ``z.v`` is some ``v``: the value belongs to the negation, as a value only a negated call names does
(``not_(likes(z, v))``), so the condition holds where ``z`` has no ``v`` at all. It is written as the negated
presence of ``z.v``. Where ``v`` is named elsewhere the negation keeps its reading: ``z``'s ``v`` is not that
``v`` (or ``z`` has none).

``y.sid(w - 1)`` asserts ``y.sid == w - 1``: it reads ``w``, it does not bind it. A statement that names ``w``
nowhere else is refused here, with the equality that would bind it.
"""

from kelvo_duckdb.compiler.utils import extract_variables, primitive_names
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.written_forms import as_written
from kelvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    direct_property_call,
)

_EQUALITIES = ("=", "==")
_ARITHMETIC = ("+", "-", "*", "/")


def _is_value_variable(node):
    return type(node).__name__ == "PrimitiveReference"


def _is_plain_member(node):
    """Whether ``node`` reads a stored value of a variable itself (``z.v``, ``z.score``): no chain of
    steps, no computed property, no index roles, no link to another concept."""
    if not isinstance(node, PropertyReference):
        return False
    prop = node.prop_obj
    if (getattr(prop, "is_concept_to_concept", False) or getattr(prop, "extra_primitive_roles", None)
            or getattr(prop, "definition", None) is not None):
        return False
    owner = node.concept_ref
    return isinstance(owner, (Concept, ConceptReference)) and "relationship_path" not in owner.__dict__


def member_equality(node):
    """``(member, value)`` where ``node`` states that a plain member equals a value variable: the call
    ``z.v(v)`` or the comparison ``z.v == v`` / ``v == z.v``; None for any other node."""
    node = direct_property_call(node)
    if isinstance(node, PropertyReferenceCall):
        member, value = node.prop_ref, node.target
    elif type(node) is Expression and node.op in _EQUALITIES:
        member, value = node.left, node.right
        if _is_value_variable(member):
            member, value = value, member
    else:
        return None
    if _is_plain_member(member) and _is_value_variable(value):
        return member, value
    return None


def _negated_member_equality(node):
    return (isinstance(node, NegatedExpression) and not node.strict_sql
            and member_equality(node.expr) is not None)


def _walk(nodes, visit):
    """Run ``visit`` on every node the statement's variable walk reaches in ``nodes``; a node for which it
    answers true is not descended into. The members of queries the statement embeds are read too."""
    def skip(node):
        union = getattr(node, "__dict__", {}).get("union_query")
        if union is not None:
            for member in getattr(union, "queries", ()):
                _walk(list(getattr(member, "filters", ())) + list(getattr(member, "projections", ())), visit)
        return visit(node)

    for node in nodes:
        extract_variables(node, set(), skip)


def _outside_names(nodes, skipped):
    """The names of the value variables ``nodes`` mention outside the nodes ``skipped`` (a test)."""
    names = set()

    def visit(node):
        if skipped(node):
            return True
        if _is_value_variable(node):
            names.add(node.var_name)
        return False

    _walk(nodes, visit)
    return names


def own_value_negations(nodes, enclosing=()):
    """The identities of the negated conditions (``NegatedExpression.expr``) in ``nodes`` (a statement's
    conditions, items, keys and heads) that equate a plain member with a value variable that no other part
    of the statement, nor an enclosing one (``enclosing``: names), names."""
    negations = []
    _walk(nodes, lambda node: _negated_member_equality(node) and negations.append(node) is None)
    if not negations:
        return frozenset()
    outside = _outside_names(nodes, _negated_member_equality) | set(enclosing)
    counts = {}
    for negation in negations:
        names = set()
        primitive_names(negation.expr, names)
        for name in names:
            counts[name] = counts.get(name, 0) + 1
    own = set()
    for negation in negations:
        name = member_equality(negation.expr)[1].var_name
        if name not in outside and counts[name] == 1:
            own.add(id(negation.expr))
    return frozenset(own)


def _value_call(node):
    """``(member, value)`` for a member equated with an expression by a call (``y.sid(w - 1)``) or a
    comparison (``y.sid == w - 1``, either way round); None for any other node."""
    if isinstance(node, PropertyReferenceCall):
        node = direct_property_call(node)
        if not isinstance(node, PropertyReferenceCall):
            return None
        member, value = node.prop_ref, node.target
    elif type(node) is Expression and node.op in _EQUALITIES:
        member, value = node.left, node.right
        if not _is_plain_member(member):
            member, value = value, member
    else:
        return None
    if _is_plain_member(member) and type(value) is Expression and value.op in _ARITHMETIC:
        return member, value
    return None


def _member_text(member):
    """``y.sid`` for the member, by the owner's own name (``as_written`` shows one opened without a name as
    ``Sale.ref()``), or by its concept's name where the owner is the concept."""
    owner = member.concept_ref
    fields = owner.__dict__
    name = fields.get("alias")
    if isinstance(owner, Concept):
        name = owner.name
    elif not isinstance(name, str):
        name = str(getattr(fields.get("concept"), "name", "x")) + ".ref()"
    return f"{name}.{member.prop_obj.name}"


def _value_text(node):
    return node.var_name if _is_value_variable(node) else repr(node)


def _equality_binding(member, value, name):
    """The equality that binds ``name`` where ``member == value`` holds, when ``value`` is one step of
    arithmetic with the variable on one side; else a template."""
    left, op, right = value.left, value.op, value.right
    inverse = {"+": "-", "-": "+", "*": "/", "/": "*"}[op]
    shown = _member_text(member)
    if _is_value_variable(left) and left.var_name == name and not _names(right, name):
        return f"{name} == {shown} {inverse} {_value_text(right)}"
    if _is_value_variable(right) and right.var_name == name and not _names(left, name):
        if op in ("+", "*"):
            return f"{name} == {shown} {inverse} {_value_text(left)}"
        return f"{name} == {_value_text(left)} {op} {shown}"
    return f"{name} == <an expression of {shown}>"


def _names(node, name):
    names = set()
    primitive_names(node, names)
    return name in names


_READING_ONLY = _ARITHMETIC + ("<", ">", "<=", ">=", "!=", "<>")


def _binding_names(conditions):
    """The names of the value variables ``conditions`` mention where a condition may bind them: anywhere but
    a member's equality with an expression, and a direct operand of arithmetic or of an order comparison
    (``w > 2`` reads ``w``; it binds nothing)."""
    names = set()

    def visit(node):
        if _value_call(node) is not None:
            return True
        if type(node) is Expression and node.op in _READING_ONLY:
            _walk([side for side in (node.left, node.right) if not _is_value_variable(side)], visit)
            return True
        if _is_value_variable(node):
            names.add(node.var_name)
        return False

    _walk(conditions, visit)
    return names


def _aggregate_filters(items):
    """The filters of the aggregates in ``items``: the conditions that a query's items hold."""
    filters = []

    def visit(node):
        if type(node).__name__ == "AggregateExpression":
            filters.extend(getattr(node, "_filters", None) or ())
        return False

    _walk(items, visit)
    return filters


def refuse_unbound_call_values(conditions, items, enclosing=()):
    """Refuse a member equated with an expression of a value variable (``y.sid(w - 1)``, ``y.sid == w - 1``)
    that no condition of the statement (``conditions``, and the aggregates' filters among ``items``: its
    selected items, keys and heads) names otherwise, nor an enclosing statement (``enclosing``: names):
    nothing binds it, since an equality binds a variable only when one side is the variable itself."""
    calls = []
    _walk(list(conditions) + list(items), lambda node: _value_call(node) is not None and calls.append(node) is None)
    if not calls:
        return
    binding = list(conditions) + _aggregate_filters(items)
    outside = _binding_names(binding) | set(enclosing)
    for call in calls:
        member, value = _value_call(call)
        names = set()
        primitive_names(value, names)
        for name in sorted(names - outside):
            written = (f"{_member_text(member)}({_value_text(value.left)} {value.op} {_value_text(value.right)})"
                       if isinstance(call, PropertyReferenceCall) else
                       f"{_member_text(member)} == {_value_text(value.left)} {value.op} {_value_text(value.right)}")
            raise ValueError(as_written(
                f"sovra: where(): {written} reads the value variable {name} inside an expression, and nothing else "
                f"in the query binds {name}: an equality binds a variable only when one side is the variable "
                f"itself. Write {_equality_binding(member, value, name)} instead, or bind {name} by another "
                f"condition (a relationship call, or an equality).", call))
