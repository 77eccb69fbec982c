// The aggregates of one query as its tree and the passes over it tell, before its statement is decided: from
// how the statement takes each aggregate call (WritingOf, as aggregate_writings.cpp decides it), what
// DecideStatement reads of the query (AggregateFacts), the clause of each condition and the items grouped, none
// of it taken from the parts as written.
#include "compile_context.hpp"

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

bool QueryCompiler::WritesAggregate(const AstNode &node, bool projection,
                                    const std::function<void(const AstNode &)> &over_rows) {
	if (WrittenByAnother(node)) {
		return false;  // written by a compiler of its own
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		switch (WritingOf(node, projection)) {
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
		holds = WritesAggregate(*child, projection, over_rows) || holds;
	}
	return holds;
}

QueryCompiler::AggregateFacts QueryCompiler::AggregateFactsOf(const AstNode &root) {
	AggregateFacts facts;
	facts.scalar_over_rows = decided_.scalar_isolation.totals_own_rows;
	auto over_rows = [&facts](const AstNode &) { facts.over_rows = true; };
	// The filters CompileConjunct writes: a ranking into QUALIFY (of the rows, unless it ranks aggregates), a
	// condition on aggregates into HAVING.
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (decided_.consumed.count(conjunct) || decided_.held_filters.count(conjunct)) {
			continue;
		}
		bool aggregate = WritesAggregate(*conjunct, false, over_rows);
		if (HoldsWindowCall(*conjunct)) {
			facts.ranks_rows = facts.ranks_rows || !aggregate;
		} else {
			facts.any = facts.any || aggregate;
		}
	}
	if (const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			facts.any = WritesAggregate(*child, true, over_rows) || facts.any;
		}
	}
	if (const AstNode *options = root.FindChild(NodeCode::OPTIONS)) {
		WritesAggregate(*options, true, over_rows);
	}
	return facts;
}

void QueryCompiler::GroupedReadsOf(const AstNode &node, bool &aggregate, bool &window, bool projection) {
	if (WrittenByAnother(node)) {
		return;
	}
	// A filtered value outside an aggregate (a chain "m.where(<cond>).select('old') | 'other'") is a value of
	// its row: what it reads is read below.
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		// Its argument and filters are its own: an aggregate inside it is refused there.
		if (!root_) {
			aggregate = true;  // a part an existence test's or a local scope's compile writes: its rows have no groups
			return;
		}
		// In a projection, one over rows of its own per its own keys (DecideMemberRows) whose filters bind no
		// value, as planned (ValueCallsOf), is a value of its own sub-query; a condition reading it stands on the
		// groups, as the statement takes it (AggregateFactsOf).
		const AstNode *arg = plan::AggregatedValue(node);
		auto taken = AggregateRowsOf(node).member_rows.find(&node);
		if (projection && taken != AggregateRowsOf(node).member_rows.end() && own_rows_of_ != &node &&
		    taken->second == plan::AggregateRows::MemberRows::PER_OTHER_KEYS &&
		    !(arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) &&
		    ValueCallsOf(node).empty()) {
			return;
		}
		AggregateWriting writing = WritingOf(node, false);
		aggregate = aggregate || writing == AggregateWriting::ROWS || writing == AggregateWriting::PER_GROUP;
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (node.name == "grouping" || node.name == "grouping_id")) {
		aggregate = true;
	} else if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
		window = true;
	} else if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
		// A value variable reads what it is bound to, written again where it is read (BoundValueText), by the
		// compile that binds it.
		for (QueryCompiler *owner = this; owner; owner = owner->outer_) {
			auto bound = owner->decided_.bound_values.find(node.name);
			if (bound != owner->decided_.bound_values.end()) {
				if (bound->second.kind == plan::BoundValue::Kind::VALUE) {
					owner->GroupedReadsOf(*bound->second.at, aggregate, window, projection);
				}
				break;
			}
			if (owner != this && owner->FindVar(node.name)) {
				break;
			}
		}
	}
	for (auto &child : node.children) {
		GroupedReadsOf(*child, aggregate, window, projection);
	}
}

