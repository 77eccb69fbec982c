// The parts whose walks' readings fix a query's rows to a step, the totals the parts written once the private totals
// are decided read, and the aggregates written apart as sub-queries of their own with the keys they read through rows
// of their own: decided over the scope's context and the decision so far (scope_aggregates.hpp).
#include "scope_aggregates.hpp"

#include "apart_aggregates.hpp"
#include "keys_own_rows.hpp"
#include "own_condition_rows.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

// Works out, once the private totals are settled, which written parts fix a query's rows, which
// aggregates the remaining parts read as totals, and which aggregates become sub-queries whose
// keys have rows of their own. PathStepPartsOf lays the parts out in one list with two boundary
// indexes, and DecideReadingTotals scans that list from the first boundary. DecideApartAggregates
// then uses those totals through ApartQueryOf, so it has to run after them. The decisions gather
// in the shared ScopeDecision, which PrintApartDecisions prints.
PathStepParts PathStepPartsOf(const GroupScope &groups, const AstNode &root,
                              const std::vector<plan::PrimitiveBinding> &bindings, const plan::ScopeDecision &decided) {
	PathStepParts out;
	std::vector<const AstNode *> &parts = out.parts;
	std::vector<const AstNode *> late;
	for (auto &binding : bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			continue;
		}
		// An equality contributes only the value it binds; the other kinds contribute their whole
		// conjunct.
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY ? binding.value : binding.conjunct;
		// One weighted call can bind several variables and so stand behind several bindings; it
		// must enter the list once, at its first place.
		if (written && std::find(parts.begin(), parts.end(), written) == parts.end()) {
			parts.push_back(written);
		}
	}
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	if (grouping && groups.body == Body::QUERY) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				parts.push_back(key.get());
			}
		}
	}
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, groups.scope.options);
	for (auto *conjunct : conjuncts) {
		if (decided.consumed.count(conjunct) || always_holding.count(conjunct)) {
			continue;
		}
		(decided.scalar_isolation.Holds(conjunct) ? late : parts).push_back(conjunct);
	}
	// With two bound parts, one key and three filters of which one is isolated, totals_from is 2 +
	// 1 + 2 = 5. Two projections, one of them isolated, and early sort keys then make late_from 7,
	// and the isolated filter and projection bring the list to 9.
	out.totals_from = parts.size();
	std::vector<const AstNode *> late_items;
	if (groups.body == Body::QUERY) {
		for (auto *item : plan::ProjectedItems(root)) {
			(decided.scalar_isolation.Holds(item) ? late_items : parts).push_back(item);
		}
	}
	const AstNode *options = groups.body == Body::QUERY ? root.FindChild(NodeCode::OPTIONS) : nullptr;
	bool late_options = decided.scalar_isolation.sort_keys;
	if (options && !late_options) {
		parts.push_back(options);
	}
	// Written last, once the query's rows are known: the filters, the projections, then the sort keys.
	out.late_from = parts.size();
	parts.insert(parts.end(), late.begin(), late.end());
	parts.insert(parts.end(), late_items.begin(), late_items.end());
	if (options && late_options) {
		parts.push_back(options);
	}
	return out;
}

void DecideReadingTotals(const PathStepParts &parts, plan::ScopeDecision &decided) {
	// Cleared first, so a repeated decision keeps no aggregate from an earlier one.
	decided.reading_totals.clear();
	for (size_t i = parts.totals_from; i < parts.parts.size(); i++) {
		AggregatesWrittenIn(decided.written_apart, *parts.parts[i], decided.reading_totals);
	}
}

std::set<std::string> DeferredVariables(const GroupScope &groups, const plan::ScopeDecision &decided) {
	std::set<std::string> deferred;
	if (decided.scopes && !decided.own_scope) {
		for (auto &entry : decided.scopes->deferred) {
			deferred.insert(entry.first);
		}
	}
	// The loop below dereferences optional_apart, so a scope without it has to leave here with
	// only the variables gathered above.
	if (!groups.root || (groups.body != Body::QUERY && groups.body != Body::AGGREGATE_ROWS) || !groups.optional_apart) {
		return deferred;
	}
	const AstNode *own = groups.own_rows_of;
	for (auto &taken : *groups.optional_apart) {  // OptionalApart: a copy of the compile's aggregate takes the same ones
		// An aggregate's own rows must still read the variables taken for it. If A takes x and B
		// takes y, A's rows defer only y, while the query itself, where own is null, defers both.
		if (taken.first != own && !(own && SameTree(*taken.first, *own))) {
			deferred.insert(taken.second.begin(), taken.second.end());
		}
	}
	return deferred;
}

