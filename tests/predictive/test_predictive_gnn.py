"""The graph neural network estimator end to end on a small citation model:
construction and its refusals, fit on each back end with its printed lines
and validation score, pretraining, embeddings and explanations. Scores are
checked against accuracies and errors computed here from the stored
predictions and the loaded labels."""

import math
import re
import warnings

import numpy as np
import pytest

import gnn_papers
from gnn_papers import _one_torch_thread, model, papers  # noqa: F401  (shared fixtures)
from kelvo_duckdb.reasoners.predictive import predictive as predictive_module
from kelvo_duckdb.reasoners.predictive.predictive import GNN, get_target_property_name
from kelvo_duckdb.types import Integer, String


@pytest.fixture(params=["torch", "numpy", "nearest-neighbour"])
def backend(request, monkeypatch):
    """Each back end: the tensor one as installed, the others with the estimator's flag switched off."""
    if request.param != "torch":
        monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    else:
        assert predictive_module.HAS_TORCH_PYG, "the gnn extra (torch, torch_geometric) must be installed"
    return request.param


def _gnn(w, backend="torch", task_type="binary_classification", target="label", **kwargs):
    kwargs.setdefault("n_epochs", 200)
    kwargs.setdefault("lr", 0.02)
    return GNN(
        graph=w.graph,
        property_transformer=gnn_papers.transformer(w),
        train=gnn_papers.split_query(w, "train", target),
        validation=gnn_papers.split_query(w, "val", target),
        task_type=task_type,
        allow_fallback=backend == "nearest-neighbour",
        **kwargs,
    )


def _stored_predictions(w, gnn):
    rows = w.model.con.execute(
        'SELECT id, probs, predicted_labels, predicted_value FROM "sovra_pred_' + gnn.gnn_name + '"'
    ).fetchall()
    return {int(r[0]): r[1:] for r in rows}


# -- construction ------------------------------------------------------------------------


def test_construction_stores_settings_and_empty_graph_data(papers):
    gnn = GNN(None, "schema", graph=papers.graph, eval_metric="  Accuracy ", n_epochs=3, lr=0.5, hidden_channels=4,
              colour="red")
    assert gnn.model is papers.model and gnn.graph is papers.graph
    assert gnn.eval_metric == "accuracy" and gnn.eval_score is None
    assert gnn.hyperparams == {"n_epochs": 3, "lr": 0.5, "hidden_channels": 4, "colour": "red"}
    assert (gnn.task_type, gnn.device, gnn.seed, gnn.logic_weight, gnn.allow_fallback) == (
        "binary_classification", "cpu", 42, 0.1, False)
    for field in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict"):
        assert getattr(gnn, field) == {}
    for field in ("torch_model", "numpy_model", "numpy_state", "backend", "pretrained_model", "fallback_model",
                  "pyg_data", "train_cname"):
        assert getattr(gnn, field) is None
    assert not hasattr(gnn, "compiled_losses") and not hasattr(gnn, "onnx_model_path")
    assert not hasattr(gnn, "exp_database") and not hasattr(gnn, "exp_schema")


def test_a_graph_given_first_by_position_is_not_the_graph(papers):
    with pytest.raises(AttributeError):
        GNN(papers.graph)


def test_names_come_from_a_model_counter_and_skip_existing_tables(papers):
    # Tables of an estimator from an earlier session of the same database.
    papers.model.con.execute('CREATE TABLE "sovra_pred_gnn_1" (id VARCHAR)')
    papers.model.con.execute('CREATE TABLE "sovra_explain_nodes_gnn_3" (id VARCHAR)')
    names = [GNN(graph=papers.graph).gnn_name for _ in range(3)]
    assert names == ["gnn_2", "gnn_4", "gnn_5"]


def test_target_property_name(papers):
    p = papers.paper.ref("p")
    m = papers.model
    assert get_target_property_name(m.select(p.id, p.label)) == "label"
    assert get_target_property_name(m.select(p.id, p.label.alias("y"))) == "label"
    assert get_target_property_name(m.select(p.id)) is None
    assert get_target_property_name(m.select(p.id, 1.0)) is None
    assert get_target_property_name(papers.paper.label) is None
    assert get_target_property_name(None) is None


# -- refusals ---------------------------------------------------------------------------


