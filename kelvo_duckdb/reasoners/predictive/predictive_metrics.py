"""Evaluation metrics shared by the predictive estimators.

The catalogue (``_METRICS``) names every metric an estimator may be asked
for, the kind of task it serves and the direction in which it improves.
``validate_eval_metric`` checks a requested name when an estimator is built,
``align_classification_labels`` puts truth read back from the database and
predicted class indices into one comparable domain, and ``compute_metric``
scores a validation split with NumPy alone.

A metric that has no value on the data (the area under the curve of a split
holding one class, the coefficient of determination of a constant truth) is
None, never a made-up number; ``format_metric`` reports it as not computable.
"""

import numpy as np

# name -> (task kind it applies to, whether a larger value is better)
_METRICS = {
    "accuracy": ("classification", True),
    "roc_auc": ("classification", True),
    "macro_f1": ("classification", True),
    "f1": ("classification", True),
    "precision": ("classification", True),
    "recall": ("classification", True),
    "rmse": ("regression", False),
    "mse": ("regression", False),
    "mae": ("regression", False),
    "r2": ("regression", True),
}


# ---------------------------------------------------------------------------
# Catalogue and validation
# ---------------------------------------------------------------------------


def _task_kind(task_type):
    """"regression" for any task-type spelling containing it, else "classification"."""
    if not task_type:
        return "classification"
    return "regression" if "regression" in str(task_type) else "classification"


def supported_metrics(task_type):
    """The metric names that serve ``task_type``'s kind, sorted."""
    kind = _task_kind(task_type)
    return sorted(name for name, (applies_to, _) in _METRICS.items() if applies_to == kind)


def validate_eval_metric(eval_metric, task_type):
    """The normalised name of ``eval_metric`` (None for None); ValueError when it cannot serve ``task_type``."""
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    supported = ", ".join(supported_metrics(task_type))
    if name not in _METRICS:
        raise ValueError(
            "eval_metric=" + repr(eval_metric) + " is not a supported metric. Supported for task_type="
            + repr(task_type) + ": " + supported + "."
        )
    kind = _task_kind(task_type)
    applies_to = _METRICS[name][0]
    if applies_to != kind:
        raise ValueError(
            "eval_metric=" + repr(eval_metric) + " is a " + applies_to + " metric, but task_type="
            + repr(task_type) + " is a " + kind + " task. Supported here: " + supported + "."
        )
    return name


def higher_is_better(name):
    """Whether a larger value of the (normalised) metric ``name`` is better."""
    return _METRICS[name][1]


def format_metric(name, value):
    """The report line of one metric value."""
    if value is None:
        return str(name) + ": not computable on this validation split"
    return str(name) + ": " + format(value, ".6f")


# ---------------------------------------------------------------------------
# Label alignment
# ---------------------------------------------------------------------------


def _numeric(values):
    """True when every value converts to a float (an empty side does)."""
    try:
        for v in values:
            float(v)
    except (TypeError, ValueError):
        return False
    return True


def _to_class(v):
    """The integer class of a numeric label: nearest integer, halves to even."""
    return round(float(v))


def align_classification_labels(y_true, y_pred):
    """(truth, predictions) encoded as integer classes in one comparable domain.

    Both sides numeric: each value rounded to its integer class. Both
    categorical: positions in the sorted union of their text forms. One of
    each: the numeric side is read as indices into the sorted classes of the
    categorical side, the convention of every model's arg-max.
    """
    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return np.array([_to_class(v) for v in y_true]), np.array([_to_class(v) for v in y_pred])
    if true_numeric != pred_numeric:
        categorical, numeric = (y_pred, y_true) if true_numeric else (y_true, y_pred)
        classes = sorted({str(v) for v in categorical})
        index = {c: i for i, c in enumerate(classes)}
        cat_encoded = np.array([index[str(v)] for v in categorical])
        num_encoded = np.array([_to_class(v) for v in numeric])
        return (num_encoded, cat_encoded) if true_numeric else (cat_encoded, num_encoded)
    classes = sorted({str(v) for v in y_true} | {str(v) for v in y_pred})
    index = {c: i for i, c in enumerate(classes)}
    return np.array([index[str(v)] for v in y_true]), np.array([index[str(v)] for v in y_pred])


