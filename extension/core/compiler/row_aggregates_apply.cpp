// The row_aggregates pass over every query of a tree (ApplyRowAggregates): each query's decision read from the
// tree's plan as it stands (DecideQueryRowAggregates) and then applied (ApplyQueryRowAggregates); the record of
// what it decided for each (RecordRowAggregates) and the print of one decision (PrintRowAggregates). The
// deciders and the rewrite of a query's aggregates are row_aggregates.cpp's.
#include "plan_passes.hpp"
#include "row_aggregates.hpp"
#include "tree_refusal.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// The slots of the query's items, a distinct(...)'s values in its place.
std::vector<AstNodePtr *> ItemSlots(AstNode &query) {
	std::vector<AstNodePtr *> slots;
	for (auto &child : query.children) {
		if (!child->Is(NodeCode::PROJECTIONS)) {
			continue;
		}
		for (auto &item : child->children) {
			if (item->Is(NodeCode::FUNCTION_CALL) && item->name == "distinct") {
				for (auto &value : item->children) {
					slots.push_back(&value);
				}
			} else {
				slots.push_back(&item);
			}
		}
	}
	return slots;
}

// Per slot of the query's items, the name an unnamed aggregate has before the rewrite makes it another node
// (count(b.id), not its sub-query's text); "" for any other item.
std::vector<std::string> ItemNames(AstNode &query, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::vector<std::string> names;
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	for (AstNodePtr *slot : ItemSlots(query)) {
		bool named = (*slot)->Is(NodeCode::ALIAS) || !IsAggregateCall(**slot) || !sources;
		names.push_back(named ? std::string() : UnnamedItemName(**slot, *sources, catalog, options));
	}
	return names;
}

// ApplyRowAggregatesKeepingPlan, and into `record` (not null) each query's decision, as RecordRowAggregates
// prints it.
std::optional<TreePlan> ApplyRowAggregatesTo(AstNode &root, const CatalogSnapshot &catalog,
                                             const CompileOptions &options, std::string *record,
                                             std::optional<TreePlan> held) {
	if (!PassEnabled(options, ROW_AGGREGATES)) {
		return std::nullopt;
	}
	// The plan of the tree as it stands (the one held for it, where there is one), shared by the decisions of its
	// queries until a rewrite changes it.
	std::optional<TreePlan> tree = std::move(held);
	if (!tree) {
		tree.emplace(root, catalog);
	}
	// Outermost first: a query's rewrite leaves the queries inside it where they stood (an aggregate over rows
	// of its own becomes a query of aggregates, which the pass leaves alone).
	std::vector<AstNode *> pending {&root};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::QUERY)) {
			QueryRowAggregates decided = DecideQueryRowAggregates(*node, *tree, catalog, options);
			if (record) {
				const AstNode *items = node->FindChild(NodeCode::PROJECTIONS);
				*record += (items ? "query " + DumpTree(*items) + "\n" : std::string()) +
				           PrintQueryRowAggregates(decided);
			}
			if (ApplyQueryRowAggregates(decided)) {
				tree.emplace(root, catalog);
			}
		}
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			pending.push_back(child->get());
		}
	}
	// Renewed after the last rewrite: the plan of the tree the pass leaves.
	return tree;
}

} // namespace

QueryRowAggregates DecideQueryRowAggregates(AstNode &query, TreePlan &tree, const CatalogSnapshot &catalog,
                                            const CompileOptions &options) {
	QueryRowAggregates decided;
	decided.query = &query;
	if (!query.Is(NodeCode::QUERY)) {
		return decided;
	}
	if ((decided.aggregates = DecideRowAggregates(query, tree, catalog, options))) {
		decided.shape = QueryRowAggregates::Shape::ROWS;
	} else if ((decided.aggregates = DecideWalkAggregates(query, tree))) {
		decided.shape = QueryRowAggregates::Shape::WALKS;
		decided.names = ItemNames(query, catalog, options);
	} else if (!(decided.grouped = DecideRowGroups(query, tree)).empty()) {
		decided.shape = QueryRowAggregates::Shape::ROW_GROUPS;
		decided.names = ItemNames(query, catalog, options);
	}
	return decided;
}

