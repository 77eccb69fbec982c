"""ONNX export of a graph network and its inference inside the database.

The network is a small heterogeneous PyTorch module with the tensor back end's
call contract ((x_dict, edge_index_dict) -> dict of outputs). The oracle for
the in-database rows is the host: the exported wrapper run by PyTorch on the
features the property transformer encodes in Python, and ONNX Runtime in
Python on the same file with those features.
"""

import datetime
import os
import subprocess
import sys
import textwrap
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")
onnxruntime = pytest.importorskip("onnxruntime")

from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402
from kelvo_duckdb.reasoners.predictive import predictive_onnx as po  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_data import get_edges_query  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer  # noqa: E402
from kelvo_duckdb.types import Date, Float, Integer, String  # noqa: E402


class TinyHeteroNet(torch.nn.Module):
    """Per edge type, the mean of transformed source rows added to each destination; one output layer."""

    def __init__(self, widths, edge_types, out_width, seed):
        super().__init__()
        torch.manual_seed(seed)
        self.edge_types = [tuple(e) for e in edge_types]
        self.inp = torch.nn.ModuleDict({t: torch.nn.Linear(w, 8) for t, w in widths.items()})
        self.msg = torch.nn.ModuleList([torch.nn.Linear(8, 8) for _ in self.edge_types])
        self.out = torch.nn.Linear(8, out_width)

    def forward(self, x_dict, edge_index_dict):
        h = {t: torch.tanh(self.inp[t](x)) for t, x in x_dict.items()}
        agg = dict(h)
        for i, et in enumerate(self.edge_types):
            if et not in edge_index_dict:
                continue
            src, _, dst = et
            ei = edge_index_dict[et]
            m = self.msg[i](h[src])[ei[0]]
            n = h[dst].shape[0]
            total = torch.zeros(n, m.shape[1], dtype=m.dtype).index_add(0, ei[1], m)
            count = torch.zeros(n, dtype=m.dtype).index_add(0, ei[1], torch.ones(ei.shape[1], dtype=m.dtype))
            agg[dst] = agg[dst] + total / count.clamp(min=1).unsqueeze(1)
        return {t: self.out(v) * 3.0 for t, v in agg.items()}


TITLES = [
    "Graph networks for ranking", "ÉCOLE d'été  STRASSE straße", "ΟΔΟΣ ΣΟΦΙΑΣ", None, "deep   graph GRAPH",
    "İstanbul notes", "", "ranking ranking ranking", "mixed\u00a0white\u2003space", "tabs\tand\nlines",
]
VENUES = ["kdd", "icml", None, "kdd", "neurips", "icml", "www", "kdd", "sigmod", None]  # www, sigmod unseen at fit
YEARS = [2019.0, None, 2021.5, 2018.0, float("nan"), 2020.0, 2022.0, None, 2017.0, 2016.0]
DATES = [
    datetime.date(2015, 12, 31), None, datetime.date(2020, 2, 29), datetime.date(1999, 1, 1), datetime.date(2021, 6, 6),
    None, datetime.date(2000, 1, 1), datetime.date(2023, 11, 30), datetime.date(2010, 7, 4), datetime.date(2005, 5, 5),
]
KEYS = [17, 3, 42, 8, 25, 1, 30, 11, 99, 5]
CITES = [(17, 3), (3, 42), (42, 8), (8, 17), (25, 1), (1, 30), (30, 11), (11, 99), (99, 5), (5, 17), (17, 42)]
FIT_ROWS = 6  # the transformer is fitted on the first rows (by key order), so later rows carry unseen categories


@pytest.fixture
def papers(sovra_model):
    """Papers with a text, a category, a number and a date; citations as the graph's edges; authors."""
    m = sovra_model
    paper = m.Concept("Paper", identify_by={"id": Integer})
    m.Property(f"{paper} has {String:title}")
    m.Property(f"{paper} has {String:venue}")
    m.Property(f"{paper} has {Float:year}")
    m.Property(f"{paper} has {Date:published}")
    graph = Graph(m, directed=False, weighted=False, node_concept=paper)
    created = {}
    for key, title, venue, year, date in zip(KEYS, TITLES, VENUES, YEARS, DATES):
        values = {"id": key}
        for name, value in (("title", title), ("venue", venue), ("year", year), ("published", date)):
            if value is not None:
                values[name] = value
        created[key] = paper.new(**values)
    m.define(*created.values())
    m.define(*[graph.Edge.new(created[s], created[d]) for s, d in CITES])
    return m, paper, graph


