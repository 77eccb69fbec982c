"""Explanations of the tabular estimator, end to end on the real anofox_tabfm extension.

Oracles: the extension's own table functions called directly on views built
here from the rows inserted (never through the explainer's views), pandas for
fill values and importances, NumPy least squares for the Shapley values of a
linear model, and hand SQL over the stored tables.

The outside `tabicl` package fetches pretrained weights when it fits, so the
Shapley tests put a stand-in for it in ``sys.modules``: its estimators fit a
linear model by least squares and its `get_shap_values` returns that model's
exact Shapley values against the training mean.
"""

import datetime
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain import (
    TabICLExplainer,
    _importance_delta,
    _materialize_explain_feature,
)
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import DateTime, Float, Integer, Number, String

N = 80
FEATURES = ["age", "spend", "city"]


def age_of(i):
    return 20 + i % 40


def spend_of(i):
    v = (i * 37) % 100
    return float(v if v < 50 else v + 10)


def city_of(i):
    return "abcab"[i % 5]


def label_of(i, task):
    if task == "regression":
        return spend_of(i) * 2 + (30.0 if city_of(i) == "a" else 0.0) + age_of(i) * 0.5
    return int(spend_of(i) > 50) if city_of(i) != "c" else 1 - int(spend_of(i) > 50)


def is_labelled(i):
    """Every row aged 25 or more is labelled; the younger ones are the rows to explain."""
    return age_of(i) >= 25


def customers(model, task="classification", n=N, labelled=is_labelled):
    customer = model.Concept("Customer")
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.city = model.Property(f"{customer} has {String:city}")
    label_type = Float if task == "regression" else Integer
    customer.label = model.Property(f"{customer} has {label_type:label}")
    rows = [(str(i), age_of(i), spend_of(i), city_of(i), label_of(i, task) if labelled(i) else None)
            for i in range(n)]
    model.con.executemany("INSERT INTO customer (id, age, spend, city, label) VALUES (?, ?, ?, ?, ?)", rows)
    frame = pd.DataFrame(rows, columns=["id", "age", "spend", "city", "label"])
    return customer, frame


def explainer(model, customer, task="classification", **kwargs):
    return TabICLExplainer(model, train=model.select(customer.id, customer.label), task_type=task, **kwargs)


def young(model, customer):
    """The unlabelled rows, as a domain query."""
    return model.where(customer.age < 25).select(customer.id)


def table_of(model, concept):
    return model.con.execute('SELECT * FROM "' + concept.table_name + '" ORDER BY CAST(id AS BIGINT)').df()


# ---------------------------------------------------------------------------
# Oracle: the extension's table functions on views built here


def direct_predictions(con, train, test, task, features, tag):
    """id -> (yhat, yhat_score, proba) from one direct tabfm call; ``train`` holds ``label``."""
    con.register("o_train_reg", train)
    con.register("o_test_reg", test)
    try:
        con.execute('CREATE OR REPLACE TABLE "o_train_' + tag + '" AS SELECT * FROM o_train_reg')
        con.execute('CREATE OR REPLACE TABLE "o_test_' + tag + '" AS SELECT * FROM o_test_reg')
    finally:
        con.unregister("o_train_reg")
        con.unregister("o_test_reg")
    function = "tabfm_classify" if task == "classification" else "tabfm_regress"
    names = "[" + ", ".join("'" + f + "'" for f in features + ["__tabicl_rowid"]) + "]"
    out = con.execute(
        "SELECT * FROM " + function + "('o_train_" + tag + "', 'label', test := 'o_test_" + tag
        + "', model := 'tabicl-v2', features := " + names + ", opts := MAP {'seed': '42'})"
    ).df()
    ids = dict(zip(test["__tabicl_rowid"], test["id"]))
    return {ids[r]: (y, s, p) for r, y, s, p in zip(
        out["__tabicl_rowid"], out["yhat"], out["yhat_score"],
        out["proba"] if "proba" in out.columns else [None] * len(out))}


def moved(base, pert, task):
    if task == "regression":
        return abs(float(pert[0]) - float(base[0]))
    return max(0.0, float(base[1]) - float(pert[2].get(str(base[0]), 0.0)))


def fill_value(labelled, feature):
    """The labelled rows' mean of a number, or their most frequent text (ties to the smallest)."""
    values = labelled[feature].dropna()
    if feature != "city":
        return float(values.mean())
    counts = values.value_counts()
    return sorted(counts.index, key=lambda v: (-counts[v], str(v)))[0]


