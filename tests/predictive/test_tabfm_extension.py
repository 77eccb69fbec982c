"""The anofox_tabfm extension in SQL: tabfm_classify / tabfm_regress against LightGBM's Python API.

The oracle fits `lightgbm` itself on the same rows with the same parameters:
the feature matrix is made here from the raw column values (numbers and
BOOLEAN as floats, dates and times as epoch seconds, text as codes of the
context's sorted categories, NULL as NaN), never through the extension.
"""

import os
import re
import threading
import time

import duckdb
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import model_connection as mc

FEATURES = ["f_bigint", "f_huge", "f_double", "f_dec", "f_flag", "f_text", "f_bool", "f_date", "f_ts"]
CATEGORICAL = {"f_text"}
TIMES = {"f_date", "f_ts"}

FIXTURE_SQL = """
CREATE TABLE d AS
SELECT i AS id,
       row_number() OVER (ORDER BY i) AS __tabicl_rowid,
       CASE WHEN i % 11 = 3 THEN NULL ELSE (i * 37) % 101 END::BIGINT AS f_bigint,
       CASE WHEN i % 13 = 4 THEN NULL ELSE ((i * 53) % 97)::HUGEINT * 1000000000000 END AS f_huge,
       CASE WHEN i % 7 = 2 THEN NULL ELSE round(sin(i) * 10, 3) END::DOUBLE AS f_double,
       CASE WHEN i % 9 = 5 THEN NULL ELSE ((i * 17) % 1000 / 10.0) END::DECIMAL(10, 2) AS f_dec,
       CASE WHEN i % 10 = 6 THEN NULL ELSE (i % 2) END::INTEGER AS f_flag,
       CASE WHEN i % 8 = 1 THEN NULL ELSE ['red', 'green', 'blue', 'gold'][(i * 7) % 4 + 1] END AS f_text,
       CASE WHEN i % 12 = 7 THEN NULL ELSE i % 3 = 0 END AS f_bool,
       CASE WHEN i % 14 = 8 THEN NULL ELSE DATE '2020-01-01' + ((i * 29) % 365)::INTEGER END AS f_date,
       CASE WHEN i % 15 = 9 THEN NULL ELSE TIMESTAMP '2021-01-01' + to_seconds((i * 7919) % 86400) END AS f_ts
FROM range(360) t(i);
CREATE TABLE labelled AS
SELECT *,
       CASE WHEN id % 17 = 0 THEN NULL
            WHEN f_text IN ('red', 'blue') AND coalesce(f_double, 0) > 0 THEN 'a|b'
            WHEN coalesce(f_bigint, 0) > 50 THEN 'c' ELSE 'd' END AS y_text,
       CASE WHEN id % 19 = 0 THEN NULL
            ELSE (coalesce(f_double, 0) + coalesce(f_flag, 0) * 3 > 1)::BIGINT END AS y_int,
       (coalesce(f_bigint, 0) % 2 = 0 OR f_text = 'gold') AS y_bool,
       CASE WHEN coalesce(f_dec, 0) > 50 THEN 1.5 ELSE 0.5 END::DOUBLE AS y_double,
       (coalesce(f_double, 0) * 2 + coalesce(f_bigint, 0) / 10.0 + (f_text = 'red')::INTEGER * 5)::DOUBLE AS y_reg,
       (coalesce(f_bigint, 0) * 3 - 7)::BIGINT AS y_reg_int
FROM d;
"""


def tabfm_extension_path():
    """The file the package's loader would load first (the environment aside)."""
    for path, from_env in mc._tabfm_candidates():
        if not from_env and os.path.isfile(path):
            return path
    pytest.fail("anofox_tabfm.duckdb_extension is not built: run `pip install -e .` or "
                "scripts/vendor_anofox_tabfm.sh first")


def connect():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '%s'" % tabfm_extension_path().replace("'", "''"))
    return con


@pytest.fixture(scope="module")
def con():
    con = connect()
    con.execute(FIXTURE_SQL)
    con.execute("CREATE VIEW test_rows AS SELECT * EXCLUDE (y_text, y_int, y_bool, y_double, y_reg, y_reg_int) "
                "FROM labelled")
    for target in ("y_text", "y_int", "y_bool", "y_double", "y_reg", "y_reg_int"):
        con.execute("CREATE VIEW train_%s AS SELECT * FROM labelled WHERE id < 240 AND %s IS NOT NULL"
                    % (target, target))
    yield con
    con.close()


def call(con, fn, train, target, test, features, opts="MAP {'seed': '42'}", model="tabicl-v2"):
    feature_list = "[" + ", ".join("'" + f.replace("'", "''") + "'" for f in features) + "]"
    sql = ("SELECT * FROM %s('%s', '%s', test := '%s', model := '%s', features := %s, opts := %s)"
           % (fn, train, target.replace("'", "''"), test, model, feature_list, opts))
    return con.execute(sql).df()


