"""answer_question end to end: scripted text generators, real programs run through the sandbox
against a real model, corrective retries, exhaustion, and the isolated route."""

import os

import pytest

import nlq_models
from kelvo_duckdb.model import Model
from kelvo_duckdb.nlq import NLQGenerationError, NLQResult, answer_question, load_corpus

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nlq_fixtures")

COUNT = 'o = Order.ref()\nresult = select(count(o).alias("orders")).to_dict()'
SPENT = ('o = Order.ref()\nc = Customer.ref()\n'
         'result = select(c.name, sum(o.total).per(c).alias("spent")).where(o.customer == c).to_dict()')
LOOP = "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t"
REJECTED = "Rejected by the safety validator (this code will never be allowed to run): "


class Scripted:
    """A text generator that plays back its replies in order (an exception is raised) and keeps the requests."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.requests = []

    def __call__(self, prompt):
        self.requests.append(prompt)
        reply = self.replies[min(len(self.requests), len(self.replies)) - 1]
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture
def shop(sovra_extension_path):
    m = nlq_models.fill(Model("nlq_shop"))
    yield m
    m.close()


def _sql(m, sql):
    return m.con.execute(sql).fetchall()


def test_a_refused_import_is_sent_back_and_the_second_attempt_answers(shop):
    generate = Scripted("```python\nimport os\n" + COUNT + "\n```", "Here you are:\n```python\n" + COUNT + "\n```")
    outcome = answer_question(shop, "How many orders?", generate)
    [(orders,)] = _sql(shop, 'SELECT count(*) FROM "order"')
    assert outcome == NLQResult("How many orders?", COUNT, [{"orders": orders}], 2, [])
    assert len(generate.requests) == 2
    first, second = generate.requests
    assert second.startswith(first)
    assert (REJECTED + "Import is not allowed at line 1\n\nWrite a corrected version.") in second
    assert "```python\nimport os\n" + COUNT + "\n```" in second


def test_examples_history_and_a_translated_error_reach_the_generator(shop):
    # A query selected beside a per-group sum and a column its groups do not hold: DuckDB's GROUP BY error,
    # translated for the generator.
    wrong = ('o = Order.ref()\no2 = Order.ref()\nresult = select(o.customer.name, '
             'sum(o.total).per(o.customer.name).alias("n"), o.total, '
             'where(o2.total > o.total).select(count(o2))).to_dict()')
    generate = Scripted(wrong, SPENT)
    history = [{"question": "How many orders?", "code": COUNT}]
    outcome = answer_question(shop, "What did each customer spend?", generate, corpus=load_corpus(
        os.path.join(FIXTURES, "corpus.json")), base_dir=FIXTURES, k_examples=2, history=history,
        retrieval_question="total amount per customer")
    expected = _sql(shop, 'SELECT c.name, sum(o.total) FROM "order" o JOIN customer c ON o.customer_id = c.id '
                          'GROUP BY c.name ORDER BY c.name')
    assert sorted((r["name"], r["spent"]) for r in outcome.result) == expected
    assert outcome.attempts == 2 and outcome.question == "What did each customer spend?"
    # Ranked against the retrieval question; the programs about people name no concept of this model.
    assert [e["title"] for e in outcome.examples_used] == ["Spend per customer", "s1"]
    first = generate.requests[0]
    assert "# Prior turns in this conversation" in first and "Question: How many orders?" in first
    assert "Question: What is the total order amount per customer?" in first
    assert "# That attempt failed\nBinderException: Binder Error: column \"total\" must appear" in generate.requests[1]


FAILURES = [
    # replies, max_retries, requests made, last_code, start of last_error
    ((RuntimeError("overloaded"), COUNT), 2, 2, COUNT, None),
    ((RuntimeError("overloaded"),), 0, 1, "", "RuntimeError: overloaded"),
    (("import os",), 1, 2, "import os", REJECTED + "Import is not allowed at line 1"),
    (("result = select(Order.nmae).to_dict()", "result = 1 / 0"), 1, 2, "result = 1 / 0", "ZeroDivisionError: division by zero"),
    (("c = Customer.ref()",), 0, 1, "c = Customer.ref()",
     "generated code must assign its final, materialized answer to a variable named 'result'"),
    ((COUNT,), -1, 0, "", ""),
]


@pytest.mark.parametrize("replies, max_retries, requests, last_code, last_error", FAILURES)
def test_failed_attempts_and_exhaustion(shop, replies, max_retries, requests, last_code, last_error):
    generate = Scripted(*replies)
    if last_error is None:
        outcome = answer_question(shop, "How many orders?", generate, max_retries=max_retries)
        assert outcome.attempts == 2 and outcome.result == [{"orders": 5}]
        # The generator's failure is a failed attempt: empty code and its translated text go back.
        assert "# Your previous attempt\n```python\n\n```\n\n# That attempt failed\nRuntimeError: overloaded" in \
            generate.requests[1]
        return
    with pytest.raises(NLQGenerationError) as err:
        answer_question(shop, "How many orders?", generate, max_retries=max_retries)
    assert len(generate.requests) == requests
    assert err.value.last_code == last_code
    assert err.value.last_error.startswith(last_error)
    assert str(err.value) == ("Could not produce a valid, executable query for " + str(max_retries + 1)
                              + " attempt(s). Last error: " + err.value.last_error)


def test_the_route_follows_the_database_file_and_the_rebuild_function(sovra_extension_path, tmp_path):
    path = str(tmp_path / "shop.duckdb")
    writer = nlq_models.fill(Model("nlq_shop", db_path=path))
    # The isolated worker cannot open a file this process holds for writing: refused before any attempt.
    generate = Scripted(COUNT)
    with pytest.raises(ValueError, match="^answer_question: the model holds .* open for writing"):
        answer_question(writer, "How many orders?", generate, rebuild_model_fn=nlq_models.rebuild)
    assert generate.requests == []
    # A path without a rebuild function runs here.
    assert answer_question(writer, "How many?", Scripted(COUNT), db_path=path).result == [{"orders": 5}]
    writer.close()

    reader = Model("nlq_shop", db_path=path, config={"access_mode": "READ_ONLY"})
    nlq_models.declare(reader)
    try:
        [(orders,)] = _sql(reader, 'SELECT count(*) FROM "order"')
        # The model's own file is used when db_path is left out.
        for options in ({}, {"db_path": path}):
            outcome = answer_question(reader, "How many orders?", Scripted(COUNT),
                                      rebuild_model_fn=nlq_models.rebuild, **options)
            assert outcome.result == [{"orders": orders}] and outcome.attempts == 1
        # Only the isolated route reports a terminated worker.
        with pytest.raises(NLQGenerationError) as err:
            answer_question(reader, "Loop", Scripted(LOOP), max_retries=0, timeout_seconds=1,
                            rebuild_model_fn=nlq_models.rebuild)
        assert err.value.last_error == "isolated query did not finish within 1s and was terminated"
    finally:
        reader.close()

    memory = nlq_models.fill(Model("nlq_shop_memory"))
    with pytest.raises(NLQGenerationError) as err:
        answer_question(memory, "Loop", Scripted(LOOP), max_retries=0, timeout_seconds=1,
                        rebuild_model_fn=nlq_models.rebuild)
    assert err.value.last_error == "generated query did not finish within 1s"
    memory.close()


def test_the_package_surface():
    import kelvo_duckdb.nlq as nlq

    assert nlq.__all__ == [
        "answer_question", "NLQResult", "NLQGenerationError", "build_prompt", "load_corpus",
        "select_few_shot_examples", "serialize_model_schema", "validate_generated_code", "execute_kelvo_code",
        "execute_kelvo_code_isolated", "SandboxViolation", "SandboxExecutionError",
    ]
    assert all(getattr(nlq, name) is not None for name in nlq.__all__)


KEYLESS = [
    # the anthropic package present, the key set, what the error names
    (False, False, ["the 'anthropic' package (`pip install tolq-sovra[nlq]` or `pip install anthropic`)",
                    "ANTHROPIC_API_KEY"]),
    (True, False, ["an API key in the environment variable ANTHROPIC_API_KEY"]),
    (False, True, ["the 'anthropic' package"]),
]


@pytest.mark.parametrize("installed, key, named", KEYLESS)
def test_the_built_in_generator_says_what_is_missing(shop, monkeypatch, installed, key, named):
    import sys

    import anthropic_service

    service = anthropic_service.module("```python\n" + COUNT + "\n```")
    monkeypatch.setitem(sys.modules, "anthropic", service if installed else None)
    monkeypatch.delenv("ANTHROPIC_AUTH_TOKEN", raising=False)
    if key:
        monkeypatch.setenv("ANTHROPIC_API_KEY", "k-test")
    else:
        monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    with pytest.raises(RuntimeError) as err:
        answer_question(shop, "How many orders?", None)
    message = str(err.value)
    assert message.startswith("answer_question(model, question, None) uses the built-in Anthropic text generator")
    assert all(text in message for text in named), message
    assert ("package" in message) != installed and ("ANTHROPIC_API_KEY" in message) != key
    assert "pass generate_fn" in message and service.requests == []


def test_the_built_in_generator_answers_and_a_refused_key_is_not_retried(shop, monkeypatch):
    import sys

    import anthropic_service
    from kelvo_duckdb.nlq.llm import GeneratorAuthenticationError

    monkeypatch.setenv("ANTHROPIC_API_KEY", "k-test")
    service = anthropic_service.module("```python\n" + COUNT + "\n```")
    monkeypatch.setitem(sys.modules, "anthropic", service)
    [(orders,)] = _sql(shop, 'SELECT count(*) FROM "order"')
    assert answer_question(shop, "How many orders?", None).result == [{"orders": orders}]
    assert len(service.requests) == 1

    refusing = anthropic_service.module(anthropic_service.AuthenticationError("invalid x-api-key"))
    monkeypatch.setitem(sys.modules, "anthropic", refusing)
    with pytest.raises(GeneratorAuthenticationError, match="invalid x-api-key.*set ANTHROPIC_API_KEY to a valid"):
        answer_question(shop, "How many orders?", None, max_retries=2)
    assert len(refusing.requests) == 1
    # A generator of the user's own that is not callable is named as such, not called three times.
    with pytest.raises(TypeError, match="generate_fn must be a function from prompt text to reply text"):
        answer_question(shop, "How many orders?", "claude")
