"""ONNX export of a trained graph network and inference inside the database.

``export_onnx`` writes the estimator's tensor-back-end network (or its
pretraining model) to an ONNX file for the predicted node type, the primary
node type. The file has two inputs and one output:

- ``x``: FLOAT32 [node_count, num_features], the primary type's feature rows
  in the estimator's row order (rows vary, the width is fixed);
- ``edge_index``: INT64 [2, num_edges], row numbers of ``x``; read only when
  the primary edge type (the first of the estimator's edge types) joins the
  primary type to itself;
- ``logits``: FLOAT32 [node_count, C], the network's output for those rows.

Every other node type's features and every other edge type's edges are frozen
into the file as constants; node types that took part in training without
features get the matrix of ones training gave them. Operator set 17. The
estimator's own network is written from its known structure
(``predictive_onnx_graph``), in milliseconds; any other network (a pretraining
model, a caller's module) by PyTorch's graph-capturing exporter, which costs
seconds per export and more for the first. The file records in its metadata the
primary node type, its row count and feature width, and whether
``edge_index`` is read, which the extension checks before it runs the file.
After writing, the file is replaced by its INT8 dynamically quantised version
when ONNX Runtime's quantisation tool is there and succeeds.

``run_onnx_inference`` runs the extension's ``sovra_gnn_infer`` over such a
file and keeps its rows (``id``, ``probs``, ``predicted_labels``,
``predicted_value``) as a table; the extension rebuilds the primary type's
features from the transformer's configuration and its edges from the graph's
edge query. It refuses what the extension cannot rebuild as the host does, so
that the caller predicts on the host instead.

The export runs on a thread of its own while the calling thread waits for it:
Ctrl-C raises ``KeyboardInterrupt`` in the wait, within moments, and never
inside the exporter, whose imports and tracing are not written to be stopped
half-way (a signal landing there could leave the interpreter to die of it at
exit). A stopped export finishes on its thread, silently, and the next export
waits for it.
"""

import atexit
import logging
import os
import shutil
import sys
import tempfile
import threading
import warnings

import kelvo_duckdb.log as log
from kelvo_duckdb.reasoners.predictive import predictive_onnx_graph
from kelvo_duckdb.sql_text import quote_identifier

# Metadata keys of an exported file, read by the extension.
_META_NODE_TYPE = "sovra_node_type"
_META_NODE_COUNT = "sovra_node_count"
_META_FEATURE_WIDTH = "sovra_feature_width"
_META_EDGE_INPUT = "sovra_edge_input"

# The edge label that data preparation gives edges read through the graph's edge query.
_EDGE_QUERY_LABEL = "to"

_EXPORT_REFUSAL = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. "
    "The 1-nearest-neighbor fallback model cannot be exported to ONNX."
)

_private_dir = None
_private_dir_pid = None


def _default_dir():
    """A directory of this process only (mode 0700), made on first use and removed, with its files, at exit."""
    global _private_dir, _private_dir_pid
    if _private_dir is None or _private_dir_pid != os.getpid() or not os.path.isdir(_private_dir):
        _private_dir = tempfile.mkdtemp(prefix="sovra_onnx_")
        _private_dir_pid = os.getpid()
        atexit.register(_remove_private_dir, _private_dir, _private_dir_pid)
    return _private_dir


def _remove_private_dir(path, pid):
    # A forked child inherits the exit hook; only the process that made the directory removes it.
    if os.getpid() == pid:
        shutil.rmtree(path, ignore_errors=True)


def _has_torch_pyg():
    """The tensor back end's availability flag, read afresh."""
    import importlib

    try:
        predictive_nn = importlib.import_module("kelvo_duckdb.reasoners.predictive.predictive_nn")
    except ImportError as exc:
        if getattr(exc, "name", None) != "kelvo_duckdb.reasoners.predictive.predictive_nn":
            raise
        # The tensor back end's module is not part of this build: the flag is
        # whether its two libraries import.
        try:
            import torch  # noqa: F401
            import torch_geometric  # noqa: F401
        except ImportError:
            return False
        return True
    return bool(getattr(predictive_nn, "HAS_TORCH_PYG", False))


def _primary_node_type(gnn):
    train_cname = getattr(gnn, "train_cname", None)
    if train_cname:
        return train_cname
    node_types = list(gnn.node_to_idx)
    if not node_types:
        raise ValueError(
            "export_onnx(): the estimator has no training concept and no node type; fit it on a graph first."
        )
    return node_types[0]


def _primary_edge_type(gnn, node_type):
    edge_types = list(gnn.edge_index_dict)
    if edge_types:
        return tuple(edge_types[0])
    return (node_type, _EDGE_QUERY_LABEL, node_type)


def _node_count(gnn, node_type, edge_index_dict):
    """Nodes of a type without features: as many as the estimator indexed (else the edges reach)."""
    idx_to_node = getattr(gnn, "idx_to_node", None) or {}
    if node_type in idx_to_node:
        return len(idx_to_node[node_type])
    node_to_idx = getattr(gnn, "node_to_idx", None) or {}
    if node_type in node_to_idx:
        return len(set(node_to_idx[node_type].values()))
    count = 0
    for (src, _rel, dst), pairs in edge_index_dict.items():
        for a, b in pairs:
            if src == node_type:
                count = max(count, int(a) + 1)
            if dst == node_type:
                count = max(count, int(b) + 1)
    return count


def _network_features(gnn):
    """The estimator's feature matrices plus the ones matrix of every featureless node type of the graph."""
    import numpy as np

    features = dict(gnn.features_dict)
    for src, _rel, dst in gnn.edge_index_dict:
        for node_type in (src, dst):
            if node_type not in features:
                features[node_type] = np.ones((_node_count(gnn, node_type, gnn.edge_index_dict), 1), dtype=np.float32)
    return features


def _edge_tensor(pairs):
    import torch

    if len(pairs) == 0:
        return torch.zeros((2, 0), dtype=torch.int64)
    return torch.as_tensor([[int(a) for a, _ in pairs], [int(b) for _, b in pairs]], dtype=torch.int64)


_wrapper = None


def _wrapper_class():
    global _wrapper
    if _wrapper is not None:
        return _wrapper
    import torch

    class HomoONNXWrapper(torch.nn.Module):
        """The heterogeneous network seen as one node type with one edge list.

        ``forward(x, edge_index)`` gives the network the primary type's
        features ``x`` beside the frozen features of every other type, and
        ``edge_index`` as the primary edge type's edges when that type joins
        the primary type to itself (else its frozen edges), and returns the
        network's output for the primary type. Frozen tensors are keyed by
        position ("f0", "e0", ...), so any node type or relation name works.
        """

        def __init__(self, hetero_model, node_type, edge_type, features_dict, edge_index_dict):
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = tuple(edge_type)
            self.other_features = torch.nn.ParameterDict()
            self.feature_types = []
            for name, matrix in features_dict.items():
                if name == node_type:
                    continue
                tensor = torch.as_tensor(matrix).to(torch.float32)
                self.other_features["f" + str(len(self.feature_types))] = torch.nn.Parameter(tensor, requires_grad=False)
                self.feature_types.append(name)
            src, _rel, dst = self.edge_type
            self.can_map_edges = src == node_type and dst == node_type
            self.other_edges = torch.nn.ParameterDict()
            # Every edge type in the estimator's order; None marks the input's place.
            self.edge_types = []
            self.edge_slots = []
            for key, pairs in edge_index_dict.items():
                key = tuple(key)
                self.edge_types.append(key)
                if self.can_map_edges and key == self.edge_type:
                    self.edge_slots.append(None)
                    continue
                slot = "e" + str(len(self.other_edges))
                self.other_edges[slot] = torch.nn.Parameter(_edge_tensor(pairs), requires_grad=False)
                self.edge_slots.append(slot)

        def forward(self, x, edge_index):
            x_dict = {self.node_type: x}
            for index, name in enumerate(self.feature_types):
                x_dict[name] = self.other_features["f" + str(index)]
            ei_dict = {}
            for key, slot in zip(self.edge_types, self.edge_slots):
                ei_dict[key] = edge_index if slot is None else self.other_edges[slot]
            if self.edge_type not in ei_dict:
                ei_dict[self.edge_type] = edge_index
            return self.hetero_model(x_dict, ei_dict)[self.node_type]

    _wrapper = HomoONNXWrapper
    return _wrapper