void QueryCompiler::DecideClause(const AstNode &condition, const AstNode &reading) {
	bool aggregate = false, window = false;
	GroupedReadsOf(reading, aggregate, window);
	decided_.clauses[&condition] =
	    window ? ConditionClause::QUALIFY : aggregate ? ConditionClause::HAVING : ConditionClause::WHERE;
	// A call or an equality the plan writes as a join is no condition (DecideCalls, DecideComparisons).
	auto call = decided_.calls.find(&condition);
	auto comparison = decided_.comparisons.find(&condition);
	if (&condition == &reading &&
	    ((condition.Is(NodeCode::RELATIONSHIP_CALL) && !plan::IsGraphCall(condition) && call != decided_.calls.end() &&
	      call->second.road != CallRoad::TEST) ||
	     (comparison != decided_.comparisons.end() && comparison->second.kind == ComparisonForm::Kind::EQUALITY_JOIN) ||
	     WeightedCallJoinsAlone(condition))) {
		decided_.clauses[&condition] = ConditionClause::JOINS;
	}
}

bool QueryCompiler::WeightedCallJoinsAlone(const AstNode &call) const {
	// Its bridge joins the query's rows, and it compares neither its value nor an index place with anything
	// (CompileWeightedCall writes no condition beside the join).
	auto decided = decided_.calls.find(&call);
	if (!call.Is(NodeCode::WEIGHTED_CALL) || decided == decided_.calls.end() ||
	    decided->second.road != CallRoad::BRIDGE) {
		return false;
	}
	if (decided->second.optional) {
		return true;  // what it compares is written in its join's condition
	}
	if (decided->second.value == CallDecision::Value::COMPARED) {
		return false;
	}
	for (size_t i = 2; i < call.ChildCount(); i++) {
		if (!decided->second.binds.count(&call.Child(i))) {
			return false;
		}
	}
	return true;
}

void QueryCompiler::DecideCallClause(const AstNode &call) {
	// A weighted call's or an indexed member's equality binding variables: a condition on the rows, or its
	// join alone.
	// One of a call marked optional is its LEFT JOIN alone (CompileIndexedMemberEquality).
	const AstNode *member = call.Is(NodeCode::BINARY) ? plan::MemberEqualityOf(call, nullptr, true) : nullptr;
	ConditionClause clause = WeightedCallJoinsAlone(call) || (member && member->own_optional) ? ConditionClause::JOINS
	                                                                                          : ConditionClause::WHERE;
	auto decided = decided_.clauses.emplace(&call, clause);
	if (!decided.second && decided.first->second != clause) {
		FailText("internal error: a call binding variables is also a condition of another clause");
	}
}

void QueryCompiler::DecideConditionClauses(const AstNode &root) {
	// The filters written as conditions (CompileFilters: not those the bindings take whole, nor those that
	// always hold), the held ones among them (CompileHeldFilter), and the presence test of each binding's value
	// that is no constant or variable (BindPrimitives).
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			DecideClause(*conjunct, *conjunct);
		}
	}
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && !binding.value->Is(NodeCode::CONSTANT) &&
		    !binding.value->Is(NodeCode::VARIABLE)) {
			DecideClause(*binding.conjunct, *binding.value);
		} else if (binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		           binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER) {
			DecideCallClause(*binding.conjunct);
		}
	}
	// The calls binding a value for an aggregate's own rows, which the rows' writing joins.
	if (decided_.own_value_joins) {
		for (auto *call : decided_.own_value_joins->calls) {
			DecideCallClause(*call);
		}
	}
}

void QueryCompiler::DecideGroupedItems(const AstNode &root) {
	// Not those isolated as scalar aggregates, which the late phase writes over the query's rows.
	decided_.grouped_items.clear();
	for (auto *item : plan::ProjectedItems(root)) {
		bool aggregate = false, window = false;
		if (!decided_.scalar_isolation.Holds(item)) {
			GroupedReadsOf(*item, aggregate, window, true);
		}
		if (aggregate || window) {
			decided_.grouped_items.insert(item);
		}
	}
}

void QueryCompiler::DecideNestedAggregates(const AstNode &tree) {
	// Every aggregate call of the parts this compile writes: its one argument as CompileAggregate writes it (that
	// of a distinct), not its filters, its keys or its separator. Those inside a negation, an arm or an existence
	// test are their compile's, which decides them over its own part.
	decided_.nested_aggregates.clear();
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && WrittenByAnother(node)) {
			return;  // written by a compiler of its own, which decides its own
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
			std::vector<const AstNode *> args;
			for (auto &child : node.children) {
				if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
				    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
				    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
					args.push_back(child.get());
				}
			}
			const AstNode *arg = args.size() == 1 ? args[0] : nullptr;
			if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct") {
				arg = plan::DistinctArgument(*arg);
			}
			bool aggregate = false, window = false;
			if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name.empty()) {
				// A filtered value ("o.amount.where(...)"): its value and its filters, written in the argument.
				for (auto &part : arg->children) {
					if (!part->Is(NodeCode::GROUPING)) {
						GroupedReadsOf(*part, aggregate, window);
					}
				}
			} else if (arg) {
				GroupedReadsOf(*arg, aggregate, window);
			}
			if (aggregate) {
				decided_.nested_aggregates.insert(&node);
			}
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
}

