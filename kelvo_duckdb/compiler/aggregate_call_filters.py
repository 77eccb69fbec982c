"""Traversal calls in an aggregate's own filters, when the query reads the call's target beside it.

In ``m.select(c.cname, count(h).where(c.head(h)).per(c), h.name)`` the call ``c.head(h)`` is a condition
of the aggregate alone: the query's rows are every company with every person, and each row shows the
number of its company's persons that are its head. The call states what ``c.head == h`` states, and is
written as that comparison, which the compiler counts over rows of the aggregate's own beside the query's.
"""

from __future__ import annotations

from kelvo_duckdb.aggregate_expression import AggregateExpression, aggregates_in
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import Expression, PropertyReferenceCall

__all__ = ["write_read_call_targets_as_comparisons"]


def _plain_traversal_call(node):
    """Whether ``node`` is ``x.p(y)`` of a concept-valued property ``p`` and one concept reference ``y``."""
    if not isinstance(node, PropertyReferenceCall) or not isinstance(node.target, ConceptReference):
        return False
    prop_obj = object.__getattribute__(node.prop_ref, "prop_obj")
    return bool(getattr(prop_obj, "is_concept_to_concept", False)) and getattr(prop_obj, "target_type", None) is None


def write_read_call_targets_as_comparisons(parts, conditions, fields):
    """Each traversal call among the filters of a grouped aggregate in ``parts`` or ``conditions`` (a private
    copy's items or heads and its conditions, their aggregates found through ``fields``) whose target they
    read outside their aggregates becomes the comparison it states."""
    read = set()
    for node in list(parts) + list(conditions):
        extract_variables(node, read, skip=lambda n: isinstance(n, AggregateExpression))
    read = {id(v) for v in read if isinstance(v, ConceptReference)}
    if not read:
        return
    aggregates = []
    aggregates_in(list(parts) + list(conditions), aggregates, fields, max_depth=None)
    for aggregate in aggregates:
        filters = aggregate.__dict__.get("_filters") or []
        beside = [_plain_traversal_call(f) and id(f.target) in read for f in filters]
        if aggregate.__dict__.get("_per") and any(beside):
            aggregate.__dict__["_filters"] = [
                Expression(f.prop_ref, "=", f.target) if b else f for f, b in zip(filters, beside)]
