"""Validation scoring, context-size tuning and coverage ensembles of the tabular estimator.

Oracles: hand values, scipy's Mann-Whitney U, pandas joins of the stored
predictions with held-out labels, and the windows' own model calls.
"""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import mannwhitneyu

from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from kelvo_duckdb.types import Float, Integer

N = 90


def spend(i):
    v = (i * 37) % 100
    return float(v if v < 50 else v + 10)


def churn(i):
    return int(spend(i) > 50)


def amount(i):
    return 3.0 * spend(i) + 7.0


def customers(model, task="classification"):
    """Customer(id, age, spend, label): a third unlabelled; Holdout(id, truth) holds those rows' real labels."""
    label_type = Integer if task == "classification" else Float
    truth = churn if task == "classification" else amount
    customer = model.Concept("Customer")
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.label = model.Property(f"{customer} has {label_type:label}")
    holdout = model.Concept("Holdout")
    holdout.truth = model.Property(f"{holdout} has {label_type:truth}")
    rows = [(i, 20 + i % 40, spend(i), truth(i) if i % 3 else None) for i in range(N)]
    model.con.executemany("INSERT INTO customer (id, age, spend, label) VALUES (?, ?, ?, ?)", rows)
    model.con.executemany(
        "INSERT INTO holdout (id, truth) VALUES (?, ?)", [(i, truth(i)) for i in range(N) if i % 3 == 0]
    )
    return customer, holdout


def estimator(model, task="classification", **kwargs):
    customer, holdout = customers(model, task)
    est = TabICL(
        model, train=model.select(customer.id, customer.label), validation=model.select(holdout.id, holdout.truth),
        task_type=task, **kwargs,
    )
    return est, customer, holdout


def stored(model, est):
    return model.con.execute(
        'SELECT * FROM "sovra_tabicl_pred_' + est.tabicl_name + '" ORDER BY CAST(id AS BIGINT)'
    ).df()


def holdout_join(model, est):
    truth = model.con.execute("SELECT CAST(id AS VARCHAR) AS id, truth FROM holdout").df()
    return truth.merge(stored(model, est), on="id")


# ---------------------------------------------------------------------------
# Area under the curve


@pytest.mark.parametrize(
    "actual, scores, expected",
    [
        ([False, True, False, True], [0.1, 0.4, 0.35, 0.8], 1.0),
        ([True, False, True, False], [0.5, 0.5, 0.5, 0.5], 0.5),
        ([True, True, False], [0.1, 0.2, 0.9], 0.0),
        ([True, False, False, True, False], [0.3, 0.3, 0.1, 0.9, 0.6], None),
        ([True, True], [0.1, 0.2], float("nan")),
        ([False, False, False], [0.1, 0.2, 0.3], float("nan")),
    ],
)
def test_binary_auroc(actual, scores, expected):
    got = pt._binary_auroc(actual, scores)
    if expected is None:
        pos = [s for a, s in zip(actual, scores) if a]
        neg = [s for a, s in zip(actual, scores) if not a]
        expected = mannwhitneyu(pos, neg).statistic / (len(pos) * len(neg))
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected)


def test_binary_auroc_matches_mann_whitney_on_random_ties():
    rng = np.random.default_rng(3)
    actual = rng.random(200) < 0.4
    scores = np.round(rng.random(200), 1)  # many ties
    u = mannwhitneyu(scores[actual], scores[~actual]).statistic
    assert pt._binary_auroc(actual, scores) == pytest.approx(u / (actual.sum() * (~actual).sum()))


# ---------------------------------------------------------------------------
# Coverage windows


def frame(n):
    return pd.DataFrame({"id": np.arange(n), "label": np.arange(n) % 2})


