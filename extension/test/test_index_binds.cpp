// Which variables an indexed member's equality ("price(p, d) == x") binds, decided before any of the query's
// sources is registered: an index variable nothing bound yet is the member's join's index column, a value
// variable on the other side its value column; every other place is compared with.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "decided_cases.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.price"});
		catalog.RegisterRelationship("Person", "rate", "", "JV:person_rate:person_id:rate!day,hour");
	}
};

using query_trees::Root;

struct IndexCase {
	const char *name;
	std::string tree;
	std::string decided;  // the equality's line of the decision ("" for one written by another compiler)
	std::vector<std::string> written;
	std::vector<std::string> not_written;
};

class IndexBinds : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexBinds, AreDecidedOnThePlanAndWrittenAsDecided) {
	Model m;
	const IndexCase &c = GetParam();
	decided_cases::ExpectDecidedAndWritten(m.catalog, c.tree, c.decided, "indexed ", c.written, c.not_written);
}

const char P[] = "[0,p,Person]";
const char PRICE_D_X[] = "[2,%3D,,[1,price,p,[0,d,Primitive]][0,x,Primitive]]";
const char PRICE_D_X_SHOWN[] = "[2,=,,[1,price,p,[0,d,Primitive]][0,x,Primitive]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, IndexBinds,
    ::testing::Values(
        // Index and value unbound: both are the join's columns, nothing compared.
        IndexCase {"index_and_value", Root("[1,name,p][0,d,Primitive][0,x,Primitive]", PRICE_D_X, P),
                   std::string("indexed ") + PRICE_D_X_SHOWN + " binds d binds x",
                   {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" AS \"x\""}, {"\"jv1\".\"day\" =", "\"jv1\".\"price\" ="}},
        // A constant value: the index bound, the value compared.
        IndexCase {"constant_value",
                   Root("[1,name,p][0,d,Primitive]", "[2,%3D,,[1,price,p,[0,d,Primitive]][5,,5]]", P),
                   "indexed [2,=,,[1,price,p,[0,d,Primitive]][5,,5]] binds d",
                   {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" = 5"}, {"\"jv1\".\"day\" ="}},
        // A constant index: the member binds nothing (a plain equality binds the value), the index compared.
        IndexCase {"constant_index",
                   Root("[1,name,p][0,x,Primitive]", "[2,%3D,,[1,price,p,[5,,3]][0,x,Primitive]]", P),
                   "indexed [2,=,,[1,price,p,[5,,3]][0,x,Primitive]] binds nothing",
                   {"\"jv1\".\"day\" = 3", "\"jv1\".\"price\" AS \"x\""}, {}},
        // An equality on the index written before: the member still binds it, the equality compares.
        IndexCase {"index_equated_before",
                   Root("[1,name,p][0,x,Primitive]", std::string("[2,%3D,,[0,d,Primitive][5,,3]]") + PRICE_D_X, P),
                   std::string("indexed ") + PRICE_D_X_SHOWN + " binds d binds x",
                   {"\"jv1\".\"price\" AS \"x\"", "\"jv1\".\"day\" = 3"}, {}},
        // One variable as index and value: bound by the index, the value compared with it.
        IndexCase {"index_as_value",
                   Root("[1,name,p][0,d,Primitive]", "[2,%3D,,[1,price,p,[0,d,Primitive]][0,d,Primitive]]", P),
                   "indexed [2,=,,[1,price,p,[0,d,Primitive]][0,d,Primitive]] binds d",
                   {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" = \"jv1\".\"day\""}, {"\"jv1\".\"price\" AS"}},
        // Under a negation introducing both: its own compiler decides, both bound inside the test.
        IndexCase {"under_a_negation", Root("[1,name,p]", std::string("[6,NOT,,") + PRICE_D_X + "]", P), "",
                   {"NOT(EXISTS (SELECT 1 FROM \"person_price\" AS \"jv1\" WHERE \"jv1\".\"person_id\" = \"p\".\"id\" "
                    "AND \"jv1\".\"price\" IS NOT NULL AND (\"jv1\".\"price\" IS NOT NULL)))"},
                   {"\"jv1\".\"day\" ="}}),
    [](const ::testing::TestParamInfo<IndexCase> &info) { return std::string(info.param.name); });