def _composite(w):
    shop = w.model.Concept("Shop", identify_by={"region": String, "no": Integer})
    w.model.con.execute("INSERT INTO shop VALUES ('n', 1)")
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    gnn = GNN(graph=w.graph, property_transformer=PropertyTransformer(integer=[shop.no]),
              train=gnn_papers.split_query(w, "train"))
    gnn.fit()


FALLBACK_REFUSAL = (
    "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind fallback "
    "was not requested.\n"
    "\n"
    "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message passing, "
    "so it ignores the edges entirely -- its predictions are not approximations of a GNN's, they come from a "
    "different model. It returns results rather than failing, which is why this now refuses by default: a run "
    "that silently substitutes it exits 0 and prints an authoritative-looking table.\n"
    "\n"
    "  pip install 'tolq-sovra[gnn]'      -- installs torch/torch_geometric, and is\n"
    "                                      the fix on any normal machine.\n"
    "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately.\n"
    "\n"
    "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no emscripten wheel, so "
    "allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN numbers."
)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (_composite, ValueError,
         "Shop has a composite primary key (['region', 'no']) -- the GNN/predictive reasoner only supports a "
         "single-column primary key"),
        (lambda w: GNN(graph=w.graph).predictions(), ValueError, "GNN.predictions() needs a domain"),
        (lambda w: GNN(graph=w.graph).predictions(w.paper), ValueError, "call fit() before predictions()"),
        (lambda w: GNN(graph=w.graph, device="cuda"), ValueError,
         "GNN(device='cuda') was requested but 'cuda' is not available in this PyTorch install. Available: cpu. "
         "Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."),
        (lambda w: GNN(graph=w.graph, device="warp-drive"), ValueError,
         "GNN(device='warp-drive') is not a device string PyTorch understands"),
        (lambda w: GNN(graph=w.graph, eval_metric="rmse"), ValueError,
         "eval_metric='rmse' is a regression metric, but task_type='binary_classification' is a classification "
         "task."),
        (lambda w: GNN(graph=w.graph, eval_metric="nope"), ValueError,
         "eval_metric='nope' is not a supported metric."),
        (lambda w: GNN(graph=w.graph)._fit_fallback(None, None, "Paper"), RuntimeError, FALLBACK_REFUSAL),
    ],
    ids=["composite key", "no domain", "not fitted", "device", "device text", "metric kind", "metric name",
         "fallback not requested"],
)
def test_refusals(papers, call, error, message):
    with pytest.raises(error) as caught:
        call(papers)
    if message == FALLBACK_REFUSAL:
        assert str(caught.value) == message
    else:
        assert message in str(caught.value)


@pytest.mark.parametrize("kwargs, message", [
    ({"task_type": "foo"}, "GNN(task_type='foo'): the task type must be one of 'binary_classification', "
                           "'multiclass_classification', 'regression'."),
    ({"task_type": "classification"}, "GNN(task_type='classification'): the task type must be one of"),
    ({"n_epochs": -1}, "GNN(n_epochs=-1): n_epochs must be a whole number of at least 1; write e.g. n_epochs=10."),
    ({"n_epochs": 0}, "GNN(n_epochs=0): n_epochs must be a whole number of at least 1"),
    ({"n_epochs": float("nan")}, "GNN(n_epochs=nan): n_epochs must be a whole number of at least 1"),
    ({"n_epochs": 2.5}, "GNN(n_epochs=2.5): n_epochs must be a whole number of at least 1"),
    ({"hidden_channels": 0}, "GNN(hidden_channels=0): hidden_channels must be a whole number of at least 1; "
                             "write e.g. hidden_channels=32."),
    ({"hidden_channels": -4}, "GNN(hidden_channels=-4): hidden_channels must be a whole number of at least 1"),
    ({"lr": float("inf")}, "GNN(lr=inf): the learning rate must be a finite number above 0; write e.g. lr=0.01."),
    ({"lr": 0}, "GNN(lr=0): the learning rate must be a finite number above 0"),
])
def test_settings_that_cannot_train_are_refused_at_construction(papers, kwargs, message):
    tables = papers.model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()
    with pytest.raises(ValueError) as caught:
        GNN(graph=papers.graph, train=gnn_papers.split_query(papers, "train"), **kwargs)
    assert str(caught.value).startswith(message)
    assert papers.model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone() == tables


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_a_regression_target_that_is_not_finite_is_refused_at_fit(papers, bad):
    first = sorted(gnn_papers.TRAIN_IDS)[0]
    papers.model.con.execute(
        'UPDATE "' + papers.paper.table_name + '" SET impact = ? WHERE id = ?', [bad, first])
    gnn = _gnn(papers, task_type="regression", target="impact", n_epochs=2)
    with pytest.raises(ValueError, match=r"^GNN.fit\(\): the regression target 'impact' is missing, NaN or infinite "
                                         r"in 1 row\(s\)"):
        gnn.fit()
    assert gnn.torch_model is None and gnn.numpy_model is None