@pytest.mark.parametrize(
    "mode, n, m, cap, sizes",
    [
        ("independent", 10, 3, None, [3, 3, 3]),
        ("independent", 2, 5, None, [1, 1, 1, 1, 1]),
        ("independent", 200, 3, 500, [200, 200, 200]),
        ("disjoint", 10, 3, None, [4, 3, 3]),
        ("disjoint", 10, 3, 2, [2, 2, 2]),
        ("disjoint", 2, 4, None, [1, 1, 0, 0]),
    ],
)
def test_window_sizes(model, mode, n, m, cap, sizes):
    est = TabICL(model, seed=7)
    windows = est._make_coverage_windows(frame(n), m, mode, cap)
    assert [len(w) for w in windows] == sizes
    for w in windows:
        assert w["id"].is_unique and list(w.columns) == ["id", "label"]
        assert (w["label"] == w["id"] % 2).all()  # rows stay whole
    again = est._make_coverage_windows(frame(n), m, mode, cap)
    assert all(a.equals(b) for a, b in zip(windows, again))


def test_disjoint_windows_partition_and_cap_cuts_each_chunk(model):
    est = TabICL(model, seed=11)
    full = est._make_coverage_windows(frame(10), 3, "disjoint", None)
    ids = sorted(i for w in full for i in w["id"])
    assert ids == list(range(10))
    capped = est._make_coverage_windows(frame(10), 3, "disjoint", 2)
    # The cap keeps each chunk's first rows; the rest belong to no window.
    assert [list(c["id"]) for c in capped] == [list(w["id"])[:2] for w in full]


def test_independent_window_i_is_seeded_with_seed_plus_i(model):
    first = TabICL(model, seed=42)._make_coverage_windows(frame(50), 3, "independent", 10)
    shifted = TabICL(model, seed=43)._make_coverage_windows(frame(50), 2, "independent", 10)
    assert sorted(first[1]["id"]) == sorted(shifted[0]["id"])
    assert sorted(first[2]["id"]) == sorted(shifted[1]["id"])


@pytest.mark.parametrize("mode", ["independent", "disjoint"])
def test_no_labelled_rows_has_no_windows(model, mode):
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): no labeled training rows to sample windows from\.$"):
        TabICL(model)._make_coverage_windows(frame(0), 2, mode, None)


# ---------------------------------------------------------------------------
# Combination of window results


def cls_window(rows):
    return pd.DataFrame(rows, columns=["id", "yhat", "yhat_score", "proba"])


@pytest.mark.parametrize(
    "windows, weights, expected",
    [
        (  # mean of two maps
            [[(1, "a", 0.6, {"a": 0.6, "b": 0.4})], [(1, "b", 0.8, {"a": 0.2, "b": 0.8})]],
            [0.5, 0.5], (1, "b", 0.6, {"a": 0.4, "b": 0.6}),
        ),
        (  # tie: first inserted label
            [[(1, "b", 0.5, {"a": 0.5, "b": 0.5})], [(1, "b", 0.5, {"a": 0.5, "b": 0.5})]],
            [0.5, 0.5], (1, "a", 0.5, {"a": 0.5, "b": 0.5}),
        ),
        (  # no maps: weighted vote
            [[(1, "a", 0.9, None)], [(1, "b", 0.9, None)], [(1, "a", 0.9, None)]],
            [1 / 3, 1 / 3, 1 / 3], (1, "a", 2 / 3, {}),
        ),
        (  # one window
            [[(1, "b", 0.7, {"a": 0.3, "b": 0.7})]], [1.0], (1, "b", 0.7, {"a": 0.3, "b": 0.7}),
        ),
        (  # a map in one window only is not rescaled
            [[(1, "a", 0.9, None)], [(1, "b", 0.7, {"a": 0.3, "b": 0.7})]],
            [0.5, 0.5], (1, "b", 0.35, {"a": 0.15, "b": 0.35}),
        ),
        (  # a zero-weight window still places its labels, at 0.0
            [[(1, "c", 0.9, {"c": 0.9, "a": 0.1})], [(1, "a", 1.0, {"a": 1.0})]],
            [0.0, 1.0], (1, "a", 1.0, {"c": 0.0, "a": 1.0}),
        ),
    ],
)
def test_combine_classification(windows, weights, expected):
    frames = [cls_window(w) for w in windows]
    before = [f.copy() for f in frames]
    out = pt._combine_window_results(frames, weights, "id", "classification")
    assert list(out.columns) == ["id", "yhat", "yhat_score", "proba"]
    key, yhat, score, proba = expected
    assert out["id"].tolist() == [key] and out["yhat"].tolist() == [yhat]
    assert out["yhat_score"][0] == pytest.approx(score)
    assert list(out["proba"][0]) == list(proba)
    assert out["proba"][0] == pytest.approx(proba)
    assert all(a.equals(b) for a, b in zip(frames, before))


