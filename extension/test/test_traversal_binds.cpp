// The conditions that bind a query's variables to the walks among its sources (a path traversal's start and
// end nodes, a regular path query's end, a variable over a traversal's nodes), decided from the tree and the
// bound plan before any source is registered: registration writes those decided, in that order, and binds
// nothing of its own.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.friend", "Walk"});
	}
};

using query_trees::Root;

struct BindCase {
	const char *name;
	std::string tree;
	std::string decided;                  // the decision's "walk" lines
	std::vector<std::string> conditions;  // the conditions of the statement's WHERE they write, in order
};

class TraversalBinds : public ::testing::TestWithParam<BindCase> {};

std::string WalkLines(const std::string &decision) {
	std::string out;
	size_t at = 0;
	while (at < decision.size()) {
		size_t end = decision.find('\n', at);
		std::string line = decision.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
		if (line.rfind("walk ", 0) == 0) {
			out += line;
		}
		at = end == std::string::npos ? decision.size() : end + 1;
	}
	return out;
}

TEST_P(TraversalBinds, AreDecidedBeforeTheSources) {
	const BindCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(WalkLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	std::string conditions;
	for (auto &condition : c.conditions) {
		conditions += (conditions.empty() ? " WHERE " : " AND ") + condition;
	}
	size_t where = sql.find(" WHERE ");
	EXPECT_EQ(where == std::string::npos ? std::string() : sql.substr(where), conditions) << sql;
}

// A walk over friends from a to b, one to three hops; a regular path query's walk ending at b. A variable
// w_node ranges over the nodes of the traversal w_tbl.
const std::string PATH_WALK = "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";
const std::string RPQ_WALK = "[0,w_tbl,Walk,[16,__sovra_rpq__,friend,[5,,any][5,,1][5,,walk][5,b,][5,,Person][5,,]"
                             "[16,friend,Person,[5,,friend]]]]";
const std::string START = "CAST(\"a\".\"id\" AS VARCHAR) = \"w_tbl\".\"start_node\"";
const std::string END = "CAST(\"b\".\"id\" AS VARCHAR) = \"w_tbl\".\"end_node\"";
const std::string NODE = "CAST(\"w_node\".\"id\" AS VARCHAR) = \"w_tbl\".\"node_id\"";

INSTANTIATE_TEST_SUITE_P(
    Walks, TraversalBinds,
    ::testing::Values(
        // Both ends and a variable over the walk's nodes, listed before the walk or after it.
        BindCase {"ends_and_nodes",
                  Root("[1,name,a][1,name,b]", "", "[0,a,Person][0,b,Person][0,w_node,Person]" + PATH_WALK),
                  "walk w_tbl.start_node binds a\nwalk w_tbl.end_node binds b\nwalk w_tbl.node_id binds w_node\n",
                  {START, END, NODE}},
        BindCase {"walk_listed_first",
                  Root("[1,name,a][1,name,b]", "", PATH_WALK + "[0,w_node,Person][0,b,Person][0,a,Person]"),
                  "walk w_tbl.start_node binds a\nwalk w_tbl.end_node binds b\nwalk w_tbl.node_id binds w_node\n",
                  {START, END, NODE}},
        // An end no source lists stays unbound.
        BindCase {"one_end_listed", Root("[1,name,a]", "", "[0,a,Person]" + PATH_WALK),
                  "walk w_tbl.start_node binds a\n", {START}},
        // A regular path query binds the end it names; a variable named after it ranges over no traversal's
        // nodes.
        BindCase {"regular_path_query_end", Root("[1,name,b]", "", "[0,b,Person][0,w_node,Person]" + RPQ_WALK),
                  "walk w_tbl.dst binds b\n",
                  {"CAST(\"b\".\"id\" AS VARCHAR) = CAST(\"w_tbl\".\"dst\" AS VARCHAR)"}},
        BindCase {"regular_path_query_without_an_end",
                  Root("[1,name,w_node]", "",
                       "[0,w_node,Person][0,w_tbl,Walk,[16,__sovra_rpq__,friend,[5,,any][5,,1][5,,walk][5,,]"
                       "[5,,Person][5,,][16,friend,Person,[5,,friend]]]]"),
                  "", {}}),
    [](const ::testing::TestParamInfo<BindCase> &info) { return std::string(info.param.name); });

struct EndCase {
	const char *name;
	std::string tree;
	std::string scopes;  // the local scopes the binder takes (plan::PrintLocalScopes)
};

class WalkEnds : public ::testing::TestWithParam<EndCase> {};

// A walk's ends are bound by the walk's rows: a negation, an arm or a count compared with zero that alone names
// one reads the end of each walk, and binds no variable of that name of its own.
TEST_P(WalkEnds, StayTheQuerys) {
	const EndCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	ASSERT_NE(bound.LocalScopesOf(*root), nullptr);
	EXPECT_EQ(plan::PrintLocalScopes(*bound.LocalScopesOf(*root)), c.scopes);
	EXPECT_NE(CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql.find(END), std::string::npos);
}

const std::string NAMED_X = "[2,%3D%3D,,[1,name,b][5,,'x']]";

INSTANTIATE_TEST_SUITE_P(
    Walks, WalkEnds,
    ::testing::Values(
        EndCase {"under_a_negation",
                 Root("[1,name,a]", "[6,NOT,," + NAMED_X + "]", "[0,a,Person][0,b,Person]" + PATH_WALK), ""},
        EndCase {"in_an_arm",
                 Root("[1,name,a]", "[4,%7C,," + NAMED_X + "[2,%3D%3D,,[1,name,a][5,,'y']]]",
                      "[0,a,Person][0,b,Person]" + PATH_WALK),
                 ""},
        EndCase {"counted", Root("[1,name,a]", "[2,%3D%3D,,[6,count,,[0,b,Person][11,,," + NAMED_X + "]][5,,0]]",
                                 "[0,a,Person][0,b,Person]" + PATH_WALK),
                 ""},
        // Beside the walk, a negation's own variable is its own.
        EndCase {"beside_a_variable_of_the_negations_own",
                 Root("[1,name,a]", "[6,NOT,,[3,%26,,[14,friend,b,[5,,c]][2,%3D%3D,,[1,name,c][5,,'x']]]]",
                      "[0,a,Person][0,b,Person][0,c,Person]" + PATH_WALK),
                 "not [6,NOT,,[3,&,,[14,friend,b,[5,,c]][2,==,,[1,name,c][5,,'x']]]]: c\n"}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

} // namespace