def perturbation_oracle(con, frame, domain_ids, task, features):
    rows = frame.copy()
    rows["__tabicl_rowid"] = np.arange(1, len(rows) + 1)
    train = rows[rows["label"].notna()]
    test = rows[rows["id"].isin(domain_ids)].drop(columns=["label"])
    base = direct_predictions(con, train, test, task, features, "base")
    expected = {}
    for feature in features:
        pert = test.copy()
        pert[feature] = fill_value(train, feature)
        after = direct_predictions(con, train, pert, task, features, "pert")
        for key in base:
            expected[(key, feature)] = moved(base[key], after[key], task)
    return expected


# ---------------------------------------------------------------------------
# Comparing two predictions


def pred(keys, yhat, score=None, proba=None):
    frame = pd.DataFrame({"k": keys, "yhat": yhat, "yhat_score": score if score is not None else [None] * len(keys)})
    if proba is not None:
        frame["proba"] = proba
    return frame


@pytest.mark.parametrize("base, pert, task, expected", [
    (pred([1], [10.0]), pred([1], [7.5]), "regression", [2.5]),
    (pred([1], [7.5]), pred([1], [10.0]), "regression", [2.5]),
    (pred([1], ["A"], [0.8], [{"A": 0.8, "B": 0.2}]), pred([1], ["B"], [0.7], [{"A": 0.3, "B": 0.7}]),
     "classification", [0.5]),
    (pred([1], ["A"], [0.8], [{"A": 0.8}]), pred([1], ["A"], [0.9], [{"A": 0.9, "B": 0.1}]), "classification", [0.0]),
    (pred([1], ["A"], [0.8], [{"A": 0.8}]), pred([1], ["B"], [1.0], [{"B": 1.0}]), "classification", [0.8]),
    # Without a probability map: did the class flip? Class 1 and class text "1" are one class.
    (pred([1, 2], [1, 1], [0.9, 0.9]), pred([1, 2], ["1", 0], [0.6, 0.6], [None, None]), "classification",
     [0.0, 1.0]),
    (pred([1], [1], [float("nan")], [{"1": 0.9}]), pred([1], [1], [0.2], [{"1": 0.2}]), "classification", [0.0]),
    # The map the DuckDB binding gives for a MAP column is keyed by text: the class 1 finds "1".
    (pred([1], [1], [0.9], [{"1": 0.9}]), pred([1], [0], [0.6], [{"0": 0.6, "1": 0.4}]), "classification", [0.5]),
])
def test_importance_delta(base, pert, task, expected):
    out = _importance_delta(base, pert, "k", task)
    assert list(out.columns) == ["k", "importance"]
    assert out["k"].tolist() == [str(k) for k in base["k"]]
    assert out["importance"].tolist() == pytest.approx(expected)


def test_importance_delta_keeps_the_baseline_order_and_drops_unmatched_rows():
    base = pred([3, 1, 2], [1.0, 2.0, 3.0])
    pert = pred(["2", 3], [5.0, 0.0])
    before = base.copy()
    out = _importance_delta(base, pert, "k", "regression")
    assert out["k"].tolist() == ["3", "2"]
    assert out["importance"].tolist() == [1.0, 2.0]
    pd.testing.assert_frame_equal(base, before)


# ---------------------------------------------------------------------------
# Perturbation importance against direct extension calls


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_perturbation_matches_direct_extension_calls(model, task):
    customer, frame = customers(model, task)
    ex = explainer(model, customer, task)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the explained rows are unlabelled: no warning
        concept = ex.explain_features(domain=young(model, customer))

    stored = table_of(model, concept)
    domain_ids = sorted(frame.loc[frame["age"] < 25, "id"], key=int)
    assert list(stored.columns) == ["id", "row_id", "feature", "importance", "row_fk"]
    assert stored["id"].tolist() == [str(i) for i in range(1, 3 * len(domain_ids) + 1)]
    # Grouped by feature, in feature order.
    assert stored["feature"].tolist() == [f for f in FEATURES for _ in domain_ids]
    assert sorted(stored["row_id"][:len(domain_ids)], key=int) == domain_ids

    expected = perturbation_oracle(model.con, frame, domain_ids, task, FEATURES)
    got = {(r, f): v for r, f, v in zip(stored["row_id"], stored["feature"], stored["importance"])}
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == pytest.approx(expected[key], rel=1e-9, abs=1e-12), key
    assert (stored["importance"] >= 0).all()
    # Something moved: the label follows spend and city.
    assert stored.groupby("feature")["importance"].sum()[["spend", "city"]].gt(0).all()