def _estimator(m, paper, graph, task_type, out_width, primary, featureless=False, seed=0):
    """The fields of a fitted estimator that export and inference read, prepared like the host's preparation."""
    transformer = PropertyTransformer(
        text=[paper.title], category=[paper.venue], continuous=[paper.year], datetime=[paper.published]
    )
    table = paper.table_name
    rows = m.con.sql(f'SELECT id, title, venue, year, published FROM "{table}" ORDER BY id').arrow()
    if hasattr(rows, "read_all"):
        rows = rows.read_all()
    transformer.fit_transform("Paper", rows.slice(0, FIT_ROWS))
    features = {"Paper": transformer.transform("Paper", rows)}
    keys = [int(k) for k in rows.column("id").to_pylist()]
    node_to_idx = {"Paper": {}}
    for i, k in enumerate(keys):
        node_to_idx["Paper"][k] = i
        node_to_idx["Paper"][str(k)] = i
    edge_rows = m.con.execute(get_edges_query(graph, undirected=True)).fetchall()
    cites = [(node_to_idx["Paper"][s], node_to_idx["Paper"][d]) for s, _, d, _, _ in edge_rows]
    authors = 4
    writes = [(i % authors, i) for i in range(len(keys))]
    edge_index_dict = {}
    if primary == "self":
        edge_index_dict[("Paper", "to", "Paper")] = cites
        edge_index_dict[("Author", "writes__first", "Paper")] = writes
    else:  # the first edge type leads from another concept: every edge list is frozen
        edge_index_dict[("Author", "writes__first", "Paper")] = writes
        edge_index_dict[("Paper", "to", "Paper")] = cites
    edge_index_dict[("Paper", "written__by", "Author")] = [(b, a) for a, b in writes]
    if not featureless:
        features["Author"] = np.random.default_rng(seed).normal(size=(authors, 3))
    widths = {"Paper": features["Paper"].shape[1], "Author": 1 if featureless else 3}
    net = TinyHeteroNet(widths, list(edge_index_dict), out_width, seed)
    return SimpleNamespace(
        model=m, graph=graph, property_transformer=transformer, task_type=task_type, torch_model=net,
        pretrained_model=None, gnn_name="gnn_t" + str(seed), train_cname="Paper", node_to_idx=node_to_idx,
        idx_to_node={"Paper": dict(enumerate(keys)), "Author": {i: i for i in range(authors)}},
        features_dict=features, edge_index_dict=edge_index_dict, onnx_model_path=None,
    ), keys


def _host_logits(gnn):
    """The exported wrapper run by PyTorch on the host's own features and edges."""
    wrapper = po._wrapper_class()(
        gnn.torch_model, "Paper", po._primary_edge_type(gnn, "Paper"), po._network_features(gnn), gnn.edge_index_dict
    )
    wrapper.eval()
    pairs = gnn.edge_index_dict[("Paper", "to", "Paper")]
    edge_index = torch.tensor(np.array(pairs, dtype=np.int64).T.reshape(2, -1))
    with torch.no_grad():
        return wrapper(torch.tensor(np.asarray(gnn.features_dict["Paper"], dtype=np.float32)), edge_index).numpy()


def _triple(logits, task_type):
    if task_type == "regression":
        values = logits[:, 0].astype(np.float64)
        return np.ones(len(values)), np.trunc(values).astype(int), values
    z = logits.astype(np.float64) - logits.max(axis=1, keepdims=True)
    p = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
    probs = p[:, 1] if p.shape[1] > 1 else p[:, 0]
    return probs, logits.argmax(axis=1), np.zeros(len(probs))


def _table(m, name):
    quoted = '"' + name.replace('"', '""') + '"'
    got = m.con.execute("SELECT id, probs, predicted_labels, predicted_value FROM " + quoted).fetchall()
    return {row[0]: row[1:] for row in got}


@pytest.fixture
def no_quantisation(monkeypatch):
    import onnxruntime.quantization as quantization

    def refuse(**kwargs):
        raise RuntimeError("quantisation switched off by the test")

    monkeypatch.setattr(quantization, "quantize_dynamic", refuse)


CASES = [
    pytest.param("binary_classification", 2, "self", False, id="binary-self-relation"),
    pytest.param("multiclass_classification", 3, "self", True, id="multiclass-featureless-type"),
    pytest.param("regression", 1, "self", False, id="regression"),
    pytest.param("binary_classification", 2, "cross", False, id="binary-cross-concept-primary"),
    pytest.param("regression", 1, "cross", True, id="regression-cross-concept-featureless"),
]


@pytest.mark.parametrize("task_type, out_width, primary, featureless", CASES)
def test_in_database_rows_equal_the_host_network_in_fp32(
    papers, no_quantisation, logged, task_type, out_width, primary, featureless
):
    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, task_type, out_width, primary, featureless)
    if task_type == "regression":  # centre the outputs so that both signs occur
        with torch.no_grad():
            gnn.torch_model.out.bias -= float(np.median(_host_logits(gnn)[:, 0])) / 3.0
    po.run_onnx_inference(gnn, "sovra_pred_t", "Paper", None, [])
    # Inference stores what the fitted network computes: its file is not quantised (not even tried).
    assert "quantize" not in logged().lower() and gnn.onnx_model_path.endswith(".scored.onnx")
    got = _table(m, "sovra_pred_t")
    assert sorted(got) == sorted(str(k) for k in keys)
    logits = _host_logits(gnn)
    if task_type == "regression":
        assert (logits[:, 0] < 0).any() and (logits[:, 0] > 0).any()  # raw values, negatives kept
    probs, labels, values = _triple(logits, task_type)
    for i, key in enumerate(keys):
        p, label, value = got[str(key)]
        assert p == pytest.approx(probs[i], rel=1e-5, abs=1e-6)
        assert value == pytest.approx(values[i], rel=1e-5, abs=1e-5)
        if task_type != "regression" or abs(values[i] - round(values[i])) > 1e-4:
            assert label == labels[i]


