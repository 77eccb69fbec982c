"""Functional properties and the readings they are declared with.

A reading is the text an interpolated declaration renders to: concepts,
relationships and types stand in it as placeholders such as
``{Concept:Person}``, ``{Concept:Person:parent}``, ``{Primitive:Integer}``
or ``{Primitive:Float:weight}``.  This module reads those texts
(:func:`parse_fstring_placeholders`, :func:`parse_fstring`,
:func:`infer_name`), declares and binds :class:`Property` objects, and
holds the call-shape refusals shared by properties, property references and
relationships of the weighted-binary shape (two concepts and one value).
"""

from __future__ import annotations

import re
from kelvo_duckdb.column_cache import column_exists
from kelvo_duckdb.storage_undo import binding_undone_on_failure
from kelvo_duckdb.model_state import storage_steps, concepts_by_name, semiring_assigned

_PLACEHOLDER_RE = re.compile(
    r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}"
)
_PLAIN_BRACE_GROUP_RE = re.compile(r"\{[a-zA-Z0-9_:]+\}")
_BRACE_GROUP_RE = re.compile(r"\{[^{}]*\}")
_PLACEHOLDER_HEAD_RE = re.compile(r"^(Concept|Primitive):([^:]*)(?::(.*))?$")
_WORD_RE = re.compile(r"^[a-zA-Z0-9_]+$")
_NON_WORD_RE = re.compile(r"[^a-zA-Z0-9_]")

# Characters the relationship mapping text uses as separators; a name that
# holds one of them cannot be registered with the catalog.
MAPPING_TEXT_SEPARATORS = (":", ",", "!", "#", "@")

PROP_CALL_SPELLING = "direct call form Prop(source, target, value)"


# ---------------------------------------------------------------------------
# Readings
# ---------------------------------------------------------------------------

def parse_fstring_placeholders(fstring):
    """List the placeholders of a reading in order of appearance.

    Parameters
    ----------
    fstring : str
        The rendered reading.

    Returns
    -------
    list of dict
        One record per placeholder with the keys ``"type"`` ("Concept" or
        "Primitive"), ``"name"`` and ``"role"`` (None when absent).

    Examples
    --------
    >>> parse_fstring_placeholders("{Concept:Person} has {Concept:Person:parent}")
    [{'type': 'Concept', 'name': 'Person', 'role': None}, {'type': 'Concept', 'name': 'Person', 'role': 'parent'}]
    """
    records = []
    for match in _PLACEHOLDER_RE.finditer(fstring):
        records.append(
            {"type": match.group(1), "name": match.group(2), "role": match.group(3) or None}
        )
    return records


def parse_fstring(fstring):
    """Split a reading's placeholders into concepts and types.

    Returns
    -------
    tuple of four lists
        ``(bare_concepts, concept_roles, bare_types, type_roles)``: names of
        role-less Concept placeholders, (name, role) pairs of Concept
        placeholders with a role, names of role-less Primitive placeholders
        and (type name, role) pairs of Primitive placeholders with a role.

    Examples
    --------
    >>> parse_fstring("{Concept:A} to {Concept:B} has {Primitive:Float:w}")
    (['A', 'B'], [], [], [('Float', 'w')])
    """
    bare_concepts, concept_roles, bare_types, type_roles = [], [], [], []
    for record in parse_fstring_placeholders(fstring):
        name, role = record["name"], record["role"]
        if record["type"] == "Concept":
            if role is None:
                bare_concepts.append(name)
            else:
                concept_roles.append((name, role))
        else:
            if role is None:
                bare_types.append(name)
            else:
                type_roles.append((name, role))
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring):
    """Derive a relation name from the words outside the placeholders.

    Examples
    --------
    >>> infer_name("{Concept:Person} is parent of {Concept:Person}")
    'is_parent_of'
    >>> infer_name("{Concept:Person} {Primitive:Integer:age}")
    ''
    """
    text = _PLAIN_BRACE_GROUP_RE.sub(" ", fstring)
    text = _NON_WORD_RE.sub(" ", text)
    return "_".join(text.split()).lower()


