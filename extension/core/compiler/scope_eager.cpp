// eager_aggregation's decision on one query (eager_aggregation.cpp tells the pass), taken from its tree, the bound
// plan and its key joins before any source is registered: the variables as their registration will take them
// (PlannedVariables), the parts of the query and what each reads (plan::WrittenPart), then
// plan::DecideEagerAggregation over them, into SourcesDecision::eager.
#include "scope_groups.hpp"

#include "catalog.hpp"
#include "plan_passes.hpp"
#include "rollup_levels.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

bool RendersItsTable(const GroupScope &groups, const PlannedVar &var);

PlannedVars PlannedVariables(const GroupScope &groups, const plan::Scope &scope) {
	// Each variable with the rows and the removal its registration is given (RegisterVariable, SetupConceptVar):
	// the outermost query's from its key joins, a member's of a set operation from its binding.
	const CatalogSnapshot &catalog = groups.scope.catalog;
	PlannedVars out;
	for (auto &alias : scope.variables) {
		const plan::Variable *bound = groups.scope.plan.Find(scope.id, alias);
		if (out.vars.count(alias) || groups.scope.Deferred(alias) || !bound || !bound->node) {
			continue;  // a variable of a local scope is registered by the compiler of that scope
		}
		PlannedVar var;
		var.alias = alias;
		const plan::VariableRows *given = groups.scope.key_joins ? groups.scope.key_joins->RowsOf(alias) : nullptr;
		var.rows = given ? *given : plan::RowsOfVariable(*bound, scope, catalog, groups.scope.options);
		var.removal = groups.scope.key_joins ? groups.scope.key_joins->RemovalOf(alias) : nullptr;
		var.kind = KindOf(bound->source);
		var.TakeConcept(var.kind == VarKind::CONCEPT ? catalog.FindConcept(bound->concept_name) : nullptr, *bound);
		var.optional = bound->optional;
		var.for_arms = bound->for_arms;
		for (auto &child : bound->node->children) {
			if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS)) {
				var.path = child.get();
			}
		}
		if (var.info) {
			var.key = bound->key;
			var.plain = bound->source == plan::SourceKind::CONCEPT && !bound->optional && bound->tables.size() == 1 &&
			            !bound->key.empty() && !var.removal && RendersItsTable(groups, var);
		}
		out.vars.emplace(alias, std::move(var));
	}
	return out;
}

std::optional<plan::ColumnRead> WrittenColumn(const GroupScope &groups, const AstNode &node, const PlannedVars &vars) {
	if (!node.children.empty() || !(node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::COLUMN)) ||
	    plan::OwnedByBridge(node)) {
		return std::nullopt;
	}
	const PlannedVar *var = vars.Find(node.Is(NodeCode::VARIABLE) ? node.name : node.value);
	if (!var || !var->info || var->removal || var->computed_key || var->key.empty()) {
		return std::nullopt;
	}
	if (node.Is(NodeCode::VARIABLE) || node.name == var->key) {
		return plan::ColumnRead {var->alias, var->key};
	}
	const std::string &concept_name = var->info->name;
	if (const PropertyInfo *property = groups.scope.catalog.FindProperty(concept_name, node.name)) {
		return plan::ColumnRead {var->alias, property->column};
	}
	const RelationshipInfo *rel = groups.scope.catalog.FindRelationship(concept_name, node.name);
	if (rel && rel->mapping.kind == MappingKind::FK) {
		return plan::ColumnRead {var->alias, rel->mapping.column};
	}
	return std::nullopt;
}

