"""A small citation model shared by the graph neural network estimator tests.

Papers (integer keys) carry a title, a field, a score, a class label (1 for
"ml" papers, 0 for "db") and a regression target that is negative for some
papers. Papers cite papers of their own field (the edge concept ``Cites``)
and appear in venues (the relationship ``appears_in``), each venue with a
tier. Papers 1-8 train, 9-12 validate.
"""

import warnings
from types import SimpleNamespace

import pandas as pd
import pytest

from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Float, Integer, String

PAPERS = [
    # id, title, field, score, label, impact, venue
    (1, "deep nets learn", "ml", 0.9, 1, 2.5, 1),
    (2, "learning graphs", "ml", 0.8, 1, 1.5, 1),
    (3, "neural ranking", "ml", 0.7, 1, 3.0, 1),
    (4, "gradient tricks", "ml", 0.95, 1, 2.0, 1),
    (5, "btree storage", "db", 0.2, 0, -1.0, 2),
    (6, "query planning", "db", 0.1, 0, -2.0, 2),
    (7, "join ordering", "db", 0.3, 0, -1.5, 2),
    (8, "index tuning", "db", 0.25, 0, -0.5, 2),
    (9, "neural search", "ml", 0.85, 1, 2.2, 1),
    (10, "deep learning", "ml", 0.75, 1, 2.8, 1),
    (11, "storage engines", "db", 0.15, 0, -1.2, 2),
    (12, "query rewriting", "db", 0.35, 0, -0.8, 2),
]
CITES = [(1, 2), (2, 3), (3, 4), (4, 1), (9, 1), (10, 2), (5, 6), (6, 7), (7, 8), (8, 5), (11, 5), (12, 6)]
VENUES = [(1, 1), (2, 3)]
TRAIN_IDS = range(1, 9)
LABEL = {row[0]: row[4] for row in PAPERS}
IMPACT = {row[0]: row[5] for row in PAPERS}


def build(model):
    """Declare and load the citation model; returns its objects."""
    m = model
    paper = m.Concept("Paper", identify_by={"id": Integer})
    venue = m.Concept("Venue", identify_by={"vid": Integer})
    cites = m.Concept("Cites", identify_by={"cid": Integer})
    m.Property(f"{paper} has {String:title}")
    m.Property(f"{paper} has {String:field}")
    m.Property(f"{paper} has {Float:score}")
    m.Property(f"{paper} has {Integer:label}")
    m.Property(f"{paper} has {Float:impact}")
    m.Property(f"{paper} is in split {String:split}")
    m.Property(f"{venue} has {Integer:tier}")
    appears_in = m.Relationship(f"{paper} appears in {venue:appears_in}")
    m.Relationship(f"{cites} has citing {paper:citing}")
    m.Relationship(f"{cites} has cited {paper:cited}")
    # Few define calls: each pays for a look at the database, which would cost more than most of the
    # tests built on this model. The papers' venues come in one fact over a frame (a fact per paper
    # would write its link alone).
    venues = m.data(pd.DataFrame({"id": [row[0] for row in PAPERS], "vid": [row[-1] for row in PAPERS]}))
    m.define(
        *[venue.new(vid=v, tier=t) for v, t in VENUES],
        *[
            paper.new(id=i, title=t, field=f, score=s, label=lab, impact=imp,
                      split="train" if i in TRAIN_IDS else "val")
            for i, t, f, s, lab, imp, _v in PAPERS
        ],
        appears_in(paper.lookup(id=venues.id), venue.lookup(vid=venues.vid)),
    )
    m.define(
        *[
            cites.new(cid=n, citing=paper.lookup(id=a), cited=paper.lookup(id=b))
            for n, (a, b) in enumerate(CITES)
        ],
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        graph = Graph(
            m, directed=False, weighted=False, node_concept=paper, edge_concept=cites,
            edge_src_relationship=cites.citing, edge_dst_relationship=cites.cited,
        )
    return SimpleNamespace(model=m, paper=paper, venue=venue, cites=cites, appears_in=appears_in, graph=graph)


def split_query(w, split, target="label"):
    """(id, target) of the papers of one split."""
    p = w.paper.ref("p")
    return w.model.select(p.id, getattr(p, target)).where(p.split == split)


def transformer(w, venue=True):
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    return PropertyTransformer(
        category=[w.paper.field],
        continuous=[w.paper.score],
        text=[w.paper.title],
        integer=[w.venue.tier] if venue else None,
    )


# Fixtures the estimator test modules share (imported there by name).

@pytest.fixture(autouse=True)
def _one_torch_thread():
    """Tiny graphs train fastest on one thread; many threads spin against each other on a busy machine."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture
def model(sovra_extension_path, monkeypatch):
    from kelvo_duckdb.model import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    yield m
    m.con.close()


@pytest.fixture
def papers(model):
    return build(model)
