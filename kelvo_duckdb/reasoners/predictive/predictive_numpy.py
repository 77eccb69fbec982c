"""The array back end of the graph neural network: training, evaluation and explanation in NumPy alone.

It trains the estimator's heterogeneous two-layer network when PyTorch is not
installed. Every learnable map is a ``_Linear`` with a hand-written backward
pass and gradient buffers that are zeroed and filled in place; an optimiser
holds (parameter, gradient) pairs of those buffers for the layer's life.

- ``_AdaptiveConv``: the convolution of one edge type. Output row i is
  ``lin_self(x_dst[i])`` plus the mean over the edges into i (divided by
  ``max(deg, 1)``, deg counting edges) of each edge's message: the projected
  source features (low pass) or the projected destination features minus
  the projected source features (high pass), each scaled by ``edge_mask[e]``
  when the explainer installs a mask. Edges are summed by sorted segments
  (grouped once per edge array by destination and by source), so repeated
  edges and self-loops count as often as they occur.
- ``NumpyHeteroSAGE``: one convolution per edge type in each of two layers,
  summed per destination type, a rectifier between the layers; a type that
  is only ever a source feeds zeros into layer 2. Parameters are drawn from
  one ``default_rng(seed)`` in edge-type order, layer 1 before layer 2 for
  each edge type; ``modules()`` lists layer 1's dense layers, then layer 2's.
- ``build_numpy_gnn``: float32 feature matrices, int64 ``[2, E]`` edge
  arrays and node counts; node types are walked in sorted order.
- ``train_gnn_numpy``: full-batch Adam on the labelled nodes of one concept,
  optionally with soft-logic constraint terms; returns (network, state).
- ``evaluate_gnn_numpy``: the common prediction triple (probs, labels,
  values); regression values are the raw output.
- ``explain_gnn_numpy``: 20 Adam steps over per-edge mask logits, five
  noisy passes per step; returns node and edge weights.
- ``classify_relationship_homophily_numpy``: mean cosine similarity of the
  two ends of each relation's edges.

Validation labels are kept apart from training labels: a node labelled in
both splits trains on its training label.
"""

import numpy as np

from kelvo_duckdb.reasoners.predictive.predictive_nn import assign_node_labels, warn_split_overlap
from kelvo_duckdb.progress import Progress
from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import logic_loss_and_grad

_DTYPE = np.float32

_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08
_CE_CLAMP = 1e-12

_EXPLAIN_STEPS = 20
_EXPLAIN_SAMPLES = 5
_EXPLAIN_LR = 0.1
_EXPLAIN_SPARSITY = 0.05


# ---------------------------------------------------------------------------------------------------------
# Dense layer


def _kaiming_uniform_bound(fan_in):
    """The bound of PyTorch's default linear initialisation, 1/sqrt(fan_in); 0.0 for no inputs."""
    return 1.0 / float(np.sqrt(fan_in)) if fan_in > 0 else 0.0


class _Linear:
    """y = x W^T + b with a hand-written backward pass and gradient buffers kept for the layer's life."""

    def __init__(self, in_features, out_features, bias, rng):
        bound = _kaiming_uniform_bound(in_features)
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.b = rng.uniform(-bound, bound, size=out_features).astype(_DTYPE) if bias else None
        self.dW = np.zeros_like(self.W)
        self.db = np.zeros_like(self.b) if self.b is not None else None
        self._x = None

    def forward(self, x):
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y = y + self.b
        return y

    def backward(self, dy):
        x = self._x
        if x is None:
            raise RuntimeError("_Linear.backward() needs a forward() first")
        grad_w = dy.T @ x
        grad_b = dy.sum(axis=0) if self.b is not None else None
        self.dW += grad_w
        if grad_b is not None:
            self.db += grad_b
        return dy @ self.W

    def zero_grad(self):
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self):
        yield self.W, self.dW
        if self.b is not None:
            yield self.b, self.db


