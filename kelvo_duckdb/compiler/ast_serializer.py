"""Node serializer: expression nodes to the syntax-tree text that sovra compiles.

A node of the text is ``[code,name,value[,]children...]``; name and value are
percent-encoded (``escape``) and an absent child is the empty text. Every
expression, reference, literal, aggregate, window, relationship call, path
traversal and regular-path marker is written here by ``serialize_node``, an
ordered chain of class tests. Collaborators (the node classes, the compiler
helpers, the query serializer) are looked up when a branch runs, so loading this
module loads nothing else of the package.
"""

import contextvars
import datetime as _dt
import re
import urllib.parse
from decimal import Decimal

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.compiler.utils import _MISSING, _lookup, _opt
from kelvo_duckdb.sql_text import sql_string_literal
from kelvo_duckdb.compiler.utils import get_alias, get_pk_column
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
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
    direct_property_call,
)
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.compiler.utils import bind_definition
from kelvo_duckdb.compiler.ast_serializer_graph import _serialize_graph_algorithm
from kelvo_duckdb.compiler.own_value_negations import member_equality
from kelvo_duckdb.model_state import concepts_by_name

# Identities of the aggregates that the query being assembled marks as scalar.
# Held per thread (a context variable): the query serializer installs its set for
# one query's assembly and puts the previous value back afterwards.
_CURRENT_SCALAR_AGG_IDS = contextvars.ContextVar("_CURRENT_SCALAR_AGG_IDS", default=frozenset())
_CURRENT_OPTIONAL_WEIGHTED = contextvars.ContextVar("_CURRENT_OPTIONAL_WEIGHTED", default=frozenset())
# Identities of the optional calls written without their mark: an aggregate's own, whose free end the sources
# write optional, so the end's join holds the bridge.
_CURRENT_UNMARKED_CALLS = contextvars.ContextVar("_CURRENT_UNMARKED_CALLS", default=frozenset())
# Identities of the negated value equalities (their ``expr``) over a value only they name: each is written as
# the negated presence of its member ("z has no v").
_CURRENT_OWN_VALUE_NEGATIONS = contextvars.ContextVar("_CURRENT_OWN_VALUE_NEGATIONS", default=frozenset())


def _is_boolean_type(value_type):
    if value_type is None:
        return False
    type_name = _lookup(value_type, "name")
    if type_name is not _MISSING and type_name == "Boolean":
        return True
    return isinstance(value_type, str) and value_type.lower() == "boolean"


def _is_boolean_property(prop_ref):
    prop_obj = _opt(prop_ref, "prop_obj")
    if not prop_obj:
        return False
    return _is_boolean_type(_opt(prop_obj, "target_type"))


def _apply_presence_semantics(node):
    """The filter ``node`` means under presence semantics; builds new nodes, changes nothing."""
    if isinstance(node, (Concept, ConceptReference)):
        return PresenceExpression(node)
    if isinstance(node, PropertyReference):
        return node if _is_boolean_property(node) else PresenceExpression(node)
    if isinstance(node, PrimitiveReference):
        # A value variable (Float.ref()) as a filter: a value is there, as for a property; a Boolean one is its truth.
        return node if _is_boolean_type(_opt(node, "type_obj")) else PresenceExpression(node)
    if isinstance(node, Expression) and node.op in ("&", "|"):
        left = _apply_presence_semantics(node.left)
        op = node.op
        right = _apply_presence_semantics(node.right)
        return Expression(left, op, right)
    if isinstance(node, NegatedExpression):
        rebuilt = NegatedExpression(_apply_presence_semantics(node.expr), strict_sql=node.strict_sql)
        if getattr(node, "_binds_own_variables", False):
            rebuilt._binds_own_variables = True
        return rebuilt
    return node


def _get_scalar_agg_ids():
    """The scalar-aggregate set current on this thread."""
    return _CURRENT_SCALAR_AGG_IDS.get()


def _set_optional_weighted_calls(ids):
    """Install ``ids``, the weighted calls of the query being written that join as optional calls; returns the
    previous set."""
    prev = _CURRENT_OPTIONAL_WEIGHTED.get()
    _CURRENT_OPTIONAL_WEIGHTED.set(frozenset(ids))
    return prev


def _set_unmarked_optional_calls(ids):
    """Install ``ids``, the optional calls of the query being written that are written without their mark;
    returns the previous set."""
    prev = _CURRENT_UNMARKED_CALLS.get()
    _CURRENT_UNMARKED_CALLS.set(frozenset(ids))
    return prev


def _set_own_value_negations(ids):
    """Install ``ids``, the negated value equalities of the statement being written whose value only they
    name; returns the previous set."""
    prev = _CURRENT_OWN_VALUE_NEGATIONS.get()
    _CURRENT_OWN_VALUE_NEGATIONS.set(frozenset(ids))
    return prev


def _set_scalar_agg_ids(ids):
    """Install ``ids`` as this thread's scalar-aggregate set; returns the previous set."""
    prev = _CURRENT_SCALAR_AGG_IDS.get()
    _CURRENT_SCALAR_AGG_IDS.set(frozenset(ids))
    return prev


