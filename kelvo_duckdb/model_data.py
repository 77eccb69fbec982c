"""Data tables, table wrappers and range tables of a model.

``data`` stores a DataFrame as a numbered table ``df_<n>``, ``table`` wraps
an existing table, and ``range_`` materialises an integer range (plain, or
one range per row of a concept) as a numbered table ``sovra_range_<n>``.
Each returns a ``DataFrameWrapper`` whose name is the relation's name.

Numbered names take the next number that is free in the database catalog,
so two model objects over one database never replace each other's tables,
and a table is created with plain CREATE TABLE: nothing of anyone else's is
ever dropped or replaced.
"""

from __future__ import annotations

import re
import uuid

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.wrapper import _MAX_NAME_ATTEMPTS, DataFrameWrapper, _introspect, next_free_name
from kelvo_duckdb.statement_results import first_row

__all__ = ["data", "table", "range_", "next_free_name", "frame_scan", "stored_frame", "arrow_table"]

_RANGE_ARITY_MESSAGE = "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
_TRAILING_ALIAS_RE = re.compile(r'\s+AS\s+"[^"]*"$')


def _wrapper(df, name, model):
    return DataFrameWrapper(df, name=name, model=model)


def _quote(name):
    return quote_identifier(name)


def _create_numbered_table(model, prefix, counter_attr, select_sql):
    """CREATE TABLE <free name> AS <select_sql>; returns the unquoted name.

    A name that another connection takes between the check and the create
    makes the create fail; the next free number is tried then.
    """
    import duckdb

    for _ in range(_MAX_NAME_ATTEMPTS):
        name = next_free_name(model, prefix, counter_attr)
        try:
            model.con.execute("CREATE TABLE " + _quote(name) + " AS " + select_sql)
        except duckdb.CatalogException as exc:
            if "already exists" in str(exc):
                continue
            raise
        return name
    raise RuntimeError("could not create a table " + prefix + "<n>: every candidate name was taken.")


def _store_frame(model, df, arrow=None):
    """Copy ``df`` (or the Arrow table ``arrow`` it views) into a new table ``df_<n>``; return its name.

    The frame is registered under a private name only for the copy and
    unregistered right after, so no view shadows the table made from it.
    """
    source = "__sovra_frame_" + uuid.uuid4().hex
    model.con.register(source, arrow if arrow is not None else _arrow_source(df))
    try:
        return _create_numbered_table(model, "df_", "_df_counter", "SELECT * FROM " + _quote(source))
    finally:
        model.con.unregister(source)


def _arrow_kind(dtype, column):
    """Whether DuckDB reads ``column`` (of ``dtype``) through Arrow as it reads it from pandas."""
    import numpy as np
    import pandas as pd

    if isinstance(dtype, np.dtype):
        if dtype.kind == "O":
            # Python objects: only text, every cell of it (no missing value, no other kind).
            return pd.api.types.infer_dtype(column, skipna=False) == "string"
        return dtype.kind in "biuf"
    return isinstance(dtype, (pd.StringDtype, pd.BooleanDtype)) or (
        isinstance(dtype, pd.api.extensions.ExtensionDtype)
        and type(dtype).__name__ in ("Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype",
                                     "UInt16Dtype", "UInt32Dtype", "UInt64Dtype", "Float32Dtype", "Float64Dtype")
    )


def _arrow_source(df):
    """``df`` as an Arrow table when every column reads the same through Arrow; else ``df`` itself.

    DuckDB's scan of a pandas frame turns Arrow-backed text into Python
    objects cell by cell; the same columns handed over as Arrow are read
    whole.  Only numbers, booleans and text (NumPy or pandas' nullable and
    text dtypes, and object columns holding nothing but Python strings) go
    that way, where both give the same column types and values (NaN in a
    float column is NULL in both); anything else, and
    frames whose column names are not distinct texts, stay pandas.
    """
    try:
        import pyarrow as pa
    except ImportError:
        return df
    names = list(df.columns)
    if not all(isinstance(n, str) for n in names) or len({n.lower() for n in names}) != len(names):
        return df
    if not all(_arrow_kind(dtype, df.iloc[:, i]) for i, dtype in enumerate(df.dtypes)):
        return df
    try:
        return pa.Table.from_pandas(df, preserve_index=False)
    except (pa.ArrowException, TypeError, ValueError):
        return df


def frame_scan(df):
    """What to register for DuckDB to read ``df``: the same rows and types, read fastest.

    Each scan of a pandas frame turns its text into Python objects again; the
    Arrow form (see ``_arrow_source``) is read as it stands, however often a
    load reads the frame.
    """
    return _arrow_source(df)


