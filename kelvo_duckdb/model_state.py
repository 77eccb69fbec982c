"""What a model is in the middle of: its schema against the extension's catalog, its rules, its scopes.

One ``ModelState`` per model (``model.state``). The model and the modules that
change it write through the named methods; everyone else reads the fields and
predicates. Nothing here runs a statement.

- schema: ``schema_dirty`` (a concept, view, constraint or rule changed since the
  catalog was last sent to the extension) and ``synced_epoch`` (the catalog epoch
  it was sent at); ``in_step(epoch)`` is the pair's verdict.
- rules: ``pending_rules`` (bodiless facts queued by ``define()``), ``rules_dirty``
  (the rules must be evaluated again), ``data_dirty`` (rows changed since they last
  were), ``evaluated_rules`` (the rules that evaluation read), ``derived_rules`` (those whose relations
  some evaluation wrote), ``restricted`` (the
  last evaluation served one query only) with ``restricted_tables`` (the tables it wrote in place of
  the heads', as (table, stand-in) pairs), ``evaluating``.
- requirements: ``requirements_passed`` (the checks' stamp at which identity uniqueness
  and every requirement last passed; None when they are to be checked again).
- counters: ``numbers`` (counter name -> the last number drawn), which number the names the
  model makes up (``next_number``, ``last_number``, ``number_drawn``).
- rules refused: ``refusal`` ((stamp, text) of the last evaluation the extension refused, the
  stamp naming the rules and data it was refused over; None when none stands), ``refusal_subject``
  (what that refusal was about, as the extension's fields, when it said) and
  ``evaluation_interrupted`` (the last evaluation was stopped by an interrupt: the rules stay stale).
- declarations: ``declarations``, a count moved by every change of what the tables the rules read are
  worked out from (``derived_reads.tables_read_by_rules`` names them): a schema change, ``declared()``,
  the ends of storage steps and of evaluations. Nothing read under one count differs at the same count.
- scopes: ``deferring`` (settling waits for the outermost block), ``load_owns_transaction`` (a load
  runs in a transaction of its own: ``load_in_own_transaction()``), ``bypassing``
  (requirements are not checked), ``writing_solution`` (a solve writes its values),
  ``rule_only`` (the change adds rules only, the data stays clean), ``storing()`` (a
  declaration's storage steps run on this thread), ``settling()``, ``writing_facts()`` and
  ``reading_underived()`` (this thread settles the rules, writes facts, reads only what refused
  rules do not derive; ``settle_state`` has their meaning).
"""

from __future__ import annotations

import contextlib
import threading
import types

__all__ = ["ModelState", "ModelKept", "kept_of", "registration_waits", "plan_key_memos_of", "database_key_of",
           "graph_edge_concepts_of", "bridged_view_names", "storage_steps", "counting_this_thread", "concepts_by_name",
           "register_concept", "forget_concept", "requirements_of", "add_requirement", "drop_requirement", "plan_cache_of",
           "extra_catalog_syncs", "add_catalog_sync", "weighted_bridges", "reseeded_rules", "rule_registration_errors"]


@contextlib.contextmanager
def counting_this_thread(threads):
    """Count the calling thread in ``threads`` (a thread id -> depth map) while the scope is open."""
    me = threading.get_ident()
    threads[me] = threads.get(me, 0) + 1
    try:
        yield
    finally:
        left = threads.get(me, 1) - 1
        if left > 0:
            threads[me] = left
        else:
            threads.pop(me, None)


class ModelState:
    """The model's state flags, with the writers that move them and the predicates others read."""

    __slots__ = ("schema_dirty", "synced_epoch", "pending_rules", "rules_dirty", "data_dirty", "evaluated_rules",
                 "derived_rules", "restricted", "restricted_tables", "evaluating", "deferring", "bypassing", "writing_solution", "rule_only",
                 "storing_threads", "requirements_passed", "numbers", "refusal", "refusal_subject",
                 "evaluation_interrupted", "settling_threads", "fact_writing_threads", "underived_reading_threads",
                 "load_owns_transaction", "declarations", "schema_changes", "definitions")

    def __init__(self):
        self.schema_dirty = True
        self.synced_epoch = None
        self.pending_rules = []
        self.rules_dirty = False
        self.data_dirty = True
        self.evaluated_rules = None
        # The rules whose relations an evaluation has written (by identity): such a relation holds what
        # its rules derive, not the rows stored before them.
        self.derived_rules = []
        self.restricted = False
        self.restricted_tables = ()
        self.evaluating = False
        self.deferring = False
        self.bypassing = False
        self.writing_solution = False
        self.rule_only = False
        self.storing_threads = {}
        self.requirements_passed = None
        self.numbers = {}
        self.refusal = None
        self.refusal_subject = None
        self.evaluation_interrupted = False
        self.settling_threads = {}
        self.fact_writing_threads = {}
        self.underived_reading_threads = {}
        self.load_owns_transaction = False
        self.declarations = 0
        # Moved by every change of what the model declares and of where it stores it (the moves of
        # ``declarations`` but an evaluation's end): what a rule's text reads beyond the rule itself.
        self.schema_changes = 0
        # Moved when a computed property's definition (what a query compiles in its place) changes.
        self.definitions = 0

    def __repr__(self):
        shown = ", ".join(name + "=" + repr(getattr(self, name)) for name in self.__slots__
                          if name not in ("pending_rules", "numbers") and not name.endswith("_threads"))
        return "ModelState(" + shown + ", pending_rules=" + str(len(self.pending_rules)) + ")"

    # -- the schema against the extension's catalog ------------------------

    def in_step(self, epoch):
        """Whether the extension's catalog holds the model's schema as it stands, sent at catalog ``epoch``."""
        return self.schema_dirty is False and self.synced_epoch == epoch

    def schema_changed(self):
        """A declaration changed: the catalog is sent again before the next compile."""
        self.schema_dirty = True
        self.declarations += 1
        self.schema_changes += 1

    def declared(self):
        """Something the tables the model's rules read are worked out from changed (see ``declarations``),
        without a change of the schema the catalog is sent from."""
        self.declarations += 1
        self.schema_changes += 1

    def catalog_sent(self, epoch):
        """The whole schema was sent to the extension at catalog ``epoch``."""
        self.synced_epoch = epoch
        self.schema_dirty = False

    def definition_changed(self):
        """A computed property's definition (what a query compiles in its place) changed: the compiled
        queries' keys are taken anew."""
        self.definitions += 1

    def schema_mark_back(self, was):
        """Put the schema mark back to ``was``, read before the caller's own registrations (helper
        concepts registered in the catalog directly), which change nothing the catalog is sent from."""
        self.schema_dirty = was

    # -- rules and the data they read ----------------------------------------

    @property
    def has_pending_rules(self):
        """Whether facts queued by ``define()`` wait for the next statement."""
        return bool(self.pending_rules)

    def queue_rule(self, rule):
        """``rule`` (a ``define()`` without a body) waits for the next statement."""
        self.pending_rules.append(rule)

    def unqueue(self, rule):
        """Take ``rule`` (found by identity) off the queue; whether it was there."""
        queue = self.pending_rules
        for index, held in enumerate(queue):
            if held is rule:
                del queue[index]
                return True
        return False

    def take_pending_rules(self):
        """The queued rules, in the order stated; the queue (the same list) is left empty."""
        taken = list(self.pending_rules)
        del self.pending_rules[:]
        return taken

    def requeue(self, rules, first=False):
        """Queue ``rules`` again: before what was queued meanwhile (``first``), or after it."""
        if first:
            self.pending_rules[:] = list(rules) + self.pending_rules
        else:
            self.pending_rules.extend(rules)

    def rules_changed(self, value=True):
        """The rules must (``value``) or need not be evaluated again; a change marks the data too,
        unless the change adds rules only."""
        self.rules_dirty = value
        if value and not self.rule_only:
            self.data_dirty = True

    def data_changed(self):
        """Rows the rules read may have changed since they were last evaluated."""
        self.data_dirty = True

    def data_settled(self):
        """The rules' relations follow every row as it stands (kept up to date row by row)."""
        self.data_dirty = False

    def rules_evaluated(self, rules):
        """The rules ``rules`` were evaluated over the data as it stands."""
        self.data_dirty = False
        self.evaluated_rules = list(rules)
        self.rules_derived(rules)

    def rules_derived(self, rules):
        """An evaluation wrote the relations of ``rules``."""
        held = {id(rule) for rule in self.derived_rules}
        self.derived_rules.extend(rule for rule in rules if id(rule) not in held)

    def has_derived(self, rule):
        """Whether an evaluation wrote ``rule``'s relations since it was stated."""
        return any(held is rule for held in self.derived_rules)

    def forget_evaluated(self, rule):
        """``rule`` was dropped: it is no longer among the evaluated ones."""
        if self.evaluated_rules is not None:
            self.evaluated_rules = [held for held in self.evaluated_rules if held is not rule]
        self.derived_rules = [held for held in self.derived_rules if held is not rule]

    def restrict(self, tables=()):
        """The evaluation that just ran served one query only, writing ``tables`` ((table, stand-in) pairs)
        in place of the heads' tables: the next one evaluates everything."""
        self.restricted = True
        self.restricted_tables = tuple(tables)

    def end_restriction(self):
        """(whether the last evaluation was restricted, the tables it wrote in place of the heads'); the
        mark is cleared."""
        was, tables = self.restricted, self.restricted_tables
        self.restricted = False
        self.restricted_tables = ()
        return was, tables

    def evaluation_starts(self):
        """The rules start evaluating: their own writes are not data changes until ``evaluation_ends``."""
        self.evaluating = True

    def evaluation_ends(self, narrowed=True):
        """The evaluation begun by ``evaluation_starts`` ended. ``narrowed``: it may have narrowed rules
        (the conditions and concepts magic sets add while it runs) or ended part-way; an evaluation that
        narrowed nothing and finished leaves every rule, concept and storage as it found them, and what
        the tables the rules read are worked out from with them (see ``declarations``)."""
        self.evaluating = False
        if narrowed:
            self.declarations += 1

    @contextlib.contextmanager
    def evaluation(self):
        """The rules are evaluating within the block (see ``evaluation_starts``)."""
        self.evaluation_starts()
        try:
            yield
        finally:
            self.evaluation_ends()

    @property
    def own_writes_unseen(self):
        """Whether the statements running now are the model's own derivation (rules, a solution)."""
        return self.evaluating or self.writing_solution

    def rules_refused(self, stamp, text, subject=None):
        """The extension refused the rules' evaluation with ``text``, over the rules and data ``stamp`` names;
        ``subject``: what it was refused over, as the extension's fields, or None."""
        self.refusal = (stamp, text)
        self.refusal_subject = subject

    def refusal_dropped(self):
        """No refusal stands: the next evaluation is tried again."""
        self.refusal = None
        self.refusal_subject = None

    def evaluation_stopped(self):
        """An interrupt stopped the rules' evaluation: they stay stale."""
        self.evaluation_interrupted = True

    def evaluation_finished(self):
        """An evaluation ran to its end."""
        self.evaluation_interrupted = False

    # -- requirements ----------------------------------------------------------

    def requirements_passed_at(self, stamp):
        """Identity uniqueness and every requirement held when the checks' stamp was ``stamp``: they
        hold while it stands."""
        self.requirements_passed = stamp

    def requirements_unchecked(self):
        """The requirements are checked again at the next check."""
        self.requirements_passed = None

    # -- the counters of generated names ----------------------------------------

    def last_number(self, counter, default=0):
        """The last number drawn from ``counter``; ``default`` before the first."""
        return self.numbers.get(counter, default)

    def number_drawn(self, counter, number):
        """``number`` was drawn from ``counter``: the next draw gives a higher one."""
        self.numbers[counter] = number

    def next_number(self, counter):
        """The next number of ``counter`` (1 first), drawn. Callers on several threads hold a lock."""
        number = self.numbers.get(counter, 0) + 1
        self.numbers[counter] = number
        return number

    # -- scopes --------------------------------------------------------------

    @contextlib.contextmanager
    def storing(self):
        """Within the block the calling thread gives a declaration its storage (its tables and columns,
        a renamed bridge's rows): the statements it sends through the model's connection neither settle
        the rules nor read the data version before they run. They read nothing the rules derive and
        nothing the model keeps; what they change is found by the next call's reading, since each of
        them leaves the data version to be read whole (see ``DataVersionRoad.opens``)."""
        self.declarations += 1
        self.schema_changes += 1
        try:
            with counting_this_thread(self.storing_threads):
                yield
        finally:
            # What the storage steps named (a bridge, a subtype's tables) is read from here on.
            self.declarations += 1
            self.schema_changes += 1

    def storing_here(self):
        """Whether the calling thread is inside ``storing()``."""
        return bool(self.storing_threads) and threading.get_ident() in self.storing_threads

    def settling(self):
        """The calling thread settles the rules (writes queued facts, evaluates) within the block."""
        return counting_this_thread(self.settling_threads)

    def settling_here(self):
        """Whether the calling thread is inside ``settling()``."""
        return bool(self.settling_threads) and threading.get_ident() in self.settling_threads

    def writing_facts(self):
        """The calling thread writes facts within the block (see ``settle_state.writing_facts``)."""
        return counting_this_thread(self.fact_writing_threads)

    def writes_facts_here(self):
        """Whether the calling thread is inside ``writing_facts()``."""
        return bool(self.fact_writing_threads) and threading.get_ident() in self.fact_writing_threads

    def reading_underived(self):
        """The calling thread reads only what the refused rules do not derive within the block."""
        return counting_this_thread(self.underived_reading_threads)

    def underived_reads_here(self):
        """Whether the calling thread is inside ``reading_underived()``."""
        return self.underived_reading_threads.get(threading.get_ident(), 0) > 0

    @contextlib.contextmanager
    def load_in_own_transaction(self):
        """A load runs in a transaction of its own within the block: a loader may find a refusal after
        writing, the load being rolled back."""
        self.load_owns_transaction = True
        try:
            yield
        finally:
            self.load_owns_transaction = False

    @contextlib.contextmanager
    def deferred(self):
        """Settling waits within the block; yields whether an outer block already deferred."""
        already = self.deferring
        self.deferring = True
        try:
            yield already
        finally:
            self.deferring = already

    def bypass(self, on):
        """Requirements are (``on``) or are again checked; returns the setting it replaced."""
        before = self.bypassing
        self.bypassing = on
        return before

    @contextlib.contextmanager
    def requirements_bypassed(self):
        """Requirements are not checked within the block."""
        before = self.bypass(True)
        try:
            yield
        finally:
            self.bypass(before)

    @contextlib.contextmanager
    def solution_written(self):
        """A solve writes its values within the block: no data change for the rules to react to."""
        self.writing_solution = True
        try:
            yield
        finally:
            self.writing_solution = False

    @contextlib.contextmanager
    def rules_only(self):
        """The block adds rules only: the data stays clean."""
        previous = self.rule_only
        self.rule_only = True
        try:
            yield
        finally:
            self.rule_only = previous