# ---------------------------------------------------------------------------------------------------------
# Softmax, losses, Adam


def _softmax(z):
    """Softmax along the last axis; z is not modified."""
    e = np.exp(z - np.max(z, axis=-1, keepdims=True))
    return e / np.sum(e, axis=-1, keepdims=True)


def _cross_entropy(logits, targets):
    """Mean cross-entropy of class-index targets: (loss, gradient with respect to logits)."""
    targets = np.asarray(targets)
    n, n_classes = logits.shape
    if n and (targets.min() < 0 or targets.max() >= n_classes):
        bad = targets[(targets < 0) | (targets >= n_classes)][0]
        raise ValueError(f"_cross_entropy: class index {bad} is outside [0, {n_classes})")
    p = _softmax(logits)
    rows = np.arange(n)
    picked = np.maximum(p[rows, targets], p.dtype.type(_CE_CLAMP))
    loss = float(-np.mean(np.log(picked))) if n else float("nan")
    grad = p.copy()
    grad[rows, targets] -= 1.0
    return loss, grad / n if n else grad


def _mse(pred, target):
    """Mean squared error: (loss, gradient with respect to pred)."""
    diff = pred - target
    loss = float(np.mean(diff * diff))
    return loss, (2.0 / diff.size) * diff


class _Adam:
    """PyTorch's Adam (bias-corrected, default betas and epsilon) over (parameter, gradient) pairs, in place."""

    def __init__(self, params_and_grads, lr):
        self.entries = list(params_and_grads)
        self.lr = lr
        self.m = [np.zeros_like(p) for p, _ in self.entries]
        self.v = [np.zeros_like(p) for p, _ in self.entries]
        self.t = 0

    def step(self):
        self.t += 1
        b1, b2 = _ADAM_BETAS
        bc1 = 1.0 - b1**self.t
        bc2 = 1.0 - b2**self.t
        for (p, g), m, v in zip(self.entries, self.m, self.v):
            m *= b1
            m += (1.0 - b1) * g
            v *= b2
            v += (1.0 - b2) * (g * g)
            p -= (self.lr * (m / bc1)) / (np.sqrt(v / bc2) + _ADAM_EPS)


# ---------------------------------------------------------------------------------------------------------
# Per-relation convolution


class _EdgeGroups:
    """One edge array grouped by destination and by source, for segment sums over the edges of a node.

    Built once per edge array (stable sorts keep equal keys in edge order, so sums are deterministic) and
    reused while the same, unchanged array comes back.
    """

    def __init__(self, edge_index):
        u = np.asarray(edge_index[0], dtype=np.int64)
        v = np.asarray(edge_index[1], dtype=np.int64)
        self.source = edge_index
        self.u = u.copy()
        self.v = v.copy()
        self.by_dst = np.argsort(v, kind="stable")
        self.src_by_dst = u[self.by_dst]
        self.dst, self.dst_starts, self.dst_counts = _segments(v[self.by_dst])
        self.by_src = np.argsort(u, kind="stable")
        self.dst_by_src = v[self.by_src]
        self.src, self.src_starts, _ = _segments(u[self.by_src])

    def matches(self, edge_index):
        return (
            edge_index is self.source
            and np.array_equal(edge_index[0], self.u)
            and np.array_equal(edge_index[1], self.v)
        )


def _segments(keys_sorted):
    """(distinct keys, start of each run, length of each run) of a sorted, non-empty key array."""
    starts = np.flatnonzero(np.concatenate(([True], keys_sorted[1:] != keys_sorted[:-1])))
    counts = np.diff(np.append(starts, len(keys_sorted)))
    return keys_sorted[starts], starts, counts


class _GroupSlot:
    """Holds the grouping of the last edge array seen; the two layers of one edge type share a slot."""

    def __init__(self):
        self.groups = None

    def get(self, edge_index):
        if self.groups is None or not self.groups.matches(edge_index):
            self.groups = _EdgeGroups(edge_index)
        return self.groups