plan::WrittenPart PartOf(const GroupScope &groups, const PartRecord &record, const std::set<const AstNode *> &aggregates,
                         const PlannedVars &vars, const plan::Scope &scope) {
	plan::WrittenPart part;
	// What the tree mentions outside the aggregates over the rows (a join, its two ends).
	std::set<std::string> mentioned = record.aliases;
	if (record.node) {
		plan::CollectAliasesOutside(*record.node, aggregates, mentioned);
	}
	for (auto &alias : mentioned) {
		if (vars.Find(alias)) {
			part.reads.insert(alias);
		} else if (scope.correlation.count(alias)) {
			part.correlated = true;
		}
	}
	// What it is, told by the columns the tree names.
	const AstNode *node = record.node;
	part.column = node ? WrittenColumn(groups, *node, vars) : std::nullopt;
	part.equality = record.equality;
	if (!part.equality && node && node->Is(NodeCode::BINARY) && (node->name == "==" || node->name == "=") &&
	    node->ChildCount() == 2) {
		auto left = WrittenColumn(groups, node->Child(0), vars), right = WrittenColumn(groups, node->Child(1), vars);
		if (left && right) {
			part.equality = std::make_pair(*left, *right);
		}
	}
	return part;
}

std::set<std::string> AggregateReads(const AstNode &aggregate) {
	std::set<std::string> reads;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			plan::CollectAliases(*child, reads);
		}
	}
	return reads;
}

std::optional<PartRecord> JoinRecord(const PlannedVar &child, const std::string &column, const PlannedVar &parent) {
	std::optional<std::pair<plan::ColumnRead, plan::ColumnRead>> equality;
	if (child.info && parent.info && !parent.computed_key && !parent.key.empty()) {
		equality = std::make_pair(plan::ColumnRead {child.alias, column}, plan::ColumnRead {parent.alias, parent.key});
	}
	return PartRecord {nullptr, {child.alias, parent.alias}, equality};
}

const plan::Scope *BoundScope(const GroupScope &groups) {
	for (auto &scope : groups.scope.plan.scopes) {
		if (scope.node == groups.root && scope.kind == plan::ScopeKind::QUERY) {
			return &scope;
		}
	}
	return nullptr;
}

bool RendersItsTable(const GroupScope &groups, const PlannedVar &var) {
	// Its source is its concept's one table, by name (no subtype, view, rule or walk stands in for it), and no
	// other table of its identity holds a column the query may read of it: every column its concept stores.
	const plan::VariableRows &rows = var.rows;
	if (!rows.concept_rows || rows.synthetic || rows.view || !rows.branches.empty() || rows.table.empty()) {
		return false;
	}
	const std::string &concept_name = var.info->name;
	std::set<std::string> columns;
	for (auto *property : groups.scope.catalog.PropertiesOf(concept_name)) {
		columns.insert(property->column);
	}
	for (auto *rel : groups.scope.catalog.RelationshipsOf(concept_name)) {
		if (rel->mapping.kind == MappingKind::FK) {
			columns.insert(rel->mapping.column);
		}
	}
	ConceptRows concept_rows {concept_name, var.info, var.key, rows.branches, var.identity};
	if (!groups.reads_identity_values) {
		FailText("internal error: eager_aggregation asked whether " + concept_name + "'s rows take values from other "
		         "tables of its identity, and nothing answers it");
	}
	return !groups.reads_identity_values(concept_rows, columns);
}

// What PlanEagerAggregation gathers of one query before its sources are registered.
struct EagerPlanning {
	plan::EagerQuery query;
	const plan::Scope *scope = nullptr;                   // the binder's scope of the query
	PlannedVars vars;                                     // its variables as they will be registered
	std::vector<const AstNode *> group_keys;              // the query's own grouping keys (SourcesDecision::group_keys)
	std::set<const AstNode *> aggregates;                 // over the rows
	std::vector<const AstNode *> aggregate_order;         // the same, as the query writes them
	std::vector<plan::MemberRead> member_reads;           // what its parts would join
	std::vector<std::optional<PartRecord>> where;         // its WHERE conditions (none: one the pass cannot read)
	std::vector<const AstNode *> where_nodes;             // per WHERE part, its filter (null: a join)
	std::vector<const AstNode *> having_nodes;
	std::vector<const AstNode *> plain_items;
	std::vector<const AstNode *> dependent_items;  // the items one value per group the GROUP BY takes, as decided
	bool any_aggregate = false;
	// The joins the equalities among the filters state, as the writing takes them later.
	std::map<const AstNode *, plan::EqualityJoin> equality_joins;
};

