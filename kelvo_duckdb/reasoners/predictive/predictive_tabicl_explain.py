"""Explanations of the tabular estimator's predictions, stored as concepts of the model (`TabICLExplainer`).

``explain_features`` measures how much each feature column moves the
prediction of each explained row: by perturbation (the column replaced by a
neutral value taken from the labelled rows, one ``anofox_tabfm`` call per
feature over all explained rows at once) or by Shapley values (the outside
``tabicl`` package, fitted on the labelled rows in memory).
``explain_context`` measures how much each labelled row of a capped context
moves the predictions, by leaving it out.

Every call draws a name of its own, ``tabiclexplain_<n>_<k>``: ``<n>`` is the
explainer's number, drawn from the model's tabular-estimator counter, and
``<k>`` the explainer's call count. The call's views and tables and its
companion concept (``TabICLExplainFeature_<name>`` with ``feature``,
``importance`` and ``row``; ``TabICLExplainContext_<name>`` with ``weight``,
``query_row`` and ``context_row``) are named after it and stay in the
database, so an earlier result keeps its data. A companion's ``id`` is a
surrogate row number; the explained and context keys sit in text columns and
in foreign-key columns of their own, typed like the root concept's key.

Keys meet as DuckDB's text of the key (``CAST(... AS VARCHAR)``) on both
sides, so float, decimal and timestamp keys match and are left out exactly.
"""

import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd

from kelvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.reasoners.predictive.predictive_data import get_df
from kelvo_duckdb.reasoners.predictive.predictive_flatten import mark_prediction_companion
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import (
    TabICL,
    _as_probability_map,
    _check_context_rows_not_negative,
    _is_missing,
    _taken_object_names,
    create_train_view,
    default_train_view_name,
    fit_tabicl_estimator,
    out_of_memory_error,
)
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _SUPPORTED_HANDLE_MISSING,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
)
from kelvo_duckdb.concept import Concept

# Column types whose perturbation fill is the labelled rows' mean; every other
# column (BOOLEAN included) is filled with its most frequent labelled value.
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.statement_results import first_row


_PERTURBATION_NUMERIC_TYPE_NAMES = frozenset({
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT",
    "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "FLOAT", "DOUBLE", "DECIMAL",
})

_ROWID = "__tabicl_rowid"
_NAME_PREFIX = "tabiclexplain_"
_OBJECT_PREFIXES = ("sovra_tabicl_explaindata_", "sovra_tabicl_explainfeat_", "sovra_tabicl_explainctx_")
_FEATURE_CONCEPT_PREFIX = "TabICLExplainFeature_"
_CONTEXT_CONCEPT_PREFIX = "TabICLExplainContext_"
_METHODS = ("perturbation", "shap")


def _next_explainer_number(model):
    """The next number of the model's tabular-estimator counter that no explanation object uses yet.

    A number whose views, tables or companion concepts exist already (an
    earlier session of the same database file) is skipped.
    """
    taken = _taken_object_names(model)
    concepts = concepts_by_name(model)
    number = model.state.last_number("tabular estimators")
    while True:
        number += 1
        stem = _NAME_PREFIX + str(number) + "_"
        if any(name.startswith(prefix + stem) for name in taken for prefix in _OBJECT_PREFIXES):
            continue
        if any(str(name).startswith(prefix + stem) for name in concepts
               for prefix in (_FEATURE_CONCEPT_PREFIX, _CONTEXT_CONCEPT_PREFIX)):
            continue
        break
    model.state.number_drawn("tabular estimators", number)
    return number


def _row_count(call, name, value):
    """``value`` as a whole row count of at least 0 (12.9 reads 12, "30" reads 30); refused when negative."""
    count = int(value)
    if count < 0:
        raise ValueError(
            call + ": " + name + " must be a row count >= 0, got " + repr(value) + " -- pass e.g. "
            + name + "=" + ("30" if name == "max_context_rows" else "200") + "."
        )
    return count


# ----------------------------------------------------------------------
# Keys as DuckDB's text


def _key_sql_type(con, view, pk_col):
    """The type of the key column of ``view``, as DESCRIBE gives it; None when it is not a plain type name."""
    for row in con.execute("DESCRIBE " + quote_identifier(view) + ";").fetchall():
        if row[0] == pk_col:
            try:
                return validate_sql_type_name(str(row[1]), context=str(view) + "." + str(pk_col))
            except ValueError:
                return None
    return None