KEYED = [
    pytest.param(Integer, KEYS, id="integer-keys"),
    pytest.param(String, ["p%03d" % k for k in KEYS], id="text-keys"),
    pytest.param(Date, [datetime.date(2020, 1, 1) + datetime.timedelta(days=k) for k in KEYS], id="date-keys"),
]


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("key_type, keys", KEYED)
def test_in_database_edges_meet_their_nodes_for_every_key_type_and_direction(
    sovra_model, no_quantisation, key_type, keys, directed
):
    # The oracle's edges are the citations written here (both directions for an undirected graph,
    # a self-loop twice), numbered by key order; the network mixes each node's neighbours in.
    m = sovra_model
    paper = m.Concept("Paper", identify_by={"id": key_type})
    m.Property(f"{paper} has {Float:year}")
    graph = Graph(m, directed=directed, weighted=False, node_concept=paper)
    created = {k: paper.new(id=k, year=float(i * i % 7)) for i, k in enumerate(keys)}
    m.define(*created.values())
    key_of = dict(zip(KEYS, keys))
    cites = [(key_of[s], key_of[d]) for s, d in CITES + [(8, 8)]]
    m.define(*[graph.Edge.new(created[s], created[d]) for s, d in cites])
    transformer = PropertyTransformer(continuous=[paper.year])
    rows = m.con.sql(f'SELECT id, year FROM "{paper.table_name}" ORDER BY id').arrow()
    if hasattr(rows, "read_all"):
        rows = rows.read_all()
    features = np.asarray(transformer.fit_transform("Paper", rows), dtype=np.float32)
    ordered = sorted(keys)
    position = {k: i for i, k in enumerate(ordered)}
    pairs = [(position[s], position[d]) for s, d in cites]
    if not directed:
        pairs += [(d, s) for s, d in pairs]
    net = TinyHeteroNet({"Paper": features.shape[1]}, [("Paper", "to", "Paper")], 2, 3)
    gnn = SimpleNamespace(
        model=m, graph=graph, property_transformer=transformer, task_type="binary_classification", torch_model=net,
        pretrained_model=None, gnn_name="gnn_keys", train_cname="Paper",
        node_to_idx={"Paper": position}, idx_to_node={"Paper": dict(enumerate(ordered))},
        features_dict={"Paper": features}, edge_index_dict={("Paper", "to", "Paper"): pairs}, onnx_model_path=None,
    )
    po.run_onnx_inference(gnn, "sovra_pred_keys", "Paper", None, [])
    got = _table(m, "sovra_pred_keys")
    with torch.no_grad():
        edge_index = torch.tensor(np.array(pairs, dtype=np.int64).T.copy())
        logits = net({"Paper": torch.tensor(features)}, {("Paper", "to", "Paper"): edge_index})["Paper"].numpy()
    probs, labels, _ = _triple(logits, "binary_classification")
    assert sorted(got) == sorted(str(k) for k in keys)
    for i, key in enumerate(ordered):
        assert got[str(key)][0] == pytest.approx(probs[i], rel=1e-5, abs=1e-6), key
        assert got[str(key)][1] == labels[i]
    # Without its edges the network answers otherwise: the rows above did read them.
    with torch.no_grad():
        alone = net({"Paper": torch.tensor(features)}, {})["Paper"].numpy()
    assert np.abs(_triple(alone, "binary_classification")[0] - probs).max() > 1e-3


