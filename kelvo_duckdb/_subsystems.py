"""Wires the hooks of the lower layers (``kelvo_duckdb.hooks``) to the subsystems that answer them.

Each hook names its provider by module, so the provider is imported when the
hook is first called: importing the package loads neither the rule compiler
nor the incremental-view engine (see docs/architecture.md).
"""

import kelvo_duckdb.hooks as hooks

_RULES = "kelvo_duckdb.compiler.datalog_compiler"
_PATHS = "kelvo_duckdb.path"
_RPQ = "kelvo_duckdb.rpq"

# The query road, called from the definitions and the language below it.
hooks.query_class.provide("kelvo_duckdb.query", "Query")
hooks.union_query_class.provide("kelvo_duckdb.union_query", "UnionQuery")
hooks.union_of_queries.provide("kelvo_duckdb.semantic_helpers", "union")
hooks.compile_query.provide("kelvo_duckdb.compiler.main", "compile_query")
hooks.clone_expression.provide("kelvo_duckdb.compiler.ast_clone", "clone_expression")
hooks.refuse_unconnected.provide("kelvo_duckdb.model_requirements", "refuse_unconnected")

# The compile passes and the registries, called by the query objects below them.
hooks.clone_query.provide("kelvo_duckdb.compiler.ast_clone", "clone_query")
hooks.prepare_query.provide("kelvo_duckdb.compiler.query_prepasses", "prepare_for_serialization")
hooks.prepare_query_noting.provide("kelvo_duckdb.compiler.query_prepasses", "prepare_for_serialization_noting")
hooks.stable_cte_alias.provide("kelvo_duckdb.compiler.query_prepasses", "_stable_cte_alias")
hooks.asserted_key_compile_count.provide("kelvo_duckdb.compiler.main", "_asserted_key_compile_count")
hooks.in_user_terms.provide("kelvo_duckdb.compiler.main", "_in_user_terms")
hooks.refuse_unfit_rule.provide("kelvo_duckdb.rule_refusals", "refuse_unfit_rule")
hooks.refuse_rule_beside_creations.provide("kelvo_duckdb.creation_derived_fields", "refuse_rule_beside_creations")
hooks.check_stamp.provide("kelvo_duckdb.model_requirements", "_check_stamp")
hooks.serialize_query.provide("kelvo_duckdb.compiler.ast_serializer_query", "serialize_query")

# The catalog sync, the plan cache and the compile passes, called by the model, the connection
# proxy, the query objects and the compile driver.
_CATALOG = "kelvo_duckdb.compiler.catalog_sync"
_CANON = "kelvo_duckdb.compiler.alias_canon"
hooks.sync_catalog.provide(_CATALOG, "sync_catalog_to_cpp")
hooks.invalidate_sync_epoch.provide(_CATALOG, "invalidate_sync_epoch")
hooks.catalog_lock.provide(_CATALOG, "_catalog_lock")
hooks.connection_lock.provide(_CATALOG, "_connection_lock")
hooks.register_cte_concept.provide(_CATALOG, "register_cte_concept")
hooks.new_plan_cache.provide("kelvo_duckdb.compiler.plan_cache", "new_plan_cache")
hooks.run_claiming.provide("kelvo_duckdb.data_version", "run_claiming")
hooks.note_own_flush.provide(_CATALOG, "note_own_flush")
hooks.catalog_starts_empty.provide(_CATALOG, "catalog_starts_empty")
hooks.plan_cache_key.provide(_CANON, "canonical_plan_cache_key")
hooks.key_tree.provide(_CANON, "key_tree")
hooks.key_source.provide(_CANON, "key_source")
hooks.identity_snapshot.provide(_CANON, "identity_snapshot")
hooks.snapshot_unchanged.provide(_CANON, "snapshot_unchanged")
hooks.sovra_join_enabled.provide("kelvo_duckdb.compiler.sovra_join_optimizer", "is_sovra_join_enabled")

# The writes of a define without filters, which bring pandas.
hooks.define_property_call.provide("kelvo_duckdb.query_define_property", "apply_property_or_primitive_relationship")
hooks.define_entity.provide("kelvo_duckdb.query_define_entity", "apply_entity_creation")
hooks.define_relationship_call.provide("kelvo_duckdb.query_define_relationship", "apply_relationship_call")
hooks.load_property_definition.provide("kelvo_duckdb.loader_property", "_load_property_definition")
hooks.load_property_reference_call.provide("kelvo_duckdb.loader_property", "_load_property_reference_call")
hooks.load_relationship_fact.provide("kelvo_duckdb.loader_relation", "_load_relationship_fact")
hooks.link_of_fact.provide("kelvo_duckdb.loader_relation", "link_of_fact")
hooks.link_shape.provide("kelvo_duckdb.loader_link_runs", "link_shape")
hooks.write_link_run.provide("kelvo_duckdb.loader_link_runs", "write_link_run")
hooks.write_link_runs_in_any_order.provide("kelvo_duckdb.loader_link_runs", "write_link_runs_in_any_order")
hooks.in_any_order.provide("kelvo_duckdb.loader_link_runs", "in_any_order")
hooks.fits_columns.provide("kelvo_duckdb.loader_link_runs", "fits_columns")

# Rules and the Datalog compiler.
hooks.evaluate_rules.provide(_RULES, "evaluate_datalog_rules")
hooks.evaluate_rules_for_query.provide(_RULES, "evaluate_datalog_rules_for_query")
hooks.evaluate_rules_incremental.provide(_RULES, "evaluate_datalog_rules_incremental")
hooks.end_restricted_evaluation.provide(_RULES, "end_restricted_evaluation")
hooks.new_rule.provide("kelvo_duckdb.compiler.datalog_rule", "DatalogRule")
hooks.relation_storage_key.provide(_RULES, "_physical_relation_key")
hooks.properties_read.provide("kelvo_duckdb.compiler.datalog_rule", "properties_read")
hooks.sync_rules.provide("kelvo_duckdb.compiler.datalog_catalog_sync", "sync_datalog_rules")
hooks.planned_rule_texts.provide("kelvo_duckdb.compiler.datalog_catalog_sync", "planned_rule_texts")

# Incremental views fed by writes through the connection proxy.
hooks.mark_views_for_rebuild.provide("kelvo_duckdb.compiler.datalog_fivm_bridge", "mark_fivm_views_for_rebuild")
hooks.seeded_views_of.provide("kelvo_duckdb.compiler.datalog_fivm_bridge", "seeded_views_of")
hooks.forget_copied_table.provide("kelvo_duckdb.compiler.datalog_fivm_bridge", "forget_copied_table")

# The optimizer and the recommendation engine.
hooks.optimize_query.provide("kelvo_duckdb.optimizer", "optimize_query")
hooks.recommend.provide("kelvo_duckdb.recommendation_engine", "recommend")

# Paths and regular path queries.
hooks.rpq_label.provide(_RPQ, "Label")
hooks.rpq_star.provide(_RPQ, "star")
hooks.rpq_plus.provide(_RPQ, "plus")
hooks.rpq_opt.provide(_RPQ, "opt")
hooks.rpq_query.provide(_RPQ, "start_query")
hooks.repeat_pattern.provide(_PATHS, "RepeatPattern")
hooks.path_pattern.provide(_PATHS, "PathPattern")
hooks.path_node_concept.provide(_PATHS, "node_concept_reference")
hooks.rpq_paths.provide(_PATHS, "RpqPathResult")

# Procedures.
hooks.procedure.provide("kelvo_duckdb.procedural", "ProcedureContext")
