// The scalar totals of a query's late phase (scalar_totals.hpp).
#include "scalar_totals.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

const ScalarTotal *ScalarTotals::Find(const AstNode *aggregate) const {
	for (auto &total : totals) {
		if (total.aggregate == aggregate) {
			return &total;
		}
	}
	return nullptr;
}

ScalarTotals PlanScalarTotals(const plan::ScalarIsolation &isolation, const std::vector<const AstNode *> &late_parts,
                              const std::vector<const AstNode *> &own_rows, const TotalsQueryRows &over_rows) {
	ScalarTotals out;
	auto take = [&](const plan::ScalarIsolation::Holder &holder) {
		for (auto *aggregate : holder.aggregates) {
			// An aggregate reached again through a later part keeps the number it got first, so no
			// total is listed twice.
			if (out.Find(aggregate) || !over_rows(*aggregate)) {
				continue;
			}
			bool own = std::find(own_rows.begin(), own_rows.end(), aggregate) != own_rows.end();
			// The index is the list's size before the push, so it equals the total's position: 0,
			// 1, 2 with no gaps for aggregates that were skipped.
			out.totals.push_back(ScalarTotal {aggregate, static_cast<int>(out.totals.size()), own});
		}
	};
	// The order of `late_parts` decides the numbering, so it must be the order the phase writes
	// them in.
	for (auto *part : late_parts) {
		bool options = part->Is(NodeCode::OPTIONS);
		for (auto &holder : isolation.holders) {
			// The options write every sort key holding one.
			if (options ? holder.kind == plan::HolderKind::SORT_KEY : holder.part == part) {
				take(holder);
			}
		}
	}
	return out;
}

std::string PrintScalarTotals(const ScalarTotals &totals) {
	std::string out;
	for (auto &total : totals.totals) {
		out += "total " + std::to_string(total.index) + " " + total.aggregate->name +
		       (total.own_rows ? " over rows of its own" : "") + "\n";
	}
	// A query without totals prints a line too, so its output is never empty.
	return out.empty() ? "none\n" : out;
}

ScalarSubquery ScalarTotalSubquery(const std::string &aggregate, const std::vector<std::string> &query_where,
                                   SubqueryRows from, const std::vector<std::string> &own_where) {
	// Only the FROM text is moved out of `from`; its conditions are still intact when they are
	// appended below. With query conditions [a], FROM conditions [b] and own conditions [c], the
	// WHERE holds a, b, c.
	ScalarSubquery subquery {aggregate, SubqueryRows {std::move(from.from), query_where}};
	std::vector<std::string> &where = subquery.rows.where;
	where.insert(where.end(), from.where.begin(), from.where.end());
	where.insert(where.end(), own_where.begin(), own_where.end());
	return subquery;
}

} // namespace compile
} // namespace sovra