def escape(s):
    """Percent-encode one name or value field ("" for None and for the empty string)."""
    if s is None:
        return ""
    if isinstance(s, str) and s == "":
        return ""
    text = s if isinstance(s, str) else str(s)
    # RFC 3986 unreserved characters plus "/" stay; upper-case hex for the rest.
    return str(urllib.parse.quote(text, safe="/"))


_RPQ_MARKER_NAME = "__sovra_rpq__"


def _serialize_rpq_marker(node):
    """The regular-path-query marker carried by the variable node of an RpqPathResult."""
    query = node.query
    regex_str = query.pattern.to_regex_string()

    end_alias = ""
    end_concept_name = ""
    if query.end is not None:
        end_concept = query.end.concept if _has(query.end, "concept") else query.end
        end_concept_name = end_concept._concept_name
        end_alias = get_alias(query.end)

    start_concept_name = query.start_concept_name if query.start_concept_name else ""

    start_query_sql = ""
    if query.start_where is not None:
        pk_prop = getattr(query.start_concept_obj, query.start_pk_prop)
        start_query_sql = query.model.select(pk_prop).where(query.start_where).to_sql()

    start_value_nodes = "".join("[5,," + escape(str(v)) + "]" for v in query.start_values)

    spec_nodes = "".join(
        "[16," + escape(label) + "," + escape(src_name) + ",[5,," + escape(rel_name) + "]]"
        for label, src_name, rel_name in query.pattern.collect_relationship_specs()
    )

    return (
        "[16," + escape(_RPQ_MARKER_NAME) + "," + escape(regex_str)
        + ",[5,," + escape(query.selector_name) + "]"
        + "[5,," + escape(str(query.k)) + "]"
        + "[5,," + escape(query.restrictor) + "]"
        + "[16," + escape(end_alias) + "," + escape(end_concept_name) + "]"
        + "[16,," + escape(start_concept_name) + "]"
        + "[5,," + escape(start_query_sql) + "]"
        + start_value_nodes
        + spec_nodes
        + "]"
    )


_PATH_ACCESSOR_COLUMNS = {
    "PathTraversalNodeIndex": "step",
    "PathTraversalNodeAt": "node_id",
    "PathRelationshipFieldsIndex": "step",
    "PathRelationshipFieldsFieldIndex": "fidx",
    "PathRelationshipFieldsField": "field_1",
}


# --- field access that never sets off a node's own attribute hook ------------------
#
# Property references answer unknown names by resolving a chained traversal, and
# concept attribute access may declare properties; optional fields are therefore
# read only when the instance or its class really holds them.

def _has(obj, name):
    return _lookup(obj, name) is not _MISSING


def _is_named(obj, class_name):
    """Class membership by name: true when ``class_name`` is the class or one of its bases."""
    return any(k.__name__ == class_name for k in type(obj).__mro__)


# --- constants --------------------------------------------------------------------

_TIMESTAMP_TEXT = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?([+-]\d{2}:\d{2})?")
_TIME_TEXT = re.compile(r"\d{2}:\d{2}:\d{2}(\.\d+)?")
_DATE_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}")


def _refuse_constant(node, why):
    if _is_named(node, "RpqEdgesAccessor"):
        raise TypeError(
            "the edges of a regular path query result are no column: select r.edges[\"label\"] (the same as "
            "r.labels: the relationship label of each hop), or r.nodes for the nodes of the walk."
        )
    raise TypeError(
        "serialize_node cannot write the " + type(node).__name__ + " value " + repr(node)
        + " into a query: " + why + " Use a str, int, float, bool, Decimal, "
        "datetime.date, datetime.datetime or datetime.time value (or None) instead."
    )


def _temporal_constant(node):
    """Text of a date, timestamp or time that the compiler reads as a typed literal."""
    if isinstance(node, _dt.datetime):
        text = str(node)
        if not _TIMESTAMP_TEXT.fullmatch(text):
            _refuse_constant(
                node,
                "its text " + repr(text) + " is not a timestamp of the form "
                "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM].",
            )
        return text
    if isinstance(node, _dt.date):
        text = str(node)
        if not _DATE_TEXT.fullmatch(text):
            _refuse_constant(node, "its text " + repr(text) + " is not a date of the form YYYY-MM-DD.")
        return text
    # datetime.time
    if node.tzinfo is not None:
        _refuse_constant(node, "a time of day with a time zone has no literal form.")
    text = str(node)
    if not _TIME_TEXT.fullmatch(text):
        _refuse_constant(node, "its text " + repr(text) + " is not a time of the form HH:MM:SS[.ffffff].")
    return text


def _other_constant(node):
    """Text of an object that no branch of the chain took, or a refusal."""
    if isinstance(node, (_dt.date, _dt.time)):
        return "[5,," + escape(_temporal_constant(node)) + "]"
    # NumPy scalars (numpy.int64, numpy.bool_, numpy.datetime64 ...) carry a plain value.
    item = getattr(type(node), "item", None)
    if item is not None and type(node).__module__ == "numpy":
        value = node.item()
        if value is None or isinstance(value, (bool, int, float, str, Decimal, _dt.date, _dt.time)):
            return serialize_node(value)
    _refuse_constant(node, "it has no literal form in a query.")


