"""sovra_onnx_quantile_regress on the real extension and ONNX Runtime, and the model the repository's script writes.

Oracles: the same ONNX file run through onnxruntime's Python API on arrays built with NumPy from the same rows,
and the nearest-neighbour quantiles computed in NumPy.
"""

import json
import os
import subprocess
import sys
import textwrap

import duckdb
import numpy as np
import pytest

import quantile_models as qm

CALL = "SELECT id, quantiles FROM sovra_onnx_quantile_regress(?, ?, ?)"

X_SQL = "SELECT rid AS id, a, b, c, d, e FROM t ORDER BY y IS NULL, rid"
Y_SQL = "SELECT y FROM t WHERE y IS NOT NULL ORDER BY rid"


@pytest.fixture
def con(sovra_con):
    sovra_con.execute("SET sovra_onnxruntime_override_path = ?", [qm.onnxruntime_library()])
    return sovra_con


@pytest.fixture
def model_file(tmp_path):
    return qm.write(tmp_path / "quantiles.onnx", neighbours=5, quantiles=9)


def features_table(con, rows=40, labelled=30):
    """t(rid, a DOUBLE, b INTEGER, c DECIMAL(10,2), d BOOLEAN, e HUGEINT, y): the first `labelled` rows labelled."""
    con.execute(
        "CREATE OR REPLACE TABLE t AS SELECT i::UTINYINT AS rid, sin(i * 1.7) * 10 AS a, (i * 7 % 13)::INTEGER AS b, "
        "(i * 1.25 + 0.01)::DECIMAL(10,2) AS c, i % 3 = 0 AS d, (i * i)::HUGEINT AS e, "
        f"CASE WHEN i < {labelled} THEN cos(i * 0.9) * 5 + i % 4 END AS y FROM range({rows}) r(i)"
    )
    frame = con.execute("SELECT rid, a, b, c, d, e, y FROM t ORDER BY y IS NULL, rid").df()
    x = frame[["a", "b", "c", "d", "e"]].astype(np.float64).to_numpy()
    y = frame["y"].dropna().to_numpy(dtype=np.float64)
    return frame, x, y


def run(con, path, x_sql=X_SQL, y_sql=Y_SQL):
    return con.execute(CALL, [str(path), x_sql, y_sql]).df()


def test_quantiles_equal_onnx_runtime_on_the_host_for_every_numeric_type(con, model_file):
    frame, x, y = features_table(con)
    result = run(con, model_file)
    n = len(y)
    assert result["id"].tolist() == frame["rid"].iloc[n:].astype(int).tolist()
    got = np.vstack(result["quantiles"].to_numpy())
    expected = qm.host_quantiles(model_file, x[:n], y, x[n:])
    np.testing.assert_array_equal(got, expected.astype(np.float64))
    assert got.shape == (10, 9)
    assert (np.diff(got, axis=1) >= -1e-6).all()


# Row ids of the wider integer types, out to both ends of BIGINT's range (rid 39, the last row predicted,
# is at the end).
@pytest.mark.parametrize("id_sql", [
    pytest.param("rid::HUGEINT", id="hugeint"),
    pytest.param("rid::UBIGINT", id="ubigint"),
    pytest.param("rid::HUGEINT + 9223372036854775768", id="hugeint-up-to-the-bigint-maximum"),
    pytest.param("-rid::HUGEINT - 9223372036854775769", id="hugeint-down-to-the-bigint-minimum"),
    pytest.param("rid::UBIGINT + 9223372036854775768", id="ubigint-up-to-the-bigint-maximum"),
])
def test_row_ids_of_every_integer_type_bigint_holds_come_back_as_given(con, model_file, id_sql):
    features_table(con)
    result = run(con, model_file, f"SELECT {id_sql} AS id, a, b, c, d, e FROM t ORDER BY y IS NULL, rid")
    given = [value for (value,) in con.execute(f"SELECT {id_sql} FROM t WHERE y IS NULL ORDER BY rid").fetchall()]
    assert result["id"].tolist() == given
    assert given[-1] in (39, 2 ** 63 - 1, -2 ** 63)


