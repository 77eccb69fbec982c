"""Records and helpers around concepts.

Concept references (query variables) with their callable alias strings, the
identity-scheme mapping ``CallableDict``, the attribute listing record, the
entity-creation intent and its fact records, the reserved-name lists and
checks of concept attribute access, and the explanation of where a missing
property is declared and how it can be reached.
"""

from __future__ import annotations

import re
from collections import deque

from kelvo_duckdb.expression import AliasedExpression, BaseExpression, PropertyReference
from kelvo_duckdb.types import resolve_type_role
from kelvo_duckdb.column_cache import column_exists
from kelvo_duckdb.composite_key import KEY_COLUMN_BESIDE_ID

__all__ = [
    "CONCEPT_ATTRIBUTE_BLOCKLIST",
    "CallableString",
    "ConceptReference",
    "AttributeRepresentation",
    "CallableDict",
    "EntityCreation",
    "RelationshipFact",
    "PropertyFact",
    "check_property_name_not_reserved",
    "find_sibling_property_concepts",
    "find_reachable_property_paths",
    "describe_property_reachability",
    "reference_written",
]

# Names attribute lookup on a concept or a reference never treats as property
# names: fields and operations of the other language classes, which the
# compiler, loaders and serializers probe for.
CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset(
    {
        "active_target", "arg", "args", "children", "Concept", "concept", "concept_ref",
        "define", "definition", "df", "Enum", "expr", "exprs", "filters", "func",
        "get_identity_scheme", "get_pk_column", "identify_by", "is_concept_to_concept",
        "left", "lookup_fields", "model", "op", "original_call", "original_concept",
        "OriginalConcept", "projections", "prop_obj", "prop_ref", "properties", "Property",
        "Relationship", "relationship_path", "right", "select", "semiring",
        "source_concept_name", "sync", "synced", "table", "table_name", "target",
        "target_concept_name", "target_type", "to_df", "to_pandas", "values", "where",
        "wrapper",
    }
)

# Structural fields of every concept; no property or relationship may take their name.
_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset(
    {"extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name"}
)

_UNDECLARED_SUFFIX = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
    "model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
)


def _is_concept(value) -> bool:
    # recursion inside the language core
    from kelvo_duckdb.concept import Concept

    return isinstance(value, Concept)


# ---------------------------------------------------------------------------
# Concept references
# ---------------------------------------------------------------------------


class CallableString(str):
    """The alias text of a reference that can also be called to alias the reference."""

    def __new__(cls, value, ref_obj=None):
        instance = super().__new__(cls, value)
        instance.ref_obj = ref_obj
        return instance

    def __call__(self, alias_name=None):
        if alias_name is None:
            return self
        return AliasedExpression(self.ref_obj, alias_name)


class AttributeRepresentation:
    """One member of a concept's attribute listing: its target and whether it links concepts."""

    def __init__(self, target, is_relationship):
        self._target = target
        self._is_relationship = is_relationship

    def __repr__(self):
        return f"AttributeRepresentation({self._target!r}, {self._is_relationship!r})"


class ConceptReference(BaseExpression):
    """A query variable: one named occurrence of a concept."""

    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self) -> ConceptReference:
        """Join this variable's own entity table as a LEFT JOIN; returns the reference."""
        self.is_optional = True
        return self

    def __repr__(self):
        return str.__str__(self.alias)

    def __getitem__(self, key: str) -> PropertyReference:
        return ConceptReference.__getattr__(self, key)

    def __getattr__(self, name: str) -> PropertyReference:
        fields = self.__dict__
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST or "concept" not in fields:
            raise AttributeError(
                f"ConceptReference '{fields.get('alias')}' has no attribute '{name}'"
            )
        concept = fields["concept"]
        properties = concept.properties

        if name == "id" and "id" not in properties:
            scheme = concept.get_identity_scheme()
            if len(scheme) == 1:
                (key,) = scheme
                if key != "id":
                    return getattr(self, key)
            if "id" not in properties:
                getattr(concept, "id")

        if name not in properties:
            try:
                getattr(concept, name)
            except AttributeError:
                pass

        if name in properties:
            return PropertyReference(self, name, properties[name])

        # A member a supertype holds that was not copied onto this concept is this variable's too: it is
        # no other concept's property.
        for parent in concept.extends:
            try:
                result = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(result, PropertyReference):
                return PropertyReference(self, name, result.prop_obj)

        siblings = find_sibling_property_concepts(concept.model, concept, name)
        if siblings:
            raise AttributeError(
                f"{concept._concept_name} has no property {name!r}."
                + describe_property_reachability(
                    concept.model, concept._concept_name, name, siblings
                )
            )

        raise AttributeError(f"{concept._concept_name} has no property {name!r}" + _UNDECLARED_SUFFIX)


