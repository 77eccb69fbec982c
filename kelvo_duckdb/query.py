"""The Query object that where() and select() build, and its road to rows.

A ``Query`` holds the caller's own expression objects by reference. Every
rewrite that turns it into SQL runs on a private clone. ``to_df`` runs under
the connection's statement lock and then the database's resync lock, so the
catalog sync, the compile-and-run statement, the probes and the fetch form
one uninterrupted sequence on the connection.
"""

from __future__ import annotations

import collections
import datetime
import decimal
import contextlib as _contextlib
import dataclasses
import importlib
import re
import sys
import threading
import types
import typing
import weakref
from typing import TYPE_CHECKING, Any

from kelvo_duckdb.expression import BaseExpression, NegatedExpression  # noqa: F401
from kelvo_duckdb.model_state import concepts_by_name, kept_of, plan_cache_of, plan_key_memos_of
from kelvo_duckdb.catalog_batch import registration_waits
from kelvo_duckdb.compiled_graph_calls import note_compiled, note_derived
from kelvo_duckdb.fact_refusals import has_untold_refusals, keeping_fact_refusals, tell_refusal_read_by_query
from kelvo_duckdb.expression import next_ref_number  # noqa: F401  (offered under this module's name)
from kelvo_duckdb.expression import caller_is_internal_ast_code
import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.query_postprocess import (  # noqa: F401
    _CaseChain,
    _case_arms,
    _needs_python_postprocess,
    _to_case_arm,
    post_process_results,
)
from kelvo_duckdb.compiler.utils import extract_variables, get_projection_columns, is_aggregate_or_window_shaped
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    ValueOperators,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    direct_property_call,
)
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import CallableString
import kelvo_duckdb.proxy as proxy
import kelvo_duckdb.statement_text as statement_text
import kelvo_duckdb.kept_answers as kept_answers
from kelvo_duckdb.derived_reads import RuleEvaluationError, query_reads_derived
from kelvo_duckdb.data_version import DataMoved
from kelvo_duckdb.settle_state import reading_underived
from kelvo_duckdb.result_frame import (
    LARGE_RESULT_ROWS, _frame_names, frame_of, frame_of_text, reads_in_one_statement,
)
from kelvo_duckdb.generations import catalog_generations_of, data_generation, generations_of, table_set_generation
import kelvo_duckdb.std.aggregates as aggregates
from kelvo_duckdb.aggregate_expression import AggregateExpression, aggregates_in
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.interrupts import call_guard, is_interrupt_error
from kelvo_duckdb.dsl_validation import (
    check_operands,
    reject_items_of_several_columns,
    reject_multiple_top_filters,
    reject_none,
    reject_python_bool,
    reject_sort_key_or_distinct,
)
from kelvo_duckdb.query_define import run_raw_define

if TYPE_CHECKING:
    import pandas

from kelvo_duckdb.model_binding import get_active_model, refuse_other_model, set_active_model  # noqa: F401
from kelvo_duckdb.statement_results import first_row


# Guards the read-increment-write of a model's counters, so aliases and
# generated names stay unique when one model builds queries on several threads.
_ref_counter_lock = threading.Lock()
from kelvo_duckdb.query_postprocess import _synthetic_key_source, finishing_cut, post_process_frame


_PSEUDO_TABLE_PREFIX = "sovra_query_"
# Plan-cache keys remembered for the most recently run query objects.
_PLAN_KEY_MEMOS = 64

_PARAMS_MISSING_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."

_UNION_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column (optionally with "
    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a set "
    "operation. Select raw primitive columns instead, or aggregate after materializing each branch "
    "separately."
)

_NESTED_SET_OPERATION_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that "
    "set operation's OWN members is itself another set operation (e.g. where(union(qA, except_(qB, "
    "qC)))), is not supported yet -- flatten the nested set operation into its own top-level query "
    "first."
)

_GROUP_BY_PHRASE = "must appear in the GROUP BY clause"
_WINDOWABLE = ("sum", "min", "avg", "count", "max")
_MAX_AGGREGATE_DEPTH = 12


# ---------------------------------------------------------------------------
# Collaborators that other modules provide
# ---------------------------------------------------------------------------

# The query-shape checks, by the module that holds each.
_SPLIT_MODULES = {
    "refuse_unwritable_distinct_limit": "kelvo_duckdb.query_distinct_limit_check",
}

_TRAVERSAL_CANON_MODULE = "kelvo_duckdb.compiler.traversal_canon"


def _resolved(module_name, name):
    """``name`` from ``module_name``, imported on first use and kept."""
    key = (module_name, name)
    try:
        return _RESOLVED[key]
    except KeyError:
        value = _RESOLVED[key] = getattr(importlib.import_module(module_name), name)
        return value


# Names resolved from their modules once: every query asks for the same few.
_RESOLVED = {}


def _split(name):
    """The query-shape check ``name`` from the module that holds it."""
    try:
        return _RESOLVED[name]
    except KeyError:
        value = _RESOLVED[name] = getattr(importlib.import_module(_SPLIT_MODULES[name]), name)
        return value


def __getattr__(name):
    # Names other modules read from here without forcing their modules to
    # load with this one (both import this module in turn).
    if name in ("UnionQuery", "UnionColumnReference"):
        # offered here under their old home; the union module answers the query-class hook
        return getattr(sys.modules[hooks.union_query_class.resolve().__module__], name)
    if name in _SPLIT_MODULES:
        return _split(name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _compile_query(query, for_sql_text=False):
    return hooks.compile_query(query, for_sql_text=for_sql_text)


def _projection_columns(query):
    return get_projection_columns(query)


def _stable_column_names(query, df):
    """``df`` with column names that depend on the query alone.

    A variable opened without a name carries a generated alias (``Person_38``);
    unaliased aggregates, ranks, expressions and concept projections are named
    after the compiled text, which holds that alias, and a cached plan holds the
    alias of the query that was compiled first. Such an alias reads as its
    concept's name; names the query gives (``.alias(...)``, a property's own
    name) stay as written. Names that then read alike are told apart as two
    equal items are: the later ones get ``_1``, ``_2``, ... A primitive variable opened without a name
    (``Float.ref()``) reads as the property, relationship or graph algorithm
    that binds it (``pagerank``, ``age``), else as ``value``.
    """
    if df is None or not hasattr(df, "columns"):
        return df
    original = list(df.columns)
    columns = original
    if any(isinstance(c, str) and _GENERATED_PRIMITIVE_ALIAS.search(c) for c in columns):
        columns = _name_unnamed_primitives(query, columns)
    pattern = _generated_alias_pattern(concepts_by_name(query.model))
    if pattern is not None and any(isinstance(c, str) and pattern.search(c) for c in columns):
        explicit = set()
        for projection in query.projections:
            items = projection.exprs if isinstance(projection, DistinctExpression) else [projection]
            for item in items:
                if isinstance(item, AliasedExpression):
                    explicit.add(item.alias_name)
                elif isinstance(item, PropertyReference):
                    explicit.add(object.__getattribute__(item, "__dict__").get("_name"))
        columns = [
            pattern.sub(r"\1", c) if isinstance(c, str) and c not in explicit else c for c in columns
        ]
        if all(isinstance(c, str) for c in columns):
            # Two items over different variables of one concept now read alike (count(Person."name") of
            # p.name and of c.head.name): the later ones are told apart as equal items are (``_1``, ...).
            columns = _frame_names(columns)
    if columns != original:
        df = df.copy(deep=False)
        df.columns = columns
    return df


# The alias ``Type.ref()`` makes up for a primitive variable opened without a name.
_GENERATED_PRIMITIVE_ALIAS = re.compile(r"(?<![\w$])val_ref_[0-9a-f]{8}(?![\w$])")


def _binding_names(query):
    """{generated alias: the name of what binds it} for the query's unnamed primitive variables."""
    found = {}
    seen = set()
    stack = list(getattr(query, "filters", ()) or ()) + list(getattr(query, "projections", ()) or ())
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple)):
            stack.extend(node)
            continue
        if not isinstance(node, BaseExpression):
            continue
        node = direct_property_call(node)
        fields = object.__getattribute__(node, "__dict__")
        if isinstance(node, PropertyReferenceCall):
            target = fields.get("target")
            prop_ref = fields.get("prop_ref")
            name = object.__getattribute__(prop_ref, "__dict__").get("_name") if prop_ref is not None else None
            if isinstance(target, PrimitiveReference) and isinstance(name, str):
                found.setdefault(target.var_name, name)
        elif isinstance(node, RelationshipCall):
            rel = fields.get("rel")
            name = getattr(rel, "algo_name", None) or getattr(rel, "name", None)
            args = tuple(fields.get("args") or ())
            # An index value is named by its role ("day" of price(a, day, x)), every other value by the relation.
            roles = [str(role) for _type, role in (getattr(rel, "extra_primitive_roles", None) or ())]
            first = 2 if getattr(rel, "is_concept_to_concept", False) else 1
            role_at = dict(zip(range(first, first + len(roles)), roles)) if len(args) == first + len(roles) + 1 else {}
            for at, arg in enumerate(args):
                if isinstance(arg, PrimitiveReference) and isinstance(name, str):
                    found.setdefault(arg.var_name, role_at.get(at) or str(name))
        for value in fields.values():
            if isinstance(value, (BaseExpression, list, tuple)):
                stack.append(value)
    return found


def _name_unnamed_primitives(query, columns):
    """``columns`` with each generated primitive alias replaced by the name of what binds it."""
    try:
        names = _binding_names(query)
    except Exception:
        names = {}
    taken = {c for c in columns if isinstance(c, str) and not _GENERATED_PRIMITIVE_ALIAS.search(c)}
    chosen = {}

    def readable(match):
        alias = match.group(0)
        if alias not in chosen:
            base = names.get(alias, "value")
            name, n = base, 1
            while name in taken:
                n += 1
                name = base + "_" + str(n)
            taken.add(name)
            chosen[alias] = name
        return chosen[alias]

    return [_GENERATED_PRIMITIVE_ALIAS.sub(readable, c) if isinstance(c, str) else c for c in columns]


_ALIAS_PATTERNS = {}


def _generated_alias_pattern(concepts):
    """The pattern of a generated alias (``<Concept>_<n>``) for the concept names of a model; None without any."""
    import re

    names = tuple(name for name in concepts if isinstance(name, str) and name)
    if not names:
        return None
    pattern = _ALIAS_PATTERNS.get(names)
    if pattern is None:
        if len(_ALIAS_PATTERNS) > 256:
            _ALIAS_PATTERNS.clear()
        pattern = _ALIAS_PATTERNS[names] = re.compile(
            r"(?<![\w$])(" + "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True)) + r")_\d+(?![\w$])"
        )
    return pattern


def _drop_auxiliary_columns(df):
    drop_cols = [c for c in df.columns if isinstance(c, str) and c.startswith("__")]
    if drop_cols:
        df = df.drop(columns=drop_cols)
    return df


# ---------------------------------------------------------------------------
# Module functions
# ---------------------------------------------------------------------------

def _connection_lock(model):
    """The model connection's re-entrant statement lock, or a context that does nothing."""
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return _contextlib.nullcontext()
    return statement_lock()


def _next_requirement_number(model):
    """The next number of the model's counter for generated requirement names."""
    with _ref_counter_lock:
        return model.state.next_number("requirement names")


