"""Fine-tuning and Shapley explanations through the real ``tabicl`` package.

The weights are a small network built here with tabicl's own model class and
random initial values, saved as a checkpoint and handed over with
``model_path`` and ``allow_auto_download=False``: nothing is fetched. Oracles:
hand SQL for the rows the package receives, and the package's own estimator
and Shapley function called directly on arrays read by hand SQL.
"""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402

SMALL = dict(embed_dim=8, col_num_blocks=1, col_nhead=2, col_num_inds=4, row_num_blocks=1, row_nhead=2,
             row_num_cls=2, icl_num_blocks=1, icl_nhead=2, zero_init=False)  # random outputs, not a constant


@pytest.fixture
def tabicl():
    """The optional outside package, with its finetune and shap extras (imported by the tests that use it)."""
    return pytest.importorskip("tabicl")


@pytest.fixture(scope="module")
def regressor_weights(tmp_path_factory):
    from tabicl._model.tabicl import TabICL as Network

    config = dict(SMALL, max_classes=0, num_quantiles=999)
    torch.manual_seed(0)
    path = tmp_path_factory.mktemp("tabicl") / "regressor.ckpt"
    torch.save({"config": config, "state_dict": Network(**config).state_dict()}, path)
    return path


@pytest.fixture
def items(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model()
    item = m.Concept("Item", identify_by={"id": Integer})
    for name in ("a", "b", "y"):
        m.Property(f"{item} has {Float:{name}}")
    rows = []
    for i in range(24):
        a, b = float((i * 7) % 11), float((i * 5) % 13) / 2
        rows.append((i, a, b, None if i % 4 == 0 else 2 * a - b + 1))
    m.con.executemany("INSERT INTO item (id, a, b, y) VALUES (?, ?, ?, ?)", rows)
    yield m, item
    m.con.close()


def _rows(m, where):
    return m.con.execute(f"SELECT a, b, y FROM item WHERE {where} ORDER BY id").fetchnumpy()


def test_fine_tuning_trains_the_local_weights_on_the_labelled_rows(tabicl, items, regressor_weights, tmp_path,
                                                                   monkeypatch):
    m, item = items
    seen = []
    original = tabicl.FinetunedTabICLRegressor.fit

    def recording_fit(self, X, y, X_val=None, y_val=None, output_dir=None):
        seen.append((np.asarray(X), np.asarray(y), np.asarray(X_val), np.asarray(y_val)))
        return original(self, X, y, X_val=X_val, y_val=y_val, output_dir=output_dir)

    monkeypatch.setattr(tabicl.FinetunedTabICLRegressor, "fit", recording_fit)
    ft = TabICLFineTuner(m, train=m.where(item.id < 16).select(item.id, item.y),
                         validation=m.where(item.id >= 16).select(item.id, item.y), task_type="regression", seed=3)
    est = ft.finetune(tmp_path / "out", epochs=1, model_path=str(regressor_weights), allow_auto_download=False,
                      amp=False, use_lr_scheduler=False, learning_rate=1e-2, n_estimators_finetune=1,
                      n_estimators_validation=1, n_estimators_inference=1)

    def as_set(x, y):
        return sorted(tuple(map(float, r)) + (float(t),) for r, t in zip(x, y))

    (x_train, y_train, x_val, y_val), = seen
    train, val = _rows(m, "id < 16 AND y IS NOT NULL"), _rows(m, "id >= 16 AND y IS NOT NULL")
    assert as_set(x_train, y_train) == as_set(np.column_stack([train["a"], train["b"]]), train["y"])
    assert as_set(x_val, y_val) == as_set(np.column_stack([val["a"], val["b"]]), val["y"])

    # The training is real: the epoch's weights moved from the local start. best.ckpt keeps the
    # better of the start and the epochs on the validation rows, with the same network shape.
    assert est.checkpoint_path_ == str(tmp_path / "out" / "best.ckpt")
    start = torch.load(regressor_weights, map_location="cpu", weights_only=True)
    trained = torch.load(tmp_path / "out" / "epoch1.ckpt", map_location="cpu", weights_only=True)
    assert any(not torch.equal(trained["state_dict"][k], v) for k, v in start["state_dict"].items())
    saved = torch.load(est.checkpoint_path_, map_location="cpu", weights_only=True)
    assert saved["config"] == start["config"]
    loaded = tabicl.TabICLRegressor(model_path=est.checkpoint_path_, allow_auto_download=False, n_estimators=1,
                                    device="cpu")
    loaded.fit(np.column_stack([train["a"], train["b"]]), train["y"])
    assert np.isfinite(loaded.predict(np.column_stack([val["a"], val["b"]]))).all()


# The Shapley tests share a worker: the explainer compiles its helpers once per process (about 20 s
# of processor time), so the second test there costs seconds.
@pytest.mark.xdist_group("tabicl-shapley")
def test_shapley_values_equal_the_package_on_the_same_rows(tabicl, items, regressor_weights):
    m, item = items
    settings = {"model_path": str(regressor_weights), "allow_auto_download": False, "n_estimators": 1,
                "device": "cpu"}
    ex = TabICLExplainer(m, train=m.select(item.id, item.y), task_type="regression", seed=5)
    concept = ex.explain_features(domain=m.where(item.id.isin([0, 4, 8])).select(item.id), method="shap",
                                  estimator_kwargs=settings)
    stored = m.con.execute(
        f'SELECT row_id, feature, importance FROM "{concept.table_name}" ORDER BY row_id, feature').fetchall()

    # The oracle: tabicl's own estimator and Shapley function on the rows read by hand.
    from tabicl.shap import get_shap_values

    train, query = _rows(m, "y IS NOT NULL"), _rows(m, "id IN (0, 4, 8)")
    estimator = tabicl.TabICLRegressor(random_state=5, **settings)
    estimator.fit(np.column_stack([train["a"], train["b"]]), train["y"])
    values = np.asarray(get_shap_values(estimator, np.column_stack([query["a"], query["b"]]),
                                        attribute_names=["a", "b"]).values)
    expected = sorted((str(k), f, float(values[i, j])) for i, k in enumerate([0, 4, 8]) for j, f in enumerate("ab"))
    assert [(str(k), f) for k, f, _ in stored] == [(k, f) for k, f, _ in expected]
    assert [v for _, _, v in stored] == pytest.approx([v for _, _, v in expected], rel=1e-4, abs=1e-6)
    assert any(v != 0 for _, _, v in stored)


def test_estimator_settings_are_refused_where_no_estimator_is_fitted(tabicl, items):
    m, item = items
    ex = TabICLExplainer(m, train=m.select(item.id, item.y), task_type="regression")
    with pytest.raises(ValueError, match=r"estimator_kwargs configure tabicl's estimator, which only method='shap'"):
        ex.explain_features(method="perturbation", estimator_kwargs={"n_estimators": 1})
    with pytest.raises(TypeError, match=r"estimator_kwargs must be a dict"):
        ex.explain_features(method="shap", estimator_kwargs=[("n_estimators", 1)])
