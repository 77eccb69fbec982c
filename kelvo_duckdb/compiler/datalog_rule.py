"""The rule object of the Datalog compiler and the walk that finds what a rule reads."""

from kelvo_duckdb.compiler.utils import TOTAL_AND_WINDOW_OPERANDS
from kelvo_duckdb.concept_helpers import EntityCreation, PropertyFact
from kelvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.loader import _reset_traversal_cache
from kelvo_duckdb.union_query import UnionQuery

_SET_OPERATION_FILTER = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use separate "
    ".where(...).define(...) calls per branch instead, which correctly accumulate."
)
_TOO_MANY_CONSEQUENCES = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into one "
    "entity creation) is not supported -- the extra consequences silently fail to materialize on this "
    "build. Split into separate .where(...).define(...) calls, one per consequence, reusing the same "
    ".ref()/.lookup() -- this correctly unions/accumulates across calls."
)


def _fields(node):
    return getattr(node, "__dict__", None) or {}


def _alias_text(node):
    """The text by which an owner is matched against an existence test's subjects."""
    if node is None:
        return None
    fields = _fields(node)
    if "alias" in fields and isinstance(fields["alias"], str):
        return str.__str__(fields["alias"])
    if isinstance(node, (int, float, str, bool)):
        return None
    return "node:" + str(id(node))


def _classes():
    return Expression, NegatedExpression, PropertyReference, PropertyReferenceCall, RelationshipCall, \
        EntityCreation, PropertyFact


