"""Traversals from a call form's target, kept to the tree that holds the call.

``c.head(h)`` binds ``h`` as ``c``'s head, and a later ``c.head.name`` continues
from ``h``: it reads ``h.name`` and gives ``h`` the path ``c.head``. Both records
live on the caller's references, which outlive the query or rule they were
written for, so another query built later from the same references would find
them: its ``c.head.name`` would continue from ``h`` though it holds no call
binding ``h``, and its ``h`` would still be reached through ``c.head``.

The call form and every traversal that continued from its target carry marks
(``expression.TRAVERSAL_CALL_TOKEN`` on the call, ``CONTINUED_FROM_CALL`` on the
traversal and on the target). Working on the private copy of one query or rule,
``scope_traversals`` gives each continued target the path of a traversal of this
tree, or none, and turns a traversal whose call is not part of this tree into
the step through the property that it would have been without the call.
"""

from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import (
    CONTINUED_FROM_CALL,
    TRAVERSAL_CALL_TOKEN,
    BaseExpression,
    PropertyReference,
    _get_model,
    _shared_step_reference,
)

__all__ = ["scope_traversals"]

# Fields that hold records of earlier calls rather than parts of the tree.
_RECORD_FIELDS = frozenset({"active_target", "_traversal_call_token", "_traversal_call_tokens"})
_QUERY_FIELDS = ("filters", "projections", "grouping", "queries")


def _tree(roots):
    """(call tokens, continued traversals, continued targets) found in the trees under ``roots``."""
    tokens, traversals, targets = set(), [], []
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
        if CONTINUED_FROM_CALL in fields:
            if isinstance(node, ConceptReference):
                targets.append(node)
            elif isinstance(node, PropertyReference):
                traversals.append(node)
        for key, value in fields.items():
            if key in _RECORD_FIELDS:
                continue
            if isinstance(value, (BaseExpression, list, tuple)) or type(value).__name__ in ("Query", "UnionQuery"):
                stack.append(value)
    return tokens, traversals, targets


def _step_variable(path, memo):
    """The variable ``path`` (``c.head``) steps into when no call bound one, as a node of this copy."""
    fields = object.__getattribute__(path, "__dict__")
    prop = fields.get("prop_obj")
    model = _get_model(fields.get("concept_ref"))
    target = model._concepts.get(getattr(prop, "target_concept_name", None)) if model is not None else None
    if target is None:
        return None
    step = clone_expression(_shared_step_reference(fields, target), memo)
    step.__dict__["relationship_path"] = path
    return step


def scope_traversals(roots, memo=None):
    """Keep traversals from call forms' targets to the copy under ``roots`` that holds the call.

    ``roots`` are the private copies of one query (or one rule's body and heads), changed in place;
    ``memo`` is the memo they were copied with, when there is one. Returns whether a path or a
    traversal of the copy changed.
    """
    tokens, traversals, targets = _tree(roots)
    if not traversals and not targets:
        return False
    if memo is None:
        memo = {}
    changed = False
    paths = {}
    for traversal in traversals:
        fields = object.__getattribute__(traversal, "__dict__")
        if fields[CONTINUED_FROM_CALL] in tokens:
            paths[id(fields.get("concept_ref"))] = fields.get("relationship_path")
    for target in targets:
        path = paths.get(id(target))
        changed = changed or target.__dict__.get("relationship_path") is not path
        target.__dict__["relationship_path"] = path
        del target.__dict__[CONTINUED_FROM_CALL]
    for traversal in traversals:
        fields = object.__getattribute__(traversal, "__dict__")
        if fields.pop(CONTINUED_FROM_CALL) in tokens:
            continue
        path = fields.get("relationship_path")
        step = _step_variable(path, memo) if path is not None else None
        if step is not None:
            fields["concept_ref"] = step
            changed = True
    return changed
