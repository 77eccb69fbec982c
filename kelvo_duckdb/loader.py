"""The bulk fact loader behind a model's define() of facts.

``load_facts`` sorts the facts of one define() by kind and hands each to its
loader in two passes: entity creations and property definitions first, then
the collected entity rows are inserted, then relationship facts and property
calls, so that every entity the load creates exists before anything looks it
up. The whole load runs in one transaction on the model's connection: a
refusal or a database error anywhere leaves the database as it was.
"""

from __future__ import annotations

import duckdb

import contextlib
import uuid

from .concept_helpers import EntityCreation
from .expression import PropertyReferenceCall
from .loader_concept_rows import _execute_concept_insertions
from .loader_entity import BridgeRowBatch, _load_entity_creation, bridge_lookups
from .loader_helpers import (
    _begin_edge_sync_deferral,
    _end_edge_sync_deferral,
    edge_syncs_deferred,
    get_concept_class,
)
import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.settle_state import settling_here, writing_facts
from kelvo_duckdb.property import PropertyDefinition
from kelvo_duckdb.concept_helpers import RelationshipFact
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.generations import generations_of
from kelvo_duckdb.fact_refusals import PART_STAYS_IN_TRANSACTION, TRANSACTION_ABORTED
from kelvo_duckdb.interrupts import call_guard, is_interrupt_error


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    return hooks.load_property_definition(model, rule, concept_df, concept_literal_rows)


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    return hooks.load_property_reference_call(model, rule, concept_df, concept_literal_rows)


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    return hooks.load_relationship_fact(model, rule, concept_df, concept_literal_rows)


__all__ = ["load_facts", "get_concept_class"]


def _property_definition_class():
    return PropertyDefinition


def _relationship_fact_class():
    return RelationshipFact


def _reset_traversal_cache(prop_ref):
    """Forget the target a property call left on its reference and concept.

    Calling a property with a target records that target for chained
    traversal; after the fact has been loaded, a later query chaining off
    the same property must start from a fresh reference instead.
    """
    concept_ref = getattr(prop_ref, "concept_ref", None)
    name = getattr(prop_ref, "_name", None)
    if concept_ref is not None and name is not None and hasattr(concept_ref, "_traversed_targets"):
        concept_ref._traversed_targets[name] = None
    fields = getattr(prop_ref, "__dict__", None) or {}
    if "active_target" in fields:
        fields["active_target"] = None


def _in_transaction(model):
    """Whether the connection already has an explicit transaction open.

    Outside one every statement runs in a transaction of its own, so two
    reads of the transaction id differ; inside one they agree. (Asking
    DuckDB to BEGIN inside an open transaction would abort that transaction.)
    """
    ask = getattr(model.con, "in_open_transaction", None)
    if ask is not None:
        # The proxy asks DuckDB only when a statement of this thread could have opened one since it last
        # found none open; its probes' numbers the data version counts as the load's own.
        return ask()
    first = first_row(model.con.execute("SELECT txid_current()"))[0]
    second = first_row(model.con.execute("SELECT txid_current()"))[0]
    return first == second


def _begin(model, already_open):
    """Open a transaction for the load; False when the caller already has one open."""
    if already_open:
        return False
    model.con.begin()
    return True


def _fact_ends(rule, RelationshipFact):
    """The ends of a relationship fact or property call, its source first (empty for other facts)."""
    if isinstance(rule, RelationshipFact):
        return [rule._source, rule._target]
    if type(rule).__name__ == "RelationshipCall":
        return list(getattr(rule, "args", ()))
    if isinstance(rule, PropertyReferenceCall):
        target = rule.target
        source = rule.prop_ref.__dict__.get("concept_ref")
        if isinstance(target, tuple) and len(target) == 2 and (
                source is None or type(rule.prop_ref).__name__ in ("Property", "Relationship")):
            return list(target)  # (source, target)
        ends = list(target) if isinstance(target, tuple) else [target]
        return ([source] if source is not None else []) + ends
    return []


