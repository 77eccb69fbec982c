"""Concepts: the entity types of a model.

A concept's entities live as rows of one DuckDB table.  The constructor
registers the concept with its model, takes over the properties of the
concepts it extends, gives it its table and turns its identity keys into
properties; attribute access yields property references or explains why a
property is missing; ``ref`` opens query variables and ``new`` states
entity-creation intents.
"""

from __future__ import annotations

import datetime
import numbers
import re
import warnings

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.concept_helpers import (
    _UNDECLARED_SUFFIX,
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    describe_property_reachability,
    find_sibling_property_concepts,
)
from kelvo_duckdb.expression import (
    BaseExpression,
    PropertyReference,
    PropertyReferenceCall,
    _declared_member_classes,
)
from kelvo_duckdb.model_state import storage_steps
from kelvo_duckdb.types import PRIMITIVE_TYPE_NAMES, resolve_type_role
from kelvo_duckdb.sql_text import qualified_name as _qualified_name, quote_identifier
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name, register_concept
from kelvo_duckdb.storage_undo import concept_undone_on_failure
from kelvo_duckdb.column_cache import declaring, get_columns
from kelvo_duckdb.composite_key import holds_generated_key, key_text_read

__all__ = [
    "RelationshipFact",
    "PropertyFact",
    "EntityCreation",
    "CallableString",
    "ConceptReference",
    "AttributeRepresentation",
    "CallableDict",
    "Concept",
]


def _property_class():
    # recursion inside the language core
    from kelvo_duckdb.property import Property

    return Property


# Logical type of a live column, from its DuckDB type.
_INTEGER_SQL_TYPES = frozenset(
    {
        "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
        "UINTEGER", "UBIGINT", "UHUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "LONG",
        "SHORT",
    }
)
_FLOAT_SQL_TYPES = frozenset({"DOUBLE", "FLOAT", "REAL", "FLOAT4", "FLOAT8"})
_DECIMAL_SQL_RE = re.compile(r"^(?:DECIMAL|NUMERIC)\((\d+),\s*(\d+)\)$")


def _logical_type_of_sql(sql_type):
    """The type-name text a reading uses for a DuckDB column type."""
    text = str(sql_type or "").strip().upper()
    if text in _INTEGER_SQL_TYPES:
        return "Integer"
    if text in _FLOAT_SQL_TYPES:
        return "Float"
    decimal = _DECIMAL_SQL_RE.match(text)
    if decimal:
        return f"Number.size({decimal.group(1)},{decimal.group(2)})"
    if text == "BOOLEAN" or text == "BOOL":
        return "Boolean"
    if text == "DATE":
        return "Date"
    if text.startswith("TIMESTAMP") or text == "DATETIME":
        return "DateTime"
    return "String"


def _live_column_sql_type(model, table_name, column_name):
    """DuckDB type of a column of the live table (case-insensitive), or None."""
    try:
        row = first_row(model.con.execute(
            "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
            "AND lower(column_name) = lower(?) LIMIT 1",
            [table_name, column_name],
        ))
    except Exception:
        return None
    return row[0] if row else None


# Logical type of a DataFrame column, from pandas' reading of its values.
_FRAME_INFERRED_TYPES = {
    "boolean": "Boolean",
    "integer": "Integer",
    "floating": "Float",
    "mixed-integer-float": "Float",
    "datetime64": "DateTime",
    "datetime": "DateTime",
    "date": "Date",
}


def _logical_type_of_frame_column(frame, name):
    import pandas as pd

    column = frame[name]
    if isinstance(column, pd.DataFrame):  # a label shared by several columns
        return "String"
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return "Boolean"
    if pd.api.types.is_integer_dtype(dtype):
        return "Integer"
    if pd.api.types.is_float_dtype(dtype):
        return "Float"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "DateTime"
    if dtype == object or pd.api.types.is_string_dtype(dtype):
        return _FRAME_INFERRED_TYPES.get(pd.api.types.infer_dtype(column, skipna=True), "String")
    return "String"


def _table_column_sql_type(model, table_name, column_name):
    """DuckDB type of a column of a (possibly dotted) table or view, or None."""
    try:
        row = first_row(model.con.execute(
            "DESCRIBE SELECT " + quote_identifier(column_name) + " FROM " + _qualified_name(table_name)
        ))
    except Exception:
        return None
    return row[1] if row else None