def check_reading(call, fstring, needs_placeholder=True):
    """Refuse a reading that the placeholder grammar cannot read as written.

    Every brace group of the reading must be one placeholder: a concept
    (``{Concept:Name}`` or ``{Concept:Name:role}``) or a type
    (``{Primitive:Type}`` or ``{Primitive:Type:role}``), whose role is made
    of letters, digits and underscores. A group that is not read would
    otherwise fall into the words of the reading and silently become part of
    the member's name. With ``needs_placeholder`` the reading must also name
    at least one concept or type.
    """
    example = 'f"{Product} has {Float:price}"'
    if not isinstance(fstring, str):
        raise TypeError(
            f"{call} takes the reading as text, an f-string such as {example}; got "
            f"{type(fstring).__name__}: {fstring!r}."
        )
    if not fstring.strip():
        raise ValueError(
            f"{call} got an empty reading; write the reading as an f-string that interpolates "
            f"its concepts and types, e.g. {example}."
        )
    for group in _BRACE_GROUP_RE.findall(fstring):
        if _PLACEHOLDER_RE.fullmatch(group):
            continue
        head = _PLACEHOLDER_HEAD_RE.match(group[1:-1])
        if head is None:
            raise ValueError(
                f"{call}: the reading {fstring!r} holds {group!r}, which is neither a concept nor "
                "a type. Interpolate a declared concept or a type object into an f-string, "
                f"e.g. {example}, instead of writing the braces as text."
            )
        kind, name, role = head.group(1), head.group(2), head.group(3)
        if role is not None and not _WORD_RE.match(role):
            fixed = _NON_WORD_RE.sub("_", role.strip()) or "name"
            raise ValueError(
                f"{call}: the role {role!r} in {group!r} of the reading {fstring!r} is not a "
                "name: a role holds only letters, digits and underscores. Write "
                f"{{{name}:{fixed}}} instead."
            )
        raise ValueError(
            f"{call}: {group!r} in the reading {fstring!r} names {name!r}, which is not a "
            f"{'type' if kind == 'Primitive' else 'concept'} name a reading can carry (letters, "
            "digits and underscores). Interpolate the declared object itself, e.g. " + example + "."
        )
    stray = _BRACE_GROUP_RE.sub("", fstring)
    if "{" in stray or "}" in stray:
        raise ValueError(
            f"{call}: the reading {fstring!r} has an unbalanced brace; every placeholder is one "
            f"{{...}} group, e.g. {example}."
        )
    if needs_placeholder and not _PLACEHOLDER_RE.search(fstring):
        raise ValueError(
            f"{call}: the reading {fstring!r} names no concept and no type, so it declares "
            f"nothing. Interpolate the concept it belongs to and its value type, e.g. {example}."
        )


# ---------------------------------------------------------------------------
# Storage mapping records
# ---------------------------------------------------------------------------

def _refuse_mapping_separators(owner, field, value):
    """Refuse a storage name the relationship mapping text cannot carry."""
    if not isinstance(value, str):
        return
    bad = [ch for ch in MAPPING_TEXT_SEPARATORS if ch in value]
    if bad:
        raise ValueError(
            f"{owner}: {field} {value!r} contains {', '.join(repr(c) for c in bad)}, "
            "which the catalog's mapping text uses as a separator and cannot carry. "
            "Choose a name without ':', ',', '!', '#' or '@' (for example "
            f"{_suggest_name(value)!r})."
        )


def _suggest_name(value):
    out = value
    for ch in MAPPING_TEXT_SEPARATORS:
        out = out.replace(ch, "_")
    return out


class ForeignKey:
    """Storage of a property or relationship in a foreign-key column.

    Parameters
    ----------
    column_name : str
        The column that holds the referenced entity's key.

    Raises
    ------
    ValueError
        When the column name holds a character of the mapping text syntax.

    Example: ``m.Property(f"{Order} placed by {Customer:customer}", mapped_to=ForeignKey("cust_id"))``
    """

    def __init__(self, column_name):
        _refuse_mapping_separators("ForeignKey(column_name)", "column_name", column_name)
        self.column_name = column_name


class PropertyDefinition:
    """The assignment of a value to a computed or static property."""

    def __init__(self, prop_ref, value):
        self.prop_ref = prop_ref
        self.value = value


# ---------------------------------------------------------------------------
# Weighted-binary call refusals
# ---------------------------------------------------------------------------