def test_three_features_by_two_hundred_rows_read_back_through_row(model):
    customer, frame = customers(model, "regression", n=230)
    ex = explainer(model, customer, "regression")
    with pytest.warns(UserWarning, match=r"^sovra: TabICLExplainer.explain_features\(\): \d+ of the 200 explained"):
        concept = ex.explain_features(sample_size=200, context_rows=1000)

    # The sample: the 200 first rows in the order of a hash of the key.
    sample = {r[0] for r in model.con.execute(
        "SELECT id FROM customer ORDER BY hash(id) LIMIT 200").fetchall()}
    e = concept.ref("e")
    got = model.select(e.id, e.feature, e.importance, e.row.id, e.row.spend, e.row.city).to_df()
    assert len(got) == 600
    got.columns = ["sid", "feature", "importance", "root_id", "spend", "city"]
    assert set(got["root_id"]) == sample
    assert got.groupby("feature").size().to_dict() == {f: 200 for f in FEATURES}
    by_id = frame.set_index("id")
    assert got["spend"].tolist() == by_id.loc[got["root_id"], "spend"].tolist()
    assert got["city"].tolist() == by_id.loc[got["root_id"], "city"].tolist()
    stored = table_of(model, concept)
    assert stored["feature"][:200].eq("age").all()
    assert stored["id"].is_unique


def test_an_explanation_keeps_its_own_data_after_later_calls(model):
    customer, frame = customers(model, "regression", n=40)
    ex = explainer(model, customer, "regression")
    first = ex.explain_features(domain=young(model, customer))
    before = table_of(model, first)
    data_view = "sovra_tabicl_explaindata_" + first.name[len("TabICLExplainFeature_"):]
    labelled_before = model.con.execute('SELECT COUNT(label) FROM "' + data_view + '"').fetchone()[0]

    # More labels, a prediction of the wrapped estimator and a second explanation.
    model.con.execute("UPDATE customer SET label = 1.0 WHERE label IS NULL AND CAST(id AS INTEGER) % 2 = 0")
    ex._tabicl.predict()
    with pytest.warns(UserWarning, match=r"^sovra: .* 3 of the 5 explained row\(s\) are labelled training rows"):
        second = ex.explain_features(domain=young(model, customer))

    assert first.name.endswith("_1") and second.name.endswith("_2")
    assert first.table_name != second.table_name
    pd.testing.assert_frame_equal(table_of(model, first), before)
    assert model.con.execute('SELECT COUNT(label) FROM "' + data_view + '"').fetchone()[0] == labelled_before
    assert labelled_before == int(frame["label"].notna().sum())


@pytest.mark.parametrize("column, fill", [
    # DECIMAL with precision and scale is a number: the labelled mean.
    ("price", 2.5),
    # BOOLEAN and text take the most frequent labelled value; a tie goes to the smaller text.
    ("flag", True),
    ("tag", "a"),
])
def test_fill_values_of_the_perturbation_views(model, column, fill):
    item = model.Concept("Item")
    item.price = model.Property(f"{item} has {Number.size(6, 2):price}")
    item.flag = model.Property(f"{item} has {Integer:flag}")
    item.tag = model.Property(f"{item} has {String:tag}")
    item.y = model.Property(f"{item} has {Float:y}")
    model.con.execute("ALTER TABLE item ALTER flag TYPE BOOLEAN")
    rows = [("1", 1.00, True, "b", 1.0), ("2", 2.00, True, "a", 2.0), ("3", 3.00, False, "b", 3.0),
            ("4", 4.00, True, "a", 4.0), ("5", 9.00, False, "z", None), ("6", 9.00, False, "z", None)]
    model.con.executemany("INSERT INTO item VALUES (?, ?, ?, ?, ?)", rows)
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="regression")
    concept = ex.explain_features(domain=model.where(not_(item.y)).select(item.id))
    name = concept.name[len("TabICLExplainFeature_"):]
    position = ["price", "flag", "tag"].index(column)
    view = "sovra_tabicl_explaindata_" + name + "_domain_pert_" + str(position)
    values = model.con.execute('SELECT DISTINCT "' + column + '" FROM "' + view + '"').fetchall()
    assert values == [(pytest.approx(fill) if isinstance(fill, float) else fill,)]


# ---------------------------------------------------------------------------
# Training-row attribution


