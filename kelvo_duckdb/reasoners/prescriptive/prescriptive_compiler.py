"""From a stated problem to a solve: checks, the problem text and the solver call.

The solver's rows are decoded in ``prescriptive_decode``; the solution is written back, with the solution
and constraint tables, in ``prescriptive_write_back``.
"""

import math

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
from kelvo_duckdb.compiler.utils import bind_definition, get_alias
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.ast_serializer import escape, serialize_node
from kelvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from kelvo_duckdb.statement_results import arrow_table, first_row
from kelvo_duckdb.model_state import drop_requirement, requirements_of
from kelvo_duckdb.reasoners.prescriptive.prescriptive_decode import _Decoded, _columns_of_rows
from kelvo_duckdb.reasoners.prescriptive.prescriptive_write_back import (  # noqa: F401 - callers read them here
    _SolutionReads, _interrupted, _release_kept, _resolve_populate_target, _store_solution, written_tables,
)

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
# Solving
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