def test_the_fallback_refuses_labels_that_are_not_class_indices(papers, monkeypatch, capsys):
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    papers.model.con.execute("UPDATE paper SET label = -1 WHERE id = 2")
    gnn = _gnn(papers, "nearest-neighbour")
    with pytest.raises(ValueError, match="class label -1 of concept 'Paper' is not a non-negative whole number"):
        gnn.fit()
    assert gnn.fallback_model is None


def test_only_devices_this_install_has_are_accepted(papers, monkeypatch):
    import torch

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert GNN(graph=papers.graph, device="cuda").device == "cuda"
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    assert GNN(graph=papers.graph, device="warp-drive").device == "warp-drive"


# -- fit ------------------------------------------------------------------------------------


NUMPY_NOTICE = (
    "Sovra GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture "
    "(2-layer hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same "
    "training objective; no GPU, and explain() is supported but slower."
)
FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor "
    "model over raw node features. This does NOT perform any graph message passing and is not equivalent to "
    "the requested GNN; predictions may differ materially from a real GNN trained on the same data."
)


def test_fit_on_each_back_end_scores_what_it_predicts(papers, backend, logged):
    gnn = _gnn(papers, backend, eval_metric="accuracy")
    assert gnn.fit() is None
    out = logged().splitlines()
    assert gnn.backend == backend and gnn.train_cname == "Paper"
    assert gnn.compiled_losses == [] and gnn.onnx_model_path is None
    assert (gnn.torch_model is not None) == (backend == "torch")
    assert (gnn.numpy_model is not None) == (backend == "numpy")
    assert (gnn.fallback_model is not None) == (backend == "nearest-neighbour")
    if backend == "numpy":
        assert NUMPY_NOTICE in out
    if backend == "nearest-neighbour":
        assert out[0] == FALLBACK_WARNING
    # The printed score is the accuracy of the stored predictions against the loaded labels.
    gnn.predictions(papers.paper)
    stored = _stored_predictions(papers, gnn)
    val_ids = [i for i in gnn_papers.LABEL if i not in gnn_papers.TRAIN_IDS]
    accuracy = np.mean([stored[i][1] == gnn_papers.LABEL[i] for i in val_ids])
    assert gnn.eval_score == pytest.approx(accuracy)
    assert "Sovra validation accuracy: " + format(accuracy, ".6f") in out
    # Field and citations both tell the classes apart: every back end learns them.
    assert accuracy == 1.0
    assert all(stored[i][1] == gnn_papers.LABEL[i] for i in gnn_papers.TRAIN_IDS)


def test_regression_is_scored_on_raw_values(papers, backend, logged):
    gnn = _gnn(papers, backend, task_type="regression", target="impact", eval_metric="mae")
    gnn.fit()
    gnn.predictions(papers.paper)
    stored = _stored_predictions(papers, gnn)
    val_ids = [i for i in gnn_papers.IMPACT if i not in gnn_papers.TRAIN_IDS]
    mae = np.mean([abs(stored[i][2] - gnn_papers.IMPACT[i]) for i in val_ids])
    out = logged()
    if backend == "torch":
        # Stored by the in-database route, from an INT8 copy of the network the host scored.
        assert gnn.onnx_model_path is not None
        assert gnn.eval_score == pytest.approx(mae, abs=0.05)
    else:
        assert gnn.eval_score == pytest.approx(mae)
        assert "Sovra validation mae: " + format(mae, ".6f") in out
    assert "Sovra validation mae: " + format(gnn.eval_score, ".6f") in out
    # Negative targets come back negative: nothing is clipped at zero.
    assert any(stored[i][2] < 0 for i in val_ids)


def test_scoring_failures_are_printed_never_raised(papers, backend, logged):
    gnn = GNN(graph=papers.graph, property_transformer=gnn_papers.transformer(papers),
              train=gnn_papers.split_query(papers, "train"), eval_metric="accuracy",
              allow_fallback=backend == "nearest-neighbour", n_epochs=2)
    gnn.fit()
    out = logged()
    assert "Sovra eval_metric: could not compute accuracy (IndexError: " in out
    assert gnn.eval_score is None and gnn.backend == backend