# --- the chain --------------------------------------------------------------------


def _alias_of(v, ConceptReference, get_alias):
    return v.alias if isinstance(v, ConceptReference) else get_alias(v)


def _path_traversal_options(node, get_alias):
    args = node.pattern.args
    r = None
    if len(args) == 1:
        r = args[0]
        rel = r.relation
        rel_obj = rel.prop_obj if _has(rel, "prop_obj") else rel
        start_name = rel_obj.source_concept_name
        end_name = rel_obj.target_concept_name
        m = _opt(rel_obj, "model")
        start_obj = concepts_by_name(m).get(start_name) if m is not None else None
        end_obj = concepts_by_name(m).get(end_name) if m is not None else None
        start_alias = get_alias(start_obj) if start_obj is not None else start_name
        end_alias = get_alias(end_obj) if end_obj is not None else end_name
    elif len(args) == 3:
        r = args[1]
        start_concept = args[0].concept if _has(args[0], "concept") else args[0]
        end_concept = args[2].concept if _has(args[2], "concept") else args[2]
        start_name = start_concept._concept_name
        end_name = end_concept._concept_name
        start_alias = get_alias(args[0])
        end_alias = get_alias(args[2])
    if r is None:
        raise ValueError(
            "a path traversal needs a path pattern made by model.path(repeat) or "
            "model.path(start, repeat, end); this one was made with "
            + str(len(args)) + " argument(s)."
        )
    min_hops = r.min_hops
    max_hops = r.max_hops
    relation = r.relation
    rel_name = relation.name if _has(relation, "name") else relation.prop_obj.name
    # The concept whose relationship is walked, which may differ from the start's: Node.links walked from
    # a Hub start follows the nodes' pairs, Hub.links the hubs' own.
    walked = relation.prop_obj if _has(relation, "prop_obj") else relation
    walked_name = _opt(walked, "source_concept_name") or start_name
    # Every field that can hold a name is escaped; names without reserved
    # characters read the same either way.
    return (
        "[16," + escape(rel_name) + "," + str(min_hops)
        + ",[5,," + str(max_hops) + "]"
        + "[5,," + escape(start_name) + "]"
        + "[5,," + escape(end_name) + "]"
        + "[5,," + escape(start_alias) + "]"
        + "[5,," + escape(end_alias) + "]"
        + "[5,," + escape(walked_name) + "]"
        + "]"
    )


def _entity_creation(node, Concept, ConceptReference, get_alias):
    concept = node._concept
    fields = ""
    for field_name, value in node._properties.items():
        prop = concept.properties.get(field_name)
        column = _opt(prop, "column_name") if prop is not None else None
        if not column:
            column = field_name
        if isinstance(value, (Concept, ConceptReference)):
            target = value if isinstance(value, Concept) else value.concept
            value_node = (
                "[1," + escape(get_pk_column(target)) + ","
                + escape(_alias_of(value, ConceptReference, get_alias)) + "]"
            )
        else:
            value_node = serialize_node(value)
        fields += "[7," + escape(column) + ",," + value_node + "]"
    return "[25," + escape(concept._concept_name) + ",," + fields + "]"


def _property_reference(node, ConceptReference, get_alias):
    prop_obj = node.prop_obj
    definition = _opt(prop_obj, "definition")
    if definition is not None:
        return serialize_node(bind_definition(definition, node.concept_ref))

    alias = _alias_of(node.concept_ref, ConceptReference, get_alias)
    # A property of a relationship stored in a bridge table reads the bridge's own rows: the column names
    # the pair's target as its owner and carries the bridge's source and relationship in its last child.
    bridge = ""

    model = _opt(prop_obj, "model")
    if model is not None:
        src_name = _opt(prop_obj, "source_concept_name")
        if src_name and src_name not in concepts_by_name(model):
            if _has(node, "relationship_path"):
                rel_path = _opt(node, "relationship_path")
            else:
                rel_path = _opt(node.concept_ref, "relationship_path")
            if rel_path is not None:
                rel_obj = _opt(rel_path, "prop_obj")
                if rel_obj and _is_named(_opt(rel_obj, "mapped_to"), "JoinTable"):
                    src_alias = _alias_of(rel_path.concept_ref, ConceptReference, get_alias)
                    bridge = "[16,bridge," + escape(rel_obj.name) + ",[5,," + escape(src_alias) + "]]"

    prop_name = _opt(prop_obj, "name")
    if prop_name and prop_name != node.name:
        return "[7," + escape(node.name) + ",[1," + escape(prop_name) + "," + escape(alias) + bridge + "]]"
    return "[1," + escape(node.name) + "," + escape(alias) + bridge + "]"


def _weighted_call(name, source_alias, target_alias, value_expr, index_exprs, optional=False):
    # An optional call carries its mark on its target's node: the children after it are its value and indexes.
    return (
        "[27," + escape(name) + "," + escape(source_alias)
        + ",[5,," + escape(target_alias) + ("[5,optional,true]" if optional else "") + "]"
        + serialize_node(value_expr)
        + "".join(serialize_node(e) for e in index_exprs)
        + "]"
    )


