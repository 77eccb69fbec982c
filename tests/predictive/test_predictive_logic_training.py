"""A requirement on the predicted property changes what each back end learns:
the same estimator trained with and without it, on the small citation model,
and the violation measured on the stored predictions."""

import warnings

import numpy as np
import pytest
import torch

import gnn_papers
from kelvo_duckdb.reasoners.predictive import predictive as predictive_module
from kelvo_duckdb.reasoners.predictive.predictive import GNN

BOUND = 0.2  # the requirement: the predicted probability of class 1 stays at or below it


@pytest.fixture
def one_thread():
    """Tiny graphs train far faster on one thread than on a loaded machine's many."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def _violations(backend, with_requirement, monkeypatch):
    from kelvo_duckdb.model import Model

    if backend == "numpy":
        monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    w = gnn_papers.build(m)
    p = w.paper.ref("p")
    if with_requirement:
        m.require(p.label <= BOUND, "label_stays_low")
    torch.manual_seed(0)
    gnn = GNN(
        graph=w.graph,
        property_transformer=gnn_papers.transformer(w),
        train=gnn_papers.split_query(w, "train"),
        validation=gnn_papers.split_query(w, "val"),
        n_epochs=60,
        lr=0.02,
        logic_weight=1.0,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
        gnn.predictions(w.paper)
    assert len(gnn.compiled_losses) == (1 if with_requirement else 0)
    probs = np.array(
        [r[0] for r in m.con.execute('SELECT probs FROM "sovra_pred_' + gnn.gnn_name + '"').fetchall()],
        dtype=float,
    )
    m.con.close()
    assert len(probs) == len(gnn_papers.PAPERS)
    # degree of violation under the same soft reading, and the share of papers over the bound
    return float(np.mean(np.maximum(0.0, probs - BOUND))), float(np.mean(probs > BOUND))


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_requirement_lowers_the_violation_on_each_back_end(sovra_extension_path, one_thread, monkeypatch, backend):
    soft_free, share_free = _violations(backend, False, monkeypatch)
    soft_bound, share_bound = _violations(backend, True, monkeypatch)
    assert soft_bound < soft_free - 0.05
    assert share_bound <= share_free