@pytest.mark.parametrize("hubs", [1, 64], ids=["one-hub", "64-hubs"])
def test_nodes_with_thousands_of_edges_get_the_hosts_answer_on_every_run(sovra_model, no_quantisation, hubs):
    # Every paper cites one of a few hubs, so each hub's row sums thousands of messages: summed on
    # several threads at once, some of them were lost and the answer changed from run to run.
    # 150,000 papers, so that each of 64 hubs still sums over 2,000 messages.
    m = sovra_model
    n = 150000
    paper = m.Concept("Paper", identify_by={"id": Integer})
    m.Property(f"{paper} has {Float:year}")
    graph = Graph(m, directed=False, weighted=False, node_concept=paper)
    seed = paper.new(id=-1)
    m.define(seed)
    m.define(graph.Edge.new(seed, seed))  # the edge tables
    con = m.con
    con.execute("DELETE FROM rel_edge_src_paper; DELETE FROM rel_edge_dst_paper; DELETE FROM edge")
    con.execute(f'DELETE FROM "{paper.table_name}"')
    con.execute(f'INSERT INTO "{paper.table_name}" (id, year) SELECT i, (i * 7919) % 101 FROM range({n}) t(i)')
    con.execute(f"INSERT INTO edge SELECT 'e' || i FROM range({hubs}, {n}) t(i)")
    con.execute(f"INSERT INTO rel_edge_src_paper SELECT 'e' || i, i FROM range({hubs}, {n}) t(i)")
    con.execute(f"INSERT INTO rel_edge_dst_paper SELECT 'e' || i, i % {hubs} FROM range({hubs}, {n}) t(i)")
    transformer = PropertyTransformer(continuous=[paper.year])
    rows = con.sql(f'SELECT id, year FROM "{paper.table_name}" ORDER BY id').arrow()
    if hasattr(rows, "read_all"):
        rows = rows.read_all()
    features = np.asarray(transformer.fit_transform("Paper", rows), dtype=np.float32)
    pairs = [(i, i % hubs) for i in range(hubs, n)]
    pairs += [(d, s) for s, d in pairs]
    net = TinyHeteroNet({"Paper": features.shape[1]}, [("Paper", "to", "Paper")], 2, 5)
    gnn = SimpleNamespace(
        model=m, graph=graph, property_transformer=transformer, task_type="binary_classification", torch_model=net,
        pretrained_model=None, gnn_name="gnn_hubs", train_cname="Paper",
        node_to_idx={"Paper": {i: i for i in range(n)}}, idx_to_node={"Paper": {i: i for i in range(n)}},
        features_dict={"Paper": features}, edge_index_dict={("Paper", "to", "Paper"): pairs}, onnx_model_path=None,
    )
    with torch.no_grad():
        edge_index = torch.tensor(np.array(pairs, dtype=np.int64).T.copy())
        logits = net({"Paper": torch.tensor(features)}, {("Paper", "to", "Paper"): edge_index})["Paper"].numpy()
    probs, labels, _ = _triple(logits, "binary_classification")
    # The rows are read in key order as arrays: one per node, every node's label and probability.
    ordered = 'SELECT CAST(id AS BIGINT) AS id, probs, predicted_labels FROM "sovra_pred_hubs" ORDER BY 1'
    runs = []
    for _ in range(3):
        po.run_onnx_inference(gnn, "sovra_pred_hubs", "Paper", None, [])
        got = con.execute(ordered).fetchnumpy()
        assert np.array_equal(got["id"], np.arange(n))
        assert np.array_equal(got["predicted_labels"], labels)
        runs.append(np.asarray(got["probs"]))
    for run in runs:
        assert np.abs(run[:hubs] - probs[:hubs]).max() < 1e-5  # the hubs
        assert np.abs(run - probs).max() < 1e-5


def _train_own_network(gnn, keys, task_type):
    """The tensor back end's own network, trained briefly on labels made from the keys, as the estimator's."""
    import pandas as pd

    from kelvo_duckdb.reasoners.predictive.predictive_nn import train_gnn_local

    classes = 3 if task_type == "multiclass_classification" else 2
    labels = [float(k % 7) - 3.0 for k in keys] if task_type == "regression" else [k % classes for k in keys]
    train_df = pd.DataFrame({"id": keys[:6], "label": labels[:6]})
    val_df = pd.DataFrame({"id": keys[6:], "label": labels[6:]})
    gnn.torch_model, _data = train_gnn_local(
        gnn.features_dict, gnn.edge_index_dict, train_df, val_df, "Paper", task_type, gnn.node_to_idx,
        {"n_epochs": 5, "hidden_channels": 8},
    )
    return gnn.torch_model


@pytest.mark.parametrize("own_network", [False, True], ids=["a-callers-network", "the-estimators-own-network"])
def test_int8_file_runs_in_database_as_onnx_runtime_runs_it_on_the_host(papers, logged, own_network):
    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, "multiclass_classification", 3, "self")
    if own_network:
        _train_own_network(gnn, keys, "multiclass_classification")
    path = po.export_onnx(gnn)
    assert "Successfully dynamically quantized exported GNN model to INT8." in logged()
    assert not os.path.exists(path + ".quant")
    assert oct(os.stat(os.path.dirname(path)).st_mode & 0o777) == "0o700"
    import onnx

    assert [o.version for o in onnx.load(path).opset_import if o.domain in ("", "ai.onnx")] == [17]
    session = onnxruntime.InferenceSession(path)
    assert [i.name for i in session.get_inputs()] == ["x", "edge_index"]
    assert [o.name for o in session.get_outputs()] == ["logits"]
    edges = np.array(gnn.edge_index_dict[("Paper", "to", "Paper")], dtype=np.int64).T.copy()
    x = np.asarray(gnn.features_dict["Paper"], dtype=np.float32)
    (host,) = session.run(None, {"x": x, "edge_index": edges})
    po.run_onnx_inference(gnn, "sovra_pred_q", "Paper", None, [], use_cached_onnx_export=True)
    got = _table(m, "sovra_pred_q")
    probs, labels, _ = _triple(host, "multiclass_classification")
    for i, key in enumerate(keys):
        assert got[str(key)][0] == pytest.approx(probs[i], rel=1e-5, abs=1e-6)
        assert got[str(key)][1] == labels[i]
    # INT8 against the FP32 network: close, not equal.
    fp32 = _triple(_host_logits(gnn), "multiclass_classification")[0]
    assert np.abs(np.array([got[str(k)][0] for k in keys]) - fp32).max() < 0.25


