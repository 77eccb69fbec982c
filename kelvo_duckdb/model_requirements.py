"""Integrity requirements and the settling of a model's rules.

A requirement is compiled into a violation statement: an SQL text whose
rows are the violations, so the requirement holds exactly when it returns
no row. ``require`` registers it with the extension and records it on the
model; ``check_requirements`` settles the rules and then runs the identity
uniqueness checks and every requirement, raising at the first violation.

``flush_and_evaluate`` alternates the Datalog evaluation and the flush of
pending bodiless rules until neither has work left. The connection proxy
runs it before every statement, so on a settled model it costs only a few
attribute reads.
"""

from __future__ import annotations

import collections
import weakref
import contextlib
import copy
import json
import re
import warnings

import duckdb

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.model_state import add_requirement, concepts_by_name, kept_of
from kelvo_duckdb.derived_reads import RuleEvaluationError, query_reads_derived, statement_reads_derived
from kelvo_duckdb.fact_refusals import keeping_fact_refusals
from kelvo_duckdb.settle_state import underived_reads_here
from kelvo_duckdb.settle_state import (  # noqa: F401  (offered under this module's name)
    RuleResult,
    _settle_lock,
    _settling,
    settling_here,
    writes_facts_here,
    writing_facts,
)
from kelvo_duckdb.expression import declares_direct_supertype
from kelvo_duckdb.query import NegatedExpression, Query
from kelvo_duckdb.compiler.utils import _opt, extract_variables
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from kelvo_duckdb.aggregate_expression import AggregateExpression, aggregates_in
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.column_cache import unique_column_sets
from kelvo_duckdb.model_sql import missing_table, read_rows_json
from kelvo_duckdb.compiled_graph_calls import joined, part
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.generations import catalog_generations_of, data_generation, table_set_generation
import kelvo_duckdb.log as log
from kelvo_duckdb.statement_results import first_row

__all__ = [
    "RuleResult",
    "build_violation_sql",
    "build_identity_constraint_gql",
    "require",
    "flush_and_evaluate",
    "check_requirements",
]
from kelvo_duckdb.pending_rules import flush_pending_facts
from kelvo_duckdb.query_columns import _generated_alias_pattern


_MAX_SETTLE_ROUNDS = 10
_ON_ERROR_MODES = ("raise", "collect", "skip")
_AGGREGATE_OPS = ("sum", "count", "avg", "min", "max")

_REGISTER_CONSTRAINT = "SELECT sovra_register_constraint(?, ?)"
_WRAPPER_HEAD = "SELECT 1 FROM ("
_WRAPPER_TAIL = ") sub WHERE sub.violation"

