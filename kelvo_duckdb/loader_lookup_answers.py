"""The rows that the literal look-ups of one load's creations match, read for many look-ups at once.

A creation that links a bridge-stored relationship by a look-up
(``Cite.new(cid=1, cites=A.lookup(id=7))``) must find exactly one row before
anything of it is written; asked one look-up at a time, that is a statement
per creation. When the first pass of a load writes no entity row (every
creation of it is a row of literal values, so its entities are queued and
nothing else is written before they are), what each look-up finds is fixed
for the whole pass: the look-ups of one concept found by the same fields
with values of the same kinds are then answered by one statement, which
joins the looked-up values to the concept's rows, and each creation reads its
answer here.

A value is joined only where it compares with the looked-up column as its
literal does (a whole number against an integer column whose range holds it,
a text against a text column); any other look-up is asked by itself.
"""

from __future__ import annotations

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.loader_helpers import concept_family, family_rows_sql, quote_identifier, sql_string_literal
from kelvo_duckdb.loader_row_frames import INTEGER_RANGES, ColumnTypes, compares_with

__all__ = ["LookupAnswers"]

_ARRAY_TYPES = {int: "BIGINT[]", str: "VARCHAR[]"}
_BIGINT = INTEGER_RANGES["BIGINT"]


def _kind(value):
    kind = type(value)
    if kind is int and not _BIGINT[0] <= value <= _BIGINT[1]:
        return None
    return kind if kind in _ARRAY_TYPES else None


def _key(lookup):
    return (id(lookup.concept),) + tuple((str(f), type(v), v) for f, v in lookup.lookup_fields.items())


class LookupAnswers:
    """{look-up: up to two (key, concept name) rows it matches}, for the look-ups read ahead."""

    def __init__(self):
        self._rows = {}

    def rows(self, lookup):
        """The (key, concept name) rows of a look-up read ahead (at most two), else None."""
        return self._rows.get(_key(lookup))

    def forget(self):
        self._rows.clear()

    def read_ahead(self, model, lookups):
        """Answer ``lookups`` (literal look-ups) with one statement per concept, fields and kinds."""
        shapes = {}
        for lookup in lookups:
            fields = lookup.lookup_fields
            kinds = tuple(_kind(v) for v in fields.values())
            if not fields or None in kinds or len({str(f) for f in fields}) != len(fields):
                continue
            key = _key(lookup)
            shape = shapes.setdefault((id(lookup.concept), tuple(str(f) for f in fields), kinds), {})
            shape.setdefault(key, lookup)
        described = ColumnTypes(model)
        for (_concept, fields, kinds), found in shapes.items():
            if len(found) > 1:
                self._read(model, fields, kinds, list(found.items()), described)

    def _read(self, model, fields, kinds, lookups, described):
        concept = lookups[0][1].concept
        family = concept_family(model, concept)
        rows_sql, tagged = family_rows_sql(model, family)
        types = described.of(rows_sql)
        if not all(compares_with(types.get(field.lower()), value)
                   for _key_, lookup in lookups for field, value in zip(fields, lookup.lookup_fields.values())):
            return
        held_in = '"__concept"' if tagged else sql_string_literal(family[0][0])
        listed = ["unnest(?::BIGINT[]) AS __i"] + [
            "unnest(?::" + _ARRAY_TYPES[kind] + ") AS __v" + str(i) for i, kind in enumerate(kinds)]
        params = [list(range(len(lookups)))] + [
            [list(lookup.lookup_fields.values())[i] for _key_, lookup in lookups] for i in range(len(fields))]
        on = " AND ".join("__e." + quote_identifier(field) + " = __l.__v" + str(i) for i, field in enumerate(fields))
        found = model.con.execute(
            "SELECT __l.__i, __e." + quote_identifier(get_pk_column(concept)) + ", " + held_in + " FROM (SELECT "
            + ", ".join(listed) + ") AS __l JOIN " + rows_sql + " AS __e ON " + on, params
        ).fetchall()
        answers = [[] for _ in lookups]
        for at, key, name in found:
            if len(answers[at]) < 2:
                answers[at].append((key, name))
        for (key, _lookup), rows in zip(lookups, answers):
            self._rows[key] = rows