def _is_weighted_property_call(node, PropertyReference):
    prop_ref = node.prop_ref
    if not isinstance(prop_ref, PropertyReference):
        return False
    target = node.target
    if not isinstance(target, tuple) or len(target) < 2:
        return False
    prop_obj = prop_ref.prop_obj
    return bool(_opt(prop_obj, "is_concept_to_concept", False)) and _opt(prop_obj, "target_type") is not None


def _is_weighted_relationship_call(node):
    args = node.args
    rel = node.rel
    return (
        len(args) >= 3
        and bool(_opt(rel, "is_concept_to_concept", False))
        and _opt(rel, "value_type") is not None
    )


def _property_call(node, Expression, ConceptReference, get_alias):
    prop_ref = node.prop_ref
    if _opt(prop_ref.prop_obj, "is_concept_to_concept", False):
        source_alias = _alias_of(prop_ref.concept_ref, ConceptReference, get_alias)
        target_alias = _alias_of(node.target, ConceptReference, get_alias)
        return (
            "[14," + escape(prop_ref.name) + "," + escape(source_alias)
            + ",[5,," + escape(target_alias) + "]]"
        )
    if node.target is None:
        return "[2," + escape("=") + ",," + serialize_node(prop_ref) + "[5,,null]]"
    if _opt(prop_ref.prop_obj, "is_primitive_valued", False):
        return _value_call(prop_ref, node.target)
    return serialize_node(Expression(prop_ref, "=", node.target))


def _value_call(ref, value, optional=False):
    """A call of a relationship to values, ``likes(y, v)`` or ``y.v(v)``: the equality of the member with the
    value, marked ``call``. Each call is a relationship's atom of its own, as a call between two concepts is: it
    reads the member through a join of its own, so ``likes(y, v), likes(y, v2)`` pairs each value of ``y`` with
    each, where ``y.v == v, y.v == v2`` read one value of ``y`` twice."""
    mark = "optional call" if optional else "call"
    return "[2," + escape("=") + "," + mark + "," + serialize_node(ref) + serialize_node(value) + "]"


def _relationship_call(node, Expression, PropertyReference, ConceptReference, get_alias):
    rel = node.rel
    args = node.args
    if _is_named(rel, "GraphAlgorithmRelationship"):
        return _serialize_graph_algorithm(node)
    if not _opt(rel, "is_concept_to_concept", True):
        roles = _opt(rel, "extra_primitive_roles")
        n_index = len(roles) if roles else 0
        if n_index > 0 and len(args) == n_index + 2:
            source_alias = _alias_of(args[0], ConceptReference, get_alias)
            index_nodes = "".join(serialize_node(a) for a in args[1:n_index + 1])
            column = "[1," + escape(rel.name) + "," + escape(source_alias) + index_nodes + "]"
            # Marked optional, the member's join of its own is a LEFT JOIN (as ``_value_call``'s).
            mark = "optional call" if _opt(node, "is_optional", False) else ""
            return "[2," + escape("=") + "," + mark + "," + column + serialize_node(args[-1]) + "]"
        target = True if len(args) == 1 else args[1]
        ref = PropertyReference(args[0], rel.name, rel)
        if n_index == 0 and len(args) > 1 and _opt(rel, "is_primitive_valued", False):
            return _value_call(ref, target, bool(_opt(node, "is_optional", False)))
        return serialize_node(Expression(ref, "=", target))
    source_alias = _alias_of(args[0], ConceptReference, get_alias)
    target_alias = _alias_of(args[1], ConceptReference, get_alias)
    marked = _opt(node, "is_optional", False) and id(node) not in _CURRENT_UNMARKED_CALLS.get()
    optional = "[5,optional,true]" if marked else ""
    return (
        "[14," + escape(rel.name) + "," + escape(source_alias)
        + ",[5,," + escape(target_alias) + "]" + optional + "]"
    )


def _compares_a_count_with_zero(node):
    """``count(...) == 0`` (or ``!= 0``) as the user wrote it, not ``exists``/``not_exists``: the comparison
    of a count, which the compiler answers as an existence test only where each row is a group of its own."""
    left, right = node.left, node.right
    return (node.op in ("=", "==", "!=", "<>") and type(node).__name__ != "ExistsExpression"
            and type(left).__name__ == "AggregateExpression" and str(left.func or "").upper() == "COUNT"
            and type(right) is int and right == 0)


def _binary(node):
    op = node.op
    if op == "&":
        code = "3"
    elif op == "|":
        code = "4"
    else:
        code = "2"
    left = serialize_node(node.left)
    right = serialize_node(node.right)
    mark = "count" if code == "2" and _compares_a_count_with_zero(node) else ""
    return "[" + code + "," + escape(op) + "," + mark + "," + left + right + "]"


# Membership tests read the value as a comparison does: "not (p.dept.floor in [1, 2])" needs the floor.
_ORDER_NEGATIONS = ("!=", "<>", "<", ">", "<=", ">=", "in", "not in")


