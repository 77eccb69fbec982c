"""The enumerations of a model, and the test for pandas data inside a statement.

``Enum`` (through each model's own ``model.Enum``) turns a class statement into
a concept with one row per member. The continuations of ``define`` and
``require`` live beside their registries: ``RuleBuilder`` in ``model_rules``,
``RequirementWrapper`` in ``model_requirements``.
"""

from __future__ import annotations

import warnings
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.types import Integer, String

__all__ = ["has_dataframe_wrapper", "EnumMeta", "Enum"]


def _is_pandas(value):
    import pandas as pd

    return isinstance(value, (pd.Series, pd.DataFrame))


def _has_wrapper(value):
    return getattr(value, "wrapper", None) is not None


def has_dataframe_wrapper(expr):
    """True when ``expr`` (or a list, tuple or dict of them) holds pandas data."""
    if expr is None:
        return False
    if _is_pandas(expr):
        return True
    if isinstance(expr, (list, tuple)):
        return any(has_dataframe_wrapper(item) for item in expr)
    if isinstance(expr, dict):
        return any(has_dataframe_wrapper(item) for item in expr.values())
    if _has_wrapper(expr):
        return True
    kind = type(expr).__name__
    if kind in ("ConceptReference", "Variable"):
        fields = getattr(expr, "lookup_fields", None)
        if fields:
            return any(_is_pandas(value) or _has_wrapper(value) for value in fields.values())
        return False
    if kind == "EntityCreation":
        return any(has_dataframe_wrapper(value) for value in expr._properties.values())
    if kind == "PropertyReferenceCall":
        return has_dataframe_wrapper(expr.target) or has_dataframe_wrapper(expr.prop_ref.concept_ref)
    if kind == "RelationshipCall":
        return any(has_dataframe_wrapper(arg) for arg in expr.args)
    if kind == "Expression":
        return has_dataframe_wrapper(expr.left) or has_dataframe_wrapper(expr.right)
    return False


# ----------------------------------------------------------------------
# Enumerations
# ----------------------------------------------------------------------

_UNDECLARED = ("Enum", "BoundEnum")


class EnumMeta(type):
    """Metaclass of enumerations: collects members and stands in for the concept."""

    def __new__(mcs, name, bases, attrs):
        if name in _UNDECLARED:
            return type.__new__(mcs, name, bases, attrs)
        members = {}
        for key, value in attrs.items():
            if not key.startswith("_") and isinstance(value, (int, str)):
                members[key] = value
        attrs["_members"] = mcs.get_members_dict(bases, members)
        return type.__new__(mcs, name, bases, attrs)

    @staticmethod
    def get_members_dict(bases, current_members):
        for base in bases:
            inherited = getattr(base, "_members", None)
            if inherited is not None:
                current_members.update(inherited)
        return current_members

    def __getattr__(cls, name):
        members = type.__getattribute__(cls, "_members")
        if name in members:
            return cls._concept.lookup(id=members[name])
        try:
            concept = type.__getattribute__(cls, "_concept")
        except AttributeError:
            raise AttributeError("Enum " + cls.__name__ + " has no attribute " + name) from None
        return getattr(concept, name)

    def __iter__(cls):
        return iter([getattr(cls, member) for member in cls._members])

    def __str__(cls):
        return cls._concept._concept_name

    def __repr__(cls):
        return cls._concept._concept_name

    def __format__(cls, format_spec):
        return cls._concept.__format__(format_spec)


def _check_members(cls):
    """Refuse text members and shared values before anything is declared."""
    owner_of = {}
    for member, value in cls._members.items():
        if not isinstance(value, int):
            raise TypeError(
                "Enum " + cls.__name__ + ": member " + member + " = " + repr(value)
                + " is not an integer; enumeration members are integer codes, so write " + member
                + " = <int>, or prefix the name with '_' to keep a non-member class attribute."
            )
        if value in owner_of:
            raise ValueError(
                "Enum " + cls.__name__ + ": members " + owner_of[value] + " and " + member
                + " share the value " + repr(value) + "; give every member its own integer code."
            )
        owner_of[value] = member


class Enum(metaclass=EnumMeta):
    """Base of enumerations; derive from a model's ``model.Enum``, not from this class."""

    _model = None
    _concept = None
    _members = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return None
        model = cls._model
        if model is None:
            raise AttributeError(
                "Enum " + cls.__name__ + " has no model: derive it from a model's Enum, "
                "for example class " + cls.__name__ + "(model.Enum): ..."
            )
        _check_members(cls)

        concept = model.Concept(cls.__name__, identify_by={"id": Integer})
        concept.name = model.Property(format(concept, "") + " has " + format(String, "name"))
        cls._concept = concept
        table = quote_identifier(concept.table_name)
        model.con.execute("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, name VARCHAR)")
        for member, value in cls._members.items():
            model.con.execute("INSERT OR IGNORE INTO " + table + " (id, name) VALUES (?, ?)", (value, member))
            setattr(cls, member, concept.lookup(id=value))
        _warn_renamed_rows(cls, model, table)
        return None

    @classmethod
    def lookup(cls, val):
        if isinstance(val, str) and val in cls._members:
            return cls._concept.lookup(id=cls._members[val])
        return cls._concept.lookup(name=val)


def _warn_renamed_rows(cls, model, table):
    """Warn for members whose stored row (from an earlier declaration) carries another name."""
    if not cls._members:
        return
    stored = dict(model.con.execute("SELECT id, name FROM " + table).fetchall())
    for member, value in cls._members.items():
        name = stored.get(value)
        if name is not None and name != member:
            warnings.warn(
                "sovra: Enum " + cls.__name__ + ": the stored row with id " + repr(value) + " is named "
                + repr(name) + ", not " + repr(member) + "; " + cls.__name__ + "." + member
                + " refers to that row. Rename the member or update the table.",
                UserWarning,
                stacklevel=4,
            )
