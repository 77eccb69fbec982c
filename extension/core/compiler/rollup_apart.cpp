// Rollup apart (see plan_passes.hpp): a rollup whose keys read variables that nothing relates, beside totals of
// each. In one statement every total would range over the rows of each variable joined with every other's;
// each level of the rollup is the query grouped by the keys it keeps, its totals taken apart, and the levels'
// rows are the answer. So is a rollup whose totals range over rows one statement would repeat or drop (a
// variable only an aggregate names, a member of many targets beside totals that do not read it).
#include "bound_scopes.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

// `root` grouped by the first `kept` keys of its rollup (a grouping of its own), less the items that are keys
// it rolls up; in `positions`, each item's 1-based position among the items left, 0 for one rolled up.
AstNodePtr Level(const AstNode &root, const AstNode &rollup, size_t kept, std::vector<size_t> &positions) {
	AstNodePtr level = CopyTree(root);
	positions.clear();
	for (auto &child : level->children) {
		if (child->Is(NodeCode::GROUPING)) {
			child->name.clear();
			child->children.resize(kept);
		} else if (child->Is(NodeCode::PROJECTIONS)) {
			std::vector<AstNodePtr> left;
			for (auto &item : child->children) {
				const AstNode &inner = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->Child(0) : *item;
				bool rolled = false;
				for (size_t k = kept; k < rollup.ChildCount(); k++) {
					rolled = rolled || SameTree(inner, rollup.Child(k));
				}
				positions.push_back(rolled ? 0 : left.size() + 1);
				if (!rolled) {
					left.push_back(std::move(item));
				}
			}
			child->children = std::move(left);
		}
	}
	return level;
}

} // namespace

std::optional<CompileResult> WriteRollupApart(const AstNode &root, const CatalogSnapshot &catalog,
                                              const CompileOptions &options) {
	const AstNode *rollup = root.FindChild(NodeCode::GROUPING);
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY) || !rollup || rollup->name.empty() ||
	    rollup->children.empty() || (options_node && !options_node->children.empty()) || !projections ||
	    DistinctProjection(root) || (root.FindChild(NodeCode::CTES) && root.FindChild(NodeCode::CTES)->ChildCount())) {
		return std::nullopt;
	}
	for (auto &item : projections->children) {
		if (!item->Is(NodeCode::ALIAS) && !item->Is(NodeCode::COLUMN) && !item->Is(NodeCode::VARIABLE) &&
		    !IsAggregateCall(*item)) {
			return std::nullopt;  // grouping(...) and values of totals: one value per level, not written here
		}
		if (item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 && !IsAggregateCall(item->Child(0)) &&
		    !item->Child(0).Is(NodeCode::COLUMN) && !item->Child(0).Is(NodeCode::VARIABLE)) {
			return std::nullopt;
		}
	}
	std::set<std::string> keyed;
	CollectAliases(*rollup, keyed);
	// Where one statement would repeat or drop the rows some totals range over (a variable only they name, a
	// member reaching many targets beside totals that do not read it), every level is written as the query
	// grouped by the keys it keeps, which takes those totals over rows of their own.
	bool levels = RollupLevelsApart(root, catalog);
	if (keyed.size() < 2 && !levels) {
		return std::nullopt;  // the keys of one variable: the totals of others are values beside every level
	}
	// The finest level first: its statement names the columns. Only where its totals are taken apart (keys
	// over variables that nothing relates, or the levels apart); otherwise one statement rolls the rows up as
	// they are.
	std::vector<size_t> positions;
	AstNodePtr finest = Level(root, *rollup, rollup->ChildCount(), positions);
	std::optional<CompileResult> apart = WriteTotalsApart(*finest, catalog, options);
	if (!apart && levels) {
		apart = CompileRewritten(std::move(finest), catalog, options);
	}
	if (!apart) {
		return std::nullopt;
	}
	CompileResult out = std::move(*apart);
	out.sql = "SELECT * FROM (" + out.sql + ")";
	out.graph_answer_call_at = out.graph_answer_tail = 0;
	for (size_t kept = rollup->ChildCount(); kept-- > 0;) {
		AstNodePtr level = Level(root, *rollup, kept, positions);
		if (std::all_of(positions.begin(), positions.end(), [](size_t at) { return at == 0; })) {
			return std::nullopt;  // a level of keys alone: nothing of it is a total
		}
		CompileResult written = CompileRewritten(std::move(level), catalog, options);
		std::string columns;
		for (size_t at : positions) {
			columns += (columns.empty() ? "" : ", ") + (at == 0 ? std::string("NULL") : "#" + std::to_string(at));
		}
		out.sql += " UNION ALL SELECT " + columns + " FROM (" + written.sql + ")";
		out.contradiction = out.contradiction && written.contradiction;
		out.compile_passes += written.compile_passes;
		out.rests_on_asserted_key = out.rests_on_asserted_key || written.rests_on_asserted_key;
	}
	return out;
}

} // namespace plan
} // namespace sovra