def test_combine_regression_and_alignment():
    w0 = pd.DataFrame({"id": [3, 1, 2], "yhat": [10.0, 1.0, 5.0], "yhat_score": [None] * 3})
    w1 = pd.DataFrame({"id": [1, 3], "yhat": [3.0, 20.0], "yhat_score": [None] * 2})
    out = pt._combine_window_results([w0, w1], [0.5, 0.5], "id", "regression")
    assert list(out.columns) == ["id", "yhat", "yhat_score"]
    assert out["id"].tolist() == [3, 1]  # window 0's order; key 2 missing from window 1
    assert out["yhat"].tolist() == [15.0, 2.0]
    assert out["yhat_score"].isna().all()


# ---------------------------------------------------------------------------
# Weights


def acc_window(n_right, n=10):
    """Predictions for validation keys 0..n-1 (all labelled "a"), the first n_right right."""
    return pd.DataFrame({
        "id": [str(i) for i in range(n)],
        "yhat": ["a" if i < n_right else "b" for i in range(n)],
        "yhat_score": [1.0] * n,
        "proba": [None] * n,
    })


ACC_VAL = pd.DataFrame({"k": list(range(10)), "y": ["a"] * 10})  # integer keys meet text keys


def reg_window(values, keys=(0,)):
    return pd.DataFrame({"id": list(keys), "yhat": values, "yhat_score": [None] * len(values)})


REG_VAL = pd.DataFrame({"k": [0], "y": [0.0]})


def map_window(maps):
    return pd.DataFrame({
        "id": list(range(len(maps))), "yhat": [max(m, key=m.get) for m in maps],
        "yhat_score": [max(m.values()) for m in maps], "proba": maps,
    })


# Each window is sure where it is right and unsure where it is wrong: alone 0.5, together 1.0.
SURE_A = map_window([{"a": 0.9, "b": 0.1}] * 2 + [{"a": 0.6, "b": 0.4}] * 2)
SURE_B = map_window([{"a": 0.4, "b": 0.6}] * 2 + [{"a": 0.1, "b": 0.9}] * 2)
MAP_VAL = pd.DataFrame({"k": [0, 1, 2, 3], "y": ["a", "a", "b", "b"]})


@pytest.mark.parametrize(
    "task, windows, val, combiner, expected",
    [
        ("classification", [acc_window(10)] * 4, None, "mean", [0.25] * 4),
        ("classification", [acc_window(8), acc_window(6), acc_window(7)], ACC_VAL, "val_performance_weighting",
         [0.200001 / 0.300003, 0.000001 / 0.300003, 0.100001 / 0.300003]),
        ("regression", [reg_window([2.0]), reg_window([-4.0])], REG_VAL, "val_performance_weighting",
         [2.000001 / 2.000002, 0.000001 / 2.000002]),
        ("classification", [acc_window(5)] * 3, ACC_VAL, "val_performance_weighting", [1 / 3] * 3),
        ("classification", [acc_window(5)], ACC_VAL, "ensemble_selection", [1.0]),
        # Greedy: [0,1] -> [1,1] -> [1,2] (exact) -> [1,3]; the best round, not the last, is kept.
        ("regression", [reg_window([2.0]), reg_window([-1.0])], REG_VAL, "ensemble_selection", [1 / 3, 2 / 3]),
        # Greedy: ties go to the lower window; the peak [1,1] is kept over the equal [2,2].
        ("regression", [reg_window([1.0]), reg_window([-1.0])], REG_VAL, "ensemble_selection", [0.5, 0.5]),
        # Greedy on accuracy: [1,0] (tie to window 0) -> [1,1] at 1.0 -> [2,1], [3,1] only equal it.
        ("classification", [SURE_A, SURE_B], MAP_VAL, "ensemble_selection", [0.5, 0.5]),
        ("classification", [SURE_A, SURE_B], MAP_VAL, "val_performance_weighting", [0.5, 0.5]),
        # Window 0 alone is exact: it is picked in round 1 and never beaten.
        ("regression", [reg_window([0.0]), reg_window([3.0])], REG_VAL, "ensemble_selection", [1.0, 0.0]),
    ],
)
def test_weights(model, task, windows, val, combiner, expected):
    est = TabICL(model, task_type=task)
    weights = est._determine_ensemble_weights(windows, combiner, val, "id")
    assert weights == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert sum(weights) == pytest.approx(1.0)


