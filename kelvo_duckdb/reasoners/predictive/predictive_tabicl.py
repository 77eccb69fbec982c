"""Tabular in-context prediction of one concept's rows (`TabICL`).

The estimator flattens a root concept and its foreign-key neighbourhood into
one wide view (``sovra_tabicl_flat_<name>``), joins the labelled rows of the
training relation onto it (``sovra_tabicl_data_<name>``), and has the DuckDB
extension ``anofox_tabfm`` predict every row in one call, the labelled rows
serving as context. The predictions are stored like the graph estimator's: a
table ``sovra_tabicl_pred_<name>``, a companion concept
``TabICLPredictions_<name>``, three columns mirrored onto the root table, and
the ``predictions`` relationship.

Label texts follow one rule everywhere (`_label_text`): BOOLEAN labels read
``True``/``False``, integers decimal, text as it stands; the extension keys
its class probabilities the same way. Keys meet as DuckDB's text of the key
(``CAST(... AS VARCHAR)``) on both sides.
"""

import math
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence
import numbers
import warnings

import numpy as np
import pandas as pd

import kelvo_duckdb.model_connection as model_connection
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.table_rebuild import add_column
from kelvo_duckdb.reasoners.predictive.predictive_estimator import (
    check_finite_targets,
    estimator_repr,
    get_target_property_name,
)
from kelvo_duckdb.reasoners.predictive.predictive_data import get_df, resolve_concept_name
from kelvo_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    check_flatten_supported,
    create_flatten_view,
    mark_prediction_companion,
    root_column_feature_names,
)
from kelvo_duckdb.reasoners.predictive.predictive_label_history import label_history_join_clauses_and_columns
from kelvo_duckdb.reasoners.predictive.predictive_metrics import compute_metric, higher_is_better, validate_eval_metric
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.reasoners.predictive.predictive_predict import (
    _register_concept_predictions_properties,
    link_prediction_companion,
)
from kelvo_duckdb.property import Property
from kelvo_duckdb.statement_results import first_row

if TYPE_CHECKING:
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.relationship import Relationship


_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_MULTI_LABEL_SEPARATOR = "|"
_DEFAULT_TUNE_CANDIDATES = (1000, 5000, 10000)
_WEIGHT_SHIFT = 0.000001
_MAX_SELECTION_ROUNDS = 10

_INTEGER_SQL_TYPE_NAMES = frozenset({
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "UHUGEINT",
})

_ROWID = "__tabicl_rowid"
_NAMED_OBJECT_PREFIXES = ("sovra_tabicl_flat_", "sovra_tabicl_labels_", "sovra_tabicl_data_", "sovra_tabicl_pred_")
_COMPANION_PREFIX = "TabICLPredictions_"
_COMPANION_PROPERTIES = (
    ("probs", "Float"),
    ("predicted_labels", "Integer"),
    ("predicted_value", "Float"),
    ("predicted_label", "String"),
)
_MIRROR_COLUMNS = (
    ("predictions_probs", "DOUBLE"),
    ("predictions_predicted_labels", "INTEGER"),
    ("predictions_predicted_value", "DOUBLE"),
)


def _literal_text(text):
    """``text`` with every single quote doubled, to stand inside an SQL string literal."""
    return str(text).replace("'", "''")


def _sorted_names(names):
    return "[" + ", ".join(repr(name) for name in sorted(names)) + "]"


def _is_missing(value):
    if value is None:
        return True
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _label_text(value):
    """The text of one label, as the extension keys its class probabilities.

    BOOLEAN labels read "True"/"False", integers decimal, floating-point
    numbers in their shortest round-tripping form, text as it stands.
    """
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    return str(value)


def _taken_object_names(model):
    """Lower-cased names of the tables and views of the model's database."""
    try:
        rows = model.con.execute(
            "SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views();"
        ).fetchall()
    except Exception:
        return set()
    return {str(row[0]).lower() for row in rows}


def _next_tabicl_name(model):
    """The next free ``tabicl_<n>`` of the model.

    A counter on the model numbers its tabular estimators; a number whose
    tables or views exist already (an earlier session of the same database
    file) or whose companion concept the model declares is skipped, so a new
    estimator never writes over another's objects.
    """
    taken = _taken_object_names(model)
    concepts = concepts_by_name(model)
    number = model.state.last_number("tabular estimators")
    while True:
        number += 1
        name = "tabicl_" + str(number)
        if any((prefix + name).lower() in taken for prefix in _NAMED_OBJECT_PREFIXES):
            continue
        if _COMPANION_PREFIX + name in concepts:
            continue
        break
    model.state.number_drawn("tabular estimators", number)
    return name


def _sql_key_texts(con, values, name):
    """DuckDB's text (``CAST(... AS VARCHAR)``) of each value, in order."""
    frame = pd.DataFrame({"k": pd.Series(values).reset_index(drop=True)})
    frame["pos"] = np.arange(len(frame), dtype=np.int64)
    con.register(name, frame)
    try:
        rows = con.execute(
            "SELECT CAST(k AS VARCHAR) FROM " + quote_identifier(name) + " ORDER BY pos;"
        ).fetchall()
    finally:
        con.unregister(name)
    return [row[0] for row in rows]