def _index_roles(prop):
    return list(getattr(prop, "extra_primitive_roles", None) or [])


def _role_list(roles):
    return ", ".join(str(pair[1]) for pair in roles)


def _is_weighted_binary(prop):
    if not getattr(prop, "is_concept_to_concept", False):
        return False
    return getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
    """Refuse a weighted-binary call with more arguments than its roles take."""
    roles = _index_roles(prop)
    expected = expected + len(roles)
    if arg_count <= expected:
        return
    if not _is_weighted_binary(prop):
        return
    name = getattr(prop, "name", "?")
    if roles:
        raise TypeError(
            f"Property {name!r} is a weighted-binary relation indexed by {_role_list(roles)}, "
            f"so the {spelling} takes {expected} arguments (its concepts, one value per index "
            f"role, then the value); {arg_count} were given."
        )
    raise TypeError(
        f"Property {name!r} is a weighted-binary property (2 concepts + 1 value), so the "
        f"{spelling} takes {expected} arguments; {arg_count} were given. To index the value by "
        "something in addition to its two concepts -- a quantity that also varies by day -- "
        'declare the extra role in the reading itself, e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}".'
    )


def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
    """Refuse a two-argument weighted-binary call whose arguments are both concepts."""
    if len(args) != 2:
        return
    if not _is_weighted_binary(prop):
        return
    # recursion inside the language core
    from .concept import Concept
    # recursion inside the language core
    from .concept_helpers import ConceptReference

    if not isinstance(args[1], (Concept, ConceptReference)):
        return
    name = getattr(prop, "name", "?")
    roles = _index_roles(prop)
    if roles:
        n = len(roles)
        raise TypeError(
            f"{name!r} is a weighted-binary relation indexed by {_role_list(roles)}, so the "
            f"{spelling} takes {3 + n} arguments (source, target, {n} index value(s), value); "
            "2 were given, both concepts, leaving no index or value argument."
        )
    raise TypeError(
        f"{name!r} is a weighted-binary relationship (2 concepts + 1 value), so the {spelling} "
        "takes 3 arguments; 2 were given, both concepts, leaving no value argument. Pass the "
        "value too -- Prop(source, target, value) -- or use the dotted form "
        "source.prop(target, value). Reading the pairs without the value is not a supported "
        "spelling: it used to compile to a query that silently returned no rows."
    )


def raise_if_index_role_in_target_position(prop, args):
    """Refuse a primitive variable where a 3-argument weighted call wants its target concept."""
    if len(args) < 2:
        return
    # recursion inside the language core
    from .types import PrimitiveReference

    if not isinstance(args[1], PrimitiveReference):
        return
    if not getattr(prop, "is_concept_to_concept", False):
        return
    if _index_roles(prop):
        return
    if getattr(prop, "target_type", None) is None and getattr(prop, "value_type", None) is None:
        return
    name = getattr(prop, "name", "?")
    raise TypeError(
        f"Property {name!r} is a weighted-binary property (2 concepts + 1 value), and the second "
        "argument of a 3-argument call is its TARGET CONCEPT -- a primitive was given instead, "
        "which reads as the dotted call form with an extra index role (a.prop(b, index, value)). "
        "A value indexed by something in addition to its two concepts isn't representable yet; "
        "its bridge table has exactly (source_key, target_key, value) columns. Use the "
        "3-argument direct form Prop(source, target, value), or declare a concept for the extra "
        "index."
    )


# ---------------------------------------------------------------------------
# Property
# ---------------------------------------------------------------------------

def _concept_name_of(source):
    """The concept name of a binding source, read without attribute hooks' fallbacks."""
    try:
        return getattr(source, "_concept_name", None)
    except Exception:
        return None


def _check_member_name(source, name):
    """Refuse a member name that would overwrite a structural field of the source."""
    # recursion inside the language core
    from .concept_helpers import check_property_name_not_reserved
    # recursion inside the language core
    from .relationship import Relationship

    check_property_name_not_reserved(name, _concept_name_of(source))
    if isinstance(source, Relationship):
        # recursion inside the language core
        from .expression import PropertyReference

        fields = vars(source)
        if hasattr(type(source), name) or (
            name in fields and not isinstance(fields[name], PropertyReference)
        ):
            raise ValueError(
                f"{name!r} cannot be a property of relationship {str(source)!r}: it is one of the "
                "relationship's own fields, and binding a property under it would overwrite that "
                f"field. Use a different member name, e.g. {name}_, with column_name={name!r} to "
                "keep the real column name."
            )