bool TakeEagerShape(const GroupScope &groups, plan::ScopeDecision &decided, const std::vector<const AstNode *> &conjuncts,
                    EagerPlanning &planning) {
	// Refused by its shape alone, its parts not read: no aggregate, one variable (the rows and the entity are
	// two), a sub-query, a total over the query's rows or over rows of its own, a graph call or a value
	// variable among the filters (their columns are FROM items of their own), a variable that is not the
	// rows of one concept table as bound.
	const AstNode &root = *groups.root;
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	bool graph_calls = false;
	for (auto *conjunct : conjuncts) {
		graph_calls = graph_calls || IsGraphCall(*conjunct);
	}
	planning.scope = BoundScope(groups);
	// The aggregates over the query's rows, as the plan binds them in its scope.
	bool aggregates = planning.scope && !plan::QueryAggregates(groups.scope.plan, root).empty();
	// The variables the filters or the projections name besides the sources are no variables of the bound scope
	// it decides on.
	if (!aggregates || !planning.scope || planning.scope->variables.size() < 2 || !groups.statement_rows ||
	    decided.scalar_isolation.totals_own_rows || graph_calls || !plan::PrimitiveVariablesOf(conjuncts).empty() ||
	    !decided.named_variables.empty() || !decided.projected_variables.empty()) {
		return false;
	}
	planning.vars = PlannedVariables(groups, *planning.scope);
	PlannedVars &vars = planning.vars;
	planning.group_keys = decided.group_keys.keys;
	// Its variables as bound, in the order of the sources: each one concept table's rows, required, keyed by
	// one column; the plan's key-join removals kept its join, and FROM reads its table by name.
	std::set<std::string> seen;
	for (auto &alias : planning.scope->variables) {
		if (!seen.insert(alias).second) {
			continue;
		}
		const PlannedVar *var = vars.Find(alias);
		if (!var || !var->plain) {
			return false;
		}
		planning.query.sources.push_back({alias, var->key, true});
	}
	// Whether a key is the identity text of its key fields, asked of the data only now that every variable is
	// plain, in the order the sources are registered, which takes the answer as given (SetupConceptVar).
	for (auto &alias : planning.scope->variables) {
		PlannedVar &var = planning.vars.vars.at(alias);
		auto asked = decided.computed_keys.find(alias);
		if (asked == decided.computed_keys.end()) {
			bool computed = groups.scope.options.lacks_identity_column && var.identity.size() >= 2 &&
			                var.key == "id" && groups.scope.options.lacks_identity_column(var.info->table);
			asked = decided.computed_keys.emplace(alias, computed).first;
		}
		var.computed_key = asked->second;
	}
	// The groups are the entity's: a grouping key, or a projection standing for one, reads a variable's key.
	auto reads_a_key = [&](const AstNode &node) {
		std::optional<plan::ColumnRead> column = WrittenColumn(groups, node, vars);
		return column && vars.Find(column->alias)->key == column->column;
	};
	bool keyed = false;
	for (auto *key : planning.group_keys) {
		keyed = keyed || reads_a_key(*key);
	}
	for (size_t i = 0; projections && !keyed && i < projections->children.size(); i++) {
		keyed = reads_a_key(projections->Child(i));
	}
	// A total over rows of its own (decided before: DecideAggregates) is one row whatever the groups are.
	return keyed && decided.private_totals.empty();
}

bool TakeEagerAggregates(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node, bool projection,
                         EagerPlanning &planning) {
	// Whether the part writes an aggregate; its aggregates over the rows into the plan.
	return WritesAggregate(groups, decided, node, projection, [&planning](const AstNode &aggregate) {
		if (planning.aggregates.insert(&aggregate).second) {
			planning.aggregate_order.push_back(&aggregate);
		}
	});
}

