"""The tabular estimator end to end: a concept with features and a label, predicted through anofox_tabfm.

Oracles: lightgbm's Python API fitted on the same rows with the extension's
parameters, the labels of an easily separable set, and hand SQL over the
stored tables.
"""

import re

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt
from kelvo_duckdb.reasoners.predictive.predictive_predict import GNNPredictionRelation
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from kelvo_duckdb.types import Boolean, Float, Integer, String

N = 90


def spend(i):
    """Spread over [0, 50) and [60, 110): a gap the learner cannot misplace."""
    v = (i * 37) % 100
    return float(v if v < 50 else v + 10)


def customers(model, label_type=Integer, label=None, labelled=lambda i: i % 3 != 0):
    """Customer(id, age, spend, churned): churned follows spend > 50 exactly; a third unlabelled."""
    label = label or (lambda i: int(spend(i) > 50))
    customer = model.Concept("Customer")
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.churned = model.Property(f"{customer} has {label_type:churned}")
    rows = [(i, 20 + i % 40, spend(i), label(i) if labelled(i) else None) for i in range(N)]
    model.con.executemany("INSERT INTO customer (id, age, spend, churned) VALUES (?, ?, ?, ?)", rows)
    return customer


def learner_params(task, rows, num_classes, seed=42):
    clamp = lambda v, lo, hi: max(lo, min(hi, v))  # noqa: E731
    params = {
        "learning_rate": 0.1, "num_leaves": 31, "max_bin": 255,
        "min_data_in_leaf": clamp(rows // 10, 1, 20), "min_data_in_bin": clamp(rows // 10, 1, 3),
        "min_data_per_group": clamp(rows // 10, 1, 100), "min_sum_hessian_in_leaf": 0.001,
        "cat_smooth": clamp(rows // 100, 1, 10), "feature_pre_filter": False, "deterministic": True,
        "force_row_wise": True, "num_threads": 1, "verbosity": -1, "seed": seed,
    }
    if task == "regression":
        params["objective"] = "regression"
    elif num_classes == 2:
        params["objective"] = "binary"
    else:
        params.update(objective="multiclass", num_class=num_classes)
    return params


def lightgbm_oracle(frame, features, target, task):
    """lightgbm fitted on the labelled rows (in the extension's canonical order), predicting every row."""
    import lightgbm as lgb

    train = frame[frame[target].notna()]
    keyed = train[features].astype(float).copy()
    keyed["__label"] = train[target].values
    keyed = keyed.sort_values(list(keyed.columns), na_position="last", kind="mergesort")
    x = keyed[features].to_numpy(dtype=float)
    xt = frame[features].astype(float).to_numpy()
    if task == "regression":
        params = learner_params(task, len(x), 0)
        y = keyed["__label"].to_numpy(dtype=float)
        return lgb.train(params, lgb.Dataset(x, label=y, params=params), num_boost_round=100).predict(xt)
    classes = sorted(keyed["__label"].unique())
    y = keyed["__label"].map({c: i for i, c in enumerate(classes)}).to_numpy(dtype=float)
    params = learner_params(task, len(x), len(classes))
    p = lgb.train(params, lgb.Dataset(x, label=y, params=params), num_boost_round=100).predict(xt)
    return np.column_stack([1 - p, p]) if len(classes) == 2 else p


def stored(model, est):
    return model.con.execute(
        'SELECT * FROM "sovra_tabicl_pred_' + est.tabicl_name + '" ORDER BY CAST(id AS BIGINT)'
    ).df()


def mirrored(model):
    return model.con.execute(
        "SELECT id, predictions_probs, predictions_predicted_labels, predictions_predicted_value "
        "FROM customer ORDER BY CAST(id AS BIGINT)"
    ).df()


# ---------------------------------------------------------------------------
# End to end


def test_classification_matches_lightgbm_and_is_queryable(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    rel = est.predict()
    assert isinstance(rel, GNNPredictionRelation)
    assert rel.name == "predictions" and rel.is_concept_to_concept

    # The oracle sees the data view's rows: features and the row id the extension echoes.
    data = model.con.execute(
        'SELECT id, age, spend, "__tabicl_rowid", churned FROM "sovra_tabicl_data_' + est.tabicl_name
        + '" ORDER BY CAST(id AS BIGINT)'
    ).df()
    proba = lightgbm_oracle(data, ["age", "spend"], "churned", "classification")
    table = stored(model, est)
    assert table["id"].tolist() == [str(i) for i in range(N)]
    np.testing.assert_allclose(table["probs"], proba[:, 1], rtol=1e-9, atol=1e-12)
    assert table["predicted_labels"].tolist() == list(proba.argmax(axis=1))
    assert table["predicted_label"].tolist() == [str(v) for v in proba.argmax(axis=1)]
    assert (table["predicted_value"] == 0.0).all()
    # Separable: every row, labelled or not, gets its true class.
    assert table["predicted_labels"].tolist() == [int(spend(i) > 50) for i in range(N)]

    mirror = mirrored(model)
    assert mirror["predictions_predicted_labels"].tolist() == table["predicted_labels"].tolist()
    np.testing.assert_allclose(mirror["predictions_probs"], table["probs"])

    # Through the language: the relationship and the mirrored properties.
    via_rel = model.select(rel.predicted_label, rel.probs).to_df()
    assert sorted(map(tuple, via_rel.itertuples(index=False))) == sorted(
        zip(table["predicted_label"], table["probs"]))
    c = customer.ref("c")
    via_props = model.select(c.id, c.predictions_predicted_labels).to_df()
    assert dict(zip(via_props.iloc[:, 0].tolist(), via_props.iloc[:, 1].tolist())) == {
        str(i): int(spend(i) > 50) for i in range(N)}


def test_regression_matches_lightgbm(model):
    customer = customers(model, label_type=Float, label=lambda i: spend(i) * 2 + (i % 40))
    est = TabICL(model, train=model.select(customer.id, customer.churned), task_type="regression")
    est.predict()
    data = model.con.execute(
        'SELECT id, age, spend, "__tabicl_rowid", churned FROM "sovra_tabicl_data_' + est.tabicl_name
        + '" ORDER BY CAST(id AS BIGINT)'
    ).df()
    expected = lightgbm_oracle(data, ["age", "spend"], "churned", "regression")
    table = stored(model, est)
    np.testing.assert_allclose(table["predicted_value"], expected, rtol=1e-9)
    assert (table["probs"] == 1.0).all() and (table["predicted_labels"] == 0).all()
    assert (table["predicted_label"] == "").all()
    np.testing.assert_allclose(mirrored(model)["predictions_predicted_value"], expected, rtol=1e-9)


def test_two_runs_with_one_seed_agree_and_a_domain_narrows_the_table(model):
    customer = customers(model)
    train = model.select(customer.id, customer.churned)
    first = TabICL(model, train=train, seed=7)
    first.predict(context_rows=30)
    again = TabICL(model, train=train, seed=7)
    again.predict(context_rows=30)
    pd.testing.assert_frame_equal(
        stored(model, first).drop(columns=["id"]), stored(model, again).drop(columns=["id"]))
    # The same estimator again: its views and table are replaced, nothing is declared twice in error.
    once = stored(model, first)
    first.predict(context_rows=30)
    pd.testing.assert_frame_equal(stored(model, first), once)

    # A domain of a few keys (given as text: keys meet as DuckDB's text) stores only those rows;
    # the mirrored values of the other rows stay as the first run left them.
    before = mirrored(model)
    model.con.execute("UPDATE customer SET churned = 1 - churned WHERE churned IS NOT NULL")
    flipped = TabICL(model, train=train, seed=7)

    class Keys:
        def to_df(self):
            return pd.DataFrame({"k": ["3", "4", "999"]})

    flipped.predict(domain=Keys(), context_rows=30)
    assert stored(model, flipped)["id"].tolist() == ["3", "4"]
    after = mirrored(model)
    changed = after["predictions_predicted_labels"] != before["predictions_predicted_labels"]
    assert after.loc[changed, "id"].tolist() == ["3", "4"]


@pytest.mark.parametrize("label_type, label, positive, labels", [
    (String, lambda i: "yes" if spend(i) > 50 else "no", "yes", None),
    (Boolean, lambda i: spend(i) > 50, "True", [0, 1]),
    (Integer, lambda i: int(spend(i) > 50), "1", [0, 1]),
    (String, lambda i: "1" if spend(i) > 50 else "0", "1", [0, 1]),  # texts of integers read as integers
    (String, lambda i: "x" if spend(i) > 50 else "1", "x", None),  # one label not an integer: none is
])
def test_positive_class_and_label_texts(model, label_type, label, positive, labels):
    customer = customers(model, label_type=label_type, label=label)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    est.predict()
    table = stored(model, est)
    truth = [spend(i) > 50 for i in range(N)]
    # probs is the positive class's probability, never a silent 0.0.
    assert ((table["probs"] > 0.5) == truth).all()
    expected_label = [positive if t else None for t in truth]
    got = table["predicted_label"].tolist()
    assert [g for g, e in zip(got, expected_label) if e] == [positive] * sum(truth)
    if labels is None:
        assert table["predicted_labels"].isna().all()
    else:
        assert table["predicted_labels"].tolist() == [int(t) for t in truth]


def test_multi_label_powerset_classes(model):
    customer = model.Concept("Customer")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.tags = model.Property(f"{customer} has {String:tags}")
    model.con.executemany("INSERT INTO customer (id, spend) VALUES (?, ?)", [(i, spend(i)) for i in range(N)])

    class Tags:
        """Label sets per key (a list column, as a query of a list property would give)."""
        projections = [None, type("P", (), {"name": "tags"})()]
        concept = customer

        def to_df(self):
            return pd.DataFrame({
                "id": list(range(0, N, 2)),
                "tags": [["tech", "sports"] if spend(i) > 50 else ["news"] for i in range(0, N, 2)],
            })

    est = TabICL(model, train=Tags(), multi_label=True)
    est.predict()
    table = stored(model, est)
    expected = ["sports|tech" if spend(i) > 50 else "news" for i in range(N)]
    assert table["predicted_label"].tolist() == expected
    assert [pt._decode_labeled_powerset(t) for t in table["predicted_label"][:2]] == [
        pt._decode_labeled_powerset(e) for e in expected[:2]]


def _stored_targets_on_the_root(model):
    """Customer(id, spend, renewal DATE, tags VARCHAR[]): both label columns unrelated to spend.

    Element frequencies of tags differ (c > a > b), so the flag columns have one order.
    """
    import datetime

    from kelvo_duckdb.types import Date

    customer = model.Concept("Customer")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.renewal = model.Property(f"{customer} has {Date:renewal}")
    customer.tags = model.Property(f"{customer} has {String:tags}")
    model.con.execute("ALTER TABLE customer ALTER tags TYPE VARCHAR[]")
    rows = [
        (i, float(i % 7),
         datetime.date(2020, 1, 1) if (i * 7919) % 5 < 2 else datetime.date(2021, 6, 1),
         ["a", "b"] if i % 3 == 0 else (["a"] if i % 5 == 0 else ["c"]))
        for i in range(N)
    ]
    model.con.executemany("INSERT INTO customer (id, spend, renewal, tags) VALUES (?, ?, ?, ?)", rows)
    return customer


_TAG_FLAGS = [("tags_is_" + v, "list_contains(tags, '" + v + "')::INTEGER") for v in ("c", "a", "b")]
_CALENDAR = [("renewal_" + p, "EXTRACT(" + p + " FROM renewal)") for p in ("year", "month", "dow")]


@pytest.mark.parametrize("target, kwargs, features, label_sql, labelled_sql", [
    # A DATE label: its calendar parts are the label too.
    ("renewal", {}, [("spend", "spend")] + _TAG_FLAGS, "renewal", "renewal IS NOT NULL"),
    # A list label: every element flag is the label too (a NULL set is the empty class).
    ("tags", {"multi_label": True}, [("spend", "spend")] + _CALENDAR,
     "COALESCE(array_to_string(list_sort(tags), '|'), '')", "TRUE"),
])
def test_no_feature_is_made_from_the_stored_target(model, target, kwargs, features, label_sql, labelled_sql):
    customer = _stored_targets_on_the_root(model)
    # A third of the rows unlabelled: the label column stays on the root, where the view reads it.
    model.con.execute("UPDATE customer SET " + target + " = NULL WHERE CAST(id AS BIGINT) % 3 = 1")
    est = TabICL(model, train=model.select(customer.id, getattr(customer, target)), **kwargs)
    est.predict()
    names = [name for name, _ in features]
    columns = [r[0] for r in model.con.execute(
        'DESCRIBE "sovra_tabicl_data_' + est.tabicl_name + '"').fetchall()]
    assert columns == ["id"] + names + ["__tabicl_rowid", target]

    # Oracle: the extension called by hand on the root table with only the features that are not the label.
    select = ", ".join(sql + " AS " + name for name, sql in features)
    rowid = 'ROW_NUMBER() OVER (ORDER BY hash(id)) AS "__tabicl_rowid"'
    model.con.execute(
        "CREATE TABLE oracle_all AS SELECT id, " + select + ", " + rowid + ", " + label_sql + " AS y, "
        + labelled_sql + " AS labelled FROM customer")
    model.con.execute("CREATE TABLE oracle_train AS SELECT * EXCLUDE (id, labelled) FROM oracle_all WHERE labelled")
    model.con.execute("CREATE TABLE oracle_test AS SELECT * EXCLUDE (id, labelled, y) FROM oracle_all")
    feature_list = "[" + ", ".join("'" + n + "'" for n in names + ["__tabicl_rowid"]) + "]"
    oracle = model.con.execute(
        "SELECT a.id, o.proba FROM tabfm_classify('oracle_train', 'y', test := 'oracle_test', "
        "model := 'tabicl-v2', features := " + feature_list + ", opts := MAP {'seed': '42'}) AS o "
        'JOIN oracle_all AS a USING ("__tabicl_rowid") ORDER BY CAST(a.id AS BIGINT)').fetchall()
    # probs holds the probability of the class with the largest text.
    expected = [dict(proba)[max(dict(proba))] for _, proba in oracle]
    table = stored(model, est)
    assert table["id"].tolist() == [row[0] for row in oracle] == [str(i) for i in range(N)]
    np.testing.assert_allclose(table["probs"], expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("key_type, keys", [
    ("DOUBLE", [i + 0.5 for i in range(N)]),
    ("TIMESTAMP", [pd.Timestamp("2024-01-01") + pd.Timedelta(hours=i) for i in range(N)]),
    # A date key's text is DuckDB's "2024-01-01", not a timestamp's: the stored rows meet the root's.
    ("DATE", [(pd.Timestamp("2024-01-01") + pd.Timedelta(days=i)).date() for i in range(N)]),
])
def test_float_and_timestamp_keys(model, key_type, keys):
    from kelvo_duckdb.types import Date, DateTime

    customer = model.Concept("Acct", identify_by={"k": {"DOUBLE": Float, "TIMESTAMP": DateTime, "DATE": Date}[key_type]})
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.churned = model.Property(f"{customer} has {Integer:churned}")
    model.con.executemany(
        "INSERT INTO acct (k, spend, churned) VALUES (?, ?, ?)",
        [(k, spend(i), int(spend(i) > 50) if i % 3 else None) for i, k in enumerate(keys)])
    est = TabICL(model, train=model.select(customer.k, customer.churned))
    est.predict()
    rows = model.con.execute(
        "SELECT CAST(a.k AS VARCHAR), a.predictions_predicted_labels, p.k = a.k "
        'FROM acct a JOIN "sovra_tabicl_pred_' + est.tabicl_name + '" p ON p.id = CAST(a.k AS VARCHAR) ORDER BY a.k'
    ).fetchall()
    assert len(rows) == N
    assert [r[1] for r in rows] == [int(spend(i) > 50) for i in range(N)]
    assert all(r[2] for r in rows)


# ---------------------------------------------------------------------------
# The statement sent to the extension


def test_the_model_statement(model, monkeypatch):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    seen = []
    real = model.con.execute

    def spy(sql, *args, **kwargs):
        seen.append(str(sql))
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    est.predict(context_rows=1000)
    data = "sovra_tabicl_data_" + est.tabicl_name
    calls = [s for s in seen if "tabfm_classify" in s]
    # One model call, whose rows are kept in the database.
    assert len(calls) == 1 and calls[0].count("tabfm_classify") == 1
    assert (
        '(SELECT "__tabicl_rowid", yhat, yhat_score, proba FROM tabfm_classify(\'' + data + "_train', 'churned', "
        "test := '" + data + "_test', model := 'tabicl-v2', features := ['age', 'spend', '__tabicl_rowid'], "
        "opts := MAP {'seed': '42', 'context_rows': '1000'}))"
    ) in calls[0]


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("kwargs, message", [
    ({"task_type": "Classification"},
     "TabICL task_type must be 'classification' or 'regression', got 'Classification'"),
    ({"task_type": "regression ", "tabfm_model": "x"},
     "TabICL task_type must be 'classification' or 'regression', got 'regression '"),
    ({"tabfm_model": "tabfm-v1"},
     "tabfm_model must be one of ['tabicl-v2'], got 'tabfm-v1' -- see THIRD_PARTY_LICENSES.md for why "
     "(e.g. tabfm-v1 is non-commercial and gated)."),
    ({"multi_label": True, "task_type": "regression"},
     "TabICL multi_label=True requires task_type='classification'."),
    ({"label_history": object()}, "TabICL: label_history requires cutoff_col to also be set."),
    ({"eval_metric": "rmse"}, "eval_metric='rmse' is a regression metric"),
])
def test_construction_refusals(model, kwargs, message):
    with pytest.raises(ValueError) as err:
        TabICL(model, **kwargs)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("bad", [float("inf"), float("-inf")])
def test_an_infinite_regression_target_is_refused(model, bad):
    customer = customers(model, label_type=Float, label=lambda i: bad if i == 4 else spend(i))
    est = TabICL(model, train=model.select(customer.id, customer.churned), task_type="regression")
    with pytest.raises(ValueError, match=r"^TabICL: the regression target 'churned' is infinite in 1 row\(s\) "
                                         r"\(keys '4'\) -- give those rows a finite target"):
        est.predict()
    assert not model.con.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", ["sovra_tabicl_pred_" + est.tabicl_name]
    ).fetchone()[0]


def test_construction_fields_and_names(model):
    a = TabICL(model, eval_metric="  ROC_AUC ")
    b = TabICL(model)
    assert a.eval_metric == "roc_auc" and a.eval_score is None and a._ext_loaded is False
    assert re.fullmatch(r"tabicl_\d+", a.tabicl_name) and a.tabicl_name != b.tabicl_name
    # A name whose tables exist already (an earlier session) is skipped.
    taken = "tabicl_" + str(int(b.tabicl_name.split("_")[1]) + 1)
    model.con.execute('CREATE TABLE "sovra_tabicl_pred_' + taken + '" (id VARCHAR)')
    assert TabICL(model).tabicl_name not in (a.tabicl_name, b.tabicl_name, taken)


def test_prediction_refusals(model):
    customer = customers(model)
    with pytest.raises(ValueError, match=re.escape(
            "TabICL: could not resolve a target property from `train` -- pass e.g. "
            "Customer.select(Customer.id, Customer.churned).")):
        TabICL(model, train=model.select(customer.id)).predict()
    with pytest.raises(ValueError, match="TabICL could not resolve a root concept from 42"):
        TabICL(model, train=42).predict()
    model.con.execute("UPDATE customer SET churned = NULL")
    with pytest.raises(ValueError, match=re.escape(
            "TabICL: 'churned' has no non-NULL (labeled) rows to train on -- label at least one row")):
        TabICL(model, train=model.select(customer.id, customer.churned)).predict()


def test_context_rows_guard():
    pt._check_context_rows_guard(50000, None)
    pt._check_context_rows_guard(1000000, 10)
    with pytest.raises(ValueError, match=r"^TabICL: 50001 labeled training rows with context_rows unset"):
        pt._check_context_rows_guard(50001, None)


def test_context_rows_guard_counts_labelled_rows_only(model, monkeypatch):
    """A root whose unlabelled rows outnumber the cap predicts: only labelled rows enter the context."""
    customer = customers(model)                       # 90 rows, 60 labelled
    train = model.select(customer.id, customer.churned)
    monkeypatch.setattr(pt, "_MAX_UNCAPPED_CONTEXT_ROWS", 60)
    TabICL(model, train=train).predict()
    monkeypatch.setattr(pt, "_MAX_UNCAPPED_CONTEXT_ROWS", 59)
    with pytest.raises(ValueError, match=r"^TabICL: 60 labeled training rows with context_rows unset"):
        TabICL(model, train=train).predict()


def test_extension_not_loadable(model, monkeypatch):
    from kelvo_duckdb import model_connection

    calls = []
    monkeypatch.setattr(model_connection, "load_anofox_tabfm_extension", lambda m: calls.append(m) or False)
    est = TabICL(model)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="anofox_tabfm extension could not be loaded"):
            est._ensure_extension_loaded()
    assert len(calls) == 2 and est._ext_loaded is False


# ---------------------------------------------------------------------------
# Powerset encoding


@pytest.mark.parametrize("labels, encoded", [
    (["tech", "sports"], "sports|tech"),
    (["sports", "tech"], "sports|tech"),
    ([10, 9], "10|9"),
    (["b", "A"], "A|b"),
    ([True, 2.0], "2.0|True"),
    (None, ""),
    (float("nan"), ""),
    ([], ""),
    (["a", "a"], "a|a"),
    (np.array(["x", "w"], dtype=object), "w|x"),
])
def test_powerset_encoding(labels, encoded):
    assert pt._encode_labeled_powerset(labels) == encoded


def test_powerset_decoding():
    assert pt._decode_labeled_powerset("sports|tech") == ["sports", "tech"]
    assert pt._decode_labeled_powerset("") == [] and pt._decode_labeled_powerset(None) == []
    assert pt._decode_labeled_powerset(pt._encode_labeled_powerset(["x|y"])) == ["x", "y"]


# ---------------------------------------------------------------------------
# The data view


def test_child_rollups_feed_the_model_and_the_stored_target_is_not_a_feature(model):
    """Orders per customer decide the label; the label's own column (named apart) never reaches the model."""
    from kelvo_duckdb.types import Date

    customer = model.Concept("Customer")
    customer.since = model.Property(f"{customer} has {Date:since}")
    customer.churned = model.Property(f"{customer} has {Integer:churned}", column_name="churn_flag")
    order = model.Concept("Order")
    order.customer = model.Property(f"{order} placed by {customer}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    n_orders = {i: i % 5 for i in range(N)}
    model.con.executemany(
        "INSERT INTO customer (id, since, churn_flag) VALUES (?, DATE '2024-01-01', ?)",
        [(str(i), int(n_orders[i] >= 3) if i % 3 else None) for i in range(N)])
    model.con.executemany(
        'INSERT INTO "order" (id, customer_id, amount) VALUES (?, ?, ?)',
        [("o%d_%d" % (i, j), str(i), 10.0) for i in range(N) for j in range(n_orders[i])])
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    est.predict()

    root, target, train_df = est._resolve_predict_inputs()
    pk_col, features = est._build_data_view(root, target, train_df.rename(columns={"id": "k", "churned": "y"}),
                                           "sovra_tabicl_data_" + est.tabicl_name)
    assert pk_col == "id" and "churn_flag" not in features and "churned" not in features
    assert any(f.endswith("_count") for f in features)
    assert not {"id", "__tabicl_rowid"} & set(features)
    labels = model.con.execute(
        'SELECT id, churned FROM "sovra_tabicl_data_' + est.tabicl_name + '" WHERE churned IS NOT NULL').fetchall()
    assert sorted(labels) == sorted((str(i), int(n_orders[i] >= 3)) for i in range(N) if i % 3)
    table = stored(model, est)
    assert table["predicted_labels"].tolist() == [int(n_orders[i] >= 3) for i in range(N)]


def test_a_schema_that_cannot_be_flattened(model):
    from kelvo_duckdb.reasoners.predictive.predictive_flatten import FlattenError

    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned), cutoff_col="age")
    with pytest.raises(FlattenError, match=r"^Customer can't be flattened for TabICL \(.+\); use the GNN "
                                           r"estimator for this schema instead\.$"):
        est.predict()
    assert model.con.execute("SELECT COUNT(*) FROM duckdb_views() WHERE view_name LIKE 'sovra_tabicl_flat_%'"
                             ).fetchone()[0] == 0


def test_the_model_call_over_quoted_names_and_a_supplied_test_view(model):
    """Names holding quotes go through as identifiers and doubled literals; keys come back by row id."""
    est = TabICL(model)
    est._ensure_extension_loaded()
    model.con.execute('''CREATE TABLE dv AS SELECT 'k' || i AS key, i + 1 AS "__tabicl_rowid",
        (i % 10)::DOUBLE AS "o'clock", CASE WHEN i < 30 THEN (i % 10 > 4) END AS "wa""it'd" FROM range(40) t(i)''')
    result = est._run_tabfm("dv", "key", 'wa"it\'d', ["o'clock"])
    assert list(result.columns) == ["yhat", "yhat_score", "proba", "key"]
    got = dict(zip(result["key"], result["yhat"]))
    assert got == {"k%d" % i: (i % 10 > 4) for i in range(40)}

    model.con.execute("CREATE VIEW few AS SELECT * EXCLUDE (\"wa\"\"it'd\") FROM dv WHERE key IN ('k3', 'k8')")
    result = est._run_tabfm("dv", "key", 'wa"it\'d', ["o'clock"], test_view_name="few")
    assert sorted(zip(result["key"], result["yhat"])) == [("k3", False), ("k8", True)]


def test_an_empty_domain_stores_no_rows(model):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))

    class NoKeys:
        def to_df(self):
            return pd.DataFrame({"k": pd.Series([], dtype=object)})

    rel = est.predict(domain=NoKeys())
    assert len(stored(model, est)) == 0
    assert model.select(rel.probs).to_df().empty
    assert mirrored(model)["predictions_probs"].isna().all()