def context_oracle(con, frame, domain_ids, context_ids, task):
    rows = frame.copy()
    rows["__tabicl_rowid"] = np.arange(1, len(rows) + 1)
    test = rows[rows["id"].isin(domain_ids)].drop(columns=["label"])
    context = rows[rows["id"].isin(context_ids)]
    base = direct_predictions(con, context, test, task, FEATURES, "cbase")
    weights = {}
    for left_out in context_ids:
        after = direct_predictions(con, context[context["id"] != left_out], test, task, FEATURES, "cdrop")
        for key in base:
            weights[(key, left_out)] = moved(base[key], after[key], task)
    return weights


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_context_weights_match_leave_one_out_calls(model, task):
    customer, frame = customers(model, task)
    ex = explainer(model, customer, task)
    concept = ex.explain_context(domain=young(model, customer), max_context_rows=4)

    context_ids = [r[0] for r in model.con.execute(
        "SELECT id FROM customer WHERE label IS NOT NULL ORDER BY hash(id) LIMIT 4").fetchall()]
    domain_ids = sorted(frame.loc[frame["age"] < 25, "id"], key=int)
    expected = context_oracle(model.con, frame, domain_ids, context_ids, task)

    stored = table_of(model, concept)
    assert list(stored.columns) == ["id", "query_id", "context_id", "weight", "query_row_fk", "context_row_fk"]
    # Grouped by context row, in context order.
    assert stored["context_id"].tolist() == [c for c in context_ids for _ in domain_ids]
    got = {(q, c): w for q, c, w in zip(stored["query_id"], stored["context_id"], stored["weight"])}
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == pytest.approx(expected[key], rel=1e-9, abs=1e-12), key

    # The global view: mean weight per context row, through the concept's relations.
    x = concept.ref("x")
    means = model.select(x.context_row.id, agg.avg(x.weight).per(x.context_row)).to_df()
    oracle = pd.Series(expected).groupby(level=1).mean()
    assert dict(zip(means.iloc[:, 0], means.iloc[:, 1])) == pytest.approx(oracle.to_dict())
    # The local view: one query row's weights, reaching the root's own columns.
    local = model.select(x.query_row.id, x.query_row.spend, x.context_row.id, x.weight).to_df()
    assert len(local) == len(stored)
    spend = frame.set_index("id")["spend"]
    assert local.iloc[:, 1].tolist() == spend.loc[local.iloc[:, 0]].tolist()


@pytest.mark.parametrize("max_context_rows, message", [
    (0, r"^TabICLExplainer.explain_context\(\): no labeled rows available to test as context\.$"),
    (1, r"^TabICLExplainer.explain_context\(\): only 1 labeled row is available to test as context -- at least 2 "
        r"are required \(dropping the only one would leave nothing to train on\)\. Label more rows, or raise "
        r"max_context_rows if more labeled rows exist beyond the current cap\.$"),
])
def test_context_needs_two_labelled_rows(model, max_context_rows, message):
    customer, _ = customers(model, "regression", n=30)
    with pytest.raises(ValueError, match=message):
        explainer(model, customer, "regression").explain_context(max_context_rows=max_context_rows)


def test_two_context_rows_and_the_cap(model):
    customer, frame = customers(model, "regression", n=30, labelled=lambda i: i in (3, 8, 11))
    ex = explainer(model, customer, "regression")
    concept = ex.explain_context(sample_size=5, max_context_rows=2.9)
    first_two = [r[0] for r in model.con.execute(
        "SELECT id FROM customer WHERE label IS NOT NULL ORDER BY hash(id) LIMIT 2").fetchall()]
    stored = table_of(model, concept)
    assert stored["context_id"].unique().tolist() == first_two
    assert len(stored) == 2 * 5


# ---------------------------------------------------------------------------
# Keys of other types


def keyed_model(model, key_type, make_key):
    reading = model.Concept("Reading", identify_by={"rid": key_type})
    reading.a = model.Property(f"{reading} has {Float:a}")
    reading.y = model.Property(f"{reading} has {Float:y}")
    rows = [(make_key(i), float(i % 7), float(i % 7) * 2 if i % 4 else None) for i in range(24)]
    model.con.executemany("INSERT INTO reading (rid, a, y) VALUES (?, ?, ?)", rows)
    return reading


KEYS = [
    ("float", Float, lambda i: i / 10 + 0.1),
    ("decimal", Number.size(6, 2), lambda i: round(i / 10 + 1.1, 2)),
    ("timestamp", DateTime, lambda i: datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=i, seconds=0.5)),
    ("integer", Integer, lambda i: i * 7),
    ("quoted text", String, lambda i: "it's " + str(i)),
]


@pytest.mark.parametrize("label, key_type, make_key", KEYS, ids=[k[0] for k in KEYS])
def test_keys_meet_as_duckdb_text(model, label, key_type, make_key):
    reading = keyed_model(model, key_type, make_key)
    ex = TabICLExplainer(model, train=model.select(reading.rid, reading.y), task_type="regression")
    domain = model.where(reading.a < 2.0).select(reading.rid)
    n_domain = model.con.execute("SELECT COUNT(*) FROM reading WHERE a < 2").fetchone()[0]
    concept = ex.explain_context(domain=domain, max_context_rows=3)

    name = concept.name[len("TabICLExplainContext_"):]
    context = "sovra_tabicl_explaindata_" + name + "_ctxcontext"
    texts = [r[0] for r in model.con.execute('SELECT CAST(rid AS VARCHAR) FROM "' + context + '"').fetchall()]
    for i, text in enumerate(texts):
        left = [r[0] for r in model.con.execute(
            'SELECT CAST(rid AS VARCHAR) FROM "' + context + "_drop_" + str(i) + '"').fetchall()]
        assert sorted(left) == sorted(t for t in texts if t != text)
    stored = table_of(model, concept)
    assert len(stored) == 3 * n_domain
    # The foreign keys hold the root's keys in the root's type; the relations reach the root rows.
    x = concept.ref("x")
    got = model.select(x.id, x.query_row.a, x.context_row.rid).to_df()
    assert len(got) == len(stored) and (got.iloc[:, 1] < 2.0).all()
    root_type = model.con.execute("SELECT typeof(rid) FROM reading LIMIT 1").fetchone()[0]
    fk_types = model.con.execute(
        'SELECT DISTINCT typeof(query_row_fk), typeof(context_row_fk) FROM "' + concept.table_name + '"').fetchall()
    assert fk_types == [(root_type, root_type)]

    features = ex.explain_features(domain=domain)
    assert model.con.execute('SELECT COUNT(*) FROM "' + features.table_name + '"').fetchone()[0] == n_domain


