// The late phase of a query as decided before any of its late parts is written: whether the plan refuses it
// (an item beside a scalar aggregate that joins rows of its own), the totals it writes as sub-queries over the
// query's rows, and which of those totals each late part reads.
#pragma once

#include "ast.hpp"
#include "plan_passes.hpp"
#include "scalar_totals.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

struct LateRoad {
	// The late parts that would join rows the aggregates do not range over, in the order the phase writes
	// them: an item reading a multi-valued member anew beside them (plan::AggregateRows::late_joins), or a
	// top-level filter written into an optional variable's join (SourcesDecision::condition_joins). Any one of
	// them refuses the query; with none, no late part joins rows of its own, so the rows every total ranges
	// over are the query's rows as the phase begins.
	std::vector<const AstNode *> joining_items;
	std::vector<const AstNode *> filters_in_joins;
	ScalarTotals totals;
	// Per late part, in the order the phase writes them, the numbers of the totals it reads (none: it reads
	// only totals written apart, per keys of their own or over an embedded query's rows).
	std::vector<std::pair<const AstNode *, std::vector<int>>> part_totals;
	bool Refused() const {
		return !joining_items.empty() || !filters_in_joins.empty();
	}
};

// The late road of one query: `late_parts` in the order the phase writes them (SourcesDecision::late_mentions),
// `own_rows` and `over_rows` as for PlanScalarTotals; `late_joins` the plan's late items that join rows
// (AggregateRows::late_joins); `conjuncts` the query's top-level filters, with the optional join each is
// written into (`condition_joins`, none: WHERE).
LateRoad PlanLateRoad(const plan::ScalarIsolation &isolation, const std::vector<const AstNode *> &late_parts,
                      const std::vector<const AstNode *> &own_rows, const TotalsQueryRows &over_rows,
                      const std::set<const AstNode *> &late_joins, const std::vector<const AstNode *> &conjuncts,
                      const std::map<const AstNode *, std::optional<std::string>> &condition_joins);

struct SourcesDecision;
// The late road of the query `root` from what its decision holds (its late parts' mentions, the aggregates over
// rows of their own, the late items joining rows, where its filters are written), into decided.late_road; none
// when no part of it holds a scalar aggregate.
void DecideLateRoad(const AstNode &root, const TotalsQueryRows &over_rows, SourcesDecision &decided);

// One line per refused part, per total (PrintScalarTotals) and per late part's reads, for golden tests:
// "joins rows <part>", "in a join <part>", "total ...", "<part> reads totals 0 1" / "<part> reads no total".
std::string PrintLateRoad(const LateRoad &road);

} // namespace compile
} // namespace sovra