def test_the_requirement_bypass_is_restored_after_fit(papers):
    model = papers.model
    gnn = _gnn(papers, n_epochs=2)
    with pytest.raises(ValueError, match="composite primary key"):
        _composite(papers)
    assert model._bypass_requirements is False
    model._bypass_requirements = True
    gnn.fit()
    assert model._bypass_requirements is True
    model._bypass_requirements = False
    gnn.fit()
    assert model._bypass_requirements is False


def test_constraints_that_compile_to_nothing_warn(papers, backend):
    p = papers.paper.ref("p")
    gnn = GNN(graph=papers.graph, property_transformer=gnn_papers.transformer(papers),
              train=papers.paper.label, logic_constraints=[p.label >= 0], n_epochs=2,
              allow_fallback=backend == "nearest-neighbour")
    with pytest.warns(RuntimeWarning) as caught:
        gnn.fit()
    messages = [str(w.message) for w in caught if str(w.message).startswith("sovra: 1 logic")]
    assert messages == [
        "sovra: 1 logic constraint(s) compiled to no loss term and are NOT being enforced -- this model trains "
        "unconstrained."
    ]
    assert caught[0].filename == __file__
    assert gnn.compiled_losses == [] and gnn.backend == backend


def test_constraints_on_the_target_compile_on_the_array_back_end(papers, monkeypatch, logged):
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    p = papers.paper.ref("p")
    gnn = _gnn(papers, "numpy", logic_constraints=[p.label <= 1, p.label >= 0], n_epochs=5)
    gnn.fit()
    assert len(gnn.compiled_losses) == 2
    assert NUMPY_NOTICE + " 2 logic constraint(s) enforced." in logged().splitlines()


def test_a_second_fit_retrains_on_fresh_graph_data(papers):
    gnn = _gnn(papers, n_epochs=20)
    gnn.fit()
    first_edges = {k: sorted(v) for k, v in gnn.edge_index_dict.items()}
    gnn.fit()
    assert {k: sorted(v) for k, v in gnn.edge_index_dict.items()} == first_edges


# -- pretraining and embeddings ----------------------------------------------------------


def test_fit_after_pretrain_and_embeddings_from_the_encoder(papers):
    gnn = _gnn(papers, n_epochs=20)
    gnn.pretrain(epochs=5)
    encoder = gnn.pretrained_model
    assert encoder is not None
    edges = {k: sorted(v) for k, v in gnn.edge_index_dict.items()}
    gnn.fit()
    assert gnn.pretrained_model is encoder and gnn.backend == "torch"
    assert {k: sorted(v) for k, v in gnn.edge_index_dict.items()} == edges
    embeddings = gnn.get_embeddings("Paper")
    # Every key twice (as read and as text), each a 16-wide encoder vector.
    assert set(embeddings) == {i for i in gnn_papers.LABEL} | {str(i) for i in gnn_papers.LABEL}
    assert all(len(v) == 16 for v in embeddings.values())
    with pytest.raises(ValueError, match=re.escape("Concept 'Nope' not found in GNN graph.")):
        gnn.get_embeddings("Nope")


def test_pretrain_without_the_tensor_back_end_only_prepares(papers, monkeypatch, logged):
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    gnn = _gnn(papers, "numpy")
    gnn.pretrain()
    assert logged().strip().endswith(
        "WARNING: torch/torch_geometric not available -- skipping pretraining.")
    assert gnn.pretrained_model is None and gnn.node_to_idx["Paper"][1] == 0


def test_save_embeddings_reads_back_with_sql(papers):
    gnn = _gnn(papers, n_epochs=20)
    gnn.fit()
    gnn.save_embeddings("Paper", "emb")
    embeddings = gnn.get_embeddings("Paper")
    rows = papers.model.con.execute("SELECT id, emb FROM paper").fetchall()
    assert len(rows) == 12
    for key, vector in rows:
        np.testing.assert_allclose(vector, embeddings[key], rtol=1e-12)
    # A column named "id" on a concept keyed otherwise keeps the frame's keys apart from the vectors.
    gnn.save_embeddings("Venue", "id")
    venue_vectors = gnn.get_embeddings("Venue")
    rows = papers.model.con.execute("SELECT vid, id FROM venue ORDER BY vid").fetchall()
    for key, vector in rows:
        np.testing.assert_allclose(vector, venue_vectors[key], rtol=1e-12)
    with pytest.raises(ValueError, match=re.escape("Concept 'Nope' not found in model.")):
        gnn.save_embeddings("Nope", "emb")