class _Creations:
    """Loads entity creations once each, nested ones before the creation or fact that names them.

    A creation given as the value of a field of another creation
    (``A.new(b=B.new(...))``) or as the target of a relationship fact
    (``a.rel(B.new(...))``) stands for a new entity too: it is created with
    all its fields, and the field or the fact then links to it by its key.
    """

    def __init__(self, model, concept_df, concept_literal_rows):
        self.model = model
        self.concept_df = concept_df
        self.concept_literal_rows = concept_literal_rows
        self.loaded = set()
        self.bridge_rows = BridgeRowBatch()

    def load(self, creation):
        if id(creation) in self.loaded:
            return
        self.loaded.add(id(creation))
        self.load_nested(creation._properties.values())
        _load_entity_creation(self.model, creation, self.concept_df, self.concept_literal_rows, self.bridge_rows)

    def read_lookups_ahead(self, rules):
        """Answer the bridge fields' look-ups of the load's creations at once, when nothing the first pass
        writes can change their answers: every fact of it is a creation of literal rows."""
        lookups = []
        for rule in rules:
            if isinstance(rule, EntityCreation):
                found = bridge_lookups(self.model, rule)
                if found is None:
                    return
                lookups.extend(found)
            elif isinstance(rule, _property_definition_class()) or type(rule).__name__ == "PropertyFact":
                return
            elif any(isinstance(end, EntityCreation) for end in _fact_ends(rule, _relationship_fact_class())):
                return  # a creation nested in a fact is read in the first pass as well
        if len(lookups) > 1:
            self.bridge_rows.answers.read_ahead(self.model, lookups)

    def write_bridge_rows(self):
        """Write the bridge rows of the creations read so far (before any write of another kind)."""
        self.bridge_rows.write(self.model)

    def load_nested(self, values):
        for value in values:
            if isinstance(value, EntityCreation) and id(value) not in self.loaded:
                _give_key(value)
                self.load(value)


def _give_key(creation):
    """Give a nested creation of a concept without identity a key of its own.

    Its entity is found by that key when it is linked; the creation keeps
    it, so linking the same creation again links the same entity.
    """
    concept = creation._concept
    if "id" in creation._properties or concept.get_identity_scheme():
        return
    creation._properties["id"] = str(uuid.uuid4())


def _is_interrupt(exc):
    if isinstance(exc, KeyboardInterrupt):
        return True
    try:
        import duckdb
    except ImportError:
        return False
    return isinstance(exc, getattr(duckdb, "InterruptException", ()))


def _transaction_still_open(model):
    """After a failed commit: is the load's transaction still open (nothing committed)?"""
    try:
        return _in_transaction(model)
    except Exception:
        # A transaction aborted by the failure refuses every statement but ROLLBACK.
        return True


def _roll_back(model):
    """Roll the load's transaction back, also through the interrupts that land on the ROLLBACK itself while
    a stopped load unwinds (each stops it, and the connection would keep an aborted transaction that
    refuses every later statement). The caller is on its way out with the error that stopped the load, so an
    interrupt of the ROLLBACK is not raised."""
    for _attempt in range(5):
        try:
            model.con.rollback()
            return
        except BaseException as exc:
            if not is_interrupt_error(exc):
                # None open (the failure ended it), or the database is gone.
                return


def _commit(model):
    """Commit the load, telling truthfully what an interrupt during the commit left.

    When the interrupt came before the commit went through, the load is rolled
    back and the interrupt propagates: nothing was written. When the commit
    went through, the facts are written: DuckDB's own interrupt error is not
    raised, and a Ctrl-C (KeyboardInterrupt) still stops the program but says
    the load was committed (returned, for the caller to raise once its
    bookkeeping of the committed load is done).
    """
    try:
        model.con.commit()
    except BaseException as exc:
        if not _is_interrupt(exc):
            raise
        if _transaction_still_open(model):
            _roll_back(model)
            raise KeyboardInterrupt(
                "define() was interrupted before its load was committed: nothing of it was written"
            ) from exc
        if isinstance(exc, KeyboardInterrupt):
            interrupt = KeyboardInterrupt(
                "define() was interrupted after its load was committed: its facts are written")
            interrupt.__cause__ = exc
            return interrupt
    return None


