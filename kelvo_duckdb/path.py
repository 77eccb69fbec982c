"""Path traversals, regular path results and their accessors.

A traversal is a query variable over a stub concept: a concept with no table
whose rows the extension computes inside each compiled statement, under the
variable's alias. Variable names come from a small reused index space per
kind (``path_var_q0``, ``rpq_var_q0``, ...), so rebuilding a query reuses its
stubs instead of growing the model's registry.
"""

from __future__ import annotations

from kelvo_duckdb.concept_helpers import CallableDict, CallableString, ConceptReference
from kelvo_duckdb.expression import BaseExpression, PropertyReference
from kelvo_duckdb.rpq import Label, Repeat
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.types import String
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name, kept_of


__all__ = [
    "RepeatPattern",
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodes",
    "PathTraversalNodeIndex",
    "PathTraversalNodeAt",
    "PathNodeConceptReference",
    "PathRelationshipFields",
    "PathRelationshipFieldsIndex",
    "PathRelationshipFieldsFieldIndex",
    "PathRelationshipFieldsField",
    "RpqEdgesAccessor",
    "RpqPathResult",
]

_PATH_STUB_PROPS = (
    ("path_id", "path_id"),
    ("step", "step"),
    ("length", "length"),
    ("fidx", "fidx"),
    ("field_1", "field_1"),
)

_RPQ_STUB_PROPS = (
    ("path_id", "path_id"),
    ("length", "length"),
    ("src", "src"),
    ("dst", "dst"),
    ("nodes", "nodes"),
    ("labels", "labels"),
    ("group", "group_num"),
    ("rank", "rank_num"),
)


# ---------------------------------------------------------------------------
# Traversal variables and stub concepts


def _traversal_stub(model, var_name, prop_specs):
    """The stub concept of ``var_name`` with this layout, made on first use; None when the name is taken."""
    name = var_name + "_tbl"
    existing = concepts_by_name(model).get(name)
    if existing is not None:
        return existing if getattr(existing, "_traversal_stub_props", None) == prop_specs else None
    stub = Concept(model, name, sync=False)
    stub.identify_by = CallableDict(stub, {"path_id": String})
    for prop_name, column in prop_specs:
        stub.properties[prop_name] = Property(
            model, "{Concept:" + name + "} has " + prop_name, column_name=column, short_name=prop_name, sync=False
        )
    stub._traversal_stub_props = prop_specs
    return stub


def _claim_traversal_var(model, prefix, prop_specs):
    """(variable name, stub) of the first free name of the prefix, from the model's counter upward."""
    generation = kept_of(model).traversal_var_gen
    if generation is None:
        generation = {}
        kept_of(model).traversal_var_gen = generation
    index = generation.get(prefix, 0)
    while True:
        name = prefix + "_q" + str(index)
        stub = _traversal_stub(model, name, prop_specs)
        index += 1
        if stub is not None:
            generation[prefix] = index
            return name, stub


# ---------------------------------------------------------------------------
# Path patterns and traversals


class RepeatPattern(Repeat):
    """One relationship repeated between two bounds (both inclusive)."""

    def __init__(self, relation, min_hops, max_hops):
        Repeat.__init__(self, Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self):
        return repr(self.relation) + ".repeat(" + str(self.min_hops) + ", " + str(self.max_hops) + ")"


def _check_hops(min_hops, max_hops):
    for name, value in (("min_hops", min_hops), ("max_hops", max_hops)):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(
                "model.path(...): " + name + " must be a whole number, got " + type(value).__name__
                + " " + repr(value) + "; write e.g. Item.connected_to.repeat(1, 4)"
            )
    if min_hops < 0:
        raise ValueError("model.path(...): min_hops must be 0 or more, got " + str(min_hops))
    if max_hops < min_hops:
        raise ValueError(
            "model.path(...): max_hops (" + str(max_hops) + ") must not be below min_hops (" + str(min_hops) + ")"
        )


