"""The solver's rows decoded: the nine columns a solve returns (as Arrow columns, or as tuples) grouped
per variable and per constraint, with the report's figures; a variable's rows as parallel arrays, or
as the handle of the rows the extension kept.
"""

_COLUMN_NAMES = ("element_type", "name", "key", "value", "in_conflict", "status", "reduced_cost", "basis_status",
                 "sol_index")


def _column(values):
    """One result column as a NumPy object array, NULL as None."""
    import numpy as np

    mask = np.ma.getmask(values)
    array = np.asarray(np.ma.getdata(values)).astype(object)
    if mask is not np.ma.nomask and mask.any():
        array[mask] = None
    return array


def _pick(values, rows):
    """The cells of one result column at ``rows``, as objects (NULL as None)."""
    import numpy as np

    if isinstance(values, np.ndarray):
        return _column(values[rows])
    return _column(values)[rows]


def _numbers_and_missing(values, rows):
    """The cells of one numeric result column at ``rows`` as float64 (NaN where NULL), and the NULL mask."""
    import numpy as np

    if isinstance(values, np.ndarray) and np.ma.getdata(values).dtype.kind in "fiub":
        data = np.asarray(np.ma.getdata(values))[rows].astype(np.float64)
        missing = np.ma.getmaskarray(values)[rows]
    else:
        cells = _pick(values, rows)
        missing = np.equal(cells, None)
        data = np.where(missing, np.nan, cells).astype(np.float64)
    if missing.any():
        data[missing] = np.nan
    return data, missing


def _numbers(values, rows, dtype):
    """The cells of one numeric result column at ``rows`` in ``dtype``; a NULL cell cannot convert."""
    import numpy as np

    if isinstance(values, np.ndarray) and np.ma.getdata(values).dtype.kind in "iu" and not np.ma.getmaskarray(
            values)[rows].any():
        return np.asarray(np.ma.getdata(values))[rows].astype(dtype)
    return _pick(values, rows).astype(dtype)


class _VariableRows:
    """The rows of one decision variable, as parallel arrays in row order.

    Keys that came as Arrow stay Arrow; their Python objects are made on first use only."""

    def __init__(self, sol_index, key, value, reduced_cost, basis_status, arrow_keys=None):
        self.sol_index = sol_index
        self._key = key
        self.value = value
        self.reduced_cost = reduced_cost
        self.basis_status = basis_status  # objects, or an Arrow array when the rows came as Arrow
        self.arrow_keys = arrow_keys  # the keys as an Arrow array, when the rows came as Arrow
        self._integer_keys = False  # not yet read

    @property
    def key(self):
        if self._key is None:
            self._key = self.arrow_keys.to_numpy(zero_copy_only=False)
        return self._key

    def integer_keys(self):
        """The Arrow keys read as 64-bit integers when every one is written as one; else None."""
        if self._integer_keys is False:
            self._integer_keys = None
            if self.arrow_keys is not None and not self.arrow_keys.null_count:
                import pyarrow as pa

                try:
                    self._integer_keys = self.arrow_keys.cast(pa.int64()).to_numpy()
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError, TypeError):
                    self._integer_keys = None
        return self._integer_keys

    def first_solution(self):
        """(keys, values) of solution 0, a key listed twice keeping its last value."""
        first = self.sol_index == 0
        if first.all():
            return self.key, self.value
        return self.key[first], self.value[first]

    def first_keys_unique(self):
        """Whether solution 0 lists every key once."""
        import numpy as np

        first = self.sol_index == 0
        every = bool(first.all())
        numbers = self.integer_keys()
        if numbers is not None:
            picked = numbers if every else numbers[first]
            if len(picked) < 2 or bool(np.all(picked[1:] > picked[:-1])):
                return True  # increasing numbers: distinct numbers, so distinct texts
        if self.arrow_keys is not None and not self.arrow_keys.null_count:
            import pyarrow as pa
            import pyarrow.compute as pc

            keys = self.arrow_keys if every else self.arrow_keys.filter(pa.array(first))
            return len(pc.unique(keys.cast(pa.string()))) == len(keys)
        keys = self.key.astype(str)
        picked = keys if every else keys[first]
        return len(np.unique(picked)) == len(picked)

    def __len__(self):
        return len(self.sol_index)


