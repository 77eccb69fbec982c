// What the plan answers for the decisions over a query's rows: which variables stand around a query (an
// enclosing query's, which an embedded query's grouping key names as one value of its row), and the two ends
// of a path traversal's walk.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "query_trees.hpp"
#include "row_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::Root;

struct People {
	Catalog catalog;
	People() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Walk", "Person.age", "Person.employer", "Person.friend"});
	}
};

// The first query node under `node`, or null.
const AstNode *EmbeddedQuery(const AstNode &node) {
	for (auto &child : node.children) {
		if (child->Is(NodeCode::QUERY)) {
			return child.get();
		}
		if (const AstNode *found = EmbeddedQuery(*child)) {
			return found;
		}
	}
	return nullptr;
}

struct AroundCase {
	const char *name;
	std::string alias;
	bool around_embedded;  // bound around the embedded query
	bool in_embedded;      // bound in the embedded query's own scope
};

class BoundAround : public ::testing::TestWithParam<AroundCase> {};

// Companies with more than one employee over 30, counted per company and per employee: c is the enclosing
// query's (one value of each embedded row), x the embedded query's own; nothing stands around the query.
TEST_P(BoundAround, NamesTheEnclosingQuerysVariables) {
	People m;
	std::string embedded = "[9,,,[10,,,[6,count,,[0,x,Person]]][11,,,[14,employer,x,[5,,c]][2,%3E,,[1,age,x][5,,30]]]"
	                       "[12,,,[0,c,Company][0,x,Person]][13,,,[0,x,Person]][15,,,]]";
	AstNodePtr root = ReadTree(Root("[0,c,Company]", "[2,%3E,," + embedded + "[5,,1]]", "[0,c,Company]"));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const AstNode *inner = EmbeddedQuery(*root);
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(plan::BoundAround(bound, *inner, GetParam().alias), GetParam().around_embedded);
	EXPECT_EQ(plan::BoundIn(bound, *inner, GetParam().alias) != nullptr, GetParam().in_embedded);
	EXPECT_FALSE(plan::BoundAround(bound, *root, GetParam().alias));
}

INSTANTIATE_TEST_SUITE_P(Aliases, BoundAround,
                         ::testing::Values(AroundCase {"enclosing", "c", true, false},
                                           AroundCase {"own", "x", false, true},
                                           AroundCase {"unbound", "y", false, false}),
                         [](const ::testing::TestParamInfo<AroundCase> &info) { return std::string(info.param.name); });

struct WalkCase {
	const char *name;
	std::string walk;
	std::vector<std::string> ends;
};

class WalkEnds : public ::testing::TestWithParam<WalkCase> {};

// A walk over friends from a to b: its variable names both ends, start first; a regular path query's walk
// and a concept's own rows name none.
TEST_P(WalkEnds, AreTheWalksStartAndEnd) {
	People m;
	std::string sources = GetParam().walk + "[0,a,Person][0,b,Person]";
	AstNodePtr root = ReadTree(Root("[1,age,a]", "", sources));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	const plan::Variable *walk = bound.OfSource(root->FindChild(NodeCode::SOURCES)->Child(0));
	ASSERT_NE(walk, nullptr);
	EXPECT_EQ(walk->ends, GetParam().ends);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, WalkEnds,
    ::testing::Values(
        WalkCase {"path_traversal", "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]", {"a", "b"}},
        WalkCase {"reversed", "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,b][5,,a]]]", {"b", "a"}},
        WalkCase {"regular_path_query",
                  "[0,w_tbl,Walk,[16,__sovra_rpq__,friend,[5,,any][5,,1][5,,walk][5,b,][5,,Person][5,,][16,friend,Person,[5,,friend]]]]",
                  {}},
        WalkCase {"concept_rows", "[0,w_tbl,Walk]", {}}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

} // namespace