def __getattr__(name):
    # The wrapper class needs torch, which is imported only when it is asked for.
    if name == "HomoONNXWrapper":
        return _wrapper_class()
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))


class _IndexAddAggregation:
    """While exporting, the graph library's sum and mean aggregations add rows with ``index_add``.

    The exporter writes ``index_add`` as ONNX ScatterND, which ONNX Runtime
    runs several times faster than the ScatterElements that the library's
    ``scatter_add`` becomes; the sums are the same. Other reductions keep the
    library's own code. The library's binding is restored afterwards.
    """

    def __enter__(self):
        try:
            import torch_geometric.nn.aggr.base as aggr_base
        except ImportError:
            self.module = None
            return self
        self.module = aggr_base
        self.original = aggr_base.scatter
        original = self.original

        def scatter(src, index, dim=0, dim_size=None, reduce="sum"):
            if reduce not in ("sum", "add", "mean") or index.dim() != 1:
                return original(src, index, dim, dim_size, reduce)
            dim = dim % src.dim()
            size = list(src.shape)
            size[dim] = dim_size if dim_size is not None else int(index.max()) + 1 if index.numel() else 0
            out = src.new_zeros(size).index_add(dim, index, src)
            if reduce != "mean":
                return out
            count = src.new_zeros(size[dim]).index_add(0, index, src.new_ones(index.numel()))
            shape = [1] * src.dim()
            shape[dim] = -1
            return out / count.clamp(min=1).view(shape)

        aggr_base.scatter = scatter
        return self

    def __exit__(self, *exc):
        if self.module is not None:
            self.module.scatter = self.original
        return False


class _ReusedTranslationTable:
    """While exporting, the exporter's table of operator translations is built once per process.

    The exporter builds the table afresh on every call from its translation
    libraries (about 2 s, and an export on a fresh table costs some more: a
    warm export takes ~4 s with it, ~1.4 s without); what it holds depends only
    on what those libraries have registered, which only grows. The table is
    kept with a count of their registrations and every export gets a copy of
    it (its own lists, so that what an export adds stays in that export) while
    the count is unchanged; a count that moved builds it again. The written
    file is the same. The exporter's own binding is restored afterwards.
    """

    _kept = {}  # opset version -> (registration count, table)

    @staticmethod
    def _registrations():
        from onnxscript.function_libs.torch_lib import registration
        from torch.onnx._internal.exporter._torchlib import _torchlib_registry

        own = len(getattr(_torchlib_registry, "_registry", ()))
        return own + sum(len(f.overloads) + len(f.complex) for f in registration.default_registry.values())

    def __enter__(self):
        self.table_class = None
        try:
            from torch.onnx._internal.exporter import _registration

            table_class = _registration.ONNXRegistry
            original = table_class.__dict__["from_torchlib"]
            build = original.__func__
            default_opset = _registration._constants.TORCHLIB_OPSET
            self._registrations()
        except (ImportError, AttributeError, KeyError):
            return self  # another exporter release: it builds its table as it will
        kept = self._kept
        registrations = self._registrations

        def from_torchlib(cls, opset_version=default_opset):
            entry = kept.get(opset_version)
            if cls is not table_class or entry is None or entry[0] != registrations():
                table = build(cls, opset_version)
                if cls is not table_class:
                    return table
                entry = kept[opset_version] = (registrations(), table)
            table = entry[1]
            copy = cls()
            copy._opset_version = table._opset_version
            copy.functions = {target: list(metas) for target, metas in table.functions.items()}
            return copy

        self.table_class, self.original = table_class, original
        table_class.from_torchlib = classmethod(from_torchlib)
        return self

    def __exit__(self, *exc):
        if self.table_class is not None:
            self.table_class.from_torchlib = self.original
        return False