class TabICL:
    """Tabular in-context prediction of every row of a concept.

    ``train`` is a query over the root concept selecting its key first and the
    label second, e.g. ``Customer.select(Customer.id, Customer.churned)``.
    Nothing is read or loaded until a prediction runs.
    """

    _COVERAGE_MODES = frozenset({"disjoint", "independent"})
    _COMBINERS = frozenset({"mean", "ensemble_selection", "val_performance_weighting"})


    __repr__ = estimator_repr

    def __init__(self, model: "Model", train: Any = None, validation: Any = None, task_type: str = "classification",
                 eval_metric: Optional[str] = None, seed: int = 42, tabfm_model: str = "tabicl-v2",
                 multi_label: bool = False, cutoff_col: Optional[str] = None,
                 child_time_cols: Optional[Dict[str, str]] = None, windows: Any = None,
                 label_history: Any = None, max_depth: int = 1, max_columns: Optional[int] = None,
                 categorical_topk: Optional[int] = None, min_category_share: float = 0.01) -> None:
        if task_type not in ("classification", "regression"):
            raise ValueError("TabICL task_type must be 'classification' or 'regression', got " + repr(task_type))
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError(
                "tabfm_model must be one of " + _sorted_names(_ALLOWED_TABFM_MODELS) + ", got " + repr(tabfm_model)
                + " -- see THIRD_PARTY_LICENSES.md for why (e.g. tabfm-v1 is non-commercial and gated)."
            )
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.tabicl_name = _next_tabicl_name(model)
        self._ext_loaded = False

    # ------------------------------------------------------------------
    # Set-up

    def _ensure_extension_loaded(self):
        if self._ext_loaded:
            return
        if not model_connection.load_anofox_tabfm_extension(self.model):
            raise RuntimeError(
                "anofox_tabfm extension could not be loaded -- run scripts/vendor_anofox_tabfm.sh to build it, "
                "or check that third_party/anofox_tabfm_extension/ exists."
            )
        self._ext_loaded = True

    def _resolve_root(self, rel):
        cname = resolve_concept_name(rel)
        concepts = concepts_by_name(self.model)
        if cname is None or cname not in concepts:
            raise ValueError(
                "TabICL could not resolve a root concept from " + repr(rel)
                + " -- pass e.g. Customer.select(Customer.id, Customer.churned)."
            )
        return concepts[cname]

    # ------------------------------------------------------------------
    # Views

    def _flatten_view_name(self):
        return "sovra_tabicl_flat_" + self.tabicl_name

    def _labels_table_name(self, view_name):
        """One labels table per data view, so building one data view never changes another's labels."""
        if view_name == "sovra_tabicl_data_" + self.tabicl_name:
            return "sovra_tabicl_labels_" + self.tabicl_name
        return "sovra_tabicl_labels_" + str(view_name)

    def _build_flatten_view(self, root_concept):
        reasons = check_flatten_supported(
            self.model, root_concept, max_depth=self.max_depth, cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols, windows=self.windows,
        )
        if reasons:
            raise FlattenError(
                str(root_concept._concept_name) + " can't be flattened for TabICL (" + "; ".join(reasons)
                + "); use the GNN estimator for this schema instead."
            )
        return create_flatten_view(
            self.model, root_concept, self._flatten_view_name(), max_depth=self.max_depth,
            max_columns=self.max_columns, categorical_topk=self.categorical_topk,
            min_category_share=self.min_category_share, cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols, windows=self.windows,
        )

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        if len(labeled_df.columns) < 2:
            raise ValueError(
                "TabICL._build_data_view: the labelled rows need two columns (key, label); got "
                + str(len(labeled_df.columns)) + "."
            )
        con = self.model.con
        pk_col = get_pk_column(root_concept)
        q_flat = quote_identifier(self._flatten_view_name())
        q_view = quote_identifier(view_name)
        q_pk = quote_identifier(pk_col)
        q_target = quote_identifier(target_col)
        label_key_col = labeled_df.columns[0]
        label_col = labeled_df.columns[1]
        labels_table = self._labels_table_name(view_name)
        registration = labels_table + "_reg"

        con.register(registration, labeled_df)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + quote_identifier(labels_table)
                + " AS SELECT * FROM " + quote_identifier(registration) + ";"
            )
        finally:
            con.unregister(registration)

        prop = root_concept.properties.get(target_col)
        stored_target = target_col
        if prop is not None and getattr(prop, "column_name", None):
            stored_target = prop.column_name
        flat_columns = {row[0] for row in con.execute("DESCRIBE " + q_flat + ";").fetchall()}
        # Every feature made from the stored target (the column, a date's
        # calendar parts, a list's element flags) goes: each is the label.
        leaked = [
            name for name in root_column_feature_names(self.model, root_concept, stored_target)
            if name in flat_columns
        ]
        exclusion = (
            " EXCLUDE (" + ", ".join(quote_identifier(name) for name in leaked) + ")" if leaked else ""
        )
        rowid = _tabicl_rowid_select("flat." + q_pk)

        extra_select = ""
        extra_join = ""
        if self.label_history is not None:
            joins, selects = label_history_join_clauses_and_columns(
                self.model, root_concept, self.label_history, target_col, self.cutoff_col,
                flat_alias="flat", prefix="label_history",
            )
            extra_join = "\n            " + "\n            ".join(joins)
            extra_select = ",\n                   " + ",\n                   ".join(selects)

        con.execute(
            "\n            CREATE OR REPLACE VIEW " + q_view
            + " AS\n            SELECT flat.*" + exclusion
            + ", " + rowid
            + ",\n                   lbl." + quote_identifier(label_col) + " AS " + q_target
            + extra_select
            + "\n            FROM " + q_flat + " AS flat"
            + "\n            LEFT JOIN " + quote_identifier(labels_table) + " AS lbl"
            + "\n                ON flat." + q_pk + " = lbl." + quote_identifier(label_key_col)
            + extra_join
            + ";\n            "
        )
        columns = [row[0] for row in con.execute("DESCRIBE " + q_view + ";").fetchall()]
        feature_cols = [c for c in columns if c not in (pk_col, target_col, _ROWID)]
        return pk_col, feature_cols

    # ------------------------------------------------------------------
    # The model call

    def _tabfm_statement(self, data_view, target_col, feature_cols, context_rows=None, test_view_name=None,
                         train_view_name=None):
        """The model statement over the training and test views (made here unless given)."""
        con = self.model.con
        classify = self.task_type == "classification"
        function = "tabfm_classify" if classify else "tabfm_regress"
        options = [("seed", str(self.seed))]
        if context_rows is not None:
            options.append(("context_rows", str(context_rows)))
        opts_text = "MAP {" + ", ".join(
            "'" + key + "': '" + _literal_text(value) + "'" for key, value in options
        ) + "}"
        features = list(feature_cols) + [_ROWID]
        features_text = "[" + ", ".join("'" + _literal_text(name) + "'" for name in features) + "]"

        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        n_labeled = first_row(con.execute("SELECT COUNT(*) FROM " + quote_identifier(train_view_name) + ";"))[0]
        if n_labeled == 0:
            raise ValueError(
                "TabICL: '" + str(target_col) + "' has no non-NULL (labeled) rows to train on -- label at least "
                "one row before calling predict()/autocomplete()/etc."
            )
        if test_view_name is None:
            test_view_name = str(data_view) + "_test"
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(test_view_name) + " AS SELECT * EXCLUDE ("
                + quote_identifier(target_col) + ") FROM " + quote_identifier(data_view) + ";"
            )
        # The view names stand in string literals; a quote in one is doubled.
        statement = (
            'SELECT "__tabicl_rowid", yhat, yhat_score' + (", proba" if classify else "")
            + " FROM " + function + "('" + _literal_text(train_view_name) + "', '" + _literal_text(target_col)
            + "', test := '" + _literal_text(test_view_name) + "', model := '" + _literal_text(self.tabfm_model)
            + "', features := " + features_text + ", opts := " + opts_text + ")"
        )
        return statement

    def _run_tabfm(self, data_view, pk_col, target_col, feature_cols, context_rows=None, test_view_name=None,
                   train_view_name=None, keep_rowid=False):
        con = self.model.con
        statement = self._tabfm_statement(
            data_view, target_col, feature_cols, context_rows=context_rows, test_view_name=test_view_name,
            train_view_name=train_view_name,
        )
        output = con.execute(statement).df()
        id_map = con.execute(
            'SELECT DISTINCT "__tabicl_rowid", ' + quote_identifier(pk_col) + " FROM " + quote_identifier(data_view)
            + ";"
        ).df()
        result = output.merge(id_map, on=_ROWID, how="left", sort=False)
        if keep_rowid:
            return result.reset_index(drop=True)
        return result.drop(columns=[_ROWID]).reset_index(drop=True)

    # ------------------------------------------------------------------
    # Prediction

    def _resolve_predict_inputs(self):
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = get_target_property_name(self.train_rel)
        if not target_col:
            raise ValueError(
                "TabICL: could not resolve a target property from `train` -- pass e.g. "
                "Customer.select(Customer.id, Customer.churned)."
            )
        self._build_flatten_view(root_concept)
        train_df = get_df(self, self.train_rel)
        if len(train_df.columns) < 2:
            raise ValueError("TabICL: `train` must select (id, target) columns.")
        if self.task_type == "regression":
            # A missing label marks an unlabelled row; an infinite one could only mislead the model.
            check_finite_targets("TabICL", train_df, allow_missing=True)
        self._refuse_nan_and_infinite_labels(root_concept, target_col, train_df)
        if self.multi_label:
            train_df = train_df.copy()
            label_col = train_df.columns[1]
            train_df[label_col] = train_df[label_col].map(_encode_labeled_powerset)
        return root_concept, target_col, train_df

    def _refuse_nan_and_infinite_labels(self, root_concept, target_col, train_df):
        """Refuse a floating target holding NaN (which reads like a missing label) or an infinity, by name.

        A NULL label marks an unlabelled row; NaN and the infinities are
        values, which a class label or a regression target cannot be.
        """
        labels = train_df.iloc[:, 1]
        if not pd.api.types.is_float_dtype(labels.dtype) or not len(labels):
            return
        values = labels.to_numpy(dtype=np.float64)
        infinite = train_df.iloc[:, 0][np.isinf(values)].tolist()
        candidates = train_df.iloc[:, 0][np.isnan(values)].tolist()
        nan_keys = []
        if candidates:
            pk_col = get_pk_column(root_concept)
            q_root = quote_identifier(root_concept.table_name)
            try:
                rows = self.model.con.execute(
                    "SELECT " + quote_identifier(pk_col) + " FROM " + q_root + " WHERE isnan("
                    + quote_identifier(target_col) + ") ORDER BY 1;"
                ).fetchall()
            except Exception:
                rows = []
            wanted = {str(k) for k in candidates}
            nan_keys = [r[0] for r in rows if str(r[0]) in wanted]
        bad = infinite + nan_keys
        if bad:
            kind = " and ".join(k for k, keys in (("NaN", nan_keys), ("infinite", infinite)) if keys)
            raise ValueError(
                "TabICL: the target " + repr(str(target_col)) + " is " + kind + " in " + str(len(bad))
                + " row(s) (keys " + ", ".join(repr(str(k)) for k in bad[:3]) + (", ..." if len(bad) > 3 else "")
                + ") -- a label is a value or NULL (an unlabelled row): write NULL, or a finite value, there."
            )

    def predict(self, domain: Any = None, context_rows: Optional[int] = None) -> "Relationship":
        """Predict every row of the root concept; returns the ``predictions`` relationship.

        ``domain`` (a query selecting keys first) narrows which rows are stored;
        ``context_rows`` caps the context the model learns from (a whole
        number of rows, at least 1).
        """
        _check_context_rows_not_negative("TabICL.predict()", context_rows, minimum=1)
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        # The guard is about the model's context: rows whose label is missing never enter it.
        n_labeled = int(sum(1 for v in train_df.iloc[:, 1] if not _is_missing(v)))
        _check_context_rows_guard(n_labeled, context_rows)
        data_view = "sovra_tabicl_data_" + self.tabicl_name
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, train_df, data_view)
        positive_class = None
        if self.task_type == "classification":
            labels = sorted({_label_text(v) for v in train_df.iloc[:, 1] if not _is_missing(v)})
            positive_class = labels[-1] if labels else None
        con = self.model.con
        statement = self._tabfm_statement(data_view, target_col, feature_cols, context_rows=context_rows)
        q_rowid = quote_identifier(_ROWID)
        q_pk = quote_identifier(pk_col)
        keyed = (
            "SELECT o.*, m." + q_pk + " AS __key FROM (SELECT ROW_NUMBER() OVER () AS __pos, * FROM (" + statement
            + ")) AS o LEFT JOIN (SELECT DISTINCT " + q_rowid + ", " + q_pk + " FROM " + quote_identifier(data_view)
            + ") AS m USING (" + q_rowid + ")"
        )
        if domain is None:
            # The model's rows go straight into the stored table, by one statement. The labels it
            # can predict are the training labels, read from the small labels table.
            labels_table = quote_identifier(self._labels_table_name(data_view))
            q_label = quote_identifier(train_df.columns[1])
            candidates = (
                "SELECT DISTINCT " + q_label + " AS yhat FROM " + labels_table + " WHERE " + q_label + " IS NOT NULL"
            )
            return self._materialize_output(root_concept, pk_col, "(" + keyed + ")", positive_class, candidates)
        # Narrowed to a domain: a temporary table of the output with the row keys, whose rows
        # outside the domain are deleted before the stored predictions are made from it.
        output = "sovra_tabicl_output_" + self.tabicl_name
        con.execute("CREATE OR REPLACE TEMP TABLE " + quote_identifier(output) + " AS " + keyed + ";")
        try:
            self._narrow_output_to_domain(output, domain)
            return self._materialize_output(root_concept, pk_col, quote_identifier(output), positive_class)
        finally:
            con.execute("DROP TABLE IF EXISTS " + quote_identifier(output) + ";")

    def _narrow_output_to_domain(self, output, domain):
        """Delete the output rows whose key is not in ``domain``; keys meet as DuckDB's text."""
        con = self.model.con
        q_output = quote_identifier(output)
        domain_df = get_df(self, domain)
        wanted = set(_sql_key_texts(con, domain_df.iloc[:, 0], "sovra_tabicl_domain_keys"))
        rows = con.execute("SELECT __pos, __key FROM " + q_output + " ORDER BY __pos;").df()
        have = _sql_key_texts(con, rows["__key"], "sovra_tabicl_result_keys")
        keep = np.asarray([text is not None and text in wanted for text in have], dtype=bool)
        kept = pd.DataFrame({"pos": rows["__pos"].to_numpy()[keep]})
        registration = "sovra_tabicl_kept_rows"
        con.register(registration, kept)
        try:
            con.execute(
                "DELETE FROM " + q_output + " WHERE __pos NOT IN (SELECT pos FROM " + registration + ");"
            )
        finally:
            con.unregister(registration)

    # ------------------------------------------------------------------
    # Validation scoring and context-size tuning

    def _key_texts(self, values, name):
        return _sql_key_texts(self.model.con, values, name)

    def score(self, validation: Any = None, context_rows: Optional[int] = None) -> Dict[str, Any]:
        """Predict every row, then measure the stored predictions against labelled validation rows.

        ``validation`` selects (key, label); None means the estimator's
        ``validation``. Returns accuracy, n and, for two classes, auroc; or
        rmse, mae, r2 and n; then eval_metric and eval_score when set.
        """
        rel = validation if validation is not None else self.val_rel
        if rel is None:
            raise ValueError("TabICL.score(): no validation relation given and no self.val_rel set.")
        val_df = get_df(self, rel)
        if len(val_df.columns) < 2:
            raise ValueError("TabICL.score(): `validation` must select (id, target) columns.")
        if self.multi_label:
            val_df = val_df.copy()
            label_col = val_df.columns[1]
            val_df[label_col] = val_df[label_col].map(_encode_labeled_powerset)

        self.predict(context_rows=context_rows)
        con = self.model.con
        preds = con.execute("SELECT * FROM " + quote_identifier("sovra_tabicl_pred_" + self.tabicl_name) + ";").df()
        val_df = _labels_like_training(
            val_df, self._labels_are_integers("sovra_tabicl_data_" + self.tabicl_name)
        )

        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = self._key_texts(val["id"], "sovra_tabicl_score_keys")
        preds["id"] = preds["id"].astype(str)
        self._warn_validation_in_context(val["id"])
        joined = val.merge(preds, on="id", how="inner")
        n = int(len(joined))

        if self.task_type == "classification":
            actual = joined["actual"]
            predicted = joined["predicted_label"]
            actual_text = pd.Series([_label_text(v) for v in actual], dtype=object)
            predicted_text = pd.Series([None if _is_missing(v) else str(v) for v in predicted], dtype=object)
            if n == 0:
                accuracy = float("nan")
            else:
                try:
                    stored = joined["predicted_labels"].astype("int64").astype(str).to_numpy()
                    accuracy = float(np.mean(actual.astype("int64").astype(str).to_numpy() == stored))
                except Exception:
                    accuracy = float(np.mean(actual_text.to_numpy() == predicted_text.to_numpy()))
            metrics = {"accuracy": accuracy, "n": n}
            classes = sorted(set(actual_text))
            probs = joined["probs"].astype(float).to_numpy()
            if len(classes) == 2:
                positive = (actual_text == classes[1]).to_numpy()
                metrics["auroc"] = _binary_auroc(positive, probs)
                y_true = positive.astype(int)
                y_pred = (predicted_text == classes[1]).to_numpy().astype(int)
                self._record_eval_metric(metrics, y_true, y_pred, probs)
            else:
                self._record_eval_metric(metrics, actual_text.to_numpy(), predicted_text.to_numpy(), None)
            return metrics

        actual = joined["actual"].astype(float).to_numpy()
        predicted = joined["predicted_value"].astype(float).to_numpy()
        errors = predicted - actual
        if n == 0:
            rmse = mae = r2 = float("nan")
        else:
            rmse = float(np.sqrt(np.mean(errors ** 2)))
            mae = float(np.mean(np.abs(errors)))
            residual = float(np.sum(errors ** 2))
            total = float(np.sum((actual - actual.mean()) ** 2))
            r2 = 1.0 - residual / total if total > 0 else float("nan")
        metrics = {"rmse": rmse, "mae": mae, "r2": r2, "n": n}
        self._record_eval_metric(metrics, actual, predicted, None)
        return metrics

    def _labels_are_integers(self, data_view):
        """Whether the labels table behind ``data_view`` holds its labels as integers."""
        labels_table = self._labels_table_name(data_view)
        rows = self.model.con.execute("DESCRIBE " + quote_identifier(labels_table) + ";").fetchall()
        return len(rows) > 1 and str(rows[1][1]).upper() in _INTEGER_SQL_TYPE_NAMES

    def _warn_validation_in_context(self, val_key_texts):
        """Warn when validation keys are labelled training rows: those are predicted with their label in context."""
        labels_table = self._labels_table_name("sovra_tabicl_data_" + self.tabicl_name)
        con = self.model.con
        columns = [row[0] for row in con.execute("DESCRIBE " + quote_identifier(labels_table) + ";").fetchall()]
        train_keys = {
            row[0] for row in con.execute(
                "SELECT CAST(" + quote_identifier(columns[0]) + " AS VARCHAR) FROM " + quote_identifier(labels_table)
                + " WHERE " + quote_identifier(columns[1]) + " IS NOT NULL;"
            ).fetchall()
        }
        overlap = sum(1 for key in val_key_texts if key in train_keys)
        if overlap:
            warnings.warn(
                "sovra: TabICL.score(): " + str(overlap) + " validation row(s) are also labelled training rows; "
                "they are predicted with their own label in context, so the score is optimistic -- validate on "
                "rows the training relation does not label.",
                UserWarning,
                stacklevel=3,
            )

    def _record_eval_metric(self, metrics, y_true, y_pred, y_score):
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    def tune(self, context_rows_candidates: Optional[Sequence[int]] = None) -> Dict[str, Any]:
        """Score each candidate context size against the validation rows; returns the best and every result."""
        if self.val_rel is None:
            raise ValueError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates) if context_rows_candidates else list(_DEFAULT_TUNE_CANDIDATES)
        for candidate in candidates:
            _check_context_rows_not_negative("TabICL.tune()", candidate)
        if self.eval_metric is not None:
            metric_key = "eval_score"
            rank_desc = higher_is_better(self.eval_metric)
        else:
            metric_key = "auroc" if self.task_type == "classification" else "rmse"
            rank_desc = self.task_type == "classification"

        results = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)

        best = _choose_candidate(results, metric_key, rank_desc)
        if best is _NO_CANDIDATE:
            raise RuntimeError("TabICL.tune(): no candidate produced a usable score.")
        return {"best_context_rows": best, "results": results}

    # ------------------------------------------------------------------
    # Coverage ensembles

    def _make_coverage_windows(self, train_df, coverage_members, coverage_mode, context_rows):
        n = len(train_df)
        m = coverage_members
        if n == 0:
            raise ValueError("predict_ensemble(): no labeled training rows to sample windows from.")
        if coverage_mode == "independent":
            size = min(context_rows, n) if context_rows is not None else max(1, n // m)
            windows = []
            for i in range(m):
                rng = np.random.default_rng(self.seed + i)
                positions = np.sort(rng.choice(n, size=size, replace=False))
                windows.append(train_df.iloc[positions])
            return windows
        order = np.random.default_rng(self.seed).permutation(n)
        base_size, remainder = divmod(n, m)
        windows = []
        start = 0
        for i in range(m):
            chunk = base_size + 1 if i < remainder else base_size
            positions = order[start:start + chunk]
            if context_rows is not None and len(positions) > context_rows:
                positions = positions[:context_rows]
            windows.append(train_df.iloc[positions])
            start += chunk
        return windows

    def predict_ensemble(self, domain: Any = None, context_rows: Optional[int] = None, coverage_members: int = 3,
                         coverage_mode: str = "independent", combiner: str = "mean") -> "Relationship":
        """Predict every row from several context windows of the labelled rows, weighted and combined.

        ``coverage_mode`` "independent" samples each window on its own,
        "disjoint" splits the shuffled labelled rows; ``combiner`` "mean"
        weighs windows equally, "val_performance_weighting" by each window's
        validation score and "ensemble_selection" by greedy forward
        selection (both need ``validation``). Stored like ``predict``.
        """
        if coverage_mode not in self._COVERAGE_MODES:
            raise ValueError(
                "coverage_mode must be one of " + _sorted_names(self._COVERAGE_MODES) + ", got " + repr(coverage_mode)
            )
        if combiner not in self._COMBINERS:
            raise ValueError("combiner must be one of " + _sorted_names(self._COMBINERS) + ", got " + repr(combiner))
        if combiner != "mean" and self.val_rel is None:
            raise ValueError(
                "predict_ensemble(combiner=" + repr(combiner) + ") requires self.val_rel to score windows against."
            )
        if coverage_members < 1:
            raise ValueError("coverage_members must be >= 1, got " + str(coverage_members))
        _check_context_rows_not_negative("predict_ensemble()", context_rows)

        root_concept, target_col, train_df = self._resolve_predict_inputs()
        # Windows are cut from the labelled rows only: an unlabelled row in a
        # window would take a context place without teaching anything.
        labelled = np.asarray([not _is_missing(v) for v in train_df.iloc[:, 1]], dtype=bool)
        train_df = train_df[labelled]
        if coverage_mode == "disjoint" and coverage_members > len(train_df):
            raise ValueError(
                "coverage_members (" + str(coverage_members) + ") must be <= the number of labeled training rows ("
                + str(len(train_df)) + ") for coverage_mode='disjoint'."
            )
        windows = self._make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows)
        result_dfs = []
        pk_col = None
        for i, window in enumerate(windows):
            view_name = "sovra_tabicl_data_" + self.tabicl_name + "_w" + str(i)
            pk_col, feature_cols = self._build_data_view(root_concept, target_col, window, view_name)
            result_dfs.append(self._run_tabfm(view_name, pk_col, target_col, feature_cols, context_rows=context_rows))

        val_df = None
        if combiner != "mean":
            val_df = get_df(self, self.val_rel)
            if self.multi_label:
                val_df = val_df.copy()
                label_col = val_df.columns[1]
                val_df[label_col] = val_df[label_col].map(_encode_labeled_powerset)
            val_df = _labels_like_training(
                val_df, self._labels_are_integers("sovra_tabicl_data_" + self.tabicl_name + "_w0")
            )
        weights = self._determine_ensemble_weights(result_dfs, combiner, val_df, pk_col)
        combined = _combine_window_results(result_dfs, weights, pk_col, self.task_type)

        if domain is not None:
            domain_df = get_df(self, domain)
            wanted = set(self._key_texts(domain_df.iloc[:, 0], "sovra_tabicl_domain_keys"))
            have = self._key_texts(combined[pk_col], "sovra_tabicl_result_keys")
            keep = [text is not None and text in wanted for text in have]
            combined = combined[np.asarray(keep, dtype=bool)].reset_index(drop=True)
        positive_class = None
        if self.task_type == "classification":
            labels = sorted({_label_text(v) for v in train_df.iloc[:, 1] if not _is_missing(v)})
            positive_class = labels[-1] if labels else None
        return self._materialize_predictions(root_concept, pk_col, combined, positive_class)

    # ------------------------------------------------------------------
    # Ensemble weights

    def _score_window_on_validation(self, result_df, val_df, pk_col):
        """Accuracy (classification) or minus the RMSE (regression) of one prediction frame; -inf without overlap."""
        val = val_df[val_df.iloc[:, 1].notna().to_numpy(dtype=bool)].copy()
        val.columns = ["id", "actual"]
        val["id"] = self._key_texts(val["id"], "sovra_tabicl_val_keys")
        pred = result_df.copy()
        pred[pk_col] = self._key_texts(pred[pk_col], "sovra_tabicl_window_keys")
        if pk_col == "id":
            pred = pred.rename(columns={"id": "__pred_key"})
            right_key = "__pred_key"
        else:
            right_key = pk_col
        if "actual" in pred.columns:
            pred = pred.drop(columns=["actual"])
        joined = val.merge(pred, left_on="id", right_on=right_key, how="inner")
        if len(joined) == 0:
            return float("-inf")
        if self.task_type == "classification":
            actual = np.array([_label_text(v) for v in joined["actual"]], dtype=object)
            predicted = np.array([_label_text(v) for v in joined["yhat"]], dtype=object)
            return float(np.sum(actual == predicted)) / float(len(joined))
        errors = pd.to_numeric(joined["yhat"], errors="raise").astype(float).to_numpy() \
            - pd.to_numeric(joined["actual"], errors="raise").astype(float).to_numpy()
        errors = errors[~np.isnan(errors)]
        if errors.size == 0:
            return float("nan")
        return -float(np.sqrt(np.mean(errors ** 2)))

    def _determine_ensemble_weights(self, result_dfs, combiner, val_df, pk_col):
        m = len(result_dfs)
        if combiner == "mean":
            return [1.0 / m] * m
        scores = [self._score_window_on_validation(df, val_df, pk_col) for df in result_dfs]
        if any(not math.isfinite(s) for s in scores):
            raise ValueError(
                "predict_ensemble(): a coverage window scored -inf against validation (no validation rows "
                "overlapped its predictions) -- check that val_rel's ids match the root concept's primary key."
            )
        if combiner == "val_performance_weighting":
            floor = min(scores)
            shifted = [s - floor + _WEIGHT_SHIFT for s in scores]
            total = sum(shifted)
            return [s / total for s in shifted]
        return self._ensemble_selection_weights(result_dfs, val_df, pk_col)

    def _ensemble_selection_weights(self, result_dfs, val_df, pk_col):
        """Greedy forward selection with repeats; the weights of the best round's selection."""
        val_ids = set(self._key_texts(val_df.iloc[:, 0], "sovra_tabicl_val_keys"))
        val_result_dfs = []
        for df in result_dfs:
            texts = self._key_texts(df[pk_col], "sovra_tabicl_window_keys")
            keep = np.asarray([t is not None and t in val_ids for t in texts], dtype=bool)
            val_result_dfs.append(df[keep].reset_index(drop=True))
        m = len(result_dfs)
        num_rounds = _selection_rounds(m)
        counts = [0] * m
        best_score = float("-inf")
        best_counts = [1] * m
        for _ in range(num_rounds):
            best_candidate = None
            best_candidate_score = float("-inf")
            for i in range(m):
                trial_counts = list(counts)
                trial_counts[i] += 1
                total = sum(trial_counts)
                trial_weights = [c / total for c in trial_counts]
                combined = _combine_window_results(val_result_dfs, trial_weights, pk_col, self.task_type)
                trial_score = self._score_window_on_validation(combined, val_df, pk_col)
                if trial_score > best_candidate_score:
                    best_candidate, best_candidate_score = i, trial_score
            if best_candidate is None:
                # No trial of this round matched a validation row or gave a number: keep the best so far.
                break
            counts[best_candidate] += 1
            if best_candidate_score > best_score:
                best_score = best_candidate_score
                best_counts = list(counts)
        total = sum(best_counts)
        return [c / total for c in best_counts]

    # ------------------------------------------------------------------
    # Storing predictions

    def _materialize_predictions(self, root_concept, pk_col, result_df, positive_class=None):
        con = self.model.con
        table = "sovra_tabicl_pred_" + self.tabicl_name
        q_table = quote_identifier(table)
        q_pk = quote_identifier(pk_col)
        n = len(result_df)

        frame = pd.DataFrame({"__key": result_df[pk_col].reset_index(drop=True) if n else pd.Series([], dtype=object)})
        if self.task_type == "classification":
            if positive_class is not None and "proba" in result_df.columns:
                probs = [_positive_probability(p, positive_class) for p in result_df["proba"]]
            else:
                probs = pd.to_numeric(result_df["yhat_score"], errors="coerce").fillna(0.0).astype(float).tolist()
            frame["probs"] = pd.Series(probs, dtype="float64")
            frame["predicted_value"] = pd.Series([0.0] * n, dtype="float64")
            frame["predicted_labels"] = _integer_labels(result_df["yhat"])
            frame["predicted_label"] = pd.Series(
                [None if _is_missing(v) else _label_text(v) for v in result_df["yhat"]], dtype=object
            )
        else:
            frame["probs"] = pd.Series([1.0] * n, dtype="float64")
            frame["predicted_value"] = pd.to_numeric(result_df["yhat"], errors="coerce").astype("float64").values
            frame["predicted_labels"] = pd.Series([0] * n, dtype="Int64")
            frame["predicted_label"] = pd.Series([""] * n, dtype=object)

        # The key keeps its database type: its text is DuckDB's, and the
        # column named like the root key is typed like it.
        key_select = "" if pk_col == "id" else ", __key AS " + q_pk
        registration = "sovra_tabicl_predresult_tmp"
        con.register(registration, frame)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + q_table + " AS SELECT CAST(__key AS VARCHAR) AS id, probs, "
                "predicted_value, predicted_labels::BIGINT AS predicted_labels, "
                "predicted_label::VARCHAR AS predicted_label" + key_select + " FROM " + registration + ";"
            )
        finally:
            con.unregister(registration)

        return self._link_stored_predictions(root_concept, pk_col, table)

    def _materialize_output(self, root_concept, pk_col, output, positive_class=None, candidates=None):
        """Store the predictions of ``output`` (a table or a parenthesised query: the model's rows, ``__pos``, ``__key``).

        The same rows as ``_materialize_predictions`` makes from a DataFrame,
        made inside the database by one statement. The texts and integers of
        the predicted labels are read per distinct label in Python, so they
        follow the same rules as there: the labels ``candidates`` (a query of
        one column ``yhat``, typed like the model's) lists, else the distinct
        labels of ``output``. The integers are NULL throughout when a
        predicted label is missing or not an integer.
        """
        con = self.model.con
        table = "sovra_tabicl_pred_" + self.tabicl_name
        q_table = quote_identifier(table)
        q_pk = quote_identifier(pk_col)
        key_select = "" if pk_col == "id" else ", o.__key AS " + q_pk
        joins = ""
        registration = None
        if self.task_type == "classification":
            if positive_class is not None:
                probs = "COALESCE(o.proba['" + _literal_text(positive_class) + "'], 0.0)"
            else:
                probs = "CASE WHEN o.yhat_score IS NULL OR isnan(o.yhat_score) THEN 0.0 ELSE o.yhat_score END"
            if candidates is None:
                candidates = "SELECT DISTINCT yhat FROM " + output
            distinct = "(" + candidates + ")"
            order = " ORDER BY yhat NULLS LAST"
            values = con.execute("SELECT yhat FROM " + distinct + order + ";").df()["yhat"]
            label_frame = pd.DataFrame({
                "code": np.arange(len(values), dtype=np.int64),
                "label_int": pd.Series([_integer_labels([v])[0] for v in values], dtype="Int64"),
                "label_text": pd.Series([None if _is_missing(v) else _label_text(v) for v in values], dtype=object),
            })
            registration = "sovra_tabicl_label_texts"
            con.register(registration, label_frame)
            joins = (
                " LEFT JOIN (SELECT yhat, ROW_NUMBER() OVER (" + order.strip() + ") - 1 AS code FROM " + distinct
                + ") AS c ON o.yhat IS NOT DISTINCT FROM c.yhat LEFT JOIN " + registration + " AS f ON c.code = f.code"
            )
            columns = (probs + " AS probs, 0.0::DOUBLE AS predicted_value, f.label_int::BIGINT AS predicted_labels, "
                       "f.label_text::VARCHAR AS predicted_label")
            some_integers = bool(label_frame["label_int"].notna().any())
        else:
            some_integers = False
            columns = ("1.0::DOUBLE AS probs, TRY_CAST(o.yhat AS DOUBLE) AS predicted_value, 0::BIGINT AS "
                       "predicted_labels, ''::VARCHAR AS predicted_label")
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + q_table + " AS SELECT CAST(o.__key AS VARCHAR) AS id, " + columns
                + key_select + " FROM " + output + " AS o" + joins + " ORDER BY o.__pos;"
            )
        finally:
            if registration is not None:
                con.unregister(registration)
        if some_integers:
            # One predicted label missing or not an integer: no row reads its label as an integer.
            not_integer = con.execute("SELECT count(*) FROM " + q_table + " WHERE predicted_labels IS NULL;")
            if not_integer.fetchone()[0]:
                con.execute("UPDATE " + q_table + " SET predicted_labels = NULL;")
        return self._link_stored_predictions(root_concept, pk_col, table)

    def _link_stored_predictions(self, root_concept, pk_col, table):
        """The companion concept over ``table``, the mirrored columns and the ``predictions`` relationship."""

        model = self.model
        con = model.con
        q_table = quote_identifier(table)
        q_pk = quote_identifier(pk_col)
        companion_name = _COMPANION_PREFIX + self.tabicl_name
        companion = Concept(model, companion_name, table_name=table)
        mark_prediction_companion(companion)
        for prop_name, type_name in _COMPANION_PROPERTIES:
            reading = "{Concept:" + companion_name + "} has {Primitive:" + type_name + ":" + prop_name + "}"
            setattr(companion, prop_name, Property(model, reading, short_name=prop_name))

        _register_concept_predictions_properties(model, root_concept)
        q_root = quote_identifier(root_concept.table_name)
        for column, sql_type in _MIRROR_COLUMNS:
            add_column(con, root_concept.table_name, column, sql_type, if_not_exists=True)
        con.execute(
            "\n            UPDATE " + q_root
            + "\n            SET predictions_probs = p.probs,"
            "\n                predictions_predicted_labels = p.predicted_labels,"
            "\n                predictions_predicted_value = p.predicted_value"
            "\n            FROM " + q_table + " AS p"
            "\n            WHERE CAST(" + q_root + "." + q_pk + " AS VARCHAR) = p.id;\n        "
        )


        relation = link_prediction_companion(
            model, companion, companion_name, root_concept, pk_col, "tabicl_preds_" + self.tabicl_name
        )
        if self.task_type == "classification":
            self._warn_text_labels(root_concept, q_table)
        return relation

    def _warn_text_labels(self, root_concept, q_table):
        """Say where text labels are read: the integer mirror cannot hold them."""
        texts = self.model.con.execute(
            "SELECT count(*) FROM " + q_table + " WHERE predicted_labels IS NULL AND predicted_label IS NOT NULL;"
        ).fetchone()[0]
        if not texts:
            return
        name = root_concept._concept_name
        link = name.lower()
        warnings.warn(
            "sovra: TabICL.predict(): the predicted labels are text, which the INTEGER column "
            "predictions_predicted_labels of " + name + " cannot hold, so it is NULL; read them through the "
            "relationship predict() returns: preds = estimator.predict(); "
            "m.select(preds." + link + ", preds.predicted_label), or beside " + name + "'s own properties "
            "m.where(preds." + link + " == " + name + ").select(" + name + ".<key>, preds.predicted_label).",
            UserWarning,
            stacklevel=_caller_stacklevel(),
        )


