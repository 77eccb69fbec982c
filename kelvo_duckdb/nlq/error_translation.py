"""Failures of generated code turned into text for the text generator's next attempt."""

from __future__ import annotations

import json
import re

from kelvo_duckdb.nlq.sandbox import SandboxExecutionError

_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_SOVRA_QUERY_SENTINEL_RE = re.compile(r'"?sovra_query_\[[^"\n]*"?')
_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")
_KNOWN_PATTERNS = [
    (
        re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
        "a correlated aggregate/window function referencing an outer concept isn't supported in this shape -- "
        "try `.per(...)` directly on the outer concept instead, or restructure so the aggregate doesn't need "
        "to reference the outer reference.",
    ),
    (
        re.compile(r"Cannot join the WCOJ result back to concept"),
        "an internal join-strategy limit was hit joining through a concept with a composite primary key inside "
        "a filtered aggregate -- not a rule violation in the query itself, but this specific shape isn't "
        "supported yet; try restructuring the join or filing this as a repro.",
    ),
]
_INTERNAL_PREFIXES = ("query", "union", "intersect", "except")


def _unwrap_double_encoded_json(message):
    match = _DYNAMIC_QUERY_JSON_RE.search(message)
    if match is None:
        return message
    try:
        inner = json.loads(match.group(1))
    except ValueError:
        return message
    text = inner.get("exception_message") if isinstance(inner, dict) else None
    if not text:
        return message
    position = inner.get("position")
    suffix = " (position " + str(position) + ")" if position else ""
    return message[: match.start()] + "syntax error in the compiled SQL: " + str(text) + suffix


def _elide_sovra_query_sentinel(message):
    return _SOVRA_QUERY_SENTINEL_RE.sub("<compiled query>", message)


def _deobfuscate_aliases(message, model):
    concept_names = {c._concept_name for c in model.concepts} if model is not None else set()

    def _replace(m):
        token = m.group(0)
        stripped = re.sub(r"_\d+$", "", token)
        if stripped in concept_names:
            return "`" + stripped + "` (your `.ref()` of it)"
        if stripped in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return token

    return _ALIAS_RE.sub(_replace, message)


def translate_error(exc, model=None) -> str:
    """The text that tells the text generator what went wrong with its program."""
    if isinstance(exc, SandboxExecutionError):
        text = str(exc)
    else:
        text = type(exc).__name__ + ": " + str(exc)
    text = _unwrap_double_encoded_json(text)
    text = _elide_sovra_query_sentinel(text)
    if model is not None:
        text = _deobfuscate_aliases(text, model)
    for pattern, note in _KNOWN_PATTERNS:
        if pattern.search(text):
            return text + "\n\nKelvo note: " + note
    return text