def _asserted_key_compile_count(model):
    """How many compiles on the model's connection rested on an asserted key; None when unknown."""
    return hooks.asserted_key_compile_count(model)


def _plan_cache_entry(query, cache_key, sql):
    """Record one compile of the DataFrame road in the model's plan cache; returns the entry.

    ``sql`` names the tree, which the extension compiles whenever it runs, so
    the entry holds whatever rows the compile rested on.
    """
    cache = plan_cache_of(query.model)
    entry = cache.setdefault(cache_key, {})
    entry["sql"] = sql
    entry["is_contradiction"] = getattr(query, "is_contradiction", False)
    entry["_graph_ctes"] = getattr(query, "_graph_ctes", {})
    entry["is_unsolvable"] = getattr(query, "is_unsolvable", False)
    cache[cache_key] = entry
    return entry


def _build_union_filter_recombination(query):
    """Fan ``query`` out over the members of its first set-operation filter; None without one."""
    position = None
    set_filter = None
    for i, f in enumerate(query.filters):
        if type(f).__name__ == "UnionQuery":
            position, set_filter = i, f
            break
    if set_filter is None:
        return None
    branches = []
    for member in set_filter.queries:
        if not hasattr(member, "filters"):
            raise NotImplementedError(_NESTED_SET_OPERATION_MESSAGE)
        branch = hooks.clone_query(query)
        del branch.filters[position]
        branch.filters.extend(member.filters)
        branches.append(branch)
    return hooks.union_query_class.resolve()(branches, set_op=set_filter.set_op)


# ---------------------------------------------------------------------------
# Parameter search
# ---------------------------------------------------------------------------

def _node_fields(node):
    try:
        return object.__getattribute__(node, "__dict__")
    except AttributeError:
        return {}


def _holds_parameter(node):
    """True when a ``Parameter`` is reachable from ``node`` through any of its fields."""
    return _parameter_in(node) is not None


def _parameter_in(node):
    """The first ``Parameter`` reachable from ``node`` through any of its fields, or None.

    Every field of an expression node is followed (aggregate filters and
    grouping keys, call targets, case-chain arms, sort keys, row limits,
    embedded queries); concepts, properties and models hold no parameters
    and are not entered.
    """
    seen = set()
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None or isinstance(current, (str, bytes, int, float, bool)):
            continue
        if id(current) in seen:
            continue
        seen.add(id(current))
        name = type(current).__name__
        if name == "Parameter":
            return current
        if isinstance(current, (list, tuple, set, frozenset)):
            stack.extend(current)
            continue
        if isinstance(current, dict):
            stack.extend(current.values())
            continue
        if isinstance(current, Concept):
            continue
        if name in ("Query", "UnionQuery"):
            stack.extend(getattr(current, "filters", None) or [])
            stack.extend(getattr(current, "projections", None) or [])
            stack.extend(getattr(current, "queries", None) or [])
            stack.extend(getattr(current, "grouping", None) or [])
            continue
        if isinstance(current, BaseExpression) or name == "SortKey":
            stack.extend(_node_fields(current).values())
    return None


def _query_holds_parameter(query):
    if _is_set_operation(query):
        return _holds_parameter(query)
    for f in query.filters:
        if _holds_parameter(f):
            return True
    for p in query.projections:
        if _holds_parameter(p):
            return True
    return _holds_parameter(getattr(query, "grouping", None) or [])


# ---------------------------------------------------------------------------
# The query
# ---------------------------------------------------------------------------

def _compares_as_value(other):
    """Whether a query compared with ``other`` by == or != builds a comparison: ``other`` is an expression
    of the language or a literal value (not a query, None, or any other object)."""
    if other is None or type(other).__name__ in ("Query", "UnionQuery"):
        return False
    return isinstance(other, (BaseExpression, Concept, int, float, str, decimal.Decimal, datetime.date,
                              datetime.time))


class QueryColumnReference(BaseExpression):
    """Column ``idx`` (from 0) of the projections of ``query``."""

    def __init__(self, query, idx):
        self.query = query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.query), self.idx))

    def __str__(self):
        return f"QueryCol({self.query.alias}, {self.idx})"

    __repr__ = __str__


