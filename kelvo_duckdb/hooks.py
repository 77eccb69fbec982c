"""Calls from a lower layer up into a subsystem built on top of it.

A module imports only its own layer and those below it (docs/architecture.md).
Where a lower layer must still call up -- a query that settles rules before it
runs, a catalog resync that re-registers rules, a write through ``m.con`` that
marks incremental views stale, a serializer that hands a query to the
optimizer, an expression that starts a path pattern -- it calls one of the hooks
below. The lower layer owns the hook; the subsystem that answers it is wired in
``kelvo_duckdb/_subsystems.py``, by module name, so the subsystem is imported
only when the hook is first called and importing the package stays light.

A hook nobody provides raises ``RuntimeError`` naming the hook.
"""

import importlib

__all__ = ["Hook"]


class Hook:
    """One function a lower layer calls and an upper subsystem provides."""

    __slots__ = ("name", "_module", "_attribute", "_function", "_loaded")

    def __init__(self, name):
        self.name = name
        self._module = None
        self._attribute = None
        self._function = None
        self._loaded = None

    def provide(self, module, attribute):
        """Answer the hook with ``module.attribute``, imported on the first call."""
        self._module, self._attribute, self._function, self._loaded = module, attribute, None, None

    def register(self, function):
        """Answer the hook with ``function`` itself; returns it (usable as a decorator)."""
        self._module, self._attribute, self._function, self._loaded = None, None, function, None
        return function

    def resolve(self):
        """The function that answers the hook (read from its module at every call, as a call by name would)."""
        if self._function is not None:
            return self._function
        if self._module is None:
            raise RuntimeError(
                f"sovra: nothing provides the hook {self.name!r}; import kelvo_duckdb (the package "
                "wires its subsystems when it is imported)."
            )
        loaded = self._loaded
        if loaded is None:
            # Kept once the import returned: the query road calls hooks on every run.
            loaded = self._loaded = importlib.import_module(self._module)
        return getattr(loaded, self._attribute)

    def __call__(self, *args, **kwargs):
        return self.resolve()(*args, **kwargs)

    def __repr__(self):
        provider = f"{self._module}.{self._attribute}" if self._module else self._function
        return f"<hook {self.name} -> {provider}>"


# --- rules and the Datalog compiler (called by the query road, requirements, catalog sync) ---
evaluate_rules = Hook("evaluate_rules")
evaluate_rules_for_query = Hook("evaluate_rules_for_query")
evaluate_rules_incremental = Hook("evaluate_rules_incremental")
end_restricted_evaluation = Hook("end_restricted_evaluation")
new_rule = Hook("new_rule")
relation_storage_key = Hook("relation_storage_key")
properties_read = Hook("properties_read")
sync_rules = Hook("sync_rules")
planned_rule_texts = Hook("planned_rule_texts")

# --- the query road (called by definitions, aggregate checks, requirements on concepts, range bounds) ---
query_class = Hook("query_class")
union_query_class = Hook("union_query_class")
union_of_queries = Hook("union_of_queries")
compile_query = Hook("compile_query")
clone_expression = Hook("clone_expression")
refuse_unconnected = Hook("refuse_unconnected")

# --- the compile passes and the rule and requirement registries (called by the query objects) ---
clone_query = Hook("clone_query")
prepare_query = Hook("prepare_query")
prepare_query_noting = Hook("prepare_query_noting")
stable_cte_alias = Hook("stable_cte_alias")
asserted_key_compile_count = Hook("asserted_key_compile_count")
in_user_terms = Hook("in_user_terms")
refuse_unfit_rule = Hook("refuse_unfit_rule")
refuse_rule_beside_creations = Hook("refuse_rule_beside_creations")
check_stamp = Hook("check_stamp")

# --- the catalog sync, the plan cache and the compile passes (called by the model, the connection
# proxy, the query objects and the compile driver; kept behind hooks so that `import kelvo_duckdb`
# and the compile driver load no compile pass until one runs) ---
sync_catalog = Hook("sync_catalog")
invalidate_sync_epoch = Hook("invalidate_sync_epoch")
catalog_lock = Hook("catalog_lock")
connection_lock = Hook("connection_lock")
register_cte_concept = Hook("register_cte_concept")
new_plan_cache = Hook("new_plan_cache")
run_claiming = Hook("run_claiming")
note_own_flush = Hook("note_own_flush")
catalog_starts_empty = Hook("catalog_starts_empty")
plan_cache_key = Hook("plan_cache_key")
key_tree = Hook("key_tree")
key_source = Hook("key_source")
identity_snapshot = Hook("identity_snapshot")
snapshot_unchanged = Hook("snapshot_unchanged")
sovra_join_enabled = Hook("sovra_join_enabled")

# --- the writes of a define without filters (called by Query.define; they bring pandas) ---
define_property_call = Hook("define_property_call")
define_entity = Hook("define_entity")
define_relationship_call = Hook("define_relationship_call")

# --- the property and relationship loaders (called by the fact loader's passes; they bring pandas) ---
load_property_definition = Hook("load_property_definition")
load_property_reference_call = Hook("load_property_reference_call")
load_relationship_fact = Hook("load_relationship_fact")
link_of_fact = Hook("link_of_fact")
link_shape = Hook("link_shape")
write_link_run = Hook("write_link_run")
write_link_runs_in_any_order = Hook("write_link_runs_in_any_order")
in_any_order = Hook("in_any_order")
fits_columns = Hook("fits_columns")

# --- incremental views (called by the connection proxy's write interception) ---
mark_views_for_rebuild = Hook("mark_views_for_rebuild")
seeded_views_of = Hook("seeded_views_of")
forget_copied_table = Hook("forget_copied_table")

# --- the query serializer (called by the node serializer for an embedded query) ---
serialize_query = Hook("serialize_query")

# --- the optimizer (called by the query serializer) ---
optimize_query = Hook("optimize_query")

# --- the recommendation engine (called by Query.recommend_views) ---
recommend = Hook("recommend")

# --- paths and regular path queries (called by expressions, concepts and the model) ---
rpq_label = Hook("rpq_label")
rpq_star = Hook("rpq_star")
rpq_plus = Hook("rpq_plus")
rpq_opt = Hook("rpq_opt")
rpq_query = Hook("rpq_query")
repeat_pattern = Hook("repeat_pattern")
path_pattern = Hook("path_pattern")
path_node_concept = Hook("path_node_concept")
rpq_paths = Hook("rpq_paths")

# --- procedures (called by Model.procedure) ---
procedure = Hook("procedure")

# --- the package's public namespace (pivot resolves aggregate names in it) ---
public_name = Hook("public_name")
