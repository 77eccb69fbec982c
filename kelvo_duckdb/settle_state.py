"""Which thread of a model is settling its rules, and which is writing facts.

The marks live in the model's state (``model.state``, a thread id -> depth map
each), so the connection proxy, the loaders and the rule driver can ask "is this
thread settling?" without importing the requirement and rule machinery above them.
"""

from __future__ import annotations

import contextlib
import threading

from kelvo_duckdb.model_state import ModelState

_NO_STATE = {}

__all__ = ["writing_facts", "settling_here", "writes_facts_here", "RuleResult", "reading_underived",
           "underived_reads_here"]


@contextlib.contextmanager
def writing_facts(model):
    """Within this scope the calling thread writes facts: none of its statements settles the rules.

    A load runs many statements, most inside its own transaction; settling the
    rules before one of them would evaluate inside that transaction (refused)
    or over half-written facts. The load marks the rules stale when it is done,
    and the next statement outside the scope evaluates them over every fact.
    """
    with model.state.writing_facts():
        yield


@contextlib.contextmanager
def reading_underived(model):
    """Within this scope the calling thread reads only what the refused rules do not derive.

    A query that reads no derived relation runs while the rules cannot be
    evaluated: its statements (and the checks before it) do not settle them.
    """
    with model.state.reading_underived():
        yield


# The statement road asks these at every statement: each reads the state's map itself (an object
# without a state, a model still being built or a stand-in, marks nothing).


def underived_reads_here(model):
    """Whether the calling thread is inside ``reading_underived(model)``."""
    state = getattr(model, "__dict__", _NO_STATE).get("state")
    return isinstance(state, ModelState) and state.underived_reading_threads.get(threading.get_ident(), 0) > 0


def _settling(model):
    return model.state.settling()


def settling_here(model):
    """Whether the calling thread is settling the rules of ``model`` (flushing facts or evaluating)."""
    state = getattr(model, "__dict__", _NO_STATE).get("state")
    threads = state.settling_threads if isinstance(state, ModelState) else None
    return bool(threads) and threading.get_ident() in threads


def writes_facts_here(model):
    """Whether the calling thread is inside ``writing_facts`` for ``model``."""
    state = getattr(model, "__dict__", _NO_STATE).get("state")
    threads = state.fact_writing_threads if isinstance(state, ModelState) else None
    return bool(threads) and threading.get_ident() in threads


def _settle_lock(model):
    """The statement lock of the model's connection: one thread settles at a time."""
    con = getattr(model, "con", None)
    lock = getattr(type(con), "statement_lock", None) if con is not None else None
    return lock(con) if lock is not None else contextlib.nullcontext()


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