def storage_steps(model):
    """``model.state.storing()``, or a block that does nothing for a model without that state (a
    declaration-only stand-in)."""
    state = getattr(model, "__dict__", {}).get("state") if model is not None else None
    return state.storing() if isinstance(state, ModelState) else contextlib.nullcontext()


# -- what the model keeps, by name ----------------------------------------------
#
# The package's modules keep things on the model between calls (caches, memos, the registries of
# helper objects). Each has one named field of ``ModelKept`` below (``model.kept``, or ``kept_of(model)``
# for an object that may be no model yet); no other module names the attribute the model keeps it
# under. A field reads None until its module first keeps something there; ``del`` forgets it.


def _kept_field(attribute, doc):
    def read(kept):
        return kept._own.get(attribute)

    def write(kept, value):
        kept._own[attribute] = value

    def forget(kept):
        own = kept._own
        if attribute in own:
            del own[attribute]

    return property(read, write, forget, doc)


class ModelKept:
    """What the package's modules keep on one model, one named field each (the module that fills a
    field is named in its description; the others read it)."""

    __slots__ = ("_own",)

    def __init__(self, own):
        self._own = own

    def made(self, field, make):
        """The field ``field``, made by ``make()`` and kept when it holds nothing yet."""
        value = getattr(self, field)
        if value is None:
            value = make()
            setattr(self, field, value)
        return value

    def take(self, field):
        """The field ``field`` (None when empty), forgotten."""
        value = getattr(self, field)
        delattr(self, field)
        return value

    # the catalog (catalog_batch.py, compiler/catalog_sync.py, model_fks.py, the connection proxy)
    pending_catalog_batch = _kept_field(
        "_pending_catalog_batch", "The catalog registrations that wait for the next statement (a CatalogBatch).")
    fk_registration_failures = _kept_field(
        "_fk_registration_failures", "The foreign keys the extension refused ({params, error} each), retried "
        "at the next resync.")
    fk_registration_report = _kept_field("_fk_registration_report", "What ``register_fks()`` last found.")
    catalog_mirror = _kept_field(
        "_catalog_mirror", "(rows, registrations, epoch): what the extension's catalog holds while the model "
        "alone registered into it (compiler/catalog_sync.py; the proxy's flush adds to it).")
    bridges_made_keyed = _kept_field(
        "_bridges_made_keyed", "The bridge tables the model made itself with a primary key over their mapped "
        "columns, by lower-cased name, each with its definition as a read of the database first found it (None "
        "until then; bridge_keys.py); their mapping texts say so to the extension.")
    catalog_registered = _kept_field(
        "_catalog_registered", "(plan, epoch, table-set generation, registrations) of the last complete resync.")
    database_key = _kept_field("_sovra_database_key", "The extension's key of the model's database.")
    extra_catalog_syncs = _kept_field(
        "_extra_catalog_syncs", "The callbacks a whole resync runs after the schema (see ``extra_catalog_syncs``).")
    rows_added = _kept_field(
        "_rows_added", "(the data and table-set generations after the evaluation, {lower-case table: (what it "
        "held before, what it holds after, its two columns, the rows added)}): the head tables the last "
        "evaluation only added rows to (compiler/datalog_compiler.py; kept_answers.py grows its frames by them).")
    rule_texts_built = _kept_field(
        "_rule_texts_built", "{rule name: (what its text was built from, the text)} of the rule texts the last "
        "resync's plan built (compiler/datalog_catalog_sync.py).")
    listed_rules = _kept_field(
        "_listed_rules", "The rules as the model lists them while an evaluation runs some of them alone "
        "(compiler/datalog_compiler.py): the list whose places messages give (``listed_rules``).")
    registration_errors = _kept_field(
        "_datalog_registration_errors", "{rule name: (rule, error, the engine's fields of its refusal or None)} "
        "of the rules the extension refused to register at the last resync (compiler/datalog_catalog_sync.py).")
    # queries (query.py, compiler/)
    plan_cache = _kept_field("_plan_cache", "The compiled plans by query key (made with the model).")
    plan_key_memos = _kept_field(
        "_plan_key_memos", "The plan-cache key of each recent query, by the query's id (query.py).")
    plan_keys_built = _kept_field(
        "_plan_keys_built", "The plan-cache keys of recent queries, by what each was built from (query.py).")
    cte_alias_registry = _kept_field(
        "_cte_alias_registry", "The helper concepts the pre-passes made for set operations, by alias.")
    traversal_var_gen = _kept_field(
        "_traversal_var_gen", "The traversal variable names handed out, by path (path.py, compiler/traversal_canon.py).")
    # the rules' incremental views (compiler/datalog_compiler.py, compiler/datalog_fivm_bridge.py)
    views_only_pass = _kept_field(
        "_views_only_pass", "What the last evaluation that only fed the incremental views rested on.")
    bridge_registered = _kept_field(
        "_fivm_bridge_registered", "The names of the incremental views registered for the rules' relations.")
    bridge_fingerprints = _kept_field(
        "_fivm_bridge_fingerprints", "Each registered view's rules, as they were when it was registered.")
    bridge_bodies = _kept_field("_fivm_bridge_bodies", "What each registered view was made from.")
    bridge_copied = _kept_field("_fivm_bridge_copied", "What each view last copied back into its relation.")
    own_table_moves = _kept_field(
        "_fivm_own_table_moves", "The data generations at which the views' own copy-back moved a table.")
    copy_back_left = _kept_field(
        "_fivm_copy_back_left", "The rows a copy-back left for the next one, by table.")
    copy_back_numbers = _kept_field(
        "_fivm_copy_back_numbers", "The transaction numbers the views' last copy-back took, while each is known.")
    weighted_bridges = _kept_field(
        "_fivm_weighted_bridge_meta", "{table: [entry]} of the views that keep a weighted relation over a table.")
    reseeded_rules = _kept_field(
        "_fivm_base_rule_reseed_meta", "{table: [entry]} of the views seeded again when a table's rows change.")
    # data and declarations
    queued_creations = _kept_field(
        "_queued_creations", "What the queued facts create, as define_lookups.py last read it.")
    fact_refusals = _kept_field(
        "_fact_refusals", "The queued define() calls whose facts were refused when the model settled before a "
        "statement, kept with their errors until told (fact_refusals.py).")
    constraint_sql_builders = _kept_field(
        "_constraint_sql_builders", "The builders that write a uniqueness check anew, by its name (std/constraints.py).")
    pending_edge_syncs = _kept_field(
        "_pending_edge_syncs", "The graph edge syncs a load queued for its end (loader_helpers.py).")
    outside_tables = _kept_field(
        "_outside_tables", "The lower-cased names of the tables and frames the model's wrappers stand for "
        "(wrapper.py): what its queries may read beside its own tables.")
    wrapper_ref_views = _kept_field(
        "_wrapper_ref_views", "The views ``ref()`` of a frame made; only these may be replaced by a later ``ref()`` "
        "(wrapper.py).")
    primitive_bridge_names = _kept_field(
        "_primitive_bridge_names", "The relationship of each value bridge table, by table (relationship_storage.py).")
    rules_read = _kept_field(
        "_rules_read_memo", "(key, tables) of the last working-out of the tables the rules read "
        "(derived_reads.py).")
    database_view_texts = _kept_field(
        "_database_view_texts_memo", "(table-set generation, {view: text}) of the last read of the database's "
        "views' texts outside a transaction of the caller's (derived_reads.py).")
    # reasoners
    prediction_relations = _kept_field(
        "_prediction_relations", "The relations predictions were written to (reasoners/predictive/).")
    procedure = _kept_field("_proc_singleton", "The model's procedure context (procedural.py).")
    restricted_made = _kept_field(
        "_restricted_made", "The tables an evaluation narrowed to one query made for its magic sets (lower-case "
        "names, compiler/datalog_compiler.py), which the end of the restriction takes out of the data version's "
        "base.")
    restricted_answers = _kept_field(
        "_restricted_answers", "The answers of queries a narrowed evaluation served, with what each rests on "
        "(restricted_answers.py).")
    graph_edge_concepts = _kept_field(
        "_graph_edge_concepts", "The concepts whose rows are a graph's edges (reasoners/graph/).")


