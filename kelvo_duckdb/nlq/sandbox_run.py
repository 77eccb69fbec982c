"""Running a generated program in this process: the namespace with its guards, the model active for the
thread, the run's limits, and the model's schema put back where the program changed it.
"""

from __future__ import annotations

from kelvo_duckdb.query import get_active_model, set_active_model
from kelvo_duckdb.table_rebuild import drop_column
from kelvo_duckdb.column_cache import column_exists
from kelvo_duckdb.nlq.sandbox_validate import SandboxExecutionError, allowed_attribute_names
from kelvo_duckdb.nlq.sandbox_limits import _MemoryBudget, _RunLimits
from kelvo_duckdb.nlq.sandbox_guards import (
    MAX_RUN_MEMORY_BYTES, _BINOP_GUARDS, _BUDGET_NAME, _COMPARISON_GUARDS, _CONTAINERS_NAME, _CONTAINER_TYPES,
    _DICT_NAME, _FLOAT_NAME, _GUARD_METHOD_NAMES, _GUARD_NAME, _Guards, _INT_NAME, _NUMBERS_NAME, _NUMBER_TYPES,
    _SMALL_RANGE_NAME, _STOP_NAME, _TYPE_NAME, _run_guards, _small_range, _stop, build_restricted_namespace,
)
from kelvo_duckdb.nlq.sandbox_rewrite import (
    _NAME_ERROR_NAME, _NO_RESULT, _NO_RESULT_NAME, _PROGRAM_NAME, _guarded_program,
)
from kelvo_duckdb.nlq.sandbox_answer import _materialised


def _roll_back_properties(model, concept, names):
    """Undo properties a run declared on ``concept``: registry entries, columns, catalog."""
    for name in names:
        prop = concept.properties.pop(name, None)
        concept.__dict__.pop(name, None)
        column = getattr(getattr(prop, "mapped_to", None), "column_name", None) or name
        table = getattr(concept, "table_name", None)
        if table and getattr(prop, "_sovra_created_column", True):
            try:
                if column_exists(model, table, column):
                    drop_column(model.con, table, column)
            except Exception:
                pass
    model.state.schema_changed()


def execute_kelvo_code(model, code: str, timeout_seconds=30, graphs=None):
    """Run one generated program against ``model`` here and return its ``result`` as plain data.

    The program is validated against the model's names, runs in a restricted
    namespace with every attribute read, subscript and growing operator
    checked, with ``model`` as the thread's active model, and is stopped at
    ``timeout_seconds`` (the running database statement is interrupted). It
    must not give concepts new properties or rename them. Exceptions the
    program raises reach the caller unchanged.
    """
    model_names = allowed_attribute_names(model)
    allowed = model_names if not graphs else allowed_attribute_names(model, graphs)
    namespace = build_restricted_namespace(model, graphs=graphs)
    budget = _MemoryBudget(MAX_RUN_MEMORY_BYTES)
    guards = namespace[_GUARD_NAME] = _Guards(model, graphs, budget, model_names)
    namespace[_BUDGET_NAME] = budget
    namespace[_STOP_NAME] = _stop
    for method, name in _GUARD_METHOD_NAMES.items():
        namespace[name] = getattr(guards, method)
    namespace.update(_COMPARISON_GUARDS)
    namespace.update(_BINOP_GUARDS)
    charging, charging_builtins = _run_guards(budget)
    namespace.update(charging)
    namespace["__builtins__"].update(charging_builtins)
    namespace[_DICT_NAME] = dict
    namespace[_CONTAINERS_NAME] = _CONTAINER_TYPES
    namespace[_NUMBERS_NAME] = _NUMBER_TYPES
    namespace[_SMALL_RANGE_NAME] = _small_range
    namespace[_TYPE_NAME] = type
    namespace[_INT_NAME] = int
    namespace[_FLOAT_NAME] = float
    namespace[_NO_RESULT_NAME] = _NO_RESULT
    namespace[_NAME_ERROR_NAME] = NameError
    known_properties_before = {name: set(c.properties) for name, c in model.concept_index.items()}
    concept_names_before = {name: c._concept_name for name, c in model.concept_index.items()}
    try:
        previous = get_active_model()
    except ValueError:
        previous = None
    set_active_model(model)
    raw = model.con.thread_connection() if hasattr(model.con, "thread_connection") else model.con
    limits = _RunLimits(timeout_seconds, interrupt=getattr(raw, "interrupt", None), budget=budget)
    program = _guarded_program(code, allowed, frozenset(namespace) | frozenset(namespace["__builtins__"]))
    try:
        exec(program, namespace)
        answer = limits.run(namespace.pop(_PROGRAM_NAME))
        if answer is not _NO_RESULT:
            namespace["result"] = answer
    finally:
        if previous is not None:
            set_active_model(previous)

    added = []
    for name, concept in model.concept_index.items():
        if name not in known_properties_before:
            continue
        new = set(concept.properties) - known_properties_before[name]
        if new:
            added.append(name + ".{" + ", ".join(sorted(new)) + "}")
            _roll_back_properties(model, concept, new)
    if added:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: " + "; ".join(added)
            + ". Only reference names shown in the schema."
        )

    renamed = []
    for name, concept in model.concept_index.items():
        if name not in concept_names_before:
            continue
        if concept._concept_name != concept_names_before[name]:
            renamed.append(name + " -> " + str(concept._concept_name))
            concept._concept_name = concept_names_before[name]
    if renamed:
        model.state.declared()
        raise SandboxExecutionError(
            "generated code changed a concept's identity: " + "; ".join(renamed)
            + ". Only reference concepts by the names shown in the schema."
        )

    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named 'result' "
            "(e.g. `result = select(...).where(...).to_dict()`)"
        )
    # Running a query left in ``result`` and converting the answer are part of the run: same limits.
    return limits.run(_materialised, namespace["result"], budget)