const char PRICE_D[] = "[1,price,p,[0,d,Primitive]]";
const char PRICE_ABOVE_5[] = "[2,%3E,,[1,price,p,[0,d,Primitive]][5,,5]]";

// An indexed member no decided equality holds (a comparison, a projection, an aggregate's argument): the first
// one the compile writes binds the index variables nothing bound before, every later place compares with them.
class IndexPlaces : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexPlaces, AreDecidedOnThePlanAndWrittenAsDecided) {
	Model m;
	const IndexCase &c = GetParam();
	decided_cases::ExpectDecidedAndWritten(m.catalog, c.tree, c.decided, "index ", c.written, c.not_written);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, IndexPlaces,
    ::testing::Values(
        // In a comparison: the member's join binds the day, which the projection reads.
        IndexCase {"in_a_comparison", Root("[1,name,p][0,d,Primitive]", PRICE_ABOVE_5, P),
                   std::string("index ") + PRICE_D + " binds d",
                   {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" > 5"}, {"\"jv1\".\"day\" ="}},
        // In a projection alone.
        IndexCase {"in_a_projection", Root(std::string("[1,name,p]") + PRICE_D + "[0,d,Primitive]", "", P),
                   std::string("index ") + PRICE_D + " binds d",
                   {"\"jv1\".\"price\"", "\"jv1\".\"day\" AS \"d\""}, {"\"jv1\".\"day\" ="}},
        // Bound by an equality before: compared.
        IndexCase {"bound_by_a_binding",
                   Root("[1,name,p][0,d,Primitive]", std::string("[2,%3D%3D,,[0,d,Primitive][5,,3]]") + PRICE_ABOVE_5, P),
                   std::string("index ") + PRICE_D + " binds nothing", {"\"jv1\".\"day\" = 3", "\"jv1\".\"price\" > 5"},
                   {}},
        // The filter's member binds the day; the projection's other member compares with it.
        IndexCase {"bound_by_a_filter_before",
                   Root("[1,name,p][1,rate,p,[0,d,Primitive][5,,9]]", PRICE_ABOVE_5, P),
                   "index [1,rate,p,[0,d,Primitive][5,,9]] binds nothing",
                   {"\"jv2\".\"day\" = \"jv1\".\"day\"", "\"jv2\".\"hour\" = 9"}, {}},
        // One variable in both index places: the first binds it, the second compares with the same join's column.
        IndexCase {"one_variable_twice",
                   Root("[1,name,p][0,d,Primitive]", "[2,%3E,,[1,rate,p,[0,d,Primitive][0,d,Primitive]][5,,5]]", P),
                   "index [1,rate,p,[0,d,Primitive][0,d,Primitive]] binds d",
                   {"\"jv1\".\"hour\" = \"jv1\".\"day\"", "\"jv1\".\"day\" AS \"d\""}, {"\"jv1\".\"day\" ="}},
        // An arm of a disjunction: the arm's join is a test of its own, inside which the day is bound.
        IndexCase {"in_an_arm_of_a_disjunction",
                   Root("[1,name,p]", std::string("[4,%7C,,") + PRICE_ABOVE_5 + "[2,%3D%3D,,[1,name,p][5,,%27a%27]]]", P),
                   std::string("index ") + PRICE_D + " binds d",
                   {"(EXISTS (SELECT 1 FROM \"person_price\" AS \"jv1\" WHERE \"jv1\".\"person_id\" = \"p\".\"id\" AND "
                    "(\"jv1\".\"price\" > 5)) OR (\"p\".\"name\" = 'a'))"},
                   {"\"jv1\".\"day\" ="}},
        // Beside a negation's test (it reads no variable of the negation): written by the query once the test is,
        // and decided then.
        IndexCase {"beside_a_negation",
                   Root("[1,name,p]",
                        "[6,NOT,,[3,%26,,[2,%3E,,[1,name,q][5,,%27a%27]][2,%3E,,[1,price,p,[5,,3]][5,,5]]]]",
                        "[0,p,Person][0,q,Person]"),
                   "",
                   {"AND EXISTS (SELECT 1 FROM \"person_price\" AS \"jv1\" WHERE \"jv1\".\"person_id\" = \"p\".\"id\" AND "
                    "\"jv1\".\"day\" = 3 AND (\"jv1\".\"price\" > 5))))"},
                   {}},
        // An aggregate's argument, per person: written again over rows of its own, which bind the day there.
        IndexCase {"in_an_aggregates_argument",
                   "[9,,,[10,,,[1,name,p][7,s,,[6,sum,,[1,price,p,[0,d,Primitive]]]]][11,,,][12,,,[1,name,p]][13,,,[0,p,Person]]]",
                   std::string("index ") + PRICE_D + " binds d", {"sum(\"jv1_per1\".\"price\")"}, {"\"jv1_per1\".\"day\" ="}}),
    [](const ::testing::TestParamInfo<IndexCase> &info) { return std::string(info.param.name); });

