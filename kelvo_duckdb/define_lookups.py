"""Look-ups of queued facts, resolved where the facts are stated when nothing can change their answer.

A fact that relates entities waits in the model's queue until the next
statement. A look-up in it whose target can only be a row that is stored now
(nothing queued, no rule, no view can create an entity of the target's
hierarchy, and no queued fact writes a value into one of its rows) has its
answer already: one that matches no row, or several, is
refused by the define() call instead of failing the next statement. So is a
fact whose end is a reference or a concept with no look-up, when nothing of
its define() (a frame, an entity stated beside it) gives that end its rows.
"""

from __future__ import annotations

import datetime

from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.loader_helpers import (concept_family, creation_written, family_rows_sql, lookup_condition,
                                        subtypes_apart_named)
from kelvo_duckdb.relationship import concept_descendants
from kelvo_duckdb.settle_state import writing_facts
from kelvo_duckdb.sql_text import INTEGER_TYPE_NAMES, quote_identifier
from kelvo_duckdb.model_state import kept_of

__all__ = ["fact_ends", "refuse_ends_of_no_entity", "refuse_unresolvable_lookups"]

_LITERALS = (str, int, float, bool, datetime.date, datetime.datetime)


def fact_ends(rule):
    """The ends of a relationship fact or a property call (its subject first), in order; None for any other
    statement."""
    if isinstance(rule, RelationshipCall):
        return list(rule.args or ())
    if isinstance(rule, PropertyReferenceCall):
        ends = [rule.prop_ref.__dict__.get("concept_ref")]
        return ends + (list(rule.target) if isinstance(rule.target, tuple) else [rule.target])
    return None


def _lookup_ends(rule):
    """The literal look-ups among a queued fact's ends and entity fields, in order."""
    ends = fact_ends(rule)
    if ends is None and isinstance(rule, EntityCreation):
        ends = list(rule._properties.values())
    elif ends is None and isinstance(rule, RelationshipFact):
        ends = [rule._source, rule._target]
    found = []
    for end in ends or ():
        if not isinstance(end, ConceptReference):
            continue
        fields = end.__dict__.get("lookup_fields")
        if fields and all(isinstance(v, _LITERALS) for v in fields.values()):
            found.append(end)
    return found


def _creations(node, out, seen):
    """Collect into ``out`` the concepts of every entity creation inside ``node``.

    Returns False when ``node`` holds something whose effect on entities is not
    known here (then anything may be created).
    """
    if id(node) in seen:
        return True
    seen.add(id(node))
    if isinstance(node, EntityCreation):
        out.add(str(node._concept._concept_name))
        return all(_creations(v, out, seen) for v in node._properties.values())
    if isinstance(node, (RelationshipFact, RelationshipCall, PropertyReferenceCall)):
        written = _row_written(node)
        if written is not None:
            out.add(written)
    if isinstance(node, RelationshipFact):
        return _creations(node._source, out, seen) and _creations(node._target, out, seen)
    if isinstance(node, PropertyFact):
        return _creations(node.entity_creation, out, seen) and _creations(node.value, out, seen)
    if isinstance(node, RelationshipCall):
        return all(_creations(a, out, seen) for a in node.args or ())
    if isinstance(node, PropertyReferenceCall):
        targets = node.target if isinstance(node.target, tuple) else (node.target,)
        return all(_creations(t, out, seen) for t in targets)
    if isinstance(node, (list, tuple)):
        return all(_creations(n, out, seen) for n in node)
    # Values, references and expressions create nothing.
    return True


def _concept_name(end):
    concept = getattr(end, "concept", None) if isinstance(end, ConceptReference) else getattr(end, "_concept", None)
    name = getattr(concept if concept is not None else end, "_concept_name", None)
    return None if name is None else str(name)


def _row_written(fact):
    """The name of the concept whose own row a fact writes a plain value into, or None.

    A value into an entity's column (``A.lookup(id=1).name("x")``, a flag, a
    relationship to plain values) may change the fields a look-up reads, and
    a literal property fact creates its entity when none matches; a link
    between two entities writes neither.
    """
    if isinstance(fact, PropertyReferenceCall):
        source, target = fact.prop_ref.__dict__.get("concept_ref"), fact.target
        if isinstance(target, tuple):
            if len(target) != 2:
                return None
            source, target = target
    elif isinstance(fact, RelationshipCall):
        args = list(fact.args or ())
        if not args:
            return None
        if len(args) > 1 and getattr(fact.rel, "is_concept_to_concept", True):
            return None
        source, target = args[0], (args[-1] if len(args) > 1 else True)
    else:
        source, target = fact._source, fact._target
    if target is not None and not isinstance(target, _LITERALS):
        return None
    return _concept_name(source)