def _single_valued_traversal(ref):
    """Whether ``ref`` reads a property through a chain of single-valued steps (``p.employer.size``)."""
    owner = ref.__dict__.get("concept_ref")
    steps = 0
    while owner is not None:
        path = getattr(owner, "__dict__", {}).get("relationship_path")
        if path is None:
            break
        if type(path.__dict__.get("prop_obj")).__name__ != "Property":
            return False
        steps += 1
        owner = path.__dict__.get("concept_ref")
    return steps > 0


_COMPARISONS = ("=", "==") + _ORDER_NEGATIONS
_ARITHMETIC = ("+", "-", "*", "/", "//", "%", "**")


def _traversals_within(side, classes):
    """The single-valued traversals ``side`` reads: itself, or those the functions and arithmetic it computes
    with read (``month(o.customer.joined)``, ``o.customer.age + 1``)."""
    if isinstance(side, classes["PropertyReference"]):
        return [side] if _single_valued_traversal(side) else []
    if isinstance(side, classes["FunctionCallExpression"]) and isinstance(side.args, (list, tuple)):
        return [t for arg in side.args for t in _traversals_within(arg, classes)]
    if type(side) is classes["Expression"] and side.op in _ARITHMETIC:
        return _traversals_within(side.left, classes) + _traversals_within(side.right, classes)
    return []


def _comparison_traversals(node, classes):
    """The single-valued traversals compared by ``node``, when it is a comparison or a test computed by a
    function (``startswith(o.customer.name, "a")``) (else None)."""
    Expression = classes["Expression"]
    if isinstance(node, classes["FunctionCallExpression"]):
        return _traversals_within(node, classes)
    if not (isinstance(node, Expression) and node.op in _COMPARISONS):
        return None
    return [t for side in (node.left, node.right) for t in _traversals_within(side, classes)]


def _reads_a_traversal_comparison(node, classes):
    Expression = classes["Expression"]
    NegatedExpression = classes["NegatedExpression"]
    if isinstance(node, Expression) and node.op in ("&", "|"):
        return (_reads_a_traversal_comparison(node.left, classes)
                or _reads_a_traversal_comparison(node.right, classes))
    if isinstance(node, NegatedExpression):
        return _reads_a_traversal_comparison(node.expr, classes)
    return bool(_comparison_traversals(node, classes))


def _falsity(node, classes):
    """A condition that holds exactly where ``node`` is false (not merely unknown).

    The negation of a conjunction or a disjunction is SQL's NOT over it: a comparison whose
    single-valued traversal reaches no value is unknown there, as a comparison of a missing
    property is, so it makes neither side of the negation hold. Pushing the negation down to the
    comparisons keeps that reading while each traversal is still read as an existence test.
    """
    Expression = classes["Expression"]
    NegatedExpression = classes["NegatedExpression"]
    PresenceExpression = classes["PresenceExpression"]
    if isinstance(node, Expression) and node.op == "&":
        return Expression(_falsity(node.left, classes), "|", _falsity(node.right, classes))
    if isinstance(node, Expression) and node.op == "|":
        return Expression(_falsity(node.left, classes), "&", _falsity(node.right, classes))
    if isinstance(node, NegatedExpression):
        # Where the negated condition holds (for a traversal's comparison: its value is there).
        inner = node.expr
        if isinstance(inner, classes["PropertyReference"]):
            inner = _apply_presence_semantics(inner)
        return inner
    negated = NegatedExpression(node, strict_sql=True)
    for side in _comparison_traversals(node, classes) or ():
        negated = Expression(negated, "&", PresenceExpression(side))
    return negated