def test_label_history_features_join_the_data_view(model):
    """Each account's label is fixed; its earlier resolved labels give it away to the model."""
    from kelvo_duckdb.reasoners.predictive.predictive_label_history import LabelHistoryConfig
    from kelvo_duckdb.types import DateTime

    event = model.Concept("Event")
    event.acct = model.Property(f"{event} has {String:acct}")
    event.at = model.Property(f"{event} has {DateTime:at}")
    event.bad = model.Property(f"{event} has {Integer:bad}")
    rows = [("e%d_%d" % (a, d), "a%d" % a, pd.Timestamp("2024-01-01") + pd.Timedelta(days=d),
             (a % 2) if d < 6 else None) for a in range(16) for d in range(8)]
    model.con.executemany("INSERT INTO event (id, acct, \"at\", bad) VALUES (?, ?, ?, ?)", rows)
    est = TabICL(model, train=model.select(event.id, event.bad), cutoff_col="at",
                 label_history=LabelHistoryConfig(key_col="acct", resolution_horizon="1 day"))
    est.predict()
    columns = [r[0] for r in model.con.execute(
        'DESCRIBE "sovra_tabicl_data_' + est.tabicl_name + '"').fetchall()]
    history = [c for c in columns if c.startswith("label_history")]
    assert history and columns.index(history[0]) == columns.index("bad") + 1
    table = model.con.execute(
        'SELECT id, predicted_labels FROM "sovra_tabicl_pred_' + est.tabicl_name + '"').fetchall()
    late = {k: v for k, v in table if k.endswith(("_6", "_7"))}
    assert late == {"e%d_%d" % (a, d): a % 2 for a in range(16) for d in (6, 7)}


