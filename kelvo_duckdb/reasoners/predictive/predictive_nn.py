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
import os
import time
import warnings

import numpy as np
import pandas as pd
import kelvo_duckdb.log as log
from kelvo_duckdb.progress import Progress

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

# How often (seconds) training looks again at how many cores are idle.
_THREADS_RECHECK_SECONDS = 2.0


def _idle_cores():
    """Cores of this process's CPU set that the machine's load leaves idle (at least 1)."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    try:
        busy = os.getloadavg()[0]
    except (AttributeError, OSError):
        return cores
    return max(1, min(cores, int(cores - busy + 0.5)))


class _TrainingThreads:
    """PyTorch's thread count while a network trains: at most the cores left idle.

    Every thread of PyTorch's pool waits for the others at the end of each
    operation, so on a machine whose cores are all busy one backward pass
    with a thread per core takes seconds instead of milliseconds -- and
    Ctrl-C waits for it. The count is lowered to the idle cores (never raised
    above what the program set), looked at again every few seconds, and put
    back when training ends.
    """

    def __init__(self):
        self._before = None
        self._checked = None

    def __enter__(self):
        self._before = torch.get_num_threads()
        self.adjust()
        return self

    def adjust(self):
        now = time.monotonic()
        if self._checked is not None and now - self._checked < _THREADS_RECHECK_SECONDS:
            return
        self._checked = now
        wanted = max(1, min(self._before, _idle_cores()))
        if wanted != torch.get_num_threads():
            torch.set_num_threads(wanted)

    def __exit__(self, *exc):
        if torch.get_num_threads() != self._before:
            torch.set_num_threads(self._before)
        return False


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
# The network (only with the libraries)
# ---------------------------------------------------------------------------

if HAS_TORCH_PYG:

    class AdaptiveConv(MessagePassing):
        """Mean-aggregating convolution that runs low pass or high pass.

        Low pass: ``lin_self(x_i) + mean_j m_ij * lin_src(x_j)``; high pass:
        ``lin_self(x_i) + mean_j m_ij * (lin_dst(x_i) - lin_src(x_j))``, with
        the edge weights ``m`` of ``_edge_mask`` (1 without one). The mean
        divides by the number of incoming edges. All three maps are lazy, so
        per-edge-type copies fix their input widths on their first pass.
        """

        def __init__(self, in_channels, out_channels):
            super().__init__(aggr="mean")
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels, bias=True)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x, edge_index):
            if isinstance(x, torch.Tensor):
                x = (x, x)
            x_src, x_dst = x
            h_src = self.lin_src(x_src)
            h_dst = self.lin_dst(x_dst)
            aggregated = self.propagate(
                edge_index, x=(h_src, h_dst), size=(x_src.size(0), x_dst.size(0))
            )
            return self.lin_self(x_dst) + aggregated

        def message(self, x_i, x_j):
            out = x_i - x_j if self.high_pass else x_j
            # While the library's explainer drives this module (``explain``
            # true) it applies ``_edge_mask`` itself, after this method.
            if self._edge_mask is not None and not self.explain:
                out = out * self._edge_mask.view(-1, 1)
            return out

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a ReLU between them; raw outputs."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            h = self.conv1(x, edge_index).relu()
            return self.conv2(h, edge_index)

    def classify_relationship_homophily(features_dict, edge_index_dict):
        """Mean cosine similarity of the endpoint features of every relation.

        One value per key of ``edge_index_dict``, in its order. Columns are
        paired by position up to the narrower side; a relation that cannot
        be measured (no edges, no features, zero width, NaN) gets 1.0.
        """
        relation_homophily = {}
        for etype, edges in edge_index_dict.items():
            src_type, _, dst_type = etype
            if len(edges) == 0 or src_type not in features_dict or dst_type not in features_dict:
                relation_homophily[etype] = 1.0
                continue
            edge_index = torch.tensor(np.asarray(edges), dtype=torch.long).t()
            x_src = torch.tensor(np.asarray(features_dict[src_type]), dtype=torch.float32)
            x_dst = torch.tensor(np.asarray(features_dict[dst_type]), dtype=torch.float32)
            src_feats = x_src[edge_index[0]]
            dst_feats = x_dst[edge_index[1]]
            if src_feats.size(1) == 0 or dst_feats.size(1) == 0:
                relation_homophily[etype] = 1.0
                continue
            min_dim = min(src_feats.size(1), dst_feats.size(1))
            sims = F.cosine_similarity(src_feats[:, :min_dim], dst_feats[:, :min_dim], dim=-1)
            sim = float(sims.mean().item())
            relation_homophily[etype] = 1.0 if pd.isna(sim) else sim
        return relation_homophily

    def get_hetero_conv_module(hetero_conv, etype):
        """The convolution serving ``etype`` in a converted layer, or None."""
        joined = "___".join(etype)
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            if etype in convs:
                return convs[etype]
            if joined in convs:
                return convs[joined]
        try:
            if etype in hetero_conv:
                return hetero_conv[etype]
        except TypeError:
            return None
        for key in (joined, "__".join(etype), ", ".join(etype), str(tuple(etype))):
            if key in hetero_conv:
                return hetero_conv[key]
        src, rel, dst = etype
        for key in hetero_conv.keys():
            if src in key and rel in key and dst in key:
                return hetero_conv[key]
        return None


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




# ---------------------------------------------------------------------------
# Graph assembly (shared with pretraining)
# ---------------------------------------------------------------------------


def _index_count(node_map):
    """Rows a node index map addresses: its largest index + 1.

    The estimator's maps hold every node under more than one key, so their
    entry count is not the node count.
    """
    return max((int(i) for i in node_map.values()), default=-1) + 1


def graph_node_counts(node_types, features_dict, edge_index_dict, node_to_idx):
    """Node count per node type: feature rows, else the index map, else 1; raised by the edges."""
    counts = {}
    for ntype in node_types:
        if ntype in features_dict:
            counts[ntype] = len(features_dict[ntype])
        elif node_to_idx and ntype in node_to_idx:
            counts[ntype] = _index_count(node_to_idx[ntype])
        else:
            counts[ntype] = 1
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        arr = np.asarray(pairs).reshape(-1, 2)
        counts[src] = max(counts.get(src, 0), int(arr[:, 0].max()) + 1)
        counts[dst] = max(counts.get(dst, 0), int(arr[:, 1].max()) + 1)
    return counts


def build_hetero_graph(node_types, node_counts, features_dict, edge_index_dict):
    """A ``HeteroData`` with ``x`` per node type and ``edge_index`` per non-empty edge type.

    A type without features gets one column of ones. An edge type without
    pairs stays out of the graph: it would give the network a relation whose
    endpoint types may not exist.
    """
    data = HeteroData()
    for ntype in sorted(node_types, key=str):
        if ntype in features_dict:
            data[ntype].x = torch.tensor(np.asarray(features_dict[ntype]), dtype=torch.float32)
        else:
            data[ntype].x = torch.ones((node_counts[ntype], 1), dtype=torch.float32)
    for etype, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        edge_index = torch.tensor(np.asarray(pairs), dtype=torch.long).reshape(-1, 2)
        data[tuple(etype)].edge_index = edge_index.t().contiguous()
    return data


# ---------------------------------------------------------------------------
# Training
# ---------------------------------------------------------------------------


def _first_column(df):
    return list(df.iloc[:, 0]) if df is not None and df.shape[1] > 0 else []


def _second_column(df):
    return list(df.iloc[:, 1]) if df is not None and df.shape[1] > 1 else []


def _check_target_in_graph(src_cname, edge_types):
    """Refuse a graph in which the network could not produce the target's output."""
    destinations = {dst for _, _, dst in edge_types}
    if src_cname not in destinations:
        raise ValueError(
            "GNN training failed: concept '" + str(src_cname) + "' is never the destination of any "
            "edge, so message passing produces no representation for it. Give the graph an edge "
            "whose target is this concept (an undirected graph, or the reverse relationship, is "
            "usually what is wanted)."
        )
    source_only = sorted({src for src, _, _ in edge_types} - destinations, key=str)
    if source_only:
        raise ValueError(
            "GNN training failed: concept(s) " + ", ".join(repr(c) for c in source_only)
            + " are the source of an edge but never the destination of one, so message passing "
            "produces no layer-1 representation for them. Give each an incoming edge (an "
            "undirected graph, or the reverse relationship, is usually what is wanted), or drop "
            "the relation."
        )


