"""The graph neural network estimator.

``GNN`` trains a node-level network over a graph view of the model: the
nodes of its concepts, their properties turned into features by a
``PropertyTransformer`` and its typed edges. ``fit()`` trains one of three
back ends: the tensor back end (PyTorch with PyTorch Geometric) whenever it
imports; without it the array back end, which trains the same network in
NumPy; or, only when asked for with ``allow_fallback=True``, a
structure-blind nearest-neighbour model. Predictions, explanations, ONNX
export, pretraining and embeddings are reached from the estimator.

Everything the later operations need is kept as plain attributes of the
estimator. The prediction routines and the relation they return live in
``predictive_predict`` (offered here under their old names); whether the
tensor back end could be imported is read from ``HAS_TORCH_PYG``, this
module's copy of the back end's flag.
"""

import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple
import numbers
import warnings

from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.reasoners.predictive.predictive_data import (
    get_df,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)
from kelvo_duckdb.reasoners.predictive.predictive_metrics import validate_eval_metric
from kelvo_duckdb.reasoners.predictive.predictive_estimator import (  # noqa: F401  (offered under this module's name)
    check_finite_targets,
    estimator_repr,
    get_target_property_name,
)
from kelvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG, resolve_torch_device
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
import kelvo_duckdb.log as log
from kelvo_duckdb.reasoners.predictive.predictive_onnx import export_onnx
from kelvo_duckdb.reasoners.predictive.predictive_transformer import FallbackModel
from kelvo_duckdb.reasoners.predictive.predictive_nn import assign_node_labels
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.table_rebuild import add_column
from kelvo_duckdb.reasoners.predictive.predictive_explain import explain
from kelvo_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
)
from kelvo_duckdb.reasoners.predictive.predictive_predict import (  # noqa: F401  (offered under this module's name)
    GNNPredictionRelation,
    _register_concept_predictions_properties,
    _unique_frame_name,
    predictions,
    predictions_fallback,
)
from kelvo_duckdb.reasoners.predictive.predictive_pretrain import pretrain_gnn_local
from kelvo_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local, train_gnn_local
from kelvo_duckdb.reasoners.predictive.predictive_logic import compile_logic_constraints
from kelvo_duckdb.reasoners.predictive.predictive_numpy import (
    classify_relationship_homophily_numpy,
    evaluate_gnn_numpy,
    train_gnn_numpy,
)

if TYPE_CHECKING:
    from kelvo_duckdb.concept import Concept
    from kelvo_duckdb.reasoners.graph.graph import Graph
    from kelvo_duckdb.relationship import Relationship

# Tables, views and concepts an estimator names after its ``gnn_name``.
_NAMED_TABLE_PREFIXES = ("sovra_pred_", "sovra_explain_nodes_", "sovra_explain_edges_")
_NAMED_CONCEPT_PREFIXES = ("GNNPredictions_", "ExplainNode_", "ExplainEdge_")

_FALLBACK_REFUSAL = "\n".join(
    [
        "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind "
        "fallback was not requested.",
        "",
        "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message "
        "passing, so it ignores the edges entirely -- its predictions are not approximations of a GNN's, "
        "they come from a different model. It returns results rather than failing, which is why this now "
        "refuses by default: a run that silently substitutes it exits 0 and prints an authoritative-looking "
        "table.",
        "",
        "  pip install 'tolq-sovra[gnn]'      -- installs torch/torch_geometric, and is",
        " " * 38 + "the fix on any normal machine.",
        "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately.",
        "",
        "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no emscripten wheel, "
        "so allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN "
        "numbers.",
    ]
)

_FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor "
    "model over raw node features. This does NOT perform any graph message passing and is not equivalent "
    "to the requested GNN; predictions may differ materially from a real GNN trained on the same data."
)

_NUMPY_NOTICE = (
    "Sovra GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture "
    "(2-layer hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same "
    "training objective; no GPU, and explain() is supported but slower."
)

# A relation whose endpoint features are at most this similar passes high-pass messages.
_HIGH_PASS_SIMILARITY = 0.3


def _taken_names(model):
    """Lower-cased names of the database's tables and views; empty when they cannot be listed."""
    try:
        rows = model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()
    except Exception:
        return set()
    return {str(row[0]).lower() for row in rows}


