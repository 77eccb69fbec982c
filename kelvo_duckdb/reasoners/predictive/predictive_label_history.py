"""Leakage-safe label-history features for the tabular estimators.

Per root row: how many other labelled rows of the same key had their label
resolved (cutoff plus a resolution horizon) by this row's cutoff, and the
mean of those labels. The features are SQL pieces (join clauses and select
items) that the caller splices into its own statement.
"""

from dataclasses import dataclass

import duckdb

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.reasoners.predictive.predictive_flatten import _DATETIME_TYPES, _asof_rollup_join_sql
from kelvo_duckdb.statement_results import first_row

_SUPPORTED_AGGS = frozenset({"count", "mean"})


@dataclass
class LabelHistoryConfig:
    """Settings of the label-history features.

    key_col: property of the root concept whose rows share a history.
    resolution_horizon: how long after a row's cutoff its label is known, as
        a DuckDB interval text such as "7 days"; zero is allowed, negative not.
    aggs: which of "count" and "mean" to emit.
    """

    key_col: str
    resolution_horizon: str
    aggs: tuple = ("count", "mean")

    def __post_init__(self):
        horizon = self.resolution_horizon
        if not horizon:
            raise ValueError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
        try:
            con = duckdb.connect(":memory:")
            try:
                value = first_row(con.execute(
                    "SELECT INTERVAL " + sql_string_literal(horizon) + " >= INTERVAL '0 seconds';"
                ))[0]
            finally:
                con.close()
        except Exception as exc:
            raise ValueError(
                "LabelHistoryConfig.resolution_horizon " + repr(horizon)
                + " could not be parsed as a duration (e.g. '30 days')."
            ) from exc
        if value is not True:
            raise ValueError(
                "LabelHistoryConfig.resolution_horizon " + repr(horizon) + " must not be NEGATIVE. A negative "
                "horizon moves the cutoff forward, so the history window would include labels from the row's own "
                "future -- the leak this parameter exists to avoid."
            )
        unsupported = set(self.aggs) - _SUPPORTED_AGGS
        if unsupported:
            raise ValueError(
                "LabelHistoryConfig.aggs supports only " + repr(sorted(_SUPPORTED_AGGS)) + ", got "
                + repr(sorted(unsupported)) + "."
            )


def _resolve_label_history_columns(root_concept, config, target_col, cutoff_col):
    concept = root_concept._concept_name
    props = root_concept.properties
    key = props.get(config.key_col)
    if key is None:
        raise ValueError("label_history: " + repr(config.key_col) + " is not a property on " + concept + ".")
    cutoff = props.get(cutoff_col)
    if cutoff is None or getattr(cutoff, "target_type", None) not in _DATETIME_TYPES:
        raise ValueError(
            "label_history: cutoff_col " + repr(cutoff_col) + " is not a Date/DateTime property on " + concept + "."
        )
    target = props.get(target_col)
    if target is None:
        raise ValueError(
            "label_history: target property " + repr(target_col) + " must be a real, already-materialized column "
            "on " + concept + " -- history features aggregate OTHER rows' own historical values of it, which only "
            "makes sense if it's actually stored there."
        )
    return key.column_name, target.column_name, cutoff.column_name


def _resolved_time_sql(q_cutoff, horizon):
    return "(" + q_cutoff + " + INTERVAL " + sql_string_literal(horizon) + ")"


def _label_history_cumulative_sql(root_concept, key_col, target_col, cutoff_col, horizon):
    q_key = quote_identifier(key_col)
    q_target = quote_identifier(target_col)
    resolved = _resolved_time_sql(quote_identifier(cutoff_col), horizon)
    window = "(PARTITION BY " + q_key + " ORDER BY " + resolved + ")"
    return (
        "SELECT " + q_key + " AS " + quote_identifier("join_key") + ", " + resolved + " AS "
        + quote_identifier("__cutoff_time") + ", COUNT(*) OVER " + window + " AS "
        + quote_identifier("__running_count") + ", SUM(" + q_target + ") OVER " + window + " AS "
        + quote_identifier("__running_sum") + " FROM " + quote_identifier(root_concept.table_name) + " WHERE "
        + q_target + " IS NOT NULL"
    )


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias, prefix):
    """(join clauses, select fragments) of the label-history features."""
    key_col, target, cutoff = _resolve_label_history_columns(root_concept, config, target_col, cutoff_col)
    q_pk = quote_identifier(get_pk_column(root_concept))
    q_flat = quote_identifier(flat_alias)
    q_root = quote_identifier(prefix + "_root")
    q_hist = quote_identifier(prefix + "_hist")
    q_table = quote_identifier(root_concept.table_name)
    q_key, q_cutoff, q_target = quote_identifier(key_col), quote_identifier(cutoff), quote_identifier(target)
    cum_sql = _label_history_cumulative_sql(root_concept, key_col, target, cutoff, config.resolution_horizon)
    rejoin = "LEFT JOIN " + q_table + " AS " + q_root + " ON " + q_flat + "." + q_pk + " = " + q_root + "." + q_pk
    # A NULL cutoff must match no history row: minus infinity is at or after
    # no real instant (an ASOF join could otherwise pair NULL with a key's last row).
    root_time = "COALESCE(" + q_root + "." + q_cutoff + ", '-infinity'::TIMESTAMP)"
    lookup = _asof_rollup_join_sql(q_root, q_key, root_time, cum_sql, q_hist)
    own = (
        "(" + q_root + "." + q_key + " IS NOT NULL AND " + q_root + "." + q_target + " IS NOT NULL AND "
        + _resolved_time_sql(q_root + "." + q_cutoff, config.resolution_horizon) + " <= " + q_root + "." + q_cutoff
        + ")"
    )
    count = "(COALESCE(" + q_hist + '."__running_count", 0) - CASE WHEN ' + own + " THEN 1 ELSE 0 END)"
    total = (
        "(COALESCE(" + q_hist + '."__running_sum", 0) - CASE WHEN ' + own + " THEN " + q_root + "." + q_target
        + " ELSE 0 END)"
    )
    columns = []
    if "count" in config.aggs:
        columns.append(count + " AS " + quote_identifier(prefix + "_count"))
    if "mean" in config.aggs:
        columns.append(
            "CASE WHEN " + count + " > 0 THEN " + total + " / " + count + " ELSE NULL END AS "
            + quote_identifier(prefix + "_mean")
        )
    return [rejoin, lookup], columns