_CHECKPOINT_MISSING_TEXTS = ("not cached and automatic download is disabled", "Checkpoint not found at")


def _checkpoint_unavailable(exc):
    """Whether ``exc`` (or an error it came from) says the package's checkpoint is neither here nor reachable."""
    seen = 0
    while exc is not None and seen < 8:
        names = {k.__name__ for k in type(exc).__mro__}
        if names & {"LocalEntryNotFoundError", "OfflineModeIsEnabled", "HfHubHTTPError"}:
            return True
        if isinstance(exc, ValueError) and any(t in str(exc) for t in _CHECKPOINT_MISSING_TEXTS):
            return True
        exc = exc.__cause__ or exc.__context__
        seen += 1
    return False


_OUT_OF_MEMORY_TEXTS = ("failed to map segment from shared object", "Cannot allocate memory")


def out_of_memory_error(call, exc, doing):
    """The error to raise for ``exc`` when it is the process running out of memory, else None.

    Under an address-space limit (``ulimit -v``, RLIMIT_AS) loading torch's
    libraries fails with an ImportError ("failed to map segment") that reads as
    a missing package, and building the network with a bare ``MemoryError``.
    The error says which of the two it was, and the limit.
    """
    seen = 0
    cause = exc
    while cause is not None and seen < 8:
        if isinstance(cause, MemoryError) or any(t in str(cause) for t in _OUT_OF_MEMORY_TEXTS):
            break
        cause = cause.__cause__ or cause.__context__
        seen += 1
    else:
        return None
    limit = ""
    try:
        import resource

        soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            limit = " under this process's address-space limit of " + str(soft // 2**20) + " MB (ulimit -v)"
    except (ImportError, OSError, ValueError):
        pass
    detail = str(cause).splitlines()[0] if str(cause) else type(cause).__name__
    return MemoryError(
        call + ": the process ran out of memory " + doing + limit + " (" + detail + "). Raise the limit or "
        "free memory; the package and its checkpoint are not at fault."
    )


def fit_tabicl_estimator(call, estimator, fit, how_to_pass):
    """Run ``fit()`` of one of the ``tabicl`` package's estimators; a checkpoint it cannot find is said plainly.

    Without ``model_path`` the package looks for its published checkpoint in
    the local cache and then on the model hub; offline that fails deep in the
    hub client. The error names the checkpoint, what was tried and how to
    point at a local file (``how_to_pass``).
    """
    try:
        return fit()
    except MemoryError as exc:
        raise out_of_memory_error(call, exc, "while building the tabular model") from exc
    except Exception as exc:
        said = out_of_memory_error(call, exc, "while building the tabular model")
        if said is not None:
            raise said from exc
        if not _checkpoint_unavailable(exc):
            raise
        wanted = getattr(estimator, "model_path", None)
        version = getattr(estimator, "checkpoint_version", None)
        where = ("the file " + repr(str(wanted)) + " does not exist" if wanted is not None
                 else "no model_path was given, the checkpoint " + repr(str(version)) + " is not in the local "
                      "cache and it could not be downloaded from the model hub")
        raise RuntimeError(
            call + ": the tabular model's checkpoint is missing: " + where + " (" + type(exc).__name__ + ": "
            + str(exc).splitlines()[0] + "). Point at a checkpoint on this machine (a file saved with torch.save "
            "holding 'config' and 'state_dict') with " + how_to_pass + ", or download " + repr(str(version))
            + " once where the hub is reachable."
        ) from exc


def _caller_stacklevel():
    """The stack level of the first frame outside this package, for a warning raised inside it."""
    import os
    import sys

    package = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package + os.sep):
        frame, level = frame.f_back, level + 1
    return level


