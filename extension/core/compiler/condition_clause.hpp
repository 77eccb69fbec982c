// Where a condition a query's compile writes stands in its statement, as the compile decides before its sources
// are registered.
#pragma once

namespace sovra {
namespace compile {

// Where a top-level condition is written: on the rows (WHERE, or an optional variable's ON), on the groups
// (HAVING: it reads an aggregate), on the ranked rows (QUALIFY: it reads a window), or nowhere (JOINS: the
// filter is written as the joins it makes and nothing else, a relationship call joining its two variables or
// "o.customer == c" written as that call's join).
enum class ConditionClause { WHERE, HAVING, QUALIFY, JOINS };

inline bool ReadsGroups(ConditionClause clause) {
	return clause == ConditionClause::HAVING || clause == ConditionClause::QUALIFY;
}

} // namespace compile
} // namespace sovra
