"""From a stated problem to a solve: checks, the problem text, the solver call, decoding and write-back."""

import functools
import math
import uuid
import warnings

from kelvo_duckdb.sql_text import quote_identifier
import kelvo_duckdb.log as log
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.query import Query
from kelvo_duckdb.model import Model
from kelvo_duckdb.model_requirements import RequirementWrapper
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.utils import bind_definition, get_alias, get_pk_column
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.ast_serializer import escape, serialize_node
from kelvo_duckdb.composite_key import composite_key_sql
from kelvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from kelvo_duckdb.statement_results import arrow_table, finish, first_row
from kelvo_duckdb.model_state import concepts_by_name, drop_requirement, requirements_of

_COMPARISON_OPS = ("<=", ">=", "=", "==", "!=", "<", ">")
_SOLVE_COLUMNS = "element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index"
# The variable rows (one per solution and instance) stay in the extension, which fills the solution and
# variable tables from them (sovra_solution_rows); the statement returns the report and constraint rows.
_SOLVE_SQL = "SELECT " + _SOLVE_COLUMNS + " FROM sovra_solve_prescriptive(?, ?, ?, keep_variable_rows => true)"
_SOLVE_SQL_TIMED = ("SELECT " + _SOLVE_COLUMNS + " FROM sovra_solve_prescriptive(?, ?, ?, time_limit_sec => ?, "
                    "keep_variable_rows => true)")
_HAS_SOLVER_SQL = "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_solve_prescriptive'"
_SOLVER_MISSING = (
    "Problem.solve(): the loaded sovra extension has no table function sovra_solve_prescriptive, so "
    "this problem cannot be solved and nothing has been written. Load a sovra build that includes the "
    "solver (rebuild the package with `pip install -e .`) and call solve() again."
)


def _opt(obj, name, default=None):
    """A field of ``obj`` read from its own fields, never through attribute resolution."""
    fields = getattr(obj, "__dict__", None)
    if isinstance(fields, dict) and name in fields:
        return fields[name]
    return default


def _classes():
    return Concept, ConceptReference


# ---------------------------------------------------------------------------
# Promoting requirements into constraints
# ---------------------------------------------------------------------------


def _resolve_condition(condition, violation_query):
    """The expression a requirement was written with."""
    if "_original_condition" in (getattr(condition, "__dict__", None) or {}):
        return condition.__dict__["_original_condition"]
    if "_original_condition" in (getattr(violation_query, "__dict__", None) or {}):
        return violation_query.__dict__["_original_condition"]
    if isinstance(condition, Query) and condition.filters and isinstance(condition.filters[-1], NegatedExpression):
        return condition.filters[-1].expr
    return condition


def _without_own_negation(filters, condition):
    """``filters`` without the negated condition a violation query carries for ``condition``."""
    return [f for f in filters if not (isinstance(f, NegatedExpression) and f.expr is condition)]


def plan_constraint(model, constraint_expr):
    """(constraint expression, default filters, removal) for one element given to ``satisfy``.

    ``removal`` takes the promoted requirement out of the model; the caller
    runs it only once the constraint has been built, so a constraint that
    cannot be built leaves the requirement in place.
    """
    if isinstance(constraint_expr, RequirementWrapper):
        req_name, condition, violation_query = constraint_expr.req_tuple
        filters = []
        if isinstance(violation_query, Query):
            own = violation_query.__dict__
            filters = list(own["_prescriptive_filters"] if "_prescriptive_filters" in own else violation_query.filters)
        resolved = _resolve_condition(condition, violation_query)
        if isinstance(resolved, (Model, Query)):
            raise ValueError(
                "satisfy() got the requirement " + repr(req_name) + ", whose condition is a query with no "
                "negated condition to recover, so it cannot be turned into a solver constraint (and no "
                "other requirement is promoted in its place). Write the constraint itself, e.g. "
                "problem.satisfy(Item.qty <= Item.cap), or register it with query.require(condition)."
            )

        def removal():
            if req_name in model.constraints:
                del model.constraints[req_name]
            drop_requirement(model, name=req_name)

        return resolved, _without_own_negation(filters, resolved), removal

    if isinstance(constraint_expr, (Model, Query)):
        filters = list(constraint_expr.filters) if isinstance(constraint_expr, Query) else []
        if not requirements_of(model):
            raise ValueError("satisfy() called with Model/Query but no requirement was registered.")
        entry = requirements_of(model)[-1]
        req_name, condition, violation_query = entry
        resolved = _resolve_condition(condition, violation_query)

        def removal():
            drop_requirement(model, entry)
            if req_name in model.constraints:
                del model.constraints[req_name]

        return resolved, _without_own_negation(filters, resolved), removal

    return constraint_expr, [], None


