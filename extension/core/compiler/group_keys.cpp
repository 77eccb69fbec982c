// The keys a grouped query's GROUP BY takes from its tree, decided before any of its sources is registered
// (SourcesDecision::group_keys), and their print.
#include "compile_context.hpp"
#include "own_condition_rows.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

namespace {

// Whether a projection item is a constant, named or not: one value for the query, never a key.
bool ConstantItem(const AstNode &item) {
	return item.Is(NodeCode::CONSTANT) ||
	       (item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 && item.Child(0).Is(NodeCode::CONSTANT));
}

} // namespace

void QueryCompiler::DecideGroupKeys(const AstNode &root, const PlannedVars &vars) {
	SourcesDecision::GroupKeys &decided = decided_.group_keys;
	decided = SourcesDecision::GroupKeys {};
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				decided.keys.push_back(key.get());  // never grouped by a bare literal
			}
		}
	}
	const std::set<std::string> &grouped = decided_.grouped_variables;
	if (grouped.empty()) {
		return;
	}
	// An item of the rows is one value per group when all it reads are grouped variables.
	for (auto *item : plan::ProjectedItems(root)) {
		if (decided_.scalar_isolation.Holds(item) || decided_.grouped_items.count(item) ||
		    decided_.independent.items.count(item) || ConstantItem(*item)) {
			continue;
		}
		auto reads = decided_.item_reads.find(item);
		if (reads == decided_.item_reads.end() || reads->second.empty()) {
			continue;
		}
		if (std::all_of(reads->second.begin(), reads->second.end(),
		                [&](const std::string &alias) { return grouped.count(alias) > 0; })) {
			decided.items.push_back(item);
		}
	}
	DecideJoiningKeys(vars);
}

void QueryCompiler::DecideGroupValues(const AstNode &root, const PlannedVars &vars) {
	SourcesDecision::GroupKeys &decided = decided_.group_keys;
	if (decided_.grouped_variables.empty()) {
		return;
	}
	// A condition on the groups and a sort key read the values of the grouped variables they compare (c.score
	// beside sum(o.amount).per(c), top(2, o.amount)) as an item does: one value per group, so keys of the groups.
	if (plan::GroupingOfQuery(shared_.plan, root) != plan::GroupingKind::ROLLUP) {
		const AstNode *options = root.FindChild(NodeCode::OPTIONS);
		std::vector<const AstNode *> parts = {decided_.scalar_isolation.sort_keys ? nullptr : options};
		std::vector<const AstNode *> conditions = ConditionsOnTheGroups(root);
		parts.insert(parts.end(), conditions.begin(), conditions.end());
		for (auto *part : parts) {
			for (auto *value : PlannedGroupValuesRead(part, vars)) {
				decided.values.push_back(value);
			}
		}
	}
	DecideJoiningKeys(vars);
}

void QueryCompiler::DecideJoiningKeys(const PlannedVars &vars) {
	// Of the items and values, the ones the GROUP BY takes: one reading what a key or one taken before it reads
	// is grouped already.
	SourcesDecision::GroupKeys &decided = decided_.group_keys;
	std::vector<std::optional<plan::ValueRead>> key_reads, reads;
	for (auto *key : decided.keys) {
		key_reads.push_back(PlannedGroupRead(*key, vars));
	}
	std::vector<const AstNode *> taken = decided.items;
	taken.insert(taken.end(), decided.values.begin(), decided.values.end());
	for (auto *node : taken) {
		reads.push_back(PlannedGroupRead(*node, vars));
	}
	decided.joining.clear();
	for (size_t i : plan::DependentGroupKeys(key_reads, reads)) {
		decided.joining.insert(taken[i]);
	}
}

