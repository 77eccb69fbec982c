"""Recursive relations kept in the extension's incremental views.

With ``model.enable_fivm_bridge`` set, a self-recursive relationship stored in
a join table (reachability over an edge relationship), or a self-recursive
value property under the tropical or real semiring (a shortest distance, a
path-weight sum), leaves the rule engine: it lives in an incremental view
that the extension maintains from the rows written to its base tables, and
each rule evaluation pass copies the view back into the relation's storage.

Eligibility only reads the model and keeps no state: the evaluation driver
and the catalog sync call it on the same model state and must agree. The
bridge registers a view once per model object, and again (empty, then fed
with the rows its tables hold) whenever the rules of its relation change.
"""

import contextlib
import decimal
import math
import re

import duckdb

from kelvo_duckdb.compiler.datalog_helpers import _detect_bound_constants, get_dest_table
from kelvo_duckdb.compiler.main import query_tree
from kelvo_duckdb.column_cache import remember_read, remembered_read
from kelvo_duckdb.data_version import contents_sql
from kelvo_duckdb.generations import table_set_generation
from kelvo_duckdb.compiler.datalog_scc import compute_sccs
from kelvo_duckdb.fivm import fivm_bulk_load
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.loader_fresh_table import fresh_table
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.compiler.datalog_semiring import REAL, TROPICAL, _is_identity, _numeric_body_columns
from kelvo_duckdb.concept import ConceptReference
from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall
from kelvo_duckdb.query import Query
from kelvo_duckdb.relationship import Property
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.statement_results import begin_own, first_row, roll_back_through_interrupts
from kelvo_duckdb.model_state import concepts_by_name, kept_of


_FIVM_PREFIX = "__fivm__"
# From DuckDB 2 on a transaction takes one number when it begins and a commit takes none, so a statement in
# autocommit takes exactly one, which it can ask.
_COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2


# ---------------------------------------------------------------------------
# View names and key references
# ---------------------------------------------------------------------------


def _fivm_view_name(table_name):
    """The view of a Boolean relationship stored in ``table_name``."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table, prop_name):
    """The view of the weighted property ``prop_name`` of the concept stored in ``concept_table``."""
    return _FIVM_PREFIX + concept_table + "__" + prop_name


def _pk_property(concept_ref):
    """The key field of the concept behind ``concept_ref``, read on that same reference."""
    identify_by = getattr(concept_ref.concept, "identify_by", None) or {}
    field = next(iter(identify_by), None) or "id"
    return getattr(concept_ref, field)


# ---------------------------------------------------------------------------
# Eligibility
# ---------------------------------------------------------------------------


def _is_relationship(obj):
    return isinstance(obj, Relationship)


def _is_property(obj):

    return isinstance(obj, Property)


def _is_join_table(mapping):
    return isinstance(mapping, JoinTable)


def _reads(rule, prop):
    return any(bp is prop for bp, _kind in rule.body_properties)


def get_fivm_eligible_relations(model):
    """The relations kept in incremental views in this pass: a set of property objects.

    Empty unless the model's ``enable_fivm_bridge`` is true. A relationship
    member has the Boolean shape, a property member the weighted shape.
    """
    if not getattr(model, "enable_fivm_bridge", False):
        return set()
    rules = getattr(model, "datalog_rules", None)
    if not rules:
        return set()
    sccs, defining_rules, adj, negated_edges, aggregate_edges = compute_sccs(rules)
    eligible = set()
    for scc in sccs:
        if len(scc) != 1:
            continue
        p = scc[0]
        if not any(q is p for q in adj.get(p, ())):
            continue
        p_rules = defining_rules.get(p, [])
        if not p_rules:
            continue
        if any(a is p or b is p for a, b in negated_edges):
            continue
        if _reads_derived_relation(p, p_rules, defining_rules):
            continue
        if _in_a_hierarchy(model, p, p_rules):
            continue
        if any(_computes_in_its_body(r) for r in p_rules):
            continue
        boolean_shape = _is_relationship(p) and _is_join_table(getattr(p, "mapped_to", None))
        # The weighted shape reads itself inside its own head aggregate: that
        # one edge is its semiring's recursion, not a read of finished values.
        if any((a is p or b is p) and not (a is p and b is p and not boolean_shape) for a, b in aggregate_edges):
            continue
        if boolean_shape:
            recursive = [r for r in p_rules if _reads(r, p)]
            if len(recursive) != 1:
                continue
            if any(r.head_aggregate for r in p_rules):
                continue
            if any(_head_endpoints(r) is None for r in p_rules):
                continue
            eligible.add(p)
            continue
        if _weighted_eligibility_info(model, p, p_rules) is not None:
            eligible.add(p)
    return eligible


def _reads_derived_relation(p, rules, defining_rules):
    """Whether a rule of ``p`` reads a relation that rules derive.

    The rule engine writes such a relation after the bridge has copied its
    views back, and its writes reach no view: a view over it would go stale.
    """
    return any(bp is not p and defining_rules.get(bp) for rule in rules for bp, _kind in rule.body_properties)


# The comparisons a view's condition may make (the extension's view body planner takes no other).
_COMPARISONS = frozenset(("=", "==", "!=", "<>", "<", "<=", ">", ">="))
# The constants a view's condition may compare with: a number, a text or a Boolean.
_CONSTANTS = (bool, int, float, decimal.Decimal, str)


def _optional(value):
    """Whether ``value`` is, or is a member of, a variable read as optional (its table left joined)."""
    if isinstance(value, PropertyReference):
        value = value.__dict__.get("concept_ref")
    return isinstance(value, ConceptReference) and value.is_optional


def _computed(value):
    """Whether ``value``, a side of a body's comparison or a relationship call's argument, is other than a
    stored member, a variable (of a concept, a look-up of an entity included, or of a value) or a number,
    text or Boolean constant: a function's value such as a cast, arithmetic, an aggregate, a date, or a
    variable read as optional."""
    if isinstance(value, (ConceptReference, PropertyReference)):
        return _optional(value)
    return not isinstance(value, (PrimitiveReference,) + _CONSTANTS)


def _computes_in_its_body(rule):
    """Whether a condition of the rule's body is one the extension cannot maintain as an incremental view.

    A view's rule joins concepts by their relationships and compares their members, variables and
    constants with each other (extension/core/rules/view_body_plan.cpp). Anything else leaves the
    relation with the rule engine, which evaluates any body: a computed value in a comparison or a
    relationship call (``numbers.cast(x.name, "BIGINT") > 0``), a date constant, a condition that is no
    comparison (``in``, a disjunction, an existence test, a variable, a Boolean member or function standing
    alone), a negated one, an optional relationship call and a variable read as optional.
    """
    pending = list(getattr(rule.query, "filters", None) or ())
    while pending:
        condition = pending.pop()
        if isinstance(condition, RelationshipCall):
            if condition.is_optional or any(_computed(arg) for arg in condition.args or ()):
                return True
        elif isinstance(condition, PropertyReferenceCall):
            ends = condition.target if isinstance(condition.target, tuple) else (condition.target,)
            if _optional(condition.prop_ref) or any(_computed(end) for end in ends):
                return True
        elif type(condition) is Expression:
            if condition.op == "&":
                pending += [condition.left, condition.right]
            elif condition.op not in _COMPARISONS or _computed(condition.left) or _computed(condition.right):
                return True
        else:
            return True
    return False


def _in_a_hierarchy(model, p, rules):
    """Whether a concept that ``p`` or its rules' reads are about extends another or is extended.

    Its entities may then keep their rows in a subtype's own table and their facts in a subtype's own
    bridge, which a rule reads together and one view does not: such a relation stays with the rule
    engine.
    """
    names = set()
    for prop in [p] + [bp for rule in rules for bp, _kind in rule.body_properties]:
        names.add(getattr(prop, "source_concept_name", None))
        names.add(getattr(prop, "target_concept_name", None))
    names.discard(None)
    for concept in list(concepts_by_name(model).values()):
        parents = [getattr(parent, "name", parent) for parent in getattr(concept, "extends", None) or ()]
        if parents and (getattr(concept, "name", None) in names or names.intersection(map(str, parents))):
            return True
    return False


def _weighted_semiring_fivm_name(semiring):
    """The extension's name of a built-in semiring it can maintain: "tropical", "real" or None."""
    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _base_rule_filter_literal(p, base_rule):
    """The one literal the base rule's filters bind the key of ``p``'s concept to, or None."""
    literals = _detect_bound_constants(base_rule.query).get(p.source_concept_name)
    if not literals or len(literals) != 1:
        return None
    return next(iter(literals))