def test_domain_restricts_the_table_by_one_bound_list(papers, no_quantisation):
    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, "binary_classification", 2, "self")
    po.run_onnx_inference(gnn, 'pred "quoted"', "Paper", object(), [42, 5, 42])
    assert sorted(_table(m, 'pred "quoted"')) == ["42", "5"]
    first = gnn.onnx_model_path
    po.run_onnx_inference(gnn, 'pred "quoted"', "Paper", object(), [], use_cached_onnx_export=True)
    assert gnn.onnx_model_path == first
    assert m.con.execute('SELECT count(*) FROM "pred ""quoted"""').fetchone() == (0,)


def test_refusals_leave_the_host_route(papers, no_quantisation):
    m, paper, graph = papers
    gnn, _ = _estimator(m, paper, graph, "binary_classification", 2, "self")
    with pytest.raises(ValueError, match="predicts 'Paper', not 'Author'"):
        po.run_onnx_inference(gnn, "t", "Author", None, [])
    gnn.property_transformer.text_models[("Paper", "title")] = object()  # a sentence encoder's place
    with pytest.raises(ValueError, match="sentence encoder"):
        po.run_onnx_inference(gnn, "t", "Paper", None, [])
    gnn, _ = _estimator(m, paper, graph, "binary_classification", 2, "self")
    gnn.edge_index_dict = {("Paper", "cites", "Paper"): gnn.edge_index_dict[("Paper", "to", "Paper")]}
    with pytest.raises(ValueError, match="edge query does not list"):
        po.run_onnx_inference(gnn, "t", "Paper", None, [])
    for field in ("torch_model",):
        setattr(gnn, field, None)
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model or a pretrained model"):
        po.export_onnx(gnn)
    assert gnn.onnx_model_path is None


def _infer(m, path, edges_sql, config, concept="Paper", task="binary_classification"):
    return m.con.execute("SELECT * FROM sovra_gnn_infer(?, ?, ?, ?, ?)", [path, concept, edges_sql, config, task])


def _host_onnx_probs(path, gnn):
    """ONNX Runtime in Python on the file, with the host's features and edges: the probability per node."""
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    edges = np.array(gnn.edge_index_dict[("Paper", "to", "Paper")], dtype=np.int64).T.copy()
    x = np.asarray(gnn.features_dict["Paper"], dtype=np.float32)
    return _triple(session.run(None, {"x": x, "edge_index": edges})[0], "binary_classification")[0]


def test_a_model_file_rewritten_in_place_answers_with_its_new_network(papers, no_quantisation, tmp_path):
    """The database answers a later call over a file from the session it opened; a file rewritten in place with
    the same size and modification time is answered by the network it now holds, on every later call."""
    m, paper, graph = papers
    estimators, files = [], []
    for seed in (0, 1):
        gnn, keys = _estimator(m, paper, graph, "binary_classification", 2, "self", seed=seed)
        estimators.append(gnn)
        files.append(po.export_onnx(gnn, str(tmp_path / ("network_%d.onnx" % seed))))
    contents = [open(f, "rb").read() for f in files]
    assert contents[0] != contents[1] and len(contents[0]) == len(contents[1])
    expected = [_host_onnx_probs(f, gnn) for f, gnn in zip(files, estimators)]
    assert np.abs(expected[0] - expected[1]).max() > 1e-3
    edges_sql = get_edges_query(graph, undirected=True)
    config = estimators[0].property_transformer.to_json()
    path = tmp_path / "model.onnx"
    path.write_bytes(contents[0])
    stamp = os.stat(path)
    for network in (0, 0, 1, 1, 0):
        if path.read_bytes() != contents[network]:
            path.write_bytes(contents[network])
            os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        got = {row[0]: row[1] for row in _infer(m, str(path), edges_sql, config).fetchall()}
        assert len(got) == len(keys)
        for i, key in enumerate(keys):
            assert got[str(key)] == pytest.approx(expected[network][i], rel=1e-5, abs=1e-6), (network, key)


def test_calls_on_several_connections_at_once_answer_as_onnx_runtime_on_the_host(papers, no_quantisation, tmp_path):
    """One session serves calls of several connections that run at the same time."""
    import threading

    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, "binary_classification", 2, "self")
    path = po.export_onnx(gnn, str(tmp_path / "model.onnx"))
    expected = _host_onnx_probs(path, gnn)
    edges_sql = get_edges_query(graph, undirected=True)
    config = gnn.property_transformer.to_json()
    answers, failures = [], []
    cursors = [m.con.cursor() for _ in range(4)]

    def call(cursor):
        try:
            for _ in range(5):
                rows = _infer(SimpleNamespace(con=cursor), path, edges_sql, config).fetchall()
                answers.append({row[0]: row[1] for row in rows})
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=call, args=(c,)) for c in cursors]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert len(answers) == 20
    for got in answers:
        for i, key in enumerate(keys):
            assert got[str(key)] == pytest.approx(expected[i], rel=1e-5, abs=1e-6)


