"""The Datalog compiler: analysis of a model's rules and the driver of their evaluation.

Rules are evaluated by the extension's engine; this module decides whether
the rule set may be handed over (stratification, semirings of recursive
aggregates), narrows an evaluation to what a query asks about (magic sets)
or to what new rules can change, registers the rules and asks the engine to
evaluate them, whole or one component at a time.
"""

import re

import pandas as pd  # noqa: F401  (offered to callers of this module)

from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.duckdb_release import later_release_hint
from kelvo_duckdb.type_clashes import type_clash_hint, without_statement_text
from kelvo_duckdb.compiler.datalog_catalog_sync import (  # noqa: F401  (offered under this module's name)
    _describe_datalog_rule,
    _registered_rules as registered_rules,
    describe_rule,
    engine_refusal,
    listed_rules,
    rule_shown,
    rules_shown_in,
    rule_name,
)
from kelvo_duckdb.compiler.datalog_fivm_bridge import (
    copied_table, copy_back_contents, copy_back_numbers, get_fivm_eligible_relations, refused_view_row,
    sync_fivm_bridge, table_set_unmoved_since)
from kelvo_duckdb.compiler.datalog_helpers import (  # noqa: F401
    _detect_bound_constants,
    get_dest_table,
    get_relation_value_sum,
)
from kelvo_duckdb.compiler.datalog_magic import apply_magic_sets, cleanup_magic_sets
from kelvo_duckdb.compiler import datalog_restricted as restricted_tables
from kelvo_duckdb.compiler.datalog_refusal_scope import (
    EVALUATE_NAMED, dependency_rows, dependent_closure, evaluate_beside_refused)
from kelvo_duckdb.compiler.datalog_rule import DatalogRule  # noqa: F401
from kelvo_duckdb.compiler.datalog_scc import component_rules, compute_sccs, is_recursive
from kelvo_duckdb.compiler.datalog_semiring import (  # noqa: F401
    BOOLEAN,
    COUNTING,
    FUZZY,
    IMPLICIT_SEMIRINGS,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
    verify_monotonicity,
)
from kelvo_duckdb.loader_helpers import get_concept_class  # noqa: F401
from kelvo_duckdb.compiler.datalog_magic import restriction_plan
from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
import kelvo_duckdb.compiler.catalog_sync as catalog_sync
from kelvo_duckdb.generations import catalog_generations_of, data_generation, generations_of, table_set_generation
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.loader import _in_transaction
from kelvo_duckdb.settle_state import writes_facts_here
from kelvo_duckdb.derived_reads import (
    RuleEvaluationError, derived_tables, missing_column_hint, refusal_stamp, refusal_stands, refused_over_these_rules,
    tables_of)
from kelvo_duckdb.model_requirements import RuleResult
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.model_state import concepts_by_name, kept_of, rule_registration_errors

# Each asks its own transaction number too: an autocommit statement takes exactly the one it answers. The
# evaluation of every rule, then of the rules named alone, behind the count of the catalog's changes the
# package expects (``CatalogGenerations.extension_changes``; NULL: not known): the evaluation answers the
# count, or NULL when the catalog moved past it and nothing was evaluated.
_EVALUATE_COUNTED = "SELECT txid_current(), sovra_evaluate_datalog_rules(?::BIGINT);"
_EVALUATE_NAMED_COUNTED = "SELECT txid_current(), sovra_evaluate_datalog_rules(?::VARCHAR[], ?::BIGINT);"
# What the evaluation left in the tables it wrote, asked beside the statement's own number and the
# evaluation's as one text (``sovra_datalog_written_text()``: a table function joined to them costs a
# quarter of a millisecond more), after the closing probe's columns.
_WRITTEN_CONTENTS = ("SELECT txid_current() AS now, sovra_datalog_evaluation_number() AS evaluation",
                     ", sovra_datalog_written_text()")
_UNESCAPED = {"\\": "\\", "t": "\t", "n": "\n"}


def _written_contents_sql(columns):
    """``_WRITTEN_CONTENTS`` asking ``columns`` (the closing probe's, see ``closing_columns`` of the
    connection proxy) beside its number, after the two it asks."""
    probes = "".join(", " + column + " AS probe_" + str(at) for at, column in enumerate(columns))
    return _WRITTEN_CONTENTS[0] + probes + _WRITTEN_CONTENTS[1]


def _unescaped(field):
    if "\\" not in field:
        return field
    out, at = [], 0
    while at < len(field):
        if field[at] == "\\" and at + 1 < len(field) and field[at + 1] in _UNESCAPED:
            out.append(_UNESCAPED[field[at + 1]])
            at += 2
        else:
            out.append(field[at])
            at += 1
    return "".join(out)


def _written_rows(row):
    """The statement's one row as one row per table written: (its number, the evaluation's, the table, its
    contents, the closing probe's columns, what the table held before, its two columns, the rows added and
    the rows taken away, the last five None where the evaluation changed it otherwise); one row of None for
    the table when it wrote none. None when the text is not of that form."""
    now, evaluation, probes, text = row[0], row[1], tuple(row[2:-1]), row[-1]
    if text is None:
        return None
    if not text:
        return [(now, evaluation, None, None) + probes + (None,) * 5]
    rows = []
    for line in text.split("\n"):
        fields = [_unescaped(field) for field in line.split("\t")]
        if len(fields) not in (2, 7):
            return None
        rows.append((now, evaluation, fields[0], fields[1]) + probes + (tuple(fields[2:]) or (None,) * 5))
    return rows


def _shown(prop):
    name = getattr(prop, "name", None)
    return str(name) if name is not None else str(prop)


# ---------------------------------------------------------------------------
# Stratification and semiring inference
# ---------------------------------------------------------------------------


def _cycle_text(scc):
    names = sorted(_shown(p) for p in scc)
    return " -> ".join(names + names[:1])


def _cycle_rules_text(model, rules):
    """The rules that aggregate inside a recursion cycle as their user wrote them, with what to write instead:
    the words that follow the refusal's naming of the cycle."""
    shown = [rule_shown(model, rule_name(rule)) or describe_rule(rule) for rule in rules]
    if not shown:
        return ""
    return (
        ", in the rule " + "; ".join(shown) + ". An aggregate or a window over the rows a recursion derives has "
        "no value until the recursion ends, so it cannot feed that recursion: derive the recursive property "
        "in rules of its own and take the aggregate or window in a rule that writes a property outside the "
        "cycle, or write the recursive value as one of the aggregates that settle inside a recursion "
        "(min(...) of a sum with +, max(...) of a product with *, sum(...) of a sum or a product)"
    )


def _aggregate_written(pair):
    """A pair (head aggregate, propagation operator) as a rule's head writes it: ``sum(... * ...)``."""
    aggregate, op = pair
    name = str(aggregate).lower()
    if op is None:
        return name + "(...) of a plain value"
    if op in ("+", "-", "*", "/"):
        return name + "(... " + op + " ...)"
    return name + "(" + str(op).lower() + "(...))"


