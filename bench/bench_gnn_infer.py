"""Graph network predictions for every node: in the database against the host (run by hand, not a test).

    python bench/bench_gnn_infer.py [node count, default 1000000] [--baseline <sovra.duckdb_extension>]

Builds a model of Paper nodes (a text, a category, a number and a date) with
two citations per node as the graph's (undirected) edges, trains the tensor
back end's network for one epoch, and times, in the same run:

- host: what the host route of predictions does -- the network over the
  prepared graph, the prediction triple, and the predictions table created
  from a DataFrame;
- in-database (cached export): run_onnx_inference over an earlier export --
  the extension reads the rows, rebuilds the features, reads the edge query,
  runs the INT8 file in ONNX Runtime and writes the table;
- in-database (default call): run_onnx_inference without the cached flag,
  which reuses the export while the estimator is unchanged;
- a fresh export (export to ONNX and INT8 quantisation);
- with --baseline, the cached in-database route once more on a second model
  with the same rows whose sovra extension is loaded from the given file (an
  earlier build), over the same export: before and after in one run.

Prints medians of three interleaved runs: rows per second and the ratio in-database / host.
"""

import argparse
import os
import statistics
import sys
import time
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd


def build(n):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.reasoners.graph import Graph
    from kelvo_duckdb.types import Date, Float, Integer, String

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    paper = m.Concept("Paper", identify_by={"id": Integer})
    m.Property(f"{paper} has {String:title}")
    m.Property(f"{paper} has {String:venue}")
    m.Property(f"{paper} has {Float:year}")
    m.Property(f"{paper} has {Date:published}")
    graph = Graph(m, directed=False, weighted=False, node_concept=paper)
    seed = paper.new(id=-1)
    m.define(seed)
    m.define(graph.Edge.new(seed, seed))  # creates the edge tables
    con = m.con
    con.execute("DELETE FROM rel_edge_src_paper; DELETE FROM rel_edge_dst_paper; DELETE FROM edge")
    con.execute(f'DELETE FROM "{paper.table_name}"')
    con.execute(
        f'INSERT INTO "{paper.table_name}" (id, title, venue, year, published) '
        "SELECT i, ['graph', 'Network', 'deep', 'ranking', 'straße', 'ÉCOLE'][1 + i % 6] || ' ' || "
        "['model', 'data', 'query'][1 + i % 3] || ' w' || (i % 50), "
        "'v' || (i % 20), CASE WHEN i % 17 = 0 THEN NULL ELSE 1990 + (i % 30) END, "
        "DATE '2000-01-01' + CAST(i % 9000 AS INTEGER) "
        f"FROM range({n}) t(i)"
    )
    con.execute(f"INSERT INTO edge SELECT 'e' || i FROM range({2 * n}) t(i)")
    con.execute(f"INSERT INTO rel_edge_src_paper SELECT 'e' || i, i // 2 FROM range({2 * n}) t(i)")
    con.execute(
        f"INSERT INTO rel_edge_dst_paper SELECT 'e' || i, (i // 2 * 7919 + 1 + i % 2 * 104729) % {n} "
        f"FROM range({2 * n}) t(i)"
    )
    return m, paper, graph


def prepare(m, paper, graph):
    """The graph data of a fit: features by key order, the node index, the edge list, a one-epoch network."""
    from kelvo_duckdb.reasoners.predictive.predictive_data import get_edges_query
    from kelvo_duckdb.reasoners.predictive.predictive_nn import train_gnn_local
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    transformer = PropertyTransformer(
        text=[paper.title], category=[paper.venue], continuous=[paper.year], datetime=[paper.published]
    )
    rows = m.con.execute(f'SELECT id, title, venue, year, published FROM "{paper.table_name}" ORDER BY id').arrow()
    if hasattr(rows, "read_all"):
        rows = rows.read_all()
    features = {"Paper": transformer.fit_transform("Paper", rows)}
    keys = rows.column("id").to_pylist()
    index = {k: i for i, k in enumerate(keys)}
    edges = m.con.execute(
        "SELECT src, dst FROM (" + get_edges_query(graph, undirected=True) + ")"
    ).fetchnumpy()
    src = np.fromiter((index[k] for k in edges["src"].tolist()), dtype=np.int64)
    dst = np.fromiter((index[k] for k in edges["dst"].tolist()), dtype=np.int64)
    edge_index_dict = {("Paper", "to", "Paper"): np.stack([src, dst], axis=1)}
    labels = pd.DataFrame({"id": keys[:1000], "label": [k % 2 for k in keys[:1000]]})
    network, data = train_gnn_local(
        features, edge_index_dict, labels, labels.iloc[:0], "Paper", "binary_classification",
        {"Paper": index}, {"n_epochs": 1, "hidden_channels": 32},
    )
    gnn = SimpleNamespace(
        model=m, graph=graph, property_transformer=transformer, task_type="binary_classification",
        torch_model=network, pretrained_model=None, gnn_name="gnn_bench", train_cname="Paper",
        node_to_idx={"Paper": index}, idx_to_node={"Paper": dict(enumerate(keys))}, features_dict=features,
        edge_index_dict=edge_index_dict, onnx_model_path=None,
    )
    return gnn, data, keys


