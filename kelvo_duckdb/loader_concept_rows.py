"""The concept rows one load has collected, written to their tables.

The fact loaders (``loader_entity`` and the property loaders) gather the new
entities of a load as rows per concept; ``_execute_concept_insertions``
writes them once every fact of the load has been read: from a source (a
DataFrame or a table) as INSERT OR IGNORE ... SELECT, otherwise as multi-row
VALUES. Look-ups into the loaded concept itself are set in a second pass,
and keys into a union are checked once the members' rows exist.
"""

from __future__ import annotations

from kelvo_duckdb.loader_helpers import (
    GeneratedId,
    RenderedSQL,
    _describe_lookup,
    _is_lookup_reference,
    _literal_lookup_sql,
    _refuse_missing_columns,
    _source_lookup_join,
    concept_family,
    has_writable_id_column,
    refuse_non_member,
    union_keys_missing_sql,
    union_target,
)
from kelvo_duckdb.loader_stored_keys import fill_stored_entities
from kelvo_duckdb.loader_row_frames import ColumnTypes, frame_of_rows, release_frame
from kelvo_duckdb.loader_source_rows import SourceInsert, load_source, single_key, table_columns
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.sql_text import qualified_name as _qualified_name, quote_identifier
from kelvo_duckdb.wrapper import TableWrapper
from kelvo_duckdb.statement_results import first_row

__all__ = ["_execute_concept_insertions"]


def _execute_concept_insertions(model, concept_df, concept_literal_rows):
    """Write the concept rows one load has collected.

    A concept with a source (a DataFrame or table wrapper in ``concept_df``)
    gets one INSERT OR IGNORE ... SELECT over the source per collected row;
    a concept without one gets its rows as multi-row VALUES statements, one
    per distinct column list. Every lookup cell is checked to name exactly
    one target row before the concept's first statement.
    """
    for concept, rows in concept_literal_rows.items():
        wrapper = concept_df.get(concept)
        table_sql = quote_identifier(concept.table_name)
        if wrapper:
            _insert_from_source(model, concept, rows, wrapper, table_sql, TableWrapper)
        else:
            _insert_literal_rows(model, concept, rows, table_sql)
    # Keys into a union must be held by a member; the members' rows of this load exist now.
    for concept, rows in concept_literal_rows.items():
        _refuse_keys_outside_unions(model, concept, rows, concept_df.get(concept), TableWrapper)


def _union_columns(model, concept):
    """{column of the concept's table: (property, union)} for the properties that link into a union."""
    found = {}
    for prop in (getattr(concept, "properties", None) or {}).values():
        union = union_target(model, prop)
        if union is None:
            continue
        mapping = getattr(prop, "mapped_to", None)
        if isinstance(mapping, ForeignKey) and type(prop).__name__ != "Property":
            column = mapping.column_name
        else:
            column = getattr(prop, "column_name", None) or getattr(prop, "name", None)
        found[str(column)] = (prop, union)
    return found


def _refuse_keys_outside_unions(model, concept, rows, wrapper, table_wrapper_class):
    columns = _union_columns(model, concept)
    if not columns:
        return
    call = "model.define(" + str(concept._concept_name) + ".new(...))"
    for row in rows:
        for column, cell in row.items():
            if str(column) not in columns or _is_lookup_reference(cell):
                continue  # a lookup's concept is checked when the creation is read
            prop, union = columns[str(column)]
            if isinstance(cell, RenderedSQL):
                if str(cell) == "NULL":
                    continue
                sql = union_keys_missing_sql(union, str(cell), "(SELECT 1) AS __one")
            elif isinstance(cell, str) and wrapper is not None:
                source = load_source(model, wrapper, table_wrapper_class).sql
                sql = union_keys_missing_sql(union, "__src." + quote_identifier(cell), source + " AS __src")
            else:
                continue
            missing = [r[0] for r in model.con.execute(sql).fetchall()]
            if missing:
                refuse_non_member(
                    call, prop, union, "the key " + ", ".join(repr(k) for k in missing) + " (held by none of them)"
                )