# Loggers of the exporter and the quantiser: their progress and advice lines
# are about our own export, not anything the user asked for.
_LIBRARY_LOGGERS = ("torch", "torch.onnx", "torch.export", "torch._dynamo", "torch.fx",
                    "onnxscript", "onnx_ir", "onnx", "onnxruntime")


class _DropLibraryRecords(logging.Filter):
    """Drops records that the quantiser logs on the root logger."""

    def filter(self, record):
        return "onnxruntime" not in (record.pathname or "")


class _ThreadQuietStream:
    """A text stream that drops what the thread that made it writes and passes on every other's."""

    def __init__(self, stream):
        self.stream = stream
        self.thread = threading.get_ident()

    def write(self, text):
        if threading.get_ident() == self.thread:
            return len(text)
        return self.stream.write(text)

    def flush(self):
        if threading.get_ident() != self.thread:
            self.stream.flush()

    def __getattr__(self, name):
        return getattr(self.stream, name)


class _quiet_libraries:
    """Silence the exporter's and quantiser's own output for the length of the block.

    Their progress lines (printed on standard output), log lines and warnings
    are dropped; errors still raise. The loggers' levels, the root logger's
    handlers and filters and the warning filters are restored afterwards.
    """

    def __enter__(self):
        self.levels = []
        for name in _LIBRARY_LOGGERS:
            lib_logger = logging.getLogger(name)
            self.levels.append((lib_logger, lib_logger.level))
            lib_logger.setLevel(logging.ERROR)
        root = logging.getLogger()
        self.root_filter = _DropLibraryRecords()
        root.addFilter(self.root_filter)
        # A bare logging.warning() on an unconfigured root would install a
        # handler for good (logging.basicConfig); a placeholder prevents it.
        self.placeholder = None
        if not root.handlers:
            self.placeholder = logging.NullHandler()
            root.addHandler(self.placeholder)
        self.warnings = warnings.catch_warnings()
        self.warnings.__enter__()
        warnings.simplefilter("ignore")
        # Only this thread's output is dropped: a caller whose wait Ctrl-C stopped goes on printing
        # while the export finishes here.
        self.stdout = _ThreadQuietStream(sys.stdout)
        sys.stdout = self.stdout
        return self

    def __exit__(self, *exc):
        if sys.stdout is self.stdout:
            sys.stdout = self.stdout.stream
        self.warnings.__exit__(*exc)
        root = logging.getLogger()
        root.removeFilter(self.root_filter)
        if self.placeholder is not None:
            root.removeHandler(self.placeholder)
        for lib_logger, level in self.levels:
            lib_logger.setLevel(level)
        return False


def _write_metadata(path, entries):
    import onnx

    model = onnx.load(path)
    kept = [prop for prop in model.metadata_props if prop.key not in entries]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    for key, value in entries.items():
        prop = model.metadata_props.add()
        prop.key = key
        prop.value = value
    onnx.save(model, path)