@pytest.mark.parametrize("label_type, label, text", [
    (String, lambda i: "gold" if spend(i) > 50 else "basic", True),
    (String, lambda i: "1" if spend(i) > 50 else "0", False),   # texts of integers fill the integer mirror
    (Integer, lambda i: int(spend(i) > 50), False),
])
def test_text_labels_are_read_beside_their_entity(model, label_type, label, text):
    import warnings

    customer = customers(model, label_type=label_type, label=label)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        preds = est.predict()
    said = [str(w.message) for w in caught if "predicted labels are text" in str(w.message)]
    assert len(said) == int(text)
    if text:
        assert "predictions_predicted_labels of Customer cannot hold" in said[0]
        assert "m.where(preds.customer == Customer).select(Customer.<key>, preds.predicted_label)" in said[0]
        assert caught[0].filename == __file__
    # The integer mirror holds the label where it is an integer, NULL where it is text (plain SQL).
    mirror = model.con.execute("SELECT count(*) FILTER (predictions_predicted_labels IS NULL) FROM customer").fetchone()
    assert mirror == ((N,) if text else (0,))

    truth = {i: str(label(i)) for i in range(N)}
    beside = model.where(preds.customer == customer).select(customer.id, customer.age, preds.predicted_label).to_df()
    assert {int(i): lab for i, lab in zip(beside.id, beside.predicted_label)} == truth
    assert dict(zip(beside.id.astype(int), beside.age)) == {i: 20 + i % 40 for i in range(N)}
    keyed = model.select(preds.customer, preds.predicted_label).to_df()
    assert {int(i): lab for i, lab in zip(keyed.customer, keyed.predicted_label)} == truth
    # Selected beside the entity with nothing relating them: refused, naming the way to relate them.
    with pytest.raises(ValueError, match=r"nothing relates them.*where\(preds\.customer == Customer\)"):
        model.select(customer.id, preds.predicted_label).to_df()


