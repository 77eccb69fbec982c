"""A statement's rows as a pandas DataFrame, fetched through Arrow where that is faster.

DuckDB's own ``df()`` builds text columns one cell at a time; Arrow hands
every column over whole, which on large results with text is several times
faster.  Arrow's conversion to pandas differs from ``df()`` for some types,
so Arrow is used only when every column has one of the types below, and each
column is given exactly the dtype and values ``df()`` gives it:

- integers: NumPy integers, or pandas' nullable integers when a NULL is present;
- booleans: NumPy ``bool``, or pandas' ``boolean`` when a NULL is present;
- ``FLOAT``, ``DOUBLE`` and ``TIMESTAMP``: as Arrow gives them;
- ``DATE``: ``datetime64[us]``;
- ``VARCHAR``: pandas' text dtype, or ``object`` holding ``None`` when the
  column has no value at all (an empty result included).

Columns whose names are the same but for case get the names ``df()`` gives
them (``id``, ``id_1``, ...).  Any other type (decimals, lists, structs,
intervals, ...) takes ``df()`` itself, as does everything when pyarrow is not
installed.
"""

import re

from kelvo_duckdb.data_version_probes import _COMMITS_UNNUMBERED
from kelvo_duckdb.statement_results import arrow_table, finish

_INTEGER_TYPES = {
    "TINYINT": "Int8", "SMALLINT": "Int16", "INTEGER": "Int32", "BIGINT": "Int64",
    "UTINYINT": "UInt8", "USMALLINT": "UInt16", "UINTEGER": "UInt32", "UBIGINT": "UInt64",
}
_ARROW_TYPES = frozenset(_INTEGER_TYPES) | {"BOOLEAN", "FLOAT", "DOUBLE", "VARCHAR", "DATE", "TIMESTAMP"}


def _have_pyarrow():
    found = _PYARROW[0]
    if found is None:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            found = False
        else:
            found = True
        _PYARROW[0] = found
    return found


_PYARROW = [None]


def _arrow_road(description):
    if not description or not _have_pyarrow():
        return None
    types = []
    for column in description:
        kind = str(column[1])
        if kind not in _ARROW_TYPES:
            return None
        types.append(kind)
    return types


def _frame_names(names):
    """The column names ``df()`` gives: a name met before (in any case) gets ``_1``, ``_2``, ... added, the
    first suffix that makes it new."""
    seen = {}
    out = []
    for name in names:
        low = name.lower()
        if low not in seen:
            seen[low] = 1
            out.append(name)
            continue
        renamed = name + "_" + str(seen[low])
        while renamed.lower() in seen:
            seen[low] += 1
            renamed = name + "_" + str(seen[low])
        seen[renamed.lower()] = 1
        out.append(renamed)
    return out


def _df(con, description=None):
    """``con.df()``, without the deprecation warning DuckDB's own conversion raises under pandas 3.

    DuckDB turns a TIMESTAMP WITH TIME ZONE column into pandas with
    ``DataFrame.drop(inplace=True)``, which pandas 3.1 deprecates; the warning
    would reach the caller as if the package had made that call. Only a result
    holding such a column is converted with that one warning set aside.
    """
    if description is None:
        description = con.description
    try:
        if not any(str(column[1]).startswith("TIMESTAMP WITH TIME ZONE") for column in description or ()):
            return _refuse_infinite_times(con.df(), description)
        import warnings

        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="The inplace keyword in DataFrame.drop is deprecated",
                                    category=DeprecationWarning)
            return _refuse_infinite_times(con.df(), description)
    except Exception as exc:
        if "infinity" in str(exc) and "to microseconds" in str(exc):
            dates = [str(c[0]) for c in description or () if str(c[1]) == "DATE"]
            raise _infinite_time(dates[0] if len(dates) == 1 else " or ".join(map(repr, dates)), "DATE") from None
        raise


# The microseconds pandas receives for DuckDB's infinite TIMESTAMPs, and Arrow's days for infinite DATEs.
_INFINITE_MICROSECONDS = (2**63 - 1, -(2**63 - 1))
_INFINITE_DAYS = (2**31 - 1, -(2**31 - 1))