def _insert_from_source(model, concept, rows, wrapper, table_sql, table_wrapper_class):
    source = load_source(model, wrapper, table_wrapper_class)
    source_from = source.sql
    frame = source.frame
    has_id_col = has_writable_id_column(model, concept.table_name)
    generated = None
    inserts = []
    links = []
    for row in rows:
        row, own = _split_own_lookups(model, concept, row)
        if own:
            links.append((row, own))
        target_cols = []
        select_exprs = []
        joins = []
        source_cols = {}
        # Inside its own transaction a load may refuse a look-up after writing: it is rolled back.
        deferred = [] if model.state.load_owns_transaction else None
        for column, cell in row.items():
            target_cols.append(quote_identifier(column))
            if _is_lookup_reference(cell):
                expr, join = _source_lookup_join(
                    model, concept, column, cell, source_from, "__lookup" + str(len(joins)), deferred
                )
                select_exprs.append(expr)
                joins.append(join)
                continue
            if type(cell).__name__ in ("Concept", "ConceptReference"):
                col_name = None  # a reference without lookup fields: its text form
            elif hasattr(cell, "name") and not hasattr(cell, "concept"):
                col_name = cell.name
            else:
                col_name = cell
            if (
                isinstance(col_name, str)
                and not isinstance(col_name, RenderedSQL)
                and (frame is None or col_name in frame.columns)
            ):
                select_exprs.append("__src." + quote_identifier(col_name))
                source_cols[str(column).lower()] = col_name
            else:
                select_exprs.append(str(cell))
        if has_id_col and '"id"' not in target_cols:
            if generated is None:
                generated = GeneratedId(model, concept, _creation_call(concept))
            target_cols.append('"id"')
            select_exprs.append(generated.per_row_sql())
        if not target_cols:
            continue
        _refuse_missing_columns(model, concept, target_cols)
        inserts.append(
            SourceInsert(table_sql, target_cols, select_exprs, joins, source_cols, deferred, _creation_call(concept))
        )
    if not inserts:
        return
    key = single_key(model, concept.table_name)
    types = table_columns(model, concept.table_name)
    plans = [_own_link_plan(model, concept, source, frame, key, types, row, own) for row, own in links]
    for insert in inserts:
        insert.run(model, source, key, types)
    for plan in plans:
        for statement in plan:
            statement()


def _split_own_lookups(model, concept, row):
    """(the row without its look-ups of the loaded concept itself, {column: look-up}).

    A look-up that points into the concept being loaded (an employee's boss
    among the same frame's employees) can only find rows once they are
    written, so it is written in a second pass.
    """
    own = {}
    for column, cell in row.items():
        if _is_lookup_reference(cell) and any(
            table == str(concept.table_name) for _, table in concept_family(model, cell.concept)
        ):
            own[column] = cell
    if not own:
        return row, own
    return {c: v for c, v in row.items() if c not in own}, own


def _own_link_plan(model, concept, source, frame, key, types, row, own):
    """The second pass of a load whose look-ups point into its own concept, checked before any write.

    Once the entities are written, each such column is set from its look-up
    on the rows the load wrote (keyed by the table's key, read from the
    source). Shapes this cannot key are refused before anything is written.
    """
    call = _creation_call(concept)
    name = str(concept._concept_name)
    source_cols = {}
    for column, cell in row.items():
        if hasattr(cell, "name") and not hasattr(cell, "concept") and isinstance(cell.name, str):
            source_cols[str(column).lower()] = cell.name
        elif isinstance(cell, str) and not isinstance(cell, RenderedSQL) and (frame is None or cell in frame.columns):
            source_cols[str(column).lower()] = cell
    key_sources = [source_cols.get(column) for column in sorted(key or ())]
    first_link = next(iter(own))
    how = (
        " Write it in two define() calls: first the entities, model.define(" + name + ".new(...)) without "
        + repr(str(first_link)) + ", then the links, model.define(" + name + ".lookup(<key>=frame.<key>)."
        + str(first_link) + "(" + _describe_lookup(own[first_link]) + "))."
    )
    if not key or None in key_sources or any(c not in types for c in key):
        raise ValueError(
            call + " sets " + repr(str(first_link)) + " from " + _describe_lookup(own[first_link])
            + ", an entity of the same load, but the rows it writes are not keyed by columns of the source,"
            " so the links cannot be set after the entities. Nothing was written." + how
        )
    key_exprs = [
        "CAST(__src." + quote_identifier(src) + " AS " + types[column] + ")"
        for column, src in zip(sorted(key), key_sources)
    ]
    repeated = first_row(model.con.execute(
        "SELECT 1 FROM " + source.sql + " AS __src GROUP BY " + ", ".join(key_exprs)
        + " HAVING count(*) > 1 LIMIT 1"
    ))
    if repeated:
        raise ValueError(
            call + " sets " + repr(str(first_link)) + " from " + _describe_lookup(own[first_link])
            + ", an entity of the same load, and the source repeats a key, so which row's link to keep"
            " is not clear. Nothing was written. Remove the repeated rows from the source." + how
        )
    table_sql = _qualified_name(concept.table_name)
    statements = []
    for position, (column, cell) in enumerate(own.items()):
        def link(column=column, cell=cell, position=position):
            alias = "__lookup" + str(position)
            expr, join = _source_lookup_join(model, concept, column, cell, source.sql, alias)
            keys = ", ".join(e + " AS __k" + str(i) for i, e in enumerate(key_exprs))
            match = " AND ".join(
                "__t." + quote_identifier(c) + " = __upd.__k" + str(i) for i, c in enumerate(sorted(key))
            )
            model.con.execute(
                "UPDATE " + table_sql + " AS __t SET " + quote_identifier(column) + " = __upd.__v FROM (SELECT "
                + keys + ", " + expr + " AS __v FROM " + source.sql + " AS __src" + join + ") AS __upd WHERE "
                + match + " AND __t." + quote_identifier(column) + " IS NULL;"
            )
        statements.append(link)
    return statements


