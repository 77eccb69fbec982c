"""A graph neural network: predict a class of papers from their features and citations."""

import pandas as pd

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive.predictive import GNN
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

# Papers 1-8 are labelled for training, 9-12 for validation; papers cite papers of their own field.
PAPERS = pd.DataFrame({
    "id": range(1, 13),
    "score": [0.9, 0.8, 0.7, 0.95, 0.2, 0.1, 0.3, 0.25, 0.85, 0.75, 0.15, 0.35],
    "label": [1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0],
})
PAPERS["split"] = ["train" if i <= 8 else "val" for i in PAPERS.id]
CITES = [(1, 2), (2, 3), (3, 4), (4, 1), (9, 1), (10, 2), (5, 6), (6, 7), (7, 8), (8, 5), (11, 5), (12, 6)]

m = Model()
Paper = m.Concept("Paper", identify_by={"id": Integer})
Cites = m.Concept("Cites", identify_by={"cid": Integer})
m.Property(f"{Paper} has {Float:score}")
m.Property(f"{Paper} has {Integer:label}")
m.Property(f"{Paper} is in split {String:split}")
m.Relationship(f"{Cites} has citing {Paper:citing}")
m.Relationship(f"{Cites} has cited {Paper:cited}")
rows = m.data(PAPERS)
m.define(Paper.new(id=rows.id, score=rows.score, label=rows.label, split=rows.split))
m.define(*[Cites.new(cid=n, citing=Paper.lookup(id=a), cited=Paper.lookup(id=b)) for n, (a, b) in enumerate(CITES)])
graph = Graph(m, directed=False, weighted=False, node_concept=Paper, edge_concept=Cites,
              edge_src_relationship=Cites.citing, edge_dst_relationship=Cites.cited)


def split(name):
    p = Paper.ref()
    return m.select(p.id, p.label).where(p.split == name)


gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.score]),
          train=split("train"), validation=split("val"), task_type="binary_classification",
          eval_metric="accuracy", n_epochs=30, lr=0.05)
gnn.fit()
gnn.predictions(Paper)                          # stored as a table; nothing is printed
print("validation accuracy:", gnn.eval_score)
predicted = m.con.execute(
    'SELECT CAST(id AS BIGINT), predicted_labels FROM "sovra_pred_' + gnn.gnn_name + '" ORDER BY 1').fetchall()
print(predicted)
truth = dict(zip(PAPERS.id, PAPERS.label))
assert sum(int(label) == truth[i] for i, label in predicted) >= 10
