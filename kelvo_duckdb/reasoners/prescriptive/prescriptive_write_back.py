"""A solve written back: where each variable's values go (the concept tables and the key they are
matched on), its solution and variable tables, its decision column and the constraint tables, in the
caller's transaction or in one of their own; and the rows the extension kept for the solve let go.
"""

import functools
import uuid
import warnings

from kelvo_duckdb.sql_text import quote_identifier
import kelvo_duckdb.log as log
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.composite_key import composite_key_sql
from kelvo_duckdb.statement_results import arrow_table, finish, first_row
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.reasoners.prescriptive.prescriptive_decode import _KeptRows, _VariableRows, _sql_text


# ---------------------------------------------------------------------------
# Write-back targets
# ---------------------------------------------------------------------------


def _key_column(concept, field):
    prop = concept.properties.get(field)
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column if column else field


# Key column types whose values the solution's key text names exactly once (the solver writes an
# integer key as its digits): such a key is matched in its own type, which joins on numbers.
_INTEGER_KEY_TYPES = frozenset((
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "UHUGEINT",
))


def _resolve_populate_target(var, key_type=None):
    """(join condition over ``tbl`` and ``sol``, written column, concepts whose tables carry it).

    ``key_type``: the SQL type of the single key column in the written table, when known. An integer
    or text key is matched in its own type; any other (or an unknown one) by its text.
    """
    base = var.base_concept
    scheme = base.get_identity_scheme()
    if scheme and len(scheme) > 1:
        parts = ["tbl." + quote_identifier(_key_column(base, field)) for field in scheme]
        # A key with a NULL part names no entity; it is never matched.
        present = " AND ".join(p + " IS NOT NULL" for p in parts)
        condition = composite_key_sql(parts) + " = sol.key_id AND " + present + " AND sol.sol_index = 0"
    else:
        column = "tbl." + quote_identifier(get_pk_column(base))
        kind = str(key_type).upper() if key_type else None
        if kind == "VARCHAR":
            match = column + " = sol.key_id"
        elif kind in _INTEGER_KEY_TYPES:
            match = column + " = TRY_CAST(sol.key_id AS " + kind + ")"
        else:
            match = "CAST(" + column + " AS VARCHAR) = sol.key_id"
        condition = match + " AND sol.sol_index = 0"
    prop = var.prop_ref.prop_obj
    column_name = getattr(prop, "column_name", None) or var.prop_ref.name
    concepts = [c for c in concepts_by_name(base.model).values() if c.properties.get(column_name) is prop]
    if not any(c is base for c in concepts):
        concepts.append(base)
    return condition, column_name, concepts


def written_tables(problem):
    """The names of the database tables a solve of ``problem`` writes: the concept tables its variables'
    values go back into and its constraints' tables (empty when they cannot all be named)."""
    try:
        names = [concept.table_name for var in problem.variables if var.populate
                 for concept in _resolve_populate_target(var)[2]]
        names.extend(constraint.table_name for constraint in problem.constraints)
    except Exception:
        return ()
    return tuple(str(name) for name in names if name)


# ---------------------------------------------------------------------------
# Solution tables, write-back and constraint tables
# ---------------------------------------------------------------------------


def _raw_connection(con):
    """The DuckDB connection the calling thread's statements run on: a frame registered there is
    what those statements see (the model's connection gives every other thread a cursor of its own)."""
    thread_connection = getattr(type(con), "thread_connection", None)
    if callable(thread_connection):
        return con.thread_connection()
    return con


def _caller_holds_transaction(con):
    """True inside an explicit transaction: two statements then share one transaction id. Asked on the
    calling thread's own connection, where the caller's transaction lives (a read needs none of the
    model connection's bookkeeping); through the connection proxy where there is one, which claims the
    two statements' numbers as the package's own in the data version's chain."""
    if getattr(type(con), "transaction_watch", None) is not None:
        return con.transaction_watch.asks_open()
    raw = _raw_connection(con)
    first = first_row(raw.execute("SELECT txid_current()"))[0]
    return first_row(raw.execute("SELECT txid_current()"))[0] == first