class Query(ValueOperators):
    """A query in the Kelvo semantic layer."""


    def __repr__(self):
        d = self.__dict__
        text = "select(" + ", ".join(repr(p) for p in d.get("projections") or ()) + ")"
        if d.get("filters"):
            text += ".where(" + ", ".join(repr(f) for f in d["filters"]) + ")"
        return "<Query " + text + ">"

    def __init__(self, model, filters=None):
        self.model = model
        if filters:

            reject_none(filters, "where")
            reject_sort_key_or_distinct(filters)
            reject_multiple_top_filters(filters)
            check_operands(filters, "where")
            refuse_other_model(model, "where", filters)
        self.filters = list(filters) if filters else []
        self.projections = []
        # Read, the query's name; called with a name, the query selected as a value under that name
        # (m.select(c.name, m.where(o.customer == c).select(agg.sum(o.total)).alias("spent"))), as a
        # reference's alias is.
        self.alias = CallableString("query_" + str(next_ref_number(model)), self)

    # In a comparison or arithmetic a query stands for the one value it selects, as a property or an
    # aggregate does (the ordering and arithmetic operators are those of every expression, another query
    # included). == and != build that comparison with a value; with a query, or from the package's own
    # code, they are identity.
    def __eq__(self, other):
        if _compares_as_value(other) and not caller_is_internal_ast_code():
            return Expression(self, "=", other)
        return self is other

    def __ne__(self, other):
        if _compares_as_value(other) and not caller_is_internal_ast_code():
            return Expression(self, "!=", other)
        return self is not other

    def __hash__(self):
        return id(self)

    def __getitem__(self, idx):
        raise ValueError(
            "query results can't be indexed positionally (query[0]) -- give the column a "
            "name with .alias(...) where you select it and reference it by that name, or "
            "combine queries with union()/concat() first (whose own [i] indexing does work)."
        )

    def recommend_views(self) -> str:
        """The recommendation report for this query."""
        return hooks.recommend(self)

    # -- builder ----------------------------------------------------------

    def where(self, *filters) -> Query:
        """Add conditions, all of which must hold; returns this query."""

        reject_none(filters, "where")
        reject_python_bool(filters, "where")
        reject_sort_key_or_distinct(filters)
        check_operands(filters, "where")
        refuse_other_model(self.model, "where", filters)
        self.filters.extend(filters)
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections) -> Query:
        """Add result columns; returns this query."""

        reject_none(projections, "select")
        check_operands(projections, "select")
        reject_items_of_several_columns(projections)
        refuse_other_model(self.model, "select", projections)
        _refuse_entities_without_identity(self.model, projections)
        self.projections.extend(projections)
        return self

    def cross_join(self) -> Query:
        """Allow concepts that no condition relates (a full cross product)."""
        self._allow_cross_join = True
        self._cross_join_asked = True  # the product even of two ends of a walk the query does not name
        return self

    def pivot(self, index, columns, values, column_values, agg_func="sum") -> Query:
        """Select ``index`` and one ``agg_func(values)`` column per value of ``columns``."""
        index_columns = list(index) if isinstance(index, (list, tuple)) else [index]
        constructor = _aggregate_constructor(agg_func)
        if isinstance(column_values, dict):
            pairs = list(column_values.items())
        else:
            pairs = [(v, str(v)) for v in column_values]
        projections = list(index_columns)
        for value, name in pairs:
            aggregate = constructor(values)
            _require_aggregate(aggregate, agg_func)
            aggregate = aggregate.where(Expression(columns, "=", value))
            projections.append(aggregate.alias(name))
        return self.select(*projections)

    def rollup(self, *dims) -> Query:
        """Group by ROLLUP of ``dims`` (subtotals from the right, then a grand total)."""
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def __or__(self, other):
        return _CaseChain(_case_arms(self, other, lambda: [_to_case_arm(self), _to_case_arm(other)]))

    def __ror__(self, other):
        return _CaseChain(_case_arms(other, self, lambda: [_to_case_arm(other), _to_case_arm(self)]))

    # -- rules and requirements -------------------------------------------

    def define(self, *consequences):
        """State a rule with this query as its body (or write once when it has no filters)."""

        refuse_other_model(self.model, "define", consequences)
        if getattr(self, "_is_rollup", False):
            # A rule holds its heads for each binding of its conditions: no subtotal row is ever derived.
            raise ValueError(
                "where(...).rollup(...).define(...): a rule derives its heads for each binding of its "
                "where(...) conditions, and a rollup's subtotal and grand-total rows are no such binding, so "
                "the rollup would be ignored. Nothing was defined. Drop .rollup(...) from the rule; to keep a "
                "total of each level, define one rule per level with aggregates grouped by that level's keys "
                "(count(x).per(key)), or read the rolled-up rows with m.select(...).rollup(...).to_df()."
            )
        read = _parameter_in([self.filters, list(consequences)])
        if read is not None:
            # The rules are evaluated before any query that reads their facts, with no run's params=...
            raise ValueError(
                f"where(...).define(...): a rule cannot read a parameter ({read!r}): its facts are derived "
                "when the rules are evaluated, before and apart from the query run with params=..., so no "
                "value is given for it there. Nothing was defined. Write the value in the parameter's place "
                "(q.v > 30), or test the parameter in the query that reads the rule's facts "
                "(m.where(g, g.v > Parameter(...)).select(...).to_df(params={...}))."
            )
        if not self.filters:
            return self._run_raw_define(*consequences)
        hooks.refuse_unfit_rule(consequences, self.filters)
        # A creation's field that another rule heads, in either order, would lose its values.
        hooks.refuse_rule_beside_creations(self.model, consequences, self.filters)
        rule = hooks.new_rule(consequences, self)
        self.model.datalog_rules.append(rule)
        with self.model.rule_only_change():
            self.model.datalog_dirty = True
        return self.model

    def _run_raw_define(self, *consequences):
        return run_raw_define(self, *consequences)

    def require(self, *conditions, name=None):
        """Register one requirement per condition over this query's scope."""
        wrappers = []
        number = _next_requirement_number(self.model) if name is None and conditions else None
        for i, condition in enumerate(conditions):
            if name is None:
                req_name = "requirement_" + str(number) + "_" + str(i)
            elif len(conditions) >= 2:
                req_name = str(name) + "_" + str(i)
            else:
                req_name = name
            violation = Query(self.model, self.filters)
            violation.where(NegatedExpression(condition))
            violation._original_condition = condition
            wrappers.append(self.model.require(req_name, violation))
        if len(wrappers) == 1:
            return wrappers[0]
        return wrappers

    # -- execution ----------------------------------------------------------

    def to_df(self, params=None) -> pandas.DataFrame:
        """Runs the query and returns its answer as a pandas DataFrame."""
        # One guard around all the statements of the call: Ctrl-C, or m.con.interrupt() from
        # another thread, stops each statement it runs until it returns.
        # A queued define() its settling refuses fails alone (``fact_refusals``): this query is told only
        # when it reads what those facts write.
        with call_guard(self.model), proxy.data_road(self.model, deferred=True), keeping_fact_refusals(self.model):
            df = _road(self, params)
        if has_untold_refusals(self.model):
            tell_refusal_read_by_query(self.model, self)
        return df

    def _check_requirements(self):
        try:
            _check_model_requirements(self.model)
        except RuleEvaluationError:
            if query_reads_derived(self.model, self):
                raise
            # The rules are refused, and this query reads nothing they derive:
            # the checks that do not read their results still run.
            with reading_underived(self.model):
                _check_model_requirements(self.model)

    def _evaluate_rules(self, restricted=False):
        """Evaluate stale rules before this query runs.

        ``restricted``: only an evaluation narrowed by magic sets to the
        identifiers this query pins, which serves this query alone.

        True when the rules were refused and this query reads nothing they
        derive: it runs over the rows as they stand.
        """
        if restricted:
            evaluate = hooks.evaluate_rules_for_query
        else:
            evaluate = hooks.evaluate_rules
        try:
            evaluate(self.model, self)
        except Exception as exc:
            if isinstance(exc, RuleEvaluationError) and not query_reads_derived(self.model, self):
                return True
            if getattr(self.model, "rule_evaluation_on_error", "raise") == "warn":
                log.warning("WARNING: datalog rule evaluation failed: " + str(exc))
                return
            raise RuntimeError(
                "datalog rule evaluation failed: " + str(exc) + "\n"
                "Every concept these rules derive is empty, so any result below this is computed "
                "over underived data. Fix the rule, or set model.rule_evaluation_on_error = "
                '"warn" to proceed anyway.'
            ) from exc

    def _plan_cache(self):
        """The model's plan cache, created when the model has none."""
        cache = plan_cache_of(self.model)
        if cache is None:
            cache = kept_of(self.model).made("plan_cache", hooks.new_plan_cache)
        return cache

    def _cache_key(self):
        """The plan-cache key; reused while nothing reachable from the query changed."""
        return self._key_memo().key

    def _key_memo(self):
        """The memo of this query's plan-cache key, made anew when anything reachable changed."""
        return plan_key_memo(self.model, self)

    def _finish_frame(self, df, params=None):
        """The host-side sort, rank and top-k cut of a ranked or top-k answer, done on the frame."""
        import pandas as pd

        out = post_process_frame(self, df, params, key_source=_synthetic_key_source(self))
        if len(out) == 0:
            # The statement's own columns: the same names as when rows come back.
            return pd.DataFrame(columns=list(out.columns))
        return out

    def _records_to_df(self, res_str, params=None):
        import json

        import pandas as pd

        records = json.loads(res_str)
        processed = post_process_results(self, records, params)
        if not processed:
            return pd.DataFrame(columns=_projection_columns(self))
        return pd.DataFrame(processed)

    def inspect(self) -> Query:
        """Prints the query results as a formatted table to stdout."""
        print(self.to_df().to_string(index=False))
        return self

    def to_dict(self, params=None) -> list[dict[str, Any]]:
        """Materializes the query as a list of dictionaries."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self) -> str:
        """The DuckDB SQL text this query compiles to."""
        with _connection_lock(self.model):
            return _road(self, None, text=True)


# ---------------------------------------------------------------------------
# The road of a query: to_df(), to_df(params), to_sql()
# ---------------------------------------------------------------------------

class _Road(typing.NamedTuple):
    """One call's road, decided once before anything runs (``_road_of``) and run by ``_run_road``.

    ``run``, the step that compiles and runs the query (``_run_step``):

    - "compiled": the tree compiled by the extension, its text and the compile's findings kept on the
      query's plan-cache entry (``_compile_and_run``);
    - "params": the compiled text run with the parameters, on the read road (``_run_with_params``);
    - "set operation": its members compiled together into one statement (``_run_set_operation``);
    - "recombine": the query fanned out over the members of its set-operation filter (``value``: the set
      operation that makes), a statement the package writes itself (``_run_recombination``);
    - "uncompiled": the text the package compiles itself, the C++ compiler switched off
      (``_run_uncompiled``).

    What runs before it follows from the run (``_CHECKS``, run by ``_run_road``):

    - "rules" (compiled or uncompiled): stale rules evaluated (first narrowed to the query), the
      requirements checked; where the rules are refused and the query reads nothing they derive, it
      reads the rows as they stand;
    - "requirements" (a set operation): the requirements alone (its members' rules are settled by the
      statement road its read takes);
    - "settled" (params): neither (they read no parameter); the rules are settled as the statement
      road settles them, and where they stand refused while the query reads nothing they derive, it
      reads the rows as they stand (``_refused_underived``);
    - "none" (recombine): nothing; a recombination's statement (or its set operation's own road) settles
      the rules.

    ``memo`` and ``entry``: the query's key memo and plan-cache entry, when the plan step found the query
    unchanged since its key took the plain road at the catalog epoch as it stands (else None); ``before``:
    the checks' stamp taken before the run, which the stamp the run sets on its entry's record rests on
    (runs without parameters).

    ``step``, the cached step of the compiled run, one decision of the call (``_cached_step``):

    - "stamp" is taken before the plan, and never reaches a road (``_run_stamped``): its record's stamp
      holds, so its text is read at once;
    - "text": the entry's record (``_Kept``) was there when the road was decided and no stamped read of
      it ran in this call: the checks run, then the record's text runs as it stands when it holds at the
      text level (``_text_holds``: the checks may move what it rests on), else the query compiles;
    - "compile": no cached step: the entry the plan found has no record, or the call's stamped read ran
      and was refused (the text is not read a second time: the query compiles);
    - None: the plan found no entry, so the compiled run looks it up after the checks and takes the
      text step when it keeps a record.

    A step that is refused falls to the compile, never to the other cached step.
    """

    run: str
    value: Any = None
    memo: Any = None
    entry: Any = None
    before: Any = None
    step: Any = None


# What runs before each run of a ``_Road`` (see there).
_CHECKS = {"compiled": "rules", "uncompiled": "rules", "params": "settled", "set operation": "requirements",
           "recombine": "none"}


def _is_set_operation(query):
    return isinstance(query, hooks.union_query_class.resolve())


def _choose_run(query):
    """(the run, its value) the shape of ``query`` asks for: a set operation runs as one statement of its
    members; a set-operation filter fans the query out over its members (the value: the set operation
    that makes); else the query as it stands ("plain", None), once its top_distinct()/bottom_distinct()
    limit (if any) is one the compiler writes."""
    if _is_set_operation(query):
        return "set operation", None
    uq = _build_union_filter_recombination(query)
    if uq is not None:
        return "recombine", uq
    _split("refuse_unwritable_distinct_limit")(query)
    return "plain", None


def _road_for(model, run, value=None, params=None, memo=None, entry=None, before=None, refused=False):
    """The ``_Road`` of a run ``_choose_run`` named: the checks each run takes, and the plain run's own
    (with parameters, with the C++ compiler or without it). ``refused``: the call's stamped read ran and
    was refused, so no cached step is left to it."""
    if run == "set operation":
        return _Road(run, before=before)
    if run == "recombine":
        return _Road(run, value)
    if params is not None:
        return _Road("params")
    if not getattr(model, "use_cpp_compiler", True):
        return _Road("uncompiled", memo=memo, entry=entry, before=before)
    return _Road("compiled", memo=memo, entry=entry, before=before, step=_cached_step(entry, refused))


def _cached_step(entry, refused=False):
    """The cached step a compiled run of the plan's ``entry`` takes (see ``_Road.step``), once the stamp
    was asked (``_run_stamped``): "compile" when the call's stamped read was refused or the entry keeps no
    record, "text" when it keeps one (whether its text holds is asked after the checks, which may move
    what it rests on or issue a registration that waits), None when the plan found no entry."""
    if refused:
        return "compile"
    if entry is None:
        return None
    return "compile" if entry.get("kept") is None else "text"


def _refuse_entities_without_identity(model, projections):
    """Refuse selecting (or totalling) an entity of a concept a query defines without an identity: its rows
    are the query's, and no value of theirs stands for one entity as a stored concept's key does."""
    from kelvo_duckdb.compiler.utils import get_pk_column
    from kelvo_duckdb.concept_helpers import ConceptReference, reference_written

    views = getattr(model, "views", None) or {}
    for projection in projections:
        item = projection.expr if isinstance(projection, AliasedExpression) else projection
        total = item if isinstance(item, AggregateExpression) else None
        entity = total.arg if total is not None else item
        if isinstance(entity, ConceptReference):
            concept, written = entity.__dict__.get("concept"), reference_written(entity)
        elif isinstance(entity, Concept):
            concept, written = entity, str(entity._concept_name)
        else:
            continue
        name = str(getattr(concept, "_concept_name", ""))
        if name not in views or concept.get_identity_scheme() or get_pk_column(concept) in concept.properties:
            continue  # (a query selecting a column under the key's name gives each row that key)
        func = "agg." + str(total.func).lower() if total is not None else ""
        shown = func + "(" + written + ")" if total is not None else written
        props = [str(p) for p in getattr(concept, "properties", {}) or {}]
        example = ", ".join("x." + p for p in props[:2]) or "x.<property>"
        raise ValueError(
            "select(" + shown + "): " + name + " is defined by a query and has no identity, so no value "
            "stands for one of its entities. Select its properties instead (x = " + name + ".ref(); "
            "select(" + (func + "(" + example.split(", ")[0] + ")" if total is not None else example)
            + ")), or declare which of the query's columns identify an entity: m.Concept(\"" + name
            + "\", identify_by={...})."
        )


def _road(query, params=None, text=False):
    """The one road of ``query``: the frame of ``to_df(params)``, or with ``text`` the SQL ``to_sql()`` shows.

    1. The stamped run (rows without parameters): a query whose key's record a run stamped, unchanged
       since and with nothing that run was checked against moved, reads its compiled text at once
       (``_stamped_record``, ``_run_stamped``). It is the road's only step that runs without the plan,
       and takes the locks itself; when its stamp no longer holds the call goes on with step 2.
    2. Under the connection's statement lock and the catalog lock: the plan (``_road_of``), the road's
       decisions made once into one ``_Road``; a query that took the plain road before and is unchanged
       since skips the shape's choice.
    3. The checks the road names (``_run_road``): stale rules evaluated and requirements checked, the
       requirements alone, or the rules settled.
    4. Compile and run (``_run_step``: the run the road names).
    5. The frame finished: its columns named by the query alone (``_stable_column_names``), unless the
       step that ran gave it its names already.

    Steps 2 to 4 run once more when the call reads the data version at its first statement and that
    reading found a change (``_run_locked``, ``again``): what the plan chose before then rested on the
    version as the last call read it.
    """
    if text:
        run, value = _choose_run(query)
        if run == "set operation":
            return _compile_query(query)
        if run == "recombine":
            return value.to_sql()
        return _compile_query(query, for_sql_text=True)
    refused = False
    if params is None:
        found = _stamped_record(query)
        if found is not None:
            df, refused = _run_stamped(query, *found)
            if df is not None:
                # A stamped run finishes its frame as the stamp says, names and all.
                return df
    model = query.model
    con = model.con
    # A call that put off reading the data version (the stamped run's read reads it) reads it at its first
    # statement, in the read's own probe when that is the read.
    again = isinstance(con, proxy.ConnectionProxy) and con.fold_opening()
    with _connection_lock(model):
        with hooks.catalog_lock(model):
            df, named = _run_locked(query, params, again, refused)
            return df if named else _stable_column_names(query, df)


def _run_locked(query, params, again=False, refused=False):
    """Steps 2 to 4 of ``_road``, under its locks: (the frame, whether it has its final names).

    ``again``: the call reads the data version at its first statement, so what the steps chose before
    then rests on the version as the last call read it; when that reading found a change they run
    again (their first statement read the version, so the second run sees every change). ``refused``:
    the call's stamped read ran and was refused, so the first run compiles."""
    if not again:
        return _run_road(query, params, _road_of(query, params, refused))
    con = query.model.con
    try:
        ran = _run_road(query, params, _road_of(query, params, refused))
    except DataMoved:
        pass
    except BaseException as exc:
        if is_interrupt_error(exc) or not con.data_version_road.road_moved():
            raise
    else:
        if not con.data_version_road.road_moved():
            return ran
    return _run_road(query, params, _road_of(query, params))


def _road_of(query, params, refused=False):
    """Step 2 of ``_road``: the ``_Road`` of this call. A query without parameters whose plan-cache entry
    says its key took the plain road at the catalog epoch as it stands passed every choice of its shape
    then and passes it now (the shape alone decides them): its road keeps the key memo and the entry. The
    checks' stamp is taken here for every run without parameters."""
    model = query.model
    if params is not None:
        run, value = _choose_run(query)
        return _road_for(model, run, value, params)
    memo, entry = _plain_entry(query)
    before = hooks.check_stamp(model)
    if memo is not None:
        return _road_for(model, "plain", memo=memo, entry=entry, before=before, refused=refused)
    if _query_holds_parameter(query):
        raise ValueError(_PARAMS_MISSING_MESSAGE)
    run, value = _choose_run(query)
    return _road_for(model, run, value, before=before, refused=refused)


def _run_road(query, params, road):
    """Steps 3 and 4 of ``_road``: the checks of ``road``'s run (``_CHECKS``), then the run (``_run_step``):
    (the frame, whether it has its final names)."""
    model = query.model
    checks = _CHECKS[road.run]
    if checks == "requirements":
        _check_model_requirements(model)
    elif checks == "settled":
        if _refused_underived(query):
            with reading_underived(model):
                return _run_step(query, params, road)
    elif checks == "rules":
        refused = query._evaluate_rules(restricted=True)
        try:
            query._check_requirements()
            refused = query._evaluate_rules() or refused
            # Refused rules hold back only what reads their results: this query reads none, so its
            # statements do not ask again (a compiled text names the tables it reads, and a table a rule
            # writes a column of is one, whichever of its columns the query reads).
            if road.memo is not None and getattr(road.memo, "settings", None) != _serializer_settings(model):
                # The checks applied a define() that changed what the text is compiled from (a computed
                # property's definition): the key taken before them names the text of the old one.
                road = road._replace(memo=None, entry=None)
            with reading_underived(model) if refused else _contextlib.nullcontext():
                return _run_step(query, params, road)
        finally:
            hooks.end_restricted_evaluation(model)
    return _run_step(query, params, road)


def _run_step(query, params, road):
    """Step 4 of ``_road``: the run ``road`` names: (the frame, whether it has its final names)."""
    run = road.run
    if run == "compiled":
        return _compile_and_run(query, road.memo, road.before, road.entry, road.step)
    if run == "params":
        return _run_with_params(query, _compile_query(query), params), False
    if run == "set operation":
        # A set operation's columns are its members' own.
        return _run_set_operation(query, params, road.before), True
    if run == "recombine":
        return _run_recombination(query, road.value, params), False
    return _run_uncompiled(query), False


def _refused_underived(query):
    """Whether the model's rules, settled now as the statement road would settle them before the read
    (queued facts written, stale rules evaluated), stand refused while ``query`` reads nothing they
    derive: its statements then run over the rows as they stand, as a query without parameters does
    (each statement's own check names the tables it reads, and a table a rule writes a column of is
    one, whichever of its columns the query reads). Any other failure is left to the statement road to
    report, as it stands."""
    model = query.model
    state = model.state
    if not getattr(model, "datalog_rules", None) or not (model.datalog_dirty or state.has_pending_rules):
        return False
    settle = getattr(model, "flush_and_evaluate", None)
    if settle is None or query_reads_derived(model, query):
        return False
    try:
        settle()
    except RuleEvaluationError:
        # The refusal made now may hold back other rules than the one that stood before.
        return not query_reads_derived(model, query)
    except Exception:
        return False
    return False


def _run_uncompiled(query):
    """The frame of ``query`` compiled by the package itself (the C++ compiler switched off): its text
    runs as any statement does; rows finished on the host come back as a frame, the others as JSON
    records, the answer of the package's own SQL."""
    model = query.model
    sql = _compile_query(query)
    if _needs_python_postprocess(query):
        return query._finish_frame(model.con.execute(sql).df())
    return query._records_to_df(model.exec_sql(sql, raise_on_error=True))


def _run_with_params(query, sql, params):
    """The frame of the compiled ``sql`` of ``query`` run with ``params``: on the read road, in a
    transaction of its own that the data version takes as its next link (so the next call need not read
    the database again), unless a catalog registration waits to be issued first."""
    # How many rows the query gave with the last parameters: the frame road of a small result.
    rows = query.__dict__.setdefault("_rows_with_params", {})
    try:
        df = _read(query.model, sql, lambda result: _frame_of(result, rows), params, _small(rows))
    except Exception as exc:
        raise _retold(query, exc) from None
    return _drop_auxiliary_columns(df)


def _read(model, sql, fetch=None, params=None, small=False):
    """The compiled SELECT ``sql`` (with ``params`` bound, when given) run on the read road, without a
    statement's write bookkeeping; unless a catalog registration waits to be issued first, when it runs
    as any statement does. Given ``fetch``, what ``fetch`` makes of the result, fetched whole in a
    transaction of the read's own that the data version takes as its next link; else the connection
    holding the result. ``small``: ``fetch`` takes the rows with ``df()`` (see ``_small``)."""
    con = model.con
    run = getattr(getattr(con, "package_reads", None), "execute_compiled_read", None)
    if run is None or registration_waits(model):
        result = con.execute(sql) if params is None else con.execute(sql, params)
        return result if fetch is None else fetch(result)
    return run(sql, fetch, params, small=small)


def _invalidates_database(exc):
    """Whether ``exc`` is an error after which DuckDB refuses every statement of the database until it is
    opened again: an internal error while a statement ran, or the refusal that follows one."""
    import duckdb

    return isinstance(exc, (duckdb.InternalException, duckdb.FatalException))


def _small(entry):
    """Whether ``_frame_of(result, entry)`` takes the rows with ``df()``: the same statement gave fewer than
    ``LARGE_RESULT_ROWS`` rows last time (see ``result_frame.frame_of``)."""
    rows = None if entry is None else entry.get("rows")
    return rows is not None and rows < LARGE_RESULT_ROWS


def _one_statement(entry):
    """Whether ``_EntryFrame(entry)``'s reading of a text takes no transaction number beside the text's
    own statement (see ``result_frame.reads_in_one_statement``)."""
    return reads_in_one_statement(None if entry is None else entry.get("rows"))


def _run_set_operation(query, params, before=None):
    """The frame of the set operation ``query`` (its requirements checked): its members compiled together
    and run as one statement; without parameters its record stamped for the next run, resting on the
    checks' stamp ``before``."""
    model = query.model
    sql = _compile_query(query)
    if params is not None:
        return _drop_auxiliary_columns(_read(model, sql, lambda con: con.df(), params))
    finish = post_process_frame if _needs_python_postprocess(query) else None
    df = _read(model, sql).df()
    if before is not None and not registration_waits(model):
        stamp_set_operation(query, sql, df, finish, before)
    return _drop_auxiliary_columns(df) if finish is None else finish(query, df)


def _contains_aggregate(node):
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    fields = _node_fields(node)
    if "expr" in fields and _contains_aggregate(fields["expr"]):
        return True
    if "exprs" in fields and any(_contains_aggregate(e) for e in fields["exprs"]):
        return True
    if "arg" in fields and _contains_aggregate(fields["arg"]):
        return True
    if "args" in fields:
        for a in fields["args"]:
            if isinstance(a, list):
                if any(_contains_aggregate(item) for item in a):
                    return True
            elif _contains_aggregate(a):
                return True
    if "left" in fields and _contains_aggregate(fields["left"]):
        return True
    if "right" in fields and _contains_aggregate(fields["right"]):
        return True
    return False


def _run_recombination(query, uq, params):
    """The frame of ``query`` fanned out over the members of its set-operation filter (``uq``)."""
    flat = _primitive_count_or_sum(query.projections)
    if flat is not None:
        func, over, arg = flat
        statement = _recombination_statement(func, over, arg, uq, query.projections[0])
        if params is not None:
            return query.model.con.execute(statement, params).df()
        import json

        import pandas as pd

        records = json.loads(query.model.exec_sql(statement, raise_on_error=True))
        return pd.DataFrame(records)
    for p in query.projections:
        if _contains_aggregate(p):
            raise NotImplementedError(_UNION_AGGREGATE_MESSAGE)
    return uq.to_df(params)


def _compile_and_run(query, memo=None, before=None, known=None, step=None):
    """(the frame of ``query`` compiled by the extension and run, whether it has its final names): the
    plan cache's entry's record (``_Kept``; keyed on the query's key, its text also on the data version
    it rests on) when it holds at the text level, else a compile whose text and findings the entry
    keeps. ``before``: the checks' stamp taken before the run, which the stamp set on the record rests
    on; ``known``: the entry the plan step read, when it read one, and ``step`` the cached step the plan
    decided (``_Road.step``; a record it found is asked again here: the checks ran since)."""
    if memo is None:
        _resolved(_TRAVERSAL_CANON_MODULE, "canonicalize_traversal_vars")(query)
        memo = query._key_memo()

    model = query.model
    cache_key = memo.key
    cache = query._plan_cache()
    cache_hit = False
    sql = None
    schema_clean = model.state.in_step(catalog_generations_of(model).sync_epoch)
    if not schema_clean:
        cache.clear()
    # After a restricted evaluation the compile reads the tables it wrote in place of the heads' (for
    # this run alone): no kept text holds for it, and its own text is not kept.
    restricted = model.state.restricted
    if not schema_clean or restricted:
        entry = None
    elif known is not None and dict.get(cache, cache_key) is known:
        # Still the entry the plan step read (and counted as used): not looked up again.
        entry = known
    else:
        entry = cache.get(cache_key)
    findings_set = False
    if entry is not None and "sql" in entry:
        sql = entry["sql"]
        findings_set = _set_findings(query, entry)
        cache_hit = True
    if memo.postprocess is None:
        memo.postprocess = _needs_python_postprocess(query)
    postprocess = memo.postprocess

    if cache_hit and step != "compile" and (step == "text" or entry is not known):
        held = entry.get("kept")
        if held is not None and _text_holds(model, held):
            df = _run_kept_text(query, entry, held, sql)
            _mark_plain(query, memo, entry, findings_set)
            if before is not None and entry.get("kept") is held:
                _stamp_record(query, memo, cache_key, entry, held, df, before)
            return (query._finish_frame(df), False) if postprocess else (_named_frame(query, memo, df), True)

    tried, compiled, contradiction = False, None, None
    df = read_at = None
    if not cache_hit:
        cloned, untouched = hooks.prepare_query_noting(query)
        hooks.sync_catalog(model)
        tree = memo.tree
        if (untouched and tree is not None and tree[1] == catalog_generations_of(model).sync_epoch
                and model.state.in_step(tree[1])):
            # The pre-passes left the copy as it was and the catalog stood still since the key
            # was taken: the copy's tree is the text the key was taken from.
            serialized = tree[0]
        else:
            serialized = hooks.serialize_query(cloned)
        sql = _pseudo_table_statement(serialized)
    if not cache_hit or not getattr(model.con, "noted_compile_missing", True):
        # A first run (or a kept statement whose compiled text no longer holds, where the extension
        # notes a compile in one statement) compiles the tree to text once and runs that text: the
        # text is what later runs reuse, so it is not compiled a second time to be kept.
        tried, compiled, contradiction, form = _compile_first(model, sql)
        if compiled is not None:
            try:
                df, read_at = _read_text(model, entry, compiled[0], lambda: _read(
                    model, compiled[0], _EntryFrame(entry, cache, form), small=_one_statement(entry)), True)
            except Exception as exc:
                if is_interrupt_error(exc):
                    # Stopped (m.con.interrupt(), Ctrl-C): not run a second time.
                    raise
                if _invalidates_database(exc):
                    # The database refuses every later statement: run again, the statement would
                    # only say so, and the error that ended the database would be lost.
                    raise _run_error(query, exc, postprocess) from None
                # Outside a transaction nothing is lost: the statement the extension
                # compiles as it runs gives the error, worded as ever.
                tried, compiled, contradiction, form = False, None, None, None

    if df is None:
        if not tried:
            # The statement compiles the tree as it runs, and passes the extension no count of the catalog's
            # changes: the count is read first.
            _register_over_changes_past(model)
        try:
            df = _frame_of(model.con.execute(sql), entry)
        except Exception as exc:
            raise _run_error(query, exc, postprocess) from None
    if restricted:
        if contradiction:
            query.is_contradiction = True
    elif not cache_hit:
        entry = _probe_and_record(query, cache, cache_key, sql, None if compiled is None else contradiction)
        entry["rows"] = len(df)
    if entry is not None and cache.get(cache_key) is entry:
        if compiled is not None:
            _keep_direct(entry, compiled, form)
            if read_at is not None:
                kept_answers.keep_answer(model, entry, compiled[0], df, read_at)
        elif not tried:
            # The text the statement compiles to, kept with the data generation it was compiled at when
            # the compile removed a join because the rows let it (a key check); none when it cannot be
            # told whether it did.
            direct, _contradiction, direct_form = _compiled_text(model, sql)
            if direct is not None:
                _keep_direct(entry, direct, direct_form)
        _mark_plain(query, memo, entry, True)
    return (query._finish_frame(df) if postprocess else _drop_auxiliary_columns(df)), False


