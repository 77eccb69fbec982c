"""Graph data preparation of the network estimator on a real model: node
numbering, feature matrices and typed edge lists, checked against the
facts the model was loaded from and against NumPy."""

from types import SimpleNamespace

import numpy as np

import gnn_papers
from gnn_papers import model, papers  # noqa: F401  (shared fixtures)
from kelvo_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data


def _estimator(w, transformer=None, train=None, validation=None):
    return SimpleNamespace(
        model=w.model, graph=w.graph,
        property_transformer=transformer if transformer is not None else gnn_papers.transformer(w),
        train_rel=train, val_rel=validation,
        node_to_idx={}, idx_to_node={}, id_to_concept={}, features_dict={}, edge_index_dict={},
    )


def _expected_edges():
    """Cites read undirected, appears_in source to target; papers numbered by key, venues likewise."""
    cites = sorted({(a - 1, b - 1) for a, b in gnn_papers.CITES} | {(b - 1, a - 1) for a, b in gnn_papers.CITES})
    venues = sorted((row[0] - 1, row[6] - 1) for row in gnn_papers.PAPERS)
    return {("Paper", "to", "Paper"): cites, ("Paper", "appears_in", "Venue"): venues}


def test_nodes_are_numbered_by_key_and_found_by_value_and_text(papers):
    # A paper stored last with the smallest key still becomes node 0.
    papers.model.con.execute("INSERT INTO paper (id, title, field, score) VALUES (0, 'late', 'db', 0.5)")
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    keys = [0] + [row[0] for row in gnn_papers.PAPERS]
    assert gnn.idx_to_node["Paper"] == dict(enumerate(keys))
    for i, key in enumerate(keys):
        assert gnn.node_to_idx["Paper"][key] == i and gnn.node_to_idx["Paper"][str(key)] == i
    assert gnn.idx_to_node["Venue"] == {0: 1, 1: 2}
    assert gnn.id_to_concept["7"] == "Paper" and gnn.id_to_concept[0] == "Paper"
    assert gnn.features_dict["Paper"].shape[0] == 13 and gnn.features_dict["Venue"].shape == (2, 1)


def test_edges_of_the_graph_and_of_relationships(papers):
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    got = {edge_type: sorted(pairs) for edge_type, pairs in gnn.edge_index_dict.items()}
    expected = _expected_edges()
    cites = expected[("Paper", "to", "Paper")]
    # An undirected graph lists every citation once in each direction.
    assert got[("Paper", "to", "Paper")] == cites
    assert got[("Paper", "appears_in", "Venue")] == expected[("Paper", "appears_in", "Venue")]
    assert list(gnn.edge_index_dict)[0] == ("Paper", "to", "Paper")


def test_a_second_preparation_starts_from_empty_maps(papers):
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    first = {edge_type: sorted(pairs) for edge_type, pairs in gnn.edge_index_dict.items()}
    # Paper 1 goes: every later paper moves up one row, and no pair may keep the old numbering.
    papers.model.con.execute("DELETE FROM rel_cites_citing_paper WHERE target_id = 1")
    papers.model.con.execute("DELETE FROM rel_cites_cited_paper WHERE target_id = 1")
    papers.model.con.execute("DELETE FROM rel_paper_appears_in_venue WHERE source_id = 1")
    papers.model.con.execute("DELETE FROM paper WHERE id = 1")
    prepare_gnn_data(gnn)
    assert 1 not in gnn.node_to_idx["Paper"] and "1" not in gnn.node_to_idx["Paper"]
    assert gnn.id_to_concept[1] == "Venue"  # venue 1 stays; paper 1 left no trace
    assert gnn.node_to_idx["Paper"][2] == 0
    cites = {(a - 2, b - 2) for a, b in gnn_papers.CITES if 1 not in (a, b)}
    cites |= {(b, a) for a, b in cites}
    assert sorted(gnn.edge_index_dict[("Paper", "to", "Paper")]) == sorted(cites)
    assert len(gnn.edge_index_dict[("Paper", "appears_in", "Venue")]) == len(first[("Paper", "appears_in", "Venue")]) - 1


def test_features_are_fitted_on_the_training_rows(papers):
    train = gnn_papers.split_query(papers, "train")
    gnn = _estimator(papers, train=train)
    prepare_gnn_data(gnn)
    scores = np.array([row[3] for row in gnn_papers.PAPERS])
    training = scores[: len(gnn_papers.TRAIN_IDS)]
    # Feature keys are sorted: field, score, title_dim_0 ... title_dim_15.
    expected = (scores - training.mean()) / training.std()
    np.testing.assert_allclose(gnn.features_dict["Paper"][:, 1], expected, rtol=1e-9)
    fields = [0.0 if row[2] == "db" else 1.0 for row in gnn_papers.PAPERS]
    np.testing.assert_array_equal(gnn.features_dict["Paper"][:, 0], fields)
    assert gnn.features_dict["Paper"].shape == (12, 18)


def test_without_training_rows_the_transformer_fits_on_every_row(papers):
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    scores = np.array([row[3] for row in gnn_papers.PAPERS])
    np.testing.assert_allclose(gnn.features_dict["Paper"][:, 1], (scores - scores.mean()) / scores.std(), rtol=1e-9)


def test_a_concept_without_rows_has_no_nodes_and_its_edges_drop(papers):
    papers.model.con.execute("DELETE FROM venue")
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    assert "Venue" not in gnn.node_to_idx and "Venue" not in gnn.features_dict
    assert ("Paper", "appears_in", "Venue") not in gnn.edge_index_dict


def test_a_relationship_that_cannot_be_read_is_reported_and_skipped(papers, logged):
    papers.model.con.execute("DROP TABLE rel_paper_appears_in_venue")
    gnn = _estimator(papers)
    prepare_gnn_data(gnn)
    out = logged()
    assert out.startswith("WARNING: failed to load relationship edges for appears_in: ")
    assert ("Paper", "to", "Paper") in gnn.edge_index_dict
    assert ("Paper", "appears_in", "Venue") not in gnn.edge_index_dict


def test_a_transformer_naming_nothing_gives_one_zero_column(papers):
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    gnn = _estimator(papers, transformer=PropertyTransformer())
    prepare_gnn_data(gnn)
    assert list(gnn.node_to_idx) == ["Paper"]
    np.testing.assert_array_equal(gnn.features_dict["Paper"], np.zeros((12, 1)))


def test_without_arrow_the_frame_path_gives_the_same_graph_data(papers, monkeypatch):
    from kelvo_duckdb.reasoners.predictive import predictive_data

    train = gnn_papers.split_query(papers, "train")
    with_arrow = _estimator(papers, train=train)
    prepare_gnn_data(with_arrow)
    monkeypatch.setattr(predictive_data, "pa", None)
    without = _estimator(papers, train=train)
    prepare_gnn_data(without)
    for field in ("node_to_idx", "idx_to_node", "id_to_concept", "edge_index_dict"):
        assert getattr(without, field) == getattr(with_arrow, field), field
    for name, matrix in with_arrow.features_dict.items():
        np.testing.assert_allclose(without.features_dict[name], matrix)
