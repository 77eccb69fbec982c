"""Tabular prediction, filling missing cells and forecasting, through the anofox_tabfm extension."""

import datetime as dt
import warnings

import numpy as np
import pandas as pd

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
from kelvo_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL


def spend(i):
    v = (i * 37) % 100
    return float(v if v < 50 else v + 10)   # two clusters: below 50 and above 60


m = Model()

# 1. Predict a label for every entity of a concept from the labelled ones.
Customer = m.Concept("Customer")
Customer.age = m.Property(f"{Customer} has {Integer:age}")
Customer.spend = m.Property(f"{Customer} has {Float:spend}")
Customer.churned = m.Property(f"{Customer} has {Integer:churned}")
rows = [(i, 20 + i % 40, spend(i), int(spend(i) > 50) if i % 3 else None) for i in range(90)]
m.con.executemany("INSERT INTO customer (id, age, spend, churned) VALUES (?, ?, ?, ?)", rows)
estimator = TabICL(m, train=m.select(Customer.id, Customer.churned))
estimator.predict()                             # every customer gets predictions_* columns
stored = m.con.execute(
    "SELECT CAST(id AS BIGINT) AS id, predictions_predicted_labels AS label FROM customer ORDER BY 1").df()
print(stored.head().to_string(index=False))
assert stored.label.tolist() == [int(spend(i) > 50) for i in range(90)]

# A text label: the INTEGER column predictions_predicted_labels cannot hold it (it stays NULL, with a
# warning); the labels are read through the relationship predict() returns, beside the entity.
Shopper = m.Concept("Shopper")
Shopper.spend = m.Property(f"{Shopper} has {Float:spend}")
Shopper.tier = m.Property(f"{Shopper} has {String:tier}")
m.con.executemany("INSERT INTO shopper (id, spend, tier) VALUES (?, ?, ?)",
                  [(i, spend(i), ("gold" if spend(i) > 50 else "basic") if i % 3 else None) for i in range(90)])
with warnings.catch_warnings():
    warnings.simplefilter("ignore")            # the warning says where the text labels are
    preds = TabICL(m, train=m.select(Shopper.id, Shopper.tier)).predict()
tiers = m.where(preds.shopper == Shopper).select(Shopper.id, preds.predicted_label).to_df()
tiers = tiers.astype({"id": int}).sort_values("id")
print(tiers.head().to_string(index=False))
assert tiers.predicted_label.tolist() == ["gold" if spend(i) > 50 else "basic" for i in range(90)]

# 2. Fill the missing cells of a column of a plain table.
m.con.execute("CREATE TABLE readings AS SELECT i AS id, i * 1.0 AS a, (i % 7) * 1.0 AS b, "
              "CASE WHEN i % 5 = 0 THEN NULL ELSE CASE WHEN i < 40 THEN 'low' ELSE 'high' END END AS label "
              "FROM range(80) t(i)")
filled = TabICLAutocomplete(m, "readings", "label", "id").autocomplete()
print(filled.head().to_string(index=False))
assert m.con.execute("SELECT count(*) FROM readings WHERE label IS NULL").fetchone()[0] == 0
truth = {i: "low" if i < 40 else "high" for i in range(0, 80, 5)}
assert dict(zip(filled.id.astype(int), filled.predicted_label)) == truth

# 3. Forecast the next days of a daily series.
days = [dt.date(2024, 1, 1) + dt.timedelta(days=d) for d in range(28)]
m.con.execute("CREATE TABLE sales (day DATE, qty DOUBLE)")
m.con.executemany("INSERT INTO sales VALUES (?, ?)", [(d, 20.0) for d in days])
forecast = TabICLForecaster(m, "sales", "qty", "day", lags=[1, 2], rolling_windows=[3]).forecast(3)
print(forecast.to_string(index=False))
assert forecast.step.tolist() == [1, 2, 3]
np.testing.assert_allclose(forecast.predicted_value, 20.0, atol=0.05)