def _queued_creations(model):
    """Names of the concepts the queued facts create, or None when a queued head may create any.

    The queue grows by one define() at a time: the heads seen before are kept
    on the model and only new ones are walked. A queue that was written or
    shortened since is walked again; a name kept from a head that left the
    queue only makes the check more cautious.
    """
    queue = model.state.pending_rules
    seen = kept_of(model).queued_creations
    if seen is None or seen[0] is not queue or seen[1] > len(queue):
        seen = (queue, 0, set())
    names = seen[2]
    for pending in queue[seen[1]:]:
        if names is None:
            break
        if not _creations(list(getattr(pending, "consequences", None) or ()), names, set()):
            names = None
    kept_of(model).queued_creations = (queue, len(queue), names)
    return names


def _created_concepts(model, rules):
    """Names of the concepts whose entities the queue, these facts or the rules may create; None for any."""
    queued = _queued_creations(model)
    if queued is None:
        return None
    out, seen = set(queued), set()
    heads = list(rules)
    for rule in getattr(model, "datalog_rules", None) or ():
        heads.extend(getattr(rule, "consequences", None) or ())
    for head in heads:
        if not _creations(head, out, seen):
            return None
    return out


def _hierarchy(concept):
    """The concept, its supertypes and its subtypes."""

    found, stack = [], [concept]
    while stack:
        c = stack.pop()
        if any(c is f for f in found):
            continue
        found.append(c)
        stack.extend(getattr(c, "extends", None) or ())
    return found + [d for d in concept_descendants(concept) if not any(d is f for f in found)]


def _describe(rule):
    if isinstance(rule, RelationshipCall):
        return str(getattr(rule.rel, "name", "relationship")) + "(...)"
    if isinstance(rule, PropertyReferenceCall):
        return str(rule.prop_ref.__dict__.get("name", "property")) + "(...)"
    if isinstance(rule, EntityCreation):
        return str(rule._concept._concept_name) + ".new(...)"
    if isinstance(rule, RelationshipFact):
        return str(rule.relationship_name) + "(...)"
    return type(rule).__name__


# Column types a parameter list compares with exactly as a literal of its value's kind does: a whole
# number with any integer column, a text with a text column. Anything else is compared through its
# literal, one look-up at a time.
_INTEGER_TYPES = INTEGER_TYPE_NAMES
_BIGINT = (-(1 << 63), (1 << 63) - 1)


def _value_kind(value):
    """How a look-up value is compared in a batch: "int" or "text"; None for one at a time."""
    if type(value) is int:
        return "int" if _BIGINT[0] <= value <= _BIGINT[1] else None
    return "text" if type(value) is str else None


def _batch_fits(kind, column_type):
    return column_type in _INTEGER_TYPES if kind == "int" else kind == "text" and column_type == "VARCHAR"


def _one_at_a_time(rows_sql, lookup, index):
    where = " AND ".join(lookup_condition(quote_identifier(str(k)), v) for k, v in lookup.lookup_fields.items())
    return ("SELECT " + str(index) + " AS i, (SELECT count(*) FROM (SELECT 1 FROM " + rows_sql + " WHERE "
            + where + " LIMIT 2)) AS c")


def _counting_sql(cursor, families, lookups):
    """One statement answering (look-up's index, matches capped at 2) for every look-up, and its parameters.

    Look-ups of one family that name the same fields with values of the same kinds share one join of
    the family's rows with their values, passed as parameter lists: its planning does not grow with
    the number of look-ups. A value of another kind keeps its literal comparison.
    """
    types = {}
    groups, parts, params = {}, [], []
    for index, lookup in enumerate(lookups):
        rows_sql = families[index]
        if rows_sql not in types:
            described = cursor.execute("DESCRIBE SELECT * FROM " + rows_sql + " AS r").fetchall()
            types[rows_sql] = {str(row[0]): str(row[1]).upper() for row in described}
        fields = tuple(str(k) for k in lookup.lookup_fields)
        kinds = tuple(_value_kind(v) for v in lookup.lookup_fields.values())
        if all(_batch_fits(kind, types[rows_sql].get(f)) for f, kind in zip(fields, kinds)):
            groups.setdefault((rows_sql, fields, kinds), []).append(index)
        else:
            parts.append(_one_at_a_time(rows_sql, lookup, index))
    for (rows_sql, fields, kinds), members in groups.items():
        columns, conditions = ["unnest(?::BIGINT[]) AS i"], []
        params.append(members)
        for n, (field, kind) in enumerate(zip(fields, kinds)):
            column = "r." + quote_identifier(field)
            columns.append("unnest(?::" + ("BIGINT" if kind == "int" else "VARCHAR") + "[]) AS k" + str(n))
            params.append([lookups[i].lookup_fields[field] for i in members])
            conditions.append(column + " = v.k" + str(n))
        parts.append(
            "SELECT v.i, least(count(r.\"__m\"), 2) AS c FROM (SELECT " + ", ".join(columns) + ") AS v LEFT JOIN "
            "(SELECT 1 AS \"__m\", * FROM " + rows_sql + " AS r) AS r ON " + " AND ".join(conditions)
            + " GROUP BY v.i")
    return " UNION ALL ".join(parts), params