def _as_key_text_sql(column_sql, key_type):
    """SQL for the key text of a caller's value: read as the key's type when it can be, then cast to VARCHAR."""
    text = "CAST(" + column_sql + " AS VARCHAR)"
    if key_type is None:
        return text
    return "CAST(TRY_CAST(" + text + " AS " + key_type + ") AS VARCHAR)"


def _key_text_map(con, view, pk_col):
    """Each key of ``view`` as the host reads it, mapped to DuckDB's text of it."""
    q_pk = quote_identifier(pk_col)
    frame = con.execute(
        "SELECT " + q_pk + " AS k, CAST(" + q_pk + " AS VARCHAR) AS t FROM " + quote_identifier(view) + ";"
    ).df()
    return dict(zip(frame["k"].tolist(), frame["t"].tolist()))


def _with_key_texts(prediction_df, pk_col, key_texts):
    """``prediction_df`` with its key column replaced by DuckDB's text of each key."""
    texts = [key_texts.get(value, str(value)) for value in prediction_df[pk_col].tolist()]
    out = prediction_df.copy(deep=False)
    out[pk_col] = pd.Series(texts, index=prediction_df.index, dtype=object)
    return out


def _domain_key_texts(con, values, key_type, registration):
    """DuckDB's key text of each value of a caller's domain, read as the key's type; None where it is none."""
    frame = pd.DataFrame({"k": pd.Series(list(values), dtype=object)})
    frame["pos"] = np.arange(len(frame), dtype=np.int64)
    con.register(registration, frame)
    try:
        rows = con.execute(
            "SELECT " + _as_key_text_sql("k", key_type) + " FROM " + quote_identifier(registration)
            + " ORDER BY pos;"
        ).fetchall()
    finally:
        con.unregister(registration)
    return [row[0] for row in rows]


# ----------------------------------------------------------------------
# The rows to explain


def _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size):
    """Create ``domain_view``: the data view's rows to explain, without the target; returns their count.

    Without a domain, the rows numbered 1 to ``sample_size`` (a fixed sample in
    the order of a hash of the key); with one, the rows whose key text is
    among the domain's first-column values.
    """
    con = model.con
    q_data = quote_identifier(data_view)
    q_target = quote_identifier(target_col)
    q_pk = quote_identifier(pk_col)
    q_domain = quote_identifier(domain_view)
    if domain is None:
        n = int(sample_size)
        con.execute(
            "\n            CREATE OR REPLACE VIEW " + q_domain + " AS"
            "\n            SELECT * EXCLUDE (" + q_target + ") FROM " + q_data
            + '\n            WHERE "' + _ROWID + '" <= ' + str(n) + ";\n            "
        )
    else:
        domain_df = get_df(tabicl, domain)
        values = domain_df.iloc[:, 0].tolist() if len(domain_df.columns) else []
        ids = pd.DataFrame({"id": pd.Series(values, dtype=object)})
        id_table = domain_view + "_ids"
        registration = id_table + "_reg"
        key_type = _key_sql_type(con, data_view, pk_col)
        con.register(registration, ids)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + quote_identifier(id_table) + " AS SELECT "
                + _as_key_text_sql("id", key_type) + " AS id FROM " + quote_identifier(registration) + ";"
            )
        finally:
            con.unregister(registration)
        con.execute(
            "\n            CREATE OR REPLACE VIEW " + q_domain + " AS"
            "\n            SELECT * EXCLUDE (" + q_target + ") FROM " + q_data + " AS d"
            "\n            WHERE CAST(d." + q_pk + " AS VARCHAR) IN (SELECT id FROM " + quote_identifier(id_table)
            + ");\n            "
        )
    return first_row(con.execute("SELECT COUNT(*) FROM " + q_domain + ";"))[0]


# ----------------------------------------------------------------------
# Comparing two predictions