def _logical_type_of_value(value, model=None):
    """Type name for a value that ``Concept.new`` declares a property for.

    A literal gives the type of its kind; a DataFrame column the type of its
    values; a column of a database table the type of that column.
    """
    if type(value).__name__ == "DataColumnReference":
        frame = getattr(value.wrapper, "__dict__", {}).get("df")
        if frame is not None:
            if value.name not in frame.columns:
                return "String"
            return _logical_type_of_frame_column(frame, value.name)
        if model is not None:
            return _logical_type_of_sql(_table_column_sql_type(model, value.wrapper.name, value.name))
        return "String"
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return "Boolean"
    if isinstance(value, numbers.Integral):
        return "Integer"
    if isinstance(value, numbers.Real):
        return "Float"
    if isinstance(value, datetime.datetime):
        return "DateTime"
    if isinstance(value, datetime.date):
        return "Date"
    return "String"


class Concept(BaseExpression):
    """An entity type of a model, whose entities are the rows of ``table_name``.

    Parameters
    ----------
    model : Model
        The owning model; the concept registers itself in the model's registry (``model.concept_index``).
    name : str
        The concept's name, also its key in the registry and the catalog.
    table_name : str, optional
        The table of its entities; the lower-cased name when omitted.
    identify_by : mapping, optional
        Identity key name to type (a primitive type, a type name, a decimal
        type or a concept); each key becomes a property.
    extends : list of Concept, optional
        Direct supertypes, whose properties are inherited (first one wins).
    identity_includes_type : bool
        Keys need only be unique among entities of the same concrete type.
    partition_by, partitions : optional
        Partitioning property name and partition name to defining value.
    sync : bool
        Create the table and queue the catalog registration now.

    Raises
    ------
    TypeError
        For a single concept given as ``extends`` or an identity key of a type
        that is neither primitive nor a concept.

    Example: ``Person = m.Concept("Person", identify_by={"id": Integer}); p = Person.ref()``
    """


    def __repr__(self):
        d = self.__dict__
        name = d.get("_concept_name", "?")
        keys = ", ".join(str(k) for k in (d.get("identify_by") or {}))
        props = ", ".join(str(k) for k in (d.get("properties") or {}))
        parts = ["table " + repr(d.get("table_name"))]
        if keys:
            parts.append("identified by " + keys)
        if props:
            parts.append("properties " + props)
        return "<Concept " + str(name) + ": " + "; ".join(parts) + ">"

    def __init__(
        self,
        model,
        name,
        table_name=None,
        identify_by=None,
        extends=None,
        identity_includes_type=False,
        partition_by=None,
        partitions=None,
        sync=True,
    ):
        _check_concept_name(name, checked=sync)
        identify_by = _checked_identity_scheme(name, identify_by)
        if isinstance(extends, BaseExpression):
            raise TypeError(
                f"Concept({name!r}, extends=...) takes a list of concepts, got a single "
                f"{type(extends).__name__}; write extends=["
                f"{getattr(extends, '_concept_name', None) or repr(extends)}] instead."
            )
        self.model = model
        self._concept_name = name
        self.table_name = table_name if table_name else name.lower()
        self.identify_by = CallableDict(self, identify_by if identify_by else {})
        self.extends = extends if extends else []
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        self.properties = {}
        self._synced = sync

        register_concept(model, name, self)

        inherited = [prop for parent in self.extends for prop in parent.properties.values()]
        targeting = [
            (other, prop)
            for other in list(concepts_by_name(model).values())
            if other is not self
            for prop in list(other.properties.values())
            if getattr(prop, "is_concept_to_concept", False)
            and getattr(prop, "target_concept_name", None) == self._concept_name
        ]
        # A refusal of the storage below (an inherited member's, a member's that targets this concept, an
        # identity key's) leaves the model as if the concept had never been declared.
        with concept_undone_on_failure(self, inherited + [prop for _other, prop in targeting]):
            for parent in self.extends:
                for member, prop in parent.properties.items():
                    if member not in self.properties:
                        self.properties[member] = prop
                        setattr(self, member, PropertyReference(self, member, prop))

            if sync:
                self._sync_schema()
                for parent in self.extends:
                    for prop in list(parent.properties.values()):
                        prop._sync_schema(self)

            # Properties declared before this concept existed get their storage now.
            for other, prop in targeting:
                prop._sync_schema(other)

            Property = _property_class() if self.identify_by else None
            for key, key_type in list(self.identify_by.items()):
                if isinstance(key_type, Concept):
                    reading = (
                        "{Concept:" + self._concept_name + "} has {Concept:"
                        + key_type._concept_name + ":" + key + "}"
                    )
                    concept_valued = True
                else:
                    type_name = _identity_key_type_name(self._concept_name, key, key_type)
                    reading = (
                        "{Concept:" + self._concept_name + "} has {Primitive:" + type_name + ":"
                        + key + "}"
                    )
                    concept_valued = False
                prop = Property(model, reading, column_name=key)
                prop.name = key
                prop.is_concept_to_concept = concept_valued
                self.properties[key] = prop
                setattr(self, key, PropertyReference(self, key, prop))

    # -- variables ------------------------------------------------------------

    def ref(self, alias: str | None = None) -> ConceptReference:
        """A new query variable of this concept (``Name_<n>`` when no alias is given)."""
        generated = alias is None
        if generated:
            model = self.model
            # recursion inside the language core
            from kelvo_duckdb.expression import next_ref_number

            alias = f"{self._concept_name}_{next_ref_number(model)}"
        reference = ConceptReference(self, alias)
        if generated:
            reference._auto_alias = True
        return reference

    def new(self, *args, **kwargs) -> EntityCreation:
        """The intent to create one entity with the given field values."""
        fields = {}
        if args and isinstance(args[0], dict):
            fields.update(args[0])
        fields.update(kwargs)
        for key in list(fields):
            self._refuse_generated_key_field(fields, key)
            if key in self.properties:
                continue
            type_name = _logical_type_of_value(fields[key], self.model)
            Property = _property_class()
            prop = Property(
                self.model,
                "{Concept:" + self._concept_name + "} has {Primitive:" + type_name + ":" + key + "}",
            )
            self.properties[key] = prop
            setattr(self, key, PropertyReference(self, key, prop))
            warnings.warn(
                f"sovra: {self._concept_name}.new(...) declared a new {type_name} property "
                f"{key!r} because {self._concept_name} had none of that name; declare it "
                "explicitly if this was intended, or check the spelling of the keyword.",
                UserWarning,
                stacklevel=2,
            )
        return EntityCreation(self, fields)

    def _refuse_generated_key_field(self, fields, key):
        """Refuse a value for the column where the table keeps the key text generated from the identity's
        fields: DuckDB fills it from them."""
        prop = self.properties.get(key)
        column = getattr(prop, "column_name", None) if prop is not None else key
        if not holds_generated_key(self, column):
            return
        name = self._concept_name
        identity = list(self.get_identity_scheme())
        given = ", ".join(f"{k}=..." for k in fields)
        raise ValueError(
            f"{name}.new({given}): {key!r} is stored in the column {column!r} of {name}'s table, which holds "
            f"the key text DuckDB generates from {name}'s identity ({', '.join(identity)}) and takes no value. "
            f"Give the identity's fields and leave {key!r} out: "
            f"{name}.new({', '.join(f'{k}=...' for k in identity)}, ...); {name}.id reads the key text."
        )

    def __call__(self, arg):
        node_reference = hooks.path_node_concept(self, arg)
        if node_reference is not None:
            return node_reference

        if isinstance(arg, (Concept, ConceptReference, PropertyReference, PropertyReferenceCall)):
            identity_scheme = self.get_identity_scheme()
            if len(identity_scheme) > 1 and isinstance(arg, (Concept, ConceptReference)):
                arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
                if set(arg_concept.get_identity_scheme()) == set(identity_scheme):
                    return arg
            key = next(iter(identity_scheme)) if identity_scheme else "id"
            creation = self.new(**{key: arg})
            # (named by the entity's key on purpose: Adult(p), Fan(p))
            creation.__dict__["_keyed_by_entity"] = True
            return creation

        raise TypeError(
            f"Concept '{self._concept_name}' is not callable with argument of type "
            f"{type(arg).__name__}"
        )

    # -- identity -------------------------------------------------------------

    def to_identity(self, **kwargs):
        """A new variable of this concept matched by the given identity values."""
        model = self.model
        # recursion inside the language core
        from kelvo_duckdb.expression import next_ref_number

        reference = ConceptReference(self, f"{self._concept_name}_{next_ref_number(model)}")
        reference._auto_alias = True
        reference.lookup_fields = kwargs
        return reference

    lookup = to_identity

    def get_identity_scheme(self):
        """Key name to resolved type role: the own scheme, else the supertypes' merged."""
        scheme = {}
        if self.identify_by:
            for key, value in self.identify_by.items():
                scheme[key] = value
        else:
            for parent in self.extends:
                for key, value in parent.get_identity_scheme().items():
                    scheme[key] = value
        return {key: resolve_type_role(value) for key, value in scheme.items()}

    def get_identity_includes_type(self):
        """Whether identity is partitioned by concrete type, here or in a supertype."""
        if self._identity_includes_type:
            return True
        for parent in self.extends:
            if parent.get_identity_includes_type():
                return True
        return False

    def get_labels(self):
        """This concept's name and those of all its supertypes, depth first, each once."""
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        seen = set()
        unique = []
        for label in labels:
            if label not in seen:
                seen.add(label)
                unique.append(label)
        return unique

    # -- attributes -----------------------------------------------------------

    @property
    def _attributes(self):
        listing = {}
        for parent in self.extends:
            for key, value in parent._attributes.items():
                listing[key] = value
        concepts = concepts_by_name(self.model)
        for key, prop in self.properties.items():
            if getattr(prop, "is_concept_to_concept", False):
                target_name = getattr(prop, "target_concept_name", None)
                target = concepts.get(target_name)
                listing[key] = AttributeRepresentation(
                    target if target is not None else target_name, True
                )
            else:
                target_type = getattr(prop, "target_type", None)
                if isinstance(target_type, str) and target_type in PRIMITIVE_TYPE_NAMES:
                    target_type = PRIMITIVE_TYPE_NAMES[target_type]
                listing[key] = AttributeRepresentation(target_type, False)
        return listing

    @property
    def name(self):
        properties = self.properties
        if "name" in properties:
            return PropertyReference(self, "name", properties["name"])
        for parent in self.extends:
            try:
                value = parent.name
                if isinstance(value, PropertyReference):
                    return PropertyReference(self, "name", value.prop_obj)
            except AttributeError:
                continue
        return self._concept_name

    def require(self, condition, name=None) -> Concept:
        """Register an integrity requirement on the model; returns the concept."""
        if name is None:
            name = f"{self._concept_name}_requirement"
        # The concept comes back, so no .where(...) can connect the concepts later.
        hooks.refuse_unconnected(condition, f"{self._concept_name}.require(...)")
        self.model.require(name, condition)
        return self

    def __getattr__(self, name: str) -> PropertyReference:
        fields = self.__dict__
        concept_name = fields.get("_concept_name", "?")
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST or "properties" not in fields:
            raise AttributeError(f"Concept '{concept_name}' has no attribute '{name}'")
        properties = fields["properties"]

        if name in properties:
            return PropertyReference(self, name, properties[name])

        wanted = name.upper()
        for key, prop in properties.items():
            if key.upper() == wanted:
                break
        else:
            prop = None
        if prop is not None:
            properties[name] = prop
            reference = PropertyReference(self, name, prop)
            fields[name] = reference
            return reference

        for parent in fields.get("extends") or ():
            try:
                result = getattr(parent, name)
                if isinstance(result, PropertyReference):
                    return PropertyReference(self, name, result.prop_obj)
            except AttributeError:
                continue

        model = fields.get("model")
        if name == "id":
            # The reading of the key: on an identity of several fields, the text generated from them.
            with key_text_read():
                return self._declare_automatic(name, "String", "id")

        if fields.get("_is_cte_backed"):
            return self._declare_automatic(name, "Float", name)
        table_name = fields.get("table_name")
        if _live_column(model, table_name, name):
            sql_type = _live_column_sql_type(model, table_name, name)
            return self._declare_automatic(name, _logical_type_of_sql(sql_type), name)

        siblings = find_sibling_property_concepts(model, self, name)
        if siblings:
            raise AttributeError(
                f"{concept_name} has no property {name!r}."
                + describe_property_reachability(model, concept_name, name, siblings)
            )
        raise AttributeError(f"{concept_name} has no property {name!r}" + _UNDECLARED_SUFFIX)

    def _declare_automatic(self, name, type_name, column_name):
        """Declare a property over an existing column, bound directly under ``name``.

        The reading carries no role, so the property is given its final name up
        front; it is never bound under the name the reading's words would give.
        """
        Property = _property_class()
        reading = "{Concept:" + self._concept_name + "} has {Primitive:" + type_name + "}"
        prop = Property(self.model, reading, column_name=column_name, short_name=name)
        prop.name = name
        prop.is_concept_to_concept = False
        self.properties[name] = prop
        reference = PropertyReference(self, name, prop)
        self.__dict__[name] = reference
        return reference

    def __getitem__(self, key: str) -> PropertyReference:
        if key in self.properties:
            return getattr(self, key)
        raise KeyError(key)

    def __setattr__(self, name, value):
        members = _declared_member_classes()
        is_member = bool(members) and isinstance(value, members)
        if name == "name":
            if is_member:
                value.bind_name(self, "name")
                self.properties["name"] = value
            elif isinstance(value, PropertyReference):
                self.__dict__["name"] = value
            else:
                self._concept_name = value
            return
        if is_member:
            value.bind_name(self, name)
            self.properties[name] = value
            self.__dict__[name] = PropertyReference(self, name, value)
            return
        object.__setattr__(self, name, value)

    def __str__(self):
        return "{Concept:" + self._concept_name + "}"

    def __format__(self, format_spec):
        if format_spec:
            return "{Concept:" + self._concept_name + ":" + format_spec + "}"
        return "{Concept:" + self._concept_name + "}"

    def _sync_schema(self):
        """Mark the schema dirty and give the concept its table and catalog registration."""
        self.model.state.schema_changed()
        # recursion inside the language core
        from kelvo_duckdb.concept_schema import sync_concept_schema

        with storage_steps(self.model):
            return sync_concept_schema(self)


