// The keys a grouped query's GROUP BY takes from its tree, decided before any of its sources is registered
// (SourcesDecision::group_keys): its own keys, the items and values one per group, the members its windows read
// over the groups and the keys its apart aggregates correlate on, each with whether the GROUP BY takes it.
#include "scope_groups.hpp"

#include "catalog.hpp"
#include "own_condition_rows.hpp"
#include "plan_passes.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

// Whether a projection item is a constant, named or not: one value for the query, never a key.
bool ConstantItem(const AstNode &item) {
	return item.Is(NodeCode::CONSTANT) ||
	       (item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 && item.Child(0).Is(NodeCode::CONSTANT));
}

// The stored members of grouped concept variables that a part reads outside its aggregates, windows and
// embedded queries, the variables as planned.
std::vector<const AstNode *> PlannedGroupValuesRead(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                    const AstNode *part, const PlannedVars &vars) {
	const std::set<std::string> &grouped = decided.grouped_variables;
	std::vector<const AstNode *> out;
	std::vector<const AstNode *> stack;
	if (part) {
		stack.push_back(part);
	}
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION) || plan::IsAggregateCall(*node) ||
		    (node->Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node->name))) {
			continue;
		}
		if (node->Is(NodeCode::COLUMN) && node->children.empty() && !plan::OwnedByBridge(*node) &&
		    grouped.count(node->value)) {
			const PlannedVar *var = vars.Find(node->value);
			if (var && var->kind == VarKind::CONCEPT && !var->removal && var->info &&
			    groups.scope.catalog.FindProperty(var->info->name, node->name) != nullptr) {
				out.push_back(node);
			}
			continue;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return out;
}

// Of the items and values, the ones the GROUP BY takes: one reading what a key or one taken before it reads is
// grouped already.
void DecideJoiningKeys(const GroupScope &groups, const PlannedVars &vars, plan::ScopeDecision &decided) {
	plan::ScopeDecision::GroupKeys &keys = decided.group_keys;
	std::vector<std::optional<plan::ValueRead>> key_reads, reads;
	for (auto *key : keys.keys) {
		key_reads.push_back(PlannedGroupRead(groups, decided, *key, vars));
	}
	std::vector<const AstNode *> taken = keys.items;
	taken.insert(taken.end(), keys.values.begin(), keys.values.end());
	for (auto *node : taken) {
		reads.push_back(PlannedGroupRead(groups, decided, *node, vars));
	}
	keys.joining.clear();
	for (size_t i : plan::DependentGroupKeys(key_reads, reads)) {
		keys.joining.insert(taken[i]);
	}
}

// The members of grouped variables the windows over the groups read (keys of the groups), refusing a window that
// reads a value with no one value per group.
std::vector<const AstNode *> WindowMembersOverGroups(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                     const AstNode &root, std::set<std::string> keys, bool rollup,
                                                     const PlannedVars &vars) {
	// A variable's concept, and whether its rows are read (a concept variable whose join the plan keeps).
	struct SeenVar {
		std::string concept_name;
		bool stored = false;
	};
	auto seen = [&](const std::string &alias) {
		SeenVar var;
		if (const PlannedVar *planned = vars.Find(alias)) {
			var.concept_name = planned->info ? planned->info->name : std::string();
			var.stored = planned->kind == VarKind::CONCEPT && !planned->removal && planned->info;
		} else if (const Var *registered = groups.Registered(alias)) {  // registered before this query is planned
			var.concept_name = registered->concept_name;
			var.stored = registered->kind == VarKind::CONCEPT && !registered->eliminated;
		}
		return var;
	};
	std::vector<const AstNode *> windows;
	std::function<void(const AstNode &)> find = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
			windows.push_back(&node);
			return;
		}
		for (auto &child : node.children) {
			find(*child);
		}
	};
	for (auto *item : plan::ProjectedItems(root)) {
		if (decided.scalar_isolation.Holds(item)) {
			continue;
		}
		const AstNode *value = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item;
		if (!decided.grouped_items.count(item)) {
			keys.insert(DumpTree(*value));
		}
		find(*item);
	}
	// A condition ranking the groups stands in QUALIFY, after the GROUP BY, as the items' windows do.
	size_t in_items = windows.size();
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto clause = decided.clauses.find(conjunct);
		if (!decided.consumed.count(conjunct) && !decided.held_filters.count(conjunct) &&
		    clause != decided.clauses.end() && clause->second == ConditionClause::QUALIFY) {
			find(*conjunct);
		}
	}
	const std::set<std::string> &grouped = decided.grouped_variables;
	std::vector<const AstNode *> members;  // read by a window: keys of the groups
	const AstNode *window = nullptr;
	bool condition = false;  // the window stands in a condition
	std::function<void(const AstNode &)> read = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || node.Is(NodeCode::CONSTANT) ||
		    plan::IsAggregateCall(node) || keys.count(DumpTree(node))) {
			return;
		}
		std::string shown;
		if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
			if (grouped.count(node.name)) {
				return;
			}
			SeenVar var = seen(node.name);
			shown = !var.concept_name.empty() ? var.concept_name : node.name;
		} else if (node.Is(NodeCode::COLUMN) && node.children.empty() && !node.value.empty()) {
			SeenVar var = seen(node.value);
			if (grouped.count(node.value) && !plan::OwnedByBridge(node) && var.stored &&
			    plan::StoredOnTheRow(groups.scope.catalog, var.concept_name, node.name)) {
				members.push_back(&node);
				return;
			}
			shown = (!var.concept_name.empty() ? var.concept_name : node.value) + "." + node.name;
		} else {
			for (auto &child : node.children) {
				read(*child);
			}
			return;
		}
		FailText(std::string(condition ? "where(): the window " : "select(): the window ") + window->name +
		         "(...) beside aggregates" + (condition ? " in select()" : "") + " is taken over the groups, and it reads " +
		         shown + ", which has no one value per group (it is no item of select(), no .per(...) key and no "
		         "aggregate). Give the window values of the groups (an aggregate: rank(desc(count(...).per(...))), "
		         "sum_over(sum(...).per(...)); a key; a member of a variable the groups are per), or take the "
		         "window over the rows in a query of its own, without aggregates");
	};
	for (size_t i = 0; i < windows.size(); i++) {
		window = windows[i];
		condition = i >= in_items;
		for (auto &child : window->children) {
			read(*child);
		}
	}
	if (rollup && !members.empty()) {
		FailText("select(): the window " + window->name + "(...) beside rollup(...) reads a value that is no "
		         "dimension of the rollup: name it in rollup(...), or give the window aggregates alone");
	}
	return members;
}

