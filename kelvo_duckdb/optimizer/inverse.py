"""Collapse a relation followed by its functional inverse.

Top-level conjuncts ``x.rel1(y)`` and ``y.rel2(z)``, where ``rel2`` is declared
as the inverse of ``rel1`` (or the other way round) and ``rel2`` is functional
(a ``Property``, or a relationship declared with a maximum out-degree of 1),
force ``z`` to be ``x``: the second traversal is dropped and every mention of
``z`` becomes ``x``.  The compiled statement then holds one join fewer.  The
collapse applies only where the two relations cannot disagree in the stored
facts (see ``_kept_in_step``): a rewrite never changes a query's rows.

Only required joins take part (optional traversals and optional variables are
left alone), chains resolve transitively (``z -> y -> x`` ends at ``x``), a
variable forced to two different variables keeps its traversal, and the whole
pass declines when a node it cannot rewrite would still mention a dropped
variable.  The given lists and nodes are never written to: rewritten trees
are copies that keep every attribute of the nodes they replace.
"""

from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.utils import get_alias
from kelvo_duckdb.expression import BaseExpression, PropertyReference, PropertyReferenceCall, conjuncts
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference


def _concept_classes():
    return Concept, ConceptReference


def _fields(obj):
    d = getattr(obj, "__dict__", None)
    return d if isinstance(d, dict) else {}


# ---------------------------------------------------------------------------
# Relation tests
# ---------------------------------------------------------------------------


def _concept_to_concept(rel):
    return rel is not None and bool(getattr(rel, "is_concept_to_concept", False))


def _is_inverse(rel1, rel2):
    inv1 = getattr(rel1, "inverse", None)
    inv2 = getattr(rel2, "inverse", None)
    return (inv1 is not None and inv1 == str(rel2.name)) or (inv2 is not None and inv2 == str(rel1.name))


def _is_functional(rel):
    return type(rel).__name__ == "Property" or getattr(rel, "_max_cardinality", None) == 1


def _kept_in_step(rel1, rel2):
    """Whether every stored fact of one relation is, by construction, a fact of the other read backwards.

    Declaring one relation the inverse of another says what the facts should be; the two are
    stored apart (a bridge table and a key column, say, or one relation declared its own
    inverse), and a write to one does not write the other, so they can disagree. No pair of
    relations is kept in step by the writes today, so no pair collapses.
    """
    return False


# ---------------------------------------------------------------------------
# Mentions of a variable anywhere in a tree
# ---------------------------------------------------------------------------

_SKIPPED_FIELDS = frozenset({"prop_obj", "rel", "model", "concept", "_parent_concept", "pattern"})


def _walk_mentions(node, visit, seen):
    """Call ``visit`` on every concept variable reachable from ``node``.

    Descends through every expression node's fields (and the filters and
    projections of nested queries), so that no variable hides from the check.
    """
    Concept, ConceptReference = _concept_classes()
    stack = [node]
    while stack:
        cur = stack.pop()
        if cur is None or isinstance(cur, (str, int, float, bool, bytes)):
            continue
        if id(cur) in seen:
            continue
        seen.add(id(cur))
        if isinstance(cur, (Concept, ConceptReference)):
            visit(cur)
            continue
        if isinstance(cur, (list, tuple, set, frozenset)):
            stack.extend(cur)
            continue
        if isinstance(cur, dict):
            stack.extend(cur.values())
            continue
        name = type(cur).__name__
        if name in ("Query", "UnionQuery"):
            for attr in ("filters", "projections", "queries", "grouping"):
                stack.append(_fields(cur).get(attr))
            continue
        if isinstance(cur, BaseExpression) or name in ("SortKey", "_CaseChain"):
            for key, value in _fields(cur).items():
                if key not in _SKIPPED_FIELDS:
                    stack.append(value)


def _mentions_alias(nodes, alias):
    found = []

    def visit(var):
        if not found and get_alias(var) == alias:
            found.append(var)

    seen = set()
    for n in nodes:
        _walk_mentions(n, visit, seen)
        if found:
            return True
    return False