void QueryCompiler::DecideWindowValues(const AstNode &root, const PlannedVars &vars) {
	SourcesDecision::GroupKeys &decided = decided_.group_keys;
	decided.windows.clear();
	decided.windows_joining.clear();
	AggregateFacts facts = AggregateFactsOf(root);
	bool aggregates = facts.any;
	if (decided.keys.empty() && !aggregates && ConditionsOnTheGroups(root).empty()) {
		return;  // not grouped: a window ranges over the rows
	}
	// A ranking filter among them picks rows before the groups are taken: refused as such before what its
	// window reads is.
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto clause = decided_.clauses.find(conjunct);
		if (!decided_.consumed.count(conjunct) && !decided_.held_filters.count(conjunct) &&
		    clause != decided_.clauses.end() && clause->second == ConditionClause::QUALIFY) {
			RefuseRankedRowsBesideAggregates(facts.ranks_rows);
		}
	}
	bool rollup = plan::GroupingOfQuery(shared_.plan, root) == plan::GroupingKind::ROLLUP;
	std::set<std::string> keys;
	for (auto *key : decided.keys) {
		keys.insert(DumpTree(*key));
	}
	for (auto *node : decided.items) {
		keys.insert(DumpTree(*node));
	}
	for (auto *node : decided.values) {
		keys.insert(DumpTree(*node));
	}
	decided.windows = WindowMembersOverGroups(root, keys, rollup, vars);
	if (rollup || (decided.keys.empty() && aggregates)) {
		return;  // grouped by the rollup's dimensions, or by the items alone
	}
	std::vector<std::optional<plan::ValueRead>> reads, members;
	for (auto *key : decided.keys) {
		reads.push_back(PlannedGroupRead(*key, vars));
	}
	for (auto *nodes : {&decided.items, &decided.values}) {
		for (auto *node : *nodes) {
			if (decided.joining.count(node)) {
				reads.push_back(PlannedGroupRead(*node, vars));
			}
		}
	}
	for (auto *member : decided.windows) {
		members.push_back(PlannedGroupRead(*member, vars));
	}
	for (size_t i : plan::DependentGroupKeys(reads, members)) {
		decided.windows_joining.insert(decided.windows[i]);
	}
}

void QueryCompiler::DecideCorrelatedKeys(const AstNode &root, const PlannedVars &vars) {
	SourcesDecision::GroupKeys &decided = decided_.group_keys;
	decided.correlated.clear();
	decided.correlated_joining.clear();
	// The parts in the order the compile writes them: the bindings' values, the filters (those on each row
	// correlate nothing), the projections and sort keys, then those written last.
	std::vector<const AstNode *> parts, late;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;
		}
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		if (written && std::find(parts.begin(), parts.end(), written) == parts.end()) {
			parts.push_back(written);
		}
	}
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		auto clause = decided_.clauses.find(conjunct);
		if (decided_.consumed.count(conjunct) || always_holding.count(conjunct) || decided_.held_filters.count(conjunct) ||
		    HoldsOtherApart(*conjunct) || (clause != decided_.clauses.end() && clause->second == ConditionClause::WHERE)) {
			continue;
		}
		(decided_.scalar_isolation.Holds(conjunct) ? late : parts).push_back(conjunct);
	}
	std::vector<const AstNode *> late_items;
	if (body_ == Body::QUERY) {
		for (auto *item : plan::ProjectedItems(root)) {
			(decided_.scalar_isolation.Holds(item) ? late_items : parts).push_back(item);
		}
	}
	const AstNode *options = body_ == Body::QUERY ? root.FindChild(NodeCode::OPTIONS) : nullptr;
	if (options && !decided_.scalar_isolation.sort_keys) {
		parts.push_back(options);
	}
	parts.insert(parts.end(), late.begin(), late.end());
	parts.insert(parts.end(), late_items.begin(), late_items.end());
	if (options && decided_.scalar_isolation.sort_keys) {
		parts.push_back(options);
	}
	for (auto *part : parts) {
		CorrelatedKeysIn(*part, decided.correlated);
	}
	if (decided.correlated.empty()) {
		return;
	}
	// Of those, the ones the GROUP BY takes: each but one the same as a key, an item or value it takes (without
	// keys of its own, an aggregating query is grouped by its items of the rows), or one taken before it.
	std::vector<const AstNode *> taken = decided.keys;
	if (taken.empty() && AggregateFactsOf(root).any) {
		for (auto *item : plan::ProjectedItems(root)) {
			if (!decided_.scalar_isolation.Holds(item) && !decided_.grouped_items.count(item) &&
			    !decided_.independent.items.count(item) && !ConstantItem(*item)) {
				taken.push_back(item);
			}
		}
	} else {
		for (auto *node : decided.items) {
			if (decided.joining.count(node)) {
				taken.push_back(node);
			}
		}
		for (auto *node : decided.values) {
			if (decided.joining.count(node)) {
				taken.push_back(node);
			}
		}
		for (auto *node : decided.windows) {
			if (decided.windows_joining.count(node)) {
				taken.push_back(node);
			}
		}
	}
	std::vector<std::optional<plan::ValueRead>> taken_reads;
	for (auto *node : taken) {
		taken_reads.push_back(PlannedGroupRead(*node, vars));
	}
	for (auto *key : decided.correlated) {
		std::optional<plan::ValueRead> read = PlannedGroupRead(*key, vars);
		bool same = false;
		for (size_t i = 0; i < taken.size() && !same; i++) {
			const AstNode *value = taken[i]->Is(NodeCode::ALIAS) && taken[i]->ChildCount() == 1 ? &taken[i]->Child(0) : taken[i];
			same = value == key || SameTree(*value, *key) || (read && taken_reads[i] && *read == *taken_reads[i]);
		}
		if (!same) {
			decided.correlated_joining.insert(key);
			taken.push_back(key);
			taken_reads.push_back(read);
		}
	}
}