# ---------------------------------------------------------------------------
# The oracle: lightgbm's Python API on the same rows and parameters


def host_text(value):
    """The host's text of a label: what `proba` keys must equal."""
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, (np.integer,)):
        return str(int(value))
    if isinstance(value, (np.floating,)):
        return str(float(value))
    return str(value)


def epoch_seconds(column):
    values = pd.to_datetime(column)
    out = (values - pd.Timestamp("1970-01-01")) / pd.Timedelta(seconds=1)
    return out.astype(float)


def numeric_frame(frame, features):
    out = {}
    for name in features:
        column = frame[name]
        if name in TIMES:
            out[name] = epoch_seconds(column)
        elif name in CATEGORICAL:
            out[name] = column.astype(object).where(column.notna(), None)
        else:
            out[name] = pd.to_numeric(column.astype(object).where(column.notna(), np.nan), errors="coerce").astype(float)
    return pd.DataFrame(out)


def learner_params(task, rows, num_classes, seed, categorical):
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


def oracle(train, test, features, target, task, seed=42):
    """(classes, probabilities) or predicted values of lightgbm fitted on `train`."""
    import lightgbm as lgb

    train = train[train[target].notna()]
    x_train = numeric_frame(train, features)
    x_test = numeric_frame(test, features)
    if task == "classification":
        labels = train[target].map(host_text)
    else:
        labels = train[target].astype(float)
    # The context in the extension's canonical order: by every input, then the label, NULLs last.
    keyed = x_train.copy()
    keyed["__label"] = labels.values
    keyed = keyed.sort_values(list(keyed.columns), na_position="last", kind="mergesort")
    categorical = [i for i, name in enumerate(features) if name in CATEGORICAL]
    encoded_train = keyed[features].copy()
    encoded_test = x_test.copy()
    for name in features:
        if name in CATEGORICAL:
            codes = {text: float(code) for code, text in enumerate(sorted(encoded_train[name].dropna().unique()))}
            encoded_train[name] = encoded_train[name].map(lambda v: codes.get(v, np.nan) if v is not None else np.nan)
            encoded_test[name] = encoded_test[name].map(lambda v: codes.get(v, np.nan) if v is not None else np.nan)
    x = encoded_train.to_numpy(dtype=float)
    xt = encoded_test.to_numpy(dtype=float)
    if task == "classification":
        classes = sorted(keyed["__label"].unique())
        index = {c: i for i, c in enumerate(classes)}
        y = keyed["__label"].map(index).to_numpy(dtype=float)
        params = learner_params(task, len(y), len(classes), seed, categorical)
        booster = lgb.train(params, lgb.Dataset(x, label=y, params=params, categorical_feature=categorical), num_boost_round=100)
        p = booster.predict(xt)
        if len(classes) == 2:
            p = np.column_stack([1 - p, p])
        return classes, p
    y = keyed["__label"].to_numpy(dtype=float)
    params = learner_params(task, len(y), 0, seed, categorical)
    booster = lgb.train(params, lgb.Dataset(x, label=y, params=params, categorical_feature=categorical), num_boost_round=100)
    return booster.predict(xt), booster.predict(x), y


def by_rowid(frame):
    return frame.sort_values("__tabicl_rowid").reset_index(drop=True)


# ---------------------------------------------------------------------------
# Answers


@pytest.mark.parametrize("target, python_type", [
    ("y_text", str),
    ("y_int", int),
    ("y_bool", bool),
    ("y_double", float),
])
def test_classify_matches_lightgbm(con, target, python_type):
    features = FEATURES + ["__tabicl_rowid"]
    got = by_rowid(call(con, "tabfm_classify", "train_" + target, target, "test_rows", features))
    test = by_rowid(con.execute("SELECT * FROM test_rows").df())
    train = con.execute("SELECT * FROM train_%s" % target).df()
    classes, proba = oracle(train, test, FEATURES, target, "classification")

    assert list(got.columns) == features + ["yhat", "yhat_score", "proba"]
    assert len(got) == len(test) == 360
    # The features come back as the test view holds them.
    pd.testing.assert_frame_equal(got[FEATURES + ["__tabicl_rowid"]], test[FEATURES + ["__tabicl_rowid"]],
                                  check_dtype=False)
    got_proba = np.array([[row[c] for c in classes] for row in got["proba"]])
    assert all(sorted(row.keys()) == classes for row in got["proba"])
    np.testing.assert_allclose(got_proba, proba, rtol=0, atol=1e-9)
    best = proba.argmax(axis=1)
    assert [host_text(v) for v in got["yhat"]] == [classes[i] for i in best]
    assert all(isinstance(v, python_type) for v in got["yhat"])
    np.testing.assert_allclose(got["yhat_score"], proba.max(axis=1), atol=1e-9)
    if target == "y_text":
        assert "a|b" in classes


