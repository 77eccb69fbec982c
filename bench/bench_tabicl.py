"""`TabICL(model, train=...).predict()` on a generated root concept against the `lightgbm` Python
package fitting and predicting the same frame with the same parameters, in the same run (run by
hand, not a test).

    python bench/bench_tabicl.py [--rows 200000] [--labelled 20000] [--repeats 1]
                                 [--baseline <anofox_tabfm.duckdb_extension>]

The root `Customer`: an integer key and 30 mixed features (16 DOUBLE, 6 BIGINT, 6 VARCHAR
categories, 2 BOOLEAN), every tenth value of some columns NULL; the first `labelled` rows carry
`churned` (0/1). The estimator's run is split into its steps, timed around its own methods:

- data view: resolving the root, the flatten view, reading `train`, labels table and data view;
- model call: the model statement into a temporary table with the keys, and the predictions
  table made from it (the rest of predict());
- materialisation: the companion concept, the mirrored columns and the relationship.

The model statement alone is timed again afterwards (rows counted inside DuckDB, and read into
pandas). The lightgbm side reads the training view in the extension's order (ORDER BY ALL) and
the test view into pandas, codes the text columns from the training rows, fits and predicts.
The answers are compared first: the stored probability of every row against lightgbm's.
With --baseline, predict() is timed as well on a second model with the same rows whose tabular
extension is loaded from the given file (an earlier build): before and after in one run.
"""

import argparse
import os
import statistics
import sys
import time
import warnings

import lightgbm as lgb
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.model_connection import load_anofox_tabfm_extension  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL  # noqa: E402
from kelvo_duckdb.types import Boolean, Float, Integer, String  # noqa: E402

NUMBERS = ["n%d" % j for j in range(16)]
INTEGERS = ["k%d" % j for j in range(6)]
TEXTS = ["c%d" % j for j in range(6)]
FLAGS = ["b%d" % j for j in range(2)]
NULLABLE = {"n3", "n7", "k2", "c1", "c4", "b1"}


def nullable(name, expression):
    return "CASE WHEN i %% 10 = %d THEN NULL ELSE %s END" % (len(name) + int(name[1:]) % 7, expression) \
        if name in NULLABLE else expression


def build_model(rows, labelled):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model(require_extension=False)
    customer = model.Concept("Customer")
    for names, kind in ((NUMBERS, Float), (INTEGERS, Integer), (TEXTS, String), (FLAGS, Boolean)):
        for name in names:
            setattr(customer, name, model.Property(f"{customer} has {kind:{name}}"))
    customer.churned = model.Property(f"{customer} has {Integer:churned}")
    columns = {}
    for j, name in enumerate(NUMBERS):
        columns[name] = "(hash(i * %d) %% 10000) / 100.0" % (j + 3)
    for j, name in enumerate(INTEGERS):
        columns[name] = "(hash(i * %d) %% 1000)::BIGINT" % (j + 101)
    for j, name in enumerate(TEXTS):
        columns[name] = "['red', 'green', 'blue', 'amber', 'grey', 'teal'][(hash(i + %d) %% 6)::BIGINT + 1]" % j
    for j, name in enumerate(FLAGS):
        columns[name] = "hash(i * %d) %% 3 = 0" % (j + 201)
    select = ", ".join(nullable(name, expression) + " AS " + name for name, expression in columns.items())
    model.con.execute("CREATE TEMP TABLE raw AS SELECT i, " + select + " FROM range(%d) t(i)" % rows)
    label = ("(coalesce(n0, 0) + n1 + (c0 = 'red')::INTEGER * 30 - k0 / 20.0 + b0::INTEGER * 15 "
             "+ (coalesce(c1, '') = 'blue')::INTEGER * 10 > 80)::BIGINT")
    names = list(columns)
    model.con.execute(
        "INSERT INTO customer (id, " + ", ".join(names) + ", churned) SELECT i, " + ", ".join(names)
        + ", CASE WHEN i < %d THEN %s END FROM raw" % (labelled, label))
    model.con.execute("DROP TABLE raw")
    return model, customer


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def instrument(est, split):
    """Wrap the estimator's steps so each adds its seconds to `split`."""
    for step, methods in (("data view", ("_resolve_predict_inputs", "_build_data_view")),
                          ("materialisation", ("_link_stored_predictions",))):
        for method in methods:
            inner = getattr(est, method)

            def wrapped(*args, _inner=inner, _step=step, **kwargs):
                seconds, result = timed(lambda: _inner(*args, **kwargs))
                split[_step] = split.get(_step, 0.0) + seconds
                return result

            setattr(est, method, wrapped)