// An indexed member's equality binding its index and value, and then other values bound to the same member at
// the same index (price(p, d) == x, x2 == price(p, d)): one join, written by the equality, which the bindings
// write first; every later read of the member reads that join's value.
struct SharedJoinCase {
	const char *name;
	std::string filters;
	std::vector<std::string> written;
};

class IndexedEqualitiesOfOneJoin : public ::testing::TestWithParam<SharedJoinCase> {};

TEST_P(IndexedEqualitiesOfOneJoin, ReadTheJoinTheFirstWrites) {
	Model m;
	const SharedJoinCase &c = GetParam();
	std::string tree = Root("[1,name,p][0,d,Primitive][0,x,Primitive][0,x2,Primitive]", c.filters, P);
	AstNodePtr root = ReadTree(tree);
	std::string landings = plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions());
	// The equality's read, first in the tree, joins; the other reads the join.
	size_t joins = landings.find(" joins the outer rows\n"), reads = landings.find(" reads the join of the outer rows\n");
	EXPECT_NE(joins, std::string::npos) << landings;
	EXPECT_NE(reads, std::string::npos) << landings;
	EXPECT_LT(joins, reads) << landings;
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(sql.find("\"jv2\""), std::string::npos) << sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, IndexedEqualitiesOfOneJoin,
    ::testing::Values(
        SharedJoinCase {"a_second_value", std::string(PRICE_D_X) + "[2,%3D,,[1,price,p,[0,d,Primitive]][0,x2,Primitive]]",
                        {"\"jv1\".\"day\" AS \"d\"", "\"jv1\".\"price\" AS \"x\"", "\"jv1\".\"price\" AS \"x2\""}},
        SharedJoinCase {"a_value_of_arithmetic",
                        std::string(PRICE_D_X) + "[2,%3D,,[0,x2,Primitive][2,%2B,,[1,price,p,[0,d,Primitive]][5,,1]]]",
                        {"\"jv1\".\"price\" AS \"x\"", "(\"jv1\".\"price\" + 1) AS \"x2\""}},
        SharedJoinCase {"the_value_bound_first",
                        "[2,%3D,,[0,x2,Primitive][1,price,p,[0,d,Primitive]]]" + std::string(PRICE_D_X),
                        {"\"jv1\".\"price\" AS \"x\"", "\"jv1\".\"price\" AS \"x2\""}}),
    [](const ::testing::TestParamInfo<SharedJoinCase> &info) { return std::string(info.param.name); });

} // namespace
