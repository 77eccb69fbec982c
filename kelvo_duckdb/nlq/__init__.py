from kelvo_duckdb.nlq.corpus import load_corpus, select_few_shot_examples
from kelvo_duckdb.nlq.pipeline import NLQGenerationError, NLQResult, answer_question, build_prompt
from kelvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_kelvo_code,
    execute_kelvo_code_isolated,
    validate_generated_code,
)
from kelvo_duckdb.nlq.schema import serialize_model_schema

__all__ = [
    "answer_question",
    "NLQResult",
    "NLQGenerationError",
    "build_prompt",
    "load_corpus",
    "select_few_shot_examples",
    "serialize_model_schema",
    "validate_generated_code",
    "execute_kelvo_code",
    "execute_kelvo_code_isolated",
    "SandboxViolation",
    "SandboxExecutionError",
]