@pytest.mark.parametrize("m, rounds", [(1, 2), (2, 4), (3, 6), (4, 8), (5, 10), (7, 10), (11, 11), (12, 12)])
def test_selection_rounds(m, rounds):
    assert pt._selection_rounds(m) == rounds


@pytest.mark.parametrize("combiner", ["val_performance_weighting", "ensemble_selection"])
def test_window_without_validation_overlap_is_refused(model, combiner):
    est = TabICL(model)
    windows = [acc_window(5), acc_window(5).assign(id=lambda f: "x" + f["id"])]
    with pytest.raises(ValueError, match=r"scored -inf against validation .* match the root concept's primary key"):
        est._determine_ensemble_weights(windows, combiner, ACC_VAL, "id")
    assert est._determine_ensemble_weights(windows, "mean", None, "id") == [0.5, 0.5]


def test_window_score_counts_duplicates_and_compares_label_texts(model):
    est = TabICL(model)
    window = pd.DataFrame({"id": ["1", "2"], "yhat": ["1", "1"], "yhat_score": [1.0, 1.0], "proba": [None, None]})
    val = pd.DataFrame({"k": [1, 1, 2], "y": [1, 1, 0]})
    assert est._score_window_on_validation(window, val, "id") == pytest.approx(2 / 3)
    as_float = pd.DataFrame({"k": [1], "y": [1.0]})
    assert est._score_window_on_validation(window, as_float, "id") == 0.0


def test_selection_round_without_usable_trial_keeps_best_so_far(model):
    # Trials never meet a validation row: the first round has no window to add.
    est = TabICL(model, task_type="regression")
    windows = [reg_window([1.0], keys=(5,)), reg_window([2.0], keys=(5,))]
    assert est._ensemble_selection_weights(windows, REG_VAL, "id") == [0.5, 0.5]


# ---------------------------------------------------------------------------
# End to end: score


def test_score_classification_against_held_out_labels(model):
    est, _, _ = estimator(model, eval_metric="roc_auc")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # held-out rows: no overlap warning
        result = est.score()
    assert list(result) == ["accuracy", "n", "auroc", "eval_metric", "eval_score"]
    joined = holdout_join(model, est)
    assert result["n"] == len(joined) == N // 3
    assert result["accuracy"] == pytest.approx((joined["predicted_label"] == joined["truth"].astype(str)).mean())
    positive = joined["truth"] == 1
    u = mannwhitneyu(joined["probs"][positive], joined["probs"][~positive]).statistic
    assert result["auroc"] == pytest.approx(u / (positive.sum() * (~positive).sum()))
    assert result["accuracy"] > 0.9
    assert result["eval_metric"] == "roc_auc" and result["eval_score"] == pytest.approx(result["auroc"])
    assert est.eval_score == result["eval_score"]


def test_score_regression_against_held_out_values(model):
    est, _, _ = estimator(model, "regression", eval_metric="mae")
    result = est.score(context_rows=40)
    assert list(result) == ["rmse", "mae", "r2", "n", "eval_metric", "eval_score"]
    joined = holdout_join(model, est)
    err = joined["predicted_value"] - joined["truth"]
    total = ((joined["truth"] - joined["truth"].mean()) ** 2).sum()
    assert result["n"] == N // 3
    assert result["rmse"] == pytest.approx(np.sqrt((err ** 2).mean()))
    assert result["mae"] == pytest.approx(err.abs().mean()) == pytest.approx(result["eval_score"])
    assert result["r2"] == pytest.approx(1 - (err ** 2).sum() / total)


