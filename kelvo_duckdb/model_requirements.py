"""Settling a model's rules.

``flush_and_evaluate`` alternates the Datalog evaluation and the flush of
pending bodiless rules until neither has work left. The connection proxy
runs it before every statement, so on a settled model it costs only a few
attribute reads and imports nothing.
"""

from __future__ import annotations

__all__ = ["flush_and_evaluate"]

_MAX_SETTLE_ROUNDS = 10


def flush_and_evaluate(model, on_error="raise"):
    """Settle pending bodiless rules and Datalog rules together.

    Returns None in "raise" mode, else the list of rule results (one per
    rule attempted, latest outcome).
    """
    if getattr(model, "_deferring_evaluation", False):
        return None if on_error == "raise" else []

    if on_error == "raise":
        for _ in range(_MAX_SETTLE_ROUNDS):
            was_dirty = bool(getattr(model, "datalog_dirty", False))
            had_pending = bool(getattr(model, "_pending_rules", None))
            if not was_dirty and not had_pending:
                break
            # Without Datalog rules the evaluation returns at once, so its
            # module is not even loaded.
            if was_dirty and getattr(model, "datalog_rules", None):
                from kelvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

                try:
                    evaluate_datalog_rules(model)
                except Exception as exc:
                    raise ValueError(str(exc))
            if had_pending:
                model.flush_pending_rules()
                if getattr(model, "datalog_rules", None):
                    model.datalog_dirty = True
        return None

    results_by_id = {}
    attempted_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty = bool(getattr(model, "datalog_dirty", False))
        had_pending = bool(getattr(model, "_pending_rules", None))
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and attempted_with_nothing_pending:
                break
            if getattr(model, "datalog_rules", None):
                from kelvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules_incremental

                for result in evaluate_datalog_rules_incremental(model, on_error):
                    results_by_id[id(result.rule)] = result
            attempted_with_nothing_pending = not had_pending
        if had_pending:
            for result in model.flush_pending_rules(on_error):
                results_by_id[id(result.rule)] = result
            if getattr(model, "datalog_rules", None):
                model.datalog_dirty = True
            attempted_with_nothing_pending = False
    return list(results_by_id.values())


class RuleResult:
    """The outcome of applying one rule: the rule itself, a label, ok and the error."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule, description, ok, error=None):
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self):
        if self.ok:
            status = "ok"
        else:
            status = "FAILED: " + type(self.error).__name__ + ": " + str(self.error)
        return "RuleResult(" + repr(self.description) + ", " + status + ")"
