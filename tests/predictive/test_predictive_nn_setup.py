"""The tensor back end's set-up: the module without the tensor libraries (run in
a subprocess whose import system refuses them), device selection with CUDA and
MPS availability mocked, and the label writer shared with the array back end."""

import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
import torch

from kelvo_duckdb.reasoners.predictive import predictive_nn as nn_mod
from kelvo_duckdb.reasoners.predictive.predictive_nn import (
    assign_node_labels,
    resolve_torch_device,
    warn_split_overlap,
)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ---------------------------------------------------------------------------
# Loading without the libraries
# ---------------------------------------------------------------------------

_BLOCKED_PROBE = textwrap.dedent(
    """
    import importlib.abc, json, sys

    BLOCKED = {blocked!r}

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if any(name == b or name.startswith(b + ".") for b in BLOCKED):
                raise ImportError("blocked for the test: " + name)
            return None

    sys.meta_path.insert(0, Block())
    {patch}
    import numpy as np
    from kelvo_duckdb.reasoners.predictive import predictive_nn as m

    out = {{"flag": m.HAS_TORCH_PYG}}
    out["missing"] = [n for n in ("AdaptiveConv", "LocalHeteroSAGE",
                                  "classify_relationship_homophily", "get_hetero_conv_module")
                      if not hasattr(m, n)]
    out["device"] = m.resolve_torch_device("no such device at all")
    out["train"] = list(m.train_gnn_local({{}}, {{}}, None, None, "A", "regression", {{}}, {{}}))
    out["evaluate"] = list(m.evaluate_gnn_local(object(), object(), [1, 2], {{}}, "A", "regression"))
    out["explain"] = list(m.explain_gnn_local(object(), object(), 1, {{}}, {{}}, "A", "regression", 3))
    mask = np.zeros(3, dtype=bool); y = np.zeros(3, dtype=np.int64)
    m.assign_node_labels({{"A": {{"a": 0, "c": 2}}}}, "A", ["a", "b", "c"], [1, 1, 2], mask, y, False)
    out["labels"] = [mask.tolist(), y.tolist()]
    print(json.dumps(out))
    """
)

# A torch_geometric.explain without GNNExplainer: the module is there, the name is not.
_NO_GNNEXPLAINER = textwrap.dedent(
    """
    import torch_geometric.explain as tge
    del tge.GNNExplainer
    """
)


@pytest.mark.parametrize(
    "blocked, patch",
    [
        (["torch", "torch_geometric"], ""),
        (["torch_geometric"], ""),
        ([], _NO_GNNEXPLAINER),
    ],
    ids=["no-torch", "torch-without-pyg", "pyg-without-gnnexplainer"],
)
def test_module_loads_without_the_tensor_libraries(blocked, patch):
    code = _BLOCKED_PROBE.format(blocked=blocked, patch=patch.strip())
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["flag"] is False
    assert out["missing"] == [
        "AdaptiveConv", "LocalHeteroSAGE", "classify_relationship_homophily", "get_hetero_conv_module"
    ]
    assert out["device"] is None
    assert out["train"] == [None, None]
    assert out["evaluate"] == [[], [], []]
    assert out["explain"] == [[], []]
    assert out["labels"] == [[True, False, True], [1, 0, 2]]