def test_score_warns_on_training_keys_and_handles_no_overlap(model):
    est, customer, holdout = estimator(model)
    with pytest.warns(UserWarning, match=r"^sovra: TabICL\.score\(\): 60 validation row\(s\) are also labelled"):
        est.score(validation=model.select(customer.id, customer.label))
    model.con.execute("UPDATE holdout SET id = 'x' || id")
    result = est.score()
    assert result["n"] == 0 and math.isnan(result["accuracy"]) and "auroc" not in result


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda est, c, h: TabICL(est.model, train=est.train_rel).score(),
         r"^TabICL\.score\(\): no validation relation given and no self\.val_rel set\.$"),
        (lambda est, c, h: est.score(validation=est.model.select(h.id)),
         r"^TabICL\.score\(\): `validation` must select \(id, target\) columns\.$"),
        (lambda est, c, h: TabICL(est.model, train=est.train_rel).tune(),
         r"^TabICL\.tune\(\): self\.val_rel must be set to score candidates against\.$"),
        (lambda est, c, h: est.tune([100, -5]),
         r"^TabICL\.tune\(\): context_rows must be None \(no cap\) or a row count >= 0, got -5\.$"),
    ],
)
def test_score_and_tune_refusals(model, make, message):
    est, customer, holdout = estimator(model)
    with pytest.raises(ValueError, match=message):
        make(est, customer, holdout)
    tables = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'sovra_tabicl_pred%'")
    assert tables.fetchall() == []


# ---------------------------------------------------------------------------
# End to end: tune


NAN = float("nan")


@pytest.mark.parametrize(
    "results, key, desc, best",
    [
        ({1000: {"auroc": 0.81}, 5000: {"auroc": 0.86}, 10000: {"auroc": 0.86}}, "auroc", True, 5000),
        ({1000: {"rmse": 3.2}, 5000: {"rmse": 2.9}, 10000: {"rmse": 3.0}}, "rmse", False, 5000),
        ({1000: {"r2": 0.5, "eval_score": 0.5}, 5000: {"r2": 0.7, "eval_score": 0.7},
          10000: {"r2": 0.6, "eval_score": 0.6}}, "eval_score", True, 5000),
        ({1000: {"accuracy": 0.7}, 5000: {"accuracy": 0.9}, 10000: {"accuracy": 0.8}}, "auroc", True, 5000),
        ({1000: {"auroc": NAN, "accuracy": NAN}, 5000: {"auroc": 0.6}, None: {"auroc": 0.7}}, "auroc", True, None),
        ({1000: {"rmse": NAN}, 5000: {"rmse": 4.0}}, "rmse", False, 5000),
        ({1000: {"eval_score": None, "accuracy": 0.9}, 5000: {"eval_score": 0.2}}, "eval_score", True, 5000),
        ({1000: {"eval_score": None}, 5000: {"rmse": NAN}}, "eval_score", False, pt._NO_CANDIDATE),
    ],
)
def test_tune_choice(results, key, desc, best):
    assert pt._choose_candidate(results, key, desc) == best


def test_tune_sweeps_candidates_and_picks_the_best(model):
    est, _, _ = estimator(model, "regression")
    out = est.tune([20, 5, 20, None])
    assert list(out) == ["best_context_rows", "results"]
    assert list(out["results"]) == [20, 5, None]
    rmse = {c: r["rmse"] for c, r in out["results"].items()}
    assert out["best_context_rows"] == min(rmse, key=rmse.get)
    assert rmse[5] > rmse[None]  # five rows of context are plainly worse than sixty
    # The stored predictions are the last candidate's (all sixty labelled rows).
    last = holdout_join(model, est)
    assert np.sqrt(((last["predicted_value"] - last["truth"]) ** 2).mean()) == pytest.approx(rmse[None])