bool ApplyQueryRowAggregates(const QueryRowAggregates &decided) {
	AstNode &query = *decided.query;
	switch (decided.shape) {
	case QueryRowAggregates::Shape::NONE:
		return false;
	case QueryRowAggregates::Shape::ROWS:
		if (!decided.aggregates->refused.empty()) {
			compile::Fail(*query.FindChild(NodeCode::FILTERS), decided.aggregates->refused);
		}
		RewriteRowAggregates(query, *decided.aggregates);
		return true;
	case QueryRowAggregates::Shape::WALKS:
	case QueryRowAggregates::Shape::ROW_GROUPS:
		break;
	}
	// The items keep the names the aggregates had: each slot is the same node after the rewrite, which makes
	// an aggregate over its walk another node in place.
	std::vector<AstNodePtr *> slots = ItemSlots(query);
	if (decided.shape == QueryRowAggregates::Shape::WALKS) {
		RewriteRowAggregates(query, *decided.aggregates);
	} else {
		for (auto &child : query.children) {
			if (child->Is(NodeCode::GROUPING)) {
				for (auto *item : decided.grouped) {
					child->children.push_back(CopyTree(*item));
				}
			}
		}
	}
	for (size_t i = 0; i < slots.size() && i < decided.names.size(); i++) {
		if (!decided.names[i].empty()) {
			auto alias = NewNode(NodeCode::ALIAS, decided.names[i]);
			alias->children.push_back(std::move(*slots[i]));
			*slots[i] = std::move(alias);
		}
	}
	return true;
}

std::string PrintQueryRowAggregates(const QueryRowAggregates &decided) {
	switch (decided.shape) {
	case QueryRowAggregates::Shape::ROWS:
		return PrintRowAggregates(decided.aggregates);
	case QueryRowAggregates::Shape::WALKS:
		return "over walks: " + PrintRowAggregates(decided.aggregates);
	case QueryRowAggregates::Shape::ROW_GROUPS: {
		std::string grouped;
		for (auto *item : decided.grouped) {
			grouped += " " + DumpTree(*item);
		}
		return "grouped by its rows'" + grouped + "\n";
	}
	case QueryRowAggregates::Shape::NONE:
		break;
	}
	return "none\n";
}

std::optional<TreePlan> ApplyRowAggregatesKeepingPlan(AstNode &root, const CatalogSnapshot &catalog,
                                                      const CompileOptions &options, std::optional<TreePlan> held) {
	return ApplyRowAggregatesTo(root, catalog, options, nullptr, std::move(held));
}

void ApplyRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	ApplyRowAggregatesTo(root, catalog, options, nullptr, std::nullopt);
}

std::string RecordRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string record;
	ApplyRowAggregatesTo(root, catalog, options, &record, std::nullopt);
	return record;
}

std::string PrintRowAggregates(const std::optional<RowAggregates> &decision) {
	if (!decision) {
		return "none";
	}
	if (!decision->refused.empty()) {
		return "refused: " + decision->refused;
	}
	std::string out;
	for (auto &aggregate : decision->aggregates) {
		if (aggregate.kind == RowAggregates::Kind::WINDOW) {
			out += std::string(aggregate.row_totals ? "window of the rows' totals " : "window ") +
			       DumpTree(*aggregate.call) + "\n";
			for (auto *comparison : aggregate.pair_tests) {
				out += "pair test " + DumpTree(*comparison) + " written as its call\n";
			}
		} else {
			std::string own;
			for (auto &alias : aggregate.own) {
				own += (own.empty() ? "" : " ") + alias;
			}
			out += "own rows " + DumpTree(*aggregate.call) + "; over " + own + "\n";
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra
