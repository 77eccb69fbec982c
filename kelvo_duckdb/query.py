"""The Query object that where() and select() build, and its road to rows.

A ``Query`` holds the caller's own expression objects by reference. Every
rewrite that turns it into SQL runs on a private clone. ``to_df`` runs under
the connection's statement lock and then the database's resync lock, so the
catalog sync, the compile-and-run statement, the probes and the fetch form
one uninterrupted sequence on the connection.
"""


from __future__ import annotations

import datetime
import decimal
import sys
import threading
from typing import TYPE_CHECKING, Any
from kelvo_duckdb.expression import BaseExpression, NegatedExpression  # noqa: F401
from kelvo_duckdb.model_state import kept_of, plan_cache_of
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
from kelvo_duckdb.compiler.utils import get_projection_columns
from kelvo_duckdb.expression import AliasedExpression, Expression, ValueOperators
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import CallableString
import kelvo_duckdb.proxy as proxy
from kelvo_duckdb.derived_reads import RuleEvaluationError, query_reads_derived
from kelvo_duckdb.settle_state import reading_underived
import kelvo_duckdb.std.aggregates as aggregates
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.interrupts import call_guard
from kelvo_duckdb.dsl_validation import (
    check_operands,
    reject_items_of_several_columns,
    reject_multiple_top_filters,
    reject_none,
    reject_python_bool,
    reject_sort_key_or_distinct,
)
from kelvo_duckdb.query_define import run_raw_define
from kelvo_duckdb.model_binding import get_active_model, refuse_other_model, set_active_model  # noqa: F401
from kelvo_duckdb.query_postprocess import _synthetic_key_source, post_process_frame
# Kept here under their old home: the tests and a few modules read them from this module.
from kelvo_duckdb.query_columns import _generated_alias_pattern  # noqa: F401
from kelvo_duckdb.query_errors import (  # noqa: F401
    _OrderedVarSetLike,
    _augment_group_by_error,
    _collect_aggregates,
    _window_form_hint,
    correlated_set_total_told,
    retold_statement_error,
    set_operation_parts,
)
from kelvo_duckdb.query_records import plan_key_memo
from kelvo_duckdb.query_road import (  # noqa: F401
    _SPLIT_MODULES,
    _build_union_filter_recombination,
    _check_model_requirements,
    _connection_lock,
    _parameter_in,
    _pseudo_table_statement,
    _road,
    _split,
)


if TYPE_CHECKING:
    import pandas


# Guards the read-increment-write of a model's counters, so aliases and
# generated names stay unique when one model builds queries on several threads.
_ref_counter_lock = threading.Lock()


def __getattr__(name):
    # Names other modules read from here without forcing their modules to
    # load with this one (both import this module in turn).
    if name in ("UnionQuery", "UnionColumnReference"):
        # offered here under their old home; the union module answers the query-class hook
        return getattr(sys.modules[hooks.union_query_class.resolve().__module__], name)
    if name in _SPLIT_MODULES:
        return _split(name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _projection_columns(query):
    return get_projection_columns(query)


def _next_requirement_number(model):
    """The next number of the model's counter for generated requirement names."""
    with _ref_counter_lock:
        return model.state.next_number("requirement names")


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

