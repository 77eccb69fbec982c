"""Quantile prediction of a numeric target, and the helpers of the numeric-only tabular paths.

Quantile prediction, fine-tuning and Shapley explanations hand feature
values to a model directly instead of through ``anofox_tabfm``'s own
encoding, so they accept numeric feature columns only. They share the
missing-value modes (``_SUPPORTED_HANDLE_MISSING``), the column-type check
(``_check_features_are_numeric``), the fill values taken from the training
rows (``_compute_train_fill_stats``) and the host-side cut of feature and
label arrays (``_extract_xy``), all kept here.

A row of a data view whose target is not NULL is a training row; every other
row is a row to predict. Fill values come from training rows alone.
"""

import numpy as np
import pandas as pd

from kelvo_duckdb.loader_helpers import quote_identifier

# "error": nothing is filled; "mean": NULL features take the column's training
# mean; "indicator": as "mean", plus a 0/1 ``<column>_was_null`` column for each
# feature that is NULL on some training row.
_SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})

# DuckDB type names (the text before any "(") that count as numeric features.
_NUMERIC_SQL_TYPE_NAMES = frozenset({
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT",
    "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "FLOAT", "DOUBLE", "DECIMAL", "BOOLEAN",
})


def _check_features_are_numeric(con, data_view, feature_cols, caller_name, mechanism="this ONNX graph"):
    """Refuse ``data_view`` unless every column of ``feature_cols`` has a numeric type.

    A column the view lacks counts as non-numeric, listed with the type "?".
    """
    rows = con.execute("DESCRIBE " + quote_identifier(data_view) + ";").fetchall()
    types = {row[0]: row[1] for row in rows}
    bad = []
    for name in feature_cols:
        type_text = types.get(name)
        base = str(type_text or "").split("(", 1)[0].strip().upper()
        if base not in _NUMERIC_SQL_TYPE_NAMES:
            bad.append((str(name), "?" if type_text is None else str(type_text)))
    if bad:
        raise ValueError(
            str(caller_name) + ": non-numeric feature column(s) " + repr(bad)
            + " -- unlike TabICL.predict() (which routes categorical/text features through anofox-tabfm's own "
            "encoding), " + str(mechanism) + " only accepts numeric features directly. Restrict the schema to "
            "numeric properties for this call."
        )


def _compute_train_fill_stats(con, data_view, target_col, feature_cols):
    """Training-row means of the feature columns and the columns NULL on some training row.

    Returns ``(means, columns_with_nulls)``: a mean per column (0.0 when no
    training row has a value) and the set of columns holding a NULL on a
    training row. One statement covers every column; with no feature column
    nothing runs.
    """
    feature_cols = list(feature_cols)
    if not feature_cols:
        return {}, set()
    q_target = quote_identifier(target_col)
    items = []
    for name in feature_cols:
        q_col = quote_identifier(name)
        # Averaged as DOUBLE: DuckDB has no AVG over BOOLEAN, which counts as numeric here.
        items.append(
            "AVG(CAST(" + q_col + " AS DOUBLE)) FILTER (WHERE " + q_target + " IS NOT NULL) AS "
            + quote_identifier(str(name) + "__mean")
        )
        items.append(
            "COUNT(*) FILTER (WHERE " + q_col + " IS NULL AND " + q_target + " IS NOT NULL) AS "
            + quote_identifier(str(name) + "__nulls")
        )
    row = con.execute("SELECT " + ", ".join(items) + " FROM " + quote_identifier(data_view) + ";").fetchone()
    means = {}
    columns_with_nulls = set()
    for i, name in enumerate(feature_cols):
        mean = row[2 * i]
        means[name] = 0.0 if mean is None else float(mean)
        if row[2 * i + 1]:
            columns_with_nulls.add(name)
    return means, columns_with_nulls


def _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner"):
    """Feature matrix and labels of the labelled rows, lined up by key.

    ``full_df`` holds one row per entity: the key column ``pk_col`` (already
    text) and the feature columns. ``id_target_df`` selects (key, label) by
    position. Keys meet as text; rows come back in ``id_target_df``'s order.
    Returns ``(X, y)``: a float64 matrix with one column per feature, and the
    label column as it is.
    """
    labels = id_target_df.copy()
    id_col = labels.columns[0]
    target_col = labels.columns[1]
    # Private names for the label frame's columns, so they never meet full_df's.
    renamed = {id_col: "__xy_id", target_col: "__xy_label"}
    others = [c for c in labels.columns if c not in (id_col, target_col)]
    renamed.update({c: "__xy_extra_" + str(i) for i, c in enumerate(others)})
    labels.columns = [renamed[c] for c in labels.columns]
    labels["__xy_id"] = pd.Series([str(v) for v in labels["__xy_id"]], index=labels.index, dtype=object)
    right = full_df[[pk_col] + [c for c in feature_cols if c != pk_col]].copy()
    right[pk_col] = pd.Series([str(v) for v in right[pk_col]], index=right.index, dtype=object)
    joined = labels.merge(right, left_on="__xy_id", right_on=pk_col, how="left", indicator="_merge", sort=False)

    if (joined["_merge"] == "left_only").any():
        raise ValueError(
            str(caller_name) + ": some rows in `train`/`validation` had no matching feature row -- check that "
            "every id selected there actually exists in the root concept's table."
        )
    with_nulls = [str(c) for c in feature_cols if joined[c].isna().any()]
    if with_nulls:
        raise ValueError(
            str(caller_name) + ": feature column(s) [" + ", ".join("'" + c + "'" for c in with_nulls) + "] contain "
            "a NULL value on an otherwise-matched row (every id was found -- this is not a missing-row problem) "
            "-- clean the underlying data, or pass a handle_missing option if this class offers one."
        )
    x = np.empty((len(joined), len(feature_cols)), dtype=np.float64)
    for j, name in enumerate(feature_cols):
        x[:, j] = joined[name].to_numpy(dtype=np.float64)
    y = joined["__xy_label"].to_numpy()
    return x, y