def _declared_shape(prop):
    """What a declaration says a member holds: a concept's name or a type's name."""
    if getattr(prop, "is_concept_to_concept", False):
        shape = "concept " + str(getattr(prop, "target_concept_name", None))
        if getattr(prop, "target_type", None) is not None:
            shape += " with a " + str(prop.target) + " value"
        return shape
    return "type " + str(getattr(prop, "target", None))


def _refuse_redeclaration(source, prop):
    """Refuse declaring a member again on the same concept with another target.

    The first declaration owns the column; a second one with another type
    would otherwise be dropped without a word, or rebind the member over a
    column of the first type.
    """
    concept_name = _concept_name_of(source)
    if concept_name is None:
        return
    existing = (getattr(source, "properties", None) or {}).get(prop.name)
    if existing is None or existing is prop or not isinstance(existing, Property):
        return
    if getattr(existing, "source_concept_name", None) != concept_name:
        return  # inherited from a supertype: the subtype declares its own
    old, new = _declared_shape(existing), _declared_shape(prop)
    if old == new:
        return
    raise ValueError(
        f"Property({prop.fstring!r}): {concept_name}.{prop.name} is already declared as "
        f"{getattr(existing, 'fstring', '?')!r}, holding {old}, not {new}. A member keeps the "
        "type it was declared with; declare this one under another name (short_name=... or a "
        "different role), or declare it once with the type you mean."
    )


def _binding_undone_on_failure(prop, source, name):
    """A refused binding of ``prop`` as member ``name`` of ``source`` leaves the model as if it had never
    been made: members, attributes, the property's own fields and its storage; the refusal propagates."""
    return binding_undone_on_failure(prop, source, (name,), bound_before="placeholder_name" in vars(prop))


def _mark_schema_dirty(model):
    if model is not None:
        model.state.schema_changed()


