// How a concept variable's rows read the values other tables of its identity hold, decided from the catalog alone:
// the query's compile and the pass decide_scopes ask the same.
#pragma once

#include "catalog.hpp"
#include "compile_vars.hpp"
#include "compiler.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// How a concept variable's rows are read when other tables of its identity hold some of the columns read
// of it: per such column, where its value comes from, most specific first (the variable's own rows, or a
// table of the identity joined on the key, by its index in `joined`). No values: its rows as they are.
struct IdentityReads {
	static constexpr int OWN_ROWS = -1;
	struct Value {
		std::string column;
		std::vector<int> from;
	};
	std::vector<Value> values;
	std::vector<std::string> joined;  // the tables joined, in the identity's order
};

// The reads of `rows` (a variable of a query declaring the common table expressions `cte_names`), the columns
// read of it asked for (`columns_of`) only once its identity is known to keep them in other tables too.
IdentityReads DecideIdentityReads(const CatalogSnapshot &catalog, const CompileOptions &options,
                                  const std::set<std::string> &cte_names, const ConceptRows &rows,
                                  const std::function<const std::set<std::string> &()> &columns_of);

} // namespace compile
} // namespace sovra
