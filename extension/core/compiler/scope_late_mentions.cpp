// What a query's items read where they are written and what its parts written last mention first, decided before
// any of its sources is registered over the tree, the plan and the decisions so far (scope_aggregates.hpp): the
// variables each item reads (PlanItemReads) and what the late parts mention first (PlanLateMentions), over the
// walk of the writers' first mentions (scope_mentions.hpp, WalkMentions).
#include "scope_aggregates.hpp"

#include "catalog.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

void ReadsOfAggregate(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate,
                      const std::function<bool(const std::string &)> &own, const PlannedVars &vars,
                      std::set<std::string> &out) {
	// As CompileAggregate writes it. Over a value its own filters bind: a query of its own, reading nothing here.
	if (!PlannedOwnValueCalls(groups.scope, groups.own_rows_of, decided, aggregate, vars).empty()) {
		return;
	}
	const AstNode *arg = nullptr;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
		    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
			arg = child.get();
			break;
		}
	}
	if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct" && arg->ChildCount() == 1) {
		arg = &arg->Child(0);
	}
	bool over_query = arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION));
	// Over rows of its own (own_member_rows): the columns of the query's rows it reads, as planned.
	const plan::AggregateRows &rows = AggregateRowsOf(decided, aggregate);
	auto taken = rows.member_rows.find(&aggregate);
	if (taken != rows.member_rows.end() && taken->second != plan::AggregateRows::MemberRows::SCALAR && !over_query) {
		auto reads = rows.own_rows_reads.find(&aggregate);
		if (reads != rows.own_rows_reads.end()) {
			for (auto &entry : reads->second.columns) {
				out.insert(entry.first);
			}
		}
		return;
	}
	// Its filters and its argument, written here.
	for (auto &child : aggregate.children) {
		if (child->Is(NodeCode::FILTERS)) {
			ReadsOf(groups, decided, *child, own, vars, out);
		}
	}
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			ReadsOf(groups, decided, *child, own, vars, out);
		}
	}
}

// Each name a first mention registers: a table's read by name, or a variable's.
void TakeMentions(const std::vector<const AstNode *> &mentions, std::set<std::string> &taken) {
	for (auto *node : mentions) {
		taken.insert(node->Is(NodeCode::COLUMN) ? node->value : node->name);
	}
}

} // namespace

std::vector<const AstNode *> OwnRowsParts(const AstNode &aggregate, const plan::ScopeDecision &decided) {
	static const std::vector<const AstNode *> none;
	const std::vector<const AstNode *> &value_calls = decided.own_value_joins ? decided.own_value_joins->calls : none;
	std::vector<const AstNode *> own_parts(value_calls.begin(), value_calls.end());
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS)) {
			continue;
		}
		std::vector<const AstNode *> conditions;
		if (value_calls.empty()) {
			for (auto &cond : child->children) {
				conditions.push_back(cond.get());
			}
		} else {
			for (auto &cond : child->children) {
				CollectConjuncts(*cond, conditions);
			}
		}
		for (auto *cond : conditions) {
			if (std::find(value_calls.begin(), value_calls.end(), cond) == value_calls.end()) {
				own_parts.push_back(cond);
			}
		}
	}
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			own_parts.push_back(child.get());
		}
	}
	return own_parts;
}

void ReadsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &written,
             const std::function<bool(const std::string &)> &own, const PlannedVars &vars, std::set<std::string> &out) {
	// What CompileVariableValue, CompileColumn, BridgeColumn, the calls and the comparisons of keys find among this
	// compile's variables as they write it; an embedded query has a compiler of its own.
	if (written.Is(NodeCode::QUERY) || written.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	// What no enclosing query holds is registered here where it is read, if it was not before.
	auto read = [&](const std::string &alias) {
		if (own(alias) || !groups.scope.Enclosing(alias)) {
			out.insert(alias);
		}
	};
	if (LocalScopeAt(decided, written)) {
		// A negation or an arm reads the variables registered here that it names (CompileLocalVariables).
		std::set<std::string> named;
		plan::CollectAliases(written, named);
		for (auto &alias : named) {
			if (own(alias)) {
				out.insert(alias);
			}
		}
		return;
	}
	if (written.Is(NodeCode::FUNCTION_CALL) && plan::IsAggregateCall(written)) {
		ReadsOfAggregate(groups, decided, written, own, vars, out);
		return;
	}
	if (written.Is(NodeCode::VARIABLE)) {
		read(written.name);  // its path is the variable's, not a value read here
		return;
	} else if (written.Is(NodeCode::COLUMN)) {
		std::optional<plan::Bridge> bridge = plan::OwnedByBridge(written) ? plan::BridgeOfColumn(written) : std::nullopt;
		if (bridge) {
			read(bridge->source);
			read(bridge->target);
		} else if (!plan::OwnedByBridge(written)) {
			read(written.value);
		}
		// The variables its index places bind are bound there, not read (DecideIndexPlaces, DecideCalls).
		auto binds = decided.index_binds.find(&written);
		if (binds != decided.index_binds.end()) {
			for (auto &child : written.children) {
				if (!binds->second.count(child.get())) {
					ReadsOf(groups, decided, *child, own, vars, out);
				}
			}
			return;
		}
	} else if (written.Is(NodeCode::RELATIONSHIP_CALL) || written.Is(NodeCode::WEIGHTED_CALL)) {
		read(written.value);
		for (auto &child : written.children) {
			// The target: a relationship call's first unnamed constant, a weighted call's first child.
			if (child->Is(NodeCode::CONSTANT) && child->name.empty()) {
				read(child->value);
				break;
			}
			if (written.Is(NodeCode::WEIGHTED_CALL)) {
				break;
			}
		}
	}
	// A weighted call reads its value where it compares it, and the index values it does not bind
	// (CompileWeightedCall).
	auto call = written.Is(NodeCode::WEIGHTED_CALL) && written.ChildCount() >= 2 ? decided.calls.find(&written)
	                                                                             : decided.calls.end();
	for (auto &child : written.children) {
		bool unread = call != decided.calls.end() &&
		              ((child.get() == &written.Child(1) && call->second.value != CallDecision::Value::COMPARED) ||
		               call->second.binds.count(child.get()) > 0);
		if (!unread) {
			ReadsOf(groups, decided, *child, own, vars, out);
		}
	}
}

void PlanItemReads(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                   plan::ScopeDecision &decided) {
	// What is registered when the projections are written: the variables as planned, those only they name, and
	// every first mention but those of the parts written last (the items read only what is registered once they
	// are written, or mention it first themselves).
	decided.item_reads.clear();
	std::set<std::string> registered;
	TakeMentions(decided.binding_mentions, registered);
	TakeMentions(decided.grouping_mentions, registered);
	TakeMentions(decided.projected_variables, registered);
	for (auto &part : decided.part_mentions) {
		TakeMentions(part.second, registered);
	}
	auto here = [&](const std::string &alias) { return vars.Find(alias) || registered.count(alias) > 0; };
	for (auto *item : plan::ProjectedItems(root)) {
		if (!decided.scalar_isolation.Holds(item)) {
			ReadsOf(groups, decided, *item, here, vars, decided.item_reads[item]);
		}
	}
}

void PlanLateMentions(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                      plan::ScopeDecision &decided) {
	// Once every other part is written: what the variables as planned and the other parts' first mentions give is
	// registered by then.
	decided.late_mentions.clear();
	const plan::ScalarIsolation &isolation = decided.scalar_isolation;
	if (isolation.holders.empty() || groups.body != Body::QUERY) {
		return;
	}
	std::set<std::string> mentioned;
	TakeMentions(decided.binding_mentions, mentioned);
	TakeMentions(decided.grouping_mentions, mentioned);
	for (auto &part : decided.part_mentions) {
		TakeMentions(part.second, mentioned);
	}
	auto known = [&](const std::string &alias) { return vars.Find(alias) || mentioned.count(alias) > 0; };
	// The aggregates WriteAggregate writes here, into the query's rows: not one over a value its own filters bind
	// (its own compiler writes it), nor one over rows of its own (own_member_rows: what it mentions first joins
	// those rows).
	std::function<bool(const AstNode &)> into = [&](const AstNode &aggregate) {
		return !decided.rows.own_members.count(&aggregate) &&
		       PlannedOwnValueCalls(groups.scope, groups.own_rows_of, decided, aggregate, vars).empty();
	};
	// In the late phase's order: the filters, the projection items, then the sort keys.
	std::vector<const AstNode *> parts;
	std::set<const AstNode *> always_holding =
	    plan::DecideAlwaysHolding(plan::FilterConjuncts(root), groups.scope.options);
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (isolation.Holds(conjunct) && !decided.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided.held_filters.count(conjunct)) {
			parts.push_back(conjunct);
		}
	}
	for (auto *item : plan::ProjectedItems(root)) {
		if (isolation.Holds(item)) {
			parts.push_back(item);
		}
	}
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	if (options && isolation.sort_keys) {
		parts.push_back(options);
	}
	OwnRowsOf own_rows;
	own_rows.aggregate = groups.own_rows_of;
	if (own_rows.aggregate) {
		own_rows.parts = OwnRowsParts(*own_rows.aggregate, decided);
	}
	for (auto *part : parts) {
		std::vector<const AstNode *> first;
		WalkMentions(groups.scope, decided, own_rows, *part, true, known, first, &into, false);
		TakeMentions(first, mentioned);
		decided.late_mentions.emplace_back(part, std::move(first));
	}
}

std::string PrintMentionsAndReads(const AstNode &root, const plan::ScopeDecision &decided) {
	std::string out;
	for (auto *item : plan::ProjectedItems(root)) {
		auto found = decided.item_reads.find(item);
		if (found == decided.item_reads.end()) {
			continue;
		}
		std::string reads;
		for (auto &alias : found->second) {
			reads += " " + alias;
		}
		out += "item " + DumpTree(*item) + " reads" + (reads.empty() ? " nothing" : reads) + "\n";
	}
	for (auto &late : decided.late_mentions) {
		std::string first;
		for (auto *node : late.second) {
			first += " " + DumpTree(*node);
		}
		out += "late " + DumpTree(*late.first) + " mentions" + (first.empty() ? " nothing" : first) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
