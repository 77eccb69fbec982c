"""Self-supervised pretraining of the graph network's encoder.

``pretrain_gnn_local`` learns node embeddings over the model graph before
any label is used, by link prediction (edge ends score above sampled
non-edges) or by attribute masking (hidden feature values are rebuilt from
the embeddings). Training (``predictive_nn.train_gnn_local``) later starts
its first layer from the trained encoder.
"""

import numpy as np

from kelvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData  # noqa: F401  (the graph container)
    from torch_geometric.nn import SAGEConv, to_hetero

    from kelvo_duckdb.reasoners.predictive.predictive_nn import (
        _TrainingThreads,
        build_hetero_graph,
        graph_node_counts,
    )

_VALID_METHODS = ("link_prediction", "attribute_masking")


if HAS_TORCH_PYG:

    class BaseSAGEEncoder(torch.nn.Module):
        """Two GraphSAGE layers with a ReLU between them; raw embeddings."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            h = self.conv1(x, edge_index).relu()
            return self.conv2(h, edge_index)

    class GNNPretrainModel(torch.nn.Module):
        """The heterogeneous encoder and, for attribute masking, one decoder per concept."""

        def __init__(self, metadata, hidden_channels, out_channels, features_dict,
                     method="link_prediction"):
            super().__init__()
            self.method = method
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata,
                                     aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict(
                    {
                        cname: torch.nn.Linear(out_channels, np.shape(feats)[1])
                        for cname, feats in features_dict.items()
                    }
                )

        def forward(self, x_dict, edge_index_dict):
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict):
            """Reconstructed features per concept that has both a decoder and an embedding."""
            if self.method != "attribute_masking":
                return {}
            return {
                cname: decoder(z_dict[cname])
                for cname, decoder in self.decoders.items()
                if cname in z_dict
            }


def sample_negative_edges(edge_index, num_nodes_src, num_nodes_dst, num_neg_samples=None):
    """Up to ``num_neg_samples`` node pairs that are not edges, as a 2 x n tensor.

    Candidates are drawn in batches and tested against the positive pairs
    as one code per pair; the budget is ten candidates per wanted pair, so
    a graph with few non-edges yields fewer (or repeated) pairs, never an
    error.
    """
    if num_neg_samples is None:
        num_neg_samples = edge_index.size(1)
    positive = torch.unique(edge_index[0] * num_nodes_dst + edge_index[1])
    sources = torch.empty(0, dtype=torch.long)
    destinations = torch.empty(0, dtype=torch.long)
    batch_size = max(num_neg_samples, 4096)
    attempts = 0
    max_attempts = num_neg_samples * 10
    while sources.numel() < num_neg_samples and attempts < max_attempts:
        src = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.long)
        dst = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.long)
        keep = ~torch.isin(src * num_nodes_dst + dst, positive)
        sources = torch.cat([sources, src[keep]])
        destinations = torch.cat([destinations, dst[keep]])
        attempts += batch_size
    return torch.stack([sources[:num_neg_samples], destinations[:num_neg_samples]])


def _link_prediction_epoch(model, data, optimizer):
    z_dict = model(data.x_dict, data.edge_index_dict)
    loss = torch.tensor(0.0)
    total_edges = 0
    for (src, _, dst), edge_index in data.edge_index_dict.items():
        if edge_index.size(1) == 0:
            continue
        z_src = z_dict[src]
        z_dst = z_dict[dst]
        pos = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=-1)
        neg_index = sample_negative_edges(edge_index, z_src.size(0), z_dst.size(0))
        neg_index = neg_index.to(edge_index.device)
        if neg_index.size(1) == 0:
            continue
        neg = (z_src[neg_index[0]] * z_dst[neg_index[1]]).sum(dim=-1)
        pos_loss = F.binary_cross_entropy_with_logits(pos, torch.ones_like(pos))
        neg_loss = F.binary_cross_entropy_with_logits(neg, torch.zeros_like(neg))
        loss = loss + (pos_loss + neg_loss)
        total_edges += 1
    if total_edges > 0:
        (loss / total_edges).backward()
        optimizer.step()


def _attribute_masking_epoch(model, data, optimizer, mask_ratio):
    masked_x_dict = {}
    masks_dict = {}
    for ntype, x in data.x_dict.items():
        mask = torch.rand_like(x) < mask_ratio
        masked_x_dict[ntype] = x.masked_fill(mask, 0.0)
        masks_dict[ntype] = mask
    z_dict = model(masked_x_dict, data.edge_index_dict)
    rec_x_dict = model.decode_features(z_dict)
    loss = torch.tensor(0.0)
    total_concepts = 0
    for ntype, mask in masks_dict.items():
        # A node type without features has no decoder, so nothing to score.
        if not bool(mask.any()) or ntype not in rec_x_dict:
            continue
        loss = loss + F.mse_loss(rec_x_dict[ntype][mask], data.x_dict[ntype][mask])
        total_concepts += 1
    if total_concepts > 0:
        (loss / total_concepts).backward()
        optimizer.step()


def pretrain_gnn_local(features_dict, edge_index_dict, method="link_prediction", hyperparams=None,
                       node_to_idx=None):
    """Pretrain an encoder over the graph; the ``GNNPretrainModel`` in evaluation mode.

    Null without the libraries. ``hyperparams`` keys: hidden_channels (32),
    out_channels (16), n_epochs (50), lr (0.01), mask_ratio (0.2).
    """
    if method not in _VALID_METHODS:
        raise ValueError(
            "pretrain_gnn_local: unknown method " + repr(method) + ", expected one of "
            + str(_VALID_METHODS)
        )
    if not HAS_TORCH_PYG:
        return None
    hyperparams = hyperparams or {}
    hidden_channels = hyperparams.get("hidden_channels", 32)
    out_channels = hyperparams.get("out_channels", 16)
    n_epochs = hyperparams.get("n_epochs", 50)
    lr = hyperparams.get("lr", 0.01)
    mask_ratio = hyperparams.get("mask_ratio", 0.2)

    node_types = set()
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs) > 0:
            node_types.update((src, dst))
    if not node_types:
        raise ValueError(
            "pretrain_gnn_local: the graph has no edges (every edge list is empty), so neither "
            "link prediction nor attribute masking has a message to pass. Pretrain on a graph "
            "whose edge relationships match rows."
        )
    node_counts = graph_node_counts(node_types, features_dict, edge_index_dict, node_to_idx)
    data = build_hetero_graph(node_types, node_counts, features_dict, edge_index_dict)

    model = GNNPretrainModel(data.metadata(), hidden_channels, out_channels, features_dict, method)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    with _TrainingThreads() as threads:
        for _ in range(n_epochs):
            threads.adjust()
            optimizer.zero_grad()
            if method == "link_prediction":
                _link_prediction_epoch(model, data, optimizer)
            else:
                _attribute_masking_epoch(model, data, optimizer, mask_ratio)
    model.eval()
    return model