# The encoder's GraphSAGE layer is lin_l(mean_j x_j) + lin_r(x_i), lin_l with
# bias; the low-pass adaptive layer is lin_src(mean_j x_j) + lin_self(x_i),
# lin_self with bias. Renaming carries the same function over.
_SAGE_TO_ADAPTIVE = {
    "lin_l.weight": "lin_src.weight",
    "lin_l.bias": "lin_self.bias",
    "lin_r.weight": "lin_self.weight",
}


def _transfer_pretrained(network, pretrained_model):
    """Copy the encoder weights that fit the network; returns how many entries."""
    own = network.state_dict()
    matched = {}
    for name, value in pretrained_model.encoder.state_dict().items():
        if isinstance(value, torch.nn.parameter.UninitializedParameter):
            continue
        head, _, leaf = name.rpartition(".")
        head2, _, lin = head.rpartition(".")
        target = name
        renamed = _SAGE_TO_ADAPTIVE.get(lin + "." + leaf)
        if renamed is not None:
            target = head2 + "." + renamed
        if target in own and tuple(own[target].shape) == tuple(value.shape):
            matched[target] = value
    own.update(matched)
    network.load_state_dict(own)
    return len(matched)


def train_gnn_local(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                    node_to_idx, hyperparams, id_to_concept=None, pretrained_model=None,
                    logic_losses=None, logic_weight=0.1, device="cpu"):
    """Train the heterogeneous network full-batch; returns (network, graph).

    The network comes back in evaluation mode, both on the resolved device;
    (None, None) without the libraries. The target concept's node store
    carries ``y`` (training labels), ``y_val`` (validation labels),
    ``train_mask`` and ``val_mask``: validation labels never enter the
    training target, also for a node that is in both splits.
    """
    if not HAS_TORCH_PYG:
        return None, None
    with _TrainingThreads() as threads:
        return _train_gnn_local(threads, features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                                node_to_idx, hyperparams, id_to_concept, pretrained_model, logic_losses,
                                logic_weight, device)


