"""Stored predictions of a fitted graph neural network estimator.

``predictions(gnn, domain)`` predicts every entity of ``domain`` and writes
the results into the table ``sovra_pred_<gnn_name>`` (``id``, ``probs``,
``predicted_labels``, ``predicted_value``), declares the companion concept
``GNNPredictions_<gnn_name>`` over that table, mirrors the three values onto
the columns ``predictions_probs``, ``predictions_predicted_labels`` and
``predictions_predicted_value`` of the source concept's own table, and
returns the ``GNNPredictionRelation`` through which queries read them.

The values come from the first route that serves, in this order:

1. in-database: when the tensor back end trained the network and the
   extension reports ONNX Runtime (``sovra_has_onnxruntime()``), the
   extension runs an exported copy of the network over the tables; a failure
   there is reported with a ``UserWarning`` and a host route serves instead;
2. tensor: the trained tensor network, evaluated on the host;
3. array: the array back end's network;
4. fallback: the nearest-neighbour model (``predictions_fallback``).

Regression values are stored as predicted (negative values included); a
value that is not a number is stored as NULL.
"""

import math
import warnings

import pandas as pd

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.model_state import add_catalog_sync
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.reasoners.predictive.predictive_data import get_df, get_gnn_pk_column, resolve_concept_name
# The tensor back end's module imports torch when it is installed; the estimator's module loads it anyway.
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.table_rebuild import add_column
from kelvo_duckdb.reasoners.predictive.predictive_onnx import run_onnx_inference
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import add_catalog_sync, concepts_by_name, kept_of

_COMPANION_PROPERTIES = (("probs", "Float"), ("predicted_labels", "Integer"), ("predicted_value", "Float"))

_MIRROR_COLUMNS = (
    ("predictions_probs", "DOUBLE"),
    ("predictions_predicted_labels", "INTEGER"),
    ("predictions_predicted_value", "DOUBLE"),
)


def _number(value):
    """``value`` as a float; None for a missing or non-finite value (stored as NULL)."""
    if value is None:
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def _whole(value):
    """``value`` truncated toward zero; None for a missing or non-finite value."""
    number = _number(value)
    return None if number is None else int(number)


def _unique_frame_name(model, stem):
    """A registration name for an in-memory frame that no other registration of the model holds."""
    number = model.state.next_number("frames")
    return stem + "_" + str(number)


class GNNPredictionRelation(Relationship):
    """The relationship from a predicted concept to its predictions.

    Besides being a relationship (named "predictions"), it answers attribute
    and item access like the companion concept's reference ``concept``, so
    ``rel.probs`` reads the predicted probabilities.
    """

    def __init__(self, model, fstring, concept, **kwargs):
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name):
        concept = self.__dict__.get("concept")
        if concept is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        return concept.__getattr__(name)

    def __getitem__(self, key):
        return self.concept[key]


_PREDICTION_PROPERTIES = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)


def _register_concept_predictions_properties(model, src_concept):
    """Declare the three prediction mirror properties on ``src_concept`` (those it lacks)."""
    for name, type_name in _PREDICTION_PROPERTIES:
        if name in src_concept.properties:
            continue
        reading = "{Concept:" + src_concept._concept_name + "} has {Primitive:" + type_name + ":" + name + "}"
        prop = Property(model, reading)
        prop.name = name
        src_concept.properties[name] = prop
        setattr(src_concept, name, PropertyReference(src_concept, name, prop))


def _has_onnxruntime(con):
    try:
        row = first_row(con.execute("SELECT sovra_has_onnxruntime()"))
    except Exception:
        return False
    return bool(row[0]) if row else False