@pytest.mark.parametrize("target", ["y_reg", "y_reg_int"])
def test_regress_matches_lightgbm(con, target):
    features = FEATURES + ["__tabicl_rowid"]
    got = by_rowid(call(con, "tabfm_regress", "train_" + target, target, "test_rows", features))
    test = by_rowid(con.execute("SELECT * FROM test_rows").df())
    train = con.execute("SELECT * FROM train_%s" % target).df()
    predicted, fitted, y = oracle(train, test, FEATURES, target, "regression")
    assert list(got.columns) == features + ["yhat", "yhat_score"]
    assert got["yhat"].dtype == np.float64
    np.testing.assert_allclose(got["yhat"], predicted, rtol=1e-9, atol=1e-9)
    # The documented spread: the model's root mean squared residual on its context.
    spread = np.sqrt(np.mean((y - fitted) ** 2))
    np.testing.assert_allclose(got["yhat_score"], spread, rtol=1e-6)


def test_test_view_typed_unlike_the_train_view(con):
    """A test view whose columns have other types is read as the context's types."""
    con.execute("""CREATE OR REPLACE VIEW retyped AS
        SELECT __tabicl_rowid, CAST(f_bigint AS VARCHAR) AS f_bigint, CAST(f_double AS DECIMAL(18, 3)) AS f_double,
               CAST(f_flag AS BIGINT) AS f_flag, f_text, CAST(f_date AS TIMESTAMP) AS f_date
        FROM test_rows""")
    features = ["f_bigint", "f_double", "f_flag", "f_text", "f_date", "__tabicl_rowid"]
    same = by_rowid(call(con, "tabfm_classify", "train_y_int", "y_int", "test_rows", features))
    other = by_rowid(call(con, "tabfm_classify", "train_y_int", "y_int", "retyped", features))
    assert other["f_bigint"].map(lambda v: pd.isna(v) or isinstance(v, str)).all()
    np.testing.assert_allclose(np.array([[r["0"], r["1"]] for r in other["proba"]]),
                               np.array([[r["0"], r["1"]] for r in same["proba"]]), atol=1e-12)
    # Text categories meet as DuckDB's text of the value: an integer test column matches '5'.
    con.execute("CREATE OR REPLACE TABLE cat_train AS SELECT i AS __tabicl_rowid, CAST(i % 3 AS VARCHAR) AS k, "
                "(i % 3 = 1) AS y FROM range(60) t(i)")
    con.execute("CREATE OR REPLACE TABLE cat_test AS SELECT i AS __tabicl_rowid, (i % 4)::BIGINT AS k FROM range(8) t(i)")
    got = by_rowid(call(con, "tabfm_classify", "cat_train", "y", "cat_test", ["k", "__tabicl_rowid"]))
    assert got["k"].tolist() == [0, 1, 2, 3, 0, 1, 2, 3]
    assert got["yhat"].tolist()[:3] == [False, True, False]
    # 3 never occurs in the context: missing, like NULL.
    unseen = got["proba"][3]["True"]
    con.execute("CREATE OR REPLACE TABLE cat_null AS SELECT NULL::BIGINT AS k")
    null_row = call(con, "tabfm_classify", "cat_train", "y", "cat_null", ["k"])
    assert unseen == pytest.approx(null_row["proba"][0]["True"], abs=1e-12)


def test_only_the_row_id_gives_the_class_shares(con):
    got = call(con, "tabfm_classify", "train_y_text", "y_text", "test_rows", ["__tabicl_rowid"])
    shares = con.execute("SELECT y_text, count(*) / sum(count(*)) OVER () FROM train_y_text GROUP BY 1").fetchall()
    assert len(got) == 360
    for row in got["proba"]:
        for label, share in shares:
            assert row[label] == pytest.approx(share, abs=1e-12)
    reg = call(con, "tabfm_regress", "train_y_reg", "y_reg", "test_rows", ["__tabicl_rowid"])
    mean = con.execute("SELECT avg(y_reg) FROM train_y_reg").fetchone()[0]
    np.testing.assert_allclose(reg["yhat"], mean, rtol=1e-12)


