// The outermost query's decisions on its groups and clauses taken from its frame's context and its decision alone
// (OutermostGroups), as the pass decide_scopes takes them, and the print of those decisions.
#include "scope_groups.hpp"

#include "apart_aggregates.hpp"
#include "identity_reads.hpp"
#include "scope_mentions.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <string>

namespace sovra {
namespace compile {

// The callbacks set here keep references to `decided` and to the catalog, options and CTE names
// reached through `scope`, so all of these must outlive the returned GroupScope. They look into
// `decided` when called, not when built, so one GroupScope also sees decisions added after it was
// made.
GroupScope OutermostGroups(const ScopeContext &scope, const AstNode &root, const plan::ScopeDecision &decided,
                           const std::map<const AstNode *, std::set<std::string>> *optional_apart) {
	GroupScope groups {scope, Body::QUERY, &root, nullptr, {}, {}, {}, optional_apart, {}, {}, {}};
	groups.writing = [&decided](const AstNode &aggregate, bool projection) {
		// A missing map and an aggregate missing from it both end in the failure below, so no
		// default writing is made up for an undecided aggregate.
		if (decided.writings) {
			auto found = decided.writings->find(&aggregate);
			if (found != decided.writings->end()) {
				return projection ? found->second.item : found->second.condition;
			}
		}
		FailText("internal error: the outermost query's aggregate " + DumpTree(aggregate) +
		         " was asked how it is written before the decisions on its aggregates took it");
	};
	groups.apart_aggregate = [&decided](const AstNode &aggregate) {
		// Absence has two levels: a null pointer means the aggregate was never decided and fails,
		// while an empty optional is a decided answer and is returned as it stands.
		const std::optional<ApartAggregate> *found =
		    decided.apart_aggregates ? decided.apart_aggregates->Find(aggregate) : nullptr;
		if (!found) {
			FailText("internal error: the outermost query's aggregate " + DumpTree(aggregate) +
			         " was asked whether it is written apart before the decisions on its aggregates took it");
		}
		return *found;
	};
	groups.value_calls = [&decided](const AstNode &aggregate) {
		if (!decided.value_calls) {
			FailText("internal error: the outermost query's aggregate " + DumpTree(aggregate) +
			         " was asked the calls binding values for its rows before they were decided");
		}
		// Once the map exists, an aggregate without an entry is an ordinary case and gets an empty
		// list; only the absence of the whole map is an error.
		auto found = decided.value_calls->find(&aggregate);
		return found == decided.value_calls->end() ? std::vector<const AstNode *>() : found->second;
	};
	// Whether a concept's rows read values from other tables of its identity is the catalog's to answer.
	groups.reads_identity_values = [&catalog = scope.catalog, &options = scope.options, &ctes = scope.cte_names](
	                                   const ConceptRows &rows, const std::set<std::string> &columns) {
		auto read = [&columns]() -> const std::set<std::string> & { return columns; };
		return !DecideIdentityReads(catalog, options, ctes, rows, read).values.empty();
	};
	groups.statement_rows = true;
	// A member read's owner is one of its variables as planned: no query encloses it.
	groups.member_owners = [](const PlannedVars *planned) {
		return PlannedMemberOwners(planned, nullptr);
	};
	return groups;
}

// The decisions are looked up node by node along the tree, so the order inside the key vectors
// does not show in the print. A node standing in several lists gets one line for each, in the
// fixed order below.
std::string PrintGroupDecisions(const AstNode &root, const plan::ScopeDecision &decided) {
	const plan::ScopeDecision::GroupKeys &keys = decided.group_keys;
	// Nodes are matched by address, so two equal expressions stay distinct. With a `joining` set,
	// a listed node absent from it is marked, as in "item <tree> grouped already"; a null set, as
	// for the keys, means no mark.
	auto taken = [](const std::vector<const AstNode *> &nodes, const std::set<const AstNode *> *joining,
	                const char *what, const AstNode &node) {
		if (std::find(nodes.begin(), nodes.end(), &node) == nodes.end()) {
			return std::string();
		}
		return std::string(what) + " " + DumpTree(node) +
		       (joining && !joining->count(&node) ? " grouped already" : "") + "\n";
	};
	return plan::PrintInTreeOrder(root, [&](const AstNode &node) {
		std::string out = decided.grouped_items.count(&node) ? "groups " + DumpTree(node) + "\n" : "";
		out += taken(keys.keys, nullptr, "key", node);
		out += taken(keys.items, &keys.joining, "item", node);
		out += taken(keys.values, &keys.joining, "value", node);
		out += taken(keys.windows, &keys.windows_joining, "window value", node);
		out += taken(keys.correlated, &keys.correlated_joining, "correlated", node);
		auto clause = decided.clauses.find(&node);
		if (clause != decided.clauses.end()) {
			out += std::string(ClauseName(clause->second)) + " " + DumpTree(node) + "\n";
		}
		out += decided.nested_aggregates.count(&node) ? "nested " + DumpTree(node) + "\n" : "";
		return out;
	});
}

} // namespace compile
} // namespace sovra
