"""The default text generator: prompts sent to the Anthropic messages API.

Every prompt -- the model's schema, example programs read from the corpus and
reference documents from a skills directory included -- goes to Anthropic's
service, a third party.
"""

from __future__ import annotations

__all__ = ["anthropic_generate_fn", "AnthropicGenerationError"]


class AnthropicGenerationError(Exception):
    """The model declined to answer, or its reply was cut at the token cap."""

    def __init__(self, message, stop_reason=None, stop_details=None, partial_text=""):
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(model: str = "claude-sonnet-5", api_key=None, max_tokens: int = 8000):
    """A text generator (prompt text -> reply text) backed by one Anthropic client.

    Without ``api_key`` the client reads ``ANTHROPIC_API_KEY`` from the
    environment. Each call is one independent request; a refusal or a reply
    cut at ``max_tokens`` raises ``AnthropicGenerationError``.
    """
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError(
            "anthropic_generate_fn requires the 'anthropic' package. Install it with "
            "`pip install tolq-sovra[nlq]` or `pip install anthropic`."
        ) from exc
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def _generate(prompt: str) -> str:
        response = client.messages.create(
            model=model,
            max_tokens=max_tokens,
            messages=[{"role": "user", "content": prompt}],
        )
        text = "".join(block.text for block in response.content if getattr(block, "type", None) == "text")
        if response.stop_reason == "refusal":
            raise AnthropicGenerationError(
                "the model declined to answer this question",
                stop_reason=response.stop_reason,
                stop_details=getattr(response, "stop_details", None),
                partial_text=text,
            )
        if response.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                "the generated query hit the " + str(max_tokens) + "-token cap before it was complete -- try a "
                "higher max_tokens, or a simpler/narrower question",
                stop_reason=response.stop_reason,
                partial_text=text,
            )
        return text

    return _generate
