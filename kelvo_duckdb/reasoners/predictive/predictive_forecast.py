"""Recursive multi-step forecasting of time series as tabular regression (`TabICLForecaster`).

The source rows are copied into a working table
``sovra_tabicl_forecast_<n>_working(item_id, time_col, target_col, <covariates>)``.
Every row becomes a training row whose features are lagged targets, lagged
covariates, trailing means of the target and calendar parts of its time; each
series' next time step becomes a row to predict with the same features, built
by filtered aggregates over one ranking of the series. One ``tabfm_regress``
call per step predicts all series; the predictions are appended to the working
table and the next step reads them as history.

Lags and windows count rows of a series, not periods of ``freq``. Rows with the
same (series, time) pair have no defined order, so their lags are undefined.
"""

import numbers

import pandas as pd

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.reasoners.predictive.predictive_estimator import estimator_repr
from kelvo_duckdb.reasoners.predictive.predictive_autocomplete import _check_context_rows
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL, _taken_object_names, _tabicl_rowid_select

_FREQ_INTERVALS = {"H": "1 hour", "D": "1 day", "W": "1 week", "M": "1 month", "Q": "3 month", "Y": "1 year"}
_SINGLE_SERIES_ITEM_ID = "__single_series__"
_RESERVED_COLUMN_NAMES = frozenset({"item_id", "time_col", "target_col", "__tabicl_rowid"})
_NAME_PREFIX = "tabicl_forecast_"


def _next_forecast_name(model):
    """The next free ``tabicl_forecast_<n>``, numbered by the model's tabular-estimator counter."""
    taken = _taken_object_names(model)
    number = model.state.last_number("tabular estimators")
    while True:
        number += 1
        name = _NAME_PREFIX + str(number)
        if ("sovra_" + name + "_working").lower() not in taken:
            break
    model.state.number_drawn("tabular estimators", number)
    return name


def _positive_ints(values, default, argument):
    if not values:
        return list(default)
    values = list(values)
    for value in values:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
            raise ValueError(
                "TabICLForecaster: " + argument + " must hold whole numbers of at least 1, got " + repr(value)
                + " in " + repr(values) + " -- pass e.g. " + argument + "=" + repr(list(default)) + "."
            )
    return [int(value) for value in values]


def _names_list(names):
    return "[" + ", ".join(repr(name) for name in sorted(names)) + "]"