def _run_error(query, exc, postprocess):
    """The error a failed run of ``query``'s compiled statement raises: told in the query's terms, or, for
    rows finished on the host, as DuckDB said it without the package's internal statement."""
    return _without_internal_statement(exc) if postprocess else _retold(query, exc)


def _run_kept_text(query, entry, record, sql):
    """The rows of the text of ``entry``'s record ``record`` run as it stands (``sql`` compiles it anew)."""
    model = query.model
    text = record.text
    try:
        fetch = _EntryFrame(entry, plan_cache_of(model), record.form)
        df, before = _read_text(model, entry, text, lambda: _read(model, text, fetch, small=_one_statement(entry)))
        if before is not None:
            kept_answers.keep_answer(model, entry, text, df, before)
        return df
    except Exception as exc:
        if entry.get("kept") is record:
            entry.pop("kept", None)
        import duckdb

        if isinstance(exc, duckdb.CatalogException):
            # A table the text names went away unseen: compile against the tables there are.
            _register_over_changes_past(query.model)
            return _frame_of(query.model.con.execute(sql), entry)
        if _needs_python_postprocess(query):
            raise
        raise _retold(query, exc) from None


def _read_text(model, entry, text, read, recompiled=False):
    """(the rows the compiled read ``text`` of ``entry`` gives now, the generations ``read()`` ran at): the
    frame ``entry`` kept of the text when it still holds (``kept_answers``; the generations then None), else
    ``read()``, whose rows the caller keeps (``kept_answers.keep_answer``) once the entry stands. Every run
    of a compiled text reads here: a text kept on the entry, the stamped record's, or one ``recompiled``
    (compiled anew, so not the kept one: only a frame grown by the rows the rules added since serves it,
    and a stale one goes before the read). ``read()`` gives None to refuse the text as it stands."""
    if recompiled:
        df = kept_answers.grown_answer(model, entry, text)
        if df is None:
            kept_answers.release_stale(model, entry)
    else:
        df = kept_answers.kept_answer(model, entry, text)
    if df is not None:
        return df, None
    before = kept_answers.generations(model)
    return read(), before


def _probe_and_record(query, cache, cache_key, sql, contradiction=None):
    """Record the compile; ``contradiction``: what the compile that ran said, None to ask the extension
    about the connection's last compile."""
    if contradiction is None:
        row = first_row(_extension_read(query.model, "SELECT sovra_last_compile_was_contradiction()"))
        contradiction = row is not None and row[0] is True
    if contradiction:
        query.is_contradiction = True
    return _plan_cache_entry(query, cache_key, sql)


def plan_key_memo(model, query):
    """The memo of the plan-cache key of ``query`` (a query or a set operation) on ``model``.

    Made anew when anything reachable from the query changed since the key was
    made; kept beside the query, never on it: a query's fields are its caller's.
    """
    memos = kept_of(model).plan_key_memos
    if memos is None:
        memos = kept_of(model).plan_key_memos = collections.OrderedDict()
    memo = memos.get(id(query))
    settings = _serializer_settings(model)
    if (memo is not None and memo.ref() is query and memo.settings == settings
            and hooks.snapshot_unchanged(query, memo.snapshot)):
        memos.move_to_end(id(query))
        return memo
    snapshot = hooks.identity_snapshot(query)
    return _keep_memo(model, memos, query, snapshot, _built_key(model, query, settings), settings,
                      catalog_generations_of(model).sync_epoch)


def _keep_memo(model, memos, query, snapshot, key, settings, epoch):
    """A new key memo of ``query`` (with the key's tree when the catalog stands at ``epoch``), kept in
    ``memos`` as the newest of at most ``_PLAN_KEY_MEMOS``."""
    memo = _KeyMemo(weakref.ref(query), snapshot, key)
    memo.settings = settings
    if model.state.in_step(epoch):
        tree = hooks.key_tree(memo.key)
        if tree is not None:
            memo.tree = (tree, epoch)
    memos[id(query)] = memo
    memos.move_to_end(id(query))
    while len(memos) > _PLAN_KEY_MEMOS:
        memos.popitem(last=False)
    return memo


def _built_key(model, query, settings):
    """The plan-cache key of ``query``: as an earlier build of the same query took it, when what the key is
    built from (``key_source``: the query's whole graph of parts by value, with the model's schema change
    count and the serializer's ``settings``) is what it was then; else taken anew and kept under it.

    A query built afresh for every call (``m.where(...).select(...).to_df()`` in a loop) so takes its key
    once. A key that spells the query's own alias (a name of the running counter, which every build
    takes anew) is not kept: it is the key of that build alone."""
    requirements = tuple(getattr(model, "requirements", None) or ())
    source = hooks.key_source(query, (model.state.schema_changes, settings))
    kept = kept_of(model)
    built = kept.plan_keys_built
    if source is not None and built is not None:
        found = built.get(source[0])
        if found is not None:
            built.move_to_end(source[0])
            return found[0]
    key = hooks.plan_cache_key(query, hooks.serialize_query.resolve())
    if source is None or not isinstance(key, str) or (source[2] is not None and source[2] in key):
        return key
    if built is None:
        built = kept.plan_keys_built = collections.OrderedDict()
    # The objects the value names by identity (the requirements the settings name too) stay alive with it.
    built[source[0]] = (key, source[1], requirements)
    while len(built) > _PLAN_KEY_MEMOS:
        built.popitem(last=False)
    return key


def _serializer_settings(model):
    """What of the model, beside the query, the tree text depends on: the optimizer switch and
    the requirements partition pruning reads, and the computed properties' definitions read in place of
    their properties (counted by ``state.definitions``)."""
    requirements = getattr(model, "requirements", None) or ()
    return (getattr(model, "use_query_optimizer", True), tuple(id(r) for r in requirements),
            model.state.definitions)


def _check_model_requirements(model):
    model.check_requirements()


def _pseudo_table_statement(serialized):
    """The statement that has the extension compile and run ``serialized``.

    The tree text becomes a quoted identifier, so every double quote in it
    is doubled: no text inside can end the identifier early.
    """
    return 'SELECT * FROM "' + _PSEUDO_TABLE_PREFIX + str(serialized).replace('"', '""') + '"'


class _KeyMemo:
    """A query's plan-cache key, valid while the query's identity snapshot stands.

    ``ran_plain``: the query ran the plain compiled road (no parameters, set-operation filter or
    rewrite) since the key was taken, and the snapshot was taken again after it; ``postprocess``
    whether its rows need the host-side ranking and cut; ``tree`` the tree text the key was taken
    from, when the key is that text. What the road's plan and its next stamped run rest on is kept on the
    key's plan-cache entry (``_plain_entry``, ``_Kept``).
    """

    __slots__ = ("ref", "snapshot", "key", "ran_plain", "postprocess", "columns", "settings", "tree")

    def __init__(self, ref, snapshot, key):
        self.ref = ref
        # Holds everything reachable from the query but the query itself.
        self.snapshot = snapshot
        self.key = key
        self.ran_plain = False
        self.postprocess = None
        self.columns = None
        self.settings = None
        # (tree text, catalog epoch) when the key is the query's own tree text, taken with the
        # catalog in step at that epoch.
        self.tree = None


def _plain_entry(query):
    """(the key memo of ``query``, its plan-cache entry) when the query is unchanged since its key was
    taken and the entry's plain mark says the key took the plain road at the catalog epoch as it
    stands; else (None, None).

    The plan a query takes follows from its shape and the catalog, which the key and the epoch fix, so
    the mark is the key's, whichever query of that key ran.
    """
    model = query.model
    memos = kept_of(model).plan_key_memos
    if not memos:
        return None, None
    memo = memos.get(id(query))
    cache = plan_cache_of(model)
    if memo is None or cache is None or memo.ref() is not query:
        return None, None
    epoch = catalog_generations_of(model).sync_epoch
    if not model.state.in_step(epoch) or memo.settings != _serializer_settings(model):
        return None, None
    entry = dict.get(cache, memo.key)
    if entry is None or entry.get("plain") != epoch:
        return None, None
    if not hooks.snapshot_unchanged(query, memo.snapshot):
        return None, None
    memos.move_to_end(id(query))
    # A use, as a look-up counts it.
    return memo, cache.get(memo.key)


def _mark_plain(query, memo, entry, findings_set):
    """Note on ``entry`` that the key of ``query`` took the plain road at the current catalog epoch.

    A run sets the compile's findings on the query (``is_contradiction`` and
    the like); when it set any, the snapshot is taken again with them.
    """
    if findings_set or not memo.ran_plain:
        memo.snapshot = hooks.identity_snapshot(query)
        memo.ran_plain = True
    entry["plain"] = catalog_generations_of(query.model).sync_epoch