# ---------------------------------------------------------------------------
# Companion concepts


def test_companions_stay_out_of_later_flattens(model):
    customer, _ = customers(model, "regression", n=30)
    order = model.Concept("Purchase")
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.buyer = model.Property(f"{order} has {customer:buyer}")
    model.con.execute("INSERT INTO purchase (id, amount, buyer_id) VALUES ('p1', 5.0, '1'), ('p2', 7.0, '2')")

    def flat_columns(view):
        create_flatten_view(model, customer, view)
        return [r[0] for r in model.con.execute('DESCRIBE "' + view + '"').fetchall()]

    before = flat_columns("flat_before")
    assert any(c.startswith("buyer_") for c in before)  # a plain child concept is rolled up
    ex = explainer(model, customer, "regression")
    ex.explain_features(sample_size=10)
    ex.explain_context(sample_size=5, max_context_rows=2)
    assert flat_columns("flat_after") == before


def test_root_key_named_other_than_id(model):
    shop = model.Concept("Shop", identify_by={"sid": Integer})
    shop.size = model.Property(f"{shop} has {Float:size}")
    shop.y = model.Property(f"{shop} has {Float:y}")
    model.con.executemany("INSERT INTO shop (sid, size, y) VALUES (?, ?, ?)",
                          [(i * 3, float(i), float(i) * 2 if i % 2 else None) for i in range(12)])
    ex = TabICLExplainer(model, train=model.select(shop.sid, shop.y), task_type="regression")
    concept = ex.explain_features(domain=model.where(not_(shop.y)).select(shop.sid))
    stored = table_of(model, concept)
    assert stored["row_fk"].tolist() == [int(k) for k in stored["row_id"]]
    assert model.con.execute(
        'SELECT DISTINCT typeof(row_fk) FROM "' + concept.table_name + '"').fetchall() == model.con.execute(
        "SELECT DISTINCT typeof(sid) FROM shop").fetchall()
    e = concept.ref("e")
    got = model.select(e.row.sid, e.row.size).to_df()
    assert sorted(got.iloc[:, 0]) == [0, 6, 12, 18, 24, 30]
    assert (got.iloc[:, 1] * 3 == got.iloc[:, 0]).all()
    assert set(concept.properties) >= {"feature", "importance", "row"}


def test_a_key_the_root_type_cannot_take_fails_instead_of_leaving_row_null(model):
    shop = model.Concept("Shop", identify_by={"sid": Integer})
    shop.y = model.Property(f"{shop} has {Float:y}")
    long_df = pd.DataFrame({"sid": ["7", "not a number"], "feature": ["y", "y"], "importance": [0.5, 0.25]})
    with pytest.raises(Exception, match="(?i)conver|cast"):
        _materialize_explain_feature(model, "bad_1", shop, "sid", long_df)
    registered = model.con.execute(
        "SELECT view_name FROM duckdb_views() WHERE view_name LIKE '%explainfeat_bad_1_reg'").fetchall()
    assert registered == []


def test_the_two_context_relations_are_distinct(model):
    customer, _ = customers(model, "regression", n=20)
    concept = explainer(model, customer, "regression").explain_context(sample_size=3, max_context_rows=2)
    q, c = concept.properties["query_row"], concept.properties["context_row"]
    assert q is not c and (q.name, c.name) == ("query_row", "context_row")
    assert (q.mapped_to.column_name, c.mapped_to.column_name) == ("query_row_fk", "context_row_fk")
    assert {p.name for p in concept.properties.values()} >= {"weight", "query_row", "context_row"}
    x = concept.ref("x")
    pairs = model.select(x.query_row.id, x.context_row.id).to_df()
    stored = table_of(model, concept)
    assert sorted(map(tuple, pairs.itertuples(index=False))) == sorted(zip(stored["query_id"], stored["context_id"]))
    assert stored["query_id"].nunique() == 3 and stored["context_id"].nunique() == 2


