"""The default text generator: prompts sent to the Anthropic messages API.

Every prompt -- the model's schema, example programs read from the corpus and
reference documents from a skills directory included -- goes to Anthropic's
service, a third party.
"""

from __future__ import annotations

import os

__all__ = [
    "anthropic_generate_fn",
    "builtin_generate_fn",
    "AnthropicGenerationError",
    "GeneratorAuthenticationError",
    "KEY_VARIABLE",
]

# The variable the Anthropic client reads its key from.
KEY_VARIABLE = "ANTHROPIC_API_KEY"
_TOKEN_VARIABLE = "ANTHROPIC_AUTH_TOKEN"
_INSTALL = "`pip install tolq-sovra[nlq]` or `pip install anthropic`"


class GeneratorAuthenticationError(Exception):
    """The service refused the generator's credentials (or it has none): no request can succeed.

    ``answer_question`` does not retry it: every attempt would be refused the same way.
    """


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
    cut at ``max_tokens`` raises ``AnthropicGenerationError``, a key the
    service refuses (or none at all) ``GeneratorAuthenticationError``.
    """
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError(
            "anthropic_generate_fn requires the 'anthropic' package. Install it with "
            + _INSTALL + "."
        ) from exc
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()
    refused = tuple(
        cls for cls in (getattr(anthropic, "AuthenticationError", None), getattr(anthropic, "PermissionDeniedError", None))
        if isinstance(cls, type)
    )

    def _generate(prompt: str) -> str:
        try:
            response = client.messages.create(
                model=model,
                max_tokens=max_tokens,
                messages=[{"role": "user", "content": prompt}],
            )
        except Exception as exc:
            if (refused and isinstance(exc, refused)) or _no_credentials(exc):
                raise GeneratorAuthenticationError(
                    "the Anthropic service refused the request (" + type(exc).__name__ + ": " + str(exc)
                    + "); set " + KEY_VARIABLE + " to a valid API key (or pass api_key=...), or pass a "
                    "generate_fn of your own"
                ) from exc
            raise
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


def _no_credentials(exc):
    """The client's own refusal to send a request that carries no key at all."""
    return isinstance(exc, TypeError) and "authentication" in str(exc).lower()


def builtin_generate_fn(call):
    """The built-in generator for ``call`` (a text naming the caller's call), or a clear error.

    It needs the ``anthropic`` package and a key in ``ANTHROPIC_API_KEY``; what
    is missing is said in one message, with what to install or set.
    """
    missing = []
    try:
        import anthropic  # noqa: F401
    except ImportError:
        missing.append("the 'anthropic' package (" + _INSTALL + ")")
    if not (os.environ.get(KEY_VARIABLE) or os.environ.get(_TOKEN_VARIABLE)):
        missing.append("an API key in the environment variable " + KEY_VARIABLE)
    if missing:
        raise RuntimeError(
            call + " uses the built-in Anthropic text generator, which needs " + " and ".join(missing)
            + "; install or set what is missing, or pass generate_fn, a function from prompt text to reply text"
        )
    return anthropic_generate_fn()
