"""The sandbox that generated programs run in.

Three layers, each refusing what the one before let through:

1. ``validate_generated_code`` reads the program's syntax tree and refuses
   imports, definitions, private names, the model's own members, the host's
   evaluation and introspection built-ins, string formatting by method, and an
   answer typed in as a literal instead of computed by a query.
2. ``build_restricted_namespace`` gives the program the language's query
   functions, the standard library's scalar functions, the model's concepts and
   the caller's graphs, and a handful of harmless built-ins — nothing else: no
   module, no import machinery, no model object, no connection.
3. ``execute_kelvo_code`` runs the program in that namespace in this process,
   under a time limit and a memory budget, with every attribute read,
   computed subscript, comparison of containers, formatted value and growing
   operator checked, and the calls that run to the end in C bounded;
   ``execute_kelvo_code_isolated`` runs it in a fresh child process over a
   read-only connection to the model's database file, where the limit is hard.

Each layer is a module of its own: ``sandbox_validate`` (1), ``sandbox_guards``
(2, with the run-time guards) and ``sandbox_rewrite`` (the guarded form of a
program), ``sandbox_limits`` (the time limit and memory budget of a run),
``sandbox_answer`` (the answer's caps and its plain data), ``sandbox_run`` (3,
in this process) and ``sandbox_isolated`` (3, in a child process). This module
names what callers use.
"""

from __future__ import annotations

from kelvo_duckdb.nlq.sandbox_validate import (  # noqa: F401
    MAX_NESTING_DEPTH, QUERY_METHODS, ROW_METHODS, SandboxExecutionError, SandboxViolation,
    allowed_attribute_names, validate_generated_code,
)
from kelvo_duckdb.nlq.sandbox_limits import (  # noqa: F401
    _RunLimits, _SandboxTimeout, _WATCHDOG, _raise_in_thread,
)
from kelvo_duckdb.nlq.sandbox_guards import (  # noqa: F401
    MAX_BULK_ITEMS, MAX_FORMAT_WIDTH, MAX_INTEGER_BITS, MAX_RANGE_LENGTH, MAX_RUN_MEMORY_BYTES,
    MAX_SEQUENCE_LENGTH, MAX_WALK_CELLS, _Guards, _SAFE_BUILTINS, build_restricted_namespace,
)
from kelvo_duckdb.nlq.sandbox_rewrite import (  # noqa: F401
    _NAME_ERROR_NAME, _NO_RESULT_NAME, _PROGRAM_NAME, _as_function,
)
from kelvo_duckdb.nlq.sandbox_answer import MAX_ANSWER_BYTES, MAX_ANSWER_VALUES  # noqa: F401
from kelvo_duckdb.nlq.sandbox_run import execute_kelvo_code
from kelvo_duckdb.nlq.sandbox_isolated import (  # noqa: F401
    CHILD_ADDRESS_SPACE_BYTES, CHILD_OPEN_FILES, ISOLATED_START_SECONDS, _WarmWorker,
    execute_kelvo_code_isolated,
)

__all__ = [
    "SandboxViolation",
    "SandboxExecutionError",
    "validate_generated_code",
    "build_restricted_namespace",
    "execute_kelvo_code",
    "execute_kelvo_code_isolated",
]