def reference_written(ref) -> str:
    """A variable as its user wrote it, for messages: its own name (``p`` of ``Product.ref("p")``), or
    ``Product.ref()`` for one opened without a name, whose generated alias the user never wrote. (A function,
    not a method: a method would hide a property of that name.)"""
    fields = ref.__dict__
    lookup = fields.get("lookup_fields")
    if lookup and fields.get("_auto_alias"):
        # A look-up by its concept and the values it looks up, as written.
        shown = ", ".join(str(k) + "=" + (repr(v) if isinstance(v, (str, int, float, bool)) else str(v))
                          for k, v in lookup.items())
        return str(getattr(fields.get("concept"), "_concept_name", "?")) + ".lookup(" + shown + ")"
    if fields.get("_auto_alias"):
        return str(getattr(fields.get("concept"), "_concept_name", "?")) + ".ref()"
    return str.__str__(fields.get("alias"))


# ---------------------------------------------------------------------------
# Identity schemes
# ---------------------------------------------------------------------------


class CallableDict(dict):
    """A concept's identity scheme: key name to type role.

    Calling it with property references of the concept replaces the scheme, as
    in ``Flight.identify_by(Flight.carrier, Flight.number)``.
    """

    def __init__(self, concept, initial_dict=None):
        super().__init__(initial_dict if initial_dict else {})
        self.concept = concept

    def __call__(self, *props):
        for prop_ref in props:
            if prop_ref.concept_ref is not self.concept:
                raise ValueError("Cannot configure identity using property of another concept")
        self.clear()
        for prop_ref in props:
            self[prop_ref._name] = resolve_type_role(
                getattr(prop_ref.prop_obj, "target_type", None)
            )
        self.concept._sync_schema()


# ---------------------------------------------------------------------------
# Reserved names, sibling search, live columns
# ---------------------------------------------------------------------------


# Operations a member of the same name would hide on the concept (``Order.new``
# would stop creating orders) or that make a concept look like a query to the
# calls that accept either. The reference methods a declared property may
# hide on purpose (``ref``, ``alias`` and the path sugar) are not among them.
_CONCEPT_OPERATION_NAMES = frozenset(
    {
        "new", "lookup", "to_identity", "require", "get_identity_scheme",
        "get_identity_includes_type", "get_labels", "select", "where", "define",
        "to_df", "to_pandas",
    }
)


def check_property_name_not_reserved(name, concept_name=None):
    """Refuse binding a property or relationship under a concept's structural field name."""
    if name in _CONCEPT_OPERATION_NAMES:
        where = f" of {concept_name!r}" if concept_name else ""
        raise ValueError(
            f"{name!r} cannot be the name of a property or relationship{where}: it would hide "
            f"the concept's own {name}(...) operation (or make the concept pass for a query "
            "where one is accepted). Declare it under another member name, e.g. with the role "
            f"{{String:{name}_}} or short_name={name + '_'!r}, and column_name={name!r} to keep "
            "the column's name."
        )
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        return
    where = f" on {concept_name!r}" if concept_name else ""
    raise ValueError(
        f"{name!r} is reserved{where} -- it collides with a Concept's own structural attribute "
        "(e.g. Concept.model, the concept's back-reference to its owning Model) and assigning a "
        "Property/Relationship to it would silently break every later use of that attribute "
        f"across the whole model, not just this property. Use a different member name, e.g. "
        f"{name}_, with column_name={name!r} to keep the real column name."
    )


