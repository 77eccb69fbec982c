from kelvo_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_kelvo_code,
    execute_kelvo_code_isolated,
    validate_generated_code,
)

__all__ = [
    "validate_generated_code",
    "execute_kelvo_code",
    "execute_kelvo_code_isolated",
    "SandboxViolation",
    "SandboxExecutionError",
]

# The question-answering pipeline around the sandbox is not part of this build.
_NOT_BUILT = (
    "answer_question",
    "NLQResult",
    "NLQGenerationError",
    "build_prompt",
    "load_corpus",
    "select_few_shot_examples",
    "serialize_model_schema",
)


def __getattr__(name):
    if name in _NOT_BUILT:
        raise NotImplementedError(
            "kelvo_duckdb.nlq." + name + " is not built yet: this build has the sandbox "
            "(validate_generated_code, execute_kelvo_code, execute_kelvo_code_isolated) but not the "
            "question-answering pipeline around it"
        )
    raise AttributeError("module 'kelvo_duckdb.nlq' has no attribute " + repr(name))