# Marks the cell of an ``id`` the loader makes up for a literal row.
_GENERATED_ID = object()

# The most rows one VALUES statement writes.
_ROWS_PER_STATEMENT = 500


def _creation_call(concept):
    return "model.define(" + str(concept._concept_name) + ".new(...))"


def _insert_literal_rows(model, concept, rows, table_sql):
    """Write literal rows: rows that look entities up in frames by column list, the rest as VALUES.

    A frame refused (a look-up that finds no row or several) is told as the
    VALUES road tells it: every row is read again that way, in order, and
    the first refused one raises its own message.
    """
    # A row naming an entity already stored fills in its missing fields (or is refused, giving one two values).
    # (its look-ups' probes are those the VALUES rows below take)
    probed = {}
    fill_stored_entities(model, concept, rows, probed)
    groups = {}
    for row in rows:
        groups.setdefault(tuple(row), []).append(row)
    frames = {}
    described = ColumnTypes(model)
    for columns, grouped in groups.items():
        found = frame_of_rows(model, concept, list(columns), grouped, described)
        if found is not None:
            frames[columns] = found
    if not frames:
        _insert_value_rows(model, concept, rows, table_sql, probed)
        return
    try:
        for columns, grouped in groups.items():
            if columns in frames:
                template, wrapper = frames[columns]
                try:
                    _insert_from_source(model, concept, [template], wrapper, table_sql, TableWrapper)
                finally:
                    release_frame(model, wrapper)
            else:
                _insert_value_rows(model, concept, grouped, table_sql, probed)
        return
    except ValueError:
        pass
    # Its first refused row raises; should none be refused, the rows are written as VALUES after all.
    _insert_value_rows(model, concept, rows, table_sql, probed)


def _insert_value_rows(model, concept, rows, table_sql, probed=None):
    has_id_col = has_writable_id_column(model, concept.table_name)
    generated = None
    groups = {}
    group_order = []
    probed = {} if probed is None else probed
    for row in rows:
        target_cols = []
        values = []
        for column, cell in row.items():
            target_cols.append(quote_identifier(column))
            if _is_lookup_reference(cell):
                values.append(_literal_lookup_sql(model, concept, column, cell, probed))
            else:
                values.append(str(cell))
        if has_id_col and '"id"' not in target_cols:
            if generated is None:
                generated = GeneratedId(model, concept, _creation_call(concept))
            target_cols.append('"id"')
            values.append(_GENERATED_ID)
        key = tuple(target_cols)
        if key not in groups:
            _refuse_missing_columns(model, concept, target_cols)
            groups[key] = []
            group_order.append(key)
        groups[key].append(values)
    for key in group_order:
        listed = groups[key]
        if not key:
            for _ in listed:
                model.con.execute("INSERT OR IGNORE INTO " + table_sql + " DEFAULT VALUES;")
            continue
        # The rows of one column list that get a key made up are numbered after the largest key held
        # before their first statement, in the order of the creations.
        largest = (
            generated.largest(model) if generated is not None and any(v is _GENERATED_ID for v in listed[0])
            else None
        )
        # In statements of bounded size: DuckDB refuses a statement past its expression depth.
        for start in range(0, len(listed), _ROWS_PER_STATEMENT):
            tuples = [
                "(" + ", ".join(
                    generated.literal_sql(largest, position) if v is _GENERATED_ID else v for v in values
                ) + ")"
                for position, values in enumerate(listed[start:start + _ROWS_PER_STATEMENT], start=start + 1)
            ]
            model.con.execute(
                "INSERT OR IGNORE INTO " + table_sql + " (" + ", ".join(key) + ") VALUES " + ", ".join(tuples) + ";"
            )
