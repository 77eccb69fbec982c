"""`TabICLQuantiles.predict()` against the same ONNX quantile model run through onnxruntime's Python API on the
same arrays, in the same run (run by hand, not a test).

    python bench/bench_tabicl_quantiles.py [--rows 100000] [--features 20] [--labelled 1000]
                                           [--neighbours 32] [--quantiles 999] [--repeats 3]

The root `Item`: an integer key, `--features` DOUBLE features and a DOUBLE target `price` on the first
`--labelled` rows. The model is the nearest-neighbour quantile model of scripts/write_quantile_model.py,
written to a temporary folder.

- predict(): the whole call -- the data view, the numeric check, the extension reading the X and y queries
  on its own connection, building the FLOAT32 tensors, running the model in ONNX Runtime, the quantile lists
  collected into Arrow by the statement, the key map and the means;
- onnxruntime: an InferenceSession over the same file and its run on NumPy FLOAT32 arrays read beforehand
  from the same view (the arrays' reading is not timed), plus the row means of its output.

The answers are compared first (every row's quantiles, by key). Prints the medians of --repeats runs, the two
sides interleaved, and the ratio predict() / onnxruntime (target: within 1.3x); also predict()'s parts.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles  # noqa: E402
from kelvo_duckdb.types import Float  # noqa: E402
import write_quantile_model  # noqa: E402


def build_model(rows, features, labelled):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model()
    item = model.Concept("Item")
    names = ["f%d" % j for j in range(features)]
    for name in names:
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    item.price = model.Property(f"{item} has {Float:price}")
    columns = ", ".join("(hash(i * %d + %d) %% 100000) / 1000.0 AS %s" % (j + 3, j, name)
                        for j, name in enumerate(names))
    label = " + ".join("f%d * %d" % (j, (j % 5) - 2) for j in range(min(features, 6)))
    model.con.execute(
        "INSERT INTO item (id, " + ", ".join(names) + ", price) SELECT i, " + ", ".join(names)
        + ", CASE WHEN i < %d THEN %s END FROM (SELECT i, %s FROM range(%d) t(i))" % (labelled, label, columns, rows)
    )
    return model, item, names


def host_arrays(model, est, names):
    """The view's features and labels as FLOAT32 arrays: training rows, then rows to predict, by row number."""
    view = '"sovra_tabicl_qdata_' + est._tabicl.tabicl_name + '"'
    cols = ", ".join('"%s"' % n for n in names)
    train = model.con.execute("SELECT id, %s, price FROM %s WHERE price IS NOT NULL ORDER BY __tabicl_rowid"
                              % (cols, view)).fetchnumpy()
    test = model.con.execute("SELECT id, %s FROM %s WHERE price IS NULL ORDER BY __tabicl_rowid"
                             % (cols, view)).fetchnumpy()
    xc = np.column_stack([train[n] for n in names]).astype(np.float32)
    xq = np.column_stack([test[n] for n in names]).astype(np.float32)
    return xc, train["price"].astype(np.float32), xq, test["id"]


def onnxruntime_side(path, xc, yc, xq):
    import onnxruntime as ort

    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    (out,) = session.run(None, {"X_context": xc, "y_context": yc, "X_query": xq})
    return out, out.astype(np.float64).mean(axis=1)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--labelled", type=int, default=1000)
    parser.add_argument("--neighbours", type=int, default=32)
    parser.add_argument("--quantiles", type=int, default=999)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="sovra_bench_quantiles_")
    path = write_quantile_model.write_model(os.path.join(folder, "quantiles.onnx"), args.neighbours,
                                            args.quantiles)
    model, item, names = build_model(args.rows, args.features, args.labelled)
    est = TabICLQuantiles(model, train=model.select(item.id, item.price), onnx_model_path=path)

    # Answers first.
    result = est.predict()
    xc, yc, xq, query_keys = host_arrays(model, est, names)
    expected, _ = onnxruntime_side(path, xc, yc, xq)
    by_key = dict(zip(result["id"].astype(str), range(len(result))))
    order = [by_key[str(k)] for k in query_keys]
    got = np.vstack(result["quantiles"].to_numpy()[order])
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-6)
    print("rows %d (%d labelled, %d predicted) x %d features, k=%d, %d quantiles: answers equal"
          % (args.rows, len(yc), len(xq), args.features, args.neighbours, args.quantiles))

    # predict()'s parts: the quantile statement with its rows collected into Arrow.
    parts = {}
    reads = model.con.package_reads
    real_read = reads.arrow_compiled_read

    def spied(sql):
        seconds, table = timed(lambda: real_read(sql))
        if "sovra_onnx_quantile_regress(" in str(sql):
            parts["statement"] = parts.get("statement", 0.0) + seconds
        return table

    ours, theirs = [], []
    for _ in range(args.repeats):
        seconds, _ = timed(lambda: onnxruntime_side(path, xc, yc, xq))
        theirs.append(seconds)
        seconds, _ = timed(est.predict)
        ours.append(seconds)
    reads.arrow_compiled_read = spied
    try:
        total, _ = timed(est.predict)
    finally:
        del reads.arrow_compiled_read
    ratio = statistics.median(ours) / statistics.median(theirs)
    print("predict():    %.3f s (median of %d)" % (statistics.median(ours), args.repeats))
    print("onnxruntime:  %.3f s (median of %d)" % (statistics.median(theirs), args.repeats))
    print("ratio predict() / onnxruntime: %.2fx (target 1.3x)" % ratio)
    print("one more predict(): %.3f s, of which the quantile statement with its rows in Arrow %.3f s"
          % (total, parts.get("statement", 0.0)))


if __name__ == "__main__":
    main()