def _negation(node, classes):
    Expression = classes["Expression"]
    PropertyReference = classes["PropertyReference"]
    PropertyReferenceCall = classes["PropertyReferenceCall"]
    NegatedExpression = classes["NegatedExpression"]
    PresenceExpression = classes["PresenceExpression"]

    expr = node.expr
    strict = node.strict_sql
    if strict and getattr(node, "_binds_own_variables", False):
        # The negation of a query's filters over variables of its own: they range inside it, with the
        # traversals they start, so the operand is negated as it stands (NOT EXISTS over them).
        return "[6,NOT,," + serialize_node(expr) + "]"
    if not strict and id(expr) in _CURRENT_OWN_VALUE_NEGATIONS.get():
        # No value of the member is the negation's own value: the member has none.
        return "[6,NOT,," + serialize_node(PresenceExpression(member_equality(expr)[0])) + "]"
    expr = direct_property_call(expr)
    operand = expr
    if isinstance(expr, PropertyReferenceCall) and not _opt(
        expr.prop_ref.prop_obj, "is_concept_to_concept", False
    ):
        operand = Expression(expr.prop_ref, "=", expr.target)

    if not strict and isinstance(operand, Expression) and operand.op in ("=", "=="):
        left = operand.left
        if operand.right is None:
            # A value called with None ("not_(p.age(None))"): the null constant stays, as the call writes it,
            # and the form reads "p.age has a value".
            return ("[4," + escape("|") + ",,[2," + escape("!=") + ",," + serialize_node(left) + "[5,,null]]"
                    + serialize_node(NegatedExpression(PresenceExpression(left))) + "]")
        neq_expr = Expression(left, "!=", operand.right)
        null_expr = NegatedExpression(PresenceExpression(left))
        return serialize_node(Expression(neq_expr, "|", null_expr))

    if ((isinstance(operand, Expression) and operand.op in (_COMPARISONS if strict else _ORDER_NEGATIONS))
            or isinstance(operand, classes["FunctionCallExpression"])):
        # "not (p.employer.size > 100)" reads the one value the key names: where it is missing
        # the negation does not hold, as for "not (p.age > 30)". The value is required beside
        # the negated comparison (for SQL's own NOT, beside a negated equality too), also where a
        # function or arithmetic computes with it ("not (month(p.employer.founded) > 3)") or the
        # function is the test ("not (startswith(p.employer.name, 'a'))").
        present = _comparison_traversals(operand, classes)
        if present:
            text = "[6,NOT,," + serialize_node(expr) + "]"
            for side in present:
                text = "[3,&,," + text + serialize_node(PresenceExpression(side)) + "]"
            return text

    if (isinstance(operand, Expression) and operand.op in ("&", "|")
            and _reads_a_traversal_comparison(operand, classes)):
        return serialize_node(_falsity(operand, classes))

    if (isinstance(operand, NegatedExpression) and not getattr(operand, "_binds_own_variables", False)
            and _reads_a_traversal_comparison(operand, classes)):
        # "not (not (c.head.age > 30))" holds where the inner negation is false, so where the head is
        # over 30: not where the head, or its age, is missing (the inner negation is unknown there).
        # A query's filters over variables of its own stay inside their negation: NOT of it is their
        # existence test.
        return serialize_node(_falsity(operand, classes))

    if isinstance(operand, (PropertyReference, PrimitiveReference)):
        rewritten = _apply_presence_semantics(operand)
        if rewritten is not operand:
            return serialize_node(NegatedExpression(rewritten, strict_sql=strict))

    return "[6,NOT,," + serialize_node(expr) + "]"


_SCALAR_MARK = "[5,sovra_scalar_agg,true]"


def _multi_argument_aggregate_error(func):
    return ValueError(
        str(func)
        + "(...) was called with more than one argument, but multi-argument aggregate calls are only "
        "supported for internal primitive/union-query construction -- use .per(...) for grouping, or "
        ".where(...) to FILTER which rows "
        + str(func)
        + "(...) counts."
        + "\n\n"
        + "If the extra argument is a condition on a decision variable (Zentra's "
        "`count(X, X.slot <= K)` idiom for an integrity constraint), neither form applies: an "
        "aggregate's .where() selects DATA ROWS and is evaluated before the solve. Express the "
        "condition as a 0-1 indicator decision and sum it instead --"
        + "\n    problem.solve_for(X.picked, type=\"bin\")"
        + "\n    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
    )


def _aggregate(node, ConceptReference):
    func = node.func
    arg = node.arg
    filters = node._filters
    per = node._per
    over = _opt(node, "_over") or []
    if any(not isinstance(x, ConceptReference) for x in over):
        raise _multi_argument_aggregate_error(func)
    children = serialize_node(arg) if arg is not None else ""
    sep = _opt(node, "_sep")
    if sep is not None:
        children += "[6,string_join_sep,," + serialize_node(sep) + "]"
    if filters:
        # An aggregate's own filters read as a query's do: a value standing alone is there (0 and "" too).
        children += "[11,,," + "".join(serialize_node(_apply_presence_semantics(f)) for f in filters) + "]"
    if per:
        children += "[12,,," + "".join(serialize_node(g) for g in per) + "]"
    elif id(node) in _CURRENT_SCALAR_AGG_IDS.get():
        children += _SCALAR_MARK
    return "[6," + escape((func or "").lower()) + ",," + children + "]"


def _function_call(node):
    func_name = node.func_name
    args = node.args
    if str(func_name).lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
        return (
            "[6,join,," + serialize_node(args[1])
            + "".join(serialize_node(item) for item in args[0]) + "]"
        )
    return "[6," + escape(func_name) + ",," + "".join(_argument(a) for a in args) + "]"


def _argument(arg):
    # A list or tuple handed to a function is a list value whose order is part of
    # its meaning (list_reverse, list_extract, ...): it keeps the order it was
    # written in. Only a set, which has no order of its own, is sorted.
    if isinstance(arg, (list, tuple)):
        return "[26,,," + "".join(_argument(item) for item in arg) + "]"
    return serialize_node(arg)


def _grouping_node(node):
    return "[12,,," + "".join(serialize_node(g) for g in node.grouping) + "]"


def _sort_keys_node(sort_keys, default_direction):
    out = "[6,sort_keys,,"
    for key in sort_keys:
        expr = _opt(key, "expr", key)
        direction = _opt(key, "direction", default_direction)
        out += "[6," + escape("sort_key_" + str(direction)) + ",," + serialize_node(expr) + "]"
    return out + "]"


def _top(node):
    grouping = _opt(node, "grouping") or []
    if not grouping:
        return "[2,=,,[5,,1][5,,1]]"
    kind = _opt(node, "kind") or "top"
    limit = node.limit
    if _is_named(limit, "Parameter"):
        # Written as the query options' limit is: the parameter, $name.
        limit_text = escape("$" + str(limit.name))
    else:
        limit_text = str(limit)
    return (
        "[6," + escape(kind) + "," + limit_text + ","
        + _grouping_node(node) + _sort_keys_node(node.sort_keys, "DESC") + "]"
    )


