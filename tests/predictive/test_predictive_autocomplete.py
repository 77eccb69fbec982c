"""Filling NULL cells of a plain table through anofox_tabfm, end to end.

Oracles: lightgbm's Python API fitted on the same labelled rows with the
extension's parameters, an easily learned pattern, and hand SQL over the table.
"""


import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
from kelvo_duckdb.types import Float, Integer

N = 40
HOLES = (3, 17)


def a_of(i):
    v = (i * 37) % 100
    return float(v if v < 50 else v + 10)


def label_of(i, task):
    return a_of(i) * 2 + i % 7 if task == "regression" else int(a_of(i) > 50)


def make_table(model, task="classification", table="t", id_col="id", target="label", holes=HOLES):
    """``table(id, a, b, label)``: the label follows ``a``; the rows in ``holes`` have none."""
    q = lambda name: '"' + name.replace('"', '""') + '"'  # noqa: E731
    label_type = "DOUBLE" if task == "regression" else "INTEGER"
    model.con.execute(
        "CREATE TABLE " + q(table) + " (" + q(id_col) + " INTEGER, a DOUBLE, b DOUBLE, " + q(target) + " "
        + label_type + ")")
    rows = [(i, a_of(i), float(i % 5), None if i in holes else label_of(i, task)) for i in range(N)]
    model.con.executemany("INSERT INTO " + q(table) + " VALUES (?, ?, ?, ?)", rows)
    return rows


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
    else:
        params["objective"] = "binary"
    return params


def lightgbm_oracle(rows, task, predict_ids):
    """lightgbm on the labelled rows (in the extension's canonical order): the prediction per id."""
    import lightgbm as lgb

    frame = pd.DataFrame(rows, columns=["id", "a", "b", "label"])
    train = frame[frame["label"].notna()]
    keyed = train[["a", "b", "label"]].astype(float).sort_values(["a", "b", "label"], kind="mergesort")
    x = keyed[["a", "b"]].to_numpy()
    y = keyed["label"].to_numpy()
    xt = frame.set_index("id").loc[list(predict_ids), ["a", "b"]].to_numpy(dtype=float)
    params = learner_params(task, len(x), 2)
    return lgb.train(params, lgb.Dataset(x, label=y, params=params), num_boost_round=100).predict(xt)


def table_rows(model, table="t"):
    return model.con.execute('SELECT * FROM "' + table + '" ORDER BY 1').fetchall()


# ---------------------------------------------------------------------------
# The main path


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_null_cells_are_predicted_and_filled(model, task):
    rows = make_table(model, task)
    est = TabICLAutocomplete(model, "t", "label", "id", task_type=task)
    out = est.autocomplete()

    value_col = "predicted_label" if task == "classification" else "predicted_value"
    expected_cols = ["id", "predicted_label", "confidence"] if task == "classification" else ["id", "predicted_value"]
    assert list(out.columns) == expected_cols
    assert sorted(out["id"].tolist()) == list(HOLES)
    assert out.index.tolist() == [0, 1]
    out = out.sort_values("id").reset_index(drop=True)
    oracle = lightgbm_oracle(rows, task, out["id"].tolist())
    if task == "classification":
        # The pattern is learned, and the score is lightgbm's probability of the chosen class.
        assert out["predicted_label"].tolist() == [str(label_of(i, task)) for i in HOLES]
        np.testing.assert_allclose(out["confidence"], np.where(oracle > 0.5, oracle, 1 - oracle), rtol=1e-9)
    else:
        np.testing.assert_allclose(out["predicted_value"], oracle, rtol=1e-9)

    # The holes are filled with the returned values; every other cell is unchanged.
    after = table_rows(model)
    filled = {row[0]: row[3] for row in after if row[0] in HOLES}
    for i, value in zip(out["id"], out[value_col]):
        assert filled[i] == (int(value) if task == "classification" else pytest.approx(value))
    assert [row for row in after if row[0] not in HOLES] == [row for row in rows if row[0] not in HOLES]

    # No hole left: the same columns, no rows, and no model call needed.
    again = est.autocomplete()
    assert list(again.columns) == expected_cols and len(again) == 0
    assert table_rows(model) == after