def _member_written(prop):
    """A property or relationship as a user's program reaches it: ``Node.dist``."""
    concept = getattr(prop, "source_concept_name", None)
    return (str(concept) + "." if concept else "") + _shown(prop)


def _conflict_text(model, prop, defining):
    """The rules of a recursive ``prop`` that aggregate in different ways, each with its aggregate as
    written, and what to write instead: the words that follow the refusal's pairs."""
    by_pair = {}
    for rule in defining:
        if rule.head_aggregate:
            by_pair.setdefault((rule.head_aggregate, rule.propagation_op), []).append(
                rule_shown(model, rule_name(rule)) or describe_rule(rule))
    told = "; ".join(_aggregate_written(pair) + " by " + ", ".join(shown)
                     for pair, shown in sorted(by_pair.items(), key=lambda item: str(item[0])))
    name = _member_written(prop)
    return (
        ". The rules give " + name + " " + told + ". The derivations of one value in a recursion are combined "
        "one way: write every rule of " + name + " with the same aggregate (all sum(... * ...), or all "
        "min(... + ...)), or give each aggregate a relation of its own (declare a second property or "
        "relationship and define it by the rules of the other aggregate), or remove a rule with "
        "model.drop_rule(model.datalog_rules[i])"
    )


# A recursive aggregate of plain values (no operator to propagate through: the value passes along each
# step as it is) is combined by the semiring of its aggregate, set by hand: (semiring, what it does).
_PLAIN_VALUE_SEMIRINGS = {
    "SUM": (None, "adds them"),
    "MIN": ("TROPICAL", "keeps the least"),
    "MAX": ("SPANNING", "keeps the greatest"),
}


def _semiring_advice(prop, pair):
    """For a recursive aggregate of plain values (``sum(k)``, ``min(v)``, ``max(v)``: no operator to
    propagate through), how to give its relation the semiring that combines them: nothing in the rule names
    one."""
    aggregate, op = pair
    chosen = _PLAIN_VALUE_SEMIRINGS.get(str(aggregate).upper()) if op is None else None
    if chosen is None:
        return ""
    semiring, does = chosen
    if semiring is None:
        kind = getattr(prop, "value_type", None) or getattr(prop, "target_type", None)
        kind = str(getattr(kind, "name", kind) or "")
        semiring = "COUNTING" if kind == "Integer" else "REAL"
        told = " (COUNTING adds whole numbers exactly, REAL adds real values)"
    else:
        told = " (" + semiring + " " + does + ")"
    return (
        "; or, for " + ("a sum" if aggregate == "SUM" else "a " + str(aggregate).lower()) + " of plain values ("
        + _aggregate_written(pair) + "), set the semiring that " + does + " on the relation before the first "
        "query: from kelvo_duckdb.compiler.datalog_semiring import " + semiring + "; " + _member_written(prop)
        + ".semiring = " + semiring + told
    )


def _infer_component_semirings(model, scc, rules, defining_rules, strict, verify=True):
    """Give the component's recursive aggregates their semiring; ``verify``: check the data the
    defining rules read against the semiring's condition (once per evaluation is enough)."""
    for prop in scc:
        defining = defining_rules.get(prop)
        if not defining:
            continue
        pairs = {(r.head_aggregate, r.propagation_op) for r in defining if r.head_aggregate}
        if not pairs:
            continue
        ops = {op for _agg, op in pairs if op is not None}
        if len({agg for agg, _op in pairs}) == 1 and len(ops) == 1:
            # A rule aggregating plain values (``sum(w)`` beside ``sum(v * w)``) adds its derivations
            # as the others do, with nothing to propagate.
            pairs = {(next(iter(pairs))[0], next(iter(ops)))}
        if len(pairs) > 1:
            raise ValueError(
                "Multiple conflicting aggregate/propagation operations detected for recursive property '"
                + _shown(prop) + "': " + str(pairs) + _conflict_text(model, prop, defining)
            )
        pair = next(iter(pairs))
        semiring = IMPLICIT_SEMIRINGS.get(pair)
        if semiring is not None:
            prop.semiring = semiring
            for rule in defining if verify else ():
                verify_monotonicity(model, rule, semiring)
        elif strict and getattr(prop, "semiring", None) is None:
            raise ValueError(
                "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                "property/relationship '" + _shown(prop) + "' (recursion cycle: " + _cycle_text(scc) + ")"
                + _cycle_rules_text(model, [r for r in defining if r.head_aggregate]) + _semiring_advice(prop, pair)
            )


def infer_semirings_and_verify_stratification(model):
    """Refuse aggregation inside recursion without a semiring; give recursive aggregates their semiring.

    Errors name the properties of the recursion cycle.
    """
    refused = unstratified_components(model)
    if refused:
        raise refused[0][0]


def unstratified_components(model):
    """Give recursive aggregates their semiring, component by component; returns, for each component whose
    rules cannot be stratified (aggregation inside recursion without a semiring, conflicting aggregates, data
    a semiring's condition does not hold for), the refusal and the rules of the component that write it."""
    rules = model.datalog_rules
    sccs, defining_rules, _adj, _negated, aggregate_edges = compute_sccs(rules)
    refused = []
    for scc in sccs:
        scc_rules = component_rules(scc, defining_rules)
        try:
            _stratify_component(model, scc, scc_rules, defining_rules, aggregate_edges)
        except ValueError as exc:
            refused.append((exc, scc_rules))
    return refused


def _stratify_component(model, scc, scc_rules, defining_rules, aggregate_edges):
    members = set(scc)
    if is_recursive(scc, scc_rules):
        _infer_component_semirings(model, scc, scc_rules, defining_rules, strict=True)
    for read, head in aggregate_edges:
        if read in members and head in members and getattr(head, "semiring", None) is None:
            # A property aggregated into itself is named once, as the semiring check names it.
            named = "'" + _shown(head) + "'"
            if read is not head:
                named = "'" + _shown(read) + "' and " + named
            aggregating = [r for r in defining_rules.get(head, ()) if (read, "aggregate") in r.body_properties]
            raise ValueError(
                "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                "property/relationship " + named + " (recursion cycle: " + _cycle_text(scc) + ")"
                + _cycle_rules_text(model, aggregating)
            )


# ---------------------------------------------------------------------------
# Preprocessing (the keys a query pins: datalog_helpers._detect_bound_constants)
# ---------------------------------------------------------------------------


def _may_restrict(model, query):
    """Magic sets only for a query, and only when nothing else reads the derived rows first."""
    if query is None or not hasattr(query, "filters"):
        return False
    if model.state.has_pending_rules or getattr(model, "requirements", None):
        return False
    return bool(_detect_bound_constants(query))


