"""Queued facts refused when the model settles before a statement.

A define() of facts whose look-up the call itself cannot answer (the entity it
names may be one a rule creates) waits in the queue, and is written when the
model settles before the next statement. When that write is refused (a look-up
matching no entity, or several), the statement that happened to come next is
not the one at fault: the define() call's facts are kept here as a refusal,
nothing of them written, and the settling goes on. The refusal is told once,
raised by the first statement that reads a table the facts would have written
(or else by ``m.check_requirements()`` or ``m.close()``); one never told is reported when the
model goes away. Statements that read none of those tables answer meanwhile.
While the rules' last evaluation stands refused, such facts wait in the queue
instead, untold (see ``pending_rules._kept_as_refusal``).

A define() call is written whole or not at all: the other facts of the same
call are refused with it, the facts of other calls are written as ever.

Inside a transaction of the caller's own the queue is written into that
transaction, which cannot take back part of a load: there a refusal is raised
by the statement whose settling wrote it, saying what stays and how back
(``statement_settling._settle_rules``), and nothing is kept here.
"""

from __future__ import annotations

import contextlib
import threading

from kelvo_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from kelvo_duckdb.derived_reads import statement_table_names, tables_of, tables_read_by_query, tables_with_families
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.model_state import kept_of

__all__ = ["FactRefused", "PART_STAYS_IN_TRANSACTION", "TRANSACTION_ABORTED", "keeping_fact_refusals", "keeps_fact_refusals", "keep_fact_refusal",
           "has_untold_refusals", "tell_refusal_read_by", "tell_refusal_read_by_query", "tell_untold_refusal",
           "untold_refusals"]


# What a refusal of a define() written into the caller's own open transaction leaves there, told after the
# refusal: the transaction cannot take back part of the load.
PART_STAYS_IN_TRANSACTION = (
    "which cannot take back part of it: what it wrote before the refusal stays in the transaction (the "
    "refusal's \"nothing was written\" is of the refused fact alone). ROLLBACK takes the transaction back "
    "whole; or mend what the refusal names, state the refused facts again with m.define(...) and COMMIT."
)

# The same when the database's refusal aborted that transaction.
TRANSACTION_ABORTED = (
    "and the database's refusal aborted the transaction: it now refuses every statement but ROLLBACK, and "
    "a COMMIT takes it back as ROLLBACK does, with what you wrote in it before the define(). ROLLBACK, then "
    "write the transaction again with the refused facts mended."
)


class FactRefused(ValueError):
    """The facts of a define() call, queued until a statement, could not be written; nothing of them was."""


class _Refusal:
    __slots__ = ("text", "tables")

    def __init__(self, text, tables):
        self.text = text
        self.tables = tables  # lower-case table names, or None when they cannot be named


_KEEPING = threading.local()


@contextlib.contextmanager
def keeping_fact_refusals(model):
    """Within this scope a queued define() whose facts are refused when written is kept as a refusal (see
    the module's description) instead of failing the settling that wrote it."""
    kept = getattr(_KEEPING, "models", None)
    if kept is None:
        kept = _KEEPING.models = {}
    key = id(model)
    kept[key] = kept.get(key, 0) + 1
    try:
        yield
    finally:
        left = kept[key] - 1
        if left:
            kept[key] = left
        else:
            del kept[key]


def keeps_fact_refusals(model):
    """Whether the calling thread is inside ``keeping_fact_refusals(model)``."""
    return id(model) in (getattr(_KEEPING, "models", None) or ())


def _refusal_text(rule, description, error):
    site = getattr(rule, "call_site", None)
    where = "define(...)" + (" at " + site if site else "")
    told = str(error).strip()
    return (where + ": its facts waited for the next statement, and writing them then was refused: " + told
            + "\nNothing of that define(" + description + ") was written, and it is not tried again: once "
            "that is mended, state the facts again with m.define(...) (m.flush_pending_rules() right after it "
            "writes them at once, and raises a refusal there).")


def keep_fact_refusal(model, rule, description, error):
    """Keep the refused define() ``rule`` (its facts unwritten) with ``error``, to be told later."""
    refusal = _Refusal(_refusal_text(rule, description, error), _tables_written(model, rule.consequences))
    kept_of(model).made("fact_refusals", list).append(refusal)


def untold_refusals(model):
    """The texts of the refusals not told yet, in the order their facts were stated."""
    return [r.text for r in kept_of(model).fact_refusals or ()]


def has_untold_refusals(model):
    return bool(kept_of(model).fact_refusals)


def _tell(model, refusal):
    """Raise ``refusal``, which is then told: it leaves the model."""
    held = kept_of(model).fact_refusals
    held[:] = [r for r in held if r is not refusal]
    raise FactRefused(refusal.text)


def tell_untold_refusal(model):
    """Raise the first refusal not told yet; nothing when there is none."""
    for refusal in kept_of(model).fact_refusals or ():
        _tell(model, refusal)


def _tell_read(model, read):
    for refusal in kept_of(model).fact_refusals or ():
        if read is None or refusal.tables is None or refusal.tables & read:
            _tell(model, refusal)


def tell_refusal_read_by(model, connection, text):
    """Raise the first untold refusal whose facts would have written a table the SQL ``text`` names (any,
    when the text's tables or the facts' cannot be named)."""
    if kept_of(model).fact_refusals:
        names = statement_table_names(connection, text)
        _tell_read(model, None if names is None else {str(name).rpartition(".")[2].lower() for name in names})


def tell_refusal_read_by_query(model, query):
    """Raise the first untold refusal whose facts would have written a table ``query`` reads (any, when
    they cannot be named)."""
    if kept_of(model).fact_refusals:
        _tell_read(model, tables_read_by_query(model, query))


def _tables_written(model, facts):
    """The lower-case names of the tables the facts write (with the other tables of their concepts'
    hierarchies, which a read of the concept reads too), or None when one cannot be named."""
    try:
        written, props = set(), []
        pending = list(facts)
        while pending:
            fact = pending.pop()
            if isinstance(fact, PropertyFact):
                pending.append(fact.entity_creation)
            elif isinstance(fact, EntityCreation):
                concept = fact._concept
                written.add(str(concept.table_name).lower())
                for field, value in fact._properties.items():
                    prop = (getattr(concept, "properties", None) or {}).get(field)
                    if prop is not None:
                        props.append(prop)
                    if isinstance(value, EntityCreation):
                        pending.append(value)
            elif isinstance(fact, PropertyReferenceCall):
                props.append(fact.prop_ref.__dict__.get("prop_obj", fact.prop_ref))
                subject = fact.prop_ref.__dict__.get("concept_ref")
                concept = getattr(subject, "concept", subject)
                if getattr(concept, "table_name", None) is not None:
                    written.add(str(concept.table_name).lower())
            elif isinstance(fact, RelationshipCall) and fact.rel is not None:
                props.append(fact.rel)
            elif isinstance(fact, RelationshipFact):
                # A link from a new entity: the entity's table, and the relationship's bridges (the
                # bridges it keeps for the subtypes of its concept among them).
                pending.append(fact._source)
                props.append(fact._source._concept.properties[fact.relationship_name])
            else:
                return None
        stored = tables_of(model, props)
        if stored is None:
            return None
        found = tables_with_families(model, written | stored)
        return None if found is None else frozenset(found)
    except Exception:
        return None