class _KeptRows:
    """The rows of one decision variable kept in the extension under ``handle`` (read back with
    sovra_solution_rows): ``count`` rows over ``solutions`` solutions. ``numbered``: the shape the
    extension gives the first solution in by numbers ('first_by_number' or 'first_by_fields'), or None
    when it did not say (only a read of each shape tells)."""

    def __init__(self, handle, name, count, solutions, numbered=None):
        self.handle = handle
        self.name = name
        self.count = count
        self.solutions = solutions
        self.numbered = numbered

    def source(self, shape):
        """The table function call giving these rows in ``shape`` ('solution', 'variable' or 'first')."""
        return ("sovra_solution_rows(" + str(int(self.handle)) + ", " + _sql_text(self.name) + ", '" + shape
                + "')")

    def __len__(self):
        return self.count


def _sql_text(value):
    return "'" + str(value).replace("'", "''") + "'"


def _kept_variable(decoded, name, handle, count, solutions, numbered=None):
    """Record a 'kept_variable' row: the variable's rows stay in the extension under ``handle``;
    ``numbered`` is the row's basis_status (see ``_KeptRows``)."""
    handle, count, solutions = int(handle), int(count), int(solutions)
    decoded.kept_handles.add(handle)
    if count:
        shape = numbered if numbered in ("first_by_number", "first_by_fields") else None
        decoded.var_rows[name] = _KeptRows(handle, name, count, solutions, shape)
        decoded.sol_indices.update(range(solutions))