void PlanEagerJoin(const PlannedVar &source, const RelationshipInfo &rel, const PlannedVar &target,
                   EagerPlanning &planning) {
	// The condition AddRelationshipJoin writes between two of the query's variables.
	const MappingText &m = rel.mapping;
	if (m.kind != MappingKind::FK && m.kind != MappingKind::FKT) {
		planning.query.other_items = true;  // a bridge's rows
		return;
	}
	const PlannedVar &child = m.kind == MappingKind::FK ? source : target;
	const PlannedVar &parent = m.kind == MappingKind::FK ? target : source;
	const plan::KeyJoinRemoval *removal = parent.removal;
	bool removed = removal && removal->kind == StandIn::CHILD_COLUMN && removal->child == child.alias &&
	               removal->column == m.column;
	planning.where.push_back(removed ? std::nullopt : JoinRecord(child, m.column, parent));
	planning.where_nodes.push_back(nullptr);
}

void PlanEagerPaths(const GroupScope &groups, EagerPlanning &planning) {
	// The joins the sources state ([0,c,C,[1,member,o]]) as bound: a key column's join is one condition of
	// WHERE, a bridge's is rows of its own.
	for (auto &join : groups.scope.plan.joins) {
		if (join.scope != planning.scope->id || join.origin != plan::JoinOrigin::PATH) {
			continue;
		}
		const PlannedVar *child = planning.vars.Find(join.child), *parent = planning.vars.Find(join.parent);
		if (join.keys == plan::JoinKeys::BRIDGE) {
			planning.query.other_items = true;
		} else {
			planning.where.push_back(child && parent ? JoinRecord(*child, join.child_column, *parent) : std::nullopt);
			planning.where_nodes.push_back(nullptr);
		}
	}
}

void PlanEagerFilters(const GroupScope &groups, const plan::ScopeDecision &decided,
                      const std::vector<const AstNode *> &conjuncts, const std::set<const AstNode *> &always_holding,
                      EagerPlanning &planning) {
	// The top-level filters CompileFilters writes, each where it writes it: a join into WHERE, a condition on
	// the aggregates into HAVING, a ranking into QUALIFY, any other condition into WHERE.
	const CatalogSnapshot &catalog = groups.scope.catalog;
	const PlannedVars &vars = planning.vars;
	// What each part joins to the query's rows: the reads of multi-valued members the plan records in it.
	plan::ReadOwner owners = plan::VariablesOfQuery(groups.scope.plan, *groups.root);
	auto read_members = [&](const AstNode &part) {
		std::vector<plan::MemberRead> reads = plan::JoiningMemberReads(groups.scope.plan, part, owners);
		planning.member_reads.insert(planning.member_reads.end(), reads.begin(), reads.end());
	};
	for (auto *conjunct : conjuncts) {
		if (decided.consumed.count(conjunct) || always_holding.count(conjunct) || decided.held_filters.count(conjunct)) {
			continue;
		}
		auto joined = planning.equality_joins.find(conjunct);
		if (joined != planning.equality_joins.end() || conjunct->Is(NodeCode::RELATIONSHIP_CALL)) {
			const AstNode *target_node = nullptr;
			for (auto &child : conjunct->children) {
				if (!target_node && child->Is(NodeCode::CONSTANT) && child->name.empty()) {
					target_node = child.get();  // the call's target [5,,<alias>]
				}
			}
			bool equality = joined != planning.equality_joins.end();
			const PlannedVar *source = vars.Find(equality ? joined->second.source : conjunct->value);
			const PlannedVar *target =
			    equality ? vars.Find(joined->second.target) : target_node ? vars.Find(target_node->value) : nullptr;
			const RelationshipInfo *rel =
			    source && source->info ? catalog.FindRelationship(source->info->name, equality ? joined->second.column->name
			                                                                                 : conjunct->name)
			                           : nullptr;
			if (!source || !target || !rel || source->optional || target->optional) {
				planning.query.unknown_parts = true;
			} else {
				PlanEagerJoin(*source, *rel, *target, planning);
			}
			continue;
		}
		read_members(*conjunct);
		if (HoldsWindowCall(*conjunct)) {
			planning.query.ranked = true;
		} else if (TakeEagerAggregates(groups, decided, *conjunct, false, planning)) {
			planning.having_nodes.push_back(conjunct);
		} else {
			planning.where.push_back(PartRecord {conjunct, {}, std::nullopt});
			planning.where_nodes.push_back(conjunct);
		}
	}
}

