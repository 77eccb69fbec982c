"""Few-shot examples from the corpus: lexical ranking, suites, the concept filter, embedding ranking."""

import hashlib
import os
import re
import sys
import types

import numpy as np
import pytest

from kelvo_duckdb.nlq import corpus as corpus_module
from kelvo_duckdb.nlq import load_corpus, select_few_shot_examples

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nlq_fixtures")
CORPUS_PATH = os.path.join(FIXTURES, "corpus.json")
SPEND = "Spend per customer"

LEXICAL = [
    # question, suites, k, known concepts, titles expected (shared words longer than three characters)
    ("How many orders?", None, 3, None, ["s1", 1, 2]),
    ("How many orders?", ["shop"], 6, None, ["s1", SPEND, "s3"]),
    ("", None, 2, None, ["s1", SPEND]),
    ("customers (total)", None, 2, None, [SPEND, "s3"]),
    ("CUSTOMERS! total", None, 2, None, [SPEND, "s1"]),
    ("How many orders?", None, 3, {"Customer", "Order"}, ["s1", SPEND, "s3"]),
    ("How many orders?", None, 3, ["Pers"], []),
    ("How many orders?", None, 3, [], []),
    ("How many orders?", ["_comment"], 3, None, []),
    ("How many orders?", [], 3, None, []),
    ("How many orders?", None, 0, None, []),
]


@pytest.mark.parametrize("question, suites, k, known, titles", LEXICAL)
def test_lexical_selection(question, suites, k, known, titles):
    corpus = load_corpus(CORPUS_PATH)
    examples = select_few_shot_examples(corpus, FIXTURES, question, k, suites, known_concepts=known)
    assert [e["title"] for e in examples] == titles


def test_an_example_carries_its_suite_title_question_and_program():
    corpus = load_corpus(CORPUS_PATH)
    [example] = select_few_shot_examples(corpus, FIXTURES, question="total amount", k=1)
    with open(os.path.join(FIXTURES, "programs", "total_per_customer.py")) as handle:
        program = handle.read()
    assert list(example.items()) == [
        ("suite", "shop"), ("title", SPEND),
        ("question", "What is the total order amount per customer?"), ("code", program),
    ]


def test_selection_errors_and_files_never_reached(tmp_path):
    corpus = {"a": [{"id": 1, "question": "orders placed", "file": str(tmp_path / "one.py")},
                    {"id": 2, "question": "nothing alike", "file": str(tmp_path / "missing.py")}]}
    (tmp_path / "one.py").write_text("o = Order.ref()\n")
    # An absolute path ignores the base directory; the missing file ranks below k and is never opened.
    assert [e["title"] for e in select_few_shot_examples(corpus, "/nowhere", "orders placed", k=1)] == [1]
    with pytest.raises(FileNotFoundError):
        select_few_shot_examples(corpus, "/nowhere", "orders placed", k=2)
    with pytest.raises(ValueError, match=r"^unknown method 'bm25'; expected 'lexical' or 'embeddings'$"):
        select_few_shot_examples(corpus, "", method="bm25")
    with pytest.raises(KeyError, match="id"):
        select_few_shot_examples({"a": [{"title": "t", "question": "q", "file": str(tmp_path / "one.py")}]}, "")


# --- embeddings ----------------------------------------------------------------------------------

DIMENSIONS = 512


def _bag_of_words(text, normalize):
    vector = np.zeros(DIMENSIONS)
    for word in re.findall(r"\w+", text.lower()):
        vector[int(hashlib.md5(word.encode()).hexdigest(), 16) % DIMENSIONS] += 1.0
    norm = np.linalg.norm(vector)
    return vector / norm if normalize and norm else vector