def _segment_sum_rows(values_t, starts, keys, n_rows, width):
    """Sum the columns of values_t [F, E] (sorted by key) per key into a [n_rows, F] float32 array."""
    out = np.zeros((n_rows, width), dtype=_DTYPE)
    if width:
        out[keys] = np.add.reduceat(values_t, starts, axis=1).T
    return out


class _AdaptiveConv:
    """Mean-aggregating convolution of one edge type, low pass or high pass, with an optional edge mask."""

    def __init__(self, in_src, in_dst, out_features, rng, high_pass=False):
        self.lin_src = _Linear(in_src, out_features, bias=False, rng=rng)
        self.lin_dst = _Linear(in_dst, out_features, bias=False, rng=rng)
        self.lin_self = _Linear(in_dst, out_features, bias=True, rng=rng)
        self.high_pass = bool(high_pass)
        self.edge_mask = None
        self._cache = None
        self._groups = _GroupSlot()

    def modules(self):
        return (self.lin_src, self.lin_dst, self.lin_self)

    def forward(self, x_src, x_dst, edge_index, num_dst):
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        n_edges = edge_index.shape[1]
        if n_edges == 0:
            self._cache = (None, None, None, None, feat_src.shape, np.zeros(num_dst, dtype=_DTYPE), None)
            return self_out
        groups = self._groups.get(edge_index)
        width = feat_src.shape[1]
        deg = np.zeros(num_dst, dtype=_DTYPE)
        deg[groups.dst] = groups.dst_counts
        # Source rows of every edge, feature-major and ordered by destination: the unweighted low-pass messages.
        gathered = np.take(np.ascontiguousarray(feat_src.T, dtype=_DTYPE), groups.src_by_dst, axis=1)
        mask = self.edge_mask
        weight_sum = None
        if mask is None:
            weighted = gathered
        else:
            mask = np.asarray(mask, dtype=_DTYPE)
            weighted = gathered * mask[groups.by_dst]
        agg = _segment_sum_rows(weighted, groups.dst_starts, groups.dst, num_dst, width)
        if self.high_pass:
            # sum over the edges into i of w_e * (feat_dst[i] - feat_src[u_e]) = (sum of w_e) * feat_dst[i] - agg[i]
            if mask is None:
                weight_sum = deg
            else:
                weight_sum = np.bincount(groups.v, weights=mask, minlength=num_dst).astype(_DTYPE)
            agg = weight_sum[:, None] * feat_dst - agg
        agg /= np.maximum(deg, 1.0)[:, None]
        self._cache = (
            groups,
            gathered if mask is not None else None,
            feat_dst if self.high_pass else None,
            mask,
            feat_src.shape,
            deg,
            weight_sum,
        )
        return self_out + agg

    def backward(self, d_out, x_src_shape, x_dst_shape):
        if self._cache is None:
            raise RuntimeError("_AdaptiveConv.backward() needs a forward() first")
        groups, gathered, feat_dst, mask, feat_src_shape, deg, weight_sum = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if groups is None:
            return d_x_src, d_x_dst
        width = feat_src_shape[1]
        scaled = (d_out / np.maximum(deg, 1.0)[:, None]).astype(_DTYPE, copy=False)
        scaled_t = np.ascontiguousarray(scaled.T)
        if mask is not None:
            # d loss / d mask[e] = <scaled[v_e], unweighted message of e>.
            per_edge = np.repeat(scaled_t[:, groups.dst], groups.dst_counts, axis=1)
            dots = np.einsum("fe,fe->e", per_edge, gathered)
            if self.high_pass:
                dots = np.repeat(np.einsum("df,df->d", scaled, feat_dst)[groups.dst], groups.dst_counts) - dots
            self.d_edge_mask = np.empty(len(dots), dtype=_DTYPE)
            self.d_edge_mask[groups.by_dst] = dots
        to_src = np.take(scaled_t, groups.dst_by_src, axis=1)
        if mask is not None:
            to_src *= mask[groups.by_src]
        d_feat_src = _segment_sum_rows(to_src, groups.src_starts, groups.src, feat_src_shape[0], width)
        if self.high_pass:
            d_feat_src = -d_feat_src
            d_feat_dst = scaled * weight_sum[:, None]
        else:
            d_feat_dst = np.zeros((x_dst_shape[0], width), dtype=_DTYPE)
        d_x_dst = d_x_dst + self.lin_dst.backward(d_feat_dst)
        d_x_src = d_x_src + self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst


# ---------------------------------------------------------------------------------------------------------
# The network


class NumpyHeteroSAGE:
    """Two layers of per-edge-type convolutions, summed per destination type, a rectifier between them."""

    def __init__(self, node_feature_dims, edge_types, hidden_channels, out_channels, relation_high_pass, seed=42):
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self.node_feature_dims = dict(node_feature_dims)
        self._hidden = hidden_channels
        self.conv1 = {}
        self.conv2 = {}
        for edge_type in self.edge_types:
            src, _, dst = edge_type
            high_pass = bool(relation_high_pass.get(edge_type, False))
            conv1 = _AdaptiveConv(node_feature_dims[src], node_feature_dims[dst], hidden_channels, rng, high_pass)
            conv2 = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high_pass)
            conv2._groups = conv1._groups
            self.conv1[edge_type] = conv1
            self.conv2[edge_type] = conv2
        self.output_node_types = {dst for _, _, dst in self.edge_types}

    def _layer_forward(self, convs, x_dict, edge_index_dict, node_counts):
        out = {}
        for edge_type in self.edge_types:
            src, _, dst = edge_type
            contribution = convs[edge_type].forward(
                x_dict[src], x_dict[dst], edge_index_dict[edge_type], node_counts[dst]
            )
            out[dst] = out[dst] + contribution if dst in out else contribution
        return out

    def forward(self, x_dict, edge_index_dict, node_counts):
        h = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        relu_mask = {t: value > 0 for t, value in h.items()}
        h_relu = {t: value * relu_mask[t] for t, value in h.items()}
        for src, _, _ in self.edge_types:
            if src not in h_relu:
                h_relu[src] = np.zeros((node_counts[src], self._hidden), dtype=_DTYPE)
        self._relu_mask = relu_mask
        self._h_relu = h_relu
        self._x_dict = x_dict
        self._node_counts = node_counts
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict):
        d_hidden = {t: np.zeros_like(value) for t, value in self._h_relu.items()}
        for edge_type in self.edge_types:
            src, _, dst = edge_type
            if dst not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[edge_type].backward(
                d_out_dict[dst], self._h_relu[src].shape, self._h_relu[dst].shape
            )
            d_hidden[src] += d_src
            d_hidden[dst] += d_dst
        d_layer1 = {t: d_hidden[t] * mask for t, mask in self._relu_mask.items()}
        for edge_type in self.edge_types:
            src, _, dst = edge_type
            self.conv1[edge_type].backward(d_layer1[dst], self._x_dict[src].shape, self._x_dict[dst].shape)

    def modules(self):
        for convs in (self.conv1, self.conv2):
            for edge_type in self.edge_types:
                yield from convs[edge_type].modules()

    def zero_grad(self):
        for layer in self.modules():
            layer.zero_grad()


# ---------------------------------------------------------------------------------------------------------
# Set-up


def _index_count(index_map):
    """Number of rows an index map needs: its largest index plus 1 (the map may file a node under two keys)."""
    indices = [int(i) for i in index_map.values()]
    return max(indices) + 1 if indices else 0


