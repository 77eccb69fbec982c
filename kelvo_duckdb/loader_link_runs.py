"""Literal facts of one load that link entities alike, written as one frame of links per shape.

A define() of many literal facts (``knows(A.lookup(id=1), A.lookup(id=7))``,
...) would cost a few statements per fact: the probe of each end, the pairs,
the write, the edge-cache announcement. Facts of one relation, from one
source concept, whose ends are found by the same fields with values of the
same kinds and whose index values and weight are of the same kinds (one
*shape*) are written instead as one DataFrame of those values, the road
``knows(A.lookup(id=frame.a), A.lookup(id=frame.b))`` takes: a few
statements for them all. Plain bridge rows (no weight) are a set that no
other link write of the load reads, so the facts of several such shapes
stated in turn (``knows``, ``tagged``, ``knows``, ...) make one frame per
shape; any other shape is written in runs of consecutive facts, and a fact
of another kind is written by itself in its place.

The frame writes what the facts one by one would write:

* A look-up value is batched only where the frame's column compares with
  the end's column as the literal does: a whole number against an integer
  column whose range holds it, a text against a text column. Anything else
  (a text for a number, a date, a missing value) keeps the fact on its own.
* A written value (a plain target, an index value, a weight) goes into the
  frame with the type the literal's parameter has, so it is cast to the
  column as the literal is.
* Where a later fact replaces an earlier one (a foreign key, a column of the
  source, a weight), a run whose facts give one written key two values is
  written fact by fact, so the last fact still wins; a fact stated twice
  is written once.
* A look-up field naming the column a run writes keeps the facts on their
  own (a fact could find the row by what an earlier one wrote).

Facts that give one entity's own column a value (``A.lookup(id=7).name("x")``)
are written in runs the same way, by the rules of that write: the entity's
row takes the value, a look-up that names the whole identity of an entity
not stored yet creates it, and of two facts for one entity the last wins.
A value (a whole number, a float, a truth value, a text, or None) goes into
the frame with the type its parameter has and is cast to the column as the
parameter is (an int into a DOUBLE, a text into a DATE), where every table of
the concept and its subtypes that may hold the entity has a column of a type
the cast is the same for; a value the column cannot take is found before the
write and its fact is written alone, which tells the refusal. A look-up field
naming the written column keeps the facts on their own.

A refusal of a frame (an end that matches no row or several) is told as the
fact by itself would tell it: the first refused fact, in the order stated,
of the frames not yet written is found and loaded alone, which raises its
own message; the load is rolled back as ever. Should that fact load, those
facts are written one by one, in the order stated, after all.
"""

from __future__ import annotations

import math
import re

import duckdb
import pandas as pd

from kelvo_duckdb.loader_helpers import quote_identifier, sql_string_literal, unregister_after_edge_syncs
from kelvo_duckdb.loader_row_frames import INTEGER_RANGES
from kelvo_duckdb.loader_property import (
    _NO_VALUE,
    _EntityEnd,
    _field_column,
    _foreign_key_on_source,
    _FrameColumn,
    _Link,
    _Values,
    _ValueEnd,
    write_link,
)
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.statement_results import first_row

__all__ = ["fits_columns", "in_any_order", "link_shape", "write_link_run", "write_link_runs_in_any_order"]

_INTEGER_RANGES = INTEGER_RANGES
_BIGINT = _INTEGER_RANGES["BIGINT"]
# The kinds of written values a frame column carries with the type of the literal's parameter.
_WRITTEN_KINDS = {bool: "bool", int: "int", float: "float", str: "text"}


def _end_kind(value):
    """How a look-up value of an end travels in a frame: "int", "text", or None (on its own)."""
    if type(value) is int:
        return "int" if _BIGINT[0] <= value <= _BIGINT[1] else None
    return "text" if type(value) is str else None


def _written_kind(value):
    kind = _WRITTEN_KINDS.get(type(value))
    if kind == "int" and not _BIGINT[0] <= value <= _BIGINT[1]:
        return None
    return kind


def _end_shape(end):
    """(concept, fields, kinds) of an entity end found by literal values; None when it is not."""
    if not isinstance(end, _EntityEnd) or not end.conds or _derived_rows(end.concept):
        return None
    fields = tuple(str(field) for field, _ in end.conds)
    kinds = tuple(_end_kind(value) for _, value in end.conds)
    if None in kinds or len(set(fields)) != len(fields):
        return None
    return (id(end.concept), fields, kinds)