_NOTHING_KEPT = types.MappingProxyType({})


def kept_of(model):
    """``model.kept``; for an object without it (a model still being built, a stand-in, None) a view of
    what that object holds, which is empty for one without attributes of its own."""
    try:
        kept = model.__dict__["kept"]
    except (AttributeError, KeyError):
        own = getattr(model, "__dict__", None)
        return ModelKept(_NOTHING_KEPT if own is None else own)
    return kept if isinstance(kept, ModelKept) else ModelKept(model.__dict__)


# The readers the statement road and a query's rerun ask at every call: the attribute read at once,
# without making a view.


def registration_waits(model):
    """Whether registrations wait on the model's pending batch (``kept.pending_catalog_batch``): the
    next statement that can observe the catalog issues them first (see ``catalog_batch.drain``)."""
    own = getattr(model, "__dict__", None)
    return own is not None and bool(own.get("_pending_catalog_batch"))


def plan_key_memos_of(model):
    """``kept.plan_key_memos`` of ``model`` (None while it has none)."""
    own = getattr(model, "__dict__", None)
    return own.get("_plan_key_memos") if own is not None else None


def bridged_view_names(model):
    """``kept.bridge_registered`` of ``model``: the incremental views registered for the rules'
    relations (None while none is)."""
    own = getattr(model, "__dict__", None)
    return own.get("_fivm_bridge_registered") if own is not None else None


