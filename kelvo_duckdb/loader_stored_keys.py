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


def _known_rows(model, concept, rows, key, types):
    """{column tuple: [(position, {column: sql})]}: the rows whose key is given by literals, grouped by the
    columns of known value they give."""
    probed = {}
    groups = {}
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
        groups.setdefault(tuple(sorted(cells)), []).append((position, cells))
    return groups


def _values(columns, listed, types):
    return "(VALUES " + ", ".join(
        "(" + ", ".join([str(position)] + ["CAST(" + cells[c][0] + " AS " + types[c] + ")" for c in columns]) + ")"
        for position, cells in listed) + ") AS __v(__n, " + ", ".join(quote_identifier(c) for c in columns) + ")"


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


def fill_stored_entities(model, concept, rows):
    """Refuse ``rows`` (the literal rows of ``concept`` one load collected) when one names a stored entity
    and gives a field it holds another value; else fill the stored entities' missing fields from them."""
    if not rows:
        return
    table = concept.table_name
    key = single_key(model, table)
    if not key:
        return
    types = table_columns(model, table)
    table_sql = quote_identifier(table)
    match = " AND ".join("__t." + quote_identifier(k) + " = __v." + quote_identifier(k) for k in key)
    fills = []
    for columns, listed in _known_rows(model, concept, rows, key, types).items():
        others = [c for c in columns if c not in key]
        for start in range(0, len(listed), _ROWS_PER_STATEMENT):
            part = listed[start:start + _ROWS_PER_STATEMENT]
            stored = model.con.execute(
                "SELECT __v.__n, " + ", ".join("__t." + quote_identifier(c) + ", __v." + quote_identifier(c)
                                               for c in others)
                + " FROM " + _values(columns, part, types) + " JOIN " + table_sql + " AS __t ON " + match
                + " ORDER BY __v.__n"
            ).fetchall()
            for found in stored:
                position = found[0]
                for at, column in enumerate(others):
                    held, given = found[1 + 2 * at], found[2 + 2 * at]
                    if held is not None and held != given:
                        row = rows[position]
                        cell = next(v for c, v in row.items() if str(c).lower() == column)
                        _refuse(concept, {str(c).lower(): v for c, v in row.items()}, key, column, held, cell)
            for at, column in enumerate(others):
                # (only the fields a stored entity lacks and the creation gives are written)
                lacking = {found[0] for found in stored if found[1 + 2 * at] is None and found[2 + 2 * at] is not None}
                if lacking:
                    fills.append((columns, column, [entry for entry in part if entry[0] in lacking]))
    for columns, column, listed in fills:
        model.con.execute(
            "UPDATE " + table_sql + " AS __t SET " + quote_identifier(column) + " = __v." + quote_identifier(column)
            + " FROM " + _values(columns, listed, types) + " WHERE " + match + " AND __t." + quote_identifier(column)
            + " IS NULL;"
        )