// The keys of the aggregates in `node` that PerKeyAggregate writes correlated, in the order it writes them.
void CorrelatedKeysIn(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node,
                      std::vector<const AstNode *> &out, std::map<const AstNode *, const AstNode *> &by) {
	if (decided.written_apart.count(&node)) {
		return;  // written by compiles of their own
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		if (std::optional<ApartAggregate> apart = groups.apart_aggregate(node)) {
			// Written by PerKeyAggregate, unless as the total of rows of its own nothing relates to its keys,
			// or as the scalar rows WriteAggregate takes.
			bool own_rows = groups.body == Body::QUERY && groups.root &&
			                ((!apart->keys.empty() && plan::TotalOfItsOwnRows(*groups.root, node)) ||
			                 plan::ConditionOfItsOwnRows(*groups.root, node));
			bool scalar_rows = apart->road == ApartAggregate::Road::OTHER_KEYS &&
			                   groups.scope.scalar_aggregates.count(&node) && WritesScalarRows(groups, decided, node);
			if (!own_rows && !scalar_rows) {
				for (auto *key : apart->keys) {
					if (std::find(out.begin(), out.end(), key) == out.end()) {
						out.push_back(key);
					}
					by.emplace(key, &node);
				}
			}
			return;  // its own parts are written by the compile of its rows
		}
	}
	for (auto &child : node.children) {
		CorrelatedKeysIn(groups, decided, *child, out, by);
	}
}

} // namespace

std::optional<plan::ValueRead> PlannedGroupRead(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars, int depth) {
	const AstNode *value = node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	if (depth > 64 || !value->children.empty() || !(value->Is(NodeCode::VARIABLE) || value->Is(NodeCode::COLUMN)) ||
	    plan::OwnedByBridge(*value)) {
		return std::nullopt;
	}
	bool whole = value->Is(NodeCode::VARIABLE);
	const PlannedVar *var = vars.Find(whole ? value->name : value->value);
	if (!var) {
		// A variable registered before this query is planned, read as registered.
		return groups.registered_read ? groups.registered_read(node, depth) : std::nullopt;
	}
	if (var->kind != VarKind::PRIMITIVE) {
		return PlannedValueRead(groups.scope.catalog, decided, node, vars);
	}
	// A value variable reads the value its binding gives it.
	const AstNode *bound_value = nullptr;
	if (!whole || !PlannedValueBinding(decided, var->alias, bound_value)) {
		return std::nullopt;
	}
	if (bound_value) {
		if (auto read = PlannedGroupRead(groups, decided, *bound_value, vars, depth + 1)) {
			return read;
		}
	}
	return plan::ValueRead {plan::ValueRead::Kind::BOUND, var->alias, std::string()};
}

