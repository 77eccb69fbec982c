"""The graph network estimator's fixed cost on a small graph, from a fresh process (run by hand, not a test).

    python bench/bench_gnn_fixed_cost.py [nodes, default 60] [--runs 3]

Each run is a fresh Python process that builds the model the guide shows (papers citing papers, a score
feature, a train/validation split) at the given size and times, on the user's road:

- import: the package and the tensor back end (torch, the graph library);
- fit: `gnn.fit()`;
- first predictions: `gnn.predictions(Paper)`, the first after the fit: the network is exported to ONNX
  (the first export of a process also imports the exporter), quantised, and run by the extension;
- again: `gnn.predictions(Paper)` once more without a new fit (the export is reused);
- export after a refit: a second `fit()`, then `gnn.export_onnx(path)` alone (an export in a process that
  has already made one);
- direct ONNX Runtime: an `InferenceSession` over that file and one run on the same features and edges,
  the anchor the in-database inference is measured against.

Prints the medians over the runs, in seconds, and checks that the stored predictions agree with the labels
as the guide's example does.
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


timed("fit", gnn.fit)
timed("first predictions", lambda: gnn.predictions(Paper))
timed("again", lambda: gnn.predictions(Paper))
stored = m.con.execute('SELECT CAST(id AS BIGINT), predicted_labels FROM "sovra_pred_' + gnn.gnn_name + '"').fetchall()
truth = dict(zip(papers.id, papers.label))
figures["agree"] = sum(int(label) == truth[i] for i, label in stored) / len(stored)
gnn.fit()
timed("export after a refit", lambda: gnn.export_onnx(path))

import onnxruntime as ort
node_type = gnn.train_cname
x = np.asarray(gnn.features_dict[node_type], dtype=np.float32)
pairs = next(iter(gnn.edge_index_dict.values()))
edge_index = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy()


def direct():
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    names = [i.name for i in session.get_inputs()]
    feeds = {"x": x, "edge_index": edge_index}
    return session.run(None, {name: feeds[name] for name in names})


timed("direct ONNX Runtime", direct)
print("FIGURES " + json.dumps(figures))
'''

ORDER = ("import", "fit", "first predictions", "again", "export after a refit", "direct ONNX Runtime")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("nodes", nargs="?", type=int, default=60)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs):
            path = os.path.join(folder, "gnn_%d.onnx" % run)
            done = subprocess.run([sys.executable, "-c", CHILD, str(args.nodes), path], capture_output=True,
                                  text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
            line = [text for text in done.stdout.splitlines() if text.startswith("FIGURES ")]
            if done.returncode != 0 or not line:
                sys.exit("run %d failed:\n%s" % (run, done.stdout[-2000:] + done.stderr[-4000:]))
            runs.append(json.loads(line[0][len("FIGURES "):]))
    print("graph network estimator, %d nodes, %d fresh processes (median seconds)" % (args.nodes, len(runs)))
    for name in ORDER:
        print("  %-22s %7.3f" % (name, statistics.median(run[name] for run in runs)))
    print("  stored predictions agreeing with the labels: %.2f" % min(run["agree"] for run in runs))


if __name__ == "__main__":
    main()