def _infinite_time(column, kind):
    """The error for a column holding DuckDB's 'infinity' or '-infinity', which pandas cannot hold."""
    name = column if column.startswith("'") else repr(column)
    return ValueError(
        f"the column {name} holds an infinite {kind} ('infinity' or '-infinity'), which a DataFrame cannot hold: "
        "store NULL or a finite value instead, or read the column as text through m.con "
        "(CAST(<column> AS VARCHAR))")


def _refuse_infinite_times(df, description):
    """``df`` unless a TIMESTAMP column holds an infinite value (DuckDB hands those over as a date ~290,000
    years away instead of refusing them as it refuses infinite DATEs)."""
    for i, column in enumerate(description or ()):
        if str(column[1]) == "TIMESTAMP" and len(df):
            values = df.iloc[:, i]
            if values.dtype.kind == "M" and values.array.asi8 is not None:
                ticks = values.astype("datetime64[us]").array.asi8
                if any(((ticks == tick) & values.notna().to_numpy()).any() for tick in _INFINITE_MICROSECONDS):
                    raise _infinite_time(str(column[0]), "TIMESTAMP")
    return df


# Below about this many rows ``df()`` is the quicker road: Arrow's hand-over
# costs a fixed few hundred microseconds that only long text columns repay.
LARGE_RESULT_ROWS = 4096


def frame_of(con, expected_rows=None):
    """The pending result of ``con`` (a DuckDB connection that just ran a statement) as a DataFrame.

    ``expected_rows``: the number of rows the same statement gave last time,
    when known; a small result is fetched with ``df()`` directly.  Both
    roads give the same frame.
    """
    if expected_rows is not None and expected_rows < LARGE_RESULT_ROWS:
        return _df(con)
    description = con.description
    types = _arrow_road(description)
    if types is None:
        return _df(con, description)
    names = [str(column[0]) for column in description]
    if expected_rows is None and all(kind in _NUMERIC_TYPES for kind in types) and _frame_names(names) == names:
        # Numbers only, of a size not known: NumPy's arrays come at once, small or large, where
        # Arrow's hand-over costs a fixed few hundred microseconds.
        fetch_numpy = getattr(con, "fetchnumpy", None)
        if fetch_numpy is not None:
            return _numeric_frame(fetch_numpy(), names, types)
    table = arrow_table(con)
    renamed = _frame_names(names)
    if renamed != names:
        table = table.rename_columns(renamed)
    return _to_pandas(table, types)


_NUMERIC_TYPES = frozenset(_INTEGER_TYPES) | {"BOOLEAN", "FLOAT", "DOUBLE"}

# A call of one of the extensions' functions, which may do their work while the statement is bound.
_EXTENSION_CALL = re.compile(r"\b(?:sovra|tabfm)_\w*\s*\(", re.IGNORECASE)