def _weight_type_name(prop):
    target = getattr(prop, "target_type", None)
    if target is None:
        return ""
    return getattr(target, "name", None) or getattr(target, "__name__", None) or ""


def _weighted_eligibility_info(model, p, rules):
    """The record describing a weighted property's view, or None when ``p`` does not have that shape."""
    if not _is_property(p) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive = [r for r in rules if _reads(r, p)]
    if len(recursive) != 1:
        return None
    recursive_rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    numeric_cols = list(_numeric_body_columns(model, recursive_rule))
    if len(numeric_cols) != 1:
        return None
    weight_table, weight_col = numeric_cols[0]
    structural = [
        bp for bp, _kind in recursive_rule.body_properties
        if bp is not p and _is_relationship(bp) and _is_join_table(getattr(bp, "mapped_to", None))
    ]
    if len(structural) != 1:
        return None
    structural_relation = structural[0]
    if structural_relation.mapped_to.table_name != weight_table:
        return None
    # The view reads the join table, its own keys and the keys of the concepts' tables: a body reading
    # another member stays with the rule engine.
    if any(bp is not p and bp is not structural_relation and not _is_identity(model, bp)
           for bp, _kind in recursive_rule.body_properties):
        return None
    previous = _previous_value_reference(recursive_rule.consequences[0], p)
    if previous is None:
        return None
    if _filters_read(recursive_rule, p):
        # The view holds its values for its head alone: a condition on a value it holds stays with the engine.
        return None
    type_name = None
    for bp, _kind in recursive_rule.body_properties:
        if bp is p or _is_relationship(bp):
            continue
        if get_dest_table(model, bp) == weight_table and (getattr(bp, "column_name", None) or bp.name) == weight_col:
            type_name = _weight_type_name(bp)
            break
    if type_name is None and getattr(structural_relation, "value_column_name", None) == weight_col:
        # The weight is the join table's own value column (a weighted relationship).
        type_name = str(getattr(structural_relation, "value_type", "") or "")
    if type_name not in ("Float", "Integer"):
        return None
    if type_name == "Float" and _weight_type_name(p) == "Integer":
        # The view's values are reals an integer column would round: the rule engine refuses the rule,
        # naming it, as it refuses any head value its column cannot hold as it is.
        return None
    base_rules = [r for r in rules if r is not recursive_rule]
    for base_rule in base_rules:
        target = getattr(base_rule.consequences[0], "target", None)
        if not isinstance(target, (int, float)):
            return None
        if _base_rule_filter_literal(p, base_rule) is None:
            return None
    concept = concepts_by_name(model).get(p.source_concept_name)
    if concept is None or not getattr(concept, "identify_by", None):
        return None
    pk_name = next(iter(concept.identify_by))
    pk_sql_type = getattr(concept.identify_by[pk_name], "sql_type", None) or "VARCHAR"
    return {
        "recursive_rule": recursive_rule,
        "previous": previous,
        "base_rules": base_rules,
        "semiring_name": semiring_name,
        "weight_table": weight_table,
        "weight_col": weight_col,
        "structural_relation": structural_relation,
        "concept": concept,
        "pk_name": pk_name,
        "pk_sql_type": pk_sql_type,
    }


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


def _previous_value_reference(consequence, p):
    """The concept reference whose value of ``p`` the head combines (``p`` in ``min(p.dist + w)``), or None."""
    target = getattr(consequence, "target", None)
    if type(target).__name__ != "AggregateExpression":
        return None
    found = []

    def walk(node):
        if isinstance(node, (list, tuple)):
            for item in node:
                walk(item)
            return
        if getattr(node, "prop_obj", None) is p and isinstance(getattr(node, "concept_ref", None), ConceptReference):
            found.append(node.concept_ref)
            return
        fields = getattr(node, "__dict__", {})
        for name in ("left", "right", "arg", "args"):
            if name in fields:
                walk(fields[name])

    walk(target.arg)
    return found[0] if len({id(ref) for ref in found}) == 1 else None


def _filters_read(rule, p):
    """Whether a condition of the rule's body reads ``p``'s value."""
    pending = list(getattr(rule.query, "filters", None) or ())
    while pending:
        node = pending.pop()
        if isinstance(node, (list, tuple)):
            pending += list(node)
            continue
        fields = getattr(node, "__dict__", {})
        if isinstance(node, PropertyReference) and fields.get("prop_obj") is p:
            return True
        pending += [fields[name] for name in ("left", "right", "arg", "args", "target", "prop_ref") if name in fields]
    return False


def _weighted_body_tree(info, p):
    """The recursive rule's body as its query tree, selecting the key of the head's entity."""
    rule = info["recursive_rule"]
    cloned = Query(rule.query.model, list(rule.query.filters))
    cloned.projections = [_pk_property(rule.consequences[0].prop_ref.concept_ref)]
    return query_tree(cloned)