void PlanEagerItems(const GroupScope &groups, const plan::ScopeDecision &decided, EagerPlanning &planning) {
	// The grouping keys, the projections and the sort keys: the plain projections group the query when it
	// has no grouping keys of its own; those reading only variables grouped by themselves join its keys.
	const AstNode *projections = groups.root->FindChild(NodeCode::PROJECTIONS), *options = groups.root->FindChild(NodeCode::OPTIONS);
	// What each part joins to the query's rows: the reads of multi-valued members the plan records in it.
	plan::ReadOwner owners = plan::VariablesOfQuery(groups.scope.plan, *groups.root);
	auto read_members = [&](const AstNode &part) {
		std::vector<plan::MemberRead> reads = plan::JoiningMemberReads(groups.scope.plan, part, owners);
		planning.member_reads.insert(planning.member_reads.end(), reads.begin(), reads.end());
	};
	for (auto *key : planning.group_keys) {
		read_members(*key);
	}
	const std::set<const AstNode *> &independent = decided.independent.items;
	for (size_t i = 0; projections && i < projections->children.size(); i++) {
		const AstNode *item = projections->children[i].get();
		read_members(*item);
		bool aggregate = TakeEagerAggregates(groups, decided, *item, true, planning);
		planning.any_aggregate = planning.any_aggregate || aggregate;
		if (aggregate || HoldsWindowCall(*item) || independent.count(item) || item->Is(NodeCode::CONSTANT) ||
		    (item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 && item->Child(0).Is(NodeCode::CONSTANT))) {
			continue;
		}
		planning.plain_items.push_back(item);
	}
	// Those one value per group that the GROUP BY takes beside the keys, as decided (SourcesDecision::group_keys).
	for (auto *item : decided.group_keys.items) {
		if (decided.group_keys.joining.count(item)) {
			planning.dependent_items.push_back(item);
		}
	}
	if (options) {
		read_members(*options);
		TakeEagerAggregates(groups, decided, *options, true, planning);
	}
	planning.any_aggregate = planning.any_aggregate || !planning.having_nodes.empty();
}

} // namespace