def _in_transaction(con, statements, holds=None):
    """Run ``statements`` (callables taking no argument) as one transaction.

    Inside a transaction the caller already holds, they run as part of it; ``holds`` says whether
    the caller holds one, when already known (None: asked here).
    """
    if _caller_holds_transaction(con) if holds is None else holds:
        for step in statements:
            step()
        return
    # The connection's own begin and commit: through the connection proxy, inside a call of the package's
    # own, the transaction asks its number and its commit claims it, with the tables it wrote.
    con.begin()
    try:
        for step in statements:
            step()
    except BaseException:
        try:
            con.rollback()
        except Exception:
            pass
        raise
    con.commit()


def _load_frame(con, frame, insert_sql_for):
    """Register ``frame`` under a name of its own for one INSERT, always unregistering it."""
    raw = _raw_connection(con)
    name = "sovra_frame_" + uuid.uuid4().hex
    finish(raw)
    raw.register(name, frame)
    try:
        con.execute(insert_sql_for(name))
    finally:
        finish(raw)
        raw.unregister(name)


def _update_sql(table, column, solution_table, condition, source=None):
    """The write-back UPDATE from the table named ``solution_table``, or from the SQL ``source``."""
    pad = "\n" + " " * 20
    return (
        pad + "UPDATE " + quote_identifier(table) + " tbl"
        + pad + "SET " + quote_identifier(column) + " = sol.val"
        + pad + "FROM " + (source if source is not None else quote_identifier(solution_table)) + " sol"
        + pad + "WHERE " + condition + ";" + pad
    )


def _report_write_failure(errors, target, exc):
    errors.append((target, exc))
    log.warning("PRESCRIPTIVE UPDATE ERROR: " + str(exc))
    warnings.warn(
        "sovra: solved values could not be written back to " + target + " (" + type(exc).__name__ + ": "
        + str(exc) + "); the solution tables hold them.",
        UserWarning,
        stacklevel=4,
    )


def _arrow_frame(rows):
    """The rows of one variable as an Arrow table, which DuckDB scans with no Python object per cell;
    None when a key is not text (rows handed in by hand), which the DataFrame road writes as text."""
    import numpy as np
    import pyarrow as pa

    def text(values):
        if isinstance(values, (pa.Array, pa.ChunkedArray)):
            return values.cast(pa.string())
        return pa.array(values, type=pa.string())

    try:
        keys = text(rows.arrow_keys if rows.arrow_keys is not None else rows.key)
        if keys.null_count:
            return None
        return pa.table({
            "sol_index": pa.array(rows.sol_index.astype(np.int32)),
            "key_id": keys,
            "val": pa.array(rows.value, type=pa.float64()),
            "reduced_cost": pa.array(rows.reduced_cost, type=pa.float64(), from_pandas=True),
            "basis_status": text(rows.basis_status),
            "seq": pa.array(np.arange(len(keys), dtype=np.int64)),
        })
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError):
        return None


def _objects(values):
    """Cells as Python objects, from an Arrow array or a NumPy array."""
    to_pylist = getattr(values, "to_pylist", None)
    return to_pylist() if to_pylist is not None else values


def _in_row_order(con):
    """The ORDER BY an INSERT ... SELECT from a frame needs to keep the frame's row order: none
    while DuckDB preserves insertion order (its default), which saves sorting every row."""
    try:
        preserved = first_row(_raw_connection(con).execute("SELECT current_setting('preserve_insertion_order')"))[0]
    except Exception:
        preserved = False
    return "" if preserved is True or str(preserved).lower() == "true" else " ORDER BY seq"


# Where the solve's own temporary tables live. A drop names it: unqualified, a drop with no temporary table
# of that name would find the user's own table of that name in the database and drop it.
_TEMP = "temp.main."