def _next_gnn_name(model):
    """The next free ``gnn_<n>`` of the model.

    A counter kept on the model numbers its estimators; a number whose
    prediction or explanation tables already exist (an estimator of an earlier
    session of the same database file) or whose companion concepts the model
    already declares is skipped, so a new estimator never writes over another's
    tables.
    """
    taken = _taken_names(model)
    concepts = concepts_by_name(model)
    number = model.state.last_number("graph networks")
    while True:
        number += 1
        name = "gnn_" + str(number)
        if any((prefix + name).lower() in taken for prefix in _NAMED_TABLE_PREFIXES):
            continue
        if any(prefix + name in concepts for prefix in _NAMED_CONCEPT_PREFIXES):
            continue
        break
    model.state.number_drawn("graph networks", number)
    return name


def _node_count(index):
    """Nodes of a concept's index map: its largest row index + 1 (every key stands there twice)."""
    return max(index.values()) + 1 if index else 0


_GNN_TASK_TYPES = ("binary_classification", "multiclass_classification", "regression")
_GNN_COUNT_SETTINGS = {"n_epochs": "n_epochs=10", "hidden_channels": "hidden_channels=32", "out_channels": "out_channels=16"}


def _check_gnn_settings(task_type, hyperparams):
    """Refuse a task type or a training setting that could not train, naming the argument."""
    if not isinstance(task_type, str) or task_type not in _GNN_TASK_TYPES:
        raise ValueError(
            "GNN(task_type=" + repr(task_type) + "): the task type must be one of "
            + ", ".join(repr(t) for t in _GNN_TASK_TYPES) + "."
        )
    for name, example in _GNN_COUNT_SETTINGS.items():
        if name not in hyperparams:
            continue
        value = hyperparams[name]
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
            raise ValueError(
                "GNN(" + name + "=" + repr(value) + "): " + name + " must be a whole number of at least 1; "
                "write e.g. " + example + "."
            )
    if "lr" in hyperparams:
        lr = hyperparams["lr"]
        if isinstance(lr, bool) or not isinstance(lr, numbers.Real) or not math.isfinite(lr) or lr <= 0:
            raise ValueError(
                "GNN(lr=" + repr(lr) + "): the learning rate must be a finite number above 0; write e.g. lr=0.01."
            )


def _refuse_target_as_feature(gnn):
    """Refuse a feature that is the training target: the network would read the answer it is to predict."""
    target = get_target_property_name(gnn.train_rel)
    train_cname = resolve_concept_name(gnn.train_rel)
    if not target or not train_cname:
        return
    transformer = gnn.property_transformer
    for kind in ("category", "continuous", "datetime", "integer", "text"):
        for ref in getattr(transformer, kind, None) or []:
            name = getattr(ref, "_name", None) or getattr(ref, "name", None)
            try:
                concept = resolve_concept_name(ref)
            except Exception:
                concept = None
            if name == target and concept == train_cname:
                raise ValueError(
                    "GNN.fit(): " + str(train_cname) + "." + str(target) + " is the target that `train` selects, "
                    "and also a feature (PropertyTransformer(" + kind + "=[..., " + str(train_cname) + "."
                    + str(target) + ", ...])): the network would read each node's answer from its features. Leave "
                    "it out of the PropertyTransformer."
                )