def _window(node, name):
    if name == "RankExpression":
        func = _opt(node, "func") or "rank"
        return "[6," + escape(func) + ",," + _grouping_node(node) + _sort_keys_node(node.sort_keys, "ASC") + "]"
    if name == "ValueWindowExpression":
        index = node.index
        index_node = "[6,window_index,," + serialize_node(index) + "]" if index is not None else ""
        return (
            "[6," + escape(node.func) + ",," + serialize_node(node.arg) + _grouping_node(node)
            + _sort_keys_node(node.sort_keys, "ASC") + index_node + "]"
        )
    if name == "TopExpression":
        return _top(node)
    if name == "CumsumExpression":
        return (
            "[6,cumsum_asc,," + serialize_node(node.arg) + _grouping_node(node)
            + _sort_keys_node(node.sort_keys, "ASC") + "]"
        )
    if name == "CumulativeExpression":
        return (
            "[6," + escape("cum" + str(node.func) + "_asc") + ",," + serialize_node(node.arg) + _grouping_node(node)
            + _sort_keys_node(node.sort_keys, "ASC") + "]"
        )
    if name == "WindowAggExpression":
        return "[6," + escape(str(node.func) + "_over") + ",," + serialize_node(node.arg) + _grouping_node(node) + "]"
    # LagLeadExpression
    default = node.default
    default_node = "[6,lag_default,," + serialize_node(default) + "]" if default is not None else ""
    return (
        "[6," + escape(node.func) + ",," + serialize_node(node.arg) + _grouping_node(node)
        + _sort_keys_node(node.sort_keys, "ASC")
        + "[6,lag_offset,," + serialize_node(node.offset) + "]" + default_node + "]"
    )


_WINDOW_CLASS_NAMES = (
    "RankExpression",
    "ValueWindowExpression",
    "TopExpression",
    "CumsumExpression",
    "CumulativeExpression",
    "WindowAggExpression",
    "LagLeadExpression",
)


def _wrapper_name(wrapper):
    name = getattr(wrapper, "_wrapper_name", None)
    if name is None:
        name = getattr(wrapper, "name", None)
    return "" if name is None else name


def _column_of_embedded(projections, idx, owner_alias):
    # Each value of a distinct(...) projection is a column of its own.
    columns = [v for p in projections for v in (p.exprs if isinstance(p, DistinctExpression) else [p])]
    p = columns[idx]
    c = _opt(p, "var_name") if _has(p, "var_name") else "col_" + str(idx)
    return "[1," + escape(c) + "," + escape(owner_alias) + "]"


def _collection(node):
    items = list(node)
    try:
        items = sorted(items)
    except TypeError:
        items = list(node)
    return "[26,,," + "".join(serialize_node(item) for item in items) + "]"


def _plain_value(node):
    text = sql_string_literal(node) if isinstance(node, str) else str(node)
    return "[5,," + escape(text) + "]"


_NODE_CLASSES = None


def _node_classes():
    """The node classes the chain tests, looked up on first use and kept."""
    global _NODE_CLASSES
    if _NODE_CLASSES is None:
        _NODE_CLASSES = _load_node_classes()
    return _NODE_CLASSES


def _load_node_classes():
    return {
        "Concept": Concept,
        "ConceptReference": ConceptReference,
        "EntityCreation": EntityCreation,
        "Relationship": Relationship,
        "Expression": Expression,
        "PropertyReference": PropertyReference,
        "PropertyReferenceCall": PropertyReferenceCall,
        "RelationshipCall": RelationshipCall,
        "AliasedExpression": AliasedExpression,
        "PresenceExpression": PresenceExpression,
        "DistinctExpression": DistinctExpression,
        "NegatedExpression": NegatedExpression,
        "FunctionCallExpression": FunctionCallExpression,
        "get_alias": get_alias,
    }


