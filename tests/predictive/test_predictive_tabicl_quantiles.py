"""TabICLQuantiles end to end on the real extensions, with the nearest-neighbour quantile model written by the
repository's script.

Oracle: the same ONNX file run through onnxruntime's Python API on arrays built by pandas from the concept's table
(training means and indicator columns computed by hand), rows in the order of DuckDB's hash of the key.
"""

import os

import duckdb
import numpy as np
import pandas as pd
import pytest

import quantile_models as qm
from kelvo_duckdb.reasoners.predictive import predictive_tabicl_quantiles as ptq
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles
from kelvo_duckdb.types import Boolean, Float, Integer, String

N = 48


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    return qm.write(tmp_path_factory.mktemp("quantiles") / "quantiles.onnx", neighbours=6, quantiles=19)


def labelled(i):
    return i % 4 != 0


def shops(model, nulls=True, key="id", key_type=None):
    """Shop(key, size INTEGER, rent DOUBLE, open BOOLEAN, late DOUBLE, sales DOUBLE); sales on 3 of 4 rows.

    With `nulls`: rent is NULL on some training and some other rows, late only on rows to predict, blank on
    every training row.
    """
    shop = model.Concept("Shop", identify_by={key: key_type}) if key_type else model.Concept("Shop")
    shop.size = model.Property(f"{shop} has {Integer:size}")
    shop.rent = model.Property(f"{shop} has {Float:rent}")
    shop.open = model.Property(f"{shop} has {Boolean:open}")
    shop.late = model.Property(f"{shop} has {Float:late}")
    if nulls:
        shop.blank = model.Property(f"{shop} has {Float:blank}")
    shop.sales = model.Property(f"{shop} has {Float:sales}")
    rows = []
    for i in range(N):
        rent = None if nulls and i % 5 == 1 else round(10 + 7.3 * np.sin(i * 1.3), 3)
        late = None if nulls and not labelled(i) and i % 8 == 0 else round(np.cos(i * 0.7) * 3, 3)
        sales = round(2 * np.sin(i * 0.4) + (i % 7) * 0.5, 3) if labelled(i) else None
        row = [i, (i * 7) % 11, rent, i % 3 == 0, late]
        if nulls:
            row.append(None if labelled(i) else float(i))
        rows.append(tuple(row + [sales]))
    columns = [key, "size", "rent", "open", "late"] + (["blank"] if nulls else []) + ["sales"]
    model.con.executemany(
        "INSERT INTO shop (" + ", ".join(columns) + ") VALUES (" + ", ".join("?" * len(columns)) + ")", rows
    )
    return shop


def host_arrays(model, mode, features, key="id"):
    """Context and query arrays as the mode asks, built with pandas; rows in the order of hash(key)."""
    frame = model.con.execute(f'SELECT * FROM shop ORDER BY hash("{key}")').df()
    train = frame["sales"].notna()
    x = frame[features].astype(np.float64)
    if mode != "error":
        nulls = sorted(c for c in features if x.loc[train, c].isna().any())
        means = {c: (x.loc[train, c].mean() if x.loc[train, c].notna().any() else 0.0) for c in features}
        indicators = {c + "_was_null": x[c].isna().astype(np.float64) for c in nulls}
        x = x.fillna(means)
        if mode == "indicator":
            x = pd.concat([x, pd.DataFrame(indicators)], axis=1)
    x = x.to_numpy()
    return frame[key], x[train.to_numpy()], frame.loc[train, "sales"].to_numpy(), x[~train.to_numpy()], \
        frame.loc[~train, key]


@pytest.mark.parametrize("mode, nulls", [("error", False), ("mean", True), ("indicator", True), ("mean", False),
                                         ("indicator", False)])
def test_quantiles_equal_onnx_runtime_on_the_same_arrays(sovra_model, model_file, mode, nulls):
    m = sovra_model
    shop = shops(m, nulls=nulls)
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file, handle_missing=mode)
    result = est.predict()

    features = ["size", "rent", "open", "late"] + (["blank"] if nulls else [])
    _, x_context, y_context, x_query, query_keys = host_arrays(m, mode, features)
    expected = qm.host_quantiles(model_file, x_context, y_context, x_query)
    assert list(result.columns) == ["id", "predicted_value", "quantiles"]
    assert list(result.index) == list(range(len(result)))
    by_key = dict(zip(result["id"].astype(str), result["quantiles"]))
    assert sorted(by_key) == sorted(query_keys.astype(str))
    got = np.vstack([by_key[str(k)] for k in query_keys])
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-6)
    assert got.shape[1] == 19
    # The point prediction is the mean of the quantiles, not their median.
    np.testing.assert_allclose(result["predicted_value"], [np.mean(q) for q in result["quantiles"]], rtol=1e-12)
    assert result["predicted_value"].dtype == np.float64
    assert not np.allclose(result["predicted_value"], [np.median(q) for q in result["quantiles"]])


