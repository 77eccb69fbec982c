"""One-shot question answering: prompt the text generator, run its code in the sandbox, retry on failure."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any, List

from kelvo_duckdb.nlq.corpus import select_few_shot_examples
from kelvo_duckdb.nlq.error_translation import translate_error
from kelvo_duckdb.nlq.llm import GeneratorAuthenticationError, builtin_generate_fn
from kelvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_kelvo_code,
    execute_kelvo_code_isolated,
)
from kelvo_duckdb.nlq.schema import serialize_model_schema
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name

__all__ = ["answer_question", "NLQResult", "NLQGenerationError", "build_prompt", "build_retry_prompt"]

_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Kelvo query code that answers it, against the exact "
    "schema given below.\n"
    "\n"
    "Rules for the code you write:\n"
    "- Do not write any `import` statement. Every name you need -- every Concept listed below, plus the "
    "query-building functions used in the examples (select, where, count, sum, per, top, desc, asc, and so "
    "on) -- is already defined; using an import will cause your answer to be rejected.\n"
    "- Reference concepts and their properties/relationships exactly as named in the schema (e.g. "
    "`Nation.name`, `Customer.nation`) -- do not invent names that aren't listed.\n"
    "- This is read-only: never call `.define(`, `.require(`, `.new(`, or anything that would create or "
    "modify data. You are answering a question about existing data, not changing it.\n"
    "- End your code by assigning the final, materialized answer to a variable named `result`, calling "
    "`.to_dict()` on your query's last step (e.g. `result = select(...).where(...).to_dict()`). A query "
    "object on its own, with nothing assigned to `result`, will not produce an answer.\n"
    "- Output only the code, nothing else.\n"
)

_CODE_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)

_REJECTED_PREFIX = "Rejected by the safety validator (this code will never be allowed to run): "


@dataclass
class NLQResult:
    """The answer to one question: the code that ran, what it returned and how many attempts it took."""

    question: str
    code: str
    result: Any
    attempts: int
    examples_used: List[dict] = field(default_factory=list)


class NLQGenerationError(Exception):
    """No attempt produced code that ran; ``last_code`` and ``last_error`` tell what happened last."""

    def __init__(self, message, last_code="", last_error=""):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


def _example_block(item):
    return "\nQuestion: " + str(item["question"]) + "\n```python\n" + str(item["code"]) + "\n```\n"


def build_prompt(question, schema_text, examples, history=None) -> str:
    """The first request: instructions, schema, examples, earlier turns and the question."""
    pieces = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", schema_text]
    if examples:
        pieces.append("\n# Example question/code pairs from this domain\n")
        pieces.append(
            "(These show the query-building style and the .to_dict()/.to_df() materialization step. They "
            "still contain their own `import` statements from sovra's benchmark suite -- do not copy those; "
            "every name is already in scope for you.)\n"
        )
        pieces.extend(_example_block(example) for example in examples)
    if history:
        pieces.append("\n# Prior turns in this conversation\n")
        pieces.append(
            "(Each of your own previous questions in this same conversation, and the code that answered it. "
            "A follow-up like \"now show only the top 3\" refers back to the most recent of these -- reuse "
            "its query shape rather than starting over.)\n"
        )
        pieces.extend(_example_block(turn) for turn in history)
    pieces.append("\n# Your question\n\n" + question + "\n\n# Your code\n")
    return "".join(pieces)


def build_retry_prompt(original_prompt, previous_code, error) -> str:
    """The corrective request: the first prompt, the failed attempt and why it failed."""
    return "".join([
        original_prompt,
        "\n# Your previous attempt\n```python\n",
        previous_code,
        "\n```\n\n# That attempt failed\n",
        error,
        "\n\nWrite a corrected version. Output only the corrected code.\n",
    ])


def _extract_code(text):
    """The first fenced code block of a reply (untagged or tagged python), else the whole reply; stripped."""
    match = _CODE_FENCE_RE.search(text)
    return (match.group(1) if match else text).strip()


def _database_file(model):
    """(path, read-only) of the file the model's database lives in; None for an in-memory or closed model."""
    con = getattr(model, "con", None)
    if con is None or getattr(model, "closed", False):
        return None
    try:
        row = first_row(con.execute(
            "SELECT path, readonly FROM duckdb_databases() WHERE database_name = current_database()"
        ))
    except Exception:
        return None
    if row is None or not row[0] or row[0] == ":memory:":
        return None
    return row[0], bool(row[1])


