"""What a relationship call marked ``optional()`` among a query's own conditions joins.

``m.where(knows(x, y), likes(y, v).optional())`` keeps every pair of ``knows``: the call joins as a LEFT
JOIN, and the variable it alone binds (``v``) is missing on a row where no pair of ``likes`` names ``y``.
That variable is written optional in the query's sources, so it joins as an optional variable does (the
bridge and its rows in one LEFT JOIN, the other top-level conditions on it in that join's condition) and
everything that reads it reads it as it reads an optional variable (``count(v).per(y)`` is 0 there).

A variable is bound by another condition when another top-level condition relates it to the rows as a
join does: a relationship call not marked optional (its call form on a reference too, not a value's call),
or an equality of it with another variable or a member (``v == p.employer``); or when an earlier optional
call made it optional, so that a chain of optional calls joins each target after the one before. A call whose ends are both bound so joins
nothing and filters nothing: it is left out. A call whose two ends only it binds, and one with an end the
user made optional, are written as they stand (the latter has its own road).

A call of a relationship with a value (``rates(y, v, w).optional()``) joins the same way and is written marked
optional: its bridge joins inside the free end's LEFT JOIN, so its value is missing where no pair matches and a
condition on the value narrows that join. With both ends bound it still binds its value: its bridge is LEFT
JOINed on both ends. It is refused when its two ends only it binds (no rows to keep; a required join would bind
its value), and, both ends bound, when another condition reads its value (a join on both ends holds no such
condition).
"""

from kelvo_duckdb.compiler.ast_serializer import _opt
from kelvo_duckdb.compiler.utils import get_alias, primitive_names
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall


def _conjuncts(node):
    if type(node) is Expression and node.op == "&":
        return _conjuncts(node.left) + _conjuncts(node.right)
    return [node]


def _is_optional_call(node):
    return (isinstance(node, RelationshipCall) and bool(_opt(node, "is_optional", False))
            and type(node.rel).__name__ != "GraphAlgorithmRelationship"
            and bool(_opt(node.rel, "is_concept_to_concept", True)) and len(node.args) >= 2)


def _is_weighted(call):
    return len(call.args) >= 3 and _opt(call.rel, "value_type") is not None


def _weighted_refusal(call):
    name = str(call.rel.name)
    value = call.args[-1]
    shown = str(_opt(value, "var_name") or "v")
    return ("sovra: where(): a call of \"" + name + "\" is marked optional(), but neither of its ends is bound by "
            "another condition of the query, so there are no rows for it to keep. Bind one end by another "
            "condition (a relationship call, or an equality with another variable), or write the call without "
            "optional() to keep only the pairs it names, as in m.where(" + name + "(a, b, " + shown + ")).select("
            + shown + ").")


def _compared_value_refusal(call, shown):
    name = str(call.rel.name)
    return ("sovra: where(): a call of \"" + name + "\" is marked optional() between two ends other conditions bind, "
            "and another condition of the query reads its value " + shown + ": that condition cannot narrow the "
            "pairs the call joins there. Select the value as a query of its own instead, m.where(" + name + "(a, b, " + shown + "), <condition>).select(" + shown
            + "), which is missing where no pair matches.")


def _values_read_elsewhere(call, conjuncts):
    """The names of ``call``'s value variables that another of ``conjuncts`` reads."""
    own, others = set(), set()
    primitive_names(list(call.args[2:]), own)
    for condition in conjuncts:
        if condition is not call:
            primitive_names(condition, others)
    return own & others


def _alias(node):
    return get_alias(node) if isinstance(node, ConceptReference) else None


def _variables_joined_by(node, out):
    """The aliases of the variables ``node``, a top-level condition, relates to the rows as a join does."""
    if isinstance(node, RelationshipCall):
        if not _opt(node, "is_optional", False):
            out.update(_alias(a) for a in node.args if isinstance(a, ConceptReference))
    elif isinstance(node, PropertyReferenceCall) and _opt(node.prop_ref.prop_obj, "is_concept_to_concept", False):
        owner = _opt(node.prop_ref, "concept_ref")
        targets = node.target if isinstance(node.target, tuple) else (node.target,)
        out.update(_alias(a) for a in (owner,) + tuple(targets) if isinstance(a, ConceptReference))
    elif type(node) is Expression and node.op in ("=", "=="):
        sides = (node.left, node.right)
        if any(isinstance(s, ConceptReference) for s in sides) and all(
                isinstance(s, (ConceptReference, PropertyReference)) for s in sides):
            for side in sides:
                if isinstance(side, PropertyReference):
                    side = _opt(side, "concept_ref")
                if isinstance(side, ConceptReference):
                    out.add(_alias(side))


def _without(node, left_out):
    """``node`` (a condition, possibly a conjunction) without the conjuncts of ``left_out``, or None."""
    if id(node) in left_out:
        return None
    if type(node) is Expression and node.op == "&":
        left, right = _without(node.left, left_out), _without(node.right, left_out)
        if left is None or right is None:
            return right if left is None else left
        if left is node.left and right is node.right:
            return node
        return Expression(left, "&", right)
    return node


def optional_call_ends(filters, sources, enclosing):
    """(aliases, filters, weighted): the aliases of the variables that only an optional call among ``filters``
    binds, to be written optional among ``sources``; ``filters`` without the optional calls that join nothing;
    and the ids of the calls of a relationship with a value that join as optional calls, to be written marked.

    A call whose two ends only it binds has no rows of other variables to keep: it is written as it stands,
    and refused when its relationship has a value (its value would be bound by a required join)."""
    conjuncts = [c for f in filters for c in _conjuncts(f)]
    calls = [c for c in conjuncts if _is_optional_call(c)]
    if not calls:
        return frozenset(), filters, frozenset()
    bound = set(enclosing)
    for condition in conjuncts:
        _variables_joined_by(condition, bound)
    user_optional = set()
    for source in sources:
        if isinstance(source, ConceptReference):
            if _opt(source, "relationship_path") is not None:
                bound.add(_alias(source))
            if _opt(source, "is_optional", False):
                user_optional.add(_alias(source))
    marked, left_out, weighted, pending = set(), set(), set(), []
    for call in calls:
        aliases = [_alias(e) for e in call.args[:2]]
        if any(a is None for a in aliases) or any(a in user_optional for a in aliases):
            continue  # written as it stands: an end the user made optional
        pending.append((call, aliases))
    # A call binds its free end once its other end is bound, in whatever order the calls were written.
    decided = True
    while decided:
        decided, waiting = False, []
        for call, aliases in pending:
            free = [a for a in aliases if a not in bound and a not in marked]
            if len(free) == 1:
                marked.add(free[0])
                decided = True
            elif not free:
                # A call of a relationship with a value still binds its value: it joins the pairs of its two
                # ends, and the value is missing where none matches.
                if _is_weighted(call):
                    read = _values_read_elsewhere(call, conjuncts)
                    if read:
                        raise ValueError(_compared_value_refusal(call, sorted(read)[0]))
                (weighted if _is_weighted(call) else left_out).add(id(call))
            else:
                waiting.append((call, aliases))
                continue
            if free and _is_weighted(call):
                weighted.add(id(call))
        pending = waiting
    for call, _aliases in pending:
        if _is_weighted(call):
            raise ValueError(_weighted_refusal(call))
    if left_out:
        filters = [kept for kept in (_without(f, left_out) for f in filters) if kept is not None]
    return frozenset(marked), filters, frozenset(weighted)