def host_route(gnn, data, keys):
    import torch

    from kelvo_duckdb.loader_helpers import quote_identifier

    with torch.no_grad():
        logits = gnn.torch_model(data.x_dict, data.edge_index_dict)["Paper"]
        probs = torch.softmax(logits, dim=-1)[:, 1].numpy().astype(np.float64)
        labels = logits.argmax(dim=-1).numpy().astype(np.int32)
    frame = pd.DataFrame(
        {"id": [str(k) for k in keys], "probs": probs, "predicted_labels": labels,
         "predicted_value": np.zeros(len(keys))}
    )
    name = quote_identifier("sovra_pred_host")
    con = gnn.model.con
    con.execute("DROP TABLE IF EXISTS " + name + ";")
    con.register("bench_host_frame", frame)
    try:
        con.execute("CREATE TABLE " + name + " AS SELECT * FROM bench_host_frame")
    finally:
        con.unregister("bench_host_frame")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nodes", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--baseline", help="a sovra.duckdb_extension file to time the in-database route with as well")
    args = parser.parse_args()
    n = args.nodes
    from kelvo_duckdb.reasoners.predictive.predictive_onnx import export_onnx, run_onnx_inference

    t = time.perf_counter()
    baseline = None
    if args.baseline:
        named = os.environ.get("SOVRA_EXTENSION_PATH")
        os.environ["SOVRA_EXTENSION_PATH"] = args.baseline
        try:
            baseline = build(n)
        finally:
            if named is None:
                del os.environ["SOVRA_EXTENSION_PATH"]
            else:
                os.environ["SOVRA_EXTENSION_PATH"] = named
    m, paper, graph = build(n)
    gnn, data, keys = prepare(m, paper, graph)
    print(f"set-up: {n} nodes, {2 * n} edges, one epoch of training in {time.perf_counter() - t:.1f} s")

    t = time.perf_counter()
    export_onnx(gnn)
    export_s = time.perf_counter() - t

    # Medians of three runs, the routes interleaved so that a change in the machine's load meets all three.
    routes = {
        "host": lambda: host_route(gnn, data, keys),
        "cached": lambda: run_onnx_inference(gnn, "sovra_pred_db", "Paper", None, [], use_cached_onnx_export=True),
        # The default call (no cached flag): the export of the unchanged estimator is reused.
        "default": lambda: run_onnx_inference(gnn, "sovra_pred_db", "Paper", None, []),
    }
    if baseline is not None:
        # The same network and export over the baseline model's identical rows.
        gnn_before = SimpleNamespace(**vars(gnn))
        gnn_before.model, gnn_before.graph = baseline[0], baseline[2]
        routes["baseline"] = lambda: run_onnx_inference(
            gnn_before, "sovra_pred_db", "Paper", None, [], use_cached_onnx_export=True
        )
    times = {name: [] for name in routes}
    for _ in range(3):
        for name, fn in routes.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    host_s, db_s, default_s = (statistics.median(times[name]) for name in ("host", "cached", "default"))
    count = m.con.execute('SELECT count(*) FROM "sovra_pred_db"').fetchone()[0]
    agree = m.con.execute(
        'SELECT avg(CASE WHEN d.predicted_labels = h.predicted_labels THEN 1.0 ELSE 0.0 END), '
        'max(abs(d.probs - h.probs)) FROM "sovra_pred_db" d JOIN "sovra_pred_host" h USING (id)'
    ).fetchone()
    print(f"host route:            {host_s:8.2f} s  {n / host_s:12,.0f} rows/s")
    print(f"in-database (cached):  {db_s:8.2f} s  {count / db_s:12,.0f} rows/s")
    print(f"in-database (default): {default_s:8.2f} s  {count / default_s:12,.0f} rows/s")
    print(f"fresh export (+INT8):  {export_s:8.2f} s")
    print(f"ratio in-database (default call) / host rows/s: {host_s / default_s:.2f}")
    print(f"ratio in-database / host rows/s: {host_s / db_s:.2f}")
    print(f"INT8 against FP32 host: labels agree {agree[0]:.4f}, max |probs difference| {agree[1]:.4f}")
    if baseline is not None:
        before_s = statistics.median(times["baseline"])
        print(f"baseline extension (cached): {before_s:8.2f} s  {n / before_s:12,.0f} rows/s")
        print(f"ratio baseline in-database / host rows/s: {host_s / before_s:.2f}; this build / baseline: "
              f"{before_s / db_s:.2f}")
    print(f"load average: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