def apply_datalog_preprocessing_and_rewrites(model, query):
    """Magic sets per component and the semirings of recursive components.

    A component is restricted only where ``restriction_plan`` shows the
    restriction cannot change what the query reads. Returns (magic tables,
    magic concepts, injected filters). On an error the artefacts made so far
    are removed before it is raised.
    """
    rules = list(model.datalog_rules)
    sccs, defining_rules, _adj, _n, _a = compute_sccs(rules)
    restrict = _may_restrict(model, query)
    magic_tbls, magic_concepts, injected = [], [], []
    try:
        for scc in sccs:
            scc_rules = component_rules(scc, defining_rules)
            if not scc_rules:
                continue
            plan = restriction_plan(model, scc, scc_rules, rules, query) if restrict else None
            if plan is not None:
                literals, edges = plan
                c_name = next(iter(scc)).source_concept_name
                props = [p for p in scc if getattr(p, "source_concept_name", None) == c_name]
                tables, concepts, filters = apply_magic_sets(model, props, scc_rules, {c_name: literals}, edges)
                magic_tbls.extend(tables)
                magic_concepts.extend(concepts)
                injected.extend(filters)
            if is_recursive(scc, scc_rules):
                # The same rules over the same data were checked a moment ago, before any restriction.
                _infer_component_semirings(model, scc, scc_rules, defining_rules, strict=False, verify=False)
    except BaseException:
        cleanup_magic_sets(model, magic_tbls, magic_concepts, injected)
        raise
    return magic_tbls, magic_concepts, injected


def _query_can_affect_rules(model, query):
    """Whether the query binds identifiers of a concept some rule reads or writes."""
    bound = _detect_bound_constants(query)
    if not bound:
        return False
    touched = set()
    for rule in model.datalog_rules:
        props = list(rule.head_properties) + [p for p, _k in rule.body_properties]
        for prop in props:
            name = getattr(prop, "source_concept_name", None)
            if name:
                touched.add(name)
    return any(name in touched for name in bound)


# ---------------------------------------------------------------------------
# Affected-rule narrowing
# ---------------------------------------------------------------------------