CONTEXT_ROWS = [
    (0, ValueError, r"^TabICL\.predict\(\): context_rows must be None \(no cap\) or a row count >= 1, got 0\.$"),
    (-1, ValueError, r"^TabICL\.predict\(\): context_rows must be None \(no cap\) or a row count >= 1, got -1\.$"),
    (1.5, TypeError, r"^TabICL\.predict\(\): context_rows must be None \(no cap\) or a whole row count >= 1, "
                     r"got 1\.5 \(float\)\.$"),
    (float("nan"), TypeError, r"got nan \(float\)\.$"),
    ("10", TypeError, r"got '10' \(str\) -- write context_rows=10\.$"),
    (True, TypeError, r"got True \(bool\)\.$"),
]


@pytest.mark.parametrize("context_rows, error, message", CONTEXT_ROWS)
def test_context_rows_that_are_not_a_row_count_are_refused_before_anything_runs(model, context_rows, error, message):
    customer = customers(model)
    est = TabICL(model, train=model.select(customer.id, customer.churned))
    with pytest.raises(error, match=message):
        est.predict(context_rows=context_rows)
    with pytest.raises(error, match=message):
        est.score(validation=model.select(customer.id, customer.churned), context_rows=context_rows)
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'sovra_tabicl_pred_%'"
                             ).fetchone()[0] == 0
    # A whole number of rows runs: every customer is predicted.
    est.predict(context_rows=40)
    assert len(stored(model, est)) == N


