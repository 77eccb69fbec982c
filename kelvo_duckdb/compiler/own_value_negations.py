"""Value variables that only one condition names: a negated value equality's own value, and a value read
inside the value of a call.

``not_(z.v(v))`` and ``not_(z.v == v)``, with ``v`` named nowhere else in the statement, say that no value
of ``z.v`` is some ``v``: the value belongs to the negation, as a value only a negated call names does
(``not_(likes(z, v))``), so the condition holds where ``z`` has no ``v`` at all. It is written as the negated
presence of ``z.v``. Two such negations, neither inside the other, each hold a ``v`` of their own, as two
negated calls do (``not_(z.v(v)), not_(z.score(v))``: ``z`` has neither). Where ``v`` is named elsewhere, a
negation around this one included, the negation keeps its reading: ``z``'s ``v`` is not that ``v`` (or ``z`` has
none).

``y.sid(w - 1)`` asserts ``y.sid == w - 1``: it reads ``w``, it does not bind it. A statement that names ``w``
nowhere else is refused here, with the equality that would bind it (under not_(), with the test that the
member has no value, or a binding outside).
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


def _value_names(nodes, instead):
    """The names of the value variables ``nodes`` mention; ``instead(node)`` gives None to read a node as it
    stands, or the nodes to read in its place (none to pass it over)."""
    names = set()

    def visit(node):
        inner = instead(node)
        if inner is not None:
            _walk(list(inner), visit)
            return True
        if _is_value_variable(node):
            names.add(node.var_name)
        return False

    _walk(nodes, visit)
    return names


def own_value_negations(nodes, enclosing=()):
    """The identities of the negated conditions (``NegatedExpression.expr``) in ``nodes`` (a statement's
    conditions, items, keys and heads) that equate a plain member with a value variable that no other part
    of the statement, nor an enclosing one (``enclosing``: names), names. As a value a negated call names
    belongs to that negation, a mention inside another not_() that does not hold this one is that not_()'s own
    (``not_(z.v(v)), not_(z.score(v))``: z has neither); one in a not_() around it is not."""
    negations, within = [], {}

    def visit(node):
        if isinstance(node, NegatedExpression):
            if _negated_member_equality(node):
                negations.append(node)
            held = []
            _walk([node.expr], lambda inner: _negated_member_equality(inner) and held.append(id(inner)) is None)
            within[id(node)] = held
        return False

    _walk(nodes, visit)
    if not negations:
        return frozenset()
    own = set()
    for negation in negations:
        name = member_equality(negation.expr)[1].var_name
        if name in enclosing:
            continue
        outside = _value_names(nodes, lambda node, negation=negation: () if node is negation or (
            isinstance(node, NegatedExpression) and id(negation) not in within.get(id(node), ())) else None)
        if name not in outside:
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
    def instead(node):
        if _value_call(node) is not None:
            return ()
        if type(node) is Expression and node.op in _READING_ONLY:
            return [side for side in (node.left, node.right) if not _is_value_variable(side)]
        return None

    return _value_names(conditions, instead)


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
    calls, negated = [], set()

    def visit(node):
        if _value_call(node) is not None:
            calls.append(node)
        elif isinstance(node, NegatedExpression) and _value_call(node.expr) is not None:
            negated.add(id(node.expr))
        return False

    _walk(list(conditions) + list(items), visit)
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
            shown = f"not_({written})" if id(call) in negated else written
            why = (f"sovra: where(): {shown} reads the value variable {name} inside an expression, and nothing else "
                   f"in the query binds {name}: an equality binds a variable only when one side is the variable itself.")
            if id(call) in negated:
                # An equality binding the variable under not_() would bind it there alone, and the not_() would
                # then ask for the member to have no value at all.
                raise ValueError(as_written(
                    f"{why} To ask that {_member_text(member)} has no value, write not_({_member_text(member)}); to "
                    f"ask that it is not that expression of a value, bind {name} by a condition outside the not_() "
                    f"(a relationship call, or an equality {name} == <expression>).", call))
            raise ValueError(as_written(
                f"{why} Write {_equality_binding(member, value, name)} instead, or bind {name} by another "
                f"condition (a relationship call, or an equality).", call))