def _importance_delta(baseline_df, perturbed_df, pk_col, task_type):
    """How far each row's prediction moved from ``baseline_df`` to ``perturbed_df``: [key text, importance].

    Classification: the drop of the probability of the row's baseline class
    (its baseline score minus its perturbed probability, floored at 0), or,
    without a probability map, 1.0 when the predicted class changed. Any other
    task: the absolute change of the predicted value. Rows are matched by key
    text and kept in the baseline's order; rows missing from either side are left out.
    """
    base = baseline_df.assign(**{pk_col: [str(v) for v in baseline_df[pk_col].tolist()]})
    pert = perturbed_df.assign(**{pk_col: [str(v) for v in perturbed_df[pk_col].tolist()]})
    joined = base.merge(pert, on=pk_col, how="inner", suffixes=("_base", "_pert"), sort=False)

    def _row_importance(row):
        proba = _as_probability_map(row.get("proba_pert"))
        base_class = row["yhat_base"]
        if not isinstance(proba, Mapping):
            return 1.0 if str(row["yhat_pert"]) != str(base_class) else 0.0
        by_text = {str(label): p for label, p in proba.items()}
        p = float(by_text.get(str(base_class), 0.0))
        return max(0.0, float(row["yhat_score_base"]) - p)

    if task_type == "classification":
        n = len(joined)
        columns = {
            name: joined[name].tolist() if name in joined.columns else [None] * n
            for name in ("yhat_base", "yhat_pert", "yhat_score_base", "proba_pert")
        }
        importances = [_row_importance({name: values[i] for name, values in columns.items()}) for i in range(n)]
    else:
        importances = [
            abs(float(pert_value) - float(base_value))
            for base_value, pert_value in zip(joined["yhat_base"].tolist(), joined["yhat_pert"].tolist())
        ]
    return pd.DataFrame({
        pk_col: pd.Series(joined[pk_col].tolist(), dtype=object),
        "importance": pd.Series(importances, dtype="float64"),
    })


# ----------------------------------------------------------------------
# The explainer