def _replace_variable_tables(con, var, rows, decoded, holds=None):
    """The variable's solution table (every solution) and variable table (first solution), both
    temporary tables made again by every solve, each by one statement from the solve's rows."""
    import numpy as np
    import pandas as pd

    sol_table = quote_identifier(var.temp_table_name)
    var_table = quote_identifier(var.table_name)
    status_literal = "CAST('" + str(decoded.status).replace("'", "''") + "' AS VARCHAR)"

    def replace():
        if isinstance(rows, _KeptRows):
            # Straight from the rows the extension kept, one statement per table and one script for both
            # tables: no round trip of the rows through the client.
            con.execute(
                "DROP TABLE IF EXISTS " + _TEMP + sol_table + ";\nDROP TABLE IF EXISTS " + _TEMP + var_table
                + ";\nCREATE TEMP TABLE " + sol_table + " AS SELECT sol_index, key_id, val FROM "
                + rows.source("solution")
                + ";\nCREATE TEMP TABLE " + var_table + " AS SELECT id, reduced_cost, basis_status, "
                "termination_status FROM " + rows.source("variable"))
            return
        con.execute("DROP TABLE IF EXISTS " + _TEMP + sol_table)
        con.execute("DROP TABLE IF EXISTS " + _TEMP + var_table)
        if rows is None or not len(rows):
            con.execute("CREATE TEMP TABLE " + sol_table + " (sol_index INTEGER, key_id VARCHAR, val DOUBLE)")
            con.execute(
                "CREATE TEMP TABLE " + var_table
                + " (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR)"
            )
            return
        first = rows.sol_index == 0
        unique = rows.first_keys_unique()
        frame = _arrow_frame(rows)
        if frame is None:
            keys = rows.key.astype(str)
            frame = pd.DataFrame({
                "sol_index": rows.sol_index.astype(np.int32),
                "key_id": keys,
                "val": rows.value,
                "reduced_cost": pd.array(rows.reduced_cost, dtype="Float64"),
                "basis_status": pd.Series(_objects(rows.basis_status), dtype=object),
                "seq": np.arange(len(keys), dtype=np.int64),
            })
        order = _in_row_order(con)
        # Each table is made by one statement from the frame, its columns typed as the tables are.
        solutions = ("CREATE TEMP TABLE " + sol_table + " AS SELECT CAST(sol_index AS INTEGER) AS sol_index, "
                     "CAST(key_id AS VARCHAR) AS key_id, CAST(val AS DOUBLE) AS val FROM {frame}" + order)
        if unique:
            first_only = "" if bool(first.all()) else " WHERE sol_index = 0"
            per_key = (
                "CREATE TEMP TABLE " + var_table + " AS SELECT CAST(key_id AS VARCHAR) AS id, "
                "CAST(coalesce(reduced_cost, 0.0) AS DOUBLE) AS reduced_cost, "
                "CAST(coalesce(basis_status, 'NONBASIC') AS VARCHAR) AS basis_status, "
                + status_literal + " AS termination_status FROM {frame}" + first_only + order)
        else:
            # A key listed twice in the first solution keeps its last row.
            per_key = (
                "CREATE TEMP TABLE " + var_table + " AS SELECT CAST(key_id AS VARCHAR) AS id, "
                "CAST(arg_max(coalesce(reduced_cost, 0.0), seq) AS DOUBLE) AS reduced_cost, "
                "CAST(arg_max(coalesce(basis_status, 'NONBASIC'), seq) AS VARCHAR) AS basis_status, "
                + status_literal + " AS termination_status FROM {frame} WHERE sol_index = 0 GROUP BY key_id "
                "ORDER BY min(seq)")
        raw = _raw_connection(con)
        name = "sovra_frame_" + uuid.uuid4().hex
        finish(raw)
        raw.register(name, frame)
        try:
            con.execute(solutions.format(frame=quote_identifier(name)))
            con.execute(per_key.format(frame=quote_identifier(name)))
        finally:
            finish(raw)
            raw.unregister(name)

    _in_transaction(con, [replace], holds)


def _key_type(con, var, table):
    """The SQL type of the single key column of ``table`` that a write-back of ``var`` matches on; None
    for a composite key or when the column cannot be read (the write-back then reports the fault)."""
    base = var.base_concept
    scheme = base.get_identity_scheme()
    if scheme and len(scheme) > 1:
        return None
    try:
        described = _raw_connection(con).execute(
            "DESCRIBE SELECT " + quote_identifier(get_pk_column(base)) + " FROM " + quote_identifier(table)
        ).fetchall()
    except Exception:
        return None
    return described[0][1] if described else None


