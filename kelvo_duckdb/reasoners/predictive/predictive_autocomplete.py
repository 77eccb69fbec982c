"""Filling the NULL cells of one column of a plain table (`TabICLAutocomplete`).

The rows whose target is set are the tabular model's context; the table's
other columns (or a chosen list) are the features. One working view
``sovra_tabicl_autocomplete_<n>_working`` carries the id, the target, the
features and the row number ``__tabicl_rowid``; one ``tabfm_classify`` or
``tabfm_regress`` call predicts every row; the predictions for the NULL cells
are returned and, unless asked not to, written back with one set-based UPDATE
joined against a registered frame. No flattening and no concept registration
take place.
"""

import numbers

import pandas as pd

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.reasoners.predictive.predictive_estimator import estimator_repr
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL, _taken_object_names, _tabicl_rowid_select
from kelvo_duckdb.statement_results import first_row

_NAME_PREFIX = "tabicl_autocomplete_"
_ROWID = "__tabicl_rowid"


def _next_autocomplete_name(model):
    """The next free ``tabicl_autocomplete_<n>``, numbered by the model's tabular-estimator counter.

    A number whose working view exists already (an earlier session of the same
    database file) is skipped.
    """
    taken = _taken_object_names(model)
    number = model.state.last_number("tabular estimators")
    while True:
        number += 1
        name = _NAME_PREFIX + str(number)
        if ("sovra_" + name + "_working").lower() not in taken:
            break
    model.state.number_drawn("tabular estimators", number)
    return name


def _empty_result_df(columns):
    return pd.DataFrame({name: [] for name in columns})


def _check_context_rows(context_rows, caller):
    if context_rows is None:
        return
    if isinstance(context_rows, bool) or not isinstance(context_rows, numbers.Integral) or context_rows < 1:
        raise ValueError(
            caller + ": context_rows must be None or a whole number of at least 1, got " + repr(context_rows)
            + " -- pass e.g. context_rows=1000 to cap the training rows, or leave it out to use them all."
        )