def test_save_embeddings_without_vectors_writes_nothing(papers):
    gnn = _gnn(papers, n_epochs=2)
    gnn.fit()
    del gnn.node_to_idx["Venue"]
    gnn.save_embeddings("Venue", "emb")
    columns = [row[1] for row in papers.model.con.execute("PRAGMA table_info(venue)").fetchall()]
    assert "emb" not in columns


def test_embeddings_need_the_tensor_back_end(papers, monkeypatch):
    gnn = _gnn(papers, n_epochs=2)
    with pytest.raises(RuntimeError, match="GNN has not been trained or pretrained yet"):
        gnn.get_embeddings("Paper")
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    with pytest.raises(RuntimeError, match=re.escape("PyTorch/PyG is required to extract GNN embeddings.")):
        gnn.save_embeddings("Paper", "emb")


# -- explanations ----------------------------------------------------------------------------


def test_explain_through_the_estimator(papers, backend):
    gnn = _gnn(papers, backend, n_epochs=30)
    gnn.fit()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nodes, edges = gnn.explain(3, top_k=3)
    rows = papers.model.con.execute(
        'SELECT node_id, weight FROM "sovra_explain_nodes_' + gnn.gnn_name + '" WHERE target_id = \'3\''
    ).fetchall()
    weights = dict(rows)
    assert weights["3"] == 1.0
    assert all(0.0 <= w <= 1.0 or math.isclose(w, 1.0) for w in weights.values())


def test_the_prediction_relation_joins_in_a_query_as_a_relationship(papers, backend):
    """where(rel(p, rel.concept)) pairs each paper with its own prediction row, as hand SQL on the tables does."""
    gnn = _gnn(papers, backend, n_epochs=3)
    gnn.fit()
    rel = gnn.predictions(papers.paper)
    p = papers.paper.ref("p")
    got = papers.model.where(rel(p, rel.concept)).select(p.id, rel.concept.probs, rel.concept.predicted_labels).to_df()
    expected = papers.model.con.execute(
        'SELECT p.id, s.probs, s.predicted_labels FROM "' + papers.paper.table_name + '" AS p JOIN "sovra_pred_'
        + gnn.gnn_name + '" AS s ON CAST(p.id AS VARCHAR) = s.id').fetchall()
    assert len(got) == len(expected) == len(gnn_papers.PAPERS)
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(expected)
    # A second estimator's predictions: the relationship leads to the latest, also after the catalog is rebuilt.
    again = _gnn(papers, backend, n_epochs=2, seed=7)
    again.fit()
    rel2 = again.predictions(papers.paper)
    from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    sync_catalog_to_cpp(papers.model, force=True)
    got2 = papers.model.where(rel2(p, rel2.concept)).select(p.id, rel2.concept.probs).to_df()
    expected2 = papers.model.con.execute('SELECT id, probs FROM "sovra_pred_' + again.gnn_name + '"').fetchall()
    assert sorted((str(a), b) for a, b in got2.itertuples(index=False)) == sorted(expected2)


@pytest.mark.parametrize("step", ["fit", "pretrain"])
@pytest.mark.parametrize("load", ["idle", "busy"])
def test_training_threads_fit_the_idle_cores_and_the_program_setting_comes_back(papers, monkeypatch, step, load):
    """On a busy machine a backward pass runs on one thread; idle, on what the program set; after, as set."""
    import os

    import torch

    cores = len(os.sched_getaffinity(0))
    busy = 0.0 if load == "idle" else 4.0 * cores
    monkeypatch.setattr(os, "getloadavg", lambda: (busy, busy, busy))
    threads = []
    backward = torch.Tensor.backward

    def counted(self, *args, **kwargs):
        threads.append(torch.get_num_threads())
        return backward(self, *args, **kwargs)

    monkeypatch.setattr(torch.Tensor, "backward", counted)
    torch.set_num_threads(3)
    gnn = _gnn(papers, n_epochs=3)
    if step == "fit":
        gnn.fit()
    else:
        gnn.pretrain(epochs=3)
    assert threads and set(threads) == {1 if load == "busy" else min(3, cores)}
    assert torch.get_num_threads() == 3


