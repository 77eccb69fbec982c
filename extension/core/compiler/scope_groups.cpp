// What a query's parts read after its rows (its aggregates, its windows, the values its variables are bound to),
// taken from its tree and the decisions on its aggregates before any source is registered: the items that are
// values of its groups (DecideGroupedItems), the aggregates nested in others (DecideNestedAggregates), what its
// statement reads of its aggregates (AggregateFactsOf), and the value each planned variable reads.
#include "scope_groups.hpp"

#include "catalog.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

bool HoldsWindowCall(const AstNode &node) {
	if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
		return true;
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && HoldsWindowCall(*child)) {
			return true;
		}
	}
	return false;
}

std::vector<const AstNode *> AggregateArguments(const AstNode &aggregate) {
	std::vector<const AstNode *> args;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
		    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
			args.push_back(child.get());
		}
	}
	return args;
}

const plan::AggregateRows &AggregateRowsOf(const plan::ScopeDecision &decided, const AstNode &aggregate) {
	// The filters' aggregates are written before the totals are decided; the totals change the rows of the
	// others only when there are some (DecideAggregates).
	return decided.reading_totals.count(&aggregate) ? decided.rows : decided.filter_rows;
}

bool WritesAggregate(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node, bool projection,
                     const std::function<void(const AstNode &)> &over_rows) {
	if (decided.written_apart.count(&node)) {
		return false;  // written by a compiler of its own
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		switch (groups.writing(node, projection)) {
		case AggregateWriting::ROWS:
			over_rows(node);
			return true;
		case AggregateWriting::PER_GROUP:
			return true;
		default:
			return false;  // a value of its own sub-query
		}
	}
	bool holds = node.Is(NodeCode::FUNCTION_CALL) && (node.name == "grouping" || node.name == "grouping_id");
	for (auto &child : node.children) {
		holds = WritesAggregate(groups, decided, *child, projection, over_rows) || holds;
	}
	return holds;
}

AggregateFacts AggregateFactsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &root) {
	AggregateFacts facts;
	facts.scalar_over_rows = decided.scalar_isolation.totals_own_rows;
	auto over_rows = [&facts](const AstNode &) { facts.over_rows = true; };
	// The filters CompileConjunct writes: a ranking into QUALIFY (of the rows, unless it ranks aggregates), a
	// condition on aggregates into HAVING.
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (decided.consumed.count(conjunct) || decided.held_filters.count(conjunct)) {
			continue;
		}
		bool aggregate = WritesAggregate(groups, decided, *conjunct, false, over_rows);
		if (HoldsWindowCall(*conjunct)) {
			facts.ranks_rows = facts.ranks_rows || !aggregate;
		} else {
			facts.any = facts.any || aggregate;
		}
	}
	if (const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			facts.any = WritesAggregate(groups, decided, *child, true, over_rows) || facts.any;
		}
	}
	if (const AstNode *options = root.FindChild(NodeCode::OPTIONS)) {
		WritesAggregate(groups, decided, *options, true, over_rows);
	}
	return facts;
}

void GroupedReadsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node, bool &aggregate,
                    bool &window, bool projection) {
	if (decided.written_apart.count(&node)) {
		return;
	}
	// A filtered value outside an aggregate (a chain "m.where(<cond>).select('old') | 'other'") is a value of
	// its row: what it reads is read below.
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		// Its argument and filters are its own: an aggregate inside it is refused there.
		if (!groups.root) {
			aggregate = true;  // a part an existence test's or a local scope's compile writes: its rows have no groups
			return;
		}
		// In a projection, one over rows of its own per its own keys (DecideMemberRows) whose filters bind no
		// value, as planned (ValueCallsOf), is a value of its own sub-query; a condition reading it stands on the
		// groups, as the statement takes it (AggregateFactsOf).
		const AstNode *arg = plan::AggregatedValue(node);
		const plan::AggregateRows &rows = AggregateRowsOf(decided, node);
		auto taken = rows.member_rows.find(&node);
		if (projection && taken != rows.member_rows.end() && groups.own_rows_of != &node &&
		    taken->second == plan::AggregateRows::MemberRows::PER_OTHER_KEYS &&
		    !(arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) && groups.value_calls(node).empty()) {
			return;
		}
		AggregateWriting writing = groups.writing(node, false);
		aggregate = aggregate || writing == AggregateWriting::ROWS || writing == AggregateWriting::PER_GROUP;
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (node.name == "grouping" || node.name == "grouping_id")) {
		aggregate = true;
	} else if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
		window = true;
	} else if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
		// A value variable reads what it is bound to, written again where it is read (BoundValueText), by the
		// compile that binds it: this one, or the nearest enclosing one that binds or registers it.
		auto bound = decided.bound_values.find(node.name);
		if (bound != decided.bound_values.end()) {
			if (bound->second.kind == plan::BoundValue::Kind::VALUE) {
				GroupedReadsOf(groups, decided, *bound->second.at, aggregate, window, projection);
			}
		} else if (groups.enclosing_bound_reads) {
			groups.enclosing_bound_reads(node.name, aggregate, window, projection);
		}
	}
	for (auto &child : node.children) {
		GroupedReadsOf(groups, decided, *child, aggregate, window, projection);
	}
}