def _positive_probability(proba, positive_class):
    """The probability a ``proba`` map gives ``positive_class``; 0.0 for an absent class or no map."""
    if isinstance(proba, dict):
        mapping = proba
    elif isinstance(proba, (list, tuple)) and all(isinstance(p, tuple) and len(p) == 2 for p in proba):
        mapping = dict(proba)
    else:
        return 0.0
    value = mapping.get(positive_class)
    if value is None:
        return 0.0
    return float(value)


def _integer_labels(yhat):
    """Predicted labels as integers, or NULL throughout when any label is not an integer."""
    values = []
    for value in yhat:
        if _is_missing(value):
            return pd.Series([None] * len(yhat), dtype="Int64")
        if isinstance(value, (bool, np.bool_)):
            values.append(int(value))
            continue
        if isinstance(value, numbers.Integral):
            values.append(int(value))
            continue
        if isinstance(value, numbers.Real):
            if math.isfinite(float(value)) and float(value).is_integer():
                values.append(int(value))
                continue
            return pd.Series([None] * len(yhat), dtype="Int64")
        try:
            values.append(int(str(value).strip()))
        except ValueError:
            return pd.Series([None] * len(yhat), dtype="Int64")
    return pd.Series(values, dtype="Int64")


# ----------------------------------------------------------------------
# Module functions


