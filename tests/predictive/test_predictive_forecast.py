"""Recursive multi-step forecasts through anofox_tabfm, end to end.

Oracles: series an easily learned pattern pins (each series holds its own
level), hand date arithmetic, and hand SQL over the working table.
"""

import datetime as dt

import numpy as np
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

LEVELS = {"A": 10.0, "B": 20.0}
LAST = {"A": dt.date(2024, 1, 20), "B": dt.date(2024, 1, 15)}


def sales(model, items=("A", "B")):
    """sales(item, day, qty, price): 20 daily rows per series, each series at its own level."""
    model.con.execute("CREATE TABLE sales (item VARCHAR, day DATE, qty DOUBLE, price DOUBLE)")
    rows = []
    for item in items:
        for k in range(20):
            day = LAST[item] - dt.timedelta(days=19 - k)
            rows.append((item, day, LEVELS[item], 1.0 + k % 3))
    model.con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", rows)
    return rows


def as_date(value):
    return value.date() if hasattr(value, "date") else value


def test_two_daily_series_three_steps(model):
    rows = sales(model)
    est = TabICLForecaster(model, "sales", "qty", "day", item_id_col="item", covariate_cols=["price"])
    out = est.forecast(3)
    # Step 1 sees only observed history: each series' own level.
    first = out[out["step"] == 1]
    np.testing.assert_allclose(first["predicted_value"], first["item_id"].map(LEVELS), atol=0.05)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert out.index.tolist() == list(range(6))
    assert out["step"].tolist() == [1, 1, 2, 2, 3, 3]
    got = sorted((r.item_id, as_date(r.time_col), r.step) for r in out.itertuples())
    assert got == sorted((item, LAST[item] + dt.timedelta(days=s), s) for item in LEVELS for s in (1, 2, 3))
    # Later steps lose the covariate lags (appended rows carry none) but stay nearer their own level.
    near = out["predicted_value"] - out["item_id"].map(LEVELS)
    assert (near.abs() < 5.0).all()

    # The working table grew by the six predicted rows, covariates NULL.
    work = '"' + est._working_table() + '"'
    assert model.con.execute("SELECT COUNT(*) FROM " + work).fetchone()[0] == len(rows) + 6
    appended = model.con.execute(
        "SELECT item_id, time_col, target_col, price FROM " + work + " WHERE time_col > DATE '2024-01-20' "
        "OR (item_id = 'B' AND time_col > DATE '2024-01-15') ORDER BY item_id, time_col").fetchall()
    expected = sorted((r.item_id, as_date(r.time_col), r.predicted_value) for r in out.itertuples())
    assert [(a, as_date(t), v) for a, t, v, _ in appended] == [(a, t, pytest.approx(v)) for a, t, v in expected]
    assert all(p is None for *_, p in appended)

    # A second call starts from the source again: the same time steps, not the following ones.
    again = est.forecast(3)
    assert sorted(zip(again["item_id"], again["time_col"].map(as_date))) == sorted(
        zip(out["item_id"], out["time_col"].map(as_date)))
    assert model.con.execute("SELECT COUNT(*) FROM " + work).fetchone()[0] == len(rows) + 6


def test_a_single_series(model):
    sales(model, items=("A",))
    out = TabICLForecaster(model, "sales", "qty", "day", lags=[1, 2], rolling_windows=[3]).forecast(2)
    assert out["item_id"].tolist() == ["__single_series__"] * 2
    assert [as_date(t) for t in out["time_col"]] == [dt.date(2024, 1, 21), dt.date(2024, 1, 22)]
    np.testing.assert_allclose(out["predicted_value"], LEVELS["A"], atol=0.05)


def test_feature_list_with_a_covariate(model):
    est = TabICLForecaster(model, "sales", "qty", "day", item_id_col="item", covariate_cols=["price"], lags=[1, 2])
    assert est._feature_columns() == [
        "item_id", "time_col_year", "time_col_month", "time_col_dow", "target_lag_1", "price_lag_1",
        "target_lag_2", "price_lag_2", "target_rollmean_7", "target_rollmean_28"]


def test_step_features_read_the_latest_rows(model):
    """The prediction side: lags from the most recent rows, the trailing mean over the last rows."""
    sales(model)
    model.con.execute("UPDATE sales SET qty = qty + EXTRACT(day FROM day)")
    est = TabICLForecaster(model, "sales", "qty", "day", item_id_col="item", covariate_cols=["price"],
                           lags=[1, 2], rolling_windows=[3])
    est._init_working_table()
    got = model.con.execute("SELECT item_id, time_col, target_lag_1, target_lag_2, price_lag_1, target_rollmean_3 "
                            "FROM (" + est._step_features_sql() + ") ORDER BY item_id").fetchall()
    src = model.con.execute("SELECT item, day, qty, price FROM sales ORDER BY item, day DESC").fetchall()
    for item, time, lag1, lag2, price1, mean3 in got:
        latest = [r for r in src if r[0] == item]
        assert as_date(time) == LAST[item] + dt.timedelta(days=1)
        assert (lag1, lag2, price1) == (latest[0][2], latest[1][2], latest[0][3])
        assert mean3 == pytest.approx(sum(r[2] for r in latest[:3]) / 3)


