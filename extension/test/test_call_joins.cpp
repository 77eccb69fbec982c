// A relationship's call of a member to values ("[2,=,call,[1,likes,p]<value>]") joins rows of its own: two
// calls pair each value with each, where two plain equalities of the member read one joined row.
#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

// The one relationship, likes, has an empty target: its values are read from the likes column of
// person_likes, matched to a person by person_id. The expected SQL aliases each join of that table
// jv1, jv2 and so on.
struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterRelationship("Person", "likes", "", "JV:person_likes:person_id:likes");
	}
};

using query_trees::Root;

const char P[] = "[0,p,Person]";
// Projects both x and x2, so a tree that is compiled must bind both in its filters; the trees that
// are only read need not.
const char ITEMS[] = "[1,name,p][0,x,Primitive][0,x2,Primitive]";

TEST(CallReads, TheReaderNumbersEachCallsReadAndCopiesKeepIt) {
	AstNodePtr root = ReadTree(Root(ITEMS, "[2,%3D,call,[1,likes,p][0,x,Primitive]][2,%3D,call,[1,likes,p][0,x2,Primitive]]"
	                                       "[2,%3D,,[1,likes,p][0,x,Primitive]]",
	                                P));
	const AstNode &filters = *root->FindChild(NodeCode::FILTERS);
	ASSERT_EQ(filters.ChildCount(), 3u);
	const AstNode &first = filters.Child(0).Child(0), &second = filters.Child(1).Child(0), &plain = filters.Child(2).Child(0);
	// Zero marks a read with no join of its own, so a call's number must be nonzero as well as
	// different from the other call's.
	EXPECT_NE(first.own_join, 0u);
	EXPECT_NE(second.own_join, 0u);
	EXPECT_NE(first.own_join, second.own_join);
	EXPECT_EQ(plain.own_join, 0u);
	// Both reads are spelled [1,likes,p], so own_join is all that tells them apart, and SameTree
	// has to take it into account.
	EXPECT_FALSE(SameTree(first, second));
	EXPECT_FALSE(SameTree(first, plain));
	// A copy stands for the same read, so it keeps the number instead of getting a fresh one.
	AstNodePtr copy = CopyTree(first);
	EXPECT_EQ(copy->own_join, first.own_join);
	EXPECT_TRUE(SameTree(*copy, first));
	// A column on the right of a marked equality is not a call's read.
	AstNodePtr other = ReadTree(Root(ITEMS, "[2,%3D,call,[0,x,Primitive][1,likes,p]]", P));
	EXPECT_EQ(other->FindChild(NodeCode::FILTERS)->Child(0).Child(1).own_join, 0u);
}

struct CallJoinCase {
	const char *name;
	std::string filters;
	// Each part is searched for from the start of the SQL, so the order of the list is not
	// checked.
	std::vector<std::string> written;
	std::vector<std::string> not_written;
};

class CallJoins : public ::testing::TestWithParam<CallJoinCase> {};

TEST_P(CallJoins, AreJoinsOfTheirOwn) {
	Model m;
	const CallJoinCase &c = GetParam();
	std::string sql = CompileQuery(Root(ITEMS, c.filters, P), m.catalog.Snapshot(), CompileOptions()).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : c.not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

// For a person who likes a and b, two calls give four pairs of x and x2: (a,a), (a,b), (b,a),
// (b,b). Two plain equalities share jv1 and give only (a,a) and (b,b), hence the check that no jv2
// appears. A plain equality beside a call does not reuse the call's join, so it takes jv2.
INSTANTIATE_TEST_SUITE_P(
    Queries, CallJoins,
    ::testing::Values(
        CallJoinCase {"two_calls", "[2,%3D,call,[1,likes,p][0,x,Primitive]][2,%3D,call,[1,likes,p][0,x2,Primitive]]",
                      {"\"jv1\".\"likes\" AS \"x\"", "\"jv2\".\"likes\" AS \"x2\"", "\"jv2\".\"person_id\" = \"p\".\"id\""},
                      {}},
        CallJoinCase {"a_call_and_an_equality",
                      "[2,%3D,call,[1,likes,p][0,x,Primitive]][2,%3D,,[1,likes,p][0,x2,Primitive]]",
                      {"\"jv1\".\"likes\" AS \"x\"", "\"jv2\".\"likes\" AS \"x2\""}, {}},
        CallJoinCase {"two_equalities", "[2,%3D,,[1,likes,p][0,x,Primitive]][2,%3D,,[1,likes,p][0,x2,Primitive]]",
                      {"\"jv1\".\"likes\" AS \"x\"", "\"jv1\".\"likes\" AS \"x2\""}, {"\"jv2\""}}),
    [](const ::testing::TestParamInfo<CallJoinCase> &info) { return std::string(info.param.name); });

} // namespace