def _first_solution_values(rows):
    keys, values = rows.first_solution()
    return dict(zip(keys.tolist(), values.tolist()))


def _kept_first_solution(con, rows, fields=1):
    """(a function making the map key to value of the first solution of kept rows, those rows as an Arrow
    table keyed by the keys' integers or None, those rows as an Arrow table keyed by the integers of each
    of the key's ``fields`` fields or None). The rows are read now (the extension releases them once the
    solve is written); the map is made when first called. Keys that are all integers (or, for an identity
    of two or more fields, all joined from integers) are read as numbers, their texts (the integers'
    digits, joined by '_', as the keys' texts are written) made with the map."""
    import duckdb

    raw = _raw_connection(con)
    numbered = by_fields = None
    if rows.numbered is not None:
        # The extension said which shape it gives the first solution in: read on the caller's connection,
        # no shape tried in turn.
        if rows.numbered == "first_by_fields" and fields > 1:
            by_fields = arrow_table(raw.execute("SELECT * FROM " + rows.source("first_by_fields")))
            if by_fields.num_columns != fields + 1:
                by_fields = None
        elif rows.numbered == "first_by_number":
            numbered = arrow_table(raw.execute("SELECT key_id, val FROM " + rows.source("first_by_number")))
    else:
        # Asked on a cursor of its own: the read fails when some key is not an integer, and a failed
        # statement would end the caller's transaction. The kept rows belong to the database, not to
        # a connection.
        probe = raw.cursor()
        try:
            if fields > 1:
                try:
                    by_fields = arrow_table(probe.execute("SELECT * FROM " + rows.source("first_by_fields")))
                except duckdb.Error:
                    by_fields = None  # some key is not joined from integers
                if by_fields is not None and by_fields.num_columns != fields + 1:
                    by_fields = None
            if by_fields is None:
                try:
                    numbered = arrow_table(probe.execute("SELECT key_id, val FROM "
                                                         + rows.source("first_by_number")))
                except duckdb.Error:
                    numbered = None  # some key is not an integer
        finally:
            probe.close()
    if by_fields is not None:
        def by_texts():
            parts = [map(str, by_fields.column(at).to_pylist()) for at in range(fields)]
            return dict(zip(map("_".join, zip(*parts)), by_fields.column(fields).to_numpy().tolist()))

        return by_texts, None, by_fields
    table = numbered if numbered is not None else arrow_table(raw.execute(
        "SELECT key_id, val FROM " + rows.source("first")))
    keys, values = table.column("key_id"), table.column("val")
    if numbered is not None:
        return (lambda: dict(zip(map(str, keys.to_pylist()), values.to_numpy().tolist()))), numbered, None
    return (lambda: dict(zip(keys.to_pylist(), values.to_numpy().tolist()))), None, None


class _SolutionReads:
    """What the write-back reads of a solve, read with its rows (in the solve's own transaction where the
    solve has one, see ``_run_solver``): per variable whose rows the extension kept, its first solution
    (``_kept_first_solution``), then the types of the key columns each written table is matched on (a
    read that fails there ends the transaction: those after it answer None, and the write-back then
    matches keys by their text)."""

    def __init__(self, con, problem, decoded):
        self.firsts = {}
        self.key_types = {}
        self.field_types = {}
        if not decoded.solved:
            return
        # Inside a transaction of the caller's a failed read would end it: the composite keys' types are
        # asked on a cursor of their own there, as the write-back asks them.
        ask = getattr(con, "in_open_transaction", None)
        alone = ask is not None and not ask()
        for var in problem.variables:
            rows = decoded.var_rows.get(var.name)
            if isinstance(rows, _KeptRows):
                self.firsts[var.name] = _kept_first_solution(con, rows, len(var.base_concept.get_identity_scheme()
                                                                            or ()))
        for var in problem.variables:
            if not var.populate:
                continue
            for concept in _resolve_populate_target(var)[2]:
                self.key_types[(var.name, concept.table_name)] = _key_type(con, var, concept.table_name)
                if var.name in self.firsts and self.firsts[var.name][2] is not None:
                    self.field_types[(var.name, concept.table_name)] = _field_types(con, var, concept.table_name,
                                                                                     alone)


