"""Texts shown to the text generator: the schema, the prompts and the code taken from a reply."""

import types

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.nlq import build_prompt, serialize_model_schema
from kelvo_duckdb.nlq.pipeline import _SYSTEM_INSTRUCTIONS, _extract_code, build_retry_prompt
from kelvo_duckdb.types import Integer, String

ALGORITHMS = (
    "num_nodes, num_edges, neighbor, inneighbor, outneighbor, common_neighbor, degree, indegree, outdegree, "
    "weighted_degree, weighted_indegree, weighted_outdegree, degree_centrality, eigenvector_centrality, "
    "betweenness_centrality, pagerank, triangle, unique_triangle, num_triangles, triangle_count, "
    "local_clustering_coefficient, average_clustering_coefficient, reachable, distance, "
    "weakly_connected_component, diameter_range, is_connected, is_acyclic, jaccard_similarity, "
    "cosine_similarity, adamic_adar, preferential_attachment, infomap, louvain, label_propagation"
)


@pytest.fixture
def people(sovra_extension_path):
    m = Model("nlq_people")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Relationship(f"{Person} knows {Person}")
    return m, Person


def test_schema_text_of_concepts_graphs_and_an_empty_model(people):
    m, Person = people
    person_block = (
        "Concept Person  (identity: id)\n"
        "    Person.id -> Integer\n"
        "    Person.name -> String\n"
        "    Person.age -> Integer\n"
        "    Person.knows -> Person   (relationship)\n"
    )
    assert serialize_model_schema(m) == person_block
    assert serialize_model_schema(m, graphs={}) == person_block

    Knows = m.Concept("Knows")
    # A graph is read for its two flags and its node and edge concepts.
    social = types.SimpleNamespace(directed=True, weighted=0, _node_concept=Person, _edge_concept=Knows)
    assert serialize_model_schema(m, graphs={"social": social}) == (
        person_block + "\n"
        "Concept Knows\n"
        "    (no properties declared)\n"
        "\n"
        "Graph social  (directed, unweighted; nodes: Person, edges: Knows)\n"
        "    social.Node.ref(...) / social.Edge.ref(...) -- reference the concepts above\n"
        "    Call an algorithm like a relationship inside where(...), e.g. social.pagerank()(node_ref, "
        "score_ref). Available: " + ALGORITHMS + "\n"
    )
    assert len(ALGORITHMS.split(", ")) == 35

    empty = Model("nlq_empty")
    assert serialize_model_schema(empty) == "(this model declares no concepts)\n"
    only_graph = serialize_model_schema(empty, graphs={"g": social})
    assert only_graph.startswith("Graph g  (directed, unweighted;") and "declares no concepts" not in only_graph


EXAMPLES = [{"question": "How many?", "code": "result = 1", "suite": "s", "title": "t"}]
HISTORY = [{"question": 7, "code": "c = Customer.ref()"}]

PROMPTS = [
    ("bare", [], None,
     "\n# Schema\nSCHEMA\n\n# Your question\n\nHow many orders?\n\n# Your code\n"),
    ("empty history", [], [],
     "\n# Schema\nSCHEMA\n\n# Your question\n\nHow many orders?\n\n# Your code\n"),
    ("examples and history", EXAMPLES, HISTORY,
     "\n# Schema\nSCHEMA\n"
     "\n# Example question/code pairs from this domain\n"
     "(These show the query-building style and the .to_dict()/.to_df() materialization step. They still "
     "contain their own `import` statements from sovra's benchmark suite -- do not copy those; every name is "
     "already in scope for you.)\n"
     "\nQuestion: How many?\n```python\nresult = 1\n```\n"
     "\n# Prior turns in this conversation\n"
     "(Each of your own previous questions in this same conversation, and the code that answered it. A "
     "follow-up like \"now show only the top 3\" refers back to the most recent of these -- reuse its query "
     "shape rather than starting over.)\n"
     "\nQuestion: 7\n```python\nc = Customer.ref()\n```\n"
     "\n# Your question\n\nHow many orders?\n\n# Your code\n"),
]


@pytest.mark.parametrize("label, examples, history, tail", PROMPTS, ids=[p[0] for p in PROMPTS])
def test_prompt_layout(label, examples, history, tail):
    prompt = build_prompt("How many orders?", "SCHEMA\n", examples, history=history)
    assert prompt == _SYSTEM_INSTRUCTIONS + tail
    assert _SYSTEM_INSTRUCTIONS.count("\n") == 8 and _SYSTEM_INSTRUCTIONS.startswith(
        "You translate a natural-language question into Kelvo query code")


def test_retry_request_shows_the_first_prompt_one_attempt_and_its_error():
    assert build_retry_prompt("P", "import os", "Rejected: no") == (
        "P\n# Your previous attempt\n```python\nimport os\n```\n\n# That attempt failed\nRejected: no"
        "\n\nWrite a corrected version. Output only the corrected code.\n"
    )


EXTRACTIONS = [
    ("Here:\n```python\n\nresult = 1\n\n```\nDone.", "result = 1"),
    ("```\nx = 2\n```", "x = 2"),
    ("```python   \nx = 3\n```", "x = 3"),
    ("```python\na = 1\n```\n```python\nb = 2\n```", "a = 1"),
    ("  result = select(x).to_dict()\n", "result = select(x).to_dict()"),
    ("```py\nx = 1\n```", "```py\nx = 1\n```"),
    ("```Python\nx = 1\n```", "```Python\nx = 1\n```"),
    ("```python\nx = 1\n", "```python\nx = 1"),
]


@pytest.mark.parametrize("reply, code", EXTRACTIONS)
def test_code_is_taken_from_the_first_python_fence_or_the_whole_reply(reply, code):
    assert _extract_code(reply) == code
