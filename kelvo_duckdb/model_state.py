"""What a model is in the middle of: its schema against the extension's catalog, its rules, its scopes.

One ``ModelState`` per model (``model.state``). The model and the modules that
change it write through the named methods; everyone else reads the fields and
predicates. Nothing here runs a statement.

- schema: ``schema_dirty`` (a concept, view, constraint or rule changed since the
  catalog was last sent to the extension) and ``synced_epoch`` (the catalog epoch
  it was sent at); ``in_step(epoch)`` is the pair's verdict.
- rules: ``pending_rules`` (bodiless facts queued by ``define()``), ``rules_dirty``
  (the rules must be evaluated again), ``data_dirty`` (rows changed since they last
  were), ``evaluated_rules`` (the rules that evaluation read), ``restricted`` (the
  last evaluation served one query only), ``evaluating``.
- requirements: ``requirements_passed`` (the checks' stamp at which identity uniqueness
  and every requirement last passed; None when they are to be checked again).
- counters: ``numbers`` (counter name -> the last number drawn), which number the names the
  model makes up (``next_number``, ``last_number``, ``number_drawn``).
- scopes: ``deferring`` (settling waits for the outermost block), ``bypassing``
  (requirements are not checked), ``writing_solution`` (a solve writes its values),
  ``rule_only`` (the change adds rules only, the data stays clean), ``storing()`` (a
  declaration's storage steps run on this thread).
"""

from __future__ import annotations

import contextlib
import threading

__all__ = ["ModelState", "storage_steps", "counting_this_thread", "concepts_by_name", "plan_cache_of",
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
                 "restricted", "evaluating", "deferring", "bypassing", "writing_solution", "rule_only",
                 "storing_threads", "requirements_passed", "numbers")

    def __init__(self):
        self.schema_dirty = True
        self.synced_epoch = None
        self.pending_rules = []
        self.rules_dirty = False
        self.data_dirty = True
        self.evaluated_rules = None
        self.restricted = False
        self.evaluating = False
        self.deferring = False
        self.bypassing = False
        self.writing_solution = False
        self.rule_only = False
        self.storing_threads = {}
        self.requirements_passed = None
        self.numbers = {}

    def __repr__(self):
        shown = ", ".join(name + "=" + repr(getattr(self, name)) for name in self.__slots__
                          if name not in ("pending_rules", "storing_threads", "numbers"))
        return "ModelState(" + shown + ", pending_rules=" + str(len(self.pending_rules)) + ")"

    # -- the schema against the extension's catalog ------------------------

    def in_step(self, epoch):
        """Whether the extension's catalog holds the model's schema as it stands, sent at catalog ``epoch``."""
        return self.schema_dirty is False and self.synced_epoch == epoch

    def schema_changed(self):
        """A declaration changed: the catalog is sent again before the next compile."""
        self.schema_dirty = True

    def catalog_sent(self, epoch):
        """The whole schema was sent to the extension at catalog ``epoch``."""
        self.synced_epoch = epoch
        self.schema_dirty = False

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

    def forget_evaluated(self, rule):
        """``rule`` was dropped: it is no longer among the evaluated ones."""
        if self.evaluated_rules is not None:
            self.evaluated_rules = [held for held in self.evaluated_rules if held is not rule]

    def restrict(self):
        """The evaluation that just ran served one query only: the next one evaluates everything."""
        self.restricted = True

    def end_restriction(self):
        """Whether the last evaluation was restricted (the mark is cleared)."""
        was = self.restricted
        self.restricted = False
        return was

    def evaluation_starts(self):
        """The rules start evaluating: their own writes are not data changes until ``evaluation_ends``."""
        self.evaluating = True

    def evaluation_ends(self):
        self.evaluating = False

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
        them leaves the data version to be read whole (see ``ConnectionProxy._road_opens``)."""
        with counting_this_thread(self.storing_threads):
            yield

    def storing_here(self):
        """Whether the calling thread is inside ``storing()``."""
        return bool(self.storing_threads) and threading.get_ident() in self.storing_threads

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


# -- what the model keeps, as the package's other modules read it -------------
#
# The model (or the module that fills it) keeps these on the model object; every other module reads
# them here, by name, and never by the attribute's own name. Each is safe on an object that is no
# model yet (a model still being built, a declaration-only stand-in, None): it answers "none".


def concepts_by_name(model):
    """The model's declared concepts by name (what ``model.concept_index`` gives); an empty dict while
    it has none."""
    concepts = getattr(model, "_concepts", None)
    return concepts if concepts else {}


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
    return getattr(model, "_fivm_weighted_bridge_meta", None) or {}


def reseeded_rules(model):
    """{table: [entry]} of the incremental views seeded again from a table when its rows change (each
    entry names the view and the rule's filter); empty while none is."""
    return getattr(model, "_fivm_base_rule_reseed_meta", None) or {}


def rule_registration_errors(model):
    """{rule name: (rule, error)} of the rules the extension refused to register at the last resync."""
    return getattr(model, "_datalog_registration_errors", None) or {}