# ---------------------------------------------------------------------------
# Computation
# ---------------------------------------------------------------------------


def _length(values):
    return int(np.asarray(values).reshape(-1).shape[0]) if np.ndim(values) else 1


def _check_lengths(name, y_true, **others):
    n = _length(y_true)
    for label, values in others.items():
        if values is None:
            continue
        m = _length(values)
        if m != n:
            raise ValueError(
                "compute_metric(" + repr(name) + ") got " + str(n) + " truth value(s) but " + str(m)
                + " " + label + " value(s); pass " + label + " with one entry per truth value, in the same row order."
            )


def compute_metric(name, y_true, y_pred=None, y_score=None):
    """The value of metric ``name`` on one validation split, or None when it has none.

    Classification metrics expect truth and predictions aligned by
    ``align_classification_labels``; ``y_score`` is the score of the greater
    truth label, used by ``roc_auc`` only.
    """
    _check_lengths(name, y_true, y_pred=y_pred, y_score=y_score)
    y_true = np.asarray(y_true)
    if y_true.size == 0:
        return None

    if name == "roc_auc":
        if y_score is None:
            return None
        if len(np.unique(y_true)) > 2:
            return None
        return _binary_roc_auc(y_true, y_score)

    if name in ("accuracy", "macro_f1", "f1", "precision", "recall"):
        if y_pred is None:
            return None
        y_pred = np.asarray(y_pred)
        if name == "accuracy":
            return float(np.mean(y_true == y_pred))
        classes = np.unique(np.concatenate([y_true.reshape(-1), y_pred.reshape(-1)]))
        if name == "macro_f1":
            return float(np.mean([_prf(y_true, y_pred, c)[2] for c in classes]))
        precision, recall, f1 = _prf(y_true, y_pred, classes[-1])
        return float({"precision": precision, "recall": recall, "f1": f1}[name])

    if name in ("rmse", "mse", "mae", "r2"):
        if y_pred is None:
            return None
        y_pred = np.asarray(y_pred, dtype=np.float64)
        y_true_f = np.asarray(y_true, dtype=np.float64)
        err = y_true_f - y_pred
        if name == "mse":
            return float(np.mean(err ** 2))
        if name == "rmse":
            return float(np.sqrt(np.mean(err ** 2)))
        if name == "mae":
            return float(np.mean(np.abs(err)))
        denom = float(np.sum((y_true_f - y_true_f.mean()) ** 2))
        if denom == 0.0:
            return None
        return float(1.0 - float(np.sum(err ** 2)) / denom)

    return None


def _prf(y_true, y_pred, positive):
    """(precision, recall, f1) for one positive label; zero denominators give 0.0."""
    pred_pos = y_pred == positive
    true_pos = y_true == positive
    tp = float(np.sum(pred_pos & true_pos))
    fp = float(np.sum(pred_pos & ~true_pos))
    fn = float(np.sum(~pred_pos & true_pos))
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def _binary_roc_auc(y_true, scores):
    """Area under the ROC curve by the rank sum, tied scores sharing their mean rank; None without two classes."""
    y_true = np.asarray(y_true)
    scores = np.asarray(scores, dtype=np.float64)
    classes = np.unique(y_true)
    if len(classes) != 2:
        return None
    negative_label, positive_label = classes[0], classes[1]
    n_pos = int(np.sum(y_true == positive_label))
    n_neg = int(np.sum(y_true == negative_label))
    if n_pos == 0 or n_neg == 0:
        return None
    n = len(scores)
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(n, dtype=np.float64)
    ranks[order] = np.arange(1, n + 1, dtype=np.float64)
    sorted_scores = scores[order]
    i = 0
    while i < n:
        j = i
        while j + 1 < n and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        if j > i:
            ranks[order[i:j + 1]] = (i + j + 2) / 2.0
        i = j + 1
    rank_sum_pos = float(np.sum(ranks[y_true == positive_label]))
    return float((rank_sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))