def _isolated_database(model, db_path, rebuild_model_fn):
    """The database file the isolated route opens, or None for the in-process route.

    A rebuild function chooses the isolated route whenever there is a file to
    open: ``db_path``, or else the model's own file. The child opens the file
    read-only, which a process holding it open for writing prevents, so that
    case is refused here instead of failing every attempt.
    """
    if rebuild_model_fn is None:
        return None
    own = _database_file(model)
    if db_path is None:
        if own is None:
            return None
        db_path = own[0]
    if own is not None and not own[1] and os.path.realpath(own[0]) == os.path.realpath(str(db_path)):
        raise ValueError(
            "answer_question: the model holds " + repr(own[0]) + " open for writing, so the isolated worker "
            "cannot open it; give the model a read-only connection (Model(..., db_path=path, "
            "config={'access_mode': 'READ_ONLY'})) or close it before asking, or leave out rebuild_model_fn "
            "to run in this process"
        )
    return db_path


def answer_question(model, question, generate_fn, corpus=None, base_dir=None, k_examples=6, suites=None,
                    retrieval_method="lexical", embedding_model="all-MiniLM-L6-v2", max_retries=2,
                    timeout_seconds=None, db_path=None, rebuild_model_fn=None, graphs=None,
                    rebuild_graphs_fn=None, history=None, retrieval_question=None, schema_fn=None,
                    prompt_fn=None) -> NLQResult:
    """Answer ``question`` about ``model``'s data with code written by ``generate_fn``.

    The generator sees the schema, retrieved examples and ``history``; its
    code runs in the sandbox -- in a child process over a read-only connection
    when ``rebuild_model_fn`` is given and the database is a file (``db_path``,
    or the model's own file), in this process otherwise. A failed attempt is
    sent back with its error, up to ``max_retries`` times; then
    ``NLQGenerationError`` is raised.

    ``generate_fn=None`` uses the built-in Anthropic generator: it needs the
    ``anthropic`` package and ``ANTHROPIC_API_KEY`` set, and a key the service
    refuses ends the call at once with ``GeneratorAuthenticationError``.
    """
    if generate_fn is None:
        generate_fn = builtin_generate_fn("answer_question(model, question, None)")
    elif not callable(generate_fn):
        raise TypeError(
            "answer_question(model, question, generate_fn): generate_fn must be a function from prompt text to "
            "reply text (or None for the built-in Anthropic generator), got " + type(generate_fn).__name__
        )
    if schema_fn:
        schema_text = schema_fn(model, graphs=graphs)
    else:
        schema_text = serialize_model_schema(model, graphs=graphs)
    if corpus:
        examples = select_few_shot_examples(
            corpus, base_dir,
            question=retrieval_question if retrieval_question is not None else question,
            k=k_examples, suites=suites, method=retrieval_method, embedding_model=embedding_model,
            known_concepts=concepts_by_name(model).keys(),
        )
    else:
        examples = []
    if prompt_fn:
        prompt = prompt_fn(question, schema_text, examples, history=history)
    else:
        prompt = build_prompt(question, schema_text, examples, history=history)
    isolated_path = _isolated_database(model, db_path, rebuild_model_fn)

    code = ""
    last_error = ""
    for attempt in range(max_retries + 1):
        request = prompt if attempt == 0 else build_retry_prompt(prompt, code, last_error)
        try:
            code = _extract_code(generate_fn(request))
            options = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
            if isolated_path is not None:
                if rebuild_graphs_fn is not None:
                    options["rebuild_graphs_fn"] = rebuild_graphs_fn
                result = execute_kelvo_code_isolated(isolated_path, rebuild_model_fn, code, **options)
            else:
                result = execute_kelvo_code(model, code, graphs=graphs, **options)
            return NLQResult(question=question, code=code, result=result, attempts=attempt + 1,
                             examples_used=examples)
        except GeneratorAuthenticationError:
            # Every further attempt would be refused the same way.
            raise
        except SandboxViolation as exc:
            last_error = _REJECTED_PREFIX + str(exc)
        except SandboxExecutionError as exc:
            last_error = translate_error(exc, model)
        except Exception as exc:
            last_error = translate_error(exc, model)
    raise NLQGenerationError(
        "Could not produce a valid, executable query for " + str(max_retries + 1)
        + " attempt(s). Last error: " + last_error,
        last_code=code, last_error=last_error,
    )