class TabICLExplainer:
    """Feature importance and training-row attribution for the tabular estimator over one root concept.

    ``train``, ``validation``, ``task_type``, ``seed`` and ``multi_label`` are
    the `TabICL` estimator's; ``handle_missing`` ("error", "mean" or
    "indicator") tells the Shapley method what to do with NULL features.
    Each operation returns a companion concept of the model, queried like any other.
    """

    def __init__(self, model, train=None, validation=None, task_type="classification", seed=42, multi_label=False,
                 handle_missing="error"):
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError(
                "TabICLExplainer: handle_missing must be one of " + repr(sorted(_SUPPORTED_HANDLE_MISSING))
                + ", got " + repr(handle_missing) + "."
            )
        self.model = model
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed,
                              multi_label=multi_label)
        self.handle_missing = handle_missing
        self._explain_call_count = 0
        self._explainer_number = _next_explainer_number(model)

    def _next_explain_name(self):
        self._explain_call_count += 1
        return _NAME_PREFIX + str(self._explainer_number) + "_" + str(self._explain_call_count)

    def _explanation_data(self, no_features_message):
        """A new call's name and its data view over the root concept; refuses a view without feature columns.

        Returns ``(explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols)``.
        """
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "sovra_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if not feature_cols:
            raise ValueError(no_features_message)
        return explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols

    # ------------------------------------------------------------------
    # Feature importance

    def explain_features(self, domain=None, sample_size=200, context_rows=None, method="perturbation",
                         estimator_kwargs=None):
        """Each feature's importance for each explained row, as the concept ``TabICLExplainFeature_<name>``.

        ``domain`` chooses the rows (a query, concept or reference; its first
        column holds their keys); without it, ``sample_size`` rows of the
        root concept in a fixed hash order. ``method`` "perturbation" gives
        non-negative magnitudes (``context_rows`` caps the model's context),
        "shap" signed Shapley values from the ``tabicl`` package's estimator.
        ``estimator_kwargs`` (method "shap" only) go to that estimator as they
        stand, ``random_state`` defaulting to the seed: for instance
        ``{"model_path": "weights.ckpt", "allow_auto_download": False}`` to use
        local weights instead of fetching the published ones.
        """
        if method not in _METHODS:
            raise ValueError(
                "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got " + repr(method)
            )
        if estimator_kwargs is not None:
            if method != "shap":
                raise ValueError(
                    "TabICLExplainer.explain_features(): estimator_kwargs configure tabicl's estimator, which only "
                    "method='shap' uses; leave them out for method=" + repr(method) + "."
                )
            if not isinstance(estimator_kwargs, dict) or not all(isinstance(k, str) for k in estimator_kwargs):
                raise TypeError(
                    "TabICLExplainer.explain_features(): estimator_kwargs must be a dict of keyword names to values, "
                    "e.g. {'model_path': 'weights.ckpt'}, got " + repr(estimator_kwargs) + "."
                )
        if domain is None:
            _row_count("TabICLExplainer.explain_features()", "sample_size", sample_size)
        if method == "perturbation":
            _check_context_rows_not_negative("TabICLExplainer.explain_features()", context_rows)
            return self._explain_features_perturbation(domain=domain, sample_size=sample_size,
                                                       context_rows=context_rows)
        if estimator_kwargs is None:
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        return self._explain_features_shap(domain=domain, sample_size=sample_size, estimator_kwargs=estimator_kwargs)

    def _explain_features_perturbation(self, domain=None, sample_size=200, context_rows=None):
        tabicl = self._tabicl
        model = self.model
        con = model.con
        explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols = self._explanation_data(
            "TabICLExplainer.explain_features(): the flatten view has no feature columns to explain."
        )
        domain_view = data_view + "_domain"
        n_rows = _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size)
        if n_rows == 0:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")
        train_view = default_train_view_name(data_view)
        create_train_view(con, data_view, target_col, train_view)
        self._warn_labelled_explained_rows(
            first_row(con.execute(
                "SELECT COUNT(*) FROM " + quote_identifier(domain_view) + " WHERE CAST("
                + quote_identifier(pk_col) + " AS VARCHAR) IN (SELECT CAST(" + quote_identifier(pk_col)
                + " AS VARCHAR) FROM " + quote_identifier(train_view) + ");"
            ))[0],
            n_rows,
        )

        key_texts = _key_text_map(con, domain_view, pk_col)
        baseline = _with_key_texts(
            tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                              test_view_name=domain_view, train_view_name=train_view),
            pk_col, key_texts,
        )
        types = {row[0]: row[1] for row in con.execute("DESCRIBE " + quote_identifier(domain_view) + ";").fetchall()}
        q_domain = quote_identifier(domain_view)
        q_train = quote_identifier(train_view)

        keys, features, importances = [], [], []
        for i, feature in enumerate(feature_cols):
            q_feature = quote_identifier(feature)
            type_name = str(types.get(feature, "")).split("(", 1)[0].strip().upper()
            if type_name in _PERTURBATION_NUMERIC_TYPE_NAMES:
                fill = "(SELECT AVG(" + q_feature + ") FROM " + q_train + ")"
            else:
                fill = (
                    "(SELECT " + q_feature + " FROM " + q_train + " WHERE " + q_feature + " IS NOT NULL GROUP BY "
                    + q_feature + " ORDER BY COUNT(*) DESC, CAST(" + q_feature + " AS VARCHAR) ASC LIMIT 1)"
                )
            pert_view = domain_view + "_pert_" + str(i)
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(pert_view) + " AS SELECT * REPLACE (" + fill + " AS "
                + q_feature + ") FROM " + q_domain + ";"
            )
            perturbed = _with_key_texts(
                tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                  test_view_name=pert_view, train_view_name=train_view),
                pk_col, key_texts,
            )
            delta = _importance_delta(baseline, perturbed, pk_col, tabicl.task_type)
            for key, importance in zip(delta[pk_col].tolist(), delta["importance"].tolist()):
                keys.append(key)
                features.append(feature)
                importances.append(float(importance))

        long_df = pd.DataFrame({
            pk_col: pd.Series(keys, dtype=object),
            "feature": pd.Series(features, dtype=object),
            "importance": pd.Series(importances, dtype="float64"),
        })
        return _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df)

    def _warn_labelled_explained_rows(self, n_labelled, n_rows):
        if not n_labelled:
            return
        warnings.warn(
            "sovra: TabICLExplainer.explain_features(): " + str(n_labelled) + " of the " + str(n_rows)
            + " explained row(s) are labelled training rows; their own label stays in the model's context, so "
            "their importances can come out smaller -- pass a domain of unlabelled rows to avoid this.",
            UserWarning,
            stacklevel=4,
        )

    def _explain_features_shap(self, domain=None, sample_size=200, estimator_kwargs=None):
        try:
            from tabicl import TabICLClassifier, TabICLRegressor
            from tabicl.shap import get_shap_values
        except (ImportError, MemoryError) as exc:
            said = out_of_memory_error("TabICLExplainer.explain_features(method='shap')", exc,
                                       "while loading the `tabicl` package's libraries")
            if said is not None:
                raise said from exc
            raise RuntimeError(
                "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is "
                "required (pip install 'tabicl[shap]'; BSD-3-Clause). The base package is already an optional "
                "dependency of the fine-tuning and quantile-export tooling, but the Shapley module needs the "
                "extra on top of it."
            ) from exc

        tabicl = self._tabicl
        model = self.model
        con = model.con
        explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols = self._explanation_data(
            "TabICLExplainer.explain_features(): the flatten view has no feature columns to explain."
        )
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLExplainer(method='shap')",
                                    mechanism="tabicl's own estimator")

        q_pk = quote_identifier(pk_col)
        q_rowid = '"' + _ROWID + '"'
        full_df = con.execute(
            "SELECT " + q_pk + ", " + q_rowid + ", " + ", ".join(quote_identifier(c) for c in feature_cols)
            + " FROM " + quote_identifier(data_view) + " ORDER BY " + q_rowid + ";"
        ).df()
        key_texts = _key_text_map(con, data_view, pk_col)
        full_df[pk_col] = pd.Series([key_texts.get(v, str(v)) for v in full_df[pk_col].tolist()],
                                    index=full_df.index, dtype=object)

        feature_cols = list(feature_cols)
        if self.handle_missing != "error":
            means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
            if self.handle_missing == "indicator":
                indicators = []
                for name in sorted(columns_with_nulls):
                    indicator = name + "_was_null"
                    full_df[indicator] = full_df[name].isna().astype("int64")
                    indicators.append(indicator)
                feature_cols = feature_cols + indicators
            for name, mean in means.items():
                full_df[name] = full_df[name].astype("Float64").fillna(float(mean))

        if domain is None:
            query_df = full_df.head(max(0, int(sample_size)))
        else:
            domain_df = get_df(tabicl, domain)
            values = domain_df.iloc[:, 0].tolist() if len(domain_df.columns) else []
            wanted = {
                text for text in _domain_key_texts(con, values, _key_sql_type(con, data_view, pk_col),
                                                   "sovra_tabicl_explain_domain_keys")
                if text is not None
            }
            query_df = full_df[full_df[pk_col].isin(wanted)]
        query_df = query_df.reset_index(drop=True)
        if len(query_df) == 0:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")

        # The labelled rows, keyed by DuckDB's text like the feature rows; a row
        # the training relation selects without a label teaches nothing.
        has_label = np.asarray([not _is_missing(v) for v in train_df.iloc[:, 1].tolist()], dtype=bool)
        train_keyed = train_df[has_label].copy()
        train_keyed[train_keyed.columns[0]] = pd.Series(
            [key_texts.get(v, str(v)) for v in train_keyed.iloc[:, 0].tolist()], index=train_keyed.index, dtype=object
        )
        labelled = set(train_keyed.iloc[:, 0].tolist())
        self._warn_labelled_explained_rows(int(query_df[pk_col].isin(labelled).sum()), len(query_df))

        x_train, y_train = _extract_xy(full_df, train_keyed, pk_col, feature_cols, caller_name="TabICLExplainer")
        estimator_class = TabICLClassifier if tabicl.task_type == "classification" else TabICLRegressor
        kwargs = dict(estimator_kwargs or {})
        kwargs.setdefault("random_state", tabicl.seed)
        estimator = estimator_class(**kwargs)
        fit_tabicl_estimator(
            "TabICLExplainer.explain_features(method='shap')", estimator, lambda: estimator.fit(x_train, y_train),
            "explain_features(method='shap', estimator_kwargs={'model_path': 'weights.ckpt', "
            "'allow_auto_download': False})",
        )
        x_query = np.column_stack([
            query_df[name].astype("Float64").to_numpy(dtype=np.float64, na_value=np.nan) for name in feature_cols
        ]) if feature_cols else np.zeros((len(query_df), 0))

        try:
            values = np.asarray(get_shap_values(estimator, x_query, attribute_names=feature_cols).values)
        except MemoryError as exc:
            raise out_of_memory_error("TabICLExplainer.explain_features(method='shap')", exc,
                                      "while computing Shapley values") from exc
        if values.ndim == 3:
            class_texts = [str(c) for c in estimator.classes_]
            positive_class = max(class_texts)
            values = values[:, :, class_texts.index(positive_class)]

        keys, features, importances = [], [], []
        for i, key in enumerate(query_df[pk_col].tolist()):
            for j, name in enumerate(feature_cols):
                keys.append(key)
                features.append(name)
                importances.append(float(values[i, j]))
        long_df = pd.DataFrame({
            pk_col: pd.Series(keys, dtype=object),
            "feature": pd.Series(features, dtype=object),
            "importance": pd.Series(importances, dtype="float64"),
        })
        return _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df)

    # ------------------------------------------------------------------
    # Training-row attribution

    def explain_context(self, domain=None, sample_size=200, max_context_rows=30):
        """How much each of the first ``max_context_rows`` labelled rows moves each explained row's prediction.

        Returns the concept ``TabICLExplainContext_<name>`` (``weight``,
        ``query_row``, ``context_row``): leaving a context row out of a
        context of exactly those rows moves the query row's prediction by
        ``weight``. Labelled rows beyond the cap are not tested.
        """
        call = "TabICLExplainer.explain_context()"
        if domain is None:
            _row_count(call, "sample_size", sample_size)
        limit = _row_count(call, "max_context_rows", max_context_rows)

        tabicl = self._tabicl
        model = self.model
        con = model.con
        explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols = self._explanation_data(
            "TabICLExplainer.explain_context(): the flatten view has no feature columns."
        )
        domain_view = data_view + "_ctxdomain"
        if _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size) == 0:
            raise ValueError("TabICLExplainer.explain_context(): no rows matched `domain` to explain.")

        q_pk = quote_identifier(pk_col)
        context_view = data_view + "_ctxcontext"
        con.execute(
            "\n            CREATE OR REPLACE VIEW " + quote_identifier(context_view) + " AS"
            "\n            SELECT * FROM " + quote_identifier(data_view)
            + "\n            WHERE " + quote_identifier(target_col) + " IS NOT NULL"
            '\n            ORDER BY "' + _ROWID + '"'
            "\n            LIMIT " + str(limit) + ";\n            "
        )
        context_ids = [
            row[0] for row in con.execute(
                "SELECT CAST(" + q_pk + " AS VARCHAR) FROM " + quote_identifier(context_view) + ";"
            ).fetchall()
        ]
        if not context_ids:
            raise ValueError("TabICLExplainer.explain_context(): no labeled rows available to test as context.")
        if len(context_ids) == 1:
            raise ValueError(
                "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at least "
                "2 are required (dropping the only one would leave nothing to train on). Label more rows, or raise "
                "max_context_rows if more labeled rows exist beyond the current cap."
            )

        key_texts = _key_text_map(con, domain_view, pk_col)
        baseline = _with_key_texts(
            tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                              train_view_name=context_view),
            pk_col, key_texts,
        )
        query_ids, context_col, weights = [], [], []
        for i, context_id in enumerate(context_ids):
            drop_view = context_view + "_drop_" + str(i)
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(drop_view) + " AS SELECT * FROM "
                + quote_identifier(context_view) + " WHERE CAST(" + q_pk + " AS VARCHAR) != '"
                + str(context_id).replace("'", "''") + "';"
            )
            left_out = _with_key_texts(
                tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                  train_view_name=drop_view),
                pk_col, key_texts,
            )
            delta = _importance_delta(baseline, left_out, pk_col, tabicl.task_type)
            for key, weight in zip(delta[pk_col].tolist(), delta["importance"].tolist()):
                query_ids.append(key)
                context_col.append(str(context_id))
                weights.append(float(weight))

        long_df = pd.DataFrame({
            "query_id": pd.Series(query_ids, dtype=object),
            "context_id": pd.Series(context_col, dtype=object),
            "weight": pd.Series(weights, dtype="float64"),
        })
        return _materialize_explain_context(model, explain_name, root_concept, long_df)