def test_indicator_columns_only_for_features_null_on_training_rows(sovra_model, model_file, monkeypatch):
    m = sovra_model
    shop = shops(m)
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file,
                          handle_missing="indicator")
    seen = []

    def spying(real):
        def spy(sql, *args, **kwargs):
            seen.append(str(sql))
            return real(sql, *args, **kwargs)
        return spy

    # The quantile statement is read into Arrow by the proxy; every other statement is executed.
    monkeypatch.setattr(m.con, "execute", spying(m.con.execute))
    monkeypatch.setattr(m.con.package_reads, "arrow_compiled_read", spying(m.con.package_reads.arrow_compiled_read))
    est.predict()
    call = next(s for s in seen if "sovra_onnx_quantile_regress(" in s)
    # rent and blank are NULL on training rows; late only on rows to predict.
    assert '("blank" IS NULL)::INTEGER AS "blank_was_null", ("rent" IS NULL)::INTEGER AS "rent_was_null"' in call
    assert "late_was_null" not in call
    assert 'COALESCE("blank", 0.0) AS "blank"' in call
    assert 'COALESCE(CAST("open" AS DOUBLE), ' in call


def test_null_features_in_error_mode_reach_the_extension_which_names_the_fill_modes(sovra_model, model_file):
    m = sovra_model
    shop = shops(m)
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file)
    with pytest.raises(duckdb.Error) as err:
        est.predict()
    assert "is NULL in the row with id" in str(err.value)
    assert "handle_missing='mean'" in str(err.value) and "handle_missing='indicator'" in str(err.value)


class Keys:
    def __init__(self, keys):
        self.keys = keys

    def to_df(self):
        return pd.DataFrame({"k": pd.Series(self.keys, dtype=object)})


@pytest.mark.parametrize("domain, expected", [
    pytest.param([4, 8, 9], ["4", "8"], id="labelled-rows-never-appear"),
    pytest.param(["12", "1", "x"], ["12"], id="texts"),
    pytest.param([12.0], [], id="a-double-reads-12.0"),
    pytest.param([], [], id="empty"),
])
def test_a_domain_narrows_the_rows_to_predict(sovra_model, model_file, domain, expected):
    m = sovra_model
    shop = shops(m, nulls=False)
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file)
    everything = est.predict()
    result = est.predict(domain=Keys(domain))
    assert sorted(result["id"].tolist()) == expected
    assert list(result.columns) == ["id", "predicted_value", "quantiles"]
    assert list(result.index) == list(range(len(result)))
    for _, row in result.iterrows():
        same = everything[everything["id"] == row["id"]].iloc[0]
        np.testing.assert_array_equal(row["quantiles"], same["quantiles"])


def test_a_query_domain_and_a_key_named_like_the_row_id(sovra_model, model_file):
    m = sovra_model
    shop = shops(m, nulls=False, key="rowkey", key_type=Integer)
    est = TabICLQuantiles(m, train=m.select(shop.rowkey, shop.sales), onnx_model_path=model_file)
    result = est.predict(domain=m.select(shop.rowkey).where(shop.rowkey < 20))
    assert sorted(result["rowkey"].tolist()) == [0, 4, 8, 12, 16]
    # Keys meet as DuckDB's text on both sides: the integer key 12 is the text 12.
    assert est.predict(domain=Keys(["12", 16]))["rowkey"].tolist() in ([12, 16], [16, 12])


def test_a_model_path_with_a_quote_reaches_the_extension(sovra_model, model_file, tmp_path):
    m = sovra_model
    shop = shops(m, nulls=False)
    quoted = tmp_path / "it's $x$ here.onnx"
    quoted.write_bytes(open(model_file, "rb").read())
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=str(quoted))
    assert len(est.predict()) == N // 4


@pytest.mark.parametrize("text", [
    "SELECT 1", "SELECT '$x$' AS a", "SELECT 'a$x' AS b", "SELECT '$x$', '$x1$' AS c", "SELECT 'x$' AS d", "$",
])
def test_dollar_quoted_texts_read_back_unchanged(text):
    con = duckdb.connect()
    try:
        assert con.execute("SELECT " + ptq._dollar_quoted(text, "x")).fetchone()[0] == text
    finally:
        con.close()


@pytest.mark.parametrize("value, text", [
    (2.5, "2.5"), (0.0, "0.0"), (3.0, "3.0"), (0.0001, "0.0001"), (1e-05, "1e-05"), (1e16, "1e+16"),
    (-0.1, "-0.1"), (1 / 3, "0.3333333333333333"), (float("inf"), "'Infinity'::DOUBLE"),
    (float("-inf"), "'-Infinity'::DOUBLE"),
])
def test_means_are_written_as_the_shortest_round_trip_text(value, text):
    assert ptq._mean_literal(value) == text
    con = duckdb.connect()
    try:
        assert con.execute("SELECT CAST(" + text + " AS DOUBLE)").fetchone()[0] == value
    finally:
        con.close()