def _train_gnn_local(threads, features_dict, edge_index_dict, train_df, val_df, train_cname, task_type,
                     node_to_idx, hyperparams, id_to_concept, pretrained_model, logic_losses, logic_weight, device):
    dev = resolve_torch_device(device)
    node_to_idx = node_to_idx or {}
    src_cname = train_cname if train_cname else next(iter(node_to_idx), None)

    node_types = set()
    if src_cname:
        node_types.add(src_cname)
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs) > 0:
            node_types.update((src, dst))
    edge_types = [tuple(et) for et, pairs in edge_index_dict.items() if len(pairs) > 0]
    if not src_cname:
        raise ValueError(
            "train_gnn_local: no target concept: train_cname is empty and node_to_idx names no "
            "concept. Pass train_cname, the concept whose property is predicted."
        )
    node_counts = graph_node_counts(node_types, features_dict, edge_index_dict, node_to_idx)
    data = build_hetero_graph(node_types, node_counts, features_dict, edge_index_dict)

    is_regression = task_type == "regression"
    num_nodes = node_counts[src_cname]
    label_dtype = torch.float32 if is_regression else torch.long
    train_mask = torch.zeros(num_nodes, dtype=torch.bool)
    val_mask = torch.zeros(num_nodes, dtype=torch.bool)
    y = torch.zeros(num_nodes, dtype=label_dtype)
    y_val = torch.zeros(num_nodes, dtype=label_dtype)

    train_ids = _first_column(train_df)
    assign_node_labels(node_to_idx, src_cname, train_ids, _second_column(train_df),
                       train_mask, y, is_regression)
    if not bool(train_mask.any()):
        raise ValueError(
            "GNN training failed: the training relationship for concept '" + str(src_cname)
            + "' matched zero nodes (train_mask is entirely False). This happens when the training "
            "relationship/query matches zero rows (e.g. an over-restrictive .where() filter) or "
            "when every matched training id failed to resolve against the graph's node index for "
            "this concept. Check that the training relationship returns at least one row whose id "
            "exists among the graph nodes for '" + str(src_cname) + "'."
        )
    val_ids = _first_column(val_df)
    warn_split_overlap(train_ids, val_ids, src_cname)
    assign_node_labels(node_to_idx, src_cname, val_ids, _second_column(val_df),
                       val_mask, y_val, is_regression)
    _check_target_in_graph(src_cname, edge_types)

    data[src_cname].y = y
    data[src_cname].y_val = y_val
    data[src_cname].train_mask = train_mask
    data[src_cname].val_mask = val_mask
    data = data.to(dev)
    y = data[src_cname].y
    train_mask = data[src_cname].train_mask

    hyperparams = hyperparams or {}
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    out_channels = 1 if is_regression else int(y[train_mask].max().item()) + 1

    relation_homophily = classify_relationship_homophily(features_dict, edge_index_dict)
    network = to_hetero(LocalHeteroSAGE(hidden_channels, out_channels), data.metadata(), aggr="sum")
    network = network.to(dev)
    for etype in data.metadata()[1]:
        homophily = relation_homophily.get(etype, 1.0)
        is_high_pass = homophily <= HIGH_PASS_THRESHOLD
        log.info(
            "Sovra Dynamic Harmonization - Relation " + str(etype) + ": homophily = "
            + format(homophily, ".4f") + " -> "
            + ("HETEROPHILY (High-Pass Conv)" if is_high_pass else "HOMOPHILY (Low-Pass SAGE)")
        )
        for layer in (network.conv1, network.conv2):
            conv = get_hetero_conv_module(layer, etype)
            if conv is not None:
                conv.high_pass = is_high_pass

    with torch.no_grad():
        network(data.x_dict, data.edge_index_dict)
    network = network.to(dev)

    if pretrained_model is not None:
        n = _transfer_pretrained(network, pretrained_model)
        log.info("Successfully loaded " + str(n) + " matching parameter weights from pretrained encoder.")
        if n == 0:
            warnings.warn(
                "sovra GNN: the pretrained encoder shares no parameter (by name and shape) with "
                "the training network, so no pretrained weight was transferred and training "
                "starts from fresh weights. Pretrain on the same graph as this fit.",
                RuntimeWarning,
                stacklevel=2,
            )

    optimizer = torch.optim.Adam(network.parameters(), lr=lr)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    logic_losses = list(logic_losses or [])


    progress = Progress("training the graph network, epoch", n_epochs)
    network.train()
    for epoch in range(n_epochs):
        threads.adjust()
        progress.update(epoch + 1)
        optimizer.zero_grad()
        pred = network(data.x_dict, data.edge_index_dict)[src_cname]
        if is_regression:
            loss = criterion(pred[train_mask].squeeze(), y[train_mask])
        else:
            loss = criterion(pred[train_mask], y[train_mask])
        if logic_losses:
            if is_regression:
                probs = pred.squeeze()
            elif pred.size(-1) > 1:
                probs = F.softmax(pred, dim=-1)[:, 1]
            else:
                probs = torch.sigmoid(pred.squeeze())
            for logic_loss in logic_losses:
                val = logic_loss(probs)
                if val.numel() > 0:
                    loss = loss + logic_weight * val.mean()
        loss.backward()
        optimizer.step()
    progress.close()
    network.eval()
    return network, data