def _release_kept(con, decoded, claimed=False):
    """Let the extension forget the rows it kept for this solve. ``claimed``: no transaction of the caller's
    is open, so each statement, in autocommit, takes the number it answers, which is claimed as the
    package's own (the release writes no table)."""
    claim = getattr(type(con), "link_own_statement", None) if claimed else None
    for handle in sorted(decoded.kept_handles):
        try:
            row = first_row(_raw_connection(con).execute("SELECT txid_current(), sovra_release_solution(?)",
                                                         [handle]))
        except Exception:
            continue  # a later solve pushes the rows out
        if claim is not None and row is not None:
            claim(con, row[0])


# Integer key types every 64-bit integer compares with exactly (an unsigned key may exceed them).
_SIGNED_INTEGER_KEY_TYPES = frozenset(("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT"))
# Key types whose every value is a 64-bit integer: the write-back looks their rows' values up by them.
_BIGINT_KEY_TYPES = frozenset(("TINYINT", "SMALLINT", "INTEGER", "BIGINT"))


def _update_by_lookup(con, table, column, rows, columns):
    """The write-back UPDATE of the first solution of kept rows (``rows``) whose keys are the integers of
    ``columns`` (quoted names of the table's key columns): every row of ``table`` whose key the solve has an
    instance of gets that instance's value, looked up in the extension by the row's key (no join, no table of
    the solution's rows); the other rows keep theirs."""
    value = ("sovra_solution_value(" + str(int(rows.handle)) + ", " + _sql_text(rows.name) + ", "
             + ", ".join("tbl." + c for c in columns) + ")")
    pad = "\n" + " " * 20
    con.execute(pad + "UPDATE " + quote_identifier(table) + " tbl" + pad + "SET " + quote_identifier(column) + " = "
                + value + pad + "WHERE " + value + " IS NOT NULL;" + pad)


def _update_from_numbers(con, table, column, var, rows, numbers):
    """The write-back UPDATE joined on the keys as numbers: the same rows the text keys name (each is
    an integer's digits), matched without casting a text per row."""
    import numpy as np
    import pyarrow as pa

    frame = pa.table({
        "sol_index": pa.array(rows.sol_index.astype(np.int32)),
        "key_id": pa.array(numbers, type=pa.int64()),
        "val": pa.array(rows.value, type=pa.float64()),
    })
    condition = "tbl." + quote_identifier(get_pk_column(var.base_concept)) + " = sol.key_id AND sol.sol_index = 0"
    _load_frame(con, frame, lambda name: _update_sql(table, column, name, condition))


def _field_types(con, var, table, on_connection=False):
    """The SQL types of the identity columns of ``table`` that a write-back of ``var`` matches field by
    field; None when they cannot be read. Asked on a cursor of its own (a failed statement would end a
    transaction of the caller's), or with ``on_connection`` on the calling thread's connection itself."""
    import duckdb

    base = var.base_concept
    columns = [_key_column(base, field) for field in base.get_identity_scheme()]
    probe = _raw_connection(con) if on_connection else _raw_connection(con).cursor()
    try:
        return [row[1] for row in probe.execute(
            "DESCRIBE SELECT " + ", ".join(quote_identifier(c) for c in columns) + " FROM "
            + quote_identifier(table)).fetchall()]
    except duckdb.Error:
        return None
    finally:
        if not on_connection:
            probe.close()