class DatalogRule:
    """One rule: its consequences, its body query, what it writes and what it reads.

    ``head_properties`` is the set of properties and relationships the rule
    writes; ``body_properties`` the set of (property, kind) pairs it reads,
    kind one of "normal", "negated", "aggregate". ``head_aggregate`` and
    ``propagation_op`` describe a head that assigns an aggregate (``MIN`` of a
    ``+``, say). Rules compare and hash by identity.
    """

    def __init__(self, consequences, query):
        Expression, _neg, _pref, PropertyReferenceCall, RelationshipCall, EntityCreation, PropertyFact = _classes()

        if any(isinstance(f, UnionQuery) for f in query.filters):
            raise NotImplementedError(_SET_OPERATION_FILTER)
        creation_ids = {id(c) for c in consequences if isinstance(c, EntityCreation)}
        effective = sum(
            1 for c in consequences
            if not (isinstance(c, PropertyFact) and id(c.entity_creation) in creation_ids)
        )
        if effective > 1:
            raise ValueError(_TOO_MANY_CONSEQUENCES)

        self.consequences = consequences
        self.query = query
        self.body_properties = set()
        self.head_properties = set()
        self.head_aggregate = None
        self.propagation_op = None

        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                if type(target).__name__ == "AggregateExpression":
                    self._record_head_aggregate(target)
                self._extract_referenced_properties(target, self.body_properties)
            elif isinstance(cons, EntityCreation):
                concept = cons._concept
                for field, value in cons._properties.items():
                    prop = concept.properties.get(field)
                    if prop is not None:
                        self.head_properties.add(prop)
                    self._extract_referenced_properties(value, self.body_properties)
            elif isinstance(cons, RelationshipCall) and getattr(cons, "rel", None) is not None:
                # A relationship call writes its relation: it takes part in the
                # analysis like any other head, and its arguments beyond the
                # written endpoints are reads.
                self.head_properties.add(cons.rel)
                for arg in cons.args:
                    self._extract_referenced_properties(arg, self.body_properties)
                # A relationship's value given by an aggregate combines the derivations of a pair, as a
                # property's does those of an entity.
                value = cons.args[-1] if cons.args else None
                if type(value).__name__ == "AggregateExpression":
                    self._record_head_aggregate(value)
        for f in query.filters:
            self._extract_referenced_properties(f, self.body_properties)
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                _reset_traversal_cache(cons.prop_ref)

    def _record_head_aggregate(self, aggregate):
        self.head_aggregate = str(aggregate.func).upper()
        if isinstance(aggregate.arg, Expression):
            self.propagation_op = aggregate.arg.op
        else:
            self.propagation_op = _call_propagation_op(aggregate.arg)

    def _extract_referenced_properties(self, expr, props_set, negated=False, aggregation=False,
                                       exists_subjects=None, exists_subject_negated=False):
        """Add a (property, kind) pair to ``props_set`` for every read in ``expr``."""
        Expression, NegatedExpression, PropertyReference, PropertyReferenceCall, RelationshipCall, _e, _f = \
            _classes()
        walk = self._extract_referenced_properties
        if expr is None:
            return
        name = type(expr).__name__
        if name == "ExistsExpression":
            agg = _fields(expr).get("_agg")
            if agg is None:
                return
            afields = _fields(agg)
            subjects = set()
            for entry in [afields.get("arg")] + list(afields.get("_over") or ()):
                if entry is None:
                    continue
                text = _alias_text(entry)
                if text is not None:
                    subjects.add(text)
            subject_negated = (not negated) if expr.op in ("=", "==") else negated
            walk(afields.get("arg"), props_set, subject_negated, aggregation)
            for f in afields.get("_filters") or ():
                walk(f, props_set, negated, aggregation, subjects, subject_negated)
            for p in afields.get("_per") or ():
                walk(p, props_set, negated, aggregation)
            return
        operands = TOTAL_AND_WINDOW_OPERANDS.get(name)
        if operands is not None:
            # A total or a window reads many rows at once: each of its operands (argument, conditions, sort
            # and partition keys) is an aggregate read, which recursion may not go through.
            for field in operands:
                value = _fields(expr).get(field)
                for item in value if isinstance(value, (list, tuple)) else (value,):
                    inner = _fields(item).get("expr") if type(item).__name__ == "SortKey" else item
                    walk(inner, props_set, negated, True)
            return
        if isinstance(expr, NegatedExpression):
            walk(expr.expr, props_set, True, aggregation)
            return
        if name in ("Query", "UnionQuery"):
            # An embedded query (a condition, a value compared or computed with) reads what its own
            # conditions and values read, as its conditions read under a not_ around it.
            for member in getattr(expr, "queries", None) or [expr]:
                for part in list(getattr(member, "filters", None) or ()) + list(
                        getattr(member, "projections", None) or ()):
                    walk(part, props_set, negated, aggregation, exists_subjects, exists_subject_negated)
            return

        def kind_for(owner):
            if aggregation:
                return "aggregate"
            if exists_subjects is not None:
                text = _alias_text(owner)
                if text is not None and text in exists_subjects:
                    return "negated" if exists_subject_negated else "normal"
            return "negated" if negated else "normal"

        context = (negated, aggregation, exists_subjects, exists_subject_negated)
        if isinstance(expr, PropertyReference):
            fields = _fields(expr)
            prop = fields.get("prop_obj")
            if prop is not None:
                props_set.add((prop, kind_for(fields.get("concept_ref"))))
            walk(fields.get("concept_ref"), props_set, *context)
        elif isinstance(expr, PropertyReferenceCall):
            prop_ref = expr.prop_ref
            pfields = _fields(prop_ref)
            prop = pfields.get("prop_obj")
            if prop is not None:
                props_set.add((prop, kind_for(pfields.get("concept_ref"))))
            walk(pfields.get("concept_ref"), props_set, *context)
            target = expr.target
            for t in (target if isinstance(target, tuple) else (target,)):
                walk(t, props_set, *context)
        elif isinstance(expr, RelationshipCall):
            if expr.rel is not None:
                props_set.add((expr.rel, kind_for(expr.args[0] if expr.args else None)))
            for arg in expr.args:
                walk(arg, props_set, *context)
        elif isinstance(expr, Expression):
            walk(expr.left, props_set, *context)
            walk(expr.right, props_set, *context)
        elif type(expr).__name__ == "FunctionCallExpression":
            # A function reads what its arguments read.
            for arg in expr.args if isinstance(expr.args, (list, tuple)) else ():
                walk(arg, props_set, *context)
        elif "expr" in _fields(expr):
            walk(_fields(expr)["expr"], props_set, *context)


def properties_read(nodes):
    """The (property, kind) pairs that the expressions ``nodes`` read, as a rule's body would."""
    reader = DatalogRule.__new__(DatalogRule)
    reads = set()
    for node in nodes:
        reader._extract_referenced_properties(node, reads)
    return reads


# A two-argument least/greatest inside a head aggregate combines the values met
# along a derivation as a semiring multiplication does: ``least`` gives the
# bottleneck (spanning) semiring under MAX, ``minimum`` the fuzzy one.
_CALL_PROPAGATION_OPS = {"least": "LEAST", "minimum": "MIN", "greatest": "GREATEST", "maximum": "MAX"}


def _call_propagation_op(node):
    if not isinstance(node, FunctionCallExpression):
        return None
    args = node.args if isinstance(node.args, (list, tuple)) else ()
    if len(args) != 2:
        return None
    return _CALL_PROPAGATION_OPS.get(str(node.func_name).lower())