std::string QueryCompiler::PrintGroupedItemsOf(const AstNode &root) {
	EagerGroupsOf(root);
	std::string out;
	for (auto *item : plan::ProjectedItems(root)) {
		out += std::string(decided_.grouped_items.count(item) ? "groups " : "rows ") + DumpTree(*item) + "\n";
	}
	std::function<void(const AstNode &)> nested = [&](const AstNode &node) {
		if (decided_.nested_aggregates.count(&node)) {
			out += "refused " + DumpTree(node) + "\n";
		}
		for (auto &child : node.children) {
			nested(*child);
		}
	};
	nested(root);
	return out;
}

bool QueryCompiler::ConditionsReadGroups() const {
	return std::any_of(decided_.clauses.begin(), decided_.clauses.end(),
	                   [](const std::pair<const AstNode *const, ConditionClause> &decided) {
		                   return ReadsGroups(decided.second);
	                   });
}

std::string QueryCompiler::PrintConditionClausesOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string out;
	auto print = [&](const std::string &what, const AstNode &condition) {
		auto found = decided_.clauses.find(&condition);
		if (found != decided_.clauses.end()) {
			const char *clause = found->second == ConditionClause::QUALIFY  ? "qualify"
			                     : found->second == ConditionClause::HAVING ? "having"
			                     : found->second == ConditionClause::JOINS  ? "joins"
			                                                                : "where";
			out += std::string(clause) + " " + what + DumpTree(condition) + "\n";
		}
	};
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (!decided_.consumed.count(conjunct)) {
			print(std::string(), *conjunct);
		}
	}
	std::set<const AstNode *> calls;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY) {
			print("presence of ", *binding.conjunct);
		} else if ((binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		            binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER) &&
		           calls.insert(binding.conjunct).second) {
			print("binding ", *binding.conjunct);
		}
	}
	return out;
}

bool QueryCompiler::WrittenAsItsJoins(const std::string &sql, const plan::WrittenCondition &what) const {
	// A call binding variables, or a conjunct a negation or an arm writes inside, may be its joins alone;
	// every other condition a compile writes of its own is one.
	using For = plan::WrittenCondition::For;
	bool joins = (what.kind == For::CALL || what.kind == For::LOCAL_PART) && ClauseOf(*what.node) == ConditionClause::JOINS;
	if (sql.empty() != joins) {
		FailText(std::string(sql.empty() ? "internal error: a condition the plan gave a clause was written as joins alone ("
		                                 : "internal error: a condition the plan wrote as its joins was written (") +
		         plan::PrintWrittenCondition(what) + ")");
	}
	return joins;
}

bool QueryCompiler::StoredOnTheRow(const std::string &concept_name, const std::string &member) const {
	return plan::StoredOnTheRow(shared_.catalog, concept_name, member);
}

std::vector<const AstNode *> QueryCompiler::WindowMembersOverGroups(const AstNode &root, std::set<std::string> keys,
                                                                    bool rollup, const PlannedVars &vars) {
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
		} else if (Var *registered = FindVar(alias)) {  // an enclosing query's, registered before this one is planned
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
		if (decided_.scalar_isolation.Holds(item)) {
			continue;
		}
		const AstNode *value = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item;
		if (!decided_.grouped_items.count(item)) {
			keys.insert(DumpTree(*value));
		}
		find(*item);
	}
	// A condition ranking the groups stands in QUALIFY, after the GROUP BY, as the items' windows do.
	size_t in_items = windows.size();
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto clause = decided_.clauses.find(conjunct);
		if (!decided_.consumed.count(conjunct) && !decided_.held_filters.count(conjunct) &&
		    clause != decided_.clauses.end() && clause->second == ConditionClause::QUALIFY) {
			find(*conjunct);
		}
	}
	const std::set<std::string> &grouped = decided_.grouped_variables;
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
			    StoredOnTheRow(var.concept_name, node.name)) {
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

ConditionClause QueryCompiler::ClauseOf(const AstNode &condition) const {
	auto found = decided_.clauses.find(&condition);
	if (found == decided_.clauses.end()) {
		FailText("internal error: a condition is written that its query's plan gave no clause");
	}
	return found->second;
}

} // namespace compile
} // namespace sovra