def sync_fivm_bridge(model, eligible_relations):
    """Register each eligible relation's view (once, or again after its rules changed) and copy it back,
    each relation on its own.

    Returns {relation: the error DuckDB raised} for the relations whose view could not be made or copied
    into their storage (a constraint the user added to the table, say); every other relation is up to
    date. A failed copy leaves its view as it was and is made again, whole, by the next pass."""
    # The copy-backs that only read the views' changes and write them account for their statements'
    # numbers (``_number_taken``); any other road through here leaves them unknown.
    kept_of(model).copy_back_numbers = []
    failed = {}
    if not eligible_relations:
        return failed
    _sccs, defining_rules, _adj, _neg, _agg = compute_sccs(model.datalog_rules)
    registered = kept_of(model).made("bridge_registered", set)
    for relation in eligible_relations:
        rules = defining_rules.get(relation, [])
        try:
            if _is_relationship(relation):
                _sync_boolean_relationship_bridge(model, relation, rules, registered)
            elif _is_property(relation):
                _unknown_numbers(model)
                _sync_weighted_property_bridge(model, relation, rules, registered)
        except duckdb.Error as exc:
            if is_interrupt_error(exc) or "was interrupted" in str(exc):
                raise
            _unknown_numbers(model)
            failed[relation] = exc
    return failed


def _unknown_numbers(model):
    """A statement of this pass took a number it did not ask: the pass's numbers are not all known."""
    kept_of(model).copy_back_numbers = None


def _number_taken(model, number):
    """A statement of this pass took ``number`` (the one it asked; None: it could not say)."""
    numbers = kept_of(model).copy_back_numbers
    if numbers is None:
        return
    if number is None:
        _unknown_numbers(model)
    else:
        numbers.append(int(number))


def copy_back_numbers(model):
    """The transaction numbers the last ``sync_fivm_bridge`` took on the model's connection, each
    asked by the statement or transaction that took it, when every one is known (else None); taken."""
    numbers = kept_of(model).take("copy_back_numbers")
    return tuple(numbers) if numbers else None


def _needs_registration(model, fivm_name, fingerprint, registered):
    fingerprints = kept_of(model).made("bridge_fingerprints", dict)
    return fivm_name not in registered or fingerprints.get(fivm_name) != fingerprint


def _mark_registered(model, fivm_name, fingerprint, registered):
    kept_of(model).made("bridge_fingerprints", dict)[fivm_name] = fingerprint
    registered.add(fivm_name)


@contextlib.contextmanager
def _one_transaction(con, model=None, written=None, keeps_rows=False, change=None, numbered=False):
    """The block as one transaction of its own: committed if it ends, rolled back if it raises.

    ``written`` names the table the block writes for the rules' relation: just before the commit, what
    the transaction left in it is noted (``copy_back_contents``), so that the data version takes that,
    not the table as it stands once committed, for the base of its next comparison. ``keeps_rows``: the
    block writes only the view's changes and keeps the rows the table holds, so a commit another writer
    made to it since the data version last vouched for it would stay: when the table does not hold, as
    the transaction begins, what the data version last took it for, nothing is noted, and the next
    call's read finds the table changed and registers the views again. ``change`` (with ``keeps_rows``):
    called inside the transaction before the block, the (sql, params) read of the rows the block puts in
    and takes away (see ``_change_of``), or None: what it leaves is then counted from the table's base,
    without reading the table again. ``numbered``: the transaction asks its number, which the pass's
    account of its numbers takes (``_number_taken``); otherwise the account is left unknown. A numbered
    block takes the table's base as the data version holds it, unread: the pass's closing probe claims
    its numbers only when no one else took one since the chain's last (``DataVersion.follow_own_write``),
    and otherwise the tables are read, and one that does not hold what the block noted counts as another
    writer's change, as a table found not holding its base here does."""
    start = table_set_generation(model)
    begin_own(con, refusal_raises=True)
    try:
        number = _transaction_number(model) if numbered and model is not None else None
        if model is not None:
            _number_taken(model, number)
        base = (_holds_its_base(model, written, verified=number is None)
                if keeps_rows and written is not None else None)
        foreign = keeps_rows and written is not None and base is None
        if foreign and model is not None:
            # The table is left for the next read to find changed: this pass's numbers do not stand for it.
            _unknown_numbers(model)
        left = _change_of(model, written, base, change) if base is not None and change is not None else None
        yield
        if written is not None and not foreign:
            _note_left(model, written, left)
        con.execute("COMMIT;")
        committed = getattr(getattr(con, "transaction_watch", None), "closed", None)
        if committed is not None:
            committed()
        if model is not None and table_set_generation(model) == start + 2:
            # Its BEGIN and COMMIT alone moved the table-set generation: no table was created, altered
            # or dropped meanwhile, and the one transaction that ended is this copy's own.
            kept_of(model).made("own_table_moves", dict)[start] = start + 2
    except BaseException:
        roll_back_through_interrupts(con)
        raise


def _transaction_number(model):
    """The number of the transaction open on the model's connection, when DuckDB takes one number for a
    transaction (its commit takes none); else None."""
    connection = getattr(model.con, "thread_connection", None)
    if connection is None or not _COMMITS_UNNUMBERED:
        return None
    row = first_row(connection().execute("SELECT txid_current()"))
    return row[0] if row else None


def _holds_its_base(model, table, verified=True):
    """What the data version last took ``table`` for ("count:sum"), when it lists the table once and
    (``verified``) the open transaction finds it holding just that, a hash of every row; else None."""
    connection = getattr(model.con, "thread_connection", None)
    version = getattr(model.con, "data_version", None)
    if connection is None or version is None:
        return None
    read = version().read
    if read is None:
        return None
    name = str(table).lower()
    base = [contents for key, contents in read[1].items() if key[1].lower() == name]
    if len(base) != 1:
        return None
    if not verified:
        return base[0]
    row = first_row(connection().execute(contents_sql(table, version().stored_of(name))))
    return base[0] if row is not None and row[0] == base[0] else None


def _pair_change_sql(changes, src, tgt, types):
    """A read of the view's changes (``changes``, a call of sovra_fivm_view_changes) as ``_change_of``
    takes it: the rows put in less the rows taken away, and the same for the sums of their hashes, each
    row made of the two columns as the table stores them (``types``, theirs) so it hashes as the table's
    own row does."""
    row = "CAST(hash(row(CAST(" + src + " AS " + types[0] + "), CAST(" + tgt + " AS " + types[1] + "))) AS HUGEINT)"
    # One pass over the rows that joined or left, each signed by which it did.
    return ("SELECT coalesce(sum(CASE WHEN present THEN 1 ELSE -1 END), 0), "
            "coalesce(sum(CASE WHEN present THEN h ELSE -h END), 0) FROM (SELECT present, " + row + " AS h FROM "
            + changes + " WHERE present <> was_present)")


def _change_of(model, table, base, change):
    """What ``table`` holds once the block has put in and taken away the rows ``change()`` counts
    ((sql, params): one row, the rows put in less those taken away and the same of their hashes' sums),
    counted from ``base``, what it holds now; None when that cannot be counted."""
    connection = getattr(model.con, "thread_connection", None)
    count, _, total = str(base).partition(":")
    if connection is None or not count.isdigit():
        return None
    try:
        total = int(total) if total else 0
    except ValueError:
        return None
    read = change()
    if read is None:
        return None
    row = first_row(connection().execute(read[0], read[1]))
    if row is None or row[0] is None or row[1] is None:
        return None
    count = int(count) + int(row[0])
    return str(count) + ":" + (str(total + int(row[1])) if count else "")


