"""One tabfm_classify / tabfm_regress call against the `lightgbm` Python package fitting and
predicting the same rows with the same parameters, in the same run (run by hand, not a test).

    python bench/bench_tabfm.py [rows] [labelled] [repeats]      (default 200 000 rows, 20 000 labelled, 3)

The frame: 30 mixed features (20 DOUBLE, 5 VARCHAR with six categories, 5 BIGINT) and a
row id; the first `labelled` rows carry the target. Both sides learn from the labelled rows and
predict every row. Prints medians and ratios:

- call: the SQL statement of the tabular model call, rows counted inside DuckDB;
- call + DataFrame: the same statement read into pandas (the `proba` maps become dicts);
- lightgbm: reading the two views into pandas, coding the text columns, fitting and predicting.

The answers are compared first (largest probability difference).
"""

import os
import statistics
import sys
import time

import duckdb
import lightgbm as lgb
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from kelvo_duckdb import model_connection as mc  # noqa: E402

NUMBERS = ["n%d" % j for j in range(20)]
TEXTS = ["c%d" % j for j in range(5)]
INTEGERS = ["k%d" % j for j in range(5)]
FEATURES = NUMBERS + TEXTS + INTEGERS


def extension_path():
    for path, from_env in mc._tabfm_candidates():
        if os.path.isfile(path):
            return path
    raise SystemExit("anofox_tabfm.duckdb_extension is not built: run scripts/vendor_anofox_tabfm.sh")


def setup(con, rows, labelled):
    columns = ["(hash(i * %d) %% 10000) / 100.0 AS n%d" % (j + 3, j) for j in range(20)]
    columns += ["['a', 'b', 'c', 'd', 'e', 'f'][(hash(i + %d) %% 6)::BIGINT + 1] AS c%d" % (j, j) for j in range(5)]
    columns += ["(hash(i * %d) %% 1000)::BIGINT AS k%d" % (j + 101, j) for j in range(5)]
    con.execute("CREATE TABLE raw AS SELECT i + 1 AS __tabicl_rowid, " + ", ".join(columns) +
                " FROM range(%d) t(i)" % rows)
    con.execute("CREATE TABLE frame AS SELECT *, CASE WHEN __tabicl_rowid <= %d THEN "
                "(n0 + n1 + (c0 = 'a')::INTEGER * 30 - k0 / 20.0 > 75)::BIGINT END AS y, "
                "CASE WHEN __tabicl_rowid <= %d THEN n0 * 2 - n1 + (c1 = 'b')::INTEGER * 40 + k1 / 10.0 END AS v "
                "FROM raw" % (labelled, labelled))
    con.execute("CREATE VIEW frame_train_y AS SELECT * EXCLUDE (v) FROM frame WHERE y IS NOT NULL")
    con.execute("CREATE VIEW frame_train_v AS SELECT * EXCLUDE (y) FROM frame WHERE v IS NOT NULL")
    con.execute("CREATE VIEW frame_test AS SELECT * EXCLUDE (y, v) FROM frame")


def statement(fn, train, target, select):
    features = "[" + ", ".join("'%s'" % f for f in FEATURES + ["__tabicl_rowid"]) + "]"
    return ("SELECT %s FROM %s('%s', '%s', test := 'frame_test', model := 'tabicl-v2', features := %s, "
            "opts := MAP {'seed': '42'})" % (select, fn, train, target, features))


def lightgbm_side(con, task, train_view, target):
    train = con.execute("SELECT * FROM " + train_view).df()
    test = con.execute("SELECT * FROM frame_test").df()
    x, xt = train[FEATURES].copy(), test[FEATURES].copy()
    for name in TEXTS:
        codes = {text: float(i) for i, text in enumerate(sorted(x[name].dropna().unique()))}
        x[name] = x[name].map(codes).astype(float)
        xt[name] = xt[name].map(codes).astype(float)
    n = len(train)
    params = dict(objective="binary" if task == "classification" else "regression", learning_rate=0.1,
                  num_leaves=31, max_bin=255, min_data_in_leaf=min(20, max(1, n // 10)),
                  min_data_in_bin=min(3, max(1, n // 10)), min_data_per_group=min(100, max(1, n // 10)),
                  min_sum_hessian_in_leaf=0.001, cat_smooth=min(10, max(1, n // 100)), feature_pre_filter=False,
                  deterministic=True, force_row_wise=True, num_threads=1, verbosity=-1, seed=42)
    categorical = [FEATURES.index(name) for name in TEXTS]
    booster = lgb.train(params, lgb.Dataset(x.to_numpy(float), train[target].to_numpy(float), params=params,
                                            categorical_feature=categorical), num_boost_round=100)
    return test["__tabicl_rowid"].to_numpy(), booster.predict(xt.to_numpy(float))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    labelled = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '%s'" % extension_path())
    setup(con, rows, labelled)
    print("%d rows, %d labelled, %d features; medians of %d runs" % (rows, labelled, len(FEATURES), repeats))
    for task, fn, train, target in (("classification", "tabfm_classify", "frame_train_y", "y"),
                                    ("regression", "tabfm_regress", "frame_train_v", "v")):
        # Answers first.
        ids, expected = lightgbm_side(con, task, train, target)
        frame = con.execute(statement(fn, train, target, "*")).df().set_index("__tabicl_rowid").loc[ids]
        got = frame["proba"].map(lambda m: m["1"]).to_numpy() if task == "classification" else frame["yhat"].to_numpy()
        print("%s: largest difference to lightgbm %.3g" % (task, float(np.abs(got - expected).max())))
        call, call_df, python = [], [], []
        for _ in range(repeats):
            call.append(timed(lambda: con.execute(statement(fn, train, target, "count(*)")).fetchall())[0])
            select = '"__tabicl_rowid", yhat, yhat_score' + (", proba" if task == "classification" else "")
            call_df.append(timed(lambda: con.execute(statement(fn, train, target, select)).df())[0])
            python.append(timed(lambda: lightgbm_side(con, task, train, target))[0])
        c, cd, p = statistics.median(call), statistics.median(call_df), statistics.median(python)
        print("  call %.2fs, call + DataFrame %.2fs, lightgbm %.2fs; ratios %.2fx and %.2fx"
              % (c, cd, p, c / p, cd / p))


if __name__ == "__main__":
    main()
