// The check a decision suite makes of one case: the decision printed before any source is registered, and the
// SQL that decision implies.
#pragma once

#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace decided_cases {

// The decision printed for `tree` holds `decided` as a line of its own (or, when `decided` is empty, no line
// beginning with `kind`: the part is decided by another query's compiler), and the SQL compiled from it holds
// each of `written` and none of `not_written`.
inline void ExpectDecidedAndWritten(const sovra::Catalog &catalog, const std::string &tree, const std::string &decided,
                                    const std::string &kind, const std::vector<std::string> &written,
                                    const std::vector<std::string> &not_written) {
	using namespace sovra;
	AstNodePtr root = ReadTree(tree);
	std::string decision = plan::PrintSourcesDecision(*root, catalog.Snapshot(), CompileOptions());
	if (!decided.empty()) {
		EXPECT_NE(decision.find("\n" + decided + "\n"), std::string::npos) << decision;
	} else {
		EXPECT_EQ(decision.find("\n" + kind), std::string::npos) << decision;
	}
	std::string sql = CompileQuery(tree, catalog.Snapshot(), CompileOptions()).sql;
	for (auto &part : written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

} // namespace decided_cases