def test_the_written_model_answers_nearest_neighbour_quantiles(tmp_path):
    rng = np.random.default_rng(7)
    x_context = rng.normal(size=(60, 3)) * [1.0, 50.0, 0.01] + [0.0, 100.0, 0.0]
    x_context[:, 2] = x_context[:, 2].round(3)
    y_context = rng.normal(size=60) * 3
    x_query = rng.normal(size=(12, 3)) * [1.0, 50.0, 0.01] + [0.0, 100.0, 0.0]
    for neighbours, quantiles, context in [(7, 19, 60), (5, 4, 3), (1, 3, 60)]:
        path = qm.write(tmp_path / f"m{neighbours}_{quantiles}.onnx", neighbours=neighbours, quantiles=quantiles)
        got = qm.host_quantiles(path, x_context[:context], y_context[:context], x_query)
        expected = qm.numpy_knn_quantiles(x_context[:context], y_context[:context], x_query, neighbours, quantiles)
        assert got.shape == (12, quantiles)
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_a_constant_feature_is_left_unscaled(tmp_path):
    path = qm.write(tmp_path / "m.onnx", neighbours=2, quantiles=1)
    x_context = np.array([[1.0, 5.0], [2.0, 5.0], [10.0, 5.0]])
    got = qm.host_quantiles(path, x_context, [0.0, 2.0, 100.0], np.array([[1.4, 5.0]]))
    # The two nearest rows are the first two: the median of their labels.
    np.testing.assert_allclose(got, [[1.0]])


@pytest.mark.parametrize("labelled, rows", [(40, 40), (0, 0)], ids=["nothing-to-predict", "no-row"])
def test_no_row_to_predict_answers_no_row(con, model_file, labelled, rows):
    features_table(con, rows=rows, labelled=labelled)
    result = run(con, model_file)
    assert len(result) == 0 and list(result.columns) == ["id", "quantiles"]


def test_queries_run_on_committed_data_in_the_callers_database(con, model_file):
    features_table(con)
    con.execute("CREATE VIEW v AS SELECT * FROM t")
    result = run(con, model_file, X_SQL.replace("FROM t", "FROM v"), Y_SQL.replace("FROM t", "FROM v"))
    assert len(result) == 10


