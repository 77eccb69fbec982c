"""The metric catalogue, label alignment and metric computation of the predictive
estimators, against values worked out by hand and, for the rank-based area
under the curve, against SciPy's Mann-Whitney U statistic."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from kelvo_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    higher_is_better,
    supported_metrics,
    validate_eval_metric,
)

CLASSIFICATION = ["accuracy", "f1", "macro_f1", "precision", "recall", "roc_auc"]
REGRESSION = ["mae", "mse", "r2", "rmse"]


# ---------------------------------------------------------------------------
# Catalogue and validation
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "task_type, expected",
    [
        ("binary_classification", CLASSIFICATION),
        ("multiclass_classification", CLASSIFICATION),
        ("classification", CLASSIFICATION),
        (None, CLASSIFICATION),
        ("", CLASSIFICATION),
        ("Regression", CLASSIFICATION),  # the test is case-sensitive
        ("regression", REGRESSION),
        ("quantile_regression", REGRESSION),
    ],
)
def test_supported_metrics_per_task_kind(task_type, expected):
    assert supported_metrics(task_type) == expected


@pytest.mark.parametrize(
    "eval_metric, task_type, expected",
    [
        (None, "anything at all", None),
        ("  ROC_AUC ", "binary_classification", "roc_auc"),
        ("F1", "classification", "f1"),
        ("F1", "multiclass_classification", "f1"),
        ("roc_auc", "multiclass_classification", "roc_auc"),
        ("R2", "regression", "r2"),
    ],
)
def test_validate_eval_metric_normalises(eval_metric, task_type, expected):
    assert validate_eval_metric(eval_metric, task_type) == expected


@pytest.mark.parametrize(
    "eval_metric, task_type, message",
    [
        (
            "auc",
            "regression",
            "eval_metric='auc' is not a supported metric. Supported for task_type='regression': "
            "mae, mse, r2, rmse.",
        ),
        (
            "   ",
            "binary_classification",
            "eval_metric='   ' is not a supported metric. Supported for task_type='binary_classification': "
            "accuracy, f1, macro_f1, precision, recall, roc_auc.",
        ),
        (
            "RMSE",
            "binary_classification",
            "eval_metric='RMSE' is a regression metric, but task_type='binary_classification' is a "
            "classification task. Supported here: accuracy, f1, macro_f1, precision, recall, roc_auc.",
        ),
        (
            "accuracy",
            "regression",
            "eval_metric='accuracy' is a classification metric, but task_type='regression' is a "
            "regression task. Supported here: mae, mse, r2, rmse.",
        ),
    ],
)
def test_validate_eval_metric_messages(eval_metric, task_type, message):
    with pytest.raises(ValueError) as info:
        validate_eval_metric(eval_metric, task_type)
    assert str(info.value) == message


def test_direction_and_formatting():
    assert [m for m in CLASSIFICATION + REGRESSION if not higher_is_better(m)] == ["mae", "mse", "rmse"]
    with pytest.raises(KeyError):
        higher_is_better("ROC_AUC")
    assert format_metric("accuracy", 0.5) == "accuracy: 0.500000"
    assert format_metric("accuracy", 1) == "accuracy: 1.000000"
    assert format_metric("rmse", 2 / 3) == "rmse: 0.666667"
    assert format_metric("r2", float("nan")) == "r2: nan"
    assert format_metric("roc_auc", None) == "roc_auc: not computable on this validation split"


# ---------------------------------------------------------------------------
# Alignment
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "y_true, y_pred, want_true, want_pred",
    [
        # truth read back from the database as text against integer predictions
        (["1", "0", "1"], [1, 0, 1], [1, 0, 1], [1, 0, 1]),
        (["1", 1, 1.0, "1.0", " 1 ", "1e0", True, 0.7], [1] * 8, [1] * 8, [1] * 8),
        ([0.5, 1.5, 2.5, -0.5], [0, 2, 2, 0], [0, 2, 2, 0], [0, 2, 2, 0]),
        # mixed: the numeric side indexes the categorical side's sorted classes
        (["fraud", "legit", "legit", "fraud"], [0, 1, 1, 0], [0, 1, 1, 0], [0, 1, 1, 0]),
        ([0, 1], ["legit", "fraud"], [0, 1], [1, 0]),
        (["True", "False"], [1, 0], [1, 0], [1, 0]),
        ([True, False], [1, 0], [1, 0], [1, 0]),
        (["a", "c"], [0, 2], [0, 1], [0, 2]),
        ([None, "fraud", "legit"], [0, 1, 2], [0, 1, 2], [0, 1, 2]),
        # both categorical: one index over the union
        (["a", "b"], ["b", "c"], [0, 1], [1, 2]),
        ([1, "x"], [1.0, "x"], [0, 2], [1, 2]),
        (["10", "9", "n/a"], ["10", "9", "n/a"], [0, 1, 2], [0, 1, 2]),
        # lengths are each side's own
        ([], [], [], []),
        ([], ["a", "b"], [], [0, 1]),
        ([1, 0, 1], [1], [1, 0, 1], [1]),
    ],
)
def test_align_classification_labels(y_true, y_pred, want_true, want_pred):
    got_true, got_pred = align_classification_labels(y_true, y_pred)
    assert got_true.tolist() == want_true
    assert got_pred.tolist() == want_pred


def test_alignment_of_series_and_arrays_makes_a_perfect_model_score_one():
    truth = pd.Series(["legit", "fraud", "fraud", "legit"])
    predictions = np.array([1, 0, 0, 1])
    aligned_true, aligned_pred = align_classification_labels(truth, predictions)
    assert compute_metric("accuracy", aligned_true, y_pred=aligned_pred) == 1.0
    assert compute_metric("accuracy", list(truth), y_pred=predictions) == 0.0  # why callers align


@pytest.mark.parametrize(
    "y_true, error",
    [([float("nan"), 1.0], ValueError), (["inf", "0"], OverflowError), ([10 ** 400, 1], OverflowError)],
)
def test_alignment_errors_pass_through(y_true, error):
    with pytest.raises(error):
        align_classification_labels(y_true, [0, 1])


# ---------------------------------------------------------------------------
# Computation
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, y_true, y_pred, y_score, expected",
    [
        ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.4, 0.35, 0.8], 0.75),
        ("roc_auc", [0, 1, 0, 1], None, [0.3, 0.3, 0.3, 0.3], 0.5),
        ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.2, 0.3, 0.4], 1.0),
        ("roc_auc", [1, 1, 0, 0], None, [0.1, 0.2, 0.3, 0.4], 0.0),
        ("roc_auc", ["fraud", "legit", "legit"], None, [0.9, 0.2, 0.3], 0.0),  # scores are legit's
        ("roc_auc", [1, 1, 1], None, [0.1, 0.5, 0.9], None),
        ("roc_auc", [0, 1, 2], None, [0.1, 0.5, 0.9], None),
        ("roc_auc", [0, 1], [0, 1], None, None),
        ("accuracy", [0, 1, 1, 0], [0, 1, 0, 0], None, 0.75),
        ("accuracy", [0, 1], None, None, None),
        ("macro_f1", [0, 0, 1], [0, 2, 1], None, (2 / 3 + 1.0 + 0.0) / 3),
        # positive label: the greatest class in truth or predictions
        ("f1", [0, 0, 0], [0, 0, 0], None, 1.0),
        ("precision", [0, 0, 0], [0, 0, 0], None, 1.0),
        ("recall", [0, 0, 0], [0, 0, 0], None, 1.0),
        ("f1", [0, 0, 0], [0, 1, 0], None, 0.0),
        ("precision", [0, 0, 0], [0, 1, 0], None, 0.0),
        ("recall", [0, 0, 0], [0, 1, 0], None, 0.0),
        # tp=2 fp=1 fn=1 for the positive label 1
        ("precision", [1, 1, 1, 0, 0], [1, 1, 0, 1, 0], None, 2 / 3),
        ("recall", [1, 1, 1, 0, 0], [1, 1, 0, 1, 0], None, 2 / 3),
        ("f1", [1, 1, 1, 0, 0], [1, 1, 0, 1, 0], None, 2 / 3),
        # three classes: one-against-the-rest of class 2 (tp=1, fp=0, fn=1)
        ("recall", [0, 2, 2, 1], [0, 2, 1, 1], None, 0.5),
        ("mse", [1.0, 2.0, 3.0], [1.0, 2.0, 5.0], None, 4 / 3),
        ("rmse", [1.0, 2.0, 3.0], [1.0, 2.0, 5.0], None, math.sqrt(4 / 3)),
        ("mae", ["1", "2", "3"], [2.0, 2.0, 2.0], None, 2 / 3),
        ("r2", [1.0, 2.0, 3.0], [1.0, 2.0, 5.0], None, 1 - 4 / 2),
        ("r2", [4.0, 4.0, 4.0], [4.0, 4.0, 4.0], None, None),
        ("mse", [1.0, 2.0], None, None, None),
        ("nonsense", [1.0, 2.0], [1.0, 2.0], None, None),
    ],
)
def test_compute_metric_values(name, y_true, y_pred, y_score, expected):
    got = compute_metric(name, y_true, y_pred=y_pred, y_score=y_score)
    if expected is None:
        assert got is None
    else:
        assert type(got) is float
        assert got == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("name", CLASSIFICATION + REGRESSION)
def test_empty_truth_has_no_value(name):
    assert compute_metric(name, [], y_pred=[], y_score=[]) is None


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_roc_auc_matches_mann_whitney_with_ties(seed):
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, 2, size=60)
    truth[:2] = [0, 1]
    scores = rng.integers(0, 6, size=60) / 5.0  # few distinct values: many ties
    u = stats.mannwhitneyu(scores[truth == 1], scores[truth == 0]).statistic
    expected = u / ((truth == 1).sum() * (truth == 0).sum())
    assert compute_metric("roc_auc", truth, y_score=scores) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "name, kwargs",
    [
        ("accuracy", {"y_pred": [0, 1]}),
        ("roc_auc", {"y_score": [0.1, 0.2, 0.3, 0.4]}),
        ("rmse", {"y_pred": [1.0, 2.0, 3.0, 4.0], "y_score": [0.5]}),
    ],
)
def test_compute_metric_refuses_lengths_that_differ(name, kwargs):
    with pytest.raises(ValueError, match="compute_metric"):
        compute_metric(name, [0, 1, 1], **kwargs)


def test_regression_values_that_are_not_numbers_raise():
    with pytest.raises(ValueError):
        compute_metric("mse", ["a", "b"], y_pred=[1.0, 2.0])
