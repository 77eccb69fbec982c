"""The helpers of the numeric-only tabular paths: the column-type check, the training fill values, the host-side
cut of feature and label arrays.

Oracles: DuckDB's own DESCRIBE types, pandas means over the training rows, hand-built arrays.
"""

import duckdb
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _NUMERIC_SQL_TYPE_NAMES,
    _SUPPORTED_HANDLE_MISSING,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
)


@pytest.fixture
def con():
    c = duckdb.connect()
    yield c
    c.close()


def test_modes_and_numeric_type_names():
    assert _SUPPORTED_HANDLE_MISSING == frozenset({"error", "mean", "indicator"})
    assert len(_NUMERIC_SQL_TYPE_NAMES) == 13 and "BOOLEAN" in _NUMERIC_SQL_TYPE_NAMES
    with pytest.raises(AttributeError):
        _NUMERIC_SQL_TYPE_NAMES.add("VARCHAR")


# ---------------------------------------------------------------------------
# Column types


NUMERIC_TYPES = ["TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                 "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL(18,3)", "DECIMAL(4,1)", "BOOLEAN"]
OTHER_TYPES = ["VARCHAR", "DATE", "TIMESTAMP", "UHUGEINT", "DOUBLE[]", "INTERVAL", "TIME", "BLOB",
               "STRUCT(a INTEGER)", "MAP(VARCHAR, INTEGER)", "DOUBLE[3]"]


def typed_view(con, types):
    columns = ", ".join('"c' + str(i) + '" ' + t for i, t in enumerate(types))
    con.execute("CREATE OR REPLACE TABLE typed (" + columns + ")")
    con.execute("CREATE OR REPLACE VIEW typed_view AS SELECT * FROM typed")
    return ["c" + str(i) for i in range(len(types))]


def test_numeric_types_pass(con):
    _check_features_are_numeric(con, "typed_view", typed_view(con, NUMERIC_TYPES), "TabICLQuantiles")


@pytest.mark.parametrize("sql_type", OTHER_TYPES)
def test_each_other_type_is_refused_with_its_describe_text(con, sql_type):
    cols = typed_view(con, ["DOUBLE", sql_type])
    described = con.execute("DESCRIBE typed_view").fetchall()[1][1]
    with pytest.raises(ValueError) as err:
        _check_features_are_numeric(con, "typed_view", cols, "TabICLQuantiles")
    assert "non-numeric feature column(s) " + repr([("c1", described)]) + " -- " in str(err.value)


@pytest.mark.parametrize(
    "caller, mechanism, expected_mechanism",
    [
        ("TabICLQuantiles", None, "this ONNX graph"),
        ("TabICLFineTuner", "tabicl's own estimator", "tabicl's own estimator"),
        ("TabICLExplainer(method='shap')", "tabicl's own estimator", "tabicl's own estimator"),
    ],
)
def test_refusal_lists_every_bad_column_in_feature_order(con, caller, mechanism, expected_mechanism):
    con.execute('CREATE TABLE people (id INTEGER, "joined" DATE, age INTEGER, city VARCHAR)')
    con.execute("CREATE VIEW people_view AS SELECT * FROM people")
    kwargs = {} if mechanism is None else {"mechanism": mechanism}
    with pytest.raises(ValueError) as err:
        _check_features_are_numeric(con, "people_view", ["city", "age", "joined", "gone"], caller, **kwargs)
    assert str(err.value) == (
        caller + ": non-numeric feature column(s) [('city', 'VARCHAR'), ('joined', 'DATE'), ('gone', '?')] -- "
        "unlike TabICL.predict() (which routes categorical/text features through anofox-tabfm's own encoding), "
        + expected_mechanism + " only accepts numeric features directly. Restrict the schema to numeric "
        "properties for this call."
    )


def test_quoted_view_and_column_names(con):
    con.execute('CREATE TABLE "odd ""t""" ("a b" DOUBLE, "x""y" VARCHAR)')
    con.execute('CREATE VIEW "odd ""v""" AS SELECT * FROM "odd ""t"""')
    _check_features_are_numeric(con, 'odd "v"', ["a b"], "TabICLQuantiles")
    with pytest.raises(ValueError, match=r"\[\('x\"y', 'VARCHAR'\)\]"):
        _check_features_are_numeric(con, 'odd "v"', ["a b", 'x"y'], "TabICLQuantiles")


def test_a_missing_view_is_duckdbs_error(con):
    with pytest.raises(duckdb.CatalogException):
        _check_features_are_numeric(con, "no_such_view", ["a"], "TabICLQuantiles")


# ---------------------------------------------------------------------------
# Training fill values


FILL_ROWS = [
    # id, target, a, b, c, flag, d
    (1, 10.0, 1.0, 4, None, True, "1.250"),
    (2, 20.0, None, 6, None, False, "2.500"),
    (3, 30.0, 5.0, 8, None, True, None),
    (4, None, 100.0, None, 7.0, None, "9.000"),
    (5, None, None, None, 9.0, False, None),
]


@pytest.fixture
def fill_view(con):
    con.execute(
        'CREATE TABLE rows (id INTEGER, "the target" DOUBLE, a DOUBLE, "b""q" BIGINT, c DOUBLE, flag BOOLEAN, '
        "d DECIMAL(18,3))"
    )
    con.executemany("INSERT INTO rows VALUES (?, ?, ?, ?, ?, ?, ?)", FILL_ROWS)
    con.execute('CREATE VIEW "fill view" AS SELECT * FROM rows')
    return ["a", 'b"q', "c", "flag", "d"]


def pandas_fill_stats(con, features):
    frame = con.execute("SELECT * FROM rows").df()
    train = frame[frame["the target"].notna()]
    means = {}
    nulls = set()
    for name in features:
        values = pd.to_numeric(train[name].astype(object), errors="coerce").astype(float)
        means[name] = 0.0 if values.notna().sum() == 0 else float(values.mean())
        if train[name].isna().any():
            nulls.add(name)
    return means, nulls


def test_fill_values_come_from_training_rows_only(con, fill_view):
    means, nulls = _compute_train_fill_stats(con, "fill view", "the target", fill_view)
    oracle_means, oracle_nulls = pandas_fill_stats(con, fill_view)
    assert means == pytest.approx(oracle_means)
    assert nulls == oracle_nulls == {"a", "c", "d"}
    # by hand: a NULL on a training row; b's NULLs only on rows to predict; c never set on a training row
    assert means["a"] == 3.0 and means['b"q'] == 6.0 and means["c"] == 0.0 and means["flag"] == pytest.approx(2 / 3)
    assert all(type(v) is float for v in means.values())

    con.execute("UPDATE rows SET a = -1e6, \"b\"\"q\" = 1000, c = 0, flag = TRUE, d = 99 WHERE \"the target\" IS NULL")
    assert _compute_train_fill_stats(con, "fill view", "the target", fill_view) == (means, nulls)


def test_fill_values_without_training_rows_or_features(con, fill_view):
    con.execute('UPDATE rows SET "the target" = NULL')
    means, nulls = _compute_train_fill_stats(con, "fill view", "the target", fill_view)
    assert means == {name: 0.0 for name in fill_view} and nulls == set()
    assert _compute_train_fill_stats(con, "fill view", "the target", []) == ({}, set())


def test_fill_values_of_a_missing_view_are_duckdbs_error(con):
    with pytest.raises(duckdb.CatalogException):
        _compute_train_fill_stats(con, "no_such_view", "y", ["a"])


# ---------------------------------------------------------------------------
# Feature and label arrays


@pytest.fixture
def full_df(con):
    """Entity rows read from DuckDB, keys as text, as the fine-tuner and the explainer hand them over."""
    con.execute("CREATE TABLE entity (pk BIGINT, x DOUBLE, n INTEGER, on_sale BOOLEAN)")
    con.executemany(
        "INSERT INTO entity VALUES (?, ?, ?, ?)",
        [(40, 0.5, 1, True), (41, 1.5, None, False), (42, 2.5, 3, True), (43, None, 4, None), (44, 4.5, 5, False)],
    )
    frame = con.execute("SELECT pk, x, n, on_sale FROM entity").df()
    frame["pk"] = frame["pk"].map(str)
    return frame


def test_rows_follow_the_label_frame_and_convert_to_floats(full_df):
    labels = pd.DataFrame(
        {"key": [44, 40, 42], "label": pd.Series(["b", None, "a"], dtype=object), "note": ["p", "q", "r"]}
    )
    x, y = _extract_xy(full_df, labels, "pk", ["on_sale", "x"])
    assert x.dtype == np.float64
    np.testing.assert_array_equal(x, [[0.0, 4.5], [1.0, 0.5], [1.0, 2.5]])
    assert list(y) == ["b", None, "a"]
    assert list(labels.columns) == ["key", "label", "note"] and list(labels["key"]) == [44, 40, 42]
    assert list(full_df["pk"]) == ["40", "41", "42", "43", "44"]


@pytest.mark.parametrize(
    "labels, expected_y",
    [
        (pd.DataFrame({"id": pd.Series([42, 40], dtype="Int64"), "y": pd.Series([1, None], dtype="Int64")}),
         [1, pd.NA]),
        (pd.DataFrame({"id": ["42", "40"], "y": [0.25, np.nan]}), [0.25, np.nan]),
        (pd.DataFrame({"pk": [42, 40], "x": [7, 8]}), [7, 8]),  # label frame's names clash with full_df's
    ],
)
def test_labels_pass_unchanged(full_df, labels, expected_y):
    x, y = _extract_xy(full_df, labels, "pk", ["x"])
    np.testing.assert_array_equal(x, [[2.5], [0.5]])
    assert [None if pd.isna(v) else v for v in y] == [None if pd.isna(v) else v for v in expected_y]
    assert y.dtype == labels.iloc[:, 1].to_numpy().dtype


def test_no_label_rows_give_empty_arrays(full_df):
    x, y = _extract_xy(full_df, pd.DataFrame({"id": pd.Series([], dtype="int64"), "y": []}), "pk", ["x", "n"])
    assert x.shape == (0, 2) and len(y) == 0


def test_a_null_on_a_row_no_label_selects_is_fine(full_df):
    x, _ = _extract_xy(full_df, pd.DataFrame({"id": [40, 44], "y": [0, 1]}), "pk", ["x", "n"])
    np.testing.assert_array_equal(x, [[0.5, 1.0], [4.5, 5.0]])


NO_ROW = (
    ": some rows in `train`/`validation` had no matching feature row -- check that every id selected there actually "
    "exists in the root concept's table."
)


def null_message(columns):
    return (
        ": feature column(s) " + columns + " contain a NULL value on an otherwise-matched row (every id was found -- "
        "this is not a missing-row problem) -- clean the underlying data, or pass a handle_missing option if this "
        "class offers one."
    )


@pytest.mark.parametrize(
    "ids, features, kwargs, message",
    [
        ([40, 99], ["x"], {}, "TabICLFineTuner" + NO_ROW),
        ([42.0], ["x"], {}, "TabICLFineTuner" + NO_ROW),  # 42.0 reads "42.0", not the key "42"
        ([43, 99], ["x"], {"caller_name": "TabICLExplainer"}, "TabICLExplainer" + NO_ROW),  # missing row first
        ([41, 43], ["x", "on_sale", "n"], {}, "TabICLFineTuner" + null_message("['x', 'on_sale', 'n']")),
        ([41], ["x", "n"], {"caller_name": "TabICLExplainer"}, "TabICLExplainer" + null_message("['n']")),
    ],
)
def test_refusals(full_df, ids, features, kwargs, message):
    labels = pd.DataFrame({"id": ids, "y": [1] * len(ids)})
    with pytest.raises(ValueError) as err:
        _extract_xy(full_df, labels, "pk", features, **kwargs)
    assert str(err.value) == message


def test_a_label_frame_of_one_column_fails(full_df):
    with pytest.raises(IndexError):
        _extract_xy(full_df, pd.DataFrame({"id": [40]}), "pk", ["x"])