@pytest.mark.parametrize("key_type, key_sql", [
    ("DATE", "DATE '2015-12-01' + id"),
    ("TIMESTAMP", "TIMESTAMP '2015-12-01 08:30:00' + id * INTERVAL 90 MINUTE"),
    ("TIMESTAMPTZ", "TIMESTAMPTZ '2015-12-01 08:30:00+00' + id * INTERVAL 1 DAY"),
    ("VARCHAR", "'key ' || id"),
    ("SMALLINT", "CAST(id AS SMALLINT)"),
    ("HUGEINT", "CAST(id AS HUGEINT) * 170141183460469231731687303715884105"),
    ("UUID", "CAST(printf('00000000-0000-0000-0000-%012d', id) AS UUID)"),
    ("STRUCT", "{'region': id % 4, 'serial': 'n' || id}"),
])
def test_every_key_type_finds_its_rows(model, key_type, key_sql):
    """The predictions reach the NULL cells whatever the key's type (composite keys as a STRUCT)."""
    rows = make_table(model, table="base")
    model.con.execute(
        "CREATE TABLE t AS SELECT " + key_sql + " AS k, a, b, label, id AS i "
        "FROM base")
    est = TabICLAutocomplete(model, "t", "label", "k", feature_cols=["a", "b"])
    est._tabicl._ensure_extension_loaded()
    # Oracle: the extension called by hand on the table with the same features and row numbers.
    model.con.execute(
        "CREATE TABLE o_all AS SELECT i, a, b, label, "
        'ROW_NUMBER() OVER (ORDER BY hash(k)) AS "__tabicl_rowid" FROM t')
    model.con.execute("CREATE TABLE o_train AS SELECT a, b, \"__tabicl_rowid\", label FROM o_all WHERE label IS NOT NULL")
    model.con.execute("CREATE TABLE o_test AS SELECT a, b, \"__tabicl_rowid\" FROM o_all WHERE label IS NULL")
    oracle = model.con.execute(
        "SELECT o_all.i, yhat, yhat_score FROM tabfm_classify('o_train', 'label', test := 'o_test', "
        "model := 'tabicl-v2', features := ['a', 'b', '__tabicl_rowid'], opts := MAP {'seed': '42'}) AS p "
        'JOIN o_all USING ("__tabicl_rowid") ORDER BY o_all.i').fetchall()
    assert [r[0] for r in oracle] == list(HOLES)

    out = est.autocomplete()
    assert list(out.columns) == ["k", "predicted_label", "confidence"] and len(out) == len(HOLES)
    assert sorted(zip(out["predicted_label"], out["confidence"])) == sorted(
        (str(r[1]), pytest.approx(r[2], rel=1e-9)) for r in oracle)
    # Written into exactly the holes, each with its own prediction; every other row unchanged.
    after = model.con.execute("SELECT i, label FROM t ORDER BY i").fetchall()
    expected = {i: row[3] for i, row in enumerate(rows)}
    expected.update({r[0]: int(r[1]) for r in oracle})
    assert after == sorted(expected.items())


def test_dry_run_reports_the_same_predictions_and_changes_nothing(model):
    make_table(model)
    before = table_rows(model)
    dry = TabICLAutocomplete(model, "t", "label", "id").autocomplete(write_back=False)
    assert table_rows(model) == before
    wet = TabICLAutocomplete(model, "t", "label", "id").autocomplete()
    pd.testing.assert_frame_equal(dry, wet)
    # The working view of the dry run stays, with the row number beside the table's columns.
    cols = [r[0] for r in model.con.execute('DESCRIBE "sovra_tabicl_autocomplete_1_working"').fetchall()]
    assert cols == ["id", "label", "a", "b", "__tabicl_rowid"]


def test_a_concept_and_names_that_need_quoting(model):
    """A concept passed as the table completes its table; quoted names with spaces and quotes work."""
    thing = model.Concept("Thing")
    thing.a = model.Property(f"{thing} has {Float:a}")
    thing.label = model.Property(f"{thing} has {Integer:label}")
    model.con.executemany("INSERT INTO thing (id, a, label) VALUES (?, ?, ?)",
                          [(i, a_of(i), None if i in HOLES else label_of(i, "c")) for i in range(N)])
    out = TabICLAutocomplete(model, thing, "label", "id", feature_cols=["a"]).autocomplete()
    assert sorted(zip(out["id"].astype(int), out["predicted_label"])) == [
        (i, str(label_of(i, "c"))) for i in HOLES]
    got = model.con.execute("SELECT CAST(id AS INTEGER), label FROM thing WHERE CAST(id AS INTEGER) IN (3, 17) "
                            "ORDER BY 1").fetchall()
    assert got == [(i, label_of(i, "c")) for i in HOLES]

    make_table(model, table='my "odd" table', id_col="row id", target="the label")
    out = TabICLAutocomplete(model, 'my "odd" table', "the label", "row id").autocomplete()
    assert sorted(out["row id"].tolist()) == list(HOLES)
    assert model.con.execute('SELECT COUNT(*) FROM "my ""odd"" table" WHERE "the label" IS NULL').fetchone()[0] == 0