def _run_passes(model, rules):
    PropertyDefinition = _property_definition_class()
    RelationshipFact = _relationship_fact_class()
    concept_df = {}
    concept_literal_rows = {}
    creations = _Creations(model, concept_df, concept_literal_rows)
    creations.read_lookups_ahead(rules)

    for rule in rules:
        if isinstance(rule, EntityCreation):
            creations.load(rule)
        elif isinstance(rule, PropertyDefinition):
            creations.write_bridge_rows()
            _load_property_definition(model, rule, concept_df, concept_literal_rows)
        elif type(rule).__name__ == "PropertyFact":
            concept = rule.entity_creation._concept
            val = rule.value
            if hasattr(val, "wrapper"):
                concept_df[concept] = val.wrapper
        else:
            creations.load_nested(_fact_ends(rule, RelationshipFact))

    creations.write_bridge_rows()
    creations.bridge_rows.answers.forget()
    _execute_concept_insertions(model, concept_df, concept_literal_rows)

    _write_links(model, rules, concept_df, concept_literal_rows, RelationshipFact)


def _write_links(model, rules, concept_df, concept_literal_rows, RelationshipFact):
    """Write the relationship facts and property calls of the load, in their order.

    Literal facts that link alike (``hooks.link_shape``) are written together,
    as one frame of links: plain bridge rows (which no other link write of the
    load reads or replaces) of every shape stated in turn until a fact of
    another kind, any other shape in runs of consecutive facts. Every other
    fact is written by itself, in its place.
    """

    def write_alone(rule):
        if isinstance(rule, PropertyReferenceCall):
            _load_property_reference_call(model, rule, concept_df, concept_literal_rows)
        else:
            _load_relationship_fact(model, rule, concept_df, concept_literal_rows)

    # The tables of the ends' concepts and their columns' types, read once for the load: writing links
    # changes no table's columns.
    families, column_types = {}, {}
    # Bridge rows in any order: {shape: (positions, links, rules)} by each shape's first fact.
    unordered = {}
    # A run of consecutive facts of one other shape: (rule, link) and its shape.
    run, shape = [], None

    def write_unordered():
        if unordered:
            hooks.write_link_runs_in_any_order(model, list(unordered.values()), concept_df, write_alone)
            _reset_traversal_caches(rule for _, _, rules in unordered.values() for rule in rules)
            unordered.clear()

    def write_run():
        if run:
            hooks.write_link_run(model, [link for _, link in run], [rule for rule, _ in run], concept_df, write_alone)
            _reset_traversal_caches(rule for rule, _ in run)
            run.clear()

    position = 0
    for rule in rules:
        if not (isinstance(rule, (RelationshipFact, PropertyReferenceCall))
                or type(rule).__name__ == "RelationshipCall"):
            continue
        link, found = _link_and_shape(model, rule, families, column_types)
        if found is not None and hooks.in_any_order(link):
            write_run()
            positions, links, stated = unordered.setdefault(found, ([], [], []))
            positions.append(position)
            links.append(link)
            stated.append(rule)
        elif found is not None:
            write_unordered()
            if found != shape:
                write_run()
            shape = found
            run.append((rule, link))
        else:
            write_unordered()
            write_run()
            write_alone(rule)
            _reset_traversal_caches([rule])
        position += 1
    write_unordered()
    write_run()


def _reset_traversal_caches(rules):
    for rule in rules:
        if isinstance(rule, PropertyReferenceCall):
            _reset_traversal_cache(rule.prop_ref)