@pytest.mark.parametrize("kwargs, message", [
    (dict(freq="d"), "freq must be one of ['D', 'H', 'M', 'Q', 'W', 'Y'], got 'd'"),
    (dict(covariate_cols=["time_col", "item_id"]),
     "TabICLForecaster: covariate_cols cannot use reserved names ['item_id', 'time_col']."),
    (dict(lags=[1, True]), "TabICLForecaster: lags must hold whole numbers of at least 1, got True"),
    (dict(rolling_windows=[0]), "TabICLForecaster: rolling_windows must hold whole numbers of at least 1, got 0"),
])
def test_settings_refused_at_construction(model, kwargs, message):
    with pytest.raises(ValueError) as err:
        TabICLForecaster(model, "sales", "qty", "day", **kwargs)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("length, context_rows, message", [
    (0, None, "prediction_length must be >= 1, got 0"),
    (1.5, None, "TabICLForecaster.forecast: prediction_length must be a whole number of steps of at least 1, got 1.5"),
    ("2", None, "TabICLForecaster.forecast: prediction_length must be a whole number of steps of at least 1, got '2'"),
    (None, None, "TabICLForecaster.forecast: prediction_length must be a whole number of steps of at least 1, got None"),
    (True, None, "TabICLForecaster.forecast: prediction_length must be a whole number of steps of at least 1, got True"),
    (2, -5, "TabICLForecaster.forecast: context_rows must be None or a whole number of at least 1, got -5"),
])
def test_forecast_arguments_refused_before_any_statement(model, length, context_rows, message):
    sales(model)
    est = TabICLForecaster(model, "sales", "qty", "day", item_id_col="item")
    with pytest.raises(ValueError) as err:
        est.forecast(length, context_rows=context_rows)
    assert str(err.value).startswith(message)
    assert not model.con.execute(
        "SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = ?", [est._working_table()]).fetchone()[0]


def test_one_step_matches_lightgbm_on_hand_made_features(model):
    """A single series with a varied target: lags, trailing means and calendar parts made in pandas,
    lightgbm fitted with the extension's parameters on the history, predicting the next day."""
    import lightgbm as lgb
    import pandas as pd

    model.con.execute("CREATE TABLE s (day DATE, qty DOUBLE)")
    days = [dt.date(2024, 3, 1) + dt.timedelta(days=k) for k in range(30)]
    qty = [float((k * 7) % 11 + (k % 4) * 3) for k in range(30)]
    model.con.executemany("INSERT INTO s VALUES (?, ?)", list(zip(days, qty)))
    out = TabICLForecaster(model, "s", "qty", "day", lags=[1, 2], rolling_windows=[3]).forecast(1)

    frame = pd.DataFrame({"day": pd.to_datetime(days + [days[-1] + dt.timedelta(days=1)]), "y": qty + [np.nan]})
    feats = pd.DataFrame({
        "year": frame["day"].dt.year, "month": frame["day"].dt.month, "dow": (frame["day"].dt.dayofweek + 1) % 7,
        "lag1": frame["y"].shift(1), "lag2": frame["y"].shift(2),
        "mean3": frame["y"].shift(1).rolling(3, min_periods=1).mean(),
    }).astype(float)
    train = feats.iloc[:30].assign(label=qty).sort_values(list(feats.columns) + ["label"], na_position="last",
                                                          kind="mergesort")
    rows = len(train)
    clamp = lambda v, lo, hi: max(lo, min(hi, v))  # noqa: E731
    params = {
        "objective": "regression", "learning_rate": 0.1, "num_leaves": 31, "max_bin": 255,
        "min_data_in_leaf": clamp(rows // 10, 1, 20), "min_data_in_bin": clamp(rows // 10, 1, 3),
        "min_data_per_group": clamp(rows // 10, 1, 100), "min_sum_hessian_in_leaf": 0.001,
        "cat_smooth": clamp(rows // 100, 1, 10), "feature_pre_filter": False, "deterministic": True,
        "force_row_wise": True, "num_threads": 1, "verbosity": -1, "seed": 42,
    }
    x = train[list(feats.columns)].to_numpy()
    booster = lgb.train(params, lgb.Dataset(x, label=train["label"].to_numpy(), params=params), num_boost_round=100)
    expected = booster.predict(feats.iloc[[30]].to_numpy())
    np.testing.assert_allclose(out["predicted_value"], expected, rtol=1e-9)


@pytest.mark.parametrize("wipe", ["DELETE FROM sales", "UPDATE sales SET qty = NULL"])
def test_no_labelled_history_names_the_working_target(model, wipe):
    sales(model)
    model.con.execute(wipe)
    est = TabICLForecaster(model, "sales", "qty", "day", item_id_col="item")
    with pytest.raises(ValueError, match=r"TabICL: 'target_col' has no non-NULL \(labeled\) rows to train on"):
        est.forecast(2)
    # The working table was made afresh before the model call refused.
    assert model.con.execute('SELECT COUNT(*) FROM "' + est._working_table() + '"').fetchone()[0] == (
        model.con.execute("SELECT COUNT(*) FROM sales").fetchone()[0])
