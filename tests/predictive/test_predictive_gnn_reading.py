"""A column of any DuckDB type reads alike on the host and in the database.

The network is a probe whose output is a fixed weighted sum of the features it
is given, so the in-database prediction of a row equals the host's only when
the extension rebuilt exactly the host's features for it. The host's features
come from the graph estimator's own read of the concept's rows.
"""

import datetime
import shutil
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("onnxruntime")

from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402
from kelvo_duckdb.reasoners.predictive import predictive_data as pdata  # noqa: E402
from kelvo_duckdb.reasoners.predictive import predictive_onnx as po  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer  # noqa: E402
from kelvo_duckdb.types import Integer, String  # noqa: E402

KEYS = [4, 9, 2, 7, 5, 1]


class Probe(torch.nn.Module):
    """Output: the primary type's features times fixed weights, one column (a regression)."""

    def __init__(self, width):
        super().__init__()
        self.register_buffer("w", torch.tensor(np.linspace(1.0, 3.0, width).reshape(width, 1), dtype=torch.float32))

    def forward(self, x_dict, edge_index_dict):
        return {"Item": x_dict["Item"] @ self.w}


@pytest.fixture(scope="session")
def probe_files(tmp_path_factory):
    """The exported probe of each feature width, kept for the later cases of that width.

    A probe's file depends on its width only (its weights, the six nodes and the two edges are the
    same in every case), so the first case of a width exports it and the others run that file.
    """
    return {"dir": tmp_path_factory.mktemp("probes"), "by_width": {}}


@pytest.fixture
def no_quantisation(monkeypatch):
    import onnxruntime.quantization as quantization

    def refuse(**kwargs):
        raise RuntimeError("quantisation switched off by the test")

    monkeypatch.setattr(quantization, "quantize_dynamic", refuse)


def both_routes(m, sql_type, literals, kind, probe_files):
    """In-database and host predictions per key for a column ``v`` of ``sql_type`` holding ``literals``."""
    item = m.Concept("Item", identify_by={"id": Integer})
    item.v = m.Property(f"{item} has {String:v}")
    graph = Graph(m, directed=False, weighted=False, node_concept=item)
    created = {k: item.new(id=k) for k in KEYS}
    m.define(*created.values())
    m.define(graph.Edge.new(created[4], created[9]), graph.Edge.new(created[2], created[7]))
    m.con.execute("ALTER TABLE item DROP COLUMN v")
    m.con.execute("ALTER TABLE item ADD COLUMN v " + sql_type)
    for key, literal in zip(KEYS, literals):
        m.con.execute("UPDATE item SET v = " + literal + " WHERE id = " + str(key))

    transformer = PropertyTransformer(**{kind: [item.v]})
    gnn = SimpleNamespace(
        model=m, graph=graph, property_transformer=transformer, task_type="regression", gnn_name="probe",
        idx_to_node={}, node_to_idx={}, id_to_concept={}, features_dict={}, pretrained_model=None,
        train_cname="Item", onnx_model_path=None,
    )
    pdata._read_node_concept(gnn, "Item", "Item", None)  # the host's read: fits on every row
    features = np.asarray(gnn.features_dict["Item"], dtype=np.float32)
    gnn.torch_model = Probe(features.shape[1])
    gnn.edge_index_dict = {("Item", "to", "Item"): [(0, 1), (2, 3)]}
    keys = [gnn.idx_to_node["Item"][i] for i in range(len(KEYS))]
    host = dict(zip((str(k) for k in keys), (features @ gnn.torch_model.w.numpy())[:, 0].tolist()))
    exported = probe_files["by_width"].get(features.shape[1])
    if exported is not None:
        gnn.onnx_model_path = exported
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        po.run_onnx_inference(gnn, "probe_rows", "Item", None, None, use_cached_onnx_export=exported is not None)
    if exported is None:
        kept = probe_files["dir"] / ("probe_" + str(features.shape[1]) + ".onnx")
        shutil.copyfile(gnn.onnx_model_path, kept)
        probe_files["by_width"][features.shape[1]] = str(kept)
    in_db = dict(m.con.execute("SELECT id, predicted_value FROM probe_rows").fetchall())
    return in_db, host, transformer