void QueryCompiler::CorrelatedKeysIn(const AstNode &node, std::vector<const AstNode *> &out) {
	if (WrittenByAnother(node)) {
		return;  // written by compiles of their own
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		if (std::optional<ApartAggregate> apart = ApartAggregateOf(node)) {
			// Written by PerKeyAggregate, unless as the total of rows of its own nothing relates to its keys,
			// or as the scalar rows WriteAggregate takes.
			bool own_rows = body_ == Body::QUERY && root_ &&
			                ((!apart->keys.empty() && plan::TotalOfItsOwnRows(*root_, node)) ||
			                 plan::ConditionOfItsOwnRows(*root_, node));
			bool scalar_rows = apart->road == ApartAggregate::Road::OTHER_KEYS &&
			                   shared_.scalar_aggregates.count(&node) && WritesScalarRows(node);
			if (!own_rows && !scalar_rows) {
				for (auto *key : apart->keys) {
					if (std::find(out.begin(), out.end(), key) == out.end()) {
						out.push_back(key);
					}
				}
			}
			return;  // its own parts are written by the compile of its rows
		}
	}
	for (auto &child : node.children) {
		CorrelatedKeysIn(*child, out);
	}
}

std::string QueryCompiler::EntityTagOf(const AstNode &key) {
	const AstNode *value = key.Is(NodeCode::ALIAS) && key.ChildCount() == 1 ? &key.Child(0) : &key;
	Var *var = value->Is(NodeCode::VARIABLE) && !value->name.empty() ? FindVar(value->name) : nullptr;
	if (!var || var->kind != VarKind::CONCEPT || var->branches.empty() ||
	    !KeysNameEntitiesApart(shared_.catalog, var->concept_name)) {
		return std::string();
	}
	return sql::Qualified(var->sql_alias, CONCEPT_TAG_COLUMN);
}

std::string QueryCompiler::EntityNameOf(const AstNode &key) {
	if (EntityTagOf(key).empty()) {
		return std::string();
	}
	const AstNode *value = key.Is(NodeCode::ALIAS) && key.ChildCount() == 1 ? &key.Child(0) : &key;
	return QualifiedKeyRef(*FindVar(value->name));
}