def _derived_rows(concept):
    """Whether the concept's rows are a view's or a query's (another write of the load may change them)."""
    model = getattr(concept, "model", None)
    return bool(concept.__dict__.get("_is_cte_backed")) or str(concept._concept_name) in set(
        getattr(model, "views", None) or ())


def _written_column(link):
    """The lower-case column of a concept's table that the link writes, or None for a bridge."""
    if isinstance(link.mapping, ForeignKey):
        return str(link.mapping.column_name).lower()
    if link.mapping is None:
        return str(getattr(link.prop, "column_name", "") or "").lower()
    return None


def _column_value_kind(value):
    """How a value given to an entity's own column travels in a frame: a kind of ``_WRITTEN_KINDS``,
    "none" for None, or None (on its own: a NaN or an infinity, which a frame would carry as NULL)."""
    if value is None:
        return "none"
    if type(value) is float and not math.isfinite(value):
        return None
    return _written_kind(value)


# Column types a parameter is cast to as a frame column of its value's type is: the cast is DuckDB's own
# for both.
_CAST_TYPES = frozenset(_INTEGER_RANGES) | {"DOUBLE", "FLOAT", "VARCHAR", "BOOLEAN", "DATE", "TIME", "TIMESTAMP"}
_DECIMAL_TYPE = re.compile(r"DECIMAL\(\d+,\d+\)")


def _casts_alike(column_type):
    return column_type in _CAST_TYPES or (column_type is not None and _DECIMAL_TYPE.fullmatch(column_type))


def _scalar_shape(link):
    """The shape of a fact giving one entity's own column a value; None when it is written alone.

    Values of every kind share a shape: each is cast to the column by itself.
    """
    source = _end_shape(link.source)
    if source is None or _column_value_kind(link.target.value) is None:
        return None
    written = str(link.prop.column_name).lower()
    if any(str(_field_column(link.source.concept, f)).lower() == written for f, _ in link.source.conds):
        return None
    return ("column", id(link.prop), source)


def link_shape(link):
    """What a literal fact shares with the facts it may be written with; None when it is written alone."""
    if link.values.wrappers or link.values.series:
        return None
    if link.scalar:
        return _scalar_shape(link)
    if not isinstance(link.mapping, (ForeignKey, JoinTable)) and link.mapping is not None:
        return None
    source = _end_shape(link.source)
    if source is None:
        return None
    if isinstance(link.target, _EntityEnd):
        target = _end_shape(link.target)
    elif isinstance(link.target, _ValueEnd):
        target = ("value", _written_kind(link.target.value))
        if target[1] is None:
            target = None
    else:
        target = None
    if target is None:
        return None
    index = tuple(_written_kind(v) for v in link.index)
    value = None if link.value is _NO_VALUE else _written_kind(link.value)
    if None in index or (link.value is not _NO_VALUE and value is None):
        return None
    written = _written_column(link)
    if written is not None:
        for end in (link.source, link.target):
            if isinstance(end, _EntityEnd) and any(
                    str(_field_column(end.concept, f)).lower() == written for f, _ in end.conds):
                return None
    return (id(link.prop), id(link.source.concept), source, target, index,
            "none" if link.value is _NO_VALUE else value)


def _column_types(model, end, cache):
    """{lower-case column: upper-case type} of the rows an end reads."""
    if end.rows_sql not in cache:
        described = model.con.execute("DESCRIBE SELECT * FROM " + end.rows_sql + " AS r").fetchall()
        cache[end.rows_sql] = {str(row[0]).lower(): str(row[1]).upper() for row in described}
    return cache[end.rows_sql]


def _table_types(model, table, cache):
    """{lower-case column: upper-case type} of one table."""
    return _column_types(model, _TableRows(quote_identifier(table)), cache)


class _TableRows:
    __slots__ = ("rows_sql",)

    def __init__(self, rows_sql):
        self.rows_sql = rows_sql