class Property:
    """A functional (many-to-one) property declared by a reading.

    Parameters
    ----------
    model : Model
        The owning model.
    fstring : str
        The rendered reading, e.g. ``f"{Person} has {Integer:age}"``.
    column_name : str, optional
        The storage column; derived from the name when omitted.
    mapped_to : ForeignKey or JoinTable, optional
        An explicit storage mapping.
    required : bool
        Make the value column NOT NULL.
    inverse : str, optional
        The name of the relation this property is the inverse of.
    short_name : str, optional
        The member name, replacing the name taken from the reading.
    sync : bool
        Run the storage synchronisation when binding.

    Raises
    ------
    TypeError
        For a non-text ``column_name``, an unsupported ``mapped_to`` or a
        reading that is not text.
    ValueError
        For an unrecognised primitive type or a reserved member name.

    Example: ``m.Property(f"{Person} has {Integer:age}"); m.where(Person.age > 30)``
    """


    def __repr__(self):
        d = self.__dict__
        target = d.get("target_type") or d.get("target_concept_name")
        return ("<Property " + str(d.get("source_concept_name")) + "." + str(d.get("name"))
                + (" -> " + str(getattr(target, "name", target)) if target is not None else "")
                + ": " + repr(_readable_reading(d.get("fstring"))) + ">")

    def __setattr__(self, attr, value):
        if attr == "semiring":
            semiring_assigned(self, value)
        object.__setattr__(self, attr, value)

    def __init__(self, model, fstring, column_name=None, mapped_to=None, required=False,
                 inverse=None, short_name=None, sync=True):
        check_reading("Property(" + repr(fstring) + ")", fstring)
        self.model = model
        self.fstring = fstring

        if column_name is not None and not isinstance(column_name, str):
            raise TypeError(
                "Property column_name must be a string, got "
                f"{type(column_name).__name__}: {column_name!r} -- a composite (multi-column) "
                "foreign key mapping isn't supported yet."
            )
        self.column_name = column_name
        self._custom_column_name = column_name is not None

        if mapped_to is not None:
            # recursion inside the language core
            from .relationship import JoinTable

            if not isinstance(mapped_to, (ForeignKey, JoinTable)):
                raise TypeError(
                    "Property mapped_to must be a ForeignKey or JoinTable instance, got "
                    f"{type(mapped_to).__name__}: {mapped_to!r}"
                )
            # recursion inside the language core
            from .relationship import refuse_concept_table_as_bridge

            refuse_concept_table_as_bridge(model, "Property(" + repr(fstring) + ")", mapped_to)
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None

        self.required = required
        self.inverse = inverse
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.target_type = None
        self.definition = None
        # The rule a define() without where(...) stated for a total or window of the property: the next
        # such definition of the property replaces it (pending_rules.py).
        self.defining_rule = None
        self.is_concept_to_concept = False

        bare_concepts, concept_roles, bare_types, type_roles = parse_fstring(fstring)
        self.concepts_and_roles = [
            (rec["name"], rec["role"])
            for rec in parse_fstring_placeholders(fstring)
            if rec["type"] == "Concept"
        ]
        concept_count = len(self.concepts_and_roles)

        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]

        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
        elif len(bare_concepts) >= 2:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True

        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) >= 2 else []

        if type_roles:
            self.name = type_roles[-1][1]
            self.target_type = type_roles[-1][0]
            if concept_count < 2:
                self.is_concept_to_concept = False
        elif bare_types:
            self.target_type = bare_types[0]
            if concept_count < 2:
                self.is_concept_to_concept = False

        if short_name is not None:
            self.name = short_name
        if self.name is None:
            self.name = infer_name(fstring)

        if self.target_type is not None and not (
            isinstance(self.target_type, str) and self.target_type.startswith("Number.size(")
        ):
            # recursion inside the language core
            from .types import resolve_primitive_type_name

            self.target_type = resolve_primitive_type_name(self.target_type)

        if self.column_name is None:
            self.column_name = self.name

        if self.source_concept_name and self.name:
            source = self._find_source()
            if source is not None:
                # recursion inside the language core
                from .expression import PropertyReference

                _check_member_name(source, self.name)
                _refuse_redeclaration(source, self)
                with _binding_undone_on_failure(self, source, self.name):
                    source.properties[self.name] = self
                    setattr(source, self.name, PropertyReference(source, self.name, self))
                    self._bind(source, self.name, _concept_name_of(source), sync)

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV:" text of the value bridge of an indexed value property, or None."""
        bridges = getattr(self, "_primitive_bridges", None)
        bridge = bridges.get(concept_name or self.source_concept_name) if bridges else None
        if bridge is None:
            return None
        # recursion inside the language core
        from .relationship import jt_mapping_string

        return jt_mapping_string(bridge, prefix="JV")

    # -- binding -------------------------------------------------------------

    def _find_source(self):
        """The registered concept, or relationship, the reading names as source."""
        concepts = concepts_by_name(self.model)
        if not concepts:
            return None
        concept = concepts.get(self.source_concept_name)
        if concept is not None:
            return concept
        # recursion inside the language core
        from .relationship import Relationship

        for candidate in list(concepts.values()):
            members = getattr(candidate, "properties", None) or {}
            member = members.get(self.source_concept_name)
            if member is None:
                continue
            if isinstance(member, Relationship):
                return member
            if getattr(member, "is_concept_to_concept", False):
                raise TypeError(
                    f"Property {self.fstring!r} names {self.source_concept_name!r} as its "
                    f"source, but {self.source_concept_name!r} is a Property of "
                    f"{_concept_name_of(candidate)!r}, and a Property cannot carry properties "
                    "of its own. Declare it as a Relationship to attach properties to it, or "
                    "name a concept as the source."
                )
        return None

    def bind_name(self, source_concept, name, sync=True):
        """Bind the property to ``source_concept`` as member ``name``; a refused binding changes nothing."""
        concept_name = _concept_name_of(source_concept)
        _check_member_name(source_concept, name)
        with _binding_undone_on_failure(self, source_concept, name):
            self._bind(source_concept, name, concept_name, sync)

    def _bind(self, source_concept, name, concept_name, sync):
        # recursion inside the language core
        from .concept_helpers import _real_column_exists
        # recursion inside the language core
        from .expression import PropertyReference

        self.name = name
        self.placeholder_name = name
        if concept_name is not None:
            self.source_concept_name = concept_name
        else:
            self.source_concept_name = getattr(source_concept, "name", None)

        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))

        if not self._custom_column_name:
            if self.is_concept_to_concept and self.target_type is None:
                model = getattr(source_concept, "model", None)
                try:
                    table = getattr(source_concept, "table_name", None)
                except Exception:
                    table = None
                if model is not None and table and _real_column_exists(model, table, name):
                    self.column_name = name
                else:
                    self.column_name = f"{name}_id"
            elif self.is_concept_to_concept:
                pass  # weighted-binary: stored in its join table, column kept
            else:
                self.column_name = name

        if sync:
            self._sync_schema(source_concept)

    def _sync_signature(self, source_concept):
        """Everything the storage synchronisation's effects depend on, or None."""
        try:
            mapping = self.mapped_to
            return (
                _concept_name_of(source_concept),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                getattr(self, "target_type", None) is not None,
            )
        except Exception:
            return None

    def _sync_schema(self, source_concept):
        """Bring the storage on ``source_concept`` up to date when its inputs changed."""
        if not getattr(source_concept, "_synced", True):
            return None
        _mark_schema_dirty(self.model)
        entry = self._sync_signature(source_concept)
        if entry is not None and entry == getattr(self, "_completed_sync_signature", None):
            return None
        # recursion inside the language core
        from .property_schema import sync_property_schema

        with storage_steps(self.model):
            completed = sync_property_schema(self, source_concept)
        if completed is True:
            self._completed_sync_signature = self._sync_signature(source_concept)
        return completed

    def _column_exists(self, table_name, column_name):
        return column_exists(self.model, table_name, column_name)

    # -- call form ------------------------------------------------------------

    def __call__(self, *args):
        # recursion inside the language core
        from .expression import PropertyReference, PropertyReferenceCall

        raise_if_extra_index_roles_called(self, len(args), 3, PROP_CALL_SPELLING)
        raise_if_weighted_binary_call_omits_value(self, args, PROP_CALL_SPELLING)
        if len(args) == 3:
            raise_if_index_role_in_target_position(self, args)
        n = len(_index_roles(self))
        if len(args) == 3 + n and self.is_concept_to_concept and self.target_type is not None:
            ref = PropertyReference(args[0], self.name, self)
            target = (args[1], args[-1]) + tuple(args[2:-1])
            return PropertyReferenceCall(ref, target)
        return PropertyReferenceCall(self, tuple(args))

    # -- operators ------------------------------------------------------------

    def _ref(self):
        # recursion inside the language core
        from .expression import PropertyReference

        return PropertyReference(None, self.name, self)

    def __lt__(self, other):
        return self._ref() < other

    def __le__(self, other):
        return self._ref() <= other

    def __gt__(self, other):
        return self._ref() > other

    def __ge__(self, other):
        return self._ref() >= other

    def __add__(self, other):
        return self._ref() + other

    def __radd__(self, other):
        return other + self._ref()

    def __sub__(self, other):
        return self._ref() - other

    def __rsub__(self, other):
        return other - self._ref()

    def __mul__(self, other):
        return self._ref() * other

    def __rmul__(self, other):
        return other * self._ref()

    def __truediv__(self, other):
        return self._ref() / other

    def isin(self, collection):
        return self._ref().isin(collection)

    def not_in(self, collection):
        return self._ref().not_in(collection)

    def __eq__(self, other):
        # recursion inside the language core
        from .expression import caller_is_internal_ast_code

        if isinstance(other, Property):
            if other is self:
                return True
            if caller_is_internal_ast_code():
                return False
        return self._ref() == other

    def __ne__(self, other):
        # recursion inside the language core
        from .expression import caller_is_internal_ast_code

        if isinstance(other, Property):
            if other is self:
                return False
            if caller_is_internal_ast_code():
                return True
        return self._ref() != other

    def __hash__(self):
        return id(self)

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if hasattr(target_type, "name"):
            return target_type.name
        if isinstance(target_type, str):
            return target_type
        return getattr(target_type, "__name__", str(target_type))


def _readable_reading(reading):
    """A declaration's reading as it was written: ``{Person} has {Integer:age}``."""
    import re

    if not isinstance(reading, str):
        return reading
    return re.sub(r"\{(?:Concept|Primitive):([^}]*)\}", r"{\1}", reading)
