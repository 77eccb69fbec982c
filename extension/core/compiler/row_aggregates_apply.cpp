// The row_aggregates pass over every query of a tree (ApplyRowAggregates), the record of what it decided for
// each (RecordRowAggregates) and the print of one decision (PrintRowAggregates); the decisions and the rewrite
// are row_aggregates.cpp's.
#include "plan_passes.hpp"
#include "row_aggregates.hpp"
#include "tree_refusal.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// ApplyRowAggregates, and into `record` (not null) each query's decision, as RecordRowAggregates prints it.
void ApplyRowAggregatesTo(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                          std::string *record) {
	if (!PassEnabled(options, ROW_AGGREGATES)) {
		return;
	}
	// Outermost first: a query's rewrite leaves the queries inside it where they stood (an aggregate over rows
	// of its own becomes a query of aggregates, which the pass leaves alone).
	std::vector<AstNode *> pending {&root};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		const AstNode *items = node->Is(NodeCode::QUERY) ? node->FindChild(NodeCode::PROJECTIONS) : nullptr;
		if (record && items) {
			*record += "query " + DumpTree(*items) + "\n";
		}
		if (node->Is(NodeCode::QUERY)) {
			if (auto rows = DecideRowAggregates(*node, root, catalog, options)) {
				if (!rows->refused.empty()) {
					compile::Fail(*node->FindChild(NodeCode::FILTERS), rows->refused);
				}
				if (record) {
					*record += PrintRowAggregates(rows);
				}
				RewriteRowAggregates(*node, *rows);
			} else if (auto walks = DecideWalkAggregates(*node, root, catalog)) {
				if (record) {
					*record += "over walks: " + PrintRowAggregates(walks);
				}
				// The items keep the names the aggregates gave them.
				AstNode *projections = nullptr;
				for (auto &child : node->children) {
					if (child->Is(NodeCode::PROJECTIONS)) {
						projections = child.get();
					}
				}
				std::vector<AstNodePtr *> slots;
				for (auto &item : projections->children) {
					if (item->Is(NodeCode::FUNCTION_CALL) && item->name == "distinct") {
						for (auto &value : item->children) {
							slots.push_back(&value);
						}
					} else {
						slots.push_back(&item);
					}
				}
				std::vector<std::string> names;
				const AstNode *sources = node->FindChild(NodeCode::SOURCES);
				for (auto *slot : slots) {
					bool named = (*slot)->Is(NodeCode::ALIAS) || !IsAggregateCall(**slot) || !sources;
					names.push_back(named ? std::string() : UnnamedItemName(**slot, *sources, catalog, options));
				}
				RewriteRowAggregates(*node, *walks);
				for (size_t i = 0; i < names.size(); i++) {
					if (!names[i].empty()) {
						auto alias = NewNode(NodeCode::ALIAS, names[i]);
						alias->children.push_back(std::move(*slots[i]));
						*slots[i] = std::move(alias);
					}
				}
			} else {
				std::vector<const AstNode *> rows = DecideRowGroups(*node, root, catalog);
				if (record) {
					std::string grouped;
					for (auto *item : rows) {
						grouped += " " + DumpTree(*item);
					}
					*record += grouped.empty() ? std::string("none\n") : "grouped by its rows'" + grouped + "\n";
				}
				const AstNode *sources = node->FindChild(NodeCode::SOURCES);
				// An aggregate item keeps the name it has grouped by its own keys (count(b.id), not its
				// sub-query's text).
				auto name = [&](AstNodePtr &item) {
					std::string shown = IsAggregateCall(*item) && !item->Is(NodeCode::ALIAS)
					                        ? UnnamedItemName(*item, *sources, catalog, options)
					                        : std::string();
					if (!shown.empty()) {
						auto alias = NewNode(NodeCode::ALIAS, shown);
						alias->children.push_back(std::move(item));
						item = std::move(alias);
					}
				};
				for (auto &child : node->children) {
					if (rows.empty()) {
						break;
					}
					if (child->Is(NodeCode::GROUPING)) {
						for (auto *item : rows) {
							child->children.push_back(CopyTree(*item));
						}
					} else if (child->Is(NodeCode::PROJECTIONS)) {
						for (auto &item : child->children) {
							if (item->Is(NodeCode::FUNCTION_CALL) && item->name == "distinct") {
								for (auto &value : item->children) {
									name(value);
								}
							} else {
								name(item);
							}
						}
					}
				}
			}
		}
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			pending.push_back(child->get());
		}
	}
}

} // namespace

void ApplyRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	ApplyRowAggregatesTo(root, catalog, options, nullptr);
}

std::string RecordRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string record;
	ApplyRowAggregatesTo(root, catalog, options, &record);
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