# ---------------------------------------------------------------------------
# Messages


def test_an_unknown_missing_value_mode_is_refused_by_the_constructor(sovra_model):
    with pytest.raises(ValueError) as err:
        TabICLQuantiles(sovra_model, handle_missing="median")
    assert str(err.value) == (
        "TabICLQuantiles: handle_missing must be one of ['error', 'indicator', 'mean'], got 'median'."
    )


def test_a_missing_model_file_is_reported_first_and_names_the_script(sovra_model, tmp_path):
    absent = str(tmp_path / "none.onnx")
    # No train at all: the file test comes before anything else.
    est = TabICLQuantiles(sovra_model, onnx_model_path=absent)
    with pytest.raises(RuntimeError) as err:
        est.predict()
    message = str(err.value)
    assert message.startswith("TabICLQuantiles: no ONNX model found at '" + absent + "' -- run ")
    assert "scripts/write_quantile_model.py first (" in message
    assert os.path.isfile(os.path.join(qm.ROOT, "scripts", "write_quantile_model.py"))


@pytest.mark.parametrize("given", [None, ""])
def test_no_path_selects_the_default_file(sovra_model, given):
    est = TabICLQuantiles(sovra_model, onnx_model_path=given)
    assert est.onnx_model_path == ptq._DEFAULT_ONNX_MODEL_PATH
    assert ptq._DEFAULT_ONNX_MODEL_PATH == os.path.join(
        os.path.expanduser("~"), ".cache", "sovra", "tabicl_quantile_regress.onnx")
    assert est._tabicl.task_type == "regression"


@pytest.mark.parametrize("key", ["quantiles", "predicted_value"])
def test_a_key_named_like_an_output_column_is_refused(sovra_model, model_file, key):
    m = sovra_model
    shop = shops(m, nulls=False, key=key, key_type=Integer)
    est = TabICLQuantiles(m, train=m.select(getattr(shop, key), shop.sales), onnx_model_path=model_file)
    with pytest.raises(ValueError) as err:
        est.predict()
    assert str(err.value) == (
        "TabICLQuantiles.predict(): the root concept's PK column is named '" + key + "', which collides with this "
        "function's own output/internal column name(s) (['predicted_value', 'quantiles']) -- rename the PK "
        "property to something else."
    )


def test_a_text_feature_is_refused_by_the_numeric_check(sovra_model, model_file):
    m = sovra_model
    shop = shops(m, nulls=False)
    shop.city = m.Property(f"{shop} has {String:city}")
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file)
    with pytest.raises(ValueError, match=r"TabICLQuantiles: non-numeric feature column\(s\) \[\('city', 'VARCHAR'\)\]"):
        est.predict()


def test_a_mean_that_is_not_a_number_is_written_as_duckdbs_nan():
    text = ptq._mean_literal(float("nan"))
    con = duckdb.connect()
    try:
        assert np.isnan(con.execute("SELECT COALESCE(NULL::DOUBLE, " + text + ")").fetchone()[0])
    finally:
        con.close()


def test_a_concept_without_features_is_refused(sovra_model, model_file):
    m = sovra_model
    shop = m.Concept("Shop")
    shop.sales = m.Property(f"{shop} has {Float:sales}")
    m.con.executemany("INSERT INTO shop (id, sales) VALUES (?, ?)", [(i, i if i % 2 else None) for i in range(6)])
    est = TabICLQuantiles(m, train=m.select(shop.id, shop.sales), onnx_model_path=model_file)
    with pytest.raises(ValueError, match=r"TabICLQuantiles.predict\(\): the root concept has no feature column"):
        est.predict()


def test_the_estimator_is_reached_through_its_own_module():
    from kelvo_duckdb.reasoners import predictive

    assert ptq.TabICLQuantiles is TabICLQuantiles
    assert "TabICLQuantiles" not in predictive.__all__ and not hasattr(predictive, "TabICLQuantiles")


@pytest.mark.parametrize("values", [
    "(1, [1.0, 3.0]), (2, [2.5, 2.5])",
    "(1, [1.0, 3.0]), (2, NULL), (3, []), (4, [2.0, 4.0, 6.0])",
    "(7, [-1e300, 1e300, 0.5])",
])
def test_quantile_lists_and_means_read_back_as_duckdb_has_them(values):
    con = duckdb.connect()
    try:
        sql = "SELECT * FROM (VALUES " + values + ") t(id, quantiles)"
        frame, means = ptq._read_quantile_result(con.execute(sql))
        expected = con.execute("SELECT id, quantiles, list_avg(quantiles) FROM (" + sql + ")").fetchall()
    finally:
        con.close()
    assert frame["id"].tolist() == [r[0] for r in expected]
    assert [None if q is None else list(q) for q in frame["quantiles"]] == [r[1] for r in expected]
    np.testing.assert_array_equal(means, [np.nan if r[2] is None else r[2] for r in expected])