# ----------------------------------------------------------------------
# Companion concepts


def _materialize_explain_table(model, tbl_name, out_df, concept_name):
    """Store ``out_df`` as the table ``tbl_name`` (replacing one of that name) behind a new marked concept."""
    con = model.con
    registration = tbl_name + "_reg"
    con.register(registration, out_df)
    try:
        con.execute(
            "CREATE OR REPLACE TABLE " + quote_identifier(tbl_name) + " AS SELECT * FROM "
            + quote_identifier(registration) + ";"
        )
    finally:
        con.unregister(registration)
    concept = Concept(model, concept_name, table_name=tbl_name)
    # Marked before any property binds, so no later flatten takes it as a neighbour.
    mark_prediction_companion(concept)
    return concept


def _surrogate_ids(n):
    return pd.Series([str(i) for i in range(1, n + 1)], dtype=object)


def _texts(series):
    return pd.Series([None if _is_missing(v) else str(v) for v in series.tolist()], dtype=object)


def _declare_relation(model, concept, root_concept, name, text_column, fk_column):

    relation = Property(
        model,
        "{Concept:" + concept.name + "} has {Concept:" + root_concept.name + "}",
        column_name=text_column,
        mapped_to=ForeignKey(fk_column),
        short_name=name,
    )
    relation.is_concept_to_concept = True
    concept.properties[name] = relation
    setattr(concept, name, relation)
    return relation


