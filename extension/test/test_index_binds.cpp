// Which variables an indexed member's equality ("price(p, d) == x") binds, decided before any of the query's
// sources is registered: an index variable nothing bound yet is the member's join's index column, a value
// variable on the other side its value column; every other place is compared with.
#include "ast.hpp"
#include "catalog.hpp"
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
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterRelationship("Person", "price", "", "JV:person_price:person_id:price!day");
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

} // namespace
