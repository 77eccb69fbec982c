"""Refusing, where a rule is stated, a head value of a type its column cannot hold.

A rule's head value goes into its column as it is: a String into an Integer field (a new entity's field,
its key or not, or a property the head calls), or a Float into one, is refused by the rule's evaluation,
and while that refusal stands what reads that rule's results waits with it. Where the value is a property
read whose type is declared (``Branch.new(num=p.name, ...)``, ``p.score(p.name)``), the types are known
when the rule is stated: the rule is refused there, naming the call, the field, both types
and the cast to write, and nothing of it is kept. The judgement is the evaluation's own: a number into a text
field, an Integer into a Float one, are written.
"""

from __future__ import annotations

import re

import kelvo_duckdb.column_cache as column_cache
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.creation_values import _member, _type_name, _written
from kelvo_duckdb.expression import PropertyReference, PropertyReferenceCall
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.sql_text import INTEGER_TYPE_NAMES
from kelvo_duckdb.types import resolve_sql_type
from kelvo_duckdb.written_forms import as_written

__all__ = ["refuse_unfit_head_types"]



def _kind(sql_type):
    """(kind, scale) of a column type text, as the evaluation judges it."""
    text = str(sql_type or "").upper().strip()
    if text in INTEGER_TYPE_NAMES:
        return "integer", 0
    if text in ("DOUBLE", "FLOAT", "REAL"):
        return "real", 0
    found = re.fullmatch(r"DECIMAL(?:\((\d+),\s*(\d+)\))?", text)
    if found:
        return "decimal", int(found.group(2) or 3)
    if text == "BOOLEAN":
        return "boolean", 0
    if text == "VARCHAR":
        return "text", 0
    if text.startswith(("DATE", "TIME", "INTERVAL")):
        return "temporal", 0
    return "other", 0


def _holds(column, value):
    """Whether a column of type ``column`` takes values of type ``value`` as they are."""
    (c, _), (v, scale) = _kind(column), _kind(value)
    if v == "other" or v == c:
        return True
    if c == "integer":
        return v == "decimal" and scale == 0
    if c in ("real", "decimal"):
        return v in ("integer", "real", "decimal")
    if c == "boolean":
        return False
    return True


def _declared(member):
    """The column type text of a single-valued primitive member, else None."""
    if member is None or getattr(member, "is_concept_to_concept", False):
        return None
    kind = getattr(member, "target_type", None)
    if kind is None:
        return None
    try:
        return resolve_sql_type(kind)
    except Exception:
        return None


_COLUMN_TYPE = (
    "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = lower(?) "
    "AND database_name = current_database() AND schema_name = current_schema()"
)


def _stored(member, concept, declared):
    """The type of the column ``member`` has on ``concept``'s table as the database holds it, when the table
    was there before the model or a statement through the model's connection altered it since (such a
    table may hold another type than the declared one, and the evaluation judges by it); ``declared`` for
    a table the model made and nothing altered, a column not there yet or kept in a bridge, or one that
    cannot be read."""
    if isinstance(concept, ConceptReference):
        concept = concept.__dict__.get("concept")
    if not isinstance(concept, Concept):
        return declared
    model = concept.__dict__.get("model") or getattr(concept, "model", None)
    table = concept.__dict__.get("table_name") or getattr(concept, "table_name", None)
    read = getattr(getattr(getattr(model, "con", None), "package_reads", None), "read_catalog", None)
    if declared is None or read is None or not table or isinstance(getattr(member, "mapped_to", None), JoinTable):
        return declared
    if not concept.__dict__.get("_table_pre_existed") and not column_cache.was_altered(model, str(table)):
        return declared  # (a table the model made holds the declared types, until an ALTER TABLE)
    column = getattr(member, "column_name", None) or getattr(member, "name", None)
    try:
        rows = read(_COLUMN_TYPE, [str(table), str(column)])
    except Exception:
        return declared
    return str(rows[0][0]) if len(rows) == 1 and rows[0][0] else declared


def _value_type(value):
    """(type text, type name) of a head value that is a property read of a declared type, else None."""
    if not isinstance(value, PropertyReference):
        return None
    fields = value.__dict__
    if fields.get("relationship_path") is not None:
        return None  # (a read through a chain: left to the evaluation)
    prop = fields.get("prop_obj")
    sql = _declared(prop)
    if sql is None or getattr(prop, "extra_primitive_roles", None):
        return None
    return _stored(prop, fields.get("concept_ref"), sql), _type_name(prop.target_type)


def _article(name):
    return "an" if name[:1].upper() in "AEIOU" else "a"


def _shown(value):
    return repr(value) if isinstance(value, PropertyReference) else _written(value)


def _check(call, head, what, label, member, value, nodes, instead, concept=None):
    column = _stored(member, concept, _declared(member))
    found = _value_type(value)
    if column is None or found is None or _holds(column, found[0]):
        return
    value_sql, value_name = found
    column_name = _type_name(member.target_type)
    written = repr(value)
    text = (call + ": the head " + head + " gives " + what + " (declared " + column_name + ") the value "
            + written + ", " + _article(value_name) + " " + value_name + ", which its column of type " + column + " cannot hold as it is; "
            "the evaluation of the rules would refuse it, holding back what reads its results with it. Nothing "
            "was defined; convert the value as you mean it, " + instead("numbers.cast(" + written + ", \""
                                                                       + column + "\")")
            + " (numbers.try_cast(...) gives None where it does not convert), or declare " + label
            + " with the value's type.")
    raise ValueError(as_written(text, *nodes))


def _call_head(head):
    """(property, value, owner shown) of a property call head ``x.p(v)`` / ``C.p(x, v)``, else None."""
    ref = head.prop_ref
    prop = getattr(ref, "prop_obj", None)
    if prop is None or isinstance(head.target, tuple) or getattr(prop, "extra_primitive_roles", None):
        return None
    owner = ref.__dict__.get("concept_ref")
    return prop, head.target, (repr(owner) if owner is not None else "?")


def refuse_unfit_head_types(consequences, call):
    """Refuse the first head of ``consequences`` that gives a field of a new entity, or a property it calls,
    a property read of a type its column cannot hold as it is (a value computed in the body is judged by
    the evaluation, which names the rule). ``call`` starts the message."""
    for head in consequences:
        if isinstance(head, PropertyReferenceCall):
            found = _call_head(head)
            if found is None:
                continue
            prop, value, owner = found
            name = str(getattr(prop, "name", "?"))
            concept = str(getattr(prop, "source_concept_name", None) or "?")
            shown = owner + "." + name + "(" + _shown(value) + ")"
            _check(call, shown, str(concept) + "." + name, name, prop, value, (value,),
                   lambda text: owner + "." + name + "(" + text + ")", head.prop_ref.__dict__.get("concept_ref"))
            continue
        if not isinstance(head, EntityCreation):
            continue
        concept = head._concept
        fields = head._properties
        name_of = str(concept._concept_name)
        try:
            keys = concept.get_identity_scheme() or {}
        except Exception:
            continue
        shown = name_of + ".new(" + ", ".join(str(k) + "=" + _shown(v) for k, v in fields.items()) + ")"
        for name, value in fields.items():

            def instead(text, name=name):
                return name_of + ".new(" + ", ".join(
                    str(k) + "=" + (text if k == name else _shown(v)) for k, v in fields.items()) + ")"

            what = ("the key field " if name in keys else "the field ") + str(name) + " of " + name_of
            _check(call, shown, what, str(name), _member(concept, name), value, tuple(fields.values()), instead,
                   concept)