_IDENTITY_KEY_RE = re.compile(r"^[A-Za-z0-9_]+$")


def check_identity_key_name(key, concept_name):
    """Refuse an ``identify_by`` key that cannot be a member of the concept: a name other than letters,
    digits and underscores, or one that would hide the concept's own operations or attributes."""
    if not isinstance(key, str) or not _IDENTITY_KEY_RE.match(key):
        raise ValueError(
            f"Concept({concept_name!r}, identify_by=...): the key {key!r} is not a member name; a "
            "key name is letters, digits and underscores, e.g. identify_by={'code': String}."
        )
    if key == KEY_COLUMN_BESIDE_ID:
        raise ValueError(
            f"Concept({concept_name!r}, identify_by=...): the key name {key!r} is the column the model "
            "generates for the key text of an identity of several fields; name the key otherwise, e.g. "
            "identify_by={'key': String}."
        )
    check_property_name_not_reserved(key, concept_name)


def accepts_identity_key(key, concept_name=None):
    """Whether ``identify_by`` takes ``key`` as a key name (``check_identity_key_name`` refuses it not)."""
    try:
        check_identity_key_name(key, concept_name)
    except ValueError:
        return False
    return True


def find_sibling_property_concepts(model, requesting_concept, name):
    """Names of the other (non-synthetic) concepts whose properties hold ``name``."""
    if name == "id":
        return []
    if getattr(requesting_concept, "_is_cte_backed", False):
        return []
    siblings = []
    for concept in model.concepts:
        if concept is requesting_concept:
            continue
        if getattr(concept, "_is_cte_backed", False):
            continue
        if name in concept.properties:
            siblings.append(concept._concept_name)
    return siblings


def _real_column_exists(model, table_name, column_name):
    """Whether the live table has the column (any capitalisation), from the column cache."""
    return column_exists(model, table_name, column_name)


# ---------------------------------------------------------------------------
# Entity creation and facts
# ---------------------------------------------------------------------------


class RelationshipFact:
    """A link from a new entity to another entity through a relationship member."""

    def __init__(self, relationship_name, source, target):
        self.relationship_name = relationship_name
        self._source = source
        self._target = target


class PropertyFact:
    """A value of a property of a new entity."""

    def __init__(self, entity_creation, property_name, value):
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class EntityCreation:
    """The intent to create one entity of ``_concept`` with the values ``_properties``."""

    def __init__(self, concept, fields):
        self._concept = concept
        self._properties = fields
        model = concept.model
        # recursion inside the language core
        from kelvo_duckdb.expression import next_ref_number

        self._var_name = f"{concept._concept_name.lower()}_{next_ref_number(model)}"

    def __getattr__(self, name):
        concept = self.__dict__.get("_concept")
        if concept is None:
            raise AttributeError(f"EntityCreation has no attribute '{name}'")
        attributes = concept._attributes
        if name not in attributes:
            raise AttributeError(
                f"EntityCreation for concept '{concept._concept_name}' has no attribute '{name}'"
            )
        member = concept.properties.get(name)
        creation = self

        if attributes[name]._is_relationship and _is_relationship_object(member):

            def link_func(target):
                return RelationshipFact(name, creation, target)

            return link_func

        def prop_func(target):
            creation._properties[name] = target
            return PropertyFact(creation, name, target)

        return prop_func


def _is_relationship_object(value) -> bool:
    # recursion inside the language core
    from kelvo_duckdb.relationship import Relationship

    return isinstance(value, Relationship)


# ---------------------------------------------------------------------------
# Where a missing property is declared, and how to get there
# ---------------------------------------------------------------------------


def _schema_graph(model):
    own = {}
    fks = {}
    for concept in model.concepts:
        name = concept._concept_name
        owned = own.setdefault(name, set())
        edges = fks.setdefault(name, [])
        for member, prop in (getattr(concept, "properties", None) or {}).items():
            if getattr(prop, "is_concept_to_concept", False):
                target = getattr(prop, "target_concept_name", None)
                if target:
                    edges.append((member, target))
            else:
                owned.add(member)
    return own, fks


