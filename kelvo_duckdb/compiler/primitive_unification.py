"""Replace primitive variables by the columns (or values) they are bound to.

Runs on the compile call's private copy of a query. For each primitive
variable that an equality (or a property call) of the filters binds, the
canonical binding - the last column bound to it, else its first binding -
takes the variable's place everywhere; the equalities that the substitution
itself turned into self-equalities are dropped, and every further binding is
kept in agreement with the canonical one by a join equality.
"""

from kelvo_duckdb.expression import Expression, PresenceExpression, PropertyReference
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.expression import (
    AliasedExpression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReferenceCall,
)
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery
from kelvo_duckdb.query import QueryColumnReference


_COLUMN_BINDINGS = ("PropertyReference", "UnionColumnReference", "QueryColumnReference")


def _name(node):
    return type(node).__name__


def _same_value(a, b):
    """Structural sameness of the two sides of a rewritten equality."""
    if isinstance(a, PropertyReference) and isinstance(b, PropertyReference):
        return a.concept_ref is b.concept_ref and a.name == b.name
    if _name(a) == "UnionColumnReference" and _name(b) == "UnionColumnReference":
        return a.union_query is b.union_query and a.idx == b.idx
    if _name(a) == "QueryColumnReference" and _name(b) == "QueryColumnReference":
        return a.query is b.query and a.idx == b.idx
    # Literals and other nodes: same type and same text. 5 and "5" differ.
    return type(a) is type(b) and str(a) == str(b)