def _match_counts(model, lookups):
    """How many committed rows (0, 1, or 2 for several) each look-up matches, in one statement; None if unreadable.

    The statement runs on a cursor of its own: a failure there cannot end a
    transaction the caller has open. A cursor sees committed rows only, so an
    answer other than one row counts only outside such a transaction.
    """

    con = model.con
    try:
        with writing_facts(model):  # reads that must not write the queue
            of_concept, families = {}, []
            for lookup in lookups:
                key = id(lookup.concept)
                if key not in of_concept:
                    of_concept[key] = family_rows_sql(model, concept_family(model, lookup.concept))[0]
                families.append(of_concept[key])
        cursor = getattr(con, "raw_connection", con).cursor()
        try:
            def count():
                sql, params = _counting_sql(cursor, families, lookups)
                found = dict(cursor.execute(sql, params).fetchall())
                return [found[i] for i in range(len(lookups))]

            # In a transaction of its own that asks its number: the data version's chain goes on.
            counts = con.data_version().read_alone_on_new_cursor(cursor, count) if hasattr(
                con, "data_version") else count()
        finally:
            cursor.close()
    except Exception:
        return None
    in_transaction = getattr(getattr(con, "transaction_watch", None), "asks_open", None)
    if any(c != 1 for c in counts) and (in_transaction is None or in_transaction()):
        return None
    return counts


def refuse_unresolvable_lookups(model, rules, call_site=None):
    """Refuse queued facts whose literal look-up can only fail when the queue is written."""
    lookups = [(rule, end) for rule in rules for end in _lookup_ends(rule)]
    if not lookups:
        return
    for rule, end in lookups:
        for field, value in end.lookup_fields.items():
            refusal = getattr(value, "refusal", None) if isinstance(value, str) else None
            if refusal is not None:
                where = "define(...)" + (" at " + call_site if call_site else "")
                raise ValueError(refusal(where, "the key " + str(field) + " of " + str(end.concept._concept_name)
                                         + ".lookup(...)"))
    created = _created_concepts(model, rules)
    if created is None:
        return
    views = set(getattr(model, "views", None) or ())
    decidable = []
    for rule, end in lookups:
        family = _hierarchy(end.concept)
        names = {str(c._concept_name) for c in family}
        if not (names & created or names & views or any(c.__dict__.get("_is_cte_backed") for c in family)):
            decidable.append((rule, end))
    if not decidable:
        return
    counts = _match_counts(model, [end for _rule, end in decidable])
    if counts is None:
        return
    for (rule, end), count in zip(decidable, counts):
        if count == 1:
            continue
        target = end.concept
        name = str(target._concept_name)
        shown = ", ".join(str(k) + "=" + repr(v) for k, v in end.lookup_fields.items())
        where = "define(...)" + (" at " + call_site if call_site else "")
        looked_up = name + ".lookup(" + shown + ")"
        if count == 0:
            created = creation_written(target, end.lookup_fields.items())
            raise ValueError(
                where + ": no " + name + " row matches (" + shown + "), the look-up " + looked_up + " of the fact "
                + _describe(rule) + ", and nothing queued, no rule and no view of the model creates one, so the "
                "fact could never be written. Nothing was queued or written. Define the " + name + " first, with its "
                "whole key (m.define(" + created + ")), or in the same define(): m.define(" + created + ", " + _describe(rule) + ")."
            )
        raise ValueError(
            where + ": the look-up " + looked_up + " of the fact " + _describe(rule) + " matches several " + name
            + " rows, so the entity it names is ambiguous and the fact could never be written. Nothing was queued "
            "or written. Look the " + name + " up by fields that single out one row, such as its identity."
            + subtypes_apart_named(model, target, end.lookup_fields)
        )


def _has_open_end(rule):
    """Whether a relationship fact or property call has an end that is a concept or a reference without a
    look-up (cheap: most facts look up every end, and need no further check)."""
    return any((isinstance(end, ConceptReference) or type(end).__name__ == "Concept")
               and not end.__dict__.get("lookup_fields") for end in fact_ends(rule) or ())


def refuse_ends_of_no_entity(model, rules, call_site=None):
    """Refuse a queued fact with an end that names no particular entity and that nothing of its define()
    gives rows for: its write, at the next statement, could only fail, and would fail that statement
    instead of this call. The check is the load's own, made on the fact's link without writing it; any other
    fault of the fact is left to the load, which tells it."""
    from kelvo_duckdb.loader_property import EndOfNoEntity, check_link_ends
    from kelvo_duckdb.loader_relation import link_of_fact

    facts = [rule for rule in rules if _has_open_end(rule)]
    if not facts:
        return
    # The frames an entity's value column gives its concept in this load, as the load records them.
    concept_df = {}
    for rule in rules:
        if isinstance(rule, PropertyFact) and hasattr(rule.value, "wrapper"):
            concept_df[rule.entity_creation._concept] = rule.value.wrapper
    for rule in facts:
        try:
            check_link_ends(model, link_of_fact(model, rule), concept_df)
        except EndOfNoEntity as exc:
            where = "define(...)" + (" at " + call_site if call_site else "")
            text = str(exc)
            text = "the fact " + text[len("Loading "):] if text.startswith("Loading ") else text
            raise ValueError(where + ": " + text + " Nothing was queued or written.") from None
        except Exception:
            continue