_DISCONNECTED_MESSAGE = (
    "Requirement condition references multiple concepts ({names}) purely as bare aggregate/.per() "
    "targets, with no relationship_path traversal and no connecting .where(...) join ever attached "
    "between them. Compiling this as-is would silently join these concepts with an unscoped CROSS "
    "JOIN instead of a real per-group aggregate check, making this requirement pass or fail "
    "incorrectly with no error. Add a .where(<join condition>) call connecting these concepts before "
    "this requirement is checked, e.g. model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)


# ---------------------------------------------------------------------------
# Violation SQL
# ---------------------------------------------------------------------------


def _field(node, name):
    return _opt(node, name)


def _rewrite_implies(expr):
    """``expr`` with every ``a implies b`` of its operator tree written as ``~a | b``.

    Nodes without an implication below them come back as they are, so node
    subclasses and flags (a strict negation, an alias) are kept.
    """
    if expr is None:
        return None
    if isinstance(expr, Query):
        expr.filters = [_rewrite_implies(f) for f in expr.filters]
        return expr
    inner = _field(expr, "expr")
    if inner is not None and not isinstance(inner, (list, tuple)):
        rewritten = _rewrite_implies(inner)
        if rewritten is inner:
            return expr
        new = copy.copy(expr)
        new.__dict__["expr"] = rewritten
        return new
    if isinstance(expr, Expression):
        left = _rewrite_implies(expr.left)
        right = _rewrite_implies(expr.right)
        if expr.op == "implies":
            return Expression(NegatedExpression(left), "|", right)
        if left is expr.left and right is expr.right:
            return expr
        return Expression(left, expr.op, right)
    return expr


def _has_aggregate(expr):
    if isinstance(expr, AggregateExpression):
        return True
    inner = _field(expr, "expr")
    if inner is not None and _has_aggregate(inner):
        return True
    if not isinstance(expr, Expression):
        return False
    if expr.op in _AGGREGATE_OPS:
        return True
    if _has_aggregate(expr.left) or _has_aggregate(expr.right):
        return True
    return any(_has_aggregate(a) for a in (_field(expr, "args") or ()))


class _IdentitySet:
    """Insertion-ordered set of nodes, told apart by identity (``==`` builds expressions)."""

    def __init__(self):
        self.items = {}

    def add(self, item):
        self.items.setdefault(id(item), item)

    def __iter__(self):
        return iter(list(self.items.values()))


def _variables(*exprs):
    found = _IdentitySet()
    for expr in exprs:
        extract_variables(expr, found)
    return list(found)


def _concept_of(var):
    concept = var.concept if isinstance(var, ConceptReference) else var
    return concept if isinstance(concept, Concept) else None


def _concept_list(variables, excluded=()):
    """The distinct concepts behind ``variables``, in order of first mention."""
    concepts = []
    seen = set()
    for var in variables:
        concept = _concept_of(var)
        if concept is not None and id(concept) not in seen and id(concept) not in excluded:
            seen.add(id(concept))
            concepts.append(concept)
    return concepts


def _prepare(condition):
    condition = _rewrite_implies(condition)
    if isinstance(condition, (PropertyReference, PropertyReferenceCall)) or type(condition).__name__ in (
        "PropertyReference",
        "PropertyReferenceCall",
    ):
        condition = PresenceExpression(condition)
    return condition


def _bare_aggregate_concepts(*exprs):
    """The concepts ``exprs`` name other than through a property path."""
    variables = _variables(*exprs)
    path_reached = set()
    for var in variables:
        if isinstance(var, ConceptReference) and _field(var, "relationship_path") is not None:
            concept = _concept_of(var)
            if concept is not None:
                path_reached.add(id(concept))
    return _concept_list(variables, path_reached)


def _aggregate_scope(variables, path_reached=()):
    """What an aggregate check ranges over, in order of first mention.

    A reference (``e = Emp.ref()``) is a variable of its own: the aggregate
    counts its bindings, so the concept is not added beside it (that would
    join the table with itself and multiply every count). A concept stands
    for itself once; concepts in ``path_reached`` are left out.
    """
    out = []
    seen = set()
    for var in variables:
        concept = _concept_of(var)
        if concept is None or id(concept) in path_reached:
            continue
        pathless = isinstance(var, ConceptReference) and _field(var, "relationship_path") is None
        if isinstance(var, ConceptReference) and not pathless:
            # Reached through a property path: it stands for its concept, as before.
            var = concept
        key = id(var) if pathless else id(concept)
        if key not in seen:
            seen.add(key)
            out.append(var)
    return out


def _path_reached(variables):
    reached = set()
    for var in variables:
        if isinstance(var, ConceptReference) and _field(var, "relationship_path") is not None:
            concept = _concept_of(var)
            if concept is not None:
                reached.add(id(concept))
    return reached


def _unconnected(bare, filters):
    """True when ``filters`` leave the ``bare`` concepts in more than one group."""
    if len(bare) < 2:
        return False
    parent = {id(c): id(c) for c in bare}

    def _find(cid):
        while parent[cid] != cid:
            parent[cid] = parent[parent[cid]]
            cid = parent[cid]
        return cid

    def _union(a, b):
        ra, rb = _find(a), _find(b)
        if ra != rb:
            parent[ra] = rb

    for flt in filters:
        linked = []
        for var in _variables(flt):
            concept = _concept_of(var)
            if concept is not None and id(concept) in parent and id(concept) not in linked:
                linked.append(id(concept))
        for other in linked[1:]:
            _union(linked[0], other)
    return len({_find(id(c)) for c in bare}) > 1


def _existing_filters(query):
    return list(getattr(query, "filters", None) or []) if query is not None else []


def _disconnected_error(bare):
    return ValueError(_DISCONNECTED_MESSAGE.format(names=", ".join(c._concept_name for c in bare)))


def _wrap(inner):
    sql = inner.to_sql()
    return joined(_WRAPPER_HEAD, sql, _WRAPPER_TAIL)


def build_violation_sql(model, condition, existing_violation_query=None):
    """Compile a requirement condition into (violation SQL, violation query).

    The SQL's rows are the violations. A query condition is its own violation
    query; an expression condition states what must hold. An aggregate
    condition is checked in the projection of an inner query whose concepts
    the filters of ``existing_violation_query`` (what ``.where(...)`` added)
    must connect: concepts that nothing connects are refused rather than
    cross-joined.
    """
    condition = _prepare(condition)

    bound = _bound_aggregates_report(model, condition, existing_violation_query)
    if bound is not None:
        return bound.to_sql(), condition if hasattr(condition, "to_sql") else existing_violation_query

    if hasattr(condition, "to_sql"):
        filters = list(condition.filters)
        agg_filters = [f for f in filters if _has_aggregate(f)]
        if not agg_filters:
            return condition.to_sql(), condition
        plain_filters = [f for f in filters if not _has_aggregate(f)]
        # The query's own plain filters are what joins its concepts.
        bare = _bare_aggregate_concepts(*filters)
        if _unconnected(bare, plain_filters):
            raise _disconnected_error(bare)
        scope, violation, _ = _aggregate_check(condition, existing_violation_query)
        inner = Query(model, scope + plain_filters).select(AliasedExpression(violation, "violation"))
        return _wrap(inner), condition

    if _has_aggregate(condition):
        bare = _bare_aggregate_concepts(condition)
        connecting = _existing_filters(existing_violation_query)
        if _unconnected(bare, connecting):
            raise _disconnected_error(bare)
        scope, violation, _ = _aggregate_check(condition, existing_violation_query)
        inner = Query(model, scope + connecting).select(AliasedExpression(violation, "violation"))
        return _wrap(inner), Query(model, [])

    if existing_violation_query is not None and isinstance(existing_violation_query, Query):
        # The violation query built at registration, narrowed by ``.where(...)``.
        return existing_violation_query.to_sql(), existing_violation_query
    violation_query = Query(model, _bound_variables(_variables(condition))).where(NegatedExpression(condition))
    return violation_query.to_sql(), violation_query


def _binds_an_aggregate(condition):
    """Whether ``condition`` is ``v == <aggregate>`` (either way round) for a value variable ``v``: it binds v to
    the aggregate's value for each row, and checks nothing of it."""
    if not isinstance(condition, Expression) or condition.op != "=":
        return False
    return any(isinstance(var, PrimitiveReference) and _has_aggregate(value)
               for var, value in ((condition.left, condition.right), (condition.right, condition.left)))


def _bound_aggregates_report(model, condition, existing_violation_query=None):
    """The query of the violations of a requirement over values bound to aggregates, None for another.

    ``m.where(o.customer == c, x == sum(o.total).per(c)).require(x < 25)`` binds x to each customer's total
    and requires it under 25: a condition on x, not an aggregate check of its own. Its violations are the
    groups whose value breaks it, each once: a column per ``.per(...)`` key and one per bound value (named
    after its aggregate's function), as an aggregate requirement reports its groups. A condition on an
    aggregate beside the bindings (``.require(count(o).per(c) < x)``, or one in ``.where(...)``) is a
    condition of the same query, on the same groups: each group that breaks the requirement where every
    other condition holds is a violation, with a column per aggregate such a condition reads. So too for a
    requirement on an aggregate under ``.where(...)`` conditions on other aggregates, without bindings
    (``m.where(o.customer == c, count(o).per(c) > 1).require(sum(o.total).per(c) < 25)``): the groups of
    more than one order whose total is 25 or more.
    """
    from kelvo_duckdb.compiler.ast_serializer_query import expressions_equal  # the compiler loads on first use

    condition = _prepare(condition)
    if hasattr(condition, "to_sql"):
        filters = list(condition.filters)
    elif not _has_aggregate(condition) and isinstance(existing_violation_query, Query):
        filters = list(existing_violation_query.filters)  # the condition narrowed by .where(...)
    else:
        return None
    aggregated = [f for f in filters if _has_aggregate(f)]
    bindings = [f for f in aggregated if _binds_an_aggregate(f)]
    # A query.require(...) condition: the query's conditions and the negated requirement all hold of a violation.
    narrowed = "_original_condition" in (getattr(condition, "__dict__", None) or {}) and len(aggregated) > 1
    if not bindings and not narrowed:
        return None
    keys = []  # each key once, however many aggregates write it (d.code in each of two aggregates)
    values = []
    for binding in bindings:
        var, value = ((binding.left, binding.right) if isinstance(binding.left, PrimitiveReference)
                      and _has_aggregate(binding.right) else (binding.right, binding.left))
        if all(var is not held for held, _ in values):
            values.append((var, value))
    checked = _IdentitySet()
    for flt in aggregated:
        aggregates = _IdentitySet()
        aggregates_in(flt, aggregates, ("expr", "left", "right", "args"))
        for aggregate in aggregates:
            for key in aggregate._per:
                if not any(expressions_equal(key, held) for held in keys):
                    keys.append(key)
            if not any(flt is binding for binding in bindings):
                checked.add(aggregate)
    taken = set()
    columns = [AliasedExpression(key, _column_name(key, taken)) for key in keys]
    columns += [AliasedExpression(var, _column_name(value, taken)) for var, value in values]
    columns += [AliasedExpression(aggregate, _column_name(aggregate, taken)) for aggregate in checked]
    return Query(model, filters).select(DistinctExpression(columns))


def _aggregate_check(condition, existing_violation_query=None):
    """(scope, violation, connecting filters) of an aggregate condition, prepared.

    A query condition is its own violation query: its aggregate filters state
    the violation and its other filters connect. An expression condition
    states what must hold, connected by what ``.where(...)`` added.
    """
    if hasattr(condition, "to_sql"):
        filters = list(condition.filters)
        agg_filters = [f for f in filters if _has_aggregate(f)]
        violation = agg_filters[0]
        for flt in agg_filters[1:]:
            violation = Expression(violation, "|", flt)
        variables = _variables(*filters)
        return _aggregate_scope(variables), violation, [f for f in filters if not _has_aggregate(f)]
    variables = _variables(condition)
    scope = _aggregate_scope(variables, _path_reached(variables))
    return scope, NegatedExpression(condition), _existing_filters(existing_violation_query)


def _column_name(node, taken):
    if isinstance(node, AggregateExpression):
        base = str(node.func).lower()
    elif isinstance(node, (PropertyReference, PropertyReferenceCall)):
        base = str(_field(node, "_name") or _field(node, "name") or "value")
    else:
        concept = _concept_of(node)
        base = str(concept._concept_name).lower() if concept is not None else "value"
    name, n = base, 1
    while name.lower() in taken:
        n += 1
        name = base + "_" + str(n)
    taken.add(name.lower())
    return name


_REPORT_FLAG = "__sovra_violated"


def aggregate_report_sql(model, condition, existing_violation_query=None):
    """The statement whose rows are the violating groups of an aggregate requirement, None for another.

    Its columns are the groups' keys (the aggregates' ``.per(...)``) and the
    aggregates' values, named after the properties and the functions.
    """
    bound = _bound_aggregates_report(model, condition, existing_violation_query)
    if bound is not None:
        return bound.to_sql()
    condition = _prepare(condition)
    if hasattr(condition, "to_sql"):
        if not any(_has_aggregate(f) for f in condition.filters):
            return None
    elif not _has_aggregate(condition):
        return None
    scope, violation, connecting = _aggregate_check(condition, existing_violation_query)
    aggregates = _IdentitySet()
    aggregates_in(violation, aggregates, ("expr", "left", "right", "args"))
    keys = _IdentitySet()
    for aggregate in aggregates:
        for key in aggregate._per:
            keys.add(key)
    taken = {_REPORT_FLAG}
    columns = [AliasedExpression(key, _column_name(key, taken)) for key in keys]
    columns += [AliasedExpression(aggregate, _column_name(aggregate, taken)) for aggregate in aggregates]
    inner = Query(model, scope + connecting).select(*columns, AliasedExpression(violation, _REPORT_FLAG))
    sql = inner.to_sql()
    return joined("SELECT * EXCLUDE (" + quote_identifier(_REPORT_FLAG) + ") FROM (", sql,
                  ") sub WHERE sub." + quote_identifier(_REPORT_FLAG))


def _bound_variables(variables):
    """The variables a requirement holds for every binding of, in order of first mention.

    A reference (``e = Emp.ref()``) is a variable of its own, as the concept is: the violation
    query ranges over it, so every binding is checked, not only some. A reference reached
    through a property path (the head of ``c.head.age``) is no variable of its own: the path
    reaches it from its owner, which is bound, and binding its concept beside would range the
    violations over every entity of that concept as well.
    """
    out = []
    seen = set()
    for var in variables:
        if isinstance(var, ConceptReference) and _field(var, "relationship_path") is not None:
            continue
        if isinstance(var, ConceptReference):
            if _concept_of(var) is not None and id(var) not in seen:
                seen.add(id(var))
                out.append(var)
            continue
        concept = _concept_of(var)
        if concept is not None and id(concept) not in seen:
            seen.add(id(concept))
            out.append(concept)
    return out


def _pending_connection(condition, filters=()):
    """The bare concepts of an aggregate condition that nothing connects yet, else None.

    An expression condition is connected by ``filters`` (what ``.where(...)``
    added); a query condition by its own filters without aggregates.
    """
    condition = _prepare(condition)
    if hasattr(condition, "to_sql"):
        own = list(condition.filters)
        if not any(_has_aggregate(f) for f in own):
            return None
        bare = _bare_aggregate_concepts(*own)
        connecting = [f for f in own if not _has_aggregate(f)]
    elif _has_aggregate(condition):
        bare = _bare_aggregate_concepts(condition)
        connecting = list(filters)
    else:
        return None
    return bare if _unconnected(bare, connecting) else None


def refuse_unconnected(condition, call):
    """Refuse an aggregate condition whose concepts nothing connects, for a ``call`` without ``.where``."""
    bare = _pending_connection(condition)
    if bare is not None:
        names = ", ".join(c._concept_name for c in bare)
        raise ValueError(
            call + " got an aggregate condition over concepts (" + names + ") that nothing connects, "
            "and its result cannot be narrowed with .where(...); checked as it stands it would join them "
            "with a CROSS JOIN. State it as model.require(condition).where(<join condition>) instead, e.g. "
            "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
        )


# ---------------------------------------------------------------------------
# Identity uniqueness
# ---------------------------------------------------------------------------


def _identity_keys(concept):
    return list(concept.get_identity_scheme() or {})


def _keys_held_unique(model, table_name, keys):
    """Whether the database itself keeps the identity keys unique (a PRIMARY KEY or
    UNIQUE constraint over some of them), so that counting duplicates would only
    scan the table to find none."""
    wanted = {str(k).lower() for k in keys}
    return any(columns and columns <= wanted for columns in unique_column_sets(model, table_name))


def build_identity_constraint_gql(model, concept):
    """The statement whose rows are the identity-key values that several rows of ``concept`` share."""
    table = quote_identifier(concept.table_name)
    keys = ", ".join(quote_identifier(k) for k in (_identity_keys(concept) or ["id"]))
    clauses = []
    if concept.get_identity_includes_type():
        for other in model.concepts:
            if declares_direct_supertype(other, concept):
                clauses.append("NOT (c1:" + other._concept_name + ")")
    text = "SELECT " + keys + " FROM " + table + " c1"
    if clauses:
        text += " WHERE " + " AND ".join(clauses)
    return text + " GROUP BY " + keys + " HAVING COUNT(*) > 1"


# ---------------------------------------------------------------------------
# Registration
# ---------------------------------------------------------------------------


def register_constraint(model, name, sql):
    """Hand (name, violation SQL) to the extension's catalog; a refusal is left to the next resync."""
    try:
        model.con.execute(_REGISTER_CONSTRAINT, (name, sql)).fetchall()
    except Exception:
        # Storing the text in model.constraints marks the schema dirty, so
        # the next full catalog resync registers it again.
        pass


def require(model, arg1, arg2=None, name=None) -> RequirementWrapper:
    """Register an integrity requirement; returns its ``RequirementWrapper``.

    ``require(model, "name", condition)`` or ``require(model, condition,
    "name")`` (or ``name="name"``); without a name one is generated. An
    aggregate condition over concepts that nothing connects yet is recorded
    but registered only once ``.where(...)`` connects them.
    """
    if isinstance(arg1, str):
        req_name, condition = arg1, arg2
    else:
        condition = arg1
        req_name = name if name else arg2
    if req_name is None:
        req_name = "requirement_" + str(id(model)) + "_" + str(model.state.next_number("requirements"))

    if _pending_connection(condition) is not None:
        # A query condition is its own violation query, so .where(...) extends it.
        entry = (req_name, condition, condition if hasattr(condition, "to_sql") else Query(model, []))
        add_requirement(model, entry)
        return RequirementWrapper(model, entry)

    sql, violation_query = build_violation_sql(model, condition)
    register_constraint(model, req_name, sql)
    entry = (req_name, condition, violation_query)
    add_requirement(model, entry)
    model.constraints[req_name] = sql
    return RequirementWrapper(model, entry)


# ---------------------------------------------------------------------------
# Checking
# ---------------------------------------------------------------------------


def check_requirements(model):
    """Settle the rules, then check identity uniqueness and every requirement.

    Raises ValueError at the first violation. The model's registries are
    only read: a check never marks the schema dirty.
    """
    if model.state.bypassing:
        model.flush_and_evaluate()
        return None
    refused = underived_reads_here(model)
    if not refused:
        # A queued define() its load refuses fails alone (``fact_refusals``): what reads its tables is told.
        with keeping_fact_refusals(model):
            model.flush_and_evaluate()

    # Checks that passed on this connection still pass while no statement could
    # have changed a row, a table or what is checked.
    stamp = _check_stamp(model)
    state = model.state
    if stamp is not None and state.requirements_passed == stamp:
        return None
    state.requirements_unchecked()

    for concept in model.concepts:
        if not getattr(concept, "_synced", True):
            continue
        keys = _identity_keys(concept)
        if not keys:
            continue
        # A view concept's entities are its query's rows: their keys are checked there.
        view_sql = model.views.get(concept._concept_name) if getattr(model, "views", None) else None
        if view_sql is None and _keys_held_unique(model, concept.table_name, keys):
            continue
        key_list = ", ".join(quote_identifier(k) for k in keys)
        source = quote_identifier(concept.table_name) if view_sql is None else "(" + view_sql + ") AS __sovra_view"
        statement = "SELECT " + key_list + " FROM " + source + " GROUP BY " + key_list + " HAVING COUNT(*) > 1;"
        if view_sql is not None and refused and statement_reads_derived(model, model.con, statement):
            continue  # checked once the rules evaluate again
        try:
            duplicates = json.loads(read_rows_json(model, statement))
        except duckdb.CatalogException as exc:
            if missing_table(model, exc) is None:
                raise
            # Without its table there are no entities to check; a query that reads them is told
            # what is missing, and every other statement runs.
            continue
        if duplicates:
            raise ValueError("Identity uniqueness violation for concept '" + str(concept._concept_name) + "'")

    for req_name, condition, violation_query in model.requirements:
        if condition is None:
            statement = model.constraints.get(req_name)
            builder = (kept_of(model).constraint_sql_builders or {}).get(req_name)
            if builder is not None and statement is not None:
                fresh = builder()
                if fresh != statement:
                    model.constraints[req_name] = statement = fresh
                    register_constraint(model, req_name, fresh)
            if statement is not None and refused and statement_reads_derived(model, model.con, statement):
                continue  # checked once the rules evaluate again
            if statement is None:
                raise ValueError(
                    "Requirement '" + str(req_name) + "' has no condition and no violation SQL stored under "
                    "its name in model.constraints, so it cannot be checked. Register requirements with "
                    "model.require(condition) or a standard-library constraint such as unique(...) instead "
                    "of appending to model.requirements by hand."
                )
        else:
            if refused and query_reads_derived(model, violation_query if violation_query is not None
                                               else _condition_query(model, condition)):
                continue  # checked once the rules evaluate again
            statement = build_violation_sql(model, condition, violation_query)[0]
        if json.loads(read_rows_json(model, statement)):
            raise requirement_violation(model, req_name, condition, statement, violation_query)
    if stamp is not None and not refused:
        state.requirements_passed_at(stamp)
    return None


def _condition_query(model, condition):
    from kelvo_duckdb.query import Query

    return Query(model, [condition])


class CheckStamp(collections.namedtuple("CheckStamp", (
        "connection", "data_generation", "table_set_generation", "sync_epoch", "synced_epoch", "requirements",
        "constraints", "concepts"))):
    """What a passed check rests on (see ``_check_stamp``); equal stamps: nothing the check read moved."""

    __slots__ = ()


def _check_stamp(model):
    """What a passed check rests on, taken before it runs; None when it cannot be told.

    The connection the check reads through (a thread's own transaction sees its
    own rows), the generations that every statement which may change rows or
    tables moves on, the catalog the identities come from (a changed concept
    or constraint marks the schema dirty, and a dirty schema takes no stamp),
    and each requirement with the filters its violation query has.
    """
    thread_connection = getattr(type(model.con), "thread_connection", None)
    state = model.state
    if thread_connection is None or state.schema_dirty is not False:
        return None
    requirements = []
    for req_name, condition, violation_query in model.requirements:
        filters = getattr(violation_query, "filters", None)
        requirements.append((req_name, id(condition), id(violation_query), len(filters) if filters is not None else -1))
    return CheckStamp(
        # Weak: a stamp keeps no thread's cursor open; one whose cursor is gone equals no later stamp.
        weakref.ref(thread_connection(model.con)),
        data_generation(model),
        table_set_generation(model),
        catalog_generations_of(model).sync_epoch,
        state.synced_epoch,
        tuple(requirements),
        len(model.constraints),
        len(model.concept_index),
    )


# ---------------------------------------------------------------------------
# Settling the rules
# ---------------------------------------------------------------------------


def _work_remains(model):
    return model.state.has_pending_rules or (
        bool(getattr(model, "datalog_dirty", False)) and bool(getattr(model, "datalog_rules", None))
    )


def _warn_unsettled():
    warnings.warn(
        "sovra: rules did not settle after " + str(_MAX_SETTLE_ROUNDS) + " iterations",
        RuntimeWarning,
        stacklevel=3,
    )


def flush_and_evaluate(model, on_error="raise"):
    """Settle pending bodiless rules and Datalog rules together.

    Each iteration evaluates the Datalog rules when they are stale and then
    flushes the pending bodiless rules, forcing a further Datalog pass after
    a flush. It stops when nothing is left or an iteration makes no progress,
    and warns when ten iterations leave work behind. Returns None in "raise"
    mode, else the list of rule results (one per rule attempted, latest
    outcome first seen first).
    """
    if on_error not in _ON_ERROR_MODES:
        raise ValueError(
            "flush_and_evaluate(on_error=" + repr(on_error) + ") takes one of 'raise', 'collect' or "
            "'skip'; write on_error='collect' to get one RuleResult per rule."
        )
    if model.state.deferring or writes_facts_here(model):
        return None if on_error == "raise" else []
    with _settle_lock(model), _settling(model):
        return _flush_and_evaluate(model, on_error)


def _flush_and_evaluate(model, on_error):
    if on_error == "raise":
        for _ in range(_MAX_SETTLE_ROUNDS):
            was_dirty = bool(getattr(model, "datalog_dirty", False))
            had_pending = model.state.has_pending_rules
            if not was_dirty and not had_pending:
                return None
            progressed = False
            # Without Datalog rules the evaluation has nothing to do, so its
            # module is not even loaded.
            if was_dirty and getattr(model, "datalog_rules", None):
                try:
                    hooks.evaluate_rules(model)
                except Exception as exc:
                    # A rule that fails to evaluate never holds facts back: the
                    # pending loads are written before the failure is reported.
                    if had_pending:
                        flush_pending_facts(model)
                    # A refusal of the data is told apart: it holds back only what reads the rules' results.
                    raise (RuleEvaluationError if isinstance(exc, RuleEvaluationError) else ValueError)(str(exc))
                progressed = not getattr(model, "datalog_dirty", False)
            if had_pending:
                model.flush_pending_rules()
                progressed = True
                if getattr(model, "datalog_rules", None):
                    model.datalog_dirty = True
            if not progressed:
                return None
        if _work_remains(model):
            _warn_unsettled()
        return None

    results_by_id = {}
    attempted_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty = bool(getattr(model, "datalog_dirty", False))
        had_pending = model.state.has_pending_rules
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and attempted_with_nothing_pending:
                break
            if getattr(model, "datalog_rules", None):
                for result in hooks.evaluate_rules_incremental(model, on_error):
                    results_by_id[id(result.rule)] = result
            attempted_with_nothing_pending = not had_pending
        if had_pending:
            flushed = list(model.flush_pending_rules(on_error) or [])
            for result in flushed:
                results_by_id[id(result.rule)] = result
            if getattr(model, "datalog_rules", None):
                model.datalog_dirty = True
            attempted_with_nothing_pending = False
            if not any(result.ok for result in flushed):
                # Only failures: the next flush would retry the same rules
                # on the same data.
                break
    else:
        if _work_remains(model):
            _warn_unsettled()
    return list(results_by_id.values())


_VIOLATION_HEAD = 'SELECT 1 AS "__sovra_row" FROM '


def _body_of(statement):
    """``statement`` without the whitespace around it and the semicolons that close it (a compiled text keeps
    the places of its graph calls' stamps)."""
    start = len(statement) - len(statement.lstrip())
    return part(statement, start, start + len(statement.strip().rstrip(";")))
_SHOWN_VIOLATIONS = 5


class RequirementViolation(ValueError):
    """A requirement that the data does not meet.

    ``str()`` is "Requirement '<name>' violated". The details say it in the
    model's terms: ``requirement`` (the name), ``condition`` (the required
    expression), ``count`` (how many rows violate it, None when unknown),
    ``violations`` (a DataFrame of the first few violating rows -- of an
    aggregate requirement, the violating groups' keys and aggregate values --
    None when they cannot be read) and ``details`` (all of it as text, also logged as a
    warning on the ``kelvo_duckdb`` logger when the violation is raised).
    """

    def __init__(self, requirement, condition=None, count=None, violations=None, details=None):
        super().__init__("Requirement '" + str(requirement) + "' violated")
        self.requirement = requirement
        self.condition = condition
        self.count = count
        self.violations = violations
        self.details = details if details is not None else str(self)


def requirement_violation(model, req_name, condition, statement, violation_query=None) -> RequirementViolation:
    """The ``RequirementViolation`` for a requirement whose violation query found rows, its details logged.

    For an aggregate requirement the rows are the violating groups: their
    keys and the aggregates' values.
    """
    text = "Requirement '" + str(req_name) + "' violated"
    if condition is not None:
        try:
            shown = repr(condition)
            pattern = _generated_alias_pattern(concepts_by_name(model))
            if pattern is not None:
                shown = pattern.sub(r"\1", shown)
            shown = re.sub(r"\{Concept:([^}:]*)\}", r"\1", shown)
            text += ": " + shown + " does not hold"
        except Exception:
            pass
    count = rows = None
    body = _body_of(statement) if isinstance(statement, str) else ""
    if body.startswith(_VIOLATION_HEAD):
        try:
            with model.con.statement_lock():
                count = first_row(model.con.execute(joined("SELECT count(*) FROM (", body, ")")))[0]
                rows = model.con.execute(joined(
                    "SELECT * FROM ", part(body, len(_VIOLATION_HEAD)), " LIMIT " + str(_SHOWN_VIOLATIONS))).fetchdf()
            rows = rows[[c for c in rows.columns if not str(c).startswith("__")]]
            rows = rows.loc[:, ~rows.columns.duplicated()].reset_index(drop=True)
        except Exception:
            count = rows = None
    elif condition is not None:
        try:
            report = aggregate_report_sql(model, condition, violation_query)
        except Exception:
            report = None
        if report is not None:
            try:
                with model.con.statement_lock():
                    count = model.con.execute(joined("SELECT count(*) FROM (", report, ")")).fetchone()[0]
                    rows = model.con.execute(joined(report, " LIMIT " + str(_SHOWN_VIOLATIONS))).fetchdf()
            except Exception:
                count = rows = None
    if count is not None:
        text += " for " + str(count) + (" row(s)" if body.startswith(_VIOLATION_HEAD) else " group(s)")
        if rows is not None and len(rows.columns) and len(rows):
            text += "; " + ("the first " + str(len(rows)) if count > len(rows) else "they are") + ":\n"
            text += rows.to_string(index=False)
    log.warning(text)
    return RequirementViolation(req_name, condition, count, rows, text)


class RequirementWrapper:
    """Handle on a registered requirement: ``where`` narrows it, ``require`` chains another."""

    def __init__(self, model, req_tuple):
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1, arg2=None, name=None):
        return self.model.require(arg1, arg2, name)

    def where(self, *filters) -> RequirementWrapper:
        """Restrict the requirement to the rows that satisfy ``filters``; returns the wrapper.

        The narrowed violation SQL is compiled the way a check compiles it,
        stored under the requirement's name and registered again. An
        aggregate requirement whose concepts the filters do not connect yet
        stays unregistered until a later ``where`` connects them.
        """
        name, condition, violation_query = self.req_tuple
        if not isinstance(violation_query, Query):
            return self
        if condition is None:
            raise NotImplementedError(
                "where(...) on the requirement '" + str(name) + "' cannot narrow it: it was registered "
                "without a condition (for example by unique(...)), as SQL text only. State the narrowed "
                "rule as model.require(condition).where(...) instead."
            )
        if "_original_filters" not in violation_query.__dict__:
            violation_query._original_filters = list(violation_query.filters)
        violation_query.filters.extend(filters)
        violation_query._prescriptive_filters = list(violation_query.filters)
        if _pending_connection(condition, violation_query.filters) is not None:
            return self
        sql = build_violation_sql(self.model, condition, violation_query)[0]
        self.model.constraints[name] = sql
        register_constraint(self.model, name, sql)
        return self