def unify_primitives(q):
    """Substitute the bound primitive variables of ``q`` in place."""
    if isinstance(q, UnionQuery):
        for member in q.queries:
            unify_primitives(member)
        return

    unions = {}

    def find_unions(node):
        if node is None:
            return
        name = _name(node)
        if name in ("UnionQuery", "Query"):
            unions[id(node)] = node
        elif name == "UnionColumnReference":
            unions[id(node.union_query)] = node.union_query
        elif name == "QueryColumnReference":
            unions[id(node.query)] = node.query
        elif name == "_CaseChain":
            for arm in node.arms:
                find_unions(arm)
        elif "left" in getattr(node, "__dict__", {}):
            find_unions(node.left)
            find_unions(node.right)
        elif name == "NegatedExpression":
            find_unions(node.expr)

    for f in q.filters:
        find_unions(f)
    for nested in unions.values():
        unify_primitives(nested)

    prim_map = {}
    prim_all_mappings = {}

    def record(a, b):
        a_prim = _name(a) == "PrimitiveReference"
        b_prim = _name(b) == "PrimitiveReference"
        if a_prim and not b_prim:
            var, binding = a, b
        elif b_prim and not a_prim:
            var, binding = b, a
        else:
            return
        prim_all_mappings.setdefault(var.var_name, []).append(binding)
        if var.var_name not in prim_map or _name(binding) in _COLUMN_BINDINGS:
            prim_map[var.var_name] = binding

    def scan_for_mappings(node):
        if node is None:
            return
        name = _name(node)
        if name == "PropertyReferenceCall":
            if not getattr(node.prop_ref.prop_obj, "is_concept_to_concept", False):
                record(node.prop_ref, node.target)
        elif isinstance(node, Expression):
            if node.op in ("=", "=="):
                record(node.left, node.right)
            else:
                scan_for_mappings(node.left)
                scan_for_mappings(node.right)
        elif name == "_CaseChain":
            for arm in node.arms:
                scan_for_mappings(arm)

    for f in q.filters:
        scan_for_mappings(f)
    if not prim_map:
        return

    def clone_node(node):
        if node is None:
            return None
        name = _name(node)
        if name == "PrimitiveReference":
            return PrimitiveReference(node.type_obj, node.var_name)
        if name == "PropertyReference":
            src = node.__dict__
            return PropertyReference(src["concept_ref"], src["name"], src["prop_obj"])
        if name == "PropertyReferenceCall":
            return PropertyReferenceCall(clone_node(node.prop_ref), clone_node(node.target))
        if name == "UnionColumnReference":
            return UnionColumnReference(node.union_query, node.idx)
        if name == "QueryColumnReference":
            return QueryColumnReference(node.query, node.idx)
        if name == "Expression":
            left = clone_node(node.left)
            return Expression(left, node.op, clone_node(node.right))
        if name == "AggregateExpression":
            copy = AggregateExpression(node.func, clone_node(node.arg))
            copy._filters = [clone_node(x) for x in (getattr(node, "_filters", None) or [])]
            copy._per = [clone_node(x) for x in (getattr(node, "_per", None) or [])]
            # A missing _over means "absent", never "empty".
            if "_over" in node.__dict__:
                copy._over = [clone_node(x) for x in (node._over or [])]
            if "_sep" in node.__dict__:
                copy._sep = node._sep
            return copy
        if name == "NegatedExpression":
            return NegatedExpression(
                clone_node(node.expr), strict_sql=node.__dict__.get("strict_sql", False)
            )
        if name == "PresenceExpression":
            return PresenceExpression(clone_node(node.expr))
        if name == "AliasedExpression":
            return AliasedExpression(clone_node(node.expr), node.alias_name)
        if name == "FunctionCallExpression":
            args = [
                [clone_node(i) for i in a] if isinstance(a, list) else clone_node(a)
                for a in node.args
            ]
            return FunctionCallExpression(node.func_name, args)
        return node

    def replace_node(node):
        if node is None:
            return None
        name = _name(node)
        if name == "PrimitiveReference":
            if node.var_name in prim_map:
                return clone_node(prim_map[node.var_name])
            return node
        if name == "PropertyReferenceCall":
            node.target = replace_node(node.target)
            node.prop_ref = replace_node(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = replace_node(node.left)
            node.right = replace_node(node.right)
        elif name == "AggregateExpression":
            node.arg = replace_node(node.arg)
            node._filters = [replace_node(f) for f in (node._filters or [])]
            node._per = [replace_node(p) for p in (node._per or [])]
        elif name in ("NegatedExpression", "PresenceExpression", "AliasedExpression"):
            node.expr = replace_node(node.expr)
        elif name == "FunctionCallExpression":
            node.args = [
                [replace_node(i) for i in a] if isinstance(a, list) else replace_node(a)
                for a in node.args
            ]
        elif name == "_CaseChain":
            node.arms = [replace_node(arm) for arm in node.arms]
        return node

    def binds_mapped_variable(node):
        # An equality with a mapped primitive variable on one side: the only
        # kind the substitution can turn into a self-equality.
        if not (isinstance(node, Expression) and node.op in ("=", "==")):
            return False
        return any(
            _name(side) == "PrimitiveReference" and side.var_name in prim_map
            for side in (node.left, node.right)
        )

    q.projections = [replace_node(p) for p in q.projections]
    grouping = getattr(q, "grouping", None)
    if grouping:
        q.grouping = [replace_node(g) for g in grouping]


    new_filters = []
    for f in q.filters:
        substituted = binds_mapped_variable(f)
        var_names = []
        if substituted:
            var_names = [side.var_name for side in (f.left, f.right) if _name(side) == "PrimitiveReference"]
        rewritten = replace_node(f)
        if substituted and _same_value(rewritten.left, rewritten.right):
            # The binding still states that the bound value exists: "p.age == x"
            # keeps only the people that have an age. (Further bindings of the
            # variable add join equalities, which already require it.)
            single = all(len(prim_all_mappings.get(name, ())) < 2 for name in var_names)
            if single and isinstance(rewritten.left, (PropertyReference, Expression)):
                new_filters.append(PresenceExpression(rewritten.left))
            continue
        new_filters.append(rewritten)

    for var_name, bindings in prim_all_mappings.items():
        if len(bindings) < 2:
            continue
        canonical = prim_map[var_name]
        for binding in bindings:
            if binding is canonical or str(binding) == str(canonical):
                continue
            if (
                _name(binding) == "PropertyReference"
                and _name(canonical) == "PropertyReference"
                and binding.concept_ref is canonical.concept_ref
                and binding.name == canonical.name
            ):
                continue
            left = clone_node(binding)
            new_filters.append(Expression(left, "=", clone_node(canonical)))

    q.filters = new_filters
