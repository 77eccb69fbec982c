"""define() on a query without filters: a one-time write of its consequences.

Such a define is no rule. Its consequences (entity creations, property
calls and relationship calls) are written once into the concept tables,
property and key columns and bridge tables; nothing derives them again, so
rows added to the sources later do not appear and rows deleted later stay.
Every consequence is checked against the registered rules before any of
them is written. The writers bring pandas, so they are reached through hooks
and loaded on the first such define.
"""

from __future__ import annotations

from kelvo_duckdb.concept_helpers import EntityCreation
from kelvo_duckdb.expression import PropertyReferenceCall
import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.query_define_guardrail import check_no_conflicting_rule

__all__ = ["run_raw_define"]


def run_raw_define(self, *consequences):
    """Write ``consequences`` of the filter-less query ``self``; returns its model."""
    for cons in consequences:
        check_no_conflicting_rule(self.model, cons)

    for cons in consequences:
        is_rel_call = type(cons).__name__ == "RelationshipCall"
        concept_to_concept = getattr(cons.rel, "is_concept_to_concept", True) if is_rel_call else None
        if isinstance(cons, PropertyReferenceCall) or (is_rel_call and not concept_to_concept):
            hooks.define_property_call(self, cons)
        elif isinstance(cons, EntityCreation):
            hooks.define_entity(self, cons)
        elif is_rel_call:
            hooks.define_relationship_call(self, cons)
        else:
            log.warning(
                "WARNING: run_raw_define() got an unrecognized consequence type "
                + repr(type(cons).__name__)
                + "; skipping it (no insert/update applied for this consequence)."
            )

    self.model.datalog_dirty = True
    return self.model