def test_the_extension_refuses_what_it_cannot_rebuild(papers, no_quantisation):
    m, paper, graph = papers
    gnn, _ = _estimator(m, paper, graph, "binary_classification", 2, "self")
    path = po.export_onnx(gnn)
    edges_sql = get_edges_query(graph, undirected=True)
    config = gnn.property_transformer.to_json()
    assert len(_infer(m, path, edges_sql, config).fetchall()) == len(KEYS)
    table = paper.table_name
    for hostile in (f'DROP TABLE "{table}"', f'SELECT 1; DROP TABLE "{table}"', f'DELETE FROM "{table}"'):
        with pytest.raises(Exception, match="sovra_gnn_infer"):
            _infer(m, path, hostile, config)
    assert m.con.execute(f'SELECT count(*) FROM "{table}"').fetchone() == (len(KEYS),)
    wide = config.replace('"Paper.title": 16', '"Paper.title": 384')
    with pytest.raises(Exception, match="encoded with 384 columns"):
        _infer(m, path, edges_sql, wide)
    with pytest.raises(Exception, match="lacks the member \"text_dims\""):
        _infer(m, path, edges_sql, config[: config.index(', "text_dims"')] + "}")
    with pytest.raises(Exception, match="predicts the concept 'Paper', not 'Edge'"):
        _infer(m, path, edges_sql, config, concept="Edge")
    narrow = config.replace('"year"', '"no_such_column"', 1)
    with pytest.raises(Exception, match="columns wide, the network takes"):
        _infer(m, path, edges_sql, narrow)
    m.define(paper.new(id=1000))
    with pytest.raises(Exception, match="the network was exported for 10"):
        _infer(m, path, edges_sql, config)