def find_reachable_property_paths(model, start_concept_name, prop_name, max_hops=3):
    """All shortest routes (lists of member names) to a concept owning ``prop_name``."""
    own, fks = _schema_graph(model)
    if start_concept_name not in own:
        return []
    found = []
    depth_of = {start_concept_name: 0}
    queue = deque([(start_concept_name, [])])
    while queue:
        node, route = queue.popleft()
        if len(route) >= max_hops:
            continue
        for member, target in fks.get(node, ()):
            step = route + [member]
            if prop_name in own.get(target, ()):
                found.append(step)
                continue
            previous = depth_of.get(target)
            if previous is None or previous == len(step):
                depth_of[target] = len(step)
                queue.append((target, step))
    if not found:
        return []
    shortest = min(len(route) for route in found)
    return [route for route in found if len(route) == shortest]


def _walk_to_target_concept_name(model, start_concept_name, path):
    node = start_concept_name
    index = model.concept_index
    for member in path:
        concept = index.get(node)
        if concept is None:
            continue
        prop = concept.properties.get(member)
        target = getattr(prop, "target_concept_name", None) if prop is not None else None
        if target:
            node = target
    return node


def describe_property_reachability(model, start_concept_name, prop_name, siblings):
    """Text to append to a missing-property message: empty, or starting with two line feeds."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (
            f"\n\nNot reachable from {start_concept_name} (within 3 hops). Defined on: "
            + ", ".join(siblings)
        )
    reached = [(route, _walk_to_target_concept_name(model, start_concept_name, route)) for route in paths]
    full_paths = [".".join([start_concept_name, *route, prop_name]) for route, _ in reached]
    width = max(len(text) for text in full_paths)
    lines = [
        f"    {text.ljust(width)}    ({target})"
        for text, (_, target) in zip(full_paths, reached)
    ]
    result = f"\n\nReachable from {start_concept_name}:\n" + "\n".join(lines)
    targets = {target for _, target in reached}
    unreachable = [name for name in siblings if name not in targets]
    if unreachable:
        result += (
            f"\n\nAlso defined on, but not reachable from {start_concept_name}: "
            + ", ".join(unreachable)
        )
    return result


# ---------------------------------------------------------------------------
# Redeclaration
# ---------------------------------------------------------------------------


def _identity_text(scheme):
    """A declared identity scheme as its key names and type names, for comparing and showing."""
    # recursion inside the language core
    from kelvo_duckdb.types import resolve_type_role

    shown = []
    for key, key_type in (scheme or {}).items():
        concept_name = getattr(key_type, "__dict__", {}).get("_concept_name")
        if concept_name is not None:
            shown.append(f"{key!r}: {concept_name}")
        else:
            resolved = resolve_type_role(key_type)
            shown.append(f"{key!r}: {getattr(resolved, 'name', resolved)}")
    return "{" + ", ".join(shown) + "}"


def refuse_concept_redeclaration(existing, identify_by):
    """Refuse declaring a registered concept again with another identity scheme.

    The model's ``Concept(...)`` hands back the concept already declared
    under a name; an identity that disagrees with it would otherwise be
    dropped without a word, and the first write of a key it does not have
    would fail far from here.
    """
    if not identify_by:
        return
    if not hasattr(identify_by, "items"):
        try:
            identify_by = dict(identify_by)
        except (TypeError, ValueError):
            return  # the declaration's own check explains the shape
    name = existing._concept_name
    declared, asked = _identity_text(existing.identify_by), _identity_text(identify_by)
    if declared == asked:
        return
    shown = "identify_by=" + declared if existing.identify_by else "no identify_by (a generated id)"
    raise ValueError(
        f"Concept({name!r}, identify_by={asked}): {name} is already declared in this model with "
        f"{shown}. A concept keeps the identity it was declared with: call Concept({name!r}) "
        "without identify_by to get it, or declare the other one under another name."
    )