std::vector<std::string> QueryCompiler::EntityTagsOf(const AstNode &root) {
	// The variables the query's grouping and its aggregates' per(...) name, outside embedded queries (their
	// own compiles group them).
	std::vector<std::string> out;
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		for (auto &child : node.children) {
			if (node.Is(NodeCode::GROUPING)) {
				std::string tag = EntityTagOf(*child);
				if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) {
					out.push_back(tag);
				}
			}
			visit(*child);
		}
	};
	for (auto &child : root.children) {
		visit(*child);
	}
	return out;
}

std::vector<const AstNode *> QueryCompiler::ConditionsOnTheGroups(const AstNode &root) {
	// In the order HAVING takes them: a binding's presence test of a value read after the rows
	// (BindPrimitives), then the top-level filters as CompileFilters writes them, those written last aside.
	std::vector<const AstNode *> out;
	auto on_groups = [this](const AstNode &condition) {
		auto clause = decided_.clauses.find(&condition);
		return clause != decided_.clauses.end() && clause->second == ConditionClause::HAVING;
	};
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return out;
	}
	for (auto &binding : decided_.bindings) {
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
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		if (decided_.consumed.count(conjunct) || always_holding.count(conjunct) || decided_.held_filters.count(conjunct) ||
		    HoldsOtherApart(*conjunct) || decided_.scalar_isolation.Holds(conjunct)) {
			continue;
		}
		if (on_groups(*conjunct)) {
			out.push_back(conjunct);
		}
	}
	return out;
}

std::vector<const AstNode *> QueryCompiler::PlannedGroupValuesRead(const AstNode *part, const PlannedVars &vars) {
	// The stored members of grouped concept variables that a part reads outside its aggregates, windows and
	// embedded queries.
	const std::set<std::string> &grouped = decided_.grouped_variables;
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
			    shared_.catalog.FindProperty(var->info->name, node->name) != nullptr) {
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

std::optional<plan::ValueRead> QueryCompiler::PlannedGroupRead(const AstNode &node, const PlannedVars &vars, int depth) {
	const AstNode *value = node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	if (depth > 64 || !value->children.empty() || !(value->Is(NodeCode::VARIABLE) || value->Is(NodeCode::COLUMN)) ||
	    plan::OwnedByBridge(*value)) {
		return std::nullopt;
	}
	bool whole = value->Is(NodeCode::VARIABLE);
	const PlannedVar *var = vars.Find(whole ? value->name : value->value);
	if (!var) {
		return ValueReadOf(node, depth);  // an enclosing query's variable, registered before this query is planned
	}
	if (var->kind != VarKind::PRIMITIVE) {
		return PlannedValueRead(node, vars);
	}
	// A value variable reads the value its binding gives it.
	const AstNode *bound_value = nullptr;
	if (!whole || !PlannedValueBinding(var->alias, bound_value)) {
		return std::nullopt;
	}
	if (bound_value) {
		if (auto read = PlannedGroupRead(*bound_value, vars, depth + 1)) {
			return read;
		}
	}
	return plan::ValueRead {plan::ValueRead::Kind::BOUND, var->alias, std::string()};
}

std::string QueryCompiler::PrintGroupKeysOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string out;
	for (auto *key : decided_.group_keys.keys) {
		out += "key " + DumpTree(*key) + "\n";
	}
	const SourcesDecision::GroupKeys &decided = decided_.group_keys;
	auto line = [&](const char *what, const AstNode *node, const std::set<const AstNode *> &joining) {
		out += std::string(what) + " " + DumpTree(*node) + (joining.count(node) ? "" : " grouped already") + "\n";
	};
	for (auto *item : decided.items) {
		line("item", item, decided.joining);
	}
	for (auto *value : decided.values) {
		line("value", value, decided.joining);
	}
	for (auto *member : decided.windows) {
		line("window value", member, decided.windows_joining);
	}
	for (auto *key : decided.correlated) {
		line("correlated", key, decided.correlated_joining);
	}
	return out;
}

} // namespace compile
} // namespace sovra
