# Loader of one asserted relationship fact.
#
# A relationship fact links a source entity to a target entity (or a whole
# DataFrame of such pairs): a ``RelationshipFact`` made on an entity creation,
# or a relationship called on its ends inside define(). The relation is found
# on the source's concept or any of its supertypes, and the link is written by
# its storage: a foreign-key column or a bridge table. The writing itself is
# the link machinery of the property fact loader.

import pandas as pd

from .compiler.utils import get_pk_column  # noqa: F401
from kelvo_duckdb.model_state import concepts_by_name
from .loader_helpers import (  # noqa: F401
    get_concept_class,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sync_edge_cache,
)
from .loader_property import (
    _NO_VALUE,
    _describe,
    _entity_conds,
    _EntityEnd,
    _has_own_column,
    _Link,
    _Values,
    _ValueEnd,
    property_call_link,
    write_link,
)
from .property import ForeignKey
from .relationship import JoinTable


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    write_link(model, relationship_link(model, rule), concept_df)


def link_of_fact(model, rule, families=None):
    """The link of a relationship fact or a property call, checked but not written.

    ``families`` (a dict) keeps the tables of each end's concept across the facts of one load.
    """
    if type(rule).__name__ == "PropertyReferenceCall":
        return property_call_link(model, rule, families)
    return relationship_link(model, rule, families)


def relationship_link(model, rule, families=None):
    """The link a relationship fact names, checked but not written (see ``_Link``)."""

    class MockFact:
        def __init__(self, rel_call):
            rel = rel_call.rel
            self.relationship_name = rel.name
            args = list(rel_call.args)
            self._source = args[0] if args else None
            self._index, self._value = (), _NO_VALUE
            if getattr(rel, "is_concept_to_concept", True):
                # (source, target, index values..., value)
                self._target = args[1] if len(args) > 1 else None
                if len(args) > 2:
                    self._index, self._value = tuple(args[2:-1]), args[-1]
            elif len(args) > 1:
                # (source, index values..., value)
                self._target = args[-1]
                self._index = tuple(args[1:-1])
            else:
                # A unary flag: the source has it.
                self._target = True

    def find_relation(concept, name):
        """The relation ``name`` of the concept or of its nearest supertype that has it."""
        seen = set()
        queue = [concept]
        while queue:
            current = queue.pop(0)
            if id(current) in seen:
                continue
            seen.add(id(current))
            members = getattr(current, "properties", None) or {}
            found = members.get(name)
            if found is not None:
                return found
            queue.extend(getattr(current, "extends", None) or ())
        return None

    written = None
    if type(rule).__name__ == "RelationshipCall":
        if len(rule.args) == 1:
            # A flag is written of its one entity (Product.stored(p), stored(Product.lookup(sku='a'))).
            written = (rule.__dict__.get("_written_on") or str(rule.rel.name)) + "(" + _describe(rule.args[0]) + ")"
        rule = MockFact(rule)
    rel_name = str(rule.relationship_name)
    source_ref, target_ref = rule._source, rule._target
    fact = "Loading " + (written or rel_name + "(" + _describe(source_ref) + ", " + _describe(target_ref) + ")")

    source_concept = get_concept_class(source_ref)
    if not hasattr(source_concept, "properties") or not hasattr(source_concept, "table_name"):
        raise ValueError(
            fact + ": the source " + _describe(source_ref) + " is no entity; give the source as "
            "Concept.lookup(...), Concept.new(...) or a concept."
        )
    rel = find_relation(source_concept, rel_name)
    if rel is None:
        raise ValueError(
            fact + ": " + str(getattr(source_concept, "_concept_name", "?")) + " has no relationship "
            + repr(rel_name) + ", neither declared on it nor on any of its supertypes; declare it "
            "(model.Relationship(...)) or link entities of the concept that declares it."
        )
    if hasattr(rel, "bridge_for"):
        mapping = rel.bridge_for(source_concept._concept_name)
    else:
        mapping = rel.mapped_to
    if not isinstance(mapping, (ForeignKey, JoinTable)) and not (mapping is None and _has_own_column(rel)):
        raise ValueError(
            fact + ": " + repr(rel_name) + " has "
            + ("no storage mapping" if mapping is None else "a " + type(mapping).__name__ + " mapping")
            + " that links can be written to; declare it with mapped_to=JoinTable(...) or "
            "ForeignKey(...)."
        )

    values = _Values(fact)
    source = _EntityEnd(
        source_concept, _entity_conds(source_ref, source_concept, "source", values, fact), "__s", families
    )
    source.written = _describe(source_ref)
    if target_ref is None:
        raise ValueError(
            fact + ": the fact has no target; write " + rel_name + "(source, target)."
        )
    target_concept = None
    if not isinstance(target_ref, pd.Series):
        candidate = get_concept_class(target_ref)
        if hasattr(candidate, "table_name") and hasattr(candidate, "get_identity_scheme"):
            target_concept = candidate
    if target_concept is None and getattr(rel, "target_concept_name", None):
        concepts = concepts_by_name(model)
        target_concept = concepts.get(rel.target_concept_name)
    if target_concept is not None:
        target = _EntityEnd(
            target_concept,
            _entity_conds(target_ref, target_concept, "target", values, fact, source_concept),
            "__t",
            families,
        )
        target.written = _describe(target_ref)
    else:
        target = _ValueEnd(values.convert(target_ref, "target"))
    index = [values.convert(v, "index", str(i), False) for i, v in enumerate(getattr(rule, "_index", ()))]
    value = getattr(rule, "_value", _NO_VALUE)
    if value is not _NO_VALUE:
        value = values.convert(value, "value", "value", False)
    return _Link(fact, rel, mapping, source, target, values, index, value)