def frame_of_text(con, text, expected_rows=None, noted=None, cache=None, form=None):
    """The rows of the SELECT ``text`` run on ``con`` (a DuckDB connection) as a DataFrame: the frame
    ``frame_of(con.execute(text), expected_rows)`` gives.

    A result known to be large (``expected_rows``, as for ``frame_of``) whose columns all take the
    Arrow road is collected into Arrow while the statement runs, by a relation of the text: DuckDB's
    hand-over of a finished result copies every row once more. A relation binds its text once to
    describe it and again to run it, so a text that calls a function of the extensions (which may do
    its work when bound) runs as a statement. Inside a transaction the relation takes no transaction
    number of its own; in autocommit its binding takes one more than the statement would. Where DuckDB's
    client streams a statement's rows into Arrow (DuckDB 2), that road is taken instead, for every text:
    it binds once and takes the one number the statement takes (see ``reads_in_one_statement``).
    ``noted``: a dict kept with the text (its plan-cache entry), where the road notes that the text's
    columns were not all of the Arrow road's types, so that its next run takes ``df()`` at once.
    ``cache``: the plan cache ``noted`` is an entry of, which charges a frame the road keeps there
    (``BoundedPlanCache.keep``); with none no frame is kept. ``form``: the compiler's mark of a text that
    reads one graph call's whole answer (kept with the text on its plan-cache entry), whose rows then come as those changed since the
    frame kept (``_graph_answer_frame``), on DuckDB 1.x too, from the result of ``execute()`` (``_executed``);
    None for any other text.
    """
    if expected_rows is None or expected_rows < LARGE_RESULT_ROWS or not _have_pyarrow():
        return frame_of(con.execute(text), expected_rows)
    # DuckDB 2 runs no relation while a result of the connection is unread (a probe's, read in part).
    finish(con)
    submit = _stream_submit()
    if (submit is not None or form is not None) and noted is not None and noted.get(OFF_ARROW):
        return frame_of(con.execute(text), expected_rows)
    if form is not None and noted is not None and getattr(cache, "keep", None) is not None:
        return _graph_answer_frame(con, submit or _executed, text, _graph_call(text, form), expected_rows, noted,
                                   cache)
    if submit is not None:
        # One statement, bound once, its rows streamed into Arrow as it runs.
        result = submit(con, text, None, format="stream", batch_size=_STREAM_BATCH_ROWS)
        types = _arrow_road(result.description)
        if types is not None:
            names = [str(column[0]) for column in result.description]
            try:
                table = result.arrow_reader().read_all()
            except BaseException:
                # Stopped or failed part way: the statement's transaction ends here, not at the next one.
                _close(result)
                raise
            renamed = _frame_names(names)
            if renamed != names:
                table = table.rename_columns(renamed)
            return _to_pandas(table, types)
        # A type the Arrow road does not take: the statement runs again, as any other does, and the next
        # run of the text takes that road at once.
        _close(result)
        if noted is not None:
            noted[OFF_ARROW] = True
        return frame_of(con.execute(text), expected_rows)
    if _EXTENSION_CALL.search(text):
        return frame_of(con.execute(text), expected_rows)
    relation = con.sql(text)
    if relation is None:
        # DuckDB ran the text as a statement that answers no rows: never a compiled read.
        raise RuntimeError("internal error: a compiled read ran as a statement without rows: " + text[:200])
    types = _arrow_road([(name, kind) for name, kind in zip(relation.columns, relation.types)])
    if types is None:
        return frame_of(con.execute(text), expected_rows)
    names = [str(name) for name in relation.columns]
    table = relation.to_arrow_table()
    renamed = _frame_names(names)
    if renamed != names:
        table = table.rename_columns(renamed)
    return _to_pandas(table, types)


# The key under which ``frame_of_text`` keeps, in the dict kept with a text that reads one graph call's
# answer whole, the frame it handed over last: (the text's columns, the answer's number, the frame, the
# bytes it is charged).
GRAPH_ANSWER = "graph_answer_frame"

_GRAPH_CALL = " FROM sovra_graph_algorithm("


def _graph_call(text, form):
    """(columns, arguments, quoted alias) of ``text``, ``SELECT <columns> FROM sovra_graph_algorithm(<arguments>)
    AS <alias>``, at the places ``form`` (the compiler's mark of a text that reads one graph call's whole answer row for row: where its call
    starts, the length after its arguments) gives."""
    call_at, tail = form
    end = len(text) - tail
    if (not text.startswith("SELECT ") or not text.startswith(_GRAPH_CALL, call_at)
            or end < call_at + len(_GRAPH_CALL) or not text.startswith(") AS ", end)):
        raise RuntimeError("internal error: a graph answer's text does not have the form its mark gives: " + text[:200])
    return text[len("SELECT "):call_at], text[call_at + len(_GRAPH_CALL):end], text[end + len(") AS "):]