def serialize_node(node):
    """Syntax-tree text of any node; the empty text for None."""
    # Plain values first: they need no node class and are by far the most common leaves.
    if node is None:
        return ""
    if isinstance(node, (int, float, str, Decimal)):
        return _plain_value(node)

    c = _node_classes()
    get_alias = c["get_alias"]

    ConceptReference = c["ConceptReference"]
    Concept = c["Concept"]

    if isinstance(node, ConceptReference):
        child = ""
        if _is_named(node, "PathTraversal"):
            child = _path_traversal_options(node, get_alias)
        elif _is_named(node, "RpqPathResult"):
            child = _serialize_rpq_marker(node)
        else:
            rel_path = _opt(node, "relationship_path")
            if rel_path is not None:
                child = serialize_node(rel_path)
        if _opt(node, "is_optional", False):
            # A source made optional for the arms of a case chain, which alone read it: a condition reading the
            # chain filters the rows, where one reading a source the user wrote optional narrows its join.
            child += "[5,optional,arms]" if node.__dict__.get("optional_for_arms") else "[5,optional,true]"
        return "[0," + escape(node.alias) + "," + escape(node.concept._concept_name) + child + "]"

    if isinstance(node, Concept):
        rel_path = _opt(node, "relationship_path")
        child = serialize_node(rel_path) if rel_path is not None else ""
        return "[0," + escape(get_alias(node)) + "," + escape(node._concept_name) + child + "]"

    if isinstance(node, c["Relationship"]):
        concept_ref = _opt(node, "concept_ref")
        if concept_ref is not None:
            owner = _alias_of(concept_ref, ConceptReference, get_alias)
            return "[1," + escape(node.name) + "," + escape(owner) + "]"
        concept = _opt(node, "concept")
        if concept is not None:
            return serialize_node(concept)
        return "[5,," + escape(str(node)) + "]"

    if isinstance(node, c["EntityCreation"]):
        return _entity_creation(node, Concept, ConceptReference, get_alias)

    PropertyReference = c["PropertyReference"]
    if isinstance(node, PropertyReference):
        return _property_reference(node, ConceptReference, get_alias)

    PropertyReferenceCall = c["PropertyReferenceCall"]
    RelationshipCall = c["RelationshipCall"]
    if isinstance(node, PropertyReferenceCall) and _is_weighted_property_call(node, PropertyReference):
        prop_ref = node.prop_ref
        target = node.target
        return _weighted_call(
            prop_ref.name,
            _alias_of(prop_ref.concept_ref, ConceptReference, get_alias),
            _alias_of(target[0], ConceptReference, get_alias),
            target[1],
            target[2:],
        )
    if isinstance(node, RelationshipCall) and _is_weighted_relationship_call(node):
        args = node.args
        return _weighted_call(
            node.rel.name,
            _alias_of(args[0], ConceptReference, get_alias),
            _alias_of(args[1], ConceptReference, get_alias),
            args[-1],
            args[2:-1],
            id(node) in _CURRENT_OPTIONAL_WEIGHTED.get(),
        )
    Expression = c["Expression"]
    if isinstance(node, PropertyReferenceCall):
        anchored = direct_property_call(node)
        if anchored is not node:
            return serialize_node(anchored)
        return _property_call(node, Expression, ConceptReference, get_alias)
    if isinstance(node, RelationshipCall):
        return _relationship_call(node, Expression, PropertyReference, ConceptReference, get_alias)

    name = type(node).__name__
    if name == "ProblemVariableValuesExpression":
        return (
            "[2," + escape(node.op) + ",," + serialize_node(node.left)
            + serialize_node(node.right) + serialize_node(node.sol_index) + "]"
        )
    if isinstance(node, Expression):
        return _binary(node)
    if isinstance(node, c["NegatedExpression"]):
        return _negation(node, c)
    if isinstance(node, c["PresenceExpression"]):
        return "[8,IS NOT NULL,," + serialize_node(node.expr) + "]"
    if isinstance(node, c["AliasedExpression"]):
        expr_node = serialize_node(node.expr)
        return "[7," + escape(node.alias_name) + ",," + expr_node + "]"
    if name == "AggregateExpression":
        return _aggregate(node, ConceptReference)
    if isinstance(node, c["FunctionCallExpression"]):
        return _function_call(node)
    if isinstance(node, c["DistinctExpression"]):
        return "[6,distinct,," + "".join(serialize_node(e) for e in node.exprs) + "]"
    if name == "_CaseChain":
        return "[6,coalesce,," + "".join(serialize_node(a) for a in node.arms) + "]"
    if name in _WINDOW_CLASS_NAMES:
        return _window(node, name)

    if name == "PrimitiveReference":
        return "[0," + escape(node.var_name) + ",Primitive]"
    if name in ("DataFrameWrapper", "TableWrapper"):
        # A table wrapper is a source as a data-frame wrapper is, under its table name.
        w = _wrapper_name(node)
        return "[0," + escape(w) + "," + escape(w) + "]"
    if name == "DataColumnReference":
        return "[1," + escape(node.name) + "," + escape(_wrapper_name(node.wrapper)) + "]"
    if name == "PathTraversalNodeAt":
        # The node at one step: the step travels with the column.
        return ("[1," + escape(_PATH_ACCESSOR_COLUMNS[name]) + "," + escape(node.traversal.alias)
                + ",[5,," + escape(str(node.idx)) + "]]")
    if name in _PATH_ACCESSOR_COLUMNS:
        return "[1," + escape(_PATH_ACCESSOR_COLUMNS[name]) + "," + escape(node.traversal.alias) + "]"
    if name in ("UnionQuery", "Query"):
        return hooks.serialize_query(node)
    if name == "UnionColumnReference":
        union = node.union_query
        return _column_of_embedded(union.queries[0].projections, node.idx, union.alias)
    if name == "QueryColumnReference":
        query = node.query
        return _column_of_embedded(query.projections, node.idx, query.alias)
    if name == "Parameter":
        # $name, which no quoted text constant can be: the compiler writes the parameter as it stands.
        return "[5,," + escape("$" + str(node.name)) + "]"
    if isinstance(node, (list, tuple, set, frozenset)):
        return _collection(node)
    if _is_named(node, "UnionQuery"):
        return hooks.serialize_query(node)
    return _other_constant(node)