def test_tune_ranks_by_eval_metric_and_refuses_when_none_is_usable(model):
    est, _, _ = estimator(model, "regression", eval_metric="r2")
    out = est.tune([5, None])
    r2 = {c: r["eval_score"] for c, r in out["results"].items()}
    assert out["best_context_rows"] == max(r2, key=r2.get)
    model.con.execute("UPDATE holdout SET truth = 1.0")  # constant truth: r2 is not computable
    with pytest.raises(RuntimeError, match=r"^TabICL\.tune\(\): no candidate produced a usable score\.$"):
        est.tune([5, None])


def test_tune_classification_default_candidates(model):
    est, _, _ = estimator(model)
    out = est.tune()
    assert list(out["results"]) == [1000, 5000, 10000]
    aucs = [r["auroc"] for r in out["results"].values()]
    # Every candidate exceeds the 60 labelled rows, so all equal and the first wins.
    assert aucs[0] == aucs[1] == aucs[2] and out["best_context_rows"] == 1000


# ---------------------------------------------------------------------------
# End to end: predict_ensemble


def window_results(est, m):
    """Each window's own model call, rerun on the views the ensemble left behind."""
    out = []
    for i in range(m):
        view = "sovra_tabicl_data_" + est.tabicl_name + "_w" + str(i)
        cols = [r[0] for r in est.model.con.execute('DESCRIBE "' + view + '"').fetchall()]
        feats = [c for c in cols if c not in ("id", "label", "__tabicl_rowid")]
        result = est._run_tabfm(view, "id", "label", feats)
        order = np.argsort(result["id"].astype(int).to_numpy(), kind="stable")
        out.append(result.iloc[order].reset_index(drop=True))
    return out


def test_ensemble_mean_classification_averages_window_probabilities(model):
    est, customer, _ = estimator(model)
    rel = est.predict_ensemble(coverage_members=3, coverage_mode="disjoint")
    assert rel.name == "predictions"
    got = stored(model, est)
    assert len(got) == N
    windows = window_results(est, 3)
    expected = np.mean([[pt._positive_probability(p, "1") for p in w["proba"]] for w in windows], axis=0)
    assert got["probs"].to_numpy() == pytest.approx(expected)
    # Queryable like predict(): the mirrored column on the root rows.
    mirrored = model.con.execute("SELECT predictions_probs FROM customer ORDER BY CAST(id AS BIGINT)").df()
    assert mirrored["predictions_probs"].to_numpy() == pytest.approx(expected)


def test_ensemble_mean_regression_and_domain(model):
    est, customer, holdout = estimator(model, "regression")
    est.predict_ensemble(domain=model.select(holdout.id), coverage_members=2, context_rows=25)
    got = stored(model, est)
    assert sorted(got["id"].astype(int)) == [i for i in range(N) if i % 3 == 0]
    windows = window_results(est, 2)
    expected = (windows[0].set_index("id")["yhat"] + windows[1].set_index("id")["yhat"]) / 2
    expected.index = expected.index.astype(str)
    assert got["predicted_value"].to_numpy() == pytest.approx(expected.loc[got["id"].astype(str)].to_numpy())


@pytest.mark.parametrize("combiner", ["val_performance_weighting", "ensemble_selection"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_ensemble_weighted_combiners_run_end_to_end(model, combiner, task):
    est, _, _ = estimator(model, task)
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint", combiner=combiner)
    joined = holdout_join(model, est)
    assert len(stored(model, est)) == N and len(joined) == N // 3
    if task == "classification":
        assert (joined["predicted_label"] == joined["truth"].astype(str)).mean() > 0.85
    else:
        # The combination is a convex mix of the windows' predictions.
        windows = window_results(est, 2)
        lo = np.minimum(windows[0]["yhat"], windows[1]["yhat"]).to_numpy()
        hi = np.maximum(windows[0]["yhat"], windows[1]["yhat"]).to_numpy()
        got = stored(model, est)["predicted_value"].to_numpy()
        assert np.all(got >= lo - 1e-9) and np.all(got <= hi + 1e-9)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"coverage_mode": "rolling"}, r"^coverage_mode must be one of \['disjoint', 'independent'\], got 'rolling'$"),
        ({"combiner": "median"},
         r"^combiner must be one of \['ensemble_selection', 'mean', 'val_performance_weighting'\], got 'median'$"),
        ({"coverage_members": 0}, r"^coverage_members must be >= 1, got 0$"),
        ({"context_rows": -1},
         r"^predict_ensemble\(\): context_rows must be None \(no cap\) or a row count >= 0, got -1\.$"),
        ({"coverage_members": 61, "coverage_mode": "disjoint"},
         r"^coverage_members \(61\) must be <= the number of labeled training rows \(60\) for "
         r"coverage_mode='disjoint'\.$"),
    ],
)
def test_ensemble_refusals(model, kwargs, message):
    est, _, _ = estimator(model)
    with pytest.raises(ValueError, match=message):
        est.predict_ensemble(**kwargs)