@pytest.mark.parametrize("task, expected_cols", [
    ("classification", ["id", "predicted_label", "confidence"]),
    ("regression", ["id", "predicted_value"]),
])
@pytest.mark.parametrize("empty", [False, True])
def test_nothing_to_fill_gives_typed_empty_result_and_a_view(model, task, expected_cols, empty):
    """No NULL cell (or no row at all): the task's columns, no rows, nothing written, the view made."""
    make_table(model, task, holes=())
    if empty:
        model.con.execute("DELETE FROM t")
    before = table_rows(model)
    est = TabICLAutocomplete(model, "t", "label", "id", task_type=task)
    out = est.autocomplete()
    assert list(out.columns) == expected_cols and len(out) == 0
    assert table_rows(model) == before
    assert model.con.execute("SELECT COUNT(*) FROM duckdb_views() WHERE view_name = ?",
                             [est._working_view()]).fetchone()[0] == 1


def test_no_features_predicts_the_class_shares(model):
    """With an empty feature list the model sees only the row number: every hole gets the majority class."""
    rows = make_table(model)
    out = TabICLAutocomplete(model, "t", "label", "id", feature_cols=[]).autocomplete()
    shares = pd.Series([r[3] for r in rows if r[3] is not None]).value_counts(normalize=True)
    assert out["predicted_label"].tolist() == [str(shares.idxmax())] * len(HOLES)
    np.testing.assert_allclose(out["confidence"], shares.max(), rtol=1e-9)


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("features, names", [
    (["id"], "['id']"),
    (["label", "a", "id"], "['id', 'label']"),
])
def test_features_overlapping_id_or_target_are_refused(model, features, names):
    make_table(model)
    est = TabICLAutocomplete(model, "t", "label", "id", feature_cols=features)
    with pytest.raises(ValueError) as err:
        est.autocomplete()
    assert str(err.value) == "TabICLAutocomplete: feature_cols cannot include id_col/target_col (" + names + ")."


def test_a_duplicated_id_is_refused_for_write_back(model):
    make_table(model)
    model.con.execute("INSERT INTO t VALUES (5, 1.0, 1.0, NULL)")
    before = table_rows(model)
    est = TabICLAutocomplete(model, "t", "label", "id")
    with pytest.raises(ValueError, match=r"TabICLAutocomplete: id_col 'id' is not unique in 't'.*write_back=False"):
        est.autocomplete()
    assert table_rows(model) == before
    # Reading the predictions alone is still possible: every row of a NULL id is predicted,
    # the labelled row sharing id 5 included.
    assert sorted(est.autocomplete(write_back=False)["id"].tolist()) == [3, 5, 5, 17]


@pytest.mark.parametrize("write_back", [True, False])
def test_a_null_id_is_refused_not_called_a_duplicate(model, write_back):
    make_table(model)
    model.con.execute("INSERT INTO t VALUES (NULL, 1.0, 1.0, NULL), (NULL, 2.0, 2.0, 1)")
    before = table_rows(model)
    est = TabICLAutocomplete(model, "t", "label", "id")
    with pytest.raises(ValueError, match=r"^TabICLAutocomplete: id_col 'id' is NULL in 2 row\(s\) of 't'.*id_col"):
        est.autocomplete(write_back=write_back)
    assert table_rows(model) == before


@pytest.mark.parametrize("context_rows", [-1, 0, 2.5, True])
def test_bad_context_rows_are_refused_up_front(model, context_rows):
    make_table(model)
    with pytest.raises(ValueError, match=r"TabICLAutocomplete.autocomplete: context_rows must be None or a whole"):
        TabICLAutocomplete(model, "t", "label", "id").autocomplete(context_rows=context_rows)


def test_no_labelled_row_names_the_target(model):
    make_table(model, holes=range(N))
    with pytest.raises(ValueError, match=r"TabICL: 'label' has no non-NULL \(labeled\) rows"):
        TabICLAutocomplete(model, "t", "label", "id").autocomplete()