# ---------------------------------------------------------------------------
# Problem checks
# ---------------------------------------------------------------------------


def _validate_constraints(constraints):
    """Refuse constraint shapes other than comparisons, implications, all-different and special ordered sets."""
    for constraint in constraints:
        expr = constraint.constraint_expr
        if isinstance(expr, AggregateExpression) and expr.func == "ALL_DIFFERENT":
            continue
        if isinstance(expr, FunctionCallExpression) and expr.func_name in ("sos1", "sos2"):
            if len(expr.args) != 1:
                raise ValueError("special_ordered_set_type_1/2() requires exactly one variable argument")
            continue
        if not isinstance(expr, Expression):
            raise TypeError("Constraint must be an expression")
        if expr.op == "implies":
            left, right = expr.left, expr.right
            if not isinstance(left, Expression) or left.op not in ("=", "=="):
                raise ValueError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not isinstance(right, Expression) or right.op not in _COMPARISON_OPS:
                raise ValueError("implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)")
            continue
        if expr.op not in _COMPARISON_OPS:
            raise TypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")


def _has_rows(query, plain):
    """Whether ``query`` has a row. A ``plain`` query (a concept's keys, no filter) is asked of DuckDB
    without reading its rows; any other, or one whose text cannot be asked that way, is run."""
    try:
        sql = query.to_sql() if plain else None
    except Exception:
        sql = None
    if sql:
        try:
            found = first_row(query.model.con.execute("SELECT EXISTS (SELECT 1 FROM (" + sql + ") AS \"__domain\")"))
            return bool(found[0])
        except Exception:
            pass
    return len(query.to_df()) > 0


def _validate_variables(variables):
    """Refuse a variable whose base concept has no row under its ``where`` filters."""
    for variable in variables:
        base = variable.base_concept
        identity = base.get_identity_scheme()
        columns = [getattr(base, key) for key in identity] if identity else [base.id]
        query = base.model.select(*columns)
        if variable.where:
            query = query.where(*variable.where)
        if not _has_rows(query, plain=not variable.where):
            raise ValueError(
                "Problem has 0 variable instances for variable on " + str(base._concept_name)
                + ". Make sure your where= filters match active data."
            )


# ---------------------------------------------------------------------------
# Concept references of the problem text
# ---------------------------------------------------------------------------


def _concept_type_name(node):
    Concept, ConceptReference = _classes()
    target = node.concept if isinstance(node, ConceptReference) else node
    if isinstance(target, Concept):
        return target._concept_name
    return None


def _check_alias_collision(alias, node, refs):
    existing = refs.get(alias)
    if existing is None or existing is node:
        return
    existing_type = _concept_type_name(existing)
    new_type = _concept_type_name(node)
    if existing_type is not None and new_type is not None and existing_type != new_type:
        raise ValueError(
            'prescriptive solver: alias "' + str(alias) + '" is ambiguous in this problem -- it refers to both a "'
            + existing_type + '" concept and a "' + new_type + '" concept (for example, one may be an explicit '
            '.ref("' + str(alias) + '") alias for a different concept type, while the other is that exact string '
            "used elsewhere as a concept's own name/alias). Rename one of them (e.g. choose a different "
            ".ref(...) alias string) to resolve this collision."
        )