def test_the_row_id_is_never_an_input(con):
    """Shuffled row ids leave every prediction unchanged."""
    con.execute("CREATE OR REPLACE TABLE rid_a AS SELECT __tabicl_rowid, f_double, f_text, y_int FROM train_y_int")
    con.execute("CREATE OR REPLACE TABLE rid_b AS SELECT (__tabicl_rowid * 7919) % 1000003 AS __tabicl_rowid, "
                "f_double, f_text, y_int FROM train_y_int")
    features = ["f_double", "f_text", "__tabicl_rowid"]
    a = call(con, "tabfm_classify", "rid_a", "y_int", "rid_a", features)
    b = call(con, "tabfm_classify", "rid_b", "y_int", "rid_b", features)
    key = lambda f: f.sort_values(["f_double", "f_text"]).reset_index(drop=True)  # noqa: E731
    assert [r["1"] for r in key(a)["proba"]] == [r["1"] for r in key(b)["proba"]]


def test_one_class_gives_probability_one(con):
    con.execute("CREATE OR REPLACE TABLE single AS SELECT i AS __tabicl_rowid, i::DOUBLE AS x, true AS y "
                "FROM range(5) t(i)")
    got = call(con, "tabfm_classify", "single", "y", "single", ["x", "__tabicl_rowid"])
    assert got["yhat"].tolist() == [True] * 5
    assert got["yhat_score"].tolist() == [1.0] * 5
    assert got["proba"].tolist() == [{"True": 1.0}] * 5


def test_a_few_rows_still_learn(con):
    con.execute("CREATE OR REPLACE TABLE tiny AS SELECT * FROM (VALUES (1, 1.0, 'no'), (2, 2.0, 'no'), "
                "(3, 3.0, 'no'), (4, 10.0, 'yes'), (5, 11.0, 'yes'), (6, 12.0, 'yes')) v(__tabicl_rowid, x, y)")
    got = by_rowid(call(con, "tabfm_classify", "tiny", "y", "tiny", ["x", "__tabicl_rowid"]))
    assert got["yhat"].tolist() == ["no", "no", "no", "yes", "yes", "yes"]


@pytest.mark.parametrize("task, fn, target, bar", [
    ("classification", "tabfm_classify", "label", 0.95),
    ("regression", "tabfm_regress", "value", 0.9),
])
def test_accuracy_on_a_separable_fixture(con, task, fn, target, bar):
    """Held-out rows of a learnable rule: accuracy (classification) or R^2 (regression) above the bar."""
    con.execute("""CREATE OR REPLACE TABLE sep AS
        SELECT i AS __tabicl_rowid, (hash(i) % 1000) / 100.0 AS a, (hash(i * 31 + 7) % 1000) / 100.0 AS b,
               ['p', 'q', 'r'][i % 3 + 1] AS c
        FROM range(3000) t(i)""")
    con.execute("""CREATE OR REPLACE TABLE sep_all AS
        SELECT *, CASE WHEN a + b > 10 THEN (CASE WHEN c = 'r' THEN 'high-r' ELSE 'high' END) ELSE 'low' END AS label,
               3 * a - 2 * b + (c = 'q')::INTEGER * 4 AS value FROM sep""")
    con.execute("CREATE OR REPLACE VIEW sep_train AS SELECT * FROM sep_all WHERE __tabicl_rowid < 2000")
    con.execute("CREATE OR REPLACE VIEW sep_test AS SELECT * EXCLUDE (label, value) FROM sep_all "
                "WHERE __tabicl_rowid >= 2000")
    got = call(con, fn, "sep_train", target, "sep_test", ["a", "b", "c", "__tabicl_rowid"])
    truth = con.execute("SELECT __tabicl_rowid, %s FROM sep_all WHERE __tabicl_rowid >= 2000" % target).df()
    merged = got.merge(truth, on="__tabicl_rowid")
    assert len(merged) == 1000
    if task == "classification":
        score = float((merged["yhat"] == merged[target]).mean())
    else:
        residual = merged[target] - merged["yhat"]
        score = 1 - float((residual ** 2).sum() / ((merged[target] - merged[target].mean()) ** 2).sum())
    assert score > bar


# ---------------------------------------------------------------------------
# Determinism and the context cap