@pytest.mark.parametrize("task, bad, kind", [
    ("classification", float("nan"), "NaN"),
    ("classification", float("inf"), "infinite"),
    ("regression", float("nan"), "NaN"),
])
def test_a_nan_or_infinite_target_is_refused_by_name_and_null_stays_unlabelled(model, task, bad, kind):
    label = (lambda i: float(spend(i) > 50)) if task == "classification" else spend
    customer = customers(model, label_type=Float, label=lambda i: bad if i in (4, 7) else label(i))
    est = TabICL(model, train=model.select(customer.id, customer.churned), task_type=task)
    with pytest.raises(ValueError, match=r"^TabICL: the target 'churned' is " + kind + r" in 2 row\(s\) "
                                         r"\(keys '4', '7'\) -- a label is a value or NULL"):
        est.predict()
    # Written as NULL (plain SQL), the rows are unlabelled and predicted like the others.
    model.con.execute("UPDATE customer SET churned = NULL WHERE id IN (4, 7)")
    est.predict()
    table = stored(model, est)
    assert len(table) == N
    if task == "classification":
        assert set(table.predicted_label) == {"0.0", "1.0"}
    else:
        assert table.predicted_value.notna().all()


def test_the_tabular_estimators_load_no_graph_network_library():
    # Importing torch and torch_geometric costs seconds of processor time in every process: the
    # estimators that train no graph network (and their explainer, tuner, forecaster, completer) load neither.
    import json
    import subprocess
    import sys

    modules = ["predictive_tabicl", "predictive_tabicl_explain", "predictive_tabicl_finetune", "predictive_forecast",
               "predictive_autocomplete"]
    script = (
        "import importlib, json, sys\n"
        "loaded = {}\n"
        "for name in " + repr(modules) + ":\n"
        "    importlib.import_module('kelvo_duckdb.reasoners.predictive.' + name)\n"
        "    loaded[name] = [m for m in ('torch', 'torch_geometric', 'kelvo_duckdb.reasoners.predictive.predictive_nn')"
        " if m in sys.modules]\n"
        "print(json.dumps(loaded))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {name: [] for name in modules}
