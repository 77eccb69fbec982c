"""Fine-tuning the tabular in-context model on a concept's labelled rows (`TabICLFineTuner`).

The held `TabICL` resolves the root concept and the target from ``train``
and builds one data view (``sovra_tabicl_ft_<name>``); its numeric feature
columns are read into memory, filled as ``handle_missing`` asks, cut into
training and validation arrays by key, and handed to the ``tabicl``
package's fine-tuning estimator, which writes ``best.ckpt`` into the
caller's directory. ``tabicl`` is imported only when a fine-tuning runs.
"""

import os

import numpy as np
import pandas as pd

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.reasoners.predictive.predictive_data import get_df
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL, fit_tabicl_estimator, out_of_memory_error
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _SUPPORTED_HANDLE_MISSING,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
)

_CHECKPOINT_FILE = "best.ckpt"


def _labelled_rows(frame):
    """The rows of a (key, label) frame whose label is present: a row without a label teaches nothing."""
    present = frame.iloc[:, 1].notna().to_numpy(dtype=bool)
    return frame[present].reset_index(drop=True)


def _filled(series, value):
    """``series`` as float64 with its missing values replaced by ``value``."""
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    return pd.Series(np.where(np.isnan(values), float(value), values), index=series.index, dtype=np.float64)


class TabICLFineTuner:
    """Fine-tunes the tabular model of the ``tabicl`` package on the labelled rows of a concept.

    ``train`` (and ``validation``) select a key and a label of the root
    concept, e.g. ``Customer.select(Customer.id, Customer.churned)``; every
    feature must be numeric. ``handle_missing`` is "error" (a NULL feature on
    a training or validation row is refused), "mean" (NULLs take the
    training mean) or "indicator" (as "mean", plus a ``<feature>_was_null``
    column for each feature that is NULL on a training row).
    """

    def __init__(self, model, train=None, validation=None, task_type="regression", seed=42, handle_missing="error"):
        if not isinstance(handle_missing, str) or handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError(
                "TabICLFineTuner: handle_missing must be one of " + repr(sorted(_SUPPORTED_HANDLE_MISSING))
                + ", got " + repr(handle_missing) + "."
            )
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed)

    def _extract_xy(self, full_df, id_target_df, pk_col, feature_cols):
        return _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner")

    def finetune(self, output_dir, epochs=5, **finetune_kwargs):
        """Fine-tune on the training rows (validated on ``validation``); the checkpoint goes to ``output_dir``.

        Further keywords go to the package's estimator unchanged; ``device``
        defaults to "cpu" and ``random_state`` to the seed; ``model_path``
        names the checkpoint to start from (without it the package's published
        one, from the local cache or the model hub). Returns the fitted
        estimator, its ``checkpoint_path_`` naming ``<output_dir>/best.ckpt``.
        """
        if not output_dir:
            raise ValueError(
                "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real wall-clock "
                "time, and without it the resulting weights are never written anywhere."
            )
        try:
            from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
        except (ImportError, MemoryError) as exc:
            said = out_of_memory_error("TabICLFineTuner.finetune()", exc,
                                       "while loading the `tabicl` package's libraries")
            if said is not None:
                raise said from exc
            raise RuntimeError(
                "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "
                "'tabicl[finetune]'; BSD-3-Clause licence) -- the base package alone is not enough, since its "
                "fine-tuning code imports `transformers`, which only the `finetune` extra declares."
            ) from exc

        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "sovra_tabicl_ft_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLFineTuner", mechanism="tabicl's own estimator")

        full_df = con.execute(
            "SELECT " + ", ".join(quote_identifier(c) for c in [pk_col] + list(feature_cols))
            + " FROM " + quote_identifier(data_view) + ";"
        ).df()
        full_df[pk_col] = pd.Series([str(v) for v in full_df[pk_col]], index=full_df.index, dtype=object)

        features = list(feature_cols)
        if self.handle_missing != "error":
            means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
            if self.handle_missing == "indicator":
                indicators = []
                for name in sorted(columns_with_nulls):
                    indicator = str(name) + "_was_null"
                    full_df[indicator] = full_df[name].isna().astype(np.int64)
                    indicators.append(indicator)
                features = features + indicators
            for name, mean in means.items():
                if full_df[name].isna().any():
                    full_df[name] = _filled(full_df[name], mean)

        x_train, y_train = self._extract_xy(full_df, _labelled_rows(train_df), pk_col, features)
        x_val = y_val = None
        if tabicl.val_rel is not None:
            val_df = get_df(tabicl, tabicl.val_rel)
            x_val, y_val = self._extract_xy(full_df, _labelled_rows(val_df), pk_col, features)

        estimator_class = FinetunedTabICLClassifier if self.task_type == "classification" else FinetunedTabICLRegressor
        kwargs = dict(finetune_kwargs)
        kwargs.setdefault("epochs", epochs)
        kwargs.setdefault("device", "cpu")
        kwargs.setdefault("random_state", tabicl.seed)
        estimator = estimator_class(**kwargs)
        fit_tabicl_estimator(
            "TabICLFineTuner.finetune()", estimator,
            lambda: estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir),
            "finetune(output_dir, model_path='weights.ckpt', allow_auto_download=False)",
        )
        estimator.checkpoint_path_ = os.path.join(str(output_dir), _CHECKPOINT_FILE)
        return estimator
