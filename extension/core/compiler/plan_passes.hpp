// Rewrites over the bound plan, as named passes in one table (Passes()). Each states its purpose, an
// example of the plan before and after, and can be turned off for tests (CompileOptions::passes_off).
#pragma once

#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <functional>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

struct Pass {
	const char *name;
	const char *purpose;
	const char *example;
};

// Every pass, in the order they run.
const std::vector<Pass> &Passes();
bool PassEnabled(const CompileOptions &options, const char *name);

inline constexpr const char *ELIMINATE_KEY_JOINS = "eliminate_key_joins";
inline constexpr const char *EAGER_AGGREGATION = "eager_aggregation";
inline constexpr const char *ISOLATE_SCALAR_AGGREGATES = "isolate_scalar_aggregates";

// How the compiler reads a variable's rows, as it registered the variable (the tables it found).
struct VariableRows {
	bool concept_rows = false;   // a concept variable (not a table, primitive or walk)
	bool optional = false;
	bool synthetic = false;
	bool view = false;
	bool nested = false;         // joined inside another item or with ON conditions of its own
	std::string table;           // its one table read by name; empty for a union or a sub-query
	std::vector<std::pair<std::string, std::string>> branches;  // (concept, table) of a union
};

// A join removed by its keys: the parent's key is the child's column.
struct KeyJoinRemoval {
	std::string parent;
	std::string child;
	std::string column;
};

// eliminate_key_joins over the query's own scope (scope 0). `rows_of` answers for the variables the
// compiler registered in that scope (null: not registered there); `order` is their registration order.
std::vector<KeyJoinRemoval> EliminateKeyJoins(const BoundPlan &plan, const CatalogSnapshot &catalog,
                                              const CompileOptions &options,
                                              const std::function<const VariableRows *(const std::string &)> &rows_of,
                                              const std::vector<std::string> &order);

// Where an isolated scalar aggregate stands in its query: the top-level item that reads its value.
enum class HolderKind { PROJECTION, FILTER, SORT_KEY };

// A scalar aggregate (one value over all its query's rows, beside aggregates per group) isolated into a
// sub-query over those rows. Its holder is written once the query's rows are known.
struct ScalarAggregate {
	int scope = 0;
	const AstNode *query = nullptr;      // the query whose rows it totals
	const AstNode *aggregate = nullptr;  // the aggregate call
	const AstNode *holder = nullptr;     // the projection item, top-level filter or sort key reading it
	HolderKind holder_kind = HolderKind::PROJECTION;
	bool nested = false;                 // inside another scalar aggregate's argument: refused
};

// isolate_scalar_aggregates over every query scope of the plan, in scope order and, within a scope, in
// the order the aggregates are written (projections, filters, sort keys).
std::vector<ScalarAggregate> IsolateScalarAggregates(const BoundPlan &plan, const CompileOptions &options);
// The same over one query root, for a query the plan has no scope for.
std::vector<ScalarAggregate> IsolateScalarAggregatesOf(const AstNode &query, int scope, const CompileOptions &options);
// One line per record, for golden tests.
std::string PrintScalarAggregates(const std::vector<ScalarAggregate> &records);

} // namespace plan
} // namespace sovra
