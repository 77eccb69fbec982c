// The keys a grouped query's GROUP BY takes from its tree, decided before any of its sources is registered
// (SourcesDecision::group_keys), and their print.
#include "compile_context.hpp"

namespace sovra {
namespace compile {

namespace {

// Whether a projection item is a constant, named or not: one value for the query, never a key.
bool ConstantItem(const AstNode &item) {
	return item.Is(NodeCode::CONSTANT) ||
	       (item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 && item.Child(0).Is(NodeCode::CONSTANT));
}

} // namespace

void QueryCompiler::DecideGroupKeys(const AstNode &root) {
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
	for (auto *item : decided_.group_keys.items) {
		out += "item " + DumpTree(*item) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
