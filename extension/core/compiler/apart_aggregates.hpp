// apart_aggregates: which aggregate calls a compile of a query writes as sub-queries of their own over the
// query's rows, and on which keys each is correlated, decided once over what the plan decided of the query's
// aggregates before (their own rows and keys, the private totals, the isolated scalar aggregates, the
// grouping). The generator reads the record (SourcesDecision::apart_aggregates) and decides none of it.
#pragma once

#include "ast.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// An aggregate a compile writes as a sub-query of its own over the query's rows (PerKeyAggregate), and why:
// its filters bind a value for its own rows (OwnValueAggregate), it takes members of its own
// (AggregateRows::member_rows), or its per() keys are other than the query's (AggregateRows::other_keys),
// its filters and argument written over the query's rows as well. `keys`: those it is correlated on, which the
// query's compile writes again at it; `per_group`: they are the query's groups (an aggregate binding values of
// its own with none to be correlated on is refused); `path_keys`: those whose walks' readings are taken at it
// (PathReadingsOf), not groups a condition or the items' groups are correlated on, read at the query's parts.
struct ApartAggregate {
	enum class Road { OWN_VALUES, MEMBER_ROWS, OTHER_KEYS };
	Road road = Road::OTHER_KEYS;
	std::vector<const AstNode *> keys, path_keys;
	bool per_group = false;
};

// What apart_aggregates reads of one compile of a query: the query and the decisions its compile took on the
// query's aggregates before, as that compile took them.
struct ApartQuery {
	const AstNode *root = nullptr;          // the query compiled (null: a compile without one)
	const AstNode *own_rows_of = nullptr;   // the aggregate whose own rows this compile writes, or null
	bool aggregate_rows = false;            // the compile writes an aggregate's own rows
	bool rollup = false;                    // the query groups by rollup(...) keys
	// The query writes grouping keys of its own, and (without any) the items that group its rows
	// (SourcesDecision::grouped_by_keys, implicit_keys).
	bool grouped_by_keys = false;
	std::vector<const AstNode *> implicit_keys;
	const std::set<const AstNode *> *private_totals = nullptr;
	// The record of isolate_scalar_aggregates: the isolated scalar aggregates, by aggregate node.
	const std::map<const AstNode *, ScalarAggregate> *scalar_aggregates = nullptr;
	// The nodes under the root that compiles of their own write (WrittenApart), where the pass stops.
	const std::set<const AstNode *> *written_apart = nullptr;
	// Of the calls the pass goes over: those that are values of the query's groups, an item's or a sort key's
	// (SourcesDecision::group_values); those whose filters bind a value for rows of their own; and those held
	// by the parts written once the private totals are decided (SourcesDecision::reading_totals), which read
	// the aggregates' own rows and keys decided with the totals (`rows`), every other call those decided before
	// (`filter_rows`).
	const std::set<const AstNode *> *group_values = nullptr;
	std::set<const AstNode *> own_values;
	std::set<const AstNode *> reading_totals;
	const AggregateRows *filter_rows = nullptr;
	const AggregateRows *rows = nullptr;
	const AggregateRows &RowsOf(const AstNode &aggregate) const;
};

// The aggregate calls under the query `root` that its compile writes (carriers of filters among them), in the
// order of the tree: the walk stops at the nodes of `written_apart` (WrittenApart).
std::vector<const AstNode *> ApartCalls(const AstNode &root, const std::set<const AstNode *> *written_apart);
// What the pass reads of `query` for each call it goes over under `root` (ApartCalls), one line each: "<call> a
// value of the groups|no value of the groups, binds values of its own|binds none, reads the rows decided with
// the totals|before the totals", for golden tests.
std::string PrintApartQuery(const ApartQuery &query, const AstNode &root);

// The nodes under the query `root` (not itself) that compiles of their own write, the outermost of them: its
// embedded queries and set operations, and of its local scopes the existence tests and the negations and arms
// binding variables of their own (but `own_scope`, the one a scope's compile writes itself). The passes over
// the aggregates a compile writes stop at them. Given how the negations and arms are written (`writes`), also
// the outermost such nodes in the conditions each of those written apart writes beside its existence test
// (LocalWrite::beside), which this compile writes: a walk over such a condition stops there too.
std::set<const AstNode *> WrittenApart(const AstNode &root, const LocalScopes *scopes, const AstNode *own_scope,
                                       const std::map<const AstNode *, LocalWrite> *writes = nullptr);
// One line per node of `written`, in the order of the tree under `root`: "<node> written by a compile of its
// own", for golden tests.
std::string PrintWrittenApart(const std::set<const AstNode *> &written, const AstNode &root);

// The decision of one compile: per aggregate call of the query that compile writes (a carrier of filters among
// them), whether it is written apart and how.
struct ApartAggregates {
	std::map<const AstNode *, std::optional<ApartAggregate>> calls;
	// The decision on `call`, or null for a call the record does not hold.
	const std::optional<ApartAggregate> *Find(const AstNode &call) const;
};

// apart_aggregates over the aggregate calls under `root` (the query of `query`) that its compile writes
// (ApartCalls: not those of the compiles of their own that its embedded queries, local scopes and existence
// tests have). With the pass off, an aggregate that takes rows of its own is refused (the query's rows cannot
// stand for them).
ApartAggregates DecideApartAggregates(const AstNode &root, const ApartQuery &query, const CompileOptions &options);
// The same for one aggregate call, as the compile `query` stands when it writes it (a call no decided record
// holds).
std::optional<ApartAggregate> DecideApartAggregate(const AstNode &aggregate, const ApartQuery &query,
                                                   const CompileOptions &options);
// One line per aggregate written apart, in the order of the tree under `root`: "<aggregate> apart by its own
// values|members of its own|other keys[ per group], correlated on <key> ...|nothing, its walks read on <key>
// ...|nothing", for golden tests.
std::string PrintApartAggregates(const ApartAggregates &decided, const AstNode &root);
// The lines `line` gives each node under `root` (itself first), in the order of the tree: the printers of the
// records kept per node.
std::string PrintInTreeOrder(const AstNode &root, const std::function<std::string(const AstNode &)> &line);

} // namespace plan
} // namespace sovra