def build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname):
    """Feature matrices, edge arrays and node counts of the graph: (x_dict, edge_arrays, node_counts)."""
    node_types = {train_cname} if train_cname else set()
    edge_arrays = {}
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        src, _, dst = edge_type
        node_types.update((src, dst))
        arr = np.asarray(pairs, dtype=np.int64)
        if arr.ndim != 2 or arr.shape[1] != 2:
            raise ValueError(
                f"build_numpy_gnn: the edges of {edge_type!r} must be (source index, destination index) pairs; "
                f"got an array of shape {arr.shape}"
            )
        if arr.min() < 0:
            raise ValueError(
                f"build_numpy_gnn: the edges of {edge_type!r} hold the negative node index {int(arr.min())}; "
                "node indices are row numbers 0, 1, 2, ..."
            )
        edge_arrays[edge_type] = arr.T
    ordered_types = sorted(node_types)
    node_counts = {}
    for node_type in ordered_types:
        if node_type in features_dict:
            node_counts[node_type] = int(np.shape(features_dict[node_type])[0])
        elif node_to_idx and node_type in node_to_idx:
            node_counts[node_type] = _index_count(node_to_idx[node_type])
        else:
            node_counts[node_type] = 1
    for (src, _, dst), arr in edge_arrays.items():
        node_counts[src] = max(node_counts.get(src, 0), int(arr[0].max()) + 1)
        node_counts[dst] = max(node_counts.get(dst, 0), int(arr[1].max()) + 1)
    x_dict = {}
    for node_type in ordered_types:
        count = node_counts[node_type]
        if node_type in features_dict:
            x = np.asarray(features_dict[node_type], dtype=_DTYPE)
            if x.shape[0] < count:
                x = np.vstack([x, np.zeros((count - x.shape[0], x.shape[1]), dtype=_DTYPE)])
            x_dict[node_type] = x
        else:
            x_dict[node_type] = np.ones((count, 1), dtype=_DTYPE)
    return x_dict, edge_arrays, node_counts


# ---------------------------------------------------------------------------------------------------------
# Training


def _no_destination_error(concept):
    return ValueError(
        f"GNN training failed: concept '{concept}' is never the destination of any edge, so message passing "
        "produces no representation for it. Give the graph an edge whose target is this concept (an undirected "
        "graph, or the reverse relationship, is usually what is wanted)."
    )


def _split_columns(frame):
    """(ids, labels) of a split: its first two columns by position, as plain lists."""
    if frame is None or frame.shape[1] < 2:
        return [], []
    return frame.iloc[:, 0].tolist(), frame.iloc[:, 1].tolist()


