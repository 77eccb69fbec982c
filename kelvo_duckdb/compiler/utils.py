"""Shared helpers of the compiler: aliases, key columns, node tests, canonical strings,
definition binding, variable extraction and projection column names."""

from kelvo_duckdb.composite_key import composite_key_column
from kelvo_duckdb.model_state import concepts_by_name

_MISSING = object()


def _lookup(obj, name):
    """``obj.name`` when the instance or its class holds the field; never runs ``__getattr__``."""
    d = getattr(obj, "__dict__", None)
    if isinstance(d, dict) and name in d:
        return d[name]
    for klass in type(obj).__mro__:
        if name in klass.__dict__:
            try:
                return getattr(obj, name)
            except AttributeError:
                return _MISSING
    return _MISSING


def _opt(obj, name, default=None):
    value = _lookup(obj, name)
    return default if value is _MISSING else value


def _class_names(obj):
    return {k.__name__ for k in type(obj).__mro__}


def _concept_classes():
    # recursion inside the language core
    from kelvo_duckdb.concept import Concept
    # recursion inside the language core
    from kelvo_duckdb.concept_helpers import ConceptReference

    return Concept, ConceptReference


def graph_node_sets(rel):
    """The concepts and concept references a graph algorithm relation's parameters name (node sets).

    The graph's node handle stands for the graph's node concept. Any other relation names none.
    """
    if type(rel).__name__ != "GraphAlgorithmRelationship":
        return []
    Concept, ConceptReference = _concept_classes()
    found = []
    for value in (_opt(rel, "kwargs") or {}).values():
        if type(value).__name__ == "GraphNodeProxy":
            value = object.__getattribute__(value, "graph")._node_concept
        if isinstance(value, (Concept, ConceptReference)):
            found.append(value)
    return found


def get_alias(var):
    """The name under which a statement refers to a variable (never quoted)."""
    _, ConceptReference = _concept_classes()
    if isinstance(var, ConceptReference):
        return var.alias
    name = type(var).__name__
    if name == "PrimitiveReference":
        return var.var_name
    if name == "DataFrameWrapper":
        return var._wrapper_name
    if hasattr(var, "table_name"):
        return var.table_name
    return str(var)


class AliasWrapper:
    """A physical table name paired with the alias a statement gives it."""

    def __init__(self, table_name, alias):
        self.table_name = table_name
        self.alias = alias

    def __repr__(self):
        return str(self.table_name) + " AS " + str(self.alias)

    __str__ = __repr__

    def __eq__(self, other):
        if not isinstance(other, AliasWrapper):
            return False
        return self.table_name == other.table_name and self.alias == other.alias

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((self.table_name, self.alias))


def get_table_name_with_alias(var):
    """The text that declares ``var`` as a source of a FROM list (nothing quoted)."""
    _, ConceptReference = _concept_classes()
    if isinstance(var, ConceptReference):
        return str(var.concept.table_name) + " AS " + str(var.alias)
    if isinstance(var, AliasWrapper):
        return str(var.table_name) + " AS " + str(var.alias)
    if type(var).__name__ == "DataFrameWrapper":
        return var._wrapper_name
    return var.table_name


def get_pk_column(var):
    """The key column of the concept that ``var`` stands for."""
    # recursion inside the language core
    from kelvo_duckdb.expression import PropertyReference

    Concept, ConceptReference = _concept_classes()
    if isinstance(var, PropertyReference):
        scope = var.concept_ref
        target_name = _opt(var.prop_obj, "target_concept_name")
        if target_name:
            model = _opt(scope, "model")
            if model is None and scope is not None:
                model = _opt(_opt(scope, "concept"), "model")
            if model is None:
                raise ValueError(
                    "get_pk_column: the reference to property '" + str(var._name)
                    + "' has no model through which its target concept '" + str(target_name)
                    + "' can be found; reach the property through a concept or concept reference."
                )
            concept = concepts_by_name(model).get(target_name)
            if concept is None:
                raise ValueError(
                    "get_pk_column: the target concept '" + str(target_name) + "' of property '"
                    + str(var._name) + "' is not declared in the model; declare it first."
                )
        else:
            if scope is None:
                raise ValueError(
                    "get_pk_column: the reference to property '" + str(var._name)
                    + "' has no concept or concept reference to take a key column from."
                )
            concept = scope.concept if isinstance(scope, ConceptReference) else scope
    elif isinstance(var, ConceptReference):
        concept = var.concept
    else:
        concept = var

    scheme = concept.get_identity_scheme()
    keys = list(scheme)
    if not keys:
        return "id"
    if len(keys) > 1:
        return composite_key_column(keys)
    first = keys[0]
    properties = _opt(concept, "properties")
    if properties is not None:
        prop = properties.get(first)
        column = _opt(prop, "column_name") if prop is not None else None
        if column is not None:
            return column
    return first