# ---------------------------------------------------------------------------
# Evaluation
# ---------------------------------------------------------------------------


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """Predictions (probs, labels, values) for ``ids``, one entry each, in order.

    Classification: probability of class 1 (of class 0 with one output),
    the class of the highest score, 0.0. Regression: 1.0, the truncated
    value, the raw value (NaN stays NaN and so does its label). An id
    without a node gives 0.0, 0, 0.0. Three empty lists without the
    libraries, a network or a graph.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    probs, labels, values = [], [], []
    with torch.no_grad():
        preds = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]
        index = node_to_idx[src_cname]
        for node_id in ids:
            idx = index.get(node_id)
            if idx is None:
                probs.append(0.0)
                labels.append(0)
                values.append(0.0)
                continue
            row = preds[idx]
            if task_type == "regression":
                value = float(row.item())
                probs.append(1.0)
                labels.append(int(math.trunc(value)) if math.isfinite(value) else float("nan"))
                values.append(value)
            else:
                p = F.softmax(row, dim=-1)
                probs.append(float(p[1] if p.numel() > 1 else p[0]))
                labels.append(int(torch.argmax(row).item()))
                values.append(0.0)
    return probs, labels, values


# ---------------------------------------------------------------------------
# Explanation
# ---------------------------------------------------------------------------

_OOD_STEPS = 20
_OOD_PASSES = 5
_OOD_LR = 0.1
_OOD_SPARSITY = 0.05
_OOD_VARIANCE = 1.0


def _mask_owner(module_name, edge_types):
    """The edge type whose mask a message-passing module takes, or None.

    A module named exactly for an edge type (``conv1.A__to__B``) takes that
    one; otherwise the first edge type one of whose name forms occurs in the
    module's name.
    """
    last = module_name.rpartition(".")[2]
    for etype in edge_types:
        if last == "__".join(etype):
            return etype
    for etype in edge_types:
        src, rel, dst = etype
        forms = ("__".join(etype), "('" + src + "', '" + rel + "', '" + dst + "')", str(etype))
        if any(form in module_name for form in forms):
            return etype
    return None


def _remove_masks(torch_model):
    for module in torch_model.modules():
        if isinstance(module, MessagePassing):
            if module.explain is True:
                module.explain = None
            module._edge_mask = None


def _report_edges(etype, weights, edge_index, top_k, idx_to_node, node_weights, edge_weights):
    src, _, dst = etype
    order = np.argsort(weights)[::-1][:top_k]
    for e in order:
        w = float(weights[e])
        if w > 0:
            u = int(edge_index[0, e])
            v = int(edge_index[1, e])
            source_id = idx_to_node[src][u]
            dest_id = idx_to_node[dst][v]
            edge_weights.append((source_id, dest_id, w))
            node_weights.append((source_id, w))
            node_weights.append((dest_id, w))


def explain_gnn_local(torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname,
                      task_type, top_k, method="ood_robust", noise_std=0.1):
    """Edge and node weights explaining the prediction for ``target_id``.

    "ood_robust" learns one sigmoid factor per edge that keeps the target's
    prediction the same and steady under Gaussian feature noise, with a
    penalty on large masks; any other method runs the library's
    ``GNNExplainer``. Per edge type the ``top_k`` heaviest edges are
    reported, as (source id, destination id, weight) triples and as two
    (node id, weight) pairs each. Masks are removed from the network even
    when the optimisation fails. Two empty lists without the libraries, a
    network, a graph, or a node for ``target_id``.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    x_dict = pyg_data.x_dict
    edge_index_dict = pyg_data.edge_index_dict
    node_weights, edge_weights = [], []

    if method == "ood_robust":
        edge_masks = {}
        for etype, edge_index in edge_index_dict.items():
            edge_masks[etype] = torch.nn.Parameter(
                torch.zeros(edge_index.size(1), dtype=torch.float32, device=edge_index.device)
            )
        mask_params = list(edge_masks.values())
        owners = {
            name: _mask_owner(name, list(edge_masks))
            for name, module in torch_model.named_modules()
            if isinstance(module, MessagePassing)
        }

        def apply_masks():
            for name, module in torch_model.named_modules():
                etype = owners.get(name)
                if etype is not None:
                    module._edge_mask = torch.sigmoid(edge_masks[etype])

        def remove_masks():
            _remove_masks(torch_model)

        torch_model.eval()
        try:
            with torch.no_grad():
                remove_masks()
                orig_pred = torch_model(x_dict, edge_index_dict)[src_cname][target_idx].clone()
            optimizer = torch.optim.Adam(mask_params, lr=_OOD_LR)
            is_regression = task_type == "regression"
            n_out = orig_pred.numel()
            if is_regression:
                criterion = torch.nn.MSELoss()
            elif n_out > 1:
                criterion = torch.nn.CrossEntropyLoss()
                target_label = torch.full(
                    (_OOD_PASSES,), int(orig_pred.argmax()), dtype=torch.long, device=orig_pred.device
                )
            else:
                target_label = torch.full(
                    (_OOD_PASSES,), 1.0 if float(orig_pred[0]) > 0 else 0.0, device=orig_pred.device
                )
            for _ in range(_OOD_STEPS):
                optimizer.zero_grad()
                apply_masks()
                rows = []
                for _ in range(_OOD_PASSES):
                    noisy = {k: v + torch.randn_like(v) * noise_std for k, v in x_dict.items()}
                    rows.append(torch_model(noisy, edge_index_dict)[src_cname][target_idx])
                perturb_preds = torch.stack(rows)
                if is_regression:
                    loss_pred = criterion(perturb_preds.mean(dim=0), orig_pred)
                elif n_out > 1:
                    loss_pred = criterion(perturb_preds, target_label)
                else:
                    loss_pred = F.binary_cross_entropy_with_logits(perturb_preds.view(-1), target_label)
                loss_sparse = 0
                for logits in mask_params:
                    loss_sparse = loss_sparse + torch.sigmoid(logits).mean()
                loss_var = perturb_preds.var(dim=0, unbiased=True).mean()
                loss = loss_pred + _OOD_SPARSITY * loss_sparse + _OOD_VARIANCE * loss_var
                loss.backward()
                optimizer.step()
        finally:
            remove_masks()
        for etype, logits in edge_masks.items():
            weights = torch.sigmoid(logits).detach().cpu().numpy()
            _report_edges(etype, weights, edge_index_dict[etype].cpu(), top_k, idx_to_node,
                          node_weights, edge_weights)
        return node_weights, edge_weights

    class HeteroModelWrapper(torch.nn.Module):
        def __init__(self, model, target_node_type):
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict, edge_index_dict):
            return self.model(x_dict, edge_index_dict)[self.target_node_type]

    wrapper = HeteroModelWrapper(torch_model, src_cname)
    explainer = Explainer(
        model=wrapper,
        algorithm=GNNExplainer(epochs=10),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config=dict(
            mode="regression" if task_type == "regression" else "multiclass_classification",
            task_level="node",
            return_type="raw",
        ),
    )
    try:
        explanation = explainer(x_dict, edge_index_dict, index=target_idx)
    finally:
        _remove_masks(torch_model)
    for etype, mask in explanation.edge_mask_dict.items():
        if etype not in edge_index_dict:
            continue
        weights = mask.detach().cpu().numpy()
        _report_edges(etype, weights, edge_index_dict[etype].cpu(), top_k, idx_to_node,
                      node_weights, edge_weights)
    return node_weights, edge_weights