def _labels_like_training(val_df, integer_labels):
    """The (key, label) rows of ``val_df`` that carry a label, read as the training labels are.

    A row without a label cannot be scored. pandas reads an integer column
    holding NULLs as floats; when the training labels are integers, such
    whole-number floats are read back as integers, so the label 1.0 meets
    the predicted class "1".
    """
    frame = val_df[val_df.iloc[:, 1].notna().to_numpy(dtype=bool)]
    labels = frame.iloc[:, 1]
    if integer_labels and pd.api.types.is_float_dtype(labels.dtype):
        values = labels.to_numpy(dtype=np.float64)
        if np.all(np.isfinite(values)) and np.all(values == np.floor(values)):
            frame = frame.copy()
            frame.isetitem(1, values.astype(np.int64))
    return frame.reset_index(drop=True)


def _check_context_rows_guard(n_labeled_rows, context_rows):
    if context_rows is None and n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ValueError(
            "TabICL: " + str(n_labeled_rows) + " labeled training rows with context_rows unset -- tabicl-v2's "
            "in-context window is not designed for a set this large in one call. Pass context_rows=<N> to sample "
            "down to N rows, or use predict_ensemble() for chunked coverage across the full labeled set."
        )


def _tabicl_rowid_select(id_sql_expr):
    return "ROW_NUMBER() OVER (ORDER BY hash(" + str(id_sql_expr) + ")) AS " + quote_identifier(_ROWID)