def graph_edge_concepts_of(model):
    """``kept.graph_edge_concepts`` of ``model``: the concepts whose rows are a graph's edges (None while
    no graph reads any)."""
    own = getattr(model, "__dict__", None)
    return own.get("_graph_edge_concepts") if own is not None else None


def database_key_of(model):
    """``kept.database_key`` of ``model`` (None before it is first asked)."""
    own = getattr(model, "__dict__", None)
    return own.get("_sovra_database_key") if own is not None else None


def concepts_by_name(model):
    """The model's declared concepts by name (what ``model.concept_index`` gives); an empty dict while
    it has none."""
    concepts = getattr(model, "_concepts", None)
    return concepts if concepts else {}


def register_concept(model, name, concept):
    """Keep ``concept`` in the model's registry under ``name`` (the catalog is sent again before the next
    compile)."""
    model._concepts[name] = concept


def forget_concept(model, name, concept=None):
    """Take the concept under ``name`` out of the model's registry (only when it is ``concept``, when
    given); whether one was taken."""
    concepts = getattr(model, "_concepts", None)
    if not concepts or name not in concepts or (concept is not None and concepts.get(name) is not concept):
        return False
    del concepts[name]
    return True


def requirements_of(model):
    """The model's registered requirements, (name, condition, violation query) each; () for an object
    without them."""
    return getattr(model, "_requirements", None) or ()


