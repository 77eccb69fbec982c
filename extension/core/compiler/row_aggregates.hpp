// The decisions of row_aggregates (row_aggregates.cpp), each read from the plan of the tree as the queries around
// it left it (TreePlan), and the record of what the pass decided for one query, which its rewrite applies
// (row_aggregates_apply.cpp).
#pragma once

#include "bound_plan.hpp"
#include "plan_passes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// DecideRowAggregates of one query of the tree that `tree` binds.
std::optional<RowAggregates> DecideRowAggregates(const AstNode &query, TreePlan &tree, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options);
// The aggregates over walks of their own that a query's items are (m.select(u.id, count(p.path_id).per(u))),
// each written as the embedded query over its walk; nothing when the query has not that shape.
std::optional<RowAggregates> DecideWalkAggregates(const AstNode &query, TreePlan &tree);
// The items that join the grouping of a query whose items read values its per() keys do not hold.
std::vector<const AstNode *> DecideRowGroups(const AstNode &query, TreePlan &tree);

// What the pass decided for one query of the tree, the first of its three shapes that the query has: its
// conditions' aggregates as values of each row (ROWS), its items' aggregates over walks of their own (WALKS),
// the items that join its grouping (ROW_GROUPS), or none. Decided once, on the tree's plan as it stands when the
// pass reaches the query; the rewrite (ApplyQueryRowAggregates) applies it and decides nothing.
struct QueryRowAggregates {
	enum class Shape { NONE, ROWS, WALKS, ROW_GROUPS };
	AstNode *query = nullptr;
	Shape shape = Shape::NONE;
	std::optional<RowAggregates> aggregates;  // ROWS (a refusal too), WALKS
	std::vector<const AstNode *> grouped;     // ROW_GROUPS
	// WALKS, ROW_GROUPS: per item of the query (a distinct(...)'s values in its place), the name an unnamed
	// aggregate keeps once it is rewritten (UnnamedItemName of the query as it was); "" for none.
	std::vector<std::string> names;
};

// ApplyRowAggregates, its first decisions read from `held` (the plan of the tree as it stands, where the rewrite
// before it left one), returning the plan of the tree as the pass leaves it: the one its last decisions read, as
// it stands after the pass's last rewrite (bound where a decision after that rewrite asked for it, else still to
// bind); nothing when the pass is off.
std::optional<TreePlan> ApplyRowAggregatesKeepingPlan(AstNode &root, const CatalogSnapshot &catalog,
                                                      const CompileOptions &options, std::optional<TreePlan> held);

// The pass's decision for `query` (a node of the tree `tree` binds), or none when it is no query.
QueryRowAggregates DecideQueryRowAggregates(AstNode &query, TreePlan &tree, const CatalogSnapshot &catalog,
                                            const CompileOptions &options);
// The decision applied to its query: a refusal fails naming the query's filters (CompileError); true when the
// tree changed (a plan of it read before is then none of the tree's).
bool ApplyQueryRowAggregates(const QueryRowAggregates &decided);
// The decision as RecordRowAggregates prints it, after the query's line: PrintRowAggregates of its aggregates
// ("over walks: " before those of WALKS), "grouped by its rows' <items>", or "none".
std::string PrintQueryRowAggregates(const QueryRowAggregates &decided);

} // namespace plan
} // namespace sovra