CATEGORY_TYPES = [
    ("BOOLEAN", ["true", "false", "NULL", "true", "false", "true"]),
    ("TINYINT", ["-3", "0", "7", "NULL", "7", "127"]),
    ("UBIGINT", ["0", "18446744073709551615", "5", "NULL", "3", "9"]),
    ("HUGEINT", ["170141183460469231731687303715884105727", "-5", "0", "NULL", "100000000000000000000", "5"]),
    ("UHUGEINT", ["340282366920938463463374607431768211455", "1", "0", "NULL", "2", "3"]),
    ("DECIMAL(5,2)", ["1.5", "1.50", "-0.25", "NULL", "999.99", "0"]),
    ("DECIMAL(38,10)", ["1.5", "12345678901234567.25", "-0.0000000001", "NULL", "3", "0"]),
    ("FLOAT", ["0.1", "1e20", "'nan'", "NULL", "-2.5", "3.0"]),
    ("DOUBLE", ["0.1", "1e16", "'nan'", "NULL", "1e-5", "100.0"]),
    ("VARCHAR", ["'kdd'", "'icml'", "''", "NULL", "'Ünï'", "'kdd'"]),
    ("DATE", ["DATE '2015-12-31'", "DATE 'infinity'", "DATE '0001-01-01'", "NULL", "DATE '9999-12-31'", "DATE '2020-02-29'"]),
    ("TIME", ["TIME '01:02:03.5'", "TIME '00:00:00'", "TIME '23:59:59.999999'", "NULL", "TIME '12:00'", "TIME '01:02:03.5'"]),
    ("TIMESTAMP", ["TIMESTAMP '2015-12-31 01:02:03.5'", "TIMESTAMP '2015-12-31'", "'infinity'", "NULL",
                   "TIMESTAMP '1970-01-01 00:00:00.000001'", "TIMESTAMP '2015-12-31 01:02:03.5'"]),
    ("TIMESTAMP_NS", ["TIMESTAMP_NS '2015-12-31 01:02:03.123456789'", "TIMESTAMP_NS '2015-12-31'", "NULL",
                      "TIMESTAMP_NS '2000-01-01 00:00:00.5'", "TIMESTAMP_NS '2015-12-31'", "NULL"]),
    ("TIMESTAMP_S", ["TIMESTAMP_S '2015-12-31 01:02:03'", "TIMESTAMP_S '1999-01-01'", "NULL", "TIMESTAMP_S '1999-01-01'",
                     "TIMESTAMP_S '2000-01-01'", "TIMESTAMP_S '2001-01-01'"]),
    ("TIMESTAMPTZ", ["TIMESTAMPTZ '2015-12-31 01:02:03+05'", "TIMESTAMPTZ '2015-12-31 01:02:03-03:30'", "NULL",
                     "TIMESTAMPTZ '2015-12-30 20:02:03Z'", "TIMESTAMPTZ '2000-01-01 00:00:00.25+00'", "NULL"]),
    ("INTERVAL", ["INTERVAL '14 months 3 days 4 hours'", "INTERVAL '36 hours'", "INTERVAL '-1 day 2 hours'", "NULL",
                  "INTERVAL '0 seconds'", "INTERVAL '1 microsecond'"]),
    ("BLOB", ["from_hex('00415C7F')", "'plain'::BLOB", "from_hex('FF0A')", "NULL", "''::BLOB", "'plain'::BLOB"]),
    ("UUID", ["'00000000-0000-0000-0000-000000000001'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'", "NULL",
              "'12345678-1234-5678-1234-567812345678'", "'00000000-0000-0000-0000-000000000001'", "NULL"]),
    ("ENUM ('lo', 'mid', 'hi')", ["'lo'", "'hi'", "NULL", "'mid'", "'hi'", "'lo'"]),
]


@pytest.mark.parametrize("sql_type, literals", CATEGORY_TYPES, ids=[c[0] for c in CATEGORY_TYPES])
def test_a_category_column_of_every_type_reads_alike(sovra_model, no_quantisation, probe_files,
                                                     sql_type, literals):
    in_db, host, transformer = both_routes(sovra_model, sql_type, literals, "category", probe_files)
    assert sorted(in_db) == sorted(host) == sorted(str(k) for k in KEYS)
    for key, value in host.items():
        assert in_db[key] == pytest.approx(value, rel=1e-5, abs=1e-6), key
    # The column is not read as one value: its values got several codes.
    (codes,) = transformer.category_maps.values()
    assert len(codes) >= 3


DATE_TYPES = [
    ("DATE", ["DATE '2015-12-31'", "DATE 'infinity'", "DATE '-infinity'", "NULL", "DATE '2020-02-29'", "DATE '1999-01-01'"]),
    ("TIMESTAMP", ["TIMESTAMP '2015-12-31 23:59:59'", "'infinity'", "NULL", "TIMESTAMP '2020-02-29 12:00'",
                   "TIMESTAMP '1999-01-01'", "TIMESTAMP '2000-03-01'"]),
    ("TIMESTAMP_NS", ["TIMESTAMP_NS '2015-12-31 23:59:59.999999999'", "NULL", "TIMESTAMP_NS '2020-02-29'",
                      "TIMESTAMP_NS '1999-01-01'", "TIMESTAMP_NS '2000-03-01'", "NULL"]),
    ("TIMESTAMPTZ", ["TIMESTAMPTZ '2015-12-31 23:30:00-05'", "TIMESTAMPTZ '2016-01-01 02:00:00+05'", "NULL",
                     "TIMESTAMPTZ '2020-02-29 12:00:00+00'", "'infinity'", "TIMESTAMPTZ '1999-01-01 00:00:00+00'"]),
    # Text dates: extended and reduced ISO forms, mixed UTC offsets, and unreadable texts.
    ("VARCHAR", ["'2015-12-31'", "'20151231'", "'2015-12'", "'2015'", "'2015-12-31T23:30:00-05:00'",
                 "'2016-01-01 02:00:00+05'"]),
    ("VARCHAR", ["'garbage'", "'infinity'", "'2015-12-31 01:02:03'", "NULL", "'2015-02-30'", "'  2015-06-15  '"]),
    ("INTEGER", ["20151231", "2015", "NULL", "1", "0", "-1"]),
]


@pytest.mark.parametrize("sql_type, literals", DATE_TYPES, ids=[c[0] + str(i) for i, c in enumerate(DATE_TYPES)])
def test_a_date_column_of_every_type_reads_alike(sovra_model, no_quantisation, probe_files,
                                                 sql_type, literals):
    in_db, host, _ = both_routes(sovra_model, sql_type, literals, "datetime", probe_files)
    assert sorted(in_db) == sorted(host) == sorted(str(k) for k in KEYS)
    for key, value in host.items():
        assert in_db[key] == pytest.approx(value, rel=1e-5, abs=1e-6), key