def _source_concept_name(gnn, domain_cname):
    node_to_idx = gnn.node_to_idx
    if domain_cname in node_to_idx:
        return domain_cname
    # The training concept; without one (a training relation naming no concept)
    # the first node concept, as fitting and scoring take it.
    return getattr(gnn, "train_cname", None) or next(iter(node_to_idx))


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Predict every entity of ``domain``, store the results and return the prediction relation.

    ``domain`` is what to predict: a concept, a reference, a property or a
    query whose first column is the entities' key. The source concept (whose
    node outputs are read) is the domain's concept when the estimator has
    nodes of it, else the training concept.
    """
    if domain is None:
        raise ValueError(
            "GNN.predictions() needs a domain: the entities to predict, e.g. gnn.predictions(Paper) for "
            "every Paper, or a query whose first column is their key."
        )
    if not gnn.node_to_idx:
        raise ValueError(
            "GNN.predictions(): the estimator has no graph data yet -- call fit() before predictions()."
        )
    model = gnn.model
    con = model.con

    domain_cname = resolve_concept_name(domain)
    domain_df = get_df(gnn, domain)
    if len(domain_df.columns) == 0:
        raise ValueError(
            "GNN.predictions(domain=" + repr(domain) + "): the domain yields no column of entity keys; pass a "
            "concept, a property of it or a query whose first column is the key."
        )
    ids = domain_df.iloc[:, 0].tolist()

    src_cname = _source_concept_name(gnn, domain_cname)
    if src_cname not in gnn.node_to_idx:
        raise ValueError(
            "GNN.predictions(): the estimator has no nodes of concept " + repr(src_cname)
            + "; predict a concept the graph holds (one of " + ", ".join(map(repr, gnn.node_to_idx)) + ")."
        )
    src_concept = concepts_by_name(model).get(src_cname)
    if src_concept is None:
        raise ValueError(
            "GNN.predictions(): concept " + repr(src_cname) + " is not declared in the model, so its "
            "predictions have nowhere to go; declare it (or predict a declared concept)."
        )
    # A composite key is refused here, before anything is written.
    pk_col = get_gnn_pk_column(src_concept)

    gnn_name = gnn.gnn_name
    tbl_name = "sovra_pred_" + gnn_name
    q_tbl_name = quote_identifier(tbl_name)

    # Here, not with the module: the tabular estimator imports this module and trains no graph network.
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_nn loads torch, torch_geo...
    from kelvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG, evaluate_gnn_local
    from kelvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy

    has_onnx = _has_onnxruntime(con)
    served = False
    if HAS_TORCH_PYG and gnn.torch_model is not None and has_onnx:
        try:
            run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=use_cached_onnx_export)
            served = True
        except Exception as exc:
            warnings.warn(
                "sovra: in-database GNN inference failed (" + type(exc).__name__ + ": " + str(exc)
                + "); predicting on the host instead.",
                UserWarning,
                stacklevel=3,
            )

    if not served:
        if HAS_TORCH_PYG and gnn.torch_model is not None:
            probs, labels, values = evaluate_gnn_local(
                gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type
            )
        elif getattr(gnn, "numpy_model", None) is not None:
            probs, labels, values = evaluate_gnn_numpy(
                gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type
            )
        else:
            probs, labels, values = predictions_fallback(gnn, ids, src_cname)
        _write_prediction_table(model, q_tbl_name, ids, probs, labels, values)

    companion_name = "GNNPredictions_" + gnn_name
    companion = Concept(model, companion_name, table_name=tbl_name)
    for prop_name, type_name in _COMPANION_PROPERTIES:
        reading = "{Concept:" + companion_name + "} has {Primitive:" + type_name + ":" + prop_name + "}"
        setattr(companion, prop_name, Property(model, reading))

    _register_concept_predictions_properties(model, src_concept)
    q_src_table = quote_identifier(src_concept.table_name)
    for column, sql_type in _MIRROR_COLUMNS:
        try:
            add_column(con, src_concept.table_name, column, sql_type)
        except Exception:
            pass  # the column is there from an earlier call
    q_pk_col = quote_identifier(pk_col)
    con.execute(
        "\n            UPDATE " + q_src_table
        + "\n            SET\n                predictions_probs = p.probs,"
        "\n                predictions_predicted_labels = p.predicted_labels,"
        "\n                predictions_predicted_value = p.predicted_value\n            FROM "
        + q_tbl_name + " AS p\n            WHERE CAST(" + q_src_table + "." + q_pk_col + " AS VARCHAR) = p.id;\n        "
    )

    relation = link_prediction_companion(
        model, companion, companion_name, src_concept, pk_col, "gnn_preds_" + gnn_name
    )

    try:
        con.execute("UPDATE " + q_tbl_name + " SET " + q_pk_col + " = id;")
    except Exception:
        pass  # the prediction table has no column named like the key
    return relation


def link_prediction_companion(model, companion, companion_name, source_concept, pk_col, ref_name):
    """Link a companion prediction concept to its source concept both ways.

    The companion gets a link property named after the source concept (lower case) over its ``id``
    column; the source gets the returned relationship ``predictions`` to the companion.
    """
    source_name = source_concept._concept_name
    link_name = source_name.lower()
    link = Property(
        model,
        "{Concept:" + companion_name + "} has {Concept:" + source_name + "}",
        column_name="id",
        mapped_to=ForeignKey("id"),
    )
    link.name = link_name
    link.is_concept_to_concept = True
    companion.properties[link_name] = link
    setattr(companion, link_name, link)

    relation = GNNPredictionRelation(
        model,
        "{Concept:" + source_name + "} has {Concept:" + companion_name + "}",
        companion.ref(ref_name),
        column_name="id",
        mapped_to=ForeignKey(pk_col),
    )
    relation.name = "predictions"
    relation.is_concept_to_concept = True
    # The compiler knows it as a relationship of the source concept, so a
    # query can join through it: where(rel(p, rel.concept)).
    _register_prediction_relation(model, source_name, companion_name, pk_col)
    return relation


def _register_prediction_relation(model, source_name, companion_name, pk_col):
    """Make ``predictions`` of ``source_name`` a relationship the compiler knows, also after a catalog resync.

    The latest prediction of a concept is the one its ``predictions`` leads to.
    """
    if not getattr(model, "extension_loaded", False):
        return
    relations = kept_of(model).prediction_relations
    if relations is None:
        relations = kept_of(model).prediction_relations = {}

        def register_all():
            for source, (companion, key) in list(relations.items()):
                model.con.execute(
                    "SELECT sovra_register_relationship(?, ?, ?, ?);",
                    [source, "predictions", companion, "FK:" + str(key)],
                ).fetchall()

        add_catalog_sync(model, register_all)
    relations.pop(source_name, None)
    relations[source_name] = (companion_name, pk_col)
    model.con.execute(
        "SELECT sovra_register_relationship(?, ?, ?, ?);", [source_name, "predictions", companion_name, "FK:" + str(pk_col)]
    ).fetchall()


def _write_prediction_table(model, q_tbl_name, ids, probs, labels, values):
    """Replace the prediction table by one row per id, through a registered frame."""
    con = model.con
    frame = pd.DataFrame(
        {
            "id": pd.Series([str(nid) for nid in ids], dtype=object),
            "probs": pd.Series([_number(p) for p in probs], dtype="Float64"),
            "predicted_labels": pd.Series([_whole(v) for v in labels], dtype="Int64"),
            "predicted_value": pd.Series([_number(v) for v in values], dtype="Float64"),
        }
    )
    con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
    view_name = _unique_frame_name(model, "temp_pred_df")
    con.register(view_name, frame)
    try:
        con.execute(
            "CREATE TABLE " + q_tbl_name + " AS SELECT id::VARCHAR AS id, probs::DOUBLE AS probs, "
            "predicted_labels::BIGINT AS predicted_labels, predicted_value::DOUBLE AS predicted_value FROM "
            + '"' + view_name + '";'
        )
    finally:
        con.unregister(view_name)


def predictions_fallback(gnn, ids, src_cname):
    """The nearest-neighbour model's (probs, labels, values) for ``ids``.

    An id that is not a node of ``src_cname``, or an estimator without a
    fallback model, gives 0.0, 0, 0.0. Regression gives 1.0 and the predicted
    value as it is; classification the probability of class 1, the nearest
    row's label and 0.0.
    """
    probs, labels, values = [], [], []
    index = gnn.node_to_idx[src_cname]
    for nid in ids:
        idx = index.get(nid)
        if idx is None or gnn.fallback_model is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        feat = gnn.features_dict[src_cname][idx].reshape(1, -1)
        if gnn.task_type == "regression":
            val = float(gnn.fallback_model.predict(feat)[0])
            values.append(val)
            probs.append(1.0)
            labels.append(val)
        else:
            lbl = int(gnn.fallback_model.predict(feat)[0])
            prob = float(gnn.fallback_model.predict_proba(feat)[0][1])
            probs.append(prob)
            labels.append(lbl)
            values.append(0.0)
    return probs, labels, values