# A concept name is written into readings ({Concept:Name}), member lookups and
# the catalog's texts; these characters are what every one of them can carry.
_CONCEPT_NAME_RE = re.compile(r"^[A-Za-z0-9_]+$")


def _check_concept_name(name, checked=True):
    """Refuse a concept name the language cannot refer to.

    Names of concepts the package makes for itself (``checked`` false) are
    only required to be text.
    """
    if not isinstance(name, str):
        raise TypeError(
            f"Concept(name) takes the concept's name as text, got {type(name).__name__}: "
            f"{name!r}; write e.g. Concept('Product')."
        )
    if not checked or _CONCEPT_NAME_RE.match(name):
        return
    if not name.strip():
        raise ValueError(
            f"Concept({name!r}): a concept needs a name; write e.g. Concept('Product')."
        )
    bad = sorted({ch for ch in name if not _CONCEPT_NAME_RE.match(ch)})
    suggestion = re.sub(r"[^A-Za-z0-9_]+", "_", name.strip()).strip("_") or "Product"
    raise ValueError(
        f"Concept({name!r}): the name holds {', '.join(repr(c) for c in bad)}, which readings "
        "({Concept:Name}) and queries cannot carry; a concept name is letters, digits and "
        f"underscores. Write e.g. Concept({suggestion!r}), and pass table_name=... to keep "
        "another table name."
    )