@pytest.mark.parametrize("combiner", ["val_performance_weighting", "ensemble_selection"])
def test_weighted_combiner_needs_validation_relation(model, combiner):
    customer, _ = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.label))
    with pytest.raises(ValueError, match=r"^predict_ensemble\(combiner='" + combiner
                       + r"'\) requires self\.val_rel to score windows against\.$"):
        est.predict_ensemble(combiner=combiner)
    est.predict_ensemble(coverage_members=1)  # "mean" needs no validation rows
    assert len(stored(model, est)) == N


def test_multi_label_sets_are_encoded_for_score_and_ensemble(model):
    from kelvo_duckdb.types import String

    customer = model.Concept("Customer")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.tags = model.Property(f"{customer} has {String:tags}")
    model.con.executemany("INSERT INTO customer (id, spend) VALUES (?, ?)", [(i, spend(i)) for i in range(N)])

    class Tags:
        """Label sets per key (a list column, as a query of a list property would give)."""
        projections = [None, type("P", (), {"name": "tags"})()]
        concept = customer

        def __init__(self, start):
            self.start = start

        def to_df(self):
            keys = list(range(self.start, N, 2))
            return pd.DataFrame({"id": keys, "tags": [["tech", "sports"] if spend(i) > 50 else ["news"] for i in keys]})

    est = TabICL(model, train=Tags(0), validation=Tags(1), multi_label=True)
    result = est.score()
    assert result["n"] == N // 2 and result["accuracy"] == 1.0 and result["auroc"] == 1.0
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint", combiner="ensemble_selection")
    expected = ["sports|tech" if spend(i) > 50 else "news" for i in range(N)]
    assert stored(model, est)["predicted_label"].tolist() == expected


# ---------------------------------------------------------------------------
# Validation labels with NULLs


class FloatLabels:
    """A relation over a plain pandas frame, whose integer label column holding NULLs is float64 with NaN."""

    def __init__(self, model, sql):
        self.model, self.sql = model, sql

    def to_df(self):
        frame = self.model.con.execute(self.sql).df()
        return frame.astype({frame.columns[1]: "float64"})


def holdout_with_a_null(model, holdout):
    """The held-out labels with one of them NULL, read as a query (nullable integers) and straight (floats)."""
    model.con.execute("UPDATE holdout SET truth = NULL WHERE id = '3'")
    straight = FloatLabels(model, "SELECT id, truth FROM holdout")
    assert straight.to_df()["truth"].dtype == np.float64
    return {"query": model.select(holdout.id, holdout.truth), "straight": straight}


@pytest.mark.parametrize("read", ["query", "straight"])
def test_score_with_a_null_validation_label_and_integer_classes(model, read):
    est, _, holdout = estimator(model, eval_metric="f1")
    result = est.score(validation=holdout_with_a_null(model, holdout)[read])
    joined = holdout_join(model, est).dropna(subset=["truth"])
    truth = joined["truth"].astype(int).astype(str)
    assert result["n"] == len(joined) == N // 3 - 1
    assert result["accuracy"] == pytest.approx((joined["predicted_label"] == truth).mean())
    assert result["accuracy"] > 0.9
    positive = (truth == "1").to_numpy()
    u = mannwhitneyu(joined["probs"][positive], joined["probs"][~positive]).statistic
    assert result["auroc"] == pytest.approx(u / (positive.sum() * (~positive).sum()))
    predicted_positive = (joined["predicted_label"] == "1").to_numpy()
    tp = np.sum(predicted_positive & positive)
    assert result["eval_score"] == pytest.approx(2 * tp / (predicted_positive.sum() + positive.sum()))