# ---------------------------------------------------------------------------
# Names


def test_names_come_from_the_model_counter(model):
    customer, _ = customers(model, "regression", n=20)
    # An object of an earlier session under the next number: that number is skipped.
    taken = getattr(model, "_tabicl_name_seq", 0) + 2
    model.con.execute('CREATE TABLE "sovra_tabicl_explainfeat_tabiclexplain_' + str(taken) + '_1" (x INTEGER)')
    one = explainer(model, customer, "regression")
    two = explainer(model, customer, "regression")
    names = [one._next_explain_name(), one._next_explain_name(), two._next_explain_name()]
    n1 = int(names[0].split("_")[1])
    n2 = int(names[2].split("_")[1])
    assert names[0] == "tabiclexplain_" + str(n1) + "_1" and names[1] == "tabiclexplain_" + str(n1) + "_2"
    assert n1 != taken and n2 != n1 and names[2].endswith("_1")
    assert n2 <= model._tabicl_name_seq
    tabicl_numbers = {int(e._tabicl.tabicl_name.split("_")[1]) for e in (one, two)}
    assert not tabicl_numbers & {n1, n2}


# ---------------------------------------------------------------------------
# Messages


def test_the_explainer_is_reached_through_its_own_module():
    from kelvo_duckdb.reasoners import predictive
    from kelvo_duckdb.reasoners.predictive import predictive_tabicl_explain

    assert predictive_tabicl_explain.TabICLExplainer is TabICLExplainer
    assert "TabICLExplainer" not in predictive.__all__ and not hasattr(predictive, "TabICLExplainer")


def test_construction_and_dispatch_messages(model):
    customer, _ = customers(model, "regression", n=10)
    with pytest.raises(ValueError) as err:
        explainer(model, customer, "regression", handle_missing="Mean")
    assert str(err.value) == ("TabICLExplainer: handle_missing must be one of ['error', 'indicator', 'mean'], "
                              "got 'Mean'.")
    ex = explainer(model, customer, "regression")
    with pytest.raises(ValueError) as err:
        ex.explain_features(method="SHAP")
    assert str(err.value) == "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got 'SHAP'"
    with pytest.raises(ValueError, match="must be 'classification' or 'regression'"):
        explainer(model, customer, "ranking")
    assert ex._next_explain_name().endswith("_1")  # nothing above drew a name


@pytest.mark.parametrize("call, kwargs, message", [
    ("explain_features", {"sample_size": -1}, r"explain_features\(\): sample_size must be a row count >= 0, got -1"),
    ("explain_features", {"context_rows": -5},
     r"explain_features\(\): context_rows must be None \(no cap\) or a row count >= 0, got -5"),
    ("explain_features", {"method": "shap", "sample_size": -2}, r"sample_size must be a row count >= 0, got -2"),
    ("explain_context", {"sample_size": -1}, r"explain_context\(\): sample_size must be a row count >= 0, got -1"),
    ("explain_context", {"max_context_rows": -3},
     r"explain_context\(\): max_context_rows must be a row count >= 0, got -3"),
])
def test_negative_counts_are_refused_up_front(model, call, kwargs, message):
    customer, _ = customers(model, "regression", n=10)
    ex = explainer(model, customer, "regression")
    views = model.con.execute("SELECT COUNT(*) FROM duckdb_views() WHERE NOT internal").fetchone()[0]
    with pytest.raises(ValueError, match=message):
        getattr(ex, call)(**kwargs)
    assert model.con.execute("SELECT COUNT(*) FROM duckdb_views() WHERE NOT internal").fetchone()[0] == views
    assert ex._next_explain_name().endswith("_1")


@pytest.mark.parametrize("call, kwargs, message", [
    ("explain_features", {"sample_size": 0}, r"^TabICLExplainer.explain_features\(\): no rows matched `domain` to "
                                             r"explain\.$"),
    ("explain_features", {"domain": "nobody"}, r"no rows matched `domain` to explain\.$"),
    ("explain_context", {"sample_size": 0}, r"^TabICLExplainer.explain_context\(\): no rows matched `domain` to "
                                            r"explain\.$"),
])
def test_no_rows_to_explain(model, call, kwargs, message):
    customer, _ = customers(model, "regression", n=10)
    if kwargs.get("domain") == "nobody":
        kwargs = {"domain": model.where(customer.age > 1000).select(customer.id)}
    with pytest.raises(ValueError, match=message):
        getattr(explainer(model, customer, "regression"), call)(**kwargs)