def _checked_identity_scheme(name, identify_by):
    """The ``identify_by`` argument as given, once its shape and key types are known good.

    Everything the identity keys need is checked here, before the concept is
    registered or its table made, so a refusal leaves nothing behind.
    """
    if not identify_by:
        return identify_by
    if isinstance(identify_by, dict) or hasattr(identify_by, "items"):
        pairs = list(identify_by.items())
    elif isinstance(identify_by, (list, tuple)) and all(
        isinstance(pair, (list, tuple)) and len(pair) == 2 for pair in identify_by
    ):
        pairs = [tuple(pair) for pair in identify_by]
    else:
        keys = identify_by if isinstance(identify_by, (list, tuple, set)) else [identify_by]
        example = ", ".join(f"{k!r}: String" if isinstance(k, str) else "'key': String" for k in keys)
        raise TypeError(
            f"Concept({name!r}, identify_by=...) maps each identity key to its type; got "
            f"{identify_by!r}. Write identify_by={{{example}}} (with the type each key holds)."
        )
    # recursion inside the language core
    from kelvo_duckdb.concept_helpers import check_identity_key_name

    for key, key_type in pairs:
        check_identity_key_name(key, name)
        if not isinstance(key_type, Concept):
            _identity_key_type_name(name, key, key_type)
    return identify_by


def _identity_key_type_name(concept_name, key, key_type):
    """Type name written into an identity key's reading."""
    resolved = resolve_type_role(key_type)
    type_name = getattr(resolved, "name", None)
    if isinstance(type_name, str):
        # The placeholder reader accepts no blanks inside a type name.
        return type_name.replace(" ", "")
    raise TypeError(
        f"Concept({concept_name!r}, identify_by=...) key {key!r} has type {key_type!r}, which is "
        "neither a primitive type nor a concept. Write a type such as String or Integer, "
        "Number.size(p, s), or a declared concept."
    )


def _live_column(model, table_name, name):
    """Whether the table ``table_name`` has the column ``name``, a property about to be declared over it, or
    not: a kept list of the table's columns is checked first, as in a declaration (someone may have changed
    the table past the connection since)."""
    if model is None or not table_name:
        return False
    with declaring(model):
        columns = get_columns(model, table_name, checked=True)
    wanted = name.lower()
    return bool(columns) and any(column.lower() == wanted for column in columns)
