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

import math
import os

import numpy as np
import pandas as pd
import pyarrow as pa

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.reasoners.predictive.predictive_data import get_df
from kelvo_duckdb.statement_results import arrow_table, first_row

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
    row = first_row(con.execute("SELECT " + ", ".join(items) + " FROM " + quote_identifier(data_view) + ";"))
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


# ---------------------------------------------------------------------------
# Quantile prediction

_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/sovra/tabicl_quantile_regress.onnx")

# Output columns of predict(); the key column must not take either name.
_RESERVED_PREDICT_OUTPUT_NAMES = frozenset({"predicted_value", "quantiles"})

_WRITE_MODEL_SCRIPT = "scripts/write_quantile_model.py"

_ROWID = "__tabicl_rowid"


def _mean_literal(value):
    """A training mean as a SQL numeric literal: the shortest text that reads back as the same double."""
    value = float(value)
    if math.isnan(value):
        return "'NaN'::DOUBLE"
    if math.isinf(value):
        return "'Infinity'::DOUBLE" if value > 0 else "'-Infinity'::DOUBLE"
    return repr(value)


def _dollar_quoted(text, tag):
    """``text`` as a dollar-quoted literal whose tag (``tag``, else ``tag`` plus a number) the text cannot end early."""
    candidate = tag
    number = 0
    while True:
        delimiter = "$" + candidate + "$"
        # The literal ends at the first delimiter after the opening one; it must be the closing one.
        if (text + delimiter).find(delimiter) == len(text):
            return delimiter + text + delimiter
        number += 1
        candidate = tag + str(number)


class TabICLQuantiles:
    """The predictive distribution of a numeric target for the unlabelled rows of a concept.

    ``train`` selects a key and a numeric label of the root concept, e.g.
    ``Customer.select(Customer.id, Customer.spend)``; every feature must be
    numeric. ``predict()`` hands the data view's rows to the extension's
    ``sovra_onnx_quantile_regress``, which runs the ONNX quantile model at
    ``onnx_model_path`` with the labelled rows as context, and returns one row
    per predicted row: the key, ``predicted_value`` (the mean of the
    quantiles) and ``quantiles`` (the ascending list the model answered).
    ``handle_missing`` is "error" (NULL features reach the model, which
    refuses them), "mean" (NULLs take the training mean) or "indicator" (as
    "mean", plus a ``<feature>_was_null`` column per feature that is NULL on
    a training row).
    """

    def __init__(self, model, train=None, validation=None, seed=42, onnx_model_path=None, handle_missing="error"):
        if not isinstance(handle_missing, str) or handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError(
                "TabICLQuantiles: handle_missing must be one of " + repr(sorted(_SUPPORTED_HANDLE_MISSING))
                + ", got " + repr(handle_missing) + "."
            )
        # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_tabicl loads sentence...
        from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

        self.model = model
        self.onnx_model_path = onnx_model_path if onnx_model_path else _DEFAULT_ONNX_MODEL_PATH
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type="regression", seed=seed)

    def predict(self, domain=None):
        """One row per unlabelled row (or per unlabelled row of ``domain``): key, predicted_value, quantiles."""
        # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_tabicl loads sentence...
        from kelvo_duckdb.reasoners.predictive.predictive_tabicl import _sql_key_texts

        path = self.onnx_model_path
        if not os.path.exists(path):
            raise RuntimeError(
                "TabICLQuantiles: no ONNX model found at '" + str(path) + "' -- run " + _WRITE_MODEL_SCRIPT
                + " first (it writes a nearest-neighbour quantile model with the onnx package, by default to this "
                "path; pass onnx_model_path= for another file, and see the script's own notes for its options)."
            )
        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "sovra_tabicl_qdata_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ValueError(
                "TabICLQuantiles.predict(): the root concept's PK column is named " + repr(pk_col)
                + ", which collides with this function's own output/internal column name(s) ("
                + repr(sorted(_RESERVED_PREDICT_OUTPUT_NAMES)) + ") -- rename the PK property to something else."
            )
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLQuantiles")
        if not feature_cols:
            raise ValueError(
                "TabICLQuantiles.predict(): the root concept has no feature column besides its key and the target "
                "-- the quantile model needs at least one numeric property to compare rows by."
            )

        q_view = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        q_rowid = quote_identifier(_ROWID)
        if self.handle_missing == "error":
            items = [quote_identifier(c) for c in feature_cols]
        else:
            means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
            # DuckDB has no common type of BOOLEAN and a number: a BOOLEAN feature is filled as a DOUBLE.
            types = {row[0]: str(row[1]).strip().upper() for row in con.execute("DESCRIBE " + q_view + ";").fetchall()}
            items = []
            for c in feature_cols:
                q_col = quote_identifier(c)
                value = "CAST(" + q_col + " AS DOUBLE)" if types.get(c) == "BOOLEAN" else q_col
                items.append("COALESCE(" + value + ", " + _mean_literal(means[c]) + ") AS " + q_col)
            if self.handle_missing == "indicator":
                items += [
                    "(" + quote_identifier(c) + " IS NULL)::INTEGER AS " + quote_identifier(str(c) + "_was_null")
                    for c in sorted(columns_with_nulls, key=str)
                ]
        features = ", ".join(items)
        # One statement with an outer ORDER BY: the training rows first, then the rows to predict, each
        # in row-number order, so the i-th label of the y query belongs to the i-th row. The order keys
        # are qualified so that no output name (id, a filled feature, an indicator) can stand in for them.
        x_query = (
            "SELECT " + q_rowid + " AS id, " + features + " FROM " + q_view + " AS sovra_q ORDER BY (sovra_q."
            + q_target + " IS NULL), sovra_q." + q_rowid
        )
        y_query = (
            "SELECT " + q_target + " FROM " + q_view + " WHERE " + q_target + " IS NOT NULL ORDER BY " + q_rowid
        )
        escaped_path = str(path).replace("'", "''")
        sql = (
            "SELECT id, quantiles FROM sovra_onnx_quantile_regress('" + escaped_path + "', "
            + _dollar_quoted(x_query, "x") + ", " + _dollar_quoted(y_query, "y") + ");"
        )
        read = getattr(getattr(con, "package_reads", None), "arrow_compiled_read", None)
        result, means = _read_quantile_result(read(sql) if read is not None else con.execute(sql))
        result["predicted_value"] = means

        ra = "__tabicl_predict_rowid"
        pa = "__tabicl_predict_pk"
        rowid_map = con.execute(
            "SELECT DISTINCT " + q_rowid + " AS " + quote_identifier(ra) + ", " + quote_identifier(pk_col) + " AS "
            + quote_identifier(pa) + " FROM " + q_view + ";"
        ).df()
        # Row numbers meet as integers when both sides hold them (they always do: the function
        # answers the X query's BIGINT row numbers); anything else meets as text.
        if not (pd.api.types.is_integer_dtype(result["id"]) and pd.api.types.is_integer_dtype(rowid_map[ra])):
            result["id"] = result["id"].astype(str)
            rowid_map[ra] = rowid_map[ra].astype(str)
        result = result.merge(rowid_map, how="left", left_on="id", right_on=ra, sort=False)
        result = result.drop(columns=["id", ra]).rename(columns={pa: pk_col})

        if domain is not None:
            domain_df = get_df(tabicl, domain)
            wanted = set()
            if len(domain_df.columns):
                wanted = set(_sql_key_texts(
                    con, domain_df.iloc[:, 0], "sovra_tabicl_qdomain_keys_" + tabicl.tabicl_name
                ))
            have = _sql_key_texts(con, result[pk_col], "sovra_tabicl_qresult_keys_" + tabicl.tabicl_name)
            keep = np.asarray([text is not None and text in wanted for text in have], dtype=bool)
            result = result[keep]
        return result[[pk_col, "predicted_value", "quantiles"]].reset_index(drop=True)