def _link_and_shape(model, rule, families, column_types):
    """The fact's link and its shape; (None, None) for a fact written by itself (its own load tells any refusal)."""
    try:
        link = hooks.link_of_fact(model, rule, families)
    except duckdb.Error:
        raise
    except Exception:
        return None, None
    shape = hooks.link_shape(link)
    if shape is None or not hooks.fits_columns(model, link, column_types):
        return None, None
    return link, shape


def _edges_announced_here(model):
    """The loaders announce their own edges; keep the proxy from doing it again."""
    scope = getattr(model.con, "edges_announced_by_caller", None)
    return scope() if scope is not None else contextlib.nullcontext()


def load_facts(model, rules):
    """Write the facts of one define() into the model's database.

    ``rules`` is a sequence of fact objects (any iterable is materialised
    first). Nothing is caught: an error or refusal of any loader ends the
    load, every write of the load is rolled back, and the error propagates.
    When the caller already holds an open transaction, the load runs inside
    it and rolling back is left to the caller.
    """
    rules = list(rules)
    # One load at a time on the model's connections, with no other statement between its own:
    # loads from several threads would otherwise race to rebuild the same empty table (or add a
    # column to it) and the later one would fail on DuckDB's catalog write-write conflict.
    statement_lock = getattr(model.con, "statement_lock", None)
    # One guard around the whole load, as around a query's to_df(): a Ctrl-C that lands on a statement
    # of its bookkeeping (DuckDB's client then raises an ordinary RuntimeError for it, or a caller that
    # expects failures swallows it) stops the load as KeyboardInterrupt all the same.
    with statement_lock() if statement_lock is not None else contextlib.nullcontext(), call_guard(model):
        try:
            _load_facts_settled(model, rules)
        except (duckdb.ConversionException, duckdb.ConstraintException, duckdb.BinderException) as exc:
            raise refused_load(exc, rules) from exc


_REFUSALS = {}


class LoadRefused(ValueError):
    """A load the database refused (a value its column cannot hold, a key it already has...)."""


def refusal_of_kind(kind):
    """The ``LoadRefused`` that is also of the database error ``kind``: a refusal found before the database
    would have raised ``kind`` is caught as that error is."""
    refusal = _REFUSALS.get(kind)
    if refusal is None:
        refusal = _REFUSALS[kind] = type(kind.__name__, (kind, LoadRefused), {})
    return refusal


def refused_load(exc, rules):
    """``exc`` as a ``LoadRefused`` that is still of the database error's own kind, naming the call."""
    kind = type(exc)
    refusal = refusal_of_kind(kind)
    shown = ", ".join(_fact_text(rule) for rule in rules[:3]) + (", ..." if len(rules) > 3 else "")
    first = str(exc).strip().splitlines()[0] if str(exc).strip() else kind.__name__
    note = getattr(exc, "__dict__", {}).get("_in_callers_transaction")
    return refusal(
        "model.define(" + shown + "): the database refused the load: " + first + ". Nothing was "
        "written; give each column a value of its declared type (and each entity a key of its own)."
        + ("\n" + note if note else "")
    )


def _fact_text(rule):
    concept = getattr(rule, "_concept", None)
    if concept is not None and hasattr(rule, "_properties"):
        return str(concept._concept_name) + ".new(" + ", ".join(str(k) + "=..." for k in rule._properties) + ")"
    rel = getattr(rule, "rel", None) or getattr(getattr(rule, "prop_ref", None), "prop_obj", None)
    return (str(getattr(rel, "name", None)) + "(...)") if rel is not None else type(rule).__name__