class PathPattern:
    """What ``model.path(...)`` returns: a repeated relationship, optionally between two endpoints."""

    def __init__(self, model, args):
        if len(args) not in (1, 3):
            raise TypeError(
                "model.path(...) takes (pattern) or (start, pattern, end), got " + str(len(args))
                + " argument(s); write model.path(u, Item.connected_to.repeat(1, 4), b)"
            )
        pattern = args[0] if len(args) == 1 else args[1]
        if not isinstance(pattern, RepeatPattern):
            raise TypeError(
                "model.path(...) needs a repeated relationship such as Item.connected_to.repeat(1, 4), got "
                + type(pattern).__name__ + "; for patterns over several relationships use model.rpq(...)"
            )
        _check_hops(pattern.min_hops, pattern.max_hops)
        if len(args) == 3:
            for role, end in (("start", args[0]), ("end", args[2])):
                if not isinstance(end, (Concept, ConceptReference)) or isinstance(end, (PathTraversal, RpqPathResult)):
                    raise TypeError(
                        "model.path(start, pattern, end): the " + role + " must be a concept or a concept "
                        "reference such as Item.ref(), got " + type(end).__name__
                    )
        self.model = model
        self.args = args
        self._where_filters = []

    def where(self, *filters):
        """Pattern filters are not applied to the walk; put them in the query's where() instead."""
        raise NotImplementedError(
            "PathPattern.where(...) is not supported: the walk's rows are restricted only by the query's own "
            "filters. Write model.where(<filters>).select(...) over the traversal from all_paths() instead."
        )

    def all_paths(self) -> PathTraversal:
        return PathTraversal(self)


class PathTraversal(ConceptReference):
    """A path traversal variable: one row per node position of each walk."""

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS

    def __init__(self, pattern):
        self.pattern = pattern
        self.model = pattern.model
        name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = name
        ConceptReference.__init__(self, stub, name + "_tbl")
        self.nodes = PathTraversalNodes(self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        self.relationship_fields = PathRelationshipFields(self)
        # Each end made a reference of its own knows the walks between it and the other end: a query that
        # reads both ends and relates them by nothing else ranges over the pairs a walk joins.
        args = pattern.args
        if len(args) == 3 and args[0] is not args[2] and all(type(end) is ConceptReference for end in args[::2]):
            for end in args[::2]:
                end.__dict__.setdefault("_walks", []).append(self)

    @classmethod
    def ref(cls, *args, **kwargs):
        raise AttributeError(
            "PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() already "
            "RETURNS the traversal variable, and the endpoints are bound by passing references into model.path() "
            "rather than by p.nodes(0, x):\n"
            "    u, b = Item.lookup(), Item.lookup()\n"
            "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()\n"
            "    model.select(u.id, b.id, p.path_id, p.length)\n"
            "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets its "
            "own variable name, so they never alias. Note that a projection over a path yields one row per NODE, "
            "so counting walks means counting DISTINCT p.path_id."
        )

    def __getattr__(self, name):
        if name in ("nodes", "length", "relationship_fields", "pattern", "model", "_var_name"):
            raise AttributeError(name)
        return ConceptReference.__getattr__(self, name)

    def __repr__(self):
        return str.__str__(self.alias) + ".path_id"

    def _rebind_traversal_var(self, var_name):
        if var_name == self.__dict__.get("_var_name"):
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + "_tbl", self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        refs = self.__dict__.get("_node_concept_refs")
        if refs:
            for ref in refs.values():
                ref.alias = CallableString(var_name + "_node", ref)


# ---------------------------------------------------------------------------
# Accessors


class PathTraversalNodes(BaseExpression):
    """``p.nodes``: ``["index"]`` is the node's position, ``(i)`` the node's key."""

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key) -> PathTraversalNodeIndex:
        if isinstance(key, str) and key == "index":
            return PathTraversalNodeIndex(self.traversal)
        raise KeyError(key)

    def __call__(self, idx) -> PathTraversalNodeAt:
        return PathTraversalNodeAt(self.traversal, idx)

    __hash__ = object.__hash__
    __repr__ = object.__repr__


class _Column(BaseExpression):
    _suffix = ""

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return str.__str__(self.traversal.alias) + self._suffix

    __hash__ = object.__hash__