def default_train_view_name(data_view):
    return str(data_view) + "_train"


def create_train_view(con, data_view, target_col, train_view_name):
    con.execute(
        "CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
        + quote_identifier(data_view) + " WHERE " + quote_identifier(target_col) + " IS NOT NULL;"
    )


def _encode_labeled_powerset(labels):
    """A label set as one class text: its labels' texts sorted and joined by "|"; "" for none."""
    if labels is None:
        return ""
    if isinstance(labels, float) and math.isnan(labels):
        return ""
    if labels is pd.NA or labels is pd.NaT:
        return ""
    if isinstance(labels, str):
        labels = [labels]
    return _MULTI_LABEL_SEPARATOR.join(sorted(_label_text(label) for label in labels))


def _decode_labeled_powerset(encoded):
    if not encoded:
        return []
    return str(encoded).split(_MULTI_LABEL_SEPARATOR)


def _check_context_rows_not_negative(call, context_rows, minimum=0):
    """Refuse a ``context_rows`` that is not None or a whole row count of at least ``minimum``."""
    if context_rows is None:
        return
    if isinstance(context_rows, (bool, np.bool_)) or not isinstance(context_rows, numbers.Integral):
        hint = ""
        if isinstance(context_rows, str) and context_rows.strip().isdigit():
            hint = " -- write context_rows=" + context_rows.strip()
        raise TypeError(
            call + ": context_rows must be None (no cap) or a whole row count >= " + str(minimum) + ", got "
            + repr(context_rows) + " (" + type(context_rows).__name__ + ")" + hint + "."
        )
    if context_rows < minimum:
        raise ValueError(
            call + ": context_rows must be None (no cap) or a row count >= " + str(minimum) + ", got "
            + repr(context_rows) + "."
        )