class _Decoded:
    """The solver's rows, grouped per variable and per constraint.

    ``columns`` maps each of the nine result columns to its values in row
    order. The few rows that are not variable rows are read one by one; the
    variable rows stay arrays, one set per variable.
    """

    def __init__(self, columns):
        import numpy as np

        self.status = "ERROR"
        self.objective = None
        self.conflict_found = False
        self.relative_gap = None
        self.solve_time = 0.0
        self.var_rows = {}
        self.constraint_rows = {}
        self.sol_indices = set()
        self.kept_handles = set()  # solve results kept in the extension, released once written
        # Per variable the solve gave no rows of, how many instances it grounded, where it said.
        self.instance_counts = {}
        if not isinstance(columns, dict):
            # An Arrow table (the solver's result as fetched): text stays Arrow, except the keys.
            if self._decode_arrow(columns):
                return
            columns = _numpy_columns(columns)
        # Text columns as objects; numeric columns stay numbers for the variable rows (a row per
        # instance) and become objects only for the few other rows.
        cols = {name: _column(columns[name]) for name in ("element_type", "name", "key", "status", "basis_status")}
        kinds = cols["element_type"]
        if not len(kinds):
            self.solved = False
            return
        # Every row carries the status; the last row's is the one kept.
        self.status = cols["status"][-1]
        is_variable = kinds == "variable"
        names, keys = cols["name"], cols["key"]
        others = np.flatnonzero(~is_variable)
        values = _pick(columns["value"], others)
        conflicts = _pick(columns["in_conflict"], others)
        solution_counts = _pick(columns["sol_index"], others)
        for at, row in enumerate(others.tolist()):
            kind = kinds[row]
            if kind == "kept_variable":
                _kept_variable(self, names[row], keys[row], values[at], solution_counts[at],
                               cols["basis_status"][row])
                continue
            if kind == "variable_instances":
                self.instance_counts[names[row]] = values[at]
                continue
            if kind == "status":
                self.conflict_found = conflicts[at] == 1
                self.objective = values[at]
            elif kind == "mip_gap":
                self.relative_gap = values[at]
            elif kind == "solve_time":
                self.solve_time = values[at]
            elif kind == "constraint":
                self.constraint_rows.setdefault(names[row], {})[keys[row]] = (conflicts[at], values[at])
        rows = np.flatnonzero(is_variable)
        if len(rows):
            sol_index = _numbers(columns["sol_index"], rows, np.int64)
            self.sol_indices = set(np.unique(sol_index).tolist())
            variable_names = names[rows]
            solved_all, missing_all = _numbers_and_missing(columns["value"], rows)
            reduced_all, _ = _numbers_and_missing(columns["reduced_cost"], rows)
            for name in dict.fromkeys(variable_names.tolist()):
                mine = variable_names == name
                picked = rows[mine]
                absent = np.flatnonzero(missing_all[mine])
                if len(absent):
                    raise TypeError(
                        "Problem.solve(): the solver returned no value (NULL) for the variable " + repr(name)
                        + " at the key " + repr(keys[picked][absent[0]]) + "; nothing was written.")
                self.var_rows[name] = _VariableRows(
                    sol_index[mine], keys[picked], solved_all[mine], reduced_all[mine],
                    cols["basis_status"][picked])
        self.solved = self.status in ("OPTIMAL", "SOLUTION_LIMIT") or (
            self.status == "TIME_LIMIT" and bool(self.var_rows)
        )


    def _decode_arrow(self, table):
        """Decodes an Arrow table of the nine columns; False (nothing decoded) when a variable row
        lacks its name or solution index, which the object road reports."""
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        count = table.num_rows
        if not count:
            self.solved = False
            return True
        is_variable = pc.fill_null(pc.equal(table.column("element_type"), "variable"), False)
        is_variable = is_variable.to_numpy(zero_copy_only=False)
        rows = np.flatnonzero(is_variable)
        if len(rows) and rows[-1] - rows[0] + 1 == len(rows):
            variables = table.slice(int(rows[0]), len(rows))  # one run of rows, as the solver lists them
        else:
            variables = table.take(pa.array(rows, type=pa.int64()))
        if variables.column("name").null_count or variables.column("sol_index").null_count:
            return False
        self.status = table.column("status")[count - 1].as_py()
        others = table.take(pa.array(np.flatnonzero(~is_variable), type=pa.int64())).to_pydict()
        for kind, name, key, value, conflict, solutions, basis in zip(
                others["element_type"], others["name"], others["key"], others["value"], others["in_conflict"],
                others["sol_index"], others["basis_status"]):
            if kind == "kept_variable":
                _kept_variable(self, name, key, value, solutions, basis)
                continue
            if kind == "variable_instances":
                self.instance_counts[name] = value
                continue
            if kind == "status":
                self.conflict_found = conflict == 1
                self.objective = value
            elif kind == "mip_gap":
                self.relative_gap = value
            elif kind == "solve_time":
                self.solve_time = value
            elif kind == "constraint":
                self.constraint_rows.setdefault(name, {})[key] = (conflict, value)
        if len(rows):
            sol_index = variables.column("sol_index").to_numpy().astype(np.int64)
            self.sol_indices = set(pc.unique(variables.column("sol_index")).to_pylist())
            solved = variables.column("value")
            missing = solved.is_null().to_numpy(zero_copy_only=False)
            solved = solved.to_numpy(zero_copy_only=False).astype(np.float64)
            reduced = pc.fill_null(variables.column("reduced_cost").cast(pa.float64()), np.nan)
            reduced = reduced.to_numpy(zero_copy_only=False)
            names = pc.dictionary_encode(variables.column("name").combine_chunks())
            codes = names.indices.to_numpy(zero_copy_only=False)
            # Names in the order they first appear, as the rows list them.
            for code, name in enumerate(names.dictionary.to_pylist()):
                mine = codes == code
                picked = np.flatnonzero(mine)
                absent = np.flatnonzero(missing[mine])
                if len(absent):
                    raise TypeError(
                        "Problem.solve(): the solver returned no value (NULL) for the variable " + repr(name)
                        + " at the key " + repr(variables.column("key")[int(picked[absent[0]])].as_py())
                        + "; nothing was written.")
                whole = len(picked) == len(rows)
                taken = None if whole else pa.array(picked, type=pa.int64())
                self.var_rows[name] = _VariableRows(
                    sol_index[mine], None, solved[mine], reduced[mine],
                    variables.column("basis_status") if whole else variables.column("basis_status").take(taken),
                    variables.column("key") if whole else variables.column("key").take(taken))
        self.solved = self.status in ("OPTIMAL", "SOLUTION_LIMIT") or (
            self.status == "TIME_LIMIT" and bool(self.var_rows)
        )
        return True


def _numpy_columns(table):
    """An Arrow table's columns as NumPy arrays, NULL cells masked (as fetchnumpy gives them)."""
    import numpy as np

    columns = {}
    for name in table.column_names:
        column = table.column(name)
        data = column.to_numpy(zero_copy_only=False)
        if column.null_count and data.dtype != object:
            data = np.ma.masked_array(data, mask=column.is_null().to_numpy(zero_copy_only=False))
        columns[name] = data
    return columns


def _columns_of_rows(rows):
    """The nine columns of solver rows given as tuples."""
    rows = list(rows)
    return {name: [row[at] for row in rows] for at, name in enumerate(_COLUMN_NAMES)}
