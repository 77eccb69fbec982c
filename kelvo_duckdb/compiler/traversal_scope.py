"""Steps from a call form's target, kept to the tree that holds the call.

``c.head(h)`` binds ``h`` as the head of ``c``, and a ``c.head.name`` written after it
continues from ``h``: it reads ``h.name``, and ``h`` is then reached through
``c.head``. The call is recorded on the caller's references, which outlive the
query or rule it was written for, so a query built later from the same
references continues from ``h`` too, though it holds no call binding it.

The call form carries a token (``expression.TRAVERSAL_CALL_TOKEN``) and a step
continued from its target carries the same token (``CONTINUED_FROM_CALL``);
neither the target nor anything else is changed while the query is built.
Working on the private copy of one query or rule, ``scope_traversals`` gives each
target reached by a step whose call is part of the copy the path of that step,
and turns a step whose call is not part of it into the step through the property
that it would have been without the call.
"""

from kelvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.expression import (
    CONTINUED_FROM_CALL,
    TRAVERSAL_CALL_TOKEN,
    BaseExpression,
    PropertyReference,
    _get_model,
    _shared_step_reference,
)

__all__ = ["scope_traversals", "scoped_copy", "scoped_serializer"]

# Fields that hold records of earlier calls rather than parts of the tree.
_RECORD_FIELDS = frozenset({"active_target", "_traversal_call_token"})
_QUERY_FIELDS = ("filters", "projections", "grouping", "queries")


def _tree(roots):
    """(call tokens, continued steps) found in the trees under ``roots``."""
    tokens, steps = set(), []
    seen = set()
    stack = list(roots)
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple)):
            stack.extend(node)
            continue
        if type(node).__name__ in ("Query", "UnionQuery"):
            fields = node.__dict__
            stack.extend(fields.get(name) for name in _QUERY_FIELDS)
            continue
        if not isinstance(node, BaseExpression):
            continue
        fields = object.__getattribute__(node, "__dict__")
        token = fields.get(TRAVERSAL_CALL_TOKEN)
        if token is not None:
            tokens.add(token)
        if CONTINUED_FROM_CALL in fields and isinstance(node, PropertyReference):
            steps.append(node)
        for key, value in fields.items():
            if key in _RECORD_FIELDS:
                continue
            if isinstance(value, (BaseExpression, list, tuple)) or type(value).__name__ in ("Query", "UnionQuery"):
                stack.append(value)
    return tokens, steps


def _step_variable(path, memo):
    """The variable ``path`` (``c.head``) steps into when no call bound one, as a node of this copy."""
    fields = object.__getattribute__(path, "__dict__")
    prop = fields.get("prop_obj")
    model = _get_model(fields.get("concept_ref"))
    target = concepts_by_name(model).get(getattr(prop, "target_concept_name", None)) if model is not None else None
    if target is None:
        return None
    step = clone_expression(_shared_step_reference(fields, target), memo)
    step.__dict__["relationship_path"] = path
    return step


def scope_traversals(roots, memo=None):
    """Keep steps from call forms' targets to the copy under ``roots`` that holds the call.

    ``roots`` are the private copies of one query (or one rule's body and heads), changed in place;
    ``memo`` is the memo they were copied with, when there is one. Returns whether a path or a step
    of the copy changed.
    """
    tokens, steps = _tree(roots)
    if not steps:
        return False
    if memo is None:
        memo = {}
    changed = False
    for step in steps:
        fields = object.__getattribute__(step, "__dict__")
        path = fields.get("relationship_path")
        if fields.pop(CONTINUED_FROM_CALL) in tokens:
            target = fields.get("concept_ref")
            if isinstance(target, ConceptReference) and path is not None:
                # the target is reached through the call's property here, as in every step of this copy
                target.__dict__["relationship_path"] = path
                changed = True
            continue
        variable = _step_variable(path, memo) if path is not None else None
        if variable is not None:
            fields["concept_ref"] = variable
            changed = True
    return changed


def scoped_copy(query):
    """``query`` itself, or a scoped private copy of it when it holds a step continued from a call form's
    target."""
    if not _tree([query])[1]:
        return query
    memo = {}
    copy = clone_query(query, memo)
    scope_traversals([copy], memo)
    return copy


def scoped_serializer(serialize_query):
    """``serialize_query`` reading the scoped copy of each query it is given: the plan-cache key is taken
    from the text the query compiles to, so two queries whose steps mean different things (one continued
    from a call form's target it holds, one not) though their parts read alike get keys of their own."""
    def serialize(query):
        return serialize_query(scoped_copy(query))
    return serialize
