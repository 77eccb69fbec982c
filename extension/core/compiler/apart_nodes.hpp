// The nodes of the aggregates a query writes apart from its own rows: an aggregate per keys over rows of its own
// (QueryCompiler::PerKeyAggregate) and the groups eager_aggregation computes before the joins
// (QueryCompiler::EagerAggregate). Each is a plain struct of what the plan decided, with the texts of its parts,
// and each has one function that prints it and decides nothing.
#pragma once

#include "print_nodes.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace compile {

// One key an aggregate's rows are correlated on: the key as those rows read it and as the query reads it, the
// conditions writing it in the rows added before its correlation, and where keys name entities apart, each
// side's concept tag (empty: none).
struct CorrelatedKey {
	std::string inner, outer;
	std::vector<std::string> joined;
	std::string inner_tag, outer_tag;
};

// An aggregate per keys over rows of its own, one value for each of the query's keys:
//   (SELECT <aggregate> FROM <from> WHERE <where> AND <joined> AND <inner> IS NOT DISTINCT FROM <outer>
//    [AND <inner tag> = <outer tag>] ... AND <from_where>)
// NULL keys match NULL keys. Read on the query's groups (`on_groups`), a key the query computes from columns is
// the group's one value of it, any_value(<outer>): some DuckDB releases match a grouping expression inside a
// sub-query only column by column, and refuse the columns it reads as not grouped.
struct PerKeySubquery {
	std::string aggregate;
	std::string from;
	std::vector<std::string> where;       // the rows' own conditions, written before the keys
	std::vector<CorrelatedKey> keys;
	std::vector<std::string> from_where;  // the conditions of the parts the FROM cross-joins
	bool on_groups = false;
};

std::string PrintPerKeySubquery(const PerKeySubquery &subquery);

// The groups eager_aggregation computes: the rows of one concept table grouped per the column that joins them
// to the entity, each aggregate's text a column (one per text: one text over the same rows is one value), the
// columns named longest text first, then in the order of the texts:
//   (SELECT "<alias>"."<column>" AS "<column>", <text> AS "__sovra_eager_<i>", ... FROM "<table>" AS "<alias>"
//    [WHERE <where>] GROUP BY "<alias>"."<column>" [HAVING <having>]) AS "<alias>"
struct EagerGroupRows {
	std::string table, alias, column;
	std::vector<std::string> aggregates;  // each planned aggregate's text, in the order the query writes them
	std::vector<std::string> where, having;
};

std::string PrintEagerGroupRows(const EagerGroupRows &rows);
// An aggregate's text read outside the groups: its group's one value of the column holding it,
// any_value("<alias>"."__sovra_eager_<i>"); empty for a text the groups do not hold.
std::string PrintEagerColumn(const EagerGroupRows &rows, const std::string &text);

} // namespace compile
} // namespace sovra
