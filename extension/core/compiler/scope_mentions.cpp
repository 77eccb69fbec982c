// What a query's parts mention first and read where they are written, decided before any of its sources is
// registered over the tree, the plan and the decisions so far (scope_aggregates.hpp): the walks the writers' first
// mentions follow (WalkMentions), the variables each item reads (PlanItemReads) and what the parts written last
// mention first (PlanLateMentions).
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

void WalkMentions(const ScopeContext &scope, const AstNode *own_rows_of, const plan::ScopeDecision &decided,
                  const AstNode &written, bool variables, const std::function<bool(const std::string &)> &known,
                  std::vector<const AstNode *> &out, const std::function<bool(const AstNode &)> *into,
                  bool as_written) {
	// What CompileVariableValue, CompileEntityEquality and CompileColumn find nowhere in scope as they write it. An
	// aggregate's argument and filters may be written by a compiler of its own (rows per key, a value of its own),
	// which registers what it reads there. The parts beside a negation's existence test (plan::LocalWrite::beside)
	// are this compile's too, and so are walked, up to what compiles of their own write in them.
	if (decided.written_apart.count(&written) || (plan::IsAggregateCall(written) && !(into && (*into)(written)))) {
		return;
	}
	auto walk = [&](const AstNode &part) {
		WalkMentions(scope, own_rows_of, decided, part, variables, known, out, into, as_written);
	};
	if (&written == own_rows_of) {
		// Written into its own rows in the order WriteAggregate writes its parts.
		for (auto *part : OwnRowsParts(written, decided)) {
			walk(*part);
		}
		return;
	}
	const std::string *alias = nullptr;
	if (variables && written.Is(NodeCode::VARIABLE) &&
	    (written.value == "Primitive" || scope.catalog.FindConcept(written.value) != nullptr) &&
	    !scope.Deferred(written.name)) {
		alias = &written.name;
	} else if (written.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(written) &&
	           (scope.cte_names.count(written.value) || written.value.find('.') != std::string::npos)) {
		alias = &written.value;
	}
	// The rows of one aggregate (PerKeyAggregate) read the query's own sources anew, the tables it reads by name
	// among them: the queries around that query enclose them (ScopeContext::enclosing).
	if (alias && !alias->empty() && !known(*alias) && !scope.Enclosing(*alias) &&
	    std::none_of(out.begin(), out.end(), [&](const AstNode *named) {
		    return (named->Is(NodeCode::COLUMN) ? named->value : named->name) == *alias;
	    })) {
		out.push_back(&written);
	}
	// A weighted call already decided (DecideCalls, DecideOtherCalls) whose value is named nowhere else: nothing
	// reads that value and the writer registers it nowhere (CompileWeightedCall).
	auto call = written.Is(NodeCode::WEIGHTED_CALL) && written.ChildCount() >= 2 ? decided.calls.find(&written)
	                                                                             : decided.calls.end();
	const AstNode *unread =
	    call != decided.calls.end() && call->second.value == CallDecision::Value::NAMED_NOWHERE_ELSE ? &written.Child(1)
	                                                                                              : nullptr;
	if (as_written && plan::IsAggregateCall(written)) {
		for (auto *part : plan::AggregatePartsAsWritten(written)) {
			walk(*part);
		}
		return;
	}
	for (auto &child : written.children) {
		if (child.get() != unread) {
			walk(*child);
		}
	}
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
	for (auto *part : parts) {
		std::vector<const AstNode *> first;
		WalkMentions(groups.scope, groups.own_rows_of, decided, *part, true, known, first, &into, false);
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
