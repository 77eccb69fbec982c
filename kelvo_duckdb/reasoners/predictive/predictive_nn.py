"""Tensor back end of the graph neural network (PyTorch and PyTorch Geometric).

The two libraries are optional. The module loads without them and says which
case holds through ``HAS_TORCH_PYG``; the functions other modules import
(``resolve_torch_device``, ``assign_node_labels``, ``train_gnn_local``,
``evaluate_gnn_local``, ``explain_gnn_local``) exist either way and give
empty results without the libraries, while the network classes and the
homophily measure exist only with them.

Everything here works on plain graph data as the estimator prepares it:
``features_dict`` (concept -> feature matrix), ``edge_index_dict``
((source concept, relation, destination concept) -> list of index pairs) and
``node_to_idx`` (concept -> node id -> row index).
"""

import math
import numbers
import warnings

import numpy as np
import pandas as pd

try:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import SAGEConv, to_hetero, MessagePassing, HeteroConv
    from torch_geometric.explain import Explainer, GNNExplainer

    HAS_TORCH_PYG = True
except ImportError:
    HAS_TORCH_PYG = False

# Homophily at or below this value makes a relation's convolutions high-pass.
HIGH_PASS_THRESHOLD = 0.3


def resolve_torch_device(device):
    """The ``torch.device`` a device request stands for; None without the libraries.

    None means the CPU. A device type this machine lacks is refused with a
    ValueError that lists the types it has: an accelerator that was asked
    for is never replaced by the CPU.
    """
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                "GNN(device=" + repr(device) + ") is not a device string PyTorch understands "
                '(expected e.g. "cpu", "cuda", "cuda:0", "mps"): ' + str(exc)
            ) from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type in available:
        return requested
    raise ValueError(
        "GNN(device=" + repr(device) + ") was requested but " + repr(requested.type)
        + " is not available in this PyTorch install. Available: " + ", ".join(available)
        + ". Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


# ---------------------------------------------------------------------------
# Labels (shared with the array back end; needs neither library)
# ---------------------------------------------------------------------------


def _is_missing(value):
    try:
        result = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(result) if np.ndim(result) == 0 else False


def _class_index(label, src_cname):
    """``label`` as a class index, refusing anything but a non-negative whole number."""
    index = None
    if isinstance(label, (bool, np.bool_)):
        index = int(label)
    elif isinstance(label, numbers.Integral):
        index = int(label)
    elif isinstance(label, str):
        try:
            index = int(label.strip())
        except ValueError:
            index = None
    elif not isinstance(label, (bytes, bytearray)):
        try:
            number = float(label)
        except (TypeError, ValueError):
            number = None
        if number is not None and math.isfinite(number) and number.is_integer():
            index = int(number)
    if index is None or index < 0:
        raise ValueError(
            "assign_node_labels: the class label " + repr(label) + " of concept '" + str(src_cname)
            + "' is not a non-negative whole number. Class labels are class indices 0, 1, 2, ...: "
            "map each class to its index before training, or use task_type='regression' for a "
            "numeric target."
        )
    return index


def assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression):
    """Write (id, label) pairs into ``y`` and ``mask`` at the nodes of ``src_cname``.

    ``ids`` and ``labels`` are walked together (the shorter ends the walk).
    Ids are looked up only under ``src_cname``: ids of other concepts may be
    equal, and are skipped, as are ids without a node and missing labels.
    Regression labels become floats; class labels must be non-negative whole
    numbers (a truth value counts as 0 or 1, a text must spell one) and are
    refused with a ValueError otherwise. A later pair for the same node wins.
    """
    index = {}
    if src_cname:
        index = (node_to_idx or {}).get(src_cname) or {}
    for node_id, label in zip(ids, labels):
        try:
            idx = index.get(node_id)
        except TypeError:  # an unhashable id is no node id
            continue
        if idx is None:
            continue
        if _is_missing(label):
            continue
        value = float(label) if is_regression else _class_index(label, src_cname)
        mask[idx] = True
        y[idx] = value


def warn_split_overlap(train_ids, val_ids, src_cname, stacklevel=3):
    """Warn when ids occur in both the training and the validation split.

    Ids are compared by their text. The warning is attributed ``stacklevel``
    frames up (3: the caller of the training function that calls this).
    """
    shared = {str(i) for i in train_ids} & {str(i) for i in val_ids}
    if not shared:
        return
    sample = sorted(shared)[:5]
    warnings.warn(
        "sovra GNN: " + str(len(shared)) + " id(s) appear in BOTH the training and validation "
        "splits for concept '" + str(src_cname) + "' (e.g. " + repr(sample) + "). The validation "
        "score is computed on rows the model trained on. Make the splits disjoint.",
        RuntimeWarning,
        stacklevel=stacklevel,
    )


def train_gnn_local(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                    node_to_idx, hyperparams, id_to_concept=None, pretrained_model=None,
                    logic_losses=None, logic_weight=0.1, device="cpu"):
    """Train the heterogeneous network; (None, None) without the libraries."""
    if not HAS_TORCH_PYG:
        return None, None
    raise NotImplementedError("train_gnn_local: the tensor training loop is not built yet")


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """Predictions (probs, labels, values) for ``ids``; three empty lists without the libraries."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    raise NotImplementedError("evaluate_gnn_local: tensor evaluation is not built yet")


def explain_gnn_local(torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname,
                      task_type, top_k, method="ood_robust", noise_std=0.1):
    """Edge and node weights explaining one prediction; two empty lists without the libraries."""
    if not HAS_TORCH_PYG:
        return [], []
    raise NotImplementedError("explain_gnn_local: tensor explanation is not built yet")