bool WritesScalarRows(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate) {
	// As WriteAggregate reaches it: not over a value its own filters bind, an embedded query or other keys.
	const plan::AggregateRows &rows = AggregateRowsOf(decided, aggregate);
	auto taken = rows.member_rows.find(&aggregate);
	if (taken == rows.member_rows.end() || taken->second != plan::AggregateRows::MemberRows::SCALAR ||
	    &aggregate == groups.own_rows_of || aggregate.name.empty() || !groups.scope.scalar_aggregates.count(&aggregate) ||
	    (rows.other_keys.count(&aggregate) && groups.body != Body::AGGREGATE_ROWS) ||
	    !groups.value_calls(aggregate).empty()) {
		return false;
	}
	for (auto &child : aggregate.children) {
		const AstNode *arg = child.get();
		if (arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct" && arg->ChildCount() == 1) {
			arg = &arg->Child(0);
		}
		if (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION)) {
			return false;
		}
	}
	return true;
}

bool HoldsOtherApart(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &conjunct) {
	if (groups.body != Body::AGGREGATE_ROWS || !groups.root || !groups.optional_apart || groups.optional_apart->empty()) {
		return false;
	}
	std::set<const AstNode *> held;
	AggregatesWrittenIn(decided.written_apart, conjunct, held);
	return std::any_of(held.begin(), held.end(), [&](const AstNode *aggregate) {
		return aggregate != groups.own_rows_of && groups.optional_apart->count(aggregate);
	});
}

void DecideGroupedItems(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided) {
	// Not those isolated as scalar aggregates, which the late phase writes over the query's rows.
	decided.grouped_items.clear();
	for (auto *item : plan::ProjectedItems(root)) {
		bool aggregate = false, window = false;
		if (!decided.scalar_isolation.Holds(item)) {
			GroupedReadsOf(groups, decided, *item, aggregate, window, true);
		}
		if (aggregate || window) {
			decided.grouped_items.insert(item);
		}
	}
}

void DecideNestedAggregates(const GroupScope &groups, const AstNode &tree, plan::ScopeDecision &decided) {
	// Every aggregate call of the parts this compile writes: its one argument as CompileAggregate writes it (that
	// of a distinct), not its filters, its keys or its separator. Those inside a negation, an arm or an existence
	// test are their compile's, which decides them over its own part.
	decided.nested_aggregates.clear();
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && decided.written_apart.count(&node)) {
			return;  // written by a compiler of its own, which decides its own
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
			std::vector<const AstNode *> args = AggregateArguments(node);
			const AstNode *arg = args.size() == 1 ? args[0] : nullptr;
			if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct") {
				arg = plan::DistinctArgument(*arg);
			}
			bool aggregate = false, window = false;
			if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name.empty()) {
				// A filtered value ("o.amount.where(...)"): its value and its filters, written in the argument.
				for (auto &part : arg->children) {
					if (!part->Is(NodeCode::GROUPING)) {
						GroupedReadsOf(groups, decided, *part, aggregate, window);
					}
				}
			} else if (arg) {
				GroupedReadsOf(groups, decided, *arg, aggregate, window);
			}
			if (aggregate) {
				decided.nested_aggregates.insert(&node);
			}
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
}

