// Conditions on totals in a query of totals over variables nothing relates (`m.where(count(h).where(c.head(h))
// > 0).select(count(c), count(h))`): each total stands over its own rows as without the conditions, and the
// conditions, each over the rows of what it reads, keep that one row or none.
#include "own_condition_rows.hpp"

#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "compiler.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "totals_apart_parts.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// The query of `condition` alone over the sources of `root` it reads: one row holding its truth.
AstNodePtr ConditionQuery(const AstNode &root, const AstNode &condition) {
	std::set<std::string> reads;
	CollectAliases(condition, reads);
	AstNodePtr query = NewNode(NodeCode::QUERY, root.name, root.value);
	for (auto &child : root.children) {
		if (child->Is(NodeCode::SOURCES)) {
			AstNodePtr sources = NewNode(NodeCode::SOURCES, child->name, child->value);
			for (auto &source : child->children) {
				if (reads.count(source->name)) {
					sources->children.push_back(CopyTree(*source));
				}
			}
			query->children.push_back(std::move(sources));
		} else if (child->Is(NodeCode::PROJECTIONS)) {
			AstNodePtr items = NewNode(NodeCode::PROJECTIONS, child->name, child->value);
			items->children.push_back(CopyTree(condition));
			query->children.push_back(std::move(items));
		} else if (child->Is(NodeCode::FILTERS)) {
			query->children.push_back(NewNode(NodeCode::FILTERS, child->name, child->value));
		} else {
			query->children.push_back(CopyTree(*child));
		}
	}
	return query;
}

} // namespace

std::optional<CompileResult> ConditionsBesideTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                                         const CompileOptions &options) {
	const AstNode *ctes = root.FindChild(NodeCode::CTES);
	if (!root.Is(NodeCode::QUERY) || !TotalsBesideTotals(root, GroupingOf(root)) || (ctes && !ctes->children.empty())) {
		return std::nullopt;
	}
	// Conditions on totals without per() keys, and nothing else among the conditions.
	std::vector<const AstNode *> conditions = FilterConjuncts(root);
	if (conditions.empty() || std::any_of(conditions.begin(), conditions.end(), [](const AstNode *c) {
		    return !apart::HoldsAggregate(*c) || per_key::HoldsPerAggregate(*c);
	    })) {
		return std::nullopt;
	}
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	AstNodePtr totals = NewNode(NodeCode::QUERY, root.name, root.value);
	for (auto &child : root.children) {
		totals->children.push_back(child.get() == filters ? NewNode(NodeCode::FILTERS, child->name, child->value)
		                                                  : CopyTree(*child));
	}
	// Only where the totals stand apart without the conditions.
	std::optional<CompileResult> out = WriteTotalsApart(*totals, catalog, options);
	if (!out) {
		return std::nullopt;
	}
	std::string kept;
	for (auto *condition : conditions) {
		AstNodePtr query = ConditionQuery(root, *condition);
		CompileResult truth = CompileRewritten(std::move(query), catalog, options);
		kept += (kept.empty() ? "" : " AND ") + std::string("(") + truth.sql + ")";
		out->compile_passes += truth.compile_passes;
	}
	out->sql = "SELECT * FROM (" + out->sql + ") WHERE " + kept;
	return out;
}

} // namespace plan
} // namespace sovra