def _note_left(model, table, left=None):
    """Note what the open transaction leaves in ``table`` (row count and sum of row hashes): ``left``
    when the caller counted it, else read."""
    connection = getattr(model.con, "thread_connection", None)
    version = getattr(model.con, "data_version", None)
    if left is None and connection is not None:
        stored = version().stored_of(str(table).lower()) if version is not None else None
        row = first_row(connection().execute(contents_sql(table, stored)))
        left = row[0] if row else None
    # None: the table counts as written, taken as it stands after the commit.
    kept_of(model).made("copy_back_left", dict)[str(table).lower()] = left


def table_set_unmoved_since(model, generation):
    """Whether the table-set generation stands at ``generation`` but for the moves of the copy-back's
    own transactions (each its BEGIN and its COMMIT, nothing else meanwhile)."""
    moves = kept_of(model).own_table_moves or {}
    now = table_set_generation(model)
    while generation != now and generation in moves:
        generation = moves[generation]
    if len(moves) > 64:
        kept_of(model).own_table_moves = {k: v for k, v in moves.items() if k >= generation}
    return generation == now


def copy_back_contents(model):
    """{lower-case table name: "count:sum" or None} of the tables the copy-back wrote since the last call,
    each as its own transaction left it just before it committed; the notes are taken."""
    return kept_of(model).take("copy_back_left") or {}


def _in_one_transaction(model, statements, written=None, keeps_rows=False, change=None, numbered=False):
    """Run (sql, params) pairs as one transaction: all of them, or none."""
    con = model.con
    with _one_transaction(con, model, written, keeps_rows, change, numbered):
        for sql, params in statements:
            if params is None:
                con.execute(sql)
            else:
                con.execute(sql, params)


# ---------------------------------------------------------------------------
# Boolean relationship bridge
# ---------------------------------------------------------------------------


def _head_endpoints(rule):
    """(source, target) concept references of a rule whose head is one pair of a relationship, else None.

    Both spellings of the head qualify: the member form ``x.reaches(y)`` and the
    call form ``reaches(x, y)``, whatever the target's role is named.
    """
    if len(rule.consequences) != 1:
        return None
    consequence = rule.consequences[0]
    kind = type(consequence).__name__
    if kind == "PropertyReferenceCall":
        ends = (consequence.prop_ref.concept_ref, consequence.target)
    elif kind == "RelationshipCall" and len(consequence.args) == 2:
        ends = tuple(consequence.args)
    else:
        return None
    return ends if all(isinstance(end, ConceptReference) for end in ends) else None


def _rule_head_aliases(rule):
    """(source concept reference, target concept reference) of the rule's relationship head."""
    ends = _head_endpoints(rule)
    if ends is None:
        name = getattr(rule, "name", None)
        raise ValueError(
            "FIVM bridge: rule '" + str(rule if name is None else name) + "' consequence is not a plain relationship "
            "call -- not eligible for the bridge (this should have been excluded by get_fivm_eligible_relations "
            "already)"
        )
    return ends


def _rule_body_tree(rule):
    """The rule's body as the query tree the compiler reads, selecting the head's source key, then its target key."""
    source_ref, target_ref = _rule_head_aliases(rule)
    cloned = Query(rule.query.model, list(rule.query.filters))
    cloned.projections = [_pk_property(source_ref), _pk_property(target_ref)]
    return query_tree(cloned)


def _referenced_base_relations(rules, exclude):
    """The join-table relationships the rules read, ``exclude`` left out."""
    seen = set()
    for rule in rules:
        for bp, _kind in rule.body_properties:
            if bp is exclude or bp in seen:
                continue
            if _is_relationship(bp) and _is_join_table(getattr(bp, "mapped_to", None)):
                seen.add(bp)
    return seen


def _tables_read_by_view(model, fivm_name, candidates):
    """The candidate tables the extension lists the view under, each once, in order."""
    found = []
    for table in candidates:
        if table in found:
            continue
        row = first_row(model.con.execute("SELECT sovra_fivm_views_for_table(?)", [table]))
        if row and fivm_name in (row[0] or []):
            found.append(table)
    return found


def _backfill_base_relation(model, fivm_name, relation, weight_col=None):
    """Feed the rows the relationship's join table holds to the view ``fivm_name`` only."""
    _backfill_table(model, fivm_name, relation.mapped_to.table_name, weight_col or None)


def _backfill_table(model, fivm_name, table, payload_column=None):
    # One set-based statement: the table's rows are neither deleted nor
    # re-inserted, and no other view over the table sees them again.
    fivm_bulk_load(model.con, fivm_name, table, payload_column=payload_column)


def _sync_boolean_relationship_bridge(model, relation, rules, registered):
    physical_table = relation.table_name if getattr(relation, "table_name", None) else relation.mapped_to.table_name
    fivm_name = _fivm_view_name(physical_table)
    recursive_rules = [r for r in rules if _reads(r, relation)]
    base_rules = [r for r in rules if not _reads(r, relation)]
    recursive_rule = recursive_rules[0]
    source_ref = _rule_head_aliases(recursive_rule)[0]
    identify_by = source_ref.concept.identify_by
    key_type = identify_by[next(iter(identify_by), "id")].sql_type
    src_col, tgt_col = relation.mapped_to.source_key, relation.mapped_to.target_key
    schema = quote_identifier(src_col) + " " + key_type + ", " + quote_identifier(tgt_col) + " " + key_type
    recursive_tree, base_trees = _body_trees(model, relation, physical_table, fivm_name, recursive_rule, base_rules)
    fingerprint = ("boolean", schema, physical_table, recursive_tree, tuple(base_trees))
    if _needs_registration(model, fivm_name, fingerprint, registered):
        _unknown_numbers(model)
        model.con.execute(
            "SELECT sovra_create_incremental_view_recursive_of_tree(?, ?, ?, ?, 'boolean');",
            [fivm_name, schema, recursive_tree, physical_table]
        ).fetchall()
        # Every table the view reads -- the join tables of the relationships
        # its rules read and the concept tables its compiled bodies join --
        # holds rows the new view has not seen.
        candidates = [r.mapped_to.table_name for r in _referenced_base_relations(rules, exclude=relation)]
        candidates += [c.table_name for c in concepts_by_name(model).values() if getattr(c, "table_name", None)]
        if _fill_from_recursive_query(model, fivm_name, physical_table, src_col, tgt_col, schema, recursive_tree,
                                      base_trees, candidates):
            _mark_registered(model, fivm_name, fingerprint, registered)
            return
        # The tables the recursive rule reads are fed while the view is still
        # empty, where a row derives nothing; adding the base rules then
        # derives the whole view at once.
        fed = _tables_read_by_view(model, fivm_name, candidates)
        for table in fed:
            _backfill_table(model, fivm_name, table)
        for tree in base_trees:
            model.con.execute("SELECT sovra_add_incremental_view_rule_of_tree(?, ?);", [fivm_name, tree]).fetchall()
        for table in _tables_read_by_view(model, fivm_name, candidates):
            if table not in fed:
                _backfill_table(model, fivm_name, table)
        _prepare_lookups(model.con, fivm_name)
        _mark_registered(model, fivm_name, fingerprint, registered)
        _copied_versions(model).pop(fivm_name, None)
    _copy_back_pairs(model, fivm_name, physical_table, src_col, tgt_col)