def model_statement(est, feature_cols, select):
    data = "sovra_tabicl_data_" + est.tabicl_name
    features = "[" + ", ".join("'%s'" % f for f in feature_cols + ["__tabicl_rowid"]) + "]"
    return ("SELECT %s FROM tabfm_classify('%s_train', 'churned', test := '%s_test', model := 'tabicl-v2', "
            "features := %s, opts := MAP {'seed': '%d'})" % (select, data, data, features, est.seed))


def lightgbm_side(con, data_view, feature_cols, seed):
    """lightgbm's Python package on the estimator's training and test views."""
    types = dict((r[0], r[1]) for r in con.execute('DESCRIBE "%s_train"' % data_view).fetchall())
    cols = ", ".join('"%s"' % f for f in feature_cols)
    train = con.execute('SELECT %s, CAST(churned AS VARCHAR) AS churned FROM "%s_train" WHERE churned IS NOT NULL '
                        "ORDER BY ALL" % (cols, data_view)).df()
    test = con.execute('SELECT "__tabicl_rowid", id, %s FROM "%s_test"' % (cols, data_view)).df()
    x, xt = train[feature_cols].copy(), test[feature_cols].copy()
    categorical = []
    for j, name in enumerate(feature_cols):
        if types[name] == "VARCHAR":
            codes = {text: float(i) for i, text in enumerate(sorted(x[name].dropna().unique()))}
            x[name] = x[name].map(codes).astype(float)
            xt[name] = xt[name].map(codes).astype(float)
            categorical.append(j)
        else:
            x[name] = x[name].astype(float)
            xt[name] = xt[name].astype(float)
    classes = sorted(train["churned"].unique())
    y = train["churned"].map({c: float(i) for i, c in enumerate(classes)}).to_numpy()
    n = len(train)
    clamp = lambda v, lo, hi: max(lo, min(hi, v))  # noqa: E731
    params = dict(objective="binary", learning_rate=0.1, num_leaves=31, max_bin=255,
                  min_data_in_leaf=clamp(n // 10, 1, 20), min_data_in_bin=clamp(n // 10, 1, 3),
                  min_data_per_group=clamp(n // 10, 1, 100), min_sum_hessian_in_leaf=0.001,
                  cat_smooth=clamp(n // 100, 1, 10), feature_pre_filter=False, deterministic=True,
                  force_row_wise=True, num_threads=1, verbosity=-1, seed=seed & 0x7FFFFFFF)
    booster = lgb.train(params, lgb.Dataset(x.to_numpy(float), y, params=params, categorical_feature=categorical),
                        num_boost_round=100)
    return test["id"].to_numpy(), booster.predict(xt.to_numpy(float))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--labelled", type=int, default=None, help="default: a tenth of --rows")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--baseline", help="an anofox_tabfm.duckdb_extension file to time predict() with as well")
    args = parser.parse_args()
    rows = args.rows
    labelled = args.labelled if args.labelled is not None else rows // 10
    baseline = None
    if args.baseline:
        named = os.environ.get("SOVRA_ANOFOX_TABFM_PATH")
        os.environ["SOVRA_ANOFOX_TABFM_PATH"] = args.baseline
        try:
            baseline = build_model(rows, labelled)
            # Loaded now, while the variable names the file: later loads of the extension are no-ops.
            if not load_anofox_tabfm_extension(baseline[0]):
                raise SystemExit("could not load " + args.baseline)
        finally:
            if named is None:
                del os.environ["SOVRA_ANOFOX_TABFM_PATH"]
            else:
                os.environ["SOVRA_ANOFOX_TABFM_PATH"] = named
    seconds, (model, customer) = timed(lambda: build_model(rows, labelled))
    print("%d rows, %d labelled, %d features; loaded in %.1fs; medians of %d runs"
          % (rows, labelled, len(NUMBERS + INTEGERS + TEXTS + FLAGS), seconds, args.repeats))
    con = model.con

    totals, splits, statement, statement_df, python, before = [], [], [], [], [], []
    for run in range(args.repeats):
        if baseline is not None:
            older, older_customer = baseline
            before.append(timed(TabICL(older, train=older.where(older_customer.churned >= 0).select(
                older_customer.id, older_customer.churned)).predict)[0])
        # Only the labelled rows: the estimator's context guard counts every row `train` returns.
        est = TabICL(model, train=model.where(customer.churned >= 0).select(customer.id, customer.churned))
        split = {}
        instrument(est, split)
        total, _ = timed(est.predict)
        split["model call"] = total - split["data view"] - split["materialisation"]
        totals.append(total)
        splits.append(split)
        data_view = "sovra_tabicl_data_" + est.tabicl_name
        columns = [r[0] for r in con.execute('DESCRIBE "%s"' % data_view).fetchall()]
        feature_cols = [c for c in columns if c not in ("id", "churned", "__tabicl_rowid")]
        if run == 0:
            # Answers first: the stored probability of every row against lightgbm's.
            ids, expected = lightgbm_side(con, data_view, feature_cols, est.seed)
            got = dict(con.execute('SELECT id, probs FROM "sovra_tabicl_pred_%s"' % est.tabicl_name).fetchall())
            stored = np.array([got[str(k)] for k in ids])
            labels = con.execute('SELECT count(*) FROM customer c JOIN "sovra_tabicl_pred_%s" p '
                                 "ON p.id = CAST(c.id AS VARCHAR) WHERE c.predictions_probs = p.probs"
                                 % est.tabicl_name).fetchone()[0]
            print("features: %d; largest probability difference to lightgbm %.3g; mirrored rows %d of %d"
                  % (len(feature_cols), float(np.abs(stored - expected).max()), labels, rows))
        statement.append(timed(lambda: con.execute(model_statement(est, feature_cols, "count(*)")).fetchall())[0])
        select = '"__tabicl_rowid", yhat, yhat_score, proba'
        statement_df.append(timed(lambda: con.execute(model_statement(est, feature_cols, select)).df())[0])
        python.append(timed(lambda: lightgbm_side(con, data_view, feature_cols, est.seed))[0])

    med = statistics.median
    total, s, sd, p = med(totals), med(statement), med(statement_df), med(python)
    print("predict() %.2fs: " % total + ", ".join(
        "%s %.2fs (%.0f%%)" % (step, med([sp[step] for sp in splits]), 100 * med([sp[step] for sp in splits]) / total)
        for step in ("data view", "model call", "materialisation")))
    print("model statement %.2fs, statement + DataFrame %.2fs, lightgbm %.2fs" % (s, sd, p))
    print("ratios to lightgbm: statement %.2fx, statement + DataFrame %.2fx, predict() %.2fx"
          % (s / p, sd / p, total / p))
    if baseline is not None:
        print("baseline extension: predict() %.2fs, %.2fx lightgbm; this build / baseline %.2fx"
              % (med(before), med(before) / p, total / med(before)))
        baseline[0].con.close()
    print("load average: " + " ".join("%.1f" % v for v in os.getloadavg()))
    model.con.close()


if __name__ == "__main__":
    main()