_NO_CANDIDATE = object()


def _choose_candidate(results, metric_key, rank_desc):
    """The candidate whose result ranks best under ``metric_key`` (else "accuracy"); ties keep the first.

    Results without a value, or with NaN, take no part; ``_NO_CANDIDATE`` when none is left.
    """
    best = _NO_CANDIDATE
    best_value = None
    for candidate, metrics in results.items():
        value = metrics[metric_key] if metric_key in metrics else metrics.get("accuracy")
        if value is None or _is_missing(value):
            continue
        value = float(value)
        if best is _NO_CANDIDATE or (value > best_value if rank_desc else value < best_value):
            best, best_value = candidate, value
    return best


def _selection_rounds(m):
    """Rounds of greedy selection: twice the windows, at most 10, never fewer than the windows."""
    return max(m, min(2 * m, _MAX_SELECTION_ROUNDS))


def _binary_auroc(actual_bool, scores):
    """Area under the ROC curve by the Mann-Whitney rank sum; tied scores share their mean rank.

    NaN when either class is absent.
    """
    actual = np.asarray(actual_bool, dtype=bool)
    values = np.asarray(scores, dtype=np.float64)
    n_pos = int(actual.sum())
    n_neg = int(actual.size - n_pos)
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    _, inverse, counts = np.unique(values, return_inverse=True, return_counts=True)
    ends = np.cumsum(counts).astype(np.float64)
    mean_ranks = ends - (counts - 1) / 2.0
    ranks = mean_ranks[inverse.reshape(-1)]
    rank_sum = float(ranks[actual].sum())
    return float((rank_sum - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _as_probability_map(value):
    if isinstance(value, dict):
        if set(value.keys()) == {"key", "value"} and isinstance(value["key"], (list, tuple, np.ndarray)):
            return dict(zip(value["key"], value["value"]))
        return value
    return None


def _combine_window_results(result_dfs, weights, pk_col, task_type):
    """One prediction per key from weighted window results.

    Classification averages the windows' probability maps (a row without any
    map falls back to a weighted vote of the predicted labels); regression
    takes the weighted mean of the predicted values. Ties go to the label
    met first. Only keys present in every window are kept, in window 0's order.
    """
    joined = None
    for i, df in enumerate(result_dfs):
        suffixed = df.rename(columns={c: str(c) + "__" + str(i) for c in df.columns if c != pk_col})
        joined = suffixed if joined is None else joined.merge(suffixed, on=pk_col, how="inner", sort=False)
    keys = joined[pk_col].tolist()
    columns = {}
    for i in range(len(result_dfs)):
        for prefix in ("proba__", "yhat__"):
            name = prefix + str(i)
            columns[name] = joined[name].tolist() if name in joined.columns else [None] * len(joined)
    entries = []
    for row, key in enumerate(keys):
        entry = {pk_col: key}
        if task_type == "classification":
            totals = {}
            for i, w in enumerate(weights):
                proba = _as_probability_map(columns["proba__" + str(i)][row])
                if proba is None:
                    continue
                for label, p in proba.items():
                    totals[label] = totals.get(label, 0.0) + w * float(p)
            if totals:
                label = _first_largest(totals)
                entry["yhat"] = label
                entry["yhat_score"] = totals[label]
                entry["proba"] = totals
            else:
                votes = {}
                for i, w in enumerate(weights):
                    value = columns["yhat__" + str(i)][row]
                    value = None if _is_missing(value) else value
                    votes[value] = votes.get(value, 0.0) + w
                label = _first_largest(votes)
                entry["yhat"] = label
                entry["yhat_score"] = votes[label]
                entry["proba"] = {}
        else:
            total = 0.0
            for i, w in enumerate(weights):
                total += w * float(columns["yhat__" + str(i)][row])
            entry["yhat"] = total
            entry["yhat_score"] = None
        entries.append(entry)
    if entries:
        return pd.DataFrame(entries)
    names = [pk_col, "yhat", "yhat_score"] + (["proba"] if task_type == "classification" else [])
    return pd.DataFrame({name: pd.Series([], dtype=object) for name in names})


def _first_largest(totals):
    """The key with the largest total; the first inserted wins ties."""
    labels = iter(totals)
    best = next(labels)
    for label in labels:
        if totals[label] > totals[best]:
            best = label
    return best
