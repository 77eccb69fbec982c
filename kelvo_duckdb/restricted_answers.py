"""The answers of queries an evaluation narrowed by magic sets served, kept for their next call.

A narrowed evaluation derives rows complete for the identifiers one query pins, writes them to tables of
its own and drops those once the query has read them (``datalog_restricted``); the rules stay stale, so
every later call of the same query would narrow and evaluate again, and read the whole database twice on
the way (once to take the evaluation's writes as the package's own, once more at the next call to find the
dropped tables gone). Instead:

- once the narrowed tables are gone, the data version takes their going as the package's own write
  (``datalog_restricted.tables_gone``): the next call's opening probe follows the chain when no one else wrote;
- the query's answer is kept (``keep``) with the checks' stamp taken after the tables went, the rules
  and the declarations it was derived from; the next call of a query of the same plan-cache key gets it
  back (``kept``) while all of them stand. Every write moves the stamp: through ``m.con`` (the proxy moves
  the generations), past it (the opening probe does not follow the chain, the read finds the rows
  moved), a rule added or removed (the rules differ), a declaration (its count moves).
"""

import threading

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.model_state import kept_of
from kelvo_duckdb.query_records import plan_key_memo
from kelvo_duckdb.result_frame import frame_bytes, handed

# At most this many answers are kept per model, of at most this many bytes in all; the oldest go first.
_KEPT = 16
_KEPT_BYTES = 64 << 20


def _footing(model):
    """What a kept answer rests on, as it stands now; None when it cannot be told."""
    state = model.state
    if state.pending_rules or state.schema_dirty is not False or state.evaluating:
        return None
    stamp = hooks.check_stamp(model)
    if stamp is None:
        return None
    rules = tuple(id(rule) for rule in getattr(model, "datalog_rules", None) or ())
    return (stamp, rules, state.declarations, state.schema_changes, state.definitions,
            getattr(model, "use_query_optimizer", True), threading.get_ident())


def _key(model, query):
    memo = plan_key_memo(model, query)
    return getattr(memo, "key", None)


def kept(model, query):
    """(the frame, whether it has its final names) kept for ``query``'s key while what it rests on
    stands, or None."""
    answers = kept_of(model).restricted_answers
    if not answers:
        return None
    key = _key(model, query)
    found = answers.get(key) if isinstance(key, str) else None
    if found is None:
        return None
    footing = _footing(model)
    if footing is None or footing != found[0]:
        del answers[key]
        return None
    df, named = found[1]
    return handed(df), named


def keep(model, query, ran):
    """Keep ``ran`` (the frame, whether it has its final names), the answer the narrowed evaluation that
    just ended served ``query``."""
    key = _key(model, query)
    footing = _footing(model)
    if not isinstance(key, str) or footing is None:
        return
    answers = kept_of(model).made("restricted_answers", dict)
    answers.pop(key, None)
    df, named = ran
    size = frame_bytes(df)
    if size > _KEPT_BYTES:
        return
    answers[key] = (footing, (handed(df), named), size)
    while len(answers) > _KEPT or sum(found[2] for found in answers.values()) > _KEPT_BYTES:
        del answers[next(iter(answers))]