def _graph_answer_frame(con, submit, text, call, expected_rows, noted, cache):
    """The frame of a text that reads one graph call's answer whole (``_graph_call`` at the compiler's
    mark), as ``frame_of_text`` gives it, in one statement: the extension hands over only the rows that
    changed since the answer it handed over last time, whose frame ``noted`` keeps, when it can tell
    them (the whole answer otherwise).
    The frame kept is never handed over itself: a caller may change the one it gets. ``cache`` charges
    the frame kept to its budget, and may let it go to stay within it: the next call then reads the
    whole answer."""
    columns, arguments, quoted = call
    kept = noted.get(GRAPH_ANSWER)
    if kept is not None and kept[0] != columns:
        kept = None
    since = ("SELECT " + quoted + '."__sovra_row", ' + quoted + '."__sovra_answer", ' + columns +
             " FROM sovra_graph_answer_since(" + str(kept[1] if kept is not None else 0) + ", " + arguments +
             ") AS " + quoted)
    result = submit(con, since, None, format="stream", batch_size=_STREAM_BATCH_ROWS)
    types = _arrow_road(result.description)
    if types is None:
        _close(result)
        cache.release(noted, GRAPH_ANSWER)
        noted[OFF_ARROW] = True
        return frame_of(con.execute(text), expected_rows)
    names = [str(column[0]) for column in result.description][2:]
    try:
        table = result.arrow_reader().read_all()
    except BaseException:
        _close(result)
        raise
    if table.num_rows == 0:
        raise RuntimeError("internal error: a graph answer came without its head row: " + text[:200])
    places = table.column(0)
    whole = places[0].as_py() == -2
    number = table.column(1)[0].as_py()
    body = table.select(list(range(2, table.num_columns))).slice(1)
    renamed = _frame_names(names)
    if renamed != names:
        body = body.rename_columns(renamed)
    size = None
    if whole:
        frame = _to_pandas(body, types[2:])
    elif kept is None:
        raise RuntimeError("internal error: a graph answer's changed rows came with no answer to change")
    elif body.num_rows == 0:
        # No row changed (an edge moved within a component, say): the frame kept stands as it is, with
        # its bytes as charged.
        frame, size = kept[2], kept[3]
    else:
        frame, same_bytes = _patched(kept[2], places.slice(1).to_numpy(), body, types[2:])
        if same_bytes:
            size = kept[3]
    if number:
        if size is None:
            size = frame_bytes(frame)
        cache.keep(noted, GRAPH_ANSWER, (columns, number, frame, size), size)
    else:
        cache.release(noted, GRAPH_ANSWER)
    return handed(frame)


def frame_bytes(frame):
    """The bytes ``frame`` holds, its index and the contents of object columns included."""
    return int(sum(column.memory_usage(index=False, deep=True) for _, column in frame.items())
               + frame.index.memory_usage(deep=True))


def _copy_on_write():
    import pandas as pd

    if int(pd.__version__.split(".")[0]) >= 3:
        return True
    return pd.options.mode.copy_on_write is True


def handed(frame):
    """A frame of the same rows that shares nothing a caller's change of it could reach."""
    return frame.copy(deep=not _copy_on_write())