@pytest.mark.parametrize("call, kwargs, message", [
    ("explain_features", {}, r"^TabICLExplainer.explain_features\(\): the flatten view has no feature columns to "
                             r"explain\.$"),
    ("explain_features", {"method": "shap"}, r"^TabICLExplainer.explain_features\(\): the flatten view has no "
                                             r"feature columns to explain\.$"),
    ("explain_context", {}, r"^TabICLExplainer.explain_context\(\): the flatten view has no feature columns\.$"),
])
def test_no_feature_columns(model, call, kwargs, message, tabicl_stand_in):
    bare = model.Concept("Bare")
    bare.y = model.Property(f"{bare} has {Float:y}")
    model.con.execute("INSERT INTO bare (id, y) VALUES ('a', 1.0), ('b', NULL)")
    ex = TabICLExplainer(model, train=model.select(bare.id, bare.y), task_type="regression")
    with pytest.raises(ValueError, match=message):
        getattr(ex, call)(**kwargs)


# ---------------------------------------------------------------------------
# Shapley values through the stand-in package


class _LinearEstimator:
    """Least squares on centred features; one output per class (one against the rest) for a classifier."""

    classifier = False

    def __init__(self, random_state=None):
        self.random_state = random_state

    def fit(self, x, y):
        x = np.asarray(x, dtype=np.float64)
        self.mean_ = x.mean(axis=0)
        design = np.column_stack([x - self.mean_, np.ones(len(x))])
        if self.classifier:
            self.classes_ = np.unique(y)
            targets = np.column_stack([(y == c).astype(np.float64) for c in self.classes_])
        else:
            targets = np.asarray(y, dtype=np.float64)[:, None]
        self.coef_ = np.linalg.lstsq(design, targets, rcond=None)[0][:-1]
        _FITTED.append((self, x.copy(), np.asarray(y).copy()))


class _Classifier(_LinearEstimator):
    classifier = True


_FITTED = []


def _get_shap_values(estimator, x, attribute_names=None):
    """Exact Shapley values of the linear model against the training mean: w_j (x_j - mean_j)."""
    phi = (np.asarray(x) - estimator.mean_)[:, :, None] * estimator.coef_[None, :, :]
    _FITTED.append(("names", list(attribute_names)))
    return types.SimpleNamespace(values=phi if estimator.classifier else phi[:, :, 0])


@pytest.fixture
def tabicl_stand_in(monkeypatch):
    package = types.ModuleType("tabicl")
    package.TabICLClassifier = _Classifier
    package.TabICLRegressor = _LinearEstimator
    shap = types.ModuleType("tabicl.shap")
    shap.get_shap_values = _get_shap_values
    package.shap = shap
    monkeypatch.setitem(sys.modules, "tabicl", package)
    monkeypatch.setitem(sys.modules, "tabicl.shap", shap)
    _FITTED.clear()
    yield
    _FITTED.clear()


def numeric_items(model, labels, nulls=()):
    """Item(id, a, b, y): y from ``labels`` (cycled) on every third row but one; ``nulls`` lists (row, column)."""
    item = model.Concept("Item")
    item.a = model.Property(f"{item} has {Float:a}")
    item.b = model.Property(f"{item} has {Integer:b}")
    y_type = Float if isinstance(labels[0], float) else Integer
    item.y = model.Property(f"{item} has {y_type:y}")
    rows = []
    for i in range(30):
        a = None if (i, "a") in nulls else float((i * 7) % 11)
        b = None if (i, "b") in nulls else (i * 5) % 13
        y = labels[i % len(labels)] if i % 3 else None
        rows.append((str(i), a, b, y))
    model.con.executemany("INSERT INTO item (id, a, b, y) VALUES (?, ?, ?, ?)", rows)
    return item, pd.DataFrame(rows, columns=["id", "a", "b", "y"])


def shapley_oracle(frame, columns, positive=None):
    """Least squares on the labelled rows from pandas; the Shapley value of each (row, column)."""
    train = frame[frame["y"].notna()]
    x = train[columns].to_numpy(dtype=np.float64)
    mean = x.mean(axis=0)
    target = (train["y"] == positive).astype(float) if positive is not None else train["y"].astype(float)
    w = np.linalg.lstsq(np.column_stack([x - mean, np.ones(len(x))]), target.to_numpy(), rcond=None)[0][:-1]
    phi = (frame[columns].to_numpy(dtype=np.float64) - mean) * w
    return {(k, c): phi[i, j] for i, k in enumerate(frame["id"]) for j, c in enumerate(columns)}


