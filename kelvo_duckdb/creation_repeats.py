"""Refusing two creations of one key in one define() that give a single-valued field two values.

One key is one entity: ``m.define(P.new(id=5, age=1), P.new(id=5, name="x"))`` makes one Person 5 with
both fields, and a relationship given in both keeps both of its pairs. A field that holds one value
(a column, a link stored on the entity's own row) given two different values (``age=1`` and ``age=2``)
names no entity the program can mean, so the define() is refused before anything of it is written,
naming both creations and the field.
"""

from __future__ import annotations

import numbers

from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.creation_values import _member, _written
from kelvo_duckdb.loader_helpers import as_python_scalar
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.written_forms import as_written

__all__ = ["refuse_repeated_creations"]

_PLAIN = (str, bool, numbers.Number)


def _plain(value):
    if value is None or isinstance(value, _PLAIN):
        return True
    if not type(value).__module__.startswith("numpy"):
        return False  # (the package's own objects are never probed for a scalar)
    value = as_python_scalar(value)
    return value is None or isinstance(value, _PLAIN)


def _compared(value):
    """A form of ``value`` two creations can be compared by, else None (a frame column, an expression)."""
    if isinstance(value, ConceptReference):
        fields = value.__dict__.get("lookup_fields") or {}
        if not fields or not all(_plain(v) for v in fields.values()):
            return None
        concept = value.__dict__.get("concept")
        return ("lookup", id(concept), tuple(sorted((str(k), _scalar(v)) for k, v in fields.items())))
    if type(value) is tuple and not value:
        return ("plain", True)  # a flag given as ()
    if _plain(value):
        return ("plain", _scalar(value))
    return None


def _scalar(value):
    value = as_python_scalar(value) if type(value).__module__.startswith("numpy") else value
    # (True and 1 are told apart: a Boolean field and an Integer one hold different things)
    return (type(value) is bool, value)


def _key_of(creation):
    """The creation's key values, when every key field is given a plain value, else None."""
    try:
        scheme = creation._concept.get_identity_scheme() or {}
    except Exception:
        return None
    if not scheme:
        return None
    fields = creation._properties
    key = []
    for name in scheme:
        value = fields.get(name)
        if name not in fields or value is None or not _plain(value):
            return None
        key.append(_scalar(value))
    return (id(creation._concept), tuple(key))


def _creations_in(facts):
    found, pending = [], list(facts)
    while pending:
        fact = pending.pop(0)
        if isinstance(fact, EntityCreation):
            found.append(fact)
            pending.extend(v for v in fact._properties.values() if isinstance(v, EntityCreation))
    return found


def _shown(creation):
    return (str(creation._concept._concept_name) + ".new("
            + ", ".join(str(k) + "=" + _written(v) for k, v in creation._properties.items()) + ")")


def _single_valued(concept, name):
    member = _member(concept, name)
    return not isinstance(getattr(member, "mapped_to", None), JoinTable)


def refuse_repeated_creations(facts, call):
    """Refuse ``facts`` when two of their creations name one entity (the same concept and key) and give a
    single-valued field of it different values."""
    held = {}
    for creation in _creations_in(facts):
        key = _key_of(creation)
        if key is None:
            continue
        for earlier in held.get(key, ()):
            for name, value in creation._properties.items():
                if name not in earlier._properties or not _single_valued(creation._concept, name):
                    continue
                mine, theirs = _compared(value), _compared(earlier._properties[name])
                if mine is None or theirs is None or mine == theirs:
                    continue
                concept = str(creation._concept._concept_name)
                keys = ", ".join(str(k) + "=" + _written(creation._properties[k])
                                 for k in creation._concept.get_identity_scheme())
                raise ValueError(as_written(
                    call + ": " + _shown(earlier) + " and " + _shown(creation) + " name one " + concept + " ("
                    + keys + "), and its " + str(name) + " holds one value, given " + _written(earlier._properties[name])
                    + " and " + _written(value) + ". Nothing was written; give " + str(name) + " one value in one "
                    + concept + ".new(" + keys + ", " + str(name) + "=...), or declare " + str(name)
                    + " as a relationship to keep several values.",
                    *earlier._properties.values(), *creation._properties.values()))
        held.setdefault(key, []).append(creation)
