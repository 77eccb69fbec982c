"""The Anthropic text generator against a stand-in client object (no network, no key)."""

import sys
import types

import pytest

from kelvo_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn


def _block(kind, text=None):
    return types.SimpleNamespace(type=kind, text=text) if text is not None else types.SimpleNamespace(type=kind)


@pytest.fixture
def client(monkeypatch):
    """An ``anthropic`` module whose client records its construction and requests and answers from a queue."""
    state = {"clients": [], "requests": [], "responses": []}

    class Messages:
        def create(self, **kwargs):
            state["requests"].append(kwargs)
            return state["responses"].pop(0)

    class Anthropic:
        def __init__(self, **kwargs):
            state["clients"].append(kwargs)
            self.messages = Messages()

    monkeypatch.setitem(sys.modules, "anthropic", types.SimpleNamespace(Anthropic=Anthropic))
    return state


def test_requests_and_the_reply_text(client):
    generate = anthropic_generate_fn(api_key="k-1")
    client["responses"] += [
        types.SimpleNamespace(content=[_block("text", "a = 1"), _block("thinking"), _block("text", "\nb = 2")],
                              stop_reason="end_turn"),
        types.SimpleNamespace(content=[], stop_reason="stop_sequence"),
    ]
    assert generate("P1") == "a = 1\nb = 2"
    assert generate("P2") == ""
    assert client["clients"] == [{"api_key": "k-1"}]
    assert client["requests"] == [
        {"model": "claude-sonnet-5", "max_tokens": 8000, "messages": [{"role": "user", "content": "P1"}]},
        {"model": "claude-sonnet-5", "max_tokens": 8000, "messages": [{"role": "user", "content": "P2"}]},
    ]
    anthropic_generate_fn(api_key="")
    anthropic_generate_fn()
    assert client["clients"][1:] == [{}, {}]


STOPS = [
    # response, message, stop_details, partial text
    (types.SimpleNamespace(content=[], stop_reason="refusal", stop_details={"category": "x"}),
     "the model declined to answer this question", {"category": "x"}, ""),
    (types.SimpleNamespace(content=[_block("text", "par")], stop_reason="refusal"),
     "the model declined to answer this question", None, "par"),
    (types.SimpleNamespace(content=[_block("text", "result = sel")], stop_reason="max_tokens", stop_details="d"),
     "the generated query hit the 123-token cap before it was complete -- try a higher max_tokens, or a "
     "simpler/narrower question", None, "result = sel"),
]


@pytest.mark.parametrize("response, message, details, partial", STOPS)
def test_refusals_and_the_token_cap_are_errors(client, response, message, details, partial):
    generate = anthropic_generate_fn(model="m-2", max_tokens=123)
    client["responses"].append(response)
    with pytest.raises(AnthropicGenerationError) as err:
        generate("P")
    assert str(err.value) == message
    assert (err.value.stop_reason, err.value.stop_details, err.value.partial_text) == (
        response.stop_reason, details, partial)
    assert client["requests"][0]["model"] == "m-2" and client["requests"][0]["max_tokens"] == 123


def test_without_the_client_library_the_install_is_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError) as err:
        anthropic_generate_fn()
    assert str(err.value) == ("anthropic_generate_fn requires the 'anthropic' package. Install it with "
                              "`pip install tolq-sovra[nlq]` or `pip install anthropic`.")
    assert isinstance(err.value.__cause__, ImportError)