def _objects_with_alias(nodes, alias):
    out = []

    def visit(var):
        if get_alias(var) == alias:
            out.append(var)

    seen = set()
    for n in nodes:
        _walk_mentions(n, visit, seen)
    return out


# ---------------------------------------------------------------------------
# Substitution
# ---------------------------------------------------------------------------


def _substitute(nodes, old_var, new_var):
    """Copies of ``nodes`` in which every mention of ``old_var`` (by alias) is ``new_var``.

    One copying run for all nodes keeps the variables they share shared.
    """
    memo = {id(old_var): new_var}
    alias = get_alias(old_var)
    for obj in _objects_with_alias(nodes, alias):
        memo[id(obj)] = new_var
    memo[id(new_var)] = new_var
    return [clone_expression(n, memo) for n in nodes]


def replace_variable(expr, old_var, new_var):
    """A copy of ``expr`` with ``old_var`` replaced by ``new_var`` (matched by identity or alias)."""
    return _substitute([expr], old_var, new_var)[0]


# ---------------------------------------------------------------------------
# The pass
# ---------------------------------------------------------------------------


def _is_optional(node):
    return bool(_fields(node).get("is_optional"))


def _traversal(node):
    """(source, relation, target) of a required traversal between two concept variables, else None."""
    Concept, ConceptReference = _concept_classes()
    if not isinstance(node, PropertyReferenceCall) or _is_optional(node):
        return None
    ref = node.prop_ref
    if not isinstance(ref, PropertyReference):
        return None
    source = _fields(ref).get("concept_ref")
    target = node.target
    rel = _fields(ref).get("prop_obj")
    if not isinstance(source, (Concept, ConceptReference)) or not isinstance(target, (Concept, ConceptReference)):
        return None
    if _is_optional(source) or _is_optional(target) or not _concept_to_concept(rel):
        return None
    return source, rel, target


def optimize_inverse_relationships(filters, projections):
    """``(filters, projections)`` with inverse pairs collapsed.

    The arguments themselves come back when nothing collapses; otherwise two
    new lists.
    """
    if not filters:
        return filters, projections

    traversals = []
    for f in filters:
        for c in conjuncts(f):
            parts = _traversal(c)
            if parts is not None:
                traversals.append((c, parts))
    if len(traversals) < 2:
        return filters, projections

    # Union of aliases: each collapsed alias points at the variable it equals.
    replaced = {}  # alias of z -> variable it becomes
    order = []
    dropped = set()

    def root(var):
        seen = set()
        while get_alias(var) in replaced and get_alias(var) not in seen:
            seen.add(get_alias(var))
            var = replaced[get_alias(var)]
        return var

    for call1, (x, rel1, y) in traversals:
        for call2, (y2, rel2, z) in traversals:
            if call2 is call1 or id(call2) in dropped or id(call1) in dropped:
                continue
            if get_alias(y) != get_alias(y2):
                continue
            if not (_is_inverse(rel1, rel2) and _is_functional(rel2) and _kept_in_step(rel1, rel2)):
                continue
            if _fields(z).get("lookup_fields"):
                continue  # z carries its own lookup filters
            x_root, z_root = root(x), root(z)
            if get_alias(x_root) == get_alias(z_root):
                dropped.add(id(call2))  # already implied
                continue
            z_alias = get_alias(z)
            if z_alias in replaced:
                continue  # z is already forced to another variable; keep this join
            replaced[z_alias] = x_root
            order.append(z)
            dropped.add(id(call2))

    if not dropped:
        return filters, projections

    kept = []
    for f in filters:
        parts = conjuncts(f)
        if any(id(c) in dropped for c in parts):
            kept.extend(c for c in parts if id(c) not in dropped)
        else:
            kept.append(f)
    nodes = kept + list(projections)
    for z in order:
        nodes = _substitute(nodes, z, root(z))
    for z in order:
        if _mentions_alias(nodes, get_alias(z)):
            return filters, projections
    return nodes[: len(kept)], nodes[len(kept):]