std::vector<const AstNode *> ConditionsOnTheGroups(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                   const AstNode &root) {
	// In the order HAVING takes them: a binding's presence test of a value read after the rows
	// (BindPrimitives), then the top-level filters as CompileFilters writes them, those written last aside.
	std::vector<const AstNode *> out;
	auto on_groups = [&decided](const AstNode &condition) {
		auto clause = decided.clauses.find(&condition);
		return clause != decided.clauses.end() && clause->second == ConditionClause::HAVING;
	};
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return out;
	}
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL ||
		    binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		    binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER || !binding.value) {
			continue;
		}
		if (!binding.value->Is(NodeCode::CONSTANT) && !binding.value->Is(NodeCode::VARIABLE) &&
		    on_groups(*binding.conjunct)) {
			out.push_back(binding.conjunct);
		}
	}
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, groups.scope.options);
	for (auto *conjunct : conjuncts) {
		if (decided.consumed.count(conjunct) || always_holding.count(conjunct) || decided.held_filters.count(conjunct) ||
		    HoldsOtherApart(groups, decided, *conjunct) || decided.scalar_isolation.Holds(conjunct)) {
			continue;
		}
		if (on_groups(*conjunct)) {
			out.push_back(conjunct);
		}
	}
	return out;
}

void DecideGroupKeys(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                     plan::ScopeDecision &decided) {
	plan::ScopeDecision::GroupKeys &keys = decided.group_keys;
	keys = plan::ScopeDecision::GroupKeys {};
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				keys.keys.push_back(key.get());  // never grouped by a bare literal
			}
		}
	}
	const std::set<std::string> &grouped = decided.grouped_variables;
	if (grouped.empty()) {
		return;
	}
	// An item of the rows is one value per group when all it reads are grouped variables.
	for (auto *item : plan::ProjectedItems(root)) {
		if (decided.scalar_isolation.Holds(item) || decided.grouped_items.count(item) ||
		    decided.independent.items.count(item) || ConstantItem(*item)) {
			continue;
		}
		auto reads = decided.item_reads.find(item);
		if (reads == decided.item_reads.end() || reads->second.empty()) {
			continue;
		}
		if (std::all_of(reads->second.begin(), reads->second.end(),
		                [&](const std::string &alias) { return grouped.count(alias) > 0; })) {
			keys.items.push_back(item);
		}
	}
	DecideJoiningKeys(groups, vars, decided);
}

void DecideGroupValues(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                       plan::ScopeDecision &decided) {
	if (decided.grouped_variables.empty()) {
		return;
	}
	// A condition on the groups and a sort key read the values of the grouped variables they compare (c.score
	// beside sum(o.amount).per(c), top(2, o.amount)) as an item does: one value per group, so keys of the groups.
	if (plan::GroupingOfQuery(groups.scope.plan, root) != plan::GroupingKind::ROLLUP) {
		const AstNode *options = root.FindChild(NodeCode::OPTIONS);
		std::vector<const AstNode *> parts = {decided.scalar_isolation.sort_keys ? nullptr : options};
		std::vector<const AstNode *> conditions = ConditionsOnTheGroups(groups, decided, root);
		parts.insert(parts.end(), conditions.begin(), conditions.end());
		for (auto *part : parts) {
			for (auto *value : PlannedGroupValuesRead(groups, decided, part, vars)) {
				decided.group_keys.values.push_back(value);
			}
		}
	}
	DecideJoiningKeys(groups, vars, decided);
}

void DecideWindowValues(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                        plan::ScopeDecision &decided) {
	plan::ScopeDecision::GroupKeys &keys_decided = decided.group_keys;
	keys_decided.windows.clear();
	keys_decided.windows_joining.clear();
	AggregateFacts facts = AggregateFactsOf(groups, decided, root);
	bool aggregates = facts.any;
	if (keys_decided.keys.empty() && !aggregates && ConditionsOnTheGroups(groups, decided, root).empty()) {
		return;  // not grouped: a window ranges over the rows
	}
	// A ranking filter among them picks rows before the groups are taken: refused as such before what its
	// window reads is.
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto clause = decided.clauses.find(conjunct);
		if (!decided.consumed.count(conjunct) && !decided.held_filters.count(conjunct) &&
		    clause != decided.clauses.end() && clause->second == ConditionClause::QUALIFY) {
			RefuseRankedRowsBesideAggregates(facts.ranks_rows);
		}
	}
	bool rollup = plan::GroupingOfQuery(groups.scope.plan, root) == plan::GroupingKind::ROLLUP;
	std::set<std::string> keys;
	for (auto *key : keys_decided.keys) {
		keys.insert(DumpTree(*key));
	}
	for (auto *node : keys_decided.items) {
		keys.insert(DumpTree(*node));
	}
	for (auto *node : keys_decided.values) {
		keys.insert(DumpTree(*node));
	}
	keys_decided.windows = WindowMembersOverGroups(groups, decided, root, keys, rollup, vars);
	if (rollup || (keys_decided.keys.empty() && aggregates)) {
		return;  // grouped by the rollup's dimensions, or by the items alone
	}
	std::vector<std::optional<plan::ValueRead>> reads, members;
	for (auto *key : keys_decided.keys) {
		reads.push_back(PlannedGroupRead(groups, decided, *key, vars));
	}
	for (auto *nodes : {&keys_decided.items, &keys_decided.values}) {
		for (auto *node : *nodes) {
			if (keys_decided.joining.count(node)) {
				reads.push_back(PlannedGroupRead(groups, decided, *node, vars));
			}
		}
	}
	for (auto *member : keys_decided.windows) {
		members.push_back(PlannedGroupRead(groups, decided, *member, vars));
	}
	for (size_t i : plan::DependentGroupKeys(reads, members)) {
		keys_decided.windows_joining.insert(keys_decided.windows[i]);
	}
}