def _named_frame(query, memo, df):
    """``df`` without its auxiliary columns and with its stable names, as ``to_df`` gives it.

    The names depend on the query and the statement's columns alone: the memo
    keeps the last statement's columns with what they became.
    """
    columns = tuple(df.columns)
    known = memo.columns
    if known is None or known[0] != columns:
        kept = _drop_auxiliary_columns(df)
        known = memo.columns = (columns, len(kept.columns) != len(columns), list(_stable_column_names(query, kept).columns))
    if known[1]:
        df = _drop_auxiliary_columns(df)
    if list(df.columns) != known[2]:
        df = df.copy(deep=False)
        df.columns = known[2]
    return df


class _Kept(typing.NamedTuple):
    """The compiled text a plan-cache entry runs and what its runs rest on: the entry's ``"kept"``, one
    record, replaced whole (never changed in place) when what it rests on changes.

    It holds at two levels, "text" (``_text_holds``) and "stamp" (``_stamp_holds``):

    - "text": ``text`` runs as it stands for ``thread`` while the table set stands at the first of
      ``generations`` (and the data at the second, when the compile rested on a key check: a join
      removed because every row had its match) and no catalog registration waits; the call's checks run
      first (``_run_kept_text``);
    - "stamp": a run that passed every check and read the text as it stands set ``stamp`` (``_Stamp``:
      the checks' stamp and the connection it ran on) and ``finish`` (``_Finish``); while nothing the
      stamp names moved, the next run reads the text at once, before the plan and the checks
      (``_run_stamped``), and finishes the frame as ``finish`` says. It serves every query of the key
      unchanged since its key was taken, the one the run was of or an equal one built afresh: the text
      and the frame's finishing follow from the query's parts by value, which the key is taken from, and
      the checks from the model alone.

    ``form``: the compiler's mark of a text that reads one graph call's whole answer (None for any
    other), handed to ``result_frame.frame_of_text`` for that text alone. A set operation's record
    (``generations`` None) is the entry's ``"compiled_sql"`` with a stamp: it holds at the stamp level
    alone, while that text is the entry's. The row count the frame is sized by stays the entry's
    ``"rows"``, which the statement road of the same key keeps too.
    """

    text: str
    generations: Any  # (table-set generation, data generation or None); None: a set operation's text
    thread: int  # the thread the text was compiled on, whose alone it is
    form: Any = None
    stamp: Any = None  # _Stamp, or None until a run sets it
    finish: Any = None  # _Finish, with the stamp


@dataclasses.dataclass(slots=True, eq=False)
class _Stamp:
    """What a stamped record's run was checked against (see ``_Kept``): the checks' stamp (the data and
    table-set generations, the catalog epochs, the requirements), the switches the text was compiled
    under, and the connection, plan cache and key it ran through."""

    proxy: Any  # the model's connection proxy the run went through
    connection: Any  # a weak reference to the thread's own connection, which the stamped run reads on
    statement_lock: Any  # the proxy's statement lock
    checks: Any  # the checks' stamp taken before the run
    optimizer: bool  # the optimizer switch the text was compiled under
    cache: Any  # the model's plan cache
    key: Any  # the plan-cache key under which the entry holding the record is kept


class _Finish(typing.NamedTuple):
    """How a stamped run finishes its frame (see ``_Kept``)."""

    postprocess: bool  # the rows are finished on the host
    finish: Any = None  # finish(query, df) on the host; None when only the steps below apply
    drop: bool = False  # whether the auxiliary columns go
    names: Any = None  # the stable column names; None when they are the statement's own
    cut: Any = None  # the row count of a top-k cut done on the host; None without one


def _text_holds(model, kept):
    """Whether the text of the record ``kept`` runs as it stands, the call's checks run (its "text" level,
    see ``_Kept``); else the query compiles. Its stamp is asked by ``_stamp_holds`` alone, before the
    checks."""
    generations = kept.generations
    if generations is None:
        return False
    table_set, data = generations
    if table_set != table_set_generation(model) or kept.thread != threading.get_ident():
        return False
    if data is not None and data != data_generation(model):
        return False
    return not registration_waits(model)


def _stamp_holds(model, query, memo, entry, kept, fast):
    """True while nothing the stamped run of ``kept`` (``entry``'s record, stamped) was checked against
    moved, ``query`` unchanged since ``memo``'s snapshot; asked under the statement and catalog locks.

    The stamp's parts are read one by one; the requirements' part (each requirement's filters) only
    when the model has requirements."""
    stamp = kept.stamp
    checks = stamp.checks
    generations = generations_of(model)
    if (generations.reached != checks.data_generation or generations.table_set != checks.table_set_generation
            or generations.catalog.sync_epoch != checks.sync_epoch):
        return False
    state = model.state
    if not state.in_step(checks.synced_epoch):
        return False
    if registration_waits(model) or state.restricted:
        return False
    # Rules to settle first, or switches the text was compiled under changed.
    if state.pending_rules or (state.rules_dirty and getattr(model, "datalog_rules", None)):
        return False
    if not getattr(model, "use_cpp_compiler", True) or getattr(model, "use_query_optimizer", True) != stamp.optimizer:
        return False
    if checks.requirements or model.requirements:
        if fast.check_stamp(model) != checks:
            return False
    elif len(model.constraints) != checks.constraints or len(model.concept_index) != checks.concepts:
        return False
    if not state.bypassing:
        passed = state.requirements_passed
        if passed is not checks and passed != checks:
            return False
    cache = plan_cache_of(model)
    if cache is not stamp.cache or dict.get(cache, stamp.key) is not entry or entry.get("kept") is not kept:
        return False
    if kept.generations is None:
        # A set operation's text: still the entry's, compiled at the data it rested on.
        if entry.get("compiled_sql") is not kept.text:
            return False
        data = entry.get("compiled_at_data")
        if data is not None and data != checks.data_generation:
            return False
    if getattr(cache, "budget_bytes", 0) > 0:
        # A use, as a look-up would count it, so the entry stays among the recent.
        try:
            cache.move_to_end(stamp.key)
        except KeyError:
            return False
    return fast.snapshot_unchanged(query, memo.snapshot)


def _drop_stamp(entry):
    """``entry``'s record without its stamp (a set operation's record, which holds by its stamp alone, goes)."""
    kept = entry.get("kept")
    if kept is not None and kept.stamp is not None:
        if kept.generations is None:
            entry.pop("kept", None)
        else:
            entry["kept"] = kept._replace(stamp=None, finish=None)


def _new_stamp(model, entry, before, key):
    """The ``_Stamp`` of a run whose checks rested on ``before``, kept under ``key``; None when the run
    cannot have one. ``entry``'s record loses the stamp it held either way."""
    _drop_stamp(entry)
    con = model.con
    thread_connection = getattr(con, "thread_connection", None)
    if thread_connection is None or before is None or hooks.check_stamp(model) != before:
        return None
    if not model.state.bypassing and model.state.requirements_passed != before:
        return None
    in_transaction = getattr(con, "in_open_transaction", None)
    if in_transaction is not None:
        # A stamped run reads in a transaction of its own, which cannot begin inside the caller's.
        with con.statement_lock():
            if in_transaction():
                return None
    return _Stamp(
        proxy=con,
        # Weak: a kept record keeps no thread's cursor open once the thread is gone.
        connection=weakref.ref(thread_connection()),
        statement_lock=con.statement_lock(),
        checks=before,
        optimizer=getattr(model, "use_query_optimizer", True),
        cache=plan_cache_of(model),
        key=key,
    )


def _stamp_record(query, memo, cache_key, entry, held, df, before):
    """Let the next run of ``query`` read the record ``held`` at once (``_run_stamped``) while nothing
    moved since ``before`` was taken."""
    stamp = _new_stamp(query.model, entry, before, cache_key)
    if stamp is None:
        return
    finish = cut = names = None
    drop = False
    if memo.postprocess:
        try:
            trivial, cut = finishing_cut(query, list(df.columns), _synthetic_key_source(query))
        except Exception:
            trivial, cut = False, None
        if not trivial:
            # Sorted, ranked or cut per group on the host: by ``_finish_frame``.
            finish, cut = _finish_query_frame, None
        else:
            names = list(_stable_column_names(query, df).columns)
            if names == list(df.columns):
                names = None
    else:
        kept = _drop_auxiliary_columns(df)
        drop = len(kept.columns) != len(df.columns)
        names = list(_stable_column_names(query, kept).columns)
        if names == list(kept.columns):
            names = None
    entry["kept"] = held._replace(stamp=stamp, finish=_Finish(memo.postprocess, finish, drop, names, cut))


def _finish_query_frame(query, df):
    return _stable_column_names(query, query._finish_frame(df))


def stamp_set_operation(union, sql, df, finish, before):
    """Let the next run of the set operation ``union`` (no parameters) read its compiled text ``sql`` at once.

    ``finish(union, df)`` finishes a frame on the host, or None when only the
    auxiliary columns go; ``before`` is the checks' stamp taken before the run.
    """
    model = union.model
    memo = (kept_of(model).plan_key_memos or {}).get(id(union))
    if memo is None or memo.ref() is not union:
        return
    key = memo.key
    entry = dict.get(plan_cache_of(model) or {}, key)
    if entry is None or entry.get("compiled_sql") is not sql:
        return
    stamp = _new_stamp(model, entry, before, key)
    if stamp is None:
        return
    drop = any(isinstance(c, str) and c.startswith("__") for c in df.columns)
    entry["kept"] = _Kept(sql, None, threading.get_ident(), None, stamp, _Finish(finish is not None, finish, drop))


def _stamped_record(query):
    """(the key memo, the plan-cache entry) of ``query`` when its key (its own memo, or an earlier build's of
    an equal query) names an entry whose record is stamped for this connection and thread, else None and
    the call takes the whole road. Whether the stamp holds is asked under the locks, by ``_run_stamped``."""
    model = query.model
    memos = plan_key_memos_of(model)
    if not memos:
        return None
    fast = _STAMPED_PARTS or _stamped_parts()
    memo = memos.get(id(query))
    # A query built afresh, of a key an earlier build took, or one that has not run since its key was
    # taken: what the run the stamp was set after set on its query is set on this one before its
    # first stamped run (``_took_findings``).
    built_afresh = memo is None or memo.ref() is not query
    if built_afresh:
        memo = _memo_of_earlier_build(model, query, memos, fast)
        if memo is None:
            return None
    cache = plan_cache_of(model)
    entry = None if cache is None else dict.get(cache, memo.key)
    kept = None if entry is None else entry.get("kept")
    if kept is None or kept.stamp is None:
        return None
    if (model.con is not kept.stamp.proxy or threading.get_ident() != kept.thread
            or kept.stamp.connection() is None):
        _drop_stamp(entry)
        return None
    return memo, entry