def _fill_from_recursive_query(model, fivm_name, physical_table, src_col, tgt_col, schema, recursive_tree,
                               base_trees, candidates):
    """Fill a new, empty view and its relation's table from one recursive query; False when DuckDB cannot run it.

    The relation's table receives the fixpoint that DuckDB's recursive CTE
    computes from the rules' bodies over the tables as they are; the view then
    takes that table as its rows and the tables it reads as its copies of them,
    with nothing derived row by row. Later writes are maintained incrementally.
    """
    con = model.con
    view = quote_identifier(fivm_name)
    src, tgt = quote_identifier(src_col), quote_identifier(tgt_col)
    table = quote_identifier(physical_table)
    if not base_trees:
        return False
    try:
        bodies = [first_row(con.execute("SELECT sovra_fivm_tree_as_joins(?, '')", [tree]))[0] for tree in base_trees]
        # The recursive step leaves out the joins that only check a key the view's row holds already.
        bodies.append(first_row(con.execute("SELECT sovra_fivm_tree_as_joins(?, ?, ?, ?, ?)",
                                  [recursive_tree, fivm_name, schema, physical_table, list(base_trees)]))[0])
    except Exception:
        return False
    # DuckDB's recursive step joins only the rows the previous step added: a body
    # reading the relation twice would miss pairs, so it is derived row by row.
    if bodies[-1].count(view) != 1 or any(view in sql for sql in bodies[:-1]):
        return False
    bodies[:-1] = [_ends_checked_by_filters(con, sql) for sql in bodies[:-1]]
    anchor = " UNION ".join("SELECT * FROM (" + sql + ")" for sql in bodies[:-1])
    closure = ("WITH RECURSIVE " + view + "(" + src + ", " + tgt + ") AS (SELECT * FROM (" + anchor
               + ") UNION SELECT * FROM (" + bodies[-1] + ")) SELECT " + src + ", " + tgt + " FROM " + view)
    try:
        with con.edges_announced_by_caller():
            _write_closure(model, physical_table, src_col, tgt_col, closure)
    except Exception:
        return False
    # The rules go in while the view's copies are empty, so adding them derives nothing.
    for tree in base_trees:
        con.execute("SELECT sovra_add_incremental_view_rule_of_tree(?, ?);", [fivm_name, tree]).fetchall()
    for name in _tables_read_by_view(model, fivm_name, candidates):
        _load_rows(con, fivm_name, name, name)
    _load_rows(con, fivm_name, fivm_name, physical_table, columns=[src_col, tgt_col])
    _prepare_lookups(con, fivm_name)
    _copied_versions(model)[fivm_name] = first_row(con.execute("SELECT sovra_fivm_change_version(?)", [fivm_name]))[0]
    return True


# A base rule's body as the extension writes it with joins: one pair of a relationship table,
# each end joined on its concept's key only to check that it is one.
_PAIR_WITH_CHECKED_ENDS = re.compile(
    r'SELECT "(?P<a>[^"]+)"\."(?P<ka>[^"]+)" AS (?P<aa>"[^"]*"), "(?P<b>[^"]+)"\."(?P<kb>[^"]+)" AS (?P<ba>"[^"]*") '
    r'FROM "(?P<ta>[^"]+)" AS "(?P=a)" '
    r'JOIN "(?P<r>[^"]+)" AS "(?P<j>[^"]+)" ON "(?P=j)"\."(?P<ca>[^"]+)" = "(?P=a)"\."(?P=ka)" '
    r'JOIN "(?P<tb>[^"]+)" AS "(?P=b)" ON "(?P=j)"\."(?P<cb>[^"]+)" = "(?P=b)"\."(?P=kb)"')


def _ends_checked_by_filters(con, body):
    """``body`` with the joins that check a pair's ends written as ``IN`` filters, else as it is.

    Only for a body read as a set (the fill's UNION): the pair's own columns
    then stand for the concepts' keys they equal, duplicates aside. DuckDB
    plans the filtered scan of the relationship table far better as the first
    step of a recursive query than the joins (about a quarter of the fill).
    Each key must have its column's type, so that equal values are the same
    values.
    """
    found = _PAIR_WITH_CHECKED_ENDS.fullmatch(body)
    if found is None or len({found["a"].lower(), found["b"].lower(), found["j"].lower()}) != 3:
        return body
    wanted = {(found["ta"].lower(), found["ka"].lower()), (found["r"].lower(), found["ca"].lower()),
              (found["tb"].lower(), found["kb"].lower()), (found["r"].lower(), found["cb"].lower())}
    try:
        rows = con.execute(
            "SELECT lower(table_name), lower(column_name), data_type FROM duckdb_columns() "
            "WHERE database_name = current_database() AND schema_name = current_schema() "
            "AND lower(table_name) IN (?, ?, ?)", [found["ta"].lower(), found["r"].lower(), found["tb"].lower()]
        ).fetchall()
    except Exception:
        return body
    types = {}
    for table, column, data_type in rows:
        if (table, column) in wanted:
            types.setdefault((table, column), []).append(data_type)
    if set(types) != wanted or any(len(found_types) != 1 for found_types in types.values()):
        return body
    relation = found["r"].lower()
    if (types[(found["ta"].lower(), found["ka"].lower())] != types[(relation, found["ca"].lower())]
            or types[(found["tb"].lower(), found["kb"].lower())] != types[(relation, found["cb"].lower())]):
        return body

    def column(alias, name):
        return quote_identifier(alias) + "." + quote_identifier(name)

    j = found["j"]
    return ("SELECT " + column(j, found["ca"]) + " AS " + found["aa"] + ", " + column(j, found["cb"]) + " AS "
            + found["ba"] + " FROM " + quote_identifier(found["r"]) + " AS " + quote_identifier(j) + " WHERE "
            + column(j, found["ca"]) + " IN (SELECT " + quote_identifier(found["ka"]) + " FROM "
            + quote_identifier(found["ta"]) + ") AND " + column(j, found["cb"]) + " IN (SELECT "
            + quote_identifier(found["kb"]) + " FROM " + quote_identifier(found["tb"]) + ")")