class PathTraversalNodeIndex(_Column):
    _suffix = ".step"


class PathTraversalNodeAt(_Column):
    """``p.nodes(i)``: the key of the node at step ``i`` (0 is the start node).

    Reading it keeps the walk's rows at step ``i``: every other column of the
    walk in the same query is read at that step too.
    """

    _suffix = ".node_id"

    def __init__(self, traversal, idx):
        import numbers

        if isinstance(idx, bool) or not isinstance(idx, numbers.Integral):
            raise TypeError(
                "p.nodes(idx) takes the step of the node as a whole number (0 is the start node), got "
                + type(idx).__name__ + " " + repr(idx) + "; for the position of each node write "
                "p.nodes[\"index\"], for the node at every position cast a concept on p.nodes, e.g. Item(p.nodes)")
        if idx < 0:
            raise ValueError(
                "p.nodes(idx) takes a step of 0 or more (0 is the start node), got " + repr(idx)
                + "; for the last node bind the end of the path in model.path(start, pattern, end)")
        self.traversal = traversal
        self.idx = int(idx)

    def __repr__(self):
        return str.__str__(self.traversal.alias) + self._suffix + "(" + str(self.idx) + ")"


class PathRelationshipFieldsIndex(_Column):
    _suffix = ".step"


class PathRelationshipFieldsFieldIndex(_Column):
    _suffix = ".fidx"


class PathRelationshipFieldsField(_Column):
    _suffix = ".field_1"


class PathRelationshipFields(BaseExpression):
    """``p.relationship_fields``: ``["index"]``, ``["field_index"]`` and ``["field"]`` of each position."""

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        if isinstance(key, str):
            if key == "index":
                return PathRelationshipFieldsIndex(self.traversal)
            if key == "field_index":
                return PathRelationshipFieldsFieldIndex(self.traversal)
            if key == "field":
                return PathRelationshipFieldsField(self.traversal)
        raise KeyError(key)

    __hash__ = object.__hash__
    __repr__ = object.__repr__


class PathNodeConceptReference(ConceptReference):
    """A variable of a concept bound to the nodes of a walk (``SKU(p.nodes)``)."""

    def __init__(self, concept, traversal):
        ConceptReference.__init__(self, concept, traversal._var_name + "_node")
        self.traversal = traversal

    def __repr__(self):
        return self.traversal._var_name + "_node"


def node_concept_reference(concept, arg):
    """``Concept(p.nodes)``: the concept's variable over the walk's nodes, one per traversal; None for other arguments."""
    if not isinstance(arg, PathTraversalNodes):
        return None
    traversal = arg.traversal
    if not hasattr(traversal, "_node_concept_refs"):
        traversal._node_concept_refs = {}
    if concept._concept_name not in traversal._node_concept_refs:
        traversal._node_concept_refs[concept._concept_name] = PathNodeConceptReference(concept, traversal)
    return traversal._node_concept_refs[concept._concept_name]


class RpqEdgesAccessor(BaseExpression):
    """``result.edges["label"]``: the label of each hop."""

    def __init__(self, result):
        self.result = result

    def __getitem__(self, key):
        if isinstance(key, str) and key == "label":
            return getattr(self.result, "labels")
        raise KeyError(key)

    __hash__ = object.__hash__
    __repr__ = object.__repr__


# ---------------------------------------------------------------------------
# Regular path results


class RpqPathResult(ConceptReference):
    """The paths of a regular path query, as a query variable."""

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query):
        self.query = query
        self.model = query.model
        name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = name
        ConceptReference.__init__(self, stub, name + "_tbl")
        self.edges = RpqEdgesAccessor(self)

    def __getattr__(self, name):
        if name in ("edges", "query", "model", "_var_name"):
            raise AttributeError(name)
        return ConceptReference.__getattr__(self, name)

    def __repr__(self):
        return str.__str__(self.alias) + ".path_id"

    def _rebind_traversal_var(self, var_name):
        if var_name == self.__dict__.get("_var_name"):
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + "_tbl", self)
