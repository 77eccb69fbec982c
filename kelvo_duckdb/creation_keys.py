"""Refusing an entity creation that leaves part of its concept's key without a value.

A concept identified by several fields (``identify_by={"region": String, "num": Integer}``) keeps each of
them in a NOT NULL column: ``Branch.new(region='s')`` can make no branch. Such a creation is refused where it
is stated, before anything of its define() is written or its rule is kept, naming the call, the key fields it
leaves out with their types, and the creation to write instead. A frame column given for a key field is
read too: the rows where it holds no value are named. An ``id`` key field the creation leaves out is made
up by the load (a number or a uuid), so it is never asked for.
"""

from __future__ import annotations

import duckdb

from kelvo_duckdb.concept_helpers import EntityCreation, RelationshipFact
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.loader import refusal_of_kind
from kelvo_duckdb.loader_helpers import creation_written
from kelvo_duckdb.loader_source_rows import _table_exists as table_exists
from kelvo_duckdb.model_data import stored_frame
from kelvo_duckdb.relationship import concept_descendants
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.wrapper import DataColumnReference

__all__ = ["refuse_creations_lacking_key", "refuse_lookup_of_no_field"]

# Frame rows named in a refusal before the rest are counted only.
_ROWS_SHOWN = 5


def _refusal(text):
    """The refusal, caught as the database's own refusal of a missing key would be (a ``ValueError`` too)."""
    return refusal_of_kind(duckdb.ConstraintException)(text)


def _key_types(concept):
    """[(key field, type name)] of ``concept``'s identity, its own or its supertypes'."""
    try:
        scheme = concept.get_identity_scheme()
    except Exception:
        return []
    return [(str(key), str(getattr(kind, "name", kind))) for key, kind in scheme.items()]


def _given_names(concept, fields):
    """The key columns the fields give: each field's name and the column of the member it sets."""
    names = set()
    for field in fields:
        names.add(str(field))
        member = concept.properties.get(field) if hasattr(concept, "properties") else None
        column = getattr(member, "column_name", None)
        if column:
            names.add(str(column))
    return names


def _is_plain_missing(value):
    # (a NaN is refused as a value its type cannot hold, by the value checks)
    return value is None


def _is_plain(value):
    return value is None or isinstance(value, (bool, int, float, str))


def _frame_column(value):
    """(pandas frame, column name) of a frame column given as a value, else None."""
    if not isinstance(value, DataColumnReference):
        return None
    frame = getattr(value.wrapper, "df", None)
    name = value.name
    if frame is None or not isinstance(name, str) or name not in getattr(frame, "columns", ()):
        return None
    return frame, name


def _shown(creation):
    """The creation as the program wrote it: plain values as they are, anything else as ``...``."""
    fields = [str(name) + "=" + (repr(value) if _is_plain(value) else _shown(value)
                                 if isinstance(value, EntityCreation) else "...")
              for name, value in creation._properties.items()]
    return str(creation._concept._concept_name) + ".new(" + ", ".join(fields) + ")"


def _identified(concept, keys):
    parts = [name + " (" + kind + ")" for name, kind in keys]
    together = " together" if len(parts) > 1 else ""
    listed = parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]
    return str(concept._concept_name) + " is identified by " + listed + together


def _missing_rows(model, value, frame, label):
    """([position], row count) of the rows where the frame column ``label`` holds no value, as the load
    reads them: the table data() stored them in while the frame keeps its columns (the rows as they were
    given), else the frame as it stands. The table is read only when the frame shows such rows."""
    positions = [i for i, gone in enumerate(frame[label].isna().tolist()) if gone]
    stored = stored_frame(value.wrapper)
    if not positions or stored is None or model is None or not stored.ordered \
            or not table_exists(model, stored.table):
        # (A frame given its values after data() stored it without them is refused by the database.)
        return positions, len(frame)
    found = model.con.execute(
        "SELECT n - 1 FROM (SELECT row_number() OVER (ORDER BY rowid) AS n, " + quote_identifier(label)
        + " AS v FROM " + quote_identifier(stored.table) + ") WHERE v IS NULL ORDER BY n").fetchall()
    return [int(n) for (n,) in found], int(stored.rows)


def _rows_text(positions, total):
    shown = ", ".join(str(p) for p in positions[:_ROWS_SHOWN]) + (", ..." if len(positions) > _ROWS_SHOWN else "")
    return (str(len(positions)) + " of its " + str(total) + " row(s) (at position " + shown
            + ", counting from 0)")