def arrow_table(value):
    """``value`` as a ``pyarrow.Table`` when it is Arrow data; else None.

    Arrow data is a ``pyarrow`` table, record batch or batch reader, or any
    other frame that hands out an Arrow stream (a DuckDB relation, a polars
    DataFrame): such a frame is read through Arrow, once. A pandas DataFrame
    is not Arrow data here; it keeps its own road.
    """
    module = type(value).__module__ or ""
    if module.startswith("pyarrow"):
        import pyarrow as pa

        if isinstance(value, pa.Table):
            return value
        if isinstance(value, pa.RecordBatch):
            return pa.Table.from_batches([value])
        if isinstance(value, pa.RecordBatchReader):
            return value.read_all()
        return None
    if module.startswith("pandas") or not hasattr(type(value), "__arrow_c_stream__"):
        return None
    import pyarrow as pa

    return pa.table(value)


def _refuse_unnamed_columns(names):
    if any(not n for n in names) or len({n.lower() for n in names}) != len(names):
        raise ValueError(
            "model.data(...) needs distinct, non-empty column names (compared without regard to case) to "
            "store the Arrow table's columns; got " + repr(list(names)) + ". Rename the columns first, "
            "e.g. table.rename_columns([...])."
        )


def data(model, df):
    """Store the DataFrame or Arrow data ``df`` as a new table ``df_<n>`` and wrap it.

    Arrow data (see ``arrow_table``: a ``pyarrow.Table``, a DuckDB relation,
    a polars DataFrame) is stored as it stands, through Arrow.

    Queries over the wrapper, and entity loads from it while the frame keeps
    its columns and the table stands, read that table: the frame's rows as
    they are at this call, whatever the caller does to the frame later.
    """
    arrow = arrow_table(df)
    if arrow is not None:
        # Stored as it stands (DECIMAL stays DECIMAL, text is read whole); the wrapper's frame is a
        # pandas view of the same Arrow columns, without a copy.
        import pandas as pd

        _refuse_unnamed_columns(arrow.column_names)
        df = arrow.to_pandas(types_mapper=pd.ArrowDtype)
    elif df is None or not hasattr(df, "iloc") or not hasattr(df, "columns"):
        raise TypeError(
            f"model.data(...) takes a pandas DataFrame, a pyarrow Table, or a frame that hands out an "
            f"Arrow stream (a DuckDB relation, a polars DataFrame); got {type(df).__name__}: "
            f"{df!r:.60}. Build the frame first, e.g. model.data(pandas.DataFrame(rows, columns=[...])), "
            "or wrap an existing table with model.Table('name')."
        )
    names = list(df.columns)
    # The table's columns are the frame's, by name: a load may read the table.
    by_name = all(isinstance(n, str) for n in names) and len({n.lower() for n in names}) == len(names)

    def store():
        name = _store_frame(model, df, arrow)
        ordered = None
        if by_name:
            ordered = first_row(_introspect(model, "SELECT current_setting('preserve_insertion_order')", []))[0]
        return name, ordered

    # One transaction of the package's own where the connection's wrapper can make it one.
    steps = getattr(getattr(model.con, "transaction_watch", None), "frame_steps", None)
    name, ordered = steps(store) if steps is not None else store()
    wrapper = _wrapper(df, name, model)
    if by_name:
        wrapper.__dict__[_STORED] = StoredFrame(name, tuple(names), len(df), bool(ordered))
    return wrapper


# The wrapper attribute holding what data() stored of its frame.
_STORED = "_stored_frame"


class StoredFrame:
    """The table ``df_<n>`` that data() copied a frame into: its name, columns and row count.

    The table holds the frame's rows as they were when data() was called;
    ``ordered`` tells whether their row ids follow the frame's order (the
    copy kept insertion order).
    """

    __slots__ = ("table", "columns", "rows", "ordered")

    def __init__(self, table, columns, rows, ordered):
        self.table = table
        self.columns = columns
        self.rows = rows
        self.ordered = ordered


def stored_frame(wrapper):
    """The ``StoredFrame`` of a wrapper made by data() whose frame still has the same columns; else None.

    A frame that gained, lost or renamed columns since data() is read as it
    stands now: the columns a load names may not be in the table.
    """
    stored = getattr(wrapper, "__dict__", {}).get(_STORED)
    if stored is None:
        return None
    frame = wrapper.__dict__.get("df")
    if frame is None or tuple(frame.columns) != stored.columns:
        return None
    return stored


