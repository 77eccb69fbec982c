"""Creations of entities already stored: the stored values stay, missing fields are filled in.

``m.define(P.new(id=1, age=30))`` and later ``m.define(P.new(id=1, name="a"))`` name one Person: the
second gives it a name and leaves its age. A creation giving a field the stored entity already holds with
another value (``P.new(id=1, age=31)``) would leave the field with two values; it is refused before the
load writes its concept rows, naming the creation, the stored value and the property fact that changes
it (``P.lookup(id=1).age(31)``). Only rows whose key is given by literal values are read here; the rows
of a frame or of another concept's table keep a key's stored row as the table does.
"""

from __future__ import annotations

from kelvo_duckdb.loader_helpers import LiteralValue, RenderedSQL, _describe_lookup, _is_lookup_reference, \
    _literal_lookup_sql
from kelvo_duckdb.loader_source_rows import single_key, table_columns
from kelvo_duckdb.sql_text import quote_identifier

__all__ = ["fill_stored_entities"]

# The most rows one statement reads or fills.
_ROWS_PER_STATEMENT = 500


def _field_names(concept):
    """{lower-case column: field name} of the concept's properties."""
    names = {}
    for name, prop in (getattr(concept, "properties", None) or {}).items():
        mapping = getattr(prop, "mapped_to", None)
        column = getattr(mapping, "column_name", None) or getattr(prop, "column_name", None) or name
        names[str(column).lower()] = str(name)
    return names


def _cell_sql(model, concept, column, cell, probed):
    """The SQL of a cell whose value is known before the load (a literal, a look-up by literals), else None."""
    if isinstance(cell, LiteralValue):
        return None if cell.value is None else str(cell)
    if _is_lookup_reference(cell):
        if any(hasattr(v, "wrapper") or _is_lookup_reference(v) for v in cell.lookup_fields.values()):
            return None
        return _literal_lookup_sql(model, concept, column, cell, probed)
    if isinstance(cell, RenderedSQL) and str(cell) != "NULL":
        return str(cell)
    return None


def _shown(cell):
    if _is_lookup_reference(cell):
        return _describe_lookup(cell)
    return repr(cell.value) if isinstance(cell, LiteralValue) else str(cell)


def _known_rows(model, concept, rows, key, types, probed):
    """[(position, {column: (sql, cell)})]: the rows whose key is given by literals and that give another
    column of known value."""
    known = []
    for position, row in enumerate(rows):
        cells = {}
        for column, cell in row.items():
            lowered = str(column).lower()
            if lowered not in types:
                continue
            sql = _cell_sql(model, concept, column, cell, probed)
            if sql is not None:
                cells[lowered] = (sql, cell)
        if not all(k in cells and isinstance(cells[k][1], LiteralValue) for k in key) or len(cells) == len(key):
            continue
        known.append((position, cells))
    return known


def _values(columns, listed, types):
    """The VALUES of ``listed`` over ``columns``, a column a row does not give holding NULL."""
    return "(VALUES " + ", ".join(
        "(" + ", ".join([str(position)] + ["CAST(" + (cells[c][0] if c in cells else "NULL") + " AS " + types[c] + ")"
                                           for c in columns]) + ")"
        for position, cells in listed) + ") AS __v(__n, " + ", ".join(quote_identifier(c) for c in columns) + ")"


def _key(model, concept):
    """The lower-case key columns of the concept's table: its identity's fields for a table the model made
    (its primary key), else the table's one primary or unique key as the catalog holds it."""
    identity = concept.get_identity_scheme() if hasattr(concept, "get_identity_scheme") else None
    if identity and concept.__dict__.get("_table_pre_existed") is False:
        return [str(k).lower() for k in identity]
    return single_key(model, concept.table_name)


def _refuse(concept, row, key, column, held, cell):
    name = str(concept._concept_name)
    fields = _field_names(concept)
    field = fields.get(column, column)
    keys = ", ".join(fields.get(k, k) + "=" + _shown(row[k]) for k in key)
    given = ", ".join(fields.get(str(c).lower(), str(c)) + "=" + _shown(v) for c, v in row.items())
    raise ValueError(
        "model.define(" + name + ".new(" + given + ")): the " + name + " (" + keys + ") is already stored, and its "
        + field + " holds " + repr(held) + ", not " + _shown(cell) + "; a creation of a stored entity adds only "
        "the fields it leaves missing. Nothing was written; to change the stored value write the property fact "
        + name + ".lookup(" + keys + ")." + field + "(" + _shown(cell) + "), or leave " + field + " out of the "
        "creation to keep it."
    )


def fill_stored_entities(model, concept, rows, probed=None):
    """Refuse ``rows`` (the literal rows of ``concept`` one load collected) when one names a stored entity
    and gives a field it holds another value; else fill the stored entities' missing fields from them.

    One statement reads, for every such row at once, which given fields differ from the stored ones and
    which the stored entity lacks, compared in SQL; ``probed``: the load's answers of its look-up probes,
    shared so that a look-up is probed once. A fill is one more statement, only where a field is missing."""
    if not rows:
        return
    key = _key(model, concept)
    if not key:
        return
    table = concept.table_name
    types = table_columns(model, table)
    if not all(k in types for k in key):
        return
    known = _known_rows(model, concept, rows, key, types, {} if probed is None else probed)
    if not known:
        return
    columns = sorted({c for _position, cells in known for c in cells} | set(key))
    others = [c for c in columns if c not in key]
    table_sql = quote_identifier(table)
    match = " AND ".join("__t." + quote_identifier(k) + " = __v." + quote_identifier(k) for k in key)
    stored, given = ["__t." + quote_identifier(c) for c in others], ["__v." + quote_identifier(c) for c in others]
    clashes = [t + " IS NOT NULL AND " + v + " IS NOT NULL AND " + t + " IS DISTINCT FROM " + v
               for t, v in zip(stored, given)]
    lacks = [t + " IS NULL AND " + v + " IS NOT NULL" for t, v in zip(stored, given)]
    fills = []
    for start in range(0, len(known), _ROWS_PER_STATEMENT):
        part = known[start:start + _ROWS_PER_STATEMENT]
        found = model.con.execute(
            "SELECT __v.__n, " + ", ".join("(" + c + ")" for c in clashes + lacks) + ", " + ", ".join(stored)
            + " FROM " + _values(columns, part, types) + " JOIN " + table_sql + " AS __t ON " + match
            + " WHERE " + " OR ".join("(" + c + ")" for c in clashes + lacks) + " ORDER BY __v.__n"
        ).fetchall()
        width = len(others)
        for answer in found:
            for at, column in enumerate(others):
                if answer[1 + at]:
                    row = rows[answer[0]]
                    cell = next(v for c, v in row.items() if str(c).lower() == column)
                    _refuse(concept, {str(c).lower(): v for c, v in row.items()}, key, column,
                            answer[1 + 2 * width + at], cell)
        lacking = {answer[0] for answer in found}
        if lacking:
            filled = [column for at, column in enumerate(others) if any(answer[1 + width + at] for answer in found)]
            fills.append((filled, [entry for entry in part if entry[0] in lacking]))
    # (only the fields a stored entity lacks and the creation gives are written: one statement a part)
    for filled, listed in fills:
        model.con.execute(
            "UPDATE " + table_sql + " AS __t SET " + ", ".join(
                quote_identifier(c) + " = coalesce(__t." + quote_identifier(c) + ", __v." + quote_identifier(c) + ")"
                for c in filled)
            + " FROM " + _values(columns, listed, types) + " WHERE " + match + ";"
        )