def _read_quantile_result(rows):
    """The quantile statement's rows as a DataFrame (``id``, ``quantiles``) and each row's mean.

    ``rows`` is an Arrow table of the rows, or a connection holding the statement's result.
    Read through Arrow, the lists arrive as one buffer per chunk: the rows are views into it and the
    means one reduction over it, with no per-row conversion. A NULL list stays None, its mean NaN.
    """
    if isinstance(rows, pa.Table):
        table = rows
    else:
        table = arrow_table(rows)
    ids = table.column("id").to_numpy()
    lists = np.empty(table.num_rows, dtype=object)
    means = np.empty(table.num_rows, dtype=np.float64)
    row = 0
    for chunk in table.column("quantiles").chunks:
        count = len(chunk)
        if not count:
            continue
        values = chunk.values.to_numpy(zero_copy_only=False).astype(np.float64, copy=False)
        offsets = chunk.offsets.to_numpy()
        lengths = np.diff(offsets)
        width = int(lengths[0])
        if chunk.null_count == 0 and width and (lengths == width).all():
            rows = values[offsets[0]:offsets[0] + count * width].reshape(count, width)
            means[row:row + count] = rows.mean(axis=1)
            for i in range(count):
                lists[row + i] = rows[i]
        else:
            valid = chunk.is_valid().to_numpy(zero_copy_only=False)
            for i in range(count):
                part = values[offsets[i]:offsets[i + 1]] if valid[i] else None
                lists[row + i] = part
                means[row + i] = part.mean() if part is not None and len(part) else np.nan
        row += count
    return pd.DataFrame({"id": ids, "quantiles": lists}), means