def test_score_regression_leaves_out_rows_without_a_value(model):
    est, _, holdout = estimator(model, "regression")
    model.con.execute("UPDATE holdout SET truth = NULL WHERE id = '3'")
    result = est.score(validation=FloatLabels(model, "SELECT id, truth FROM holdout"))
    joined = holdout_join(model, est).dropna(subset=["truth"])
    err = joined["predicted_value"] - joined["truth"]
    assert result["n"] == N // 3 - 1
    assert result["rmse"] == pytest.approx(np.sqrt((err ** 2).mean()))


@pytest.mark.parametrize(
    "labels, integer_labels, keys, expected, dtype",
    [
        (pd.Series([1.0, np.nan, 0.0]), True, [0, 2], [1, 0], np.int64),
        (pd.Series([1.0, np.nan, 0.0]), False, [0, 2], [1.0, 0.0], np.float64),  # trained on DOUBLE labels
        (pd.Series([1.5, np.nan, 0.0]), True, [0, 2], [1.5, 0.0], np.float64),  # not whole numbers
        (pd.Series([1, None, 0], dtype="Int64"), True, [0, 2], [1, 0], "Int64"),
        (pd.Series(["a", None, "b"], dtype=object), False, [0, 2], ["a", "b"], object),
        (pd.Series([2.0, 1.0, 0.0]), True, [0, 1, 2], [2, 1, 0], np.int64),
    ],
)
def test_validation_labels_are_read_like_the_training_labels(labels, integer_labels, keys, expected, dtype):
    frame = pd.DataFrame({"k": [10, 11, 12], "y": labels})
    out = pt._labels_like_training(frame, integer_labels)
    assert out["k"].tolist() == [10 + k for k in keys] and out["y"].tolist() == expected
    assert out["y"].dtype == dtype
    assert frame["y"].isna().sum() == labels.isna().sum()  # the caller's frame is left alone


def test_window_score_leaves_out_rows_without_a_label(model):
    est = TabICL(model)
    window = pd.DataFrame({"id": ["1", "2", "3"], "yhat": [1, 0, 1], "yhat_score": [1.0] * 3, "proba": [None] * 3})
    val = pd.DataFrame({"k": [1, 2, 3], "y": [1.0, 1.0, np.nan]})
    assert est._score_window_on_validation(window, pt._labels_like_training(val, True), "id") == 0.5
    assert est._score_window_on_validation(window, val.astype({"y": "Int64"}), "id") == 0.5


def test_ensemble_weights_from_validation_labels_with_a_null(model):
    est, customer, holdout = estimator(model)
    model.con.execute("UPDATE customer SET label = 1 - label WHERE CAST(id AS INTEGER) % 5 = 1")  # noisy windows
    est.val_rel = holdout_with_a_null(model, holdout)["straight"]
    est.predict_ensemble(coverage_members=3, coverage_mode="disjoint", combiner="val_performance_weighting")

    truth = model.con.execute("SELECT CAST(id AS VARCHAR) AS id, truth FROM holdout WHERE truth IS NOT NULL").df()
    windows = window_results(est, 3)
    scores = []
    for w in windows:
        joined = truth.merge(w.assign(id=w["id"].astype(str)), on="id")
        scores.append(float((joined["yhat"].astype(int) == joined["truth"]).mean()))
    shifted = np.array(scores) - min(scores) + 1e-6
    weights = shifted / shifted.sum()
    assert not np.allclose(weights, 1 / 3)  # the windows score apart
    expected = sum(wt * np.array([pt._positive_probability(p, "1") for p in w["proba"]])
                   for wt, w in zip(weights, windows))
    assert stored(model, est)["probs"].to_numpy() == pytest.approx(expected)