def _physical_relation_key(model, rel_path):
    """The storage of a logical relation path: ``T:<bridge>``, ``C:<table>.<column>`` or the path."""
    concept_name, dot, member = rel_path.partition(".")
    if not dot or not member:
        return rel_path
    concepts = concepts_by_name(model)
    concept = concepts.get(concept_name)
    if concept is None:
        return rel_path
    queue = [concept]
    visited = set()
    found = None
    while queue:
        current = queue.pop(0)
        if id(current) in visited:
            continue
        visited.add(id(current))
        found = (getattr(current, "properties", None) or {}).get(member)
        if found is not None:
            break
        queue.extend(getattr(current, "extends", None) or ())
    if found is None:
        return rel_path
    mapping = getattr(found, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return "T:" + str(table)
    column = getattr(mapping, "column_name", None) if mapping is not None else None
    column = column or getattr(found, "column_name", None) or getattr(found, "name", None)
    if column:
        return "C:" + str(concept.table_name) + "." + str(column)
    return rel_path


def _physical_keys(model):
    """A memo of ``_physical_relation_key`` for one evaluation's look-ups."""
    keys = {}

    def physical(path):
        if path not in keys:
            keys[path] = _physical_relation_key(model, path)
        return keys[path]

    return physical


def _affected_rule_names(model, new_rule_names):
    """Names of the rules an evaluation must run after the rules ``new_rule_names`` were added."""
    rows = dependency_rows(model)
    if not rows:
        return None
    seen = {row[0] for row in rows}
    if any(name not in seen for name in new_rule_names):
        return None
    return dependent_closure(rows, _physical_keys(model), new_rule_names)


def _affected_rules(model):
    """The names of the rules an evaluation must run when the rules added since the last one are all that
    changed (in the order of ``datalog_rules``), or None when every rule must run. The engine holds every
    rule all the while: it evaluates those named, and the others' relations stay as they are."""
    state = model.state
    if state.data_dirty:
        return None
    previous = state.evaluated_rules
    if not previous:
        return None
    current = list(model.datalog_rules)
    already = {id(r) for r in previous}
    new_names = {rule_name(r) for r in current if id(r) not in already}
    if not new_names or len(new_names) == len(current):
        return None
    affected = _affected_rule_names(model, new_names)
    if affected is None:
        return None
    subset = [rule_name(r) for r in current if rule_name(r) in affected]
    if not subset or len(subset) >= len(current):
        return None
    return subset


# ---------------------------------------------------------------------------
# The evaluation driver
# ---------------------------------------------------------------------------


def _set_rules(model, rules):
    """Replace the rule list's contents, keeping the model's own list object."""
    model.datalog_rules[:] = rules


def _registration_refusal(model, errors):
    # Each reason without a closing period of its own: the sentence below ends them.
    said = {name: ": " + rules_shown_in(model, exc, subject).rstrip(".")
            for name, (_rule, exc, subject) in errors.items()}
    # The reason names the rule's variables as the rule is shown to.
    text = "; ".join(rule_shown(model, name, said[name]) or name + said[name] for name in errors)
    return ("rules could not be registered with the rule engine: " + text
            + ". Fix the rule, or remove it with model.drop_rule(rule).")


def _raise_registration_errors(model):
    errors = rule_registration_errors(model)
    if errors:
        # Like a refused evaluation, it holds back only what reads the rules' results.
        raise RuleEvaluationError(_registration_refusal(model, errors))


def _written_paths(rule):
    """The relations a rule writes, as the engine names them (``Concept.member``, or the concept a creation
    head makes entities of)."""
    paths = [str(getattr(prop, "source_concept_name", None)) + "." + str(getattr(prop, "name", ""))
             for prop in getattr(rule, "head_properties", None) or ()]
    for head in getattr(rule, "consequences", None) or ():
        concept = getattr(head, "_concept", None) if type(head).__name__ == "EntityCreation" else None
        if concept is not None:
            paths.append(str(concept._concept_name))
    return paths


def _path_of(prop):
    """A relation as the engine names it: ``Concept.member``."""
    return str(getattr(prop, "source_concept_name", None)) + "." + str(getattr(prop, "name", ""))


def _view_refusal(model, relation, exc, names):
    """What to tell about the relation an incremental view keeps whose rows could not be written to its
    table (``exc``: DuckDB's error), with its rules (``names``) as their user wrote them."""
    shown = ", ".join(rule_shown(model, name) or name for name in names)
    opening = "keeping the rules " + shown + " of " + _path_of(relation) + " in an incremental view failed: "
    said = str(exc).rstrip(".")
    table = copied_table(model, relation)
    refused = "Constraint Error: "
    if table and refused in said:
        # A constraint of the table refused the view's rows: named as the evaluation names it, a CHECK with a
        # row it refuses.
        why = said[said.index(refused) + len(refused):]
        if "check constraint failed" in why.lower():
            why = refused_view_row(model, relation) or why
        return (opening + "the table " + str(table) + " refuses their rows: " + why + ". Nothing of "
                + _path_of(relation) + " is written. Change what refuses them in " + str(table) + " through the "
                "connection (drop or change the constraint or index, give the column a default), or the rules so "
                "that their rows keep it." + _dropping(model, {"rules": names}))
    return (opening + said + ". Drop or change what refuses the rows in its table (a constraint or an "
            "index added to it, or a column without a default), or remove the rules with model.drop_rule(rule).")


def _hold_back_unregistered(model, unstratified, unsynced=None):
    """Refuse alone the rules that cannot be stratified (``unstratified_components``), those the engine
    refused to register and those of the relations whose incremental views could not be brought into
    their tables (``unsynced``: {relation: DuckDB's error}, see ``sync_fivm_bridge``): the other rules are
    evaluated, and what reads the refused ones' relations raises their refusal. Returns when there are
    none; otherwise raises, whole when the engine cannot tell their relations apart from the others' (the
    stratification refusal as it was made, or the registration or view one)."""
    errors = rule_registration_errors(model)
    unsynced = unsynced or {}
    if not errors and not unstratified and not unsynced:
        return
    unfit = [rule_name(rule) for _told, rules in unstratified for rule in rules]
    # A rule that cannot be stratified is told so, not that the engine refused it for that.
    others = {name: error for name, error in errors.items() if name not in unfit}
    viewed = {relation: [rule_name(rule) for rule in model.datalog_rules
                         if any(prop is relation for prop in rule.head_properties)]
              for relation in unsynced}
    texts = ([str(told) for told, _rules in unstratified]
             + ([_registration_refusal(model, others)] if others else [])
             + [_view_refusal(model, relation, error, viewed[relation]) for relation, error in unsynced.items()])
    exc = unstratified[0][0] if len(texts) == 1 and unstratified else ValueError("\n".join(texts))
    cause = next(iter(unsynced.values())) if len(texts) == 1 and unsynced else exc
    unregistered = list(errors) + [name for names in viewed.values() for name in names]
    subject = {"rules": unfit, "unregistered": unregistered,
               "paths": [path for name in errors for path in _written_paths(errors[name][0])]
               + [_path_of(relation) for relation in unsynced]}
    held = _hold_back_refused(model, exc, subject, None)
    if held is None:
        if unstratified:
            raise unstratified[0][0]
        if unsynced:
            raise RuleEvaluationError(_explain_refusal(model, str(exc))) from cause
        return
    raise RuleEvaluationError(held) from cause




def _was_interrupted(exc):
    """Whether the evaluation stopped because it was interrupted (Ctrl-C, ``con.interrupt()``)."""
    return is_interrupt_error(exc) or "was interrupted" in str(exc)


# How the engine says that an evaluation's commit failed (another writer's commit conflicted with it,
# after the evaluation was begun again once): no verdict over the rules and the rows they read.
_COMMIT_FAILED = "could not commit its writes"
# How DuckDB says that it could not read or write a file (the disk full, a file past its size limit): in a
# statement's writes, by its error's kind; in the appender's, or at the commit, the file system's words after
# their own opening. No verdict over the rules either.
_FILE_FAILED = re.compile(r"IO Error: |Failed to (?:append|commit): Could not (?:write|read from|fsync) file ")


def _files_failed(text):
    return _FILE_FAILED.search(text) is not None


def _no_verdict(text):
    """Whether an evaluation that failed with ``text`` says nothing of the rules and the rows they read: it
    was interrupted, its commit met another writer's, or DuckDB could not read or write its files. Such a
    failure is neither held against the rules nor kept: the next call evaluates them again."""
    return "interrupt" in text.lower() or _COMMIT_FAILED in text or _files_failed(text)


def _remember_refusal(model, exc, subject=None):
    """Keep the engine's refusal until the rules or the rows they read change: the same run would fail
    the same way. An interrupted evaluation, one whose commit failed and one DuckDB's files failed are not
    kept (``_no_verdict``): the next call evaluates again."""
    text = str(exc)
    if _no_verdict(text):
        return
    model.state.rules_refused(refusal_stamp(model, data_generation(model)), text, subject)


def _repeat_refusal(model):
    state = model.state
    if state.refusal is None:
        return
    if not refusal_stands(model, data_generation(model)):
        state.refusal_dropped()
        return
    text, subject = state.refusal[1], state.refusal_subject
    if (subject or {}).get("scope") is None:
        text = _explain_refusal(model, text, subject)
    # (A refusal kept with the rules it holds back was explained when it was made.)
    raise RuleEvaluationError(
        text + " (not evaluated again: neither the rules nor "
        "the data changed since; change either, or remove the rule with model.drop_rule(rule))")


def _hold_back_refused(model, exc, subject, affected, before=None):
    """After the engine refused the evaluation with ``exc`` (``subject``: its fields of it), evaluate the rules
    it does not hold back (``datalog_refusal_scope``) and keep the refusal for what reads the others.
    Returns the refusal's text, or None when it names nothing to hold back: the evaluation is then refused
    whole. ``before``: (the names of the rules this pass evaluated already, what that evaluation left in the
    tables it wrote, see ``_written_contents``), when ``exc`` refused the rules evaluated after them.

    The relations incremental views keep were brought up to date before the engine ran, and none of them
    reads a relation the engine derives (``get_fivm_eligible_relations``): they keep what they copied back,
    and only the rules the engine holds are evaluated by name."""
    text = str(exc)
    if _no_verdict(text):
        return None
    try:
        rows = dependency_rows(model)
    except Exception as again:
        if _was_interrupted(again):
            raise
        return None
    physical = _physical_keys(model)
    engine_held = {rule_name(rule) for rule in registered_rules(model)}
    evaluated, written_before = before if before is not None else ((), None)
    names = [name for name in (list(affected) if affected is not None
                               else [rule_name(rule) for rule in model.datalog_rules])
             if name in engine_held and name not in evaluated]
    done = evaluate_beside_refused(model, names, rows, physical, (exc, subject), engine_refusal,
                                   lambda rest: _evaluated(model, EVALUATE_NAMED, [rest])[0],
                                   lambda told, about: _explain_refusal(model, told, about))
    if done is None:
        return None
    refused, texts, started = done
    written = numbers = probed = None
    if started is not None:
        written, numbers, probed = _written_contents(model, started)
    if before is not None:
        # Two evaluations wrote this pass: what each left, and no chain of numbers.
        written = None if written_before is None or (started is not None and written is None) else dict(
            written_before, **(written or {}))
        numbers = probed = None
    model.state.evaluation_finished()
    _absorb_own_writes(model, written, numbers=numbers, probed=probed)
    held = sorted({str(written_path) for name, written_path, _read in rows if name in refused}
                  | set((subject or {}).get("paths") or ()))
    told = "\n".join(texts) + "\nThe other rules are evaluated and answer; what reads " + ", ".join(held) + \
        " waits until this rule is mended or removed."
    scope = tuple(rule for rule in model.datalog_rules if rule_name(rule) in refused)
    derived = set(evaluated) | ({name for name in names if name not in refused} if started is not None else set())
    model.state.rules_derived([rule for rule in model.datalog_rules if rule_name(rule) in derived])
    # The views' relations were copied back whole by this pass.
    model.state.rules_derived([rule for rule in model.datalog_rules if rule_name(rule) not in engine_held])
    model.state.rules_refused(refusal_stamp(model, data_generation(model)), told, dict(subject or {}, scope=scope))
    return told


def _explain_conflict(model, text, path):
    """``text`` followed by the rules that write ``path`` (the relation given two values), and the ways out."""
    writers = []
    value_type = "String"
    pair_valued = False
    for position, rule in enumerate(listed_rules(model)):
        for prop in getattr(rule, "head_properties", ()) or ():
            label = str(getattr(prop, "source_concept_name", None)) + "." + str(getattr(prop, "name", ""))
            if label == path:
                writers.append(describe_rule(rule) + " (model.datalog_rules[" + str(position) + "])")
                # The suggested declaration keeps the value's own type.
                target = getattr(prop, "target_concept_name", None) or getattr(
                    getattr(prop, "target_type", None), "name", None)
                value_type = str(target or value_type)
                pair_valued = isinstance(prop, Relationship)
                break
    if not writers:
        return text
    concept, _, member = path.partition(".")
    head = text.rstrip(".") + ". Written by " + "; ".join(writers) + ". Remove such a rule with model.drop_rule(model.datalog_rules[i]), "
    if pair_valued:
        # A relationship's value is one per pair already: what combines a pair's values is its semiring.
        return (
            head + "or give " + member + " a semiring that combines the values of a pair, before the next query: "
            + path + ".semiring = TROPICAL keeps the least (from kelvo_duckdb import TROPICAL), REAL their sum "
            "(from kelvo_duckdb.compiler.datalog_semiring import REAL); in a recursion, an aggregate as the "
            "recursive rule's value (agg.sum(v * w), agg.min(v + w)) combines them too."
        )
    return (
        head + "or declare " + member + " many-valued (a relationship, "
        "m.Relationship(f\"{" + concept + "} has {" + value_type + ":" + member + "}\")) so that it keeps every value."
    )


def _explain_unfit_value(model, text, subject):
    """``text`` followed, for a rule whose head value its property cannot hold (``subject``: the engine's
    fields of the refusal), by what to write instead."""
    name = subject.get("rule_name")
    position = next((i for i, rule in enumerate(listed_rules(model)) if rule_name(rule) == name), None)
    path, column_type = subject.get("path"), subject.get("column_type")
    if position is None or not path or not column_type:
        return text
    concept, _, member = path.partition(".")
    prop = (getattr(concepts_by_name(model).get(concept), "properties", None) or {}).get(member)
    declared = getattr(getattr(prop, "target_type", None), "name", None) or getattr(prop, "target_type", None)
    stated = (path + " is declared " + str(declared)) if isinstance(declared, str) else path + " keeps " + column_type
    return (
        (text[:-1] if text.endswith(".") else text) + ". " + stated + ": convert the value in the rule as you mean it (numbers.cast(<value>, \""
        + column_type + "\") rounds or reads it, numbers.try_cast(<value>, \"" + column_type + "\") gives None "
        "where it does not convert), declare " + member + " with the value's own type, or remove the rule with "
        "model.drop_rule(model.datalog_rules[" + str(position) + "])."
    )


def _dropping(model, subject, disagree=False):
    """How to take back the rules an evaluation refusal names (``subject``: the engine's fields of it);
    ``disagree``: the rules give one key different values, so that removing any one of them mends it."""
    names = set((subject or {}).get("rules") or ())
    places = [str(i) for i, rule in enumerate(listed_rules(model)) if rule_name(rule) in names]
    if not places:
        return " Or remove the rule with model.drop_rule(rule)."
    drops = ["model.drop_rule(model.datalog_rules[" + place + "])" for place in places]
    if len(drops) == 1 or not disagree:
        return " Or remove the rule with " + " and ".join(drops) + "."
    return " Or remove one of the rules with " + " or ".join(drops) + "."


def _explain_refusal(model, text, subject=None):
    """An evaluation refusal with its rules named as written and, from ``subject`` (what the engine says
    it was refused over), the ways out."""
    text = rules_shown_in(model, text, subject)
    kind = (subject or {}).get("kind")
    if kind == "conflict" and subject.get("path"):
        return _explain_conflict(model, text, subject["path"])
    if kind == "unfit value":
        return _explain_unfit_value(model, text, subject)
    if kind in ("keyed conflict", "entity conflict"):
        return text + _dropping(model, subject, disagree=True)
    if kind == "table constraint":
        return text + _dropping(model, subject)
    clash = type_clash_hint(text, what="rule")
    if clash is not None:
        # The statement DuckDB quotes is the engine's, not the rule's: the rule is named as written.
        return without_statement_text(text).rstrip(".") + ".\n" + clash + _dropping(model, subject)
    hint = missing_column_hint(model, text) or later_release_hint(text, what="rule")
    return text if hint is None else text.rstrip() + "\n" + hint


def _refuse_open_transaction(model):
    known = getattr(model.con, "in_open_transaction", None)
    if known() if callable(known) else _in_transaction(model):
        raise RuntimeError(
            "rules cannot be evaluated inside an open transaction: the rule engine reads committed data "
            "only, and committing here would commit your transaction. COMMIT (or ROLLBACK) first, or "
            "run the statement outside the transaction."
        )


def evaluate_datalog_rules(model, query=None):
    """Bring the relations the model's rules derive up to date.

    With a query whose filters pin identifiers of a concept the rules read or
    write, the evaluation is restricted by magic sets; its rows are complete
    for those identifiers only, so the rules stay stale and the next
    evaluation without such a restriction recomputes everything.

    When another writer changed a table the rules write while they evaluated (or since the call
    began: the engine may have taken a table as its last evaluation left it, on the package's word
    that only the tables it named moved), the rules evaluate once more with those tables read.
    """
    try:
        moved = _evaluate_datalog_rules(model, query)
    except _NarrowedRefusal:
        # The whole evaluation names the rules at fault and holds back only those and what reads them.
        query = None
        moved = _evaluate_datalog_rules(model, None)
    note = getattr(getattr(model.con, "data_version_road", None), "note_rows_moved", None)
    if moved and note is not None:
        note(moved)
        _evaluate_datalog_rules(model, query)


class _HeldBack(Exception):
    """The rules a standing refusal held back were refused again, and the others evaluated: the text."""


def _standing_scope(model):
    """The names of the rules a standing refusal holds back, when it was made over the rules as they are
    and only the rows they read may have changed since; else None."""
    scope = (model.state.refusal_subject or {}).get("scope")
    if not scope or not refused_over_these_rules(model):
        return None
    return {rule_name(rule) for rule in scope}


def _evaluate_around_scope(model, held):
    """Evaluate the rules a standing refusal does not hold back (``held``: the names of those it does), then
    those it holds back; what they left in the tables they wrote, as ``_written_contents`` tells it.

    The rules held back are all that read the refused relations, through the strata, so the others read
    none of them: evaluated first, they are evaluated once, whether the held-back rules are refused again
    or not (an evaluation of every rule would run them, be refused, and run them again beside the refusal).
    Raises what the engine raised when the others are refused, and ``_HeldBack`` with the refusal's text
    when the held-back rules are refused again, alone."""
    engine_held = [rule_name(rule) for rule in registered_rules(model)]
    first = [name for name in engine_held if name not in held]
    rest = [name for name in engine_held if name in held]
    contents = (None, None, None)
    if first:
        started = _evaluate_counted(model, first)
        contents = _written_contents(model, started)
    if not rest:
        return contents
    try:
        started = _evaluate_counted(model, rest)
    except Exception as exc:
        if _was_interrupted(exc):
            raise
        subject = engine_refusal(model)
        told = _hold_back_refused(model, exc, subject, rest, before=(first, contents[0]) if first else None)
        if told is None:
            raise
        raise _HeldBack(told) from exc
    later = _written_contents(model, started)
    if not first:
        return later
    # Two evaluations wrote: what each left, and no chain of numbers through both.
    return (None if contents[0] is None or later[0] is None else dict(contents[0], **later[0])), None, None


class _NarrowedRefusal(Exception):
    """An evaluation narrowed to one query's identifiers was refused: nothing of it is kept."""


def _evaluate_datalog_rules(model, query):
    """One evaluation (see ``evaluate_datalog_rules``); the tables the rules wrote that another writer
    changed meanwhile, when it ran and saw any."""
    state = model.state
    if state.deferring:
        return
    if not getattr(model, "auto_evaluate_rules", True):
        return
    if not getattr(model, "datalog_rules", None):
        return
    if not model.datalog_dirty:
        # Clean results are complete: a query, bound or not, reads them as they are.
        return
    if state.evaluating:
        return
    if writes_facts_here(model):
        # A load in progress on this thread: the rules evaluate once it is written.
        return

    tried = {}
    if _copy_back_views_only(model, sync_fivm_bridge, tried):
        return
    standing = _standing_scope(model)
    _repeat_refusal(model)
    del kept_of(model).rows_added
    state.evaluation_starts()
    magic_state = ([], [], [])
    stand_ins = None
    tables_registered = None
    finished = False
    try:
        unstratified = unstratified_components(model)
        views = getattr(model, "enable_fivm_bridge", False) and get_fivm_eligible_relations(model)
        if views and any(prop in views for _told, rules in unstratified for rule in rules
                         for prop in rule.head_properties):
            # A view would keep a relation its rules cannot stratify (a negative weight under the tropical
            # semiring): refused whole. Otherwise no view reads what those rules derive, and they are held
            # back alone below, as without views.
            raise unstratified[0][0]
        _refuse_open_transaction(model)
        if views:
            # Views hold complete relations: no magic-set restriction reaches their rules.
            query = None
        if not unstratified:
            magic_state = apply_datalog_preprocessing_and_rewrites(model, query)
        # A view its rules cannot be made over the tables as they stand (a column they read renamed away,
        # say), or whose rows its table refuses, is refused as an evaluation is: it holds back only its
        # relation's rules and what reads them, and a statement that may mend the tables goes through.
        unsynced = _sync_views_not_refused(model, get_fivm_eligible_relations(model), tried)
        sync_catalog_to_cpp(model, force=True)
        if not magic_state[2]:
            _hold_back_unregistered(model, unstratified, unsynced)
        _raise_registration_errors(model)
        if magic_state[2]:
            stand_ins = restricted_tables.begin(model, magic_state[2])
            if stand_ins is None:
                # Nowhere apart to write the narrowed rows: the rules evaluate whole.
                cleanup_magic_sets(model, *magic_state)
                magic_state = ([], [], [])
                sync_catalog_to_cpp(model, force=True)
                _raise_registration_errors(model)
        # The tables as the catalog now has them: a view registered above may have made its relation's
        # table again, which the next pass need not take for a change.
        tables_registered = table_set_generation(model)
        affected = _affected_rules(model)
        written = numbers = probed = None
        try:
            # Every move's generation: what ``KeyChecks.current_after`` compares with.
            generation = generations_of(model).data
            if standing and affected is None and not magic_state[2]:
                written, numbers, probed = _evaluate_around_scope(model, standing)
            else:
                started = _evaluate_counted(model, affected)
                written, numbers, probed = _written_contents(model, started)
            kept = getattr(getattr(model.con, "key_checks", None), "current_after", None)
            if kept is not None:
                kept(generation)
        except BaseException as exc:
            if isinstance(exc, _HeldBack):
                raise RuleEvaluationError(str(exc)) from exc.__cause__
            if _was_interrupted(exc):
                # Ctrl-C: the rules stay stale, and a write, which may be what
                # makes them quick to evaluate again, goes through without them.
                model.state.evaluation_stopped()
            if not isinstance(exc, Exception):
                raise
            subject = engine_refusal(model)
            if magic_state[2] and not _was_interrupted(exc):
                raise _NarrowedRefusal() from exc
            if not magic_state[2]:
                held = _hold_back_refused(model, exc, subject, affected)
                if held is not None:
                    raise RuleEvaluationError(held) from exc
            _remember_refusal(model, exc, subject)
            told = _explain_refusal(model, str(exc), subject)
            if _files_failed(str(exc)):
                told = (told.rstrip() + "\nDuckDB could not write or read its files: nothing the evaluation wrote "
                        "is kept, and the next statement evaluates the rules again.")
            raise RuleEvaluationError(told) from exc
        model.state.evaluation_finished()
        if magic_state[2]:
            # Restricted rows answer this query only: they were written to tables of their own, which
            # its compile reads, and are never taken for current (see end_restricted_evaluation).
            state.restrict(stand_ins)
            kept_of(model).restricted_made = tuple(table.lower() for table in magic_state[0])
            stand_ins = None
            state.rules_changed(False)
            state.data_changed()
        else:
            state.rules_changed(False)
            state.rules_evaluated(model.datalog_rules)
            _note_views_only_pass(model, get_fivm_eligible_relations(model), tables_registered)
        moved = _absorb_own_writes(model, written, numbers=numbers, probed=probed)
        record = kept_of(model).rows_added
        if magic_state[2] or moved or record is None or record[0] is not None or not record[1]:
            del kept_of(model).rows_added
        else:
            # The frames kept of the tables the evaluation only added to may take the rows on, while nothing
            # moves the generations past these.
            kept_of(model).rows_added = (_generations_now(model), record[1])
        finished = not any(magic_state)
        return moved
    finally:
        try:
            cleanup_magic_sets(model, *magic_state)
        except Exception:
            pass
        try:
            # A restricted evaluation that failed: its tables go with it.
            restricted_tables.end(model, stand_ins)
        finally:
            state.evaluation_ends(narrowed=not finished)


def _evaluate_counted(model, affected):
    """Evaluate the rules (``affected``: those named alone, None: every rule) behind the catalog's count of
    changes the package expects; the number the evaluation's statement answered. When someone registered
    into the catalog past the proxies since the package last knew it (a raw cursor, another connection),
    nothing is evaluated: every model of the database is put out of step, this one registers its catalog
    again (its declarations win, as before a query's compile) and the rules evaluate against that."""
    catalog = catalog_generations_of(model)
    expected = catalog.changes_expected()
    started, count = _evaluation_row(model, affected, expected)
    if count is None and expected is not None:
        catalog_sync.invalidate_sync_epoch(catalog, cleared=True)
        sync_catalog_to_cpp(model, force=True)
        _raise_registration_errors(model)
        expected = catalog.changes_expected()
        started, count = _evaluation_row(model, affected, expected)
    if count is not None:
        catalog.changes_found(expected, int(count))
    return started


def _evaluation_row(model, affected, expected):
    if affected is None:
        return _evaluated(model, _EVALUATE_COUNTED, [expected])
    return _evaluated(model, _EVALUATE_NAMED_COUNTED, [affected, expected])


def _evaluated(model, statement, parameters):
    """The row of ``statement``, a statement that evaluates rules, run with ``parameters``: once more where a
    write's refused key may be another connection's, committed unseen (see ``_key_committed_unseen``); the
    evaluation that failed wrote nothing."""
    for last in (False, True):
        try:
            return tuple(model.con.execute(statement, parameters).fetchall()[0])
        except Exception as exc:
            if last or not _key_committed_unseen(model, str(exc)):
                raise


def _key_committed_unseen(model, text):
    """Whether a refusal of the rules' writes for a key a row already holds (``text``) may be another
    connection's row, committed while the evaluation ran. The engine tells so where a transaction of
    someone else's took a number since the evaluation's began (its refusal then says the commit failed).
    From DuckDB 2 on a commit takes no number: a transaction that another connection had open before the
    evaluation began may commit unseen, so the key may be its row while the last read of the database
    found such a connection open (a suspect of the data version)."""
    if not _COMMITS_UNNUMBERED or "duplicate key" not in text.lower() or _no_verdict(text):
        return False
    version = getattr(model.con, "data_version", None)
    return bool(version is not None and version().suspects)


def _written_contents(model, started=None):
    """(what the evaluation just run left in the tables the rules' heads write, as its own transaction
    saw them before it committed: {lower-case table name: "count:sum"}, the transaction numbers the
    evaluation took, the closing probe this statement made). The first is None when the extension
    cannot say (every table it may have written then counts as the rules' own); the second is None
    unless every number is known: ``started``, the number the statement that ran the evaluation
    answered, the evaluation's own transaction's, and this statement's, in that order. The statement
    asks beside its number what the data version's closing probe of the evaluation would ask (see
    ``closing_columns`` of the connection proxy), so no probe follows it: the third is (the chain's
    last number, the probe's row), or None when it asked nothing of the kind."""
    connection = getattr(model.con, "thread_connection", None)
    if connection is None:
        return None, None, None
    closing = getattr(getattr(model.con, "data_version_road", None), "closing_columns", None)
    closing = closing() if closing is not None and started is not None else None
    try:
        rows = _written_rows(connection().execute(_written_contents_sql(closing[1] if closing else ())).fetchall()[0])
    except Exception as exc:
        if _was_interrupted(exc):
            raise
        return None, None, None
    if rows is None:
        return None, None, None
    written = {str(row[2]).lower(): row[3] for row in rows if row[2] is not None}
    now, evaluation = rows[0][0], rows[0][1]
    numbers = None
    if started is not None and evaluation is not None and now is not None and started < evaluation < now:
        numbers = (started, evaluation, now) if _COMMITS_UNNUMBERED else _with_commits(started, evaluation, now)
    probed = None
    if closing is not None and numbers is not None:
        probed = (closing[0], (now,) + tuple(rows[0][4:-5]))
    kept_of(model).rows_added = (None, _rows_added(rows))
    return written, numbers, probed


def _with_commits(started, evaluation, now):
    """``_written_contents``'s numbers where a commit takes a number of its own (DuckDB 1.x): beside the three
    asked, the commits of the statement that ran the evaluation and of the evaluation's own transaction (both
    after the evaluation's number and before ``now``) and of the statement that asked ``now`` (after it),
    which no statement can ask. Both statements run in autocommit and are fetched whole, so each commits (a
    statement whose rows are left unread ends without a commit, and takes no second number). The chain's probe
    counts claims, so each commit is claimed by a number of its own in its span. The engine's read after its
    commit, in a transaction of its own that rolls back, is one of its watcher's numbers. None when fewer
    numbers lie between the evaluation's and ``now`` than the two commits take: then these are not the
    statements' numbers alone."""
    if now - evaluation < 3:
        return None
    return started, evaluation, evaluation + 1, evaluation + 2, now, now + 1


def _generations_now(model):
    """The data and table-set generations of ``model``'s database, read together."""
    counters = generations_of(model)
    with counters.lock:
        return counters.data, counters.table_set


def _rows_added(rows):
    """{lower-case table: (what it held before, what it holds now, its two columns, the rows added and the
    rows taken away before them, each an array of two columns)} of the tables the evaluation changed only
    by rows taken away and added, from ``_written_contents``'s rows."""
    import numpy as np

    added = {}
    for row in rows:
        before, first, second, numbers, taken = row[-5:]
        if (row[2] is None or row[3] is None or before is None or first is None or second is None or numbers is None
                or taken is None):
            continue
        try:
            pairs = np.array(numbers.split(), dtype=np.int64).reshape(-1, 2)
            gone = np.array(taken.split(), dtype=np.int64).reshape(-1, 2)
        except ValueError:
            continue
        added[str(row[2]).lower()] = (before, row[3], (str(first).lower(), str(second).lower()), pairs, gone)
    return added


def _absorb_own_writes(model, written=None, views_only=False, numbers=None, probed=None):
    """The relations the evaluation wrote are the rules' own: the connection's data version takes the
    database as it now stands for the base of its next comparison.

    ``written`` (see ``_written_contents``) is what the rule engine left in the tables it wrote, the
    base for those tables: a commit another connection made to one of them while the rules evaluated
    (or after, before the database is read again) differs from it, and the rules evaluate again
    (see ``evaluate_datalog_rules``). The same holds for the tables the incremental views' copy-back
    wrote, whose base is what its own transaction left in them (``copy_back_contents``); every other
    table keeps its earlier read. ``views_only``: the pass only copied the views back.

    Returns the tables of those the write left known contents in that another writer changed since
    (see ``DataVersion.absorb``), or None."""
    copied = copy_back_contents(model)
    copy_numbers = copy_back_numbers(model)
    absorb = getattr(getattr(model.con, "data_version_road", None), "absorb_own_writes", None)
    if absorb is None:
        return None
    if numbers is not None and written and not views_only and not copied and tables_of(
            model, get_fivm_eligible_relations(model)) == set():
        # No incremental view wrote: the evaluation's numbers may continue the chain without a read.
        return absorb(dict(written), numbers=numbers, probed=probed)
    if written is None and not views_only:
        # The tables the rules write; a change to any other table made meanwhile is another writer's.
        return absorb(derived_tables(model))
    owned = dict(written or {})
    bridged = tables_of(model, get_fivm_eligible_relations(model))
    if bridged is None:
        return absorb(derived_tables(model))
    for table in bridged:
        # What the copy-back's own transaction left in a table it wrote; a table it did not write in
        # this pass keeps its earlier read, so a commit to it meanwhile counts as another writer's.
        if table in copied:
            owned[table] = copied[table]
    if views_only and copy_numbers is not None and set(copied) <= set(owned) and all(
            contents is not None for contents in owned.values()):
        # The pass only copied the views' changes back, and knows every number it took and what it left
        # in each table it wrote: when no one else took a number since, those are the tables' base, and
        # nothing is read.
        return absorb(owned, numbers=copy_numbers)
    return absorb(owned)


def _note_views_only_pass(model, eligible, tables_registered):
    """After a whole evaluation: when incremental views keep every relation the rules derive, note
    what the next pass may take as it stands (see ``_copy_back_views_only``)."""
    rules = list(model.datalog_rules)
    heads_bridged = bool(eligible) and all(
        rule.head_properties and all(p in eligible for p in rule.head_properties) for rule in rules)
    registered = kept_of(model).bridge_registered
    if not heads_bridged or not registered or model.state.schema_dirty is not False:
        del kept_of(model).views_only_pass
        return
    kept_of(model).views_only_pass = (
        rules, eligible, frozenset(registered), model.state.synced_epoch, tables_registered)


def _sync_views_not_refused(model, eligible, tried):
    """``sync_fivm_bridge`` over the relations ``eligible`` but those whose copy this pass tried already
    (``tried``: {relation: DuckDB's error}, from ``_copy_back_views_only``) and whose table refuses the rows
    the view gives (a CHECK, a column that may not be NULL): copied whole, the same rows and more would be
    refused the same way. A duplicate key may be a row another writer put in the table, which a copy made
    whole takes away: that relation is copied again. Returns every relation that could not be copied."""
    refused = {relation: exc for relation, exc in tried.items() if "duplicate key" not in str(exc).lower()}
    failed = sync_fivm_bridge(model, [relation for relation in eligible if relation not in refused])
    if refused:
        # The copy tried first took numbers of its own: the pass does not know them all.
        kept_of(model).copy_back_numbers = None
    return {**refused, **failed}


def _copy_back_views_only(model, sync_fivm_bridge, tried=None):
    """Bring the views' relations up to date and nothing else, when that is all an evaluation would do.

    It is when incremental views keep every relation the rules derive (the rule
    engine then holds no rule), and since the last whole evaluation no rule was
    added or removed, the catalog was not registered again, no table was
    created, altered or dropped, no transaction ended and no view was marked
    for a rebuild: the writes since reached the views row by row, and only
    their changes are copied into the relations' tables. Returns whether it did;
    when a view could not be copied, ``tried`` (a dict) takes {relation: DuckDB's error}.
    """
    noted = kept_of(model).views_only_pass
    if noted is None:
        return False
    rules, eligible, registered, epoch, tables = noted
    current = model.datalog_rules
    if (not getattr(model, "enable_fivm_bridge", False) or len(current) != len(rules)
            or any(a is not b for a, b in zip(current, rules))
            or epoch != catalog_generations_of(model).sync_epoch or not model.state.in_step(epoch)
            or not table_set_unmoved_since(model, tables)
            or not registered <= (kept_of(model).bridge_registered or set())
            or model.state.evaluating):
        del kept_of(model).views_only_pass
        return False
    del kept_of(model).views_only_pass
    with model.state.evaluation():
        _refuse_open_transaction(model)
        failed = sync_fivm_bridge(model, eligible)
        if failed:
            # A view could not be copied into its table: the whole pass holds back its rules alone.
            if tried is not None:
                tried.update(failed)
            return False
    model.datalog_dirty = False
    model.state.data_settled()
    _absorb_own_writes(model, views_only=True)
    if table_set_unmoved_since(model, tables) and registered <= (kept_of(model).bridge_registered
                                                                 or set()):
        kept_of(model).views_only_pass = noted
    return True


def evaluate_datalog_rules_for_query(model, query):
    """A magic-set evaluation for ``query`` when the rules are stale and a restriction may apply."""
    if getattr(model, "datalog_rules", None) and model.datalog_dirty and _may_restrict(model, query):
        evaluate_datalog_rules(model, query)


def end_restricted_evaluation(model):
    """After the query a restricted evaluation served: its tables are dropped, and the rules, which it
    evaluated in part, are stale (their own tables hold what the last whole evaluation left)."""
    state = model.state
    was, stand_ins = state.end_restriction()
    if not was:
        return
    made = kept_of(model).take("restricted_made") or ()
    try:
        with state.evaluation():
            restricted_tables.end(model, stand_ins)
            restricted_tables.tables_gone(model, restricted_tables.dropped(stand_ins) + made)
    finally:
        state.data_changed()
        with state.rules_only():
            state.rules_changed(True)


# ---------------------------------------------------------------------------
# Per-component evaluation
# ---------------------------------------------------------------------------


def evaluate_datalog_rules_incremental(model, on_error="collect"):
    """Evaluate the rules one component at a time; one ``RuleResult`` per attempted rule.

    A failing component's rules are reported and left out of later attempts.
    "skip" drops them for good; any other mode restores every rule and leaves
    the rules stale so that the next evaluation retries them.
    """
    entry = list(model.datalog_rules)
    if not entry:
        return []
    sccs, defining_rules, _adj, _n, _a = compute_sccs(entry)
    results = []
    good = []
    # Messages give a rule's place in the list the user holds, not in the part of it being evaluated.
    kept_of(model).listed_rules = entry
    try:
        for scc in sccs:
            rules = component_rules(scc, defining_rules)
            if not rules:
                continue
            _set_rules(model, good + rules)
            model.datalog_dirty = True
            try:
                evaluate_datalog_rules(model)
            except Exception as exc:
                for rule in rules:
                    results.append(RuleResult(rule, _describe_datalog_rule(rule), False, exc))
                continue
            good = good + rules
            for rule in rules:
                results.append(RuleResult(rule, _describe_datalog_rule(rule), True, None))
    except BaseException:
        _set_rules(model, entry)
        model.datalog_dirty = True
        raise
    finally:
        del kept_of(model).listed_rules
    if on_error == "skip":
        _set_rules(model, good)
        model.datalog_dirty = False
    else:
        _set_rules(model, entry)
        model.datalog_dirty = True
    # The engine was last given the rules of the last attempt; it holds the rules the model keeps, which
    # a plain-SQL evaluation on any connection runs. A rule it refuses is recorded, as at any resync.
    # The registration's statements settle nothing: the rules left stale evaluate at the next statement.
    with model.state.evaluation():
        sync_catalog_to_cpp(model, force=True)
    return results