def add_requirement(model, entry):
    """Register the requirement ``entry`` (name, condition, violation query), checked after the others."""
    model._requirements.append(entry)


def drop_requirement(model, entry=None, name=None):
    """Take the requirement ``entry`` (its last registration) out of the model's, or every one called ``name``."""
    held = model._requirements
    if name is not None:
        held[:] = [kept for kept in held if kept[0] != name]
        return
    for index in range(len(held) - 1, -1, -1):
        if held[index] is entry:
            del held[index]
            return


def plan_cache_of(model):
    """The model's plan cache (made with the model); None for an object without one."""
    return getattr(model, "_plan_cache", None)


def extra_catalog_syncs(model):
    """The callbacks a whole resync of the catalog runs after registering the model's schema (each
    registers something the schema does not hold: a reasoner's helper concepts); () when none."""
    return getattr(model, "_extra_catalog_syncs", None) or ()


def add_catalog_sync(model, callback):
    """Have every later whole resync run ``callback`` (see ``extra_catalog_syncs``)."""
    syncs = getattr(model, "_extra_catalog_syncs", None)
    if syncs is None:
        syncs = model._extra_catalog_syncs = []
    syncs.append(callback)


def weighted_bridges(model):
    """{table: [entry]} of the incremental views that keep a weighted relation over a table's rows
    (each entry names the view and its weight column); empty while none does."""
    own = getattr(model, "__dict__", None)
    return (own.get("_fivm_weighted_bridge_meta") if own is not None else None) or {}


def reseeded_rules(model):
    """{table: [entry]} of the incremental views seeded again from a table when its rows change (each
    entry names the view and the rule's filter); empty while none is."""
    own = getattr(model, "__dict__", None)
    return (own.get("_fivm_base_rule_reseed_meta") if own is not None else None) or {}


def rule_registration_errors(model):
    """{rule name: (rule, error, the engine's fields of its refusal or None)} of the rules the extension
    refused to register at the last resync."""
    return kept_of(model).registration_errors or {}


def semiring_assigned(member, value):
    """A property or relationship ``member`` is given the semiring ``value``: its rules combine values
    another way from now on, so they evaluate again at the next statement. The semirings the rules'
    analysis assigns while they evaluate change nothing of the kind."""
    if member.__dict__.get("semiring") is value:
        return
    model = member.__dict__.get("model")
    state = getattr(model, "state", None) if model is not None else None
    if state is None or state.evaluating or not getattr(model, "datalog_rules", None):
        return
    state.rules_changed(True)