void PlanEagerAggregation(const GroupScope &groups, const AstNode *filters, plan::ScopeDecision &decided) {
	decided.eager.reset();
	const AstNode *projections = groups.root->FindChild(NodeCode::PROJECTIONS), *options = groups.root->FindChild(NodeCode::OPTIONS);
	if (groups.root && plan::GroupingOfQuery(groups.scope.plan, *groups.root) == plan::GroupingKind::ROLLUP) {
		return;
	}
	if (plan::DistinctProjection(*groups.root)) {
		return;  // distinct rows: the pass does not decide
	}
	// The top-level filters as CompileFilters takes them, and what it decides on them first. One that
	// registering the value variables takes (decided.consumed: it binds a value variable or calls a graph
	// algorithm) keeps the query out of the shape.
	std::vector<const AstNode *> conjuncts;
	for (size_t i = 0; filters && i < filters->children.size(); i++) {
		CollectConjuncts(filters->Child(i), conjuncts);
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, groups.scope.options);
	EagerPlanning planning;
	if (!TakeEagerShape(groups, decided, conjuncts, planning)) {
		return;
	}
	const PlannedVars &vars = planning.vars;
	const plan::Scope &scope = *planning.scope;
	plan::MemberOwnerOf owners = groups.member_owners(&vars);
	planning.equality_joins = plan::DecideEqualityJoins(conjuncts, groups.scope.catalog, groups.scope.options, owners);
	plan::EagerQuery &query = planning.query;
	PlanEagerPaths(groups, planning);
	PlanEagerFilters(groups, decided, conjuncts, always_holding, planning);
	PlanEagerItems(groups, decided, planning);
	query.other_items = query.other_items || !planning.member_reads.empty();
	// What each part reads, once the aggregates over the rows are known.
	const std::set<const AstNode *> &aggregates = planning.aggregates;
	for (auto *aggregate : planning.aggregate_order) {
		query.aggregates.push_back(AggregateReads(*aggregate));
	}
	for (size_t i = 0; i < planning.where.size(); i++) {
		query.where.push_back(planning.where[i] ? PartOf(groups, *planning.where[i], aggregates, vars, scope) : plan::WrittenPart {});
		if (!planning.where[i]) {
			query.unknown_where.insert(i);
		}
	}
	for (auto *cond : planning.having_nodes) {
		query.having.push_back(PartOf(groups, PartRecord {cond, {}, std::nullopt}, aggregates, vars, scope));
	}
	// The grouping keys the statement takes: the query's own, and its dependent projections; or, without
	// keys of its own, its plain projections.
	std::vector<const AstNode *> group_by = planning.group_keys;
	if (group_by.empty() && planning.any_aggregate) {
		group_by = planning.plain_items;
	} else {
		group_by.insert(group_by.end(), planning.dependent_items.begin(), planning.dependent_items.end());
	}
	for (auto *key : group_by) {
		query.group_by.push_back(PartOf(groups, PartRecord {key, {}, std::nullopt}, aggregates, vars, scope));
	}
	auto outside = [&](const AstNode *node) {
		plan::WrittenPart part;
		std::set<std::string> mentioned;
		if (node) {
			plan::CollectAliasesOutside(*node, aggregates, mentioned);
		}
		for (auto &alias : mentioned) {
			if (vars.Find(alias)) {
				part.reads.insert(alias);
			}
		}
		return part;
	};
	query.projections.push_back(outside(projections));
	query.sort_keys = outside(options);
	std::optional<plan::EagerAggregation> eager =
	    aggregates.empty() || group_by.empty() ? std::nullopt : plan::DecideEagerAggregation(query, groups.scope.options);
	if (!eager) {
		return;
	}
	// Each aggregate over the rows is written before the parts holding it, from the variable's own columns:
	// one over an embedded query would take a name of its own, so such a query is left to DuckDB's plan.
	std::function<bool(const AstNode &)> embeds = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return true;
		}
		for (auto &child : node.children) {
			if (embeds(*child)) {
				return true;
			}
		}
		return false;
	};
	for (auto *aggregate : planning.aggregate_order) {
		if (embeds(*aggregate)) {
			return;
		}
	}
	plan::EagerGroups taken;
	taken.decision = *eager;
	taken.aggregates = planning.aggregate_order;
	for (size_t i : eager->inner_where) {
		taken.inner_where.push_back(planning.where_nodes.at(i));
	}
	for (size_t i : eager->inner_having) {
		taken.inner_having.push_back(planning.having_nodes.at(i));
	}
	// The aggregates those conditions read are written inside the groups as themselves.
	std::set<const AstNode *> planned(taken.aggregates.begin(), taken.aggregates.end());
	std::function<void(const AstNode &)> read_inside = [&](const AstNode &node) {
		if (planned.count(&node)) {
			taken.read_inside.insert(&node);
			return;
		}
		for (auto &child : node.children) {
			read_inside(*child);
		}
	};
	for (auto *condition : taken.inner_having) {
		read_inside(*condition);
	}
	for (auto *aggregate : taken.aggregates) {
		decided.reading_totals.erase(aggregate);  // written before the parts holding them (WriteEagerPlan)
	}
	decided.eager = std::move(taken);
}
} // namespace compile
} // namespace sovra