bool PlannedValueBinding(const plan::ScopeDecision &decided, const std::string &alias, const AstNode *&value) {
	value = nullptr;
	for (auto &binding : decided.bindings) {
		if (binding.alias == alias) {
			value = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : nullptr;
			return true;
		}
	}
	auto binds = [&alias](const std::set<const AstNode *> &variables) {
		return std::any_of(variables.begin(), variables.end(),
		                   [&alias](const AstNode *variable) { return variable->name == alias; });
	};
	for (auto &entry : decided.calls) {
		if (binds(entry.second.binds)) {
			return true;
		}
	}
	for (auto &entry : decided.index_binds) {
		if (binds(entry.second)) {
			return true;
		}
	}
	return false;
}

std::optional<plan::ValueRead> PlannedValueRead(const CatalogSnapshot &catalog, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars) {
	using Kind = plan::ValueRead::Kind;
	const AstNode *value = node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	if (!value->children.empty() || !(value->Is(NodeCode::VARIABLE) || value->Is(NodeCode::COLUMN))) {
		return std::nullopt;
	}
	bool whole = value->Is(NodeCode::VARIABLE);
	if (!whole && plan::OwnedByBridge(*value)) {
		return std::nullopt;  // a bridge's column
	}
	const PlannedVar *var = vars.Find(whole ? value->name : value->value);
	if (!var || var->kind == VarKind::PRIMITIVE) {
		return std::nullopt;  // a value variable is bound only once the filters are written
	}
	if (var->kind == VarKind::TABLE) {
		return whole ? std::nullopt : std::optional<plan::ValueRead>(plan::ValueRead {Kind::COLUMN, var->alias, value->name});
	}
	// The stored column a member read reads as it stands (MemberValue), or the key.
	const ConceptInfo &info = *var->info;
	bool view = catalog.FindView(info.name) != nullptr, synthetic = catalog.IsSynthetic(info.name);
	std::string stored;
	if (whole) {
		stored = var->key;
	} else if (const PropertyInfo *property = catalog.FindProperty(info.name, value->name)) {
		stored = property->column;
	} else if (const RelationshipInfo *rel = catalog.FindRelationship(info.name, value->name)) {
		if (rel->mapping.kind != MappingKind::FK) {
			return std::nullopt;  // a member with rows of its own
		}
		stored = rel->mapping.column;
	} else if (value->name == var->key || IdentityField(var->identity, value->name) || synthetic || view) {
		stored = value->name;
	} else {
		return std::nullopt;
	}
	if (const plan::KeyJoinRemoval *removal = var->removal) {
		if (stored != var->key) {
			return std::nullopt;
		}
		// The column standing for the key (StandInSql), of the rows that hold it: the child's, or a graph call's
		// or a bridge's, named here by what they are (their alias is taken when they are written).
		if (removal->kind == StandIn::CHILD_COLUMN) {
			return plan::ValueRead {Kind::COLUMN, removal->child, removal->column};
		}
		plan::ReadRows rows = removal->kind == StandIn::GRAPH_COLUMN ? plan::ReadRows(plan::GraphCallRows {removal->call})
		                                                             : plan::ReadRows(removal->bridge);
		return plan::ValueRead {Kind::COLUMN, rows, removal->column};
	}
	if (whole && var->computed_key) {
		return plan::ValueRead {Kind::IDENTITY, var->alias, std::string()};
	}
	if (whole && decided.absent_keys.count(var->alias)) {
		return plan::ValueRead {Kind::PRESENT_KEY, var->alias, var->key};  // as CompileVariableValue reads it
	}
	return plan::ValueRead {Kind::COLUMN, var->alias, stored};
}

void DecideGroupsAndClauses(const GroupScope &groups, const AstNode &root, const PlannedVars &at_filters, bool eager,
                            const std::function<void()> &order, plan::ScopeDecision &decided) {
	if (groups.body == Body::QUERY) {
		DecideGroupedItems(groups, root, decided);
	}
	DecideGroupKeys(groups, root, at_filters, decided);
	if (eager) {
		PlanEagerAggregation(groups, root.FindChild(NodeCode::FILTERS), decided);
	}
	order();
	DecideConditionClauses(groups, root, decided);
	DecideGroupValues(groups, root, at_filters, decided);
	DecideWindowValues(groups, root, at_filters, decided);
	DecideCorrelatedKeys(groups, root, at_filters, decided);
	DecideNestedAggregates(groups, root, decided);
}

} // namespace compile
} // namespace sovra
