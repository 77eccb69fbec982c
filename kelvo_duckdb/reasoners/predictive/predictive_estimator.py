"""What every estimator of the predictive reasoner shares: its training target's name, the check of
regression targets and the ``repr`` of its settings.

Kept apart from the graph network's module, so that an estimator that trains no graph network (the
tabular one, the forecaster) imports neither PyTorch nor PyTorch Geometric.
"""


def get_target_property_name(train_rel):
    """The name of the property a training query's second projection reads, or None."""
    projections = getattr(train_rel, "projections", None)
    if not hasattr(train_rel, "projections") or projections is None or len(projections) <= 1:
        return None
    proj = projections[1]
    if hasattr(proj, "expr"):
        proj = proj.expr
    if hasattr(proj, "name"):
        return proj.name
    return None


def check_finite_targets(call, frame, allow_missing):
    """Refuse regression targets (the frame's second column) that are infinite, or NaN unless ``allow_missing``."""
    import numpy as np
    import pandas as pd

    if frame is None or len(frame.columns) < 2 or len(frame) == 0:
        return
    values = pd.to_numeric(frame.iloc[:, 1], errors="coerce").astype("float64").to_numpy()
    bad = np.isinf(values) if allow_missing else ~np.isfinite(values)
    if bad.any():
        keys = frame.iloc[:, 0][bad].tolist()[:3]
        raise ValueError(
            call + ": the regression target " + repr(str(frame.columns[1])) + " is "
            + ("infinite" if allow_missing else "missing, NaN or infinite") + " in " + str(int(bad.sum()))
            + " row(s) (keys " + ", ".join(repr(k) for k in keys) + (", ..." if bad.sum() > 3 else "")
            + ") -- give those rows a finite target or leave them out of `train`."
        )


def estimator_repr(estimator):
    """``<Class key=value, ...>`` of an estimator's identifying settings that are set."""
    d = estimator.__dict__
    shown = []
    for key in ("gnn_name", "task_type", "table_name", "target_col", "time_col", "backend", "eval_metric",
                "eval_score"):
        if d.get(key) is not None:
            shown.append(key + "=" + repr(d[key]))
    return "<" + type(estimator).__name__ + " " + ", ".join(shown) + ">"