# The package's one list of the calls that read many rows at once, by the class of their node: the totals of a
# group's rows (every aggregate function, ``count`` to ``any_value``, is an ``AggregateExpression``) and the
# rankings, row limits and windows over a partition's, each with the fields that hold its operands. Whatever
# asks whether a node is a total or a window reads it (the stratification of rules, the shapes of heads, the
# rewrites of sort keys): a kind added here is one to all of them. Kept here, below the std modules that
# build these nodes, which this module must not import.
TOTAL_AND_WINDOW_OPERANDS = {
    "AggregateExpression": ("arg", "_filters", "_per"),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "CumsumExpression": ("arg", "sort_keys", "grouping"),
    "CumulativeExpression": ("arg", "sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "LagLeadExpression": ("arg", "sort_keys", "grouping"),
    "ValueWindowExpression": ("arg", "sort_keys", "grouping"),
}
_AGGREGATE_OR_WINDOW_CLASS_NAMES = frozenset(TOTAL_AND_WINDOW_OPERANDS)
# Those of them that order rows by sort keys, and those that take partition keys.
SORTED_WINDOW_CLASS_NAMES = tuple(c for c, fields in TOTAL_AND_WINDOW_OPERANDS.items() if "sort_keys" in fields)
PARTITIONED_WINDOW_CLASS_NAMES = tuple(c for c, fields in TOTAL_AND_WINDOW_OPERANDS.items() if "grouping" in fields)


def is_aggregate_or_window_shaped(node):
    """True for an aggregate or a window, ranking or row-limit node (subclasses included)."""
    while True:
        names = _class_names(node)
        if "AggregateExpression" in names and not _opt(node, "func"):
            node = _opt(node, "arg")
            continue
        return bool(names & _AGGREGATE_OR_WINDOW_CLASS_NAMES)


def is_constant_val(node):
    """True for a plain int, float, str or bool (subclasses included)."""
    return isinstance(node, (int, float, str, bool))


def get_canonical_str(node):
    """A normalised text of an expression tree, usable as a key."""
    # recursion inside the language core
    from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
    from kelvo_duckdb.types import PrimitiveReference

    Concept, ConceptReference = _concept_classes()
    if isinstance(node, PropertyReference):
        return get_alias(node.concept_ref) + "." + str(node._name)
    if isinstance(node, (ConceptReference, Concept)):
        return get_alias(node)
    if isinstance(node, Expression):
        return (
            "(" + get_canonical_str(node.left) + " " + str(node.op) + " "
            + get_canonical_str(node.right) + ")"
        )
    if isinstance(node, PropertyReferenceCall):
        targets = node.target if isinstance(node.target, tuple) else (node.target,)
        return get_canonical_str(node.prop_ref) + "(" + ", ".join(get_canonical_str(t) for t in targets) + ")"
    if type(node).__name__ == "RelationshipCall":
        return node.call_text()
    if isinstance(node, PrimitiveReference):
        # Its type and name, told apart from a text constant and a concept variable of that name.
        return format(node)
    if is_constant_val(node):
        return repr(node)
    return str(node)


# Child fields through which a definition is re-scoped, by node class name.
_BIND_FIELDS = {
    "AliasedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "NegatedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "AggregateExpression": ("arg", "_per", "_filters", "_over"),
    "PropertyReferenceCall": ("prop_ref", "target"),
    "RelationshipCall": ("args",),
    "_CaseChain": ("arms",),
    "SortKey": ("expr",),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "CumsumExpression": ("arg", "sort_keys", "grouping"),
    "CumulativeExpression": ("arg", "sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "LagLeadExpression": ("arg", "sort_keys", "grouping"),
    "ValueWindowExpression": ("arg", "sort_keys", "grouping"),
}


def _bind_value(value, concept_ref, nested):
    """``value`` re-scoped; lists and tuples element by element (``nested`` levels deep)."""
    if isinstance(value, (list, tuple)) and nested > 0:
        items = [_bind_value(v, concept_ref, nested - 1) for v in value]
        if all(a is b for a, b in zip(items, value)):
            return value
        return type(value)(items) if isinstance(value, tuple) else items
    return bind_definition(value, concept_ref)


def bind_definition(expr, concept_ref):
    """Re-scope a computed property's definition to the query variable ``concept_ref``.

    Every property reference whose scope stands for the same concept as
    ``concept_ref`` is re-scoped to it, in whatever node kind it stands. The
    input tree is never changed: nodes are rebuilt along the changed paths and
    everything else is shared.
    """
    # recursion inside the language core
    from kelvo_duckdb.expression import Expression, PropertyReference

    if isinstance(expr, PropertyReference):
        scope = expr.concept_ref
        bound = bind_definition(scope, concept_ref)
        if bound is not scope:
            return PropertyReference(bound, expr._name, expr.prop_obj)
        query_concept = _opt(concept_ref, "concept", concept_ref)
        def_concept = _opt(scope, "concept", scope)
        if query_concept is def_concept:
            return PropertyReference(concept_ref, expr._name, expr.prop_obj)
        return expr
    if isinstance(expr, Expression):
        return Expression(
            bind_definition(expr.left, concept_ref), expr.op, bind_definition(expr.right, concept_ref)
        )
    fields = None
    for klass in type(expr).__mro__:
        fields = _BIND_FIELDS.get(klass.__name__)
        if fields is not None:
            break
    if fields is None:
        return expr
    own = getattr(expr, "__dict__", None)
    if not isinstance(own, dict):
        return expr
    changed = {}
    for field in fields:
        if field not in own:
            continue
        value = own[field]
        # Function arguments may be lists of values; one level of them is opened.
        nested = 2 if field == "args" else 1
        bound = _bind_value(value, concept_ref, nested)
        if bound is not value:
            changed[field] = bound
    if not changed:
        return expr
    copy = type(expr).__new__(type(expr))
    copy.__dict__.update(own)
    copy.__dict__.update(changed)
    return copy


def _projection_column_lists(projections):
    """The result column names of each projection, one list per projection."""
    # recursion inside the language core
    from kelvo_duckdb.expression import AliasedExpression, PropertyReference

    Concept, ConceptReference = _concept_classes()

    def concept_columns(p):
        concept = p.concept if isinstance(p, ConceptReference) else p
        columns = []
        seen = set()
        for prop in concept.properties.values():
            # One property may be registered under several names (its reading
            # and its attribute); it is still one column.
            if id(prop) in seen:
                continue
            seen.add(id(prop))
            if not _opt(prop, "is_concept_to_concept", False):
                columns.append(prop.column_name)
        return columns

    projections = list(projections)
    names = []
    for p in projections:
        if isinstance(p, (Concept, ConceptReference)):
            names.extend(concept_columns(p))
        elif isinstance(p, AliasedExpression):
            names.append(p.alias_name)
        elif isinstance(p, PropertyReference):
            names.append(p._name)
    counts = {}
    for n in names:
        counts[n] = counts.get(n, 0) + 1
    columns = []
    for p in projections:
        if isinstance(p, (Concept, ConceptReference)):
            columns.append(concept_columns(p))
        elif isinstance(p, AliasedExpression):
            columns.append([p.alias_name])
        elif isinstance(p, PropertyReference):
            if counts.get(p._name, 0) > 1:
                columns.append([get_alias(p.concept_ref) + "_" + str(p._name)])
            else:
                columns.append([p._name])
        else:
            columns.append(["val"])
    return columns


def get_projection_columns(query):
    """The result column names of ``query``, in projection order."""
    return [name for names in _projection_column_lists(query.projections) for name in names]


def name_computed_projections(projections):
    """``projections`` with each bare computed property aliased to its result column name.

    A computed property's reference compiles to its definition, an expression
    with no name of its own; the alias keeps the column named as the property.
    """
    # recursion inside the language core
    from kelvo_duckdb.expression import AliasedExpression, PropertyReference

    projections = list(projections)
    if not any(
        isinstance(p, PropertyReference) and _opt(p.prop_obj, "definition") is not None for p in projections
    ):
        return projections
    named = []
    for p, names in zip(projections, _projection_column_lists(projections)):
        if isinstance(p, PropertyReference) and _opt(p.prop_obj, "definition") is not None:
            p = AliasedExpression(p, names[0])
        named.append(p)
    return named


def _sort_key_exprs(node):
    for key in _opt(node, "sort_keys") or []:
        yield _opt(key, "expr", key)


def primitive_names(node, names, seen=None, *, aggregates=False, skip=None):
    """Add to ``names`` the names of the value variables (``Integer.ref()`` and the like) inside ``node``.

    ``aggregates``: read an aggregate's filters and keys too, not only its argument. ``skip``: a node left
    out, with everything below it."""
    if seen is None:
        seen = set()
    if node is None or node is skip or id(node) in seen:
        return
    seen.add(id(node))
    if type(node).__name__ == "PrimitiveReference":
        names.add(node.var_name)
        return
    if isinstance(node, (tuple, list)):
        for item in node:
            primitive_names(item, names, seen, aggregates=aggregates, skip=skip)
        return
    fields = getattr(node, "__dict__", None) or {}
    if type(node).__name__ == "PropertyReference":
        return
    for key in ("left", "right", "expr", "arg", "target", "prop_ref") + (("_filters", "_per") if aggregates else ()):
        if key in fields:
            primitive_names(fields[key], names, seen, aggregates=aggregates, skip=skip)
    for key in ("exprs", "args"):
        if key in fields and isinstance(fields[key], (list, tuple)):
            primitive_names(list(fields[key]), names, seen, aggregates=aggregates, skip=skip)


def extract_variables(expr, vars_set, skip=None):
    """Add to ``vars_set`` every query variable that ``expr`` mentions, in walk order; ``skip``: a test of a
    node whose mentions are left out (the node and everything below it)."""
    # recursion inside the language core
    from kelvo_duckdb.expression import (
        AliasedExpression,
        DistinctExpression,
        Expression,
        FunctionCallExpression,
        NegatedExpression,
        PresenceExpression,
        PropertyReference,
        PropertyReferenceCall,
        RelationshipCall,
    )
    # recursion inside the language core
    from kelvo_duckdb.concept_helpers import EntityCreation

    Concept, ConceptReference = _concept_classes()
    visited = set()
    # Bound definitions are built during the walk; holding them keeps their
    # identities from being reused while the walk runs.
    keep_alive = []

    def _impl(e):
        if e is None:
            return
        if id(e) in visited:
            return
        visited.add(id(e))
        if skip is not None and skip(e):
            return
        rel_path = _opt(e, "relationship_path")
        if rel_path is not None:
            _impl(rel_path)
        if isinstance(e, (Concept, ConceptReference)):
            vars_set.add(e)
            return
        if isinstance(e, PropertyReference):
            definition = _opt(e.prop_obj, "definition")
            if definition is not None:
                bound = bind_definition(definition, e.concept_ref)
                keep_alive.append(bound)
                _impl(bound)
            else:
                _impl(e.concept_ref)
            return
        name = type(e).__name__
        if name == "DataColumnReference":
            vars_set.add(e.wrapper)
            return
        if isinstance(e, Expression):
            _impl(e.left)
            _impl(e.right)
            return
        if isinstance(e, PropertyReferenceCall):
            if isinstance(e.prop_ref, PropertyReference):
                _impl(e.prop_ref.concept_ref)
            target = e.target
            if isinstance(target, tuple):
                for t in target:
                    _impl(t)
            else:
                _impl(target)
            return
        if isinstance(e, RelationshipCall):
            for a in e.args:
                _impl(a)
            for value in graph_node_sets(e.rel):
                _impl(value)
            return
        if isinstance(e, (AliasedExpression, PresenceExpression, NegatedExpression)):
            _impl(e.expr)
            return
        if isinstance(e, DistinctExpression):
            for x in e.exprs:
                _impl(x)
            return
        if isinstance(e, FunctionCallExpression):
            for a in e.args:
                if isinstance(a, list):
                    for x in a:
                        _impl(x)
                else:
                    _impl(a)
            return
        if isinstance(e, EntityCreation):
            for value in e._properties.values():
                _impl(value)
            return
        if name == "UnionColumnReference":
            union = e.union_query
            registered = concepts_by_name(union.queries[0].model).get(union.alias)
            vars_set.add(registered if registered is not None else union)
            return
        if name in ("PathTraversalNodeIndex", "PathTraversalNodeAt", "PathRelationshipFieldsIndex",
                    "PathRelationshipFieldsFieldIndex", "PathRelationshipFieldsField"):
            _impl(e.traversal)  # a column of the walk's rows: the walk is a source
            return
        if name == "_CaseChain":
            for arm in e.arms:
                _impl(arm)
            return
        if name == "AggregateExpression":
            _impl(e.arg)
            for g in _opt(e, "_per") or []:
                _impl(g)
            for f in _opt(e, "_filters") or []:
                _impl(f)
            return
        if name in ("RankExpression", "TopExpression"):
            for k in _sort_key_exprs(e):
                _impl(k)
            for g in _opt(e, "grouping") or []:
                _impl(g)
            return
        if name in (
            "CumsumExpression",
            "CumulativeExpression",
            "WindowAggExpression",
            "LagLeadExpression",
            "ValueWindowExpression",
        ):
            _impl(_opt(e, "arg"))
            for k in _sort_key_exprs(e):
                _impl(k)
            for g in _opt(e, "grouping") or []:
                _impl(g)
            return

    _impl(expr)