def train_gnn_numpy(
    features_dict,
    edge_index_dict,
    train_df,
    val_df,
    train_cname,
    task_type,
    node_to_idx,
    hyperparams,
    id_to_concept=None,
    relation_high_pass=None,
    seed=42,
    logic_losses=None,
    logic_weight=0.1,
):
    """Train the two-layer network full-batch with Adam; return (network, state).

    ``state`` holds ``x_dict``, ``edge_arrays``, ``node_counts`` (the arrays training used),
    ``src_cname`` and ``task_type``. Raises ``ValueError`` for a graph without edges, a training
    relationship that labels no node, a training concept that no edge reaches, and concepts that only
    ever send edges.
    """
    hyperparams = hyperparams or {}
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"
    relation_high_pass = relation_high_pass or {}

    x_dict, edge_arrays, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    if not edge_arrays:
        raise ValueError(
            "GNN training failed: the graph has no edges, so there is nothing for message passing to propagate "
            "along. Check that the Graph's edge relationships actually matched rows."
        )
    if train_cname:
        src_cname = train_cname
    elif node_to_idx:
        src_cname = next(iter(node_to_idx))
    else:
        raise ValueError(
            "GNN training failed: no training concept was given and node_to_idx names no concept; pass the "
            "concept whose nodes carry the labels as train_cname."
        )
    if src_cname not in node_counts:
        raise _no_destination_error(src_cname)

    num_nodes = node_counts[src_cname]
    label_dtype = _DTYPE if is_regression else np.int64
    train_mask = np.zeros(num_nodes, dtype=bool)
    val_mask = np.zeros(num_nodes, dtype=bool)
    y = np.zeros(num_nodes, dtype=label_dtype)
    y_val = np.zeros(num_nodes, dtype=label_dtype)

    train_ids, train_labels = _split_columns(train_df)
    assign_node_labels(node_to_idx, src_cname, train_ids, train_labels, train_mask, y, is_regression)
    if not train_mask.any():
        raise ValueError(
            f"GNN training failed: the training relationship for concept '{src_cname}' matched zero nodes "
            "(train_mask is entirely False). This happens when the training relationship matches zero rows (e.g. "
            "an over-restrictive .where() filter) or when every matched training id failed to resolve against "
            "the graph's node index for this concept."
        )
    val_ids, val_labels = _split_columns(val_df)
    warn_split_overlap(train_ids, val_ids, src_cname)
    assign_node_labels(node_to_idx, src_cname, val_ids, val_labels, val_mask, y_val, is_regression)

    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    feature_dims = {node_type: x.shape[1] for node_type, x in x_dict.items()}
    model = NumpyHeteroSAGE(feature_dims, list(edge_arrays), hidden_channels, out_channels, relation_high_pass, seed)
    if src_cname not in model.output_node_types:
        raise _no_destination_error(src_cname)
    source_only = sorted({src for src, _, _ in model.edge_types} - model.output_node_types)
    if source_only:
        names = ", ".join(repr(str(name)) for name in source_only)
        raise ValueError(
            f"GNN training failed: concept(s) {names} are the source of an edge but never the destination of one, "
            "so message passing produces no layer-1 representation for them and their contribution to the next "
            "layer is zero. Give each an incoming edge (an undirected graph, or the reverse relationship, is "
            "usually what is wanted), or drop the relation. The torch backend rejects this same graph outright "
            "rather than training on it."
        )

    optimiser = _Adam([pair for layer in model.modules() for pair in layer.params_and_grads()], lr)
    rows = np.flatnonzero(train_mask)
    progress = Progress("training the graph network, epoch", int(n_epochs))
    for epoch in range(int(n_epochs)):
        progress.update(epoch + 1)
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        d_pred = np.zeros_like(pred)
        if is_regression:
            _, grad = _mse(pred[rows, 0], y[rows])
            d_pred[rows, 0] = grad
        else:
            _, grad = _cross_entropy(pred[rows], y[rows].astype(np.int64))
            d_pred[rows] = grad
        if logic_losses:
            _add_logic_gradient(d_pred, pred, logic_losses, logic_weight, is_regression)
        model.backward({src_cname: d_pred})
        optimiser.step()
    progress.close()

    state = {
        "x_dict": x_dict,
        "edge_arrays": edge_arrays,
        "node_counts": node_counts,
        "src_cname": src_cname,
        "task_type": task_type,
    }
    return model, state


def _add_logic_gradient(d_pred, pred, logic_losses, logic_weight, is_regression):
    """Add logic_weight times the chained gradient of the soft-logic constraint terms into d_pred."""
    n_classes = pred.shape[1]
    if is_regression:
        probs = pred[:, 0]
    elif n_classes > 1:
        sm = _softmax(pred)
        probs = sm[:, 1]
    else:
        probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
    _, d_probs = logic_loss_and_grad(logic_losses, np.asarray(probs, dtype=_DTYPE))
    w = (logic_weight * np.asarray(d_probs)).astype(_DTYPE)
    if is_regression:
        d_pred[:, 0] += w
    elif n_classes > 1:
        one_hot = np.zeros(n_classes, dtype=_DTYPE)
        one_hot[1] = 1.0
        d_pred += (w * sm[:, 1])[:, None] * (one_hot - sm)
    else:
        d_pred[:, 0] += w * probs * (1.0 - probs)