def _quantize(path, metadata):
    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        quant_path = path + ".quant"
        quantize_dynamic(model_input=path, model_output=quant_path, weight_type=QuantType.QInt8)
        if os.path.exists(quant_path):
            _write_metadata(quant_path, metadata)
            os.replace(quant_path, path)
            log.info("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as exc:
        log.warning("WARNING: Could not quantize ONNX model to INT8: " + str(exc) + ". Proceeding with FP32 model.")


def export_onnx(gnn, path=None):
    """Write the estimator's trained network to an ONNX file and return its path.

    ``path`` None writes "sovra_gnn_<gnn_name>.onnx" in a directory private to
    this process. The path is also stored in ``gnn.onnx_model_path``. Needs
    PyTorch with PyTorch Geometric and a tensor-back-end network or a
    pretraining model; an estimator trained on the array back end or the
    nearest-neighbour fallback raises ``RuntimeError``. The file is INT8
    quantised when ONNX Runtime's quantiser is there.
    """
    return _export(gnn, path, quantize=True)


# One export at a time: an export whose caller Ctrl-C stopped still runs, and the next one waits for it.
_EXPORT_LOCK = threading.Lock()


def _export(gnn, path, quantize):
    """Export on a thread of its own (see the module text); the calling thread waits for it."""
    if threading.current_thread() is not threading.main_thread():
        with _EXPORT_LOCK:
            return _export_here(gnn, path, quantize)
    done = threading.Event()
    outcome = {}

    def export():
        try:
            with _EXPORT_LOCK:
                outcome["path"] = _export_here(gnn, path, quantize)
        except BaseException as exc:  # handed to the waiting caller
            outcome["error"] = exc
        finally:
            done.set()

    threading.Thread(target=export, name="kelvo-duckdb-network-export").start()
    while not done.wait(0.05):
        pass
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["path"]


def _export_here(gnn, path, quantize):
    has_torch_pyg = _has_torch_pyg()
    network = gnn.torch_model
    if network is None:
        network = gnn.pretrained_model
    if not has_torch_pyg or network is None:
        raise RuntimeError(_EXPORT_REFUSAL)
    import numpy as np

    if path is None:
        path = os.path.join(_default_dir(), "sovra_gnn_" + str(gnn.gnn_name) + ".onnx")
    node_type = _primary_node_type(gnn)
    if node_type not in gnn.features_dict:
        raise KeyError(
            "export_onnx(): the estimator has no feature matrix for its node type " + repr(node_type)
            + "; fit it on a graph that holds that concept."
        )
    primary = np.asarray(gnn.features_dict[node_type])
    node_count, num_features = int(primary.shape[0]), int(primary.shape[1])
    edge_type = _primary_edge_type(gnn, node_type)

    wrapper = _wrapper_class()(network, node_type, edge_type, _network_features(gnn), gnn.edge_index_dict)
    wrapper.eval()
    metadata = {
        _META_NODE_TYPE: str(node_type),
        _META_NODE_COUNT: str(node_count),
        _META_FEATURE_WIDTH: str(num_features),
        _META_EDGE_INPUT: "1" if wrapper.can_map_edges else "0",
    }
    # The estimator's own network is written from its structure; any other goes through the exporter.
    if not predictive_onnx_graph.write_model(wrapper, num_features, metadata, path):
        pairs = gnn.edge_index_dict.get(edge_type, []) if wrapper.can_map_edges else []
        _trace_export(wrapper, pairs, node_count, num_features, path)
        _write_metadata(path, metadata)
    if quantize:
        with _quiet_libraries():
            _quantize(path, metadata)
    gnn.onnx_model_path = path
    gnn._onnx_export_key = _export_key(gnn)
    gnn._onnx_export_quantized = bool(quantize)
    return path


def _trace_export(wrapper, pairs, node_count, num_features, path):
    """Export ``wrapper`` with PyTorch's graph-capturing exporter, ``pairs`` the example edges."""
    import torch

    example_x = torch.zeros((node_count, num_features), dtype=torch.float32)
    example_edges = _edge_tensor(pairs)
    dim = torch.export.Dim.DYNAMIC
    with torch.no_grad(), _IndexAddAggregation(), _ReusedTranslationTable(), _quiet_libraries():
        torch.onnx.export(
            wrapper,
            (example_x, example_edges),
            path,
            input_names=["x", "edge_index"],
            output_names=["logits"],
            dynamic_shapes={"x": {0: dim}, "edge_index": {1: dim}},
            opset_version=17,
            dynamo=True,
            verbose=False,
        )


def _export_key(gnn):
    """What an export was made from: the network object itself and the fit it came from."""
    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    return (network, getattr(gnn, "_fit_generation", 0))


def _export_is_current(gnn):
    path = getattr(gnn, "onnx_model_path", None)
    recorded = getattr(gnn, "_onnx_export_key", None)
    current = _export_key(gnn)
    return (
        path is not None and os.path.isfile(path) and recorded is not None
        and recorded[0] is current[0] and recorded[1] == current[1]
    )


def _check_rebuildable(gnn, src_cname):
    """Refuse what the extension cannot compute as the host does (the caller then predicts on the host)."""
    node_type = _primary_node_type(gnn)
    if src_cname != node_type:
        raise ValueError(
            "run_onnx_inference(): the exported network predicts " + repr(node_type) + ", not "
            + repr(src_cname) + "; predict " + repr(src_cname) + " on the host."
        )
    transformer = gnn.property_transformer
    for (concept_name, name), entry in getattr(transformer, "text_models", {}).items():
        if concept_name == src_cname and not (isinstance(entry, str) and entry == "hash_fallback"):
            raise ValueError(
                "run_onnx_inference(): the text property " + repr(name) + " of " + repr(src_cname)
                + " is encoded by a sentence encoder, which the extension does not run; "
                "use PropertyTransformer(text_encoding=\"hash\") for in-database inference."
            )
    edge_type = _primary_edge_type(gnn, node_type)
    if edge_type[0] == node_type and edge_type[2] == node_type and edge_type[1] != _EDGE_QUERY_LABEL:
        raise ValueError(
            "run_onnx_inference(): the network reads the edges of the relation " + repr(edge_type[1])
            + " of " + repr(node_type) + ", which the graph's edge query does not list; predict on the host."
        )


def run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=False):
    """Predict every node of ``src_cname`` inside the database into the table ``tbl_name``.

    Exports the network first unless ``use_cached_onnx_export`` is true and an
    earlier export is recorded, or the last export was made from the same
    network since its last fit and its file is still there. The table holds ``id`` (the key as text),
    ``probs``, ``predicted_labels`` and ``predicted_value`` per node; with a
    ``domain`` it keeps only the rows of ``ids``. Errors propagate: the caller
    then predicts on the host.
    """
    _check_rebuildable(gnn, src_cname)
    # The stored predictions are those of the network that was fitted and scored: the file is exported
    # without quantisation, unless the caller asks for the file of an earlier export (quantised when
    # export_onnx() wrote it). An unquantised file of the same fit serves again.
    cached = use_cached_onnx_export and getattr(gnn, "onnx_model_path", None) is not None
    if not cached and not (_export_is_current(gnn) and not getattr(gnn, "_onnx_export_quantized", True)):
        _export(gnn, os.path.join(_default_dir(), "sovra_gnn_" + str(gnn.gnn_name) + ".scored.onnx"), quantize=False)
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_data loads pyarrow
    from kelvo_duckdb.reasoners.predictive.predictive_data import get_edges_query

    edges_sql = get_edges_query(gnn.graph, undirected=not gnn.graph.directed)
    pt_json = gnn.property_transformer.to_json()
    q_tbl_name = quote_identifier(tbl_name)
    con = gnn.model.con
    inferred = "SELECT * FROM sovra_gnn_infer(?, ?, ?, ?, ?)"
    params = [gnn.onnx_model_path, src_cname, edges_sql, pt_json, gnn.task_type]
    if domain is not None:
        # One row per entry of the domain, in its order, as the host writes them: an entity listed
        # twice gets two rows, and a key with no node the host's 0.0, 0, 0.0.
        inferred = (
            "SELECT w.id, COALESCE(n.probs, 0.0) AS probs, COALESCE(n.predicted_labels, 0) AS predicted_labels,"
            " COALESCE(n.predicted_value, 0.0) AS predicted_value"
            " FROM (SELECT unnest(?::VARCHAR[]) AS id, unnest(range(1, len(?::VARCHAR[]) + 1)) AS pos) AS w"
            " LEFT JOIN (" + inferred + ") AS n ON n.id = w.id ORDER BY w.pos"
        )
        wanted = [str(value) for value in ids]
        params = [wanted, wanted] + params
    con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
    con.execute(
        "\n        CREATE TABLE " + q_tbl_name + " AS"
        "\n        SELECT id::VARCHAR AS id, probs::DOUBLE AS probs, predicted_labels::BIGINT AS predicted_labels,"
        " predicted_value::DOUBLE AS predicted_value FROM (" + inferred + ");\n    ",
        params,
    )