def _patched(base, rows, body, types):
    """(frame, same bytes): a new frame, ``base`` with the rows at the places ``rows`` holding those of
    ``body`` (Arrow, one column per column of ``base``, of the DuckDB types ``types``), and whether it
    holds as many bytes as ``base`` (only columns of NumPy's fixed-width types were set anew). ``base``
    itself stays as it is: a column that changes is a new copy, the others are shared.

    A number or Boolean column without a NULL is set from its Arrow values at once, and a text column
    without a NULL whose cells are those already there is left as it is; any other column is converted
    as the whole answer's would be (``_pandas_columns``)."""
    import numpy as np
    import pandas as pd
    import pyarrow as pa

    out = base.copy(deep=not _copy_on_write())
    if len(rows) == 0:
        return out, True
    names = body.column_names
    if (names != list(base.columns) or len(set(names)) != len(names)
            or int(rows.max()) >= len(base) or int(rows.min()) < 0):
        raise RuntimeError("internal error: a graph answer's changed rows do not fit the answer handed over before")
    same_bytes = True
    converted = []
    for j, name in enumerate(names):
        column, cells = base[name], body.column(j)
        fixed = isinstance(column.dtype, np.dtype) and column.dtype.kind in "iufb"
        if cells.null_count == 0:
            kind = cells.type
            if fixed and (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
                values, new = column.to_numpy(), cells.to_numpy()
                if not np.array_equal(values[rows], new):
                    values = values.copy()
                    values[rows] = new
                    # As a Series on the frame's own index: set without another copy.
                    out.isetitem(j, pd.Series(values, index=base.index, copy=False))
                continue
            if (pa.types.is_string(kind) or pa.types.is_large_string(kind)) and not fixed:
                if _same_cells(column.array, rows, cells.to_pylist()):
                    continue
        converted.append(j)
    if not converted:
        return out, same_bytes
    changed = _pandas_columns(body.select(converted), [types[j] for j in converted])
    for j, new in zip(converted, changed):
        column = base[names[j]]
        if isinstance(column.dtype, np.dtype):
            values = column.to_numpy()
            new = new.to_numpy()
            if np.array_equal(values[rows], new):
                continue
            column = values.copy()
            column[rows] = new
            same_bytes = same_bytes and column.dtype.kind in "iufbmM"
        else:
            values = column.array
            new = new.array
            if _same_cells(values, rows, new):
                continue
            column = values.copy()
            column[rows] = new
            same_bytes = False
        out.isetitem(j, pd.Series(column, index=base.index, copy=False))
    return out, same_bytes


def _same_cells(values, rows, new):
    """Whether the cells of ``values`` at ``rows`` are those of ``new`` (False when it cannot be told)."""
    try:
        return all(bool(values[int(row)] == cell) for row, cell in zip(rows, new))
    except (TypeError, ValueError):
        return False


def _close(result):
    try:
        result.close()
    except Exception:
        pass  # closed already


# Rows per Arrow batch of a streamed result (DuckDB's own default).
_STREAM_BATCH_ROWS = 131072


class _Executed:
    """A statement DuckDB 1.x's ``execute()`` ran, read as a streamed submission's result is: its columns'
    description, and its rows as an Arrow record batch reader fetched from the result as it streams."""

    __slots__ = ("_con", "_batch_rows", "description")

    def __init__(self, con, batch_rows):
        self._con = con
        self._batch_rows = batch_rows
        self.description = con.description

    def arrow_reader(self):
        read = getattr(self._con, "to_arrow_reader", None) or self._con.fetch_record_batch
        return read(self._batch_rows)

    def close(self):
        pass  # the connection's next statement drops a result left unread


def _executed(con, text, params, format="stream", batch_size=_STREAM_BATCH_ROWS):
    """Where DuckDB's client has no streamed submission (DuckDB 1.x): ``text`` run by ``execute()``, its
    result as ``_stream_submit()``'s would be. The statement binds once, as a streamed one does. Its record
    batches are a finished result's Arrow hand-over, which in autocommit takes a number of its own; on
    DuckDB 1.x a large read runs inside a transaction (its own, or the caller's), or where the data
    version's chain is broken already, so no probe has that number to account for (see
    ``reads_in_one_statement``)."""
    if format != "stream":
        raise RuntimeError("internal error: a statement run by execute() streams its rows, format " + repr(format))
    if params is None:
        con.execute(text)
    else:
        con.execute(text, params)
    return _Executed(con, batch_size)


def _stream_submit():
    """DuckDB's client's submission of one statement whose result streams into Arrow, or None where the
    client has none (DuckDB 1.x)."""
    found = _STREAM_SUBMIT[0]
    if found is None:
        found = False
        try:
            from duckdb import _seam
        except ImportError:
            _seam = None
        submit = getattr(_seam, "submit", None)
        if callable(submit):
            import inspect

            try:
                if {"format", "batch_size"} <= set(inspect.signature(submit).parameters):
                    found = submit
            except (TypeError, ValueError):
                pass
        _STREAM_SUBMIT[0] = found
    return found or None


_STREAM_SUBMIT = [None]


# The key under which ``frame_of_text`` notes, in the dict kept with a text, that its columns were not all
# of the Arrow road's types.
OFF_ARROW = "columns_off_arrow"


def reads_in_one_statement(expected_rows):
    """Whether ``frame_of_text(con, text, expected_rows, noted)`` runs the text as one statement and
    nothing more, so that in autocommit it takes the one transaction number the statement takes: a
    result known to be small (``df()``), one known to be large whose rows stream into Arrow, or whose
    columns ``noted`` says the Arrow road does not take (``df()``), or any where pyarrow is missing.
    A finished result's Arrow hand-over and a relation's binding take numbers of their own; a text
    whose types turn out otherwise than noted runs twice or hands its result over, and takes more
    numbers than one, which the probe after it then cannot account for."""
    if expected_rows is None:
        return False
    if not _COMMITS_UNNUMBERED:
        # DuckDB 1.x: a statement takes its start's number and its commit's, and a result commits once its
        # last row is fetched. ``df()`` fetches them all before it returns; a stream into Arrow leaves the
        # commit to the reader's end, which may come after the probe that counts it.
        return expected_rows < LARGE_RESULT_ROWS
    return expected_rows < LARGE_RESULT_ROWS or not _have_pyarrow() or _stream_submit() is not None



def _numeric_frame(columns, names, types):
    """The frame ``df()`` gives, from ``fetchnumpy()``'s arrays of numeric and Boolean columns (masked
    where a NULL is present): integers and Booleans with a NULL become pandas' nullable arrays, floats
    hold NaN for NULL."""
    import numpy as np
    import pandas as pd

    data = {}
    for name, kind in zip(names, types):
        values = columns[name]
        if np.ma.isMaskedArray(values):
            mask = np.ma.getmaskarray(values)
            values = np.ma.getdata(values)
            if mask.any():
                if kind in _INTEGER_TYPES:
                    values = pd.arrays.IntegerArray(values, mask.copy())
                elif kind == "BOOLEAN":
                    values = pd.arrays.BooleanArray(values.astype(bool), mask.copy())
                else:
                    values = values.copy()
                    values[mask] = np.nan
        data[name] = values
    return pd.DataFrame(data)


def _to_pandas(table, types):
    table, replaced = _arrow_for_pandas(table, types)
    df = table.to_pandas()
    for i, series in replaced.items():
        df.isetitem(i, series.reset_index(drop=True))
    return df


def _pandas_columns(table, types):
    """The columns of ``table`` as ``_to_pandas`` makes them, one Series each in order, with no frame
    built of them: at a few rows building the frame costs several times the columns' own conversion."""
    table, replaced = _arrow_for_pandas(table, types)
    return [replaced[i].reset_index(drop=True) if i in replaced else table.column(i).to_pandas()
            for i in range(table.num_columns)]


def _arrow_for_pandas(table, types):
    """``table`` as its conversion to pandas takes it (DATE columns as timestamps), and the columns whose
    conversion pandas does not make alike (all NULL text, NULLs of integers and booleans) as Series by
    their place. Refuses an infinite DATE or TIMESTAMP, naming its column."""
    import pandas as pd
    import pyarrow as pa

    import pyarrow.compute as pc

    rows = table.num_rows
    replaced = {}
    for i, kind in enumerate(types):
        column = table.column(i)
        if kind in ("DATE", "TIMESTAMP") and rows > column.null_count:
            ticks, infinite = (column.cast(pa.int32()), _INFINITE_DAYS) if kind == "DATE" else \
                (column.cast(pa.int64()), _INFINITE_MICROSECONDS)
            if pc.any(pc.is_in(ticks, value_set=pa.array(infinite, ticks.type))).as_py():
                raise _infinite_time(table.field(i).name, kind)
        if kind == "DATE":
            table = table.set_column(i, pa.field(table.field(i).name, pa.timestamp("us")), column.cast(pa.timestamp("us")))
        elif kind == "VARCHAR":
            if column.null_count == rows:
                replaced[i] = pd.Series([None] * rows, dtype=object)
        elif column.null_count:
            if kind == "BOOLEAN":
                replaced[i] = pd.Series(pd.array(column.to_pylist(), dtype="boolean"))
            elif kind in _INTEGER_TYPES:
                replaced[i] = column.to_pandas(types_mapper=_nullable_mapper(kind))
    return table, replaced


def _nullable_mapper(kind):
    import pandas as pd

    dtype = pd.api.types.pandas_dtype(_INTEGER_TYPES[kind])
    return lambda _arrow_type: dtype