def _write_closure(model, physical_table, src_col, tgt_col, closure):
    """Replace the rows of the relation's table by those of ``closure`` (distinct pairs), in one transaction.

    A table DuckDB lets us recreate (``fresh_table``) is written without its
    primary key, which is added back once: DuckDB then builds the key's index
    in one pass instead of checking and merging it row by row.
    """
    con = model.con
    table = quote_identifier(physical_table)
    src, tgt = quote_identifier(src_col), quote_identifier(tgt_col)
    insert_sql = "INSERT INTO " + table + " (" + src + ", " + tgt + ") " + closure + ";"
    with _one_transaction(con, model, physical_table):
        fresh = fresh_table(model, physical_table)
        if fresh is None:
            con.execute("DELETE FROM " + table + ";")
            con.execute(insert_sql)
        else:
            def insert():
                con.execute(insert_sql)
                # The key added afterwards would not refuse a missing value, as the insert would have.
                if first_row(con.execute("SELECT 1 FROM " + table + " WHERE " + src + " IS NULL OR " + tgt
                               + " IS NULL LIMIT 1;")):
                    raise ValueError("the recursive query gave a pair with a missing key")

            fresh.fill(model, insert)


# Column types the extension reads as they are; any other column is handed over as text.
_LOADED_AS_IS = frozenset({"BIGINT", "INTEGER", "SMALLINT", "TINYINT", "UBIGINT", "UINTEGER", "USMALLINT",
                           "UTINYINT", "BOOLEAN", "VARCHAR"})