class TabICLAutocomplete:
    """Predict and fill the NULL cells of ``target_col`` in ``table`` from the table's labelled rows.

    ``table`` is a table name or anything with a ``table_name`` (a concept);
    ``id_col`` identifies rows, and predictions are matched back by its value.
    """


    __repr__ = estimator_repr

    def __init__(self, model, table, target_col, id_col, feature_cols=None, task_type="classification", seed=42,
                 tabfm_model="tabicl-v2"):
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = None if feature_cols is None else list(feature_cols)
        self._name = _next_autocomplete_name(model)
        self._tabicl = TabICL(model, task_type=task_type, seed=seed, tabfm_model=tabfm_model)

    def _working_view(self):
        return "sovra_" + self._name + "_working"

    def _value_col(self):
        return "predicted_label" if self._tabicl.task_type == "classification" else "predicted_value"

    def _result_columns(self):
        if self._tabicl.task_type == "classification":
            return [self.id_col, "predicted_label", "confidence"]
        return [self.id_col, "predicted_value"]

    def _resolve_feature_cols(self):
        excluded = {self.id_col, self.target_col}
        if self._explicit_feature_cols is not None:
            overlap = excluded & set(self._explicit_feature_cols)
            if overlap:
                raise ValueError(
                    "TabICLAutocomplete: feature_cols cannot include id_col/target_col ("
                    + "[" + ", ".join(repr(name) for name in sorted(overlap)) + "])."
                )
            return self._explicit_feature_cols
        rows = self.model.con.execute("DESCRIBE " + quote_identifier(self.table_name) + ";").fetchall()
        return [row[0] for row in rows if row[0] not in excluded]

    def _check_ids_present(self):
        """Predictions find their rows by id: a row without one could never receive its prediction."""
        q_id = quote_identifier(self.id_col)
        missing = first_row(self.model.con.execute(
            "SELECT COUNT(*) FROM " + quote_identifier(self.table_name) + " WHERE " + q_id + " IS NULL;"
        ))[0]
        if missing:
            raise ValueError(
                "TabICLAutocomplete: id_col " + repr(self.id_col) + " is NULL in " + str(missing) + " row(s) of "
                + repr(self.table_name) + ", so their predictions could not be matched to them -- give every "
                "row an id, or pass an id_col without NULLs."
            )

    def _check_unique_ids(self):
        q_id = quote_identifier(self.id_col)
        duplicated = first_row(self.model.con.execute(
            "SELECT COUNT(*) FROM (SELECT " + q_id + " FROM " + quote_identifier(self.table_name)
            + " WHERE " + q_id + " IS NOT NULL GROUP BY " + q_id + " HAVING COUNT(*) > 1);"
        ))[0]
        if duplicated:
            raise ValueError(
                "TabICLAutocomplete: id_col " + repr(self.id_col) + " is not unique in " + repr(self.table_name)
                + " (" + str(duplicated) + " value(s) occur more than once), so predictions cannot be written "
                "back to single rows -- pass a unique id_col, or autocomplete(write_back=False) to only read them."
            )

    def autocomplete(self, context_rows=None, write_back=True):
        """The predictions for the NULL cells of the target; written into them unless ``write_back`` is false."""
        _check_context_rows(context_rows, "TabICLAutocomplete.autocomplete")
        self._tabicl._ensure_extension_loaded()
        feature_cols = self._resolve_feature_cols()
        con = self.model.con
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        view = self._working_view()
        select_cols = ", ".join(quote_identifier(name) for name in [self.id_col, self.target_col] + feature_cols)
        con.execute(
            "CREATE OR REPLACE VIEW " + quote_identifier(view) + " AS\n"
            "SELECT " + select_cols + ", " + _tabicl_rowid_select(q_id) + "\n"
            "FROM " + q_table + ";"
        )
        n_null = first_row(con.execute("SELECT COUNT(*) FROM " + q_table + " WHERE " + q_target + " IS NULL;"))[0]
        if not n_null:
            return _empty_result_df(self._result_columns())
        self._check_ids_present()
        if write_back:
            self._check_unique_ids()

        # The model predicts the rows of the ids that have a NULL target; the
        # keys are compared in the database, so every key type (dates,
        # timestamps, structs, ...) matches itself.
        test_view = view + "_test"
        con.execute(
            "CREATE OR REPLACE VIEW " + quote_identifier(test_view) + " AS SELECT * EXCLUDE (" + q_target
            + ") FROM " + quote_identifier(view) + " WHERE " + q_id + " IN (SELECT " + q_id + " FROM " + q_table
            + " WHERE " + q_target + " IS NULL);"
        )
        result_df = self._tabicl._run_tabfm(view, self.id_col, self.target_col, feature_cols,
                                            context_rows=context_rows, test_view_name=test_view, keep_rowid=True)
        out_df = result_df[[self.id_col]].copy()
        if self._tabicl.task_type == "classification":
            out_df["predicted_label"] = result_df["yhat"].astype(str)
            out_df["confidence"] = result_df["yhat_score"].astype(float)
        else:
            out_df["predicted_value"] = result_df["yhat"].astype(float)
        if write_back and len(out_df):
            out_df[_ROWID] = result_df[_ROWID].values
            self._write_back(out_df)
            out_df = out_df.drop(columns=[_ROWID])
        return out_df

    def _write_back(self, out_df):
        """One UPDATE; each prediction finds its row through the working view's row number and its stored key."""
        value_col = self._value_col()
        tmp_name = "sovra_" + self._name + "_writeback"
        q_tmp = quote_identifier(tmp_name)
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        q_rowid = quote_identifier(_ROWID)
        q_value = quote_identifier(value_col)
        con = self.model.con
        con.register(tmp_name, out_df[[_ROWID, value_col]])
        try:
            con.execute(
                "UPDATE " + q_table + "\n"
                "SET " + q_target + " = w." + q_value + "\n"
                "FROM (SELECT v." + q_id + " AS __sovra_key, r." + q_value + " FROM " + q_tmp + " AS r JOIN "
                + quote_identifier(self._working_view()) + " AS v ON v." + q_rowid + " = r." + q_rowid + ") AS w\n"
                "WHERE " + q_table + "." + q_id + " = w.__sovra_key AND " + q_table + "." + q_target + " IS NULL;"
            )
        finally:
            con.unregister(tmp_name)