# ---------------------------------------------------------------------------------------------------------
# Evaluation


def evaluate_gnn_numpy(model, state, ids, node_to_idx, src_cname, task_type):
    """The common prediction triple (probs, labels, values), one entry per id.

    Regression: ``values`` and ``labels`` hold the raw first output (NaN stays NaN), ``probs`` 1.0.
    Classification: ``probs`` the softmax probability of class 1 (of class 0 with one output),
    ``labels`` the index of the largest score, ``values`` 0.0. An id without a row gives 0.0, 0, 0.0.
    """
    if model is None or state is None:
        return [], [], []
    preds = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[src_cname]
    probs, labels, values = [], [], []
    for node_id in ids:
        idx = node_to_idx[src_cname].get(node_id)
        if idx is None or idx >= preds.shape[0]:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = preds[idx]
        if task_type == "regression":
            value = float(row[0])
            values.append(value)
            probs.append(1.0)
            labels.append(value)
        else:
            p = _softmax(row)
            probs.append(float(p[1] if p.shape[0] > 1 else p[0]))
            labels.append(int(np.argmax(row)))
            values.append(0.0)
    return probs, labels, values


# ---------------------------------------------------------------------------------------------------------
# Explanation


def _sigmoid(z):
    return (1.0 / (1.0 + np.exp(-z))).astype(_DTYPE, copy=False)


def explain_gnn_numpy(
    model, state, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k, noise_std=0.1, seed=42
):
    """Edge-mask explanation of one prediction: (node_weights, edge_weights).

    One logit per edge, shared by both layers through a sigmoid, optimised for 20 Adam steps (lr 0.1)
    against fidelity to the unmasked prediction, its variance over five noisy passes per step and a
    sparsity term. ``edge_weights`` holds (source key, destination key, weight) per reported edge, the
    ``top_k`` heaviest of each edge type (ties in edge order); ``node_weights`` holds (source key, weight)
    and (destination key, weight) for each of them. The network is left without masks.
    """
    if model is None or state is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    rng = np.random.default_rng(seed)
    x_dict, edge_arrays, node_counts = state["x_dict"], state["edge_arrays"], state["node_counts"]
    is_regression = task_type == "regression"
    edge_types = model.edge_types
    convs = [(model.conv1[t], model.conv2[t]) for t in edge_types]

    try:
        for conv1, conv2 in convs:
            conv1.edge_mask = conv2.edge_mask = None
        orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
        n_out = max(int(orig_pred.size), 1)
        target_label = None if is_regression or orig_pred.shape[0] <= 1 else int(np.argmax(orig_pred))
        mask_logits = [np.zeros(edge_arrays[t].shape[1], dtype=_DTYPE) for t in edge_types]
        mask_grads = [np.zeros_like(logits) for logits in mask_logits]
        optimiser = _Adam(zip(mask_logits, mask_grads), lr=_EXPLAIN_LR)
        var_scale = 2.0 / (max(_EXPLAIN_SAMPLES - 1, 1) * n_out)

        for _ in range(_EXPLAIN_STEPS):
            masks = []
            for (conv1, conv2), logits, grads in zip(convs, mask_logits, mask_grads):
                grads.fill(0.0)
                s = _sigmoid(logits)
                conv1.edge_mask = conv2.edge_mask = s
                conv1.d_edge_mask = np.zeros_like(s)
                conv2.d_edge_mask = np.zeros_like(s)
                masks.append(s)
            perturbations, preds = [], []
            for _ in range(_EXPLAIN_SAMPLES):
                perturbed = {
                    node_type: x + rng.normal(0.0, noise_std, x.shape).astype(_DTYPE) for node_type, x in x_dict.items()
                }
                out = model.forward(perturbed, edge_arrays, node_counts)
                perturbations.append(perturbed)
                preds.append(out[src_cname][target_idx].copy())
            stacked = np.stack(preds)
            mean_pred = stacked.mean(axis=0)
            for p, perturbed in enumerate(perturbations):
                model.zero_grad()
                out = model.forward(perturbed, edge_arrays, node_counts)[src_cname]
                y = out[target_idx]
                d_pred = np.zeros_like(out)
                d_pred[target_idx] = _fidelity_gradient(y, orig_pred, target_label, is_regression) / _EXPLAIN_SAMPLES
                d_pred[target_idx] += (var_scale * (stacked[p] - mean_pred)).astype(_DTYPE)
                model.backward({src_cname: d_pred})
                for (conv1, conv2), s, grads in zip(convs, masks, mask_grads):
                    grads += (conv1.d_edge_mask + conv2.d_edge_mask) * s * (1.0 - s)
            for s, grads in zip(masks, mask_grads):
                grads += _EXPLAIN_SPARSITY * (s * (1.0 - s)) / max(s.shape[0], 1)
            optimiser.step()
    finally:
        for conv1, conv2 in convs:
            conv1.edge_mask = conv2.edge_mask = None

    node_weights, edge_weights = [], []
    for edge_type, logits in zip(edge_types, mask_logits):
        src_type, _, dst_type = edge_type
        weights = 1.0 / (1.0 + np.exp(-logits.astype(np.float64)))
        src_keys = idx_to_node.get(src_type, {})
        dst_keys = idx_to_node.get(dst_type, {})
        arr = edge_arrays[edge_type]
        for i in np.argsort(-weights, kind="stable")[:top_k]:
            w = float(weights[i])
            src_key = src_keys.get(int(arr[0, i]))
            dst_key = dst_keys.get(int(arr[1, i]))
            if src_key is None or dst_key is None:
                continue
            edge_weights.append((src_key, dst_key, w))
            node_weights.append((src_key, w))
            node_weights.append((dst_key, w))
    return node_weights, edge_weights