plan::ApartQuery ApartQueryOf(const GroupScope &groups, const plan::ScopeDecision &decided,
                              const std::vector<const AstNode *> &calls) {
	plan::ApartQuery query;
	// The query refers to most decisions by address. It is itself stored in the ScopeDecision it
	// points into, so that object has to stay in place while the query is in use.
	query.root = groups.root;
	query.own_rows_of = groups.own_rows_of;
	query.aggregate_rows = groups.body == Body::AGGREGATE_ROWS;
	query.rollup = groups.root && plan::GroupingOfQuery(groups.scope.plan, *groups.root) == plan::GroupingKind::ROLLUP;
	query.grouped_by_keys = decided.grouped_by_keys;
	query.implicit_keys = decided.implicit_keys;
	query.private_totals = &decided.private_totals;
	query.scalar_aggregates = &groups.scope.scalar_aggregates;
	query.written_apart = &decided.written_apart;
	query.group_values = &decided.group_values;
	query.filter_rows = &decided.filter_rows;
	query.rows = &decided.rows;
	for (auto *call : calls) {
		if (!groups.value_calls(*call).empty()) {
			query.own_values.insert(call);
		}
		// Found only if DecideReadingTotals has already run for this scope.
		if (decided.reading_totals.count(call)) {
			query.reading_totals.insert(call);
		}
	}
	return query;
}

plan::KeysOwnQuery KeysOwnQueryOf(const GroupScope &groups, const plan::ScopeDecision &decided) {
	plan::KeysOwnQuery query;
	query.root = groups.root;
	query.query_body = groups.body == Body::QUERY;
	query.plan = &groups.scope.plan;
	query.catalog = &groups.scope.catalog;
	query.deferred = DeferredVariables(groups, decided);
	return query;
}

void DecideApartAggregates(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided) {
	decided.apart_query = ApartQueryOf(groups, decided, plan::ApartCalls(root, &decided.written_apart));
	decided.apart_aggregates = plan::DecideApartAggregates(root, *decided.apart_query, groups.scope.options);
	// Over the aggregates written apart that PerKeyAggregate writes over rows of their own compile: not those a
	// total of their own rows stands for (written before it reads the keys' sources).
	decided.keys_own_rows.emplace();
	// From here an engaged keys_own_rows without entries means decided and none found, which
	// differs from not decided at all.
	plan::KeysOwnQuery query = KeysOwnQueryOf(groups, decided);
	for (auto &[call, apart] : decided.apart_aggregates->calls) {
		// In a query body a total of its own rows is passed over only when it has keys, a
		// condition of its own rows with or without them. In other bodies only a call without a
		// decision is skipped.
		if (!apart || (groups.body == Body::QUERY && ((!apart->keys.empty() && plan::TotalOfItsOwnRows(root, *call)) ||
		                                              plan::ConditionOfItsOwnRows(root, *call)))) {
			continue;
		}
		std::set<std::string> own = plan::DecideKeysOwnRows(*call, apart->keys, query, groups.scope.options);
		// A call missing from the map therefore has no key with rows of its own, or was skipped
		// above.
		if (!own.empty()) {
			decided.keys_own_rows->calls[call] = std::move(own);
		}
	}
}

std::string PrintApartDecisions(const AstNode &root, const plan::ScopeDecision &decided) {
	// The set is keyed by node address, so printing in tree order keeps the text the same from run
	// to run.
	std::string out = plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		return decided.reading_totals.count(&node) ? "reading totals " + DumpTree(node) + "\n" : std::string();
	});
	if (decided.apart_query) {
		out += plan::PrintApartQuery(*decided.apart_query, root);
	}
	if (decided.apart_aggregates) {
		out += plan::PrintApartAggregates(*decided.apart_aggregates, root);
	}
	if (decided.keys_own_rows) {
		out += plan::PrintKeysOwnRows(*decided.keys_own_rows, root);
	}
	return out;
}

} // namespace compile
} // namespace sovra