def write_signature_model(path, inputs, output, output_rows_from="X_query"):
    """A model with the given inputs [(name, elem type name, shape)] answering `output` = a slice of one input."""
    from onnx import TensorProto, helper, save

    nodes = [
        helper.make_node("Identity", [output_rows_from], [output[0]]),
    ]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(n, getattr(TensorProto, t), s) for n, t, s in inputs],
        [helper.make_tensor_value_info(output[0], TensorProto.FLOAT, output[1])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    save(model, str(path))
    return str(path)


def signature_cases():
    # Element types by their ONNX names, resolved when the file is written: collection needs no onnx.
    f = "FLOAT"
    good = [("X_context", f, ["n", "F"]), ("y_context", f, ["n"]), ("X_query", f, ["m", "F"])]
    return [
        pytest.param(good[:2] + [("X_query", f, ["m", 3])], ("quantiles", ["m", 3]), "X_query",
                     "takes X_query 3 features wide, the X query selects 5 feature columns", id="fixed-width"),
        pytest.param([("x", f, ["n", "F"]), ("edge_index", "INT64", [2, "e"])], ("logits", ["n", "c"]), "x",
                     "has 2 inputs", id="other-network"),
        pytest.param(good[:1] + [("y", f, ["n"])] + good[2:], ("quantiles", ["m", "F"]), "X_query",
                     "has no input y_context", id="input-name"),
        pytest.param(good, ("logits", ["m", "F"]), "X_query", "has no output quantiles", id="output-name"),
        pytest.param(good, ("quantiles", ["n", "F"]), "X_context",
                     "answered quantiles of shape [30, 5] for 10 rows to predict", id="output-rows"),
        pytest.param(good, ("quantiles", ["n"]), "y_context", "answers quantiles of shape [?]", id="output-rank"),
    ]


@pytest.mark.parametrize("inputs, output, source, message", signature_cases())
def test_models_of_another_shape_are_refused(con, tmp_path, inputs, output, source, message):
    features_table(con)
    path = write_signature_model(tmp_path / "other.onnx", inputs, output, source)
    with pytest.raises(duckdb.Error, match="sovra_onnx_quantile_regress: ") as err:
        run(con, path)
    assert message in str(err.value)


def test_a_model_file_rewritten_in_place_answers_with_its_new_model(con, tmp_path):
    """A later call over a file is answered by the model the file holds then, also when it was rewritten in
    place with the same size and modification time; each answer is ONNX Runtime's on the host."""
    frame, x, y = features_table(con)
    n = len(y)
    contents = [open(qm.write(tmp_path / ("m%d.onnx" % k), neighbours=k, quantiles=9), "rb").read() for k in (5, 3)]
    assert contents[0] != contents[1] and len(contents[0]) == len(contents[1])
    expected = [qm.host_quantiles(tmp_path / ("m%d.onnx" % k), x[:n], y, x[n:]).astype(np.float64) for k in (5, 3)]
    assert np.abs(expected[0] - expected[1]).max() > 1e-3
    path = tmp_path / "quantiles.onnx"
    path.write_bytes(contents[0])
    stamp = os.stat(path)
    for model in (0, 0, 1, 1, 0):
        if path.read_bytes() != contents[model]:
            path.write_bytes(contents[model])
            os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        got = np.vstack(run(con, path)["quantiles"].to_numpy())
        np.testing.assert_array_equal(got, expected[model], err_msg=str(model))


NOT_ONE_SELECT = "a query argument must be one SELECT statement"


@pytest.mark.parametrize("x_sql, y_sql, message", [
    pytest.param("SELECT rid AS id, CASE WHEN rid = 35 THEN NULL ELSE a END AS a FROM t ORDER BY y IS NULL, rid",
                 Y_SQL, "the feature 'a' is NULL in the row with id 35", id="null-feature"),
    pytest.param(X_SQL + " LIMIT 20", Y_SQL, "the y query returned 30 labels but the X query only 20 rows",
                 id="more-labels-than-rows"),
    pytest.param(X_SQL, "SELECT CASE WHEN rid = 4 THEN NULL ELSE y END FROM t WHERE y IS NOT NULL ORDER BY rid",
                 "returned a NULL label", id="null-label"),
    pytest.param(X_SQL, "SELECT y, a FROM t WHERE y IS NOT NULL", "the y query selects 2 columns", id="two-labels"),
    pytest.param(X_SQL, "SELECT y::VARCHAR FROM t WHERE y IS NOT NULL", "labels of the y query are VARCHAR",
                 id="text-labels"),
    pytest.param(X_SQL, "SELECT 1 WHERE false", "returned no label", id="no-label"),
    pytest.param("SELECT rid AS id, a, 'x' || b AS s FROM t", Y_SQL, "the feature 's' of the X query is VARCHAR",
                 id="text-feature"),
    pytest.param("SELECT rid AS id FROM t", Y_SQL, "the X query selects 1 column(s)", id="no-feature"),
    pytest.param("SELECT 'k' || rid AS id, a FROM t", Y_SQL, "must be the integer row id, not VARCHAR",
                 id="text-id"),
    pytest.param("SELECT CASE WHEN rid = 35 THEN 9223372036854775808::HUGEINT ELSE rid END AS id, a FROM t", Y_SQL,
                 "a row id (the first column of the X query) does not fit BIGINT", id="hugeint-id-above-bigint"),
    pytest.param("SELECT CASE WHEN rid = 35 THEN -9223372036854775809::HUGEINT ELSE rid END AS id, a FROM t", Y_SQL,
                 "a row id (the first column of the X query) does not fit BIGINT", id="hugeint-id-below-bigint"),
    pytest.param("SELECT CASE WHEN rid = 35 THEN 18446744073709551615::UBIGINT ELSE rid END AS id, a FROM t", Y_SQL,
                 "a row id (the first column of the X query) does not fit BIGINT", id="ubigint-id-above-bigint"),
    pytest.param("SELECT 1 AS id, a FROM t; DROP TABLE t", Y_SQL, "Cannot prepare multiple statements",
                 id="two-statements"),
    pytest.param("DELETE FROM t", Y_SQL, NOT_ONE_SELECT, id="delete"),
    pytest.param(X_SQL, "CREATE TABLE u AS SELECT 1", NOT_ONE_SELECT, id="create"),
])
def test_bad_queries_are_refused_and_change_nothing(con, model_file, x_sql, y_sql, message):
    features_table(con)
    with pytest.raises(duckdb.Error) as err:
        run(con, model_file, x_sql, y_sql)
    assert "sovra_onnx_quantile_regress: " in str(err.value)
    assert message in str(err.value)
    assert con.execute("SELECT count(*) FROM t").fetchone() == (40,)
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'u'").fetchone() == (0,)


def test_a_null_feature_names_the_fill_modes(con, model_file):
    features_table(con)
    con.execute("UPDATE t SET b = NULL WHERE rid = 3")
    with pytest.raises(duckdb.Error) as err:
        run(con, model_file)
    text = str(err.value)
    assert "the feature 'b' is NULL in the row with id 3" in text
    assert "handle_missing='mean'" in text and "handle_missing='indicator'" in text


@pytest.mark.parametrize("path, message", [
    ("{tmp}/absent.onnx", "cannot read the model file '{tmp}/absent.onnx'"),
    ("{tmp}", "could not open the ONNX model '{tmp}'"),
    ("{tmp}/garbage.onnx", "could not open the ONNX model '{tmp}/garbage.onnx'"),
], ids=["absent", "a-folder", "not-onnx"])
def test_unreadable_model_files_are_refused(con, tmp_path, path, message):
    features_table(con)
    (tmp_path / "garbage.onnx").write_bytes(b"not a model")
    path = path.format(tmp=tmp_path)
    with pytest.raises(duckdb.Error) as err:
        run(con, path)
    assert "sovra_onnx_quantile_regress: " + message.format(tmp=tmp_path) in str(err.value)


def test_null_arguments_are_refused(con, model_file):
    with pytest.raises(duckdb.Error, match="sovra_onnx_quantile_regress: the X query is NULL"):
        con.execute(CALL, [str(model_file), None, Y_SQL])


def test_without_the_library_the_function_refuses(sovra_extension_path, tmp_path):
    # A process of its own: the library, once loaded, stays loaded for the process.
    script = textwrap.dedent(
        """
        import duckdb, sys
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
        con.execute("SET sovra_onnxruntime_override_path = '/nonexistent/libonnxruntime.so.1'")
        try:
            con.execute("SELECT * FROM sovra_onnx_quantile_regress('m.onnx', 'SELECT 1 AS id, 2 AS a', 'SELECT 3')")
        except duckdb.Error as error:
            print(error)
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(
        [sys.executable, "-c", script, sovra_extension_path], capture_output=True, text=True, env=env, timeout=120
    )
    assert "sovra_onnx_quantile_regress: ONNX Runtime is not available" in done.stdout, done.stderr
    assert "/nonexistent/libonnxruntime.so.1" in done.stdout


def test_the_script_writes_the_default_path_and_refuses_bad_options(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, qm.SCRIPT, "--quantiles", "3"], capture_output=True, text=True, env=env,
                          timeout=120)
    expected = os.path.join(str(tmp_path), ".cache", "sovra", "tabicl_quantile_regress.onnx")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected and os.path.isfile(expected)
    bad = subprocess.run([sys.executable, qm.SCRIPT, "--output", str(tmp_path / "m.onnx"), "--neighbours", "0"],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and "--neighbours must be at least 1, got 0" in bad.stderr


def test_a_call_runs_on_the_cores_the_process_was_given(sovra_extension_path, tmp_path):
    # A process of its own, held to one core: no thread of it, the runtime's included, may run elsewhere
    # while the quantiles are computed (the answer is also checked against the host's).
    script = textwrap.dedent(
        """
        import os
        core = min(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {core})  # before any library starts a thread
        import json, sys, threading
        import numpy as np
        sys.path.insert(0, sys.argv[2])
        import quantile_models as qm
        import duckdb
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
        con.execute("SET sovra_onnxruntime_override_path = ?", [qm.onnxruntime_library()])
        path = qm.write(os.path.join(sys.argv[3], "q.onnx"), neighbours=5, quantiles=9)
        con.execute("CREATE TABLE t AS SELECT i AS rid, sin(i * 1.7) AS a, cos(i * 0.3) AS b, "
                    "CASE WHEN i < 3000 THEN i % 7 END AS y FROM range(6000) r(i)")
        seen, running = set(), True

        def watch():
            while running:
                for task in os.listdir("/proc/self/task"):
                    try:
                        seen.add(tuple(sorted(os.sched_getaffinity(int(task)))))
                    except OSError:
                        pass  # the thread has ended

        watcher = threading.Thread(target=watch)
        watcher.start()
        got = con.execute("SELECT id, quantiles FROM sovra_onnx_quantile_regress(?, ?, ?)", [
            path, "SELECT rid AS id, a, b FROM t ORDER BY y IS NULL, rid",
            "SELECT y FROM t WHERE y IS NOT NULL ORDER BY rid"]).fetchall()
        running = False
        watcher.join()
        frame = con.execute("SELECT a, b, y FROM t ORDER BY y IS NULL, rid").fetchnumpy()
        x = np.column_stack([frame["a"], frame["b"]])
        y = frame["y"][:3000].astype(np.float64)
        host = qm.host_quantiles(path, x[:3000], y, x[3000:])
        con.close()
        print(json.dumps({"core": core, "seen": sorted(seen), "rows": len(got),
                          "equal": bool(np.array_equal(np.array([r[1] for r in got]), host.astype(np.float64)))}))
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([sys.executable, "-c", script, sovra_extension_path, os.path.dirname(qm.__file__),
                           str(tmp_path)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["rows"] == 3000 and report["equal"]
    assert report["seen"] == [[report["core"]]]