def _load_facts_settled(model, rules):
    # Asking whether the caller has a transaction open settles the rules first, outside the load's own: a
    # lookup may name an entity that a rule derives (a load the settle itself writes, pending facts,
    # evaluates the rules once it is in).
    already_open = _in_transaction(model)
    # (inside the caller's transaction: whether the load moved any table before a refusal)
    mark = generations_of(model).data_mark() if already_open else None
    try:
        if settling_here(model):
            with writing_facts(model):
                interrupt = _load_facts(model, rules, _begin(model, already_open))
        else:
            owns_transaction = _begin(model, already_open)
            with writing_facts(model):
                interrupt = _load_facts(model, rules, owns_transaction)
    except BaseException as exc:
        if not already_open:
            # A transaction the load opened ends with it, whatever moment stopped the load: a Ctrl-C
            # that lands once the BEGIN is through but before the load's own handling began would
            # otherwise leave it open, and every later load would run inside it, never committed.
            _end_own_transaction(model)
        elif isinstance(exc, (ValueError, duckdb.Error)) and not _is_interrupt(exc):
            _tell_what_stays(model, exc, mark)
        raise
    model.datalog_dirty = True
    if interrupt is not None:
        raise interrupt


def _rows_written_since(model, mark):
    """Whether a statement that names the table it writes (an INSERT, UPDATE or DELETE, as every row the
    load writes is written) moved a table since ``mark`` (``data_mark()``). A frame's registration moves
    the data generation without naming a table, and writes no row."""
    generations = generations_of(model)
    since, _unnamed = mark
    with generations.lock:
        return any(moved > since for moved in generations.tables.values())


def _tell_what_stays(model, exc, mark=None):
    """Add to the refusal of a load written into the caller's open transaction what stays there: the
    rows it wrote before the refusal (a refusal's "nothing was written" is of the refused fact alone), or,
    when the database's refusal aborted the transaction, nothing of it. A load refused before its first
    write of a row (no table named moved since ``mark``) left nothing: nothing is added."""
    # Asked of the connection itself: a statement through the model's would settle the rules first.
    thread_connection = getattr(model.con, "thread_connection", None)
    con = thread_connection() if thread_connection is not None else model.con
    try:
        first_row(con.execute("SELECT txid_current()"))
        aborted = False
    except Exception as probe:
        if is_interrupt_error(probe):
            raise
        aborted = True
    if not aborted and mark is not None and not _rows_written_since(model, mark):
        exc.__dict__["_wrote_nothing"] = True  # (read by the statement whose settling wrote a queued load)
        return
    note = ("The define() ran inside your open transaction, "
            + (TRANSACTION_ABORTED if aborted else PART_STAYS_IN_TRANSACTION))
    if isinstance(exc, duckdb.Error):
        # Told by ``refused_load``, which gives the database's first line.
        exc.__dict__["_in_callers_transaction"] = note
    elif exc.args and isinstance(exc.args[0], str) and note not in exc.args[0]:
        exc.args = (exc.args[0] + "\n" + note,) + tuple(exc.args[1:])


def _end_own_transaction(model):
    """Roll back the transaction the load opened if it is still open, through interrupts that land on the
    check itself (the caller is on its way out with the error that stopped the load)."""
    for _attempt in range(5):
        try:
            still_open = _transaction_still_open(model)
        except BaseException as exc:
            if not is_interrupt_error(exc):
                return
            continue
        if still_open:
            _roll_back(model)
        return


def _load_facts(model, rules, owns_transaction):
    # Whether this load collects the edge-cache statements is known before it starts to, so an interrupt
    # at any moment after leaves no collection open that later loads would add to and never run.
    owns_deferral = not edge_syncs_deferred(model)
    committed = False
    interrupt = None
    try:
        _begin_edge_sync_deferral(model)
        owned = model.state.load_in_own_transaction() if owns_transaction else contextlib.nullcontext()
        with _edges_announced_here(model):
            with owned:
                _run_passes(model, rules)
        if owns_transaction:
            interrupt = _commit(model)
        committed = True
    except BaseException:
        if owns_transaction:
            _roll_back(model)
        raise
    finally:
        if owns_deferral:
            _end_edge_sync_deferral(model, run=committed)
    return interrupt