def collect_concept_references(node, refs, visited=None, _expanding=None):
    """Record every concept and concept reference under ``node`` into ``refs`` (alias to node).

    A computed property's definition is walked bound to the reference it is
    read on; a definition that reaches its own property again is not expanded
    a second time on the same path, so a self-referential definition ends.
    """
    if node is None:
        return
    if visited is None:
        visited = {}
    if _expanding is None:
        _expanding = set()
    if id(node) in visited:
        return
    visited[id(node)] = node  # keeps nodes made by the walk alive, so ids stay unique

    def walk(child):
        collect_concept_references(child, refs, visited, _expanding)

    Concept, ConceptReference = _classes()
    if isinstance(node, ConceptReference):
        alias = node.alias
        _check_alias_collision(alias, node, refs)
        refs[alias] = node
        walk(_opt(node, "relationship_path"))
    elif isinstance(node, Concept):
        alias = get_alias(node)
        _check_alias_collision(alias, node, refs)
        refs[alias] = node
        walk(_opt(node, "relationship_path"))
    elif isinstance(node, Relationship):
        walk(_opt(node, "concept"))
    elif isinstance(node, PropertyReference):
        concept_ref = node.concept_ref
        walk(concept_ref)
        prop = node.prop_obj
        definition = getattr(prop, "definition", None) if prop is not None else None
        if definition is not None and id(prop) not in _expanding:
            _expanding.add(id(prop))
            try:
                walk(bind_definition(definition, concept_ref))
            finally:
                _expanding.discard(id(prop))
    elif isinstance(node, PropertyReferenceCall):
        walk(node.prop_ref)
        walk(node.target)
    elif isinstance(node, RelationshipCall):
        walk(node.rel)
        for arg in node.args:
            walk(arg)
    elif isinstance(node, Expression):
        walk(node.left)
        walk(node.right)
    elif isinstance(node, (AliasedExpression, PresenceExpression, NegatedExpression)):
        walk(node.expr)
    elif isinstance(node, DistinctExpression):
        for e in node.exprs:
            walk(e)
    elif isinstance(node, FunctionCallExpression):
        for a in node.args:
            walk(a)
    elif isinstance(node, AggregateExpression):
        walk(node.arg)
        for p in node._per or ():
            walk(p)
        for f in node._filters or ():
            walk(f)


# ---------------------------------------------------------------------------
# Lookup references become equality filters
# ---------------------------------------------------------------------------


_CHILD_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "prop_ref", "target")


def process_lookups(node, target_filters_list, _seen=None, _owned=None):
    """Append ``ref.field = value`` to ``target_filters_list`` for each lookup reference under ``node``.

    Runs on the serializer's private copies (``_owned`` holds their ids): the
    user's references keep their lookup fields. A reference is converted once
    per filter list it is walked into (``_seen``).
    """
    if node is None:
        return
    if _seen is None:
        _seen = set()
    Concept, ConceptReference = _classes()
    if type(node).__name__ == "AggregateExpression":
        rebuilt = []
        for flt in list(node._filters or ()):
            process_lookups(flt, rebuilt, _seen, _owned)
            rebuilt.append(flt)
        if _owned is None or id(node) in _owned:
            node._filters = rebuilt
        return
    if isinstance(node, ConceptReference):
        lookups = _opt(node, "lookup_fields")
        if lookups and id(node) not in _seen:
            _seen.add(id(node))
            properties = node.concept.properties
            for field, value in lookups.items():
                target_filters_list.append(Expression(PropertyReference(node, field, properties.get(field)), "=", value))
        return
    if isinstance(node, (Concept, PropertyReference)):
        return
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return
    for name in _CHILD_FIELDS:
        if name not in fields:
            continue
        value = fields[name]
        if name == "exprs":
            for e in value or ():
                process_lookups(e, target_filters_list, _seen, _owned)
        elif name == "args":
            for a in value or ():
                if isinstance(a, list):
                    for item in a:
                        process_lookups(item, target_filters_list, _seen, _owned)
                else:
                    process_lookups(a, target_filters_list, _seen, _owned)
        else:
            process_lookups(value, target_filters_list, _seen, _owned)