@pytest.mark.parametrize("kind", ["integer", "continuous", "category"])
def test_the_target_as_a_feature_is_refused_at_fit(papers, kind):
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    features = {"continuous": [papers.paper.score], kind: [papers.paper.label]}
    if kind == "continuous":
        features["continuous"] = [papers.paper.score, papers.paper.label]
    gnn = GNN(graph=papers.graph, property_transformer=PropertyTransformer(**features),
              train=gnn_papers.split_query(papers, "train"), validation=gnn_papers.split_query(papers, "val"),
              n_epochs=5)
    with pytest.raises(ValueError, match=r"^GNN\.fit\(\): Paper\.label is the target that `train` selects, and also "
                                         r"a feature \(PropertyTransformer\(" + kind + r"=\[\.\.\., Paper\.label"):
        gnn.fit()
    assert gnn.torch_model is None and gnn.numpy_model is None
    # Another property of the same concept as a feature trains.
    features = {"continuous": [papers.paper.score], "integer": [papers.venue.tier]}
    ok = GNN(graph=papers.graph, property_transformer=PropertyTransformer(**features),
             train=gnn_papers.split_query(papers, "train"), validation=gnn_papers.split_query(papers, "val"), n_epochs=5)
    ok.fit()
    assert ok.backend in ("torch", "numpy")


def test_a_seed_makes_tensor_fits_alike_and_the_stored_predictions_are_what_was_scored(papers):
    import torch

    from kelvo_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local

    runs = []
    torch.manual_seed(0)
    before = torch.rand(3)
    torch.manual_seed(0)
    for _ in range(2):
        gnn = _gnn(papers, eval_metric="accuracy", n_epochs=40, seed=42)
        gnn.fit()
        gnn.predictions(papers.paper)
        runs.append((gnn, _stored_predictions(papers, gnn)))
    assert torch.equal(torch.rand(3), before)   # the caller's random state is not consumed
    (first, a), (second, b) = runs
    assert a.keys() == b.keys() and all(a[k] == pytest.approx(b[k], abs=1e-12) for k in a)
    # What is stored is the fitted network's own answer (its host evaluation), not a quantised copy's.
    ids = sorted(a)
    probs, labels, _ = evaluate_gnn_local(second.torch_model, second.pyg_data, ids, second.node_to_idx, "Paper",
                                          second.task_type)
    assert [b[i][0] for i in ids] == pytest.approx(probs, abs=1e-5)
    assert [b[i][1] for i in ids] == labels
    val_ids = [i for i in gnn_papers.LABEL if i not in gnn_papers.TRAIN_IDS]
    assert second.eval_score == pytest.approx(np.mean([b[i][1] == gnn_papers.LABEL[i] for i in val_ids]))


# Validation titles that share no word with a training title: only their meaning tells the classes apart.
MEANT_TITLES = {9: "convolutional image classifiers", 10: "training transformers on text",
                11: "write-ahead logging on disk", 12: "SQL optimizer cost estimates"}


def test_titles_encoded_by_the_hub_model_classify_by_meaning(papers, monkeypatch, logged):
    """Titles written through the model's connection after loading, encoded by the default sentence
    encoder from the model hub; the nearest-neighbour back end reads nothing but these features, so every
    validation paper is classed by what its title means."""
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    for key, title in MEANT_TITLES.items():
        papers.model.con.execute('UPDATE "Paper" SET title = ? WHERE id = ?', [title, key])
    monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    gnn = GNN(graph=papers.graph,
              property_transformer=PropertyTransformer(text=[papers.paper.title], text_encoding="sentence_transformer"),
              train=gnn_papers.split_query(papers, "train"), validation=gnn_papers.split_query(papers, "val"),
              task_type="binary_classification", eval_metric="accuracy", allow_fallback=True)
    gnn.fit()
    assert gnn.backend == "nearest-neighbour"
    assert gnn.property_transformer.text_dims == {("Paper", "title"): 384}
    gnn.predictions(papers.paper)
    stored = _stored_predictions(papers, gnn)
    assert {key: stored[key][1] for key in MEANT_TITLES} == {key: gnn_papers.LABEL[key] for key in MEANT_TITLES}
    assert "Sovra validation accuracy: 1.000000" in logged().splitlines()
