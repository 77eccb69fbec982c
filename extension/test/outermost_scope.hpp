// The pass decide_scopes over an outermost query, as a compile runs it, for the scope tests.
#pragma once

#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_decision.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace outermost_scope {

// The pass decide_scopes over the outermost query `root`, bound as `bound`, after isolate_scalar_aggregates.
inline sovra::compile::OutermostScope PassOver(const sovra::AstNode &root, const sovra::plan::BoundPlan &bound,
                                               const sovra::CatalogSnapshot &catalog,
                                               const sovra::CompileOptions &options) {
	std::map<const sovra::AstNode *, sovra::plan::ScalarAggregate> scalars;
	std::vector<sovra::plan::ScalarAggregate> records = sovra::plan::IsolateScalarAggregates(bound, options);
	for (auto &record : records) {
		scalars[record.aggregate] = record;
	}
	return sovra::compile::DecideOutermostScope(root, bound, catalog, options, {}, records, scalars);
}

// A query's tree, its bound plan and the pass over it, and the node `dump` inside it (null: none), for the tests of
// one scope of the query.
struct PassedQuery {
	sovra::AstNodePtr root;
	sovra::plan::BoundPlan bound;
	sovra::compile::OutermostScope scope;
	const sovra::AstNode *node;
	PassedQuery(const std::string &tree, const std::string &dump, const sovra::CatalogSnapshot &catalog,
	            const sovra::CompileOptions &options = sovra::CompileOptions())
	    : root(sovra::ReadTree(tree)), bound(sovra::plan::Bind(*root, catalog)),
	      scope(PassOver(*root, bound, catalog, options)), node(query_trees::NodeOf(*root, dump)) {
	}
};

// Each of `lines` is a whole line of `printed`.
inline void ExpectLines(const std::string &printed, const std::vector<std::string> &lines) {
	for (auto &line : lines) {
		EXPECT_NE(("\n" + printed).find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
	}
}

// `tree` compiled with the compile's own road checked against the pass (shadow_scope_decision): no difference,
// and the statement it writes without the check.
inline void ExpectTheCompilesOwnDecisions(const std::string &tree, const sovra::CatalogSnapshot &catalog) {
	sovra::CompileOptions options;
	std::string sql = sovra::CompileQuery(tree, catalog, options).sql;
	options.shadow_scope_decision = true;
	sovra::CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = sovra::CompileQuery(tree, catalog, options));
	EXPECT_EQ(shadowed.sql, sql);
}

} // namespace outermost_scope