def _scoped_copy(filters, extra_roots=()):
    """Private copies of ``filters`` (and ``extra_roots``) with their lookups turned into filters.

    Returns (filter list, copied extra roots). One copy per object: a lookup
    reference used by several objects restricts each of them.
    """
    memo = {}
    seen = set()
    copies = [clone_expression(f, memo) for f in (filters or [])]
    roots = [clone_expression(r, memo) for r in extra_roots]
    owned = {id(v) for v in memo.values()}
    result = []
    for flt in copies:
        process_lookups(flt, result, seen, owned)
        result.append(flt)
    for root in roots:
        process_lookups(root, result, seen, owned)
    return result, roots


# ---------------------------------------------------------------------------
# The problem text
# ---------------------------------------------------------------------------


def serialize_prescriptive_problem(problem):
    """The problem text handed to ``sovra_solve_prescriptive``; the user's objects are not changed."""
    var_filters = [_scoped_copy(v.where)[0] for v in problem.variables]
    constraint_parts = []
    for c in problem.constraints:
        filters, roots = _scoped_copy(c.default_filters, [c.constraint_expr])
        constraint_parts.append((roots[0], filters))
    objective_exprs = [_scoped_copy([], [o.objective_expr])[1][0] for o in problem.objectives]

    refs = {}
    for v, filters in zip(problem.variables, var_filters):
        collect_concept_references(v.lower, refs)
        collect_concept_references(v.upper, refs)
        collect_concept_references(v.base_concept, refs)
        for f in filters:
            collect_concept_references(f, refs)
    for expr, filters in constraint_parts:
        collect_concept_references(expr, refs)
        for f in filters:
            collect_concept_references(f, refs)
    for expr in objective_exprs:
        collect_concept_references(expr, refs)

    def filter_node(filters):
        text = "".join(serialize_node(f) for f in filters)
        return "[11,,," + text + "]" if text else ""

    def bound(value):
        return "[5,,NULL]" if value is None else serialize_node(value)

    var_nodes = []
    for v, filters in zip(problem.variables, var_filters):
        base_name = escape(v.base_concept._concept_name)
        var_nodes.append(
            "[6," + escape(v.name) + "," + escape(v.var_type) + "," + bound(v.lower) + bound(v.upper)
            + "[0," + base_name + ",Concept][1," + escape(v.prop_ref.name) + "," + base_name + "]"
            + filter_node(filters) + "]"
        )
    constraint_nodes = []
    for c, (expr, filters) in zip(problem.constraints, constraint_parts):
        keys = "".join("[5,," + escape(k) + "]" for k in (c.keyed_by or {}))
        constraint_nodes.append(
            "[6," + escape(c.name) + ",," + serialize_node(expr) + filter_node(filters) + "[12,,," + keys + "]]"
        )
    objective_nodes = [
        "[6," + escape(o.sense) + ",," + serialize_node(expr) + "]"
        for o, expr in zip(problem.objectives, objective_exprs)
    ]
    return (
        "[18,,,[19,,," + "".join(var_nodes) + "][20,,," + "".join(constraint_nodes) + "][21,,,"
        + "".join(objective_nodes) + "][12,,," + "".join(serialize_node(r) for r in refs.values()) + "]]"
    )


# ---------------------------------------------------------------------------
# Solving and decoding
# ---------------------------------------------------------------------------


def _solve_options(kwargs):
    conflict = bool(kwargs.get("conflict", False))
    raw_limit = kwargs.get("solution_limit", 1)
    if not raw_limit:
        limit = 1
    elif isinstance(raw_limit, str):
        limit = int(float(raw_limit))
    else:
        limit = int(raw_limit)
    if limit < 1:
        raise ValueError("solution_limit must be >= 1, got " + str(limit))
    time_limit = kwargs.get("time_limit_sec")
    if time_limit is not None:
        time_limit = float(time_limit)
        if math.isnan(time_limit) or not time_limit > 0:
            raise ValueError("time_limit_sec must be a positive number of seconds, got " + str(time_limit))
    return conflict, limit, time_limit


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


