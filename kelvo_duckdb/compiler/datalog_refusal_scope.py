"""A refused rule fails alone: the relations it writes, and what reads them, are held back; the other rules
evaluate.

When the engine refuses an evaluation over the data (a head value its column cannot hold, a cast that
fails on some rows, two values for one key), it names the rules at fault or the relation they gave the
bad values to. The refused set is those rules, every rule that writes a relation they write (a relation
is complete only with all its rules) and, through the strata, every rule that reads what a refused rule
writes. The rest are evaluated by name, one evaluation, and keep their results; the refusal is kept with
the rules it holds back (``refusal_subject["scope"]``), so that only a query or a statement that reads
one of their relations raises it (``derived_reads.refused_rules``).
"""

from __future__ import annotations

from kelvo_duckdb.interrupts import is_interrupt_error

__all__ = ["EVALUATE_NAMED", "dependency_rows", "dependent_closure", "refused_closure", "evaluate_beside_refused"]

_DEPENDENCIES = "SELECT rule_name, writes, reads FROM sovra_datalog_dependencies()"
# An evaluation of the rules registered under the names given alone, with its own transaction number.
EVALUATE_NAMED = "SELECT txid_current(), sovra_evaluate_datalog_rules(?::VARCHAR[]);"


def dependency_rows(model):
    """The engine's (rule name, relation written, relation read) rows for the rules it holds."""
    return model.con.execute(_DEPENDENCIES).fetchall()


def _covers(written, read):
    """Whether a rule that reads ``read`` reads what a rule writing ``written`` derives, each a (path, storage
    key) pair: the same storage, or a field of the entities a creation head makes (``Badge`` written,
    ``Badge.level`` read)."""
    if written[1] == read[1]:
        return True
    return "." not in written[0] and read[0].startswith(written[0] + ".")


def dependent_closure(rows, physical, names, paths=()):
    """The rule names ``names``, the rules that write a relation those write or one of ``paths``, and every rule
    that reads (transitively) a relation they write. ``physical`` maps a relation path to its storage key."""
    writes, reads = {}, {}
    for name, written, read in rows:
        writes.setdefault(name, set()).add((written, physical(written)))
        reads.setdefault(name, set())
        if read is not None:
            reads[name].add((read, physical(read)))
    held = set(names)
    changed = {(path, physical(path)) for path in paths if path}
    for name in held:
        changed |= writes.get(name, set())
    progressed = True
    while progressed:
        progressed = False
        for name in writes:
            if name in held:
                continue
            touched = reads[name] | writes[name]
            if any(_covers(w, r) for w in changed for r in touched):
                held.add(name)
                changed |= writes[name]
                progressed = True
    return held


def refused_closure(rows, physical, subject):
    """The names of the rules a refusal holds back (see ``dependent_closure``), from the engine's fields of it;
    an empty set when it names neither a rule nor a relation."""
    subject = subject or {}
    names = set(subject.get("rules") or ())
    if subject.get("rule_name"):
        names.add(subject["rule_name"])
    # Rules the engine refused to register hold no rows of their own: the relations they write stand for them.
    unregistered = set(subject.get("unregistered") or ())
    paths = ([subject["path"]] if subject.get("path") else []) + list(subject.get("paths") or ())
    if not names and not paths and not unregistered:
        return set()
    known = {row[0] for row in rows}
    return dependent_closure(rows, physical, (names & known) | unregistered, paths)


def evaluate_beside_refused(model, names, rows, physical, refusal, engine_refusal, evaluate, explain):
    """Evaluate the rules ``names`` (registered names, in the model's order) but those the refusal ``refusal``
    (the error, with the engine's fields of it) holds back, and those later refusals of this road hold back
    in turn. ``evaluate`` runs the rules named (a list) and answers the number of the transaction it started.

    Returns (the refused rule names, the refusals' explained texts, the started transaction's number or None
    when nothing was evaluated), or None when a refusal names nothing to hold back: the evaluation is then
    refused whole, as before."""
    exc, subject = refusal
    refused = refused_closure(rows, physical, subject)
    if not refused:
        return None
    texts = [explain(str(exc), subject)]
    while True:
        rest = [name for name in names if name not in refused]
        if not rest:
            return refused, texts, None
        try:
            started = evaluate(rest)
        except Exception as again:
            if is_interrupt_error(again) or "was interrupted" in str(again):
                raise
            more_subject = engine_refusal(model)
            more = refused_closure(rows, physical, more_subject)
            if not more or more <= refused:
                return None
            refused |= more
            texts.append(explain(str(again), more_subject))
            continue
        return refused, texts, started
