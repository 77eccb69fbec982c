// keys_own_rows: which of the aggregates a compile writes apart per keys (apart_aggregates) take their rows from
// those keys' own sources alone, decided once over the query and the apart record: a key that is a variable of
// the query (or its identity, read alone), the aggregate reading only the keys and the targets of their members.
// The key's row stands in the query's rows, and the query's other variables would only repeat its members. The
// writing of the aggregate's rows (PerKeyAggregate) reads the record (SourcesDecision::keys_own_rows).
#pragma once

#include "ast.hpp"
#include "plan_passes.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// What keys_own_rows reads of one compile of a query.
struct KeysOwnQuery {
	const AstNode *root = nullptr;   // the query compiled (null: a compile without one)
	bool query_body = false;         // the compile writes the query's own rows (Body::QUERY)
	const BoundPlan *plan = nullptr; // the query's bound plan
	const CatalogSnapshot *catalog = nullptr;
	// The variables whose rows are put off to a scope of their own or an optional join apart, decided with the
	// record (QueryCompiler::DeferredVariables).
	std::set<std::string> deferred;
};

// Whether a member of a concept is a value stored on its row: a property, or the key of a key link's target.
bool StoredOnTheRow(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &member);

// The decision of one compile: per aggregate call it writes apart over rows of the keys' own sources, those
// sources' aliases (the keys and the paths from them). A call not held takes the query's rows.
struct KeysOwnRows {
	std::map<const AstNode *, std::set<std::string>> calls;
	// The sources of `call`, or null for a call the record does not hold.
	const std::set<std::string> *Find(const AstNode &call) const;
};

// The sources the rows of `aggregate`, written apart per `keys`, take where they are the keys' own (empty: the
// query's). With the pass off, an aggregate that would take them is refused: over the query's rows its other
// variables would repeat the keys' members.
std::set<std::string> DecideKeysOwnRows(const AstNode &aggregate, const std::vector<const AstNode *> &keys,
                                        const KeysOwnQuery &query, const CompileOptions &options);
// One line per aggregate the record holds, in the order of the tree under `root`: "<aggregate> over the rows of
// <alias> ...", for golden tests.
std::string PrintKeysOwnRows(const KeysOwnRows &decided, const AstNode &root);

} // namespace plan
} // namespace sovra