def test_a_library_failing_other_than_by_import_error_stops_the_module_loading():
    code = textwrap.dedent(
        """
        import importlib.abc, sys
        class Boom(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "torch_geometric":
                    raise OSError("broken shared library")
                return None
        sys.meta_path.insert(0, Boom())
        from kelvo_duckdb.reasoners.predictive import predictive_nn
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode != 0
    assert "OSError: broken shared library" in proc.stderr


# ---------------------------------------------------------------------------
# Device selection
# ---------------------------------------------------------------------------


class _Mps:
    def __init__(self, available):
        self._available = available

    def is_available(self):
        return self._available


@pytest.fixture
def machine(monkeypatch):
    """Set what the machine reports: machine(cuda=..., mps=True/False/None/'absent')."""

    def configure(cuda=False, mps=False):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
        if mps == "absent":
            monkeypatch.delattr(torch.backends, "mps")
        elif mps is None:
            monkeypatch.setattr(torch.backends, "mps", None)
        else:
            monkeypatch.setattr(torch.backends, "mps", _Mps(mps))

    return configure


def _unavailable(arg, typ, listed):
    return (
        "GNN(device=" + repr(arg) + ") was requested but '" + typ + "' is not available in this "
        "PyTorch install. Available: " + listed + ". Training will NOT silently fall back to CPU "
        "-- pass device='cpu' if that is what you want."
    )


@pytest.mark.parametrize(
    "cuda, mps, request_, expected",
    [
        (False, False, None, torch.device("cpu")),
        (False, False, "cpu", torch.device("cpu")),
        (True, False, "cuda", torch.device("cuda")),
        (True, False, "cuda:7", torch.device("cuda", 7)),
        (False, True, "mps", torch.device("mps")),
        (True, True, "mps", torch.device("mps")),
    ],
)
def test_available_device_types_are_returned(machine, cuda, mps, request_, expected):
    machine(cuda=cuda, mps=mps)
    assert resolve_torch_device(request_) == expected


def test_a_device_object_is_returned_as_that_object(machine):
    machine(cuda=False, mps=False)
    dev = torch.device("cpu")
    assert resolve_torch_device(dev) is dev


@pytest.mark.parametrize(
    "cuda, mps, request_, listed",
    [
        (False, False, "cuda", "cpu"),
        (False, False, "cuda:0", "cpu"),
        (False, "absent", "mps", "cpu"),
        (False, None, "mps", "cpu"),
        (True, False, "mps", "cpu, cuda"),
        (True, True, "meta", "cpu, cuda, mps"),
    ],
)
def test_unavailable_device_is_refused_never_replaced_by_cpu(machine, cuda, mps, request_, listed):
    machine(cuda=cuda, mps=mps)
    with pytest.raises(ValueError) as info:
        resolve_torch_device(request_)
    assert str(info.value) == _unavailable(request_, torch.device(request_).type, listed)


def test_unavailable_device_object_names_the_object(machine):
    machine(cuda=False, mps=False)
    dev = torch.device("cuda")
    with pytest.raises(ValueError) as info:
        resolve_torch_device(dev)
    assert str(info.value) == _unavailable(dev, "cuda", "cpu")
    assert "GNN(device=device(type='cuda'))" in str(info.value)


@pytest.mark.parametrize("request_", ["gpu", "cuda:x", 3.5, ["cpu"]])
def test_unparseable_device_carries_the_library_text_without_chaining(request_):
    try:
        torch.device(request_)
    except (RuntimeError, TypeError, ValueError) as exc:
        library_text = str(exc)
    with pytest.raises(ValueError) as info:
        resolve_torch_device(request_)
    assert str(info.value) == (
        "GNN(device=" + repr(request_) + ") is not a device string PyTorch understands "
        '(expected e.g. "cpu", "cuda", "cuda:0", "mps"): ' + library_text
    )
    assert info.value.__cause__ is None and info.value.__suppress_context__


# ---------------------------------------------------------------------------
# Labels
# ---------------------------------------------------------------------------

# Ids 1 and "1" are distinct keys; concept B shares the id 1 and must never be written.
NODES = {"A": {1: 0, "1": 0, 2: 1, 3: 2, 4: 3}, "B": {1: 0, 9: 1}}


def _write(ids, labels, is_regression, cname="A", kind="numpy"):
    if kind == "numpy":
        mask = np.zeros(4, dtype=bool)
        y = np.zeros(4, dtype=np.float32 if is_regression else np.int64)
    else:
        mask = torch.zeros(4, dtype=torch.bool)
        y = torch.zeros(4, dtype=torch.float32 if is_regression else torch.long)
    assign_node_labels(NODES, cname, ids, labels, mask, y, is_regression)
    return np.asarray(mask).tolist(), np.asarray(y).tolist()


@pytest.mark.parametrize("kind", ["numpy", "torch"])
@pytest.mark.parametrize(
    "ids, labels, is_regression, expected",
    [
        # ids of other concepts (9), absent ids and missing labels are skipped
        ([1, 9, 3, 4, 2], [1, 1, None, float("nan"), 2], False,
         ([True, True, False, False], [1, 2, 0, 0])),
        # whole numbers of every spelling are class indices
        ([1, 2, 3, 4], [True, 2.0, np.int64(3), "4"], False,
         ([True, True, True, True], [1, 2, 3, 4])),
        # regression keeps fractions and negatives; a text spelling a number is read
        ([1, 2, 3], [-1.5, "2.25", pd.NA], True,
         ([True, True, False, False], [-1.5, 2.25, 0.0, 0.0])),
        # a later pair for the same node wins; the shorter sequence ends the walk
        ([1, "1", 2, 3], [1, 0, 1], False,
         ([True, True, False, False], [0, 1, 0, 0])),
        ([2], [pd.NaT], False, ([False, False, False, False], [0, 0, 0, 0])),
    ],
)
def test_labels_are_written_at_the_target_concepts_nodes(kind, ids, labels, is_regression, expected):
    assert _write(ids, labels, is_regression, kind=kind) == expected


@pytest.mark.parametrize("cname, node_map", [("", NODES), ("C", NODES), ("A", None), ("A", {})])
def test_labels_without_a_node_map_for_the_concept_write_nothing(cname, node_map):
    mask = np.zeros(4, dtype=bool)
    y = np.zeros(4, dtype=np.int64)
    assign_node_labels(node_map, cname, [1, 2], [1, 1], mask, y, False)
    assert not mask.any() and not y.any()


@pytest.mark.parametrize("bad", [-1, 1.5, "one", "1.5", float("inf"), -2.0, b"1", [1]])
def test_class_labels_must_be_non_negative_whole_numbers(bad):
    mask = np.zeros(4, dtype=bool)
    y = np.zeros(4, dtype=np.int64)
    with pytest.raises(ValueError) as info:
        assign_node_labels(NODES, "A", [2, 3], [1, bad], mask, y, False)
    assert "'A'" in str(info.value) and repr(bad) in str(info.value)
    assert "non-negative whole number" in str(info.value)
    # the label before the bad one stays written
    assert mask.tolist() == [False, True, False, False] and y.tolist() == [0, 1, 0, 0]


def test_regression_label_that_is_no_number_raises_the_conversion_error():
    with pytest.raises(ValueError):
        _write([1], ["abc"], True)


def test_split_overlap_warns_with_count_and_the_five_smallest_ids_by_text():
    def train():  # the warning points at the caller of the training function
        warn_split_overlap([1, "2", 3, 4, 5, 6, 7, 8], ["1", 2, 3, 4, 5, 6, 7, 99], "Paper")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        train()
    assert len(caught) == 1
    w = caught[0]
    assert w.category is RuntimeWarning and w.filename == __file__
    assert str(w.message) == (
        "sovra GNN: 7 id(s) appear in BOTH the training and validation splits for concept 'Paper' "
        "(e.g. ['1', '2', '3', '4', '5']). The validation score is computed on rows the model "
        "trained on. Make the splits disjoint."
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warn_split_overlap([1, 2], [3], "Paper")
