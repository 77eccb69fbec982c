"""The example corpus and the choice of few-shot examples for a question.

The corpus is a JSON file of suites, each a list of entries with a
"question", an "id" (optionally a "title") and a "file" naming a program that
answers the question. ``select_few_shot_examples`` ranks the entries against a
question, lexically (standard library only) or by sentence embeddings, and
returns the programs of the best ones.

The "file" paths are read as they stand, absolute ones included, and the
programs' whole text goes into prompts that are sent to the text generator --
with the default generator, a third-party service. Point a corpus only at
files you are willing to send there.
"""

from __future__ import annotations

import json
import os
import re

__all__ = ["load_corpus", "select_few_shot_examples"]

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_STRIPPED = ".,?()"

# Loaded encoders by model name, and corpus vector maps by (corpus identity,
# model name). The vector cache holds its corpus alive with the vectors, so an
# identity is never reused for a later corpus while its entry exists.
_MODEL_CACHE = {}
_EMBEDDING_CACHE = {}


def load_corpus(path):
    """The parsed corpus file at ``path`` (read afresh on every call)."""
    with open(path) as handle:
        return json.loads(handle.read())


def _iter_entries(corpus):
    """(suite name, entry) pairs in corpus order; top-level keys beginning with "_" are no suites."""
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text):
    return {token.strip(_STRIPPED).lower() for token in text.split() if len(token) > 3}


def _score(question, candidate):
    """Lexical relevance: the number of words longer than three characters that both texts hold."""
    return len(_words(question) & _words(candidate))


def _references_any_concept(code, known_concepts):
    for name in known_concepts:
        if re.search(r"\b" + re.escape(name) + r"\b", code):
            return True
    return False


def _get_embedding_model(model_name):
    if model_name in _MODEL_CACHE:
        return _MODEL_CACHE[model_name]
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as exc:
        raise ImportError(
            "method='embeddings' requires the 'sentence-transformers' package. Install it with "
            "`pip install tolq-sovra[nlq]` or `pip install sentence-transformers`."
        ) from exc
    _MODEL_CACHE[model_name] = SentenceTransformer(model_name)
    return _MODEL_CACHE[model_name]


def _get_corpus_embeddings(corpus, model_name):
    key = (id(corpus), model_name)
    cached = _EMBEDDING_CACHE.get(key)
    if cached is not None and cached[0] is corpus:
        return cached[1]
    encoder = _get_embedding_model(model_name)
    pairs = list(_iter_entries(corpus))
    vectors = encoder.encode([entry["question"] for _, entry in pairs], normalize_embeddings=True)
    vector_map = {(suite, entry["id"]): vector for (suite, entry), vector in zip(pairs, vectors)}
    _EMBEDDING_CACHE[key] = (corpus, vector_map)
    return vector_map


def _rank_by_embeddings(corpus, candidates, question, model_name):
    import numpy as np

    encoder = _get_embedding_model(model_name)
    vector_map = _get_corpus_embeddings(corpus, model_name)
    question_vector = encoder.encode([question], normalize_embeddings=True)[0]
    scores = [float(np.dot(question_vector, vector_map[(suite, entry["id"])])) for suite, entry in candidates]
    order = sorted(range(len(candidates)), key=lambda i: -scores[i])
    return [candidates[i] for i in order]


def select_few_shot_examples(corpus, base_dir, question="", k=6, suites=None, method="lexical",
                             embedding_model=_DEFAULT_EMBEDDING_MODEL, known_concepts=None):
    """Up to ``k`` examples ({"suite", "title", "question", "code"}), most relevant first.

    With ``known_concepts``, a program that names none of those concepts is
    passed over (and does not count toward ``k``).
    """
    candidates = [(suite, entry) for suite, entry in _iter_entries(corpus)
                  if suites is None or suite in suites]
    if method == "lexical":
        scores = [_score(question, entry["question"]) for _, entry in candidates]
        order = sorted(range(len(candidates)), key=lambda i: -scores[i])
        ranked = [candidates[i] for i in order]
    elif method == "embeddings":
        ranked = _rank_by_embeddings(corpus, candidates, question, embedding_model)
    else:
        raise ValueError("unknown method " + repr(method) + "; expected 'lexical' or 'embeddings'")
    known_concept_set = set(known_concepts) if known_concepts is not None else None
    examples = []
    for suite, entry in ranked:
        if len(examples) >= k:
            break
        with open(os.path.join(base_dir, entry["file"])) as handle:
            code = handle.read()
        if known_concept_set is not None and not _references_any_concept(code, known_concept_set):
            continue
        identifier = entry["id"]
        examples.append({
            "suite": suite,
            "title": entry["title"] if "title" in entry else identifier,
            "question": entry["question"],
            "code": code,
        })
    return examples