def _run_stamped(query, memo, entry):
    """The stamp step of ``query`` (``_Road.step``): (the answer from the stamped record of its plan-cache
    ``entry`` (``_stamped_record``), False), or (None, whether the stamped read ran and was refused) when
    the stamp no longer holds (the record then keeps its text without it) and the call takes the whole
    road: where the read ran, the road compiles rather than read the same text again."""
    model = query.model
    fast = _STAMPED_PARTS or _stamped_parts()
    kept = entry.get("kept")
    if kept is None or kept.stamp is None:
        return None, False
    stamp, finishing = kept.stamp, kept.finish
    connection = stamp.connection()
    if connection is None:
        _drop_stamp(entry)
        return None, False
    rows_known = kept.generations is not None
    with stamp.statement_lock:
        with fast.catalog_lock(model):
            if not _stamp_holds(model, query, memo, entry, kept, fast):
                _drop_stamp(entry)
                return None, False
            # (A memo taken for a query built afresh has not run plain.)
            if not memo.ran_plain and rows_known and not _took_findings(query, memo, entry, fast):
                return None, False
            # The text runs on the raw connection: its graph calls are told the data generation here,
            # as the proxy would, so they reuse the graph they read (nothing moved since the stamp).
            text = fast.stamp_graph_reads(kept.text, True)
            cache = plan_cache_of(model)
            if rows_known:
                rows = entry.get("rows")

                def run():
                    return fast.frame_of_text(connection, text, rows, entry, cache, kept.form)
            else:
                def run():
                    return connection.execute(text).df()

            def holds():
                return _stamp_holds(model, query, memo, entry, kept, fast)

            # The stamp is asked again only past a reading of the data version: the kept frame's (which
            # may move what the stamp rests on), and the read's own probe (``rerun_read`` asks it there).
            asks_again = rows_known and entry.get(kept_answers.KEPT_ANSWER) is not None

            def read():
                # In a transaction of its own, so that the data version can tell its number from
                # another connection's; its probe reads the data version the call put off reading
                # (see DataVersionRoad.rerun_read).
                if asks_again and not holds():
                    return None
                try:
                    ran, df = model.con.data_version_road.rerun_read(
                        connection, holds, run, not rows_known or _one_statement(entry))
                except Exception as exc:
                    import duckdb

                    if isinstance(exc, duckdb.CatalogException):
                        # A table the text names went away unseen: the whole road compiles anew.
                        return None
                    if entry.get("kept") is kept:
                        entry.pop("kept", None)
                    if finishing.postprocess or not rows_known:
                        raise
                    raise _retold(query, exc) from None
                return df if ran else None

            if rows_known:
                df, before = _read_text(model, entry, kept.text, read)
                # The data version, read for the kept frame, may have moved what the stamp rests on.
                if before is None and not holds():
                    df = None
            else:
                df, before = read(), None
            if df is None:
                _drop_stamp(entry)
                return None, True
            if before is not None:
                entry["rows"] = len(df)
                fast.keep_answer(model, entry, kept.text, df, before)
            if finishing.finish is not None:
                return finishing.finish(query, df), False
            if finishing.postprocess and len(df) == 0:
                return _finish_query_frame(query, df), False
    if finishing.drop:
        df = _drop_auxiliary_columns(df)
    cut = finishing.cut
    if cut is not None and len(df) > cut:
        df = df.iloc[:cut]
    if finishing.names is not None:
        df = df.copy(deep=False)
        df.columns = finishing.names
    return df, False


def _memo_of_earlier_build(model, query, memos, fast):
    """The key memo of ``query``, which has none, when an earlier build of an equal query took its key
    (``_built_key``), kept as ``plan_key_memo`` keeps it; else None, and the whole road takes the key.

    A query built afresh for every call so reads the text of its key's stamped record: the stamp rests
    on the key, the model and the thread alone, and what the run sets on the query its key's entry holds
    (``_took_findings``)."""
    built = kept_of(model).plan_keys_built
    if not built or _is_set_operation(query):
        return None
    settings = _serializer_settings(model)
    source = fast.key_source(query, (model.state.schema_changes, settings))
    found = None if source is None else built.get(source[0])
    if found is None:
        return None
    return _keep_memo(model, memos, query, fast.identity_snapshot(query), found[0], settings,
                      catalog_generations_of(model).sync_epoch)


def _took_findings(query, memo, entry, fast):
    """Set on ``query`` what its key's compile found (as a run of the kept text sets it), and take its
    snapshot again with them; False when the entry holds no compiled text."""
    if "sql" not in entry:
        return False
    if _set_findings(query, entry):
        memo.snapshot = fast.identity_snapshot(query)
    memo.ran_plain = True
    return True


def _set_findings(query, entry):
    """Set on ``query`` what its key's compile found, as ``entry`` keeps it; whether any was set."""
    own = query.__dict__
    findings_set = False
    for field in ("is_contradiction", "_graph_ctes", "is_unsolvable"):
        if field in entry and (field not in own or own[field] is not entry[field]):
            setattr(query, field, entry[field])
            findings_set = True
    return findings_set


_STAMPED_PARTS = None


def _stamped_parts():
    """What the stamped run reads from other modules, looked up once."""
    global _STAMPED_PARTS
    _STAMPED_PARTS = types.SimpleNamespace(
        catalog_lock=hooks.catalog_lock.resolve(),
        snapshot_unchanged=hooks.snapshot_unchanged.resolve(),
        identity_snapshot=hooks.identity_snapshot.resolve(),
        key_source=hooks.key_source.resolve(),
        check_stamp=hooks.check_stamp.resolve(),
        frame_of_text=frame_of_text,
        stamp_graph_reads=statement_text._stamp_graph_reads,
        keep_answer=kept_answers.keep_answer,
    )
    return _STAMPED_PARTS




def _frame_of(con, entry=None):
    """The rows of ``con``'s pending result; a plan-cache ``entry`` remembers how many came last time."""
    df = frame_of(con, None if entry is None else entry.get("rows"))
    if entry is not None:
        entry["rows"] = len(df)
    return df


class _EntryFrame:
    """The fetch of a compiled read whose plan-cache ``entry`` remembers how many rows it gave last time:
    ``_frame_of(result, entry)`` of the statement's result, or, where the read road runs the text
    itself (``of_text``), the same frame handed over while the statement runs when it is large
    (``result_frame.frame_of_text``; ``cache``: the plan cache ``entry`` is one of; ``form``: the
    compiler's mark of a text that reads one graph call's whole answer, see ``_keep_direct``)."""

    __slots__ = ("entry", "cache", "form")

    def __init__(self, entry, cache=None, form=None):
        self.entry = entry
        self.cache = cache
        self.form = form

    def __call__(self, con):
        return _frame_of(con, self.entry)

    def of_text(self, con, text):
        entry = self.entry
        df = frame_of_text(con, text, None if entry is None else entry.get("rows"), entry, self.cache, self.form)
        if entry is not None:
            entry["rows"] = len(df)
        return df


def _keep_direct(entry, direct, form):
    """Keep ``direct`` (as ``_compiled_text`` gives it) as the record ``entry`` runs (``_Kept``, not yet
    stamped), with the compiler's mark ``form`` of a text that reads one graph call's whole answer."""
    text, table_set, thread, data = direct
    entry["kept"] = _Kept(text, (table_set, data), thread, form)


def _compiled_text(model, sql):
    """((text, table-set generation, thread, data generation or None), contradiction, graph answer form) of
    the cached statement ``sql`` compiled to text, as ``_keep_direct`` keeps it. The first part is
    None when it cannot be told; the second is whether the compile proved the query contradictory, None
    when not known; the third the compiler's mark of a text that reads one graph call's whole answer
    (``PackageReads.compile_tree_noted``), None for any other or when not known."""
    if not sql.startswith('SELECT * FROM "' + _PSEUDO_TABLE_PREFIX) or not sql.endswith('"'):
        return None, None, None
    tree = sql[len('SELECT * FROM "' + _PSEUDO_TABLE_PREFIX):-1].replace('""', '"')
    generation = table_set_generation(model)
    data = data_generation(model)
    compile_noted = getattr(getattr(model.con, "package_reads", None), "compile_tree_noted", None)
    if compile_noted is not None:
        # One statement: the text, and what the compile rested on.
        try:
            noted = compile_noted(tree)
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None, None, None
        if noted is not None:
            text, contradiction, rested, form = noted
            return (note_compiled(text), generation, threading.get_ident(), data if rested else None), contradiction, form
    try:
        before = _asserted_key_compile_count(model)
        row = first_row(_extension_read(model, "SELECT sovra_compile_ast(?)", [tree]))
        after = _asserted_key_compile_count(model)
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, None, None
    if row is None or not isinstance(row[0], str) or before is None or after is None:
        return None, None, None
    return (note_compiled(row[0]), generation, threading.get_ident(), None if before == after else data), None, None


def _compile_first(model, sql):
    """(tried, text, contradiction, graph answer form): whether a first run may run the text ``sql``
    compiles to in its place, that text as ``_compiled_text`` gives it (None: run ``sql`` itself, and keep
    no text when tried), whether that compile proved the query contradictory (None when not known), and
    the compiler's mark of a text that reads one graph call's whole answer (None for any other).

    Only outside a transaction, where a statement that fails spoils nothing and
    ``sql`` can still run and report the error; only with no catalog registration
    waiting (``sql`` issues them before it compiles).
    """
    con = model.con
    in_transaction = getattr(con, "in_open_transaction", None)
    if in_transaction is None or getattr(con, "package_reads", None) is None:
        return False, None, None, None
    if registration_waits(model):
        return False, None, None, None
    try:
        with con.statement_lock():
            if in_transaction():
                return False, None, None, None
    except Exception:
        return False, None, None, None
    compiled, contradiction, form = _compiled_text(model, sql)
    return True, compiled, contradiction, form


def _register_over_changes_past(model):
    """Before a statement that has the extension compile a tree as it runs (``"sovra_query_<tree>"``): when
    the extension's count of the catalog's changes is past the one the package expects, someone registered
    into the catalog past the proxies (a raw cursor, another connection of the database), and the statement
    would compile against registrations not the model's. Every model of the database is then put out of
    step and this one registers its catalog again. Nothing is read while the count is not known (a
    registration of the package's since), or when it cannot be read (an aborted transaction: the statement
    itself reports that)."""
    catalog = catalog_generations_of(model)
    expected = catalog.changes_expected()
    if expected is None:
        return
    try:
        found = first_row(_extension_read(model, "SELECT sovra_catalog_changes()"))
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return
    if found is None or found[0] is None or int(found[0]) == expected:
        return
    hooks.invalidate_sync_epoch(catalog, cleared=True)
    hooks.sync_catalog(model)


def _extension_read(model, sql, params=None):
    """``sql`` (a read of the extension's own state) run on the model's connection, without the
    statement road's bookkeeping where the connection offers that."""
    run = getattr(getattr(model.con, "package_reads", None), "execute_extension_read", None)
    if run is None:
        return model.con.execute(sql) if params is None else model.con.execute(sql, params)
    return run(sql, params)


# ---------------------------------------------------------------------------
# Pivot helpers
# ---------------------------------------------------------------------------

def _aggregate_constructor(agg_func):
    """The aggregate constructor named ``agg_func``; refuses every other name."""
    name = agg_func if isinstance(agg_func, str) else None
    found = hooks.public_name(name) if name else None
    if found is None and name and not name.startswith("_"):
        found = getattr(aggregates, name, None)
    if found is None:
        raise ValueError("Unknown aggregate function " + str(agg_func))
    if not callable(found) or getattr(found, "__module__", None) != aggregates.__name__ or isinstance(found, type):
        raise ValueError(_not_an_aggregate_message(agg_func))
    return found


def _not_an_aggregate_message(agg_func):
    return (
        f"pivot(agg_func={agg_func!r}) must name an aggregate constructor such as 'sum', 'count', "
        "'avg', 'min', 'max' or 'product' -- each pivot column is that aggregate of the values "
        "restricted to one pivot value."
    )


def _require_aggregate(built, agg_func):
    if not isinstance(built, AggregateExpression) or not getattr(built, "func", None):
        raise ValueError(_not_an_aggregate_message(agg_func))


# ---------------------------------------------------------------------------
# Union-filter recombination helpers
# ---------------------------------------------------------------------------