def _run_solver(model, statement, parameters, after):
    """(the solve's rows decoded, ``after(decoded)``): the solver's statement, its rows fetched whole as
    Arrow columns, then ``after``'s reads of what the extension kept of the solve. Where the connection
    offers the read road, all of it runs in one transaction of its own that the data version takes as
    its next link (the statement writes nothing: the solve's rows stay in the extension, and its
    grounding reads on the extension's own connection, which counts its one number among its own);
    elsewhere as any statement."""
    con = model.con

    def fetch(result):
        decoded = _Decoded(arrow_table(result))
        try:
            return decoded, after(decoded)
        except BaseException:
            _release_kept(con, decoded)
            raise

    read = getattr(getattr(con, "package_reads", None), "execute_compiled_read", None)
    try:
        if read is None:
            return fetch(con.execute(statement, parameters))
        # The variables' registrations queued since the last statement are issued first.
        return read(statement, fetch, parameters, registrations=True)
    except Exception as exc:
        message = str(exc)
        if "sovra_solve_prescriptive" in message and "does not exist" in message:
            raise RuntimeError(_SOLVER_MISSING) from None
        raise


def compile_prescriptive_problem(problem, **kwargs):
    """Check, serialise and solve ``problem``; store the report and write the first solution back."""
    model = problem.model
    model.check_requirements()
    con = model.con
    _validate_constraints(problem.constraints)
    conflict, limit, time_limit = _solve_options(kwargs)
    # A variable without rows is refused before anything is written, and before any other fault of
    # the solve is reported; it is looked for only when the solve failed or left a variable without
    # rows, which saves a query of every variable's domain on every solve.
    try:
        text = serialize_prescriptive_problem(problem)
        if time_limit is None:
            statement, parameters = _SOLVE_SQL, (text, conflict, limit)
        else:
            statement, parameters = _SOLVE_SQL_TIMED, (text, conflict, limit, time_limit)
        # Every row is fetched at once, as Arrow columns: a row per variable instance.
        decoded, read = _run_solver(model, statement, parameters,
                                    lambda decoded: _SolutionReads(con, problem, decoded))
    except Exception as exc:
        if not _interrupted(exc):
            _validate_variables(problem.variables)
        raise
    # A variable the solver grounded instances of has rows (an infeasible solve says how many it grounded).
    if any(decoded.var_rows.get(var.name) is None and not decoded.instance_counts.get(var.name)
           for var in problem.variables):
        try:
            _validate_variables(problem.variables)
        except BaseException:
            _release_kept(con, decoded)
            raise
    _apply_decoded(problem, decoded, sensitivity=kwargs.get("sensitivity", False), read=read)


def _interrupted(exc):
    """Whether ``exc`` is DuckDB's report of a statement stopped by an interrupt."""
    import duckdb

    return isinstance(exc, getattr(duckdb, "InterruptException", ()))


def apply_solver_rows(problem, rows, sensitivity=False):
    """Decode the solver's nine-column rows into the report, the solution tables and the written-back columns."""
    _apply_decoded(problem, _Decoded(_columns_of_rows(rows)), sensitivity)


def _apply_decoded(problem, decoded, sensitivity=False, read=None):
    info = ProblemSolveInfo(
        termination_status=decoded.status,
        objective_value=decoded.objective if decoded.solved else None,
        error="Solver error or model error" if decoded.status == "ERROR" else None,
        conflict=decoded.conflict_found,
        conflict_status="CONFLICT_FOUND" if decoded.conflict_found else "NO_CONFLICT_EXISTS",
        num_points=len(decoded.sol_indices) if decoded.var_rows else None,
        sensitivity=sensitivity,
        relative_gap=decoded.relative_gap if decoded.solved else None,
        solve_time_sec=decoded.solve_time,
    )
    problem._solve_info = info
    holds = None
    try:
        holds = _store_solution(problem, problem.model.con, decoded, info, read)
    finally:
        _release_kept(problem.model.con, decoded, claimed=holds is False)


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
