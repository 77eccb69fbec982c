"""One training epoch of the graph neural network: the NumPy array back end against the PyTorch back end.

    python bench/bench_gnn_numpy.py [--nodes 200000] [--edges 2000000] [--features 32] [--hidden 32]
                                    [--epochs 3] [--repeats 3] [--threads N]

A generated heterogeneous graph: two concepts ``A`` and ``B`` with ``--nodes`` nodes between them (half
each) and ``--features`` random features per node, and two relations ``A -> B`` and ``B -> A`` with
``--edges`` random edges between them (half each); half of the ``A`` nodes carry a class label 0 or 1.
Both back ends train the same two-layer network (hidden width ``--hidden``) through their own training
functions, ``train_gnn_numpy`` and ``train_gnn_local``, with the same inputs.

An epoch is measured as (time of a training call with ``--epochs`` epochs - time of the same call with
0 epochs) / ``--epochs``, so the set-up each call does (arrays, graph, homophily, labels, network) is left
out and the one-off work of the first epoch is shared among the epochs. The figures are medians of
``--repeats`` runs, the two back ends interleaved; the last line is the ratio array / tensor.

``--threads N`` caps both sides at N threads (OpenBLAS under NumPy, PyTorch's intra-op pool); by default
each library picks its own. On a machine that other work keeps busy, spinning BLAS and PyTorch threads can
slow both sides many times over, so compare a run with ``--threads 1`` before reading a ratio.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import statistics
import sys
import time


def _threads_from_argv(argv):
    for i, arg in enumerate(argv):
        if arg == "--threads" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--threads="):
            return arg.split("=", 1)[1]
    return None


# BLAS reads its thread count when NumPy loads it.
if _threads_from_argv(sys.argv[1:]) is not None:
    os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = _threads_from_argv(sys.argv[1:])

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.reasoners.predictive.predictive_numpy import (  # noqa: E402
    classify_relationship_homophily_numpy,
    train_gnn_numpy,
)
from kelvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG, train_gnn_local  # noqa: E402


def build(nodes, edges, features, seed=7):
    rng = np.random.default_rng(seed)
    per_type, per_relation = nodes // 2, edges // 2
    features_dict = {t: rng.standard_normal((per_type, features)).astype(np.float32) for t in ("A", "B")}
    edge_index_dict = {
        ("A", "links", "B"): np.c_[rng.integers(0, per_type, per_relation), rng.integers(0, per_type, per_relation)],
        ("B", "linked_by", "A"): np.c_[
            rng.integers(0, per_type, per_relation), rng.integers(0, per_type, per_relation)
        ],
    }
    node_to_idx = {t: {i: i for i in range(per_type)} for t in ("A", "B")}
    labelled = np.arange(0, per_type, 2)
    train_df = pd.DataFrame({"id": labelled, "label": rng.integers(0, 2, len(labelled))})
    val_df = pd.DataFrame({"id": labelled[:0], "label": labelled[:0]})
    return features_dict, edge_index_dict, node_to_idx, train_df, val_df


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=2_000_000)
    parser.add_argument("--features", type=int, default=32)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()

    features_dict, edge_index_dict, node_to_idx, train_df, val_df = build(args.nodes, args.edges, args.features)
    flags = {k: v <= 0.3 for k, v in classify_relationship_homophily_numpy(features_dict, edge_index_dict).items()}

    def numpy_run(epochs):
        hyper = {"n_epochs": epochs, "hidden_channels": args.hidden}
        return lambda: train_gnn_numpy(
            features_dict, edge_index_dict, train_df, val_df, "A", "binary_classification", node_to_idx, hyper,
            relation_high_pass=flags,
        )

    def torch_run(epochs):
        hyper = {"n_epochs": epochs, "hidden_channels": args.hidden}

        def run():
            with contextlib.redirect_stdout(io.StringIO()):  # its per-relation console lines
                train_gnn_local(
                    features_dict, edge_index_dict, train_df, val_df, "A", "binary_classification", node_to_idx,
                    hyper,
                )

        return run

    print(
        f"graph: {args.nodes} nodes, {args.edges} edges, {args.features} features, hidden {args.hidden}; "
        f"epoch = (T({args.epochs} epochs) - T(0 epochs)) / {args.epochs}, median of {args.repeats}; "
        f"threads: {args.threads if args.threads is not None else 'library default'}"
    )
    sides = {"array (NumPy)": numpy_run}
    if HAS_TORCH_PYG:
        import torch

        if args.threads is not None:
            torch.set_num_threads(args.threads)
        sides["tensor (PyTorch)"] = torch_run
        print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    else:
        print("PyTorch / PyTorch Geometric not installed: the array back end alone")
    epoch_times = {name: [] for name in sides}
    for _ in range(args.repeats):
        for name, make in sides.items():
            base = timed(make(0))
            total = timed(make(args.epochs))
            epoch_times[name].append((total - base) / args.epochs)
    medians = {name: statistics.median(times) for name, times in epoch_times.items()}
    for name, value in medians.items():
        print(f"{name:18s} epoch {value:8.3f} s   (runs: {', '.join(f'{t:.3f}' for t in epoch_times[name])})")
    if len(medians) == 2:
        array, tensor = medians.values()
        print(f"ratio array / tensor: {array / tensor:.2f}")


if __name__ == "__main__":
    main()