def _primitive_count_or_sum(projections):
    """(func, over list, arg) of a single count/sum over primitive variables, else None."""
    if len(projections) != 1:
        return None
    projection = projections[0]
    if type(projection).__name__ != "AggregateExpression":
        return None
    func = str(getattr(projection, "func", "") or "").lower()
    if func not in ("count", "sum"):
        return None
    over = list(getattr(projection, "_over", None) or [])
    arg = projection.arg
    arguments = over + ([arg] if arg is not None else [])
    if not arguments or any(type(a).__name__ != "PrimitiveReference" for a in arguments):
        return None
    return func, over, arg


def _recombination_statement(func, over, arg, uq, aggregate):
    """The outer count/sum over the set operation of the flattened members."""
    if getattr(aggregate, "_per", None) or getattr(aggregate, "_filters", None):
        raise NotImplementedError(
            f"{func}(...).per(...)/.where(...) over a union()/intersect()/except_() filter can't be "
            "recombined across the set operation -- the per-branch grouping or filter would be "
            "silently dropped. Put the condition into each member query's where(...), and list "
            f"grouping columns as leading arguments instead: {func}(group_var, value_var)."
        )
    arguments = over + ([arg] if arg is not None else [])
    names = [a.var_name for a in arguments]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise ValueError(
            f"{func}(...) over a union()/intersect()/except_() filter names the column(s) "
            f"{duplicates!r} more than once -- every argument becomes its own output column, so "
            "each variable may appear only once."
        )
    # Each flattened column is named after its variable explicitly: a
    # variable bound by an equality compiles to the column it stands for,
    # which would otherwise lend the result column its own name.
    named = [AliasedExpression(a, a.var_name) for a in arguments]
    for member in uq.queries:
        member.projections = named
    flat_sql = uq.to_sql()
    if func == "count":
        return note_derived("SELECT count(*) AS count_val FROM (" + flat_sql + ") AS sub", flat_sql)
    value = quote_identifier(arg.var_name)
    if not over:
        return note_derived("SELECT sum(" + value + ") AS " + value + " FROM (" + flat_sql + ") AS sub", flat_sql)
    over_columns = ", ".join(quote_identifier(a.var_name) for a in over)
    return note_derived(
        "SELECT " + over_columns + ", sum(" + value + ") AS " + value + " FROM (" + flat_sql
        + ") AS sub GROUP BY " + over_columns, flat_sql)


# ---------------------------------------------------------------------------
# Grouping errors
# ---------------------------------------------------------------------------

def _window_form_hint(query, part="projections"):
    """The window form (e.g. "count_over") of the first windowable .per() aggregate of the query's
    ``part`` (its projections, or its filters), or None."""
    projections = getattr(query, part, None)
    if not projections:
        return None
    for projection in projections:
        found = _OrderedVarSetLike()
        _collect_aggregates(projection, found)
        for node in found:
            if not isinstance(node, AggregateExpression) or not getattr(node, "_per", None):
                continue
            func = str(getattr(node, "func", "") or "").lower()
            if func in _WINDOWABLE:
                return func + "_over"
    return None


class _OrderedVarSetLike(list):
    """A list that ignores repeats -- aggregate trees are walked more than once."""

    def add(self, item):
        for held in self:
            if held is item:
                return
        self.append(item)


def _collect_aggregates(node, found, depth=0):
    """The aggregates of ``node`` and of the aggregates in it, into ``found``, down to the depth the window
    hint reads."""
    aggregates_in(node, found, ("left", "right", "arg", "expr", "value", "_expr"), into_aggregates=True,
                  max_depth=_MAX_AGGREGATE_DEPTH - depth)


_SEVERAL_ROWS_PHRASE = "More than one row returned by a subquery"


def _without_internal_statement(exc):
    """``exc`` without the lines that quote the internal text a query is run under.

    The database quotes the statement it failed on; for a query that is the compiled tree's
    internal table name, which names nothing the user wrote. The statement the query runs is
    the one ``to_sql()`` shows.
    """
    message = str(exc)
    if "sovra_query_" not in message:
        return exc
    kept, skip_caret = [], False
    for line in message.splitlines():
        if "sovra_query_" in line:
            skip_caret = True
            continue
        if skip_caret and line.strip() == "^":
            skip_caret = False
            continue
        skip_caret = False
        kept.append(line)
    text = "\n".join(kept).rstrip() + "\n(The query's statement is the one query.to_sql() shows.)"
    try:
        return type(exc)(text)
    except Exception:
        return exc


def retold_statement_error(query, exc):
    """The error a failed statement of ``query`` raises, as the query road tells it (``exc`` when unchanged)."""
    return _retold(query, exc)


def _retold(query, exc):
    """The error a failed statement of ``query`` raises: the grouping hint when it applies, else in the user's terms."""
    told = correlated_set_total_told(query, exc, "select(...)")
    if told is not None:
        return told
    told = _augment_group_by_error(query, exc)
    if told is exc:
        told = _told_in_user_terms(query, exc)
    return told


# A set operation's column (u[0]) and the set operation itself (agg.count(u)), by their classes' names: the
# set operation's module builds on this one.
_SET_OPERATION_PARTS = ("UnionColumnReference", "UnionQuery")


def _set_totals_in(node, out, depth=0):
    """Collect into ``out`` the totals over a set operation's column (or rows) written in ``node``."""
    if depth > 64 or node is None:
        return
    if isinstance(node, AggregateExpression):
        if type(node.arg).__name__ in _SET_OPERATION_PARTS:
            out.append(node)
        return
    if isinstance(node, AliasedExpression):
        _set_totals_in(node.expr, out, depth + 1)
    elif isinstance(node, Expression):
        _set_totals_in(node.left, out, depth + 1)
        _set_totals_in(node.right, out, depth + 1)


def _member_variables(union, found):
    """The variables the queries of a set operation read (those of nested set operations too)."""
    for member in union.queries:
        if type(member).__name__ == "UnionQuery":
            _member_variables(member, found)
            continue
        for part in list(getattr(member, "projections", None) or ()) + list(getattr(member, "filters", None) or ()):
            extract_variables(part, found)
    return found


def correlated_set_total_told(query, exc, call):
    """The error of a GROUP BY binder failure of ``query`` when the query totals a set operation whose queries
    read a variable of its own: then the total is a value of each of its rows (its queries read that row), not
    one total, and it stands where the query groups its rows by other totals. None when that is not the case."""
    from kelvo_duckdb.concept_helpers import ConceptReference

    if _GROUP_BY_PHRASE not in str(exc):
        return None
    totals, compared = [], []
    for item in getattr(query, "projections", None) or ():
        _set_totals_in(item, totals)
    for condition in getattr(query, "filters", None) or ():
        _set_totals_in(condition, compared)
    # One the items select is a key of their groups; one a condition alone reads compares with the totals of
    # all the rows, where it is a value of each row.
    compared = [total for total in compared if not any(total is other for other in totals)]
    if compared:
        totals, call = compared, "where(...)"
    if not totals:
        return None
    outer = set()
    for part in list(query.projections) + list(getattr(query, "filters", None) or ()):
        extract_variables(part, outer)
    for total in totals:
        union = total.arg.union_query if type(total.arg).__name__ == "UnionColumnReference" else total.arg
        shared = [v for v in _member_variables(union, set()) if v in outer and isinstance(v, ConceptReference)]
        if not shared:
            continue
        return ValueError(_correlated_set_total_text(query, total, union, shared, call))
    return None


def _correlated_set_total_text(query, total, union, shared, call):
    """The message of ``correlated_set_total_told``: the total over ``union`` (whose queries read ``shared``,
    variables of ``query``) as written, and what to write instead."""
    from kelvo_duckdb.written_forms import as_written

    one = bool(union.__dict__.get("_one_query_written"))
    names = ", ".join(sorted(repr(v) for v in shared))
    shown = "agg." + str(total.func).lower() + "(" + set_total_argument_written(total.arg, raw=True) + ")"
    concept = str(shared[0].concept._concept_name)
    compared = call == "where(...)"
    text = (
        call + ": the total " + shown + " reads " + ("an embedded query that reads " if one else
                                                     "a set operation whose queries read ") + names
        + ", which this query reads too, so it is a value of each of this query's rows (" + ("it reads" if one else
                                                                                             "its queries read")
        + " that row), not one total, and this query " + ("compares it with totals of its rows" if compared else
                                                         "totals its rows beside it")
        + ". For one total over all the " + ("embedded query's" if one else "set operation's") + " rows, give "
        + ("it references of its own" if one else "its queries references of their own") + " (" + concept
        + ".ref() opened for them); for a value of each row, " + (
            "select it beside the totals it is compared with, which it then groups" if compared else
            "select it in a query of its own") + "."
    )
    parts = list(query.projections) + list(getattr(query, "filters", None) or ()) + set_operation_parts(union)
    return as_written(text, *parts)


def set_operation_parts(query):
    """The filters and projections of ``query`` (those of each member of a set operation)."""
    if type(query).__name__ == "UnionQuery":
        return [part for q in query.queries for part in set_operation_parts(q)]
    fields = query.__dict__
    return list(fields.get("filters") or ()) + list(fields.get("projections") or ())


def set_total_argument_written(arg, raw=False):
    """A set operation's column, or the set operation, as written: its call and queries, then the place
    (``raw``: its references by their aliases, for a message that shows them as written as a whole)."""
    if type(arg).__name__ == "UnionColumnReference":
        union = arg.union_query
        # An aggregate over one query reads its column through a set operation of that query alone.
        place = "" if union.__dict__.get("_one_query_written") else "[" + str(arg.idx) + "]"
        return union.written(raw) + place
    return arg.written(raw)


def _told_in_user_terms(query, exc):
    """A DuckDB error of the compiled statement without the syntax-tree text, naming the query; else ``exc``."""
    import duckdb

    if not isinstance(exc, duckdb.Error):
        return exc
    return hooks.in_user_terms(exc, query)


def _augment_group_by_error(query, exc):
    """``exc`` reworded with the window form that fixes a GROUP BY binder error, else ``exc`` itself."""
    original, exc = exc, _without_internal_statement(exc)
    message = str(exc)
    if _SEVERAL_ROWS_PHRASE in message:
        try:
            return type(exc)(
                "a query compared as one value (as in p.x > m.where(...).select(...)) gave several rows; "
                "select one aggregate of its rows (agg.max(...), agg.avg(...), agg.count(...)) or narrow its "
                "filters to one row. (" + message.splitlines()[0] + ")"
            )
        except Exception:
            return exc
    if _GROUP_BY_PHRASE not in message:
        return original
    over = _window_form_hint(query)
    advice = ("A plain aggregate with .per(...) groups the result, so ungrouped columns selected beside it "
              "have nowhere to go. To keep every row AND show its group's value, use the window form instead:")
    if over is None:
        over = _window_form_hint(query, "filters")
        advice = ("A plain aggregate with .per(...) compared in where() groups the result, so the columns "
                  "selected beside it have nowhere to go. To keep every row whose group meets the condition, "
                  "compare the window form instead:")
    if over is None:
        return original
    text = (
        message
        + "\n\n"
        + "Both of those suggestions come from SQL, and neither is what this query means. "
        + advice
        + "\n    "
        + over
        + "(...).per(...)   instead of   "
        + over[:-5]
        + "(...).per(...)"
    )
    try:
        return type(exc)(text)
    except Exception:
        return exc