def test_context_rows_sample_by_the_seed(con):
    features = FEATURES + ["__tabicl_rowid"]

    def run(opts, threads=None):
        if threads:
            con.execute("SET threads = %d" % threads)
        try:
            return by_rowid(call(con, "tabfm_classify", "train_y_text", "y_text", "test_rows", features, opts))
        finally:
            con.execute("RESET threads")

    seed1 = run("MAP {'seed': '1', 'context_rows': '60'}")
    again = run("MAP {'seed': '1', 'context_rows': '60'}", threads=1)
    many = run("MAP {'seed': '1', 'context_rows': '60'}", threads=8)
    seed2 = run("MAP {'seed': '2', 'context_rows': '60'}")
    pd.testing.assert_frame_equal(seed1, again)
    pd.testing.assert_frame_equal(seed1, many)
    assert seed1["proba"].tolist() != seed2["proba"].tolist()
    # A cap at or above the labelled rows is no cap.
    full = run("MAP {'seed': '1'}")
    capped_high = run("MAP {'seed': '1', 'context_rows': '100000'}")
    pd.testing.assert_frame_equal(full, capped_high)
    # The sample is a context of 60 labelled rows: the oracle on some 60 rows
    # (here: sampled by the extension) would agree; the size shows in the shares.
    only = call(con, "tabfm_classify", "train_y_text", "y_text", "test_rows", ["__tabicl_rowid"],
                "MAP {'seed': '1', 'context_rows': '60'}")
    for value in only["proba"][0].values():
        assert round(value * 60, 9) == round(value * 60)


def test_one_seed_gives_identical_rows_across_threads_and_reads(con):
    features = FEATURES + ["__tabicl_rowid"]
    frames = []
    for threads in (1, 4):
        con.execute("SET threads = %d" % threads)
        frames.append(by_rowid(call(con, "tabfm_regress", "train_y_reg", "y_reg", "test_rows", features,
                                    "MAP {'seed': '7'}")))
    con.execute("RESET threads")
    pd.testing.assert_frame_equal(frames[0], frames[1])


def test_nothing_is_printed(con, capfd):
    call(con, "tabfm_classify", "train_y_text", "y_text", "test_rows", FEATURES, "MAP {'seed': '3'}")
    call(con, "tabfm_regress", "train_y_reg", "y_reg", "test_rows", FEATURES)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# ---------------------------------------------------------------------------
# Refusals


ERROR_CASES = [
    ("model", "tabfm_classify", "train_y_text", "y_text", "test_rows", ["f_bigint"], "MAP {'seed': '42'}", "tabfm-v1",
     "tabfm_classify: the model 'tabfm-v1' is not available; write model := 'tabicl-v2'."),
    ("seed", "tabfm_classify", "train_y_text", "y_text", "test_rows", ["f_bigint"], "MAP {'seed': 'x1'}", "tabicl-v2",
     "tabfm_classify: the option 'seed' must be a whole number such as '42', got 'x1'."),
    ("context_rows", "tabfm_regress", "train_y_reg", "y_reg", "test_rows", ["f_bigint"],
     "MAP {'seed': '42', 'context_rows': '0'}", "tabicl-v2",
     "tabfm_regress: the option 'context_rows' must be a whole number of at least 1, got '0'"),
    ("option", "tabfm_classify", "train_y_text", "y_text", "test_rows", ["f_bigint"],
     "MAP {'seed': '42', 'temperature': '1'}", "tabicl-v2", "tabfm_classify: unknown option 'temperature' in opts"),
    ("train view", "tabfm_classify", "no_such_view", "y_text", "test_rows", ["f_bigint"], "MAP {'seed': '42'}",
     "tabicl-v2", "tabfm_classify: no committed table or view named 'no_such_view' -- tabfm_classify reads it on a "
     "connection of its own, so the view must be committed and must not be TEMP."),
    ("test view", "tabfm_regress", "train_y_reg", "y_reg", "temp_rows", ["f_bigint"], "MAP {'seed': '42'}",
     "tabicl-v2", "must be committed and must not be TEMP"),
    ("target", "tabfm_classify", "train_y_text", "nope", "test_rows", ["f_bigint"], "MAP {'seed': '42'}", "tabicl-v2",
     "tabfm_classify: the target column 'nope' is not in 'train_y_text'."),
    ("feature", "tabfm_classify", "train_y_text", "y_text", "test_rows", ["f_missing"], "MAP {'seed': '42'}",
     "tabicl-v2", "tabfm_classify: the feature column 'f_missing' is not in 'test_rows'."),
    ("regression target", "tabfm_regress", "train_y_text", "y_text", "test_rows", ["f_bigint"], "MAP {'seed': '42'}",
     "tabicl-v2", "tabfm_regress: the target 'y_text' has the type VARCHAR; regression needs a numeric target"),
    ("boolean regression target", "tabfm_regress", "train_y_bool", "y_bool", "test_rows", ["f_bigint"],
     "MAP {'seed': '42'}", "tabicl-v2", "tabfm_regress: the target 'y_bool' is BOOLEAN"),
    ("empty context", "tabfm_classify", "empty_train", "y_text", "test_rows", ["f_bigint"], "MAP {'seed': '42'}",
     "tabicl-v2", "tabfm_classify: 'empty_train' has no row with a non-NULL 'y_text' to learn from"),
    ("list feature", "tabfm_classify", "nested", "y", "nested", ["tags"], "MAP {'seed': '42'}", "tabicl-v2",
     "tabfm_classify: the feature 'tags' of 'nested' has the type VARCHAR[]; lists and structs cannot be features"),
    ("struct feature", "tabfm_classify", "nested", "y", "nested", ["point"], "MAP {'seed': '42'}", "tabicl-v2",
     "the feature 'point' of 'nested' has the type STRUCT(x INTEGER); lists and structs cannot be features"),
]


