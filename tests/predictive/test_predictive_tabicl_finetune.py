"""Fine-tuning the tabular model on a concept's labelled rows.

The outside ``tabicl`` package is replaced by a recording stand-in placed in ``sys.modules``; its absence is a
failing import. Everything else runs for real: the model, the flattened and data views in DuckDB, the
``anofox_tabfm`` extension. Oracle: the customer table read back with plain SQL and filled with pandas.
"""

import os
import pathlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner
from kelvo_duckdb.types import Boolean, Float, Integer, String

N = 13
FEATURES = ["zed", "alpha", "gap", "late", "flag"]


class _Recorder:
    """Records its keyword arguments and the arrays ``fit`` gets; writes the checkpoint file."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.fit_args = None

    def fit(self, X, y, X_val=None, y_val=None, output_dir=None):
        self.fit_args = {"X": X, "y": y, "X_val": X_val, "y_val": y_val, "output_dir": output_dir}
        pathlib.Path(output_dir).mkdir(parents=True, exist_ok=True)
        pathlib.Path(output_dir, "best.ckpt").write_bytes(b"weights")
        return self


@pytest.fixture
def tabicl_package(monkeypatch):
    package = types.ModuleType("tabicl")
    package.FinetunedTabICLClassifier = type("FinetunedTabICLClassifier", (_Recorder,), {})
    package.FinetunedTabICLRegressor = type("FinetunedTabICLRegressor", (_Recorder,), {})
    monkeypatch.setitem(sys.modules, "tabicl", package)
    return package


def is_training(i):
    return i % 4 != 0 and i != N - 1


def is_validation(i):
    return i % 4 == 0 and i != N - 1


def customers(model, holes=False, label_type=Float):
    """Customer(id, zed, alpha, gap, late, flag, label), Holdout(id, truth).

    Rows 1-3, 5-7, 9-11 are labelled (label 100 + i); 0, 4 and 8 are held out; 12 is neither. Row 12 always has
    a NULL ``late``. With ``holes``: ``zed``, ``alpha`` and ``flag`` have a NULL on one training row each, ``gap``
    is NULL on every training row, and ``late`` is NULL on held-out row 4 as well.
    """
    customer = model.Concept("Customer")
    customer.zed = model.Property(f"{customer} has {Float:zed}")
    customer.alpha = model.Property(f"{customer} has {Integer:alpha}")
    customer.gap = model.Property(f"{customer} has {Float:gap}")
    customer.late = model.Property(f"{customer} has {Float:late}")
    customer.flag = model.Property(f"{customer} has {Boolean:flag}")
    customer.label = model.Property(f"{customer} has {label_type:label}")
    holdout = model.Concept("Holdout")
    holdout.truth = model.Property(f"{holdout} has {label_type:truth}")

    def label(i):
        return (100 + i if label_type is Float else "class" + str(i % 2)) if is_training(i) else None

    def truth(i):
        return 100 + i if label_type is Float else "class" + str(i % 2)

    rows = []
    for i in range(N):
        rows.append((
            i,
            None if holes and i == 1 else 0.5 * i,
            None if holes and i == 5 else 3 * i,
            None if holes and is_training(i) else float(i * i),
            None if i == N - 1 or (holes and i == 4) else 10.0 - i,
            None if holes and i == 3 else i % 3 == 0,
            label(i),
        ))
    model.con.executemany(
        "INSERT INTO customer (id, zed, alpha, gap, late, flag, label) VALUES (?, ?, ?, ?, ?, ?, ?)", rows
    )
    model.con.executemany("INSERT INTO holdout (id, truth) VALUES (?, ?)", [(i, truth(i)) for i in range(N)
                                                                             if is_validation(i)])
    return customer, holdout


def fine_tuner(model, holes=False, validation=True, label_type=Float, **kwargs):
    customer, holdout = customers(model, holes, label_type)
    return TabICLFineTuner(
        model, train=model.select(customer.id, customer.label),
        validation=model.select(holdout.id, holdout.truth) if validation else None, **kwargs,
    )


def expected_arrays(model, mode):
    """(X, y) of the training and the held-out rows by pandas, rows sorted by label, and the feature names."""
    table = model.con.execute(
        "SELECT CAST(c.id AS VARCHAR) AS id, c.zed, c.alpha, c.gap, c.late, CAST(c.flag AS DOUBLE) AS flag, c.label, "
        "h.truth FROM customer c LEFT JOIN holdout h ON h.id = c.id"
    ).df()
    names = list(FEATURES)
    features = table[FEATURES].astype(float)
    train = table["label"].notna()
    if mode != "error":
        for name in FEATURES:
            if mode == "indicator" and features.loc[train, name].isna().any():
                features[name + "_was_null"] = features[name].isna().astype(float)
        names += sorted(c for c in features.columns if c.endswith("_was_null"))
        means = features.loc[train, FEATURES].mean().fillna(0.0)
        features[FEATURES] = features[FEATURES].fillna(means)
    out = []
    for mask, label in ((train, "label"), (table["truth"].notna(), "truth")):
        part = pd.concat([features.loc[mask, names], table.loc[mask, label].rename("y")], axis=1).sort_values("y")
        out.append((part[names].to_numpy(dtype=float), part["y"].to_numpy(dtype=float)))
    return out, names


def sorted_by_label(x, y):
    order = np.argsort(np.asarray(y, dtype=float))
    return x[order], np.asarray(y, dtype=float)[order]


# ---------------------------------------------------------------------------
# Construction


HANDLE_MISSING_MESSAGE = "TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], got "


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"handle_missing": "median"}, HANDLE_MISSING_MESSAGE + "'median'."),
        ({"handle_missing": "MEAN"}, HANDLE_MISSING_MESSAGE + "'MEAN'."),
        ({"handle_missing": None}, HANDLE_MISSING_MESSAGE + "None."),
        ({"handle_missing": ["mean"]}, HANDLE_MISSING_MESSAGE + "['mean']."),
        ({"handle_missing": "median", "task_type": "ranking"}, HANDLE_MISSING_MESSAGE + "'median'."),
        ({"task_type": "ranking"}, "TabICL task_type must be 'classification' or 'regression', got 'ranking'"),
    ],
)
def test_construction_refusals(model, kwargs, message):
    with pytest.raises(ValueError) as err:
        TabICLFineTuner(model, **kwargs)
    assert str(err.value) == message


def test_construction_fields(model):
    ft = TabICLFineTuner(model, "train-rel", "val-rel", "classification", 7, "indicator")
    assert (ft.model, ft.task_type, ft.handle_missing) == (model, "classification", "indicator")
    held = ft._tabicl
    assert (held.train_rel, held.val_rel, held.task_type, held.seed) == ("train-rel", "val-rel", "classification", 7)
    other = TabICLFineTuner(model)
    assert (other.task_type, other.handle_missing, other._tabicl.seed) == ("regression", "error", 42)
    assert other._tabicl.tabicl_name != held.tabicl_name


# ---------------------------------------------------------------------------
# The package


OUTPUT_DIR_MESSAGE = (
    "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real wall-clock time, and "
    "without it the resulting weights are never written anywhere."
)


@pytest.mark.parametrize("installed", [True, False])
@pytest.mark.parametrize("output_dir", [None, ""])
def test_output_dir_is_required_before_the_package_is_looked_for(model, monkeypatch, tabicl_package, installed,
                                                                  output_dir):
    if not installed:
        monkeypatch.setitem(sys.modules, "tabicl", None)
    ft = fine_tuner(model)
    with pytest.raises(ValueError) as err:
        ft.finetune(output_dir)
    assert str(err.value) == OUTPUT_DIR_MESSAGE


def base_package_only():
    return types.ModuleType("tabicl")  # the base package: no fine-tuning estimators


@pytest.mark.parametrize("package", [None, base_package_only()], ids=["not installed", "without the extra"])
def test_missing_package_is_a_runtime_error_chained_to_the_import_error(model, monkeypatch, tmp_path, package):
    monkeypatch.setitem(sys.modules, "tabicl", package)
    ft = fine_tuner(model)
    with pytest.raises(RuntimeError) as err:
        ft.finetune(tmp_path)
    message = str(err.value)
    assert message.startswith("TabICLFineTuner: the `tabicl` package with its `finetune` extra is required")
    assert "pip install 'tabicl[finetune]'" in message and "BSD-3-Clause" in message and "transformers" in message
    assert isinstance(err.value.__cause__, ImportError)
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE view_name LIKE 'sovra_tabicl_ft_%'")
    assert views.fetchall() == []


# ---------------------------------------------------------------------------
# End to end


@pytest.mark.parametrize("as_path", [False, True])
def test_regression_fine_tuning_end_to_end(model, tabicl_package, tmp_path, as_path):
    ft = fine_tuner(model)
    out = tmp_path / "run" if as_path else str(tmp_path / "run")
    est = ft.finetune(out)

    assert type(est) is tabicl_package.FinetunedTabICLRegressor
    assert est.kwargs == {"epochs": 5, "device": "cpu", "random_state": 42}
    assert est.checkpoint_path_ == os.path.join(str(out), "best.ckpt") and os.path.isfile(est.checkpoint_path_)
    assert est.fit_args["output_dir"] == out
    (x, y), (x_val, y_val) = expected_arrays(model, "error")[0]
    args = est.fit_args
    # only labelled rows reach the estimator, each with its own features
    assert args["X"].dtype == np.float64 and args["X"].shape == (9, len(FEATURES))
    np.testing.assert_array_equal(sorted_by_label(args["X"], args["y"])[0], x)
    np.testing.assert_array_equal(sorted_by_label(args["X"], args["y"])[1], y)
    np.testing.assert_array_equal(sorted_by_label(args["X_val"], args["y_val"])[0], x_val)
    np.testing.assert_array_equal(sorted_by_label(args["X_val"], args["y_val"])[1], y_val)

    view = "sovra_tabicl_ft_" + ft._tabicl.tabicl_name
    columns = [row[0] for row in model.con.execute('DESCRIBE "' + view + '"').fetchall()]
    assert columns == ["id"] + FEATURES + ["__tabicl_rowid", "label"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"epochs": 5, "device": "cpu", "random_state": 3}),
        ({"epochs": 2, "device": "cuda", "learning_rate": 1e-4}, {"epochs": 2, "device": "cuda", "random_state": 3,
                                                                  "learning_rate": 1e-4}),
        ({"random_state": 11, "patience": 4}, {"epochs": 5, "device": "cpu", "random_state": 11, "patience": 4}),
    ],
)
def test_classification_fine_tuning_and_estimator_keywords(model, tabicl_package, tmp_path, kwargs, expected):
    ft = fine_tuner(model, validation=False, label_type=String, task_type="classification", seed=3)
    est = ft.finetune(tmp_path, **kwargs)
    assert type(est) is tabicl_package.FinetunedTabICLClassifier
    assert est.kwargs == expected
    args = est.fit_args
    assert args["X_val"] is None and args["y_val"] is None
    by_first_feature = dict(zip(args["X"][:, 0], args["y"]))
    assert by_first_feature == {0.5 * i: "class" + str(i % 2) for i in range(N) if is_training(i)}


@pytest.mark.parametrize("mode", ["mean", "indicator"])
def test_missing_values_are_filled_with_training_means(model, tabicl_package, tmp_path, mode):
    ft = fine_tuner(model, holes=True, handle_missing=mode)
    args = ft.finetune(tmp_path).fit_args
    ((x, y), (x_val, y_val)), names = expected_arrays(model, mode)
    if mode == "indicator":
        # flag, gap, zed and alpha are NULL on training rows; late only on a held-out row
        assert names[len(FEATURES):] == ["alpha_was_null", "flag_was_null", "gap_was_null", "zed_was_null"]
    assert args["X"].shape == (9, len(names))
    np.testing.assert_allclose(sorted_by_label(args["X"], args["y"])[0], x)
    np.testing.assert_array_equal(sorted_by_label(args["X"], args["y"])[1], y)
    np.testing.assert_allclose(sorted_by_label(args["X_val"], args["y_val"])[0], x_val)
    gap = FEATURES.index("gap")
    assert set(args["X"][:, gap]) == {0.0}  # no training value at all


def test_indicator_mode_without_training_nulls_adds_no_column_yet_fills(model, tabicl_package, tmp_path):
    customer, holdout = customers(model)
    model.con.execute("UPDATE customer SET late = NULL WHERE id = '4'")  # a held-out row only
    ft = TabICLFineTuner(model, train=model.select(customer.id, customer.label),
                         validation=model.select(holdout.id, holdout.truth), handle_missing="indicator")
    args = ft.finetune(tmp_path).fit_args
    assert args["X"].shape[1] == args["X_val"].shape[1] == len(FEATURES)
    late = FEATURES.index("late")
    train_mean = np.mean([10.0 - i for i in range(N) if is_training(i)])
    assert sorted(args["X_val"][:, late]) == sorted([train_mean, 10.0 - 0, 10.0 - 8])


def row_missing_message(caller):
    return (
        caller + ": some rows in `train`/`validation` had no matching feature row -- check that every id selected "
        "there actually exists in the root concept's table."
    )


def null_feature_message(columns):
    return (
        "TabICLFineTuner: feature column(s) " + columns + " contain a NULL value on an otherwise-matched row (every "
        "id was found -- this is not a missing-row problem) -- clean the underlying data, or pass a handle_missing "
        "option if this class offers one."
    )


def no_holdout_row(model, customer):
    model.con.execute("INSERT INTO holdout (id, truth) VALUES ('404', 1.0)")


def null_on_training_rows(model, customer):
    model.con.execute("UPDATE customer SET zed = NULL, flag = NULL WHERE id IN ('1', '2')")


def null_on_holdout_row(model, customer):
    model.con.execute("UPDATE customer SET alpha = NULL WHERE id = '8'")


def text_feature(model, customer):
    customer.city = model.Property(f"{customer} has {String:city}")
    model.con.execute("UPDATE customer SET city = 'c' || (CAST(id AS INTEGER) % 3)")


@pytest.mark.parametrize(
    "spoil, mode, message",
    [
        (no_holdout_row, "error", row_missing_message("TabICLFineTuner")),
        (no_holdout_row, "mean", row_missing_message("TabICLFineTuner")),
        (null_on_training_rows, "error", null_feature_message("['zed', 'flag']")),
        (null_on_holdout_row, "error", null_feature_message("['alpha']")),
        (text_feature, "mean",
         "TabICLFineTuner: non-numeric feature column(s) [('city', 'VARCHAR')] -- unlike "
         "TabICL.predict() (which routes categorical/text features through anofox-tabfm's own encoding), tabicl's "
         "own estimator only accepts numeric features directly. Restrict the schema to numeric properties for this "
         "call."),
    ],
)
def test_data_refusals(model, tabicl_package, tmp_path, spoil, mode, message):
    customer, holdout = customers(model)
    spoil(model, customer)
    ft = TabICLFineTuner(model, train=model.select(customer.id, customer.label),
                         validation=model.select(holdout.id, holdout.truth), handle_missing=mode)
    with pytest.raises(ValueError) as err:
        ft.finetune(tmp_path)
    assert str(err.value) == message
    assert not (tmp_path / "best.ckpt").exists()


@pytest.mark.parametrize(
    "train, message",
    [
        (lambda m, c: None, r"^TabICL could not resolve a root concept from None -- pass e\.g\. "),
        (lambda m, c: m.select(c.id),
         r"^TabICL: could not resolve a target property from `train` -- pass e\.g\. "),
    ],
)
def test_set_up_errors_pass_through(model, tabicl_package, tmp_path, train, message):
    customer, _ = customers(model)
    with pytest.raises(ValueError, match=message):
        TabICLFineTuner(model, train=train(model, customer)).finetune(tmp_path)


def test_two_fine_tuners_keep_their_own_views(model, tabicl_package, tmp_path):
    customer, holdout = customers(model)
    first = TabICLFineTuner(model, train=model.select(customer.id, customer.label))
    second = TabICLFineTuner(model, train=model.select(customer.id, customer.label), handle_missing="mean")
    first.finetune(tmp_path / "a")
    second.finetune(tmp_path / "b")
    views = {row[0] for row in model.con.execute(
        "SELECT view_name FROM duckdb_views() WHERE view_name LIKE 'sovra_tabicl_ft_%'").fetchall()}
    assert views == {"sovra_tabicl_ft_" + first._tabicl.tabicl_name, "sovra_tabicl_ft_" + second._tabicl.tabicl_name}