def _declare_value(model, concept, name, type_name):

    prop = Property(
        model, "{Concept:" + concept.name + "} has {Primitive:" + type_name + ":" + name + "}", short_name=name
    )
    setattr(concept, name, prop)
    return prop


def _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df):
    """The concept ``TabICLExplainFeature_<explain_name>`` over one row per (explained row, feature).

    Columns: ``id`` (a row number), ``row_id`` (the explained row's key text),
    ``feature``, ``importance`` and ``row_fk`` (the key, typed like the root's
    key), which the relation ``row`` follows back to the root concept.
    """
    table = "sovra_tabicl_explainfeat_" + explain_name
    stored = pd.DataFrame({
        "id": _surrogate_ids(len(long_df)),
        "row_id": _texts(long_df[pk_col]),
        "feature": _texts(long_df["feature"]),
        "importance": pd.Series(long_df["importance"].tolist(), dtype="float64"),
    })
    concept = _materialize_explain_table(model, table, stored, _FEATURE_CONCEPT_PREFIX + explain_name)
    _declare_value(model, concept, "feature", "String")
    _declare_value(model, concept, "importance", "Float")
    _declare_relation(model, concept, root_concept, "row", "row_id", "row_fk")
    # A key text the root key's type cannot take fails here rather than leaving `row` NULL.
    model.con.execute("UPDATE " + quote_identifier(table) + " SET row_fk = row_id;")
    return concept