def test_without_the_library_the_extension_answers_false_and_refuses(sovra_extension_path, tmp_path):
    # A process of its own: the library, once loaded, stays loaded for the process.
    script = textwrap.dedent(
        """
        import duckdb, sys
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
        con.execute("SET sovra_onnxruntime_override_path = '/nonexistent/libonnxruntime.so.1'")
        print(con.execute("SELECT sovra_has_onnxruntime()").fetchone()[0])
        try:
            con.execute("SELECT * FROM sovra_gnn_infer('m.onnx', 'Paper', 'SELECT 1', '{}', 'regression')")
        except duckdb.Error as error:
            print(error)
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(
        [sys.executable, "-c", script, sovra_extension_path], capture_output=True, text=True, env=env, timeout=120
    )
    lines = done.stdout.strip().splitlines()
    assert lines[0] == "False", done.stderr
    assert "sovra_gnn_infer: ONNX Runtime is not available" in lines[1]
    assert "/nonexistent/libonnxruntime.so.1" in lines[1]


def test_a_model_loads_the_wheels_library(sovra_model):
    assert sovra_model.con.execute("SELECT sovra_has_onnxruntime()").fetchone() == (True,)


@pytest.mark.parametrize("task_type, primary, featureless, high_pass", [
    pytest.param("binary_classification", "self", True, None, id="binary-self-featureless"),
    pytest.param("regression", "cross", False, None, id="regression-cross-concept"),
    pytest.param("multiclass_classification", "self", False, ("Paper", "to", "Paper"), id="multiclass-high-pass-self"),
    pytest.param("binary_classification", "cross", True, ("Paper", "written__by", "Author"),
                 id="binary-high-pass-cross-concept-featureless"),
])
def test_the_tensor_back_ends_network_predicts_in_database_as_on_the_host(
    papers, no_quantisation, task_type, primary, featureless, high_pass
):
    from kelvo_duckdb.reasoners.predictive.predictive_nn import get_hetero_conv_module

    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, task_type, 1, primary, featureless)
    network = _train_own_network(gnn, keys, task_type)
    if high_pass is not None:  # this relation's convolutions alone subtract the neighbours' messages
        for layer in (network.conv1, network.conv2):
            for etype in gnn.edge_index_dict:
                get_hetero_conv_module(layer, etype).high_pass = False
        before = _host_logits(gnn)
        for layer in (network.conv1, network.conv2):
            get_hetero_conv_module(layer, high_pass).high_pass = True
        assert np.abs(_host_logits(gnn) - before).max() > 1e-3
    po.run_onnx_inference(gnn, "sovra_pred_nn", "Paper", None, [])
    got = _table(m, "sovra_pred_nn")
    probs, labels_, values = _triple(_host_logits(gnn), task_type)
    for i, key in enumerate(keys):
        p, label, value = got[str(key)]
        assert p == pytest.approx(probs[i], rel=1e-5, abs=1e-6)
        assert value == pytest.approx(values[i], rel=1e-5, abs=1e-5)
        if task_type != "regression":
            assert label == labels_[i]


def test_edges_query_types_may_arrive_in_quotes(papers, no_quantisation):
    m, paper, graph = papers
    gnn, _ = _estimator(m, paper, graph, "binary_classification", 2, "self")
    path = po.export_onnx(gnn)
    config = gnn.property_transformer.to_json()
    pairs = " UNION ALL ".join(f"SELECT {s} AS src, {{t}} AS src_type, {d} AS dst, {{t}} AS dst_type, 1.0 AS weight"
                               for s, d in CITES)
    plain = sorted(_infer(m, path, pairs.format(t="'Paper'"), config).fetchall())
    quoted = sorted(_infer(m, path, pairs.format(t="'''Paper'''"), config).fetchall())
    other = sorted(_infer(m, path, pairs.format(t="'Author'"), config).fetchall())
    assert plain == quoted
    assert plain != other  # edges of another type are not read


@pytest.mark.parametrize("task_type, target", [("binary_classification", "label"), ("regression", "impact")])
def test_predictions_of_a_fitted_estimator_in_database_equal_its_host_route(
    sovra_model, no_quantisation, task_type, target
):
    import gnn_papers

    from kelvo_duckdb.reasoners.predictive.predictive import GNN

    w = gnn_papers.build(sovra_model)
    gnn = GNN(
        graph=w.graph, property_transformer=gnn_papers.transformer(w),
        train=gnn_papers.split_query(w, "train", target), task_type=task_type, n_epochs=30, lr=0.02,
    )
    gnn.fit()
    table = "sovra_pred_" + gnn.gnn_name
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gnn.predictions(w.paper)
    assert not [str(c.message) for c in caught if str(c.message).startswith("sovra: ")]  # served in the database
    in_db = _table(sovra_model, table)
    exported = gnn.onnx_model_path
    assert exported and os.path.exists(exported)
    gnn.onnx_model_path = exported + ".gone"  # the cached file is missing: the extension refuses, the host serves
    with pytest.warns(UserWarning, match="sovra: "):
        gnn.predictions(w.paper, use_cached_onnx_export=True)
    host = _table(sovra_model, table)
    assert sorted(in_db) == sorted(host) and len(host) == len(gnn_papers.PAPERS)
    for key, (p, label, value) in host.items():
        assert in_db[key][0] == pytest.approx(p, rel=1e-5, abs=1e-6)
        assert in_db[key][2] == pytest.approx(value, rel=1e-5, abs=1e-5)
        if task_type != "regression":
            assert in_db[key][1] == label


def test_a_domain_with_a_repeated_key_and_a_key_without_a_node_gives_the_hosts_rows(sovra_model, no_quantisation):
    """In the database as on the host: one row per domain entry, in its order; a key with no node gets 0.0, 0, 0.0."""
    import gnn_papers

    from kelvo_duckdb.reasoners.predictive.predictive import GNN

    w = gnn_papers.build(sovra_model)
    gnn = GNN(graph=w.graph, property_transformer=gnn_papers.transformer(w),
              train=gnn_papers.split_query(w, "train", "label"), task_type="binary_classification", n_epochs=5)
    gnn.fit()
    some = sovra_model.con.execute(f'SELECT id FROM "{w.paper.table_name}" ORDER BY id LIMIT 2').fetchall()
    keys = [some[1][0], some[0][0], some[1][0], 999999]

    class Domain:
        def to_df(self):
            return __import__("pandas").DataFrame({"id": keys})

    table = '"sovra_pred_' + gnn.gnn_name + '"'
    routes = {}
    for route in ("database", "host"):
        if route == "host":
            gnn.onnx_model_path += ".gone"  # the extension refuses the missing file: the host serves
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gnn.predictions(Domain(), use_cached_onnx_export=route == "host")
        assert any(str(c.message).startswith("sovra: ") for c in caught) == (route == "host")
        routes[route] = sovra_model.con.execute(
            "SELECT id, probs, predicted_labels, predicted_value FROM " + table).fetchall()
        types = sovra_model.con.execute("DESCRIBE " + table).fetchall()
        routes[route + " types"] = [(r[0], r[1]) for r in types if r[0] in ("id", "probs", "predicted_labels", "predicted_value")]
    db, host = routes["database"], routes["host"]
    assert [r[0] for r in db] == [r[0] for r in host] == [str(k) for k in keys]
    assert db[3][1:] == host[3][1:] == (0.0, 0, 0.0)
    assert db[0][1:] == db[2][1:]
    for got, want in zip(db, host):
        assert got[1] == pytest.approx(want[1], rel=1e-5, abs=1e-6) and got[2] == want[2]
    assert routes["database types"] == routes["host types"]


def test_the_private_export_directory_is_removed_when_the_process_exits(tmp_path):
    """A process that predicted in the database leaves no export directory or model file behind."""
    script = textwrap.dedent(
        """
        import os, sys, warnings
        sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests", "support")]
        warnings.simplefilter("ignore")
        import gnn_papers
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.reasoners.predictive.predictive import GNN
        m = Model()
        w = gnn_papers.build(m)
        gnn = GNN(graph=w.graph, property_transformer=gnn_papers.transformer(w),
                  train=gnn_papers.split_query(w, "train", "label"), n_epochs=2)
        gnn.fit()
        gnn.predictions(w.paper)
        print(gnn.onnx_model_path)
        print(os.path.exists(gnn.onnx_model_path))
        """
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["TMPDIR"] = str(tmp_path)
    env.pop("SOVRA_DB_PATH", None)
    done = subprocess.run([sys.executable, "-c", script, root], capture_output=True, text=True, env=env, timeout=300)
    path, existed = done.stdout.strip().splitlines()[-2:]
    assert existed == "True", done.stderr
    assert os.path.dirname(path).startswith(str(tmp_path / "sovra_onnx_"))
    assert not os.path.exists(os.path.dirname(path))
    assert not [p for p in os.listdir(tmp_path) if p.startswith("sovra_onnx_")]


def test_the_extension_refuses_a_configuration_or_network_that_gives_no_answer(papers, no_quantisation, tmp_path):
    """A deviation of 0, a negative category code or logits without columns: refused by name, no rows."""
    import json

    m, paper, graph = papers
    gnn, _ = _estimator(m, paper, graph, "binary_classification", 2, "self")
    path = po.export_onnx(gnn)
    edges_sql = get_edges_query(graph, undirected=True)
    config = json.loads(gnn.property_transformer.to_json())
    for change, message in [
        (lambda c: c["continuous_stats"]["Paper.year"].__setitem__(1, 0.0),
         'the statistics of "Paper.year" need a finite mean and a standard deviation above 0'),
        (lambda c: c["continuous_stats"]["Paper.year"].__setitem__(0, float("nan")),
         'the statistics of "Paper.year" need a finite mean'),
        (lambda c: c["category_maps"]["Paper.venue"].__setitem__("kdd", -1),
         'the category map of "Paper.venue" gives "kdd" the negative code -1'),
    ]:
        bad = json.loads(json.dumps(config))
        change(bad)
        with pytest.raises(Exception, match="sovra_gnn_infer: " + __import__("re").escape(message)):
            _infer(m, path, edges_sql, json.dumps(bad))

    class NoOutputs(torch.nn.Module):
        def forward(self, x_dict, edge_index_dict):
            return {"Paper": x_dict["Paper"][:, :0]}

    gnn.torch_model = NoOutputs()
    empty = po.export_onnx(gnn, str(tmp_path / "none.onnx"))
    with pytest.raises(Exception, match="sovra_gnn_infer: the network's logits have no columns"):
        _infer(m, empty, edges_sql, json.dumps(config))


def test_the_default_prediction_reuses_the_export_until_the_next_fit(sovra_model):
    import gnn_papers

    from kelvo_duckdb.reasoners.predictive.predictive import GNN

    w = gnn_papers.build(sovra_model)
    gnn = GNN(graph=w.graph, property_transformer=gnn_papers.transformer(w),
              train=gnn_papers.split_query(w, "train", "label"), n_epochs=2)
    table = '"sovra_pred_' + gnn.gnn_name + '"'

    def predict():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gnn.predictions(w.paper)
        assert not [c for c in caught if str(c.message).startswith("sovra: ")]  # served in the database
        path = gnn.onnx_model_path
        return path, os.stat(path).st_mtime_ns, sorted(sovra_model.con.execute("SELECT * FROM " + table).fetchall())

    gnn.fit()
    first = predict()
    again = predict()
    assert again[:2] == first[:2]  # the same file, not written again
    assert [r[0] for r in again[2]] == [r[0] for r in first[2]]
    for got, want in zip(again[2], first[2]):
        assert got[1] == pytest.approx(want[1], rel=1e-6) and got[2:] == want[2:]
    gnn.fit()
    refit = predict()
    assert refit[1] != first[1]  # a new fit: exported again


def test_a_translation_registered_between_two_exports_is_what_the_next_export_computes(papers, no_quantisation):
    """The exporter's translation table serves again only while nothing was registered into it since."""
    from onnxscript import opset18 as op
    from onnxscript.function_libs.torch_lib import registration

    m, paper, graph = papers
    gnn, keys = _estimator(m, paper, graph, "binary_classification", 2, "self")

    class Hypot(torch.nn.Module):  # an operation the exporter has no translation of
        def forward(self, x_dict, edge_index_dict):
            x = x_dict["Paper"]
            return {"Paper": torch.hypot(x[:, 0:2], x[:, 2:4]) * 5.0}

    gnn.torch_model = Hypot()
    path = str(po._default_dir()) + "/hypot.onnx"
    with pytest.raises(Exception, match="hypot"):
        po.export_onnx(gnn, path)
    assert "aten::hypot" not in registration.default_registry
    try:
        @registration.torch_op("aten::hypot", trace_only=True)
        def larger_magnitude(self, other):
            return op.Max(op.Abs(self), op.Abs(other))

        po.export_onnx(gnn, path)
    finally:
        registration.default_registry._registry.pop("aten::hypot", None)
    rows = _infer(m, path, get_edges_query(graph, undirected=True), gnn.property_transformer.to_json()).fetchall()
    got = {row[0]: row[1:] for row in rows}
    x = np.asarray(gnn.features_dict["Paper"], dtype=np.float64)
    probs = _triple(np.maximum(abs(x[:, 0:2]), abs(x[:, 2:4])) * 5.0, "binary_classification")[0]
    assert sorted(got) == sorted(str(k) for k in keys)
    for i, key in enumerate(keys):
        assert got[str(key)][0] == pytest.approx(probs[i], rel=1e-5, abs=1e-6), key
    # The registration gone, the next export is refused again.
    with pytest.raises(Exception, match="hypot"):
        po.export_onnx(gnn, path)