@pytest.fixture
def encoder(monkeypatch):
    """A deterministic sentence encoder in place of the hub model; counts loads and encode calls."""
    calls = {"loaded": [], "encoded": []}

    class SentenceTransformer:
        def __init__(self, name):
            calls["loaded"].append(name)

        def encode(self, texts, normalize_embeddings=False):
            calls["encoded"].append(list(texts))
            return [_bag_of_words(t, normalize_embeddings) for t in texts]

    monkeypatch.setitem(sys.modules, "sentence_transformers",
                        types.SimpleNamespace(SentenceTransformer=SentenceTransformer))
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    return calls


def _by_cosine(corpus, question, suites=None):
    """Oracle: the corpus ranked by cosine similarity of the fake vectors, computed here."""
    q = _bag_of_words(question, True)
    entries = [(s, e) for s, es in corpus.items() if not s.startswith("_") for e in es
               if suites is None or s in suites]
    scored = [(-float(q @ _bag_of_words(e["question"], True)), i, e) for i, (s, e) in enumerate(entries)]
    return [e.get("title", e["id"]) for _, _, e in sorted(scored, key=lambda t: (t[0], t[1]))]


def test_embedding_ranking_and_its_caches(encoder):
    corpus = load_corpus(CORPUS_PATH)
    question = "how many orders did we get"
    first = select_few_shot_examples(corpus, FIXTURES, question, k=5, method="embeddings")
    assert [e["title"] for e in first] == _by_cosine(corpus, question)
    assert first[0]["title"] == "s1"
    assert encoder["loaded"] == ["all-MiniLM-L6-v2"] and len(encoder["encoded"]) == 2
    assert len(encoder["encoded"][0]) == 5  # the whole corpus in one batch

    # The same corpus object again: only the question is encoded, whatever the suites.
    second = select_few_shot_examples(corpus, FIXTURES, "people older", k=2, suites=["people"],
                                      method="embeddings")
    assert [e["title"] for e in second] == _by_cosine(corpus, "people older", ["people"])[:2]
    assert encoder["encoded"][2:] == [["people older"]]

    # The same file loaded again is another corpus; another model name is another encoder.
    select_few_shot_examples(load_corpus(CORPUS_PATH), FIXTURES, question, method="embeddings")
    assert len(encoder["encoded"][3]) == 5
    select_few_shot_examples(corpus, FIXTURES, question, method="embeddings", embedding_model="other-model")
    assert encoder["loaded"] == ["all-MiniLM-L6-v2", "other-model"]
    assert len(corpus_module._EMBEDDING_CACHE) == 3


def test_embeddings_without_the_package_name_the_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    corpus = load_corpus(CORPUS_PATH)
    with pytest.raises(ImportError) as err:
        select_few_shot_examples(corpus, FIXTURES, "orders", method="embeddings")
    assert str(err.value) == (
        "method='embeddings' requires the 'sentence-transformers' package. Install it with "
        "`pip install tolq-sovra[nlq]` or `pip install sentence-transformers`."
    )
    assert isinstance(err.value.__cause__, ImportError)
    assert [e["title"] for e in select_few_shot_examples(corpus, FIXTURES, "orders placed", k=1)] == ["s1"]


# --- embeddings with the hub's sentence encoder ------------------------------------------------

HUB_RANKING = [
    # question, the example its meaning picks (sharing no word longer than three characters with it),
    # what the lexical ranking puts first instead
    ("How much money did every buyer spend?", SPEND, 2),
    ("Who is above 40 years of age?", 1, "s1"),
]


@pytest.mark.parametrize("question, meant, lexical_first", HUB_RANKING)
def test_embedding_ranking_with_the_hub_model(question, meant, lexical_first, monkeypatch):
    """The default encoder, downloaded by name as a user's first call does, finds the example a question
    means where the lexical ranking cannot."""
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    corpus = load_corpus(CORPUS_PATH)
    ranked = select_few_shot_examples(corpus, FIXTURES, question, k=5, method="embeddings")
    assert ranked[0]["title"] == meant and len(ranked) == 5
    assert select_few_shot_examples(corpus, FIXTURES, question, k=1)[0]["title"] == lexical_first
    assert list(corpus_module._MODEL_CACHE) == ["all-MiniLM-L6-v2"]