void DecideCorrelatedKeys(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                          plan::ScopeDecision &decided) {
	plan::ScopeDecision::GroupKeys &keys = decided.group_keys;
	keys.correlated.clear();
	keys.correlated_joining.clear();
	keys.correlated_by.clear();
	// The parts in the order the compile writes them: the bindings' values, the filters (those on each row
	// correlate nothing), the projections and sort keys, then those written last.
	std::vector<const AstNode *> parts, late;
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;
		}
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (written && std::find(parts.begin(), parts.end(), written) == parts.end()) {
			parts.push_back(written);
		}
	}
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, groups.scope.options);
	for (auto *conjunct : conjuncts) {
		auto clause = decided.clauses.find(conjunct);
		if (decided.consumed.count(conjunct) || always_holding.count(conjunct) || decided.held_filters.count(conjunct) ||
		    HoldsOtherApart(groups, decided, *conjunct) ||
		    (clause != decided.clauses.end() && clause->second == ConditionClause::WHERE)) {
			continue;
		}
		(decided.scalar_isolation.Holds(conjunct) ? late : parts).push_back(conjunct);
	}
	std::vector<const AstNode *> late_items;
	if (groups.body == Body::QUERY) {
		for (auto *item : plan::ProjectedItems(root)) {
			(decided.scalar_isolation.Holds(item) ? late_items : parts).push_back(item);
		}
	}
	const AstNode *options = groups.body == Body::QUERY ? root.FindChild(NodeCode::OPTIONS) : nullptr;
	if (options && !decided.scalar_isolation.sort_keys) {
		parts.push_back(options);
	}
	parts.insert(parts.end(), late.begin(), late.end());
	parts.insert(parts.end(), late_items.begin(), late_items.end());
	if (options && decided.scalar_isolation.sort_keys) {
		parts.push_back(options);
	}
	for (auto *part : parts) {
		CorrelatedKeysIn(groups, decided, *part, keys.correlated, keys.correlated_by);
	}
	if (keys.correlated.empty()) {
		return;
	}
	// Of those, the ones the GROUP BY takes: each but one the same as a key, an item or value it takes (without
	// keys of its own, an aggregating query is grouped by its items of the rows), or one taken before it.
	std::vector<const AstNode *> taken = keys.keys;
	if (taken.empty() && AggregateFactsOf(groups, decided, root).any) {
		for (auto *item : plan::ProjectedItems(root)) {
			if (!decided.scalar_isolation.Holds(item) && !decided.grouped_items.count(item) &&
			    !decided.independent.items.count(item) && !ConstantItem(*item)) {
				taken.push_back(item);
			}
		}
	} else {
		for (auto *node : keys.items) {
			if (keys.joining.count(node)) {
				taken.push_back(node);
			}
		}
		for (auto *node : keys.values) {
			if (keys.joining.count(node)) {
				taken.push_back(node);
			}
		}
		for (auto *node : keys.windows) {
			if (keys.windows_joining.count(node)) {
				taken.push_back(node);
			}
		}
	}
	std::vector<std::optional<plan::ValueRead>> taken_reads;
	for (auto *node : taken) {
		taken_reads.push_back(PlannedGroupRead(groups, decided, *node, vars));
	}
	for (auto *key : keys.correlated) {
		std::optional<plan::ValueRead> read = PlannedGroupRead(groups, decided, *key, vars);
		bool same = false;
		for (size_t i = 0; i < taken.size() && !same; i++) {
			const AstNode *value = taken[i]->Is(NodeCode::ALIAS) && taken[i]->ChildCount() == 1 ? &taken[i]->Child(0) : taken[i];
			same = value == key || SameTree(*value, *key) || (read && taken_reads[i] && *read == *taken_reads[i]);
		}
		if (!same) {
			keys.correlated_joining.insert(key);
			taken.push_back(key);
			taken_reads.push_back(read);
		}
	}
}

} // namespace compile
} // namespace sovra