def _refuse_one(model, creation, call, rule, within=None):
    concept = creation._concept
    keys = _key_types(concept)
    if not keys:
        return
    fields = creation._properties
    given = _given_names(concept, fields)
    nothing = "Nothing was defined" if rule else "Nothing was written"
    written = _shown(creation) if within is None else within
    stated = call + " with the head " + written if rule else call + "(" + written + ")"
    missing = [(name, kind) for name, kind in keys
               if name not in given and name != "id"]
    empty = [(name, kind) for name, kind in keys
             if name in fields and not rule and _is_plain_missing(fields[name])]
    if missing or empty:
        left = {name for name, _kind in empty}
        written = [(name, value if _is_plain(value) else _ELIDED) for name, value in fields.items() if name not in left]
        what = " and ".join(name for name, _kind in missing + empty)
        advice = creation_written(concept, written)
        if rule:
            advice += ", setting " + what + " from values the where(...) binds (" + (missing + empty)[0][0] \
                + "=p.<field>, p a reference of the body)"
        raise _refusal(
            stated + ": " + _identified(concept, keys) + ", and this " + ("head" if rule else "creation")
            + " gives no value for " + what + ", so it names no " + str(concept._concept_name) + ". "
            + nothing + "; write " + advice + "."
        )
    if rule:
        return
    for name, _kind in keys:
        column = _frame_column(fields.get(name)) if name in fields else None
        if column is None:
            continue
        frame, label = column
        positions, total = _missing_rows(model, fields[name], frame, label)
        if not positions:
            continue
        raise _refusal(
            stated + ": " + _identified(concept, keys) + ", and the frame column " + repr(label)
            + " given for " + name + " holds no value in " + _rows_text(positions, total)
            + "; those rows would name no " + str(concept._concept_name) + ". " + nothing
            + "; give every row a " + name + ", or load only the rows that have one: f = m.data(<frame>.dropna("
            "subset=[" + repr(label) + "])), then " + call + "(" + _from_frame(creation, frame) + ")."
        )


def _from_frame(creation, frame):
    """The creation with each column of ``frame`` it reads written ``f.<column>``."""
    fields = []
    for name, value in creation._properties.items():
        column = _frame_column(value)
        if column is not None and column[0] is frame:
            fields.append(str(name) + "=f." + column[1])
        else:
            fields.append(str(name) + "=" + (repr(value) if _is_plain(value) else "..."))
    return str(creation._concept._concept_name) + ".new(" + ", ".join(fields) + ")"


class _Placeholder:
    """A value shown as written, ``<region>``, in the advised creation."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


_ELIDED = _Placeholder("...")


def refuse_creations_lacking_key(model, facts, call, rule=False):
    """Refuse the first entity creation of ``facts`` (and of the creations nested in their fields) that
    leaves a key field without a value: left out, ``None``, or, for a fact, a frame column missing in some
    rows. ``call`` names the call as the message starts it; ``rule`` tells a rule's heads from facts."""
    pending = [(fact, None) for fact in facts]
    while pending:
        fact, within = pending.pop(0)
        if not isinstance(fact, EntityCreation):
            # A new entity given as an end of a link: works(p, Branch.new(...)), p.branch(Branch.new(...)).
            ends = list(getattr(fact, "args", None) or ()) if isinstance(fact, RelationshipCall) else []
            if isinstance(fact, PropertyReferenceCall):
                ends.append(fact.target)
            if isinstance(fact, RelationshipFact):
                ends.extend((fact._source, fact._target))
            if any(isinstance(end, EntityCreation) for end in ends):
                name = str(getattr(getattr(fact, "rel", None), "name", None) or type(fact).__name__)
                shown = name + "(" + ", ".join(_shown(e) if isinstance(e, EntityCreation) else "..." for e in ends) + ")"
                pending.extend((end, shown) for end in ends if isinstance(end, EntityCreation))
            continue
        _refuse_one(model, fact, call, rule, within)
        pending.extend((v, within or _shown(fact)) for v in fact._properties.values() if isinstance(v, EntityCreation))


def refuse_lookup_of_no_field(lookup, concept):
    """Refuse a look-up by a field that neither ``concept`` nor any of its subtypes has: it can match no
    entity, and written as it stands it would fail where the statement that writes it runs."""
    if concept is None or not hasattr(concept, "_attributes"):
        return
    known = {"id"} | {str(name) for name in concept._attributes}
    for sub in concept_descendants(concept):
        known |= {str(name) for name in getattr(sub, "_attributes", None) or ()}
    fields = lookup.__dict__.get("lookup_fields") or {}
    unknown = [str(field) for field in fields if str(field) not in known]
    if not unknown:
        return
    name = str(concept._concept_name)
    shown = ", ".join(str(field) + "=" + (repr(value) if _is_plain(value) else "...") for field, value in fields.items())
    keys = _key_types(concept)
    by_key = name + ".lookup(" + ", ".join(key + "=<" + kind + ">" for key, kind in keys) + ")" if keys else None
    others = sorted(str(n) for n in concept._attributes if str(n) not in {k for k, _kind in keys})
    ways = []
    if by_key:
        ways.append("by its key, " + by_key)
    if others:
        ways.append("by a field it has (" + ", ".join(others) + ")")
    raise ValueError(
        "define(...): " + name + ".lookup(" + shown + "): " + name + " has no field " + " or ".join(unknown)
        + ", so the look-up can match no " + name + ". Nothing was written; look it up "
        + (" or ".join(ways) if ways else "by a field it has") + ", or declare the property first (m.Property(f\"{"
        + name + "} has {String:" + unknown[0] + "}\"), of its type)."
    )