class TabICLForecaster:
    """Forecast ``target_col`` of ``table`` per series, ``prediction_length`` steps of ``freq`` ahead."""


    __repr__ = estimator_repr

    def __init__(self, model, table, target_col, time_col, item_id_col=None, covariate_cols=None, freq="D",
                 lags=None, rolling_windows=None, seed=42, tabfm_model="tabicl-v2"):
        if freq not in _FREQ_INTERVALS:
            raise ValueError("freq must be one of " + _names_list(_FREQ_INTERVALS) + ", got " + repr(freq))
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = list(covariate_cols) if covariate_cols else []
        reserved = _RESERVED_COLUMN_NAMES & set(self.covariate_cols)
        if reserved:
            raise ValueError(
                "TabICLForecaster: covariate_cols cannot use reserved names " + _names_list(reserved) + "."
            )
        self.freq = freq
        self.lags = _positive_ints(lags, (1, 2, 3, 7), "lags")
        self.rolling_windows = _positive_ints(rolling_windows, (7, 28), "rolling_windows")
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = _next_forecast_name(model)
        self._tabicl = TabICL(model, task_type="regression", seed=seed, tabfm_model=tabfm_model)

    # ------------------------------------------------------------------
    # The working table and the feature SQL

    def _working_table(self):
        return "sovra_" + self._name + "_working"

    def _init_working_table(self):
        q_work = quote_identifier(self._working_table())
        item = quote_identifier(self.item_id_col) if self.item_id_col else "'" + _SINGLE_SERIES_ITEM_ID + "'"
        covariates = "".join(", " + quote_identifier(c) + " AS " + quote_identifier(c) for c in self.covariate_cols)
        self.model.con.execute(
            "\n            CREATE OR REPLACE TABLE " + q_work + " AS"
            "\n            SELECT " + item + " AS item_id,"
            "\n                   " + quote_identifier(self.time_col) + " AS time_col,"
            "\n                   " + quote_identifier(self.target_col) + " AS target_col" + covariates +
            "\n            FROM " + quote_identifier(self.table_name) + ";"
            "\n            "
        )

    def _feature_columns(self):
        cols = ["item_id", "time_col_year", "time_col_month", "time_col_dow"]
        for lag in self.lags:
            cols.append("target_lag_" + str(lag))
            cols.extend(cov + "_lag_" + str(lag) for cov in self.covariate_cols)
        cols.extend("target_rollmean_" + str(win) for win in self.rolling_windows)
        return cols

    def _historical_features_sql(self):
        items = [
            "item_id",
            "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id",
            "target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        for lag in self.lags:
            items.append("LAG(target_col, " + str(lag) + ") OVER w AS " + quote_identifier("target_lag_" + str(lag)))
            for cov in self.covariate_cols:
                items.append("LAG(" + quote_identifier(cov) + ", " + str(lag) + ") OVER w AS "
                             + quote_identifier(cov + "_lag_" + str(lag)))
        for win in self.rolling_windows:
            items.append("AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN " + str(win)
                         + " PRECEDING AND 1 PRECEDING) AS " + quote_identifier("target_rollmean_" + str(win)))
        return ("SELECT " + ",\n       ".join(items) + "\nFROM " + quote_identifier(self._working_table())
                + "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)")

    def _step_features_sql(self):
        interval = _FREQ_INTERVALS[self.freq]
        agg = ["item_id", "MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '" + interval + "' AS time_col"]
        for lag in self.lags:
            agg.append("MAX(target_col) FILTER (WHERE rn = " + str(lag) + ") AS "
                       + quote_identifier("target_lag_" + str(lag)))
            for cov in self.covariate_cols:
                agg.append("MAX(" + quote_identifier(cov) + ") FILTER (WHERE rn = " + str(lag) + ") AS "
                           + quote_identifier(cov + "_lag_" + str(lag)))
        for win in self.rolling_windows:
            agg.append("AVG(target_col) FILTER (WHERE rn <= " + str(win) + ") AS "
                       + quote_identifier("target_rollmean_" + str(win)))
        calendar = {"item_id", "time_col_year", "time_col_month", "time_col_dow"}
        outer = [
            "item_id",
            "time_col",
            "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id",
            "CAST(NULL AS DOUBLE) AS target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ] + [quote_identifier(name) for name in self._feature_columns() if name not in calendar]
        return (
            "WITH ranked AS (\n"
            "    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn FROM "
            + quote_identifier(self._working_table()) + "\n"
            "),\n"
            "agg AS (\n"
            "    SELECT " + ",\n           ".join(agg) + "\n"
            "    FROM ranked\n"
            "    GROUP BY item_id\n"
            ")\n"
            "SELECT " + ",\n       ".join(outer) + "\n"
            "FROM agg"
        )

    # ------------------------------------------------------------------
    # The forecast

    def _predict_one_step(self, context_rows):
        con = self.model.con
        step_view = "sovra_" + self._name + "_step"
        combined = ("(" + self._historical_features_sql() + ")\nUNION ALL BY NAME\n("
                    + self._step_features_sql() + ")")
        con.execute(
            "\n            CREATE OR REPLACE VIEW " + quote_identifier(step_view) + " AS"
            "\n            SELECT *, " + _tabicl_rowid_select("row_id") +
            "\n            FROM (" + combined + ");"
            "\n            "
        )
        result = self._tabicl._run_tabfm(step_view, "row_id", "target_col", self._feature_columns(),
                                         context_rows=context_rows)
        steps = con.execute(
            "SELECT item_id, time_col, item_id || '_' || CAST(time_col AS VARCHAR) AS row_id FROM ("
            + self._step_features_sql() + ");"
        ).df()
        joined = steps.merge(result[["row_id", "yhat"]], on="row_id", how="inner", sort=False)
        out = joined[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})
        return out.reset_index(drop=True)

    def forecast(self, prediction_length, context_rows=None):
        """``prediction_length`` steps per series: ``[item_id, time_col, predicted_value, step]``."""
        if isinstance(prediction_length, bool) or not isinstance(prediction_length, numbers.Integral):
            raise ValueError(
                "TabICLForecaster.forecast: prediction_length must be a whole number of steps of at least 1, got "
                + repr(prediction_length) + " -- pass e.g. forecast(7) for seven steps ahead."
            )
        if prediction_length < 1:
            raise ValueError("prediction_length must be >= 1, got " + str(prediction_length))
        _check_context_rows(context_rows, "TabICLForecaster.forecast")
        self._tabicl._ensure_extension_loaded()
        self._init_working_table()
        con = self.model.con
        q_work = quote_identifier(self._working_table())
        insert_name = "sovra_" + self._name + "_step_insert"
        columns = ["item_id", "time_col", "target_col"] + self.covariate_cols
        column_list = ", ".join(quote_identifier(c) for c in columns)
        frames = []
        for step in range(1, prediction_length + 1):
            frame = self._predict_one_step(context_rows)
            frame["step"] = step
            frames.append(frame)
            insert = frame[["item_id", "time_col", "target_col"]].copy()
            for cov in self.covariate_cols:
                insert[cov] = None
            con.register(insert_name, insert)
            try:
                con.execute("INSERT INTO " + q_work + " (" + column_list + ") SELECT " + column_list + " FROM "
                            + quote_identifier(insert_name) + ";")
            finally:
                con.unregister(insert_name)
        result = pd.concat(frames, ignore_index=True)
        return result.rename(columns={"target_col": "predicted_value"})
