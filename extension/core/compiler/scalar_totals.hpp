// The scalar totals of a query's late phase, laid out before the phase is written: which of the scalar
// aggregates the phase writes as sub-queries over the query's rows, the number of each among them and whether
// it ranges over rows of its own joined to the query's; and the statement each one prints.
#pragma once

#include "ast.hpp"
#include "plan_passes.hpp"
#include "print_nodes.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// One scalar aggregate written as a sub-query over the rows of its query (QueryCompiler::ScalarAggregate).
struct ScalarTotal {
	const AstNode *aggregate = nullptr;
	// Its number among the query's totals, in the order the late phase writes them: the items its own rows
	// join carry it (FromItem::scalar_only), and the FROM of its sub-query joins those items alone.
	int index = 0;
	// It ranges over rows of its own (SourcesDecision::scalar_rows): what its filters and argument mention
	// first is joined to the query's rows there, with conditions of their own.
	bool own_rows = false;
};

struct ScalarTotals {
	std::vector<ScalarTotal> totals;
	const ScalarTotal *Find(const AstNode *aggregate) const;
};

// Whether a scalar aggregate held by a late part is written as a sub-query over the query's rows (not apart,
// per keys of its own, nor over an embedded query's rows).
using TotalsQueryRows = std::function<bool(const AstNode &aggregate)>;

// The totals of one query: the late parts in the order the phase writes them (SourcesDecision::late_mentions:
// the filters, the projection items, then the options, which write the sort keys), each holder's aggregates in
// the order it writes them (ScalarIsolation::Holder::aggregates), those `over_rows` takes; `own_rows`: the
// aggregates over rows of their own (SourcesDecision::scalar_rows).
ScalarTotals PlanScalarTotals(const plan::ScalarIsolation &isolation, const std::vector<const AstNode *> &late_parts,
                              const std::vector<const AstNode *> &own_rows, const TotalsQueryRows &over_rows);

// One line per total, for golden tests: "total <index> <aggregate name>[ over rows of its own]".
std::string PrintScalarTotals(const ScalarTotals &totals);

// The sub-query of one total over the rows `from` prints (the query's FROM with the items its own rows join, and
// the conditions of the parts that FROM cross-joins): its WHERE holds the query's conditions as the late phase
// began, then those of the FROM, then the conditions its own rows were written with.
ScalarSubquery ScalarTotalSubquery(const std::string &aggregate, const std::vector<std::string> &query_where,
                                   SubqueryRows from, const std::vector<std::string> &own_where);

} // namespace compile
} // namespace sovra