def _update_by_fields(con, table, column, var, by_fields, source=None, key_types=None):
    """The write-back UPDATE of a first solution whose keys join two or more integer fields (``by_fields``:
    the rows as an Arrow table, the fields' integers k0, k1, ... then val), matched field by field on the
    table's integer key columns (no text per row); False (nothing done) when a key column is not a signed
    integer. ``source``: the same rows as the extension keeps them (``_KeptRows``), read by the UPDATE
    itself: looked up row by row where every key column holds 64-bit integers, else joined.
    ``key_types``: the key columns' types as ``_field_types`` read them (None: read here)."""
    base = var.base_concept
    columns = [_key_column(base, field) for field in base.get_identity_scheme()]
    if by_fields.num_columns != len(columns) + 1:
        return False
    if key_types is None:
        key_types = _field_types(con, var, table)
    if key_types is None or len(key_types) != len(columns) or any(
            str(kind).upper() not in _SIGNED_INTEGER_KEY_TYPES for kind in key_types):
        return False
    if source is not None and all(str(kind).upper() in _BIGINT_KEY_TYPES for kind in key_types):
        _update_by_lookup(con, table, column, source, [quote_identifier(c) for c in columns])
        return True
    condition = " AND ".join("tbl." + quote_identifier(c) + " = sol.k" + str(at) for at, c in enumerate(columns))
    if source is not None:
        con.execute(_update_sql(table, column, None, condition, source=source.source("first_by_fields")))
    else:
        _load_frame(con, by_fields, lambda name: _update_sql(table, column, name, condition))
    return True


def _store_solution(problem, con, decoded, info, read=None):
    """Write the solve back: per variable its solution and variable tables and its decision column, then
    the constraint tables; ``read``: what the write-back reads, read with the solve's rows (see
    ``_SolutionReads``; None: read here). Returns whether the caller holds a transaction.

    Inside a transaction of the caller's every step is part of it. Otherwise all of them run in one
    transaction (through the connection's own begin and commit); when a step of it fails, that transaction
    is rolled back and the steps run again one transaction each, a failed write into a concept table
    reported and the others kept, so a failure leaves what it always left."""
    # Whether the caller holds a transaction, asked once.
    holds = _caller_holds_transaction(con)
    if holds:
        _write_solution(problem, con, decoded, info, read, holds=True)
        return holds
    con.begin()
    try:
        _write_solution(problem, con, decoded, info, read, holds=True, strict=True)
        con.commit()
        return holds
    except BaseException as exc:
        try:
            con.rollback()
        except Exception:
            pass
        if not isinstance(exc, Exception) or _interrupted(exc):
            raise
    _write_solution(problem, con, decoded, info, read, holds=False)
    return holds


def _write_solution(problem, con, decoded, info, read, holds, strict=False):
    """The steps of ``_store_solution``: each a transaction of its own, or with ``holds`` part of the one
    open. ``strict``: a failed write into a concept table raises instead of being reported."""
    errors = []
    wrote = False
    firsts = read.firsts if read is not None else {}
    key_types = read.key_types if read is not None else {}
    field_types = read.field_types if read is not None else {}
    if decoded.solved:
        for var in problem.variables:
            rows = decoded.var_rows.get(var.name)
            first_by_number = first_by_fields = None
            if rows is None:
                var.solved_values = {}
            elif isinstance(rows, _KeptRows):
                first = firsts.get(var.name)
                if first is None:
                    first = _kept_first_solution(con, rows, len(var.base_concept.get_identity_scheme() or ()))
                solved_values, first_by_number, first_by_fields = first
                var._solved_values_later(solved_values)
            else:
                # A map of every key is made when it is first read.
                var._solved_values_later(functools.partial(_first_solution_values, rows))
            _replace_variable_tables(con, var, rows, decoded, holds)
            if not var.populate:
                continue
            _condition, column, concepts = _resolve_populate_target(var)
            for concept in concepts:
                try:
                    # The key is matched in its own type where the table's key column allows it.
                    known = (var.name, concept.table_name)
                    key_type = key_types[known] if known in key_types else _key_type(con, var, concept.table_name)

                    def write_back(concept=concept, key_type=key_type, known=known, rows=rows,
                                   first_by_number=first_by_number, first_by_fields=first_by_fields):
                        numbers = None
                        by_number = str(key_type).upper() in _SIGNED_INTEGER_KEY_TYPES
                        if isinstance(rows, _VariableRows) and len(rows) and by_number:
                            numbers = rows.integer_keys()
                        if numbers is not None:
                            _update_from_numbers(con, concept.table_name, column, var, rows, numbers)
                        elif first_by_fields is not None and _update_by_fields(
                                con, concept.table_name, column, var, first_by_fields, rows,
                                field_types.get(known)):
                            pass
                        elif first_by_number is not None and str(key_type).upper() in _BIGINT_KEY_TYPES:
                            # Each row's value looked up by its key in the rows the extension kept: no join.
                            _update_by_lookup(con, concept.table_name, column, rows,
                                              [quote_identifier(get_pk_column(var.base_concept))])
                        elif first_by_number is not None and by_number:
                            # Straight from the rows the extension kept, as read above: no frame of them to
                            # register and drop again.
                            condition = "tbl." + quote_identifier(get_pk_column(var.base_concept)) + " = sol.key_id"
                            con.execute(_update_sql(concept.table_name, column, None, condition,
                                                    source=rows.source("first_by_number")))
                        else:
                            condition = _resolve_populate_target(var, key_type)[0]
                            con.execute(_update_sql(concept.table_name, column, var.temp_table_name, condition))

                    _in_transaction(con, [write_back], holds)
                    wrote = wrote or bool(rows is not None and len(rows))
                except Exception as exc:
                    if strict:
                        raise
                    _report_write_failure(errors, str(concept.table_name) + "." + str(column), exc)
    else:
        # No solution: the decision columns keep what they held; nothing is reset.
        for var in problem.variables:
            var.solved_values = {}
        info.nothing_written = bool(problem.variables)
    info.write_back_errors = errors

    _replace_constraint_rows(con, problem.constraints, decoded.constraint_rows, holds,
                             analysed=decoded.conflict_found)

    if wrote:
        # Rules over the written columns are evaluated again before the next query.
        problem.model.datalog_dirty = True