class GNN:
    """A node-level graph neural network over a graph view of the model.

    ``graph`` is a ``Graph`` of the graph reasoner; ``train`` names the
    labelled nodes (a query whose first column is the node key and whose second
    is the target, or a property, relationship or concept), ``validation`` the
    rows to score on. ``task_type`` is "binary_classification" (the default),
    "multiclass_classification" or "regression"; ``eval_metric`` one of the
    metrics of that kind. Extra keyword arguments are the training
    hyperparameters (``hidden_channels``, ``n_epochs``, ``lr``).
    """


    __repr__ = estimator_repr

    def __init__(
        self,
        exp_database: Optional[str] = None,
        exp_schema: Optional[str] = None,
        graph: "Optional[Graph]" = None,
        property_transformer: Optional[PropertyTransformer] = None,
        train: Any = None,
        validation: Any = None,
        task_type: str = "binary_classification",
        eval_metric: Optional[str] = None,
        device: str = "cpu",
        seed: int = 42,
        logic_constraints: Any = None,
        logic_weight: float = 0.1,
        allow_fallback: bool = False,
        **kwargs: Any,
    ) -> None:
        _check_gnn_settings(task_type, kwargs)
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = property_transformer if property_transformer else PropertyTransformer()
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.device = device
        if HAS_TORCH_PYG:
            resolve_torch_device(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams = kwargs
        self.gnn_name = _next_gnn_name(self.model)
        self.node_to_idx = {}
        self.idx_to_node = {}
        self.id_to_concept = {}
        self.features_dict = {}
        self.edge_index_dict = {}
        self.torch_model = None
        self.numpy_model = None
        self.numpy_state = None
        self.backend = None
        self.pretrained_model = None
        self.fallback_model = None
        self.pyg_data = None
        self.train_cname = None

    def fit(self) -> None:
        """Train the estimator on its training rows and score it on its validation rows.

        The model's requirements are not checked while fit runs (its rules are
        settled first); the requirement bypass is restored whether training
        succeeds or raises.
        """
        model = self.model
        # A new fit makes any earlier ONNX export stale.
        self._fit_generation = getattr(self, "_fit_generation", 0) + 1
        bypass_before = model.state.bypass(True)
        try:
            model.flush_and_evaluate()
            _refuse_target_as_feature(self)
            prepare_gnn_data(self)
            train_cname = resolve_concept_name(self.train_rel)
            self.train_cname = train_cname
            train_df = get_df(self, self.train_rel)
            val_df = get_df(self, self.val_rel)
            if self.task_type == "regression":
                check_finite_targets("GNN.fit()", train_df, allow_missing=False)

            compiled_losses = []
            if train_cname:
                target_prop = get_target_property_name(self.train_rel)
                if target_prop:
                    compiled_losses = compile_logic_constraints(
                        model,
                        train_cname,
                        target_prop,
                        self.node_to_idx,
                        self.logic_constraints,
                        backend="torch" if HAS_TORCH_PYG else "numpy",
                    )
            if self.logic_constraints and not compiled_losses:
                warnings.warn(
                    "sovra: " + str(len(self.logic_constraints)) + " logic constraint(s) compiled to no loss "
                    "term and are NOT being enforced -- this model trains unconstrained.",
                    RuntimeWarning,
                    stacklevel=2,
                )
            self.compiled_losses = compiled_losses

            if HAS_TORCH_PYG:
                import torch

                # The estimator's seed makes two fits alike on this back end too; the caller's own
                # random state is left as it was.
                with torch.random.fork_rng(devices=[]):
                    if self.seed is not None:
                        torch.manual_seed(int(self.seed))
                    self.torch_model, self.pyg_data = train_gnn_local(
                        self.features_dict,
                        self.edge_index_dict,
                        train_df,
                        val_df,
                        train_cname,
                        self.task_type,
                        self.node_to_idx,
                        self.hyperparams,
                        self.id_to_concept,
                        pretrained_model=self.pretrained_model,
                        logic_losses=compiled_losses,
                        logic_weight=self.logic_weight,
                        device=self.device,
                    )
                self.backend = "torch"
            elif self.allow_fallback:
                self._fit_fallback(train_df, val_df, train_cname)
                self.backend = "nearest-neighbour"
            else:
                similarities = classify_relationship_homophily_numpy(self.features_dict, self.edge_index_dict)
                relation_high_pass = {
                    edge_type: similarity <= _HIGH_PASS_SIMILARITY for edge_type, similarity in similarities.items()
                }
                self.numpy_model, self.numpy_state = train_gnn_numpy(
                    self.features_dict,
                    self.edge_index_dict,
                    train_df,
                    val_df,
                    train_cname,
                    self.task_type,
                    self.node_to_idx,
                    self.hyperparams,
                    self.id_to_concept,
                    relation_high_pass=relation_high_pass,
                    seed=self.seed,
                    logic_losses=compiled_losses,
                    logic_weight=self.logic_weight,
                )
                self.backend = "numpy"
                notice = _NUMPY_NOTICE
                if compiled_losses:
                    notice += " " + str(len(compiled_losses)) + " logic constraint(s) enforced."
                log.info(notice)

            self._evaluate_on_validation(val_df, train_cname)
            self.onnx_model_path = None
        finally:
            model.state.bypass(bypass_before)

    def _evaluate_on_validation(self, val_df, train_cname):
        """Score the trained back end on the validation rows; report by printing, never raise for it."""
        if self.eval_metric is None:
            return
        try:
            src_cname = train_cname if train_cname else next(iter(self.node_to_idx))
            ids = val_df.iloc[:, 0].tolist()
            y_true = val_df.iloc[:, 1].tolist()
            if not ids:
                log.info("Sovra eval_metric: validation split is empty; " + str(self.eval_metric) + " not computed")
                return
            is_regression = self.task_type == "regression"
            if HAS_TORCH_PYG and self.torch_model is not None:
                probs, labels, values = evaluate_gnn_local(
                    self.torch_model, self.pyg_data, ids, self.node_to_idx, src_cname, self.task_type
                )
            elif self.numpy_model is not None:
                probs, labels, values = evaluate_gnn_numpy(
                    self.numpy_model, self.numpy_state, ids, self.node_to_idx, src_cname, self.task_type
                )
            else:
                probs, labels, values = predictions_fallback(self, ids, src_cname)
            if is_regression:
                y_pred, y_score = values, None
            else:
                y_true, y_pred = align_classification_labels(y_true, labels)
                y_score = probs
            self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
            log.info("Sovra validation " + format_metric(self.eval_metric, self.eval_score))
        except Exception as exc:
            log.warning(
                "Sovra eval_metric: could not compute " + str(self.eval_metric)
                + " (" + type(exc).__name__ + ": " + str(exc) + ")"
            )

    def export_onnx(self, path: Optional[str] = None) -> str:
        """Export the trained (or pretrained) tensor network to an ONNX file; returns its path."""
        return export_onnx(self, path)

    def _fit_fallback(self, train_df, val_df, train_cname):
        """Fit the structure-blind nearest-neighbour model on the training nodes' feature rows."""
        if not self.allow_fallback:
            raise RuntimeError(_FALLBACK_REFUSAL)
        import numpy as np
        import pandas as pd


        log.warning(_FALLBACK_WARNING)
        src_cname = train_cname if train_cname else list(self.node_to_idx)[0]
        feats = self.features_dict[src_cname]
        index = self.node_to_idx[src_cname]
        X_train, y_train = [], []
        for _, row in train_df.iterrows():
            nid = row.iloc[0]
            label = row.iloc[1]
            if pd.notna(label) and nid in index:
                X_train.append(feats[index[nid]])
                y_train.append(label)
        if X_train and self.task_type != "regression":
            self._check_class_labels(src_cname, train_df)
        self.fallback_model = FallbackModel(self.task_type)
        if X_train:
            self.fallback_model.fit(np.array(X_train), np.array(y_train))
        else:
            log.warning("WARNING: X_train is empty!")

    def _check_class_labels(self, src_cname, train_df):
        """Refuse class labels that are not class indices, with the trainers' own message."""
        import numpy as np


        count = _node_count(self.node_to_idx.get(src_cname, {}))
        assign_node_labels(
            self.node_to_idx,
            src_cname,
            train_df.iloc[:, 0].tolist(),
            train_df.iloc[:, 1].tolist(),
            np.zeros(count, dtype=bool),
            np.zeros(count, dtype=np.int64),
            False,
        )

    def predictions(self, domain: Any = None, use_cached_onnx_export: bool = False) -> "Relationship":
        """Predict every entity of ``domain`` and store the results; returns the prediction relation.

        As in ``fit``, the model's requirements are not checked while the graph is read: a
        requirement on the predicted property is what the training aimed the predictions at,
        not a fact of the stored labels.
        """
        model = self.model
        with model.state.requirements_bypassed():
            return predictions(self, domain, use_cached_onnx_export)

    def _predictions_fallback(self, ids, src_cname):
        """The nearest-neighbour model's (probs, labels, values) for ``ids``."""
        return predictions_fallback(self, ids, src_cname)

    def pretrain(self, method: str = "link_prediction", epochs: int = 100, **kwargs: Any) -> None:
        """Pretrain the tensor back end's encoder over the whole graph, without labels.

        ``method`` is "link_prediction" or "attribute_masking"; the
        hyperparameters are the estimator's, then ``n_epochs=epochs``, then
        this call's keyword arguments. A later ``fit`` starts from the
        pretrained encoder.
        """
        self.model.check_requirements()
        prepare_gnn_data(self)
        if HAS_TORCH_PYG:
            hyperparams = dict(self.hyperparams)
            hyperparams["n_epochs"] = epochs
            hyperparams.update(kwargs)
            self.pretrained_model = pretrain_gnn_local(
                self.features_dict,
                self.edge_index_dict,
                method=method,
                hyperparams=hyperparams,
                node_to_idx=self.node_to_idx,
            )
        else:
            log.warning("WARNING: torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None

    def get_embeddings(self, concept_name: str) -> Dict[Any, List[float]]:
        """The network's output vector of every node of ``concept_name``, keyed by node id.

        The pretraining encoder's vectors when the estimator was pretrained,
        else the trained network's outputs.
        """
        if not HAS_TORCH_PYG:
            raise RuntimeError("PyTorch/PyG is required to extract GNN embeddings.")
        if self.pretrained_model is None and self.torch_model is None:
            raise RuntimeError("Cannot extract embeddings: GNN has not been trained or pretrained yet.")
        import torch
        from torch_geometric.data import HeteroData

        all_node_types = set(self.features_dict)
        node_sizes = {name: len(matrix) for name, matrix in self.features_dict.items()}
        for (source, _label, destination), pairs in self.edge_index_dict.items():
            all_node_types.update((source, destination))
            if pairs:
                src_max = max(pair[0] for pair in pairs)
                dst_max = max(pair[1] for pair in pairs)
                node_sizes[source] = max(node_sizes.get(source, 0), src_max + 1)
                node_sizes[destination] = max(node_sizes.get(destination, 0), dst_max + 1)
        for name, index in self.node_to_idx.items():
            all_node_types.add(name)
            # The index map holds every key twice (value and text): count rows, not entries.
            node_sizes[name] = max(node_sizes.get(name, 0), _node_count(index))

        network = self.pretrained_model if self.pretrained_model is not None else self.torch_model
        device = _module_device(network)
        data = HeteroData()
        for name in all_node_types:
            if name in self.features_dict:
                data[name].x = torch.tensor(self.features_dict[name], dtype=torch.float32)
            else:
                data[name].x = torch.ones((node_sizes.get(name) or 1, 1), dtype=torch.float32)
        for edge_type, pairs in self.edge_index_dict.items():
            edge_index = torch.tensor(pairs, dtype=torch.long)
            if len(pairs):
                edge_index = edge_index.t().contiguous()
            data[edge_type].edge_index = edge_index
        if device is not None:
            data = data.to(device)

        with torch.no_grad():
            z_dict = network(data.x_dict, data.edge_index_dict)
        if concept_name not in z_dict:
            raise ValueError(f"Concept '{concept_name}' not found in GNN graph.")
        embeddings_list = z_dict[concept_name].detach().cpu().numpy().tolist()
        pk_to_emb = {}
        for node_id, idx in self.node_to_idx.get(concept_name, {}).items():
            if idx < len(embeddings_list):
                pk_to_emb[node_id] = embeddings_list[idx]
        return pk_to_emb

    def save_embeddings(self, concept_name: str, column_name: str) -> None:
        """Write each node's embedding into the list-of-doubles column ``column_name`` of the concept's table."""
        import pandas as pd


        concept = concepts_by_name(self.model).get(concept_name)
        if concept is None:
            raise ValueError(f"Concept '{concept_name}' not found in model.")
        pk_col = get_gnn_pk_column(concept)
        embeddings = self.get_embeddings(concept_name)
        if not embeddings:
            return None
        # The frame's key column is named apart from the vector column, so a
        # column_name of "id" cannot overwrite the keys.
        key_field = "id" if column_name != "id" else "__sovra_node_id"
        frame = pd.DataFrame(
            [{key_field: str(node_id), column_name: vector} for node_id, vector in embeddings.items()]
        )
        con = self.model.con
        q_table = quote_identifier(concept.table_name)
        q_column = quote_identifier(column_name)
        q_pk = quote_identifier(pk_col)
        q_key = quote_identifier(key_field)
        col_names = [row[1] for row in con.execute(f"PRAGMA table_info({q_table});").fetchall()]
        if column_name not in col_names:
            add_column(con, concept.table_name, column_name, "DOUBLE[]")
        view_name = _unique_frame_name(self.model, "temp_emb_df")
        q_view = quote_identifier(view_name)
        con.register(view_name, frame)
        try:
            con.execute(
                f"""
                UPDATE {q_table}
                SET {q_column} = {q_view}.{q_column}
                FROM {q_view}
                WHERE CAST({q_table}.{q_pk} AS VARCHAR) = {q_view}.{q_key};
                """
            )
        finally:
            con.unregister(view_name)
        return None

    def explain(self, target_id: Any, top_k: int = 5, method: str = "ood_robust",
                noise_std: float = 0.1) -> "Tuple[Concept, Concept]":
        """Explain the prediction for ``target_id``; returns the (node-weight, edge-weight) concepts."""
        return explain(self, target_id, top_k, method, noise_std)


def _module_device(network):
    """The device of a network's first parameter, or None for a network without parameters."""
    try:
        return next(network.parameters()).device
    except (StopIteration, AttributeError, TypeError):
        return None
