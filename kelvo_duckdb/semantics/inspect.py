"""A read-only overview of what a model declares.

``schema(model)`` describes the model's concepts with their identities,
plain properties and relationships; ``to_concept`` resolves any handle of
the language to the concept it is about; ``fields`` lists the field
references of a concept, a concept reference or a relation. Everything
here reads the model's registries in memory: no statement runs, nothing is
flushed, and the model is left unchanged.

Example::

    from kelvo_duckdb.semantics import inspect
    print(inspect.schema(m))   # each concept with its identity, properties and relationships
    inspect.to_concept(p)      # the concept a reference is about
"""

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.relationship import Property, Relationship

__all__ = ["ModelSchema", "schema", "fields", "to_concept"]

_SENTINEL = object()


def _identity_names(concept):
    identify_by = getattr(concept, "identify_by", None)
    if identify_by:
        return list(identify_by.keys())
    return ["id"]


def _is_relationship_entry(entry):
    # A concept-valued Property is listed among the relationships and a
    # primitive-valued Relationship among the plain properties.
    return bool(getattr(entry, "is_concept_to_concept", False))


def _plain_property_names(concept):
    return [name for name, entry in concept.properties.items() if not _is_relationship_entry(entry)]


def _lookup(model, concept_name):
    return model.concept_index.get(concept_name)


class ModelSchema:
    """The overview of one model's concepts, as a dictionary or as indented text."""

    def __init__(self, model):
        self.model = model

    def __getitem__(self, concept_name):
        concept = self.model.concept_index.get(concept_name)
        if concept is None:
            raise KeyError(f"Concept '{concept_name}' not found in model.")
        return self._concept_to_dict(concept_name, concept)

    def _concept_to_dict(self, cname, concept):
        identity = _identity_names(concept)
        properties = {}
        relationships = {}
        for name, entry in concept.properties.items():
            if _is_relationship_entry(entry):
                relationships[name] = {
                    "target": entry.target_concept_name,
                    "inverse": getattr(entry, "inverse", None),
                }
            else:
                properties[name] = {
                    "type": entry.target_type if hasattr(entry, "target_type") else "Any",
                    "column": getattr(entry, "column_name", None),
                }
        return {
            "name": cname,
            "identity": identity,
            "properties": properties,
            "relationships": relationships,
        }

    def to_dict(self):
        """The whole overview: {"concepts": {registry name: concept entry}}."""
        concepts = {}
        for cname, concept in self.model.concept_index.items():
            concepts[cname] = self._concept_to_dict(cname, concept)
        return {"concepts": concepts}

    def __repr__(self):
        lines = [f"Model: {self.model.name}"]
        for cname, concept in self.model.concept_index.items():
            lines.append(f"  Concept: {cname}")
            lines.append("    Identity: " + ", ".join(_identity_names(concept)))
            plain = [name for name, entry in concept.properties.items() if not _is_relationship_entry(entry)]
            if plain:
                lines.append("    Properties: " + ", ".join(plain))
            related = [name for name, entry in concept.properties.items() if _is_relationship_entry(entry)]
            if related:
                lines.append("    Relationships: " + ", ".join(related))
        return "\n".join(lines)


def schema(model):
    """A new read-only overview of ``model``."""
    return ModelSchema(model)


def to_concept(obj, default=_SENTINEL):
    """The concept a handle is about.

    A concept is returned as it is; a concept reference gives its concept; a
    property or relationship (or a reference to one) gives the concept at
    its value end when it is concept-valued, else the concept that owns it.
    When the handle cannot be resolved, ``default`` is returned if one was
    passed (``None`` included), otherwise ValueError is raised.
    """
    prop_obj = getattr(obj, "prop_obj", None)
    if prop_obj:
        obj = prop_obj
    if isinstance(obj, Concept):
        return obj
    if isinstance(obj, ConceptReference):
        return obj.concept
    if isinstance(obj, (Property, Relationship)):
        if obj.is_concept_to_concept and obj.target_concept_name:
            found = _lookup(obj.model, obj.target_concept_name)
        else:
            found = _lookup(obj.model, obj.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise ValueError(f"Could not resolve handle {obj} to a Concept.")


def _references_through(holder, concept):
    return tuple(getattr(holder, name) for name in _plain_property_names(concept))


def fields(rel):
    """The field references of a concept, a concept reference or a relation, as a tuple.

    A concept or a concept reference lists its plain properties, reached
    through it. A reference to a concept-valued relation, or such a
    relation itself, lists the plain properties of the target concept,
    reached through the relation. Anything else comes back as the
    one-element tuple holding it.
    """
    if isinstance(rel, Concept):
        return _references_through(rel, rel)
    if isinstance(rel, ConceptReference):
        return _references_through(rel, rel.concept)
    if isinstance(rel, PropertyReference):
        p = rel.prop_obj
        if p.is_concept_to_concept and p.target_concept_name:
            target = _lookup(p.model, p.target_concept_name)
            if target is not None:
                return _references_through(rel, target)
        return (rel,)
    if isinstance(rel, (Property, Relationship)):
        if rel.is_concept_to_concept and rel.target_concept_name:
            target = _lookup(rel.model, rel.target_concept_name)
            source = _lookup(rel.model, rel.source_concept_name)
            if target is not None and source is not None:
                reference = PropertyReference(source, rel.name, rel)
                return _references_through(reference, target)
        return (rel,)
    return (rel,)