def _fidelity_gradient(y, orig_pred, target_label, is_regression):
    """Gradient, with respect to the target's output row, of one pass's fidelity term (before the 1/5)."""
    if is_regression:
        diff = y - orig_pred
        return (2.0 / max(diff.size, 1)) * diff
    if target_label is not None:
        g = _softmax(y).copy()
        g[target_label] -= 1.0
        return g
    z = float(y[0])
    t = 1.0 if orig_pred[0] > 0.0 else 0.0
    return np.array([1.0 / (1.0 + np.exp(-z)) - t], dtype=_DTYPE)


# ---------------------------------------------------------------------------------------------------------
# Relation homophily


def classify_relationship_homophily_numpy(features_dict, edge_index_dict):
    """Per edge type, the mean cosine similarity of the feature rows at the two ends of its edges.

    Rows are compared on the leading columns both concepts have; an edge type whose end concept has no
    features, no common column or a non-finite mean gets 1.0; an edge type without edges gets no entry.
    """
    out = {}
    for edge_type, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        src_t, _, dst_t = edge_type
        if src_t not in features_dict or dst_t not in features_dict:
            out[edge_type] = 1.0
            continue
        xs = np.asarray(features_dict[src_t], dtype=_DTYPE)
        xd = np.asarray(features_dict[dst_t], dtype=_DTYPE)
        arr = np.asarray(edges, dtype=np.int64)
        u = np.clip(arr[:, 0], 0, xs.shape[0] - 1)
        v = np.clip(arr[:, 1], 0, xd.shape[0] - 1)
        min_dim = min(xs.shape[1], xd.shape[1])
        if min_dim == 0:
            out[edge_type] = 1.0
            continue
        a = xs[u, :min_dim]
        b = xd[v, :min_dim]
        denom = np.maximum(np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), _DTYPE(1e-08))
        with np.errstate(invalid="ignore", over="ignore"):
            sim = float(np.mean(np.sum(a * b, axis=1) / denom))
        out[edge_type] = sim if np.isfinite(sim) else 1.0
    return out