@pytest.mark.parametrize("labels, positive", [
    ([0, 1], 1),
    ([2, 10], 2),  # text order: "2" sorts after "10"
    ([1.5, -3.0, 4.25], None),  # regression: signed values, no class axis
])
def test_shapley_values_and_class_slices(model, tabicl_stand_in, labels, positive):
    item, frame = numeric_items(model, labels)
    task = "regression" if positive is None else "classification"
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type=task, seed=7)
    # The sample holds labelled rows: their own label is among the rows the estimator fits.
    with pytest.warns(UserWarning, match=r"^sovra: TabICLExplainer.explain_features\(\): \d+ of the 12 explained"):
        concept = ex.explain_features(sample_size=12.9, context_rows=500, method="shap")

    stored = table_of(model, concept)
    sample = [r[0] for r in model.con.execute("SELECT id FROM item ORDER BY hash(id) LIMIT 12").fetchall()]
    # Row by row in sample order, features in column order.
    assert stored["row_id"].tolist() == [k for k in sample for _ in ("a", "b")]
    assert stored["feature"].tolist() == ["a", "b"] * 12
    expected = shapley_oracle(frame, ["a", "b"], positive)
    for key, value in zip(zip(stored["row_id"], stored["feature"]), stored["importance"]):
        assert value == pytest.approx(expected[key], rel=1e-9, abs=1e-12), key
    if positive is None:
        assert (stored["importance"] < 0).any() and (stored["importance"] > 0).any()

    estimator, x_train, y_train = _FITTED[0]
    assert estimator.random_state == 7
    assert len(y_train) == int(frame["y"].notna().sum())  # every labelled row, no unlabelled one
    assert _FITTED[1] == ("names", ["a", "b"])
    e = concept.ref("e")
    assert len(model.select(e.row.id, e.importance).to_df()) == 24


@pytest.mark.parametrize("mode, columns", [
    ("mean", ["a", "b"]),
    ("indicator", ["a", "b", "a_was_null", "b_was_null"]),
])
def test_shapley_missing_value_modes(model, tabicl_stand_in, mode, columns):
    # NULLs in labelled rows 1 (a) and 2 (b), and in the unlabelled row 3 (a).
    item, frame = numeric_items(model, [1.0, 2.0, 4.0], nulls={(1, "a"), (2, "b"), (3, "a")})
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="regression", handle_missing=mode)
    domain = model.where(item.id == "3").select(item.id)
    concept = ex.explain_features(domain=domain, method="shap")

    train = frame[frame["y"].notna()]
    filled = frame.copy()
    if mode == "indicator":
        filled["a_was_null"] = frame["a"].isna().astype(int)
        filled["b_was_null"] = frame["b"].isna().astype(int)
    for c in ("a", "b"):
        filled[c] = frame[c].fillna(train[c].mean())
    expected = shapley_oracle(filled, columns)
    stored = table_of(model, concept)
    assert stored["feature"].tolist() == columns
    assert stored["importance"].tolist() == pytest.approx([expected[("3", c)] for c in columns], rel=1e-9, abs=1e-12)


def test_shapley_error_mode_refuses_a_null_in_a_labelled_row(model, tabicl_stand_in):
    item, _ = numeric_items(model, [1.0, 2.0], nulls={(1, "b")})
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="regression")
    with pytest.raises(ValueError, match=r"^TabICLExplainer: feature column\(s\) \['b'\] contain a NULL value"):
        ex.explain_features(method="shap", sample_size=5)


def test_shapley_domain_rows_follow_row_number_order(model, tabicl_stand_in):
    item, frame = numeric_items(model, [1.0, 2.0])
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="regression")
    concept = ex.explain_features(domain=model.where(item.a < 3.0).select(item.id), method="shap")
    order = [r[0] for r in model.con.execute("SELECT id FROM item WHERE a < 3 ORDER BY hash(id)").fetchall()]
    assert len(order) == int((frame["a"] < 3).sum()) > 1
    assert table_of(model, concept)["row_id"].tolist() == [k for k in order for _ in ("a", "b")]


def test_shapley_refuses_a_text_feature(model, tabicl_stand_in):
    customer, _ = customers(model, "regression", n=12)
    with pytest.raises(ValueError) as err:
        explainer(model, customer, "regression").explain_features(method="shap")
    assert str(err.value) == (
        "TabICLExplainer(method='shap'): non-numeric feature column(s) [('city', 'VARCHAR')] -- unlike "
        "TabICL.predict() (which routes categorical/text features through anofox-tabfm's own encoding), "
        "tabicl's own estimator only accepts numeric features directly. Restrict the schema to numeric "
        "properties for this call."
    )


@pytest.mark.parametrize("missing", ["tabicl", "tabicl.shap"])
def test_shapley_without_the_package(model, tabicl_stand_in, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    item, _ = numeric_items(model, [1.0, 2.0])
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="regression")
    with pytest.raises(RuntimeError) as err:
        ex.explain_features(method="shap")
    assert str(err.value).startswith(
        "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is required")
    assert isinstance(err.value.__cause__, ImportError)
    assert ex._next_explain_name().endswith("_1")  # the failed call drew no name