def fits_columns(model, link, column_types):
    """Whether every look-up value of the fact compares with its column in a frame as its literal does.

    ``column_types`` keeps the types of the ends' columns for the facts of one load. A value written into
    an entity's own column must be one the column holds as it holds the literal.
    """
    if link.scalar:
        # Into the column of every table the entity may be held in.
        column = str(link.prop.column_name).lower()
        for _name, table in link.source.family:
            if not _casts_alike(_table_types(model, table, column_types).get(column)):
                return False
    for end in (link.source, link.target):
        if not isinstance(end, _EntityEnd):
            continue
        types = _column_types(model, end, column_types)
        for field, value in end.conds:
            column_type = types.get(str(_field_column(end.concept, field)).lower())
            if _end_kind(value) == "text":
                if column_type != "VARCHAR":
                    return False
                continue
            bounds = _INTEGER_RANGES.get(column_type)
            if bounds is None or not bounds[0] <= value <= bounds[1]:
                return False
    return True


def in_any_order(link):
    """Whether the fact's write is a plain bridge row, which no other link write of a load reads or replaces."""
    return isinstance(link.mapping, JoinTable) and link.value is _NO_VALUE


def _replaced_key(link):
    """The frame columns naming what one fact writes that a later fact would replace; None for none."""
    source = ["s" + str(i) for i in range(len(link.source.conds))]
    target = ["t" + str(i) for i in range(len(link.target.conds))] if isinstance(link.target, _EntityEnd) else ["t"]
    if isinstance(link.mapping, ForeignKey):
        return source if _foreign_key_on_source(link.prop, link.source.name) else target
    if link.mapping is None:
        return source
    if link.value is not _NO_VALUE:
        return source + target + ["x" + str(i) for i in range(len(link.index))]
    return None


def _frame(links):
    """The run's values as a DataFrame: s<i>/t<i> for the ends' fields (t for a plain target), x<i>, v."""
    first = links[0]
    columns = {}
    for i in range(len(first.source.conds)):
        columns["s" + str(i)] = [link.source.conds[i][1] for link in links]
    if isinstance(first.target, _EntityEnd):
        for i in range(len(first.target.conds)):
            columns["t" + str(i)] = [link.target.conds[i][1] for link in links]
    else:
        columns["t"] = [link.target.value for link in links]
    for i in range(len(first.index)):
        columns["x" + str(i)] = [link.index[i] for link in links]
    if first.value is not _NO_VALUE:
        columns["v"] = [link.value for link in links]
    return pd.DataFrame(columns)


def _frame_end(end, prefix):
    return end.same_rows([(field, _FrameColumn(prefix + str(i))) for i, (field, _) in enumerate(end.conds)], end.alias)


class _RunFrame:
    """The run's frame where a link plan looks for the frame its values read."""

    __slots__ = ("df",)

    def __init__(self, df):
        self.df = df


def _frame_link(links, frame):
    first = links[0]
    values = _Values(first.fact)
    values.wrappers.append(_RunFrame(frame))
    source = _frame_end(first.source, "s")
    if isinstance(first.target, _EntityEnd):
        target = _frame_end(first.target, "t")
    else:
        target = _ValueEnd(_FrameColumn("t"))
    index = [_FrameColumn("x" + str(i)) for i in range(len(first.index))]
    value = _NO_VALUE if first.value is _NO_VALUE else _FrameColumn("v")
    return _Link(first.fact, first.prop, first.mapping, source, target, values, index, value)


def _first_refused(model, link, frame):
    """The position (in the run) of the first fact whose end matches no row or several; None when each matches one."""
    view = "__link_run_" + str(id(frame))
    numbered = frame.assign(__at=frame.index)
    tests = []
    for end in (link.source, link.target):
        if not isinstance(end, _EntityEnd):
            continue
        conds = " AND ".join(
            "__e." + quote_identifier(_field_column(end.concept, field)) + " = __f." + quote_identifier(value.name)
            for field, value in end.conds)
        tests.append("(SELECT count(*) FROM " + end.rows_sql + " AS __e WHERE " + conds + ") <> 1")
    model.con.register(view, numbered)
    try:
        found = first_row(model.con.execute(
            "SELECT min(__f.__at) FROM " + view + " AS __f WHERE " + " OR ".join(tests)))
    finally:
        model.con.unregister(view)
    return None if found is None else found[0]


