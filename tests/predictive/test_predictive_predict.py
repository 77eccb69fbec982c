"""Stored predictions of the network estimator: the prediction table, the
companion concept, the mirrored columns and the returned relation, read back
through SQL and through the model's queries and checked against the loaded
labels and targets."""

import math
import warnings

import pandas as pd
import pytest

import gnn_papers
from gnn_papers import _one_torch_thread, model, papers  # noqa: F401  (shared fixtures)
from kelvo_duckdb.reasoners.predictive import predictive as predictive_module
from kelvo_duckdb.reasoners.predictive.predictive import GNN, GNNPredictionRelation
from kelvo_duckdb.reasoners.predictive.predictive_predict import predictions_fallback


def _fitted(w, backend, monkeypatch, task_type="binary_classification", target="label"):
    if backend != "torch":
        monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    gnn = GNN(
        graph=w.graph, property_transformer=gnn_papers.transformer(w),
        train=gnn_papers.split_query(w, "train", target), task_type=task_type,
        allow_fallback=backend == "nearest-neighbour", n_epochs=200, lr=0.02,
    )
    gnn.fit()
    return gnn


class _Rows:
    """A domain given as rows (anything with ``to_df`` is read as its frame)."""

    def __init__(self, keys):
        self.keys = keys

    def to_df(self):
        return pd.DataFrame({"key": self.keys})


def _table(w, gnn):
    return w.model.con.execute(
        'SELECT id, probs, predicted_labels, predicted_value FROM "sovra_pred_' + gnn.gnn_name + '" ORDER BY rowid'
    ).fetchall()


@pytest.mark.parametrize("backend", ["torch", "numpy", "nearest-neighbour"])
def test_predictions_are_reachable_from_the_model(papers, backend, monkeypatch):
    gnn = _fitted(papers, backend, monkeypatch)
    rel = gnn.predictions(papers.paper)
    assert isinstance(rel, GNNPredictionRelation)
    assert rel.name == "predictions" and rel.is_concept_to_concept and rel.column_name == "id"

    table = _table(papers, gnn)
    assert sorted(int(r[0]) for r in table) == sorted(gnn_papers.LABEL)
    assert {int(r[0]): r[2] for r in table} == gnn_papers.LABEL
    assert all(r[3] == 0.0 and 0.0 <= r[1] <= 1.0 for r in table)

    # The mirrored columns, through a query of the model.
    p = papers.paper.ref("p")
    mirrored = papers.model.select(
        p.id, p.predictions_probs, p.predictions_predicted_labels, p.predictions_predicted_value
    ).to_df()
    assert {int(r[0]): (r[1], r[2], r[3]) for r in mirrored.itertuples(index=False)} == {
        int(r[0]): (r[1], r[2], r[3]) for r in table
    }
    # The companion concept, through the returned relation.
    companion = papers.model.select(rel.probs, rel.predicted_labels, rel.predicted_value).to_df()
    assert sorted(tuple(r) for r in companion.itertuples(index=False)) == sorted(r[1:] for r in table)


def test_a_second_call_replaces_rows_and_declares_nothing_twice(papers, monkeypatch):
    gnn = _fitted(papers, "nearest-neighbour", monkeypatch)
    gnn.predictions(papers.paper)
    declared = dict(papers.paper.properties)
    companions = [name for name in papers.model._concepts if name.startswith("GNNPredictions_")]
    rel = gnn.predictions(gnn_papers.split_query(papers, "val"))
    assert sorted(int(r[0]) for r in _table(papers, gnn)) == [9, 10, 11, 12]
    assert [name for name in papers.model._concepts if name.startswith("GNNPredictions_")] == companions
    mirrors = [name for name in papers.paper.properties if name.startswith("predictions_")]
    assert mirrors == ["predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"]
    assert all(papers.paper.properties[name] is declared[name] for name in mirrors)
    # Rows of the earlier call that this one did not predict keep their mirrored values.
    kept = papers.model.con.execute(
        "SELECT count(*) FROM paper WHERE predictions_predicted_labels IS NOT NULL").fetchone()[0]
    assert kept == 12
    assert sorted(papers.model.select(rel.predicted_labels).to_df().iloc[:, 0].tolist()) == [0, 0, 1, 1]