def table(model, table_name):
    """Wrap the existing table ``table_name`` (optionally schema-qualified with ".").

    A table of the connection's search path is wrapped under its own name and
    left exactly as it is. A qualified name is read and snapshotted into a
    new ``df_<n>`` table, so no table of another schema is ever touched.
    """
    parts = str(table_name).split(".")
    qualified = ".".join(_quote(part) for part in parts)
    df = model.con.execute("SELECT * FROM " + qualified).df()
    if len(parts) == 1:
        return _wrapper(df, parts[0], model)
    name = _store_frame(model, df)
    return _wrapper(df, name, model)


# ----------------------------------------------------------------------
# Range tables
# ----------------------------------------------------------------------


def _is_number(value):
    return isinstance(value, (int, float))


def _concept_label(concept):
    label = getattr(concept, "_concept_name", None)
    return label if label is not None else str(concept)


def _sole_concept_in(args):
    """The one concept the non-numeric bounds mention, or None."""
    if all(_is_number(arg) for arg in args):
        return None
    found = []
    for arg in args:
        if _is_number(arg):
            continue
        variables = set()
        extract_variables(arg, variables)
        for var in variables:
            candidate = getattr(var, "concept", var)
            if isinstance(candidate, Concept) and not any(candidate is seen for seen in found):
                found.append(candidate)
    if not found:
        return None
    if len(found) > 1:
        raise ValueError(
            "range() bounds reference more than one concept ("
            + ", ".join(_concept_label(c) for c in found)
            + "), so there is no single row set to generate a range per. Use bounds from one concept, "
            "or build the combination explicitly with model.data()."
        )
    return found[0]


def _bound_sql(model, concept, arg, table_sql):
    """SQL text of one bound, correlated to the current row of ``table_sql``."""
    if _is_number(arg):
        return str(int(arg))
    if isinstance(arg, PropertyReference):
        return table_sql + "." + _quote(arg.prop_obj.column_name)
    # Every variable of the concept reads the concept's own row: the bound is compiled
    # over the concept itself, whose alias the range's FROM gives its table.
    memo = {}
    variables = set()
    extract_variables(arg, variables)
    for var in variables:
        if getattr(var, "concept", None) is concept:
            memo[id(var)] = concept
    sql = hooks.compile_query(model.select(hooks.clone_expression(arg, memo)))
    start = sql.find("SELECT ")
    end = sql.rfind(" FROM ")
    if start < 0 or end < 0:
        raise ValueError("range() could not evaluate the bound " + repr(arg) + " against its concept")
    expr = sql[start + 7 : end].strip()
    return _TRAILING_ALIAS_RE.sub("", expr)


def _keyed_range_table(model, concept, args):
    """Create the keyed range table of ``concept``; returns its name.

    The read-back frame is not registered under the table's name: such a
    view would shadow the table and hide every later write to it.
    """
    alias_sql = _quote(get_alias(concept))
    bounds = ", ".join(_bound_sql(model, concept, arg, alias_sql) for arg in args)
    keys = list(concept.get_identity_scheme().keys())
    if not keys:
        raise ValueError(
            "range() needs " + _concept_label(concept)
            + " to have an identity so the generated rows can be joined back to the row that produced them."
        )
    key_list = ", ".join(alias_sql + "." + _quote(key) for key in keys)
    return _create_numbered_table(
        model,
        "sovra_range_",
        "_range_counter",
        "SELECT " + key_list + ', __r.range AS "range" FROM ' + _quote(concept.table_name) + " AS " + alias_sql
        + ", range(" + bounds + ") AS __r(range)",
    )


def _relational_range(model, concept, args):
    """The keyed range table of ``concept``: its key columns and ``range``."""
    name = _keyed_range_table(model, concept, args)
    df = model.con.execute("SELECT * FROM " + _quote(name)).df()
    return _wrapper(df, name, model)


def _plain_range_table(model, args):
    rendered = ", ".join(str(int(arg)) for arg in args)
    return _create_numbered_table(model, "sovra_range_", "_range_counter", "SELECT * FROM range(" + rendered + ")")


def range_(model, *args):
    """Materialise ``range(*args)`` as a table ``sovra_range_<n>`` and wrap it.

    Bounds are numbers, or expressions over the properties of one concept;
    then the range is generated once per row of that concept's table and the
    table also carries the concept's key columns.
    """
    if len(args) < 1 or len(args) > 3:
        raise ValueError(_RANGE_ARITY_MESSAGE)
    concept = _sole_concept_in(args)
    if concept is not None:
        return _relational_range(model, concept, args)
    name = _plain_range_table(model, args)
    df = model.con.execute("SELECT * FROM " + _quote(name)).df()
    return _wrapper(df, name, model)