def write_link_run(model, links, rules, concept_df, write_alone):
    """Write the links of consecutive facts of one shape (``link_shape``); ``write_alone(rule)`` writes one fact.

    ``links[i]`` is the link of ``rules[i]``.
    """
    if len(links) < 2:
        for rule in rules:
            write_alone(rule)
        return
    if links[0].scalar:
        _write_column_run(model, links, rules, write_alone)
        return
    frame = _frame(links)
    replaced = _replaced_key(links[0])
    if replaced is not None:
        # A fact stated twice writes what it wrote once (its row keeps the first one's position).
        frame = frame.drop_duplicates()
        if frame.duplicated(subset=replaced).any():
            # A later fact replaces what an earlier one wrote: each in turn, as stated.
            for rule in rules:
                write_alone(rule)
            return
    _write_frames(model, [(list(range(len(rules))), rules, frame, _frame_link(links, frame))], concept_df,
                  write_alone)


def write_link_runs_in_any_order(model, runs, concept_df, write_alone):
    """Write plain bridge rows (``in_any_order``) of several shapes, stated in turn, one frame per shape.

    ``runs`` lists (positions, links, rules) per shape, by its first fact: ``positions`` are the places of
    its facts among all of them. A refusal names the first refused fact of them all.
    """
    frames = []
    for positions, links, rules in runs:
        frame = _frame(links)
        frames.append((positions, rules, frame, _frame_link(links, frame)))
    _write_frames(model, frames, concept_df, write_alone)


def _write_frames(model, frames, concept_df, write_alone):
    for at, (_positions, rules, frame, link) in enumerate(frames):
        alone = len(rules) == 1  # one fact of its shape: its own statements are fewer than a frame's
        try:
            if alone:
                write_alone(rules[0])
            else:
                write_link(model, link, concept_df)
        except ValueError:
            _refuse_as_stated(model, frames[at:], write_alone)
            return
        finally:
            if not alone:
                # The edge-cache statements of the write read the frame's view; it goes once they have run.
                unregister_after_edge_syncs(model, "temp_df_" + str(id(frame)))


def _refuse_as_stated(model, frames, write_alone):
    """After a refused frame: load alone the first refused fact of ``frames`` (which raises its refusal).

    Should it load, the facts of ``frames`` are written one by one, in the order stated.
    """
    first = None
    for positions, rules, frame, link in frames:
        refused = _first_refused(model, link, frame)
        if refused is not None and (first is None or positions[refused] < first[0]):
            first = (positions[refused], rules[refused])
    if first is not None:
        write_alone(first[1])
    for _position, rule in sorted(((p, r) for positions, rules, _f, _l in frames for p, r in zip(positions, rules)),
                                  key=lambda pair: pair[0]):
        write_alone(rule)


# The frame column of each kind of value given to an entity's own column, with missing values as NULL.
_KIND_DTYPES = {"int": "Int64", "float": "Float64", "bool": "boolean", "text": "string"}


def _column_of(model, table, column):
    """(upper-case type, nullable) of a column of one table."""
    for name, sql_type, null, *_rest in model.con.execute("DESCRIBE " + quote_identifier(table)).fetchall():
        if str(name).lower() == column:
            return str(sql_type).upper(), str(null).upper() != "NO"
    return None, True


def _cast_sql(kinds, column_type):
    """The value of a frame row cast to ``column_type``: the cast of the one kind column that holds it."""
    casts = ["CAST(__f.t_" + kind + " AS " + column_type + ")" for kind in kinds]
    if not casts:
        return "CAST(NULL AS " + column_type + ")"
    return casts[0] if len(casts) == 1 else "coalesce(" + ", ".join(casts) + ")"


def _unregister_after_failure(model, view):
    """Unregister a view on the way out of a failed write (a refusal of the database ends the transaction,
    and then the unregistering fails: the failure of the write is the one to tell)."""
    try:
        model.con.unregister(view)
    except duckdb.Error:
        pass