def test_a_domain_listing_a_key_twice_gives_two_rows(papers, monkeypatch):
    gnn = _fitted(papers, "nearest-neighbour", monkeypatch)
    gnn.predictions(_Rows([3, 3, 6, 99]))
    table = _table(papers, gnn)
    assert [r[0] for r in table] == ["3", "3", "6", "99"]
    assert table[0] == table[1] and table[0][2] == 1 and table[2][2] == 0
    # A key that is no node gets the empty prediction.
    assert table[3][1:] == (0.0, 0, 0.0)


@pytest.mark.parametrize("backend", ["torch", "numpy", "nearest-neighbour"])
def test_regression_predictions_keep_negative_values(papers, backend, monkeypatch):
    gnn = _fitted(papers, backend, monkeypatch, task_type="regression", target="impact")
    gnn.predictions(papers.paper)
    table = {int(r[0]): r[1:] for r in _table(papers, gnn)}
    assert all(probs == 1.0 for probs, _, _ in table.values())
    assert all(label == math.trunc(value) for _, label, value in table.values())
    assert any(value < 0 for _, _, value in table.values())
    if backend == "nearest-neighbour":
        # Each training paper is its own nearest row.
        for key in gnn_papers.TRAIN_IDS:
            assert table[key][2] == gnn_papers.IMPACT[key]
    mirrored = dict(papers.model.con.execute("SELECT id, predictions_predicted_value FROM paper").fetchall())
    assert mirrored == {key: row[2] for key, row in table.items()}


def test_an_empty_domain_writes_an_empty_table(papers, monkeypatch):
    gnn = _fitted(papers, "nearest-neighbour", monkeypatch)
    gnn.predictions(_Rows([]))
    assert _table(papers, gnn) == []


def test_a_source_concept_the_model_lacks_is_refused_before_writing(papers, monkeypatch):
    gnn = _fitted(papers, "nearest-neighbour", monkeypatch)
    papers.model._concepts.pop("Paper")
    with pytest.raises(ValueError, match="concept 'Paper' is not declared in the model"):
        gnn.predictions(_Rows([1]))
    tables = [r[0] for r in papers.model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()]
    assert "sovra_pred_" + gnn.gnn_name not in tables


def test_fallback_predictions_of_a_model_without_a_fallback(papers, monkeypatch):
    gnn = _fitted(papers, "numpy", monkeypatch)
    probs, labels, values = predictions_fallback(gnn, [1, "2", 77], "Paper")
    assert (probs, labels, values) == ([0.0, 0.0, 0.0], [0, 0, 0], [0.0, 0.0, 0.0])
    assert gnn._predictions_fallback([1], "Paper") == ([0.0], [0], [0.0])


def test_the_in_database_route_serves_a_tensor_network(papers, monkeypatch):
    gnn = _fitted(papers, "torch", monkeypatch)
    assert papers.model.con.execute("SELECT sovra_has_onnxruntime()").fetchone()[0] is True
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        gnn.predictions(papers.paper)
    assert gnn.onnx_model_path is not None
    table = {int(r[0]): r[2] for r in _table(papers, gnn)}
    assert table == gnn_papers.LABEL


def test_a_failed_in_database_route_warns_and_the_host_serves(papers, monkeypatch):
    gnn = _fitted(papers, "torch", monkeypatch)
    # The exported network reads papers only: venues are predicted on the host.
    with pytest.warns(UserWarning, match="^sovra: in-database GNN inference failed") as caught:
        gnn.predictions(papers.venue)
    assert caught[0].filename == __file__
    table = _table(papers, gnn)
    assert sorted(r[0] for r in table) == ["1", "2"]
    from kelvo_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local

    keys = [int(r[0]) for r in table]
    probs, labels, values = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, keys, gnn.node_to_idx, "Venue",
                                               gnn.task_type)
    assert [r[1:] for r in table] == list(zip(probs, labels, values))


def test_the_relation_answers_like_the_companion_reference(papers, monkeypatch):
    from kelvo_duckdb.expression import PropertyReference
    from kelvo_duckdb.reasoners.predictive.predictive import _register_concept_predictions_properties

    gnn = _fitted(papers, "nearest-neighbour", monkeypatch)
    rel = gnn.predictions(papers.paper)
    assert rel.model is papers.model
    assert isinstance(rel.probs, PropertyReference) and rel.probs.concept_ref is rel.concept
    assert rel.concept.alias == "gnn_preds_" + gnn.gnn_name
    with pytest.raises(AttributeError):
        rel._nothing_here
    with pytest.raises(AttributeError):
        rel.no_such_prediction
    before = dict(papers.paper.properties)
    _register_concept_predictions_properties(papers.model, papers.paper)
    assert papers.paper.properties == before