def _materialize_explain_context(model, explain_name, root_concept, long_df):
    """The concept ``TabICLExplainContext_<explain_name>`` over one row per (query row, context row).

    Columns: ``id`` (a row number), ``query_id``, ``context_id`` (key texts),
    ``weight``, and ``query_row_fk``/``context_row_fk`` (the keys, typed like
    the root's key), followed by the relations ``query_row`` and ``context_row``.
    """
    table = "sovra_tabicl_explainctx_" + explain_name
    stored = pd.DataFrame({
        "id": _surrogate_ids(len(long_df)),
        "query_id": _texts(long_df["query_id"]),
        "context_id": _texts(long_df["context_id"]),
        "weight": pd.Series(long_df["weight"].tolist(), dtype="float64"),
    })
    concept = _materialize_explain_table(model, table, stored, _CONTEXT_CONCEPT_PREFIX + explain_name)
    _declare_value(model, concept, "weight", "Float")
    # One reading for both relations: each has its own name and its own foreign-key column.
    _declare_relation(model, concept, root_concept, "query_row", "query_id", "query_row_fk")
    _declare_relation(model, concept, root_concept, "context_row", "context_id", "context_row_fk")
    model.con.execute(
        "UPDATE " + quote_identifier(table) + " SET query_row_fk = query_id, context_row_fk = context_id;"
    )
    return concept