def _write_column_run(model, links, rules, write_alone):
    """Write facts that give entities' own column a value (one shape), as ``_write_scalar_column`` would.

    Look-ups of one shape with different values find different rows (a row holds one value per column),
    and no fact changes what a look-up finds, so which facts are refused does not depend on the order:
    the first refused (a look-up, or a value the column cannot take), in the order stated, is written
    alone and raises its own message. Otherwise the last value stated for each entity is written: into
    its row, or as a new row when none matches.
    """
    first = links[0]
    source = first.source
    concept = source.concept
    fields = [str(field) for field, _ in source.conds]
    frame = pd.DataFrame({"s" + str(i): [link.source.conds[i][1] for link in links] for i in range(len(fields))})
    values = [link.target.value for link in links]
    value_kinds = [_column_value_kind(value) for value in values]
    kinds = [kind for kind in _KIND_DTYPES if kind in value_kinds]
    for kind in kinds:
        frame["t_" + kind] = pd.array(
            [value if of == kind else None for value, of in zip(values, value_kinds)], dtype=_KIND_DTYPES[kind])
    frame["__none"] = [of == "none" for of in value_kinds]
    frame["__at"] = range(len(links))
    column_name = str(first.prop.column_name).lower()
    columns = {table: _column_of(model, table, column_name) for _name, table in source.family}
    if str(concept.table_name) not in columns:
        columns[str(concept.table_name)] = _column_of(model, str(concept.table_name), column_name)
    untaken = ["(__f.t_" + kind + " IS NOT NULL AND TRY_CAST(__f.t_" + kind + " AS " + column_type + ") IS NULL)"
               for column_type in sorted({t for t, _ in columns.values()}) for kind in kinds]
    if not all(nullable for _, nullable in columns.values()):
        untaken.append("__f.__none")
    view = "__column_run_" + str(id(frame))
    table = source.rows_sql
    keys = ["__f.s" + str(i) for i in range(len(fields))]
    conds = " AND ".join(
        "__e." + quote_identifier(_field_column(concept, field)) + " = " + key for field, key in zip(fields, keys))
    scheme = list(concept.get_identity_scheme())
    creates = all(k in fields for k in scheme)
    model.con.register(view, frame)
    try:
        refused = "__n > 1" if creates else "__n <> 1"
        found = first_row(model.con.execute(
            "SELECT min(__at) FROM (SELECT __f.__at, count(__e.__m) AS __n FROM " + view + " AS __f LEFT JOIN "
            "(SELECT 1 AS __m, * FROM " + table + ") AS __e ON " + conds + " GROUP BY __f.__at) WHERE " + refused))
        refused_at = [found[0]] if found is not None and found[0] is not None else []
        if untaken:
            found = first_row(model.con.execute(
                "SELECT min(__f.__at) FROM " + view + " AS __f WHERE " + " OR ".join(untaken)))
            if found is not None and found[0] is not None:
                refused_at.append(found[0])
        refused_at = int(min(refused_at)) if refused_at else None
        if refused_at is None:
            # The entity's row is written in the table of the concept that holds it (the first by name when its
            # concept's and a subtype's tables both hold it).
            holder = (", (SELECT min(__e.\"__concept\") FROM " + table + " AS __e WHERE " + conds + ") AS __h"
                      if source.tagged else "")
            last = ("(SELECT *" + holder + " FROM " + view + " AS __f QUALIFY row_number() OVER (PARTITION BY "
                    + ", ".join(keys) + " ORDER BY __f.__at DESC) = 1)")
            column = quote_identifier(first.prop.column_name)
            for name, held_in in source.family:
                model.con.execute(
                    "UPDATE " + quote_identifier(held_in) + " AS __e SET " + column + " = "
                    + _cast_sql(kinds, columns[held_in][0]) + " FROM " + last
                    + " AS __f WHERE " + conds + (" AND __f.__h = " + sql_string_literal(name) if source.tagged else ""))
            if creates:
                columns_sql = [quote_identifier(_field_column(concept, field)) for field in fields] + [column]
                model.con.execute(
                    "INSERT INTO " + quote_identifier(concept.table_name) + " (" + ", ".join(columns_sql) + ") SELECT "
                    + ", ".join(keys + [_cast_sql(kinds, columns[str(concept.table_name)][0])])
                    + " FROM " + last + " AS __f WHERE NOT EXISTS (SELECT 1 FROM " + table + " AS __e WHERE " + conds
                    + ")")
    except BaseException:
        _unregister_after_failure(model, view)
        raise
    model.con.unregister(view)
    if refused_at is not None:
        # Once the view is gone: a refusal of the database ends the transaction, and every statement after it.
        write_alone(rules[refused_at])
        for rule in rules:
            write_alone(rule)