def _load_rows(con, fivm_name, relation, table, columns=None):
    """Load every row of ``table`` into the view as rows of ``relation``, deriving nothing."""
    described = con.execute("DESCRIBE SELECT * FROM " + quote_identifier(table) + ";").fetchall()
    types = {str(row[0]).lower(): str(row[1]).upper() for row in described}
    if columns is None:
        columns = [row[0] for row in described]
    values = ", ".join(quote_identifier(c) if types.get(c.lower()) in _LOADED_AS_IS
                       else "CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in columns)
    con.execute("SELECT count(sovra_fivm_load_columns(?, ?, " + values + ")) FROM " + quote_identifier(table) + ";",
                [fivm_name, relation]).fetchall()


def _prepare_lookups(con, fivm_name):
    """Have the view build, while its first query is answered, the indexes its first propagated write
    would otherwise build (every row it holds hashed by the columns a lookup asks for)."""
    con.execute("SELECT sovra_fivm_prepare_lookups(?)", [fivm_name]).fetchall()


def _body_trees(model, relation, physical_table, fivm_name, recursive_rule, base_rules):
    """The query trees of the recursive rule's body and of the base rules' bodies.

    Kept per model for the same rules, filters and storage, so that a pass with
    nothing to register serializes nothing.
    """
    def shape(rule):
        return id(rule), tuple(id(f) for f in rule.query.filters)

    key = (id(relation), physical_table, shape(recursive_rule), tuple(shape(r) for r in base_rules),
           tuple(sorted((name, getattr(c, "table_name", None)) for name, c in concepts_by_name(model).items())))
    memo = kept_of(model).made("bridge_bodies", dict)
    found = memo.get(fivm_name)
    if found is not None and found[0] == key:
        return found[1]
    bodies = (_rule_body_tree(recursive_rule), [_rule_body_tree(rule) for rule in base_rules])
    # The memo holds the rules and their filters, so their ids stay theirs while the entry lives.
    held = [recursive_rule] + list(base_rules)
    memo[fivm_name] = (key, bodies, (held, [list(r.query.filters) for r in held]))
    return bodies


def _copied_versions(model):
    """{view name: change version of the view that its relation's table holds}."""
    return kept_of(model).made("bridge_copied", dict)


def _copy_back_pairs(model, fivm_name, physical_table, src_col, tgt_col):
    """Bring the relation's table up to the view: only the pairs that joined or left it since the last copy.

    The table is rewritten whole the first time, and whenever a write other than
    this copy touched it (``forget_copied_table``). After that the view counts
    the pairs that joined it and those that left since the copied version, so a
    pass that changed nothing writes nothing, and one that did deletes the pairs
    that left and inserts those that joined, each only when there are any. A
    version is acknowledged only once its copy committed (by the next count), so
    a copy that fails is made again.
    """
    con = model.con
    copied = _copied_versions(model)
    known = copied.get(fivm_name)
    table = quote_identifier(physical_table)
    src, tgt = quote_identifier(src_col), quote_identifier(tgt_col)
    if known is not None:
        # A read of the view's own state, which changes no table: none of a write's bookkeeping.
        read = getattr(getattr(con, "package_reads", None), "execute_extension_read", None) or con.execute
        # Its number asked too (in autocommit it takes one): the pass accounts for it.
        counts, number = first_row(read("SELECT sovra_fivm_net_changes(?, ?), txid_current()", [fivm_name, known]))
        _number_taken(model, number if _COMMITS_UNNUMBERED else None)
        version, joined, left = counts
        if version == known:
            return
        if version < known:
            # Versions only grow: this is another view under the same name, not the one copied.
            known = None
        copied.pop(fivm_name, None)
    if known is None:
        _unknown_numbers(model)
        version = first_row(con.execute("SELECT sovra_fivm_change_version(?)", [fivm_name]))[0]
        if _holds_more_than_the_pair(model, physical_table):
            # Columns of the user's own beside the pair (one that may not be NULL, say): the rows that stay
            # keep what those hold, and only the pairs that joined are written.
            whole = [
                ("DELETE FROM " + table + " WHERE NOT EXISTS (SELECT 1 FROM sovra_fivm_view(?) AS \"__v\" WHERE "
                 "\"__v\"." + src + " = " + table + "." + src + " AND \"__v\"." + tgt + " = " + table + "." + tgt
                 + ");", [fivm_name]),
                ("INSERT INTO " + table + " (" + src + ", " + tgt + ") SELECT " + src + ", " + tgt
                 + " FROM sovra_fivm_view(?) EXCEPT SELECT " + src + ", " + tgt + " FROM " + table + ";",
                 [fivm_name]),
            ]
        else:
            whole = [
                ("DELETE FROM " + table + ";", None),
                ("INSERT INTO " + table + " (" + src + ", " + tgt
                 + ") SELECT * EXCLUDE (payload) FROM sovra_fivm_view(?);", [fivm_name]),
            ]
        with con.view_copy_back():
            _in_one_transaction(model, whole, written=physical_table)
        con.execute("SELECT sovra_fivm_acknowledge_changes(?, ?)", [fivm_name, version]).fetchall()
        copied[fivm_name] = version
        return
    changes = "sovra_fivm_view_changes(?)"
    statements = []
    if left:
        statements.append((
            "DELETE FROM " + table + " USING (SELECT " + src + ", " + tgt + " FROM " + changes
            + " WHERE was_present AND NOT present) AS \"__c\" WHERE " + table + "." + src + " = \"__c\"." + src
            + " AND " + table + "." + tgt + " = \"__c\"." + tgt + ";", [fivm_name]))
    if joined:
        statements.append((
            "INSERT INTO " + table + " (" + src + ", " + tgt + ") SELECT " + src + ", " + tgt + " FROM " + changes
            + " WHERE present AND NOT was_present;", [fivm_name]))
    # Another view reads the table: the plain delete and insert reach it, as any write does.
    feeds = _table_feeds_views(con, physical_table)
    if feeds:
        # Its writes reach another view on their way, by statements of their own.
        _unknown_numbers(model)
    scope = con.edges_announced_by_caller if feeds else con.view_copy_back
    with scope():
        if statements:
            # What the copy leaves is counted from the view's changes, unless the writes reach another
            # view on their way.
            def change():
                types = _pair_types(model, physical_table, src_col, tgt_col)
                return None if types is None else (_pair_change_sql(changes, src, tgt, types), [fivm_name])

            _in_one_transaction(model, statements, written=physical_table, keeps_rows=True,
                                change=None if feeds else change, numbered=not feeds)
    copied[fivm_name] = version


def _holds_more_than_the_pair(model, table):
    """Whether ``table`` has columns beside the two of its pair (the user added one through ``m.con``).
    Its column list is kept until a statement may have changed the table."""
    read = "SELECT * FROM " + quote_identifier(table) + " LIMIT 0"
    described = remembered_read(model, table, read)
    if described is None:
        connection = getattr(model.con, "thread_connection", None)
        if connection is None:
            return False
        described = [(str(d[0]), str(d[1])) for d in connection().execute(read).description]
        remember_read(model, table, read, described)
    return len(described) > 2


def _pair_types(model, table, src_col, tgt_col):
    """The types of ``table``'s two columns, when it has just those two (the pair), every one stored;
    else None: its rows' hashes are not the pair's. Asked inside the caller's open transaction."""
    version = getattr(model.con, "data_version", None)
    connection = getattr(model.con, "thread_connection", None)
    if version is None or connection is None or version().stored_of(str(table).lower()) is not None:
        return None
    # Kept until a statement may have changed the table, as its column list is: a type read wrong makes
    # the hashes differ from the table's own, and the next read then finds the table changed.
    read = "SELECT * FROM " + quote_identifier(table) + " LIMIT 0"
    described = remembered_read(model, table, read)
    if described is None:
        described = [(str(d[0]), str(d[1])) for d in connection().execute(read).description]
        remember_read(model, table, read, described)
    if len(described) != 2 or [d[0].lower() for d in described] != [str(src_col).lower(), str(tgt_col).lower()]:
        return None
    return [d[1] for d in described]


def _table_feeds_views(con, table):
    """Whether any incremental view reads ``table``."""
    listed = getattr(getattr(con, "view_feed", None), "all_views_for", None)
    if listed is not None:
        # The listing asks its number, which the data version claims.
        return bool(listed(table))
    model = getattr(con, "model", None)
    if model is not None:
        _unknown_numbers(model)
    row = first_row(con.execute("SELECT sovra_fivm_views_for_table(?)", [table]))
    return bool(row and row[0])


def forget_copied_table(model, table):
    """A write other than the copy-back changed ``table``: the next copy rewrites it whole."""
    copied = kept_of(model).bridge_copied
    if not copied:
        return
    name = _fivm_view_name(str(table))
    for view in [v for v in copied if v.lower() == name.lower()]:
        del copied[view]


# ---------------------------------------------------------------------------
# Weighted property bridge and constant seeding
# ---------------------------------------------------------------------------


def _matching_keys(base_rule):
    consequence = base_rule.consequences[0]
    query = Query(base_rule.query.model, list(base_rule.query.filters))
    query.projections = [_pk_property(consequence.prop_ref.concept_ref)]
    return [row[0] for row in base_rule.query.model.con.execute(query.to_sql()).fetchall()]


def _seed_constant_base_rule(model, fivm_name, base_rule):
    """Seed the view with the base rule's constant for every key its filters match."""
    constant = base_rule.consequences[0].target
    for key in _matching_keys(base_rule):
        model.con.execute(
            "SELECT sovra_fivm_propagate(?, ?, 1, ?, ?);", [fivm_name, fivm_name, [str(key)], str(constant)]
        ).fetchall()


def _apply_constant_base_rules_to_column(model, base_rules, node_table, pk_col, prop_col, semiring_name,
                                         fivm_name=None):
    """Fold the constant base rules into the copied-back column, as (sql, params) statements.

    The view's rows already hold its seeds, so only keys the view gave no
    value get a constant (all the constants of their base rules combined);
    a minimum is idempotent, so the tropical fold-in also keeps any smaller
    constant.
    """
    col = quote_identifier(prop_col)
    statements = []
    for base_rule in base_rules:
        constant = base_rule.consequences[0].target
        keys = _matching_keys(base_rule)
        if not keys:
            continue
        placeholders = ", ".join("?" for _ in keys)
        if semiring_name == "tropical":
            sql = ("UPDATE " + quote_identifier(node_table) + " SET " + col + " = LEAST(COALESCE(" + col
                   + ", ?), ?) WHERE " + quote_identifier(pk_col) + " IN (" + placeholders + ");")
            statements.append((sql, [math.inf, constant] + list(keys)))
            continue
        sql = ("UPDATE " + quote_identifier(node_table) + " SET " + col + " = COALESCE(" + col + ", ?) + ? WHERE "
               + quote_identifier(pk_col) + " IN (" + placeholders + ")")
        params = [0.0, constant] + list(keys)
        if fivm_name is not None:
            sql += " AND " + quote_identifier(pk_col) + " NOT IN (SELECT pk_val FROM sovra_fivm_view(?) AS fivm(pk_val, payload))"
            params.append(fivm_name)
        statements.append((sql + ";", params))
    return statements


def _sync_weighted_property_bridge(model, p, rules, registered):
    info = _weighted_eligibility_info(model, p, rules)
    if info is None:
        return
    node_table = info["concept"].table_name
    pk_col = info["pk_name"]
    prop_col = getattr(p, "column_name", None) or p.name
    mapping = info["structural_relation"].mapped_to
    edge_table = mapping.table_name
    weight_col = info["weight_col"]
    semiring_name = info["semiring_name"]
    fivm_name = _fivm_property_view_name(node_table, p.name)
    key_schema = quote_identifier(pk_col) + " " + info["pk_sql_type"]
    body = _weighted_body_tree(info, p)
    previous = info["previous"].alias
    seeds = [(_base_rule_filter_literal(p, r), r.consequences[0].target) for r in info["base_rules"]]
    fingerprint = ("weighted", key_schema, body, previous, semiring_name, weight_col, tuple(seeds))
    if _needs_registration(model, fivm_name, fingerprint, registered):
        model.con.execute(
            "SELECT sovra_create_incremental_view_recursive_of_tree(?, ?, ?, '', ?, ?);",
            [fivm_name, key_schema, body, semiring_name, previous]
        ).fetchall()
        # The concept tables the body reads give keys only: their rows reach the view with no weight.
        concept_tables = _tables_read_by_view(
            model, fivm_name, [c.table_name for c in concepts_by_name(model).values() if getattr(c, "table_name", None)])
        weighted_meta = kept_of(model).made("weighted_bridges", dict)
        for key in list(weighted_meta):
            weighted_meta[key] = [e for e in weighted_meta[key] if e["fivm_name"] != fivm_name]
            if not weighted_meta[key]:
                del weighted_meta[key]
        weighted_meta.setdefault(edge_table.lower(), []).append({"fivm_name": fivm_name, "weight_col": weight_col})
        for table in concept_tables:
            weighted_meta.setdefault(table.lower(), []).append({"fivm_name": fivm_name, "weight_col": None})
        reseed_meta = kept_of(model).made("reseeded_rules", dict)
        for key in list(reseed_meta):
            reseed_meta[key] = [e for e in reseed_meta[key] if e["fivm_name"] != fivm_name]
        for base_rule in info["base_rules"]:
            _seed_constant_base_rule(model, fivm_name, base_rule)
            reseed_meta.setdefault(node_table.lower(), []).append({
                "fivm_name": fivm_name,
                "pk_col": pk_col,
                "filter_literal": _base_rule_filter_literal(p, base_rule),
                "payload": base_rule.consequences[0].target,
            })
        reseed_meta.setdefault(node_table.lower(), [])
        _backfill_base_relation(model, fivm_name, info["structural_relation"], weight_col=weight_col)
        for table in concept_tables:
            _backfill_table(model, fivm_name, table)
        _mark_registered(model, fivm_name, fingerprint, registered)
    table = quote_identifier(node_table)
    column = quote_identifier(prop_col)
    statements = [
        ("UPDATE " + table + " SET " + column + " = NULL;", None),
        ("UPDATE " + table + " SET " + column + " = fivm.payload FROM (SELECT * FROM sovra_fivm_view(?)) AS "
         "fivm(pk_val, payload) WHERE " + table + "." + quote_identifier(pk_col) + " = fivm.pk_val;", [fivm_name]),
    ]
    statements += _apply_constant_base_rules_to_column(
        model, info["base_rules"], node_table, pk_col, prop_col, semiring_name, fivm_name=fivm_name)
    # The copy writes the property's column alone, which no view reads: the keys the view reads stay.
    with model.con.view_copy_back():
        _in_one_transaction(model, statements, written=node_table)


def copied_table(model, relation):
    """The table the view of ``relation`` is copied into: the relationship's own, or the property's
    concept's; None when the model does not say."""
    if _is_property(relation) and not _is_relationship(relation):
        concept = concepts_by_name(model).get(getattr(relation, "source_concept_name", None))
        return getattr(concept, "table_name", None)
    return getattr(relation, "table_name", None) or getattr(getattr(relation, "mapped_to", None), "table_name", None)


def refused_view_row(model, relation):
    """After a CHECK of its table refused the copy of ``relation``'s view: "the row (2, 3) breaks its
    CHECK((target_id != 3))", the least row the view gives (a pair; for a property, a key and its value, the
    key's row of the concept's table holding that value) that breaks a CHECK of the table, or None when none
    is found (a CHECK reading a column of the user's own beside the pair, say). A failed copy leaves the view
    as it was, so its rows are what the copy wrote."""
    connection = getattr(model.con, "thread_connection", None)
    table = copied_table(model, relation)
    if connection is None or not table:
        return None
    con = connection()
    try:
        checks = con.execute(
            "SELECT constraint_text, expression, [lower(c) FOR c IN constraint_column_names] FROM duckdb_constraints() "
            "WHERE database_name = current_database() AND schema_name = current_schema() AND lower(table_name) = ? "
            "AND constraint_type = 'CHECK' AND expression IS NOT NULL ORDER BY 1", [str(table).lower()]).fetchall()
        if not checks:
            return None
        if _is_property(relation) and not _is_relationship(relation):
            shown, view, rows = _property_view_rows(model, con, relation, table)
            # A CHECK that does not read the column holds for every row the table holds already.
            checks = [check for check in checks if shown[1].lower() in (check[2] or ())]
        else:
            mapping = getattr(relation, "mapped_to", None)
            shown = [getattr(mapping, "source_key", None), getattr(mapping, "target_key", None)]
            view = _fivm_view_name(table)
            rows = "SELECT " + ", ".join(quote_identifier(c) for c in shown) + " FROM sovra_fivm_view(?)"
            # A CHECK of a column of the user's own beside the pair reads what the view does not give.
            checks = [check for check in checks if set(check[2] or ()) <= {str(c).lower() for c in shown}]
        text = " || ', ' || ".join("coalesce(CAST(" + quote_identifier(c) + " AS VARCHAR), 'NULL')" for c in shown)
        order = ", ".join(quote_identifier(c) for c in shown)
        for printed, expression, _columns in checks:
            found = first_row(con.execute("SELECT '(' || " + text + " || ')' FROM (" + rows + ") AS \"__s\" WHERE NOT ("
                                          + expression + ") ORDER BY " + order + " LIMIT 1", [view]))
            if found is not None:
                return "the row " + found[0] + " breaks its " + printed
    except (duckdb.Error, KeyError, StopIteration, TypeError):
        return None
    return None


def _property_view_rows(model, con, relation, table):
    """([key column, value column], view name, SELECT of the concept table's rows of the keys the property's
    view holds, each with the view's value in the column, cast to the column's type)."""
    concept = concepts_by_name(model).get(getattr(relation, "source_concept_name", None))
    key = next(iter(getattr(concept, "identify_by", None) or {}))
    column = getattr(relation, "column_name", None) or relation.name
    declared = {str(d[0]).lower(): str(d[1]) for d in con.execute("DESCRIBE " + quote_identifier(table)).fetchall()}
    rows = ("SELECT \"__t\".* REPLACE (CAST(\"__v\".payload AS " + declared[column.lower()] + ") AS "
            + quote_identifier(column) + ") FROM " + quote_identifier(table) + " AS \"__t\" JOIN sovra_fivm_view(?) "
            "AS \"__v\"(pk_val, payload) ON \"__t\"." + quote_identifier(key) + " = \"__v\".pk_val")
    return [key, column], _fivm_property_view_name(table, relation.name), rows


def mark_fivm_views_for_rebuild(model, names=None):
    """Have the next evaluation create the named bridged views (every one when None) afresh.

    For a write whose rows never reached a view (a rolled-back transaction, a
    TRUNCATE, a statement the interception cannot read): the view is registered
    again from its tables before anything reads the relation it keeps.
    Returns whether any view was marked.
    """
    registered = kept_of(model).bridge_registered
    if not registered:
        return False
    wanted = None if names is None else {str(name).lower() for name in names}
    marked = [view for view in registered if wanted is None or view.lower() in wanted]
    if not marked:
        return False
    fingerprints = kept_of(model).bridge_fingerprints or {}
    for view in marked:
        registered.discard(view)
        fingerprints.pop(view, None)
    model.state.data_changed()
    model.datalog_dirty = True
    return True


def seeded_views_of(model, table):
    """{view name: key column} of the bridged views a constant base rule seeds from ``table``."""
    meta = kept_of(model).reseeded_rules or {}
    return {entry["fivm_name"]: entry["pk_col"] for entry in meta.get(str(table).lower(), ())}