def _replace_constraint_rows(con, constraints, rows_by_name, holds=None, analysed=False):
    """Empties every constraint's table and loads the solve's rows for it, all in one transaction and
    one script: per constraint a DELETE, then an INSERT of its rows when it has any, each from the rows of
    one frame that holds every constraint's (registered once for the script)."""
    import pyarrow as pa

    statements = []
    owners, keys, conflicts, prices = [], [], [], []
    name = "sovra_frame_" + uuid.uuid4().hex
    for at, constraint in enumerate(constraints):
        table = quote_identifier(constraint.table_name)
        keyed = bool(constraint.keyed_by)
        key_column = next(iter(constraint.keyed_by)) if keyed else "id"
        entries = rows_by_name.get(constraint.name) or {}
        before = len(keys)
        for key, (in_conflict, value) in entries.items():
            if not keyed and key == "":
                key = 0
            keys.append(None if key is None else str(key))
            # After a conflict analysis 0 is the solver's "not in the conflict"; without one the
            # column is NULL.
            if analysed:
                conflicts.append(None if in_conflict is None else int(in_conflict))
            else:
                conflicts.append(int(in_conflict) if in_conflict else None)
            prices.append(None if value is None else float(value))
        statements.append("DELETE FROM " + table)
        if len(keys) == before:
            continue
        owners.extend([at] * (len(keys) - before))
        statements.append("INSERT INTO " + table + " (" + quote_identifier(key_column) + ", in_conflict, "
                          "shadow_price) SELECT key, in_conflict, shadow_price FROM " + quote_identifier(name)
                          + " WHERE constraint_at = " + str(at))
    if not statements:
        return
    frame = pa.table({
        "constraint_at": pa.array(owners, type=pa.int32()),
        "key": pa.array(keys, type=pa.string()),
        "in_conflict": pa.array(conflicts, type=pa.int32()),
        "shadow_price": pa.array(prices, type=pa.float64()),
    }) if keys else None

    def replace():
        raw = _raw_connection(con)
        finish(raw)
        if frame is not None:
            raw.register(name, frame)
        try:
            con.execute(";\n".join(statements))
        finally:
            finish(raw)
            if frame is not None:
                raw.unregister(name)

    _in_transaction(con, [replace], holds)


def _interrupted(exc):
    """Whether ``exc`` is DuckDB's report of a statement stopped by an interrupt."""
    import duckdb

    return isinstance(exc, getattr(duckdb, "InterruptException", ()))