@pytest.mark.parametrize("case, fn, train, target, test, features, opts, model, message", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_refusals(con, case, fn, train, target, test, features, opts, model, message):
    con.execute("CREATE OR REPLACE VIEW empty_train AS SELECT * FROM train_y_text WHERE false")
    con.execute("CREATE OR REPLACE TEMP VIEW temp_rows AS SELECT * FROM test_rows")
    con.execute("CREATE OR REPLACE TABLE nested AS SELECT ['a'] AS tags, {'x': 1} AS point, true AS y")
    with pytest.raises(duckdb.Error) as info:
        call(con, fn, train, target, test, features, opts, model)
    assert message in str(info.value)


@pytest.mark.parametrize("fn, train, target", [
    ("tabfm_classify", "train_y_text", "y_text"), ("tabfm_regress", "train_y_reg", "y_reg"),
])
def test_a_null_model_is_refused_and_a_missing_one_is_the_default(con, fn, train, target):
    base = "SELECT count(*) FROM " + fn + "('" + train + "', '" + target + "', test := 'test_rows', features := ['f_bigint']"
    with pytest.raises(duckdb.Error, match=fn + r": model := NULL names no model; write model := 'tabicl-v2'"):
        con.execute(base + ", model := NULL)")
    assert con.execute(base + ")").fetchone() == con.execute(base + ", model := 'tabicl-v2')").fetchone()


def test_uncommitted_rows_and_views_are_not_seen(con):
    con.execute("CREATE OR REPLACE TABLE later AS SELECT i AS __tabicl_rowid, i::DOUBLE AS x, "
                "CASE WHEN i < 5 THEN 'a' ELSE 'b' END AS y FROM range(10) t(i)")
    con.execute("BEGIN")
    try:
        con.execute("INSERT INTO later SELECT 100 + i, i, 'c' FROM range(10) t(i)")
        con.execute("CREATE VIEW later_view AS SELECT * FROM later")
        got = call(con, "tabfm_classify", "later", "y", "later", ["x", "__tabicl_rowid"])
        assert len(got) == 10 and set(got["proba"][0]) == {"a", "b"}
        with pytest.raises(duckdb.Error, match="must be committed and must not be TEMP"):
            call(con, "tabfm_classify", "later_view", "y", "later", ["x"])
    finally:
        con.execute("ROLLBACK")


def test_download_is_refused_offline(con):
    with pytest.raises(duckdb.Error, match="tabfm_download is not available offline"):
        con.execute("SELECT * FROM tabfm_download('tabicl-v2')").fetchall()


# ---------------------------------------------------------------------------
# Loading and lifetime


def test_the_package_loader_finds_the_built_extension(logged, monkeypatch):
    import kelvo_duckdb as kd

    monkeypatch.delenv(mc.ANOFOX_TABFM_PATH_ENV, raising=False)
    model = kd.Model("tabfm_loading")
    logged()
    assert mc.load_anofox_tabfm_extension(model) is True
    out = logged()
    assert out == "LOADED ANOFOX_TABFM FROM: " + tabfm_extension_path() + "\n"
    assert "community" not in out
    rows = model.con.execute("SELECT function_name FROM duckdb_functions() WHERE function_name LIKE 'tabfm_%' "
                             "ORDER BY 1").fetchall()
    assert [r[0] for r in rows] == ["tabfm_classify", "tabfm_connection_id", "tabfm_download", "tabfm_interrupt",
                                    "tabfm_numbers_taken", "tabfm_regress", "tabfm_release"]


def _native_threads():
    return len(os.listdir("/proc/self/task"))


def test_closed_databases_are_freed_with_both_extensions(sovra_extension_path):
    """The extensions' own connections never keep a closed database (and its threads) alive."""
    def open_and_close():
        con = duckdb.connect(config={"allow_unsigned_extensions": "true", "threads": "4"})
        con.execute("LOAD '%s'" % sovra_extension_path)
        con.execute("LOAD '%s'" % tabfm_extension_path())
        con.execute("CREATE TABLE t AS SELECT i AS __tabicl_rowid, i % 2 = 0 AS y FROM range(4) t(i)")
        call(con, "tabfm_classify", "t", "y", "t", ["__tabicl_rowid"])
        con.close()

    open_and_close()
    time.sleep(1.0)
    before = _native_threads()
    for _ in range(12):
        open_and_close()
    deadline = time.time() + 5
    while _native_threads() > before + 2 and time.time() < deadline:
        time.sleep(0.2)
    assert _native_threads() <= before + 2


def test_release_closes_the_own_connection_when_the_caller_is_last():
    con = connect()
    con.execute("CREATE TABLE t AS SELECT i AS __tabicl_rowid, i % 2 = 0 AS y FROM range(4) t(i)")
    other = con.cursor()
    assert con.execute("SELECT tabfm_release()").fetchall() == [(False,)]
    other.close()
    assert con.execute("SELECT tabfm_release()").fetchall() == [(True,)]
    with pytest.raises(duckdb.Error, match="reconnect and load anofox_tabfm again"):
        call(con, "tabfm_classify", "t", "y", "t", ["__tabicl_rowid"])
    con.close()


def test_a_call_over_a_view_made_of_another_call_is_refused_and_the_view_still_answers():
    """The outer call reads the view on the extension's connection, whose reading runs the inner call on
    the same thread: refused with an error saying what to write instead (it must not wait on itself)."""
    con = connect()
    con.execute("CREATE TABLE t AS SELECT i AS x, i + 1 AS __tabicl_rowid, i % 2 = 0 AS y FROM range(40) t(i)")
    con.execute("CREATE VIEW inner_call AS SELECT x, __tabicl_rowid, yhat AS y FROM tabfm_classify("
                "'t', 'y', test := 't', features := ['x', '__tabicl_rowid'])")
    outcome = []

    def outer():
        try:
            call(con.cursor(), "tabfm_classify", "inner_call", "y", "t", ["x", "__tabicl_rowid"])
            outcome.append("answered")
        except duckdb.Error as error:
            outcome.append(str(error))

    worker = threading.Thread(target=outer, daemon=True)
    worker.start()
    worker.join(120)
    assert outcome, "the call over a view made of another call never returned"
    assert "nested calls are not supported: store the inner call's rows in a table first" in outcome[0]
    inner = con.execute("SELECT __tabicl_rowid, y FROM inner_call ORDER BY 1").fetchall()
    direct = con.execute("SELECT __tabicl_rowid, yhat FROM tabfm_classify('t', 'y', test := 't', "
                         "features := ['x', '__tabicl_rowid']) ORDER BY 1").fetchall()
    assert inner == direct and len(inner) == 40
    con.close()


def test_the_estimator_statement_with_quoted_names(con):
    """The statement exactly as the estimator writes it, over names that hold a quote."""
    con.execute('''CREATE OR REPLACE TABLE "sovra_tabicl_data_tabicl_7" AS
        SELECT i AS id, i + 1 AS "__tabicl_rowid", (i % 10)::DOUBLE AS "o'clock", ['x', 'y'][i % 2 + 1] AS plan,
               CASE WHEN i < 30 THEN (i % 10 > 4) END AS "wa""it'd" FROM range(40) t(i)''')
    con.execute('''CREATE OR REPLACE VIEW "sovra_tabicl_data_tabicl_7_train" AS
        SELECT * FROM "sovra_tabicl_data_tabicl_7" WHERE "wa""it'd" IS NOT NULL''')
    con.execute('''CREATE OR REPLACE VIEW "sovra_tabicl_data_tabicl_7_test" AS
        SELECT * EXCLUDE ("wa""it'd") FROM "sovra_tabicl_data_tabicl_7"''')
    rows = con.execute(
        'SELECT "__tabicl_rowid", yhat, yhat_score, proba FROM tabfm_classify('
        "'sovra_tabicl_data_tabicl_7_train', 'wa\"it''d', test := 'sovra_tabicl_data_tabicl_7_test', "
        "model := 'tabicl-v2', features := ['o''clock', 'plan', '__tabicl_rowid'], opts := MAP {'seed': '42'})"
    ).df()
    assert list(rows.columns) == ["__tabicl_rowid", "yhat", "yhat_score", "proba"]
    rows = rows.sort_values("__tabicl_rowid")
    assert rows["yhat"].tolist() == [(i % 10 > 4) for i in range(40)]
    assert set(rows["proba"].iloc[0]) == {"False", "True"}


def test_an_empty_test_view_gives_no_rows(con):
    con.execute("CREATE OR REPLACE VIEW no_rows AS SELECT * FROM test_rows WHERE false")
    got = call(con, "tabfm_classify", "train_y_text", "y_text", "no_rows", FEATURES + ["__tabicl_rowid"])
    assert len(got) == 0
    assert list(got.columns) == FEATURES + ["__tabicl_rowid", "yhat", "yhat_score", "proba"]


@pytest.mark.parametrize("fn, target", [("tabfm_classify", "y"), ("tabfm_regress", "v")])
def test_interrupt_stops_a_running_call_and_the_next_call_answers_as_before(fn, target):
    """tabfm_interrupt() from another connection stops the call within a second; the next call is unchanged.

    The interrupts go out every 0.1 s from before the call starts until it ends, and the call cannot end
    between two of them: the learner trains on one thread whatever the machine's cores, and its 100 rounds
    over a context of 200,000 rows take far longer than 0.1 s anywhere. (With a fixed wait before the first
    interrupt, a machine with many cores predicted the rows and ended the call before it.)"""
    con = connect()
    features = ", ".join("(hash(i * %d) %% 1000) / 10.0 AS x%d" % (j + 2, j) for j in range(8))
    con.execute("CREATE TABLE big AS SELECT i AS __tabicl_rowid, %s FROM range(400000) t(i)" % features)
    con.execute("CREATE TABLE big_train AS SELECT *, (x0 + x1 > 100)::INTEGER AS y, x0 * 2 + x1 AS v "
                "FROM big WHERE __tabicl_rowid < 200000")
    con.execute("CREATE TABLE small_train AS SELECT * FROM big_train WHERE __tabicl_rowid < 300")
    con.execute("CREATE TABLE small_test AS SELECT * FROM big WHERE __tabicl_rowid < 50")
    names = ["x%d" % j for j in range(8)] + ["__tabicl_rowid"]
    before = call(con, fn, "small_train", target, "small_test", names)

    done = threading.Event()
    sent = []
    other = con.cursor()

    def interrupter():
        while not done.is_set():
            start = time.monotonic()
            other.execute("SELECT tabfm_interrupt()").fetchall()
            sent.append((start, time.monotonic()))
            done.wait(0.1)

    thread = threading.Thread(target=interrupter)
    thread.start()
    try:
        while not sent:
            time.sleep(0.01)
        began = time.monotonic()
        with pytest.raises(duckdb.Error, match=fn + ": interrupted"):
            call(con, fn, "big_train", target, "big", names)
        ended = time.monotonic()
    finally:
        done.set()
        thread.join()
        other.close()
    # The first interrupt that may have reached the call, timed from the moment it was sent.
    during = [start for start, returned in sent if returned >= began and start <= ended]
    assert during and ended - during[0] < 1.0
    pd.testing.assert_frame_equal(call(con, fn, "small_train", target, "small_test", names), before)
    con.close()


@pytest.mark.parametrize("fn, target", [("tabfm_classify", "y"), ("tabfm_regress", "v")])
def test_interrupt_stops_a_call_whose_rows_are_being_read(fn, target):
    """The prediction is over once the first rows come back; tabfm_interrupt() from another connection while
    the rest are read stops the call. One sent before the statement ran, or between a prepared call and its
    run, stops nothing."""
    con = connect()
    con.execute("CREATE TABLE t AS SELECT i AS __tabicl_rowid, (i * 37) % 101 AS x, i % 2 AS y, i * 0.5 AS v "
                "FROM range(400000) t(i)")
    con.execute("CREATE TABLE ctx AS SELECT * FROM t WHERE __tabicl_rowid < 200")
    other = con.cursor()
    other.execute("SELECT tabfm_interrupt()").fetchall()
    whole = call(con, fn, "ctx", target, "t", ["x", "__tabicl_rowid"])
    assert len(whole) == 400000
    sql = ("SELECT * FROM %s('ctx', '%s', test := 't', model := 'tabicl-v2', features := ['x', '__tabicl_rowid'], "
           "opts := MAP {'seed': '42'})" % (fn, target))
    result = con.execute(sql)
    assert len(result.fetchmany(10)) == 10
    other.execute("SELECT tabfm_interrupt()").fetchall()
    # In the function's words; on a busy machine DuckDB 1.5.5 at times gives the same stop in its own.
    with pytest.raises(duckdb.Error, match=fn + ": interrupted|^INTERRUPT Error: Interrupted!$"):
        result.fetchall()
    # A prepared call predicts when it is prepared; its run after an interrupt gives every row.
    prepared = con.cursor()
    prepared.execute("PREPARE p AS " + sql)
    other.execute("SELECT tabfm_interrupt()").fetchall()
    pd.testing.assert_frame_equal(prepared.execute("EXECUTE p").df(), whole)
    pd.testing.assert_frame_equal(call(con, fn, "ctx", target, "t", ["x", "__tabicl_rowid"]), whole)
    other.close()
    prepared.close()
    con.close()
