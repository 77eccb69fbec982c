"""The graph network estimator's fixed cost on a small graph, from a fresh process (run by hand, not a test).

    python bench/bench_gnn_fixed_cost.py [nodes, default 60] [--runs 3]

Each run is a fresh Python process that builds the model the guide shows (papers citing papers, a score
feature, a train/validation split) at the given size and times, on the user's road:

- import: the package and the tensor back end (torch, the graph library);
- fit: `gnn.fit()`;
- first predictions: `gnn.predictions(Paper)`, the first after the fit: the network is written to an
  ONNX file (from its known structure, or by the general exporter with `--exporter`, whose first export in
  a process also imports it) and run by the extension;
- again: `gnn.predictions(Paper)` once more without a new fit (the file is reused);
- direct ONNX Runtime: an `InferenceSession` over the file the predictions came from and one run on the
  same features and edges, the anchor the in-database inference is measured against;
- export after a refit: a second `fit()`, then `gnn.export_onnx(path)` alone (quantised; an export in a
  process that has already made one).

Prints the medians over the runs, in seconds, and the first predictions over the direct run. Each run
checks the answers: the stored predictions against the direct run's and against the host network's own
(PyTorch on the host), and their agreement with the labels as the guide's example shows it.

    --exporter   also runs every process with the general exporter, side by side (the old road)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r'''
import json, sys, time, warnings
warnings.simplefilter("ignore")
started = time.perf_counter()
import numpy as np
import pandas as pd
import torch, torch_geometric
from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive.predictive import GNN
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
figures = {"import": time.perf_counter() - started}

n, path = int(sys.argv[1]), sys.argv[2]
half = n // 2
papers = pd.DataFrame({"id": range(1, n + 1)})
papers["label"] = [int(i <= half) for i in papers.id]
papers["score"] = [0.6 + 0.3 * ((i * 7) % 10) / 10 if i <= half else 0.1 + 0.3 * ((i * 7) % 10) / 10
                   for i in papers.id]
papers["split"] = ["val" if i % 4 == 0 else "train" for i in papers.id]
cites = [(i, i % half + 1) if i <= half else (i, half + (i - half) % (n - half) + 1) for i in range(1, n + 1)]

m = Model()
Paper = m.Concept("Paper", identify_by={"id": Integer})
Cites = m.Concept("Cites", identify_by={"cid": Integer})
m.Property(f"{Paper} has {Float:score}")
m.Property(f"{Paper} has {Integer:label}")
m.Property(f"{Paper} is in split {String:split}")
m.Relationship(f"{Cites} has citing {Paper:citing}")
m.Relationship(f"{Cites} has cited {Paper:cited}")
rows = m.data(papers)
m.define(Paper.new(id=rows.id, score=rows.score, label=rows.label, split=rows.split))
edges = m.data(pd.DataFrame({"cid": range(len(cites)), "a": [a for a, _ in cites], "b": [b for _, b in cites]}))
m.define(Cites.new(cid=edges.cid, citing=Paper.lookup(id=edges.a), cited=Paper.lookup(id=edges.b)))
graph = Graph(m, directed=False, weighted=False, node_concept=Paper, edge_concept=Cites,
              edge_src_relationship=Cites.citing, edge_dst_relationship=Cites.cited)


def split(name):
    p = Paper.ref()
    return m.select(p.id, p.label).where(p.split == name)


gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.score]),
          train=split("train"), validation=split("val"), task_type="binary_classification",
          eval_metric="accuracy", n_epochs=30, lr=0.05)


def timed(name, call):
    began = time.perf_counter()
    result = call()
    figures[name] = time.perf_counter() - began
    return result


if sys.argv[3] == "exporter":  # the old road: every network through the general exporter
    from kelvo_duckdb.reasoners.predictive import predictive_onnx_graph
    predictive_onnx_graph.write_model = lambda *args: False

timed("fit", gnn.fit)
warnings.simplefilter("error", UserWarning)  # a host fallback would raise here
timed("first predictions", lambda: gnn.predictions(Paper))
timed("again", lambda: gnn.predictions(Paper))
stored = m.con.execute('SELECT CAST(id AS BIGINT), probs, predicted_labels FROM "sovra_pred_' + gnn.gnn_name
                       + '" ORDER BY 1').fetchall()
truth = dict(zip(papers.id, papers.label))
figures["agree"] = sum(int(label) == truth[i] for i, _p, label in stored) / len(stored)

import onnxruntime as ort
from kelvo_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local
node_type = gnn.train_cname
x = np.asarray(gnn.features_dict[node_type], dtype=np.float32)
pairs = next(iter(gnn.edge_index_dict.values()))
edge_index = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy()
scored = gnn.onnx_model_path


def direct():
    session = ort.InferenceSession(scored, providers=["CPUExecutionProvider"])
    return session.run(None, {"x": x, "edge_index": edge_index})[0]


logits = timed("direct ONNX Runtime", direct)
z = logits - logits.max(axis=1, keepdims=True)
direct_probs = (np.exp(z) / np.exp(z).sum(axis=1, keepdims=True))[:, 1]
ids = [i for i, _p, _l in stored]
rows = [gnn.node_to_idx[node_type][i] for i in ids]
host_probs, host_labels, _values = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx,
                                                      node_type, gnn.task_type)
stored_probs = np.array([p for _i, p, _l in stored])
figures["off direct"] = float(np.abs(stored_probs - direct_probs[rows]).max())
figures["off host"] = float(np.abs(stored_probs - np.array(host_probs)).max())
figures["labels as host"] = [int(l) for _i, _p, l in stored] == [int(l) for l in host_labels]
gnn.fit()
timed("export after a refit", lambda: gnn.export_onnx(path))
print("FIGURES " + json.dumps(figures))
'''

ORDER = ("import", "fit", "first predictions", "again", "direct ONNX Runtime", "export after a refit")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nodes", nargs="?", type=int, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--exporter", action="store_true", help="also run the general exporter's road")
    args = parser.parse_args()
    roads = ["structure"] + (["exporter"] if args.exporter else [])
    runs = {road: [] for road in roads}
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            for road in roads:  # interleaved, so that both roads see the same machine
                path = os.path.join(folder, "gnn_%d_%s.onnx" % (run, road))
                done = subprocess.run([sys.executable, "-c", CHILD, str(args.nodes), path, road],
                                      capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
                line = [text for text in done.stdout.splitlines() if text.startswith("FIGURES ")]
                if done.returncode != 0 or not line:
                    sys.exit("run %d (%s) failed:\n%s" % (run, road, done.stdout[-2000:] + done.stderr[-4000:]))
                runs[road].append(json.loads(line[0][len("FIGURES "):]))
    print("graph network estimator, %d nodes, %d fresh processes per road (median seconds)" % (args.nodes, args.runs))
    print("  %-22s" % "" + "".join(" %11s" % road for road in roads))
    for name in ORDER:
        print("  %-22s" % name + "".join(" %11.3f" % statistics.median(r[name] for r in runs[road]) for road in roads))
    for road in roads:
        first = statistics.median(r["first predictions"] for r in runs[road])
        anchor = statistics.median(r["direct ONNX Runtime"] for r in runs[road])
        print("  %s: first predictions / direct ONNX Runtime = %.1f" % (road, first / anchor))
    failed = []
    for road in roads:
        worst_direct = max(r["off direct"] for r in runs[road])
        worst_host = max(r["off host"] for r in runs[road])
        agree = min(r["agree"] for r in runs[road])
        same_labels = all(r["labels as host"] for r in runs[road])
        print("  %s: stored probabilities off the direct run by %.1e, off the host network by %.1e; labels as the "
              "host's: %s; agreeing with the truth: %.2f" % (road, worst_direct, worst_host, same_labels, agree))
        if worst_direct > 1e-5 or worst_host > 1e-5 or not same_labels:
            failed.append(road)
    if failed:
        sys.exit("the stored predictions differ from their oracle on: " + ", ".join(failed))


if __name__ == "__main__":
    main()
